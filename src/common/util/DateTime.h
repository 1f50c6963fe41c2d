// Local date and time texts and the system time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorlin::common::datetime {

// Milliseconds since the epoch.
std::int64_t currentTimeMillis();
// Local date-time in the ISO-8601 extended form without zone: "2026-03-05T09:07" with ":ss" only
// when the seconds or the fraction are not zero and "." and the fraction only when it is not zero,
// in 3, 6 or 9 digits (the fewest that hold it exactly): "2026-03-05T09:07:44.512". The current
// time is taken to the millisecond.
std::string localIsoDateTime(std::chrono::system_clock::time_point t =
                                 std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
// The system's time-zone id: TZ, else /etc/timezone, else the /etc/localtime link, else "UTC".
std::string systemTimeZoneId();
// strftime on local time, with "%L" standing for milliseconds (three digits).
std::string formatLocal(std::chrono::system_clock::time_point t, const std::string& pattern);

}  // namespace quorlin::common::datetime

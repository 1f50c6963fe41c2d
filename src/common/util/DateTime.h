// Local date and time texts and the system time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorlin::common::datetime {

// Milliseconds since the epoch.
std::int64_t currentTimeMillis();
// Local date-time in ISO form without offset, as "2026-12-18T22:30:05.123" (fraction dropped when
// zero, as "2026-12-18T22:30:05").
std::string localIsoDateTime(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
// The system's time-zone id: TZ, else /etc/timezone, else the /etc/localtime link, else "UTC".
std::string systemTimeZoneId();
// strftime on local time, with "%L" standing for milliseconds (three digits).
std::string formatLocal(std::chrono::system_clock::time_point t, const std::string& pattern);

}  // namespace quorlin::common::datetime

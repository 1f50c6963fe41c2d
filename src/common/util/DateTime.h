// Local date and time texts and the system time zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <string>
#include <type_traits>

namespace quorlin::common::datetime {

// Milliseconds since the epoch.
std::int64_t currentTimeMillis();

// a + b, stopping at the ends of the 64-bit range instead of overflowing: times plus periods that
// a caller chose (a period may stand for "forever").
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// A duration in whole milliseconds (towards zero), stopping at the ends of the 64-bit range.
template <typename Rep, typename Period>
std::int64_t saturatingMillis(std::chrono::duration<Rep, Period> d) {
    using Factor = std::ratio_divide<Period, std::milli>;
    constexpr long double kLimit = 9223372036854775808.0L;  // 2^63, exact in a long double
    const long double scaled = static_cast<long double>(d.count()) * Factor::num;
    if (scaled != scaled) return 0;  // not a number
    if constexpr (std::is_integral_v<Rep>) {
        // The conversion's own product fits: it is exact.
        if (scaled < kLimit && scaled >= -kLimit)
            return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::milli>>(d).count();
    }
    const long double millis = scaled / Factor::den;
    if (millis >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (millis <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(millis);
}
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
// Local time in a date-time pattern of letters ("yyyy-MM-dd-HH-mm-ss-SSS"): y year, M month (MMM
// and MMMM its names), d day, H hour 0-23, h hour 1-12, k hour 1-24, K hour 0-11, m minute,
// s second, S millisecond, E day name, a AM/PM; a letter repeated pads a number to that many
// digits (yy: the year's last two). Text in single quotes is literal ('' is a quote), as is
// everything that is not a letter. IllegalArgumentException "Illegal pattern character 'x'" for
// another letter, "Unterminated quote" for an open quote.
std::string formatPattern(std::chrono::system_clock::time_point t, const std::string& pattern);

}  // namespace quorlin::common::datetime

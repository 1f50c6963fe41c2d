/*
 * Turns system-clock times into local date and time text and finds the name of the system time
 * zone. The formatters first split a time into whole seconds and a non-negative fraction, then let
 * localtime_r apply the zone. After that formatLocal() relies on strftime, formatPattern() walks
 * its pattern run by run, and localIsoDateTime() picks the shortest exact form.
 */
#include "common/util/DateTime.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::common::datetime {

std::int64_t currentTimeMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {
// The local calendar time of t and its milliseconds.
std::tm localTime(std::chrono::system_clock::time_point t, int& milli) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    milli = static_cast<int>(ms % 1000);
    // Division truncates towards zero, so a time before the epoch leaves a negative remainder. For
    // -1 ms secs is 0 and milli -1; the correction makes that 999 ms within second -1.
    if (milli < 0) {
        milli += 1000;
        --secs;
    }
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}
}  // namespace

std::string formatLocal(std::chrono::system_clock::time_point t, const std::string& pattern) {
    int milli = 0;
    std::tm tm = localTime(t, milli);
    char millis[8];
    std::snprintf(millis, sizeof millis, "%03d", milli);
    // strftime has no %L, so the digits go in first and pass through it as ordinary text.
    std::string pat = text::replaceAll(pattern, "%L", millis);
    char buf[256];
    std::size_t n = std::strftime(buf, sizeof buf, pat.c_str(), &tm);
    return std::string(buf, n);
}

std::string formatPattern(std::chrono::system_clock::time_point t, const std::string& pattern) {
    int milli = 0;
    const std::tm tm = localTime(t, milli);
    // Month and day names come from strftime and so follow the C locale of the process, unlike the
    // fixed AM and PM below.
    auto named = [&](const char* format) {
        char buf[64];
        return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
    };
    auto number = [](long value, std::size_t width) {
        std::string digits = std::to_string(value);
        // Pads but never cuts: 7 at width 2 gives "07", 2026 at width 1 stays "2026".
        if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
        return digits;
    };
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\'') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            const auto end = pattern.find('\'', i + 1);
            if (end == std::string::npos) throw IllegalArgumentException(std::string("Unterminated quote"));
            out += pattern.substr(i + 1, end - i - 1);
            i = end + 1;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            out += c;
            ++i;
            continue;
        }
        std::size_t n = 1;
        while (i + n < pattern.size() && pattern[i + n] == c) ++n;
        // The whole run of one letter is consumed here and its length picks the form: in March, M
        // gives 3 and MM gives 03, while MMM and MMMM give names.
        i += n;
        // Midnight and noon both give 0, which K prints as it is and h turns into 12; hour 13
        // gives 1 for both.
        const int hour12 = tm.tm_hour % 12;
        switch (c) {
            case 'y': out += n == 2 ? number((tm.tm_year + 1900) % 100, 2) : number(tm.tm_year + 1900, n); break;
            case 'M': out += n >= 4 ? named("%B") : n == 3 ? named("%b") : number(tm.tm_mon + 1, n); break;
            case 'd': out += number(tm.tm_mday, n); break;
            case 'H': out += number(tm.tm_hour, n); break;
            case 'h': out += number(hour12 == 0 ? 12 : hour12, n); break;
            case 'k': out += number(tm.tm_hour == 0 ? 24 : tm.tm_hour, n); break;
            case 'K': out += number(hour12, n); break;
            case 'm': out += number(tm.tm_min, n); break;
            case 's': out += number(tm.tm_sec, n); break;
            case 'S': out += number(milli, n); break;
            case 'E': out += n >= 4 ? named("%A") : named("%a"); break;
            case 'a': out += tm.tm_hour < 12 ? "AM" : "PM"; break;
            default: throw IllegalArgumentException("Illegal pattern character '" + std::string(1, c) + "'");
        }
    }
    return out;
}

std::string localIsoDateTime(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1000000000;
    std::int64_t frac = ns % 1000000000;
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string out = text::format("%04d-%02d-%02dT%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min);
    // A fraction brings the seconds out even when they are zero, as in 09:07:00.500.
    if (tm.tm_sec != 0 || frac != 0) out += text::format(":%02d", tm.tm_sec);
    if (frac != 0) {
        // The coarsest unit that divides the fraction wins: 512000000 gives .512, 512300000 gives
        // .512300 and 1 gives .000000001.
        if (frac % 1000000 == 0)
            out += text::format(".%03lld", static_cast<long long>(frac / 1000000));
        else if (frac % 1000 == 0)
            out += text::format(".%06lld", static_cast<long long>(frac / 1000));
        else
            out += text::format(".%09lld", static_cast<long long>(frac));
    }
    return out;
}

std::string systemTimeZoneId() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        // TZ may start with a colon that is not part of the id: ":Europe/Paris" yields
        // "Europe/Paris". A lone colon leaves nothing, and the search goes on with the files.
        std::string v = tz[0] == ':' ? tz + 1 : tz;
        if (!v.empty()) return v;
    }
    {
        std::ifstream in("/etc/timezone");
        std::string line;
        if (in && std::getline(in, line)) {
            line = text::trim(line);
            if (!line.empty()) return line;
        }
    }
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the length n. If the path is a
    // regular file the call fails and the result is "UTC".
    ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
    if (n > 0) {
        std::string link(buf, static_cast<std::size_t>(n));
        auto p = link.find("zoneinfo/");
        // 9 is the length of "zoneinfo/", so "/usr/share/zoneinfo/Europe/Paris" leaves
        // "Europe/Paris".
        if (p != std::string::npos) return link.substr(p + 9);
    }
    return "UTC";
}

}  // namespace quorlin::common::datetime

// Local date-time text, the time-zone id, random values and UUIDs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

#include "common/util/DateTime.h"
#include "common/util/Exceptions.h"
#include "common/util/SecureRandom.h"
#include "common/util/Uuid.h"

using namespace quorlin::common;
using namespace std::chrono;

namespace {
// Sets TZ for the test and puts back what was there.
class ScopedTz {
public:
    explicit ScopedTz(const char* value) {
        // The old value is copied because the pointer from getenv may become invalid once the
        // environment changes.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        if (value) {
            ::setenv("TZ", value, 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A variable that was unset is unset again and not left empty, since the C library treats the
    // two differently. The tzset call makes it take up the restored value.
    ~ScopedTz() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Stays empty when TZ was not set at all.
    std::optional<std::string> saved_;
};

// Builds a time point from calendar fields read as UTC, whatever TZ says at the moment; mktime
// would apply the local zone. In struct tm years count from 1900 and months from 0, so March 2026
// is stored as 126 and 2.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return system_clock::from_time_t(::timegm(&tm));
}
}  // namespace

TEST(DateTime, LocalIsoTextOmitsZeroSecondsAndUsesTheShortestExactFraction) {
    ScopedTz tz("UTC");
    struct Case {
        system_clock::time_point t;
        const char* text;
    } cases[] = {
        {utc(2026, 3, 5, 9, 7, 44) + milliseconds(512), "2026-03-05T09:07:44.512"},
        {utc(2026, 3, 5, 9, 7, 0), "2026-03-05T09:07"},
        {utc(2026, 3, 5, 9, 7, 1), "2026-03-05T09:07:01"},
        {utc(2026, 3, 5, 9, 7, 0) + milliseconds(5), "2026-03-05T09:07:00.005"},
        {utc(2026, 12, 31, 23, 59, 59) + microseconds(120), "2026-12-31T23:59:59.000120"},
        {utc(2026, 1, 1, 0, 0, 0) + nanoseconds(1), "2026-01-01T00:00:00.000000001"},
        {utc(1969, 12, 31, 23, 59, 59) + milliseconds(500), "1969-12-31T23:59:59.500"},
    };
    // Seconds are dropped only when the fraction is zero too: 09:07:00 gives 09:07, but 5 ms later
    // gives 09:07:00.005. Fractions come in groups of three, six or nine digits. The 1969 row lies
    // half a second before the epoch and must round down to second 59, not towards zero.
    for (const auto& c : cases) EXPECT_EQ(datetime::localIsoDateTime(c.t), c.text);
    // In POSIX zone strings the sign is reversed, so -2 means two hours ahead of UTC. This object
    // is destroyed before the outer one, which then puts back the original value.
    ScopedTz plusTwo("EET-2");  // a fixed offset needs no zone database
    EXPECT_EQ(datetime::localIsoDateTime(utc(2026, 3, 5, 9, 7, 0)), "2026-03-05T11:07");
    // The current time may fall on a whole minute or a whole second, so both the seconds and the
    // fraction are optional here.
    EXPECT_TRUE(std::regex_match(datetime::localIsoDateTime(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d(:\d\d(\.\d{3})?)?)")));
}

TEST(DateTime, PatternsOfLetters) {
    ScopedTz tz("UTC");
    const auto t = utc(2026, 3, 5, 14, 7, 4) + milliseconds(9);
    EXPECT_EQ(datetime::formatPattern(t, "yyyy-MM-dd-HH-mm-ss-SSS"), "2026-03-05-14-07-04-009");
    // A single letter prints without padding, quoted text is copied as it stands, and two quotes
    // in a row print one.
    EXPECT_EQ(datetime::formatPattern(t, "yy/M/d h:m a 'at' ''k''"), "26/3/5 2:7 PM at '14'");
    EXPECT_EQ(datetime::formatPattern(t, "EEE, dd MMM yyyy"), "Thu, 05 Mar 2026");
    EXPECT_EQ(datetime::formatPattern(t, "EEEE MMMM"), "Thursday March");
    // Midnight tells the hour letters apart: h runs 1 to 12, K runs 0 to 11 and k runs 1 to 24.
    EXPECT_EQ(datetime::formatPattern(utc(2026, 3, 5, 0, 0, 0), "h K k a"), "12 0 24 AM");
    // An unknown letter and a quote left open are both errors.
    for (const char* bad : {"yyyy-q", "'open"}) EXPECT_THROW(datetime::formatPattern(t, bad), IllegalArgumentException) << bad;
}

TEST(DateTime, TimeZoneIdComesFromTzFirst) {
    {
        ScopedTz tz("Europe/Paris");
        EXPECT_EQ(datetime::systemTimeZoneId(), "Europe/Paris");
    }
    {
        // POSIX allows a colon before the zone name; it must not show up in the id.
        ScopedTz tz(":America/New_York");
        EXPECT_EQ(datetime::systemTimeZoneId(), "America/New_York");
    }
    // With TZ unset the answer depends on the machine, so only its presence can be checked.
    ScopedTz none(nullptr);
    EXPECT_FALSE(datetime::systemTimeZoneId().empty());
}

TEST(SecureRandomTest, BoundsAndUuids) {
    // Bound 1 leaves 0 as the sole result, and the last bound does not fit a signed 32-bit int.
    for (std::uint32_t bound : {1u, 2u, 3u, 1000u, 0x80000001u}) {
        for (int i = 0; i < 50; ++i) EXPECT_LT(SecureRandom::nextInt(bound), bound);
    }
    EXPECT_THROW(SecureRandom::nextInt(0), IllegalArgumentException);
    EXPECT_EQ(SecureRandom::bytes(33).size(), 33u);
    EXPECT_NE(SecureRandom::bytes(16), SecureRandom::bytes(16));

    std::set<std::string> seen;
    // The fixed 4 is the version of a random UUID, and 8, 9, a or b opens the fourth group because
    // its top two bits are the variant 10.
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 20; ++i) {
        std::string u = randomUuid();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 20u);
}

#include "foundation/ISO8601.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using namespace std::chrono;

Date at(int64_t unixSeconds) {
    return Date(seconds(unixSeconds));
}

TEST(ISO8601, FormatsUTCWholeSeconds) {
    const struct {
        Date date;
        const char* text;
    } cases[] = {
        {at(0), "1970-01-01T00:00:00Z"},
        {at(1797535929), "2026-12-17T19:32:09Z"},
        {at(951782400), "2000-02-29T00:00:00Z"},
        {at(-1), "1969-12-31T23:59:59Z"},
        {at(1797535929) + milliseconds(999), "2026-12-17T19:32:09Z"},
        {at(0) - milliseconds(1), "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatISO8601(c.date), c.text);
    }
}

TEST(ISO8601, FormatsMilliseconds) {
    const struct {
        Date date;
        const char* text;
    } cases[] = {
        {at(1797535929) + milliseconds(250), "2026-12-17T19:32:09.250Z"},
        {at(1797535929), "2026-12-17T19:32:09.000Z"},
        {at(1797535929) + microseconds(7999), "2026-12-17T19:32:09.007Z"},
        {at(0) - milliseconds(1), "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatISO8601(c.date, ISO8601Fraction::milliseconds), c.text);
        EXPECT_EQ(parseISO8601(c.text), floor<milliseconds>(c.date));
    }
}

TEST(ISO8601, ParsesZuluOffsetsAndFractions) {
    const struct {
        const char* text;
        Date date;
    } cases[] = {
        {"2026-12-17T19:32:09Z", at(1797535929)},
        {"2026-12-17T20:32:09+01:00", at(1797535929)},
        {"2026-12-17T14:02:09-05:30", at(1797535929)},
        {"2026-12-17T19:32:09.250Z", at(1797535929) + milliseconds(250)},
        {"1969-12-31T23:59:59Z", at(-1)},
        {"2000-02-29T00:00:00Z", at(951782400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseISO8601(c.text), c.date);
    }
}

TEST(ISO8601, RejectsMalformedAndImpossibleDates) {
    const char* cases[] = {
        "",
        "2026-12-17",
        "2026-12-17T19:32:09",        // no zone
        "2026-12-17 19:32:09Z",
        "2026-12-17T19:32:09z",
        "2026-13-01T00:00:00Z",
        "2026-02-29T00:00:00Z",
        "2026-12-17T24:00:00Z",
        "2026-12-17T19:60:00Z",
        "2026-12-17T19:32:09+0100",
        "2026-12-17T19:32:09.Z",
        "2026-12-17T19:32:09Zjunk",
        "+2026-12-17T19:32:09Z",
        "2026-1-17T19:32:09Z",
        "1013-01-02T03:04:05Z",  // outside what the clock can hold: once a wrapped, wrong date
        "9999-12-31T23:59:59Z",
        "0001-01-01T00:00:00Z",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(parseISO8601(c), std::nullopt);
    }
}

TEST(ISO8601, RoundTrips) {
    for (int64_t t : {int64_t(0), int64_t(1797535929), int64_t(4102444799), int64_t(-2208988800)}) {
        EXPECT_EQ(parseISO8601(formatISO8601(at(t))), at(t));
    }
}

}
}

#include "foundation/ISO8601.h"

#include <charconv>

namespace brisel {

using namespace std::chrono;

std::string formatISO8601(Date date, ISO8601Fraction fraction) {
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto millis = floor<milliseconds>(date) - seconds;
    const auto day = floor<days>(seconds);
    const year_month_day ymd{day};
    const hh_mm_ss<std::chrono::seconds> time{seconds - day};

    auto digits = [](std::string& out, long value, int width) {
        char buffer[24];
        bool negative = value < 0;
        unsigned long magnitude = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        auto end = std::to_chars(buffer, buffer + sizeof buffer, magnitude).ptr;
        if (negative) out += '-';
        for (int pad = width - int(end - buffer); pad > 0; --pad) out += '0';
        out.append(buffer, end);
    };
    std::string text;
    text.reserve(20);
    digits(text, int(ymd.year()), 4);
    text += '-';
    digits(text, long(unsigned(ymd.month())), 2);
    text += '-';
    digits(text, long(unsigned(ymd.day())), 2);
    text += 'T';
    digits(text, time.hours().count(), 2);
    text += ':';
    digits(text, time.minutes().count(), 2);
    text += ':';
    digits(text, long(time.seconds().count()), 2);
    if (fraction == ISO8601Fraction::milliseconds) {
        text += '.';
        digits(text, long(millis.count()), 3);
    }
    text += 'Z';
    return text;
}

namespace {

bool number(std::string_view text, size_t at, size_t width, int& value) {
    if (at + width > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}

std::optional<Date> parseISO8601(std::string_view text) {
    int yearValue, monthValue, dayValue, hour, minute, second;
    if (!number(text, 0, 4, yearValue) || text.size() < 19 || text[4] != '-' || !number(text, 5, 2, monthValue)
        || text[7] != '-' || !number(text, 8, 2, dayValue) || text[10] != 'T' || !number(text, 11, 2, hour)
        || text[13] != ':' || !number(text, 14, 2, minute) || text[16] != ':' || !number(text, 17, 2, second))
        return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const year_month_day ymd{year(yearValue), month(unsigned(monthValue)), day(unsigned(dayValue))};
    if (!ymd.ok()) return std::nullopt;

    size_t at = 19;
    nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        size_t start = at;
        long long scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += nanoseconds((text[at] - '0') * scale);
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }

    minutes offset{0};
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int offsetHours, offsetMinutes;
        if (!number(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':'
            || !number(text, at + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        offset = hours(offsetHours) + minutes(offsetMinutes);
        if (text[at] == '-') offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    // Whole seconds cannot overflow for any four-digit year; the clock's own ticks can (its range
    // is a few centuries either side of 1970), and a date it cannot hold is not a date we read.
    const sys_seconds whole = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - offset;
    if (whole <= ceil<seconds>(Date::min()) || whole >= floor<seconds>(Date::max())) return std::nullopt;
    return time_point_cast<Date::duration>(whole) + duration_cast<Date::duration>(fraction);
}

}

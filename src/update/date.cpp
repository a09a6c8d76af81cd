/*
 * Reads the system clock and turns strict internet date-time text into seconds since 1970. Parsing
 * works by fixed positions: the numbers are pulled out, their ranges checked, the zone read, and
 * then the day count, time of day and zone offset are summed into UTC. The first step that fails
 * ends the parse with nothing.
 */
#include "update/date.h"

#include <chrono>
#include <cstdint>

namespace larkspire::update {

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool isLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(int y, int m, int d) {
    // Years are counted from March so that the leap day comes last; January and February belong to
    // the year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 - 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    // Subtracting 399 makes the division round down for a negative y: January of year 0 gives y
    // -1, era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

Date Date::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return {std::chrono::duration<double>(since).count()};
}

std::optional<Date> parseInternetDateTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS then Z or ±HH:MM
    int year, month, day, hour, minute, second;
    // The shortest form is 19 characters plus "Z"; this also keeps the fixed indexes below in
    // range.
    if (text.size() < 20)
        return std::nullopt;
    if (!digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
        text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // The month is tested before daysInMonth uses it as a table index. A leap second written as 60
    // is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    int offsetMinutes = 0;
    const std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetMinutes = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offsetMinutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // The offset is subtracted to reach UTC: 03:04:05 at +08:00 has 480 offset minutes and becomes
    // 19:04:05 the day before.
    const std::int64_t seconds = daysFromCivil(year, month, day) * 86400 +
                                 static_cast<std::int64_t>(hour) * 3600 +
                                 static_cast<std::int64_t>(minute) * 60 + second -
                                 static_cast<std::int64_t>(offsetMinutes) * 60;
    return Date{static_cast<double>(seconds)};
}

}  // namespace larkspire::update

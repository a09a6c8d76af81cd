// A moment as seconds since 1970-01-01 00:00:00 UTC, fraction included: the
// form the update records store, so a moment read back is the moment written.
#pragma once

#include <compare>
#include <optional>
#include <string_view>

namespace larkspire::update {

struct Date {
    double secondsSince1970 = 0;

    static Date now();
    Date operator+(double seconds) const { return {secondsSince1970 + seconds}; }
    double operator-(const Date& other) const { return secondsSince1970 - other.secondsSince1970; }
    bool operator==(const Date&) const = default;
    auto operator<=>(const Date&) const = default;
};

// An internet date-time: "2026-12-19T03:04:05Z" or with "+08:00"/"-05:30";
// seconds are required, fractions and every other form are refused.
std::optional<Date> parseInternetDateTime(std::string_view text);

}  // namespace larkspire::update

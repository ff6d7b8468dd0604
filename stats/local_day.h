#pragma once
// Calendar days as numbers: a DayNumber counts days from 1970-01-01 of the
// proleptic Gregorian calendar, so yesterday is today - 1 across months and
// years. Statistics are kept per day of the server's local date.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

using DayNumber = int32_t;

// The day of a calendar date (month 1..12, day 1..31; not checked).
DayNumber dayFromDate(int year, int month, int day);

struct CalendarDate {
    int year = 1970;
    int month = 1;
    int day = 1;
};
CalendarDate dateFromDay(DayNumber day);

// "2024-03-05".
std::string dayText(DayNumber day);
// The day of a "YYYY-MM-DD" text naming a real date; nullopt otherwise.
std::optional<DayNumber> parseDayText(std::string_view text);

// Today's day of the local date. Cheap enough for every request: each
// thread keeps the bounds of the local day it saw last and reads the coarse
// real-time clock against them; only a new day asks the time zone again.
// Any thread.
DayNumber localToday();

}  // namespace velmora

/*
 * Converts between calendar dates and day numbers with integer arithmetic on 400-year eras. Day
 * texts are formatted from a date and parsed with a round trip through both conversions.
 * localToday keeps, per thread, the real-time span of the last local day it saw, so only a clock
 * reading outside that span asks the time zone again.
 */
#include "stats/local_day.h"

#include <cstdio>
#include <ctime>

#include "platform/clock.h"

namespace velmora {

// Howard Hinnant's days_from_civil / civil_from_days.
DayNumber dayFromDate(int year, int month, int day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the end of the year: 2024-02-29 uses y = 2023.
    const int y = year - (month <= 2 ? 1 : 0);
    // Rounds negative years down: y = -1 gives -400 / 400 = -1 rather than 0.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CalendarDate dateFromDay(DayNumber day) {
    const int z = day + 719468;
    const int era = (z >= 0 ? z : z - 146096) / 146097;
    const int doe = z - era * 146097;
    const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int mp = (5 * doy + 2) / 153;
    CalendarDate d;
    d.day = doy - (153 * mp + 2) / 5 + 1;
    d.month = mp < 10 ? mp + 3 : mp - 9;
    d.year = yoe + era * 400 + (d.month <= 2 ? 1 : 0);
    return d;
}

std::string dayText(DayNumber day) {
    const CalendarDate d = dateFromDay(day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

std::optional<DayNumber> parseDayText(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto number = [&](size_t from, size_t n) {
        int v = 0;
        for (size_t i = from; i < from + n; ++i) {
            // A non-digit makes the part -1, which the range check below rejects for year, month
            // and day alike.
            if (text[i] < '0' || text[i] > '9') return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    const DayNumber n = dayFromDate(year, month, day);
    const CalendarDate back = dateFromDay(n);
    // 2023-02-30 would land in March: not a date.
    if (back.year != year || back.month != month || back.day != day) return std::nullopt;
    return n;
}

namespace {

// The local day that holds the second `now`, and the real-time seconds
// [start, end) it spans (23 or 25 hours around a change of daylight time).
struct DayWindow {
    int64_t start = 0;
    int64_t end = 0;  // empty until the first look
    DayNumber day = 0;
};

DayWindow windowOf(time_t now) {
    DayWindow w;
    std::tm local{};
    // Without a local time, the day counts from UTC midnight and the window lasts one second, so
    // the next call tries again.
    if (!localTimeOf(now, local)) {
        w.start = now;
        w.end = now + 1;
        w.day = static_cast<DayNumber>(now / 86400);
        return w;
    }
    w.day = dayFromDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    std::tm midnight = local;
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    // -1 lets the conversion decide whether daylight time is in force at midnight, which may
    // differ from the current second.
    midnight.tm_isdst = -1;
    std::tm next = midnight;
    // Day 31 + 1 is carried into the next month by the conversion.
    next.tm_mday += 1;
    const time_t start = localMakeTime(midnight);
    const time_t end = localMakeTime(next);
    // Should the zone make midnight odd, look again at the next second.
    w.start = start != -1 && start <= now ? start : now;
    w.end = end != -1 && end > now ? end : now + 1;
    return w;
}

}  // namespace

DayNumber localToday() {
    thread_local DayWindow seen;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    const int64_t now = ts.tv_sec;
    if (now < seen.start || now >= seen.end) seen = windowOf(static_cast<time_t>(now));
    return seen.day;
}

}  // namespace velmora

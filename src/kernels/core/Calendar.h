// R-free core of calendar periods: the day, week, month, quarter or year a
// day falls in, as a whole number, so that lags can count periods as they
// count whole-number times. Days count from 1970-01-01 in the proleptic
// Gregorian calendar, as R's Dates do.
#ifndef TORVALEN_CALENDAR_H
#define TORVALEN_CALENDAR_H

#include <cstdint>

namespace Calendar {

enum class Unit { kDay, kWeek, kMonth, kQuarter, kYear };

// Days within +-kMaxDay (about 2.7 million years either side of 1970) are
// placed exactly; the caller refuses others.
constexpr std::int64_t kMaxDay = 1000000000;

struct Civil {
    std::int64_t year;
    int month;  // 1 to 12
    int day;    // 1 to 31
};

// The date of day `day` (|day| <= kMaxDay).
Civil FromDays(std::int64_t day);

// The number of the period of `unit` that day `day` (|day| <= kMaxDay) falls
// in, counted from the period of 1970-01-01 as 0: days, weeks from Monday to
// Sunday, months, quarters (January to March first) or years. Consecutive
// periods have consecutive numbers.
std::int64_t Period(std::int64_t day, Unit unit);

}  // namespace Calendar

#endif

#include "Calendar.h"

namespace Calendar {

namespace {

// Division rounding down, for negative numbers too.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// Days to a civil date through 400-year eras of 146097 days, each counted
// from 1 March so that the leap day ends its year.
Civil FromDays(std::int64_t day) {
    const std::int64_t z = day + 719468;  // days since 0000-03-01
    const std::int64_t era = FloorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;  // [0, 11], March first
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return Civil{y, m, d};
}

std::int64_t Period(std::int64_t day, Unit unit) {
    switch (unit) {
        case Unit::kDay:
            return day;
        case Unit::kWeek:
            // 1970-01-01 was a Thursday: its week began three days before.
            return FloorDiv(day + 3, 7);
        default:
            break;
    }
    const Civil c = FromDays(day);
    const std::int64_t month = (c.year - 1970) * 12 + (c.month - 1);
    if (unit == Unit::kMonth) return month;
    if (unit == Unit::kQuarter) return FloorDiv(month, 3);
    return c.year - 1970;
}

}  // namespace Calendar

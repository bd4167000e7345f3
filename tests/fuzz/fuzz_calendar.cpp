// Calendar periods: for any day within the range callers allow, the next
// day's date follows from this one's, and each period number stays or
// grows by one from one day to the next.
#include <cstdint>

#include "Calendar.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    std::int64_t day = 0;
    for (int i = 0; i < 3; ++i) day = day * 65536 + in.Int(0, 65535);
    day = day % (2 * Calendar::kMaxDay) - Calendar::kMaxDay;
    const Calendar::Civil a = Calendar::FromDays(day);
    const Calendar::Civil b = Calendar::FromDays(day + 1);
    FUZZ_CHECK(a.month >= 1 && a.month <= 12 && a.day >= 1 && a.day <= 31);
    const bool same_month = b.year == a.year && b.month == a.month && b.day == a.day + 1;
    const bool next_month = b.day == 1 && ((b.year == a.year && b.month == a.month + 1) ||
                                           (b.year == a.year + 1 && a.month == 12 && b.month == 1));
    FUZZ_CHECK(same_month || next_month);
    const Calendar::Unit units[] = {Calendar::Unit::kDay, Calendar::Unit::kWeek,
                                    Calendar::Unit::kMonth, Calendar::Unit::kQuarter,
                                    Calendar::Unit::kYear};
    for (Calendar::Unit u : units) {
        const std::int64_t p = Calendar::Period(day, u);
        const std::int64_t q = Calendar::Period(day + 1, u);
        FUZZ_CHECK(q == p || q == p + 1);
    }
    FUZZ_CHECK((Calendar::Period(day + 1, Calendar::Unit::kMonth) !=
                Calendar::Period(day, Calendar::Unit::kMonth)) == next_month);
    return 0;
}

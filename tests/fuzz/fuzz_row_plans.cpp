// Row plans: on any groups, times (dense or spread to +-2^53, repeats
// included) and lags (up to the 32-bit extremes), a plan finds the first
// repeated time a brute force finds, and otherwise every row's source row,
// with every element of the result written; with ties allowed (picked by
// fine times) and as-of lags of any reach, the rows a brute force picks.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "../cpp/row_plan_reference.h"
#include "RowPlans.h"
#include "fuzz_input.h"

namespace {

std::int64_t AnyLag(FuzzInput& in) {
    switch (in.Byte() % 8) {
        case 0:
            return INT32_MAX;
        case 1:
            return -static_cast<std::int64_t>(INT32_MAX);
        default:
            return in.Int(-40, 40);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const std::size_t n = static_cast<std::size_t>(in.Int(0, 24));
    const std::size_t groups = static_cast<std::size_t>(in.Int(1, 5));
    const int mode = in.Int(0, 3);
    // Times dense, spread (sorted rather than slotted), or at the edges of
    // +-2^53; mode 0 has none.
    const double spreads[] = {0, 1, 1e12, 1};
    std::vector<std::uint32_t> group(n);
    std::vector<double> time;
    for (std::size_t i = 0; i < n; ++i) {
        group[i] = static_cast<std::uint32_t>(in.Int(0, static_cast<int>(groups) - 1));
        if (mode == 0) continue;
        double t = in.Int(-20, 20) * spreads[mode];
        if (mode == 3) t += (t < 0 ? -9007199254740992.0 + 20 : 9007199254740992.0 - 20);
        time.push_back(t);
    }
    // Rows often come grouped and in time order already.
    if (in.Byte() % 4 == 0) {
        std::sort(group.begin(), group.end());
        std::sort(time.begin(), time.end());
    }
    // Ties and as-of lags, now and then, with fine times from the palette's
    // small whole numbers.
    RowPlans::Options options;
    std::vector<double> fine;
    const int extra = in.Byte() % 4;
    if (mode != 0 && extra != 0) {
        options.ties = extra == 1 ? RowPlans::Ties::kError
                                  : (extra == 2 ? RowPlans::Ties::kFirst : RowPlans::Ties::kLast);
        const std::int64_t reaches[] = {RowPlans::kExact, 0, 3, static_cast<std::int64_t>(1e12),
                                        RowPlans::kForever};
        options.within = reaches[in.Byte() % 5];
        for (std::size_t i = 0; i < n; ++i) fine.push_back(in.Int(0, 3));
    }
    RowPlans::Times times;
    if (mode != 0) times.doubles = time.data();
    if (!fine.empty()) times.fine = fine.data();
    const RowPlans::Plan plan(group.data(), groups, times, n, options);
    if (mode != 0 && options.ties != RowPlans::Ties::kError) {
        FUZZ_CHECK(!plan.FindRepeat().found);
    } else if (mode != 0) {
        const RowPlans::Repeat got = plan.FindRepeat();
        const RowPlans::Repeat want = ReferenceRepeat(group, time);
        FUZZ_CHECK(got.found == want.found);
        if (want.found) {
            FUZZ_CHECK(got.first == want.first && got.second == want.second);
            return 0;
        }
    }
    for (int k = 0; k < 3; ++k) {
        const std::int64_t lag = AnyLag(in);
        // A value no result holds, so that an unwritten element is caught.
        std::vector<std::int32_t> src(n, INT32_MIN);
        plan.SourceRows(lag, src.data());
        FUZZ_CHECK(src == ReferenceSourceRows(group, time, lag, options, fine));
    }
    return 0;
}

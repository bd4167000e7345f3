// Time-series lags: on any shape, lags and bit patterns, the routines' shift
// (doubles, the quiet NaN as fill) makes every column its head of quiet NaNs
// followed by the source column bit for bit and writes every element, by a
// common lag or a lag per column; shifting one column alone agrees with it
// bit for bit, and a lead read backwards is the lag of the column read
// backwards.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Shifting.h"
#include "fuzz_input.h"

namespace {

// Either a palette value or any 64-bit pattern, signalling NaNs included.
double AnyValue(FuzzInput& in) {
    if (in.Byte() % 2) return in.Value();
    uint64_t b = 0;
    for (int k = 0; k < 8; ++k) b |= static_cast<uint64_t>(in.Byte()) << (8 * k);
    return FromBits(b);
}

int AnyLag(FuzzInput& in) {
    const uint8_t pick = in.Byte();
    return pick < 240 ? in.Int(0, 40) : INT_MAX;
}

// Marks elements not yet written; the check below tells it from a result.
const uint64_t kUnwritten = 0x7FF0DEADBEEF0001ULL;

void CheckShifted(const std::vector<double>& src, const std::vector<double>& dst, size_t rows,
                  size_t cols, const std::vector<int>& lags) {
    for (size_t c = 0; c < cols; ++c) {
        const size_t lag = static_cast<size_t>(lags[c]);
        for (size_t i = 0; i < rows; ++i) {
            const uint64_t got = Bits(dst[c * rows + i]);
            const uint64_t want = i < lag ? Bits(kQuietNaN) : Bits(src[c * rows + i - lag]);
            FUZZ_CHECK(got == want);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const size_t rows = static_cast<size_t>(in.Int(0, 24));
    const size_t cols = static_cast<size_t>(in.Int(0, 6));
    std::vector<int> lags(cols);
    for (int& lag : lags) lag = AnyLag(in);
    const int common = AnyLag(in);
    std::vector<double> src(rows * cols);
    for (double& x : src) {
        x = AnyValue(in);
        // The marker must not occur in the source, or an unwritten element could pass.
        if (Bits(x) == kUnwritten) x = 0.0;
    }
    const double marker = FromBits(kUnwritten);

    const double nan = kQuietNaN;
    const auto* fill = reinterpret_cast<const unsigned char*>(&nan);
    const auto shift = [&](std::vector<double>& out, auto lag) {
        Shifting::ShiftColumns(reinterpret_cast<const unsigned char*>(src.data()),
                               reinterpret_cast<unsigned char*>(out.data()), rows, cols,
                               sizeof(double), fill, lag);
    };

    std::vector<double> each(rows * cols, marker);
    shift(each, [&lags](size_t c) { return lags[c]; });
    CheckShifted(src, each, rows, cols, lags);

    std::vector<double> same(rows * cols, marker);
    shift(same, [common](size_t) { return common; });
    CheckShifted(src, same, rows, cols, std::vector<int>(cols, common));

    for (size_t c = 0; c < cols; ++c) {
        std::vector<double> typed(rows, marker);
        const auto* column = reinterpret_cast<const unsigned char*>(src.data() + c * rows);
        Shifting::ShiftColumn(column, reinterpret_cast<unsigned char*>(typed.data()), rows,
                              sizeof(double), lags[c], fill);
        for (size_t i = 0; i < rows; ++i) FUZZ_CHECK(Bits(typed[i]) == Bits(each[c * rows + i]));
        // A lead of the column is its reversed lag, reversed.
        std::vector<double> reversed(src.rbegin() + (cols - 1 - c) * rows,
                                     src.rbegin() + (cols - c) * rows);
        std::vector<double> lead(rows, marker);
        std::vector<double> lag_of_reversed(rows, marker);
        Shifting::ShiftColumn(column, reinterpret_cast<unsigned char*>(lead.data()), rows,
                              sizeof(double), -static_cast<int64_t>(lags[c]), fill);
        Shifting::ShiftColumn(reinterpret_cast<const unsigned char*>(reversed.data()),
                              reinterpret_cast<unsigned char*>(lag_of_reversed.data()), rows,
                              sizeof(double), lags[c], fill);
        for (size_t i = 0; i < rows; ++i)
            FUZZ_CHECK(Bits(lead[i]) == Bits(lag_of_reversed[rows - 1 - i]));
    }
    return 0;
}

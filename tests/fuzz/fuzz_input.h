// Decodes fuzzer bytes into small inputs. Values come from a palette that
// holds the cases the cores must treat specially (NaN, NA's payload, both
// zeros, infinities), so short inputs reach them often.
#ifndef TORVALEN_FUZZ_INPUT_H
#define TORVALEN_FUZZ_INPUT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "../cpp/test_support.h"

// A forward-only reader over bytes it does not own, which must outlive it. The order of calls
// decides which bytes feed which value, so changing that order in a harness changes the meaning of
// saved inputs.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // Past the end each read gives 0, so Int then returns `lo` and Value returns 0.0, and short
    // inputs still decode fully.
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // A whole number in [lo, hi].
    int Int(int lo, int hi) {
        // Needs lo <= hi and fewer than 2^32 values in the range, or the span becomes 0. For -2 to
        // 14 it is 17, and a raw 20 gives -2 + 3 = 1.
        const uint32_t span = static_cast<uint32_t>(static_cast<int64_t>(hi) - lo + 1);
        // Two bytes are used however narrow the range is, so at most 65536 different values can be
        // reached.
        const uint32_t raw = static_cast<uint32_t>(Byte()) | (static_cast<uint32_t>(Byte()) << 8);
        return static_cast<int>(static_cast<int64_t>(lo) + raw % span);
    }

    double Value() {
        static const double kPalette[] = {0.0,
                                          -0.0,
                                          1.0,
                                          -1.0,
                                          2.0,
                                          3.5,
                                          1e300,
                                          -1e300,
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN(),
                                          RNa(),
                                          1.0000000001,
                                          7.0,
                                          0.25,
                                          -3.0};
        const uint8_t b = Byte();
        // 224 is 14 times 16, so each palette entry is equally likely; the remaining 32 byte
        // values read one more byte as a whole number from -128 to 127.
        if (b < 224) return kPalette[b % 16];
        return static_cast<double>(static_cast<int8_t>(Byte()));
    }

    bool Done() const { return pos_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Bitwise equality, with every NaN equal to every other NaN.
inline bool SameValue(double a, double b) {
    // NaNs match whatever their payload, but 0.0 and -0.0 differ.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return Bits(a) == Bits(b);
}

// Stricter than isnan: R's NA is refused.
inline bool IsQuietNaN(double a) { return Bits(a) == Bits(kQuietNaN); }

// Aborting makes the fuzzer keep the failing input, and unlike assert this stays active under
// NDEBUG.
#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

#endif

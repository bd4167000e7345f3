// Bit-level helpers shared by the core tests and the fuzz harnesses. Results
// are compared by bits, since NA and NaN, or 0 and -0, compare alike as
// doubles.
#ifndef TORVALEN_TEST_SUPPORT_H
#define TORVALEN_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <limits>

// The NaN the cores write for a missing result: bits 0x7FF8000000000000.
inline const double kQuietNaN = std::numeric_limits<double>::quiet_NaN();

inline std::uint64_t Bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double FromBits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// R's NA: a NaN with payload 1954.
inline double RNa() { return FromBits(0x7FF00000000007A2ULL); }

#endif

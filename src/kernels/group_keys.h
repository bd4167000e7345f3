// Keys by which the rows of a `by` vector are grouped, shared by the row
// plans and the grouped shifts: equal values give equal keys.
#ifndef TORVALEN_GROUP_KEYS_H
#define TORVALEN_GROUP_KEYS_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernel_support.h"

namespace kernels {

inline std::uint64_t IntKey(int v) { return static_cast<std::uint32_t>(v); }

// Doubles group by value: -0 is 0, and NA and every NaN are one group.
inline std::uint64_t DoubleKey(double v) {
    if (std::isnan(v)) return 0x7FF8000000000000ULL;
    if (v == 0) return 0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Strings are coded by address: R caches each string once, so equal
// strings in one encoding are one CHARSXP.
inline std::uint64_t StringKey(SEXP s) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s));
}

// Whether R must make string `s` UTF-8 before it is coded by address: a
// latin1 string, or a native one beyond ASCII, may equal a UTF-8 string
// cached at another address. NA (a group of its own), ASCII, UTF-8 and
// bytes are coded as they are, as R's enc2utf8() leaves them.
inline bool NeedsUtf8(SEXP s) {
    if (s == NA_STRING) return false;
    const cetype_t encoding = Rf_getCharCE(s);
    if (encoding == CE_UTF8 || encoding == CE_BYTES) return false;
    const char* c = CHAR(s);
    for (int i = 0, length = LENGTH(s); i < length; ++i)
        if (static_cast<unsigned char>(c[i]) >= 0x80) return true;
    return false;
}

}  // namespace kernels

#endif

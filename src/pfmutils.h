// Normalised joint probability table of discrete variables. Pure C++17, no R:
// the R-facing layer copies a matrix into `variables` and the table back out.
#ifndef TORVALEN_PFMUTILS_H
#define TORVALEN_PFMUTILS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pfmutils {

// probs: the joint probabilities, first variable varying fastest (the element
// order of a column-major array with extents dims). dims: category counts.
struct PFMResult {
    std::vector<double> probs;
    std::vector<int32_t> dims;
};

namespace detail {

// Category look-up tables are open-addressing hash sets of bit patterns, one
// vector of keys per variable with a power-of-two size. Keys are never NaN
// (rows holding one are dropped first), so a NaN pattern marks an empty slot,
// and once -0.0 is folded into +0.0, bit equality is exactly `==`.
constexpr uint64_t kEmptyKey = ~uint64_t{0};
constexpr std::size_t kMinSlots = 32;

inline uint64_t CategoryKey(double x) {
    if (x == 0.0) x = 0.0;  // -0.0 and +0.0 are one category
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Slot holding key, or the empty slot where its probe run ends. The key is
// mixed first: integral doubles differ only in their high bits, which a plain
// mask would ignore.
inline std::size_t ProbeSlot(const std::vector<uint64_t>& keys, uint64_t key) {
    uint64_t h = key;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    const std::size_t mask = keys.size() - 1;
    std::size_t slot = static_cast<std::size_t>(h) & mask;
    while (keys[slot] != kEmptyKey && keys[slot] != key) slot = (slot + 1) & mask;
    return slot;
}

inline void GrowKeys(std::vector<uint64_t>& keys) {
    std::vector<uint64_t> old(keys.size() * 2, kEmptyKey);
    old.swap(keys);
    for (uint64_t key : old)
        if (key != kEmptyKey) keys[ProbeSlot(keys, key)] = key;
}

}  // namespace detail

// Joint probability table of `variables` (all of one length n). Every distinct
// value of a variable is a category, in ascending order of value; rows holding
// a NaN in any variable are dropped. Each cell counts its rows, every cell at
// or below `floor` is raised to it, and the cells are divided by their sum.
// Throws std::invalid_argument for unusable input and std::runtime_error for
// internal consistency guards, all messages starting "DiscMat2PFM: ".
inline PFMResult DiscMat2PFM(const std::vector<std::vector<double>>& variables, double floor) {
    if (variables.empty())
        throw std::invalid_argument("DiscMat2PFM: input must contain at least one variable.");
    const std::size_t n = variables[0].size();
    if (n == 0)
        throw std::invalid_argument("DiscMat2PFM: each variable must contain at least one sample.");
    for (std::size_t v = 1; v < variables.size(); ++v)
        if (variables[v].size() != n)
            throw std::invalid_argument(
                "DiscMat2PFM: all variables must have the same number of samples.");
    const std::size_t d = variables.size();

    // A byte per row, filled one variable at a time so each column is read
    // contiguously.
    std::vector<unsigned char> dropped(n, 0);
    for (const std::vector<double>& var : variables) {
        const double* x = var.data();
        for (std::size_t i = 0; i < n; ++i) dropped[i] |= static_cast<unsigned char>(x[i] != x[i]);
    }
    if (std::find(dropped.begin(), dropped.end(), 0) == dropped.end())
        throw std::invalid_argument("DiscMat2PFM: no valid rows after removing NaNs.");

    // Distinct values are found by hashing and only they are sorted, which
    // keeps the search cheap when there are few categories per variable.
    // ranks[v][slot] is the category index of the key in keys[v][slot].
    std::vector<std::vector<uint64_t>> keys(d);
    std::vector<std::vector<int32_t>> ranks(d);
    std::vector<int32_t> dims(d);
    for (std::size_t v = 0; v < d; ++v) {
        const double* x = variables[v].data();
        std::vector<uint64_t>& slots = keys[v];
        slots.assign(detail::kMinSlots, detail::kEmptyKey);
        std::vector<double> distinct;
        for (std::size_t i = 0; i < n; ++i) {
            if (dropped[i]) continue;
            const uint64_t key = detail::CategoryKey(x[i]);
            const std::size_t slot = detail::ProbeSlot(slots, key);
            if (slots[slot] != detail::kEmptyKey) continue;
            slots[slot] = key;
            distinct.push_back(x[i] == 0.0 ? 0.0 : x[i]);
            // Load factor at most one half keeps probe runs short.
            if (2 * distinct.size() > slots.size()) detail::GrowKeys(slots);
        }
        // Counts are 32-bit signed (R's array extents); one that does not fit
        // is reported as a non-positive count.
        if (distinct.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
            throw std::runtime_error("DiscMat2PFM: variable has zero unique categories.");
        std::sort(distinct.begin(), distinct.end());
        ranks[v].assign(slots.size(), -1);
        for (std::size_t j = 0; j < distinct.size(); ++j)
            ranks[v][detail::ProbeSlot(slots, detail::CategoryKey(distinct[j]))] =
                static_cast<int32_t>(j);
        dims[v] = static_cast<int32_t>(distinct.size());
    }

    // Product and strides in 64-bit unsigned arithmetic; an overflow is caught
    // before the multiplication that would wrap, so nothing large is allocated.
    std::vector<uint64_t> strides(d);
    uint64_t cells = 1;
    for (std::size_t v = 0; v < d; ++v) {
        strides[v] = cells;
        const uint64_t k = static_cast<uint64_t>(static_cast<int64_t>(dims[v]));
        if (k != 0 && cells > std::numeric_limits<uint64_t>::max() / k)
            throw std::invalid_argument(
                "DiscMat2PFM: joint table is too large: the product of the category counts "
                "exceeds 64 bits.");
        cells *= k;
    }
    if (cells == 0)
        throw std::runtime_error("DiscMat2PFM: total joint state space size is zero.");
    // Only a 32-bit size_t can fall short of a 64-bit count.
    if (cells > std::numeric_limits<std::size_t>::max())
        throw std::length_error("DiscMat2PFM: joint table exceeds the address space.");

    std::vector<double> hist(static_cast<std::size_t>(cells), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (dropped[i]) continue;
        uint64_t index = 0;
        for (std::size_t v = 0; v < d; ++v) {
            const std::size_t slot =
                detail::ProbeSlot(keys[v], detail::CategoryKey(variables[v][i]));
            const int32_t c = ranks[v][slot];
            if (c < 0) throw std::runtime_error("DiscMat2PFM: value not found in mapping (unexpected).");
            index += static_cast<uint64_t>(c) * strides[v];
        }
        hist[static_cast<std::size_t>(index)] += 1.0;
    }

    // Ordered comparison: a NaN floor raises nothing. Every cell at or below
    // the floor is raised, counted ones included.
    double sum = 0.0;
    for (double& cell : hist) {
        if (floor >= cell) cell = floor;
        sum += cell;
    }
    if (!(sum > 0.0)) throw std::runtime_error("DiscMat2PFM: invalid histogram sum.");
    for (double& cell : hist) cell /= sum;

    return PFMResult{std::move(hist), std::move(dims)};
}

}  // namespace pfmutils

#endif

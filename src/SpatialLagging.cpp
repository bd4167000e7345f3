#include "SpatialLagging.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <utility>

namespace SpatialLagging {

// ---- Grid lags ----------------------------------------------------------

// ---- Lattice lags -------------------------------------------------------

// Helpers in a namespace of their own, apart from the grid helpers above.
namespace {
namespace lattice {

using NeighbourList = std::vector<std::vector<int>>;

// Stands for "nothing first reached at this order" in an exact-order set.
constexpr int kNoNeighbour = std::numeric_limits<int>::min();

double NaN() { return std::numeric_limits<double>::quiet_NaN(); }

// Mean of v's non-NaN values at the given ascending positions, summed in that
// order from +0.0 so that every way of finding the positions gives the same
// bits. Positions past the end of v count as missing.
double MeanAt(const std::vector<double>& v, const std::vector<int>& positions) {
    double sum = 0.0;
    int count = 0;
    for (int idx : positions) {
        if (idx < 0 || static_cast<std::size_t>(idx) >= v.size()) continue;
        const double x = v[static_cast<std::size_t>(idx)];
        if (x == x) {
            sum += x;
            ++count;
        }
    }
    return count > 0 ? sum / count : NaN();
}

// One order of cumulative sets from the one below. A set that is exactly the
// units 0 .. n-1 cannot grow and is copied; a set holding any other value is
// expanded, since such values say nothing about which units are still
// missing.
NeighbourList NextOrder(const NeighbourList& nb, const NeighbourList& cur) {
    const int n = static_cast<int>(nb.size());
    NeighbourList next(cur.size());
    for (std::size_t i = 0; i < cur.size(); ++i) {
        const std::vector<int>& p = cur[i];
        if (static_cast<int>(p.size()) == n && p.front() == 0 && p.back() == n - 1) {
            next[i] = p;
            continue;
        }
        std::vector<int> s = p;
        for (int j : p)
            if (j >= 0 && j < n) s.insert(s.end(), nb[j].begin(), nb[j].end());
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
        next[i] = std::move(s);
    }
    return next;
}

// Cumulative sets of orders lagNum - 1 and lagNum (lagNum >= 0; order -1 is
// empty). Built upward from order 0 and stopped at the first order that
// repeats the one below, after which every order is the same.
std::pair<NeighbourList, NeighbourList> CumulativeOrders(const NeighbourList& nb, int lagNum) {
    NeighbourList prev;
    NeighbourList cur(nb.size());
    for (std::size_t i = 0; i < nb.size(); ++i) cur[i] = {static_cast<int>(i)};
    for (int order = 0; order < lagNum;) {
        ++order;
        NeighbourList next = NextOrder(nb, cur);
        if (next == cur) return {std::move(cur), std::move(next)};
        prev = std::move(cur);
        cur = std::move(next);
    }
    return {std::move(prev), std::move(cur)};
}

// For every unit with a neighbour-list entry among the first `starts`, walks
// outward breadth-first and calls visit(unit, d, ring) for each requested
// depth depths[d] (ascending, distinct, >= 0), with ring the ascending
// positions below `limit` first reached at exactly that depth. The walk
// reproduces the cumulative sets: positions past the list are collected but
// lead nowhere, values that are no position only mark the set as holding
// something other than units, and a walk whose set is exactly all n units
// stops, as that set is never expanded again. Memory is one stamp per
// position and the walk's queue, not the cumulative sets.
template <typename Visit>
void ForEachRing(const NeighbourList& nb, int starts, int limit, const std::vector<int>& depths,
                 Visit visit) {
    const int n = static_cast<int>(nb.size());
    const std::size_t span = static_cast<std::size_t>(std::max(n, limit));
    // The list flattened to the values that are positions, with empty entries
    // for the positions past it; any other value only flags its entry.
    std::size_t total = 0;
    for (const std::vector<int>& entry : nb) total += entry.size();
    std::vector<int> to;
    to.reserve(total);
    std::vector<std::size_t> first(span + 1, 0);
    std::vector<char> stray(span, 0);
    for (int j = 0; j < n; ++j) {
        for (int v : nb[j]) {
            if (v >= 0 && static_cast<std::size_t>(v) < span)
                to.push_back(v);
            else
                stray[j] = 1;
        }
        first[j + 1] = to.size();
    }
    std::fill(first.begin() + n + 1, first.end(), to.size());

    const std::size_t wanted = depths.size();
    std::vector<int> stamp(span, -1);
    std::vector<int> queue(span);  // positions in the order reached, depth by depth
    std::vector<int> ring;
    // Raw pointers keep the hot loop free of reloads through the vectors.
    int* const reached = queue.data();
    int* const seen = stamp.data();
    const int* const targets = to.data();
    for (int i = 0; i < std::min(starts, n); ++i) {
        seen[i] = i;
        reached[0] = i;
        std::size_t queued = 1;
        std::size_t level = 0;  // where the positions of the last depth begin
        bool foreign = false;   // the set holds a value that is no unit
        std::size_t d = 0;
        if (depths[0] == 0) {
            ring.assign(i < limit ? 1 : 0, i);
            visit(i, d++, ring);
        }
        for (int depth = 0;
             d < wanted && level < queued && (queued < static_cast<std::size_t>(n) || foreign);) {
            ++depth;
            const std::size_t end = queued;
            for (; level < end; ++level) {
                const int j = reached[level];
                if (stray[j]) foreign = true;
                const int* const stop = targets + first[j + 1];
                for (const int* e = targets + first[j]; e != stop; ++e) {
                    const int v = *e;
                    if (seen[v] == i) continue;
                    seen[v] = i;
                    reached[queued++] = v;
                }
            }
            // Positions past the list are no units either (none exist when
            // the list covers every position).
            if (span > static_cast<std::size_t>(n))
                for (std::size_t q = end; q < queued; ++q)
                    if (reached[q] >= n) foreign = true;
            if (depth == depths[d]) {
                ring.clear();
                for (std::size_t q = end; q < queued; ++q)
                    if (reached[q] < limit) ring.push_back(reached[q]);
                std::sort(ring.begin(), ring.end());
                visit(i, d++, ring);
            }
        }
        ring.clear();
        for (; d < wanted; ++d) visit(i, d, ring);
    }
}

}  // namespace lattice
}  // namespace

std::vector<std::vector<int>> CppLaggedNeighbor4Lattice(const std::vector<std::vector<int>>& nb,
                                                        int lagNum) {
    if (lagNum < 0) return {};
    return lattice::CumulativeOrders(nb, lagNum).second;
}

std::vector<std::vector<double>> CppLaggedVal4Lattice(const std::vector<double>& vec,
                                                      const std::vector<std::vector<int>>& nb,
                                                      int lagNum) {
    if (lagNum < 0) return {};
    const auto orders = lattice::CumulativeOrders(nb, lagNum);
    const lattice::NeighbourList& cur = orders.second;
    std::vector<std::vector<double>> out(cur.size());
    std::vector<int> exact;
    for (std::size_t i = 0; i < cur.size(); ++i) {
        if (lagNum == 0) {
            exact = cur[i];
        } else {
            const std::vector<int>& below = orders.first[i];
            exact.clear();
            std::set_difference(cur[i].begin(), cur[i].end(), below.begin(), below.end(),
                                std::back_inserter(exact));
            if (exact.empty()) exact.push_back(lattice::kNoNeighbour);
        }
        std::vector<double>& vals = out[i];
        vals.reserve(exact.size());
        for (int j : exact) {
            const bool inside = j >= 0 && static_cast<std::size_t>(j) < vec.size();
            vals.push_back(inside ? vec[static_cast<std::size_t>(j)] : lattice::NaN());
        }
    }
    return out;
}

std::vector<double> GenLatticeLagUni(const std::vector<double>& vec,
                                     const std::vector<std::vector<int>>& nb, int lagNum) {
    if (vec.empty() || lagNum < 0) return {};
    std::vector<double> out(nb.size());
    const int n = static_cast<int>(nb.size());
    lattice::ForEachRing(nb, n, static_cast<int>(vec.size()), {lagNum},
                         [&](int unit, std::size_t, const std::vector<int>& ring) {
                             out[unit] = lattice::MeanAt(vec, ring);
                         });
    return out;
}

std::vector<std::vector<double>> GenLatticeLagMultiSingle(const std::vector<std::vector<double>>& vecs,
                                                          const std::vector<std::vector<int>>& nb,
                                                          int lagNum) {
    if (vecs.empty() || lagNum < 0) return {};
    if (lagNum > 0) return GenLatticeLagMulti(vecs, nb, std::vector<int>(vecs.size(), lagNum));
    const std::size_t n = vecs.front().size();
    std::vector<std::vector<double>> out(vecs.size(), std::vector<double>(n, lattice::NaN()));
    for (std::size_t v = 0; v < vecs.size(); ++v)
        std::copy_n(vecs[v].begin(), std::min(n, vecs[v].size()), out[v].begin());
    return out;
}

std::vector<std::vector<double>> GenLatticeLagMulti(const std::vector<std::vector<double>>& vecs,
                                                    const std::vector<std::vector<int>>& nb,
                                                    const std::vector<int>& lagNums) {
    if (vecs.empty() || lagNums.empty() || vecs.size() != lagNums.size()) return {};
    const int n = static_cast<int>(vecs.front().size());
    std::vector<int> depths;
    for (int lag : lagNums)
        if (lag >= 0) depths.push_back(lag);
    std::sort(depths.begin(), depths.end());
    depths.erase(std::unique(depths.begin(), depths.end()), depths.end());

    // Variables grouped by the position of their lag in `depths`, so that one
    // walk per unit serves every variable.
    std::vector<std::vector<std::size_t>> byDepth(depths.size());
    std::vector<std::vector<double>> out(vecs.size(),
                                         std::vector<double>(static_cast<std::size_t>(n), lattice::NaN()));
    for (std::size_t v = 0; v < vecs.size(); ++v) {
        if (lagNums[v] < 0) continue;
        const std::size_t d = static_cast<std::size_t>(
            std::lower_bound(depths.begin(), depths.end(), lagNums[v]) - depths.begin());
        byDepth[d].push_back(v);
    }
    if (depths.empty()) return out;

    lattice::ForEachRing(nb, n, n, depths, [&](int unit, std::size_t d, const std::vector<int>& ring) {
        for (std::size_t v : byDepth[d]) out[v][unit] = lattice::MeanAt(vecs[v], ring);
    });
    // Units past the end of the neighbour list have no neighbours: their own
    // value at order 0, nothing (NaN, already set) beyond.
    if (depths.front() == 0)
        for (int unit = static_cast<int>(nb.size()); unit < n; ++unit)
            for (std::size_t v : byDepth[0]) out[v][unit] = lattice::MeanAt(vecs[v], {unit});
    return out;
}

}  // namespace SpatialLagging

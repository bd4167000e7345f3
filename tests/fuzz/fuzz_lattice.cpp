// Lattice lags: the fast means equal the means over the units that are in
// the cumulative set of order k but not of order k - 1, bit for bit, for any
// neighbour list, including out-of-range, repeated and self references and
// lists shorter or longer than the values. Cumulative sets give the counts
// and most common categories of the units in the cumulative set less the
// unit itself. Polygon contiguity from sorted vertices and edges equals a
// comparison of every pair of rings.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "Contiguity.h"
#include "SpatialLagging.h"
#include "fuzz_input.h"

namespace {

using Nb = std::vector<std::vector<int>>;

// The mean over unit i's exact-order set, from the cumulative sets.
double ReferenceMean(const std::vector<double>& vec, const Nb& upto_k, const Nb& upto_prev,
                     size_t i, int k) {
    const size_t n = vec.size();
    // A unit without an entry has no neighbours: itself at order 0, no one after.
    // A mean starts from +0.0, so a -0.0 value comes back as +0.0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (i >= upto_k.size()) return k == 0 && !std::isnan(vec[i]) ? vec[i] + 0.0 : nan;
    double sum = 0.0;
    int count = 0;
    for (int j : upto_k[i]) {
        if (k > 0 && std::binary_search(upto_prev[i].begin(), upto_prev[i].end(), j)) continue;
        if (j < 0 || static_cast<size_t>(j) >= n || std::isnan(vec[j])) continue;
        sum += vec[j];
        ++count;
    }
    return count > 0 ? sum / count : nan;
}

// Counts and most common categories (ties to the lowest) over the cumulative
// sets without the unit itself, against the walk's.
void CheckCumulative(const Nb& nb, const std::vector<int>& codes, int k, const Nb& upto_k) {
    const size_t n = codes.size();
    std::vector<int> counts(n), modes(n);
    SpatialLagging::FlatNeighbours flat(nb.size(), n, 0);
    for (const auto& entry : nb) {
        for (int v : entry) flat.Add(v);
        flat.EndEntry();
    }
    SpatialLagging::LatticeRequest request;
    request.modes.push_back({codes.data(), n, 3, k, -7, modes.data()});
    request.cumulative = true;
    request.counts = counts.data();
    FUZZ_CHECK(SpatialLagging::LatticeOrders(flat, n, request));
    for (size_t i = 0; i < n; ++i) {
        int members = 0;
        int tally[4] = {0, 0, 0, 0};
        if (k == 0) {
            members = 1;
            if (codes[i] >= 1) ++tally[codes[i]];
        } else if (i < upto_k.size()) {
            for (int j : upto_k[i]) {
                if (j < 0 || static_cast<size_t>(j) >= n || static_cast<size_t>(j) == i) continue;
                ++members;
                if (codes[j] >= 1) ++tally[codes[j]];
            }
        }
        FUZZ_CHECK(counts[i] == members);
        int want = -7;
        for (int c = 1, best = 0; c <= 3; ++c)
            if (tally[c] > best) best = tally[c], want = c;
        FUZZ_CHECK(modes[i] == want);
    }
}

// Rings of small whole coordinates (a few palette values among them) and
// their contiguity, against a comparison of every vertex and edge pair.
void CheckContiguity(FuzzInput& in) {
    const int features = in.Int(0, 5);
    const int count = in.Int(0, 7);
    std::vector<std::vector<double>> store(count);
    std::vector<Contiguity::Ring> rings;
    for (int r = 0; r < count; ++r) {
        const int feature = in.Int(-1, features);
        const int len = in.Int(0, 6);
        std::vector<double>& xy = store[r];
        xy.resize(2 * static_cast<size_t>(len));
        for (double& v : xy) v = in.Byte() < 250 ? static_cast<double>(in.Int(-2, 2)) : in.Value();
        rings.push_back({xy.data(), static_cast<size_t>(len), static_cast<size_t>(len), feature});
    }
    auto inRange = [&](const Contiguity::Ring& r) {
        return r.feature >= 0 && r.feature < features;
    };
    bool finite = true;
    for (const auto& r : rings)
        for (size_t i = 0; inRange(r) && i < 2 * r.count; ++i)
            finite = finite && std::isfinite(r.xy[i]);
    for (const bool rook : {false, true}) {
        Contiguity::Lists lists;
        const Contiguity::Status status = Contiguity::Neighbours(
            rings, features, rook ? Contiguity::Contact::kRook : Contiguity::Contact::kQueen,
            lists);
        FUZZ_CHECK(status == (finite ? Contiguity::Status::kDone : Contiguity::Status::kNotFinite));
        if (!finite) continue;
        auto point = [](const Contiguity::Ring& r, size_t i) {
            return std::make_pair(r.xy[i % r.count], r.xy[r.stride + i % r.count]);
        };
        std::vector<std::vector<int>> want(static_cast<size_t>(features));
        for (const auto& a : rings)
            for (const auto& b : rings) {
                if (!inRange(a) || !inRange(b) || a.feature == b.feature) continue;
                bool touch = false;
                for (size_t i = 0; i < a.count; ++i)
                    for (size_t j = 0; j < b.count; ++j) {
                        if (!rook) {
                            touch = touch || point(a, i) == point(b, j);
                            continue;
                        }
                        const auto a0 = point(a, i), a1 = point(a, i + 1);
                        const auto b0 = point(b, j), b1 = point(b, j + 1);
                        const bool edge =
                            a0 != a1 && ((a0 == b0 && a1 == b1) || (a0 == b1 && a1 == b0));
                        touch = touch || edge;
                    }
                if (touch) want[static_cast<size_t>(a.feature)].push_back(b.feature);
            }
        for (int f = 0; f < features; ++f) {
            auto& w = want[static_cast<size_t>(f)];
            std::sort(w.begin(), w.end());
            w.erase(std::unique(w.begin(), w.end()), w.end());
            const std::vector<int> got(lists.to.begin() + static_cast<long>(lists.first[f]),
                                       lists.to.begin() + static_cast<long>(lists.first[f + 1]));
            FUZZ_CHECK(got == w);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    if (in.Byte() % 4 == 0) {
        CheckContiguity(in);
        return 0;
    }
    const int n = in.Int(0, 14);
    const int entries = in.Byte() % 4 == 0 ? in.Int(0, n + 2) : n;
    Nb nb(entries);
    for (auto& entry : nb) {
        const int len = in.Int(0, 4);
        for (int m = 0; m < len; ++m) {
            const uint8_t pick = in.Byte();
            entry.push_back(pick < 248 ? in.Int(-2, n + 1) : (pick % 2 ? INT_MAX : INT_MIN));
        }
    }
    std::vector<double> vec(n);
    for (double& v : vec) v = in.Value();
    const uint8_t pick = in.Byte();
    const int lag = pick < 248 ? in.Int(-1, 9) : INT_MAX;
    std::vector<int> codes(n);
    for (int& c : codes) c = in.Int(-1, 3);  // -1 and 0 are no category of three

    const std::vector<double> uni = SpatialLagging::GenLatticeLagUni(vec, nb, lag);
    const auto multi = SpatialLagging::GenLatticeLagMulti({vec, vec}, nb, std::vector<int>{lag, 0});
    const auto single = SpatialLagging::GenLatticeLagMultiSingle({vec}, nb, lag);
    if (n == 0) {
        FUZZ_CHECK(uni.empty());
        return 0;
    }
    FUZZ_CHECK(multi.size() == 2 && multi[0].size() == vec.size() && multi[1].size() == vec.size());
    // Lag 0 goes through the mean, which starts from +0.0.
    for (size_t i = 0; i < vec.size(); ++i) FUZZ_CHECK(SameValue(multi[1][i], vec[i] + 0.0));
    if (lag < 0) {
        FUZZ_CHECK(uni.empty() && single.empty());
        for (double v : multi[0]) FUZZ_CHECK(IsQuietNaN(v));
        return 0;
    }
    FUZZ_CHECK(single.size() == 1 && single[0].size() == vec.size());
    // No shortest path is longer than the number of entries, so any larger
    // lag is compared at one step beyond that.
    const int k = std::min(lag, entries + 1);
    const Nb upto_k = SpatialLagging::CppLaggedNeighbor4Lattice(nb, k);
    const Nb upto_prev = k > 0 ? SpatialLagging::CppLaggedNeighbor4Lattice(nb, k - 1) : Nb();
    for (size_t i = 0; i < vec.size(); ++i) {
        const double want = ReferenceMean(vec, upto_k, upto_prev, i, k);
        FUZZ_CHECK(SameValue(multi[0][i], want));
        // Order 0 of the single-lag function copies the values as they are.
        FUZZ_CHECK(k == 0 ? SameValue(single[0][i], vec[i]) : SameValue(single[0][i], want));
    }
    // The in-place kernel the R routines call, with outputs that start out
    // unwritten, agrees with the functions above: one result per row, and
    // one per entry as the Uni routine asks.
    const double unwritten = -12345.5;
    SpatialLagging::FlatNeighbours flat(nb.size(), vec.size(), 0);
    for (const auto& entry : nb) {
        for (int v : entry) flat.Add(v);
        flat.EndEntry();
    }
    std::vector<double> byRow(vec.size(), unwritten), byEntry(nb.size(), unwritten);
    SpatialLagging::LatticeLagMeans(flat, vec.size(),
                                    {{vec.data(), vec.size(), lag, byRow.data()}});
    SpatialLagging::LatticeLagMeans(flat, nb.size(),
                                    {{vec.data(), vec.size(), lag, byEntry.data()}});
    for (size_t i = 0; i < vec.size(); ++i) FUZZ_CHECK(SameValue(byRow[i], multi[0][i]));
    FUZZ_CHECK(uni.size() == byEntry.size());
    for (size_t i = 0; i < uni.size(); ++i) FUZZ_CHECK(SameValue(byEntry[i], uni[i]));
    if (static_cast<size_t>(entries) >= vec.size()) {
        FUZZ_CHECK(uni.size() == nb.size());
        for (size_t i = 0; i < vec.size(); ++i) {
            const double want = ReferenceMean(vec, upto_k, upto_prev, i, k);
            FUZZ_CHECK(SameValue(uni[i], want));
        }
    }
    CheckCumulative(nb, codes, k, upto_k);
    return 0;
}

#include "Contiguity.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "Parallel.h"

namespace Contiguity {

namespace {

// One vertex of one ring, with where it came from.
struct Corner {
    double x;
    double y;
    int feature;
    std::size_t occurrence;  // position among all rings' vertices, ring by ring
};

bool SamePoint(const Corner& a, const Corner& b) { return a.x == b.x && a.y == b.y; }

// An edge as its two point numbers, lower first, and the feature it bounds.
struct Edge {
    std::uint64_t points;
    int feature;
};

std::uint64_t Pair(int a, int b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
           static_cast<std::uint32_t>(b);
}

// Every ordered pair of the distinct features in `group` into `pairs`.
void PairUp(std::vector<int>& group, std::vector<std::uint64_t>& pairs) {
    if (group.size() < 2) return;
    std::sort(group.begin(), group.end());
    group.erase(std::unique(group.begin(), group.end()), group.end());
    for (int a : group)
        for (int b : group)
            if (a != b) pairs.push_back(Pair(a, b));
}

// Sorts [begin, end) by `less` on up to `threads` threads, in place: the
// range is split at its middle by nth_element, each half at its own middle,
// and so on down to pieces of about kPiece elements, which are then sorted
// each on its own. The splits depend on the length alone; the order of
// equal elements may differ from std::sort's, which no caller sees.
constexpr std::size_t kPiece = std::size_t{1} << 16;

template <typename It, typename Less>
void Sort(It begin, It end, Less less, int threads) {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    if (threads <= 1 || n <= 2 * kPiece) {
        std::sort(begin, end, less);
        return;
    }
    std::size_t pieces = 1;
    while (n / (2 * pieces) >= kPiece) pieces *= 2;
    // Piece p is [bound(p), bound(p + 1)).
    auto bound = [&](std::size_t p) { return begin + static_cast<std::ptrdiff_t>(n * p / pieces); };
    for (std::size_t width = pieces; width > 1; width /= 2) {
        parallel::ForChunks(pieces / width, 1, threads,
                            [&](std::size_t s, std::size_t, std::size_t) {
                                std::nth_element(bound(s * width), bound(s * width + width / 2),
                                                 bound(s * width + width), less);
                            });
    }
    parallel::ForChunks(pieces, 1, threads, [&](std::size_t p, std::size_t, std::size_t) {
        std::sort(bound(p), bound(p + 1), less);
    });
}

}  // namespace

Status Neighbours(const std::vector<Ring>& rings, int features, Contact contact, Lists& lists,
                  int threads) {
    lists = Lists();
    if (features < 0) features = 0;
    std::size_t total = 0;
    for (const Ring& r : rings)
        if (r.feature >= 0 && r.feature < features) total += r.count;

    // Vertices in one array, -0 made 0 so that equal coordinates sort
    // together, then sorted by coordinates: equal points end up side by side.
    std::vector<Corner> corners;
    corners.reserve(total);
    std::vector<std::size_t> ringStart;  // first occurrence of each ring kept
    ringStart.reserve(rings.size());
    for (const Ring& r : rings) {
        if (r.feature < 0 || r.feature >= features) continue;
        ringStart.push_back(corners.size());
        for (std::size_t i = 0; i < r.count; ++i) {
            const double x = r.xy[i] + 0.0;
            const double y = r.xy[r.stride + i] + 0.0;
            if (!std::isfinite(x) || !std::isfinite(y)) return Status::kNotFinite;
            corners.push_back({x, y, r.feature, corners.size()});
        }
    }
    Sort(
        corners.begin(), corners.end(),
        [](const Corner& a, const Corner& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); },
        threads);

    std::vector<std::uint64_t> pairs;
    std::vector<int> group;
    std::vector<std::uint32_t> point;  // rook: each occurrence's point number
    if (contact == Contact::kRook) point.resize(corners.size());
    std::uint64_t points = 0;
    for (std::size_t i = 0; i < corners.size();) {
        std::size_t j = i;
        group.clear();
        for (; j < corners.size() && SamePoint(corners[i], corners[j]); ++j) {
            if (contact == Contact::kQueen)
                group.push_back(corners[j].feature);
            else
                point[corners[j].occurrence] = static_cast<std::uint32_t>(points);
        }
        if (contact == Contact::kQueen) PairUp(group, pairs);
        if (++points > std::numeric_limits<std::uint32_t>::max()) return Status::kTooMany;
        i = j;
    }

    if (contact == Contact::kRook) {
        // Edges of every ring, the closing one included when the ring does
        // not repeat its first vertex; an edge of one point is no edge.
        std::vector<Edge> edges;
        edges.reserve(corners.size());
        std::size_t k = 0;
        for (const Ring& r : rings) {
            if (r.feature < 0 || r.feature >= features) continue;
            const std::size_t start = ringStart[k++];
            for (std::size_t i = 0; i < r.count; ++i) {
                const std::uint32_t a = point[start + i];
                const std::uint32_t b = point[start + (i + 1 < r.count ? i + 1 : 0)];
                if (a == b) continue;
                edges.push_back(
                    {(static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b),
                     r.feature});
            }
        }
        std::vector<Corner>().swap(corners);
        Sort(
            edges.begin(), edges.end(),
            [](const Edge& a, const Edge& b) {
                return a.points < b.points || (a.points == b.points && a.feature < b.feature);
            },
            threads);
        for (std::size_t i = 0; i < edges.size();) {
            std::size_t j = i;
            group.clear();
            for (; j < edges.size() && edges[j].points == edges[i].points; ++j)
                group.push_back(edges[j].feature);
            PairUp(group, pairs);
            i = j;
        }
    }

    Sort(pairs.begin(), pairs.end(), std::less<std::uint64_t>(), threads);
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    lists.first.assign(static_cast<std::size_t>(features) + 1, 0);
    lists.to.resize(pairs.size());
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        lists.to[p] = static_cast<int>(pairs[p] & 0xffffffffu);
        ++lists.first[static_cast<std::size_t>(pairs[p] >> 32) + 1];
    }
    for (std::size_t f = 0; f < static_cast<std::size_t>(features); ++f)
        lists.first[f + 1] += lists.first[f];
    return Status::kDone;
}

}  // namespace Contiguity

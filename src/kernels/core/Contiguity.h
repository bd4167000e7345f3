// R-free core of polygon contiguity: which polygons touch, from the vertices
// their rings share (queen) or the edges they share (rook). Coordinates are
// compared exactly, so polygons whose shared boundaries were digitised once
// (tilings, administrative areas) find each other, and nothing else does.
#ifndef TORVALEN_CONTIGUITY_H
#define TORVALEN_CONTIGUITY_H

#include <cstddef>
#include <vector>

namespace Contiguity {

// One ring of a polygon: `count` vertices, x then y, as a matrix of `count`
// rows is held column by column (x[i] = xy[i], y[i] = xy[stride + i]), in
// boundary order; whether the last repeats the first does not matter.
struct Ring {
    const double* xy;
    std::size_t count;
    std::size_t stride;
    int feature;  // 0-based: the polygon (or multipolygon) the ring belongs to
};

enum class Contact { kQueen, kRook };

// Neighbours of features 0 .. features - 1 as lists: feature f's are
// to[first[f]] .. to[first[f + 1] - 1], ascending, without f itself.
struct Lists {
    std::vector<std::size_t> first;
    std::vector<int> to;
};

enum class Status { kDone, kNotFinite, kTooMany };

// Features are queen neighbours when a vertex of one equals a vertex of the
// other, and rook neighbours when an edge of one (two consecutive distinct
// vertices) equals an edge of the other, in either direction. -0 equals 0.
// kNotFinite when a coordinate is NaN or infinite, kTooMany when there are
// 2^32 or more distinct vertices; `lists` is then left empty. Rings of
// features outside 0 .. features - 1 are ignored. The sorts run on up to
// `threads` threads, with the same lists for every count.
Status Neighbours(const std::vector<Ring>& rings, int features, Contact contact, Lists& lists,
                  int threads = 1);

}  // namespace Contiguity

#endif

// Contiguity of polygons from R: the rings of an sf geometry column are read
// where R holds them, the core finds the neighbours (its sorts on the
// kernels' threads), and the lists are made R vectors under protection, so
// that R failing to allocate one unwinds past the core's objects only after
// they are gone.
#include <climits>
#include <cstddef>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/Contiguity.h"
#include "kernel_support.h"
#include "kernels.h"

namespace {

// The first geometry that is no polygon, or whose rings are no coordinate
// matrices, if any (0-based; -1 when all are polygons).
struct Shape {
    R_xlen_t bad = -1;
    const char* what = "";
};

bool IsRing(SEXP m) {
    if (TYPEOF(m) != REALSXP || !Rf_isMatrix(m) || Rf_ncols(m) < 2) return false;
    return !ALTREP(m) || DATAPTR_OR_NULL(m) != nullptr;
}

// Asks the memory for what the geometries a few places on are made of while
// the current one is read: R puts each of their objects wherever it has
// room, and reading them one after another would wait for each. Two stages:
// a geometry's header far ahead, then, once it has come, its attributes and
// first part nearer.
constexpr R_xlen_t kFar = 16;
constexpr R_xlen_t kNear = 8;

inline void Prefetch(SEXP geometry, R_xlen_t i, R_xlen_t n) {
#if defined(__GNUC__)
    if (i + kFar < n) __builtin_prefetch(VECTOR_ELT(geometry, i + kFar));
    if (i + kNear < n) {
        SEXP g = VECTOR_ELT(geometry, i + kNear);
        __builtin_prefetch(ATTRIB(g));
        if (TYPEOF(g) == VECSXP && XLENGTH(g) > 0) {
            SEXP part = VECTOR_ELT(g, 0);
            __builtin_prefetch(part);
            __builtin_prefetch(ATTRIB(part));
        }
    }
#else
    (void)geometry;
    (void)i;
    (void)n;
#endif
}

// Calls f(ring matrix, feature) for every ring of every polygon of `geometry`
// (POLYGON: a list of rings; MULTIPOLYGON: a list of such lists); stops at
// the first geometry that is neither, or that is empty (no ring), and says
// which.
template <typename F>
Shape ForEachRing(SEXP geometry, F f) {
    Shape shape;
    const R_xlen_t n = XLENGTH(geometry);
    for (R_xlen_t i = 0; i < n; ++i) {
        Prefetch(geometry, i, n);
        SEXP g = VECTOR_ELT(geometry, i);
        const bool multi = Rf_inherits(g, "MULTIPOLYGON");
        if (TYPEOF(g) != VECSXP || !(multi || Rf_inherits(g, "POLYGON"))) {
            shape = {i, "is no polygon"};
            return shape;
        }
        const R_xlen_t parts = multi ? XLENGTH(g) : 1;
        R_xlen_t rings = 0;
        for (R_xlen_t p = 0; p < parts; ++p) {
            SEXP polygon = multi ? VECTOR_ELT(g, p) : g;
            if (TYPEOF(polygon) != VECSXP) {
                shape = {i, "holds a part that is no polygon"};
                return shape;
            }
            for (R_xlen_t r = 0; r < XLENGTH(polygon); ++r) {
                SEXP ring = VECTOR_ELT(polygon, r);
                if (!IsRing(ring)) {
                    shape = {i, "holds a ring that is no matrix of coordinates"};
                    return shape;
                }
                f(ring, static_cast<int>(i));
                ++rings;
            }
        }
        if (rings == 0) {
            shape = {i, "has an empty geometry: contiguity needs every polygon"};
            return shape;
        }
    }
    return shape;
}

enum class Outcome {
    kDone,
    kBadShape,
    kNotFinite,
    kTooMany,
    kRError,
    kNoMemory,
    kTooLarge,
    kFailed
};

// The neighbour lists made R vectors: 1-based, 0 for none.
struct Made {
    const Contiguity::Lists* lists;
    SEXP out;
};

SEXP MakeLists(void* p) {
    const Made* made = static_cast<const Made*>(p);
    const std::vector<std::size_t>& first = made->lists->first;
    const int* to = made->lists->to.data();
    const R_xlen_t n = XLENGTH(made->out);
    for (R_xlen_t f = 0; f < n; ++f) {
        const std::size_t from = first[static_cast<std::size_t>(f)];
        const std::size_t count = first[static_cast<std::size_t>(f) + 1] - from;
        SEXP el = Rf_allocVector(INTSXP, count == 0 ? 1 : static_cast<R_xlen_t>(count));
        SET_VECTOR_ELT(made->out, f, el);
        int* v = INTEGER(el);
        if (count == 0) v[0] = 0;
        for (std::size_t k = 0; k < count; ++k) v[k] = to[from + k] + 1;
    }
    return R_NilValue;
}

// The C++ half of the kernel: every C++ object lives and dies in here, and
// no C++ exception leaves it. The geometries are read once, their rings
// gathered as they are checked (each geometry is a few objects scattered in
// memory, so reading them is most of the kernel's time); `shape` says which
// one is at fault, if any.
Outcome Find(SEXP geometry, bool rook, SEXP out, SEXP token, Shape& shape) noexcept {
    try {
        std::vector<Contiguity::Ring> rings;
        shape = ForEachRing(geometry, [&](SEXP m, int feature) {
            const std::size_t rows = static_cast<std::size_t>(Rf_nrows(m));
            rings.push_back({REAL_RO(m), rows, rows, feature});
        });
        if (shape.bad >= 0) return Outcome::kBadShape;
        Contiguity::Lists lists;
        const int features = static_cast<int>(XLENGTH(geometry));
        switch (Contiguity::Neighbours(
            rings, features, rook ? Contiguity::Contact::kRook : Contiguity::Contact::kQueen, lists,
            kernels::Threads())) {
            case Contiguity::Status::kDone:
                break;
            case Contiguity::Status::kNotFinite:
                return Outcome::kNotFinite;
            case Contiguity::Status::kTooMany:
                return Outcome::kTooMany;
        }
        std::vector<Contiguity::Ring>().swap(rings);
        Made made{&lists, out};
        return kernels::CallR(MakeLists, &made, token) ? Outcome::kDone : Outcome::kRError;
    } catch (const std::bad_alloc&) {
        return Outcome::kNoMemory;
    } catch (const std::length_error&) {
        return Outcome::kTooLarge;
    } catch (...) {
        return Outcome::kFailed;
    }
}

}  // namespace

// `geometry` is an sf geometry column (a list of POLYGON or MULTIPOLYGON
// geometries), `rook` TRUE for shared edges and FALSE for shared vertices.
// Gives one integer vector per geometry: its neighbours, ascending and
// 1-based, or 0 for none. R adds the class and attributes of an nb object.
SEXP tvk_lattice_nb(SEXP geometry, SEXP rook) {
    if (TYPEOF(geometry) != VECSXP) kernels::Internal("tvk_lattice_nb", "'geometry' is not a list");
    if (TYPEOF(rook) != LGLSXP || XLENGTH(rook) != 1 || LOGICAL_ELT(rook, 0) == NA_LOGICAL)
        kernels::Internal("tvk_lattice_nb", "'rook' is not TRUE or FALSE");
    if (XLENGTH(geometry) >= INT_MAX)
        kernels::Raise("too_large",
                       "'x' has too many polygons: lattice_nb() takes fewer than 2^31 - 1.");

    // Every R allocation comes before the C++ objects: the list of lists
    // (its elements are made under protection) and where an R error waits.
    SEXP out = PROTECT(Rf_allocVector(VECSXP, XLENGTH(geometry)));
    SEXP token = PROTECT(R_MakeUnwindCont());
    Shape shape;
    const Outcome outcome = Find(geometry, LOGICAL_ELT(rook, 0) == 1, out, token, shape);
    switch (outcome) {
        case Outcome::kDone:
            break;
        case Outcome::kBadShape: {
            char message[160];
            std::snprintf(message, sizeof message, "Feature %lld of 'x' %s.",
                          static_cast<long long>(shape.bad) + 1, shape.what);
            kernels::Raise("bad_input", message);
        }
        case Outcome::kNotFinite:
            kernels::Raise("bad_input", "'x' has a coordinate that is NA, NaN or infinite.");
        case Outcome::kTooMany:
            kernels::Raise("too_large", "'x' has 2^32 or more distinct vertices.");
        case Outcome::kRError:
            R_ContinueUnwind(token);
        case Outcome::kNoMemory:
            kernels::Raise("memory", "Out of memory: the polygons' vertices could not be held.");
        case Outcome::kTooLarge:
            kernels::Raise("too_large", "The polygons have too many vertices to be held.");
        case Outcome::kFailed:
            kernels::Internal("tvk_lattice_nb", "finding the neighbours failed");
    }
    UNPROTECT(2);
    return out;
}

#include "JointCounting.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "CpuFeatures.h"
#include "Parallel.h"
#if defined(TORVALEN_AVX2_DISPATCH)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace JointCounting {

namespace {

// A window holds whole numbers within 2^52 of zero, so that lo_ + at is
// exact for every position; it starts at kFirstSpan values and grows to at
// most kMaxSpan (256 KiB of slots: columns of tens of thousands of whole
// numbers are still read by offset).
constexpr double kWindowWhole = 4503599627370496.0;  // 2^52
constexpr std::size_t kFirstSpan = 64;
constexpr std::size_t kMaxSpan = 65536;

// Slots and combination indices are 32-bit, with 0 kept for none.
constexpr std::size_t kMaxHeld = std::numeric_limits<std::uint32_t>::max() - 1;

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

// Rows are worked through in chunks: each column is coded in a loop of its
// own, and the chunk's slots stay in L1.
constexpr std::size_t kChunk = 1024;

// A run of whole numbers read by offset (see PlanRun) starts within this of
// 0 and is at most this long: offsets and slots stay exact in 32 bits.
constexpr double kRunReach = 1073741824.0;  // 2^30

// How many rows ahead a row's place in the tally's index is fetched.
constexpr std::size_t kAhead = 16;

std::uint64_t BitsOf(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

int Log2(std::size_t size) {
    int bits = 0;
    while ((std::size_t{1} << bits) < size) ++bits;
    return bits;
}

}  // namespace

// ---- Values ---------------------------------------------------------------

std::uint32_t Values::Find(double v) const {
    const std::uint32_t s = InWindow(v);
    if (s != 0 || v != v || hash_.empty()) return s;
    const std::uint64_t bits = BitsOf(v + 0.0);
    const std::size_t mask = hash_.size() - 1;
    for (std::size_t at = Home(bits); hash_[at].slot != 0; at = (at + 1) & mask)
        if (hash_[at].bits == bits) return hash_[at].slot;
    return kMissing;
}

std::uint32_t Values::Hashed(double v) {
    if (v != v) return kMissing;
    v += 0.0;  // -0 becomes 0
    const std::uint64_t bits = BitsOf(v);
    if (hash_.empty()) return Insert(v, bits);
    const std::size_t mask = hash_.size() - 1;
    std::size_t at = Home(bits);
    for (; hash_[at].slot != 0; at = (at + 1) & mask)
        if (hash_[at].bits == bits) return hash_[at].slot;
    return Insert(v, bits);
}

// Two passes: the window's slots, in a loop without calls or branches (a
// missing value is no branch of its own, since columns with many missing
// values at random would mispredict it), then, if the first met any, the
// values it does not hold, by hashing. The window's fields are read into
// locals: a store to `out` could otherwise be a store to them.
void Values::SlotsOf(const Column& column, std::size_t begin, std::size_t rows,
                     std::uint32_t* out) {
    if (column.ints != nullptr) {
        const std::uint32_t* const window = window_.data();
        const std::int32_t* x = column.ints + begin;
        const std::int64_t lo = lo_int_;
        const std::uint64_t span = span_int_;
        bool unknown = false;
        for (std::size_t k = 0; k < rows; ++k) {
            const auto at = static_cast<std::uint64_t>(static_cast<std::int64_t>(x[k]) - lo);
            out[k] = window[at < span ? at : span];
            unknown |= (out[k] == 0) & (x[k] != kIntMissing);
        }
        if (!unknown) return;
        for (std::size_t k = 0; k < rows; ++k)
            if ((out[k] == 0) & (x[k] != kIntMissing)) out[k] = Hashed(static_cast<double>(x[k]));
        return;
    }
    const double* x = column.doubles + begin;
    // Values are hashed only until one of them opens a window.
    std::size_t first = 0;
    for (; first < rows && span_int_ == 0; ++first) out[first] = Hashed(x[first]);
    if (first == rows) return;
    const Window view = View();
    bool unknown = false;
    for (std::size_t k = first; k < rows; ++k) {
        const double v = x[k];
        const std::uint32_t s = view.Of(v);
        out[k] = s;
        unknown |= (s == 0) & (v == v);
    }
    if (!unknown) return;
    for (std::size_t k = first; k < rows; ++k)
        if ((out[k] == 0) & (x[k] == x[k])) out[k] = Hashed(x[k]);
}

std::uint32_t Values::Insert(double v, std::uint64_t bits) {
    if (keys_.size() >= kMaxHeld)
        throw std::length_error("JointCounting: a column holds more values than slots");
    keys_.push_back(v);
    const auto slot = static_cast<std::uint32_t>(keys_.size());
    // At most half full, so that probe runs stay short.
    if (2 * keys_.size() > hash_.size()) {
        Rehash(std::max<std::size_t>(16, 2 * hash_.size()));
    } else {
        const std::size_t mask = hash_.size() - 1;
        std::size_t at = Home(bits);
        while (hash_[at].slot != 0) at = (at + 1) & mask;
        hash_[at] = Entry{bits, slot};
    }
    Widen(v);
    return slot;
}

void Values::Rehash(std::size_t size) {
    hash_.assign(size, Entry{0, 0});
    shift_ = 64 - Log2(size);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        const std::uint64_t bits = BitsOf(keys_[i]);
        std::size_t at = Home(bits);
        while (hash_[at].slot != 0) at = (at + 1) & mask;
        hash_[at] = Entry{bits, static_cast<std::uint32_t>(i + 1)};
    }
}

// Puts the new value v (the last key) in the window, growing the window
// towards it when the values it must span stay within kMaxSpan; a value the
// window cannot take is found by hashing alone. A grown window is filled
// from every key, so that no key it spans is found by hashing.
void Values::Widen(double v) {
    if (!(std::fabs(v) <= kWindowWhole) || std::trunc(v) != v) return;
    const auto x = static_cast<std::int64_t>(v);
    const auto slot = static_cast<std::uint32_t>(keys_.size());
    std::int64_t lo = x;
    std::int64_t hi = x;
    const std::size_t old_span = span_int_;
    if (old_span != 0) {
        const auto at = static_cast<std::uint64_t>(x - lo_int_);
        if (at < old_span) {
            window_[at] = slot;
            window_values_[at] = v;
            return;
        }
        lo = std::min(lo_int_, x);
        hi = std::max(lo_int_ + static_cast<std::int64_t>(old_span) - 1, x);
    }
    const auto needed = static_cast<std::size_t>(hi - lo + 1);
    if (needed > kMaxSpan) return;
    const std::size_t span = std::min(kMaxSpan, std::max({kFirstSpan, needed, 2 * old_span}));
    // The room to spare lies on the side the window grew to.
    lo_int_ = old_span != 0 && x < lo_int_ ? hi - static_cast<std::int64_t>(span) + 1 : lo;
    window_.assign(span + 1, 0);
    window_values_.assign(span + 1, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        const double k = keys_[i];
        if (!(std::fabs(k) <= kWindowWhole) || std::trunc(k) != k) continue;
        const auto at = static_cast<std::uint64_t>(static_cast<std::int64_t>(k) - lo_int_);
        if (at < span) {
            window_[at] = static_cast<std::uint32_t>(i + 1);
            window_values_[at] = k;
        }
    }
    lo_ = static_cast<double>(lo_int_);
    span_ = static_cast<double>(span);
    span_int_ = static_cast<std::uint32_t>(span);
}

// ---- Tally ----------------------------------------------------------------

Tally::Tally(std::size_t width) : width_(width), columns_(width), levels_(width, 0) {}

void Tally::SetLevels(std::size_t j, std::uint32_t levels) {
    for (std::uint32_t k = 1; k <= levels; ++k) columns_[j].Slot(static_cast<double>(k));
    levels_[j] = levels;
}

double Tally::LargestCount() const {
    return counts_.empty() ? 0.0 : *std::max_element(counts_.begin(), counts_.end());
}

std::uint64_t Tally::Hash(const std::uint32_t* slots) const {
    std::uint64_t h = 0;
    for (std::size_t j = 0; j < width_; ++j) {
        h = (h ^ slots[j]) * kGolden;
        h ^= h >> 29;
    }
    return h * kGolden;
}

std::size_t Tally::Add(const std::uint32_t* slots, double count, std::uint64_t hash) {
    if (2 * (Size() + 1) > index_.size()) Rehash(std::max<std::size_t>(16, 2 * index_.size()));
    const std::size_t mask = index_.size() - 1;
    auto at = static_cast<std::size_t>(hash >> shift_);
    for (; index_[at] != 0; at = (at + 1) & mask) {
        const std::size_t i = index_[at] - 1;
        if (std::equal(slots, slots + width_, Slots(i))) {
            counts_[i] += count;
            return i;
        }
    }
    if (Size() >= kMaxHeld)
        throw std::length_error("JointCounting: more combinations than a tally holds");
    slots_.insert(slots_.end(), slots, slots + width_);
    counts_.push_back(count);
    index_[at] = static_cast<std::uint32_t>(Size());
    return Size() - 1;
}

void Tally::Rehash(std::size_t size) {
    index_.assign(size, 0);
    shift_ = 64 - Log2(size);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < Size(); ++i) {
        auto at = static_cast<std::size_t>(Hash(Slots(i)) >> shift_);
        while (index_[at] != 0) at = (at + 1) & mask;
        index_[at] = static_cast<std::uint32_t>(i + 1);
    }
}

void Tally::Reserve(std::size_t combinations) {
    slots_.reserve(combinations * width_);
    counts_.reserve(combinations);
    std::size_t size = 16;
    while (size < 2 * (combinations + 1)) size *= 2;
    if (size > index_.size()) Rehash(size);
}

void Tally::Clear() {
    std::vector<std::uint32_t>().swap(slots_);
    std::vector<double>().swap(counts_);
    std::vector<std::uint32_t>().swap(index_);
    shift_ = 64;
}

// ---- Counting rows --------------------------------------------------------

namespace {

// Lane by lane, the steps of AddRunSlots' loop: offsets, slots times the
// stride (below 2^22, exact in a double) added to index, and the lanes of
// values outside the run that are not missing gathered in `outside`.
#if defined(__SSE2__)
std::size_t AddRunSlotsSse2(const double* x, std::size_t n, double first, double last,
                            double stride, std::uint32_t* index, bool& outside) {
    const __m128d lane_first = _mm_set1_pd(first);
    const __m128d lane_last = _mm_set1_pd(last);
    const __m128d lane_stride = _mm_set1_pd(stride);
    __m128d out = _mm_setzero_pd();
    std::size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const __m128d v = _mm_loadu_pd(x + k);
        // The maximum with 0 first: NaN becomes 0.
        const __m128d c =
            _mm_min_pd(_mm_max_pd(_mm_sub_pd(v, lane_first), _mm_setzero_pd()), lane_last);
        const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(c));
        const __m128d held = _mm_cmpeq_pd(_mm_add_pd(lane_first, t), v);
        const __m128d slot =
            _mm_and_pd(held, _mm_mul_pd(_mm_add_pd(t, _mm_set1_pd(1.0)), lane_stride));
        auto* at = reinterpret_cast<__m128i*>(index + k);
        _mm_storel_epi64(at, _mm_add_epi32(_mm_loadl_epi64(at), _mm_cvttpd_epi32(slot)));
        out = _mm_or_pd(out, _mm_andnot_pd(held, _mm_cmpord_pd(v, v)));
    }
    outside = outside || _mm_movemask_pd(out) != 0;
    return k;
}
#endif

#if defined(TORVALEN_AVX2_DISPATCH)
// Four lanes where the processor has AVX2.
__attribute__((target("avx2"))) std::size_t AddRunSlotsAvx2(const double* x, std::size_t n,
                                                            double first, double last,
                                                            double stride, std::uint32_t* index,
                                                            bool& outside) {
    const __m256d lane_first = _mm256_set1_pd(first);
    const __m256d lane_last = _mm256_set1_pd(last);
    const __m256d lane_stride = _mm256_set1_pd(stride);
    __m256d out = _mm256_setzero_pd();
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d v = _mm256_loadu_pd(x + k);
        const __m256d c = _mm256_min_pd(
            _mm256_max_pd(_mm256_sub_pd(v, lane_first), _mm256_setzero_pd()), lane_last);
        const __m256d t = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(c));
        const __m256d held = _mm256_cmp_pd(_mm256_add_pd(lane_first, t), v, _CMP_EQ_OQ);
        const __m256d slot =
            _mm256_and_pd(held, _mm256_mul_pd(_mm256_add_pd(t, _mm256_set1_pd(1.0)), lane_stride));
        auto* at = reinterpret_cast<__m128i*>(index + k);
        _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), _mm256_cvttpd_epi32(slot)));
        out = _mm256_or_pd(out, _mm256_andnot_pd(held, _mm256_cmp_pd(v, v, _CMP_ORD_Q)));
    }
    outside = outside || _mm256_movemask_pd(out) != 0;
    return k;
}
#endif

// Adds to index[k] the slot of x[k] in a run of `run` whole numbers from
// `first` (slot 1 for first; see RowCounter::PlanRun) times `stride`;
// returns true if a value that is not missing lies outside the run. The
// offset of v is v - first clamped to [0, run - 1/2] (NaN to 0) and
// truncated, and v is in the run only if first plus that offset gives v
// back: a fraction, a value past either end or one that the subtraction
// rounds is not. In lanes of two or four values where the processor has
// them, the same steps.
bool AddRunSlots(const double* x, std::size_t n, double first, std::uint32_t run,
                 std::uint32_t stride, std::uint32_t* index) {
    const double last = static_cast<double>(run) - 0.5;
    bool outside = false;
    std::size_t k = 0;
#if defined(TORVALEN_AVX2_DISPATCH)
    if (CpuFeatures::HasAvx2()) k = AddRunSlotsAvx2(x, n, first, last, stride, index, outside);
#endif
#if defined(__SSE2__)
    k += AddRunSlotsSse2(x + k, n - k, first, last, stride, index + k, outside);
#endif
    for (; k < n; ++k) {
        const double v = x[k];
        double c = v - first;
        c = c >= 0.0 ? c : 0.0;
        c = c < last ? c : last;
        const auto t = static_cast<std::uint32_t>(c);
        const bool held = first + static_cast<double>(t) == v;
        index[k] += static_cast<std::uint32_t>(held) * (t + 1) * stride;
        outside |= !held & (v == v);
    }
    return outside;
}

// Counts rows chunk by chunk. While the slots seen span few combinations,
// rows are counted in a dense array indexed by their slots (each column's
// slot a digit, in a radix of one more than its largest slot so far), which
// is added to the tally when a column outgrows its radix and at the end; past
// that size each row's combination is looked up in the tally. Where a limit is set, the
// categories met in counted rows are marked, to tell the table's size. With
// weights, the dense array also sums each cell's weights (its row counts
// still tell which cells occur, weights of 0 included).
class RowCounter {
public:
    RowCounter(const Column* columns, std::size_t rows, bool keep_missing, double limit,
               Tally& tally, const double* weights, std::size_t span)
        : columns_(columns),
          weights_(weights),
          span_(span),
          rows_(rows),
          width_(tally.Width()),
          keep_missing_(keep_missing),
          limit_(limit),
          tracking_(limit < std::numeric_limits<double>::infinity()),
          // The dense array has at most two cells per row (and at least
          // 2^12, at most 2^22), so that adding it to the tally costs no
          // more than the rows.
          cap_(std::max<std::size_t>(std::size_t{1} << 12,
                                     2 * std::min<std::size_t>(rows, std::size_t{1} << 21))),
          tally_(tally),
          chunk_(std::min(kChunk, rows)),
          buffer_(width_ * chunk_),
          index_(chunk_),
          chunk_weights_(weights != nullptr && span > 1 ? chunk_ : 0),
          tuple_(width_),
          last_tuple_(width_),
          combinations_(width_ * chunk_),
          hashes_(chunk_),
          radix_(width_),
          stride_(width_),
          first_(width_),
          run_(width_),
          present_(tracking_ ? width_ : 0),
          present_count_(width_, 0) {}

    Counted Run() {
        // Values the tally holds already (a block's, seeded) are planned for
        // from the first chunk.
        if (tally_.Column(0).Size() != 0) {
            for (std::size_t j = 0; j < present_.size(); ++j)
                present_[j].resize(tally_.Column(j).Size() + 1, 0);
            PlanDense();
        }
        for (std::size_t begin = 0; begin < rows_; begin += chunk_) {
            const std::size_t n = std::min(chunk_, rows_ - begin);
            if (mode_ == Mode::kDense && planned_ && CountKnown(begin, n)) continue;
            for (std::size_t j = 0; j < width_; ++j)
                tally_.Column(j).SlotsOf(columns_[j], begin, n, &buffer_[j * chunk_]);
            for (std::size_t j = 0; j < present_.size(); ++j)
                present_[j].resize(tally_.Column(j).Size() + 1, 0);
            if (mode_ == Mode::kDense && !DenseFits()) {
                FlushDense();
                if (mode_ == Mode::kDense) PlanDense();
            }
            if (mode_ == Mode::kDense)
                CountDense(begin, n);
            else
                CountEach(begin, n);
        }
        if (mode_ == Mode::kDense) FlushDense();
        return Counted{mode_ != Mode::kSizeOnly, product_};
    }

private:
    enum class Mode { kDense, kEach, kSizeOnly };

    bool DenseFits() const {
        if (!planned_) return false;
        for (std::size_t j = 0; j < width_; ++j)
            if (tally_.Column(j).Size() >= radix_[j]) return false;
        return true;
    }

    // Each column's slots 0 .. Size() as digits of the index in the dense
    // array, the first column's the lowest: a radix per column of one more
    // than its largest slot. Past the cap, rows are looked up one by one.
    void PlanDense() {
        std::size_t cells = 1;
        for (std::size_t j = 0; j < width_; ++j) {
            radix_[j] = tally_.Column(j).Size() + 1;
            stride_[j] = cells;
            if (radix_[j] > cap_ / cells) {
                mode_ = Mode::kEach;
                std::vector<std::uint32_t>().swap(cells_);
                std::vector<double>().swap(sums_);
                return;
            }
            cells *= radix_[j];
        }
        half_ = cells;
        // Few cells are hit again soon after: four copies of the counts
        // (each a few KiB at most) keep an increment from waiting on the last.
        lanes_ = half_ <= 4096 ? 4 : 2;
        cells_.assign(lanes_ * half_, 0);
        if (weights_ != nullptr) sums_.assign(2 * half_, 0.0);
        dense_rows_ = 0;
        planned_ = true;
        for (std::size_t j = 0; j < width_; ++j) PlanRun(j);
    }

    // Column j's run: the whole numbers first_[j], first_[j] + 1, ... held
    // by slots 1, 2, ... (run_[j] of them, 0 for none), as a raster block's
    // columns are seeded and factor codes often come; a value in the run has
    // the slot its offset tells, with no table to read.
    void PlanRun(std::size_t j) {
        const std::vector<double>& keys = tally_.Column(j).All();
        run_[j] = 0;
        if (keys.empty() || !(std::fabs(keys[0]) <= kRunReach) || std::trunc(keys[0]) != keys[0])
            return;
        std::size_t run = 1;
        while (run < keys.size() && run < kRunReach &&
               keys[run] == keys[0] + static_cast<double>(run))
            ++run;
        first_[j] = keys[0];
        run_[j] = static_cast<std::uint32_t>(run);
    }

    // The chunk counted straight from its values when each value is one its
    // column's run or window holds (the window
    // tells the slots SlotsOf gives): a row's slots make its index in the
    // dense array as they are read, without being stored. False, counting
    // nothing, when a value is not found so (new, or not a whole number
    // near the others): SlotsOf then gives the slots.
    bool CountKnown(std::size_t begin, std::size_t n) {
        std::uint32_t* const index = index_.data();
        std::fill(index, index + n, 0);
        for (std::size_t j = 0; j < width_; ++j) {
            const auto stride = static_cast<std::uint32_t>(stride_[j]);
            bool unknown = false;
            // A run that holds only some of the values would miss the others.
            if (run_[j] != 0 && run_[j] == tally_.Column(j).Size()) {
                unknown = columns_[j].ints != nullptr ? RunSlots(columns_[j].ints + begin, j, n)
                                                      : RunSlots(columns_[j].doubles + begin, j, n);
            } else if (columns_[j].ints != nullptr) {
                const Values::Window view = tally_.Column(j).View();
                if (view.span == 0) return false;
                unknown = WindowSlots(columns_[j].ints + begin, view, stride, n);
            } else {
                const double* const x = columns_[j].doubles + begin;
                const Values::Window view = tally_.Column(j).View();
                if (view.span == 0) return false;
                for (std::size_t k = 0; k < n; ++k) {
                    const std::uint32_t s = view.Of(x[k]);
                    unknown |= (s == 0) & (x[k] == x[k]);
                    index[k] += s * stride;
                }
            }
            if (unknown) return false;
        }
        AddIndexed(begin, n);
        return true;
    }

    // Adds the slots of column j's values (doubles) in its run times the
    // column's stride to index_; true if a value that is not missing lies
    // outside the run (see AddRunSlots).
    bool RunSlots(const double* x, std::size_t j, std::size_t n) {
        return AddRunSlots(x, n, first_[j], run_[j], static_cast<std::uint32_t>(stride_[j]),
                           index_.data());
    }

    // Adds the window's slots of integers x (kIntMissing is missing) times
    // `stride` to index_; true if a value that is not missing is not in the
    // window. The window holds whole numbers within 2^52, so v - lo is exact.
    bool WindowSlots(const std::int32_t* x, const Values::Window& view, std::uint32_t stride,
                     std::size_t n) {
        std::uint32_t* const index = index_.data();
        const auto lo = static_cast<std::int64_t>(view.lo);
        const auto span = static_cast<std::uint64_t>(view.span);
        const std::uint32_t* const slots = view.slots;
        bool unknown = false;
        for (std::size_t k = 0; k < n; ++k) {
            const auto at = static_cast<std::uint64_t>(static_cast<std::int64_t>(x[k]) - lo);
            const std::uint32_t s = slots[at < span ? at : span];
            index[k] += s * stride;
            unknown |= (s == 0) & (x[k] != kIntMissing);
        }
        return unknown;
    }

    // The same for a column of integers (kIntMissing is missing).
    bool RunSlots(const std::int32_t* x, std::size_t j, std::size_t n) {
        std::uint32_t* const index = index_.data();
        const auto first = static_cast<std::int64_t>(first_[j]);
        const std::uint64_t run = run_[j];
        const auto stride = static_cast<std::uint32_t>(stride_[j]);
        bool unknown = false;
        for (std::size_t k = 0; k < n; ++k) {
            const auto t = static_cast<std::uint64_t>(static_cast<std::int64_t>(x[k]) - first);
            const bool held = t < run;
            index[k] +=
                static_cast<std::uint32_t>(held) * static_cast<std::uint32_t>(t + 1) * stride;
            unknown |= !held & (x[k] != kIntMissing);
        }
        return unknown;
    }

    void CountDense(std::size_t begin, std::size_t n) {
        std::uint32_t* const index = index_.data();
        for (std::size_t k = 0; k < n; ++k) index[k] = buffer_[k];
        for (std::size_t j = 1; j < width_; ++j) {
            const std::uint32_t* s = &buffer_[j * chunk_];
            const auto stride = static_cast<std::uint32_t>(stride_[j]);
            for (std::size_t k = 0; k < n; ++k) index[k] += s[k] * stride;
        }
        AddIndexed(begin, n);
    }

    // Counts rows begin .. begin + n - 1 in the cells of the dense array
    // that index_ gives.
    void AddIndexed(std::size_t begin, std::size_t n) {
        // Each half counts at most the rows since the plan, held in 32 bits.
        if (dense_rows_ + n > std::numeric_limits<std::uint32_t>::max()) {
            FlushDense();
            PlanDense();
        }
        dense_rows_ += n;
        const std::uint32_t* const index = index_.data();
        // Rows count in turn in each copy of the counts (see PlanDense), and
        // even rows' weights in one half of the sums, odd rows' in the other:
        // neighbouring rows often share a cell, and an addition to a cell
        // waits for the one before it.
        std::uint32_t* const cells = cells_.data();
        std::uint32_t* const odd = cells + half_;
        std::size_t k = 0;
        if (lanes_ == 4) {
            std::uint32_t* const third = odd + half_;
            std::uint32_t* const fourth = third + half_;
            for (; k + 3 < n; k += 4) {
                ++cells[index[k]];
                ++odd[index[k + 1]];
                ++third[index[k + 2]];
                ++fourth[index[k + 3]];
            }
        }
        for (; k + 1 < n; k += 2) {
            ++cells[index[k]];
            ++odd[index[k + 1]];
        }
        if (k < n) ++cells[index[k]];
        if (weights_ == nullptr) return;
        const double* const w = WeightsOf(begin, n);
        double* const sums = sums_.data();
        double* const odd_sums = sums + half_;
        for (k = 0; k + 1 < n; k += 2) {
            sums[index[k]] += w[k];
            odd_sums[index[k + 1]] += w[k + 1];
        }
        if (k < n) sums[index[k]] += w[k];
    }

    // The rows counted in cell `at` of the dense array.
    double CountAt(std::size_t at) const {
        double count = 0;
        for (std::size_t lane = 0; lane < lanes_; ++lane)
            count += static_cast<double>(cells_[lane * half_ + at]);
        return count;
    }

    // Adds the dense array's counts to the tally and empties it.
    void FlushDense() {
        if (!planned_) return;
        planned_ = false;
        // Room for every cell that occurs, so that adding them rehashes at
        // most once (a block's tally is new).
        if (mode_ == Mode::kDense) {
            std::size_t occurring = 0;
            for (std::size_t at = 0; at < half_; ++at) occurring += CountAt(at) != 0;
            tally_.Reserve(tally_.Size() + occurring);
        }
        for (std::size_t at = 0; at < half_; ++at) {
            double count = CountAt(at);
            if (count == 0) continue;
            for (std::size_t lane = 0; lane < lanes_; ++lane) cells_[lane * half_ + at] = 0;
            if (weights_ != nullptr) {
                count = sums_[at] + sums_[half_ + at];
                sums_[at] = 0.0;
                sums_[half_ + at] = 0.0;
            }
            std::size_t rest = at;
            for (std::size_t j = 0; j < width_; ++j) {
                tuple_[j] = static_cast<std::uint32_t>(rest % radix_[j]);
                rest /= radix_[j];
            }
            Take(tuple_.data(), count, tally_.Hash(tuple_.data()));
        }
        if (mode_ == Mode::kSizeOnly) {
            std::vector<std::uint32_t>().swap(cells_);
            std::vector<double>().swap(sums_);
        }
    }

    // Each row's combination and its hash first; then the rows in turn, each
    // fetching the index entry of the row kAhead further on.
    void CountEach(std::size_t begin, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            std::uint32_t* row = &combinations_[k * width_];
            for (std::size_t j = 0; j < width_; ++j) row[j] = buffer_[j * chunk_ + k];
            hashes_[k] = tally_.Hash(row);
        }
        const double* const w = weights_ != nullptr ? WeightsOf(begin, n) : nullptr;
        for (std::size_t k = 0; k < std::min(kAhead, n); ++k) tally_.Prefetch(hashes_[k]);
        for (std::size_t k = 0; k < n; ++k) {
            if (k + kAhead < n) tally_.Prefetch(hashes_[k + kAhead]);
            const std::uint32_t* row = &combinations_[k * width_];
            const double count = w != nullptr ? w[k] : 1.0;
            // Neighbouring rows often share their combination.
            if (has_last_ && std::equal(row, row + width_, last_tuple_.begin())) {
                tally_.AddAt(last_, count);
                continue;
            }
            Take(row, count, hashes_[k]);
        }
    }

    // The weights of rows begin .. begin + n - 1, one a row: in place, or
    // each weight of span_ rows repeated for its rows of the chunk.
    const double* WeightsOf(std::size_t begin, std::size_t n) {
        if (span_ == 1) return weights_ + begin;
        double* const out = chunk_weights_.data();
        for (std::size_t k = 0; k < n;) {
            const std::size_t group = (begin + k) / span_;
            const std::size_t end = std::min(n, (group + 1) * span_ - begin);
            std::fill(out + k, out + end, weights_[group]);
            k = end;
        }
        return out;
    }

    // Counts `count` rows of `tuple` (of hash `hash`), unless a missing value
    // drops them.
    void Take(const std::uint32_t* tuple, double count, std::uint64_t hash) {
        if (!keep_missing_ && std::find(tuple, tuple + width_, kMissing) != tuple + width_) return;
        if (tracking_) Mark(tuple);
        if (mode_ == Mode::kSizeOnly) return;
        last_ = tally_.Add(tuple, count, hash);
        if (mode_ == Mode::kEach) {
            last_tuple_.assign(tuple, tuple + width_);
            has_last_ = true;
        }
    }

    // Marks the categories of `tuple` as met in a counted row; past the limit
    // the tally is cleared and only the marks are kept.
    void Mark(const std::uint32_t* tuple) {
        bool grew = false;
        for (std::size_t j = 0; j < width_; ++j) {
            unsigned char& met = present_[j][tuple[j]];
            if (met != 0) continue;
            met = 1;
            ++present_count_[j];
            grew = true;
        }
        if (!grew) return;
        product_ = 1.0;
        for (std::size_t j = 0; j < width_; ++j) product_ *= static_cast<double>(present_count_[j]);
        if (product_ > limit_ && mode_ != Mode::kSizeOnly) {
            mode_ = Mode::kSizeOnly;
            has_last_ = false;
            tally_.Clear();
        }
    }

    const Column* columns_;
    const double* weights_;  // null: every row counts 1
    std::size_t span_;       // rows that share a weight
    std::size_t rows_;
    std::size_t width_;
    bool keep_missing_;
    double limit_;
    bool tracking_;
    std::size_t cap_;
    Tally& tally_;
    Mode mode_ = Mode::kDense;
    std::size_t chunk_;                  // rows of a chunk: kChunk, or fewer in all
    std::vector<std::uint32_t> buffer_;  // the chunk's slots, column after column
    std::vector<std::uint32_t> index_;   // the chunk's cells in the dense array
    std::vector<double> chunk_weights_;  // the chunk's weights, where span_ > 1
    std::vector<std::uint32_t> tuple_;
    std::vector<std::uint32_t> last_tuple_;
    std::vector<std::uint32_t> combinations_;  // the chunk's combinations, row after row
    std::vector<std::uint64_t> hashes_;        // and their hashes
    std::size_t last_ = 0;
    bool has_last_ = false;
    bool planned_ = false;
    std::vector<std::size_t> radix_;
    std::vector<std::size_t> stride_;
    std::vector<double> first_;  // each column's run (see PlanRun)
    std::vector<std::uint32_t> run_;
    std::vector<std::uint32_t> cells_;  // the dense array's counts, lanes_ times (see AddIndexed)
    std::vector<double> sums_;          // its weights, laid out alike (with weights only)
    std::size_t half_ = 0;
    std::size_t lanes_ = 2;       // copies of the counts in cells_
    std::size_t dense_rows_ = 0;  // rows counted since the plan
    std::vector<std::vector<unsigned char>> present_;
    std::vector<std::size_t> present_count_;
    double product_ = 0.0;
};

}  // namespace

Counted CountRows(const Column* columns, std::size_t rows, bool keep_missing, double limit,
                  Tally& tally, const double* weights, std::size_t span) {
    RowCounter counter(columns, rows, keep_missing, limit, tally, weights, span);
    return counter.Run();
}

namespace {

// Rows of a chunk of CountTable; its first chunk is counted alone, and the
// others on the threads only while it holds at most kFewCombinations:
// merging the chunks' tallies costs a look-up per combination and chunk.
constexpr std::size_t kTableChunk = std::size_t{1} << 20;
constexpr std::size_t kFewCombinations = std::size_t{1} << 16;

// Columns read from row `begin` on.
std::vector<Column> From(const Column* columns, std::size_t width, std::size_t begin) {
    std::vector<Column> out(columns, columns + width);
    for (Column& c : out) {
        if (c.ints != nullptr) c.ints += begin;
        if (c.doubles != nullptr) c.doubles += begin;
    }
    return out;
}

}  // namespace

Counted CountTable(const Column* columns, std::size_t rows, bool keep_missing, double limit,
                   Tally& tally, const double* weights, int threads,
                   const std::function<bool()>& poll) {
    const std::size_t width = tally.Width();
    if (rows <= 2 * kTableChunk)
        return CountRows(columns, rows, keep_missing, limit, tally, weights);
    const auto serial = [&] {
        tally = Tally(width);
        return CountRows(columns, rows, keep_missing, limit, tally, weights);
    };
    const Counted first = CountRows(columns, kTableChunk, keep_missing, limit, tally, weights);
    if (!first.fits || tally.Size() > kFewCombinations) return serial();
    const std::size_t rest = rows - kTableChunk;
    const std::size_t chunks = parallel::ChunkCount(rest, kTableChunk);
    std::vector<Tally> parts(chunks, Tally(width));
    std::vector<unsigned char> fits(chunks, 0);
    const bool done = parallel::ForChunks(
        rest, kTableChunk, threads,
        [&](std::size_t chunk, std::size_t begin, std::size_t end) {
            const std::size_t at = kTableChunk + begin;
            const std::vector<Column> from = From(columns, width, at);
            fits[chunk] = CountRows(from.data(), end - begin, keep_missing, limit, parts[chunk],
                                    weights != nullptr ? weights + at : nullptr)
                              .fits;
        },
        [&] { return !poll || poll(); });
    if (!done) throw Stopped();
    // Past the limit, the exact size of the table of every row.
    if (std::find(fits.begin(), fits.end(), 0) != fits.end()) return serial();
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        Merge(parts[chunk], nullptr, true, tally);
        parts[chunk] = Tally(width);
    }
    return Counted{true, Cells(tally)};
}

// ---- Recoding and merging -------------------------------------------------

Recode::Recode(const double* from, const double* to, std::size_t size, double other)
    : other_(other) {
    // A value listed twice keeps its first category.
    for (std::size_t i = 0; i < size; ++i)
        if (from_.Slot(from[i]) > to_.size()) to_.push_back(to[i]);
}

double Recode::Of(double v) const {
    if (v != v) return v;
    const std::uint32_t slot = from_.Find(v);
    return slot == kMissing ? other_ : to_[slot - 1];
}

void Merge(const Tally& from, const Recode* const* recodes, bool keep_missing, Tally& into) {
    const std::size_t width = from.Width();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
    // By slot of `from`: the value it becomes (NaN: missing), then its slot
    // in `into`, found when a combination holding it is first kept.
    std::vector<std::vector<double>> value(width);
    std::vector<std::vector<std::uint32_t>> slot(width);
    for (std::size_t j = 0; j < width; ++j) {
        const Values& values = from.Column(j);
        value[j].assign(values.Size() + 1, nan);
        for (std::uint32_t s = 1; s <= values.Size(); ++s)
            value[j][s] = recodes != nullptr && recodes[j] != nullptr
                              ? recodes[j]->Of(values.Value(s))
                              : values.Value(s);
        slot[j].assign(values.Size() + 1, kUnset);
        slot[j][kMissing] = kMissing;
    }
    std::vector<std::uint32_t> tuple(width);
    for (std::size_t i = 0; i < from.Size(); ++i) {
        const std::uint32_t* s = from.Slots(i);
        bool missing = false;
        for (std::size_t j = 0; j < width; ++j)
            missing = missing || value[j][s[j]] != value[j][s[j]];
        if (missing && !keep_missing) continue;
        for (std::size_t j = 0; j < width; ++j) {
            std::uint32_t& to = slot[j][s[j]];
            if (to == kUnset) to = into.Column(j).Slot(value[j][s[j]]);
            tuple[j] = to;
        }
        into.Add(tuple.data(), from.Count(i));
    }
}

// ---- The dense table ------------------------------------------------------

namespace {

// By column and slot, whether some combination holds the slot or it is one
// of the column's levels.
std::vector<std::vector<unsigned char>> Held(const Tally& tally) {
    const std::size_t width = tally.Width();
    std::vector<std::vector<unsigned char>> held(width);
    for (std::size_t j = 0; j < width; ++j) {
        held[j].assign(tally.Column(j).Size() + 1, 0);
        for (std::uint32_t k = 1; k <= tally.Levels(j); ++k)
            held[j][tally.Column(j).Find(static_cast<double>(k))] = 1;
    }
    for (std::size_t i = 0; i < tally.Size(); ++i) {
        const std::uint32_t* s = tally.Slots(i);
        for (std::size_t j = 0; j < width; ++j) held[j][s[j]] = 1;
    }
    return held;
}

}  // namespace

double Cells(const Tally& tally) {
    double cells = 1.0;
    for (const std::vector<unsigned char>& column : Held(tally))
        cells *= static_cast<double>(std::count(column.begin(), column.end(), 1));
    return cells;
}

Layout Arrange(const Tally& tally, bool every_missing) {
    const std::size_t width = tally.Width();
    const std::vector<std::vector<unsigned char>> held = Held(tally);
    Layout layout{std::vector<std::vector<std::uint32_t>>(width), 1.0};
    for (std::size_t j = 0; j < width; ++j) {
        const Values& values = tally.Column(j);
        std::vector<std::uint32_t>& order = layout.order[j];
        for (std::uint32_t s = 1; s <= values.Size(); ++s)
            if (held[j][s] != 0) order.push_back(s);
        std::sort(order.begin(), order.end(), [&values](std::uint32_t a, std::uint32_t b) {
            return values.Value(a) < values.Value(b);
        });
        if (held[j][kMissing] != 0 || every_missing) order.push_back(kMissing);
        layout.cells *= static_cast<double>(order.size());
    }
    return layout;
}

namespace {

// Calls f(cell, count) for every combination of the tally, its cell in the
// layout's order.
template <typename F>
void ForEachCell(const Tally& tally, const Layout& layout, F f) {
    const std::size_t width = tally.Width();
    std::vector<std::vector<std::size_t>> offset(width);
    std::size_t stride = 1;
    for (std::size_t j = 0; j < width; ++j) {
        const std::vector<std::uint32_t>& order = layout.order[j];
        offset[j].assign(tally.Column(j).Size() + 1, 0);
        for (std::size_t p = 0; p < order.size(); ++p) offset[j][order[p]] = p * stride;
        stride *= order.size();
    }
    for (std::size_t i = 0; i < tally.Size(); ++i) {
        const std::uint32_t* s = tally.Slots(i);
        std::size_t cell = 0;
        for (std::size_t j = 0; j < width; ++j) cell += offset[j][s[j]];
        f(cell, tally.Count(i));
    }
}

}  // namespace

void FillCounts(const Tally& tally, const Layout& layout, double floor, std::int32_t* out) {
    const std::int32_t least = floor > 0 ? static_cast<std::int32_t>(floor) : 0;
    std::fill(out, out + static_cast<std::size_t>(layout.cells), least);
    ForEachCell(tally, layout, [out, least](std::size_t cell, double count) {
        out[cell] = std::max(static_cast<std::int32_t>(count), least);
    });
}

void FillCounts(const Tally& tally, const Layout& layout, double floor, double* out) {
    const double least = floor > 0 ? floor : 0.0;
    std::fill(out, out + static_cast<std::size_t>(layout.cells), least);
    ForEachCell(tally, layout, [out, least](std::size_t cell, double count) {
        out[cell] = std::max(count, least);
    });
}

bool FillProbabilities(const Tally& tally, const Layout& layout, double floor, double* out) {
    const auto cells = static_cast<std::size_t>(layout.cells);
    std::fill(out, out + cells, 0.0);
    ForEachCell(tally, layout, [out](std::size_t cell, double count) { out[cell] = count; });
    return Normalising::NormaliseCells(out, cells, floor);
}

Listing List(const Tally& tally, const Layout& layout) {
    const std::size_t width = tally.Width();
    const std::size_t m = tally.Size();
    Listing listing;
    listing.position.resize(width);
    for (std::size_t j = 0; j < width; ++j) {
        const std::vector<std::uint32_t>& order = layout.order[j];
        listing.position[j].assign(tally.Column(j).Size() + 1, 0);
        for (std::size_t p = 0; p < order.size(); ++p)
            listing.position[j][order[p]] = static_cast<std::uint32_t>(p);
    }
    listing.order.resize(m);
    for (std::size_t i = 0; i < m; ++i) listing.order[i] = i;
    // Least significant column first: after the last column's pass the
    // combinations are ordered by it, ties by the columns before it.
    std::vector<std::size_t> sorted(m);
    std::vector<std::size_t> start;
    for (std::size_t j = 0; j < width; ++j) {
        const std::vector<std::uint32_t>& position = listing.position[j];
        start.assign(layout.order[j].size() + 1, 0);
        for (std::size_t i = 0; i < m; ++i) ++start[position[tally.Slots(i)[j]] + 1];
        for (std::size_t p = 1; p < start.size(); ++p) start[p] += start[p - 1];
        for (const std::size_t i : listing.order) sorted[start[position[tally.Slots(i)[j]]]++] = i;
        listing.order.swap(sorted);
    }
    return listing;
}

void FillListedCounts(const Tally& tally, const Listing& listing, double floor, std::int32_t* out) {
    const std::int32_t least = floor > 0 ? static_cast<std::int32_t>(floor) : 0;
    for (std::size_t i = 0; i < listing.order.size(); ++i)
        out[i] = std::max(static_cast<std::int32_t>(tally.Count(listing.order[i])), least);
}

void FillListedCounts(const Tally& tally, const Listing& listing, double floor, double* out) {
    const double least = floor > 0 ? floor : 0.0;
    for (std::size_t i = 0; i < listing.order.size(); ++i)
        out[i] = std::max(tally.Count(listing.order[i]), least);
}

bool FillListedProbabilities(const Tally& tally, const Layout& layout, const Listing& listing,
                             double floor, double* out) {
    for (std::size_t i = 0; i < listing.order.size(); ++i) out[i] = tally.Count(listing.order[i]);
    return NormaliseListed(out, listing.order.size(), layout.cells, floor);
}

// The sum, the scaling of an overflowing sum and the comparisons with the
// floor are Normalising::NormaliseCells'.
bool NormaliseListed(double* values, std::size_t m, double cells, double floor) {
    const double empty = cells - static_cast<double>(m);
    const double unlisted = floor >= 0.0 ? floor : 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        if (floor >= values[i]) values[i] = floor;
        sum += values[i];
    }
    sum += empty * unlisted;
    if (!(sum > 0.0)) return false;
    if (sum == std::numeric_limits<double>::infinity()) {
        double largest = empty > 0 ? unlisted : 0.0;
        for (std::size_t i = 0; i < m; ++i) largest = std::max(largest, values[i]);
        if (largest < std::numeric_limits<double>::infinity()) {
            sum = 0.0;
            for (std::size_t i = 0; i < m; ++i) sum += values[i] /= largest;
            sum += empty * (unlisted / largest);
        }
    }
    for (std::size_t i = 0; i < m; ++i) values[i] /= sum;
    return true;
}

namespace {

// Rows of a chunk of the listing's passes: chunks are fixed by the rows
// alone, so every thread count gives the same bits. The first pass, which
// gathers each chunk's values, takes larger chunks: merging them costs a
// look-up per value and chunk.
constexpr std::size_t kListChunk = std::size_t{1} << 18;
constexpr std::size_t kValueChunk = std::size_t{1} << 20;
// The listing's keys are spread over at most 2^12 buckets by their top bits,
// each then sorted on its own.
constexpr int kBucketBits = 12;

// Least significant digit first, 11 bits a pass (few enough buckets for a
// pass's writes to stay in the cache), the low `bits` bits of keys[0, n),
// stably: weights (when not null) move with their keys, so that each cell's
// weights stay in the order of their rows.
void SortKeys(std::uint64_t* keys, double* weights, std::size_t n, int bits) {
    if (n < 2 || bits == 0) return;
    if (weights == nullptr && n <= 64) {
        std::sort(keys, keys + n);
        return;
    }
    constexpr int kDigit = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
    std::vector<std::uint64_t> keys_to(n);
    std::vector<double> weights_to(weights != nullptr ? n : 0);
    std::uint64_t* from = keys;
    std::uint64_t* to = keys_to.data();
    double* wfrom = weights;
    double* wto = weights_to.data();
    std::vector<std::size_t> start(kBuckets + 1);
    for (int shift = 0; shift < bits; shift += kDigit) {
        std::fill(start.begin(), start.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++start[((from[i] >> shift) & (kBuckets - 1)) + 1];
        // A digit that every key shares moves nothing.
        if (std::find(start.begin() + 1, start.end(), n) != start.end()) continue;
        for (std::size_t d = 1; d <= kBuckets; ++d) start[d] += start[d - 1];
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = start[(from[i] >> shift) & (kBuckets - 1)]++;
            to[at] = from[i];
            if (weights != nullptr) wto[at] = wfrom[i];
        }
        std::swap(from, to);
        std::swap(wfrom, wto);
    }
    if (from != keys) {
        std::copy(from, from + n, keys);
        if (weights != nullptr) std::copy(wfrom, wfrom + n, weights);
    }
}

}  // namespace

std::uint64_t Sorted::Cell(std::size_t i) const {
    std::uint64_t cell = 0;
    std::uint64_t stride = 1;
    for (std::size_t j = 0; j < categories.size(); ++j) {
        cell += Position(i, j) * stride;
        stride *= categories[j].size();
    }
    return cell;
}

void Values::FindAll(const Column& column, std::size_t begin, std::size_t rows,
                     std::uint32_t* out) const {
    const std::uint32_t* const window = window_.data();
    const std::uint64_t span = span_int_;
    if (column.ints != nullptr) {
        const std::int32_t* x = column.ints + begin;
        const std::int64_t lo = lo_int_;
        bool unknown = false;
        for (std::size_t k = 0; k < rows; ++k) {
            const auto at = static_cast<std::uint64_t>(static_cast<std::int64_t>(x[k]) - lo);
            out[k] = window[at < span ? at : span];
            unknown |= (out[k] == 0) & (x[k] != kIntMissing);
        }
        if (!unknown) return;
        for (std::size_t k = 0; k < rows; ++k)
            if ((out[k] == 0) & (x[k] != kIntMissing)) out[k] = Find(static_cast<double>(x[k]));
        return;
    }
    const double* x = column.doubles + begin;
    const Window view = View();
    bool unknown = false;
    for (std::size_t k = 0; k < rows; ++k) {
        out[k] = span != 0 ? view.Of(x[k]) : 0;
        unknown |= (out[k] == 0) & (x[k] == x[k]);
    }
    if (!unknown) return;
    for (std::size_t k = 0; k < rows; ++k)
        if ((out[k] == 0) & (x[k] == x[k])) out[k] = Find(x[k]);
}

// Four passes over the rows, each split into fixed chunks run on the
// threads: each chunk's values met in counted rows; then, with every
// column's categories sorted, each counted row's key (its categories'
// positions packed, the last column's highest, so that keys sort as the
// dense table's cells) counted by bucket (its top bits), and put in its
// bucket, chunk after chunk, in row order; each bucket is then sorted and
// its runs of one key counted. No hash table of combinations: look-ups past
// the cache dominate when most rows are combinations of their own.
bool ListRows(const Column* columns, std::size_t rows, std::size_t width, bool keep_missing,
              bool every_missing, const double* weights, double least, Sorted& out,
              const std::uint32_t* levels, int threads, const std::function<bool()>& poll) {
    // Few rows are not worth a team of threads.
    if (rows < 2 * kListChunk) threads = 1;
    auto run = [&](std::size_t items, std::size_t size, auto&& body) {
        if (!parallel::ForChunks(items, size, threads, body, [&] { return !poll || poll(); }))
            throw Stopped();
    };
    // 1. Each chunk's values held by counted rows, and whether such a row
    // holds a missing value, column by column.
    const std::size_t value_chunks = parallel::ChunkCount(rows, kValueChunk);
    std::vector<std::vector<std::vector<double>>> met(value_chunks);
    std::vector<std::vector<unsigned char>> met_missing(value_chunks);
    std::vector<std::size_t> met_rows(value_chunks, 0);
    run(rows, kValueChunk, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        std::vector<Values> values(width);
        std::vector<std::vector<unsigned char>> held(width);
        const std::size_t block = std::min(kChunk, end - begin);
        std::vector<std::uint32_t> buffer(width * block);
        std::size_t counted = 0;
        for (std::size_t at = begin; at < end; at += block) {
            const std::size_t n = std::min(block, end - at);
            for (std::size_t j = 0; j < width; ++j) {
                values[j].SlotsOf(columns[j], at, n, &buffer[j * block]);
                held[j].resize(values[j].Size() + 1, 0);
            }
            for (std::size_t k = 0; k < n; ++k) {
                bool missing = false;
                for (std::size_t j = 0; j < width; ++j)
                    missing |= buffer[j * block + k] == kMissing;
                if (missing && !keep_missing) continue;
                ++counted;
                for (std::size_t j = 0; j < width; ++j) held[j][buffer[j * block + k]] = 1;
            }
        }
        met[chunk].resize(width);
        met_missing[chunk].resize(width);
        for (std::size_t j = 0; j < width; ++j) {
            for (std::uint32_t slot = 1; slot <= values[j].Size(); ++slot)
                if (held[j][slot] != 0) met[chunk][j].push_back(values[j].Value(slot));
            met_missing[chunk][j] = held[j][kMissing];
        }
        met_rows[chunk] = counted;
    });
    std::size_t counted = 0;
    for (const std::size_t c : met_rows) counted += c;
    // 2. Each column's categories in ascending order (its levels among
    // them), the missing one last; `rank` gives each value its position + 1.
    std::vector<Values> rank(width);
    std::vector<std::uint64_t> missing_at(width);
    std::vector<int> bits(width);
    double cells = 1.0;
    int total_bits = 0;
    out.categories.assign(width, std::vector<double>());
    out.shifts.assign(width, 0);
    out.masks.assign(width, 0);
    for (std::size_t j = 0; j < width; ++j) {
        Values all;
        bool missing = every_missing;
        for (std::size_t chunk = 0; chunk < value_chunks; ++chunk) {
            for (const double v : met[chunk][j]) all.Slot(v);
            missing = missing || met_missing[chunk][j] != 0;
            std::vector<double>().swap(met[chunk][j]);
        }
        for (std::uint32_t k = 1; levels != nullptr && k <= levels[j]; ++k)
            all.Slot(static_cast<double>(k));
        std::vector<double>& categories = out.categories[j];
        categories = all.All();
        std::sort(categories.begin(), categories.end());
        for (const double v : categories) rank[j].Slot(v);
        missing_at[j] = categories.size();
        if (missing) categories.push_back(std::numeric_limits<double>::quiet_NaN());
        cells *= static_cast<double>(categories.size());
        while ((std::uint64_t{1} << bits[j]) < categories.size()) ++bits[j];
        out.shifts[j] = total_bits;
        out.masks[j] = (std::uint64_t{1} << bits[j]) - 1;
        total_bits += bits[j];
    }
    out.keys.clear();
    out.counts.clear();
    if (counted == 0) return true;
    if (cells <= least || total_bits > 64) return false;
    // 3. Keys by bucket: counted per chunk, then placed, each chunk's keys of
    // a bucket after those of the chunks before it.
    // Buckets of some 64 keys at least.
    const int bucket_bits = std::min({total_bits, kBucketBits, std::max(0, Log2(counted) - 6)});
    const int bucket_shift = total_bits - bucket_bits;
    const std::size_t buckets = std::size_t{1} << bucket_bits;
    const std::size_t chunks = parallel::ChunkCount(rows, kListChunk);
    // The keys of rows [begin, end) that are counted, in order, to f.
    auto each_key = [&](std::size_t begin, std::size_t end, auto&& f) {
        const std::size_t block = std::min(kChunk, end - begin);
        std::vector<std::uint32_t> buffer(width * block);
        for (std::size_t at = begin; at < end; at += block) {
            const std::size_t n = std::min(block, end - at);
            for (std::size_t j = 0; j < width; ++j)
                rank[j].FindAll(columns[j], at, n, &buffer[j * block]);
            for (std::size_t k = 0; k < n; ++k) {
                std::uint64_t key = 0;
                bool missing = false;
                for (std::size_t j = 0; j < width; ++j) {
                    const std::uint32_t r = buffer[j * block + k];
                    missing |= r == kMissing;
                    key |= (r == kMissing ? missing_at[j] : r - 1) << out.shifts[j];
                }
                if (missing && !keep_missing) continue;
                f(at + k, key);
            }
        }
    };
    std::vector<std::uint32_t> placed(chunks * buckets, 0);
    run(rows, kListChunk, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        std::uint32_t* const count = &placed[chunk * buckets];
        each_key(begin, end, [&](std::size_t, std::uint64_t key) { ++count[key >> bucket_shift]; });
    });
    // Bucket b starts at start[b]; chunk c's keys of it at placed[c, b].
    std::vector<std::size_t> start(buckets + 1, 0);
    {
        std::size_t at = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            start[b] = at;
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::uint32_t n = placed[c * buckets + b];
                placed[c * buckets + b] = static_cast<std::uint32_t>(at - start[b]);
                at += n;
            }
        }
        start[buckets] = at;
    }
    auto& keys = out.keys;
    keys.resize(counted);
    std::vector<double, Unwritten<double>> row_weights(weights != nullptr ? counted : 0);
    run(rows, kListChunk, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        std::uint32_t* const offset = &placed[chunk * buckets];
        each_key(begin, end, [&](std::size_t row, std::uint64_t key) {
            const std::size_t b = key >> bucket_shift;
            const std::size_t at = start[b] + offset[b]++;
            keys[at] = key;
            if (weights != nullptr) row_weights[at] = weights[row];
        });
    });
    std::vector<std::uint32_t>().swap(placed);
    // 4. Each bucket sorted and its runs counted; then the runs side by side.
    std::vector<std::size_t> runs(buckets, 0);
    run(buckets, 1, [&](std::size_t b, std::size_t, std::size_t) {
        const std::size_t n = start[b + 1] - start[b];
        std::uint64_t* const k = keys.data() + start[b];
        SortKeys(k, weights != nullptr ? row_weights.data() + start[b] : nullptr, n, bucket_shift);
        std::size_t m = 0;
        for (std::size_t i = 0; i < n; ++i) m += i == 0 || k[i] != k[i - 1];
        runs[b] = m;
    });
    std::vector<std::size_t> first(buckets + 1, 0);
    for (std::size_t b = 0; b < buckets; ++b) first[b + 1] = first[b] + runs[b];
    out.counts.resize(first[buckets]);
    // Counts first, bucket by bucket in parallel; then keys moved down in
    // bucket order (a bucket's runs may land on the keys of the one before).
    run(buckets, 1, [&](std::size_t b, std::size_t, std::size_t) {
        const std::size_t n = start[b + 1] - start[b];
        const std::uint64_t* const k = keys.data() + start[b];
        double* const c = out.counts.data() + first[b];
        std::size_t m = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // A cell's weights are summed in the order of its rows.
            const double count = weights != nullptr ? row_weights[start[b] + i] : 1.0;
            if (i > 0 && k[i] == k[i - 1])
                c[m - 1] += count;
            else
                c[m++] = count;
        }
    });
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t n = start[b + 1] - start[b];
        std::uint64_t* const k = keys.data() + start[b];
        std::size_t m = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (i == 0 || k[i] != k[i - 1]) keys[first[b] + m++] = k[i];
    }
    keys.resize(first[buckets]);
    return true;
}

bool IntegerCounts(const Tally& tally, double floor) {
    const double int_max = std::numeric_limits<std::int32_t>::max();
    return floor == std::trunc(floor) && floor <= int_max && tally.LargestCount() <= int_max;
}

}  // namespace JointCounting

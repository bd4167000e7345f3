// A loop over fixed chunks of work on a team of threads. The chunks depend
// on the amount of work and the chunk size only, never on the number of
// threads, so a body that writes only its own chunk's outputs (or partial
// results that the caller merges in chunk order) gives the same bits for
// every thread count. Built without OpenMP, every chunk runs on the calling
// thread, in order, with the same results.
#ifndef TORVALEN_PARALLEL_H
#define TORVALEN_PARALLEL_H

#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace parallel {

// Whether this build can run more than one thread.
constexpr bool kThreaded =
#ifdef _OPENMP
    true;
#else
    false;
#endif

// The number of chunks of `size` items (at least 1) that cover [0, items);
// the last may be shorter.
inline std::size_t ChunkCount(std::size_t items, std::size_t size) {
    if (size == 0) size = 1;
    return items / size + (items % size != 0 ? 1 : 0);
}

namespace detail {

// The failure of the lowest chunk that threw.
class Failure {
public:
    void Record(std::size_t chunk, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (chunk < chunk_) {
            chunk_ = chunk;
            error_ = std::move(error);
        }
    }
    void Rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::size_t chunk_ = std::numeric_limits<std::size_t>::max();
    std::exception_ptr error_;
};

}  // namespace detail

// Runs body(chunk, begin, end) once for every chunk [begin, end) of `size`
// items of [0, items), on at most `threads` threads, the calling thread
// among them. `poll()` runs on the calling thread only, before each chunk
// it takes, and must not throw; when it returns false no further chunk
// starts and ForChunks returns false. If a body throws, no further chunk
// starts, and once every thread has stopped the exception of the lowest
// chunk that threw is rethrown on the calling thread.
template <class Body, class Poll>
bool ForChunks(std::size_t items, std::size_t size, int threads, Body&& body, Poll&& poll) {
    if (size == 0) size = 1;
    const std::size_t chunks = ChunkCount(items, size);
    if (chunks == 0) return true;
    std::size_t team = threads < 1 ? 1 : static_cast<std::size_t>(threads);
    if (team > chunks) team = chunks;

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    bool polled = true;  // written by the calling thread only
    detail::Failure failure;
    auto work = [&](bool caller) {
        while (!stop.load(std::memory_order_relaxed)) {
            if (caller && !poll()) {
                polled = false;
                stop.store(true, std::memory_order_relaxed);
                return;
            }
            const std::size_t chunk = next.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks) return;
            const std::size_t begin = chunk * size;
            const std::size_t end = items - begin < size ? items : begin + size;
            try {
                body(chunk, begin, end);
            } catch (...) {
                failure.Record(chunk, std::current_exception());
                stop.store(true, std::memory_order_relaxed);
            }
        }
    };
#ifdef _OPENMP
    if (team > 1) {
#pragma omp parallel num_threads(static_cast <int>(team))
        work(omp_get_thread_num() == 0);
    } else {
        work(true);
    }
#else
    work(true);
#endif
    failure.Rethrow();
    return polled;
}

template <class Body>
void ForChunks(std::size_t items, std::size_t size, int threads, Body&& body) {
    ForChunks(items, size, threads, std::forward<Body>(body), [] { return true; });
}

}  // namespace parallel

#endif

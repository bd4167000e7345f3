// The kernels' thread count: one setting for every kernel, kept here, set
// from R (torvalen_threads(), and the default the package computes when it
// loads) and read by each kernel as it starts.
#include <chrono>

#include "core/Parallel.h"
#include "kernel_support.h"
#include "kernels.h"

#if defined(_OPENMP) && !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

int threads_in_use = 1;

#if defined(_OPENMP) && !defined(_WIN32)
// A forked child (parallel::mclapply, future's multicore) runs one thread
// until it says otherwise: its siblings share the cores, and a fork's
// OpenMP runtime must not start the parent's team.
void OneThreadInChild() { threads_in_use = 1; }
#endif

}  // namespace

namespace kernels {

int Threads() { return threads_in_use; }

bool PollInterrupt(SEXP token) {
    using Clock = std::chrono::steady_clock;
    static Clock::time_point checked;  // the main thread's alone
    const auto now = Clock::now();
    if (now - checked < std::chrono::milliseconds(50)) return true;
    checked = now;
    return CheckInterrupt(token);
}

}  // namespace kernels

void tvk_register_fork_handler() {
#if defined(_OPENMP) && !defined(_WIN32)
    pthread_atfork(nullptr, nullptr, OneThreadInChild);
#endif
}

// `n`: NULL to ask, or the count to use (a positive integer the R side has
// checked). Returns the count in use before, and the logical cores this
// process may run on (1 in a build without OpenMP).
SEXP tvk_threads(SEXP n) {
    const int before = threads_in_use;
    if (n != R_NilValue) threads_in_use = parallel::kThreaded ? Rf_asInteger(n) : 1;
#ifdef _OPENMP
    const int cores = omp_get_num_procs();
#else
    const int cores = 1;
#endif
    SEXP result = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(result)[0] = before;
    INTEGER(result)[1] = cores;
    UNPROTECT(1);
    return result;
}

// What every kernel of torvalen_kernels shares: how a kernel fails. A kernel
// raises an R condition whose class names its kind (torvalen_error_<kind>,
// torvalen_error, error, condition), so R code tells kinds apart by class,
// in any language. Kernels do their R allocations before any C++ object
// with a destructor lives, so R's own error for a failed allocation (the
// only R error a kernel can meet) skips nothing; the package's R code
// classes such an error as out of memory.
#ifndef TORVALEN_KERNEL_SUPPORT_H
#define TORVALEN_KERNEL_SUPPORT_H

#define R_NO_REMAP
#include <Rinternals.h>

#include <cstddef>

namespace kernels {

// Raises the condition of `kind` ("bad_input", "bad_nb", "too_large", "memory",
// "internal")
// with `message`; does not return.
[[noreturn]] void Raise(const char* kind, const char* message);

// Raises an internal error of `kernel`: a check that the package's R code
// makes sure never fails did (`what`), which is a bug to report.
[[noreturn]] void Internal(const char* kernel, const char* what);

// Runs `body(data)`, which calls R, while the caller's C++ objects live.
// False when R raised an error in it: R jumped back here past its own frames
// only, and the error waits in `token` (from R_MakeUnwindCont) for the
// caller to continue with R_ContinueUnwind once those objects are gone.
bool CallR(SEXP (*body)(void*), void* data, SEXP token);

// Checks for Ctrl-C (and R's time limits, which R checks at the same time)
// through CallR: false when R raised something, which waits in `token`. A
// Ctrl-C continues as the interrupt it is, and a time limit as R's error, so
// each reaches the caller's handlers as R raised it.
bool CheckInterrupt(SEXP token);

// The number of threads the kernels use (at least 1; always 1 in a build
// without OpenMP), set from R by torvalen_threads() and reset to 1 in a
// forked child.
int Threads();

// For the `poll` of parallel::ForChunks, on the calling thread: checks for
// Ctrl-C and R's time limits as CheckInterrupt does, but at most every
// 50 ms, so that polling between small chunks costs nothing.
bool PollInterrupt(SEXP token);

// The bytes of one element of a vector of `type` held as plain data: 0 for
// strings and lists, whose elements are pointers R must see stored.
std::size_t ElementBytes(SEXPTYPE type);

// Asks for huge pages behind a large numeric result before it is first
// written (see HugePages.h); other results are left as they are.
void AdviseHugePages(SEXP result);

}  // namespace kernels

#endif

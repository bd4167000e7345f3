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

// Asks the system to back a large result with huge pages before it is first
// written (Linux; elsewhere nothing happens). Fresh pages are costly to touch
// the first time, one fault per 4 KB page; a huge page takes one per 2 MB.
// Only results of 64 MB or more are advised: the C library maps such blocks
// on their own and unmaps them when R frees them, so the advice ends with the
// result and touches no memory R or anything else goes on to use.
void AdviseHugePages(SEXP result);

}  // namespace kernels

#endif

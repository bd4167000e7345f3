/*
 * Carries the failure paths and R-calling helpers that kernels share. An R condition is built by
 * hand and signalled through R's own stop(). Calls into R that may fail are run so that an error
 * comes back as a false return, which lets the caller destroy its C++ objects before the unwind
 * resumes. Large numeric results can also get a paging hint.
 */
#include "kernel_support.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kernels {

void Raise(const char* kind, const char* message) {
    char first_class[64];
    std::snprintf(first_class, sizeof first_class, "torvalen_error_%s", kind);
    SEXP cls = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(cls, 0, Rf_mkChar(first_class));
    SET_STRING_ELT(cls, 1, Rf_mkChar("torvalen_error"));
    SET_STRING_ELT(cls, 2, Rf_mkChar("error"));
    SET_STRING_ELT(cls, 3, Rf_mkChar("condition"));
    SEXP cond = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(cond, 0, Rf_mkString(message));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    Rf_setAttrib(cond, R_NamesSymbol, names);
    Rf_setAttrib(cond, R_ClassSymbol, cls);
    // Evaluating in the base environment finds R's own stop(), even if the user has defined
    // another.
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), cond));
    Rf_eval(call, R_BaseEnv);
    // stop() does not return.
    UNPROTECT(4);
    Rf_error("%s", message);
}

void Internal(const char* kernel, const char* what) {
    char message[256];
    std::snprintf(
        message, sizeof message,
        "%s: %s. This is a bug in torvalen: please report it with the call that raised it.", kernel,
        what);
    Raise("internal", message);
}

namespace {

// R calls this with jump TRUE when it is unwinding and FALSE after a normal return, which must
// fall through.
void JumpBack(void* back, Rboolean jump) {
    if (jump) std::longjmp(*static_cast<std::jmp_buf*>(back), 1);
}

}  // namespace

// Nothing with a destructor lives in this frame, so the jump skips none.
bool CallR(SEXP (*body)(void*), void* data, SEXP token) {
    std::jmp_buf back;
    // The first pass gives 0 and goes on; JumpBack's longjmp lands here again with 1.
    if (setjmp(back)) return false;
    R_UnwindProtect(body, data, JumpBack, &back, token);
    return true;
}

void AdviseHugePages(SEXP result) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (TYPEOF(result) != REALSXP && TYPEOF(result) != INTSXP) return;
    const bool real = TYPEOF(result) == REALSXP;
    const std::uintptr_t huge = std::uintptr_t{1} << 21;
    const std::uintptr_t bytes = static_cast<std::uintptr_t>(XLENGTH(result)) *
                                 static_cast<std::uintptr_t>(real ? sizeof(double) : sizeof(int));
    if (bytes < (std::uintptr_t{64} << 20)) return;
    const std::uintptr_t start = real ? reinterpret_cast<std::uintptr_t>(REAL(result))
                                      : reinterpret_cast<std::uintptr_t>(INTEGER(result));
    // Rounds the start up and the end down to 2 MB, so only whole huge pages inside the vector are
    // advised: 64 MB starting at 5 MB gives 6 MB to 68 MB.
    const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge - 1);
    // Advice only: a system without huge pages refuses it, and nothing changes.
    if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)result;
#endif
}

}  // namespace kernels

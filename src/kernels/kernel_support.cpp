/*
 * Carries failures and interrupts between R and the C++ kernels, and sizes R vectors for huge page
 * advice. Errors leave through Raise, which signals a classed condition with R's stop(); Internal
 * formats its text and hands it on. The interrupt check runs under CallR, which turns R's jump
 * into a false return.
 */
#include "kernel_support.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>

#include "core/HugePages.h"

namespace kernels {

void Raise(const char* kind, const char* message) {
    // The prefix takes 15 characters, so a kind longer than 48 is cut short and its class no
    // longer matches handlers.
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

void JumpBack(void* back, Rboolean jump) {
    // R also calls this after a normal return, with jump false, and then CallR must go on to
    // return true.
    if (jump) std::longjmp(*static_cast<std::jmp_buf*>(back), 1);
}

}  // namespace

// Nothing with a destructor lives in this frame, so the jump skips none.
bool CallR(SEXP (*body)(void*), void* data, SEXP token) {
    std::jmp_buf back;
    // The first pass yields 0 and runs the body; a jump from JumpBack lands here with 1.
    if (setjmp(back)) return false;
    R_UnwindProtect(body, data, JumpBack, &back, token);
    return true;
}

namespace {

SEXP CheckUserInterrupt(void*) {
    R_CheckUserInterrupt();
    return R_NilValue;
}

}  // namespace

bool CheckInterrupt(SEXP token) { return CallR(CheckUserInterrupt, nullptr, token); }

std::size_t ElementBytes(SEXPTYPE type) {
    switch (type) {
        case LGLSXP:
        case INTSXP:
            return sizeof(int);
        case REALSXP:
            return sizeof(double);
        case CPLXSXP:
            return sizeof(Rcomplex);
        case RAWSXP:
            return 1;
        default:
            return 0;
    }
}

void AdviseHugePages(SEXP result) {
    const std::size_t width = ElementBytes(TYPEOF(result));
    // Strings and lists have width 0 and are skipped; 1000 doubles give 1000 * 8 = 8000 bytes.
    if (width > 0)
        ::AdviseHugePages(DATAPTR(result), static_cast<std::size_t>(XLENGTH(result)) * width);
}

}  // namespace kernels

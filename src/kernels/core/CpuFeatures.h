// Instructions a processor may have beyond those the build assumes. A hot
// loop is compiled a second time for them (a target attribute) and the copy
// picked at run time, so one build runs everywhere.
#ifndef TORVALEN_CPUFEATURES_H
#define TORVALEN_CPUFEATURES_H

#if defined(__GNUC__) && defined(__x86_64__)
#define TORVALEN_AVX2_DISPATCH 1

namespace CpuFeatures {

// Asked once per process.
inline bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

}  // namespace CpuFeatures
#endif

#endif

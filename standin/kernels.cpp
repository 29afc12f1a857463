// The one decision of the instruction set the simulated acquisition runs.
#include "kernels.hpp"

#include "physics_control.h"

#include <cstdlib>
#include <cstring>

namespace phys {
namespace {

const Kernels& choose() {
    int level = 0;  // 2 AVX-512, 1 AVX2, 0 plain
#if defined(__x86_64__)
    __builtin_cpu_init();
    bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    level = avx512 ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
#endif
    if (const char* want = std::getenv("KELOSIM_SIMD")) {
        if (!std::strcmp(want, "plain")) level = 0;
        if (!std::strcmp(want, "avx2")) level = std::min(level, 1);
    }
    const Kernels* set = level == 2 ? avx512_kernels() : level == 1 ? avx2_kernels() : nullptr;
    if (!set) return kPlainKernels;
    // A set without a kernel of its own runs the plain one.
    static Kernels chosen = *set;
    if (!chosen.records) chosen.records = kPlainKernels.records;
    if (!chosen.deposits) chosen.deposits = kPlainKernels.deposits;
    return chosen;
}

}  // namespace

const Kernels& kernels() {
    static const Kernels& k = choose();
    return k;
}

}  // namespace phys

extern "C" KELOSIM_API const char* kelosim_phys_evaluation(void) { return phys::kernels().name; }

// The run-time choice of the wide kernels (512-bit tiles and sines, VNNI dot
// products) and the one switch tests turn to run each form on any processor.

#include "ovra-cpu-impl.h"

#include <atomic>

namespace {

// A value of ovra_cpu_wide. Only tests set it; programs keep detect.
std::atomic<int> g_wide_choice{(int)ovra_cpu_wide::detect};

bool cpu_has_avx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"); }

bool cpu_has_vnni() {
    return cpu_has_avx512() && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
}

bool wide_answer(bool processor) {
    return (ovra_cpu_wide)g_wide_choice.load(std::memory_order_relaxed) != ovra_cpu_wide::off &&
           (ovra_cpu_wide_emulated() || processor);
}

}  // namespace

bool ovra_cpu_wide_emulated() {
#if defined(OVRA_CPU_WIDE_EMULATED)
    return true;
#else
    return false;
#endif
}

bool ovra_cpu_has_avx512() { return wide_answer(cpu_has_avx512()); }

bool ovra_cpu_has_vnni() { return wide_answer(cpu_has_vnni()); }

void ovra_cpu_force_wide(ovra_cpu_wide choice) { g_wide_choice.store((int)choice, std::memory_order_relaxed); }

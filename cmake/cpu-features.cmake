# The CPU code is built for one x86-64 instruction set with no run-time
# dispatch: stop here, with a clear message, on a machine that lacks it.
set(VELOTUNE_CPU_FLAGS -mavx2 -mfma -mf16c -mbmi2)

if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  message(FATAL_ERROR "velotune builds for x86-64 only (this is ${CMAKE_SYSTEM_PROCESSOR})")
endif()

if(NOT CMAKE_CROSSCOMPILING AND NOT VELOTUNE_SKIP_CPU_CHECK)
  include(CheckCXXSourceRuns)
  set(CMAKE_REQUIRED_QUIET ON)
  # CPUID leaf 1: FMA ecx bit 12, AVX ecx 28, F16C ecx 29, OSXSAVE ecx 27;
  # leaf 7: AVX2 ebx bit 5, BMI2 ebx bit 8.
  check_cxx_source_runs([=[
    #include <cpuid.h>
    int main() {
      unsigned a, b, c, d;
      if (!__get_cpuid(1, &a, &b, &c, &d)) return 1;
      const bool fma = c & (1u << 12), avx = c & (1u << 28), f16c = c & (1u << 29), osx = c & (1u << 27);
      if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 1;
      const bool avx2 = b & (1u << 5), bmi2 = b & (1u << 8);
      return (fma && avx && f16c && osx && avx2 && bmi2) ? 0 : 1;
    }]=] VELOTUNE_HOST_HAS_AVX2_FMA_F16C_BMI2)
  unset(CMAKE_REQUIRED_QUIET)
  if(NOT VELOTUNE_HOST_HAS_AVX2_FMA_F16C_BMI2)
    message(FATAL_ERROR
      "This machine's processor lacks AVX2, FMA, F16C or BMI2. The CPU backend is built "
      "for exactly that instruction set and would crash here at run time. "
      "Configure with -DVELOTUNE_SKIP_CPU_CHECK=ON only to cross-build for another machine.")
  endif()
endif()

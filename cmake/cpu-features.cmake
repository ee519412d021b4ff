# The CPU code is built for one x86-64 instruction set with no run-time
# dispatch: stop here, with a clear message, on a machine that lacks it.
set(VELOTUNE_CPU_FLAGS -mavx2 -mfma -mf16c -mbmi2)

if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  message(FATAL_ERROR "velotune builds for x86-64 only (this is ${CMAKE_SYSTEM_PROCESSOR})")
endif()

if(NOT CMAKE_CROSSCOMPILING AND NOT VELOTUNE_SKIP_CPU_CHECK)
  include(CheckCXXSourceRuns)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_runs([=[
    int main() {
      __builtin_cpu_init();
      return (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
              __builtin_cpu_supports("f16c") && __builtin_cpu_supports("bmi2")) ? 0 : 1;
    }]=] VELOTUNE_HOST_HAS_AVX2_FMA_F16C_BMI2)
  unset(CMAKE_REQUIRED_QUIET)
  if(NOT VELOTUNE_HOST_HAS_AVX2_FMA_F16C_BMI2)
    message(FATAL_ERROR
      "This machine's processor lacks AVX2, FMA, F16C or BMI2. The CPU backend is built "
      "for exactly that instruction set and would crash here at run time. "
      "Configure with -DVELOTUNE_SKIP_CPU_CHECK=ON only to cross-build for another machine.")
  endif()
endif()

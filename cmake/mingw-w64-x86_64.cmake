# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (the POSIX
# thread model, so std::thread and std::mutex work). Static programs: no DLL
# of the compiler's run-time goes beside them.
#
# VELOTUNE_WINDOWS_INCLUDE names the build-local folder of header-only
# dependencies (searched as include/ there) and VELOTUNE_WINDOWS_PREFIXES the
# target's own libraries (the Windows test script fills both); the host's
# system folders are never searched.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(VELOTUNE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELOTUNE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELOTUNE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VELOTUNE_MINGW}-windres)
set(CMAKE_AR ${VELOTUNE_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELOTUNE_MINGW}-ranlib CACHE FILEPATH "")

# The targets' own sysroot and the dependency folders; programs (python3, the
# shader compiler) still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VELOTUNE_MINGW} ${VELOTUNE_WINDOWS_PREFIXES} ${VELOTUNE_WINDOWS_INCLUDE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would answer with the host's packages.
set(PKG_CONFIG_EXECUTABLE "" CACHE FILEPATH "" FORCE)

# Windows 10 interfaces (WaitOnAddress, PrefetchVirtualMemory, ReOpenFile ...).
# The C99 printf family, so that %zu and %lld print (and are checked) as on Linux.
# M_PI and friends, as the C library on Linux declares them.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 __USE_MINGW_ANSI_STDIO=1 _USE_MATH_DEFINES)
# No interprocedural register allocation: for an inline or template function
# each object keeps its own copy and the linker keeps any one of them, but this
# compiler lets a caller rely on the registers its own copy leaves untouched,
# so a call could land in a copy that clobbers what the caller still holds (a
# Mersenne Twister's refill did, crashing the samplers).
add_compile_options(-fno-ipa-ra)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

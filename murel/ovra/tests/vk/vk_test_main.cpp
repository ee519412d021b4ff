// The Vulkan test programs' main. Under wine a process that returns from main
// tells the wine server it has ended and then runs the exit handlers of the
// machine's own libraries, where lavapipe waits for its shader-cache thread,
// which runs at the lowest priority; the server ends a process still alive
// about half a second later by SIGKILL, so on a loaded machine a test that
// had passed failed. Once its results are written and every check is done, a
// Windows test program ends at once instead: TerminateProcess runs no exit
// handler.
#include <gtest/gtest.h>

#include <cstdio>
#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
#ifdef _WIN32
    // The layer writes each message as it logs it; the results file is closed.
    fflush(stdout);
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), (UINT)rc);
#endif
    return rc;
}

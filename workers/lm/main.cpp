// velotune-lm: the language-model worker.
#include "worker.h"

#include "ovra-platform.h"

#include <cstdio>
#include <exception>
#include <new>

#ifdef VELOTUNE_LM_STAND_IN
#include "stand_in_arch.h"
#endif

int main(int argc, char** argv) {
    // Before anything opens a file: a missing standard error would be
    // that file's descriptor, and diagnostics would go into it.
    ovra_plat_stderr_fill_missing();
    ovra_plat_load_unwinder();  // before memory can run short
    ovra_plat_utf8_args(&argc, &argv);  // model paths are UTF-8
    try {
#ifdef VELOTUNE_LM_STAND_IN
        lm_stand_in::register_arch();
#endif
        return lm_worker_main(argc, argv);
    } catch (const std::bad_alloc&) {
        // The requests catch their own; this is start-up.
        lm_exit_fatal("%s", "[LM] FATAL: out of memory while starting up\n");
    } catch (const std::exception& e) {
        lm_exit_fatal("[LM] FATAL: %s\n", e.what());
    } catch (...) {
        lm_exit_fatal("%s", "[LM] FATAL: unexpected failure\n");
    }
}

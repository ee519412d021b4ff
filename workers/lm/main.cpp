// velotune-lm: the language-model worker.
#include "worker.h"

#include <cstdio>
#include <exception>

#ifdef VELOTUNE_LM_STAND_IN
#include "stand_in_arch.h"
#endif

int main(int argc, char** argv) {
    try {
#ifdef VELOTUNE_LM_STAND_IN
        lm_stand_in::register_arch();
#endif
        return lm_worker_main(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "[LM] FATAL: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "[LM] FATAL: unexpected failure\n");
    }
    return 1;
}

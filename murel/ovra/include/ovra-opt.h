// Optimisation contexts. Only their release belongs to the library; nothing in
// the system creates one, so callers only ever hand it null.
#pragma once

#include "ovra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ovra_opt_context* ovra_opt_context_t;

// Frees the context's buffers, tensor contexts and the record; null is ignored.
OVRA_API void ovra_opt_free(ovra_opt_context_t opt);

#ifdef __cplusplus
}
#endif

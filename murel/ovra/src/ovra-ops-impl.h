// Small helpers shared by the operator-constructor sources.
#pragma once

#include "ovra-impl.h"

// A new tensor of a's type and shape, the result of most constructors.
static inline struct ovra_tensor* ovra_ops_new_like(struct ovra_context* ctx, const struct ovra_tensor* a) {
    return ovra_new_tensor(ctx, a->type, OVRA_MAX_DIMS, a->ne);
}

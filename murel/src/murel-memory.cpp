// Backend buffers of the sequence memories: one allocation per tensor
// context, a placeholder mode that only measures, and the per-type byte count.
#include "murel-memory.h"

#include "ovra-alloc.h"

#include <stdexcept>
#include <string>

// Gets one backend buffer for a tensor context, then keeps the two as a pair so that they are
// released together and counted by buffer type. The free function reports failure by throwing and
// leaves the context alone; alloc catches that and frees it. The same no_alloc flag steers
// allocation and byte count, so both treat a pair alike.
ovra_backend_buffer_t murel_memory_alloc_buffer(ovra_context* ctx, ovra_backend_buffer_type_t buft, bool no_alloc,
                                                const char* what) {
    ovra_backend_buffer_t buf = nullptr;
    if (no_alloc) {
        buf = ovra_backend_buft_alloc_buffer(buft, 0);
        if (buf) {
            for (ovra_tensor* t = ovra_get_first_tensor(ctx); t; t = ovra_get_next_tensor(ctx, t)) t->buffer = buf;
        }
    } else {
        buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    }
    if (!buf) throw std::runtime_error(std::string("failed to allocate buffer for ") + what);
    return buf;
}

murel_memory_buffers::~murel_memory_buffers() {
    // Newest pair first, and in each pair the buffer goes before the context.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        ovra_backend_buffer_free(it->second);
        ovra_free(it->first);
    }
}

ovra_backend_buffer_t murel_memory_buffers::alloc(ovra_context* ctx, ovra_backend_buffer_type_t buft, const char* what) {
    ovra_backend_buffer_t buf = nullptr;
    try {
        buf = murel_memory_alloc_buffer(ctx, buft, no_alloc, what);
    } catch (...) {
        ovra_free(ctx);
        throw;
    }
    ovra_backend_buffer_clear(buf, 0);
    // Growing the vector can throw; until the pair is stored the destructor cannot see either
    // object, so both are freed here.
    try {
        pairs.emplace_back(ctx, buf);
    } catch (...) {
        ovra_backend_buffer_free(buf);
        ovra_free(ctx);
        throw;
    }
    return buf;
}

std::map<ovra_backend_buffer_type_t, size_t> murel_memory_buffers::memory_breakdown() const {
    std::map<ovra_backend_buffer_type_t, size_t> res;
    for (const auto& p : pairs) {
        ovra_backend_buffer_type_t buft = ovra_backend_buffer_get_type(p.second);
        if (no_alloc) {
            OVRA_ASSERT(ovra_backend_buffer_get_base(p.second) == nullptr);
            // The placeholder was requested with size 0, so the need is computed from the
            // context's tensors.
            res[buft] += ovra_backend_alloc_ctx_tensors_from_buft_size(p.first, buft);
        } else {
            // Pairs of one type add up from zero: 64 and 32 bytes give 96.
            res[buft] += ovra_backend_buffer_get_size(p.second);
        }
    }
    return res;
}

// Text encoding through the prompt and lyric stacks, and the encoding cache.
#include <new>
#include <cmath>
#include <cstring>
#include <memory>

#include "dit_model.h"

#include "ovra-platform.h"
#include "fatal.h"
#include "ovra-alloc.h"

namespace {

// Turns token lists into encodings and remembers recent ones. encode_cached checks the tokens,
// looks for an equal list in the cache and otherwise has encode_text build and run a one-off graph
// over the given stack. That graph goes through the scheduler the generation graph also uses, so
// each miss costs the latter its allocation. The token checks must run before encode_text, which
// indexes the embedding table without checking.
const int k_text_tensors = 4096;
const int k_text_nodes = 8192;

struct ContextFree {
    void operator()(ovra_context* ctx) const { ovra_free(ctx); }
};

}  // namespace

// Both limits are inclusive. Memory grows with the square of the count: 1000 tokens need a mask of
// a million 16-bit values, about 2 MB.
void dit_check_token_count(bool lyric, int64_t n) {
    const char* what = lyric ? "lyric" : "prompt";
    // The graphs need at least one token.
    if (n < 1) dit_fatal("[DiT] FATAL: empty %s token list\n", what);
    // The causal mask alone takes n x n values.
    const int64_t max_tokens = lyric ? k_dit_max_lyric_tokens : k_dit_max_prompt_tokens;
    if (n > max_tokens)
        dit_fatal("[DiT] FATAL: %lld %s tokens are more than the %lld an encoding may hold\n", (long long)n, what,
                  (long long)max_tokens);
}

// Returns one row of hidden_size floats per token, in token order. Every id must already be within
// the table's rows. fp16_retry is handed on to build_stack and changes nothing else here.
std::vector<float> DiT::encode_text(const DitStack& stack, const uint16_t* table, const std::vector<int32_t>& tokens,
                                    bool fp16_retry) {
    const int64_t n = (int64_t)tokens.size();
    const int64_t width = stack.hidden_size;

    // mem backs the context, so it is declared before the owner and is destroyed after it. The two
    // constants size it and must cover whatever build_stack creates.
    std::vector<uint8_t> mem(ovra_tensor_overhead() * k_text_tensors + ovra_graph_overhead_custom(k_text_nodes, false));
    ovra_init_params params = {mem.size(), mem.data(), true};
    // The host arrays below may run short after it is made.
    const std::unique_ptr<ovra_context, ContextFree> owned(ovra_init(params));
    ovra_context* ctx = owned.get();
    if (!ctx) throw std::bad_alloc();  // logged with its size

    ovra_tensor* emb = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, width, n);
    ovra_tensor* positions = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, n);
    ovra_tensor* mask = ovra_new_tensor_2d(ctx, OVRA_TYPE_F16, n, n);
    ovra_set_input(emb);
    ovra_set_input(positions);
    ovra_set_input(mask);

    ovra_tensor* out = build_stack(ctx, stack, emb, positions, mask, nullptr, fp16_retry, 0);
    ovra_set_output(out);
    ovra_cgraph* gf = ovra_new_graph_custom(ctx, k_text_nodes, false);
    ovra_build_forward_expand(gf, out);

    // The scheduler's buffers go to this graph; the generation graph must be rebuilt.
    ovra_backend_sched_reset(sched);
    graph_frames = -1;
    require_schedulable(sched, gf, "[DiT]");
    // Past the check above, only the graph's buffers can be missing: memory ran out.
    if (!ovra_backend_sched_alloc_graph(sched, gf))
        dit_fatal("[DiT] out of memory for the buffers of the graph of %d text tokens\n"
                  "[DiT] FATAL: graph allocation failed for %d text tokens\n",
                  (int)n, (int)n);

    // The table holds 16-bit floats, row after row: with a width of 1024, token 3 starts at value
    // 3072. The size_t casts keep this product out of 32-bit arithmetic.
    std::vector<float> host_emb((size_t)(n * width));
    for (int64_t i = 0; i < n; ++i)
        ovra_fp16_to_fp32_row(table + (size_t)tokens[(size_t)i] * (size_t)width, host_emb.data() + i * width, width);
    std::vector<int32_t> host_pos((size_t)n);
    for (int64_t i = 0; i < n; ++i) host_pos[(size_t)i] = (int32_t)i;
    const uint16_t zero = ovra_fp32_to_fp16(0.0f), minus_inf = ovra_fp32_to_fp16(-INFINITY);
    // Row i lets token i see itself and earlier tokens. For three tokens the rows are (0, -inf,
    // -inf), (0, 0, -inf) and (0, 0, 0).
    std::vector<uint16_t> host_mask((size_t)(n * n));
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j) host_mask[(size_t)(i * n + j)] = j <= i ? zero : minus_inf;

    // The inputs can be filled only now, after the scheduler has given the graph its buffers.
    ovra_backend_tensor_set(emb, host_emb.data(), 0, host_emb.size() * sizeof(float));
    ovra_backend_tensor_set(positions, host_pos.data(), 0, host_pos.size() * sizeof(int32_t));
    ovra_backend_tensor_set(mask, host_mask.data(), 0, host_mask.size() * sizeof(uint16_t));
    const enum ovra_status status = ovra_backend_sched_graph_compute(sched, gf);
    if (status == OVRA_STATUS_ALLOC_FAILED)
        dit_fatal("[DiT] out of memory while computing the graph of %d text tokens\n"
                  "[DiT] FATAL: graph computation failed for %d text tokens (status %d)\n",
                  (int)n, (int)n, (int)status);
    if (status != OVRA_EXIT_SUCCESS)
        dit_fatal("[DiT] FATAL: graph computation failed for %d text tokens (status %d)\n", (int)n, (int)status);

    // The output is copied to host memory before the reset below gives up the graph.
    std::vector<float> result((size_t)(n * width));
    ovra_backend_tensor_get(out, result.data(), 0, result.size() * sizeof(float));

    ovra_backend_sched_reset(sched);
    return result;
}

// The returned reference points into the cache, so a later call on the same cache may move or
// evict the entry; copy it if it must last longer. hit tells whether the model run was skipped.
const std::vector<float>& DiT::encode_cached(const DitStack& stack, const uint16_t* table, EncodingCache& cache,
                                             const std::vector<int32_t>& tokens, bool& hit) {
    // The stack is recognised by address, so a copy of the lyric stack would be handled as a
    // prompt, with the prompt's limits.
    const bool is_lyric = &stack == &lyric;
    const char* what = is_lyric ? "lyric" : "prompt";
    const int32_t rows = is_lyric ? lyric_embed_rows : prompt_embed_rows;
    dit_check_token_count(is_lyric, (int64_t)tokens.size());
    // Token ids index the embedding table in the mapping.
    for (size_t i = 0; i < tokens.size(); ++i)
        if (tokens[i] < 0 || tokens[i] >= rows)
            dit_fatal("[DiT] FATAL: %s token %zu has id %d outside 0 .. %d\n", what, i, tokens[i], rows - 1);

    // Entries run from least to most recently used. A hit needs the whole token list to be equal
    // and moves its entry to the back, away from eviction.
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (it->tokens != tokens) continue;
        // The entry is moved out first because erasing invalidates the iterator.
        EncodingCacheEntry entry = std::move(*it);
        cache.entries.erase(it);
        cache.entries.push_back(std::move(entry));
        hit = true;
        return cache.entries.back().encoding;
    }
    hit = false;

    std::vector<float> enc = encode_text(stack, table, tokens, false);
    // Half precision ends at 65504, so large lyric activations can overflow in the last layer's
    // projection. The second run is tried just when that weight is FP16, and a second non-finite
    // result ends the process.
    if (is_lyric && !stack.layers.empty() && stack.layers.back().mlp_down->type == OVRA_TYPE_F16 &&
        !all_finite(enc.data(), enc.data() + enc.size())) {
        ovra_plat_log_printf("[DiT] Non-finite lyric encoding; retrying the final FP16 projection with scaling\n");
        enc = encode_text(stack, table, tokens, true);
        if (!all_finite(enc.data(), enc.data() + enc.size()))
            dit_fatal("[DiT] FATAL: non-finite lyric encoding after the FP16 retry (%d tokens)\n", (int)tokens.size());
    }

    // Storing comes after the retry, so a failed first lyric attempt is not cached in that case.
    // The new entry goes to the back and eviction takes the front, the one unused for longest.
    cache.entries.push_back({tokens, std::move(enc)});
    if (cache.entries.size() > EncodingCache::capacity) cache.entries.pop_front();
    return cache.entries.back().encoding;
}

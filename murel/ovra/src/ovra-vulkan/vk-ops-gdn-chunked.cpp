// Choice of the chunked delta-net form: long single-step prompts with one gate
// value a head run chunk by chunk through matrix products instead of token by token.
#include "vk-ops.h"

vk_pipeline ovra_vk_gdn_chunked_pipeline(const vk_device_struct& d, const ovra_tensor* dst) {
    const ovra_tensor* q = dst->src[0];
    const ovra_tensor* v = dst->src[2];
    const ovra_tensor* g = dst->src[3];
    const bool replay = dst->src[6] != nullptr;
    const bool keep = replay && dst->op_params[2] != 0;
    const vk_pipeline& p = d.pipeline_gated_delta_net_chunked[replay ? 1 : 0];
    if (!p || keep || g->ne[0] != 1 || v->ne[0] != 128 || q->ne[0] != 128 || dst->op_params[0] != 1) return nullptr;
    // Short prompts and decoding steps stay on the recurrent form.
    const int64_t min_tokens = d.architecture == vk_device_architecture::AMD_WAVE32_DOT ? 4096 : 64;
    return v->ne[2] >= min_tokens ? p : nullptr;
}

std::array<uint32_t, 3> ovra_vk_gdn_elements(const ovra_tensor* dst, bool chunked) {
    const ovra_tensor* v = dst->src[2];
    const uint32_t S_v = (uint32_t)v->ne[0], H = (uint32_t)v->ne[1], n_seqs = (uint32_t)v->ne[3];
    if (chunked) return {S_v / ovra_vk_gdn_chunk, n_seqs, H};
    return {H, n_seqs, S_v};
}

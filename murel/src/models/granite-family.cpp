// The Granite decoders: the dense and expert files over the shared granite
// graph, and the sliding-window variant with per-head sinks.
#include "archs-gi.h"
#include "graph-helpers.h"

#include <set>

using namespace murel_mq;

namespace {

// The four scales and the checks the graph's divisions and norms rely on.
void read_granite_scales(murel_model_base& m, murel_model_loader& ml) {
    murel_hparams& hp = m.hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    // These three may be absent from the file. The sliding-window graph takes a residual or
    // attention scale of 0 as "not set".
    ml.get_key_f32(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale, false);
    ml.get_key_f32(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key_f32(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale, false);
    require_eps(m, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The logits are divided by the logit scale; it has no "unset" value.
    if (!(hp.f_logit_scale != 0.0f) || !std::isfinite(hp.f_logit_scale)) {
        // A scale of 0 would turn the graph's 1 / f_logit_scale into infinity. NaN compares
        // unequal to 0, so it is the isfinite test that stops it.
        refuse(m, murel_format("logit scale must be a non-zero number, got %g", double(hp.f_logit_scale)));
    }
    // Zero passes here, unlike for the logit scale; only infinities and NaN are refused.
    for (float s : {hp.f_residual_scale, hp.f_embedding_scale, hp.f_attention_scale}) {
        if (!std::isfinite(s)) refuse(m, "the residual, embedding and attention scales must be finite");
    }
}

// The optional per-layer deepstack mapping: a feature block of the input rows
// per layer, negative for none. n_deepstack counts the distinct blocks.
void read_deepstack(murel_model_base& m, murel_model_loader& ml) {
    murel_hparams& hp = m.hparams;
    // Stored unsigned, this value becomes -1 again when the graph casts it to int32_t, meaning no
    // block. Filling first covers the layers that a short map does not reach.
    hp.deepstack_mapping_arr.fill(uint32_t(-1));
    std::vector<int32_t> map;
    if (!ml.get_arr_i32(LLM_KV_DEEPSTACK_MAPPING, map, false)) {
        // Without a mapping the count of 0 switches the deepstack step off in the graph.
        hp.n_deepstack_layers = 0;
        return;
    }
    // The size has to be checked before the loop below writes one array entry per map entry.
    if (map.size() > MUREL_MAX_LAYERS) {
        refuse(m, murel_format("deepstack mapping of %zu entries exceeds %d layers", map.size(), MUREL_MAX_LAYERS));
    }
    std::set<int32_t> blocks;
    for (size_t i = 0; i < map.size(); i++) {
        hp.deepstack_mapping_arr[i] = uint32_t(map[i]);
        // The set drops duplicates and negatives are left out, so a map of -1, 1, 1, 2 counts two
        // blocks.
        if (map[i] >= 0) blocks.insert(map[i]);
    }
    hp.n_deepstack_layers = uint32_t(blocks.size());
    for (int32_t b : blocks) {
        // No block number may exceed the number of distinct blocks. Blocks 1 and 2 pass with a
        // count of 2, while 1 and 3 throw because 3 > 2. The graph turns the number into an offset
        // within each input row, so a large one would reach outside it.
        if (uint32_t(b) > hp.n_deepstack_layers) {
            throw std::runtime_error("Invalid deepstack index: " + std::to_string(b) + " > " +
                                     std::to_string(hp.n_deepstack_layers));
        }
    }
}

void check_granite_layout(const murel_model_base& m) {
    check_heads(m, false);
    check_head_sizes(m, true);
}

}  // namespace

void murel_model_granite::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    read_granite_scales(*this, ml);
    read_deepstack(*this, ml);
    // The default has to be set before the optional read, which leaves it at true when the key is
    // absent.
    hp.rope_finetuned = true;
    ml.get_key_bool(LLM_KV_ROPE_SCALING_FINETUNED, hp.rope_finetuned, false);
    // One flag covers all layers here: either the whole pattern is 1 or the whole pattern is 0.
    hp.rope_pattern.fill(hp.rope_finetuned ? 1u : 0u);
    check_granite_layout(*this);
    switch (hp.n_layer()) {
        case 32: type = size_label("3B"); break;
        case 64: type = size_label("30B"); break;
        // Three sizes share 40 layers and are told apart by embedding width, so 2560 gives "3B";
        // another width leaves type at 0.
        case 40:
            type = hp.n_embd == 2048   ? size_label("2B")
                   : hp.n_embd == 2560 ? size_label("3B")
                   : hp.n_embd == 4096 ? size_label("8B")
                                       : 0;
            break;
        default: type = 0;
    }
    // Optional: a width of 0 means that the tensor loader creates no shared expert, and a model
    // without experts does not use it at all.
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
}

void murel_model_granite_moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    // Scales and head layout go through the same helpers as the dense decoder, but neither a
    // deepstack map nor a rope flag is read for this one.
    read_granite_scales(*this, ml);
    check_granite_layout(*this);
    switch (hp.n_layer()) {
        case 24: type = size_label("1B.A400M"); break;
        case 32: type = size_label("3B.A800M"); break;
        default: type = 0;
    }
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
}

// The standard tensor set, or the sliding-window one with sinks, fused or
// separate expert gate/up weights and a gate-free shared expert.
static void load_granite_tensors(murel_model_base& m, bool swa) {
    const murel_hparams& hp = m.hparams;
    const int64_t n = hp.n_embd, X = hp.n_expert, S = hp.n_ff_shexp, F = hp.n_ff(0);
    // Q's width is heads times key head size, which need not equal n_embd. The rope factors need
    // one entry per rotated pair of dimensions, so n_rot 64 gives r = 32.
    const int64_t q = int64_t(hp.n_head(0)) * hp.n_embd_head_k(0), r = int64_t(hp.n_rot(0)) / 2;
    const int OPT = m.TENSOR_FLAG_OPTIONAL, DUP = m.TENSOR_FLAG_DUPLICATE;
    if (X != 0) check_experts(m, "");
    create_embd_and_head(m, true);
    const murel_arch_id a = m.arch;
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = m.layers[i];
        const int il = int(i);
        l.attn_norm = m.create_tensor(tn(a, LLM_TENSOR_ATTN_NORM, "weight", il), {n}, 0);
        m.create_tensor_qkv(l, il, n, q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo = m.create_tensor(tn(a, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {q, n}, 0);
        l.bo = m.create_tensor(tn(a, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n}, OPT);
        if (swa) l.attn_sinks = m.create_tensor(tn(a, LLM_TENSOR_ATTN_SINKS, "weight", il), {int64_t(hp.n_head(0))}, 0);
        l.ffn_norm = m.create_tensor(tn(a, LLM_TENSOR_FFN_NORM, "weight", il), {n}, 0);
        // The rope factors are optional on every layer, and from layer 1 on they also carry the
        // duplicate flag, as the layers share what layer 0 set up.
        const int rf = OPT | (i == 0 ? 0 : DUP);
        // Longrope has two factor sets, long and short; every other scaling type has at most the
        // single rope_freqs.
        if (hp.rope_scaling_type_train == MUREL_ROPE_SCALING_TYPE_LONGROPE) {
            l.rope_long = m.create_tensor(tn(a, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il), {r}, rf);
            l.rope_short = m.create_tensor(tn(a, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il), {r}, rf);
        } else {
            l.rope_freqs = m.create_tensor(tn(a, LLM_TENSOR_ROPE_FREQS, "weight", il), {r}, rf);
        }
        // The expert count decides between the two blocks for all layers. The sliding-window graph
        // later tests ffn_gate_inp, which is set only in this branch.
        if (X != 0) {
            l.ffn_gate_inp = m.create_tensor(tn(a, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n, X}, 0);
            if (swa) {
                // Whichever form the file has, fused or separate, the sliding-window graph hands
                // the up, gate and fused pointers together to build_moe_ffn.
                m.create_tensor_gate_up_exps(l, il, n, F, X, 0);
            } else {
                l.ffn_gate_exps = m.create_tensor(tn(a, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n, F, X}, OPT);
            }
            l.ffn_down_exps = m.create_tensor(tn(a, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {F, n, X}, 0);
            if (!swa) l.ffn_up_exps = m.create_tensor(tn(a, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n, F, X}, 0);
            if (S != 0) {
                if (swa) {
                    // No gate tensor exists here, as the up projection yields gate and value in
                    // one output. With S = 1024 it is 2048 wide, the activation combines the two
                    // halves, and the down projection takes 1024.
                    l.ffn_up_shexp = m.create_tensor(tn(a, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n, 2 * S}, 0);
                } else {
                    l.ffn_gate_shexp = m.create_tensor(tn(a, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n, S}, 0);
                    l.ffn_up_shexp = m.create_tensor(tn(a, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n, S}, 0);
                }
                l.ffn_down_shexp = m.create_tensor(tn(a, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {S, n}, 0);
            }
        } else {
            l.ffn_gate = m.create_tensor(tn(a, LLM_TENSOR_FFN_GATE, "weight", il), {n, F}, 0);
            l.ffn_down = m.create_tensor(tn(a, LLM_TENSOR_FFN_DOWN, "weight", il), {F, n}, 0);
            l.ffn_up = m.create_tensor(tn(a, LLM_TENSOR_FFN_UP, "weight", il), {n, F}, 0);
            // Bias lengths follow the projection outputs: F for gate and up, n for down.
            l.ffn_gate_b = m.create_tensor(tn(a, LLM_TENSOR_FFN_GATE, "bias", il), {F}, OPT);
            l.ffn_down_b = m.create_tensor(tn(a, LLM_TENSOR_FFN_DOWN, "bias", il), {n}, OPT);
            l.ffn_up_b = m.create_tensor(tn(a, LLM_TENSOR_FFN_UP, "bias", il), {F}, OPT);
        }
    }
}

void murel_model_granite::load_arch_tensors(murel_model_loader&) { load_granite_tensors(*this, false); }

// ---- sliding-window variant ----

void murel_model_granite_swa::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    read_granite_scales(*this, ml);
    // Both expert keys are optional; with a count of 0 the tensor loader builds the dense
    // feed-forward block.
    ml.get_key_u32(LLM_KV_EXPERT_COUNT, hp.n_expert, false);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_USED_COUNT, hp.n_expert_used_arr, hp.n_layer_all, false);
    ml.get_arr_u32_512(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    read_deepstack(*this, ml);
    // Read into a local array first, so rope_pattern keeps its earlier contents when the key is
    // absent.
    std::array<uint32_t, 512> rope = {};
    if (ml.get_arr_u32_512(LLM_KV_ATTENTION_ROPE_PATTERN, rope, false)) hp.rope_pattern = rope;
    if (hp.n_swa == 0) refuse(*this, "the sliding window must be at least one position");
    bool any_swa = false;
    // Only the first n_layer entries count; a mark further along the 512-entry pattern does not
    // satisfy the check.
    for (uint32_t il = 0; il < hp.n_layer(); il++) any_swa = any_swa || hp.swa_layers[il] != 0;
    if (!any_swa) refuse(*this, "the sliding-window pattern marks no layer");
    check_granite_layout(*this);
    type = hp.n_layer() == 32 || hp.n_layer() == 40 ? size_label("3B") : 0;
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
}

void murel_model_granite_swa::load_arch_tensors(murel_model_loader&) { load_granite_tensors(*this, true); }

// There is no branch on the kind of layer: sliding and full layers get their rope parameters
// through the same helper.
murel_rope_params murel_model_granite_swa::get_rope_params(const murel_cparams& cparams, int il) const {
    return get_rope_params_context_base(cparams, il);
}

struct murel_model_granite_swa::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        ovra_tensor* x = build_inp_embd(model.tok_embd, 1.0f);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        // A non-zero attention scale replaces the usual 1 / sqrt(d) instead of multiplying it. If
        // it is 0, a head 64 wide gives 0.125.
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(d));
        const float rs = hparams.f_residual_scale;
        const bool deepstack = hparams.n_deepstack_layers > 0;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t i = uint32_t(il);
            const int32_t block = int32_t(hparams.deepstack_mapping_arr[i]);
            // Layer 0 takes no block even if the map names one for it, and a negative entry skips
            // the addition.
            if (deepstack && il > 0 && block >= 0) {
                // Each input row holds blocks of n_embd values side by side. The view keeps the
                // full row stride nb[1] and shifts the start to the wanted block. With n_embd
                // 2048, 4-byte elements and block 2, it begins 16384 bytes into every row and
                // covers 2048 values.
                ovra_tensor* in = res->t_embd_inp;
                x = ovra_add(ctx0, x,
                             ovra_view_2d(ctx0, in, n_embd, n_tokens, in->nb[1],
                                          size_t(block) * size_t(n_embd) * ovra_element_size(in)));
                cb(x, "deepstack_in", il);
            }
            // Recorded after the deepstack addition, so the stored layer input includes those
            // features.
            res->t_layer_inp[size_t(il)] = x;
            ovra_tensor* cur = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv qkv = build_qkv(l, cur, d, hparams.n_head(i), hparams.n_head_kv(i), il);
            // Rotation is decided per layer. Q and K must be rotated together or not at all,
            // because their dot product only reflects relative position when both are.
            if (hparams.has_rope(i)) {
                qkv.q = build_rope(qkv.q, inp_pos, il);
                qkv.k = build_rope(qkv.k, inp_pos, il);
            }
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn_kv_iswa(inp_attn, l.wo, l.bo, nullptr, qkv.q, qkv.k, qkv.v, nullptr, l.attn_sinks,
                                     nullptr, kq_scale, il);
            cb(cur, "attn_out", il);
            // Rows are cut only after the last attention, which needs every token's K and V. The
            // branch and the residual take the same ids so that their shapes still match in the
            // addition below.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                x = ovra_get_rows(ctx0, x, inp_out_ids);
            }
            // Only the attention branch is scaled, not the residual x: a scale of 0.5 gives x +
            // 0.5 * cur. A scale of 0 skips the step and so leaves the branch at full strength
            // instead of removing it.
            if (rs != 0.0f) cur = ovra_scale(ctx0, cur, rs);
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, x);
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* h = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "ffn_norm", il);
            ovra_tensor* out = nullptr;
            // The router tensor exists only for models with experts, so its pointer selects the
            // block that matches the loaded tensors.
            if (l.ffn_gate_inp) {
                out = build_moe_ffn(h, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr,
                                    hparams.n_expert, hparams.n_expert_used(0), LLM_FFN_SILU, true,
                                    hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SOFTMAX, il, nullptr,
                                    l.ffn_gate_up_exps);
                cb(out, "ffn_moe_out", il);
                // This must stay the same condition as in the tensor loader, which creates the
                // shared tensors only for a non-zero width. The shared expert reads the same
                // normed input h as the routed experts, and its output is added to theirs.
                if (hparams.n_ff_shexp != 0) {
                    // The gate arguments are null because the doubled up projection already
                    // carries the gate half that SWIGLU needs.
                    ovra_tensor* sh = build_ffn(h, l.ffn_up_shexp, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SWIGLU,
                                                LLM_FFN_SEQ, il);
                    cb(sh, "ffn_shexp", il);
                    out = ovra_add(ctx0, out, sh);
                    cb(out, "ffn_out", il);
                }
            } else {
                out = build_ffn(h, l.ffn_up, l.ffn_up_b, nullptr, l.ffn_gate, l.ffn_gate_b, nullptr, l.ffn_down,
                                l.ffn_down_b, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(out, "ffn_out", il);
            }
            // The feed-forward branch is scaled before the residual joins, by the same rule as
            // attention; scaling after the addition would shrink the whole stream at each layer.
            if (rs != 0.0f) out = ovra_scale(ctx0, out, rs);
            out = ovra_add(ctx0, out, ffn_inp);
            cb(out, "ffn_out", il);
            // The control vector goes in after both residual additions, and its result is the next
            // layer's input.
            x = build_cvec(out, il);
            cb(x, "l_out", il);
        }
        ovra_tensor* cur = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embeddings are the normed states before the output head, so the logit scale does not
        // touch them.
        res->t_embd = cur;
        // Division by the logit scale, written as a multiplication: a scale of 8 multiplies the
        // logits by 0.125. The loader has already refused 0 and non-finite values.
        cur = ovra_scale(ctx0, build_lora_mm(model.output, cur), 1.0f / hparams.f_logit_scale);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_granite_swa::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}

// The hierarchical recurrent text decoder: a low-level and a high-level stack
// of layers applied in nested cycles, one cache slot per stack visit.
#include "archs-gi.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Loads and runs a decoder in which two small stacks of layers are visited repeatedly, so a few
// stored layers fill many layer slots. Loading checks that the cycle counts account for exactly
// n_layer slots, creates the weights of each stack once and copies the layer entries into the
// slots of the later visits. The graph then walks the slots in the same order, using base index m
// * (k + c * (l + 1)) for visit k of cycle c. The loader and the graph must agree on this formula,
// or a visit would run with the other stack's weights.
void murel_model_hrm_text::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key_u32(LLM_KV_HRM_LAYERS_PER_STACK, hp.n_hrm_layers_per_stack);
    ml.get_key_u32(LLM_KV_HRM_H_CYCLES, hp.n_hrm_h_cycles);
    ml.get_key_u32(LLM_KV_HRM_L_CYCLES, hp.n_hrm_l_cycles);
    ml.get_key_bool(LLM_KV_HRM_PREFIX_LM, hp.hrm_prefix_lm, false);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    if (!std::isfinite(hp.f_embedding_scale)) refuse(*this, "the embedding scale must be finite");
    const uint32_t m = hp.n_hrm_layers_per_stack, h = hp.n_hrm_h_cycles, l = hp.n_hrm_l_cycles;
    // A zero count would leave a stack or a cycle empty.
    if (m == 0 || h == 0 || l == 0) {
        refuse(*this, murel_format("layers_per_stack %u, h_cycles %u and l_cycles %u must all be at least 1", m, h, l));
    }
    // Each cycle visits the low-level stack l times and the high-level stack once. With m = 2, l =
    // 3 and h = 2 that makes 2 * 4 * 2 = 16 slots. The factors are widened so that the product is
    // not cut to 32 bits.
    const unsigned long long slots = (unsigned long long)m * (unsigned long long)(l + 1) * h;
    // Equality with n_layer keeps each slot index of the loops below inside the layer table. The
    // bound on l also rejects the largest 32-bit value, for which l + 1 would wrap to 0.
    if (!(m < hp.n_layer()) || h > 256 || l >= 512 || slots != hp.n_layer()) {
        throw std::runtime_error(murel_format(
            "hrm: cache-slot count %llu (layers_per_stack %u, h_cycles %u, l_cycles %u) does not match block_count %u",
            slots, m, h, l, hp.n_layer()));
    }
    check_heads(*this, false);
    check_head_sizes(*this, true);
    type = hp.n_embd == 1536 ? size_label("1B") : 0;
}

void murel_model_hrm_text::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n = hp.n_embd, q = int64_t(hp.n_head(0)) * hp.n_embd_head_k(0), F = hp.n_ff(0);
    const uint32_t m = hp.n_hrm_layers_per_stack, h = hp.n_hrm_h_cycles, l = hp.n_hrm_l_cycles;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, n_vocab(*this)}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n, n_vocab(*this)}, TENSOR_FLAG_OPTIONAL);
    // Without an output matrix of its own, the head is tied to another tensor by the helper.
    if (!output) create_tied_head(*this);
    // A single vector of size n, so the low-level state starts out the same for each token
    // position.
    z_l_init = create_tensor(tn(arch, LLM_TENSOR_HRM_Z_L_INIT, nullptr, 0), {n}, 0);
    for (uint32_t c = 0; c < h; c++) {
        for (uint32_t k = 0; k <= l; k++) {
            // First slot of this visit. With m = 2 and l = 3, cycle 0 starts its visits at slots
            // 0, 2, 4 and 6, and cycle 1 at 8, 10, 12 and 14; the last of each four is the
            // high-level stack.
            const uint32_t base = m * (k + c * (l + 1));
            // Only the first visit of each stack reads tensors. Since l is at least 1, k == 0 and
            // k == l are never the same visit.
            const bool create = c == 0 && (k == 0 || k == l);
            for (uint32_t i = 0; i < m; i++) {
                murel_layer& dst = layers[base + i];
                if (!create) {
                    // A repeated visit copies the layer entry, and with it the tensor pointers, so
                    // the weights are shared. The source is already filled: low-level visits copy
                    // from slot 0 on, and high-level visits from slot m * l on, which cycle 0
                    // created.
                    dst = layers[(k == l ? m * l : 0) + i];
                    continue;
                }
                // File layers and slots are numbered differently, as the file holds just 2 * m
                // layers. With m = 2 and l = 3, slots 6 and 7 take their weights from file layers
                // 2 and 3.
                const int f = int(k == 0 ? i : m + i);  // the file layer
                create_tensor_qkv(dst, f, n, q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
                dst.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", f), {n, q}, 0);
                dst.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", f), {q, n}, 0);
                create_swiglu(*this, dst, f, F);
            }
        }
    }
}

// Unrolls the cycles into one graph. The constructor must set inp_pos and inp_attn before the
// first call of build_hrm_stack, which reads both.
struct murel_model_hrm_text::graph : llm_graph_context {
    llm_graph_input_attn_kv* inp_attn = nullptr;
    ovra_tensor* inp_pos = nullptr;

    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const murel_model_hrm_text& mm = static_cast<const murel_model_hrm_text&>(model);
        const uint32_t m = hparams.n_hrm_layers_per_stack, h = hparams.n_hrm_h_cycles, l = hparams.n_hrm_l_cycles;
        ovra_tensor* zH = build_inp_embd(model.tok_embd, 1.0f);
        inp_pos = build_inp_pos();
        inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        // The low-level state is set once, before the cycles, and each later cycle goes on from
        // where the last one left it.
        ovra_tensor* zL = mm.z_l_init;
        for (uint32_t c = 0; c < h; c++) {
            // The low-level stack refines zL l times while zH stays fixed; then one high-level
            // visit turns their sum into the new zH.
            for (uint32_t k = 0; k < l; k++) zL = build_hrm_stack(ovra_add(ctx0, zH, zL), m * (k + c * (l + 1)));
            zH = build_hrm_stack(ovra_add(ctx0, zH, zL), m * (l + c * (l + 1)));
        }
        // Rows are picked only here, not in the last layer: each stack visit attends over the
        // positions of the batch, so dropping rows earlier would starve a later visit.
        ovra_tensor* cur = ovra_get_rows(ctx0, zH, inp_out_ids);
        cb(cur, "result_norm", -1);
        // No final norm is applied here, because build_hrm_stack has already normalised zH.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }

    // One stack of m layers from cache slot `first`; returns its normalised output.
    ovra_tensor* build_hrm_stack(ovra_tensor* x, uint32_t first) {
        const int64_t d = n_embd_head_v;
        const uint32_t m = hparams.n_hrm_layers_per_stack;
        for (uint32_t i = 0; i < m; i++) {
            // The slot number, not i, selects the cache entry, so repeated visits with the same
            // weights keep separate keys and values.
            const int s = int(first + i);
            const murel_layer& ly = model.layers[size_t(s)];
            res->t_layer_inp[size_t(s)] = x;
            // The norms in this stack take no weight tensor, which is why the loader creates none
            // for them.
            ovra_tensor* r = build_norm(x, nullptr, nullptr, LLM_NORM_RMS, s);
            cb(r, "attn_norm", s);
            // The gate is computed from the same normed input as Q, K and V, and has the full
            // width of the joined heads, q.
            ovra_tensor* gate = build_lora_mm(ly.attn_gate, r);
            cb(gate, "attn_gate_proj", s);
            llm_qkv qkv = build_qkv(ly, r, d, hparams.n_head(0), hparams.n_head_kv(0), s);
            // Every visit of a stack layer rotates as that stack layer does.
            qkv.q = build_rope(qkv.q, inp_pos, int(i));
            qkv.k = build_rope(qkv.k, inp_pos, int(i));
            cb(qkv.q, "Qcur", s);
            cb(qkv.k, "Kcur", s);
            // The output projection is left out of this call, because the gate has to multiply the
            // joined heads before ly.wo mixes them.
            ovra_tensor* a = build_attn(inp_attn, nullptr, nullptr, nullptr, qkv.q, qkv.k, qkv.v, nullptr, nullptr,
                                        nullptr, 1.0f / std::sqrt(float(d)), s);
            cb(a, "attn_pregate", s);
            ovra_tensor* g = ovra_sigmoid(ctx0, gate);
            cb(g, "attn_gate_sigmoid", s);
            // The sigmoid lies between 0 and 1, so the gate can only damp a component: 2.0 under a
            // gate of 0.25 becomes 0.5.
            a = ovra_mul(ctx0, a, g);
            cb(a, "attn_gated", s);
            ovra_tensor* o = build_lora_mm(ly.wo, a);
            cb(o, "attn_out", s);
            ovra_tensor* y = ovra_add(ctx0, o, x);
            cb(y, "attn_add", s);
            ovra_tensor* fn = build_norm(y, nullptr, nullptr, LLM_NORM_RMS, s);
            cb(fn, "ffn_norm", s);
            ovra_tensor* f = build_ffn(fn, ly.ffn_up, nullptr, nullptr, ly.ffn_gate, nullptr, nullptr, ly.ffn_down,
                                       nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, s);
            cb(f, "ffn_out", s);
            ovra_tensor* z = ovra_add(ctx0, f, y);
            cb(z, "ffn_add", s);
            x = build_cvec(z, s);
            cb(x, "l_out", s);
        }
        // The sum of residuals is normed once more, so the states the two stacks exchange keep a
        // bounded scale from visit to visit.
        x = build_norm(x, nullptr, nullptr, LLM_NORM_RMS, int(first));
        cb(x, "stack_norm", int(first));
        return x;
    }
};

void murel_model_hrm_text::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }

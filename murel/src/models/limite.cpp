// The sliding-window decoder whose layers may mix earlier layer inputs by
// per-token weights, with value embeddings, XSA and sigmoid logit capping.
#include "archs-di.h"
#include "archs-jz4.h"
#include "archs-mq.h"
#include "graph-helpers.h"

#include "murel-graph-context.h"
#include "murel-impl.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <vector>

using murel_mq::refuse;
using murel_mq::tn;

// Takes a decoder from file to graph: sizes are read and checked, tensors are created to fit them,
// batches are screened for token ids, and a constructor builds the graph. The tap table read at
// load decides which layers get mixing weights, and the graph then branches on whether a tensor
// exists rather than on the table. The tensor step fills one extra record a layer that the graph
// reads, so it has to run before a build. Token ids feed two lookups, the usual embeddings and a
// value table whose rows are reused by the layers that carry a gate for them.
void murel_model_limite::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale);
    ml.get_key_f32(LLM_KV_ATTENTION_XSA_EPSILON, hp.f_xsa_eps, false);
    ml.get_arr_f32_3(LLM_KV_FINAL_LOGIT_SIGMOID_CAPPING, hp.final_logit_sigmoid_capping, false);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    murel_di::load_swa_layers(*this, ml, 4, false);
    // Rotation follows the window flags, so a layer marked for the window is also marked to
    // rotate. The loop covers the full array, so entries past the layer count are set as well.
    for (uint32_t i = 0; i < MUREL_MAX_LAYERS; i++) hp.rope_pattern[i] = hp.swa_layers[i];
    // All ones reads as -1 when taken as int32_t, so a slot that stays unset tests as negative,
    // which the checks below take to mean a layer without mixing.
    hp.mudd_tap_indices.fill(uint32_t(-1));
    ml.get_key_u32(LLM_KV_MUDD_TAP_COUNT, hp.n_mudd_taps, false);
    if (hp.n_mudd_taps != 0) {
        // The table needs one entry per layer and tap, so 48 layers with 4 taps take 192. The
        // product is formed in 64 bits because a 32-bit one could wrap and pass the test, and the
        // separate test on the tap count still bounds it when the layer count is 0.
        if (hp.n_mudd_taps > MUREL_MAX_LAYERS || uint64_t(hp.n_layer()) * hp.n_mudd_taps > MUREL_MAX_LAYERS) {
            throw std::runtime_error(murel_format(
                "invalid limite mudd config: n_layer (%u) * n_mudd_taps (%u) exceeds MUREL_MAX_LAYERS (%d)",
                hp.n_layer(), hp.n_mudd_taps, MUREL_MAX_LAYERS));
        }
        ml.get_key_u32(LLM_KV_MUDD_FEED_FORWARD_LENGTH, hp.n_ff_mudd);
        ml.get_arr_u32_512(LLM_KV_MUDD_TAP_INDICES, hp.mudd_tap_indices);
    }
    type = hp.n_layer() == 48 ? murel_mq::size_label("1B") : 0;

    murel_mq::require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    if (!std::isfinite(hp.f_attention_scale)) {
        refuse(*this, murel_format("the attention scale must be finite, got %g", double(hp.f_attention_scale)));
    }
    // Written as a negated comparison so that NaN, which fails every ordering test, is refused
    // too. Zero is accepted because the graph raises the epsilon to FLT_MIN before using it.
    if (!(hp.f_xsa_eps >= 0.0f) || !std::isfinite(hp.f_xsa_eps)) {
        refuse(*this, murel_format("the XSA epsilon must be a finite number of at least 0, got %g",
                                   double(hp.f_xsa_eps)));
    }
    // Zero passes here, since the graph reads a zero first or third value as no capping.
    for (float c : hp.final_logit_sigmoid_capping) {
        if (!std::isfinite(c)) refuse(*this, murel_format("the logit cap holds %g, not a finite number", double(c)));
    }
    murel_di::require_window(*this);
    murel_mq::check_heads(*this, false);
    // The graph shapes keys, values and value embeddings with a single head size, so the two sizes
    // must agree.
    if (hp.n_embd_head_k(0) != hp.n_embd_head_v(0)) {
        refuse(*this, murel_format("n_embd_head == hparams.n_embd_head_v() does not hold (%u, %u)",
                                   hp.n_embd_head_k(0), hp.n_embd_head_v(0)));
    }
    // A layer mixes only inputs already computed: the embeddings up to its own.
    for (uint32_t il = 0; il < hp.n_layer() && hp.n_mudd_taps != 0; il++) {
        // A negative first tap marks the layer as unmixed, and its other slots are then not looked
        // at.
        if (tap(il, 0) < 0) continue;
        for (uint32_t j = 0; j < hp.n_mudd_taps; j++) {
            const int32_t t = tap(il, j);
            // Layer 3 may tap inputs 0, 1, 2 and 3, since its own input is recorded before mixing;
            // tap 4 is refused, and so is a negative slot after a valid first one. The graph
            // indexes its list of inputs with these numbers without a further check.
            if (t < 0 || t > int32_t(il)) {
                refuse(*this, murel_format("layer %u: tap %u reads layer input %d, outside 0 .. %u", il, j, t, il));
            }
        }
    }
}

void murel_model_limite::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n = hp.n_embd, V = murel_mq::n_vocab(*this);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, V}, 0);
    // One table serves all layers. Its rows have the value width of layer 0, which the graph
    // splits into one slice a KV head.
    value_embd = create_tensor(tn(arch, LLM_TENSOR_VALUE_EMBD, "weight"), {int64_t(hp.n_embd_v_gqa(0)), V}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n, V}, TENSOR_FLAG_OPTIONAL);
    // Without an output matrix of its own the model ties it to the token embeddings; the duplicate
    // flag is there because that tensor was already created above.
    if (!output) output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, V}, TENSOR_FLAG_DUPLICATE);
    // Resets each layer's record, so a tensor not created below stays null and the graph skips its
    // step.
    extra.assign(hp.n_layer(), {});
    const int opt = TENSOR_FLAG_OPTIONAL;
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        extra_layer& x = extra[i];
        const int il = int(i);
        const int64_t n_q = int64_t(hp.n_embd_head_k(i)) * hp.n_head(i);
        create_tensor_qkv(l, il, n, n_q, hp.n_embd_k_gqa(i), hp.n_embd_v_gqa(i), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n}, 0);
        l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n, int64_t(hp.n_head(i))}, opt);
        // This gate has one output a KV head because it scales values, while the attention gate
        // and the XSA factors have one a query head because they act on attention results.
        x.ve_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_VE_GATE, "weight", il), {n, int64_t(hp.n_head_kv(i))}, opt);
        x.xsa_alpha = create_tensor(tn(arch, LLM_TENSOR_ATTN_XSA_ALPHA, "weight", il), {int64_t(hp.n_head(i))}, opt);
        // A single number that broadcasts over the whole residual stream; the graph multiplies by
        // it unconditionally, so it is not optional.
        l.attn_resid_scale = create_tensor(tn(arch, LLM_TENSOR_ATTN_RESID_SCALE, "weight", il), {1}, 0);
        l.ffn_resid_scale = create_tensor(tn(arch, LLM_TENSOR_FFN_RESID_SCALE, "weight", il), {1}, 0);
        murel_mq::create_swiglu(*this, l, il, hp.n_ff(i));
        // The same test as in the load check, so mixing tensors exist just for layers whose taps
        // were verified.
        if (hp.n_mudd_taps != 0 && tap(i, 0) >= 0) {
            // Two sets of weights come out of one projection, the first for the attention input
            // and the second for the residual: 4 taps give 8 outputs.
            const int64_t w = 2 * int64_t(hp.n_mudd_taps);
            x.mudd_down = create_tensor(tn(arch, LLM_TENSOR_MUDD_DOWN, "weight", il), {n, int64_t(hp.n_ff_mudd)}, 0);
            x.mudd_up = create_tensor(tn(arch, LLM_TENSOR_MUDD_UP, "weight", il), {int64_t(hp.n_ff_mudd), w}, 0);
            x.mudd_up_b = create_tensor(tn(arch, LLM_TENSOR_MUDD_UP, "bias", il), {w}, 0);
        }
    }
}

// The value table can only be indexed by token id, so a batch of embedding rows is turned down.
// The reason is written only on refusal, and the graph constructor throws on the same condition.
bool murel_model_limite::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    if (ubatch.token) return true;
    why = "limite: value embeddings need token ids, not embedding rows";
    return false;
}

struct murel_model_limite::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const murel_model_limite& m = static_cast<const murel_model_limite&>(model);
        const murel_hparams& hp = hparams;
        const int64_t hd = hp.n_embd_head_k(0);
        if (hd != int64_t(hp.n_embd_head_v(0))) OVRA_ABORT("n_embd_head == hparams.n_embd_head_v()");
        const int64_t nkv0 = hp.n_head_kv(0);
        ovra_tensor* emb = build_inp_embd(model.tok_embd, 1.0f);
        if (!res->t_tokens) throw std::runtime_error("limite: value embeddings need token ids");
        // Looked up once for the whole batch and shaped as head size, KV heads, tokens, so that it
        // lines up with each gated layer's value tensor.
        ovra_tensor* ve = ovra_reshape_3d(ctx0, ovra_get_rows(ctx0, m.value_embd, res->t_tokens), hd, nkv0, n_tokens);
        cb(ve, "inp_ve", -1);
        // The normed embeddings, not the raw ones, become layer input 0, which is what tap 0
        // refers to.
        ovra_tensor* x = norm(emb);
        cb(x, "inp_norm", -1);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_out_ids = build_inp_out_ids();

        std::vector<ovra_tensor*> H;
        H.reserve(size_t(n_layer));
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const extra_layer& e = m.extra[size_t(il)];
            const uint32_t u = uint32_t(il);
            const int64_t nh = hp.n_head(u), nkv = hp.n_head_kv(u);
            // Must come before the mixing: tap il refers to this entry, and x is overwritten by
            // the mix right after.
            H.push_back(x);
            // Without mixing, the residual and the attention input are the same tensor; with it,
            // they are two sums over the same taps with separate weights.
            ovra_tensor* r = x;
            if (e.mudd_up) std::tie(x, r) = build_mudd(m, H, x, il);
            ovra_tensor* h = norm(x);
            cb(h, "attn_norm", il);
            llm_qkv p = build_qkv_ext(l, h, hd, nh, hd, nkv, hd, nkv, il, false);
            ovra_tensor* q = ovra_reshape_3d(ctx0, p.q, hd, nh, n_tokens);
            ovra_tensor* k = ovra_reshape_3d(ctx0, p.k, hd, nkv, n_tokens);
            ovra_tensor* v = ovra_reshape_3d(ctx0, p.v, hd, nkv, n_tokens);
            // The sigmoid gives one factor in 0 to 1 a KV head and token, and its leading
            // dimension of 1 spreads it over the head. The sum is made before attention, so both
            // the attention and the XSA step below work on the enriched values.
            if (e.ve_gate) {
                ovra_tensor* g = ovra_reshape_3d(ctx0, ovra_sigmoid(ctx0, build_lora_mm(e.ve_gate, h)), 1, nkv, n_tokens);
                v = ovra_add(ctx0, v, ovra_mul(ctx0, ve, g));
                cb(v, "Vcur_ve", il);
            }
            q = norm(q);
            k = norm(k);
            cb(q, "Qcur_normed", il);
            cb(k, "Kcur_normed", il);
            if (hp.has_rope(u)) {
                q = build_rope(q, inp_pos, il);
                k = build_rope(k, inp_pos, il);
            }
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            // The output projection is left out of this call, because the XSA step and the head
            // gates need the heads still separate; it is applied by hand further down.
            ovra_tensor* a = build_attn_kv_iswa(inp_attn, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr,
                                                nullptr, hp.f_attention_scale, il);
            cb(a, "attn_raw", il);
            if (e.xsa_alpha) {
                // Query heads sharing a KV head sit next to each other, so 8 heads over 2 KV heads
                // give G = 4, and the result is reshaped to pair each group with its own value
                // vector.
                const int64_t G = nh / nkv;
                // The divisor stays a normal float, so a zero value vector gives zero, not NaN.
                const float eps = std::max(hp.f_xsa_eps, FLT_MIN);
                ovra_tensor* vn = ovra_reshape_4d(ctx0, ovra_l2_norm(ctx0, ovra_cont(ctx0, v), eps), hd, 1, nkv, n_tokens);
                ovra_tensor* Y = ovra_reshape_4d(ctx0, a, hd, G, nkv, n_tokens);
                vn = ovra_repeat(ctx0, vn, Y);
                // Takes out the part of each head's output that points along the token's own
                // value. With output (3, 4), unit value (1, 0) and alpha 1, d is 3 and (0, 4)
                // remains; alpha 0.5 leaves (1.5, 4) and alpha 0 changes nothing.
                ovra_tensor* d = ovra_sum_rows(ctx0, ovra_mul(ctx0, Y, vn));
                ovra_tensor* alpha = ovra_reshape_4d(ctx0, e.xsa_alpha, 1, G, nkv, 1);
                Y = ovra_sub(ctx0, Y, ovra_mul(ctx0, vn, ovra_mul(ctx0, d, alpha)));
                cb(Y, "attn_xsa", il);
                a = Y;
            }
            a = ovra_reshape_3d(ctx0, a, hd, nh, n_tokens);
            if (l.attn_gate) {
                ovra_tensor* g = ovra_reshape_3d(ctx0, ovra_sigmoid(ctx0, build_lora_mm(l.attn_gate, h)), 1, nh, n_tokens);
                a = ovra_mul(ctx0, a, g);
                cb(a, "attn_gated", il);
            }
            ovra_tensor* o = build_lora_mm(l.wo, ovra_reshape_2d(ctx0, a, hd * nh, n_tokens), l.wo_s);
            cb(o, "attn_out", il);
            // In the last layer only the rows wanted as output go on. The residual must be cut
            // with the same ids as the attention output, or the two would no longer match in the
            // sum below.
            if (il == n_layer - 1 && inp_out_ids) {
                o = ovra_get_rows(ctx0, o, inp_out_ids);
                r = ovra_get_rows(ctx0, r, inp_out_ids);
            }
            // The learned scale sits on the residual stream, not on the branch; the feed-forward
            // sum below does the same.
            ovra_tensor* y = ovra_add(ctx0, ovra_mul(ctx0, r, l.attn_resid_scale), o);
            cb(y, "attn_resid", il);
            ovra_tensor* t = norm(y);
            cb(t, "ffn_norm", il);
            ovra_tensor* f = build_ffn(t, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                                       nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(f, "ffn_out", il);
            x = build_cvec(ovra_add(ctx0, ovra_mul(ctx0, y, l.ffn_resid_scale), f), il);
            cb(x, "l_out", il);
        }
        ovra_tensor* out = norm(x);
        cb(out, "result_norm", -1);
        res->t_embd = out;
        out = build_lora_mm(model.output, out, model.output_s);
        const float A = hp.final_logit_sigmoid_capping[0], B = hp.final_logit_sigmoid_capping[1];
        const float C = hp.final_logit_sigmoid_capping[2];
        // Computes A * sigmoid((logit + B) / C), which keeps logits between 0 and A for a positive
        // A. With A = 20, B = 1 and C = 2, a logit of 3 becomes 20 * sigmoid(2), about 17.6. C is
        // a divisor and A = 0 would flatten all logits, so a zero in either one turns the cap off.
        if (A != 0.0f && C != 0.0f) {
            out = ovra_scale(ctx0, ovra_sigmoid(ctx0, ovra_scale_bias(ctx0, out, 1.0f / C, B / C)), A);
        }
        cb(out, "result_output", -1);
        res->t_logits = out;
        ovra_build_forward_expand(gf, out);
    }

    // A norm without a learned weight, which is why the tensor step creates no norm tensors.
    ovra_tensor* norm(ovra_tensor* t) const { return ovra_rms_norm(ctx0, t, hparams.f_norm_rms_eps); }

    // The attention input and the residual stream of layer il, each a per-token
    // weighted sum of the tapped layer inputs.
    std::pair<ovra_tensor*, ovra_tensor*> build_mudd(const murel_model_limite& m, const std::vector<ovra_tensor*>& H,
                                                     ovra_tensor* x, int il) const {
        const extra_layer& e = m.extra[size_t(il)];
        const int64_t nt = hparams.n_mudd_taps;
        // A small bottleneck network on the layer's normed input yields the mixing weights. They
        // get no softmax, so they may be negative and need not sum to 1.
        ovra_tensor* w = ovra_gelu_erf(ctx0, build_lora_mm(e.mudd_down, norm(x)));
        w = ovra_add(ctx0, build_lora_mm(e.mudd_up, w), e.mudd_up_b);
        cb(w, "mudd_w", il);
        // Stacks the tapped inputs along a new middle dimension, giving embedding width, taps,
        // tokens.
        ovra_tensor* S = nullptr;
        for (int64_t j = 0; j < nt; j++) {
            ovra_tensor* t3 = ovra_reshape_3d(ctx0, H[size_t(m.tap(uint32_t(il), uint32_t(j)))], n_embd, 1, n_tokens);
            S = S ? ovra_concat(ctx0, S, t3, 1) : t3;
        }
        auto mix = [&](int64_t half) {
            // Selects one half of each token's weights while still stepping by the full column:
            // with 4 taps, half 0 reads entries 0 to 3 and half 1 reads 4 to 7.
            ovra_tensor* c = ovra_view_2d(ctx0, w, nt, n_tokens, w->nb[1], size_t(half * nt) * ovra_element_size(w));
            if (nt == 4) return ovra_reshape_2d(ctx0, ovra_dsv4_hc_pre(ctx0, S, ovra_cont(ctx0, c)), n_embd, n_tokens);
            ovra_tensor* p = ovra_mul(ctx0, S, ovra_reshape_3d(ctx0, ovra_cont(ctx0, c), 1, nt, n_tokens));
            // The row sum adds along the first dimension, so the tap dimension has to be moved
            // there first.
            p = ovra_cont(ctx0, ovra_permute(ctx0, p, 1, 0, 2, 3));
            return ovra_reshape_2d(ctx0, ovra_sum_rows(ctx0, p), n_embd, n_tokens);
        };
        ovra_tensor* a = mix(0);
        cb(a, "mudd_attn", il);
        ovra_tensor* r = mix(1);
        cb(r, "mudd_resid", il);
        return {a, r};
    }
};

void murel_model_limite::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }

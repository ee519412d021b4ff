// The talkie decoder: norms without weights but a gain on each query head,
// every layer adding back a scaled copy of the normalised input embedding,
// and logits scaled by a stored factor.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Reads the norm epsilon and the logit scale and checks both before a tensor is created. A size
// label is given for 40 layers only; other depths load with type 0.
void murel_model_talkie::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // Every logit is multiplied by the scale.
    if (!std::isfinite(hp.f_logit_scale)) refuse(*this, murel_format("logit scale %g is not finite", double(hp.f_logit_scale)));
    check_heads(*this, false);
    check_head_sizes(*this, true);
    type = hp.n_layer() == 40 ? size_label("13B") : 0;
}

// Creates no norm weights for the layers or the output, as the graph normalises with null weights;
// the query gain is the one exception. Heads may be wider or narrower in total than n_embd: Q maps
// n_embd to n_q and wo maps n_q back.
void murel_model_talkie::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(), gqa = hp.n_embd_v_gqa(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab(*this)}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        create_tensor_qkv(l, il, n_embd, n_q, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, 0);
        // The leading 1 makes the gain broadcast over a head. Against queries shaped {head width,
        // n_head, n_tokens}, each head's whole vector is multiplied by a single number.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {1, int64_t(hp.n_head())}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
        // A single number a layer, the weight of the input embedding in that layer's output.
        l.layer_out_scale = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il), {1}, 0);
    }
}

// Carries two tensors through the layers: s, the running state, and e, the normalised input
// embedding. Each layer adds to s its attention, its feed-forward result and a scaled e.
struct murel_model_talkie::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t hd = n_embd_head_k;
        // Normalised once and kept: e is both the first state and the source of every later skip
        // term, so the loop must not change its values.
        ovra_tensor* e = build_norm(build_inp_embd(model.tok_embd), nullptr, nullptr, LLM_NORM_RMS, -1);
        cb(e, "inp_norm", -1);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        // After the RMS norms, K has a length of about sqrt(hd) in each head, and so has Q before
        // its gain. With hd = 64 both lengths are 8, their product is at most 64, and the factor
        // 1/8 brings that to 8 times the gain.
        const float kq_scale = 1.0f / std::sqrt(float(hd));
        ovra_tensor* s = e;
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            ovra_tensor* cur = build_norm(s, nullptr, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv p = build_qkv(l, cur, hd, n_head, n_head_kv, il);
            ovra_tensor* q = build_rope(p.q, inp_pos, il);
            ovra_tensor* k = build_rope(p.k, inp_pos, il);
            // The norm runs over the first dimension, the width of one head, so Q and K must still
            // be split into heads here. V is neither rotated nor normalised.
            q = build_norm(q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);  // one gain a head
            cb(q, "Qcur_norm", il);
            k = build_norm(k, nullptr, nullptr, LLM_NORM_RMS, il);
            cb(k, "Kcur_norm", il);
            cb(p.v, "Vcur", il);
            cur = build_attn(inp_attn, l.wo, nullptr, l.wo_s, q, k, p.v, nullptr, nullptr, nullptr, kq_scale, il);
            cb(cur, "attn_out", il);
            // Three tensors are cut to the output rows, not two: e is still needed for this
            // layer's skip term and must match the others row for row. Overwriting e is harmless
            // because no later layer reads it.
            if (il == int(n_layer) - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                s = ovra_get_rows(ctx0, s, inp_out_ids);
                e = ovra_get_rows(ctx0, e, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, s);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, nullptr, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                            l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            // The skip starts from the input embedding e, not from the state s, which has its own
            // residual in ffn_inp.
            ovra_tensor* skip = ovra_mul(ctx0, e, l.layer_out_scale);
            cb(skip, "embd_skip", il);
            cur = build_cvec(ovra_add(ctx0, ovra_add(ctx0, cur, ffn_inp), skip), il);
            cb(cur, "l_out", il);
            s = cur;
        }
        ovra_tensor* y = build_norm(s, nullptr, nullptr, LLM_NORM_RMS, -1);
        cb(y, "result_norm", -1);
        // The embedding result is the normalised state before the head; the logit scale touches
        // only the logits.
        res->t_embd = y;
        ovra_tensor* logits = ovra_scale(ctx0, ovra_mul_mat(ctx0, model.output, y), hparams.f_logit_scale);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

void murel_model_talkie::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }

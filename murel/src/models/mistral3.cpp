// The Mistral 3 decoder: optional attention-temperature scaling, dense or
// expert feed-forward per layer, and a delay embedding that rescales the
// normalised input of every dense feed-forward block.
#include "archs-mq3.h"

#include "murel-graph-context.h"

#include <vector>

using namespace murel_mq;

// Reads and checks the sizes of a decoder, creates its tensors and builds its compute graph. The
// hyperparameters decide which tensors are asked for, and the graph then takes its branches
// largely from which tensor pointers are set, so a change to one step usually needs a matching
// change in the others. In the graph each layer runs attention and then a feed-forward block, both
// with a residual add. A sinusoidal vector made from the delay setting is an extra input when
// layer 0 carries the adaptive tensors.
void murel_model_mistral3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // These three keys may be missing from the file, so the fields keep the values they already
    // had.
    ml.get_key_f32(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hp.f_attn_temp_scale, false);
    ml.get_key_f32(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul, false);
    ml.get_key_u32(LLM_KV_REALTIME_DELAY_TOKENS, hp.n_realtime_delay, false);
    hp.f_attn_temp_offset = 0.0f;
    // A scale of 0 means the feature is off, and the graph tests the same value before it builds
    // the scale input. When it is on, the floor is the original YaRN context length, and a zero
    // length stops the load here.
    if (hp.f_attn_temp_scale != 0.0f) {
        hp.n_attn_temp_floor_scale = hp.n_ctx_orig_yarn;
        if (hp.n_attn_temp_floor_scale == 0) {
            throw std::runtime_error("invalid n_ctx_orig_yarn for attention temperature scaling");
        }
    }

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, true);
    if (hp.n_expert > 0) check_experts(*this, "");
    // The layer count only selects a display label; an unlisted count gets type 0 and still loads.
    switch (hp.n_layer()) {
        case 26: type = size_label("3B"); break;
        case 34: type = size_label("8B"); break;
        case 40: type = size_label("14B"); break;
        default: type = 0;
    }
}

void murel_model_mistral3::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    // The query width is head size times head count and need not equal n_embd: 32 heads of 128
    // give 4096 even where n_embd is 3072.
    const int64_t n_embd = hp.n_embd, d_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    const int64_t n_ff = hp.n_ff(0), r = hp.n_rot(0), x = hp.n_expert, sh = hp.n_ff_shexp;
    const bool longrope = hp.rope_scaling_type_train == MUREL_ROPE_SCALING_TYPE_LONGROPE;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Used for the rope tensors alone: layer 0 creates them, and later layers ask for them
        // with the duplicate flag.
        const int dup = i == 0 ? 0 : TENSOR_FLAG_DUPLICATE;
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, d_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0));
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, TENSOR_FLAG_OPTIONAL);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        const std::string ada = tn(arch, LLM_TENSOR_FFN_NORM_ADA_DOWN, "weight", il).str();
        // The bottleneck width c comes from the stored tensor's own shape, as no key holds it.
        // With n_embd 3072 and c 32, down is {3072, 32} and up is {32, 3072}. If the down tensor
        // is absent both pointers stay unset; if it is present, up is required too.
        if (const ovra_tensor* meta = ml.get_tensor_meta(ada)) {
            const int64_t c = meta->ne[1];
            l.ffn_norm_ada_down = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM_ADA_DOWN, "weight", il), {n_embd, c}, 0);
            l.ffn_norm_ada_up = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM_ADA_UP, "weight", il), {c, n_embd}, 0);
        }
        // Rotary embedding turns dimensions in pairs, so there is one factor per pair: n_rot 128
        // gives 64 entries.
        if (longrope) {
            l.rope_long = create_tensor(tn(arch, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il), {r / 2},
                                        TENSOR_FLAG_OPTIONAL | dup);
            l.rope_short = create_tensor(tn(arch, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il), {r / 2},
                                         TENSOR_FLAG_OPTIONAL | dup);
        } else {
            l.rope_freqs =
                create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {r / 2}, TENSOR_FLAG_OPTIONAL | dup);
        }
        if (x > 0) {
            // Required, because the graph chooses the expert branch by testing this pointer.
            l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
            l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, n_ff, x},
                                            TENSOR_FLAG_OPTIONAL);
            l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {n_ff, n_embd, x}, 0);
            l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, n_ff, x}, 0);
            if (sh > 0) {
                l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, sh}, 0);
                l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, sh}, 0);
                l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {sh, n_embd}, 0);
            }
        } else {
            create_swiglu(*this, l, il, n_ff);
            l.ffn_gate_b = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "bias", il), {n_ff}, TENSOR_FLAG_OPTIONAL);
            l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, TENSOR_FLAG_OPTIONAL);
            l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, TENSOR_FLAG_OPTIONAL);
        }
    }
}

// The sinusoidal embedding of the delay, fixed for the graph's life.
struct murel_model_mistral3::input_t_cond : llm_graph_input_i {
    void set_input(const murel_ubatch*) override {
        // Copies n_embd floats, the byte size of the tensor, so values must hold at least that
        // many.
        ovra_backend_tensor_set(t_cond, values.data(), 0, ovra_nbytes(t_cond));
    }
    // The vector depends on n_embd and the delay setting alone, not on the batch, so a reused
    // graph needs no new input.
    bool can_reuse(const llm_graph_params&) override { return true; }

    ovra_tensor* t_cond = nullptr;
    std::vector<float> values;
};

// The constructor does all the work: it adds the nodes and leaves its results in res and gf.
struct murel_model_mistral3::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        ovra_tensor* inp_attn_scale = hparams.f_attn_temp_scale != 0.0f ? build_inp_attn_scale() : nullptr;
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();

        ovra_tensor* t_cond = nullptr;
        // Layer 0 decides for the whole model: without the tensor there, t_cond stays null and no
        // layer is rescaled.
        if (model.layers[0].ffn_norm_ada_down) {
            auto in = std::make_unique<input_t_cond>();
            in->values.assign(size_t(n_embd), 0.0f);
            const int64_t half = n_embd / 2;
            for (int64_t i = 0; i < half; i++) {
                // Frequencies fall from 1 towards 1/10000; cosines fill the first half and sines
                // the second. With n_embd 4 and a delay of 6, i = 1 gives f = 0.01 and a = 0.06,
                // so values is about {0.960, 0.998, -0.279, 0.060}.
                const double f = std::exp(double(i) * (-std::log(10000.0)) / double(half));
                const double a = f * double(hparams.n_realtime_delay);
                in->values[size_t(i)] = float(std::cos(a));
                in->values[size_t(half + i)] = float(std::sin(a));
            }
            in->t_cond = ovra_new_tensor_1d(ctx0, OVRA_TYPE_F32, n_embd);
            ovra_set_input(in->t_cond);
            cb(in->t_cond, "inp_t_cond", -1);
            // Taken before the move below, which leaves in empty.
            t_cond = in->t_cond;
            res->add_input(std::move(in));
        }

        // A stored scale wins; 0 selects the usual 1/sqrt(d), about 0.088 for d = 128.
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(d));
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* h = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "attn_norm", il);
            llm_qkv qkv = build_qkv(l, h, d, n_head, n_head_kv, il);
            ovra_tensor* q = build_rope(qkv.q, inp_pos, il);
            ovra_tensor* k = build_rope(qkv.k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            // Scaling the query alone scales each query-key product, which changes the softmax
            // temperature and leaves the keys untouched.
            if (inp_attn_scale) {
                q = ovra_mul(ctx0, q, inp_attn_scale);
                cb(q, "Qcur_attn_temp_scaled", il);
            }
            ovra_tensor* cur =
                build_attn(inp_attn, l.wo, l.bo, l.wo_s, q, k, qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
            cb(cur, "attn_out", il);
            // Attention needs every token as key and value, so rows are dropped only after the
            // last attention. Both cur and inpL must be cut, or the residual add below would join
            // different row counts.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* t = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(t, "ffn_norm", il);
            ovra_tensor* f = nullptr;
            if (l.ffn_gate_inp) {
                f = build_moe_ffn(t, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr, n_expert,
                                  n_expert_used, LLM_FFN_SILU, true, hparams.expert_weights_scale,
                                  LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
                cb(f, "ffn_moe_out", il);
            } else {
                if (t_cond && l.ffn_norm_ada_down) {
                    ovra_tensor* m =
                        build_ffn(t_cond, l.ffn_norm_ada_down, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  l.ffn_norm_ada_up, nullptr, nullptr, nullptr, LLM_FFN_GELU_ERF, LLM_FFN_SEQ, il);
                    // This computes t * (1 + m), where m holds one value per channel and is the
                    // same for every token. An m of 0 leaves a channel unchanged, and 0.5
                    // multiplies it by 1.5.
                    t = ovra_add(ctx0, t, ovra_mul(ctx0, t, m));
                    cb(t, "ffn_norm_ada", il);
                }
                f = build_ffn(t, l.ffn_up, l.ffn_up_b, l.ffn_up_s, l.ffn_gate, l.ffn_gate_b, l.ffn_gate_s, l.ffn_down,
                              l.ffn_down_b, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(f, "ffn_out", il);
            }
            ovra_tensor* out = ovra_add(ctx0, f, ffn_inp);
            cb(out, "ffn_out", il);
            // Applied after the residual add, so the next layer and the final norm see the
            // adjusted state.
            inpL = build_cvec(out, il);
            cb(inpL, "l_out", il);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normalised state before the output head.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_mistral3::build_arch_graph(const llm_graph_params& params) const { graph g(params); }

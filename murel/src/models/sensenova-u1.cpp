// The sensenova_u1 decoder: maincoder's tensors, heads normed in two halves
// and rotated in three spans (the first half by the sequence position, the
// last two quarters by two spatial coordinates at a base of their own), over
// a position input of four sections a token.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Sets up a decoder whose queries and keys are normalised and rotated by a position input of its
// own. The input object fills one tensor of consecutive position sections, the graph constructor
// takes views of the first three, and norm_rope rotates one span of each head by each view. Those
// views must exist before the layer loop starts. Values are neither normalised nor rotated.
void murel_model_sensenova_u1::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SPATIAL, freq_base_spatial);
    // The cache's position shift rotates with the multi-section kind, which needs its sections.
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The graph cuts each head into spans of h/2, h/4 and h/4 and uses the value head size for all
    // three projections. A size of 130 would give 65, 32 and 32, leaving one dimension unrotated.
    if (hp.n_embd_head_k(0) % 4 != 0 || hp.n_embd_head_v(0) != hp.n_embd_head_k(0)) {
        throw std::runtime_error("SenseNova U1 requires equal Q/K/V head sizes divisible by four");
    }
    type = hp.n_layer() == 42 ? size_label("8B") : 0;
}

// Text tokens carry their sequence position only; embedding rows all four sections.
struct llm_graph_input_pos_sensenova_u1 : llm_graph_input_pos {
    llm_graph_input_pos_sensenova_u1() : llm_graph_input_pos(4) {}
    void set_input(const murel_ubatch* ub) override {
        if (!ub || !ub->pos || !pos) return;
        const size_t n = size_t(ub->n_tokens) * 4;
        // With embedding input, ub->pos must already hold four full sections, which are copied
        // unchanged.
        if (ub->token == nullptr) {
            ovra_backend_tensor_set(pos, ub->pos, 0, n * sizeof(murel_pos));
            return;
        }
        // Positions 5, 6, 7 become 5, 6, 7 followed by nine zeros. A zero position rotates by
        // nothing, so text leaves the two spatial spans unchanged.
        std::vector<murel_pos> p(n, 0);
        std::copy(ub->pos, ub->pos + ub->n_tokens, p.begin());
        ovra_backend_tensor_set(pos, p.data(), 0, n * sizeof(murel_pos));
    }
};

struct murel_model_sensenova_u1::graph : llm_graph_context {
    const murel_model_sensenova_u1& m;
    // Views of the position sections, set by the constructor and read by norm_rope.
    ovra_tensor* sec[3] = {};

    // Rotates only n_dims dimensions starting at offset and passes the others through, which lets
    // norm_rope chain three calls on one tensor.
    ovra_tensor* rope_span(ovra_tensor* x, ovra_tensor* pos, int n_dims, int offset, float base) const {
        ovra_tensor* t = ovra_rope_ext(ctx0, x, pos, nullptr, n_dims, 2, int(cparams.n_ctx_orig_yarn), base, 1.0f,
                                       0.0f, 1.0f, 32.0f, 1.0f);
        if (offset > 0) ovra_rope_set_n_offs(t, offset);
        return t;
    }

    // Each half of every head normed by itself, then the three rotations.
    ovra_tensor* norm_rope(ovra_tensor* x, ovra_tensor* w) const {
        const int64_t h = x->ne[0], heads = x->ne[1];
        // The copy makes the data contiguous for the reshape. Splitting a head into two rows lets
        // the RMS norm treat each half alone, and w is split the same way so each half gets its
        // own weights.
        ovra_tensor* y = ovra_reshape_4d(ctx0, ovra_cont(ctx0, x), h / 2, 2, heads, n_tokens);
        y = ovra_mul(ctx0, ovra_rms_norm(ctx0, y, hparams.f_norm_rms_eps), ovra_reshape_2d(ctx0, w, h / 2, 2));
        y = ovra_reshape_3d(ctx0, y, h, heads, n_tokens);
        // With h 128, section 0 turns dimensions 0 to 63, section 1 turns 64 to 95 and section 2
        // turns 96 to 127.
        y = rope_span(y, sec[0], int(h / 2), 0, cparams.rope_freq_base);
        y = rope_span(y, sec[1], int(h / 4), int(h / 2), m.freq_base_spatial);
        return rope_span(y, sec[2], int(h / 4), int(h / 2 + h / 4), m.freq_base_spatial);
    }

    ovra_tensor* rms(ovra_tensor* x, ovra_tensor* w, const char* name, int il) const {
        ovra_tensor* y = ovra_mul(ctx0, ovra_rms_norm(ctx0, x, hparams.f_norm_rms_eps), w);
        cb(y, name, il);
        return y;
    }

    explicit graph(const llm_graph_params& params)
        : llm_graph_context(params), m(static_cast<const murel_model_sensenova_u1&>(model)) {
        const int64_t hd = n_embd_head_v;
        ovra_tensor* inpL = build_inp_embd(m.tok_embd);
        auto inp_pos = std::make_unique<llm_graph_input_pos_sensenova_u1>();
        // set_input writes four positions per token, so n_pos_per_embd() has to be 4 for the sizes
        // to agree.
        inp_pos->pos = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, int64_t(hparams.n_pos_per_embd()) * n_tokens);
        ovra_set_input(inp_pos->pos);
        for (int s = 0; s < 3; s++) {
            // Sections follow one another, n_tokens entries each; with 5 tokens section 2 starts
            // at byte 40.
            sec[s] = ovra_view_1d(ctx0, inp_pos->pos, n_tokens, size_t(s) * size_t(n_tokens) * sizeof(int32_t));
        }
        // Ownership moves to res here, so inp_pos must not be used afterwards; the views were
        // taken before.
        res->add_input(std::move(inp_pos));
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        const float kq_scale = 1.0f / std::sqrt(float(hd));
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = m.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* cur = rms(inpL, l.attn_norm, "attn_norm", il);
            llm_qkv p = build_qkv(l, cur, hd, n_head, n_head_kv, il);
            ovra_tensor* q = norm_rope(p.q, l.attn_q_norm);
            ovra_tensor* k = norm_rope(p.k, l.attn_k_norm);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(p.v, "Vcur", il);
            cur = build_attn(inp_attn, l.wo, l.bo, l.wo_s, q, k, p.v, nullptr, nullptr, nullptr, kq_scale, il);
            // Rows are selected after attention, so every token's key and value still take part.
            // The residual is cut with the same ids to keep the sum aligned.
            if (il == int(n_layer) - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = rms(ffn_inp, l.ffn_norm, "ffn_norm", il);
            cur = build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                            l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = rms(inpL, m.output_norm, "result_norm", -1);
        // The normalised state is recorded as the embedding result before the output head is
        // applied.
        res->t_embd = cur;
        output_head(*this, cur);
    }
};

void murel_model_sensenova_u1::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}

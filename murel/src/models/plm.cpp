// The PLM decoder: compressed key/value attention with a shared rotary key part and squared-ReLU feed-forward.
#include "archs-mq-graph.h"

using namespace murel_mq;

void murel_model_plm::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // A rank of 0 would leave no compressed part from which to expand keys and values.
    if (hp.n_lora_kv == 0) refuse(*this, "kv_lora_rank must be > 0");
    // The rotary part is the tail of each key head.
    if (hp.n_rot(0) > hp.n_embd_head_k(0)) {
        refuse(*this, murel_format("%u rotary dimensions exceed the key head size %u", hp.n_rot(0), hp.n_embd_head_k(0)));
    }
    // rotation works on pairs, from an even offset into the head
    if (hp.n_rot(0) % 2 != 0 || (hp.n_embd_head_k(0) - hp.n_rot(0)) % 2 != 0) {
        refuse(*this, murel_format("%u rotary dimensions of a key head of %u leave no even split", hp.n_rot(0),
                                   hp.n_embd_head_k(0)));
    }
    check_heads(*this, false);
    // keys and values come out with one head per query head, and the cache holds n_head_kv of them
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        // The expansion yields a key and a value for every query head, so a smaller KV head count
        // would not match what the graph hands to the cache.
        if (hp.n_head_kv(il) != hp.n_head(il)) {
            refuse(*this, murel_format("layer %u has %u KV heads for %u heads; they must be equal", il,
                                       hp.n_head_kv(il), hp.n_head(il)));
        }
    }
    type = hp.n_layer() == 32 ? size_label("1.8B") : 0;
}

void murel_model_plm::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, h = hp.n_head(0);
    const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0), n_rot = hp.n_rot(0);
    // Each key head is divided into nope values that do not rotate and n_rot that do. The checks
    // at load time keep nope from becoming negative; it may be 0.
    const int64_t nope = hk - n_rot, r = hp.n_lora_kv;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    create_tied_head(*this);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.wq = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q, "weight", il), {n_embd, h * hk}, 0);
        // One projection with two results per token: r compressed values and, behind them, the
        // n_rot rotary key values. The latter have no head factor because all heads share them.
        l.wkv_a_mqa = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), {n_embd, r + n_rot}, 0);
        // Covers only the r compressed values; the rotary part bypasses this norm.
        l.attn_kv_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), {r}, 0);
        // Expands the compressed part to a value head and the non-rotary key part for every head.
        // With h = 32, hv = 64 and nope = 32 that is 32 * 96 = 3072 outputs from r inputs.
        l.wkv_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_B, "weight", il), {r, h * (hv + nope)}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {h * hv, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {int64_t(hp.n_ff(0)), n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, int64_t(hp.n_ff(0))}, 0);
    }
}

struct murel_model_plm::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t hk = hparams.n_embd_head_k(0), hv = hparams.n_embd_head_v(0);
        // The same split as in the loader, and it has to stay the same, since the views below cut
        // the projections by these sizes.
        const int64_t n_rot0 = hparams.n_rot(0), nope = hk - n_rot0, r = hparams.n_lora_kv, h = hparams.n_head(0);
        const float kq_scale = 1.0f / std::sqrt(float(hk));

        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);

        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            ovra_tensor* q = ovra_mul_mat(ctx0, l.wq, cur);
            cb(q, "q", il);
            q = ovra_reshape_3d(ctx0, q, hk, h, n_tokens);
            cb(q, "q", il);

            ovra_tensor* kv_pe = ovra_mul_mat(ctx0, l.wkv_a_mqa, cur);
            cb(kv_pe, "kv_pe_compresseed", il);
            const size_t es = ovra_element_size(kv_pe);
            // A view of the first r values of each row; the row stride stays that of the full
            // projection, so the rotary values behind are skipped.
            ovra_tensor* kv_c = ovra_view_2d(ctx0, kv_pe, r, n_tokens, kv_pe->nb[1], 0);
            cb(kv_c, "kv_compressed", il);
            // Starts after the r compressed values. The head dimension is 1, which lets the
            // rotation treat it as a single head per token.
            ovra_tensor* k_pe = ovra_view_3d(ctx0, kv_pe, n_rot0, 1, n_tokens, kv_pe->nb[1], kv_pe->nb[1],
                                             size_t(r) * es);
            cb(k_pe, "k_pe", il);

            kv_c = build_norm(kv_c, l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(kv_c, "kv_compressed", il);
            ovra_tensor* kv = ovra_mul_mat(ctx0, l.wkv_b, kv_c);
            cb(kv, "kv", il);

            // Each head occupies one run of nope key values followed by hv values. With nope = 32,
            // hv = 64 and 32 heads, the head stride spans 96 elements and the token stride 3072; K
            // starts at 0 and V at element 32 of every run.
            const size_t head_nb = ovra_row_size(kv->type, nope + hv);
            const size_t tok_nb = ovra_row_size(kv->type, h * (nope + hv));
            ovra_tensor* k_nope = ovra_view_3d(ctx0, kv, nope, h, n_tokens, head_nb, tok_nb, 0);
            cb(k_nope, "k_nope", il);
            ovra_tensor* v = ovra_view_3d(ctx0, kv, hv, h, n_tokens, head_nb, tok_nb, ovra_row_size(kv->type, nope));
            cb(v, "v_states", il);
            // The value view has a gap of nope elements between heads, so it is copied into
            // contiguous memory before attention uses it.
            v = ovra_cont(ctx0, v);
            cb(v, "v_states", il);

            // only the tail of n_rot values of every query head rotates
            q = build_rope(q, inp_pos, il);
            // Moves the start of the rotation past the nope leading values. The operation is
            // tested first because the offset only applies to a rotation node, and build_rope may
            // hand back some other node.
            if (q->op == OVRA_OP_ROPE) ovra_rope_set_n_offs(q, int(nope));
            cb(q, "q_rope", il);
            cb(q, "q_states", il);

            // the rotary key part is computed once per token and shared by every head
            k_pe = build_rope(ovra_cont(ctx0, k_pe), inp_pos, il);
            cb(k_pe, "k_pe", il);
            // The rotated part is repeated for each of the h heads and appended behind the head's
            // own values. The order must mirror the query, whose tail is the rotated part, or the
            // dot product would pair unrelated values. With nope = 32 and n_rot = 32 the key is
            // back at hk = 64.
            ovra_tensor* k = ovra_concat(ctx0, k_nope, ovra_repeat_4d(ctx0, k_pe, n_rot0, h, n_tokens, 1), 0);
            cb(k, "k_states", il);

            cur = build_attn(inp_attn, l.wo, nullptr, l.wo_s, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
            // In the last layer only rows with requested outputs continue; the skip input is cut
            // the same way so that the sum below lines up. Cutting before attention would lose
            // keys and values that later tokens need.
            if (il == int(n_layer) - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // Two matrices with a squared ReLU between them and no gate, which is why ffn_up is
            // only n_ff wide here.
            cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                            nullptr, LLM_FFN_RELU_SQR, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
            // The skip path takes ffn_inp, the sum from before the norm, and the control vector
            // comes last so that the next layer reads the adjusted state.
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Stored before cur is overwritten with the logits, so callers that want embeddings get
        // the normed hidden state.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_plm::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }

// The MiniCPM3 decoder: low-rank query and key/value projections whose keys
// share one rotary part across heads, fixed embedding, residual and logit scales.
#include "archs-mq3.h"

#include "murel-graph-context.h"

using namespace murel_mq;

// Loads and builds a decoder whose queries and keys/values pass through narrow, normalized
// projections. The checks fix the sizes first, the tensor loader turns them into shapes, and the
// graph cuts the projected rows at the same widths, so a change to one layout must be made in all
// three. Each key is joined from a per-head part that is not rotated and a rotated part computed
// once per token. Queries keep the same order, with the rotated values last, so that the two line
// up in the dot product.
void murel_model_minicpm3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // A rank of 0 would leave the projections without any width.
    if (hp.n_lora_q == 0 || hp.n_lora_kv == 0) {
        refuse(*this,
               murel_format("q_lora_rank and kv_lora_rank must be > 0, got %u and %u", hp.n_lora_q, hp.n_lora_kv));
    }
    check_heads(*this, false);
    // Keys and values are expanded to every query head before they are cached.
    if (hp.n_head_kv(0) != hp.n_head(0)) {
        refuse(*this, murel_format("%u KV heads for %u heads: the latent expands to one key per head", hp.n_head_kv(0),
                                   hp.n_head(0)));
    }
    // r > d_k is tested before the subtraction, which would wrap around in unsigned arithmetic. A
    // head of 64 with 32 rotary values starts at offset 32 and passes; 33 would start at 31, which
    // is odd.
    const uint32_t d_k = hp.n_embd_head_k(0), r = hp.n_rot(0);
    // Only the last r values of each head rotate, starting at an even offset.
    if (r == 0 || r > d_k || (d_k - r) % 2 != 0) {
        refuse(*this, murel_format("%u rotary dimensions do not fit the key head of %u at an even offset", r, d_k));
    }
    type = hp.n_layer() == 62 ? size_label("4B") : 0;
}

void murel_model_minicpm3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, H = hp.n_head(0), d_k = hp.n_embd_head_k(0), d_v = hp.n_embd_head_v(0);
    const int64_t r = hp.n_rot(0), d_nope = d_k - r, q_rank = hp.n_lora_q, kv_rank = hp.n_lora_kv;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Layer 0 requests the rope factors plainly; later layers add the duplicate flag to the
        // same request.
        const int dup = i == 0 ? 0 : TENSOR_FLAG_DUPLICATE;
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_q_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), {q_rank}, 0);
        l.attn_kv_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), {kv_rank}, 0);
        l.wq_a = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A, "weight", il), {n_embd, q_rank}, 0);
        l.wq_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_B, "weight", il), {q_rank, H * d_k}, 0);
        // The first kv_rank outputs are the compressed keys and values, the last r are the rotary
        // key part. Rank 256 with 32 rotary values gives 288.
        l.wkv_a_mqa = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), {n_embd, kv_rank + r}, 0);
        // Expands the compressed part to d_nope key values and d_v values per head: 40 heads with
        // 32 and 64 give 40 * 96 = 3840.
        l.wkv_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_B, "weight", il), {kv_rank, H * (d_nope + d_v)}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {H * d_v, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
        // One factor for each rotated pair of values, hence r / 2.
        l.rope_long =
            create_tensor(tn(arch, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il), {r / 2}, TENSOR_FLAG_OPTIONAL | dup);
        l.rope_short =
            create_tensor(tn(arch, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il), {r / 2}, TENSOR_FLAG_OPTIONAL | dup);
    }
}

struct murel_model_minicpm3::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t H = n_head, d_k = n_embd_head_k, d_v = n_embd_head_v, r = n_rot, d_nope = d_k - r;
        const int64_t kv_rank = hparams.n_lora_kv;
        // Uses the full key head size, because the two key parts are joined again before
        // attention.
        const float kq_scale = 1.0f / std::sqrt(float(d_k));
        // Shrinks with depth: 62 layers give about 0.178. It is applied to both block outputs
        // below, not to the residual they are added to.
        const float res_scale = 1.4f / std::sqrt(float(n_layer));
        ovra_tensor* x = build_inp_embd(model.tok_embd);
        x = ovra_scale(ctx0, x, 12.0f);
        cb(x, "inp_scaled", -1);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            ovra_tensor* h = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "attn_norm", il);

            ovra_tensor* q = ovra_mul_mat(ctx0, l.wq_a, h);
            cb(q, "q", il);
            q = build_norm(q, l.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(q, "q", il);
            q = ovra_mul_mat(ctx0, l.wq_b, q);
            cb(q, "q", il);
            q = ovra_reshape_3d(ctx0, q, d_k, H, n_tokens);
            cb(q, "q", il);

            ovra_tensor* c = ovra_mul_mat(ctx0, l.wkv_a_mqa, h);
            cb(c, "kv_pe_compresseed", il);
            // Takes the first kv_rank values of each row. The stride is that of the full row, so
            // it steps over the r rotary values.
            ovra_tensor* kv_c = ovra_view_2d(ctx0, c, kv_rank, n_tokens, c->nb[1], 0);
            cb(kv_c, "kv_compressed", il);
            // Starts right behind the compressed part. The middle dimension of 1 stands for a
            // single head that is later repeated.
            ovra_tensor* k_pe =
                ovra_view_3d(ctx0, c, r, 1, n_tokens, c->nb[1], c->nb[1], ovra_row_size(c->type, kv_rank));
            cb(k_pe, "k_pe", il);
            // The view has gaps between its rows, so it is copied into contiguous memory before
            // the norm.
            kv_c = build_norm(ovra_cont(ctx0, kv_c), l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(kv_c, "kv_compressed", il);
            ovra_tensor* kv = ovra_mul_mat(ctx0, l.wkv_b, kv_c);
            cb(kv, "kv", il);
            const size_t es = ovra_element_size(kv);
            // In kv each head's block holds d_nope key values followed by d_v values. With 32, 64
            // and 4-byte elements, heads lie 384 bytes apart and the values begin 128 bytes into
            // the block; both views must use these strides.
            ovra_tensor* k_nope =
                ovra_view_3d(ctx0, kv, d_nope, H, n_tokens, es * (d_nope + d_v), es * H * (d_nope + d_v), 0);
            cb(k_nope, "k_nope", il);
            ovra_tensor* v =
                ovra_view_3d(ctx0, kv, d_v, H, n_tokens, es * (d_nope + d_v), es * H * (d_nope + d_v), es * d_nope);
            cb(v, "v_states", il);
            v = ovra_cont(ctx0, v);
            cb(v, "v_states", il);

            ovra_tensor* q_rot = build_rope(q, inp_pos, il);
            // Moves the rotation to the last r values of each query head. If build_rope hands back
            // q itself there is no rope node to adjust, and with d_nope at 0 the offset is 0
            // anyway.
            if (q_rot != q && d_nope > 0) ovra_rope_set_n_offs(q_rot, int(d_nope));
            q = q_rot;
            cb(q, "q_rope", il);
            cb(q, "q_states", il);
            // Rotated before it is repeated, so the work is done once per token and not once per
            // head. It is just r wide and needs no offset.
            k_pe = build_rope(ovra_cont(ctx0, k_pe), inp_pos, il);
            cb(k_pe, "k_pe", il);
            // The unrotated part must come first to match the query offset: 32 + 32 values make a
            // key head of 64. Swapping them would pair rotated query values with unrotated key
            // values.
            ovra_tensor* k =
                ovra_concat(ctx0, ovra_cont(ctx0, k_nope), ovra_repeat_4d(ctx0, k_pe, r, H, n_tokens, 1), 0);
            cb(k, "k_states", il);

            ovra_tensor* cur =
                build_attn(inp_attn, l.wo, nullptr, l.wo_s, q, k, v, nullptr, nullptr, nullptr, kq_scale, il);
            // After the last attention the rows without output are dropped, from the residual as
            // well, so that the sum below has matching rows.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                x = ovra_get_rows(ctx0, x, inp_out_ids);
            }
            cur = ovra_scale(ctx0, cur, res_scale);
            cb(cur, "hidden_scaled", il);
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, x);
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* t = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(t, "ffn_norm", il);
            t = build_ffn(t, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                          nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(t, "ffn_out", il);
            t = ovra_scale(ctx0, t, res_scale);
            cb(t, "hidden_scaled_ffn", il);
            x = build_cvec(ovra_add(ctx0, t, ffn_inp), il);
            cb(x, "l_out", il);
        }
        ovra_tensor* y = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(y, "result_norm", -1);
        // The embedding is kept before the logit scaling, so that factor does not affect it.
        res->t_embd = y;
        // A width of 2560 gives a factor of 0.1.
        y = ovra_scale(ctx0, y, 256.0f / float(n_embd));
        cb(y, "lmhead_scaling", -1);
        y = build_lora_mm(model.output, y, model.output_s);
        cb(y, "result_output", -1);
        res->t_logits = y;
        ovra_build_forward_expand(gf, y);
    }
};

// The constructor does the whole build, so the local object can go out of scope right away.
void murel_model_minicpm3::build_arch_graph(const llm_graph_params& params) const { graph g(params); }

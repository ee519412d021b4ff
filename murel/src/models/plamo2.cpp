// The PLaMo-2 hybrid: state-space layers (no KV heads) and attention layers with sandwich norms.
#include "archs-mq-graph.h"
#include "mamba-base.h"
#include "murel-memory-hybrid.h"
#include "murel-memory-recurrent.h"

using namespace murel_mq;

namespace {

// Width of the time-step bottleneck.
int64_t plamo2_dt_dim(uint32_t n_embd) { return n_embd < 1040 ? 64 : int64_t(n_embd / 16); }

}  // namespace

void murel_model_plamo2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key_u32(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    ml.get_key_u32(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    ml.get_key_u32(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH, hp.n_embd_head_k_impl, false);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH, hp.n_embd_head_v_impl, false);
    // A layer without KV heads has nothing to attend with and is marked recurrent. The tensor
    // loader and the graph both branch on this flag through is_recr, so it has to be set before
    // either runs.
    for (uint32_t il = 0; il < hp.n_layer(); il++) hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0 ? 1 : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The scan splits the inner width into equal heads and knows no groups.
    if (hp.ssm_n_group != 0) refuse(*this, murel_format("ssm group count must be 0, got %u", hp.ssm_n_group));
    // The field ssm_dt_rank serves as the number of state-space heads in this model. Zero is
    // tested first because the modulus would otherwise divide by zero. An inner width of 4096 with
    // 32 heads passes and gives heads of 128 values.
    if (hp.ssm_dt_rank == 0 || hp.ssm_d_inner % hp.ssm_dt_rank != 0) {
        refuse(*this, murel_format("ssm inner size %u is not divisible into %u heads", hp.ssm_d_inner, hp.ssm_dt_rank));
    }
    // A kernel of 0 would make the history length d_conv - 1 negative, and a state of 0 would
    // leave the scan nothing to carry.
    if (hp.ssm_d_conv == 0 || hp.ssm_d_state == 0) refuse(*this, "ssm convolution kernel and state size must be > 0");
    check_heads(*this, false, true);
    // Rotating only part of a head is allowed; rotating more values than a head holds is not.
    if (hp.n_rot(0) > hp.n_embd_head_k(0)) {
        refuse(*this, murel_format("%u rotary dimensions exceed the key head size %u", hp.n_rot(0),
                                   hp.n_embd_head_k(0)));
    }

    switch (hp.n_layer()) {
        case 16: type = size_label("1B"); break;
        case 32:
            // Two sizes share the depth of 32 layers, so the embedding width decides between them;
            // any other width stays unlabelled.
            type = hp.n_embd == 2048 ? size_label("2B") : hp.n_embd == 4096 ? size_label("8B") : 0;
            break;
        default: type = 0;
    }
}

void murel_model_plamo2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t d_inner = hp.ssm_d_inner, d_state = hp.ssm_d_state, n_heads = hp.ssm_dt_rank;
    // The bottleneck width is not read from the file but derived from the embedding width: 1039
    // gives 64, 1040 gives 65 and 2048 gives 128. The Mamba layer of the graph repeats this
    // formula, and the two must change together or the views into the ssm_x output will not fit.
    const int64_t dt_dim = plamo2_dt_dim(hp.n_embd);
    const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // Each layer gets one mixer, either state-space or attention; pointers of the other kind
        // are not set here. The norms and feed-forward tensors after the branch are common to
        // both.
        if (hp.is_recr(i)) {
            // Twice the inner width, because one projection yields both the signal x and its gate
            // z.
            l.ssm_in = create_tensor(tn(arch, LLM_TENSOR_SSM_IN, "weight", il), {n_embd, 2 * d_inner}, 0);
            l.ssm_conv1d = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "weight", il), {int64_t(hp.ssm_d_conv), d_inner}, 0);
            // One projection produces the step-size bottleneck and the two state vectors B and C.
            // With a bottleneck of 128 and 64 states that is 128 + 2 * 64 = 256 outputs per token.
            l.ssm_x = create_tensor(tn(arch, LLM_TENSOR_SSM_X, "weight", il), {d_inner, dt_dim + 2 * d_state}, 0);
            // Expands the bottleneck to one step size per head rather than one per inner channel;
            // its bias has the same length.
            l.ssm_dt = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "weight", il), {dt_dim, n_heads}, 0);
            l.ssm_dt_b = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "bias", il), {n_heads}, 0);
            // A and D hold a single value per head, which the graph broadcasts over all channels
            // and states of that head.
            l.ssm_a = create_tensor(tn(arch, LLM_TENSOR_SSM_A, nullptr, il), {n_heads}, 0);
            l.ssm_d = create_tensor(tn(arch, LLM_TENSOR_SSM_D, nullptr, il), {n_heads}, 0);
            l.ssm_out = create_tensor(tn(arch, LLM_TENSOR_SSM_OUT, "weight", il), {d_inner, n_embd}, 0);
            l.ssm_dt_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_DT_NORM, nullptr, il), {dt_dim}, 0);
            l.ssm_b_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_B_NORM, nullptr, il), {d_state}, 0);
            l.ssm_c_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_C_NORM, nullptr, il), {d_state}, 0);
        } else {
            const int64_t h = hp.n_head(i), g = hp.n_head_kv(i);
            // Q takes h heads of hk values, K and V take g heads each. With h = 16, g = 4 and hk =
            // hv = 128 the width is 16 * 128 + 4 * 256 = 3072. Head counts are read per layer,
            // since recurrent layers have none for K and V.
            l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, h * hk + g * (hk + hv)}, 0);
            // The Q and K norms have a separate weight row for each head, so the second dimension
            // must follow the head counts used in the split.
            l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk, h}, 0);
            l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk, g}, 0);
            l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {h * hv, n_embd}, 0);
        }
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, nullptr, il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {int64_t(hp.n_ff(0)), n_embd}, 0);
        // Holds gate and up projection side by side, which is why it is twice as wide as the input
        // of ffn_down.
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, 2 * int64_t(hp.n_ff(0))}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, nullptr, il), {n_embd}, 0);
    }
}

struct murel_model_plamo2::graph : llm_build_mamba_base {
    explicit graph(const llm_graph_params& params) : llm_build_mamba_base(params) {
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        cb(inpL, "embedding_output", -1);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        // One hybrid input carries both memories; each layer takes the recurrent or the attention
        // half of it.
        llm_graph_input_mem_hybrid* inp_hybrid = build_inp_mem_hybrid();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);

        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            if (hparams.is_recr(uint32_t(il))) {
                cur = build_plamo2_mamba_layer(inp_hybrid->get_recr(), cur, ubatch, il);
            } else {
                cur = build_plamo2_attn_layer(inp_hybrid->get_attn(), inp_pos, cur, il);
            }
            // The mixer must see every token, because later tokens depend on its recurrent state
            // or its cached keys and values. Only afterwards are the rows cut to the requested
            // outputs, and inpL is cut with them so the residual sum matches. The last
            // feed-forward then runs on those rows alone.
            if (il == int(n_layer) - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            // The second norm of the sandwich acts on the mixer output before it is added, so the
            // residual stream itself is never normalized in place.
            cur = build_norm(cur, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            // Kept under its own name because it is both the input of the feed-forward norm and
            // the term added back at the end of the layer.
            ovra_tensor* residual = ovra_add(ctx0, cur, inpL);
            cb(residual, "attn_residual", il);
            cur = build_norm(residual, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_pre_norm", il);
            cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, l.ffn_down, nullptr, nullptr,
                            nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
            cur = build_norm(cur, l.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_post_norm", il);
            inpL = ovra_add(ctx0, cur, residual);
            cb(inpL, "ffn_residual", il);
        }

        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        cb(cur, "result_output", -1);
        // The logits are marked as an output and expanded into the graph last; everything they
        // depend on is pulled in through them.
        ovra_set_output(cur);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }

    ovra_tensor* build_plamo2_attn_layer(llm_graph_input_attn_kv* inp, ovra_tensor* inp_pos, ovra_tensor* cur,
                                         int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        const int64_t hk = hparams.n_embd_head_k(0), hv = hparams.n_embd_head_v(0);
        const int64_t h = hparams.n_head(uint32_t(il)), g = hparams.n_head_kv(uint32_t(il));
        ovra_tensor* qkv_t = build_lora_mm(l.wqkv, cur);
        cb(qkv_t, "wqkv", il);
        // The argument order here is key head size, Q heads, KV heads, value head size, and these
        // must be the numbers that sized wqkv in the loader.
        llm_qkv qkv = murel_mq::split_fused_qkv(ctx0, qkv_t, hk, h, g, hv);
        cb(qkv.q, "Qcur", il);
        cb(qkv.k, "Kcur", il);
        cb(qkv.v, "Vcur", il);
        // Normalization comes before rotation. The norm weight is tied to a position within the
        // head, while the rotation mixes values in pairs, so swapping the two steps would change
        // the result.
        qkv.q = build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(qkv.q, "Qcur_normed", il);
        qkv.q = build_rope(qkv.q, inp_pos, il);
        qkv.k = build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(qkv.k, "Kcur_normed", il);
        qkv.k = build_rope(qkv.k, inp_pos, il);
        cur = build_attn(inp, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                         1.0f / std::sqrt(float(hv)), il);
        cb(cur, "attn_out", il);
        return cur;
    }

    // Builds one state-space mixer: project to x and z, convolve x with the stored history, derive
    // B, C and the step size from it, scan, then gate with z and project back. Reads and writes
    // two recurrent memories for this layer, the convolution history and the scan state. Takes and
    // returns one row per token.
    ovra_tensor* build_plamo2_mamba_layer(llm_graph_input_rs* inp, ovra_tensor* cur, const murel_ubatch& ub,
                                          int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        const murel_memory_recurrent_context* rctx = inp->mctx;
        const int64_t d_conv = hparams.ssm_d_conv, d_inner = hparams.ssm_d_inner, d_state = hparams.ssm_d_state;
        const int64_t n_heads = hparams.ssm_dt_rank, n_group = hparams.ssm_n_group;
        const int64_t n_seqs = ub.n_seqs, n_seq_tokens = ub.n_seq_tokens;
        OVRA_ASSERT(n_seqs != 0);
        // The reshapes below view the batch as n_seqs blocks of n_seq_tokens rows, which is only
        // possible if all sequences have the same length. For example, 12 tokens in 3 sequences
        // become 3 blocks of 4.
        OVRA_ASSERT(ub.equal_seqs());
        OVRA_ASSERT(ub.n_tokens == n_seq_tokens * n_seqs);
        OVRA_ASSERT(d_inner % n_heads == 0);
        OVRA_ASSERT(n_group == 0);
        const int64_t head_dim = d_inner / n_heads;
        // Same rule as plamo2_dt_dim, which sized the tensors; it sets where the step-size slice
        // of the projection ends.
        const int64_t dt_dim = n_embd < 1040 ? 64 : n_embd / 16;
        // First memory cell of this micro-batch. Both state write-backs below start at it and fill
        // n_seqs consecutive cells.
        const uint32_t head = rctx->get_head();

        ovra_tensor* conv_states_all = rctx->get_r_l(il);
        ovra_tensor* ssm_states_all = rctx->get_s_l(il);
        ovra_tensor* conv = build_rs(inp, conv_states_all, int32_t(hparams.n_embd_r()), int32_t(n_seqs));
        // The history keeps d_conv - 1 past inputs for each inner channel, so a kernel of 4 stores
        // 3.
        conv = ovra_reshape_3d(ctx0, conv, d_conv - 1, d_inner, n_seqs);

        cur = ovra_reshape_3d(ctx0, cur, cur->ne[0], n_seq_tokens, n_seqs);
        ovra_tensor* zx = build_lora_mm(l.ssm_in, cur);
        cb(zx, "mamba_in_proj", il);
        // every token's projection already holds its heads one after another, each z then x
        zx = ovra_reshape_4d(ctx0, zx, 2 * head_dim, n_heads, n_seq_tokens, n_seqs);
        cb(zx, "mamba_in_proj_out", il);

        const size_t es = ovra_element_size(zx);
        // Within each head z fills the first head_dim values and x the next, hence the offset of
        // one head_dim. The strides stay those of zx, so the view skips the z part. Cutting the
        // whole row in two halves instead would mix up the heads.
        ovra_tensor* x = ovra_view_4d(ctx0, zx, head_dim, n_heads, n_seq_tokens, n_seqs, zx->nb[1], zx->nb[2],
                                      zx->nb[3], size_t(head_dim) * es);
        // The view has gaps, so it is copied into contiguous memory; the same step joins the heads
        // into one row of d_inner channels.
        x = ovra_cont_3d(ctx0, x, d_inner, n_seq_tokens, n_seqs);
        cb(x, "mamba_x_split", il);
        ovra_tensor* z =
            ovra_view_4d(ctx0, zx, head_dim, n_heads, n_seq_tokens, n_seqs, zx->nb[1], zx->nb[2], zx->nb[3], 0);
        cb(z, "mamba_z_split", il);

        // The transpose puts time in the first dimension, where the history can be placed in front
        // of the new tokens. The result has d_conv - 1 + n_seq_tokens entries per channel, so even
        // the first token has a full kernel of past input.
        ovra_tensor* conv_x = ovra_concat(ctx0, conv, ovra_transpose(ctx0, x), 0);
        cb(conv_x, "mamba_conv1d_input", il);
        {
            // the last d_conv - 1 inputs of every channel are the next micro-batch's history
            ovra_tensor* last = ovra_view_3d(ctx0, conv_x, d_conv - 1, d_inner, n_seqs, conv_x->nb[1], conv_x->nb[2],
                                             size_t(n_seq_tokens) * ovra_element_size(conv_x));
            ovra_tensor* dst = ovra_view_1d(ctx0, conv_states_all, (d_conv - 1) * d_inner * n_seqs,
                                            size_t(head) * size_t((d_conv - 1) * d_inner) *
                                                ovra_element_size(conv_states_all));
            // Nothing on the way to the logits uses this copy, so it has to be added to the graph
            // explicitly or the history would never be updated. Its source depends on conv_x, so
            // the old history is read before it is overwritten.
            ovra_build_forward_expand(gf, ovra_cpy(ctx0, last, dst));
        }
        x = ovra_ssm_conv(ctx0, conv_x, l.ssm_conv1d);
        cb(x, "mamba_conv1d", il);
        x = ovra_silu(ctx0, x);
        cb(x, "mamba_conv1d_silu", il);

        ovra_tensor* bcdt = build_lora_mm(l.ssm_x, x);
        cb(bcdt, "mamba_bcdt_proj", il);
        const size_t bes = ovra_element_size(bcdt);
        // The projection is laid out as B, C, then the step size, at offsets 0, d_state and 2 *
        // d_state. With 64 states these are 0, 64 and 128. Each slice keeps the row stride of the
        // full projection.
        ovra_tensor* B = ovra_view_3d(ctx0, bcdt, d_state, n_seq_tokens, n_seqs, bcdt->nb[1], bcdt->nb[2], 0);
        ovra_tensor* C = ovra_view_3d(ctx0, bcdt, d_state, n_seq_tokens, n_seqs, bcdt->nb[1], bcdt->nb[2],
                                      size_t(d_state) * bes);
        ovra_tensor* dt = ovra_view_3d(ctx0, bcdt, dt_dim, n_seq_tokens, n_seqs, bcdt->nb[1], bcdt->nb[2],
                                       size_t(2 * d_state) * bes);
        cb(B, "mamba_B_raw", il);
        cb(C, "mamba_C_raw", il);
        cb(dt, "mamba_dt_raw", il);
        // The three slices are normalized separately with their own weights, so the scale of one
        // does not influence the others.
        B = build_norm(B, l.ssm_b_norm, nullptr, LLM_NORM_RMS, il);
        cb(B, "mamba_B_normed", il);
        C = build_norm(C, l.ssm_c_norm, nullptr, LLM_NORM_RMS, il);
        cb(C, "mamba_C_normed", il);
        dt = build_norm(dt, l.ssm_dt_norm, nullptr, LLM_NORM_RMS, il);
        cb(dt, "mamba_dt_normed", il);
        // Goes from the bottleneck to one value per head and token; the scan receives it with the
        // bias already added.
        dt = ovra_add(ctx0, build_lora_mm(l.ssm_dt, dt), l.ssm_dt_b);
        cb(dt, "mamba_dt_proj", il);

        ovra_tensor* A = ovra_reshape_2d(ctx0, l.ssm_a, 1, n_heads);
        cb(A, "mamba_A", il);
        // Splits the channels back into heads, the layout the scan expects and the one whose
        // strides are reused for its output below.
        x = ovra_reshape_4d(ctx0, x, head_dim, n_heads, n_seq_tokens, n_seqs);
        B = ovra_reshape_4d(ctx0, B, d_state, 1, n_seq_tokens, n_seqs);
        C = ovra_reshape_4d(ctx0, C, d_state, 1, n_seq_tokens, n_seqs);

        // Passed to build_rs so that the scan works on the stored states directly and picks its
        // cells through ids. The cell count comes from the states tensor and not from n_seqs,
        // since the memory may hold more cells than this batch uses.
        auto scan = [&](ovra_context* ctx, ovra_tensor* states, ovra_tensor* ids) {
            ovra_tensor* ssm = ovra_reshape_4d(ctx, states, d_state, head_dim, n_heads, states->ne[1]);
            return ovra_ssm_scan(ctx, ssm, x, dt, A, B, C, ids, 1);
        };
        ovra_tensor* y_ssm = build_rs(inp, ssm_states_all, int32_t(hparams.n_embd_s()), int32_t(n_seqs), scan);
        cb(y_ssm, "mamba_ssm_scan", il);
        {
            // The scan returns one flat result: first the outputs, as many as x has elements, then
            // the final states. The element count of x is therefore the offset at which the states
            // begin.
            const int64_t n_y = ovra_nelements(x);
            const int64_t n_s = d_state * d_inner * n_seqs;
            ovra_tensor* fin = ovra_view_1d(ctx0, y_ssm, n_s, size_t(n_y) * ovra_element_size(y_ssm));
            // One cell holds d_state * d_inner values, so the write starts at head times that
            // size. With 64 states, 4096 channels and head 2 that is element 524288.
            ovra_tensor* dst = ovra_view_1d(ctx0, ssm_states_all, n_s,
                                            size_t(head) * size_t(d_state * d_inner) *
                                                ovra_element_size(ssm_states_all));
            // Needed for the same reason as the history copy: the logits use only the output part,
            // and the next micro-batch must find the new states.
            ovra_build_forward_expand(gf, ovra_cpy(ctx0, fin, dst));
        }
        // The output part has the shape of x, so the strides of x describe it; the offset of 0
        // leaves out the states behind it.
        ovra_tensor* y = ovra_view_4d(ctx0, y_ssm, head_dim, n_heads, n_seq_tokens, n_seqs, x->nb[1], x->nb[2],
                                      x->nb[3], 0);
        cb(y, "mamba_y_view", il);
        ovra_tensor* D = ovra_reshape_2d(ctx0, l.ssm_d, 1, n_heads);
        // The direct path past the scan: x is scaled by one factor per head and added to the
        // output.
        y = ovra_add(ctx0, y, ovra_mul(ctx0, x, D));
        cb(y, "mamba_y_add_d", il);
        // z is still a view with gaps into the first projection and is made contiguous first. The
        // argument order matters, as z is the gating side and y the gated one.
        y = ovra_swiglu_split(ctx0, ovra_cont(ctx0, z), y);
        cb(y, "mamba_y_swiglu_z", il);

        // Merges head_dim and n_heads into d_inner by taking the token stride as the row stride,
        // with no data moved.
        y = ovra_view_3d(ctx0, y, d_inner, n_seq_tokens, n_seqs, y->nb[2], y->nb[3], 0);
        cur = build_lora_mm(l.ssm_out, y);
        cb(cur, "mamba_out_proj", il);
        // Drops the sequence dimension again, so the caller gets the same flat token rows as from
        // an attention layer and can select outputs by row.
        cur = ovra_reshape_2d(ctx0, cur, cur->ne[0], n_seq_tokens * n_seqs);
        cb(cur, "mamba_out", il);
        return cur;
    }
};

void murel_model_plamo2::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }

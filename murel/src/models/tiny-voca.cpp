// tiny-voca and kokoro: small speech-side encoders over the micro-batch only,
// with the token embedding as their head. tiny-voca convolves each channel
// over the neighbouring positions of the same sequence before its
// feed-forward block; kokoro is a post-norm encoder over a projected narrow
// embedding with learned positions, one layer's weights applied n_layer times.
#include "archs-jz.h"
#include "graph-helpers.h"

#include <map>

using namespace murel_mq;

// The second argument of check_head_sizes depends on arch: true for tiny-voca, false for another
// architecture that loads through this method.
void murel_model_tiny_voca::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, arch == LLM_ARCH_TINY_VOCA);
    type = 0;
}

// Creates the layers with a bias beside each norm, output, convolution and feed-forward weight.
// The convolution kernel sits in the ssm_conv1d fields, though the graph uses it as a plain
// per-channel filter.
void murel_model_tiny_voca::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n = hp.n_embd, n_ff = hp.n_ff(0), gqa = hp.n_embd_v_gqa(0);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n}, 0);
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {n}, 0);
    create_tied_head(*this);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n}, 0);
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n}, 0);
        create_tensor_qkv(l, il, n, n, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n, n}, 0);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n}, 0);
        l.ffn_norm_b = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "bias", il), {n}, 0);
        // Seven weights for each of the n channels. The graph reads the kernel width back from the
        // first dimension, so this 7 is the one place that sets it.
        l.ssm_conv1d = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "weight", il), {7, n}, 0);
        l.ssm_conv1d_b = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "bias", il), {n}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n, n_ff}, 0);
        l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n}, 0);
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n}, 0);
    }
}

// The rows of each token's K neighbours at positions pos - (K-1)/2 ... in its
// own sequence, or n_tokens (a zero column) where the micro-batch has none.
struct llm_graph_input_tiny_voca_conv : llm_graph_input_i {
    explicit llm_graph_input_tiny_voca_conv(int K) : K(K) {}
    // Fills the index list that the graph gathers neighbours with. For K = 7 half is 3, so a token
    // at position 5 looks up positions 2 to 8 of its sequence. At position 1 it looks up -2 to 4;
    // -2 and -1 are not found and keep the index of the zero column.
    void set_input(const murel_ubatch* ub) override {
        OVRA_ASSERT(ub->pos && ub->seq_id);
        const int64_t n = ub->n_tokens;
        // Rows are found by sequence and position, not by their place in the batch, so tokens may
        // arrive in any order and sequences may be interleaved. Only a token's first sequence id
        // counts.
        std::map<std::pair<murel_seq_id, murel_pos>, int32_t> row;
        for (int64_t t = 0; t < n; t++) row[{ub->seq_id[t][0], ub->pos[t]}] = int32_t(t);  // a later row wins
        // The default index n is one past the last token row, which is exactly where the graph
        // appends its column of zeros. The two must change together.
        std::vector<int32_t> v(size_t(K) * size_t(n), int32_t(n));
        const int half = (K - 1) / 2;
        for (int64_t t = 0; t < n; t++) {
            for (int k = 0; k < K; k++) {
                const auto it = row.find({ub->seq_id[t][0], ub->pos[t] - half + k});
                // The K entries of a token lie side by side. The graph's reshape to {n_embd, K,
                // n_tokens} relies on this order.
                if (it != row.end()) v[size_t(t) * size_t(K) + size_t(k)] = it->second;
            }
        }
        ovra_backend_tensor_set(idx, v.data(), 0, v.size() * sizeof(int32_t));
    }
    // The graph is built anew for every micro-batch, even one of the same size.
    bool can_reuse(const llm_graph_params&) override { return false; }

    ovra_tensor* idx = nullptr;  // I32 [K * n_tokens]
    const int K;
};

// A pre-norm encoder layer with rotary positions. The convolution sits inside the feed-forward
// branch, between its norm and the up projection, and the residual h bypasses both.
struct murel_model_tiny_voca::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t hd = n_embd_head_v;
        ovra_tensor* x = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_no_cache* inp_attn = build_inp_attn_no_cache();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        // Taken from layer 0 and used for every layer, since a single index input serves them all;
        // the loader creates all kernels with the same width.
        const int K = int(model.layers[0].ssm_conv1d->ne[0]);
        auto conv = std::make_unique<llm_graph_input_tiny_voca_conv>(K);
        conv->idx = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, int64_t(K) * n_tokens);
        ovra_set_input(conv->idx);
        // The raw pointer is saved before conv is moved into res; after the move conv is null and
        // must not be read.
        ovra_tensor* idx = conv->idx;
        res->add_input(std::move(conv));
        const float kq_scale = 1.0f / std::sqrt(float(hd));
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            ovra_tensor* cur = build_norm(x, l.attn_norm, l.attn_norm_b, LLM_NORM, il);
            cb(cur, "attn_norm", il);
            llm_qkv p = build_qkv(l, cur, hd, n_head, n_head_kv, il);
            p.q = build_rope(p.q, inp_pos, il);
            p.k = build_rope(p.k, inp_pos, il);
            cb(p.q, "Qcur", il);
            cb(p.k, "Kcur", il);
            cb(p.v, "Vcur", il);
            cur = build_attn_no_cache(inp_attn, l.wo, l.bo, l.wo_s, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                      kq_scale, il);
            cb(cur, "kqv_out", il);
            ovra_tensor* h = ovra_add(ctx0, cur, x);
            cb(h, "ffn_inp", il);
            ovra_tensor* f = build_norm(h, l.ffn_norm, l.ffn_norm_b, LLM_NORM, il);
            cb(f, "ffn_norm", il);
            // Neighbour rows of f, a zero column past the last for missing ones.
            ovra_tensor* fp = ovra_pad(ctx0, f, 0, 1, 0, 0);
            // Gathers K columns for every token, n_embd by K * n_tokens in all, and splits them so
            // that the middle dimension runs over the kernel.
            ovra_tensor* g = ovra_reshape_3d(ctx0, ovra_get_rows(ctx0, fp, idx), n_embd, K, n_tokens);
            // The kernel is stored as {K, n_embd} and has to become {n_embd, K} to line up with g.
            // A transpose only changes the strides, so ovra_cont lays the values out afresh before
            // the reshape. The last dimension of 1 broadcasts over the tokens.
            ovra_tensor* w = ovra_reshape_3d(ctx0, ovra_cont(ctx0, ovra_transpose(ctx0, l.ssm_conv1d)), n_embd, K, 1);
            // The sum below runs along the first dimension, so the kernel axis is swapped into it.
            // Each result is one channel of one token: the seven neighbour values of that channel,
            // each times its weight, added up. Channels are not mixed until the feed-forward
            // block.
            ovra_tensor* prod = ovra_cont(ctx0, ovra_permute(ctx0, ovra_mul(ctx0, g, w), 1, 0, 2, 3));
            ovra_tensor* d = ovra_reshape_2d(ctx0, ovra_sum_rows(ctx0, prod), n_embd, n_tokens);
            d = ovra_add(ctx0, d, l.ssm_conv1d_b);
            cb(d, "dwconv", il);
            ovra_tensor* y = build_ffn(d, l.ffn_up, l.ffn_up_b, nullptr, nullptr, nullptr, nullptr, l.ffn_down,
                                       l.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU_ERF, LLM_FFN_SEQ, il);
            cb(y, "ffn_out", il);
            x = ovra_add(ctx0, y, h);
        }
        ovra_tensor* r = build_norm(x, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        // The output rows are picked only after the last layer. The convolution in that layer
        // still reads neighbouring rows through idx, which counts over all tokens, so cutting
        // before it would make the indices point at wrong rows or beyond the end.
        r = ovra_get_rows(ctx0, r, inp_out_ids);
        cb(r, "result_embd", -1);
        res->t_embd = r;
        output_head(*this, r);
    }
};

void murel_model_tiny_voca::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }

// Fills layers[0] and no other layer, because the graph applies that one set n_layer times. The
// width E of the embedding actually fed in is taken from the stored position table and not from a
// hyperparameter.
void murel_model_kokoro::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const int64_t n = hp.n_embd, n_ff = hp.n_ff(0), gqa = hp.n_embd_v_gqa(0);
    const std::string pe_name = tn(arch, LLM_TENSOR_POSITION_EMBD, "weight").str();
    const ovra_tensor* stored = ml.get_tensor_meta(pe_name);
    // With no stored table E falls back to n, which is inside the range tested next.
    const int64_t E = stored ? stored->ne[0] : n;
    // Each token row gives its first E values to the input.
    if (E < 1 || E > n) refuse(*this, murel_format("\"%s\" is %lld wide, not 1 to n_embd %lld", pe_name.c_str(),
                                                   (long long)E, (long long)n));
    // The rows are created at the full width n although the input uses only their first E values;
    // the head tied to this tensor works at width n.
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, n_vocab(*this)}, 0);
    pos_embd = create_tensor(tn(arch, LLM_TENSOR_POSITION_EMBD, "weight"), {E, int64_t(hp.n_ctx_train)}, 0);
    tok_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "weight"), {E}, 0);
    tok_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "bias"), {E}, 0);
    // A layer tensor by its kind, though its name has no index.
    embd_proj = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD_PROJ, "weight", 0), {E, n}, 0);
    embd_proj_b = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD_PROJ, "bias", 0), {n}, 0);
    create_tied_head(*this);
    murel_layer& l = layers[0];
    create_tensor_qkv(l, 0, n, n, gqa, gqa, 0);
    l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", 0), {n, n}, 0);
    l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", 0), {n}, 0);
    l.attn_out_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", 0), {n}, 0);
    l.attn_out_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", 0), {n}, 0);
    l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", 0), {n, n_ff}, 0);
    l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", 0), {n_ff}, 0);
    l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", 0), {n_ff, n}, 0);
    l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", 0), {n}, 0);
    // This norm closes each pass through the layer, so the model needs no separate output norm.
    l.layer_out_norm = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", 0), {n}, 0);
    l.layer_out_norm_b = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", 0), {n}, 0);
}

// The position table holds n_ctx_train rows.
bool murel_model_kokoro::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    // Valid positions run from 0 to one less than the row count: with 512 rows, 511 is the last.
    // The graph uses positions directly as row numbers, so a larger one would read outside the
    // table.
    return murel_jz::positions_below(ubatch, pos_embd->ne[1], "position_embd", why);
}

// Embeds at width E, projects to n_embd, then runs the same layer n_layer times. Positions enter
// only through the learned table; Q and K are not rotated.
struct murel_model_kokoro::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const auto& m = static_cast<const murel_model_kokoro&>(model);
        const int64_t hd = n_embd_head_v, E = m.pos_embd->ne[0];
        ovra_tensor* pe = ovra_get_rows(ctx0, m.pos_embd, build_inp_pos());
        ovra_build_forward_expand_no_compute(gf, pe);
        ovra_tensor* t = build_inp_embd(m.tok_embd);
        // The view keeps the full column stride of t but a width of E, so the rest of each column
        // is skipped. With n_embd 768 and E 128, 640 values are passed over each time. ovra_cont
        // packs what remains into a tensor without gaps before the sum.
        ovra_tensor* e = ovra_add(ctx0, ovra_cont(ctx0, ovra_view_2d(ctx0, t, E, t->ne[1], t->nb[1], 0)), pe);
        cb(e, "inp_embd", -1);
        e = build_norm(e, m.tok_norm, m.tok_norm_b, LLM_NORM, 0);
        cb(e, "inp_norm", 0);
        ovra_tensor* x = ovra_add(ctx0, ovra_mul_mat(ctx0, m.embd_proj, e), m.embd_proj_b);
        cb(x, "inp_proj", 0);
        llm_graph_input_attn_no_cache* inp_attn = build_inp_attn_no_cache();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        const float kq_scale = 1.0f / std::sqrt(float(hd));
        // Bound once outside the loop: every pass shares these weights, and il only names the
        // pass.
        const murel_layer& l = m.layers[0];
        for (int il = 0; il < int(n_layer); il++) {
            // Q, K and V are computed from x without a norm in front. The norms come after the
            // residual sums instead, so x always enters a pass already normalised, except on the
            // first, where it is the bare projection.
            llm_qkv p = build_qkv(l, x, hd, n_head, n_head_kv, il);
            cb(p.q, "Qcur", il);
            cb(p.k, "Kcur", il);
            cb(p.v, "Vcur", il);
            ovra_tensor* a = build_attn_no_cache(inp_attn, l.wo, l.bo, l.wo_s, p.q, p.k, p.v, nullptr, nullptr,
                                                 nullptr, kq_scale, il);
            cb(a, "kqv_out", il);
            // In the last pass only the output rows go on to the feed-forward block; the attention
            // result and its residual are cut together so that their sum still matches.
            if (il == int(n_layer) - 1) {
                a = ovra_get_rows(ctx0, a, inp_out_ids);
                x = ovra_get_rows(ctx0, x, inp_out_ids);
            }
            // The norm covers the sum, so h, the residual of the feed-forward half, is itself
            // normalised.
            ovra_tensor* h = build_norm(ovra_add(ctx0, a, x), l.attn_out_norm, l.attn_out_norm_b, LLM_NORM, il);
            cb(h, "ffn_inp", il);
            ovra_tensor* y = build_ffn(h, l.ffn_up, l.ffn_up_b, nullptr, nullptr, nullptr, nullptr, l.ffn_down,
                                       l.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
            cb(y, "ffn_out", il);
            x = build_norm(ovra_add(ctx0, y, h), l.layer_out_norm, l.layer_out_norm_b, LLM_NORM, il);
        }
        cb(x, "result_embd", -1);
        res->t_embd = x;
        output_head(*this, x);
    }
};

void murel_model_kokoro::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }

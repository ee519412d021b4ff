// The t5 encoder-decoder and the t5 encoder: RMS norms, unscaled attention
// with relative-position bucket biases, cross attention over the stored
// encoder rows, a GELU-gated or ReLU feed-forward block.
#include "archs-jz.h"
#include "graph-helpers.h"
#include "murel-context.h"

using namespace murel_mq;

// Reads and checks the hyperparameters, then gives the layer records their final meaning. Up to
// the with_decoder test the layer count is the encoder's; an encoder-only model returns there with
// type 0. With a decoder, the count is saved in n_enc_layer and then replaced by the decoder's, so
// code that runs later must take the encoder depth from n_enc_layer and not from n_layer().
void murel_model_t5::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_RELATIVE_BUCKETS_COUNT, hp.n_rel_attn_bkts);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The bucket of a distance divides by half the count and takes a logarithm of it.
    if (hp.n_rel_attn_bkts < 2) refuse(*this, murel_format("%u relative-position buckets, at least 2 needed", hp.n_rel_attn_bkts));
    check_heads(*this, false);
    check_head_sizes(*this, false);
    // Q is as wide as K and V, and is split into n_head heads.
    if (hp.n_head(0) != hp.n_head_kv(0)) {
        refuse(*this, murel_format("%u heads over %u KV heads: the query projections are as wide as K", hp.n_head(0),
                                   hp.n_head_kv(0)));
    }
    // Has to be saved before n_layer_all is overwritten below, since both loaders and both graphs
    // tell the two stacks apart by it.
    n_enc_layer = hp.n_layer();
    type = 0;
    if (!with_decoder) return;
    // The key is optional: dec_start_token_id keeps the value it already had unless the read
    // succeeds.
    int32_t start = -1;
    if (ml.get_key_i32(LLM_KV_DECODER_START_TOKEN_ID, start, false)) hp.dec_start_token_id = start;
    // A file without a decoder block count gets a decoder as deep as its encoder.
    uint32_t n_dec = hp.n_layer();
    ml.get_key_u32(LLM_KV_DECODER_BLOCK_COUNT, n_dec, false);
    // Checked before the loop below writes per-layer entries up to n_dec - 1.
    if (n_dec == 0 || n_dec > MUREL_MAX_LAYERS) {
        refuse(*this, murel_format("%u decoder blocks, the layer records hold 1 to %u", n_dec, MUREL_MAX_LAYERS));
    }
    // The decoder's layer count is the model's: the cache holds one layer a decoder block.
    for (uint32_t il = hp.n_layer_all; il < n_dec; il++) {
        hp.n_head_arr[il] = hp.n_head_arr[0];
        hp.n_head_kv_arr[il] = hp.n_head_kv_arr[0];
        hp.n_ff_arr[il] = hp.n_ff_arr[0];
    }
    hp.n_layer_all = n_dec + hp.n_layer_nextn;
    const uint32_t ff = hp.n_ff(0);
    // The label follows the encoder depth, and the feed-forward width decides where one depth
    // covers several sizes: 12 layers with a width of 3072 give "220M", with 2048 "250M", and with
    // another width 0. The decoder depth plays no part.
    switch (n_enc_layer) {
        case 6: type = size_label("60M"); break;
        case 8: type = size_label("80M"); break;
        case 12: type = ff == 3072 ? size_label("220M") : ff == 2048 ? size_label("250M") : 0; break;
        case 24:
            type = ff == 4096   ? size_label("770M")
                   : ff == 2816 ? size_label("780M")
                   : ff == 5120 || ff == 16384 ? size_label("3B")
                   : ff == 10240 || ff == 65536 ? size_label("11B")
                   : 0;
            break;
        default: type = 0;
    }
}

// Creates the shared tensors, then the encoder stack, then the decoder stack. Both stacks take
// their shapes from layer 0's head counts and widths, so layers of differing width are not
// supported. The optional tensors carry meaning by being null: an absent table falls back to layer
// 0's, an absent gate changes the feed-forward block.
void murel_model_t5::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this), kq = hp.n_embd_k_gqa(0), vv = hp.n_embd_v_gqa(0);
    const int64_t n_ff = hp.n_ff(0), B = hp.n_rel_attn_bkts, H = hp.n_head(0);
    const int opt = TENSOR_FLAG_OPTIONAL;
    // Ids run from 0 to V - 1, so an id equal to V is already refused.
    if (with_decoder && hp.dec_start_token_id >= V) {
        refuse(*this, murel_format("decoder start token %d lies outside the vocabulary of %lld tokens",
                                   hp.dec_start_token_id, (long long)V));
    }
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm_enc = create_tensor(tn(arch, LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), {n_embd}, 0);
    if (with_decoder) output_norm = create_tensor(tn(arch, LLM_TENSOR_DEC_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, opt);
    // Without a head of its own the model reuses the token embedding, which has the same {n_embd,
    // V} shape. The duplicate flag marks this as a second use of a tensor already created above.
    if (!output) output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, TENSOR_FLAG_DUPLICATE);
    enc.assign(n_enc_layer, enc_layer{});
    for (uint32_t i = 0; i < n_enc_layer; i++) {
        enc_layer& l = enc[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ENC_ATTN_NORM, "weight", il), {n_embd}, 0);
        // One learned bias for each pair of head and distance bucket. The encoder graph replaces a
        // null table with enc[0]'s.
        l.rel_b = create_tensor(tn(arch, LLM_TENSOR_ENC_ATTN_REL_B, "weight", il), {H, B}, opt);
        // Q and K share the width kq; the equal head counts demanded in load_arch_hparams let both
        // be split the same way.
        l.wq = create_tensor(tn(arch, LLM_TENSOR_ENC_ATTN_Q, "weight", il), {n_embd, kq}, 0);
        l.wk = create_tensor(tn(arch, LLM_TENSOR_ENC_ATTN_K, "weight", il), {n_embd, kq}, 0);
        l.wv = create_tensor(tn(arch, LLM_TENSOR_ENC_ATTN_V, "weight", il), {n_embd, vv}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ENC_ATTN_O, "weight", il), {vv, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_ENC_FFN_NORM, "weight", il), {n_embd}, 0);
        // Whether this tensor exists selects the block in t5_ffn: gated GELU with it, plain ReLU
        // without it.
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_ENC_FFN_GATE, "weight", il), {n_embd, n_ff}, opt);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_ENC_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_ENC_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
    }
    // Layers without a table of their own take layer 0's, so layer 0 must have one.
    if (!enc[0].rel_b) refuse(*this, "the file lacks layer 0's relative-position table \"enc.blk.0.attn_rel_b.weight\"");
    if (!with_decoder) return;
    // By now n_layer() counts decoder blocks, because load_arch_hparams has replaced the layer
    // count.
    const uint32_t n_dec = hp.n_layer();
    // The vector only grows here; the maximum keeps one that is already longer.
    layers.resize(std::max<size_t>(layers.size(), hp.n_layer_all));
    // Decoder layer i is split over two records: layers[i] holds self-attention and feed-forward,
    // xattn[i] the cross attention. The decoder graph reads both with the same index, so they must
    // stay aligned.
    xattn.assign(n_dec, cross_layer{});
    for (uint32_t i = 0; i < n_dec; i++) {
        murel_layer& l = layers[i];
        cross_layer& x = xattn[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_DEC_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_rel_b = create_tensor(tn(arch, LLM_TENSOR_DEC_ATTN_REL_B, "weight", il), {H, B}, opt);
        l.wq = create_tensor(tn(arch, LLM_TENSOR_DEC_ATTN_Q, "weight", il), {n_embd, kq}, 0);
        l.wk = create_tensor(tn(arch, LLM_TENSOR_DEC_ATTN_K, "weight", il), {n_embd, kq}, 0);
        l.wv = create_tensor(tn(arch, LLM_TENSOR_DEC_ATTN_V, "weight", il), {n_embd, vv}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_DEC_ATTN_O, "weight", il), {vv, n_embd}, 0);
        x.norm = create_tensor(tn(arch, LLM_TENSOR_DEC_CROSS_ATTN_NORM, "weight", il), {n_embd}, 0);
        x.rel_b = create_tensor(tn(arch, LLM_TENSOR_DEC_CROSS_ATTN_REL_B, "weight", il), {H, B}, opt);
        x.wq = create_tensor(tn(arch, LLM_TENSOR_DEC_CROSS_ATTN_Q, "weight", il), {n_embd, kq}, 0);
        x.wk = create_tensor(tn(arch, LLM_TENSOR_DEC_CROSS_ATTN_K, "weight", il), {n_embd, kq}, 0);
        x.wv = create_tensor(tn(arch, LLM_TENSOR_DEC_CROSS_ATTN_V, "weight", il), {n_embd, vv}, 0);
        x.wo = create_tensor(tn(arch, LLM_TENSOR_DEC_CROSS_ATTN_O, "weight", il), {vv, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_DEC_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_DEC_FFN_GATE, "weight", il), {n_embd, n_ff}, opt);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_DEC_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_DEC_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
    }
    // Decoder layers whose table is null borrow this one in the graph, so its absence would leave
    // them with no bias table at all.
    if (!layers[0].attn_rel_b) {
        refuse(*this, "the file lacks layer 0's relative-position table \"dec.blk.0.attn_rel_b.weight\"");
    }
}

namespace {

// GELU with a parallel gate when the layer has one, else an ungated ReLU block.
ovra_tensor* t5_ffn(const llm_graph_context& g, ovra_tensor* x, ovra_tensor* up, ovra_tensor* gate,
                    ovra_tensor* down, int il) {
    return g.build_ffn(x, up, nullptr, nullptr, gate, nullptr, nullptr, down, nullptr, nullptr, nullptr,
                       gate ? LLM_FFN_GELU : LLM_FFN_RELU, gate ? LLM_FFN_PAR : LLM_FFN_SEQ, il);
}

// The residual feed-forward half of a layer on ffn_inp (the attention result
// plus its residual); returns the layer output. Encoder and decoder layers
// carry the same feed-forward tensors.
template <typename Layer>
ovra_tensor* t5_ffn_block(const llm_graph_context& g, const Layer& l, ovra_tensor* ffn_inp, int il) {
    g.cb(ffn_inp, "ffn_inp", il);
    ovra_tensor* cur = g.build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "ffn_norm", il);
    cur = t5_ffn(g, cur, l.ffn_up, l.ffn_gate, l.ffn_down, il);
    g.cb(cur, "ffn_out", il);
    // The residual is the sum from before the norm, so ffn_inp must reach this point unnormalised.
    cur = ovra_add(g.ctx0, cur, ffn_inp);
    g.cb(cur, "ffn_out", il);
    cur = g.build_cvec(cur, il);
    g.cb(cur, "l_out", il);
    return cur;
}

}  // namespace

// The encoder graph: attention without a cache over the whole micro-batch, with the residual taken
// before each norm. It ends in normalised embeddings in res->t_embd and sets no logits.
template <> struct murel_model_t5::graph<true> : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const auto& m = static_cast<const murel_model_t5&>(model);
        const int64_t hd = n_embd_head_v;
        ovra_tensor* inpL = build_inp_embd(m.tok_embd);
        // The buckets depend on token positions alone, so one input serves every layer; only the
        // table that turns buckets into biases may change from layer to layer.
        ovra_tensor* pos_bucket = build_inp_pos_bucket_enc();
        llm_graph_input_attn_no_cache* inp_attn = build_inp_attn_no_cache();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        const int n_enc = int(m.n_enc_layer);
        for (int il = 0; il < n_enc; il++) {
            const enc_layer& l = m.enc[size_t(il)];
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            ovra_tensor* q = build_lora_mm(l.wq, cur);
            cb(q, "Qcur", il);
            ovra_tensor* k = build_lora_mm(l.wk, cur);
            cb(k, "Kcur", il);
            ovra_tensor* v = build_lora_mm(l.wv, cur);
            cb(v, "Vcur", il);
            q = ovra_reshape_3d(ctx0, q, hd, n_head, n_tokens);
            k = ovra_reshape_3d(ctx0, k, hd, n_head_kv, n_tokens);
            v = ovra_reshape_3d(ctx0, v, hd, n_head_kv, n_tokens);
            // In a file that stores a table for layer 0 only, layer 5 finds rel_b null and looks
            // its biases up in enc[0].rel_b.
            ovra_tensor* kq_b = build_pos_bias(pos_bucket, l.rel_b ? l.rel_b : m.enc[0].rel_b);
            // The 1.0f takes the place where talkie passes 1/sqrt(head width): the scores are used
            // undivided, and the position bias kq_b goes in with them. Scaling here would change
            // the balance between the two.
            cur = build_attn_no_cache(inp_attn, l.wo, nullptr, nullptr, q, k, v, kq_b, nullptr, nullptr, 1.0f, il);
            cb(cur, "kqv_out", il);
            // Attention in the last layer still needs every token, but the feed-forward block
            // treats each row alone, so rows nobody asked for are dropped between the two. Both
            // operands of the residual sum must be cut: with 10 tokens and 2 outputs, cutting only
            // cur would leave 2 rows against 10.
            if (il == n_enc - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            inpL = t5_ffn_block(*this, l, ovra_add(ctx0, cur, inpL), il);
        }
        cb(inpL, "result_embd", -1);
        ovra_tensor* cur = build_norm(inpL, m.output_norm_enc, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

// The decoder graph: each layer runs cached self-attention, then cross attention over the encoder
// rows, then the feed-forward block, each with its own RMS norm and residual. The final rows go to
// res->t_embd and to output_head.
template <> struct murel_model_t5::graph<false> : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // The decoder's buckets are filled from one cache stream.
        if (!cparams.kv_unified && cparams.n_seq_max > 1) {
            throw std::runtime_error("t5: the decoder needs a unified KV cache for several sequences");
        }
        const auto& m = static_cast<const murel_model_t5&>(model);
        const int64_t hd = n_embd_head_v;
        ovra_tensor* inpL = build_inp_embd(m.tok_embd);
        ovra_tensor* embd_enc = build_inp_cross_embd();
        // The encoder rows have their own count, unrelated to n_tokens. K and V of the cross
        // attention are reshaped with n_enc, Q with n_tokens; swapping them would fail as soon as
        // the two lengths differ.
        const int64_t n_enc = embd_enc->ne[1];
        ovra_tensor* pos_bucket = build_inp_pos_bucket_dec();
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        llm_graph_input_attn_cross* inp_cross = build_inp_attn_cross();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = m.layers[size_t(il)];
            const cross_layer& x = m.xattn[size_t(il)];
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv p = build_qkv(l, cur, hd, n_head, n_head_kv, il);
            // As in the encoder, a layer without a table uses layer 0's, here from the decoder's
            // own set.
            ovra_tensor* kq_b = build_pos_bias(pos_bucket, l.attn_rel_b ? l.attn_rel_b : m.layers[0].attn_rel_b);
            cur = build_attn(inp_attn, l.wo, nullptr, l.wo_s, p.q, p.k, p.v, kq_b, nullptr, nullptr, 1.0f, il);
            cb(cur, "kqv_out", il);
            // This sum serves twice: normalised, it gives the cross-attention queries, and as it
            // stands it is the residual added to the cross-attention result.
            ovra_tensor* cross_inp = ovra_add(ctx0, cur, inpL);
            cb(cross_inp, "cross_inp", il);
            cur = build_norm(cross_inp, x.norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm_cross", il);
            ovra_tensor* q = build_lora_mm(x.wq, cur);
            cb(q, "Qcur", il);
            // K and V come straight from the encoder rows and not from cur. No norm is applied to
            // them here; the encoder graph already ends with its output norm.
            ovra_tensor* k = build_lora_mm(x.wk, embd_enc);
            cb(k, "Kcur", il);
            ovra_tensor* v = build_lora_mm(x.wv, embd_enc);
            cb(v, "Vcur", il);
            q = ovra_reshape_3d(ctx0, q, hd, n_head, n_tokens);
            k = ovra_reshape_3d(ctx0, k, hd, n_head_kv, n_enc);
            v = ovra_reshape_3d(ctx0, v, hd, n_head_kv, n_enc);
            // The null after v is the place of the position bias: decoder and encoder positions
            // are not related by a bucketed distance here, so cross attention runs on the bare
            // scores.
            cur = build_attn_cross(inp_cross, x.wo, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, 1.0f, il);
            cb(cur, "kqv_out", il);
            // The cut waits until both attentions of the last layer are done. Self-attention has
            // to see every token of the micro-batch, since later tokens attend to their K and V
            // through the cache. From here on only the output rows matter, and cur and cross_inp
            // must be cut alike for the sum below.
            if (il == int(n_layer) - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                cross_inp = ovra_get_rows(ctx0, cross_inp, inp_out_ids);
            }
            inpL = t5_ffn_block(*this, l, ovra_add(ctx0, cur, cross_inp), il);
        }
        cb(inpL, "result_embd", -1);
        ovra_tensor* cur = build_norm(inpL, m.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        output_head(*this, cur);
    }
};

// Chooses the graph by request type. An encoder-only model gets the encoder graph whatever the
// type says; with a decoder, the default type means the decoder, and types other than encoder,
// decoder and default throw.
void murel_model_t5::build_arch_graph(const llm_graph_params& params) const {
    if (!with_decoder || params.gtype == LLM_GRAPH_TYPE_ENCODER) {
        build_graph_with<graph<true>>(params);
        return;
    }
    if (params.gtype != LLM_GRAPH_TYPE_DEFAULT && params.gtype != LLM_GRAPH_TYPE_DECODER) {
        throw std::runtime_error("invalid graph type");
    }
    build_graph_with<graph<false>>(params);
}

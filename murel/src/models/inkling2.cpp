// The inkling2 decoder and its looped variant: relative-position attention
// with clipped queries and keys and data-dependent sinks, short causal
// convolutions kept in the recurrent part of the memory, block-wise attention
// residuals, and sigmoid-routed experts with fused gate/up weights.
#include "archs-gi.h"
#include "graph-helpers.h"
#include "murel-memory-recurrent.h"

#include <map>
#include <vector>

using namespace murel_mq;

void murel_model_inkling2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    uint32_t K = 0;
    // Cleared before the optional read below, because 0 is the value that build_res_output takes
    // as no soft-cap.
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_ATTENTION_QK_CLIP, hp.f_attn_qk_clip);
    ml.get_key_u32(LLM_KV_ATTN_RES_BLOCK_SIZE, hp.attn_res_block_size);
    ml.get_key_u32(LLM_KV_SHORTCONV_L_CACHE, K);
    ml.get_key_u32(LLM_KV_ATTENTION_RELATIVE_LENGTH, hp.attn_relative_length);
    ml.get_key_u32(LLM_KV_ATTENTION_RELATIVE_EXTENT, hp.attn_relative_extent);
    ml.get_key_f32(LLM_KV_ATTENTION_RELATIVE_CLIP, hp.f_attn_relative_clip);
    ml.get_key_u32(LLM_KV_ATTENTION_LOG_SCALE_FLOOR, hp.attn_log_scale_floor);
    ml.get_key_f32(LLM_KV_ATTENTION_LOG_SCALE_ALPHA, hp.attn_log_scale_alpha);
    ml.get_key_u32(LLM_KV_VOCAB_SIZE, hp.n_vocab);
    ml.get_key_u32(LLM_KV_VOCAB_SIZE_UNPADDED, hp.n_vocab_unpadded);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_f32(LLM_KV_ACTIVATION_SITU_BETA, hp.situ_beta);
    ml.get_key_f32(LLM_KV_ACTIVATION_SITU_LINEAR_BETA, hp.situ_linear_beta);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_f32(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    uint32_t n_pattern = 0;
    ml.get_arr_n(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, n_pattern);
    // The array is read only when its length fits the layer count. A mismatch leaves swa_layers
    // alone and ends in the exception below.
    if (n_pattern == hp.n_layer()) ml.get_arr_u32_512(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);

    const uint32_t int_max = 2147483647u;
    // K must be at least 2 because K - 1 past inputs are stored per channel. The extent and the
    // window must fit an int32_t, since build_inputs casts both, and the unpadded vocabulary is a
    // prefix of the padded one, so it cannot be larger.
    if (n_pattern != hp.n_layer() || hp.attn_relative_length == 0 || hp.attn_relative_extent == 0 ||
        hp.n_swa == 0 || hp.attn_res_block_size == 0 || hp.attn_log_scale_floor == 0 || K < 2 || K > 64 ||
        hp.attn_relative_extent > int_max || hp.n_swa > int_max || hp.n_vocab_unpadded == 0 ||
        hp.n_vocab_unpadded > hp.n_vocab) {
        throw std::runtime_error("inkling2: invalid dimensions, vocabulary, or layer pattern");
    }
    for (float v : {hp.f_norm_rms_eps, hp.f_attn_qk_clip, hp.f_attn_relative_clip, hp.situ_beta, hp.situ_linear_beta}) {
        // The finite check rejects NaN and infinity. Zero is rejected too, as a clip of 0 would
        // turn every query and key into zeros.
        if (!std::isfinite(v) || !(v > 0.0f)) {
            throw std::runtime_error(
                "inkling2: normalization, clipping and scaling parameters must be finite and positive");
        }
    }
    // An alpha of 0 is allowed and makes the logarithmic scale 1 at every position.
    if (!std::isfinite(hp.attn_log_scale_alpha) || hp.attn_log_scale_alpha < 0.0f) {
        throw std::runtime_error("inkling2: invalid logarithmic scale");
    }
    if (!std::isfinite(hp.expert_weights_scale) || !std::isfinite(hp.f_final_logit_softcapping)) {
        throw std::runtime_error("inkling2: the expert weight scale and the logit soft-cap must be finite");
    }
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    hp.expert_weights_norm = true;
    hp.expert_weights_norm_eps = 1e-20f;
    hp.rope_pattern.fill(0);

    uint64_t c_conv = 0;
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        const uint32_t h = hp.n_head(il), g = hp.n_head_kv(il);
        // Query heads are shared out evenly over the key/value heads, and keys and values must
        // have the same head size because load_arch_tensors shapes both with one d.
        if (g == 0 || h % g != 0 || hp.n_embd_head_k(il) != hp.n_embd_head_v(il) || hp.n_expert_used(il) == 0 ||
            hp.n_expert_used(il) > hp.n_expert || hp.n_ff_exp(il) == 0) {
            throw std::runtime_error("inkling2: invalid attention or expert dimensions");
        }
        // Four convolutions per layer keep state: keys and values with n_embd_k_gqa channels each,
        // and the attention and feed-forward outputs with n_embd each. For n_embd = 1024 and 256
        // key channels that is 2 * 1280 = 2560. The widest layer sets the size for all.
        c_conv = std::max(c_conv, 2 * (uint64_t(hp.n_embd) + uint64_t(hp.n_embd_k_gqa(il))));
    }
    // The product is formed in 64 bits, so a state too large for 32 bits is caught here before the
    // channel count is narrowed.
    if (c_conv * (K - 1) > 4294967295ull) throw std::runtime_error("inkling2: convolution state is too large");
    conv_channels = uint32_t(c_conv);
    hp.n_shortconv_l_cache = K;
    hp.n_embd_shortconv = conv_channels;
    type = 0;
}

void murel_model_inkling2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The embedding and output matrices have the padded size, but the logits are cut to the
    // unpadded one, so that has to match the tokenizer.
    if (vocab.n_tokens() != hp.n_vocab_unpadded) {
        throw std::runtime_error("inkling2: tokenizer size must equal the unpadded vocabulary size");
    }
    const int64_t n = hp.n_embd, V = hp.n_vocab, K = hp.n_shortconv_l_cache, R = hp.attn_relative_length;
    const int OPT = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, V}, 0);
    tok_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "weight"), {n}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n, V}, 0);
    if (output) precision_hints[output] = 10;
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n}, 0);
    output_res_query = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_RES_QUERY, "weight"), {n}, 0);
    // Sized for n_layer_all, which in the looped variant includes the extra cache slots that its
    // post_load fills.
    ext.assign(hp.n_layer_all, layer_ext{});
    for (uint32_t i = 0; i < n_layer_run(); i++) {
        murel_layer& l = layers[i];
        layer_ext& x = ext[i];
        const int il = int(i);
        const bool swa = hp.is_swa(i);
        const int64_t H = hp.n_head(i), Hkv = hp.n_head_kv(i), d = hp.n_embd_head_k(i), F = hp.n_ff_exp(i);
        // The bias table has one column of R values per relative distance: as many as the window
        // in a sliding-window layer, else the full extent.
        const int64_t X = hp.n_expert, E = swa ? hp.n_swa : hp.attn_relative_extent;
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int flags = 0) {
            return create_tensor(tn(arch, id, "weight", il), ne, flags);
        };
        l.wq = t(LLM_TENSOR_ATTN_Q, {n, H * d});
        l.wk = t(LLM_TENSOR_ATTN_K, {n, Hkv * d});
        l.wv = t(LLM_TENSOR_ATTN_V, {n, Hkv * d});
        l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {H * d, n});
        l.attn_gate = t(LLM_TENSOR_ATTN_GATE, {n, H * d});
        x.q_clip = t(LLM_TENSOR_ATTN_Q_CLIP, {d, H});
        x.sink_proj = t(LLM_TENSOR_ATTN_SINK_PROJ, {n, H});
        x.rel = t(LLM_TENSOR_ATTN_REL, {n, H * R});
        x.rel_bias = t(LLM_TENSOR_ATTN_REL_BIAS, {R, E});
        x.rel_clip = t(LLM_TENSOR_ATTN_REL_CLIP, {R, H});
        x.k_conv = t(LLM_TENSOR_ATTN_K_CONV, {K, Hkv * d});
        x.v_conv = t(LLM_TENSOR_ATTN_V_CONV, {K, Hkv * d});
        x.post_conv = t(LLM_TENSOR_ATTN_POST_CONV, {K, n});
        x.ffn_post_conv = t(LLM_TENSOR_FFN_POST_CONV, {K, n});
        if (swa) {
            l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {n});
        } else {
            x.q_inp_norm = t(LLM_TENSOR_ATTN_Q_INP_NORM, {n});
            x.k_inp_norm = t(LLM_TENSOR_ATTN_K_INP_NORM, {n});
            x.v_inp_norm = t(LLM_TENSOR_ATTN_V_INP_NORM, {n});
            // These give K convolution taps per key/value head, computed anew for each token. Only
            // layers without a sliding window have them, and build_layer passes null taps for the
            // others.
            x.k_conv_proj = t(LLM_TENSOR_ATTN_K_CONV_PROJ, {n, K * Hkv});
            x.v_conv_proj = t(LLM_TENSOR_ATTN_V_CONV_PROJ, {n, K * Hkv});
        }
        // Layer 0 has no history to mix, so it gets no query and build_layer uses its input as it
        // is. A sliding-window layer shares one mix among query, key and value, while the others
        // have one for each.
        if (il > 0) x.attn_res_query = t(LLM_TENSOR_ATTN_RES_QUERY, {n, swa ? 1 : 3});
        x.ffn_res_query = t(LLM_TENSOR_FFN_RES_QUERY, {n});
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {n});
        l.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, {n, X});
        l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {X}, OPT);
        // Gate and up weights share one tensor, hence 2 * F rows per expert.
        l.ffn_gate_up_exps = t(LLM_TENSOR_FFN_GATE_UP_EXPS, {n, 2 * F, X});
        l.ffn_down_exps = t(LLM_TENSOR_FFN_DOWN_EXPS, {F, n, X});
    }
}

// Builds the graph in the constructor: the inputs, then the layers in order, then the output. Each
// layer receives the previous result and the growing list of block states, which the later mixes
// read. The helpers are protected so that the looped graph can arrange the same layers
// differently.
struct murel_model_inkling2::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : graph(params, no_build{}) {
        ovra_tensor* x = build_inputs();
        std::vector<ovra_tensor*> blocks;
        for (int il = 0; il < n_layer; il++) {
            res->t_layer_inp[size_t(il)] = x;
            x = build_layer(il, il, x, blocks, nullptr, nullptr);
        }
        build_res_output(x, blocks);
    }

protected:
    // Tag for the constructor that only sets up the members, so a derived graph can call the build
    // steps in its own order.
    struct no_build {};
    graph(const llm_graph_params& params, no_build)
        : llm_graph_context(params), m(static_cast<const murel_model_inkling2&>(*params.model)), out_params(params) {}

    const murel_model_inkling2& m;
    const llm_graph_params& out_params;
    llm_graph_input_mem_hybrid_iswa_rel* inp = nullptr;
    ovra_tensor* inp_out_ids = nullptr;
    ovra_tensor* log_scale = nullptr;  // [1, 1, n_tokens]
    // Keyed by the list of tensor pointers, so equal lists share one node.
    std::map<std::vector<ovra_tensor*>, ovra_tensor*> res_keys_memo;
    std::map<int64_t, ovra_tensor*> zero_sinks;

    ovra_tensor* norm(ovra_tensor* x, ovra_tensor* w, int il) const {
        return build_norm(x, w, nullptr, LLM_NORM_RMS, il);
    }
    // c * x / max(|x|, c) over the first dimension.
    ovra_tensor* clip(ovra_tensor* x, float c) const { return ovra_scale(ctx0, ovra_l2_norm(ctx0, x, c), c); }
    // Entry j of the first dimension of a [k, n, T] mix, as [n, T].
    ovra_tensor* slice(ovra_tensor* mix, int64_t j) const {
        // The k results lie side by side in the first dimension, so entry j is a strided view and
        // has to be made contiguous before the reshape.
        ovra_tensor* v = ovra_view_3d(ctx0, mix, 1, mix->ne[1], mix->ne[2], mix->nb[1], mix->nb[2],
                                      size_t(j) * ovra_element_size(mix));
        return ovra_reshape_2d(ctx0, ovra_cont(ctx0, v), mix->ne[1], mix->ne[2]);
    }

    ovra_tensor* build_inputs() {
        const murel_hparams& hp = hparams;
        inp = build_inp_mem_hybrid_iswa_rel(int32_t(hp.attn_relative_extent), int32_t(hp.n_swa));
        ovra_tensor* pos = build_inp_pos();
        inp_out_ids = llm_build_inp_out_ids(out_params);
        // The scale is 1 + alpha * ln(max((pos + 1) / floor, 1)). With floor 8 and alpha 0.1,
        // positions 0 to 7 give 1, and position 15 gives 1 + 0.1 * ln 2, about 1.069.
        ovra_tensor* s = ovra_scale_bias(ctx0, ovra_cast(ctx0, pos, OVRA_TYPE_F32), 1.0f, 1.0f);
        s = ovra_scale(ctx0, s, 1.0f / float(hp.attn_log_scale_floor));
        s = ovra_log(ctx0, ovra_clamp(ctx0, s, 1.0f, INFINITY));
        s = ovra_scale_bias(ctx0, s, hp.attn_log_scale_alpha, 1.0f);
        log_scale = ovra_reshape_3d(ctx0, s, 1, 1, n_tokens);
        ovra_build_forward_expand(gf, log_scale);
        ovra_tensor* x = build_inp_embd(model.tok_embd, 1.0f);
        // Embedding rows handed in are used as they are.
        if (ubatch.token) x = norm(x, model.tok_norm, -1);
        return x;
    }

    // The normalised entries, newest first, shared by every mix over the same entries.
    ovra_tensor* build_res_keys(const std::vector<ovra_tensor*>& entries) {
        auto it = res_keys_memo.find(entries);
        if (it != res_keys_memo.end()) return it->second;
        ovra_tensor* last = entries.back();
        ovra_tensor* k = ovra_rms_norm(ctx0, ovra_reshape_3d(ctx0, last, last->ne[0], 1, last->ne[1]), 1e-6f);
        // For entries a, b, c this puts c in front of the keys of a, b, giving c, b, a. Every
        // prefix is memoised on the way, so a list that grew by one entry costs one norm and one
        // concatenation. The list must not be empty.
        if (entries.size() > 1) {
            const std::vector<ovra_tensor*> rest(entries.begin(), entries.end() - 1);
            k = ovra_concat(ctx0, k, build_res_keys(rest), 1);
        }
        res_keys_memo[entries] = k;
        return k;
    }

    // For each of the k queries W [n, k], the softmax-weighted sum of the
    // normalised history entries and x: [k, n, T].
    ovra_tensor* build_attn_res(const std::vector<ovra_tensor*>& entries, ovra_tensor* x, ovra_tensor* W) {
        // The current x goes last, after the history. With an empty history it is the only key,
        // and the softmax gives it weight 1.
        ovra_tensor* keys = build_res_keys({x});
        if (!entries.empty()) keys = ovra_concat(ctx0, build_res_keys(entries), keys, 1);
        const int64_t T = x->ne[1];
        // W may be a plain vector [n] or a matrix [n, k]; both become [n, k]. The same queries are
        // then repeated for every token, because the product with the keys is batched over T.
        ovra_tensor* q = ovra_reshape_2d(ctx0, W, W->ne[0], ovra_nelements(W) / W->ne[0]);
        if (T != 1) q = ovra_repeat_4d(ctx0, q, q->ne[0], q->ne[1], T, 1);
        // The product is [entries, k, T], so the softmax runs over the entries. The transposed
        // keys are then summed with these weights, which leaves the query index in the first
        // dimension, where slice expects it.
        ovra_tensor* p = ovra_soft_max_ext(ctx0, ovra_mul_mat(ctx0, keys, q), nullptr,
                                           1.0f / std::sqrt(float(n_embd)), 0.0f);
        return ovra_mul_mat(ctx0, p, ovra_cont(ctx0, ovra_transpose(ctx0, keys)));
    }

    // A causal convolution of kernel K over x [C, T] continuing the stored
    // last K - 1 inputs of channels c0 .. c0 + C - 1, with optional per-head
    // taps on the recent inputs; returns (x + y) over sqrt(kernel terms + 1).
    ovra_tensor* build_short_conv(ovra_tensor* x, ovra_tensor* w, ovra_tensor* taps, ovra_tensor* r_l,
                                  ovra_tensor* conv_states, llm_graph_input_rs* inp_rs, int64_t c0) {
        const int64_t K = hparams.n_shortconv_l_cache, C = x->ne[0];
        const int64_t nst = ubatch.n_seq_tokens, ns = ubatch.n_seqs, T = x->ne[1];
        if (taps) ovra_build_forward_expand(gf, taps);
        ovra_tensor* prev = ovra_view_3d(ctx0, conv_states, K - 1, C, ns, conv_states->nb[1], conv_states->nb[2],
                                         size_t(c0) * conv_states->nb[1]);
        // Time becomes the first dimension, as in the stored state. T must equal nst * ns: all
        // sequences of the batch have the same number of tokens.
        ovra_tensor* xt = ovra_transpose(ctx0, ovra_reshape_3d(ctx0, x, C, nst, ns));
        // The window is K - 1 + nst long, so a kernel of K yields exactly nst outputs and no token
        // sees a later one. For K = 4 and one new token it holds three stored inputs and the new
        // one.
        ovra_tensor* win = ovra_concat(ctx0, prev, xt, 0);
        // The byte offset follows the state layout of K - 1 values per channel, so the write lands
        // on the same channels c0 onwards that prev was read from.
        build_rs_store(inp_rs, r_l, win, K - 1, size_t(K - 1) * ovra_element_size(r_l) * size_t(c0));
        ovra_tensor* y = ovra_reshape_2d(ctx0, ovra_ssm_conv(ctx0, win, w), C, T);
        if (taps) {
            const int64_t G = taps->ne[0] / K;
            ovra_tensor* tp = ovra_reshape_3d(ctx0, taps, K, G, T);
            ovra_tensor* acc = ovra_reshape_3d(ctx0, y, C / G, G, T);
            for (int64_t i = 0; i < K; i++) {
                // Tap i looks i tokens back. For K = 4, tap 0 starts at index 3 of the window, the
                // current token, and tap 3 starts at index 0, three tokens earlier.
                ovra_tensor* xi = ovra_view_3d(ctx0, win, nst, C, ns, win->nb[1], win->nb[2],
                                               size_t(K - 1 - i) * ovra_element_size(win));
                xi = ovra_reshape_3d(ctx0, ovra_cont(ctx0, ovra_transpose(ctx0, xi)), C / G, G, T);
                // One tap per head and token, broadcast over the C / G channels of that head.
                ovra_tensor* ti = ovra_view_3d(ctx0, tp, 1, G, T, tp->nb[1], tp->nb[2], size_t(i) * tp->nb[0]);
                acc = ovra_add(ctx0, acc, ovra_mul(ctx0, xi, ti));
            }
            y = ovra_reshape_2d(ctx0, acc, C, T);
        }
        // For K = 4 the divisor is the root of 5 without taps and the root of 9, that is 3, with
        // them. This counts x itself as one term and limits the growth of the sum.
        ovra_tensor* out = ovra_scale(ctx0, ovra_add(ctx0, x, y), 1.0f / std::sqrt(float((taps ? 2 : 1) * K + 1)));
        ovra_build_forward_expand(gf, out);
        return out;
    }

    // x - forget * x + gain * msg, with low-rank gates read from both.
    ovra_tensor* build_loop_control(ovra_tensor* x, ovra_tensor* msg, const inkling2_loop_ctrl& c, int j) {
        const int64_t T = x->ne[1];
        // The two are stacked along a separate dimension, so each is normalised by itself before
        // they are joined into one row of 2 * n_embd.
        ovra_tensor* both = ovra_concat(ctx0, ovra_reshape_3d(ctx0, x, n_embd, 1, T),
                                        ovra_reshape_3d(ctx0, msg, n_embd, 1, T), 1);
        ovra_tensor* s = ovra_reshape_2d(ctx0, ovra_rms_norm(ctx0, both, 1e-6f), 2 * n_embd, T);
        ovra_tensor* z = build_lora_mm(c.down[j], s);
        // tanh keeps both gates between -1 and 1. When both are 0, x passes through unchanged.
        ovra_tensor* gain = ovra_tanh(ctx0, build_lora_mm(c.gain[j], z));
        ovra_tensor* forget = ovra_tanh(ctx0, build_lora_mm(c.forget[j], z));
        return ovra_add(ctx0, ovra_sub(ctx0, x, ovra_mul(ctx0, forget, x)), ovra_mul(ctx0, gain, msg));
    }

    ovra_tensor* zero_sink(int64_t H) {
        auto it = zero_sinks.find(H);
        if (it != zero_sinks.end()) return it->second;
        // Scaling a range by 0 produces H zeros inside the graph without an input tensor to fill.
        // Layers with the same head count share the node.
        ovra_tensor* z = ovra_scale(ctx0, ovra_arange(ctx0, 0.0f, float(H), 1.0f), 0.0f);
        zero_sinks[H] = z;
        return z;
    }

    // Layer l (its block boundary) computed with the weights, caches and state of slot s.
    ovra_tensor* build_layer(int s, int l, ovra_tensor* inpL, std::vector<ovra_tensor*>& blocks, ovra_tensor* msgs,
                             const inkling2_loop_ctrl* loop) {
        // Messages and their control weights come together: either both are given, in a repeated
        // pass, or neither.
        if (!msgs != !loop) OVRA_ABORT("!messages == !loop");
        const murel_hparams& hp = hparams;
        const uint32_t u = uint32_t(s);
        const murel_layer& L = model.layers[size_t(s)];
        const layer_ext& X = m.ext[size_t(s)];
        const bool swa = hp.is_swa(u);
        const int64_t H = hp.n_head(u), Hkv = hp.n_head_kv(u), d = hp.n_embd_head_k(u), T = n_tokens;
        const int64_t R = hp.attn_relative_length, n_kv = hp.n_embd_k_gqa(u), K = hp.n_shortconv_l_cache;

        llm_graph_input_rs* inp_rs = inp->get_recr();
        ovra_tensor* r_l = inp_rs->mctx->get_r_l(s);
        ovra_tensor* states = build_rs(inp_rs, r_l, int32_t(hp.n_embd_r()), int32_t(ubatch.n_seqs));
        // The state holds K - 1 inputs for conv_channels channels per sequence. A layer narrower
        // than the widest one leaves the channels at the end unused.
        ovra_tensor* conv_states = ovra_reshape_3d(ctx0, states, K - 1, m.conv_channels, int64_t(ubatch.n_seqs));

        ovra_tensor *q_in = inpL, *k_in = inpL, *v_in = inpL;
        if (X.attn_res_query) {
            ovra_tensor* mix = build_attn_res(blocks, inpL, X.attn_res_query);
            q_in = slice(mix, 0);
            k_in = swa ? q_in : slice(mix, 1);
            v_in = swa ? q_in : slice(mix, 2);
        }
        if (msgs) {
            // The four messages are ordered query, key, value, feed-forward, and the control
            // weights use the same index. The last pair is applied further down, before the
            // feed-forward norm.
            q_in = build_loop_control(q_in, slice(msgs, 0), *loop, 0);
            k_in = build_loop_control(k_in, slice(msgs, 1), *loop, 1);
            v_in = build_loop_control(v_in, slice(msgs, 2), *loop, 2);
        }
        ovra_tensor *q_n, *k_n, *v_n;
        if (swa) {
            q_n = norm(q_in, L.attn_norm, s);
            // Without messages the three inputs of a sliding-window layer are the same tensor, so
            // one norm serves all. The controls make them differ, and each then needs its own.
            k_n = msgs ? norm(k_in, L.attn_norm, s) : q_n;
            v_n = msgs ? norm(v_in, L.attn_norm, s) : q_n;
        } else {
            q_n = norm(q_in, X.q_inp_norm, s);
            k_n = norm(k_in, X.k_inp_norm, s);
            v_n = norm(v_in, X.v_inp_norm, s);
        }
        ovra_tensor* Q0 = build_lora_mm(L.wq, q_n);
        ovra_tensor* K0 = build_lora_mm(L.wk, k_n);
        ovra_tensor* V0 = build_lora_mm(L.wv, v_n);
        ovra_tensor* R0 = build_lora_mm(X.rel, q_n);
        ovra_tensor* Kt = swa ? nullptr : build_lora_mm(X.k_conv_proj, k_n);
        ovra_tensor* Vt = swa ? nullptr : build_lora_mm(X.v_conv_proj, v_n);
        // Each convolution owns a separate channel range: keys from 0, values from n_kv, the
        // attention output from 2 * n_kv and the feed-forward output from n_embd + 2 * n_kv. With
        // n_kv = 256 and n_embd = 1024 these start at 0, 256, 512 and 1536 and end at 2560. An
        // overlap would let one overwrite another's state.
        K0 = build_short_conv(K0, X.k_conv, Kt, r_l, conv_states, inp_rs, 0);
        V0 = build_short_conv(V0, X.v_conv, Vt, r_l, conv_states, inp_rs, n_kv);

        // The clip works on each head's vector separately: with a limit of 5, a query of length 10
        // is halved and one of length 3 is kept. q_clip then rescales every head and dimension by
        // a learned factor.
        ovra_tensor* Q = ovra_mul(ctx0, clip(ovra_reshape_3d(ctx0, Q0, d, H, T), hp.f_attn_qk_clip), X.q_clip);
        ovra_tensor* Kc = clip(ovra_reshape_3d(ctx0, K0, d, Hkv, T), hp.f_attn_qk_clip);
        ovra_tensor* Vc = ovra_rms_norm(ctx0, ovra_reshape_3d(ctx0, V0, d, Hkv, T), hp.f_norm_rms_eps);
        ovra_tensor* Rq =
            ovra_mul(ctx0, clip(ovra_reshape_3d(ctx0, R0, R, H, T), hp.f_attn_relative_clip), X.rel_clip);
        // Only layers without a sliding window scale with position. Query and relative query are
        // both scaled, so content scores and relative biases keep their proportion.
        if (!swa) {
            Q = ovra_mul(ctx0, Q, log_scale);
            Rq = ovra_mul(ctx0, Rq, log_scale);
        }
        cb(Q, "Qcur", s);
        cb(Kc, "Kcur", s);
        cb(Vc, "Vcur", s);
        cb(Rq, "Rcur", s);

        // Entry e of a head's bias: Rq . table[:, e] - sink; the padded last entry is -sink.
        ovra_tensor* sink = ovra_reshape_3d(ctx0, build_lora_mm(X.sink_proj, q_n), 1, H, T);
        ovra_tensor* table = ovra_pad(ctx0, X.rel_bias, 0, 1, 0, 0);
        // Subtracting the sink lowers all entries of a head by the same amount, relative to the
        // zeros that zero_sink passes to the attention.
        ovra_tensor* rel = ovra_sub(ctx0, ovra_mul_mat(ctx0, table, Rq), sink);
        ovra_tensor* attn = build_attn_mem_hybrid_iswa(inp, nullptr, nullptr, nullptr, Q, Kc, Vc, rel, zero_sink(H),
                                                      1.0f / std::sqrt(float(d)), s);
        // The gate is read from the normalised query input and scales each channel of every head
        // between 0 and 1.
        attn = ovra_mul(ctx0, attn, ovra_sigmoid(ctx0, build_lora_mm(L.attn_gate, q_n)));
        ovra_tensor* o = build_lora_mm(L.wo, attn);
        o = build_short_conv(o, X.post_conv, nullptr, r_l, conv_states, inp_rs, 2 * n_kv);
        cb(o, "attn_out", s);

        ovra_tensor* cur = nullptr;
        // At a block start the input is filed in the history and the residual sum begins anew from
        // the attention output. With a block size of 4 this happens at layers 0, 4 and 8. It goes
        // by l and not by s, as the slot number of a repeated pass says nothing about its place in
        // the stack.
        if (uint32_t(l) % hp.attn_res_block_size == 0) {
            blocks.push_back(inpL);
            cur = o;
        } else {
            cur = ovra_add(ctx0, inpL, o);
        }
        ovra_build_forward_expand(gf, cur);
        cb(cur, "ffn_inp", s);

        // At a block start the history already contains inpL, so the block's input still reaches
        // the feed-forward part although cur no longer includes it.
        ovra_tensor* h = build_attn_res(blocks, cur, X.ffn_res_query);
        h = ovra_reshape_2d(ctx0, h, n_embd, T);
        if (msgs) h = build_loop_control(h, slice(msgs, 3), *loop, 3);
        h = norm(h, L.ffn_norm, s);
        // The separate up and gate weights are null because the fused tensor is passed as the last
        // argument.
        ovra_tensor* moe = build_moe_ffn(h, L.ffn_gate_inp, nullptr, nullptr, L.ffn_down_exps, L.ffn_exp_probs_b,
                                         hp.n_expert, hp.n_expert_used(u), LLM_FFN_SITU, true,
                                         hp.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SIGMOID, s, nullptr,
                                         L.ffn_gate_up_exps);
        moe = build_short_conv(moe, X.ffn_post_conv, nullptr, r_l, conv_states, inp_rs, n_embd + 2 * n_kv);
        cb(moe, "ffn_out", s);
        ovra_tensor* out = ovra_add(ctx0, cur, moe);
        ovra_build_forward_expand(gf, out);
        cb(out, "l_out", s);
        return out;
    }

    void build_res_output(ovra_tensor* cur, const std::vector<ovra_tensor*>& blocks) {
        ovra_tensor* h = ovra_reshape_2d(ctx0, build_attn_res(blocks, cur, m.output_res_query), n_embd, n_tokens);
        h = norm(h, model.output_norm, -1);
        // The entry after the last layer input records the final normed state for all tokens, so
        // the requested rows are picked only afterwards.
        res->t_layer_inp[size_t(n_layer)] = h;
        h = ovra_get_rows(ctx0, h, inp_out_ids);
        cb(h, "result_norm", -1);
        res->t_embd = h;
        ovra_tensor* logits = build_lora_mm(model.output, h);
        const float c = hparams.f_final_logit_softcapping;
        // The cap maps a logit v to c * tanh(v / c). With c = 30, a logit of 30 becomes about 22.8
        // and none goes beyond 30. Skipping c = 0 also avoids the division by zero.
        if (c != 0.0f) logits = ovra_scale(ctx0, ovra_tanh(ctx0, ovra_scale(ctx0, logits, 1.0f / c)), c);
        // Drops the padding entries at the end of each row. The view keeps the padded row stride,
        // so it is copied to close the gaps.
        logits = ovra_cont(ctx0, ovra_view_2d(ctx0, logits, hparams.n_vocab_unpadded, logits->ne[1], logits->nb[1], 0));
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

void murel_model_inkling2::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}

// ---- the looped variant ----

void murel_model_inkling2_loop::load_arch_hparams(murel_model_loader& ml) {
    // The base checks compare the window pattern with the stored layer count, so they must run
    // before n_layer_all is raised to the number of slots.
    murel_model_inkling2::load_arch_hparams(ml);
    murel_hparams& hp = hparams;
    ml.get_key_u32(LLM_KV_LOOP_START, loop_start);
    ml.get_key_u32(LLM_KV_LOOP_END, loop_end);
    ml.get_key_u32(LLM_KV_LOOP_COUNT, loop_count);
    ml.get_key_u32(LLM_KV_LOOP_GATE_RANK, loop_gate_rank);
    ml.get_key_bool(LLM_KV_LOOP_VARYING, loop_varying, false);
    n_layer_stored = int32_t(hp.n_layer());
    const uint32_t B = hp.attn_res_block_size;
    // Both ends of the core must lie on block starts, so that a pass opens by filing its input and
    // the layer after the core opens a new block. A start of 0 is refused, which also means that
    // every core layer has an attn_res_query. The minimum of two passes drops to one when
    // loop_varying is set.
    const bool ok = loop_count >= (loop_varying ? 1u : 2u) && loop_gate_rank != 0 && loop_start != 0 &&
                    loop_start < loop_end && loop_end <= uint32_t(n_layer_stored) && loop_start % B == 0 &&
                    loop_end % B == 0 && hp.n_layer_nextn == 0;
    if (!ok) {
        throw std::runtime_error(murel_format(
            "inkling2_loop: invalid loop core [%u, %u) with block size %u, %u passes or gate rank %u for %d layers",
            loop_start, loop_end, B, loop_count, loop_gate_rank, n_layer_stored));
    }
    const uint64_t L = loop_end - loop_start;
    // The first pass uses the stored layers' own slots and each further pass adds L more, so that
    // every pass has its own caches and state. With 12 stored layers, core [4, 8) and 3 passes,
    // this gives 4 * 2 + 12 = 20 slots.
    const uint64_t slots = L * (uint64_t(loop_count) - 1) + uint64_t(n_layer_stored);
    // Checked before the loop below writes per-layer entries up to slots - 1.
    if (slots > MUREL_MAX_LAYERS) {
        throw std::runtime_error(murel_format("inkling2_loop: %zu cache slots exceed the maximum of %d", size_t(slots),
                                              MUREL_MAX_LAYERS));
    }
    hp.n_layer_all = uint32_t(slots);
    for (uint32_t s = uint32_t(n_layer_stored); s < uint32_t(slots); s++) {
        // In the same example slot 17 maps to 4 + (17 - 12) % 4 = 5. post_load repeats this
        // mapping for the tensors, and the two must agree.
        const uint32_t src = loop_start + uint32_t((s - uint32_t(n_layer_stored)) % L);
        hp.n_head_arr[s] = hp.n_head_arr[src];
        hp.n_head_kv_arr[s] = hp.n_head_kv_arr[src];
        hp.n_ff_arr[s] = hp.n_ff_arr[src];
        hp.n_ff_exp_arr[s] = hp.n_ff_exp_arr[src];
        hp.n_expert_used_arr[s] = hp.n_expert_used_arr[src];
        hp.swa_layers[s] = hp.swa_layers[src];
        hp.recurrent_layer_arr[s] = hp.recurrent_layer_arr[src];
    }
}

void murel_model_inkling2_loop::load_arch_tensors(murel_model_loader& ml) {
    murel_model_inkling2::load_arch_tensors(ml);
    const int64_t n = hparams.n_embd, g = loop_gate_rank;
    // Indexed from the start of the core, not by layer number.
    loop_ctrl.assign(loop_end - loop_start, inkling2_loop_ctrl{});
    // The order query, key, value, feed-forward in these three tables must match the message
    // slices that build_layer takes.
    const murel_tensor_id down[4] = {LLM_TENSOR_LOOP_Q_CTRL_DOWN, LLM_TENSOR_LOOP_K_CTRL_DOWN,
                                     LLM_TENSOR_LOOP_V_CTRL_DOWN, LLM_TENSOR_LOOP_FFN_CTRL_DOWN};
    const murel_tensor_id gain[4] = {LLM_TENSOR_LOOP_Q_CTRL_GAIN, LLM_TENSOR_LOOP_K_CTRL_GAIN,
                                     LLM_TENSOR_LOOP_V_CTRL_GAIN, LLM_TENSOR_LOOP_FFN_CTRL_GAIN};
    const murel_tensor_id forget[4] = {LLM_TENSOR_LOOP_Q_CTRL_FORGET, LLM_TENSOR_LOOP_K_CTRL_FORGET,
                                       LLM_TENSOR_LOOP_V_CTRL_FORGET, LLM_TENSOR_LOOP_FFN_CTRL_FORGET};
    for (uint32_t il = loop_start; il < loop_end; il++) {
        inkling2_loop_ctrl& c = loop_ctrl[il - loop_start];
        const int b = int(il);
        c.msg_query = create_tensor(tn(arch, LLM_TENSOR_LOOP_MSG_QUERY, "weight", b), {n, 4}, 0);
        for (int j = 0; j < 4; j++) {
            c.down[j] = create_tensor(tn(arch, down[j], "weight", b), {2 * n, g}, 0);
            c.gain[j] = create_tensor(tn(arch, gain[j], "weight", b), {g, n}, 0);
            c.forget[j] = create_tensor(tn(arch, forget[j], "weight", b), {g, n}, 0);
        }
    }
}

void murel_model_inkling2_loop::post_load(murel_model_loader&) {
    const uint32_t P = uint32_t(n_layer_stored), L = loop_end - loop_start;
    for (uint32_t s = P; s < hparams.n_layer(); s++) {
        const uint32_t src = loop_start + (s - P) % L;
        // Copies the tensor pointers and not the weights, so the added slots compute with the core
        // layers' tensors.
        layers[s] = layers[src];
        ext[s] = ext[src];
    }
}

// Runs the layers before the core once, the core N times and the remaining layers once. Repeated
// passes restart from the state at the core's entry, and what the pass before has computed reaches
// them only through messages.
struct murel_model_inkling2_loop::graph : murel_model_inkling2::graph {
    explicit graph(const llm_graph_params& params) : murel_model_inkling2::graph(params, no_build{}) {
        const auto& lm = static_cast<const murel_model_inkling2_loop&>(model);
        const int S = int(lm.loop_start), E = int(lm.loop_end), L = E - S, N = int(lm.loop_count);
        const int P = lm.n_layer_stored;
        int visit = 0;
        auto layer = [&](int s, int l, ovra_tensor* x, std::vector<ovra_tensor*>& blocks, ovra_tensor* msgs,
                         const inkling2_loop_ctrl* c) {
            // Inputs are recorded in the order of execution, which differs from the slot number
            // once a pass is repeated.
            res->t_layer_inp[size_t(visit++)] = x;
            return build_layer(s, l, x, blocks, msgs, c);
        };
        ovra_tensor* x = build_inputs();
        std::vector<ovra_tensor*> blocks;
        for (int il = 0; il < S; il++) x = layer(il, il, x, blocks, nullptr, nullptr);
        ovra_tensor* x0 = x;
        // A copy, since every pass appends its own block states to blocks and the next one has to
        // start from the same history.
        const std::vector<ovra_tensor*> saved = blocks;
        for (int p = 0; p < N; p++) {
            std::vector<ovra_tensor*> sources;
            ovra_tensor* mx = nullptr;
            if (p > 0) {
                // The block states the previous pass pushed after its first one (x0).
                sources.assign(blocks.begin() + long(saved.size()) + 1, blocks.end());
                // The output of the previous pass is kept as the message source before x and the
                // history go back to the core's entry. For a core of one block, sources is empty
                // and the messages come from mx alone.
                mx = x;
                blocks = saved;
                x = x0;
            }
            for (int il = S; il < E; il++) {
                const int j = il - S;
                if (p == 0) {
                    x = layer(il, il, x, blocks, nullptr, nullptr);
                } else {
                    const inkling2_loop_ctrl& c = lm.loop_ctrl[size_t(j)];
                    // Each core layer has its own message queries, but sources and mx stay fixed
                    // during a pass, so the memoised keys are shared.
                    ovra_tensor* msgs = build_attn_res(sources, mx, c.msg_query);
                    // The slot selects caches and state, while il keeps the block position. With P
                    // = 12 and L = 4, layer j = 1 of pass 2 runs in slot 12 + 4 + 1 = 17.
                    x = layer(P + (p - 1) * L + j, il, x, blocks, msgs, &c);
                }
            }
        }
        // From here on blocks holds the history from before the core plus the states of the last
        // pass only.
        for (int il = E; il < P; il++) x = layer(il, il, x, blocks, nullptr, nullptr);
        // Each slot must have run exactly once: in the example 4 layers before the core, 3 * 4 in
        // it and 4 after it make 20. build_res_output then fills the entry that follows.
        if (visit != n_layer) OVRA_ABORT("visit == n_layer");
        build_res_output(x, blocks);
    }
};

void murel_model_inkling2_loop::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}

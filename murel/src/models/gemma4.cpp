// The gemma4 decoder: sliding-window layers with their own head size, full
// layers with frequency factors, shared KV in the last layers and the rows
// nobody asked for dropped from the first of them on, per-layer embeddings
// and experts beside the dense feed-forward block.
#include "gemma.h"

#include <cstring>

using namespace murel_mq;

// Loads the settings and works out which layer's KV each sharing layer reads. The window pattern
// has to be read before the sources are derived, because the choice depends on is_swa.
void murel_model_gemma4::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    hp.swa_layers.fill(0);
    ml.get_arr_u32_512(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    uint32_t n_shared = 0;
    ml.get_key_u32(LLM_KV_ATTENTION_SHARED_KV_LAYERS, n_shared, false);
    // Signed 64-bit arithmetic keeps an excessive count visible: 35 layers with 40 shared gives
    // -5, which the next test refuses, instead of a huge unsigned number. If the key is absent,
    // kv_from equals the layer count and nothing is shared.
    const int64_t kv_from = int64_t(hp.n_layer_all) - int64_t(n_shared);
    // the sharing layers read the last windowed and full layer before them
    if (kv_from < 2) {
        refuse(*this, murel_format("%u shared KV layers of %u: hparams.n_layer_kv_from_start >= 2 does not hold",
                                   n_shared, hp.n_layer_all));
    }
    hp.n_layer_kv_from_start = int32_t(kv_from);
    hp.f_attention_scale = 1.0f;
    for (uint32_t il = uint32_t(kv_from); il < hp.n_layer_all; il++) {
        // With kv_from = 15, a sharing full layer reads layer 14 and a sharing sliding-window
        // layer reads layer 13. This assumes that those two layers are of the matching kinds,
        // which the loop further down verifies.
        hp.kv_source_arr[il] = int32_t(kv_from) - 1 - (hp.is_swa(il) ? 1 : 0);
    }
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    // The expert width is optional at this stage because dense models have none. load_arch_tensors
    // refuses a width of 0 once a layer proves to have an expert gate.
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // A value of 0 switches the per-layer embeddings off: their tensors are then not created and
    // the graph skips that branch.
    ml.get_key_u32(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hp.n_embd_altup);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hp.n_embd_head_k_swa);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hp.n_embd_head_v_swa);
    ml.get_key_f32(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    hp.non_causal_type = 1;
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_di::require_window(*this);
    murel_gemma::require_finite_cap(*this, hp.f_final_logit_softcapping, "the final logit cap");
    check_heads(*this, false);
    // A layer must read a cache of its own kind, since the attention mask it uses is chosen for
    // sliding-window or full layers. A pattern that puts the wrong kind just before the shared
    // layers is refused here.
    for (uint32_t il = uint32_t(kv_from); il < hp.n_layer(); il++) {
        const uint32_t src = uint32_t(hp.kv_source(il));
        if (hp.is_swa(src) != hp.is_swa(il)) {
            refuse(*this, murel_format("layer %u %s reads the KV of layer %u, which is a %s layer", il,
                                       hp.is_swa(il) ? "(sliding window)" : "(full attention)", src,
                                       hp.is_swa(src) ? "sliding-window" : "full-attention"));
        }
    }
    // The size label follows from the layer count alone. An unlisted count gets type 0 and still
    // loads.
    switch (hp.n_layer()) {
        case 30: type = size_label("26B.A4B"); break;
        case 35: type = size_label("E2B"); break;
        case 42: type = size_label("E4B"); break;
        case 60: type = size_label("31B"); break;
        default: type = 0;
    }
}

// Creates the weights. The optional ones also steer the graph, which tests the resulting pointers
// to choose between fused and separate projections, dense and expert blocks, and scaled and
// unscaled layers.
void murel_model_gemma4::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    if (hp.n_embd_head_k(0) != hp.n_embd_head_v(0)) {
        throw std::runtime_error("Gemma 4 requires n_embd_head_k == n_embd_head_v");
    }
    if (hp.n_embd_head_k_swa != hp.n_embd_head_v_swa) {
        throw std::runtime_error("Gemma 4 requires n_embd_head_k_swa == n_embd_head_v_swa");
    }
    murel_gemma::require_equal_head_sizes(*this);
    const int64_t E = hp.n_embd, V = n_vocab(*this), L = hp.n_layer(), P = hp.n_embd_altup, X = hp.n_expert;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {E, V}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {E, V}, TENSOR_FLAG_OPTIONAL);
    if (!output) create_tied_head(*this);
    if (P > 0) {
        // One row holds a token's vectors for all layers side by side: P = 256 and L = 35 give
        // 8960 values. per_layer_model_proj produces the same P * L layout, so the graph can
        // reshape and add the two.
        per_layer_tok_embd =
            create_tensor(tn(arch, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight"), {P * L, V}, TENSOR_FLAG_LAZY_CANDIDATE);
        per_layer_model_proj = create_tensor(tn(arch, LLM_TENSOR_PER_LAYER_MODEL_PROJ, "weight", 0), {E, P * L}, 0);
        per_layer_proj_norm = create_tensor(tn(arch, LLM_TENSOR_PER_LAYER_PROJ_NORM, "weight", 0), {P}, 0);
    }
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {E}, 0);
    ext.assign(size_t(L), murel_gemma_layer());
    bool first_full = true;
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        murel_gemma_layer& x = ext[i];
        const int il = int(i);
        const int64_t H = hp.n_embd_head_k(i), n_q = H * hp.n_head(i), n_ff = hp.n_ff(i);
        const int64_t n_k = hp.n_embd_k_gqa(i), n_v = hp.n_embd_v_gqa(i);
        // Layers that read another layer's cache never compute keys in the graph, so their key
        // weights may be missing, yet a file that includes them still loads.
        const int kv_flag = hp.has_own_kv(i) ? 0 : TENSOR_FLAG_OPTIONAL;
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {E}, 0);
        // The fused matrix lays out its outputs as queries, keys, values. The graph cuts them
        // apart by offset in that order, so both places must change together.
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {E, n_q + n_k + n_v},
                               TENSOR_FLAG_OPTIONAL | TENSOR_FLAG_SKIP_IF_VIRTUAL);
        if (!l.wqkv) {
            l.wq = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q, "weight", il), {E, n_q}, 0);
            l.wk = create_tensor(tn(arch, LLM_TENSOR_ATTN_K, "weight", il), {E, n_k}, kv_flag);
            l.wv = create_tensor(tn(arch, LLM_TENSOR_ATTN_V, "weight", il), {E, n_v}, TENSOR_FLAG_OPTIONAL);
        }
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, E}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {H}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {H}, kv_flag);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {E}, 0);
        x.out_scale = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il), {1}, TENSOR_FLAG_OPTIONAL);
        if (!hp.is_swa(i)) {
            l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {H / 2},
                                         first_full ? 0 : TENSOR_FLAG_DUPLICATE);
            first_full = false;
        }
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {E}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {E, n_ff}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {E, n_ff}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, E}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {E}, 0);
        // Whether this tensor exists decides if the layer is an expert layer. The dense
        // feed-forward weights above are required either way, as an expert layer runs both blocks
        // and adds them.
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {E, X}, TENSOR_FLAG_OPTIONAL);
        if (l.ffn_gate_inp) {
            const int64_t F = hp.n_ff_exp(i);
            if (F == 0) refuse(*this, murel_format("expert layer %u has an expert width of 0", i));
            // The router picks this many experts per token, so the number has to lie between 1 and
            // n_expert. Dense layers are not tested, which lets a model mix both kinds.
            if (hp.n_expert_used(i) == 0 || hp.n_expert_used(i) > hp.n_expert) {
                refuse(*this, murel_format("expert layer %u uses %u experts of %u", i, hp.n_expert_used(i),
                                           hp.n_expert));
            }
            x.gate_inp_scale = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "scale", il), {E}, 0);
            x.pre_ffw_norm_2 = create_tensor(tn(arch, LLM_TENSOR_PRE_FFW_NORM_2, "weight", il), {E}, 0);
            x.post_ffw_norm_1 = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM_1, "weight", il), {E}, 0);
            x.post_ffw_norm_2 = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM_2, "weight", il), {E}, 0);
            create_tensor_gate_up_exps(l, il, E, F, X, 0);
            l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {F, E, X}, 0);
        }
        if (P > 0) {
            x.inp_gate = create_tensor(tn(arch, LLM_TENSOR_INP_GATE, "weight", il), {E, P}, 0);
            x.proj = create_tensor(tn(arch, LLM_TENSOR_PROJ, "weight", il), {P, E}, 0);
            x.post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_NORM, "weight", il), {E}, 0);
        }
    }
}

// ---- graph inputs ----

void llm_graph_input_gemma4_ple::set_input(const murel_ubatch* ub) {
    // Without a batch there are no ids to write, so the tensors keep their contents.
    if (ub == nullptr) return;
    const ovra_tensor* table = model.per_layer_tok_embd;
    // Rows are prefetched just for a table registered in prefetch_tensors. The request is issued
    // before the ids are written, ahead of the lookup that will read those rows.
    const bool mapped = table != nullptr && model.prefetch_tensors.count(table) != 0;
    if (ple_ids) {
        if (mapped) murel_prefetch_tensor_rows(table, ub->token, ub->n_tokens);
        if (ple_ids->buffer) ovra_backend_tensor_set(ple_ids, ub->token, 0, size_t(ub->n_tokens) * sizeof(int32_t));
    } else if (ple_id_mm) {
        // A batch of embeddings has no token ids, so the table's row 0 serves all its positions.
        // The graph looks it up once and broadcasts it.
        const int32_t id = 0;
        if (mapped) murel_prefetch_tensor_rows(table, &id, 1);
        if (ple_id_mm->buffer) ovra_backend_tensor_set(ple_id_mm, &id, 0, sizeof(id));
    }
}

// A token graph has one id slot per token and fits only the same batch size. An embedding graph
// has a single slot whatever the size, so here it suffices that no token ids were built.
bool llm_graph_input_gemma4_ple::can_reuse(const llm_graph_params& params) {
    if (params.ubatch.token) return ple_ids != nullptr && ple_ids->ne[0] == int64_t(params.ubatch.n_tokens);
    return ple_ids == nullptr;
}

// Returns the largest number of wanted rows in any stream, because the pruned tensors need the
// same row count for each stream. With 2 streams of 4 tokens and flags 1 0 0 1 and 0 0 1 0, the
// counts are 2 and 1 and the result is 2. Null flags mean that every row is wanted.
int64_t llm_graph_input_gemma4_prune::keep_of(const int8_t* output, int64_t n_stream, int64_t n_stream_tokens) {
    int64_t best = 0;
    for (int64_t s = 0; s < n_stream; s++) {
        int64_t n = 0;
        for (int64_t j = 0; j < n_stream_tokens; j++) n += output == nullptr || output[s * n_stream_tokens + j] != 0;
        best = std::max(best, n);
    }
    return best;
}

// Fills take with the batch rows that survive pruning, n_keep per stream, and out with the places
// of the wanted rows inside take. For flags 1 0 0 1 and 0 0 1 0 with n_keep = 2, take is 0, 3, 6,
// 6 and out is 0, 1, 2. n_keep must be at least each stream's count, as keep_of guarantees, or
// take would outgrow its tensor.
void llm_graph_input_gemma4_prune::plan(const int8_t* output, int64_t n_stream, int64_t n_stream_tokens,
                                        int64_t n_keep, std::vector<int32_t>& take, std::vector<int32_t>& out) {
    take.clear();
    out.clear();
    for (int64_t s = 0; s < n_stream; s++) {
        std::vector<int32_t> outs;
        for (int64_t j = 0; j < n_stream_tokens; j++) {
            const int64_t p = j + n_stream_tokens * s;
            if (output == nullptr || output[p] != 0) outs.push_back(int32_t(p));
        }
        for (size_t j = 0; j < outs.size(); j++) out.push_back(int32_t(int64_t(j) + s * n_keep));
        take.insert(take.end(), outs.begin(), outs.end());
        // pad with the stream's last wanted row, or its first row when it wants none
        const int32_t pad = outs.empty() ? int32_t(s * n_stream_tokens) : outs.back();
        // Padding rows pass through the layers like the others, but no entry of out points at
        // them, so their results are dropped before the output norm.
        for (int64_t j = int64_t(outs.size()); j < n_keep; j++) take.push_back(pad);
    }
}

// Writes the row ids and copies the matching mask rows. The full masks must already be filled for
// this batch when it runs, because the pruned ones are cut from them.
void llm_graph_input_gemma4_prune::set_input(const murel_ubatch* ub) {
    if (ub == nullptr) return;
    std::vector<int32_t> take, out;
    plan(ub->output, n_stream, n_stream_tokens, n_keep, take, out);
    // The tensor was sized when the graph was built, so this catches a batch whose streams need a
    // different n_keep from the one the graph was made for.
    OVRA_ASSERT(take.size() == size_t(inp_prune_ids->ne[0]));
    if (!take.empty() && inp_prune_ids->buffer) {
        ovra_backend_tensor_set(inp_prune_ids, take.data(), 0, take.size() * sizeof(int32_t));
    }
    const std::pair<ovra_tensor*, ovra_tensor*> masks[] = {{kq_mask, kq_mask_pruned},
                                                           {kq_mask_swa, kq_mask_swa_pruned}};
    for (auto [full, pruned] : masks) {
        if (take.empty() || pruned == nullptr || pruned->buffer == nullptr) continue;
        // The rows are read straight through the data pointer, which needs host memory. A pruned
        // mask in use implies a full one in use: a sharing layer's source is an earlier layer of
        // the same kind, and that one attends with the full mask.
        OVRA_ASSERT(full->buffer && ovra_backend_buffer_is_host(full->buffer));
        // A mask row covers all cache cells for one token. Streams follow one another in memory,
        // so the flat index j + n_stream_tokens * s from plan addresses a row directly.
        const size_t row = size_t(full->ne[0]) * ovra_element_size(full);
        std::vector<uint8_t> rows(row * take.size());
        const uint8_t* src = static_cast<const uint8_t*>(full->data);
        for (size_t i = 0; i < take.size(); i++) std::memcpy(rows.data() + i * row, src + size_t(take[i]) * row, row);
        ovra_backend_tensor_set(pruned, rows.data(), 0, rows.size());
    }
    if (!out.empty() && inp_out_ids->buffer) {
        ovra_backend_tensor_set(inp_out_ids, out.data(), 0, out.size() * sizeof(int32_t));
    }
}

// n_keep is built into the tensor shapes, but the ids are rewritten for each batch. Flags 1 0 0 1
// and 0 0 1 0 can therefore be followed by 0 1 1 0 and 1 0 0 0, as both need 2 rows per stream. A
// batch without flags does not qualify.
bool llm_graph_input_gemma4_prune::can_reuse(const llm_graph_params& params) {
    const murel_ubatch& ub = params.ubatch;
    return int64_t(ub.n_tokens) == n_stream * n_stream_tokens && ub.output != nullptr &&
           keep_of(ub.output, n_stream, n_stream_tokens) == n_keep;
}

// ---- graph ----

struct murel_model_gemma4::graph : llm_graph_context {
    const int64_t n_embd_per_layer;

    // Builds the graph in one pass: inputs, the combined per-layer embeddings, the layers, then
    // norm and logits. Unwanted rows are dropped at one of three places, namely before the first
    // sharing layer, in the last layer, or at the output norm when next-token states are needed
    // for all rows.
    explicit graph(const llm_graph_params& params)
        : llm_graph_context(params), n_embd_per_layer(hparams.n_embd_altup) {
        const auto& m = static_cast<const murel_model_gemma4&>(model);
        const int64_t E = n_embd, P = n_embd_per_layer, L = n_layer;
        const bool nextn_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        ovra_tensor* plt = nullptr;
        if (model.per_layer_tok_embd) {
            auto ple = std::make_unique<llm_graph_input_gemma4_ple>(model);
            if (ubatch.token) {
                ple->ple_ids = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
                ovra_set_input(ple->ple_ids);
                plt = ovra_get_rows(ctx0, model.per_layer_tok_embd, ple->ple_ids);
                cb(plt, "inp_per_layer_selected", -1);
            } else {
                ple->ple_id_mm = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, 1);
                ovra_set_input(ple->ple_id_mm);
                plt = ovra_get_rows(ctx0, model.per_layer_tok_embd, ple->ple_id_mm);
                cb(plt, "inp_per_layer_multimodal", -1);
            }
            res->add_input(std::move(ple));
            ovra_build_forward_expand(gf, plt);
        }
        ovra_tensor* cur = build_inp_embd(model.tok_embd, std::sqrt(float(E)));
        cb(cur, "inp_scaled", -1);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        // the layers attend through a copy whose masks the pruning may replace
        llm_graph_input_attn_kv_iswa attn(*inp_attn);

        ovra_tensor* pl = nullptr;
        if (plt) {
            // Both parts of the per-layer input carry a factor of 1 / sqrt(2), here on the token
            // part and below on the norm weight of the projected part, which keeps their sum at
            // the scale of one part. For P = 256 the token factor is 16 / 1.414, about 11.3.
            ovra_tensor* plt_s = ovra_scale(ctx0, plt, std::sqrt(float(P)) / std::sqrt(2.0f));
            plt_s = ovra_reshape_3d(ctx0, plt_s, P, L, plt->ne[1]);
            ovra_tensor* nw = ovra_scale(ctx0, model.per_layer_proj_norm, 1.0f / std::sqrt(2.0f));
            ovra_build_forward_expand(gf, nw);
            ovra_tensor* mp = build_lora_mm(model.per_layer_model_proj, cur);
            mp = ovra_reshape_3d(ctx0, mp, P, L, n_tokens);
            const float c = 1.0f / std::sqrt(float(E));
            // Dividing epsilon by c * c gives the same result as multiplying mp by c before a norm
            // with the plain epsilon, and saves that scaling step. With E = 1536 and an epsilon of
            // 1e-6, the value used is 0.001536.
            mp = ovra_mul(ctx0, ovra_rms_norm(ctx0, mp, norm_rms_eps / (c * c)), nw);
            cb(mp, "per_layer_proj", -1);
            // mp has to come first, since it has a row for each token, while plt_s may have a
            // single row that is broadcast over them.
            pl = ovra_add(ctx0, mp, plt_s);
            cb(pl, "inp_per_layer", -1);
            // With the layer axis last, the loop can cut out one layer's [P, T] slice as a view
            // through pl's own strides, without a copy.
            pl = ovra_permute(ctx0, pl, 0, 2, 1, 3);  // [P, T, L]
        }

        const int32_t kv_from = hparams.n_layer_kv_from_start;
        // Layers before kv_from store keys and values, so they need every token. Later ones store
        // nothing and a row there affects no other row, so unwanted rows can go. That is ruled out
        // when embeddings or unmasked next-token states are requested, as those need all rows.
        bool prune = !nextn_rows && kv_from > 0 && kv_from < L && !cparams.embeddings;
        // A request for the input of layer kv_from or a later one also needs the full rows,
        // because t_layer_inp is recorded after the cut. Index L, one past the last layer, is
        // included.
        for (int64_t i = kv_from; prune && i <= L; i++) {
            const size_t k = size_t(i);
            if (k < cparams.embeddings_layer_inp.size() && cparams.embeddings_layer_inp[k]) prune = false;
        }
        // With pruning, the output ids refer to places in the pruned rows and not in the batch, so
        // the pruning input brings its own id tensor.
        ovra_tensor* out_ids = prune ? nullptr : build_inp_out_ids();
        llm_graph_input_gemma4_prune* pr = nullptr;

        for (int il = 0; il < int(L); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const murel_gemma_layer& xl = m.ext[size_t(il)];
            const uint32_t i = uint32_t(il);
            if (prune && il == kv_from) {
                auto p = std::make_unique<llm_graph_input_gemma4_prune>();
                ovra_tensor* full = inp_attn->self_kq_mask.kq_mask;
                ovra_tensor* swa = inp_attn->self_kq_mask_swa.kq_mask;
                // The mask's shape supplies the batch layout: axis 1 counts the tokens per stream
                // and axis 3 the streams.
                p->n_stream = full->ne[3];
                p->n_stream_tokens = full->ne[1];
                p->n_keep = llm_graph_input_gemma4_prune::keep_of(ubatch.output, p->n_stream, p->n_stream_tokens);
                p->kq_mask = full;
                p->kq_mask_swa = swa;
                p->kq_mask_pruned = ovra_new_tensor_4d(ctx0, full->type, full->ne[0], p->n_keep, 1, p->n_stream);
                p->kq_mask_swa_pruned = ovra_new_tensor_4d(ctx0, swa->type, swa->ne[0], p->n_keep, 1, p->n_stream);
                p->inp_prune_ids = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, p->n_stream * p->n_keep);
                p->inp_out_ids = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_outputs);
                for (ovra_tensor* t : {p->kq_mask_pruned, p->kq_mask_swa_pruned, p->inp_prune_ids, p->inp_out_ids}) {
                    ovra_set_input(t);
                }
                cur = ovra_get_rows(ctx0, cur, p->inp_prune_ids);
                // Positions must be cut with the same ids as the hidden rows, or the rotary
                // embedding would turn queries by another token's position. The reshape makes each
                // position a row of its own, so that a row lookup can select it.
                inp_pos = ovra_get_rows(ctx0, ovra_reshape_2d(ctx0, inp_pos, 1, inp_pos->ne[0]), p->inp_prune_ids);
                inp_pos = ovra_reshape_1d(ctx0, inp_pos, p->n_stream * p->n_keep);
                // Only the local copy is switched. inp_attn keeps the full masks, which are still
                // needed as the source for the pruned ones.
                attn.self_kq_mask.kq_mask = p->kq_mask_pruned;
                attn.self_kq_mask_swa.kq_mask = p->kq_mask_swa_pruned;
                // After the move the result object owns the input, and pr is a plain pointer for
                // the later row lookups.
                pr = static_cast<llm_graph_input_gemma4_prune*>(res->add_input(std::move(p)));
            }
            res->t_layer_inp[size_t(il)] = cur;
            const int64_t H = hparams.n_embd_head_k(i), nh = hparams.n_head(i), nkv = hparams.n_head_kv(i);
            // The row count comes from cur and not from n_tokens, because it shrinks to n_stream *
            // n_keep once rows have been pruned.
            const int64_t rows = cur->ne[1];
            ovra_tensor* a = build_norm(cur, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(a, "attn_norm", il);
            ovra_tensor* qkv = nullptr;
            ovra_tensor* q = nullptr;
            if (l.wqkv) {
                qkv = build_lora_mm(l.wqkv, a, l.wqkv_s);
                cb(qkv, "wqkv", il);
                q = ovra_cont(ctx0, ovra_view_2d(ctx0, qkv, H * nh, rows, qkv->nb[1], 0));
            } else {
                q = build_lora_mm(l.wq, a, l.wq_s);
            }
            cb(q, "Qcur", il);
            q = ovra_reshape_3d(ctx0, q, H, nh, rows);
            q = build_norm(q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(q, "Qcur_normed", il);
            q = build_rope(q, inp_pos, il);
            cb(q, "Qcur_pos", il);
            ovra_tensor* k = nullptr;
            ovra_tensor* v = nullptr;
            // In a sharing layer k and v stay null, and attention uses the keys and values cached
            // by its source layer.
            if (hparams.has_own_kv(i)) {
                if (qkv) {
                    const size_t es = ovra_element_size(qkv);
                    // With H = 256, 8 query heads and 1 KV head, queries fill columns 0 to 2047,
                    // keys start at 2048 and values at 2304. The copy makes each cut contiguous
                    // for the reshape that follows.
                    k = ovra_cont(ctx0, ovra_view_2d(ctx0, qkv, H * nkv, rows, qkv->nb[1], size_t(H * nh) * es));
                    v = ovra_cont(ctx0,
                                  ovra_view_2d(ctx0, qkv, H * nkv, rows, qkv->nb[1], size_t(H * (nh + nkv)) * es));
                } else {
                    k = build_lora_mm(l.wk, a, l.wk_s);
                    // without a value projection the raw keys serve as values
                    v = l.wv ? build_lora_mm(l.wv, a, l.wv_s) : k;
                }
                cb(k, "Kcur", il);
                cb(v, "Vcur", il);
                // k and v can be the same tensor here. They part ways below: keys get the learned
                // norm and the rotation, values a norm without weights and no rotation.
                k = ovra_reshape_3d(ctx0, k, H, nkv, rows);
                v = ovra_reshape_3d(ctx0, v, H, nkv, rows);
                k = build_norm(k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                cb(k, "Kcur_normed", il);
                v = ovra_rms_norm(ctx0, v, norm_rms_eps);
                cb(v, "Vcur_normed", il);
                k = build_rope(k, inp_pos, il);
                cb(k, "Kcur_pos", il);
            }
            ovra_tensor* att = build_attn_kv_iswa(&attn, l.wo, nullptr, l.wo_s, q, k, v, nullptr, nullptr, nullptr,
                                                  hparams.f_attention_scale, il);
            // Without pruning, the last layer drops unwanted rows after its attention. If
            // next-token states are needed for all rows, the cut is left to the output norm step.
            const bool last_rows = !prune && il == int(L) - 1 && out_ids && !nextn_rows;
            ovra_tensor* r = cur;
            if (last_rows) {
                att = ovra_get_rows(ctx0, att, out_ids);
                r = ovra_get_rows(ctx0, cur, out_ids);
            }
            ovra_tensor* h = build_norm(att, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "attn_post_norm", il);
            h = ovra_add(ctx0, h, r);
            cb(h, "attn_out", il);

            ovra_tensor* f = nullptr;
            if (!l.ffn_gate_inp) {
                f = build_norm(h, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(f, "ffn_norm", il);
                f = build_ffn(f, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                              l.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
                cb(f, "ffn_out", il);
            } else {
                ovra_tensor* mlp = build_norm(h, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(mlp, "ffn_norm_1", il);
                mlp = build_ffn(mlp, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                                nullptr, l.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
                mlp = build_norm(mlp, xl.post_ffw_norm_1, nullptr, LLM_NORM_RMS, il);
                cb(mlp, "ffn_mlp", il);
                ovra_tensor* e = build_norm(h, xl.pre_ffw_norm_2, nullptr, LLM_NORM_RMS, il);
                cb(e, "ffn_norm_2", il);
                // The router works from its own version of h, normalised without weights and then
                // scaled, and not from e, which the experts process. Its logits are therefore
                // computed here and passed to build_moe_ffn.
                ovra_tensor* z = ovra_scale(ctx0, ovra_rms_norm(ctx0, h, norm_rms_eps), 1.0f / std::sqrt(float(E)));
                z = ovra_mul(ctx0, z, xl.gate_inp_scale);
                ovra_tensor* logits = build_lora_mm(l.ffn_gate_inp, z);
                cb(logits, "ffn_moe_logits", il);
                e = build_moe_ffn(e, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr,
                                  hparams.n_expert, hparams.n_expert_used(i), LLM_FFN_GELU, true, 1.0f,
                                  LLM_EXPERT_GATING_FUNC_SOFTMAX, il, logits, l.ffn_gate_up_exps);
                e = build_norm(e, xl.post_ffw_norm_2, nullptr, LLM_NORM_RMS, il);
                cb(e, "ffn_moe", il);
                // The dense block and the experts both start from h and are normalised separately.
                // Their sum then goes through the same post norm as a purely dense layer.
                f = ovra_add(ctx0, mlp, e);
                cb(f, "ffn_moe_combined", il);
            }
            f = build_norm(f, l.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
            cb(f, "ffn_post_norm", il);
            ovra_tensor* y = ovra_add(ctx0, f, h);

            if (pl) {
                cb(y, "pe_in", il);
                OVRA_ASSERT(il < int(pl->ne[2]));
                ovra_tensor* s = ovra_view_2d(ctx0, pl, P, pl->ne[1], pl->nb[1], size_t(il) * pl->nb[2]);
                // pl was built for the full batch, so its slice must be cut with the ids that were
                // applied to y. Otherwise the per-layer vectors would be added to the wrong
                // tokens.
                if (pr && !hparams.has_own_kv(i)) {
                    s = ovra_get_rows(ctx0, s, pr->inp_prune_ids);
                } else if (last_rows) {
                    s = ovra_get_rows(ctx0, s, out_ids);
                }
                y = ovra_add(ctx0, y, murel_gemma::per_layer_branch(*this, xl, y, s, il));
            }
            if (xl.out_scale) {
                y = ovra_mul(ctx0, y, xl.out_scale);
                cb(y, "out_scaled", il);
            }
            y = build_cvec(y, il);
            cb(y, "l_out", il);
            cur = y;
        }
        // Removes the padding and packs the wanted rows of all streams together. In the case of
        // take 0, 3, 6, 6 and out 0, 1, 2, the repeated fourth row disappears here.
        if (pr) cur = ovra_get_rows(ctx0, cur, pr->inp_out_ids);
        // out_ids is null after pruning, since the rows are already final at that point.
        ovra_tensor* n = build_nextn_output_norm(cur, model.output_norm, LLM_NORM_RMS, out_ids, nextn_rows);
        ovra_tensor* logits = build_lora_mm(model.output, n);
        logits = murel_gemma::soft_cap(ctx0, logits, hparams.f_final_logit_softcapping);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

void murel_model_gemma4::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }

// The granite decoder with in-file low-rank adapters chosen per token: the
// router layer attends from every token to the activation tokens of its
// sequence (kept in its KV cache) and averages their adapter numbers.
#include "archs-gi.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Runs a decoder whose attention and feed-forward projections each add a low-rank delta, selected
// for each token by an adapter number. load_arch_hparams builds the token maps and appends one
// layer, R, for the router; load_arch_tensors loads a stack of adapter slices for each projection
// of each block. For a batch, llm_graph_input_switch turns token ids into substituted ids and
// router inputs, attention at layer R turns those into adapter numbers, and build_switch_attn and
// build_switch_ffn use the numbers to index the stacks. The maps and R must therefore be set
// before tensors are created or a graph is built.
void murel_model_granite_switch::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    ml.get_key_f32(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale, false);
    ml.get_key_f32(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key_f32(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale, false);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The graph divides by this scale without a test of its own. NaN compares unequal to zero and
    // so passes the first half; the finite test is what catches it, along with the infinities.
    if (!(hp.f_logit_scale != 0.0f) || !std::isfinite(hp.f_logit_scale)) {
        refuse(*this, murel_format("logit scale must be a non-zero number, got %g", double(hp.f_logit_scale)));
    }
    hp.rope_finetuned = true;
    ml.get_key_bool(LLM_KV_ROPE_SCALING_FINETUNED, hp.rope_finetuned, false);
    hp.rope_pattern.fill(hp.rope_finetuned ? 1u : 0u);
    // The block count picks the size and the width splits the two models with 40 blocks. Other
    // counts load with type 0.
    switch (hp.n_layer()) {
        case 40: type = hp.n_embd == 4096 ? size_label("8B") : size_label("3B"); break;
        case 64: type = size_label("30B"); break;
        default: type = 0;
    }
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);

    ml.get_key_u32(LLM_KV_ADAPTERS_COUNT, n_adapters);
    ml.get_key_u32(LLM_KV_ADAPTERS_LORA_RANK, adapter_lora_rank);
    ml.get_key_f32(LLM_KV_ADAPTERS_ROUTER_GAIN, adapter_router_gain, false);
    // The count becomes a tensor dimension and the upper bound of the adapter numbers, so it is
    // bounded before use: 4096 passes and 4097 throws.
    if (n_adapters > 4096) {
        throw std::runtime_error(murel_format("graniteswitch: invalid adapter count %u", n_adapters));
    }
    if (adapter_lora_rank > 4096) {
        throw std::runtime_error(murel_format("graniteswitch: invalid lora rank %u", adapter_lora_rank));
    }
    // The gain is used with both signs as a router key, and an infinite or NaN key would spoil the
    // softmax weights.
    if (!std::isfinite(adapter_router_gain)) refuse(*this, "the router gain must be finite");
    std::vector<int32_t> activate, substitute;
    ml.get_arr_i32(LLM_KV_ADAPTERS_TOKEN_IDS_ACTIVATE, activate);
    ml.get_arr_i32(LLM_KV_ADAPTERS_TOKEN_IDS_SUBSTITUTE, substitute);
    // The loop below indexes both arrays up to n_adapters, so a shorter one would be read past its
    // end.
    if (activate.size() != n_adapters || substitute.size() != n_adapters) {
        throw std::runtime_error(murel_format(
            "graniteswitch: adapter token id arrays (%zu activate, %zu substitute) do not match adapter count %u",
            activate.size(), substitute.size(), n_adapters));
    }
    adapter_activate.clear();
    adapter_substitute.clear();
    // Numbers start at 1 because 0 is the value of tokens that activate nothing. Activation ids
    // 100 and 200 with substitutes 5 and 6 give 100 the number 1 and the substitute 5, and 200 the
    // number 2 and the substitute 6. If an activation id is repeated, the later entry wins in both
    // maps.
    for (uint32_t i = 0; i < n_adapters; i++) {
        adapter_activate[activate[i]] = int32_t(i + 1);
        adapter_substitute[activate[i]] = substitute[i];
    }
    check_heads(*this, false);
    check_head_sizes(*this, true);
    // The router layer takes the place of the next-token-prediction layers.
    if (hp.n_layer_nextn != 0) refuse(*this, "next-token-prediction layers are not supported");
    // R is used as an index into the per-layer arrays, so the block count has to stay strictly
    // below the limit.
    if (hp.n_layer() >= MUREL_MAX_LAYERS) {
        throw std::runtime_error(murel_format("graniteswitch: block count %u exceeds MUREL_MAX_LAYERS", hp.n_layer()));
    }
    // R is taken before the layer counts change. With 40 blocks the router is layer 40 and
    // n_layer_all becomes 41, while the loops over the blocks still have to stop at 40.
    const uint32_t R = hp.n_layer();
    hp.n_layer_all = R + 1;
    hp.n_layer_nextn = 1;
    // The graph reads the router's index back from this field and aborts if it is negative.
    hp.no_rope_layer = int32_t(R);
    // The router has a single query head and a single KV head, and no feed-forward half.
    hp.n_head_arr[R] = 1;
    hp.n_head_kv_arr[R] = 1;
    hp.n_ff_arr[R] = 0;
}

void murel_model_granite_switch::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Layer 0 gives the sizes for all blocks. A is one more than the adapter count because number
    // 0 also selects a slice: three adapters need four slices.
    const int64_t n = hp.n_embd, V = n_vocab(*this), q = int64_t(hp.n_head(0)) * hp.n_embd_head_k(0);
    const int64_t G = hp.n_embd_k_gqa(0), F = hp.n_ff(0), r = adapter_lora_rank, A = int64_t(n_adapters) + 1;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, V}, 0);
    // Substitutes are used as row numbers in the embedding table, so they are checked against its
    // row count. With V at 100 the valid ids are 0 to 99.
    for (const auto& kv : adapter_substitute) {
        if (kv.second < 0 || kv.second >= V) {
            throw std::runtime_error(
                murel_format("graniteswitch: substitute token id %d out of range [0, %d)", kv.second, int(V)));
        }
    }
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n, V}, TENSOR_FLAG_OPTIONAL);
    if (!output) create_tied_head(*this);
    // The router layer has no entry here, as it runs without weights of its own.
    lora.assign(hp.n_layer(), adapter_stacks{});
    // This table and the in and out widths share one index, the same one that LORA_Q and its
    // siblings use when the graph reads the stacks. A change of order has to be made in all of
    // them.
    const murel_tensor_id ids[LORA_COUNT] = {LLM_TENSOR_ATTN_Q,    LLM_TENSOR_ATTN_K,  LLM_TENSOR_ATTN_V,
                                             LLM_TENSOR_ATTN_OUTPUT, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_UP,
                                             LLM_TENSOR_FFN_DOWN};
    const int64_t in[LORA_COUNT] = {n, n, n, q, n, n, F};
    const int64_t out[LORA_COUNT] = {q, G, G, n, F, F, n};
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n}, 0);
        // Query, key and value share one matrix, in that order. With 32 heads of 128 and 8 KV
        // heads, q is 4096 and G is 1024, so it has 6144 outputs.
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n, q + 2 * G}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {q, n}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n}, 0);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n, F}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n, F}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {F, n}, 0);
        for (int w = 0; w < LORA_COUNT; w++) {
            // Each slice of a maps the projection's input down to r values, and the same slice of
            // b maps those up to its output width. Neither is optional, so all seven projections
            // need a pair in every block.
            lora[i].a[w] = create_tensor(tn(arch, ids[w], "lora_a", il), {in[w], r, A}, 0);
            lora[i].b[w] = create_tensor(tn(arch, ids[w], "lora_b", il), {r, out[w], A}, 0);
        }
    }
}

// The router looks token ids up in the adapter maps, so a batch without ids, or one mixed with
// embedding rows, is turned down. The reason is written to why only in that case.
bool murel_model_granite_switch::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    if (ubatch.token != nullptr && !ubatch.is_mixed()) return true;
    why = "graniteswitch: the adapter router needs token ids, not embedding rows";
    return false;
}

namespace {

// Token ids with activation tokens replaced, and the router's query, key and
// value per token: keys +gain on activation tokens (value: the adapter
// number), -gain elsewhere (value 0).
struct llm_graph_input_switch : llm_graph_input_i {
    explicit llm_graph_input_switch(const murel_model_granite_switch& m) : model(m) {}
    // Fills the four inputs from the raw ids. If token 100 activates adapter 1 with substitute 5,
    // the batch 7, 100, 8 gives keys -gain, +gain, -gain, values 0, 1, 0 and tokens 7, 5, 8. Every
    // query is 1, so the score of a key is the key itself.
    void set_input(const murel_ubatch* ubatch) override {
        if (ubatch == nullptr || ubatch->is_mixed() || ubatch->token == nullptr) return;
        const uint32_t T = ubatch->n_tokens;
        std::vector<int32_t> toks(T);
        std::vector<float> k(T), v(T), q(T, 1.0f);
        const float gain = model.adapter_router_gain;
        for (uint32_t i = 0; i < T; i++) {
            const int32_t t = ubatch->token[i];
            auto a = model.adapter_activate.find(t);
            k[i] = a != model.adapter_activate.end() ? gain : -gain;
            v[i] = a != model.adapter_activate.end() ? float(a->second) : 0.0f;
            // This looks up the original id, as the key lookup does, so replacing a token does not
            // hide its activation from the router.
            auto s = model.adapter_substitute.find(t);
            toks[i] = s != model.adapter_substitute.end() ? s->second : t;
        }
        ovra_backend_tensor_set(tokens, toks.data(), 0, T * sizeof(int32_t));
        ovra_backend_tensor_set(router_k, k.data(), 0, T * sizeof(float));
        ovra_backend_tensor_set(router_v, v.data(), 0, T * sizeof(float));
        ovra_backend_tensor_set(router_q, q.data(), 0, T * sizeof(float));
    }
    // The adapter choice depends on every token: never reused.
    bool can_reuse(const llm_graph_params&) override { return false; }

    // The graph constructor assigns these pointers, each to a tensor of n_tokens elements; they
    // must be set before set_input writes through them.
    ovra_tensor* tokens = nullptr;
    ovra_tensor* router_k = nullptr;
    ovra_tensor* router_v = nullptr;
    ovra_tensor* router_q = nullptr;
    // Held by reference, so the model has to outlive the graph inputs.
    const murel_model_granite_switch& model;
};

}  // namespace

struct murel_model_granite_switch::graph : llm_graph_context {
    // The same object as the base's model, cast without a check to reach the adapter stacks and
    // the adapter count.
    const murel_model_granite_switch& m;

    explicit graph(const llm_graph_params& params)
        : llm_graph_context(params), m(static_cast<const murel_model_granite_switch&>(*params.model)) {
        const int64_t d = n_embd_head_v, T = n_tokens;
        auto inp = std::make_unique<llm_graph_input_switch>(m);
        inp->tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, T);
        inp->router_k = ovra_new_tensor_1d(ctx0, OVRA_TYPE_F32, T);
        inp->router_v = ovra_new_tensor_1d(ctx0, OVRA_TYPE_F32, T);
        inp->router_q = ovra_new_tensor_1d(ctx0, OVRA_TYPE_F32, T);
        for (ovra_tensor* t : {inp->tokens, inp->router_k, inp->router_v, inp->router_q}) ovra_set_input(t);
        // The result object takes ownership here and inp is empty afterwards, so later code goes
        // through the borrowed pointer sw.
        llm_graph_input_switch* sw = static_cast<llm_graph_input_switch*>(res->add_input(std::move(inp)));

        // The rows come from the substituted ids, so an activation token enters the blocks as its
        // substitute.
        ovra_tensor* x = ovra_get_rows(ctx0, model.tok_embd, sw->tokens);
        if (hparams.f_embedding_scale != 0.0f) x = ovra_scale(ctx0, x, hparams.f_embedding_scale);
        cb(x, "inp_embd", -1);
        ovra_tensor* pos = hparams.has_rope(0) ? build_inp_pos() : nullptr;
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        const int R = hparams.no_rope_layer;
        if (R < 0) OVRA_ABORT("R >= 0");

        // Attention expects vectors of the head size, so each scalar becomes element 0 of a vector
        // of d with zeros behind it. The dot product of a query and a key is then just the product
        // of the two scalars.
        auto router_in = [&](ovra_tensor* t) {
            return ovra_pad(ctx0, ovra_reshape_3d(ctx0, t, 1, 1, T), int(d - 1), 0, 0, 0);
        };
        // The router must run before the blocks because they all use its result. The scale of 1
        // keeps the gain as given. With gain 10, one activation of adapter 2 among 100 ordinary
        // tokens outweighs each of them by e^20, so the average is about 1.9999996. With no
        // activation in view all values are 0, and so is the result.
        ovra_tensor* rout = build_attn(inp_attn, nullptr, nullptr, nullptr, router_in(sw->router_q),
                                       router_in(sw->router_k), router_in(sw->router_v), nullptr, nullptr, nullptr,
                                       1.0f, R);
        cb(rout, "router_out", R);
        // element 0 of each token's router output, [1, T]
        ovra_tensor* ids_f = ovra_cont(ctx0, ovra_view_2d(ctx0, rout, 1, T, rout->nb[1], 0));
        // Rounding turns an average such as 1.9999996 into 2, and the clamp keeps the number
        // within the slices that exist, 0 to n_adapters.
        ids_f = ovra_round(ctx0, ovra_clamp(ctx0, ids_f, 0.0f, float(m.n_adapters)));
        ovra_tensor* ids = ovra_cast(ctx0, ids_f, OVRA_TYPE_I32);
        cb(ids, "adapter_ids", -1);
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);

        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = x;
            ovra_tensor* h = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "attn_norm", il);
            ovra_tensor* a = build_switch_attn(h, pos, ids, inp_attn, d, il);
            // Attention needs every token, so the rows without a requested output go only after
            // it. The adapter numbers are cut with a and x, since the feed-forward half pairs each
            // row with its own number.
            if (il == n_layer - 1) {
                a = ovra_get_rows(ctx0, a, inp_out_ids);
                x = ovra_get_rows(ctx0, x, inp_out_ids);
                ids = ovra_cast(ctx0, ovra_get_rows(ctx0, ids_f, inp_out_ids), OVRA_TYPE_I32);
            }
            x = build_switch_ffn(a, x, ids, il);
        }
        ovra_tensor* cur = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = ovra_scale(ctx0, build_lora_mm(model.output, cur), 1.0f / hparams.f_logit_scale);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }

    // The per-token delta B[id] A[id] x of x [in, T] for the adapter ids [T].
    ovra_tensor* build_adapter_lora(ovra_tensor* A, ovra_tensor* B, ovra_tensor* x, ovra_tensor* ids) const {
        const int64_t T = x->ne[1];
        // A middle dimension of 1 makes each token a batch of its own, so each can use a different
        // slice. The shapes run from [in, 1, T] through [r, 1, T] to [out, 1, T], and the last
        // step drops the extra dimension.
        ovra_tensor* x3 = ovra_reshape_3d(ctx0, x, x->ne[0], 1, T);
        ovra_tensor* id2 = ovra_reshape_2d(ctx0, ids, 1, T);
        ovra_tensor* t = ovra_mul_mat_id(ctx0, A, x3, id2);
        ovra_tensor* y = ovra_mul_mat_id(ctx0, B, t, id2);
        return ovra_reshape_2d(ctx0, y, y->ne[0], T);
    }

    // Computes the shared projection once and adds the token's delta to each part before the heads
    // are split. The deltas for query, key and value come from h, the one for the output from the
    // attention result.
    ovra_tensor* build_switch_attn(ovra_tensor* h, ovra_tensor* pos, ovra_tensor* ids, llm_graph_input_attn_kv* inp,
                                   int64_t d, int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        const adapter_stacks& s = m.lora[size_t(il)];
        const uint32_t u = uint32_t(il);
        const int64_t H = hparams.n_head(u), Hkv = hparams.n_head_kv(u), q = H * d, G = Hkv * d, T = h->ne[1];
        ovra_tensor* qkv = ovra_mul_mat(ctx0, l.wqkv, h);
        cb(qkv, "wqkv", il);
        // Copies a band of rows out of the joint projection; the view steps by the full column
        // stride, so the copy closes the gaps. With q 4096 and G 1024, the query starts at 0, the
        // key at 4096 and the value at 5120.
        auto part = [&](int64_t rows, int64_t first) {
            const size_t offset = size_t(first) * ovra_element_size(qkv);
            return ovra_cont(ctx0, ovra_view_2d(ctx0, qkv, rows, T, qkv->nb[1], offset));
        };
        ovra_tensor* Q = ovra_add(ctx0, part(q, 0), build_adapter_lora(s.a[LORA_Q], s.b[LORA_Q], h, ids));
        ovra_tensor* K = ovra_add(ctx0, part(G, q), build_adapter_lora(s.a[LORA_K], s.b[LORA_K], h, ids));
        ovra_tensor* V = ovra_add(ctx0, part(G, q + G), build_adapter_lora(s.a[LORA_V], s.b[LORA_V], h, ids));
        Q = ovra_reshape_3d(ctx0, Q, d, H, T);
        K = ovra_reshape_3d(ctx0, K, d, Hkv, T);
        V = ovra_reshape_3d(ctx0, V, d, Hkv, T);
        // Rotation follows the delta, so base and adapter parts are turned together. Values carry
        // no position.
        if (pos) {
            Q = build_rope(Q, pos, il);
            K = build_rope(K, pos, il);
        }
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(d));
        // No output weight is passed, so o is the unprojected result that both the shared matrix
        // and its delta need as input.
        ovra_tensor* o = build_attn(inp, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
        cb(o, "attn_pre_o", il);
        ovra_tensor* out =
            ovra_add(ctx0, ovra_mul_mat(ctx0, l.wo, o), build_adapter_lora(s.a[LORA_O], s.b[LORA_O], o, ids));
        cb(out, "attn_out", il);
        return out;
    }

    // Adds the scaled attention output to the block input, then the scaled feed-forward output to
    // that sum. A residual scale of zero means no scaling. It follows the dense path of
    // build_granite_layer_ffn with deltas and without biases, so a change to the residual scheme
    // concerns both.
    ovra_tensor* build_switch_ffn(ovra_tensor* a, ovra_tensor* inpSA, ovra_tensor* ids, int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        const adapter_stacks& s = m.lora[size_t(il)];
        const float rs = hparams.f_residual_scale;
        if (rs != 0.0f) a = ovra_scale(ctx0, a, rs);
        ovra_tensor* ffn_inp = ovra_add(ctx0, a, inpSA);
        cb(ffn_inp, "ffn_inp", il);
        ovra_tensor* h = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "ffn_norm", il);
        ovra_tensor* g = ovra_add(ctx0, ovra_mul_mat(ctx0, l.ffn_gate, h),
                                  build_adapter_lora(s.a[LORA_GATE], s.b[LORA_GATE], h, ids));
        ovra_tensor* u =
            ovra_add(ctx0, ovra_mul_mat(ctx0, l.ffn_up, h), build_adapter_lora(s.a[LORA_UP], s.b[LORA_UP], h, ids));
        // The gated product has the feed-forward width F, which is why the down projection's delta
        // takes mm and not h.
        ovra_tensor* mm = ovra_mul(ctx0, ovra_silu(ctx0, g), u);
        ovra_tensor* y = ovra_add(ctx0, ovra_mul_mat(ctx0, l.ffn_down, mm),
                                  build_adapter_lora(s.a[LORA_DOWN], s.b[LORA_DOWN], mm, ids));
        cb(y, "ffn_out", il);
        if (rs != 0.0f) y = ovra_scale(ctx0, y, rs);
        y = build_cvec(ovra_add(ctx0, y, ffn_inp), il);
        cb(y, "l_out", il);
        return y;
    }
};

void murel_model_granite_switch::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}

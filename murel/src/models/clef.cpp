// The clef decision model: the hybrid trunk of gated attention and gated
// delta-net layers over one request without memory (causal attention within
// the micro-batch, zero convolution window, zero state), then the decision
// head: question and option summaries, routing blocks over the token memory,
// decision blocks over the questions, and one score per option.
#include "clef.h"

#include "archs-mq.h"
#include "delta-net-base.h"
#include "graph-helpers.h"

#include <cmath>
#include <cstring>
#include <map>
#include <set>

using namespace murel_mq;

murel_model_clef::~murel_model_clef() { blocks.clear(); }

void murel_model_clef::load_arch_hparams(murel_model_loader& ml) {
    // The trunk's parameters come from the base class and must be loaded first, because the layer
    // checks below read them.
    murel_model_qwen35::load_arch_hparams(ml);
    murel_hparams& hp = hparams;
    ml.get_key_u32(LLM_KV_DECISION_ROUTING_BLOCK_COUNT, n_routing);
    ml.get_key_u32(LLM_KV_DECISION_BLOCK_COUNT, n_blocks);
    ml.get_key_u32(LLM_KV_DECISION_HEAD_COUNT, n_dec_head);
    // The head count is a divisor in load_arch_tensors and in the graph, so zero must stop here.
    // The caps bound the block vector and the number of tensors requested for it.
    if (n_dec_head == 0 || n_routing > 512 || n_blocks > 512) {
        throw std::runtime_error("invalid size of the decision head");
    }
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    // The graph's output is one score per row, delivered through the embedding output, so that
    // output is one value wide.
    hp.n_embd_out_impl = 1;
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        // Delta-net layers take their head counts from the ssm fields, so the grouping rule
        // applies to attention layers only.
        if (hp.is_recr(il)) continue;
        const uint32_t h = hp.n_head(il), g = hp.n_head_kv(il);
        // Each KV head serves an equal group of query heads: 16 heads over 4 KV heads pass, 16
        // over 3 are refused. The zero test comes first to protect the modulo.
        if (h == 0 || g == 0 || h % g != 0) {
            refuse(*this, murel_format("layer %u: %u heads do not group over %u KV heads", il, h, g));
        }
    }
}

void murel_model_clef::load_arch_tensors(murel_model_loader& ml) {
    murel_model_qwen35::load_arch_tensors(ml);
    // The widths D and F of the decision head have no keys of their own and are read from these
    // two weight shapes. Routing and decision blocks both have a feed-forward part, so block 0
    // serves as the probe whichever kind it is.
    const murel_weight_ref* mem = ml.get_weight("decision.proj_memory.weight");
    const murel_weight_ref* up0 = ml.get_weight("dec.blk.0.ffn_up.weight");
    if (mem == nullptr || up0 == nullptr) throw std::runtime_error("the decision head is missing");
    const int64_t D = mem->tensor->ne[1], F = up0->tensor->ne[1], E = hparams.n_embd;
    // Attention splits D evenly over the heads: a width of 1024 with 8 heads gives 128 per head,
    // while a remainder would make the reshape in att fail.
    if (D == 0 || D % int64_t(n_dec_head) != 0) throw std::runtime_error("invalid width of the decision head");
    // One vector holds both kinds of block: routing blocks at [0, n_routing), decision blocks
    // after them. Tensor names use the same running index, and the graph loops rely on this order.
    blocks.assign(size_t(n_routing) + n_blocks, decision_block());
    auto nrm = [&](murel_tensor_id id, int b, int64_t w) {
        return norm_wb{create_tensor(tn(arch, id, "weight", b), {w}, 0),
                       create_tensor(tn(arch, id, "bias", b), {w}, 0)};
    };
    auto prj = [&](murel_tensor_id id, int b, int64_t in, int64_t out) {
        return proj_wb{create_tensor(tn(arch, id, "weight", b), {in, out}, 0),
                       create_tensor(tn(arch, id, "bias", b), {out}, 0)};
    };
    for (uint32_t i = 0; i < blocks.size(); i++) {
        decision_block& k = blocks[i];
        const int b = int(i);
        // The two kinds differ in one place. Routing blocks normalise the token memory before
        // reading it; decision blocks read it as it is but add self-attention. The fields of the
        // other kind are left unset, so the graph must not touch them.
        if (i < n_routing) {
            k.cross_norm_kv = nrm(LLM_TENSOR_DEC_CROSS_ATTN_NORM_KV, b, D);
        } else {
            k.attn_norm = nrm(LLM_TENSOR_DEC_ATTN_NORM, b, D);
            k.q = prj(LLM_TENSOR_DEC_ATTN_Q, b, D, D);
            k.k = prj(LLM_TENSOR_DEC_ATTN_K, b, D, D);
            k.v = prj(LLM_TENSOR_DEC_ATTN_V, b, D, D);
            k.o = prj(LLM_TENSOR_DEC_ATTN_O, b, D, D);
        }
        k.cross_norm = nrm(LLM_TENSOR_DEC_CROSS_ATTN_NORM, b, D);
        k.cross_q = prj(LLM_TENSOR_DEC_CROSS_ATTN_Q, b, D, D);
        k.cross_k = prj(LLM_TENSOR_DEC_CROSS_ATTN_K, b, D, D);
        k.cross_v = prj(LLM_TENSOR_DEC_CROSS_ATTN_V, b, D, D);
        k.cross_o = prj(LLM_TENSOR_DEC_CROSS_ATTN_O, b, D, D);
        k.ffn_norm = nrm(LLM_TENSOR_DEC_FFN_NORM, b, D);
        k.ffn_up = prj(LLM_TENSOR_DEC_FFN_UP, b, D, F);
        k.ffn_down = prj(LLM_TENSOR_DEC_FFN_DOWN, b, F, D);
    }
    hidden_norm = nrm(LLM_TENSOR_DECISION_HIDDEN_NORM, -1, E);
    option_summary_norm = nrm(LLM_TENSOR_DECISION_OPTION_SUMMARY_NORM, -1, D);
    field_norm = nrm(LLM_TENSOR_DECISION_FIELD_NORM, -1, D);
    option_norm = nrm(LLM_TENSOR_DECISION_OPTION_NORM, -1, D);
    proj_memory = create_tensor(tn(arch, LLM_TENSOR_DECISION_PROJ_MEMORY, "weight"), {E, D}, 0);
    proj_question = create_tensor(tn(arch, LLM_TENSOR_DECISION_PROJ_QUESTION, "weight"), {E, D}, 0);
    proj_option_question = create_tensor(tn(arch, LLM_TENSOR_DECISION_PROJ_OPTION_QUESTION, "weight"), {E, D}, 0);
    proj_global = create_tensor(tn(arch, LLM_TENSOR_DECISION_PROJ_GLOBAL, "weight"), {E, D}, 0);
    proj_option_context = create_tensor(tn(arch, LLM_TENSOR_DECISION_PROJ_OPTION_CONTEXT, "weight"), {E, D}, 0);
    proj_option_lexical = create_tensor(tn(arch, LLM_TENSOR_DECISION_PROJ_OPTION_LEXICAL, "weight"), {E, D}, 0);
    // The three factors weigh, in order, the lexical similarity, the field similarity, and the sum
    // of the scaled field similarity and the scorer output.
    scales = create_tensor(tn(arch, LLM_TENSOR_DECISION_SCALES, nullptr), {3}, 0);
    // One row per question type. parse_spans yields types 0 to 2 for groups 1 to 3, which keeps
    // the row lookup in range.
    token_types = create_tensor(tn(arch, LLM_TENSOR_TOKEN_TYPES, "weight"), {D, 3}, 0);
    // The input is four vectors of width D joined together: field, option, their product and their
    // absolute difference.
    scorer = prj(LLM_TENSOR_DECISION_SCORER, -1, 4 * D, D);
    scorer_out = prj(LLM_TENSOR_DECISION_SCORER_OUT, -1, D, 1);
}

// Cuts the micro-batch into runs of equal group numbers. Groups 1 to 3 open a question, 4 is an
// option of the latest question, 0 is plain text. Groups 0 2 2 4 0 4 4 give question {type 1,
// entries 1 to 3} and options {question 0, 3 to 4} and {question 0, 5 to 7}, ends exclusive.
// Neighbouring options need another group between them, or they merge into one run.
murel_model_clef::spans murel_model_clef::parse_spans(const murel_ubatch& ub) {
    spans s;
    // A failed parse still carries one empty question and one empty option, so set_input has
    // entries to index. The valid flag is what tells such a result from a real one.
    auto invalid = [&](const std::string& why) {
        s.questions = {{0, 0, 0}};
        s.options = {{0, 0, 0}};
        s.valid = false;
        s.why = why;
        return s;
    };
    if (ub.decision_group == nullptr) return invalid("the request marks no questions (no decision groups)");
    if (ub.token == nullptr) return invalid("the request has no token ids");
    std::set<murel_seq_id> seqs;
    for (uint32_t i = 0; i < ub.n_tokens; i++) {
        for (int32_t k = 0; k < ub.n_seq_id[i]; k++) seqs.insert(ub.seq_id[i][k]);
    }
    // The head pools over the whole micro-batch and takes its last row as the global summary, so a
    // second sequence would mix into the scores.
    if (seqs.size() != 1) return invalid("the request spans more than one sequence");
    for (uint32_t begin = 0; begin < ub.n_tokens;) {
        const int32_t g = ub.decision_group[begin];
        uint32_t end = begin + 1;
        while (end < ub.n_tokens && ub.decision_group[end] == g) end++;
        if (g >= 1 && g <= 3) {
            s.questions.push_back({g - 1, int32_t(begin), int32_t(end)});
        } else if (g == 4) {
            if (s.questions.empty()) return invalid(murel_format("an option at entry %u before any question", begin));
            // The option stores the index of the last question pushed, which is why an option must
            // follow its question.
            s.options.push_back({int32_t(s.questions.size()) - 1, int32_t(begin), int32_t(end)});
        } else if (g != 0) {
            return invalid(murel_format("decision group %d at entry %u is not one of 0 to 4", g, begin));
        }
        begin = end;
    }
    // Options are also scored by looking up their token ids, so an entry without a token id cannot
    // be part of a question or an option.
    if (ub.entry_type) {
        for (uint32_t i = 0; i < ub.n_tokens; i++) {
            if (ub.entry_type[i] != 0 && ub.decision_group[i] != 0) {
                return invalid(murel_format("entry %u of a question or option is not a token entry", i));
            }
        }
    }
    if (s.questions.empty()) return invalid("the request has no question");
    // Each question takes a soft-max over its own options. One without options would have its
    // whole mask row at minus infinity, and the result would be NaN.
    std::vector<int> n_opt(s.questions.size(), 0);
    for (const auto& o : s.options) n_opt[size_t(o.question)]++;
    for (size_t q = 0; q < n_opt.size(); q++) {
        if (n_opt[q] == 0) return invalid(murel_format("question %zu has no option", q));
    }
    s.valid = true;
    return s;
}

// Runs the same parse that set_input repeats later, so the caller can refuse a request with a
// reason before computing, instead of getting NaN scores.
bool murel_model_clef::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    const spans s = parse_spans(ubatch);
    if (!s.valid) {
        why = "malformed decision request: " + s.why;
        return false;
    }
    return true;
}

// ---- graph inputs ----

// Causal attention within one sequence of the micro-batch.
struct llm_graph_input_attn_clef : llm_graph_input_attn_no_cache {
    using llm_graph_input_attn_no_cache::llm_graph_input_attn_no_cache;
    void set_input(const murel_ubatch* ub) override {
        if (ub == nullptr) return;
        ovra_tensor* m = self_kq_mask;
        OVRA_ASSERT(m->buffer && ovra_backend_buffer_is_host(m->buffer));
        const int64_t T = ub->n_tokens, W = m->ne[0];
        // W is the token count rounded up to a multiple of 256, so rows are wider than T. Starting
        // at minus infinity keeps the extra columns masked: with 300 tokens, W is 512 and columns
        // 300 to 511 are never opened.
        std::vector<float> v(size_t(W * T), -INFINITY);
        for (int64_t i = 0; i < T; i++) {
            // Row i opens only columns up to i, itself included. This matters beyond the trunk:
            // the last row is then the one that has seen the whole request.
            for (int64_t j = 0; j <= i; j++) {
                if (ub->seq_id[j][0] == ub->seq_id[i][0]) v[size_t(i * W + j)] = 0.0f;
            }
        }
        if (m->type == OVRA_TYPE_F32) {
            ovra_backend_tensor_set(m, v.data(), 0, v.size() * sizeof(float));
        } else {
            // The mask is half precision when flash attention is on. Its two values, 0 and minus
            // infinity, convert exactly.
            std::vector<uint16_t> h(v.size());
            for (size_t i = 0; i < v.size(); i++) h[i] = ovra_fp32_to_fp16(v[i]);
            ovra_backend_tensor_set(m, h.data(), 0, h.size() * sizeof(uint16_t));
        }
    }
};

struct murel_model_clef::input_decision : llm_graph_input_i {
    // The sizes are upper bounds from the token count alone. A question needs at least one entry
    // and one option, so T entries hold at most T / 2 questions; the extra one guarantees a padded
    // question. Options can fill at most T - 1 entries. Ten tokens give 6 questions and 9 options.
    explicit input_decision(int64_t T) : n_tokens(T), n_questions(T / 2 + 1), n_options(std::max<int64_t>(T - 1, 1)) {}
    void set_input(const murel_ubatch* ub) override;
    // The tensor shapes depend on the token count only; spans, types and masks are data that
    // set_input writes anew. Another request of equal length therefore fits this input.
    bool can_reuse(const llm_graph_params& params) override { return int64_t(params.ubatch.n_tokens) == n_tokens; }

    const int64_t n_tokens, n_questions, n_options;
    ovra_tensor* dec_tokens = nullptr;   // I32 [T]
    ovra_tensor* q_weights = nullptr;    // F32 [T, Q]
    ovra_tensor* o_weights = nullptr;    // F32 [T, O]
    ovra_tensor* q_types = nullptr;      // I32 [Q]
    ovra_tensor* o_question = nullptr;   // I32 [O]
    ovra_tensor* o_mask = nullptr;       // F32 [O, Q]
    ovra_tensor* q_mask = nullptr;       // F32 [Q, Q]
    ovra_tensor* result_bias = nullptr;  // F32 [1]
};

void murel_model_clef::input_decision::set_input(const murel_ubatch* ub) {
    if (ub == nullptr) return;
    const int64_t T = n_tokens, Q = n_questions, O = n_options;
    // Without token ids the lookups read row 0, which keeps the indices in range.
    std::vector<int32_t> toks(size_t(T), 0);
    if (ub->token) std::memcpy(toks.data(), ub->token, size_t(T) * sizeof(int32_t));
    ovra_backend_tensor_set(dec_tokens, toks.data(), 0, toks.size() * sizeof(int32_t));
    spans s = parse_spans(*ub);
    const int64_t n_q = int64_t(s.questions.size());
    // The strict bound on questions leaves index n_q free as a padded question, which the padded
    // options then name as their owner.
    OVRA_ASSERT(n_q < Q && int64_t(s.options.size()) <= O);
    while (int64_t(s.questions.size()) < Q) s.questions.push_back({0, 0, 0});
    while (int64_t(s.options.size()) < O) s.options.push_back({int32_t(n_q), 0, 0});
    // Columns of padded questions are closed in every row, so padding cannot influence a real
    // question. Padded rows still see the real columns, which keeps their soft-max finite.
    std::vector<float> qm(size_t(Q * Q), 0.0f);
    for (int64_t r = 0; r < Q; r++) {
        for (int64_t c = n_q; c < Q; c++) qm[size_t(r * Q + c)] = -INFINITY;
    }
    float bias = 0.0f;
    // A malformed request that reached the graph turns its scores into NaN through this bias. A
    // batch without decision groups is let through with a bias of 0.
    if (ub->decision_group && !s.valid) {
        const uint32_t nan_bits = 0x7FC00000u;
        std::memcpy(&bias, &nan_bits, sizeof(bias));
    }
    std::vector<float> qw(size_t(T * Q), 0.0f), ow(size_t(T * O), 0.0f), om(size_t(O * Q), -INFINITY);
    std::vector<int32_t> qt(static_cast<size_t>(Q)), oq(static_cast<size_t>(O));
    for (int64_t q = 0; q < Q; q++) {
        const auto& x = s.questions[size_t(q)];
        // Equal weights make the later matrix product a mean over the span: entries 5 to 9, end
        // exclusive, get 0.25 each. For an empty padded span the loop does not run, so nothing
        // divides by zero and its summary is a zero vector.
        for (int32_t t = x.begin; t < x.end; t++) qw[size_t(q * T + t)] = 1.0f / float(x.end - x.begin);
        qt[size_t(q)] = x.type;
    }
    for (int64_t o = 0; o < O; o++) {
        const auto& x = s.options[size_t(o)];
        for (int32_t t = x.begin; t < x.end; t++) ow[size_t(o * T + t)] = 1.0f / float(x.end - x.begin);
        oq[size_t(o)] = x.question;
        // The mask has a row per question and a column per option. With O = 9, option 2 of
        // question 1 opens cell 1 * 9 + 2 = 11. Options of other questions stay closed.
        om[size_t(x.question) * size_t(O) + size_t(o)] = 0.0f;
    }
    // padded questions attend to every option so their soft-max stays finite
    for (int64_t q = n_q; q < Q; q++) {
        for (int64_t o = 0; o < O; o++) om[size_t(q * O + o)] = 0.0f;
    }
    ovra_backend_tensor_set(q_weights, qw.data(), 0, qw.size() * sizeof(float));
    ovra_backend_tensor_set(o_weights, ow.data(), 0, ow.size() * sizeof(float));
    ovra_backend_tensor_set(q_types, qt.data(), 0, qt.size() * sizeof(int32_t));
    ovra_backend_tensor_set(o_question, oq.data(), 0, oq.size() * sizeof(int32_t));
    ovra_backend_tensor_set(o_mask, om.data(), 0, om.size() * sizeof(float));
    ovra_backend_tensor_set(q_mask, qm.data(), 0, qm.size() * sizeof(float));
    ovra_backend_tensor_set(result_bias, &bias, 0, sizeof(bias));
}

// ---- graph ----

struct murel_model_clef::graph : llm_build_delta_net_base {
    const murel_model_clef& m;

    ovra_tensor* ln(ovra_tensor* x, const norm_wb& w) const { return build_norm(x, w.w, w.b, LLM_NORM, -1); }
    // Applies weight and bias directly, without the LoRA path that the trunk's projections use.
    ovra_tensor* lin(const proj_wb& p, ovra_tensor* x) const { return ovra_add(ctx0, ovra_mul_mat(ctx0, p.w, x), p.b); }

    // Multi-head attention of a decision block: queries from x, keys and values from kv.
    ovra_tensor* att(ovra_tensor* x, ovra_tensor* kv, const proj_wb& wq, const proj_wb& wk, const proj_wb& wv,
                     const proj_wb& wo, ovra_tensor* mask) const {
        // The division is exact because load_arch_tensors checked D against the head count.
        // Queries and memory may have different row counts, hence rx and rk.
        const int64_t D = x->ne[0], Hd = m.n_dec_head, dh = D / Hd, rx = x->ne[1], rk = kv->ne[1];
        auto heads = [&](ovra_tensor* t, int64_t rows) {
            return ovra_permute(ctx0, ovra_reshape_3d(ctx0, t, dh, Hd, rows), 0, 2, 1, 3);  // [dh, rows, H]
        };
        ovra_tensor* q = heads(lin(wq, x), rx);
        ovra_tensor* k = heads(lin(wk, kv), rk);
        ovra_tensor* v = heads(lin(wv, kv), rk);
        ovra_tensor* kq = ovra_mul_mat(ctx0, k, q);  // [rk, rx, H]
        // A null mask lets each query row see each key row. The scale uses the width of one head:
        // 64 gives 0.125.
        kq = ovra_soft_max_ext(ctx0, kq, mask, 1.0f / std::sqrt(float(dh)), 0.0f);
        // The product sums over the first dimension, so the values are turned to put their rows
        // there, matching the rk weights of each query.
        ovra_tensor* o = ovra_mul_mat(ctx0, ovra_cont(ctx0, ovra_transpose(ctx0, v)), kq);  // [dh, rx, H]
        // Brings the heads of one row next to each other again and makes them contiguous, so the
        // reshape can join them into width D.
        o = ovra_cont(ctx0, ovra_permute(ctx0, o, 0, 2, 1, 3));
        return lin(wo, ovra_reshape_2d(ctx0, o, D, rx));
    }
    // Normalises its own input but adds no residual; the callers do that.
    ovra_tensor* ffn(const decision_block& b, ovra_tensor* x) const {
        return lin(b.ffn_down, ovra_gelu_erf(ctx0, lin(b.ffn_up, ln(x, b.ffn_norm))));
    }

    // Attention whose output is gated per channel. The query projection is twice as wide as the
    // heads need, and the second half of each head becomes the gate.
    ovra_tensor* gated_attn(llm_graph_input_attn_no_cache* inp, ovra_tensor* a, ovra_tensor* inp_pos, int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        const int64_t d = hparams.n_embd_head_v(0);
        const int64_t nh = hparams.n_head(uint32_t(il)), nkv = hparams.n_head_kv(uint32_t(il));
        llm_qkv p = build_qkv_ext(l, a, 2 * d, nh, d, nkv, d, nkv, il, false);
        const size_t es = ovra_element_size(p.q);
        // The stride skips a whole double-width head while the view keeps d values. With d = 128,
        // values 0 to 127 are the query and 128 to 255 the gate, whose view starts d elements
        // later.
        ovra_tensor* q = ovra_view_3d(ctx0, p.q, d, nh, n_tokens, 2 * d * es, p.q->nb[1], 0);
        ovra_tensor* gate = ovra_view_3d(ctx0, p.q, d, nh, n_tokens, 2 * d * es, p.q->nb[1], d * es);
        q = build_norm(q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(q, "Qcur_normed", il);
        ovra_tensor* k = build_norm(ovra_reshape_3d(ctx0, p.k, d, nkv, n_tokens), l.attn_k_norm, nullptr,
                                    LLM_NORM_RMS, il);
        cb(k, "Kcur_normed", il);
        // Flattened to d * nh per token so that it lines up with the joined heads the attention
        // returns.
        gate = ovra_cont_2d(ctx0, gate, d * nh, n_tokens);
        ovra_tensor* v = ovra_reshape_3d(ctx0, p.v, d, nkv, n_tokens);
        q = build_rope(q, inp_pos, il);
        k = build_rope(k, inp_pos, il);
        // A scale from the file wins; zero means none was given and selects the usual one over the
        // root of the head width.
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(d));
        // No output projection is passed, because the gate has to multiply the heads before wo
        // mixes them. The projection follows below.
        ovra_tensor* o = build_attn_no_cache(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr,
                                             kq_scale, il);
        cb(o, "attn_pregate", il);
        o = ovra_mul(ctx0, o, ovra_sigmoid(ctx0, gate));
        o = build_lora_mm(l.wo, o, l.wo_s);
        cb(o, "attn_output", il);
        return o;
    }

    // The delta-net mixer over the micro-batch alone: zero window, zero state.
    ovra_tensor* delta_net(ovra_tensor* a, int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        // The ssm fields hold the delta-net sizes: ssm_d_state is the width of a key head,
        // ssm_n_group the number of key heads, ssm_dt_rank the number of value heads. Value heads
        // share ssm_d_inner evenly.
        const int64_t Sk = hparams.ssm_d_state, Hk = hparams.ssm_n_group, Hv = hparams.ssm_dt_rank;
        const int64_t Sv = int64_t(hparams.ssm_d_inner) / Hv, T = n_tokens;
        // x carries query, key and value joined in each row and goes through the convolution; z
        // skips it and gates the result at the end.
        auto [x, z] = build_linear_attn_qkvz(*this, a, il);
        const int64_t C = x->ne[0];
        ovra_tensor* beta = nullptr;
        ovra_tensor* alpha = nullptr;
        // Files store the two projections either fused or apart. Both branches must leave Hv
        // values per token in beta and in alpha.
        if (l.ssm_beta_alpha) {
            // the fused projection: per row H_v beta values, then H_v alpha values
            ovra_tensor* ba = build_lora_mm(l.ssm_beta_alpha, a);
            const size_t es = ovra_element_size(ba);
            beta = ovra_cont(ctx0, ovra_view_2d(ctx0, ba, Hv, T, ba->nb[1], 0));
            alpha = ovra_cont(ctx0, ovra_view_2d(ctx0, ba, Hv, T, ba->nb[1], size_t(Hv) * es));
        } else {
            beta = build_lora_mm(l.ssm_beta, a, l.ssm_beta_s);
            alpha = build_lora_mm(l.ssm_alpha, a, l.ssm_alpha_s);
        }
        // The sigmoid keeps beta between 0 and 1. The leading 1 in the shape gives one value per
        // head and token.
        beta = ovra_reshape_4d(ctx0, ovra_sigmoid(ctx0, beta), 1, Hv, T, 1);
        // Softplus is positive, so the sign of g comes from l.ssm_a alone.
        ovra_tensor* g = ovra_mul(ctx0, ovra_softplus(ctx0, ovra_add(ctx0, ovra_reshape_3d(ctx0, alpha, Hv, T, 1),
                                                                     l.ssm_dt_b)),
                                  l.ssm_a);
        g = ovra_reshape_4d(ctx0, g, 1, Hv, T, 1);
        const int64_t Kc = l.ssm_conv1d->ne[0];
        // Zeros stand in for the tokens before the request. A kernel of 4 gets 3 of them in front,
        // so T + 3 inputs yield T outputs and no output sees a later token.
        ovra_tensor* zeros = ovra_fill(ctx0, ovra_new_tensor_3d(ctx0, OVRA_TYPE_F32, Kc - 1, C, 1), 0.0f);
        // Time becomes the first dimension, the one along which the zeros are joined and the
        // kernel slides.
        ovra_tensor* xt = ovra_cont(ctx0, ovra_transpose(ctx0, ovra_reshape_3d(ctx0, ovra_cont(ctx0, x), C, T, 1)));
        ovra_tensor* y = ovra_silu(ctx0, ovra_ssm_conv(ctx0, ovra_concat(ctx0, zeros, xt, 0), l.ssm_conv1d));
        cb(y, "conv_output_silu", il);
        const size_t es = ovra_element_size(y);
        // Each row is laid out as query, key, value. With Sk = 4 and Hk = 2 the query starts at
        // element 0, the key at 8 and the value at 16, so C must be 2 * Hk * Sk + Hv * Sv.
        ovra_tensor* q = ovra_view_4d(ctx0, y, Sk, Hk, T, 1, Sk * es, y->nb[1], y->nb[2], 0);
        ovra_tensor* k = ovra_view_4d(ctx0, y, Sk, Hk, T, 1, Sk * es, y->nb[1], y->nb[2], size_t(Hk * Sk) * es);
        ovra_tensor* v = ovra_view_4d(ctx0, y, Sv, Hv, T, 1, Sv * es, y->nb[1], y->nb[2], size_t(2 * Hk * Sk) * es);
        q = l2_norm_scaled(ctx0, ovra_cont(ctx0, q), norm_rms_eps);
        k = l2_norm_scaled(ctx0, ovra_cont(ctx0, k), norm_rms_eps);
        v = ovra_cont(ctx0, v);
        // The recurrence starts empty for each request, and only the output of the returned pair
        // is used, so no state outlives the micro-batch.
        ovra_tensor* s0 = ovra_fill(ctx0, ovra_new_tensor_4d(ctx0, OVRA_TYPE_F32, Sv, Sv, Hv, 1), 0.0f);
        ovra_tensor* o = build_delta_net_core(q, k, v, g, beta, s0).first;
        cb(o, "attn_output", il);
        ovra_tensor* z4 = ovra_cont(ctx0, ovra_reshape_4d(ctx0, ovra_cont(ctx0, z), Sv, Hv, T, 1));
        // The normalised output is scaled by the branch that skipped the convolution, then
        // projected back to the model width.
        o = ovra_mul(ctx0, build_norm(o, l.ssm_norm, nullptr, LLM_NORM_RMS, il), ovra_silu(ctx0, z4));
        o = build_lora_mm(l.ssm_out, ovra_reshape_2d(ctx0, o, Sv * Hv, T), l.ssm_out_s);
        cb(o, "linear_attn_out", il);
        return o;
    }

    // Turns the normalised trunk states into one score per option slot, shape [1, O]. Options
    // first read the token memory, questions then summarise their options and read the memory
    // themselves, and at last each option is compared with its own question. The tensors created
    // here stay empty until input_decision::set_input fills them.
    ovra_tensor* head(ovra_tensor* n, input_decision* dec) const {
        const int64_t T = n_tokens, Q = dec->n_questions, O = dec->n_options;
        // A second size of 0 asks for a vector instead of a matrix.
        auto input = [&](ovra_type t, int64_t a, int64_t b) {
            ovra_tensor* x = b ? ovra_new_tensor_2d(ctx0, t, a, b) : ovra_new_tensor_1d(ctx0, t, a);
            ovra_set_input(x);
            return x;
        };
        dec->dec_tokens = input(OVRA_TYPE_I32, T, 0);
        dec->q_weights = input(OVRA_TYPE_F32, T, Q);
        dec->o_weights = input(OVRA_TYPE_F32, T, O);
        dec->q_types = input(OVRA_TYPE_I32, Q, 0);
        dec->o_question = input(OVRA_TYPE_I32, O, 0);
        dec->o_mask = input(OVRA_TYPE_F32, O, Q);
        dec->q_mask = input(OVRA_TYPE_F32, Q, Q);
        dec->result_bias = input(OVRA_TYPE_F32, 1, 0);

        ovra_tensor* h = ln(n, m.hidden_norm);
        ovra_tensor* mem = ovra_mul_mat(ctx0, m.proj_memory, h);
        const int64_t D = mem->ne[0];
        // The state of the last token serves as a summary of the request, because causal attention
        // lets only that row see everything before it.
        ovra_tensor* g = ovra_view_2d(ctx0, h, h->ne[0], 1, h->nb[1], size_t(T - 1) * h->nb[1]);
        ovra_tensor* hT = ovra_cont(ctx0, ovra_transpose(ctx0, h));
        // With tokens as the first dimension, the product with the span weights gives one mean
        // state of width E per question, and likewise per option below.
        ovra_tensor* qs = ovra_mul_mat(ctx0, hT, dec->q_weights);
        ovra_tensor* oc = ovra_mul_mat(ctx0, hT, dec->o_weights);
        // Looks up each token's row in the output matrix, so the pooled vector describes an
        // option's words independent of context.
        ovra_tensor* lex = ovra_get_rows(ctx0, model.output, dec->dec_tokens);
        ovra_tensor* ol = ovra_mul_mat(ctx0, ovra_cont(ctx0, ovra_transpose(ctx0, lex)), dec->o_weights);
        ovra_tensor* x = ovra_add(ctx0, ovra_mul_mat(ctx0, m.proj_option_context, oc),
                                  ovra_mul_mat(ctx0, m.proj_option_lexical, ol));
        // The row lookup repeats a question's vector for each of its options, so an option knows
        // from the start what it answers.
        x = ovra_add(ctx0, x, ovra_get_rows(ctx0, ovra_mul_mat(ctx0, m.proj_option_question, qs), dec->o_question));
        // Options query the token memory but not each other, so padded options cannot disturb real
        // ones here.
        for (uint32_t b = 0; b < m.n_routing; b++) {
            const decision_block& k = m.blocks[b];
            x = ovra_add(ctx0, x, att(ln(x, k.cross_norm), ln(mem, k.cross_norm_kv), k.cross_q, k.cross_k, k.cross_v,
                                      k.cross_o, nullptr));
            x = ovra_add(ctx0, x, ffn(k, x));
        }
        cb(x, "decision_options", -1);
        ovra_tensor* qv = ovra_mul_mat(ctx0, m.proj_question, qs);
        // A single-head attention of questions over options. The mask limits each question to its
        // own options, so the weights of one real question add up to 1 over them.
        ovra_tensor* A = ovra_soft_max_ext(ctx0, ovra_mul_mat(ctx0, x, qv), dec->o_mask, 1.0f / std::sqrt(float(D)),
                                           0.0f);
        ovra_tensor* y = ovra_mul_mat(ctx0, ovra_cont(ctx0, ovra_transpose(ctx0, x)), A);
        // A question's field starts as the sum of its own text, the mix of its options, the
        // request summary and its type. The single summary column is broadcast over the questions.
        ovra_tensor* f = ovra_add(ctx0, qv, ln(y, m.option_summary_norm));
        f = ovra_add(ctx0, f, ovra_mul_mat(ctx0, m.proj_global, g));
        f = ovra_add(ctx0, f, ovra_get_rows(ctx0, m.token_types, dec->q_types));
        for (uint32_t b = m.n_routing; b < m.n_routing + m.n_blocks; b++) {
            const decision_block& k = m.blocks[b];
            // Normalised once and used for both queries and keys, since this step is
            // self-attention. The mask keeps padded questions out of it.
            ovra_tensor* fn = ln(f, k.attn_norm);
            f = ovra_add(ctx0, f, att(fn, fn, k.q, k.k, k.v, k.o, dec->q_mask));
            f = ovra_add(ctx0, f, att(ln(f, k.cross_norm), mem, k.cross_q, k.cross_k, k.cross_v, k.cross_o, nullptr));
            f = ovra_add(ctx0, f, ffn(k, f));
        }
        ovra_tensor* fields = ln(f, m.field_norm);
        cb(fields, "decision_fields", -1);
        // The small epsilon matters for padded options: their pooled vectors are zero and would
        // otherwise be divided by a zero length.
        auto l2 = [&](ovra_tensor* t) { return ovra_l2_norm(ctx0, t, 1e-12f); };
        // Sums the products of two unit vectors, which is their cosine, between an option's words
        // and its question plus the request summary. This works without a projection as both sides
        // have the trunk width E.
        ovra_tensor* c_lex = ovra_sum_rows(
            ctx0, ovra_mul(ctx0, l2(ol), ovra_get_rows(ctx0, l2(ovra_add(ctx0, qs, g)), dec->o_question)));
        ovra_tensor* on = ln(x, m.option_norm);
        ovra_tensor* fo = ovra_get_rows(ctx0, fields, dec->o_question);
        ovra_tensor* c_field = ovra_sum_rows(ctx0, ovra_mul(ctx0, l2(fo), l2(on)));
        // Joined after field and option, so the order is field, option, product, absolute
        // difference. The trained scorer weights depend on that order.
        ovra_tensor* prod_diff = ovra_concat(ctx0, ovra_mul(ctx0, fo, on), ovra_abs(ctx0, ovra_sub(ctx0, fo, on)), 0);
        ovra_tensor* z = ovra_concat(ctx0, ovra_concat(ctx0, fo, on, 0), prod_diff, 0);
        ovra_tensor* c_mlp = lin(m.scorer_out, ovra_gelu_erf(ctx0, lin(m.scorer, z)));
        auto scale = [&](int i) { return ovra_view_1d(ctx0, m.scales, 1, size_t(i) * m.scales->nb[0]); };
        // The score is s0 * lexical + s2 * (s1 * field + mlp). With scales 2, 3 and 0.5 and parts
        // 0.5, 0.2 and 1, that is 1 + 0.5 * 1.6 = 1.8.
        ovra_tensor* s = ovra_add(ctx0, ovra_mul(ctx0, c_field, scale(1)), c_mlp);
        s = ovra_add(ctx0, ovra_mul(ctx0, c_lex, scale(0)), ovra_mul(ctx0, s, scale(2)));
        OVRA_ASSERT(s->ne[1] == O);
        return s;
    }

    explicit graph(const llm_graph_params& params)
        : llm_build_delta_net_base(params), m(static_cast<const murel_model_clef&>(*params.model)) {
        // Without the trunk's layers there is nothing to score; no other graph serves such a file.
        if (holds_nextn_only(m)) {
            refuse(m, "the file holds only the next-token-prediction block; the decision model has no layers to run");
        }
        // gated_attn uses one width for query, key, value and gate.
        OVRA_ASSERT(hparams.n_embd_head_v(0) == hparams.n_embd_head_k(0));
        ovra_tensor* cur = build_inp_embd(model.tok_embd, 1.0f);
        ovra_tensor* inp_pos = build_inp_pos();
        auto attn = std::make_unique<llm_graph_input_attn_clef>(hparams, cparams);
        // The mask must exist before the input is handed over below. Its width is rounded up to a
        // multiple of 256, so 300 tokens give 512 columns.
        attn->self_kq_mask = ovra_new_tensor_4d(ctx0, cparams.flash_attn ? OVRA_TYPE_F16 : OVRA_TYPE_F32,
                                                (n_tokens + 255) / 256 * 256, n_tokens, 1, 1);
        ovra_set_input(attn->self_kq_mask);
        cb(attn->self_kq_mask, "self_kq_mask", -1);
        // The result takes ownership and attn is empty afterwards; the returned plain pointer is
        // the one to use while building.
        auto* inp_attn = static_cast<llm_graph_input_attn_clef*>(res->add_input(std::move(attn)));
        auto* dec = static_cast<input_decision*>(res->add_input(std::make_unique<input_decision>(n_tokens)));
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            ovra_tensor* a = build_norm(cur, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(a, "attn_norm", il);
            // Both mixers take the same normalised input and return the model width, so the
            // residual below does not depend on the kind of layer.
            ovra_tensor* mix = hparams.is_recr(uint32_t(il)) ? delta_net(a, il) : gated_attn(inp_attn, a, inp_pos, il);
            ovra_tensor* r = ovra_add(ctx0, mix, cur);
            cb(r, "attn_residual", il);
            // Despite its name it normalises the input of the feed-forward part, after the
            // attention residual was added; the residual itself stays unnormalised.
            ovra_tensor* p = build_norm(r, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(p, "attn_post_norm", il);
            ovra_tensor* f = build_ffn(p, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                                       nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(f, "ffn_out", il);
            cur = ovra_add(ctx0, f, r);
            cb(cur, "l_out", il);
        }
        ovra_tensor* n = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(n, "result_norm", -1);
        ovra_tensor* s = head(n, dec);
        // Pads the O score rows with zeros to one row per token: ten tokens give 9 scores and one
        // zero. Rows follow the order of the options, not their token positions, and rows past the
        // request's real option count belong to padding.
        s = ovra_pad(ctx0, s, 0, int(n_tokens - s->ne[1]), 0, 0);
        // One value added to each row, so a NaN bias marks the whole result as invalid.
        s = ovra_add(ctx0, s, dec->result_bias);
        cb(s, "result_decision", -1);
        res->t_embd = s;
        ovra_build_forward_expand(gf, s);
    }
};

void murel_model_clef::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }

// vllm-decision2: the qwen3 decoder whose logits give way to a head scoring
// each option span of the batch against its question span. Token types mark
// the spans: 1 to 3 the question, 4 an option, 0 neither; a span is read at
// its last token, which must be an output row.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

namespace {

// What the head needs to know about a micro-batch. The function below never returns an empty
// options list: when problem is set, the lists hold a placeholder and must not be taken as a real
// request.
struct decision_rows {
    std::vector<int32_t> options;  // output rows, one an option span
    int32_t question = 0;
    std::string problem;           // empty for a request the head can score
};

// Finds the last token of each run of equal types and notes its output row. With types 1 1 1 4 4 0
// 4 and every token flagged for output, the question is row 2 and the options are rows 4 and 6.
// The first problem found ends the scan and is the one reported.
decision_rows decision_rows_from_ubatch(const murel_ubatch& ub) {
    decision_rows r;
    if (!ub.entry_type) {
        r.problem = "the batch carries no token types";
    } else if (ub.n_seqs_unq != 1) {
        r.problem = murel_format("the request spans %u sequences, not one", ub.n_seqs_unq);
    }
    // Translates token indices to output rows, which count flagged tokens only: flags 0 1 0 1 give
    // -1, 0, -1, 1.
    std::vector<int32_t> out_row(ub.n_tokens, -1);
    int32_t n_out = 0;
    for (uint32_t i = 0; i < ub.n_tokens; i++) {
        if (ub.output[i]) out_row[i] = n_out++;
    }
    uint32_t n_question = 0;
    for (uint32_t i = 0; r.problem.empty() && i < ub.n_tokens; i++) {
        const int32_t t = ub.entry_type[i];
        // Neighbouring tokens of one type form a single span, so two options need another type
        // between them, such as a 0; otherwise they are scored as one.
        if (i + 1 < ub.n_tokens && ub.entry_type[i + 1] == t) continue;  // not the run's last token
        if (t == 0) continue;
        if (t < 0 || t > 4) {
            r.problem = murel_format("token %u has the unknown type %d", i, t);
        } else if (out_row[i] < 0) {
            r.problem = murel_format("the span ending on token %u ends on a token not flagged for output", i);
        } else if (t == 4) {
            r.options.push_back(out_row[i]);
        } else {
            // Types 1, 2 and 3 all land here, but a change among them ends a run. Types 1 1 2 2
            // therefore count as two questions and are refused below.
            r.question = out_row[i];
            n_question++;
        }
    }
    if (r.problem.empty() && n_question != 1) {
        r.problem = murel_format("the request marks %u question spans, not one", n_question);
    }
    if (r.problem.empty() && r.options.empty()) r.problem = "the request marks no option span";
    if (!r.problem.empty()) {
        // Drops whatever was gathered before the problem and leaves row 0 for both, so callers
        // that size or fill tensors always have one index to work with.
        r.options.assign(1, 0);
        r.question = 0;
    }
    return r;
}

// The options a graph for the micro-batch scores: every span of a request
// with types, else one a row (the reserve graphs).
uint64_t n_options_of(const murel_ubatch& ub, uint32_t n_outputs) {
    if (ub.entry_type) return decision_rows_from_ubatch(ub).options.size();
    // At least 1, so the option tensor is never empty even when no outputs are requested.
    return std::max<uint32_t>(n_outputs, 1);
}

}  // namespace

// The qwen3 values are read first, then the epsilon of the head's own layer norms, which is
// separate from the trunk's.
void murel_model_vllm_decision2::load_arch_hparams(murel_model_loader& ml) {
    murel_model_qwen3::load_arch_hparams(ml);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    require_eps(*this, hparams.f_norm_eps, "the decision head's layer norm epsilon");
    // Each output row carries a single value, the score, in place of an embedding of n_embd
    // values.
    hparams.n_embd_out_impl = 1;
}

// Loads the qwen3 trunk, then the head. The head width H is not a hyperparameter: it is read from
// the stored key projection, and the other head tensors are then created to fit it.
void murel_model_vllm_decision2::load_arch_tensors(murel_model_loader& ml) {
    murel_model_qwen3::load_arch_tensors(ml);
    const std::string key_name = tn(arch, LLM_TENSOR_DECISION_KEY, "weight").str();
    const ovra_tensor* stored = ml.get_tensor_meta(key_name);
    if (!stored) throw std::runtime_error("the decision head is missing");
    const int64_t n = hparams.n_embd, H = stored->ne[1];
    // The dot term is scaled by 1/sqrt(H).
    if (H < 1) refuse(*this, murel_format("\"%s\" has a head width of %lld", key_name.c_str(), (long long)H));
    auto t = [this](murel_tensor_id id, const char* suffix, std::initializer_list<int64_t> ne) {
        return create_tensor(tn(arch, id, suffix), ne, 0);
    };
    option_norm = t(LLM_TENSOR_DECISION_OPTION_NORM, "weight", {n});
    option_norm_b = t(LLM_TENSOR_DECISION_OPTION_NORM, "bias", {n});
    query_norm = t(LLM_TENSOR_DECISION_QUERY_NORM, "weight", {n});
    query_norm_b = t(LLM_TENSOR_DECISION_QUERY_NORM, "bias", {n});
    key = t(LLM_TENSOR_DECISION_KEY, "weight", {n, H});
    query = t(LLM_TENSOR_DECISION_QUERY, "weight", {n, H});
    option_mlp = t(LLM_TENSOR_DECISION_OPTION_MLP, "weight", {n, H});
    option_mlp_b = t(LLM_TENSOR_DECISION_OPTION_MLP, "bias", {H});
    query_mlp = t(LLM_TENSOR_DECISION_QUERY_MLP, "weight", {n, H});
    scorer_out = t(LLM_TENSOR_DECISION_SCORER_OUT, "weight", {H, 1});
}

// Runs the same scan that later fills the graph inputs, so a batch is judged by the very rules it
// will be scored with.
bool murel_model_vllm_decision2::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    const decision_rows r = decision_rows_from_ubatch(ubatch);
    if (r.problem.empty()) return true;
    why = "vllm-decision2: " + r.problem;
    return false;
}

struct murel_model_vllm_decision2::input_decision : llm_graph_input_i {
    explicit input_decision(uint64_t n_options) : n_options(n_options) {}
    void set_input(const murel_ubatch* ub) override {
        decision_rows r = decision_rows_from_ubatch(*ub);
        // The tensor size was fixed when the graph was built; a longer list would not fit. A
        // shorter one is filled up with row 0.
        OVRA_ASSERT(r.options.size() <= n_options);
        r.options.resize(size_t(n_options), 0);
        ovra_backend_tensor_set(options, r.options.data(), 0, r.options.size() * sizeof(int32_t));
        ovra_backend_tensor_set(question, &r.question, 0, sizeof(int32_t));
    }
    bool can_reuse(const llm_graph_params& params) override {
        // The option count is built into the tensor shapes and the final padding, so a graph
        // serves another batch only if the count is equal. The rows themselves may differ, as
        // set_input writes them anew.
        return n_options_of(params.ubatch, params.n_outputs) == n_options;
    }

    ovra_tensor* options = nullptr;   // I32 [n_options]
    ovra_tensor* question = nullptr;  // I32 [1]
    const uint64_t n_options;
};

// Builds the qwen3 trunk without its usual ending and scores options on top. Each score is a
// scaled dot product of option and question plus the result of a small additive network on the
// same two vectors.
struct murel_model_vllm_decision2::graph : murel_model_qwen3::graph {
    explicit graph(const llm_graph_params& params)
        : murel_model_qwen3::graph(params, trunk_only{}), m(static_cast<const murel_model_vllm_decision2&>(model)) {
        auto inp = std::make_unique<input_decision>(n_options_of(ubatch, uint32_t(n_outputs)));
        const int64_t n_opt = int64_t(inp->n_options), H = m.key->ne[1];
        inp->options = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_opt);
        inp->question = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, 1);
        ovra_set_input(inp->options);
        ovra_set_input(inp->question);
        // Both tensor pointers are copied out before inp is moved into res, because inp is null
        // afterwards.
        ovra_tensor* opt_rows = inp->options;
        ovra_tensor* q_row = inp->question;
        res->add_input(std::move(inp));
        ovra_tensor* h = build_trunk();
        // The indices are output rows, not token indices, so h is read as holding one column for
        // each output token.
        ovra_tensor* o = build_norm(ovra_get_rows(ctx0, h, opt_rows), m.option_norm, m.option_norm_b, LLM_NORM, -1);
        ovra_tensor* q = build_norm(ovra_get_rows(ctx0, h, q_row), m.query_norm, m.query_norm_b, LLM_NORM, -1);
        // The question gives one column of H values, which broadcasts over the option columns.
        // Summing the products over H yields one dot product for each option.
        ovra_tensor* dot = ovra_mul(ctx0, ovra_mul_mat(ctx0, m.key, o), ovra_mul_mat(ctx0, m.query, q));
        dot = ovra_scale(ctx0, ovra_sum_rows(ctx0, dot), 1.0f / std::sqrt(float(H)));  // {1, n_options}
        // Here too the single question column is added to every option column. Only the option
        // projection has a bias; a second one would merely add to it.
        ovra_tensor* mlp = ovra_add(ctx0, ovra_add(ctx0, ovra_mul_mat(ctx0, m.option_mlp, o), m.option_mlp_b),
                                    ovra_mul_mat(ctx0, m.query_mlp, q));
        mlp = ovra_mul_mat(ctx0, m.scorer_out, ovra_gelu_erf(ctx0, mlp));
        ovra_tensor* scores = ovra_add(ctx0, dot, mlp);
        cb(scores, "decision_scores", -1);
        // Rows past the options hold 0.
        ovra_tensor* r = ovra_pad(ctx0, scores, 0, int(n_outputs - n_opt), 0, 0);
        cb(r, "result_decision", -1);
        res->t_embd = r;
        ovra_build_forward_expand(gf, r);
    }
    const murel_model_vllm_decision2& m;
};

void murel_model_vllm_decision2::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}

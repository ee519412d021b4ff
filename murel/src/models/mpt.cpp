// The MPT decoder: layer norms with optional biases, a fused QKV projection, ALiBi biases
// and an optional learned position table.
#include "archs-mq.h"
#include "graph-helpers.h"

using namespace murel_mq;

// Loads one decoder's hyperparameters, asks for its tensors and builds its compute graph. The
// hyperparameters come first, because the tensor shapes are derived from them. The graph sets
// options for the common decoder_trunk and adds the output head to its result. The position table
// is the one part that needs care across steps: its row count is fixed at load, and batches are
// checked against it both when a graph is built and when a built graph is to be used again.
void murel_model_mpt::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    // The false argument makes a key optional: a file without it leaves the field at the value it
    // already has.
    ml.get_key_f32(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv, false);
    ml.get_key_f32(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hp.f_max_alibi_bias, false);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    check_heads(*this, true);
    check_head_sizes(*this, false);
    switch (hp.n_layer()) {
        case 32: type = size_label("7B"); break;
        case 48: type = size_label("30B"); break;
        // An unknown layer count is not an error; the model just has no size label.
        default: type = 0;
    }
}

void murel_model_mpt::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), gqa = hp.n_embd_v_gqa(0), V = n_vocab(*this);
    const int opt = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    // One row per trained position; a context beyond them has no row to read.
    pos_embd = create_tensor(tn(arch, LLM_TENSOR_POSITION_EMBD, "weight"), {n_embd, int64_t(hp.n_ctx_train)}, opt);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, opt);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, opt);
    // Without an output matrix of its own the head asks for the token embedding again, flagged as
    // a repeat of a tensor already created.
    if (!output) output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, TENSOR_FLAG_DUPLICATE);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n_embd}, opt);
        // One matrix yields Q, K and V together: Q takes n_embd outputs, K and V take gqa each.
        // With n_embd and gqa both 4096 the output is 12288 wide.
        l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, n_embd + 2 * gqa}, 0);
        l.bqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "bias", il), {n_embd + 2 * gqa}, opt);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, opt);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm_b = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "bias", il), {n_embd}, opt);
        // Shapes name the input width first, so the down projection is {n_ff, n_embd} and the up
        // projection is the reverse.
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, opt);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, opt);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {n_embd},
                                      opt | TENSOR_FLAG_SKIP_IF_VIRTUAL);
        l.attn_q_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "bias", il), {n_embd},
                                        opt | TENSOR_FLAG_SKIP_IF_VIRTUAL);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {n_embd}, opt);
        l.attn_k_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "bias", il), {n_embd}, opt);
        l.ffn_act = create_tensor(tn(arch, LLM_TENSOR_FFN_ACT, "scales", il), {n_ff}, opt);
        // The K norm spans n_embd values across heads.
        if (l.attn_q_norm && gqa != n_embd) {
            // Grouped K heads end here: 8 of them at 128 values give 1024, which norm weights for
            // an n_embd of 4096 cannot fit.
            refuse(*this, murel_format("layer %d normalises Q and K across heads, but K is %lld wide, not n_embd %lld",
                                       il, (long long)gqa, (long long)n_embd));
        }
    }
}

namespace {

// The learned position table has one row per trained position: a context
// longer than that must not read past it. Refuses to build, and keeps a
// built graph from serving, a micro-batch with a position beyond the table.
bool positions_fit(const murel_ubatch& ub, int64_t rows) {
    for (uint32_t i = 0; i < ub.n_tokens; i++) {
        // Position p reads row p, so with 2048 rows position 2047 passes and 2048 fails. One bad
        // position rejects the whole micro-batch.
        if (ub.pos[i] < 0 || ub.pos[i] >= rows) return false;
    }
    // A batch without tokens skips the loop and counts as fitting.
    return true;
}

// The graph's constructor sees just the batch it is built for. This input has no data to set; it
// is registered so that can_reuse applies the same test to a later batch.
struct pos_table_guard : llm_graph_input_i {
    explicit pos_table_guard(int64_t rows) : rows(rows) {}
    void set_input(const murel_ubatch*) override {}
    bool can_reuse(const llm_graph_params& params) override { return positions_fit(params.ubatch, rows); }
    const int64_t rows;
};

}  // namespace

// Positions come from the ALiBi bias inside the attention and the optional table.
struct murel_model_mpt::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        if (model.pos_embd) {
            // The table was created as {n_embd, positions}, so ne[1] is the number of positions.
            const int64_t rows = model.pos_embd->ne[1];
            if (!positions_fit(ubatch, rows)) {
                throw std::runtime_error(murel_format(
                    "mpt: a position lies beyond the %lld rows of the learned position table", (long long)rows));
            }
            res->add_input(std::make_unique<pos_table_guard>(rows));
        }
        decoder_opts o;
        o.norm = LLM_NORM;
        o.rope = false;
        o.pos_embd = true;
        // The Q and K norm weights are n_embd wide, so the norm runs over all heads together and
        // not head by head.
        o.qk_norm_full = true;
        o.ffn = LLM_FFN_GELU;
        o.gate = LLM_FFN_SEQ;
        output_head(*this, decoder_trunk(*this, o));
    }
};

void murel_model_mpt::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }

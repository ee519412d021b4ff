/*
 * Builds a compute graph for one batch, feeds batch data into its input tensors and decides
 * whether a built graph can serve another batch. A result object owns the metadata context, the
 * graph and the input objects; resetting it discards all three before a new build. Building stores
 * the parameters in the result, lets the model's builder add its nodes, then appends the shared
 * closing steps and marks the outputs. For a later batch the stored parameters are compared first
 * and then each input is asked about its tensor shapes. Filling the inputs is a separate step,
 * since building writes no batch values.
 */
#include "murel-graph.h"

#include "murel-graph-context.h"

#include "murel-impl.h"
#include "murel-model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// An unset variable gives 0, and so does text that does not begin with a number, so debug output
// stays off in both cases.
int32_t env_int(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : 0;
}

}  // namespace

// Here `this` holds the parameters the graph was built with and `other` those of the new batch.
// Whatever differs in a way that could change the graph must be compared here, because the inputs
// check only their own tensors. A new parameter that alters the graph needs a test here too, or a
// stale graph would be accepted.
bool llm_graph_params::allow_reuse(const llm_graph_params& other) const {
    const murel_ubatch& a = ubatch;
    const murel_ubatch& b = other.ubatch;
    if (a.equal_seqs() != b.equal_seqs()) return false;
    if (a.n_tokens != b.n_tokens || a.n_seq_tokens != b.n_seq_tokens || a.n_seqs != b.n_seqs ||
        a.n_seqs_unq != b.n_seqs_unq) {
        return false;
    }
    if (a.is_mixed() != b.is_mixed()) return false;
    // Both batches must carry the same combination of token ids and embeddings. A token-only batch
    // against a mixed one fails all three terms: the first because tokens exist, the second
    // because one side has embeddings, the third because the other side has none.
    const bool same_kind = (!a.token && !b.token) || (!a.embd && !b.embd) || (a.token && a.embd && b.token && b.embd);
    if (!same_kind) return false;
    if ((a.embd_state != nullptr) != (b.embd_state != nullptr)) return false;
    if ((a.embd_row != nullptr) != (b.embd_row != nullptr)) return false;
    // With equal sequences the unique ids must also match in order, so {0,1} does not match {1,0}.
    // A batch without its own data is refused.
    if (a.equal_seqs()) {
        if (!a.data) return false;
        for (uint32_t s = 0; s < a.n_seqs_unq; ++s) {
            if (a.seq_id_unq[s] != b.seq_id_unq[s]) return false;
        }
    }
    if (n_outputs != other.n_outputs) return false;
    if (samplers.size() != other.samplers.size()) return false;
    // The sizes are already equal and the keys are looked up one by one, so searching in one
    // direction is enough to prove both maps hold the same pairs.
    for (const auto& [seq, smpl] : samplers) {
        auto it = other.samplers.find(seq);
        if (it == other.samplers.end() || it->second != smpl) return false;
    }
    // With samplers an equal output count is not enough. The same rows must be outputs and have
    // the same first sequence id: flags {1,0} and {0,1} both count one output but do not match.
    if (!samplers.empty()) {
        if (!a.data || !b.data) return false;
        for (uint32_t i = 0; i < a.n_tokens; ++i) {
            if (a.output[i] != b.output[i] || a.seq_id[i][0] != b.seq_id[i][0]) return false;
        }
    }
    const murel_cparams& c0 = cparams;
    const murel_cparams& c1 = other.cparams;
    if (c0.nextn_layer_offset != c1.nextn_layer_offset || c0.embeddings != c1.embeddings ||
        c0.embeddings_nextn != c1.embeddings_nextn || c0.embeddings_nextn_masked != c1.embeddings_nextn_masked ||
        c0.causal_attn != c1.causal_attn || c0.vocab_window_start != c1.vocab_window_start ||
        c0.vocab_window_size != c1.vocab_window_size) {
        return false;
    }
    return layer_inp_dev == other.layer_inp_dev && layer_inp_src == other.layer_inp_src &&
           h_nextn_dev == other.h_nextn_dev && h_nextn_src == other.h_nextn_src && model == other.model &&
           gtype == other.gtype && cvec == other.cvec && loras == other.loras && cross == other.cross;
}

llm_graph_input_i::llm_graph_input_i() : debug(env_int("MUREL_GRAPH_INPUT_DEBUG")) {}

// ---- inputs ----

void llm_graph_input_embd::set_input(const murel_ubatch* ub) {
    // Without a batch the tensors keep whatever they held before.
    if (!ub) return;
    const murel_ubatch& ubatch = *ub;
    const size_t n = ubatch.n_tokens;
    // tensors of candidates the graph does not compute may have no memory
    if (ubatch.token && tokens && tokens->buffer) {
        ovra_backend_tensor_set(tokens, ubatch.token, 0, n * sizeof(int32_t));
    }
    if (ubatch.embd_row && embd_rows && embd_rows->buffer) {
        ovra_backend_tensor_set(embd_rows, ubatch.embd_row, 0, n * sizeof(int32_t));
    }
    if (ubatch.embd && embd && !ubatch.is_mixed() && embd->buffer) {
        // inputs built without a width take the tensor's
        if (!(n_embd == 0 || n_embd == embd->ne[0])) OVRA_ABORT("n_embd == embd->ne[0]");
        ovra_backend_tensor_set(embd, ubatch.embd, 0, n * size_t(embd->ne[0]) * sizeof(float));
    }
    if (ubatch.is_mixed() && embd) {
        if (!(mixed_tokens && mixed_slots && mixed_embd))
            OVRA_ABORT("mixed_tokens && mixed_slots && mixed_embd && \"mixed token/embd ubatch is not supported here\"");
        // Packs the token rows together and remembers where each came from. Types {0,1,0} with
        // tokens {5,x,9} give ids {5,9} and slots {0,2}.
        std::vector<int32_t> ids;
        std::vector<int64_t> slots;
        for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
            if (ubatch.type[i] != 0) continue;
            ids.push_back(ubatch.token[i]);
            slots.push_back(int64_t(i));
        }
        // The tensor length was fixed when the graph was built, so a different number of token
        // rows would overrun it or leave old ids in its tail.
        if (!(int64_t(ids.size()) == mixed_tokens->ne[0]))
            OVRA_ABORT("(int64_t) ids.size() == mixed_tokens->ne[0]");
        if (!(n_embd == 0 || n_embd == mixed_embd->ne[0])) OVRA_ABORT("n_embd == mixed_embd->ne[0]");
        if (!ids.empty()) {
            ovra_backend_tensor_set(mixed_tokens, ids.data(), 0, ids.size() * sizeof(int32_t));
            ovra_backend_tensor_set(mixed_slots, slots.data(), 0, slots.size() * sizeof(int64_t));
        }
        // This uploads n full rows, token rows included, so the batch's embedding array must have
        // a row for every entry and not just for the embedding ones.
        ovra_backend_tensor_set(mixed_embd, ubatch.embd, 0, n * size_t(mixed_embd->ne[0]) * sizeof(float));
    }
    // One factor per row: token rows get `scale`, rows that arrive as embeddings get 1 and pass
    // unchanged. With scale 2 and types {0,1,0} the factors are {2,1,2}; without token ids they
    // are all 1.
    if (scale_rows) {
        std::vector<float> f(n);
        for (size_t i = 0; i < n; ++i) {
            const bool embd_row = ubatch.token == nullptr || (ubatch.is_mixed() && ubatch.type[i] != 0);
            f[i] = embd_row ? 1.0f : scale;
        }
        ovra_backend_tensor_set(scale_rows, f.data(), 0, n * sizeof(float));
    }
}

// Checks the tensors that the new batch would fill against its row count. The mixed case also
// compares the number of token entries: a graph built for 2 token rows out of 3 cannot take a
// batch with 1 out of 3, though both have 3 rows.
bool llm_graph_input_embd::can_reuse(const llm_graph_params& params) {
    const murel_ubatch& u = params.ubatch;
    const int64_t n = u.n_tokens;
    bool ok = true;
    if (u.token) ok &= tokens && tokens->ne[0] == n;
    if (u.embd) ok &= embd && embd->ne[1] == n;
    if (mixed_tokens) ok &= mixed_tokens->ne[0] == u.n_token_entries();
    if (mixed_embd) ok &= mixed_embd->ne[1] == n;
    if (scale_rows) ok &= scale_rows->ne[1] == n;
    if (u.embd_row) ok &= embd_rows && embd_rows->ne[0] == n;
    return ok;
}

// Positions are laid out by section: all rows of the first section, then all rows of the next. The
// plain case copies them as they are; the reordered case works on a copy because the batch is
// const.
void llm_graph_input_pos::set_input(const murel_ubatch* ub) {
    if (!ub) return;
    const murel_ubatch& ubatch = *ub;
    if (!pos || !ubatch.pos) return;
    const size_t n_tok = ubatch.n_tokens;
    const size_t n = n_tok * n_pos_per_embd;
    const bool has_embd_rows = ubatch.is_mixed() || ubatch.token == nullptr;
    if (rope_section_order != 0 && has_embd_rows) {
        if (!(n_pos_per_embd == 4)) OVRA_ABORT("n_pos_per_embd == 4");
        if (rope_section_order != 1) OVRA_ABORT("unsupported rope section order");
        std::vector<murel_pos> p(ubatch.pos, ubatch.pos + n);
        for (size_t i = 0; i < n_tok; i++) {
            // Token rows keep their order. If the batch has no type array, every row is treated as
            // an embedding row and swapped.
            if (ubatch.type && ubatch.type[i] == 0) continue;
            // Exchanges the first and fourth sections of row i. With 3 rows, row 1 swaps elements
            // 1 and 10, while the sections starting at 3 and 6 stay put.
            std::swap(p[i], p[3 * n_tok + i]);
        }
        ovra_backend_tensor_set(pos, p.data(), 0, n * sizeof(murel_pos));
        return;
    }
    ovra_backend_tensor_set(pos, ubatch.pos, 0, n * sizeof(murel_pos));
}

// The length must cover every section, so 5 rows with 4 positions each need exactly 20 elements.
bool llm_graph_input_pos::can_reuse(const llm_graph_params& params) {
    return pos->ne[0] == int64_t(params.ubatch.n_tokens) * int64_t(n_pos_per_embd);
}

void llm_graph_input_out_ids::set_input(const murel_ubatch* ub) {
    if (!ub) return;
    const murel_ubatch& ubatch = *ub;
    if (!out_ids) return;
    std::vector<int32_t> ids;
    ids.reserve(size_t(n_outputs));
    // When every row is an output the flags are not read at all. Otherwise the flagged rows are
    // collected in ascending order: flags {0,1,0,1} give {1,3}.
    if (n_outputs == int32_t(ubatch.n_tokens)) {
        for (uint32_t i = 0; i < ubatch.n_tokens; ++i) ids.push_back(int32_t(i));
    } else {
        for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
            if (ubatch.output[i]) ids.push_back(int32_t(i));
        }
    }
    // The tensor was created with n_outputs elements, so the flags must agree with that count
    // before the upload.
    OVRA_ASSERT(int32_t(ids.size()) == n_outputs);
    ovra_backend_tensor_set(out_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
}

// Only the count matters here, because set_input reads the flags again and writes fresh row
// indices for each batch.
bool llm_graph_input_out_ids::can_reuse(const llm_graph_params& params) {
    return n_outputs == params.n_outputs;
}

// ---- result ----

llm_graph_result::llm_graph_result(int64_t max_nodes_in) : max_nodes(max_nodes_in) {
    reset();
    debug = env_int("MUREL_GRAPH_RESULT_DEBUG");
}

// The input objects hold pointers to tensors inside the context, so they go before it is freed.
llm_graph_result::~llm_graph_result() {
    inputs.clear();
    if (ctx_compute) ovra_free(ctx_compute);
}

// Returns the result to an empty graph. Every tensor or graph pointer taken from it earlier
// becomes invalid, which is why all recorded pointers and inputs are cleared before the context is
// replaced.
void llm_graph_result::reset() {
    t_tokens = t_embd_inp = t_logits = t_embd = t_embd_pooled = t_h_nextn = nullptr;
    t_layer_inp.assign(LLM_GRAPH_MAX_LAYER_INP, nullptr);
    t_sampled_tokens.clear();
    t_sampled_probs.clear();
    t_sampled_logits.clear();
    t_sampled_candidates.clear();
    t_outputs_extra.clear();
    t_moe_ids.clear();
    params = llm_graph_params{};
    inputs.clear();
    fused_ops.clear();
    derived.clear();

    // The pool must hold max_nodes tensor headers plus the graph structure itself. The size
    // depends only on max_nodes, so later resets normally reuse the same memory.
    const size_t size = size_t(max_nodes) * ovra_tensor_overhead() + ovra_graph_overhead_custom(size_t(max_nodes), false);
    if (buf_compute_meta.size() != size) {
        // The old context lives in the old pool: release it first.
        if (ctx_compute) {
            ovra_free(ctx_compute);
            ctx_compute = nullptr;
        }
        buf_compute_meta.assign(size, 0);
        buf_compute_meta.shrink_to_fit();
    }
    // The context borrows this buffer and does not own it, so the vector must not be resized while
    // the context is alive.
    ovra_init_params ip = {buf_compute_meta.size(), buf_compute_meta.data(), true};
    ovra_context* old = ctx_compute;
    if (old) ovra_free(old);
    ctx_compute = ovra_init(ip);
    if (!ctx_compute) throw std::runtime_error("failed to create the graph context");
    gf = ovra_new_graph_custom(ctx_compute, size_t(max_nodes), false);
}

// The result takes ownership. The returned pointer stays valid until the next reset or
// destruction.
llm_graph_input_i* llm_graph_result::add_input(llm_graph_input_ptr input) {
    inputs.push_back(std::move(input));
    return inputs.back().get();
}

void llm_graph_result::set_inputs(const murel_ubatch* ubatch) {
    for (auto& in : inputs) in->set_input(ubatch);
}

void llm_graph_result::set_outputs(const llm_graph_params& p) {
    for (ovra_tensor* t : {t_logits, t_embd, t_embd_pooled, t_h_nextn}) {
        if (t) ovra_set_output(t);
    }
    // When the device flag is set this loop is skipped, so a layer input that was not recorded
    // raises no error here.
    if (!p.cparams.embeddings_layer_inp_dev) {
        for (size_t il = 0; il < p.cparams.embeddings_layer_inp.size() && il < t_layer_inp.size(); ++il) {
            if (!p.cparams.embeddings_layer_inp[il]) continue;
            // A capture the caller asked for but this architecture's graph does not record.
            if (t_layer_inp[il] == nullptr) {
                throw std::runtime_error("the graph does not record the input of layer " + std::to_string(il) +
                                         " asked for capture");
            }
            ovra_set_output(t_layer_inp[il]);
        }
    }
    for (ovra_tensor* t : t_outputs_extra) {
        if (t) ovra_set_output(t);
    }
}

// The parameters are compared first; if they differ, no input is asked. A true result means the
// graph's structure fits, but set_inputs must still run to load the new batch's values.
bool llm_graph_result::can_reuse(const llm_graph_params& p) {
    if (!params.allow_reuse(p)) {
        if (debug > 1) MUREL_LOG_DEBUG("%s: cannot reuse graph due to incompatible graph parameters\n", "can_reuse");
        return false;
    }
    if (debug > 1) MUREL_LOG_DEBUG("%s: checking compatibility of %d inputs:\n", "can_reuse", int(inputs.size()));
    bool res = true;
    for (auto& in : inputs) {
        // Every input is asked: the call also rebinds it to the new memory context.
        const bool ok = in->can_reuse(p);
        if (debug > 1) MUREL_LOG_DEBUG("%s: can_reuse = %d\n", "placeholder", ok);
        res = res && ok;
    }
    if (debug > 0) MUREL_LOG_DEBUG("%s: can reuse graph = %d\n", "can_reuse", res);
    return res;
}

// ---- building ----

ovra_cgraph* murel_model_build_graph(const murel_model& model, const llm_graph_params& params) {
    // The pointer form of the cast yields null for a model that is not a builder, which is then
    // reported with the architecture's name.
    const auto* builder = dynamic_cast<const llm_graph_builder_i*>(&model);
    if (!builder) {
        throw std::runtime_error(murel_format("architecture %s has no graph builder", model.arch_name().c_str()));
    }
    llm_graph_result* res = params.res;
    // Kept so that can_reuse can later compare a new batch with the parameters this graph was
    // built from.
    res->params = params;
    builder->build_arch_graph(params);
    // The closing steps run here, once for every builder, so that none can
    // leave out the pooled rows, the sampled outputs or the device copies.
    const llm_graph_context g(params);
    // A builder that does not pool through the classifier gets null for all five head tensors,
    // even if the model has them loaded.
    const bool head = builder->pooling_uses_classifier();
    g.build_pooling(head ? model.cls : nullptr, head ? model.cls_b : nullptr, head ? model.cls_out : nullptr,
                    head ? model.cls_out_b : nullptr, head ? model.cls_norm : nullptr);
    g.expand_logits();
    g.build_sampling();
    g.build_dense_out(model.dense_2_out, model.dense_2_out_b, model.dense_3_out);
    g.build_layer_inp_dev_copy();
    g.build_h_nextn_dev_copy();
    // Must come last: it marks only the tensors recorded in the result by this point.
    res->set_outputs(params);
    // The graph belongs to the result, so it is valid only until that result is reset.
    return res->gf;
}

ovra_tensor* llm_build_inp_tokens(const llm_graph_params& params) {
    llm_graph_result* res = params.res;
    auto inp = std::make_unique<llm_graph_input_embd>();
    inp->tokens = ovra_new_tensor_1d(res->ctx_compute, OVRA_TYPE_I32, params.ubatch.n_tokens);
    ovra_set_name(inp->tokens, "inp_tokens");
    ovra_set_input(inp->tokens);
    res->t_tokens = inp->tokens;
    // Taken before the move below, which leaves `inp` empty.
    ovra_tensor* t = inp->tokens;
    res->add_input(std::move(inp));
    return t;
}

ovra_tensor* llm_build_inp_pos(const llm_graph_params& params) {
    llm_graph_result* res = params.res;
    const uint32_t n_pos = params.model->hparams.n_pos_per_embd();
    auto inp = std::make_unique<llm_graph_input_pos>(n_pos);
    inp->rope_section_order = params.model->hparams.rope_section_order;
    inp->pos = ovra_new_tensor_1d(res->ctx_compute, OVRA_TYPE_I32, int64_t(params.ubatch.n_tokens) * n_pos);
    ovra_set_name(inp->pos, "inp_pos");
    ovra_set_input(inp->pos);
    ovra_tensor* t = inp->pos;
    res->add_input(std::move(inp));
    return t;
}

ovra_tensor* llm_build_inp_out_ids(const llm_graph_params& params) {
    llm_graph_result* res = params.res;
    auto inp = std::make_unique<llm_graph_input_out_ids>(params.n_outputs);
    inp->out_ids = ovra_new_tensor_1d(res->ctx_compute, OVRA_TYPE_I32, params.n_outputs);
    ovra_set_name(inp->out_ids, "out_ids");
    ovra_set_input(inp->out_ids);
    ovra_tensor* t = inp->out_ids;
    res->add_input(std::move(inp));
    return t;
}

// Maps the distance x - y to a bucket: small distances get one bucket each, larger ones share
// logarithmically wider buckets. With 32 buckets in both directions, each direction has 16, of
// which 8 are exact. A difference of -3 gives 3 and +3 gives 16 + 3 = 19.
int32_t murel_relative_position_bucket(int32_t x, int32_t y, uint32_t n_buckets, bool bidirectional) {
    if (bidirectional) n_buckets /= 2;
    const int32_t max_exact = int32_t(n_buckets / 2);
    const int32_t r = x - y;
    int32_t bucket = bidirectional && r > 0 ? int32_t(n_buckets) : 0;
    // In the one-way case a positive difference counts as distance 0, so it lands in bucket 0.
    const int32_t d = bidirectional ? std::abs(r) : -std::min(r, 0);
    if (d < max_exact) return bucket + d;
    if (max_exact == 0) return bucket;  // fewer than two buckets: no logarithmic range
    const float lg = std::log(float(d) / float(max_exact));
    // Continuing the 32-bucket example, a distance of 20 gives 8 + ln(2.5) * 8 / ln(16), about
    // 10.6, so 10; a positive difference then adds 16 for bucket 26.
    const int32_t large = int32_t(std::floor(float(max_exact) + lg * float(int32_t(n_buckets) - max_exact) /
                                                                    float(std::log(128.0 / double(max_exact)))));
    // The cap keeps far distances in the last bucket of their direction: at 200 the formula passes
    // 16, and 15 is used.
    return bucket + std::min(int32_t(n_buckets) - 1, large);
}

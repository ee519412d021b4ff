// Forward graphs of the hybrid delta-net decoders: gated attention layers,
// gated delta-net layers, the dense or mixture-of-experts feed-forward, and
// for the looped decoder the loop block, the vocabulary window and the
// projection of the final hidden state.
#include "archs-ag4.h"
#include "delta-net-base.h"
#include "graph-helpers.h"
#include "hybrid-layers.h"
#include "models.h"

#include "murel-graph-context.h"
#include "murel-impl.h"
#include "murel-memory-hybrid.h"
#include "murel-memory-recurrent.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Refuses a micro-batch whose positions lie past the rows of the loop's initial-state table;
// a graph built for other positions is not reused for it.
struct loop_position_guard : llm_graph_input_i {
    // The guard keeps just the row count, not the model's table, and owns no input tensor, which
    // is why set_input has nothing to fill.
    explicit loop_position_guard(uint32_t n_rows) : n_rows(n_rows) {}
    void set_input(const murel_ubatch*) override {}
    // Asked when a finished graph might serve another batch. A position outside the table makes
    // the answer false, so the graph is built anew and build_stack gets to refuse the batch with a
    // message.
    bool can_reuse(const llm_graph_params& params) override { return fits(params.ubatch, n_rows); }

    static bool fits(const murel_ubatch& ub, uint32_t n_rows) {
        for (uint32_t i = 0; i < ub.n_tokens; ++i) {
            // The sign is tested before the cast, because a negative position would turn into a
            // large unsigned number. With 4096 rows, position 4095 fits and 4096 does not. An
            // empty batch fits.
            if (ub.pos[i] < 0 || uint32_t(ub.pos[i]) >= n_rows) return false;
        }
        return true;
    }
    const uint32_t n_rows;
};

// Holds what the decoders below share: build_stack for the main layers and build_mtp for the
// prediction block. The kind selects the feed-forward form and some details, and everything is
// written to the same gf and res.
struct hybrid_graph : hybrid_layers {
    hybrid_graph(const llm_graph_params& params, hybrid_kind kind) : hybrid_layers(params, kind) {}

    // True when the hidden state is wanted for every token and not just for the output rows. Rows
    // may then be dropped only after the closing norm.
    bool nextn_all_rows() const { return cparams.embeddings_nextn && !cparams.embeddings_nextn_masked; }

    void capture(size_t idx, ovra_tensor* x) const {
        // Indexes past the end of the list are ignored, so a result with fewer slots, or none,
        // simply records less.
        if (idx < res->t_layer_inp.size()) res->t_layer_inp[idx] = x;
    }

    // The layer stack and the closing norm; returns h, the final hidden state of the output rows.
    // For the looped decoder `loop` holds the model, else null.
    ovra_tensor* build_stack(const murel_model_qwen35* loop) {
        ovra_tensor* x = build_inp_embd(model.tok_embd, 1.0f);
        cb(x, kind == hybrid_kind::qwen3next ? "model.embed_tokens" : "model.input_embed", -1);
        llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
        ovra_tensor* inp_pos = llm_build_inp_pos(res->params);
        // A batch without outputs gets no row selection. Its layers still have to run to advance
        // the memory, and the callers then expand the hidden state in place of logits.
        ovra_tensor* out_ids = n_outputs > 0 ? llm_build_inp_out_ids(res->params) : nullptr;

        // The loop occupies the stored layers from s on, as D passes of L layers, of which only
        // the first R passes are run. With s = 4, L = 3, D = 4 and R = 2, run_end is 10 and
        // stored_end is 16, so layers 4 to 9 run and 10 to 15 are skipped. Without a loop all four
        // values are 0.
        const int64_t s = loop ? loop->loop_start : 0, L = loop ? loop->loop_length : 0;
        const int64_t D = loop ? loop->loop_depth : 0, R = loop ? loop->loop_run_depth : 0;
        const int64_t run_end = s + R * L, stored_end = s + D * L;
        if (D != 0) {
            std::string why;
            // The batch is checked before any table row is looked up. The guard added next repeats
            // the check whenever this graph is considered for reuse.
            if (!loop->accepts_ubatch(ubatch, why)) throw std::runtime_error(why);
            res->add_input(std::make_unique<loop_position_guard>(uint32_t(loop->loop_init->ne[1])));
        }
        // Layers before the loop, in the passes that run, and after the stored loop are built;
        // without a loop every layer is.
        const auto computed = [&](int64_t il) { return D == 0 || il < run_end || il >= stored_end; };
        // Finds the last layer that is really built, because the row selection hangs on it. If the
        // loop closes the stack, as with 16 layers in the example above, this is layer 9 and not
        // 15; testing for n_layer - 1 would never select rows.
        int64_t last = n_layer - 1;
        while (last >= 0 && !computed(last)) last--;

        ovra_tensor* inj = nullptr;
        for (int64_t il64 = 0; il64 < n_layer; ++il64) {
            if (!computed(il64)) continue;
            const int il = int(il64);
            // Closes the gap left by the skipped passes, so that recorded inputs are numbered
            // without holes: layer 16 of the example is recorded at index 10. n_layer_inp gives
            // the matching total.
            const int64_t compact = D != 0 && il64 >= stored_end ? il64 - (stored_end - run_end) : il64;
            // Recorded before the loop boundary changes x, so the first loop layer's entry is the
            // state that the layers ahead of it produced.
            capture(size_t(compact), x);
            // True at the first layer of each pass that runs, layers 4 and 7 in the example.
            if (D != 0 && il64 >= s && il64 < stored_end && (il64 - s) % L == 0) {
                // On entering the loop, the incoming state is projected and scaled into inj, and x
                // restarts from the learned table by position. The order matters: inj must be
                // taken before x is replaced, since it is the only way the earlier layers reach
                // the loop. Every later boundary mixes in the same inj again.
                if (il64 == s) {
                    inj = ovra_mul(ctx0, build_lora_mm(loop->loop_proj, x), loop->loop_scale);
                    // Only the first n_tokens positions are used as row numbers, the same entries
                    // that fits checks.
                    ovra_tensor* p0 = ovra_view_1d(ctx0, inp_pos, n_tokens, 0);
                    x = ovra_get_rows(ctx0, loop->loop_init, p0);
                }
                x = qwen35_loop_boundary(ctx0, x, inj, loop->loop_decay, loop->loop_ortho_eps);
                cb(x, "loop_boundary", il);
            }
            const murel_layer& layer = model.layers[size_t(il)];
            ovra_tensor* cur = rms(x, layer.attn_norm, il);
            cb(cur, "attn_norm", il);
            // Adding the normed input now places it ahead of the layer's own nodes, which fixes
            // their order in the graph.
            ovra_build_forward_expand(gf, cur);
            // Filled by the delta-net branch alone; it stays empty for an attention layer.
            std::vector<ovra_tensor*> late_stores;
            if (hparams.is_recr(uint32_t(il))) {
                cur = build_delta_net_layer(inp->get_recr(), cur, il, &late_stores);
            } else {
                cur = build_gated_attn(inp->get_attn(), cur, inp_pos, il);
            }
            // Both kinds of layer must see all tokens to update their memory, so rows are dropped
            // after the layer's main part. When the hidden state is wanted for all tokens, the cut
            // waits until after the closing norm.
            if (il64 == last && out_ids && !nextn_all_rows()) {
                cur = ovra_get_rows(ctx0, cur, out_ids);
                x = ovra_get_rows(ctx0, x, out_ids);
            }
            x = ovra_add(ctx0, cur, x);
            cb(x, "attn_residual", il);
            // The stores of a verifying batch's pending inputs follow the output projection and
            // its residual addition (which a CPU run adds in the projection's pass), so that
            // they share the projection's group of steps instead of taking one of their own
            // between the delta net and the projection.
            if (!late_stores.empty()) {
                ovra_build_forward_expand(gf, x);
                // Nodes enter the graph in the order of these calls, so the stores land behind x
                // and whatever x needs.
                for (ovra_tensor* t : late_stores) ovra_build_forward_expand(gf, t);
            }
            cur = rms(x, layer.attn_post_norm, il);
            cb(cur, "attn_post_norm", il);
            // Just the qwen35 kind has a dense feed-forward; the other kinds use routed experts
            // with a shared one.
            cur = kind == hybrid_kind::qwen35 ? build_dense_ffn(cur, il) : build_moe_ffn_shexp(cur, il);
            cb(cur, "ffn_out", il);
            x = ovra_add(ctx0, cur, x);
            cb(x, kind == hybrid_kind::qwen35 ? "post_ffn" : "post_moe", il);
            x = build_cvec(x, il);
            cb(x, "l_out", il);
        }

        ovra_tensor* h = rms(x, model.output_norm, -1);
        cb(h, "h_nextn", -1);
        // Published before the late row selection. With 8 tokens and 2 outputs, asking for all
        // rows gives 8 rows here and 2 in t_embd; otherwise both hold the 2 rows already chosen in
        // the last layer.
        res->t_h_nextn = h;
        if (out_ids && nextn_all_rows()) h = ovra_get_rows(ctx0, h, out_ids);
        cb(h, "result_norm", -1);
        res->t_embd = h;
        return h;
    }

    // The next-token-prediction block: the hidden state of the main model and the
    // embedding of the next token through one gated attention layer and a feed-forward block.
    void build_mtp(const char* tag) {
        const auto fail = [tag](const char* what) { throw std::runtime_error(std::string(tag) + what); };
        if (hparams.n_layer_nextn == 0) fail(" MTP requires n_layer_nextn > 0");
        if (hparams.n_layer_nextn != 1) fail(" MTP currently only supports a single MTP block");
        // The block is stored directly behind the main layers, so its index equals their count:
        // with 48 main layers it is layer 48.
        const int il = int(n_layer);
        const murel_layer& layer = model.layers[size_t(il)];
        if (!layer.nextn.eh_proj) throw std::runtime_error("MTP block missing nextn.eh_proj");
        if (!layer.nextn.enorm) throw std::runtime_error("MTP block missing nextn.enorm");
        if (!layer.nextn.hnorm) throw std::runtime_error("MTP block missing nextn.hnorm");
        // The dense kind is exempt because it has no router.
        if (kind != hybrid_kind::qwen35 && !layer.ffn_gate_inp) throw std::runtime_error("MTP block missing ffn_gate_inp");
        // The input below is either token ids or ready embeddings, with one branch for each, so a
        // batch holding both cannot be expressed.
        if (ubatch.is_mixed()) throw std::runtime_error("mixed token/embd ubatch is not supported here");
        // The block may bring its own norm, head and embedding table. Each one that is missing
        // falls back to the main model's tensor.
        ovra_tensor* norm_w = layer.nextn.shared_head_norm ? layer.nextn.shared_head_norm : model.output_norm;
        if (!norm_w) fail(" MTP: missing both nextn.shared_head_norm and output_norm");
        ovra_tensor* head = layer.nextn.shared_head_head ? layer.nextn.shared_head_head : model.output;
        if (!head) fail(" MTP: missing LM head (nextn.shared_head_head or model.output)");

        auto inp = std::make_unique<llm_graph_input_embd_h>(n_embd, n_embd);
        ovra_tensor* rows = nullptr;
        if (ubatch.token) {
            inp->tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
            ovra_set_input(inp->tokens);
            cb(inp->tokens, "inp_tokens", -1);
            res->t_tokens = inp->tokens;
            ovra_tensor* table = layer.nextn.embed_tokens ? layer.nextn.embed_tokens : model.tok_embd;
            rows = ovra_get_rows(ctx0, table, inp->tokens);
            if (kind == hybrid_kind::qwen35 && input_rotations) {
                // a rotated table gives its rows back in the model's basis
                auto it = model.hadamard.inverse_bindings.find(table);
                // A table without an entry, or with an entry that has no rotation, is used as it
                // is. Otherwise the rotation comes first and the optional signs are multiplied in
                // after it.
                if (it != model.hadamard.inverse_bindings.end() && it->second.rotation) {
                    rows = build_mm_nd(ctx0, ovra_cont(ctx0, rows), it->second.rotation);
                    if (it->second.signs) rows = ovra_mul(ctx0, rows, it->second.signs);
                }
            }
        } else {
            // Embeddings supplied by the caller bypass the table, and with it the rotation step.
            inp->embd = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, n_embd, n_tokens);
            ovra_set_input(inp->embd);
            rows = inp->embd;
        }
        cb(rows, "mtp_tok_embd", il);
        // Needs the input object while inp still owns it; after the move below, inp.get() would be
        // null.
        ovra_tensor* h = build_inp_mtp_h(inp.get(), n_embd);
        res->add_input(std::move(inp));
        ovra_tensor* inp_pos = llm_build_inp_pos(res->params);
        ovra_tensor* out_ids = n_outputs > 0 ? llm_build_inp_out_ids(res->params) : nullptr;
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();

        ovra_tensor* hn = rms(h, layer.nextn.hnorm, il);
        cb(hn, "mtp_hnorm", il);
        ovra_tensor* en = rms(rows, layer.nextn.enorm, il);
        cb(en, "mtp_enorm", il);
        // Joined along the feature dimension with the token embedding first, so n_embd 2048 gives
        // 4096 values per token. The order is part of the contract with eh_proj, whose weights
        // were trained for it. Each half has its own norm beforehand.
        ovra_tensor* cat = ovra_concat(ctx0, en, hn, 0);
        cb(cat, "mtp_concat", il);
        ovra_tensor* eh = build_lora_mm(layer.nextn.eh_proj, cat);
        cb(eh, "mtp_eh_proj", il);
        ovra_tensor* cur = rms(eh, layer.attn_norm, il);
        cb(cur, "mtp_attn_norm", il);
        cur = build_gated_attn(inp_attn, cur, inp_pos, il, "mtp_");
        // The qwen3next kind drops rows right after attention, so its published hidden state
        // covers the output rows. The other kinds keep all tokens until after the final norm and
        // select rows just for the logits.
        const bool early_rows = kind == hybrid_kind::qwen3next && out_ids;
        if (early_rows) {
            cur = ovra_get_rows(ctx0, cur, out_ids);
            eh = ovra_get_rows(ctx0, eh, out_ids);
        }
        // The residual is taken from eh, the projected pair, and not from the hidden state that
        // came in.
        ovra_tensor* x = ovra_add(ctx0, cur, eh);
        cb(x, "mtp_attn_residual", il);
        cur = rms(x, layer.attn_post_norm, il);
        cb(cur, "mtp_attn_post_norm", il);
        cur = kind == hybrid_kind::qwen35 ? build_dense_ffn(cur, il) : build_moe_ffn_shexp(cur, il, "mtp_");
        cb(cur, "mtp_ffn_out", il);
        x = ovra_add(ctx0, cur, x);
        cb(x, "mtp_post_ffn", il);

        ovra_tensor* hnext = rms(x, norm_w, -1);
        cb(hnext, "h_nextn", -1);
        res->t_h_nextn = hnext;
        // Without outputs there is nothing for the head to do. The hidden state is expanded
        // directly, so that the block's nodes still enter the graph.
        if (!out_ids) {
            ovra_build_forward_expand(gf, hnext);
            return;
        }
        ovra_tensor* normed = hnext;
        // Selecting again after an early cut would apply batch row numbers to a tensor that has
        // already been reduced.
        if (!early_rows) {
            normed = ovra_get_rows(ctx0, hnext, out_ids);
            cb(normed, "mtp_shared_head_norm", -1);
        }
        ovra_tensor* logits = build_lora_mm(head, normed);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

}  // namespace

// Adds qwen35's endings to the shared stack: an optional projection of the hidden state and logits
// over all or part of the vocabulary. The downcast is valid because this model's own
// build_arch_graph constructs the graph.
struct murel_model_qwen35::graph : hybrid_graph {
    explicit graph(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::qwen35) {
        const auto& m = static_cast<const murel_model_qwen35&>(model);
        ovra_tensor* h = build_stack(&m);
        // No rows were selected in this case, so no head is applied; expanding h keeps the layers
        // and their memory updates in the graph.
        if (n_outputs == 0) {
            ovra_build_forward_expand(gf, h);
            return;
        }
        // The projection replaces the hidden state that build_stack put in t_embd. It is expanded
        // on its own because the logits are computed from h and would not pull it in.
        if (m.cls_out) {
            ovra_tensor* e = build_lora_mm(m.cls_out, h);
            if (m.cls_out_b) e = ovra_add(ctx0, e, m.cls_out_b);
            cb(e, "result_embd_proj", -1);
            res->t_embd = e;
            ovra_build_forward_expand(gf, e);
        }
        ovra_tensor* logits = nullptr;
        // A window size of 0 means the full vocabulary goes through the head. Otherwise the start
        // and size of the window are passed on, and the smaller result is published in the same
        // field.
        if (cparams.vocab_window_size > 0) {
            logits = qwen35_window_logits(*this, m.output, h, cparams.vocab_window_start, cparams.vocab_window_size);
        } else {
            logits = build_lora_mm(m.output, h);
        }
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

namespace {

// The common ending for graphs with no window and no projection. With no outputs it expands the
// hidden state and leaves t_logits unset.
void build_plain_logits(hybrid_graph& g, ovra_tensor* h) {
    if (g.n_outputs == 0) {
        ovra_build_forward_expand(g.gf, h);
        return;
    }
    ovra_tensor* logits = g.build_lora_mm(g.model.output, h);
    g.cb(logits, "result_output", -1);
    g.res->t_logits = logits;
    ovra_build_forward_expand(g.gf, logits);
}

}  // namespace

struct murel_model_qwen35moe::graph : hybrid_graph {
    explicit graph(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::qwen35moe) {
        // A null loop sets all loop sizes to 0 in build_stack, so no layer is skipped and no
        // boundary is inserted.
        build_plain_logits(*this, build_stack(nullptr));
    }
};

struct murel_model_qwen3next::graph : hybrid_graph {
    explicit graph(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::qwen3next) {
        build_plain_logits(*this, build_stack(nullptr));
    }
};

// Counts the layers that are built, to match the compact numbering in build_stack. Depth 4, run
// depth 2 and length 3 skip 6 layers, so 20 stored layers give 14. The comparison comes first
// because the unsigned subtraction would wrap if the run depth were the larger one.
uint32_t murel_model_qwen35::n_layer_inp() const {
    const uint32_t skipped = loop_depth > loop_run_depth ? (loop_depth - loop_run_depth) * loop_length : 0;
    return hparams.n_layer() - skipped;
}

// Lets a caller test a batch without building a graph. A model without a loop or its table accepts
// any batch, and why is written only on refusal.
bool murel_model_qwen35::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    if (loop_depth == 0 || loop_init == nullptr) return true;
    const uint32_t n_rows = uint32_t(loop_init->ne[1]);
    if (loop_position_guard::fits(ubatch, n_rows)) return true;
    why = murel_format("positions must lie below the %u rows of the loop's initial state (the training context)",
                       n_rows);
    return false;
}

struct murel_model_qwen35::graph_mtp : hybrid_graph {
    explicit graph_mtp(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::qwen35) { build_mtp("QWEN35"); }
};

// Constructing the graph object is what builds the graph; the local can be dropped at once because
// the results are held in res. The prediction block is built on its own, and the check for main
// layers applies only to the other path.
void murel_model_qwen35::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        graph_mtp g(params);
        return;
    }
    murel_mq::require_main_layers(*this);
    graph g(params);
}

struct murel_model_qwen35moe::graph_mtp : hybrid_graph {
    explicit graph_mtp(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::qwen35moe) { build_mtp("QWEN35MOE"); }
};

// Chooses between the prediction block and the full stack by graph type; only the full stack
// requires the main layers.
void murel_model_qwen35moe::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        graph_mtp g(params);
        return;
    }
    murel_mq::require_main_layers(*this);
    graph g(params);
}

struct murel_model_qwen3next::graph_mtp : hybrid_graph {
    explicit graph_mtp(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::qwen3next) { build_mtp("QWEN3NEXT"); }
};

// The same choice as for the other two models with a prediction block. Here that block also
// selects its output rows early.
void murel_model_qwen3next::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        graph_mtp g(params);
        return;
    }
    murel_mq::require_main_layers(*this);
    graph g(params);
}

struct murel_model_clover_moe::graph : hybrid_graph {
    explicit graph(const llm_graph_params& params) : hybrid_graph(params, hybrid_kind::clover_moe) {
        build_plain_logits(*this, build_stack(nullptr));
    }
};

// Has no prediction-block branch, so the full stack is built whatever the graph type asks for.
void murel_model_clover_moe::build_arch_graph(const llm_graph_params& params) const {
    graph g(params);
}

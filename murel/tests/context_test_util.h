// A small stand-in architecture with a real forward graph (token and
// position embeddings, one feed-forward block, norm and head), its okto
// file, and a sequence memory that only keeps positions, for context tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "loader_test_util.h"
#include "murel-context.h"
#include "murel-graph.h"
#include "murel-model.h"
#include "okto-writer.h"

namespace ctxtest {

// Provides a model whose logits for a token depend on that token and its position alone, since its
// graph has no attention and never reads the sequence memory. ctx_file() writes the model, and a
// ctx_arch_registration must be alive when it is loaded. pos_memory is separate bookkeeping:
// init_batch() splits a batch and checks the budget, then apply() and next() on the returned
// context record the positions ubatch by ubatch. Its capacity and refuse flags let a test bring
// about failures on demand.
constexpr uint32_t N_EMBD = 16;
constexpr uint32_t N_FF = 32;
constexpr uint32_t N_VOCAB = 24;
constexpr uint32_t N_CTX_TRAIN = 4096;

// Minus infinity outside the context's vocabulary window, zero inside.
struct window_mask_input : llm_graph_input_i {
    window_mask_input(int32_t start, int32_t size) : start(start), size(size) {}
    void set_input(const murel_ubatch*) override {
        std::vector<float> v(size_t(mask->ne[0]), -std::numeric_limits<float>::infinity());
        // The end of the window is clipped to the mask: with 24 tokens, start 20 and size 8 open
        // only tokens 20 to 23.
        for (int32_t i = start; i < start + size && i < int32_t(v.size()); ++i) v[size_t(i)] = 0.0f;
        ovra_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
    }
    // set_input() writes the window stored at construction, so a graph reused under another window
    // would go on masking the old one. Turning the window off also forces a new graph, as this
    // input is only created for a size above zero.
    bool can_reuse(const llm_graph_params& p) override {
        return p.cparams.vocab_window_start == start && p.cparams.vocab_window_size == size;
    }
    // Set by build_arch_graph() before the input is handed over; the tensor belongs to the graph's
    // context, not to this object.
    ovra_tensor* mask = nullptr;
    int32_t start;
    int32_t size;
};

struct ctx_arch : murel_model_base, llm_graph_builder_i {
    explicit ctx_arch(const murel_model_params& p) : murel_model_base(p) {}

    void load_arch_hparams(murel_model_loader& ml) override {
        ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps, false);
        ml.get_key_u32(LLM_KV_VOCAB_SIZE, hparams.n_vocab, false);
        type = 1;
    }
    void load_arch_tensors(murel_model_loader&) override {
        const int64_t e = hparams.n_embd, v = hparams.n_vocab;
        auto tn = [this](murel_tensor_id id, const char* suffix, int bid = -1) {
            return murel_tensor_name_format(arch, id, suffix, bid);
        };
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), {e, v}, 0);
        pos_embd = create_tensor(tn(LLM_TENSOR_POSITION_EMBD, "weight"), {e, int64_t(hparams.n_ctx_train)}, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), {e}, 0);
        output = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), {e, v}, 0);
        // There is one block only, so ctx_file() must keep block_count at 1 or more. The block
        // widens the state from 16 to 32 values and brings it back to 16 for the residual
        // addition.
        murel_layer& l = layers[0];
        l.ffn_up = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", 0), {e, int64_t(hparams.n_ff(0))}, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", 0), {int64_t(hparams.n_ff(0)), e}, 0);
    }

    void build_arch_graph(const llm_graph_params& p) const override {
        llm_graph_result* res = p.res;
        ovra_context* ctx0 = res->ctx_compute;
        ovra_tensor* tok = llm_build_inp_tokens(p);
        ovra_tensor* pos = llm_build_inp_pos(p);
        ovra_tensor* cur = ovra_add(ctx0, ovra_get_rows(ctx0, tok_embd, tok), ovra_get_rows(ctx0, pos_embd, pos));
        p.cb(p.ubatch, cur, "inp_embd", -1);
        res->t_embd_inp = cur;
        // The list of flags may be empty, so that is tested before entry 0 is read. The input of
        // layer 0 is the same tensor as t_embd_inp.
        if (!p.cparams.embeddings_layer_inp.empty() && p.cparams.embeddings_layer_inp[0]) res->t_layer_inp[0] = cur;
        const murel_layer& l = layers[0];
        ovra_tensor* h = ovra_relu(ctx0, ovra_mul_mat(ctx0, l.ffn_up, cur));
        cur = ovra_add(ctx0, cur, ovra_mul_mat(ctx0, l.ffn_down, h));
        p.cb(p.ubatch, cur, "ffn_out", 0);
        if (p.n_outputs == 0) {
            ovra_build_forward_expand(res->gf, cur);
            return;
        }
        if (p.n_outputs < int32_t(p.ubatch.n_tokens)) cur = ovra_get_rows(ctx0, cur, llm_build_inp_out_ids(p));
        cur = ovra_mul(ctx0, ovra_rms_norm(ctx0, cur, hparams.f_norm_rms_eps), output_norm);
        p.cb(p.ubatch, cur, "result_norm", -1);
        // The embeddings are the normalised states of the output rows, taken before the head, so
        // the vocabulary window does not affect them.
        res->t_embd = cur;
        cur = ovra_mul_mat(ctx0, output, cur);
        if (p.cparams.vocab_window_size > 0) {
            auto in = std::make_unique<window_mask_input>(p.cparams.vocab_window_start, p.cparams.vocab_window_size);
            in->mask = ovra_new_tensor_1d(ctx0, OVRA_TYPE_F32, int64_t(hparams.n_vocab));
            ovra_set_input(in->mask);
            // The pointer is copied out first because `in` is null after the move. The mask has
            // one value per vocabulary entry and is added to each row of logits, so entries
            // outside the window become minus infinity and get zero probability in a softmax.
            ovra_tensor* mask = in->mask;
            res->add_input(std::move(in));
            cur = ovra_add(ctx0, cur, mask);
        }
        p.cb(p.ubatch, cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(res->gf, cur);
    }
};

inline murel_model* new_ctx_arch(const murel_model_params& p) { return new ctx_arch(p); }

// Registered for the "dream" id, which keeps no sequence memory of its own.
struct ctx_arch_registration {
    // The registration lasts as long as this object; the destructor registers nullptr, whatever
    // was there before.
    ctx_arch_registration() { murel_model_register_arch(LLM_ARCH_DREAM, new_ctx_arch); }
    ~ctx_arch_registration() { murel_model_register_arch(LLM_ARCH_DREAM, nullptr); }
};

inline std::vector<float> wave(size_t n, int k) {
    std::vector<float> v(n);
    // The number k shifts the phase, so tensors of equal size differ: the first value is 0.5 *
    // sin(1.3), about 0.48, for k = 1 and 0.5 * sin(2.6), about 0.26, for k = 2.
    for (size_t i = 0; i < n; i++) v[i] = 0.5f * std::sin(0.37f * float(i) + 1.3f * float(k));
    return v;
}

inline okto_writer::file ctx_file() {
    okto_writer::file f;
    const std::string a = "dream";
    f.set("general.architecture", a);
    f.set("general.name", "ctx");
    f.set("general.file_type", uint32_t(0));
    f.set(a + ".context_length", N_CTX_TRAIN);
    f.set(a + ".embedding_length", N_EMBD);
    f.set(a + ".block_count", uint32_t(1));
    f.set(a + ".feed_forward_length", N_FF);
    f.set(a + ".attention.head_count", uint32_t(1));
    f.set(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    f.set(a + ".vocab_size", N_VOCAB);
    f.set("tokenizer.ovra.model", std::string("none"));
    const int64_t e = N_EMBD;
    f.tensor("token_embd.weight", OVRA_TYPE_F32, {e, N_VOCAB}, wave(size_t(e) * N_VOCAB, 1));
    f.tensor("position_embd.weight", OVRA_TYPE_F32, {e, N_CTX_TRAIN}, wave(size_t(e) * N_CTX_TRAIN, 2));
    f.tensor("output_norm.weight", OVRA_TYPE_F32, {e}, std::vector<float>(size_t(e), 1.0f));
    f.tensor("output.weight", OVRA_TYPE_F32, {e, N_VOCAB}, wave(size_t(e) * N_VOCAB, 3));
    f.tensor("blk.0.ffn_up.weight", OVRA_TYPE_F32, {e, N_FF}, wave(size_t(e) * N_FF, 4));
    f.tensor("blk.0.ffn_down.weight", OVRA_TYPE_F32, {N_FF, e}, wave(size_t(e) * N_FF, 5));
    return f;
}

// Keeps the positions each sequence holds, up to a cell budget.
struct pos_memory : murel_memory_i {
    // A walk over the ubatches of one batch: apply() records the current one and next() steps on,
    // so apply() comes first. With three ubatches next() returns true, true, false. After the
    // false, or in a context without ubatches, get_ubatch() must not be called. The context points
    // to its memory, which has to outlive it.
    struct mctx : murel_memory_context_i {
        pos_memory* mem = nullptr;
        std::vector<murel_ubatch> ubatches;
        size_t i = 0;
        murel_memory_status status = MUREL_MEMORY_STATUS_OK;
        bool next() override { return ++i < ubatches.size(); }
        bool apply() override {
            // Contexts from init_full() and init_update(), and those of a failed init_batch(),
            // hold no ubatches, so applying them changes nothing.
            if (ubatches.empty()) return true;
            const murel_ubatch& u = ubatches[i];
            for (uint32_t t = 0; t < u.n_tokens; ++t) {
                // A token shared by several sequences is recorded under each of them. The cells
                // are sets, so recording a position twice has no effect.
                for (int32_t k = 0; k < u.n_seq_id[t]; ++k) mem->cells[u.seq_id[t][k]].insert(u.pos[t]);
            }
            return true;
        }
        const murel_ubatch& get_ubatch() const override { return ubatches[i]; }
        murel_memory_status get_status() const override { return status; }
    };

    explicit pos_memory(size_t capacity) : capacity(capacity) {}

    size_t used() const {
        size_t n = 0;
        for (const auto& [s, p] : cells) n += p.size();
        return n;
    }

    // Only plans the batch: cells stay unchanged until apply(), so a failed or abandoned context
    // leaves nothing to undo. The split is reset first so that it starts from the first token even
    // if the batch was split before.
    murel_memory_context_ptr init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool) override {
        auto c = std::make_unique<mctx>();
        c->mem = this;
        balloc.split_reset();
        while (true) {
            murel_ubatch u = balloc.split_simple(n_ubatch);
            if (u.n_tokens == 0) break;
            c->ubatches.push_back(u);
        }
        // Fails when the split left tokens over or the budget would be passed: with capacity 8 and
        // 6 positions held, 2 more tokens fit and 3 do not. Clearing the ubatches keeps a later
        // apply() from recording part of the batch.
        if (balloc.get_n_used() != balloc.get_n_tokens() || used() + balloc.get_n_tokens() > capacity) {
            c->ubatches.clear();
            c->status = MUREL_MEMORY_STATUS_PREPARE_FAILED;
        }
        return c;
    }
    murel_memory_context_ptr init_full() override {
        if (refuse_full) return nullptr;
        auto c = std::make_unique<mctx>();
        c->mem = this;
        return c;
    }
    murel_memory_context_ptr init_update(murel_context*, bool) override {
        auto c = std::make_unique<mctx>();
        c->mem = this;
        c->status = MUREL_MEMORY_STATUS_NO_CHANGE;
        return c;
    }
    bool get_can_shift() const override { return false; }
    void clear(bool) override { cells.clear(); }
    // Removes the positions from p0 up to but not including p1. A negative p0 means from the
    // start, a negative p1 to the end, and a negative s stands for all sequences. With positions 0
    // to 7 held, seq_rm(0, 5, -1) leaves 0 to 4.
    bool seq_rm(murel_seq_id s, murel_pos p0, murel_pos p1) override {
        n_seq_rm++;
        if (refuse_rm) return false;
        if (p0 < 0) p0 = 0;
        if (p1 < 0) p1 = std::numeric_limits<murel_pos>::max();
        for (auto& [seq, ps] : cells) {
            if (s >= 0 && seq != s) continue;
            // erase() returns the element after the removed one, as the erased iterator can no
            // longer be advanced.
            for (auto it = ps.begin(); it != ps.end();) it = (*it >= p0 && *it < p1) ? ps.erase(it) : std::next(it);
        }
        return true;
    }
    void seq_cp(murel_seq_id, murel_seq_id, murel_pos, murel_pos) override {}
    void seq_keep(murel_seq_id) override {}
    void seq_add(murel_seq_id, murel_pos, murel_pos, murel_pos) override {}
    void seq_div(murel_seq_id, murel_pos, murel_pos, int) override {}
    murel_pos seq_pos_min(murel_seq_id s) const override {
        auto it = cells.find(s);
        // seq_rm() can empty a set but leaves its map entry, so an unknown sequence and an emptied
        // one both have to give -1. The sets are sorted, which puts the smallest position first
        // and the largest last.
        return it == cells.end() || it->second.empty() ? -1 : *it->second.begin();
    }
    murel_pos seq_pos_max(murel_seq_id s) const override {
        auto it = cells.find(s);
        return it == cells.end() || it->second.empty() ? -1 : *it->second.rbegin();
    }
    std::map<ovra_backend_buffer_type_t, size_t> memory_breakdown() const override { return {}; }
    // No positions are written or read back, so restoring a state leaves cells as they were.
    void state_write(murel_state_writer&, murel_seq_id, murel_state_seq_flags) const override {}
    void state_read(murel_state_reader&, murel_seq_id, murel_state_seq_flags) override {}

    size_t capacity;
    // While set, seq_rm() returns false and removes nothing, but the call still counts in
    // n_seq_rm.
    bool refuse_rm = false;
    bool refuse_full = false;  // no worst-case memory view: every reservation fails
    int n_seq_rm = 0;
    std::map<murel_seq_id, std::set<murel_pos>> cells;
};

}  // namespace ctxtest

// Running a tiny block drafter the way a drafter does: target rows injected
// into the draft cache, then one block a sequence; and the NumPy reference
// (dflash_ref.py) over the same file and inputs.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dflash_test_util.h"
#include "loader_test_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"
#include "murel.h"
#include "host-process.h"

namespace drafttest {

// Changes one environment variable for the life of the object: a null value unsets it, anything
// else overwrites it, and the destructor puts the earlier state back.
class env_var {
public:
    env_var(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string first, because the pointer from getenv may not
        // survive the setenv or unsetenv below. A variable that was not set leaves old_ empty,
        // which is different from holding an empty string.
        if (const char* old = std::getenv(name)) old_ = std::string(old);
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~env_var() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// One set of inputs for inject, draft and reference_run, so that both sides compute the same
// thing. In each sequence the context takes positions 0 to n_ctx_pos - 1 and the block follows
// from n_ctx_pos on.
struct draft_inputs {
    uint32_t n_ctx_pos = 5;                    // context positions a sequence
    // inject reads row p at offset p * W, with W taken from the model and not from the vector, so
    // every sequence needs at least n_ctx_pos * W floats here.
    std::vector<std::vector<float>> ctx_rows;  // per sequence, n_ctx_pos rows of W floats
    std::vector<std::vector<int32_t>> blocks;  // per sequence, the block's tokens
    // Rows run on across sequences: with two blocks of 4 tokens, token 1 of the second block is
    // row 5.
    std::vector<float> state;                  // n_embd floats a block token, or empty
    // Only reference_run reads the window, which it hands to the script; draft ignores both
    // fields.
    int32_t win_start = 0;
    int32_t win_len = 0;
};

// Rows lie in the order draft adds the tokens, one sequence's block after another. A nonzero
// status from murel_process leaves both vectors empty.
struct draft_outputs {
    std::vector<float> logits;  // [tokens, n_vocab]
    // A row without such an embedding is skipped, so this can be shorter than the logits suggest.
    std::vector<float> nextn;   // [tokens, n_embd]
    int32_t status = 0;
};

// Owns a model and the context made from it. Copying is deleted because two copies would free the
// same pointers.
struct session {
    murel_model* model = nullptr;
    murel_context* ctx = nullptr;
    session() = default;
    session(const session&) = delete;
    session& operator=(const session&) = delete;
    ~session() {
        // The context goes first, since it was made from the model.
        murel_context_free(ctx);
        murel_model_free(model);
    }
};

// The cache holds F32 values, so storing keys and values adds no rounding of its own to the
// comparison with the reference. Each sequence gets 256 cells, and one batch holds at most 64
// tokens over all sequences.
inline murel_context_params draft_ctx_params(uint32_t n_seq, murel_context* target) {
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 256 * n_seq;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.type_k = OVRA_TYPE_F32;
    p.type_v = OVRA_TYPE_F32;
    p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_DISABLED;
    p.ctx_other = target;
    return p;
}

// unified: one cache for all sequences, so a batch of blocks reaches the graph in one piece.
inline std::unique_ptr<session> open_draft(const std::string& path, uint32_t n_seq, murel_context* target = nullptr,
                                           bool unified = false) {
    auto s = std::make_unique<session>();
    s->model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
    // The session itself is never null: a failed load shows as a null model and context, so
    // callers check the members.
    if (!s->model) return s;
    murel_context_params p = draft_ctx_params(n_seq, target);
    p.kv_unified = unified;
    s->ctx = murel_init_from_model(s->model, p);
    return s;
}

// An empty extended batch for the context.
inline std::unique_ptr<murel_batch_ext> ext_batch(murel_context* c) {
    // The header's widths and limits come from the model and context, so the batch fits whichever
    // variant was loaded.
    const murel_model& m = c->get_model();
    auto b = std::make_unique<murel_batch_ext>();
    b->header.n_batch = murel_n_batch(c);
    b->header.n_embd_inp = m.hparams.n_embd_inp();
    b->header.n_embd_inp_ext = m.hparams.n_embd_inp_ext();
    // The state width is nonzero only for models with a Markov context or the lattice scorer.
    b->header.n_embd_state =
        m.hparams.has_markov_context || m.hparams.lilicorr_candidate_topk > 0 ? m.hparams.n_embd : 0;
    b->header.n_seq_max = int32_t(murel_n_seq_max(c));
    b->header.memory = murel_get_memory(c);
    b->header.n_vocab = int32_t(m.hparams.n_vocab);
    b->header.n_pos_per_embd = 1;
    return b;
}

// The injection of every sequence's context rows; row_base >= 0 takes them as
// rows of the target's layer-input buffer (row_base + position) instead.
inline int32_t inject(murel_context* c, const draft_inputs& in, int32_t row_base = -1) {
    auto b = ext_batch(c);
    const size_t w = b->header.n_embd_inp_ext;
    for (size_t s = 0; s < in.ctx_rows.size(); ++s) {
        for (uint32_t p = 0; p < in.n_ctx_pos; ++p) {
            const int32_t i =
                row_base >= 0 ? murel_batch_ext_add_embd_row(b.get(), murel_seq_id(s), row_base + int32_t(p))
                              : murel_batch_ext_add_embd(b.get(), murel_seq_id(s), in.ctx_rows[s].data() + p * w, 1, w);
            // A refused row comes back as -100 + i, so an index of -1 gives -101 and any refusal
            // reads as -101 or less.
            if (i < 0) return -100 + i;
            // Positions restart at 0 in every sequence.
            const murel_pos pos = murel_pos(p);
            murel_batch_ext_set_pos(b.get(), i, &pos);
        }
    }
    return murel_process(c, 1, b.get());
}

// Expects inject to have filled the cache for the same inputs, because the block's positions
// continue where the context ends.
inline draft_outputs draft(murel_context* c, const draft_inputs& in) {
    draft_outputs out;
    const murel_model& m = c->get_model();
    const size_t n_embd = m.hparams.n_embd, n_vocab = m.hparams.n_vocab;
    auto b = ext_batch(c);
    size_t row = 0;
    for (size_t s = 0; s < in.blocks.size(); ++s) {
        for (size_t k = 0; k < in.blocks[s].size(); ++k, ++row) {
            const int32_t i = murel_batch_ext_add_token(b.get(), murel_seq_id(s), in.blocks[s][k]);
            EXPECT_GE(i, 0);
            // With 5 context positions a block of 4 tokens sits at positions 5 to 8.
            const murel_pos pos = murel_pos(in.n_ctx_pos + k);
            murel_batch_ext_set_pos(b.get(), i, &pos);
            // Every row asks for output, so the loop below can look results up by batch row.
            murel_batch_ext_set_output(b.get(), i, true);
            if (!in.state.empty()) {
                EXPECT_TRUE(murel_batch_ext_set_embd_state(b.get(), i, in.state.data() + row * n_embd, 1, n_embd));
            }
        }
    }
    out.status = murel_process(c, 1, b.get());
    if (out.status != 0) return out;
    for (size_t i = 0; i < row; ++i) {
        const float* l = murel_get_logits_ith(c, int32_t(i));
        const float* h = murel_get_embeddings_nextn_ith(c, int32_t(i));
        // Missing logits fail the test and end the collection early, while a missing nextn row is
        // tolerated.
        if (!l) {
            ADD_FAILURE() << "no logits for row " << i;
            return out;
        }
        out.logits.insert(out.logits.end(), l, l + n_vocab);
        if (h) out.nextn.insert(out.nextn.end(), h, h + n_embd);
    }
    return out;
}

// Nine significant digits bring a 32-bit float back exactly when it is parsed, so the script works
// on the same values.
inline std::string json_list(const std::vector<float>& v) {
    std::ostringstream o;
    o.precision(9);
    o << "[";
    for (size_t i = 0; i < v.size(); ++i) o << (i ? "," : "") << v[i];
    o << "]";
    return o.str();
}

// Kept in double precision, in the row order of draft_outputs, for expect_close.
struct reference {
    std::vector<double> logits;
    std::vector<double> nextn;
};

// The NumPy pass; `more` holds tensors the draft reads from its target (token embeddings, output head).
inline reference reference_run(const scratch_dir& dir, const draft_shape& s, const okto_writer::file& f,
                               const draft_inputs& in, const std::vector<okto_writer::tensor_desc>& more = {}) {
    // The directory is emptied first, so output left by an earlier run cannot be read as this
    // one's.
    const std::string d = dir.file("ref");
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    std::ostringstream shapes;
    bool comma = false;
    // Writes a tensor's raw bytes to its own file and adds its dimensions, in ne order, to the
    // shapes object. The comma flag is shared, so tensors from the file and from `more` form one
    // list.
    auto put = [&](const okto_writer::tensor_desc& t) {
        if (!write_bytes(d + "/" + t.name + ".bin", t.data)) ADD_FAILURE() << "cannot write " << t.name;
        shapes << (comma ? "," : "") << "\"" << t.name << "\":[";
        for (uint32_t k = 0; k < t.n_dims; ++k) shapes << (k ? "," : "") << t.ne[k];
        shapes << "]";
        comma = true;
    };
    for (const auto& t : f.tensors()) put(t);
    for (const auto& t : more) put(t);
    std::ostringstream c;
    c.precision(9);
    // The literal eps, freq_base, ll_logit_scale and ll_vector_eps repeat what draft_file writes
    // as keys; change them in both places together.
    c << "{\"variant\":\"" << s.variant << "\",\"eps\":1e-6,\"n_embd\":" << s.n_embd << ",\"n_head\":" << s.n_head
      << ",\"n_head_kv\":" << s.n_head_kv << ",\"head\":" << s.head << ",\"n_rot\":" << s.head
      << ",\"freq_base\":10000,\"n_layer\":" << s.n_layer << ",\"n_vocab\":" << s.n_vocab
      << ",\"block_size\":" << s.block_size << ",\"softcap\":" << s.softcap << ",\"logit_scale\":" << s.logit_scale
      << ",\"softcap_after\":" << (s.softcap_after ? "true" : "false") << ",\"sel_top_k\":" << s.sel_top_k
      << ",\"conv_kernel\":" << ((s.variant == "dflash2" || s.variant == "lilicorr") ? s.conv_k : 0)
      << ",\"conv_group\":" << s.conv_group << ",\"ll_topk\":" << s.ll_topk << ",\"ll_hidden\":" << s.ll_hidden
      << ",\"ll_heads\":" << s.ll_heads << ",\"ll_layers\":" << s.ll_layers
      << ",\"ll_logit_scale\":3.0,\"ll_vector_eps\":1e-6,\"window\":[" << in.win_start << "," << in.win_len << "]";
    if (s.sample_from_anchor) c << ",\"sample_from_anchor\":\"" << s.sample_from_anchor << "\"";
    if (s.n_swa) {
        c << ",\"swa_layers\":[";
        for (size_t k = 0; k < s.swa_layers.size(); ++k) c << (k ? "," : "") << s.swa_layers[k];
        c << "],\"block_anchor\":" << (s.mask_embd && s.variant == "dspark" ? "true" : "false");
    }
    // The positions written here and for the blocks repeat those that inject and draft set on
    // their batches.
    c << ",\"contexts\":[";
    for (size_t q = 0; q < in.ctx_rows.size(); ++q) {
        c << (q ? "," : "") << "{\"pos\":[";
        for (uint32_t p = 0; p < in.n_ctx_pos; ++p) c << (p ? "," : "") << p;
        c << "],\"rows\":" << json_list(in.ctx_rows[q]) << "}";
    }
    c << "],\"blocks\":[";
    for (size_t q = 0; q < in.blocks.size(); ++q) {
        c << (q ? "," : "") << "{\"tokens\":[";
        for (size_t k = 0; k < in.blocks[q].size(); ++k) c << (k ? "," : "") << in.blocks[q][k];
        c << "],\"pos\":[";
        for (size_t k = 0; k < in.blocks[q].size(); ++k) c << (k ? "," : "") << in.n_ctx_pos + k;
        c << "]}";
    }
    c << "],\"state\":" << json_list(in.state) << ",\"shapes\":{" << shapes.str() << "}}";
    // The temporary stream closes at the end of this statement, so the config is on disk before
    // the script starts.
    std::ofstream(d + "/config.json") << c.str();
    reference r;
    if (host_process::run("/usr/bin/python3", {VELOTUNE_SOURCE_DIR "/murel/tests/dflash_ref.py", host_process::host_path(d)}) != 0) {
        ADD_FAILURE() << "the NumPy reference failed";
        return r;
    }
    size_t n_tok = 0;
    for (const auto& b : in.blocks) n_tok += b.size();
    // Reads n raw doubles. A short file fails the test but still returns n values, zeros where
    // nothing was read.
    auto read = [&](const std::string& name, size_t n) {
        std::vector<double> out(n);
        std::ifstream fin(d + "/" + name, std::ios::binary);
        fin.read(reinterpret_cast<char*>(out.data()), std::streamsize(n * sizeof(double)));
        if (!fin) ADD_FAILURE() << "short reference output " << name;
        return out;
    };
    r.logits = read("logits.f8", n_tok * s.n_vocab);
    // without blocks the reference is the encoder's output for the first context
    r.nextn = read("nextn.f8", (in.blocks.empty() ? in.n_ctx_pos : n_tok) * s.n_embd);
    return r;
}

// The bound is absolute plus relative: for a wanted 100 and tol 1e-4 it is 0.0001 + 0.01 = 0.0101.
// A NaN on either side fails.
inline void expect_close(const std::vector<float>& got, const std::vector<double>& want, const std::string& what,
                         double tol = 1e-4) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        // Infinities are compared for equality, sign included, since their difference would be NaN
        // and never pass.
        const bool ok = std::isinf(want[i]) ? double(got[i]) == want[i]
                                            : std::fabs(double(got[i]) - want[i]) <= tol + tol * std::fabs(want[i]);
        // Only the first five mismatches are reported, enough to fail without flooding the log.
        if (!ok && bad++ < 5) ADD_FAILURE() << what << "[" << i << "]: got " << got[i] << " want " << want[i];
    }
}

// Smooth rows of unit scale standing in for captured target layer inputs.
inline std::vector<float> smooth_rows(size_t n, float phase) {
    // Values stay within -1 and 1; a different phase gives a different set of rows.
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::sin(0.37f * float(i) + phase);
    return v;
}

}  // namespace drafttest

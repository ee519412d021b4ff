// Small KV caches on the CPU buffer type over a stand-in model, and
// micro-batches built by hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model_test_util.h"
#include "murel-kv-cache.h"
#include "murel-log-capture.h"

namespace kvtest {

struct kv_opts {
    uint32_t n_layer = 2;
    uint32_t n_embd = 8;
    uint32_t n_head = 2;
    uint32_t n_head_kv = 1;
    ovra_type type_k = OVRA_TYPE_F16;
    ovra_type type_v = OVRA_TYPE_F16;
    bool v_trans = false;
    bool unified = true;
    uint32_t kv_size = 16;
    uint32_t n_seq_max = 1;
    uint32_t n_swa = 0;
    int32_t swa_type = MUREL_SWA_TYPE_NONE;
    bool no_alloc = false;
};

// A model whose hyper-parameters the test sets before building caches on it.
struct kv_model {
    modeltest::stand_in_model model;
    explicit kv_model(const kv_opts& o = {}) {
        modeltest::set_dense_layers(model.hparams, o.n_layer, o.n_embd, o.n_head, o.n_head_kv, 16);
        model.arch = LLM_ARCH_MUREL;
    }
    // Uses model.hparams as they are now, so edits made after construction count. The layer and
    // head fields of o are not read here.
    std::unique_ptr<murel_kv_cache> cache(const kv_opts& o, murel_kv_cache* share_src = nullptr,
                                          const layer_filter_fn& filter = nullptr,
                                          const layer_reuse_fn& reuse = nullptr,
                                          const layer_share_fn& share = nullptr) {
        return std::make_unique<murel_kv_cache>(model, o.no_alloc, model.hparams, o.type_k, o.type_v, o.v_trans,
                                                false, o.unified, o.kv_size, o.n_seq_max, o.n_swa, o.swa_type,
                                                share_src, filter, reuse, share, "", false);
    }
};

// A micro-batch of tokens, each with its position and sequence ids.
struct ubatch_spec {
    std::vector<murel_pos> pos;                 // plane-major when n_pos > 1
    std::vector<std::vector<murel_seq_id>> seqs;  // per token
    std::vector<murel_token> tokens;            // empty: embedding input
    uint32_t n_pos = 1;
};

// The number of tokens is that of s.seqs. Each token needs at least one sequence id, and pos needs
// n_pos entries per token.
inline murel_ubatch make_ubatch(const ubatch_spec& s) {
    const uint32_t n = uint32_t(s.seqs.size());
    auto d = std::make_shared<murel_ubatch::data_t>();
    d->pos = s.pos;
    d->token = s.tokens;
    d->n_seq_id.resize(n);
    size_t total = 0;
    for (const auto& v : s.seqs) total += v.size();
    d->seq_id_data.reserve(total);
    for (uint32_t i = 0; i < n; i++) {
        d->n_seq_id[i] = int32_t(s.seqs[i].size());
        for (murel_seq_id q : s.seqs[i]) d->seq_id_data.push_back(q);
    }
    // Pointers are taken only now that seq_id_data is full, since growth could move it. Id lists
    // {0, 1} and {2} are stored as 0, 1, 2 and start at offsets 0 and 2.
    size_t off = 0;
    d->seq_id.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        d->seq_id[i] = d->seq_id_data.data() + off;
        off += s.seqs[i].size();
    }
    d->seq_idx.assign(MUREL_MAX_SEQ, -1);
    for (uint32_t i = 0; i < n; i++) {
        // Only a token's first id is counted as a distinct sequence: a token in {0, 1} adds 0 and
        // not 1.
        const murel_seq_id q = s.seqs[i][0];
        if (d->seq_idx[size_t(q)] < 0) {
            d->seq_idx[size_t(q)] = int32_t(d->seq_id_unq.size());
            d->seq_id_unq.push_back(q);
        }
    }
    d->output.assign(n, 1);
    murel_ubatch ub;
    ub.n_tokens = n;
    ub.n_seqs = uint32_t(d->seq_id_unq.size());
    ub.n_seqs_unq = ub.n_seqs;
    // Six tokens over two sequences give 3; the test avoids dividing by zero for an empty batch.
    ub.n_seq_tokens = ub.n_seqs ? n / ub.n_seqs : 0;
    ub.n_pos = s.n_pos;
    ub.token = d->token.empty() ? nullptr : d->token.data();
    ub.pos = d->pos.data();
    ub.n_seq_id = d->n_seq_id.data();
    ub.seq_id = d->seq_id.data();
    ub.seq_id_unq = d->seq_id_unq.data();
    ub.seq_idx = d->seq_idx.data();
    ub.output = d->output.data();
    // Shares ownership of the arrays behind the raw pointers, so they stay valid after the return.
    ub.data = d;
    return ub;
}

// Tokens at positions p0..p0+n-1 of one sequence.
inline murel_ubatch seq_run(murel_seq_id q, murel_pos p0, uint32_t n) {
    ubatch_spec s;
    for (uint32_t i = 0; i < n; i++) {
        s.pos.push_back(p0 + murel_pos(i));
        s.seqs.push_back({q});
        // The token follows from the position: seq_run(0, 4, 2) gives tokens 104 and 105 at
        // positions 4 and 5.
        s.tokens.push_back(murel_token(100 + p0 + murel_pos(i)));
    }
    return make_ubatch(s);
}

// Places a micro-batch for real (search then apply); the cells chosen.
inline std::vector<uint32_t> place(murel_kv_cache& kv, const murel_ubatch& ub) {
    slot_info si = kv.find_slot(ub, false);
    EXPECT_FALSE(si.empty());
    // The expectation above only records the failure; this return keeps an empty slot from being
    // applied.
    if (si.empty()) return {};
    kv.apply_ubatch(si, ub);
    std::vector<uint32_t> all;
    for (const auto& v : si.idxs) all.insert(all.end(), v.begin(), v.end());
    return all;
}

// The text must lie within a single entry.
inline bool has_line(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace kvtest

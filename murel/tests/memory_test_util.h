// Shared pieces of the sequence-memory tests: hand-made micro-batches,
// in-memory state streams and a small recurrent model layout.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_test_util.h"
#include "murel-batch.h"
#include "murel-memory.h"
#include "murel-state.h"

#include "ovra-backend.h"

namespace memtest {

// One sequence set of a micro-batch: the ids of its tokens and its first position.
struct seq_set {
    std::vector<murel_seq_id> ids;
    murel_pos p0;
};

// A micro-batch of equal sets with n_seq_tokens consecutive positions each.
inline murel_ubatch make_ubatch(const std::vector<seq_set>& sets, uint32_t n_seq_tokens) {
    auto d = std::make_shared<murel_ubatch::data_t>();
    const uint32_t n = uint32_t(sets.size()) * n_seq_tokens;
    size_t n_ids = 0;
    for (const seq_set& s : sets) n_ids += s.ids.size() * n_seq_tokens;
    d->seq_id_data.reserve(n_ids);
    d->token.assign(n, 1);
    d->output.assign(n, 0);
    d->seq_idx.assign(MUREL_MAX_SEQ, -1);
    for (const seq_set& s : sets) {
        for (uint32_t t = 0; t < n_seq_tokens; ++t) {
            d->pos.push_back(s.p0 + murel_pos(t));
            d->n_seq_id.push_back(int32_t(s.ids.size()));
            d->seq_id.push_back(d->seq_id_data.data() + d->seq_id_data.size());
            for (murel_seq_id id : s.ids) d->seq_id_data.push_back(id);
        }
        d->seq_id_unq.push_back(s.ids[0]);
    }
    murel_ubatch ub;
    ub.b_equal_seqs = 1;
    ub.n_tokens = n;
    ub.n_seq_tokens = n_seq_tokens;
    ub.n_seqs = uint32_t(sets.size());
    ub.n_seqs_unq = uint32_t(sets.size());
    ub.n_pos = 1;
    ub.token = d->token.data();
    ub.pos = d->pos.data();
    ub.n_seq_id = d->n_seq_id.data();
    ub.seq_id = d->seq_id.data();
    ub.seq_id_unq = d->seq_id_unq.data();
    ub.seq_idx = d->seq_idx.data();
    ub.output = d->output.data();
    ub.data = std::move(d);
    return ub;
}

class vec_writer : public murel_state_writer {
public:
    std::vector<uint8_t> buf;
    void write(const void* src, size_t n) override {
        const uint8_t* p = static_cast<const uint8_t*>(src);
        buf.insert(buf.end(), p, p + n);
    }
    void write_tensor(const ovra_tensor* t, size_t offset, size_t n) override {
        const size_t at = buf.size();
        buf.resize(at + n);
        ovra_backend_tensor_get(t, buf.data() + at, offset, n);
    }
};

class vec_reader : public murel_state_reader {
public:
    explicit vec_reader(std::vector<uint8_t> b) : buf(std::move(b)) {}
    std::vector<uint8_t> buf;
    size_t at = 0;
    void read_to(void* dst, size_t n) override {
        take(n);
        std::memcpy(dst, buf.data() + at - n, n);
    }
    void read_to_tensor(ovra_tensor* t, size_t offset, size_t n) override {
        take(n);
        ovra_backend_tensor_set(t, buf.data() + at - n, offset, n);
    }

private:
    void take(size_t n) {
        if (n > buf.size() - at) throw std::runtime_error("state stream ended early");
        at += n;
    }
};

// A batch of n tokens for each sequence from position p0 on; the last token of each is an output.
inline murel_batch_ext make_batch(const std::vector<murel_seq_id>& seqs, int n, murel_pos p0 = 0) {
    murel_batch_ext b;
    b.header.n_batch = 512;
    b.header.n_seq_max = 8;
    b.header.n_vocab = 10;
    b.header.n_embd_inp = 4;
    for (murel_seq_id s : seqs) {
        for (int i = 0; i < n; ++i) {
            murel_batch_ext_entry e;
            e.token = 1;
            e.seq_ids.push_back(s);
            e.pos[0] = p0 + i;
            e.output = i + 1 == n;
            b.entries.push_back(e);
        }
    }
    return b;
}

// Places a batch the way an inference context does; returns the status of the batch context.
inline murel_memory_status decode(murel_memory_i& mem, const murel_batch_ext& b, uint32_t n_ubatch) {
    murel_batch_allocr balloc(1, false);
    if (!balloc.init(b, nullptr, false)) return MUREL_MEMORY_STATUS_FAILED_PREPARE;
    murel_memory_context_ptr ctx = mem.init_batch(balloc, n_ubatch, false);
    if (ctx->get_status() != MUREL_MEMORY_STATUS_SUCCESS) return ctx->get_status();
    do {
        if (!ctx->apply()) return MUREL_MEMORY_STATUS_FAILED_COMPUTE;
    } while (ctx->next());
    return MUREL_MEMORY_STATUS_SUCCESS;
}

// A state-space layout: odd layers recurrent (rolling width 36, state width 16).
inline void set_recurrent_layers(murel_hparams& hp, uint32_t n_layer) {
    modeltest::set_dense_layers(hp, n_layer, 64, 4, 4, 128);
    hp.ssm_d_conv = 4;
    hp.ssm_d_inner = 8;
    hp.ssm_d_state = 2;
    hp.ssm_n_group = 1;
    hp.ssm_dt_rank = 2;
    for (uint32_t il = 1; il < n_layer; il += 2) hp.recurrent_layer_arr[il] = 1;
}

}  // namespace memtest

// Batch validation, micro-batch splitting and extended batches.
#include "murel-batch.h"
#include "murel-memory.h"
#include "murel-log-capture.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <climits>
#include <cstdio>
#include <map>

namespace {

// A memory that only reports the positions it holds per sequence.
struct position_memory : murel_memory_i {
    // The tests fill this map by hand. A sequence without a key counts as empty, and only clear()
    // removes keys, so the ranges stay as the test set them.
    std::map<murel_seq_id, std::pair<murel_pos, murel_pos>> held;  // min, max

    // The tests drive murel_batch_allocr directly, so no context is ever needed from this memory
    // and null will do.
    murel_memory_context_ptr init_batch(murel_batch_allocr&, uint32_t, bool) override { return nullptr; }
    murel_memory_context_ptr init_full() override { return nullptr; }
    murel_memory_context_ptr init_update(murel_context*, bool) override { return nullptr; }
    bool get_can_shift() const override { return false; }
    void clear(bool) override { held.clear(); }
    // Reports success without touching held, so a removal never changes the positions a test has
    // set up.
    bool seq_rm(murel_seq_id, murel_pos, murel_pos) override { return true; }
    void seq_cp(murel_seq_id, murel_seq_id, murel_pos, murel_pos) override {}
    void seq_keep(murel_seq_id) override {}
    void seq_add(murel_seq_id, murel_pos, murel_pos, murel_pos) override {}
    void seq_div(murel_seq_id, murel_pos, murel_pos, int) override {}
    // Position 0 is a real position, so an empty sequence must answer with a negative number. With
    // -1 as its last position, last + 1 gives 0 as the place to start.
    murel_pos seq_pos_min(murel_seq_id s) const override {
        auto it = held.find(s);
        return it == held.end() ? -1 : it->second.first;
    }
    murel_pos seq_pos_max(murel_seq_id s) const override {
        auto it = held.find(s);
        return it == held.end() ? -1 : it->second.second;
    }
    std::map<ovra_backend_buffer_type_t, size_t> memory_breakdown() const override { return {}; }
    void state_write(murel_state_writer&, murel_seq_id, murel_state_seq_flags) const override {}
    void state_read(murel_state_reader&, murel_seq_id, murel_state_seq_flags) override {}
};

// The limits are small so that rows can sit right on them: token ids 0 to 99 and sequence ids 0 to
// 7 are valid, and an embedding row has 4 or 6 values. Without a memory there is nothing to
// continue from, so a batch may start at any position, for example at 7.
murel_batch_ext_header header(murel_memory_i* memory = nullptr, int32_t n_seq_max = 8, uint64_t n_pos = 1) {
    murel_batch_ext_header h;
    h.n_batch = 512;
    h.n_embd_inp = 4;
    h.n_embd_inp_ext = 6;
    h.n_seq_max = n_seq_max;
    h.memory = memory;
    h.n_vocab = 100;
    h.n_pos_per_embd = n_pos;
    return h;
}

// Tokens (id = index) given as (sequence set, position) pairs; the last is an output.
murel_batch_ext make_batch(const std::vector<std::pair<std::vector<murel_seq_id>, murel_pos>>& tokens,
                           murel_batch_ext_header h = header()) {
    murel_batch_ext b;
    b.header = h;
    for (size_t i = 0; i < tokens.size(); i++) {
        murel_batch_ext_entry e;
        // The modulo keeps the id inside the vocabulary of 100 from header(), whatever the length:
        // entry 123 gets token 23.
        e.token = static_cast<murel_token>(i % 100);
        e.seq_ids = tokens[i].first;
        // Only the first component is written. With four components the allocator derives the
        // others, as MultiComponentPositionsAndOutputs expects.
        e.pos[0] = tokens[i].second;
        e.output = i + 1 == tokens.size();
        b.entries.push_back(e);
    }
    return b;
}

// Consecutive positions from p0 in a single sequence: one_sequence(3, 0, 7) gives 7, 8 and 9 in
// sequence 0.
std::vector<std::pair<std::vector<murel_seq_id>, murel_pos>> one_sequence(int n, murel_seq_id s = 0, murel_pos p0 = 0) {
    std::vector<std::pair<std::vector<murel_seq_id>, murel_pos>> t;
    for (int i = 0; i < n; i++) t.push_back({{s}, p0 + i});
    return t;
}

// The result holds indices into the original batch, in micro-batch order. A micro-batch without
// storage gives an empty list instead of a null dereference.
std::vector<int32_t> batch_idxs(const murel_ubatch& ub) { return ub.data ? ub.data->batch_idxs : std::vector<int32_t>{}; }

// Runs init and returns the first error line (empty when accepted).
std::string init_error(murel_batch_allocr& a, const murel_batch_ext& b, bool output_all = false) {
    // The capture must exist before init runs, or the error line would be missed.
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    const bool ok = a.init(b, nullptr, output_all);
    // Ties the return value to the log: a refusal without an error line, or an accepted batch with
    // one, fails here. Callers therefore need to compare only the text.
    EXPECT_EQ(ok, log.lines.empty());
    return log.lines.empty() ? "" : log.lines[0];
}

TEST(MurelBatch, AcceptsASimpleBatch) {
    // The first argument is the number of position components per token, the second tells whether
    // token and embedding entries may share a batch.
    murel_batch_allocr a(1, false);
    position_memory mem;
    ASSERT_EQ(init_error(a, make_batch(one_sequence(5), header(&mem))), "");
    EXPECT_EQ(a.get_n_tokens(), 5u);
    EXPECT_EQ(a.get_n_outputs(), 1u);
    EXPECT_EQ(a.seq_pos_min(0), 0);
    EXPECT_EQ(a.seq_pos_max(0), 4);
    // Sequence 1 has no token in the batch, and -1 says so, just as the memory does for an empty
    // sequence.
    EXPECT_EQ(a.seq_pos_max(1), -1);
    murel_ubatch ub = a.split_simple(512);
    ASSERT_EQ(ub.n_seqs_unq, 1u);
    EXPECT_EQ(ub.seq_id_unq[0], 0);
    // seq_idx is the inverse of seq_id_unq: it maps a sequence id to its index in that list. Every
    // id that does not occur maps to -1, which the loop below goes through.
    EXPECT_EQ(ub.seq_idx[0], 0);
    for (int s = 1; s < MUREL_MAX_SEQ; s++) ASSERT_EQ(ub.seq_idx[s], -1);
}

// Each row pairs a batch with a fragment of the first error it must produce. Apart from the
// property named in the row a batch is kept valid, so that no other rule can refuse it first.
TEST(MurelBatch, RefusalsName) {
    position_memory mem;
    // The memory already ends at position 4, so the next token of sequence 0 must be at 5. Sending
    // positions 0 to 4 again breaks that.
    mem.held[0] = {0, 4};
    position_memory coupled;  // same last positions, different first ones
    // Both sequences end at 3, so position 4 continues either of them. Only the first positions, 1
    // and 0, show that the two no longer hold the same content.
    coupled.held[0] = {1, 3};
    coupled.held[1] = {0, 3};
    struct row {
        const char* name;
        murel_batch_ext batch;
        const char* says;
    };
    std::vector<row> rows;
    rows.push_back({"same batch again", make_batch(one_sequence(5), header(&mem)), "Y = X + 1"});
    rows.push_back({"gap", make_batch({{{1}, 0}, {{1}, 1}, {{1}, 3}}), "sequence 1 positions are not continuous"});
    // Taken as a set, 0, 2 and 1 have no gap, so only their order can be the reason for the
    // refusal.
    rows.push_back({"decreasing", make_batch({{{1}, 0}, {{1}, 2}, {{1}, 1}}), "positions are decreasing"});
    // Ids run from 0 to n_seq_max - 1, so with a limit of 8 the id 8 is the first one out of
    // range.
    rows.push_back({"seq id limit", make_batch({{{8}, 0}}), "invalid seq_id[0][0] = 8 >= 8"});
    rows.push_back({"negative seq id", make_batch({{{-1}, 0}}), "invalid seq_id[0][0] = -1"});
    rows.push_back({"no sequence", make_batch({{{}, 0}}), "entry 0 has no sequence id"});
    {
        murel_batch_ext b = make_batch(one_sequence(2, 3));
        // The vocabulary has 100 entries, which makes 100 the first invalid id.
        b.entries[1].token = 100;
        rows.push_back({"token id", b, "invalid token[1] = 100"});
    }
    {
        murel_batch_ext b = make_batch(one_sequence(2, 3));
        // A token of -1 means that the entry has no token id. As has_embd stays false too, the
        // entry carries nothing to process.
        b.entries[1].token = -1;
        rows.push_back({"no payload", b, "entry 1 has neither a token id nor an embedding"});
    }
    {
        // One more than the upper limit of 256 sequences. The batch itself is fine, so the header
        // alone causes the refusal.
        murel_batch_ext b = make_batch(one_sequence(1, 3), header(nullptr, 257));
        rows.push_back({"n_seq_max", b, "n_seq_max = 257 > 256"});
    }
    {
        murel_batch_ext b = make_batch(one_sequence(2, 3));
        b.embd_data.assign(8, 1.0f);
        // Entry 0 keeps its token id and gains an embedding, while entry 1 has a token id only.
        // Entries with both payloads and entries with one cannot stand side by side.
        b.entries[0].has_embd = true;
        rows.push_back({"dual and plain", b, "cannot be mixed"});
    }
    {
        murel_batch_ext b = make_batch(one_sequence(2, 3));
        b.embd_data.assign(4, 1.0f);
        // Here each entry has exactly one payload, but of different kinds. This is refused because
        // the allocator in the loop is built with false as its second argument; MixedBatches
        // passes true.
        b.entries[0].token = -1;
        b.entries[0].has_embd = true;
        rows.push_back({"mixed not allowed", b, "does not support batches mixing"});
    }
    // One token in both sequences couples them, which requires that the memory holds the same
    // range for both.
    rows.push_back({"diverged", make_batch({{{0, 1}, 4}}, header(&coupled)), "sequence 1 is coupled to 0"});
    for (row& r : rows) {
        // A new allocator per row keeps the state of one refusal out of the next.
        murel_batch_allocr a(1, false);
        const std::string err = init_error(a, r.batch);
        EXPECT_NE(err.find(r.says), std::string::npos) << r.name << ": " << err;
        // rfind with start 0 can match only at index 0, so this tests that the message begins with
        // the prefix.
        EXPECT_EQ(err.rfind("init: ", 0), 0u) << r.name;
    }
    // Repeated positions are allowed.
    murel_batch_allocr a(1, false);
    EXPECT_EQ(init_error(a, make_batch({{{2}, 0}, {{2}, 1}, {{2}, 1}, {{2}, 2}})), "");
}

TEST(MurelBatch, MultiComponentPositionsAndOutputs) {
    murel_batch_allocr a(4, false);
    // The header's four components per position must agree with the 4 given to the allocator.
    murel_batch_ext b = make_batch(one_sequence(3, 0, 7), header(nullptr, 8, 4));
    ASSERT_EQ(init_error(a, b, true), "");
    EXPECT_EQ(a.get_n_outputs(), 3u);  // output_all marks every token
    const murel_batch& lb = a.get_batch();
    for (int i = 0; i < 3; i++) {
        // Positions are stored component by component, not token by token: component c of token i
        // is at c * 3 + i. For the last token, component 1 is at index 5 and holds 9.
        EXPECT_EQ(lb.pos[0 * 3 + i], 7 + i);
        EXPECT_EQ(lb.pos[1 * 3 + i], 7 + i);
        EXPECT_EQ(lb.pos[2 * 3 + i], 7 + i);
        // The single position is copied to the first three components, and the fourth is filled
        // with zero.
        EXPECT_EQ(lb.pos[3 * 3 + i], 0);
    }
}

TEST(MurelBatch, MixedBatches) {
    murel_batch_allocr a(1, true);
    murel_batch_ext b = make_batch(one_sequence(3));
    // One row of four values is enough, since only entry 1 has an embedding. The allocator expands
    // this to a row for every token of the micro-batch.
    b.embd_data.assign(4, 2.0f);
    b.entries[1].token = -1;
    b.entries[1].has_embd = true;
    ASSERT_EQ(init_error(a, b), "");
    murel_ubatch all = a.split_simple(8);
    ASSERT_NE(all.type, nullptr);
    // In a mixed micro-batch both arrays are present, and type tells them apart: 1 marks an
    // embedding entry.
    EXPECT_EQ(all.type[1], 1);
    EXPECT_EQ(all.token[1], 0);      // embedding entries get token id 0
    EXPECT_EQ(all.embd[0], 0.0f);    // token entries get zero rows
    // Rows are 4 wide, so index 4 is the start of the row of entry 1.
    EXPECT_EQ(all.embd[4], 2.0f);
    // A micro-batch of only the embedding entry is not mixed.
    a.split_reset();
    // Takes entry 0, the token, and drops the result, so that the next call gets the embedding
    // entry alone.
    a.split_simple(1);
    murel_ubatch only = a.split_simple(1);
    EXPECT_EQ(only.token, nullptr);
    EXPECT_NE(only.embd, nullptr);
    EXPECT_EQ(only.type, nullptr);
}

TEST(MurelBatch, SplitSimple) {
    murel_batch_allocr a(1, false);
    murel_batch_ext b = make_batch(one_sequence(10));
    // Entry 9 is an output already, being the last; setting it again changes nothing.
    for (int i : {2, 5, 9}) b.entries[i].output = true;
    ASSERT_EQ(init_error(a, b), "");
    std::vector<uint32_t> sizes;
    // An empty micro-batch is the sign that the batch is used up. Ten tokens in steps of 4 give 4,
    // 4 and 2.
    for (murel_ubatch ub = a.split_simple(4); ub.n_tokens > 0; ub = a.split_simple(4)) sizes.push_back(ub.n_tokens);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{4, 4, 2}));
    // Output ids are indices into the whole batch and add up over the calls: 2 comes from the
    // first micro-batch, 5 from the second, 9 from the third.
    EXPECT_EQ(a.get_out_ids(), (std::vector<int32_t>{2, 5, 9}));
    EXPECT_EQ(a.get_n_used(), 10u);
}

TEST(MurelBatch, SplitEqual) {
    murel_batch_allocr a(1, false);
    std::vector<std::pair<std::vector<murel_seq_id>, murel_pos>> t;
    // The two sequences are interleaved: sequence 0 gets the even batch indices and sequence 1 the
    // odd ones.
    for (int i = 0; i < 6; i++) {
        t.push_back({{0}, i});
        t.push_back({{1}, i});
    }
    ASSERT_EQ(init_error(a, make_batch(t)), "");
    murel_ubatch ub = a.split_equal(8, false);
    EXPECT_EQ(ub.n_seqs, 2u);
    EXPECT_EQ(ub.n_seq_tokens, 4u);
    // Eight tokens shared by two sequences make four each. The tokens of one sequence are placed
    // together, so the even indices come first and then the odd ones.
    EXPECT_EQ(batch_idxs(ub), (std::vector<int32_t>{0, 2, 4, 6, 1, 3, 5, 7}));
    EXPECT_EQ(ub.n_seq_groups(), 2u);
    ub = a.split_equal(8, false);
    // Each sequence had six tokens and gave four, so two from each remain.
    EXPECT_EQ(ub.n_tokens, 4u);
    EXPECT_EQ(a.split_equal(8, false).n_tokens, 0u);

    // Five disjoint sequences of three tokens, four at a time.
    murel_batch_allocr five(1, false);
    t.clear();
    for (int s = 0; s < 5; s++) {
        for (int i = 0; i < 3; i++) t.push_back({{s}, i});
    }
    ASSERT_EQ(init_error(five, make_batch(t)), "");
    ub = five.split_equal(4, false);
    // With room for four tokens, four sequences give one token each and the fifth waits, as all
    // sequences in the micro-batch must have the same length.
    EXPECT_EQ(ub.n_tokens, 4u);
    EXPECT_EQ(ub.n_seqs, 4u);

    // Sequential mode stops at a gap in the sequence ids.
    murel_batch_allocr seq(1, false);
    // Id 2 is absent, so the run of consecutive ids ends after 1 and sequence 3 is left for a
    // later call.
    ASSERT_EQ(init_error(seq, make_batch({{{0}, 0}, {{1}, 0}, {{3}, 0}})), "");
    ub = seq.split_equal(8, true);
    EXPECT_EQ(batch_idxs(ub), (std::vector<int32_t>{0, 1}));

    // Coupled sequences cannot be split sequentially.
    murel_batch_allocr cpl(1, false);
    ASSERT_EQ(init_error(cpl, make_batch({{{0, 1}, 0}})), "");
    // Created only now because init_error uses a capture of its own, and the two should not
    // overlap.
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    EXPECT_EQ(cpl.split_equal(8, true).n_tokens, 0u);
}

TEST(MurelBatch, SplitEqualKeepsTails) {
    struct row {
        int n_tokens;
        // tail is the smallest number of tokens that may stay behind when a sequence is cut.
        uint32_t n_ubatch, tail;
        std::vector<uint32_t> sizes;
    };
    // Nine tokens with a limit of 8 would leave 1 behind, fewer than 3, so the first cut is
    // shortened to 6. Ten tokens are cut at 7 for the same reason. Four fit as a whole, so no tail
    // is needed.
    for (const row& r : {row{9, 8, 3, {6, 3}}, row{10, 8, 3, {7, 3}}, row{4, 8, 3, {4}}}) {
        murel_batch_allocr a(1, false);
        ASSERT_EQ(init_error(a, make_batch(one_sequence(r.n_tokens))), "");
        std::vector<uint32_t> sizes;
        for (murel_ubatch ub = a.split_equal(r.n_ubatch, false, r.tail); ub.n_tokens > 0;
             ub = a.split_equal(r.n_ubatch, false, r.tail)) {
            sizes.push_back(ub.n_tokens);
        }
        EXPECT_EQ(sizes, r.sizes) << r.n_tokens << " tokens";
        EXPECT_EQ(a.get_n_used(), static_cast<uint32_t>(r.n_tokens));
    }
    // The second sequence would keep a single token: it waits for the next micro-batch.
    murel_batch_allocr a(1, false);
    std::vector<std::pair<std::vector<murel_seq_id>, murel_pos>> t = one_sequence(3, 0);
    for (auto& e : one_sequence(4, 1)) t.push_back(e);
    ASSERT_EQ(init_error(a, make_batch(t)), "");
    murel_ubatch ub = a.split_equal(6, false, 2);
    // Six tokens for two sequences would be three each. That finishes sequence 0 but leaves one
    // token of sequence 1, below the tail of 2, so sequence 0 goes alone.
    EXPECT_EQ(batch_idxs(ub), (std::vector<int32_t>{0, 1, 2}));
    ub = a.split_equal(6, false, 2);
    EXPECT_EQ(batch_idxs(ub), (std::vector<int32_t>{3, 4, 5, 6}));
}

// A micro-batch no larger than the tail it must keep cannot be cut: the split
// takes nothing (the memory then reports a failed preparation) instead of aborting.
TEST(MurelBatch, SplitEqualRefusesATailAsLargeAsTheMicroBatch) {
    // All three sizes are below the 12 tokens, so the sequence never fits whole and would have to
    // be cut. Size 9 is the boundary, equal to the tail.
    for (uint32_t n_ubatch : {1u, 4u, 9u}) {
        murel_batch_allocr a(1, false);
        ASSERT_EQ(init_error(a, make_batch(one_sequence(12))), "");
        a.split_reset();
        const murel_ubatch ub = a.split_equal(n_ubatch, false, 9);
        EXPECT_EQ(ub.n_tokens, 0u) << n_ubatch;
        // The refused split must not mark tokens as used, or they would be lost to a later
        // attempt.
        EXPECT_EQ(a.get_n_used(), 0u) << n_ubatch;
    }
}

TEST(MurelBatch, SplitSeqNarrowsTheSet) {
    murel_batch_allocr a(1, false);
    ASSERT_EQ(init_error(a, make_batch({{{0, 1}, 0}, {{0, 1}, 1}, {{0}, 2}, {{1}, 2}})), "");
    // The split starts with the set {0, 1}. Token 2 belongs to 0 only and narrows the set to {0};
    // token 3 belongs to 1, which is no longer in the set, and has to wait.
    EXPECT_EQ(batch_idxs(a.split_seq(8)), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(batch_idxs(a.split_seq(8)), (std::vector<int32_t>{3}));
    EXPECT_EQ(a.split_seq(8).n_tokens, 0u);
}

TEST(MurelBatch, ReserveShapes) {
    murel_batch_allocr a(1, false);
    // Three tokens in each of two sequences, six in all, made without any batch given to init.
    murel_ubatch ub = a.ubatch_reserve(3, 2);
    EXPECT_EQ(ub.n_tokens, 6u);
    EXPECT_TRUE(ub.equal_seqs());
    EXPECT_EQ(ub.n_seqs_unq, 2u);
    EXPECT_EQ(ub.seq_idx[1], 1);
    EXPECT_EQ(ub.seq_idx[2], -1);
    murel_ubatch copy = ub;
    // Drops the original's hold on the storage, so the copy is the only one left when its last
    // token is read.
    ub = murel_ubatch();
    EXPECT_EQ(copy.token[5], 0);  // the copy keeps the shared storage alive
}

TEST(MurelBatch, ExtendedBatchSetters) {
    murel_batch_ext b;
    b.header = header();
    // Room for two entries only, so that the full batch is reached quickly.
    b.header.n_batch = 2;
    const float four[4] = {1, 2, 3, 4};
    const float six[6] = {1, 2, 3, 4, 5, 6};
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    // A bad sequence id adds no entry, unlike the bad token id on the next line, which uses up
    // slot 0. That is why the embedding added afterwards gets index 1 and the batch is then full.
    EXPECT_EQ(murel_batch_ext_add_token(&b, 8, 1), -3);
    EXPECT_EQ(murel_batch_ext_add_token(&b, 0, 100), -2);  // leaves an entry without token
    EXPECT_EQ(b.entries.back().token, -1);
    EXPECT_EQ(murel_batch_ext_add_embd(&b, 0, four, 1, 4), 1);
    EXPECT_EQ(murel_batch_ext_add_token(&b, 0, 1), -1);  // full
    // Six values are a valid width by the header, but the batch already holds a row of 4, and all
    // rows must agree.
    EXPECT_FALSE(murel_batch_ext_set_embd(&b, 0, six, 1, 6));  // the first embedding fixed the width
    EXPECT_NE(log.lines.back().find("expected 4\n"), std::string::npos);
    // Two rows of 2 make the expected 4 values, so the size is accepted and the entry's existing
    // embedding is what stops the call.
    EXPECT_FALSE(murel_batch_ext_set_embd(&b, 1, four, 2, 2));
    EXPECT_NE(log.lines.back().find("embedding for token 1 is already set"), std::string::npos);
    // Emptied so that the next expectation sees only what the following call logs, which is
    // nothing.
    log.clear();
    EXPECT_FALSE(murel_batch_ext_set_embd_state(&b, 0, four, 1, 4));  // no state embeddings here
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(murel_batch_ext_set_decision_group(&b, 0, -1));
    EXPECT_FALSE(murel_batch_ext_set_pos(&b, 5, nullptr));
    murel_batch_ext_clear(&b);
    // Clearing also forgets the fixed width: 3 times 2 gives 6 values, accepted now, and the index
    // starts at 0 again.
    EXPECT_EQ(murel_batch_ext_add_embd(&b, 0, six, 3, 2), 0);  // either width after a clear

    murel_batch_ext s;
    s.header = header(nullptr, 8, 4);
    s.header.n_embd_state = 2;
    const int32_t i = murel_batch_ext_add_embd(&s, 0, four, 1, 4);
    EXPECT_TRUE(murel_batch_ext_set_embd_state(&s, i, four, 1, 2));
    // An entry takes its state from an embedding or from a row, never both, so the second source
    // is refused.
    EXPECT_FALSE(murel_batch_ext_set_state_row(&s, i, 3));
    EXPECT_NE(log.lines.back().find("entry 0 already has a state embedding or a state row"), std::string::npos);
    const murel_pos p4[4] = {5, 6, 7, 8};
    EXPECT_TRUE(murel_batch_ext_set_pos(&s, i, p4));
    EXPECT_EQ(s.entries[i].pos[3], 8);
    EXPECT_TRUE(murel_batch_ext_add_seq(&s, i, 3));
    // Adding the same sequence twice succeeds but stores it once.
    EXPECT_TRUE(murel_batch_ext_add_seq(&s, i, 3));
    EXPECT_EQ(s.entries[i].seq_ids, (std::vector<murel_seq_id>{0, 3}));
}

TEST(MurelBatch, PlainBatchConversion) {
    position_memory mem;
    // The memory ends at position 9, so a batch without positions has to continue at 10.
    mem.held[0] = {0, 9};
    murel_batch plain = murel_batch_init(3, 0, 1);
    plain.n_tokens = 3;
    for (int i = 0; i < 3; i++) plain.token[i] = 10 + i;
    // A shallow copy: the arrays still belong to plain, which keeps the pointers set to null here.
    // Only plain may be freed.
    murel_batch no_pos = plain;
    no_pos.pos = nullptr;
    no_pos.n_seq_id = nullptr;
    no_pos.seq_id = nullptr;
    no_pos.logits = nullptr;
    // The absent arrays are filled in: positions follow the memory, the sequence is the 0 passed
    // last, and only the last token is an output.
    auto b = murel_batch_ext_from_batch_impl(header(&mem), no_pos, 0);
    ASSERT_EQ(b->entries.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(b->entries[i].pos[0], 10 + i);
        EXPECT_EQ(b->entries[i].output, i == 2);
        EXPECT_EQ(b->entries[i].token, 10 + i);
    }
    murel_batch_allocr a(1, false);
    EXPECT_EQ(init_error(a, *b), "");

    // A token with zero sequence ids is refused, never read past.
    for (int i = 0; i < 3; i++) {
        plain.pos[i] = i;
        plain.n_seq_id[i] = 1;
        plain.seq_id[i][0] = 0;
        plain.logits[i] = 1;
    }
    // The id slot is still filled, but the count of 0 rules, so the slot must not be used.
    plain.n_seq_id[1] = 0;
    b = murel_batch_ext_from_batch_impl(header(), plain, 0);
    murel_batch_allocr a2(1, false);
    EXPECT_NE(init_error(a2, *b).find("entry 1 has no sequence id"), std::string::npos);

    // Token and embedding rows with a state width: state embeddings, not dual entries.
    murel_batch both = murel_batch_init(2, 2, 1);
    both.n_tokens = 2;
    // Asking for embeddings leaves the token array unset, so it is added by hand. malloc is used
    // because murel_batch_free releases it with the rest.
    both.token = static_cast<murel_token*>(malloc(sizeof(murel_token) * 2));
    both.token[0] = 1;
    both.token[1] = 2;
    for (int i = 0; i < 4; i++) both.embd[i] = static_cast<float>(i);
    for (int i = 0; i < 2; i++) {
        both.n_seq_id[i] = 1;
        both.seq_id[i][0] = 0;
        both.logits[i] = 1;
    }
    murel_batch both_no_pos = both;
    both_no_pos.pos = nullptr;
    murel_batch_ext_header hs = header();
    hs.n_embd_state = 2;
    b = murel_batch_ext_from_batch_impl(hs, both_no_pos, 0);
    EXPECT_TRUE(b->entries[1].has_state);
    EXPECT_FALSE(b->entries[1].has_embd);
    // state_data is flat and state_offset points at the start of a row. The rows are 0, 1 and 2,
    // 3, so entry 1 starts with 2.
    EXPECT_EQ(b->state_data[b->entries[1].state_offset], 2.0f);
    // Frees the struct that still has its position pointer, not the copy where it was set to null.
    murel_batch_free(both);
    murel_batch_free(plain);
}

bool all_null(const murel_batch& b) {
    return b.n_tokens == 0 && !b.token && !b.embd && !b.pos && !b.n_seq_id && !b.seq_id && !b.logits;
}

// An embedding array no machine has room for: nothing of the batch is kept,
// and the result says so in every field.
TEST(MurelBatch, PlainBatchTooLargeToAllocateIsAllNull) {
    // About a million rows of two billion floats come to some 8 PiB, so the request fails on any
    // machine.
    const murel_batch b = murel_batch_init(1 << 20, INT32_MAX, 1);
    EXPECT_TRUE(all_null(b));
    murel_batch_free(b);  // a no-op on the null batch
}

#ifndef _WIN32
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool k_sanitized = true;
#else
const bool k_sanitized = false;
#endif

// Bytes of the process's address space.
size_t address_space_in_use() {
    // The first number in statm is the total size of the process in pages. If it cannot be read
    // the result is 0, which the caller asserts against.
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (f) {
        if (fscanf(f, "%llu", &pages) != 1) pages = 0;
        fclose(f);
    }
    return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
}

// POSIX only (RLIMIT_AS): with room for one array of 1 GiB but not two, the
// allocation that fails comes after others have been made, at each place a
// table row names; what was made is freed again.
TEST(MurelBatch, PlainBatchWhoseLaterArrayFailsKeepsNothing) {
    if (k_sanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
    struct failing_case {
        const char* where;
        int32_t n_tokens, embd, n_seq_max;
    };
    const failing_case cases[] = {
        {"the positions, after the token ids", 1 << 28, 0, 1},
        {"the positions, after the embedding rows", 1 << 28, 1, 1},
        {"the second token's sequence ids", 4, 0, 1 << 28},
    };
    // The old limit is kept so that it can be put back after each case.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    for (const failing_case& c : cases) {
        SCOPED_TRACE(c.where);
        const size_t before = address_space_in_use();
        ASSERT_GT(before, 0u);
        // 3 << 29 is 1.5 GiB, enough for the first array of 1 GiB but not for the second. The hard
        // limit is left as it was, since an unprivileged process could not raise it again.
        const rlimit limit = {rlim_t(before + (size_t(3) << 29)), saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
        const murel_batch b = murel_batch_init(c.n_tokens, c.embd, c.n_seq_max);
        // Measured while the limit is still in force; the expectations wait until it is lifted,
        // because reporting a failure needs memory too.
        const size_t during = address_space_in_use();
        ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
        EXPECT_TRUE(all_null(b));
        // The gigabyte made before the failure has gone back.
        EXPECT_LT(during, before + (size_t(64) << 20));
        murel_batch_free(b);
    }
}
#endif

}  // namespace

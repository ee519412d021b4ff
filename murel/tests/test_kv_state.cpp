// KV cache state: the written layout, byte-identical round trips, and
// truncated or corrupted states refused without a half-written cache.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "kv_test_util.h"

using namespace kvtest;

namespace {

// Appends plain bytes and tensor bytes to one vector in call order, so a test can compare a state,
// cut it short or patch it at a known offset.
class buffer_writer : public murel_state_writer {
public:
    std::vector<uint8_t> bytes;
    void write(const void* src, size_t n) override {
        const uint8_t* p = static_cast<const uint8_t*>(src);
        bytes.insert(bytes.end(), p, p + n);
    }
    void write_tensor(const ovra_tensor* t, size_t offset, size_t n) override {
        // The old size is kept before the resize because it is where the tensor bytes start; the
        // pointer is taken after it, as growing may move the storage.
        const size_t at = bytes.size();
        bytes.resize(at + n);
        ovra_backend_tensor_get(t, bytes.data() + at, offset, n);
    }
};

// Walks forward through a borrowed vector and throws once a request exceeds what is left. The
// position is public so that a test can check how much of the state was consumed.
class buffer_reader : public murel_state_reader {
public:
    explicit buffer_reader(const std::vector<uint8_t>& b) : bytes(b) {}
    void read_to(void* dst, size_t n) override {
        // Comparing with the remainder avoids the wrap that pos + n could have for a huge n, and
        // pos stays at or below the size because it advances after the check. With 5 bytes and pos
        // 3, n = 2 passes and n = 3 throws.
        if (n > bytes.size() - pos) throw std::runtime_error("state ends early");
        std::memcpy(dst, bytes.data() + pos, n);
        pos += n;
    }
    void read_to_tensor(ovra_tensor* t, size_t offset, size_t n) override {
        if (n > bytes.size() - pos) throw std::runtime_error("state ends early");
        // Reached after the length check, so a short state leaves this tensor range unwritten.
        ovra_backend_tensor_set(t, bytes.data() + pos, offset, n);
        pos += n;
    }
    size_t pos = 0;

private:
    // A reference, not a copy: the vector has to outlive the reader, so pass a named vector and
    // not a temporary.
    const std::vector<uint8_t>& bytes;
};

// Makes several caches from one model and one set of options, so a state dumped from one has the
// shape another expects. The tests declare it before their caches, so it is destroyed after them.
struct state_fixture {
    kv_opts o;
    kv_model m;
    explicit state_fixture(kv_opts opts) : o(opts), m(opts) {}
    std::unique_ptr<murel_kv_cache> make() { return m.cache(o); }
};

kv_opts state_opts(bool v_trans = false, uint32_t n_stream = 1) {
    kv_opts o;
    o.kv_size = 16;
    // One stream is shared by two sequences, which gives the valid ids [0, 2) used below; with
    // more streams each sequence has its own. n_stream = 2 gives two sequences in a cache that is
    // not unified.
    o.n_seq_max = n_stream == 1 ? 2 : n_stream;
    o.unified = n_stream == 1;
    o.v_trans = v_trans;
    return o;
}

// Distinct data in every K and V byte, so that misplaced rows show.
void fill_data(murel_kv_cache& kv, uint8_t seed) {
    for (size_t i = 0; i < kv.get_kv_bufs().size(); i++) {
        ovra_backend_buffer_t b = kv.get_kv_bufs().buffer(i);
        uint8_t* base = static_cast<uint8_t*>(ovra_backend_buffer_get_base(b));
        // The value wraps at 256, and as 7 is odd the pattern repeats after 256 bytes and not
        // sooner. Each buffer starts again at the seed. Writing through the base pointer needs
        // buffers in host memory.
        for (size_t k = 0; k < ovra_backend_buffer_get_size(b); k++) base[k] = uint8_t(k * 7 + seed);
    }
}

// With the default sequence -1 the whole cache is written. Comparing two dumps is how the tests
// decide that two caches hold the same content.
std::vector<uint8_t> dump(const murel_kv_cache& kv, murel_seq_id seq = -1, murel_state_seq_flags flags = 0) {
    buffer_writer w;
    kv.state_write(w, seq, flags);
    return w.bytes;
}

// Scans the full buffers, including rows of cells that hold nothing, so data left behind by a
// cleared cache is found too.
bool buffers_zero(const murel_kv_cache& kv) {
    for (size_t i = 0; i < kv.get_kv_bufs().size(); i++) {
        ovra_backend_buffer_t b = kv.get_kv_bufs().buffer(i);
        const uint8_t* base = static_cast<const uint8_t*>(ovra_backend_buffer_get_base(b));
        for (size_t k = 0; k < ovra_backend_buffer_get_size(b); k++) {
            if (base[k] != 0) return false;
        }
    }
    return true;
}

// cells 0-4: sequence 0 at 0-4; cell 7: sequences 0 and 1 at 9
void populate(murel_kv_cache& kv) {
    place(kv, seq_run(0, 0, 5));
    // The three tokens land in cells 5, 6 and 7; the first two are there to push the shared one to
    // cell 7.
    ubatch_spec s;
    s.pos = {20, 21, 9};
    s.seqs = {{1}, {1}, {0, 1}};
    place(kv, make_ubatch(s));
    // The end of the range is exclusive, so 20 and 21 go. That leaves a hole at cells 5 and 6, and
    // the writer has to gather its rows from two separate runs.
    kv.seq_rm(1, 20, 22);
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v;
    // Copied because the offset may be unaligned for a uint32_t. The value is read in host byte
    // order, and off + 4 must not exceed the size.
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// Walks the state with offsets worked out by hand, so a change of field order or width fails here
// even if writer and reader still agree with each other.
TEST(KvState, Layout) {
    state_fixture f(state_opts());
    auto kv = f.make();
    populate(*kv);
    ASSERT_EQ(kv->get_stream_cells(0).pos_get(7), 9);
    const auto b = dump(*kv);
    EXPECT_EQ(u32_at(b, 0), 1u);  // n_stream
    EXPECT_EQ(u32_at(b, 4), 6u);  // cell_count
    // meta: 5 cells of one id, then cell 7 with ids 0 and 1
    size_t off = 8;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(u32_at(b, off), uint32_t(i));
        EXPECT_EQ(u32_at(b, off + 4), 1u);
        EXPECT_EQ(u32_at(b, off + 8), 0u);
        // A cell record is position, id count and 4 bytes for each id: 12 bytes with one id, 16
        // with two.
        off += 12;
    }
    EXPECT_EQ(u32_at(b, off), 9u);
    EXPECT_EQ(u32_at(b, off + 4), 2u);
    EXPECT_EQ(u32_at(b, off + 8), 0u);
    EXPECT_EQ(u32_at(b, off + 12), 1u);
    off += 16;
    EXPECT_EQ(u32_at(b, off), 0u);       // v_trans
    EXPECT_EQ(u32_at(b, off + 4), 2u);   // layers
    const size_t row = 4 * 2;            // 4 f16 values
    const size_t per_layer = 4 + 8 + 6 * row;
    // off is 8 + 60 + 16 = 84 here. Sixteen bytes follow for V transposition, layer count and the
    // two rotations, then K and V of 2 layers, each a 4-byte type, an 8-byte row size and 6 rows:
    // 84 + 16 + 4 * 60 = 340.
    EXPECT_EQ(b.size(), off + 16 + 4 * per_layer);

    // Cell 7 holds both sequences, but a state of sequence 1 lists that id alone, with a count of
    // 1.
    const auto one = dump(*kv, 1);
    EXPECT_EQ(u32_at(one, 4), 1u);
    EXPECT_EQ(u32_at(one, 8), 9u);
    EXPECT_EQ(u32_at(one, 12), 1u);
    EXPECT_EQ(u32_at(one, 16), 1u);
    // no window: the flag restricts to sliding-window memories, so nothing
    EXPECT_TRUE(dump(*kv, -1, MUREL_STATE_SEQ_FLAGS_SWA_ONLY).empty());
    std::vector<uint8_t> none;
    // The reader has no bytes, so a read of even one would throw; the restore must return without
    // touching the cache.
    buffer_reader r(none);
    kv->state_read(r, -1, MUREL_STATE_SEQ_FLAGS_SWA_ONLY);
    EXPECT_EQ(kv->seq_pos_max(0), 9);
}

TEST(KvState, WindowKeepsOnlyVisiblePositions) {
    kv_opts o = state_opts();
    o.swa_type = MUREL_SWA_TYPE_STANDARD;
    o.n_swa = 4;
    state_fixture f(o);
    auto kv = f.make();
    place(*kv, seq_run(0, 0, 10));
    const auto b = dump(*kv, 0);
    // Of positions 0 to 9 a window of 4 leaves 6 to 9. The records are 12 bytes each, so the last
    // one starts at 8 + 3 * 12.
    ASSERT_EQ(u32_at(b, 4), 4u);
    EXPECT_EQ(u32_at(b, 8), 6u);
    EXPECT_EQ(u32_at(b, 8 + 3 * 12), 9u);
}

TEST(KvState, RoundTripsAreByteIdentical) {
    for (bool v_trans : {false, true}) {
        for (uint32_t ns : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << "v_trans " << v_trans << " streams " << ns);
            state_fixture f(state_opts(v_trans, ns));
            auto a = f.make();
            fill_data(*a, 3);
            // Sharing a cell and leaving a hole needs both sequences in one stream; with two
            // streams each gets a plain run of its own.
            if (ns == 1) {
                populate(*a);
            } else {
                place(*a, seq_run(0, 0, 5));
                place(*a, seq_run(1, 0, 3));
            }
            const auto whole = dump(*a);

            auto b = f.make();
            // Another seed and a run at 50 to 56 make leftovers of the old content visible in the
            // second dump.
            fill_data(*b, 99);
            place(*b, seq_run(0, 50, 7));
            buffer_reader r(whole);
            b->state_read(r);
            EXPECT_EQ(r.pos, whole.size());
            // Records carry no cell number, so the dumps can match even where the target packs its
            // cells differently.
            EXPECT_EQ(dump(*b), whole);
            EXPECT_EQ(b->seq_pos_max(0), a->seq_pos_max(0));
            EXPECT_EQ(b->get_head(0), 0u);

            // one sequence into a cache that holds another
            const auto seq0 = dump(*a, 0);
            auto c = f.make();
            fill_data(*c, 42);
            // Sequence 1 shares the stream with the restored one and must keep its positions 0 and
            // 1.
            if (ns == 1) place(*c, seq_run(1, 0, 2));
            buffer_reader r0(seq0);
            c->state_read(r0, 0);
            EXPECT_EQ(dump(*c, 0), seq0);
            if (ns == 1) {
                EXPECT_EQ(c->seq_pos_max(1), 1);
            }
        }
    }
}

TEST(KvState, TruncatedStatesAreRefused) {
    state_fixture f(state_opts(true));
    auto a = f.make();
    fill_data(*a, 1);
    populate(*a);
    const auto whole = dump(*a);
    const auto seq0 = dump(*a, 0);
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    // Cuts at each byte up to 64 to hit the header and cell records, then in steps of 7, which
    // shift against the 4-byte fields and so also end inside one.
    for (size_t cut = 0; cut < whole.size(); cut += (cut < 64 ? 1 : 7)) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> part(whole.begin(), whole.begin() + long(cut));
        auto b = f.make();
        // Nonzero data beforehand, so that the zero check below proves the failed restore wiped
        // the buffers.
        fill_data(*b, 5);
        place(*b, seq_run(1, 0, 3));
        buffer_reader r(part);
        EXPECT_ANY_THROW(b->state_read(r));
        if (cut < 4) {
            EXPECT_EQ(b->seq_pos_max(1), 2);  // nothing read: the cache is as it was
        } else {
            EXPECT_EQ(b->seq_pos_max(0), -1);  // cleared, never half-written
            EXPECT_EQ(b->seq_pos_max(1), -1);
            EXPECT_EQ(b->get_stream_cells(0).get_used(), 0u);
            EXPECT_TRUE(buffers_zero(*b));
        }
    }
    // A failed restore of one sequence may drop that sequence but not its neighbour, unlike the
    // whole-state restore above, which clears everything.
    for (size_t cut = 0; cut < seq0.size(); cut += 5) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> part(seq0.begin(), seq0.begin() + long(cut));
        auto b = f.make();
        place(*b, seq_run(1, 0, 3));
        place(*b, seq_run(0, 0, 2));
        buffer_reader r(part);
        if (cut < 8) {
            // stream count or cell count missing
            EXPECT_ANY_THROW(b->state_read(r, 0));
        } else {
            EXPECT_THROW(b->state_read(r, 0), std::runtime_error);
        }
        EXPECT_EQ(b->seq_pos_max(1), 2);  // the other sequence is untouched
        // Below 8 bytes either outcome for sequence 0 is accepted; from 8 on it must be gone, not
        // partly restored.
        EXPECT_TRUE(b->seq_pos_max(0) == -1 || cut < 8);
    }
}

// Overwrites in place, so the length stays right and the field's value is the one thing wrong.
void put_u32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

TEST(KvState, CorruptedFieldsAreNamed) {
    state_fixture f(state_opts());
    auto a = f.make();
    populate(*a);
    const auto whole = dump(*a);
    const auto seq1 = dump(*a, 1);
    // Header, five records with one id and one with two: 8 + 60 + 16 = 84.
    const size_t data_off = 8 + 5 * 12 + 16;  // v_trans field of stream 0
    struct row {
        const char* name;
        bool one_seq;
        size_t off;
        uint32_t value;
        const char* message;  // empty: only the exception
    };
    // Offsets 8, 12 and 16 are position, id count and id of the first cell. A count of 17 is one
    // more than the 16 cells, and 0xfffffff0 reads as position -16. Key type and row size follow
    // the 16-byte data header, at data_off + 16 and + 20.
    const row rows[] = {
        {"stream count", false, 0, 2, ""},
        {"cell count", false, 4, 17, "not enough cells in kv cache"},
        {"huge cell count", false, 4, 0xffffffffu, "not enough cells in kv cache"},
        {"seq id", false, 16, 2, "invalid seq_id, 2 is out of range [0, 2)"},
        {"negative seq id", false, 16, 0xffffffffu, "invalid seq_id, -1 is out of range"},
        {"seq id count", false, 12, 1000, "invalid seq_id count"},
        {"negative position", false, 8, 0xfffffff0u, "invalid position"},
        {"largest position", false, 8, 0x7fffffffu, "invalid position 2147483647"},
        {"largest position of one sequence", true, 8, 0x7fffffffu, "invalid position 2147483647"},
        {"v_trans", false, data_off, 1, "incompatible V transposition"},
        {"layer count", false, data_off + 4, 3, "mismatched layer count (3 instead of 2)"},
        {"key rotation", false, data_off + 8, 64, "incompatible key rotation (64 instead of 0)"},
        {"value rotation", false, data_off + 12, 64, "incompatible value rotation (64 instead of 0)"},
        {"key type", false, data_off + 16, 0, "mismatched key type (1 != 0, layer 0)"},
        {"key row size", false, data_off + 20, 9, "mismatched key row size (8 != 9, layer 0)"},
        {"agnostic cell", true, 12, 2, "invalid seq_id-agnostic kv cell"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> bad = r.one_seq ? seq1 : whole;
        put_u32(bad, r.off, r.value);
        auto b = f.make();
        place(*b, seq_run(1, 0, 3));
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        buffer_reader rd(bad);
        try {
            b->state_read(rd, r.one_seq ? 1 : -1);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // The stream count is checked before anything is cleared, so sequence 1 keeps its
            // position 2. The other fields fail later, when the old content has already been given
            // up.
            if (r.off == 0) {
                EXPECT_STREQ(e.what(), "n_stream mismatch");
                EXPECT_EQ(b->seq_pos_max(1), 2);
            } else {
                EXPECT_STREQ(e.what(), "failed to restore kv cache");
                EXPECT_EQ(b->seq_pos_max(1), -1);
            }
        }
        if (*r.message) {
            EXPECT_TRUE(has_line(log.lines, r.message)) << (log.lines.empty() ? "" : log.lines[0]);
        }
    }
}

TEST(KvState, MirroredLayoutWithAnOccupiedCell) {
    state_fixture f(state_opts());
    auto a = f.make();
    fill_data(*a, 1);
    place(*a, seq_run(0, 0, 3));
    const auto seq0 = dump(*a, 0);

    auto b = f.make();
    fill_data(*b, 9);
    place(*b, seq_run(1, 0, 2));  // cells 0 and 1
    // A K row is 8 bytes, so offset 8 is the row of cell 1, the occupied cell named by the mirror
    // below.
    std::vector<uint8_t> k1(8);
    ovra_backend_tensor_get(b->get_layers()[0].k, k1.data(), 8, 8);
    slot_info_vec_t mirror(1);
    mirror[0].strm = {0};
    // Entry i is the cell for the i-th saved position. Cells 4 and 5 are free, but 1 belongs to
    // sequence 1, so the layout as a whole must be refused and that row left alone.
    mirror[0].idxs = {{4, 1, 5}};
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    buffer_reader r(seq0);
    EXPECT_THROW(b->state_read_mirrored(r, 0, 0, nullptr, &mirror), std::runtime_error);
    EXPECT_TRUE(has_line(log.lines, "cell 1 of the mirrored slot layout is not free"));
    EXPECT_TRUE(b->get_stream_cells(0).seq_has(1, 1));
    std::vector<uint8_t> after(8);
    ovra_backend_tensor_get(b->get_layers()[0].k, after.data(), 8, 8);
    EXPECT_EQ(after, k1);

    // a free mirror places the cells exactly there
    mirror[0].idxs = {{6, 9, 4}};
    slot_info_vec_t out;
    buffer_reader r2(seq0);
    b->state_read_mirrored(r2, 0, 0, &out, &mirror);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].idxs[0], (std::vector<uint32_t>{6, 9, 4}));
    // Position 1 is the second saved cell, and the second entry of the mirror is 9.
    EXPECT_EQ(b->get_stream_cells(0).pos_get(9), 1);
}

// Random corruption anywhere: the restore succeeds or throws, nothing else.
TEST(KvState, RandomCorruptionNeverEndsTheProcess) {
    state_fixture f(state_opts(true));
    auto a = f.make();
    populate(*a);
    const auto whole = dump(*a);
    const auto seq0 = dump(*a, 0);
    // A fixed seed repeats the same damage on each run with the same standard library, so a
    // failing round can be reproduced.
    std::mt19937 rng(11);
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    for (int round = 0; round < 300; round++) {
        const bool one = round % 2 == 1;
        std::vector<uint8_t> bad = one ? seq0 : whole;
        // Overwrites one to three bytes; even rounds damage the whole state, odd rounds that of
        // sequence 0.
        for (int k = 0; k < 1 + round % 3; k++) {
            bad[std::uniform_int_distribution<size_t>(0, bad.size() - 1)(rng)] = uint8_t(rng());
        }
        auto b = f.make();
        place(*b, seq_run(1, 0, 2));
        buffer_reader r(bad);
        try {
            b->state_read(r, one ? 0 : -1);
        } catch (const std::exception&) {
        }
        // whatever happened, the bookkeeping is consistent
        const murel_kv_cells& c = b->get_stream_cells(0);
        for (uint32_t i = 0; i < c.size(); i++) {
            // An empty cell that still listed a sequence would mean a restore stopped between the
            // two updates.
            if (c.is_empty(i)) {
                ASSERT_EQ(c.seq_count(i), 0u);
            }
        }
    }
}

}  // namespace

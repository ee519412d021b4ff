// Graph inputs filled from the KV cells: KQ masks against a direct
// construction, destination rows, relative positions and pooled attention.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "kv_test_util.h"
#include "ovra-alloc.h"

using namespace kvtest;

namespace {

// Tensors in one CPU buffer, so that the fillers see host memory.
struct host_tensors {
    ovra_context* ctx;
    // Stays null until alloc(), and the destructor then has just the context to free.
    ovra_backend_buffer_t buf = nullptr;
    host_tensors() {
        ovra_init_params p = {ovra_tensor_overhead() * 8, nullptr, true};
        ctx = ovra_init(p);
    }
    ~host_tensors() {
        if (buf) ovra_backend_buffer_free(buf);
        ovra_free(ctx);
    }
    // Creates a header without memory. Tensors have to be made before alloc(), which gives memory
    // to those that exist at that moment.
    ovra_tensor* make(ovra_type t, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return ovra_new_tensor_4d(ctx, t, ne0, ne1, ne2, ne3);
    }
    void alloc() { buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type()); }
};

// Marks a hidden cell: added to an attention score, it gives a weight of zero after softmax.
const float NINF = -std::numeric_limits<float>::infinity();

std::vector<float> read_mask(const ovra_tensor* t) {
    std::vector<float> v(size_t(ovra_nelements(t)));
    for (size_t i = 0; i < v.size(); i++) {
        // Half floats hold zero, infinity and small whole numbers exactly, so the tests can
        // compare masks with ==.
        v[i] = t->type == OVRA_TYPE_F16 ? ovra_fp16_to_fp32(static_cast<const uint16_t*>(t->data)[i])
                                        : static_cast<const float*>(t->data)[i];
    }
    return v;
}

// The mask of one micro-batch built cell by cell from the visibility rules.
std::vector<float> direct_mask(const murel_kv_cache& kv, const murel_ubatch& ub, const murel_hparams& hp,
                               int64_t n_kv, bool causal, bool seq_first) {
    std::vector<float> out(size_t(n_kv) * ub.n_tokens);
    const bool alibi = hp.f_max_alibi_bias > 0;
    const uint32_t N = kv.get_n_swa();
    for (uint32_t i = 0; i < ub.n_tokens; i++) {
        // A token is judged by its first sequence only.
        const murel_seq_id seq = ub.seq_id[i][0];
        uint32_t t = i;
        // Becomes the sequence's lowest position in the micro-batch, used by the non-causal type 2
        // rule.
        murel_pos pmin = INT32_MAX;
        for (uint32_t k = 0; k < ub.n_tokens; k++) {
            if (ub.seq_id[k][0] != seq) continue;
            if (seq_first && k < t) t = k;
            pmin = std::min(pmin, ub.pos[k]);
        }
        if (seq_first) {
            for (uint32_t k = 0; k < ub.n_tokens; k++) {
                if (ub.seq_id[k][0] == seq) {
                    t = k;
                    break;
                }
            }
        }
        // With seq_first, t is the sequence's first token, so all its rows share one position and
        // one y, x pair; otherwise t is i.
        const murel_pos p1 = ub.pos[t];
        const murel_kv_cells& cells = kv.get_seq_cells(seq);
        for (int64_t j = 0; j < n_kv; j++) {
            // Hidden unless shown otherwise: empty cells and cells of other sequences keep this
            // value.
            float v = NINF;
            const uint32_t c = uint32_t(j);
            if (!cells.is_empty(c) && cells.seq_has(c, seq)) {
                const murel_pos p0 = cells.pos_get(c);
                bool hidden = causal && p0 > p1;
                // Cells at the same position are ordered by y, then x, and those after the token
                // are hidden. A token at y 1, x 5 sees (1, 3) but neither (1, 9) nor (2, 0).
                if (causal && ub.n_pos >= 3 && p0 == p1) {
                    const auto& e = cells.extra_get(c);
                    // Positions are stored plane by plane, so y and x lie one and two times
                    // n_tokens further on.
                    const murel_pos y = ub.pos[t + ub.n_tokens], x = ub.pos[t + 2 * ub.n_tokens];
                    hidden = hidden || e.y > y || (e.y == y && e.x > x);
                }
                bool win = true;
                // Type 2 applies the window only to cells from before the micro-batch's part of
                // the sequence.
                if (!causal && hp.non_causal_type == 2) win = p0 < pmin;
                if (win) {
                    const int32_t d = p1 - p0;
                    switch (kv.get_swa_type()) {
                        // With N = 2 and p1 = 3, positions 2 and 3 pass. Later positions give a
                        // negative distance and pass too, so hiding them is left to the causal
                        // rule.
                        case MUREL_SWA_TYPE_STANDARD: hidden = hidden || !(d < int32_t(N)); break;
                        // Visible from the start of the token's chunk: N = 4 and p1 = 5 give 4 *
                        // (5 / 4) = 4.
                        case MUREL_SWA_TYPE_CHUNKED: hidden = hidden || !(p0 >= int32_t(N * (uint32_t(p1) / N))); break;
                        case MUREL_SWA_TYPE_SYMMETRIC:
                            // Half the window on either side: N = 4 and p1 = 5 show positions 3 to
                            // 7.
                            hidden = hidden || !(-int32_t(N / 2) <= d && d <= int32_t(N / 2));
                            break;
                        default: break;
                    }
                }
                // The ALiBi value is the plain negative distance; the maximum bias in the
                // parameters only switches it on.
                if (!hidden) v = alibi ? -float(std::abs(p1 - p0)) : 0.0f;
            }
            out[size_t(i) * size_t(n_kv) + size_t(j)] = v;
        }
    }
    return out;
}

std::vector<float> fill(const murel_kv_cache& kv, const murel_ubatch& ub, int64_t n_kv, ovra_type type,
                        bool causal_attn, bool seq_first = false) {
    host_tensors h;
    murel_kv_attn_mask m;
    // One row per token. m.rows is not set, so column j stands for cell j.
    m.kq_mask = h.make(type, n_kv, ub.n_tokens);
    m.use_seq_first_pos = seq_first;
    h.alloc();
    kv.set_input_kq_mask(m, &ub, causal_attn);
    // The values are copied out, since h frees the tensor on return.
    return read_mask(m.kq_mask);
}

struct mask_fixture {
    kv_model m;
    std::unique_ptr<murel_kv_cache> kv;
    explicit mask_fixture(kv_opts o) : m(o) { kv = m.cache(o); }
};

kv_opts mask_opts(int32_t swa_type = MUREL_SWA_TYPE_NONE, uint32_t n_swa = 0) {
    kv_opts o;
    o.kv_size = 8;
    o.n_seq_max = 2;
    o.swa_type = swa_type;
    o.n_swa = n_swa;
    return o;
}

TEST(KvMask, CausalRowsAndAlibi) {
    mask_fixture f(mask_opts());
    place(*f.kv, seq_run(0, 0, 4));
    place(*f.kv, seq_run(1, 0, 1));  // another sequence's cell
    const murel_ubatch ub = seq_run(0, 2, 2);
    // Columns 0 to 3 hold positions 0 to 3, column 4 belongs to sequence 1 and column 5 is empty.
    // The tokens sit at positions 2 and 3, so the first row is hidden one column earlier.
    auto v = fill(*f.kv, ub, 6, OVRA_TYPE_F32, true);
    EXPECT_EQ(v, (std::vector<float>{0, 0, 0, NINF, NINF, NINF, 0, 0, 0, 0, NINF, NINF}));
    // The fill reads the parameter at call time, so a change after the cache was made takes
    // effect.
    f.m.model.hparams.f_max_alibi_bias = 8.0f;
    v = fill(*f.kv, ub, 6, OVRA_TYPE_F16, true);
    EXPECT_EQ(v, (std::vector<float>{-2, -1, 0, NINF, NINF, NINF, -3, -2, -1, 0, NINF, NINF}));
    // every row of a sequence sees what its first token sees
    f.m.model.hparams.f_max_alibi_bias = 0.0f;
    v = fill(*f.kv, ub, 6, OVRA_TYPE_F32, true, true);
    // The second token is held to position 2 and does not even see its own cell.
    EXPECT_EQ(v, (std::vector<float>{0, 0, 0, NINF, NINF, NINF, 0, 0, 0, NINF, NINF, NINF}));
}

TEST(KvMask, WindowRules) {
    struct row {
        int32_t type;
        uint32_t n;
        bool causal;
        murel_pos p1;
        std::vector<murel_pos> visible;
    };
    // The symmetric row is not causal, because the causal rule would hide positions 6 and 7.
    const row rows[] = {{MUREL_SWA_TYPE_STANDARD, 2, true, 3, {2, 3}},
                        {MUREL_SWA_TYPE_CHUNKED, 4, true, 5, {4, 5}},
                        {MUREL_SWA_TYPE_SYMMETRIC, 4, false, 5, {3, 4, 5, 6, 7}}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.type);
        mask_fixture f(mask_opts(r.type, r.n));
        // Cell p holds position p, so a column number can be read as a position.
        place(*f.kv, seq_run(0, 0, 8));
        const auto v = fill(*f.kv, seq_run(0, r.p1, 1), 8, OVRA_TYPE_F32, r.causal);
        for (murel_pos p = 0; p < 8; p++) {
            const bool vis = std::find(r.visible.begin(), r.visible.end(), p) != r.visible.end();
            EXPECT_EQ(v[size_t(p)], vis ? 0.0f : NINF) << "position " << p;
        }
    }
}

TEST(KvMask, NonCausalTypes) {
    // type 1: the full cache is causal, the window cache is not; type 3 the reverse
    for (int32_t type : {1, 3}) {
        for (int32_t swa : {MUREL_SWA_TYPE_NONE, MUREL_SWA_TYPE_SYMMETRIC}) {
            // A window of 16 is wider than the four positions, so the last column depends on
            // causality alone.
            mask_fixture f(mask_opts(swa, 16));
            f.m.model.hparams.non_causal_type = type;
            place(*f.kv, seq_run(0, 0, 4));
            // The token at position 1 and the cell at position 3: hidden if the fill is causal,
            // visible if not.
            const auto v = fill(*f.kv, seq_run(0, 1, 1), 4, OVRA_TYPE_F32, false);
            const bool causal = (type == 1) == (swa == MUREL_SWA_TYPE_NONE);
            EXPECT_EQ(v[3], causal ? NINF : 0.0f) << type << " " << swa;
        }
    }
    // type 2: cells from the sequence's first position in the micro-batch ignore the window
    kv_opts o = mask_opts(MUREL_SWA_TYPE_SYMMETRIC, 2);
    o.kv_size = 16;
    mask_fixture f(o);
    f.m.model.hparams.non_causal_type = 2;
    place(*f.kv, seq_run(0, 97, 8));  // positions 97..104
    // The lowest position in the micro-batch is 100 and half the window is 1. Of the earlier cells
    // only 99 is near enough, so 97 and 98 are hidden; 100 to 104 are visible, although 102 and
    // later lie outside the window.
    const auto v = fill(*f.kv, seq_run(0, 100, 1), 8, OVRA_TYPE_F32, false);
    EXPECT_EQ(v, (std::vector<float>{NINF, NINF, 0, 0, 0, 0, 0, 0}));
}

TEST(KvMask, TwoDimensionalTies) {
    mask_fixture f(mask_opts());
    // cells at position 5 with (y, x) = (2, 0), (1, 9), (1, 3)
    ubatch_spec s;
    // Three planes of three values: positions, then y, then x.
    s.pos = {5, 5, 5, 2, 1, 1, 0, 9, 3};
    s.seqs = {{0}, {0}, {0}};
    s.n_pos = 3;
    place(*f.kv, make_ubatch(s));
    ubatch_spec t;
    t.pos = {5, 1, 5};  // token at 5 with y 1, x 5
    t.seqs = {{0}};
    t.n_pos = 3;
    const auto v = fill(*f.kv, make_ubatch(t), 3, OVRA_TYPE_F32, true);
    EXPECT_EQ(v, (std::vector<float>{NINF, NINF, 0}));
}

TEST(KvMask, KvRowsSelectColumns) {
    kv_opts o = mask_opts();
    o.kv_size = 16;
    mask_fixture f(o);
    // The sequences alternate so that the cells of sequence 0, numbers 5 and 7, are not adjacent.
    place(*f.kv, seq_run(1, 0, 5));
    place(*f.kv, seq_run(0, 0, 1));  // cell 5
    place(*f.kv, seq_run(1, 5, 1));
    place(*f.kv, seq_run(0, 1, 1));  // cell 7
    host_tensors h;
    murel_kv_attn_mask m;
    // Four columns for two matching cells: the columns left over get row -1 and are masked.
    m.kq_mask = h.make(OVRA_TYPE_F16, 4, 1);
    m.rows = h.make(OVRA_TYPE_I32, 4, 1);
    h.alloc();
    const murel_ubatch ub = seq_run(0, 2, 1);
    f.kv->set_input_kq_mask(m, &ub, true);
    const int32_t* rows = static_cast<const int32_t*>(m.rows->data);
    EXPECT_EQ(std::vector<int32_t>(rows, rows + 4), (std::vector<int32_t>{5, 7, -1, -1}));
    EXPECT_EQ(read_mask(m.kq_mask), (std::vector<float>{0, 0, NINF, NINF}));
}

// Random caches and micro-batches: every fill variant equals the direct construction.
TEST(KvMask, AllVariantsMatchDirectConstruction) {
    std::mt19937 rng(5);
    // Both bounds are included.
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int32_t swa_types[] = {MUREL_SWA_TYPE_NONE, MUREL_SWA_TYPE_STANDARD, MUREL_SWA_TYPE_CHUNKED,
                                 MUREL_SWA_TYPE_SYMMETRIC};
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        kv_opts o;
        o.kv_size = 64;
        o.n_seq_max = 3;
        // The window type changes each round, the ALiBi switch every 4 and the non-causal type
        // every 8, so the first 16 rounds meet all 16 combinations.
        o.swa_type = swa_types[round % 4];
        o.n_swa = uint32_t(rnd(2, 6));
        mask_fixture f(o);
        murel_hparams& hp = f.m.model.hparams;
        hp.f_max_alibi_bias = (round / 4) % 2 ? 8.0f : 0.0f;
        hp.non_causal_type = (round / 8) % 2 ? 2 : 0;
        const bool two_d = round % 5 == 0;
        // history: runs of each sequence at random positions
        for (int k = 0; k < 6; k++) {
            ubatch_spec s;
            const murel_seq_id q = rnd(0, 2);
            const murel_pos p0 = rnd(0, 20);
            const int n = rnd(1, 6);
            s.n_pos = two_d ? 3 : 1;
            for (int i = 0; i < n; i++) s.seqs.push_back({q});
            for (int plane = 0; plane < int(s.n_pos); plane++) {
                // Plane 0 counts up through the run. The other planes draw from 0 to 3, which
                // makes ties and near ties common.
                for (int i = 0; i < n; i++) s.pos.push_back(plane == 0 ? p0 + i : rnd(0, 3));
            }
            // The history takes at most 6 * 6 = 36 cells and the micro-batch 9 more, so 64 cells
            // are enough in every round.
            place(*f.kv, make_ubatch(s));
        }
        // micro-batch mixing sequences, with repeated positions
        ubatch_spec s;
        s.n_pos = two_d ? 3 : 1;
        const int n = rnd(2, 9);
        for (int i = 0; i < n; i++) s.seqs.push_back({murel_seq_id(rnd(0, 2))});
        for (int plane = 0; plane < int(s.n_pos); plane++) {
            for (int i = 0; i < n; i++) s.pos.push_back(plane == 0 ? rnd(0, 30) : rnd(0, 3));
        }
        const murel_ubatch ub = make_ubatch(s);
        // Placed before the fill, so the mask also covers the micro-batch's own cells.
        place(*f.kv, ub);
        for (bool causal : {true, false}) {
            for (bool first : {false, true}) {
                for (ovra_type t : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
                    // 64 columns span the whole cache, empty cells included.
                    const auto got = fill(*f.kv, ub, 64, t, causal, first);
                    const auto want = direct_mask(*f.kv, ub, hp, 64, causal, first);
                    // Exact comparison works for F16 too: distances stay at 30 or below and are
                    // whole numbers.
                    ASSERT_EQ(got, want) << "causal " << causal << " first " << first << " type " << int(t);
                }
            }
        }
    }
}

TEST(KvInputs, DestinationRows) {
    kv_opts o;
    o.unified = false;
    o.n_seq_max = 2;
    o.kv_size = 1024;
    kv_model m(o);
    auto kv = m.cache(o);
    // The slot is written by hand, so the indices follow from it alone and no cell needs to be in
    // use.
    slot_info si;
    si.s0 = 0;
    si.s1 = 1;
    si.strm = {0, 1};
    si.idxs = {{3, 4}, {7, 8}};
    const murel_ubatch ub = seq_run(0, 0, 4);
    host_tensors h;
    ovra_tensor* k = h.make(OVRA_TYPE_I64, 4);
    h.alloc();
    kv->set_input_k_idxs(k, &ub, si);
    const int64_t* d = static_cast<const int64_t*>(k->data);
    // Tokens are dealt out stream by stream. Stream 1 starts at row 1024, so its cells 7 and 8
    // become 1031 and 1032.
    EXPECT_EQ(std::vector<int64_t>(d, d + 4), (std::vector<int64_t>{3, 4, 1031, 1032}));

    kv_opts t;
    t.v_trans = true;
    t.n_embd = 4;
    t.n_head = 2;
    t.n_head_kv = 1;  // V width 2
    kv_model mt(t);
    // The cell count is taken from the options given to cache(), so it can be set after the model
    // is built.
    t.kv_size = 16;
    auto kvt = mt.cache(t);
    slot_info one;
    one.strm = {0};
    one.idxs = {{5}};
    const murel_ubatch ub1 = seq_run(0, 0, 1);
    host_tensors hv;
    ovra_tensor* v = hv.make(OVRA_TYPE_I64, 2);
    hv.alloc();
    kvt->set_input_v_idxs(v, &ub1, one);
    const int64_t* dv = static_cast<const int64_t*>(v->data);
    // One index per V element, each a stream length apart: 0 * 16 + 5 and 1 * 16 + 5.
    EXPECT_EQ(std::vector<int64_t>(dv, dv + 2), (std::vector<int64_t>{5, 21}));
}

TEST(KvInputs, RelativePositionsAndBuckets) {
    kv_opts o;
    o.kv_size = 4;
    kv_model m(o);
    auto kv = m.cache(o);
    ubatch_spec s;
    s.pos = {15, 12, 25};
    s.seqs = {{0}, {0}, {0}};
    place(*kv, make_ubatch(s));
    const murel_ubatch ub = seq_run(0, 20, 1);
    host_tensors h;
    ovra_tensor* rel = h.make(OVRA_TYPE_I32, 4, 1);
    ovra_tensor* bkt = h.make(OVRA_TYPE_I32, 4, 1);
    h.alloc();
    kv->set_input_rel_pos(rel, &ub, 8);
    const int32_t* r = static_cast<const int32_t*>(rel->data);
    // Positions 15 and 12 are 5 and 8 back. The cell at 25 lies ahead of the token and the last
    // cell is empty; both get the limit of 8.
    EXPECT_EQ(std::vector<int32_t>(r, r + 4), (std::vector<int32_t>{5, 8, 8, 8}));

    m.model.hparams.n_rel_attn_bkts = 32;
    kv->set_input_pos_bucket(bkt, &ub);
    const int32_t* b = static_cast<const int32_t*>(bkt->data);
    // x - y = -5, -8, 5, -21: unidirectional buckets count only the past
    EXPECT_EQ(b[0], 5);
    EXPECT_EQ(b[1], 8);
    // A cell ahead of the token falls in bucket 0.
    EXPECT_EQ(b[2], 0);
    // An empty cell is treated as position -1, which is 21 back.
    EXPECT_EQ(b[3], murel_relative_position_bucket(-1, 20, 32, false));
    EXPECT_EQ(murel_relative_position_bucket(0, 100, 32, false), 30);  // 16 + ln(6.25) * 16 / ln(8) = 30.1
    // Past the logarithmic range the result is held at the last bucket.
    EXPECT_EQ(murel_relative_position_bucket(0, 1000, 32, false), 31);
    // In both directions the 32 buckets split into halves of 16; a positive distance of 7 lands in
    // the second half.
    EXPECT_EQ(murel_relative_position_bucket(10, 3, 32, true), 16 + 7);
}

TEST(KvInputs, PooledAttention) {
    kv_opts o;
    o.kv_size = 16;
    o.n_seq_max = 2;
    kv_model m(o);
    auto kv = m.cache(o);
    place(*kv, seq_run(0, 0, 10));
    const uint32_t kpool = 4;
    // Fills the four inputs for one token at position p in the given cell and copies them out
    // before the host buffer is freed.
    auto run = [&](murel_pos p, uint32_t cell, std::vector<int32_t>& pidx, std::vector<float>& mask,
                   std::vector<int32_t>& tail) {
        host_tensors h;
        ovra_tensor* a = h.make(OVRA_TYPE_I32, kpool, 3);
        ovra_tensor* b = h.make(OVRA_TYPE_I32, 3);
        ovra_tensor* c = h.make(OVRA_TYPE_F16, 3, 1);
        ovra_tensor* d = h.make(OVRA_TYPE_I32, kpool, 1);
        h.alloc();
        slot_info si;
        si.strm = {0};
        si.idxs = {{cell}};
        const murel_ubatch ub = seq_run(0, p, 1);
        kv->set_input_pool_masks(a, b, c, d, &ub, kpool, si, 16);
        pidx.assign(static_cast<int32_t*>(a->data), static_cast<int32_t*>(a->data) + 12);
        mask = read_mask(c);
        tail.assign(static_cast<int32_t*>(d->data), static_cast<int32_t*>(d->data) + 4);
    };
    std::vector<int32_t> pidx, tail;
    std::vector<float> mask;
    run(9, 9, pidx, mask, tail);
    // At position 9 the pools of positions 0 to 3 and 4 to 7 are complete. The third is not, so
    // its indices stay 0 and its mask entry is -inf.
    EXPECT_EQ(pidx, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0}));
    EXPECT_EQ(mask, (std::vector<float>{0, 0, NINF}));
    // The tail lists the cells of the unfinished pool, 8 and 9, and repeats the token's own cell
    // to fill the four places.
    EXPECT_EQ(tail, (std::vector<int32_t>{8, 9, 9, 9}));
    run(5, 5, pidx, mask, tail);
    // Cells up to position 9 are in use, yet for a token at 5 the second pool reaches into the
    // future and is masked.
    EXPECT_EQ(mask, (std::vector<float>{0, NINF, NINF}));
    EXPECT_EQ(tail, (std::vector<int32_t>{4, 5, 5, 5}));
}

}  // namespace

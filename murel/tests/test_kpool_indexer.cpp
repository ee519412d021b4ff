// The pooled-key sparse indexer over the hybrid memory with an indexer cache:
// several micro-batches of two sequences of different lengths decoded layer
// by layer, the selection masks of the fused and both unfused paths against
// a NumPy reference, and the input's bookkeeping and reuse.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "graph_test_util.h"
#include "models/kpool-indexer.h"
#include "memory_test_util.h"

using graphtest::graph_run;

namespace {

// E is the embedding width, C the indexer's head size and H its number of heads, as set in the
// model below. LQ is the input width of the query projection.
constexpr int64_t E = 8, C = 4, H = 2, LQ = 6;
constexpr int IL = 2;  // the layer with an indexer cache

// Four layers, 0 and 2 attention, 1 and 3 recurrent; random indexer weights on layer 2.
struct kpool_model : graphtest::cpu_model {
    murel_kpool::kpool_indexer_weights w;
    // Keeps each weight's tensor with its shape, so that the values can be generated again by name
    // for the model and for the reference.
    std::map<std::string, std::pair<ovra_tensor*, std::vector<int64_t>>> named;
    uint32_t kpool;

    explicit kpool_model(uint32_t kp) : kpool(kp) {
        memtest::set_recurrent_layers(model.hparams, 4);
        model.arch = LLM_ARCH_GLM5_NEXT;
        murel_hparams& hp = model.hparams;
        hp.n_embd = E;
        hp.indexer_head_size = C;
        hp.indexer_n_head = H;
        hp.indexer_kpool = kp;
        hp.indexer_hybrid_n_blocks = 3;
        // The reference script is called with the same 1e-5; the two must change together.
        hp.f_norm_eps = 1e-5f;
        auto mk = [&](const std::string& n, std::vector<int64_t> ne) {
            ovra_tensor* t = add(n, ne);
            named[n] = {t, ne};
            return t;
        };
        w.attn_q_b = mk("attn_q_b", {LQ, C * H});
        w.attn_k = mk("attn_k", {E, C});
        w.k_norm = mk("k_norm", {C});
        w.k_norm_b = mk("k_norm_b", {C});
        w.gate = mk("gate", {E, C});
        w.ape = mk("ape", {C, int64_t(kp)});
        w.proj = mk("proj", {E, H});
        allocate();
        // Values are set in a second pass because the tensors have no memory until allocate() has
        // run.
        for (auto& kv : named) set(kv.second.first, values(kv.first));
    }
    std::vector<float> values(const std::string& n) const {
        const auto& e = named.at(n);
        size_t sz = 1;
        for (int64_t d : e.second) sz *= size_t(d);
        // The seed comes from the name, so repeated calls within one process return the same
        // numbers. That is how the model and NumPy get identical weights without storing them.
        return graphtest::random_values(sz, uint32_t(std::hash<std::string>()(n) & 0xffff), 1.0f);
    }
    void put(graphtest::numpy& np) const {
        for (const auto& kv : named) {
            const std::vector<int64_t>& ne = kv.second.second;
            // Dimensions are reversed because ne[0] runs fastest here, while in NumPy the last
            // axis does. For example attn_q_b with {6, 8} becomes an array of shape (8, 6).
            np.put("w_" + kv.first, values(kv.first), std::vector<int64_t>(ne.rbegin(), ne.rend()));
        }
    }
};

// The table of cases further down fills this struct by position, so reordering the fields or
// inserting one would silently change what those cases test.
struct selection_opts {
    bool fused = false;
    bool sel_mask = true;  // unfused padding marks from the memory, else from the scores
    bool flash = false;
    bool select_tail = true;
    uint32_t top_k = 4;
};

// What one decode recorded per token: its sequence, position, cell and mask row.
struct record {
    std::vector<int> seq, pos, cell;
    std::vector<std::vector<float>> x, qr, mask;
    // One entry per micro-batch, unlike the vectors above, which have one per token.
    std::vector<uint32_t> n_sel, n_new_g;
};

// Splits the batch into micro-batches, and for each one applies the memory context, builds and
// computes the indexer graph and appends the results to rec. The seed moves on with each random
// input, so a second call continues both the record and the number sequence.
void decode_batch(kpool_model& m, murel_memory_hybrid_idx& mem, const murel_batch_ext& b, uint32_t n_ubatch,
                  const selection_opts& o, record& rec, uint32_t& seed) {
    murel_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(b, nullptr, false));
    murel_memory_context_ptr ctx = mem.init_batch(balloc, n_ubatch, false);
    ASSERT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
    auto& c = static_cast<murel_memory_hybrid_idx_context&>(*ctx);
    murel_cparams cp;
    cp.fused_top_k_mask = o.fused;
    cp.flash_attn = o.flash;
    // A successful context has at least one micro-batch, so the test for more comes at the end.
    // apply() precedes the graph, which reads the state of the current micro-batch.
    do {
        ASSERT_TRUE(c.apply());
        const murel_ubatch& ub = c.get_ubatch();
        const int64_t T = ub.n_tokens;
        graph_run run(m.model, ub, cp, nullptr, nullptr, &c);
        murel_kpool::kpool_input_opts io;
        io.top_k = o.top_k;
        io.select_tail = o.select_tail;
        io.sel_mask = o.sel_mask;
        murel_kpool::llm_graph_input_kpool* inp = murel_kpool::build_inp_kpool(*run.g, &c, m.kpool, io);
        // The separate padding mask exists only on the unfused path, and there only when it is
        // asked for.
        EXPECT_EQ(inp->sel_mask != nullptr, o.sel_mask && !o.fused);
        ovra_tensor* x = run.input(OVRA_TYPE_F32, {E, T});
        ovra_tensor* qr = run.input(OVRA_TYPE_F32, {LQ, T});
        ovra_tensor* sel = murel_kpool::build_kpool_indexer(*run.g, x, qr, m.w, inp, IL);
        EXPECT_EQ(sel->type, o.flash ? OVRA_TYPE_F16 : OVRA_TYPE_F32);
        ASSERT_EQ(sel->ne[0], int64_t(inp->n_kv));
        ASSERT_EQ(sel->ne[1], T);
        // With flash attention the selection is F16. The cast gives both cases one type, so
        // get_f32 can read the result.
        ovra_tensor* out = ovra_cast(run.ctx(), sel, OVRA_TYPE_F32);
        const std::vector<float> xv = graphtest::random_values(size_t(E * T), seed++);
        const std::vector<float> qv = graphtest::random_values(size_t(LQ * T), seed++);
        ovra_set_output(inp->k_idxs);  // read back below: the allocator must not reuse it
        run.compute(out, {{x, xv}, {qr, qv}});
        const std::vector<float> mv = graphtest::get_f32(out);
        std::vector<int64_t> cells(static_cast<size_t>(T));
        ovra_backend_tensor_get(inp->k_idxs, cells.data(), 0, cells.size() * sizeof(int64_t));
        for (int64_t t = 0; t < T; t++) {
            rec.seq.push_back(ub.seq_id[t][0]);
            rec.pos.push_back(ub.pos[t]);
            rec.cell.push_back(int(cells[size_t(t)]));
            rec.x.emplace_back(xv.begin() + t * E, xv.begin() + (t + 1) * E);
            rec.qr.emplace_back(qv.begin() + t * LQ, qv.begin() + (t + 1) * LQ);
            // Rows are cut with this micro-batch's n_kv, so their lengths may differ across the
            // record.
            rec.mask.emplace_back(mv.begin() + t * inp->n_kv, mv.begin() + (t + 1) * inp->n_kv);
        }
        rec.n_sel.push_back(inp->n_sel);
        rec.n_new_g.push_back(inp->n_new_g);
    } while (c.next());
}

// Sequence 0 with 7 tokens and sequence 1 with 3, then 3 and 2 more, in micro-batches of 4.
record run_selection(kpool_model& m, const selection_opts& o) {
    // Set before the memory is built, so that the memory and the graphs see the same options.
    m.model.hparams.indexer_top_k = o.top_k;
    m.model.hparams.indexer_kpool_select_tail = o.select_tail;
    murel_memory_hybrid_idx mem(m.model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, 32, 0, MUREL_SWA_TYPE_NONE,
                                OVRA_TYPE_F32, OVRA_TYPE_F32, 2, 2, 0, false, false, true, nullptr, nullptr,
                                [](int32_t il) { return il == IL; });
    record rec;
    // The same start value for each run. Runs with different options therefore get identical
    // inputs, which allows their masks to be compared with each other.
    uint32_t seed = 100;
    auto two = [](int n0, int p0, int n1, int p1) {
        murel_batch_ext b = memtest::make_batch({0}, n0, p0);
        murel_batch_ext b1 = memtest::make_batch({1}, n1, p1);
        b.entries.insert(b.entries.end(), b1.entries.begin(), b1.entries.end());
        return b;
    };
    // The first batch leaves pools unfinished. With a pool size of 2, sequence 0 stops at position
    // 6 and sequence 1 at position 2, so the pools {6, 7} and {2, 3} are completed by the second
    // batch from keys stored earlier.
    decode_batch(m, mem, two(7, 0, 3, 0), 4, o, rec, seed);
    decode_batch(m, mem, two(3, 7, 2, 3), 4, o, rec, seed);
    return rec;
}

// Per token the sorted open cells of its mask row; every other entry must be -inf.
std::vector<std::vector<int>> open_cells(const record& r) {
    std::vector<std::vector<int>> out;
    for (const auto& row : r.mask) {
        std::vector<int> o;
        for (size_t k = 0; k < row.size(); k++) {
            if (row[k] == 0.0f) {
                o.push_back(int(k));
            } else {
                // An entry that is neither zero nor minus infinity fails, and so does NaN. Columns
                // are visited in ascending order, so the list comes out sorted.
                EXPECT_TRUE(std::isinf(row[k]) && row[k] < 0) << "col " << k << " = " << row[k];
            }
        }
        out.push_back(o);
    }
    return out;
}

// Hands the weights and the recorded inputs of the whole run to the reference, which selects for
// all tokens in one go. The decoded masks, made piece by piece through the cache, must open the
// same cells.
void expect_matches_reference(const kpool_model& m, const record& r, const selection_opts& o) {
    graphtest::numpy np;
    m.put(np);
    const size_t N = r.seq.size();
    std::vector<float> xs, qs;
    for (size_t t = 0; t < N; t++) {
        xs.insert(xs.end(), r.x[t].begin(), r.x[t].end());
        qs.insert(qs.end(), r.qr[t].begin(), r.qr[t].end());
    }
    np.put("X", xs, {int64_t(N), E});
    np.put("QR", qs, {int64_t(N), LQ});
    np.put("SEQ", r.seq, {int64_t(N)});
    np.put("POS", r.pos, {int64_t(N)});
    np.put("CELL", r.cell, {int64_t(N)});
    std::ostringstream body;
    // The script returns a table with 32 columns, the cache size used in run_selection, in which
    // unused places stay at -1. It also returns a flag for each token whose choice is too close to
    // call.
    body << "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR "/murel/tests')\nimport kpool_ref as R\n"
         << "W = {'attn_q_b': w_attn_q_b, 'attn_k': w_attn_k, 'k_norm': w_k_norm, 'k_norm_b': w_k_norm_b, "
            "'gate': w_gate, 'ape': w_ape, 'proj': w_proj}\n"
         << "sel, amb = R.select(W, X, QR, SEQ.astype(int), POS.astype(int), CELL.astype(int), " << C << ", " << H
         << ", " << m.kpool << ", " << o.top_k << ", " << (o.select_tail ? "True" : "False") << ", 1e-5)\n"
         << "open = np.full((" << N << ", 32), -1.0)\n"
         << "for t, s in enumerate(sel):\n    open[t, :len(s)] = s\n"
         << "amb = np.array(amb, dtype=float)\n";
    auto res = np.run(body.str(), {"open", "amb"});
    ASSERT_EQ(res["amb"].size(), N);
    const std::vector<std::vector<int>> got = open_cells(r);
    int compared = 0;
    for (size_t t = 0; t < N; t++) {
        // In a near tie, rounding may decide which pool wins, so such tokens are left out of this
        // comparison.
        if (res["amb"][t] != 0.0) continue;
        std::vector<int> want;
        for (size_t k = 0; k < 32; k++) {
            if (res["open"][t * 32 + k] >= 0) want.push_back(int(res["open"][t * 32 + k]));
        }
        EXPECT_EQ(got[t], want) << "token " << t << " (seq " << r.seq[t] << ", pos " << r.pos[t] << ")";
        compared++;
    }
    // Keeps the test from passing with next to nothing compared. A run has 15 tokens, 15 / 2 is 7,
    // so at least 8 must have been judged.
    EXPECT_GT(compared, int(N) / 2) << "too many near ties to judge the selection";
}

TEST(KpoolIndexer, SelectionMatchesTheReferenceOnEveryPath) {
    for (uint32_t kp : {2u, 3u}) {
        kpool_model m(kp);
        struct row {
            const char* what;
            selection_opts o;
        };
        // The values follow the field order of selection_opts: fused, sel_mask, flash,
        // select_tail, top_k. Fields left out keep their defaults.
        std::vector<row> rows = {
            {"unfused, padding from the memory", {}},
            {"unfused, padding from the scores", {false, false}},
            {"fused", {true}},
            {"fused, flash", {true, true, true}},
            {"unfused, flash", {false, true, true}},
            {"no tail", {false, true, false, false}},
            {"no tail, fused", {true, true, false, false}},
            {"more pools wanted than exist", {false, true, false, true, 200 * kp}},
            {"more pools wanted than exist, fused", {true, true, false, true, 200 * kp}},
        };
        std::vector<std::vector<int>> first;
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + ", kpool " + std::to_string(kp));
            const record rec = run_selection(m, r.o);
            expect_matches_reference(m, rec, r.o);
            for (size_t u = 0; u < rec.n_sel.size(); u++) {
                // Whole pools only, at most 64 of them. For top_k 4, pool size 2 gives 2 pools and
                // 2 * 2 + 1 = 5 cells, and pool size 3 gives 1 pool and 3 * 1 + 2 = 5. A top_k of
                // 200 * kp asks for 200 pools and gets 64, which for size 2 makes 129 cells.
                const uint32_t n_top = std::min(r.o.top_k / kp, 64u);
                EXPECT_EQ(rec.n_sel[u], kp * n_top + (r.o.select_tail ? kp - 1 : 0));
                EXPECT_GE(rec.n_new_g[u], 1u);
            }
            // every path gives the same masks, near ties included
            if (r.o.top_k == 4 && r.o.select_tail) {
                // Cases with another top_k or without the tail may rightly choose other cells, so
                // they are kept out. The first case sets the masks that the others have to repeat,
                // including the tokens skipped against the reference.
                if (first.empty()) {
                    first = open_cells(rec);
                } else {
                    EXPECT_EQ(open_cells(rec), first);
                }
            }
        }
    }
}

// The input serves a new graph only for the same token count, pool count,
// visible cells and new-pool slots; a micro-batch completing no pool still has one slot.
TEST(KpoolIndexer, InputReuseAndBookkeeping) {
    kpool_model m(2);
    m.model.hparams.indexer_top_k = 4;
    murel_memory_hybrid_idx mem(m.model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, 32, 0, MUREL_SWA_TYPE_NONE,
                                OVRA_TYPE_F32, OVRA_TYPE_F32, 2, 2, 0, false, false, true, nullptr, nullptr,
                                [](int32_t il) { return il == IL; });
    // Positions 0 and 1 fill the first pool of two. The token that follows at position 2 only
    // opens the next pool.
    ASSERT_EQ(memtest::decode(mem, memtest::make_batch({0}, 2), 16), MUREL_MEMORY_STATUS_SUCCESS);
    murel_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(memtest::make_batch({0}, 1, 2), nullptr, false));
    murel_memory_context_ptr ctx = mem.init_batch(balloc, 16, false);
    ASSERT_TRUE(ctx->apply());
    const auto& c = static_cast<const murel_memory_hybrid_idx_context&>(*ctx);
    graph_run run(m.model, c.get_ubatch(), murel_cparams(), nullptr, nullptr, &c);
    murel_kpool::kpool_input_opts io;
    io.top_k = 4;
    murel_kpool::llm_graph_input_kpool* inp = murel_kpool::build_inp_kpool(*run.g, &c, 2, io);
    EXPECT_EQ(inp->n_new_g, 1u);  // position 2 completes no pool
    EXPECT_EQ(inp->pool_cells->ne[0], 64);
    // Two pools of two cells, plus one cell for the tail.
    EXPECT_EQ(inp->n_sel, 2u * 2 + 1);
    EXPECT_EQ(inp->n_kv, c.get_idx()->get_n_kv());
    EXPECT_TRUE(inp->can_reuse(run.params));
    llm_graph_params other = run.params;
    // Two tokens, where the graph was built for one.
    graphtest::ubatch_data two({2, 3});
    other.ubatch = two.ub;
    EXPECT_FALSE(inp->can_reuse(other));
    other = run.params;
    other.mctx = nullptr;
    EXPECT_FALSE(inp->can_reuse(other));
}

TEST(KpoolIndexer, UnfusedCellIndicesStayExactInSinglePrecision) {
    // A float holds each integer up to 2^24 exactly, but not 2^24 + 1. The sum of both arguments
    // has to stay below 2^24: lim - 8 + 7 passes, while lim - 8 + 8 and lim + 0 are refused. The
    // last row has ordinary sizes.
    const int64_t lim = int64_t(1) << 24;
    struct row {
        int64_t n_cells;
        uint32_t n_sel;
        bool ok;
    };
    for (const row& r : {row{lim - 8, 7, true}, row{lim - 8, 8, false}, row{lim, 0, false}, row{32, 129, true}}) {
        SCOPED_TRACE(std::to_string(r.n_cells) + " + " + std::to_string(r.n_sel));
        if (r.ok) {
            EXPECT_NO_THROW(murel_kpool::check_cell_range(r.n_cells, r.n_sel));
        } else {
            EXPECT_THROW(murel_kpool::check_cell_range(r.n_cells, r.n_sel), std::runtime_error);
        }
    }
}

}  // namespace

/*
 * Turns micro-batches into plans, lists of row indices that tell the graph how to move compressor
 * data; no tensor is touched here. Each token's fresh row goes to ring row position mod rows of
 * its stream, and a window is compressed once its last position arrives, reading from the ring and
 * from the micro-batch itself. Indices are flat across streams, and fresh token rows are numbered
 * after the stored rows. Plans for several micro-batches are built in order, because a pending
 * rollback may be applied only once. A separate builder makes zero-filled plans of reservation
 * size.
 */
#include "murel-kv-cache-dsv4.h"

#include "murel-impl.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

template <typename T>
std::string list_text(const std::vector<T>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) {
        if (i) s += ", ";
        s += std::to_string(v[i]);
    }
    return s + "]";
}

bool compress_debug() {
    // Evaluated on the first call and then kept, so later changes to the variable have no effect.
    // Text that is not a number counts as off.
    static const bool on = [] {
        const char* e = std::getenv("MUREL_DSV4_COMPRESS_DEBUG");
        return e && std::atoi(e) > 0;
    }();
    return on;
}

// Sequences run as parallel streams only if no token belongs to more than one of them; a single
// shared token puts the whole micro-batch in one stream.
uint64_t plan_n_stream(const murel_ubatch& ub, uint32_t n_stream) {
    if (n_stream <= 1 || ub.n_seqs_unq <= 1) return 1;
    for (uint32_t t = 0; t < ub.n_tokens; t++) {
        if (ub.n_seq_id[t] > 1) return 1;
    }
    return ub.n_seqs_unq;
}

}  // namespace

murel_dsv4_comp_plan dsv4_build_comp_plan(const murel_ubatch& ub, uint32_t ratio, bool overlap, bool per_sequence,
                                          uint32_t rows, uint32_t cells, uint32_t n_stream, uint32_t n_rs_seq,
                                          const std::vector<uint32_t>& rollback) {
    // Widened to 64 bits so that products such as (E + 1) * K are not computed in 32 bits. K is
    // the number of live ring rows over all streams, that is, the size of one generation.
    const int64_t R = ratio, S = rows, C = cells, N = n_stream, E = n_rs_seq;
    const int64_t K = N * S;
    const int64_t n_tokens = ub.n_tokens;

    murel_dsv4_comp_plan plan;
    plan.n_visible.assign(ub.n_tokens, 0);
    plan.n_stream = plan_n_stream(ub, n_stream);
    plan.n_kv = 0;
    if (N < 2 && ub.n_seqs_unq > 1) {
        throw std::runtime_error("DSV4 single compressed stream cannot serve multiple sequences");
    }

    // Start of the block of sequence s when each stream has X rows: s = 2 and X = 8 give 16. A
    // single stream starts at 0 for every sequence.
    auto base = [&](int64_t s, int64_t X) -> int64_t {
        if (N < 2) return 0;
        if (s < 0 || s >= N) throw std::runtime_error("DSV4 sequence id out of stream range");
        return s * X;
    };

    // (sequence, position) -> last token holding it
    std::map<std::pair<int32_t, int32_t>, int32_t> at;
    for (int32_t t = 0; t < n_tokens; t++) {
        for (int32_t k = 0; k < ub.n_seq_id[t]; k++) at[{ub.seq_id[t][k], ub.pos[t]}] = t;
    }
    // Finds where the graph reads position q of sequence s: a fresh row if the micro-batch holds
    // it, else its ring row. Positions before 0 map to the index just past the fresh rows. With
    // one stream, S = 8 and 3 tokens, token 1 gives 8 + 1 = 9, an absent q = 13 gives 5, and q =
    // -1 gives 11.
    auto src = [&](int32_t s, int64_t q) -> int32_t {
        if (q < 0) return static_cast<int32_t>(K + n_tokens);
        auto it = at.find({s, static_cast<int32_t>(q)});
        if (it != at.end()) return static_cast<int32_t>(K + it->second);
        return static_cast<int32_t>(base(s, S) + q % S);
    };

    struct persist {
        int32_t t;
        int32_t p;
    };
    // Keyed by destination ring row, so each row is written at most once and the lists come out in
    // ascending order.
    std::map<int64_t, persist> cand;
    std::map<int32_t, int64_t> blocks;
    std::vector<int32_t> prev_w, cur_w;
    bool multi_seq = false;

    for (int32_t t = 0; t < n_tokens; t++) {
        multi_seq = multi_seq || ub.n_seq_id[t] > 1;
        const int32_t p = ub.pos[t];
        if (p < 0) continue;
        plan.state_pos.push_back(static_cast<int32_t>(p % R));
        // Includes the window this token itself completes: at R = 4, p = 7 sees 2 rows and p = 6
        // sees 1.
        plan.n_visible[t] = static_cast<int32_t>((p + 1) / R);
        plan.n_kv = std::max<int64_t>(plan.n_kv, plan.n_visible[t]);
        for (int32_t k = 0; k < ub.n_seq_id[t]; k++) {
            const int32_t s = ub.seq_id[t][k];
            const int64_t r = base(s, S) + p % S;
            auto it = cand.find(r);
            // When two positions share a ring row the higher one wins, as it would if tokens were
            // stored one by one. With S = 8, positions 3 and 11 both map to row 3 and 11 stays.
            if (it == cand.end()) {
                cand[r] = {t, p};
            } else if (it->second.p < p) {
                it->second = {t, p};
            }
            // True for the last position of a window. At R = 4, p = 7 closes positions 4 to 7, so
            // w = 4 and the result goes to row 1 of the sequence's cells.
            if ((p + 1) % R == 0) {
                const int64_t w = p - R + 1;
                plan.state_write_idxs.push_back(base(s, C) + p / R);
                plan.state_write_pos.push_back(static_cast<int32_t>(w));
                blocks[s]++;
                if (!overlap) {
                    for (int64_t q = w; q < w + R; q++) plan.state_read_idxs.push_back(src(s, q));
                } else {
                    // An overlapping block also reads the window before its own. For the first
                    // window those positions are negative, which src maps to the extra index.
                    for (int64_t q = w - R; q < w; q++) prev_w.push_back(src(s, q));
                    for (int64_t q = w; q < w + R; q++) cur_w.push_back(src(s, q));
                }
            }
        }
    }

    auto first_token_of = [&](int32_t s) -> int32_t {
        for (int32_t t = 0; t < n_tokens; t++) {
            if (ub.pos[t] < 0) continue;
            for (int32_t k = 0; k < ub.n_seq_id[t]; k++) {
                if (ub.seq_id[t][k] == s) return t;
            }
        }
        return -1;
    };
    // Adds a block that completes no window, aimed at the last cell of the stream. All its reads
    // repeat the row of one real token, so the indices stay valid and the block has the usual
    // size.
    auto filler = [&](int32_t s, int32_t t) {
        plan.state_write_idxs.push_back(base(s, C) + C - 1);
        plan.state_write_pos.push_back(0);
        const int32_t d = src(s, ub.pos[t]);
        if (overlap) {
            prev_w.insert(prev_w.end(), static_cast<size_t>(R), d);
            cur_w.insert(cur_w.end(), static_cast<size_t>(R), d);
        } else {
            plan.state_read_idxs.insert(plan.state_read_idxs.end(), static_cast<size_t>(R), d);
        }
    };
    if (!plan.state_pos.empty()) {
        if (per_sequence && !multi_seq) {
            // A run of n contiguous tokens closes either this rounded-up number of windows or one
            // fewer. Six tokens at R = 4 give 2: positions 2 to 7 close two, positions 0 to 5
            // close one and get a filler. This keeps block counts equal across sequences; a larger
            // gap means positions were skipped.
            const int64_t expected = (std::max<int64_t>(1, ub.n_seq_tokens) + R - 1) / R;
            for (uint32_t i = 0; i < ub.n_seqs_unq; i++) {
                const int32_t s = ub.seq_id_unq[i];
                const int64_t c = blocks.count(s) ? blocks[s] : 0;
                if (c >= expected) continue;
                if (c + 1 != expected) throw std::runtime_error("DSV4 CSA sequence positions are not contiguous");
                const int32_t t = first_token_of(s);
                if (t >= 0) filler(s, t);
            }
        } else if (plan.state_write_idxs.empty()) {
            // Without separate window sequences one block in total is enough, so the first token
            // with a valid position supplies the filler.
            for (int32_t t = 0; t < n_tokens; t++) {
                if (ub.pos[t] >= 0) {
                    filler(ub.seq_id[t][0], t);
                    break;
                }
            }
        }
    }
    // The previous windows of all blocks come first, then all current ones. Two blocks at R = 4
    // give 8 previous indices followed by 8 current ones.
    if (overlap) {
        plan.state_read_idxs.insert(plan.state_read_idxs.end(), prev_w.begin(), prev_w.end());
        plan.state_read_idxs.insert(plan.state_read_idxs.end(), cur_w.begin(), cur_w.end());
    }
    // Rounds up to a multiple of 256 with 256 as the minimum: 0 becomes 256 and 257 becomes 512.
    plan.n_kv = std::max<int64_t>(256, (plan.n_kv + 255) / 256 * 256);

    for (const auto& c : cand) {
        plan.state_persist_src_idxs.push_back(c.second.t);
        plan.state_persist_dst_idxs.push_back(static_cast<int32_t>(c.first));
    }

    if (E > 0) {
        for (int64_t u = 0; u < N; u++) {
            // v is the sequence whose tokens feed stream u, or -1 if the micro-batch has none for
            // it.
            int32_t v = -1;
            if (N == 1) {
                v = ub.n_seqs_unq > 0 ? ub.seq_id_unq[0] : -1;
            } else {
                for (uint32_t i = 0; i < ub.n_seqs_unq; i++) {
                    if (ub.seq_id_unq[i] == u) v = static_cast<int32_t>(u);
                }
            }
            const int64_t b = u * S;
            // Offset 0 copies each live row onto itself, so the restore lists have N * S entries
            // with or without a rollback. With K = 16, a rollback of 2 reads from offset 32, the
            // second snapshot.
            int64_t off = 0;
            if (v >= 0 && static_cast<size_t>(v) < rollback.size() && rollback[v] > 0 && rollback[v] <= E) {
                off = rollback[v] * K;
            }
            for (int64_t j = 0; j < S; j++) {
                plan.state_restore_src_idxs.push_back(static_cast<int32_t>(off + b + j));
                plan.state_restore_dst_idxs.push_back(static_cast<int32_t>(b + j));
            }
            std::vector<int32_t> tv;
            for (int32_t t = 0; v >= 0 && t < n_tokens; t++) {
                for (int32_t k = 0; k < ub.n_seq_id[t]; k++) {
                    if (ub.seq_id[t][k] == v) {
                        tv.push_back(t);
                        break;
                    }
                }
            }
            const int64_t n_v = static_cast<int64_t>(tv.size());
            // Generation g becomes the ring as it stood g tokens before the end of this
            // micro-batch, which is what a rollback by g needs.
            for (int64_t g = 1; g <= E; g++) {
                for (int64_t j = 0; j < S; j++) {
                    plan.state_snapshot_dst_idxs.push_back(static_cast<int32_t>(b + g * K + j));
                    // A stream without tokens copies its snapshots onto themselves and so keeps
                    // them.
                    if (n_v == 0) {
                        plan.state_snapshot_src_idxs.push_back(static_cast<int32_t>(b + g * K + j));
                        continue;
                    }
                    int64_t s = b + j;
                    // Leaves out the last g tokens and lets the latest remaining one win; rows no
                    // token hits come from the live ring. With N = 1, S = 8, E = 2 and positions
                    // 8, 9, 10, g = 1 takes rows 0 and 1 from 24 and 25, and row 2 from live row
                    // 2.
                    for (int64_t i = 0; i < std::max<int64_t>(0, n_v - g); i++) {
                        const int32_t p = ub.pos[tv[i]];
                        if (p >= 0 && p % S == j) s = (E + 1) * K + tv[i];
                    }
                    plan.state_snapshot_src_idxs.push_back(static_cast<int32_t>(s));
                }
            }
        }
    }

    if (compress_debug()) {
        MUREL_LOG_DEBUG("%s: ratio=%u, n_tokens=%u, n_seqs_unq=%u, state_persist_dst=%s, state_write_pos=%s\n",
                        "dsv4_build_comp_plan", ratio, ub.n_tokens, ub.n_seqs_unq,
                        list_text(plan.state_persist_dst_idxs).c_str(), list_text(plan.state_write_pos).c_str());
        for (uint32_t i = 0; i < ub.n_seqs_unq; i++) {
            const int32_t s = ub.seq_id_unq[i];
            const uint32_t rb = s >= 0 && static_cast<size_t>(s) < rollback.size() ? rollback[s] : 0;
            MUREL_LOG_DEBUG("%s:   seq %d pos [%d, %d] rollback=%u\n", "dsv4_build_comp_plan", s,
                            n_tokens ? ub.pos[0] : -1, n_tokens ? ub.pos[n_tokens - 1] : -1, rb);
        }
    }
    return plan;
}

std::vector<murel_dsv4_comp_plan> dsv4_build_comp_plans(const std::vector<murel_ubatch>& ubatches,
                                                        const murel_dsv4_comp_params& p,
                                                        const std::vector<uint32_t>& rollback) {
    // A working copy, so the caller's depths stay as they are.
    std::vector<uint32_t> work = rollback;
    std::vector<murel_dsv4_comp_plan> plans;
    plans.reserve(ubatches.size());
    for (const murel_ubatch& ub : ubatches) {
        plans.push_back(dsv4_build_comp_plan(ub, p.ratio, p.overlap, p.per_sequence, p.rows, p.cells, p.n_stream,
                                             p.n_rs_seq, work));
        for (uint32_t i = 0; i < ub.n_seqs_unq; i++) {
            const int32_t s = ub.seq_id_unq[i];
            // Later micro-batches must not restore again, or they would overwrite the ring rows
            // this one persisted.
            if (s >= 0 && static_cast<size_t>(s) < work.size()) work[s] = 0;
        }
    }
    return plans;
}

murel_dsv4_comp_plan dsv4_build_comp_plan_reserve(const murel_ubatch& ub, const murel_dsv4_comp_params& p) {
    murel_dsv4_comp_plan plan;
    const size_t T = ub.n_tokens;
    const size_t NS = static_cast<size_t>(p.n_stream) * p.rows;
    plan.n_visible.assign(T, 0);
    plan.n_stream = plan_n_stream(ub, p.n_stream);
    plan.n_kv = p.cells;
    if (T == 0) return plan;
    plan.state_pos.assign(T, 0);
    plan.state_persist_src_idxs.assign(std::min(NS, T), 0);
    plan.state_persist_dst_idxs.assign(std::min(NS, T), 0);
    if (p.n_rs_seq > 0) {
        plan.state_restore_src_idxs.assign(NS, 0);
        plan.state_restore_dst_idxs.assign(NS, 0);
    }
    plan.state_snapshot_src_idxs.assign(NS * p.n_rs_seq, 0);
    plan.state_snapshot_dst_idxs.assign(NS * p.n_rs_seq, 0);
    // Room for all full windows plus one more block per sequence, for a window begun earlier or a
    // filler. Ten tokens of 2 sequences at ratio 4 give 2 + 2 = 4, enough for 5 tokens each
    // closing 2 windows.
    const size_t n = T / p.ratio + std::max<size_t>(1, ub.n_seqs);
    plan.state_read_idxs.assign(n * p.ratio * (p.overlap ? 2 : 1), 0);
    plan.state_write_idxs.assign(n, 0);
    plan.state_write_pos.assign(n, 0);
    return plan;
}

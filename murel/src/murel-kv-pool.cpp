// Pool bookkeeping of the pooled indexer: the per-sequence layout, the
// per-micro-batch state and the host inputs built from both.
#include "murel-kv-pool.h"

#include "ovra-backend.h"
#include "ovra.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using pair_t = std::pair<int32_t, uint32_t>;

// Index of the exact (pos, cell) pair in a sorted list; -1 when absent.
int64_t find_pair(const std::vector<pair_t>& cells, int32_t pos, uint32_t cell) {
    // The list is sorted by position, then cell, which the binary search relies on. One position
    // may occur in several cells, hence both parts must match.
    auto it = std::lower_bound(cells.begin(), cells.end(), pair_t(pos, cell));
    if (it == cells.end() || *it != pair_t(pos, cell)) return -1;
    return int64_t(it - cells.begin());
}

// The cell the slot info gave token i.
uint32_t token_cell(const slot_info& sinfo, uint32_t i) {
    const uint32_t m = sinfo.size();
    return sinfo.idxs.at(i / m).at(i % m);
}

// A pool is stored as the index of its first entry in sq.cells and covers kpool consecutive
// entries, so its last one sits at start + kpool - 1.
int32_t pool_last_pos(const murel_kpool_seq& sq, size_t k, uint32_t kpool) {
    return sq.cells[sq.pools[k] + kpool - 1].first;
}

// The distinct sequence ids of any token of the micro-batch.
std::array<bool, MUREL_MAX_SEQ> ubatch_seqs(const murel_ubatch& ub) {
    std::array<bool, MUREL_MAX_SEQ> in{};
    for (uint32_t i = 0; i < ub.n_tokens; i++) {
        for (int32_t j = 0; j < ub.n_seq_id[i]; j++) {
            const murel_seq_id s = ub.seq_id[i][j];
            OVRA_ASSERT(s >= 0 && s < MUREL_MAX_SEQ);
            in[size_t(s)] = true;
        }
    }
    return in;
}

// Appends the pools found from scan_from on and records where it stopped, so a later call
// continues with the cells added since. With select_tail, kpool neighbouring entries form a pool
// whatever their positions; otherwise the positions must run without gap or duplicate and start a
// multiple of kpool after first_pos.
void scan_pools(murel_kpool_seq& sq, uint32_t kpool, bool select_tail) {
    size_t w = sq.scan_from;
    while (w + kpool <= sq.cells.size()) {
        if (select_tail) {
            sq.pools.push_back(uint32_t(w));
            w += kpool;
            continue;
        }
        const int32_t p = sq.cells[w].first;
        // With kpool = 4 and first_pos = 2, pools may start at 2, 6, 10 and so on; the 64-bit
        // subtraction cannot overflow.
        bool ok = (int64_t(p) - int64_t(sq.first_pos)) % int64_t(kpool) == 0;
        for (uint32_t j = 1; ok && j < kpool; j++) ok = sq.cells[w + j].first == p + int32_t(j);
        if (ok) {
            sq.pools.push_back(uint32_t(w));
            w += kpool;
        } else {
            w += 1;
        }
    }
    sq.scan_from = w;
}

}  // namespace

// Rounds to the multiple of 64 strictly above n: 0 and 63 give 64, while 64 gives 128. At least
// one slot is thus left over as filler, which murel_kpool_set_input asserts.
uint32_t murel_kpool_pad(uint32_t n) { return (n / 64 + 1) * 64; }

// Brings the cached cell lists and pools in line with the KV cells. Cached entries of sequence s
// below position dirty[s] are kept where possible and the rest is copied again; INT32_MAX means
// that entries can at most have been appended.
void murel_kpool_layout_rebuild(murel_kpool_layout& lay, const murel_kv_cache& kv, const murel_kpool_params& kp,
                                const int32_t* dirty) {
    OVRA_ASSERT(kp.kpool > 0);
    const uint32_t n_stream = kv.get_n_stream();
    lay.n_pool_total = 0;
    for (int32_t s = 0; s < MUREL_MAX_SEQ; s++) {
        murel_kpool_seq& sq = lay.seqs[size_t(s)];
        if (n_stream > 1 && uint32_t(s) >= n_stream) {
            sq.reset();
            continue;
        }
        sq.stream = n_stream == 1 ? 0 : int32_t(kv.get_seq_stream(s));
        const auto& S = kv.get_stream_cells(uint32_t(sq.stream)).seq_entries_get(s);
        const int32_t d = dirty[s];

        bool done = false;
        // Pool alignment is counted from first_pos, so the cached part is reusable only while the
        // first position is unchanged and lies below the dirty point.
        if (!sq.cells.empty() && !S.empty() && sq.first_pos == S.begin()->first && d > sq.first_pos) {
            if (d == INT32_MAX) {
                for (auto it = S.upper_bound(sq.cells.back()); it != S.end(); ++it) sq.cells.push_back(*it);
            } else {
                auto cut = std::lower_bound(sq.cells.begin(), sq.cells.end(), pair_t(d, 0));
                sq.cells.erase(cut, sq.cells.end());
                while (!sq.pools.empty() && sq.pools.back() + kp.kpool > sq.cells.size()) sq.pools.pop_back();
                // Scanning resumes behind the last whole pool. With kpool = 4, pools at 0, 4 and 8
                // and a cut to 10 entries, the pool at 8 is dropped and scan_from becomes 8.
                sq.scan_from = sq.pools.empty() ? 0 : sq.pools.back() + kp.kpool;
                for (auto it = S.lower_bound(pair_t(d, 0)); it != S.end(); ++it) sq.cells.push_back(*it);
            }
            // A differing count shows that the cached part no longer matches the cells, and the
            // full copy below then replaces it.
            done = sq.cells.size() == S.size();
        }
        if (!done) {
            sq.cells.assign(S.begin(), S.end());
            sq.pools.clear();
            sq.scan_from = 0;
            sq.first_pos = S.empty() ? 0 : S.begin()->first;
        }
        scan_pools(sq, kp.kpool, kp.select_tail);
        lay.n_pool_total += int32_t(sq.pools.size());
    }
}

// Stamps the pools to be computed in this micro-batch and sizes the slots for them. A stamp equal
// to gen means new, so raising gen retires the old marks without clearing the arrays. The layout
// must be rebuilt first.
void murel_kpool_state_compute(murel_kpool_state& st, const murel_kpool_layout& lay, const murel_kv_cache& kv,
                               const murel_kpool_params& kp, const int32_t* dirty, bool first_ubatch,
                               const murel_ubatch& ubatch, const slot_info* sinfo) {
    const uint32_t kpool = kp.kpool;
    OVRA_ASSERT(kpool > 0);
    const size_t size = kv.get_size();
    const size_t n_cells = size * kv.get_n_stream();

    // wraps like an unsigned counter; a stale stamp must never equal gen
    st.gen = int32_t(uint32_t(st.gen) + 1u);
    // 0 is the value of unstamped entries, so gen skips it; old stamps are cleared because
    // counting restarts at 1.
    if (st.gen == 0) {
        std::fill(st.is_new.begin(), st.is_new.end(), 0);
        std::fill(st.cell_gen.begin(), st.cell_gen.end(), 0);
        st.gen = 1;
    }
    st.n_pool_real = lay.n_pool_total;
    st.n_new = 0;
    // Entries added by the resize are 0 and surviving ones carry older stamps, so both count as
    // not new.
    st.is_new.resize(size_t(st.n_pool_real), 0);
    st.cell_gen.resize(n_cells, 0);

    std::array<size_t, MUREL_MAX_SEQ> offset{};
    size_t ip = 0;
    for (size_t s = 0; s < MUREL_MAX_SEQ; s++) {
        // Number of pools in the sequences before s. offset[s] + k is the index into is_new, in
        // the same order in which murel_kpool_set_input counts ip_all.
        offset[s] = ip;
        ip += lay.seqs[s].pools.size();
    }

    auto mark = [&](size_t s, size_t k) {
        const murel_kpool_seq& sq = lay.seqs[s];
        const uint32_t c = sq.cells[sq.pools[k] + kpool - 1].second;
        // Identifies a pool by its last cell across streams: size 1000, stream 2 and cell 5 give
        // 2005. Pools reached by several tokens, or ending in the same cell for several sequences,
        // are stamped once.
        const size_t key = size_t(sq.stream) * size + c;
        if (st.cell_gen[key] != st.gen) {
            st.cell_gen[key] = st.gen;
            st.is_new[offset[s] + k] = st.gen;
            st.n_new++;
        }
    };

    if (first_ubatch) {
        for (size_t s = 0; s < MUREL_MAX_SEQ; s++) {
            // Nothing to recompute for this sequence; pools completed by its new tokens are marked
            // in the token loop below. For the others, the first pool ending at or after dirty[s]
            // and its successors are marked.
            if (dirty[s] == INT32_MAX) continue;
            const murel_kpool_seq& sq = lay.seqs[s];
            size_t k = 0;
            while (k < sq.pools.size() && pool_last_pos(sq, k, kpool) < dirty[s]) k++;
            for (; k < sq.pools.size(); k++) mark(s, k);
        }
    }

    OVRA_ASSERT(ip == st.is_new.size());

    const std::array<bool, MUREL_MAX_SEQ> in_ub = ubatch_seqs(ubatch);
    int32_t n_pool_ub = 0;
    uint32_t n_seqs = 0;
    for (size_t s = 0; s < MUREL_MAX_SEQ; s++) {
        if (!in_ub[s]) continue;
        n_seqs++;
        n_pool_ub += int32_t(lay.seqs[s].pools.size());
    }
    st.n_pool_ub = n_pool_ub;

    if (kp.select_tail) OVRA_ASSERT(sinfo != nullptr);
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        const murel_pos p = ubatch.pos[i];
        for (int32_t j = 0; j < ubatch.n_seq_id[i]; j++) {
            const size_t s = size_t(ubatch.seq_id[i][j]);
            const murel_kpool_seq& sq = lay.seqs[s];
            if (kp.select_tail) {
                const int64_t r = find_pair(sq.cells, p, token_cell(*sinfo, i));
                OVRA_ASSERT(r >= 0);
                // With select_tail the pools tile the list from entry 0, so entry r belongs to
                // pool r / kpool. A token behind the last whole pool marks none.
                if (size_t(r) / kpool < sq.pools.size()) mark(s, size_t(r) / kpool);
            } else {
                // the last pool starting at or before p
                size_t k = sq.pools.size();
                while (k > 0 && sq.cells[sq.pools[k - 1]].first > p) k--;
                // A token may fall into a gap between pools or behind the last one, where no pool
                // contains it.
                if (k > 0 && p <= pool_last_pos(sq, k - 1, kpool)) mark(s, k - 1);
            }
        }
    }

    // Estimates the new pools from the batch shape: 512 tokens, kpool 4 and 2 sequences give 130,
    // capped by the padded pool count minus one and by the cell capacity.
    const int64_t bound = std::min<int64_t>({int64_t(ubatch.n_tokens / kpool + n_seqs),
                                             int64_t(murel_kpool_pad(uint32_t(st.n_pool_real))) - 1,
                                             int64_t(kp.n_seq_max) * int64_t(size / kpool)});
    // n_new wins when it is larger, and one slot exists even when nothing is new; slots beyond
    // n_new are padding.
    st.n_new_g = int32_t(std::max<int64_t>({int64_t(st.n_new), 1, bound}));
}

// Fills host vectors first and writes them to the tensors at the end. Expects the layout and
// micro-batch that murel_kpool_state_compute saw for st, since the stamps are read by pool index.
void murel_kpool_set_input(const murel_kpool_inputs& in, const murel_kpool_state& st,
                           const murel_kpool_layout& lay, const murel_kv_cache& kv, const murel_kpool_params& kp,
                           const murel_ubatch& ubatch, const slot_info* sinfo, uint32_t n_kv) {
    const uint32_t kpool = kp.kpool;
    ovra_tensor* pool_cells = in.pool_cells;
    ovra_tensor* pool_idxs = in.pool_idxs;
    ovra_tensor* pool_mask = in.pool_mask;
    ovra_tensor* tail_idxs = in.tail_idxs;
    ovra_tensor* sel_mask = in.sel_mask;
    ovra_tensor* new_pool_idxs = in.new_pool_idxs;
    ovra_tensor* new_pool_rep = in.new_pool_rep;
    ovra_tensor* new_pool_pos = in.new_pool_pos;

    OVRA_ASSERT(ovra_backend_buffer_is_host(pool_cells->buffer));
    OVRA_ASSERT(ovra_backend_buffer_is_host(pool_idxs->buffer));
    OVRA_ASSERT(ovra_backend_buffer_is_host(pool_mask->buffer));
    OVRA_ASSERT(ovra_backend_buffer_is_host(tail_idxs->buffer));
    const uint32_t n_pool = uint32_t(pool_cells->ne[0]);
    const uint32_t n_tokens = ubatch.n_tokens;
    const uint32_t n_new_g = uint32_t(st.n_new_g);
    const uint32_t n_new = uint32_t(st.n_new);
    OVRA_ASSERT(n_pool == murel_kpool_pad(uint32_t(st.n_pool_ub)));
    OVRA_ASSERT(st.is_new.size() == size_t(st.n_pool_real));
    OVRA_ASSERT(pool_mask->ne[0] == (int64_t) n_pool && pool_mask->ne[1] == (int64_t) n_tokens);
    OVRA_ASSERT(tail_idxs->ne[0] == (int64_t) kpool - 1 && tail_idxs->ne[1] == (int64_t) n_tokens);
    OVRA_ASSERT(pool_idxs->ne[0] == (int64_t) kpool && pool_idxs->ne[1] == (int64_t) n_pool);
    OVRA_ASSERT(ovra_backend_buffer_is_host(new_pool_idxs->buffer));
    OVRA_ASSERT(ovra_nelements(new_pool_idxs) == (int64_t) kpool * n_new_g);
    OVRA_ASSERT(new_pool_rep != nullptr && ovra_backend_buffer_is_host(new_pool_rep->buffer));
    OVRA_ASSERT(new_pool_rep->ne[0] == (int64_t) n_new_g);
    if (new_pool_pos) {
        OVRA_ASSERT(ovra_backend_buffer_is_host(new_pool_pos->buffer));
        OVRA_ASSERT(new_pool_pos->ne[0] == 4 * (int64_t) n_new_g);
    }
    OVRA_ASSERT(pool_mask->type == OVRA_TYPE_F16 || pool_mask->type == OVRA_TYPE_F32);

    const size_t size = kv.get_size();
    const size_t n_cells = size * kv.get_n_stream();
    const std::array<bool, MUREL_MAX_SEQ> in_ub = ubatch_seqs(ubatch);

    // anchor: the first token's own cell, the filler of unused pool slots
    OVRA_ASSERT(n_tokens > 0);
    const murel_kpool_seq& sq0 = lay.seqs[size_t(ubatch.seq_id[0][0])];
    auto it = std::lower_bound(sq0.cells.begin(), sq0.cells.end(), pair_t(ubatch.pos[0], 0));
    OVRA_ASSERT(it != sq0.cells.end() && it->first == ubatch.pos[0]);
    const int32_t anchor = int32_t(size_t(sq0.stream) * size + it->second);

    // Index of the token's cell in its sequence's sorted list; stays -1 and unread without
    // select_tail.
    std::vector<int64_t> rank(n_tokens, -1);
    if (kp.select_tail) {
        OVRA_ASSERT(sinfo != nullptr);
        for (uint32_t i = 0; i < n_tokens; i++) {
            const murel_kpool_seq& sq = lay.seqs[size_t(ubatch.seq_id[i][0])];
            rank[i] = find_pair(sq.cells, ubatch.pos[i], token_cell(*sinfo, i));
            OVRA_ASSERT(rank[i] >= 0);
        }
    }

    uint32_t n_sel = 0;
    uint32_t n_top = 0;
    if (sel_mask) {
        OVRA_ASSERT(ovra_backend_buffer_is_host(sel_mask->buffer));
        OVRA_ASSERT(sel_mask->type == OVRA_TYPE_F32);
        OVRA_ASSERT(sel_mask->ne[3] == (int64_t) n_tokens && sel_mask->ne[1] == 1 && sel_mask->ne[2] == 1);
        n_sel = uint32_t(sel_mask->ne[0]);
        n_top = n_sel / kpool;
        // The mask covers n_top pools of kpool cells, optionally followed by kpool - 1 tail slots:
        // with kpool = 4, 43 means 10 pools and 3 tail slots.
        OVRA_ASSERT(n_sel % kpool == 0 || n_sel % kpool == kpool - 1);
    }

    std::vector<int32_t> v_pool_cells(n_pool, 0);
    std::vector<int32_t> v_pool_idxs(size_t(kpool) * n_pool, 0);
    std::vector<int32_t> v_new_idxs(size_t(kpool) * n_new_g, 0);
    std::vector<int64_t> v_new_rep(n_new_g, 0);
    std::vector<int32_t> v_new_pos(new_pool_pos ? 4 * size_t(n_new_g) : 0, 0);
    std::vector<bool> used(n_new < n_new_g ? n_cells : 0, false);
    std::vector<int32_t> pool_end;
    std::array<uint32_t, MUREL_MAX_SEQ> pool_start{};

    // ip_all counts the pools of all sequences, ip those of sequences in the micro-batch, i_new
    // the stamped ones.
    uint32_t ip_all = 0;
    uint32_t ip = 0;
    uint32_t i_new = 0;
    for (size_t s = 0; s < MUREL_MAX_SEQ; s++) {
        const murel_kpool_seq& sq = lay.seqs[s];
        pool_start[s] = ip;
        const size_t base = size_t(sq.stream) * size;
        for (uint32_t a : sq.pools) {
            const uint32_t g = uint32_t(base + sq.cells[a + kpool - 1].second);
            if (!used.empty()) used[g] = true;
            if (st.is_new[ip_all] == st.gen) {
                OVRA_ASSERT(i_new < n_new);
                for (uint32_t j = 0; j < kpool; j++) {
                    // Includes the stream base, unlike v_pool_idxs below, which holds cell numbers
                    // within the stream.
                    v_new_idxs[size_t(i_new) * kpool + j] = int32_t(base + sq.cells[a + j].second);
                }
                v_new_rep[i_new] = g;
                if (new_pool_pos) {
                    const murel_kv_cell_extra& ex =
                        kv.get_stream_cells(uint32_t(sq.stream)).extra_get(sq.cells[a].second);
                    // Four planes of n_new_g values, taken from the pool's first cell: position,
                    // y, x, position. With n_new_g = 130, slot 2 fills elements 2, 132, 262 and
                    // 392.
                    v_new_pos[i_new] = sq.cells[a].first;
                    v_new_pos[n_new_g + i_new] = ex.y;
                    v_new_pos[2 * size_t(n_new_g) + i_new] = ex.x;
                    v_new_pos[3 * size_t(n_new_g) + i_new] = sq.cells[a].first;
                }
                i_new++;
            }
            if (in_ub[s]) {
                OVRA_ASSERT(ip + 1 < n_pool);
                v_pool_cells[ip] = int32_t(g);
                for (uint32_t j = 0; j < kpool; j++) {
                    v_pool_idxs[size_t(ip) * kpool + j] = int32_t(sq.cells[a + j].second);
                }
                pool_end.push_back(sq.cells[a + kpool - 1].first);
                ip++;
            }
            ip_all++;
        }
    }
    OVRA_ASSERT(i_new == n_new);
    OVRA_ASSERT(ip_all == uint32_t(st.n_pool_real) && pool_end.size() == size_t(st.n_pool_ub));

    // unused new-pool slots write their (ignored) pooled key into a cell no pool reads
    size_t pad_cell = 0;
    for (uint32_t m = n_new; m < n_new_g; m++) {
        while (pad_cell < n_cells && used[pad_cell]) pad_cell++;
        OVRA_ASSERT(pad_cell < n_cells);
        for (uint32_t j = 0; j < kpool; j++) v_new_idxs[size_t(m) * kpool + j] = int32_t(pad_cell);
        v_new_rep[m] = int64_t(pad_cell);
        // Moving on gives each padding slot a cell of its own, so no two of them write the same
        // one.
        pad_cell++;
    }

    for (uint32_t l = ip; l < n_pool; l++) {
        v_pool_cells[l] = anchor;
        // Filler slots use n_kv as cell index, as do unused tail entries; their mask columns stay
        // at minus infinity.
        for (uint32_t j = 0; j < kpool; j++) v_pool_idxs[size_t(l) * kpool + j] = int32_t(n_kv);
    }

    const float ninf = -std::numeric_limits<float>::infinity();
    std::vector<float> mask(size_t(n_pool) * n_tokens, ninf);
    std::vector<float> sel(sel_mask ? size_t(n_sel) * n_tokens : 0, ninf);
    std::vector<int32_t> tail(size_t(kpool - 1) * n_tokens, int32_t(n_kv));
    for (uint32_t i = 0; i < n_tokens; i++) {
        const size_t s = size_t(ubatch.seq_id[i][0]);
        const murel_kpool_seq& sq = lay.seqs[s];
        const murel_pos p = ubatch.pos[i];
        const uint32_t d = pool_start[s];
        const size_t e = sq.pools.size();
        size_t n = 0;
        if (kp.select_tail) {
            // Counts the pools complete at the token's own cell: rank 10 with kpool 4 gives 11 / 4
            // = 2.
            n = std::min(size_t(rank[i] + 1) / kpool, e);
        } else {
            while (n < e && pool_end[d + n] <= p) n++;
        }
        // Opens the first n columns of the token's own sequence; columns of other sequences, later
        // pools and fillers stay at minus infinity.
        for (size_t k = 0; k < n; k++) mask[size_t(i) * n_pool + d + k] = 0.0f;
        if (sel_mask) {
            float* row = sel.data() + size_t(i) * n_sel;
            // When fewer than n_top pools are visible, the surplus selection slots stay closed.
            const size_t open = std::min<size_t>(n_top, n) * kpool;
            for (size_t k = 0; k < size_t(n_top) * kpool; k++) row[k] = k < open ? 0.0f : ninf;
        }

        // Number of cells since the last pool boundary, the token's own included. With
        // select_tail, rank 10 and kpool 4 leave 3, so the tail lists entries 10, 9 and 8; at rank
        // 11 it is 0 and the tail stays empty, as the pool ending there covers the token.
        const int64_t M = kp.select_tail ? (rank[i] + 1) % kpool : (int64_t(p) - sq.first_pos + 1) % int64_t(kpool);
        for (uint32_t o = 0; o + 1 < kpool; o++) {
            bool found = false;
            if (o < M) {
                if (kp.select_tail) {
                    tail[size_t(i) * (kpool - 1) + o] = int32_t(sq.cells[size_t(rank[i] - o)].second);
                    found = true;
                } else {
                    const int32_t q = p - int32_t(o);
                    auto jt = std::lower_bound(sq.cells.begin(), sq.cells.end(), pair_t(q, 0));
                    // A position missing from the sequence leaves the filler in place and its
                    // selection slot closed.
                    if (jt != sq.cells.end() && jt->first == q) {
                        tail[size_t(i) * (kpool - 1) + o] = int32_t(jt->second);
                        found = true;
                    }
                }
            }
            if (sel_mask && n_sel % kpool != 0) {
                sel[size_t(i) * n_sel + size_t(kpool) * n_top + o] = found ? 0.0f : ninf;
            }
        }
    }

    ovra_backend_tensor_set(pool_cells, v_pool_cells.data(), 0, v_pool_cells.size() * sizeof(int32_t));
    ovra_backend_tensor_set(pool_idxs, v_pool_idxs.data(), 0, v_pool_idxs.size() * sizeof(int32_t));
    if (pool_mask->type == OVRA_TYPE_F16) {
        std::vector<uint16_t> h(mask.size());
        for (size_t k = 0; k < mask.size(); k++) h[k] = ovra_fp32_to_fp16(mask[k]);
        ovra_backend_tensor_set(pool_mask, h.data(), 0, h.size() * sizeof(uint16_t));
    } else {
        ovra_backend_tensor_set(pool_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    ovra_backend_tensor_set(tail_idxs, tail.data(), 0, tail.size() * sizeof(int32_t));
    if (sel_mask) ovra_backend_tensor_set(sel_mask, sel.data(), 0, sel.size() * sizeof(float));
    ovra_backend_tensor_set(new_pool_idxs, v_new_idxs.data(), 0, v_new_idxs.size() * sizeof(int32_t));
    ovra_backend_tensor_set(new_pool_rep, v_new_rep.data(), 0, v_new_rep.size() * sizeof(int64_t));
    if (new_pool_pos) ovra_backend_tensor_set(new_pool_pos, v_new_pos.data(), 0, v_new_pos.size() * sizeof(int32_t));
}

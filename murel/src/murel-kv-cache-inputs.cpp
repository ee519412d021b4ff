// Host-side graph inputs that depend on the KV cells: the KQ mask with its
// kv rows, K/V destination rows, K-shift amounts, relative positions and the
// pooled-attention inputs.
#include "murel-kv-cache.h"

#include "murel-impl.h"
#include "murel-model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

// Turns cell state and a ubatch into the numbers the graph reads as inputs. The slot info says
// which cell each token got, and the cells say which sequences and positions they hold. For the
// mask, set_input_kq_mask gathers the settings in a mask_args, the fill_ functions turn flags into
// template arguments one by one, and murel_kv_fill_kq_mask writes the rows. The ubatch has to be
// in the cells before the mask and pool inputs are set. The rel-pos and pool inputs are built in
// vectors and uploaded, while the others are written in place and need host buffers.
void murel_kv_cache::set_input_k_idxs(ovra_tensor* dst, const murel_ubatch* ubatch, const slot_info& sinfo) const {
    OVRA_ASSERT(ovra_backend_buffer_is_host(dst->buffer));
    const int64_t n_tokens = ubatch->n_tokens;
    OVRA_ASSERT(n_tokens == (int64_t) sinfo.size() * sinfo.n_stream());
    int64_t* data = static_cast<int64_t*>(dst->data);
    const int64_t kv_size = get_size();
    const uint32_t size = sinfo.size();
    for (uint32_t s = 0; s < sinfo.n_stream(); s++) {
        // Streams lie one after another, kv_size cells apart, so the row number runs over all
        // streams. With kv_size 1024, cell 5 of stream 1 is row 1029.
        for (uint32_t j = 0; j < size; j++) data[s * size + j] = int64_t(sinfo.strm[s]) * kv_size + sinfo.idxs[s][j];
    }
}

// Without v_trans a token's values form one row, as for K, so the K indices serve. In the
// transposed layout each embedding element has its own run of cells, so a token needs w indices
// and dst must hold w * n_tokens entries.
void murel_kv_cache::set_input_v_idxs(ovra_tensor* dst, const murel_ubatch* ubatch, const slot_info& sinfo) const {
    OVRA_ASSERT(ovra_backend_buffer_is_host(dst->buffer));
    const int64_t n_tokens = ubatch->n_tokens;
    OVRA_ASSERT(n_tokens == (int64_t) sinfo.size() * sinfo.n_stream());
    if (!v_trans) {
        set_input_k_idxs(dst, ubatch, sinfo);
        return;
    }
    int64_t* data = static_cast<int64_t*>(dst->data);
    const int64_t w = hparams.n_embd_v_gqa_max();
    const int64_t S = get_size();
    const uint32_t size = sinfo.size();
    for (uint32_t s = 0; s < sinfo.n_stream(); s++) {
        for (uint32_t j = 0; j < size; j++) {
            for (int64_t e = 0; e < w; e++) {
                // The runs are ordered by stream, then element, then cell. With S = 1024 and w =
                // 4, element 2 of cell 5 in stream 1 is at 1024 * (4 + 2) + 5 = 6149. The left
                // side counts by s, the place in the slot info, the right side by the stream
                // number stored there.
                data[w * (int64_t(s) * size + j) + e] = S * (w * sinfo.strm[s] + e) + sinfo.idxs[s][j];
            }
        }
    }
}

// Writes one amount per cell, not per token, so dst needs get_size() * n_stream entries.
void murel_kv_cache::set_input_k_shift(ovra_tensor* dst) const {
    OVRA_ASSERT(ovra_backend_buffer_is_host(dst->buffer));
    int32_t* data = static_cast<int32_t*>(dst->data);
    const uint32_t S = get_size();
    for (uint32_t s = 0; s < n_stream; s++) {
        const murel_kv_cells& cells = (*v_cells)[s];
        for (uint32_t j = 0; j < S; j++) data[s * S + j] = cells.is_empty(j) ? 0 : cells.get_shift(j);
    }
}

namespace {

// Settings for one mask fill. The pointers are borrowed and must stay valid for the whole call.
struct mask_args {
    const murel_ubatch* ub;
    const std::vector<murel_kv_cells>* v_cells;
    const std::vector<uint32_t>* seq_to_stream;
    const int32_t* rows;  // null without kv rows
    int64_t n_kv;
    int64_t n_mstream;
    // Tokens per mask stream: row i belongs to stream i / n_tps.
    int64_t n_tps;
    // When set, the rows of a sequence all use the position of its first token in the ubatch.
    bool use_seq_first_pos;
    uint32_t n_swa;
    int32_t swa_type;
    int32_t non_causal_type;
};

// k counts elements, not bytes, so callers use the same index for both types.
template <bool F16>
inline void mask_store(void* data, int64_t k, float v) {
    if (F16) {
        static_cast<uint16_t*>(data)[k] = ovra_fp32_to_fp16(v);
    } else {
        static_cast<float*>(data)[k] = v;
    }
}

// Writes one row of n_kv values per token: minus infinity where the token must not look, otherwise
// 0 or the ALiBi bias. The flags are template arguments so that tests which don't apply drop out
// of the per-cell loop.
template <bool F16, bool CAUSAL, bool SWA, bool IS_2D, bool ALIBI>
void murel_kv_fill_kq_mask(const mask_args& a, void* data) {
    const murel_ubatch& ub = *a.ub;
    const int64_t n_tokens = ub.n_tokens;
    const float ninf = -std::numeric_limits<float>::infinity();

    std::vector<int32_t> seq_first(MUREL_KV_MAX_SEQ, int32_t(n_tokens));
    std::vector<murel_pos> seq_pos_min(MUREL_KV_MAX_SEQ, std::numeric_limits<murel_pos>::max());
    // Walking backwards leaves the smallest token index of each sequence in seq_first. Sequences
    // absent from the ubatch keep the start values, which no row reads.
    for (int64_t i = n_tokens - 1; i >= 0; i--) {
        const murel_seq_id s = ub.seq_id[i][0];
        murel_kv_seq_set::check(s);
        seq_first[size_t(s)] = int32_t(i);
        // Also with ALiBi: the window exception of non-causal type 2 needs it.
        seq_pos_min[size_t(s)] = std::min(seq_pos_min[size_t(s)], ub.pos[i]);
    }

    auto value = [&](const murel_kv_cells& cells, int64_t c, murel_seq_id seq, murel_pos p1, murel_pos p1_y,
                     murel_pos p1_x) -> float {
        // A negative number marks a column with no cell behind it. It has to be caught before the
        // cast to unsigned.
        if (c < 0) return ninf;
        const uint32_t cc = uint32_t(c);
        if (cells.is_empty(cc) || !cells.seq_has(cc, seq)) return ninf;
        const murel_pos p0 = cells.pos_get(cc);
        if (CAUSAL) {
            if (p0 > p1) return ninf;
            // Cells at the token's own position are ordered by y, then x. For a token at y 2, x 3,
            // the cell at y 2, x 4 is masked and the one at y 1, x 9 is visible.
            if (IS_2D && p0 == p1) {
                const murel_kv_cell_extra& e = cells.extra_get(cc);
                if (e.y > p1_y || (e.y == p1_y && e.x > p1_x)) return ninf;
            }
        }
        if (SWA) {
            // Under non-causal type 2 the window hides just the cells older than the sequence's
            // smallest position in the ubatch, so tokens of one ubatch see each other however far
            // apart they are.
            const bool apply = CAUSAL || a.non_causal_type != 2 || p0 < seq_pos_min[size_t(seq)];
            if (apply && murel_kv_is_masked_swa(a.n_swa, a.swa_type, p0, p1)) return ninf;
        }
        return ALIBI ? -float(std::abs(p1 - p0)) : 0.0f;
    };

    const int64_t n_kv = a.n_kv;
    for (int64_t m = 0; m < a.n_mstream; m++) {
        // Both maps start fresh for each mask stream, because with kv rows the same column can
        // stand for another cell there.
        std::unordered_map<murel_seq_id, int64_t> src_row;
        std::unordered_map<murel_seq_id, std::vector<int64_t>> cols;
        for (int64_t ii = 0; ii < a.n_tps; ii++) {
            const int64_t i = m * a.n_tps + ii;
            const murel_seq_id seq = ub.seq_id[i][0];
            const murel_kv_cells& cells = a.v_cells->at(a.seq_to_stream->at(size_t(seq)));
            const int64_t t = a.use_seq_first_pos ? seq_first[size_t(seq)] : i;
            const murel_pos p1 = ub.pos[t];
            // Positions are stored plane by plane, n_tokens apart, with y in the second plane and
            // x in the third.
            const murel_pos p1_y = IS_2D ? ub.pos[t + n_tokens] : 0;
            const murel_pos p1_x = IS_2D ? ub.pos[t + 2 * n_tokens] : 0;
            auto col_cell = [&](int64_t j) -> int64_t { return a.rows ? a.rows[m * n_kv + j] : j; };

            // Rows of one sequence differ in few columns, so the first is computed in full and
            // later ones are copied and corrected. With ALiBi each visible entry depends on the
            // token's own position, so nothing can be copied.
            if (!ALIBI) {
                auto it = src_row.find(seq);
                if (it != src_row.end()) {
                    const size_t el = F16 ? 2 : 4;
                    // The source row was finished in an earlier pass of this loop. The element
                    // size has to match what mask_store writes.
                    std::memcpy(static_cast<char*>(data) + size_t(i * n_kv) * el,
                                static_cast<char*>(data) + size_t(it->second * n_kv) * el, size_t(n_kv) * el);
                    for (int64_t j : cols[seq]) {
                        mask_store<F16>(data, i * n_kv + j, value(cells, col_cell(j), seq, p1, p1_y, p1_x));
                    }
                    continue;
                }
                src_row[seq] = i;
                std::vector<int64_t>& lst = cols[seq];
                lst.clear();
                lst.reserve(size_t(n_tokens) + a.n_swa + 32);
                for (int64_t j = 0; j < n_kv; j++) {
                    const int64_t c = col_cell(j);
                    mask_store<F16>(data, i * n_kv + j, value(cells, c, seq, p1, p1_y, p1_x));
                    // Lists the columns that can differ between tokens of the sequence. Cells left
                    // out lie more than n_swa + 32 below its smallest position here, so they pass
                    // the causal test for each token, and the copy relies on the window test
                    // giving one answer at all such distances. With smallest position 1000 and
                    // n_swa 100, cells from position 868 up are listed.
                    if (c >= 0 && !cells.is_empty(uint32_t(c)) && cells.seq_has(uint32_t(c), seq) &&
                        int64_t(cells.pos_get(uint32_t(c))) + a.n_swa + 32 >= seq_pos_min[size_t(seq)]) {
                        lst.push_back(j);
                    }
                }
            } else {
                for (int64_t j = 0; j < n_kv; j++) {
                    mask_store<F16>(data, i * n_kv + j, value(cells, col_cell(j), seq, p1, p1_y, p1_x));
                }
            }
        }
    }
}

template <bool F16, bool CAUSAL, bool SWA, bool IS_2D>
void fill_alibi(const mask_args& a, void* data, bool alibi) {
    if (alibi) {
        murel_kv_fill_kq_mask<F16, CAUSAL, SWA, IS_2D, true>(a, data);
    } else {
        murel_kv_fill_kq_mask<F16, CAUSAL, SWA, IS_2D, false>(a, data);
    }
}

template <bool F16, bool CAUSAL, bool SWA>
void fill_2d(const mask_args& a, void* data, bool is_2d, bool alibi) {
    if (CAUSAL && is_2d) {
        // Passing CAUSAL rather than true matters because both branches of a plain if are
        // instantiated: non-causal masks then get no IS_2D variant, which leaves 12 variants per
        // data type instead of 16.
        fill_alibi<F16, CAUSAL, SWA, CAUSAL>(a, data, alibi);
    } else {
        fill_alibi<F16, CAUSAL, SWA, false>(a, data, alibi);
    }
}

template <bool F16, bool CAUSAL>
void fill_swa(const mask_args& a, void* data, bool swa, bool is_2d, bool alibi) {
    if (swa) {
        fill_2d<F16, CAUSAL, true>(a, data, is_2d, alibi);
    } else {
        fill_2d<F16, CAUSAL, false>(a, data, is_2d, alibi);
    }
}

template <bool F16>
void fill_causal(const mask_args& a, void* data, bool causal, bool swa, bool is_2d, bool alibi) {
    if (causal) {
        fill_swa<F16, true>(a, data, swa, is_2d, alibi);
    } else {
        fill_swa<F16, false>(a, data, swa, is_2d, alibi);
    }
}

}  // namespace

// The kv rows are filled first, since they define what the mask columns mean. They are written
// even if the graph has no mask tensor, and without rows column j is simply cell j.
void murel_kv_cache::set_input_kq_mask(const murel_kv_attn_mask& mask, const murel_ubatch* ubatch,
                                       bool causal_attn) const {
    const int32_t* rows = nullptr;
    if (mask.rows && mask.rows->buffer) {
        OVRA_ASSERT(ovra_backend_buffer_is_host(mask.rows->buffer));
        OVRA_ASSERT(n_stream == 1);
        const auto groups = seq_groups(*ubatch, uint32_t(mask.rows->ne[1]));
        (*v_cells)[0].fill_seq_rows(groups, static_cast<int32_t*>(mask.rows->data), uint32_t(mask.rows->ne[0]));
        rows = static_cast<const int32_t*>(mask.rows->data);
    }
    ovra_tensor* dst = mask.kq_mask;
    if (!dst || !dst->buffer) return;

    const int64_t n_kv = dst->ne[0];
    const int64_t n_mstream = dst->ne[3];
    const int64_t n_tokens = ubatch->n_tokens;
    OVRA_ASSERT(ovra_backend_buffer_is_host(dst->buffer));
    if (rows) OVRA_ASSERT(mask.rows->ne[0] == n_kv && mask.rows->ne[1] == n_mstream);
    // Tokens must divide evenly: 8 tokens in 2 mask streams give n_tps 4, and token 5 is the
    // second row of stream 1.
    OVRA_ASSERT(n_tokens % n_mstream == 0);

    bool causal = causal_attn;
    // Decided per cache, as swa_type belongs to this one: type 1 makes a cache without a window
    // causal, type 3 a windowed one. Other types stay non-causal, and causal_attn set to true
    // overrides them all.
    if (!causal_attn) {
        if (hparams.non_causal_type == 1) causal = swa_type == MUREL_SWA_TYPE_NONE;
        if (hparams.non_causal_type == 3) causal = swa_type != MUREL_SWA_TYPE_NONE;
    }

    mask_args a;
    a.ub = ubatch;
    a.v_cells = v_cells.get();
    a.seq_to_stream = &seq_to_stream;
    a.rows = rows;
    a.n_kv = n_kv;
    a.n_mstream = n_mstream;
    a.n_tps = n_tokens / n_mstream;
    a.use_seq_first_pos = mask.use_seq_first_pos;
    a.n_swa = n_swa;
    a.swa_type = swa_type;
    a.non_causal_type = hparams.non_causal_type;

    const bool swa = swa_type != MUREL_SWA_TYPE_NONE;
    // The y and x order refines the causal test, so it is used just there and when the ubatch
    // carries both planes.
    const bool is_2d = causal && ubatch->n_pos >= 3;
    const bool alibi = hparams.f_max_alibi_bias > 0.0f;
    if (dst->type == OVRA_TYPE_F16) {
        fill_causal<true>(a, dst->data, causal, swa, is_2d, alibi);
    } else {
        OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
        fill_causal<false>(a, dst->data, causal, swa, is_2d, alibi);
    }
}

void murel_kv_cache::set_input_pos_bucket(ovra_tensor* dst, const murel_ubatch* ubatch) const {
    OVRA_ASSERT(n_stream == 1);
    OVRA_ASSERT(ovra_backend_buffer_is_host(dst->buffer));
    OVRA_ASSERT(!ubatch->equal_seqs());
    int32_t* data = static_cast<int32_t*>(dst->data);
    const int64_t n_kv = dst->ne[0];
    const murel_kv_cells& cells = (*v_cells)[0];
    for (uint32_t i = 0; i < ubatch->n_tokens; i++) {
        // Column j is cell j itself, without a row mapping, so the single stream must have at
        // least n_kv cells.
        for (int64_t j = 0; j < n_kv; j++) {
            data[i * n_kv + j] = murel_relative_position_bucket(cells.pos_get(uint32_t(j)), ubatch->pos[i],
                                                                hparams.n_rel_attn_bkts, false);
        }
    }
}

void murel_kv_cache::set_input_rel_pos(ovra_tensor* dst, const murel_ubatch* ubatch, int32_t limit) const {
    OVRA_ASSERT(dst->type == OVRA_TYPE_I32);
    const int64_t n = dst->ne[0];
    const uint32_t n_tokens = ubatch->n_tokens;
    std::vector<int32_t> vals(size_t(n) * n_tokens, 0);
    for (uint32_t i = 0; i < n_tokens; i++) {
        const murel_kv_cells& cells = v_cells->at(seq_to_stream.at(size_t(ubatch->seq_id[i][0])));
        const murel_pos p1 = ubatch->pos[i];
        for (int64_t j = 0; j < n; j++) {
            const murel_pos p0 = cells.pos_get(uint32_t(j));
            // Real distances run from 0 to limit - 1, and limit itself stands for no position, a
            // later cell or one too far back. With limit 128 and a token at 200, position 150
            // gives 50, while 72, 201 and -1 all give 128.
            vals[size_t(i) * size_t(n) + size_t(j)] = (p0 == -1 || p1 < p0 || p1 - p0 >= limit) ? limit : p1 - p0;
        }
    }
    ovra_backend_tensor_set(dst, vals.data(), 0, vals.size() * sizeof(int32_t));
}

// Cuts each sequence's cells, in position order, into blocks of kpool, and full blocks become
// pools. A token sees the pools before its own block, plus the single cells of that block up to
// itself, so no cell reaches it twice.
void murel_kv_cache::set_input_pool_masks(ovra_tensor* pool_idxs, ovra_tensor* pool_pos, ovra_tensor* pool_mask,
                                          ovra_tensor* tail_idxs, const murel_ubatch* ubatch, uint32_t kpool,
                                          const slot_info& sinfo, uint32_t n_kv) const {
    OVRA_ASSERT(n_stream == 1);
    OVRA_ASSERT(pool_idxs->ne[0] == kpool && tail_idxs->ne[0] == kpool);
    OVRA_ASSERT(pool_mask->type == OVRA_TYPE_F16);
    OVRA_ASSERT(sinfo.idxs.size() == 1 && sinfo.idxs[0].size() == ubatch->n_tokens);
    const murel_kv_cells& cells = (*v_cells)[0];
    const int64_t n_pool = pool_idxs->ne[1];
    const int64_t n_planes = hparams.n_pos_per_embd();
    OVRA_ASSERT(pool_mask->ne[0] == n_pool && pool_pos->ne[0] == n_pool * n_planes && n_kv <= cells.size());

    const uint32_t n_unq = ubatch->n_seqs_unq;
    std::vector<std::vector<uint32_t>> order(n_unq);
    std::vector<std::vector<int32_t>> rank(n_unq, std::vector<int32_t>(n_kv, -1));
    std::vector<std::vector<uint32_t>> pools(n_unq);
    std::vector<std::vector<uint32_t>> pool_cells;  // cells of each pool
    for (uint32_t u = 0; u < n_unq; u++) {
        const murel_seq_id s = ubatch->seq_id_unq[u];
        std::vector<std::pair<murel_pos, uint32_t>> pc;
        for (uint32_t c = 0; c < n_kv; c++) {
            if (!cells.is_empty(c) && cells.seq_has(c, s)) pc.emplace_back(cells.pos_get(c), c);
        }
        // Equal positions are ordered by cell number, which keeps the blocks the same from call to
        // call for the same cells.
        std::sort(pc.begin(), pc.end());
        for (size_t k = 0; k < pc.size(); k++) {
            order[u].push_back(pc[k].second);
            rank[u][pc[k].second] = int32_t(k);
        }
        // The division drops an incomplete last block, whose cells are reached through the tail
        // indices instead.
        const size_t n_blocks = order[u].size() / kpool;
        for (size_t b = 0; b < n_blocks; b++) {
            std::vector<uint32_t> blk(order[u].begin() + b * kpool, order[u].begin() + (b + 1) * kpool);
            size_t id = pool_cells.size();
            // Sequences that share cells can yield the same block, which is then stored once and
            // takes one place of n_pool. Blocks of a single sequence never overlap, so the search
            // is skipped for it.
            if (n_unq >= 2) {
                for (size_t p = 0; p < pool_cells.size(); p++) {
                    if (pool_cells[p] == blk) {
                        id = p;
                        break;
                    }
                }
            }
            if (id == pool_cells.size()) pool_cells.push_back(std::move(blk));
            pools[u].push_back(uint32_t(id));
        }
    }
    // Must come before the arrays below are filled, as they have room for n_pool pools.
    if (int64_t(pool_cells.size()) > n_pool) {
        OVRA_ABORT("the ubatch has %zu pools, the graph has room for %lld", pool_cells.size(), (long long) n_pool);
    }

    // Unused pools keep index 0 and point at cell 0. Their mask columns stay at minus infinity, so
    // no token attends to them.
    std::vector<int32_t> idxs(size_t(n_pool) * kpool, 0);
    std::vector<int32_t> ppos(size_t(n_pool * n_planes), 0);
    for (size_t p = 0; p < pool_cells.size(); p++) {
        for (uint32_t j = 0; j < kpool; j++) idxs[p * kpool + j] = int32_t(pool_cells[p][j]);
        // A pool takes the position of its first cell, the lowest in the block.
        const uint32_t c = pool_cells[p][0];
        ppos[p] = cells.pos_get(c);
        if (n_planes == 4) {
            ppos[p + size_t(n_pool)] = cells.extra_get(c).y;
            ppos[p + 2 * size_t(n_pool)] = cells.extra_get(c).x;
            ppos[p + 3 * size_t(n_pool)] = cells.pos_get(c);
        }
    }
    const uint32_t n_tokens = ubatch->n_tokens;
    std::vector<uint16_t> pmask(size_t(n_pool) * n_tokens, ovra_fp32_to_fp16(-INFINITY));
    std::vector<int32_t> tail(size_t(kpool) * n_tokens, 0);
    const uint16_t zero = ovra_fp32_to_fp16(0.0f);
    for (uint32_t i = 0; i < n_tokens; i++) {
        const int32_t u = ubatch->seq_idx[ubatch->seq_id[i][0]];
        OVRA_ASSERT(u >= 0 && uint32_t(u) < n_unq);
        const uint32_t own = sinfo.idxs[0][i];
        // The bound is tested before rank is read. A rank of -1 means the token's cell does not
        // hold its sequence, as happens if the ubatch has not been applied yet.
        const int32_t r = own < n_kv ? rank[size_t(u)][own] : -1;
        OVRA_ASSERT(r >= 0);
        // With kpool 4 and rank 10, b is 2: pools 0 and 1 are visible, and the tail holds the
        // cells of ranks 8, 9 and 10 plus the token's own cell as padding. At rank 11 the block is
        // full but still goes through the tail.
        const uint32_t b = uint32_t(r) / kpool;
        for (uint32_t k = 0; k < b; k++) pmask[size_t(i) * size_t(n_pool) + pools[size_t(u)][k]] = zero;
        for (uint32_t j = 0; j < kpool; j++) {
            const uint32_t q = b * kpool + j;
            tail[size_t(i) * kpool + j] = q <= uint32_t(r) ? int32_t(order[size_t(u)][q]) : int32_t(own);
        }
    }
    ovra_backend_tensor_set(pool_idxs, idxs.data(), 0, idxs.size() * sizeof(int32_t));
    ovra_backend_tensor_set(pool_pos, ppos.data(), 0, ppos.size() * sizeof(int32_t));
    ovra_backend_tensor_set(pool_mask, pmask.data(), 0, pmask.size() * sizeof(uint16_t));
    ovra_backend_tensor_set(tail_idxs, tail.data(), 0, tail.size() * sizeof(int32_t));
}

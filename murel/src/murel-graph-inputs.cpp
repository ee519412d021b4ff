/*
 * Fills the input tensors of a compute graph with values derived from one micro-batch:
 * temperatures, pooling rows, expert routes, attention masks and position buckets. A set_input
 * writes its tensor either through a raw data pointer, which needs a host buffer, or through
 * ovra_backend_tensor_set, which takes a prepared host vector. The can_reuse tests compare an
 * already built tensor with the next micro-batch; they look at shapes and settings, since
 * set_input rewrites the contents afterwards. Cache-backed inputs hand the work to the KV cache
 * context, whereas attention without a cache builds its masks here.
 */
#include "murel-graph-inputs.h"

#include "murel-context.h"
#include "murel-impl.h"
#include "murel-sampler.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace {

// A tensor without a buffer counts as not host; the first operand also keeps a null buffer from
// reaching the backend query.
bool host_buffer(const ovra_tensor* t) { return t->buffer && ovra_backend_buffer_is_host(t->buffer); }

}  // namespace

// ---- attention temperature ----

void llm_graph_input_attn_temp::set_input(const murel_ubatch* ub) {
    const murel_ubatch& ubatch = *ub;
    if (ubatch.pos == nullptr || attn_scale == nullptr) return;
    OVRA_ASSERT(f_attn_temp_scale != 0.0f);
    // Both formulas below divide by the floor scale.
    OVRA_ASSERT(n_attn_temp_floor_scale != 0);
    const uint32_t n = ubatch.n_tokens;
    std::vector<float> v(n);
    for (uint32_t i = 0; i < n; i++) {
        const float p = float(ubatch.pos[i]);
        if (attn_temp_power_law) {
            const double x = (double(p) + f_attn_temp_offset) / n_attn_temp_floor_scale;
            // Computes (1 + x) to the power f_attn_temp_scale through logarithms. With offset 0,
            // floor scale 8192 and scale 0.1, position 8192 gives x = 1 and a temperature of
            // 2^0.1, about 1.072.
            v[i] = float(std::exp(std::log1p(x) * f_attn_temp_scale));
        } else {
            // The floor makes the temperature a step function: with offset 0 and floor scale 8192,
            // positions 0 to 8191 give 1.0, and 8192 steps up to 1 + 0.1 * ln 2, about 1.069, for
            // a scale of 0.1.
            const float fl = std::floor((p + f_attn_temp_offset) / float(n_attn_temp_floor_scale));
            v[i] = float(std::log(double(fl) + 1.0) * f_attn_temp_scale + 1.0);
        }
    }
    ovra_backend_tensor_set(attn_scale, v.data(), 0, n * sizeof(float));
}

bool llm_graph_input_attn_temp::can_reuse(const llm_graph_params& params) {
    // The token count sits in the third dimension because the tensor is [1, 1, n_tokens]. The
    // stepped logarithmic variant reports false, so its graph is rebuilt.
    return attn_temp_power_law && attn_scale && attn_scale->ne[2] == int64_t(params.ubatch.n_tokens);
}

// ---- pooling ----

void llm_graph_input_mean::set_input(const murel_ubatch* ub) {
    const murel_ubatch& ubatch = *ub;
    if (!cparams.embeddings || (cparams.pooling_type != 1 && cparams.pooling_type != 4)) return;
    OVRA_ASSERT(mean);
    OVRA_ASSERT(ovra_backend_buffer_is_host(mean->buffer));
    const int64_t n_tokens = ubatch.n_tokens;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    const int64_t n_seqs_unq = ubatch.n_seqs_unq;
    float* data = static_cast<float*>(mean->data);
    // The loops below write just the entries of tokens that belong to a sequence; the rest of the
    // matrix has to be zero to drop out of the average.
    memset(data, 0, size_t(n_tokens * n_seqs_unq) * sizeof(float));
    std::vector<uint64_t> sums(size_t(n_seqs_unq), 0);
    // Tokens come in runs of n_seq_tokens that share their sequence ids, so the first token of a
    // run speaks for the whole run.
    for (int64_t i = 0; i < n_tokens; i += n_seq_tokens) {
        // seq_idx turns a sequence id into its dense row number below n_seqs_unq. A run shared by
        // several sequences counts towards each of them.
        for (int32_t s = 0; s < ubatch.n_seq_id[i]; s++) sums[size_t(ubatch.seq_idx[ubatch.seq_id[i][s]])] += n_seq_tokens;
    }
    for (int64_t i = 0; i < n_tokens; i += n_seq_tokens) {
        for (int32_t s = 0; s < ubatch.n_seq_id[i]; s++) {
            const int32_t k = ubatch.seq_idx[ubatch.seq_id[i][s]];
            // Row k starts at k * n_tokens. A sequence with 4 tokens gets 0.25 in four columns, so
            // its row sums to 1. The totals must be complete before this pass, hence the two
            // loops.
            for (int64_t j = 0; j < n_seq_tokens; j++) data[k * n_tokens + i + j] = 1.0f / float(sums[size_t(k)]);
        }
    }
}

void llm_graph_input_cls::set_input(const murel_ubatch* ub) {
    const murel_ubatch& ubatch = *ub;
    const int32_t pt = cparams.pooling_type;
    if (!cparams.embeddings || (pt != 2 && pt != 3 && pt != 4)) return;
    OVRA_ASSERT(cls);
    OVRA_ASSERT(ovra_backend_buffer_is_host(cls->buffer));
    const uint32_t n_seqs_unq = ubatch.n_seqs_unq;
    int32_t* data = static_cast<int32_t*>(cls->data);
    memset(data, 0, n_seqs_unq * sizeof(int32_t));
    // Type 4 follows the attention direction: under causal attention it takes the last token,
    // otherwise the first.
    const bool last = pt == 3 || (pt == 4 && cparams.causal_attn);
    // A value of -1 means that no token of the sequence has been seen yet.
    std::vector<int32_t> target_pos(n_seqs_unq, -1), target_row(n_seqs_unq, -1);
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        const murel_pos p = ubatch.pos[i];
        for (int32_t s = 0; s < ubatch.n_seq_id[i]; s++) {
            const int32_t k = ubatch.seq_idx[ubatch.seq_id[i][s]];
            // Ties resolve differently: the last-token mode moves on to the later row, the
            // first-token mode keeps the earlier one. For positions 5, 7, 7 in rows 0, 1, 2 the
            // result is row 2 or row 0.
            if (target_pos[size_t(k)] == -1 || (last && p >= target_pos[size_t(k)]) ||
                (!last && p < target_pos[size_t(k)])) {
                target_pos[size_t(k)] = p;
                target_row[size_t(k)] = int32_t(i);
            }
        }
    }
    for (uint32_t k = 0; k < n_seqs_unq; k++) {
        // A sequence without a token in this micro-batch keeps row 0 from the memset.
        if (target_row[k] >= 0) data[k] = target_row[k];
    }
}

// ---- batch rows, encoder output, expert routes, sampling ----

void llm_graph_input_batch_idxs::set_input(const murel_ubatch* ub) {
    const murel_ubatch& ubatch = *ub;
    OVRA_ASSERT(ubatch.data && ubatch.data->batch_idxs.size() == (size_t)ubatch.n_tokens);
    OVRA_ASSERT(ovra_backend_buffer_is_host(idxs->buffer));
    int64_t* data = static_cast<int64_t*>(idxs->data);
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) data[i] = ubatch.data->batch_idxs[i];
}

bool llm_graph_input_batch_idxs::can_reuse(const llm_graph_params& params) {
    // The length is enough, because the indices themselves are rewritten by set_input.
    return idxs && idxs->ne[0] == int64_t(params.ubatch.n_tokens);
}

void llm_graph_input_cross_embd::set_input(const murel_ubatch* ub) {
    const murel_ubatch& ubatch = *ub;
    (void)ubatch;
    if (cross_embd == nullptr || cross == nullptr || cross->v_embd.empty()) return;
    // The copy takes its length from the tensor, so an encoder output of another size would be
    // read past its end or cut short.
    OVRA_ASSERT(ovra_nbytes(cross_embd) == cross->v_embd.size() * sizeof(float));
    ovra_backend_tensor_set(cross_embd, cross->v_embd.data(), 0, ovra_nbytes(cross_embd));
}

void llm_graph_input_moe_ids::set_input(const murel_ubatch* ub) {
    const murel_ubatch& ubatch = *ub;
    OVRA_ASSERT(ovra_backend_buffer_is_host(ids->buffer));
    const int64_t k = ids->ne[0];
    const int64_t n_tok = ids->ne[1];
    // Seeding from the first position makes the routes repeatable; without positions the seed is
    // 0.
    std::mt19937 rng(ubatch.pos ? uint32_t(ubatch.pos[0]) : 0u);
    std::vector<int32_t> perm(n_expert);
    for (uint32_t i = 0; i < n_expert; i++) perm[i] = int32_t(i);
    int32_t* data = static_cast<int32_t*>(ids->data);
    for (int64_t t = 0; t < n_tok; t++) {
        for (int64_t j = 0; j < k; j++) {
            const uint32_t r = uint32_t(rng());
            // One step of a partial Fisher-Yates shuffle: m is drawn from j up to n_expert - 1, so
            // the ids of one token are distinct. With 8 experts and j = 2, r % 6 puts m in 2..7.
            // The row length k must not exceed n_expert, or the modulus reaches zero. perm carries
            // over from token to token, which is fine since it stays a permutation.
            const int64_t m = j + int64_t(r % uint32_t(int64_t(n_expert) - j));
            std::swap(perm[size_t(j)], perm[size_t(m)]);
            // nb[1] is in bytes, so it is converted to a stride in int32 entries.
            data[t * (ids->nb[1] / sizeof(int32_t)) + j] = perm[size_t(j)];
        }
    }
}

bool llm_graph_input_moe_ids::can_reuse(const llm_graph_params& params) {
    return ids && ids->ne[1] == int64_t(params.ubatch.n_tokens);
}

void llm_graph_input_sampling::set_input(const murel_ubatch* ub) {
    const murel_ubatch& ubatch = *ub;
    // A set, so that a sequence with several output rows has its sampler called once.
    std::set<murel_seq_id> seqs;
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        // An output row is attributed to its first sequence id. Without output flags no sampler is
        // called.
        if (ubatch.output && ubatch.output[i]) seqs.insert(ubatch.seq_id[i][0]);
    }
    for (murel_seq_id s : seqs) {
        auto it = samplers.find(s);
        if (it == samplers.end() || it->second == nullptr) continue;
        murel_sampler* smpl = it->second;
        if (smpl->iface && smpl->iface->backend_set_input) smpl->iface->backend_set_input(smpl);
    }
}

bool llm_graph_input_sampling::can_reuse(const llm_graph_params& params) {
    // Equal sizes plus a match for each key of the new map prove that both maps are the same.
    // Samplers compare by pointer, so a replaced sampler forces a rebuild.
    if (params.samplers.size() != samplers.size()) return false;
    for (const auto& kv : params.samplers) {
        auto it = samplers.find(kv.first);
        if (it == samplers.end() || it->second != kv.second) return false;
    }
    return true;
}

// ---- attention without a cache ----

static const char* swa_type_name(int32_t t) {
    switch (t) {
        case MUREL_SWA_TYPE_NONE: return "MUREL_SWA_TYPE_NONE";
        case MUREL_SWA_TYPE_STANDARD: return "MUREL_SWA_TYPE_STANDARD";
        case MUREL_SWA_TYPE_CHUNKED: return "MUREL_SWA_TYPE_CHUNKED";
        case MUREL_SWA_TYPE_SYMMETRIC: return "MUREL_SWA_TYPE_SYMMETRIC";
        default: return "unknown";
    }
}

// Decides whether a token at p_i may look at p_j. For p_i = 10, the standard window with n_swa = 4
// admits positions from 7 up, the chunked one from 8 up (the start of its chunk), and the
// symmetric one with n_swa = 5 admits 8 to 12. The first two put no bound on later positions; the
// causal test of the caller does that.
static bool window_admits(int32_t swa_type, uint32_t n_swa, murel_pos p_i, murel_pos p_j) {
    const int64_t d = int64_t(p_i) - p_j;
    switch (swa_type) {
        case MUREL_SWA_TYPE_STANDARD: return d < int64_t(n_swa);
        case MUREL_SWA_TYPE_CHUNKED:
            return n_swa == 0 || int64_t(p_j) >= int64_t(p_i / int64_t(n_swa)) * int64_t(n_swa);
        case MUREL_SWA_TYPE_SYMMETRIC: {
            const int64_t half = int64_t(n_swa / 2);
            return -half <= d && d <= half;
        }
        default: return true;
    }
}

// n_kv is also the row stride of data, so it must include any padding. Whatever is not exactly
// minus infinity prints as 0, ALiBi distances included.
void llm_print_mask(const float* data, int64_t n_tokens, int64_t n_kv, uint32_t n_swa, int32_t swa_type) {
    MUREL_LOG_DEBUG("%s: === Attention mask ===\n", "print_mask");
    MUREL_LOG_DEBUG("%s: n_swa : %d, n_kv: %d, swa_type: %s\n", "print_mask", int(n_swa), int(n_kv),
                    swa_type_name(swa_type));
    MUREL_LOG_DEBUG("%s: '0' = can attend, '∞' = masked\n", "print_mask");
    MUREL_LOG_DEBUG("%s: Rows = query tokens, Columns = key/value tokens\n\n", "print_mask");
    std::string line = "    ";
    for (int64_t j = 0; j < std::min<int64_t>(n_kv, 20); j++) line += murel_format("%2d", int(j));
    MUREL_LOG_DEBUG("%s\n", line.c_str());
    for (int64_t i = 0; i < std::min<int64_t>(n_tokens, 20); i++) {
        line = murel_format(" %2d ", int(i));
        for (int64_t j = 0; j < std::min<int64_t>(n_kv, 20); j++) {
            line += data[i * n_kv + j] == -INFINITY ? " ∞" : " 0";
        }
        MUREL_LOG_DEBUG("%s\n", line.c_str());
    }
}

// Starts with everything masked and opens the pairs that pass the sequence, group, causal and
// window tests. Sequences are compared by the first id of each token.
void llm_fill_mask_no_cache(ovra_tensor* mask, const murel_ubatch& ubatch, bool causal, uint32_t n_swa,
                            int32_t swa_type, const int32_t* groups, bool alibi) {
    OVRA_ASSERT(mask->type == OVRA_TYPE_F32 || mask->type == OVRA_TYPE_F16);
    const int64_t n = ubatch.n_tokens;
    const int64_t stride = mask->ne[0];
    OVRA_ASSERT(stride >= n && mask->ne[1] >= n);
    // The vector spans the padded tensor, so columns and rows past the token count stay masked.
    std::vector<float> v(size_t(stride * mask->ne[1]), -INFINITY);
    for (int64_t i = 0; i < n; i++) {
        const murel_seq_id s_i = ubatch.seq_id[i][0];
        const murel_pos p_i = ubatch.pos[i];
        const int32_t g_i = groups ? groups[i] : 0;
        for (int64_t j = 0; j < n; j++) {
            const murel_pos p_j = ubatch.pos[j];
            const int32_t g_j = groups ? groups[j] : 0;
            if (ubatch.seq_id[j][0] != s_i) continue;
            // Group 0 is neutral: it sees and is seen by the other groups. Tokens of groups 1 and
            // 2 are hidden from each other.
            if (g_j != 0 && g_i != 0 && g_j != g_i) continue;
            if (causal && p_j > p_i) continue;
            if (!window_admits(swa_type, n_swa, p_i, p_j)) continue;
            // ALiBi stores the negative distance, for example -3 between positions 9 and 6.
            v[size_t(i * stride + j)] = alibi ? -float(std::abs(p_i - p_j)) : 0.0f;
        }
    }
    if (mask->type == OVRA_TYPE_F32) {
        ovra_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
    } else {
        std::vector<uint16_t> h(v.size());
        for (size_t i = 0; i < v.size(); i++) h[i] = ovra_fp32_to_fp16(v[i]);
        ovra_backend_tensor_set(mask, h.data(), 0, h.size() * sizeof(uint16_t));
    }
}

void llm_graph_input_attn_no_cache::set_input(const murel_ubatch* ub) {
    const murel_ubatch& ubatch = *ub;
    OVRA_ASSERT(self_kq_mask);
    // a mask no layer reads (all layers windowed, or none) gets no memory
    if (self_kq_mask->buffer) {
        OVRA_ASSERT(host_buffer(self_kq_mask));
        // The unwindowed mask applies the decision groups; the sliding-window mask below is filled
        // without them.
        llm_fill_mask_no_cache(self_kq_mask, ubatch, cparams.causal_attn, 0, MUREL_SWA_TYPE_NONE,
                               ubatch.decision_group, hparams.use_alibi);
    }
    if (debug && self_kq_mask->buffer) {
        // Reads the mask back through its data pointer, which the host check above allows. The
        // width is ne[0], so padding columns are part of the copy.
        std::vector<float> v(size_t(self_kq_mask->ne[0] * ubatch.n_tokens));
        if (self_kq_mask->type == OVRA_TYPE_F32) {
            memcpy(v.data(), self_kq_mask->data, v.size() * sizeof(float));
        } else {
            const uint16_t* h = static_cast<const uint16_t*>(self_kq_mask->data);
            for (size_t i = 0; i < v.size(); i++) v[i] = ovra_fp16_to_fp32(h[i]);
        }
        llm_print_mask(v.data(), ubatch.n_tokens, self_kq_mask->ne[0], 0, MUREL_SWA_TYPE_NONE);
    }
    if (hparams.swa_type != MUREL_SWA_TYPE_NONE) {
        OVRA_ASSERT(self_kq_mask_swa);
        if (self_kq_mask_swa->buffer) {
            OVRA_ASSERT(host_buffer(self_kq_mask_swa));
            // Type 3 makes the windowed mask causal even when the context itself is not.
            llm_fill_mask_no_cache(self_kq_mask_swa, ubatch, cparams.causal_attn || hparams.non_causal_type == 3,
                                   hparams.n_swa, hparams.swa_type, nullptr, hparams.use_alibi);
        }
    }
}

// ---- attention over a KV cache ----

bool llm_mask_fits(const ovra_tensor* mask, const murel_kv_cache_context* mctx, const murel_ubatch& ubatch,
                   const murel_cparams& cparams) {
    const int64_t n_kv = mctx->get_n_kv();
    // A unified cache has one stream; otherwise each unique sequence has its own. With 8 tokens in
    // 2 sequences the mask must be [n_kv, 4, 1, 2].
    const int64_t groups = cparams.kv_unified ? 1 : ubatch.n_seqs_unq;
    // The test for groups > 0 has to come before the division by it.
    return mask && groups > 0 && mask->ne[0] == n_kv && mask->ne[1] == int64_t(ubatch.n_tokens) / groups &&
           mask->ne[2] == 1 && mask->ne[3] == groups;
}

bool llm_mask_fits_rows(const murel_kv_attn_mask& mask, uint32_t n_kv, const murel_kv_cache_context* mctx,
                        const murel_ubatch& ubatch, const murel_cparams& cparams) {
    const bool use_rows = cparams.kv_rows && mctx->get_n_kv_rows() > 0 && ubatch.n_seq_groups() > 0;
    // A mask built with rows does not serve a batch without them, nor the other way round.
    if (use_rows != (mask.rows != nullptr)) return false;
    if (!use_rows) return llm_mask_fits(mask.kq_mask, mctx, ubatch, cparams);
    const int64_t groups = ubatch.n_seq_groups();
    const int64_t rows = mctx->get_n_kv_rows();
    const ovra_tensor* raw = mask.kq_mask;
    // The row mask is as wide as the rows, not the cells, so the cell count at build time is
    // compared separately.
    return raw->ne[0] == rows && raw->ne[1] == int64_t(ubatch.n_tokens) / groups && raw->ne[3] == groups &&
           mask.rows->ne[0] == rows && mask.rows->ne[1] == groups && n_kv == mctx->get_n_kv();
}

void llm_graph_input_attn_kv::set_input(const murel_ubatch* ubatch) {
    // An index tensor without a buffer has no memory to fill and is skipped, as is the mask below.
    if (k_idxs && k_idxs->buffer) mctx->set_input_k_idxs(k_idxs, ubatch);
    if (v_idxs && v_idxs->buffer) mctx->set_input_v_idxs(v_idxs, ubatch);
    if (self_kq_mask.kq_mask && self_kq_mask.kq_mask->buffer)
        mctx->set_input_kq_mask(self_kq_mask, ubatch, cparams.causal_attn);
}

bool llm_graph_input_attn_kv::can_reuse(const llm_graph_params& params) {
    // The context is swapped before the tests, so that a reused graph reads its indices and mask
    // from the new one in set_input.
    mctx = static_cast<const murel_kv_cache_context*>(params.mctx);
    if (mctx == nullptr) return false;
    const murel_ubatch& ub = params.ubatch;
    bool ok = k_idxs && k_idxs->ne[0] == int64_t(ub.n_tokens);
    ok &= llm_mask_fits_rows(self_kq_mask, n_kv, mctx, ub, cparams);
    return ok;
}

void llm_graph_input_pos_bucket_kv::set_input(const murel_ubatch* ub) {
    if (pos_bucket) mctx->set_input_pos_bucket(pos_bucket, ub);
}

void llm_graph_input_pos_bucket::set_input(const murel_ubatch* ub) {
    if (pos_bucket == nullptr) return;
    const murel_ubatch& ubatch = *ub;
    OVRA_ASSERT(ovra_backend_buffer_is_host(pos_bucket->buffer));
    OVRA_ASSERT(!ubatch.equal_seqs());
    const int64_t n = ubatch.n_tokens;
    int32_t* data = static_cast<int32_t*>(pos_bucket->data);
    for (int64_t i = 0; i < n; i++) {
        for (int64_t j = 0; j < n; j++) {
            // Row i belongs to the querying token and column j to the token it looks at; rows are
            // packed at n entries.
            data[i * n + j] =
                murel_relative_position_bucket(ubatch.pos[j], ubatch.pos[i], hparams.n_rel_attn_bkts, true);
        }
    }
}

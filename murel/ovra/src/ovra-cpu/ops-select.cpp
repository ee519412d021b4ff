// Sparse-attention selection (key scoring and selection masks) and the
// hyper-connection operators over four residual streams.
#include "ops-nn.h"

using namespace ovra_nn;

namespace {

// Strides are byte counts, so the same arithmetic reaches packed, permuted and sliced tensors.
// Nothing is range-checked here; callers pass indices already inside the tensor.
inline const char* elem(const ovra_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (const char*)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Omitted trailing indices are 0, so a 2-D tensor is read with two arguments. The cast presumes
// F32 data without testing the type.
inline float f32_at(const ovra_tensor* t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return *(const float*)elem(t, i0, i1, i2, i3);
}

inline int32_t i32_at(const ovra_tensor* t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return *(const int32_t*)elem(t, i0, i1, i2, i3);
}

}  // namespace

// Scores each key n against each query token t as the weighted sum over heads of the positive part
// of q·k, plus a mask value. Threads divide the keys, so each result element has exactly one
// writer and no barrier is needed.
void ovra_compute_forward_lightning_indexer(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* q = dst->src[0];
    const ovra_tensor* k = dst->src[1];
    const ovra_tensor* w = dst->src[2];
    const ovra_tensor* m = dst->src[3];
    const size_t nb0 = dst->nb[0], nbq0 = q->nb[0], nbk0 = k->nb[0], nbw0 = w->nb[0], nbm0 = m->nb[0];

    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(q->type == OVRA_TYPE_F32);
    OVRA_ASSERT(w->type == OVRA_TYPE_F32);
    OVRA_ASSERT(m->type == OVRA_TYPE_F16);
    OVRA_ASSERT(nb0 == ovra_type_size(dst->type));
    OVRA_ASSERT(nbq0 == ovra_type_size( q->type));
    OVRA_ASSERT(nbk0 == ovra_type_size( k->type));
    OVRA_ASSERT(nbw0 == ovra_type_size( w->type));
    OVRA_ASSERT(nbm0 == ovra_type_size( m->type));
    // A null converter means the keys are already F32 and are read in place; any other key type
    // must supply one, or the next assert stops the run.
    const ovra_to_float_t k_to_float = k->type == OVRA_TYPE_F32 ? nullptr : ovra_get_type_traits(k->type)->to_float;
    OVRA_ASSERT((k->type == OVRA_TYPE_F32 || k_to_float) && "lightning indexer: unsupported K-type");

    const int64_t D = q->ne[0], H = q->ne[1], T = q->ne[2], S = q->ne[3];
    const int32_t N = (int32_t)k->ne[2];
    const int64_t Sm = m->ne[3];
    // Rounded-up share per thread. With N = 5 and nth = 4, dr is 2 and the ranges are 0-2, 2-4,
    // 4-5; the last thread gets a = 6 and b = 5, which the loop treats as empty.
    const int32_t dr = (N + params->nth - 1) / params->nth;
    const int32_t a = params->ith * dr;
    const int32_t b = a + dr < N ? a + dr : N;
    // Each thread owns D + 16 floats of wdata, the 16 being a gap between neighbouring rows. The
    // work buffer therefore has to hold nth * (D + 16) floats whenever keys are converted.
    float* scratch = (float*)params->wdata + params->ith * (D + 16);

    for (int64_t s = 0; s < S; ++s) {
        for (int64_t t = 0; t < T; ++t) {
            for (int32_t n = a; n < b; ++n) {
                // Index 1 of k is fixed at 0: one key row is shared by all heads, so it is
                // converted once here and then reused by the whole head loop.
                const char* kr = elem(k, 0, 0, n, s);
                const float* key;
                if (k_to_float) {
                    k_to_float(kr, scratch, D);
                    key = scratch;
                } else {
                    key = (const float*)kr;
                }
                float acc = 0.0f;
                for (int64_t h = 0; h < H; ++h) {
                    float dot;
                    ovra_vec_dot_f32((int)D, &dot, 0, elem(q, 0, h, t, s), 0, key, 0, 1);
                    // Negative agreement is dropped before weighting, so one head cannot cancel
                    // another through its dot product. With dots 2 and -3 and weights 0.5 and 4,
                    // the sum is 1 + 0 = 1. A NaN dot also fails the comparison and counts as 0.
                    const float relu = dot > 0.0f ? dot : 0.0f;
                    const float p = relu * f32_at(w, h, t, 0, s);
                    acc = acc + p;
                }
                // The modulo lets a mask with a single entry in its last dimension serve every
                // stream. A mask value of minus infinity makes the score minus infinity, which
                // ovra_compute_forward_top_k_mask skips when it receives such scores.
                const uint16_t mv = *(const uint16_t*)elem(m, n, t, 0, s % Sm);
                *(float*)((char*)dst->data + n * dst->nb[0] + t * dst->nb[1] + s * dst->nb[3]) =
                    acc + fp16_to_f32(mv);
            }
        }
    }
}

// Builds each output row by filling it with minus infinity and then copying back the source mask
// at the chosen columns. Choices come from sel, either as columns or as block numbers looked up in
// blocks, and from extra. The tensors scores, blocks and extra may each be null.
void ovra_compute_forward_top_k_mask(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* mask = dst->src[0];
    const ovra_tensor* sel = dst->src[1];
    const ovra_tensor* scores = dst->src[2];
    const ovra_tensor* blocks = dst->src[3];
    const ovra_tensor* extra = dst->src[4];

    OVRA_ASSERT(dst->type == mask->type);
    OVRA_ASSERT(dst->nb[0] == ovra_type_size(dst->type));

    // Values are moved as raw bytes, so only the element size matters: 2 bytes select the
    // half-precision pattern for minus infinity below, any other size the single-precision one.
    const size_t es = ovra_type_size(dst->type);
    const int64_t N = dst->ne[0];
    const int64_t R1 = dst->ne[1], R2 = dst->ne[2], R3 = dst->ne[3];
    const int64_t K = sel->ne[0];
    // Upper bound for entries of sel, which depends on what they index: rows of blocks if present,
    // otherwise positions in scores, otherwise output columns.
    const int64_t limit = blocks ? blocks->ne[1] : scores ? scores->ne[0] : N;
    const int64_t B = blocks ? blocks->ne[0] : 0;
    const int64_t E = extra ? extra->ne[0] : 0;
    const int64_t nrows = R1 * R2 * R3;

    // Rows are dealt out in turn, thread ith taking ith, ith + nth and so on. The flat number
    // splits back into three indices: with R1 = 4 and R2 = 2, row 13 gives o = 1, p = 1, l = 1.
    for (int64_t row = params->ith; row < nrows; row += params->nth) {
        const int64_t o = row % R1, p = (row / R1) % R2, l = row / (R1 * R2);
        // Wrapping each index by the mask's own size repeats a smaller mask over the larger
        // output.
        const char* base = elem(mask, 0, o % mask->ne[1], p % mask->ne[2], l % mask->ne[3]);
        char* out = (char*)dst->data + o * dst->nb[1] + p * dst->nb[2] + l * dst->nb[3];

        if (es == 2) {
            for (int64_t i = 0; i < N; ++i) ((uint16_t*)out)[i] = 0xFC00;
        } else {
            for (int64_t i = 0; i < N; ++i) ((uint32_t*)out)[i] = 0xFF800000u;
        }
        // Copying the source value instead of writing 0 keeps a column masked if it was masked
        // before. Repeated columns do no harm, since the same bytes are written again.
        auto copy = [&](int64_t c) { memcpy(out + c * es, base + c * mask->nb[0], es); };

        for (int64_t i = 0; i < K; ++i) {
            const int32_t u = i32_at(sel, i, o, p, l);
            // Entries outside the range are passed over, so a negative value can act as an empty
            // slot in sel.
            if (u < 0 || u >= limit) continue;
            // The negated comparison rejects NaN as well as minus infinity; writing it as an
            // equality test with -INFINITY would let NaN through.
            if (scores && !(f32_at(scores, u, o, p, l) > -INFINITY)) continue;
            if (blocks) {
                for (int64_t j = 0; j < B; ++j) {
                    // Column u of the selection expands to the B columns stored in row u of
                    // blocks. The bounds test allows short blocks to be filled up with negative
                    // entries.
                    const int32_t c = i32_at(blocks, j, u);
                    if (c >= 0 && c < N) copy(c);
                }
            } else if (u < N) {
                // This test is still needed after the limit check, because limit may come from
                // scores, whose length can exceed the N output columns.
                copy(u);
            }
        }
        // Extra columns are kept without consulting scores or limit; only the output width is
        // checked.
        for (int64_t i = 0; i < E; ++i) {
            const int32_t c = i32_at(extra, i, o, p, l);
            if (c >= 0 && c < N) copy(c);
        }
    }
}

namespace {

constexpr int HC = 4;
// Evaluates to 4 * 6 = 24. The 4x4 matrix used below occupies the last 16 entries, which is why it
// is read from offset 8.
constexpr int HC_MIX_DIM = HC * (HC + 2);

// Divides each column by its sum. Starting the sum at eps keeps the divisor above zero for
// non-negative entries and a positive eps, and leaves column totals slightly under 1.
void col_norm(float Mx[HC][HC], float eps) {
    for (int c = 0; c < HC; ++c) {
        float s = eps;
        for (int r = 0; r < HC; ++r) s = s + Mx[r][c];
        const float qv = 1.0f / s;
        for (int r = 0; r < HC; ++r) Mx[r][c] = Mx[r][c] * qv;
    }
}

// Row counterpart of col_norm. Each of the two disturbs the sums set by the other, so they are
// alternated until both are nearly satisfied.
void row_norm(float Mx[HC][HC], float eps) {
    for (int r = 0; r < HC; ++r) {
        float s = eps;
        for (int c = 0; c < HC; ++c) s = s + Mx[r][c];
        const float qv = 1.0f / s;
        for (int c = 0; c < HC; ++c) Mx[r][c] = Mx[r][c] * qv;
    }
}

// Turns the raw mixes of each token into a 4x4 non-negative matrix whose rows and columns both sum
// to about 1: a soft-max per row, then alternating column and row normalisation (Sinkhorn
// iteration). Tokens are independent and divided among threads.
void dsv4_hc_comb_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* mixes = dst->src[0];
    const ovra_tensor* scale = dst->src[1];
    const ovra_tensor* base = dst->src[2];
    const int hc = HC, hc_mix_dim = HC_MIX_DIM;
    const int64_t n_tokens = mixes->ne[1];
    const float eps = op_f32(dst, 0);
    const int32_t n_iter = dst->op_params[1];

    OVRA_ASSERT(mixes->type == OVRA_TYPE_F32);
    OVRA_ASSERT(scale->type == OVRA_TYPE_F32);
    OVRA_ASSERT(base->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(mixes->ne[0] == hc_mix_dim);
    OVRA_ASSERT(dst->ne[0] == hc);
    OVRA_ASSERT(dst->ne[1] == hc);
    OVRA_ASSERT(dst->ne[2] == n_tokens);
    OVRA_ASSERT(scale->ne[0] >= 3);
    OVRA_ASSERT(base->ne[0] == hc_mix_dim);
    OVRA_ASSERT(n_iter > 0);

    // Only the third scale entry applies to the matrix part, hence the assert that scale has at
    // least three.
    const float g = f32_at(scale, 2);
    int64_t t0, t1;
    block_rows(n_tokens, params->ith, params->nth, &t0, &t1);
    for (int64_t t = t0; t < t1; ++t) {
        float Mx[HC][HC];
        for (int r = 0; r < HC; ++r) {
            float vr[HC];
            float mx = -INFINITY;
            for (int c = 0; c < HC; ++c) {
                const float p = g * f32_at(mixes, 8 + 4 * r + c, t);
                vr[c] = p + f32_at(base, 8 + 4 * r + c);
                mx = mx > vr[c] ? mx : vr[c];
            }
            float e[HC];
            float sum = 0.0f;
            for (int c = 0; c < HC; ++c) {
                // Subtracting the row maximum keeps every exponent at or below 0, so expf cannot
                // overflow, and the largest term is 1, so sum is at least 1 for finite inputs.
                e[c] = expf(vr[c] - mx);
                sum = sum + e[c];
            }
            const float qv = 1.0f / sum;
            for (int c = 0; c < HC; ++c) {
                const float p = e[c] * qv;
                // A positive eps lifts entries whose exponential underflowed to 0; the
                // normalisation only multiplies, so a zero would otherwise stay zero for good.
                Mx[r][c] = p + eps;
            }
        }
        col_norm(Mx, eps);
        // The soft-max already normalised the rows, so the first round needs only col_norm and the
        // count starts at 1. With n_iter = 3 the order is column, row, column, row, column; ending
        // on columns makes their sums the more exact ones.
        for (int32_t it = 1; it < n_iter; ++it) {
            row_norm(Mx, eps);
            col_norm(Mx, eps);
        }
        for (int r = 0; r < HC; ++r) {
            // The column index varies fastest in dst. When dsv4_hc_post_f32 takes this as comb, r
            // is the incoming stream and c the outgoing one, so the weights feeding each outgoing
            // stream sum to about 1.
            for (int c = 0; c < HC; ++c) {
                *(float*)((char*)dst->data + c * dst->nb[0] + r * dst->nb[1] + t * dst->nb[2]) = Mx[r][c];
            }
        }
    }
}

// Collapses the hc streams of each token into one vector by a weighted sum, then multiplies by
// scale. Weights are either one number per stream and token, used as given, or one logit per
// channel, passed through a sigmoid.
void dsv4_hc_pre_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* x = dst->src[0];
    const ovra_tensor* weights = dst->src[1];
    const float scale = op_f32(dst, 0);
    const bool per_channel = dst->op_params[1] != 0;
    const int64_t n_embd = x->ne[0], hc = x->ne[1], n_tokens = x->ne[2];

    OVRA_ASSERT(x->type == OVRA_TYPE_F32);
    OVRA_ASSERT(weights->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->ne[0] == n_embd);
    OVRA_ASSERT(dst->ne[1] == n_tokens);
    if (per_channel) {
        OVRA_ASSERT(weights->ne[0] == n_embd);
        OVRA_ASSERT(weights->ne[1] == hc);
        OVRA_ASSERT(weights->ne[2] == n_tokens);
    } else {
        OVRA_ASSERT(weights->ne[0] == hc);
        OVRA_ASSERT(weights->ne[1] == n_tokens);
    }

    int64_t i0, i1;
    // The split is over single elements, not tokens, so even one token is shared among threads.
    // With n_embd = 4, element 6 is token 1, channel 2.
    block_rows(n_tokens * n_embd, params->ith, params->nth, &i0, &i1);
    for (int64_t i = i0; i < i1; ++i) {
        const int64_t u = i / n_embd, v = i % n_embd;
        float acc = 0.0f;
        for (int64_t h = 0; h < hc; ++h) {
            const float xv = f32_at(x, v, h, u);
            float p;
            if (per_channel) {
                // Sigmoid of the stored weight: 0 gives 0.5, and large positive values approach 1.
                const float sg = 1.0f / (expf(-f32_at(weights, v, h, u)) + 1.0f);
                p = sg * xv;
            } else {
                p = xv * f32_at(weights, h, u);
            }
            acc = acc + p;
        }
        *(float*)((char*)dst->data + v * dst->nb[0] + u * dst->nb[1]) = acc * scale;
    }
}

// Spreads one vector x back over hc streams: stream u gets x times post[u] plus a residual part.
// Without comb that part is stream u itself; with comb it is a mix of all incoming streams.
void dsv4_hc_post_f32(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* x = dst->src[0];
    const ovra_tensor* residual = dst->src[1];
    const ovra_tensor* post = dst->src[2];
    const ovra_tensor* comb = dst->src[3];
    const int64_t n_embd = x->ne[0], n_tokens = x->ne[1], hc = residual->ne[1];

    OVRA_ASSERT(x->type == OVRA_TYPE_F32);
    OVRA_ASSERT(residual->type == OVRA_TYPE_F32);
    OVRA_ASSERT(post->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->type == OVRA_TYPE_F32);
    OVRA_ASSERT(dst->ne[0] == n_embd);
    OVRA_ASSERT(dst->ne[1] == hc);
    OVRA_ASSERT(dst->ne[2] == n_tokens);
    OVRA_ASSERT(residual->ne[0] == n_embd);
    OVRA_ASSERT(residual->ne[2] == n_tokens);
    OVRA_ASSERT(post->ne[0] == hc);
    OVRA_ASSERT(post->ne[1] == n_tokens);
    if (comb) {
        OVRA_ASSERT(comb->type == OVRA_TYPE_F32);
        OVRA_ASSERT(comb->ne[0] == hc);
        OVRA_ASSERT(comb->ne[1] == hc);
        OVRA_ASSERT(comb->ne[2] == n_tokens);
    }

    int64_t i0, i1;
    block_rows(n_tokens * hc * n_embd, params->ith, params->nth, &i0, &i1);
    for (int64_t i = i0; i < i1; ++i) {
        // Undoes the flat index i = (t * hc + u) * n_embd + v. With n_embd = 3 and hc = 4, i = 17
        // gives t = 1, u = 1, v = 2.
        const int64_t t = i / (n_embd * hc), v = i % n_embd, u = (i / n_embd) % hc;
        float acc = f32_at(x, v, t) * f32_at(post, u, t);
        if (!comb) {
            acc = acc + f32_at(residual, v, u, t);
        } else {
            for (int64_t j = 0; j < hc; ++j) {
                // Each outgoing stream reads all incoming ones, so with comb present dst must not
                // share storage with residual: an early write would change the input of later
                // streams.
                const float p = f32_at(comb, u, j, t) * f32_at(residual, v, j, t);
                acc = acc + p;
            }
        }
        *(float*)((char*)dst->data + v * dst->nb[0] + u * dst->nb[1] + t * dst->nb[2]) = acc;
    }
}

}  // namespace

// The type of src[0] picks the kernel, and F32 is the sole one; the kernel itself asserts the
// types of the remaining sources.
void ovra_compute_forward_dsv4_hc_comb(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type == OVRA_TYPE_F32) return dsv4_hc_comb_f32(params, dst);
    OVRA_ABORT("fatal error");
}

void ovra_compute_forward_dsv4_hc_pre(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type == OVRA_TYPE_F32) return dsv4_hc_pre_f32(params, dst);
    OVRA_ABORT("fatal error");
}

void ovra_compute_forward_dsv4_hc_post(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type == OVRA_TYPE_F32) return dsv4_hc_post_f32(params, dst);
    OVRA_ABORT("fatal error");
}

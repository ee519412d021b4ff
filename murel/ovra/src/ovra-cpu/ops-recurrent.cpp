// Recurrences of state-space and linear-attention layers: the short causal
// convolution and selective scan of state-space layers, and the RWKV-6,
// gated linear attention and RWKV-7 updates of per-head state matrices.
#include "ops-recurrent.h"

#include <algorithm>
#include <math.h>
#include <string.h>

namespace {

inline int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

// Sum of the eight lanes.
inline float hsum8(__m256 v) {
    // Folds the vector in halves: lanes 0-3 plus 4-7, then the upper pair onto the lower, then
    // lane 1 onto lane 0. For 1..8 the steps give (6, 8, 10, 12), then (16, 20) in the low lanes,
    // then 36.
    __m128 lo = _mm256_castps256_ps128(v);
    __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    hi = _mm_movehl_ps(hi, lo);
    lo = _mm_add_ps(lo, hi);
    hi = _mm_movehdup_ps(lo);
    lo = _mm_add_ss(lo, hi);
    return _mm_cvtss_f32(lo);
}

// Joins the four partial sums of the unrolled loops below. They start at zero, so when no whole
// block of 32 ran the result is 0 and a scalar tail can go on adding to it.
inline float reduce4(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    return hsum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
}

// Geometry shared by the three per-head matrix recurrences.
struct head_recurrence {
    // S is the channel count of one head, so C = S * H. T counts the tokens of all sequences
    // together, which lie end to end along the token axis in runs of seq_len.
    int64_t S, H, C, T, n_seqs, seq_len;
    int64_t h0, h1;  // this thread's heads
    float* y;        // C*T outputs
    float* state;    // final states, S*S*H per sequence
};

// Takes the head count and token count from dimensions 1 and 2 of src[1], so each operator using
// this must have a source shaped that way in that slot. The state tensor is passed in because its
// slot differs between operators.
head_recurrence head_recurrence_of(const ovra_compute_params* params, ovra_tensor* dst, const ovra_tensor* state) {
    head_recurrence r;
    const int64_t HEADS = dst->src[1]->ne[1];
    const int64_t C = dst->ne[0];
    OVRA_ASSERT(C % HEADS == 0);
    r.C = C;
    r.T = dst->src[1]->ne[2];
    r.H = HEADS;
    r.S = r.C / HEADS;
    r.n_seqs = state->ne[1];
    r.seq_len = r.T / r.n_seqs;
    // Both bounds use the same rounding, so one thread's end is the next one's start and no head
    // is lost or done twice. With 6 heads and 4 threads the ranges are [0,1), [1,3), [3,4) and
    // [4,6).
    r.h0 = r.H * params->ith / params->nth;
    r.h1 = min64(r.H * (params->ith + 1) / params->nth, r.H);
    r.y = static_cast<float*>(dst->data);
    // dst holds two things back to back: the C*T outputs, then the final states. Whoever sizes dst
    // has to leave room for both.
    r.state = r.y + r.C * r.T;
    return r;
}

// State of token t before its update: the sequence's input state for a group's first token.
inline const float* state_prev(const head_recurrence& r, const ovra_tensor* state, int64_t t) {
    // With T = 6 and two sequences, seq_len is 3: tokens 0 and 3 read the input state, while 1, 2,
    // 4 and 5 read what the token before them left in dst.
    const int64_t seq = t / r.seq_len;
    if (t % r.seq_len == 0) return static_cast<const float*>(state->data) + seq * r.S * r.C;
    // This is the same address that state_cur returns, so from a sequence's second token on the
    // update runs in place. Loops using the pair must read an element of the previous state before
    // storing the new one.
    return r.state + seq * r.S * r.C;
}

inline float* state_cur(const head_recurrence& r, int64_t t) { return r.state + (t / r.seq_len) * r.S * r.C; }

}  // namespace

// ---- SSM_CONV ----

namespace {

// The form that reads the stored columns and the new inputs where they are and
// writes the last columns back into the stored ones, each channel after its
// outputs: channels [ir0, ir1) into y.
void ssm_conv_to_state(ovra_tensor* dst, int64_t ir0, int64_t ir1, float* y) {
    ovra_tensor* state = dst->src[0];
    const ovra_tensor* c = dst->src[1];
    const ovra_tensor* x = dst->src[2];
    // nc taps need nc - 1 earlier columns, and that is all the state keeps for each channel. The
    // state is laid out column first within a channel, whereas the inputs are laid out channel
    // first within a time step.
    const int64_t nr = c->ne[1], nc = c->ne[0], n_conv = nc - 1;
    const int64_t n_t = dst->ne[1], n_s = dst->ne[2];
    OVRA_ASSERT(c->nb[0] == sizeof(float) && x->nb[0] == sizeof(float));
    // Strides of the inputs in floats rather than bytes, so that x may have padded rows.
    const size_t xs1 = x->nb[1] / sizeof(float), xs2 = x->nb[2] / sizeof(float);

    for (int64_t i3 = 0; i3 < n_s; ++i3) {
        const float* xs = static_cast<const float*>(x->data) + i3 * xs2;
        if (n_t == 1 && nc == 4) {
            // A decode step's one column through the usual four taps: the same
            // sums and state, without the general window's per-element choice.
            for (int64_t i1 = ir0; i1 < ir1; ++i1) {
                float* st = reinterpret_cast<float*>(static_cast<char*>(state->data) + i1 * state->nb[1] +
                                                     i3 * state->nb[2]);
                const float* ci = reinterpret_cast<const float*>(static_cast<const char*>(c->data) + i1 * c->nb[1]);
                // All old columns are read into locals first, because the stores below shift the
                // window left by one within the same memory.
                const float s0 = st[0], s1 = st[1], s2 = st[2], xv = xs[i1];
                float sum = 0.0f;
                sum += s0 * ci[0];
                sum += s1 * ci[1];
                sum += s2 * ci[2];
                sum += xv * ci[3];
                y[i3 * nr + i1] = sum;
                st[0] = s1;
                st[1] = s2;
                st[2] = xv;
            }
            continue;
        }
        for (int64_t i1 = ir0; i1 < ir1; ++i1) {
            float* st = reinterpret_cast<float*>(static_cast<char*>(state->data) + i1 * state->nb[1] +
                                                 i3 * state->nb[2]);
            const float* ci = reinterpret_cast<const float*>(static_cast<const char*>(c->data) + i1 * c->nb[1]);
            // column j of the joined window: stored columns first, then the inputs
            auto col = [&](int64_t j) { return j < n_conv ? st[j] : xs[(j - n_conv) * xs1 + i1]; };
            // Output i2 covers window columns i2 to i2 + nc - 1, so it sees no input later than
            // its own. With nc = 4 and i2 = 1 the columns are st[1], st[2], input 0 and input 1.
            // The stored columns must stay unchanged until this loop has finished.
            for (int64_t i2 = 0; i2 < n_t; ++i2) {
                float sum = 0.0f;
                for (int64_t i0 = 0; i0 < nc; ++i0) sum += col(i2 + i0) * ci[i0];
                y[(i3 * n_t + i2) * nr + i1] = sum;
            }
            // ascending: column j takes column j + n_t, not yet overwritten
            for (int64_t j = 0; j < n_conv; ++j) st[j] = col(j + n_t);
        }
    }
}

// The form over a joined window: channels [ir0, ir1) into y.
void ssm_conv_window(const ovra_tensor* dst, int64_t ir0, int64_t ir1, float* y) {
    // Here src[0] already contains the earlier columns followed by the new ones, and nothing is
    // written back to it. Each channel's row must hold at least n_t + nc - 1 columns: 8 for five
    // time steps and four taps.
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const int64_t nr = src0->ne[1];
    const int64_t nc = src1->ne[0];
    const int64_t n_t = dst->ne[1], n_s = dst->ne[2];
    OVRA_ASSERT(dst->ne[0] == nr);
    OVRA_ASSERT(src0->nb[0] == sizeof(float));
    OVRA_ASSERT(src1->nb[0] == sizeof(float));
    OVRA_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));

    for (int64_t i3 = 0; i3 < n_s; ++i3) {
        for (int64_t i2 = 0; i2 < n_t; ++i2) {
            for (int64_t i1 = ir0; i1 < ir1; ++i1) {
                // The trailing + i2 slides the window by one column per time step. It is added
                // after the cast, so it counts floats, while the strides before it count bytes.
                const float* sx = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) +
                                                                 i1 * src0->nb[1] + i3 * src0->nb[2]) + i2;
                const float* ci =
                    reinterpret_cast<const float*>(static_cast<const char*>(src1->data) + i1 * src1->nb[1]);
                float sum = 0.0f;
                for (int64_t i0 = 0; i0 < nc; ++i0) sum += sx[i0] * ci[i0];
                y[(i3 * n_t + i2) * nr + i1] = sum;
            }
        }
    }
}

// Either form's channels [ir0, ir1) into y.
void ssm_conv_channels(ovra_tensor* dst, int64_t ir0, int64_t ir1, float* y) {
    if (dst->src[0]->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    // A nonzero first parameter selects the form that changes src[0]. Running that form again on
    // the same tensors would shift the stored columns a second time, so it must run once per batch
    // of inputs.
    if (dst->op_params[0] != 0) {
        ssm_conv_to_state(dst, ir0, ir1, y);
    } else {
        ssm_conv_window(dst, ir0, ir1, y);
    }
}

}  // namespace

void ovra_compute_forward_ssm_conv(const ovra_compute_params* params, ovra_tensor* dst) {
    const int64_t nr = dst->ne[0];
    // Rounds up, so the last threads may get fewer channels or none. For 5 channels and 4 threads
    // dr is 2 and the ranges are [0,2), [2,4), [4,5) and the empty [5,5), thanks to the clamp to
    // nr. Threads share no channel, neither in the outputs nor in the stored columns, so they need
    // no barrier.
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = std::min<int64_t>(dr * params->ith, nr);
    const int64_t ir1 = std::min<int64_t>(ir0 + dr, nr);
    ssm_conv_channels(dst, ir0, ir1, static_cast<float*>(dst->data));
}

void ovra_compute_forward_ssm_conv_silu_fused(const ovra_compute_params* params, ovra_tensor* conv, ovra_tensor* act) {
    // Channels go to threads in blocks of eight: SILU's vector steps then
    // meet the same eight values at any thread count, and only the row's
    // last nr % 8 take the scalar step, as for the whole row.
    const int64_t nr = conv->ne[0], n_rows = conv->ne[1] * conv->ne[2];
    // For nr = 20 there are 3 blocks. Two threads then take channels [0,8) and [8,20), and the
    // last 4 channels end up at the tail of the second range.
    const int64_t blocks = (nr + 7) / 8;
    const int64_t ir0 = std::min<int64_t>(8 * (blocks * params->ith / params->nth), nr);
    const int64_t ir1 = std::min<int64_t>(8 * (blocks * (params->ith + 1) / params->nth), nr);
    // With more threads than blocks some ranges are empty, and those threads have neither outputs
    // nor stored columns to handle.
    if (ir1 <= ir0) return;
    // The convolution writes straight into the activation's buffer, and conv's own data is left
    // unwritten. Nothing may therefore read conv's result after this fused step, and act must be
    // packed with nr values per row.
    float* y = static_cast<float*>(act->data);
    ssm_conv_channels(conv, ir0, ir1, y);
    for (int64_t r = 0; r < n_rows; ++r) {
        float* row = y + r * nr + ir0;
        // Works in place on this thread's part of the row. This can follow the whole convolution
        // because neither form reads y back.
        ovra_vec_silu_f32((int)(ir1 - ir0), row, row);
    }
}

// ---- SSM_SCAN ----

void ovra_compute_forward_ssm_scan(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const ovra_tensor* src2 = dst->src[2];
    const ovra_tensor* src3 = dst->src[3];
    const ovra_tensor* src4 = dst->src[4];
    const ovra_tensor* src5 = dst->src[5];
    const ovra_tensor* src6 = dst->src[6];
    if (src0->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");

    // Number of state snapshots kept per sequence: the final state, plus up to K - 1 states from
    // just before the end.
    const int64_t K = dst->op_params[0];
    const int64_t nc = src0->ne[0], nr = src0->ne[1], nh = src1->ne[1], ng = src4->ne[1];
    const int64_t nt = src1->ne[2], ns = src1->ne[3];

    OVRA_ASSERT(K >= 1);
    // dst holds the outputs, as many as src1 has elements, followed by K groups of ns states.
    OVRA_ASSERT(ovra_nelements(src1) + K*nc*nr*nh*ns == ovra_nelements(dst));
    OVRA_ASSERT(src0->nb[0] == sizeof(float));
    OVRA_ASSERT(src1->nb[0] == sizeof(float));
    OVRA_ASSERT(src2->nb[0] == sizeof(float));
    OVRA_ASSERT(src3->nb[0] == sizeof(float));
    OVRA_ASSERT(src4->nb[0] == sizeof(float));
    OVRA_ASSERT(src5->nb[0] == sizeof(float));
    OVRA_ASSERT(src6->nb[0] == sizeof(int32_t));
    OVRA_ASSERT(nh % ng == 0);
    // Keeping more than one snapshot is accepted only when src3 has a single value per head.
    OVRA_ASSERT(src3->ne[0] == 1 || K == 1);

    // Every sequence must name an existing state row of src0.
    const int32_t* ids = static_cast<const int32_t*>(src6->data);
    const int64_t n_state_rows = src0->ne[3];
    for (int64_t i3 = 0; i3 < ns; ++i3) {
        const int32_t id = ids[i3];
        OVRA_ASSERT(id >= 0 && id < n_state_rows);
    }

    const int32_t nh32 = (int32_t)nh;
    const int32_t dh = (nh32 + params->nth - 1) / params->nth;
    // Threads split the heads and each walks through all tokens on its own. Heads do not read each
    // other's state, so no barrier is needed between tokens. ih0 may lie past the end, as with one
    // head and thread 3 of 4, where ih0 = 3 and ih1 = 1; the head loops then do not run.
    const int32_t ih0 = dh * params->ith;
    const int32_t ih1 = ih0 + dh < nh32 ? ih0 + dh : nh32;

    const bool per_head = src3->ne[0] == 1;
    const float* A = static_cast<const float*>(src3->data);
    float* y = static_cast<float*>(dst->data);
    char* states = static_cast<char*>(dst->data) + ovra_nelements(src1) * sizeof(float);
    // Byte size of one sequence's full state, used as the stride in src0 and in dst alike. The
    // element offsets further down are built from nc and nr, so src0 has to be packed.
    const size_t state_row = src0->nb[3];
    const int64_t heads_per_group = nh / ng;

    for (int64_t i3 = 0; i3 < ns; ++i3) {
        // The starting row is looked up by id, so sequences may start from any row, and two may
        // share one. Results go to row i3 of dst, in sequence order and not in id order.
        const float* s_in = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) +
                                                           (int64_t)ids[i3] * state_row);
        float* s_out = reinterpret_cast<float*>(states + i3 * state_row);

        for (int64_t i2 = 0; i2 < nt; ++i2) {
            const float* xt = reinterpret_cast<const float*>(static_cast<const char*>(src1->data) +
                                                             i2 * src1->nb[2] + i3 * src1->nb[3]);
            const float* dtt = reinterpret_cast<const float*>(static_cast<const char*>(src2->data) +
                                                              i2 * src2->nb[1] + i3 * src2->nb[2]);
            const float* Bt = reinterpret_cast<const float*>(static_cast<const char*>(src4->data) +
                                                             i2 * src4->nb[2] + i3 * src4->nb[3]);
            const float* Ct = reinterpret_cast<const float*>(static_cast<const char*>(src5->data) +
                                                             i2 * src5->nb[2] + i3 * src5->nb[3]);
            for (int64_t h = ih0; h < ih1; ++h) {
                const float dt = dtt[h];
                // Softplus, log(1 + e^dt). Above 20 the exact value differs from dt by about 2e-9,
                // far less than a float can show at that size, and the shortcut keeps expf from
                // overflowing to infinity for large dt.
                const float dt_sp = dt > 20.0f ? dt : log1pf(expf(dt));
                // Neighbouring heads share one group's B and C vectors. With 8 heads in 2 groups,
                // heads 0-3 use group 0 and heads 4-7 use group 1.
                const int64_t g = h / heads_per_group;
                const float* B = Bt + g * nc;
                const float* Cg = Ct + g * nc;
                const float* x = xt + h * nr;
                float* yo = y + ((i3 * nt + i2) * nh + h) * nr;

                if (per_head) {
                    // One decay value serves the whole head, so the exponential is taken once here
                    // instead of once per state element.
                    const float dA = expf(dt_sp * A[h]);
                    const __m256 vdA = _mm256_set1_ps(dA);
                    // The part of nc that fills whole blocks of 32; the scalar loop below takes
                    // the rest. For nc = 40 that is 32 and 8, and for nc = 16 the vector loop does
                    // not run at all.
                    const int64_t nc32 = nc / 32 * 32;
                    for (int64_t i1 = 0; i1 < nr; ++i1) {
                        const float x_dt = x[i1] * dt_sp;
                        const __m256 vx = _mm256_set1_ps(x_dt);
                        const float* si = s_in + (h * nr + i1) * nc;
                        float* so = s_out + (h * nr + i1) * nc;
                        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                                         _mm256_setzero_ps()};
                        for (int64_t i0 = 0; i0 < nc32; i0 += 32) {
                            for (int l = 0; l < 4; ++l) {
                                const int64_t o = i0 + 8 * l;
                                // New state = old state * decay + B * input * step. The load comes
                                // before the store at the same offset, which matters because si
                                // and so are the same memory after the first token.
                                const __m256 s = _mm256_fmadd_ps(_mm256_loadu_ps(si + o), vdA,
                                                                 _mm256_mul_ps(_mm256_loadu_ps(B + o), vx));
                                _mm256_storeu_ps(so + o, s);
                                acc[l] = _mm256_fmadd_ps(s, _mm256_loadu_ps(Cg + o), acc[l]);
                            }
                        }
                        // The output is the dot product of the updated state with C, gathered
                        // while the state is being written, so no second pass over the state is
                        // needed.
                        float sum = reduce4(acc[0], acc[1], acc[2], acc[3]);
                        for (int64_t i0 = nc32; i0 < nc; ++i0) {
                            const float s = si[i0] * dA + B[i0] * x_dt;
                            so[i0] = s;
                            sum = sum + s * Cg[i0];
                        }
                        yo[i1] = sum;
                    }
                } else {
                    // Here each state element has its own decay rate, so the exponential moves
                    // into the innermost loop. The update and the output are otherwise the same as
                    // in the branch above.
                    const float* Ah = A + h * nc;
                    for (int64_t i1 = 0; i1 < nr; ++i1) {
                        const float x_dt = x[i1] * dt_sp;
                        const float* si = s_in + (h * nr + i1) * nc;
                        float* so = s_out + (h * nr + i1) * nc;
                        float sum = 0.0f;
                        for (int64_t i0 = 0; i0 < nc; ++i0) {
                            const float s = si[i0] * expf(dt_sp * Ah[i0]) + B[i0] * x_dt;
                            so[i0] = s;
                            sum = sum + s * Cg[i0];
                        }
                        yo[i1] = sum;
                    }
                }
            }

            // Tokens still to come after this one. With K = 3 and nt = 5, token 3 has rem = 1 and
            // is copied to group 1, token 2 has rem = 2 and goes to group 2. Token 4 needs no
            // copy, since s_out already is group 0.
            const int64_t rem = nt - 1 - i2;
            if (K > 1 && rem >= 1 && rem < K) {
                char* slot = states + (rem * ns + i3) * state_row;
                for (int64_t h = ih0; h < ih1; ++h) {
                    // Each thread copies just the heads it has updated, so it does not depend on
                    // how far the others are. The copy has to happen before the next token
                    // overwrites s_out.
                    memcpy(slot + h * src0->nb[2], reinterpret_cast<char*>(s_out) + h * src0->nb[2], src0->nb[2]);
                }
            }
            // From the second token on the state is read from and written to dst, and src0 stays
            // as it was.
            s_in = s_out;
        }
    }
}

// ---- RWKV_WKV6 ----

void ovra_compute_forward_rwkv_wkv6(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    const ovra_tensor* state = dst->src[5];
    const head_recurrence r = head_recurrence_of(params, dst, state);
    // The sources k, v, rr and td hold one value per token and channel. tf is indexed by head and
    // channel alone, so the same values serve all tokens.
    const float* k = static_cast<const float*>(dst->src[0]->data);
    const float* v = static_cast<const float*>(dst->src[1]->data);
    const float* rr = static_cast<const float*>(dst->src[2]->data);
    const float* tf = static_cast<const float*>(dst->src[3]->data);
    const float* td = static_cast<const float*>(dst->src[4]->data);
    const int64_t S = r.S, C = r.C;

    // The loops below add into y, so it must start at zero. One thread clears it and the barrier
    // holds the others back; without it a late clear could wipe out sums already added. The states
    // are left out because they are assigned, not accumulated.
    if (params->ith == 0) memset(r.y, 0, sizeof(float) * (size_t)(C * r.T));
    ovra_barrier(params->threadpool);

    for (int64_t t = 0; t < r.T; ++t) {
        const float* sp = state_prev(r, state, t);
        float* sc = state_cur(r, t);
        for (int64_t h = r.h0; h < r.h1; ++h) {
            // Each row i adds to all S outputs of the head, so y belongs to one head as a whole.
            // Splitting the work by rows instead of heads would make threads write to the same
            // outputs.
            float* y = r.y + t * C + h * S;
            const float* vt = v + t * C + h * S;
            for (int64_t i = 0; i < S; ++i) {
                const int64_t ti = t * C + h * S + i;
                const float k_i = k[ti], r_i = rr[ti], td_i = td[ti], tf_i = tf[h * S + i];
                const float* prev = sp + h * S * S + i * S;
                float* cur = sc + h * S * S + i * S;
                for (int64_t j = 0; j < S; ++j) {
                    const float kv = vt[j] * k_i;
                    // p is kept because both lines below need the state from before this token,
                    // and storing cur[j] may overwrite it. With k_i = 2, vt[j] = 3, tf_i = 0.5,
                    // td_i = 0.5, r_i = 1 and p = 1, kv is 6, y[j] grows by 4 and the new state is
                    // 6.5.
                    const float p = prev[j];
                    y[j] += r_i * (kv * tf_i + p);
                    cur[j] = p * td_i + kv;
                }
            }
        }
    }
}

// ---- GATED_LINEAR_ATTN ----

void ovra_compute_forward_gated_linear_attn(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    const ovra_tensor* state = dst->src[4];
    const head_recurrence r = head_recurrence_of(params, dst, state);
    const float* k = static_cast<const float*>(dst->src[0]->data);
    const float* v = static_cast<const float*>(dst->src[1]->data);
    const float* q = static_cast<const float*>(dst->src[2]->data);
    const float* g = static_cast<const float*>(dst->src[3]->data);
    const float scale = ovra_get_op_params_f32(dst, 0);
    const int64_t S = r.S, C = r.C;

    // y is summed over the rows below, so it has to be cleared before any thread adds to it; hence
    // one clearing thread and a barrier.
    if (params->ith == 0) memset(r.y, 0, sizeof(float) * (size_t)(C * r.T));
    ovra_barrier(params->threadpool);

    for (int64_t t = 0; t < r.T; ++t) {
        const float* sp = state_prev(r, state, t);
        float* sc = state_cur(r, t);
        for (int64_t h = r.h0; h < r.h1; ++h) {
            float* y = r.y + t * C + h * S;
            const float* vt = v + t * C + h * S;
            for (int64_t i = 0; i < S; ++i) {
                const int64_t ti = t * C + h * S + i;
                // k, g and q are taken by row i and v by column j. The scale is applied to q once
                // per row, which multiplies the outputs but leaves the state unscaled.
                const float k_i = k[ti], g_i = g[ti], qs = scale * q[ti];
                const float* prev = sp + h * S * S + i * S;
                float* cur = sc + h * S * S + i * S;
                for (int64_t j = 0; j < S; ++j) {
                    // The state is updated first and the output reads the new value, unlike RWKV-6
                    // above, where the output uses the old one. With prev 4, gate 0.5, k_i = 2 and
                    // vt[j] = 3 the new state is 8, and y[j] grows by 8 * qs.
                    const float s = prev[j] * g_i + k_i * vt[j];
                    cur[j] = s;
                    y[j] += s * qs;
                }
            }
        }
    }
}

// ---- RWKV_WKV7 ----

void ovra_compute_forward_rwkv_wkv7(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->src[0]->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    const ovra_tensor* state = dst->src[6];
    // No clearing and no barrier here: each output is computed in a local sum and assigned once by
    // the thread that owns the head.
    const head_recurrence r = head_recurrence_of(params, dst, state);
    const float* rr = static_cast<const float*>(dst->src[0]->data);
    const float* w = static_cast<const float*>(dst->src[1]->data);
    const float* k = static_cast<const float*>(dst->src[2]->data);
    const float* v = static_cast<const float*>(dst->src[3]->data);
    const float* a = static_cast<const float*>(dst->src[4]->data);
    const float* b = static_cast<const float*>(dst->src[5]->data);
    const int64_t S = r.S, C = r.C;
    // Whole blocks of 32 channels go through the vector path, the rest one by one.
    const int64_t S32 = S / 32 * 32;

    for (int64_t t = 0; t < r.T; ++t) {
        const float* sp = state_prev(r, state, t);
        float* sc = state_cur(r, t);
        for (int64_t h = r.h0; h < r.h1; ++h) {
            const int64_t base = t * C + h * S;
            const float* rt = rr + base;
            const float* wt = w + base;
            const float* kt = k + base;
            const float* at = a + base;
            const float* bt = b + base;
            for (int64_t i = 0; i < S; ++i) {
                // The roles are swapped compared with the two operators above: v is taken by row i
                // and k by column j, and each state row yields a single output.
                const float v_i = v[base + i];
                const float* prev = sp + h * S * S + i * S;
                float* cur = sc + h * S * S + i * S;

                __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
                for (int64_t j = 0; j < S32; j += 32) {
                    for (int l = 0; l < 4; ++l) {
                        const int64_t o = j + 8 * l;
                        // First pass over the row: the dot product of a with the old state. It
                        // must be complete before the second pass, which uses the sum for every
                        // element and may overwrite the same row.
                        acc[l] = _mm256_fmadd_ps(_mm256_loadu_ps(at + o), _mm256_loadu_ps(prev + o), acc[l]);
                    }
                }
                float sa = reduce4(acc[0], acc[1], acc[2], acc[3]);
                for (int64_t j = S32; j < S; ++j) sa += at[j] * prev[j];

                const __m256 vv = _mm256_set1_ps(v_i), vsa = _mm256_set1_ps(sa);
                // The accumulators are reused for the output sum, so what is left from the first
                // pass has to go.
                for (int l = 0; l < 4; ++l) acc[l] = _mm256_setzero_ps();
                for (int64_t j = 0; j < S32; j += 32) {
                    for (int l = 0; l < 4; ++l) {
                        const int64_t o = j + 8 * l;
                        // New state = old * w + v_i * k + sa * b. With old 2, w 0.5, v_i = 3, k 1,
                        // sa = 4 and b 0.25 that is 1 + 3 + 1 = 5.
                        __m256 s = _mm256_mul_ps(_mm256_loadu_ps(prev + o), _mm256_loadu_ps(wt + o));
                        s = _mm256_fmadd_ps(vv, _mm256_loadu_ps(kt + o), s);
                        s = _mm256_fmadd_ps(vsa, _mm256_loadu_ps(bt + o), s);
                        _mm256_storeu_ps(cur + o, s);
                        // Uses the value just computed, so the output reflects the state after
                        // this token.
                        acc[l] = _mm256_fmadd_ps(s, _mm256_loadu_ps(rt + o), acc[l]);
                    }
                }
                float yv = reduce4(acc[0], acc[1], acc[2], acc[3]);
                for (int64_t j = S32; j < S; ++j) {
                    // The same update for the columns left after the last whole block; for S = 48
                    // these are columns 32 to 47. A change to the formula has to be made in both
                    // places.
                    const float s = prev[j] * wt[j] + v_i * kt[j] + sa * bt[j];
                    cur[j] = s;
                    yv += s * rt[j];
                }
                r.y[base + i] = yv;
            }
        }
    }
}

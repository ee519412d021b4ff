// Gradients of single-precision attention (scale 1/sqrt(D), optional causal
// mask) with respect to q, k and v, written as three blocks of one tensor.
#include "ops-nn.h"

using namespace ovra_nn;

// Adds v to each of the first n floats of y in place: eight at a time with unaligned loads, then
// the remainder one by one, so n need be no multiple of 8.
void ovra_vec_acc1_f32(int n, float* y, float v) {
    int i = 0;
    const __m256 vv = _mm256_set1_ps(v);
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(y + i), vv));
    for (; i < n; ++i) y[i] += v;
}

namespace {

void ovra_flash_attn_back_f32(const ovra_compute_params* params, bool masked, ovra_tensor* dst) {
    const ovra_tensor* q = dst->src[0];
    const ovra_tensor* k = dst->src[1];
    const ovra_tensor* v = dst->src[2];
    const ovra_tensor* d = dst->src[3];

    const int64_t D = q->ne[0], N = q->ne[1], neq2 = q->ne[2];
    const int64_t M = k->ne[1], nek0 = k->ne[0], nek2 = k->ne[2], nek3 = k->ne[3];
    const int64_t nev1 = v->ne[1], ned0 = d->ne[0], ned1 = d->ne[1];
    const int64_t P = M - N;
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    // With the causal mask, query row iq1 sees P + iq1 + 1 keys, so a negative P could leave an
    // early row with none.
    OVRA_ASSERT(P >= 0);
    OVRA_ASSERT(nbq0 == sizeof(float));
    OVRA_ASSERT(nbk0 == sizeof(float));
    OVRA_ASSERT(nbv0 == sizeof(float));
    OVRA_ASSERT(nek0 == D);
    OVRA_ASSERT(nev1 == D);
    OVRA_ASSERT(ned0 == D);
    OVRA_ASSERT(ned1 == N);
    OVRA_ASSERT(nb0 == sizeof(float));
    OVRA_ASSERT(nb0 <= nb1);
    OVRA_ASSERT(nb1 <= nb2);
    OVRA_ASSERT(nb2 <= nb3);

    // The gradients are built by adding into dst, so it must start at zero. The barrier keeps
    // other threads from adding before thread 0 has finished clearing.
    if (params->ith == 0) memset(dst->data, 0, sizeof(float) * (size_t)ovra_nelements(dst));
    ovra_barrier(params->threadpool);

    const ovra_type result_type = dst->type;
    OVRA_ASSERT(ovra_blck_size(result_type) == 1);
    const size_t tsize = ovra_type_size(result_type);
    // Each block starts at a multiple of 16 bytes: a q of 10 floats takes 40 bytes, so the k block
    // starts at 48.
    const size_t offs_k = (tsize * (size_t)ovra_nelements(q) + 15) / 16 * 16;
    const size_t offs_v = offs_k + (tsize * (size_t)ovra_nelements(k) + 15) / 16 * 16;

    char* grad_q = (char*)dst->data;
    char* grad_k = (char*)dst->data + offs_k;
    char* grad_v = (char*)dst->data + offs_v;
    const size_t nbgq1 = 4 * D, nbgq2 = nbgq1 * N, nbgq3 = nbgq2 * neq2;
    // The key and value gradients have the shapes of k and v. Stepping their
    // sequences by the query heads would run the key block of a later sequence
    // into the value block whenever several query heads share a key head.
    const size_t nbgk1 = 4 * D, nbgk2 = nbgk1 * M, nbgk3 = nbgk2 * nek2;
    // v is stored transposed: its row ic holds channel ic for the key positions. Its gradient
    // therefore has D rows of M floats, unlike that of k.
    const size_t nbgv1 = 4 * M, nbgv2 = nbgv1 * D, nbgv3 = nbgv2 * nek2;

    // Threads divide the key heads, not the query rows. Query heads that share a key head add into
    // the same k and v gradients, so one thread handles them all and no locking is needed.
    const int32_t nr = (int32_t)(nek2 * nek3);
    const int32_t dr = (nr + params->nth - 1) / params->nth;
    const int32_t ir0 = dr * params->ith;
    // With 5 heads and 4 threads dr is 2, so the last thread gets the range 6 to 5 and its loop
    // does not run.
    const int32_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    const float scale = 1.0f / sqrtf((float)D);
    const int64_t nrep = neq2 / nek2;
    // The soft-max runs over a length rounded up to a multiple of 4, so 10 keys become 12. The
    // extra scores are set to -INFINITY and get zero weight.
    const int32_t Mup = ((int32_t)M + 3) / 4 * 4;
    const int64_t mxDM = D > Mup ? D : Mup;

    // Each thread owns two buffers, S and SM, each with 16 spare floats.
    float* S = (float*)params->wdata + 2 * params->ith * (mxDM + 16);
    float* SM = S + mxDM + 16;

    auto at = [](const ovra_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
        return (const float*)((const char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
    };

    for (int32_t ir = ir0; ir < ir1; ++ir) {
        const int64_t ik3 = ir / nek2;
        const int64_t ik2 = ir - ik3 * nek2;
        const int64_t iq3 = ik3, iv3 = ik3, iv2 = ik2;
        for (int64_t irep = 0; irep < nrep; ++irep) {
            const int64_t iq2 = ik2 + irep * nek2;
            for (int64_t iq1 = 0; iq1 < N; ++iq1) {
                // With N = 3 and M = 5 under the mask, row 0 sees 3 keys and row 2 sees all 5.
                const int64_t mb = masked ? P + iq1 + 1 : M;
                const float* qr = at(q, iq1, iq2, iq3);

                for (int64_t i = M; i < Mup; ++i) S[i] = -INFINITY;
                for (int64_t ic = 0; ic < mb; ++ic) ovra_vec_dot_f32((int)D, &S[ic], 0, at(k, ic, ik2, ik3), 0, qr, 0, 1);
                ovra_vec_scale_f32((int)mb, S, scale);
                for (int64_t i = mb; i < M; ++i) S[i] = -INFINITY;

                float max = -INFINITY;
                for (int64_t ic = 0; ic < mb; ++ic) max = max > S[ic] ? max : S[ic];
                const double sum = ovra_vec_soft_max_f32(Mup, SM, S, max);
                ovra_vec_scale_f32((int)mb, SM, (float)(1.0 / sum));

                // S <- gradient of the probabilities
                memset(S, 0, sizeof(float) * (size_t)mb);
                for (int64_t ic = 0; ic < D; ++ic) {
                    const float dv = at(d, iq1, iq2, iq3)[ic];
                    // Weight j multiplies v[ic][j] in output channel ic, so its gradient is the
                    // sum over channels of dv times that value.
                    ovra_vec_mad_f32((int)mb, S, at(v, ic, iv2, iv3), dv);
                }

                // S <- gradient of the raw dot products
                float dot = 0.0f;
                ovra_vec_dot_f32((int)mb, &dot, 0, SM, 0, S, 0, 1);
                // Soft-max backward is SM * (S - dot(SM, S)). For SM = {0.25, 0.75} and S = {4,
                // 0}, dot is 1 and the result is {0.75, -0.75}.
                ovra_vec_acc1_f32((int)M, S, -dot);
                for (int64_t j = 0; j < mb; ++j) S[j] = S[j] * SM[j];
                // The scores were scaled before the soft-max, so the chain rule applies the same
                // factor again.
                ovra_vec_scale_f32((int)mb, S, scale);

                float* gq = (float*)(grad_q + iq1 * nbgq1 + iq2 * nbgq2 + iq3 * nbgq3);
                for (int64_t ic = 0; ic < mb; ++ic) ovra_vec_mad_f32((int)D, gq, at(k, ic, ik2, ik3), S[ic]);
                for (int64_t ic = 0; ic < mb; ++ic) {
                    float* gk = (float*)(grad_k + ic * nbgk1 + ik2 * nbgk2 + ik3 * nbgk3);
                    // A score is the dot product of q and k, so each side's gradient is the other
                    // side's row times S[ic].
                    ovra_vec_mad_f32((int)D, gk, qr, S[ic]);
                }
                const float* dr_row = at(d, iq1, iq2, iq3);
                for (int64_t ic = 0; ic < D; ++ic) {
                    float* gv = (float*)(grad_v + ic * nbgv1 + iv2 * nbgv2 + iv3 * nbgv3);
                    ovra_vec_mad_f32((int)mb, gv, SM, dr_row[ic]);
                }
            }
        }
    }
}

}  // namespace

// Only the type of q selects the kernel; anything but F32 aborts.
void ovra_compute_forward_flash_attn_back(const ovra_compute_params* params, bool masked, ovra_tensor* dst) {
    if (dst->src[0]->type == OVRA_TYPE_F32) return ovra_flash_attn_back_f32(params, masked, dst);
    OVRA_ABORT("fatal error");
}

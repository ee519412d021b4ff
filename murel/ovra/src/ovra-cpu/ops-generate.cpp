// ARANGE, FILL and TIMESTEP_EMBEDDING (values from parameters) and the
// scalar-parameter element-wise operators SCALE, CLAMP and LEAKY_RELU.
#include "ops-common.h"

// ---- ARANGE ----

void ovra_compute_forward_arange(const ovra_compute_params* params, ovra_tensor* dst) {
    if (dst->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    OVRA_ASSERT(dst->nb[0] == sizeof(float));

    const float start = ovra_get_op_params_f32(dst, 0);
    const float stop = ovra_get_op_params_f32(dst, 1);
    const float step = ovra_get_op_params_f32(dst, 2);
    // stop is excluded: start 0, stop 1, step 0.3 gives ceil(3.33) = 4 values, 0, 0.3, 0.6 and
    // 0.9. The tensor must already have exactly this many elements.
    const int64_t steps = (int64_t)ceilf((stop - start) / step);
    OVRA_ASSERT(ovra_nelements(dst) == steps);

    float* y = static_cast<float*>(dst->data);
    // Threads take every nth element starting at their own index, so no two write the same one.
    for (int64_t i = params->ith; i < steps; i += params->nth) {
        // Computing from the index instead of adding step repeatedly keeps rounding errors from
        // piling up and lets a thread start anywhere.
        const float p = (float)i * step;
        y[i] = p + start;
    }
}

// ---- FILL ----

void ovra_compute_forward_fill(const ovra_compute_params* params, ovra_tensor* dst) {
    // The source supplies only the type; its values are not read. The rows of dst are written in
    // this type, so both tensors have to agree on it.
    const ovra_type type = dst->src[0]->type;
    if (type != OVRA_TYPE_F32 && type != OVRA_TYPE_F16) {
        OVRA_ABORT("unsupported type for ovra_compute_forward_fill: %s", ovra_type_name(type));
    }
    const float c = ovra_get_op_params_f32(dst, 0);
    // The constant is narrowed once here, so the F16 loop only stores a ready bit pattern.
    const uint16_t h = ovra_cpu_fp32_to_fp16(c);
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const ovra_row_range r = ovra_split_rows(ovra_nrows(dst), params->ith, params->nth);

    for (int64_t ir = r.r0; ir < r.r1; ++ir) {
        // Turns the flat row number into three indices: with ne1 = 3 and ne2 = 2, row 10 gives i3
        // = 1, i2 = 1, i1 = 1. Going through the strides keeps this right when there are gaps
        // between rows.
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        char* row = static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
        if (type == OVRA_TYPE_F32) {
            float* y = reinterpret_cast<float*>(row);
            for (int64_t i = 0; i < ne0; ++i) y[i] = c;
        } else {
            uint16_t* y = reinterpret_cast<uint16_t*>(row);
            for (int64_t i = 0; i < ne0; ++i) y[i] = h;
        }
    }
}

// ---- TIMESTEP_EMBEDDING ----

void ovra_compute_forward_timestep_embedding(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    if (src0->type != OVRA_TYPE_F32) OVRA_ABORT("fatal error");
    OVRA_ASSERT(src0->nb[0] == sizeof(float));

    const int dim = ovra_get_op_params_i32(dst, 0);
    const int max_period = ovra_get_op_params_i32(dst, 1);
    const int half = dim / 2;
    // With this factor, freq below equals max_period to the power -j / half. For dim = 4 and
    // max_period = 10000 the frequencies are 1 and 0.01, so t = 100 yields cos(100), cos(1),
    // sin(100), sin(1).
    const float c = -logf((float)max_period);

    for (int64_t i = 0; i < src0->ne[0]; i++) {
        const float t = *reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i * src0->nb[0]);
        float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i * dst->nb[1]);
        // The work is divided by column, not by row: each thread visits every timestep but handles
        // only its own j. The cosine at j and the sine at j + half belong to the same thread, so
        // writes do not collide.
        for (int j = params->ith; j < half; j += params->nth) {
            const float freq = expf(((float)j * c) / (float)half);
            const float arg = t * freq;
            y[j] = cosf(arg);
            y[j + half] = sinf(arg);
        }
        // An odd dim leaves one last column without a pair, for example y[4] when dim = 5. Thread
        // 0 alone clears it.
        if (dim % 2 != 0 && params->ith == 0) y[2 * half] = 0.0f;
    }
}

// ---- SCALE ----

static void scale_f32(const ovra_compute_params* params, ovra_tensor* dst, float s, float b) {
    const ovra_tensor* src0 = dst->src[0];
    const int nr = (int)ovra_nrows(src0);
    // Rounding up gives contiguous blocks: 10 rows on 4 threads are split 3, 3, 3, 1. With more
    // threads than rows the late ones get ir0 >= ir1 and their loop does not run.
    const int dr = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const int nc = (int)src0->ne[0];
    const int64_t ne1 = src0->ne[1], ne2 = src0->ne[2];

    for (int ir = ir0; ir < ir1; ++ir) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        const float* x = reinterpret_cast<const float*>(static_cast<const char*>(src0->data) + i1 * src0->nb[1] +
                                                        i2 * src0->nb[2] + i3 * src0->nb[3]);
        float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                            i3 * dst->nb[3]);
        // NaN compares unequal to zero, so a NaN offset takes the branch that adds it instead of
        // being dropped.
        if (b != 0.0f) {  // also NaN
            ovra_vec_mad1_f32(nc, y, x, s, b);
        } else {
            // The scale call works on y in place, so the source row has to be there first. When
            // the operator itself runs in place the rows coincide and the copy is skipped, because
            // memcpy must not be given overlapping ranges.
            if (y != x) memcpy(y, x, sizeof(float) * (size_t)nc);
            ovra_vec_scale_f32(nc, y, s);
        }
    }
}

// One body serves both 16-bit formats; the conversions are template arguments, so the format is
// chosen once per call and not per element.
template <float (*WIDEN)(uint16_t), uint16_t (*NARROW)(float)>
static void scale_16(const ovra_compute_params* params, ovra_tensor* dst, float s, float b) {
    const ovra_tensor* src0 = dst->src[0];
    const int nr = (int)ovra_nrows(src0);
    const int dr = (nr + params->nth - 1) / params->nth;
    const int ir0 = dr * params->ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    const int64_t nc = src0->ne[0], ne1 = src0->ne[1], ne2 = src0->ne[2];

    for (int ir = ir0; ir < ir1; ++ir) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        const uint16_t* x = reinterpret_cast<const uint16_t*>(static_cast<const char*>(src0->data) +
                                                              i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        uint16_t* y = reinterpret_cast<uint16_t*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                                  i3 * dst->nb[3]);
        for (int64_t i = 0; i < nc; ++i) {
            // Product and sum are both formed in float, and the value is narrowed once at the end,
            // so no 16-bit rounding happens between the two steps.
            const float p = s * WIDEN(x[i]);
            y[i] = NARROW(p + b);
        }
    }
}

void ovra_compute_forward_scale(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_type type = src0->type;
    if (type != OVRA_TYPE_F32 && type != OVRA_TYPE_F16 && type != OVRA_TYPE_BF16) OVRA_ABORT("fatal error");
    // The row functions step through elements without using nb[0], so elements within a row must
    // be adjacent. Rows themselves may be spaced apart, as they are reached through the strides.
    OVRA_ASSERT(ovra_is_contiguous_rows(src0));
    OVRA_ASSERT(ovra_is_contiguous_rows(dst));
    OVRA_ASSERT(ovra_are_same_shape(src0, dst));

    const float s = ovra_get_op_params_f32(dst, 0);
    const float b = ovra_get_op_params_f32(dst, 1);
    switch (type) {
        case OVRA_TYPE_F32: scale_f32(params, dst, s, b); return;
        case OVRA_TYPE_F16: scale_16<ovra_cpu_fp16_to_fp32_lookup, ovra_cpu_fp32_to_fp16>(params, dst, s, b); return;
        // Only BF16 can arrive here, since the check above has aborted on the other types.
        default: scale_16<ovra_cpu_bf16_widen, ovra_cpu_fp32_to_bf16>(params, dst, s, b); return;
    }
}

// ---- CLAMP ----

static inline float clamp1(float x, float min, float max) {
    // The order of the comparisons decides the special cases. A NaN x fails x < max and becomes
    // max, so with ordinary bounds 0 and 1 it yields 1. If min is greater than max, the second
    // line returns min for any x.
    const float u = (x < max) ? x : max;
    return (min < u) ? u : min;
}

// Calls f(src row, dst row) for the interleaved rows of this thread.
template <typename F>
static void clamp_rows(const ovra_compute_params* params, ovra_tensor* dst, F&& f) {
    const ovra_tensor* src0 = dst->src[0];
    const int64_t nr = ovra_nrows(src0), ne1 = src0->ne[1], ne2 = src0->ne[2];
    // Rows are dealt out in turn: with 3 threads, thread 1 takes rows 1, 4, 7 and so on. The
    // indices come from the source shape and are used with the strides of both tensors, so dst
    // needs the same rows.
    for (int64_t ir = params->ith; ir < nr; ir += params->nth) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        f(static_cast<const char*>(src0->data) + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3],
          static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
    }
}

static void clamp_f32(const ovra_compute_params* params, ovra_tensor* dst, float min, float max) {
    const size_t nb0 = dst->nb[0], nb00 = dst->src[0]->nb[0];
    // Both callbacks index their rows as plain arrays, so the element stride has to equal the
    // element size on each side.
    OVRA_ASSERT(nb0 == sizeof(float));
    OVRA_ASSERT(nb00 == sizeof(float));
    const int64_t nc = dst->src[0]->ne[0];
    clamp_rows(params, dst, [=](const char* s, char* d) {
        const float* x = reinterpret_cast<const float*>(s);
        float* y = reinterpret_cast<float*>(d);
        for (int64_t i = 0; i < nc; ++i) y[i] = clamp1(x[i], min, max);
    });
}

template <float (*WIDEN)(uint16_t), uint16_t (*NARROW)(float)>
static void clamp_16(const ovra_compute_params* params, ovra_tensor* dst, float min, float max) {
    typedef uint16_t T;
    const size_t nb0 = dst->nb[0], nb00 = dst->src[0]->nb[0];
    OVRA_ASSERT(nb0 == sizeof(T));
    OVRA_ASSERT(nb00 == sizeof(T));
    const int64_t nc = dst->src[0]->ne[0];
    clamp_rows(params, dst, [=](const char* s, char* d) {
        const T* x = reinterpret_cast<const T*>(s);
        T* y = reinterpret_cast<T*>(d);
        // The comparison uses the float bounds and narrowing comes last, so a bound that the
        // 16-bit format cannot represent is stored as its converted value.
        for (int64_t i = 0; i < nc; ++i) y[i] = NARROW(clamp1(WIDEN(x[i]), min, max));
    });
}

void ovra_compute_forward_clamp(const ovra_compute_params* params, ovra_tensor* dst) {
    const float min = ovra_get_op_params_f32(dst, 0);
    const float max = ovra_get_op_params_f32(dst, 1);
    switch (dst->src[0]->type) {
        case OVRA_TYPE_F32: clamp_f32(params, dst, min, max); return;
        case OVRA_TYPE_F16: clamp_16<ovra_cpu_fp16_to_fp32_lookup, ovra_cpu_fp32_to_fp16>(params, dst, min, max); return;
        case OVRA_TYPE_BF16: clamp_16<ovra_cpu_bf16_widen, ovra_cpu_fp32_to_bf16>(params, dst, min, max); return;
        default: OVRA_ABORT("fatal error");
    }
}

// ---- LEAKY_RELU ----

// fminf/fmaxf return the number when the other operand is NaN, so NaN maps to 0.
static inline float leaky1(float x, float slope) {
    // One of the two terms is zero for any ordinary x. With slope 0.1, x = -2 gives -0.2 + 0 and x
    // = 3 gives 0 + 3.
    const float p = fminf(x, 0.0f) * slope;
    return p + fmaxf(x, 0.0f);
}

void ovra_compute_forward_leaky_relu(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_type type = src0->type;
    if (type != OVRA_TYPE_F32 && type != OVRA_TYPE_F16 && type != OVRA_TYPE_BF16) OVRA_ABORT("fatal error");
    // Thread 0 processes all rows; the others return at once, after the type check.
    if (params->ith != 0) return;

    const float slope = ovra_get_op_params_f32(dst, 0);
    const int n = (int)ovra_nrows(src0);
    const int nc = (int)src0->ne[0];
    for (int i = 0; i < n; i++) {
        // The flat row number is multiplied by nb[1] alone, so rows of the higher dimensions must
        // follow at the same spacing, in both source and destination.
        const char* s = static_cast<const char*>(src0->data) + i * src0->nb[1];
        char* d = static_cast<char*>(dst->data) + i * dst->nb[1];
        for (int j = 0; j < nc; ++j) {
            if (type == OVRA_TYPE_F32) {
                reinterpret_cast<float*>(d)[j] = leaky1(reinterpret_cast<const float*>(s)[j], slope);
            } else if (type == OVRA_TYPE_F16) {
                const float x = ovra_cpu_fp16_to_fp32_lookup(reinterpret_cast<const uint16_t*>(s)[j]);
                reinterpret_cast<uint16_t*>(d)[j] = ovra_cpu_fp32_to_fp16(leaky1(x, slope));
            } else {
                // BF16 is the only type left for this branch. As with F16, the function is
                // evaluated in float and narrowed once.
                const float x = ovra_cpu_bf16_widen(reinterpret_cast<const uint16_t*>(s)[j]);
                reinterpret_cast<uint16_t*>(d)[j] = ovra_cpu_fp32_to_bf16(leaky1(x, slope));
            }
        }
    }
}

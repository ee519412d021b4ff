#version 450
// Direct 2-D convolution (and, with TRANSPOSE, the transposed one) as an
// implicit matrix product: a workgroup computes a BS_K x BS_NPQ tile of
// output channels by output positions, stepping over CRS = Cin * KH * KW in
// slices of BS_CRS staged in shared memory. Kernel {KW, KH, Cin, Cout}
// ({KW, KH, Cout, Cin} transposed), input {W, H, Cin, N}, output {OW, OH, Cout, N}.
// With COOPMAT the tile products run on 16 x 16 x 16 subgroup cooperative
// matrices (half precision in and out): each subgroup owns a WM x WN block of
// the tile, and the finished tile goes out through shared memory. With
// COOPMAT2 the workgroup multiplies whole slices on workgroup-scope matrices
// (float accumulators); the tile goes out through Csh, or without csh_store
// in strips of 16 (or 8) columns through Ash.
#extension GL_EXT_shader_16bit_storage : require
#ifdef COOPMAT
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_KHR_cooperative_matrix : require
#extension GL_KHR_memory_scope_semantics : require
#extension GL_KHR_shader_subgroup_basic : require
#endif
#ifdef COOPMAT2
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_KHR_cooperative_matrix : require
#extension GL_NV_cooperative_matrix2 : require
#extension GL_KHR_memory_scope_semantics : require
#endif
// UNROLL marks the scalar tile product's three loops (over the slice, the
// invocation's channels and its positions) for unrolling; without it the
// compiler decides.
#ifdef UNROLL
#extension GL_EXT_control_flow_attributes : require
#define UNROLL_LOOP [[unroll]]
#else
#define UNROLL_LOOP
#endif

layout(constant_id = 0) const uint WG = 256;
layout(constant_id = 1) const uint BS_K = 128;
layout(constant_id = 2) const uint BS_CRS = 16;
layout(constant_id = 3) const uint BS_NPQ = 128;
layout(constant_id = 4) const uint TS_K = 8;
layout(constant_id = 5) const uint use_collectives = 0;
layout(constant_id = 6) const uint SHMEM_PAD = 4;
layout(constant_id = 7) const uint s0 = 1;
layout(constant_id = 8) const uint s1 = 1;
layout(constant_id = 9) const uint p0 = 0;
layout(constant_id = 10) const uint p1 = 0;
layout(constant_id = 11) const uint d0 = 1;
layout(constant_id = 12) const uint d1 = 1;
layout(constant_id = 13) const uint KW = 3;
layout(constant_id = 14) const uint KH = 3;
layout(constant_id = 15) const uint aligned = 0;
#if defined(COOPMAT) || defined(COOPMAT2)
layout(constant_id = 16) const uint csh_store = 1;
#endif
#ifdef COOPMAT
layout(constant_id = 17) const uint WM = 16;
layout(constant_id = 18) const uint WN = 16;
#endif
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint Cout, Cin, N, W, H, OW, OH;
    uint nb01, nb02, nb03, nb11, nb12, nb13, nb1, nb2, nb3;
    uint OWmp, OWL, OWOHmp, OWOHL;
    uint knl_offset, src_offset, dst_offset;
} p;

layout(binding = 0) readonly buffer A { A_TYPE knl_data[]; };
layout(binding = 1) readonly buffer B { float src_data[]; };
layout(binding = 2) writeonly buffer D { float dst_data[]; };

const uint A_STRIDE = BS_CRS + SHMEM_PAD;
const uint B_STRIDE = BS_NPQ + SHMEM_PAD;
#ifdef COOPMAT
#define SH_TYPE float16_t
#ifndef CM_EDGE
#define CM_EDGE 16
#endif
const uint CM = CM_EDGE;  // the cooperative-matrix edge
const uint TM = WM / CM, TN = WN / CM;
shared float16_t Csh[BS_K * BS_NPQ];
#elif defined(COOPMAT2)
#define SH_TYPE float16_t
// Without csh_store the tile leaves in strips of SW columns through Ash.
const uint SW = csh_store != 0 ? BS_NPQ : (A_STRIDE >= 16 ? 16 : 8);
const uint STRIPS = BS_NPQ / SW;
shared float16_t Csh[csh_store != 0 ? BS_K * BS_NPQ : 8];
#else
#define SH_TYPE float
// Each invocation owns TS_K adjacent channels by TS_NPQ positions NT apart,
// so its outputs share staged rows and columns, and neighbouring invocations
// read and write neighbouring positions.
const uint PER = BS_K * BS_NPQ / WG;
const uint TS_NPQ = PER / TS_K;
const uint NT = BS_NPQ / TS_NPQ;
#endif
shared SH_TYPE Ash[BS_K * A_STRIDE];
shared SH_TYPE Bsh[BS_CRS * B_STRIDE];

uint fastdiv(uint n, uint mp, uint L) {
    uint msbs, lsbs;
    umulExtended(n, mp, msbs, lsbs);
    return (msbs + n) >> L;
}

void main() {
    const uint tid = gl_LocalInvocationID.x;
    const uint k0 = gl_WorkGroupID.x * BS_K;
    const uint npq0 = (gl_WorkGroupID.z * 512u + gl_WorkGroupID.y) * BS_NPQ;
    const uint NPQ = p.N * p.OH * p.OW;
    const uint CRS = p.Cin * KH * KW;
    if (npq0 >= NPQ) return;

#ifdef COOPMAT
    const uint sg = gl_SubgroupID;
    const uint wm0 = (sg % (BS_K / WM)) * WM, wn0 = (sg / (BS_K / WM)) * WN;
    coopmat<float16_t, gl_ScopeSubgroup, CM, CM, gl_MatrixUseAccumulator> acc[TM * TN];
    for (uint j = 0; j < TM * TN; j++) {
        acc[j] = coopmat<float16_t, gl_ScopeSubgroup, CM, CM, gl_MatrixUseAccumulator>(0.0);
    }
#elif defined(COOPMAT2)
    coopmat<float, gl_ScopeWorkgroup, BS_K, SW, gl_MatrixUseAccumulator> acc[STRIPS];
    for (uint j = 0; j < STRIPS; j++) acc[j] = coopmat<float, gl_ScopeWorkgroup, BS_K, SW, gl_MatrixUseAccumulator>(0.0);
#else
    const uint tk0 = (tid / NT) * TS_K, tn0 = tid % NT;
    float acc[PER];
    for (uint j = 0; j < PER; j++) acc[j] = 0.0;
#endif

    for (uint crs0 = 0; crs0 < CRS; crs0 += BS_CRS) {
        for (uint i = tid; i < BS_K * BS_CRS; i += WG) {
            const uint k = i / BS_CRS, c = i % BS_CRS;
            const uint K = k0 + k, crs = crs0 + c;
            float v = 0.0;
            if (K < p.Cout && crs < CRS) {
                const uint cin = crs / (KH * KW), r = crs % (KH * KW), kh = r / KW, kw = r % KW;
#ifdef TRANSPOSE
                v = float(knl_data[p.knl_offset + cin * p.nb03 + K * p.nb02 + kh * p.nb01 + kw]);
#else
                v = float(knl_data[p.knl_offset + K * p.nb03 + cin * p.nb02 + kh * p.nb01 + kw]);
#endif
            }
            Ash[k * A_STRIDE + c] = SH_TYPE(v);
        }
        for (uint i = tid; i < BS_CRS * BS_NPQ; i += WG) {
            const uint c = i / BS_NPQ, n = i % BS_NPQ;
            const uint crs = crs0 + c, npq = npq0 + n;
            float v = 0.0;
            if (crs < CRS && npq < NPQ) {
                const uint cin = crs / (KH * KW), r = crs % (KH * KW), kh = r / KW, kw = r % KW;
                const uint b = fastdiv(npq, p.OWOHmp, p.OWOHL);
                const uint rem = npq - b * p.OW * p.OH;
                const uint oh = fastdiv(rem, p.OWmp, p.OWL);
                const uint ow = rem - oh * p.OW;
#ifdef TRANSPOSE
                // Output (ow, oh) takes input (iw, ih) where ow = iw * s0 + kw * d0 - p0.
                const int tw = int(ow + p0) - int(kw * d0), th = int(oh + p1) - int(kh * d1);
                if (tw >= 0 && th >= 0 && tw % int(s0) == 0 && th % int(s1) == 0) {
                    const uint iw = uint(tw) / s0, ih = uint(th) / s1;
                    if (iw < p.W && ih < p.H) {
                        v = src_data[p.src_offset + b * p.nb13 + cin * p.nb12 + ih * p.nb11 + iw];
                    }
                }
#else
                const int iw = int(ow * s0 + kw * d0) - int(p0), ih = int(oh * s1 + kh * d1) - int(p1);
                if (iw >= 0 && ih >= 0 && uint(iw) < p.W && uint(ih) < p.H) {
                    v = src_data[p.src_offset + b * p.nb13 + cin * p.nb12 + uint(ih) * p.nb11 + uint(iw)];
                }
#endif
            }
            Bsh[c * B_STRIDE + n] = SH_TYPE(v);
        }
        barrier();
#ifdef COOPMAT
        for (uint c = 0; c < BS_CRS; c += CM) {
            coopmat<float16_t, gl_ScopeSubgroup, CM, CM, gl_MatrixUseA> a[TM];
            for (uint i = 0; i < TM; i++) {
                coopMatLoad(a[i], Ash, (wm0 + i * CM) * A_STRIDE + c, A_STRIDE, gl_CooperativeMatrixLayoutRowMajor);
            }
            for (uint j = 0; j < TN; j++) {
                coopmat<float16_t, gl_ScopeSubgroup, CM, CM, gl_MatrixUseB> b;
                coopMatLoad(b, Bsh, c * B_STRIDE + wn0 + j * CM, B_STRIDE, gl_CooperativeMatrixLayoutRowMajor);
                for (uint i = 0; i < TM; i++) acc[i * TN + j] = coopMatMulAdd(a[i], b, acc[i * TN + j]);
            }
        }
#elif defined(COOPMAT2)
        coopmat<float16_t, gl_ScopeWorkgroup, BS_K, BS_CRS, gl_MatrixUseA> a;
        coopMatLoad(a, Ash, 0, A_STRIDE, gl_CooperativeMatrixLayoutRowMajor);
        for (uint j = 0; j < STRIPS; j++) {
            coopmat<float16_t, gl_ScopeWorkgroup, BS_CRS, SW, gl_MatrixUseB> b;
            coopMatLoad(b, Bsh, j * SW, B_STRIDE, gl_CooperativeMatrixLayoutRowMajor);
            acc[j] = coopMatMulAdd(a, b, acc[j]);
        }
#else
        UNROLL_LOOP for (uint c = 0; c < BS_CRS; c++) {
            UNROLL_LOOP for (uint t = 0; t < TS_K; t++) {
                const float a = Ash[(tk0 + t) * A_STRIDE + c];
                UNROLL_LOOP for (uint i = 0; i < TS_NPQ; i++) {
                    acc[t * TS_NPQ + i] = fma(a, Bsh[c * B_STRIDE + tn0 + i * NT], acc[t * TS_NPQ + i]);
                }
            }
        }
#endif
        barrier();
    }

#ifdef COOPMAT
    for (uint i = 0; i < TM; i++) {
        for (uint j = 0; j < TN; j++) {
            coopMatStore(acc[i * TN + j], Csh, (wm0 + i * CM) * BS_NPQ + wn0 + j * CM, BS_NPQ,
                         gl_CooperativeMatrixLayoutRowMajor);
        }
    }
    barrier();
    for (uint o = tid; o < BS_K * BS_NPQ; o += WG) {
        const uint k = o / BS_NPQ, n = o % BS_NPQ;
        const float r = float(Csh[o]);
#elif defined(COOPMAT2)
    for (uint j = 0; j < STRIPS; j++) {
        barrier();
        const coopmat<float16_t, gl_ScopeWorkgroup, BS_K, SW, gl_MatrixUseAccumulator> h =
            coopmat<float16_t, gl_ScopeWorkgroup, BS_K, SW, gl_MatrixUseAccumulator>(acc[j]);
        if (csh_store != 0) {
            coopMatStore(h, Csh, 0, SW, gl_CooperativeMatrixLayoutRowMajor);
        } else {
            coopMatStore(h, Ash, 0, SW, gl_CooperativeMatrixLayoutRowMajor);
        }
        barrier();
    for (uint o = tid; o < BS_K * SW; o += WG) {
        const uint k = o / SW, n = j * SW + o % SW;
        const float r = float(csh_store != 0 ? Csh[o] : Ash[o]);
#else
    for (uint j = 0; j < PER; j++) {
        const uint k = tk0 + j / TS_NPQ, n = tn0 + (j % TS_NPQ) * NT;
        const float r = acc[j];
#endif
        const uint K = k0 + k, npq = npq0 + n;
        if (K >= p.Cout || npq >= NPQ) continue;
        const uint b = fastdiv(npq, p.OWOHmp, p.OWOHL);
        const uint rem = npq - b * p.OW * p.OH;
        const uint oh = fastdiv(rem, p.OWmp, p.OWL);
        const uint ow = rem - oh * p.OW;
        dst_data[p.dst_offset + b * p.nb3 + K * p.nb2 + oh * p.nb1 + ow] = r;
    }
#ifdef COOPMAT2
    }
#endif
}

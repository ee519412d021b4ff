#version 450
// Bitonic argsort of rows padded to a power of two. Without LARGE one
// workgroup sorts a whole row in shared memory. With LARGE a workgroup of
// BLOCK invocations handles UNROLL elements each: the passes of the record
// whose stride stays inside its chunk run in shared memory, a single wider
// pass compares across chunks in the scratch pairs (value bits, index).
// Padding sorts last, NaN just before it, in either order. Rows continue
// past the y workgroups.
#extension GL_EXT_control_flow_attributes : enable

layout(constant_id = 0) const uint BLOCK = 1024;
#ifdef LARGE
layout(constant_id = 1) const uint UNROLL = 2;
#else
layout(constant_id = 1) const uint PAD_LOG2 = 10;
const uint UNROLL = 1;
#endif
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform parameter {
    uint ncols, ncols_padded, ncols_padded_log2, nrows, order;
    uint outer_start, outer_end, inner_start, inner_end;
} p;

layout(binding = 0) readonly buffer A { float data_a[]; };
layout(binding = 1) buffer T { ivec2 tmp[]; };
layout(binding = 2) writeonly buffer D { int data_d[]; };

const uint CHUNK = BLOCK * UNROLL;
shared ivec2 sh[CHUNK];

// x before y in the requested order.
bool before(ivec2 x, ivec2 y) {
    if (x.y < 0) return false;
    if (y.y < 0) return true;
    const float a = intBitsToFloat(x.x), b = intBitsToFloat(y.x);
    if (isnan(a) || isnan(b)) return !isnan(a) && isnan(b) || (isnan(a) && isnan(b) && x.y < y.y);
    if (a == b) return x.y < y.y;
    return p.order == 0 ? a < b : a > b;
}

ivec2 load_input(uint row, uint i) {
    if (i >= p.ncols) return ivec2(0, -1);
    return ivec2(floatBitsToInt(data_a[row * p.ncols + i]), int(i));
}

// One compare-exchange of the network: elements i < l = i + j of stage k.
void exchange_shared(uint base, uint i, uint j, uint k) {
    const uint l = i + j;
    const ivec2 x = sh[i - base], y = sh[l - base];
    const bool up = (i & k) == 0;
    if (up ? before(y, x) : before(x, y)) {
        sh[i - base] = y;
        sh[l - base] = x;
    }
}

// The q-th pair of a pass with stride j: the element with bit log2(j) clear.
uint pair_low(uint q, uint j) { return ((q & ~(j - 1)) << 1) | (q & (j - 1)); }

void sort_row(uint row) {
    const uint tid = gl_LocalInvocationID.x;
    const uint base = gl_WorkGroupID.x * CHUNK;
    const uint rbase = row * p.ncols_padded;
    const bool first = p.outer_start == 0;
#ifdef LARGE
    const bool final_pass = p.outer_end == p.ncols_padded_log2 && p.inner_end >= 100;
    // A pass whose stride is wider than a chunk works on the scratch pairs directly.
    const uint j0 = 1u << (p.outer_start - p.inner_start);
    if (p.outer_end == p.outer_start + 1 && p.inner_end == p.inner_start + 1 && j0 >= CHUNK) {
        const uint k = 2u << p.outer_start;
        for (uint u = 0; u < UNROLL / 2; u++) {
            const uint q = base / 2 + tid + u * BLOCK;
            const uint i = pair_low(q, j0), l = i + j0;
            const ivec2 x = tmp[rbase + i], y = tmp[rbase + l];
            const bool up = (i & k) == 0;
            if (up ? before(y, x) : before(x, y)) {
                tmp[rbase + i] = y;
                tmp[rbase + l] = x;
            }
        }
        return;
    }
#endif
    for (uint u = 0; u < UNROLL; u++) {
        const uint i = base + tid + u * BLOCK;
#ifdef LARGE
        sh[tid + u * BLOCK] = first ? load_input(row, i) : tmp[rbase + i];
#else
        sh[tid + u * BLOCK] = load_input(row, i);
#endif
    }
    barrier();
    for (uint o = p.outer_start; o < p.outer_end; o++) {
        const uint k = 2u << o;
        const uint last = min(p.inner_end, o + 1);
        for (uint s = p.inner_start; s < last; s++) {
            const uint j = 1u << (o - s);
            // Every invocation takes CHUNK / 2 / BLOCK pairs of the chunk.
            for (uint u = 0; u < UNROLL; u += 2) {
                const uint q = tid + (u / 2) * BLOCK;
                if (UNROLL == 1) {
                    if (((tid ^ j) > tid) && tid + j < CHUNK) exchange_shared(base, base + tid, j, k);
                } else {
                    exchange_shared(base, base + pair_low(q, j), j, k);
                }
            }
            barrier();
        }
    }
    for (uint u = 0; u < UNROLL; u++) {
        const uint c = tid + u * BLOCK, i = base + c;
#ifdef LARGE
        tmp[rbase + i] = sh[c];
        if (final_pass && i < p.ncols) data_d[row * p.ncols + i] = sh[c].y;
#else
        if (i < p.ncols) data_d[row * p.ncols + i] = sh[c].y;
#endif
    }
    barrier();
}

void main() {
    for (uint row = gl_WorkGroupID.y; row < p.nrows; row += gl_NumWorkGroups.y) sort_row(row);
}

// The matrix-product driver of MUL_MAT and MUL_MAT_ID: special paths first,
// then activations converted once into the weights' dot partner type, and
// output chunks taken from the pool's counter and computed in 16 x 16 blocks.
#include "ovra-cpu-impl.h"
#include "ovra-cpu-quants.h"
#include "ops-nn.h"
#include "tiled/tiled.h"

#include <algorithm>

#include <new>

namespace {

// Side of the result blocks. It also sizes the stack buffers tmp, cols and scales below, so
// raising it enlarges the stack use of every thread that computes a chunk.
const int BLOCK = 16;

// Rounds up for a >= 0 and b > 0: ceil_div(65, 64) is 2 and ceil_div(0, 64) is 0. A zero from here
// does not end up as a divisor, because plan_chunks replaces both counts whenever their product is
// under 4 * nth.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }
int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

// Looks up the CPU kernels of a weight type and aborts when there is no dot kernel, so callers may
// call through vec_dot without testing it. ovra_cpu_mul_mat_split tests the pointer itself
// instead, since it can still decline.
const ovra_type_traits_cpu* dot_traits(ovra_type type) {
    const ovra_type_traits_cpu* traits = ovra_get_type_traits_cpu(type);
    if (traits->vec_dot == nullptr) {
        OVRA_LOG_ERROR("%s: no CPU dot kernel for type %s\n", "ovra_compute_forward_mul_mat", ovra_type_name(type));
        OVRA_ABORT("fatal error");
    }
    return traits;
}

// Converts the thread's block slice of every src1 row into vdt at wdata.
void convert_src1(const ovra_compute_params* params, const ovra_tensor* src1, ovra_type vec_dot_type,
                  char* wdata) {
    const int ith = params->ith, nth = params->nth;
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t bs = ovra_blck_size(vec_dot_type);
    const size_t ts = ovra_type_size(vec_dot_type);
    const size_t row_size = ovra_row_size(vec_dot_type, ne10);
    // The split is in whole blocks, and one thread's b1 is the same expression as the next
    // thread's b0, so slices meet without gap or overlap. With ne10 = 256, bs = 32 and nth = 3
    // they are [0, 2), [2, 5) and [5, 8). No two threads write into the same block.
    const int64_t b0 = ith * ne10 / bs / nth;
    const int64_t b1 = (ith + 1) * ne10 / bs / nth;
    // With more threads than blocks some slices come out empty, and those threads convert nothing.
    if (b1 <= b0) return;
    const int64_t e0 = b0 * bs, n = (b1 - b0) * bs;
    ovra_from_float_t from_float = ovra_get_type_traits_cpu(vec_dot_type)->from_float;
    // The half-precision types have their own routines in the switch below; F32 is the type that
    // goes through from_float, so the pointer matters only then.
    if (src1->type == OVRA_TYPE_F32) OVRA_ASSERT(from_float != NULL);

    for (int64_t i13 = 0; i13 < ne13; ++i13) {
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            for (int64_t i11 = 0; i11 < ne11; ++i11) {
                // The source is stepped by src1's own strides, so src1 may be a view with gaps
                // between its rows.
                const char* src = static_cast<const char*>(src1->data) + i11 * src1->nb[1] + i12 * src1->nb[2] +
                                  i13 * src1->nb[3] + e0 * src1->nb[0];
                // Converted rows are packed row_size apart, plane after plane, whatever strides
                // src1 had. Readers of the converted copy must therefore step by row_size and not
                // by src1->nb.
                char* dst = wdata + ((i13 * ne12 + i12) * ne11 + i11) * row_size + b0 * ts;
                switch (src1->type) {
                    case OVRA_TYPE_F16:
                        // Writes plain floats whatever vec_dot_type is, so F16 activations are
                        // valid only with an F32 partner type. The callers check this before
                        // converting.
                        ovra_cpu_fp16_to_fp32(reinterpret_cast<const uint16_t*>(src), reinterpret_cast<float*>(dst),
                                              n);
                        break;
                    case OVRA_TYPE_BF16:
                        ovra_cpu_bf16_to_vec_dot_type(reinterpret_cast<const uint16_t*>(src), dst, n, vec_dot_type);
                        break;
                    default:
                        from_float(reinterpret_cast<const float*>(src), dst, n);
                        break;
                }
            }
        }
    }
}

// A thread that loses its CPU in a step still finishes its chunk late; with
// one chunk a thread the others cannot take up its share, so a vector product
// keeps about four chunks a thread down to this many rows each.
const int64_t k_vector_chunk_rows_min = 16;

// Number of chunks along each side; fewer than 4 per thread splits the longer side only, a vector's
// (with fine) into up to 4 per thread.
void plan_chunks(int64_t nr0, int64_t nr1, int nth, int64_t* nchunk0, int64_t* nchunk1, bool fine = true) {
    // One row or one column counts as a vector and starts from chunks of 64; a true matrix starts
    // from 16 along each side.
    const bool vector = nr0 == 1 || nr1 == 1;
    const int64_t chunk_size = vector ? 64 : 16;
    *nchunk0 = ceil_div(nr0, chunk_size);
    *nchunk1 = ceil_div(nr1, chunk_size);
    // For 1000 rows, one column and 8 threads, ceil(1000 / 64) = 16 chunks is below 32. With fine
    // the count becomes min(32, ceil(1000 / 16) = 63) = 32 chunks of 32 rows, the last one holding
    // 8. Without fine it is 8 chunks of 125. The count never drops below nth, even for short
    // vectors.
    if (*nchunk0 * *nchunk1 < 4 * nth) {
        const int64_t longer = nr0 > nr1 ? nr0 : nr1;
        const int64_t n = vector && fine ? std::max<int64_t>(nth, min64(4 * (int64_t)nth,
                                                                 ceil_div(longer, k_vector_chunk_rows_min)))
                                 : nth;
        // Equal sides split the columns. The count may exceed the length of the side, in which
        // case the chunks past its end are empty and the callers must tolerate them.
        if (nr0 > nr1) {
            *nchunk0 = n;
            *nchunk1 = 1;
        } else {
            *nchunk0 = 1;
            *nchunk1 = n;
        }
    }
}

// The chunks of a vector or few-column product hold at least about this many
// weight bytes (at most 16 rows): large enough that taking one costs little
// against reading it.
const int64_t k_chunk_min_bytes = 16 * 1024;

// Products of up to eight columns in one plane split along the weight rows
// into each thread's share. F32 weights keep their whole 64-row chunks over
// several columns; over one column each row's sum is its own vec_dot wherever
// the chunks end, so they take shares too (a head's vector over a wide
// vocabulary would otherwise hold every thread in the product's barrier).
bool share_split_product(const ovra_tensor* dst) {
    // Both product_chunks and product_chunk_range branch on this test, so it may depend only on
    // dst and its sources; otherwise the count and the ranges would describe different splits.
    return dst->ne[1] <= 8 && dst->ne[2] == 1 && dst->ne[3] == 1 && dst->ne[0] > 1 &&
           (dst->src[0]->type != OVRA_TYPE_F32 || dst->ne[1] == 1);
}

// Rows of 2048 bytes give ceil(16384 / 2048) = 8 rows, rows of 512 bytes would give 32 and are
// capped at 16, and rows of 16 KiB or more give 1. The inner max keeps a zero stride from becoming
// a divisor.
int64_t chunk_min_rows(const ovra_tensor* dst) {
    const int64_t row_bytes = std::max<int64_t>(1, (int64_t)dst->src[0]->nb[1]);
    return std::max<int64_t>(1, std::min<int64_t>(k_vector_chunk_rows_min, ceil_div(k_chunk_min_bytes, row_bytes)));
}

}  // namespace

// Returns the number of chunks and, when chunk is a valid index, stores its row range. Rows are
// grouped in units, divided into at most one share per thread, and each share is cut into equal
// pieces while they keep min_rows. For 100 rows, 4 threads, min_rows 16 and unit 1 there are 4
// shares of 25 rows; halving them would leave 12, so 4 chunks result.
int64_t ovra_cpu_share_chunks(int64_t rows, int nth, int64_t min_rows, int64_t unit, int64_t chunk, int64_t* start,
                              int64_t* end) {
    // Makes min_units below a whole number of at least 1, which the division by it relies on.
    OVRA_ASSERT(unit >= 1 && min_rows >= unit && min_rows % unit == 0);
    // One thread, or too few rows to share, gives a single chunk; zero rows give none. start and
    // end are written for chunk 0 alone, so a call that only wants the count leaves them
    // untouched.
    if (nth <= 1 || rows <= min_rows) {
        if (chunk == 0) {
            *start = 0;
            *end = rows;
        }
        return rows > 0 ? 1 : 0;
    }
    const int64_t units = ceil_div(rows, unit), min_units = min_rows / unit;
    // A thread gets a share only if there are min_units for it: 40 units with a minimum of 16 make
    // 2 shares even on 8 threads. The max keeps one share when rounding would give none.
    const int64_t shares = std::min<int64_t>(nth, std::max<int64_t>(1, units / min_units));
    int64_t pieces = 1;
    while (pieces < k_share_pieces_max && units / shares / (pieces + 1) >= min_units) ++pieces;
    // The pieces of one share have consecutive numbers: with 3 pieces a share, chunk 7 is piece 1
    // of share 2. Neighbouring pieces compute their common edge with the same formula, so the rows
    // are covered exactly once. The min trims the last unit: 10 rows in units of 4 make 3 units,
    // and the end at 12 becomes 10.
    if (chunk >= 0 && chunk < shares * pieces) {
        const int64_t t = chunk / pieces, j = chunk % pieces;
        const int64_t s0 = units * t / shares, len = units * (t + 1) / shares - s0;
        *start = std::min(rows, (s0 + len * j / pieces) * unit);
        *end = std::min(rows, (s0 + len * (j + 1) / pieces) * unit);
    }
    return shares * pieces;
}

// Declared here because product_chunk calls it from the unnamed namespace before its definition;
// it has to stay outside that namespace to be the same function.
void ovra_compute_forward_mul_mat_one_chunk(const ovra_compute_params* params, ovra_tensor* dst, ovra_type type,
                                            int64_t nrc, int64_t ir0_start, int64_t ir0_end, int64_t ir1_start,
                                            int64_t ir1_end);

namespace {

// A product of a few columns (a verifying batch, a short prompt) reads each
// weight row once for all its columns through the row kernels: chunks of rows
// any thread may take, at the memory bound rather than a compute-tiled kernel
// whose threads must all be present.
bool small_column_product(const ovra_tensor* dst) {
    // A single column is left out on purpose: the callers treat it separately, and
    // ovra_compute_forward_mul_mat still offers it to the GEMM.
    const ovra_tensor* src1 = dst->src[1];
    return src1->ne[1] > 1 && src1->ne[1] <= 8 && src1->ne[2] == 1 && src1->ne[3] == 1 && dst->src[0]->ne[2] == 1 &&
           dst->src[0]->ne[3] == 1;
}

// Float weights of a row count the tiled GEMM does not take (it works in
// groups of four rows): the row kernels compute them whatever the column
// count, so any thread may take any of their chunks.
bool narrow_float_product(const ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const bool float_weights =
        src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_F16 || src0->type == OVRA_TYPE_BF16;
    // A weight matrix of 6 rows qualifies, one of 8 does not. Only the split planning asks this;
    // the driver itself still offers such products to the GEMM.
    return float_weights && src0->ne[1] % 4 != 0;
}

// Output chunks of the generic product for n_threads threads, and one of them.
int64_t product_chunks(const ovra_tensor* dst, int n_threads) {
    // The count is only meaningful together with product_chunk_range for the same thread number:
    // both must take the same branch and pass the same minimum, or rows would be skipped or
    // computed twice.
    if (share_split_product(dst)) return ovra_cpu_share_chunks(dst->ne[0], n_threads, chunk_min_rows(dst), 1);
    int64_t nchunk0, nchunk1;
    plan_chunks(dst->ne[0], dst->ne[1] * dst->ne[2] * dst->ne[3], n_threads, &nchunk0, &nchunk1);
    return nchunk0 * nchunk1;
}

// The output rows [ir0_start, ir0_end) and columns [ir1_start, ir1_end) (the
// planes' columns one after another) of chunk `chunk` on nth threads.
void product_chunk_range(const ovra_tensor* dst, int nth, int64_t chunk, int64_t* ir0_start, int64_t* ir0_end,
                         int64_t* ir1_start, int64_t* ir1_end) {
    const int64_t nr0 = dst->ne[0];
    const int64_t nr1 = dst->ne[1] * dst->ne[2] * dst->ne[3];
    *ir0_start = 0, *ir0_end = nr0, *ir1_start = 0, *ir1_end = nr1;
    // chunk must be below product_chunks for the same nth. For an index beyond it the share split
    // stores nothing, and the whole-product range set above would remain.
    if (share_split_product(dst)) {
        ovra_cpu_share_chunks(nr0, nth, chunk_min_rows(dst), 1, chunk, ir0_start, ir0_end);
    } else {
        // The plan is worked out again for each chunk from dst and nth alone, so threads agree on
        // the ranges without sharing any state.
        int64_t nchunk0, nchunk1;
        plan_chunks(nr0, nr1, nth, &nchunk0, &nchunk1);
        const int64_t dr0 = ceil_div(nr0, nchunk0);
        const int64_t dr1 = ceil_div(nr1, nchunk1);
        // Chunk numbers run along the rows first: with nchunk0 = 3, chunk 7 is row part 1 of
        // column part 2. Since dr0 and dr1 are rounded up, late parts can start past the end: 4
        // columns cut in 8 have a width of 1, and part 5 is the empty range from 5 to 4.
        const int64_t ith0 = chunk % nchunk0;
        const int64_t ith1 = chunk / nchunk0;
        *ir0_start = dr0 * ith0;
        *ir0_end = min64(*ir0_start + dr0, nr0);
        *ir1_start = dr1 * ith1;
        *ir1_end = min64(*ir1_start + dr1, nr1);
    }
}

// Computes one chunk from dst's sources and, where the types differ, from the converted
// activations in params->wdata, which must be complete by then. params->nth must be the thread
// count that the number of chunks was computed with.
void product_chunk(const ovra_compute_params* params, ovra_tensor* dst, int64_t chunk) {
    const ovra_type type = dst->src[0]->type;
    const int64_t nr0 = dst->ne[0];
    int64_t ir0_start, ir0_end, ir1_start, ir1_end;
    product_chunk_range(dst, params->nth, chunk, &ir0_start, &ir0_end, &ir1_start, &ir1_end);

    int64_t nrc = ovra_get_type_traits_cpu(type)->nrows;
    // Two rows at a time need even sides in the whole product and in this chunk; one odd extent
    // drops nrc to 1. In the chunk function the value decides whether the several-column and
    // one-column kernels may be used, as they ask for 1.
    if ((nr0 % 2 != 0) || (dst->src[1]->ne[1] % 2 != 0) || ((ir0_end - ir0_start) % 2 != 0) ||
        ((ir1_end - ir1_start) % 2 != 0)) {
        nrc = 1;
    }
    ovra_compute_forward_mul_mat_one_chunk(params, dst, type, nrc, ir0_start, ir0_end, ir1_start, ir1_end);
}

}  // namespace

// Blocks of a Q8_0 row whose columns' scales the chunk widens on the stack (rows up to 16384 long).
static const int64_t k_scaled_blocks_max = 512;

// Computes rows [ir0_start, ir0_end) of columns [ir1_start, ir1_end), with columns counted through
// the planes. It takes one of three routes: several columns per weight row, several rows for one
// column, or single dot products for everything else. Each route writes only the cells of its
// range, so disjoint chunks can run at the same time and in any order.
void ovra_compute_forward_mul_mat_one_chunk(const ovra_compute_params* params, ovra_tensor* dst, ovra_type type,
                                            int64_t nrc, int64_t ir0_start, int64_t ir0_end, int64_t ir1_start,
                                            int64_t ir1_end) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    // Rounded-up chunk sizes make empty ranges a normal case here, not an error.
    if (ir0_start >= ir0_end || ir1_start >= ir1_end) return;
    OVRA_ASSERT(nrc >= 1 && nrc <= 2);

    const ovra_type_traits_cpu* traits = dot_traits(type);
    const ovra_type vec_dot_type = traits->vec_dot_type;
    ovra_vec_dot_t vec_dot = traits->vec_dot;

    const int64_t ne00 = src0->ne[0], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne1 = dst->ne[1];
    // Weight planes are repeated over the activation planes: with ne12 = 6 and ne02 = 2, r2 is 3,
    // so activation planes 0 to 2 use weight plane 0 and planes 3 to 5 use plane 1.
    const int64_t r2 = ne12 / ne02, r3 = ne13 / ne03;

    const bool converted = src1->type != vec_dot_type;
    const char* base = converted ? static_cast<const char*>(params->wdata) : static_cast<const char*>(src1->data);
    const size_t rs = ovra_row_size(vec_dot_type, src1->ne[0]);
    const bool src1_cont = ovra_is_contiguous(src1);
    // The two faster routes step through columns with a single stride and keep one weight plane,
    // so they are limited to unbatched products.
    const bool one_plane = nrc == 1 && ne12 == 1 && ne13 == 1 && ne02 == 1 && ne03 == 1;
    const size_t col_stride = (src1_cont || converted) ? rs : src1->nb[1];  // within one plane

    // Several columns of one plane: each weight row is read once for up to
    // k_dot_cols_max columns at a time (same sums as one column at a time).
    const ovra_vec_dot_cols_t vec_dot_cols = ovra_cpu_vec_dot_cols(type);
    if (vec_dot_cols != nullptr && one_plane && ir1_end - ir1_start > 1) {
        // Holds one block of results, a column after the other with BLOCK floats each. The kernels
        // work along a weight row, while dst is stored by column, so the block is collected here
        // and copied out column by column.
        float cols[BLOCK * BLOCK];
        // Q8_0 columns' scales widened once for every row of the chunk; the
        // VNNI form takes two rows at a time with them, so that each column
        // block and its scales serve both, for activations this product
        // quantised itself (no code of -128).
        const int64_t nb = ne00 / QK8_0;
        // The limit keeps up to 16 columns of nb scales inside the array below. Longer rows use
        // vec_dot_cols, which is not handed any scales.
        const bool scaled = type == OVRA_TYPE_Q8_0 && nb <= k_scaled_blocks_max;
        const bool vnni = scaled && src1->type == OVRA_TYPE_F32 && ovra_cpu_has_vnni();
        // 16 * 512 floats take 32 KiB of the thread's stack.
        float scales[BLOCK * k_scaled_blocks_max];
        for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += BLOCK) {
            const int64_t end1 = min64(iir1 + BLOCK, ir1_end);
            if (scaled) {
                // Filled once per block of columns, before the loop over the rows, and reused by
                // all the row blocks below. The scales of column c start at (c - iir1) * nb.
                ovra_q8_0_cols_scales((int)ne00, (int)(end1 - iir1), base + iir1 * col_stride, col_stride, scales);
            }
            for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += BLOCK) {
                const int64_t end0 = min64(iir0 + BLOCK, ir0_end);
                for (int64_t ir0 = iir0; ir0 < end0; ++ir0) {
                    const char* w = static_cast<const char*>(src0->data) + ir0 * src0->nb[1];
                    // A pair must lie within one block, because both results go into cols. A block
                    // of 7 rows is taken as three pairs, and its last row goes alone through
                    // vec_dot_cols, as the branch with scales is for CPUs without VNNI.
                    const bool pair = vnni && ir0 + 1 < end0;
                    for (int64_t c0 = iir1; c0 < end1; c0 += k_dot_cols_max) {
                        const int n_cols = (int)min64(k_dot_cols_max, end1 - c0);
                        float* out = &cols[(c0 - iir1) * BLOCK + (ir0 - iir0)];
                        if (pair) {
                            ovra_vec_dot_cols2_q8_0_q8_0_vnni((int)ne00, n_cols, out, BLOCK, w, w + src0->nb[1],
                                                              base + c0 * col_stride, col_stride,
                                                              scales + (c0 - iir1) * nb);
                        } else if (scaled && !vnni) {
                            ovra_vec_dot_cols_q8_0_q8_0_scaled((int)ne00, n_cols, out, BLOCK, w, base + c0 * col_stride,
                                                               col_stride, scales + (c0 - iir1) * nb);
                        } else {
                            vec_dot_cols((int)ne00, n_cols, out, BLOCK, w, base + c0 * col_stride, col_stride);
                        }
                    }
                    // The second row of the pair is already done, so the loop steps over it.
                    if (pair) ++ir0;
                }
                for (int64_t ir1 = iir1; ir1 < end1; ++ir1) {
                    float* dst_row = reinterpret_cast<float*>(static_cast<char*>(dst->data) + ir1 * dst->nb[1]);
                    // dst rows are addressed from row 0 of the product, hence the offset iir0
                    // rather than a position relative to the chunk.
                    memcpy(dst_row + iir0, &cols[(ir1 - iir1) * BLOCK], (size_t)(end0 - iir0) * sizeof(float));
                }
            }
        }
        return;
    }

    // One column of one plane: the chunk's rows read as up to k_dot_rows_max
    // streams at once, from as many stretches of its rows.
    const ovra_vec_dot_rows_t vec_dot_rows = ovra_cpu_vec_dot_rows(type);
    if (vec_dot_rows != nullptr && one_plane && ir1_end - ir1_start == 1) {
        const char* col = base + ir1_start * col_stride;
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + ir1_start * dst->nb[1]);
        const int64_t rows = ir0_end - ir0_start;
        const int n = (int)min64(rows, k_dot_rows_max);
        // Takes ceil(rows / n) turns: 10 rows in 4 streams need turns 0, 1 and 2. Each turn asks
        // for the row offsets to compute, relative to ir0_start, and m tells how many of them are
        // filled in.
        for (int64_t t = 0; t * n < rows; ++t) {
            int64_t at[k_dot_rows_max];
            float* sums[k_dot_rows_max];
            const void* w[k_dot_rows_max];
            const int m = ovra_cpu_stretch_turn(rows, n, t, at);
            for (int i = 0; i < m; ++i) {
                // The sums go straight into the dst column, since with one column there is nothing
                // to rearrange.
                sums[i] = out + ir0_start + at[i];
                w[i] = static_cast<const char*>(src0->data) + (ir0_start + at[i]) * src0->nb[1];
            }
            vec_dot_rows((int)ne00, m, sums, w, col);
        }
        return;
    }

    float tmp[BLOCK];
    for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += BLOCK) {
        for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += BLOCK) {
            for (int64_t ir1 = iir1; ir1 < iir1 + BLOCK && ir1 < ir1_end; ++ir1) {
                // Splits the running column number into batch, plane and column. With ne1 = 5 and
                // ne12 = 3, column 17 gives i13 = 17 / 15 = 1, i12 = 2 / 5 = 0 and i11 = 2.
                const int64_t i13 = ir1 / (ne12 * ne1);
                const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
                const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;
                const int64_t i03 = i13 / r3, i02 = i12 / r2;

                const char* src0_row = static_cast<const char*>(src0->data) + i02 * src0->nb[2] + i03 * src0->nb[3];
                // Converted or contiguous activations are packed, so a running index times rs
                // finds the column. Otherwise src1's own strides are needed, as its rows or planes
                // may have gaps.
                const char* src1_col = (src1_cont || converted)
                                           ? base + (i11 + i12 * ne11 + i13 * ne12 * ne11) * rs
                                           : base + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
                float* dst_row = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i11 * dst->nb[1] +
                                                          i12 * dst->nb[2] + i13 * dst->nb[3]);
                const int64_t end0 = min64(iir0 + BLOCK, ir0_end);
                for (int64_t ir0 = iir0; ir0 < end0; ++ir0) {
                    // One weight row per call; the zeros are strides that matter only when several
                    // rows are asked for. Up to 16 sums collect in tmp before one copy to dst.
                    vec_dot((int)ne00, &tmp[ir0 - iir0], 0, src0_row + ir0 * src0->nb[1], 0, src1_col, 0, 1);
                }
                memcpy(dst_row + iir0, tmp, (size_t)(end0 - iir0) * sizeof(float));
            }
        }
    }
}

// Has to be entered by all threads of the pool with the same dst, because it waits at barriers.
// The tests that choose a path must come out alike on each thread, or some would wait for others
// that already returned.
void ovra_compute_forward_mul_mat(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];

    if (dst->op_params[1] == 1 && !params->use_ref) {
        ovra_compute_forward_fwht(params, dst);
        return;
    }
    if (ovra_cpu_tiled_mul_mat(params, dst)) return;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const ovra_type type = src0->type;

    // Together these require that neither source is transposed within a row, and that dst holds
    // floats in unpermuted order. The pointer arithmetic below and in the chunk functions depends
    // on it.
    OVRA_ASSERT(ne0 == ne01);
    OVRA_ASSERT(ne1 == ne11);
    OVRA_ASSERT(ne2 == ne12);
    OVRA_ASSERT(ne3 == ne13);
    OVRA_ASSERT(nb00 == ovra_type_size(src0->type));
    OVRA_ASSERT(nb10 == ovra_type_size(src1->type));
    OVRA_ASSERT(nb0 == sizeof(float));
    OVRA_ASSERT(nb0 <= nb1);
    OVRA_ASSERT(nb1 <= nb2);
    OVRA_ASSERT(nb2 <= nb3);

    const int64_t r2 = ne12 / ne02, r3 = ne13 / ne03;
    const int64_t bs0 = ovra_blck_size(type);
    const ovra_type vec_dot_type = ovra_get_type_traits_cpu(type)->vec_dot_type;
    char* wdata = static_cast<char*>(params->wdata);

    // Offers the product to the fast GEMM plane by plane and returns false as soon as one is
    // declined; the caller then computes the whole product another way. Lengths and leading
    // dimensions count blocks, not elements: a row of 256 elements in blocks of 32 is passed as k
    // = 8.
    auto sgemm_all = [&](const char* b_base, int64_t ldb, ovra_type b_type, size_t b_plane, size_t b_batch) {
        for (int64_t i13 = 0; i13 < ne13; ++i13) {
            for (int64_t i12 = 0; i12 < ne12; ++i12) {
                // A plane's jobs are all done before the next plane sets the segments they are taken from.
                if ((i12 != 0 || i13 != 0) && params->nth > 1) ovra_barrier(params->threadpool);
                if (!ovra_cpu_sgemm(params, ne01, ne11, ne00 / bs0,
                                    static_cast<const char*>(src0->data) + (i12 / r2) * nb02 + (i13 / r3) * nb03,
                                    (int64_t)(nb01 / ovra_type_size(type)), b_base + i12 * b_plane + i13 * b_batch,
                                    ldb, static_cast<char*>(dst->data) + i12 * nb2 + i13 * nb3,
                                    (int64_t)(nb1 / ovra_type_size(dst->type)), type, b_type, dst->type)) {
                    return false;
                }
            }
        }
        return true;
    };

    const bool may_sgemm = !params->use_ref && !small_column_product(dst);
    // First attempt, with the activations in their own type. It comes before the conversion so
    // that a kernel that accepts them saves that work.
    if (may_sgemm && ovra_is_contiguous(src1)) {
        if (sgemm_all(static_cast<const char*>(src1->data), (int64_t)(nb11 / ovra_type_size(src1->type)), src1->type,
                      nb12, nb13)) {
            return;
        }
    }

    // Each thread converts only its slice of each row, so no row can be read until the barrier
    // below has been passed.
    if (src1->type != vec_dot_type) {
        OVRA_ASSERT(src1->type == OVRA_TYPE_F32 || src1->type == OVRA_TYPE_BF16 ||
                    (src1->type == OVRA_TYPE_F16 && vec_dot_type == OVRA_TYPE_F32));
        convert_src1(params, src1, vec_dot_type, wdata);
    }

    // Chunks 0 to nth - 1 belong to the threads by number, so the shared counter starts at nth. It
    // has to be set before the barrier; otherwise a thread could draw from a stale counter.
    if (params->ith == 0) ovra_threadpool_chunk_set(params->threadpool, params->nth);
    ovra_barrier(params->threadpool);

    // Second attempt, now with the converted copy. Its rows are packed, so the plane and batch
    // steps come from rs and not from src1's strides.
    if (may_sgemm && src1->type != vec_dot_type) {
        const size_t rs = ovra_row_size(vec_dot_type, ne10);
        if (sgemm_all(wdata, (int64_t)(rs / ovra_type_size(vec_dot_type)), vec_dot_type, ne11 * rs,
                      ne12 * ne11 * rs)) {
            return;
        }
    }

    const int64_t n_chunks = product_chunks(dst, params->nth);
    // With 4 threads and 10 chunks the threads begin at chunks 0 to 3 and then draw 4, 5 and so
    // on; a thread that draws 10 or more is done. There is no barrier at the end, so a returning
    // thread cannot assume that the others have finished.
    int64_t current_chunk = params->ith;
    while (current_chunk < n_chunks) {
        product_chunk(params, dst, current_chunk);
        // With no more chunks than threads, each chunk already has its owner and the counter need
        // not be touched.
        if (params->nth >= n_chunks) break;
        current_chunk = ovra_threadpool_chunk_add(params->threadpool, 1);
    }
}

namespace {

// Whether ovra_compute_forward_mul_mat gives the product to the float GEMM against its activations as
// they are (every thread decides alike): then the GEMM may store an epilogue in its place.
bool float_gemm_takes(const ovra_compute_params* params, const ovra_tensor* prod) {
    const ovra_tensor* src0 = prod->src[0];
    const ovra_tensor* src1 = prod->src[1];
    // Repeats the conditions under which ovra_compute_forward_mul_mat reaches its first GEMM
    // attempt, limited to F32 activations in one plane. A change to the order or the tests of that
    // dispatch has to be made here as well.
    return !params->use_ref && prod->op_params[1] != 1 && !small_column_product(prod) &&
           src1->type == OVRA_TYPE_F32 && ovra_is_contiguous(src1) && prod->ne[2] == 1 && prod->ne[3] == 1 &&
           !(ovra_cpu_tiled_supported(src0, src1) && ovra_cpu_tiled_mm_batch_ok(src1->ne[1]));
}

bool float_gemm_fused(const ovra_compute_params* params, const ovra_tensor* prod, const ovra_cpu_sgemm_epilogue& e) {
    const ovra_tensor* src0 = prod->src[0];
    const ovra_tensor* src1 = prod->src[1];
    // False means that the product does not qualify or that the kernel declined; the callers then
    // run the separate operations in full.
    return float_gemm_takes(params, prod) &&
           ovra_cpu_sgemm_fused(ovra_cpu_has_avx512(), params, src0->ne[1], src1->ne[1],
                                src0->ne[0] / ovra_blck_size(src0->type), src0->data,
                                (int64_t)(src0->nb[1] / ovra_type_size(src0->type)),
                                static_cast<const float*>(src1->data), (int64_t)(src1->nb[1] / sizeof(float)),
                                src0->type, &e);
}

}  // namespace

// Tries to compute product and gated unit in one pass, with the result written directly to glu.
// After a fused run, prod's own data should not be relied on.
void ovra_compute_forward_mul_mat_swiglu(const ovra_compute_params* params, ovra_tensor* prod, ovra_tensor* glu) {
    ovra_cpu_sgemm_epilogue e;
    e.kind = ovra_cpu_sgemm_epilogue::swiglu;
    e.out = static_cast<float*>(glu->data);
    e.out_ld = (int64_t)(glu->nb[1] / sizeof(float));
    if (float_gemm_fused(params, prod, e)) return;
    ovra_compute_forward_mul_mat(params, prod);
    // The unit reads cells of prod that other threads computed, so they must all be finished
    // first. A single thread has nobody to wait for.
    if (params->nth > 1) ovra_barrier(params->threadpool);
    ovra_compute_forward_glu(params, glu);
}

void ovra_compute_forward_mul_mat_silu_mul(const ovra_compute_params* params, ovra_tensor* prod, ovra_tensor* silu,
                                           ovra_tensor* mul) {
    // The multiplication may have the activation on either side; x is its other operand.
    const ovra_tensor* x = mul->src[0] == silu ? mul->src[1] : mul->src[0];
    ovra_cpu_sgemm_epilogue e;
    e.kind = ovra_cpu_sgemm_epilogue::silu_mul;
    e.out = static_cast<float*>(mul->data);
    // The row length serves as leading dimension for both mul and x, instead of their strides, so
    // the two must have packed rows when this function is called.
    e.out_ld = prod->ne[0];
    e.x = static_cast<const float*>(x->data);
    e.x_ld = prod->ne[0];
    if (float_gemm_fused(params, prod, e)) return;
    ovra_compute_forward_mul_mat(params, prod);
    // The fallback has three dependent steps: the activation reads the product, and the
    // multiplication reads the activation. Each needs the previous one complete on all threads,
    // hence the two barriers.
    if (params->nth > 1) ovra_barrier(params->threadpool);
    ovra_compute_forward_unary(params, silu);
    if (params->nth > 1) ovra_barrier(params->threadpool);
    ovra_compute_forward_mul(params, mul);
}

// Describes the product as one or two steps of independent chunks, which
// ovra_cpu_mul_mat_split_chunk then computes. On false the operation has to run through the
// ordinary driver, and the outputs are not to be used. n_chunks needs room for two entries.
bool ovra_cpu_mul_mat_split(int n_threads, const ovra_tensor* dst, int* n_steps, int32_t* n_chunks) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    // Not for the Walsh-Hadamard form or products the tiled or fast-GEMM kernels take (more than eight
    // columns, or batched planes). Narrow ones (a gate of a few heads over every token) would otherwise
    // hold all threads in two barriers for little work.
    const bool few_columns = small_column_product(dst);
    const bool narrow = narrow_float_product(dst);
    if (dst->op_params[1] == 1 || (src1->ne[1] > 1 && !few_columns && !narrow)) return false;
    if (ovra_cpu_tiled_supported(src0, src1) && ovra_cpu_tiled_mm_batch_ok(src1->ne[1])) return false;
    const ovra_type_traits_cpu* traits = ovra_get_type_traits_cpu(src0->type);
    if (traits->vec_dot == nullptr) return false;
    const ovra_type vdt = traits->vec_dot_type;
    const int64_t products = product_chunks(dst, n_threads);
    // Chunk numbers are passed on as int32_t, so a larger count is declined rather than cut short.
    if (products > INT32_MAX) return false;
    // F32 weights with more chunks than threads (in whole 64-row chunks) keep the pool's own chunk counter.
    int64_t coarse0, coarse1;
    plan_chunks(dst->ne[0], dst->ne[1] * dst->ne[2] * dst->ne[3], n_threads, &coarse0, &coarse1, false);
    // What can still be declined here is, for example, one column in each of 2 planes with 640
    // rows on 8 threads: ceil(640 / 16) * 1 = 40 chunks, which is more than 8.
    if (src0->type == OVRA_TYPE_F32 && coarse0 * coarse1 > n_threads && !few_columns && !narrow &&
        !share_split_product(dst)) {
        return false;
    }
    if (src1->type == vdt) {
        *n_steps = 1;
        n_chunks[0] = (int32_t)products;
        return true;
    }
    // These are the conversions that convert_src1 can do, the same set that the driver asserts;
    // here another type is declined instead of aborting.
    if (!(src1->type == OVRA_TYPE_F32 || src1->type == OVRA_TYPE_BF16 ||
          (src1->type == OVRA_TYPE_F16 && vdt == OVRA_TYPE_F32))) {
        return false;
    }
    *n_steps = 2;
    // About one conversion chunk per 16384 activations, between 1 and n_threads: 40000 values on 8
    // threads make 2 chunks, and a small input is converted in one piece.
    n_chunks[0] = (int32_t)std::max<int64_t>(1, std::min<int64_t>(n_threads, ovra_nelements(src1) / 16384));
    n_chunks[1] = (int32_t)products;
    return true;
}

// Step 0 is the conversion when the types differ and the product itself when they match, which
// agrees with the one or two steps reported by ovra_cpu_mul_mat_split. All chunks of a conversion
// step must be finished before the product step starts.
void ovra_cpu_mul_mat_split_chunk(const ovra_compute_params* params, ovra_tensor* dst, int step, int32_t chunk,
                                  int32_t n_chunks) {
    const ovra_tensor* src1 = dst->src[1];
    const ovra_type vdt = ovra_get_type_traits_cpu(dst->src[0]->type)->vec_dot_type;
    if (step == 0 && src1->type != vdt) {
        // convert_src1 slices by ith and nth, so a copy of the parameters presents the chunk as if
        // it were a thread. The original stays unchanged, because product_chunk needs the real
        // thread count to find its range.
        ovra_compute_params part = *params;
        part.ith = chunk;
        part.nth = n_chunks;
        convert_src1(&part, src1, vdt, static_cast<char*>(params->wdata));
        return;
    }
    product_chunk(params, dst, chunk);
}

// Gives the range that product_chunk would compute, provided that nth is the same. Columns are
// counted through the planes, as there.
void ovra_cpu_mul_mat_chunk_range(int nth, const ovra_tensor* dst, int32_t chunk, int64_t* row0, int64_t* row1,
                                  int64_t* col0, int64_t* col1) {
    product_chunk_range(dst, nth, chunk, row0, row1, col0, col1);
}

// ---- MUL_MAT_ID ----

namespace {

// One output column that an expert has to compute: i1 and i2 are its positions along dimensions 1
// and 2 of dst.
struct mmid_row_mapping {
    int32_t i1;  // slot index
    int32_t i2;  // token index
};

}  // namespace

// Computes a block of one expert's product. ir1 counts entries of matrix_rows, not columns of dst,
// so neighbouring entries may belong to distant tokens. wdata is the start of the activations to
// read, either src1's own data or the converted copy.
void ovra_compute_forward_mul_mat_id_one_chunk(ovra_tensor* dst, const ovra_tensor* src0, const ovra_tensor* src1,
                                               const ovra_tensor* ids, int64_t cur_a, int64_t ir0_start,
                                               int64_t ir0_end, int64_t ir1_start, int64_t ir1_end,
                                               const char* src0_cur, const mmid_row_mapping* matrix_rows,
                                               size_t row_size, bool src1_cont, const void* wdata) {
    OVRA_UNUSED(ids);
    OVRA_UNUSED(cur_a);
    const ovra_type type = src0->type;
    const ovra_type_traits_cpu* traits = dot_traits(type);
    ovra_vec_dot_t vec_dot = traits->vec_dot;
    const bool converted = src1->type != traits->vec_dot_type;
    const int64_t ne00 = src0->ne[0], ne11 = src1->ne[1];

    float tmp[BLOCK];
    for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += BLOCK) {
        for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += BLOCK) {
            for (int64_t ir1 = iir1; ir1 < iir1 + BLOCK && ir1 < ir1_end; ++ir1) {
                const mmid_row_mapping row = matrix_rows[ir1];
                // The remainder lets slots share activations: with ne11 = 1, slots 0, 1 and 2 all
                // read column 0, while with one column per slot each reads its own.
                const int64_t i11 = row.i1 % ne11;
                const int64_t i12 = row.i2;
                const int64_t i1 = row.i1, i2 = row.i2;

                const char* src1_col = (src1_cont || converted)
                                           ? static_cast<const char*>(wdata) + (i11 + i12 * ne11) * row_size
                                           : static_cast<const char*>(wdata) + i11 * src1->nb[1] + i12 * src1->nb[2];
                // A slot and token pair is entered in the list of one expert only, so chunks of
                // different experts write to different columns.
                float* dst_col =
                    reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2]);
                const int64_t end0 = min64(iir0 + BLOCK, ir0_end);
                for (int64_t ir0 = iir0; ir0 < end0; ++ir0) {
                    vec_dot((int)ne00, &tmp[ir0 - iir0], 0, src0_cur + ir0 * src0->nb[1], 0, src1_col, 0, 1);
                }
                memcpy(dst_col + iir0, tmp, (size_t)(end0 - iir0) * sizeof(float));
            }
        }
    }
}

static void* incr_ptr_aligned(void** p, size_t size, size_t align) {
    // Rounds the position up to the alignment, returns it and leaves p just behind the reserved
    // bytes. From address 100, a request for 24 bytes aligned to 64 returns 128 and leaves p at
    // 152.
    uintptr_t v = ((uintptr_t)*p + align - 1) / align * align;
    void* out = reinterpret_cast<void*>(v);
    *p = reinterpret_cast<void*>(v + size);
    return out;
}

// Groups the output columns by the expert chosen for them, then computes one expert after the
// other in chunks shared by the threads. All threads of the pool have to enter it, as they meet at
// a barrier between preparation and computation.
void ovra_compute_forward_mul_mat_id(const ovra_compute_params* params, ovra_tensor* dst) {
    const ovra_tensor* src0 = dst->src[0];
    const ovra_tensor* src1 = dst->src[1];
    const ovra_tensor* ids = dst->src[2];
    const ovra_type type = src0->type;
    const int ith = params->ith, nth = params->nth;

    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    OVRA_ASSERT(nb00 == ovra_type_size(type));
    OVRA_ASSERT(nb10 == ovra_type_size(src1->type));
    OVRA_ASSERT(nb0 == sizeof(float));
    OVRA_ASSERT(nb0 <= nb1);
    OVRA_ASSERT(nb1 <= nb2);
    OVRA_ASSERT(nb2 <= nb3);

    const ovra_type vec_dot_type = ovra_get_type_traits_cpu(type)->vec_dot_type;
    const int64_t n_as = src0->ne[2];
    const int64_t n_ids = ids->ne[0];
    const int64_t n_tokens = ids->ne[1];
    const int64_t ne10 = src1->ne[0];
    const size_t row_size = ovra_row_size(vec_dot_type, ne10);

    // Scratch layout: converted src1, per-expert counts, row maps, per-expert chunk counters, tiled scratch.
    void* wdata_cur = params->wdata;
    if (src1->type != vec_dot_type) {
        incr_ptr_aligned(&wdata_cur, ovra_row_size(vec_dot_type, ovra_nelements(src1)), sizeof(int64_t));
    }
    int64_t* matrix_row_counts = static_cast<int64_t*>(
        incr_ptr_aligned(&wdata_cur, (size_t)n_as * sizeof(int64_t), sizeof(int64_t)));
    // Each expert gets room for n_ids * n_tokens entries, because one expert may be chosen for
    // every slot of every token.
    mmid_row_mapping* matrix_rows = static_cast<mmid_row_mapping*>(
        incr_ptr_aligned(&wdata_cur, (size_t)(n_as * n_ids * n_tokens) * sizeof(mmid_row_mapping), sizeof(int64_t)));
    // A counter takes 64 aligned bytes of its own, so threads that draw chunks of one expert do
    // not disturb the cache line of another's counter.
    char (*atomic_current_chunk)[64] =
        static_cast<char (*)[64]>(incr_ptr_aligned(&wdata_cur, 64 * (size_t)n_as, 64));
    void* wdata_tiled = wdata_cur;
    wdata_cur = static_cast<char*>(wdata_cur) + ovra_cpu_tiled_work_size(nth, dst);
    // The end pointer includes the padding added by the alignment steps, so the planned scratch
    // size has to allow for it too.
    OVRA_ASSERT(params->wsize >= (size_t)((char *) wdata_cur - (char *) params->wdata));

    if (src1->type != vec_dot_type) {
        OVRA_ASSERT(src1->type == OVRA_TYPE_F32 || src1->type == OVRA_TYPE_BF16);
        convert_src1(params, src1, vec_dot_type, static_cast<char*>(params->wdata));
    }

    // One thread builds the lists, as the entries are appended with plain increments; the others
    // read them after the barrier.
    if (ith == 0) {
        memset(matrix_row_counts, 0, (size_t)n_as * sizeof(int64_t));
        for (int64_t iid1 = 0; iid1 < n_tokens; ++iid1) {
            for (int64_t id = 0; id < n_ids; ++id) {
                const int32_t i02 = *reinterpret_cast<const int32_t*>(static_cast<const char*>(ids->data) +
                                                                      id * ids->nb[0] + iid1 * ids->nb[1]);
                // An id of -1 means that no expert was chosen. The column is cleared here because
                // it gets no list entry, so no chunk would write to it.
                if (i02 == -1) {
                    float* row = reinterpret_cast<float*>(static_cast<char*>(dst->data) + id * nb1 + iid1 * nb2);
                    memset(row, 0, (size_t)dst->ne[0] * sizeof(float));
                    continue;
                }
                // Checked before use, as the id indexes both the counts and the row lists.
                if (i02 < 0 || i02 >= n_as) {
                    OVRA_LOG_ERROR("%s: expert id %d out of range [0, %lld)\n", "ovra_compute_forward_mul_mat_id",
                                   i02, (long long)n_as);
                    OVRA_ABORT("fatal error");
                }
                // With one slot and tokens 0, 1 and 2 choosing experts 2, 0 and 2, expert 2 gets
                // the entries {0, 0} and {0, 2}, expert 0 gets {0, 1}, and expert 1 stays at zero
                // and is skipped later.
                const int64_t k = matrix_row_counts[i02]++;
                matrix_rows[i02 * n_ids * n_tokens + k] = {(int32_t)id, (int32_t)iid1};
            }
        }
    }

    // The threads divide the setup of the counters among themselves. Each counter starts at nth,
    // since the first nth chunks of an expert are assigned by thread number.
    for (int64_t cur_a = ith; cur_a < n_as; cur_a += nth) {
        new (atomic_current_chunk[cur_a]) std::atomic<int>(nth);
    }
    // From here on the converted activations, the row lists and the counters are all complete and
    // may be read by every thread.
    ovra_barrier(params->threadpool);

    const void* src1_base = src1->type == vec_dot_type ? src1->data : params->wdata;
    const bool src1_cont = ovra_is_contiguous(src1);
    // There is no barrier between experts: a thread that finds no more chunks moves on while
    // others still finish theirs, which works because each expert has its own counter and its own
    // output columns.
    for (int64_t cur_a = 0; cur_a < n_as; ++cur_a) {
        const int64_t cne1 = matrix_row_counts[cur_a];
        if (cne1 == 0) continue;
        const mmid_row_mapping* rows = matrix_rows + cur_a * n_ids * n_tokens;
        if (ovra_cpu_tiled_mul_mat_id(params, dst, cur_a, cne1, rows, wdata_tiled)) continue;

        const int64_t nr0 = src0->ne[1];
        const int64_t nr1 = cne1;
        int64_t nchunk0, nchunk1;
        // An expert chosen for a single column is planned as a vector and split along its weight
        // rows, so the threads still share the work.
        plan_chunks(nr0, nr1, nth, &nchunk0, &nchunk1);
        const int64_t dr0 = ceil_div(nr0, nchunk0);
        const int64_t dr1 = ceil_div(nr1, nchunk1);
        const char* src0_cur = static_cast<const char*>(src0->data) + cur_a * src0->nb[2];

        int64_t current_chunk = ith;
        std::atomic<int>* counter = reinterpret_cast<std::atomic<int>*>(atomic_current_chunk[cur_a]);
        while (current_chunk < nchunk0 * nchunk1) {
            const int64_t ith0 = current_chunk % nchunk0;
            const int64_t ith1 = current_chunk / nchunk0;
            const int64_t ir0_start = dr0 * ith0, ir0_end = min64(ir0_start + dr0, nr0);
            const int64_t ir1_start = dr1 * ith1, ir1_end = min64(ir1_start + dr1, nr1);
            ovra_compute_forward_mul_mat_id_one_chunk(dst, src0, src1, ids, cur_a, ir0_start, ir0_end, ir1_start,
                                                      ir1_end, src0_cur, rows, row_size, src1_cont, src1_base);
            // With at most nth chunks, each one belongs to a thread from the start, so the counter
            // is left alone.
            if (nchunk0 * nchunk1 <= nth) break;
            current_chunk = counter->fetch_add(1);
        }
    }
}

// The "CPU_REPACK" buffer type: weights uploaded into it are rewritten once
// into an interleaved layout, and every matrix product with them runs on the
// layout's drivers and kernels instead of the generic matrix product.
#include "repack.h"

#include <mutex>
#include <new>

namespace {

// Smallest multiple of m at or above v, for v at or above zero and m above zero: with m = 8, 13
// gives 16 and 16 stays 16. Chunk bounds rely on that second case, since a bound already on a
// group edge must not move.
int64_t round_up(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// Here vx points at the first weight row of the range, vy at quantised activations, nr counts
// activation rows and nc weight rows. The gemm calls below pass bs as the distance between two
// result rows in floats, not bytes.
typedef void (*gemx_fn)(int n, float* s, size_t bs, const void* vx, const void* vy, int nr, int nc);
typedef void (*quant4_fn)(const float* x, void* vy, int64_t k);
typedef int (*convert_fn)(ovra_tensor* t, int interleave_block, const void* data, size_t data_size);

// What a layout takes from the tables: its converter, its 4-row quantiser and its two kernels.
struct layout_fns {
    // A non-zero result means the layout was not written; the upload then stops on an assertion.
    convert_fn convert;
    quant4_fn quantize_4;
    gemx_fn gemm;
    gemx_fn gemv;
    gemm_tail_fn gemm_tail = nullptr;  // null: the rows past the last group of four go through gemv
    // 2 to 8 columns in one pass; null, or false from it: the kernels above
    bool (*gemm_cols)(int n, float* s, size_t bs, const void* vx, const void* vy, size_t col_stride, int ncols,
                      int nc) = nullptr;
};

// Membership is decided by pointer identity. That works because the buffer type is a single static
// object and the allocator stamps its address into the buffers it hands out.
bool in_repack_buffer(const ovra_tensor* t) {
    return t != nullptr && t->buffer != nullptr && t->buffer->buft == ovra_backend_cpu_repack_buffer_type();
}

}  // namespace

namespace ovra {
namespace cpu {
namespace repack {

// One layout, bound to its functions at construction. Despite its name, NB_COLS is the number of
// weight rows stored side by side, so row ranges passed to the kernels must start on a multiple of
// it. INTER_SIZE is handed to the converter as the interleave width, and A is the type the float
// activations are quantised into before a product.
template <typename BLOCK, int INTER_SIZE, int NB_COLS, ovra_type A>
class tensor_traits : public tensor_traits_base {
public:
    explicit tensor_traits(layout_fns fns) : fns_(fns) {}

    // The thread count has no influence because the threads share one work buffer and write
    // disjoint parts of it. The sizes must agree with the offsets the forward methods compute.
    bool work_size(int n_threads, const ovra_tensor* op, size_t& size) override {
        OVRA_UNUSED(n_threads);
        const ovra_tensor* src0 = op->src[0];
        const ovra_tensor* src1 = op->src[1];
        switch (op->op) {
            case OVRA_OP_MUL_MAT:
                size = ovra_row_size(A, ovra_nelements(src1));
                return true;
            case OVRA_OP_MUL_MAT_ID: {
                // Each expert's row list has room for every slot of every token, so a
                // token that names one expert in two slots cannot overflow it.
                const int64_t n_ids = op->src[2]->ne[0];
                // Rounding up puts the int64_t counters that follow the activations on an aligned
                // offset. With 100 bytes of activations, 8 experts, 5 tokens and 2 slots the total
                // is 104 + 8 * 8 + 8 * 5 * 2 * 8 = 808 bytes.
                size = (size_t)round_up((int64_t)ovra_row_size(A, ovra_nelements(src1)), sizeof(int64_t));
                size += (size_t)src0->ne[2] * sizeof(int64_t);
                size += (size_t)(src0->ne[2] * src1->ne[2] * n_ids) * sizeof(mmid_row_mapping);
                return true;
            }
            default:
                return false;
        }
    }

    // Entered by all nth threads of the operation, each with its own ith; the forward methods meet
    // at a barrier, so a thread that stays away would block the others. False tells the caller
    // that the operation was not handled.
    bool compute_forward(ovra_compute_params* params, ovra_tensor* op) override {
        switch (op->op) {
            case OVRA_OP_MUL_MAT:
                forward_mul_mat(params, op);
                return true;
            case OVRA_OP_MUL_MAT_ID:
                forward_mul_mat_id(params, op);
                return true;
            default:
                return false;
        }
    }

    int repack(ovra_tensor* t, const void* data, size_t data_size) override {
        OVRA_LOG_DEBUG("%s: repack tensor %s with %s_%dx%d\n", "repack", t->name, ovra_type_name(t->type), NB_COLS,
                       INTER_SIZE);
        return fns_.convert(t, INTER_SIZE, data, data_size);
    }

private:
    layout_fns fns_;

    // Four rows at a stride other than their length: each block of the four is
    // gathered on the stack and quantised into its own 4-row record.
    void quantize_4_strided(const char* x, size_t stride, char* dst, int64_t k) {
        // The stack buffer holds four pieces of at most 256 floats, so a partner type with a
        // longer block would overflow it. A remainder of k below one block is not quantised.
        const int64_t blk = ovra_blck_size(A);
        const size_t rec = 4 * ovra_row_size(A, blk);
        float tmp[4 * 256];
        for (int64_t b = 0; b < k / blk; ++b) {
            for (int r = 0; r < 4; ++r) {
                // Piece r lands directly behind piece r - 1, which gives the quantiser four
                // consecutive rows of length blk. With 32-element blocks, row 1 of block 2 is read
                // at x + stride + 256 bytes and stored at tmp + 32.
                memcpy(tmp + r * blk, x + r * stride + b * blk * sizeof(float), (size_t)blk * sizeof(float));
            }
            fns_.quantize_4(tmp, dst + b * rec, blk);
        }
    }

    // Shared by the threaded path and the split path. The growing strides rule out a transposed or
    // permuted result, and the float-sized nb0 lets the kernels write neighbouring results as a
    // plain float array.
    static void check_mul_mat(const ovra_tensor* op) {
        const ovra_tensor* src0 = op->src[0];
        const ovra_tensor* src1 = op->src[1];
        const ovra_tensor* dst = op;
        const int64_t ne01 = src0->ne[1], ne03 = src0->ne[3];
        const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
        const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
        const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

        OVRA_ASSERT(ne0 == ne01);
        OVRA_ASSERT(ne1 == ne11);
        OVRA_ASSERT(ne2 == ne12);
        OVRA_ASSERT(ne3 == ne13);
        OVRA_ASSERT(nb0 == sizeof(float));
        OVRA_ASSERT(nb0 <= nb1);
        OVRA_ASSERT(nb1 <= nb2);
        OVRA_ASSERT(nb2 <= nb3);
        OVRA_ASSERT(ne03 == 1);
        OVRA_ASSERT(ne13 == 1);
        OVRA_ASSERT(ne3 == 1);
        OVRA_ASSERT(src1->type == OVRA_TYPE_F32);
        OVRA_ASSERT(ovra_n_dims(op->src[0]) == 2);
    }

    void forward_mul_mat(ovra_compute_params* params, ovra_tensor* op) {
        check_mul_mat(op);
        const int ith = params->ith, nth = params->nth;
        quantize_src1(op, static_cast<char*>(params->wdata), ith, nth);

        int64_t nchunk0, dr0;
        // Threads compute this plan separately, but from the same tensor and thread count, so they
        // agree on the chunk grid without exchanging it.
        const int64_t nchunk = product_chunks(op, nth, &nchunk0, &dr0);

        // Thread i starts with chunk i without asking, so the shared counter begins at nth: with 4
        // threads, chunks 0 to 3 are taken directly and the first claim yields 4. The store has to
        // come before the barrier, or another thread could claim from a leftover value. The
        // barrier also ensures that all activation rows are quantised before a kernel reads them.
        if (ith == 0) ovra_threadpool_chunk_set(params->threadpool, nth);
        ovra_barrier(params->threadpool);

        int64_t c = ith;
        // A thread whose index is at or past the chunk count does no product work. Faster threads
        // simply claim more chunks.
        while (c < nchunk) {
            product_chunk(params, op, c, nchunk0, dr0);
            c = ovra_threadpool_chunk_add(params->threadpool, 1);
        }
    }

    // Rows of src1 quantised into the dot partner type at wdata, those of part ith of nth.
    void quantize_src1(const ovra_tensor* op, char* wdata, int ith, int nth) {
        const ovra_tensor* src1 = op->src[1];
        const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2];
        const size_t nb11 = src1->nb[1], nb12 = src1->nb[2];
        const size_t nbw1 = ovra_row_size(A, ne10);
        const size_t nbw2 = nbw1 * (size_t)ne11;
        const ovra_from_float_t from_float = ovra_get_type_traits_cpu(A)->from_float;
        // Rows below this bound are stored as 4-row records, the remaining one to three as single
        // rows. A record takes exactly four single-row sizes, so row i11 starts at i11 * nbw1 in
        // both forms. With 10 rows and 2 parts, part 0 writes rows 0-3 and 8, part 1 writes rows
        // 4-7 and 9.
        const int64_t ne11_4 = ne11 - ne11 % 4;
        // The 4-row quantisers read four consecutive rows of ne10 floats.
        const bool rows_packed = nb11 == (size_t)ne10 * sizeof(float);

        // Grouping restarts in each plane, so a 4-row record does not span two planes. The product
        // code counts its groups from the plane's first row in the same way.
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            const char* src_plane = static_cast<const char*>(src1->data) + i12 * nb12;
            char* dst_plane = wdata + i12 * nbw2;
            for (int64_t i11 = 4 * (int64_t)ith; i11 < ne11_4; i11 += 4 * (int64_t)nth) {
                if (rows_packed) {
                    fns_.quantize_4(reinterpret_cast<const float*>(src_plane + i11 * nb11), dst_plane + i11 * nbw1,
                                    ne10);
                } else {
                    quantize_4_strided(src_plane + i11 * nb11, nb11, dst_plane + i11 * nbw1, ne10);
                }
            }
            for (int64_t i11 = ne11_4 + ith; i11 < ne11; i11 += nth) {
                from_float(reinterpret_cast<const float*>(src_plane + i11 * nb11), dst_plane + i11 * nbw1, ne10);
            }
        }
    }

    // Output chunks of the product for nth threads: their count, the chunks along src0's rows and their height
    // (0: each thread's share in pieces, see ovra_cpu_share_chunks).
    int64_t product_chunks(const ovra_tensor* op, int nth, int64_t* nchunk0_out, int64_t* dr0_out) const {
        // Has to give the same answer for the same tensor and nth whenever it is called, because
        // the planner, the range query and the workers each recompute it instead of storing it.
        const ovra_tensor* src0 = op->src[0];
        const int64_t ne12 = op->src[1]->ne[2];
        const bool numa = ovra_backend_cpu_is_numa();
        const int64_t nr0 = ovra_nrows(src0);
        // This branch applies to a single activation plane only, so the chunk count needs no
        // factor for planes. The zero height makes chunk_rows ask the sharing helper for the
        // bounds.
        if (share_split(op) && !numa) {
            *nchunk0_out = ovra_cpu_share_chunks(nr0, nth, chunk_min_rows(op), NB_COLS);
            *dr0_out = 0;
            return *nchunk0_out;
        }
        // Aims at about four chunks per thread, so that uneven thread speeds even out. For 1000
        // rows and 4 threads the height is 63, which gives 16 chunks.
        int64_t chunk_size = (nr0 + 4 * nth - 1) / (4 * nth);
        int64_t nchunk0 = chunk_size > 0 ? (nr0 + chunk_size - 1) / chunk_size : 0;
        // Chunks lower than one row group would be empty after rounding, so the count falls back
        // to one chunk per group. For 64 rows, 4 threads and groups of 8, the first estimate is 16
        // chunks of 4 rows; this makes it 8 chunks of 8.
        if (nchunk0 > 0 && nr0 / nchunk0 < NB_COLS && nr0 >= NB_COLS) nchunk0 = (nr0 + NB_COLS - 1) / NB_COLS;
        int64_t dr0 = nchunk0 > 0 ? (nr0 + nchunk0 - 1) / nchunk0 : 0;
        // A lone thread gains nothing from smaller pieces, so it gets one chunk per plane.
        if (nth == 1) {
            nchunk0 = 1;
            dr0 = nr0;
        } else if ((nchunk0 < nth || numa) && (nr0 + nth - 1) / nth >= NB_COLS) {
            // One chunk per thread, chosen when there would otherwise be fewer chunks than
            // threads, or on a NUMA machine, provided a share covers at least one row group. In a
            // single plane each thread then begins with the chunk of its own index, which keeps a
            // given range of weights with the same thread.
            nchunk0 = nth;
            dr0 = (nr0 + nth - 1) / nth;
        }
        // More chunks than row groups would only add empty ones. With no weight rows this yields
        // zero, so the claiming loop does not run and chunk_rows does not divide by zero.
        nchunk0 = std::min<int64_t>(nchunk0, (nr0 + NB_COLS - 1) / NB_COLS);
        *nchunk0_out = nchunk0;
        *dr0_out = dr0;
        return nchunk0 * ne12;
    }

    // Decode and verifying products (a few columns in one plane): chunks of at least about 16 KiB of weights.
    static bool share_split(const ovra_tensor* op) { return op->src[1]->ne[1] <= 8 && op->src[1]->ne[2] == 1; }

    // Turns the byte target into whole row groups. With 576-byte rows, 16 KiB needs 29 rows,
    // rounded up to 32 for groups of 8; very long rows still give one full group. The lower bound
    // of 1 on the row size avoids a division by zero.
    static int64_t chunk_min_rows(const ovra_tensor* op) {
        const int64_t row_bytes = std::max<int64_t>(1, (int64_t)op->src[0]->nb[1]);
        return round_up(std::max<int64_t>(NB_COLS, (16 * 1024 + row_bytes - 1) / row_bytes), NB_COLS);
    }

    // The weight rows [*src0_start, *src0_end) and activation columns [*src1_start, *src1_end) of chunk c.
    void chunk_rows(const ovra_tensor* op, int nth, int64_t c, int64_t nchunk0, int64_t dr0, int64_t* src0_start,
                    int64_t* src0_end, int64_t* src1_start, int64_t* src1_end) const {
        // Chunks are numbered plane by plane: with 8 chunks per plane, chunk 19 is piece 3 of
        // plane 2. Its columns are all the activation rows of that plane, counted across planes.
        const int64_t nr0 = ovra_nrows(op->src[0]);
        const int64_t ne01 = op->src[0]->ne[1], ne11 = op->src[1]->ne[1];
        const int64_t i12 = c / nchunk0;
        const int64_t k = c % nchunk0;
        *src0_start = k * dr0;
        *src0_end = std::min(*src0_start + dr0, nr0);
        // Both bounds are rounded up afterwards by the same rule, so neighbours still meet without
        // gap or overlap: a border at row 63 becomes 64 for the chunk before it and for the one
        // after it. The start may end up at or past the end, which callers must treat as an empty
        // chunk.
        if (dr0 == 0) ovra_cpu_share_chunks(nr0, nth, chunk_min_rows(op), NB_COLS, k, src0_start, src0_end);
        *src0_start = round_up(*src0_start, NB_COLS);
        *src0_end = std::min(round_up(*src0_end, NB_COLS), ne01);
        *src1_start = i12 * ne11;
        *src1_end = *src1_start + ne11;
    }

    // Rounding can leave a chunk without rows; it is then skipped, as its rows belong to a
    // neighbour.
    void product_chunk(const ovra_compute_params* params, ovra_tensor* op, int64_t c, int64_t nchunk0, int64_t dr0) {
        int64_t src0_start, src0_end, src1_start, src1_end;
        chunk_rows(op, params->nth, c, nchunk0, dr0, &src0_start, &src0_end, &src1_start, &src1_end);
        if (src0_start < src0_end) {
            forward_mul_mat_one_chunk(const_cast<ovra_compute_params*>(params), op, src0_start, src0_end, src1_start,
                                      src1_end);
        }
    }

    // Describes the product as two steps of independent chunks, for a caller that schedules them
    // itself: quantising, then multiplying. Expert products are refused because their row lists
    // are built inside forward_mul_mat_id.
    bool split(int n_threads, const ovra_tensor* op, int* n_steps, int32_t* n_chunks) override {
        if (op->op != OVRA_OP_MUL_MAT || n_threads < 1) return false;
        check_mul_mat(op);
        int64_t nchunk0, dr0;
        const int64_t products = product_chunks(op, n_threads, &nchunk0, &dr0);
        // Chunk numbers are passed as int32_t, so a larger plan is turned down rather than
        // truncated.
        if (products > INT32_MAX) return false;
        // Quantising is shared out by 4-row groups, so more parts than groups would leave some
        // with little or nothing to do. Ten rows give 2 parts even with 8 threads, and three rows
        // still need 1 part for the single-row path.
        const int64_t groups = std::max<int64_t>(1, op->src[1]->ne[1] / 4);
        *n_steps = 2;
        n_chunks[0] = (int32_t)std::min<int64_t>(n_threads, groups);
        n_chunks[1] = (int32_t)products;
        return true;
    }

    // Must get the thread count that was given to split, since another count produces a different
    // grid and other ranges for the same chunk number.
    bool chunk_range(int nth, const ovra_tensor* op, int32_t chunk, int64_t* row0, int64_t* row1, int64_t* col0,
                     int64_t* col1) override {
        int64_t nchunk0, dr0;
        product_chunks(op, nth, &nchunk0, &dr0);
        chunk_rows(op, nth, chunk, nchunk0, dr0, row0, row1, col0, col1);
        // An empty chunk is reported as a zero-length range instead of one with a negative length.
        if (*row1 < *row0) *row1 = *row0;
        return true;
    }

    // The caller has to finish all chunks of step 0 before starting step 1, because the products
    // read the rows quantised there and nothing here waits for them. In step 0, n_chunks takes the
    // place of the thread count; in step 1, params->nth must equal the count given to split.
    void split_chunk(const ovra_compute_params* params, ovra_tensor* op, int step, int32_t chunk,
                     int32_t n_chunks) override {
        if (step == 0) {
            quantize_src1(op, static_cast<char*>(params->wdata), chunk, n_chunks);
            return;
        }
        int64_t nchunk0, dr0;
        product_chunks(op, params->nth, &nchunk0, &dr0);
        product_chunk(params, op, chunk, nchunk0, dr0);
    }

    void forward_mul_mat_one_chunk(ovra_compute_params* params, ovra_tensor* op, int64_t src0_start,
                                   int64_t src0_end, int64_t src1_start, int64_t src1_end) {
        const ovra_tensor* src0 = op->src[0];
        const ovra_tensor* src1 = op->src[1];
        ovra_tensor* dst = op;
        const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
        const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
        const int64_t ne1 = dst->ne[1];
        const size_t nb01 = src0->nb[1], nb02 = src0->nb[2];
        const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2];

        // The plane count of the activations must be a multiple of that of the weights, so that
        // one weight plane can serve several activation planes.
        OVRA_ASSERT(ne03 == 1 && ne13 == 1);
        OVRA_ASSERT(ne12 % ne02 == 0);

        const size_t src1_col_stride = ovra_row_size(A, ne10);
        // Recovers the plane from the flat row number: with 10 rows per plane, row 20 is row 0 of
        // plane 2. The range must stay within one plane, as the result pointer below is computed
        // once.
        const int64_t i12 = src1_start / ne1;
        const int64_t i11 = src1_start - i12 * ne1;
        const int64_t i02 = i12 / (ne12 / ne02);

        // Interleaved records take as many bytes as the plain rows they replace, so the original
        // row stride still finds a group. This holds only where src0_start is a multiple of
        // NB_COLS; in between, the address falls inside a record.
        const char* vx = static_cast<const char*>(src0->data) + i02 * nb02 + src0_start * nb01;
        const char* src1_ptr = static_cast<const char*>(params->wdata) + src1_start * src1_col_stride;
        // A result row holds one float per weight row, so the chunk's first weight row is also its
        // offset within the row. Chunks of one plane therefore write separate parts of the same
        // result rows.
        float* s = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i12 * nb2 + i11 * nb1) + src0_start;

        const int64_t nrows = src1_end - src1_start;
        const int nc = (int)(src0_end - src0_start);
        OVRA_ASSERT(src1_ptr + src1_col_stride * nrows <= (const char *) params->wdata + params->wsize);

        // A refusal from this kernel leaves the result untouched, so falling through to the
        // general kernels computes the whole chunk.
        if (fns_.gemm_cols != nullptr && nrows >= 2 && nrows <= 8 &&
            fns_.gemm_cols((int)ne00, s, nb1 / nb0, vx, src1_ptr, src1_col_stride, (int)nrows, nc)) {
            return;
        }
        const int64_t nrows_4 = nrows - nrows % 4;
        // With 11 rows, gemm takes rows 0-3 and the tail kernel rows 4-7 together with 8-10. With
        // 7 rows there is no earlier group, and one tail call does all the work, which spares
        // separate passes over the weights for the single rows.
        if (fns_.gemm_tail != nullptr && nrows > 4 && nrows_4 != nrows) {
            // The last group of four and the rows past it in one pass over the weights.
            const int64_t last = nrows_4 - 4;
            if (last > 0) fns_.gemm((int)ne00, s, nb1 / nb0, vx, src1_ptr, (int)last, nc);
            fns_.gemm_tail((int)ne00, s + last * (int64_t)(nb1 / nb0), nb1 / nb0, vx, src1_ptr + last * src1_col_stride,
                           src1_ptr + nrows_4 * src1_col_stride, src1_col_stride, (int)(nrows - nrows_4), nc);
            return;
        }
        // Reads 4-row records, so it gets a multiple of four rows. The loop after it must use
        // gemv, because the quantiser stored those rows singly.
        if (nrows > 3) fns_.gemm((int)ne00, s, nb1 / nb0, vx, src1_ptr, (int)nrows_4, nc);
        for (int64_t r = nrows_4; r < nrows; ++r) {
            fns_.gemv((int)ne00, reinterpret_cast<float*>(reinterpret_cast<char*>(s) + r * nb1), (size_t)ne01, vx,
                      src1_ptr + r * src1_col_stride, 1, nc);
        }
    }

    // Runs in three stages: the threads quantise the activations, thread 0 sorts the result rows
    // by expert, and after the barrier each thread multiplies its own range of weight rows for all
    // experts. Every thread walks the same lists, so no work is claimed at run time.
    void forward_mul_mat_id(ovra_compute_params* params, ovra_tensor* op) {
        const ovra_tensor* src0 = op->src[0];
        const ovra_tensor* src1 = op->src[1];
        const ovra_tensor* ids = op->src[2];
        ovra_tensor* dst = op;
        const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
        const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
        const int64_t ne0 = dst->ne[0], ne3 = dst->ne[3];
        const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2];
        const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];
        const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
        const int ith = params->ith, nth = params->nth;

        OVRA_ASSERT(nb00 == ovra_type_size(src0->type));
        OVRA_ASSERT(nb10 == ovra_type_size(src1->type));
        OVRA_ASSERT(nb0 == sizeof(float));
        OVRA_ASSERT(nb0 <= nb1);
        OVRA_ASSERT(nb1 <= nb2);
        OVRA_ASSERT(nb2 <= nb3);
        OVRA_ASSERT(ne03 == 1);
        OVRA_ASSERT(ne13 == 1);
        OVRA_ASSERT(ne3 == 1);
        OVRA_ASSERT(src1->type == OVRA_TYPE_F32);

        const int n_ids = (int)ids->ne[0];
        const int n_as = (int)ne02;
        const size_t nbw1 = ovra_row_size(A, ne10);
        const size_t nbw2 = nbw1 * (size_t)ne11;
        const size_t nbw3 = nbw2 * (size_t)ne12;
        // Room for every (slot, token) pair in each expert's list, so that a token
        // naming one expert twice still fits.
        const int64_t list_len = ne12 * n_ids;
        // Repeats the sum from work_size; a change to the buffer layout has to be made in both
        // places.
        OVRA_ASSERT(params->wsize >= (size_t)(round_up((int64_t)nbw3, sizeof(int64_t)) + n_as * sizeof(int64_t) +
                                              n_as * list_len * sizeof(mmid_row_mapping)));

        char* wdata = static_cast<char*>(params->wdata);
        // The work buffer holds the quantised activations, then one counter per expert, then one
        // list of list_len entries per expert.
        int64_t* counts = reinterpret_cast<int64_t*>(wdata + round_up((int64_t)nbw3, sizeof(int64_t)));
        mmid_row_mapping* lists = reinterpret_cast<mmid_row_mapping*>(counts + n_as);

        const ovra_from_float_t from_float = ovra_get_type_traits_cpu(A)->from_float;
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            // Rows are quantised singly here, not as 4-row records, because the rows that meet one
            // expert need not be neighbours and gemv takes them one at a time.
            for (int64_t i11 = ith; i11 < ne11; i11 += nth) {
                from_float(reinterpret_cast<const float*>(static_cast<const char*>(src1->data) + i12 * nb12 +
                                                          i11 * nb11),
                           wdata + i12 * nbw2 + i11 * nbw1, ne10);
            }
        }

        // Only thread 0 writes the counters and lists, so they need no locks; the others read them
        // after the barrier. If token 0 names experts 2 and 0, and token 1 names expert 2 and -1,
        // expert 2 gets the (slot, token) pairs (0,0) and (0,1), expert 0 gets (1,0), and the
        // result row of slot 1, token 1 is cleared.
        if (ith == 0) {
            memset(counts, 0, (size_t)n_as * sizeof(int64_t));
            for (int64_t t = 0; t < ids->ne[1]; ++t) {
                for (int j = 0; j < n_ids; ++j) {
                    const int32_t i02 = *reinterpret_cast<const int32_t*>(static_cast<const char*>(ids->data) +
                                                                          t * ids->nb[1] + j * ids->nb[0]);
                    // An id of -1 marks a slot without an expert. No kernel will write its result
                    // row, so it is zeroed here instead of keeping old memory contents.
                    if (i02 == -1) {
                        memset(static_cast<char*>(dst->data) + j * nb1 + t * nb2, 0, (size_t)ne0 * sizeof(float));
                        continue;
                    }
                    // The id is about to index the counters and lists, so any value outside the
                    // expert range must stop here.
                    OVRA_ASSERT(i02 == -1 || (i02 >= 0 && i02 < n_as));
                    lists[i02 * list_len + counts[i02]] = {j, (int32_t)t};
                    counts[i02] += 1;
                }
            }
        }
        // Waits for both the lists from thread 0 and the activation rows from all threads.
        ovra_barrier(params->threadpool);

        // Splits the weight rows evenly and then moves the borders up to group edges. For 64 rows,
        // 3 threads and groups of 8, the cuts at 21 and 42 become 24 and 48, giving 0-24, 24-48
        // and 48-64. With few rows some threads get nothing and leave; no later barrier expects
        // them.
        int64_t src0_start = (ith * ne01) / nth;
        int64_t src0_end = ((ith + 1) * ne01) / nth;
        src0_start = round_up(src0_start, NB_COLS);
        src0_end = std::min(round_up(src0_end, NB_COLS), ne01);
        if (src0_start >= src0_end) return;

        for (int a = 0; a < n_as; ++a) {
            const int64_t count = counts[a];
            const char* vx = static_cast<const char*>(src0->data) + a * nb02 + src0_start * nb01;
            for (int64_t r = 0; r < count; ++r) {
                const mmid_row_mapping row = lists[a * list_len + r];
                float* s = reinterpret_cast<float*>(static_cast<char*>(dst->data) + row.slot * nb1 + row.token * nb2) +
                           src0_start;
                // The remainder lets slots share activations: with one activation row per token
                // all slots read row 0, and with a row per slot each reads its own.
                fns_.gemv((int)ne00, s, (size_t)ne01, vx, wdata + (row.slot % ne11) * nbw1 + row.token * nbw2, 1,
                          (int)(src0_end - src0_start));
            }
        }
    }
};

}  // namespace repack
}  // namespace cpu
}  // namespace ovra

// ---- the eighteen layouts ----

namespace {

using ovra::cpu::repack::tensor_traits;
using ovra::cpu::repack::tensor_traits_base;

// In the member names the first number is the weight rows per record and the second the interleave
// width, the reverse of the template arguments: q4_K_8x4 is INTER_SIZE 4 with NB_COLS 8. The
// quantiser's width must match that of the kernels, or they would read the activations in the
// wrong order. Only q4_0_8x8 supplies the two optional kernels; for the others they stay null and
// the product uses gemm and gemv.
struct layouts {
    tensor_traits<block_q4_0, 8, 8, OVRA_TYPE_Q8_0> q4_0_8x8{
        {repack_q4_0_to_q4_0_8_bl, ovra_quantize_mat_q8_0_4x8, ovra_gemm_q4_0_8x8_q8_0, ovra_gemv_q4_0_8x8_q8_0,
         ovra_gemm_tail_q4_0_8x8_q8_0, ovra_gemm_cols_q4_0_8x8_q8_0}};
    tensor_traits<block_q4_0, 8, 4, OVRA_TYPE_Q8_0> q4_0_4x8{
        {repack_q4_0_to_q4_0_4_bl, ovra_quantize_mat_q8_0_4x8, ovra_gemm_q4_0_4x8_q8_0, ovra_gemv_q4_0_4x8_q8_0}};
    tensor_traits<block_q4_0, 4, 4, OVRA_TYPE_Q8_0> q4_0_4x4{
        {repack_q4_0_to_q4_0_4_bl, ovra_quantize_mat_q8_0_4x4, ovra_gemm_q4_0_4x4_q8_0, ovra_gemv_q4_0_4x4_q8_0}};
    tensor_traits<block_q4_K, 8, 8, OVRA_TYPE_Q8_K> q4_K_8x8{
        {repack_q4_K_to_q4_K_8_bl, ovra_quantize_mat_q8_K_4x8, ovra_gemm_q4_K_8x8_q8_K, ovra_gemv_q4_K_8x8_q8_K}};
    tensor_traits<block_q4_K, 4, 8, OVRA_TYPE_Q8_K> q4_K_8x4{
        {repack_q4_K_to_q4_K_8_bl, ovra_quantize_mat_q8_K_4x4, ovra_gemm_q4_K_8x4_q8_K, ovra_gemv_q4_K_8x4_q8_K}};
    tensor_traits<block_q5_K, 8, 8, OVRA_TYPE_Q8_K> q5_K_8x8{
        {repack_q5_K_to_q5_K_8_bl, ovra_quantize_mat_q8_K_4x8, ovra_gemm_q5_K_8x8_q8_K, ovra_gemv_q5_K_8x8_q8_K}};
    tensor_traits<block_q5_K, 4, 8, OVRA_TYPE_Q8_K> q5_K_8x4{
        {repack_q5_K_to_q5_K_8_bl, ovra_quantize_mat_q8_K_4x4, ovra_gemm_q5_K_8x4_q8_K, ovra_gemv_q5_K_8x4_q8_K}};
    tensor_traits<block_q6_K, 8, 8, OVRA_TYPE_Q8_K> q6_K_8x8{
        {repack_q6_K_to_q6_K_8_bl, ovra_quantize_mat_q8_K_4x8, ovra_gemm_q6_K_8x8_q8_K, ovra_gemv_q6_K_8x8_q8_K}};
    tensor_traits<block_q6_K, 4, 8, OVRA_TYPE_Q8_K> q6_K_8x4{
        {repack_q6_K_to_q6_K_8_bl, ovra_quantize_mat_q8_K_4x4, ovra_gemm_q6_K_8x4_q8_K, ovra_gemv_q6_K_8x4_q8_K}};
    tensor_traits<block_q2_K, 8, 8, OVRA_TYPE_Q8_K> q2_K_8x8{
        {repack_q2_K_to_q2_K_8_bl, ovra_quantize_mat_q8_K_4x8, ovra_gemm_q2_K_8x8_q8_K, ovra_gemv_q2_K_8x8_q8_K}};
    tensor_traits<block_iq4_nl, 8, 8, OVRA_TYPE_Q8_0> iq4_nl_8x8{{repack_iq4_nl_to_iq4_nl_8_bl,
                                                                   ovra_quantize_mat_q8_0_4x8,
                                                                   ovra_gemm_iq4_nl_8x8_q8_0, ovra_gemv_iq4_nl_8x8_q8_0}};
    tensor_traits<block_iq4_nl, 4, 4, OVRA_TYPE_Q8_0> iq4_nl_4x4{{repack_iq4_nl_to_iq4_nl_4_bl,
                                                                   ovra_quantize_mat_q8_0_4x4,
                                                                   ovra_gemm_iq4_nl_4x4_q8_0, ovra_gemv_iq4_nl_4x4_q8_0}};
    tensor_traits<block_mxfp4, 8, 8, OVRA_TYPE_Q8_0> mxfp4_8x8{
        {repack_mxfp4_to_mxfp4_8_bl, ovra_quantize_mat_q8_0_4x8, ovra_gemm_mxfp4_8x8_q8_0, ovra_gemv_mxfp4_8x8_q8_0}};
    tensor_traits<block_mxfp4, 4, 4, OVRA_TYPE_Q8_0> mxfp4_4x4{
        {repack_mxfp4_to_mxfp4_4_bl, ovra_quantize_mat_q8_0_4x4, ovra_gemm_mxfp4_4x4_q8_0, ovra_gemv_mxfp4_4x4_q8_0}};
    tensor_traits<block_q8_0, 8, 4, OVRA_TYPE_Q8_0> q8_0_4x8{
        {repack_q8_0_to_q8_0_4_bl, ovra_quantize_mat_q8_0_4x8, ovra_gemm_q8_0_4x8_q8_0, ovra_gemv_q8_0_4x8_q8_0}};
    tensor_traits<block_q8_0, 4, 4, OVRA_TYPE_Q8_0> q8_0_4x4{
        {repack_q8_0_to_q8_0_4_bl, ovra_quantize_mat_q8_0_4x4, ovra_gemm_q8_0_4x4_q8_0, ovra_gemv_q8_0_4x4_q8_0}};
    tensor_traits<block_q1_0, 8, 4, OVRA_TYPE_Q8_0> q1_0_4x8{
        {repack_q1_0_to_q1_0_4_bl, ovra_quantize_mat_q8_0_4x8, ovra_gemm_q1_0_4x8_q8_0, ovra_gemv_q1_0_4x8_q8_0}};
    tensor_traits<block_q1_0, 4, 4, OVRA_TYPE_Q8_0> q1_0_4x4{
        {repack_q1_0_to_q1_0_4_bl, ovra_quantize_mat_q8_0_4x4, ovra_gemm_q1_0_4x4_q8_0, ovra_gemv_q1_0_4x4_q8_0}};
};

// Constructed on first use (thread-safe) and never destroyed, so no exit-time order matters.
const layouts& all_layouts() {
    static const layouts* l = new layouts();
    return *l;
}

}  // namespace

tensor_traits_base* ovra_repack_get_optimal_repack_type(const ovra_tensor* t) {
    // The cast is needed because callers get a non-const base pointer, whose virtual methods are
    // not const. The object itself was created non-const, so this is well defined.
    layouts& l = const_cast<layouts&>(all_layouts());
    // x86-64 with AVX2, FMA, F16C and BMI2: only the 8-row layouts with vector kernels are chosen.
    const bool rows8 = t->ne[1] % 8 == 0;
    // Depends only on the type and the row count, so initialising a tensor and asking later
    // whether an operation is supported give the same answer. A row count that is not a multiple
    // of 8 gets no layout, as the last record would be incomplete: 4096 rows qualify, 4100 do not.
    switch (t->type) {
        case OVRA_TYPE_Q4_0:
            return rows8 ? &l.q4_0_8x8 : nullptr;
        case OVRA_TYPE_Q4_K:
            return rows8 ? &l.q4_K_8x8 : nullptr;
        case OVRA_TYPE_IQ4_NL:
            return rows8 ? &l.iq4_nl_8x8 : nullptr;
        case OVRA_TYPE_MXFP4:
            return rows8 ? &l.mxfp4_8x8 : nullptr;
        default:
            return nullptr;
    }
}

// ---- buffer ----

namespace {

// Records the layout in the tensor before data arrives. The upload reads it to choose a converter,
// and operation dispatch later returns the same pointer as the handler; null means that the tensor
// keeps its plain form.
ovra_status repack_buffer_init_tensor(ovra_backend_buffer_t buffer, ovra_tensor* tensor) {
    OVRA_UNUSED(buffer);
    tensor->extra = ovra_repack_get_optimal_repack_type(tensor);
    return OVRA_EXIT_SUCCESS;
}

void repack_buffer_set_tensor(ovra_backend_buffer_t buffer, ovra_tensor* tensor, const void* data, size_t offset,
                              size_t size) {
    OVRA_UNUSED(buffer);
    // Only a complete upload is accepted: a record mixes blocks from several rows, so a slice of
    // the plain data cannot be converted by itself.
    OVRA_ASSERT(offset == 0);
    OVRA_ASSERT(size == ovra_nbytes(tensor));
    // A tensor without a layout is never used by a repacked product: keep its plain bytes.
    auto* layout = static_cast<tensor_traits_base*>(tensor->extra);
    if (layout == nullptr) {
        memcpy(tensor->data, data, size);
        return;
    }
    const int OK = layout->repack(tensor, data, size);
    // A refused conversion stops the program, because the tensor would otherwise be multiplied as
    // if it held the interleaved form.
    OVRA_ASSERT(OK == 0);
}

const char* repack_buffer_type_get_name(ovra_backend_buffer_type_t buft) {
    OVRA_UNUSED(buft);
    return "CPU_REPACK";
}

// Borrows an ordinary CPU buffer and replaces its type and the callbacks that touch tensor
// contents; the callbacks not assigned here stay those of the CPU buffer.
ovra_backend_buffer_t repack_buffer_type_alloc_buffer(ovra_backend_buffer_type_t buft, size_t size) {
    ovra_backend_buffer_t buffer = ovra_backend_buft_alloc_buffer(ovra_backend_cpu_buffer_type(), size);
    if (buffer == nullptr) return nullptr;
    buffer->buft = buft;
    buffer->iface.init_tensor = repack_buffer_init_tensor;
    buffer->iface.set_tensor = repack_buffer_set_tensor;
    // Reading back and copying are not offered: a converted tensor still carries its original
    // type, but its bytes are no longer in that type's order.
    buffer->iface.get_tensor = nullptr;
    buffer->iface.cpy_tensor = nullptr;
    return buffer;
}

size_t repack_buffer_type_get_alignment(ovra_backend_buffer_type_t buft) {
    OVRA_UNUSED(buft);
    return 32;
}

}  // namespace

namespace ovra {
namespace cpu {
namespace repack {

// Connects the buffer type to operation dispatch: supports_op tells whether a product can run on
// repacked weights, and get_tensor_traits supplies the object that runs it.
class extra_buffer_type : public ovra::cpu::extra_buffer_type {
public:
    bool supports_op(ovra_backend_dev_t dev, const ovra_tensor* op) override {
        OVRA_UNUSED(dev);
        int dims;
        // The weights must be a plain matrix for a normal product, and a stack with one matrix per
        // expert for the other.
        if (op->op == OVRA_OP_MUL_MAT) {
            dims = 2;
        } else if (op->op == OVRA_OP_MUL_MAT_ID) {
            dims = 3;
        } else {
            return false;
        }
        const ovra_tensor* src0 = op->src[0];
        const ovra_tensor* src1 = op->src[1];
        // Being in this buffer is not enough, since a tensor without a layout is stored there as
        // plain bytes, which the kernels cannot read.
        if (src0->buffer == nullptr || ovra_n_dims(src0) != dims || !in_repack_buffer(src0) ||
            ovra_repack_get_optimal_repack_type(src0) == nullptr) {
            return false;
        }
        // The activations are read through an ordinary pointer and as floats, so they must be F32
        // in host memory. A tensor that has no buffer yet is accepted.
        return (src1->buffer == nullptr || ovra_backend_buft_is_host(src1->buffer->buft)) &&
               src1->type == OVRA_TYPE_F32;
    }

    ovra::cpu::tensor_traits* get_tensor_traits(const ovra_tensor* op) override {
        if ((op->op == OVRA_OP_MUL_MAT || op->op == OVRA_OP_MUL_MAT_ID) && in_repack_buffer(op->src[0])) {
            // The pointer set at tensor initialisation. It is null for a tensor without a layout,
            // so callers get the same answer as for an operation that is not handled here.
            return static_cast<tensor_traits_base*>(op->src[0]->extra);
        }
        return nullptr;
    }
};

}  // namespace repack
}  // namespace cpu
}  // namespace ovra

// The object is filled in once, even when several threads ask first at the same time, and the same
// address is returned afterwards. Other code compares against that address to recognise repacked
// weights.
ovra_backend_buffer_type_t ovra_backend_cpu_repack_buffer_type(void) {
    static ovra_backend_buffer_type buft;
    static std::once_flag once;
    std::call_once(once, [] {
        ovra_backend_buffer_type_i iface = {};
        iface.get_name = repack_buffer_type_get_name;
        iface.alloc_buffer = repack_buffer_type_alloc_buffer;
        iface.get_alignment = repack_buffer_type_get_alignment;
        buft.iface = iface;
        buft.device = ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0);
        // The non-throwing form turns a failed allocation into a null context, so the program
        // continues with weights in their plain form.
        buft.context = new (std::nothrow) ovra::cpu::repack::extra_buffer_type();
        if (buft.context == nullptr) {
            OVRA_LOG_WARN("%s: failed to allocate %zu bytes; weights are not repacked\n", __func__,
                          sizeof(ovra::cpu::repack::extra_buffer_type));
        }
    });
    // Without its context the type cannot say what it supports: it is not offered.
    return buft.context != nullptr ? &buft : nullptr;
}

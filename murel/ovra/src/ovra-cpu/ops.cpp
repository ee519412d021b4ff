// Per-operator tables of the CPU backend: how many threads share a node, how
// much scratch its kernel needs, and which routine computes it.
#include "ovra-cpu-impl.h"
#include "ops-common.h"
#include "ops-nn.h"
#include "ops-recurrent.h"
#include "ops-spatial.h"
#include "ovra-platform.h"

// Row kernels that split between threads but cost less than waking them
// below this many result elements: one task for small nodes, all above.
static const int64_t k_split_elements = 262144;

// Gives all threads or a single one, with nothing in between. The threshold itself counts as
// large: a 512 by 512 result has 262144 elements and gets n_threads, a 512 by 511 result has
// 261632 and stays on one. The count is that of the result, so a reduction over a big source with
// a small result runs on one thread.
static int tasks_by_size(const ovra_tensor* node, int n_threads) {
    return ovra_nelements(node) >= k_split_elements ? n_threads : 1;
}

// Chooses the number of tasks by operator alone, by result size or by row count, never above
// n_threads for a positive thread count. An empty node gets one task before its operator is looked
// at, so even an operator that would abort below passes here when the node has no elements.
int ovra_get_n_tasks(const ovra_tensor* node, int n_threads) {
    if (ovra_is_empty(node)) return 1;

    switch (node->op) {
        // These run as one task whatever their size. RESHAPE, VIEW, PERMUTE and TRANSPOSE compute
        // nothing in ovra_compute_forward, so more threads would bring nothing. Before a computing
        // operator is moved out of this group, its kernel must be able to divide the result
        // between threads, or several threads would write the same elements.
        case OVRA_OP_NONE:
        case OVRA_OP_SUB:
        case OVRA_OP_SUM:
        case OVRA_OP_MEAN:
        case OVRA_OP_ARGMAX:
        case OVRA_OP_REPEAT:
        case OVRA_OP_REPEAT_BACK:
        case OVRA_OP_SET:
        case OVRA_OP_RESHAPE:
        case OVRA_OP_VIEW:
        case OVRA_OP_PERMUTE:
        case OVRA_OP_TRANSPOSE:
        case OVRA_OP_GET_ROWS_BACK:
        case OVRA_OP_DIAG:
        case OVRA_OP_CLAMP:
        case OVRA_OP_POOL_1D:
        case OVRA_OP_POOL_2D:
        case OVRA_OP_POOL_2D_BACK:
        case OVRA_OP_LEAKY_RELU:
        case OVRA_OP_WIN_PART:
        case OVRA_OP_WIN_UNPART:
        case OVRA_OP_GET_REL_POS:
        case OVRA_OP_SLEEP:
            return 1;
        // Cheap kernels that can be split: the result size decides whether waking the other
        // threads pays.
        case OVRA_OP_GET_ROWS:
        case OVRA_OP_SQR:
        case OVRA_OP_SQRT:
        case OVRA_OP_LOG:
        case OVRA_OP_SIN:
        case OVRA_OP_COS:
        case OVRA_OP_SUM_ROWS:
        case OVRA_OP_SCALE:
            return tasks_by_size(node, n_threads);
        case OVRA_OP_SOFT_MAX: {
            const int64_t rows = ovra_nrows(node->src[0]);
            // More tasks than rows would leave threads idle, and ovra_cpu_node_work_size would
            // still reserve a row of floats for each of them. With 3 rows and 8 threads the answer
            // is 3; with 100 rows it is 8. The cast loses nothing, because rows is smaller than an
            // int there.
            return rows < n_threads ? (int)rows : n_threads;
        }
        case OVRA_OP_RWKV_WKV6:
        case OVRA_OP_GATED_LINEAR_ATTN:
        case OVRA_OP_RWKV_WKV7: {
            // The bound comes from the second source here, not from the first as for SOFT_MAX, and
            // it is dimension 1 alone, not the product of the outer dimensions.
            const int64_t rows = node->src[1]->ne[1];
            return rows < n_threads ? (int)rows : n_threads;
        }
        case OVRA_OP_UNARY:
            switch (ovra_get_unary_op(node)) {
                // These five are split at any size, with no look at k_split_elements, unlike the
                // group that follows.
                case OVRA_UNARY_OP_GELU:
                case OVRA_UNARY_OP_GELU_QUICK:
                case OVRA_UNARY_OP_SILU:
                case OVRA_UNARY_OP_GELU_ERF:
                case OVRA_UNARY_OP_XIELU:
                    return n_threads;
                case OVRA_UNARY_OP_ABS:
                case OVRA_UNARY_OP_SGN:
                case OVRA_UNARY_OP_NEG:
                case OVRA_UNARY_OP_STEP:
                case OVRA_UNARY_OP_TANH:
                case OVRA_UNARY_OP_ELU:
                case OVRA_UNARY_OP_RELU:
                case OVRA_UNARY_OP_SIGMOID:
                case OVRA_UNARY_OP_HARDSWISH:
                case OVRA_UNARY_OP_HARDSIGMOID:
                case OVRA_UNARY_OP_EXP:
                case OVRA_UNARY_OP_EXPM1:
                case OVRA_UNARY_OP_SOFTPLUS:
                case OVRA_UNARY_OP_FLOOR:
                case OVRA_UNARY_OP_CEIL:
                case OVRA_UNARY_OP_ROUND:
                case OVRA_UNARY_OP_TRUNC:
                    return tasks_by_size(node, n_threads);
                default:
                    // The unary list is closed: a new sub-operator must be added to one of the two
                    // groups above, or its first non-empty node stops the program here.
                    OVRA_ABORT("fatal error");
            }
        case OVRA_OP_GLU: {
            // Taken as int so that a negative value is caught too, even if the enum's underlying
            // type is unsigned. GLU sub-operators within the range share one answer, so a new one
            // needs no entry here, unlike a unary one.
            const int glu = (int)ovra_get_glu_op(node);
            if (glu >= 0 && glu < OVRA_GLU_OP_COUNT) return n_threads;
            OVRA_ABORT("fatal error");
        }
        case OVRA_OP_MAP_CUSTOM1:
        case OVRA_OP_MAP_CUSTOM2:
        case OVRA_OP_MAP_CUSTOM3:
        case OVRA_OP_CUSTOM: {
            // The creator of a custom node states how many tasks it wants, and -1 asks for as many
            // as there are threads. With 8 threads a request of 4 gives 4 and a request of 16
            // gives 8.
            const int32_t requested = node->op_params[2];
            if (requested == -1) return n_threads;
            return requested < n_threads ? requested : n_threads;
        }
        case OVRA_OP_COUNT:
            OVRA_ABORT("fatal error");
        default:
            // Values outside the enum are logged before the abort, since the number is the only
            // clue to a damaged node. A valid operator not named above falls through to n_threads,
            // so adding an operator without an entry here promises that its kernel splits its own
            // work.
            if ((int)node->op > (int)OVRA_OP_COUNT || (int)node->op < 0) {
                ovra_plat_log_printf("%s: op not implemented: %d\n", __func__, (int)node->op);
                OVRA_ABORT("fatal error");
            }
            return n_threads;
    }
}

// Next multiple of m at or above n: 65 with m = 64 gives 128, 64 stays 64 and 0 stays 0. The
// division works for any m above zero, not just powers of two.
static size_t round_up(size_t n, size_t m) { return (n + m - 1) / m * m; }

// Returns the scratch in bytes for the whole node, not for one thread. Where a formula multiplies
// by nt, each task has its own share; where it does not, the tasks work on one common area.
// n_tasks must be the count the node really runs with, or the shares of the last threads would lie
// beyond the buffer. Sizes must follow any change to what a kernel keeps in scratch.
size_t ovra_cpu_node_work_size(const ovra_tensor* node, int n_tasks) {
    const ovra_tensor* src0 = node->src[0];
    const ovra_tensor* src1 = node->src[1];
    const size_t nt = (size_t)n_tasks;

    switch (node->op) {
        case OVRA_OP_DUP:
        case OVRA_OP_CPY:
            // The quantising copy widens each src0 row into a float scratch row.
            return ovra_cpu_dup_uses_scratch(node) ? sizeof(float) * (size_t)src0->ne[0] * nt : 0;
        case OVRA_OP_ADD:
        case OVRA_OP_ADD_ID:
            // A type that cannot be added to directly is widened into floats first, one src0 row
            // for each task. With rows of 4096 and 8 tasks that is 4 * 4096 * 8 = 131072 bytes.
            // Other types need none.
            if (ovra_is_quantized(src0->type) || src0->type == OVRA_TYPE_F8_E4M3) {
                return sizeof(float) * (size_t)src0->ne[0] * nt;
            }
            return 0;
        case OVRA_OP_ACC:
            // The row length is that of src1 here, where ADD takes it from src0.
            return ovra_is_quantized(src0->type) ? sizeof(float) * (size_t)src1->ne[0] * nt : 0;
        case OVRA_OP_COUNT_EQUAL:
            // One value of the result type for each task, so that threads can count apart without
            // sharing a counter.
            return ovra_type_size(node->type) * nt;
        case OVRA_OP_MUL_MAT: {
            // vec_dot_type is the type the dot kernel of src0 wants its other operand in. When
            // src1 already has it, nothing is converted and no room is needed.
            const ovra_type vdt = ovra_get_type_traits_cpu(src0->type)->vec_dot_type;
            // Room for the whole of src1 converted once, shared by the tasks and thus not
            // multiplied by their number. With a vec_dot_type of F32, an F16 src1 of 4096 by 8
            // takes 32768 * 4 = 131072 bytes.
            size_t cur = src1->type != vdt ? ovra_row_size(vdt, ovra_nelements(src1)) : 0;
            // The converted part is filled up to whole 64-byte units before the share of the tiled
            // routine is added. When nothing is converted, the first term stays 0.
            return round_up(cur, 64) + ovra_cpu_tiled_work_size(n_tasks, node);
        }
        case OVRA_OP_MUL_MAT_ID: {
            const ovra_tensor* ids = node->src[2];
            const ovra_type vdt = ovra_get_type_traits_cpu(src0->type)->vec_dot_type;
            // The number of matrices stacked in dimension 2 of src0, among which the ids choose.
            const size_t n_as = (size_t)src0->ne[2];
            size_t cur = src1->type != vdt ? ovra_row_size(vdt, ovra_nelements(src1)) + sizeof(int64_t) : 0;
            cur += sizeof(int64_t) * (n_as + 1);
            // Sized for the worst case, in which one matrix is chosen by all ids: each of the n_as
            // matrices has room for the full ids table. With 8 matrices and ids of 2 by 512 this
            // is 8 * 1024 + 1 = 8193 entries, or 65544 bytes.
            cur += sizeof(int64_t) * (n_as * (size_t)ids->ne[0] * (size_t)ids->ne[1] + 1);
            // One 64-byte unit for each matrix and one to spare, which is enough slack to move the
            // start to a 64-byte boundary. Continuing the example without conversion: 72 + 65544 +
            // 576 = 66192 bytes, which the last line rounds up to 66240.
            cur += 64 * (n_as + 1);
            return round_up(cur, 64) + ovra_cpu_tiled_work_size(n_tasks, node);
        }
        case OVRA_OP_OUT_PROD:
            // F16 needs the float row here as well, although ADD does without one for that type.
            if (ovra_is_quantized(src0->type) || src0->type == OVRA_TYPE_F8_E4M3 || src0->type == OVRA_TYPE_F16) {
                return sizeof(float) * (size_t)src0->ne[0] * nt;
            }
            return 0;
        case OVRA_OP_SET_ROWS:
            // A half-precision source needs a float row for each task only when the result has
            // another type, since the values then pass through floats. With equal types the rows
            // need no conversion, hence 0.
            if ((src0->type == OVRA_TYPE_F16 && node->type != OVRA_TYPE_F16) ||
                (src0->type == OVRA_TYPE_BF16 && node->type != OVRA_TYPE_BF16)) {
                return sizeof(float) * (size_t)src0->ne[0] * nt;
            }
            return 0;
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
            // A row exactly as long as the limit still gets no scratch; the first longer one gets
            // a full row of floats for each task.
            if (node->ne[0] <= OVRA_ROPE_LOCAL_CACHE) return 0;
            return sizeof(float) * (size_t)node->ne[0] * nt;
        // One result row of floats for each task. Since ovra_get_n_tasks caps the tasks at the
        // number of rows, a node with few rows reserves little.
        case OVRA_OP_SOFT_MAX:
            return sizeof(float) * (size_t)node->ne[0] * nt;
        case OVRA_OP_CONV_TRANSPOSE_1D: {
            // The size below multiplies only three dimensions of the kernel and two of the input,
            // so the remaining ones must be 1 or the buffer would come out too small.
            OVRA_ASSERT(node->src[0]->ne[3] == 1);
            OVRA_ASSERT(node->src[1]->ne[2] == 1);
            OVRA_ASSERT(node->src[1]->ne[3] == 1);
            const size_t ne00 = (size_t)src0->ne[0], ne01 = (size_t)src0->ne[1], ne02 = (size_t)src0->ne[2];
            const size_t ne10 = (size_t)src1->ne[0], ne11 = (size_t)src1->ne[1];
            if ((src0->type == OVRA_TYPE_F16 || src0->type == OVRA_TYPE_BF16) && src1->type == OVRA_TYPE_F32) {
                // Holds the kernel at 2 bytes an element and the input as floats, both once and
                // not for each task. A 4 by 16 by 32 kernel with a 100 by 32 input needs 2 * 2048
                // + 4 * 3200 = 16896 bytes.
                return 2 * ne00 * ne01 * ne02 + sizeof(float) * ne10 * ne11;
            }
            if (src0->type == OVRA_TYPE_F32 && src1->type == OVRA_TYPE_F32) {
                return sizeof(float) * (ne00 * ne01 * ne02 + ne10 * ne11);
            }
            // Other type pairs stop the program already while scratch is being sized, before a
            // kernel is reached.
            OVRA_ABORT("fatal error");
        }
        case OVRA_OP_CONV_2D:
        case OVRA_OP_CONV_3D:
            return ovra_cpu_conv_work_size(node, n_tasks);
        case OVRA_OP_CONV_TRANSPOSE_2D: {
            OVRA_ASSERT(node->src[0]->type == OVRA_TYPE_F16 || node->src[0]->type == OVRA_TYPE_F32);
            OVRA_ASSERT(node->src[1]->type == OVRA_TYPE_F32);
            // Room for the complete input as floats plus the complete kernel in its own type, so
            // the size does not depend on n_tasks.
            return sizeof(float) * (size_t)(src1->ne[0] * src1->ne[1] * src1->ne[2] * src1->ne[3]) +
                   ovra_type_size(src0->type) * (size_t)(src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3]);
        }
        case OVRA_OP_TOP_K:
            // A task gets one 32-bit index for each element of a source row, not just for the k
            // that are kept.
            return sizeof(int32_t) * (size_t)src0->ne[0] * nt;
        case OVRA_OP_FLASH_ATTN_EXT: return ovra_flash_attn_ext_work_size(node, nt);
        case OVRA_OP_FLASH_ATTN_BACK: {
            // Dimension 1 of src1 goes up to a multiple of 4 before the longer of the two lengths
            // is taken: 5 becomes 8, so with a src0 row of 6 elements m is 8.
            const size_t ne11_up = round_up((size_t)src1->ne[1], 4);
            const size_t m = (size_t)src0->ne[0] > ne11_up ? (size_t)src0->ne[0] : ne11_up;
            if (src1->type == OVRA_TYPE_F32 || src1->type == OVRA_TYPE_F16 || src1->type == OVRA_TYPE_BF16) {
                // The kernel's two rows of m + 16 floats a thread outgrow 16·m bytes when m < 8.
                const size_t need = 2 * sizeof(float) * (m + 16) * nt;
                // Both sizes are 256 bytes a task at m = 16, since 8 * (16 + 16) = 16 * 16. Below
                // that need is the larger, for example 192 against 128 bytes at m = 8; above it
                // planned is. Returning the larger one covers both sides.
                const size_t planned = 4 * sizeof(float) * m * nt;
                return planned > need ? planned : need;
            }
            return 0;
        }
        case OVRA_OP_GATED_DELTA_NET: {
            const size_t s = (size_t)node->src[2]->ne[0];
            // Either condition asks for an s by s matrix and one more row of s floats. With s = 64
            // that is 64 * 65 = 4160 floats, or 16640 bytes a task, against 256 bytes for the
            // single row otherwise. The test on src[6] comes first, so op_params[2] counts only
            // when that source is present.
            if (node->op_params[0] > 1 || (node->src[6] != nullptr && node->op_params[2] != 0)) {
                return sizeof(float) * nt * s * (s + 1);
            }
            return sizeof(float) * nt * s;
        }
        case OVRA_OP_LIGHTNING_INDEXER:
            return sizeof(float) * (size_t)src1->ne[0] * nt;
        case OVRA_OP_CROSS_ENTROPY_LOSS:
            // Each task has a row as long as that of src0 plus one extra value: nt * ne0 elements
            // for the rows and nt for the single values.
            return ovra_type_size(node->type) * nt * (size_t)(src0->ne[0] + 1);
        case OVRA_OP_COUNT:
            OVRA_ABORT("fatal error");
        default:
            // An operator not listed has no scratch at all. A kernel that begins to use the work
            // buffer needs an entry above.
            return 0;
    }
}

// Runs one node by trying three things in order: skip it when there is nothing to compute, offer
// it to the extra buffer types, then call the generic routine from the table. The table and
// ovra_get_n_tasks must be kept together, since a kernel called here has to cope with the number
// of tasks chosen there.
void ovra_compute_forward(ovra_compute_params* params, ovra_tensor* node) {
    OVRA_ASSERT(params);

    if (node->op == OVRA_OP_NONE || ovra_is_empty(node)) return;
    // The extra types come first because a tensor in one of their buffers may have a layout that
    // the generic kernels cannot read. True means the node is done; false passes it on to the
    // table.
    if (ovra_cpu_extra_compute_forward(params, node)) return;

    switch (node->op) {
        case OVRA_OP_DUP: ovra_compute_forward_dup(params, node); break;
        case OVRA_OP_ADD: ovra_compute_forward_add(params, node); break;
        case OVRA_OP_ADD_ID: ovra_compute_forward_add_id(params, node); break;
        case OVRA_OP_ACC: ovra_compute_forward_acc(params, node); break;
        case OVRA_OP_SUM: ovra_compute_forward_sum(params, node); break;
        case OVRA_OP_SUM_ROWS: ovra_compute_forward_sum_rows(params, node); break;
        case OVRA_OP_MEAN: ovra_compute_forward_mean(params, node); break;
        case OVRA_OP_ARGMAX: ovra_compute_forward_argmax(params, node); break;
        case OVRA_OP_COUNT_EQUAL: ovra_compute_forward_count_equal(params, node); break;
        case OVRA_OP_REPEAT: ovra_compute_forward_repeat(params, node); break;
        case OVRA_OP_REPEAT_BACK: ovra_compute_forward_repeat_back(params, node); break;
        case OVRA_OP_CONCAT: ovra_compute_forward_concat(params, node); break;
        case OVRA_OP_OUT_PROD: ovra_compute_forward_out_prod(params, node); break;
        case OVRA_OP_SCALE: ovra_compute_forward_scale(params, node); break;
        case OVRA_OP_SET: ovra_compute_forward_set(params, node); break;
        // A CONT is a copy into a contiguous result, so the copy routine serves both.
        case OVRA_OP_CPY:
        case OVRA_OP_CONT: ovra_compute_forward_cpy(params, node); break;
        case OVRA_OP_GET_ROWS: ovra_compute_forward_get_rows(params, node); break;
        case OVRA_OP_GET_ROWS_BACK: ovra_compute_forward_get_rows_back(params, node); break;
        case OVRA_OP_SET_ROWS: ovra_compute_forward_set_rows(params, node); break;
        case OVRA_OP_DIAG: ovra_compute_forward_diag(params, node); break;
        case OVRA_OP_CLAMP: ovra_compute_forward_clamp(params, node); break;
        case OVRA_OP_ARANGE: ovra_compute_forward_arange(params, node); break;
        case OVRA_OP_TIMESTEP_EMBEDDING: ovra_compute_forward_timestep_embedding(params, node); break;
        case OVRA_OP_ARGSORT: ovra_compute_forward_argsort(params, node); break;
        case OVRA_OP_TOP_K: ovra_compute_forward_top_k(params, node); break;
        case OVRA_OP_LEAKY_RELU: ovra_compute_forward_leaky_relu(params, node); break;
        case OVRA_OP_FILL: ovra_compute_forward_fill(params, node); break;
        // The user's function runs on as many tasks as the node itself asked for through
        // op_params[2].
        case OVRA_OP_MAP_CUSTOM1: ovra_compute_forward_map_custom1(params, node); break;
        case OVRA_OP_MAP_CUSTOM2: ovra_compute_forward_map_custom2(params, node); break;
        case OVRA_OP_MAP_CUSTOM3: ovra_compute_forward_map_custom3(params, node); break;
        case OVRA_OP_CUSTOM: ovra_compute_forward_custom(params, node); break;
        case OVRA_OP_CROSS_ENTROPY_LOSS: ovra_compute_forward_cross_entropy_loss(params, node); break;
        case OVRA_OP_CROSS_ENTROPY_LOSS_BACK: ovra_compute_forward_cross_entropy_loss_back(params, node); break;
        case OVRA_OP_OPT_STEP_ADAMW: ovra_compute_forward_opt_step_adamw(params, node); break;
        case OVRA_OP_OPT_STEP_SGD: ovra_compute_forward_opt_step_sgd(params, node); break;
        case OVRA_OP_SLEEP: ovra_compute_forward_sleep(params, node); break;
        case OVRA_OP_SUB: ovra_compute_forward_sub(params, node); break;
        case OVRA_OP_MUL: ovra_compute_forward_mul(params, node); break;
        case OVRA_OP_DIV: ovra_compute_forward_div(params, node); break;
        case OVRA_OP_SQR: ovra_compute_forward_sqr(params, node); break;
        case OVRA_OP_SQRT: ovra_compute_forward_sqrt(params, node); break;
        case OVRA_OP_LOG: ovra_compute_forward_log(params, node); break;
        case OVRA_OP_SIN: ovra_compute_forward_sin(params, node); break;
        case OVRA_OP_COS: ovra_compute_forward_cos(params, node); break;
        case OVRA_OP_NORM: ovra_compute_forward_norm(params, node); break;
        case OVRA_OP_RMS_NORM: ovra_compute_forward_rms_norm(params, node); break;
        case OVRA_OP_RMS_NORM_BACK: ovra_compute_forward_rms_norm_back(params, node); break;
        case OVRA_OP_GROUP_NORM: ovra_compute_forward_group_norm(params, node); break;
        case OVRA_OP_L2_NORM: ovra_compute_forward_l2_norm(params, node); break;
        case OVRA_OP_SILU_BACK: ovra_compute_forward_silu_back(params, node); break;
        case OVRA_OP_SOFT_MAX: ovra_compute_forward_soft_max(params, node); break;
        case OVRA_OP_SOFT_MAX_BACK: ovra_compute_forward_soft_max_back(params, node); break;
        case OVRA_OP_ROPE: ovra_compute_forward_rope(params, node); break;
        case OVRA_OP_ROPE_BACK: ovra_compute_forward_rope_back(params, node); break;
        case OVRA_OP_FLASH_ATTN_EXT: ovra_compute_forward_flash_attn_ext(params, node); break;
        case OVRA_OP_LIGHTNING_INDEXER: ovra_compute_forward_lightning_indexer(params, node); break;
        case OVRA_OP_DSV4_HC_COMB: ovra_compute_forward_dsv4_hc_comb(params, node); break;
        case OVRA_OP_DSV4_HC_PRE: ovra_compute_forward_dsv4_hc_pre(params, node); break;
        case OVRA_OP_DSV4_HC_POST: ovra_compute_forward_dsv4_hc_post(params, node); break;
        case OVRA_OP_TOP_K_MASK: ovra_compute_forward_top_k_mask(params, node); break;
        // The sub-operator is picked inside the routine, as for UNARY below; one entry here stands
        // for the whole family.
        case OVRA_OP_GLU: ovra_compute_forward_glu(params, node); break;
        case OVRA_OP_SIGMOID_BACK: ovra_compute_forward_sigmoid_back(params, node); break;
        case OVRA_OP_MUL_MAT: ovra_compute_forward_mul_mat(params, node); break;
        case OVRA_OP_MUL_MAT_ID: ovra_compute_forward_mul_mat_id(params, node); break;
        case OVRA_OP_UNARY: ovra_compute_forward_unary(params, node); break;
        // -- convolutions, pooling, padding, resizing, windows --
        case OVRA_OP_IM2COL: ovra_compute_forward_im2col(params, node); break;
        case OVRA_OP_IM2COL_BACK: ovra_compute_forward_im2col_back(params, node); break;
        case OVRA_OP_IM2COL_3D: ovra_compute_forward_im2col_3d(params, node); break;
        case OVRA_OP_COL2IM_1D: ovra_compute_forward_col2im_1d(params, node); break;
        case OVRA_OP_CONV_2D: ovra_compute_forward_conv_2d(params, node); break;
        case OVRA_OP_CONV_3D: ovra_compute_forward_conv_3d(params, node); break;
        case OVRA_OP_CONV_2D_DW: ovra_compute_forward_conv_2d_dw(params, node); break;
        case OVRA_OP_CONV_TRANSPOSE_1D: ovra_compute_forward_conv_transpose_1d(params, node); break;
        case OVRA_OP_CONV_TRANSPOSE_2D: ovra_compute_forward_conv_transpose_2d(params, node); break;
        case OVRA_OP_POOL_1D: ovra_compute_forward_pool_1d(params, node); break;
        case OVRA_OP_POOL_2D: ovra_compute_forward_pool_2d(params, node); break;
        case OVRA_OP_POOL_2D_BACK: ovra_compute_forward_pool_2d_back(params, node); break;
        case OVRA_OP_UPSCALE: ovra_compute_forward_upscale(params, node); break;
        case OVRA_OP_PAD: ovra_compute_forward_pad(params, node); break;
        case OVRA_OP_PAD_REFLECT_1D: ovra_compute_forward_pad_reflect_1d(params, node); break;
        case OVRA_OP_ROLL: ovra_compute_forward_roll(params, node); break;
        case OVRA_OP_WIN_PART: ovra_compute_forward_win_part(params, node); break;
        case OVRA_OP_WIN_UNPART: ovra_compute_forward_win_unpart(params, node); break;
        case OVRA_OP_GET_REL_POS: ovra_compute_forward_get_rel_pos(params, node); break;
        case OVRA_OP_ADD_REL_POS: ovra_compute_forward_add_rel_pos(params, node); break;
        // -- recurrences, gated delta net, triangular helpers, running sums --
        case OVRA_OP_SSM_CONV: ovra_compute_forward_ssm_conv(params, node); break;
        case OVRA_OP_SSM_SCAN: ovra_compute_forward_ssm_scan(params, node); break;
        case OVRA_OP_RWKV_WKV6: ovra_compute_forward_rwkv_wkv6(params, node); break;
        case OVRA_OP_GATED_LINEAR_ATTN: ovra_compute_forward_gated_linear_attn(params, node); break;
        case OVRA_OP_RWKV_WKV7: ovra_compute_forward_rwkv_wkv7(params, node); break;
        case OVRA_OP_GATED_DELTA_NET: ovra_compute_forward_gated_delta_net(params, node); break;
        case OVRA_OP_SOLVE_TRI: ovra_compute_forward_solve_tri(params, node); break;
        case OVRA_OP_TRI: ovra_compute_forward_tri(params, node); break;
        case OVRA_OP_CUMSUM: ovra_compute_forward_cumsum(params, node); break;
        // These results only describe the data of their source in another shape or order, so there
        // is nothing to compute. They still need their case, because the default would abort.
        case OVRA_OP_RESHAPE:
        case OVRA_OP_VIEW:
        case OVRA_OP_PERMUTE:
        case OVRA_OP_TRANSPOSE:
            break;
        case OVRA_OP_FLASH_ATTN_BACK: {
            // The parameter is a flag stored as an integer. Any value but 0 or 1 means the node
            // was not built properly, so it is refused and not read as true.
            const int32_t t = node->op_params[0];
            OVRA_ASSERT(t == 0 || t == 1);
            ovra_compute_forward_flash_attn_back(params, t != 0, node);
            break;
        }
        default:
            // Operators whose CPU kernels are not part of this backend yet.
            OVRA_ABORT("fatal error");
    }
}

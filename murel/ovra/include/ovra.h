// ovra: the tensor library. Plain records, enumerations and functions;
// a broken precondition ends the process through ovra_abort.
//
// Running out of memory is not a broken precondition: these functions then
// log a line ("%s: failed to allocate ...") and return null, false or
// OVRA_STATUS_ALLOC_FAILED, leaving their arguments as they were or released,
// and the caller checks:
//   null:  ovra_init, ovra_hash_set_new (null keys), ovra_threadpool_new,
//          ovra_backend_sched_new, ovra_gallocr_new_n,
//          ovra_backend_buft_alloc_buffer, ovra_backend_alloc_buffer,
//          ovra_backend_alloc_ctx_tensors / _from_buft,
//          ovra_backend_multi_buffer_alloc_buffer, ovra_backend_cpu_init,
//          ovra_backend_dev_init, the okto reader's init functions;
//   false: ovra_backend_sched_reserve / _reserve_size / _alloc_graph,
//          ovra_gallocr_reserve_n / _reserve_n_size / _alloc_graph;
//   OVRA_STATUS_ALLOC_FAILED: ovra_graph_compute, ovra_backend_graph_compute_async
//          and ovra_backend_sched_graph_compute (a kernel's shortage on any
//          thread included); a plan or pool that saw it stays usable.
// A compute thread the system will not start (a process or thread limit)
// is no shortage of memory: it is logged ("cannot start compute thread 2 of
// 4: Resource temporarily unavailable") and those computing calls return
// OVRA_STATUS_FAILED instead (a thread whose own record cannot be had is a
// shortage, OVRA_STATUS_ALLOC_FAILED).
// The constructors of tensors and graphs take their memory from the context's
// pool, sized by the caller: a full pool is a broken precondition.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(OVRA_SHARED) && defined(OVRA_BUILD)
#define OVRA_API __attribute__((visibility("default")))
#else
#define OVRA_API
#endif

// mingw's C99 printf family (which the Windows build uses) is checked as GNU
// printf there; plain "printf" would mean the system's own.
#if defined(__MINGW32__)
#define OVRA_PRINTF_KIND gnu_printf
#else
#define OVRA_PRINTF_KIND printf
#endif

#if defined(__GNUC__)
#define OVRA_NORETURN __attribute__((noreturn))
#define OVRA_ATTRIBUTE_FORMAT(...) __attribute__((format(OVRA_PRINTF_KIND, __VA_ARGS__)))
#else
#define OVRA_NORETURN
#define OVRA_ATTRIBUTE_FORMAT(...)
#endif

#define OVRA_MAX_DIMS 4
#define OVRA_MAX_SRC 10
#define OVRA_MAX_OP_PARAMS 64
#define OVRA_MAX_NAME 64
#define OVRA_MEM_ALIGN 16
#define OVRA_OBJECT_SIZE 32
#define OVRA_TENSOR_SIZE 336
#define OVRA_HASHSET_FULL SIZE_MAX

#ifdef __cplusplus
extern "C" {
#endif

// ---- abort and assertions ----

OVRA_API OVRA_NORETURN void ovra_abort(const char* file, int line, const char* fmt, ...)
    OVRA_ATTRIBUTE_FORMAT(3, 4);

#define OVRA_ABORT(...) ovra_abort(__FILE__, __LINE__, __VA_ARGS__)
#define OVRA_ASSERT(x)                                                  \
    do {                                                                \
        if (!(x)) ovra_abort(__FILE__, __LINE__, "OVRA_ASSERT(%s) failed", #x); \
    } while (0)
#define OVRA_UNUSED(x) (void)(x)

// ---- element types and operators ----

enum ovra_type {
    OVRA_TYPE_F32 = 0,
    OVRA_TYPE_F16 = 1,
    OVRA_TYPE_Q4_0 = 2,
    OVRA_TYPE_Q4_1 = 3,
    // 4 and 5 removed
    OVRA_TYPE_Q5_0 = 6,
    OVRA_TYPE_Q5_1 = 7,
    OVRA_TYPE_Q8_0 = 8,
    OVRA_TYPE_Q8_1 = 9,
    OVRA_TYPE_Q2_K = 10,
    OVRA_TYPE_Q3_K = 11,
    OVRA_TYPE_Q4_K = 12,
    OVRA_TYPE_Q5_K = 13,
    OVRA_TYPE_Q6_K = 14,
    OVRA_TYPE_Q8_K = 15,
    OVRA_TYPE_IQ2_XXS = 16,
    OVRA_TYPE_IQ2_XS = 17,
    OVRA_TYPE_IQ3_XXS = 18,
    OVRA_TYPE_IQ1_S = 19,
    OVRA_TYPE_IQ4_NL = 20,
    OVRA_TYPE_IQ3_S = 21,
    OVRA_TYPE_IQ2_S = 22,
    OVRA_TYPE_IQ4_XS = 23,
    OVRA_TYPE_I8 = 24,
    OVRA_TYPE_I16 = 25,
    OVRA_TYPE_I32 = 26,
    OVRA_TYPE_I64 = 27,
    OVRA_TYPE_F64 = 28,
    OVRA_TYPE_IQ1_M = 29,
    OVRA_TYPE_BF16 = 30,
    // 31..33 removed
    OVRA_TYPE_TQ1_0 = 34,
    OVRA_TYPE_TQ2_0 = 35,
    // 36..38 removed
    OVRA_TYPE_MXFP4 = 39,
    OVRA_TYPE_NVFP4 = 40,
    OVRA_TYPE_Q1_0 = 41,
    OVRA_TYPE_Q2_0 = 42,
    OVRA_TYPE_F8_E4M3 = 43,
    OVRA_TYPE_COUNT = 44,
};

enum ovra_op {
    OVRA_OP_NONE = 0,
    OVRA_OP_DUP,
    OVRA_OP_ADD,
    OVRA_OP_ADD_ID,
    OVRA_OP_ACC,
    OVRA_OP_SUB,
    OVRA_OP_MUL,
    OVRA_OP_DIV,
    OVRA_OP_SQR,
    OVRA_OP_SQRT,
    OVRA_OP_LOG,
    OVRA_OP_SIN,
    OVRA_OP_COS,
    OVRA_OP_SUM,
    OVRA_OP_SUM_ROWS,
    OVRA_OP_CUMSUM,
    OVRA_OP_MEAN,
    OVRA_OP_ARGMAX,
    OVRA_OP_COUNT_EQUAL,
    OVRA_OP_REPEAT,
    OVRA_OP_REPEAT_BACK,
    OVRA_OP_CONCAT,
    OVRA_OP_SILU_BACK,
    OVRA_OP_NORM,
    OVRA_OP_RMS_NORM,
    OVRA_OP_RMS_NORM_BACK,
    OVRA_OP_GROUP_NORM,
    OVRA_OP_L2_NORM,
    OVRA_OP_MUL_MAT,
    OVRA_OP_MUL_MAT_ID,
    OVRA_OP_OUT_PROD,
    OVRA_OP_SCALE,
    OVRA_OP_SET,
    OVRA_OP_CPY,
    OVRA_OP_CONT,
    OVRA_OP_RESHAPE,
    OVRA_OP_VIEW,
    OVRA_OP_PERMUTE,
    OVRA_OP_TRANSPOSE,
    OVRA_OP_GET_ROWS,
    OVRA_OP_GET_ROWS_BACK,
    OVRA_OP_SET_ROWS,
    OVRA_OP_DIAG,
    OVRA_OP_SOFT_MAX,
    OVRA_OP_SOFT_MAX_BACK,
    OVRA_OP_ROPE,
    OVRA_OP_ROPE_BACK,
    OVRA_OP_CLAMP,
    OVRA_OP_CONV_TRANSPOSE_1D,
    OVRA_OP_IM2COL,
    OVRA_OP_IM2COL_BACK,
    OVRA_OP_IM2COL_3D,
    OVRA_OP_COL2IM_1D,
    OVRA_OP_CONV_2D,
    OVRA_OP_CONV_3D,
    OVRA_OP_CONV_2D_DW,
    OVRA_OP_CONV_TRANSPOSE_2D,
    OVRA_OP_POOL_1D,
    OVRA_OP_POOL_2D,
    OVRA_OP_POOL_2D_BACK,
    OVRA_OP_UPSCALE,
    OVRA_OP_PAD,
    OVRA_OP_PAD_REFLECT_1D,
    OVRA_OP_ROLL,
    OVRA_OP_ARANGE,
    OVRA_OP_TIMESTEP_EMBEDDING,
    OVRA_OP_ARGSORT,
    OVRA_OP_TOP_K,
    OVRA_OP_LEAKY_RELU,
    OVRA_OP_TRI,
    OVRA_OP_FILL,
    OVRA_OP_FLASH_ATTN_EXT,
    OVRA_OP_FLASH_ATTN_BACK,
    OVRA_OP_SSM_CONV,
    OVRA_OP_SSM_SCAN,
    OVRA_OP_WIN_PART,
    OVRA_OP_WIN_UNPART,
    OVRA_OP_GET_REL_POS,
    OVRA_OP_ADD_REL_POS,
    OVRA_OP_RWKV_WKV6,
    OVRA_OP_GATED_LINEAR_ATTN,
    OVRA_OP_RWKV_WKV7,
    OVRA_OP_SOLVE_TRI,
    OVRA_OP_GATED_DELTA_NET,
    OVRA_OP_LIGHTNING_INDEXER,
    OVRA_OP_DSV4_HC_COMB,
    OVRA_OP_DSV4_HC_PRE,
    OVRA_OP_DSV4_HC_POST,
    OVRA_OP_TOP_K_MASK,
    OVRA_OP_UNARY,
    OVRA_OP_MAP_CUSTOM1,
    OVRA_OP_MAP_CUSTOM2,
    OVRA_OP_MAP_CUSTOM3,
    OVRA_OP_CUSTOM,
    OVRA_OP_CROSS_ENTROPY_LOSS,
    OVRA_OP_CROSS_ENTROPY_LOSS_BACK,
    OVRA_OP_OPT_STEP_ADAMW,
    OVRA_OP_OPT_STEP_SGD,
    OVRA_OP_GLU,
    OVRA_OP_SLEEP,
    OVRA_OP_SIGMOID_BACK,
    OVRA_OP_COUNT,
};

enum ovra_unary_op {
    OVRA_UNARY_OP_ABS,
    OVRA_UNARY_OP_SGN,
    OVRA_UNARY_OP_NEG,
    OVRA_UNARY_OP_STEP,
    OVRA_UNARY_OP_TANH,
    OVRA_UNARY_OP_ELU,
    OVRA_UNARY_OP_RELU,
    OVRA_UNARY_OP_SIGMOID,
    OVRA_UNARY_OP_GELU,
    OVRA_UNARY_OP_GELU_QUICK,
    OVRA_UNARY_OP_SILU,
    OVRA_UNARY_OP_HARDSWISH,
    OVRA_UNARY_OP_HARDSIGMOID,
    OVRA_UNARY_OP_EXP,
    OVRA_UNARY_OP_EXPM1,
    OVRA_UNARY_OP_SOFTPLUS,
    OVRA_UNARY_OP_GELU_ERF,
    OVRA_UNARY_OP_XIELU,
    OVRA_UNARY_OP_FLOOR,
    OVRA_UNARY_OP_CEIL,
    OVRA_UNARY_OP_ROUND,
    OVRA_UNARY_OP_TRUNC,
    OVRA_UNARY_OP_COUNT,
};

enum ovra_glu_op {
    OVRA_GLU_OP_REGLU,
    OVRA_GLU_OP_GEGLU,
    OVRA_GLU_OP_SWIGLU,
    OVRA_GLU_OP_SWIGLU_OAI,
    OVRA_GLU_OP_GEGLU_ERF,
    OVRA_GLU_OP_GEGLU_QUICK,
    OVRA_GLU_OP_SWIGLU_CLAMP,
    OVRA_GLU_OP_COUNT,
};

enum ovra_object_type {
    OVRA_OBJECT_TYPE_TENSOR = 0,
    OVRA_OBJECT_TYPE_GRAPH = 1,
};

enum ovra_tensor_flag {
    OVRA_TENSOR_FLAG_INPUT = 1,
    OVRA_TENSOR_FLAG_OUTPUT = 2,
    OVRA_TENSOR_FLAG_PARAM = 4,
    OVRA_TENSOR_FLAG_COMPUTE = 16,
};

enum ovra_log_level {
    OVRA_LOG_LEVEL_NONE = 0,
    OVRA_LOG_LEVEL_DEBUG = 1,
    OVRA_LOG_LEVEL_INFO = 2,
    OVRA_LOG_LEVEL_WARN = 3,
    OVRA_LOG_LEVEL_ERROR = 4,
    OVRA_LOG_LEVEL_CONT = 5,
};

// Status of a graph computation; other values are a backend's own codes,
// so the type holds every 32-bit value.
enum ovra_status
#ifdef __cplusplus
    : int32_t
#endif
{
    OVRA_STATUS_ALLOC_FAILED = -2,
    OVRA_STATUS_FAILED = -1,  // a compute thread the system would not start (the log names it and why)
    OVRA_EXIT_SUCCESS = 0,
    OVRA_EXIT_ABORTED = 1,
};

typedef void (*ovra_to_float_t)(const void* src, float* dst, int64_t n);
typedef void (*ovra_from_float_t)(const float* src, void* dst, int64_t n);

struct ovra_type_traits {
    const char* type_name;
    int64_t blck_size;
    size_t type_size;
    bool is_quantized;
    ovra_to_float_t to_float;
    ovra_from_float_t from_float_ref;
};

// ---- records ----

struct ovra_backend_buffer;
struct ovra_context;
struct ovra_cgraph;
struct ovra_object;

struct ovra_tensor {
    enum ovra_type type;
    struct ovra_backend_buffer* buffer;
    int64_t ne[OVRA_MAX_DIMS];
    size_t nb[OVRA_MAX_DIMS];
    enum ovra_op op;
    int32_t op_params[OVRA_MAX_OP_PARAMS / sizeof(int32_t)];
    int32_t flags;
    struct ovra_tensor* src[OVRA_MAX_SRC];
    struct ovra_tensor* view_src;
    size_t view_offs;
    void* data;
    char name[OVRA_MAX_NAME];
    void* extra;
    char padding[8];
};

struct ovra_init_params {
    size_t mem_size;
    void* mem_buffer;
    bool no_alloc;
};

typedef uint8_t ovra_guid[16];
typedef ovra_guid* ovra_guid_t;

typedef void (*ovra_log_callback)(enum ovra_log_level level, const char* text, void* user_data);

// ---- type and operator tables ----

OVRA_API const struct ovra_type_traits* ovra_get_type_traits(enum ovra_type type);
OVRA_API const char* ovra_type_name(enum ovra_type type);
OVRA_API int64_t ovra_blck_size(enum ovra_type type);
OVRA_API size_t ovra_type_size(enum ovra_type type);
OVRA_API bool ovra_is_quantized(enum ovra_type type);
OVRA_API size_t ovra_element_size(const struct ovra_tensor* tensor);
OVRA_API const char* ovra_op_name(enum ovra_op op);
OVRA_API const char* ovra_unary_op_name(enum ovra_unary_op op);
OVRA_API const char* ovra_glu_op_name(enum ovra_glu_op op);
OVRA_API const char* ovra_op_desc(const struct ovra_tensor* tensor);
OVRA_API enum ovra_unary_op ovra_get_unary_op(const struct ovra_tensor* tensor);
OVRA_API enum ovra_glu_op ovra_get_glu_op(const struct ovra_tensor* tensor);

OVRA_API float ovra_fp16_to_fp32(uint16_t h);
OVRA_API uint16_t ovra_fp32_to_fp16(float f);
OVRA_API float ovra_bf16_to_fp32(uint16_t h);
OVRA_API uint16_t ovra_fp32_to_bf16(float f);
OVRA_API void ovra_fp16_to_fp32_row(const uint16_t* src, float* dst, int64_t n);
OVRA_API void ovra_fp32_to_fp16_row(const float* src, uint16_t* dst, int64_t n);
OVRA_API void ovra_bf16_to_fp32_row(const uint16_t* src, float* dst, int64_t n);
OVRA_API void ovra_fp32_to_bf16_row(const float* src, uint16_t* dst, int64_t n);

// ---- contexts and tensors ----

OVRA_API struct ovra_context* ovra_init(struct ovra_init_params params);
OVRA_API void ovra_reset(struct ovra_context* ctx);
OVRA_API void ovra_free(struct ovra_context* ctx);
OVRA_API bool ovra_get_no_alloc(struct ovra_context* ctx);
OVRA_API void ovra_set_no_alloc(struct ovra_context* ctx, bool no_alloc);
OVRA_API size_t ovra_get_mem_size(const struct ovra_context* ctx);
OVRA_API void* ovra_get_mem_buffer(const struct ovra_context* ctx);
OVRA_API struct ovra_object* ovra_new_object(struct ovra_context* ctx, enum ovra_object_type type, size_t size);

OVRA_API struct ovra_tensor* ovra_new_tensor_impl(struct ovra_context* ctx, enum ovra_type type, int n_dims,
                                                  const int64_t* ne, const size_t* nb,
                                                  struct ovra_tensor* view_src, size_t view_offs);
OVRA_API struct ovra_tensor* ovra_new_tensor(struct ovra_context* ctx, enum ovra_type type, int n_dims,
                                             const int64_t* ne);
OVRA_API struct ovra_tensor* ovra_new_tensor_1d(struct ovra_context* ctx, enum ovra_type type, int64_t ne0);
OVRA_API struct ovra_tensor* ovra_new_tensor_2d(struct ovra_context* ctx, enum ovra_type type, int64_t ne0,
                                                int64_t ne1);
OVRA_API struct ovra_tensor* ovra_new_tensor_3d(struct ovra_context* ctx, enum ovra_type type, int64_t ne0,
                                                int64_t ne1, int64_t ne2);
OVRA_API struct ovra_tensor* ovra_new_tensor_4d(struct ovra_context* ctx, enum ovra_type type, int64_t ne0,
                                                int64_t ne1, int64_t ne2, int64_t ne3);
OVRA_API struct ovra_tensor* ovra_dup_tensor(struct ovra_context* ctx, const struct ovra_tensor* a);
OVRA_API size_t ovra_tensor_overhead(void);

OVRA_API struct ovra_tensor* ovra_get_first_tensor(const struct ovra_context* ctx);
OVRA_API struct ovra_tensor* ovra_get_next_tensor(const struct ovra_context* ctx, struct ovra_tensor* tensor);
OVRA_API struct ovra_tensor* ovra_get_tensor(struct ovra_context* ctx, const char* name);
OVRA_API size_t ovra_get_max_tensor_size(const struct ovra_context* ctx);

OVRA_API struct ovra_tensor* ovra_set_name(struct ovra_tensor* tensor, const char* name);
OVRA_API struct ovra_tensor* ovra_format_name(struct ovra_tensor* tensor, const char* fmt, ...)
    OVRA_ATTRIBUTE_FORMAT(2, 3);
OVRA_API const char* ovra_get_name(const struct ovra_tensor* tensor);
OVRA_API float* ovra_get_data_f32(const struct ovra_tensor* tensor);
OVRA_API void ovra_set_input(struct ovra_tensor* tensor);
OVRA_API void ovra_set_output(struct ovra_tensor* tensor);

// ---- shapes, predicates and layout operators ----

OVRA_API int64_t ovra_nelements(const struct ovra_tensor* t);
OVRA_API int64_t ovra_nrows(const struct ovra_tensor* t);
OVRA_API size_t ovra_nbytes(const struct ovra_tensor* t);
OVRA_API size_t ovra_row_size(enum ovra_type type, int64_t ne);
OVRA_API int ovra_n_dims(const struct ovra_tensor* t);

OVRA_API bool ovra_is_empty(const struct ovra_tensor* t);
OVRA_API bool ovra_is_scalar(const struct ovra_tensor* t);
OVRA_API bool ovra_is_vector(const struct ovra_tensor* t);
OVRA_API bool ovra_is_matrix(const struct ovra_tensor* t);
OVRA_API bool ovra_is_3d(const struct ovra_tensor* t);
OVRA_API bool ovra_is_transposed(const struct ovra_tensor* t);
OVRA_API bool ovra_is_permuted(const struct ovra_tensor* t);
OVRA_API bool ovra_is_view(const struct ovra_tensor* t);
OVRA_API bool ovra_is_contiguous(const struct ovra_tensor* t);
OVRA_API bool ovra_is_contiguous_1(const struct ovra_tensor* t);
OVRA_API bool ovra_is_contiguous_rows(const struct ovra_tensor* t);
OVRA_API bool ovra_is_contiguous_channels(const struct ovra_tensor* t);
OVRA_API bool ovra_is_contiguously_allocated(const struct ovra_tensor* t);
OVRA_API bool ovra_are_same_shape(const struct ovra_tensor* a, const struct ovra_tensor* b);
OVRA_API bool ovra_are_same_stride(const struct ovra_tensor* a, const struct ovra_tensor* b);
OVRA_API bool ovra_can_repeat(const struct ovra_tensor* t0, const struct ovra_tensor* t1);
OVRA_API bool ovra_can_mul_mat(const struct ovra_tensor* a, const struct ovra_tensor* b);
OVRA_API bool ovra_can_out_prod(const struct ovra_tensor* a, const struct ovra_tensor* b);

OVRA_API struct ovra_tensor* ovra_view_tensor(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_view_1d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0,
                                          size_t offset);
OVRA_API struct ovra_tensor* ovra_view_2d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0,
                                          int64_t ne1, size_t nb1, size_t offset);
OVRA_API struct ovra_tensor* ovra_view_3d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0,
                                          int64_t ne1, int64_t ne2, size_t nb1, size_t nb2, size_t offset);
OVRA_API struct ovra_tensor* ovra_view_4d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0,
                                          int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1, size_t nb2,
                                          size_t nb3, size_t offset);
OVRA_API struct ovra_tensor* ovra_reshape_1d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0);
OVRA_API struct ovra_tensor* ovra_reshape_2d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0,
                                             int64_t ne1);
OVRA_API struct ovra_tensor* ovra_reshape_3d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0,
                                             int64_t ne1, int64_t ne2);
OVRA_API struct ovra_tensor* ovra_reshape_4d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0,
                                             int64_t ne1, int64_t ne2, int64_t ne3);
OVRA_API struct ovra_tensor* ovra_permute(struct ovra_context* ctx, struct ovra_tensor* a, int axis0, int axis1,
                                          int axis2, int axis3);
OVRA_API struct ovra_tensor* ovra_transpose(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_cont(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_cont_1d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0);
OVRA_API struct ovra_tensor* ovra_cont_2d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0,
                                          int64_t ne1);
OVRA_API struct ovra_tensor* ovra_cont_3d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0,
                                          int64_t ne1, int64_t ne2);
OVRA_API struct ovra_tensor* ovra_cont_4d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0,
                                          int64_t ne1, int64_t ne2, int64_t ne3);

// ---- computation graphs ----

OVRA_API size_t ovra_graph_nbytes(size_t size, bool grads);
OVRA_API size_t ovra_graph_overhead_custom(size_t size, bool grads);
OVRA_API struct ovra_cgraph* ovra_new_graph_custom(struct ovra_context* ctx, size_t size, bool grads);
OVRA_API int ovra_graph_n_nodes(const struct ovra_cgraph* g);
OVRA_API struct ovra_tensor* ovra_graph_node(struct ovra_cgraph* g, int i);
OVRA_API void ovra_build_forward_expand(struct ovra_cgraph* g, struct ovra_tensor* tensor);
OVRA_API void ovra_build_forward_expand_no_compute(struct ovra_cgraph* g, struct ovra_tensor* tensor);
OVRA_API struct ovra_tensor* ovra_build_forward_select(struct ovra_cgraph* g, struct ovra_tensor** tensors,
                                                       int n_tensors, int idx);
OVRA_API uint64_t ovra_graph_next_uid(void);
OVRA_API bool ovra_can_fuse_subgraph_ext(const struct ovra_cgraph* g, const int* node_idxs, int count,
                                         const enum ovra_op* ops, const int* outputs, int num_outputs);

// ---- logging, memory, timing, files ----

OVRA_API void ovra_log_internal(enum ovra_log_level level, const char* fmt, ...) OVRA_ATTRIBUTE_FORMAT(2, 3);
OVRA_API void ovra_log_set(ovra_log_callback callback, void* user_data);
OVRA_API void ovra_log_get(ovra_log_callback* callback, void** user_data);
OVRA_API void* ovra_malloc(size_t size);
OVRA_API void* ovra_calloc(size_t count, size_t size);
OVRA_API void* ovra_aligned_malloc(size_t size);
OVRA_API void ovra_aligned_free(void* ptr);
OVRA_API void ovra_time_init(void);
OVRA_API int64_t ovra_time_ms(void);
OVRA_API int64_t ovra_time_us(void);
OVRA_API FILE* ovra_fopen(const char* path, const char* mode);
// For programs whose standard output carries a protocol: returns a binary
// stream on the original standard output and points descriptor 1 at standard
// error, so that whatever libraries print there never mixes with what the
// program writes to the stream. Null, with nothing changed, on failure
// (ovra_plat_last_error_text says why).
OVRA_API FILE* ovra_open_reply_stream(void);
OVRA_API wchar_t* ovra_mbstowcs(const char* text);
OVRA_API void ovra_critical_section_start(void);
OVRA_API void ovra_critical_section_end(void);
OVRA_API bool ovra_guid_matches(ovra_guid_t a, ovra_guid_t b);

#define OVRA_LOG_DEBUG(...) ovra_log_internal(OVRA_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define OVRA_LOG_INFO(...) ovra_log_internal(OVRA_LOG_LEVEL_INFO, __VA_ARGS__)
#define OVRA_LOG_WARN(...) ovra_log_internal(OVRA_LOG_LEVEL_WARN, __VA_ARGS__)
#define OVRA_LOG_ERROR(...) ovra_log_internal(OVRA_LOG_LEVEL_ERROR, __VA_ARGS__)
#define OVRA_LOG_CONT(...) ovra_log_internal(OVRA_LOG_LEVEL_CONT, __VA_ARGS__)

// ---- quantising rows and validating tensor data ----

// Encodes nrows rows of n_per_row floats (starting at element `start` of src)
// into `type` at their place in dst; returns the bytes written.
OVRA_API size_t ovra_quantize_chunk(enum ovra_type type, const float* src, void* dst, int64_t start,
                                    int64_t nrows, int64_t n_per_row, const float* imatrix);
// Builds the grid tables `type` needs (a no-op for other types); ovra_quantize_chunk
// calls it, callers of the per-type quantisers call it first.
OVRA_API void ovra_quantize_init(enum ovra_type type);
// Releases the grid tables built by ovra_quantize_init.
OVRA_API void ovra_quantize_free(void);
OVRA_API bool ovra_quantize_requires_imatrix(enum ovra_type type);
// Checks raw tensor bytes of `type`; prints one line on stderr and returns false on bad data.
OVRA_API bool ovra_validate_row_data(enum ovra_type type, const void* data, size_t nbytes);

// ---- operator constructors ----
// Each constructor checks its operands, records op, op_params and sources on a
// new result tensor (or a view of an operand) and returns it; nothing is computed.

// Precision hint of products and attention (op_params of the node; 0 = default).
enum ovra_prec {
    OVRA_PREC_DEFAULT = 0,
    OVRA_PREC_F32 = 10,
};

// ARGSORT order (op_params[0]).
enum ovra_sort_order {
    OVRA_SORT_ORDER_ASC = 0,
    OVRA_SORT_ORDER_DESC = 1,
};

// Pooling kind (op_params[0] of POOL_1D / POOL_2D).
enum ovra_op_pool {
    OVRA_OP_POOL_MAX = 0,
    OVRA_OP_POOL_AVG = 1,
    OVRA_OP_POOL_COUNT = 2,
};

// UPSCALE mode word: the low 8 bits hold the mode, the flags sit above them.
enum ovra_scale_mode {
    OVRA_SCALE_MODE_NEAREST = 0,
    OVRA_SCALE_MODE_BILINEAR = 1,
    OVRA_SCALE_MODE_BICUBIC = 2,
    OVRA_SCALE_MODE_COUNT = 3,
};

enum ovra_scale_flag {
    OVRA_SCALE_FLAG_ALIGN_CORNERS = (1 << 8),
    OVRA_SCALE_FLAG_ANTIALIAS = (1 << 9),
};

// RoPE mode bits (op_params[2] of ROPE / ROPE_BACK). Bit 0 is reserved and must be clear;
// MROPE (8) marks multi-section rope with four positions per token, which IMROPE and VISION share.
#define OVRA_ROPE_TYPE_NORMAL 0
#define OVRA_ROPE_TYPE_NEOX 2
#define OVRA_ROPE_TYPE_MROPE 8
#define OVRA_ROPE_TYPE_VISION 24
#define OVRA_ROPE_TYPE_IMROPE 40

// -- element-wise arithmetic; b is tiled over a --

OVRA_API struct ovra_tensor* ovra_add(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b);
OVRA_API struct ovra_tensor* ovra_add_inplace(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b);
OVRA_API struct ovra_tensor* ovra_sub(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b);
OVRA_API struct ovra_tensor* ovra_mul(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b);
OVRA_API struct ovra_tensor* ovra_div(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b);
// Adds row ids[i1, i2] of b to row (i1, i2) of a.
OVRA_API struct ovra_tensor* ovra_add_id(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b,
                                         struct ovra_tensor* ids);

// -- simple operations and reductions --

OVRA_API struct ovra_tensor* ovra_dup(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_sqr(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_sqrt(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_log(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_sum(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_sum_rows(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_mean(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_cumsum(struct ovra_context* ctx, struct ovra_tensor* a);

// -- UNARY family (op_params[0] = kind) --

OVRA_API struct ovra_tensor* ovra_unary(struct ovra_context* ctx, struct ovra_tensor* a, enum ovra_unary_op op);
OVRA_API struct ovra_tensor* ovra_abs(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_sgn(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_neg(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_step(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_tanh(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_relu(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_sigmoid(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_gelu(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_silu(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_exp(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_softplus(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_gelu_erf(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_ceil(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_round(struct ovra_context* ctx, struct ovra_tensor* a);
// op_params: [0] kind, [1] softplus(alpha_n) + beta, [2] softplus(alpha_p), [3] beta, [4] eps.
OVRA_API struct ovra_tensor* ovra_xielu(struct ovra_context* ctx, struct ovra_tensor* a, float alpha_n,
                                        float alpha_p, float beta, float eps);

// -- GLU family: with b, a is the gated half; without b, a's rows hold both halves --

OVRA_API struct ovra_tensor* ovra_glu_impl(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b,
                                           enum ovra_glu_op op, bool swapped);
OVRA_API struct ovra_tensor* ovra_reglu(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_reglu_split(struct ovra_context* ctx, struct ovra_tensor* a,
                                              struct ovra_tensor* b);
OVRA_API struct ovra_tensor* ovra_geglu(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_geglu_split(struct ovra_context* ctx, struct ovra_tensor* a,
                                              struct ovra_tensor* b);
OVRA_API struct ovra_tensor* ovra_swiglu(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_swiglu_split(struct ovra_context* ctx, struct ovra_tensor* a,
                                               struct ovra_tensor* b);
OVRA_API struct ovra_tensor* ovra_swiglu_oai(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b,
                                             float alpha, float limit);
OVRA_API struct ovra_tensor* ovra_geglu_erf(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_geglu_erf_split(struct ovra_context* ctx, struct ovra_tensor* a,
                                                  struct ovra_tensor* b);
OVRA_API struct ovra_tensor* ovra_swiglu_clamp(struct ovra_context* ctx, struct ovra_tensor* a,
                                               struct ovra_tensor* b, float limit);

// -- SCALE (a * s + b) and CLAMP --

OVRA_API struct ovra_tensor* ovra_scale_impl(struct ovra_context* ctx, struct ovra_tensor* a, float s, float b,
                                             bool inplace);
OVRA_API struct ovra_tensor* ovra_scale(struct ovra_context* ctx, struct ovra_tensor* a, float s);
OVRA_API struct ovra_tensor* ovra_scale_bias(struct ovra_context* ctx, struct ovra_tensor* a, float s, float b);
OVRA_API struct ovra_tensor* ovra_clamp(struct ovra_context* ctx, struct ovra_tensor* a, float min, float max);

// -- normalisation and soft-max --

OVRA_API struct ovra_tensor* ovra_norm(struct ovra_context* ctx, struct ovra_tensor* a, float eps);
OVRA_API struct ovra_tensor* ovra_rms_norm(struct ovra_context* ctx, struct ovra_tensor* a, float eps);
OVRA_API struct ovra_tensor* ovra_group_norm(struct ovra_context* ctx, struct ovra_tensor* a, int n_groups,
                                             float eps);
OVRA_API struct ovra_tensor* ovra_l2_norm(struct ovra_context* ctx, struct ovra_tensor* a, float eps);

OVRA_API struct ovra_tensor* ovra_soft_max(struct ovra_context* ctx, struct ovra_tensor* a);
// The mask (F16 or F32) may have more rows than a and is broadcast over dimensions 2 and 3.
OVRA_API struct ovra_tensor* ovra_soft_max_ext(struct ovra_context* ctx, struct ovra_tensor* a,
                                               struct ovra_tensor* mask, float scale, float max_bias);
OVRA_API struct ovra_tensor* ovra_soft_max_impl(struct ovra_context* ctx, struct ovra_tensor* a,
                                                struct ovra_tensor* mask, float scale, float max_bias,
                                                bool inplace);
// Attention sinks (F32, one per head) in src[2] of a soft-max node; null clears the slot.
OVRA_API void ovra_soft_max_add_sinks(struct ovra_tensor* a, struct ovra_tensor* sinks);

// -- matrix products and their hints --

// F32 {a.ne1, b.ne1, b.ne2, b.ne3}: element (i, j) is row i of a dotted with row j of b.
OVRA_API struct ovra_tensor* ovra_mul_mat(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b);
// as: as.ne2 matrices; ids (I32 {n_used, n_tokens}) picks the matrix per token and slot.
OVRA_API struct ovra_tensor* ovra_mul_mat_id(struct ovra_context* ctx, struct ovra_tensor* as, struct ovra_tensor* b,
                                             struct ovra_tensor* ids);
OVRA_API struct ovra_tensor* ovra_out_prod(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b);
// Marks a as a Walsh-Hadamard matrix so the product may run as a fast transform of b.
OVRA_API void ovra_mul_mat_set_fwht(struct ovra_tensor* a, bool fwht);
// Hints return false (and store nothing) for nodes that carry no such slot.
OVRA_API bool ovra_set_prec(struct ovra_tensor* a, enum ovra_prec prec);
OVRA_API enum ovra_prec ovra_get_prec(const struct ovra_tensor* a);
OVRA_API bool ovra_set_src_type(struct ovra_tensor* a, int32_t type, int idx);
OVRA_API int32_t ovra_get_src_type(const struct ovra_tensor* a, int idx);

// -- rotary position embedding --

// b: I32 positions (four per token with MROPE); c: optional F32 frequency factors.
OVRA_API struct ovra_tensor* ovra_rope_impl(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b,
                                            struct ovra_tensor* c, int n_dims, const int sections[4], int mode,
                                            int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                            float attn_factor, float beta_fast, float beta_slow, bool inplace);
OVRA_API struct ovra_tensor* ovra_rope_ext(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b,
                                           struct ovra_tensor* c, int n_dims, int mode, int n_ctx_orig,
                                           float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                           float beta_fast, float beta_slow);
OVRA_API struct ovra_tensor* ovra_rope_ext_inplace(struct ovra_context* ctx, struct ovra_tensor* a,
                                                   struct ovra_tensor* b, struct ovra_tensor* c, int n_dims,
                                                   int mode, int n_ctx_orig, float freq_base, float freq_scale,
                                                   float ext_factor, float attn_factor, float beta_fast,
                                                   float beta_slow);
OVRA_API struct ovra_tensor* ovra_rope_multi(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b,
                                             struct ovra_tensor* c, int n_dims, const int sections[4], int mode,
                                             int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                             float attn_factor, float beta_fast, float beta_slow);
OVRA_API struct ovra_tensor* ovra_rope_ext_back(struct ovra_context* ctx, struct ovra_tensor* a,
                                                struct ovra_tensor* b, struct ovra_tensor* c, int n_dims, int mode,
                                                int n_ctx_orig, float freq_base, float freq_scale,
                                                float ext_factor, float attn_factor, float beta_fast,
                                                float beta_slow);
// Rotates elements [n_offs, n_offs + n_dims) of each row instead of [0, n_dims).
OVRA_API struct ovra_tensor* ovra_rope_set_n_offs(struct ovra_tensor* a, int n_offs);
OVRA_API bool ovra_rope_uses_rounded_corr_dims(const struct ovra_tensor* a);
// Extended-context correction range [dims[0], dims[1]] of the rotated dimensions.
OVRA_API void ovra_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast,
                                       float beta_slow, bool round, float dims[2]);

// -- fused attention --

// F32 {v.ne0, q.ne2, q.ne1, q.ne3}: heads before query rows.
OVRA_API struct ovra_tensor* ovra_flash_attn_ext(struct ovra_context* ctx, struct ovra_tensor* q,
                                                 struct ovra_tensor* k, struct ovra_tensor* v,
                                                 struct ovra_tensor* mask, float scale, float max_bias,
                                                 float logit_softcap);
// K/V rows addressed through kv_rows (I32 {n_kv, n_seq}); k and v then have one dimension-3 slice.
OVRA_API struct ovra_tensor* ovra_flash_attn_ext_kv_rows(struct ovra_context* ctx, struct ovra_tensor* q,
                                                         struct ovra_tensor* k, struct ovra_tensor* v,
                                                         struct ovra_tensor* mask, struct ovra_tensor* kv_rows,
                                                         float scale, float max_bias, float logit_softcap);
OVRA_API struct ovra_tensor* ovra_flash_attn_ext_impl(struct ovra_context* ctx, struct ovra_tensor* q,
                                                      struct ovra_tensor* k, struct ovra_tensor* v,
                                                      struct ovra_tensor* mask, struct ovra_tensor* kv_rows,
                                                      float scale, float max_bias, float logit_softcap);
OVRA_API void ovra_flash_attn_ext_add_sinks(struct ovra_tensor* a, struct ovra_tensor* sinks);
OVRA_API void ovra_flash_attn_ext_set_n_kv_max(struct ovra_tensor* a, int32_t n_kv_max);
OVRA_API void ovra_flash_attn_ext_set_indexed_bias(struct ovra_tensor* a, struct ovra_tensor* values,
                                                   struct ovra_tensor* indices);
OVRA_API bool ovra_flash_attn_ext_has_indexed_bias(const struct ovra_tensor* a);
OVRA_API bool ovra_validate_flash_attn_ext_indexed_bias(const struct ovra_tensor* a);

// -- hyper-connections (4 residual streams) and the KV indexer --

OVRA_API struct ovra_tensor* ovra_dsv4_hc_comb(struct ovra_context* ctx, struct ovra_tensor* mixes,
                                               struct ovra_tensor* scale, struct ovra_tensor* base, float eps,
                                               int32_t n_iter);
OVRA_API struct ovra_tensor* ovra_dsv4_hc_pre(struct ovra_context* ctx, struct ovra_tensor* x,
                                              struct ovra_tensor* weights);
OVRA_API struct ovra_tensor* ovra_dsv4_hc_pre_scaled(struct ovra_context* ctx, struct ovra_tensor* x,
                                                     struct ovra_tensor* weights, float scale);
OVRA_API struct ovra_tensor* ovra_dsv4_hc_post(struct ovra_context* ctx, struct ovra_tensor* x,
                                               struct ovra_tensor* residual, struct ovra_tensor* post,
                                               struct ovra_tensor* comb);
OVRA_API struct ovra_tensor* ovra_lightning_indexer(struct ovra_context* ctx, struct ovra_tensor* q,
                                                    struct ovra_tensor* k, struct ovra_tensor* weights,
                                                    struct ovra_tensor* mask);

// -- selection --

OVRA_API struct ovra_tensor* ovra_argmax(struct ovra_context* ctx, struct ovra_tensor* a);
OVRA_API struct ovra_tensor* ovra_argsort(struct ovra_context* ctx, struct ovra_tensor* a,
                                          enum ovra_sort_order order);
// Indices of the k largest entries of each row, largest first: a view of a descending ARGSORT.
OVRA_API struct ovra_tensor* ovra_argsort_top_k(struct ovra_context* ctx, struct ovra_tensor* a, int k);
OVRA_API struct ovra_tensor* ovra_top_k(struct ovra_context* ctx, struct ovra_tensor* a, int k);
OVRA_API struct ovra_tensor* ovra_top_k_mask(struct ovra_context* ctx, struct ovra_tensor* mask,
                                             struct ovra_tensor* top_k, struct ovra_tensor* score,
                                             struct ovra_tensor* blocks, struct ovra_tensor* extra);

// -- recurrent and linear attention: per-token outputs first, then the states --

OVRA_API struct ovra_tensor* ovra_ssm_conv(struct ovra_context* ctx, struct ovra_tensor* sx, struct ovra_tensor* c);
// The same over x [d_inner, n_t, n_s] after the stored columns state [d_conv - 1, d_inner, n_s] (F32,
// contiguous): the result holds the outputs only; the last d_conv - 1 columns are written back into state.
OVRA_API struct ovra_tensor* ovra_ssm_conv_to_state(struct ovra_context* ctx, struct ovra_tensor* state,
                                                    struct ovra_tensor* x, struct ovra_tensor* c);
OVRA_API struct ovra_tensor* ovra_ssm_scan(struct ovra_context* ctx, struct ovra_tensor* s, struct ovra_tensor* x,
                                           struct ovra_tensor* dt, struct ovra_tensor* A, struct ovra_tensor* B,
                                           struct ovra_tensor* C, struct ovra_tensor* ids, int64_t K);
OVRA_API struct ovra_tensor* ovra_rwkv_wkv6(struct ovra_context* ctx, struct ovra_tensor* k, struct ovra_tensor* v,
                                            struct ovra_tensor* r, struct ovra_tensor* tf, struct ovra_tensor* td,
                                            struct ovra_tensor* state);
OVRA_API struct ovra_tensor* ovra_gated_linear_attn(struct ovra_context* ctx, struct ovra_tensor* k,
                                                    struct ovra_tensor* v, struct ovra_tensor* q,
                                                    struct ovra_tensor* g, struct ovra_tensor* state, float scale);
OVRA_API struct ovra_tensor* ovra_rwkv_wkv7(struct ovra_context* ctx, struct ovra_tensor* r, struct ovra_tensor* w,
                                            struct ovra_tensor* k, struct ovra_tensor* v, struct ovra_tensor* a,
                                            struct ovra_tensor* b, struct ovra_tensor* state);
// K state snapshots per sequence; the pending-token replay inputs are all given or all null.
OVRA_API struct ovra_tensor* ovra_gated_delta_net_impl(struct ovra_context* ctx, struct ovra_tensor* q,
                                                       struct ovra_tensor* k, struct ovra_tensor* v,
                                                       struct ovra_tensor* g, struct ovra_tensor* beta,
                                                       struct ovra_tensor* state, struct ovra_tensor* pend_k,
                                                       struct ovra_tensor* pend_v, struct ovra_tensor* pend_gb,
                                                       struct ovra_tensor* n_rep, int K, bool keep);
// One state per sequence without replay, the final state written back into state itself;
// the result holds the per-token outputs only [S_v * H, n_tokens * n_seqs].
OVRA_API struct ovra_tensor* ovra_gated_delta_net_to_state(struct ovra_context* ctx, struct ovra_tensor* q,
                                                           struct ovra_tensor* k, struct ovra_tensor* v,
                                                           struct ovra_tensor* g, struct ovra_tensor* beta,
                                                           struct ovra_tensor* state);
OVRA_API struct ovra_tensor* ovra_gated_delta_net_replay(struct ovra_context* ctx, struct ovra_tensor* q,
                                                         struct ovra_tensor* k, struct ovra_tensor* v,
                                                         struct ovra_tensor* g, struct ovra_tensor* beta,
                                                         struct ovra_tensor* state, struct ovra_tensor* pend_k,
                                                         struct ovra_tensor* pend_v, struct ovra_tensor* pend_gb,
                                                         struct ovra_tensor* n_rep, bool keep);
// The same with the state written where it lies, as ovra_gated_delta_net_to_state does: the state
// after the folded pending tokens with keep, else the final one. The pending tensors may be rows of
// the cache that later nodes overwrite; the result holds the outputs only.
OVRA_API struct ovra_tensor* ovra_gated_delta_net_replay_to_state(
    struct ovra_context* ctx, struct ovra_tensor* q, struct ovra_tensor* k, struct ovra_tensor* v,
    struct ovra_tensor* g, struct ovra_tensor* beta, struct ovra_tensor* state, struct ovra_tensor* pend_k,
    struct ovra_tensor* pend_v, struct ovra_tensor* pend_gb, struct ovra_tensor* n_rep, bool keep);

// -- convolution, pooling and padding --

// a: kernel, b: input; windows unfolded into rows of dst_type.
OVRA_API struct ovra_tensor* ovra_im2col(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b,
                                         int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D,
                                         enum ovra_type dst_type);
// 1-D convolutions with K/2 zeros on each side, built from IM2COL and MUL_MAT.
OVRA_API struct ovra_tensor* ovra_conv_1d_ph(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b,
                                             int s, int d);
OVRA_API struct ovra_tensor* ovra_conv_1d_dw_ph(struct ovra_context* ctx, struct ovra_tensor* a,
                                                struct ovra_tensor* b, int s, int d);
OVRA_API struct ovra_tensor* ovra_pool_1d(struct ovra_context* ctx, struct ovra_tensor* a, enum ovra_op_pool op,
                                          int k0, int s0, int p0);
OVRA_API struct ovra_tensor* ovra_pool_2d(struct ovra_context* ctx, struct ovra_tensor* a, enum ovra_op_pool op,
                                          int k0, int k1, int s0, int s1, float p0, float p1);
// Zero padding: lp_i before and rp_i after dimension i.
OVRA_API struct ovra_tensor* ovra_pad_ext(struct ovra_context* ctx, struct ovra_tensor* a, int lp0, int rp0,
                                          int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
OVRA_API struct ovra_tensor* ovra_pad(struct ovra_context* ctx, struct ovra_tensor* a, int p0, int p1, int p2,
                                      int p3);

// -- row gather, scatter and copies --

OVRA_API struct ovra_tensor* ovra_get_rows(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b);
// Writes the rows of b into the rows of a named by c (I32 or I64); the result views a.
OVRA_API struct ovra_tensor* ovra_set_rows(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b,
                                           struct ovra_tensor* c);
// Copies a into b's memory, converting to b's type.
OVRA_API struct ovra_tensor* ovra_cpy(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b);
OVRA_API struct ovra_tensor* ovra_cast(struct ovra_context* ctx, struct ovra_tensor* a, enum ovra_type type);
OVRA_API struct ovra_tensor* ovra_set_impl(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b,
                                           size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace);
OVRA_API struct ovra_tensor* ovra_set_1d(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b,
                                         size_t offset);
OVRA_API struct ovra_tensor* ovra_concat(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b,
                                         int dim);
OVRA_API struct ovra_tensor* ovra_repeat(struct ovra_context* ctx, struct ovra_tensor* a, struct ovra_tensor* b);
OVRA_API struct ovra_tensor* ovra_repeat_4d(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0,
                                            int64_t ne1, int64_t ne2, int64_t ne3);
OVRA_API struct ovra_tensor* ovra_fill(struct ovra_context* ctx, struct ovra_tensor* a, float c);
OVRA_API struct ovra_tensor* ovra_fill_inplace(struct ovra_context* ctx, struct ovra_tensor* a, float c);
OVRA_API struct ovra_tensor* ovra_arange(struct ovra_context* ctx, float start, float stop, float step);
OVRA_API struct ovra_tensor* ovra_diag(struct ovra_context* ctx, struct ovra_tensor* a);

// ---- constructors of the audio worker ----

// Element-wise sine, shaped and typed like a.
OVRA_API struct ovra_tensor* ovra_sin(struct ovra_context* ctx, struct ovra_tensor* a);
// Direct 2-D convolution: a is the kernel {KW, KH, IC, OC} (F32 or F16), b the
// input {W, H, IC, N}; the result has b's type and {W', H', OC, N}.
OVRA_API struct ovra_tensor* ovra_conv_2d_direct(struct ovra_context* ctx, struct ovra_tensor* a,
                                                 struct ovra_tensor* b, int s0, int s1, int p0, int p1, int d0,
                                                 int d1);
// Resizes the F32 tensor a to {ne0, ne1, ne2, ne3}; mode is an ovra_scale_mode
// in its low 8 bits with ovra_scale_flag bits above.
OVRA_API struct ovra_tensor* ovra_interpolate(struct ovra_context* ctx, struct ovra_tensor* a, int64_t ne0,
                                              int64_t ne1, int64_t ne2, int64_t ne3, int32_t mode);
// The gated delta net without pending-token replay, keeping K states per sequence.
OVRA_API struct ovra_tensor* ovra_gated_delta_net(struct ovra_context* ctx, struct ovra_tensor* q,
                                                  struct ovra_tensor* k, struct ovra_tensor* v,
                                                  struct ovra_tensor* g, struct ovra_tensor* beta,
                                                  struct ovra_tensor* state, int64_t K);

#ifdef __cplusplus
}
#endif

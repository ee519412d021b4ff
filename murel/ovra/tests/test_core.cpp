// Element types, contexts, views and shapes of the tensor library core.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "death-match.h"
#include "ovra-impl.h"

// Under AddressSanitizer, let impossible allocations return null so the
// library's own failure path is what the allocation test sees.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct Ctx {
    // Owned: freed once in the destructor, so a Ctx must not be copied. The conversion below lets
    // it be passed wherever a raw context is expected.
    ovra_context* ctx;
    explicit Ctx(size_t mem, bool no_alloc = false, void* buf = nullptr) {
        ovra_init_params p = {mem, buf, no_alloc};
        ctx = ovra_init(p);
    }
    ~Ctx() { ovra_free(ctx); }
    operator ovra_context*() const { return ctx; }
};

// Captures what the library logs.
struct LogCapture {
    std::string text;
    std::vector<ovra_log_level> levels;
    // The object's address is the callback's user data, so a capture has to stay in place while it
    // lives. Text runs together over several messages, while levels gets one entry per message and
    // so counts them.
    LogCapture() { ovra_log_set(&LogCapture::cb, this); }
    ~LogCapture() { ovra_log_set(nullptr, nullptr); }
    static void cb(ovra_log_level level, const char* t, void* ud) {
        auto* self = static_cast<LogCapture*>(ud);
        self->text += t;
        self->levels.push_back(level);
    }
};

} // namespace

TEST(Types, NamesAndSizes) {
    EXPECT_STREQ(ovra_type_name((ovra_type)4), "REMOVED");
    EXPECT_STREQ(ovra_type_name((ovra_type)5), "REMOVED");
    EXPECT_STREQ(ovra_type_name((ovra_type)36), "TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking");
    EXPECT_STREQ(ovra_type_name((ovra_type)31), "TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking");
    EXPECT_EQ(ovra_blck_size((ovra_type)4), 0);

    // blck is the number of elements in a block and size the bytes that block takes. For q4_0 that
    // is 32 elements in 18 bytes, so a row of 64 takes 36 bytes.
    struct Row {
        ovra_type t;
        const char* name;
        int64_t blck;
        size_t size;
        bool quant;
    } rows[] = {
        {OVRA_TYPE_F32, "f32", 1, 4, false},       {OVRA_TYPE_F16, "f16", 1, 2, false},
        {OVRA_TYPE_Q4_0, "q4_0", 32, 18, true},    {OVRA_TYPE_Q8_1, "q8_1", 32, 36, true},
        {OVRA_TYPE_Q2_K, "q2_K", 256, 84, true},   {OVRA_TYPE_Q8_K, "q8_K", 256, 292, true},
        {OVRA_TYPE_IQ1_M, "iq1_m", 256, 56, true}, {OVRA_TYPE_BF16, "bf16", 1, 2, false},
        {OVRA_TYPE_TQ1_0, "tq1_0", 256, 54, true}, {OVRA_TYPE_MXFP4, "mxfp4", 32, 17, true},
        {OVRA_TYPE_NVFP4, "nvfp4", 64, 36, true},  {OVRA_TYPE_Q1_0, "q1_0", 128, 18, true},
        {OVRA_TYPE_Q2_0, "q2_0", 64, 18, true},    {OVRA_TYPE_F8_E4M3, "f8_e4m3", 1, 1, false},
        {OVRA_TYPE_I64, "i64", 1, 8, false},       {OVRA_TYPE_F64, "f64", 1, 8, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(ovra_type_name(r.t), r.name);
        EXPECT_EQ(ovra_blck_size(r.t), r.blck);
        EXPECT_EQ(ovra_type_size(r.t), r.size);
        EXPECT_EQ(ovra_is_quantized(r.t), r.quant);
        EXPECT_EQ(ovra_get_type_traits(r.t)->type_size, r.size);
    }
}

TEST(Types, OpNamesAndDesc) {
    EXPECT_STREQ(ovra_op_name(OVRA_OP_NONE), "NONE");
    EXPECT_STREQ(ovra_op_name(OVRA_OP_MUL_MAT), "MUL_MAT");
    EXPECT_STREQ(ovra_op_name(OVRA_OP_GATED_DELTA_NET), "GATED_DELTA_NET");
    EXPECT_STREQ(ovra_op_name(OVRA_OP_SIGMOID_BACK), "SIGMOID_BACK");
    EXPECT_EQ((int)OVRA_OP_TOP_K_MASK, 88);
    EXPECT_EQ((int)OVRA_OP_UNARY, 89);
    EXPECT_EQ((int)OVRA_OP_GLU, 98);
    EXPECT_STREQ(ovra_unary_op_name(OVRA_UNARY_OP_TRUNC), "TRUNC");
    EXPECT_STREQ(ovra_glu_op_name(OVRA_GLU_OP_SWIGLU_CLAMP), "SWIGLU_CLAMP");

    ovra_tensor t;
    memset(&t, 0, sizeof(t));
    t.op = OVRA_OP_UNARY;
    // The first parameter selects the operation inside UNARY or GLU: 16 gives GELU_ERF, 3 under
    // GLU gives SWIGLU_OAI. For MUL_MAT the 3 left in place has no effect on the description.
    t.op_params[0] = 16;
    EXPECT_STREQ(ovra_op_desc(&t), "GELU_ERF");
    t.op = OVRA_OP_GLU;
    t.op_params[0] = 3;
    EXPECT_STREQ(ovra_op_desc(&t), "SWIGLU_OAI");
    t.op = OVRA_OP_MUL_MAT;
    EXPECT_STREQ(ovra_op_desc(&t), "MUL_MAT");
    EXPECT_DEATH(ovra_get_unary_op(&t), "OVRA_ASSERT\\(tensor->op == OVRA_OP_UNARY\\) failed");
    EXPECT_DEATH(ovra_get_glu_op(&t), "OVRA_ASSERT\\(tensor->op == OVRA_OP_GLU\\) failed");
}

static uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
static float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

TEST(Half, KnownValues) {
    EXPECT_EQ(ovra_fp16_to_fp32(0x3C00), 1.0f);
    EXPECT_EQ(ovra_fp32_to_fp16(1.0f), 0x3C00);
    EXPECT_TRUE(std::isinf(ovra_fp16_to_fp32(0x7C00)));
    EXPECT_EQ(ovra_fp32_to_fp16(INFINITY), 0x7C00);
    // The smallest subnormal half. 65520 on the next line lies midway between 65504, the largest
    // finite half, and 65536, and the tie goes up to infinity.
    EXPECT_EQ(ovra_fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(ovra_fp32_to_fp16(65520.0f), 0x7C00);
    EXPECT_EQ(ovra_fp32_to_fp16(NAN), 0x7E00);
    EXPECT_EQ(ovra_fp32_to_fp16(-NAN), 0xFE00);
    // This NaN has only its lowest payload bit set, which the narrower format cannot hold; without
    // the quiet bit the result would be 0x7C00, infinity.
    EXPECT_EQ(ovra_fp32_to_fp16(from_bits(0x7F800001)), 0x7E00);
}

TEST(BF16, KnownValues) {
    EXPECT_EQ(ovra_fp32_to_bf16(1.0f), 0x3F80);
    EXPECT_EQ(ovra_fp32_to_bf16(from_bits(0x3F808000)), 0x3F80); // tie, even mantissa stays
    EXPECT_EQ(ovra_fp32_to_bf16(from_bits(0x3F818000)), 0x3F82); // tie, odd rounds up
    EXPECT_EQ(ovra_fp32_to_bf16(from_bits(0xFF800001)), 0xFFC0); // NaN keeps sign, becomes quiet
    EXPECT_EQ(ovra_fp32_to_bf16(from_bits(0x00000001)), 0x0000); // subnormal rounded, not flushed
    // 0x00018000 has 1 in the upper half and exactly half a step below it; the tie goes to the
    // even neighbour, 2.
    EXPECT_EQ(ovra_fp32_to_bf16(from_bits(0x00008000 | 0x00010000)), 0x0002);
    EXPECT_EQ(ovra_bf16_to_fp32(0x3F80), 1.0f);
}

// The row forms agree with the scalar forms, whatever the length.
TEST(Half, RowFormsMatchScalar) {
    const float src[5] = {0.1f, -2.5f, 65504.0f, 1e-7f, -0.0f};
    for (int n : {0, 1, 3, 4, 5}) {
        // Zeroed anew for each length, so that a write past n shows up: the loop below runs over
        // all five entries, not just the first n.
        uint16_t h[5] = {}, b[5] = {};
        float back_h[5] = {}, back_b[5] = {};
        ovra_fp32_to_fp16_row(src, h, n);
        ovra_fp32_to_bf16_row(src, b, n);
        ovra_fp16_to_fp32_row(h, back_h, n);
        ovra_bf16_to_fp32_row(b, back_b, n);
        for (int i = 0; i < 5; ++i) {
            if (i < n) {
                EXPECT_EQ(h[i], ovra_fp32_to_fp16(src[i]));
                EXPECT_EQ(b[i], ovra_fp32_to_bf16(src[i]));
                EXPECT_EQ(bits(back_h[i]), bits(ovra_fp16_to_fp32(h[i])));
                EXPECT_EQ(bits(back_b[i]), bits(ovra_bf16_to_fp32(b[i])));
            } else {
                EXPECT_EQ(h[i], 0);
                EXPECT_EQ(bits(back_h[i]), 0u);
            }
        }
    }
}

TEST(Context, PoolAccounting) {
    // A zero-sized pool is 16 bytes: the first tensor does not fit.
    EXPECT_DEATH(
        {
            Ctx c(0, true);
            ovra_new_tensor_1d(c, OVRA_TYPE_F32, 1);
        },
        death_match::re("not enough space in the context's memory pool \\(needed 368, available 16\\)(.|\n)*"
                        "OVRA_ASSERT\\(obj_new\\) failed"));

    // Room for exactly ten tensors without data: 10 * 368 = 3680 bytes. Each takes a 32-byte
    // object header, which is why the first tensor starts at offset 32, and 336 bytes for the
    // tensor itself.
    Ctx c(10 * ovra_tensor_overhead(), true);
    EXPECT_EQ(ovra_tensor_overhead(), 368u);
    char* base = static_cast<char*>(ovra_get_mem_buffer(c));
    ovra_tensor* a = ovra_new_tensor_4d(c, OVRA_TYPE_F32, 1000, 1000, 3, 2);
    ovra_tensor* b = ovra_new_tensor_1d(c, OVRA_TYPE_Q4_0, 64);
    EXPECT_EQ((char*)a - base, 32);
    EXPECT_EQ((char*)b - (char*)a, 368);
    EXPECT_EQ(a->data, nullptr);

    LogCapture log;
    ovra_context* full = c;
    // Starts at 2, as a and b already took two of the ten places. The object after that needs 3680
    // + 32 + 16 = 3728 bytes, so it gets a warning and null instead of an abort.
    for (int i = 2; i < 10; ++i) ovra_new_tensor_1d(full, OVRA_TYPE_F32, 1);
    EXPECT_EQ(ovra_new_object(full, OVRA_OBJECT_TYPE_TENSOR, 16), nullptr);
    EXPECT_EQ(log.text, "ovra_new_object: not enough space in the context's memory pool (needed 3728, available 3680)\n");
    ASSERT_EQ(log.levels.size(), 1u);
    EXPECT_EQ(log.levels[0], OVRA_LOG_LEVEL_WARN);

    ovra_reset(c);
    EXPECT_EQ(ovra_get_first_tensor(c), nullptr);
    ovra_tensor* again = ovra_new_tensor_1d(c, OVRA_TYPE_F32, 1);
    EXPECT_EQ((char*)again - base, 32);
}

TEST(Context, AllocatingAndCallerPool) {
    Ctx c(4096);
    ovra_tensor* t = ovra_new_tensor_2d(c, OVRA_TYPE_F32, 3, 5);
    EXPECT_EQ((char*)t->data, (char*)t + OVRA_TENSOR_SIZE);
    ovra_tensor* e = ovra_new_tensor_2d(c, OVRA_TYPE_F32, 0, 5);
    EXPECT_EQ(e->data, nullptr);
    EXPECT_EQ((char*)e - (char*)t, OVRA_TENSOR_SIZE + 64 + OVRA_OBJECT_SIZE); // 60 data bytes padded to 64

    alignas(64) static char pool[1001];
    // A pool handed in by the caller is reported with its size unrounded, though 1001 is no
    // multiple of the alignment. The array is static, so the lambda below reaches it without a
    // capture.
    Ctx own(1001, true, pool);
    EXPECT_EQ(ovra_get_mem_size(own), 1001u);
    auto misaligned = [] { Ctx bad(100, true, pool + 8); };
    EXPECT_DEATH(misaligned(),
                 "OVRA_ASSERT\\(\\(\\(uintptr_t\\) \\(ctx->mem_buffer\\)\\)%OVRA_MEM_ALIGN == 0\\) failed");
}

TEST(Context, AssertionLineFormat) {
    // The file part is the library-relative path without extension.
    EXPECT_DEATH(
        {
            Ctx c(1024);
            ovra_new_tensor_1d(c, (ovra_type)44, 1);
        },
        death_match::re("^ovra/src/ovra:[0-9]+: OVRA_ASSERT\\(type >= 0 && type < OVRA_TYPE_COUNT\\) failed\n"));
    // Kept out of the macro, where the commas inside the braces of ne would be taken as separators
    // of macro arguments.
    auto five_dims = [] {
        Ctx c(1024);
        const int64_t ne[5] = {1, 1, 1, 1, 1};
        ovra_new_tensor(c, OVRA_TYPE_F32, 5, ne);
    };
    EXPECT_DEATH(five_dims(),
        "OVRA_ASSERT\\(n_dims >= 1 && n_dims <= OVRA_MAX_DIMS\\) failed");
    // (INT64_MAX / 2) * 2 * 2 does not fit in int64_t. The check divides the limit instead of
    // multiplying the sizes, so it needs no overflowing product.
    EXPECT_DEATH(
        {
            Ctx c(1024, true);
            ovra_new_tensor_3d(c, OVRA_TYPE_F32, INT64_MAX / 2, 2, 2);
        },
        "OVRA_ASSERT\\(INT64_MAX / ne\\[i\\] > current_nelements\\) failed");
    // Messages longer than the buffer are cut but still end the line.
    std::string longfmt(3000, 'x');
    // The range allows for a buffer of about 2 KB: part of the 3000 characters is lost, but the
    // newline is there. The file name appears as f, without its extension.
    EXPECT_DEATH(ovra_abort("f.cpp", 7, "%s", longfmt.c_str()), death_match::re("^f:7: x{2000,2047}\n$"));
}

TEST(Context, NamesAndLookup) {
    Ctx c(16 * 1024, true);
    ovra_tensor* a = ovra_new_tensor_1d(c, OVRA_TYPE_F32, 4);
    ovra_tensor* b = ovra_new_tensor_1d(c, OVRA_TYPE_F32, 8);
    ovra_new_graph_custom(c, 4, false); // graph objects are skipped
    ovra_tensor* d = ovra_new_tensor_1d(c, OVRA_TYPE_F32, 2);
    ovra_set_name(a, "w");
    ovra_set_name(b, "w");
    // Names hold 63 characters plus the terminator. When formatting, the 70 letters alone fill
    // that, so the tail is dropped.
    std::string seventy(70, 'n');
    ovra_set_name(d, seventy.c_str());
    EXPECT_EQ(std::string(d->name), std::string(63, 'n'));
    ovra_format_name(d, "%s-%s", seventy.c_str(), "tail");
    EXPECT_EQ(std::string(d->name), std::string(63, 'n'));
    EXPECT_EQ(ovra_get_tensor(c, "w"), a);
    EXPECT_EQ(ovra_get_tensor(c, "x"), nullptr);
    EXPECT_EQ(ovra_get_next_tensor(c, b), d);
    EXPECT_EQ(ovra_get_next_tensor(c, d), nullptr);
    EXPECT_EQ(ovra_get_max_tensor_size(c), 32u);

    ovra_tensor* v = ovra_view_1d(c, a, 2, 4);
    // Marking a view as output marks its source as well. Input is different: v carries the VIEW
    // operation, and only a tensor with no operation may be an input.
    ovra_set_output(v);
    EXPECT_TRUE(v->flags & OVRA_TENSOR_FLAG_OUTPUT);
    EXPECT_TRUE(a->flags & OVRA_TENSOR_FLAG_OUTPUT);
    ovra_set_input(a);
    EXPECT_TRUE(a->flags & OVRA_TENSOR_FLAG_INPUT);
    EXPECT_DEATH(ovra_set_input(v), "OVRA_ASSERT\\(tensor->op == OVRA_OP_NONE\\) failed");
}

TEST(Shapes, StridesAndBytes) {
    Ctx c(64 * 1024, true);
    ovra_tensor* q = ovra_new_tensor_2d(c, OVRA_TYPE_Q4_0, 64, 3);
    // One block of 32 elements is 18 bytes, so a row of 64 is two blocks or 36 bytes, and three
    // rows are 108. The last dimensions have size 1 and repeat that stride.
    EXPECT_EQ(q->nb[0], 18u);
    EXPECT_EQ(q->nb[1], 36u);
    EXPECT_EQ(q->nb[2], 108u);
    EXPECT_EQ(q->nb[3], 108u);
    EXPECT_EQ(ovra_nbytes(q), 108u);
    EXPECT_EQ(ovra_row_size(OVRA_TYPE_Q4_0, 64), 36u);

    ovra_tensor* e = ovra_new_tensor_2d(c, OVRA_TYPE_F32, 0, 5);
    ovra_tensor* e2 = ovra_new_tensor_1d(c, OVRA_TYPE_F32, 0);
    ovra_tensor* m = ovra_new_tensor_2d(c, OVRA_TYPE_F32, 3, 2);
    EXPECT_EQ(ovra_nbytes(e), 0u);
    EXPECT_TRUE(ovra_is_empty(e));
    EXPECT_TRUE(ovra_can_repeat(e, e2));
    EXPECT_FALSE(ovra_can_repeat(e, m));

    // Only sizes and strides are exchanged, no data moves. The extent is still 4 + 1 * 12 + 2 * 4
    // = 24 bytes, and the name is just the suffix because m has none.
    ovra_tensor* t = ovra_transpose(c, m);
    EXPECT_EQ(t->ne[0], 2);
    EXPECT_EQ(t->ne[1], 3);
    EXPECT_EQ(t->nb[0], 12u);
    EXPECT_EQ(t->nb[1], 4u);
    EXPECT_EQ(t->nb[2], 24u);
    EXPECT_EQ(t->nb[3], 24u);
    EXPECT_TRUE(ovra_is_transposed(t));
    EXPECT_TRUE(ovra_is_permuted(t));
    EXPECT_FALSE(ovra_is_contiguous(t));
    EXPECT_EQ(ovra_nbytes(t), 24u);
    EXPECT_STREQ(t->name, " (transposed)");
    EXPECT_EQ(t->op, OVRA_OP_TRANSPOSE);
    EXPECT_EQ(t->src[0], m);
    EXPECT_EQ(t->view_src, m);

    // Trailing dimensions of size 1 do not count, but one in the middle does, and a single element
    // still has one dimension.
    struct {
        int64_t ne[4];
        int n_dims;
    } dims[] = {{{5, 1, 1, 1}, 1}, {{5, 1, 2, 1}, 3}, {{1, 1, 1, 1}, 1}, {{1, 1, 1, 7}, 4}};
    for (auto& d : dims) {
        ovra_tensor* x = ovra_new_tensor(c, OVRA_TYPE_F32, 4, d.ne);
        EXPECT_EQ(ovra_n_dims(x), d.n_dims);
    }
}

TEST(Shapes, Contiguity) {
    ovra_tensor t;
    memset(&t, 0, sizeof(t));
    t.type = OVRA_TYPE_F32;
    const int64_t ne[4] = {4, 1, 3, 1};
    memcpy(t.ne, ne, sizeof(ne));
    t.nb[0] = 4;
    t.nb[1] = 999; // size-1 dimension: any stride
    t.nb[2] = 16;
    t.nb[3] = 48;
    EXPECT_TRUE(ovra_is_contiguous(&t));
    // With dimension 1 free, the expected nb2 is nb1 * ne1.
    EXPECT_FALSE(ovra_is_contiguous_1(&t));
    t.nb[1] = 16;
    EXPECT_TRUE(ovra_is_contiguous_1(&t));
    // Rows of 16 bytes now start 20 bytes apart: whole rows are still dense, the tensor is not.
    // With nb[0] at 8 the gaps are between elements too, so the 12 floats, 48 bytes, spread over 4
    // + 3 * 8 + 2 * 20 = 68.
    t.nb[2] = 20;
    EXPECT_FALSE(ovra_is_contiguous(&t));
    EXPECT_TRUE(ovra_is_contiguous_rows(&t));
    t.nb[0] = 8;
    EXPECT_FALSE(ovra_is_contiguous_rows(&t));
    EXPECT_FALSE(ovra_is_contiguously_allocated(&t));
}

TEST(Views, OffsetsBoundsAndPermute) {
    Ctx c(64 * 1024);
    ovra_tensor* a = ovra_new_tensor_2d(c, OVRA_TYPE_F32, 8, 4);
    ovra_set_name(a, "a");
    // Rows keep the parent's stride of 32 bytes and begin at byte 16, its fifth column. The view
    // of this view adds 8, giving 24, and refers to a itself, not to v1.
    ovra_tensor* v1 = ovra_view_2d(c, a, 4, 4, a->nb[1], 16);
    ovra_tensor* v2 = ovra_view_1d(c, v1, 2, 8);
    EXPECT_EQ(v2->view_src, a);
    EXPECT_EQ(v2->view_offs, 24u);
    EXPECT_EQ((char*)v2->data, (char*)a->data + 24);
    EXPECT_STREQ(v1->name, "a (view)");
    size_t off;
    memcpy(&off, v1->op_params, sizeof(off));
    EXPECT_EQ(off, 16u);
    EXPECT_EQ(v1->op, OVRA_OP_VIEW);

    ovra_view_1d(c, a, 0, 4096); // empty views are never bound-checked
    // 30 floats from byte 16 end at 30 * 4 + 16 = 136, past the 128 bytes of a.
    EXPECT_DEATH(ovra_view_1d(c, a, 30, 16),
                 "OVRA_ASSERT\\(view_src == NULL \\|\\| view_size == 0 \\|\\| view_size \\+ view_offs <= "
                 "ovra_nbytes\\(view_src\\)\\) failed");

    ovra_tensor* t = ovra_transpose(c, a);
    // A plain 1D view of a transposed tensor passes. With an explicit row stride, as below, the
    // elements must lie next to each other, but here they are 32 bytes apart.
    ovra_view_1d(c, t, 4, 0);
    EXPECT_DEATH(ovra_view_2d(c, t, 2, 2, 32, 0),
                 "OVRA_ASSERT\\(nb == NULL \\|\\| a->nb\\[0\\] == ovra_type_size\\(a->type\\)\\) failed");

    ovra_tensor* b = ovra_new_tensor_3d(c, OVRA_TYPE_F32, 2, 3, 5);
    ovra_set_name(b, "b");
    // Sizes and strides move together: 2x3x5 becomes 2x5x3 over the same data. The axes are kept
    // in op_params; they must be in range and distinct.
    ovra_tensor* p = ovra_permute(c, b, 0, 2, 1, 3);
    EXPECT_EQ(p->ne[1], 5);
    EXPECT_EQ(p->ne[2], 3);
    EXPECT_EQ(p->nb[1], b->nb[2]);
    EXPECT_EQ(p->nb[2], b->nb[1]);
    EXPECT_STREQ(p->name, "b (permuted)");
    EXPECT_EQ(p->op_params[1], 2);
    EXPECT_DEATH(ovra_permute(c, b, 0, 1, 1, 1), "OVRA_ASSERT\\(axis1 != axis2\\) failed");
    EXPECT_DEATH(ovra_permute(c, b, 0, 0, 1, 1), "OVRA_ASSERT\\(axis0 != axis1\\) failed");
    EXPECT_DEATH(ovra_permute(c, b, 4, 0, 1, 2), "OVRA_ASSERT\\(axis0 >= 0 && axis0 < OVRA_MAX_DIMS\\) failed");

    ovra_tensor* r = ovra_reshape_2d(c, b, 6, 5);
    EXPECT_STREQ(r->name, "b (reshaped)");
    EXPECT_EQ(r->nb[1], 24u);
    EXPECT_DEATH(ovra_reshape_2d(c, p, 6, 5), "OVRA_ASSERT\\(ovra_is_contiguous\\(a\\)\\) failed");
    EXPECT_DEATH(ovra_reshape_2d(c, b, 6, 6), "OVRA_ASSERT\\(ovra_nelements\\(a\\) == ne0\\*ne1\\) failed");

    // Takes the permuted tensor that reshape refuses, because the result has memory of its own and
    // is not a view; the element count still has to agree, so 10 * 4 = 40 fails.
    ovra_tensor* ct = ovra_cont_2d(c, p, 10, 3);
    EXPECT_EQ(ct->op, OVRA_OP_CONT);
    EXPECT_EQ(ct->view_src, nullptr);
    EXPECT_NE(ct->data, nullptr);
    EXPECT_STREQ(ct->name, "b (permuted) (cont)");
    EXPECT_DEATH(ovra_cont_2d(c, p, 10, 4),
                 "OVRA_ASSERT\\(ovra_nelements\\(a\\) == \\(ne0\\*ne1\\*ne2\\*ne3\\)\\) failed");
}

// A source whose real extent is smaller than its packed size, as an outside
// caller builds it: rows repeated with a zero stride, or rows that overlap.
// Every form that views it whole keeps its strides and passes the bound check.
TEST(Views, SourcesSmallerThanTheirPackedSize) {
    Ctx c(64 * 1024);
    ovra_tensor* base = ovra_new_tensor_1d(c, OVRA_TYPE_F32, 6);
    struct source_case {
        const char* what;
        size_t nb1;
    };
    for (const source_case& sc : {source_case{"broadcast rows", 0}, source_case{"overlapping rows", 4}}) {
        SCOPED_TRACE(sc.what);
        // Three rows of 16 bytes: with stride 0 they cover 16 bytes, with stride 4 they cover 16 +
        // 2 * 4 = 24, just the size of base. Packed they would need 48, so a bound check on the
        // packed size would stop the valid views below.
        ovra_tensor* v = ovra_view_4d(c, base, 4, 3, 1, 1, sc.nb1, sc.nb1 * 3, sc.nb1 * 3, 0);
        ASSERT_LT(ovra_nbytes(v), size_t(4 * 3 * 4));
        const size_t nb[4] = {v->nb[0], v->nb[1], v->nb[2], v->nb[3]};
        ovra_tensor* x = ovra_new_tensor_2d(c, OVRA_TYPE_F32, 4, 3);
        ovra_tensor* rows = ovra_new_tensor_2d(c, OVRA_TYPE_F32, 4, 1);
        ovra_tensor* ids = ovra_new_tensor_1d(c, OVRA_TYPE_I64, 1);
        struct form {
            const char* name;
            ovra_tensor* t;
            bool swapped;  // dimensions 0 and 1 exchanged
        };
        const form forms[] = {
            {"view", ovra_view_tensor(c, v), false},
            {"transpose", ovra_transpose(c, v), true},
            {"permute", ovra_permute(c, v, 1, 0, 2, 3), true},
            {"copy", ovra_cpy(c, x, v), false},
            {"set_rows", ovra_set_rows(c, v, rows, ids), false},
            {"add in place", ovra_add_inplace(c, v, x), false},
            {"scale in place", ovra_scale_impl(c, v, 2.0f, 0.0f, true), false},
        };
        for (const form& f : forms) {
            SCOPED_TRACE(f.name);
            EXPECT_EQ(f.t->view_src, base);
            EXPECT_EQ(f.t->data, base->data);
            EXPECT_EQ(f.t->ne[0], f.swapped ? 3 : 4);
            EXPECT_EQ(f.t->nb[0], f.swapped ? nb[1] : nb[0]);
            EXPECT_EQ(f.t->nb[1], f.swapped ? nb[0] : nb[1]);
            EXPECT_EQ(f.t->nb[2], nb[2]);
            EXPECT_EQ(f.t->nb[3], nb[3]);
        }
    }
    // a whole view past the source's end still stops
    ovra_tensor* wide = ovra_view_1d(c, base, 4, 8);
    // Four floats from byte 8 end at 24, the size of base. Widening the finished view to six makes
    // it end at 32, and viewing it whole must fail.
    wide->ne[0] = 6;
    EXPECT_DEATH(ovra_view_tensor(c, wide),
                 "OVRA_ASSERT\\(view_src == NULL \\|\\| view_size == 0 \\|\\| view_size \\+ view_offs <= "
                 "ovra_nbytes\\(view_src\\)\\) failed");
}

TEST(Logging, StackAndHeapPaths) {
    LogCapture log;
    // 127 characters and the terminator fill 128 bytes, 128 is the first length beyond; the text
    // must arrive whole on both sides.
    std::string s127(127, 'a'), s128(128, 'b'), s500(500, 'c');
    for (const std::string* s : {&s127, &s128, &s500}) {
        log.text.clear();
        ovra_log_internal(OVRA_LOG_LEVEL_INFO, "%s", s->c_str());
        EXPECT_EQ(log.text, *s);
    }
    // A null format logs nothing: levels still has one entry for each of the three strings above,
    // as only text is cleared in between.
    ovra_log_internal(OVRA_LOG_LEVEL_INFO, nullptr);
    EXPECT_EQ(log.levels.size(), 3u);
}

TEST(Memory, ZeroSizeAndFailure) {
    LogCapture log;
    EXPECT_EQ(ovra_malloc(0), nullptr);
    EXPECT_EQ(log.text, "Behavior may be unexpected when allocating 0 bytes for ovra_malloc!\n");
    log.text.clear();
    EXPECT_EQ(ovra_calloc(0, 4), nullptr);
    EXPECT_EQ(log.text, "Behavior may be unexpected when allocating 0 bytes for ovra_calloc!\n");
    void* p = ovra_aligned_malloc(100);
    EXPECT_EQ((uintptr_t)p % 64, 0u);
    ovra_aligned_free(p);
}

TEST(Memory, AllocationFailureAborts) {
    // An impossible size ends in the allocation message and "fatal error".
    EXPECT_DEATH(ovra_malloc(SIZE_MAX / 2), death_match::re("ovra_malloc: failed to allocate .* MB\n(.|\n)*fatal error"));
}

TEST(Timer, Monotonic) {
    ovra_time_init();
    ovra_time_init();
    const int64_t us0 = ovra_time_us();
    const int64_t ms0 = ovra_time_ms();
    EXPECT_GE(us0, 0);
    EXPECT_GE(ms0, 0);
    EXPECT_GE(ovra_time_us(), us0);
    EXPECT_NEAR((double)ovra_time_us() / 1000.0, (double)ovra_time_ms(), 2.0);
}

TEST(Files, Utf8PathsAndGuids) {
    std::string dir = testing::TempDir();
    std::string path = dir + "/t\xC3\xA9st-\xE2\x82\xAC.bin";
    FILE* f = ovra_fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("x", f);
    fclose(f);
    f = ovra_fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), 'x');
    fclose(f);
    remove(path.c_str());
    EXPECT_EQ(ovra_fopen((dir + "/missing-file").c_str(), "rb"), nullptr);

    // One character of each UTF-8 length, from one to four bytes. Where wchar_t has 16 bits the
    // last becomes a surrogate pair, in the literal as well.
    wchar_t* w = ovra_mbstowcs("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::wstring(w), std::wstring(L"a\u00e9\u20ac\U0001F3B5"));
    free(w);
    // Cleared first, so that EINVAL is known to come from this call: \xC3 opens a two-byte
    // sequence, and the parenthesis is no continuation byte.
    errno = 0;
    EXPECT_EQ(ovra_mbstowcs("bad \xC3("), nullptr);
    EXPECT_EQ(errno, EINVAL);

    ovra_guid g1 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ovra_guid g2;
    memcpy(g2, g1, sizeof(g1));
    EXPECT_TRUE(ovra_guid_matches(&g1, &g2));
    // Differs in the last byte only, so a comparison that stopped early would miss it.
    g2[15] = 0;
    EXPECT_FALSE(ovra_guid_matches(&g1, &g2));
}

// ACC, SET, ADD of quantised operands, ADD_ID, REPEAT, REPEAT_BACK and
// CONCAT against plain references, with their bound checks and refusals.
#include "ops_test_util.h"

using namespace ops_test;

namespace {

class CombineCpu : public ::testing::Test {
protected:
    void SetUp() override {
        ovra_cpu_init();
        use_threadsafe_death_tests();
    }
};

ovra_tensor* view_node(arena& a, ovra_op op, ovra_tensor* base, ovra_tensor* vals, int32_t nb1, int32_t offset,
                       bool inplace) {
    ovra_tensor* n = inplace ? ovra_view_tensor(a.ctx, base) : a.tensor(base->type, {base->ne[0], base->ne[1], base->ne[2], base->ne[3]});
    n->op = op;
    n->src[0] = base;
    n->src[1] = vals;
    const int32_t p[5] = {nb1, nb1 * (int32_t)vals->ne[1], nb1 * (int32_t)(vals->ne[1] * vals->ne[2]), offset, inplace ? 1 : 0};
    memcpy(n->op_params, p, sizeof(p));
    return n;
}

} // namespace

// 4x4 base, a (2, 3) block at element 1 of rows 0..2 (nb1 = 16, offset = 4).
TEST_F(CombineCpu, AccumulateIntoView) {
    for (bool inplace : {false, true}) {
        arena a;
        ovra_tensor* base = a.tensor(OVRA_TYPE_F32, {4, 4});
        for_each_index(base, [&](int64_t i0, int64_t i1, int64_t, int64_t) { put<float>(base, (float)(i0 + 4 * i1), i0, i1); });
        const std::vector<float> before = values<float>(base);
        ovra_tensor* v = a.tensor(OVRA_TYPE_F32, {2, 3});
        load<float>(v, {100, 200, 300, 400, 500, 600});
        ovra_tensor* n = view_node(a, OVRA_OP_ACC, base, v, 16, 4, inplace);
        run(a, n, 3);
        for (int64_t r = 0; r < 4; ++r) {
            for (int64_t c = 0; c < 4; ++c) {
                float want = before[(size_t)(c + 4 * r)];
                if (r < 3 && (c == 1 || c == 2)) want += get<float>(v, c - 1, r);
                EXPECT_EQ(get<float>(n, c, r), want) << c << "," << r;
                if (!inplace) {
                    EXPECT_EQ(get<float>(base, c, r), before[(size_t)(c + 4 * r)]);
                }
            }
        }
        if (inplace) {
            EXPECT_EQ(n->data, base->data);
        }
    }
}

TEST_F(CombineCpu, SetIntoViewCopiesBits) {
    arena a;
    ovra_tensor* base = a.tensor(OVRA_TYPE_I32, {6, 3});
    for_each_index(base, [&](int64_t i0, int64_t i1, int64_t, int64_t) { put<int32_t>(base, (int32_t)(i0 + 10 * i1), i0, i1); });
    ovra_tensor* v = a.tensor(OVRA_TYPE_I32, {3, 2});
    load<int32_t>(v, {(int32_t)0x7FC00001, -1, INT32_MIN, 7, (int32_t)0xFF800000, 0});
    ovra_tensor* n = view_node(a, OVRA_OP_SET, base, v, 24, 8, false);
    run(a, n, 2);
    for (int64_t r = 0; r < 3; ++r) {
        for (int64_t c = 0; c < 6; ++c) {
            const int32_t want = (r >= 2 || c < 2 || c > 4) ? (int32_t)(c + 10 * r) : get<int32_t>(v, c - 2, r);
            EXPECT_EQ(get<int32_t>(n, c, r), want) << c << "," << r;
        }
    }
    // F32 through the word copy, in place.
    ovra_tensor* fb = a.tensor(OVRA_TYPE_F32, {4, 2});
    fill_value(fb, 1.0f);
    ovra_tensor* fv = a.tensor(OVRA_TYPE_F32, {4});
    load<float>(fv, {-0.0f, NAN, 3.0f, 4.0f});
    ovra_tensor* fn = view_node(a, OVRA_OP_SET, fb, fv, 16, 16, true);
    run(a, fn, 1);
    EXPECT_EQ(values<uint32_t>(fb), (std::vector<uint32_t>{bits_of(1), bits_of(1), bits_of(1), bits_of(1), 0x80000000u,
                                                           bits_of(NAN), bits_of(3), bits_of(4)}));
}

TEST_F(CombineCpu, ViewBoundsAreChecked) {
    arena a;
    ovra_tensor* base = a.tensor(OVRA_TYPE_F32, {4, 4});
    fill_value(base, 0.0f);
    ovra_tensor* v = a.tensor(OVRA_TYPE_F32, {1});
    fill_value(v, 1.0f);
    // The view's only element would start exactly at the end of the tensor.
    EXPECT_DEATH(run(a, view_node(a, OVRA_OP_ACC, base, v, 16, 64, false), 2),
                 "OVRA_ASSERT\\(offset \\+ \\(ne10 == 0 \\? 0 : ne10-1\\)\\*nb0 .* < ovra_nbytes\\(dst\\)\\) failed");
    EXPECT_DEATH(run(a, view_node(a, OVRA_OP_SET, base, v, 16, 64, false), 2), "OVRA_ASSERT\\(.*< ovra_nbytes\\(dst\\)\\) failed");
    ovra_tensor* h = a.tensor(OVRA_TYPE_F16, {4});
    EXPECT_DEATH(run(a, view_node(a, OVRA_OP_ACC, h, h, 8, 0, false), 1), "fatal error");
    EXPECT_DEATH(run(a, view_node(a, OVRA_OP_SET, h, h, 8, 0, false), 1), "fatal error");
}

TEST_F(CombineCpu, QuantisedAddition) {
    arena a;
    for (ovra_type t : {OVRA_TYPE_IQ2_XXS, OVRA_TYPE_Q8_1, OVRA_TYPE_Q8_K}) {
        ovra_tensor* q = a.tensor(t, {256});
        memset(q->data, 0, ovra_nbytes(q));
        ovra_tensor* f = a.tensor(OVRA_TYPE_F32, {256});
        fill_value(f, 1.0f);
        ovra_tensor* n = ovra_add(a.ctx, q, f);
        EXPECT_FALSE(ovra_cpu_ops_supports(n)) << ovra_type_name(t);
        EXPECT_DEATH(run(a, n, 2), "fatal error") << ovra_type_name(t);
    }
    if (ovra_get_type_traits_cpu(OVRA_TYPE_Q8_0)->from_float == nullptr ||
        ovra_get_type_traits(OVRA_TYPE_Q8_0)->to_float == nullptr) {
        GTEST_SKIP() << "Q8_0 row routines not linked in";
    }
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {64, 3});
    std::mt19937 rng(2);
    fill_uniform(x, rng, -2, 2);
    ovra_tensor* q = a.tensor(OVRA_TYPE_Q8_0, {64, 3});
    run(a, ovra_cpy(a.ctx, x, q), 2);
    ovra_tensor* y = a.tensor(OVRA_TYPE_F32, {64, 3});
    fill_uniform(y, rng, -1, 1);
    ovra_tensor* sum = ovra_add(a.ctx, q, y);
    EXPECT_TRUE(ovra_cpu_ops_supports(sum));
    run(a, sum, 3);
    ovra_tensor* back = a.tensor(OVRA_TYPE_F32, {64, 3});
    run(a, ovra_cpy(a.ctx, sum, back), 1);
    for_each_index(back, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
        EXPECT_NEAR(get<float>(back, i0, i1), get<float>(x, i0, i1) + get<float>(y, i0, i1), 0.06f);
    });
}

// ids [-1, 2]: row 0 is copied, row 1 gains bias row 2.
TEST_F(CombineCpu, IndexedAdd) {
    arena a;
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {4, 2});
    load<float>(x, {1, 2, 3, 4, 5, 6, 7, 8});
    ovra_tensor* bias = a.tensor(OVRA_TYPE_F32, {4, 3});
    load<float>(bias, {10, 20, 30, 40, 50, 60, 70, 80, 0.5f, 0.25f, 0.125f, 1});
    ovra_tensor* ids = a.tensor(OVRA_TYPE_I32, {2, 1});
    load<int32_t>(ids, {-1, 2});
    ovra_tensor* n = ovra_add_id(a.ctx, x, bias, ids);
    run(a, n, 2);
    EXPECT_EQ(values<float>(n), (std::vector<float>{1, 2, 3, 4, 5.5f, 6.25f, 7.125f, 9}));

    for (int32_t bad : {3, -2}) {
        load<int32_t>(ids, {0, bad});
        EXPECT_DEATH(run(a, ovra_add_id(a.ctx, x, bias, ids), 2),
                     "OVRA_ASSERT\\(i11 == -1 \\|\\| \\(i11 >= 0 && i11 < ne11\\)\\) failed");
    }
    ovra_tensor* xb = a.tensor(OVRA_TYPE_BF16, {4, 2});
    EXPECT_DEATH(run(a, ovra_add_id(a.ctx, xb, bias, ids), 1), "unsupported type for ovra_compute_forward_add_id: bf16");
}

TEST_F(CombineCpu, RepeatTilesBits) {
    arena a;
    for (ovra_type t : {OVRA_TYPE_F16, OVRA_TYPE_I16, OVRA_TYPE_BF16}) {
        ovra_tensor* s = a.tensor(t, {2, 1});
        load<uint16_t>(s, {0x1234, 0xFFFF});
        ovra_tensor* n = ovra_repeat_4d(a.ctx, s, 4, 3, 1, 1);
        run(a, n, 3);
        for (int64_t r = 0; r < 3; ++r)
            EXPECT_EQ((std::vector<uint16_t>{get<uint16_t>(n, 0, r), get<uint16_t>(n, 1, r), get<uint16_t>(n, 2, r),
                                             get<uint16_t>(n, 3, r)}),
                      (std::vector<uint16_t>{0x1234, 0xFFFF, 0x1234, 0xFFFF}));
    }
    for (ovra_type t : {OVRA_TYPE_F32, OVRA_TYPE_I32}) {
        ovra_tensor* s = a.tensor(t, {3, 2, 1, 2});
        for_each_index(s, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            put<int32_t>(s, (int32_t)(i0 + 10 * i1 + 100 * i2 + 1000 * i3), i0, i1, i2, i3);
        });
        ovra_tensor* n = ovra_repeat_4d(a.ctx, s, 6, 4, 3, 2);
        run(a, n, 2);
        for_each_index(n, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            ASSERT_EQ(get<int32_t>(n, i0, i1, i2, i3), get<int32_t>(s, i0 % 3, i1 % 2, 0, i3 % 2));
        });
    }
    // One value a row spread across a row's width, bits as they are (a NaN payload too).
    for (ovra_type t : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
        const bool wide = t == OVRA_TYPE_F32;
        ovra_tensor* s = a.tensor(t, {1, 3, 2});
        const std::vector<uint32_t> bits = {0x7FC01234u, 0x80000000u, 0x3F800001u, 0xFF800000u, 0x00000001u, 0x7F7FFFFFu};
        for (int64_t r = 0; r < 6; ++r) {
            if (wide) put<uint32_t>(s, bits[(size_t)r], 0, r % 3, r / 3);
            else put<uint16_t>(s, (uint16_t)(bits[(size_t)r] >> 16 ^ bits[(size_t)r]), 0, r % 3, r / 3);
        }
        ovra_tensor* n = ovra_repeat_4d(a.ctx, s, 37, 6, 2, 1);
        run(a, n, 2);
        for_each_index(n, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
            if (wide) ASSERT_EQ(get<uint32_t>(n, i0, i1, i2), get<uint32_t>(s, 0, i1 % 3, i2));
            else ASSERT_EQ(get<uint16_t>(n, i0, i1, i2), get<uint16_t>(s, 0, i1 % 3, i2));
        });
    }
    ovra_tensor* f64 = a.tensor(OVRA_TYPE_F64, {2});
    EXPECT_DEATH(run(a, ovra_repeat_4d(a.ctx, f64, 4, 1, 1, 1), 1), "fatal error");
}

// (4, 3) back to (2, 1): each value sums six tiles, row by row and tile by
// tile; the values make any other order give another float.
TEST_F(CombineCpu, RepeatBackSumsInOrder) {
    arena a;
    ovra_tensor* g = a.tensor(OVRA_TYPE_F32, {4, 3});
    load<float>(g, {1e8f, 0, 1, 0.5f, -1e8f, 0, 1, 0.25f, 1, 0, 1, 0.125f});
    ovra_tensor* n = a.node(OVRA_OP_REPEAT_BACK, OVRA_TYPE_F32, {2, 1}, {g});
    fill_value(n, 42.0f);
    run(a, n, 4);
    EXPECT_EQ(get<float>(n, 0), 3.0f);
    EXPECT_EQ(get<float>(n, 1), 0.875f);
}

TEST_F(CombineCpu, ConcatAlongEachDimension) {
    std::mt19937 rng(9);
    for (int dim = 0; dim < 4; ++dim) {
        for (ovra_type t : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_I32}) {
            SCOPED_TRACE("dim " + std::to_string(dim) + " " + ovra_type_name(t));
            arena a;
            std::vector<int64_t> na = {5, 4, 3, 2}, nb = na;
            nb[(size_t)dim] = dim == 1 ? 37 : 2;
            ovra_tensor* x = a.tensor(t, na);
            ovra_tensor* y = a.tensor(t, nb);
            const size_t es = ovra_type_size(t);
            for (size_t i = 0; i < ovra_nbytes(x); ++i) static_cast<uint8_t*>(x->data)[i] = (uint8_t)rng();
            for (size_t i = 0; i < ovra_nbytes(y); ++i) static_cast<uint8_t*>(y->data)[i] = (uint8_t)rng();
            ovra_tensor* n = ovra_concat(a.ctx, x, y, dim);
            run(a, n, 3);
            for_each_index(n, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                int64_t j[4] = {i0, i1, i2, i3};
                const ovra_tensor* from = x;
                if (j[dim] >= x->ne[dim]) {
                    j[dim] -= x->ne[dim];
                    from = y;
                }
                ASSERT_EQ(memcmp(elem_ptr(n, i0, i1, i2, i3), elem_ptr(from, j[0], j[1], j[2], j[3]), es), 0);
            });
        }
    }
}

TEST_F(CombineCpu, ConcatOfStridedAndQuantisedSources) {
    arena a;
    // A transposed source walks element by element.
    ovra_tensor* m = a.tensor(OVRA_TYPE_F32, {3, 40});
    for_each_index(m, [&](int64_t i0, int64_t i1, int64_t, int64_t) { put<float>(m, (float)(i0 * 100 + i1), i0, i1); });
    ovra_tensor* mt = ovra_transpose(a.ctx, m);  // (40, 3)
    ovra_tensor* b = a.tensor(OVRA_TYPE_F32, {40, 2});
    fill_value(b, -1.0f);
    ovra_tensor* n = ovra_concat(a.ctx, mt, b, 1);
    run(a, n, 1);
    for (int64_t r = 0; r < 5; ++r)
        for (int64_t c = 0; c < 40; ++c) ASSERT_EQ(get<float>(n, c, r), r < 3 ? (float)(r * 100 + c) : -1.0f);

    // Two Q4_0 rows of 64 and 32 elements: three blocks, the third from src[1].
    ovra_tensor* q0 = a.tensor(OVRA_TYPE_Q4_0, {64, 2});
    ovra_tensor* q1 = a.tensor(OVRA_TYPE_Q4_0, {32, 2});
    for (size_t i = 0; i < ovra_nbytes(q0); ++i) static_cast<uint8_t*>(q0->data)[i] = (uint8_t)i;
    for (size_t i = 0; i < ovra_nbytes(q1); ++i) static_cast<uint8_t*>(q1->data)[i] = (uint8_t)(200 - i);
    ovra_tensor* qn = ovra_concat(a.ctx, q0, q1, 0);
    run(a, qn, 2);
    for (int64_t r = 0; r < 2; ++r) {
        EXPECT_EQ(memcmp(elem_ptr(qn, 0, r), elem_ptr(q0, 0, r), 36), 0);
        EXPECT_EQ(memcmp(static_cast<char*>(elem_ptr(qn, 0, r)) + 36, elem_ptr(q1, 0, r), 18), 0);
    }
    // The dimension word is range-checked.
    ovra_tensor* bad = a.node(OVRA_OP_CONCAT, OVRA_TYPE_F32, {2, 1}, {m, m});
    bad->op_params[0] = 4;
    EXPECT_DEATH(run(a, bad, 1), "OVRA_ASSERT\\(dim >= 0 && dim < 4\\) failed");
}

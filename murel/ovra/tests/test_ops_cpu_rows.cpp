// GET_ROWS, GET_ROWS_BACK and SET_ROWS: gathers with batching over every
// table type, the scatter-add gradient, scatters with broadcast indices and
// conversion, and the range checks on indices read from tensors.
#include "ops_test_util.h"

using namespace ops_test;

namespace {

// Each test gets an initialised CPU backend and the death test style set beforehand, which the
// refusal tests depend on.
class RowsCpu : public ::testing::Test {
protected:
    void SetUp() override {
        ovra_cpu_init();
        use_threadsafe_death_tests();
    }
};

// Builds the gather node directly. The result has the row width of the table followed by the three
// index dimensions, and it is F32 for all tables except I32 ones, whose integers are kept.
ovra_tensor* get_rows_node(arena& a, ovra_tensor* table, ovra_tensor* idx) {
    const ovra_type rt = table->type == OVRA_TYPE_I32 ? OVRA_TYPE_I32 : OVRA_TYPE_F32;
    return a.node(OVRA_OP_GET_ROWS, rt, {table->ne[0], idx->ne[0], idx->ne[1], idx->ne[2]}, {table, idx});
}

} // namespace

// Batched gather: index (i10, i11, i12) picks row r of matrix (i11, i12).
TEST_F(RowsCpu, GatherBatchedOverEveryPlainTableType) {
    for (ovra_type t : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16, OVRA_TYPE_I32}) {
        SCOPED_TRACE(ovra_type_name(t));
        arena a;
        ovra_tensor* table = a.tensor(t, {7, 5, 2, 3});
        for_each_index(table, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            // Each element encodes its own position, so a value taken from the wrong row or matrix
            // shows up: (6, 4, 1, 2) gives 2146. The factor 0.5 adds a fraction for the
            // floating-point types.
            const float v = (float)(i0 + 10 * i1 + 100 * i2 + 1000 * i3) * (t == OVRA_TYPE_I32 ? 1.0f : 0.5f);
            if (t == OVRA_TYPE_I32) {
                put<int32_t>(table, (int32_t)v, i0, i1, i2, i3);
            } else {
                set_f32(table, v, i0, i1, i2, i3);
            }
        });
        // Dimensions 1 and 2 of the indices, 2 and 3, must match dimensions 2 and 3 of the table,
        // since each index plane addresses its own matrix.
        ovra_tensor* idx = a.tensor(OVRA_TYPE_I32, {4, 2, 3});
        for_each_index(idx, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
            // The rows come out of order and differ between planes: for i1 = 1 and i2 = 2 they are
            // 0, 3, 1, 4. Using the indices of another plane would therefore be noticed.
            put<int32_t>(idx, (int32_t)((i0 * 3 + i1 + 2 * i2) % 5), i0, i1, i2);
        });
        ovra_tensor* out = get_rows_node(a, table, idx);
        run(a, out, 3);
        for_each_index(out, [&](int64_t i0, int64_t i10, int64_t i11, int64_t i12) {
            const int32_t r = get<int32_t>(idx, i10, i11, i12);
            if (t == OVRA_TYPE_I32) {
                ASSERT_EQ(get<int32_t>(out, i0, i10, i11, i12), get<int32_t>(table, i0, r, i11, i12));
            } else {
                // The expected value is read back from the table, not recomputed, because the
                // narrow types may have rounded it when it was stored.
                ASSERT_EQ(get<float>(out, i0, i10, i11, i12), get_f32(table, i0, r, i11, i12));
            }
        });
    }
}

TEST_F(RowsCpu, GatherOverManyThreadsAndBitsOfIntegers) {
    // 2^18 result elements plan all threads.
    arena a;
    ovra_tensor* table = a.tensor(OVRA_TYPE_I32, {512, 16});
    std::mt19937 rng(5);
    // Full 32-bit random integers: a copy that went through float would keep about 24 bits and
    // fail the byte comparison below.
    for_each_index(table, [&](int64_t i0, int64_t i1, int64_t, int64_t) { put<int32_t>(table, (int32_t)rng(), i0, i1); });
    ovra_tensor* idx = a.tensor(OVRA_TYPE_I32, {512});
    for (int64_t i = 0; i < 512; ++i) put<int32_t>(idx, (int32_t)((i * 7) % 16), i);
    ovra_tensor* out = get_rows_node(a, table, idx);
    // Confirms that the plan really uses four threads, since otherwise the test could pass without
    // covering the split at all.
    ASSERT_EQ(ovra_get_n_tasks(out, 4), 4);
    run(a, out, 4, false);
    for (int64_t i = 0; i < 512; ++i) {
        ASSERT_EQ(memcmp(elem_ptr(out, 0, i), elem_ptr(table, 0, (i * 7) % 16), 512 * 4), 0) << i;
    }
}

// Fewer indices than threads: the threads share each row by bytes, including
// rows too narrow to give every thread a part.
TEST_F(RowsCpu, GatherSplitsRowsWhenIndicesAreFewerThanThreads) {
    // One gather: the row width in elements, the number of indices and the thread count.
    struct gather_case {
        int64_t width, n_idx;
        int n_threads;
    };
    // The cases cover one row cut evenly, widths that do not divide by the thread count, and a row
    // of just 5 floats, or 20 bytes, for four threads.
    for (const gather_case& c : {gather_case{1000, 1, 4}, gather_case{1003, 2, 3}, gather_case{5, 1, 4},
                                 gather_case{40, 3, 4}}) {
        SCOPED_TRACE(std::to_string(c.width) + " wide, " + std::to_string(c.n_idx) + " rows");
        arena a;
        ovra_tensor* table = a.tensor(OVRA_TYPE_F32, {c.width, 6});
        std::mt19937 rng(9);
        for_each_index(table, [&](int64_t i0, int64_t i1, int64_t, int64_t) { set_f32(table, (float)rng(), i0, i1); });
        ovra_tensor* idx = a.tensor(OVRA_TYPE_I32, {c.n_idx});
        // Picks rows 5, 3 and 1 in turn, which stays inside the table's 6 rows for up to three
        // indices.
        for (int64_t i = 0; i < c.n_idx; ++i) put<int32_t>(idx, (int32_t)(5 - 2 * i), i);
        ovra_tensor* out = get_rows_node(a, table, idx);
        // The table values come from an unsigned generator and are never negative, so a part of a
        // row that no thread wrote stays visible as -1.
        fill_value(out, -1.0f);
        run(a, out, c.n_threads);
        for (int64_t i = 0; i < c.n_idx; ++i) {
            ASSERT_EQ(memcmp(elem_ptr(out, 0, i), elem_ptr(table, 0, 5 - 2 * i), (size_t)c.width * 4), 0) << i;
        }
    }
}

TEST_F(RowsCpu, GatherDequantisesQuantisedRows) {
    if (ovra_get_type_traits(OVRA_TYPE_Q8_0)->to_float == nullptr) GTEST_SKIP() << "Q8_0 dequantiser not linked in";
    arena a;
    // Q8_0 block: half scale d, then 32 signed bytes; value = d * q.
    ovra_tensor* table = a.tensor(OVRA_TYPE_Q8_0, {64, 3});
    for (int64_t r = 0; r < 3; ++r) {
        for (int b = 0; b < 2; ++b) {
            // A block is 2 + 32 = 34 bytes and a row of 64 values has two of them, so the second
            // starts 34 bytes into the row.
            uint8_t* blk = static_cast<uint8_t*>(table->data) + r * table->nb[1] + b * 34;
            // The scale differs for each row and block, which exposes a scale taken from the wrong
            // block. The scales are 0.25 times small integers, exact in half precision, so the
            // results can be compared exactly.
            const uint16_t d = ovra_fp32_to_fp16(0.25f * (float)(r + 1) * (float)(b + 1));
            memcpy(blk, &d, 2);
            for (int j = 0; j < 32; ++j) blk[2 + j] = (uint8_t)(int8_t)(j - 16);
        }
    }
    ovra_tensor* idx = a.tensor(OVRA_TYPE_I32, {2});
    load<int32_t>(idx, {2, 0});
    ovra_tensor* out = get_rows_node(a, table, idx);
    run(a, out, 2);
    for (int64_t k = 0; k < 2; ++k) {
        const int64_t r = k == 0 ? 2 : 0;
        for (int64_t j = 0; j < 64; ++j) {
            // Element 40 of the first result row comes from row 2, block 1, with q = 40 - 32 - 16
            // = -8, giving 0.25 * 3 * 2 * -8 = -12.
            EXPECT_EQ(get<float>(out, j, k), 0.25f * (float)(r + 1) * (float)(j / 32 + 1) * (float)(j % 32 - 16));
        }
    }
}

TEST_F(RowsCpu, GatherRefusesBadIndicesAndTypes) {
    arena a;
    ovra_tensor* table = a.tensor(OVRA_TYPE_F32, {4, 3});
    fill_value(table, 1.0f);
    // The values just below and just above the valid range 0 to 2, and the most negative integer.
    // Each comes second, after a valid index, so checking the first one alone would not be enough.
    for (int32_t bad : {-1, 3, INT32_MIN}) {
        ovra_tensor* idx = a.tensor(OVRA_TYPE_I32, {2});
        load<int32_t>(idx, {0, bad});
        EXPECT_DEATH(run(a, get_rows_node(a, table, idx), 2), "OVRA_ASSERT\\(i01 >= 0 && i01 < ne01\\) failed") << bad;
    }
    ovra_tensor* idx = a.tensor(OVRA_TYPE_I32, {1});
    load<int32_t>(idx, {0});
    for (ovra_type t : {OVRA_TYPE_Q8_1, OVRA_TYPE_Q8_K, OVRA_TYPE_I16, OVRA_TYPE_F64}) {
        ovra_tensor* q = a.tensor(t, {256, 1});
        memset(q->data, 0, ovra_nbytes(q));
        EXPECT_DEATH(run(a, get_rows_node(a, q, idx), 1), "fatal error") << ovra_type_name(t);
    }
    // The support query has to agree with what the kernel does: no for a type it refuses, yes for
    // one it accepts.
    EXPECT_FALSE(ovra_cpu_ops_supports(get_rows_node(a, a.tensor(OVRA_TYPE_Q8_1, {32}), idx)));
    EXPECT_TRUE(ovra_cpu_ops_supports(get_rows_node(a, table, idx)));
}

// Indices [2, 0, 2]: row 2 = g0 + g2 (in that order), row 0 = g1, others zero.
TEST_F(RowsCpu, GradientScatterAddsRepeatedRows) {
    for (ovra_type t : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
        arena a;
        ovra_tensor* g = a.tensor(t, {5, 3});
        // In column 0 the three gradient rows hold 0.5, 1 and 1.5, so result row 2 gets 0.5 + 1.5
        // = 2 and row 0 gets 1. These are exact in F16, so the sums compare exactly.
        for_each_index(g, [&](int64_t i0, int64_t i1, int64_t, int64_t) { set_f32(g, (float)(i0 + 1) * (float)(i1 + 1) * 0.5f, i0, i1); });
        ovra_tensor* idx = a.tensor(OVRA_TYPE_I32, {3});
        load<int32_t>(idx, {2, 0, 2});
        ovra_tensor* out = a.node(OVRA_OP_GET_ROWS_BACK, OVRA_TYPE_F32, {5, 4}, {g, idx});
        // The operation adds into its result, so it must clear it first. With this preset, a
        // missing clear would leave 100 instead of 1 in column 0 of row 0, and 99 in the rows no
        // index names.
        for_each_index(out, [&](int64_t i0, int64_t i1, int64_t, int64_t) { put<float>(out, 99.0f, i0, i1); });
        run(a, out, 3);
        for (int64_t c = 0; c < 5; ++c) {
            EXPECT_EQ(get<float>(out, c, 0), get_f32(g, c, 1));
            EXPECT_EQ(get<float>(out, c, 1), 0.0f);
            EXPECT_EQ(get<float>(out, c, 2), get_f32(g, c, 0) + get_f32(g, c, 2));
            EXPECT_EQ(get<float>(out, c, 3), 0.0f);
        }
    }
    arena a;
    ovra_tensor* g = a.tensor(OVRA_TYPE_F32, {5, 2});
    fill_value(g, 1.0f);
    ovra_tensor* idx = a.tensor(OVRA_TYPE_I32, {2});
    // The result has 4 rows, so 4 is the first index past the end.
    load<int32_t>(idx, {1, 4});
    EXPECT_DEATH(run(a, a.node(OVRA_OP_GET_ROWS_BACK, OVRA_TYPE_F32, {5, 4}, {g, idx}), 1),
                 "OVRA_ASSERT\\(r >= 0 && r < dst->ne\\[1\\]\\) failed");
}

// Scatter of two planes with one plane of indices, I32 and I64, converting
// F32 rows to F16, copying F16 bits, and widening BF16 rows through scratch.
TEST_F(RowsCpu, ScatterWithBroadcastIndicesAndConversion) {
    struct sc {
        ovra_type src, dst, idx;
    } cases[] = {{OVRA_TYPE_F32, OVRA_TYPE_F32, OVRA_TYPE_I64}, {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_I32},
                 {OVRA_TYPE_F16, OVRA_TYPE_F16, OVRA_TYPE_I64}, {OVRA_TYPE_BF16, OVRA_TYPE_F32, OVRA_TYPE_I32},
                 {OVRA_TYPE_F16, OVRA_TYPE_BF16, OVRA_TYPE_I32}};
    for (const sc& c : cases) {
        SCOPED_TRACE(std::string(ovra_type_name(c.src)) + " -> " + ovra_type_name(c.dst));
        arena a;
        ovra_tensor* rows = a.tensor(c.src, {6, 3, 2});
        for_each_index(rows, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
            // The steps of 0.001 do not fit the narrow types exactly, so converting really changes
            // the values, and a missing or doubled rounding can show.
            set_f32(rows, 1.0f + (float)i0 * 0.001f + (float)i1 + 10.0f * (float)i2, i0, i1, i2);
        });
        // One index plane serves both planes of rows, so the same three destinations must be used
        // in each.
        ovra_tensor* idx = a.tensor(c.idx, {3, 1});
        const int64_t pos[3] = {4, 0, 2};
        for (int64_t i = 0; i < 3; ++i) {
            if (c.idx == OVRA_TYPE_I32) {
                put<int32_t>(idx, (int32_t)pos[i], i);
            } else {
                put<int64_t>(idx, pos[i], i);
            }
        }
        ovra_tensor* table = a.tensor(c.dst, {6, 5, 2});
        for_each_index(table, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) { set_f32(table, -7.0f, i0, i1, i2); });
        // The checks below read table and not the node, because the scatter writes into the
        // table's own storage.
        ovra_tensor* node = ovra_set_rows(a.ctx, table, rows, idx);
        run(a, node, 3);
        for (int64_t p = 0; p < 2; ++p) {
            for (int64_t r = 0; r < 5; ++r) {
                // The inverse of pos: destination 4 receives source row 0, 0 receives 1 and 2
                // receives 2. Rows 1 and 3 are named by no index and must keep their -7.
                const int64_t src_row = r == 4 ? 0 : r == 0 ? 1 : r == 2 ? 2 : -1;
                for (int64_t e = 0; e < 6; ++e) {
                    // The expected value takes the same rounding as the destination type, so the
                    // comparison can stay exact.
                    const float want = src_row < 0 ? -7.0f : through(c.dst, get_f32(rows, e, src_row, p));
                    EXPECT_EQ(get_f32(table, e, r, p), want) << "row " << r << " plane " << p;
                }
            }
        }
        if (c.src == c.dst && c.src == OVRA_TYPE_F16) {
            // With equal types the row must be copied unconverted: 6 elements of 2 bytes, taken
            // from the second plane.
            EXPECT_EQ(memcmp(elem_ptr(table, 0, 4, 1), elem_ptr(rows, 0, 0, 1), 12), 0);
        }
    }
}

TEST_F(RowsCpu, ScatterQuantisesRows) {
    if (ovra_get_type_traits_cpu(OVRA_TYPE_Q8_0)->from_float == nullptr ||
        ovra_get_type_traits(OVRA_TYPE_Q8_0)->to_float == nullptr) {
        GTEST_SKIP() << "Q8_0 row routines not linked in";
    }
    arena a;
    ovra_tensor* rows = a.tensor(OVRA_TYPE_F32, {32, 2});
    for (int64_t i = 0; i < 32; ++i) {
        // This row runs from -8 to 7.5 and the other from 0 to 4. The peak sets the scale of a
        // block at peak / 127, hence the separate tolerances of 8 / 127 and 4 / 127 below, one
        // full step each.
        put<float>(rows, (float)(i - 16) * 0.5f, i, 0);
        put<float>(rows, (float)(i % 5), i, 1);
    }
    ovra_tensor* idx = a.tensor(OVRA_TYPE_I64, {2});
    // Source row 0 goes to table row 3 and source row 1 to table row 1, which is where the two
    // read-backs look.
    load<int64_t>(idx, {3, 1});
    ovra_tensor* table = a.tensor(OVRA_TYPE_Q8_0, {32, 4});
    memset(table->data, 0, ovra_nbytes(table));
    run(a, ovra_set_rows(a.ctx, table, rows, idx), 2);
    std::vector<float> back(32);
    ovra_get_type_traits(OVRA_TYPE_Q8_0)->to_float(elem_ptr(table, 0, 3), back.data(), 32);
    for (int64_t i = 0; i < 32; ++i) EXPECT_NEAR(back[i], get<float>(rows, i, 0), 8.0f / 127);
    ovra_get_type_traits(OVRA_TYPE_Q8_0)->to_float(elem_ptr(table, 0, 1), back.data(), 32);
    for (int64_t i = 0; i < 32; ++i) EXPECT_NEAR(back[i], get<float>(rows, i, 1), 4.0f / 127);
}

TEST_F(RowsCpu, ScatterRefusesBadIndicesAndTypes) {
    arena a;
    ovra_tensor* rows = a.tensor(OVRA_TYPE_F32, {4, 2});
    fill_value(rows, 1.0f);
    ovra_tensor* table = a.tensor(OVRA_TYPE_F32, {4, 3});
    // The last value has zeros in its low 32 bits, so an index narrowed to 32 bits before the
    // check would look like a valid 0. The range must be tested on the full 64 bits.
    for (int64_t bad : {(int64_t)-1, (int64_t)3, (int64_t)1 << 40}) {
        ovra_tensor* idx = a.tensor(OVRA_TYPE_I64, {2});
        load<int64_t>(idx, {0, bad});
        EXPECT_DEATH(run(a, ovra_set_rows(a.ctx, table, rows, idx), 2), "OVRA_ASSERT\\(i1 >= 0 && i1 < ne1\\) failed");
    }
    ovra_tensor* i16 = a.tensor(OVRA_TYPE_I16, {2});
    memset(i16->data, 0, 4);
    ovra_tensor* n = a.node(OVRA_OP_SET_ROWS, OVRA_TYPE_F32, {4, 3}, {rows, i16});
    // The message contains the number of the type as well as its name, so renumbering the type
    // enum breaks this expectation and the similar ones below.
    EXPECT_DEATH(run(a, n, 1), "src1->type = 25 \\(i16\\) not supported");
    ovra_tensor* i32 = a.tensor(OVRA_TYPE_I32, {2});
    // These indices are valid, so in the next two cases it is the source or destination type that
    // stops the run.
    load<int32_t>(i32, {0, 1});
    ovra_tensor* f64 = a.tensor(OVRA_TYPE_F64, {4, 2});
    EXPECT_DEATH(run(a, a.node(OVRA_OP_SET_ROWS, OVRA_TYPE_F32, {4, 3}, {f64, i32}), 1),
                 "src0->type = 28 \\(f64\\) not supported");
    // A destination type without a row quantiser is refused before any row is written.
    ovra_tensor* wide = a.tensor(OVRA_TYPE_F32, {256, 2});
    fill_value(wide, 1.0f);
    ovra_tensor* grid = a.node(OVRA_OP_SET_ROWS, OVRA_TYPE_IQ2_XXS, {256, 3}, {wide, i32});
    EXPECT_DEATH(run(a, grid, 1), "dst->type = 16 \\(iq2_xxs\\) not supported");
    // The support query must also say no, so a caller that asks first does not run into the abort
    // above.
    EXPECT_FALSE(ovra_cpu_ops_supports(grid));
}

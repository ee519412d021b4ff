// Per-operator tables of the CPU backend: task counts, scratch sizes and the
// dispatch's handling of empty nodes and unknown operators.
#include "cpu_test_util.h"
#include "death-match.h"

using namespace cpu_test;

namespace {

// Builds single operator nodes by hand and asks the CPU backend how many tasks and how much
// scratch each needs, or hands them straight to its dispatch. SetUp initialises the backend before
// each test, and the arena gives every test its own tensors. No graph is planned, so each
// expectation depends on the node's fields: its operator, type, shape, sources and op_params.
class CpuOps : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
    arena a;

    // With no sources given, the node gets one source of its own type and shape, enough for
    // operators whose count depends on the result. srcs is taken by value, so the push_back stays
    // local to this call.
    ovra_tensor* node1(ovra_op op, ovra_type type, std::vector<int64_t> ne, std::vector<ovra_tensor*> srcs = {}) {
        if (srcs.empty()) srcs.push_back(a.tensor(type, ne));
        return a.node(op, type, ne, srcs);
    }
};

TEST_F(CpuOps, TaskCounts) {
    // 262,143 elements are one short of 512 * 512 and stay on one task; the next line adds one
    // element and gets all 8 threads.
    EXPECT_EQ(ovra_get_n_tasks(node1(OVRA_OP_GET_ROWS, OVRA_TYPE_F32, {262143}), 8), 1);
    EXPECT_EQ(ovra_get_n_tasks(node1(OVRA_OP_GET_ROWS, OVRA_TYPE_F32, {262144}), 8), 8);
    // Softmax is limited by its rows: three rows give 3 tasks although 8 threads are offered.
    EXPECT_EQ(ovra_get_n_tasks(node1(OVRA_OP_SOFT_MAX, OVRA_TYPE_F32, {16, 3}), 8), 3);
    EXPECT_EQ(ovra_get_n_tasks(node1(OVRA_OP_SUB, OVRA_TYPE_F32, {16, 3}), 8), 1);
    EXPECT_EQ(ovra_get_n_tasks(node1(OVRA_OP_MUL, OVRA_TYPE_F32, {16, 3}), 8), 8);
    EXPECT_EQ(ovra_get_n_tasks(node1(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {16, 3}), 5), 5);
    EXPECT_EQ(ovra_get_n_tasks(node1(OVRA_OP_ADD, OVRA_TYPE_F32, {0, 3}), 8), 1);  // empty

    // The expected 2 can come only from the second source's ne[1], as every other dimension here
    // is 4 or 1.
    ovra_tensor* rwkv = node1(OVRA_OP_RWKV_WKV6, OVRA_TYPE_F32, {4}, {a.tensor(OVRA_TYPE_F32, {4}),
                                                                       a.tensor(OVRA_TYPE_F32, {4, 2})});
    EXPECT_EQ(ovra_get_n_tasks(rwkv, 8), 2);

    ovra_tensor* custom = node1(OVRA_OP_MAP_CUSTOM1, OVRA_TYPE_F32, {4});
    // Pairs of requested and granted tasks at 8 threads: 2 is taken as it is, -1 means all
    // threads, and 16 is cut down to 8.
    const int32_t requested[3][2] = {{2, 2}, {-1, 8}, {16, 8}};
    for (const auto& r : requested) {
        custom->op_params[2] = r[0];
        EXPECT_EQ(ovra_get_n_tasks(custom, 8), r[1]) << r[0];
    }

    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {4});
    EXPECT_EQ(ovra_get_n_tasks(a.unary(OVRA_UNARY_OP_GELU, OVRA_TYPE_F32, x), 6), 6);
    EXPECT_EQ(ovra_get_n_tasks(a.unary(OVRA_UNARY_OP_XIELU, OVRA_TYPE_F32, x), 6), 6);
    ovra_tensor* glu = node1(OVRA_OP_GLU, OVRA_TYPE_F32, {4});
    // The GLU kind sits in op_params[0], as the unary kind does, and has to be set before the
    // count is asked for.
    glu->op_params[0] = OVRA_GLU_OP_SWIGLU_CLAMP;
    EXPECT_EQ(ovra_get_n_tasks(glu, 6), 6);
}

// Operators whose kernels split rows take one task below 262,144 result
// elements, as a row gather does, and every thread from there on. A row sum
// counts its result, however long the rows it sums.
TEST_F(CpuOps, TaskCountsOfSplittingRowKernelsFollowTheirSize) {
    const ovra_op ops[] = {OVRA_OP_GET_ROWS, OVRA_OP_SQR, OVRA_OP_SQRT, OVRA_OP_LOG,
                           OVRA_OP_SIN,      OVRA_OP_COS, OVRA_OP_SCALE};
    const ovra_unary_op kinds[] = {OVRA_UNARY_OP_ABS,   OVRA_UNARY_OP_SGN,         OVRA_UNARY_OP_NEG,
                                   OVRA_UNARY_OP_STEP,  OVRA_UNARY_OP_TANH,        OVRA_UNARY_OP_ELU,
                                   OVRA_UNARY_OP_RELU,  OVRA_UNARY_OP_SIGMOID,     OVRA_UNARY_OP_HARDSWISH,
                                   OVRA_UNARY_OP_HARDSIGMOID, OVRA_UNARY_OP_EXP,   OVRA_UNARY_OP_EXPM1,
                                   OVRA_UNARY_OP_SOFTPLUS, OVRA_UNARY_OP_FLOOR,    OVRA_UNARY_OP_CEIL,
                                   OVRA_UNARY_OP_ROUND, OVRA_UNARY_OP_TRUNC};
    struct size_case {
        std::vector<int64_t> ne;
        int tasks;  // at 8 threads
    };
    // The sizes sit around the limit: 512 * 511 = 261,632 is below it and 512 * 512 = 262,144
    // reaches it. 1024 * 300 * 2 = 614,400 shows that the higher dimensions count too.
    const size_case sizes[] = {{{100}, 1}, {{16, 3}, 1}, {{512, 511}, 1}, {{512, 512}, 8}, {{1024, 300, 2}, 8}};
    // Shapes only: no data behind the tensors.
    ovra_init_params ip = {8u << 20, nullptr, true};
    // 8 MiB are enough because they hold headers alone. With data, one 1024 x 300 x 2 tensor would
    // take 2,457,600 bytes, and the loops below make two tensors for each of 24 operators at that
    // size.
    ovra_context* meta = ovra_init(ip);
    // Takes ne by value and pads it with ones, because ovra_new_tensor is told to read four
    // dimensions. A null src is replaced by a tensor of the result's shape; the row sums pass
    // their own, since there the two shapes differ.
    auto shaped = [&](ovra_op op, std::vector<int64_t> ne, ovra_tensor* src) {
        while (ne.size() < 4) ne.push_back(1);
        ovra_tensor* t = ovra_new_tensor(meta, OVRA_TYPE_F32, 4, ne.data());
        t->op = op;
        t->src[0] = src != nullptr ? src : ovra_new_tensor(meta, OVRA_TYPE_F32, 4, ne.data());
        return t;
    };
    auto unary = [&](ovra_unary_op kind, std::vector<int64_t> ne) {
        ovra_tensor* t = shaped(OVRA_OP_UNARY, ne, nullptr);
        t->op_params[0] = kind;
        return t;
    };
    for (const size_case& c : sizes) {
        for (ovra_op op : ops) {
            EXPECT_EQ(ovra_get_n_tasks(shaped(op, c.ne, nullptr), 8), c.tasks)
                << ovra_op_name(op) << " " << c.ne[0] << "x" << c.ne.size();
        }
        for (ovra_unary_op kind : kinds) {
            EXPECT_EQ(ovra_get_n_tasks(unary(kind, c.ne), 8), c.tasks)
                << ovra_unary_op_name(kind) << " " << c.ne[0] << "x" << c.ne.size();
        }
    }
    // These stay on all threads whatever their size.
    for (ovra_unary_op kind : {OVRA_UNARY_OP_GELU, OVRA_UNARY_OP_SILU, OVRA_UNARY_OP_GELU_QUICK,
                               OVRA_UNARY_OP_GELU_ERF, OVRA_UNARY_OP_XIELU}) {
        EXPECT_EQ(ovra_get_n_tasks(unary(kind, {100}), 8), 8) << ovra_unary_op_name(kind);
    }
    // The sum reads 786,432 elements but yields 3, so it stays on one task. The two cases after it
    // have short rows and put the result itself at 262,144 and at 262,143.
    ovra_tensor* long_rows = shaped(OVRA_OP_NONE, {262144, 3}, nullptr);
    EXPECT_EQ(ovra_get_n_tasks(shaped(OVRA_OP_SUM_ROWS, {1, 3}, long_rows), 8), 1);
    ovra_tensor* many_rows = shaped(OVRA_OP_NONE, {4, 262144}, nullptr);
    EXPECT_EQ(ovra_get_n_tasks(shaped(OVRA_OP_SUM_ROWS, {1, 262144}, many_rows), 8), 8);
    ovra_tensor* fewer_rows = shaped(OVRA_OP_NONE, {4, 262143}, nullptr);
    EXPECT_EQ(ovra_get_n_tasks(shaped(OVRA_OP_SUM_ROWS, {1, 262143}, fewer_rows), 8), 1);
    ovra_free(meta);
}

// Expected sizes are written as products, so that the factor for the tasks shows: 4 * 64 * 3 is
// one row of 64 floats for each of 3 tasks, 768 bytes.
TEST_F(CpuOps, ScratchSizes) {
    ovra_tensor* f32 = a.tensor(OVRA_TYPE_F32, {64, 4});
    ovra_tensor* f16 = a.tensor(OVRA_TYPE_F16, {64, 4});
    ovra_tensor* bf16 = a.tensor(OVRA_TYPE_BF16, {64, 4});
    EXPECT_EQ(ovra_cpu_node_work_size(a.node(OVRA_OP_CPY, OVRA_TYPE_F16, {64, 4}, {f32, f16}), 3), 0u);
    // Only the row-quantising copy widens through scratch: F16 to BF16 converts element by element.
    EXPECT_EQ(ovra_cpu_node_work_size(a.node(OVRA_OP_CPY, OVRA_TYPE_BF16, {64, 4}, {f16, bf16}), 3), 0u);
    ovra_tensor* i32 = a.tensor(OVRA_TYPE_I32, {64, 4});
    EXPECT_EQ(ovra_cpu_node_work_size(a.node(OVRA_OP_CPY, OVRA_TYPE_I32, {64, 4}, {f16, i32}), 3), 4u * 64 * 3);
    // Both sources are F32, so it is the node's own type, Q4_0, that asks for a float row per
    // task: 512 bytes for two.
    EXPECT_EQ(ovra_cpu_node_work_size(a.node(OVRA_OP_CPY, OVRA_TYPE_Q4_0, {64, 4}, {f32, f32}), 2), 4u * 64 * 2);

    // MUL_MAT: the partner-type copy of all of src1, rounded up to 64.
    ovra_tensor* q = a.tensor(OVRA_TYPE_Q4_0, {64, 8});
    ovra_tensor* act = a.tensor(OVRA_TYPE_F32, {64, 3});
    // The 192 activations make 6 Q8_0 blocks of 34 bytes, 204 in all, which round up to 256. The 4
    // tasks share that one copy, so the count is no factor.
    EXPECT_EQ(ovra_cpu_node_work_size(a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {8, 3}, {q, act}), 4),
              (ovra_row_size(OVRA_TYPE_Q8_0, 192) + 63) / 64 * 64);
    ovra_tensor* q8 = a.tensor(OVRA_TYPE_Q8_0, {64, 3});
    // Activations that already have the partner type need no copy, hence no scratch.
    EXPECT_EQ(ovra_cpu_node_work_size(a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {8, 3}, {q, q8}), 4), 0u);

    // MUL_MAT_ID with 4 experts and 2 x 5 ids.
    ovra_tensor* experts = a.tensor(OVRA_TYPE_F32, {64, 8, 4});
    ovra_tensor* ids = a.tensor(OVRA_TYPE_I32, {2, 5});
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {64, 2, 5});
    // 40 + 328 + 320 = 688 bytes, rounded up to 704. The 4 * 10 term has room for every expert
    // paired with every id. Weights and activations are both F32, so no converted copy is added.
    const size_t c = 8 * 5 + 8 * (4 * 10 + 1) + 64 * 5;
    EXPECT_EQ(ovra_cpu_node_work_size(a.node(OVRA_OP_MUL_MAT_ID, OVRA_TYPE_F32, {8, 2, 5}, {experts, x, ids}), 2),
              (c + 63) / 64 * 64);

    EXPECT_EQ(ovra_cpu_node_work_size(a.node(OVRA_OP_SOFT_MAX, OVRA_TYPE_F32, {64, 4}, {f32}), 3), 4u * 64 * 3);
    EXPECT_EQ(ovra_cpu_node_work_size(a.node(OVRA_OP_ADD, OVRA_TYPE_F32, {64, 4}, {f32, f32}), 3), 0u);
    ovra_tensor* q40 = a.tensor(OVRA_TYPE_Q4_0, {64, 4});
    EXPECT_EQ(ovra_cpu_node_work_size(a.node(OVRA_OP_ADD, OVRA_TYPE_Q4_0, {64, 4}, {q40, f32}), 3), 4u * 64 * 3);
    // A fixed 16 MiB, even for a result of four elements.
    EXPECT_EQ(ovra_cpu_node_work_size(a.node(OVRA_OP_CONV_2D, OVRA_TYPE_F32, {4}, {f32, f32}), 1), 16u << 20);
    // The 64 is the source's row length, not the 4 of the result.
    EXPECT_EQ(ovra_cpu_node_work_size(a.node(OVRA_OP_TOP_K, OVRA_TYPE_I32, {4}, {f32}), 2), 4u * 64 * 2);
}

TEST_F(CpuOps, DispatchSkipsEmptyNodes) {
    ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {0, 4});
    // An operator without a kernel here: an empty node never reaches it.
    ovra_tensor* y = a.node(OVRA_OP_ARGSORT, OVRA_TYPE_I32, {0, 4}, {x});
    // Both pointers are null: the two calls below have to return without needing scratch memory or
    // a pool.
    ovra_compute_params p = {0, 1, 0, nullptr, nullptr, false};
    ovra_compute_forward(&p, y);
    // This tensor has elements but no operator, the other case in which dispatch has nothing to
    // do.
    ovra_tensor* none = a.tensor(OVRA_TYPE_F32, {4});
    ovra_compute_forward(&p, none);
}

using CpuOpsDeath = CpuOps;

// EXPECT_DEATH runs its statement in a child process, so the nodes set up here stay usable for the
// next expectation.
TEST_F(CpuOpsDeath, FatalCases) {
    ovra_tensor* fab = node1(OVRA_OP_FLASH_ATTN_BACK, OVRA_TYPE_F32, {4});
    fab->op_params[0] = 2;
    ovra_compute_params p = {0, 1, 0, nullptr, nullptr, false};
    EXPECT_DEATH(ovra_compute_forward(&p, fab), "OVRA_ASSERT\\(t == 0 \\|\\| t == 1\\) failed");
    // fab still carries the bad value 2, so meeting this message shows that params is checked
    // before the operator's own parameter.
    EXPECT_DEATH(ovra_compute_forward(nullptr, fab), "OVRA_ASSERT\\(params\\) failed");

    ovra_tensor* bad = node1(OVRA_OP_ADD, OVRA_TYPE_F32, {4});
    // 104 in the expected message is OVRA_OP_COUNT + 3, which puts the count at 101. Adding or
    // removing an operator changes that number and the text below with it.
    bad->op = (ovra_op)(OVRA_OP_COUNT + 3);
    EXPECT_DEATH(ovra_get_n_tasks(bad, 4), death_match::re("ovra_get_n_tasks: op not implemented: 104\n(.|\n)*fatal error"));
    // The count itself is one past the last operator and must be refused like any larger value.
    bad->op = OVRA_OP_COUNT;
    EXPECT_DEATH(ovra_get_n_tasks(bad, 4), "fatal error");

    ovra_tensor* un = a.unary(OVRA_UNARY_OP_ABS, OVRA_TYPE_F32, a.tensor(OVRA_TYPE_F32, {4}));
    // 40 has to stay outside the known unary kinds; if the enum grows past it, this case needs a
    // larger number.
    un->op_params[0] = 40;
    EXPECT_DEATH(ovra_get_n_tasks(un, 4), "fatal error");
    // The first source has ne[3] = 2, which breaks the kernel's demand for a single entry there.
    ovra_tensor* ct = a.node(OVRA_OP_CONV_TRANSPOSE_1D, OVRA_TYPE_F32, {4},
                             {a.tensor(OVRA_TYPE_F32, {3, 2, 2, 2}), a.tensor(OVRA_TYPE_F32, {4, 2})});
    EXPECT_DEATH(ovra_cpu_node_work_size(ct, 1), "OVRA_ASSERT\\(node->src\\[0\\]->ne\\[3\\] == 1\\) failed");
}

}  // namespace

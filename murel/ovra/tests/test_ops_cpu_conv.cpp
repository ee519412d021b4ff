// Convolution kernels against SciPy and NumPy references: direct 2-D and 3-D
// convolutions across work-buffer batch boundaries, image-to-column and its
// adjoint, depth-wise and transposed convolutions, column-to-signal folding.
#include "py_ref.h"

using namespace cpu_test;

namespace {

struct conv_case {
    int64_t IW, IH, IC, N, KW, KH, OC;
    int s0, s1, p0, p1, d0, d1;
    ovra_type ktype;
    int n_threads;
    int64_t fit;  // patches that fit the work buffer, 0 = the planned buffer
};

int64_t out_size(int64_t in, int64_t k, int s, int p, int d) { return (in + 2 * p - d * (k - 1) - 1) / s + 1; }

// Plans and runs g; a non-zero work size replaces the planned one.
void run_with_work(ovra_cgraph* g, int n_threads, size_t work_size) {
    ovra_cplan plan = ovra_graph_plan(g, n_threads, nullptr);
    if (work_size) plan.work_size = work_size;
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = plan.work_size ? work.data() : nullptr;
    ASSERT_EQ(ovra_graph_compute(g, &plan), OVRA_EXIT_SUCCESS);
}

void set_params(ovra_tensor* t, std::vector<int32_t> w) {
    for (size_t i = 0; i < w.size(); ++i) t->op_params[i] = w[i];
}

const char* k_conv2d_py =
    "def conv2d(x, k, s0, s1, p0, p1, d0, d1):\n"
    "    N, IC, IH, IW = x.shape; OC, _, KH, KW = k.shape\n"
    "    xp = np.pad(x, ((0,0),(0,0),(p1,p1),(p0,p0)))\n"
    "    kd = np.zeros((OC, IC, d1*(KH-1)+1, d0*(KW-1)+1)); kd[:,:,::d1,::d0] = k\n"
    "    OH = (IH + 2*p1 - d1*(KH-1) - 1)//s1 + 1; OW = (IW + 2*p0 - d0*(KW-1) - 1)//s0 + 1\n"
    "    out = np.zeros((N, OC, OH, OW))\n"
    "    for n in range(N):\n"
    "        for oc in range(OC):\n"
    "            for ic in range(IC):\n"
    "                full = scipy.signal.correlate2d(xp[n,ic], kd[oc,ic], mode='valid')\n"
    "                out[n,oc] += full[::s1, ::s0][:OH,:OW]\n"
    "    return out\n";

class CpuConv : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
};

TEST_F(CpuConv, Conv2dMatchesScipyAcrossBatchBoundaries) {
    const conv_case cases[] = {
        // 19 patches fit: batches of 16 (rounded down to 8s), 36 patches give 16 + 16 + 4.
        {9, 8, 3, 1, 3, 3, 4, 1, 2, 1, 1, 1, 1, OVRA_TYPE_F32, 4, 19},
        // Five fit: batches of five, the last one partial.
        {7, 6, 2, 2, 2, 3, 3, 2, 1, 0, 1, 1, 2, OVRA_TYPE_F16, 3, 5},
        // Exactly one patch per batch.
        {5, 5, 2, 1, 3, 3, 2, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 2, 1},
        // The planned 16 MiB buffer: one batch; dilation and padding on both axes.
        {12, 10, 4, 2, 3, 2, 5, 2, 1, 2, 1, 2, 3, OVRA_TYPE_F16, 4, 0},
        {6, 6, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, OVRA_TYPE_F32, 1, 0},
        // The cases above again with more than eight outputs and more than 64 outputs times kernel width:
        // the unfolded patches and a product at column stride 2 or 3, the register tiles at stride 1.
        {9, 8, 3, 1, 3, 3, 33, 1, 2, 1, 1, 1, 1, OVRA_TYPE_F32, 4, 19},
        {7, 6, 2, 2, 2, 3, 33, 2, 1, 0, 1, 1, 2, OVRA_TYPE_F16, 3, 5},
        {5, 5, 2, 1, 3, 3, 22, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 2, 1},
        {12, 10, 4, 2, 3, 2, 22, 2, 1, 2, 1, 2, 3, OVRA_TYPE_F16, 4, 0},
        {4, 3, 2, 1, 2, 2, 33, 3, 1, 3, 1, 1, 1, OVRA_TYPE_F32, 3, 0},
        // Sixteen outputs of a 2-wide kernel (a 2 x 2 up-sampling) and twelve of a 3-wide one run directly.
        {40, 6, 3, 1, 2, 3, 16, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F16, 3, 0},
        {20, 5, 2, 2, 3, 3, 12, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 2, 1},
        // Padding wider than the kernel: the first column's taps are all padding, the last one's partly.
        {4, 3, 2, 1, 2, 2, 3, 3, 1, 3, 1, 1, 1, OVRA_TYPE_F32, 3, 0},
        // Rows wide enough for the register tiles of 96, 32 and 8 columns between the padded edges.
        {141, 3, 3, 1, 7, 7, 2, 1, 1, 3, 3, 1, 1, OVRA_TYPE_F32, 3, 0},
        {50, 4, 2, 2, 2, 3, 8, 1, 1, 1, 1, 2, 1, OVRA_TYPE_F16, 2, 0},
        // Eleven rows: groups of eight and four neighbouring rows, then single ones.
        {37, 11, 3, 1, 3, 3, 5, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 2, 0},
        // Channel blocks of four, two and one (7 outputs); dilated columns across wide tiles, their tails
        // and separate left and right padded copies; two batches.
        {150, 6, 3, 2, 3, 3, 7, 1, 1, 1, 1, 2, 1, OVRA_TYPE_F32, 3, 0},
        // Every other output row of a 2 x 3 kernel over 34 columns: a tile and a partial one; a work
        // buffer too small for the widened half-precision kernel.
        {33, 9, 2, 1, 2, 3, 5, 1, 2, 1, 1, 1, 1, OVRA_TYPE_F16, 4, 1},
        // Pointwise, 19 columns: a 16-column tile and a partial one.
        {19, 4, 5, 1, 1, 1, 6, 1, 1, 0, 0, 1, 1, OVRA_TYPE_F32, 2, 0},
        // Dilated rows with the padding taller than the kernel reach: some rows read no input.
        {10, 5, 2, 1, 3, 2, 4, 1, 1, 2, 4, 1, 3, OVRA_TYPE_F32, 3, 0},
        // More than 1024 taps, 24 outputs of a 3-wide kernel: the unfolded patches at stride 1.
        {7, 5, 120, 1, 3, 3, 24, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 3, 0},
        // Rows of eight columns: blocks of eight channels, then one of two and one of one (19 outputs).
        {8, 6, 5, 1, 3, 3, 19, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 3, 0},
        // Rows of 14: blocks of six channels two vectors wide, then one of four and one of one; two batches.
        {13, 5, 3, 2, 2, 3, 17, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F16, 3, 0},
        // Pointwise over planes of narrow rows, read as rows of 240 columns; two batches, and one plane of
        // exactly one such row.
        {8, 60, 5, 2, 1, 1, 9, 1, 1, 0, 0, 1, 1, OVRA_TYPE_F32, 3, 0},
        {12, 20, 4, 1, 1, 1, 6, 1, 1, 0, 0, 1, 1, OVRA_TYPE_F16, 2, 0},
        // Where the CPU has 16-column vectors: a pointwise convolution over rows of 200 (four tiles of 48,
        // a masked one of 8) in blocks of eight, four, two and one channels (15 outputs), and a padded
        // 3 x 3 one over 49 columns (a tile of 48 and one of a single lane) and 13 outputs.
        {200, 3, 9, 1, 1, 1, 15, 1, 1, 0, 0, 1, 1, OVRA_TYPE_F32, 3, 0},
        {49, 5, 4, 2, 3, 3, 13, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F16, 2, 0},
        // Such vectors read a pointwise convolution's planes as rows of 384 and a shorter last one: planes of
        // 410 in two batches.
        {41, 10, 3, 2, 1, 1, 13, 1, 1, 0, 0, 1, 1, OVRA_TYPE_F32, 3, 0},
        // A pointwise convolution that takes every second row, which is not flattened.
        {30, 9, 4, 1, 1, 1, 11, 1, 2, 0, 0, 1, 1, OVRA_TYPE_F32, 3, 0},
        // With such vectors rows of 17 columns (a 2 x 2 up-sampling) run as bands over padded copies of
        // the rows, the last band shorter, in blocks of eight, four and one channels (21 outputs).
        {16, 30, 5, 1, 2, 2, 21, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 3, 0},
        // A kernel one column wide and three rows tall, padded rows above and below: one tap a row.
        {40, 9, 3, 1, 1, 3, 10, 1, 1, 0, 1, 1, 1, OVRA_TYPE_F32, 2, 0},
        // Narrow rows of many channels in tiles across the channels (16-column vectors): a 2 x 2
        // up-sampling over two images, blocks of 32; 48 channels in blocks of 16 over rows of 13, a
        // tile of 12 pixels and one of one; dilated rows and columns; one pixel whose taps are all
        // padding but the centre; a pointwise one over rows of 7.
        {9, 7, 5, 2, 2, 2, 64, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 3, 0},
        {13, 5, 3, 1, 3, 3, 48, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F16, 3, 0},
        {11, 6, 4, 1, 3, 2, 32, 1, 1, 1, 1, 2, 2, OVRA_TYPE_F32, 2, 0},
        {1, 1, 7, 1, 3, 3, 32, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 2, 0},
        {7, 3, 5, 1, 1, 1, 32, 1, 1, 0, 0, 1, 1, OVRA_TYPE_F32, 2, 0},
        // Padding deeper than the kernel over two images: output rows wholly in the padding, and
        // threads whose rows start or end there.
        {7, 3, 3, 2, 1, 1, 32, 1, 1, 1, 2, 1, 1, OVRA_TYPE_F32, 3, 0},
    };
    std::mt19937 rng(7);
    arena ar;
    py_ref::session py;
    py.code(k_conv2d_py);
    std::vector<ovra_tensor*> outs;
    int idx = 0;
    for (const conv_case& c : cases) {
        ovra_tensor* k = ar.tensor(c.ktype, {c.KW, c.KH, c.IC, c.OC});
        ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {c.IW, c.IH, c.IC, c.N});
        fill_uniform(k, rng);
        fill_uniform(x, rng);
        const int64_t OW = out_size(c.IW, c.KW, c.s0, c.p0, c.d0), OH = out_size(c.IH, c.KH, c.s1, c.p1, c.d1);
        ovra_tensor* y = ar.node(OVRA_OP_CONV_2D, OVRA_TYPE_F32, {OW, OH, c.OC, c.N}, {k, x});
        set_params(y, {c.s0, c.s1, c.p0, c.p1, c.d0, c.d1});
        const size_t work = c.fit ? (size_t)c.fit * (size_t)(c.KW * c.KH * c.IC + c.OC) * sizeof(float) : 0;
        // Every form to the same bytes, then those near SciPy's.
        std::vector<uint8_t> first;
        for (const bool wide : wide_forms()) {
            wide_form form(wide);
            fill_value(y, NAN);
            run_with_work(ar.graph(y), c.n_threads, work);
            if (!wide) first = bytes_of(y);
            else EXPECT_EQ(bytes_of(y), first) << "conv_2d case " << idx << ", " << form_name(wide);
        }
        const std::string n = std::to_string(idx++);
        py.put("k" + n, k);
        py.put("x" + n, x);
        py.want("y" + n, "conv2d(x" + n + ", k" + n + ", " + std::to_string(c.s0) + "," +
                             std::to_string(c.s1) + "," + std::to_string(c.p0) + "," + std::to_string(c.p1) + "," +
                             std::to_string(c.d0) + "," + std::to_string(c.d1) + ")");
        outs.push_back(y);
    }
    ASSERT_TRUE(py.run()) << "needs NumPy and SciPy for /usr/bin/python3";
    for (size_t i = 0; i < outs.size(); ++i) {
        py_ref::expect_near(py_ref::values_of(outs[i]), py.get("y" + std::to_string(i)), 1e-5, 1e-4,
                            "conv_2d case " + std::to_string(i));
    }
}

// Each output sums its taps in one order whatever the split: the same bytes at every thread count,
// also where the rows, channel blocks and threads do not divide evenly, and with the 8-column tiles
// and (where the CPU has them) the 16-column ones; the bytes of one fused multiply-add after another
// over input channel, kernel row and kernel column from zero, the padding's taps adding zero.
TEST_F(CpuConv, Conv2dIsBitIdenticalAcrossThreadCounts) {
    const conv_case cases[] = {
        {61, 13, 3, 2, 3, 3, 11, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 0, 0},
        {40, 7, 4, 1, 2, 3, 6, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F16, 0, 0},
        // Narrow rows in blocks of eight and of six channels, and a pointwise convolution over planes read
        // as rows of 384 columns: fewer units than threads.
        {8, 9, 6, 2, 3, 3, 21, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 0, 0},
        {14, 6, 3, 1, 2, 2, 13, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 0, 0},
        {16, 48, 5, 2, 1, 1, 10, 1, 1, 0, 0, 1, 1, OVRA_TYPE_F32, 0, 0},
        // Rows of 16-column vectors: blocks of eight, four, two and one channels, a masked last tile.
        {101, 9, 3, 1, 3, 3, 15, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 0, 0},
        // Bands of rows over padded copies: 33 columns of a 2 x 3 kernel, 30 rows.
        {32, 30, 5, 1, 2, 3, 21, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F16, 0, 0},
        // One tap a kernel row: a 1 x 3 kernel in bands with padded rows, a pointwise one over rows of 300.
        {40, 9, 3, 1, 1, 3, 10, 1, 1, 0, 1, 1, 1, OVRA_TYPE_F32, 0, 0},
        {300, 9, 8, 1, 1, 1, 8, 1, 1, 0, 0, 1, 1, OVRA_TYPE_F32, 0, 0},
        // Planes of 410 in two batches, read with 16-column vectors as rows of 384 and of 26.
        {41, 10, 3, 2, 1, 1, 21, 1, 1, 0, 0, 1, 1, OVRA_TYPE_F32, 0, 0},
        // Tiles across the channels against the 8-column row tiles: rows of 17 of a 2 x 2 up-sampling
        // over two images (tiles of 12 and 5 pixels), 80 channels in blocks of 16 over rows of 9.
        {16, 11, 6, 2, 2, 2, 64, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 0, 0},
        {9, 7, 4, 1, 3, 3, 80, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F16, 0, 0},
        // With 8-column vectors the same over rows of 7, 2 and 1 (tiles of four and three pixels, two, one).
        {6, 4, 3, 1, 2, 2, 32, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 0, 0},
        {1, 5, 2, 1, 2, 3, 48, 1, 1, 1, 1, 1, 1, OVRA_TYPE_F32, 0, 0},
        {1, 4, 2, 2, 1, 3, 32, 1, 1, 0, 1, 1, 1, OVRA_TYPE_F32, 0, 0},
    };
    std::mt19937 rng(11);
    for (const conv_case& c : cases) {
        std::vector<std::vector<uint8_t>> bytes;
        for (const bool wide : wide_forms())
        for (int nt : {1, 3, 7, 16}) {
            wide_form form(wide);
            arena ar;
            std::mt19937 fill_rng = rng;
            ovra_tensor* k = ar.tensor(c.ktype, {c.KW, c.KH, c.IC, c.OC});
            ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {c.IW, c.IH, c.IC, c.N});
            fill_uniform(k, fill_rng);
            fill_uniform(x, fill_rng);
            const int64_t OW = out_size(c.IW, c.KW, c.s0, c.p0, c.d0), OH = out_size(c.IH, c.KH, c.s1, c.p1, c.d1);
            ovra_tensor* y = ar.node(OVRA_OP_CONV_2D, OVRA_TYPE_F32, {OW, OH, c.OC, c.N}, {k, x});
            set_params(y, {c.s0, c.s1, c.p0, c.p1, c.d0, c.d1});
            run_with_work(ar.graph(y), nt, 0);
            const uint8_t* p = static_cast<const uint8_t*>(y->data);
            bytes.emplace_back(p, p + ovra_nbytes(y));
            if (nt > 1) continue;
            // The tile entry's 8-column form and, where the run-time choice allows it, its 16-column one.
            for (bool isa_wide : {false, true}) {
                memset(y->data, 0xFF, ovra_nbytes(y));
                ASSERT_TRUE(ovra_cpu_conv_2d_isa(isa_wide, y));
                bytes.emplace_back(p, p + ovra_nbytes(y));
            }
            if (wide) continue;
            std::vector<float> chain;
            for (int64_t n = 0; n < c.N; ++n)
                for (int64_t oc = 0; oc < c.OC; ++oc)
                    for (int64_t oy = 0; oy < OH; ++oy)
                        for (int64_t ox = 0; ox < OW; ++ox) {
                            float acc = 0.0f;
                            for (int64_t ic = 0; ic < c.IC; ++ic)
                                for (int64_t ky = 0; ky < c.KH; ++ky)
                                    for (int64_t kx = 0; kx < c.KW; ++kx) {
                                        const int64_t sx = ox * c.s0 + kx * c.d0 - c.p0;
                                        const int64_t sy = oy * c.s1 + ky * c.d1 - c.p1;
                                        const bool inside = sx >= 0 && sx < c.IW && sy >= 0 && sy < c.IH;
                                        acc = std::fma(get_f32(k, kx, ky, ic, oc),
                                                       inside ? get_f32(x, sx, sy, ic, n) : 0.0f, acc);
                                    }
                            chain.push_back(acc);
                        }
            bytes.emplace_back(reinterpret_cast<const uint8_t*>(chain.data()),
                               reinterpret_cast<const uint8_t*>(chain.data() + chain.size()));
        }
        for (size_t i = 1; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], bytes[0]) << "run " << i;
    }
}

// A convolution's bias ADD (one value a channel) and the snake activation
// after it, as the audio decoder builds them, run in the convolution's
// epilogue: at 1, 3, 7 and 16 threads the bytes of the separate nodes, the
// convolution's own result never written, and near SciPy's values. Every
// tile form is among the cases (16- and 8-column tiles with padded edges,
// bands over padded rows, a pointwise convolution over flattened planes, the
// output's 7 x 7). A biased sum read elsewhere keeps the snake apart; a
// result placed over the convolution's input, as an allocator may place it
// once the convolution is its last reader, keeps every node apart.
TEST_F(CpuConv, Conv2dBiasAndSnakeInTheEpilogueMatchSeparateNodesAndScipy) {
    ASSERT_FALSE(ovra_cpu_fusion_disabled) << "run without OVRA_CPU_DISABLE_FUSION";
    enum Apart { none, sum_read_twice, over_input };
    struct Case {
        int64_t IW, IH, IC, OC, KW, KH;
        int pad;
        bool snake, reshaped;
        Apart apart;
    };
    const Case cases[] = {
        {61, 13, 3, 11, 3, 3, 1, true, false, none},   // wide tiles, edges, blocks of eight, two and one
        {8, 9, 6, 21, 3, 3, 1, true, true, none},      // rows of eight in blocks of eight channels
        {32, 30, 5, 21, 2, 3, 1, true, false, none},   // bands over padded rows
        {8, 9, 6, 48, 3, 3, 1, true, true, none},      // tiles across the channels
        {8, 5, 4, 32, 2, 2, 1, true, false, none},     // and over rows of nine (with 8-column vectors too)
        {16, 48, 5, 10, 1, 1, 0, false, false, none},  // a pointwise convolution over flattened planes
        {141, 3, 3, 2, 7, 7, 3, false, true, none},    // the output convolution, bias alone
        {40, 7, 4, 6, 3, 3, 1, true, false, sum_read_twice},
        {24, 6, 4, 4, 3, 3, 1, true, false, over_input},
    };
    std::mt19937 rng(23);
    py_ref::session py;
    py.code(k_conv2d_py);
    arena ar;
    std::vector<ovra_tensor*> outs;
    for (const Case& k : cases) {
        const std::string what = std::to_string(k.IW) + "x" + std::to_string(k.IH) + " k" + std::to_string(k.KW) +
                                 "x" + std::to_string(k.KH) + (k.snake ? " with snake" : " bias only") +
                                 (k.apart == sum_read_twice ? ", sum read twice" : "") +
                                 (k.apart == over_input ? ", result over the input" : "");
        ovra_tensor* w = ar.tensor(OVRA_TYPE_F32, {k.KW, k.KH, k.IC, k.OC});
        ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {k.IW, k.IH, k.IC, 1});
        ovra_tensor* bias = ar.tensor(OVRA_TYPE_F32, {1, 1, k.OC});
        ovra_tensor* alpha = ar.tensor(OVRA_TYPE_F32, {1, 1, k.OC});
        ovra_tensor* beta = ar.tensor(OVRA_TYPE_F32, {1, 1, k.OC});
        fill_uniform(w, rng);
        fill_uniform(x, rng, -2, 2);
        fill_uniform(bias, rng);
        fill_uniform(alpha, rng, 0.5f, 3.0f);
        fill_uniform(beta, rng, 0.2f, 1.5f);
        ovra_tensor* conv = ovra_conv_2d_direct(ar.ctx, w, x, 1, 1, k.pad, k.pad, 1, 1);
        ovra_tensor* y = k.reshaped ? ovra_reshape_3d(ar.ctx, conv, conv->ne[0], conv->ne[1], k.OC) : conv;
        ovra_tensor* sum = ovra_add(ar.ctx, y, bias);
        ovra_tensor* out = sum;
        if (k.snake) {
            ovra_tensor* t = ovra_sqr(ar.ctx, ovra_sin(ar.ctx, ovra_mul(ar.ctx, sum, alpha)));
            out = ovra_add(ar.ctx, sum, ovra_mul(ar.ctx, t, beta));
        }
        ovra_tensor* reader = ovra_scale(ar.ctx, out, 2.0f);
        if (k.apart == sum_read_twice) reader = ovra_add(ar.ctx, reader, sum);
        ovra_cgraph* g = ar.graph(reader);
        const std::string n = std::to_string(outs.size());
        py.put("w" + n, w);
        py.put("x" + n, x);
        py.put("c" + n, bias);
        py.put("a" + n, alpha);
        py.put("b" + n, beta);
        const std::string p = std::to_string(k.pad);
        py.code("y = conv2d(x" + n + ", w" + n + ", 1, 1, " + p + ", " + p + ", 1, 1) + c" + n);
        if (k.snake) py.code("y = y + np.sin(y * a" + n + ")**2 * b" + n);
        py.want("y" + n, "y");
        if (k.apart == over_input) out->data = x->data;
        const std::vector<uint8_t> input = bytes_of(x);

        run_options ref;
        ref.n_threads = 1;
        ref.use_ref = true;
        ASSERT_EQ(run_graph(g, ref), OVRA_EXIT_SUCCESS) << what;
        const std::vector<uint8_t> want = bytes_of(out);
        for (const bool wide : wide_forms())
        for (int threads : {1, 3, 7, 16}) {
            wide_form form(wide);
            memcpy(x->data, input.data(), input.size());
            fill_value(conv, 123.0f);
            if (k.apart != over_input) fill_value(out, 0.0f);
            run_options fused;
            fused.n_threads = threads;
            ASSERT_EQ(run_graph(g, fused), OVRA_EXIT_SUCCESS) << what;
            EXPECT_EQ(bytes_of(out), want) << what << " on " << threads << " threads, " << form_name(wide);
            EXPECT_EQ(get_f32(conv, 0, 0, 0) == 123.0f, k.apart != over_input)
                << what << " on " << threads << ", " << form_name(wide);
        }
        outs.push_back(out);
    }
    ASSERT_TRUE(py.run()) << "needs NumPy and SciPy for /usr/bin/python3";
    for (size_t i = 0; i < outs.size(); ++i) {
        py_ref::expect_near(py_ref::values_of(outs[i]), py.get("y" + std::to_string(i)), 1e-5, 1e-4,
                            "convolution epilogue case " + std::to_string(i));
    }
}

// The audio decoder's constructors: a padded 3 x 3 convolution, then a nearest 2x resize.
TEST_F(CpuConv, DecoderConstructorsRunOnTheCpu) {
    std::mt19937 rng(17);
    arena ar;
    ovra_tensor* k = ar.tensor(OVRA_TYPE_F16, {3, 3, 6, 5});
    ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {11, 7, 6, 1});
    fill_uniform(k, rng);
    fill_uniform(x, rng);
    ovra_tensor* y = ovra_conv_2d_direct(ar.ctx, k, x, 1, 1, 1, 1, 1, 1);
    ovra_tensor* up = ovra_interpolate(ar.ctx, y, 22, 14, 5, 1, OVRA_SCALE_MODE_NEAREST);
    run_with_work(ar.graph(up), 4, 0);
    py_ref::session py;
    py.code(k_conv2d_py);
    py.put("k", k);
    py.put("x", x);
    py.want("up", "np.repeat(np.repeat(conv2d(x, k, 1, 1, 1, 1, 1, 1), 2, axis=2), 2, axis=3)");
    ASSERT_TRUE(py.run());
    py_ref::expect_near(py_ref::values_of(up), py.get("up"), 1e-5, 1e-4, "decoder convolution and resize");
}

TEST_F(CpuConv, Conv2dRefusesAWorkBufferWithoutRoomForOnePatch) {
    arena ar;
    // 33 output channels of a 3-wide kernel at column stride 2: the unfolded patches, not the direct form.
    ovra_tensor* k = ar.tensor(OVRA_TYPE_F32, {3, 3, 4, 33});
    ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {6, 6, 4, 1});
    fill_value(k, 1.0f);
    fill_value(x, 1.0f);
    ovra_tensor* y = ar.node(OVRA_OP_CONV_2D, OVRA_TYPE_F32, {2, 4, 33, 1}, {k, x});
    set_params(y, {2, 1, 0, 0, 1, 1});
    ovra_cgraph* g = ar.graph(y);
    // 3*3*4 + 33 floats a patch; one float short of it.
    EXPECT_DEATH(run_with_work(g, 2, (36 + 33) * sizeof(float) - 4),
                 "OVRA_ASSERT\\(patches_per_batch > 0 && batch_size >= 1\\) failed");

    // Inputs are read as floats: a half-precision input is refused, not read past its end.
    ovra_tensor* xh = ar.tensor(OVRA_TYPE_F16, {6, 6, 4, 1});
    ovra_tensor* yh = ar.node(OVRA_OP_CONV_2D, OVRA_TYPE_F32, {2, 4, 33, 1}, {k, xh});
    set_params(yh, {2, 1, 0, 0, 1, 1});
    ovra_cgraph* gh = ar.graph(yh);
    EXPECT_DEATH(run_with_work(gh, 2, 0), "OVRA_ASSERT\\(in->type == OVRA_TYPE_F32\\) failed");
}

TEST_F(CpuConv, Conv3dAndIm2col3dMatchNumpy) {
    struct c3 {
        int64_t IW, IH, ID, IC, N, KW, KH, KD, OC;
        int s0, s1, s2, p0, p1, p2, d0, d1, d2;
    };
    const c3 cases[] = {
        {5, 4, 4, 2, 2, 2, 2, 3, 3, 1, 2, 1, 1, 0, 1, 1, 1, 1},
        {6, 5, 3, 3, 1, 3, 2, 2, 2, 2, 1, 1, 0, 1, 0, 1, 2, 1},
        {5, 4, 4, 2, 2, 2, 2, 3, 33, 1, 2, 1, 1, 0, 1, 1, 1, 1},  // through the patches
    };
    std::mt19937 rng(11);
    arena ar;
    py_ref::session py;
    py.code(
        "def conv3d(x, k, IC, N, OC, s, p, d):\n"
        "    ID, IH, IW = x.shape[1:]; KD, KH, KW = k.shape[1:]\n"
        "    x = x.reshape(N, IC, ID, IH, IW); k = k.reshape(OC, IC, KD, KH, KW)\n"
        "    xp = np.pad(x, ((0,0),(0,0),(p[2],p[2]),(p[1],p[1]),(p[0],p[0])))\n"
        "    kd = np.zeros((OC, IC, d[2]*(KD-1)+1, d[1]*(KH-1)+1, d[0]*(KW-1)+1)); kd[:,:,::d[2],::d[1],::d[0]] = k\n"
        "    O = [(n + 2*pp - dd*(kk-1) - 1)//ss + 1 for n, kk, ss, pp, dd in zip((IW,IH,ID),(KW,KH,KD),s,p,d)]\n"
        "    out = np.zeros((N, OC, O[2], O[1], O[0]))\n"
        "    for n in range(N):\n"
        "        for oc in range(OC):\n"
        "            for ic in range(IC):\n"
        "                f = scipy.signal.correlate(xp[n,ic], kd[oc,ic], mode='valid')\n"
        "                out[n,oc] += f[::s[2], ::s[1], ::s[0]][:O[2],:O[1],:O[0]]\n"
        "    return out\n"
        "def im2col3d(x, KW, KH, KD, IC, N, s, p, d):\n"
        "    ID, IH, IW = x.shape[1:]; x = x.reshape(N, IC, ID, IH, IW)\n"
        "    O = [(n + 2*pp - dd*(kk-1) - 1)//ss + 1 for n, kk, ss, pp, dd in zip((IW,IH,ID),(KW,KH,KD),s,p,d)]\n"
        "    out = np.zeros((N, O[2], O[1], O[0], IC, KD, KH, KW))\n"
        "    for n, oz, oy, ox, ic, kz, ky, kx in np.ndindex(*out.shape):\n"
        "        z = oz*s[2] + kz*d[2] - p[2]; y = oy*s[1] + ky*d[1] - p[1]; w = ox*s[0] + kx*d[0] - p[0]\n"
        "        if 0 <= z < ID and 0 <= y < IH and 0 <= w < IW: out[n,oz,oy,ox,ic,kz,ky,kx] = x[n,ic,z,y,w]\n"
        "    return out\n");
    std::vector<std::pair<ovra_tensor*, ovra_tensor*>> outs;
    int idx = 0;
    for (const c3& c : cases) {
        ovra_tensor* k = ar.tensor(OVRA_TYPE_F32, {c.KW, c.KH, c.KD, c.IC * c.OC});
        ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {c.IW, c.IH, c.ID, c.IC * c.N});
        fill_uniform(k, rng);
        fill_uniform(x, rng);
        const int64_t OW = out_size(c.IW, c.KW, c.s0, c.p0, c.d0), OH = out_size(c.IH, c.KH, c.s1, c.p1, c.d1),
                      OD = out_size(c.ID, c.KD, c.s2, c.p2, c.d2);
        ovra_tensor* y = ar.node(OVRA_OP_CONV_3D, OVRA_TYPE_F32, {OW, OH, OD, c.OC * c.N}, {k, x});
        set_params(y, {c.s0, c.s1, c.s2, c.p0, c.p1, c.p2, c.d0, c.d1, c.d2, (int32_t)c.IC, (int32_t)c.N,
                       (int32_t)c.OC});
        ovra_tensor* col = ar.node(OVRA_OP_IM2COL_3D, OVRA_TYPE_F32, {c.IC * c.KD * c.KH * c.KW, OW, OH, OD * c.N},
                                   {k, x});
        set_params(col, {c.s0, c.s1, c.s2, c.p0, c.p1, c.p2, c.d0, c.d1, c.d2, (int32_t)c.IC});
        // Eight patches a batch for the convolution.
        run_with_work(ar.graph(y), 3, 8 * (size_t)(c.KW * c.KH * c.KD * c.IC + c.OC) * sizeof(float));
        run_with_work(ar.graph(col), 3, 0);
        const std::string n = std::to_string(idx++);
        const std::string s = "(" + std::to_string(c.s0) + "," + std::to_string(c.s1) + "," + std::to_string(c.s2) + ")";
        const std::string p = "(" + std::to_string(c.p0) + "," + std::to_string(c.p1) + "," + std::to_string(c.p2) + ")";
        const std::string d = "(" + std::to_string(c.d0) + "," + std::to_string(c.d1) + "," + std::to_string(c.d2) + ")";
        py.put("k" + n, k);
        py.put("x" + n, x);
        py.want("y" + n, "conv3d(x" + n + ", k" + n + ", " + std::to_string(c.IC) + "," + std::to_string(c.N) + "," +
                             std::to_string(c.OC) + "," + s + "," + p + "," + d + ")");
        py.want("c" + n, "im2col3d(x" + n + ", " + std::to_string(c.KW) + "," + std::to_string(c.KH) + "," +
                             std::to_string(c.KD) + "," + std::to_string(c.IC) + "," + std::to_string(c.N) + "," + s +
                             "," + p + "," + d + ")");
        outs.push_back({y, col});
    }
    ASSERT_TRUE(py.run());
    for (size_t i = 0; i < outs.size(); ++i) {
        py_ref::expect_near(py_ref::values_of(outs[i].first), py.get("y" + std::to_string(i)), 1e-5, 1e-4, "conv_3d");
        py_ref::expect_near(py_ref::values_of(outs[i].second), py.get("c" + std::to_string(i)), 0, 0, "im2col_3d");
    }
}

struct im2col_case {
    bool is_2D;
    int64_t IW, IH, IC, N, KW, KH;
    int s0, s1, p0, p1, d0, d1;
};

const im2col_case k_im2col_cases[] = {
    {true, 7, 6, 3, 2, 3, 2, 2, 1, 1, 2, 1, 2},
    {true, 5, 5, 2, 1, 3, 3, 1, 1, 1, 1, 1, 1},
    {true, 9, 4, 1, 1, 2, 2, 3, 2, 0, 1, 2, 1},
    {false, 11, 1, 3, 2, 4, 1, 2, 1, 2, 0, 2, 1},
    {false, 8, 1, 2, 1, 3, 1, 1, 1, 1, 0, 1, 1},
};

// Kernel, input and patch shapes of one case (1-D inputs are [IW, IC, N]).
void im2col_shapes(const im2col_case& c, std::vector<int64_t>* kne, std::vector<int64_t>* xne,
                   std::vector<int64_t>* pne) {
    const int64_t OW = out_size(c.IW, c.KW, c.s0, c.p0, c.d0);
    if (c.is_2D) {
        const int64_t OH = out_size(c.IH, c.KH, c.s1, c.p1, c.d1);
        *kne = {c.KW, c.KH, c.IC, 1};
        *xne = {c.IW, c.IH, c.IC, c.N};
        *pne = {c.IC * c.KH * c.KW, OW, OH, c.N};
    } else {
        *kne = {c.KW, c.IC, 1, 1};
        *xne = {c.IW, c.IC, c.N, 1};
        *pne = {c.IC * c.KW, OW, c.N, 1};
    }
}

TEST_F(CpuConv, Im2colMatchesNumpyAndIm2colBackIsItsAdjoint) {
    std::mt19937 rng(3);
    arena ar;
    py_ref::session py;
    py.code(
        "def im2col(x, KW, KH, s0, s1, p0, p1, d0, d1):\n"
        "    N, IC, IH, IW = x.shape\n"
        "    OH = (IH + 2*p1 - d1*(KH-1) - 1)//s1 + 1; OW = (IW + 2*p0 - d0*(KW-1) - 1)//s0 + 1\n"
        "    out = np.zeros((N, OH, OW, IC, KH, KW))\n"
        "    for n, oy, ox, ic, ky, kx in np.ndindex(*out.shape):\n"
        "        y = oy*s1 + ky*d1 - p1; w = ox*s0 + kx*d0 - p0\n"
        "        if 0 <= y < IH and 0 <= w < IW: out[n,oy,ox,ic,ky,kx] = x[n,ic,y,w]\n"
        "    return out\n");
    struct result {
        ovra_tensor *x, *y, *col, *back;
    };
    std::vector<result> results;
    int idx = 0;
    for (const im2col_case& c : k_im2col_cases) {
        std::vector<int64_t> kne, xne, pne;
        im2col_shapes(c, &kne, &xne, &pne);
        ovra_tensor* k = ar.tensor(OVRA_TYPE_F32, kne);
        ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, xne);
        ovra_tensor* y = ar.tensor(OVRA_TYPE_F32, pne);
        fill_uniform(x, rng);
        fill_uniform(y, rng);
        const std::vector<int32_t> w = {c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.is_2D ? 1 : 0};
        ovra_tensor* col = ar.node(OVRA_OP_IM2COL, OVRA_TYPE_F32, pne, {k, x});
        set_params(col, w);
        ovra_tensor* back = ar.node(OVRA_OP_IM2COL_BACK, OVRA_TYPE_F32, xne, {y, k});
        set_params(back, w);
        run_with_work(ar.graph(col), 3, 0);
        run_with_work(ar.graph(back), 3, 0);
        results.push_back({x, y, col, back});

        const std::string n = std::to_string(idx++);
        // 1-D: the input [IW, IC, N] is the 2-D input with one row.
        py.put("x" + n, py_ref::values_of(x),
               c.is_2D ? py_ref::np_shape(x)
                       : "(" + std::to_string(c.N) + "," + std::to_string(c.IC) + ",1," + std::to_string(c.IW) + ")");
        py.want("c" + n, "im2col(x" + n + ", " + std::to_string(c.KW) + "," + std::to_string(c.KH) + "," +
                             std::to_string(c.s0) + "," + std::to_string(c.is_2D ? c.s1 : 1) + "," +
                             std::to_string(c.p0) + "," + std::to_string(c.is_2D ? c.p1 : 0) + "," +
                             std::to_string(c.d0) + "," + std::to_string(c.is_2D ? c.d1 : 1) + ")");
    }
    ASSERT_TRUE(py.run());
    for (size_t i = 0; i < results.size(); ++i) {
        const result& r = results[i];
        py_ref::expect_near(py_ref::values_of(r.col), py.get("c" + std::to_string(i)), 0, 0, "im2col");
        // <im2col(x), y> == <x, im2col_back(y)>
        const std::vector<float> cx = py_ref::values_of(r.col), yy = py_ref::values_of(r.y);
        const std::vector<float> xx = py_ref::values_of(r.x), by = py_ref::values_of(r.back);
        double lhs = 0, rhs = 0, mag = 0;
        for (size_t j = 0; j < cx.size(); ++j) {
            lhs += (double)cx[j] * yy[j];
            mag += std::fabs((double)cx[j] * yy[j]);
        }
        for (size_t j = 0; j < xx.size(); ++j) rhs += (double)xx[j] * by[j];
        EXPECT_NEAR(lhs, rhs, 1e-5 * mag + 1e-6) << "case " << i;
    }
}

TEST_F(CpuConv, Im2colHalfOutputsAndOneDimensionalPadding) {
    arena ar;
    std::mt19937 rng(5);
    ovra_tensor* k = ar.tensor(OVRA_TYPE_F32, {3, 3, 2, 1});
    ovra_tensor* xh = ar.tensor(OVRA_TYPE_F16, {5, 4, 2, 1});
    ovra_tensor* xf = ar.tensor(OVRA_TYPE_F32, {5, 4, 2, 1});
    fill_uniform(xh, rng);
    fill_uniform(xf, rng, -100, 100);
    // A value exactly between two halves rounds to the even one.
    set_f32(xf, 1.0f + 1.0f / 2048, 0, 0, 0, 0);
    const std::vector<int32_t> w = {1, 1, 0, 0, 1, 1, 1};
    ovra_tensor* ch = ar.node(OVRA_OP_IM2COL, OVRA_TYPE_F16, {18, 3, 2, 1}, {k, xh});
    ovra_tensor* cf = ar.node(OVRA_OP_IM2COL, OVRA_TYPE_F16, {18, 3, 2, 1}, {k, xf});
    set_params(ch, w);
    set_params(cf, w);
    run_with_work(ar.graph(ch), 2, 0);
    run_with_work(ar.graph(cf), 2, 0);
    for_each_index(ch, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
        const int64_t ic = i0 / 9, ky = (i0 / 3) % 3, kx = i0 % 3;
        uint16_t got, want;
        memcpy(&got, elem_ptr(ch, i0, i1, i2), 2);
        memcpy(&want, elem_ptr(xh, i1 + kx, i2 + ky, ic), 2);
        ASSERT_EQ(got, want);
        memcpy(&got, elem_ptr(cf, i0, i1, i2), 2);
        ASSERT_EQ(got, ovra_fp32_to_fp16(get_f32(xf, i1 + kx, i2 + ky, ic)));
    });
    uint16_t first;
    memcpy(&first, cf->data, 2);
    EXPECT_EQ(first, 0x3C00);

    // One-dimensional mode ignores s1 and d1; a non-zero p1 puts every tap outside the single row.
    ovra_tensor* k1 = ar.tensor(OVRA_TYPE_F32, {3, 2, 1, 1});
    ovra_tensor* x1 = ar.tensor(OVRA_TYPE_F32, {6, 2, 1, 1});
    fill_value(x1, 1.0f);
    ovra_tensor* c1 = ar.node(OVRA_OP_IM2COL, OVRA_TYPE_F32, {6, 4, 1, 1}, {k1, x1});
    set_params(c1, {1, 7, 0, 1, 1, 9, 0});
    run_with_work(ar.graph(c1), 2, 0);
    for_each_index(c1, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        ASSERT_EQ(get_f32(c1, i0, i1, i2, i3), 0.0f);
    });
}

TEST_F(CpuConv, DepthwiseTransposedAndColumnFoldMatchReferences) {
    std::mt19937 rng(13);
    arena ar;
    py_ref::session py;
    py.code(k_conv2d_py);
    py.code(
        "def dw(x, k, s0, s1, p0, p1, d0, d1):\n"
        "    N, C = x.shape[:2]\n"
        "    return np.stack([np.stack([conv2d(x[n:n+1,c:c+1], k[c:c+1], s0, s1, p0, p1, d0, d1)[0,0]\n"
        "                               for c in range(C)]) for n in range(N)])\n"
        "def convt1d(x, w, s):\n"
        "    Cin, Cout, K = w.shape; L = x.shape[1]\n"
        "    out = np.zeros((Cout, (L-1)*s + K))\n"
        "    for l in range(L):\n"
        "        for kk in range(K): out[:, l*s + kk] += x[:, l] @ w[:, :, kk]\n"
        "    return out\n"
        "def convt2d(x, w, s):\n"
        "    N, Cin, Sh, Sw = x.shape; _, Cout, Kh, Kw = w.shape\n"
        "    out = np.zeros((N, Cout, (Sh-1)*s + Kh, (Sw-1)*s + Kw))\n"
        "    for y, xx, ky, kx in np.ndindex(Sh, Sw, Kh, Kw):\n"
        "        out[:, :, y*s + ky, xx*s + kx] += x[:, :, y, xx] @ w[:, :, ky, kx]\n"
        "    return out\n"
        "def col2im(cols, C, T, s, pad):\n"
        "    L, KC = cols.shape; K = KC // C\n"
        "    out = np.zeros((C, T))\n"
        "    for j, n, kk in np.ndindex(L, C, K):\n"
        "        t = j*s + kk - pad\n"
        "        if 0 <= t < T: out[n, t] += cols[j, n*K + kk]\n"
        "    return out\n");

    // Depth-wise, planar and channel-major, F32 and F16 kernels; 11 channels cover the 8-wide path and its tail.
    const int64_t C = 11, IW = 7, IH = 6, N = 2, KW = 3, KH = 2;
    const std::vector<int32_t> dw_params = {2, 1, 1, 1, 1, 2};
    const int64_t OW = out_size(IW, KW, 2, 1, 1), OH = out_size(IH, KH, 1, 1, 2);
    ovra_tensor* kp = ar.tensor(OVRA_TYPE_F32, {KW, KH, 1, C});
    ovra_tensor* kph = ar.tensor(OVRA_TYPE_F16, {KW, KH, 1, C});
    ovra_tensor* xp = ar.tensor(OVRA_TYPE_F32, {IW, IH, C, N});
    fill_uniform(kp, rng);
    fill_uniform(xp, rng);
    for_each_index(kph, [&](int64_t a, int64_t b, int64_t c, int64_t d) { set_f32(kph, get_f32(kp, a, b, c, d), a, b, c, d); });
    // Channel-major copies: channels innermost in memory.
    ovra_tensor* kc_mem = ar.tensor(OVRA_TYPE_F32, {1, C, KW, KH});
    ovra_tensor* kc = ovra_permute(ar.ctx, kc_mem, 2, 3, 0, 1);
    ovra_tensor* kch_mem = ar.tensor(OVRA_TYPE_F16, {1, C, KW, KH});
    ovra_tensor* kch = ovra_permute(ar.ctx, kch_mem, 2, 3, 0, 1);
    ovra_tensor* xc_mem = ar.tensor(OVRA_TYPE_F32, {C, IW, IH, N});
    ovra_tensor* xc = ovra_permute(ar.ctx, xc_mem, 2, 0, 1, 3);
    for_each_index(kp, [&](int64_t a, int64_t b, int64_t, int64_t d) {
        set_f32(kc, get_f32(kp, a, b, 0, d), a, b, 0, d);
        set_f32(kch, get_f32(kp, a, b, 0, d), a, b, 0, d);
    });
    for_each_index(xp, [&](int64_t a, int64_t b, int64_t c, int64_t d) { set_f32(xc, get_f32(xp, a, b, c, d), a, b, c, d); });
    ASSERT_TRUE(ovra_is_contiguous_channels(xc));

    std::vector<ovra_tensor*> dws;
    for (ovra_tensor* k : {kp, kph, kc, kch}) {
        ovra_tensor* x = (k == kp || k == kph) ? xp : xc;
        ovra_tensor* y = ar.node(OVRA_OP_CONV_2D_DW, OVRA_TYPE_F32, {OW, OH, C, N}, {k, x});
        set_params(y, dw_params);
        run_with_work(ar.graph(y), 3, 0);
        dws.push_back(y);
    }
    py.put("xdw", xp);
    py.put("kdw", py_ref::values_of(kp), "(" + std::to_string(C) + ",1," + std::to_string(KH) + "," + std::to_string(KW) + ")");
    py.want("dw", "dw(xdw, kdw, 2, 1, 1, 1, 1, 2)");
    // The same numbers channel-major: [N, OH, OW, C].
    py.want("dwc", "dw(xdw, kdw, 2, 1, 1, 1, 1, 2).transpose(0, 2, 3, 1)");

    // Transposed 1-D convolution, F32 and F16 kernels, stride 1 and 3.
    const int64_t K = 3, Cout = 4, Cin = 5, L = 6;
    std::vector<ovra_tensor*> t1s;
    int t1 = 0;
    for (ovra_type kt : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
        for (int s : {1, 3}) {
            ovra_tensor* w = ar.tensor(kt, {K, Cout, Cin});
            ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {L, Cin});
            fill_uniform(w, rng);
            fill_uniform(x, rng);
            ovra_tensor* y = ar.node(OVRA_OP_CONV_TRANSPOSE_1D, OVRA_TYPE_F32, {(L - 1) * s + K, Cout}, {w, x});
            y->op_params[0] = s;
            run_with_work(ar.graph(y), 3, 0);
            const std::string n = std::to_string(t1++);
            py.put("w1_" + n, py_ref::values_of(w), "(" + std::to_string(Cin) + "," + std::to_string(Cout) + "," + std::to_string(K) + ")");
            py.put("x1_" + n, py_ref::values_of(x), "(" + std::to_string(Cin) + "," + std::to_string(L) + ")");
            py.want("t1_" + n, "convt1d(x1_" + n + ", w1_" + n + ", " + std::to_string(s) + ")");
            t1s.push_back(y);
        }
    }

    // Transposed 2-D convolution over two batches.
    std::vector<ovra_tensor*> t2s;
    int t2 = 0;
    for (ovra_type kt : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
        const int64_t Kw = 3, Kh = 2, Co = 3, Ci = 4, Sw = 4, Sh = 3, Nb = 2;
        const int s = 2;
        ovra_tensor* w = ar.tensor(kt, {Kw, Kh, Co, Ci});
        ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {Sw, Sh, Ci, Nb});
        fill_uniform(w, rng);
        fill_uniform(x, rng);
        ovra_tensor* y = ar.node(OVRA_OP_CONV_TRANSPOSE_2D, OVRA_TYPE_F32, {(Sw - 1) * s + Kw, (Sh - 1) * s + Kh, Co, Nb},
                                 {w, x});
        y->op_params[0] = s;
        run_with_work(ar.graph(y), 2, 0);
        const std::string n = std::to_string(t2++);
        py.put("w2_" + n, w);
        py.put("x2_" + n, x);
        py.want("t2_" + n, "convt2d(x2_" + n + ", w2_" + n + ", 2)");
        t2s.push_back(y);
    }

    // Column fold: 7 positions over 4 threads give a short last range; 9 threads leave some without work.
    const int64_t Cc = 2, Kc = 4, Lc = 3, stride = 2, pad = 1, T = 7;
    std::vector<ovra_tensor*> folds;
    int fi = 0;
    for (ovra_type ty : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        for (int nt : {4, 9}) {
            ovra_tensor* cols = ar.tensor(ty, {Kc * Cc, Lc});
            fill_uniform(cols, rng);
            ovra_tensor* y = ar.node(OVRA_OP_COL2IM_1D, ty, {T, Cc}, {cols});
            set_params(y, {(int32_t)stride, (int32_t)Cc, (int32_t)pad});
            run_with_work(ar.graph(y), nt, 0);
            const std::string n = std::to_string(fi++);
            py.put("cols" + n, py_ref::values_of(cols), "(" + std::to_string(Lc) + "," + std::to_string(Kc * Cc) + ")");
            py.want("fold" + n, "col2im(cols" + n + ", " + std::to_string(Cc) + "," + std::to_string(T) + "," +
                                    std::to_string(stride) + "," + std::to_string(pad) + ")");
            folds.push_back(y);
        }
    }

    ASSERT_TRUE(py.run());
    const std::vector<float> dw = py.get("dw"), dwc = py.get("dwc");
    py_ref::expect_near(py_ref::values_of(dws[0]), dw, 1e-5, 1e-4, "depth-wise planar f32");
    // F16 kernel values hold the F32 ones rounded; compare at half precision.
    py_ref::expect_near(py_ref::values_of(dws[1]), dw, 1e-2, 2e-3, "depth-wise planar f16");
    for (int i = 2; i < 4; ++i) {
        std::vector<float> raw(static_cast<float*>(dws[i]->data), static_cast<float*>(dws[i]->data) + dwc.size());
        py_ref::expect_near(raw, dwc, i == 2 ? 1e-5 : 1e-2, i == 2 ? 1e-4 : 2e-3, "depth-wise channel-major");
    }
    for (size_t i = 0; i < t1s.size(); ++i) {
        py_ref::expect_near(py_ref::values_of(t1s[i]), py.get("t1_" + std::to_string(i)), 1e-5, 1e-4, "conv_transpose_1d");
    }
    for (size_t i = 0; i < t2s.size(); ++i) {
        py_ref::expect_near(py_ref::values_of(t2s[i]), py.get("t2_" + std::to_string(i)), 1e-5, 1e-4, "conv_transpose_2d");
    }
    for (size_t i = 0; i < folds.size(); ++i) {
        const double tol = type_eps(folds[i]->type) * 4;
        py_ref::expect_near(py_ref::values_of(folds[i]), py.get("fold" + std::to_string(i)), tol, tol, "col2im_1d");
    }
}

TEST_F(CpuConv, RefusedLayoutsAndTypes) {
    arena ar;
    // Neither dense nor channels innermost.
    ovra_tensor* k = ar.tensor(OVRA_TYPE_F32, {3, 3, 1, 5});
    ovra_tensor* mem = ar.tensor(OVRA_TYPE_F32, {6, 4, 5, 1});
    ovra_tensor* x = ovra_permute(ar.ctx, mem, 1, 0, 2, 3);
    ovra_tensor* y = ar.node(OVRA_OP_CONV_2D_DW, OVRA_TYPE_F32, {2, 4, 5, 1}, {k, x});
    set_params(y, {1, 1, 0, 0, 1, 1});
    ovra_cgraph* g = ar.graph(y);
    EXPECT_DEATH(run_with_work(g, 2, 0), "non-contiguous memory layout not supported");

    ovra_tensor* cols = ar.tensor(OVRA_TYPE_I32, {4, 3});
    ovra_tensor* f = ar.node(OVRA_OP_COL2IM_1D, OVRA_TYPE_I32, {4, 2}, {cols});
    set_params(f, {1, 2, 0});
    ovra_cgraph* gf = ar.graph(f);
    EXPECT_DEATH(run_with_work(gf, 1, 0), "col2im_1d: unsupported type 26");

    ovra_tensor* wb = ar.tensor(OVRA_TYPE_BF16, {3, 2, 2});
    ovra_tensor* xb = ar.tensor(OVRA_TYPE_F32, {4, 2});
    ovra_tensor* tb = ar.node(OVRA_OP_CONV_TRANSPOSE_1D, OVRA_TYPE_F32, {6, 2}, {wb, xb});
    tb->op_params[0] = 1;
    ovra_cgraph* gb = ar.graph(tb);
    EXPECT_DEATH(run_with_work(gb, 1, 0), "fatal error");
}

}  // namespace

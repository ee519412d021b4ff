// Spatial kernels against NumPy: padding modes against np.pad, rolling
// against np.roll, the resize formulas (nearest, bilinear, antialiased,
// bicubic), pooling and its gradient, windows and relative positions.
#include "py_ref.h"

using namespace cpu_test;

namespace {

// ASSERT_EQ is fatal only inside this helper: a failed run returns from here, and the calling test
// goes on to its own checks.
void run_threads(ovra_cgraph* g, int n_threads) { ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS); }

// Writes the leading slots only; slots past the end of w keep what the node already holds, so each
// caller passes as many values as its operator reads.
void set_params(ovra_tensor* t, std::vector<int32_t> w) {
    for (size_t i = 0; i < w.size(); ++i) t->op_params[i] = w[i];
}

ovra_tensor* like(arena& ar, ovra_op op, ovra_type type, std::vector<int64_t> ne, std::vector<ovra_tensor*> srcs) {
    return ar.node(op, type, ne, srcs);
}

class CpuSpatial : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
};

TEST_F(CpuSpatial, PaddingModesMatchNumpyPad) {
    std::mt19937 rng(61);
    arena ar;
    py_ref::session py;
    // Each entry pairs an output tensor with the NumPy expression for it. The two loops below both
    // derive the name "p0", "p1" and so on from the position in this list, so entries must not be
    // reordered between them.
    std::vector<std::pair<ovra_tensor*, std::string>> checks;

    ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {5, 4, 3, 2});
    fill_uniform(x, rng);
    // NumPy sees the axes reversed: ne {5, 4, 3, 2} arrives as shape (2, 3, 4, 5). Every
    // expression below therefore lists dimension 3 first and dimension 0 last.
    py.put("x", x);

    // Zero padding on every dimension, dense source.
    ovra_tensor* z = ovra_pad_ext(ar.ctx, x, 2, 1, 0, 3, 1, 1, 2, 0);
    // The builder takes left and right amounts per dimension, starting at dimension 0: (2,1),
    // (0,3), (1,1), (2,0). Reversed for NumPy, they read as here, and the result has ne {8, 7, 5,
    // 4}.
    checks.push_back({z, "np.pad(x, ((2,0),(1,1),(0,3),(2,1)))"});

    // A transposed source takes the element-wise path.
    ovra_tensor* xt = ovra_transpose(ar.ctx, x);
    py.code("xt = x.transpose(0, 1, 3, 2)");
    // The transposed source has ne {4, 5, 3, 2}, so the padding (1,2) on dimension 0 gives width 7
    // and (1,0) on dimension 1 gives height 6.
    ovra_tensor* zt = ovra_pad_ext(ar.ctx, xt, 1, 2, 1, 0, 0, 0, 0, 1);
    checks.push_back({zt, "np.pad(xt, ((0,1),(0,0),(1,0),(1,2)))"});

    // A negative left padding crops a dense source.
    ovra_tensor* crop = ovra_pad_ext(ar.ctx, x, -2, 1, 0, 0, 0, 0, 0, 0);
    // np.pad refuses negative amounts, so the crop is written as a slice. Of 5 columns the first 2
    // go and one zero is added on the right, which leaves 5 - 2 + 1 = 4.
    checks.push_back({crop, "np.pad(x[..., 2:], ((0,0),(0,0),(0,0),(0,1)))"});

    // Circular padding wraps around on every dimension.
    ovra_tensor* c = ovra_pad_ext(ar.ctx, x, 2, 3, 1, 2, 2, 0, 1, 1);
    // Slot 8 turns the zero padding into the wrapping one. It has to be set after the builder has
    // made the node and before the graph runs.
    c->op_params[8] = 1;
    checks.push_back({c, "np.pad(x, ((1,1),(2,0),(1,2),(2,3)), mode='wrap')"});

    // Reflection without repeating the edge element.
    ovra_tensor* r = like(ar, OVRA_OP_PAD_REFLECT_1D, OVRA_TYPE_F32, {5 + 3 + 2, 4, 3, 2}, {x});
    // Left amount, then right amount. The node is made by hand, so its width of 5 + 3 + 2 must
    // agree with these two values; reflecting without the edge element needs each amount below the
    // source width of 5.
    set_params(r, {3, 2});
    checks.push_back({r, "np.pad(x, ((0,0),(0,0),(0,0),(3,2)), mode='reflect')"});

    // Rolling on all four dimensions, with negative shifts.
    ovra_tensor* rl = like(ar, OVRA_OP_ROLL, OVRA_TYPE_F32, {5, 4, 3, 2}, {x});
    // Shifts go from dimension 0 to dimension 3. The NumPy call names axes from the outside in, so
    // the 2 for dimension 0 becomes the last shift, on axis 3.
    set_params(rl, {2, -1, 1, -1});
    checks.push_back({rl, "np.roll(x, shift=(-1, 1, -1, 2), axis=(0, 1, 2, 3))"});

    int i = 0;
    for (auto& ch : checks) {
        ovra_tensor* t = ch.first;
        // Poison the destination: every element must be written.
        fill_value(t, NAN);
        run_threads(ar.graph(t), 3);
        py.want("p" + std::to_string(i++), ch.second);
    }
    // The script runs once for the whole list, after the inputs, helper code and wanted
    // expressions have been registered; results can be fetched only after this succeeds.
    ASSERT_TRUE(py.run()) << "needs NumPy and SciPy for /usr/bin/python3";
    i = 0;
    for (auto& ch : checks) {
        // Both tolerances are zero because padding and rolling only move values or write zeros. A
        // difference in the last bit would already mean that a wrong element was taken.
        py_ref::expect_near(py_ref::values_of(ch.first), py.get("p" + std::to_string(i)), 0, 0, ch.second);
        ++i;
    }

    // The worked examples: circular [a, b, c] with lp0 = 2; reflect [a, b, c, d] with 2 and 1; roll by 1 and -1.
    ovra_tensor* abc = ar.tensor(OVRA_TYPE_F32, {3});
    ovra_tensor* abcd = ar.tensor(OVRA_TYPE_F32, {4});
    for (int k = 0; k < 4; ++k) {
        if (k < 3) set_f32(abc, (float)(k + 1), k);
        set_f32(abcd, (float)(k + 1), k);
    }
    // Output i takes source (i - 2) mod 3. Position 0 gives -2 mod 3 = 1, the value 2, and
    // position 5 gives 3 mod 3 = 0, the value 1.
    ovra_tensor* cw = ovra_pad_ext(ar.ctx, abc, 2, 1, 0, 0, 0, 0, 0, 0);
    cw->op_params[8] = 1;
    // Width 7 is 2 + 4 + 1. Left of the data the source index runs 2, 1 and then meets element 0;
    // right of it the index steps back from 3 to 2, hence the trailing 3.
    ovra_tensor* rf = like(ar, OVRA_OP_PAD_REFLECT_1D, OVRA_TYPE_F32, {7}, {abcd});
    set_params(rf, {2, 1});
    ovra_tensor* r1 = like(ar, OVRA_OP_ROLL, OVRA_TYPE_F32, {4}, {abcd});
    // A shift of 1 moves element k to (k + 1) mod 4, so the last value, 4, comes to the front. The
    // shift of -1 below sends the first value to the end instead.
    set_params(r1, {1, 0, 0, 0});
    ovra_tensor* rm = like(ar, OVRA_OP_ROLL, OVRA_TYPE_F32, {4}, {abcd});
    set_params(rm, {-1, 0, 0, 0});
    for (ovra_tensor* t : {cw, rf, r1, rm}) run_threads(ar.graph(t), 2);
    EXPECT_EQ(py_ref::values_of(cw), (std::vector<float>{2, 3, 1, 2, 3, 1}));
    EXPECT_EQ(py_ref::values_of(rf), (std::vector<float>{3, 2, 1, 2, 3, 4, 3}));
    EXPECT_EQ(py_ref::values_of(r1), (std::vector<float>{4, 1, 2, 3}));
    EXPECT_EQ(py_ref::values_of(rm), (std::vector<float>{2, 3, 4, 1}));
}

// Coordinates in single precision, as the kernel computes them: a double-precision
// reference would round differently where a coordinate lands next to an integer.
const char* k_upscale_py =
    "F = np.float32\n"
    "def w1(t): A = -0.75; return ((A + 2)*t - (A + 3))*t*t + 1\n"
    "def w2(t): A = -0.75; return ((A*t - 5*A)*t + 8*A)*t - 4*A\n"
    "def upscale(x, ne, mode, align, aa):\n"
    "    n3, n2, n1, n0 = x.shape; src = (n0, n1, n2, n3)\n"
    "    sf = [F(ne[k]) / F(src[k]) for k in range(4)]\n"
    "    h = F(0.5)\n"
    "    if align:\n"
    "        h = F(0)\n"
    "        for k in (0, 1):\n"
    "            if ne[k] > 1 and src[k] > 1: sf[k] = F(ne[k] - 1) / F(src[k] - 1)\n"
    "    out = np.zeros((ne[3], ne[2], ne[1], ne[0]))\n"
    "    cl = lambda v, n: min(max(v, 0), n - 1)\n"
    "    one = F(1)\n"
    "    for i3, i2, i1, i0 in np.ndindex(*out.shape):\n"
    "        p = x[int(F(i3) / sf[3]), int(F(i2) / sf[2])]\n"
    "        if mode == 0:\n"
    "            v = p[int(F(i1) / sf[1]), int(F(i0) / sf[0])]\n"
    "        elif mode == 1 and aa:\n"
    "            s0 = max(one / sf[0], one); s1 = max(one / sf[1], one)\n"
    "            y = (F(i1) + h) / sf[1]; xx = (F(i0) + h) / sf[0]\n"
    "            tot = 0.0; acc = 0.0\n"
    "            for sy in range(max(int(y - s1 + h), 0), min(int(y + s1 + h), n1)):\n"
    "                wy = max(one - abs((F(sy) - y + h) * (one / s1)), F(0))\n"
    "                for sx in range(max(int(xx - s0 + h), 0), min(int(xx + s0 + h), n0)):\n"
    "                    wt = max(one - abs((F(sx) - xx + h) * (one / s0)), F(0)) * wy\n"
    "                    if wt > 0: acc += wt * p[sy, sx]; tot += wt\n"
    "            v = acc / tot if tot > 0 else acc\n"
    "        elif mode == 1:\n"
    "            y = (F(i1) + h) / sf[1] - h; xx = (F(i0) + h) / sf[0] - h\n"
    "            y0 = cl(int(np.floor(y)), n1); y1 = cl(int(np.floor(y)) + 1, n1); dy = min(max(y - F(y0), F(0)), one)\n"
    "            x0 = cl(int(np.floor(xx)), n0); x1 = cl(int(np.floor(xx)) + 1, n0); dx = min(max(xx - F(x0), F(0)), one)\n"
    "            dx = float(dx); dy = float(dy)\n"
    "            v = (1-dx)*(1-dy)*p[y0,x0] + dx*(1-dy)*p[y0,x1] + (1-dx)*dy*p[y1,x0] + dx*dy*p[y1,x1]\n"
    "        else:\n"
    "            y = (F(i1) + h) / sf[1] - h; xx = (F(i0) + h) / sf[0] - h\n"
    "            y0 = int(np.floor(y)); x0 = int(np.floor(xx)); dy = float(y - F(y0)); dx = float(xx - F(x0))\n"
    "            wx = [w2(dx + 1), w1(dx), w1(1 - dx), w2(2 - dx)]; wy = [w2(dy + 1), w1(dy), w1(1 - dy), w2(2 - dy)]\n"
    "            v = sum(wy[r] * sum(wx[c] * p[cl(y0 - 1 + r, n1), cl(x0 - 1 + c, n0)] for c in range(4)) for r in range(4))\n"
    "        out[i3, i2, i1, i0] = v\n"
    "    return out\n";

// The reference divides output coordinates by a scale of dst / src per dimension. Without aligned
// corners, interpolation samples pixel centres: growing 5 to 8 gives the scale 1.6, and output 0
// reads (0 + 0.5) / 1.6 - 0.5 = -0.1875, which is clamped to pixel 0. With aligned corners the
// half-pixel offset drops out and the first two scales become (dst - 1) / (src - 1).
TEST_F(CpuSpatial, UpscaleMatchesTheResizeFormulas) {
    struct up_case {
        std::vector<int64_t> src, dst;
        int mode;
        bool align, aa;
    };
    // The sizes mix growing and shrinking axes. In the first case dimension 3 grows from 1 to 2,
    // so both outer slices must read source slice 0: 1 / 2 truncates to 0. In the second, aligned
    // corners shrink 4 columns to 2 with the scale 1/3, so output 1 reads column 3, the last one.
    const up_case cases[] = {
        {{5, 4, 3, 1}, {10, 8, 3, 2}, OVRA_SCALE_MODE_NEAREST, false, false},
        {{4, 4, 2, 1}, {2, 8, 2, 1}, OVRA_SCALE_MODE_NEAREST, true, false},
        {{5, 4, 3, 1}, {8, 7, 3, 1}, OVRA_SCALE_MODE_BILINEAR, false, false},
        {{5, 4, 2, 1}, {9, 3, 2, 1}, OVRA_SCALE_MODE_BILINEAR, true, false},
        {{12, 9, 2, 1}, {5, 4, 2, 1}, OVRA_SCALE_MODE_BILINEAR, false, true},
        {{7, 6, 1, 1}, {10, 3, 1, 1}, OVRA_SCALE_MODE_BILINEAR, true, true},
        {{4, 5, 3, 1}, {7, 9, 3, 1}, OVRA_SCALE_MODE_BICUBIC, false, false},
        {{6, 4, 2, 1}, {3, 7, 2, 1}, OVRA_SCALE_MODE_BICUBIC, true, false},
    };
    std::mt19937 rng(71);
    arena ar;
    py_ref::session py;
    // The antialiased branch widens the triangle filter when shrinking. For 12 to 5 the radius is
    // 2.4; output 0 is centred at 1.2 and takes pixels 0 to 3 with weights of about 0.708, 0.875,
    // 0.458 and 0.042. They sum to about 2.083, so the result is divided by that total. On a
    // growing axis the radius stays 1.
    py.code(k_upscale_py);
    std::vector<ovra_tensor*> outs;
    int i = 0;
    for (const up_case& c : cases) {
        ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, c.src);
        fill_uniform(x, rng);
        ovra_tensor* y = ar.node(OVRA_OP_UPSCALE, OVRA_TYPE_F32, c.dst, {x});
        // One slot carries both the mode and its flags, so they are combined with OR.
        y->op_params[0] = c.mode | (c.align ? OVRA_SCALE_FLAG_ALIGN_CORNERS : 0) | (c.aa ? OVRA_SCALE_FLAG_ANTIALIAS : 0);
        run_threads(ar.graph(y), 2);
        outs.push_back(y);
        const std::string n = std::to_string(i++);
        py.put("x" + n, x);
        // The target size is passed as (ne0, ne1, ne2, ne3), in tensor order, and the script
        // reverses it for its output array. The mode goes over as a number: the script takes 0 as
        // nearest, 1 as bilinear and anything else as bicubic, so the enumerators must keep
        // matching that.
        py.want("y" + n, "upscale(x" + n + ", (" + std::to_string(c.dst[0]) + "," + std::to_string(c.dst[1]) + "," +
                             std::to_string(c.dst[2]) + "," + std::to_string(c.dst[3]) + "), " +
                             std::to_string(c.mode) + ", " + (c.align ? "True" : "False") + ", " +
                             (c.aa ? "True" : "False") + ")");
    }
    ASSERT_TRUE(py.run());
    for (size_t k = 0; k < outs.size(); ++k) {
        // Interpolated values get a small tolerance: the script sums the weighted pixels in double
        // precision, and only its coordinates follow the single-precision steps.
        py_ref::expect_near(py_ref::values_of(outs[k]), py.get("y" + std::to_string(k)), 1e-5, 1e-5,
                            "upscale case " + std::to_string(k));
    }
}

TEST_F(CpuSpatial, UpscaleWorkedExamples) {
    arena ar;
    ovra_tensor* ab = ar.tensor(OVRA_TYPE_F32, {2});
    set_f32(ab, 1.0f, 0);
    set_f32(ab, 3.0f, 1);
    // Runs one row of x up to n elements and returns the values. The mode argument goes into the
    // parameter slot whole, so callers may OR flags into it.
    auto up = [&](ovra_tensor* x, int64_t n, int32_t mode) {
        ovra_tensor* y = ar.node(OVRA_OP_UPSCALE, OVRA_TYPE_F32, {n}, {x});
        y->op_params[0] = mode;
        run_threads(ar.graph(y), 1);
        return py_ref::values_of(y);
    };
    // The scale is 4 / 2 = 2, so outputs 0 to 3 read 0, 0.5, 1 and 1.5, truncated to 0, 0, 1, 1.
    EXPECT_EQ(up(ab, 4, OVRA_SCALE_MODE_NEAREST), (std::vector<float>{1, 1, 3, 3}));
    // Aligned corners make the scale (4 - 1) / (2 - 1) = 3. The positions 0, 1/3, 2/3 and 1
    // truncate to 0, 0, 0, 1, so only the last output reaches the second pixel.
    EXPECT_EQ(up(ab, 4, OVRA_SCALE_MODE_NEAREST | OVRA_SCALE_FLAG_ALIGN_CORNERS), (std::vector<float>{1, 1, 1, 3}));
    // Here the scale is (3 - 1) / (2 - 1) = 2 and the middle output sits at 0.5, halfway between 1
    // and 3.
    EXPECT_EQ(up(ab, 3, OVRA_SCALE_MODE_BILINEAR | OVRA_SCALE_FLAG_ALIGN_CORNERS), (std::vector<float>{1, 2, 3}));

    // Bicubic at exact source positions returns the pixels: weights 0, 1, 0, 0.
    ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {4, 3});
    std::mt19937 rng(3);
    fill_uniform(x, rng);
    ovra_tensor* y = ar.node(OVRA_OP_UPSCALE, OVRA_TYPE_F32, {7, 5}, {x});
    // The exact factor depends on aligned corners: (7 - 1) / (4 - 1) = 2 and (5 - 1) / (3 - 1) =
    // 2. Without the flag the scales would be 7/4 and 5/3, and outputs would no longer fall on
    // source pixels.
    y->op_params[0] = OVRA_SCALE_MODE_BICUBIC | OVRA_SCALE_FLAG_ALIGN_CORNERS;
    run_threads(ar.graph(y), 1);
    // Factor 2 on both axes: outputs (2i, 2j) sit on source pixels (i, j).
    for (int64_t j = 0; j < 3; ++j)
        for (int64_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(get_f32(y, 2 * i, 2 * j), get_f32(x, i, j));

    ovra_tensor* bad = ar.node(OVRA_OP_UPSCALE, OVRA_TYPE_F32, {4}, {ab});
    bad->op_params[0] = 3;
    // The graph is built outside the death check, so only the run itself can satisfy it.
    // EXPECT_DEATH runs its statement in a child process and the test carries on afterwards.
    ovra_cgraph* g = ar.graph(bad);
    EXPECT_DEATH(run_graph_threads(g, 1), "unsupported upscale mode");
}

// Kind 0 is the maximum, anything else the average. The 1-D average divides by the number of
// inputs really inside the window, the 2-D one by k0 * k1 even at the border. In the gradient the
// strict comparison keeps the first of equal taps, in row order, and the average gives each real
// tap g / (k0 * k1). For half precision every single addition is rounded back to float16, so the
// order of additions matters.
const char* k_pool_py =
    "def pool1d(x, kind, k0, s0, p0, OL):\n"
    "    out = np.zeros(x.shape[:-1] + (OL,))\n"
    "    for idx in np.ndindex(*x.shape[:-1]):\n"
    "        for j in range(OL):\n"
    "            w = [x[idx][t] for t in range(j*s0 - p0, j*s0 - p0 + k0) if 0 <= t < x.shape[-1]]\n"
    "            out[idx][j] = max(w) if kind == 0 else sum(w) / len(w)\n"
    "    return out\n"
    "def pool2d(x, kind, k0, k1, s0, s1, p0, p1, OW, OH):\n"
    "    out = np.zeros(x.shape[:-2] + (OH, OW))\n"
    "    IH, IW = x.shape[-2:]\n"
    "    for idx in np.ndindex(*x.shape[:-2]):\n"
    "        for oy, ox in np.ndindex(OH, OW):\n"
    "            w = [x[idx][y, xx] for y in range(oy*s1 - p1, oy*s1 - p1 + k1) for xx in range(ox*s0 - p0, ox*s0 - p0 + k0)\n"
    "                 if 0 <= y < IH and 0 <= xx < IW]\n"
    "            out[idx][oy, ox] = max(w) if kind == 0 else sum(w) / (k0 * k1)\n"
    "    return out\n"
    "def pool2d_back(gr, x, kind, k0, k1, s0, s1, p0, p1, half):\n"
    "    out = np.zeros(x.shape, dtype=np.float16 if half else np.float64)\n"
    "    OH, OW = gr.shape[-2:]; IH, IW = x.shape[-2:]\n"
    "    def add(idx, y, xx, v):\n"
    "        out[idx][y, xx] = np.float16(np.float32(out[idx][y, xx]) + np.float32(v)) if half else out[idx][y, xx] + v\n"
    "    for idx in np.ndindex(*x.shape[:-2]):\n"
    "        for oy, ox in np.ndindex(OH, OW):\n"
    "            g = gr[idx][oy, ox]\n"
    "            taps = [(y, xx) for y in range(oy*s1 - p1, oy*s1 - p1 + k1) for xx in range(ox*s0 - p0, ox*s0 - p0 + k0)\n"
    "                    if 0 <= y < IH and 0 <= xx < IW]\n"
    "            if kind == 0:\n"
    "                best = None\n"
    "                for y, xx in taps:\n"
    "                    if best is None or x[idx][y, xx] > x[idx][best]: best = (y, xx)\n"
    "                if best is not None: add(idx, best[0], best[1], g)\n"
    "            else:\n"
    "                for y, xx in taps: add(idx, y, xx, np.float32(g) / np.float32(k0 * k1))\n"
    "    return out\n";

TEST_F(CpuSpatial, PoolingAndItsGradientMatchNumpy) {
    std::mt19937 rng(81);
    arena ar;
    py_ref::session py;
    py.code(k_pool_py);
    std::vector<std::pair<ovra_tensor*, double>> outs;
    int i = 0;
    for (ovra_type type : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
        ovra_tensor* x = ar.tensor(type, {9, 7, 3, 2});
        fill_uniform(x, rng);
        py.put("x" + std::to_string(i), x);
        for (ovra_op_pool kind : {OVRA_OP_POOL_MAX, OVRA_OP_POOL_AVG}) {
            // Kernel 3, stride 2, padding 1: output 0 covers inputs -1 to 1, of which two exist.
            // The output length goes to the script from the tensor itself, so it is not computed
            // twice.
            ovra_tensor* p1 = ovra_pool_1d(ar.ctx, x, kind, 3, 2, 1);
            ovra_tensor* p2 = ovra_pool_2d(ar.ctx, x, kind, 3, 2, 2, 1, 1, 1);
            run_threads(ar.graph(p1), 3);
            run_threads(ar.graph(p2), 3);
            const std::string n = std::to_string(i), k = std::to_string((int)kind);
            // Result names are made of the type index and the numeric pooling kind. The comparison
            // below rebuilds them from counters, so both the order of the loops and the kinds'
            // values 0 and 1 matter.
            py.want("a" + n + k, "pool1d(x" + n + ", " + k + ", 3, 2, 1, " + std::to_string(p1->ne[0]) + ")");
            py.want("b" + n + k, "pool2d(x" + n + ", " + k + ", 3, 2, 2, 1, 1, 1, " + std::to_string(p2->ne[0]) + ", " +
                                     std::to_string(p2->ne[1]) + ")");
            outs.push_back({p1, 1e-6});
            outs.push_back({p2, 1e-6});
        }
        ++i;
    }
    // Gradients into F32 and F16 destinations; ties in the forward input go to the first tap.
    std::vector<ovra_tensor*> backs;
    int b = 0;
    for (ovra_type type : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
        for (ovra_op_pool kind : {OVRA_OP_POOL_MAX, OVRA_OP_POOL_AVG}) {
            ovra_tensor* x = ar.tensor(type, {8, 6, 2, 1});
            fill_uniform(x, rng);
            // Equal values on two neighbouring columns and two neighbouring rows make ties
            // possible along both axes. 0.75 is exact in half precision, so the ties survive in
            // the F16 tensor. Where these values are a window's maximum, (2, 1) wins over (3, 1)
            // and (2, 2) because it is visited first.
            set_f32(x, 0.75f, 2, 1, 0);
            set_f32(x, 0.75f, 3, 1, 0);
            set_f32(x, 0.75f, 2, 2, 0);
            // The size of the forward result, with integer division: (8 + 2 - 3) / 2 + 1 = 4
            // columns and (6 + 2 - 3) / 1 + 1 = 6 rows. The gradient must have exactly this shape.
            const int64_t OW = (8 + 2 - 3) / 2 + 1, OH = (6 + 2 - 3) / 1 + 1;
            ovra_tensor* gr = ar.tensor(OVRA_TYPE_F32, {OW, OH, 2, 1});
            fill_uniform(gr, rng);
            // The sources are the incoming gradient, then the forward input, which the maximum
            // needs to find the winning tap again. The result has the shape and type of the
            // forward input.
            ovra_tensor* d = ar.node(OVRA_OP_POOL_2D_BACK, type, {8, 6, 2, 1}, {gr, x});
            // Kind, then kernel, stride and padding, each for dimension 0 before dimension 1.
            // Kernel 3 with strides 2 and 1 makes windows overlap, so several gradients add up in
            // one input.
            set_params(d, {(int32_t)kind, 3, 3, 2, 1, 1, 1});
            run_threads(ar.graph(d), 2);
            const std::string n = std::to_string(b++);
            py.put("gx" + n, x);
            py.put("gg" + n, gr);
            py.want("g" + n, "pool2d_back(gg" + n + ", gx" + n + ", " + std::to_string((int)kind) + ", 3, 3, 2, 1, 1, 1, " +
                                 (type == OVRA_TYPE_F16 ? "True" : "False") + ")");
            backs.push_back(d);
        }
    }
    ASSERT_TRUE(py.run());
    i = 0;
    for (ovra_type type : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
        OVRA_UNUSED(type);
        for (int kind = 0; kind < 2; ++kind) {
            // Each type pushed four tensors, a 1-D and a 2-D result for each of two kinds, so i /
            // 4 is the type index. With i = 6 this gives type 1 and kind 1.
            const std::string n = std::to_string(i / 4), k = std::to_string(kind);
            py_ref::expect_near(py_ref::values_of(outs[i].first), py.get("a" + n + k), 1e-5, 1e-6, "pool_1d");
            py_ref::expect_near(py_ref::values_of(outs[i + 1].first), py.get("b" + n + k), 1e-5, 1e-6, "pool_2d");
            i += 2;
        }
    }
    for (size_t k = 0; k < backs.size(); ++k) {
        py_ref::expect_near(py_ref::values_of(backs[k]), py.get("g" + std::to_string(k)), 1e-5, 1e-6,
                            "pool_2d_back case " + std::to_string(k));
    }
}

TEST_F(CpuSpatial, PoolingWorkedExamples) {
    arena ar;
    ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {4});
    const float xv[] = {1, 3, 5, 7};
    memcpy(x->data, xv, sizeof(xv));
    // Average over the first window counts only the two real inputs.
    ovra_tensor* a1 = ovra_pool_1d(ar.ctx, x, OVRA_OP_POOL_AVG, 3, 1, 1);
    run_threads(ar.graph(a1), 1);
    EXPECT_EQ(get_f32(a1, 0), 2.0f);
    // The 2-D average divides by the whole window at the border.
    ovra_tensor* x2 = ar.tensor(OVRA_TYPE_F32, {3, 3});
    fill_value(x2, 9.0f);
    ovra_tensor* a2 = ovra_pool_2d(ar.ctx, x2, OVRA_OP_POOL_AVG, 3, 3, 1, 1, 1, 1);
    run_threads(ar.graph(a2), 1);
    // The corner window holds 4 real inputs out of 9, so the result is 4 * 9 / 9 = 4. The centre
    // window is full and returns 9.
    EXPECT_EQ(get_f32(a2, 0, 0), 4.0f);
    EXPECT_EQ(get_f32(a2, 1, 1), 9.0f);

    // A NaN becomes the running maximum and the next tap replaces it; a NaN in the last tap is the result.
    ovra_tensor* n = ar.tensor(OVRA_TYPE_F32, {3, 2});
    const float nv[] = {1, NAN, 0.5f, 1, 0.5f, NAN};
    memcpy(n->data, nv, sizeof(nv));
    // Kernel and stride of 3 without padding give one window per row: 1, NaN, 0.5 in the first and
    // 1, 0.5, NaN in the second. The same numbers in another order give different results, so this
    // pins the order of comparison too.
    ovra_tensor* m = ovra_pool_1d(ar.ctx, n, OVRA_OP_POOL_MAX, 3, 3, 0);
    run_threads(ar.graph(m), 1);
    EXPECT_EQ(get_f32(m, 0, 0), 0.5f);
    EXPECT_TRUE(std::isnan(get_f32(m, 0, 1)));

    // The node can be built with this kind; it is the run that has to stop, with the message
    // expected below.
    ovra_tensor* c = ovra_pool_1d(ar.ctx, x, OVRA_OP_POOL_COUNT, 2, 1, 0);
    ovra_cgraph* g = ar.graph(c);
    EXPECT_DEATH(run_graph_threads(g, 1), "fatal error");
}

TEST_F(CpuSpatial, WindowsAndRelativePositions) {
    arena ar;
    // A window of 3 does not divide 5, so each axis needs two windows and the second one has a
    // padded column or row.
    const int64_t C = 2, W = 5, H = 5, w = 3;
    ovra_tensor* map = ar.tensor(OVRA_TYPE_F32, {C, W, H});
    // Every element encodes its own position, so a misplaced one shows up at once. The + 1 keeps
    // real values away from 0, which then can only mean padding.
    for_each_index(map, [&](int64_t c, int64_t x, int64_t y, int64_t) { set_f32(map, (float)(100 * y + 10 * x + c + 1), c, x, y); });
    ovra_tensor* part = ar.node(OVRA_OP_WIN_PART, OVRA_TYPE_F32, {C, w, w, 4}, {map});
    // Two windows along each axis, then the window size; the 4 in the node's shape is 2 * 2.
    set_params(part, {2, 2, (int32_t)w});
    ovra_tensor* back = ar.node(OVRA_OP_WIN_UNPART, OVRA_TYPE_F32, {C, W, H}, {part});
    back->op_params[0] = (int32_t)w;
    // One run covers both operators: the joining node has the split one as its source, so part is
    // computed on the way and can be checked afterwards.
    run_threads(ar.graph(back), 3);
    for_each_index(part, [&](int64_t c, int64_t i1, int64_t i2, int64_t win) {
        // Windows are numbered row by row. Window 3 starts at (3, 3): its element (1, 1) is map
        // position (4, 4), worth 441 for channel 0, while its element (1, 2) falls on y = 5 and
        // must be zero.
        const int64_t x = (win % 2) * w + i1, y = (win / 2) * w + i2;
        const float want = (x >= W || y >= H) ? 0.0f : (float)(100 * y + 10 * x + c + 1);
        ASSERT_EQ(get_f32(part, c, i1, i2, win), want) << c << "," << i1 << "," << i2 << "," << win;
    });
    EXPECT_EQ(py_ref::values_of(back), py_ref::values_of(map));

    // Relative positions: row (w - 1 - i1) + i2 of the table.
    ovra_tensor* table = ar.tensor(OVRA_TYPE_F16, {4, 7});
    std::mt19937 rng(9);
    fill_uniform(table, rng);
    // For size 4 the offsets run from -3 to 3, so the table needs 2 * 4 - 1 = 7 rows.
    ovra_tensor* rel = ar.node(OVRA_OP_GET_REL_POS, OVRA_TYPE_F16, {4, 4, 4}, {table});
    run_threads(ar.graph(rel), 2);
    for_each_index(rel, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
        // i1 = 3 with i2 = 0 reads row 0, and i1 = 0 with i2 = 3 reads row 6. The two bytes of
        // each F16 value are compared directly, since the operator only copies.
        ASSERT_EQ(memcmp(elem_ptr(rel, i0, i1, i2), elem_ptr(table, i0, 3 - i1 + i2), 2), 0);
    });

    // Adding the row and column terms, into a copy of the base and in place.
    const int64_t n = 3, ne11 = 2, ne12 = 2, ne13 = 3;
    ovra_tensor* base = ar.tensor(OVRA_TYPE_F32, {n * n, ne11, ne12, ne13});
    ovra_tensor* colt = ar.tensor(OVRA_TYPE_F32, {n, ne11, ne12, ne13});
    ovra_tensor* rowt = ar.tensor(OVRA_TYPE_F32, {n, ne11, ne12, ne13});
    fill_uniform(base, rng);
    fill_uniform(colt, rng);
    fill_uniform(rowt, rng);
    ovra_tensor* copy = ar.node(OVRA_OP_ADD_REL_POS, OVRA_TYPE_F32, {n * n, ne11, ne12, ne13}, {base, colt, rowt});
    ovra_tensor* inplace = ar.node(OVRA_OP_ADD_REL_POS, OVRA_TYPE_F32, {n * n, ne11, ne12, ne13}, {base, colt, rowt});
    // Slot 0 selects the in-place form. base is still listed as a source, but the expected value
    // is built from the destination's old contents alone.
    inplace->op_params[0] = 1;
    fill_value(inplace, 10.0f);  // the in-place form adds to what the destination holds
    run_threads(ar.graph(copy), 2);
    run_threads(ar.graph(inplace), 2);
    py_ref::session py;
    py.put("base", base);
    py.put("col", colt);
    py.put("row", rowt);
    // Builds the sum of every row term with every column term as a 3 x 3 block. Flattened index 5
    // is row 1, column 2, so it receives row[1] + col[2]; base is reshaped to the same blocks
    // before adding.
    py.code("terms = row[..., :, None] + col[..., None, :]");
    py.want("copy", "base.reshape(terms.shape) + terms");
    py.want("inplace", "10.0 + terms");
    ASSERT_TRUE(py.run());
    py_ref::expect_near(py_ref::values_of(copy), py.get("copy"), 1e-6, 1e-6, "add_rel_pos");
    // The tolerance is wider than for the copy because the sums lie near 10, where neighbouring
    // single-precision values are already about 1e-6 apart.
    py_ref::expect_near(py_ref::values_of(inplace), py.get("inplace"), 1e-5, 1e-6, "add_rel_pos in place");
}

}  // namespace

// Rotary embedding against a NumPy model of every layout (plain, neox,
// multi-section, interleaved, vision), extended-context mixing, frequency
// factors, element offsets, the three element types and the inverse form.
#include "numpy_ref.h"

using namespace cpu_test;

namespace {

// One configuration of the rotation, used both to build the nodes and to feed the NumPy model, so
// the two sides cannot drift apart in these values.
struct rope_case {
    const char* name;
    ovra_type type;
    int mode;
    int64_t ne0, heads, tokens;
    // Outside vision mode, n_dims elements starting at n_offs are turned: 16 from 8 turns elements
    // 8 to 23. In vision mode element k is paired with k + n_dims and the whole row turns, so
    // n_dims there is half of ne0.
    int n_dims, n_offs;
    // An ext_factor of 0 switches the mixing off in the model, and attn_factor scales both sine
    // and cosine. With freq_scale 0.25 and ext_factor 1 the magnitude becomes 1 + 0.1 * ln 4,
    // about 1.139.
    float freq_scale, ext_factor, attn_factor;
    bool factors;
    // Counts of pairs for each position stream, read in the multi-section modes only. In the cases
    // below they add up to the number of turned pairs: {8, 8, 8, 0} covers the 24 pairs of a
    // 48-wide row.
    int sections[4];
    int threads;
};

// The cases cross the modes with partial spans, offsets, factors, mixing, element types and thread
// counts. A new case must keep n_offs + n_dims within ne0.
const rope_case k_cases[] = {
    {"normal", OVRA_TYPE_F32, OVRA_ROPE_TYPE_NORMAL, 64, 3, 5, 64, 0, 1.0f, 0.0f, 1.0f, false, {0, 0, 0, 0}, 1},
    {"normal partial", OVRA_TYPE_F32, OVRA_ROPE_TYPE_NORMAL, 40, 2, 4, 24, 0, 0.5f, 0.0f, 0.8f, true, {0, 0, 0, 0}, 3},
    {"neox", OVRA_TYPE_F32, OVRA_ROPE_TYPE_NEOX, 32, 4, 3, 32, 0, 1.0f, 0.0f, 1.0f, false, {0, 0, 0, 0}, 4},
    {"neox offset", OVRA_TYPE_F32, OVRA_ROPE_TYPE_NEOX, 48, 2, 3, 16, 8, 1.0f, 0.0f, 1.0f, false, {0, 0, 0, 0}, 2},
    {"yarn", OVRA_TYPE_F32, OVRA_ROPE_TYPE_NEOX, 64, 2, 4, 64, 0, 0.25f, 1.0f, 1.0f, false, {0, 0, 0, 0}, 3},
    {"yarn half mix", OVRA_TYPE_F32, OVRA_ROPE_TYPE_NORMAL, 32, 2, 3, 32, 0, 0.125f, 0.5f, 1.2f, true, {0, 0, 0, 0}, 2},
    {"mrope", OVRA_TYPE_F32, OVRA_ROPE_TYPE_MROPE, 48, 2, 4, 48, 0, 1.0f, 0.0f, 1.0f, false, {8, 8, 8, 0}, 3},
    {"mrope four", OVRA_TYPE_F32, OVRA_ROPE_TYPE_MROPE, 40, 2, 3, 32, 0, 1.0f, 0.0f, 1.0f, true, {4, 4, 4, 4}, 1},
    {"imrope", OVRA_TYPE_F32, OVRA_ROPE_TYPE_IMROPE, 48, 2, 4, 48, 0, 1.0f, 0.0f, 1.0f, false, {8, 8, 8, 0}, 2},
    {"vision", OVRA_TYPE_F32, OVRA_ROPE_TYPE_VISION, 32, 2, 3, 16, 0, 1.0f, 0.0f, 1.0f, false, {8, 8, 0, 0}, 2},
    {"vision factors", OVRA_TYPE_F32, OVRA_ROPE_TYPE_VISION, 32, 2, 3, 16, 0, 1.0f, 0.0f, 1.0f, true, {8, 8, 0, 0}, 1},
    {"f16 neox", OVRA_TYPE_F16, OVRA_ROPE_TYPE_NEOX, 32, 2, 3, 32, 0, 1.0f, 0.0f, 1.0f, false, {0, 0, 0, 0}, 2},
    {"bf16 normal", OVRA_TYPE_BF16, OVRA_ROPE_TYPE_NORMAL, 32, 2, 3, 16, 4, 1.0f, 0.0f, 1.0f, false, {0, 0, 0, 0}, 2},
    {"f16 mrope yarn", OVRA_TYPE_F16, OVRA_ROPE_TYPE_MROPE, 32, 1, 2, 32, 0, 0.5f, 1.0f, 1.0f, false, {4, 6, 6, 0}, 1},
};

// The NumPy model: angles as powers (no running product), rotation in float64.
const char* k_rope_model = R"(
import math
def corr_dim(beta):
    return n_dims * math.log(n_ctx / (beta * 2 * math.pi)) / (2 * math.log(base))
c0 = max(0.0, math.floor(corr_dim(beta_fast))); c1 = min(n_dims - 1.0, math.ceil(corr_dim(beta_slow)))
ts = base ** (-2.0 / n_dims)
vision = int(mode) == 24; multi = (int(mode) & 8) != 0; imrope = int(mode) == 40
ne0 = x.shape[-1]; T = x.shape[1]
sec = [int(s) for s in sections.ravel()]
sd = sum(sec)
npairs = ne0 // 2 if vision else int(n_dims) // 2
def angles(t):
    out = []
    for k in range(npairs):
        if not multi:
            th = pos.ravel()[t] * ts ** k
        else:
            p = [pos.ravel()[t + s * T] for s in range(4)]
            sector = k % sd
            bounds = [0, sec[0], sec[0] + sec[1], sec[0] + sec[1] + sec[2], sd]
            if imrope:
                if sector % 3 == 1 and sector < 3 * sec[1]: s = 1
                elif sector % 3 == 2 and sector < 3 * sec[2]: s = 2
                elif sector % 3 == 0 and sector < 3 * sec[0]: s = 0
                else: s = 3
            else:
                s = 0 if sector < bounds[1] else 1 if sector < bounds[2] else 2 if sector < bounds[3] else 3
            # vision restarts each stream's ladder where its section starts
            e = sector - bounds[s] if vision else k
            th = p[s] * ts ** e
        te = th / (ff.ravel()[k] if has_ff else 1.0)
        ti = te * freq_scale
        m = attn
        theta = ti
        if ext != 0:
            y = (k - c0) / max(0.001, c1 - c0)
            mix = (1 - min(1, max(0, y))) * ext
            theta = ti * (1 - mix) + te * mix
            m = attn * (1 + 0.1 * math.log(1 / freq_scale))
        out.append((math.cos(theta) * m, sign * math.sin(theta) * m))
    return out
y = x.copy()
nd = int(n_dims); off = int(n_offs)
for t in range(T):
    cs = angles(t)
    for k, (c, s) in enumerate(cs):
        if vision: a, b = k, k + nd
        elif int(mode) == 0: a, b = off + 2 * k, off + 2 * k + 1
        else: a, b = off + k, off + k + nd // 2
        x0 = x[:, t, :, a].copy(); x1 = x[:, t, :, b].copy()
        y[:, t, :, a] = x0 * c - x1 * s
        y[:, t, :, b] = x0 * s + x1 * c
)";

// Builds the forward or inverse node for a case. The constants 4096, 10000, 32 and 1 are the
// context length, base and two betas that the test hands to the model again, so a change here must
// be made there as well.
ovra_tensor* make_rope(arena& A, const rope_case& c, ovra_tensor* x, ovra_tensor* pos, ovra_tensor* ff, bool back) {
    // A bit test, not an equality: the vision and interleaved modes, 24 and 40 in the model, carry
    // this bit too and need the four position streams.
    const bool multi = (c.mode & OVRA_ROPE_TYPE_MROPE) != 0;
    ovra_tensor* r;
    if (multi) {
        r = ovra_rope_multi(A.ctx, x, pos, ff, c.n_dims, c.sections, c.mode, 4096, 10000.0f, c.freq_scale,
                            c.ext_factor, c.attn_factor, 32.0f, 1.0f);
        // Both directions go through the same multi-section builder. Switching the operation on
        // the finished node keeps its sources and parameters, so the two differ in the sign of the
        // angle alone.
        if (back) r->op = OVRA_OP_ROPE_BACK;
    } else if (back) {
        r = ovra_rope_ext_back(A.ctx, x, pos, ff, c.n_dims, c.mode, 4096, 10000.0f, c.freq_scale, c.ext_factor,
                               c.attn_factor, 32.0f, 1.0f);
    } else {
        r = ovra_rope_ext(A.ctx, x, pos, ff, c.n_dims, c.mode, 4096, 10000.0f, c.freq_scale, c.ext_factor,
                          c.attn_factor, 32.0f, 1.0f);
    }
    // The builders above take no offset, so it is set on the finished node. Both directions need
    // it, or they would turn different elements.
    if (c.n_offs) ovra_rope_set_n_offs(r, c.n_offs);
    return r;
}

TEST(RopeCpu, EveryModeMatchesNumpy) {
    for (const rope_case& c : k_cases) {
        SCOPED_TRACE(c.name);
        arena A;
        std::mt19937 rng(17);
        const bool multi = (c.mode & OVRA_ROPE_TYPE_MROPE) != 0;
        ovra_tensor* x = A.tensor(c.type, {c.ne0, c.heads, c.tokens});
        fill_uniform(x, rng);
        // The multi-section modes store four streams one after the other, so token t of stream s
        // is at t + s * tokens. With 4 tokens, token 1 of stream 2 is entry 9 of 16.
        ovra_tensor* pos = A.tensor(OVRA_TYPE_I32, {c.tokens * (multi ? 4 : 1)});
        std::uniform_int_distribution<int> pd(-20, 60);
        // The first entry is pinned to 0 so that the zero angle always occurs; the others include
        // negative positions.
        for (int64_t i = 0; i < pos->ne[0]; ++i) ((int32_t*)pos->data)[i] = i == 0 ? 0 : pd(rng);
        ovra_tensor* ff = nullptr;
        if (c.factors) {
            // Sized for half the full row, even when fewer pairs turn: "normal partial" has 20
            // factors for 12 pairs. The angle is divided by a factor, so the range used stays away
            // from zero.
            ff = A.tensor(OVRA_TYPE_F32, {c.ne0 / 2});
            fill_uniform(ff, rng, 0.5f, 4.0f);
        }
        ovra_tensor* fwd = make_rope(A, c, x, pos, ff, false);
        // The inverse node gets x, not the forward result. It is checked against the model with
        // the sign flipped, so an error shared by both directions cannot cancel out.
        ovra_tensor* bwd = make_rope(A, c, x, pos, ff, true);
        ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 64, false);
        ovra_build_forward_expand(g, fwd);
        ovra_build_forward_expand(g, bwd);
        ASSERT_EQ(run_graph_threads(g, c.threads), OVRA_EXIT_SUCCESS);

        numpy_ref::session np;
        np.put_tensor("x", x);
        np.put_tensor("pos", pos);
        if (ff) np.put_tensor("ff", ff);
        // The script tests this flag before it touches ff, which is not defined at all for cases
        // without factors.
        np.put_scalar("has_ff", ff ? 1 : 0);
        np.put("sections", {(double)c.sections[0], (double)c.sections[1], (double)c.sections[2], (double)c.sections[3]},
               {4});
        np.put_scalar("n_dims", c.n_dims);
        np.put_scalar("n_offs", c.n_offs);
        np.put_scalar("mode", c.mode);
        np.put_scalar("n_ctx", 4096);
        np.put_scalar("base", 10000.0);
        np.put_scalar("freq_scale", c.freq_scale);
        np.put_scalar("ext", c.ext_factor);
        np.put_scalar("attn", c.attn_factor);
        np.put_scalar("beta_fast", 32.0);
        np.put_scalar("beta_slow", 1.0);
        // The model text runs twice in one script. It begins with a fresh copy of x and never
        // writes to x, so the second pass is independent, but it rebinds y, so the first result
        // has to be kept as yf before it.
        ASSERT_TRUE(np.run(std::string("sign = 1.0\n") + k_rope_model + "yf = y\nsign = -1.0\n" + k_rope_model +
                               "yb = y\n",
                           {"yf", "yb"}));
        // The tolerance widens as the element type loses precision: near 1, F16 values are about
        // 0.001 apart and BF16 values about 0.008.
        const double tol = c.type == OVRA_TYPE_F32 ? 2e-3 : c.type == OVRA_TYPE_F16 ? 4e-3 : 2e-2;
        numpy_ref::expect_near_tensor(fwd, np.out("yf"), tol, tol, "rope");
        numpy_ref::expect_near_tensor(bwd, np.out("yb"), tol, tol, "rope_back");

        // Elements outside the rotated span are copied bit for bit.
        if (c.mode != OVRA_ROPE_TYPE_VISION) {
            const size_t es = ovra_type_size(c.type);
            for_each_index(x, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                // Turned elements are skipped here because the model comparison covers them.
                // Vision mode is left out above since it turns the whole row.
                if (i0 >= c.n_offs && i0 < c.n_offs + c.n_dims) return;
                EXPECT_EQ(memcmp(elem_ptr(x, i0, i1, i2, i3), elem_ptr(fwd, i0, i1, i2, i3), es), 0) << i0;
            });
        }
    }
}

TEST(RopeCpu, BackwardInvertsForward) {
    for (int mode : {OVRA_ROPE_TYPE_NORMAL, OVRA_ROPE_TYPE_NEOX}) {
        arena A;
        std::mt19937 rng(2);
        ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {64, 4, 6});
        fill_uniform(x, rng);
        ovra_tensor* pos = A.tensor(OVRA_TYPE_I32, {6});
        // Positions run from -7 to 4993, so the round trip covers a negative position and ones
        // beyond the context length of 4096.
        for (int i = 0; i < 6; ++i) ((int32_t*)pos->data)[i] = 1000 * i - 7;
        ovra_tensor* y = ovra_rope_ext(A.ctx, x, pos, nullptr, 64, mode, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32, 1);
        // The inverse takes the forward result as its source, so building the graph from z brings
        // y in as well. Both use a magnitude of 1; any other would be applied twice and the round
        // trip would return a scaled x.
        ovra_tensor* z = ovra_rope_ext_back(A.ctx, y, pos, nullptr, 64, mode, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32, 1);
        ASSERT_EQ(run_graph_threads(A.graph(z), 4), OVRA_EXIT_SUCCESS);
        for_each_index(x, [&](int64_t a, int64_t b, int64_t c, int64_t d) {
            EXPECT_NEAR(get_f32(z, a, b, c, d), get_f32(x, a, b, c, d), 1e-5);
        });
    }
}

TEST(RopeCpu, InPlaceAndPositionZero) {
    arena A;
    std::mt19937 rng(9);
    ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {16, 2, 1});
    fill_uniform(x, rng);
    // The operation overwrites the storage of x, so the expected values must be saved before the
    // graph runs.
    const std::vector<uint8_t> before = bytes_of(x);
    ovra_tensor* pos = A.tensor(OVRA_TYPE_I32, {1});
    ((int32_t*)pos->data)[0] = 0;
    ovra_tensor* y =
        ovra_rope_ext_inplace(A.ctx, x, pos, nullptr, 16, OVRA_ROPE_TYPE_NEOX, 4096, 10000.0f, 1.0f, 0.0f, 0.5f, 32, 1);
    ASSERT_EQ(run_graph_threads(A.graph(y), 2), OVRA_EXIT_SUCCESS);
    // Position 0 only scales by the magnitude factor.
    for (int64_t i = 0; i < 32; ++i) {
        float v;
        memcpy(&v, before.data() + 4 * i, 4);
        // At angle 0 the cosine is 1 and the sine 0, which leaves each value times the magnitude
        // 0.5. The result is read through x, not y, to show that the write really was in place.
        EXPECT_FLOAT_EQ(((float*)x->data)[i], v * 0.5f);
    }
}

TEST(RopeCpuDeath, Refusals) {
    arena A;
    ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {32, 1, 2});
    // Two tokens with four streams need 8 positions, which is 32 bytes of zeros below.
    ovra_tensor* pos4 = A.tensor(OVRA_TYPE_I32, {8});
    memset(pos4->data, 0, 32);
    const int sections[4] = {8, 8, 0, 0};
    // Vision turns all 16 pairs: 8 factors would be read past their end.
    ovra_tensor* ff = A.tensor(OVRA_TYPE_F32, {8});
    fill_value(ff, 1.0f);
    // Here n_dims is 16 and ne0 is 32. A check against n_dims / 2 would accept the 8 factors, so
    // the assertion has to use ne0 / 2 = 16.
    ovra_tensor* v = ovra_rope_multi(A.ctx, x, pos4, ff, 16, sections, OVRA_ROPE_TYPE_VISION, 4096, 10000.0f, 1.0f,
                                     0.0f, 1.0f, 32, 1);
    EXPECT_DEATH(run_graph_threads(A.graph(v), 1), "OVRA_ASSERT\\(src2->ne\\[0\\] >= ne0 / 2\\) failed");

    ovra_tensor* pos = A.tensor(OVRA_TYPE_I32, {2});
    memset(pos->data, 0, 8);
    ovra_tensor* r = ovra_rope_ext(A.ctx, x, pos, nullptr, 32, OVRA_ROPE_TYPE_NEOX, 4096, 10000.0f, 1.0f, 0.0f, 1.0f,
                                   32, 1);
    // Parameters are altered after building so that the checks made at run time are the ones
    // reached. Slot 2 holds the mode.
    r->op_params[2] = 4;
    EXPECT_DEATH(run_graph_threads(A.graph(r), 1), "rope type not supported");
    // The valid mode is put back first, otherwise the run would stop at the mode check again and
    // never reach the span check. A length of 30 at offset 4 ends at 34, past the 32 elements,
    // although each value alone would fit.
    r->op_params[2] = OVRA_ROPE_TYPE_NEOX;
    r->op_params[1] = 30;
    r->op_params[15] = 4;
    EXPECT_DEATH(run_graph_threads(A.graph(r), 1), "OVRA_ASSERT\\(n_offs \\+ n_dims <= ne0\\) failed");
}

}  // namespace

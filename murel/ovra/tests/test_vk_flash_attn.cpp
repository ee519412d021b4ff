// Flash attention on the Vulkan backend: one FLASH_ATTN_EXT node on lavapipe
// against the CPU backend, and the tuning and planning rules over device
// records of other vendors.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "ovra-vulkan/vk-flash-attn.h"
#include "vk_parity.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using vk_test::run_child;

namespace {

// The mask value that closes a key to a query. Added to a score it gives minus infinity, whose
// exponential is 0. set_values writes the masks as F16, a format that has an infinity of its own.
const float NEG_INF = -INFINITY;

// WIDE_MASK: values of +-300, far outside exp's range, with row 2 open at one entry only.
enum mask_kind { NO_MASK, RANDOM_MASK, BLOCK_MASK, MASKED_ROW, SPARSE_MASK, WIDE_MASK };

// One attention node with its inputs, the names of the pipelines it should or should not run on,
// and the error it may have. row() fills in the common defaults and run_case builds the node, once
// for each backend, so a new field that changes the node has to be read there.
struct fa_case {
    std::string name;
    // Q is HSK x N x neq2 x neq3, K is HSK x KV x nek2 x neq3 and V is HSV x KV x nek2 x neq3. N
    // counts the queries and KV the cached positions. neq2 above nek2 means grouped heads: 8 over
    // 2 lets four Q heads share one K/V head.
    uint32_t HSK = 64, HSV = 64, N = 16, KV = 100, neq2 = 2, nek2 = 2, neq3 = 1;
    ovra_type kt = OVRA_TYPE_F16, vt = OVRA_TYPE_F16;
    mask_kind mask = RANDOM_MASK;
    uint32_t nem2 = 1;        // mask planes (1 or neq2)
    uint32_t mask_pad = 0;    // columns beyond KV
    // Adds one F32 value per Q head as an attention sink.
    bool sinks = false;
    float softcap = 0, max_bias = 0, scale = 0.125f;
    // Asks for F32 precision on the node; without it the half-precision sums may be used, and the
    // rows concerned allow a larger error.
    bool prec_f32 = false;
    // The bound on finite mask entries per row that is announced to the node. 0 leaves it unset,
    // and then no sparse lists are expected.
    int32_t n_kv_max = 0;
    uint32_t sparse_finite = 0;  // finite entries per row of a sparse mask
    uint32_t k_row_pad = 0;      // extra elements per K/V row (a cache view)
    bool wrap = false;           // Q scaled by a node before, the output by one after
    bool packed = false;         // K/V of a cache with the heads of one position adjacent
    std::string group;                // the test that runs the row
    std::vector<std::string> expect;  // pipeline names that must be dispatched
    std::vector<std::string> absent;  // pipeline names that must not be
    // The error has to be strictly below this value, so a row left at 0 could not pass. row() sets
    // 1e-5 before the row's own changes.
    double nmse = 0;
};

// The squared error of v divided by the squared size of the reference c. For v = {1, 2} and c =
// {1, 1} it is 1 / 2 = 0.5. An all-zero reference gives the plain squared error, to avoid a
// division by zero. The loop runs over c, so v must be at least as long; check_cases compares the
// sizes first. A NaN in v comes through to the result.
double nmse(const std::vector<float>& v, const std::vector<float>& c) {
    double num = 0, den = 0;
    for (size_t i = 0; i < c.size(); i++) {
        num += (double(v[i]) - c[i]) * (double(v[i]) - c[i]);
        den += double(c[i]) * c[i];
    }
    return den == 0 ? num : num / den;
}

// Converts the float values to the tensor's type and uploads them. F32 goes as it is, block types
// through the quantiser, and what remains is written as 16-bit numbers: BF16 if the tensor says
// so, F16 otherwise. A wider plain type would need a branch of its own.
void set_values(ovra_tensor* t, const std::vector<float>& v) {
    const int64_t n = ovra_nelements(t);
    if (t->type == OVRA_TYPE_F32) {
        ovra_backend_tensor_set(t, v.data(), 0, n * 4);
        return;
    }
    if (ovra_is_quantized(t->type)) {
        std::vector<uint8_t> q(ovra_nbytes(t));
        // Quantises row by row: n / ne[0] rows of ne[0] values. A block does not cross a row, so
        // the row length has to be a whole number of blocks.
        ovra_quantize_chunk(t->type, v.data(), q.data(), 0, n / t->ne[0], t->ne[0], nullptr);
        ovra_backend_tensor_set(t, q.data(), 0, q.size());
        return;
    }
    std::vector<uint16_t> h(n);
    for (int64_t i = 0; i < n; i++) {
        h[i] = t->type == OVRA_TYPE_BF16 ? ovra_fp32_to_bf16(v[i]) : ovra_fp32_to_fp16(v[i]);
    }
    ovra_backend_tensor_set(t, h.data(), 0, n * 2);
}

// Values in [-1, 1) from a fixed seed. run_case is called once per backend, and the same seed
// gives both the same inputs, without which the comparison would mean nothing. Q, K, V and the
// sinks use the seeds 1 to 4, so that they differ from one another.
std::vector<float> uniform(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// Fills the mask plane by plane and row by row. The generator starts from the same seed on each
// call, so both backends see one mask. The columns past KV get values like the others, so a shader
// that read them or took KV for the row length would give a different result.
std::vector<float> make_mask(const fa_case& c, uint32_t nem0, uint32_t nem1, uint32_t planes) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> m((size_t)nem0 * nem1 * planes);
    for (uint32_t pl = 0; pl < planes; pl++) {
        for (uint32_t r = 0; r < nem1; r++) {
            float* row = &m[((size_t)pl * nem1 + r) * nem0];
            if (c.mask == SPARSE_MASK) {
                for (uint32_t i = 0; i < nem0; i++) row[i] = NEG_INF;
                // A count of 0 selects the overflowing mask. With n_kv_max = 256 it sets 296
                // entries, three columns apart, the last at column 885. In a KV of 4096 none of
                // them coincide, so the row has 40 more finite entries than were announced.
                if (c.sparse_finite == 0) {
                    // More finite entries than the lists hold.
                    for (uint32_t i = 0; i < (uint32_t)c.n_kv_max + 40; i++) row[(i * 3) % c.KV] = u(rng);
                } else {
                    // The columns are drawn at random and may repeat, so a row has at most
                    // sparse_finite open entries, and perhaps a few less.
                    for (uint32_t i = 0; i < c.sparse_finite; i++) row[(uint32_t)(rng() % c.KV)] = u(rng);
                }
                continue;
            }
            for (uint32_t i = 0; i < nem0; i++) {
                float x = u(rng);
                if (c.mask == RANDOM_MASK || c.mask == MASKED_ROW || c.mask == WIDE_MASK) {
                    // About one key in five is closed.
                    if (rng() % 5 == 0) x = NEG_INF;
                    // The finite values are spread over +-300, while minus infinity stays what it
                    // is under a positive factor.
                    if (c.mask == WIDE_MASK) x *= 300.0f;
                } else if (c.mask == BLOCK_MASK) {
                    // Column blocks of 32: fully masked, all zero or mixed, by turns.
                    const uint32_t kind = (i / 32 + r / 16) % 3;
                    // In rows 0 to 15, columns 0 to 31 are closed, 32 to 63 are zero and 64 to 95
                    // are mixed. From row 16 on the pattern moves by one block, so columns 0 to 31
                    // are zero there. This gives a mask scan the three kinds of block to tell
                    // apart, in changing places.
                    x = kind == 0 ? NEG_INF : kind == 1 ? 0.0f : x;
                }
                row[i] = x;
            }
            // The second query of each plane has no open key, so its sum of weights is zero unless
            // there is a sink. The output must still be finite, which check_cases verifies.
            if (c.mask == MASKED_ROW && r == 1) {
                for (uint32_t i = 0; i < nem0; i++) row[i] = NEG_INF;
            }
            if (c.mask == WIDE_MASK && r == 2) {
                // The single open key moves with the plane: column 3 in plane 0, column 10 in
                // plane 1. Its score lies near 250, so exp of the bare score would overflow a
                // 32-bit float; the score has to be taken relative to the row's maximum.
                const uint32_t open = (7 * pl + 3) % c.KV;
                for (uint32_t i = 0; i < nem0; i++) row[i] = i == open ? 250.0f : NEG_INF;
            }
        }
    }
    return m;
}

// Owns what one run_case call creates. Both pointers are tested before they are freed, because
// run_case can return early when the allocation fails. k_base and v_base are the tensors that hold
// the data, while k and v may be views of them with other strides.
struct fa_graph {
    ovra_context* ctx = nullptr;
    ovra_backend_buffer_t buf = nullptr;
    ovra_cgraph* graph = nullptr;
    ovra_tensor *q = nullptr, *k = nullptr, *v = nullptr, *mask = nullptr, *sinks = nullptr, *out = nullptr;
    ovra_tensor *k_base = nullptr, *v_base = nullptr;
    ~fa_graph() {
        // The buffer goes before the context that holds the tensors placed in it.
        if (buf) ovra_backend_buffer_free(buf);
        if (ctx) ovra_free(ctx);
    }
};

// Builds and computes the case on `backend`; empty on failure.
std::vector<float> run_case(ovra_backend_t backend, const fa_case& c) {
    fa_graph g;
    g.ctx = ovra_init({64 * ovra_tensor_overhead() + ovra_graph_overhead_custom(64, false), nullptr, true});
    g.q = ovra_new_tensor_4d(g.ctx, OVRA_TYPE_F32, c.HSK, c.N, c.neq2, c.neq3);
    // K and V rows may be longer than a head (a cache view of wider rows).
    g.k_base = ovra_new_tensor_4d(g.ctx, c.kt, c.HSK + c.k_row_pad, c.KV, c.nek2, c.neq3);
    g.v_base = ovra_new_tensor_4d(g.ctx, c.vt, c.HSV + c.k_row_pad, c.KV, c.nek2, c.neq3);
    // In a packed cache the heads of one position lie next to each other, so the base tensor has
    // the heads in its second dimension and the positions in its third.
    if (c.packed) {
        g.k_base = ovra_new_tensor_4d(g.ctx, c.kt, c.HSK, c.nek2, c.KV, c.neq3);
        g.v_base = ovra_new_tensor_4d(g.ctx, c.vt, c.HSV, c.nek2, c.KV, c.neq3);
    }
    // The view swaps the second and third strides to present the packed data as HSK x KV x heads.
    // For F16 with HSK = 64 and two heads a row takes 128 bytes, so successive positions of one
    // head are 256 bytes apart and the heads 128. A padded cache keeps the order of its strides
    // but steps over the extra elements of a row.
    g.k = c.packed ? ovra_view_4d(g.ctx, g.k_base, c.HSK, c.KV, c.nek2, c.neq3, g.k_base->nb[2], g.k_base->nb[1],
                                  g.k_base->nb[3], 0)
        : c.k_row_pad ? ovra_view_4d(g.ctx, g.k_base, c.HSK, c.KV, c.nek2, c.neq3, g.k_base->nb[1], g.k_base->nb[2],
                                     g.k_base->nb[3], 0)
                      : g.k_base;
    g.v = c.packed ? ovra_view_4d(g.ctx, g.v_base, c.HSV, c.KV, c.nek2, c.neq3, g.v_base->nb[2], g.v_base->nb[1],
                                  g.v_base->nb[3], 0)
        : c.k_row_pad ? ovra_view_4d(g.ctx, g.v_base, c.HSV, c.KV, c.nek2, c.neq3, g.v_base->nb[1], g.v_base->nb[2],
                                     g.v_base->nb[3], 0)
                      : g.v_base;
    const uint32_t nem0 = c.KV + c.mask_pad;
    // The mask is an F16 tensor with one row per query. Its last dimension is 1, so two sequences
    // share it.
    if (c.mask != NO_MASK) g.mask = ovra_new_tensor_4d(g.ctx, OVRA_TYPE_F16, nem0, c.N, c.nem2, 1);
    // With wrap the node is neither first nor last in the graph. The factors 0.5 and 2 are exact
    // in floating point, so the extra nodes add no rounding error of their own for ordinary
    // values.
    ovra_tensor* q = c.wrap ? ovra_scale(g.ctx, g.q, 0.5f) : g.q;
    g.out = ovra_flash_attn_ext(g.ctx, q, g.k, g.v, g.mask, c.scale, c.max_bias, c.softcap);
    if (c.sinks) {
        g.sinks = ovra_new_tensor_1d(g.ctx, OVRA_TYPE_F32, c.neq2);
        // The sinks are attached to the finished node, so this has to happen before the graph is
        // expanded from the result.
        ovra_flash_attn_ext_add_sinks(g.out, g.sinks);
    }
    if (c.prec_f32) ovra_set_prec(g.out, OVRA_PREC_F32);
    if (c.n_kv_max) ovra_flash_attn_ext_set_n_kv_max(g.out, c.n_kv_max);
    ovra_tensor* result = c.wrap ? ovra_scale(g.ctx, g.out, 2.0f) : g.out;
    g.graph = ovra_new_graph_custom(g.ctx, 64, false);
    ovra_build_forward_expand(g.graph, result);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, backend);
    // An empty vector is the failure signal; check_cases turns it into "no result" for the row.
    if (g.buf == nullptr) return {};
    set_values(g.q, uniform(ovra_nelements(g.q), 1));
    // The data is written to the base tensor and not to the view, so the padding between the rows
    // is filled with random values as well. A shader that used the wrong stride would pick them up
    // and miss the error bound.
    set_values(g.k_base, uniform(ovra_nelements(g.k_base), 2));
    set_values(g.v_base, uniform(ovra_nelements(g.v_base), 3));
    if (g.mask) set_values(g.mask, make_mask(c, nem0, c.N, c.nem2));
    if (g.sinks) set_values(g.sinks, uniform(c.neq2, 4));
    // The inputs are in place before this call, and the result is read after the synchronize,
    // since the compute may return while the device is still working.
    if (ovra_backend_graph_compute_async(backend, g.graph) != OVRA_EXIT_SUCCESS) return {};
    ovra_backend_synchronize(backend);
    std::vector<float> r(ovra_nelements(result));
    ovra_backend_tensor_get(result, r.data(), 0, r.size() * 4);
    return r;
}

using vk_parity::vk_backend;

// Runs every case on both backends; returns the failures as text.
std::string check_cases(const std::vector<fa_case>& cases, bool check_names = true) {
    // The Vulkan backend lives for the whole list, so pipelines and scratch buffers can carry over
    // from one row to the next. A missing device comes back as a failure text and not as a skip.
    vk_backend vk;
    if (vk.backend == nullptr) return "no Vulkan device";
    ovra_backend_t cpu = ovra_backend_cpu_init();
    std::string failures;
    for (const fa_case& c : cases) {
        std::vector<std::string> names;
        // Collects the names of the pipelines dispatched during the Vulkan run. The hook holds a
        // reference to this turn's names, so it has to be cleared before they go out of scope; it
        // is cleared right after the run, ahead of the CPU reference.
        ovra_vk_fa_dispatch_hook = [&](const std::string& n) { names.push_back(n); };
        const std::vector<float> v = run_case(vk.backend, c);
        ovra_vk_fa_dispatch_hook = nullptr;
        const std::vector<float> r = run_case(cpu, c);
        // Sizes are compared before nmse, which reads v up to the length of the reference.
        if (v.empty() || v.size() != r.size()) {
            failures += c.name + ": no result\n";
            continue;
        }
        bool finite = true;
        for (float x : v) finite = finite && std::isfinite(x);
        const double e = nmse(v, r);
        // Written as a negated comparison so that a NaN error fails too: NaN < limit is false,
        // while NaN >= limit would be false as well and let the row through.
        if (!finite || !(e < c.nmse)) failures += c.name + ": nmse " + std::to_string(e) + (finite ? "" : " (not finite)") + "\n";
        // Callers that pass false compare the numbers alone.
        if (!check_names) continue;
        // A wanted name has to occur at least once; order, repeats and other pipelines do not
        // matter. Names are compared as a whole, so the aligned variant does not stand in for the
        // plain one.
        for (const std::string& want : c.expect) {
            bool seen = false;
            for (const std::string& n : names) seen = seen || n == want;
            if (!seen) failures += c.name + ": " + want + " not dispatched\n";
        }
        for (const std::string& n : names) {
            for (const std::string& no : c.absent) {
                if (n == no) failures += c.name + ": " + no + " dispatched\n";
            }
        }
    }
    ovra_backend_free(cpu);
    return failures;
}

// Gives a case the usual bound of 1e-5 and the plain scalar pipeline as its expected name, then
// lets f change it. f runs last, so a row that takes another pipeline must replace expect, and one
// that may take several empties it.
fa_case row(const std::string& name, std::function<void(fa_case&)> f) {
    fa_case c;
    c.name = name;
    c.nmse = 1e-5;
    c.expect = {"flash_attn_f32_f16"};
    f(c);
    return c;
}

const char* const MAIN = "flash_attn_f32_f16";
// The variant for a K/V layout whose row stride is a multiple of 8 elements and whose KV is a
// whole number of column blocks.
const char* const MAIN_ALIGNED = "flash_attn_f32_f16_aligned";
// The pass that joins the partial results when the keys were divided among several workgroups;
// finding its name shows that the split took place.
const char* const REDUCE = "fa_split_k_reduce";

// Builds the whole table anew on each call. The tests select rows by group, and some child cases
// by name, so both strings are keys: renaming a row means changing those lists too, which is why
// the children count the rows they found.
std::vector<fa_case> parity_cases() {
    std::vector<fa_case> t;
    std::string group;
    // Hides the function of the same name and calls it through the global scope, adding the
    // current group. group is captured by reference, so a row belongs to the group that was
    // assigned last before it was made.
    auto row = [&](const std::string& name, std::function<void(fa_case&)> f) {
        fa_case c = ::row(name, f);
        c.group = group;
        return c;
    };
    // Types.
    group = "types";
    // Twelve rows. KV 100 leaves a part block of columns and takes the plain shader, while KV 256
    // is a whole number of blocks and can take the aligned one. The F32 type asks for F32 sums and
    // has a bound ten times tighter.
    for (ovra_type kt : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        for (uint32_t N : {1u, 16u}) {
            for (uint32_t KV : {100u, 256u}) {
                const std::string n = std::string(ovra_type_name(kt)) + " N" + std::to_string(N) + " KV" + std::to_string(KV);
                t.push_back(row(n, [&](fa_case& c) {
                    c.kt = c.vt = kt;
                    c.N = N, c.KV = KV;
                    c.prec_f32 = kt == OVRA_TYPE_F32;
                    c.nmse = kt == OVRA_TYPE_F32 ? 1e-6 : 1e-5;
                    c.expect.clear();
                    // One query over two heads makes too few workgroups to fill a device, so the
                    // keys are split and the reduction has to appear, even at KV 100.
                    if (N == 1) c.expect.push_back(REDUCE);
                    if (kt == OVRA_TYPE_BF16) c.expect.push_back(KV == 256 ? "flash_attn_f32_bf16_aligned" : "flash_attn_f32_bf16");
                }));
            }
        }
    }
    // Block types, read in their stored layout.
    group = "blocks";
    for (ovra_type kt : {OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_1, OVRA_TYPE_Q5_0, OVRA_TYPE_Q5_1, OVRA_TYPE_Q8_0, OVRA_TYPE_IQ4_NL}) {
        for (uint32_t N : {1u, 16u}) {
            for (uint32_t KV : {100u, 256u}) {
                const std::string n = std::string(ovra_type_name(kt)) + " N" + std::to_string(N) + " KV" + std::to_string(KV);
                t.push_back(row(n, [&](fa_case& c) {
                    // K and V have the same type in this group. Pipeline names are not checked
                    // here, just the values, against a bound that leaves room for the different
                    // rounding of the dequantised products.
                    c.kt = c.vt = kt;
                    c.N = N, c.KV = KV;
                    c.prec_f32 = true;
                    c.nmse = 2e-4;
                    c.expect.clear();
                }));
            }
        }
    }
    // A packed block cache is dequantised head-major first, K and V each by its own type.
    const ovra_type cache_types[] = {OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_1, OVRA_TYPE_Q5_0,
                                     OVRA_TYPE_Q5_1, OVRA_TYPE_Q8_0, OVRA_TYPE_IQ4_NL};
    for (size_t i = 0; i < 6; i++) {
        // Pairs each type with the one four places on, counted round the list: Q4_0 with Q8_0,
        // Q4_1 with IQ4_NL, Q5_0 with Q4_0 and so on. Each type thus serves once as K and once as
        // V, and in no row with itself, so a prepass that used one dequantiser for both would be
        // caught.
        const ovra_type kt = cache_types[i], vt = cache_types[(i + 4) % 6];
        t.push_back(row(std::string("prepass ") + ovra_type_name(kt) + " K, " + ovra_type_name(vt) + " V", [&](fa_case& c) {
            c.kt = kt, c.vt = vt;
            // 64 queries are the least for which the prepass runs. The dequantised copy has
            // adjacent rows of 64 elements and KV is 128, so the main pass takes the aligned
            // shader.
            c.N = 64, c.KV = 128, c.neq2 = c.nek2 = 4, c.packed = true;
            c.prec_f32 = true;
            c.nmse = 2e-4;
            c.expect = {std::string("dequant_") + ovra_type_name(kt) + "_transpose",
                        std::string("dequant_") + ovra_type_name(vt) + "_transpose", MAIN_ALIGNED};
        }));
    }
    // One query under the threshold, with the cache still packed: the blocks are read where they
    // lie.
    t.push_back(row("packed Q4_0, 63 queries: no prepass", [](fa_case& c) {
        c.kt = c.vt = OVRA_TYPE_Q4_0;
        c.N = 63, c.KV = 128, c.neq2 = c.nek2 = 2, c.packed = true;
        c.prec_f32 = true;
        c.nmse = 2e-4;
        c.expect = {MAIN};  // a row stride of 4 blocks is not aligned
        c.absent = {"dequant_q4_0_transpose"};
    }));
    t.push_back(row("Q8_0 K, F16 V", [](fa_case& c) { c.kt = OVRA_TYPE_Q8_0; c.prec_f32 = true; c.nmse = 2e-4; c.expect = {}; }));
    t.push_back(row("Q4_0 f16 accumulation", [](fa_case& c) { c.kt = c.vt = OVRA_TYPE_Q4_0; c.nmse = 5e-4; c.expect = {}; }));
    t.push_back(row("F16 default accumulation", [](fa_case& c) { c.nmse = 5e-4; c.KV = 256; c.expect = {MAIN_ALIGNED}; }));
    t.push_back(row("F32 K, F16 V", [](fa_case& c) { c.kt = OVRA_TYPE_F32; c.prec_f32 = true; c.expect = {}; }));
    // Head sizes: d_split 8, 2, 4 and row_split 4 above 64; differing K and V heads.
    group = "shapes";
    // The head sizes differ in how far they can be divided: 72 is 8 * 9, 80 is 16 * 5, and 128 and
    // 256 are powers of two. The way the shader splits a head into parts follows from that, and
    // ScalarTuning checks the numbers.
    for (uint32_t hs : {72u, 80u, 128u, 256u}) {
        t.push_back(row("HS " + std::to_string(hs), [&](fa_case& c) { c.HSK = c.HSV = hs; c.prec_f32 = true; c.expect = {}; }));
    }
    t.push_back(row("HSK 192 HSV 128", [](fa_case& c) { c.HSK = 192, c.HSV = 128; c.prec_f32 = true; c.expect = {}; }));
    // Rows: each Br of the scalar rule, with the split where workgroups are few.
    for (uint32_t N : {2u, 3u, 4u, 5u, 8u, 9u, 64u}) {
        t.push_back(row("N " + std::to_string(N), [&](fa_case& c) { c.N = N; c.prec_f32 = true; c.expect = {}; }));
    }
    // Alignment: cache views with row strides that are and are not multiples of 8.
    t.push_back(row("KV 128 aligned", [](fa_case& c) { c.KV = 128; c.prec_f32 = true; c.expect = {MAIN_ALIGNED}; }));
    // A row of 64 + 8 = 72 elements is a multiple of 8 and keeps the aligned shader; the next row,
    // with 68, does not. KV is 128 in both, so the stride alone decides.
    t.push_back(row("rows padded by 8", [](fa_case& c) { c.KV = 128; c.k_row_pad = 8; c.prec_f32 = true; c.expect = {MAIN_ALIGNED}; }));
    t.push_back(row("rows padded by 4", [](fa_case& c) { c.KV = 128; c.k_row_pad = 4; c.prec_f32 = true; c.expect = {MAIN}; }));
    // Masks.
    group = "masks";
    t.push_back(row("no mask", [](fa_case& c) { c.mask = NO_MASK; c.prec_f32 = true; }));
    t.push_back(row("fully masked row", [](fa_case& c) { c.mask = MASKED_ROW; c.prec_f32 = true; }));
    // With a sink the closed row has a weight sum above zero, so it goes through the ordinary
    // division where the row above it has to avoid one.
    t.push_back(row("fully masked row, sinks", [](fa_case& c) { c.mask = MASKED_ROW; c.sinks = true; c.prec_f32 = true; }));
    // Two planes for the two default heads, so that the mask offset has to move with the head.
    t.push_back(row("mask per head", [](fa_case& c) { c.nem2 = 2; c.prec_f32 = true; }));
    // The mask rows are 128 wide over a KV of 100, so the mask's row stride has to come from its
    // own width.
    t.push_back(row("mask wider than KV", [](fa_case& c) { c.mask_pad = 28; c.prec_f32 = true; }));
    t.push_back(row("two sequences", [](fa_case& c) { c.neq3 = 2; c.prec_f32 = true; }));
    // Sinks, soft-cap, ALiBi.
    t.push_back(row("sinks", [](fa_case& c) { c.sinks = true; c.prec_f32 = true; }));
    t.push_back(row("sinks, split", [](fa_case& c) { c.sinks = true; c.N = 1; c.KV = 1000; c.prec_f32 = true; c.expect = {MAIN, REDUCE}; }));
    // A scale of 1 in place of 0.125 makes the scores eight times larger, enough for a cap of 2 to
    // bend them noticeably.
    t.push_back(row("soft-cap 2", [](fa_case& c) { c.softcap = 2; c.scale = 1; c.prec_f32 = true; }));
    // 12 is not a power of two, the case in which the ALiBi slopes come from two series instead of
    // one.
    t.push_back(row("ALiBi over 12 heads", [](fa_case& c) { c.max_bias = 8; c.neq2 = c.nek2 = 12; c.prec_f32 = true; }));
    // Scores of +-300 and a row open at one key: only the running maximum keeps the sums finite.
    t.push_back(row("wide mask", [](fa_case& c) { c.mask = WIDE_MASK; c.prec_f32 = true; }));
    t.push_back(row("wide mask, sinks, aligned", [](fa_case& c) { c.mask = WIDE_MASK; c.sinks = true; c.KV = 256; c.prec_f32 = true; c.expect = {MAIN_ALIGNED}; }));
    t.push_back(row("wide mask per head, ALiBi", [](fa_case& c) { c.mask = WIDE_MASK; c.nem2 = c.neq2 = c.nek2 = 4; c.max_bias = 2; c.prec_f32 = true; }));
    t.push_back(row("wide mask GQA 8/2 N4", [](fa_case& c) { c.mask = WIDE_MASK; c.neq2 = 8, c.nek2 = 2, c.N = 4; c.prec_f32 = true; }));
    // Grouped heads: folded at N <= 8, not at N 9 or with a mask per head.
    t.push_back(row("GQA 8/2 N1", [](fa_case& c) { c.neq2 = 8, c.nek2 = 2, c.N = 1; c.prec_f32 = true; }));
    // Eight queries are the last count that folds: with four Q heads per K/V head the shader works
    // on 32 rows at once. Row N9 below goes head by head.
    t.push_back(row("GQA 8/2 N8", [](fa_case& c) { c.neq2 = 8, c.nek2 = 2, c.N = 8; c.prec_f32 = true; }));
    t.push_back(row("GQA 8/2 N9", [](fa_case& c) { c.neq2 = 8, c.nek2 = 2, c.N = 9; c.prec_f32 = true; }));
    t.push_back(row("GQA 8/2 nem2 2", [](fa_case& c) { c.neq2 = 8, c.nek2 = 2, c.N = 4, c.nem2 = 2; c.prec_f32 = true; }));
    // Split reduction over long KV.
    group = "long";
    for (uint32_t heads : {1u, 4u}) {
        for (uint32_t KV : {1000u, 4096u}) {
            t.push_back(row("split " + std::to_string(heads) + "h KV" + std::to_string(KV), [&](fa_case& c) {
                c.N = 1, c.neq2 = c.nek2 = heads, c.KV = KV;
                c.prec_f32 = true;
                // The partial block decides the name: 1000 % 64 is 40, so the plain shader runs,
                // while 4096 % 64 is 0 and allows the aligned one.
                c.expect = {KV % 64 ? MAIN : MAIN_ALIGNED, REDUCE};
            }));
        }
    }
    // The closed row and the sinks meet the split here: each workgroup has its own partial sum,
    // and the sink may enter the total just once, whatever the number of parts.
    t.push_back(row("split, masked row", [](fa_case& c) {
        c.N = 2, c.KV = 1000, c.mask = MASKED_ROW, c.sinks = true;
        c.prec_f32 = true;
        c.expect = {MAIN, REDUCE};
    }));
    // The parts see very different maxima, as row 2 has its one open key in a single part. The
    // reduction has to rescale the partial sums to a common maximum before it adds them.
    t.push_back(row("split, wide mask, sinks", [](fa_case& c) {
        c.N = 3, c.KV = 1000, c.mask = WIDE_MASK, c.sinks = true;
        c.prec_f32 = true;
        c.expect = {MAIN, REDUCE};
    }));
    // Mask scan.
    for (uint32_t KV : {1024u, 2048u}) {
        t.push_back(row("mask scan KV" + std::to_string(KV), [&](fa_case& c) {
            // 64 queries over at least 1024 keys is the size at which the scan is expected. The
            // block mask gives it closed and all-zero blocks to find, and the result must not
            // depend on which blocks were skipped.
            c.N = 64, c.KV = KV, c.mask = BLOCK_MASK;
            c.prec_f32 = true;
            c.expect = {"fa_mask_opt", MAIN_ALIGNED};
        }));
    }
    // Sparse lists, with a row whose finite entries overflow them.
    for (int32_t nkv : {256, 1024}) {
        t.push_back(row("sparse n_kv_max " + std::to_string(nkv), [&](fa_case& c) {
            // Half the announced number of entries, 128 or 512 at most, so the lists hold the
            // whole row. KV 4096 is the shortest length that takes the lists.
            c.N = 1, c.KV = 4096, c.mask = SPARSE_MASK, c.n_kv_max = nkv, c.sparse_finite = (uint32_t)nkv / 2;
            c.prec_f32 = true;
            c.expect = {"fa_sparse_compact_subgroup", MAIN_ALIGNED};
        }));
    }
    t.push_back(row("sparse, overflowing row", [](fa_case& c) {
        // The one row has 296 finite entries for lists of 256. The result must still match the
        // CPU, which looks at the whole mask.
        c.N = 1, c.KV = 4096, c.mask = SPARSE_MASK, c.n_kv_max = 256, c.sparse_finite = 0;
        c.prec_f32 = true;
        c.expect = {"fa_sparse_compact_subgroup", MAIN_ALIGNED};
    }));
    t.push_back(row("sparse folded decode", [](fa_case& c) {
        // Eight Q heads share two K/V heads at one query, so the fold and the lists are in use
        // together. The main shader's name is left open.
        c.N = 1, c.KV = 4096, c.neq2 = 8, c.nek2 = 2, c.mask = SPARSE_MASK, c.n_kv_max = 256, c.sparse_finite = 100;
        c.prec_f32 = true;
        c.expect = {"fa_sparse_compact_subgroup"};
    }));
    return t;
}

}  // namespace

VK_CHILD_CASE(parity_no_f16) {
    // The f32-compute module for F16 K/V.
    std::vector<fa_case> cases;
    for (const fa_case& c : parity_cases()) {
        if (c.name == "f16 N16 KV100" || c.name == "f16 N1 KV256" || c.name == "sinks, split" || c.name == "q4_0 N16 KV100" ||
            c.name == "mask scan KV1024") {
            cases.push_back(c);
        }
    }
    // A row renamed in the table would silently drop out of this selection, so the count is
    // checked before the run.
    if (cases.size() != 5) {
        printf("rows missing from the table\n");
        return 1;
    }
    // The values are compared with the CPU, the pipeline names are not.
    const std::string f = check_cases(cases, false);
    printf("%s", f.c_str());
    return f.empty() ? 0 : 1;
}

// Started with OVRA_VK_FA_SPARSE_DISABLE set. The mask and the announced bound would qualify for
// sparse lists; the expected names are those of the split over the whole KV instead.
VK_CHILD_CASE(sparse_disabled) {
    fa_case c = row("sparse disabled", [](fa_case& c) {
        c.N = 1, c.KV = 4096, c.mask = SPARSE_MASK, c.n_kv_max = 256, c.sparse_finite = 100;
        c.prec_f32 = true;
        c.expect = {MAIN_ALIGNED, REDUCE};
    });
    std::string f = check_cases({c});
    // No compaction with the switch set.
    std::vector<std::string> names;
    ovra_vk_fa_dispatch_hook = [&](const std::string& n) { names.push_back(n); };
    vk_backend vk;
    // A second run of the same case, on a backend of its own, to look at the names again. The
    // absent list of a case matches whole names, while this search has to find any name with
    // "sparse" in it, whichever compaction it belongs to.
    run_case(vk.backend, c);
    ovra_vk_fa_dispatch_hook = nullptr;
    for (const std::string& n : names) {
        if (n.find("sparse") != std::string::npos) f += "compaction dispatched\n";
    }
    printf("%s", f.c_str());
    return f.empty() ? 0 : 1;
}

// The scalar shader's other specialisations, forced through the tuning seam.
VK_CHILD_CASE(hook_specialisations) {
    struct variant {
        const char* name;
        std::function<void(vk_fa_tuning_params&)> f;
    };
    const variant variants[] = {
        {"staging", [](vk_fa_tuning_params& t) { t.shmem_staging = true; }},
        {"occupancy 896", [](vk_fa_tuning_params& t) { t.limit_occupancy_shmem = 896; }},
        {"occupancy 1664", [](vk_fa_tuning_params& t) { t.limit_occupancy_shmem = 1664; }},
        {"d_split 1", [](vk_fa_tuning_params& t) { t.d_split = 1; }},
    };
    std::vector<fa_case> cases;
    // Three rows that reach different code: plain blocks, the split with sinks, and the mask scan
    // with the aligned shader.
    for (const char* n : {"f16 N16 KV100", "sinks, split", "mask scan KV1024"}) {
        for (const fa_case& c : parity_cases()) {
            if (c.name == n) cases.push_back(c);
        }
    }
    std::string f = cases.size() == 3 ? "" : "rows missing from the table\n";
    for (const variant& v : variants) {
        // The failures of a variant are collected under its name and the next one goes on, so that
        // one run reports them all. The hook is a global and stays set for the whole check.
        ovra_vk_fa_test_tuning_hook = v.f;
        const std::string r = check_cases(cases);
        if (!r.empty()) f += std::string(v.name) + ":\n" + r;
    }
    ovra_vk_fa_test_tuning_hook = nullptr;
    // The plain compaction in place of the ballot one.
    ovra_vk_fa_test_plain_compaction = true;
    for (const fa_case& c0 : parity_cases()) {
        // Keeps the rows whose name begins with "sparse". The hook for the tuning has been cleared
        // by then, so these run with the ordinary tuning.
        if (c0.name.rfind("sparse", 0) != 0) continue;
        fa_case c = c0;
        // The table expects the subgroup version by name. In the copy the name becomes that of the
        // plain compaction, so the check shows that the forced shader really ran.
        for (auto& e : c.expect) {
            if (e == "fa_sparse_compact_subgroup") e = "fa_sparse_compact";
        }
        f += check_cases({c});
    }
    printf("%s", f.c_str());
    return f.empty() ? 0 : 1;
}

// Prints the flipped variant chosen for an AMD device whose vendor rule does
// not allow flipping on its own.
VK_CHILD_CASE(flip_switches) {
    // A record filled in by hand, with no device behind it: the choice reads capabilities and
    // environment switches alone.
    vk_device_struct d;
    d.vendor_id = 0x1002;
    d.architecture = AMD_WAVE32;
    d.subgroup_size = 32;
    d.properties.limits.maxComputeSharedMemorySize = 65536;
    const vk_fa_tuning_params t =
        ovra_vk_fa_choose_flip(d, 128, 128, 64, 4096, OVRA_TYPE_F16, OVRA_TYPE_F16, true, 4, true);
    // One line with the whole decision. FlipSwitchesAreReadOnce starts this child once for each
    // setting and compares the end of its output with this text, so the two have to change
    // together.
    printf("flip %d direct %d rows %u cols %u\n", t.flip, t.flip_direct, t.block_rows, t.block_cols);
    return 0;
}

// Modules built for the tests alone. The children put them in place of the library's modules, by
// name, through the module hook.
extern const ovra_vk_shader_module ovra_vk_test_shader_modules[];
extern const size_t ovra_vk_test_shader_modules_count;

// The integer-dot modules, built with the packed product written out, on a
// device record that claims the product: every K block type, both accumulators.
VK_CHILD_CASE(int_dot) {
    vk_backend holder;  // opens the instance and the device record
    if (holder.backend == nullptr) return 1;
    vk_device d = ovra_vk_get_device(0);
    // Switches the capabilities on in the live device record, which the pipeline choice reads. The
    // record is shared within the process, and the child process keeps the change away from the
    // other tests.
    d->integer_dot_product = d->int_dot_signed_accelerated = d->subgroup_clustered = true;
    std::set<std::string> used;
    // Called with the name of a library module; the answer replaces it, and null keeps the
    // original. A name goes into used only when a replacement was found, so that set shows what
    // ran from the test modules.
    ovra_vk_fa_test_module_hook = [&](const std::string& name) -> const ovra_vk_shader_module* {
        const std::string prefix = "flash_attn_f32_f16_int_dot", f32 = "flash_attn_f32_f32_int_dot";
        std::string test;
        // Keeps the suffix: flash_attn_f32_f16_int_dot_f32acc becomes test_fa_int_dot_f32acc. The
        // module without F16 has no suffix and is mapped by itself in the next line. Other names
        // leave test empty, and then the search loop does not start.
        if (name.rfind(prefix, 0) == 0) test = "test_fa_int_dot" + name.substr(prefix.size());
        if (name == f32) test = "test_fa_int_dot_f32";
        for (size_t i = 0; i < ovra_vk_test_shader_modules_count && !test.empty(); i++) {
            if (test == ovra_vk_test_shader_modules[i].name) {
                used.insert(name);
                return &ovra_vk_test_shader_modules[i];
            }
        }
        return nullptr;
    };
    std::vector<fa_case> cases;
    for (ovra_type kt : {OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_1, OVRA_TYPE_Q5_0, OVRA_TYPE_Q5_1, OVRA_TYPE_Q8_0}) {
        // The precision hint selects the accumulator. Each type runs both ways, with the shape
        // changed as well: 16 queries over a part block with F32 sums, one query over whole blocks
        // without the hint.
        for (bool f32 : {true, false}) {
            cases.push_back(row(std::string(ovra_type_name(kt)) + (f32 ? " f32 hint" : " default"), [&](fa_case& c) {
                c.kt = c.vt = kt;
                c.N = f32 ? 16 : 1, c.KV = f32 ? 100 : 256;
                c.prec_f32 = f32;
                c.nmse = f32 ? 2e-4 : 5e-4;
                c.expect = {};
            }));
        }
    }
    cases.push_back(row("Q8_0 K, F16 V", [](fa_case& c) { c.kt = OVRA_TYPE_Q8_0; c.prec_f32 = true; c.nmse = 2e-4; c.expect = {}; }));
    cases.push_back(row("HS 128, two sequences", [](fa_case& c) {
        c.kt = c.vt = OVRA_TYPE_Q4_1, c.HSK = c.HSV = 128, c.neq3 = 2, c.N = 5;
        c.prec_f32 = true, c.nmse = 2e-4, c.expect = {};
    }));
    std::string f = check_cases(cases);
    const bool fp16 = d->fp16;
    // Which modules should have been used depends on F16 support: with it the F32 and the F16
    // accumulator variant, without it the one F32 module. The sets are compared for equality, so
    // an unexpected module fails just like a missing one.
    const std::set<std::string> want =
        fp16 ? std::set<std::string>{"flash_attn_f32_f16_int_dot_f32acc", "flash_attn_f32_f16_int_dot_f16acc"}
             : std::set<std::string>{"flash_attn_f32_f32_int_dot"};
    if (used != want) f += "integer-dot modules not the ones expected\n";
    ovra_vk_fa_test_module_hook = nullptr;
    printf("%s", f.c_str());
    return f.empty() ? 0 : 1;
}

// The dedicated kernels on a device record that enables them with the SIMD8
// tiles (subgroups of 8, as here). Their 8 x 16 by 16 x 8 tiles are not among
// this device's modes, so the record lists them and the kernels run from the
// same sources built for 8-deep tiles, which it does list.
VK_CHILD_CASE(dedicated_kernels) {
    // Opens the instance and the device, which has to happen before the record is fetched and
    // changed below.
    vk_backend holder;
    if (holder.backend == nullptr) return 1;
    vk_device d = ovra_vk_get_device(0);
    d->xe_flash_attn = true;
    d->architecture = INTEL_SIMD8;
    // Adds the 8 x 8 x 16 shape to the list the planner searches, without which it would go back
    // to the main path.
    d->coopmat_f16_acc_f32_shapes.push_back({8, 8, 16});
    std::set<std::string> used;
    ovra_vk_fa_test_module_hook = [&](const std::string& name) -> const ovra_vk_shader_module* {
        if (name.rfind("xe_fa_", 0) != 0) return nullptr;
        // xe_fa_prefill becomes test_xe_fa_prefill_k8. Names that do not begin with xe_fa_ keep
        // their own modules, so the copy of Q and the main path run as usual.
        const std::string test = "test_" + name + "_k8";
        for (size_t i = 0; i < ovra_vk_test_shader_modules_count; i++) {
            if (test == ovra_vk_test_shader_modules[i].name) {
                used.insert(name);
                return &ovra_vk_test_shader_modules[i];
            }
        }
        return nullptr;
    };
    // The decode runs three passes: Q is copied to F16, then come the two phases. The prefill is a
    // single pass.
    const std::vector<std::string> decode = {"contig_cpy_f32_f16", "xe_fa_decode_ph1", "xe_fa_decode_ph2"};
    const std::vector<std::string> prefill = {"xe_fa_prefill"};
    const std::vector<std::string> main = {MAIN, MAIN_ALIGNED, REDUCE, "fa_mask_opt"};
    struct xe_row {
        const char* name;
        std::function<void(fa_case&)> f;
        bool is_decode;
    };
    const xe_row rows[] = {
        {"decode N1", [](fa_case& c) { c.N = 1; }, true},
        {"decode N8 GQA 8/2 KV 300", [](fa_case& c) { c.N = 8, c.neq2 = 8, c.nek2 = 2, c.KV = 300; }, true},
        {"decode sinks, masked row", [](fa_case& c) { c.N = 4, c.sinks = true, c.mask = MASKED_ROW; }, true},
        {"decode two sequences, HS 128", [](fa_case& c) { c.N = 2, c.neq3 = 2, c.HSK = c.HSV = 128; }, true},
        {"decode mask per head", [](fa_case& c) { c.N = 3, c.nem2 = 2; }, true},
        // Whole passes of V rows (a length of 512), and 128 score columns in two passes.
        {"decode KV 512", [](fa_case& c) { c.N = 2, c.KV = 512; }, true},
        {"decode N8 GQA 16/1", [](fa_case& c) { c.N = 8, c.neq2 = 16, c.nek2 = 1, c.KV = 77; }, true},
        {"decode wide mask, sinks", [](fa_case& c) { c.N = 4, c.sinks = true, c.mask = WIDE_MASK; }, true},
        {"prefill N9", [](fa_case& c) { c.N = 9; }, false},
        {"prefill N16 GQA 8/2, sinks", [](fa_case& c) { c.N = 16, c.neq2 = 8, c.nek2 = 2, c.sinks = true; }, false},
        {"prefill masked row, mask per head", [](fa_case& c) { c.N = 12, c.mask = MASKED_ROW, c.nem2 = 2; }, false},
        {"prefill wide mask, sinks", [](fa_case& c) { c.N = 12, c.sinks = true, c.mask = WIDE_MASK; }, false},
        {"prefill KV 64, HSK 96 HSV 32", [](fa_case& c) { c.N = 20, c.KV = 64, c.HSK = 96, c.HSV = 32; }, false},
        // Head sizes past 64: two or more column groups of output, Q partly in shared memory past 128.
        {"prefill HS 128", [](fa_case& c) { c.N = 10, c.HSK = c.HSV = 128, c.KV = 100; }, false},
        {"prefill HS 128, GQA 4/1, masked row", [](fa_case& c) { c.N = 11, c.HSK = c.HSV = 128, c.neq2 = 4, c.nek2 = 1, c.mask = MASKED_ROW; }, false},
        {"prefill HS 96, sinks", [](fa_case& c) { c.N = 12, c.HSK = c.HSV = 96, c.KV = 70, c.sinks = true; }, false},
        {"prefill HSK 128 HSV 80", [](fa_case& c) { c.N = 10, c.HSK = 128, c.HSV = 80; }, false},
        {"prefill HS 160", [](fa_case& c) { c.N = 9, c.HSK = c.HSV = 160; }, false},
        {"prefill HS 192, GQA 4/2", [](fa_case& c) { c.N = 10, c.HSK = c.HSV = 192, c.neq2 = 4; }, false},
    };
    std::vector<fa_case> cases;
    for (const xe_row& r : rows) {
        // The shared settings come first, then the row's own shape, then the names, so that a row
        // cannot change the latter by accident. main is listed as absent: a quiet fall back to the
        // main path would give the right numbers and still has to fail.
        cases.push_back(row(r.name, [&](fa_case& c) {
            c.prec_f32 = true;
            r.f(c);
            c.expect = r.is_decode ? decode : prefill;
            c.absent = main;
        }));
    }
    // Not served by them: ALiBi, a soft-cap, no mask, BF16, head sizes off the tiles.
    for (const char* n : {"ALiBi over 12 heads", "soft-cap 2", "no mask", "bf16 N1 KV100", "HS 72", "HS 80"}) {
        // Takes the rows from the parity table by name and replaces their expectations. What is
        // asked here is that neither dedicated kernel runs and that the values hold; which main
        // shader serves them is left open.
        for (fa_case c : parity_cases()) {
            if (c.name != n) continue;
            c.expect = {};
            c.absent = {"xe_fa_decode_ph1", "xe_fa_prefill"};
            cases.push_back(c);
        }
    }
    // At head size 256 the module declares more shared memory than this device has: the main path.
    cases.push_back(row("prefill HS 256 past the shared memory", [](fa_case& c) {
        c.N = 9, c.HSK = c.HSV = 256, c.KV = 70, c.sinks = true, c.prec_f32 = true;
        c.expect = {};
        c.absent = {"xe_fa_prefill"};
    }));
    // 19 dedicated rows, 6 from the parity table and the one at head size 256 make 26. A renamed
    // table row would lower the sum.
    std::string f = cases.size() == 26 ? "" : "rows missing from the table\n";
    f += check_cases(cases);
    // The prefill over a packed cache relaid out head-major first.
    ovra_vk_fa_test_relayout = true;
    f += check_cases({row("prefill after the relayout", [&](fa_case& c) {
        // 256 queries over a packed cache are enough for the relayout. cpy_16 has to appear before
        // the kernel can find head-major rows.
        c.N = 256, c.KV = 64, c.neq2 = 4, c.nek2 = 2, c.packed = true, c.prec_f32 = true;
        c.expect = {"cpy_16", "xe_fa_prefill"};
        c.absent = main;
    })});
    ovra_vk_fa_test_relayout = false;
    // All three library names must have been replaced: both decode phases and the prefill.
    if (used.size() != 3) f += "the 8-deep kernels were not the ones run\n";
    ovra_vk_fa_test_module_hook = nullptr;
    printf("%s", f.c_str());
    return f.empty() ? 0 : 1;
}

// The cooperative-matrix-1 shaders on this device. Its matrix tile (8 x 8 x 8 on
// lavapipe) is not the 16 x 16 x 16 the path rule asks for, so the tuning seam
// puts the node on the path with the rule's geometry; the registration picks a
// tile the device lists.
VK_CHILD_CASE(coopmat1) {
    vk_backend holder;
    if (holder.backend == nullptr) return 1;
    vk_device d = ovra_vk_get_device(0);
    // The parent tests for the same two properties and skips, so getting here without them is an
    // error.
    if (d->coopmat_m == 0 || !d->subgroup_require_full_support) {
        printf("no cooperative matrices with full subgroups\n");
        return 1;
    }
    // The device lists its modes and has the extension enabled; the capability
    // itself also follows the other cooperative-matrix modules of the build.
    d->coopmat_support = d->coopmat1_fa_support = true;
    // The variant comes from the environment: unset runs the unflipped shader, "direct" the
    // flipped one that reads K and V in place, and another value, "kvsep" in these tests, the
    // flipped one that stages them.
    const bool flip = getenv("FA_CM1_FLIP") != nullptr;
    const bool direct = flip && std::string(getenv("FA_CM1_FLIP")) == "direct";
    // The flipped blocks: 32 columns as the rule gives, 16 on devices with unified memory at large heads.
    const uint32_t flip_cols = getenv("FA_CM1_BC") ? (uint32_t)atoi(getenv("FA_CM1_BC")) : 32;
    // Replaces the chosen tuning with the geometry of this path: blocks of 16 x 64, or 64 x 32
    // when flipped, with a workgroup of four subgroups. Staging and the occupancy limit are
    // cleared, since they belong to the scalar shader and would otherwise survive from the rule.
    ovra_vk_fa_test_tuning_hook = [&](vk_fa_tuning_params& t) {
        if (t.block_rows == 1) return;  // single rows stay scalar on every device
        t.path = FA_COOPMAT1;
        t.row_split = 4;
        t.workgroup_size = 4 * t.subgroup_size;
        t.disable_subgroups = false;
        t.shmem_staging = false;
        t.limit_occupancy_shmem = 0;
        t.flip = flip;
        t.flip_direct = direct;
        t.block_rows = flip ? 64 : 16;
        t.block_cols = flip ? flip_cols : 64;
    };
    const char* plain = flip ? "flash_attn_f32_f16_flip_cm1" : "flash_attn_f32_f16_cm1";
    const char* aligned = flip ? "flash_attn_f32_f16_aligned_flip_cm1" : "flash_attn_f32_f16_aligned_cm1";
    // aligned tells which of the two pipeline names the row must show, and also whether the row
    // can run in the "direct" variant.
    struct cm_row {
        const char* name;
        std::function<void(fa_case&)> f;
        bool aligned;
        bool short_blocks = false;  // also run flipped with blocks of 16
    };
    // The rows leave out the F32 hint, which the loop below sets for them. A bound of exactly 5e-4
    // has a second meaning: such a row runs with F16 sums.
    std::vector<cm_row> rows = {
        {"HS 64 f16 accumulation", [](fa_case& c) { c.nmse = 5e-4; }, false},
        {"HS 64 KV 256", [](fa_case& c) { c.KV = 256; }, true},
        {"HS 128 N 9 KV 130", [](fa_case& c) { c.HSK = c.HSV = 128, c.N = 9, c.KV = 130; c.nmse = 5e-4; }, false},
        {"HSK 96 HSV 32 N 130", [](fa_case& c) { c.HSK = 96, c.HSV = 32, c.N = 130; }, false},
        {"Q8_0 K and V", [](fa_case& c) { c.kt = c.vt = OVRA_TYPE_Q8_0; c.nmse = 2e-4; }, false},
        {"Q4_0 K, F16 V", [](fa_case& c) { c.kt = OVRA_TYPE_Q4_0; c.nmse = 2e-4; }, false},
        {"F32 K, F16 V", [](fa_case& c) { c.kt = OVRA_TYPE_F32; }, false},
        {"no mask", [](fa_case& c) { c.mask = NO_MASK; }, false},
        {"fully masked row, sinks", [](fa_case& c) { c.mask = MASKED_ROW; c.sinks = true; }, false},
        {"mask per head, two sequences", [](fa_case& c) { c.nem2 = 2; c.neq3 = 2; }, false},
        {"soft-cap 2", [](fa_case& c) { c.softcap = 2; c.scale = 1; }, false},
        {"ALiBi over 12 heads", [](fa_case& c) { c.max_bias = 8; c.neq2 = c.nek2 = 12; }, false},
        {"GQA 8/2 decode N 1", [](fa_case& c) { c.neq2 = 8, c.nek2 = 2, c.N = 1; }, false},
        {"GQA 8/2 decode N 8", [](fa_case& c) { c.neq2 = 8, c.nek2 = 2, c.N = 8; }, false},
        {"GQA 8/2 N 9", [](fa_case& c) { c.neq2 = 8, c.nek2 = 2, c.N = 9; }, false},
        {"split, masked row, sinks", [](fa_case& c) { c.N = 2, c.KV = 1000, c.mask = MASKED_ROW, c.sinks = true; }, false},
        {"wide mask, sinks", [](fa_case& c) { c.mask = WIDE_MASK, c.sinks = true; }, false},
        {"wide mask, KV 256", [](fa_case& c) { c.mask = WIDE_MASK, c.KV = 256; }, true},
        {"mask scan", [](fa_case& c) { c.N = 64, c.KV = 1024, c.mask = BLOCK_MASK; }, true},
        // Whole K/V rows would pass the 32 KiB beside Q here: staged 128, and 64, columns at a time.
        {"HS 256 f16 accumulation, K/V in slices", [](fa_case& c) { c.HSK = c.HSV = 256; c.nmse = 5e-4; }, false},
        {"HS 512, K/V in eight slices", [](fa_case& c) { c.HSK = c.HSV = 512, c.KV = 128; }, true},
        {"HS 128", [](fa_case& c) { c.HSK = c.HSV = 128, c.KV = 256; }, true},
    };
    // Replaces the table, with its own numbering. The groups in the CooperativeMatrix1Flipped
    // tests refer to rows by index, so a new row belongs at the end, or those lists have to be
    // renumbered.
    if (flip) {
        // The flipped kernel serves long query runs over aligned K/V of one head each.
        rows = {
            {"HS 64 N 130 f16 accumulation", [](fa_case& c) { c.N = 130, c.KV = 256; c.nmse = 5e-4; }, true},
            {"HSK 96 HSV 32 N 130, sinks", [](fa_case& c) { c.HSK = 96, c.HSV = 32, c.N = 130, c.KV = 64, c.sinks = true; }, true, true},
            {"N 9 KV 130, masked row", [](fa_case& c) { c.N = 9, c.KV = 130, c.mask = MASKED_ROW; c.nmse = 5e-4; }, false, true},
            {"N 130 GQA 4/2, mask per head", [](fa_case& c) { c.N = 130, c.KV = 96, c.neq2 = 4, c.nem2 = 4; c.nmse = 5e-4; }, true},
            {"Q8_0 K and V, N 64", [](fa_case& c) { c.kt = c.vt = OVRA_TYPE_Q8_0, c.N = 64, c.KV = 64; c.nmse = 5e-4; }, false},
            {"HSK 160 HSV 16", [](fa_case& c) { c.HSK = 160, c.HSV = 16, c.N = 70, c.KV = 70; c.nmse = 5e-4; }, false},
            // The largest heads the rule flips, Q and the output in registers beside whole K/V rows.
            {"HS 256 N 64, f32 sums", [](fa_case& c) { c.HSK = c.HSV = 256, c.N = 64, c.KV = 128; }, true},
            {"HS 256 N 70 KV 100, f16 sums", [](fa_case& c) { c.HSK = c.HSV = 256, c.N = 70, c.KV = 100; c.nmse = 5e-4; }, false},
            {"split over few workgroups, sinks, masked row",
             [](fa_case& c) { c.N = 64, c.KV = 1024, c.neq2 = c.nek2 = 1, c.sinks = true, c.mask = MASKED_ROW; }, true},
            {"mask scan", [](fa_case& c) { c.N = 64, c.KV = 1024, c.mask = BLOCK_MASK; }, true},
            {"soft-cap 2, ALiBi", [](fa_case& c) { c.N = 64, c.KV = 128, c.softcap = 2, c.scale = 1, c.max_bias = 8, c.neq2 = c.nek2 = 4; }, true},
            {"wide mask N 130, sinks", [](fa_case& c) { c.N = 130, c.KV = 256, c.mask = WIDE_MASK, c.sinks = true; }, true, true},
        };
    }
    // FA_CM1_ROWS "0,3,..." runs those rows of the table alone (the decode row goes with row 0): each row
    // compiles pipelines of its own, so that the longest can run in processes side by side.
    std::vector<bool> chosen(rows.size(), getenv("FA_CM1_ROWS") == nullptr);
    if (const char* list = getenv("FA_CM1_ROWS")) {
        // The indices were written for the twelve flipped rows. The check also refuses a list for
        // the unflipped table, whose indices mean other rows.
        if (rows.size() != 12) {
            printf("the table has %zu rows, the tests' groups name 12: give the new rows a group\n", rows.size());
            return 1;
        }
        std::stringstream ss(list);
        for (std::string word; std::getline(ss, word, ',');) {
            // atoi gives 0 for a word that is not a number, which selects row 0; an index past the
            // end stops the child with an error.
            const size_t i = size_t(atoi(word.c_str()));
            if (i >= rows.size()) return 1;
            chosen[i] = true;
        }
    }
    std::vector<fa_case> cases;
    for (size_t i = 0; i < rows.size(); i++) {
        const cm_row& r = rows[i];
        if (!chosen[i]) continue;
        // Each variant compiles its own pipelines: "direct" runs only where it reads in place.
        if ((direct && !r.aligned) || (flip && flip_cols != 32 && !r.short_blocks)) continue;
        cases.push_back(row(r.name, [&](fa_case& c) {
            c.prec_f32 = true;
            r.f(c);
            // Compares with the same literal the rows use, so the equality is exact. It has to
            // come after r.f, which sets the bound.
            if (c.nmse == 5e-4) c.prec_f32 = false;
            c.expect = {r.aligned ? aligned : plain};
            // The scalar shader would give correct values too, so its names are ruled out to prove
            // that the matrix shader did the work.
            c.absent = {MAIN, MAIN_ALIGNED};
        }));
    }
    // A single query row keeps the scalar shader.
    if (chosen[0]) {
        // The tuning hook leaves blocks of one row alone, so this case has to run on the scalar
        // shader. Folded grouped heads at N = 1 are different: four heads make four rows, and they
        // do take the matrix path.
        cases.push_back(row("decode N 1", [&](fa_case& c) {
            c.N = 1;
            c.prec_f32 = true;
            c.expect = {MAIN};
            c.absent = {plain, aligned};
        }));
    }
    std::string f = check_cases(cases);
    ovra_vk_fa_test_tuning_hook = nullptr;
    printf("%s", f.c_str());
    return f.empty() ? 0 : 1;
}

VK_CHILD_MAIN();

// Picks one group out of a freshly built table. An unknown name gives an empty list, which
// check_cases passes without comparing a value, so the strings in the tests below have to match
// the groups set in parity_cases.
std::vector<fa_case> group_cases(const std::string& group) {
    std::vector<fa_case> r;
    for (const fa_case& c : parity_cases()) {
        if (c.group == group) r.push_back(c);
    }
    return r;
}

// The parity table in five processes, so that they compile side by side.
TEST(VkFlashAttn, ParityFloatTypes) { EXPECT_EQ(check_cases(group_cases("types")), ""); }
TEST(VkFlashAttn, ParityBlockTypes) { EXPECT_EQ(check_cases(group_cases("blocks")), ""); }
TEST(VkFlashAttn, ParityShapes) { EXPECT_EQ(check_cases(group_cases("shapes")), ""); }
TEST(VkFlashAttn, ParityMasksSinksAndHeads) { EXPECT_EQ(check_cases(group_cases("masks")), ""); }
TEST(VkFlashAttn, ParitySplitScanAndSparse) { EXPECT_EQ(check_cases(group_cases("long")), ""); }

TEST(VkFlashAttn, ParityWithoutF16) {
    const vk_test::child_result r = run_child("parity_no_f16", {{"OVRA_VK_DISABLE_F16", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Runs the child twice because F16 support changes the set of modules it expects: first as the
// device is, then with F16 switched off.
TEST(VkFlashAttn, IntegerDotModules) {
    const vk_test::child_result r = run_child("int_dot");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const vk_test::child_result n = run_child("int_dot", {{"OVRA_VK_DISABLE_F16", "1"}});
    EXPECT_EQ(n.exit_code, 0) << n.out << n.err;
}

// A Vulkan userland without cooperative matrices (the sanitizer build's) has none to test.
bool coopmat1_device() {
    vk_backend holder;
    if (holder.backend == nullptr) return false;
    const vk_device d = ovra_vk_get_device(0);
    // A module can be listed in the library and still hold no words, when the shader compiler
    // could not build it. Hence the pointer and the words are both tested.
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module("flash_attn_cm1_f16acc");
    return d->coopmat_m != 0 && d->subgroup_require_full_support && m != nullptr && m->words != nullptr;
}

// The dedicated kernels multiply as cooperative-matrix tiles.
TEST(VkFlashAttn, DedicatedKernels) {
    if (!coopmat1_device()) GTEST_SKIP() << "no cooperative matrices with full subgroups on this device";
    // On a device with cooperative matrices the kernels have to be in the build; an assertion and
    // not a skip, so that a build which lost them is noticed.
    for (const char* name : {"xe_fa_decode_ph1", "xe_fa_decode_ph2", "xe_fa_prefill"}) {
        const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
        ASSERT_TRUE(m != nullptr && m->words != nullptr) << name << " not built";
    }
    const vk_test::child_result r = run_child("dedicated_kernels");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(VkFlashAttn, CooperativeMatrix1) {
    if (!coopmat1_device()) GTEST_SKIP() << "no cooperative matrices with full subgroups on this device";
    const vk_test::child_result r = run_child("coopmat1");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// The flipped variants, each in its own test so that they run side by side;
// the longest in groups of its rows.
void check_flipped(const char* variant, const char* block_cols, const char* rows = nullptr) {
    // The skip returns from this helper and not from its caller, so the tests below have no
    // further statement after the call.
    if (!coopmat1_device()) GTEST_SKIP() << "no cooperative matrices with full subgroups on this device";
    std::vector<std::pair<std::string, const char*>> env = {{"FA_CM1_FLIP", variant}, {"FA_CM1_BC", block_cols}};
    // Without a list the child runs all the rows that fit the variant.
    if (rows) env.push_back({"FA_CM1_ROWS", rows});
    const vk_test::child_result r = run_child("coopmat1", env);
    EXPECT_EQ(r.exit_code, 0) << variant << " Bc " << block_cols << " rows " << (rows ? rows : "all") << "\n"
                              << r.out << r.err;
}

// The four tests with staged rows cover the indices 0 to 11 once: 0 to 4, then 5 and 8 to 11, then
// 6 and 7 alone, the slowest at head size 256. The "direct" tests name just the aligned rows: 0,
// 1, 3, 6, 8, 9, 10 and 11.
TEST(VkFlashAttn, CooperativeMatrix1Flipped) { check_flipped("kvsep", "32", "0,1,2,3,4"); }
TEST(VkFlashAttn, CooperativeMatrix1FlippedOddHeadsSplitsAndMasks) { check_flipped("kvsep", "32", "5,8,9,10,11"); }
TEST(VkFlashAttn, CooperativeMatrix1FlippedHead256F32Sums) { check_flipped("kvsep", "32", "6"); }
TEST(VkFlashAttn, CooperativeMatrix1FlippedHead256F16Sums) { check_flipped("kvsep", "32", "7"); }
TEST(VkFlashAttn, CooperativeMatrix1FlippedDirect) { check_flipped("direct", "32", "0,1,3,8,9,10,11"); }
TEST(VkFlashAttn, CooperativeMatrix1FlippedDirectHead256) { check_flipped("direct", "32", "6"); }
// Blocks of 16 columns are run for the rows marked short_blocks: three of them staged, and two in
// the direct variant, where the unaligned one with KV 130 drops out. The single-query row comes
// along in both.
TEST(VkFlashAttn, CooperativeMatrix1FlippedShortBlocks) { check_flipped("kvsep", "16"); }
TEST(VkFlashAttn, CooperativeMatrix1FlippedDirectShortBlocks) { check_flipped("direct", "16"); }

TEST(VkFlashAttn, SparseSwitchTurnsTheListsOff) {
    const vk_test::child_result r = run_child("sparse_disabled", {{"OVRA_VK_FA_SPARSE_DISABLE", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(VkFlashAttn, ForcedSpecialisationsAndThePlainCompaction) {
    const vk_test::child_result r = run_child("hook_specialisations");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(VkFlashAttn, TwoContextsCompileOneNewStateAtOnce) {
    // A head size of 96 with five queries is in no row of the parity table, so its pipeline state
    // is a new one if that table ran earlier in this process.
    fa_case c = row("concurrent", [](fa_case& c) { c.HSK = c.HSV = 96; c.N = 5; c.prec_f32 = true; });
    ovra_backend_t cpu = ovra_backend_cpu_init();
    // The reference is computed first and the CPU backend freed, so the threads below have nothing
    // but Vulkan work to do.
    const std::vector<float> ref = run_case(cpu, c);
    ovra_backend_free(cpu);
    vk_backend a, b;
    ASSERT_NE(a.backend, nullptr);
    ASSERT_NE(b.backend, nullptr);
    // Read after both backends are open, so pipelines compiled while opening them are not counted.
    const int before = ovra_vk_compile_count.load();
    std::vector<float> ra, rb;
    // Each thread has its own backend, graph and result vector; what they share is the device with
    // its pipelines. The joins come before the results are read.
    std::thread ta([&] { ra = run_case(a.backend, c); });
    std::thread tb([&] { rb = run_case(b.backend, c); });
    ta.join();
    tb.join();
    ASSERT_EQ(ra.size(), ref.size());
    ASSERT_EQ(rb.size(), ref.size());
    EXPECT_LT(nmse(ra, ref), 1e-5);
    EXPECT_LT(nmse(rb, ref), 1e-5);
    // One attention pipeline and the split reduction at most.
    EXPECT_LE(ovra_vk_compile_count.load() - before, 2);
}

namespace {

// Sets the identity of a device that does not exist, for the rules that read a record alone.
// Fields not named here keep their values, so a second call changes the vendor of a record and
// leaves its other limits alone. The reference it returns lets a caller set one more field in the
// same statement.
vk_device_struct& record(vk_device_struct& d, uint32_t vendor, vk_device_architecture arch, uint32_t subgroup,
                         uint32_t shmem) {
    d.vendor_id = vendor;
    d.architecture = arch;
    d.subgroup_size = subgroup;
    d.fp16 = true;
    d.properties.limits.maxComputeSharedMemorySize = shmem;
    return d;
}

// The matrix modules may be empty, depending on the shader compiler, and the expectations below
// have to follow what is in the build.
bool module_built(const char* name) {
    const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
    return m != nullptr && m->words != nullptr;
}

}  // namespace

TEST(VkFlashAttnRules, ScalarTuning) {
    const ovra_type F16 = OVRA_TYPE_F16;
    struct r {
        const char* name;
        uint32_t vendor;
        vk_device_architecture arch;
        uint32_t subgroup, shmem, HSK, HSV, rows, KV;
        // The expected tuning: workgroup and subgroup size, rows and columns of a block, and the
        // two split factors.
        uint32_t wg, sg, Br, Bc, d_split, row_split;
        bool staging, no_subgroups;
        uint32_t occupancy;
    };
    // The workgroup is four subgroups in these rows, except in the wave64 decode row, where it is
    // two. d_split agrees with the lowest set bit of the head size divided by 4, capped at 8: 72
    // gives 8 / 4 = 2, 80 gives 16 / 4 = 4, and 64 gives 16, hence 8. The "halved once" row has 8
    // KiB, in which a block of 16 rows does not fit, so it gets 8.
    const r rows[] = {
        // A CPU driver with subgroups of 8 and 32 KiB.
        {"decode", 0x10005, OTHER, 8, 32768, 64, 64, 1, 100, 32, 8, 1, 64, 8, 1, false, false, 0},
        {"HSK 72 keeps its rows", 0x10005, OTHER, 8, 32768, 72, 72, 16, 4096, 32, 8, 8, 64, 2, 4, false, false, 0},
        {"HSK 80", 0x10005, OTHER, 8, 32768, 80, 80, 16, 100, 32, 8, 8, 32, 4, 4, false, false, 0},
        {"HSK 128 long", 0x10005, OTHER, 8, 32768, 128, 128, 16, 4096, 32, 8, 16, 32, 8, 4, false, false, 0},
        {"two rows", 0x10005, OTHER, 8, 32768, 64, 64, 2, 100, 32, 8, 2, 32, 8, 1, false, false, 0},
        {"halved once", 0x10005, OTHER, 8, 8192, 256, 256, 64, 4096, 32, 8, 8, 32, 8, 4, false, false, 0},
        // NVIDIA stages K/V below head size 256.
        {"NVIDIA", 0x10DE, NVIDIA_NO_COOPMAT, 32, 49152, 128, 128, 64, 4096, 128, 32, 16, 32, 8, 4, true, false, 0},
        {"NVIDIA 256", 0x10DE, NVIDIA_NO_COOPMAT, 32, 49152, 256, 256, 64, 4096, 128, 32, 16, 32, 8, 4, false, false, 0},
        // Intel: no subgroup request, always the small tiles.
        {"Intel", 0x8086, INTEL_SIMD16, 16, 65536, 128, 128, 16, 4096, 128, 32, 8, 32, 8, 4, false, true, 0},
        // Qualcomm caps large heads at 8 rows.
        {"Qualcomm", 0x5143, QUALCOMM_COOPMAT, 64, 32768, 256, 256, 64, 4096, 256, 64, 8, 32, 8, 4, false, false, 0},
        // AMD with 64 KiB: the occupancy limits.
        {"AMD wave64 decode", 0x1002, AMD_WAVE64, 64, 65536, 256, 256, 2, 4096, 128, 64, 2, 32, 8, 1, false, false, 896},
        {"AMD wave64 rows 4", 0x1002, AMD_WAVE64, 64, 65536, 256, 256, 4, 4096, 256, 64, 4, 32, 8, 4, false, false, 1664},
        {"AMD wave32 HSK 64", 0x1002, AMD_WAVE32, 32, 65536, 64, 64, 64, 4096, 128, 32, 8, 32, 8, 1, false, false, 1664},
        {"AMD wave32 HSK 128", 0x1002, AMD_WAVE32, 32, 65536, 128, 128, 64, 4096, 128, 32, 8, 32, 8, 1, false, false, 1920},
    };
    for (const r& x : rows) {
        SCOPED_TRACE(x.name);
        // A fresh record per row, so no capability is carried over from the row before.
        vk_device_struct d;
        record(d, x.vendor, x.arch, x.subgroup, x.shmem);
        const vk_fa_tuning_params t = ovra_vk_fa_select_tuning(d, x.HSK, x.HSV, x.rows, x.KV, F16, F16, false, 1, true);
        EXPECT_EQ(t.path, FA_SCALAR);
        EXPECT_EQ(t.workgroup_size, x.wg);
        EXPECT_EQ(t.subgroup_size, x.sg);
        EXPECT_EQ(t.block_rows, x.Br);
        EXPECT_EQ(t.block_cols, x.Bc);
        EXPECT_EQ(t.d_split, x.d_split);
        EXPECT_EQ(t.row_split, x.row_split);
        EXPECT_EQ(t.shmem_staging, x.staging);
        EXPECT_EQ(t.disable_subgroups, x.no_subgroups);
        EXPECT_EQ(t.limit_occupancy_shmem, x.occupancy);
    }
}

TEST(VkFlashAttnRules, CooperativeMatrixPaths) {
    const ovra_type F16 = OVRA_TYPE_F16, BF16 = OVRA_TYPE_BF16;
    vk_device_struct nv2;
    // A record with cooperative matrices 2, changed step by step through the rest of this part.
    // The order matters, as each expectation relies on the flags set so far.
    record(nv2, 0x10DE, NVIDIA_COOPMAT, 32, 49152).coopmat2 = true;
    // One row is always scalar.
    EXPECT_EQ(ovra_vk_fa_select_tuning(nv2, 64, 64, 1, 4096, F16, F16, false, 1, true).path, FA_SCALAR);
    vk_fa_tuning_params t = ovra_vk_fa_select_tuning(nv2, 64, 64, 16, 4096, F16, F16, false, 1, true);
    EXPECT_EQ(t.path, FA_COOPMAT2);
    EXPECT_EQ(t.block_rows, 32u);
    EXPECT_EQ(t.block_cols, 32u);
    EXPECT_EQ(t.workgroup_size, 256u);
    // Very large heads halve the workgroup, from 256 to 128, and keep the 32 x 32 block.
    t = ovra_vk_fa_select_tuning(nv2, 576, 512, 64, 4096, F16, F16, false, 1, true);
    EXPECT_EQ(t.block_rows, 32u);
    EXPECT_EQ(t.block_cols, 32u);
    EXPECT_EQ(t.workgroup_size, 128u);
    // At 64 queries the block gets 64 rows; for a quantised K and V it has 32 columns.
    t = ovra_vk_fa_select_tuning(nv2, 128, 128, 64, 4096, OVRA_TYPE_Q8_0, OVRA_TYPE_Q8_0, false, 1, true);
    EXPECT_EQ(t.block_rows, 64u);
    EXPECT_EQ(t.block_cols, 32u);
    // BF16 K without cooperative-matrix-2 BF16: the cooperative-matrix-1 candidate decides, and the
    // NVIDIA cooperative-matrix class never takes that path.
    EXPECT_EQ(ovra_vk_fa_select_tuning(nv2, 64, 64, 16, 4096, BF16, BF16, true, 1, true).path, FA_SCALAR);
    // The class changes first, so that the cooperative-matrix-1 path is no longer ruled out by it,
    // and the 16 x 16 x 16 BF16 mode is listed.
    nv2.architecture = OTHER;
    nv2.coopmat_bf16_support = nv2.coopmat_f16_acc_f32_16 = true;
    nv2.coopmat_support = nv2.coopmat1_fa_support = true;
    nv2.coopmat_m = nv2.coopmat_n = nv2.coopmat_k = 16;
    EXPECT_EQ(ovra_vk_fa_select_tuning(nv2, 64, 64, 16, 4096, BF16, BF16, true, 1, true).path,
              module_built("flash_attn_cm1_bf16") ? FA_COOPMAT1 : FA_SCALAR);
    // The newer path comes first as soon as its BF16 support is there, though the older one would
    // still be possible.
    nv2.coopmat2_bf16 = true;
    EXPECT_EQ(ovra_vk_fa_select_tuning(nv2, 64, 64, 16, 4096, BF16, BF16, true, 1, true).path, FA_COOPMAT2);

    // Cooperative matrices 1 on NVIDIA: flipped at 64 rows of F16, staged otherwise.
    // (A glslc without cooperative matrices leaves only the scalar shader.)
    const FaCodePath CM1 = module_built("flash_attn_cm1_f16acc") ? FA_COOPMAT1 : FA_SCALAR;
    // The expectations from here on need the matrix modules; without them the rule would answer
    // with the scalar path throughout.
    if (CM1 == FA_SCALAR) return;
    vk_device_struct nv1;
    record(nv1, 0x10DE, OTHER, 32, 49152).coopmat_full_subgroups = true;
    nv1.coopmat_support = nv1.coopmat1_fa_support = true;
    nv1.coopmat_f16_acc_f16_16 = true;
    // 64 queries with grouped heads flip the block to 64 x 32. flip_direct is off, so K and V are
    // copied to shared memory, but shmem_staging is the scalar shader's switch and stays false.
    t = ovra_vk_fa_select_tuning(nv1, 128, 128, 64, 4096, F16, F16, false, 4, true);
    EXPECT_EQ(t.path, FA_COOPMAT1);
    EXPECT_TRUE(t.flip);
    EXPECT_FALSE(t.flip_direct);
    EXPECT_EQ(t.block_rows, 64u);
    EXPECT_EQ(t.block_cols, 32u);
    EXPECT_FALSE(t.shmem_staging);
    // 16 queries do not fill a flipped block, so the usual 16 x 64 geometry is back, with staging.
    t = ovra_vk_fa_select_tuning(nv1, 128, 128, 16, 4096, F16, F16, false, 4, true);
    EXPECT_EQ(t.path, FA_COOPMAT1);
    EXPECT_FALSE(t.flip);
    EXPECT_EQ(t.block_rows, 16u);
    EXPECT_EQ(t.block_cols, 64u);
    EXPECT_TRUE(t.shmem_staging);
    // Without f32 accumulation support the F32 hint stays scalar.
    EXPECT_EQ(ovra_vk_fa_select_tuning(nv1, 128, 128, 16, 4096, F16, F16, true, 1, true).path, FA_SCALAR);
    // With it, the flipped tiles fit 48 KiB with f32 sums too (Q and the output in registers).
    nv1.coopmat_f16_acc_f32_16 = true;
    t = ovra_vk_fa_select_tuning(nv1, 128, 128, 64, 4096, F16, F16, true, 4, true);
    EXPECT_EQ(t.path, FA_COOPMAT1);
    EXPECT_TRUE(t.flip);
    EXPECT_EQ(t.block_rows, 64u);
    // Too little shared memory for either variant: scalar.
    nv1.properties.limits.maxComputeSharedMemorySize = 8192;
    // The matrix path is given up altogether when its shared memory does not fit; the scalar
    // shader can halve its blocks instead.
    EXPECT_EQ(ovra_vk_fa_select_tuning(nv1, 128, 128, 64, 4096, F16, F16, true, 4, true).path, FA_SCALAR);

    // AMD RDNA3 integrated: 32 rows, flipped "direct" with grouped heads on a discrete part.
    vk_device_struct amd;
    record(amd, 0x1002, AMD_WAVE32_DOT, 32, 65536).coopmat_full_subgroups = true;
    amd.coopmat_support = amd.coopmat1_fa_support = true;
    amd.coopmat_f16_acc_f16_16 = true;
    amd.uma = true;
    t = ovra_vk_fa_select_tuning(amd, 128, 128, 64, 4096, OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_0, false, 1, true);
    EXPECT_EQ(t.path, FA_COOPMAT1);
    EXPECT_EQ(t.block_rows, 32u);
    EXPECT_FALSE(t.q_in_regs);
    // The same record as a discrete part. Grouped heads of F16 now flip and are read in place.
    amd.uma = false;
    t = ovra_vk_fa_select_tuning(amd, 128, 128, 64, 4096, F16, F16, false, 4, true);
    EXPECT_TRUE(t.flip);
    EXPECT_TRUE(t.flip_direct);
    // With the last argument false the flip is off, and Q moves to registers.
    t = ovra_vk_fa_select_tuning(amd, 128, 128, 64, 4096, F16, F16, false, 4, false);
    EXPECT_FALSE(t.flip);
    EXPECT_TRUE(t.q_in_regs);
}

TEST(VkFlashAttnRules, FlipSwitchesAreReadOnce) {
    struct r {
        const char* force;
        const char* disable;
        const char* out;
    };
    // "yes" leaves the sub-variant to the rule, which gives "direct" for this device; "kvsep" and
    // "direct" name it. When both switches are set, disabling wins. The plain answer is a block of
    // 16 x 64, the flipped one 64 x 32.
    const r rows[] = {
        {nullptr, nullptr, "flip 0 direct 0 rows 16 cols 64\n"},
        {"yes", nullptr, "flip 1 direct 1 rows 64 cols 32\n"},
        {"kvsep", nullptr, "flip 1 direct 0 rows 64 cols 32\n"},
        {"direct", nullptr, "flip 1 direct 1 rows 64 cols 32\n"},
        {"direct", "1", "flip 0 direct 0 rows 16 cols 64\n"},
    };
    for (const r& x : rows) {
        const vk_test::child_result c =
            run_child("flip_switches", {{"OVRA_VK_FORCE_FA_FLIP", x.force}, {"OVRA_VK_DISABLE_FA_FLIP", x.disable}});
        EXPECT_EQ(c.exit_code, 0);
        // Compares the end of the output, so lines printed before the answer do no harm. The
        // length is tested first, because the subtraction is unsigned and would wrap for a shorter
        // output.
        const bool tail = c.out.size() >= strlen(x.out) && c.out.compare(c.out.size() - strlen(x.out), std::string::npos, x.out) == 0;
        // A null pointer must not be streamed, hence the dash for an unset switch.
        EXPECT_TRUE(tail) << (x.force ? x.force : "-") << ": " << c.out;
    }
}

TEST(VkFlashAttnRules, SpecialisationConstantsAndWorkgroupSplit) {
    vk_fa_pipeline_state s;
    s.HSK = 128, s.HSV = 64, s.Br = 8, s.Bc = 32, s.D_split = 4, s.row_split = 4, s.shmem_staging = true;
    s.workgroup_size = 32, s.subgroup_size = 8, s.aligned = true, s.flags = 3, s.limit_occupancy_shmem = 896;
    s.k_type = OVRA_TYPE_F32, s.v_type = OVRA_TYPE_Q8_0;
    // The vector is an agreement with the shader: a constant is found by its position, so
    // inserting one in the middle moves those behind it.
    EXPECT_EQ(ovra_vk_fa_spec_constants(s),
              (std::vector<uint32_t>{32, 8, 32, 128, 64, 0, 4, 4, 8, 1, 3, 896, 0, 8, 16, 34}));
    s.aligned = false;
    // Position 5 is the inverse of the aligned flag: 0 above, 1 once the flag is cleared.
    EXPECT_EQ(ovra_vk_fa_spec_constants(s)[5], 1u);
    // Splits a count over x and y of at most 512 each and puts the rest in z, rounding up. 513
    // needs a second row of 512. 4000000000 / 262144 is about 15258.8 and becomes 15259. The
    // product may exceed the count, so the shader has to cope with surplus workgroups.
    EXPECT_EQ(ovra_vk_fa_workgroup_split(512), (std::array<uint32_t, 3>{512, 1, 1}));
    EXPECT_EQ(ovra_vk_fa_workgroup_split(513), (std::array<uint32_t, 3>{512, 2, 1}));
    EXPECT_EQ(ovra_vk_fa_workgroup_split(262144), (std::array<uint32_t, 3>{512, 512, 1}));
    EXPECT_EQ(ovra_vk_fa_workgroup_split(262145), (std::array<uint32_t, 3>{512, 512, 2}));
    EXPECT_EQ(ovra_vk_fa_workgroup_split(4000000000u), (std::array<uint32_t, 3>{512, 512, 15259}));
}

namespace {

// A FLASH_ATTN_EXT node of the given shapes in a context without data.
struct plan_node {
    ovra_context* ctx;
    ovra_tensor* out;
    plan_node(uint32_t HSK, uint32_t N, uint32_t KV, uint32_t neq2, uint32_t nek2, ovra_type kt, bool mask,
              uint32_t nem0, uint32_t nem2, float scale = 0.125f, float softcap = 0, int32_t n_kv_max = 0) {
        // Room for 16 tensor records and no graph, because the planner takes the node itself and
        // looks at shapes, types and parameters, not at data.
        ctx = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
        ovra_tensor* q = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, HSK, N, neq2, 1);
        ovra_tensor* k = ovra_new_tensor_4d(ctx, kt, HSK, KV, nek2, 1);
        ovra_tensor* v = ovra_new_tensor_4d(ctx, kt, HSK, KV, nek2, 1);
        // nem0 and nem2 are read just when there is a mask; the callers without one pass 0.
        ovra_tensor* m = mask ? ovra_new_tensor_4d(ctx, OVRA_TYPE_F16, nem0, N, nem2, 1) : nullptr;
        out = ovra_flash_attn_ext(ctx, q, k, v, m, scale, 0, softcap);
        if (n_kv_max) ovra_flash_attn_ext_set_n_kv_max(out, n_kv_max);
    }
    ~plan_node() { ovra_free(ctx); }
};

// The base record of the planning tests: subgroups of 8, 32 KiB of shared memory, storage ranges
// of 128 MiB and buffers of 1 GiB. The limits have to be set, because the plan compares its
// scratch sizes with them. Calling record() again afterwards keeps them.
void lavapipe_like(vk_device_struct& d) {
    record(d, 0x10005, OTHER, 8, 32768);
    d.properties.limits.maxStorageBufferRange = 1u << 27;
    d.max_buffer_size = d.max_memory_allocation_size = 1ull << 30;
}

}  // namespace

// The older attention path of AMD's own (Windows) driver on its wave64 and wave32 classes.
TEST(VkFlashAttnRules, OldAmdWindowsFlag) {
    const struct {
        uint32_t vendor, driver;
        vk_device_architecture arch;
        bool flag;
    } rows[] = {
        {0x1002, 1, AMD_WAVE64, true},       {0x1002, 1, AMD_WAVE32_20WPS, true}, {0x1002, 1, AMD_WAVE32, true},
        {0x1002, 1, AMD_WAVE32_DOT, false},  {0x1002, 3, AMD_WAVE64, false},      {0x1002, 2, AMD_WAVE32, false},
        {0x10DE, 1, AMD_WAVE64, false},
    };
    for (const auto& r : rows) {
        vk_device_struct d;
        lavapipe_like(d);
        // Replaces vendor, class and shared memory, and leaves the storage limits from the line
        // before.
        record(d, r.vendor, r.arch, r.arch == AMD_WAVE64 ? 64 : 32, 65536);
        d.driver_id = r.driver;
        plan_node n(64, 1, 512, 1, 1, OVRA_TYPE_F16, true, 512, 1);
        const vk_fa_plan p = ovra_vk_fa_plan(d, n.out);
        // The flag needs vendor, driver and class together: the table changes one of them at a
        // time and expects it to go.
        EXPECT_EQ((p.flags & FA_FLAG_OLD_AMD_WINDOWS) != 0, r.flag)
            << std::hex << r.vendor << " driver " << std::dec << r.driver << " architecture " << (int)r.arch;
        // The new flag has to be added to the mask flag and not replace it.
        EXPECT_NE(p.flags & FA_FLAG_MASK_ENABLE, 0u);
    }
}

TEST(VkFlashAttnRules, EncoderPlan) {
    vk_device_struct d;
    lavapipe_like(d);
    const ovra_type F16 = OVRA_TYPE_F16;
    {
        // 32 Q heads over 8 at one query: folded into rows of 4, eight workgroups down, split over KV.
        plan_node n(64, 1, 512, 32, 8, F16, true, 512, 1);
        const vk_fa_plan p = ovra_vk_fa_plan(d, n.out);
        // 32 Q heads over 8 K/V heads is a ratio of 4, so one query becomes 4 rows and the 32
        // heads become 32 / 4 = 8 workgroups down.
        EXPECT_EQ(p.gqa_fold, 4u);
        EXPECT_EQ(p.rows, 4u);
        EXPECT_EQ(p.wg_y, 8u);
        EXPECT_EQ(p.pc.N, 4u);
        EXPECT_EQ(p.pc.gqa_ratio, 4u);
        // The 512 keys are divided into 4 parts of 128. Four rows times four parts give the 16
        // elements in the first dimension.
        EXPECT_EQ(p.split_k, 4u);
        EXPECT_EQ(p.split_kv, 128u);
        EXPECT_EQ(p.main_elements, (std::array<uint32_t, 3>{16, 8, 1}));
        // One partial row has 66 floats, two more than the head size of 64. For 4 parts, 32 heads
        // and one query that makes 66 * 4 * 32 * 4 = 33792 bytes.
        EXPECT_EQ(p.split_bytes, 66ull * 4 * 32 * 1 * 1 * 4);
        EXPECT_EQ(p.pc.mask_n_head_log2, 32u);
        EXPECT_TRUE(p.aligned);
        EXPECT_FALSE(p.f32acc);
    }
    {
        // Nine queries, or a mask plane per head: not folded.
        plan_node a(64, 9, 512, 32, 8, F16, true, 512, 1);
        EXPECT_EQ(ovra_vk_fa_plan(d, a.out).gqa_fold, 1u);
        plan_node b(64, 1, 512, 32, 8, F16, true, 512, 2);
        EXPECT_EQ(ovra_vk_fa_plan(d, b.out).gqa_fold, 1u);
    }
    {
        // Soft-cap 2 with scale 1 pushes 0.5 and rules the sparse lists out.
        plan_node n(64, 1, 8192, 1, 1, F16, true, 8192, 1, 1.0f, 2.0f, 256);
        const vk_fa_plan p = ovra_vk_fa_plan(d, n.out);
        // The scale is divided by the cap before it is pushed: 1 / 2 = 0.5.
        EXPECT_FLOAT_EQ(p.pc.scale, 0.5f);
        EXPECT_TRUE(p.flags & FA_FLAG_LOGIT_SOFTCAP);
        EXPECT_FALSE(p.sparse);
    }
    {
        // Sparse needs KV of at least 4096 and a mask exactly KV wide; with it the split runs over the lists.
        plan_node yes(64, 1, 4096, 1, 1, F16, true, 4096, 1, 0.125f, 0, 256);
        const vk_fa_plan p = ovra_vk_fa_plan(d, yes.out);
        EXPECT_TRUE(p.sparse);
        EXPECT_EQ(p.split_kv, 256u);
        EXPECT_EQ(p.split_k, 4u);
        EXPECT_EQ(p.sparse_bytes, 256u * 4);
        plan_node short_kv(64, 1, 4095, 1, 1, F16, true, 4095, 1, 0.125f, 0, 256);
        // One position short of the least length.
        EXPECT_FALSE(ovra_vk_fa_plan(d, short_kv.out).sparse);
        plan_node wide(64, 1, 4096, 1, 1, F16, true, 4160, 1, 0.125f, 0, 256);
        // A mask of 4160 columns over 4096 keys is turned down for the lists, though its first
        // 4096 columns would do for the ordinary path.
        EXPECT_FALSE(ovra_vk_fa_plan(d, wide.out).sparse);
        plan_node no_mask(64, 1, 4096, 1, 1, F16, false, 0, 0, 0.125f, 0, 256);
        const vk_fa_plan q = ovra_vk_fa_plan(d, no_mask.out);
        EXPECT_FALSE(q.sparse);
        EXPECT_EQ(q.flags & FA_FLAG_MASK_ENABLE, 0u);
    }
    {
        // F32 K: the row stride in 4-element units.
        plan_node n(64, 4, 100, 1, 1, OVRA_TYPE_F32, true, 100, 1);
        // 64 elements are 16 units of 4.
        EXPECT_EQ(ovra_vk_fa_plan(d, n.out).pc.nb11, 16u);
    }
    {
        // Mask scan at 64 rows over a 2048-wide mask; not below 32 mask rows.
        plan_node n(64, 64, 2048, 1, 1, F16, true, 2048, 1);
        const vk_fa_plan p = ovra_vk_fa_plan(d, n.out);
        EXPECT_TRUE(p.mask_opt);
        EXPECT_EQ(p.mask_pc.words_per_row, 4u);
        plan_node few(64, 16, 2048, 1, 1, F16, true, 2048, 1);
        EXPECT_FALSE(ovra_vk_fa_plan(d, few.out).mask_opt);
    }
    {
        // Split partials beyond the storage range: fewer splits until they fit, down to none.
        plan_node n(64, 1, 4096, 1, 1, F16, true, 4096, 1);
        // 4096 keys in 32 parts of 128. The partial rows take 66 floats or 264 bytes each,
        // together 8448 bytes.
        EXPECT_EQ(ovra_vk_fa_plan(d, n.out).split_k, 32u);
        d.properties.limits.maxStorageBufferRange = 4096;
        const vk_fa_plan p = ovra_vk_fa_plan(d, n.out);
        // With a limit of 4096 bytes at most 15 partial rows of 264 bytes fit, so the number of
        // parts has to fall, and each part has to grow to keep all the keys covered; the product
        // below checks this.
        EXPECT_GT(p.split_k, 1u);
        EXPECT_LE(p.split_bytes, 4096u);
        EXPECT_GE(p.split_k * p.split_kv, 4096u);
        d.properties.limits.maxStorageBufferRange = 100;
        // A limit of 100 bytes is less than one partial row. Without a split nothing is stored
        // between passes, so the plan still exists.
        EXPECT_EQ(ovra_vk_fa_plan(d, n.out).split_k, 1u);
    }
}

TEST(VkFlashAttnRules, DequantisingPrepass) {
    vk_device_struct d;
    lavapipe_like(d);
    // The planner asks whether a type has a transposing pipeline, not what is in it, so an empty
    // record is enough. Q4_0 and Q8_0 get one; Q5_0 is left out on purpose for the case below.
    for (ovra_type t : {OVRA_TYPE_Q4_0, OVRA_TYPE_Q8_0}) d.pipeline_dequant_transpose[t] = std::make_shared<vk_pipeline_struct>();
    // A packed cache: the heads of one position adjacent.
    struct packed_node {
        ovra_context* ctx;
        ovra_tensor* out;
        packed_node(ovra_type kt, uint32_t N, bool packed, ovra_type vt = OVRA_TYPE_COUNT) {
            // OVRA_TYPE_COUNT serves as "not given": V then has the type of K.
            if (vt == OVRA_TYPE_COUNT) vt = kt;
            ctx = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
            ovra_tensor* q = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 64, N, 8, 1);
            ovra_tensor* kb = ovra_new_tensor_4d(ctx, kt, 64, 8, 128, 1);
            ovra_tensor* vb = ovra_new_tensor_4d(ctx, vt, 64, 8, 128, 1);
            // The packed view swaps the strides of heads and positions. The other branch makes an
            // ordinary tensor of the same shape, so packed and plain nodes differ in nothing but
            // their strides.
            ovra_tensor* k = packed ? ovra_view_4d(ctx, kb, 64, 128, 8, 1, kb->nb[2], kb->nb[1], kb->nb[3], 0)
                                    : ovra_new_tensor_4d(ctx, kt, 64, 128, 8, 1);
            ovra_tensor* v = packed ? ovra_view_4d(ctx, vb, 64, 128, 8, 1, vb->nb[2], vb->nb[1], vb->nb[3], 0)
                                    : ovra_new_tensor_4d(ctx, vt, 64, 128, 8, 1);
            out = ovra_flash_attn_ext(ctx, q, k, v, nullptr, 0.125f, 0, 0);
        }
        ~packed_node() { ovra_free(ctx); }
    };
    packed_node yes(OVRA_TYPE_Q8_0, 64, true);
    vk_fa_plan p = ovra_vk_fa_plan(d, yes.out);
    EXPECT_TRUE(p.prepass);
    // The plan describes the buffer the prepass writes, not the tensors of the node: F16,
    // head-major, with adjacent rows.
    EXPECT_EQ(p.k_type, OVRA_TYPE_F16);
    // The row stride is counted in elements, while the two larger strides are in bytes: 64 * 128
    // positions * 2 bytes = 16384 for a head, and eight times that for a sequence.
    EXPECT_EQ(p.pc.nb11, 64u);
    EXPECT_EQ(p.pc.nb12, 64u * 128 * 2);
    EXPECT_EQ(p.pc.nb13, 64u * 128 * 8 * 2);
    // Fewer than 64 queries, a cache that is not packed, a type without a transposing dequantiser.
    packed_node few(OVRA_TYPE_Q8_0, 63, true);
    EXPECT_FALSE(ovra_vk_fa_plan(d, few.out).prepass);
    packed_node plain(OVRA_TYPE_Q8_0, 64, false);
    EXPECT_FALSE(ovra_vk_fa_plan(d, plain.out).prepass);
    // K and V of different block types need a dequantiser each; F16 V is read as it is.
    packed_node mixed(OVRA_TYPE_Q4_0, 64, true, OVRA_TYPE_Q8_0);
    EXPECT_TRUE(ovra_vk_fa_plan(d, mixed.out).prepass);
    // K could be dequantised but V could not, so neither is, and k_type stays the block type.
    packed_node q5(OVRA_TYPE_Q4_0, 64, true, OVRA_TYPE_Q5_0);
    p = ovra_vk_fa_plan(d, q5.out);
    EXPECT_FALSE(p.prepass);
    EXPECT_EQ(p.k_type, OVRA_TYPE_Q4_0);
    packed_node f16v(OVRA_TYPE_Q8_0, 64, true, OVRA_TYPE_F16);
    EXPECT_FALSE(ovra_vk_fa_plan(d, f16v.out).prepass);
    // An AMD F16 cache of at least 256 queries is relaid out head-major in its own type.
    {
        vk_device_struct amd;
        lavapipe_like(amd);
        // This record has no dequantising pipelines, and none are needed: the relayout copies
        // 16-bit values as they are.
        amd.vendor_id = 0x1002;
        amd.architecture = AMD_WAVE32;
        packed_node f16(OVRA_TYPE_F16, 256, true);
        const vk_fa_plan r = ovra_vk_fa_plan(amd, f16.out);
        EXPECT_TRUE(r.prepass);
        EXPECT_TRUE(r.relayout);
        EXPECT_EQ(r.k_type, OVRA_TYPE_F16);
        EXPECT_EQ(r.pc.nb11, 64u);
        EXPECT_EQ(r.pc.nb12, 64u * 128 * 2);
        packed_node bf16(OVRA_TYPE_BF16, 256, true);
        EXPECT_EQ(ovra_vk_fa_plan(amd, bf16.out).k_type, OVRA_TYPE_BF16);
        EXPECT_TRUE(ovra_vk_fa_plan(amd, bf16.out).relayout);
        // Below 256 queries, on the FP8 generation, or with adjacent rows: read in place.
        packed_node few(OVRA_TYPE_F16, 255, true);
        EXPECT_FALSE(ovra_vk_fa_plan(amd, few.out).prepass);
        packed_node plain(OVRA_TYPE_F16, 256, false);
        EXPECT_FALSE(ovra_vk_fa_plan(amd, plain.out).prepass);
        // The same node is planned again on the newer class, and now the row stride spans the
        // eight heads of a position: 64 * 8 elements.
        amd.architecture = AMD_WAVE32_FP8;
        const vk_fa_plan fp8 = ovra_vk_fa_plan(amd, f16.out);
        EXPECT_FALSE(fp8.prepass);
        EXPECT_EQ(fp8.pc.nb11, 64u * 8);
    }
    // Intel runs it only with cooperative matrices.
    d.vendor_id = 0x8086;
    d.architecture = INTEL_SIMD16;
    EXPECT_FALSE(ovra_vk_fa_plan(d, yes.out).prepass);
    // Nothing else changes on the record, so the matrix support alone brings the prepass back.
    d.coopmat_support = true;
    EXPECT_TRUE(ovra_vk_fa_plan(d, yes.out).prepass);
}

TEST(VkFlashAttnRules, SupportTest) {
    vk_device_struct d;
    lavapipe_like(d);
    // The subgroup operations the shaders rely on. The last check takes one of them away and
    // expects the refusal.
    d.subgroup_shuffle = d.subgroup_vote = true;
    d.properties.limits.minStorageBufferOffsetAlignment = 16;
    plan_node ok(64, 4, 100, 2, 2, OVRA_TYPE_F16, true, 100, 1);
    EXPECT_TRUE(ovra_vk_fa_supports(d, ok.out));
    plan_node odd(100, 4, 100, 2, 2, OVRA_TYPE_F16, true, 100, 1);
    EXPECT_FALSE(ovra_vk_fa_supports(d, odd.out));
    plan_node q8(64, 4, 100, 2, 2, OVRA_TYPE_Q8_0, true, 100, 1);
    EXPECT_TRUE(ovra_vk_fa_supports(d, q8.out));
    plan_node k_quant(256, 4, 100, 2, 2, OVRA_TYPE_Q4_K, true, 100, 1);
    EXPECT_FALSE(ovra_vk_fa_supports(d, k_quant.out));
    // Cooperative-matrix-1 nodes need a listed tile that divides theirs and the shader's shared memory.
    plan_node prefill(64, 64, 256, 2, 2, OVRA_TYPE_F16, true, 256, 1);
    d.coopmat_support = d.coopmat_full_subgroups = d.coopmat1_fa_support = true;
    d.coopmat_f16_acc_f16_16 = d.coopmat_f16_acc_f32_16 = true;
    d.subgroup_size = 32;
    d.properties.limits.maxComputeSharedMemorySize = 65536;
    // A glslc without cooperative matrices leaves the modules empty: then nothing is served.
    const ovra_vk_shader_module* cm1 = ovra_vk_find_shader_module("flash_attn_cm1_f16acc");
    const bool cm1_built = cm1 != nullptr && cm1->words != nullptr;
    // Asserted, because the checks that follow are about the path named here and would say nothing
    // on another one.
    ASSERT_EQ(ovra_vk_fa_plan(d, prefill.out).state.path, cm1_built ? FA_COOPMAT1 : FA_SCALAR);
    EXPECT_TRUE(ovra_vk_fa_supports(d, prefill.out));
    // Head size 256 at 48 KiB: whole K and V rows fit beside Q, the output being in registers.
    d.properties.limits.maxComputeSharedMemorySize = 49152;
    plan_node wide(256, 64, 256, 2, 2, OVRA_TYPE_F16, true, 256, 1);
    const vk_fa_plan wp = ovra_vk_fa_plan(d, wide.out);
    ASSERT_EQ(wp.state.path, cm1_built ? FA_COOPMAT1 : FA_SCALAR);
    EXPECT_TRUE(ovra_vk_fa_supports(d, wide.out));
    if (cm1_built) {
        // wp.state is kept from the plan while the limit is lowered, so the difference comes from
        // the shared memory alone: 256 columns at 48 KiB, 128 at 32 KiB. The limit is put back for
        // the checks after the block.
        EXPECT_EQ(ovra_vk_fa_coopmat1_kv_cols(d, wp.state), 256u);
        // At 32 KiB they do not: 128 columns at a time.
        d.properties.limits.maxComputeSharedMemorySize = 32768;
        EXPECT_EQ(ovra_vk_fa_coopmat1_kv_cols(d, wp.state), 128u);
        d.properties.limits.maxComputeSharedMemorySize = 49152;
    }
    EXPECT_TRUE(ovra_vk_fa_supports(d, prefill.out));
    // Cooperative matrices 2: the workgroup shader's scores and one staged block.
    const ovra_vk_shader_module* cm2 = ovra_vk_find_shader_module("flash_attn_cm2_f16acc");
    const bool cm2_built = cm2 != nullptr && cm2->words != nullptr;
    d.coopmat2 = true;
    // The path follows from the device's capabilities, while the support test also asks whether
    // the module was built. With an empty module the node is refused, even though a path was
    // chosen.
    ASSERT_EQ(ovra_vk_fa_plan(d, prefill.out).state.path, FA_COOPMAT2);
    EXPECT_EQ(ovra_vk_fa_supports(d, prefill.out), cm2_built);
    // 64 x 64 scores of 4 bytes are 16384 bytes, the whole limit, so nothing is left for the
    // staged block.
    d.properties.limits.maxComputeSharedMemorySize = 16384;  // 64 x 64 scores need 16 KiB alone
    EXPECT_FALSE(ovra_vk_fa_supports(d, prefill.out));
    // Takes the record back to the scalar path before the last check, so that the refusal comes
    // from the missing vote operation and not from a matrix rule.
    d.coopmat2 = false;
    d.properties.limits.maxComputeSharedMemorySize = 65536;
    d.coopmat_support = d.coopmat_full_subgroups = d.coopmat1_fa_support = false;
    d.coopmat_f16_acc_f16_16 = d.coopmat_f16_acc_f32_16 = false;
    d.subgroup_size = 8;
    d.subgroup_vote = false;
    EXPECT_FALSE(ovra_vk_fa_supports(d, ok.out));
}

// Device profiles whose attention the shared-memory rules keep on the device:
// each node is served, on the pipeline its tuning names, with the worker's f32
// sums and with f16 ones.
TEST(VkFlashAttnRules, ProfilesKeepAttentionOnTheDevice) {
    const bool cm1 = module_built("flash_attn_cm1_f16acc");
    // A record with the full set of matrix capabilities and large buffers. Each profile starts
    // from it and sets what is special to it, so the pipeline chosen depends on vendor, class,
    // subgroup size and shared memory.
    auto base = [](vk_device_struct& d, uint32_t vendor, vk_device_architecture arch, uint32_t subgroup,
                   uint32_t shmem) {
        record(d, vendor, arch, subgroup, shmem);
        d.subgroup_shuffle = d.subgroup_vote = true;
        d.properties.limits.minStorageBufferOffsetAlignment = 16;
        d.properties.limits.maxStorageBufferRange = 1u << 30;
        d.max_buffer_size = d.max_memory_allocation_size = 1ull << 32;
        d.coopmat_support = d.coopmat_full_subgroups = d.coopmat1_fa_support = true;
        d.coopmat_f16_acc_f16_16 = d.coopmat_f16_acc_f32_16 = true;
        d.coopmat_m = d.coopmat_n = d.coopmat_k = 16;
    };
    const auto nvidia = [&](vk_device_struct& d) { base(d, 0x10DE, OTHER, 32, 49152); };
    const auto rdna3 = [&](vk_device_struct& d) {
        base(d, 0x1002, AMD_WAVE32_DOT, 32, 65536);
        d.driver_id = 3;
    };
    const auto amd_windows = [&](vk_device_struct& d) {
        base(d, 0x1002, AMD_WAVE32_DOT, 64, 65536);
        d.driver_id = 1;
    };
    const char* const FLIP = "flash_attn_f32_f16_aligned_flip_cm1";
    const char* const PLAIN = "flash_attn_f32_f16_aligned_cm1";
    const char* const SCALAR = "flash_attn_f32_f16_aligned";
    struct profile_row {
        const char* what;
        std::function<void(vk_device_struct&)> f;
        uint32_t HSK, HSV;
        ovra_type type;
        bool f32acc;
        const char* pipeline;  // with the cooperative-matrix modules built
        const char* scalar;    // without them
    };
    const profile_row rows[] = {
        // NVIDIA of class OTHER, 48 KiB, no cooperative matrices 2: flipped up to head 256, plain past it.
        {"NVIDIA OTHER, head 96", nvidia, 96, 96, OVRA_TYPE_F16, true, FLIP, SCALAR},
        {"NVIDIA OTHER, head 128", nvidia, 128, 128, OVRA_TYPE_F16, true, FLIP, SCALAR},
        {"NVIDIA OTHER, head 128, f16 sums", nvidia, 128, 128, OVRA_TYPE_F16, false, FLIP, SCALAR},
        {"NVIDIA OTHER, head 192", nvidia, 192, 192, OVRA_TYPE_F16, true, FLIP, SCALAR},
        {"NVIDIA OTHER, head 512", nvidia, 512, 512, OVRA_TYPE_F16, true, PLAIN, SCALAR},
        {"NVIDIA OTHER, heads 576 and 512", nvidia, 576, 512, OVRA_TYPE_F16, true, PLAIN, SCALAR},
        // AMD RDNA3 on the open driver: flipped at 192 and 256 too.
        {"AMD RDNA3 on the open driver, head 192", rdna3, 192, 192, OVRA_TYPE_F16, true, FLIP, SCALAR},
        {"AMD RDNA3 on the open driver, head 256", rdna3, 256, 256, OVRA_TYPE_F16, true, FLIP, SCALAR},
        {"AMD RDNA3 on the open driver, head 256, f16 sums", rdna3, 256, 256, OVRA_TYPE_F16, false, FLIP, SCALAR},
        {"AMD on the Windows driver, head 512", amd_windows, 512, 512, OVRA_TYPE_F16, true, PLAIN, SCALAR},
        {"AMD on the Windows driver, heads 576 and 512", amd_windows, 576, 512, OVRA_TYPE_F16, false, PLAIN, SCALAR},
        // Cooperative-matrix candidates the device cannot run take the scalar shader.
        {"BF16 whose only listed tile is 32 wide",
         [&](vk_device_struct& d) {
             // Begins with the whole profile and then narrows it; the other way round the profile
             // would overwrite the change.
             nvidia(d);
             d.coopmat_bf16_support = true;
             d.coopmat_m = d.coopmat_n = d.coopmat_k = 32;
         },
         64, 64, OVRA_TYPE_BF16, true, "flash_attn_f32_bf16_aligned", "flash_attn_f32_bf16_aligned"},
        {"full subgroups without attention on cooperative matrices",
         [&](vk_device_struct& d) {
             nvidia(d);
             d.coopmat1_fa_support = false;
         },
         128, 128, OVRA_TYPE_F16, true, SCALAR, SCALAR},
    };
    for (const profile_row& r : rows) {
        SCOPED_TRACE(r.what);
        vk_device_struct d;
        r.f(d);
        // An aligned prefill of 64 queries over 256 positions.
        ovra_context* ctx = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
        ovra_tensor* q = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, r.HSK, 64, 4, 1);
        ovra_tensor* k = ovra_new_tensor_4d(ctx, r.type, r.HSK, 256, 4, 1);
        ovra_tensor* v = ovra_new_tensor_4d(ctx, r.type, r.HSV, 256, 4, 1);
        ovra_tensor* m = ovra_new_tensor_4d(ctx, OVRA_TYPE_F16, 256, 64, 1, 1);
        ovra_tensor* out = ovra_flash_attn_ext(ctx, q, k, v, m, 0.125f, 0, 0);
        if (r.f32acc) ovra_set_prec(out, OVRA_PREC_F32);
        // Support comes first: a node that was refused would run on the CPU, which is what these
        // rows guard against.
        EXPECT_TRUE(ovra_vk_fa_supports(d, out));
        const vk_fa_plan p = ovra_vk_fa_plan(d, out);
        // BF16 sums in F32 whether or not the node asks for it.
        EXPECT_EQ(p.f32acc, r.f32acc || r.type == OVRA_TYPE_BF16);
        // The name depends on the build as well as on the device, hence the two columns in the
        // table.
        EXPECT_EQ(ovra_vk_fa_pipeline_module(d, p.state, false).name, cm1 ? r.pipeline : r.scalar);
        ovra_free(ctx);
    }
}

TEST(VkFlashAttnRules, CooperativeMatrix1Tiles) {
    struct tile_row {
        const char* what;
        std::function<void(vk_device_struct&, vk_fa_pipeline_state&)> f;
        // The tile as rows, columns and inner depth. Three zeros stand for no usable tile, and the
        // registration then leaves the pipeline out.
        std::array<uint32_t, 3> tile;
    };
    // A tile is usable when it divides the block of the state and its mode is listed for the type
    // and the accumulator. The 16 x 16 x 16 tile is preferred where listed. A block of 8 columns
    // under it gets no tile, and neither does a block of 16 rows when the listed tile is 32 wide.
    const tile_row rows[] = {
        {"16 x 16 x 16 listed", [](vk_device_struct& d, vk_fa_pipeline_state&) { d.coopmat_f16_acc_f16_16 = true; },
         {16, 16, 16}},
        {"only 8 x 8 x 8 listed", [](vk_device_struct&, vk_fa_pipeline_state&) {}, {8, 8, 8}},
        {"f32 accumulation not listed", [](vk_device_struct&, vk_fa_pipeline_state& s) { s.f32acc = true; }, {0, 0, 0}},
        {"only a 32-wide tile listed",
         [](vk_device_struct& d, vk_fa_pipeline_state&) { d.coopmat_m = d.coopmat_n = d.coopmat_k = 32; }, {0, 0, 0}},
        {"16 x 8 x 16 listed",
         [](vk_device_struct& d, vk_fa_pipeline_state&) { d.coopmat_m = 16, d.coopmat_n = 8, d.coopmat_k = 16; },
         {16, 8, 16}},
        {"flipped, Bc 16",
         [](vk_device_struct& d, vk_fa_pipeline_state& s) {
             d.coopmat_f16_acc_f16_16 = true;
             s.flags = FA_FLAG_FLIP, s.Br = 64, s.Bc = 16;
         },
         {16, 16, 16}},
        {"Bc 8 under a 16 tile",
         [](vk_device_struct& d, vk_fa_pipeline_state& s) { d.coopmat_f16_acc_f16_16 = true; s.Bc = 8; }, {0, 0, 0}},
        {"bf16 without the mode",
         [](vk_device_struct&, vk_fa_pipeline_state& s) { s.k_type = s.v_type = OVRA_TYPE_BF16; }, {0, 0, 0}},
        {"bf16 with the mode",
         [](vk_device_struct& d, vk_fa_pipeline_state& s) {
             s.k_type = s.v_type = OVRA_TYPE_BF16;
             d.coopmat_bf16_support = true;
         },
         {8, 8, 8}},
    };
    for (const tile_row& r : rows) {
        vk_device_struct d;
        d.coopmat_support = d.coopmat1_fa_support = d.coopmat_acc_f16_support = true;
        // The device's basic tile, which a row may replace. The state starts as 16 x 64 blocks at
        // head size 64.
        d.coopmat_m = d.coopmat_n = d.coopmat_k = 8;
        vk_fa_pipeline_state s;
        s.path = FA_COOPMAT1, s.HSK = s.HSV = 64, s.Br = 16, s.Bc = 64;
        r.f(d, s);
        EXPECT_EQ(ovra_vk_fa_coopmat1_tile(d, s), r.tile) << r.what;
    }
}

// The cooperative-matrix walks over capability records: which entries register,
// under which name, from which module, with which tile and subgroup request.
TEST(VkFlashAttnRules, CooperativeMatrixRegistration) {
    struct reg_row {
        const char* what;
        std::function<void(vk_device_struct&, vk_fa_pipeline_state&)> f;
        bool registered;
        const char* name;
        const char* module;
        std::vector<uint32_t> tile;  // the extra specialisation values (tile, staged K/V columns), none for cm2
        uint32_t subgroup;           // required size, 0 for none
    };
    // The common record and state for the matrix rows, on an 8 x 8 x 8 tile. A row calls it first
    // and then changes what it is about, so its own lines win.
    auto cm1 = [](vk_device_struct& d, vk_fa_pipeline_state& s) {
        d.coopmat_support = d.coopmat1_fa_support = d.coopmat_acc_f16_support = d.coopmat_acc_f32_support = true;
        d.coopmat_m = d.coopmat_n = d.coopmat_k = 8;
        s.path = FA_COOPMAT1, s.Br = 16, s.Bc = 64, s.row_split = 4, s.workgroup_size = 32, s.subgroup_size = 8;
    };
    auto cm2 = [](vk_device_struct& d, vk_fa_pipeline_state& s) {
        d.coopmat_support = d.coopmat2 = true;
        s.path = FA_COOPMAT2, s.Br = 64, s.Bc = 64, s.workgroup_size = 128, s.subgroup_size = 32;
    };
    // The fourth extra value is the number of K/V columns staged at a time. Q takes 16 rows of
    // 2-byte values: 8 KiB at head size 256, 16 KiB at 512 and 32 KiB at 1024. Within 32 KiB that
    // leaves room for slices of 128 and then 64 columns, and for none at 1024. Reading in place
    // stages nothing, so its value is 0.
    const reg_row rows[] = {
        {"cm1 on the listed 8-tile", cm1, true, "flash_attn_f32_f16_cm1", "flash_attn_cm1_f16acc", {8, 8, 8, 64}, 8},
        // About 18 KiB of the 32 left for K/V staging beside Q: 128 of the 256 columns at a time.
        {"cm1 staged in slices",
         [&](vk_device_struct& d, vk_fa_pipeline_state& s) {
             cm1(d, s);
             s.HSK = s.HSV = 256;
         },
         true, "flash_attn_f32_f16_cm1", "flash_attn_cm1_f16acc", {8, 8, 8, 128}, 8},
        // Q alone takes 16 KiB at head 512; the output is in registers.
        {"cm1 at head 512",
         [&](vk_device_struct& d, vk_fa_pipeline_state& s) {
             cm1(d, s);
             s.HSK = s.HSV = 512, s.f32acc = true;
         },
         true, "flash_attn_f32_f16_cm1", "flash_attn_cm1_f32acc", {8, 8, 8, 64}, 8},
        {"cm1 whose Q alone passes the shared memory",
         [&](vk_device_struct& d, vk_fa_pipeline_state& s) {
             cm1(d, s);
             s.HSK = 1024, s.HSV = 64, s.f32acc = true;
         },
         false, "", "flash_attn_cm1_f32acc", {}, 0},
        {"cm1 flipped on the 16-tile",
         [&](vk_device_struct& d, vk_fa_pipeline_state& s) {
             cm1(d, s);
             d.coopmat_f16_acc_f32_16 = true;
             s.f32acc = s.aligned = true, s.flags = FA_FLAG_FLIP | FA_FLAG_FLIP_DIRECT, s.Br = 64, s.Bc = 32;
             d.properties.limits.maxComputeSharedMemorySize = 65536;
         },
         true, "flash_attn_f32_f16_aligned_flip_cm1", "flash_attn_cm1_flip_f32acc", {16, 16, 16, 0}, 8},
        // Staged ("kvsep"): whole rows, never slices.
        {"cm1 flipped, staged",
         [&](vk_device_struct& d, vk_fa_pipeline_state& s) {
             cm1(d, s);
             d.coopmat_f16_acc_f32_16 = true;
             s.f32acc = s.aligned = true, s.flags = FA_FLAG_FLIP, s.Br = 64, s.Bc = 32, s.HSK = s.HSV = 256;
             d.properties.limits.maxComputeSharedMemorySize = 49152;
         },
         true, "flash_attn_f32_f16_aligned_flip_cm1", "flash_attn_cm1_flip_f32acc", {16, 16, 16, 256}, 8},
        {"cm1 flipped, whole rows past the shared memory",
         [&](vk_device_struct& d, vk_fa_pipeline_state& s) {
             cm1(d, s);
             d.coopmat_f16_acc_f32_16 = true;
             s.f32acc = s.aligned = true, s.flags = FA_FLAG_FLIP, s.Br = 64, s.Bc = 32, s.HSK = s.HSV = 256;
             d.properties.limits.maxComputeSharedMemorySize = 16384;
         },
         false, "", "flash_attn_cm1_flip_f32acc", {}, 0},
        {"cm1 bf16 on the device's mode",
         [&](vk_device_struct& d, vk_fa_pipeline_state& s) {
             cm1(d, s);
             d.coopmat_bf16_support = true;
             s.k_type = s.v_type = OVRA_TYPE_BF16;
         },
         true, "flash_attn_f32_bf16_cm1", "flash_attn_cm1_bf16", {8, 8, 8, 64}, 8},
        {"cm1, only a 32-wide tile listed",
         [&](vk_device_struct& d, vk_fa_pipeline_state& s) {
             cm1(d, s);
             d.coopmat_m = d.coopmat_n = d.coopmat_k = 32;
         },
         false, "", "flash_attn_cm1_f16acc", {}, 0},
        {"cm1 without full subgroups",
         [&](vk_device_struct& d, vk_fa_pipeline_state& s) {
             cm1(d, s);
             d.coopmat1_fa_support = false;
         },
         false, "", "flash_attn_cm1_f16acc", {}, 0},
        {"cm2 aligned f16acc", [&](vk_device_struct& d, vk_fa_pipeline_state& s) { cm2(d, s); s.aligned = true; }, true,
         "flash_attn_f32_f16_aligned_f16acc_cm2", "flash_attn_cm2_f16acc", {}, 0},
        {"cm2 f32acc, Q8_0 K and V",
         [&](vk_device_struct& d, vk_fa_pipeline_state& s) {
             cm2(d, s);
             s.f32acc = true, s.k_type = s.v_type = OVRA_TYPE_Q8_0, s.Bc = 32;
         },
         true, "flash_attn_f32_f16_f32acc_cm2", "flash_attn_cm2_f32acc", {}, 0},
        {"cm2 bf16",
         [&](vk_device_struct& d, vk_fa_pipeline_state& s) {
             cm2(d, s);
             d.coopmat2_bf16 = true;
             s.k_type = s.v_type = OVRA_TYPE_BF16;
         },
         true, "flash_attn_f32_bf16_cm2", "flash_attn_cm2_bf16", {}, 0},
        {"cm2 entry on a device without cooperative matrices 2",
         [&](vk_device_struct& d, vk_fa_pipeline_state& s) {
             cm2(d, s);
             d.coopmat2 = false;
         },
         false, "", "flash_attn_cm2_f16acc", {}, 0},
    };
    for (const reg_row& r : rows) {
        SCOPED_TRACE(r.what);
        vk_device_struct d;
        d.fp16 = true;
        d.subgroup_size = 8;
        d.properties.limits.maxComputeSharedMemorySize = 32768;
        vk_fa_pipeline_state s;
        s.HSK = s.HSV = 64, s.D_split = 8, s.row_split = 1;
        r.f(d, s);
        const ovra_vk_shader_module* m = ovra_vk_find_shader_module(r.module);
        ASSERT_NE(m, nullptr);
        // An empty module cannot be registered, so the row then expects the same as for a device
        // without the capability.
        const bool registered = r.registered && m->words != nullptr;  // a glslc without them leaves them empty
        // An empty entry under the state is the request for a pipeline. The first pass walks the
        // map and registers what the device can run; an entry it passes over stays unregistered.
        d.pipeline_flash_attn[s] = nullptr;
        vk_shader_load_pass first;
        ovra_vk_register_fa_pipelines(d, first);
        const vk_pipeline p = d.pipeline_flash_attn[s];
        EXPECT_EQ(p != nullptr && p->registered, registered);
        if (!registered || !p) continue;
        EXPECT_EQ(p->name, r.name);
        EXPECT_EQ(p->wg_denoms[0], s.Br);
        // The aligned pipeline demands a KV that is a multiple of the block's columns; the plain
        // one takes any, hence 1.
        EXPECT_EQ(p->align, s.aligned ? s.Bc : 1u);
        vk_shader_load_pass pass;
        // The second pass asks for this one pipeline. It leaves the data for the compile in
        // pass.request, where it can be compared without compiling.
        pass.requested = p;
        ovra_vk_register_fa_pipelines(d, pass);
        ASSERT_TRUE(pass.compiles);
        EXPECT_EQ(pass.request.spirv_data, m->words);
        std::vector<uint32_t> spec = ovra_vk_fa_spec_constants(s);
        // The extra values follow the common constants, so their positions start where the common
        // vector ends.
        spec.insert(spec.end(), r.tile.begin(), r.tile.end());
        EXPECT_EQ(pass.request.spec_constants, spec);
        EXPECT_TRUE(pass.request.disable_robustness);
        EXPECT_EQ(pass.request.required_subgroup_size, r.subgroup);
        // Full subgroups are asked for together with a fixed size; the rows without one ask for
        // neither.
        EXPECT_EQ(pass.request.require_full_subgroups, r.subgroup != 0);
    }
}

TEST(VkFlashAttnRules, DedicatedKernelTuningAndSelection) {
    vk_device_struct d;
    record(d, 0x8086, INTEL_SIMD16, 16, 65536);
    vk_xe_fa_key key;
    // Large heads, K/V heads shared by 16 Q heads, and no query count in the key, which is how a
    // prefill is described.
    key.HSK = 576, key.HSV = 512, key.gqa_ratio = key.qv_ratio = 16;
    vk_xe_fa_params p = ovra_vk_fa_get_tuning_params(d, key, true);
    EXPECT_EQ(p.Wr, 32u);
    EXPECT_EQ(p.q_reg, 192u);
    EXPECT_EQ(p.wg_size[0], 256u);
    EXPECT_EQ(p.subgroup[0], 16u);
    EXPECT_EQ(p.step_p, 16u);
    EXPECT_EQ(p.gqa_fold, 2u);
    EXPECT_EQ(p.Bc, 64u);
    EXPECT_EQ(p.acc_count, 2u);
    EXPECT_EQ(p.Flags, 8u);
    key.b3 = true;
    // The same key with one flag set keeps the heads apart: the fold goes from 2 to 1.
    EXPECT_EQ(ovra_vk_fa_get_tuning_params(d, key, true).gqa_fold, 1u);
    // Decode: 8 queries with 32 Q heads per V head; 65 heads halve the scores per loop.
    vk_xe_fa_key dk;
    dk.HSK = dk.HSV = 128, dk.gqa_ratio = dk.qv_ratio = 32, dk.rows = 8, dk.b0 = true;
    p = ovra_vk_fa_get_tuning_params(d, dk, false);
    EXPECT_EQ(p.wg_size[0], 128u);
    EXPECT_EQ(p.Br, 8u);
    EXPECT_EQ(p.p_reduce, 32u);
    EXPECT_EQ(p.p_per_loop, 256u);
    EXPECT_EQ(p.wg_size[1], 256u);
    EXPECT_EQ(p.Bc2, 8u);
    EXPECT_EQ(p.Wr2, 1u);
    EXPECT_EQ(p.Flags2, 1u);
    EXPECT_GT(p.shmem_bytes, 0u);
    dk.qv_ratio = 65;
    // 65 heads in place of 32 halve the rows per loop from 256 to 128.
    EXPECT_EQ(ovra_vk_fa_get_tuning_params(d, dk, false).p_per_loop, 128u);

    d.xe_flash_attn = true;
    plan_node ok(128, 8, 512, 32, 1, OVRA_TYPE_F16, true, 512, 1);
    // The accepted node is the base for the refusals that follow. Those change one property each:
    // the third argument, BF16 caches, no mask, a soft-cap, and finally the device id.
    EXPECT_TRUE(ovra_vk_fa_xe_selected(d, ok.out, false));
    EXPECT_FALSE(ovra_vk_fa_xe_selected(d, ok.out, true));
    plan_node bf(128, 8, 512, 32, 1, OVRA_TYPE_BF16, true, 512, 1);
    EXPECT_FALSE(ovra_vk_fa_xe_selected(d, bf.out, false));
    plan_node no_mask(128, 8, 512, 32, 1, OVRA_TYPE_F16, false, 0, 0);
    EXPECT_FALSE(ovra_vk_fa_xe_selected(d, no_mask.out, false));
    plan_node capped(128, 8, 512, 32, 1, OVRA_TYPE_F16, true, 512, 1, 1.0f, 2.0f);
    EXPECT_FALSE(ovra_vk_fa_xe_selected(d, capped.out, false));
    d.properties.deviceID = 0xFD80;
    EXPECT_FALSE(ovra_vk_fa_xe_selected(d, ok.out, false));
}

TEST(VkFlashAttn, RelayoutPrepass) {
    // A packed F16 or BF16 cache copied head-major in its own type before the main pass
    // (the copies other vendors take, forced here through the seam).
    std::vector<fa_case> cases;
    // F16 and BF16 values are both 16 bits wide, so one copy pipeline serves both; the main shader
    // that follows differs by type.
    for (ovra_type t : {OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        cases.push_back(row(std::string("relayout ") + ovra_type_name(t), [&](fa_case& c) {
            c.kt = c.vt = t;
            // 256 queries reach the threshold of the relayout, and packed gives it a cache to
            // rearrange.
            c.N = 256, c.KV = 64, c.neq2 = 4, c.nek2 = 2, c.packed = true;
            c.prec_f32 = true;
            c.expect = {"cpy_16", t == OVRA_TYPE_F16 ? MAIN_ALIGNED : "flash_attn_f32_bf16_aligned"};
        }));
    }
    ovra_vk_fa_test_relayout = true;
    const std::string f = check_cases(cases);
    // The switch is a global and is cleared before the expectation, so the tests after this one
    // see the ordinary rule whether it holds or not.
    ovra_vk_fa_test_relayout = false;
    EXPECT_EQ(f, "");
}

TEST(VkFlashAttn, SplitScratchGrowsInTheMiddleOfAGraph) {
    // A fresh context has no split scratch: the node after a scale grows it,
    // which submits and waits for the work recorded before it.
    const fa_case c = row("split scratch grows mid-graph", [](fa_case& c) {
        // The scale before the node puts work into the command buffer that must not be lost when
        // the scratch is allocated, and the scale after it reads the result. One query over 4096
        // keys needs the split, and with it the scratch.
        c.N = 1, c.KV = 4096, c.wrap = true;
        c.prec_f32 = true;
        c.expect = {MAIN_ALIGNED, REDUCE};
    });
    EXPECT_EQ(check_cases({c}), "");
}

TEST(VkFlashAttnRules, PipelineWalks) {
    // Module and name per main-map entry, over capability records.
    struct walk_row {
        const char* what;
        // The third argument is an output: a row sets it when the mixed-float dot product should
        // be used.
        std::function<void(vk_device_struct&, vk_fa_pipeline_state&, bool&)> f;
        const char* module;
        const char* name;
        // True when the device lacks the capability. Module and name are filled in all the same,
        // so both are checked for the skipped rows too.
        bool skip;
    };
    // The pipeline name tells less than the module: the scalar shader with F16, without F16 and
    // with integer dot products registers as flash_attn_f32_f16 each time, so the module column is
    // what tells them apart. An IQ4_NL V beside a Q8_0 K does not take the integer dot.
    const walk_row rows[] = {
        {"scalar f16", [](vk_device_struct&, vk_fa_pipeline_state&, bool&) {}, "flash_attn_f32_f16_f16acc",
         "flash_attn_f32_f16", false},
        {"scalar aligned f32acc", [](vk_device_struct&, vk_fa_pipeline_state& s, bool&) { s.aligned = s.f32acc = true; },
         "flash_attn_f32_f16_f32acc", "flash_attn_f32_f16_aligned", false},
        {"scalar bf16", [](vk_device_struct&, vk_fa_pipeline_state& s, bool&) { s.k_type = s.v_type = OVRA_TYPE_BF16; },
         "flash_attn_f32_f32", "flash_attn_f32_bf16", false},
        {"scalar without fp16", [](vk_device_struct& d, vk_fa_pipeline_state&, bool&) { d.fp16 = false; },
         "flash_attn_f32_f32", "flash_attn_f32_f16", false},
        {"integer dot", [](vk_device_struct&, vk_fa_pipeline_state& s, bool&) { s.k_type = s.v_type = OVRA_TYPE_Q4_0; },
         "flash_attn_f32_f16_int_dot_f16acc", "flash_attn_f32_f16", false},
        {"integer dot without fp16",
         [](vk_device_struct& d, vk_fa_pipeline_state& s, bool&) { d.fp16 = false; s.k_type = s.v_type = OVRA_TYPE_Q8_0; },
         "flash_attn_f32_f32_int_dot", "flash_attn_f32_f16", false},
        {"integer dot, IQ4_NL V",
         [](vk_device_struct&, vk_fa_pipeline_state& s, bool& dot2) {
             s.k_type = OVRA_TYPE_Q8_0, s.v_type = OVRA_TYPE_IQ4_NL, dot2 = true;
         },
         "flash_attn_f32_f16_dot2_f16acc", "flash_attn_f32_f16", false},
        {"mixed-float dot", [](vk_device_struct&, vk_fa_pipeline_state& s, bool& dot2) { dot2 = true; s.f32acc = true; },
         "flash_attn_f32_f16_dot2_f32acc", "flash_attn_f32_f16", false},
        {"cm1", [](vk_device_struct&, vk_fa_pipeline_state& s, bool&) { s.path = FA_COOPMAT1; s.aligned = true; },
         "flash_attn_cm1_f16acc", "flash_attn_f32_f16_aligned_cm1", false},
        {"cm1 flipped",
         [](vk_device_struct&, vk_fa_pipeline_state& s, bool&) { s.path = FA_COOPMAT1; s.flags = FA_FLAG_FLIP; s.f32acc = true; },
         "flash_attn_cm1_flip_f32acc", "flash_attn_f32_f16_flip_cm1", false},
        {"cm1 bf16 flipped",
         [](vk_device_struct&, vk_fa_pipeline_state& s, bool&) {
             s.path = FA_COOPMAT1, s.flags = FA_FLAG_FLIP, s.k_type = s.v_type = OVRA_TYPE_BF16, s.aligned = true;
         },
         "flash_attn_cm1_flip_bf16", "flash_attn_f32_bf16_aligned_flip_cm1", false},
        {"cm1 bf16 without support",
         [](vk_device_struct& d, vk_fa_pipeline_state& s, bool&) {
             s.path = FA_COOPMAT1, s.k_type = s.v_type = OVRA_TYPE_BF16, d.coopmat_bf16_support = false;
         },
         "flash_attn_cm1_bf16", "flash_attn_f32_bf16_cm1", true},
        {"cm1 without full subgroups",
         [](vk_device_struct& d, vk_fa_pipeline_state& s, bool&) { s.path = FA_COOPMAT1, d.coopmat1_fa_support = false; },
         "flash_attn_cm1_f16acc", "flash_attn_f32_f16_cm1", true},
        {"cm2 aligned f32acc",
         [](vk_device_struct&, vk_fa_pipeline_state& s, bool&) { s.path = FA_COOPMAT2, s.aligned = s.f32acc = true; },
         "flash_attn_cm2_f32acc", "flash_attn_f32_f16_aligned_f32acc_cm2", false},
        {"cm2 f16acc", [](vk_device_struct&, vk_fa_pipeline_state& s, bool&) { s.path = FA_COOPMAT2; },
         "flash_attn_cm2_f16acc", "flash_attn_f32_f16_f16acc_cm2", false},
        {"cm2 bf16",
         [](vk_device_struct&, vk_fa_pipeline_state& s, bool&) { s.path = FA_COOPMAT2, s.k_type = s.v_type = OVRA_TYPE_BF16; },
         "flash_attn_cm2_bf16", "flash_attn_f32_bf16_cm2", false},
        {"cm2 bf16 without support",
         [](vk_device_struct& d, vk_fa_pipeline_state& s, bool&) {
             s.path = FA_COOPMAT2, s.k_type = s.v_type = OVRA_TYPE_BF16, s.aligned = true, d.coopmat2_bf16 = false;
         },
         "flash_attn_cm2_bf16", "flash_attn_f32_bf16_aligned_cm2", true},
    };
    for (const walk_row& r : rows) {
        vk_device_struct d;
        d.fp16 = true;
        // The record starts with the capabilities on, and a row about a missing one switches it
        // off.
        d.integer_dot_product = d.int_dot_signed_accelerated = d.subgroup_clustered = true;
        d.coopmat1_fa_support = d.coopmat_bf16_support = d.coopmat2 = d.coopmat2_bf16 = true;
        vk_fa_pipeline_state s;
        bool dot2 = false;
        r.f(d, s, dot2);
        const vk_fa_module_choice c = ovra_vk_fa_pipeline_module(d, s, dot2);
        EXPECT_EQ(c.module, r.module) << r.what;
        EXPECT_EQ(c.name, r.name) << r.what;
        EXPECT_EQ(c.skip, r.skip) << r.what;
    }
}

namespace {

// An Intel SIMD16 record that enables the dedicated kernels.
void xe_record(vk_device_struct& d) {
    // Sets the limits first and then replaces vendor and shared memory. Calling it again on a used
    // record restores the limits that a test has lowered.
    lavapipe_like(d);
    record(d, 0x8086, INTEL_SIMD16, 16, 65536);
    d.xe_flash_attn = true;
    // The 8 x 16 x 16 tile that the kernels need with subgroups of 16; with an empty list the
    // planner would stay on the main path.
    d.coopmat_f16_acc_f32_shapes = {{8, 16, 16}};
    d.properties.limits.maxComputeWorkGroupCount[1] = 65535;
    // The scratch parts share one buffer, and their offsets have to be multiples of this value.
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
}

}  // namespace

TEST(VkFlashAttnRules, DedicatedKernelPlan) {
    vk_device_struct d;
    xe_record(d);
    const ovra_type F16 = OVRA_TYPE_F16;
    {
        // Eight queries with 32 Q heads per V head: the two-phase decode, unsplit, without the scan.
        plan_node n(128, 8, 4097, 32, 1, F16, true, 4097, 1);
        const vk_fa_plan p = ovra_vk_fa_plan(d, n.out);
        // Asserted before the key and the scratch are read, since they describe the decode only if
        // it was chosen.
        ASSERT_EQ(p.xe, FA_XE_DECODE);
        EXPECT_EQ(p.xe_key.rows, 8u);
        EXPECT_EQ(p.xe_key.qv_ratio, 32u);
        EXPECT_TRUE(p.xe_key.b0);
        // The two phases do not divide the keys and do not use the mask scan, so the plan must not
        // reserve anything for them.
        EXPECT_EQ(p.split_k, 1u);
        EXPECT_FALSE(p.mask_opt);
        // 129 blocks of 32 positions, 256 query rows.
        EXPECT_EQ(p.xe_scratch.q_bytes, (32u + 16) * 8 * 128 * 2);
        // 4097 positions need 129 blocks of 32, as the last one is started for a single position.
        // 8 queries times 32 heads are 256 rows, so the scores take 129 * 32 * 256 * 2 = 2113536
        // bytes, and the maxima one 4-byte value per block and row.
        EXPECT_EQ(p.xe_scratch.p_bytes, 129u * 32 * 256 * 2);
        EXPECT_EQ(p.xe_scratch.max_bytes, 129u * 256 * 4);
        EXPECT_EQ(p.xe_scratch.p_offset % 64, 0u);
        EXPECT_EQ(p.xe_scratch.max_offset % 64, 0u);
        EXPECT_EQ(p.xe_elements[0], (std::array<uint32_t, 3>{1, 4097, 1}));
        // The second phase is dispatched over the output: 8 rows of 128 values in groups of 8.
        EXPECT_EQ(p.xe_elements[1], (std::array<uint32_t, 3>{8 * 128 / 8, 1, 1}));
        // Strides counted in elements: a row of 128, 8 rows for a head, 32 heads for a sequence.
        EXPECT_EQ(p.xe_pc.nbq1, 128u);
        EXPECT_EQ(p.xe_pc.nbq2, 128u * 8);
        EXPECT_EQ(p.xe_pc.nbq3, 128u * 8 * 32);
        EXPECT_EQ(p.xe_pc.nbk1, 128u);
        EXPECT_EQ(p.xe_pc.flag, 0u);
        // Without the modules in this build the support test hands the node back.
        d.subgroup_shuffle = d.subgroup_vote = true;
        // The plan can name the kernel while the build lacks its modules; the support test has to
        // agree with the build.
        EXPECT_EQ(ovra_vk_fa_supports(d, n.out), ovra_vk_fa_xe_modules_built());
    }
    {
        // Nine queries, or 65 Q heads per V head: the prefill.
        plan_node nine(128, 9, 512, 32, 1, F16, true, 512, 1);
        const vk_fa_plan p = ovra_vk_fa_plan(d, nine.out);
        ASSERT_EQ(p.xe, FA_XE_PREFILL);
        // The prefill key has a row count of 0, so that one pipeline serves any number of queries.
        EXPECT_EQ(p.xe_key.rows, 0u);
        EXPECT_FALSE(p.xe_key.b0);
        EXPECT_TRUE(p.xe_key.b2 == false && p.xe_key.b3 == false);
        EXPECT_EQ(p.xe_elements[0], (std::array<uint32_t, 3>{32, 9, 1}));
        plan_node wide(64, 4, 100, 65, 1, F16, true, 100, 1);
        // Four queries would be a decode, but 65 Q heads for one K/V head are past its limit.
        const vk_fa_plan w = ovra_vk_fa_plan(d, wide.out);
        EXPECT_EQ(w.xe, FA_XE_PREFILL);
        EXPECT_TRUE(w.xe_key.b0);
    }
    {
        // Abandoned for the main path: scratch past the storage range, shared memory, block count.
        plan_node n(128, 8, 4096, 32, 1, F16, true, 4096, 1);
        // Shows that the node takes the decode under the ordinary limits, so the answers below
        // come from the lowered limit.
        EXPECT_EQ(ovra_vk_fa_plan(d, n.out).xe, FA_XE_DECODE);
        vk_device_struct small;
        xe_record(small);
        // At 4096 positions the scores need 128 * 32 * 256 * 2 bytes, or 2 MiB, twice the range
        // allowed here.
        small.properties.limits.maxStorageBufferRange = 1u << 20;
        vk_fa_plan p = ovra_vk_fa_plan(small, n.out);
        EXPECT_EQ(p.xe, FA_XE_NONE);
        xe_record(small);
        // 4096 positions are 128 blocks, one more than this count.
        small.properties.limits.maxComputeWorkGroupCount[1] = 127;
        EXPECT_EQ(ovra_vk_fa_plan(small, n.out).xe, FA_XE_NONE);
        xe_record(small);
        small.properties.limits.maxComputeSharedMemorySize = 16384;
        EXPECT_EQ(ovra_vk_fa_plan(small, n.out).xe, FA_XE_NONE);
        // The prefill has shared memory needs as well and gives up in the same way at 16 KiB.
        plan_node pre(128, 64, 512, 32, 1, F16, true, 512, 1);
        EXPECT_EQ(ovra_vk_fa_plan(small, pre.out).xe, FA_XE_NONE);
    }
    {
        // Keys order field by field; a map keeps one entry a key.
        std::map<vk_xe_fa_key, int> m;
        vk_xe_fa_key a, b;
        a.HSK = b.HSK = 128, a.rows = 8, b.rows = 8, b.b3 = true;
        // a and b differ in the last flag alone. The third assignment replaces the first, so the
        // map keeps two entries. This is what keeps the pipelines of two keys apart.
        m[a] = 1, m[b] = 2, m[a] = 3;
        EXPECT_EQ(m.size(), 2u);
        EXPECT_TRUE(a < b);
        EXPECT_EQ(m.begin()->second, 3);
    }
}

// The dedicated kernels multiply TM x 16 by 16 x TN tiles on every architecture;
// a device that does not list that shape for f16 into f32 runs the main path.
TEST(VkFlashAttnRules, DedicatedKernelsTakeOnlyAListedTile) {
    struct tile_row {
        const char* what;
        vk_device_architecture arch;
        uint32_t vendor, subgroup;
        std::vector<std::array<uint32_t, 3>> listed;
        std::array<uint32_t, 3> tile;  // TM, TN, TK of the record
        bool taken;
    };
    const tile_row rows[] = {
        {"SIMD8 listing 8 x 8 x 16", INTEL_SIMD8, 0x8086, 8, {{8, 8, 8}, {8, 8, 16}}, {8, 8, 16}, true},
        {"SIMD8 listing only 8 x 8 x 8", INTEL_SIMD8, 0x8086, 8, {{8, 8, 8}}, {8, 8, 16}, false},
        {"SIMD8 listing nothing", INTEL_SIMD8, 0x8086, 8, {}, {8, 8, 16}, false},
        {"SIMD16 listing 8 x 16 x 16", INTEL_SIMD16, 0x8086, 16, {{8, 16, 16}}, {8, 16, 16}, true},
        {"SIMD16 listing only 16 x 16 x 16", INTEL_SIMD16, 0x8086, 16, {{16, 16, 16}}, {8, 16, 16}, false},
        {"forced, subgroups of 32", OTHER, 0x10DE, 32, {{16, 8, 16}, {16, 16, 16}}, {16, 16, 16}, true},
        {"forced, only 16 x 8 x 16", OTHER, 0x10DE, 32, {{16, 8, 16}}, {16, 16, 16}, false},
    };
    // A tile listed with the right sides but the wrong depth must not be accepted: 8 x 8 x 8 does
    // not stand in for 8 x 8 x 16.
    for (const tile_row& r : rows) {
        SCOPED_TRACE(r.what);
        vk_device_struct d;
        xe_record(d);
        d.architecture = r.arch, d.vendor_id = r.vendor, d.subgroup_size = r.subgroup;
        d.coopmat_f16_acc_f32_shapes = r.listed;
        // A decode of 4 queries and a prefill of 40, both well inside the limits.
        for (uint32_t N : {4u, 40u}) {
            plan_node n(128, N, 256, 8, 2, OVRA_TYPE_F16, true, 256, 1);
            const vk_fa_plan p = ovra_vk_fa_plan(d, n.out);
            vk_xe_fa_key key;
            // Built by hand to match the node: 8 Q heads over 2 K/V heads give a ratio of 4, and
            // the row count is 0 for the prefill.
            key.HSK = key.HSV = 128, key.gqa_ratio = key.qv_ratio = 4, key.rows = N <= 8 ? N : 0;
            const vk_xe_fa_params t = ovra_vk_fa_get_tuning_params(d, key, N > 8);
            // The tuning names the tile it needs whether or not the device lists it; the
            // comparison with the list belongs to the planner.
            EXPECT_EQ((std::array<uint32_t, 3>{t.TM, t.TN, t.TK}), r.tile);
            EXPECT_EQ(p.xe, r.taken ? (N <= 8 ? FA_XE_DECODE : FA_XE_PREFILL) : FA_XE_NONE) << N;
            if (!r.taken) {
                // A refused kernel leaves its parameters empty, so later steps cannot mistake them
                // for a choice.
                EXPECT_EQ(p.xe_params.shmem_bytes, 0u);
            }
        }
    }
}

// The library's dedicated-kernel modules as built: every A tile is TM x 16 and
// every B tile 16 x TN, a constant inner side whatever the tile constants say,
// and the prefill combines its soft-max lanes by subgroup shuffles.
TEST(VkFlashAttnRules, DedicatedKernelModulesTakeSixteenDeepTiles) {
    // Numbers from the SPIR-V specification: three opcodes and the capability for subgroup
    // shuffles.
    const uint32_t OP_CAPABILITY = 17, OP_CONSTANT = 43, OP_TYPE_COOPMAT = 4456, CAP_SHUFFLE = 65;
    for (const char* name : {"xe_fa_decode_ph1", "xe_fa_decode_ph2", "xe_fa_prefill"}) {
        SCOPED_TRACE(name);
        const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
        ASSERT_NE(m, nullptr);
        if (m->words == nullptr) GTEST_SKIP() << "no cooperative-matrix modules in this build";
        const uint32_t* w = m->words;
        const size_t n = m->size / 4;
        // Maps the id of a 32-bit constant to its value. Specialisation constants have another
        // opcode and do not enter the map, which is how a tile side that can be changed from
        // outside is recognised below.
        std::map<uint32_t, uint32_t> constants;
        std::vector<const uint32_t*> types;
        bool shuffle = false;
        // The instructions start after a header of five words. The first word of an instruction
        // has its length in words in the upper half and the opcode in the lower.
        for (size_t i = 5; i < n;) {
            const uint32_t count = w[i] >> 16, op = w[i] & 0xFFFF;
            // A length of 0 would keep the loop in place for ever.
            ASSERT_GT(count, 0u);
            // A constant of four words carries its result id in the third and a 32-bit value in
            // the fourth. Longer constants are passed over.
            if (op == OP_CONSTANT && count == 4) constants[w[i + 2]] = w[i + 3];
            if (op == OP_TYPE_COOPMAT && count == 7) types.push_back(&w[i]);
            if (op == OP_CAPABILITY && w[i + 1] == CAP_SHUFFLE) shuffle = true;
            i += count;
        }
        uint32_t inputs = 0;
        for (const uint32_t* t : types) {
            ASSERT_TRUE(constants.count(t[6]));
            const uint32_t use = constants[t[6]];  // 0: A (rows x K), 1: B (K x columns), 2: accumulator
            if (use > 1) continue;
            // In the type instruction word 4 holds the rows, word 5 the columns and word 6 the
            // use, as ids of constants. The inner side of a product is the column count of the
            // left matrix and the row count of the right one.
            const uint32_t inner = use == 0 ? t[5] : t[4];
            ASSERT_TRUE(constants.count(inner)) << "the inner side is not a constant";
            EXPECT_EQ(constants[inner], 16u);
            inputs++;
        }
        // At least one left and one right matrix type; without this a module with no matrix types
        // would pass unchecked.
        EXPECT_GE(inputs, 2u);
        EXPECT_EQ(shuffle, std::string(name) == "xe_fa_prefill");
    }
}

// The flipped shader's shared memory stays within the flipped estimate at
// every head size, block width, accumulator and sub-variant the rule gives.
TEST(VkFlashAttnRules, FlippedShaderFitsTheEstimate) {
    // Three combinations of type and accumulator, two sub-variants, two block widths, 16 head
    // sizes and two subgroup sizes make 384 states.
    for (ovra_type type : {OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        for (bool f32acc : {true, false}) {
            if (type == OVRA_TYPE_BF16 && !f32acc) continue;  // brain floats always sum in f32
            for (bool direct : {false, true}) {
                for (uint32_t Bc : {16u, 32u}) {
                    for (uint32_t hs = 16; hs <= 256; hs += 16) {
                        for (uint32_t sg : {32u, 64u}) {
                            vk_fa_tuning_params t;
                            // The estimate takes tuning parameters and the shader's own count
                            // takes a pipeline state. Both have to describe the same geometry, so
                            // a change to one needs the same change in the other.
                            t.path = FA_COOPMAT1, t.flip = true, t.flip_direct = direct;
                            t.block_rows = 64, t.block_cols = Bc, t.row_split = 4, t.workgroup_size = 4 * sg;
                            t.subgroup_size = sg;
                            vk_fa_pipeline_state s;
                            s.HSK = s.HSV = hs, s.Br = 64, s.Bc = Bc, s.row_split = 4, s.path = FA_COOPMAT1;
                            s.workgroup_size = 4 * sg, s.subgroup_size = sg, s.aligned = true, s.f32acc = f32acc;
                            s.flags = FA_FLAG_FLIP | (direct ? FA_FLAG_FLIP_DIRECT : 0u), s.k_type = s.v_type = type;
                            ASSERT_EQ(ovra_vk_fa_coopmat1_direct(s), direct);
                            // The staged columns are the whole head, or 0 when K and V are read in
                            // place.
                            const uint64_t used = ovra_vk_fa_coopmat1_shmem_bytes(s, direct ? 0 : hs);
                            // The smallest limit that the estimate accepts.
                            vk_device_struct d;
                            uint32_t lo = 0, hi = 1u << 20;
                            // Bisection between 0 and 1 MiB for the smallest accepted limit. It
                            // relies on the estimate accepting every limit above one that it
                            // accepts, and on 1 MiB being enough, since the upper end itself is
                            // not tried.
                            while (lo < hi) {
                                const uint32_t mid = (lo + hi) / 2;
                                d.properties.limits.maxComputeSharedMemorySize = mid;
                                if (ovra_vk_fa_coopmat1_shmem_fits(d, t, hs, hs, f32acc, type)) {
                                    hi = mid;
                                } else {
                                    lo = mid + 1;
                                }
                            }
                            EXPECT_LE(used, lo) << ovra_type_name(type) << " f32acc " << f32acc << " direct " << direct
                                                << " Bc " << Bc << " head " << hs << " subgroup " << sg;
                            // The last value tried by the search need not be the one it found, so
                            // the limit is set again. At exactly that limit the flipped shader
                            // must get whole rows.
                            d.properties.limits.maxComputeSharedMemorySize = lo;
                            // The head size rounded up to a multiple of 16; the sizes in this loop
                            // are such multiples already, so the result equals hs.
                            EXPECT_EQ(ovra_vk_fa_coopmat1_kv_cols(d, s), (hs + 15) / 16 * 16);
                        }
                    }
                }
            }
        }
    }
}

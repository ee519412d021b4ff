// Element-wise operators, the node encoder and graph compute of the Vulkan
// backend on lavapipe, each result compared with the CPU backend's.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "ovra-vulkan/ovra-vulkan-push-constants.h"
#include "ovra-vulkan/vk-flash-attn.h"
#include "vk_parity.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

using vk_test::run_child;

namespace {

using vk_parity::vk_backend;

// One graph built in its own context: inputs are the leaves made with `in`,
// filled from a seed; `out` is the tensor read back whole.
struct graph_run {
    // Has room for 512 tensor descriptors and one graph of up to 512 nodes, but no tensor data.
    // The data lives in `buf`, which is allocated once all tensors of the context have been made.
    ovra_context* ctx = nullptr;
    // Null until a caller stores the buffer allocated for the context's tensors. The destructor
    // tests it, so a run whose allocation failed, or that was left unallocated, can still be
    // destroyed.
    ovra_backend_buffer_t buf = nullptr;
    // Leaves in the order in which in() made them. The index decides the seed (1234 + index), so
    // two graphs that are to hold the same data must make their inputs in the same order.
    std::vector<ovra_tensor*> inputs;
    ovra_cgraph* graph = nullptr;
    ovra_tensor* out = nullptr;   // the graph's result
    // Set when the result is written into a view or an existing tensor. Pointing it at the view's
    // base makes the comparison cover the elements around the view too, so a write outside the
    // view shows up as a difference.
    ovra_tensor* read = nullptr;  // what is read back, when not `out`
    // Set by compute() before the builder runs. Builders consult it where the CPU needs extra
    // nodes to reach the same result, such as a widening of an f16 operand or a gather followed by
    // a copy to f16.
    bool on_cpu = false;
    // Leaves, views and operator nodes all draw on the same 512 descriptors, and the graph holds
    // at most 512 nodes. The longest chain built here, 250 scales on one input, uses 251
    // descriptors. The graph size appears twice and must agree in the size estimate and in the
    // graph's creation.
    graph_run() {
        ctx = ovra_init({512 * ovra_tensor_overhead() + ovra_graph_overhead_custom(512, false), nullptr, true});
        graph = ovra_new_graph_custom(ctx, 512, false);
    }
    // Both members are raw owning pointers, so a graph_run is handed around by reference; a copy
    // would free the same context twice. Values wanted after its lifetime have to be read out
    // first, as compute() does.
    ~graph_run() {
        if (buf) ovra_backend_buffer_free(buf);
        ovra_free(ctx);
    }
    // The name takes the index that the tensor is about to get, so the first leaf is "in0". An
    // extent of 0 is allowed and is used for a scatter of no rows.
    ovra_tensor* in(ovra_type t, int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) {
        ovra_tensor* x = ovra_new_tensor_4d(ctx, t, n0, n1, n2, n3);
        ovra_set_name(x, ("in" + std::to_string(inputs.size())).c_str());
        inputs.push_back(x);
        return x;
    }
    // A view of a fresh input at `offset` elements, shaped n0..n3 with contiguous strides.
    ovra_tensor* at(ovra_type t, int64_t offset, int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) {
        // The base is one-dimensional and ends exactly where the view ends. at(F32, 15, 9, 2, 7)
        // makes a base of 15 + 126 = 141 elements and a view that starts 60 bytes in. The base is
        // what gets recorded as input, so the elements before the view are filled as well. The
        // byte strides assume one element per type unit, so block types do not fit here.
        ovra_tensor* base = in(t, offset + n0 * n1 * n2 * n3);
        const size_t ts = ovra_type_size(t);
        return ovra_view_4d(ctx, base, n0, n1, n2, n3, n0 * ts, n0 * n1 * ts, n0 * n1 * n2 * ts, offset * ts);
    }
};

// Integer inputs serve as row ids: i -> (7 i + 3) mod 16 has no repeats
// among 16 neighbours, so scatters never write one row twice.
int64_t id_at(int64_t i) { return (7 * i + 3) % 16; }

// Values are generated on the host and then uploaded, so equal seeds give equal data on every
// backend. Floats are uniform in [-2, 2). Integer tensors ignore the seed. Whatever reaches the
// last branch is written as 16-bit floats and must therefore have two-byte elements.
void fill(ovra_tensor* t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    const int64_t n = ovra_nelements(t);
    if (t->type == OVRA_TYPE_F32) {
        std::vector<float> v(n);
        for (auto& x : v) x = u(rng);
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    } else if (t->type == OVRA_TYPE_I32) {
        std::vector<int32_t> v(n);
        // The ids run 3, 10, 1, 8, 15, ... and stay below 16, so a table indexed by a tensor
        // filled here needs at least 16 rows. From the 17th element on the sequence starts again.
        for (int64_t i = 0; i < n; i++) v[i] = (int32_t)id_at(i);
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    } else if (ovra_is_quantized(t->type)) {
        std::vector<uint8_t> v(ovra_nbytes(t));
        // Arbitrary bytes are used as blocks, so a scale stored inside a block may decode to NaN
        // or infinity. The bitwise comparison in check_parity() accepts NaN against NaN for this
        // reason.
        for (auto& x : v) x = (uint8_t)rng();
        ovra_backend_tensor_set(t, v.data(), 0, v.size());
    } else if (t->type == OVRA_TYPE_I64) {
        std::vector<int64_t> v(n);
        for (int64_t i = 0; i < n; i++) v[i] = id_at(i);
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 8);
    } else {
        std::vector<uint16_t> v(n);
        for (auto& x : v) x = t->type == OVRA_TYPE_BF16 ? ovra_fp32_to_bf16(u(rng)) : ovra_fp32_to_fp16(u(rng));
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 2);
    }
}

// Fetches all elements as one run of bytes, without following strides, so a permuted tensor comes
// back in memory order and a view with gaps has to be read through its base. Integers are
// converted to float, which is exact up to 2^24. Types other than f32 and i32 are decoded as
// 16-bit floats.
std::vector<float> read(const ovra_tensor* t) {
    const int64_t n = ovra_nelements(t);
    std::vector<float> v(n);
    if (t->type == OVRA_TYPE_F32) {
        ovra_backend_tensor_get(t, v.data(), 0, n * 4);
    } else if (t->type == OVRA_TYPE_I32) {
        std::vector<int32_t> h(n);
        ovra_backend_tensor_get(t, h.data(), 0, n * 4);
        for (int64_t i = 0; i < n; i++) v[i] = (float)h[i];
    } else {
        std::vector<uint16_t> h(n);
        ovra_backend_tensor_get(t, h.data(), 0, n * 2);
        for (int64_t i = 0; i < n; i++) {
            v[i] = t->type == OVRA_TYPE_BF16 ? ovra_bf16_to_fp32(h[i]) : ovra_fp16_to_fp32(h[i]);
        }
    }
    return v;
}

// Builds one graph into the given run and sets its `out`. It is called once for each backend, so
// it must make the shared inputs in the same order both times; inputs that one backend alone needs
// go last.
typedef std::function<void(graph_run&)> graph_builder;

// The CPU kernels take an f16 second operand only with an f16 first one: its
// reference graph widens the operand first, which is exact.
ovra_tensor* second(graph_run& g, ovra_type ta, ovra_tensor* b) {
    // The widened copy is a plain tensor and not an input made with in(), so it takes no index and
    // the seeds of later inputs stay the same on both backends.
    if (!g.on_cpu || ta != OVRA_TYPE_F32 || b->type != OVRA_TYPE_F16) return b;
    ovra_tensor* w = ovra_new_tensor(g.ctx, OVRA_TYPE_F32, 4, b->ne);
    return ovra_cpy(g.ctx, b, w);
}

// Builds the graph on `backend`, fills the inputs from fixed seeds, computes
// and returns the output's values (empty on failure).
std::vector<float> compute(ovra_backend_t backend, const graph_builder& build, ovra_status* status = nullptr,
                           const graph_builder& after = nullptr) {
    graph_run g;
    // This must come before build(), because builders such as second() choose their nodes by it.
    g.on_cpu = backend != nullptr && strcmp(ovra_backend_name(backend), "CPU") == 0;
    build(g);
    // Expansion follows the sources of `out`. A node with a side effect that `out` does not depend
    // on has to be expanded by the builder itself, as layer() does for its row scatter.
    ovra_build_forward_expand(g.graph, g.out);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, backend);
    if (g.buf == nullptr) return {};
    // Filling needs the buffer, so it follows allocation. Every input gets its own seed, which
    // keeps two operands of the same shape from holding equal values.
    for (size_t i = 0; i < g.inputs.size(); i++) fill(g.inputs[i], 1234 + (uint32_t)i);
    const ovra_status st = ovra_backend_graph_compute_async(backend, g.graph);
    ovra_backend_synchronize(backend);
    // Stored before the early return, so a caller can tell why it got an empty result. If the
    // allocation failed, the status keeps the value the caller gave it.
    if (status) *status = st;
    if (st != OVRA_EXIT_SUCCESS) return {};
    // Runs while the tensors still have memory. It is the place to read a second result, because
    // the graph and its buffer are gone when compute() returns.
    if (after) after(g);
    // An empty vector means failure to the callers, who compare sizes before they look at values.
    return read(g.read ? g.read : g.out);
}

struct parity_row {
    std::string name;
    graph_builder build;
    // Exclusive upper bound on the error that nmse() returns. Zero selects a different comparison,
    // by bit pattern, and is not a bound of zero on the error.
    double nmse;  // 0: bit for bit
};

ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16;

// The offset, in elements, that gives a view a non-zero misalignment.
int64_t misaligned(ovra_type t) {
    // Evaluated once, at the first call, by opening a backend to ask its device. Without a device
    // the value 4 stands in.
    static const uint64_t align = [] {
        vk_backend b;
        return b.ctx ? b.ctx->device->properties.limits.minStorageBufferOffsetAlignment : 4;
    }();
    const int64_t ts = (int64_t)ovra_type_size(t);
    // One element short of the alignment. With an alignment of 64 bytes, f32 gives 64 / 4 - 1 = 15
    // elements (60 bytes) and f16 gives 31 elements (62 bytes). An alignment no larger than the
    // element yields one element.
    return align > (uint64_t)ts ? (int64_t)align / ts - 1 : 1;
}

// Collects named builders and runs none of them. They run later, when the loop variables and the
// local tables are gone, so the builders inside the loops capture by value.
std::vector<parity_row> parity_rows() {
    std::vector<parity_row> rows;
    typedef ovra_tensor* (*binop)(ovra_context*, ovra_tensor*, ovra_tensor*);
    const struct {
        const char* name;
        binop f;
        double nmse;
    } bins[] = {{"add", ovra_add, 0}, {"sub", ovra_sub, 0}, {"mul", ovra_mul, 0}, {"div", ovra_div, 1e-12}};
    const ovra_type types[2] = {F32, F16};
    for (const auto& b : bins) {
        for (ovra_type ta : types) {
            for (ovra_type tb : types) {
                const std::string base = std::string(b.name) + "_" + ovra_type_name(ta) + "_" + ovra_type_name(tb);
                // Same shape, one dimension past 512.
                rows.push_back({(base + "_same"),
                                [=](graph_run& g) { g.out = b.f(g.ctx, g.in(ta, 515, 3), second(g, ta, g.in(tb, 515, 3))); }, b.nmse});
                // The second operand broadcast over each dimension.
                rows.push_back({(base + "_broadcast"),
                                [=](graph_run& g) {
                                    // Four operations in a chain, the second operand having extent
                                    // 1 in dimension 0, 1, 2 and 3 in turn. Rounding can add up
                                    // over the four steps, which is why the bound is four times
                                    // that of one operation; a bound of 0 stays 0.
                                    ovra_tensor* a = g.in(ta, 6, 5, 4, 3);
                                    ovra_tensor* x = b.f(g.ctx, a, second(g, ta, g.in(tb, 1, 5, 4, 3)));
                                    x = b.f(g.ctx, x, second(g, ta, g.in(tb, 6, 1, 4, 3)));
                                    x = b.f(g.ctx, x, second(g, ta, g.in(tb, 6, 5, 1, 3)));
                                    g.out = b.f(g.ctx, x, second(g, ta, g.in(tb, 6, 5, 4, 1)));
                                },
                                b.nmse * 4});
                // Every operand at a misaligned offset, a permuted first operand.
                rows.push_back({(base + "_views"),
                                [=](graph_run& g) {
                                    // Exchanging dimensions 1 and 2 turns 9 x 2 x 7 into 9 x 7 x
                                    // 2, the shape of the other operand. The first operand then
                                    // has strides that do not grow with the dimension, on top of
                                    // its misaligned start.
                                    ovra_tensor* a = ovra_permute(g.ctx, g.at(ta, misaligned(ta), 9, 2, 7, 1), 0, 2, 1, 3);
                                    ovra_tensor* c = g.at(tb, misaligned(tb), 9, 7, 2, 1);
                                    ovra_tensor* d = g.at(F32, misaligned(F32), 9, 7, 2, 1);
                                    ovra_tensor* x = b.f(g.ctx, a, second(g, ta, c));
                                    g.out = ovra_cpy(g.ctx, x, d);
                                    // Reads the whole base of the destination. The elements before
                                    // the view must still hold their fill values after the copy.
                                    g.read = d->view_src;
                                },
                                b.nmse});
            }
        }
    }
    // A split of more than 262,144 elements, f16 result.
    rows.push_back({"add_f32_f32_f16_large", [](graph_run& g) {
                        // 262145 is 512 * 512 + 1, the smallest count for which the split into
                        // workgroups needs a third dimension. The second operand is a single
                        // element broadcast over all of them.
                        ovra_tensor* a = g.in(F32, 262145);
                        ovra_tensor* d = g.in(F16, 262145);
                        g.out = ovra_cpy(g.ctx, ovra_add(g.ctx, a, g.in(F32, 1)), d);
                        g.read = d;
                    }, 0});
    for (ovra_type t : types) {
        const std::string tn = ovra_type_name(t);
        const struct {
            const char* name;
            std::function<ovra_tensor*(ovra_context*, ovra_tensor*)> f;
            double nmse;
        } uns[] = {
            {"scale", [](ovra_context* c, ovra_tensor* a) { return ovra_scale(c, a, 0.75f); }, 0},
            // The CPU fuses the bias in its vector body only, not in a row's tail.
            {"scale_bias", [](ovra_context* c, ovra_tensor* a) { return ovra_scale_impl(c, a, 0.75f, -0.5f, false); },
             1e-12},
            {"sqr", ovra_sqr, 0},
            {"sqrt", [](ovra_context* c, ovra_tensor* a) { return ovra_sqrt(c, ovra_abs(c, a)); }, 1e-12},
            {"neg", ovra_neg, 0},
            {"relu", ovra_relu, 0},
            {"abs", ovra_abs, 0},
            {"silu", ovra_silu, 1e-10},
        };
        for (const auto& u : uns) {
            // The f16 rows demand equal bits even for operators that get an error bound in f32:
            // the small f32 differences are expected to vanish when the result is rounded to f16.
            rows.push_back({(std::string(u.name) + "_" + tn),
                            [=](graph_run& g) { g.out = u.f(g.ctx, g.in(t, 517, 2)); }, t == F16 ? 0 : u.nmse});
            rows.push_back({(std::string(u.name) + "_" + tn + "_misaligned"),
                            [=](graph_run& g) { g.out = u.f(g.ctx, g.at(t, misaligned(t), 33, 3)); },
                            t == F16 ? 0 : u.nmse});
        }
        for (ovra_type to : types) {
            const std::string cn = "cpy_" + tn + "_" + ovra_type_name(to);
            rows.push_back({(cn + "_contiguous"), [=](graph_run& g) {
                                // The destination is an ordinary filled input, so it holds
                                // unrelated values before the copy. A copy that skipped elements
                                // would leave those behind and differ from the reference.
                                ovra_tensor* d = g.in(to, 600, 2);
                                g.out = ovra_cpy(g.ctx, g.in(t, 600, 2), d);
                                g.read = d;
                            }, 0});
            rows.push_back({(cn + "_transposed_into_view"), [=](graph_run& g) {
                                // A 13 x 11 x 3 view seen as 11 x 13 x 3, so neighbouring elements
                                // of a source row lie 13 elements apart. Source and destination
                                // both start off the binding alignment.
                                ovra_tensor* s = ovra_transpose(g.ctx, g.at(t, misaligned(t), 13, 11, 3));
                                ovra_tensor* d = g.at(to, misaligned(to), 11, 13, 3);
                                g.out = ovra_cpy(g.ctx, s, d);
                                g.read = d->view_src;
                            }, 0});
        }
        rows.push_back({("cont_" + tn), [=](graph_run& g) {
                            g.out = ovra_cont(g.ctx, ovra_permute(g.ctx, g.in(t, 5, 7, 3, 2), 2, 0, 3, 1));
                        }, 0});
    }
    return rows;
}

ovra_type BF16 = OVRA_TYPE_BF16, I32 = OVRA_TYPE_I32, I64 = OVRA_TYPE_I64;

// A node of an operator without a builder, made from one with the same
// sources and shape.
ovra_tensor* retag(ovra_tensor* node, ovra_op op, std::initializer_list<float> params = {}) {
    // Floats are stored by bit pattern in the integer parameter slots. Slots beyond the listed
    // values keep what the original builder wrote. The change has to happen before the graph is
    // computed, and the source count and shape of the borrowed node must suit the new operator.
    node->op = op;
    int i = 0;
    for (float f : params) memcpy(&node->op_params[i++], &f, 4);
    return node;
}

// Re-types a fresh node that has not been allocated, with contiguous strides.
ovra_tensor* as_type(ovra_tensor* node, ovra_type t) {
    // Strides are recomputed for types with one element per unit. A 33 x 5 x 2 result turned from
    // f32 into f16 gets strides of 2, 66, 330 and 660 bytes. Doing this after allocation would
    // leave the tensor with memory sized for the old type.
    node->type = t;
    node->nb[0] = ovra_type_size(t);
    for (int i = 1; i < 4; i++) node->nb[i] = node->nb[i - 1] * node->ne[i - 1];
    return node;
}

// Bounds by result type for operators whose results the CPU does not match
// bit for bit: a few units in the last place of the type.
double loose(ovra_type t) { return t == BF16 ? 1e-4 : t == F16 ? 1e-6 : 1e-10; }

// Complements parity_rows() with bf16, every unary and gated kind, the norms, row gathers and
// scatters, and the operators that move or pad data. Many nodes are built by hand through retag(),
// as_type() and node_of(), so here the builder has to supply the correct shape and parameters.
std::vector<parity_row> row_parity_rows() {
    std::vector<parity_row> rows;
    const ovra_type floats[3] = {F32, F16, BF16};
    for (ovra_type t : floats) {
        const std::string tn = ovra_type_name(t);
        // Walks the enumeration itself, so a kind added later is compared without a change here.
        // Unless it is added to the exact kinds below, it gets the looser bound for its type.
        for (int u = 0; u < OVRA_UNARY_OP_COUNT; u++) {
            const ovra_unary_op k = (ovra_unary_op)u;
            // These kinds select, negate or round to an integer, so no approximation is involved
            // and every bit has to agree.
            const bool exact = k == OVRA_UNARY_OP_ABS || k == OVRA_UNARY_OP_SGN || k == OVRA_UNARY_OP_NEG ||
                               k == OVRA_UNARY_OP_STEP || k == OVRA_UNARY_OP_RELU || k == OVRA_UNARY_OP_FLOOR ||
                               k == OVRA_UNARY_OP_CEIL || k == OVRA_UNARY_OP_ROUND || k == OVRA_UNARY_OP_TRUNC;
            // The CPU's f32 tanh-form GELU reads a half-float table.
            const double bound = exact ? 0 : (k == OVRA_UNARY_OP_GELU && t == F32) ? 1e-6 : loose(t);
            rows.push_back({std::string(ovra_unary_op_name(k)) + "_" + tn, [=](graph_run& g) {
                                ovra_tensor* a = g.in(t, 517, 2);
                                if (k == OVRA_UNARY_OP_ROUND) {
                                    // Halves, to meet the ties.
                                    ovra_tensor* h = ovra_round(g.ctx, ovra_scale(g.ctx, g.in(F32, 517, 2), 4.0f));
                                    // An input of 1.3 becomes 5.2, rounds to 5 and is halved to
                                    // 2.5, which is a tie. The results are multiples of one half
                                    // up to 4 in magnitude, and these are exact in f16 and bf16
                                    // too, so copying them into `a` keeps the ties.
                                    a = ovra_cpy(g.ctx, ovra_scale(g.ctx, h, 0.5f), a);
                                }
                                // This kind has a builder of its own because it takes four
                                // parameters, for which the general unary builder has no
                                // arguments.
                                g.out = k == OVRA_UNARY_OP_XIELU ? ovra_xielu(g.ctx, a, 0.8f, 0.5f, 0.5f, -1e-6f)
                                                                 : ovra_unary(g.ctx, a, k);
                            }, bound});
        }
        rows.push_back({"unary_misaligned_" + tn,
                        [=](graph_run& g) { g.out = ovra_unary(g.ctx, g.at(t, misaligned(t), 33, 3), OVRA_UNARY_OP_GELU_ERF); },
                        loose(t)});
        const struct {
            const char* name;
            std::function<ovra_tensor*(ovra_context*, ovra_tensor*)> f;
            bool exact;
        } ones[] = {
            {"log", [](ovra_context* c, ovra_tensor* a) { return ovra_log(c, ovra_abs(c, a)); }, false},
            {"sin", ovra_sin, false},
            {"cos", [](ovra_context* c, ovra_tensor* a) { return retag(ovra_sin(c, a), OVRA_OP_COS); }, false},
            {"clamp", [](ovra_context* c, ovra_tensor* a) { return ovra_clamp(c, a, -0.5f, 0.75f); }, true},
            {"leaky_relu",
             [](ovra_context* c, ovra_tensor* a) { return retag(ovra_scale(c, a, 1.0f), OVRA_OP_LEAKY_RELU, {0.125f, 0}); },
             true},
            {"scale", [](ovra_context* c, ovra_tensor* a) { return ovra_scale(c, a, 0.75f); }, true},
            {"sqr", ovra_sqr, true},
            {"sqrt", [](ovra_context* c, ovra_tensor* a) { return ovra_sqrt(c, ovra_abs(c, a)); }, false},
        };
        for (const auto& o : ones) {
            rows.push_back({std::string(o.name) + "_" + tn, [=](graph_run& g) { g.out = o.f(g.ctx, g.in(t, 517, 2)); },
                            o.exact ? 0 : loose(t)});
        }
        for (int k = 0; k < OVRA_GLU_OP_COUNT; k++) {
            const ovra_glu_op op = (ovra_glu_op)k;
            // The CPU's f32 tanh-form GELU reads a half-float table.
            const double bound = op == OVRA_GLU_OP_REGLU ? 0 : (op == OVRA_GLU_OP_GEGLU && t == F32) ? 1e-6 : loose(t);
            // Alpha and limit, read by the two kinds that take them.
            auto params = [](ovra_tensor* n) {
                // Slot 0 holds the kind and slot 1 the swap flag, so the two floats go into slots
                // 2 and 3, again by bit pattern. They are written for every kind, which lets one
                // helper serve the whole loop.
                const float alpha = 0.5f, limit = 1.25f;
                memcpy(&n->op_params[2], &alpha, 4);
                memcpy(&n->op_params[3], &limit, 4);
                return n;
            };
            const std::string base = std::string(ovra_glu_op_name(op)) + "_" + tn;
            rows.push_back({base + "_halves", [=](graph_run& g) {
                                // With no second tensor, the gate and the value are the two halves
                                // of each row. A width of 65 is odd, so the halves cannot use up
                                // the row.
                                g.out = params(ovra_glu_impl(g.ctx, g.in(t, 65, 3, 2), nullptr, op, false));
                            }, bound});
            if (t == F32 && op == OVRA_GLU_OP_SWIGLU) {
                rows.push_back({base + "_odd_rows_of_4097", [=](graph_run& g) {
                                    g.out = ovra_glu_impl(g.ctx, g.in(t, 4097, 2), nullptr, op, false);
                                }, bound});
            }
            rows.push_back({base + "_swapped", [=](graph_run& g) {
                                g.out = params(ovra_glu_impl(g.ctx, g.in(t, 64, 3), nullptr, op, true));
                            }, bound});
            rows.push_back({base + "_two_sources", [=](graph_run& g) {
                                ovra_tensor* n = params(ovra_glu_impl(g.ctx, g.at(t, misaligned(t), 40, 3), g.in(t, 40, 3), op, false));
                                n->op_params[1] = 1;  // ignored with a separate gate
                                g.out = n;
                            }, bound});
        }
        // The device answers no to an f16 norm (see the support table below), and check_parity()
        // needs every node to be accepted. What follows in this loop is therefore limited to f32
        // and bf16.
        if (t == F16) continue;
        // One width for each of the three pipeline sizes that the selection chooses between: 100
        // falls in the 128 class, 200 in the 256 class and 1000 in the 512 class.
        for (int64_t width : {100, 200, 1000}) {
            rows.push_back({"rms_norm_" + tn + "_" + std::to_string(width), [=](graph_run& g) {
                                g.out = ovra_rms_norm(g.ctx, g.in(t, width, 3, 2), 1e-5f);
                            }, t == BF16 ? 1e-4 : 1e-10});
        }
    }
    rows.push_back({"norm_permuted", [](graph_run& g) {
                        // The rows to normalise have 515 elements that lie 7 floats apart in
                        // memory, so this covers a norm over a strided source and a width just
                        // past 512.
                        g.out = ovra_norm(g.ctx, ovra_permute(g.ctx, g.in(F32, 7, 515, 2), 1, 0, 2, 3), 1e-5f);
                    }, 1e-10});
    rows.push_back({"l2_norm", [](graph_run& g) { g.out = ovra_l2_norm(g.ctx, g.in(F32, 515, 3), 1e-6f); }, 1e-10});
    rows.push_back({"group_norm", [](graph_run& g) { g.out = ovra_group_norm(g.ctx, g.in(F32, 8, 4, 6, 2), 3, 1e-6f); },
                    1e-10});
    // Inputs scaled so that the variance of a row (or a group) lies around
    // eps, and silence, where a dropped eps gives NaN: every epsilon shows.
    for (float s : {0.0f, 0.01f, 0.05f}) {
        const std::string sn = "_near_eps_x" + std::to_string(s);
        // Uniform values in [-2, 2) have a mean square of 16 / 12, about 1.33. A factor of 0.01
        // brings that to about 1.3e-4, next to the epsilon of 1e-4 used below; 0.05 gives about
        // 3.3e-3, and 0 gives rows of zeros.
        auto in = [s](graph_run& g, int64_t n0, int64_t n1, int64_t n2 = 1, int64_t n3 = 1) {
            return ovra_scale(g.ctx, g.in(F32, n0, n1, n2, n3), s);
        };
        rows.push_back({"rms_norm" + sn, [=](graph_run& g) { g.out = ovra_rms_norm(g.ctx, in(g, 100, 3), 1e-4f); }, 1e-10});
        rows.push_back({"rms_norm_bf16" + sn, [=](graph_run& g) {
                            // The scaling is done in f32 and the product is then copied into a
                            // bf16 leaf, so the norm itself reads bf16.
                            g.out = ovra_rms_norm(g.ctx, ovra_cpy(g.ctx, in(g, 100, 3), g.in(BF16, 100, 3)), 1e-4f);
                        }, 1e-4});
        rows.push_back({"norm" + sn, [=](graph_run& g) { g.out = ovra_norm(g.ctx, in(g, 515, 3), 1e-4f); }, 1e-10});
        // Here the epsilon is compared with a row's length and not with its mean square. For 515
        // elements the length is about 0.26 at factor 0.01 and 1.3 at 0.05, one on each side of
        // 0.5.
        rows.push_back({"l2_norm" + sn, [=](graph_run& g) { g.out = ovra_l2_norm(g.ctx, in(g, 515, 3), 0.5f); }, 1e-10});
        rows.push_back({"group_norm" + sn, [=](graph_run& g) {
                            g.out = ovra_group_norm(g.ctx, in(g, 8, 4, 6, 2), 3, 1e-4f);
                        }, 1e-10});
        rows.push_back({"rms_norm_back" + sn, [=](graph_run& g) {
                            // The addition is there to get a node with two sources of equal shape;
                            // it is not computed, because retag() replaces the operator and puts
                            // the epsilon in slot 0.
                            g.out = retag(ovra_add(g.ctx, in(g, 70, 3), in(g, 70, 3)), OVRA_OP_RMS_NORM_BACK, {1e-4f});
                        }, 1e-10});
    }
    rows.push_back({"rms_norm_back", [](graph_run& g) {
                        g.out = retag(ovra_add(g.ctx, g.in(F32, 70, 3), g.in(F32, 70, 3)), OVRA_OP_RMS_NORM_BACK, {1e-5f});
                    }, 1e-10});
    for (ovra_type t : floats) {
        for (ovra_type to : {F32, F16}) {
            rows.push_back({std::string("get_rows_") + ovra_type_name(t) + "_" + ovra_type_name(to), [=](graph_run& g) {
                                ovra_tensor* src = g.at(t, misaligned(t), 33, 20, 2);
                                ovra_tensor* r = ovra_get_rows(g.ctx, src, g.in(I32, 5, 2));
                                // The Vulkan node is re-typed to write f16 directly, while the CPU
                                // gathers into f32 and narrows with a copy. The copy's destination
                                // is a third input that the CPU graph alone has. It is made after
                                // the table and the ids, so their seeds are unaffected.
                                if (to == F16) r = g.on_cpu ? ovra_cpy(g.ctx, r, g.in(F16, 33, 5, 2)) : as_type(r, F16);
                                g.out = r;
                            }, 0});
        }
    }
    // Every block type: random blocks, compared bit for bit (NaN with NaN).
    // Only the two dot-product companions, which have no gather, are left out.
    for (int q = 0; q < OVRA_TYPE_COUNT; q++) {
        const ovra_type t = (ovra_type)q;
        if (!ovra_is_quantized(t) || t == OVRA_TYPE_Q8_1 || t == OVRA_TYPE_Q8_K) continue;
        for (ovra_type to : {F32, F16}) {
            rows.push_back({std::string("get_rows_") + ovra_type_name(t) + "_" + ovra_type_name(to), [=](graph_run& g) {
                                // A row of 512 elements is a whole number of blocks for each of
                                // these types, so one shape serves all of them. The ids have two
                                // columns, one for each of the table's two planes.
                                ovra_tensor* r = ovra_get_rows(g.ctx, g.in(t, 512, 20, 2), g.in(I32, 3, 2));
                                if (to == F16) r = g.on_cpu ? ovra_cpy(g.ctx, r, g.in(F16, 512, 3, 2)) : as_type(r, F16);
                                g.out = r;
                            }, 0});
        }
    }
    rows.push_back({"get_rows_i32", [](graph_run& g) { g.out = ovra_get_rows(g.ctx, g.in(I32, 7, 20), g.in(I32, 9)); }, 0});
    rows.push_back({"get_rows_back", [](graph_run& g) {
                        // Twenty ids over sixteen rows: four rows gather two gradients.
                        ovra_tensor* n = ovra_new_tensor_2d(g.ctx, F32, 33, 16);
                        // The ids at positions 16 to 19 repeat those at 0 to 3, so rows 3, 10, 1
                        // and 8 each sum two gradients. The remaining twelve rows receive one. The
                        // node has no builder, so its sources are set by hand.
                        n->src[0] = g.in(F32, 33, 20);
                        n->src[1] = g.in(I32, 20);
                        g.out = retag(n, OVRA_OP_GET_ROWS_BACK);
                    }, 0});
    for (ovra_type src : {F32, F16}) {
        for (ovra_type ids : {I32, I64}) {
            for (ovra_type to : floats) {
                rows.push_back({std::string("set_rows_") + ovra_type_name(src) + "_" + ovra_type_name(to) + "_" +
                                    ovra_type_name(ids),
                                [=](graph_run& g) {
                                    // Ten distinct ids serve both planes. Rows 0, 5, 7, 9, 12 and
                                    // 14 of the destination are not named by an id and must keep
                                    // their fill values, which the comparison includes because the
                                    // destination is read whole.
                                    g.out = ovra_set_rows(g.ctx, g.in(to, 33, 16, 2), g.in(src, 33, 10, 2), g.in(ids, 10));
                                }, 0});
            }
        }
    }
    typedef ovra_tensor* (*binop)(ovra_context*, ovra_tensor*, ovra_tensor*);
    const std::pair<const char*, binop> bins[] = {{"add", ovra_add}, {"sub", ovra_sub}, {"mul", ovra_mul}, {"div", ovra_div}};
    for (const auto& b : bins) {
        for (ovra_type tb : {F32, BF16}) {
            const std::string base = std::string(b.first) + "_bf16_" + ovra_type_name(tb) + "_bf16";
            const double bound = b.second == ovra_div ? 1e-4 : 0;
            rows.push_back({base + "_same", [=](graph_run& g) { g.out = b.second(g.ctx, g.in(BF16, 515, 3), g.in(tb, 515, 3)); },
                            bound});
            rows.push_back({base + "_broadcast", [=](graph_run& g) {
                                // The second operand is broadcast over dimensions 1 and 3 at once,
                                // and the first one starts at a misaligned offset.
                                g.out = b.second(g.ctx, g.at(BF16, misaligned(BF16), 6, 5, 4, 3), g.in(tb, 6, 1, 4, 1));
                            }, bound});
        }
    }
    rows.push_back({"add_id", [](graph_run& g) {
                        g.out = ovra_add_id(g.ctx, g.in(F32, 33, 5, 3), g.in(F32, 33, 16), g.in(I32, 5, 3));
                    }, 0});
    for (ovra_type t : {F32, I32}) {
        rows.push_back({std::string("set_") + ovra_type_name(t), [=](graph_run& g) {
                            // The block's offset is one row of 40 bytes plus two elements, 48
                            // bytes from the start of this view, while the view itself starts off
                            // the binding alignment. Both offsets have to be added up correctly
                            // for the block to land in place.
                            ovra_tensor* a = g.at(t, misaligned(t), 10, 6, 3);
                            // A 4 x 3 x 2 block one row and two columns in.
                            g.out = ovra_set_impl(g.ctx, a, g.in(t, 4, 3, 2), a->nb[1], a->nb[2], a->nb[3],
                                                  a->nb[1] + 2 * a->nb[0], false);
                        }, 0});
    }
    rows.push_back({"acc", [](graph_run& g) {
                        // This operator takes the same sources, strides and offset as the one that
                        // overwrites a block, so the node is built as that one and then re-tagged.
                        ovra_tensor* a = g.in(F32, 10, 6, 3);
                        g.out = retag(ovra_set_impl(g.ctx, a, g.at(F32, misaligned(F32), 4, 3, 2), a->nb[1], a->nb[2],
                                                    a->nb[3], a->nb[1] + 2 * a->nb[0], false),
                                      OVRA_OP_ACC);
                    }, 0});
    // A node of `shape` computing `op` from one source, with integer parameters.
    auto node_of = [](graph_run& g, ovra_op op, ovra_tensor* src, std::vector<int64_t> shape, std::vector<int32_t> params) {
        // The shape must list four extents, because four are read from it. The helper derives
        // nothing: a caller whose operator changes the shape has to work out the result's extents
        // itself.
        ovra_tensor* n = ovra_new_tensor(g.ctx, src->type, 4, shape.data());
        n->op = op;
        n->src[0] = src;
        // Parameters are stored here as integers, unlike in retag(), which stores the bits of
        // floats.
        for (size_t i = 0; i < params.size(); i++) n->op_params[i] = params[i];
        return n;
    };
    for (ovra_type t : {F32, F16, I32}) {
        rows.push_back({std::string("repeat_") + ovra_type_name(t), [=](graph_run& g) {
                            g.out = ovra_repeat_4d(g.ctx, g.at(t, misaligned(t), 5, 1, 3, 1), 10, 4, 6, 2);
                        }, 0});
    }
    rows.push_back({"repeat_back", [=](graph_run& g) {
                        // Each element of the 5 x 2 x 3 x 1 result gathers 2 * 2 * 2 * 2 = 16
                        // source values. The row demands equal bits, so the sums must round in the
                        // same way as the CPU's.
                        g.out = node_of(g, OVRA_OP_REPEAT_BACK, g.in(F32, 10, 4, 6, 2), {5, 2, 3, 1}, {});
                    }, 0});
    for (ovra_type t : floats) {
        for (int kind = 0; kind < 4; kind++) {
            rows.push_back({std::string("tri_") + ovra_type_name(t) + "_" + std::to_string(kind), [=](graph_run& g) {
                                g.out = node_of(g, OVRA_OP_TRI, g.in(t, 9, 7, 2), {9, 7, 2, 1}, {kind});
                            }, 0});
        }
        rows.push_back({std::string("diag_") + ovra_type_name(t),
                        [=](graph_run& g) { g.out = ovra_diag(g.ctx, g.in(t, 9, 1, 3)); }, 0});
    }
    rows.push_back({"pad", [](graph_run& g) {
                        g.out = ovra_pad_ext(g.ctx, g.at(F32, misaligned(F32), 7, 3, 2, 2), 2, 1, 0, 3, 1, 0, 0, 1);
                    }, 0});
    rows.push_back({"pad_reflect_1d", [=](graph_run& g) {
                        // The result's width has to be written out as the source's 9 elements plus
                        // the left pad of 4 and the right pad of 3, since node_of() does not
                        // compute it.
                        g.out = node_of(g, OVRA_OP_PAD_REFLECT_1D, g.in(F32, 9, 3, 2), {9 + 4 + 3, 3, 2, 1}, {4, 3});
                    }, 0});
    rows.push_back({"roll_negative_shifts", [=](graph_run& g) {
                        // One shift for each dimension, with both signs present. The support table
                        // shows that every shift has to fit in 16 bits.
                        g.out = node_of(g, OVRA_OP_ROLL, g.in(F32, 9, 5, 3, 2), {9, 5, 3, 2}, {-4, 2, -1, 1});
                    }, 0});
    rows.push_back({"silu_back", [](graph_run& g) {
                        g.out = retag(ovra_add(g.ctx, g.in(F32, 515, 3), g.in(F32, 515, 3)), OVRA_OP_SILU_BACK);
                    }, 1e-10});
    // Pairs with bf16 or i32 on one side; the f32 and f16 pairs are in parity_rows(). A copy from
    // f16 to bf16 is absent because no pipeline serves it and the device refuses the node.
    const ovra_type pairs[][2] = {{F32, BF16}, {BF16, F32}, {BF16, F16}, {F32, I32}, {I32, F32}, {BF16, BF16}, {I32, I32}};
    for (const auto& p : pairs) {
        const ovra_type t = p[0], to = p[1];
        const std::string cn = std::string("cpy_") + ovra_type_name(t) + "_" + ovra_type_name(to);
        rows.push_back({cn + "_contiguous", [=](graph_run& g) {
                            ovra_tensor* d = g.in(to, 600, 2);
                            g.out = ovra_cpy(g.ctx, g.in(t, 600, 2), d);
                            g.read = d;
                        }, 0});
        rows.push_back({cn + "_transposed_into_view", [=](graph_run& g) {
                            ovra_tensor* s = ovra_transpose(g.ctx, g.at(t, misaligned(t), 13, 40, 3));
                            ovra_tensor* d = g.at(to, misaligned(to), 40, 13, 3);
                            g.out = ovra_cpy(g.ctx, s, d);
                            g.read = d->view_src;
                        }, 0});
    }
    return rows;
}

// Squared error divided by the reference's energy. With c = {3, 4} and v = {3, 4.1} this is 0.01 /
// 25 = 4e-4. A reference of zeros returns the plain squared error, which avoids 0 / 0 for silent
// inputs. A NaN in the values makes the result NaN, and that fails the callers' less-than check. v
// must be at least as long as c.
double nmse(const std::vector<float>& v, const std::vector<float>& c) {
    double num = 0, den = 0;
    for (size_t i = 0; i < c.size(); i++) {
        num += (double(v[i]) - c[i]) * (double(v[i]) - c[i]);
        den += double(c[i]) * c[i];
    }
    return den == 0 ? num : num / den;
}

}  // namespace

// Computes three small graphs and prints nothing itself. The parent starts it with the sync logger
// switched on and matches the logged lines, so the node names and their order are part of what it
// checks.
VK_CHILD_CASE(sync_lines) {
    vk_backend vk;
    // Two independent additions, then one that reads both: one barrier.
    compute(vk.backend, [](graph_run& g) {
        ovra_tensor* a = ovra_add(g.ctx, g.in(F32, 64), g.in(F32, 64));
        ovra_set_name(a, "first");
        ovra_tensor* b = ovra_add(g.ctx, g.in(F32, 64), g.in(F32, 64));
        ovra_set_name(b, "second");
        g.out = ovra_set_name(ovra_mul(g.ctx, a, b), "third");
    });
    // A graph with a single node has nothing to wait for, so no barrier line may precede it. The
    // two gated units differ in layout: one reads a separate gate, the other halves one tensor.
    compute(vk.backend, [](graph_run& g) {
        g.out = ovra_set_name(ovra_swiglu_split(g.ctx, g.in(F32, 8), g.in(F32, 8)), "gate");
    });
    compute(vk.backend, [](graph_run& g) { g.out = ovra_set_name(ovra_geglu(g.ctx, g.in(F32, 8)), "halves"); });
    return 0;
}

VK_CHILD_CASE(batches_of_250) {
    vk_backend vk;
    graph_run g;
    ovra_tensor* x = g.in(F32, 16);
    // Every scale reads the result of the one before, which gives exactly 250 nodes numbered 0 to
    // 249. The factor 1 and the 16 elements keep the work tiny, so the node-based rules decide
    // where the batches end.
    for (int i = 0; i < 250; i++) x = ovra_scale(g.ctx, x, 1.0f);
    ovra_build_forward_expand(g.graph, x);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
    fill(g.inputs[0], 1);
    if (ovra_backend_graph_compute_async(vk.backend, g.graph) != OVRA_EXIT_SUCCESS) return 1;
    ovra_backend_synchronize(vk.backend);
    // Prints the first and last node index of each batch. The parent matches this text literally,
    // including the space after each pair, so the format cannot change here alone.
    for (const auto& b : vk.ctx->batches) printf("%d-%d ", b.first, b.second);
    printf("\n");
    return 0;
}

VK_CHILD_CASE(refused_node) {
    vk_backend vk;
    ovra_status st = OVRA_EXIT_SUCCESS;
    // The soft-max record has no offsets: a misaligned source is refused.
    compute(vk.backend, [](graph_run& g) {
        // An offset of one f32 element puts the source 4 bytes into its buffer.
        g.out = ovra_set_name(ovra_soft_max(g.ctx, g.at(F32, 1, 8, 2)), "probs");
    }, &st);
    // compute() returns an empty vector when the graph fails, so the status is the evidence that
    // is passed on. The process still exits with 0, which lets the parent tell a refused graph
    // from a crash.
    printf("status=%d\n", (int)st);
    return 0;
}

// Selections that stop the process: each prints what the test reads.
VK_CHILD_CASE(selection_aborts) {
    vk_backend vk;
    // Selection looks at types and shapes, so descriptors are enough and no buffer is allocated
    // for these tensors.
    ovra_context* c = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* h = ovra_new_tensor_1d(c, F16, 8);
    ovra_tensor* bf = ovra_new_tensor_1d(c, OVRA_TYPE_BF16, 8);
    ovra_tensor* i32 = ovra_new_tensor_2d(c, OVRA_TYPE_I32, 8, 4);
    ovra_tensor* ids = ovra_new_tensor_1d(c, OVRA_TYPE_I32, 2);
    ovra_tensor* rows = ovra_new_tensor_2d(c, F32, 8, 2);
    // The environment variable chooses which of the two calls is meant to stop the process. With
    // it set, the copy lookup comes first; without it, the gather from an i32 table into f32 rows
    // is reached. The line printed after them shows that neither call stopped.
    if (getenv("CPY_F16_BF16")) ovra_vk_select_copy_pipeline(vk.ctx, h, bf, OVRA_TYPE_BF16);
    ovra_vk_op_get_pipeline(vk.ctx, i32, ids, nullptr, rows, OVRA_OP_GET_ROWS);
    printf("returned\n");
    return 0;
}

// One registration pass on the device record with the switches of
// VK_PROFILE set, printing every module name looked up that no module list
// holds.
VK_CHILD_CASE(registration_lookups) {
    // Changes the feature flags of a live device record and does not restore them, so it belongs
    // in a process of its own, where no other case uses the record afterwards.
    vk_backend vk;
    // An exit code of its own, so that a missing device is not mistaken for a finished pass.
    if (vk.backend == nullptr) return 3;
    vk_device_struct& d = *vk.ctx->device;
    const std::string profile = getenv("VK_PROFILE") ? getenv("VK_PROFILE") : "";
    // Every optional ability whose registrations look up modules of their own
    // (the cooperative matrices aside: this build has no modules for them).
    bool* const switches[] = {&d.fp16, &d.bf16, &d.pipeline_robustness, &d.subgroup_basic, &d.subgroup_arithmetic,
                              &d.subgroup_shuffle, &d.subgroup_ballot, &d.subgroup_clustered, &d.subgroup_vote,
                              &d.multi_add, &d.shader_int64, &d.storage_8bit, &d.shader_int16,
                              &d.buffer_device_address, &d.vulkan_memory_model, &d.shader_device_clock,
                              &d.add_rms_fusion, &d.shader_64b_indexing, &d.integer_dot_product,
                              &d.int_dot_signed_accelerated, &d.int_dot_mixed_accelerated,
                              &d.int_dot_unsigned_accelerated, &d.subgroup_size_control,
                              &d.subgroup_require_full_support, &d.mixed_float_dot, &d.ocp_fp4,
                              &d.float_controls_rte_fp16, &d.float_controls_denorm_fp16, &d.xe_flash_attn};
    // "as found" leaves the device's own flags alone, "none" clears them all, and every other
    // profile sets them all. The vendor profiles therefore run with all features on and differ
    // from "all" in the identifiers assigned below.
    if (profile != "as found") {
        for (bool* s : switches) *s = profile != "none";
        // Pins the size range to the device's own subgroup size when the forced flags claim size
        // control.
        if (d.subgroup_size_control) d.subgroup_min_size = d.subgroup_max_size = d.subgroup_size;
    }
    if (profile == "intel") d.vendor_id = 0x8086, d.driver_id = 5;
    if (profile == "amd") d.vendor_id = 0x1002, d.driver_id = 1;
    if (profile == "nvidia") d.vendor_id = 0x10DE;
    if (profile == "qualcomm") d.vendor_id = 0x5143, d.driver_id = 8;
    // A set, because several registrations may look up the same module; each missing name is then
    // printed once.
    std::set<std::string> unlisted;
    ovra_vk_test_unlisted_module_hook = [&](const char* name) { unlisted.insert(name); };
    ovra_vk_load_shaders(vk.ctx->device);
    // The hook refers to the local set by reference, so it has to be cleared before that set goes
    // out of scope.
    ovra_vk_test_unlisted_module_hook = nullptr;
    for (const std::string& n : unlisted) printf("unlisted module %s\n", n.c_str());
    printf("registration pass done\n");
    return 0;
}

VK_CHILD_MAIN();

namespace {

// A layer without its attention: the token embeddings gathered from an f16
// table, the norm, the element-wise nodes, a copy into an f16 cache view, a
// row scatter into another cache, one matrix product and a row sum, all on Vulkan.
ovra_tensor* layer(ovra_context* ops, ovra_cgraph* graph,
                   const std::function<ovra_tensor*(ovra_type, int64_t, int64_t)>& in, ovra_tensor** cache_out) {
    // The callback makes the inputs, which lets a caller place them in a different context from
    // the operator nodes. The order of these eight calls fixes the seeds and must be the same for
    // every graph that is compared.
    ovra_tensor* table = in(F16, 64, 20);
    ovra_tensor* tokens = in(I32, 4, 1);
    ovra_tensor* w = in(F32, 64, 1);
    ovra_tensor* res = in(F32, 64, 4);
    ovra_tensor* cache = in(F16, 64, 8);
    ovra_tensor* kv = in(F16, 64, 16);
    ovra_tensor* slots = in(I64, 4, 1);
    ovra_tensor* proj = in(F32, 64, 16);
    ovra_tensor* x = ovra_rms_norm(ops, ovra_get_rows(ops, table, tokens), 1e-5f);
    ovra_tensor* h = ovra_add(ops, ovra_mul(ops, x, w), res);
    ovra_tensor* m = ovra_scale(ops, ovra_mul(ops, ovra_silu(ops, h), h), 0.5f);
    // A window on rows 2 to 5 of the eight-row cache, so the copy below writes into the middle of
    // an existing tensor.
    ovra_tensor* view = ovra_view_2d(ops, cache, 64, 4, cache->nb[1], 2 * cache->nb[1]);
    ovra_tensor* stored = ovra_cpy(ops, m, view);
    // The returned tensor does not depend on the scatter, so it is added to the graph explicitly;
    // otherwise it would not run. Its effect is visible through cache_out, which hands back the
    // tensor it writes into.
    ovra_build_forward_expand(graph, ovra_set_rows(ops, kv, m, slots));
    *cache_out = kv;
    // Reads the cache rows back through the copy node and not through the view. This makes the
    // write a source of the read, so the two cannot be reordered.
    ovra_tensor* back = ovra_cpy(ops, stored, ovra_new_tensor_2d(ops, F32, 64, 4));
    // The product is 16 x 4 and the row sums are 1 x 4, so the sums are broadcast along dimension
    // 0.
    return ovra_add(ops, ovra_mul_mat(ops, proj, m), ovra_sum_rows(ops, back));
}

}  // namespace

TEST(VkOps, LayerThroughTheSchedulerRunsOnVulkanAndMatchesTheCpu) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    // Set by each call of layer(). After the first one it points into a graph that ends with
    // compute(), which is why the hook copies the values into cpu_cache before the second call
    // sets it anew.
    ovra_tensor* cache = nullptr;
    std::vector<float> cpu_cache;
    const std::vector<float> c = compute(cpu, [&](graph_run& g) {
        g.out = layer(g.ctx, g.graph, [&](ovra_type t, int64_t a, int64_t b) { return g.in(t, a, b); }, &cache);
    }, nullptr, [&](graph_run&) { cpu_cache = read(cache); });

    // Two contexts: the inputs get a Vulkan buffer here, and the operator nodes are left
    // unallocated for the scheduler to place.
    graph_run inputs, ops;
    ovra_tensor* out =
        layer(ops.ctx, ops.graph, [&](ovra_type t, int64_t a, int64_t b) { return inputs.in(t, a, b); }, &cache);
    ovra_build_forward_expand(ops.graph, out);
    inputs.buf = ovra_backend_alloc_ctx_tensors(inputs.ctx, vk.backend);
    ASSERT_NE(inputs.buf, nullptr);
    // The same seeds as in compute(), so that the scheduled graph sees the data of the CPU
    // reference.
    for (size_t i = 0; i < inputs.inputs.size(); i++) fill(inputs.inputs[i], 1234 + (uint32_t)i);
    ovra_backend_t bs[2] = {vk.backend, cpu};
    ovra_backend_sched_t sched = ovra_backend_sched_new(bs, nullptr, 2, 256, false, true);
    ASSERT_TRUE(ovra_backend_sched_alloc_graph(sched, ops.graph));
    int on_vk = 0, on_cpu = 0;
    for (int i = 0; i < ops.graph->n_nodes; i++) {
        ovra_tensor* n = ops.graph->nodes[i];
        ovra_backend_t b = ovra_backend_sched_get_tensor_backend(sched, n);
        (b == cpu ? on_cpu : on_vk)++;
        // Checked node by node so that a failure names the operator that was moved to the CPU.
        EXPECT_EQ(b, vk.backend) << ovra_op_desc(n);
    }
    EXPECT_EQ(on_cpu, 0);
    // The layer has fourteen nodes, the view included. The lower limit keeps the check on on_cpu
    // from passing with a graph that is nearly empty.
    EXPECT_GE(on_vk, 12);
    ASSERT_EQ(ovra_backend_sched_graph_compute(sched, ops.graph), OVRA_EXIT_SUCCESS);
    // Read before the scheduler is freed, because the scheduler allocated the memory of this
    // tensor.
    const std::vector<float> v = read(out);
    ASSERT_EQ(v.size(), c.size());
    EXPECT_LT(nmse(v, c), 1e-10);
    EXPECT_LT(nmse(read(cache), cpu_cache), 1e-10);
    ovra_backend_sched_free(sched);
    ovra_backend_free(cpu);
}

// Runs every builder on the CPU and on Vulkan and compares the outputs in the way the row asks
// for. A row that fails on size ends the whole run, while a row that misses its bound is reported
// and the next one follows.
static void check_parity(const std::vector<parity_row>& rows) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    for (const parity_row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every node of these graphs must be one the device accepts.
        const std::vector<float> c = compute(cpu, row.build);
        const std::vector<float> v = compute(vk.backend, row.build);
        // compute() returns nothing when the device refuses a node or the graph fails, so that
        // case shows up here as a size mismatch.
        ASSERT_EQ(v.size(), c.size());
        if (row.nmse == 0) {
            size_t bad = 0;
            for (size_t i = 0; i < c.size(); i++) {
                // Comparing the bytes tells -0 from +0, which a comparison of values would not.
                // NaNs count as equal whatever their payload, because random blocks can decode to
                // them on both sides.
                if (memcmp(&v[i], &c[i], 4) != 0 && !(std::isnan(v[i]) && std::isnan(c[i]))) bad++;
            }
            EXPECT_EQ(bad, 0u);
        } else {
            EXPECT_LT(nmse(v, c), row.nmse);
        }
    }
    ovra_backend_free(cpu);
}

TEST(VkOps, ParityWithTheCpuBackend) { check_parity(parity_rows()); }

TEST(VkOps, RowsNormsGatedUnitsAndUnaryKindsMatchTheCpu) { check_parity(row_parity_rows()); }

TEST(VkGraph, DependentNodesGetOneBarrier) {
    // The barrier and node lines go to the child's error stream, and the environment variable
    // turns them on. A child process gives each run its own environment.
    const vk_test::child_result r = run_child("sync_lines", {{"OVRA_VK_SYNC_LOGGER", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Node lines follow the barrier that precedes them; gated units name their kind and layout.
    EXPECT_NE(r.err.find("\n0 ADD first\n1 ADD second\nsync\n2 MUL third\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n0 GLU gate SWIGLU split \n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n0 GLU halves GEGLU single \n"), std::string::npos) << r.err;
    // In both gated graphs the only node has no predecessor, so a barrier in front of it would be
    // superfluous.
    EXPECT_EQ(r.err.find("sync\n0 GLU"), std::string::npos) << r.err;
}

TEST(VkGraph, BatchesCloseAtTheNodeLimitAndInTheLastFifth) {
    vk_test::child_result r = run_child("batches_of_250");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The default limit lets a batch grow until its last index is 100 past its first, so the first
    // one holds 101 nodes. The third starts inside the last fifth, the final 50 of 250 nodes.
    EXPECT_NE(r.out.find("\n0-100 101-201 202-249 \n"), std::string::npos) << r.out;
    r = run_child("batches_of_250", {{"OVRA_VK_MAX_NODES_PER_SUBMIT", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With a limit of 1 the batches are pairs, which shows that a batch closes when its last index
    // exceeds its first by the limit, and not when its node count equals it.
    EXPECT_NE(r.out.find("\n0-1 2-3 4-5 "), std::string::npos) << r.out;
    // A limit past 31 bits closes no batch by its count, as the largest 31-bit one.
    for (const char* limit : {"2147483647", "2147483648", "4294967295"}) {
        r = run_child("batches_of_250", {{"OVRA_VK_MAX_NODES_PER_SUBMIT", limit}});
        ASSERT_EQ(r.exit_code, 0) << limit << "\n" << r.err;
        // With the count out of play, the single cut comes from the rule for the last fifth, which
        // begins at node 200; the cut falls after node 201.
        EXPECT_NE(r.out.find("\n0-201 202-249 \n"), std::string::npos) << limit << "\n" << r.out;
    }
    // Serialised batches are waited for, so the almost-ready fence never stays
    // pending and every node of the last fifth is a batch of its own.
    r = run_child("batches_of_250", {{"OVRA_VK_SERIALIZE_SUBMISSIONS", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\n0-100 101-201 202-202 203-203 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 249-249 \n"), std::string::npos) << r.out;
}

TEST(VkGraph, RefusedNodeFailsTheGraph) {
    const vk_test::child_result r = run_child("refused_node");
    // Exit code 0 shows that the refusal was returned as a status and did not stop the process.
    // The error text has to name both the node and its operator.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nstatus=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("no encoder for node probs (SOFT_MAX)"), std::string::npos) << r.err;
}

TEST(VkGraph, FlopThreshold) {
    // A record built without a device: the threshold depends on the total passed in and on the few
    // fields set below.
    vk_device_struct d;
    // A huge total shows the upper limit alone. The next lines cover the other ranges: below 1e9
    // the answer is 0, and 40e9 gives a fortieth, 1e9. For 2e9 a fortieth would be 5e7, but the
    // answer is 1e8.
    EXPECT_EQ(ovra_vk_flops_per_submit(d, UINT64_MAX), 200000000000ull);
    EXPECT_EQ(ovra_vk_flops_per_submit(d, 999999999ull), 0u);
    EXPECT_EQ(ovra_vk_flops_per_submit(d, 2000000000ull), 100000000ull);
    EXPECT_EQ(ovra_vk_flops_per_submit(d, 40000000000ull), 1000000000ull);
    // With this vendor id the upper limit follows the core count: 16 cores give 8e9 and 2 cores
    // give 1e9 in the first architecture, 5e8 for each core. In the second, 16 cores give 32e9, or
    // 2e9 for each.
    d.vendor_id = 0x1002;
    d.shader_core_count = 16;
    d.architecture = AMD_WAVE64;
    EXPECT_EQ(ovra_vk_flops_per_submit(d, UINT64_MAX), 8000000000ull);
    d.architecture = AMD_WAVE32;
    EXPECT_EQ(ovra_vk_flops_per_submit(d, UINT64_MAX), 32000000000ull);
    d.shader_core_count = 2;
    EXPECT_EQ(ovra_vk_flops_per_submit(d, 2000000000ull), 100000000ull);
    d.architecture = AMD_WAVE64;
    EXPECT_EQ(ovra_vk_flops_per_submit(d, 1000000000000ull), 1000000000ull);
}

TEST(VkSupportsOp, Table) {
    // No device is opened. The limits and pipeline slots filled in below are what the answers rest
    // on, so a new row may need another field set first. The tensors are descriptors without
    // memory, which is why one of them can have 2^31 elements.
    vk_device_struct d;
    d.properties.limits.maxStorageBufferRange = 1u << 20;
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
    ovra_context* c = ovra_init({256 * ovra_tensor_overhead(), nullptr, true});
    d.properties.limits.maxComputeWorkGroupCount[0] = 65535;
    ovra_tensor* a = ovra_new_tensor_2d(c, F32, 64, 8);
    ovra_tensor* h = ovra_new_tensor_2d(c, F16, 64, 8);
    ovra_tensor* row = ovra_new_tensor_1d(c, F32, 64);
    ovra_tensor* odd = ovra_new_tensor_1d(c, F32, 48);
    ovra_tensor* bf = ovra_new_tensor_2d(c, OVRA_TYPE_BF16, 64, 8);
    ovra_tensor* q = ovra_new_tensor_2d(c, OVRA_TYPE_Q8_0, 64, 8);
    ovra_tensor* i32 = ovra_new_tensor_2d(c, OVRA_TYPE_I32, 64, 8);
    ovra_tensor* huge = ovra_new_tensor_1d(c, F16, int64_t(1) << 31);
    // 2^18 floats of 4 bytes are 2^20 bytes, the maxStorageBufferRange set above.
    ovra_tensor* range = ovra_new_tensor_1d(c, F32, (1 << 18));     // exactly the range
    ovra_tensor* over = ovra_new_tensor_1d(c, F32, (1 << 18) + 1);  // one element above
    ovra_tensor* base = ovra_new_tensor_1d(c, F32, (1 << 18) + 16);
    // A 64-byte offset is a legal binding offset, so the binding covers exactly the 2^20 bytes of
    // the view.
    ovra_tensor* fits_aligned = ovra_view_1d(c, base, 1 << 18, 64);
    // An offset of 4 bytes is not a multiple of 64. The binding has to start at byte 0 and reach 4
    // bytes further than the view is long, which puts it past the range.
    ovra_tensor* misaligned_full = ovra_view_1d(c, base, 1 << 18, 4);
    // The graph builders refuse such a node: made from a valid one.
    ovra_tensor* not_repeatable = ovra_mul(c, a, row);
    not_repeatable->src[1] = odd;
    ovra_tensor* i32b = ovra_new_tensor_2d(c, OVRA_TYPE_I32, 64, 8);
    ovra_tensor* q8b = ovra_new_tensor_2d(c, OVRA_TYPE_Q8_0, 64, 8);
    ovra_tensor* q8c = ovra_new_tensor_2d(c, OVRA_TYPE_Q8_0, 32, 8);
    ovra_tensor* fp4 = ovra_new_tensor_2d(c, OVRA_TYPE_MXFP4, 64, 8);
    ovra_tensor* fp4b = ovra_new_tensor_2d(c, OVRA_TYPE_MXFP4, 64, 8);
    ovra_tensor* i64 = ovra_new_tensor_2d(c, OVRA_TYPE_I64, 64, 8);
    ovra_tensor* i64b = ovra_new_tensor_2d(c, OVRA_TYPE_I64, 64, 8);
    ovra_tensor* ids = ovra_new_tensor_1d(c, OVRA_TYPE_I32, 5);
    ovra_tensor* ids64 = ovra_new_tensor_1d(c, OVRA_TYPE_I64, 5);
    ovra_tensor* ids64_8 = ovra_new_tensor_1d(c, OVRA_TYPE_I64, 8);
    // Made with valid ids and then given 64-bit ones. The two nodes after it are altered in the
    // same way, each in one property, so every refusal can be traced to that property.
    ovra_tensor* i64_ids = ovra_get_rows(c, h, ids);
    i64_ids->src[1] = ids64;
    ovra_tensor* i32_into_f32 = ovra_get_rows(c, i32, ids);
    i32_into_f32->type = F32;
    ovra_tensor* rows_into_bf16 = ovra_get_rows(c, h, ids);
    rows_into_bf16->type = OVRA_TYPE_BF16;
    ovra_tensor* chans = ovra_new_tensor_4d(c, F32, 4, 2, 6, 1);
    // The strides of 16, 32 and 192 bytes are those of a contiguous 4 x 2 x 6 f32 tensor. The
    // offset of 4 bytes is the one thing that sets it apart from the accepted case.
    ovra_tensor* chans_view = ovra_view_4d(c, base, 4, 2, 6, 1, 16, 32, 192, 4);
    ovra_tensor* zero_groups = ovra_group_norm(c, chans, 3, 1e-6f);
    zero_groups->op_params[0] = 0;
    ovra_tensor* bad_glu = ovra_swiglu(c, a);
    // One past the last valid kind, the smallest value that has to be refused.
    bad_glu->op_params[0] = OVRA_GLU_OP_COUNT;
    ovra_tensor* bad_unary = ovra_silu(c, a);
    bad_unary->op_params[0] = OVRA_UNARY_OP_COUNT;
    ovra_tensor* a2 = ovra_new_tensor_2d(c, F32, 64, 8);
    ovra_tensor* mixed_glu = ovra_swiglu_split(c, a, a2);
    mixed_glu->src[1] = h;
    // The scale supplies a node of the right shape and is then turned into a roll. The shifts
    // chosen are the ends of the signed 16-bit range, and the second node goes one below that
    // range.
    ovra_tensor* roll_max = ovra_scale(c, a, 1.0f);
    roll_max->op = OVRA_OP_ROLL;
    roll_max->op_params[0] = 32767;
    roll_max->op_params[1] = -32768;
    ovra_tensor* roll_over = ovra_scale(c, a, 1.0f);
    roll_over->op = OVRA_OP_ROLL;
    roll_over->op_params[2] = -32769;
    // Slots whose presence the answers depend on.
    d.pipeline_get_rows_f32[OVRA_TYPE_F16] = std::make_shared<vk_pipeline_struct>();
    // An empty pipeline object is enough, because the answer depends on the slot being filled.
    // This slot serves the accepted row below that scatters f32 rows into f16 with i64 ids; the
    // slot for q8_0 stays empty and that row is refused.
    d.pipeline_set_rows[1][0][OVRA_TYPE_F16] = std::make_shared<vk_pipeline_struct>();
    const struct {
        const char* name;
        ovra_tensor* node;
        bool expected;
    } rows[] = {
        {"add f32", ovra_add(c, a, a), true},
        {"add f16+f32 broadcast row", ovra_add(c, h, row), true},
        {"mul not repeatable", not_repeatable, false},
        {"add bf16", ovra_add(c, bf, bf), true},
        {"add bf16 and f16", ovra_add(c, bf, h), false},
        {"add i32", ovra_add(c, i32, i32), false},
        {"cpy f32 to f16", ovra_cpy(c, a, h), true},
        {"cpy f32 to q8_0", ovra_cpy(c, a, q), false},
        {"cpy f32 to bf16", ovra_cpy(c, a, bf), true},
        {"cpy f16 to bf16 (no pipeline)", ovra_cpy(c, h, bf), false},
        {"cpy i64 to i64 (8-byte words)", ovra_cpy(c, i64, i64b), false},
        {"cpy i32 to i32", ovra_cpy(c, i32, i32b), true},
        {"cpy q8_0 to q8_0, packed", ovra_cpy(c, q, q8b), true},
        {"cpy q8_0 to q8_0, strided source", ovra_cpy(c, ovra_view_2d(c, q, 32, 8, q->nb[1], 0), q8c), false},
        {"cpy mxfp4 to mxfp4 (17-byte blocks)", ovra_cpy(c, fp4, fp4b), false},
        {"get_rows f16 table into f32", ovra_get_rows(c, h, ids), true},
        {"get_rows bf16 table, no slot", ovra_get_rows(c, bf, ids), false},
        {"get_rows with i64 ids", i64_ids, false},
        {"get_rows i32 table into f32", i32_into_f32, false},
        {"get_rows into bf16", rows_into_bf16, false},
        {"set_rows f32 into f16 with i64 ids", ovra_set_rows(c, h, a, ids64_8), true},
        {"set_rows into q8_0, no slot", ovra_set_rows(c, q, a, ids64_8), false},
        {"set_rows from bf16", ovra_set_rows(c, h, bf, ids64_8), false},
        {"group_norm", ovra_group_norm(c, chans, 3, 1e-6f), true},
        {"group_norm of 0 groups", zero_groups, false},
        {"group_norm with groups that split channels", ovra_group_norm(c, chans, 4, 1e-6f), false},
        {"group_norm of a misaligned view", ovra_group_norm(c, chans_view, 3, 1e-6f), false},
        {"glu of an unknown kind", bad_glu, false},
        {"roll by 32767", roll_max, true},
        {"roll by -32769 (does not fit 16 bits)", roll_over, false},
        {"swiglu f16", ovra_swiglu(c, h), true},
        {"swiglu with a separate gate", ovra_swiglu_split(c, a, a2), true},
        {"swiglu of mixed types", mixed_glu, false},
        {"cont of a transpose", ovra_cont(c, ovra_transpose(c, a)), true},
        {"scale f16", ovra_scale(c, h, 2.0f), true},
        {"silu f32", ovra_silu(c, a), true},
        {"gelu f32", ovra_gelu(c, a), true},
        {"unary of an unknown kind", bad_unary, false},
        {"soft_max", ovra_soft_max(c, a), true},
        {"soft_max of a misaligned view", ovra_soft_max(c, ovra_view_2d(c, base, 8, 2, 32, 4)), false},
        {"rms_norm", ovra_rms_norm(c, a, 1e-5f), true},
        {"rms_norm f16", ovra_rms_norm(c, h, 1e-5f), false},
        {"view", ovra_view_1d(c, a, 8, 0), true},
        {"2^31 elements", ovra_scale(c, huge, 2.0f), false},
        {"binding at the range", ovra_scale(c, range, 2.0f), true},
        {"binding above the range", ovra_scale(c, over, 2.0f), false},
        {"aligned view at the range", ovra_scale(c, fits_aligned, 2.0f), true},
        {"misaligned view past the range", ovra_scale(c, misaligned_full, 2.0f), false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), r.expected) << r.name;
    }
    // Within the binding range but past the largest buffer.
    d.max_buffer_size = 1u << 19;
    // 2^18 f16 elements are 512 KiB, exactly the buffer size just set, and one more element
    // exceeds it. The limit is lowered after the table has run, because accepted rows there use
    // tensors of 1 MiB.
    EXPECT_TRUE(ovra_vk_device_supports_op(d, ovra_scale(c, ovra_new_tensor_1d(c, F16, 1 << 18), 2.0f)));
    EXPECT_FALSE(ovra_vk_device_supports_op(d, ovra_scale(c, ovra_new_tensor_1d(c, F16, (1 << 18) + 1), 2.0f)));
    ovra_free(c);
}

// Which large nodes stay on a device with and without 64-bit indexing (range 16 MiB here, buffers of 8 GiB).
TEST(VkSupportsOp, LargeOperands) {
    // As in the table above, no device is opened and no tensor has memory, so sizes of several GiB
    // cost nothing. Each node is judged by the device record alone.
    vk_device_struct d;
    d.properties.limits.maxStorageBufferRange = 1u << 24;
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
    d.properties.limits.maxComputeWorkGroupCount[0] = d.properties.limits.maxComputeWorkGroupCount[1] =
        d.properties.limits.maxComputeWorkGroupCount[2] = 65535;
    d.max_buffer_size = 8ull << 30;
    d.pipeline_get_rows_f32[OVRA_TYPE_Q4_0] = std::make_shared<vk_pipeline_struct>();
    ovra_context* c = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    // A block-type embedding of 2^31 elements (1.1 GiB) and a cache of 3 GiB.
    ovra_tensor* table = ovra_new_tensor_2d(c, OVRA_TYPE_Q4_0, 8192, 262144);
    ovra_tensor* rows = ovra_get_rows(c, table, ovra_new_tensor_1d(c, OVRA_TYPE_I32, 4));
    // 65536 x 24576 elements of 2 bytes, which is 3 GiB.
    ovra_tensor* cache = ovra_new_tensor_2d(c, F16, 1 << 16, 3 << 13);
    ovra_tensor* cache_add = ovra_add(c, cache, ovra_new_tensor_1d(c, F16, 1 << 16));
    // Four rows of 128 KiB each, starting at row 1000. The whole cache is far past the range, but
    // the 512 KiB that the view covers are not, so a node that uses the view is judged by the
    // view's size.
    ovra_tensor* cache_view = ovra_view_2d(c, cache, 1 << 16, 4, cache->nb[1], cache->nb[1] * 1000);
    ovra_tensor* view_scale = ovra_scale(c, cache_view, 0.5f);
    // An im2col whose result (36 MiB) is past the range; its 8 MiB image is not.
    ovra_tensor* kernel = ovra_new_tensor_4d(c, F16, 3, 3, 16, 64);
    ovra_tensor* image = ovra_new_tensor_4d(c, F32, 512, 256, 16, 1);
    // Each of the 512 x 256 positions yields 3 * 3 * 16 = 144 values of 2 bytes, 36 MiB in total.
    // The result can be written through a buffer address, so 64-bit integers and addresses suffice
    // for this node.
    ovra_tensor* cols = ovra_im2col(c, kernel, image, 1, 1, 1, 1, 1, 1, true, F16);
    // The other way round: a 32 MiB image past the range, read through its binding, and a 256 KiB result.
    ovra_tensor* wide = ovra_new_tensor_4d(c, F32, 1024, 1024, 8, 1);
    // A stride of 8 leaves 128 x 128 positions of 8 values, 256 KiB. Here the source is what
    // exceeds the range, and buffer addresses do not help, as the expected answers below show.
    ovra_tensor* strided = ovra_im2col(c, ovra_new_tensor_4d(c, F16, 1, 1, 8, 4), wide, 8, 8, 0, 0, 1, 1, true, F16);
    // Past the largest buffer, and a result of 2^31 elements.
    ovra_tensor* too_big = ovra_scale(c, ovra_new_tensor_1d(c, F32, 3ll << 30), 2.0f);
    ovra_tensor* flat = ovra_scale(c, ovra_new_tensor_1d(c, F16, 1ll << 31), 2.0f);
    // One element fewer than the tensor above, to place the limit between 2^31 - 1 and 2^31
    // results.
    ovra_tensor* below = ovra_scale(c, ovra_new_tensor_1d(c, F16, (1ll << 31) - 1), 2.0f);
    const struct {
        const char* name;
        ovra_tensor* node;
        bool plain, int64_bda, indexing_64b;
    } rows_[] = {
        {"get_rows of a 2^31-element table", rows, false, false, true},
        {"add over a 3 GiB cache", cache_add, false, false, true},
        {"a small view of the cache", cache_view, true, true, true},
        {"scale of that view", view_scale, true, true, true},
        {"im2col past the range", cols, false, true, true},
        {"im2col of an image past the range", strided, false, false, true},
        {"past the largest buffer", too_big, false, false, false},
        {"2^31 results split by fast division", flat, false, false, false},
        {"2^31 - 1 results", below, false, false, true},
    };
    for (const auto& r : rows_) {
        // Every row is asked three times: with none of the features, with integers and addresses,
        // and with 64-bit indexing alone. The flags are set anew before each question, so no
        // answer depends on the previous one.
        d.shader_64b_indexing = d.shader_int64 = d.buffer_device_address = false;
        EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), r.plain) << r.name;
        d.shader_int64 = d.buffer_device_address = true;
        EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), r.int64_bda) << r.name << " (64-bit integers, addresses)";
        d.shader_int64 = d.buffer_device_address = false;
        d.shader_64b_indexing = true;
        EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), r.indexing_64b) << r.name << " (64-bit indexing)";
    }
    // A dispatch with a binding past the range takes the 64-bit-indexing variant where there is one.
    vk_pipeline p = std::make_shared<vk_pipeline_struct>(), v = std::make_shared<vk_pipeline_struct>();
    v->is_64b_indexing = true;
    p->next_64b = v;
    // The first list has one binding of exactly the range. The second has a small binding followed
    // by one a single byte too long, which shows that one oversized binding is enough, wherever it
    // stands.
    const std::vector<vk_buffer_range> small = {{nullptr, 0, 1u << 24}}, large = {{nullptr, 0, 64}, {nullptr, 0, (1u << 24) + 1}};
    EXPECT_EQ(ovra_vk_indexing_variant(d, p, small), p);
    EXPECT_EQ(ovra_vk_indexing_variant(d, p, large), v);
    // A pipeline that is already the variant is returned as it is. The cases after it cover a
    // pipeline without a variant and a device without the feature; both keep the original.
    EXPECT_EQ(ovra_vk_indexing_variant(d, v, large), v);
    p->next_64b = nullptr;
    EXPECT_EQ(ovra_vk_indexing_variant(d, p, large), p);
    p->next_64b = v;
    d.shader_64b_indexing = false;
    EXPECT_EQ(ovra_vk_indexing_variant(d, p, large), p);
    // The im2col shader indexes its image in 32 bits: an image of 2^32 elements is refused even where
    // buffers of 64 GiB and 64-bit indexing would hold it.
    d.max_buffer_size = 64ull << 30;
    d.shader_int64 = d.buffer_device_address = d.shader_64b_indexing = true;
    // 65536 x 65535 stays below 2^32 elements and 65536 x 65536 is exactly 2^32. The stride of 64
    // keeps the result small, so the image is what decides.
    for (int64_t h : {65535, 65536}) {
        ovra_tensor* img = ovra_new_tensor_4d(c, F32, 65536, h, 1, 1);
        ovra_tensor* col = ovra_im2col(c, ovra_new_tensor_4d(c, F16, 1, 1, 1, 1), img, 64, 64, 0, 0, 1, 1, true, F16);
        EXPECT_EQ(ovra_vk_device_supports_op(d, col), h == 65535) << h << " rows";
    }
    ovra_free(c);
}

TEST(VkSupportsOp, OffloadBatchSize) {
    // The batch size is computed from the node alone, so the first half uses descriptors without a
    // backend.
    ovra_context* c = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* w = ovra_new_tensor_2d(c, F32, 16, 16);
    // A product counts the rows of its second operand, a gather counts as 0 however many ids it
    // has, and an element-wise node counts all rows of the result: 5 * 6 = 30.
    EXPECT_EQ(ovra_vk_offload_batch_size(ovra_mul_mat(c, w, ovra_new_tensor_2d(c, F32, 16, 31))), 31);
    EXPECT_EQ(ovra_vk_offload_batch_size(ovra_get_rows(c, w, ovra_new_tensor_1d(c, OVRA_TYPE_I32, 40))), 0);
    EXPECT_EQ(ovra_vk_offload_batch_size(ovra_add(c, ovra_new_tensor_3d(c, F32, 4, 5, 6), ovra_new_tensor_1d(c, F32, 4))),
              30);
    ovra_free(c);
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_context* c2 = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* w2 = ovra_new_tensor_2d(c2, F32, 16, 16);
    // The backend takes an operation over from a batch of 32 upwards; 31 is the largest size it
    // declines.
    EXPECT_FALSE(ovra_backend_offload_op(vk.backend, ovra_mul_mat(c2, w2, ovra_new_tensor_2d(c2, F32, 16, 31))));
    EXPECT_TRUE(ovra_backend_offload_op(vk.backend, ovra_mul_mat(c2, w2, ovra_new_tensor_2d(c2, F32, 16, 32))));
    ovra_free(c2);
}

TEST(VkOps, SplitOf512) {
    typedef std::array<uint32_t, 3> e;
    // Each step rounds up, so the product covers at least the requested count. 300000 lies between
    // one and two times 512 * 512, which gives 2 in the third dimension, and 600 gives 2 in the
    // second.
    EXPECT_EQ(ovra_vk_split_512(300000), (e{512, 512, 2}));
    EXPECT_EQ(ovra_vk_split_512(262145), (e{512, 512, 2}));
    EXPECT_EQ(ovra_vk_split_512(262144), (e{512, 512, 1}));
    EXPECT_EQ(ovra_vk_split_512(600), (e{512, 2, 1}));
    EXPECT_EQ(ovra_vk_split_512(512), (e{512, 1, 1}));
    EXPECT_EQ(ovra_vk_split_512(7), (e{7, 1, 1}));
}

TEST(VkGraph, TrailingViewsAndEmptyGraphs) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    // The last real node closes the batch, the views after it record nothing.
    std::vector<float> v = compute(vk.backend, [](graph_run& g) {
        ovra_tensor* s = ovra_scale(g.ctx, g.in(F32, 8, 2), 2.0f);
        // A reshape and a transpose after the scale, so the graph has three nodes and only the
        // first one does any work.
        g.out = ovra_transpose(g.ctx, ovra_reshape_2d(g.ctx, s, 4, 4));
    });
    EXPECT_EQ(v.size(), 16u);
    ASSERT_EQ(vk.ctx->batches.size(), 1u);
    // The batch list names node 0 alone, although two more nodes follow it.
    EXPECT_EQ(vk.ctx->batches[0], std::make_pair(0, 0));
    // A graph without nodes, computed on the same backend. The previous run left one batch behind,
    // so the empty list afterwards shows that the records are reset for every graph and not just
    // appended to.
    graph_run g;
    ASSERT_EQ(ovra_backend_graph_compute_async(vk.backend, g.graph), OVRA_EXIT_SUCCESS);
    ovra_backend_synchronize(vk.backend);
    EXPECT_TRUE(vk.ctx->batches.empty());
    EXPECT_EQ(vk.ctx->last_total_flops, 0u);
}

TEST(VkOps, IdsOutsideTheRowsWriteNothingAndReadZeros) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    graph_run g;
    // Destinations are the first six of eight rows; rows 6 and 7 stand for
    // whatever follows a tensor in its buffer.
    ovra_tensor* scatter_base = g.in(F32, 4, 8);
    ovra_tensor* scatter_dst = ovra_view_2d(g.ctx, scatter_base, 4, 6, scatter_base->nb[1], 0);
    ovra_tensor* grad_base = g.in(F32, 4, 8);
    ovra_tensor* grad_dst = ovra_view_2d(g.ctx, grad_base, 4, 6, grad_base->nb[1], 0);
    ovra_tensor* rows = g.in(F32, 4, 2);
    ovra_tensor* ids32 = g.in(I32, 2);
    ovra_tensor* ids64 = g.in(I64, 2);
    ovra_tensor* table = g.in(F32, 4, 6);
    ovra_tensor* gather_ids = g.in(I32, 3);
    ovra_tensor* set = ovra_set_rows(g.ctx, scatter_dst, rows, ids64);
    // The operator has no builder, so the node is assembled by hand: the gradients are source 0
    // and the ids source 1. The result is copied into a view that has spare rows behind it.
    ovra_tensor* back = ovra_new_tensor_2d(g.ctx, F32, 4, 6);
    back->op = OVRA_OP_GET_ROWS_BACK;
    back->src[0] = rows;
    back->src[1] = ids32;
    ovra_tensor* back_into = ovra_cpy(g.ctx, back, grad_dst);
    ovra_tensor* gathered = ovra_get_rows(g.ctx, table, gather_ids);
    // The three results do not depend on each other, so each is added to the graph separately.
    ovra_build_forward_expand(g.graph, set);
    ovra_build_forward_expand(g.graph, back_into);
    ovra_build_forward_expand(g.graph, gathered);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
    ASSERT_NE(g.buf, nullptr);
    // Ones in the destination make both kinds of change visible: a row that was written and a row
    // that was cleared.
    std::vector<float> ones(32, 1.0f), vals = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<float> tab(24);
    for (int i = 0; i < 24; i++) tab[i] = (float)(i + 1);
    ovra_backend_tensor_set(scatter_base, ones.data(), 0, 128);
    ovra_backend_tensor_set(grad_base, ones.data(), 0, 128);
    ovra_backend_tensor_set(rows, vals.data(), 0, 32);
    ovra_backend_tensor_set(table, tab.data(), 0, 96);
    // Id 6 is the first row after the six of the destination view. An unchecked write would land
    // in row 6 of the base, which is inspected at the end.
    const int64_t i64[2] = {2, 6};
    const int32_t i32[2] = {1, 9};
    // One valid id, a negative one, and one equal to the row count of the table.
    const int32_t gi[3] = {2, -1, 6};
    ovra_backend_tensor_set(ids64, i64, 0, sizeof(i64));
    ovra_backend_tensor_set(ids32, i32, 0, sizeof(i32));
    ovra_backend_tensor_set(gather_ids, gi, 0, sizeof(gi));
    ASSERT_EQ(ovra_backend_graph_compute_async(vk.backend, g.graph), OVRA_EXIT_SUCCESS);
    ovra_backend_synchronize(vk.backend);

    const std::vector<float> s = read(scatter_base), b = read(grad_base), r = read(gathered);
    for (int c = 0; c < 4; c++) {
        // Row 2 gets the first source row, the values 1 to 4. The second source row, 5 to 8,
        // belongs to the bad id and must not appear.
        EXPECT_EQ(s[2 * 4 + c], vals[c]);  // the row the good id names
        EXPECT_EQ(b[1 * 4 + c], vals[c]);
        EXPECT_EQ(b[0 * 4 + c], 0.0f);  // the gradient's other rows are sums of nothing
        EXPECT_EQ(r[0 * 4 + c], tab[2 * 4 + c]);
        EXPECT_EQ(r[1 * 4 + c], 0.0f);
        EXPECT_EQ(r[2 * 4 + c], 0.0f);
    }
    for (int i = 6 * 4; i < 32; i++) {
        EXPECT_EQ(s[i], 1.0f) << i;
        EXPECT_EQ(b[i], 1.0f) << i;
    }
}

TEST(VkOps, RowsPastTheWorkgroupLimitsAreAllComputed) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    // Points into the device's own limits and is captured by the builders, one of which reads it
    // again when it runs. The backend opened here therefore has to stay alive until check_parity()
    // is done.
    const uint32_t* max_wg = vk.ctx->device->properties.limits.maxComputeWorkGroupCount;
    // One more than a workgroup limit, so a dispatch with one workgroup for each row would not be
    // allowed and the work has to be divided in another way.
    const int64_t r1 = (int64_t)max_wg[1] + 1, r2 = (int64_t)max_wg[2] + 1;
    ovra_backend_t cpu = ovra_backend_cpu_init();
    const std::vector<parity_row> rows = {
        {"rms_norm_rows_in_y", [=](graph_run& g) { g.out = ovra_rms_norm(g.ctx, g.in(F32, 8, 1, r1), 1e-5f); }, 1e-10},
        {"rms_norm_rows_in_z", [=](graph_run& g) { g.out = ovra_rms_norm(g.ctx, g.in(F32, 8, 1, 1, r2), 1e-5f); },
         1e-10},
        {"rms_norm_rows_in_x", [=](graph_run& g) {
             g.out = ovra_rms_norm(g.ctx, g.in(F32, 8, (int64_t)max_wg[0] + 1), 1e-5f);
         }, 1e-10},
        {"get_rows_ids_in_y", [=](graph_run& g) { g.out = ovra_get_rows(g.ctx, g.in(F32, 4, 16), g.in(I32, r1)); }, 0},
    };
    ovra_backend_free(cpu);
    check_parity(rows);
}

TEST(VkPipelines, EveryRegisteredPipelineCompiles) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    const vk_device& d = vk.ctx->device;
    std::vector<vk_pipeline> all;
    // With a vector attached, the pass hands back every pipeline that the registration touches.
    // The loop below goes through that vector, so nothing has to be listed by hand.
    vk_shader_load_pass pass;
    pass.registered = &all;
    {
        // The lock covers the registration. The block ends before the compile loop calls
        // ovra_vk_load_shaders() on the same device.
        std::lock_guard<std::mutex> lock(d->compile_mutex);
        ovra_vk_register_op_pipelines(*d, pass);
    }
    std::set<std::string> names;
    for (const vk_pipeline& p : all) {
        names.insert(p->name);
        // Pipelines that are already compiled are left alone; the others are compiled one at a
        // time, so that a failure names the pipeline.
        if (!p->compiled) ovra_vk_load_shaders(d, p);
        EXPECT_TRUE(p->compiled) << p->name;
    }
    for (const char* n : {"get_rows_bf16_f32", "get_rows_i32", "get_rows_back_f32", "set_rows_f16_bf16_i64",
                          "rms_norm_mul_bf16_512", "rms_norm_f32_128", "group_norm_f32", "swiglu_clamp_bf16",
                          "xielu_bf16", "leaky_relu_f16", "cpy_transpose_02_16", "contig_cpy_i32_f32",
                          "add_bf16_bf16_bf16_norepeat", "acc_f32", "set_f32", "add_id_f32", "pad_f32", "tri_16",
                          "concat_transpose_i16", "concat_i64", "upscale_f32", "fill_f16", "arange_f32",
                          "gelu_mul_b_bf16_norepeat", "softplus_mul_f16", "silu_back_f32"}) {
        // A sample of names over the operator families. It guards against a registration that was
        // dropped altogether, which the loop above could not notice.
        EXPECT_EQ(names.count(n), 1u) << n;
    }
    // Modules that need a device feature are registered only with it.
    EXPECT_EQ(names.count("sleep"), d->shader_device_clock ? 1u : 0u);
    EXPECT_EQ(names.count("concat_i8"), d->storage_8bit ? 1u : 0u);
    // Compares the two pointers: both slots share one pipeline object and do not hold two built
    // from the same module.
    EXPECT_EQ(d->pipeline_tri[2], d->pipeline_tri[1]);
}

// A lookup that misses registers nothing, and the node falls back to the CPU
// unnoticed: every name looked up must be in the module list.
TEST(VkPipelines, EveryRegistrationLookupFindsItsModule) {
    // Each profile gets its own process, because the child overwrites the device's feature flags.
    // The names must match the strings that the child compares with.
    for (const char* profile : {"as found", "none", "all", "intel", "amd", "nvidia", "qualcomm"}) {
        SCOPED_TRACE(profile);
        const vk_test::child_result r = run_child("registration_lookups", {{"VK_PROFILE", profile}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("registration pass done"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("unlisted module"), std::string::npos) << r.out;
    }
}

// The gathers by source type, each under the name that its module carries.
TEST(VkPipelines, GathersOfEverySourceTypeWithAModule) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    const vk_device_struct& d = *vk.ctx->device;
    const struct {
        ovra_type type;
        const char* f16;
        const char* f32;
    } listed[] = {
        {F32, "get_rows_f32", "get_rows_f32_f32"},
        {F16, "get_rows_f16", "get_rows_f16_f32"},
        {BF16, "get_rows_bf16", "get_rows_bf16_f32"},
        {OVRA_TYPE_Q1_0, "get_rows_q1_0", "get_rows_q1_0_f32"},
        {OVRA_TYPE_Q2_0, "get_rows_q2_0", "get_rows_q2_0_f32"},
        {OVRA_TYPE_Q4_0, "get_rows_q4_0", "get_rows_q4_0_f32"},
        {OVRA_TYPE_Q4_1, "get_rows_q4_1", "get_rows_q4_1_f32"},
        {OVRA_TYPE_Q5_0, "get_rows_q5_0", "get_rows_q5_0_f32"},
        {OVRA_TYPE_Q5_1, "get_rows_q5_1", "get_rows_q5_1_f32"},
        {OVRA_TYPE_Q8_0, "get_rows_q8_0", "get_rows_q8_0_f32"},
        {OVRA_TYPE_Q2_K, "get_rows_q2_k", "get_rows_q2_k_f32"},
        {OVRA_TYPE_Q3_K, "get_rows_q3_k", "get_rows_q3_k_f32"},
        {OVRA_TYPE_Q4_K, "get_rows_q4_k", "get_rows_q4_k_f32"},
        {OVRA_TYPE_Q5_K, "get_rows_q5_k", "get_rows_q5_k_f32"},
        {OVRA_TYPE_Q6_K, "get_rows_q6_k", "get_rows_q6_k_f32"},
        {OVRA_TYPE_TQ1_0, "get_rows_tq1_0", "get_rows_tq1_0_f32"},
        {OVRA_TYPE_TQ2_0, "get_rows_tq2_0", "get_rows_tq2_0_f32"},
        {OVRA_TYPE_IQ1_S, "get_rows_iq1_s", "get_rows_iq1_s_f32"},
        {OVRA_TYPE_IQ1_M, "get_rows_iq1_m", "get_rows_iq1_m_f32"},
        {OVRA_TYPE_IQ2_XXS, "get_rows_iq2_xxs", "get_rows_iq2_xxs_f32"},
        {OVRA_TYPE_IQ2_XS, "get_rows_iq2_xs", "get_rows_iq2_xs_f32"},
        {OVRA_TYPE_IQ2_S, "get_rows_iq2_s", "get_rows_iq2_s_f32"},
        {OVRA_TYPE_IQ3_XXS, "get_rows_iq3_xxs", "get_rows_iq3_xxs_f32"},
        {OVRA_TYPE_IQ3_S, "get_rows_iq3_s", "get_rows_iq3_s_f32"},
        {OVRA_TYPE_IQ4_XS, "get_rows_iq4_xs", "get_rows_iq4_xs_f32"},
        {OVRA_TYPE_IQ4_NL, "get_rows_iq4_nl", "get_rows_iq4_nl_f32"},
        {OVRA_TYPE_MXFP4, "get_rows_mxfp4", "get_rows_mxfp4_f32"},
        {OVRA_TYPE_NVFP4, "get_rows_nvfp4", "get_rows_nvfp4_f32"},
        {I32, "get_rows_i32", nullptr},
    };
    EXPECT_EQ(ovra_vk_module_type_name(OVRA_TYPE_Q4_K), "q4_k");
    ASSERT_STREQ(ovra_backend_name(vk.backend), "Vulkan0");
    ovra_context* c = ovra_init({4 * OVRA_TYPE_COUNT * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* ids = ovra_new_tensor_1d(c, I32, 9);
    std::set<int> with_gather;
    for (const auto& l : listed) {
        SCOPED_TRACE(ovra_type_name(l.type));
        // Remembers the listed types, so that the second loop can demand the opposite of all the
        // others.
        with_gather.insert(l.type);
        // The three float types are dispatched in groups of 512 elements, the block types and i32
        // in groups of 1024. A wrong value would make the dispatch cover too few or too many
        // elements.
        const uint32_t denom = l.type == F32 || l.type == F16 || l.type == BF16 ? 512 : 1024;
        for (int f32 = 0; f32 < 2; f32++) {
            const vk_pipeline& p = f32 ? d.pipeline_get_rows_f32[l.type] : d.pipeline_get_rows[l.type];
            const char* name = f32 ? l.f32 : l.f16;
            if (name == nullptr) {
                // A null name in the table says that this variant must not exist: an i32 table is
                // gathered into i32 and has no f32 form.
                EXPECT_FALSE(p);
                continue;
            }
            ASSERT_TRUE(p && p->registered) << name;
            EXPECT_EQ(p->name, name);
            EXPECT_EQ(p->wg_denoms[0], denom) << name;
            // The pipeline's name and the module's name are the same string, so a lookup by that
            // name must find a module that holds code.
            const ovra_vk_shader_module* m = ovra_vk_find_shader_module(name);
            ASSERT_NE(m, nullptr) << name;
            EXPECT_NE(m->words, nullptr) << name;
        }
        // What the scheduler asks: a {256, 9} table gathered into f32.
        ovra_tensor* table = ovra_new_tensor_2d(c, l.type, 256, 9);
        ovra_tensor* node = ovra_get_rows(c, table, ids);
        if (l.type == I32) node->type = I32;
        EXPECT_TRUE(ovra_backend_supports_op(vk.backend, node));
    }
    // The rest have no gather: empty slots, and such nodes are refused.
    for (int t = 0; t < OVRA_TYPE_COUNT; t++) {
        if (with_gather.count(t)) continue;
        SCOPED_TRACE(t);
        // An empty slot and a refusal by the support answer have to go together. If a slot is
        // filled for a new type, that type has to move into the table above.
        EXPECT_FALSE(d.pipeline_get_rows[t]);
        EXPECT_FALSE(d.pipeline_get_rows_f32[t]);
        if (ovra_type_size((ovra_type)t) == 0) continue;  // removed ids
        EXPECT_FALSE(ovra_backend_supports_op(vk.backend, ovra_get_rows(c, ovra_new_tensor_2d(c, (ovra_type)t, 256, 9), ids)))
            << ovra_type_name((ovra_type)t);
    }
    ovra_free(c);
}

namespace {

// Records one dispatch of `pipeline` through the element-wise encoder with the
// standard binary record of (a, b, out) and returns `out`, the way the fused
// encoders of other files call it.
std::vector<float> dispatch_binary(vk_backend& vk, graph_run& g, ovra_tensor* a, ovra_tensor* b, ovra_tensor* out,
                                   ovra_op op, const vk_pipeline& pipeline, float param1 = 0) {
    // Allocates and fills with the seeds that compute() uses, so its result can be compared with a
    // CPU reference whose inputs were made in the same order. `out` must not be made with in(), or
    // it would be filled too.
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
    if (g.buf == nullptr) return {};
    for (size_t i = 0; i < g.inputs.size(); i++) fill(g.inputs[i], 1234 + (uint32_t)i);
    vk_op_binary_push_constants pc = ovra_vk_binary_push_constants_init(a, b, out);
    // Carries the epsilon for the norm pipelines; the activation pipelines leave it at 0.
    pc.param1 = param1;
    vk_context c = ovra_vk_get_compute_ctx(vk.ctx);
    // Passing a pipeline overrides the selection by operator and types, which would not return a
    // fused one. The operator is still passed along with it.
    ovra_vk_op_f32_binary(vk.ctx, *c, a, b, nullptr, nullptr, out, op, pc, pipeline);
    // Submits the recorded work and waits for it. The cleanup and the read both rely on the device
    // having finished.
    ovra_vk_synchronize(vk.ctx);
    ovra_vk_graph_cleanup(vk.ctx);
    return read(out);
}

// Index of a type in the fused pipeline tables: f32, f16, then bf16. Any other type would also
// give 2, so callers pass these three.
int type_index(ovra_type t) { return t == F32 ? 0 : t == F16 ? 1 : 2; }

}  // namespace

TEST(VkOps, FusedPipelinesThroughTheElementWiseEncoder) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    vk_device_struct& d = *vk.ctx->device;
    ovra_backend_t cpu = ovra_backend_cpu_init();
    const struct {
        const char* name;
        ovra_unary_op act;
        // Indexed by type, then by whether both operands have the same shape, then by which
        // operand goes through the activation.
        vk_pipeline (*slots)[2][2];
    } stems[] = {{"gelu", OVRA_UNARY_OP_GELU, d.pipeline_gelu_mul},
                 {"sigmoid", OVRA_UNARY_OP_SIGMOID, d.pipeline_sigmoid_mul},
                 {"silu", OVRA_UNARY_OP_SILU, d.pipeline_silu_mul},
                 {"softplus", OVRA_UNARY_OP_SOFTPLUS, d.pipeline_softplus_mul}};
    for (const auto& st : stems) {
        for (ovra_type t : {F32, F16, BF16}) {
            for (int on_b = 0; on_b < 2; on_b++) {
                for (int rep = 0; rep < 2; rep++) {
                    SCOPED_TRACE(std::string(st.name) + " " + ovra_type_name(t) + (on_b ? " on b" : "") +
                                 (rep ? " norepeat" : " repeated"));
                    // B is the activation's input when op_on_b, else the other factor.
                    auto build = [&](graph_run& g, ovra_tensor** a, ovra_tensor** b) {
                        *a = g.in(t, 37, 4, 3);
                        *b = rep ? g.in(t, 37, 4, 3) : g.in(t, 37, 1, 3);
                    };
                    // The reference is two separate nodes, the activation and the multiplication.
                    // The fused pipeline must give the same result in one dispatch.
                    const std::vector<float> c = compute(cpu, [&](graph_run& g) {
                        ovra_tensor *a, *b;
                        build(g, &a, &b);
                        g.out = on_b ? ovra_mul(g.ctx, a, ovra_unary(g.ctx, b, st.act))
                                     : ovra_mul(g.ctx, ovra_unary(g.ctx, a, st.act), b);
                    });
                    graph_run g;
                    ovra_tensor *a, *b;
                    build(g, &a, &b);
                    // Made after the inputs and outside their list, so it keeps no seed and starts
                    // out unfilled.
                    ovra_tensor* out = ovra_new_tensor_4d(g.ctx, t, 37, 4, 3, 1);
                    const std::vector<float> v =
                        dispatch_binary(vk, g, a, b, out, OVRA_OP_MUL, st.slots[type_index(t)][rep][on_b]);
                    ASSERT_EQ(v.size(), c.size());
                    // The CPU's f32 GELU reads a half-float table; its 16-bit results round twice.
                    EXPECT_LT(nmse(v, c), t == F32 && st.act == OVRA_UNARY_OP_GELU ? 1e-6 : loose(t));
                }
            }
        }
    }
    for (ovra_type t : {F32, BF16}) {
        for (int64_t width : {100, 200, 1000}) {
            SCOPED_TRACE(std::string("rms_norm_mul ") + ovra_type_name(t) + " " + std::to_string(width));
            const std::vector<float> c = compute(cpu, [&](graph_run& g) {
                ovra_tensor* x = g.in(t, width, 3, 2);
                ovra_tensor* w = g.in(F32, width);
                ovra_tensor* n = ovra_rms_norm(g.ctx, x, 1e-5f);
                // In bf16 the reference widens the norm to f32, multiplies by the f32 weights and
                // narrows again. The norm has already been rounded to bf16 at that point, a
                // rounding that a single dispatch need not have, so the bf16 bound is much wider.
                g.out = t == F32 ? ovra_mul(g.ctx, n, w) : ovra_cpy(g.ctx, ovra_mul(g.ctx, ovra_cast(g.ctx, n, F32), w),
                                                                   ovra_new_tensor_4d(g.ctx, t, width, 3, 2, 1));
            });
            graph_run g;
            ovra_tensor* x = g.in(t, width, 3, 2);
            ovra_tensor* w = g.in(F32, width);
            ovra_tensor* out = ovra_new_tensor_4d(g.ctx, t, width, 3, 2, 1);
            // The same width classes as in the pipeline names: up to 128, up to 256, and
            // everything wider.
            const int s = width <= 128 ? 0 : width <= 256 ? 1 : 2;
            const std::vector<float> v =
                dispatch_binary(vk, g, x, w, out, OVRA_OP_RMS_NORM, d.pipeline_rms_norm[t == BF16][1][s], 1e-5f);
            ASSERT_EQ(v.size(), c.size());
            EXPECT_LT(nmse(v, c), t == F32 ? 1e-10 : 1e-4);
        }
    }
    ovra_backend_free(cpu);
}

// Every node that the support answer accepts gets a pipeline from the
// selection: over every operator of these tables and every type combination.
TEST(VkSupportsOp, EveryAcceptedNodeHasAPipeline) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    const vk_device_struct& d = *vk.ctx->device;
    ovra_context* c = ovra_init({256 * ovra_tensor_overhead(), nullptr, true});
    // Indexed by type id and null for ids that have no size. The loops go through `types`, so the
    // null entries are not reached.
    std::vector<ovra_tensor*> of_type(OVRA_TYPE_COUNT, nullptr);
    std::vector<ovra_type> types;
    for (int t = 0; t < OVRA_TYPE_COUNT; t++) {
        if (ovra_blck_size((ovra_type)t) == 0 || ovra_type_size((ovra_type)t) == 0) continue;
        // 256 elements are a whole number of blocks for all of these types, so every type can
        // share one shape.
        of_type[t] = ovra_new_tensor_2d(c, (ovra_type)t, 256, 4);
        types.push_back((ovra_type)t);
    }
    // One node that is rewritten for each combination. The thirteen operators with two sources run
    // over the cube of the type count, far more nodes than the context has room for.
    ovra_tensor* node = ovra_new_tensor_2d(c, F32, 256, 4);
    const ovra_op one_source[] = {OVRA_OP_CPY,    OVRA_OP_DUP,        OVRA_OP_CONT,        OVRA_OP_SCALE,
                                  OVRA_OP_SQR,    OVRA_OP_SQRT,       OVRA_OP_LOG,         OVRA_OP_SIN,
                                  OVRA_OP_COS,    OVRA_OP_CLAMP,      OVRA_OP_LEAKY_RELU,  OVRA_OP_UNARY,
                                  OVRA_OP_GLU,    OVRA_OP_NORM,       OVRA_OP_L2_NORM,     OVRA_OP_RMS_NORM,
                                  OVRA_OP_GROUP_NORM, OVRA_OP_REPEAT, OVRA_OP_REPEAT_BACK, OVRA_OP_TRI,
                                  OVRA_OP_PAD,    OVRA_OP_PAD_REFLECT_1D, OVRA_OP_ROLL};
    const ovra_op two_sources[] = {OVRA_OP_ADD,     OVRA_OP_SUB,           OVRA_OP_MUL,      OVRA_OP_DIV,
                                   OVRA_OP_GLU,     OVRA_OP_GET_ROWS,      OVRA_OP_GET_ROWS_BACK, OVRA_OP_SET_ROWS,
                                   OVRA_OP_RMS_NORM_BACK, OVRA_OP_ACC,     OVRA_OP_SET,      OVRA_OP_SILU_BACK,
                                   OVRA_OP_ADD_ID};
    int accepted = 0;
    auto check = [&](ovra_op op, ovra_tensor* a, ovra_tensor* b, ovra_type td) {
        node->op = op;
        node->type = td;
        // Strides for the new type, packed. For f16 these are 2, 512 and 2048 bytes; for a block
        // type the first is the size of a block and the second covers 256 elements in blocks.
        node->nb[0] = ovra_type_size(td);
        node->nb[1] = node->nb[0] * 256 / ovra_blck_size(td);
        node->nb[2] = node->nb[3] = node->nb[1] * 4;
        // Cleared each time, so that a parameter of the previous operator cannot influence the
        // answer for this one.
        memset(node->op_params, 0, sizeof(node->op_params));
        // Slot 0 is the kind for unary and gated nodes. For the others it is 1, because 0 would be
        // refused where the slot is a group count.
        node->op_params[0] = op == OVRA_OP_UNARY ? OVRA_UNARY_OP_GELU : op == OVRA_OP_GLU ? OVRA_GLU_OP_SWIGLU : 1;
        node->src[0] = a;
        node->src[1] = b;
        node->src[2] = op == OVRA_OP_ADD_ID ? of_type[OVRA_TYPE_I32] : nullptr;
        // Refused combinations are not an error here. The property checked is one-sided: whatever
        // is accepted must find a pipeline.
        if (!ovra_vk_device_supports_op(d, node)) return;
        accepted++;
        // Duplicates and contiguous copies have no pipelines under their own operator and are
        // looked up as plain copies.
        const ovra_op lookup = op == OVRA_OP_DUP || op == OVRA_OP_CONT ? OVRA_OP_CPY : op;
        EXPECT_TRUE(ovra_vk_op_get_pipeline(vk.ctx, a, b, node->src[2], node, lookup) != nullptr)
            << ovra_op_name(op) << " " << ovra_type_name(a->type) << " " << (b ? ovra_type_name(b->type) : "-")
            << " -> " << ovra_type_name(td);
    };
    for (ovra_op op : one_source) {
        for (ovra_type ta : types) {
            for (ovra_type td : types) check(op, of_type[ta], nullptr, td);
        }
    }
    for (ovra_op op : two_sources) {
        for (ovra_type ta : types) {
            for (ovra_type tb : types) {
                for (ovra_type td : types) check(op, of_type[ta], of_type[tb], td);
            }
        }
    }
    // If the support answer refused everything, the loops would check nothing and still pass.
    EXPECT_GT(accepted, 0);
    ovra_free(c);
}

TEST(VkSelection, PipelinesByOperatorTypesAndShape) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_vk_context* ctx = vk.ctx;
    ovra_context* c = ovra_init({128 * ovra_tensor_overhead(), nullptr, true});
    auto t2 = [&](ovra_type t, int64_t a, int64_t b) { return ovra_new_tensor_2d(c, t, a, b); };
    ovra_tensor* h = t2(F16, 64, 4);
    ovra_tensor* f = t2(F32, 64, 4);
    ovra_tensor* bf = t2(BF16, 64, 4);
    ovra_tensor* row = t2(F32, 64, 1);
    // An empty slot becomes the word "none", so refusals and names can be compared in one table.
    auto name = [](const vk_pipeline& p) { return p ? p->name : std::string("none"); };
    // Uses the node's current type and sources. The nodes altered below, after the builder made
    // them, therefore ask for combinations that no builder call would give.
    auto sel = [&](ovra_tensor* n) { return name(ovra_vk_op_get_pipeline(ctx, n->src[0], n->src[1], n->src[2], n, n->op)); };
    auto cpy = [&](ovra_tensor* a, ovra_tensor* b) { return name(ovra_vk_select_copy_pipeline(ctx, a, b, b->type)); };
    ovra_tensor* f16_out = ovra_add(c, f, row);
    // The addition of two f32 tensors is declared to store f16. The second operand is one row, so
    // the broadcast form of the pipeline is expected.
    f16_out->type = F16;
    ovra_tensor* swapped = ovra_glu_impl(c, h, nullptr, OVRA_GLU_OP_SWIGLU, true);
    ovra_tensor* glu_other_type = ovra_swiglu(c, f);
    glu_other_type->type = F16;
    ovra_tensor* unary_widening = ovra_silu(c, h);
    unary_widening->type = F32;
    ovra_tensor* ids64 = ovra_new_tensor_1d(c, OVRA_TYPE_I64, 4);
    // The block size decides the copy word: 34 and 18 bytes are not multiples of four and need
    // 16-bit words, while 144 bytes divide into 32-bit words.
    ovra_tensor* q8 = t2(OVRA_TYPE_Q8_0, 64, 8);
    ovra_tensor* q4 = t2(OVRA_TYPE_Q4_0, 64, 8);
    ovra_tensor* q4k = t2(OVRA_TYPE_Q4_K, 256, 8);
    ovra_tensor* i32 = t2(OVRA_TYPE_I32, 64, 4);
    ovra_tensor* i16 = t2(OVRA_TYPE_I16, 64, 4);
    ovra_tensor* ids = ovra_new_tensor_1d(c, OVRA_TYPE_I32, 4);
    ovra_tensor* from_i16 = ovra_get_rows(c, f, ids);
    from_i16->src[0] = i16;
    const struct {
        const char* what;
        std::string got, want;
    } rows[] = {
        {"same-shape f16 add", sel(ovra_add(c, h, h)), "add_f16_f16_f16_norepeat"},
        {"broadcast f32 add into f16", sel(f16_out), "add_f32_f32_f16"},
        {"bf16 and f32 add", sel(ovra_add(c, bf, f)), "add_bf16_f32_bf16_norepeat"},
        {"bf16 and f16 add", sel(ovra_add(c, bf, h)), "none"},
        {"rms_norm of 100", sel(ovra_rms_norm(c, t2(F32, 100, 2), 1e-5f)), "rms_norm_f32_128"},
        {"rms_norm of 129", sel(ovra_rms_norm(c, t2(F32, 129, 2), 1e-5f)), "rms_norm_f32_256"},
        {"rms_norm of 4096 bf16", sel(ovra_rms_norm(c, t2(BF16, 4096, 2), 1e-5f)), "rms_norm_bf16_512"},
        {"swapped f16 swiglu", sel(swapped), "swiglu_f16"},
        {"glu into another type", sel(glu_other_type), "none"},
        {"unary f16 into f32", sel(unary_widening), "none"},
        {"unary bf16", sel(ovra_gelu(c, bf)), "gelu_bf16"},
        {"set_rows f16 into bf16, i64 ids", sel(ovra_set_rows(c, bf, t2(F16, 64, 4), ids64)), "set_rows_f16_bf16_i64"},
        {"set_rows into q4_k", sel(ovra_set_rows(c, q4k, t2(F32, 256, 4), ids64)), "none"},
        {"get_rows of i16", sel(from_i16), "none"},
        {"get_rows of bf16 into f32", sel(ovra_get_rows(c, bf, ids)), "get_rows_bf16_f32"},
        {"copy of a transposed f32 view", cpy(ovra_transpose(c, f), t2(F32, 4, 64)), "cpy_transpose_32"},
        {"contiguous f32 copy", cpy(f, t2(F32, 64, 4)), "contig_cpy_32"},
        {"i32 copy", cpy(i32, t2(OVRA_TYPE_I32, 64, 4)), "contig_cpy_32"},
        {"bf16 copy", cpy(bf, t2(BF16, 64, 4)), "contig_cpy_16"},
        {"q8_0 copy (34-byte blocks)", cpy(q8, t2(OVRA_TYPE_Q8_0, 64, 8)), "contig_cpy_16"},
        {"q4_0 copy (18-byte blocks)", cpy(q4, t2(OVRA_TYPE_Q4_0, 64, 8)), "contig_cpy_16"},
        {"q4_k copy (144-byte blocks)", cpy(q4k, t2(OVRA_TYPE_Q4_K, 256, 8)), "contig_cpy_32"},
        {"strided bf16 to f16", cpy(ovra_view_2d(c, bf, 32, 4, bf->nb[1], 0), t2(F16, 32, 4)), "cpy_bf16_f16"},
        {"float variant f32 to f16", name(ovra_vk_pick_float_variant(ctx->device->pipeline_sqr, f, h)), "none"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    ovra_free(c);

    // A blank record, so the first answer is no. With signed dot products and clustered subgroups
    // switched on, the answer depends on the types: q8_0 against f16 is taken, a second operand of
    // iq4_nl is not, and neither is an f16 first operand.
    vk_device_struct d;
    EXPECT_FALSE(ovra_vk_int_dot_enabled_for_type(d, OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_0));
    d.integer_dot_product = d.int_dot_signed_accelerated = d.subgroup_clustered = true;
    EXPECT_TRUE(ovra_vk_int_dot_enabled_for_type(d, OVRA_TYPE_Q8_0, OVRA_TYPE_F16));
    EXPECT_FALSE(ovra_vk_int_dot_enabled_for_type(d, OVRA_TYPE_Q8_0, OVRA_TYPE_IQ4_NL));
    EXPECT_FALSE(ovra_vk_int_dot_enabled_for_type(d, OVRA_TYPE_F16, OVRA_TYPE_F16));
}

TEST(VkSelection, UnservedCopiesAndGathersStop) {
    vk_test::child_result r = run_child("selection_aborts", {{"CPY_F16_BF16", "1"}});
    // These lookups end the process instead of returning null, so they run in a child, and the
    // evidence is the exit code together with the message.
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Missing CPY op for types: f16 bf16"), std::string::npos) << r.err;
    // An i32 table gathers only into i32.
    r = run_child("selection_aborts");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("dst->type == OVRA_TYPE_I32"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
}

namespace {

// Raw bytes, for block types that read() cannot decode and for comparisons that must not go
// through float.
std::vector<uint8_t> bytes_of(const ovra_tensor* t) {
    std::vector<uint8_t> b(ovra_nbytes(t));
    ovra_backend_tensor_get(t, b.data(), 0, b.size());
    return b;
}

}  // namespace

TEST(VkOps, BlockTypesCopyAsWords) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    // 34- and 18-byte blocks move as 16-bit words, 144-byte ones as 32-bit words.
    for (ovra_type t : {OVRA_TYPE_Q8_0, OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_K}) {
        SCOPED_TRACE(ovra_type_name(t));
        graph_run g;
        // Six groups of 256 elements are copied out of a base that holds seven.
        const int64_t n = 256 * 6;
        ovra_tensor* base = g.in(t, n + 256);
        // Skips the first group, which is 272 bytes for q8_0 and 144 for the other two. Neither is
        // a multiple of 64.
        ovra_tensor* src = ovra_view_1d(g.ctx, base, n, ovra_row_size(t, 256));  // off the binding alignment
        ovra_tensor* dst = g.in(t, n);
        g.out = ovra_cpy(g.ctx, src, dst);
        ovra_build_forward_expand(g.graph, g.out);
        g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
        ASSERT_NE(g.buf, nullptr);
        // Different seeds for source and destination, so that a copy that did nothing would not
        // pass.
        fill(base, 7);
        fill(dst, 8);
        ASSERT_EQ(ovra_backend_graph_compute_async(vk.backend, g.graph), OVRA_EXIT_SUCCESS);
        ovra_backend_synchronize(vk.backend);
        const std::vector<uint8_t> all = bytes_of(base), got = bytes_of(dst);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + ovra_row_size(t, 256)));
    }
}

// The concatenation pipelines, dispatched with the record its encoder fills:
// lengths and strides in copy units of the destination type.
TEST(VkOps, ConcatPipelinesThroughTheElementWiseEncoder) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    const struct {
        ovra_type t;
        int dim;
        bool transposed;
    } cases[] = {{F32, 0, false}, {F32, 1, false}, {F32, 2, false}, {F32, 3, false}, {F16, 1, false},
                 {I32, 2, false}, {OVRA_TYPE_Q8_0, 1, false}, {F16, 0, true},  {F32, 0, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(ovra_type_name(k.t)) + " dim " + std::to_string(k.dim) + (k.transposed ? " transposed" : ""));
        // Block types need a width that is a whole number of blocks. For q8_0, 64 elements make
        // two blocks.
        const int64_t w = ovra_blck_size(k.t) > 1 ? 64 : 6;
        auto build = [&](graph_run& g, ovra_tensor** a, ovra_tensor** b) {
            if (k.transposed) {
                *a = g.in(k.t, 5, 40);
                *b = ovra_transpose(g.ctx, g.in(k.t, 40, 3));  // 3 x 40, stored transposed
                return;
            }
            int64_t na[4] = {w, 4, 3, 2}, nb[4] = {w, 4, 3, 2};
            // The two operands differ in the joined dimension alone, 6 against 12 or 4 against 5
            // for instance, so exchanged lengths would show.
            nb[k.dim] = k.dim == 0 ? 2 * w : 5;
            *a = g.in(k.t, na[0], na[1], na[2], na[3]);
            *b = g.in(k.t, nb[0], nb[1], nb[2], nb[3]);
        };
        // Built by hand and not through compute(), because the comparison needs the raw bytes of
        // the result while its buffer still exists.
        graph_run cg;
        ovra_tensor *ca, *cb;
        build(cg, &ca, &cb);
        cg.out = ovra_concat(cg.ctx, ca, cb, k.dim);
        ovra_build_forward_expand(cg.graph, cg.out);
        cg.buf = ovra_backend_alloc_ctx_tensors(cg.ctx, cpu);
        for (size_t i = 0; i < cg.inputs.size(); i++) fill(cg.inputs[i], 1234 + (uint32_t)i);
        ASSERT_EQ(ovra_backend_graph_compute_async(cpu, cg.graph), OVRA_EXIT_SUCCESS);
        ovra_backend_synchronize(cpu);

        graph_run g;
        ovra_tensor *a, *b;
        build(g, &a, &b);
        ovra_tensor* out = ovra_concat(g.ctx, a, b, k.dim);
        g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
        ASSERT_NE(g.buf, nullptr);
        for (size_t i = 0; i < g.inputs.size(); i++) fill(g.inputs[i], 1234 + (uint32_t)i);
        // Copy units for each block. A q8_0 block of 34 bytes moved in 2-byte units gives 17, so a
        // row of 64 elements counts 64 / 32 * 17 = 34 units. For f32 the unit is the element and
        // the factor is 1.
        const uint32_t u = ovra_vk_type_copy_unit(out->type), bs = (uint32_t)ovra_blck_size(out->type),
                       per_block = (uint32_t)ovra_type_size(out->type) / u;
        const bool q = ovra_is_quantized(out->type);
        auto dims = [&](const ovra_tensor* t, uint32_t* ne, uint32_t* nb) {
            ne[0] = (uint32_t)t->ne[0] / bs * per_block;
            // Units inside a block are adjacent, so a quantized row has stride 1. Other types take
            // their byte stride divided by the unit, which keeps the transposed operand's stride.
            nb[0] = q ? 1 : (uint32_t)(t->nb[0] / u);
            for (int i = 1; i < 4; i++) ne[i] = (uint32_t)t->ne[i], nb[i] = (uint32_t)(t->nb[i] / u);
        };
        vk_op_concat_push_constants pc = {};
        // The helper writes four lengths and four strides through pointers to the first field of
        // each. This relies on the record keeping ne00 to ne03 and nb00 to nb03 next to each other
        // in that order, and likewise for the other two operands.
        dims(a, &pc.ne00, &pc.nb00);
        dims(b, &pc.ne10, &pc.nb10);
        dims(out, &pc.ne20, &pc.nb20);
        pc.ne = pc.ne20 * pc.ne21 * pc.ne22 * pc.ne23;
        pc.param3 = k.dim;
        vk_context c = ovra_vk_get_compute_ctx(vk.ctx);
        // No pipeline is passed, so the selection by operator and types is exercised as well.
        ovra_vk_op_f32_binary(vk.ctx, *c, a, b, nullptr, nullptr, out, OVRA_OP_CONCAT, pc);
        ovra_vk_synchronize(vk.ctx);
        ovra_vk_graph_cleanup(vk.ctx);
        EXPECT_EQ(bytes_of(out), bytes_of(cg.out));
        if (k.transposed) {
            // The bytes alone would not tell which shader ran, so the selection is asked again and
            // its name compared.
            const vk_pipeline p = ovra_vk_op_get_pipeline(vk.ctx, a, b, nullptr, out, OVRA_OP_CONCAT);
            EXPECT_EQ(p->name, k.t == F16 ? "concat_transpose_i16" : "concat_transpose_i32");
        }
    }
    ovra_backend_free(cpu);
}

TEST(VkGraphHelpers, PatternWalkAndDependencies) {
    ovra_context* c = ovra_init({64 * ovra_tensor_overhead() + ovra_graph_overhead_custom(64, false), nullptr, true});
    ovra_tensor* x = ovra_new_tensor_1d(c, F32, 8);
    ovra_tensor* a = ovra_add(c, x, x);                     // 0
    ovra_tensor* m = ovra_mul(c, a, x);                     // 1
    ovra_tensor* v = ovra_view_1d(c, m, 4, 0);              // 2
    ovra_tensor* s = ovra_scale(c, v, 2.0f);                // 3
    ovra_tensor* xv = ovra_view_1d(c, x, 4, 16);            // 4
    ovra_tensor* b = ovra_add(c, s, xv);                    // 5
    ovra_cgraph* g = ovra_new_graph_custom(c, 64, false);
    ovra_build_forward_expand(g, b);
    // The numbers in the comments above are positions in this graph, and everything below uses
    // them. x is a leaf and does not count as a node.
    ASSERT_EQ(g->n_nodes, 6);
    vk_graph_opt_state st;
    st.graph = g;
    st.placed.assign(g->n_nodes, false);
    std::vector<std::pair<const ovra_tensor*, const ovra_tensor*>> heard;
    // The callback is a plain function with a user pointer, so the recorded pairs are reached
    // through `user`, which must point at a live vector.
    st.user = &heard;
    st.notify = [](void* u, const ovra_tensor* src, const ovra_tensor* node) {
        static_cast<std::vector<std::pair<const ovra_tensor*, const ovra_tensor*>>*>(u)->push_back({src, node});
    };
    const std::vector<ovra_op> tail = {OVRA_OP_SCALE, OVRA_OP_VIEW, OVRA_OP_ADD};
    // An empty pattern matches even at the position just past the last node.
    EXPECT_TRUE(ovra_vk_graph_opt_match_pattern(st, {}, 6));
    EXPECT_TRUE(ovra_vk_graph_opt_match_pattern(st, tail, 3));
    EXPECT_FALSE(ovra_vk_graph_opt_match_pattern(st, {OVRA_OP_ADD, OVRA_OP_ADD}, 5));  // past the end
    // Node 1 is moved ahead, then the run at the cursor skips it.
    st.placed[1] = true;
    // Nodes 0 and 1 are an addition and a multiplication, but node 1 is marked as placed, and a
    // placed node cannot be part of a match.
    EXPECT_FALSE(ovra_vk_graph_opt_match_pattern(st, {OVRA_OP_ADD, OVRA_OP_MUL}, 0));
    EXPECT_TRUE(ovra_vk_graph_opt_move_pattern(st, {OVRA_OP_ADD}));
    // Node 0 was moved and node 1 was already placed, so the cursor goes on to node 2, the first
    // one still waiting.
    EXPECT_EQ(st.cursor, 2);
    // Node 2 is a view. The end of the range is exclusive: the first call stops before the scale
    // at node 3, and the second one includes it and fails.
    EXPECT_TRUE(ovra_vk_graph_opt_only_view_ops(st, 1, 3));
    EXPECT_FALSE(ovra_vk_graph_opt_only_view_ops(st, 1, 4));
    // Set by hand to step over the view at node 2, so that the run starts at the scale.
    st.cursor = 3;
    ovra_vk_graph_opt_collect_sources(st, tail, 3);
    // v and x come from outside the run, once each; s and the view of x are made inside it.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].first, v);
    EXPECT_EQ(heard[1].first, x);
    // x is read by the view inside the run, but the node reported with it is s, the first node of
    // the run.
    EXPECT_EQ(heard[1].second, s);
    EXPECT_TRUE(ovra_vk_graph_opt_move_pattern(st, tail));
    EXPECT_EQ(st.cursor, 6);
    // One node from the first move and three from the second. Nodes 1 and 2 were marked or stepped
    // over by hand and are not in the list.
    EXPECT_EQ(st.order.size(), 4u);
    // Two views of one tensor depend on each other without a source link.
    EXPECT_TRUE(ovra_vk_graph_opt_depends_on(v, ovra_view_1d(c, m, 2, 8)));
    EXPECT_TRUE(ovra_vk_graph_opt_depends_on(s, v));
    EXPECT_TRUE(ovra_vk_graph_opt_depends_on(s, m));  // through the view's root
    EXPECT_FALSE(ovra_vk_graph_opt_depends_on(s, a));
    ovra_free(c);
}

TEST(VkGraphHelpers, OverlapsPackingAndAlignment) {
    ovra_context* c = ovra_init({16 * ovra_tensor_overhead(), nullptr, true});
    // Two addresses that stand for two different buffers. The tensors get made-up buffer and data
    // pointers, and nothing here reads through them.
    int buffers[2];
    auto placed = [&](int buffer, uint64_t offset, int64_t n) {
        ovra_tensor* t = ovra_new_tensor_1d(c, F32, n);
        t->buffer = reinterpret_cast<ovra_backend_buffer_t>(&buffers[buffer]);
        t->data = reinterpret_cast<void*>((uintptr_t)OVRA_VK_BUFFER_BASE + offset);
        return t;
    };
    ovra_tensor* first = placed(0, 0, 16);
    EXPECT_FALSE(ovra_vk_overlaps_unsynced(first, {}));
    EXPECT_FALSE(ovra_vk_overlaps_unsynced(first, {placed(0, 64, 16)}));  // [0, 64) and [64, 128) only touch
    // The second entry covers bytes 60 to 124 and shares 4 bytes with the first tensor's 0 to 64.
    // One overlapping entry in the list is enough.
    EXPECT_TRUE(ovra_vk_overlaps_unsynced(first, {placed(1, 0, 4), placed(0, 60, 16)}));
    EXPECT_FALSE(ovra_vk_overlaps_unsynced(first, {placed(1, 0, 16)}));  // another buffer
    EXPECT_TRUE(ovra_vk_strides_aligned(placed(0, 64, 16), 64));
    EXPECT_FALSE(ovra_vk_strides_aligned(placed(0, 68, 16), 64));

    ovra_tensor* t = ovra_new_tensor_4d(c, F16, 8, 3, 5, 2);
    // Contiguous in the usual order, yet not packed in the sense of this helper, which wants
    // dimension 2 directly after dimension 0. The permuted tensor below has that layout: 16 bytes
    // between steps of dimension 2 and 80 between steps of dimension 1.
    EXPECT_FALSE(ovra_vk_tensor_is_packed(t));  // dimension 2 after dimension 1
    ovra_tensor* p = ovra_permute(c, ovra_new_tensor_4d(c, F16, 8, 5, 3, 2), 0, 2, 1, 3);
    EXPECT_TRUE(ovra_vk_tensor_is_packed(p));
    // The first two extents are replaced by 10 and 4 and the third, 5, is kept. The f32 strides
    // follow as 10 * 4 = 40, 40 * 4 = 160 and 160 * 5 = 800 bytes.
    const ovra_tensor copy = ovra_vk_make_contiguous_tensor_copy(t, F32, 10, 4);
    EXPECT_EQ(copy.type, F32);
    EXPECT_EQ(copy.nb[1], 40u);
    EXPECT_EQ(copy.nb[2], 160u);
    EXPECT_EQ(copy.nb[3], 800u);
    ovra_free(c);
}

TEST(VkGraphHelpers, FusionOperandChecks) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    graph_run g;
    ovra_tensor* w = g.in(F32, 16, 4, 6);
    ovra_tensor* y = g.in(F32, 16, 2, 3);
    ovra_tensor* ids = g.in(I32, 2, 3);
    ovra_tensor* p = ovra_mul_mat_id(g.ctx, w, y, ids);
    ovra_tensor* scale = g.in(F32, 1, 2, 1);
    ovra_tensor* mul = ovra_mul(g.ctx, p, scale);
    ovra_tensor* vec = ovra_mul_mat(g.ctx, g.in(F32, 16, 4), g.in(F32, 16, 1));
    ovra_tensor* add = ovra_add(g.ctx, g.in(F32, 4, 1), vec);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
    ASSERT_NE(g.buf, nullptr);
    EXPECT_TRUE(ovra_vk_can_fuse_mul_mat_id_mul(vk.ctx, p, mul));
    // Changed in place on an already built graph: the check reads the extent when it is called, so
    // the node need not be made again.
    ids->ne[1] = 9;  // more id rows than the vector path takes
    EXPECT_FALSE(ovra_vk_can_fuse_mul_mat_id_mul(vk.ctx, p, mul));
    EXPECT_TRUE(ovra_vk_can_fuse_mul_mat_add_operand(vk.ctx, vec, add));
    // This product has two columns and is not a source of the addition, so it cannot be fused with
    // it.
    EXPECT_FALSE(ovra_vk_can_fuse_mul_mat_add_operand(vk.ctx, ovra_mul_mat(g.ctx, g.in(F32, 16, 4), g.in(F32, 16, 2)),
                                                      add));
}

// The resampling pipelines, dispatched with the record its encoder fills:
// factors of destination over source extents (corner-aligned: (n - 1) / (m - 1)
// in dimensions 0 and 1), pixel offset 0.5 or 0.
TEST(VkOps, UpscalePipelinesThroughTheElementWiseEncoder) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    // Bit 0x100 asks for corner alignment and is tested below when the record is filled. The
    // remaining bits go to the builder unchanged.
    const uint32_t modes[] = {0, 1, 2, 0x201, 1 | 0x100, 2 | 0x100};
    for (uint32_t mode : modes) {
        for (bool down : {false, true}) {
            SCOPED_TRACE(std::to_string(mode) + (down ? " down" : " up"));
            // A source of 7 x 5 goes up to 13 x 9 or down to 5 x 3. Corner-aligned, the upward
            // factors are exactly 2: 12 / 6 and 8 / 4. Otherwise they are 13 / 7 and 9 / 5.
            const int64_t n0 = down ? 5 : 13, n1 = down ? 3 : 9;
            auto build = [&](graph_run& g) {
                return ovra_interpolate(g.ctx, g.in(F32, 7, 5, 3, 2), n0, n1, 3, 2, mode);
            };
            const std::vector<float> c = compute(cpu, [&](graph_run& g) { g.out = build(g); });
            graph_run g;
            // The node supplies shapes and parameters and gives the result its memory. It is not
            // put into a graph, since the dispatch is recorded directly.
            ovra_tensor* out = build(g);
            ovra_tensor* src = out->src[0];
            g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
            ASSERT_NE(g.buf, nullptr);
            fill(src, 1234);
            vk_op_upscale_push_constants pc = {};
            pc.ne = (uint32_t)ovra_nelements(out);
            pc.ne00 = (uint32_t)src->ne[0], pc.ne01 = (uint32_t)src->ne[1];
            // Strides are passed in f32 elements and not in bytes.
            pc.nb00 = (uint32_t)(src->nb[0] / 4), pc.nb01 = (uint32_t)(src->nb[1] / 4);
            pc.nb02 = (uint32_t)(src->nb[2] / 4), pc.nb03 = (uint32_t)(src->nb[3] / 4);
            pc.ne10 = (uint32_t)out->ne[0], pc.ne11 = (uint32_t)out->ne[1], pc.ne12 = (uint32_t)out->ne[2],
            pc.ne13 = (uint32_t)out->ne[3];
            // Writes all four factors through a pointer to the first, so the record has to keep
            // them next to each other.
            float* sf = &pc.scale0;
            for (int i = 0; i < 4; i++) sf[i] = (float)out->ne[i] / (float)src->ne[i];
            pc.sample_offset = 0.5f;
            if (mode & 0x100) {
                pc.sample_offset = 0;
                for (int i = 0; i < 2; i++) {
                    // An extent of 1 keeps the plain ratio, because n - 1 would be 0 in the
                    // numerator or the divisor.
                    if (out->ne[i] > 1 && src->ne[i] > 1) sf[i] = (float)(out->ne[i] - 1) / (float)(src->ne[i] - 1);
                }
            }
            vk_context ctx = ovra_vk_get_compute_ctx(vk.ctx);
            ovra_vk_op_f32_upscale(vk.ctx, *ctx, src, out, pc);
            ovra_vk_synchronize(vk.ctx);
            ovra_vk_graph_cleanup(vk.ctx);
            const std::vector<float> v = read(out);
            ASSERT_EQ(v.size(), c.size());
            // This mode copies source values without mixing them, so the results must be equal.
            // The others interpolate and get a bound.
            if (mode == 0) {
                EXPECT_EQ(v, c);
            } else {
                EXPECT_LT(nmse(v, c), 1e-10);
            }
        }
    }
    ovra_backend_free(cpu);
}

TEST(VkOps, ScatterOfNoRowsIsTakenWithoutADispatch) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    graph_run g;
    ovra_tensor* cache = g.in(F16, 8, 4);
    g.out = ovra_set_rows(g.ctx, cache, g.in(F32, 8, 0), g.in(I64, 0));
    ovra_build_forward_expand(g.graph, g.out);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
    ASSERT_NE(g.buf, nullptr);
    fill(cache, 5);
    const std::vector<float> before = read(cache);
    // A process-wide counter of descriptor writes. If it does not move during the computation, no
    // dispatch was recorded; the status alone would not show that.
    const uint64_t writes = ovra_vk_descriptor_writes.load();
    ASSERT_EQ(ovra_backend_graph_compute_async(vk.backend, g.graph), OVRA_EXIT_SUCCESS);
    ovra_backend_synchronize(vk.backend);
    EXPECT_EQ(ovra_vk_descriptor_writes.load(), writes);
    EXPECT_EQ(read(cache), before);
}

// The subgroup-add norm modules run only on three vendors' devices; here they
// are registered by the test and checked against the CPU on lavapipe.
TEST(VkOps, SubgroupAddNormModules) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    vk_device_struct& d = *vk.ctx->device;
    EXPECT_FALSE(ovra_vk_rms_use_subgroup_add(d));  // lavapipe's vendor is none of them
    // A made-up record for the decision itself. With this vendor and subgroup arithmetic the
    // answer is still no; it takes full subgroup support as well.
    vk_device_struct fake;
    fake.vendor_id = 0x10DE;
    fake.subgroup_arithmetic = true;
    EXPECT_FALSE(ovra_vk_rms_use_subgroup_add(fake));
    fake.subgroup_require_full_support = true;
    EXPECT_TRUE(ovra_vk_rms_use_subgroup_add(fake));
    if (!d.subgroup_arithmetic || !d.subgroup_require_full_support) GTEST_SKIP() << "no full subgroups here";
    // The f32 norms come with the fused RMS chains; the module with subgroup adds is the bf16 one.
    static vk_pipeline slots[2];
    // The registration lambda captures nothing, so the slots it fills are static. The entry joins
    // a global list and stays there until it is popped at the end.
    ovra_vk_extra_registrations().push_back([](vk_device_struct& dev, vk_shader_load_pass& pass) {
        const char* mod = "rms_norm_bf16_subgroup";
        ASSERT_NE(ovra_vk_find_shader_module(mod), nullptr);
        // The push-constant size must be that of the record dispatch_binary() sends.
        ovra_vk_request_pipeline(dev, pass, slots[1], mod, *ovra_vk_find_shader_module(mod), 4,
                                 sizeof(vk_op_binary_push_constants), {1, 1, 1}, {0, 1, 0, 256, 1}, 1, true, true);
    });
    // Runs the registrations again, now with the added one, so that slots[1] is filled before it
    // is dispatched.
    ovra_vk_load_shaders(vk.ctx->device);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    for (ovra_type t : {BF16}) {
        SCOPED_TRACE(ovra_type_name(t));
        const std::vector<float> c = compute(cpu, [&](graph_run& g) {
            ovra_tensor* n = ovra_rms_norm(g.ctx, g.in(t, 300, 5), 1e-5f);
            ovra_tensor* w = g.in(F32, 300);
            // The bf16 reference multiplies in f32 and copies into a bf16 leaf. That leaf is made
            // after the source and the weights, so their seeds match the Vulkan run.
            g.out = t == F32 ? ovra_mul(g.ctx, n, w)
                             : ovra_cpy(g.ctx, ovra_mul(g.ctx, ovra_cast(g.ctx, n, F32), w), g.in(t, 300, 5));
        });
        graph_run g;
        ovra_tensor* x = g.in(t, 300, 5);
        ovra_tensor* w = g.in(F32, 300);
        ovra_tensor* out = ovra_new_tensor_2d(g.ctx, t, 300, 5);
        const std::vector<float> v = dispatch_binary(vk, g, x, w, out, OVRA_OP_RMS_NORM, slots[t == BF16], 1e-5f);
        ASSERT_EQ(v.size(), c.size());
        EXPECT_LT(nmse(v, c), t == F32 ? 1e-10 : 1e-4);
    }
    // Later cases load shaders too and must not run this registration.
    ovra_vk_extra_registrations().pop_back();
    // Static slots would otherwise hold on to their pipelines after the backend of this case is
    // gone.
    for (vk_pipeline& p : slots) p.reset();
    ovra_backend_free(cpu);
}

TEST(VkOps, SetMovesIntegerBitPatternsUnchanged) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    graph_run g;
    ovra_tensor* base = g.in(I32, 8, 2);
    ovra_tensor* part = g.in(I32, 4);
    // The four words go to an offset of two elements, which places them at positions 2 to 5 of the
    // sixteen.
    g.out = ovra_set_impl(g.ctx, base, part, base->nb[1], base->nb[2], base->nb[3], 2 * base->nb[0], false);
    ovra_build_forward_expand(g.graph, g.out);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
    ASSERT_NE(g.buf, nullptr);
    // Quiet and signalling NaNs, a negative NaN and a denormal, as float bits.
    const uint32_t words[4] = {0x7FC00001u, 0x7F800001u, 0xFFC12345u, 0x00000003u};
    std::vector<uint32_t> zeros(16, 0);
    ovra_backend_tensor_set(base, zeros.data(), 0, 64);
    ovra_backend_tensor_set(part, words, 0, 16);
    ASSERT_EQ(ovra_backend_graph_compute_async(vk.backend, g.graph), OVRA_EXIT_SUCCESS);
    ovra_backend_synchronize(vk.backend);
    uint32_t got[16];
    // Fetched as raw words, because read() converts integers to float and would lose the exact
    // bits.
    ovra_backend_tensor_get(g.out, got, 0, 64);
    // A shader that moved the words as floats could make the signalling NaN quiet or flush the
    // denormal to zero, so every bit is compared. All positions outside 2 to 5 must still be 0.
    for (int i = 0; i < 16; i++) EXPECT_EQ(got[i], i >= 2 && i < 6 ? words[i - 2] : 0u) << i;
}

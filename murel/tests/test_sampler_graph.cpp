// The graph path of samplers on the CPU backend: placement of chain members,
// node budgets, and each graph sampler's result against its CPU path.
#include <gtest/gtest.h>

#include "murel-sampler.h"
#include "ovra-alloc.h"
#include "ovra-backend.h"
#include "ovra-cpu.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

// Each test builds a sampler chain, places it with init_on_cpu, runs its graph part through
// graph_run and compares the tensors read back with a second, unplaced sampler applied to
// cpu_candidates. Placement has to come before graph_run, and tokens that penalties should see are
// accepted before the run as well. The twelve logits here are the shared input. Their values are
// distinct, so an argmax or top-k has one right answer: token 2 (3.0) leads, then 7 (2.9), 4
// (2.25), 0 (1.5) and 9 (1.1).
const std::vector<float> k_logits = {1.5f, -0.25f, 3.0f, 0.0f, 2.25f, -1.75f, 0.8f, 2.9f, -3.0f, 1.1f, 0.3f, -0.6f};
const int32_t k_n_vocab = static_cast<int32_t>(k_logits.size());

// Owns one sampler and frees it at scope end. Copying is deleted because two owners would free the
// same pointer. For a chain, the tests free the chain alone and never the members added to it.
struct sampler_ptr {
    explicit sampler_ptr(murel_sampler* s) : s(s) {}
    ~sampler_ptr() { murel_sampler_free(s); }
    sampler_ptr(const sampler_ptr&) = delete;
    sampler_ptr& operator=(const sampler_ptr&) = delete;
    murel_sampler* s;
};

murel_sampler* chain_of(std::initializer_list<murel_sampler*> members) {
    murel_sampler* chain = murel_sampler_chain_init(murel_sampler_chain_default_params());
    for (murel_sampler* m : members) murel_sampler_chain_add(chain, m);
    return chain;
}

// Copies the whole tensor out of backend memory. The tensor must hold 32-bit floats, and the
// graph_run it came from must still be alive.
std::vector<float> read_f32(ovra_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ovra_nelements(t)));
    ovra_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

std::vector<int32_t> read_i32(ovra_tensor* t) {
    std::vector<int32_t> v(static_cast<size_t>(ovra_nelements(t)));
    ovra_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int32_t));
    return v;
}

// Builds the chain's graph part over one or more outputs, runs it on the CPU.
struct graph_run {
    graph_run(murel_sampler* chain, const std::vector<float>& logits, int n_outputs = 1) {
        // The context is sized from tensor and graph overhead for 4096 entries, with no room for
        // tensor data; that memory comes from the graph allocator further down.
        ovra_init_params params = {4096 * ovra_tensor_overhead() + ovra_graph_overhead_custom(4096, false), nullptr,
                                   true};
        ctx = ovra_init(params);
        gf = ovra_new_graph_custom(ctx, 4096, false);
        // Runs once before the loop, not inside it, because the apply calls for the different
        // outputs all go into the same graph.
        murel_sampler_chain_i.backend_clear_inputs(chain);
        for (int o = 0; o < n_outputs; o++) {
            // Zeroed so that a field the chain does not fill stays null, which the loop below uses
            // to skip it.
            murel_sampler_data d = {};
            d.logits = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, static_cast<int64_t>(logits.size()));
            ovra_set_input(d.logits);
            // Remembered separately because apply may replace d.logits with a result tensor, while
            // the values must be written into this original one.
            inputs.push_back(d.logits);
            chain->iface->backend_apply(chain, ctx, gf, &d);
            for (ovra_tensor* t : {d.logits, d.probs, d.sampled, d.candidates}) {
                if (t) {
                    // Marked as an output so that the tensor's contents can still be read after
                    // the graph has run.
                    ovra_set_output(t);
                    ovra_build_forward_expand(gf, t);
                }
            }
            out.push_back(d);
        }
        ovra_backend_buffer_type_t buft = ovra_backend_cpu_buffer_type();
        galloc = ovra_gallocr_new_n(&buft, 1);
        // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot
        // be used in a constructor.
        EXPECT_TRUE(ovra_gallocr_alloc_graph(galloc, gf));
        // Input tensors have memory only once the graph is allocated, so both these logits and the
        // chain's own inputs are written here, between allocation and compute. Each output gets
        // the same logits.
        for (ovra_tensor* in : inputs) ovra_backend_tensor_set(in, logits.data(), 0, logits.size() * sizeof(float));
        chain->iface->backend_set_input(chain);
        backend = ovra_backend_cpu_init();
        EXPECT_EQ(ovra_backend_graph_compute_async(backend, gf), OVRA_EXIT_SUCCESS);
        // The compute call is asynchronous; without this wait the tests could read tensors that
        // are not finished.
        ovra_backend_synchronize(backend);
    }
    // Releases the memory behind the tensors in out, so results have to be read before the
    // graph_run leaves scope.
    ~graph_run() {
        ovra_backend_free(backend);
        ovra_gallocr_free(galloc);
        ovra_free(ctx);
    }
    graph_run(const graph_run&) = delete;
    graph_run& operator=(const graph_run&) = delete;

    ovra_context* ctx;
    ovra_cgraph* gf;
    ovra_gallocr_t galloc;
    ovra_backend_t backend;
    std::vector<ovra_tensor*> inputs;
    std::vector<murel_sampler_data> out;
};

// The candidate array the CPU path works on, with ids equal to positions and nothing selected
// (-1). arr points into data and is set after the loop, because push_back may move the elements;
// data must not grow later.
struct cpu_candidates {
    explicit cpu_candidates(const std::vector<float>& logits) {
        for (size_t i = 0; i < logits.size(); i++) data.push_back({static_cast<murel_token>(i), logits[i], 0.0f});
        arr = {data.data(), data.size(), -1, false};
    }
    std::vector<murel_token_data> data;
    murel_token_data_array arr;
};

bool init_on_cpu(murel_sampler* chain, uint32_t max_outputs = 1) {
    return murel_sampler_chain_backend_init(chain, ovra_backend_cpu_buffer_type(), max_outputs);
}

TEST(SamplerGraph, PlacementMarksAndBudget) {
    sampler_ptr chain(chain_of({murel_sampler_init_top_k(4), murel_sampler_init_penalties(k_n_vocab, 8, 1.5f, 0, 0),
                                murel_sampler_init_dist(3)}));
    // Initialised for two outputs, this chain stops at the penalties, although the same kind of
    // sampler is placed after top-k with one output in PenaltiesOnCandidatesAfterTopK. The names
    // show the result: "+" for a member on the graph, "-" for the one that ended placement, and no
    // mark on dist, which was not reached.
    EXPECT_FALSE(init_on_cpu(chain.s, 2));
    EXPECT_STREQ(murel_sampler_name(murel_sampler_chain_get(chain.s, 0)), "+top-k");
    EXPECT_STREQ(murel_sampler_name(murel_sampler_chain_get(chain.s, 1)), "-penalties");
    EXPECT_STREQ(murel_sampler_name(murel_sampler_chain_get(chain.s, 2)), "dist");
    EXPECT_GT(murel_sampler_chain_backend_n_nodes(chain.s), 1);
    // The death test runs its statement in a child process, so the second init does not disturb
    // the chain here.
    EXPECT_DEATH(init_on_cpu(chain.s), "called twice");

    // no graph path first: nothing marked, budget 1 (the dummy logits)
    sampler_ptr cpu_only(chain_of({murel_sampler_init_typical(0.5f, 1), murel_sampler_init_greedy()}));
    EXPECT_FALSE(init_on_cpu(cpu_only.s));
    EXPECT_EQ(murel_sampler_chain_backend_n_nodes(cpu_only.s), 1);
    // Greedy does have a graph path, but it follows a member without one, so it stays unmarked.
    EXPECT_STREQ(murel_sampler_name(murel_sampler_chain_get(cpu_only.s, 1)), "greedy");

    // a pass-through member keeps the next one on the graph
    sampler_ptr pass(chain_of({murel_sampler_init_temp(0.5f), murel_sampler_init_top_p(1.0f, 1),
                               murel_sampler_init_greedy()}));
    EXPECT_TRUE(init_on_cpu(pass.s));
    EXPECT_STREQ(murel_sampler_name(murel_sampler_chain_get(pass.s, 1)), "?top-p");
    EXPECT_STREQ(murel_sampler_name(murel_sampler_chain_get(pass.s, 2)), "+greedy");

    // a buffer type without a device: every default init succeeds unchecked
    sampler_ptr empty(chain_of({}));
    EXPECT_TRUE(init_on_cpu(empty.s));

    // a clone starts unplaced: its apply runs every member on the CPU
    sampler_ptr clone(murel_sampler_clone(pass.s));
    std::vector<murel_token_data> data;
    for (size_t i = 0; i < k_logits.size(); i++) data.push_back({static_cast<murel_token>(i), k_logits[i], 0.0f});
    murel_token_data_array arr = {data.data(), data.size(), -1, false};
    murel_sampler_apply(clone.s, &arr);
    EXPECT_EQ(arr.selected, 2);
    // The clone's temperature of 0.5 turns 3.0 into 3.0 / 0.5 = 6.0. Index 2 is still token 2, as
    // no member of this chain has reordered the array.
    EXPECT_FLOAT_EQ(arr.data[2].logit, 6.0f);
    // the placed original skips its graph members on the CPU
    murel_token_data_array arr2 = {data.data(), data.size(), -1, false};
    // arr and arr2 view the same data, which the clone has just scaled in place, so the raw logits
    // go back in first.
    for (size_t i = 0; i < k_logits.size(); i++) data[i].logit = k_logits[i];
    murel_sampler_apply(pass.s, &arr2);
    // Nothing selected and an unscaled 3.0 together show that both greedy and the temperature were
    // skipped.
    EXPECT_EQ(arr2.selected, -1);
    EXPECT_FLOAT_EQ(arr2.data[2].logit, 3.0f);
}

TEST(SamplerGraph, EachSamplerMatchesItsCpuPath) {
    struct graph_case {
        const char* name;
        murel_sampler* (*make)();
    };
    const graph_case cases[] = {
        {"greedy", [] { return murel_sampler_init_greedy(); }},
        {"top-k", [] { return murel_sampler_init_top_k(4); }},
        {"top-k beyond the candidates", [] { return murel_sampler_init_top_k(50); }},
        {"top-p", [] { return murel_sampler_init_top_p(0.7f, 1); }},
        {"min-p", [] { return murel_sampler_init_min_p(0.1f, 1); }},
        {"temp", [] { return murel_sampler_init_temp(0.7f); }},
        {"temp 0", [] { return murel_sampler_init_temp(0.0f); }},
        {"temp-ext", [] { return murel_sampler_init_temp_ext(1.0f, 0.5f, 1.0f); }},
    };
    for (const graph_case& c : cases) {
        SCOPED_TRACE(c.name);
        sampler_ptr chain(chain_of({c.make()}));
        ASSERT_TRUE(init_on_cpu(chain.s));
        graph_run g(chain.s, k_logits);
        const murel_sampler_data& d = g.out[0];

        sampler_ptr cpu(c.make());
        cpu_candidates cc(k_logits);
        murel_sampler_apply(cpu.s, &cc.arr);

        if (d.sampled) {
            // selected is a position in an array the sampler may have reordered, so the token is
            // looked up through its id.
            EXPECT_EQ(read_i32(d.sampled)[0], cc.arr.data[cc.arr.selected].id);
            continue;
        }
        // the graph keeps or masks: its finite entries are the CPU's kept set
        const std::vector<float> gl = read_f32(d.logits);
        std::vector<int32_t> ids(gl.size());
        // With a candidates tensor, row i of the logits belongs to token candidates[i]; without
        // one, the position is the token id.
        if (d.candidates) {
            ids = read_i32(d.candidates);
        } else {
            for (size_t i = 0; i < ids.size(); i++) ids[i] = static_cast<int32_t>(i);
        }
        // Keyed by token id, so the two paths may order their candidates differently. An entry at
        // -INFINITY counts as dropped on either side.
        std::map<int32_t, float> graph_kept;
        for (size_t i = 0; i < gl.size(); i++) {
            if (gl[i] != -INFINITY) graph_kept[ids[i]] = gl[i];
        }
        std::map<int32_t, float> cpu_kept;
        for (size_t i = 0; i < cc.arr.size; i++) {
            if (cc.arr.data[i].logit != -INFINITY) cpu_kept[cc.arr.data[i].id] = cc.arr.data[i].logit;
        }
        // Equal sizes plus each CPU id being present make the two sets equal. The presence check
        // is fatal because operator[] below would otherwise insert a zero for a missing id.
        ASSERT_EQ(graph_kept.size(), cpu_kept.size());
        for (const auto& kv : cpu_kept) {
            ASSERT_TRUE(graph_kept.count(kv.first)) << kv.first;
            EXPECT_NEAR(graph_kept[kv.first], kv.second, 1e-5) << kv.first;
        }
    }
}

TEST(SamplerGraph, DistDrawsLikeTheCpuAndReplaysAcceptedOutputs) {
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        sampler_ptr chain(chain_of({murel_sampler_init_dist(seed)}));
        ASSERT_TRUE(init_on_cpu(chain.s));
        graph_run g(chain.s, k_logits);
        sampler_ptr cpu(murel_sampler_init_dist(seed));
        cpu_candidates cc(k_logits);
        murel_sampler_apply(cpu.s, &cc.arr);
        // Here selected is compared as a token id, and probabilities by position, which relies on
        // dist leaving the array in id order.
        EXPECT_EQ(read_i32(g.out[0].sampled)[0], cc.arr.selected) << seed;
        const std::vector<float> probs = read_f32(g.out[0].probs);
        for (size_t i = 0; i < probs.size(); i++) EXPECT_NEAR(probs[i], cc.arr.data[i].p, 1e-6);
    }

    // three outputs in one graph, two accepted: the main engine has drawn two
    sampler_ptr chain(chain_of({murel_sampler_init_dist(77)}));
    ASSERT_TRUE(init_on_cpu(chain.s, 3));
    murel_sampler_backend_prepare(chain.s);
    {
        graph_run g(chain.s, k_logits, 3);
        murel_sampler_accept(chain.s, read_i32(g.out[0].sampled)[0]);
        murel_sampler_accept(chain.s, read_i32(g.out[1].sampled)[0]);
    }
    auto* st = static_cast<murel_sampler_dist_state*>(murel_sampler_chain_get(chain.s, 0)->ctx);
    std::mt19937 ref(77);
    // The engine moves by two raw 32-bit values per accepted output, so two accepted outputs make
    // four. The third output was sampled but never accepted, and it must leave no trace in rng.
    for (int i = 0; i < 4; i++) ref();
    EXPECT_TRUE(st->rng == ref);
    // Preparing again brings the graph's engine back to the accepted state and resets its draw
    // count, so the next graph starts from there.
    murel_sampler_backend_prepare(chain.s);
    EXPECT_TRUE(st->rng_graph == ref);
    EXPECT_EQ(st->n_graph_draws, 0u);
}

TEST(SamplerGraph, PenaltiesAndLogitBiasMatchTheCpu) {
    // Token 40 lies outside the 12-token vocabulary and must have no effect. The bias comes before
    // the penalties, so they see token 1 at -0.25 + 5 = 4.75.
    const murel_logit_bias lb[] = {{1, 5.0f}, {8, 2.0f}, {40, 3.0f}};
    auto make_pen = [] { return murel_sampler_init_penalties(k_n_vocab, 8, 2.0f, 0.5f, 0.25f); };
    sampler_ptr chain(chain_of({murel_sampler_init_logit_bias(k_n_vocab, 3, lb), make_pen()}));
    ASSERT_TRUE(init_on_cpu(chain.s));
    sampler_ptr cpu(chain_of({murel_sampler_init_logit_bias(k_n_vocab, 3, lb), make_pen()}));
    // a window with tokens 0, 1, 3 (and one outside the vocabulary)
    for (murel_token t : {0, 1, 3, 1, 500}) {
        murel_sampler_accept(chain.s, t);
        murel_sampler_accept(cpu.s, t);
    }
    graph_run g(chain.s, k_logits);
    auto* pen = static_cast<murel_sampler_penalties_state*>(murel_sampler_chain_get(chain.s, 1)->ctx);
    // Distinct tokens appear once in order of first use, with their counts beside them: 1 was
    // accepted twice, and 500 is dropped. The rest of the eight slots hold token 2, which is not
    // in the window, with count 0, so they change nothing.
    EXPECT_EQ(pen->token_ids, (std::vector<int32_t>{0, 1, 3, 2, 2, 2, 2, 2}));
    EXPECT_EQ(pen->counts, (std::vector<int32_t>{1, 2, 1, 0, 0, 0, 0, 0}));
    cpu_candidates cc(k_logits);
    murel_sampler_apply(cpu.s, &cc.arr);
    const std::vector<float> gl = read_f32(g.out[0].logits);
    ASSERT_EQ(gl.size(), k_logits.size());
    for (size_t i = 0; i < gl.size(); i++) EXPECT_NEAR(gl[i], cc.arr.data[i].logit, 1e-5) << i;
}

TEST(SamplerGraph, NarrowedLogitsRowStaysInBounds) {
    // a logits row shorter than the vocabulary: ids past it change nothing
    const murel_logit_bias lb[] = {{2, 5.0f}, {10, 9.0f}};
    sampler_ptr chain(chain_of({murel_sampler_init_logit_bias(k_n_vocab, 2, lb),
                                murel_sampler_init_penalties(k_n_vocab, 8, 2.0f, 0.0f, 0.0f)}));
    ASSERT_TRUE(init_on_cpu(chain.s));
    for (murel_token t : {3, 9, 11}) murel_sampler_accept(chain.s, t);
    // Six logits for a vocabulary of twelve: bias token 10 and accepted tokens 9 and 11 fall past
    // the end. Token 2 becomes 3.0 + 5 = 8.0, and the others keep their values.
    const std::vector<float> row(k_logits.begin(), k_logits.begin() + 6);
    graph_run g(chain.s, row);
    const std::vector<float> gl = read_f32(g.out[0].logits);
    ASSERT_EQ(gl.size(), row.size());
    for (size_t i = 0; i < row.size(); i++) {
        const float want = i == 2 ? row[i] + 5.0f : i == 3 ? row[i] * 2.0f : row[i];  // 3: logit 0 times 2
        EXPECT_FLOAT_EQ(gl[i], want) << i;
    }
}

TEST(SamplerGraph, PenaltiesOnCandidatesAfterTopK) {
    sampler_ptr chain(chain_of({murel_sampler_init_top_k(5),
                                murel_sampler_init_penalties(k_n_vocab, 4, 1.0f, 1.0f, 0.0f),
                                murel_sampler_init_greedy()}));
    ASSERT_TRUE(init_on_cpu(chain.s));
    // the best token 2 was seen three times: 3.0 - 3 puts 7 (2.9) first
    for (murel_token t : {2, 2, 2}) murel_sampler_accept(chain.s, t);
    graph_run g(chain.s, k_logits);
    // Top-k leaves tokens 2, 7, 4, 0 and 9, so the penalties must match by id and not by row. The
    // result is a token id too: greedy's position among the five has to be mapped back.
    EXPECT_EQ(read_i32(g.out[0].sampled)[0], 7);
}

}  // namespace

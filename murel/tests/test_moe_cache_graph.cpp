// Expert cache construction (grouping, sizing, refusals, memory) and its
// graph hooks: expert products through the bank, driven by the scheduler on
// a "GPU" that runs the CPU kernels on memory of its own buffer type, must
// give the results of the same products on the model's host weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../ovra/tests/fake_backend.h"
#include "model_test_util.h"
#include "murel-context.h"
#include "murel-graph-context.h"
#include "murel-log-capture.h"
#include "murel-model-impl.h"
#include "murel-moe-cache.h"
#include "ovra-cpu.h"
#include "ovra-platform.h"

#include <unistd.h>

namespace {

// With 4-byte floats an expert slice of any of the separate weights is 16 * 8 * 4 = 512 bytes. The
// byte counts expected throughout the tests rest on these dimensions, so changing one means
// recalculating them.
constexpr int64_t n_embd = 16, n_ff = 8, n_expert = 8;
constexpr int32_t n_used = 2;

// A device of GPU type computing with a CPU backend on non-host memory.
struct cpu_as_gpu {
    // Declared ahead of fake_dev because its initializer takes buft.get(), and members are
    // constructed in declaration order. Its cfg also logs writes to the buffers, which the upload
    // test reads back.
    fake::BufferType buft{[] {
        fake::BuftConfig c;
        c.name = "FAKEGPU";
        return c;
    }()};
    fake::Backend fake_dev{"FakeGPU", OVRA_BACKEND_DEVICE_TYPE_GPU, buft.get()};
    ovra_backend_reg reg = {};
    ovra_backend_t cpu = nullptr;
    // A by-value copy of *cpu with another device pointer. It shares the context of cpu, so it
    // must not be freed itself and is usable only while cpu lives.
    ovra_backend be = {};

    cpu_as_gpu() {
        reg.api_version = OVRA_BACKEND_API_VERSION;
        fake_dev.dev.reg = &reg;
        cpu = ovra_backend_cpu_init();
        // Copying the struct keeps the CPU backend's function table and context, so graphs handed
        // to get() run the CPU kernels. Replacing just the device makes the same backend report a
        // GPU, without changing the plain CPU backend it came from.
        be = *cpu;
        be.device = &fake_dev.dev;
    }
    ~cpu_as_gpu() { ovra_backend_free(cpu); }
    // Copying is ruled out because fake_dev.dev.reg and be.device point into this very object, and
    // a copy's destructor would free cpu a second time.
    cpu_as_gpu(const cpu_as_gpu&) = delete;
    cpu_as_gpu& operator=(const cpu_as_gpu&) = delete;
    ovra_backend_t get() { return &be; }
    ovra_backend_dev_t dev() { return &fake_dev.dev; }
};

// A two-layer mixture-of-experts model whose expert weights live in host
// (or, with on_gpu, device) memory; layers sit on the given device.
struct moe_model {
    modeltest::stand_in_model model;
    ovra_context* ctx = nullptr;
    ovra_backend_buffer_t buf = nullptr;
    ovra_context* ctx_dev = nullptr;
    ovra_backend_buffer_t buf_dev = nullptr;
    std::vector<ovra_tensor*> router;

    // Builds the tensors' metadata first, then allocates them per context, then fills them. The
    // routers stay in device memory in both modes; on_gpu moves just the expert weights there.
    // fused1 gives layer 1 a single gate-and-up tensor of double width, so that the two layers no
    // longer have the same weight shapes.
    moe_model(ovra_backend_dev_t dev, ovra_backend_buffer_type_t dev_buft, bool on_gpu = false, bool fused1 = false) {
        murel_hparams& hp = model.hparams;
        hp.n_layer_all = 2;
        hp.n_expert = n_expert;
        hp.n_expert_used_arr[0] = hp.n_expert_used_arr[1] = n_used;
        model.layers.resize(2);
        // Places both layers on the given device, independently of where their weights are. Expert
        // weights in host memory under a layer placed on a GPU are the case the cache is meant
        // for.
        model.pimpl->pl_layers.assign(2, murel_layer_placement{dev, nullptr});
        model.devices.push_back({dev, false});
        // The final true asks for metadata without data, so that the weights can be placed in
        // buffers of a chosen type below. Sixteen tensor headers are ample: ctx holds at most six
        // tensors and ctx_dev two.
        ovra_init_params p = {ovra_tensor_overhead() * 16, nullptr, true};
        ctx = ovra_init(p);
        ctx_dev = ovra_init(p);
        for (int il = 0; il < 2; il++) {
            murel_layer& l = model.layers[il];
            if (fused1 && il == 1) {
                // Here one expert is 16 * 16 * 4 = 1024 bytes, twice a separate gate or up slice.
                // ffn_gate_exps and ffn_up_exps are not set for this layer, so expert_ffn cannot
                // be used on it.
                l.ffn_gate_up_exps = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, n_embd, 2 * n_ff, n_expert);
                ovra_format_name(l.ffn_gate_up_exps, "blk.%d.ffn_gate_up_exps.weight", il);
            } else {
                l.ffn_gate_exps = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, n_embd, n_ff, n_expert);
                l.ffn_up_exps = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, n_embd, n_ff, n_expert);
                ovra_format_name(l.ffn_gate_exps, "blk.%d.ffn_gate_exps.weight", il);
                ovra_format_name(l.ffn_up_exps, "blk.%d.ffn_up_exps.weight", il);
            }
            l.ffn_down_exps = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, n_ff, n_embd, n_expert);
            ovra_format_name(l.ffn_down_exps, "blk.%d.ffn_down_exps.weight", il);
            router.push_back(ovra_new_tensor_2d(ctx_dev, OVRA_TYPE_F32, n_embd, n_expert));
        }
        buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, on_gpu ? dev_buft : ovra_backend_cpu_buffer_type());
        buf_dev = ovra_backend_alloc_ctx_tensors_from_buft(ctx_dev, dev_buft);
        ovra_backend_buffer_set_usage(buf, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
        ovra_backend_buffer_set_usage(buf_dev, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
        // The fixed seed gives the same weights on each run. The values are written straight
        // through t->data, which works for the device tensors too because the fake GPU's memory
        // lies in this process.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (ovra_context* c : {ctx, ctx_dev}) {
            for (ovra_tensor* t = ovra_get_first_tensor(c); t; t = ovra_get_next_tensor(c, t)) {
                float* d = static_cast<float*>(t->data);
                for (int64_t i = 0; i < ovra_nelements(t); i++) d[i] = u(rng);
            }
        }
    }
    ~moe_model() {
        ovra_backend_buffer_free(buf);
        ovra_backend_buffer_free(buf_dev);
        ovra_free(ctx);
        ovra_free(ctx_dev);
    }
    moe_model(const moe_model&) = delete;
    moe_model& operator=(const moe_model&) = delete;
};

// Up, gate, SiLU and down through the cache's bank or the host weights.
struct ffn_ud {
    murel_moe_cache* cache;
    const murel_layer* layer;
    ovra_context* ctx;
};

// ids must number the slices of the weights chosen by use_cache: slots for the bank views, expert
// numbers for the host weights. Mixing the two would read other experts without any error, as both
// are plain integers in similar ranges.
ovra_tensor* expert_ffn(ovra_tensor* cur, ovra_tensor* selected, ovra_tensor* ids, bool use_cache, void* user_data) {
    (void)selected;
    const ffn_ud& u = *static_cast<const ffn_ud*>(user_data);
    auto w = [&](ovra_tensor* t) { return use_cache ? u.cache->get_cached_weight(t) : t; };
    ovra_tensor* up = ovra_mul_mat_id(u.ctx, w(u.layer->ffn_up_exps), cur, ids);
    ovra_tensor* gate = ovra_mul_mat_id(u.ctx, w(u.layer->ffn_gate_exps), cur, ids);
    ovra_tensor* act = ovra_mul(u.ctx, ovra_silu(u.ctx, gate), up);
    return ovra_mul_mat_id(u.ctx, w(u.layer->ffn_down_exps), act, ids);
}

// Returns the exception text, or an empty string when creation succeeds. A cache that was created
// is destroyed before the function returns, so a trace it wrote is finished and can be read by the
// caller.
std::string create_error(const murel_model& model, const std::vector<ovra_backend_t>& bes,
                         const std::vector<ovra_backend_buffer_type_t>& bufts, size_t size, float share = 0.0f) {
    try {
        murel_moe_cache_create(model, false, bes, bufts, size, share);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Matches a substring, so a test can give the stable part of a message and leave out the numbers
// or the prefix around it.
bool has_line(const murel_log_capture& logs, const std::string& text) {
    for (const std::string& l : logs.lines) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

// Three templates of 512-byte experts: banks of n_slots + n_cpu_slots + 1 rows
// fit in 9 * 1536 bytes, so 6 slots with two CPU slots, 8 without.
constexpr size_t budget = 14000;

}  // namespace

// Gives each test a fresh fake GPU and a separate CPU backend, in the form that both the cache and
// the scheduler take: backends and buffer types in parallel vectors, with the GPU first and the
// CPU last.
class MoeCacheBuild : public ::testing::Test {
  protected:
    cpu_as_gpu gpu;
    ovra_backend_t cpu = ovra_backend_cpu_init();
    std::vector<ovra_backend_t> bes;
    std::vector<ovra_backend_buffer_type_t> bufts;
    void SetUp() override {
        // A trace path inherited from the environment would make each cache in these tests open
        // that file, so the variable is cleared before a test that may set its own.
        unsetenv("MUREL_MOE_CACHE_TRACE");
        bes = {gpu.get(), cpu};
        bufts = {gpu.buft.get(), ovra_backend_cpu_buffer_type()};
    }
    void TearDown() override { ovra_backend_free(cpu); }
};

// Checks the arithmetic from budget to slots. One row across the three banks takes 3 * 512 = 1536
// bytes, so 14000 bytes hold 9 rows: 8 slots and a spare one, or 6 slots, 2 CPU slots and the
// spare one.
TEST_F(MoeCacheBuild, SizesBanksAndSlotMapsFromTheBudget) {
    moe_model m(gpu.dev(), gpu.buft.get());
    for (float share : {0.0f, 0.5f}) {
        murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
        auto c = murel_moe_cache_create(m.model, false, bes, bufts, budget, share);
        ASSERT_EQ(c->devices.size(), 1u);
        ASSERT_EQ(c->groups.size(), 1u);
        const murel_moe_cache_group& g = c->groups[0];
        const int32_t n_cpu = share > 0 ? 2 : 0;
        EXPECT_EQ(c->n_cpu_slots, n_cpu);
        EXPECT_EQ(g.n_slots, share > 0 ? 6 : 8);
        EXPECT_EQ(g.layer_ids, (std::vector<int32_t>{0, 1}));
        // Host bytes of the whole group: two layers with three weights, eight experts of 512 bytes
        // in each, or 24576 bytes. It does not depend on the budget.
        EXPECT_EQ(g.group_bytes, 6u * 512u * n_expert);
        ASSERT_EQ(g.banks.size(), 3u);
        for (const ovra_tensor* b : g.banks) EXPECT_EQ(b->ne[2], g.n_slots + n_cpu + 1);
        // The share is kept as a fixed-point number with 16 fractional bits: 0.5 * 65536 = 32768.
        EXPECT_EQ(c->share16, share > 0 ? 32768 : 0);
        for (int il = 0; il < 2; il++) {
            const murel_moe_cache_layer& l = c->layers[il];
            EXPECT_EQ(l.group, 0);
            ASSERT_NE(l.slot_map, nullptr);
            EXPECT_EQ(l.slot_map_cpu != nullptr, share > 0);
            EXPECT_EQ(l.cpu_map != nullptr, share > 0);
            const int32_t* map = static_cast<const int32_t*>(l.slot_map->data);
            // A slot number equal to n_slots means that the expert is not cached, so a new map
            // holds that value throughout. The CPU map marks absence with -1 instead.
            for (int e = 0; e < n_expert; e++) EXPECT_EQ(map[e], g.n_slots);
            if (l.cpu_map) {
                EXPECT_EQ(static_cast<const int32_t*>(l.cpu_map->data)[3], -1);
            }
            ovra_tensor* v = c->get_cached_weight(m.model.layers[il].ffn_down_exps);
            ASSERT_NE(v, nullptr);
            // The view leaves out the bank's last row: with a budget of 14000 it has 8 of the 9
            // rows, whether or not some are CPU slots.
            EXPECT_EQ(v->ne[2], g.n_slots + n_cpu);
            EXPECT_EQ(v->view_src, g.banks[2]);
        }
        // A tensor that is not an expert weight has no bank, and the lookup answers null instead
        // of failing.
        EXPECT_EQ(c->get_cached_weight(m.router[0]), nullptr);
        const auto mb = c->memory_breakdown();
        EXPECT_EQ(mb.at(gpu.buft.get()), 3u * 512u * size_t(g.n_slots + n_cpu + 1));
        // The host maps hold one 4-byte entry per expert. Two layers have one map each without a
        // CPU share and three each with it, so at least 8 * 4 * 2 = 64 or 8 * 4 * 6 = 192 bytes.
        // The test is a lower bound, which leaves room for alignment.
        EXPECT_GE(mb.at(ovra_backend_cpu_buffer_type()), size_t(n_expert) * 4u * (share > 0 ? 6u : 2u));
        EXPECT_TRUE(has_line(logs, "MoE cache size ="));
        EXPECT_TRUE(has_line(logs, murel_format(" 2 layers, f32: %5d slots", g.n_slots)));
        EXPECT_EQ(ovra_backend_buffer_get_usage(c->devices[0].buf), OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
}

// Each refusal is provoked by one changed setting, which is put back before the next call.
// Otherwise an earlier check could answer in place of the one under test.
TEST_F(MoeCacheBuild, RefusalsAndTheInertCache) {
    moe_model m(gpu.dev(), gpu.buft.get());
    EXPECT_EQ(create_error(m.model, {cpu}, {ovra_backend_cpu_buffer_type()}, budget),
              "MoE cache requires a GPU backend");
    m.model.params.split_mode = MUREL_SPLIT_MODE_TENSOR;
    EXPECT_EQ(create_error(m.model, bes, bufts, budget), "MoE cache does not support tensor parallelism");
    m.model.params.split_mode = MUREL_SPLIT_MODE_LAYER;
    m.model.hparams.n_expert = 0;
    EXPECT_EQ(create_error(m.model, bes, bufts, budget), "MoE cache requires a MoE model");
    m.model.hparams.n_expert = n_expert;
    {
        // Exactly n_used_max - 1 slots: warned per group, then refused.
        murel_log_capture logs(OVRA_LOG_LEVEL_WARN);
        // 3072 bytes pay for two rows of 1536 bytes. One of them is the spare row, which leaves a
        // single slot, while one token uses two experts.
        EXPECT_EQ(create_error(m.model, bes, bufts, 3 * 512 * 2), "MoE cache is too small to hold the experts of one token");
        EXPECT_TRUE(has_line(logs, "impl: MoE cache budget is too small for 2 layers, they are not cached"));
    }
    {
        setenv("MUREL_MOE_CACHE_TRACE", "/nonexistent-dir/trace.bin", 1);
        EXPECT_EQ(create_error(m.model, bes, bufts, budget),
                  "failed to open the MoE cache trace /nonexistent-dir/trace.bin");
        setenv("MUREL_MOE_CACHE_TRACE", "", 1);
        EXPECT_EQ(create_error(m.model, bes, bufts, budget), "");
        unsetenv("MUREL_MOE_CACHE_TRACE");
    }
    {
        // A trace named with letters outside any code page lands under its name.
        const std::string path =
            std::string(::testing::TempDir()) + "moe_trace_\xce\xbb\xe5\x90\x8d_" + std::to_string(getpid());
        setenv("MUREL_MOE_CACHE_TRACE", path.c_str(), 1);
        EXPECT_EQ(create_error(m.model, bes, bufts, budget), "");
        unsetenv("MUREL_MOE_CACHE_TRACE");
        EXPECT_EQ(ovra_plat_path_kind(path.c_str()), OVRA_PLAT_PATH_REGULAR);
        // Reading back a group shows that the header was written although no graph ever ran with
        // this cache.
        EXPECT_FALSE(murel_moe_trace_read(path).groups.empty());
        ovra_plat_remove(path.c_str());
    }

    // Experts already on the device: nothing to cache.
    moe_model on_gpu(gpu.dev(), gpu.buft.get(), true);
    murel_log_capture logs(OVRA_LOG_LEVEL_WARN);
    const std::string path = std::string(::testing::TempDir()) + "moe_inert_" + std::to_string(getpid());
    setenv("MUREL_MOE_CACHE_TRACE", path.c_str(), 1);
    // Finding nothing to cache is not an error: creation returns an object without groups or
    // memory and logs a warning. Callers must therefore be able to work with a cache whose group
    // list is empty.
    auto c = murel_moe_cache_create(on_gpu.model, false, bes, bufts, budget, 0.0f);
    unsetenv("MUREL_MOE_CACHE_TRACE");
    EXPECT_TRUE(has_line(logs, "impl: no layer has all of its experts in host memory, MoE cache is disabled"));
    EXPECT_TRUE(c->groups.empty());
    EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);  // no trace file either
    EXPECT_TRUE(c->memory_breakdown().empty());
}

// Layers are grouped by the shapes of their weights, so the fused layer cannot share banks with
// the separate one. The second argument, true, asks for sizes without memory: the breakdown
// reports the bytes, but the maps have no data.
TEST_F(MoeCacheBuild, FusedAndSeparateGateUpFormTwoGroupsAndNoAllocOnlyAccounts) {
    moe_model m(gpu.dev(), gpu.buft.get(), false, true);
    auto c = murel_moe_cache_create(m.model, true, bes, bufts, 2 * budget, 0.0f);
    ASSERT_EQ(c->groups.size(), 2u);
    EXPECT_EQ(c->groups[0].layer_ids, (std::vector<int32_t>{0}));
    EXPECT_EQ(c->groups[1].layer_ids, (std::vector<int32_t>{1}));
    // Two templates, the fused gate-and-up weight and the down weight, against three for separate
    // weights. A row still takes 1024 + 512 = 1536 bytes, which is why both groups have 12288 host
    // bytes and get 14000 bytes each.
    EXPECT_EQ(c->groups[1].templates.size(), 2u);
    // Each group gets half the budget by its share of the host bytes, which
    // would hold 8 slots; each is capped at its 8 experts anyway.
    EXPECT_EQ(c->groups[0].n_slots, 8);
    EXPECT_EQ(c->groups[1].n_slots, 8);
    const auto mb = c->memory_breakdown();
    EXPECT_EQ(mb.at(gpu.buft.get()), 3u * 512u * 9u + (1024u + 512u) * 9u);
    EXPECT_EQ(c->layers[0].slot_map->data, nullptr);
}

namespace {

// Outputs per layer, copied to host vectors so that they outlive the graph. cached tells whether a
// lookup was built for the layer, not whether its experts were hits.
struct run_result {
    std::vector<float> out[2];
    bool cached[2] = {false, false};
};

// One step of both layers for x, with or without the cache.
// With `ids` the selection is given (both layers) instead of routed.
run_result run_step(ovra_backend_sched_t sched, ovra_backend_t gpu, murel_moe_cache* cache, moe_model& m,
                    const std::vector<float>& x, int64_t n_tokens, bool use_cache,
                    const std::vector<int32_t>* ids = nullptr) {
    // Pinning below is done while the graph is being built, so a reset at any later point would
    // discard it.
    ovra_backend_sched_reset(sched);  // before building: pinned nodes stay pinned
    ovra_init_params p = {ovra_tensor_overhead() * 256 + ovra_graph_overhead_custom(256, false), nullptr, true};
    ovra_context* ctx = ovra_init(p);
    ovra_cgraph* gf = ovra_new_graph_custom(ctx, 256, false);
    ovra_tensor* inp = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, n_embd, n_tokens);
    ovra_set_input(inp);
    ovra_tensor* ids_in = nullptr;
    if (ids) {
        ids_in = ovra_new_tensor_2d(ctx, OVRA_TYPE_I32, n_used, n_tokens);
        ovra_set_input(ids_in);
    }
    murel_moe_cache_graph g;
    g.ctx = ctx;
    g.gf = gf;
    g.sched = sched;
    run_result r;
    ovra_tensor* outs[2];
    ffn_ud ud[2];
    for (int il = 0; il < 2; il++) {
        ovra_tensor* selected;
        if (ids_in) {
            // Copies the given ids through a node of the graph, so that the selection is computed
            // on the GPU, as a routed one is, and can be pinned there like the result of the
            // top-k.
            selected = ovra_cont(ctx, ids_in);
        } else {
            // The product has one row of 8 scores per token, and the top-k keeps the numbers of
            // the 2 best, which gives selected the shape {n_used, n_tokens} that the id inputs
            // have as well.
            ovra_tensor* logits = ovra_mul_mat(ctx, m.router[il], inp);
            ovra_backend_sched_set_tensor_backend(sched, logits, gpu);
            selected = ovra_argsort_top_k(ctx, logits, n_used);
        }
        ovra_backend_sched_set_tensor_backend(sched, selected, gpu);
        // The middle dimension of 1 lets the indexed products use a token's single input row for
        // each of its selected experts. Both layers read inp directly, so a wrong result in layer
        // 0 cannot spread to layer 1.
        ovra_tensor* cur = ovra_reshape_3d(ctx, inp, n_embd, 1, n_tokens);
        // The entries live in an array outside the loop because the callback is given their
        // address.
        ud[il] = {cache, &m.model.layers[il], ctx};
        murel_moe_cache_lookup lk;
        if (use_cache) {
            murel_moe_cache_lookup_args a;
            a.il = il;
            a.up_exps = m.model.layers[il].ffn_up_exps;
            a.gate_exps = m.model.layers[il].ffn_gate_exps;
            a.down_exps = m.model.layers[il].ffn_down_exps;
            lk = cache->build_lookup(g, a, selected);
        }
        // An empty slots field means that the cache declined this selection. The layer then
        // computes on its host weights with expert numbers as ids, and the result must be the
        // same.
        r.cached[il] = lk.slots != nullptr;
        outs[il] = lk.slots ? cache->build_mul_mat_id(g, lk, cur, selected, expert_ffn, &ud[il])
                            : expert_ffn(cur, selected, selected, false, &ud[il]);
        // Marking the result as an output keeps the graph allocator from reusing its memory for
        // later nodes; the values of layer 0 are read after layer 1 has run too.
        ovra_set_output(outs[il]);
        ovra_build_forward_expand(gf, outs[il]);
    }
    EXPECT_TRUE(ovra_backend_sched_alloc_graph(sched, gf));
    // Inputs have no memory until the scheduler has allocated the graph, so they can be filled
    // only after that and before the compute.
    ovra_backend_tensor_set(inp, x.data(), 0, x.size() * sizeof(float));
    if (ids_in) ovra_backend_tensor_set(ids_in, ids->data(), 0, ids->size() * sizeof(int32_t));
    EXPECT_EQ(ovra_backend_sched_graph_compute(sched, gf), OVRA_EXIT_SUCCESS);
    for (int il = 0; il < 2; il++) {
        r.out[il].resize(size_t(ovra_nelements(outs[il])));
        ovra_backend_tensor_get(outs[il], r.out[il].data(), 0, r.out[il].size() * sizeof(float));
    }
    ovra_free(ctx);
    return r;
}

// Both layers' mixture-of-experts blocks as the graph builder makes them,
// with the cache attached to the graph parameters or not.
run_result run_block(ovra_backend_sched_t sched, murel_moe_cache* cache, moe_model& m, const std::vector<float>& x,
                     int64_t n_tokens) {
    ovra_backend_sched_reset(sched);
    llm_graph_result res(1024);
    llm_graph_params params;
    params.model = &m.model;
    params.sched = sched;
    params.moe_cache = cache;
    params.res = &res;
    params.ubatch.n_tokens = uint32_t(n_tokens);
    params.n_outputs = int32_t(n_tokens);
    std::vector<std::string> names;
    // Records the names the builder gives to its tensors. Names are stored without the layer
    // number, so the list has to be cleared before each layer for the search below to speak of
    // that layer alone.
    params.cb = [&names](const murel_ubatch&, ovra_tensor* t, const char* name, int il) {
        ovra_format_name(t, "%s-%d", name, il);
        names.push_back(name);
    };
    run_result r;
    ovra_tensor* outs[2];
    {
        llm_graph_context g(params);
        ovra_tensor* inp = ovra_new_tensor_2d(g.ctx0, OVRA_TYPE_F32, n_embd, n_tokens);
        ovra_set_input(inp);
        for (int il = 0; il < 2; il++) {
            const murel_layer& l = m.model.layers[il];
            names.clear();
            outs[il] = g.build_moe_ffn(inp, m.router[il], l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, nullptr,
                                       n_expert, n_used, LLM_FFN_SILU, false, 0.0f, LLM_EXPERT_GATING_FUNC_SOFTMAX,
                                       il);
            // The builder does not report whether it used the cache. The presence of a tensor
            // named ffn_moe_slots is the sign of a lookup.
            r.cached[il] = std::find(names.begin(), names.end(), "ffn_moe_slots") != names.end();
            ovra_set_output(outs[il]);
            ovra_build_forward_expand(g.gf, outs[il]);
        }
        EXPECT_TRUE(ovra_backend_sched_alloc_graph(sched, g.gf));
        ovra_backend_tensor_set(inp, x.data(), 0, x.size() * sizeof(float));
        EXPECT_EQ(ovra_backend_sched_graph_compute(sched, g.gf), OVRA_EXIT_SUCCESS);
    }
    // The outputs are read after the graph context has gone out of scope; res and the scheduler
    // are still alive here and must be.
    for (int il = 0; il < 2; il++) {
        r.out[il].resize(size_t(ovra_nelements(outs[il])));
        ovra_backend_tensor_get(outs[il], r.out[il].data(), 0, r.out[il].size() * sizeof(float));
    }
    return r;
}

}  // namespace

// Runs the same inputs with and without the cache over a series of batch sizes, then checks the
// counters and the trace against what was run. Both runs share one scheduler, so uncached graphs
// also pass between the cached ones without disturbing the cache.
TEST_F(MoeCacheBuild, CachedExpertsComputeWhatTheHostWeightsCompute) {
    moe_model m(gpu.dev(), gpu.buft.get());
    const std::string path = std::string(::testing::TempDir()) + "moe_run_" + std::to_string(getpid());
    for (float share : {0.0f, 0.5f}) {
        setenv("MUREL_MOE_CACHE_TRACE", path.c_str(), 1);
        auto cache = murel_moe_cache_create(m.model, false, bes, bufts, budget, share);
        // The path is needed while the cache is created, so the variable is removed at once and
        // cannot affect a later cache.
        unsetenv("MUREL_MOE_CACHE_TRACE");
        ovra_backend_sched_t sched = ovra_backend_sched_new(bes.data(), bufts.data(), 2, 1024, false, false);
        // The scheduler calls this function when it copies the inputs of a split, with the cache
        // as its user data. It holds a raw pointer, so the scheduler is freed before the cache is
        // destroyed.
        ovra_backend_sched_set_input_copy_callback(sched, murel_moe_cache_input_copy_cb, cache.get());

        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        size_t n_lookups = 0;
        const int64_t tokens[] = {1, 2, 1, 1, 2, 3, 1, 2, 5, 1, 1, 2, 1, 3, 2, 1, 1, 1, 2, 1};
        for (int64_t n_tokens : tokens) {
            std::vector<float> x(size_t(n_embd * n_tokens));
            for (float& v : x) v = u(rng);
            const run_result want = run_step(sched, gpu.get(), cache.get(), m, x, n_tokens, false);
            const run_result got = run_step(sched, gpu.get(), cache.get(), m, x, n_tokens, true);
            for (int il = 0; il < 2; il++) {
                // 5 tokens pick at most 8 experts: a lookup only for the 8-slot cache.
                EXPECT_EQ(got.cached[il], std::min<int64_t>(n_expert, n_tokens * n_used) <= cache->groups[0].n_slots)
                    << n_tokens;
                n_lookups += got.cached[il];
                ASSERT_EQ(got.out[il].size(), want.out[il].size());
                for (size_t i = 0; i < want.out[il].size(); i++) {
                    ASSERT_NEAR(got.out[il][i], want.out[il][i], 1e-5f) << "layer " << il << " element " << i;
                }
            }
        }
        const murel_moe_cache_stats& st = cache->stats_small;
        // No batch here has more than 5 tokens, so the whole count belongs to the small class,
        // whose limit appears as 8 in the log line below.
        EXPECT_EQ(cache->stats_large.hits + cache->stats_large.misses, 0u);
        EXPECT_GT(st.hits, 0u);
        EXPECT_GT(st.misses, 0u);
        EXPECT_EQ(cache->groups[0].state.n_filled, cache->groups[0].n_slots);
        if (share > 0) {
            EXPECT_GT(st.misses_cpu, 0u);
        } else {
            EXPECT_EQ(st.misses_cpu, 0u);
        }
        // A miss that is not left to the CPU uploads one 512-byte slice for each of the three
        // weights, so 1536 bytes. Hits and CPU misses upload nothing.
        EXPECT_EQ(st.uploaded_bytes, (st.misses - st.misses_cpu) * 3u * 512u);
        ovra_backend_sched_free(sched);
        {
            murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
            // Destroying the cache logs the counters and finishes the trace, so this must come
            // before the trace is read.
            cache.reset();
            EXPECT_TRUE(has_line(logs, "murel_moe_cache: ubatch <= 8: hits = "));
        }
        // One trace step per executed lookup.
        const murel_moe_trace t = murel_moe_trace_read(path);
        EXPECT_EQ(t.steps.size(), n_lookups);
        EXPECT_EQ(t.groups.size(), 1u);
        std::remove(path.c_str());
    }
}

// Calls copy_experts directly with a hand-written slot map. The copy continues from the first
// expert for as long as both expert and slot numbers go up by one, and returns the number of
// experts copied, 0 if the first one cannot be served.
TEST_F(MoeCacheBuild, CopyExpertsServesRunsOfCachedExperts) {
    moe_model m(gpu.dev(), gpu.buft.get());
    auto c = murel_moe_cache_create(m.model, false, bes, bufts, 4 * budget, 0.0f);
    murel_moe_cache_group& g = c->groups[0];
    // The map below uses slots up to 9, and n_slots must stay distinct from them as the mark for
    // an expert that is not cached. Four budgets give 56000 bytes, room for 36 rows.
    ASSERT_GE(g.n_slots, 10);
    // Experts 0..5 of layer 0 in slots 7, 8, 9, not cached, 2, 3.
    int32_t* map = g.state.slot_maps[0];
    const int32_t at[6] = {7, 8, 9, g.n_slots, 2, 3};
    for (int e = 0; e < 6; e++) map[e] = at[e];
    ovra_tensor* w = m.model.layers[0].ffn_down_exps;
    // Fill the bank rows with the expert data they stand for.
    for (int e = 0; e < 6; e++) {
        if (at[e] < g.n_slots) {
            // The source offset counts experts and the destination offset counts slots. Both use
            // the stride of the host weight, since a bank row has the size of one expert.
            ovra_backend_tensor_set(g.banks[2], static_cast<const char*>(w->data) + e * w->nb[2], at[e] * w->nb[2],
                                    w->nb[2]);
        }
    }
    ovra_init_params p = {ovra_tensor_overhead() * 2, nullptr, true};
    ovra_context* ctx = ovra_init(p);
    ovra_tensor* copy = ovra_new_tensor_3d(ctx, w->type, w->ne[0], w->ne[1], w->ne[2]);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, gpu.buft.get());
    // Zeroing the target makes an expert that was never copied recognizable, which the final check
    // on expert 3 depends on.
    ovra_backend_buffer_clear(buf, 0);

    // Experts 0 to 2 lie in slots 7 to 9, and expert 3 ends the run. Starting at 4 yields two,
    // from slots 2 and 3. The last argument is inclusive, so 0 to 1 also yields two.
    EXPECT_EQ(c->copy_experts(gpu.get(), w, copy, 0, 5), 3);
    EXPECT_EQ(c->copy_experts(gpu.get(), w, copy, 3, 5), 0);
    EXPECT_EQ(c->copy_experts(gpu.get(), w, copy, 4, 5), 2);
    EXPECT_EQ(c->copy_experts(cpu, w, copy, 0, 5), 0);          // not the group's backend
    EXPECT_EQ(c->copy_experts(gpu.get(), m.router[0], copy, 0, 5), 0);  // not an expert weight
    EXPECT_EQ(c->copy_experts(gpu.get(), w, copy, 0, 1), 2);    // the run stops at `last`
    // Adds up the successful copies, 3 + 2 + 2. The three refused calls leave the counter alone.
    EXPECT_EQ(c->large_batch_copies, 7u);
    const float* got = static_cast<const float*>(copy->data);
    const float* want = static_cast<const float*>(w->data);
    const size_t per = size_t(w->ne[0] * w->ne[1]);
    for (int e : {0, 1, 2, 4, 5}) {
        for (size_t i = 0; i < per; i++) ASSERT_EQ(got[e * per + i], want[e * per + i]) << e;
    }
    for (size_t i = 0; i < per; i++) ASSERT_EQ(got[3 * per + i], 0.0f);
    ovra_backend_buffer_free(buf);
    ovra_free(ctx);
}

// Observes the writes into the fake GPU's memory to see how misses are combined. Neighbouring
// experts that get neighbouring slots go up in a single write per weight, and a gap in the expert
// numbers splits it.
TEST_F(MoeCacheBuild, UploadsGoAsRunsOfConsecutiveExpertsAndSlots) {
    moe_model m(gpu.dev(), gpu.buft.get());
    auto cache = murel_moe_cache_create(m.model, false, bes, bufts, budget, 0.0f);
    ovra_backend_sched_t sched = ovra_backend_sched_new(bes.data(), bufts.data(), 2, 1024, false, false);
    ovra_backend_sched_set_input_copy_callback(sched, murel_moe_cache_input_copy_cb, cache.get());
    const std::vector<float> x(size_t(n_embd * 2), 0.25f);
    auto bank_sets = [&] {
        std::vector<size_t> v;
        for (const fake::Piece& p : gpu.buft.cfg.sets) {
            // Keeps writes whose size is a multiple of one expert. The graph's own inputs are
            // smaller, 2 * 16 * 4 = 128 bytes for x and 16 for the ids, and drop out. Reading the
            // list also empties it for the next step.
            if (p.size % 512 == 0) v.push_back(p.size);
        }
        gpu.buft.cfg.sets.clear();
        return v;
    };
    // Both layers share the bank: layer 0 takes slots 0-3 for experts 4-7 in
    // one run per weight, layer 1 then slots 4-7 for experts 0 and 2 (apart)
    // and 4 and 5 (together).
    const std::vector<int32_t> step1 = {4, 5, 6, 7};
    (void)run_step(sched, gpu.get(), cache.get(), m, x, 2, true, &step1);
    const auto& st = cache->groups[0].state;
    EXPECT_EQ(st.slot_maps[0][4], 0);
    EXPECT_EQ(st.slot_maps[0][7], 3);
    EXPECT_EQ(st.slot_maps[1][4], 4);  // layer 1 saw the same ids
    std::vector<size_t> sets = bank_sets();
    // Four experts of 512 bytes make one write of 2048 bytes. The two layers use different slots
    // for the same expert numbers, because a slot belongs to one layer's expert.
    EXPECT_EQ(sets, std::vector<size_t>(6, 2048));  // 3 weights x 2 layers, one run each

    const std::vector<int32_t> step2 = {0, 2, 4, 5};
    const run_result want = run_step(sched, gpu.get(), cache.get(), m, x, 2, false, &step2);
    // The uncached run may itself write expert weights to the device, so its writes are discarded
    // before the cached run is measured.
    gpu.buft.cfg.sets.clear();
    const run_result got = run_step(sched, gpu.get(), cache.get(), m, x, 2, true, &step2);
    sets = bank_sets();
    // Layer 0 misses 0 and 2: two single runs per weight; layer 1 misses 0
    // and 2 as well (4 and 5 hit).
    EXPECT_EQ(sets, std::vector<size_t>(12, 512));
    for (int il = 0; il < 2; il++) {
        ASSERT_EQ(got.out[il].size(), want.out[il].size());
        for (size_t i = 0; i < want.out[il].size(); i++) ASSERT_NEAR(got.out[il][i], want.out[il][i], 1e-5f);
    }
    ovra_backend_sched_free(sched);
}

// First follows the CPU maps over several steps, then looks at lookups without running them. A map
// entry holds the expert's own number while the CPU has it in the current step and -1 otherwise,
// so marks from an earlier step must have been taken back.
TEST_F(MoeCacheBuild, CpuMapMarksOnlyThisStepsCpuExpertsAndAdaptersDisableTheCpuPart) {
    moe_model m(gpu.dev(), gpu.buft.get());
    auto cache = murel_moe_cache_create(m.model, false, bes, bufts, budget, 1.0f);
    ovra_backend_sched_t sched = ovra_backend_sched_new(bes.data(), bufts.data(), 2, 1024, false, false);
    ovra_backend_sched_set_input_copy_callback(sched, murel_moe_cache_input_copy_cb, cache.get());
    const std::vector<float> x(size_t(n_embd * 2), 0.5f);
    // Two tokens with two experts each per step. The second step shares no expert with the first,
    // and the later ones mix experts of both, which brings hits, misses and replaced slots.
    const std::vector<std::vector<int32_t>> steps = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 6, 2, 7}, {1, 3, 5, 7}};
    uint64_t n_cpu = 0;
    for (const auto& ids : steps) {
        const run_result want = run_step(sched, gpu.get(), cache.get(), m, x, 2, false, &ids);
        const run_result got = run_step(sched, gpu.get(), cache.get(), m, x, 2, true, &ids);
        for (int il = 0; il < 2; il++) {
            const murel_moe_cache_layer& l = cache->layers[il];
            const int32_t* cmap = static_cast<const int32_t*>(l.cpu_map->data);
            for (int32_t e = 0; e < n_expert; e++) {
                const bool marked = std::find(l.cpu_marked.begin(), l.cpu_marked.end(), e) != l.cpu_marked.end();
                EXPECT_EQ(cmap[e], marked ? e : -1) << "layer " << il << " expert " << e;
                if (marked) {
                    EXPECT_NE(std::find(ids.begin(), ids.end(), e), ids.end());
                }
            }
            for (size_t i = 0; i < want.out[il].size(); i++) ASSERT_NEAR(got.out[il][i], want.out[il][i], 1e-5f);
        }
        // The counter runs on over the steps, so the value left after the loop is the total.
        n_cpu = cache->stats_small.misses_cpu;
    }
    EXPECT_GT(n_cpu, 0u);
    ovra_backend_sched_free(sched);

    // With an adapter attached the lookup has no CPU part.
    ovra_init_params p = {ovra_tensor_overhead() * 64 + ovra_graph_overhead_custom(64, false), nullptr, true};
    ovra_context* ctx = ovra_init(p);
    murel_moe_cache_graph g;
    g.ctx = ctx;
    g.gf = ovra_new_graph_custom(ctx, 64, false);
    ovra_tensor* selected = ovra_new_tensor_2d(ctx, OVRA_TYPE_I32, n_used, 2);
    murel_moe_cache_lookup_args a;
    a.il = 0;
    a.up_exps = m.model.layers[0].ffn_up_exps;
    a.gate_exps = m.model.layers[0].ffn_gate_exps;
    a.down_exps = m.model.layers[0].ffn_down_exps;
    murel_moe_cache_lookup lk = cache->build_lookup(g, a, selected);
    EXPECT_NE(lk.cpu_ids, nullptr);
    g.has_loras = true;
    lk = cache->build_lookup(g, a, selected);
    // An adapter removes the CPU part alone: the lookup itself still has slots. Weighted inputs
    // have the same effect, tested with the adapter flag switched off again.
    ASSERT_NE(lk.slots, nullptr);
    EXPECT_EQ(lk.cpu_ids, nullptr);
    g.has_loras = false;
    a.weighted_inputs = true;
    EXPECT_EQ(cache->build_lookup(g, a, selected).cpu_ids, nullptr);
    // 33 tokens: no lookup at all.
    ovra_tensor* many = ovra_new_tensor_2d(ctx, OVRA_TYPE_I32, 1, 33);
    EXPECT_EQ(cache->build_lookup(g, a, many).slots, nullptr);
    // The model has two layers, so layer 5 is unknown to the cache. The answer is an empty lookup,
    // as for a selection that is too large.
    a.il = 5;
    EXPECT_EQ(cache->build_lookup(g, a, selected).slots, nullptr);
    ovra_free(ctx);
}

// Covers the path in which the graph builder decides about the cache. The batches of 4 and 33
// tokens lie at the limits, and smaller ones follow to show that the cache still works after a
// declined step.
TEST_F(MoeCacheBuild, MoeBlockThroughTheCacheComputesWhatItComputesWithout) {
    moe_model m(gpu.dev(), gpu.buft.get());
    for (float share : {0.0f, 0.5f}) {
        SCOPED_TRACE(share);
        auto cache = murel_moe_cache_create(m.model, false, bes, bufts, budget, share);
        ovra_backend_sched_t sched = ovra_backend_sched_new(bes.data(), bufts.data(), 2, 1024, false, false);
        ovra_backend_sched_set_input_copy_callback(sched, murel_moe_cache_input_copy_cb, cache.get());
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int64_t n_tokens : {1, 2, 3, 1, 4, 1, 2, 33, 1}) {
            std::vector<float> x(size_t(n_embd * n_tokens));
            for (float& v : x) v = u(rng);
            const run_result want = run_block(sched, nullptr, m, x, n_tokens);
            const run_result got = run_block(sched, cache.get(), m, x, n_tokens);
            for (int il = 0; il < 2; il++) {
                EXPECT_FALSE(want.cached[il]);
                // more than 32 tokens, or more experts than slots, build no lookup
                EXPECT_EQ(got.cached[il], n_tokens <= 32 && std::min<int64_t>(n_expert, n_tokens * n_used) <=
                                                                cache->groups[0].n_slots)
                    << n_tokens;
                ASSERT_EQ(got.out[il].size(), want.out[il].size());
                for (size_t i = 0; i < want.out[il].size(); i++) {
                    ASSERT_NEAR(got.out[il][i], want.out[il][i], 1e-5f) << "layer " << il << " element " << i;
                }
            }
        }
        EXPECT_GT(cache->stats_small.hits, 0u);
        ovra_backend_sched_free(sched);
    }
}

// Checks the upload of used experts for a product on the host weights: runs found in the bank are
// copied from there and the rest comes from host memory. Opposite signs in the two sources tell
// which one served an expert.
TEST_F(MoeCacheBuild, SchedulerWeightCopyTakesCachedRunsFromTheBank) {
    moe_model m(gpu.dev(), gpu.buft.get());
    auto c = murel_moe_cache_create(m.model, false, bes, bufts, 4 * budget, 0.0f);
    murel_moe_cache_group& g = c->groups[0];
    // Experts 0..5 of layer 0 in slots 7, 8, 9, not cached, 2, 3; the bank rows hold negated
    // weights so that what came from the bank shows.
    int32_t* map = g.state.slot_maps[0];
    const int32_t at[6] = {7, 8, 9, g.n_slots, 2, 3};
    for (int e = 0; e < 6; e++) map[e] = at[e];
    ovra_tensor* w = m.model.layers[0].ffn_down_exps;
    const size_t per = size_t(w->ne[0] * w->ne[1]);
    const float* host = static_cast<const float*>(w->data);
    for (int e = 0; e < 6; e++) {
        // An index of n_slots stands for not cached, so there is no row to fill for that expert.
        if (at[e] >= g.n_slots) continue;
        std::vector<float> neg(host + e * per, host + (e + 1) * per);
        for (float& x : neg) x = -x;
        ovra_backend_tensor_set(g.banks[2], neg.data(), at[e] * w->nb[2], w->nb[2]);
    }
    ovra_init_params p = {ovra_tensor_overhead() * 2, nullptr, true};
    ovra_context* ctx = ovra_init(p);
    ovra_tensor* copy = ovra_new_tensor_3d(ctx, w->type, w->ne[0], w->ne[1], w->ne[2]);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, gpu.buft.get());

    // One case: the experts a step uses, and where each of the eight slices of the target must
    // have come from. The three lists together name all eight, including those that must stay
    // zero.
    struct row {
        std::vector<bool> used;
        std::vector<int> from_bank, from_host, untouched;
    };
    // Host parts cut short by a cached run carry no padding; a host run ending before the
    // last expert brings up to 512 bytes (here all) of the next one.
    for (const row& r : {row{{true, true, true, true, true, true, false, false}, {0, 1, 2, 4, 5}, {3}, {6, 7}},
                         row{{false, true, false, true, true, false, true, false}, {1, 4}, {3, 6, 7}, {0, 2, 5}}}) {
        ovra_backend_buffer_clear(buf, 0);
        murel_upload_expert_runs(gpu.get(), w, copy, r.used, c.get());
        // The copies may be queued on the backend, so they have to finish before the target is
        // read.
        ovra_backend_synchronize(gpu.get());
        const float* got = static_cast<const float*>(copy->data);
        for (int e : r.from_bank) {
            for (size_t i = 0; i < per; i++) ASSERT_EQ(got[e * per + i], -host[e * per + i]) << e;
        }
        for (int e : r.from_host) {
            for (size_t i = 0; i < per; i++) ASSERT_EQ(got[e * per + i], host[e * per + i]) << e;
        }
        for (int e : r.untouched) {
            for (size_t i = 0; i < per; i++) ASSERT_EQ(got[e * per + i], 0.0f) << e;
        }
    }
    // without a cache every used expert comes from host memory
    ovra_backend_buffer_clear(buf, 0);
    murel_upload_expert_runs(gpu.get(), w, copy, {true, true, false, false, false, false, false, false}, nullptr);
    const float* got = static_cast<const float*>(copy->data);
    // The slot map still lists experts 0 and 1 as cached, yet the values must have the host's
    // sign, as no cache was passed. Expert 2 is left unchecked because padding after the run may
    // reach it.
    for (size_t i = 0; i < 2 * per; i++) ASSERT_EQ(got[i], host[i]);
    ovra_backend_buffer_free(buf);
    ovra_free(ctx);
}

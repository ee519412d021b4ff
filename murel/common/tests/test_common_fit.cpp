// Fitting to memory: the layer placement encoding from a table of cases, the
// breakdown table against hand-made rows, a weightless measurement of a tiny
// model, and the fit's host-memory paths with their refusals, after which the
// caller's parameters are as they were.
#include "common-init.h"
#include "common-json.h"
#include "common_test_util.h"
#include "fit.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace commontest;

namespace {

std::vector<murel_buft_override_rule> override_buffer() {
    return std::vector<murel_buft_override_rule>(murel_max_tensor_buft_overrides(), {nullptr, nullptr});
}

TEST(CommonFitPlacement, LayerCountsSplitsAndOverrides) {
    ovra_backend_buffer_type_t cpu = ovra_backend_cpu_buffer_type();
    // a stand-in destination: any buffer type other than the CPU's works as a marker
    ovra_backend_buffer_type_t dst = reinterpret_cast<ovra_backend_buffer_type_t>(uintptr_t(0x1234));
    std::vector<murel_buft_override_rule> ov = override_buffer();
    float split[16] = {};

    {  // whole layers on two devices: split equals the layer counts, no overrides
        murel_model_params mp = murel_model_default_params();
        apply_placement({{3, 0, LAYER_FRACTION_EXPERTS}, {4, 0, LAYER_FRACTION_EXPERTS}}, {cpu, cpu}, 6, 0, split,
                        ov.data(), mp);
        EXPECT_EQ(mp.n_gpu_layers, 7);
        EXPECT_EQ(split[0], 3.0f);
        EXPECT_EQ(split[1], 4.0f);
        EXPECT_EQ(mp.tensor_split, split);
        EXPECT_EQ(mp.tensor_buft_overrides, ov.data());
        EXPECT_EQ(ov[0].pattern, nullptr);
        EXPECT_EQ(ov[0].buft, nullptr);
    }
    {  // five layers, two partial: the first partial one with its own type and destination
        murel_model_params mp = murel_model_default_params();
        apply_placement({{5, 2, LAYER_FRACTION_UP}}, {dst}, 10, 0, nullptr, ov.data(), mp);
        EXPECT_EQ(mp.n_gpu_layers, 5);
        EXPECT_STREQ(ov[0].pattern, "blk\\.9\\.ffn_(gate|gate_up|down).*");
        EXPECT_EQ(ov[0].buft, dst);
        EXPECT_STREQ(ov[1].pattern, "blk\\.10\\.ffn_(up|down|gate_up|gate)_(ch|)exps");
        EXPECT_EQ(ov[1].buft, cpu);
        EXPECT_EQ(ov[2].pattern, nullptr);
    }
    {  // next-token layers go with the last device that holds layers
        murel_model_params mp = murel_model_default_params();
        split[0] = split[1] = -1.0f;
        apply_placement({{10, 0, LAYER_FRACTION_EXPERTS}, {0, 0, LAYER_FRACTION_EXPERTS}}, {cpu, cpu}, 9, 3, split,
                        ov.data(), mp);
        EXPECT_EQ(mp.n_gpu_layers, 13);
        EXPECT_EQ(split[0], 13.0f);
        EXPECT_EQ(split[1], 0.0f);
        apply_placement({{0, 0, LAYER_FRACTION_EXPERTS}, {0, 0, LAYER_FRACTION_EXPERTS}}, {cpu, cpu}, 9, 3, split,
                        ov.data(), mp);
        EXPECT_EQ(mp.n_gpu_layers, 0);
    }
    {  // two devices with partial layers: ranges follow each other, ending at the output layer
        murel_model_params mp = murel_model_default_params();
        apply_placement({{2, 1, LAYER_FRACTION_ATTN}, {3, 1, LAYER_FRACTION_GATE}}, {dst, cpu}, 4, 0, split,
                        ov.data(), mp);
        EXPECT_STREQ(ov[0].pattern, "blk\\.1\\.ffn_(gate|up|gate_up|down).*");  // device 0 holds 0..1
        EXPECT_STREQ(ov[1].pattern, "blk\\.4\\.ffn_down.*");                    // device 1 holds 2..4
        EXPECT_EQ(ov[2].pattern, nullptr);
    }
    EXPECT_EQ(overflow_pattern(7, LAYER_FRACTION_GATE), overflow_pattern(7, LAYER_FRACTION_GATE));
    EXPECT_NE(overflow_pattern(7, LAYER_FRACTION_GATE), overflow_pattern(7, LAYER_FRACTION_UP));
    try {
        overflow_pattern(1000, LAYER_FRACTION_UP);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "at most 1000 model layers are supported");
    }
    EXPECT_DEATH(overflow_pattern(3, 9), "fatal error");
}

TEST(CommonFitPlacement, TooManyPartialLayersStopAtTheLimit) {
    std::vector<murel_buft_override_rule> ov = override_buffer();
    murel_model_params mp = murel_model_default_params();
    const size_t limit = murel_max_tensor_buft_overrides();
    // more partial layers than the buffer has entries (patterns exist for 1000 layers only, so the
    // limit is reached through the layer-index check first when it is larger)
    try {
        apply_placement({{999, 999, LAYER_FRACTION_EXPERTS}}, {ovra_backend_cpu_buffer_type()}, 998, 0, nullptr,
                        ov.data(), mp);
        if (limit > 999) SUCCEED();
    } catch (const common_params_fit_exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "murel_max_tensor_buft_overrides() == " + std::to_string(limit) + " is insufficient for model");
    }
    size_t n = 0;
    while (n < limit && ov[n].pattern) n++;
    EXPECT_LT(n, limit);  // always terminated inside the buffer
    EXPECT_EQ(mp.tensor_buft_overrides, ov.data());
}

TEST(CommonFitBreakdown, AlignedTableFromRows) {
    std::vector<memory_breakdown_row> rows(4);
    rows[0] = {MEMORY_BREAKDOWN_DEVICE, "Dev0", "Fake", 8192ull << 20, 2048ull << 20, 3072ull << 20, 1024ull << 20,
               512ull << 20};
    rows[1] = {MEMORY_BREAKDOWN_DEVICE, "Dev1", "Small", 1024ull << 20, 1000ull << 20, 100ull << 20, 0, 0};
    rows[2] = {MEMORY_BREAKDOWN_HOST, "Host", "", 0, 0, 100ull << 20, 0, 20ull << 20};
    rows[3] = {MEMORY_BREAKDOWN_BUFFER_TYPE, "CPU_REPACK", "", 0, 0, 5ull << 20, 0, 0};
    const std::vector<std::string> want = {
        "common_memory_breakdown_print: | memory breakdown [MiB] | total   free    self   model   context   compute    "
        "unaccounted |\n",
        "common_memory_breakdown_print: |   - Dev0 (Fake)        |  8192 = 2048 + (4608 =  3072 +    1024 +     512) + "
        "       1536 |\n",
        "common_memory_breakdown_print: |   - Dev1 (Small)       |  1024 = 1000 + ( 100 =   100 +       0 +       0) + "
        "        -76 |\n",
        "common_memory_breakdown_print: |   - Host               |                  120 =   100 +       0 +      20     "
        "           |\n",
        "common_memory_breakdown_print: |   - CPU_REPACK         |                    5 =     5 +       0 +       0     "
        "           |\n",
    };
    EXPECT_EQ(memory_breakdown_lines(rows), want);
    // the event: same figures, members per kind in a fixed order, a signed unaccounted
    EXPECT_EQ(memory_breakdown_json(rows).dump(),
              "{\"unit\":\"MiB\",\"rows\":["
              "{\"kind\":\"device\",\"name\":\"Dev0\",\"description\":\"Fake\",\"total\":8192,\"free\":2048,"
              "\"self\":4608,\"model\":3072,\"context\":1024,\"compute\":512,\"unaccounted\":1536},"
              "{\"kind\":\"device\",\"name\":\"Dev1\",\"description\":\"Small\",\"total\":1024,\"free\":1000,"
              "\"self\":100,\"model\":100,\"context\":0,\"compute\":0,\"unaccounted\":-76},"
              "{\"kind\":\"host\",\"name\":\"Host\",\"self\":120,\"model\":100,\"context\":0,\"compute\":20},"
              "{\"kind\":\"buffer_type\",\"name\":\"CPU_REPACK\",\"self\":5,\"model\":5,\"context\":0,"
              "\"compute\":0}]}");
}

struct CommonFit : ::testing::Test {
    static void SetUpTestSuite() {
        murel_backend_init();
        common_init();
    }
    static void TearDownTestSuite() { murel_backend_free(); }
    scratch_dir dir{"fit"};
    std::string path;
    void SetUp() override {
        tiny_model m(2, true, 8192);
        path = dir.file("tiny.okto");
        ASSERT_TRUE(m.save(path));
    }
    static murel_context_params cparams() {
        murel_context_params c = murel_context_default_params();
        c.n_ctx = 0;
        c.n_batch = c.n_ubatch = 32;
        c.n_threads = c.n_threads_batch = 2;
        return c;
    }
    static size_t host_total() {
        size_t free = 0, total = 0;
        ovra_backend_dev_memory(ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU), &free, &total);
        return total;
    }
};

TEST_F(CommonFit, MeasuresTheModelWithoutWeights) {
    ovra_log_callback cb0 = nullptr;
    void* ud0 = nullptr;
    murel_log_get(&cb0, &ud0);
    fit_model_figures fig;
    murel_context_params cp = cparams();
    cp.n_ctx = 512;
    log_capture log(4);
    const std::vector<device_memory_data> d =
        common_get_device_memory_data({path}, murel_model_default_params(), cp, fig, 4);
    ASSERT_EQ(d.size(), 1u);  // no devices: the host record only
    EXPECT_TRUE(fig.devices.empty());
    EXPECT_EQ(fig.L, 2u);
    EXPECT_EQ(fig.X, 0u);
    EXPECT_EQ(fig.T, 8192u);
    EXPECT_EQ(fig.E, 0u);
    // the weights: embedding and head 8 x 259, two layers of norms, attention and feed-forward
    const int64_t floats = 2 * 8 * 259 + 8 + 2 * (8 + 64 + 32 + 32 + 64 + 8 + 3 * 128);
    EXPECT_GE(d[0].model, floats * 4);
    EXPECT_LT(d[0].model, floats * 4 + 64 * 1024);
    // f16 K and V of 4 values a token and layer
    EXPECT_GE(d[0].context, 512 * 2 * 2 * 4 * 2);
    EXPECT_GT(d[0].compute, 0);
    EXPECT_GT(d[0].total, 0);
    EXPECT_TRUE(log.has("common_memory_breakdown_print: |   - Host "));

    ovra_log_callback cb1 = nullptr;
    void* ud1 = nullptr;
    murel_log_get(&cb1, &ud1);
    EXPECT_EQ(cb1, cb0);  // the filter is gone again
    EXPECT_EQ(ud1, ud0);

    try {
        common_get_device_memory_data({dir.file("missing.okto")}, murel_model_default_params(), cp, fig, 4);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to load model");
    }
    murel_log_get(&cb1, &ud1);
    EXPECT_EQ(cb1, cb0);
}

TEST_F(CommonFit, HostMemoryPaths) {
    std::vector<murel_buft_override_rule> ov = override_buffer();
    float split[16] = {};
    const size_t no_margin[16] = {0};
    {  // enough memory: only the unset context size is filled in, for every sequence
        murel_model_params mp = murel_model_default_params();
        murel_context_params cp = cparams();
        cp.n_seq_max = 4;
        log_capture log(4);
        EXPECT_EQ(common_fit_params({path}, &mp, &cp, split, ov.data(), no_margin, 4096, nullptr, 4), 0);
        EXPECT_EQ(cp.n_ctx, 4u * 8192u);
        EXPECT_EQ(mp.n_gpu_layers, -1);
        EXPECT_EQ(mp.tensor_buft_overrides, nullptr);
        EXPECT_TRUE(log.has("context size unset and KV cache not unified -> using 32768 for 4 sequences"));
        EXPECT_TRUE(log.has("MiB of system memory, no changes needed"));
        EXPECT_TRUE(log.has("common_fit_params: successfully fit params to free device memory"));
    }
    {  // tensor split mode is refused before anything is measured
        murel_model_params mp = murel_model_default_params();
        mp.split_mode = MUREL_SPLIT_MODE_TENSOR;
        murel_context_params cp = cparams();
        log_capture log(2);
        EXPECT_EQ(common_fit_params({path}, &mp, &cp, split, ov.data(), no_margin, 4096, nullptr, 4), 1);
        EXPECT_TRUE(log.has("failed to fit params to free device memory: murel_params_fit is not implemented for "
                            "SPLIT_MODE_TENSOR, abort"));
        EXPECT_EQ(cp.n_ctx, 0u);
    }
    {  // a model that cannot fit: refused, and the context size it had filled in stays
        const size_t huge[16] = {host_total()};
        murel_model_params mp = murel_model_default_params();
        murel_context_params cp = cparams();
        log_capture log(2);
        EXPECT_EQ(common_fit_params({path}, &mp, &cp, split, ov.data(), huge, 0xFFFFFFFFu, nullptr, 4), 1);
        EXPECT_TRUE(log.has("was unable to fit model into system memory by reducing context, abort"));
        EXPECT_EQ(cp.n_ctx, 8192u);
        EXPECT_EQ(mp.tensor_buft_overrides, nullptr);
        EXPECT_EQ(mp.n_gpu_layers, -1);
    }
    {  // a measurement that fails is an error, also with the parameters kept
        murel_model_params mp = murel_model_default_params();
        murel_context_params cp = cparams();
        cp.n_ctx = 300;
        log_capture log(1);
        EXPECT_EQ(common_fit_params({dir.file("missing.okto")}, &mp, &cp, split, ov.data(), no_margin, 4096, nullptr, 4),
                  2);
        EXPECT_TRUE(log.has("encountered an error while trying to fit params to free device memory: failed to load model"));
        EXPECT_EQ(cp.n_ctx, 300u);
    }
}

TEST_F(CommonFit, ContextShrinksToWhatTheHostCanHold) {
    fit_model_figures fig;
    murel_context_params full = cparams();
    full.n_ctx = 8192;
    murel_context_params small = cparams();
    small.n_ctx = 1024;
    auto used = [](const device_memory_data& d) { return d.model + d.context + d.compute; };
    const int64_t u_full = used(common_get_device_memory_data({path}, murel_model_default_params(), full, fig, 4)[0]);
    const int64_t u_min = used(common_get_device_memory_data({path}, murel_model_default_params(), small, fig, 4)[0]);
    ASSERT_GT(u_full, u_min);
    const int64_t total = int64_t(host_total());
    // a margin that leaves room for about half of the context
    const size_t margin[16] = {size_t(total - (u_full + u_min) / 2)};

    std::vector<murel_buft_override_rule> ov = override_buffer();
    murel_model_params mp = murel_model_default_params();
    murel_context_params cp = cparams();
    log_capture log(4);
    EXPECT_EQ(common_fit_params({path}, &mp, &cp, nullptr, ov.data(), margin, 1024, nullptr, 4), 0);
    EXPECT_GT(cp.n_ctx, 1024u);
    EXPECT_LT(cp.n_ctx, 8192u);
    EXPECT_EQ(cp.n_ctx % 256, 0u);
    EXPECT_TRUE(log.has("entire model can be fit by reducing context"));

    // memory for not even the smallest context: the context shrinks to it, and that stays after the refusal
    const size_t tight[16] = {size_t(total - u_min / 2)};
    murel_context_params unset = cparams();
    EXPECT_EQ(common_fit_params({path}, &mp, &unset, nullptr, ov.data(), tight, 1024, nullptr, 4), 1);
    EXPECT_EQ(unset.n_ctx, 1024u);
    EXPECT_TRUE(log.has("context size reduced from 8192 to 1024"));
    EXPECT_TRUE(log.has("was unable to fit model into system memory by reducing context, abort"));

    // the context size the user set is never changed; then no fit is possible without devices
    murel_context_params user = cparams();
    user.n_ctx = 8192;
    EXPECT_EQ(common_fit_params({path}, &mp, &user, nullptr, ov.data(), margin, 1024, nullptr, 4), 1);
    EXPECT_EQ(user.n_ctx, 8192u);
    EXPECT_TRUE(log.has("context size set by user to 8192 -> no change"));
}

TEST_F(CommonFit, InitialisationFitsFirst) {
    common_params p;
    p.model.path = path;
    p.n_batch = p.n_ubatch = 32;
    p.cpuparams.n_threads = 2;
    p.fit_params_target.assign(16, 0);
    log_capture log(4);
    auto r = common_init_from_params(p);
    ASSERT_NE(r->context(), nullptr);
    EXPECT_TRUE(log.has("cmn  common_fit_a: fitting params to device memory ..."));
    EXPECT_TRUE(log.has("successfully fit params to free device memory"));
    EXPECT_EQ(murel_n_ctx(r->context()), 8192u);
}

TEST_F(CommonFit, ADraftModelOrNextTokenHeadIsMeasuredBesideTheTarget) {
    const std::string missing = dir.file("no-such-draft.okto");
    struct fit_case {
        const char* what;
        std::string draft_path;
        std::vector<int32_t> types;
        bool extra;         // the extra model is measured
        bool draft_failed;  // its measurement loads the draft's own file, which is missing
    };
    const std::vector<fit_case> cases = {
        {"no draft", "", {COMMON_SPECULATIVE_TYPE_NONE}, false, false},
        {"draft model", path, {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE}, true, false},
        {"missing draft model", missing, {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE}, true, true},
        {"next-token head only", "", {COMMON_SPECULATIVE_TYPE_DRAFT_MTP}, true, false},
    };
    for (const fit_case& c : cases) {
        SCOPED_TRACE(c.what);
        common_params p;
        p.model.path = path;
        p.n_batch = p.n_ubatch = 32;
        p.fit_params_target.assign(16, 0);
        p.speculative.types = c.types;
        p.speculative.draft.model.path = c.draft_path;
        murel_model_params mp = common_model_params_to_murel(p);
        murel_context_params cp = common_context_params_to_murel(p);
        std::vector<murel_buft_override_rule> ov;
        log_capture log(4);
        common_fit_apply(p, mp, cp, ov);
        const std::string text = log.text();
        EXPECT_EQ(text.find("getting device memory data for the extra model") != std::string::npos, c.extra) << text;
        EXPECT_EQ(text.find(missing) != std::string::npos, c.draft_failed) << text;
        EXPECT_NE(text.find("successfully fit params to free device memory"), std::string::npos) << text;
        EXPECT_EQ(cp.n_ctx, 8192u);
    }
}

}  // namespace

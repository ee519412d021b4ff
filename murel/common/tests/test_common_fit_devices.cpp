// Fitting against simulated devices: test GPUs whose free memory the test
// sets, loaded and measured without weights. Layers go to the device until
// the next one would pass its target; a device too small keeps none; the
// preconditions refuse and leave the parameters as they were.
#include "common-init.h"
#include "common-json.h"
#include "common_test_util.h"
#include "fit.h"

#include "../../ovra/tests/fake_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

using namespace commontest;

namespace {

// A GPU whose memory figures the test sets; its backend is the fake's.
struct sim_gpu {
    fake::BufferType buft;
    fake::Backend be;
    ovra_backend_reg reg = {};
    size_t free_mem;
    size_t total_mem;

    static std::map<ovra_backend_dev_t, sim_gpu*>& registry() {
        static std::map<ovra_backend_dev_t, sim_gpu*> r;
        return r;
    }
    static void memory(ovra_backend_dev_t d, size_t* f, size_t* t) {
        *f = registry()[d]->free_mem;
        *t = registry()[d]->total_mem;
    }
    static ovra_backend_t init(ovra_backend_dev_t d, const char*) { return registry()[d]->be.get(); }

    sim_gpu(const std::string& name, size_t free_bytes)
        : buft([&] {
              fake::BuftConfig c;
              c.name = name;
              return c;
          }()),
          be(name, OVRA_BACKEND_DEVICE_TYPE_GPU, buft.get()), free_mem(free_bytes), total_mem(free_bytes * 2) {
        reg.api_version = OVRA_BACKEND_API_VERSION;
        be.dev.reg = &reg;
        be.dev.iface.get_memory = memory;
        be.dev.iface.init_backend = init;
        buft.buft.device = &be.dev;  // its buffers count as the device's memory
        registry()[&be.dev] = this;
    }
    ~sim_gpu() { registry().erase(&be.dev); }
    ovra_backend_dev_t dev() { return &be.dev; }
};

constexpr uint32_t N_LAYER = 8;

struct CommonFitDevices : ::testing::Test {
    static void SetUpTestSuite() {
        murel_backend_init();
        common_init();
    }
    static void TearDownTestSuite() { murel_backend_free(); }
    scratch_dir dir{"fit-dev"};
    std::string path;
    std::vector<murel_buft_override_rule> ov =
        std::vector<murel_buft_override_rule>(murel_max_tensor_buft_overrides(), {nullptr, nullptr});
    float split[16] = {};

    void SetUp() override {
        tiny_model m(N_LAYER, true, 1024);
        path = dir.file("tiny.okto");
        ASSERT_TRUE(m.save(path));
    }
    static murel_context_params cparams() {
        murel_context_params c = murel_context_default_params();
        c.n_ctx = 512;
        c.n_batch = c.n_ubatch = 32;
        c.n_threads = c.n_threads_batch = 2;
        return c;
    }
    // Bytes the model and context take on device 0 with ngl layers there.
    int64_t device_bytes(std::vector<ovra_backend_dev_t> devs, int32_t ngl, size_t device = 0) {
        devs.push_back(nullptr);
        murel_model_params mp = murel_model_default_params();
        mp.devices = devs.data();
        mp.n_gpu_layers = ngl;
        fit_model_figures fig;
        const std::vector<device_memory_data> d = common_get_device_memory_data({path}, mp, cparams(), fig, 4);
        return d[device].model + d[device].context + d[device].compute;
    }
};

TEST_F(CommonFitDevices, MeasurementAttributesTheDevice) {
    sim_gpu gpu("SIMGPU0", size_t(64) << 20);
    std::vector<ovra_backend_dev_t> devs = {gpu.dev(), nullptr};
    murel_model_params mp = murel_model_default_params();
    mp.devices = devs.data();
    fit_model_figures fig;
    log_capture log(4);
    const std::vector<device_memory_data> d = common_get_device_memory_data({path}, mp, cparams(), fig, 4);
    ASSERT_EQ(d.size(), 2u);
    ASSERT_EQ(fig.devices.size(), 1u);
    EXPECT_EQ(fig.devices[0], gpu.dev());
    EXPECT_EQ(d[0].free, int64_t(64) << 20);
    EXPECT_EQ(d[0].total, int64_t(128) << 20);
    EXPECT_GT(d[0].model, 0);
    EXPECT_GT(d[0].context, 0);  // the KV cache sits with the layers
    EXPECT_TRUE(log.has("|   - SIMGPU0 (SIMGPU0)"));
    // more layers on the device take more of its memory
    EXPECT_LT(device_bytes({gpu.dev()}, 2), device_bytes({gpu.dev()}, 6));

    // a GPU that reports no memory is not used
    gpu.free_mem = gpu.total_mem = 0;
    log_capture warn(2);
    const std::vector<device_memory_data> z = common_get_device_memory_data({path}, mp, cparams(), fig, 4);
    EXPECT_EQ(z[0].free, 0);
    EXPECT_TRUE(warn.has("device SIMGPU0 did not report memory; --fit will not use it"));
}

TEST_F(CommonFitDevices, BreakdownRowsOfAKnownLoad) {
    sim_gpu gpu("SIMGPU0", size_t(3) << 20);
    gpu.total_mem = size_t(5) << 20;
    std::vector<ovra_backend_dev_t> devs = {gpu.dev(), nullptr};
    murel_model_params mp = murel_model_default_params();
    mp.devices = devs.data();
    mp.n_gpu_layers = 4;
    mp.no_alloc = true;
    mp.load_mode = MUREL_LOAD_MODE_NONE;
    murel_model* model = murel_model_load_from_file(path.c_str(), mp);
    ASSERT_NE(model, nullptr);
    murel_context* ctx = murel_init_from_model(model, cparams());
    ASSERT_NE(ctx, nullptr);
    const std::vector<memory_breakdown_row> rows = memory_breakdown_rows(ctx);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, MEMORY_BREAKDOWN_DEVICE);
    EXPECT_EQ(rows[0].name, "SIMGPU0");
    EXPECT_EQ(rows[0].free, uint64_t(3) << 20);
    EXPECT_EQ(rows[0].total, uint64_t(5) << 20);
    EXPECT_EQ(rows[1].kind, MEMORY_BREAKDOWN_HOST);
    // four placed layers: the output and the last three of the eight; the rest and the embedding on the host
    const int64_t per_layer = (8 + 64 + 32 + 32 + 64 + 8 + 3 * 128) * 4;
    EXPECT_GE(int64_t(rows[0].model), 3 * per_layer + 8 * 259 * 4);
    EXPECT_GE(int64_t(rows[1].model), 5 * per_layer + 8 * 259 * 4);
    EXPECT_GT(rows[0].context, 0u);
    EXPECT_EQ(rows[0].context * 5, rows[1].context * 3);  // cache rows follow their layers
    uint64_t model_sum = 0;
    for (const memory_breakdown_row& r : rows) model_sum += r.model;
    EXPECT_GE(model_sum, murel_model_size(model));  // every weight is in some row
    const std::vector<std::string> lines = memory_breakdown_lines(rows);
    ASSERT_EQ(lines.size(), rows.size() + 1);
    EXPECT_NE(lines[1].find("|   - SIMGPU0 (SIMGPU0)  |     5 =    3 + ("), std::string::npos) << lines[1];

    // The JSONL event carries the table's rows, also below the table's verbosity; outside JSONL nothing.
    std::string text;
    {
        log_capture log(3);
        common_memory_breakdown_print(ctx);
        EXPECT_EQ(log.text(), "");
        common_log_jsonl = true;
        common_memory_breakdown_print(ctx);
        common_log_jsonl = false;
        text = log.text();
    }
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    const common_json event = common_json::parse(text);
    EXPECT_EQ(event.at("type").get_string(), "fit_memory_breakdown");
    const common_json& data = event.at("data");
    EXPECT_EQ(data.at("unit").get_string(), "MiB");
    const common_json& jrows = data.at("rows");
    ASSERT_EQ(jrows.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        const common_json& jr = jrows.at(i);
        const std::string& line = lines[i + 1];
        const size_t bar = line.find('|', line.find('|') + 1);
        std::string label = line.substr(line.find('|') + 2, bar - line.find('|') - 2);
        while (!label.empty() && label.back() == ' ') label.pop_back();
        std::vector<int64_t> table_figures, event_figures;
        for (const char* c = line.c_str() + bar; *c;) {
            char* after = nullptr;
            const long long v = (*c == '-' || isdigit(static_cast<unsigned char>(*c))) ? strtoll(c, &after, 10) : 0;
            if (after && after != c) {
                table_figures.push_back(v);
                c = after;
            } else {
                c++;
            }
        }
        std::string want_label = "  - " + jr.at("name").get_string();
        for (auto it = jr.begin(); it != jr.end(); ++it) {
            if (it.value().is_number()) event_figures.push_back(it.value().get_int64());
        }
        if (rows[i].kind == MEMORY_BREAKDOWN_DEVICE) {
            EXPECT_EQ(jr.at("kind").get_string(), "device");
            want_label += " (" + jr.at("description").get_string() + ")";
        } else {
            EXPECT_EQ(jr.at("kind").get_string(), rows[i].kind == MEMORY_BREAKDOWN_HOST ? "host" : "buffer_type");
        }
        EXPECT_EQ(label, want_label) << line;
        EXPECT_EQ(event_figures, table_figures) << line;
    }
    murel_context_free(ctx);
    murel_model_free(model);
}

TEST_F(CommonFitDevices, LayersFillTheDeviceUpToItsTarget) {
    sim_gpu gpu("SIMGPU0", 0);
    const int64_t three = device_bytes({gpu.dev()}, 3), four = device_bytes({gpu.dev()}, 4);
    ASSERT_LT(three, four);
    // free memory between the needs of three and four layers: three fit
    gpu.free_mem = size_t((three + four) / 2);
    gpu.total_mem = gpu.free_mem * 2;
    std::vector<ovra_backend_dev_t> devs = {gpu.dev(), nullptr};
    murel_model_params mp = murel_model_default_params();
    mp.devices = devs.data();
    murel_context_params cp = cparams();
    const size_t margins[16] = {0};
    log_capture log(4);
    EXPECT_EQ(common_fit_params({path}, &mp, &cp, split, ov.data(), margins, 256, nullptr, 4), 0);
    EXPECT_EQ(mp.n_gpu_layers, 3) << log.text();
    EXPECT_EQ(cp.n_ctx, 512u);  // set by the caller: kept
    EXPECT_EQ(mp.tensor_buft_overrides, ov.data());
    EXPECT_EQ(ov[0].pattern, nullptr);  // a dense model gets whole layers only
    EXPECT_TRUE(log.has("filling dense layers back-to-front"));

    // the margin counts against the free memory
    murel_model_params mp2 = murel_model_default_params();
    mp2.devices = devs.data();
    murel_context_params cp2 = cparams();
    const size_t margin[16] = {size_t(four - three)};
    EXPECT_EQ(common_fit_params({path}, &mp2, &cp2, split, ov.data(), margin, 256, nullptr, 4), 0);
    EXPECT_LT(mp2.n_gpu_layers, 3);
}

TEST_F(CommonFitDevices, AnExtraModelTakesItsShareOnceAContextSize) {
    sim_gpu gpu("SIMGPU0", 0);
    const int64_t three = device_bytes({gpu.dev()}, 3), four = device_bytes({gpu.dev()}, 4);
    gpu.free_mem = size_t((three + four) / 2);
    gpu.total_mem = gpu.free_mem * 2;
    std::vector<ovra_backend_dev_t> devs = {gpu.dev(), nullptr};
    const size_t margins[16] = {0};

    murel_model_params draft_mp = murel_model_default_params();
    draft_mp.devices = devs.data();
    draft_mp.n_gpu_layers = 2;
    murel_context_params draft_cp = cparams();
    fit_extra_model extra{{path}, &draft_mp, &draft_cp, false};

    murel_model_params mp = murel_model_default_params();
    mp.devices = devs.data();
    murel_context_params cp = cparams();
    log_capture log(4);
    EXPECT_EQ(common_fit_params({path}, &mp, &cp, split, ov.data(), margins, 256, &extra, 4), 0);
    EXPECT_LT(mp.n_gpu_layers, 3);  // the draft's layers leave less room
    const std::string text = log.text();
    const std::string line = "getting device memory data for the extra model at a context size of 512";
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(line, first + 1), std::string::npos);  // measured once for the one context size

    // the target's own next-token head: only its context and compute count
    fit_extra_model head{{path}, &draft_mp, &draft_cp, true};
    murel_model_params mp2 = murel_model_default_params();
    mp2.devices = devs.data();
    murel_context_params cp2 = cparams();
    EXPECT_EQ(common_fit_params({path}, &mp2, &cp2, split, ov.data(), margins, 256, &head, 4), 0);
    EXPECT_GE(mp2.n_gpu_layers, mp.n_gpu_layers);

    // an extra model that cannot be measured counts as nothing
    fit_extra_model missing{{dir.file("missing.okto")}, &draft_mp, &draft_cp, false};
    murel_model_params mp3 = murel_model_default_params();
    mp3.devices = devs.data();
    murel_context_params cp3 = cparams();
    log_capture warn(2);
    EXPECT_EQ(common_fit_params({path}, &mp3, &cp3, split, ov.data(), margins, 256, &missing, 4), 0);
    EXPECT_EQ(mp3.n_gpu_layers, 3);
    EXPECT_TRUE(warn.has("failed to measure the memory of the extra model, fitting without it: failed to load model"));
}

TEST_F(CommonFitDevices, TwoDevicesFillFromTheBack) {
    sim_gpu a("SIMGPU0", 0), b("SIMGPU1", 0);
    const int64_t two = device_bytes({a.dev()}, 2), three = device_bytes({a.dev()}, 3);
    a.free_mem = size_t(1) << 30;  // room for everything
    a.total_mem = a.free_mem * 2;
    b.free_mem = size_t((two + three) / 2);  // room for two layers and the output
    b.total_mem = b.free_mem * 2;
    std::vector<ovra_backend_dev_t> devs = {a.dev(), b.dev(), nullptr};
    murel_model_params mp = murel_model_default_params();
    mp.devices = devs.data();
    murel_context_params cp = cparams();
    const size_t margins[16] = {0, 0};
    log_capture log(4);
    EXPECT_EQ(common_fit_params({path}, &mp, &cp, split, ov.data(), margins, 256, nullptr, 4), 0) << log.text();
    // without a need to change, nothing changes
    EXPECT_EQ(mp.n_gpu_layers, -1);

    // now the first device cannot take the rest either
    a.free_mem = size_t(two);
    log_capture log2(4);
    EXPECT_EQ(common_fit_params({path}, &mp, &cp, split, ov.data(), margins, 256, nullptr, 4), 0) << log2.text();
    EXPECT_EQ(mp.tensor_split, split);
    EXPECT_LE(split[1], 2.0f);  // the last device is filled first, up to its target
    EXPECT_GE(split[1], 1.0f);
    EXPECT_GE(split[0], 1.0f);
    EXPECT_EQ(mp.n_gpu_layers, int32_t(split[0] + split[1]));
    EXPECT_LT(mp.n_gpu_layers, int32_t(N_LAYER + 1));
}

TEST_F(CommonFitDevices, AnUnsetContextShrinksBeforeLayersMove) {
    sim_gpu a("SIMGPU0", size_t(1) << 30), b("SIMGPU1", size_t(1) << 30);
    std::vector<ovra_backend_dev_t> devs = {a.dev(), b.dev(), nullptr};
    murel_model_params base = murel_model_default_params();
    base.devices = devs.data();
    auto sums = [&](uint32_t n_ctx, int64_t& used, int64_t& weights) {
        murel_context_params c = cparams();
        c.n_ctx = n_ctx;
        fit_model_figures fig;
        const std::vector<device_memory_data> d = common_get_device_memory_data({path}, base, c, fig, 4);
        used = weights = 0;
        for (size_t i = 0; i < 2; i++) {
            used += d[i].model + d[i].context + d[i].compute;
            weights += d[i].model;
        }
    };
    int64_t used_full = 0, used_min = 0, w = 0;
    sums(1024, used_full, w);
    sums(256, used_min, w);
    const int64_t reserve = (w / int64_t(N_LAYER)) * 3 / 2;  // layer granularity over two devices
    ASSERT_GT(used_full - used_min, 4 * reserve);
    // free memory for about the middle of the two context sizes, on top of the reserve
    const int64_t free_sum = used_min + reserve + (used_full - used_min) / 2;
    a.free_mem = b.free_mem = size_t(free_sum / 2);
    a.total_mem = b.total_mem = size_t(free_sum);

    murel_model_params mp = base;
    murel_context_params cp = cparams();
    cp.n_ctx = 0;
    const size_t margins[16] = {0, 0};
    log_capture log(4);
    EXPECT_EQ(common_fit_params({path}, &mp, &cp, split, ov.data(), margins, 256, nullptr, 4), 0) << log.text();
    EXPECT_GE(cp.n_ctx, 256u);
    EXPECT_LT(cp.n_ctx, 1024u);
    EXPECT_EQ(cp.n_ctx % 256, 0u);
    EXPECT_TRUE(log.has("context size reduced from 1024 to"));
}

TEST_F(CommonFitDevices, RefusalsLeaveTheParametersAlone) {
    sim_gpu gpu("SIMGPU0", 0);
    gpu.free_mem = size_t(device_bytes({gpu.dev()}, 1));
    gpu.total_mem = gpu.free_mem * 2;
    std::vector<ovra_backend_dev_t> devs = {gpu.dev(), nullptr};
    const size_t margins[16] = {0};
    {  // the user's own layer count ends the fit
        murel_model_params mp = murel_model_default_params();
        mp.devices = devs.data();
        mp.n_gpu_layers = 7;
        murel_context_params cp = cparams();
        cp.n_ctx = 0;
        log_capture log(4);
        EXPECT_EQ(common_fit_params({path}, &mp, &cp, split, ov.data(), margins, 256, nullptr, 4), 1);
        EXPECT_TRUE(log.has("n_gpu_layers already set by user to 7, abort"));
        EXPECT_EQ(mp.n_gpu_layers, 7);
        // the context it shrank to fit the device stays, so the user's layers load beside a context that fits
        EXPECT_TRUE(log.has("context size reduced from 1024 to")) << log.text();
        EXPECT_GE(cp.n_ctx, 256u);
        EXPECT_LT(cp.n_ctx, 1024u);
        EXPECT_EQ(mp.tensor_buft_overrides, nullptr);
    }
    {  // overrides given by the user
        murel_buft_override_rule user[2] = {{"blk\\.0\\.", ovra_backend_cpu_buffer_type()}, {nullptr, nullptr}};
        murel_model_params mp = murel_model_default_params();
        mp.devices = devs.data();
        mp.tensor_buft_overrides = user;
        murel_context_params cp = cparams();
        log_capture log(2);
        EXPECT_EQ(common_fit_params({path}, &mp, &cp, split, ov.data(), margins, 256, nullptr, 4), 1);
        EXPECT_TRUE(log.has("model_params::tensor_buft_overrides already set by user, abort"));
        EXPECT_EQ(mp.tensor_buft_overrides, user);
    }
    {  // no override buffer
        murel_model_params mp = murel_model_default_params();
        mp.devices = devs.data();
        murel_context_params cp = cparams();
        log_capture log(2);
        EXPECT_EQ(common_fit_params({path}, &mp, &cp, split, nullptr, margins, 256, nullptr, 4), 1);
        EXPECT_TRUE(log.has("did not provide buffer to set tensor_buft_overrides, abort"));
    }
    {  // a device too small for even one layer keeps none, and the model still gets a result
        gpu.free_mem = 1;
        murel_model_params mp = murel_model_default_params();
        mp.devices = devs.data();
        murel_context_params cp = cparams();
        EXPECT_EQ(common_fit_params({path}, &mp, &cp, split, ov.data(), margins, 256, nullptr, 4), 0);
        EXPECT_EQ(mp.n_gpu_layers, 0);
    }
}

}  // namespace

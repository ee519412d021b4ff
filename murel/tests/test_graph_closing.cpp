// The steps every graph ends with, whatever its builder: over one table of
// architectures from their tiny files, mean pooling gives the mean of the
// token rows, a greedy chain inside the graph picks the plain logits' argmax,
// and a captured layer input kept on the device holds the rows the host copy
// gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "archs_ag_files.h"
#include "archs_dsv4_files.h"
#include "archs_gi_files.h"
#include "archs_hy_files.h"
#include "archs_jz3_files.h"
#include "archs_jz4_files.h"
#include "archs_jz_files.h"
#include "archs_kimi_files.h"
#include "archs_lfm_files.h"
#include "archs_mq3_files.h"
#include "decode_run_util.h"
#include "loader_test_util.h"
#include "murel-context.h"
#include "murel-graph-context.h"
#include "murel-model.h"
#include "qwen35_test_util.h"

using archsmq::arch_file;
using runtest::context_ptr;
using runtest::model_ptr;

namespace {

const std::vector<murel_token> kToks = {3, 17, 5, 29, 11, 2};

struct closing_case {
    std::string arch;
    std::function<model_ptr(const scratch_dir&)> load;
};

std::vector<closing_case> cases() {
    std::vector<closing_case> c;
    auto add = [&](const std::vector<std::string>& names, std::function<arch_file(const std::string&)> make) {
        for (const std::string& a : names) {
            c.push_back({a, [a, make](const scratch_dir& d) { return runtest::load_file(d, make(a)); }});
        }
    };
    // Every builder that once built its graph bare, and the ones that closed it themselves.
    add({"minicpm", "minicpm3", "minimax-01", "minimax-m2", "minimax-m3", "mistral-large4", "mistral3",
         "muse-glimmer", "muse-spark", "nanbeige", "nemotron_h", "nemotron_h_moe", "modern-bert"},
        [](const std::string& a) { return mq3test::make(a); });
    add({"qwen", "qwen2", "qwen2moe", "qwen2vl", "qwen3", "qwen3moe", "olmo", "olmo2", "olmoe", "phi2", "phi3",
         "phimoe", "nemotron", "orion", "plamo", "plamo2", "plamo3", "openelm", "gpt-oss", "pangu-embedded"},
        [](const std::string& a) { return archsmq::make(a); });
    add({"afmoe", "apertus", "arcee", "baichuan", "bitnet", "bloom", "chameleon", "codeshell", "cohere2",
         "command-r", "glm4", "gpt2", "gptneox"},
        [](const std::string& a) { return agtest::make(a); });
    add({"granite", "granitemoe", "grok", "grovemoe", "hunyuan-dense", "internlm2", "inkling2"},
        [](const std::string& a) { return gitest::make(a); });
    add({"murel", "jais", "seed_oss", "smollm3", "stablelm", "starcoder", "starcoder2", "xverse"},
        [](const std::string& a) { return jztest::make(a); });
    add({"lfm2", "lfm2moe", "lfm3"}, [](const std::string& a) { return lfmtest::make(a); });
    // Builders with a file maker of their own.
    c.push_back({"hy-v3", [](const scratch_dir& d) { return runtest::load_file(d, hytest::hy_v3()); }});
    c.push_back({"hy-v4", [](const scratch_dir& d) { return runtest::load_file(d, hytest::hy_v4()); }});
    c.push_back({"hy-v4-flash", [](const scratch_dir& d) { return runtest::load_file(d, hytest::hy_v4_flash()); }});
    c.push_back({"mellum", [](const scratch_dir& d) { return runtest::load_file(d, jz3test::mellum(false)); }});
    c.push_back({"maple", [](const scratch_dir& d) { return runtest::load_file(d, jz3test::maple()); }});
    c.push_back({"mimo2", [](const scratch_dir& d) { return runtest::load_file(d, jz3test::mimo2()); }});
    c.push_back({"step35", [](const scratch_dir& d) { return runtest::load_file(d, jz3test::step35()); }});
    c.push_back({"smallthinker", [](const scratch_dir& d) { return runtest::load_file(d, jz3test::smallthinker(false)); }});
    c.push_back({"kolibri1", [](const scratch_dir& d) { return runtest::load_file(d, jz3test::kolibri1()); }});
    c.push_back({"laguna", [](const scratch_dir& d) { return runtest::load_file(d, jz3test::laguna(false, false)); }});
    c.push_back({"zonos3", [](const scratch_dir& d) { return runtest::load_file(d, jz4test::make_zonos3()); }});
    c.push_back({"raon1", [](const scratch_dir& d) { return runtest::load_file(d, jz4test::make_raon1()); }});
    c.push_back({"kimi-k3", [](const scratch_dir& d) { return runtest::load_file(d, kimitest::make_k3()); }});
    c.push_back({"kimi-k31", [](const scratch_dir& d) { return runtest::load_file(d, kimitest::make_k31()); }});
    c.push_back({"kimi-linear", [](const scratch_dir& d) { return runtest::load_file(d, kimitest::make_linear()); }});
    c.push_back({"k2-horizon", [](const scratch_dir& d) { return runtest::load_file(d, kimitest::make_horizon()); }});
    c.push_back({"deepseek41", [](const scratch_dir& d) { return runtest::load_file(d, dsv4test::deepseek41()); }});
    for (const char* a : {"qwen35", "qwen35moe"}) {
        c.push_back({a, [a](const scratch_dir& d) {
                         hybridtest::hybrid_shape s;
                         s.arch = a;
                         return runtest::load_file(d, hybridtest::hybrid_file(s));
                     }});
    }
    return c;
}

murel_context_params base_params() {
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 16;
    p.n_ubatch = 16;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.type_k = OVRA_TYPE_F32;
    p.type_v = OVRA_TYPE_F32;
    p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_DISABLED;
    return p;
}

bool decode_all(murel_context* c, bool every_output) {
    murel_batch b = runtest::tok_batch(runtest::one_seq(kToks), 0, kToks.size(), every_output);
    if (!every_output) b.logits[kToks.size() - 1] = 1;
    const int32_t r = murel_decode(c, b);
    murel_batch_free(b);
    return r == 0;
}

class GraphClosing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }
    scratch_dir dir{"graph-closing"};
    murel_log_capture log{OVRA_LOG_LEVEL_ERROR};
    std::string logged() const {
        std::string s;
        for (const std::string& l : log.lines) s += l;
        return s;
    }
};

TEST_F(GraphClosing, PoolingSamplingAndDeviceRowsOverEveryBuilder) {
    std::vector<std::string> recorded;
    for (const closing_case& k : cases()) {
        SCOPED_TRACE(k.arch);
        model_ptr m = k.load(dir);
        ASSERT_NE(m, nullptr) << logged();
        const size_t V = size_t(m->vocab.n_tokens() ? m->vocab.n_tokens() : m->hparams.n_vocab);
        const size_t E = m->hparams.n_embd_out(), n = kToks.size();
        const bool encoder = k.arch == "modern-bert";

        // The token rows, then their mean from the pooled output.
        murel_context_params p = base_params();
        p.embeddings = true;
        p.pooling_type = MUREL_POOLING_NONE;
        context_ptr rows(murel_init_from_model(m.get(), p));
        ASSERT_NE(rows, nullptr) << logged();
        ASSERT_TRUE(decode_all(rows.get(), true));
        ASSERT_GE(rows->embd.size, n * E);
        p.pooling_type = MUREL_POOLING_MEAN;
        context_ptr pooled(murel_init_from_model(m.get(), p));
        ASSERT_NE(pooled, nullptr);
        ASSERT_TRUE(decode_all(pooled.get(), true));
        ASSERT_EQ(pooled->embd_seq.count(0), 1u);
        const std::vector<float>& mean = pooled->embd_seq[0];
        ASSERT_EQ(mean.size(), E);
        for (size_t j = 0; j < E; j++) {
            double want = 0;
            for (size_t i = 0; i < n; i++) want += rows->embd.data[i * E + j];
            want /= double(n);
            ASSERT_NEAR(mean[j], want, 1e-4 + 1e-4 * std::fabs(want)) << "column " << j;
        }
        if (encoder) continue;  // no logits, no layer inputs to hand on

        // A greedy chain inside the graph against the plain logits.
        context_ptr plain(murel_init_from_model(m.get(), base_params()));
        ASSERT_NE(plain, nullptr);
        ASSERT_TRUE(decode_all(plain.get(), false));
        const float* l = murel_get_logits_ith(plain.get(), -1);
        ASSERT_NE(l, nullptr);
        const murel_token want = murel_token(std::max_element(l, l + V) - l);
        murel_sampler* chain = murel_sampler_chain_init(murel_sampler_chain_default_params());
        murel_sampler_chain_add(chain, murel_sampler_init_greedy());
        murel_sampler_seq_config cfg = {0, chain};
        p = base_params();
        p.samplers = &cfg;
        p.n_samplers = 1;
        context_ptr sampled(murel_init_from_model(m.get(), p));
        ASSERT_NE(sampled, nullptr);
        ASSERT_TRUE(decode_all(sampled.get(), false));
        EXPECT_EQ(murel_get_sampled_token_ith(sampled.get(), -1), want);
        sampled.reset();
        murel_sampler_free(chain);

        // The input of layer 1 kept on the device, against its host copy.
        context_ptr host(murel_init_from_model(m.get(), base_params()));
        ASSERT_NE(host, nullptr);
        log.lines.clear();
        if (!host->set_embeddings_layer_inp(1, true) || !decode_all(host.get(), false)) {
            // a graph that records no layer inputs refuses the capture, when asked or at the decode
            const std::string why = logged();
            ASSERT_TRUE(why.find("cannot capture the input of layer 1") != std::string::npos ||
                        why.find("does not record the input of layer 1") != std::string::npos)
                << why;
            continue;
        }
        recorded.push_back(k.arch);
        const float* h = murel_get_embeddings_layer_inp(host.get(), 1);
        ASSERT_NE(h, nullptr);
        context_ptr dev(murel_init_from_model(m.get(), base_params()));
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(dev->set_embeddings_layer_inp(1, true));
        dev->set_embeddings_layer_inp_dev(true);
        ASSERT_TRUE(decode_all(dev.get(), false)) << logged();
        murel_synchronize(dev.get());
        ASSERT_NE(dev->layer_inp.dev, nullptr);
        const size_t D = m->hparams.n_embd;
        std::vector<float> got(n * D);
        ovra_backend_tensor_get(dev->layer_inp.dev, got.data(), 0, got.size() * sizeof(float));
        for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], h[i]) << "value " << i;
    }
    std::string names;
    for (const std::string& a : recorded) names += a + " ";
    std::printf("layer inputs on the device: %s\n", names.c_str());
}

}  // namespace

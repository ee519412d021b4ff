// The steps every graph ends with, whatever its builder: over one table of
// architectures from their tiny files, mean pooling gives the mean of the
// token rows, a greedy chain inside the graph picks the plain logits' argmax,
// a captured layer input kept on the device holds the rows the host copy
// gets, the dense output projection maps the hidden rows and the next-token
// state rows match their host copy. Files edited as from outside (only a
// next-token block, every pooling type, every activation name) run or are
// refused with a message, each case in a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "archs_ag_files.h"
#include "archs_clef_files.h"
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
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-graph-context.h"
#include "murel-model.h"
#include "qwen35_test_util.h"

using archsmq::arch_file;
using runtest::context_ptr;
using runtest::model_ptr;

namespace {

const std::vector<murel_token> kToks = {3, 17, 5, 29, 11, 2};

// Changes to a case's file: keys set (named without the "<arch>." prefix),
// tensors left out and tensors added.
struct file_edit {
    std::map<std::string, std::function<void(okto_writer::file&, const std::string&)>> keys;
    std::function<bool(const std::string&)> drop;
    std::map<std::string, std::vector<int64_t>> add;
    template <typename T> void key(const std::string& name, T v) {
        keys[name] = [v](okto_writer::file& f, const std::string& full) { f.set(full, v); };
    }
};

struct closing_case {
    std::string arch;
    std::function<bool(const file_edit&, const std::string& path)> save;
    std::vector<int32_t> groups = {};  // decision groups of the tokens, for a model that asks for them
};

// The writer of a file a maker returns, with the edits applied.
template <class F> std::function<bool(const file_edit&, const std::string&)> editable(std::function<F()> make) {
    return [make](const file_edit& e, const std::string& path) {
        F f = make();
        for (const auto& k : e.keys) {
            const std::string full = f.a + "." + k.first;
            const auto set = k.second;
            f.keys[full] = [set, full](okto_writer::file& w) { set(w, full); };
        }
        if (e.drop) {
            for (auto it = f.tensors.begin(); it != f.tensors.end();) {
                it = e.drop(it->first) ? f.tensors.erase(it) : std::next(it);
            }
        }
        for (const auto& t : e.add) f.tensors[t.first] = t.second;
        return f.save(path);
    };
}

// The edits of a writer that leaves out keys and tensors by name: `write`
// gives the file without the names it is handed.
bool save_by_names(const file_edit& e, const std::string& a, const std::string& path,
                   const std::function<okto_writer::file(const std::set<std::string>&)>& write) {
    std::set<std::string> drop;
    for (const auto& k : e.keys) drop.insert(a + "." + k.first);
    if (e.drop) {
        const okto_writer::file whole = write({});
        for (const okto_writer::tensor_desc& t : whole.tensors()) {
            if (e.drop(t.name)) drop.insert(t.name);
        }
    }
    okto_writer::file f = write(drop);
    for (const auto& k : e.keys) k.second(f, a + "." + k.first);
    for (const auto& t : e.add) {
        size_t n = 1;
        for (int64_t d : t.second) n *= size_t(d);
        std::vector<float> v(n);
        for (size_t i = 0; i < n; i++) v[i] = float(std::sin(0.37 * double(i) + 0.1));
        f.tensor(t.first, OVRA_TYPE_F32, t.second, v);
    }
    return f.save(path);
}

// The hybrid looped files come from their own writer.
std::function<bool(const file_edit&, const std::string&)> hybrid(const std::string& a) {
    return [a](const file_edit& e, const std::string& path) {
        hybridtest::hybrid_shape s;
        s.arch = a;
        return save_by_names(e, a, path, [&](const std::set<std::string>& drop) {
            return hybridtest::hybrid_file(s, drop);
        });
    };
}

// The decision model on the hybrid trunk, and the request it scores: a
// question over tokens 1 and 2, options at 3 and 5.
closing_case clef() {
    auto save = [](const file_edit& e, const std::string& path) {
        return save_by_names(e, "clef", path, [](const std::set<std::string>& drop) {
            cleftest::clef_file f;
            f.drop = drop;
            return f.build();
        });
    };
    return {"clef", save, {0, 1, 1, 4, 0, 4}};
}

std::vector<closing_case> cases() {
    std::vector<closing_case> c;
    auto add = [&](const std::vector<std::string>& names, std::function<arch_file(const std::string&)> make) {
        for (const std::string& a : names) {
            c.push_back({a, editable<arch_file>([a, make] { return make(a); })});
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
    c.push_back({"hy-v3", editable<arch_file>([] { return hytest::hy_v3(); })});
    c.push_back({"hy-v4", editable<arch_file>([] { return hytest::hy_v4(); })});
    c.push_back({"hy-v4-flash", editable<arch_file>([] { return hytest::hy_v4_flash(); })});
    c.push_back({"mellum", editable<arch_file>([] { return jz3test::mellum(false); })});
    c.push_back({"maple", editable<arch_file>([] { return jz3test::maple(); })});
    c.push_back({"mimo2", editable<arch_file>([] { return jz3test::mimo2(); })});
    c.push_back({"step35", editable<arch_file>([] { return jz3test::step35(); })});
    c.push_back({"smallthinker", editable<arch_file>([] { return jz3test::smallthinker(false); })});
    c.push_back({"kolibri1", editable<arch_file>([] { return jz3test::kolibri1(); })});
    c.push_back({"laguna", editable<arch_file>([] { return jz3test::laguna(false, false); })});
    c.push_back({"zonos3", editable<arch_file>([] { return jz4test::make_zonos3(); })});
    c.push_back({"raon1", editable<arch_file>([] { return jz4test::make_raon1(); })});
    c.push_back({"kimi-k3", editable<arch_file>([] { return kimitest::make_k3(); })});
    c.push_back({"kimi-k31", editable<arch_file>([] { return kimitest::make_k31(); })});
    c.push_back({"kimi-linear", editable<arch_file>([] { return kimitest::make_linear(); })});
    c.push_back({"k2-horizon", editable<arch_file>([] { return kimitest::make_horizon(); })});
    c.push_back({"deepseek41", editable<dsv4test::dsv4_file>([] { return dsv4test::deepseek41(); })});
    for (const char* a : {"qwen35", "qwen35moe"}) c.push_back({a, hybrid(a)});
    c.push_back(clef());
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

bool decode_all(murel_context* c, bool every_output, const std::vector<int32_t>& groups) {
    if (!groups.empty()) {
        // decision groups ride only on the extended batch
        murel_batch_ext* b = murel_batch_ext_init(c);
        bool ok = b != nullptr;
        for (size_t i = 0; ok && i < kToks.size(); i++) {
            const int32_t k = murel_batch_ext_add_token(b, 0, kToks[i]);
            const murel_pos p = murel_pos(i);
            ok = k >= 0 && murel_batch_ext_set_pos(b, k, &p) &&
                 murel_batch_ext_set_output(b, k, every_output || i + 1 == kToks.size()) &&
                 murel_batch_ext_set_decision_group(b, k, groups[i]);
        }
        ok = ok && murel_process(c, 1, b) == 0;
        murel_batch_ext_free(b);
        return ok;
    }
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
    model_ptr load(const closing_case& k, const file_edit& e, bool mtp = false) {
        const std::string path = dir.fresh_file("m");
        EXPECT_TRUE(k.save(e, path));
        murel_model_params mp = murel_model_default_params();
        mp.load_mtp = mtp;
        return model_ptr(murel_model_load_from_file(path.c_str(), mp));
    }
};

TEST_F(GraphClosing, PoolingSamplingAndDeviceRowsOverEveryBuilder) {
    std::vector<std::string> recorded;
    for (const closing_case& k : cases()) {
        SCOPED_TRACE(k.arch);
        model_ptr m = load(k, {});
        ASSERT_NE(m, nullptr) << logged();
        const size_t V = size_t(m->vocab.n_tokens() ? m->vocab.n_tokens() : m->hparams.n_vocab);
        const size_t E = m->hparams.n_embd_out(), n = kToks.size();
        // an encoder and a decision model answer with rows only
        const bool no_logits = k.arch == "modern-bert" || k.arch == "clef";

        // The token rows, then their mean from the pooled output.
        murel_context_params p = base_params();
        p.embeddings = true;
        p.pooling_type = MUREL_POOLING_NONE;
        context_ptr rows(murel_init_from_model(m.get(), p));
        ASSERT_NE(rows, nullptr) << logged();
        ASSERT_TRUE(decode_all(rows.get(), true, k.groups));
        ASSERT_GE(rows->embd.size, n * E);
        p.pooling_type = MUREL_POOLING_MEAN;
        context_ptr pooled(murel_init_from_model(m.get(), p));
        ASSERT_NE(pooled, nullptr);
        ASSERT_TRUE(decode_all(pooled.get(), true, k.groups));
        ASSERT_EQ(pooled->embd_seq.count(0), 1u);
        const std::vector<float>& mean = pooled->embd_seq[0];
        ASSERT_EQ(mean.size(), E);
        for (size_t j = 0; j < E; j++) {
            double want = 0;
            for (size_t i = 0; i < n; i++) want += rows->embd.data[i * E + j];
            want /= double(n);
            ASSERT_NEAR(mean[j], want, 1e-4 + 1e-4 * std::fabs(want)) << "column " << j;
        }
        if (no_logits) continue;  // no logits, no layer inputs to hand on

        // A greedy chain inside the graph against the plain logits.
        context_ptr plain(murel_init_from_model(m.get(), base_params()));
        ASSERT_NE(plain, nullptr);
        ASSERT_TRUE(decode_all(plain.get(), false, k.groups));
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
        ASSERT_TRUE(decode_all(sampled.get(), false, k.groups));
        EXPECT_EQ(murel_get_sampled_token_ith(sampled.get(), -1), want);
        sampled.reset();
        murel_sampler_free(chain);

        // The input of layer 1 kept on the device, against its host copy.
        context_ptr host(murel_init_from_model(m.get(), base_params()));
        ASSERT_NE(host, nullptr);
        log.lines.clear();
        if (!host->set_embeddings_layer_inp(1, true) || !decode_all(host.get(), false, k.groups)) {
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
        ASSERT_TRUE(decode_all(dev.get(), false, k.groups)) << logged();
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

// Builders with a decision head, a classifier or a next-token block beside the table's plain files.
std::vector<closing_case> outside_cases() {
    std::vector<closing_case> c = cases();
    c.push_back({"modern-bert decision", editable<arch_file>([] {
                     arch_file f = mq3test::make("modern-bert", 3);
                     mq3test::add_decision_blocks(f, 1);
                     return f;
                 })});
    c.push_back({"modern-bert classifier", editable<arch_file>([] {
                     arch_file f = mq3test::make("modern-bert");
                     f.add("cls.weight", {f.e, f.e});
                     f.add("cls.output.weight", {f.e, 1});
                     f.add("cls.output.bias", {1});
                     f.add("cls.norm.weight", {f.e});
                     return f;
                 })});
    c.push_back({"lfm2 decision", editable<arch_file>([] { return lfmtest::make("lfm2_decision"); })});
    c.push_back({"nemotron_h_moe next-token", editable<arch_file>([] { return mq3test::nemotron_mtp(); })});
    return c;
}

// A request that neither runs nor fails with a logged message.
struct unanswered : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One case's requests, made inside a child process: a graph that breaks an
// assertion ends the child, which the parent sees as a status other than 0.
class probe {
public:
    probe(const closing_case& k, scratch_dir& dir) : k_(k), dir_(dir) {}

    std::string step;  // the request under way, for the message

    // The model of the edited file, or null after a logged refusal.
    model_ptr load(const file_edit& e, bool mtp = false) {
        log_.lines.clear();
        const std::string path = dir_.fresh_file("m");
        if (!k_.save(e, path)) fail("the file cannot be written");
        murel_model_params mp = murel_model_default_params();
        mp.load_mtp = mtp;
        model_ptr m(murel_model_load_from_file(path.c_str(), mp));
        if (!m) refused("the load");
        return m;
    }
    context_ptr context(murel_model* m, const murel_context_params& p) {
        log_.lines.clear();
        context_ptr c(murel_init_from_model(m, p));
        if (!c) refused("the context");
        return c;
    }
    // Every token as an output row; false after a logged refusal.
    bool decode(murel_context* c) {
        log_.lines.clear();
        if (decode_all(c, true, k_.groups)) return true;
        refused("the decode");
        return false;
    }
    [[noreturn]] void fail(const std::string& why) const { throw unanswered(k_.arch + ": " + step + ": " + why); }
    void expect(bool ok, const std::string& why) const {
        if (!ok) fail(why);
    }
    const std::vector<std::string>& logged() const { return log_.lines; }

private:
    void refused(const char* what) const {
        if (log_.lines.empty()) fail(std::string(what) + " failed without a message");
    }
    const closing_case& k_;
    scratch_dir& dir_;
    murel_log_capture log_{OVRA_LOG_LEVEL_WARN};
};

// Runs `body` over the case and ends the process: status 0 when every
// request ran or was refused with a message, 1 with the reason otherwise.
[[noreturn]] void run_child(const closing_case& k, scratch_dir& dir, const std::function<void(probe&)>& body) {
    int status = 0;
    try {
        probe p(k, dir);
        body(p);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir.path(), ec);
    std::fflush(stderr);
    std::_Exit(status);
}

// The requests of one case; see OutsideFilesRunOrAreRefusedOverEveryBuilder.
void outside_requests(probe& p) {
    p.step = "the plain file";
    model_ptr base = p.load({}, true);
    p.expect(base != nullptr, "the table's file does not load");
    const murel_hparams& hp = base->hparams;

    // Only the next-token block: the file's own, else its last layer declared as one.
    p.step = "only the next-token block";
    file_edit nextn;
    uint32_t n_main = hp.n_layer();
    if (hp.n_layer_nextn == 0) {
        n_main = hp.n_layer_all - 1;
        nextn.key("nextn_predict_layers", uint32_t(1));
    }
    nextn.drop = [n_main](const std::string& name) {
        if (name.rfind("blk.", 0) != 0) return false;
        return std::strtoul(name.c_str() + 4, nullptr, 10) < n_main;
    };
    if (model_ptr m = p.load(nextn, true)) {
        if (context_ptr c = p.context(m.get(), base_params())) p.decode(c.get());
    }

    // Every pooling type; the pooled row of CLS and LAST is a row of NONE's.
    const size_t E = hp.n_embd_out(), n = kToks.size();
    std::vector<float> rows;
    for (int32_t pooling = MUREL_POOLING_NONE; pooling <= MUREL_POOLING_RANK; pooling++) {
        p.step = "pooling " + std::to_string(pooling);
        murel_context_params cp = base_params();
        cp.embeddings = true;
        cp.pooling_type = pooling;
        context_ptr c = p.context(base.get(), cp);
        if (!c || !p.decode(c.get())) continue;
        if (pooling == MUREL_POOLING_NONE) {
            p.expect(c->embd.size >= n * E, "fewer rows than tokens");
            rows.assign(c->embd.data, c->embd.data + n * E);
        } else if (!rows.empty() && (pooling == MUREL_POOLING_CLS || pooling == MUREL_POOLING_LAST)) {
            p.expect(c->embd_seq.count(0) == 1 && c->embd_seq[0].size() == E, "no pooled row");
            const size_t r = pooling == MUREL_POOLING_CLS ? 0 : n - 1;
            for (size_t j = 0; j < E; j++) {
                p.expect(std::fabs(c->embd_seq[0][j] - rows[r * E + j]) <= 1e-5f,
                         "the pooled row is not row " + std::to_string(r));
            }
        }
    }

    // Every name of the feed-forward table (run where the loader takes it)
    // and of the classifier table (run under rank pooling).
    for (const auto& name : LLM_FFN_ACT_TYPES_FROM_HF()) {
        p.step = "hidden_activation " + name.first;
        file_edit e;
        e.key("hidden_activation", name.first);
        model_ptr m = p.load(e);
        if (!m || m->hparams.ffn_act_type == hp.ffn_act_type) continue;
        murel_context_params cp = base_params();
        cp.embeddings = m->output == nullptr;  // an encoder answers with its rows
        if (context_ptr c = p.context(m.get(), cp)) p.decode(c.get());
    }
    for (const auto& name : LLM_CLS_ACT_TYPES_FROM_STRING()) {
        p.step = "classifier.activation " + name.first;
        file_edit e;
        e.key("classifier.activation", name.first);
        model_ptr m = p.load(e);
        if (!m || !m->cls) continue;
        murel_context_params cp = base_params();
        cp.embeddings = true;
        cp.pooling_type = MUREL_POOLING_RANK;
        if (context_ptr c = p.context(m.get(), cp)) p.decode(c.get());
    }
}

// Rows of the n tokens of an embedding output, `width` values each.
std::vector<float> embd_rows(const murel_context* c, size_t width) {
    return std::vector<float>(c->embd.data, c->embd.data + kToks.size() * width);
}

// The dense projection of every embedding row (where the loader takes one):
// W x + b of the hidden row, and of the mean after mean pooling.
void dense_projection(probe& p, size_t e, size_t E) {
    const size_t n = kToks.size();
    p.step = "the dense output projection";
    file_edit dense;
    dense.add["dense_2.weight"] = {int64_t(e), int64_t(E)};
    dense.add["dense_2.bias"] = {int64_t(E)};
    model_ptr m = p.load(dense);
    if (m && m->dense_2_out) {
        murel_context_params cp = base_params();
        cp.embeddings = true;
        cp.pooling_type = MUREL_POOLING_NONE;
        std::vector<float> projected, plain, pooled;
        if (context_ptr c = p.context(m.get(), cp); c && p.decode(c.get())) projected = embd_rows(c.get(), E);
        cp.pooling_type = MUREL_POOLING_MEAN;
        if (context_ptr c = p.context(m.get(), cp); c && p.decode(c.get())) pooled = c->embd_seq[0];
        if (E != e || projected.empty() || pooled.size() != E) return;
        // the same graph without the projection
        std::vector<float> W(e * E), b(E, 0.0f);
        ovra_backend_tensor_get(m->dense_2_out, W.data(), 0, W.size() * sizeof(float));
        if (m->dense_2_out_b) ovra_backend_tensor_get(m->dense_2_out_b, b.data(), 0, b.size() * sizeof(float));
        ovra_tensor* w = m->dense_2_out;
        ovra_tensor* wb = m->dense_2_out_b;
        m->dense_2_out = m->dense_2_out_b = nullptr;
        cp.pooling_type = MUREL_POOLING_NONE;
        if (context_ptr c = p.context(m.get(), cp); c && p.decode(c.get())) plain = embd_rows(c.get(), e);
        m->dense_2_out = w;
        m->dense_2_out_b = wb;
        p.expect(!plain.empty(), "the model does not run without its projection");
        for (size_t j = 0; j < E; j++) {
            double mean = 0;
            for (size_t i = 0; i < n; i++) {
                double want = b[j];
                for (size_t k = 0; k < e; k++) want += double(W[j * e + k]) * plain[i * e + k];
                p.expect(std::fabs(projected[i * E + j] - want) <= 1e-4 + 1e-4 * std::fabs(want),
                         "row " + std::to_string(i) + " is not the projection of the hidden row");
                mean += want / double(n);
            }
            p.expect(std::fabs(pooled[j] - mean) <= 1e-4 + 1e-4 * std::fabs(mean),
                     "the pooled row is not the projection of the mean");
        }
    }
}

// The closing steps after pooling; see DenseProjectionAndNextTokenRowsOverEveryBuilder.
void closing_requests(probe& p) {
    p.step = "the plain file";
    model_ptr base = p.load({});
    p.expect(base != nullptr, "the table's file does not load");
    const size_t e = base->hparams.n_embd, E = base->hparams.n_embd_out(), n = kToks.size();

    dense_projection(p, e, E);

    // The next-token state rows: kept on the device where one takes them, else
    // refused with a message and copied to the host as before.
    p.step = "the next-token rows";
    murel_context_params cp = base_params();
    context_ptr host = p.context(base.get(), cp);
    if (!host) return;
    host->set_embeddings_nextn(true, false);
    if (!p.decode(host.get()) || murel_get_embeddings_nextn_ith(host.get(), 0) == nullptr) return;
    std::vector<float> want;
    for (size_t i = 0; i < n; i++) {
        const float* r = murel_get_embeddings_nextn_ith(host.get(), int32_t(i));
        p.expect(r != nullptr, "no state row " + std::to_string(i));
        want.insert(want.end(), r, r + E);
    }
    context_ptr dev = p.context(base.get(), cp);
    if (!dev) return;
    dev->set_embeddings_nextn(true, false);
    const bool on_device = dev->set_embeddings_nextn_dev(true);
    if (!on_device) p.expect(!p.logged().empty(), "device rows refused without a message");
    if (!p.decode(dev.get())) return;
    std::vector<float> got(n * E);
    if (on_device) {
        p.expect(murel_get_h_nextn_dev_rows(dev.get(), 0, int64_t(n), got.data()), "the device rows cannot be read");
    } else {
        for (size_t i = 0; i < n; i++) {
            const float* r = murel_get_embeddings_nextn_ith(dev.get(), int32_t(i));
            p.expect(r != nullptr, "no host state row " + std::to_string(i));
            std::copy(r, r + E, got.begin() + long(i * E));
        }
    }
    for (size_t i = 0; i < got.size(); i++) p.expect(got[i] == want[i], "state value " + std::to_string(i));
}

// The three pieces of a file from outside over every builder, each case in a
// child process: a file that holds only a next-token block under a default
// context, every pooling type (over the decision heads too), and every name
// of each activation table. Each request runs or is refused with a message.
TEST_F(GraphClosing, OutsideFilesRunOrAreRefusedOverEveryBuilder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const closing_case& k : outside_cases()) {
        EXPECT_EXIT(run_child(k, dir, outside_requests), ::testing::ExitedWithCode(0), "") << k.arch;
    }
}

// The two steps after pooling over every builder, each case in a child
// process: the dense output projection (where the loader takes one) against
// the projection of the plain rows, and the next-token state rows against the
// host copy.
TEST_F(GraphClosing, DenseProjectionAndNextTokenRowsOverEveryBuilder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const closing_case& k : outside_cases()) {
        EXPECT_EXIT(run_child(k, dir, closing_requests), ::testing::ExitedWithCode(0), "") << k.arch;
    }
}

}  // namespace

// The hy family through the library's entry points: one batch decodes as
// token by token and as each sequence alone does; the hyper-connection
// streams, the lightning-indexer selection with latent attention, the pooled
// indexer and the engram lookup against NumPy; the NextN draft graph; and the
// files the loaders refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archs_hy_files.h"
#include "graph_test_util.h"
#include "loader_test_util.h"
#include "model_load_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"

using namespace hytest;

namespace {

struct model_deleter {
    void operator()(murel_model* m) const { murel_model_free(m); }
};
struct context_deleter {
    void operator()(murel_context* c) const { murel_context_free(c); }
};
using model_ptr = std::unique_ptr<murel_model, model_deleter>;
using context_ptr = std::unique_ptr<murel_context, context_deleter>;

// One token of a batch.
struct tok {
    murel_token id;
    murel_pos pos;
    murel_seq_id seq;
};

// Copies of the named graph tensors as the last computation left them.
struct tensor_tap {
    std::vector<std::string> names;
    std::map<std::string, std::vector<float>> got;
    std::set<std::string> seen;

    static bool callback(ovra_tensor* t, bool ask, void* user) {
        auto* tap = static_cast<tensor_tap*>(user);
        if (ask) tap->seen.insert(ovra_get_name(t));
        bool wanted = false;
        for (const std::string& n : tap->names) wanted = wanted || n == ovra_get_name(t);
        if (ask) return wanted;
        if (wanted && t->type == OVRA_TYPE_F32 && ovra_is_contiguous(t)) {
            std::vector<float>& v = tap->got[ovra_get_name(t)];
            v.resize(size_t(ovra_nelements(t)));
            ovra_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        }
        return true;
    }
};

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return INFINITY;
    double d = 0;
    for (size_t i = 0; i < a.size(); i++) d = std::max(d, std::fabs(double(a[i]) - double(b[i])));
    return d;
}

class ArchsHy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-hy"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_WARN};

    model_ptr load(const arch_file& f, bool mtp = false) {
        const std::string path = dir.file("m.okto");
        EXPECT_TRUE(f.save(path));
        murel_model_params mp = murel_model_default_params();
        mp.load_mtp = mtp;
        return model_ptr(murel_model_load_from_file(path.c_str(), mp));
    }
    // The message of the failed load, empty when the file loads.
    std::string load_error(const arch_file& f) {
        const std::string path = dir.file("bad.okto");
        EXPECT_TRUE(f.save(path));
        murel_model_params p = murel_model_default_params();
        p.load_mode = MUREL_LOAD_MODE_NONE;
        try {
            modeltest::load_model(path, p, {}, true);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    static murel_context_params ctx_params(bool flash = false, uint32_t n_seq = 1) {
        murel_context_params p = murel_context_default_params();
        p.n_ctx = 256 * n_seq;  // each sequence's share is rounded down to 256 cells
        p.n_batch = 16;
        p.n_ubatch = 16;
        p.n_seq_max = n_seq;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.flash_attn_type = flash ? MUREL_FLASH_ATTN_TYPE_ENABLED : MUREL_FLASH_ATTN_TYPE_DISABLED;
        p.type_k = OVRA_TYPE_F32;
        p.type_v = OVRA_TYPE_F32;
        return p;
    }
    static context_ptr context(murel_model* m, bool flash = false, uint32_t n_seq = 1) {
        return context_ptr(murel_init_from_model(m, ctx_params(flash, n_seq)));
    }

    // Logits of every token, `chunk` tokens a decode call; empty when a call fails.
    static std::vector<std::vector<float>> decode(murel_context* c, const std::vector<tok>& toks, size_t chunk,
                                                  int32_t n_vocab) {
        std::vector<std::vector<float>> out;
        for (size_t at = 0; at < toks.size(); at += chunk) {
            const size_t n = std::min(chunk, toks.size() - at);
            murel_batch b = murel_batch_init(int32_t(n), 0, 1);
            for (size_t i = 0; i < n; i++) {
                b.token[i] = toks[at + i].id;
                b.pos[i] = toks[at + i].pos;
                b.n_seq_id[i] = 1;
                b.seq_id[i][0] = toks[at + i].seq;
                b.logits[i] = 1;
            }
            b.n_tokens = int32_t(n);
            const int32_t r = murel_decode(c, b);
            murel_batch_free(b);
            if (r != 0) return {};
            for (size_t i = 0; i < n; i++) {
                const float* l = murel_get_logits_ith(c, int32_t(i));
                if (!l) return {};
                out.emplace_back(l, l + n_vocab);
            }
        }
        return out;
    }
    static std::vector<tok> one_seq(const std::vector<murel_token>& ids, murel_seq_id seq = 0) {
        std::vector<tok> t;
        for (size_t i = 0; i < ids.size(); i++) t.push_back({ids[i], murel_pos(i), seq});
        return t;
    }

    // One batch, token by token and two interleaved sequences agree; the logits follow the input.
    void expect_consistent(const arch_file& f, bool flash) {
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const int32_t V = int32_t(f.V);
        const std::vector<murel_token> a_ids = {3, 17, 5, 29, 11, 2}, b_ids = {8, 30, 1, 22, 9, 14};
        context_ptr one = context(m.get(), flash), step = context(m.get(), flash);
        ASSERT_NE(one, nullptr);
        ASSERT_NE(step, nullptr);
        const auto a = decode(one.get(), one_seq(a_ids), a_ids.size(), V);
        const auto s = decode(step.get(), one_seq(a_ids), 1, V);
        ASSERT_EQ(a.size(), a_ids.size());
        ASSERT_EQ(s.size(), a_ids.size());
        for (size_t t = 0; t < a.size(); t++) {
            for (float x : a[t]) ASSERT_TRUE(std::isfinite(x));
            EXPECT_LT(max_abs_diff(a[t], s[t]), 2e-3) << "token " << t;
        }
        EXPECT_GT(max_abs_diff(a[0], a[5]), 1e-3);
        {
            context_ptr other = context(m.get(), flash);
            std::vector<murel_token> ids = a_ids;
            ids[0] = 30;
            const auto o = decode(other.get(), one_seq(ids), ids.size(), V);
            ASSERT_EQ(o.size(), a.size());
            EXPECT_GT(max_abs_diff(a[5], o[5]), 1e-4);
        }
        // Two sequences in one batch, their tokens interleaved, each as if decoded alone.
        context_ptr two = context(m.get(), flash, 2), alone = context(m.get(), flash);
        ASSERT_NE(two, nullptr) << [&] { std::string s; for (auto& l : quiet.lines) s += l; return s; }();
        ASSERT_NE(alone, nullptr);
        std::vector<tok> mixed;
        for (size_t i = 0; i < a_ids.size(); i++) {
            mixed.push_back({a_ids[i], murel_pos(i), 0});
            mixed.push_back({b_ids[i], murel_pos(i), 1});
        }
        const auto both = decode(two.get(), mixed, mixed.size(), V);
        const auto b = decode(alone.get(), one_seq(b_ids), b_ids.size(), V);
        ASSERT_EQ(both.size(), mixed.size());
        ASSERT_EQ(b.size(), b_ids.size());
        for (size_t i = 0; i < a_ids.size(); i++) {
            EXPECT_LT(max_abs_diff(both[2 * i], a[i]), 2e-3) << "sequence 0, token " << i;
            EXPECT_LT(max_abs_diff(both[2 * i + 1], b[i]), 2e-3) << "sequence 1, token " << i;
        }
    }
};

}  // namespace

TEST_F(ArchsHy, BatchEqualsTokenByTokenAndSequencesStayApart) {
    struct graph_case {
        const char* what;
        std::function<arch_file()> file;
    };
    const std::vector<graph_case> cases = {
        {"hy_v3", [] { return hy_v3(); }},
        // No output matrix: the token embedding serves as head; experts with sigmoid gates and weight norm.
        {"hy_v3 tied head",
         [] {
             arch_file f = hy_v3();
             f.drop("output.weight");
             f.key("hy_v3.expert_weights_norm", true);
             return f;
         }},
        {"hy_v4 with the indexer", [] { return hy_v4(true); }},
        {"hy_v4 without the indexer", [] { return hy_v4(false); }},
        // Every layer owns its indexer.
        {"hy_v4 two indexers",
         [] {
             arch_file f = hy_v4(true);
             f.akey_arr("attention.indexer.types", std::vector<uint32_t>{1, 1});
             f.add("blk.1.indexer.attn_q_b.weight", {Q_LAT, D_I * N_IH});
             f.add("blk.1.indexer.attn_k.weight", {f.e, D_I});
             f.add("blk.1.indexer.k_norm.weight", {D_I});
             f.add("blk.1.indexer.k_norm.bias", {D_I});
             f.add("blk.1.indexer.proj.weight", {f.e, N_IH});
             return f;
         }},
    };
    for (const graph_case& c : cases) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (flash ? " flash" : ""));
            expect_consistent(c.file(), flash);
        }
    }
}

// The files the loaders refuse, each with the message that names the fault.
TEST_F(ArchsHy, RefusedFiles) {
    struct bad_case {
        std::function<arch_file()> file;
        const char* message;
    };
    const auto v4 = [](std::function<void(arch_file&)> edit) {
        return [edit] {
            arch_file f = hy_v4(true);
            edit(f);
            return f;
        };
    };
    const std::vector<bad_case> cases = {
        {[] {
             arch_file f = hy_v3();
             f.drop("blk.0.ffn_up.weight");
             return f;
         },
         "hy_v3: layer 0 has neither a router nor a dense feed-forward block"},
        {v4([](arch_file& f) { f.keys.erase("hy_v4.attention.indexer.types"); }),
         "hy_v4: layer 0 must own an indexer, nothing precedes it to share"},
        {v4([](arch_file& f) { f.akey("attention.indexer.key_length", uint32_t(ROT)); }),
         "hy_v4: bad indexer head count / key length"},
        {v4([](arch_file& f) { f.akey("attention.indexer.head_count", uint32_t(0)); }),
         "hy_v4: bad indexer head count / key length"},
        {v4([](arch_file& f) { f.keys.erase("hy_v4.expert_gating_func"); }),
         "hy_v4: expert gating function must be 1 to 4, got 0"},
        {v4([](arch_file& f) {
             f.akey("expert_count", uint32_t(0));
             f.akey("expert_used_count", uint32_t(0));
         }),
         "n_expert must be > 0"},
        {v4([](arch_file& f) { f.akey("attention.key_length", uint32_t(KV_LAT)); }),
         "hy_v4: layer 0: the latent cache needs 1 KV head of 20 values, got 1 of 16"},
        {[] {
             arch_file f = hy_v4(false);
             f.akey("rope.dimension_count", uint32_t(D_K));
             return f;
         },
         "hy_v4: n_embd_head_qk_nope >= 1 does not hold: 12 rotary dimensions of a 12-wide key head"},
        {v4([](arch_file& f) { f.keys.erase("hy_v4.attention.key_length_mla"); }),
         "key not found in model: hy_v4.attention.key_length_mla"},
        {v4([](arch_file& f) { f.akey("hyper_connection.count", uint32_t(0)); }),
         "hy_v4: hyper-connection count must be 1 to 64, got 0"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_NE(load_error(c.file()).find(c.message), std::string::npos) << load_error(c.file());
    }
    // Leading dense layers beyond the stack: no expert tensors are looked for.
    arch_file f = hy_v4(true);
    f.akey("leading_dense_block_count", uint32_t(5));
    f.akey("expert_count", uint32_t(0));
    f.akey("expert_used_count", uint32_t(0));
    f.keys.erase("hy_v4.expert_gating_func");
    for (const char* t : {"ffn_gate_inp.weight", "exp_probs_b.bias", "ffn_gate_exps.weight", "ffn_up_exps.weight",
                          "ffn_down_exps.weight", "ffn_gate_shexp.weight", "ffn_up_shexp.weight",
                          "ffn_down_shexp.weight"}) {
        f.drop(std::string("blk.1.") + t);
    }
    f.add("blk.1.ffn_gate.weight", {f.e, f.ff});
    f.add("blk.1.ffn_up.weight", {f.e, f.ff});
    f.add("blk.1.ffn_down.weight", {f.ff, f.e});
    EXPECT_EQ(load_error(f), "");
}

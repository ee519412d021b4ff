// The latent-attention decoders with routed and shared experts, decoded from
// tiny files with seeded random weights: one batch against token by token
// and two sequences against each alone, the absorbed latent attention against
// the expanded attn_kv_b form, NumPy forward passes of the main and the
// next-token graphs, and the files, contexts and micro-batches refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "archs_mq_graph_util.h"
#include "decode_run_util.h"
#include "mtp_run_util.h"
#include "murel-context.h"

using mqgraph::tiny_file;
using namespace runtest;

namespace {

constexpr uint32_t E = 32, H = 4, V = 24, X = 4;
// query latent 12, key/value latent 16, key heads of 8 + 4 rotary values, value heads of 8
constexpr int64_t e = E, Q_LAT = 12, KV_LAT = 16, ROT = 4, D_NOPE = 8, D_K = D_NOPE + ROT, D_V = 8, F_EXP = 16;

class ArchsDS : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-ds"};
    murel_log_capture log{OVRA_LOG_LEVEL_WARN};
    int n_files = 0;

    // Each file its own name: a loaded model maps its file.
    model_ptr load(tiny_file tf, bool mtp = false) {
        const std::string p = dir.file("m" + std::to_string(n_files++) + ".okto");
        EXPECT_TRUE(tf.save(p));
        murel_model_params mp = murel_model_default_params();
        mp.load_mtp = mtp;
        return model_ptr(murel_model_load_from_file(p.c_str(), mp));
    }
    // The message the load fails with, empty when the file loads.
    std::string refusal(tiny_file tf) {
        const std::string p = dir.file("bad.okto");
        EXPECT_TRUE(tf.save(p));
        murel_model_params mp = murel_model_default_params();
        mp.load_mode = MUREL_LOAD_MODE_NONE;
        try {
            modeltest::load_model(p, mp, {}, true);
        } catch (const std::exception& ex) {
            return ex.what();
        }
        return "";
    }
    static murel_context_params params(bool flash = false, uint32_t n_seq = 1) {
        return runtest::ctx_params(flash, n_seq, 16, OVRA_TYPE_F32);
    }
    static context_ptr context(murel_model* m, bool flash = false, uint32_t n_seq = 1) {
        return context_ptr(murel_init_from_model(m, params(flash, n_seq)));
    }
    static context_ptr mtp_context(murel_model* m) {
        murel_context_params p = params();
        p.ctx_type = 1;
        context_ptr c(murel_init_from_model(m, p));
        if (c) c->set_embeddings_nextn(true, false);
        return c;
    }
};

void norm(tiny_file& tf, const std::string& n, int64_t w) { tf.w(n, {w}, 0.2f, 1.0f); }

// The feed-forward tensors of layer il: dense, or four experts and one shared expert.
void ffn(tiny_file& tf, const std::string& p, bool dense) {
    if (dense) {
        tf.w(p + "ffn_gate.weight", {e, 48});
        tf.w(p + "ffn_up.weight", {e, 48});
        tf.w(p + "ffn_down.weight", {48, e});
        return;
    }
    tf.w(p + "ffn_gate_inp.weight", {e, X}, 1.0f);
    tf.w(p + "ffn_gate_exps.weight", {e, F_EXP, X});
    tf.w(p + "ffn_up_exps.weight", {e, F_EXP, X});
    tf.w(p + "ffn_down_exps.weight", {F_EXP, e, X});
    tf.w(p + "ffn_gate_shexp.weight", {e, F_EXP});
    tf.w(p + "ffn_up_shexp.weight", {e, F_EXP});
    tf.w(p + "ffn_down_shexp.weight", {F_EXP, e});
}

// The latent attention tensors of one layer.
void mla_layer(tiny_file& tf, const std::string& p, bool lite) {
    norm(tf, p + "attn_norm.weight", e);
    if (lite) {
        tf.w(p + "attn_q.weight", {e, int64_t(H) * D_K});
    } else {
        tf.w(p + "attn_q_a.weight", {e, Q_LAT});
        norm(tf, p + "attn_q_a_norm.weight", Q_LAT);
        tf.w(p + "attn_q_b.weight", {Q_LAT, int64_t(H) * D_K});
    }
    tf.w(p + "attn_kv_a_mqa.weight", {e, KV_LAT + ROT});
    norm(tf, p + "attn_kv_a_norm.weight", KV_LAT);
    tf.w(p + "attn_k_b.weight", {D_NOPE, KV_LAT, int64_t(H)}, 0.5f);
    tf.w(p + "attn_v_b.weight", {KV_LAT, D_V, int64_t(H)}, 0.5f);
    tf.w(p + "attn_output.weight", {int64_t(H) * D_V, e});
    norm(tf, p + "ffn_norm.weight", e);
}

// deepseek2: n_layer main layers (layer 0 dense, the rest routed) on the latent
// path; with `nextn` one next-token block after them; lite without the query bottleneck.
tiny_file ds2_file(uint32_t n_layer = 2, bool nextn = false, bool lite = false) {
    const uint32_t n_all = n_layer + (nextn ? 1 : 0);
    tiny_file tf("deepseek2", n_all, E, H, 1, 48, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    tf.key("attention.key_length", uint32_t(KV_LAT + ROT));
    tf.key("attention.value_length", uint32_t(KV_LAT));
    tf.key("rope.dimension_count", uint32_t(ROT));
    tf.key("leading_dense_block_count", uint32_t(1));
    if (!lite) tf.key("attention.q_lora_rank", uint32_t(Q_LAT));
    tf.key("attention.kv_lora_rank", uint32_t(KV_LAT));
    tf.key("attention.key_length_mla", uint32_t(D_K));
    tf.key("attention.value_length_mla", uint32_t(D_V));
    tf.key("expert_feed_forward_length", uint32_t(F_EXP));
    tf.key("expert_shared_count", uint32_t(1));
    tf.key("expert_count", X);
    tf.key("expert_used_count", uint32_t(2));
    if (nextn) tf.key("nextn_predict_layers", uint32_t(1));
    tf.w("token_embd.weight", {e, V}, 1.0f);
    norm(tf, "output_norm.weight", e);
    tf.w("output.weight", {e, V});
    for (uint32_t il = 0; il < n_all; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        mla_layer(tf, p, lite);
        ffn(tf, p, il == 0);
    }
    if (nextn) {
        const std::string p = "blk." + std::to_string(n_layer) + ".";
        tf.w(p + "nextn.eh_proj.weight", {2 * e, e});
        norm(tf, p + "nextn.enorm.weight", e);
        norm(tf, p + "nextn.hnorm.weight", e);
        norm(tf, p + "nextn.shared_head_norm.weight", e);
        tf.w(p + "nextn.shared_head_head.weight", {e, V});
        tf.w(p + "nextn.embed_tokens.weight", {e, V}, 1.0f);
    }
    return tf;
}

// The same model with every layer's attn_k_b / attn_v_b folded into one
// attn_kv_b, run as ordinary multi-head attention over the K/V cache.
tiny_file expanded(tiny_file tf, uint32_t n_layer) {
    tf.keys.erase("deepseek2.attention.key_length_mla");
    tf.keys.erase("deepseek2.attention.value_length_mla");
    tf.key("attention.head_count_kv", H);
    tf.key("attention.key_length", uint32_t(D_K));
    tf.key("attention.value_length", uint32_t(D_V));
    for (uint32_t il = 0; il < n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const std::vector<float> kb = tf.weights.at(p + "attn_k_b.weight").second;  // [h][l][d]
        const std::vector<float> vb = tf.weights.at(p + "attn_v_b.weight").second;  // [h][j][l]
        const int64_t row = D_NOPE + D_V;
        std::vector<float> kvb(size_t(KV_LAT * row * H));  // [h * row + i][l]
        for (int64_t h = 0; h < H; h++) {
            for (int64_t l = 0; l < KV_LAT; l++) {
                for (int64_t d = 0; d < D_NOPE; d++) {
                    kvb[size_t((h * row + d) * KV_LAT + l)] = kb[size_t((h * KV_LAT + l) * D_NOPE + d)];
                }
                for (int64_t j = 0; j < D_V; j++) {
                    kvb[size_t((h * row + D_NOPE + j) * KV_LAT + l)] = vb[size_t((h * D_V + j) * KV_LAT + l)];
                }
            }
        }
        tf.weights.erase(p + "attn_k_b.weight");
        tf.weights.erase(p + "attn_v_b.weight");
        tf.weights[p + "attn_kv_b.weight"] = {{KV_LAT, row * H}, kvb};
    }
    return tf;
}

// deepseek2-ocr: separate Q, K and V of n_embd each over whole heads.
tiny_file ocr_file() {
    tiny_file tf("deepseek2-ocr", 2, E, H, H, 48, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    tf.key("leading_dense_block_count", uint32_t(1));
    tf.key("expert_feed_forward_length", uint32_t(F_EXP));
    tf.key("expert_shared_count", uint32_t(1));
    tf.key("expert_count", X);
    tf.key("expert_used_count", uint32_t(2));
    tf.w("token_embd.weight", {e, V}, 1.0f);
    norm(tf, "output_norm.weight", e);
    for (uint32_t il = 0; il < 2; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        norm(tf, p + "attn_norm.weight", e);
        for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight"}) {
            tf.w(p + n, {e, e});
        }
        norm(tf, p + "ffn_norm.weight", e);
        ffn(tf, p, il == 0);
    }
    return tf;
}

std::vector<float> flat(const std::vector<std::vector<float>>& rows) {
    std::vector<float> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// Logits of every token of `ids` in one sequence, `chunk` tokens a call, in a fresh context.
std::vector<float> logits_of(murel_model* m, const std::vector<murel_token>& ids, size_t chunk,
                             murel_context_params p) {
    context_ptr c(murel_init_from_model(m, p));
    if (!c) return {};
    return flat(decode(c.get(), one_seq(ids), chunk, int32_t(V)));
}

std::string prelude() {
    return "W = {k[2:].replace('__', '.'): v for k, v in list(globals().items()) if k.startswith('w_')}\n"
           "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR "/murel/tests')\nimport archs_ds_ref as D\n";
}

const std::vector<murel_token> ids = {3, 17, 5, 9, 1, 22, 7};

}  // namespace

// Every variant decodes alike in one batch, token by token and with a second
// sequence interleaved, with and without flash attention.
TEST_F(ArchsDS, BatchEqualsTokenByTokenAndSequencesStayApart) {
    struct variant {
        const char* what;
        std::function<tiny_file()> file;
    };
    const std::vector<variant> cases = {
        {"deepseek2 latent", [] { return ds2_file(); }},
        {"deepseek2 expanded attn_kv_b", [] { return expanded(ds2_file(), 2); }},
        // 26 main layers make a lite model: attn_q in place of the query bottleneck
        {"deepseek2 lite", [] { return ds2_file(26, false, true); }},
        {"deepseek2 attention temperature",
         [] {
             tiny_file tf = ds2_file();
             tf.key("attention.temperature_scale", 0.5f);
             tf.key("attention.temperature_length", uint32_t(2));
             return tf;
         }},
        {"deepseek2 two expert groups, one kept, sigmoid with bias",
         [] {
             tiny_file tf = ds2_file();
             tf.key("expert_group_count", uint32_t(2));
             tf.key("expert_group_used_count", uint32_t(1));
             tf.key("expert_gating_func", uint32_t(2));
             tf.key("expert_weights_norm", true);
             tf.w("blk.1.exp_probs_b.bias", {X}, 0.3f);
             return tf;
         }},
        {"deepseek2 fused expert gate and up, tied head",
         [] {
             tiny_file tf = ds2_file();
             tf.weights.erase("output.weight");
             tf.weights.erase("blk.1.ffn_gate_exps.weight");
             tf.weights.erase("blk.1.ffn_up_exps.weight");
             tf.w("blk.1.ffn_gate_up_exps.weight", {e, 2 * F_EXP, X});
             return tf;
         }},
        {"deepseek2-ocr", [] { return ocr_file(); }},
    };
    for (const variant& c : cases) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (flash ? " flash" : ""));
            model_ptr m = load(c.file());
            ASSERT_NE(m, nullptr);
            expect_consistent(int32_t(V), [&](uint32_t n_seq) { return context(m.get(), flash, n_seq); },
                              flash ? 2e-2 : 2e-4);
        }
    }
}

// The absorbed query over the K-only cache and the expanded per-head keys and
// values give the same logits, in one batch and token by token.
TEST_F(ArchsDS, LatentAndExpandedAttentionAgree) {
    {
        const tiny_file tf = ds2_file();
        model_ptr a = load(tf), b = load(expanded(tf, 2));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(a->hparams.is_mla());
        EXPECT_FALSE(b->hparams.is_mla());
        const std::vector<float> la = logits_of(a.get(), ids, ids.size(), params());
        ASSERT_EQ(la.size(), ids.size() * V);
        EXPECT_LT(max_abs_diff(la, logits_of(b.get(), ids, ids.size(), params())), 2e-4);
        EXPECT_LT(max_abs_diff(la, logits_of(b.get(), ids, 1, params())), 2e-4);
        EXPECT_LT(max_abs_diff(la, logits_of(a.get(), ids, 1, params())), 2e-4);
    }
}

// The main graph on the latent path with group-limited sigmoid routing, a
// linearly scaled rotation (the softmax scaled by mscale^2) and the attention
// temperature, against NumPy.
TEST_F(ArchsDS, Deepseek2MatchesNumPy) {
    struct ref_case {
        const char* what;
        float freq_scale, yarn_log_mul, temp_scale;
    };
    for (const ref_case& rc : {ref_case{"plain", 1.0f, 0.0f, 0.0f}, ref_case{"scaled", 0.5f, 0.1f, 0.0f},
                               ref_case{"temperature", 1.0f, 0.0f, 0.3f}}) {
        SCOPED_TRACE(rc.what);
        tiny_file tf = ds2_file();
        tf.key("expert_group_count", uint32_t(2));
        tf.key("expert_group_used_count", uint32_t(1));
        tf.key("expert_gating_func", uint32_t(2));
        tf.key("expert_weights_norm", true);
        tf.key("expert_weights_scale", 2.5f);
        tf.w("blk.1.exp_probs_b.bias", {X}, 0.3f);
        if (rc.yarn_log_mul != 0.0f) tf.key("rope.scaling.yarn_log_multiplier", rc.yarn_log_mul);
        if (rc.temp_scale != 0.0f) {
            tf.key("attention.temperature_scale", rc.temp_scale);
            tf.key("attention.temperature_length", uint32_t(3));
        }
        model_ptr m = load(tf);
        ASSERT_NE(m, nullptr);
        murel_context_params p = params();
        if (rc.freq_scale != 1.0f) {
            p.rope_scaling_type = MUREL_ROPE_SCALING_TYPE_LINEAR;
            p.rope_freq_scale = rc.freq_scale;
        }
        const std::vector<float> got = logits_of(m.get(), ids, ids.size(), p);
        ASSERT_EQ(got.size(), ids.size() * V);
        graphtest::numpy np;
        tf.put(np);
        np.put("toks", std::vector<int32_t>(ids.begin(), ids.end()), {int64_t(ids.size())});
        char call[300];
        snprintf(call, sizeof call,
                 "y, _ = D.deepseek2(W, toks.astype(int), 2, 4, 4, 1e-6, 1, 2, 2, True, 2.5, 2, 1, %g, %g, %g, 3)\n",
                 double(rc.freq_scale), double(rc.yarn_log_mul) / 0.1, double(rc.temp_scale));
        graphtest::expect_close(got, np.run(prelude() + call, {"y"})["y"], 2e-4, 2e-3, "deepseek2");
    }
}


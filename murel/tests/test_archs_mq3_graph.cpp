// Forward graphs of the architectures through the library's entry points:
// one batch decodes as token by token does, the logits are finite and depend
// on the input; lightning, block-sparse and latent attention and the delay
// conditioning against NumPy; minicpm's scaled decoder against NumPy; the
// next-token graph of nemotron_h_moe over given hidden states; the encoder's
// decision head scores rows and refuses the requests it cannot answer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_mq3_files.h"
#include "decode_run_util.h"
#include "graph_test_util.h"
#include "loader_test_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"
#include "models/archs-mq3.h"
#include "mtp_run_util.h"

using namespace mq3test;
using namespace mtptest;
using runtest::context_ptr;
using runtest::model_ptr;
using runtest::one_seq;
using runtest::tensor_tap;
using runtest::tok;
using runtest::tok_batch;

namespace {

class ArchsMQ3Graph : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-mq3-graph"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_WARN};

    model_ptr load(const arch_file& f) { return runtest::load_file(dir, f); }
    static context_ptr context(murel_model* m, bool flash, bool embeddings = false, int32_t pooling = -1) {
        murel_context_params p = murel_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 16;
        p.n_ubatch = 16;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.flash_attn_type = flash ? MUREL_FLASH_ATTN_TYPE_ENABLED : MUREL_FLASH_ATTN_TYPE_DISABLED;
        p.embeddings = embeddings;
        p.pooling_type = pooling;
        p.type_k = OVRA_TYPE_F32;
        p.type_v = OVRA_TYPE_F32;
        return context_ptr(murel_init_from_model(m, p));
    }

    // Logits of every token, decoding `chunk` tokens a call.
    static std::vector<std::vector<float>> decode(murel_context* c, const std::vector<murel_token>& toks,
                                                  size_t chunk, int32_t n_vocab) {
        std::vector<std::vector<float>> out;
        const std::vector<tok> seq = one_seq(toks);
        for (size_t at = 0; at < toks.size(); at += chunk) {
            const size_t n = std::min(chunk, toks.size() - at);
            murel_batch b = tok_batch(seq, at, n, true);
            const int32_t r = murel_decode(c, b);
            murel_batch_free(b);
            EXPECT_EQ(r, 0);
            if (r != 0) return out;
            for (size_t i = 0; i < n; i++) {
                const float* l = murel_get_logits_ith(c, int32_t(i));
                EXPECT_NE(l, nullptr);
                if (!l) return out;
                out.emplace_back(l, l + n_vocab);
            }
        }
        return out;
    }
};

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) d = std::max(d, std::fabs(double(a[i]) - double(b[i])));
    return d;
}

struct graph_case {
    const char* arch;
    std::function<void(arch_file&)> edit;
    bool window_hides_first = false;  // every layer's window ends before token 0 for the last token
    float cap = 0.0f;                 // logits lie strictly inside (-cap, cap)
};

}  // namespace

// One batch of six tokens gives the logits that six single-token decodes give,
// which holds only when the cache carries every layer's keys and values.
TEST_F(ArchsMQ3Graph, BatchEqualsTokenByToken) {
    const std::vector<graph_case> cases = {
        // Lightning attention carries its state between micro-batches; layer 1 attends over the cache.
        {"minimax-01", nullptr},
        // Ungated experts.
        {"minimax-01", [](arch_file& f) { f.drop_blk("ffn_gate_exps.weight"); }},
        {"minimax-m2", nullptr},
        // Latent attention over the positions the indexer picks (4 of up to 6).
        {"mistral-large4", nullptr},
        // The second layer reuses the first one's selection and cache, capped logits.
        {"mistral-large4",
         [](arch_file& f) {
             f.akey_arr("attention.indexer.types", std::vector<uint32_t>{1, 0});
             f.akey_arr("attention.kv_source_map", std::vector<uint32_t>{0, 0});
             f.akey("final_logit_softcapping", 2.0f);
             for (const char* t : {"indexer.q_norm.weight", "indexer.q_norm.bias", "indexer.attn_q_b.weight",
                                   "indexer.attn_k.weight", "indexer.k_norm.weight", "indexer.k_norm.bias",
                                   "indexer.proj.weight", "indexer.ssmax.weight", "indexer.ssmax.bias",
                                   "attn_kv_a_mqa.weight", "attn_kv_a_norm.weight"}) {
                 f.drop(std::string("blk.1.") + t);
             }
         },
         false, 2.0f},
        // A layer without rotary embedding: zero rotary parts in its queries and cached rows.
        {"mistral-large4",
         [](arch_file& f) {
             f.akey_arr("attention.rope_pattern", std::vector<uint32_t>{1, 0});
             f.tensors["blk.1.attn_kv_a_mqa.weight"] = {f.e, 16};
             f.tensors["blk.1.attn_k_b.weight"] = {12, 16, f.h};
         }},
        {"minicpm3", nullptr},
        // The granite graph with minicpm's default scales.
        {"minicpm", nullptr},
        // Mamba-2, attention and feed-forward layers; the scan and the convolution carry their state.
        {"nemotron_h", nullptr},
        {"nemotron_h_moe", nullptr},
        {"mistral3", nullptr},
        // Delay conditioning on the dense blocks and attention temperature that changes at position 2.
        {"mistral3",
         [](arch_file& f) {
             f.akey("realtime_delay_tokens", uint32_t(3));
             f.akey("attention.temperature_scale", 0.5f);
             f.akey("rope.scaling.original_context_length", uint32_t(2));
             f.blk("ffn_norm_ada_down.weight", {f.e, 6});
             f.blk("ffn_norm_ada_up.weight", {6, f.e});
         }},
        // Experts in every layer.
        {"mistral3",
         [](arch_file& f) {
             for (const char* t : {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"}) f.drop_blk(t);
             f.akey("expert_count", uint32_t(4));
             f.akey("expert_used_count", uint32_t(2));
             f.blk("ffn_gate_inp.weight", {f.e, 4});
             f.blk("ffn_up_exps.weight", {f.e, f.ff, 4});
             f.blk("ffn_down_exps.weight", {f.ff, f.e, 4});
         }},
        {"nanbeige", nullptr},
        // Windowed and full layers over the pair of caches, with a window shorter than the batch.
        {"muse-glimmer", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(3)); }, true},
        {"muse-glimmer", [](arch_file& f) { f.akey("final_logit_softcapping", 0.25f); }, false, 0.25f},
        {"muse-spark", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(3)); }},
        // Two stored layers run twice, with the output norm between the loops.
        {"nanbeige", [](arch_file& f) { f.akey("num_loops", uint32_t(2)); }},
    };
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    for (const graph_case& c : cases) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(c.arch) + (c.edit ? " (variant)" : "") + (flash ? " flash" : ""));
            arch_file f = make(c.arch);
            if (c.edit) c.edit(f);
            model_ptr m = load(f);
            ASSERT_NE(m, nullptr);
            const int32_t V = int32_t(f.V);
            context_ptr one = context(m.get(), flash), step = context(m.get(), flash);
            ASSERT_NE(one, nullptr);
            ASSERT_NE(step, nullptr);
            const auto a = decode(one.get(), toks, toks.size(), V);
            const auto b = decode(step.get(), toks, 1, V);
            ASSERT_EQ(a.size(), toks.size());
            ASSERT_EQ(b.size(), toks.size());
            for (size_t t = 0; t < toks.size(); t++) {
                for (float x : a[t]) {
                    ASSERT_TRUE(std::isfinite(x));
                    if (c.cap > 0.0f) {
                        ASSERT_LT(std::fabs(x), c.cap);
                    }
                }
                EXPECT_LT(max_abs_diff(a[t], b[t]), 2e-3) << "token " << t;
            }
            // The logits follow the input: other positions and other prefixes differ.
            EXPECT_GT(max_abs_diff(a[0], a[5]), 1e-3);
            for (size_t changed : {size_t(0), size_t(4)}) {
                context_ptr other = context(m.get(), flash);
                std::vector<murel_token> toks2 = toks;
                toks2[changed] = 30;
                const auto o = decode(other.get(), toks2, toks2.size(), V);
                ASSERT_EQ(o.size(), toks.size());
                if (changed == 0 && c.window_hides_first) {
                    EXPECT_EQ(max_abs_diff(a[5], o[5]), 0.0);
                } else {
                    EXPECT_GT(max_abs_diff(a[5], o[5]), 1e-4) << "changed token " << changed;
                }
            }
        }
    }
}

namespace {

// Encodes the tokens as one sequence; every row is an output.
int32_t encode(murel_context* c, const std::vector<murel_token>& toks, uint32_t n_vocab) {
    murel_batch_ext ext;
    ext.header.n_batch = murel_n_batch(c);
    ext.header.n_embd_inp = murel_get_model(c)->hparams.n_embd;
    ext.header.n_vocab = int32_t(n_vocab);
    for (size_t i = 0; i < toks.size(); i++) {
        murel_batch_ext_entry e;
        e.token = toks[i];
        e.pos[0] = murel_pos(i);
        e.seq_ids = {0};
        e.output = true;
        ext.entries.push_back(e);
    }
    return murel_process(c, 0, &ext);
}

}  // namespace

TEST_F(ArchsMQ3Graph, EncoderAndDecisionHead) {
    const std::vector<murel_token> toks = {4, 9, 1, 33, 12};
    // Plain encoder: one normalised n_embd row per token, attention over the window on windowed layers.
    {
        arch_file f = make("modern-bert", 3);
        f.akey("attention.sliding_window", uint32_t(2));
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        context_ptr c = context(m.get(), false, true, 0);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(encode(c.get(), toks, f.V), 0);
        const float* e = c->embd.data;
        ASSERT_NE(e, nullptr);
        for (size_t i = 0; i < toks.size() * f.e; i++) ASSERT_TRUE(std::isfinite(e[i]));
        EXPECT_GT(std::fabs(e[0] - e[f.e]), 1e-5);
    }
    // Decision head: three scores a row, each pass with its own question type.
    arch_file f = make("modern-bert", 3);
    add_decision_blocks(f, 1);
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    {
        context_ptr c = context(m.get(), false, true, 0);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(encode(c.get(), toks, f.V), 0);
        const float* s = c->embd.data;
        for (size_t i = 0; i < toks.size() * 3; i++) ASSERT_TRUE(std::isfinite(s[i]));
        for (size_t r = 0; r < toks.size(); r++) {
            EXPECT_GT(std::fabs(s[3 * r] - s[3 * r + 1]) + std::fabs(s[3 * r + 1] - s[3 * r + 2]), 1e-5) << r;
        }
        // The scores of the rows differ: no row is a copy of row 0.
        EXPECT_GT(std::fabs(s[0] - s[3]) + std::fabs(s[1] - s[4]), 1e-5);
    }
    // Mean pooling averages the three scores over the sequence.
    {
        context_ptr none = context(m.get(), false, true, 0), mean = context(m.get(), false, true, 1);
        ASSERT_EQ(encode(none.get(), toks, f.V), 0);
        ASSERT_EQ(encode(mean.get(), toks, f.V), 0);
        ASSERT_EQ(mean->embd_seq[0].size(), 3u);
        for (size_t q = 0; q < 3; q++) {
            double avg = 0;
            for (size_t r = 0; r < toks.size(); r++) avg += none->embd.data[3 * r + q];
            EXPECT_NEAR(mean->embd_seq[0][q], avg / double(toks.size()), 1e-4);
        }
    }
    // A classifier ranking over three scores is refused with a message, not read from a row.
    {
        murel_log_capture log;
        EXPECT_EQ(context(m.get(), false, true, 4), nullptr);
        EXPECT_TRUE(log.contains("rank pooling does not apply to decision scores"));
    }
}

// Layer 0's lightning attention over two micro-batches against the recurrence
// of its definition in NumPy: the outputs of every token and the carried state.
TEST_F(ArchsMQ3Graph, LightningAttentionMatchesNumPy) {
    arch_file f = make("minimax-01");
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    tensor_tap tap;
    tap.names = {"QKVcur_silu-0", "qkv-0", "kv_new-0"};
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 16;
    p.n_ubatch = 16;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.type_k = OVRA_TYPE_F32;
    p.type_v = OVRA_TYPE_F32;
    p.cb_eval = tensor_tap::callback;
    p.cb_eval_user_data = &tap;
    context_ptr c(murel_init_from_model(m.get(), p));
    ASSERT_NE(c, nullptr);

    const int64_t H = f.h, d = f.hd;
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2, 8};
    const size_t split = 4;
    std::vector<float> qkv, o;
    std::vector<std::vector<float>> states;
    for (const auto& part : {std::make_pair(size_t(0), split), std::make_pair(split, toks.size() - split)}) {
        tap.got.clear();
        murel_batch b = murel_batch_init(int32_t(part.second), 0, 1);
        for (size_t i = 0; i < part.second; i++) {
            b.token[i] = toks[part.first + i];
            b.pos[i] = murel_pos(part.first + i);
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = 0;
            b.logits[i] = i + 1 == part.second;
        }
        b.n_tokens = int32_t(part.second);
        ASSERT_EQ(murel_decode(c.get(), b), 0);
        murel_batch_free(b);
        for (const std::string& n : tap.names) ASSERT_EQ(tap.got.count(n), 1u) << n;
        const std::vector<float>& x = tap.got["QKVcur_silu-0"];
        ASSERT_EQ(x.size(), part.second * size_t(3 * d * H));
        qkv.insert(qkv.end(), x.begin(), x.end());
        // qkv: [d, T, H] with the head outside the tokens; stored by token for NumPy.
        const std::vector<float>& y = tap.got["qkv-0"];
        ASSERT_EQ(y.size(), part.second * size_t(d * H));
        for (size_t t = 0; t < part.second; t++) {
            for (int64_t h = 0; h < H; h++) {
                for (int64_t e = 0; e < d; e++) o.push_back(y[size_t(e + d * (int64_t(t) + int64_t(part.second) * h))]);
            }
        }
        states.push_back(tap.got["kv_new-0"]);
    }
    ASSERT_EQ(states[1].size(), size_t(d * d * H));

    graphtest::numpy np;
    const int64_t T = int64_t(toks.size());
    np.put("qkv", qkv, {T, H, 3, d});
    np.put("o", o, {T, H, d});
    np.put("kv1", states[0], {H, d, d});
    np.put("kv2", states[1], {H, d, d});
    auto r = np.run(R"(
import sys
sys.path.insert(0, ')" VELOTUNE_SOURCE_DIR R"(/murel/tests')
from minimax_ref import slopes, lightning
q, k, v = qkv[:, :, 0, :], qkv[:, :, 1, :], qkv[:, :, 2, :]
decay = np.exp(-slopes(4) * (1.0 + 1e-5))
out, s1 = lightning(q[:4], k[:4], v[:4], np.zeros((4, 8, 8)), decay)
out2, s2 = lightning(q[4:], k[4:], v[4:], s1, decay)
want_o = np.concatenate([out, out2])
# the stored state is [H, d_v, d_k] in NumPy order of the [d_k, d_v, H] tensor
err_o = np.abs(want_o - o).max() / (np.abs(want_o).max() + 1e-12)
err_s = max(np.abs(s1 - kv1.transpose(0, 2, 1)).max(), np.abs(s2 - kv2.transpose(0, 2, 1)).max())
err_s /= np.abs(s2).max() + 1e-12
)",
                    {"err_o", "err_s"});
    EXPECT_LT(r["err_o"][0], 1e-4);
    EXPECT_LT(r["err_s"][0], 1e-4);
}

namespace {

// Blocks of 4 positions, the own block and the best other one kept.
arch_file msa_file() {
    arch_file f = make("minimax-m3");
    f.akey("attention.indexer.block_size", uint32_t(4));
    f.akey("attention.indexer.top_k", uint32_t(2));
    f.akey("attention.indexer.local_blocks", uint32_t(1));
    return f;
}

}  // namespace

// Block-sparse attention: a prefill over several tokens of a stream and single
// tokens choose the same blocks; without flash attention the graph runs dense
// attention after one warning.
TEST_F(ArchsMQ3Graph, BlockSparseAttentionDecodes) {
    const arch_file f = msa_file();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2, 8, 21, 14, 6, 33, 9};
    const int32_t V = int32_t(f.V);
    {
        murel_log_capture log{OVRA_LOG_LEVEL_WARN};
        context_ptr dense = context(m.get(), false);
        ASSERT_NE(dense, nullptr);
        ASSERT_EQ(decode(dense.get(), toks, 4, V).size(), toks.size());
        size_t n = 0;
        for (const std::string& l : log.lines) {
            n += l.find("MSA requires it -> running DENSE attention") != std::string::npos;
        }
        EXPECT_EQ(n, 1u);
    }
    // A unified cache shared by two sequences has no per-sequence streams: dense attention, one warning.
    {
        murel_log_capture log{OVRA_LOG_LEVEL_WARN};
        murel_context_params p = murel_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 16;
        p.n_ubatch = 16;
        p.n_seq_max = 2;
        p.kv_unified = true;
        p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_ENABLED;
        context_ptr shared(murel_init_from_model(m.get(), p));
        ASSERT_NE(shared, nullptr);
        ASSERT_EQ(decode(shared.get(), toks, 4, V).size(), toks.size());
        size_t n = 0;
        for (const std::string& l : log.lines) {
            n += l.find("MSA needs per-sequence streams -> running DENSE") != std::string::npos;
        }
        EXPECT_EQ(n, 1u);
    }
    context_ptr one = context(m.get(), true), step = context(m.get(), true);
    const auto a = decode(one.get(), toks, toks.size(), V);
    const auto b = decode(step.get(), toks, 1, V);
    ASSERT_EQ(a.size(), toks.size());
    ASSERT_EQ(b.size(), toks.size());
    for (size_t t = 0; t < toks.size(); t++) {
        for (float x : a[t]) ASSERT_TRUE(std::isfinite(x));
        EXPECT_LT(max_abs_diff(a[t], b[t]), 2e-2) << "token " << t;
    }
}

// The last token's block-sparse attention against NumPy: indexer scores of
// every stored position, max-pooled into blocks, its own block forced, the
// best other block chosen per KV head, softmax attention over both blocks.
TEST_F(ArchsMQ3Graph, BlockSparseSelectionMatchesNumPy) {
    const arch_file f = msa_file();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    tensor_tap tap;
    tap.names = {"msa_iq-1", "msa_ik-1", "Qcur-1", "Kcur-1", "Vcur-1", "kqv_out-1"};
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 16;
    p.n_ubatch = 16;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_ENABLED;
    p.type_k = OVRA_TYPE_F32;
    p.type_v = OVRA_TYPE_F32;
    p.cb_eval = tensor_tap::callback;
    p.cb_eval_user_data = &tap;
    context_ptr c(murel_init_from_model(m.get(), p));
    ASSERT_NE(c, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2, 8, 21, 14, 6, 33, 9};
    std::map<std::string, std::vector<float>> all;
    for (const auto& part : {std::make_pair(size_t(0), size_t(11)), std::make_pair(size_t(11), size_t(1))}) {
        tap.got.clear();
        murel_batch b = murel_batch_init(int32_t(part.second), 0, 1);
        for (size_t i = 0; i < part.second; i++) {
            b.token[i] = toks[part.first + i];
            b.pos[i] = murel_pos(part.first + i);
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = 0;
            b.logits[i] = i + 1 == part.second;
        }
        b.n_tokens = int32_t(part.second);
        ASSERT_EQ(murel_decode(c.get(), b), 0);
        murel_batch_free(b);
        for (const std::string& n : tap.names) {
            ASSERT_EQ(tap.got.count(n), 1u) << n;
            all[n].insert(all[n].end(), tap.got[n].begin(), tap.got[n].end());
        }
    }
    const int64_t T = 12, H = f.h, G = f.g, d = f.hd, di = 8;
    graphtest::numpy np;
    np.put("iq", all["msa_iq-1"], {T, G, di});
    np.put("ik", all["msa_ik-1"], {T, di});
    np.put("q", all["Qcur-1"], {T, H, d});
    np.put("k", all["Kcur-1"], {T, G, d});
    np.put("v", all["Vcur-1"], {T, G, d});
    np.put("o", all["kqv_out-1"], {T, H, d});
    auto r = np.run(R"(
t = 11
D, R = 4, 4 // 2
sparse = np.zeros((4, 8))
dense = np.zeros((4, 8))
for g in range(2):
    scores = ik[: t + 1] @ iq[t, g]
    blocks = [scores[b * D:(b + 1) * D].max() for b in range(3)]
    own = t // D
    best = max((b for b in range(3) if b != own), key=lambda b: blocks[b])
    keep = [p for p in range(t + 1) if p // D in (own, best)]
    for h in range(g * R, (g + 1) * R):
        for sel, out in ((keep, sparse), (list(range(t + 1)), dense)):
            s = k[sel, g] @ q[t, h] / np.sqrt(8.0)
            w = np.exp(s - s.max())
            out[h] = (w / w.sum()) @ v[sel, g]
scale = np.abs(sparse).max()
err_sparse = np.abs(o[t] - sparse).max() / scale
err_dense = np.abs(o[t] - dense).max() / scale
)",
                    {"err_sparse", "err_dense"});
    // An F32 cache's gathered keys and values stay F32.
    EXPECT_LT(r["err_sparse"][0], 1e-5);
    // The reference tells the sparse choice from attention over every position.
    EXPECT_GT(r["err_dense"][0], 5e-2);
}

namespace {

// The key and value types the block-sparse attention of layer 1 reads.
struct fattn_types {
    ovra_type k = OVRA_TYPE_COUNT, v = OVRA_TYPE_COUNT;
    static bool callback(ovra_tensor* t, bool ask, void* user) {
        if (ask && std::string(ovra_get_name(t)) == "msa_fattn-1") {
            auto* self = static_cast<fattn_types*>(user);
            self->k = t->src[1]->type;
            self->v = t->src[2]->type;
        }
        return false;
    }
};

}  // namespace

// A one-token decode gathers the chosen cells' keys and values and hands them
// to the attention in the cache's own type, F16 for a quantised cache.
TEST_F(ArchsMQ3Graph, BlockSparseDecodeKeepsTheCacheType) {
    // Heads of 32 for the quantised cache's blocks.
    arch_file wide = make("minimax-m3", 2, 128);
    wide.akey("attention.indexer.block_size", uint32_t(4));
    wide.akey("attention.indexer.top_k", uint32_t(2));
    wide.akey("attention.indexer.local_blocks", uint32_t(1));
    wide.akey("attention.indexer.key_length", uint32_t(32));
    wide.add("blk.1.indexer.q_proj.weight", {128, int64_t(wide.g) * 32});
    wide.add("blk.1.indexer.k_proj.weight", {128, 32});
    wide.add("blk.1.indexer.q_norm.weight", {32});
    wide.add("blk.1.indexer.k_norm.weight", {32});
    model_ptr narrow_m = load(msa_file()), wide_m = load(wide);
    ASSERT_NE(narrow_m, nullptr);
    ASSERT_NE(wide_m, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2, 8, 21, 14};
    for (ovra_type type : {OVRA_TYPE_F32, OVRA_TYPE_BF16, OVRA_TYPE_F16, OVRA_TYPE_Q8_0}) {
        SCOPED_TRACE(ovra_type_name(type));
        murel_model* m = type == OVRA_TYPE_Q8_0 ? wide_m.get() : narrow_m.get();
        fattn_types seen;
        murel_context_params p = murel_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 16;
        p.n_ubatch = 16;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_ENABLED;
        p.type_k = type;
        p.type_v = type;
        p.cb_eval = fattn_types::callback;
        p.cb_eval_user_data = &seen;
        context_ptr c(murel_init_from_model(m, p));
        ASSERT_NE(c, nullptr);
        const auto out = decode(c.get(), toks, 1, int32_t(40));
        ASSERT_EQ(out.size(), toks.size());
        for (float x : out.back()) ASSERT_TRUE(std::isfinite(x));
        const ovra_type want = type == OVRA_TYPE_Q8_0 ? OVRA_TYPE_F16 : type;
        EXPECT_EQ(seen.k, want);
        EXPECT_EQ(seen.v, want);
    }
}

// The last token's latent attention against NumPy: the indexer's weighted ReLU
// scores over every stored position, its top 4 positions, softmax attention
// over their cached latent-plus-rotary rows and the per-head value projection.
TEST_F(ArchsMQ3Graph, LatentAttentionWithIndexerMatchesNumPy) {
    const arch_file f = make("mistral-large4");
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    tensor_tap tap;
    tap.names = {"indexer_q-0", "indexer_k-0", "indexer_weights-0", "indexer_score-0", "Qcur_ssmax-0", "Kcur-0",
                 "kqv_out-0"};
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 16;
    p.n_ubatch = 16;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_DISABLED;
    p.type_k = OVRA_TYPE_F32;
    p.type_v = OVRA_TYPE_F32;
    p.cb_eval = tensor_tap::callback;
    p.cb_eval_user_data = &tap;
    context_ptr c(murel_init_from_model(m.get(), p));
    ASSERT_NE(c, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2, 8};
    std::map<std::string, std::vector<float>> all;
    for (const auto& part : {std::make_pair(size_t(0), size_t(6)), std::make_pair(size_t(6), size_t(1))}) {
        tap.got.clear();
        murel_batch b = murel_batch_init(int32_t(part.second), 0, 1);
        for (size_t i = 0; i < part.second; i++) {
            b.token[i] = toks[part.first + i];
            b.pos[i] = murel_pos(part.first + i);
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = 0;
            b.logits[i] = i + 1 == part.second;
        }
        b.n_tokens = int32_t(part.second);
        ASSERT_EQ(murel_decode(c.get(), b), 0);
        murel_batch_free(b);
        for (const std::string& n : tap.names) {
            ASSERT_EQ(tap.got.count(n), 1u) << n;
            all[n] = tap.got[n];  // the last token's graph keeps only its own values
            if (n == "indexer_k-0" || n == "Kcur-0") {
                all["past_" + n].insert(all["past_" + n].end(), tap.got[n].begin(), tap.got[n].end());
            }
        }
    }
    const murel_layer& l0 = m->layers[0];
    std::vector<float> wv(size_t(ovra_nelements(l0.wv_b)));
    ovra_backend_tensor_get(l0.wv_b, wv.data(), 0, wv.size() * sizeof(float));
    const int64_t T = 7, H = f.h;
    const std::vector<float>& score = all["indexer_score-0"];
    ASSERT_GE(score.size(), size_t(T));
    graphtest::numpy np;
    np.put("iq", all["indexer_q-0"], {2, 8});
    np.put("ik", all["past_indexer_k-0"], {T, 8});
    np.put("w", all["indexer_weights-0"], {2});
    np.put("score", std::vector<float>(score.begin(), score.begin() + T), {T});
    np.put("q", all["Qcur_ssmax-0"], {H, 20});
    np.put("k", all["past_Kcur-0"], {T, 20});
    np.put("wv", wv, {H, 8, 16});
    np.put("o", all["kqv_out-0"], {H, 8});
    auto r = np.run(R"(
want_score = (np.maximum(iq @ ik.T, 0.0) * w[:, None]).sum(0)
err_score = np.abs(want_score - score).max() / np.abs(want_score).max()
keep = np.argsort(-want_score)[:4]
def attend(sel):
    out = np.zeros((4, 8))
    for h in range(4):
        s = k[sel] @ q[h] / np.sqrt(12.0)
        p = np.exp(s - s.max())
        out[h] = wv[h] @ ((p / p.sum()) @ k[sel, :16])
    return out
sparse, dense = attend(keep), attend(np.arange(7))
err_sparse = np.abs(o - sparse).max() / np.abs(sparse).max()
err_dense = np.abs(o - dense).max() / np.abs(sparse).max()
)",
                    {"err_score", "err_sparse", "err_dense"});
    EXPECT_LT(r["err_score"][0], 1e-4);
    EXPECT_LT(r["err_sparse"][0], 1e-4);
    EXPECT_GT(r["err_dense"][0], 1e-2);
}

// The decay exponents of two sequences in one micro-batch: each counts from
// its own first position; a graph built for other block lengths is not reused.
TEST(LightningDecayInput, SequencesCountFromTheirOwnFirstPosition) {
    murel_hparams hp;
    hp.n_layer_all = 1;
    hp.n_head_arr[0] = 4;
    llm_graph_input_la in(hp);
    ovra_init_params ip = {8 * ovra_tensor_overhead(), nullptr, true};
    ovra_context* ctx = ovra_init(ip);
    in.inp_slopes = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 4);
    in.inp_q_decay = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 1, 4, 2, 2);
    in.inp_k_decay = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 1, 4, 2, 2);
    in.inp_diag_decay = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, 2, 2, 4, 2);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    graphtest::ubatch_data u({5, 6, 0, 1}, {0, 0, 1, 1});
    u.ub.n_seq_tokens = 2;
    u.ub.n_seqs = 2;
    in.set_input(&u.ub);
    // Four heads: base 2^(-8/4) = 1/4, head slopes 1/4, 1/16, 1/64, 1/256.
    const float slope[4] = {0.25f, 0.0625f, 0.015625f, 0.00390625f};
    const std::vector<float> s = graphtest::get_f32(in.inp_slopes), q = graphtest::get_f32(in.inp_q_decay),
                             k = graphtest::get_f32(in.inp_k_decay), dg = graphtest::get_f32(in.inp_diag_decay);
    for (int h = 0; h < 4; h++) {
        EXPECT_FLOAT_EQ(s[size_t(h)], slope[h]);
        for (int seq = 0; seq < 2; seq++) {
            for (int i = 0; i < 2; i++) {
                EXPECT_FLOAT_EQ(q[size_t(h + 4 * (i + 2 * seq))], -slope[h] * float(i + 1));
                EXPECT_FLOAT_EQ(k[size_t(h + 4 * (i + 2 * seq))], -slope[h] * float(1 - i));
                for (int j = 0; j < 2; j++) {
                    const float want = j > i ? -INFINITY : -slope[h] * float(i - j);
                    EXPECT_EQ(dg[size_t(j + 2 * (i + 2 * (h + 4 * seq)))], want);
                }
            }
        }
    }
    llm_graph_params p;
    p.ubatch = u.ub;
    EXPECT_TRUE(in.can_reuse(p));
    p.ubatch.n_seq_tokens = 1;
    p.ubatch.n_seqs = 4;
    EXPECT_FALSE(in.can_reuse(p));
    ovra_backend_buffer_free(buf);
    ovra_free(ctx);
}

// Four stored layers run three times: the output norm follows layers 3 and 7,
// not the last one, and not at all when the file skips it.
TEST_F(ArchsMQ3Graph, LoopNormBetweenLoops) {
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        arch_file f = make("nanbeige", 4);
        f.akey("num_loops", uint32_t(3));
        if (skip) f.key("nanbeige.skip_loop_final_norm", true);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        tensor_tap tap;
        murel_context_params p = murel_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 16;
        p.n_ubatch = 16;
        p.n_threads = 2;
        p.cb_eval = tensor_tap::callback;
        p.cb_eval_user_data = &tap;
        context_ptr c(murel_init_from_model(m.get(), p));
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(decode(c.get(), {3, 7}, 2, int32_t(f.V)).size(), 2u);
        EXPECT_EQ(tap.seen.count("l_out-11"), 1u);
        for (int il : {3, 7}) EXPECT_EQ(tap.seen.count("loop_norm-" + std::to_string(il)), skip ? 0u : 1u) << il;
        for (int il : {0, 1, 2, 4, 11}) EXPECT_EQ(tap.seen.count("loop_norm-" + std::to_string(il)), 0u) << il;
    }
}

// Two sequences in their own cache streams: a joint prefill and a joint
// single-token step give each sequence the logits it gets alone.
TEST_F(ArchsMQ3Graph, BlockSparseAttentionKeepsStreamsApart) {
    const arch_file f = msa_file();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    const int32_t V = int32_t(f.V);
    const std::vector<std::vector<murel_token>> seqs = {{3, 17, 5, 29, 11, 2, 8}, {21, 14, 6, 33, 9, 1, 30}};
    std::vector<std::vector<std::vector<float>>> alone;
    for (const auto& s : seqs) {
        context_ptr c = context(m.get(), true);
        alone.push_back(decode(c.get(), s, 1, V));
        ASSERT_EQ(alone.back().size(), s.size());
    }
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 512;  // 256 cells a stream
    p.n_batch = 16;
    p.n_ubatch = 16;
    p.n_seq_max = 2;
    p.kv_unified = false;
    p.n_threads = 2;
    p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_ENABLED;
    p.type_k = OVRA_TYPE_F32;
    p.type_v = OVRA_TYPE_F32;
    context_ptr c(murel_init_from_model(m.get(), p));
    ASSERT_NE(c, nullptr);
    // Six tokens of each sequence at once, then the seventh of both.
    for (const auto& part : {std::make_pair(size_t(0), size_t(6)), std::make_pair(size_t(6), size_t(1))}) {
        murel_batch b = murel_batch_init(int32_t(2 * part.second), 0, 1);
        for (size_t s = 0; s < 2; s++) {
            for (size_t i = 0; i < part.second; i++) {
                const size_t at = s * part.second + i;
                b.token[at] = seqs[s][part.first + i];
                b.pos[at] = murel_pos(part.first + i);
                b.n_seq_id[at] = 1;
                b.seq_id[at][0] = murel_seq_id(s);
                b.logits[at] = 1;
            }
        }
        b.n_tokens = int32_t(2 * part.second);
        ASSERT_EQ(murel_decode(c.get(), b), 0);
        murel_batch_free(b);
        for (size_t s = 0; s < 2; s++) {
            for (size_t i = 0; i < part.second; i++) {
                const float* l = murel_get_logits_ith(c.get(), int32_t(s * part.second + i));
                ASSERT_NE(l, nullptr);
                EXPECT_LT(max_abs_diff(std::vector<float>(l, l + V), alone[s][part.first + i]), 2e-2)
                    << "sequence " << s << " token " << part.first + i;
            }
        }
    }
}

// A batch that asks for no output still stores its keys and values: the next
// token's logits are those of decoding everything with outputs.
TEST_F(ArchsMQ3Graph, BatchWithoutOutputs) {
    for (const char* a : {"minimax-01", "minimax-m2", "minimax-m3", "minicpm3", "minicpm", "mistral3", "mistral-large4",
                          "nemotron_h", "nanbeige", "muse-glimmer", "muse-spark"}) {
        SCOPED_TRACE(a);
        const arch_file f = make(a);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const int32_t V = int32_t(f.V);
        const std::vector<murel_token> toks = {3, 17, 5, 29};
        context_ptr ref = context(m.get(), true), c = context(m.get(), true);
        const auto want = decode(ref.get(), toks, toks.size(), V);
        ASSERT_EQ(want.size(), toks.size());
        murel_batch b = murel_batch_init(3, 0, 1);
        for (int32_t i = 0; i < 3; i++) {
            b.token[i] = toks[size_t(i)];
            b.pos[i] = i;
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = 0;
            b.logits[i] = 0;
        }
        b.n_tokens = 3;
        EXPECT_EQ(murel_decode(c.get(), b), 0);
        murel_batch_free(b);
        murel_batch one = murel_batch_init(1, 0, 1);
        one.token[0] = toks[3];
        one.pos[0] = 3;
        one.n_seq_id[0] = 1;
        one.seq_id[0][0] = 0;
        one.logits[0] = 1;
        one.n_tokens = 1;
        ASSERT_EQ(murel_decode(c.get(), one), 0);
        murel_batch_free(one);
        const float* l = murel_get_logits_ith(c.get(), 0);
        ASSERT_NE(l, nullptr);
        EXPECT_LT(max_abs_diff(std::vector<float>(l, l + V), want[3]), 2e-2);
    }
}

// Delay conditioning against NumPy: the sinusoidal embedding of the delay,
// through the layer's small GELU MLP, rescales the normalised FFN input.
TEST_F(ArchsMQ3Graph, DelayConditioningMatchesNumPy) {
    arch_file f = make("mistral3");
    f.akey("realtime_delay_tokens", uint32_t(3));
    f.blk("ffn_norm_ada_down.weight", {f.e, 6});
    f.blk("ffn_norm_ada_up.weight", {6, f.e});
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    tensor_tap tap;
    tap.names = {"ffn_norm-0", "ffn_norm_ada-0"};
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 16;
    p.n_ubatch = 16;
    p.n_threads = 2;
    p.cb_eval = tensor_tap::callback;
    p.cb_eval_user_data = &tap;
    context_ptr c(murel_init_from_model(m.get(), p));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(decode(c.get(), {3, 17, 5}, 3, int32_t(f.V)).size(), 3u);
    for (const std::string& n : tap.names) ASSERT_EQ(tap.got.count(n), 1u) << n;
    auto weight = [](const ovra_tensor* t) {
        std::vector<float> v(size_t(ovra_nelements(t)));
        ovra_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    };
    graphtest::numpy np;
    np.put("t", tap.got["ffn_norm-0"], {3, 32});
    np.put("got", tap.got["ffn_norm_ada-0"], {3, 32});
    np.put("down", weight(m->layers[0].ffn_norm_ada_down), {6, 32});
    np.put("up", weight(m->layers[0].ffn_norm_ada_up), {32, 6});
    auto r = np.run(R"(
from math import erf
half = 16
f = np.exp(np.arange(half) * (-np.log(10000.0)) / half) * 3.0
cond = np.concatenate([np.cos(f), np.sin(f)])
h = down @ cond
h = 0.5 * h * (1.0 + np.array([erf(x / np.sqrt(2.0)) for x in h]))
want = t + t * (up @ h)
err = np.abs(want - got).max() / np.abs(want).max()
)",
                    {"err"});
    EXPECT_LT(r["err"][0], 1e-5);
}

// Nemotron-H with the next-token hidden state captured unmasked: every row of
// the batch gets it, and it is the output norm of the captured final hidden
// state; the logits still cover only the output row.
// Capturing a layer input the architecture's graph does not record fails the
// decode with a message instead of ending the process.
TEST_F(ArchsMQ3Graph, CaptureTheGraphDoesNotRecordFailsTheDecode) {
    const arch_file f = make("minicpm3");
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    context_ptr c = context(m.get(), false);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->set_embeddings_layer_inp(0, true));
    murel_batch b = murel_batch_init(2, 0, 1);
    for (int32_t i = 0; i < 2; i++) {
        b.token[i] = murel_token(3 + i);
        b.pos[i] = i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = 1;
    }
    b.n_tokens = 2;
    EXPECT_LT(murel_decode(c.get(), b), 0);
    EXPECT_EQ(murel_get_embeddings_layer_inp(c.get(), 0), nullptr);
    // Without the capture the same batch decodes.
    ASSERT_TRUE(c->set_embeddings_layer_inp(0, false));
    EXPECT_EQ(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
}

TEST_F(ArchsMQ3Graph, NemotronHiddenStatesCoverEveryRow) {
    const arch_file f = make("nemotron_h");
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    context_ptr c = context(m.get(), false);
    ASSERT_NE(c, nullptr);
    const uint32_t n_layer = m->hparams.n_layer();
    c->set_embeddings_nextn(true, false);
    c->set_embeddings_layer_inp(n_layer, true);
    murel_batch b = murel_batch_init(4, 0, 1);
    for (int32_t i = 0; i < 4; i++) {
        b.token[i] = murel_token(3 + 5 * i);
        b.pos[i] = i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = i == 3;
    }
    b.n_tokens = 4;
    ASSERT_EQ(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    EXPECT_NE(murel_get_logits_ith(c.get(), 3), nullptr);
    const float* last = murel_get_embeddings_layer_inp(c.get(), n_layer);
    ASSERT_NE(last, nullptr);
    std::vector<float> norm_w(f.e);
    ovra_backend_tensor_get(m->output_norm, norm_w.data(), 0, norm_w.size() * sizeof(float));
    const float eps = m->hparams.f_norm_rms_eps;
    for (int32_t i = 0; i < 4; i++) {
        const float* h = murel_get_embeddings_nextn_ith(c.get(), i);
        ASSERT_NE(h, nullptr) << i;
        const float* x = last + size_t(i) * f.e;
        double ss = 0;
        for (uint32_t j = 0; j < f.e; j++) ss += double(x[j]) * x[j];
        const double inv = 1.0 / std::sqrt(ss / f.e + eps);
        for (uint32_t j = 0; j < f.e; j++) EXPECT_NEAR(h[j], x[j] * inv * norm_w[j], 1e-4) << i << " " << j;
    }
}

namespace {

// The file's tensors as a dict W of NumPy arrays, innermost dimension last.
std::string put_weights(numpy_ref::session& py, const arch_file& f) {
    std::ostringstream d;
    d << "W = {";
    int i = 0;
    for (const auto& t : f.values()) {
        std::vector<double> v(t.second.begin(), t.second.end());
        std::vector<int64_t> shape(f.tensors.at(t.first).rbegin(), f.tensors.at(t.first).rend());
        const std::string name = "t" + std::to_string(i++);
        py.put(name, v, shape);
        d << "'" << t.first << "': " << name << ", ";
    }
    d << "}\n";
    return d.str();
}

}  // namespace

// minicpm through the granite graph against a NumPy decoder: the default
// scales follow the layer count and width, the file's keys override them, and
// a file without a head reuses the token embeddings.
TEST_F(ArchsMQ3Graph, MinicpmMatchesNumPy) {
    struct ref_case {
        const char* what;
        std::function<void(arch_file&)> edit;
        double emb, res, logit;
    };
    const std::vector<ref_case> cases = {
        {"defaults", [](arch_file&) {}, 12.0, 1.4 / std::sqrt(2.0), 256.0 / 32.0},
        {"overrides, tied head",
         [](arch_file& f) {
             f.akey("embedding_scale", 2.0f);
             f.akey("residual_scale", 0.5f);
             f.akey("logit_scale", 0.25f);
             f.drop("output.weight");
         },
         2.0, 0.5, 0.25},
    };
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22, 9};
    for (const ref_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = make("minicpm");
        f.akey("rope.freq_base", 10000.0f);
        c.edit(f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        numpy_ref::session py;
        std::ostringstream body;
        body << "import sys\nsys.path.insert(0, '" << VELOTUNE_SOURCE_DIR << "/murel/tests')\nimport archs_ref\n"
             << put_weights(py, f) << "logits = archs_ref.dense_decoder(W, np.array([";
        for (murel_token t : toks) body << t << ",";
        body.precision(17);
        body << "]), " << f.L << ", " << f.h << ", " << f.g << ", " << f.hd << ", 1e-5, 10000.0, neox=False, emb_scale="
             << c.emb << ", res_scale=" << c.res << ", logit_scale=" << c.logit << ")\n";
        ASSERT_TRUE(py.run(body.str(), {"logits"}));
        const std::vector<double>& want = py.out("logits");
        for (size_t chunk : {toks.size(), size_t(1)}) {
            context_ptr ctx = context(m.get(), false);
            ASSERT_NE(ctx, nullptr);
            const auto got = decode(ctx.get(), toks, chunk, int32_t(f.V));
            ASSERT_EQ(got.size() * f.V, want.size());
            for (size_t t = 0; t < got.size(); t++) {
                for (size_t v = 0; v < f.V; v++) {
                    const double w = want[t * f.V + v];
                    ASSERT_NEAR(got[t][v], w, 2e-4 + 2e-4 * std::fabs(w)) << "chunk " << chunk << " token " << t;
                }
            }
        }
    }
}

// minicpm loads granite's tensor set: a file with experts, and one with
// longrope factors and the optional biases, decode as the same tensors do
// under granitemoe and granite with minicpm's scales written out.
TEST_F(ArchsMQ3Graph, MinicpmLoadsExpertAndLongropeFiles) {
    auto file = [](const std::string& a, bool experts) {
        arch_file f(a);
        const int64_t e = f.e, q = int64_t(f.hd) * f.h, ff = f.ff;
        f.rms();
        f.akey("rope.freq_base", 10000.0f);
        f.akey("embedding_scale", 12.0f);
        f.akey("residual_scale", 0.7f);
        f.akey("logit_scale", 8.0f);
        f.head();
        f.blk("attn_norm.weight", {e});
        f.qkv(q);
        f.blk("ffn_norm.weight", {e});
        if (experts) {
            f.experts(4, 2, ff);
        } else {
            f.akey("rope.scaling.type", std::string("longrope"));
            for (const char* n : {"rope_factors_long.weight", "rope_factors_short.weight"}) {
                f.add(n, {int64_t(f.hd) / 2});
                f.offsets[n] = 1.0f;
            }
            f.swiglu(ff);
            f.blk("attn_output.bias", {e});
            f.blk("ffn_gate.bias", {ff});
            f.blk("ffn_up.bias", {ff});
            f.blk("ffn_down.bias", {e});
        }
        return f;
    };
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    for (bool experts : {true, false}) {
        SCOPED_TRACE(experts ? "experts" : "longrope and biases");
        model_ptr m = load(file("minicpm", experts));
        ASSERT_NE(m, nullptr);
        model_ptr ref = load(file(experts ? "granitemoe" : "granite", experts));
        ASSERT_NE(ref, nullptr);
        if (experts) {
            EXPECT_NE(m->layers[0].ffn_gate_inp, nullptr);
        } else {
            EXPECT_NE(m->layers[1].rope_long, nullptr);
            EXPECT_NE(m->layers[0].rope_short, nullptr);
            EXPECT_NE(m->layers[0].bo, nullptr);
        }
        context_ptr c = context(m.get(), false), cr = context(ref.get(), false);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(cr, nullptr);
        const auto got = decode(c.get(), toks, toks.size(), 40);
        const auto want = decode(cr.get(), toks, toks.size(), 40);
        ASSERT_EQ(got.size(), toks.size());
        ASSERT_EQ(want.size(), toks.size());
        for (size_t t = 0; t < toks.size(); t++) {
            for (float x : got[t]) ASSERT_TRUE(std::isfinite(x));
            EXPECT_EQ(max_abs_diff(got[t], want[t]), 0.0) << "token " << t;
        }
    }
}

// The next-token graph of nemotron_h_moe over given hidden states: one batch
// gives what token-by-token calls give (the block's keys and values are
// cached), the outputs are finite and follow both the token and the state, and
// the state it hands on is a layer norm (mean-centred) of the block output.
TEST_F(ArchsMQ3Graph, NemotronMtpGraph) {
    const arch_file f = nemotron_mtp();
    const std::string path = dir.file("mtp.okto");
    ASSERT_TRUE(f.save(path));
    murel_model_params mp = murel_model_default_params();
    mp.load_mtp = true;
    model_ptr m(murel_model_load_from_file(path.c_str(), mp));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->hparams.n_layer_nextn, 1u);
    auto mtp_context = [&]() {
        murel_context_params p = murel_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 16;
        p.n_ubatch = 16;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.type_k = OVRA_TYPE_F32;
        p.type_v = OVRA_TYPE_F32;
        p.ctx_type = 1;
        context_ptr c(murel_init_from_model(m.get(), p));
        if (c) c->set_embeddings_nextn(true, false);
        return c;
    };
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    std::vector<float> hs(toks.size() * f.e);
    for (size_t i = 0; i < hs.size(); i++) hs[i] = float(std::sin(0.37 * double(i) + 0.2));

    context_ptr one = mtp_context(), step = mtp_context();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(step, nullptr);
    const mtp_out a = run_mtp(one.get(), toks, hs, toks.size(), f.e, f.V);
    const mtp_out b = run_mtp(step.get(), toks, hs, 1, f.e, f.V);
    ASSERT_EQ(a.logits.size(), toks.size() * f.V);
    ASSERT_EQ(b.logits.size(), a.logits.size());
    ASSERT_EQ(a.h.size(), toks.size() * f.e);
    for (float x : a.logits) ASSERT_TRUE(std::isfinite(x));
    EXPECT_LT(max_abs_diff(a.logits, b.logits), 2e-3);
    EXPECT_LT(max_abs_diff(a.h, b.h), 2e-3);

    // The handed-on state: the norm weight times a zero-mean, unit-variance row.
    std::vector<float> w(f.e);
    ovra_backend_tensor_get(m->layers[4].nextn.shared_head_norm, w.data(), 0, w.size() * sizeof(float));
    for (size_t t = 0; t < toks.size(); t++) {
        double mean = 0, var = 0;
        for (size_t j = 0; j < f.e; j++) mean += double(a.h[t * f.e + j]) / double(w[j]);
        mean /= f.e;
        for (size_t j = 0; j < f.e; j++) {
            const double y = double(a.h[t * f.e + j]) / double(w[j]) - mean;
            var += y * y;
        }
        EXPECT_NEAR(mean, 0.0, 1e-3) << t;
        EXPECT_NEAR(var / f.e, 1.0, 1e-2) << t;
    }

    // Another hidden state for token 5 only, or another token 0, changes the last row.
    const size_t last = toks.size() - 1;
    auto last_row = [&](const mtp_out& o) {
        return std::vector<float>(o.logits.begin() + long(last * f.V), o.logits.end());
    };
    {
        std::vector<float> hs2 = hs;
        for (size_t j = 0; j < f.e; j++) hs2[last * f.e + j] += 0.5f;
        context_ptr c = mtp_context();
        ASSERT_NE(c, nullptr);
        const mtp_out o = run_mtp(c.get(), toks, hs2, toks.size(), f.e, f.V);
        ASSERT_EQ(o.logits.size(), a.logits.size());
        EXPECT_GT(max_abs_diff(last_row(a), last_row(o)), 1e-4);
        EXPECT_EQ(max_abs_diff(std::vector<float>(a.logits.begin(), a.logits.begin() + long(last * f.V)),
                               std::vector<float>(o.logits.begin(), o.logits.begin() + long(last * f.V))),
                  0.0);
    }
    {
        std::vector<murel_token> toks2 = toks;
        toks2[0] = 30;
        context_ptr c = mtp_context();
        ASSERT_NE(c, nullptr);
        const mtp_out o = run_mtp(c.get(), toks2, hs, toks.size(), f.e, f.V);
        ASSERT_EQ(o.logits.size(), a.logits.size());
        EXPECT_GT(max_abs_diff(last_row(a), last_row(o)), 1e-4);
    }
}

// An MTP context over a file that cannot run the next-token block fails with
// a message naming what is missing instead of building a graph.
TEST_F(ArchsMQ3Graph, NemotronMtpGraphRefusesFilesWithoutTheBlock) {
    struct bad_case {
        const char* what;
        std::function<arch_file()> file;
        const char* message;
    };
    const std::vector<bad_case> cases = {
        {"no next-token layer", [] { return make("nemotron_h_moe", 4); },
         "context type MTP requested but model doesn't contain MTP layers"},
        {"block declared, its tensors absent",
         [] {
             arch_file f = nemotron_mtp();
             for (const char* n : {"nextn.eh_proj", "nextn.enorm", "nextn.hnorm", "nextn.shared_head_norm"}) {
                 f.drop(std::string("blk.4.") + n + ".weight");
             }
             return f;
         },
         "layer.nextn.eh_proj && layer.nextn.enorm && layer.nextn.hnorm"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        murel_log_capture log(OVRA_LOG_LEVEL_DEBUG);
        const std::string path = dir.file("bad.okto");
        ASSERT_TRUE(c.file().save(path));
        murel_model_params mp = murel_model_default_params();
        mp.load_mtp = true;
        model_ptr m(murel_model_load_from_file(path.c_str(), mp));
        ASSERT_NE(m, nullptr);
        murel_context_params p = murel_context_default_params();
        p.n_ctx = 64;
        p.n_batch = 16;
        p.n_ubatch = 16;
        p.ctx_type = 1;
        context_ptr ctx(murel_init_from_model(m.get(), p));
        bool failed = ctx == nullptr;
        if (ctx) {
            const std::vector<murel_token> toks = {3, 17};
            const std::vector<float> hs(toks.size() * 32, 0.25f);
            murel_batch b = murel_batch_init(2, 32, 1);
            b.token = static_cast<murel_token*>(malloc(sizeof(murel_token) * 2));
            for (int32_t i = 0; i < 2; i++) {
                b.token[i] = toks[size_t(i)];
                std::copy(hs.begin(), hs.begin() + 32, b.embd + i * 32);
                b.pos[i] = i;
                b.n_seq_id[i] = 1;
                b.seq_id[i][0] = 0;
                b.logits[i] = 1;
            }
            b.n_tokens = 2;
            failed = murel_decode(ctx.get(), b) != 0;
            murel_batch_free(b);
        }
        EXPECT_TRUE(failed);
        EXPECT_TRUE(log.contains(c.message));
    }
}

// A file that holds only the next-token block serves MTP contexts; a default
// context over it is refused with a message instead of building main layers
// it has no tensors for.
TEST_F(ArchsMQ3Graph, NemotronNextnOnlyFileServesOnlyMtp) {
    arch_file f = nemotron_mtp();
    for (auto it = f.tensors.begin(); it != f.tensors.end();) {
        const bool main_layer = it->first.rfind("blk.", 0) == 0 && it->first.rfind("blk.4.", 0) != 0;
        it = main_layer ? f.tensors.erase(it) : std::next(it);
    }
    const std::string path = dir.file("nextn-only.okto");
    ASSERT_TRUE(f.save(path));
    murel_model_params mp = murel_model_default_params();
    mp.load_mtp = true;
    model_ptr m(murel_model_load_from_file(path.c_str(), mp));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->layers[0].ssm_in, nullptr);
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 16;
    p.n_ubatch = 16;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.type_k = OVRA_TYPE_F32;
    p.type_v = OVRA_TYPE_F32;
    {
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        context_ptr main(murel_init_from_model(m.get(), p));
        EXPECT_EQ(main, nullptr);
        EXPECT_TRUE(log.contains("nemotron_h_moe: the file holds only the next-token-prediction block"));
    }
    p.ctx_type = 1;
    context_ptr c(murel_init_from_model(m.get(), p));
    ASSERT_NE(c, nullptr);
    c->set_embeddings_nextn(true, false);
    const std::vector<murel_token> toks = {3, 17, 5};
    std::vector<float> hs(toks.size() * f.e);
    for (size_t i = 0; i < hs.size(); i++) hs[i] = float(std::cos(0.21 * double(i)));
    const mtp_out o = run_mtp(c.get(), toks, hs, toks.size(), f.e, f.V);
    ASSERT_EQ(o.logits.size(), toks.size() * f.V);
    for (float x : o.logits) EXPECT_TRUE(std::isfinite(x));
}

// Forward graphs of the mixture-of-experts, hybrid and small decoders from M
// to Q, decoded from tiny files: NumPy forward passes of the routed decoders,
// and for the others one batch against token by token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archs_mq_graph_util.h"
#include "model_load_util.h"

using namespace mqgraph;

namespace {

// The sizes hang together: H * HD = 4 * 8 = 32 = E, so the query width equals the embedding width,
// and two KV heads give keys and values of 2 * 8 = 16. V bounds the token ids, so test tokens must
// stay below 24.
constexpr uint32_t E = 32, H = 4, G = 2, HD = 8, FF = 48, X = 4, V = 24;

// The tests of this suite share one backend and one scratch directory. They stay apart by file
// name alone, so a test that reuses a name replaces the earlier file.
class MoeGraph : public ::testing::Test {
protected:
    // gtest runs this once before the first test of the suite, so dir is set by the time a test
    // asks for a path.
    static void SetUpTestSuite() {
        murel_backend_init();
        dir = new scratch_dir("moe-graph");
    }
    static void TearDownTestSuite() {
        // The directory goes before the backend is shut down, the reverse of the order of setup.
        delete dir;
        murel_backend_free();
    }
    // Needs a live dir, so it may be called from test bodies but not while static objects are
    // built.
    static std::string path(const std::string& name) { return dir->file(name + ".okto"); }
    static scratch_dir* dir;
};
scratch_dir* MoeGraph::dir = nullptr;

// Attention, norms and routed experts of a Qwen mixture-of-experts file.
tiny_file qwen_moe_file(const std::string& a, uint32_t n_layer, uint32_t used, bool shexp, bool qk_norm) {
    // The two switches are independent here. shexp adds the shared expert and also the biases on
    // Q, K and V; qk_norm adds the two norm vectors.
    tiny_file tf(a, n_layer, E, H, G, FF, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    tf.key("expert_count", X);
    tf.key("expert_used_count", used);
    tf.key("expert_feed_forward_length", uint32_t(16));
    // Projection widths: q = 4 * 8 = 32 and kv = 2 * 8 = 16, so two query heads share a key and
    // value head.
    const int64_t e = E, q = int64_t(H) * HD, kv = int64_t(G) * HD;
    // The first extent is the contiguous one: the embedding of token t is the 32 floats from t * E
    // on. Qwen3VlMoeDeepstackColumns depends on this when it copies rows out of the tensor.
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    tf.w("output.weight", {e, V});
    tf.blk(n_layer, "attn_norm.weight", {e}, 0.2f, 1.0f);
    tf.blk(n_layer, "attn_q.weight", {e, q});
    tf.blk(n_layer, "attn_k.weight", {e, kv});
    tf.blk(n_layer, "attn_v.weight", {e, kv});
    if (shexp) {
        tf.blk(n_layer, "attn_q.bias", {q}, 0.2f);
        tf.blk(n_layer, "attn_k.bias", {kv}, 0.2f);
        tf.blk(n_layer, "attn_v.bias", {kv}, 0.2f);
    }
    tf.blk(n_layer, "attn_output.weight", {q, e});
    if (qk_norm) {
        // One vector of head size serves all heads of the layer, whereas plamo2_file stores a
        // separate vector for each head.
        tf.blk(n_layer, "attn_q_norm.weight", {HD}, 0.2f, 1.0f);
        tf.blk(n_layer, "attn_k_norm.weight", {HD}, 0.2f, 1.0f);
    }
    tf.blk(n_layer, "ffn_norm.weight", {e}, 0.2f, 1.0f);
    // The router turns an embedding into X = 4 scores, one per expert, from which the
    // expert_used_count best are taken.
    tf.blk(n_layer, "ffn_gate_inp.weight", {e, X}, 1.0f);
    // The 16 must agree with expert_feed_forward_length above. The last extent selects the expert,
    // and the down matrices swap the first two extents to lead back to e.
    tf.blk(n_layer, "ffn_gate_exps.weight", {e, 16, X});
    tf.blk(n_layer, "ffn_up_exps.weight", {e, 16, X});
    tf.blk(n_layer, "ffn_down_exps.weight", {16, e, X});
    if (shexp) {
        // The shared expert is 24 wide, the routed ones 16 and FF is 48, so a graph that takes one
        // width for another does not fit the tensors.
        tf.key("expert_shared_feed_forward_length", uint32_t(24));
        // A single vector rather than a matrix: its product with the embedding is one number per
        // token, which gates the whole shared expert.
        tf.blk(n_layer, "ffn_gate_inp_shexp.weight", {e}, 0.5f);
        tf.blk(n_layer, "ffn_gate_shexp.weight", {e, 24});
        tf.blk(n_layer, "ffn_up_shexp.weight", {e, 24});
        tf.blk(n_layer, "ffn_down_shexp.weight", {24, e});
    }
    return tf;
}

// qwen2moe: raw top-2 softmax weights plus the sigmoid-gated shared expert;
// qwen3moe with one expert used: Q/K norms and the single weight normalised to 1.
TEST_F(MoeGraph, QwenMoeDecodersMatchNumPy) {
    struct moe_case {
        const char* arch;
        uint32_t used;
        // shexp and qk_norm shape the file and the reference, but norm_w reaches only the
        // reference. The file holds no key for it, so the model has to settle it from the
        // architecture name.
        bool shexp, qk_norm, norm_w;
    };
    // Normalising matters once two experts are used: softmax weights of 0.4 and 0.2 stay as they
    // are for qwen2moe, but become 2/3 and 1/3 for qwen3moe.
    for (const moe_case& c : {moe_case{"qwen2moe", 2, true, false, false}, moe_case{"qwen3moe", 1, false, true, true},
                              moe_case{"qwen3moe", 2, false, true, true}}) {
        SCOPED_TRACE(std::string(c.arch) + " used " + std::to_string(c.used));
        const uint32_t L = 2;
        tiny_file tf = qwen_moe_file(c.arch, L, c.used, c.shexp, c.qk_norm);
        // Both qwen3moe cases write to this same path. That works because the loaded object of one
        // round is destroyed at the end of the loop body, before the next round saves.
        const std::string p = path(c.arch);
        ASSERT_TRUE(tf.save(p));
        loaded m(p);
        ASSERT_NE(m.model, nullptr);
        const std::vector<murel_token> toks = {3, 17, 5, 9, 1};
        const std::vector<float> got = decode(m.model, toks, toks.size(), V);
        // One row of V logits per token, 5 * 24 = 120 values. A short result stops the test here,
        // before the comparison.
        ASSERT_EQ(got.size(), toks.size() * V);

        graphtest::numpy np;
        // The reference takes its weights from the object that was saved, so both sides compute
        // from the same numbers.
        tf.put(np);
        np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(toks.size())});
        char call[200];
        // The flags must be spelled as Python's capitalised literals, since the text is run as a
        // script. The 1e-6 repeats the epsilon key written by qwen_moe_file, and the two have to
        // change together.
        snprintf(call, sizeof call, "y = R.qwen_moe(W, toks.astype(int), %u, %u, %u, %u, 1e-6, %s, %s, %s)\n", L, H,
                 G, c.used, c.shexp ? "True" : "False", c.qk_norm ? "True" : "False", c.norm_w ? "True" : "False");
        auto r = np.run(weights_dict() + call, {"y"});
        graphtest::expect_close(got, r["y"], 2e-4, 2e-3, c.arch);
    }
}

// A shared-expert gate input of exactly 0 gates the shared expert by one half,
// where silu(g) / g would be 0 / 0.
TEST_F(MoeGraph, Qwen2MoeZeroSharedGateStaysFinite) {
    tiny_file tf = qwen_moe_file("qwen2moe", 1, 2, true, false);
    // The test needs this entry to take the place of the one qwen_moe_file wrote under the same
    // name. With zero weights the gate input is 0 for any token, and sigmoid(0) = 0.5.
    tf.w("blk.0.ffn_gate_inp_shexp.weight", {E}, 0.0f);
    const std::string p = path("qwen2moe-zero-gate");
    ASSERT_TRUE(tf.save(p));
    loaded m(p);
    ASSERT_NE(m.model, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5};
    const std::vector<float> got = decode(m.model, toks, toks.size(), V);
    // silu(g) / g is g * sigmoid(g) / g, which equals sigmoid(g) except at g = 0, where it is NaN.
    // Looking for non-finite values first names that failure directly instead of as a numeric
    // mismatch.
    ASSERT_TRUE(all_finite(got));
    graphtest::numpy np;
    tf.put(np);
    np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(toks.size())});
    // The literals repeat one layer, H = 4, G = 2 and two experts used. They do not follow the
    // constants, so a change to those has to be made here too.
    auto r = np.run(weights_dict() + "y = R.qwen_moe(W, toks.astype(int), 1, 4, 2, 2, 1e-6, True, False, False)\n",
                    {"y"});
    graphtest::expect_close(got, r["y"], 2e-4, 2e-3, "zero gate");
}

TEST_F(MoeGraph, QwenMoeDecodeConsistently) {
    for (const char* a : {"qwen2moe", "qwen3moe"}) {
        SCOPED_TRACE(a);
        // The two architectures take opposite switches: qwen2moe has the shared expert and no Q/K
        // norms, qwen3moe the norms and no shared expert.
        const bool q2 = std::string(a) == "qwen2moe";
        expect_consistent_decode(qwen_moe_file(a, 2, 2, q2, !q2), path(std::string(a) + "-steps"));
    }
}

// The vision-language variant: multi-section rotary positions and deepstack
// features added after the first layers from the extra input columns.
tiny_file qwen3vlmoe_file(uint32_t n_deepstack) {
    tiny_file tf = qwen_moe_file("qwen3vlmoe", 3, 2, false, true);
    // The sections share out the rotary pairs of a head among the position components: 2 + 1 + 1 +
    // 0 = 4 pairs, which is HD / 2.
    tf.key_arr("rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0});
    tf.key("n_deepstack_layers", n_deepstack);
    return tf;
}

TEST_F(MoeGraph, Qwen3VlMoeDecodesConsistently) {
    expect_consistent_decode(qwen3vlmoe_file(2), path("qwen3vlmoe"));
}

// Embedding rows whose deepstack columns are zero give the logits of the
// token ids; features in the block of layer 1 change them, features beyond
// the stored deepstack layers cannot exist.
TEST_F(MoeGraph, Qwen3VlMoeDeepstackColumns) {
    tiny_file tf = qwen3vlmoe_file(2);
    const std::string p = path("qwen3vlmoe-ds");
    ASSERT_TRUE(tf.save(p));
    loaded m(p);
    ASSERT_NE(m.model, nullptr);
    // An input row holds the token embedding and one block of E columns for each of the two
    // deepstack layers: 32 * (1 + 2) = 96.
    ASSERT_EQ(murel_model_n_embd_inp(m.model), int32_t(3 * E));
    const std::vector<murel_token> toks = {3, 17, 5};
    const std::vector<float> want = decode(m.model, toks, toks.size(), V);
    ASSERT_EQ(want.size(), toks.size() * V);
    const std::vector<float>& embd = tf.weights.at("token_embd.weight").second;

    // Feeds the tokens as embedding rows in a context of its own, so the calls share no cache.
    // Only the feature strength differs between calls.
    auto decode_rows = [&](float feature) {
        murel_context* c = murel_init_from_model(m.model, ctx_params());
        // EXPECT is used because gtest's ASSERT macros return without a value, which a lambda that
        // returns a vector cannot do.
        EXPECT_NE(c, nullptr);
        batch_holder bh(int32_t(toks.size()), int32_t(3 * E));
        // embedding rows carry all four position components; token ids get (p, p, p, 0)
        std::vector<murel_pos> pos4(4 * toks.size(), 0);
        // Positions are grouped by component, not by token: component k of token i sits at k * 3 +
        // i, so component 1 of token 2 is entry 5. Entries 9 to 11, the fourth component, stay 0
        // to match what token ids get.
        for (size_t i = 0; i < toks.size(); i++)
            for (size_t k = 0; k < 3; k++) pos4[k * toks.size() + i] = murel_pos(i);
        // The batch only borrows pos4, whose memory belongs to the vector. Its own pointer is kept
        // here and put back before the lambda returns, so that the holder ends with the array it
        // started with.
        murel_pos* own_pos = bh.b.pos;
        bh.b.pos = pos4.data();
        for (size_t i = 0; i < toks.size(); i++) {
            // Rows are 96 floats apart: columns 0 to 31 are the token embedding, 32 to 63 the
            // block of layer 0 and 64 to 95 the block of layer 1.
            float* row = bh.b.embd + i * 3 * E;
            for (uint32_t j = 0; j < E; j++) {
                row[j] = embd[size_t(toks[i]) * E + j];
                row[E + j] = 0.0f;
                // With a feature of 0.5 the columns run 0, 0.5, 1.0 and repeat; with 0 the block
                // is all zero and the row carries the plain token embedding.
                row[2 * E + j] = feature * float(j % 3);
            }
            bh.b.n_seq_id[i] = 1;
            bh.b.seq_id[i][0] = 0;
            bh.b.logits[i] = 1;
        }
        bh.b.n_tokens = int32_t(toks.size());
        std::vector<float> out;
        if (murel_decode(c, bh.b) == 0) {
            for (size_t i = 0; i < toks.size(); i++) {
                const float* l = murel_get_logits_ith(c, int32_t(i));
                if (l) out.insert(out.end(), l, l + V);
            }
        }
        bh.b.pos = own_pos;
        murel_context_free(c);
        return out;
    };
    const std::vector<float> zero = decode_rows(0.0f);
    EXPECT_LT(max_abs_diff(zero, want), 1e-5);
    const std::vector<float> fed = decode_rows(0.5f);
    ASSERT_TRUE(all_finite(fed));
    EXPECT_GT(max_abs_diff(fed, want), 1e-3);
}

// Head size 8 of which the last 4 values rotate, a latent of 16.
tiny_file plm_file() {
    const int64_t e = E;
    // H is given for the KV heads as well, because plm needs as many of them as query heads; the
    // refusal test below covers the grouped case.
    tiny_file tf("plm", 2, E, H, H, FF, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    tf.key("attention.kv_lora_rank", uint32_t(16));
    tf.key("rope.dimension_count", uint32_t(4));
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    tf.blk(2, "attn_norm.weight", {e}, 0.2f, 1.0f);
    tf.blk(2, "attn_q.weight", {e, int64_t(H) * HD});
    // The output is 16 latent values plus the 4 rotary key values, 20 in all. The rotary part
    // comes straight from here and does not pass through the latent.
    tf.blk(2, "attn_kv_a_mqa.weight", {e, 16 + 4});
    // The norm covers 16 values, so the 4 rotary ones must be split off before it is applied.
    tf.blk(2, "attn_kv_a_norm.weight", {16}, 0.2f, 1.0f);
    // Each head gets the 4 unrotated key values and 8 value entries, 4 * 12 = 48 in all. Together
    // with the 4 shared rotary values that makes a key of 8, the size of a query head.
    tf.blk(2, "attn_kv_b.weight", {16, int64_t(H) * (HD + 4)});
    tf.blk(2, "attn_output.weight", {int64_t(H) * HD, e});
    tf.blk(2, "ffn_norm.weight", {e}, 0.2f, 1.0f);
    tf.blk(2, "ffn_up.weight", {e, FF});
    tf.blk(2, "ffn_down.weight", {FF, e});
    return tf;
}

// The non-rotary part of every query head passes unrotated; the rotary key
// part is computed once per token for all heads.
TEST_F(MoeGraph, PlmMatchesNumPy) {
    tiny_file tf = plm_file();
    const std::string p = path("plm-np");
    ASSERT_TRUE(tf.save(p));
    loaded m(p);
    ASSERT_NE(m.model, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5, 9, 1};
    const std::vector<float> got = decode(m.model, toks, toks.size(), V);
    ASSERT_EQ(got.size(), toks.size() * V);
    graphtest::numpy np;
    tf.put(np);
    np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(toks.size())});
    // The numbers after toks match two layers, 4 heads of size 8, 4 rotary dimensions and the
    // latent of 16 in plm_file.
    auto r = np.run(weights_dict() + "y = R.plm(W, toks.astype(int), 2, 4, 8, 4, 16, 1e-6)\n", {"y"});
    graphtest::expect_close(got, r["y"], 2e-4, 2e-3, "plm");
}

TEST_F(MoeGraph, SmallDecodersDecodeConsistently) {
    const int64_t e = E;
    {
        SCOPED_TRACE("pockettts");
        tiny_file tf("pockettts", 2, E, H, G, FF, V);
        // This decoder is given the plain layer-norm epsilon, and its norms carry biases; the
        // other files here use the RMS key and norms without bias.
        tf.key("attention.layer_norm_epsilon", 1e-5f);
        tf.w("token_embd.weight", {e, V}, 1.0f);
        tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
        tf.w("output_norm.bias", {e}, 0.2f);
        tf.blk(2, "attn_norm.weight", {e}, 0.2f, 1.0f);
        tf.blk(2, "attn_norm.bias", {e}, 0.2f);
        tf.blk(2, "attn_q.weight", {e, e});
        tf.blk(2, "attn_k.weight", {e, int64_t(G) * HD});
        tf.blk(2, "attn_v.weight", {e, int64_t(G) * HD});
        // Of the projections in this file, only the query has a bias.
        tf.blk(2, "attn_q.bias", {e}, 0.2f);
        tf.blk(2, "attn_output.weight", {e, e});
        tf.blk(2, "ffn_norm.weight", {e}, 0.2f, 1.0f);
        tf.blk(2, "ffn_norm.bias", {e}, 0.2f);
        tf.blk(2, "ffn_up.weight", {e, FF});
        tf.blk(2, "ffn_down.weight", {FF, e});
        expect_consistent_decode(tf, path("pockettts"));
    }
    {
        SCOPED_TRACE("plm");
        expect_consistent_decode(plm_file(), path("plm"));
    }
    {
        SCOPED_TRACE("plamo3 without a window");
        tiny_file tf("plamo3", 2, E, H, G, FF, V);
        tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
        // With a window of 0 and no pattern key, both layers are meant to attend to the full
        // history.
        tf.key("attention.sliding_window", uint32_t(0));
        tf.w("token_embd.weight", {e, V}, 1.0f);
        tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
        tf.blk(2, "attn_norm.weight", {e}, 0.2f, 1.0f);
        // Q, K and V share one matrix: 32 query columns, then 16 for the keys and 16 for the
        // values, 64 in all.
        tf.blk(2, "attn_qkv.weight", {e, int64_t(H) * HD + int64_t(G) * 2 * HD});
        tf.blk(2, "attn_q_norm.weight", {HD}, 0.2f, 1.0f);
        tf.blk(2, "attn_k_norm.weight", {HD}, 0.2f, 1.0f);
        tf.blk(2, "attn_output.weight", {int64_t(H) * HD, e});
        // This name and post_ffw_norm carry no .weight suffix, while the gpt-oss file writes
        // post_attention_norm.weight. Tensor names have to match exactly, so the difference must
        // be kept.
        tf.blk(2, "post_attention_norm", {e}, 0.2f, 1.0f);
        tf.blk(2, "ffn_norm.weight", {e}, 0.2f, 1.0f);
        tf.blk(2, "post_ffw_norm", {e}, 0.2f, 1.0f);
        // The up projection yields 96 values, two halves of 48 for a gated unit. Only 48 remain
        // after gating, which is why the down matrix starts from FF.
        tf.blk(2, "ffn_up.weight", {e, 2 * int64_t(FF)});
        tf.blk(2, "ffn_down.weight", {FF, e});
        expect_consistent_decode(tf, path("plamo3"));
    }
}

// Alternating window and full layers, attention sinks, biased experts.
tiny_file gpt_oss_file(uint32_t window) {
    const uint32_t L = 2;
    tiny_file tf("gpt-oss", L, E, H, G, FF, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    tf.key("expert_count", X);
    tf.key("expert_used_count", uint32_t(2));
    tf.key("expert_feed_forward_length", uint32_t(16));
    // No pattern key goes with the window, unlike in plamo3_file: the alternation of gpt-oss
    // layers comes with the architecture.
    tf.key("attention.sliding_window", window);
    const int64_t e = E, q = int64_t(H) * HD, kv = int64_t(G) * HD, ff = 16;
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    tf.w("output.weight", {e, V});
    tf.blk(L, "attn_norm.weight", {e}, 0.2f, 1.0f);
    tf.blk(L, "post_attention_norm.weight", {e}, 0.2f, 1.0f);
    tf.blk(L, "attn_q.weight", {e, q});
    tf.blk(L, "attn_k.weight", {e, kv});
    tf.blk(L, "attn_v.weight", {e, kv});
    tf.blk(L, "attn_q.bias", {q}, 0.2f);
    tf.blk(L, "attn_k.bias", {kv}, 0.2f);
    tf.blk(L, "attn_v.bias", {kv}, 0.2f);
    tf.blk(L, "attn_output.weight", {q, e});
    tf.blk(L, "attn_output.bias", {e}, 0.2f);
    // One number per head, not per head dimension: a sink is a score that competes in the softmax,
    // not a key vector.
    tf.blk(L, "attn_sinks.weight", {H}, 1.0f);
    tf.blk(L, "ffn_gate_inp.weight", {e, X}, 1.0f);
    tf.blk(L, "ffn_gate_inp.bias", {X}, 0.5f);
    tf.blk(L, "ffn_gate_exps.weight", {e, ff, X});
    // The biases follow their matrices: the last extent selects the expert and the first is that
    // matrix's output width, 16 for gate and up but e for down.
    tf.blk(L, "ffn_gate_exps.bias", {ff, X}, 0.2f);
    tf.blk(L, "ffn_up_exps.weight", {e, ff, X});
    tf.blk(L, "ffn_up_exps.bias", {ff, X}, 0.2f);
    tf.blk(L, "ffn_down_exps.weight", {ff, e, X});
    tf.blk(L, "ffn_down_exps.bias", {e, X}, 0.2f);
    return tf;
}

// Sinks, a window of 2 on layer 0, biased experts with the clamped SwiGLU.
TEST_F(MoeGraph, GptOssMatchesNumPy) {
    tiny_file tf = gpt_oss_file(2);
    const std::string p = path("gpt-oss");
    ASSERT_TRUE(tf.save(p));
    loaded m(p);
    ASSERT_NE(m.model, nullptr);
    // Five tokens outrun the window of 2, so layer 0 really does drop history during this
    // comparison.
    const std::vector<murel_token> toks = {3, 17, 5, 9, 1};
    const std::vector<float> got = decode(m.model, toks, toks.size(), V);
    ASSERT_EQ(got.size(), toks.size() * V);
    graphtest::numpy np;
    tf.put(np);
    np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(toks.size())});
    // The integer arguments repeat the layer, head, KV head, used-expert and window counts of
    // gpt_oss_file(2), so a change there has to be repeated here.
    auto r = np.run(weights_dict() + "y = R.gpt_oss(W, toks.astype(int), 2, 4, 2, 2, 2, 1e-6)\n", {"y"});
    graphtest::expect_close(got, r["y"], 2e-4, 2e-3, "gpt-oss");
}

// Captured NextN hidden states: unmasked, every token keeps its row to the end
// and only the head sees the output rows; masked, the last layer already
// works on the output rows. The logits agree either way.
TEST_F(MoeGraph, GptOssNextnHiddenStates) {
    tiny_file tf = gpt_oss_file(2);
    const std::string p = path("gpt-oss-nextn");
    ASSERT_TRUE(tf.save(p));
    loaded m(p);
    ASSERT_NE(m.model, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5, 9, 1};
    std::vector<float> logits[2], hidden[2];
    for (int masked = 0; masked < 2; masked++) {
        murel_context* c = murel_init_from_model(m.model, ctx_params());
        ASSERT_NE(c, nullptr);
        // Set before the decode, since it decides which hidden rows that decode keeps.
        c->set_embeddings_nextn(true, masked == 1);
        batch_holder bh{int32_t(toks.size())};
        for (size_t i = 0; i < toks.size(); i++) {
            bh.b.token[i] = toks[i];
            bh.b.pos[i] = murel_pos(i);
            bh.b.n_seq_id[i] = 1;
            bh.b.seq_id[i][0] = 0;
            // Only the last of the five tokens is an output. This is what makes the two modes
            // differ: five hidden rows unmasked, one masked.
            bh.b.logits[i] = i + 1 == toks.size();
        }
        bh.b.n_tokens = int32_t(toks.size());
        ASSERT_EQ(murel_decode(c, bh.b), 0);
        const float* l = murel_get_logits_ith(c, -1);
        ASSERT_NE(l, nullptr);
        logits[masked].assign(l, l + V);
        // unmasked rows are the batch's tokens, masked rows its outputs
        const int32_t row = masked ? -1 : int32_t(toks.size() - 1);
        const float* h = murel_get_embeddings_nextn_ith(c, row);
        ASSERT_NE(h, nullptr);
        // Logits and hidden rows are copied out because the pointers lead into the context, which
        // is freed at the end of the round.
        hidden[masked].assign(h, h + E);
        // Masked, token 0 has no row to ask for. Unmasked, its row must differ from the last one,
        // which shows that the rows are separate and not one row handed out for any index.
        if (!masked) {
            const float* first = murel_get_embeddings_nextn_ith(c, 0);
            ASSERT_NE(first, nullptr);
            EXPECT_GT(max_abs_diff(std::vector<float>(first, first + E), hidden[0]), 1e-4);
        }
        murel_context_free(c);
    }
    const std::vector<float> plain = decode(m.model, toks, toks.size(), V);
    // The reference has logits for all five tokens; the last 24 values are the row of the final
    // token.
    const std::vector<float> last(plain.end() - V, plain.end());
    EXPECT_LT(max_abs_diff(logits[0], last), 1e-5);
    EXPECT_LT(max_abs_diff(logits[1], last), 1e-5);
    EXPECT_LT(max_abs_diff(hidden[0], hidden[1]), 1e-5);
}

tiny_file plamo3_file(uint32_t window) {
    tiny_file tf("plamo3", 2, E, H, G, FF, V);
    const int64_t e = E;
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    tf.key("attention.sliding_window", window);
    // layer 0 windowed, layer 1 full
    tf.key("attention.sliding_window_pattern", uint32_t(2));
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    tf.blk(2, "attn_norm.weight", {e}, 0.2f, 1.0f);
    tf.blk(2, "attn_qkv.weight", {e, int64_t(H) * HD + int64_t(G) * 2 * HD});
    tf.blk(2, "attn_q_norm.weight", {HD}, 0.2f, 1.0f);
    tf.blk(2, "attn_k_norm.weight", {HD}, 0.2f, 1.0f);
    tf.blk(2, "attn_output.weight", {int64_t(H) * HD, e});
    tf.blk(2, "post_attention_norm", {e}, 0.2f, 1.0f);
    tf.blk(2, "ffn_norm.weight", {e}, 0.2f, 1.0f);
    tf.blk(2, "post_ffw_norm", {e}, 0.2f, 1.0f);
    tf.blk(2, "ffn_up.weight", {e, 2 * int64_t(FF)});
    tf.blk(2, "ffn_down.weight", {FF, e});
    return tf;
}

// plamo3 with value heads wider than its key heads (12 against 8), windowed
// and not: the file loads, and the cache and the decode follow both widths.
TEST_F(MoeGraph, Plamo3KeyAndValueHeadsOfTwoSizes) {
    constexpr uint32_t HV = 12;
    for (uint32_t window : {0u, 2u}) {
        SCOPED_TRACE(window);
        tiny_file tf = plamo3_file(window);
        const int64_t e = E;
        // E / H already gives a key head of 8, but the value head of 12 cannot be derived from E
        // and H and needs its own key.
        tf.key("attention.key_length", HD);
        tf.key("attention.value_length", HV);
        // The fused matrix grows to 32 + 2 * (8 + 12) = 72 columns. Queries keep the key width,
        // since they are multiplied with keys.
        tf.blk(2, "attn_qkv.weight", {e, int64_t(H) * HD + int64_t(G) * (HD + HV)});
        // Attention sums value vectors, so the output projection takes 4 * 12 = 48 inputs instead
        // of 32. Both tensors must supersede the ones plamo3_file wrote.
        tf.blk(2, "attn_output.weight", {int64_t(H) * HV, e});
        const std::string p = path("plamo3-kv" + std::to_string(window));
        tiny_file once = tf;  // a file object is written once
        ASSERT_TRUE(once.save(p));
        {
            loaded m(p);
            ASSERT_NE(m.model, nullptr);
            EXPECT_EQ(m.model->hparams.n_embd_head_k(0), HD);
            EXPECT_EQ(m.model->hparams.n_embd_head_v(0), HV);
        }
        expect_consistent_decode(tf, path("plamo3-kv-run" + std::to_string(window)));
    }
}

// The sliding-window layers read the window cache: with a window of 2 the
// first two positions see what a wide window shows them, the later ones do not.
TEST_F(MoeGraph, WindowedDecodersDecodeConsistentlyAndHonourTheWindow) {
    struct window_case {
        const char* arch;
        tiny_file (*make)(uint32_t);
    };
    for (const window_case& c : {window_case{"gpt-oss", gpt_oss_file}, window_case{"plamo3", plamo3_file}}) {
        SCOPED_TRACE(c.arch);
        expect_consistent_decode(c.make(2), path(std::string(c.arch) + "-w2"));
        const std::vector<murel_token> toks = {3, 17, 5, 9, 1};
        std::vector<float> logits[2];
        for (int k = 0; k < 2; k++) {
            // A window of 100 is wider than the five tokens and so hides nothing. The comparison
            // holds only if the builder gives both files the same weights, with the window as the
            // one difference.
            tiny_file tf = c.make(k == 0 ? 2 : 100);
            const std::string p = path(std::string(c.arch) + "-window");
            ASSERT_TRUE(tf.save(p));
            loaded m(p);
            ASSERT_NE(m.model, nullptr);
            logits[k] = decode(m.model, toks, toks.size(), V);
            ASSERT_EQ(logits[k].size(), toks.size() * V);
        }
        for (size_t t = 0; t < toks.size(); t++) {
            const std::vector<float> a(logits[0].begin() + long(t * V), logits[0].begin() + long((t + 1) * V));
            const std::vector<float> b(logits[1].begin() + long(t * V), logits[1].begin() + long((t + 1) * V));
            // With a window of 2, position 1 still sees 0 and 1, which is its whole history.
            // Position 2 sees 1 and 2 but has lost 0, so its logits must move.
            if (t < 2) {
                EXPECT_LT(max_abs_diff(a, b), 1e-5) << "position " << t;
            } else {
                EXPECT_GT(max_abs_diff(a, b), 1e-4) << "position " << t;
            }
        }
    }
}

// Single-token decodes after the first one reuse the graph, and the refilled
// window and full masks still give what one batch over the whole run does.
TEST_F(MoeGraph, WindowedDecodersReuseTheGraphForEqualShapedDecodes) {
    struct window_case {
        const char* arch;
        tiny_file (*make)(uint32_t);
    };
    for (const window_case& wc : {window_case{"gpt-oss", gpt_oss_file}, window_case{"plamo3", plamo3_file}}) {
        SCOPED_TRACE(wc.arch);
        tiny_file tf = wc.make(2);
        const std::string p = path(std::string(wc.arch) + "-reuse");
        ASSERT_TRUE(tf.save(p));
        loaded m(p);
        ASSERT_NE(m.model, nullptr);
        const std::vector<murel_token> toks = {3, 17, 5, 9, 1, 22, 8};
        const std::vector<float> ref = decode(m.model, toks, toks.size(), V);
        ASSERT_EQ(ref.size(), toks.size() * V);

        murel_context* c = murel_init_from_model(m.model, ctx_params());
        ASSERT_NE(c, nullptr);
        const size_t prompt = 3;
        int32_t reused = 0;
        for (size_t at = 0; at < toks.size();) {
            // The seven tokens go in as one batch of 3 and then four batches of 1.
            const size_t n = at == 0 ? prompt : 1;
            batch_holder bh{int32_t(n)};
            for (size_t i = 0; i < n; i++) {
                bh.b.token[i] = toks[at + i];
                bh.b.pos[i] = murel_pos(at + i);
                bh.b.n_seq_id[i] = 1;
                bh.b.seq_id[i][0] = 0;
                bh.b.logits[i] = i + 1 == n;
            }
            bh.b.n_tokens = int32_t(n);
            // the first single-token decode builds the graph the later ones reuse
            if (at == prompt + 1) reused = c->n_reused;
            ASSERT_EQ(murel_decode(c, bh.b), 0) << "position " << at;
            at += n;
            const float* l = murel_get_logits_ith(c, -1);
            ASSERT_NE(l, nullptr);
            // The offset has already moved on, so the token just decoded is at - 1. After the
            // prompt at is 3, and the reference row is number 2, values 48 to 71.
            const std::vector<float> want(ref.begin() + long((at - 1) * V), ref.begin() + long(at * V));
            EXPECT_LT(max_abs_diff(std::vector<float>(l, l + V), want), 2e-4) << "position " << at - 1;
        }
        // Of the four single-token decodes the first builds the graph, leaving 7 - 3 - 1 = 3 that
        // must each add one reuse.
        EXPECT_EQ(c->n_reused, reused + int32_t(toks.size() - prompt - 1));
        murel_context_free(c);
    }
}

// Three layers: state-space, attention, state-space.
constexpr uint32_t P2_CONV = 4, P2_INNER = 32, P2_STATE = 8, P2_HEADS = 4;
// A count of 0 KV heads marks a state-space layer; any other count makes an attention layer with
// that many.
const std::vector<uint32_t> P2_KV = {0, G, 0};

tiny_file plamo2_file(const std::vector<uint32_t>& kv_heads = P2_KV) {
    const uint32_t L = uint32_t(kv_heads.size());
    tiny_file tf("plamo2", L, E, H, G, FF, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    // The per-layer list has to prevail over the single KV head count G passed to the constructor.
    tf.key_arr("attention.head_count_kv", kv_heads);
    tf.key("ssm.conv_kernel", P2_CONV);
    tf.key("ssm.inner_size", P2_INNER);
    tf.key("ssm.state_size", P2_STATE);
    tf.key("ssm.time_step_rank", P2_HEADS);
    tf.key("ssm.group_count", uint32_t(0));
    // dt_dim has no key of its own; it shows only in the tensor shapes, which must agree with the
    // width the model expects.
    const int64_t e = E, di = P2_INNER, ds = P2_STATE, nh = P2_HEADS, dt_dim = 64;
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    tf.w("output.weight", {e, V});
    for (uint32_t il = 0; il < L; il++) {
        const std::string b = "blk." + std::to_string(il) + ".";
        tf.w(b + "attn_norm.weight", {e}, 0.2f, 1.0f);
        if (kv_heads[il] == 0) {
            // The input projection yields two halves of P2_INNER, one for the state-space path and
            // one that gates it.
            tf.w(b + "ssm_in.weight", {e, 2 * di});
            // One kernel of 4 per inner channel, with no mixing between channels. A step therefore
            // needs the three inputs before it, which single-token decoding has to take from the
            // stored state.
            tf.w(b + "ssm_conv1d.weight", {P2_CONV, di}, 0.5f);
            // The 64 + 2 * 8 = 80 outputs split into the time-step part and the B and C parts.
            // They match the sizes of the three norms ssm_dt_norm, ssm_b_norm and ssm_c_norm
            // below.
            tf.w(b + "ssm_x.weight", {di, dt_dim + 2 * ds});
            tf.w(b + "ssm_dt.weight", {dt_dim, nh}, 0.2f);
            tf.w(b + "ssm_dt.bias", {nh}, 0.5f);
            tf.w(b + "ssm_a", {nh}, 0.4f, -0.8f);
            tf.w(b + "ssm_d", {nh}, 0.3f, 1.0f);
            tf.w(b + "ssm_out.weight", {di, e});
            tf.w(b + "ssm_dt_norm", {dt_dim}, 0.2f, 1.0f);
            tf.w(b + "ssm_b_norm", {ds}, 0.2f, 1.0f);
            tf.w(b + "ssm_c_norm", {ds}, 0.2f, 1.0f);
        } else {
            const int64_t q = int64_t(H) * HD, kv = int64_t(kv_heads[il]) * HD;
            tf.w(b + "attn_qkv.weight", {e, q + 2 * kv});
            // Norm weights are stored per head here: 4 vectors of 8 for the queries and one for
            // each KV head of the layer.
            tf.w(b + "attn_q_norm.weight", {HD, H}, 0.2f, 1.0f);
            tf.w(b + "attn_k_norm.weight", {HD, int64_t(kv_heads[il])}, 0.2f, 1.0f);
            tf.w(b + "attn_output.weight", {q, e});
        }
        // From here on both layer kinds have the same tensors; only the mixer before this point
        // differs.
        tf.w(b + "post_attention_norm", {e}, 0.2f, 1.0f);
        tf.w(b + "ffn_norm.weight", {e}, 0.2f, 1.0f);
        tf.w(b + "ffn_up.weight", {e, 2 * int64_t(FF)});
        tf.w(b + "ffn_down.weight", {FF, e});
        tf.w(b + "post_ffw_norm", {e}, 0.2f, 1.0f);
    }
    return tf;
}

TEST_F(MoeGraph, Plamo2HybridMatchesNumPy) {
    tiny_file tf = plamo2_file();
    const std::string p = path("plamo2");
    ASSERT_TRUE(tf.save(p));
    loaded m(p);
    ASSERT_NE(m.model, nullptr);
    // Six tokens are more than the convolution kernel of 4, so the last ones are convolved without
    // any of the initial empty history.
    const std::vector<murel_token> toks = {3, 17, 5, 9, 1, 22};
    const std::vector<float> got = decode(m.model, toks, toks.size(), V);
    ASSERT_EQ(got.size(), toks.size() * V);
    graphtest::numpy np;
    tf.put(np);
    np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(toks.size())});
    auto r = np.run(weights_dict() + "y = R.plamo2(W, toks.astype(int), 3, 4, [0, 2, 0], 8, 4, 4, 8, 1e-6)\n", {"y"});
    graphtest::expect_close(got, r["y"], 2e-4, 2e-3, "plamo2");
}

// Single-token steps convolve the stored inputs and scan from the stored state;
// a file of attention layers only runs as well.
TEST_F(MoeGraph, Plamo2DecodesConsistently) {
    // The second layout has no state-space layer at all, so the recurrent side of the memory has
    // nothing to hold.
    for (const auto& kv : {P2_KV, std::vector<uint32_t>{G, G}}) {
        SCOPED_TRACE("KV heads of layer 0: " + std::to_string(kv[0]) + ", " + std::to_string(kv.size()) + " layers");
        expect_consistent_decode(plamo2_file(kv), path("plamo2-steps"));
    }
}

// A position shift runs the attention cache's K-shift before the next decode,
// inside a hybrid memory too; the shifted history then decodes like a fresh
// evaluation at the shifted positions.
TEST_F(MoeGraph, Plamo2DecodesAfterAPositionShift) {
    tiny_file tf = plamo2_file();
    const std::string p = path("plamo2-shift");
    ASSERT_TRUE(tf.save(p));
    loaded m(p);
    ASSERT_NE(m.model, nullptr);
    murel_context* c = murel_init_from_model(m.model, ctx_params());
    ASSERT_NE(c, nullptr);
    // Captures c by reference, so the swap further down redirects this same lambda to the second
    // context.
    auto step = [&](murel_token t, murel_pos pos) {
        batch_holder bh{1};
        bh.b.n_tokens = 1;
        bh.b.token[0] = t;
        bh.b.pos[0] = pos;
        bh.b.n_seq_id[0] = 1;
        bh.b.seq_id[0][0] = 0;
        bh.b.logits[0] = 1;
        EXPECT_EQ(murel_decode(c, bh.b), 0);
        const float* l = murel_get_logits_ith(c, -1);
        return l ? std::vector<float>(l, l + V) : std::vector<float>();
    };
    for (murel_pos i = 0; i < 3; i++) step(murel_token(3 + i), i);
    murel_memory_i* mem = murel_get_memory(c);
    ASSERT_TRUE(mem->get_can_shift());
    // Adds 4 to the positions of sequence 0 from 0 to the open end, turning 0, 1, 2 into 4, 5, 6.
    // Cached keys were rotated for their old positions and must be turned to the new ones; the
    // state-space layers hold no positions.
    mem->seq_add(0, 0, -1, 4);
    EXPECT_EQ(murel_memory_seq_pos_max(mem, 0), 6);
    // Position 7 follows directly on the shifted maximum of 6, so the history stays without a gap.
    // The empty vector that step returns for missing logits is caught by the size check.
    const std::vector<float> got = step(9, 7);
    ASSERT_EQ(got.size(), size_t(V));
    EXPECT_TRUE(all_finite(got));
    murel_context_free(c);

    // The same tokens evaluated at positions 4..7 from the start.
    murel_context* fresh = murel_init_from_model(m.model, ctx_params());
    ASSERT_NE(fresh, nullptr);
    // c was freed above, so from here on the live context is in c and fresh holds the dead
    // pointer, which must not be used again.
    std::swap(c, fresh);
    for (murel_pos i = 0; i < 3; i++) step(murel_token(3 + i), 4 + i);
    const std::vector<float> want = step(9, 7);
    murel_context_free(c);
    EXPECT_LT(max_abs_diff(got, want), 1e-4);
}

// Two sequences in one micro-batch keep their states in their own slots: the
// joint decode and a following step of each give what each alone gives.
TEST_F(MoeGraph, Plamo2SequencesKeepTheirOwnStates) {
    tiny_file tf = plamo2_file();
    const std::string p = path("plamo2-seqs");
    ASSERT_TRUE(tf.save(p));
    loaded m(p);
    ASSERT_NE(m.model, nullptr);
    const std::vector<std::vector<murel_token>> seqs = {{3, 17, 5, 2}, {8, 1, 20, 11}};
    std::vector<std::vector<float>> alone;
    // The reference needs rows for all four tokens of a sequence, since the second joint step
    // compares row 3.
    for (const auto& s : seqs) alone.push_back(decode(m.model, s, 3, V));

    murel_context_params cp = ctx_params();
    // The context must admit two sequences, as the batches below use ids 0 and 1.
    cp.n_seq_max = 2;
    cp.n_ctx = 512;
    murel_context* c = murel_init_from_model(m.model, cp);
    ASSERT_NE(c, nullptr);
    auto step = [&](size_t first, size_t n) {
        batch_holder bh{int32_t(2 * n)};
        for (size_t s = 0; s < 2; s++) {
            for (size_t i = 0; i < n; i++) {
                // Each sequence's tokens are adjacent in the batch: for n = 3, entries 0 to 2
                // belong to sequence 0 and 3 to 5 to sequence 1. The logits are read back by the
                // same index.
                const size_t j = s * n + i;
                bh.b.token[j] = seqs[s][first + i];
                // Both sequences use the same positions, so the sequence id is all that separates
                // them.
                bh.b.pos[j] = murel_pos(first + i);
                bh.b.n_seq_id[j] = 1;
                bh.b.seq_id[j][0] = murel_seq_id(s);
                bh.b.logits[j] = 1;
            }
        }
        bh.b.n_tokens = int32_t(2 * n);
        ASSERT_EQ(murel_decode(c, bh.b), 0);
        for (size_t s = 0; s < 2; s++) {
            for (size_t i = 0; i < n; i++) {
                const float* l = murel_get_logits_ith(c, int32_t(s * n + i));
                ASSERT_NE(l, nullptr);
                const std::vector<float> got(l, l + V);
                const std::vector<float> want(alone[s].begin() + long((first + i) * V),
                                              alone[s].begin() + long((first + i + 1) * V));
                EXPECT_LT(max_abs_diff(got, want), 2e-4) << "sequence " << s << " token " << first + i;
            }
        }
    };
    step(0, 3);
    // Token 3 of each sequence starts from the states left by the joint decode, so states swapped
    // or mixed between slots would show here.
    step(3, 1);
    murel_context_free(c);
}

// Head layouts the graphs cannot run refuse the load with a message.
TEST_F(MoeGraph, HeadLayoutsTheGraphsCannotRunAreRefused) {
    struct refusal {
        const char* tag;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        tiny_file (*make)();
        const char* what;
    };
    const refusal cases[] = {
        // latent attention gives every query head its own key and value head
        {"plm with grouped KV heads",
         [] {
             // This file brings no layer tensors, so the expected message can only appear if the
             // head layout is checked before the tensors are looked up.
             tiny_file tf("plm", 1, E, H, G, FF, V);
             tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
             tf.key("attention.kv_lora_rank", uint32_t(16));
             return tf;
         },
         "plm: layer 0 has 2 KV heads for 4 heads; they must be equal"},
        {"plm with an odd rotary part",
         [] {
             tiny_file tf = plm_file();
             // The later value must win over the 4 that plm_file wrote. Rotation works on pairs,
             // and 3 dimensions leave one value without a partner.
             tf.key("rope.dimension_count", uint32_t(3));
             return tf;
         },
         "plm: 3 rotary dimensions of a key head of 8 leave no even split"},
        {"gpt-oss with rotary dimensions narrower than the heads",
         [] {
             tiny_file tf = gpt_oss_file(2);
             tf.key("rope.dimension_count", uint32_t(4));
             return tf;
         },
         "gpt-oss: head size n_rot 4 differs from the key and value head sizes 8 and 8"},
        {"plamo2 with rotary dimensions wider than the heads",
         [] {
             tiny_file tf = plamo2_file();
             tf.key("rope.dimension_count", uint32_t(16));
             return tf;
         },
         "plamo2: 16 rotary dimensions exceed the key head size 8"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.tag);
        tiny_file tf = c.make();
        // The first case has no tensor of its own, so this gives all the files at least the token
        // embedding.
        tf.w("token_embd.weight", {E, V});
        const std::string p = path("refused");
        ASSERT_TRUE(tf.save(p));
        try {
            modeltest::load_model(p, murel_model_default_params(), {}, false);
            // Reached only when the load does not throw. The failure is recorded without leaving
            // the test, so the remaining layouts are still tried.
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& ex) {
            // The whole message is compared, so rewording it in the loader means updating the
            // table.
            EXPECT_STREQ(ex.what(), c.what);
        }
    }
}

}  // namespace

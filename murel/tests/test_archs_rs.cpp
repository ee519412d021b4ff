// The architectures whose state crosses micro-batches in recurrent-state rows
// (Mamba, jamba, RWKV), decoded from tiny files with seeded random weights:
// one batch against token by token and uneven splits, two interleaved
// sequences against each alone, a cleared sequence against a fresh context,
// NumPy forward passes of each family, and the load-time refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "archs_mq3_files.h"
#include "archs_mq_graph_util.h"
#include "decode_run_util.h"
#include "model_load_util.h"

using mqgraph::tiny_file;
using runtest::context_ptr;
using runtest::model_ptr;
using runtest::tok;

namespace {

// Both token sequences below use ids under V, the largest being 22, so a smaller V means new ids
// in seq_a and seq_b as well.
constexpr uint32_t E = 16, V = 24;
// The same width as E in the signed 64-bit form that the tensor shapes are computed in; products
// such as 2 * e stay in that type.
constexpr int64_t e = E;

// Fixture of the recurrent-state tests. GoogleTest builds a new object for each test, so the
// scratch directory and the log capture start anew every time, while the backend is set up once
// for the whole suite. A file goes through load() when a test wants to decode it and through
// refused() when the text of the refusal matters.
class ArchsRS : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-rs"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_WARN};

    // Writes the file and loads it through the public entry point with default parameters. A
    // refused file shows up as a null pointer, so callers check the result before they use it; a
    // failed save is recorded as a test failure but does not stop the load attempt.
    model_ptr load(tiny_file tf) {
        const std::string p = dir.fresh_file(tf.a);
        EXPECT_TRUE(tf.save(p));
        return model_ptr(murel_model_load_from_file(p.c_str(), murel_model_default_params()));
    }
    // The message that refuses the file, empty when it loads.
    std::string refused(tiny_file tf) {
        // Calls the loader underneath the public function, because load() can tell a caller that a
        // file was refused but not why: here the exception itself arrives and its text is handed
        // back.
        const std::string p = dir.file("bad.okto");
        EXPECT_TRUE(tf.save(p));
        murel_model_params mp = murel_model_default_params();
        mp.load_mode = MUREL_LOAD_MODE_NONE;
        try {
            modeltest::load_model(p, mp, {}, true);
        } catch (const std::exception& ex) {
            return ex.what();
        }
        // Reaching this point means that no exception was thrown. LoadRefusals relies on that: its
        // cases with an empty message expect exactly this empty string.
        return "";
    }
};

// ---- tiny files ----

void head(tiny_file& tf) {
    // The three tensors that the Mamba, jamba, metis16 and zaya1 files share outside their layers.
    // The RWKV builders write their own, since rwkv6 and rwkv7 also need a norm after the
    // embedding and biases on their norms.
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    tf.w("output.weight", {e, V});
}

// Mamba sizes: inner width 32 (twice n_embd), state 8, kernel 4, rank 4.
constexpr int64_t DI = 2 * e, DS = 8, DC = 4, DR = 4;

// Shared by the mamba, mamba2 and jamba files. For mamba2 the time-step rank doubles as the head
// count, which is why LoadRefusals gets a head error by setting it to 5: 32 % 5 is 2, so the inner
// width no longer splits.
void ssm_keys(tiny_file& tf) {
    tf.key("ssm.conv_kernel", uint32_t(DC));
    tf.key("ssm.inner_size", uint32_t(DI));
    tf.key("ssm.state_size", uint32_t(DS));
    tf.key("ssm.time_step_rank", uint32_t(DR));
    tf.key("attention.layer_norm_rms_epsilon", 1e-5f);
}

// Writes the tensors of one first-generation Mamba mixer under the prefix p, for example "blk.0.".
// mamba_file passes norms = false and jamba_file passes true, which adds one norm each for dt, B
// and C.
void mamba1_layer(tiny_file& tf, const std::string& p, bool norms) {
    // Projects to 2 * 32 = 64 values: half go on to the convolution, the other half gate the
    // result.
    tf.w(p + "ssm_in.weight", {e, 2 * DI});
    // A causal kernel of 4 reads the current input and the 3 before it, so those 3 must outlive a
    // micro-batch along with the state-space state. Decoding token by token depends on them for
    // every token after the first.
    tf.w(p + "ssm_conv1d.weight", {DC, DI}, 0.5f);
    tf.w(p + "ssm_conv1d.bias", {DI}, 0.2f);
    // One projection gives dt, B and C together: 4 + 2 * 8 = 20 outputs. The next tensor then
    // widens the 4 dt values to the 32 inner channels.
    tf.w(p + "ssm_x.weight", {DI, DR + 2 * DS});
    tf.w(p + "ssm_dt.weight", {DR, DI});
    tf.w(p + "ssm_dt.bias", {DI}, 0.5f);
    // One value per state and inner channel, 8 by 32. Mamba-2 below has just one per head.
    tf.w(p + "ssm_a", {DS, DI}, 0.3f, -1.0f);
    tf.w(p + "ssm_d", {DI}, 0.3f, 1.0f);
    tf.w(p + "ssm_out.weight", {DI, e});
    // The widths follow the three parts of the ssm_x output: 4 for dt, 8 for B and 8 for C.
    if (norms) {
        tf.w(p + "ssm_dt_norm.weight", {DR}, 0.2f, 1.0f);
        tf.w(p + "ssm_b_norm.weight", {DS}, 0.2f, 1.0f);
        tf.w(p + "ssm_c_norm.weight", {DS}, 0.2f, 1.0f);
    }
}

// Mamba-2: 4 heads of 8 in 2 groups.
constexpr int64_t NG = 2;

// Builds mamba or mamba2 with the same sizes, so that both can run through the same tests. The
// edits in LoadRefusals set keys again after this function has returned and count on the later
// value replacing the one written here.
tiny_file mamba_file(bool v2, uint32_t L = 2) {
    tiny_file tf(v2 ? "mamba2" : "mamba", L, E, 0, 0, 0, V);
    ssm_keys(tf);
    head(tf);
    // The group count has to divide the inner width: 2 gives groups of 16, while the 3 tried in
    // LoadRefusals leaves a remainder of 2 and is refused.
    if (v2) tf.key("ssm.group_count", uint32_t(NG));
    for (uint32_t i = 0; i < L; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        tf.w(p + "attn_norm.weight", {e}, 0.2f, 1.0f);
        // The two generations share only the norm before the mixer; from here on a Mamba layer
        // takes the helper's tensors and a Mamba-2 layer the ones below.
        if (!v2) {
            mamba1_layer(tf, p, false);
            continue;
        }
        // Mamba-2 sends B and C through the convolution together with the input, so its width is
        // 32 + 2 * 2 * 8 = 64 rather than 32.
        const int64_t conv = DI + 2 * NG * DS;
        // The input projection carries the gate (32), everything the convolution reads (64) and
        // one dt per head (4): 100 in all, written here as 64 + 32 + 4. Mamba's separate ssm_x has
        // no counterpart.
        tf.w(p + "ssm_in.weight", {e, 2 * DI + 2 * NG * DS + DR});
        tf.w(p + "ssm_conv1d.weight", {DC, conv}, 0.5f);
        tf.w(p + "ssm_conv1d.bias", {conv}, 0.2f);
        // dt, A and D have one value per head here, hence DR = 4 entries where Mamba has entries
        // for all 32 inner channels.
        tf.w(p + "ssm_dt.bias", {DR}, 0.5f);
        tf.w(p + "ssm_a", {1, DR}, 0.3f, -1.0f);
        tf.w(p + "ssm_d", {1, DR}, 0.3f, 1.0f);
        // A norm over each group by itself: 32 / 2 = 16 channels in each of 2 groups.
        tf.w(p + "ssm_norm.weight", {DI / NG, NG}, 0.2f, 1.0f);
        tf.w(p + "ssm_out.weight", {DI, e});
    }
    return tf;
}

// Four layers: Mamba 0 and 2, attention 1 (4 KV heads) and 3 (2 KV heads);
// layers 1 and 3 route over 4 experts, 0 and 2 are dense.
constexpr uint32_t JH = 4, JFF = 24, JX = 4;

// Mixes recurrent and attention layers in one model, so a decode has to keep both the
// recurrent-state rows and the KV cache right across micro-batches.
tiny_file jamba_file() {
    tiny_file tf("jamba", 4, E, JH, 0, JFF, V);
    ssm_keys(tf);
    // A count of 0 goes with a Mamba layer and a nonzero count with attention. The counts must
    // agree with the tensors the loop writes: 4 in layer 1 and 2 in layer 3.
    tf.key_arr("attention.head_count_kv", std::vector<uint32_t>{0, 4, 0, 2});
    tf.key("expert_count", JX);
    tf.key("expert_used_count", uint32_t(2));
    head(tf);
    for (uint32_t i = 0; i < 4; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        tf.w(p + "attn_norm.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "ffn_norm.weight", {e}, 0.2f, 1.0f);
        if (i % 2 == 0) {
            // jamba's mixers have weighted norms on dt, B and C, unlike those of mamba_file.
            mamba1_layer(tf, p, true);
        } else {
            // Key and value width from the layer's own KV head count: heads are 16 / 4 = 4 wide,
            // so layer 1 gets 4 * 4 = 16 and layer 3 gets 2 * 4 = 8. A change to the array above
            // has to be repeated here.
            const int64_t kv = (i == 1 ? 4 : 2) * (e / JH);
            tf.w(p + "attn_q.weight", {e, e});
            tf.w(p + "attn_k.weight", {e, kv});
            tf.w(p + "attn_v.weight", {e, kv});
            tf.w(p + "attn_output.weight", {e, e});
        }
        // The feed-forward kind alternates with the mixer kind: here attention layers carry the
        // experts and Mamba layers the dense form. The experts' tensors are stacked along the last
        // dimension, and the router has one output for each of the 4.
        if (i % 2 == 1) {
            tf.w(p + "ffn_gate_inp.weight", {e, JX}, 1.0f);
            tf.w(p + "ffn_gate_exps.weight", {e, JFF, JX});
            tf.w(p + "ffn_up_exps.weight", {e, JFF, JX});
            tf.w(p + "ffn_down_exps.weight", {JFF, e, JX});
        } else {
            tf.w(p + "ffn_gate.weight", {e, JFF});
            tf.w(p + "ffn_up.weight", {e, JFF});
            tf.w(p + "ffn_down.weight", {JFF, e});
        }
    }
    return tf;
}

// Two passes of two layers (Mamba-2, then attention with 4 heads of 4 and 2
// KV heads), 2 streams, a memory of 4, routes of 3, latent experts of 8.
constexpr int64_t MM = 2, ML = 4, MR = 3, MLAT = 8, MX = 4, MF = 6, MSH = 5, MHK = 4;
// The inner width equals n_embd here, which metis16 accepts, while mamba and jamba refuse anything
// but twice n_embd. It must still split into 4 heads and into 2 groups: 16 / 4 = 4 and 16 / 2 = 8.
constexpr int64_t MDI = 16, MDS = 4, MDC = 3, MNH = 4, MNG = 2;

// The keys describe 4 layers but the loop writes tensors for blk.0 and blk.1 alone, because the
// second pass runs layers 2 and 3 on the same weights. What belongs to a single pass is held as an
// extra dimension of size P inside the shared tensors.
tiny_file metis16_file() {
    const int64_t P = 2;
    tiny_file tf("metis16", 4, E, 4, 0, 0, V);
    // The second half must repeat the first, since layer 3 reuses the weights of layer 1. With {0,
    // 2, 0, 1} layer 3 would need other key and value widths, and LoadRefusals expects that file
    // to be turned down.
    tf.key_arr("attention.head_count_kv", std::vector<uint32_t>{0, 2, 0, 2});
    tf.key("attention.key_length", uint32_t(MHK));
    tf.key("attention.value_length", uint32_t(MHK));
    tf.key("ssm.conv_kernel", uint32_t(MDC));
    tf.key("ssm.inner_size", uint32_t(MDI));
    tf.key("ssm.state_size", uint32_t(MDS));
    // As in mamba2, this key holds the mixer's head count. It has to divide the inner width: 16 %
    // 4 is 0, while the 3 tried in LoadRefusals leaves 1.
    tf.key("ssm.time_step_rank", uint32_t(MNH));
    tf.key("ssm.group_count", uint32_t(MNG));
    // Far from the RMS epsilon of 1e-5 on the next line. The NumPy call passes the two as separate
    // arguments, so both have to be changed there when they change here.
    tf.key("ssm.norm_epsilon", 0.02f);
    tf.key("attention.layer_norm_rms_epsilon", 1e-5f);
    tf.key("expert_feed_forward_length", uint32_t(MF));
    // 5 against the experts' 6, so the shared expert's tensors cannot stand in for those of a
    // routed expert without a shape mismatch.
    tf.key("expert_shared_feed_forward_length", uint32_t(MSH));
    tf.key("moe_latent_size", uint32_t(MLAT));
    tf.key("expert_count", uint32_t(MX));
    tf.key("expert_used_count", uint32_t(2));
    tf.key("hyper_connection.count", uint32_t(MM));
    tf.key("metis.pass_count", uint32_t(P));
    tf.key("metis.memory_length", uint32_t(ML));
    tf.key("metis.route_length", uint32_t(MR));
    tf.key("attention.pass_lora_rank", uint32_t(2));
    tf.key("metis.continuation_logit_limit", 3.0f);
    head(tf);
    tf.w("stream_embd.weight", {MM, e}, 0.5f);
    tf.w("depth_mem_state_write.weight", {e, ML});
    tf.w("depth_mem_meta_write.weight", {MR + 3, ML});
    tf.w("depth_mem_entry_bias.weight", {ML, 2 * P}, 0.5f);  // one attention layer a pass
    // Key and value maps keep the memory length of 4, and the query map below brings the 16-wide
    // state to that same length, so queries and keys can be compared.
    for (const char* n : {"depth_mem_key", "depth_mem_value"}) {
        tf.w(std::string(n) + ".weight", {ML, ML}, 0.6f);
        tf.w(std::string(n) + ".bias", {ML}, 0.2f);
    }
    tf.w("depth_mem_query.weight", {e, ML}, 0.6f);
    tf.w("depth_mem_query.bias", {ML}, 0.2f);
    tf.w("depth_mem_out.weight", {ML, e});
    tf.w("depth_mem_out.bias", {e}, 0.2f);
    // All six read a vector of model width and give a route-length one, 16 to 3. The two square 3
    // by 3 maps after the loop take a vector that already has route length.
    for (const char* n : {"depth_mem_route_state", "depth_mem_route_retr", "depth_mem_route_diff", "cont_hidden_state",
                          "cont_hidden_retr", "cont_hidden_diff"}) {
        tf.w(std::string(n) + ".weight", {e, MR}, 0.5f);
    }
    tf.w("depth_mem_route_hist.weight", {MR, MR}, 0.5f);
    tf.w("cont_hidden_route.weight", {MR, MR}, 0.5f);
    tf.w("depth_mem_route.bias", {MR}, 0.2f);
    tf.w("cont_hidden.bias", {MR}, 0.2f);
    tf.w("depth_mem_stream_gate.weight", {e, MM});
    tf.w("depth_mem_stream_gate.bias", {MM}, 0.2f);
    // Brings the 3 hidden values down to one continuation logit per token. Metis16MatchesNumPy
    // compares the tensors named continuation-0 and continuation-1 separately from the logits.
    tf.w("cont_output.weight", {MR, 1}, 1.0f);
    tf.w("cont_output.bias", {1}, 0.2f);
    // Two iterations for four layers: k is the place of a layer within its pass, so block 0 serves
    // layers 0 and 2 and block 1 serves layers 1 and 3.
    for (int k = 0; k < 2; k++) {
        const std::string p = "blk." + std::to_string(k) + ".";
        tf.w(p + "attn_norm.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "ffn_norm.weight", {e}, 0.2f, 1.0f);
        for (const char* s : {"attn", "ffn"}) {
            // The last dimension is the pass, so each pass mixes, reads and writes the 2 streams
            // with weights of its own although the rest of the block is shared.
            tf.w(p + "hc_" + s + "_mix.weight", {MM, MM, P}, 0.5f, 0.5f);
            tf.w(p + "hc_" + s + "_read.weight", {MM, P}, 0.3f, 0.5f);
            tf.w(p + "hc_" + s + "_write.weight", {MM, P}, 0.3f, 0.5f);
        }
        if (k == 1) {
            // One projection yields queries, keys and values: 4 query heads plus 2 key and 2 value
            // heads, each 4 wide, so (4 + 4) * 4 = 32 outputs.
            const int64_t w_qkv = (4 + 2 * 2) * MHK;
            tf.w(p + "attn_qkv.weight", {e, w_qkv});
            tf.w(p + "attn_output.weight", {4 * MHK, e});
            // A rank-2 correction with the same input and output widths as attn_qkv, 16 to 2 to
            // 32. The gate holds one value per pass, so the shared attention weights can act
            // differently in each pass.
            tf.w(p + "attn_pass_lora_down.weight", {e, 2});
            tf.w(p + "attn_pass_lora_up.weight", {2, w_qkv});
            tf.w(p + "attn_pass_gate.weight", {P}, 0.5f, 0.5f);
        } else {
            // Same rule as for mamba2 with this file's sizes: 16 for the input and 2 * 2 * 4 = 16
            // for B and C, 32 in all.
            const int64_t conv = MDI + 2 * MNG * MDS;
            // 4 dt values, one per head, plus 2 * (16 + 8) = 48. The same total comes from the
            // gate (16), the convolution input (32) and dt (4): 52.
            tf.w(p + "ssm_in.weight", {e, MNH + 2 * (MDI + MNG * MDS)});
            tf.w(p + "ssm_conv1d.weight", {MDC, conv}, 0.5f);
            tf.w(p + "ssm_conv1d.bias", {conv}, 0.2f);
            tf.w(p + "ssm_dt.bias", {MNH}, 0.5f);
            tf.w(p + "ssm_norm.weight", {MDI / MNG, MNG}, 0.2f, 1.0f);
            tf.w(p + "ssm_out.weight", {MDI, e});
            tf.w(p + "ssm_a", {1, MNH}, 0.3f, -1.0f);
            tf.w(p + "ssm_d", {1, MNH}, 0.3f, 1.0f);
        }
        // The experts work at width 8 rather than 16. The routed and the shared experts both take
        // and return the latent width, and ffn_latent_up leads back to the model width.
        tf.w(p + "ffn_latent_down.weight", {e, MLAT});
        tf.w(p + "ffn_latent_up.weight", {MLAT, e});
        // The router reads the latent input joined with the route, 8 + 3 = 11 values, which is how
        // the route can influence the choice of expert.
        tf.w(p + "ffn_gate_inp.weight", {MLAT + MR, MX}, 1.0f);
        tf.w(p + "ffn_gate_inp.bias", {MX}, 0.3f);
        tf.w(p + "exp_probs_b.bias", {MX}, 0.5f);
        tf.w(p + "ffn_exp_embd.weight", {MR, MX}, 0.5f);
        // Gate and up projection in one tensor, 2 * 6 = 12 rows per expert. The down projection
        // therefore starts from 6, the width left once the gate has been applied.
        tf.w(p + "ffn_gate_up_exps.weight", {MLAT, 2 * MF, MX});
        tf.w(p + "ffn_down_exps.weight", {MF, MLAT, MX});
        tf.w(p + "ffn_gate_shexp.weight", {MLAT, MSH});
        tf.w(p + "ffn_up_shexp.weight", {MLAT, MSH});
        tf.w(p + "ffn_down_shexp.weight", {MSH, MLAT});
    }
    return tf;
}

// RWKV: heads of 4, interpolation rank 3, decay rank 5; rwkv6 halves layer 1's output.
constexpr int64_t HS = 4, TMIX = 3, TDEC = 5, RFF = 24;

// For the two rwkv6 variants only. rwkv7_file writes its own keys because it has four separate
// ranks in place of these two.
void rwkv_keys(tiny_file& tf) {
    tf.key("wkv.head_size", uint32_t(HS));
    tf.key("time_mix_extra_dim", uint32_t(TMIX));
    tf.key("time_decay_extra_dim", uint32_t(TDEC));
}

// A layer norm with weight and bias. Norms that are written with a weight alone, such as those of
// rwkv6qwen2, are RMS norms and go with the RMS epsilon key instead.
void norm_pair(tiny_file& tf, const std::string& n) {
    tf.w(n + ".weight", {e}, 0.2f, 1.0f);
    tf.w(n + ".bias", {e}, 0.2f);
}

// rwkv6 with the fused interpolation table (or the five per-channel ones), or
// rwkv6qwen2 with n_kv KV heads (0: as many as heads).
tiny_file rwkv6_file(bool qwen2, bool fused = true, uint32_t n_kv = 0) {
    // The head count is passed as 0, since it follows from the head size: 16 / 4 = 4 heads. For
    // that reason LoadRefusals breaks the head size, with 6 or 0, to reach the divisibility check.
    tiny_file tf(qwen2 ? "rwkv6qwen2" : "rwkv6", 2, E, 0, n_kv, RFF, V);
    rwkv_keys(tf);
    if (qwen2) {
        tf.key("attention.layer_norm_rms_epsilon", 1e-5f);
        // rwkv6qwen2 shifts tokens once, in its time mixing, because an ordinary gated
        // feed-forward replaces the channel mixing. rwkv6 needs two shifts; its file leaves the
        // key out and still loads.
        tf.key("token_shift_count", uint32_t(1));
    } else {
        tf.key("attention.layer_norm_epsilon", 1e-5f);
        tf.key("rescale_every_n_layers", uint32_t(2));
    }
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output.weight", {e, V});
    if (qwen2) {
        tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    } else {
        norm_pair(tf, "token_embd_norm");
        norm_pair(tf, "output_norm");
    }
    // Width of keys and values: the full 16 when n_kv is 0, or 2 * 4 = 8 for the grouped case with
    // n_kv = 2. time_mix_key, its bias and time_mix_value must all use this width.
    const int64_t kv = n_kv == 0 ? e : int64_t(n_kv) * HS;
    for (int il = 0; il < 2; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        if (qwen2) {
            tf.w(p + "attn_norm.weight", {e}, 0.2f, 1.0f);
            tf.w(p + "ffn_norm.weight", {e}, 0.2f, 1.0f);
            tf.w(p + "ffn_gate.weight", {e, RFF});
            tf.w(p + "ffn_up.weight", {e, RFF});
            tf.w(p + "ffn_down.weight", {RFF, e});
            tf.w(p + "time_mix_key.bias", {kv}, 0.2f);
            tf.w(p + "time_mix_receptance.bias", {e}, 0.2f);
        } else {
            norm_pair(tf, p + "attn_norm");
            norm_pair(tf, p + "attn_norm_2");
            norm_pair(tf, p + "time_mix_ln");
            // One value per channel, arranged as 4 heads of 4. It belongs to rwkv6 alone: an
            // rwkv6qwen2 file that holds this tensor is refused, as LoadRefusals checks.
            tf.w(p + "time_mix_first.weight", {HS, e / HS}, 0.5f);
            // The channel mixing interpolates its key and receptance inputs with the previous
            // token, so it needs a shifted token of its own in the state, besides that of the time
            // mixing.
            tf.w(p + "channel_mix_lerp_k.weight", {e, 1, 1}, 0.5f, 0.5f);
            tf.w(p + "channel_mix_lerp_r.weight", {e, 1, 1}, 0.5f, 0.5f);
            tf.w(p + "channel_mix_key.weight", {e, RFF});
            tf.w(p + "channel_mix_value.weight", {RFF, e});
            tf.w(p + "channel_mix_receptance.weight", {e, e});
        }
        // Low-rank offsets for five interpolations at once: w1 gives 5 * 3 = 15 values, read as
        // five groups of 3, and w2 holds a 3 by 16 matrix for each of the five.
        tf.w(p + "time_mix_w1.weight", {e, 5 * TMIX});
        tf.w(p + "time_mix_w2.weight", {TMIX, e, 5});
        tf.w(p + "time_mix_lerp_x.weight", {e, 1, 1}, 0.5f, 0.5f);
        // The loader accepts either one tensor with the five tables along its last dimension or
        // five separate tensors. Each layer needs one complete form; LoadRefusals removes single
        // tables from the separate form to show that.
        if (fused) {
            tf.w(p + "time_mix_lerp_fused.weight", {e, 1, 1, 5}, 0.5f, 0.5f);
        } else {
            for (const char* n : {"w", "k", "v", "r", "g"}) {
                tf.w(p + "time_mix_lerp_" + n + ".weight", {e, 1, 1}, 0.5f, 0.5f);
            }
        }
        tf.w(p + "time_mix_decay.weight", {e}, 0.5f);
        // The decay is adjusted per token through a bottleneck of 5, unlike the interpolation rank
        // of 3, so the two pairs of matrices cannot be swapped unnoticed.
        tf.w(p + "time_mix_decay_w1.weight", {e, TDEC});
        tf.w(p + "time_mix_decay_w2.weight", {TDEC, e});
        tf.w(p + "time_mix_key.weight", {e, kv}, 0.5f);
        tf.w(p + "time_mix_value.weight", {e, kv}, 0.5f);
        tf.w(p + "time_mix_receptance.weight", {e, e}, 0.5f);
        tf.w(p + "time_mix_gate.weight", {e, e});
        tf.w(p + "time_mix_output.weight", {e, e});
    }
    return tf;
}

// rwkv7: three layers (the later two mix their values with layer 0's), ranks
// of 3 (decay), 2 (mixing vector a), 4 (value mix) and 5 (gate).
tiny_file rwkv7_file() {
    // Four different ranks, so a loader that read one rank key in place of another would expect
    // shapes that this file does not have.
    constexpr int64_t RD = 3, RA = 2, RV = 4, RG = 5;
    // Three layers rather than two, so that layer 0's values have to reach a layer that does not
    // directly follow it.
    tiny_file tf("rwkv7", 3, E, 0, 0, RFF, V);
    tf.key("wkv.head_size", uint32_t(HS));
    tf.key("attention.decay_lora_rank", uint32_t(RD));
    tf.key("attention.iclr_lora_rank", uint32_t(RA));
    tf.key("attention.value_residual_mix_lora_rank", uint32_t(RV));
    tf.key("attention.gate_lora_rank", uint32_t(RG));
    tf.key("attention.layer_norm_epsilon", 1e-5f);
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output.weight", {e, V});
    norm_pair(tf, "token_embd_norm");
    norm_pair(tf, "output_norm");
    for (int il = 0; il < 3; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Layer 0 has nothing to mix its values with, and its v1 and v2 take the rank of the a
        // vector: 16 by 2 and 2 by 16, against 16 by 4 and 4 by 16 in the later layers. The file
        // must still hold them even though they have no effect on the logits.
        const int64_t R = il == 0 ? RA : RV;
        norm_pair(tf, p + "attn_norm");
        norm_pair(tf, p + "attn_norm_2");
        norm_pair(tf, p + "time_mix_ln");
        tf.w(p + "time_mix_w0.weight", {e}, 0.5f);
        tf.w(p + "time_mix_w1.weight", {e, RD});
        tf.w(p + "time_mix_w2.weight", {RD, e});
        tf.w(p + "time_mix_a0.weight", {e}, 0.5f);
        tf.w(p + "time_mix_a1.weight", {e, RA});
        tf.w(p + "time_mix_a2.weight", {RA, e});
        tf.w(p + "time_mix_v0.weight", {e}, 0.5f);
        tf.w(p + "time_mix_v1.weight", {e, R});
        tf.w(p + "time_mix_v2.weight", {R, e});
        tf.w(p + "time_mix_g1.weight", {e, RG});
        tf.w(p + "time_mix_g2.weight", {RG, e});
        // Six tables here against the five of rwkv6, all in one tensor; this builder has no form
        // with separate tables.
        tf.w(p + "time_mix_lerp_fused.weight", {e, 1, 1, 6}, 0.5f, 0.5f);
        tf.w(p + "time_mix_k_k.weight", {e}, 0.5f, 1.0f);
        tf.w(p + "time_mix_k_a.weight", {e}, 0.5f, 1.0f);
        tf.w(p + "time_mix_r_k.weight", {e}, 0.5f);
        tf.w(p + "time_mix_key.weight", {e, e}, 0.5f);
        tf.w(p + "time_mix_value.weight", {e, e}, 0.5f);
        tf.w(p + "time_mix_receptance.weight", {e, e}, 0.5f);
        tf.w(p + "time_mix_output.weight", {e, e});
        // rwkv7's channel mixing has a key and a value but no receptance, so there is one
        // interpolation table where rwkv6 has two.
        tf.w(p + "channel_mix_lerp_k.weight", {e, 1, 1}, 0.5f, 0.5f);
        tf.w(p + "channel_mix_key.weight", {e, RFF});
        tf.w(p + "channel_mix_value.weight", {RFF, e});
    }
    return tf;
}

// zaya1: three layers of 4 query heads of 4 over 2 KV heads, router width 6,
// 3 experts of 8; the skip choice's selection bias lets it win for some tokens.
constexpr int64_t ZHD = 4, ZH = 4, ZR = 6, ZX = 3, ZF = 8;

// zaya1 keeps a KV cache and also a short convolution over earlier tokens, so its tests cover
// state of both kinds within the same layer.
tiny_file zaya1_file() {
    // The convolutions run over the 4 query heads and the 2 KV heads side by side, each 4 wide: 6
    // * 4 = 24 channels, the sum of the attn_q and attn_k output widths.
    const int64_t W = (ZH + 2) * ZHD;
    tiny_file tf("zaya1", 3, E, ZH, 2, 0, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-5f);
    // A kernel of 2 reads the current and the previous token, so one earlier input has to be
    // carried over from the last micro-batch. The loader refuses any other size, as the case with
    // a kernel of 3 shows.
    tf.key("ssm.conv_kernel", uint32_t(2));
    tf.key("router_hidden_size", uint32_t(ZR));
    tf.key("expert_feed_forward_length", uint32_t(ZF));
    tf.key("expert_count", uint32_t(ZX));
    // One expert per token at most: the loader insists on 1, together with 2 KV heads and equal
    // key and value sizes.
    tf.key("expert_used_count", uint32_t(1));
    tf.key("attention.key_length", uint32_t(ZHD));
    tf.key("attention.value_length", uint32_t(ZHD));
    head(tf);
    tf.w("res_scale_in.weight", {e}, 0.2f, 1.0f);
    tf.w("res_scale_in.bias", {e}, 0.2f);
    for (int il = 0; il < 3; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        tf.w(p + "attn_norm.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "attn_q.weight", {e, ZH * ZHD});
        tf.w(p + "attn_k.weight", {e, 2 * ZHD});
        tf.w(p + "attn_v.weight", {e, 2 * ZHD});
        tf.w(p + "attn_q.bias", {ZH * ZHD}, 0.2f);
        tf.w(p + "ssm_conv1d.weight", {2, W}, 0.5f);
        tf.w(p + "ssm_conv1d.bias", {W}, 0.2f);
        // Grouped by head: 6 groups that each mix their own 4 channels, again over 2 tokens. The
        // bias covers all 24 channels.
        tf.w(p + "cca_conv_grp.weight", {ZHD, ZHD, ZH + 2, 2}, 0.5f);
        tf.w(p + "cca_conv_grp.bias", {W}, 0.2f);
        tf.w(p + "cca_temp.weight", {2}, 0.3f, 1.0f);
        tf.w(p + "attn_output.weight", {ZH * ZHD, e});
        tf.w(p + "attn_res_scale_hs.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "attn_resid_scale.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "attn_resid_scale.bias", {e}, 0.2f);
        tf.w(p + "ffn_norm.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "ffn_gate_inp.weight", {e, ZR}, 0.6f);
        tf.w(p + "ffn_gate_inp.bias", {ZR}, 0.2f);
        tf.w(p + "ffn_router_eda.weight", {ZR}, 0.3f, 0.5f);
        tf.w(p + "ffn_router_norm.weight", {ZR}, 0.2f, 1.0f);
        tf.w(p + "ffn_router_fc1.weight", {ZR, ZR}, 0.6f);
        tf.w(p + "ffn_router_fc1.bias", {ZR}, 0.2f);
        tf.w(p + "ffn_router_fc2.weight", {ZR, ZR}, 0.6f);
        tf.w(p + "ffn_router_fc2.bias", {ZR}, 0.2f);
        // One output more than there are experts, 3 + 1 = 4, for the choice to skip the expert.
        // The selection bias on the next line needs the same 4 entries.
        tf.w(p + "ffn_router_out.weight", {ZR, ZX + 1}, 1.5f);
        tf.w(p + "exp_probs_b.bias", {ZX + 1}, 0.05f);
        // Gate and up projection in one tensor, 2 * 8 = 16 rows per expert, with the down
        // projection starting from 8.
        tf.w(p + "ffn_gate_up_exps.weight", {e, 2 * ZF, ZX});
        tf.w(p + "ffn_down_exps.weight", {ZF, e, ZX});
        tf.w(p + "ffn_res_scale_hs.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "ffn_resid_scale.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "ffn_resid_scale.bias", {e}, 0.2f);
    }
    return tf;
}

// ---- decoding ----

const std::vector<murel_token> seq_a = {3, 17, 5, 9, 1, 22, 8};
// Must be as long as seq_a, because expect_state_carried walks both with one index. The two share
// no token id, so state leaking from one sequence into the other has different inputs behind it.
const std::vector<murel_token> seq_b = {21, 14, 6, 2, 19, 11, 4};

// Flash attention runs with an F16 cache and plain attention with F32, and that difference is why
// expect_state_carried allows 2e-2 for the first and 2e-4 for the second.
context_ptr context(murel_model* m, bool flash, uint32_t n_seq = 1) {
    murel_context_params p = runtest::ctx_params(flash, n_seq, 16, flash ? OVRA_TYPE_F16 : OVRA_TYPE_F32);
    return context_ptr(murel_init_from_model(m, p));
}

// Decodes toks in chunks of the given size in a context made for this call, so nothing is left
// from an earlier run. The result has one row of logits per token; if no context can be made it is
// empty, which the size checks of the callers then catch.
std::vector<std::vector<float>> run(murel_model* m, const std::vector<tok>& toks, size_t chunk, bool flash,
                                    uint32_t n_seq = 1) {
    context_ptr c = context(m, flash, n_seq);
    EXPECT_NE(c, nullptr);
    if (!c) return {};
    return runtest::decode(c.get(), toks, chunk, int32_t(V));
}

// Compares two runs token by token. The size check comes first so that no row is read past the end
// of b; ASSERT leaves this function only, and the calling test goes on with its next check.
void expect_rows_close(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b, double tol,
                       const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t t = 0; t < a.size(); t++) EXPECT_LT(runtest::max_abs_diff(a[t], b[t]), tol) << what << " row " << t;
}

// The checks every recurrent architecture gets: one batch, token by token and
// uneven splits agree; two interleaved sequences decode as each alone; a
// cleared sequence decodes as in a fresh context; the logits are finite and
// follow the first token.
void expect_state_carried(murel_model* m, bool flash) {
    SCOPED_TRACE(flash ? "flash attention" : "plain attention");
    // The looser bound for flash attention allows for the F16 cache that context() chooses with
    // it.
    const double tol = flash ? 2e-2 : 2e-4;
    const std::vector<tok> a = runtest::one_seq(seq_a), b = runtest::one_seq(seq_b);
    // The whole sequence in one batch is the yardstick for all the splits below, so it is checked
    // for length and finite values first: a NaN here would make the later comparisons meaningless.
    const auto ref = run(m, a, a.size(), flash);
    ASSERT_EQ(ref.size(), a.size());
    for (const auto& r : ref)
        for (float x : r) ASSERT_TRUE(std::isfinite(x));
    expect_rows_close(run(m, a, 1, flash), ref, tol, "token by token");
    // Seven tokens split as 3, 3 and 1, so states are picked up in the middle of the sequence and
    // the last micro-batch is shorter than the others.
    expect_rows_close(run(m, a, 3, flash), ref, tol, "chunks of 3");
    const auto ref_b = run(m, b, b.size(), flash);

    // Tokens of both sequences alternate; chunks of 3 split them unevenly.
    std::vector<tok> mixed;
    // Sequence 0 lands on the even places and sequence 1 on the odd ones, both with the same
    // positions. The comparison below undoes this with 2 * i and 2 * i + 1.
    for (size_t i = 0; i < seq_a.size(); i++) {
        mixed.push_back({seq_a[i], murel_pos(i), 0});
        mixed.push_back({seq_b[i], murel_pos(i), 1});
    }
    // Chunks of 4 hold two tokens of each sequence. Chunks of 3 hold two of one and one of the
    // other, changing sides every time, and the 14 tokens end with a chunk of 2. The last size
    // takes everything at once.
    for (size_t chunk : {size_t(4), size_t(3), mixed.size()}) {
        SCOPED_TRACE("interleaved in chunks of " + std::to_string(chunk));
        // One context serves both sequences, so each needs its own state row; a row mixed up
        // between them would move the logits away from ref or ref_b.
        context_ptr c = context(m, flash, 2);
        ASSERT_NE(c, nullptr);
        const auto got = runtest::decode(c.get(), mixed, chunk, int32_t(V));
        ASSERT_EQ(got.size(), mixed.size());
        for (size_t i = 0; i < seq_a.size(); i++) {
            EXPECT_LT(runtest::max_abs_diff(got[2 * i], ref[i]), tol) << "sequence 0 token " << i;
            EXPECT_LT(runtest::max_abs_diff(got[2 * i + 1], ref_b[i]), tol) << "sequence 1 token " << i;
        }
        // The restart is tried after one split only, the uneven one, while sequence 1's state is
        // still held in the context.
        if (chunk != 3) continue;
        // Sequence 0 cleared and started again with the other tokens: a fresh state.
        ASSERT_TRUE(murel_memory_seq_rm(murel_get_memory(c.get()), 0, -1, -1));
        // Sequence 1's tokens relabelled as sequence 0, with positions from 0 again. They must
        // give ref_b, so neither the old state of sequence 0 nor the state still held for sequence
        // 1 may show.
        std::vector<tok> again = b;
        for (tok& t : again) t.seq = 0;
        expect_rows_close(runtest::decode(c.get(), again, 3, int32_t(V)), ref_b, tol, "restarted sequence");
    }

    std::vector<tok> other = a;
    // Only the first token changes, from 3 to 4, yet every row has to move by more than 1e-5.
    // Without this check a graph that dropped its state altogether could still pass the
    // comparisons between splits.
    other[0].id = 4;
    const auto changed = run(m, other, other.size(), flash);
    ASSERT_EQ(changed.size(), ref.size());
    for (size_t t = 0; t < ref.size(); t++) EXPECT_GT(runtest::max_abs_diff(ref[t], changed[t]), 1e-5) << t;
}

// Joins the rows in token order into one vector, the layout in which the NumPy logits are
// compared.
std::vector<float> flat(const std::vector<std::vector<float>>& rows) {
    std::vector<float> v;
    for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
    return v;
}

// The NumPy logits of the call over seq_a.
std::vector<double> reference(const tiny_file& tf, const std::string& call) {
    // Runs the architecture's NumPy forward pass on the same weights. Tensor names contain dots,
    // which Python variables cannot, so the prelude drops the "w_" prefix and turns double
    // underscores back into dots: w_blk__0__ssm_a becomes blk.0.ssm_a in W.
    graphtest::numpy np;
    tf.put(np);
    np.put("toks", std::vector<int32_t>(seq_a.begin(), seq_a.end()), {int64_t(seq_a.size())});
    const std::string prelude =
        "W = {k[2:].replace('__', '.'): v for k, v in list(globals().items()) if k.startswith('w_')}\n"
        "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR
        "/murel/tests')\nimport archs_rs_ref as R\ntoks = toks.astype(int)\n";
    return np.run(prelude + "y = " + call + "\n", {"y"})["y"];
}

// Checks a loaded model against its NumPy reference with plain attention. The file must be the one
// the model was loaded from, because the reference takes its weights from tf and its sizes from
// the call text.
void expect_numpy(murel_model* m, const tiny_file& tf, const std::string& call, double atol = 2e-4) {
    const std::vector<tok> a = runtest::one_seq(seq_a);
    // two micro-batches: the second reads the states the first left
    const auto got = run(m, a, 4, false);
    ASSERT_EQ(got.size(), a.size());
    graphtest::expect_close(flat(got), reference(tf, call), atol, 2e-3, call);
}

}  // namespace

TEST_F(ArchsRS, MambaCarriesItsStates) {
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "mamba2" : "mamba");
        model_ptr m = load(mamba_file(v2));
        ASSERT_NE(m, nullptr);
        // Run with plain attention alone, since neither Mamba stack has an attention layer for the
        // flash setting to act on.
        expect_state_carried(m.get(), false);
    }
}

TEST_F(ArchsRS, MambaMatchesNumPy) {
    // Kernel, inner width, state and rank as the reference expects them. They repeat DC, DI, DS
    // and DR by hand, so a change to those constants has to be made here too.
    const std::string sizes = "4, 32, 8, 4";
    struct np_case {
        const char* what;
        tiny_file tf;
        std::string call;
    };
    tiny_file rms = mamba_file(false);
    // The key alone turns the norms on. The file gains no ssm_dt_norm, ssm_b_norm or ssm_c_norm
    // tensors, so this case covers the form without weights and jamba the one with them.
    rms.key("ssm.dt_b_c_rms", true);
    std::vector<np_case> cases = {
        {"mamba", mamba_file(false), "R.mamba_stack(W, toks, 2, 1e-5, " + sizes + ")"},
        {"mamba with the dt, B and C norms unweighted", rms,
         "R.mamba_stack(W, toks, 2, 1e-5, " + sizes + ", bcdt_rms=True)"},
        {"mamba2", mamba_file(true), "R.mamba_stack(W, toks, 2, 1e-5, " + sizes + ", n_group=2)"},
    };
    for (np_case& c : cases) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        expect_numpy(m.get(), c.tf, c.call);
    }
}

// nemotron_h keeps rollback snapshots: the Mamba-2 mixer stores the state after
// each of a micro-batch's last tokens, so tokens taken back and replaced decode
// as in a fresh context.
TEST_F(ArchsRS, Mamba2KeepsRollbackSnapshots) {
    const archsmq::arch_file f = mq3test::make("nemotron_h");
    model_ptr m = runtest::load_file(dir, f);
    ASSERT_NE(m, nullptr);
    const int32_t nv = int32_t(f.V);
    const std::vector<tok> first = {{3, 0, 0}, {17, 1, 0}, {5, 2, 0}};
    const std::vector<tok> second = {{9, 3, 0}, {1, 4, 0}, {22, 5, 0}};
    // Both counts stay within the last micro-batch of 3 tokens, so the state to return to lies
    // inside that batch and not at its end.
    for (uint32_t back : {1u, 2u}) {
        SCOPED_TRACE("tokens taken back: " + std::to_string(back));
        murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
        // Room for 3 snapshots, enough for the largest step back tried here. The context is asked
        // for the value afterwards, so a setting that was lowered or ignored fails at once.
        p.n_rs_seq = 3;
        context_ptr c(murel_init_from_model(m.get(), p));
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(murel_n_rs_seq(c.get()), 3u);
        // Two separate decodes: the second batch starts from a carried state, and the removal then
        // has to return to a point between its tokens.
        ASSERT_EQ(runtest::decode(c.get(), first, first.size(), nv).size(), first.size());
        ASSERT_EQ(runtest::decode(c.get(), second, second.size(), nv).size(), second.size());
        // Six tokens stand at positions 0 to 5. Taking back 2 removes everything from position 4
        // on, so the state after position 3 must come back.
        ASSERT_TRUE(murel_memory_seq_rm(murel_get_memory(c.get()), 0, murel_pos(6 - back), -1));
        // the taken-back positions get other tokens; the reference decodes the result from scratch
        std::vector<tok> fresh = first;
        fresh.insert(fresh.end(), second.begin(), second.end());
        std::vector<tok> redo;
        // For back = 2 the places 4 and 5 get the ids 26 and 25 instead of 1 and 22. The same
        // tokens go into redo and fresh, so the two decodes describe one and the same sequence.
        for (size_t i = fresh.size() - back; i < fresh.size(); i++) {
            fresh[i].id = murel_token(30 - int(i));
            redo.push_back(fresh[i]);
        }
        const auto got = runtest::decode(c.get(), redo, redo.size(), nv);
        // The reference context does not ask for snapshots and has never seen the tokens that were
        // taken back.
        context_ptr ref_c(murel_init_from_model(m.get(), runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32)));
        const auto ref = runtest::decode(ref_c.get(), fresh, fresh.size(), nv);
        ASSERT_EQ(got.size(), back);
        ASSERT_EQ(ref.size(), fresh.size());
        // redo yields rows for the replaced tokens only, so they are compared with the last rows
        // of the full decode: for back = 2, rows 4 and 5 of 6.
        for (size_t i = 0; i < back; i++) {
            EXPECT_LT(runtest::max_abs_diff(got[i], ref[fresh.size() - back + i]), 2e-4) << i;
        }
    }
}

TEST_F(ArchsRS, JambaCarriesItsStates) {
    model_ptr m = load(jamba_file());
    ASSERT_NE(m, nullptr);
    // Both settings matter here because layers 1 and 3 use attention; the recurrent layers are
    // checked along with them.
    for (bool flash : {false, true}) expect_state_carried(m.get(), flash);
}

TEST_F(ArchsRS, JambaMatchesNumPy) {
    const tiny_file tf = jamba_file();
    model_ptr m = load(tf);
    ASSERT_NE(m, nullptr);
    // The sizes in the call repeat those of jamba_file() and have to be kept in step with it by
    // hand.
    expect_numpy(m.get(), tf, "R.jamba(W, toks, 4, 4, [0, 4, 0, 2], 1e-5, 4, 32, 8, 4, 2)");
}

TEST_F(ArchsRS, Metis16CarriesItsStates) {
    model_ptr m = load(metis16_file());
    ASSERT_NE(m, nullptr);
    for (bool flash : {false, true}) expect_state_carried(m.get(), flash);
}

// Two passes over two micro-batches: the later pass reads the first pass's
// layer records while every absolute layer keeps its own cache and state.
TEST_F(ArchsRS, Metis16MatchesNumPy) {
    // The reference returns a pair, of which [0] holds the logits and [1] the continuation values.
    // Both come from the same call text, so the two comparisons cannot drift apart in their sizes.
    const tiny_file tf = metis16_file();
    model_ptr m = load(tf);
    ASSERT_NE(m, nullptr);
    const std::string call = "R.metis16(W, toks, 2, 2, [0, 2], 4, 4, 1e-5, (3, 16, 4, 4, 2), 0.02, 2, 3.0)";
    expect_numpy(m.get(), tf, call + "[0]", 5e-4);

    // the continuation of each pass, tapped from one batch of every token
    runtest::tensor_tap tap;
    // One tensor per pass, picked out by name while the graph runs, because the continuation
    // values are not part of the logits that decode returns.
    tap.names = {"continuation-0", "continuation-1"};
    murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
    p.cb_eval = runtest::tensor_tap::callback;
    // The context keeps a plain pointer to tap, so tap has to live longer. Declared before the
    // context, it is destroyed after it.
    p.cb_eval_user_data = &tap;
    context_ptr c(murel_init_from_model(m.get(), p));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(runtest::decode(c.get(), runtest::one_seq(seq_a), seq_a.size(), int32_t(V)).size(), seq_a.size());
    // A copy, to which pass 1 is appended: the values of all tokens in pass 0 come first and those
    // of pass 1 follow, the order in which the reference's result is compared.
    std::vector<float> conts = tap.got["continuation-0"];
    const std::vector<float>& c1 = tap.got["continuation-1"];
    conts.insert(conts.end(), c1.begin(), c1.end());
    graphtest::expect_close(conts, reference(tf, call + "[1]"), 2e-5, 2e-4, "continuation");
}

namespace {
// A file together with the NumPy call that describes it. Both rwkv6 tests take the same list; the
// one on carried states has no use for the call.
struct rwkv_case {
    const char* what;
    tiny_file tf;
    std::string call;
};
std::vector<rwkv_case> rwkv6_cases() {
    return {
        {"rwkv6", rwkv6_file(false), "R.rwkv6(W, toks, 2, 4, 1e-5, rescale=2)"},
        {"rwkv6 with per-channel interpolation", rwkv6_file(false, false), "R.rwkv6(W, toks, 2, 4, 1e-5, rescale=2)"},
        {"rwkv6qwen2", rwkv6_file(true), "R.rwkv6qwen2(W, toks, 2, 4, 1e-5)"},
        {"rwkv6qwen2 with grouped KV heads", rwkv6_file(true, true, 2), "R.rwkv6qwen2(W, toks, 2, 4, 1e-5, n_kv=2)"},
    };
}
}  // namespace

TEST_F(ArchsRS, Rwkv6CarriesItsStates) {
    // The loop keeps the returned list alive until it ends, so taking its elements by reference is
    // valid.
    for (rwkv_case& c : rwkv6_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        expect_state_carried(m.get(), false);
    }
}

// rwkv6 runs the plain form (the RWKV6 kernel, group norm), rwkv6qwen2 the gated one.
TEST_F(ArchsRS, Rwkv6MatchesNumPy) {
    for (rwkv_case& c : rwkv6_cases()) {
        SCOPED_TRACE(c.what);
        model_ptr m = load(c.tf);
        ASSERT_NE(m, nullptr);
        expect_numpy(m.get(), c.tf, c.call);
    }
}

TEST_F(ArchsRS, Rwkv7CarriesItsStates) {
    model_ptr m = load(rwkv7_file());
    ASSERT_NE(m, nullptr);
    expect_state_carried(m.get(), false);
}

// v_first, the low-rank gates and the WKV7 inputs against NumPy; layer 0's
// value-mix tensors are held by the file but never applied.
TEST_F(ArchsRS, Rwkv7MatchesNumPy) {
    const tiny_file tf = rwkv7_file();
    model_ptr m = load(tf);
    ASSERT_NE(m, nullptr);
    // This call covers the file as written over two micro-batches; the rest of the test deals with
    // layer 0's unused tensors.
    expect_numpy(m.get(), tf, "R.rwkv7(W, toks, 3, 4, 1e-5)");
    tiny_file changed = rwkv7_file();
    // Replaces the v0 vector of layer 0 and leaves the other tensors as rwkv7_file() wrote them.
    // If the graph applied the value mix in layer 0, the logits of m2 would move.
    changed.w("blk.0.time_mix_v0.weight", {e}, 3.0f);
    model_ptr m2 = load(changed);
    ASSERT_NE(m2, nullptr);
    const std::vector<tok> a = runtest::one_seq(seq_a);
    // With a bound of 1e-12 the float logits have to be practically identical, unlike the 2e-4
    // allowed between different splits; both runs therefore use the same single batch.
    expect_rows_close(run(m2.get(), a, a.size(), false), run(m.get(), a, a.size(), false), 1e-12,
                      "layer 0's value mix");
}

TEST_F(ArchsRS, Zaya1CarriesItsStates) {
    model_ptr m = load(zaya1_file());
    ASSERT_NE(m, nullptr);
    // Flash attention is included because every zaya1 layer has attention next to its convolution
    // state.
    for (bool flash : {false, true}) expect_state_carried(m.get(), flash);
}

// Over two micro-batches, with tokens whose skip value wins and tokens whose expert runs.
TEST_F(ArchsRS, Zaya1MatchesNumPy) {
    const tiny_file tf = zaya1_file();
    model_ptr m = load(tf);
    ASSERT_NE(m, nullptr);
    // Does the work of reference() again, because two results are needed from one run: the logits
    // and the record of which tokens used an expert.
    graphtest::numpy np;
    tf.put(np);
    np.put("toks", std::vector<int32_t>(seq_a.begin(), seq_a.end()), {int64_t(seq_a.size())});
    const std::string prelude =
        "W = {k[2:].replace('__', '.'): v for k, v in list(globals().items()) if k.startswith('w_')}\n"
        "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR
        "/murel/tests')\nimport archs_rs_ref as R\ntoks = toks.astype(int)\n";
    auto ref = np.run(prelude + "y, keep = R.zaya1(W, toks, 3, 4, 4, 1e-5)\n", {"y", "keep"});
    const std::vector<double>& keep = ref["keep"];
    // One entry per layer and token, 3 * 7 = 21: 0 where the skip choice won and 1 where the
    // expert ran.
    ASSERT_EQ(keep.size(), 3 * seq_a.size());
    // A guard on the test data rather than on the model. If new weights or tokens made every
    // choice the same, one of the two paths would no longer be compared, and these two checks
    // would report it.
    EXPECT_NE(std::count(keep.begin(), keep.end(), 0.0), 0) << "no token skips its expert";
    EXPECT_NE(std::count(keep.begin(), keep.end(), 1.0), 0) << "every token skips its expert";
    const auto got = run(m.get(), runtest::one_seq(seq_a), 4, false);
    ASSERT_EQ(got.size(), seq_a.size());
    graphtest::expect_close(flat(got), ref["y"], 2e-4, 2e-3, "zaya1");
}

// Files the graphs could not run, refused at load with a message naming the fault.
TEST_F(ArchsRS, LoadRefusals) {
    // One file and the text its refusal must contain. The file is held as a function because the
    // loop needs it twice, once for the message and once for the public load.
    struct refusal {
        const char* what;
        std::function<tiny_file()> make;
        const char* message;  // empty: the file loads
    };
    using edit_fn = std::function<void(tiny_file&)>;
    // Joins a builder and an edit into a new builder. The edit runs after the file is complete, so
    // its keys win over the original ones. Both functions are captured by value, since the result
    // is called long after with() has returned.
    auto with = [](std::function<tiny_file()> make, edit_fn edit) {
        return [=]() {
            tiny_file tf = make();
            edit(tf);
            return tf;
        };
    };
    // Wrapped in lambdas because mamba_file takes arguments, while jamba_file and the others
    // without parameters can be passed as they are.
    auto mamba = [] { return mamba_file(false); };
    auto mamba2 = [] { return mamba_file(true); };
    const std::vector<refusal> cases = {
        {"mamba as written", mamba, ""},
        {"mamba2 as written", mamba2, ""},
        {"jamba as written", jamba_file, ""},
        {"mamba2 heads that do not split the inner width",
         with(mamba2, [](tiny_file& t) { t.key("ssm.time_step_rank", uint32_t(5)); }), "d_inner % n_head == 0"},
        {"mamba2 groups that do not split the inner width",
         with(mamba2, [](tiny_file& t) { t.key("ssm.group_count", uint32_t(3)); }), "d_inner % n_group == 0"},
        {"mamba2 without groups", with(mamba2, [](tiny_file& t) { t.key("ssm.group_count", uint32_t(0)); }),
         "group count must be > 0"},
        {"mamba with a kernel of 0", with(mamba, [](tiny_file& t) { t.key("ssm.conv_kernel", uint32_t(0)); }),
         "conv kernel 0"},
        {"mamba with a state of 0", with(mamba, [](tiny_file& t) { t.key("ssm.state_size", uint32_t(0)); }),
         "state size 0"},
        {"mamba2 with a time-step rank of 0",
         with(mamba2, [](tiny_file& t) { t.key("ssm.time_step_rank", uint32_t(0)); }), "time-step rank 0"},
        {"mamba with an RMS epsilon of 0",
         with(mamba, [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", 0.0f); }),
         "epsilon must be a positive number"},
        {"mamba2 with a negative RMS epsilon",
         with(mamba2, [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", -1e-5f); }),
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"mamba2 with an RMS epsilon that is not finite",
         with(mamba2, [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", NAN); }),
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"mamba with an inner width not twice n_embd",
         with(mamba, [](tiny_file& t) { t.key("ssm.inner_size", uint32_t(24)); }),
         "only an expansion factor of 2 is supported for now"},
        {"jamba with an inner width not twice n_embd",
         with(jamba_file, [](tiny_file& t) { t.key("ssm.inner_size", uint32_t(24)); }), "2 * n_embd == d_inner"},
        {"jamba heads that do not fill n_embd",
         with(jamba_file, [](tiny_file& t) { t.key("attention.key_length", uint32_t(2)); }),
         "n_embd 16 is not divisible into 4 heads of 2"},
        {"jamba KV heads that do not divide the heads",
         with(jamba_file,
              [](tiny_file& t) { t.key_arr("attention.head_count_kv", std::vector<uint32_t>{0, 3, 0, 2}); }),
         "layer 1: 4 heads are not a multiple of 3 KV heads"},
        {"jamba with a router and no experts", with(jamba_file, [](tiny_file& t) {
             // Both counts are cleared so that the router check is the one that answers. With the
             // used count left above 0, the file would be refused earlier for using more experts
             // than it has, as in the zaya1 case without experts.
             t.key("expert_count", uint32_t(0));
             t.key("expert_used_count", uint32_t(0));
         }),
         "layer 1 has a router (blk.1.ffn_gate_inp.weight) but n_expert is 0"},
        {"jamba using no experts", with(jamba_file, [](tiny_file& t) { t.key("expert_used_count", uint32_t(0)); }),
         "invalid used-expert count 0"},
        {"jamba using more experts than it has",
         with(jamba_file, [](tiny_file& t) { t.key("expert_used_count", uint32_t(5)); }),
         "invalid used-expert count 5: the model has 4 experts"},
        {"jamba with an RMS epsilon of 0",
         with(jamba_file, [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", 0.0f); }),
         "epsilon must be a positive number"},
        {"metis16 as written", metis16_file, ""},
        {"metis16 with layers that do not split into the passes",
         with(metis16_file, [](tiny_file& t) { t.key("metis.pass_count", uint32_t(3)); }),
         "metis16: 4 layers do not split into 3 passes"},
        {"metis16 without passes", with(metis16_file, [](tiny_file& t) { t.key("metis.pass_count", uint32_t(0)); }),
         "metis16: 4 layers do not split into 0 passes"},
        {"metis16 with a later layer of other KV heads",
         with(metis16_file,
              [](tiny_file& t) { t.key_arr("attention.head_count_kv", std::vector<uint32_t>{0, 2, 0, 1}); }),
         "metis16: layer 3 does not repeat the layout of layer 1"},
        {"metis16 with a later layer of other heads",
         with(metis16_file, [](tiny_file& t) { t.key_arr("attention.head_count", std::vector<uint32_t>{4, 4, 4, 2}); }),
         "metis16: layer 3 does not repeat the layout of layer 1"},
        {"metis16 with a later layer of other expert widths",
         with(metis16_file,
              [](tiny_file& t) { t.key_arr("expert_feed_forward_length", std::vector<uint32_t>{6, 6, 4, 6}); }),
         "metis16: layer 2 does not repeat the layout of layer 0"},
        {"metis16 without an attention layer",
         with(metis16_file,
              [](tiny_file& t) { t.key_arr("attention.head_count_kv", std::vector<uint32_t>{0, 0, 0, 0}); }),
         "metis16: at least one attention layer is required"},
        {"metis16 without streams",
         with(metis16_file, [](tiny_file& t) { t.key("hyper_connection.count", uint32_t(0)); }),
         "stream count 0"},
        {"metis16 with an empty memory",
         with(metis16_file, [](tiny_file& t) { t.key("metis.memory_length", uint32_t(0)); }), "memory length 0"},
        {"metis16 with an empty route",
         with(metis16_file, [](tiny_file& t) { t.key("metis.route_length", uint32_t(0)); }),
         "route length 0"},
        {"metis16 with an empty latent width",
         with(metis16_file, [](tiny_file& t) { t.key("moe_latent_size", uint32_t(0)); }),
         "latent width 0"},
        {"metis16 with a continuation limit of 0",
         with(metis16_file, [](tiny_file& t) { t.key("metis.continuation_logit_limit", 0.0f); }),
         "continuation logit limit must be a positive number, got 0"},
        {"metis16 with a negative continuation limit",
         with(metis16_file, [](tiny_file& t) { t.key("metis.continuation_logit_limit", -2.0f); }),
         "continuation logit limit must be a positive number, got -2"},
        {"metis16 with an infinite continuation limit",
         with(metis16_file, [](tiny_file& t) { t.key("metis.continuation_logit_limit", INFINITY); }),
         "continuation logit limit must be a positive number, got inf"},
        {"metis16 groups that do not split the inner width",
         with(metis16_file, [](tiny_file& t) { t.key("ssm.group_count", uint32_t(3)); }), "d_inner % n_group == 0"},
        {"metis16 heads that do not split the inner width",
         with(metis16_file, [](tiny_file& t) { t.key("ssm.time_step_rank", uint32_t(3)); }), "d_inner % n_head == 0"},
        {"metis16 with a state of 0", with(metis16_file, [](tiny_file& t) { t.key("ssm.state_size", uint32_t(0)); }),
         "state size 0"},
        {"metis16 using more experts than it has",
         with(metis16_file, [](tiny_file& t) { t.key("expert_used_count", uint32_t(5)); }),
         "invalid used-expert count 5"},
        {"metis16 with an RMS epsilon of 0",
         with(metis16_file, [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", 0.0f); }),
         "epsilon must be a positive number"},
        {"metis16 with a negative ssm norm epsilon",
         with(metis16_file, [](tiny_file& t) { t.key("ssm.norm_epsilon", -1.0f); }),
         ".ssm.norm_epsilon has invalid value"},
        {"metis16 KV heads that do not divide the heads",
         with(metis16_file,
              [](tiny_file& t) { t.key_arr("attention.head_count_kv", std::vector<uint32_t>{0, 3, 0, 3}); }),
         "layer 1: 4 heads are not a multiple of 3 KV heads"},
        {"rwkv6 as written", [] { return rwkv6_file(false); }, ""},
        {"rwkv6qwen2 as written", [] { return rwkv6_file(true); }, ""},
        {"rwkv6 with one token shift",
         with([] { return rwkv6_file(false); }, [](tiny_file& t) { t.key("token_shift_count", uint32_t(1)); }),
         "token_shift_count is 1, the graph needs 2"},
        {"rwkv6qwen2 with two token shifts",
         with([] { return rwkv6_file(true); }, [](tiny_file& t) { t.key("token_shift_count", uint32_t(2)); }),
         "token_shift_count is 2, the graph needs 1"},
        {"rwkv6 without any interpolation table", with([] { return rwkv6_file(false, false); },
                                                      [](tiny_file& t) {
                                                          // Starts from the file with separate tables and
                                                          // takes one away from layer 1 only, so the message
                                                          // has to name the right layer as well as the table.
                                                          t.weights.erase("blk.1.time_mix_lerp_w.weight");
                                                      }),
         "layer 1 has neither blk.1.time_mix_lerp_fused nor blk.1.time_mix_lerp_w"},
        {"rwkv6 without the per-channel value table", with([] { return rwkv6_file(false, false); },
                                                          [](tiny_file& t) {
                                                              // The w table is still there, so a loader that
                                                              // looked for the first of the five and took the rest
                                                              // for granted would not catch this case.
                                                              t.weights.erase("blk.0.time_mix_lerp_v.weight");
                                                          }),
         "layer 0 has neither blk.0.time_mix_lerp_fused nor blk.0.time_mix_lerp_v"},
        {"rwkv6qwen2 with time_mix_first", with([] { return rwkv6_file(true); },
                                               [](tiny_file& t) {
                                                   // The shape is the one rwkv6 uses, so the presence
                                                   // of the tensor is what gets the file refused and
                                                   // not its size.
                                                   t.w("blk.1.time_mix_first.weight", {HS, e / HS});
                                               }),
         "layer 1 holds blk.1.time_mix_first.weight"},
        {"rwkv6 with a head size of 0",
         with([] { return rwkv6_file(false); }, [](tiny_file& t) { t.key("wkv.head_size", uint32_t(0)); }),
         "n_embd 16 is not divisible into heads of 0"},
        {"rwkv6 with a head size that does not divide n_embd",
         with([] { return rwkv6_file(false); }, [](tiny_file& t) { t.key("wkv.head_size", uint32_t(6)); }),
         "n_embd 16 is not divisible into heads of 6"},
        {"rwkv6qwen2 KV heads that do not divide the heads",
         with([] { return rwkv6_file(true, true, 2); },
              [](tiny_file& t) { t.key("attention.head_count_kv", uint32_t(3)); }),
         "n_head % n_head_kv == 0"},
        {"rwkv6 without a layer-norm epsilon",
         with([] { return rwkv6_file(false); },
              [](tiny_file& t) { t.keys.erase("rwkv6.attention.layer_norm_epsilon"); }),
         "the layer norm epsilon must be a positive number, got 0"},
        {"rwkv6qwen2 without an RMS epsilon", with([] { return rwkv6_file(true); },
                                                  [](tiny_file& t) {
                                                      // Erased by its full name with the architecture in
                                                      // front, whereas key() is given the part after it.
                                                      // The missing key reads as 0, and the message
                                                      // reports it as such.
                                                      t.keys.erase("rwkv6qwen2.attention.layer_norm_rms_epsilon");
                                                  }),
         "the RMS norm epsilon must be a positive number, got 0"},
        {"rwkv7 as written", rwkv7_file, ""},
        {"rwkv7 with one token shift", with(rwkv7_file, [](tiny_file& t) { t.key("token_shift_count", uint32_t(1)); }),
         "token_shift_count is 1, the graph needs 2"},
        {"rwkv7 with a head size that does not divide n_embd",
         with(rwkv7_file, [](tiny_file& t) { t.key("wkv.head_size", uint32_t(5)); }),
         "n_embd 16 is not divisible into heads of 5"},
        {"rwkv7 without a layer-norm epsilon",
         with(rwkv7_file, [](tiny_file& t) { t.keys.erase("rwkv7.attention.layer_norm_epsilon"); }),
         "the layer norm epsilon must be a positive number, got 0"},
        {"zaya1 as written", zaya1_file, ""},
        {"zaya1 with a conv kernel of 3", with(zaya1_file, [](tiny_file& t) { t.key("ssm.conv_kernel", uint32_t(3)); }),
         "zaya1: only ssm.conv_kernel == 2 is supported"},
        {"zaya1 with 4 KV heads", with(zaya1_file, [](tiny_file& t) { t.key("attention.head_count_kv", uint32_t(4)); }),
         "zaya1: only 2 kv heads of equal k/v size and 1 used expert are supported"},
        {"zaya1 with values of another size",
         with(zaya1_file, [](tiny_file& t) { t.key("attention.value_length", uint32_t(2)); }),
         "zaya1: only 2 kv heads of equal k/v size and 1 used expert are supported"},
        {"zaya1 using two experts", with(zaya1_file, [](tiny_file& t) { t.key("expert_used_count", uint32_t(2)); }),
         "zaya1: only 2 kv heads of equal k/v size and 1 used expert are supported"},
        {"zaya1 with heads the two KV heads do not group",
         with(zaya1_file, [](tiny_file& t) { t.key("attention.head_count", uint32_t(3)); }),
         "layer 0: 3 heads are not a multiple of 2 KV heads"},
        // the generic step refuses it before the skip choice could be compared with no expert
        {"zaya1 without experts", with(zaya1_file, [](tiny_file& t) { t.key("expert_count", uint32_t(0)); }),
         "invalid used-expert count 1: the model has 0 experts"},
        {"zaya1 with an RMS epsilon of 0",
         with(zaya1_file, [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", 0.0f); }),
         "epsilon must be a positive number"},
        {"jamba with a kernel of 0", with(jamba_file, [](tiny_file& t) { t.key("ssm.conv_kernel", uint32_t(0)); }),
         "conv kernel 0"},
    };
    // Each case is judged on its own: the checks in the loop are EXPECTs, so a wrong message does
    // not keep the later cases from running.
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = refused(c.make());
        // The unedited files have to load. Without them a fault in a builder could pass for the
        // refusal that an edit is meant to cause.
        if (std::string(c.message).empty()) {
            EXPECT_EQ(got, "");
        } else {
            // A part of the message is enough, so the loader may put the architecture or the file
            // name around it. The full text is printed when the part is not found.
            EXPECT_NE(got.find(c.message), std::string::npos) << got;
            // The same file through the public function: there the refusal must come back as a
            // null model and not as an exception.
            EXPECT_EQ(load(c.make()), nullptr);
        }
    }
}

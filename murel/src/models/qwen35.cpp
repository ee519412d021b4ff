// The looped hybrid decoder: hyper-parameters with the loop configuration,
// and its tensors, where every loop slot shares the weights of slot 0.
// Also the load steps the three hybrid decoders share.
#include "models.h"

#include "murel-adapter.h"
#include "murel-graph-context.h"
#include "murel-impl.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Shared exit for failed checks in this file. It throws instead of returning, so code after a call
// may rely on the refused condition being false, as the modulo by interval and by loop_length do.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error(what); }

// The default bid of -1 serves tensors that belong to no layer, such as the embedding, the output
// head and the loop tensors.
murel_tensor_name_format tn(murel_arch_id arch, murel_tensor_id id, const char* suffix, int bid = -1) {
    return murel_tensor_name_format(arch, id, suffix, bid);
}

// The run depth the environment asks for, or 0 when the variable is unset.
uint32_t env_loop_depth() {
    // Accepts exactly one character from '1' to '3', so "02", "2 " and the empty string are
    // refused instead of being partly parsed. 0 is therefore free to mean that the variable is
    // unset.
    const char* v = std::getenv("VELOTUNE_LOOP_DEPTH");
    if (!v) return 0;
    if (std::strlen(v) != 1 || v[0] < '1' || v[0] > '3') refuse("VELOTUNE_LOOP_DEPTH must be 1, 2 or 3");
    return uint32_t(v[0] - '0');
}

// Gated delta-net mixer of the looped decoder: fused or separate projections.
void create_delta_net(murel_model_base& m, murel_layer& l, int il, int flags) {
    // The widths follow from three sizes. With state 4, 2 groups and rank 3, key_w is 8, val_w is
    // 12 and conv_ch is 2 * 8 + 12 = 28. The fused projection is 40 wide, which is the 28 of wqkv
    // plus the 12 of attn_gate, so both layouts carry the same total width.
    const murel_hparams& hp = m.hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t key_w = int64_t(hp.ssm_d_state) * hp.ssm_n_group;
    const int64_t val_w = int64_t(hp.ssm_d_state) * hp.ssm_dt_rank;
    const int64_t dt_rank = hp.ssm_dt_rank;
    const int64_t conv_ch = 2 * key_w + val_w;
    // On an unused layer the separate projections become optional as well. The fused lookup may
    // yield null there, and the fallback must not then insist on tensors that the file holds in
    // the other form.
    const int alt = (flags & m.TENSOR_FLAG_UNUSED) ? flags | m.TENSOR_FLAG_OPTIONAL : flags;
    const int fused = m.TENSOR_FLAG_OPTIONAL | m.TENSOR_FLAG_SKIP_IF_VIRTUAL | (flags & m.TENSOR_FLAG_UNUSED);
    const murel_arch_id a = m.arch;

    // The fused form is tried first and is optional. A null result selects the separate pair
    // below, so a graph can tell the layout by testing wqkv_gate.
    l.wqkv_gate = m.create_tensor(tn(a, LLM_TENSOR_ATTN_QKV_GATE, "weight", il), {n_embd, 2 * key_w + 2 * val_w}, fused);
    if (!l.wqkv_gate) {
        l.wqkv = m.create_tensor(tn(a, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, conv_ch}, alt);
        l.attn_gate = m.create_tensor(tn(a, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, val_w}, alt);
    }
    // The convolution has as many channels as wqkv has outputs: query, key and value, but not the
    // gate.
    l.ssm_conv1d = m.create_tensor(tn(a, LLM_TENSOR_SSM_CONV1D, "weight", il), {int64_t(hp.ssm_d_conv), conv_ch}, flags);
    l.ssm_dt_b = m.create_tensor(tn(a, LLM_TENSOR_SSM_DT, "bias", il), {dt_rank}, flags);
    l.ssm_a = m.create_tensor(tn(a, LLM_TENSOR_SSM_A_NOSCAN, nullptr, il), {dt_rank}, flags);
    // Same scheme as the projection: one tensor with 2 * dt_rank outputs, or beta and alpha with
    // dt_rank each.
    l.ssm_beta_alpha = m.create_tensor(tn(a, LLM_TENSOR_SSM_BETA_ALPHA, "weight", il), {n_embd, 2 * dt_rank}, fused);
    if (!l.ssm_beta_alpha) {
        l.ssm_beta = m.create_tensor(tn(a, LLM_TENSOR_SSM_BETA, "weight", il), {n_embd, dt_rank}, alt);
        l.ssm_alpha = m.create_tensor(tn(a, LLM_TENSOR_SSM_ALPHA, "weight", il), {n_embd, dt_rank}, alt);
    }
    // The norm is as wide as one head's state, while the output projection takes all value heads
    // together, val_w = state * rank.
    l.ssm_norm = m.create_tensor(tn(a, LLM_TENSOR_SSM_NORM, "weight", il), {int64_t(hp.ssm_d_state)}, flags);
    l.ssm_out = m.create_tensor(tn(a, LLM_TENSOR_SSM_OUT, "weight", il), {val_w, n_embd}, flags);
}

// The hidden width is asked for per layer, so layers may differ in n_ff. Up and gate share one
// shape and down has it reversed.
void create_dense_ffn(murel_model_base& m, murel_layer& l, int il, int flags) {
    const int64_t n_embd = m.hparams.n_embd;
    const int64_t n_ff = m.hparams.n_ff(uint32_t(il));
    l.ffn_gate = m.create_tensor(tn(m.arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, flags);
    l.ffn_up = m.create_tensor(tn(m.arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, flags);
    l.ffn_down = m.create_tensor(tn(m.arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, flags);
}

// These are the two norms a layer of this decoder gets besides those inside its mixer; no separate
// feed-forward norm is created.
void create_layer_norms(murel_model_base& m, murel_layer& l, int il, int flags) {
    const int64_t n_embd = m.hparams.n_embd;
    l.attn_norm = m.create_tensor(tn(m.arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, flags);
    l.attn_post_norm = m.create_tensor(tn(m.arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, flags);
}

}  // namespace

// ---- shared load steps ----

namespace murel_hybrid {

// Only stores the sizes. check_hybrid_hparams tests them later, once the recurrent flags tell
// whether a delta-net layer needs them at all.
void load_ssm_hparams(murel_model_loader& ml, murel_hparams& hp) {
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key_u32(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    ml.get_key_u32(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    ml.get_key_u32(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
}

// Fills recurrent_layer_arr, where 1 marks a delta-net layer and 0 an attention layer. A list in
// the file wins; otherwise the flags come from a period. This must run before any is_recr query,
// so before the loop and size checks.
void load_recurrent_flags(murel_model_loader& ml, murel_hparams& hp) {
    if (ml.get_key_or_arr_u32(LLM_KV_ATTENTION_RECURRENT_LAYERS, hp.recurrent_layer_arr, hp.n_layer_all, false)) {
        return;
    }
    // The period stays at 4 when the key is absent, since the read is optional.
    uint32_t interval = 4;
    ml.get_key_u32(LLM_KV_FULL_ATTENTION_INTERVAL, interval, false);
    // The loop below takes a remainder by this value, so 0 has to be refused first.
    if (interval == 0) {
        refuse(murel_format("invalid %s of 0: full-attention layers need a period of at least 1",
                            ml.key_format(LLM_KV_FULL_ATTENTION_INTERVAL).c_str()));
    }
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        // The last layer of each period is attention. With interval 4, layers 0, 1 and 2 get 1 and
        // layer 3 gets 0, then the pattern repeats. Layers past the main ones get 0 whatever their
        // index; an interval of 1 makes every layer attention.
        hp.recurrent_layer_arr[i] = (i < hp.n_layer() && (i + 1) % interval != 0) ? 1 : 0;
    }
}

// Checks only what the layer mix uses: head sizes when there is an attention layer, delta-net
// sizes when there is a recurrent one. Needs the flags from load_recurrent_flags.
void check_hybrid_hparams(const murel_hparams& hp, bool grouped_heads) {
    bool any_recr = false, any_attn = false;
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        if (hp.is_recr(i)) {
            any_recr = true;
        } else if (i < hp.n_layer() || hp.n_layer_nextn > 0) {
            any_attn = true;
        }
    }
    if (any_attn && hp.n_embd_head_k(0) != hp.n_embd_head_v(0)) {
        refuse(murel_format("invalid attention head sizes: key %u and value %u differ", hp.n_embd_head_k(0),
                            hp.n_embd_head_v(0)));
    }
    // A model without delta-net layers may leave all the sizes below at 0.
    if (!any_recr) return;
    // This test comes before the remainder by ssm_n_group further down, which needs a divisor
    // above 0.
    if (hp.ssm_d_conv == 0 || hp.ssm_d_state == 0 || hp.ssm_dt_rank == 0 || hp.ssm_n_group == 0) {
        refuse(murel_format("invalid delta-net sizes: conv kernel %u, state %u, time-step rank %u, groups %u",
                            hp.ssm_d_conv, hp.ssm_d_state, hp.ssm_dt_rank, hp.ssm_n_group));
    }
    // The inner size is redundant with the other two and must agree with them, because
    // create_delta_net computes the value width from state and rank. State 128 with rank 32 calls
    // for 4096.
    if (hp.ssm_d_inner != hp.ssm_d_state * hp.ssm_dt_rank) {
        refuse(murel_format("invalid delta-net inner size %u: expected state size %u x time-step rank %u",
                            hp.ssm_d_inner, hp.ssm_d_state, hp.ssm_dt_rank));
    }
    // Applies only to callers that ask for grouped heads: 32 value heads over 16 key heads pass,
    // 24 over 16 are refused.
    if (grouped_heads && hp.ssm_dt_rank % hp.ssm_n_group != 0) {
        refuse(murel_format("invalid delta-net heads: %u value heads are not a multiple of %u key heads",
                            hp.ssm_dt_rank, hp.ssm_n_group));
    }
}

void create_gated_attn(murel_model_base& m, murel_layer& l, int il, int flags) {
    const murel_hparams& hp = m.hparams;
    const uint32_t i = uint32_t(il);
    const int64_t n_embd = hp.n_embd;
    const int64_t head = hp.n_embd_head_k(i);
    // The attention width comes from the head size and count, not from n_embd, so the two may
    // differ; wo maps it back to n_embd.
    const int64_t n_q = head * hp.n_head(i);
    // The query projection is twice as wide as the attention needs, and the second n_q outputs are
    // for the gate. With 16 heads of 256, n_q is 4096 and the projection has 8192 outputs, while
    // wo still takes 4096.
    m.create_tensor_qkv(l, il, n_embd, 2 * n_q, hp.n_embd_k_gqa(i), hp.n_embd_v_gqa(i), flags);
    l.wo = m.create_tensor(tn(m.arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, flags);
    // Sized for a single head, so all heads of the layer share one set of norm weights.
    l.attn_q_norm = m.create_tensor(tn(m.arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {head}, flags);
    l.attn_k_norm = m.create_tensor(tn(m.arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {head}, flags);
}

void create_moe(murel_model_base& m, murel_layer& l, int il, int64_t n_ff_exp, int64_t n_ff_shexp, int flags) {
    const murel_arch_id a = m.arch;
    const int64_t n_embd = m.hparams.n_embd;
    const int64_t n_expert = m.hparams.n_expert;
    // The router gives one score per expert. The expert matrices are stacked along a third
    // dimension of n_expert, so one tensor holds all of them.
    l.ffn_gate_inp = m.create_tensor(tn(a, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, n_expert}, flags);
    l.ffn_down_exps =
        m.create_tensor(tn(a, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {n_ff_exp, n_embd, n_expert}, flags);
    m.create_tensor_gate_up_exps(l, il, n_embd, n_ff_exp, n_expert, flags);
    // The shared expert is optional; without it the routed experts' output stands alone.
    const int opt = flags | m.TENSOR_FLAG_OPTIONAL;
    // A single weight vector, unlike the router's matrix, since there is only one shared expert to
    // gate.
    l.ffn_gate_inp_shexp = m.create_tensor(tn(a, LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", il), {n_embd}, opt);
    l.ffn_gate_shexp = m.create_tensor(tn(a, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, n_ff_shexp}, opt);
    l.ffn_up_shexp = m.create_tensor(tn(a, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, n_ff_shexp}, opt);
    l.ffn_down_shexp = m.create_tensor(tn(a, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {n_ff_shexp, n_embd}, opt);
}

void create_nextn(murel_model_base& m, murel_layer& l, int il, int64_t n_vocab, int flags) {
    const murel_arch_id a = m.arch;
    const int64_t n_embd = m.hparams.n_embd;
    const int opt = flags | m.TENSOR_FLAG_OPTIONAL;
    // The input is 2 * n_embd wide: it takes two vectors of model width side by side and projects
    // them back to one. enorm and hnorm each fit one such vector.
    l.nextn.eh_proj = m.create_tensor(tn(a, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), {2 * n_embd, n_embd}, flags);
    l.nextn.enorm = m.create_tensor(tn(a, LLM_TENSOR_NEXTN_ENORM, "weight", il), {n_embd}, flags);
    l.nextn.hnorm = m.create_tensor(tn(a, LLM_TENSOR_NEXTN_HNORM, "weight", il), {n_embd}, flags);
    // The block's own embedding, head and final norm may be missing from a file; their pointers
    // must be tested before use.
    l.nextn.embed_tokens = m.create_tensor(tn(a, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il), {n_embd, n_vocab}, opt);
    l.nextn.shared_head_head =
        m.create_tensor(tn(a, LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il), {n_embd, n_vocab}, opt);
    l.nextn.shared_head_norm = m.create_tensor(tn(a, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), {n_embd}, opt);
}

}  // namespace murel_hybrid

// ---- murel_model_qwen35 ----

void murel_model_qwen35::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4);
    murel_hybrid::load_ssm_hparams(ml, hp);
    murel_hybrid::load_recurrent_flags(ml, hp);

    // The loop keys keep the "qwen35" prefix also for derived architectures.
    ml.get_key_u32_by_name("qwen35.loop.start", loop_start, false);
    ml.get_key_u32_by_name("qwen35.loop.length", loop_length, false);
    ml.get_key_u32_by_name("qwen35.loop.depth", loop_depth, false);
    ml.get_key_f32_by_name("qwen35.loop.ortho_epsilon", loop_ortho_eps, false);

    // loop_depth is the number of slots in the file, loop_run_depth the number to run. Both stay 0
    // for a model without a loop, and the environment variable is then not even read.
    loop_run_depth = 0;
    if (loop_depth != 0) {
        // Without a request at most two slots run: a file with 3 slots runs 2, a file with 1 runs
        // 1. The environment can raise this to 3, but a request beyond the file's slots is refused
        // below.
        loop_run_depth = loop_depth <= 2 ? loop_depth : 2;
        if (const uint32_t env = env_loop_depth()) loop_run_depth = env;
        if (loop_run_depth > loop_depth) {
            refuse("This OKTO has fewer loop slots than requested. Install the multi-depth LM OKTO.");
        }
        // Every slot must lie inside the main layers; an empty slot has no boundary.
        const uint64_t end = uint64_t(loop_start) + uint64_t(loop_depth) * loop_length;
        if (loop_length == 0 || end > hp.n_layer()) {
            refuse(murel_format("invalid loop: start %u, length %u and %u slots do not fit the %u main layers",
                                loop_start, loop_length, loop_depth, hp.n_layer()));
        }
        // The initial state gets one column per position of the training context, so this size
        // must not be 0.
        if (hp.n_ctx_train == 0) refuse("invalid loop: the initial state needs a context length above 0");
        // A later slot runs slot 0's weights, so each of its layers must be of the same kind.
        for (uint32_t i = loop_start + loop_length; i < loop_start + loop_depth * loop_length; i++) {
            // Maps a layer to its counterpart in slot 0. With start 8 and length 8, layer 19 maps
            // to 8 + 11 % 8 = 11. With the default period of 4, a length of 6 fails this check
            // when a second slot exists, because the attention layers no longer line up.
            const uint32_t src = loop_start + (i - loop_start) % loop_length;
            if (hp.is_recr(i) != hp.is_recr(src)) {
                refuse(murel_format("invalid loop: layer %u is a %s layer but runs the weights of %s layer %u", i,
                                    hp.is_recr(i) ? "delta-net" : "attention",
                                    hp.is_recr(src) ? "delta-net" : "attention", src));
            }
        }
    }
    // Runs after the flags are filled; the rule that value heads divide evenly into key heads is
    // not applied to this decoder.
    murel_hybrid::check_hybrid_hparams(hp, false);

    // Two model sizes share 24 layers and two share 32, so the width decides between them. An
    // unknown layer count gives 0 and is not an error.
    switch (hp.n_layer()) {
        case 24: type = hp.n_embd == 1024 ? 35 : 44; break;  // 0.8B, 2B
        case 32: type = hp.n_embd == 2560 ? 49 : 54; break;  // 4B, 9B
        case 64: type = 64; break;                           // 27B
        default: type = 0;
    }
}

void murel_model_qwen35::load_arch_tensors(murel_model_loader& loader) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // The context sizes its logits by the hyper-parameter; files without the key give the vocabulary's size.
    if (hparams.n_vocab == 0) hparams.n_vocab = uint32_t(n_vocab);

    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab}, TENSOR_FLAG_OPTIONAL);
    cls_out = create_tensor(tn(arch, LLM_TENSOR_CLS_OUTPUT, "weight"), {n_embd, int64_t(hp.n_embd_out())},
                            TENSOR_FLAG_OPTIONAL);
    cls_out_b = create_tensor(tn(arch, LLM_TENSOR_CLS_OUTPUT, "bias"), {int64_t(hp.n_embd_out())},
                              TENSOR_FLAG_OPTIONAL);
    // Depends on the slots in the file, not on the run depth, so these four tensors are required
    // even when one slot runs.
    if (loop_depth != 0) {
        loop_proj = create_tensor(tn(arch, LLM_TENSOR_LOOP, "projection"), {n_embd, n_embd}, 0);
        loop_scale = create_tensor(tn(arch, LLM_TENSOR_LOOP, "scale"), {n_embd}, 0);
        loop_decay = create_tensor(tn(arch, LLM_TENSOR_LOOP, "decay"), {n_embd}, 0);
        loop_init = create_tensor(tn(arch, LLM_TENSOR_LOOP, "initial_state"), {n_embd, int64_t(hp.n_ctx_train)}, 0);
    }
    // Without a head of its own the model reuses the token embedding as output matrix. The flag
    // marks this as a second use of a tensor already created above.
    if (!output) {
        output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab}, TENSOR_FLAG_DUPLICATE);
    }

    const int main_flags = nextn_tensor_flags(loader, LLM_TENSOR_ATTN_NORM).first;
    // Bounds of the slots after slot 0, end excluded. Start 8, length 8 and depth 3 give 16 to 32;
    // with a depth of 0 or 1 the range is empty.
    const uint32_t shared_begin = loop_start + loop_length;
    const uint32_t shared_end = loop_start + loop_depth * loop_length;
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        if (loop_depth >= 2 && i >= shared_begin && i < shared_end) {
            // Later slots run the weights of slot 0; their memory entries stay their own.
            l = layers[loop_start + (i - loop_start) % loop_length];
            continue;
        }
        const int il = int(i);
        create_layer_norms(*this, l, il, main_flags);
        if (hp.is_recr(i)) {
            create_delta_net(*this, l, il, main_flags);
        } else {
            murel_hybrid::create_gated_attn(*this, l, il, main_flags);
        }
        create_dense_ffn(*this, l, il, main_flags);
    }

    const int nextn_flags = nextn_tensor_flags(loader, LLM_TENSOR_ATTN_NORM).second;
    // The layers past the main ones are built with attention and a dense feed-forward, plus the
    // tensors that join them to the main decoder. They take the second set of flags.
    for (uint32_t i = hp.n_layer(); i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        create_layer_norms(*this, l, il, nextn_flags);
        murel_hybrid::create_gated_attn(*this, l, il, nextn_flags);
        create_dense_ffn(*this, l, il, nextn_flags);
        murel_hybrid::create_nextn(*this, l, il, n_vocab, nextn_flags);
    }
}

// ---- graph pieces ----

ovra_tensor* qwen35_loop_boundary(ovra_context* ctx, ovra_tensor* x, ovra_tensor* inj, ovra_tensor* decay,
                                  float ortho_eps) {
    // Joins two loop slots: the state is damped per component, optionally stripped of its part
    // along inj, and inj is then added.
    ovra_tensor* y = ovra_mul(ctx, x, decay);
    // An epsilon of 0 turns the projection off. With y = (3, 4) and inj = (1, 0), dot is 3 and nrm
    // is about 1, so y becomes about (0, 4) and the result about (1, 4).
    if (ortho_eps > 0.0f) {
        ovra_tensor* dot = ovra_sum_rows(ctx, ovra_mul(ctx, y, inj));
        ovra_tensor* nrm = ovra_sum_rows(ctx, ovra_sqr(ctx, inj));
        // Keeps the divisor above 0 for a token whose injection is all zeros; its coefficient is
        // then 0 and y stays as it was.
        nrm = ovra_scale_bias(ctx, nrm, 1.0f, ortho_eps);
        ovra_tensor* coef = ovra_div(ctx, dot, nrm);
        y = ovra_sub(ctx, y, ovra_mul(ctx, inj, coef));
    }
    return ovra_add(ctx, y, inj);
}

ovra_tensor* qwen35_pad_window(ovra_context* ctx, ovra_tensor* logits_w, int64_t first, int64_t n_vocab) {
    // Widens the window back to the full vocabulary so that row index and token id agree again.
    // With first 2, width 3 and 8 tokens, 2 entries go before and 3 after. Minus infinity gives
    // the outside tokens zero probability in a softmax. A window over the whole vocabulary is
    // returned unchanged.
    const int64_t w = logits_w->ne[0], n_out = logits_w->ne[1];
    ovra_tensor* cur = logits_w;
    if (first > 0) {
        ovra_tensor* pre = ovra_fill(ctx, ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, first, n_out), -INFINITY);
        cur = ovra_concat(ctx, pre, cur, 0);
    }
    const int64_t tail = n_vocab - w - first;
    if (tail > 0) {
        ovra_tensor* post = ovra_fill(ctx, ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, tail, n_out), -INFINITY);
        cur = ovra_concat(ctx, cur, post, 0);
    }
    return cur;
}

ovra_tensor* qwen35_window_logits(const llm_graph_context& g, ovra_tensor* head, ovra_tensor* h, int64_t first,
                                  int64_t width) {
    ovra_context* ctx = g.ctx0;
    const int64_t n_vocab = head->ne[1];
    // The window is a view into the head: one outside it fails the build instead of the process.
    if (first < 0 || width <= 0 || first + width > n_vocab) {
        throw std::runtime_error(murel_format("vocabulary window [%lld, %lld) lies outside the %lld token ids",
                                              (long long)first, (long long)(first + width), (long long)n_vocab));
    }
    // A head whose input dimension was rotated takes the full product; its rows are the window.
    if (g.input_rotations && g.input_rotations->count(head)) {
        ovra_tensor* full = g.build_lora_mm(head, h);
        // The view keeps the row stride of the full result, so its rows are not adjacent in
        // memory; ovra_cont packs them before padding.
        ovra_tensor* rows = ovra_view_2d(ctx, full, width, full->ne[1], full->nb[1], size_t(first) * full->nb[0]);
        return qwen35_pad_window(ctx, ovra_cont(ctx, rows), first, n_vocab);
    }
    // The head stores one column of n_embd weights per token, so the window is a run of columns
    // and needs no copy. Only these tokens are multiplied.
    ovra_tensor* w = ovra_view_2d(ctx, head, head->ne[0], width, head->nb[1], size_t(first) * head->nb[1]);
    ovra_tensor* cur = ovra_mul_mat(ctx, w, h);
    // Tag, scale and adapters are looked up by the head itself, since the view is a new tensor
    // made for this graph.
    g.model.tag_matmul_result(cur, head);
    // The same scale and adapters as the full product, restricted to the window rows.
    if (ovra_tensor* s = g.model.get_weight_scale(head)) {
        // A scale with one entry per token is cut to the same window; one of another size, such as
        // a single value, is applied as it is.
        if (ovra_nelements(s) == n_vocab) s = ovra_view_1d(ctx, s, width, size_t(first) * s->nb[0]);
        cur = ovra_mul(ctx, cur, s);
    }
    if (g.loras) {
        for (const auto& kv : *g.loras) {
            murel_adapter_lora_weight* lw = kv.first->get_weight(head);
            if (lw == nullptr) continue;
            const float scale = lw->get_scale(kv.first->alpha, kv.second);
            // Only the b factor has the vocabulary dimension, so only it is cut; a acts on the
            // hidden state and is used whole. Multiplying a by h first keeps the intermediate
            // result at the adapter's rank.
            ovra_tensor* b = ovra_view_2d(ctx, lw->b, lw->b->ne[0], width, lw->b->nb[1], size_t(first) * lw->b->nb[1]);
            ovra_tensor* ab = ovra_mul_mat(ctx, b, ovra_mul_mat(ctx, lw->a, h));
            cur = ovra_add(ctx, cur, ovra_scale(ctx, ab, scale));
        }
    }
    return qwen35_pad_window(ctx, cur, first, n_vocab);
}

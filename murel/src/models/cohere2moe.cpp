// Cohere2-MoE: the cohere2 parallel block with dense leading layers, routed
// experts and halved shared experts, a norm kind chosen by the epsilon keys,
// and one next-token block.
#include "archs-ag.h"
#include "archs-mq3.h"
#include "models.h"

using namespace murel_mq;

namespace {

// RMS norms when the file holds a non-zero RMS epsilon, else layer norms.
llm_norm_type norm_kind(const murel_hparams& hp) { return hp.f_norm_rms_eps != 0.0f ? LLM_NORM_RMS : LLM_NORM; }

}  // namespace

// Loads a parallel-block model with dense and routed layers and builds one of two graphs from it:
// the main decoder or a single next-token step. The hparams step settles the norm kind, gating
// function, window layers and RoPE pattern, which the tensor and graph steps then rely on. Layers
// below n_layer() form the main stack, and any after them are next-token blocks. Both graphs use
// the shared parallel block and logits step, so a change there affects both.
void murel_model_cohere2moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    const bool ln = ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    const bool rms = ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false);
    // Either key will do, but a file with neither is refused. When both hold usable values, the
    // RMS norm wins, because norm_kind looks only at the RMS epsilon.
    if (!ln && !rms) throw std::runtime_error("missing Cohere2 MoE norm epsilon");
    // norm_kind reads this field as a switch, so an absent key must leave exactly 0.
    if (!rms) hp.f_norm_rms_eps = 0.0f;
    // An RMS epsilon stored as 0 selects layer norms, whose epsilon must then be usable.
    if (norm_kind(hp) == LLM_NORM_RMS) {
        require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    } else {
        require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    }
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_f32(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    // An absent key and a stored 0 both end up as sigmoid below, 1 to 4 pass through, and 5 is
    // refused.
    if (gating > 4) refuse(*this, murel_format("expert gating function must be 1 to 4, got %u", gating));
    hp.expert_gating_func = gating == 0 ? int32_t(LLM_EXPERT_GATING_FUNC_SIGMOID) : int32_t(gating);
    check_gating(*this);
    // Has to run before the loop below, which reads the window flags it sets.
    murel_ag::load_cohere_window(*this, ml, true);
    // Full-attention routed layers have no RoPE.
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        // RoPE stays on for window layers, leading dense layers and next-token blocks. With one
        // dense layer, a full-attention layer 3 gets none, while layer 0 rotates even if it has no
        // window.
        hp.rope_pattern[il] = hp.swa_layers[il] || il < hp.n_layer_dense_lead || il >= hp.n_layer();
    }
    check_heads(*this, false);
    check_head_sizes(*this, true);
    type = hp.n_layer() == 49 ? size_label("30B.A3B") : 0;
}

void murel_model_cohere2moe::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0), gqa = hp.n_embd_v_gqa(0);
    const int64_t E = hp.n_expert, n_ff = hp.n_ff(0), V = n_vocab(*this);
    // Expert width falls back to the dense width when layer 0 has none. The value from layer 0
    // serves for all layers.
    const int64_t W = hp.n_ff_exp(0) != 0 ? hp.n_ff_exp(0) : n_ff;
    // Without an explicit width, the shared experts are sized as one wide network: W 1024 and 2
    // shared experts give 2048.
    const int64_t S = hp.n_ff_shexp != 0 ? hp.n_ff_shexp : W * hp.n_expert_shared;
    create_embd_and_head(*this, true);
    check_experts(*this, " for Cohere2Moe");
    // The first flag set is for main layers and the second for next-token blocks, so the two
    // groups can differ in how their tensors are requested.
    const auto flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const bool nextn = i >= hp.n_layer();
        const int F = nextn ? flags.second : flags.first;
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, F);
        create_qkv_out(*this, l, il, n_q, gqa, gqa, F);
        // Next-token blocks take the routed branch even if the dense count reaches past the main
        // stack.
        if (!nextn && i < hp.n_layer_dense_lead) {
            l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, F);
            l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, F);
            l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, F);
        } else {
            l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, E}, F);
            // All experts sit in one tensor, with the expert index as the last dimension.
            l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {W, n_embd, E}, F);
            create_tensor_gate_up_exps(l, il, n_embd, W, E, F);
            // With a count of 0 the shared pointers stay unset, and parallel_block then skips the
            // averaging.
            if (hp.n_expert_shared > 0) {
                l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, S}, F);
                l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {S, n_embd}, F);
                l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, S}, F);
            }
        }
        if (nextn) murel_hybrid::create_nextn(*this, l, il, V, F);
    }
}

struct murel_model_cohere2moe::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // Guards the main graph only; the next-token graph makes its own checks.
        require_main_layers(static_cast<const murel_model_base&>(model));
        murel_ag::parallel_decoder(*this, norm_kind(hparams), true);
    }
};

// One step of the next-token block over the hidden state each token continues from.
struct murel_model_cohere2moe::graph_mtp : llm_graph_context {
    explicit graph_mtp(const llm_graph_params& params) : llm_graph_context(params) {
        const auto require = [](bool ok, const char* what) {
            if (!ok) throw std::runtime_error(what);
        };
        // These checks run before any node is built, so a model without a usable block fails with
        // a named cause instead of putting a null tensor into the graph.
        require(n_layer_nextn > 0, "COHERE2MOE MTP requires n_layer_nextn > 0");
        require(n_layer_nextn == 1, "COHERE2MOE MTP currently only supports a single MTP block");
        // The next-token block is stored right after the main stack: with 49 main layers its index
        // is 49.
        const int il = int(n_layer);
        const murel_layer& l = model.layers[size_t(il)];
        require(l.nextn.eh_proj != nullptr, "MTP block missing nextn.eh_proj");
        require(l.nextn.enorm != nullptr, "MTP block missing nextn.enorm");
        require(l.nextn.hnorm != nullptr, "MTP block missing nextn.hnorm");
        require(l.ffn_gate_inp != nullptr, "MTP block missing ffn_gate_inp");
        // The block may bring its own final norm and output head; for each one it lacks, the main
        // model's is used.
        ovra_tensor* head_norm = l.nextn.shared_head_norm ? l.nextn.shared_head_norm : model.output_norm;
        require(head_norm != nullptr, "COHERE2MOE MTP: missing both nextn.shared_head_norm and output_norm");
        ovra_tensor* head = l.nextn.shared_head_head ? l.nextn.shared_head_head : model.output;
        ovra_tensor* head_s = l.nextn.shared_head_head ? l.nextn.shared_head_head_s : nullptr;
        require(head != nullptr, "COHERE2MOE MTP: missing LM head (nextn.shared_head_head or model.output)");
        require(!ubatch.is_mixed(), "mixed token/embd ubatch is not supported here");
        const llm_norm_type norm = norm_kind(hparams);

        ovra_tensor* h = nullptr;
        // Returns the token embeddings and sets h to the hidden states through the pointer. The
        // block's own embedding table is preferred over the main one.
        ovra_tensor* tok = build_inp_mtp(l.nextn.embed_tokens ? l.nextn.embed_tokens : model.tok_embd, n_embd, il, &h);
        ovra_tensor* inp_pos = build_inp_pos();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        murel_ag::par_attn inp;
        inp.iswa = build_inp_attn_kv_iswa();

        // Joins token embedding and hidden state into the block's input. x is also the residual
        // added after the block, so it is kept apart from its normed form.
        ovra_tensor* x = build_mtp_eh_proj(l, tok, h, il, norm);
        ovra_tensor* cur = build_norm(x, l.attn_norm, nullptr, norm, il);
        cb(cur, "mtp_attn_norm", il);
        // Null rows keep every position, unlike the last layer of the main stack, because the
        // hidden states exported below cover all tokens.
        const auto block = murel_ag::parallel_block(*this, cur, inp_pos, inp, nullptr, il, "mtp_");
        cur = ovra_add(ctx0, ovra_add(ctx0, block.second, x), block.first);
        cb(cur, "mtp_post_ffn", il);
        cur = build_norm(cur, head_norm, nullptr, norm, -1);
        cb(cur, "h_nextn", -1);
        // Exported after the norm but before the row selection: a batch of 8 tokens with 2 outputs
        // stores 8 hidden rows and computes 2 rows of logits.
        res->t_h_nextn = cur;
        cur = ovra_get_rows(ctx0, cur, inp_out_ids);
        cb(cur, "mtp_shared_head_norm", il);
        murel_ag::scaled_logits(*this, head, head_s, cur);
    }
};

void murel_model_cohere2moe::build_arch_graph(const llm_graph_params& params) const {
    // The graph type picks the step; every type other than MTP builds the main decoder.
    if (params.gtype == LLM_GRAPH_TYPE_MTP) return build_graph_with<graph_mtp>(params);
    build_graph_with<graph>(params);
}

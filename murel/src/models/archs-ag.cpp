// Load steps and checks the architectures from A to G share.
#include "archs-ag.h"
#include "models.h"

using namespace murel_mq;

namespace murel_ag {

// Gathers the checks and tensor creation that several decoders share. The hyperparameter loaders
// read a norm epsilon and validate the head layout, and the tensor loaders rely on those values
// for their shapes, so they have to run afterwards. Tensor pointers land in the model and its
// layer records, where optional ones may stay null. The position check works apart from loading:
// it scans a micro-batch and reports the first position outside a learned table.
bool positions_fit(const murel_ubatch& ubatch, int64_t n_rows, std::string& why) {
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        const murel_pos p = ubatch.pos[i];
        // Rows count from zero: a table of 1024 rows takes positions 0 to 1023, and 1024 is
        // refused. An empty micro-batch passes, and why is written only on refusal.
        if (p < 0 || p >= n_rows) {
            why = murel_format("position %d has no row in the learned position table of %lld rows", int(p),
                               (long long)n_rows);
            return false;
        }
    }
    return true;
}

// Reads the epsilon before checking it, then validates the heads with the query width fixed to
// n_embd, a choice the RMS variant leaves to its caller.
void load_ln_hparams(murel_model_base& m, murel_model_loader& ml, bool rot_is_head) {
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, m.hparams.f_norm_eps);
    require_eps(m, m.hparams.f_norm_eps, "the layer norm epsilon");
    check_heads(m, true);
    check_head_sizes(m, rot_is_head);
}

void load_rms_hparams(murel_model_base& m, murel_model_loader& ml, bool q_is_n_embd, bool rot_is_head) {
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, m.hparams.f_norm_rms_eps);
    require_eps(m, m.hparams.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(m, q_is_n_embd);
    check_head_sizes(m, rot_is_head);
}

// Creates both layouts in one loop, with glm4 switching the extra tensors on. The query width is
// head size times head count, so it need not equal n_embd.
void load_glm_tensors(murel_model_base& m, bool glm4) {
    const murel_hparams& hp = m.hparams;
    const murel_arch_id arch = m.arch;
    const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0), V = n_vocab(m);
    const int64_t n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    create_embd_and_head(m, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = m.layers[i];
        const int il = int(i);
        // Layers from n_layer() up to n_layer_all are the trailing next-token ones. With 46 layers
        // of which 1 is trailing, only index 45 gets the unused flag, and it goes on all of that
        // layer's tensors.
        const bool nextn = glm4 && i >= hp.n_layer();
        const int F = nextn ? m.TENSOR_FLAG_UNUSED : 0;
        l.attn_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, F);
        m.create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), F);
        l.wo = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {glm4 ? n_q : n_embd, n_embd}, F);
        if (glm4) {
            l.attn_post_norm = m.create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, F);
        }
        l.ffn_norm = m.create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, F);
        if (glm4) {
            l.ffn_down = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, F);
            // The up projection yields gate and value halves in one matrix, hence twice n_ff,
            // while the down projection takes n_ff because the halves are multiplied together.
            l.ffn_up = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, 2 * n_ff}, F);
            l.ffn_post_norm = m.create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, F);
        } else {
            l.ffn_up = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, 2 * n_ff}, F);
            l.ffn_down = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, F);
        }
        if (nextn) murel_hybrid::create_nextn(m, l, il, V, F);
        if (glm4) {
            // The null checks keep a tensor that was not created from becoming a key in the hint
            // table.
            if (l.wo) m.precision_hints[l.wo] = 15;
            if (l.ffn_down) m.precision_hints[l.ffn_down] = 15;
        }
    }
}

// Call it once per layer, with layer 0 included: that call claims the tensor without the duplicate
// flag, and later layers refer to it again. The table is optional and holds one entry per rotated
// pair, so 64 for a rotation size of 128.
void create_rope_factors(murel_model_base& m, murel_layer& l, int il) {
    const int64_t n = m.hparams.n_rot(0) / 2;
    const int flags = m.TENSOR_FLAG_OPTIONAL | (il == 0 ? 0 : m.TENSOR_FLAG_DUPLICATE);
    if (m.hparams.rope_scaling_type_train == MUREL_ROPE_SCALING_TYPE_LONGROPE) {
        create_phi_rope_factors(m, l, il, n);
    } else {
        l.rope_freqs = m.create_tensor(tn(m.arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {n}, flags);
    }
}

// Creates model-level tensors first, then the layers. Norms, projections and their biases are
// required here; the options decide which embedding, head and QKV forms are accepted.
void load_classic_tensors(murel_model_base& m, const classic_opts& o) {
    const murel_hparams& hp = m.hparams;
    const murel_arch_id arch = m.arch;
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0), n_ff = hp.n_ff(0), V = n_vocab(m);
    const int opt = m.TENSOR_FLAG_OPTIONAL;
    m.tok_embd = m.create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, o.embd_from_head ? opt : 0);
    // Reached with a null embedding only when embd_from_head made it optional. The head matrix
    // then fills both roles, flagged as a duplicate because it is created again below as the
    // output.
    if (!m.tok_embd) {
        m.tok_embd = m.create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, m.TENSOR_FLAG_DUPLICATE);
    }
    if (o.pos_table) {
        const int64_t rows = hp.n_ctx_train;
        m.pos_embd = m.create_tensor(tn(arch, LLM_TENSOR_POSITION_EMBD, "weight"), {n_embd, rows}, 0);
    }
    if (o.inp_norm) {
        // The tensor table files the plain embedding-norm id under the layers;
        // this id names the same model-level tensor.
        m.tok_norm = m.create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "weight"), {n_embd}, 0);
        m.tok_norm_b = m.create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "bias"), {n_embd}, 0);
    }
    m.output_norm = m.create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    m.output_norm_b = m.create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {n_embd}, 0);
    m.output = m.create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, o.head_optional ? opt : 0);
    // The tied head is made after the token embedding exists, since that is the matrix it reuses.
    if (!m.output) create_tied_head(m);
    if (o.output_bias) m.output_b = m.create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "bias"), {V}, opt);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = m.layers[i];
        const int il = int(i);
        l.attn_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_norm_b = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {n_embd}, 0);
        if (o.qkv_group) {
            m.create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        } else {
            // The fused matrix holds Q at n_embd, then K and V at gqa each: 4096 with a gqa of 512
            // gives 5120 outputs. This form requires the fused tensor, whereas the group call
            // above also takes separate ones.
            l.wqkv = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, n_embd + 2 * gqa}, 0);
            l.bqkv = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "bias", il), {n_embd + 2 * gqa}, 0);
        }
        l.wo = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.bo = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, 0);
        l.ffn_norm = m.create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_norm_b = m.create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "bias", il), {n_embd}, 0);
        l.ffn_down = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_down_b = m.create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, 0);
        l.ffn_up = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up_b = m.create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, 0);
    }
}

}  // namespace murel_ag

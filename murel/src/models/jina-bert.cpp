// The jina-bert-v2 and jina-bert-v3 loaders. Both run the BERT-family encoder
// graph: v2 with ALiBi, optional Q/K norms and a separate or fused GELU gate,
// v3 with RoPE and an ungated GELU block.
#include "archs-jz.h"

using namespace murel_mq;

namespace {

// The encoder's layer norms and its whole-width query split into heads.
void load_jina_hparams(murel_model_base& m, murel_model_loader& ml) {
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, m.hparams.f_norm_eps);
    // An epsilon that fails this check stops the load before the head checks run.
    require_eps(m, m.hparams.f_norm_eps, "the layer norm epsilon");
    check_heads(m, true);
    check_head_sizes(m, false);
}

// Both loaders call this before creating a tensor, because the token type count becomes the second
// dimension of the type table. A count of 0 would describe an empty table.
void require_token_types(const murel_model_base& m) {
    if (m.vocab.n_token_types() == 0) throw std::runtime_error(m.arch_name() + " model needs to define token type count");
}

}  // namespace

void murel_model_jina_bert_v2::load_arch_hparams(murel_model_loader& ml) {
    load_jina_hparams(*this, ml);
    // The bias limit is a constant here rather than a value from the model file, so v2 models
    // share the same ALiBi range. It is set after the common checks, which do not depend on it.
    hparams.f_max_alibi_bias = 8.0f;
    // The layer count alone picks the label. A count other than 4 or 12 gives 0 and does not stop
    // the load.
    type = hparams.n_layer() == 4 ? size_label("33M") : hparams.n_layer() == 12 ? size_label("137M") : 0;
}

void murel_model_jina_bert_v2::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    // The encoder adds row 0 of the type table to every token.
    require_token_types(*this);
    // The K/V width and feed-forward width are read for layer 0 and reused for each layer below,
    // so the shapes assume that layers do not differ in size.
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0), n_ff = hp.n_ff(0);
    const int opt = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    type_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_TYPES, "weight"), {n_embd, int64_t(vocab.n_token_types())}, 0);
    tok_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "weight"), {n_embd}, 0);
    tok_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "bias"), {n_embd}, 0);
    // The classifier maps an embedding to a single score. It is optional, so a model without this
    // head still loads.
    cls = create_tensor(tn(arch, LLM_TENSOR_CLS, "weight"), {n_embd, 1}, opt);
    cls_b = create_tensor(tn(arch, LLM_TENSOR_CLS, "bias"), {1}, opt);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // The query is n_embd wide, while K and V take the grouped width gqa, which is smaller
        // when several query heads share a K/V head.
        create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        // The norm vectors span the full embedding width, not one head. Weight and bias are looked
        // up separately, so either may be absent on its own.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {n_embd}, opt);
        l.attn_q_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "bias", il), {n_embd}, opt);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {n_embd}, opt);
        l.attn_k_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "bias", il), {n_embd}, opt);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, 0);
        l.attn_out_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il), {n_embd}, 0);
        l.attn_out_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", il), {n_embd}, 0);
        l.attn_norm_2 = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM_2, "weight", il), {n_embd}, opt);
        l.attn_norm_2_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM_2, "bias", il), {n_embd}, opt);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, opt);
        const std::string up = tn(arch, LLM_TENSOR_FFN_UP, "weight", il).str();
        // The stored shape is read before the tensor is created, because the width tells the two
        // gate layouts apart. With n_ff = 3072, a stored width of 3072 is a plain up projection
        // and 6144 holds gate and up together, while 4000 is refused. If the tensor is absent, the
        // width falls back to n_ff and the creation below deals with the missing tensor.
        const ovra_tensor* stored = ml.get_tensor_meta(up);
        const int64_t w_up = stored ? stored->ne[1] : n_ff;
        if (w_up != n_ff && w_up != 2 * n_ff) {
            refuse(*this, murel_format("n_ffn_up == n_ff || n_ffn_up == n_ff * 2 does not hold (%lld, %lld)",
                                       (long long)w_up, (long long)n_ff));
        }
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, w_up}, 0);
        // The bias must follow w_up, not n_ff, or a fused layer's bias would be declared at half
        // its size.
        l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {w_up}, opt);
        // The input is n_ff wide in both layouts, since multiplying the two halves of a fused
        // projection leaves n_ff values.
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, 0);
        l.layer_out_norm = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il), {n_embd}, 0);
        l.layer_out_norm_b = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", il), {n_embd}, 0);
    }
}

void murel_model_jina_bert_v3::load_arch_hparams(murel_model_loader& ml) {
    // Position comes from RoPE here, so no ALiBi limit is set as it is for v2.
    load_jina_hparams(*this, ml);
    type = hparams.n_layer() == 24 ? size_label("558M") : 0;
}

void murel_model_jina_bert_v3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // A zero count is rejected even if the file has no type table, although the table itself is
    // optional in this loader.
    require_token_types(*this);
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0), n_ff = hp.n_ff(0);
    const int opt = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab(*this)}, 0);
    type_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_TYPES, "weight"), {n_embd, int64_t(vocab.n_token_types())}, opt);
    tok_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "weight"), {n_embd}, 0);
    tok_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "bias"), {n_embd}, 0);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        create_tensor_qkv(l, il, n_embd, n_embd, gqa, gqa, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, 0);
        // This bias and the feed-forward down bias are optional here but required by the v2
        // loader, so the two lists cannot simply be merged.
        l.bo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "bias", il), {n_embd}, opt);
        l.attn_out_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il), {n_embd}, 0);
        l.attn_out_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_NORM, "bias", il), {n_embd}, 0);
        // With no gate there is no double-width form to detect, so the width is n_ff and the
        // stored shape need not be inspected first.
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, 0);
        l.ffn_up_b = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "bias", il), {n_ff}, opt);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, 0);
        l.ffn_down_b = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "bias", il), {n_embd}, opt);
        l.layer_out_norm = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il), {n_embd}, 0);
        l.layer_out_norm_b = create_tensor(tn(arch, LLM_TENSOR_LAYER_OUTPUT_NORM, "bias", il), {n_embd}, 0);
    }
}

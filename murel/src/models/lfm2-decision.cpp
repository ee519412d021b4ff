// The lfm2 decision model: a bidirectional short-convolution trunk over the
// micro-batch, then three passes of decision blocks that score every output
// row once per question type.
#include "archs-mq3.h"
#include "graph-helpers.h"
#include "lfm-base.h"

#include <cmath>
#include <vector>

using namespace murel_mq;

// Writes one row of the mask per query: 0 where it may attend to a key and minus infinity where it
// may not, so that softmax gives the blocked keys no weight. Both mask instances of the decision
// graph are filled here and differ only in isolate_kinds.
void llm_graph_input_attn_media::set_input(const murel_ubatch* ubatch) {
    const murel_ubatch& ub = *ubatch;
    ovra_tensor* m = self_kq_mask;
    // The loops write straight through m->data, which needs memory the CPU can address.
    if (!ovra_backend_buffer_is_host(m->buffer)) OVRA_ABORT("ovra_backend_buffer_is_host(self_attn_mask.raw->buffer)");
    // n_kv can be larger than n because build_media_input rounds the key count up. The extra
    // columns stand for no token.
    const int64_t n = ub.n_tokens, n_kv = m->ne[0];
    std::vector<bool> media(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; i++) media[size_t(i)] = murel_ubatch_is_media(ub, uint32_t(i));
    auto allowed = [&](int64_t i, int64_t j) {
        // The test of j has to come first: a padding column has no entry in seq_id, and the short
        // circuit keeps it from being read.
        if (j >= n || ub.seq_id[i][0] != ub.seq_id[j][0]) return false;
        // For one media row and one text row of the same sequence, the shared mask lets the text
        // query see the media key but not the reverse. With isolate_kinds neither sees the other.
        // A row always sees itself.
        return isolate_kinds ? media[size_t(i)] == media[size_t(j)] : !(media[size_t(i)] && !media[size_t(j)]);
    };
    const bool f16 = m->type == OVRA_TYPE_F16;
    const uint16_t zero16 = ovra_fp32_to_fp16(0.0f), ninf16 = ovra_fp32_to_fp16(-INFINITY);
    for (int64_t i = 0; i < m->ne[1]; i++) {
        for (int64_t j = 0; j < n_kv; j++) {
            // Checking i < n before calling allowed keeps rows of the mask past the last token
            // from reading beyond the batch arrays; they are filled as fully blocked.
            const bool ok = i < n && allowed(i, j);
            const size_t at = size_t(i * n_kv + j);
            if (f16) {
                static_cast<uint16_t*>(m->data)[at] = ok ? zero16 : ninf16;
            } else {
                static_cast<float*>(m->data)[at] = ok ? 0.0f : -INFINITY;
            }
        }
    }
}

// Runs after the sliding-window key and the shared hyperparameters have been read, because the
// checks on n_swa and n_shortconv_l_cache depend on them.
void murel_model_lfm2::load_decision_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    require_eps(*this, hp.f_norm_eps, "the decision head's layer norm epsilon");
    // One output value for each of the three question types.
    hp.n_embd_out_impl = 3;
    // build_centred_conv has one tap for the row before, one for the row itself and one for the
    // row after, so no other kernel length fits it.
    if (hp.n_shortconv_l_cache != 3) {
        refuse(*this,
               murel_format("hparams.n_shortconv_l_cache == 3 does not hold (l_cache %u)", hp.n_shortconv_l_cache));
    }
    // The decision graph fills the full mask only: window layers would attend unmasked.
    if (hp.n_swa != 0) refuse(*this, "a decision model cannot have sliding-window attention layers");
    // The head width of layer 0 stands for all decision layers, just as the graph uses a single
    // n_embd_head_v throughout.
    const int64_t d = hp.n_embd_head_v(0);
    // The decision blocks are the last n_layer_decision layers. load_arch_hparams has already
    // refused a count that reaches n_layer, so the subtraction cannot wrap.
    for (uint32_t il = hp.n_layer() - hp.n_layer_decision; il < hp.n_layer(); il++) {
        const uint32_t h = hp.n_head(il), g = hp.n_head_kv(il);
        // The zero tests come before h % g to avoid a division by zero. Since heads and KV heads
        // must both fill the width, they have to be equal: a width of 1024 with heads of 64 needs
        // 16 of each. This matches the joint projection, which gives q, k and v n values each.
        if (h == 0 || g == 0 || h % g != 0 || int64_t(h) * d != hp.n_embd || int64_t(g) * d != hp.n_embd) {
            refuse(*this, murel_format("decision layer %u: %u heads over %u KV heads of %lld do not fill the width %u",
                                       il, h, g, (long long)d, hp.n_embd));
        }
    }
}

void murel_model_lfm2::load_decision_tensors() {
    const murel_hparams& hp = hparams;
    // The count has to agree with the three rows of type_embd created below.
    if (vocab.n_token_types() != 3) refuse(*this, "decision model must have one token type per question type");
    const int64_t n = hp.n_embd;
    for (uint32_t i = hp.n_layer() - hp.n_layer_decision; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const int64_t F = hp.n_ff(i);
        auto t = [&](murel_tensor_id id, const char* suffix, std::initializer_list<int64_t> ne) {
            return create_tensor(tn(arch, id, suffix, il), ne, 0);
        };
        // Unlike the trunk layers, these blocks have biases on their norms and projections, and
        // their feed-forward has no gate tensor.
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, "weight", {n});
        l.attn_norm_b = t(LLM_TENSOR_ATTN_NORM, "bias", {n});
        // Queries, keys and values share one matrix, hence 3 * n outputs.
        l.wqkv = t(LLM_TENSOR_ATTN_QKV, "weight", {n, 3 * n});
        l.bqkv = t(LLM_TENSOR_ATTN_QKV, "bias", {3 * n});
        l.wo = t(LLM_TENSOR_ATTN_OUTPUT, "weight", {n, n});
        l.bo = t(LLM_TENSOR_ATTN_OUTPUT, "bias", {n});
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, "weight", {n});
        l.ffn_norm_b = t(LLM_TENSOR_FFN_NORM, "bias", {n});
        l.ffn_up = t(LLM_TENSOR_FFN_UP, "weight", {n, F});
        l.ffn_up_b = t(LLM_TENSOR_FFN_UP, "bias", {F});
        l.ffn_down = t(LLM_TENSOR_FFN_DOWN, "weight", {F, n});
        l.ffn_down_b = t(LLM_TENSOR_FFN_DOWN, "bias", {n});
    }
    auto m = [&](murel_tensor_id id, const char* suffix, std::initializer_list<int64_t> ne) {
        return create_tensor(tn(arch, id, suffix), ne, 0);
    };
    type_embd = m(LLM_TENSOR_TOKEN_TYPES, "weight", {n, 3});
    cls_norm = m(LLM_TENSOR_CLS_NORM, "weight", {n});
    cls_norm_b = m(LLM_TENSOR_CLS_NORM, "bias", {n});
    cls = m(LLM_TENSOR_CLS, "weight", {n, n});
    cls_b = m(LLM_TENSOR_CLS, "bias", {n});
    // Maps a row to a single score. The three scores of a row come from running the decision
    // blocks once for each question type, not from a wider output.
    cls_out = m(LLM_TENSOR_CLS_OUTPUT, "weight", {n, 1});
    cls_out_b = m(LLM_TENSOR_CLS_OUTPUT, "bias", {1});
}

struct murel_model_lfm2::graph_decision : llm_graph_context {
    explicit graph_decision(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        // Layers from n_trunk on belong to the decision head, which gets this index as its start.
        const int n_trunk = n_layer - int(hparams.n_layer_decision);
        const float kq_scale = 1.0f / std::sqrt(float(d));
        check_decision_request(*this);
        ovra_tensor* inpL = build_inp_embd(model.tok_embd, 1.0f);
        cb(inpL, "model.embed_tokens", -1);
        ovra_tensor* inp_pos = build_inp_pos();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        // The trunk attends with media[0], where text rows see media rows. The head gets media[1],
        // which keeps the two kinds apart.
        llm_graph_input_attn_media* media[2] = {build_media_input(false), build_media_input(true)};
        // One row back is enough for a kernel of 3, and the media-aware setting keeps a media row
        // from taking the text row after it as a neighbour.
        auto conv = std::make_unique<llm_graph_input_conv_mask>(1, true);
        conv->back_mask = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, n_tokens, 1);
        ovra_set_input(conv->back_mask);
        // prev_mask is the same data as back_mask in another shape, so set_input fills it by
        // writing back_mask. The shape [1, n_tokens] lets one value cover all channels of a row.
        conv->prev_mask = ovra_reshape_2d(ctx0, conv->back_mask, 1, n_tokens);
        conv->next_mask = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, 1, n_tokens);
        ovra_set_input(conv->next_mask);
        // The unique_ptr is moved into the result, so the loop must use the pointer that add_input
        // returns.
        auto* masks = static_cast<llm_graph_input_conv_mask*>(res->add_input(std::move(conv)));

        for (int il = 0; il < n_trunk; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t u = uint32_t(il);
            ovra_tensor* h = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "model.layers.{}.operator_norm", il);
            ovra_tensor* cur = nullptr;
            if (hparams.is_recr(u)) {
                cur = build_centred_conv(h, masks, il);
            } else {
                llm_qkv qkv = build_qkv(l, h, d, n_head, hparams.n_head_kv(u), il);
                // The norm is applied before the rotation, on each head by itself.
                ovra_tensor* q = build_rope(build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il), inp_pos, il);
                ovra_tensor* k = build_rope(build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il), inp_pos, il);
                cur = build_attn_no_cache(media[0], l.wo, nullptr, l.wo_s, q, k, qkv.v, nullptr, nullptr, nullptr,
                                          kq_scale, il);
                cb(cur, "model.layers.{}.self_attn.out_proj", il);
            }
            ovra_tensor* r = ovra_add(ctx0, cur, inpL);
            ovra_tensor* f = build_norm(r, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            f = build_ffn(f, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down, nullptr,
                          l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            inpL = ovra_add(ctx0, r, f);
            cb(inpL, "l_out", il);
        }
        ovra_tensor* cur = build_norm(inpL, model.tok_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The output ids are handed to the head instead of cutting rows in the trunk, so the
        // trunk's result still covers every token.
        res->t_embd = build_decision_head(*this, cur, media[1], inp_out_ids, n_trunk, kq_scale, true);
        ovra_build_forward_expand(gf, res->t_embd);
    }

    llm_graph_input_attn_media* build_media_input(bool isolate) const {
        auto inp = std::make_unique<llm_graph_input_attn_media>(hparams, cparams, isolate);
        // 300 tokens give 512 key columns, while 256 tokens stay at 256.
        const int64_t n_kv = (n_tokens + 255) / 256 * 256;  // the key padding of the attention kernels
        // Flash attention takes the mask in half precision. set_input checks the tensor's type and
        // writes either form.
        inp->self_kq_mask = ovra_new_tensor_4d(ctx0, cparams.flash_attn ? OVRA_TYPE_F16 : OVRA_TYPE_F32, n_kv,
                                               n_tokens, 1, 1);
        ovra_set_input(inp->self_kq_mask);
        return static_cast<llm_graph_input_attn_media*>(res->add_input(std::move(inp)));
    }

    // Kernel 3 centred on each row, each neighbour taken only where the masks allow it.
    ovra_tensor* build_centred_conv(ovra_tensor* h, llm_graph_input_conv_mask* masks, int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        OVRA_ASSERT(hparams.n_shortconv_l_cache == 3);
        ovra_tensor* m = build_lora_mm(l.shortconv_in_proj, h);
        cb(m, "model.layers.{}.conv.in_proj", il);
        const size_t es = ovra_element_size(m);
        auto part = [&](int64_t k) {
            return ovra_view_2d(ctx0, m, n_embd, n_tokens, m->nb[1], size_t(k * n_embd) * es);
        };
        ovra_tensor* bx = ovra_mul(ctx0, part(0), part(2));
        // One zero row is added at each end, so row j of P is row j - 1 of bx. A view from row 0
        // then gives each token its predecessor, and a view from row 2 its successor, with zeros
        // past the ends of the batch.
        ovra_tensor* P = ovra_pad_ext(ctx0, bx, 0, 0, 1, 1, 0, 0, 0, 0);
        ovra_tensor* prev = ovra_view_2d(ctx0, P, n_embd, n_tokens, P->nb[1], 0);
        ovra_tensor* next = ovra_view_2d(ctx0, P, n_embd, n_tokens, P->nb[1], 2 * P->nb[1]);
        ovra_tensor* taps = ovra_cont(ctx0, ovra_transpose(ctx0, l.shortconv_conv));  // [n_embd, 3]
        auto tap = [&](int64_t j) { return ovra_view_1d(ctx0, taps, n_embd, size_t(j) * taps->nb[1]); };
        ovra_tensor* conv = ovra_mul(ctx0, bx, tap(1));
        // The padding covers only the ends of the batch. The masks clear neighbours inside it that
        // belong to another sequence or do not follow on in position.
        conv = ovra_add(ctx0, conv, ovra_mul(ctx0, ovra_mul(ctx0, prev, tap(0)), masks->prev_mask));
        conv = ovra_add(ctx0, conv, ovra_mul(ctx0, ovra_mul(ctx0, next, tap(2)), masks->next_mask));
        cb(conv, "model.layers.{}.conv.conv", il);
        ovra_tensor* out = build_lora_mm(l.shortconv_out_proj, ovra_mul(ctx0, conv, part(1)));
        cb(out, "model.layers.{}.conv.out_proj", il);
        return out;
    }
};

void murel_model_lfm2::build_arch_decision_graph(const llm_graph_params& params) const {
    build_graph_with<graph_decision>(params);
}

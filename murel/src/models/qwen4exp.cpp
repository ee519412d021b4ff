// The hybrid decoder over hyper-connection streams: hyper-parameters and tensors.
#include "archs-jz4.h"
#include "archs-mq.h"
#include "models.h"

#include "murel-impl.h"

#include <algorithm>
#include <array>
#include <stdexcept>

using murel_mq::refuse;
using murel_mq::tn;

namespace {

// Turns model-file metadata into checked hyper-parameters, then creates the tensors whose shapes
// follow from them. load_arch_hparams has to run first, because load_arch_tensors takes its
// dimensions and layer kinds from the values stored there. A layer is either a recurrent delta-net
// layer or a gated attention layer with an indexer, and both kinds get two hyper-connection sites
// and an expert block. One recurrent layer may also carry the n-gram embedding group; a nonzero
// ple_ngram_heads records its presence, and tensor creation and accepts_ubatch both test that
// field.
void require_positive(murel_model_loader& ml, murel_meta_key kid, uint32_t v) {
    if (v == 0) {
        throw std::runtime_error(murel_format("%s must be greater than zero, got %u", ml.key_format(kid).c_str(), v));
    }
}

// The largest int32 value, since embedding rows are addressed with int32 indices.
constexpr uint64_t ROW_MAX = 2147483647;

// The per-layer n-gram embedding group, read when its layer list is present and not empty.
void load_ple_hparams(murel_model_loader& ml, murel_hparams& hp) {
    std::vector<uint32_t> layers;
    ml.get_arr_u32(LLM_KV_PLE_LAYERS, layers);
    if (layers.size() != 1) {
        throw std::runtime_error(murel_format("%s lists %u layers, but only one PLE layer is supported",
                                              ml.key_format(LLM_KV_PLE_LAYERS).c_str(), uint32_t(layers.size())));
    }
    // The bound is n_layer_all, so the index also fits the per-layer arrays; whether the layer is
    // recurrent is checked later, once those flags are loaded.
    if (layers[0] >= hp.n_layer_all) throw std::runtime_error(murel_format("PLE layer %u is out of range", layers[0]));
    uint32_t P = 0;
    ml.get_key_u32(LLM_KV_PLE_NGRAM_SIZE, hp.ple_ngram_size);
    ml.get_key_u32(LLM_KV_PLE_HEADS_PER_NGRAM, P);
    ml.get_key_u32(LLM_KV_PLE_CONV_KERNEL, hp.ple_conv_kernel);
    ml.get_key_u32(LLM_KV_PLE_EOS_TOKEN_ID, hp.ple_eos_token_id);
    // The image token is optional, and 0 stands for "not given" when the placeholder token is
    // picked at the end.
    hp.ple_image_token_id = 0;
    ml.get_key_u32(LLM_KV_PLE_IMAGE_TOKEN_ID, hp.ple_image_token_id, false);
    ml.get_key_u32(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hp.ple_n_embd);
    uint32_t n_mult = 0, n_off = 0, n_voc = 0;
    std::array<uint64_t, 64> off = {}, voc = {};
    // The entry count is read apart from the values because the fixed-size arrays cannot tell a
    // short list from one padded with zeros; at_least compares these counts below.
    ml.get_arr_n(LLM_KV_PLE_LAYER_MULTIPLIERS, n_mult);
    ml.get_arr_u64_8(LLM_KV_PLE_LAYER_MULTIPLIERS, hp.ple_layer_multipliers);
    ml.get_arr_n(LLM_KV_PLE_HEAD_OFFSETS, n_off);
    ml.get_arr_u64_64(LLM_KV_PLE_HEAD_OFFSETS, off);
    ml.get_arr_n(LLM_KV_PLE_HEAD_VOCAB_SIZES, n_voc);
    ml.get_arr_u64_64(LLM_KV_PLE_HEAD_VOCAB_SIZES, voc);

    require_positive(ml, LLM_KV_PLE_CONV_KERNEL, hp.ple_conv_kernel);
    require_positive(ml, LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hp.ple_n_embd);
    const uint32_t N = hp.ple_ngram_size;
    // The upper limit of 8 matches the eight-slot multiplier read above, as N multipliers are
    // needed.
    if (N < 2 || N > 8) throw std::runtime_error(murel_format("PLE n-gram size %u is out of range", N));
    // There are P heads for each of N - 1 n-gram groups, so N = 3 with P = 4 gives 8 heads. The
    // product is taken in 64 bits so that a huge P cannot wrap into the accepted range; P = 0
    // fails the lower bound.
    const uint64_t Hp = uint64_t(N - 1) * P;
    // 64 is also the length of off and voc, which keeps the head loop below inside both arrays.
    if (Hp < 1 || Hp > 64) {
        throw std::runtime_error(murel_format("PLE head count %llu is out of range", (unsigned long long) Hp));
    }
    const auto at_least = [&](murel_meta_key kid, uint32_t n, uint32_t need) {
        if (n < need) {
            throw std::runtime_error(murel_format("%s has %u entries, but at least %u are required",
                                                  ml.key_format(kid).c_str(), n, need));
        }
    };
    // Longer lists are accepted; only the first N multipliers and the first Hp offsets and sizes
    // are required.
    at_least(LLM_KV_PLE_LAYER_MULTIPLIERS, n_mult, N);
    at_least(LLM_KV_PLE_HEAD_OFFSETS, n_off, uint32_t(Hp));
    at_least(LLM_KV_PLE_HEAD_VOCAB_SIZES, n_voc, uint32_t(Hp));
    for (uint32_t h = 0; h < Hp; h++) {
        // Offset and size are each bounded before they are added, so the 64-bit sum cannot wrap.
        // An offset of 2147483000 with 1000 rows passes both single tests but sums to 2147484000
        // and is refused. The bounds also make the casts to uint32_t below lossless.
        if (voc[h] == 0 || off[h] > ROW_MAX || voc[h] > ROW_MAX || off[h] + voc[h] > ROW_MAX) {
            throw std::runtime_error(murel_format("PLE head %u range does not fit the int32 row index", h));
        }
        hp.ple_head_offsets[h] = uint32_t(off[h]);
        hp.ple_head_vocab_sizes[h] = uint32_t(voc[h]);
    }
    // Reached only when every check above has passed, so a nonzero ple_ngram_heads implies usable
    // head ranges and exactly one PLE layer.
    hp.ple_heads_per_ngram = P;
    hp.ple_ngram_heads = uint32_t(Hp);
    hp.ple_layers.set(layers[0]);
    // cells filled from embedding rows hash as the substitute id
    hp.ple_placeholder_token = int32_t(hp.ple_image_token_id != 0 ? hp.ple_image_token_id : hp.ple_eos_token_id);
}

}  // namespace

// Reads the keys group by group and checks each group before a later step depends on it. The
// relations between groups, such as head counts against widths, come last because they need all
// the values.
void murel_model_qwen4exp::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4);
    murel_hybrid::load_ssm_hparams(ml, hp);
    require_positive(ml, LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    require_positive(ml, LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    require_positive(ml, LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    require_positive(ml, LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    require_positive(ml, LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);

    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_LOW_RANK, hp.hc_low_rank);
    // At least two streams are required; a count of 1 is refused as well as 0.
    if (hp.dsv4_hc_mult < 2) {
        throw std::runtime_error(murel_format("%s must be greater than one, got %u",
                                              ml.key_format(LLM_KV_HYPER_CONNECTION_COUNT).c_str(), hp.dsv4_hc_mult));
    }
    require_positive(ml, LLM_KV_HYPER_CONNECTION_LOW_RANK, hp.hc_low_rank);
    // An output row is as wide as all streams together: 4 streams of 1024 values give 4096.
    hp.n_embd_out_impl = hp.n_embd * hp.dsv4_hc_mult;

    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    require_positive(ml, LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    require_positive(ml, LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    require_positive(ml, LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);

    ml.get_arr_u32_512(LLM_KV_ATTENTION_COMPRESS_RATIOS, hp.dsv4_compress_ratios, false);
    // kpool stays 0 when no layer compresses. Otherwise the first nonzero ratio sets it and later
    // ones must agree: 0, 4, 0, 4 gives 4, while 0, 4, 8 throws at the third layer.
    kpool = 0;
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        const uint32_t r = hp.dsv4_compress_ratios[il];
        if (r == 0) continue;
        if (kpool == 0) kpool = r;
        if (r != kpool) {
            throw std::runtime_error(murel_format("QSA layers must share one compress ratio, got %u and %u", kpool, r));
        }
    }
    // The zero test comes before the remainder, so a model without compressed layers does not
    // divide by zero. With a budget of 512, ratio 4 passes as 128 whole pools, and ratio 3 fails
    // with remainder 2.
    if (kpool == 1 || (kpool != 0 && hp.indexer_top_k % kpool != 0)) {
        throw std::runtime_error(murel_format(
            "QSA needs a compress ratio above 1 that divides the budget, got %u and %u", kpool, hp.indexer_top_k));
    }
    // each indexer row holds the raw key and the pooled key; pools are runs of a sequence's cells by rank
    hp.indexer_kpool = kpool;
    hp.indexer_hybrid_n_blocks = 2;
    hp.indexer_kpool_select_tail = true;
    // Cleared first so that a model without the group, or with an empty layer list, ends up with
    // no PLE layer and zero heads.
    hp.ple_layers.reset();
    hp.ple_ngram_heads = 0;
    uint32_t n_ple = 0;
    if (ml.get_arr_n(LLM_KV_PLE_LAYERS, n_ple, false) && n_ple > 0) load_ple_hparams(ml, hp);

    // Must come before the loop below, which asks is_recr for each layer.
    murel_hybrid::load_recurrent_flags(ml, hp);
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        if (hp.is_ple(il) && !hp.is_recr(il)) {
            throw std::runtime_error(murel_format("PLE layer %u is not a linear attention layer", il));
        }
    }
    // the gathered rows of all heads form the one input row of the key and value projections
    if (hp.ple_ngram_heads != 0 && uint64_t(hp.ple_ngram_heads) * hp.ple_n_embd != hp.n_embd) {
        // For example, 8 heads of 128 values fill an embedding width of 1024 exactly. A narrower
        // or wider total would not fit the input side of ple_key and ple_value, which are created
        // E wide.
        refuse(*this, murel_format("%u PLE heads of %u values do not make the embedding width %u", hp.ple_ngram_heads,
                                   hp.ple_n_embd, hp.n_embd));
    }

    // beside the "> 0" checks: the graph's head layout of the delta-net layers
    if (hp.ssm_d_inner != hp.ssm_d_state * hp.ssm_dt_rank) {
        // The value heads must tile the inner width: 32 heads of 128 values require ssm_d_inner to
        // be 4096.
        refuse(*this, murel_format("head_v_dim * num_v_heads == d_inner does not hold (%u x %u, %u)", hp.ssm_d_state,
                                   hp.ssm_dt_rank, hp.ssm_d_inner));
    }
    // The group count was checked to be positive above, so the remainder is defined. 32 value
    // heads over 16 key heads pass; 24 over 16 do not.
    if (hp.ssm_dt_rank % hp.ssm_n_group != 0) {
        refuse(*this, murel_format("%u value heads are not a multiple of %u key heads", hp.ssm_dt_rank,
                                   hp.ssm_n_group));
    }
    murel_mq::require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_mq::check_head_sizes(*this, false);
    murel_mq::check_heads(*this, false);
    murel_mq::check_experts(*this, "");
    // Only a label for the known layer count; another count leaves type at 0 and is still loaded.
    type = hp.n_layer() == 48 ? murel_mq::size_label("A3B") : 0;
}

// Derives all widths once, then creates the global tensors, the optional n-gram table and the
// per-layer tensors. The flags decide whether an absent tensor is an error, so the same shape code
// serves both the main layers and the trailing ones.
void murel_model_qwen4exp::load_arch_tensors(murel_model_loader& loader) {
    const murel_hparams& hp = hparams;
    const int64_t E = hp.n_embd, V = murel_mq::n_vocab(*this);
    // Written through hparams because hp is a const reference to the same object, so hp sees the
    // new value too.
    if (hp.n_vocab == 0) hparams.n_vocab = uint32_t(V);
    const int64_t Hc = hp.dsv4_hc_mult, R = hp.hc_low_rank, W = Hc * E;
    const int64_t S = hp.ssm_d_state, G = hp.ssm_n_group, Hv = hp.ssm_dt_rank, Kc = hp.ssm_d_conv;
    // C is the joined width of query, key and value: queries and keys have S values for each of G
    // heads, values have S for each of Hv heads. With S = 128, G = 16 and Hv = 32 that is 4096 +
    // 4096 = 8192.
    const int64_t C = 2 * S * G + S * Hv, Di = hp.indexer_head_size, Hi = hp.indexer_n_head;
    // Attention widths are taken from layer 0 and used for every attention layer below.
    const int64_t D = hp.n_embd_head_k(0), H = hp.n_head(0), Hkv = hp.n_head_kv(0);
    const int64_t X = hp.n_expert;
    // Without an expert width the dense width is split over the experts in use: 5120 with 10 used
    // experts gives 512. The shared expert falls back to the whole dense width instead.
    const int64_t Fe = hp.n_ff_exp(0) != 0 ? hp.n_ff_exp(0) : hp.n_ff(0) / hp.n_expert_used(0);
    const int64_t Fs = hp.n_ff_shexp != 0 ? hp.n_ff_shexp : hp.n_ff(0);
    const int main_flags = nextn_tensor_flags(loader, LLM_TENSOR_HC_ATTN_NORM).first;
    const int mtp_flags = nextn_tensor_flags(loader, LLM_TENSOR_NEXTN_EH_PROJ).second;
    const int RS = TENSOR_FLAG_RESHAPE;
    const int OPT = TENSOR_FLAG_OPTIONAL;

    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {E, V}, 0);
    output_hc.norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_NORM, "weight"), {E, Hc}, main_flags | RS);
    output_hc.down = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_DOWN, "weight"), {W, R}, main_flags);
    output_hc.up = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_UP, "weight"), {R, W}, main_flags);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {E, V}, OPT);
    // Without a separate output matrix the token embedding is used for the output too, and the
    // flag marks this second registration of the same name.
    if (!output) output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {E, V}, TENSOR_FLAG_DUPLICATE);

    // the fused tensor when the file has it, else the pair
    auto fused_or_pair = [&](murel_tensor_id fid, int64_t nf, murel_tensor_id aid, int64_t na, murel_tensor_id bid,
                             int64_t nb, int il, int flags, ovra_tensor*& f, ovra_tensor*& a, ovra_tensor*& b) {
        // a skipped layer registers all three names, whichever the file holds
        const int pair_flags = (flags & TENSOR_FLAG_UNUSED) ? flags | OPT : flags;
        // The fused tensor is requested as optional, so its absence yields null and the pair
        // becomes mandatory below. On a layer in use exactly one form is set, and graph code can
        // test f to tell which.
        f = create_tensor(tn(arch, fid, "weight", il), {E, nf}, flags | OPT);
        if (f && !(flags & TENSOR_FLAG_UNUSED)) return;
        a = create_tensor(tn(arch, aid, "weight", il), {E, na}, pair_flags);
        b = create_tensor(tn(arch, bid, "weight", il), {E, nb}, pair_flags);
    };
    // Creates one hyper-connection site and follows the same rule as fused_or_pair for its down
    // and inject projections.
    auto make_site = [&](hc_site& s, murel_tensor_id norm, murel_tensor_id up, murel_tensor_id di, murel_tensor_id down,
                       murel_tensor_id inj, int il, int flags) {
        s.norm = create_tensor(tn(arch, norm, "weight", il), {E, Hc}, flags | RS);
        s.up = create_tensor(tn(arch, up, "weight", il), {R, W}, flags);
        const int pair_flags = (flags & TENSOR_FLAG_UNUSED) ? flags | OPT : flags;
        // The fused form joins both outputs along the second dimension: R = 32 and Hc = 4 make 36
        // columns over the flattened stream width W.
        s.down_inject = create_tensor(tn(arch, di, "weight", il), {W, R + Hc}, flags | OPT);
        if (s.down_inject && !(flags & TENSOR_FLAG_UNUSED)) return;
        s.down = create_tensor(tn(arch, down, "weight", il), {W, R}, pair_flags);
        s.inject = create_tensor(tn(arch, inj, "weight", il), {W, Hc}, pair_flags);
    };

    if (hp.ple_ngram_heads != 0) {
        const murel_tensor_name_format tw(arch, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight");
        int64_t rows = 0;
        for (uint32_t h = 0; h < hp.ple_ngram_heads; h++) {
            // The table must reach the end of the furthest head range, not the sum of the sizes:
            // ranges 0 + 1000 and 1000 + 1500 need 2500 rows.
            rows = std::max<int64_t>(rows, int64_t(hp.ple_head_offsets[h]) + hp.ple_head_vocab_sizes[h]);
        }
        if (const ovra_tensor* t = loader.get_tensor_meta(tw.str())) {
            if (t->ne[1] < rows) {
                throw std::runtime_error(murel_format("%s has %lld rows, too few for the PLE head ranges (%lld)",
                                                      tw.str().c_str(), (long long) t->ne[1], (long long) rows));
            }
            // A table with spare rows is accepted and created at its real size, so the requested
            // shape agrees with the file.
            rows = t->ne[1];
        }
        per_layer_tok_embd = create_tensor(tw, {int64_t(hp.ple_n_embd), rows}, TENSOR_FLAG_LAZY_CANDIDATE);
        const murel_tensor_name_format ts(arch, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "scale");
        if (const ovra_tensor* t = loader.get_tensor_meta(ts.str())) {
            if (t->type != OVRA_TYPE_F32) throw std::runtime_error(ts.str() + " must be F32");
        }
        // One optional scale value for the whole table; the type check above applies only when the
        // file has it.
        per_layer_tok_embd_s = create_tensor(ts, {1}, OPT);
    }

    // Sized before the loop, so the references into extra taken below stay valid. It covers
    // n_layer_all and therefore the trailing layers too.
    extra.assign(hp.n_layer_all, {});
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        extra_layer& x = extra[i];
        const int il = int(i);
        // Layers from n_layer() upward are the trailing nextn layers. They get the ordinary layer
        // tensors plus the projection, norms and head at the end of the loop.
        const bool nextn = i >= hp.n_layer();
        const int flags = nextn ? mtp_flags : main_flags;
        make_site(x.attn, LLM_TENSOR_HC_ATTN_NORM, LLM_TENSOR_HC_ATTN_UP, LLM_TENSOR_HC_ATTN_DOWN_INJECT,
                LLM_TENSOR_HC_ATTN_DOWN, LLM_TENSOR_HC_ATTN_INJECT, il, flags);
        make_site(x.ffn, LLM_TENSOR_HC_FFN_NORM, LLM_TENSOR_HC_FFN_UP, LLM_TENSOR_HC_FFN_DOWN_INJECT,
                LLM_TENSOR_HC_FFN_DOWN, LLM_TENSOR_HC_FFN_INJECT, il, flags);
        if (hp.is_ple(i)) {
            const int64_t Kp = hp.ple_conv_kernel;
            // The key projection yields one E-wide key per stream, while the value projection
            // yields a single E-wide row.
            x.ple_key = create_tensor(tn(arch, LLM_TENSOR_PLE_KEY, "weight", il), {E, W}, flags);
            x.ple_value = create_tensor(tn(arch, LLM_TENSOR_PLE_VALUE, "weight", il), {E, E}, flags);
            x.ple_norm_key = create_tensor(tn(arch, LLM_TENSOR_PLE_NORM_KEY, "weight", il), {E, Hc}, flags | RS);
            x.ple_norm_query = create_tensor(tn(arch, LLM_TENSOR_PLE_NORM_QUERY, "weight", il), {E, Hc}, flags | RS);
            x.ple_norm_conv = create_tensor(tn(arch, LLM_TENSOR_PLE_NORM_CONV, "weight", il), {E, Hc}, flags | RS);
            // One kernel of Kp taps for each of the W stream channels.
            x.ple_conv1d = create_tensor(tn(arch, LLM_TENSOR_PLE_CONV1D, "weight", il), {Kp, W}, flags);
        }
        if (hp.is_recr(i)) {
            // The gate has the width of the values, S * Hv, so the fused tensor has C + S * Hv
            // outputs.
            fused_or_pair(LLM_TENSOR_ATTN_QKV_GATE, C + S * Hv, LLM_TENSOR_ATTN_QKV, C, LLM_TENSOR_ATTN_GATE, S * Hv,
                          il, flags, l.wqkv_gate, l.wqkv, l.attn_gate);
            l.ssm_conv1d = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "weight", il), {Kc, C}, flags);
            l.ssm_dt_b = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "bias", il), {Hv}, flags);
            l.ssm_a = create_tensor(tn(arch, LLM_TENSOR_SSM_A_NOSCAN, nullptr, il), {Hv}, flags);
            fused_or_pair(LLM_TENSOR_SSM_BETA_ALPHA, 2 * Hv, LLM_TENSOR_SSM_BETA, Hv, LLM_TENSOR_SSM_ALPHA, Hv, il,
                          flags, l.ssm_beta_alpha, l.ssm_beta, l.ssm_alpha);
            l.ssm_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_NORM, "weight", il), {S}, flags);
            l.ssm_out = create_tensor(tn(arch, LLM_TENSOR_SSM_OUT, "weight", il), {S * Hv, E}, flags);
        } else {
            // The query projection is 2 * D * H wide, twice the input of wo: D = 64 and H = 16
            // give 2048 against 1024.
            create_tensor_qkv(l, il, E, 2 * D * H, D * Hkv, D * Hkv, flags);
            // the attention block reads the separate projections only
            if (l.wqkv && !(flags & TENSOR_FLAG_UNUSED)) {
                refuse(*this, murel_format("layer %d: the gated attention reads separate attn_q, attn_k and attn_v, "
                                           "not a fused attn_qkv", il));
            }
            l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {D * H, E}, flags);
            l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {D}, flags);
            l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {D}, flags);
            // The indexer has Hi query heads but a single key of Di values, which all of them
            // share.
            l.indexer_q = create_tensor(tn(arch, LLM_TENSOR_INDEXER_Q_PROJ, "weight", il), {E, Di * Hi}, flags);
            l.indexer_k = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_PROJ, "weight", il), {E, Di}, flags);
            l.indexer_q_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_Q_NORM, "weight", il), {Di}, flags);
            l.indexer_k_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "weight", il), {Di}, flags);
        }
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {E, X}, flags);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {Fe, E, X}, flags);
        create_tensor_gate_up_exps(l, il, E, Fe, X, flags);
        // A single output per token, so the shared expert is weighted by one scalar.
        l.ffn_gate_inp_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", il), {E}, flags);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {E, Fs}, flags);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {E, Fs}, flags);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {Fs, E}, flags);
        if (nextn) {
            const int f = mtp_flags;
            // The input is two E-wide vectors side by side, which is why the first dimension is 2
            // * E.
            l.nextn.eh_proj = create_tensor(tn(arch, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), {2 * E, E}, f);
            l.nextn.enorm = create_tensor(tn(arch, LLM_TENSOR_NEXTN_ENORM, "weight", il), {E}, f);
            l.nextn.hnorm = create_tensor(tn(arch, LLM_TENSOR_NEXTN_HNORM, "weight", il), {E, Hc}, f | RS);
            x.head.norm = create_tensor(tn(arch, LLM_TENSOR_NEXTN_HC_HEAD_NORM, "weight", il), {E, Hc}, f | RS);
            x.head.down = create_tensor(tn(arch, LLM_TENSOR_NEXTN_HC_HEAD_DOWN, "weight", il), {W, R}, f);
            x.head.up = create_tensor(tn(arch, LLM_TENSOR_NEXTN_HC_HEAD_UP, "weight", il), {R, W}, f);
        }
    }
}

// Fills why only when it refuses. A model without n-gram heads accepts all batches.
bool murel_model_qwen4exp::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    if (hparams.ple_ngram_heads == 0) return true;
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        // An n-gram depends on the tokens before it in its own sequence, so a token in two
        // sequences could need two different embeddings. A token without a sequence is refused
        // too.
        if (ubatch.n_seq_id[i] != 1) {
            why = "PLE n-gram embeddings do not support tokens shared by multiple sequences";
            return false;
        }
    }
    return true;
}

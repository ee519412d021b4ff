// The deepseek4 decoder over the compressed-history memory.
#include "deepseek4.h"

#include "archs-mq-graph.h"
#include "archs-mq3.h"
#include "deepseek4-graph.h"
#include "murel-graph-dsv4.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace murel_mq;

namespace {

// Compressed layers have a ratio of either 4 or this value; load_arch_tensors throws on any other
// nonzero ratio. Just the ratio-4 layers carry an indexer.
constexpr uint32_t HCA_RATIO = 128;

// Geometry the graphs divide by or index with; a file that breaks it is refused.
void check_dsv4_hparams(const murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    require_eps(m, hp.f_norm_rms_eps, "the RMS norm epsilon");
    require_eps(m, hp.hc_eps, "the hyper-connection epsilon");
    // The stream count sizes the hyper-connection tensors and the exported embedding width, so a
    // count other than four stops the load before any tensor is created.
    if (hp.dsv4_hc_mult != 4) refuse(m, murel_format("hc == 4 does not hold: %u streams", hp.dsv4_hc_mult));
    if (hp.n_swa == 0) refuse(m, "the sliding window must be > 0");
    // Layer 0 stands for the whole model here: the tensor shapes and the output grouping are
    // computed from its head count and head size. The loop further down makes that valid by
    // refusing a layer that differs.
    const uint32_t H = hp.n_head(0), head = hp.n_embd_head_k(0);
    if (H == 0 || head == 0) refuse(m, "the attention needs heads of at least one value");
    // A single projection gives one head that serves as both key and value, so the two sizes have
    // to agree.
    if (head != hp.n_embd_head_v(0)) {
        refuse(m, murel_format("n_embd_head == n_embd_head_v does not hold (%u, %u)", head, hp.n_embd_head_v(0)));
    }
    // Rotary embedding turns values in pairs, hence an even count, and it cannot turn more values
    // than a head holds. With a head of 128, a count of 64 passes while 63 and 130 are refused.
    if (hp.n_rot(0) == 0 || hp.n_rot(0) > head || hp.n_rot(0) % 2 != 0) {
        refuse(m, murel_format("%u rotary dimensions do not fit a head of %u", hp.n_rot(0), head));
    }
    for (uint32_t il = 1; il < hp.n_layer_all; il++) {
        if (hp.n_head(il) != H || hp.n_embd_head_k(il) != head) refuse(m, "every layer must have the same heads");
    }
    // The output projection cuts the joined heads into equal groups, so whole heads must fit in
    // each. 64 heads in 8 groups give 8 heads per group; 64 in 7 is refused. Testing for zero
    // first keeps the remainder from dividing by zero.
    if (hp.dsv4_o_group_count == 0 || H % hp.dsv4_o_group_count != 0) {
        refuse(m, murel_format("n_head %% n_groups == 0 does not hold: %u heads in %u output groups", H,
                               hp.dsv4_o_group_count));
    }
    if (hp.dsv4_o_lora_rank == 0 || hp.n_lora_q == 0) refuse(m, "the query and output ranks must be > 0");
    // Indexer settings matter only when some layer has ratio 4, because no other layer gets
    // indexer tensors. A model without such a layer may leave them at zero.
    bool csa = false;
    for (uint32_t il = 0; il < hp.n_layer_all; il++) csa = csa || hp.dsv4_compress_ratios[il] == 4;
    if (csa) {
        if (hp.indexer_n_head == 0 || hp.indexer_top_k == 0) {
            refuse(m, "the lightning indexer needs heads and a top-k > 0");
        }
        if (hp.indexer_head_size < hp.n_rot(0)) {
            refuse(m, murel_format("n_embd_indexer_head >= n_embd_indexer_head_rope does not hold (%u, %u)",
                                   hp.indexer_head_size, hp.n_rot(0)));
        }
    }
    if (hp.n_expert == 0) refuse(m, "n_expert must be > 0");
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        // Routing picks this many distinct experts per token, so the count must lie between 1 and
        // n_expert. The trailing next-token layers are tested too.
        if (hp.n_expert_used(il) == 0 || hp.n_expert_used(il) > hp.n_expert) {
            refuse(m, murel_format("layer %u uses %u of %u experts", il, hp.n_expert_used(il), hp.n_expert));
        }
        if (hp.n_ff_exp(il) == 0) refuse(m, murel_format("layer %u has experts of width 0", il));
    }
}

}  // namespace

void murel_model_deepseek4::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    // The name probed is that of the first next-token block: with 62 blocks in all and 1 of them
    // for next-token prediction, "blk.61.nextn.eh_proj.weight". When the file lacks that weight,
    // the count drops to zero, while n_layer_all keeps its value, so the per-layer arrays below
    // are still read at full length.
    if (hp.n_layer_nextn != 0) {
        const std::string name = "blk." + std::to_string(hp.n_layer_all - hp.n_layer_nextn) + ".nextn.eh_proj.weight";
        if (!ml.get_weight(name)) hp.n_layer_nextn = 0;
    }
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all);
    // The shared experts start with the clamps of the routed ones. The read that follows is
    // optional, so a file without its own shared clamps keeps this copy, which is why the copy has
    // to come first.
    hp.swiglu_clamp_shexp = hp.swiglu_clamp_exp;
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_key_u32(LLM_KV_ATTENTION_OUTPUT_GROUP_COUNT, hp.dsv4_o_group_count);
    ml.get_key_u32(LLM_KV_ATTENTION_OUTPUT_LORA_RANK, hp.dsv4_o_lora_rank);
    ml.get_key_f32(LLM_KV_ATTENTION_COMPRESS_ROPE_FREQ_BASE, hp.compress_rope_freq_base);
    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iterations);
    ml.get_key_f32(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    ml.get_key_u32(LLM_KV_HASH_LAYER_COUNT, hp.dsv4_hash_layer_count);
    // The output embedding carries all streams side by side instead of one merged vector: with
    // n_embd 4096 and four streams it is 16384 values wide.
    hp.n_embd_out_impl = hp.n_embd * hp.dsv4_hc_mult;

    uint32_t n_ratios = 0;
    ml.get_arr_n(LLM_KV_ATTENTION_COMPRESS_RATIOS, n_ratios);
    // A list longer than the layer count is accepted, a shorter one is not. The upper bound
    // matters because std::copy below writes into a fixed array without checking its size.
    if (n_ratios < hp.n_layer_all) throw std::runtime_error("DeepSeek-V4 compress_ratios is shorter than block_count");
    if (n_ratios > MUREL_MAX_LAYERS) {
        refuse(*this, murel_format("n_compress_ratios <= MUREL_MAX_LAYERS does not hold: %u entries", n_ratios));
    }
    std::vector<uint32_t> ratios;
    ml.get_arr_u32(LLM_KV_ATTENTION_COMPRESS_RATIOS, ratios);
    // Clearing first leaves the entries past the end of the list at ratio 0, which means no
    // compression.
    hp.dsv4_compress_ratios.fill(0);
    std::copy(ratios.begin(), ratios.end(), hp.dsv4_compress_ratios.begin());

    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    if (gating != LLM_EXPERT_GATING_FUNC_SQRT_SOFTPLUS) {
        throw std::runtime_error("DeepSeek-V4 loader currently expects sqrtsoftplus MoE scoring");
    }
    hp.expert_gating_func = int32_t(gating);

    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    hp.set_swa_pattern(0, false);
    hp.non_causal_type = 2;
    // The trailing next-token layers are marked as window layers after the general pattern is set,
    // so that the marks stand.
    for (uint32_t il = hp.n_layer(); il < hp.n_layer_all; il++) hp.swa_layers[il] = 1;
    type = 0;
    // The check comes last because it reads the values gathered above, and before tensor creation,
    // which divides by the output group count.
    check_dsv4_hparams(*this);
}

// Fills fields of the common layer record and none of dsv4_layer_ext, so a caller needs nothing
// but a base model and a layer. The shapes use the heads of layer 0 whatever il is.
void dsv4_create_attn_tensors(murel_model_base& m, murel_layer& l, int il, int flags) {
    const murel_hparams& hp = m.hparams;
    const murel_arch_id arch = m.arch;
    const int64_t n_embd = hp.n_embd, q_lat = hp.n_lora_q;
    const int64_t H = hp.n_head(0), hd = hp.n_embd_head_k(0), G = hp.dsv4_o_group_count, R = hp.dsv4_o_lora_rank;
    const int F = flags;
    l.attn_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, F);
    l.attn_sinks = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_SINKS, "weight", il), {H}, F);
    // Queries go through a low rank: n_embd to q_lat, a norm, then q_lat to all heads at once. The
    // normed low-rank vector is also the input of the indexer queries, whose weight therefore
    // starts from q_lat as well.
    l.wq_a = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A, "weight", il), {n_embd, q_lat}, F);
    l.attn_q_a_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), {q_lat}, F);
    l.wq_b = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_B, "weight", il), {q_lat, H * hd}, F);
    // The output is one head wide, not H heads: all query heads share this key-value head.
    l.wkv_a_mqa = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_KV, "weight", il), {n_embd, hd}, F);
    l.attn_kv_a_norm = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), {hd}, F);
    // One matrix per group, stacked in the third dimension. With 64 heads of 128 values and 8
    // groups, each matrix maps 1024 values to R; the joined results, R * G values, are what wo_b
    // takes back to n_embd.
    l.wo_a = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_A, "weight", il), {H * hd / G, R, G},
                             F | m.TENSOR_FLAG_RESHAPE);
    l.wo_b = m.create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT_B, "weight", il), {R * G, n_embd}, F);
}

void murel_model_deepseek4::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    // Each half of a block needs hc * hc values to mix the streams plus hc to read them and hc to
    // write them back: 4 * 6 = 24 for four streams.
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this), hc = hp.dsv4_hc_mult, mix = hc * (hc + 2);
    const int64_t hd = hp.n_embd_head_k(0);
    const int64_t q_lat = hp.n_lora_q, d_i = hp.indexer_head_size, n_ih = hp.indexer_n_head;
    const int64_t X = hp.n_expert;
    const int OPT = TENSOR_FLAG_OPTIONAL;
    const auto flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);

    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, 0);
    output_hc_fn = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_FN, "weight"), {n_embd * hc, hc}, 0);
    output_hc_base = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_BASE, "weight"), {hc}, 0);
    output_hc_scale = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_SCALE, "weight"), {1}, 0);

    // Sized for all layers before the loop, so the references taken into ext stay valid and fields
    // a layer doesn't use start from their defaults.
    ext.assign(hp.n_layer_all, dsv4_layer_ext{});
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        dsv4_layer_ext& e = ext[i];
        const int il = int(i);
        const int F = i >= hp.n_layer() ? flags.second : flags.first;
        const uint32_t ratio = hp.dsv4_compress_ratios[i];
        // The shared experts are stored as one feed-forward block of their combined width: two
        // shared experts of width 2048 make sh 4096.
        const int64_t n_used = hp.n_expert_used(i), f = hp.n_ff_exp(i), sh = f * hp.n_expert_shared;
        dsv4_create_attn_tensors(*this, l, il, F);
        e.hc_attn_fn = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_FN, "weight", il), {n_embd * hc, mix}, F);
        e.hc_attn_base = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_BASE, "weight", il), {mix}, F);
        e.hc_attn_scale = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_SCALE, "weight", il), {3}, F);
        e.hc_ffn_fn = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_FN, "weight", il), {n_embd * hc, mix}, F);
        e.hc_ffn_base = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_BASE, "weight", il), {mix}, F);
        e.hc_ffn_scale = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_SCALE, "weight", il), {3}, F);
        if (ratio != 0) {
            // Ratio-4 compressors produce two head widths per token, the others one. The pooled
            // key is a single head wide in both cases, as the size of comp_norm shows, and
            // comp_ape holds one row for each position inside a block.
            const int64_t W = ratio == 4 ? 2 * hd : hd;
            e.comp_kv = create_tensor(tn(arch, LLM_TENSOR_ATTN_COMPRESSOR_KV, "weight", il), {n_embd, W}, F);
            e.comp_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_COMPRESSOR_GATE, "weight", il), {n_embd, W}, F);
            e.comp_ape = create_tensor(tn(arch, LLM_TENSOR_ATTN_COMPRESSOR_APE, "weight", il), {W, int64_t(ratio)}, F);
            e.comp_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_COMPRESSOR_NORM, "weight", il), {hd}, F);
            if (ratio != 4 && ratio != HCA_RATIO) {
                throw std::runtime_error("DeepSeek-V4 loader only supports compression ratios 0, 4, and 128");
            }
        }
        // The indexer has a compressor of its own, built like the ratio-4 one above but with the
        // indexer head size d_i in place of hd.
        if (ratio == 4) {
            l.indexer_proj = create_tensor(tn(arch, LLM_TENSOR_INDEXER_PROJ, "weight", il), {n_embd, n_ih}, F);
            l.indexer_q = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), {q_lat, d_i * n_ih}, F);
            e.idx_comp_kv = create_tensor(tn(arch, LLM_TENSOR_INDEXER_COMPRESSOR_KV, "weight", il), {n_embd, 2 * d_i}, F);
            e.idx_comp_gate =
                create_tensor(tn(arch, LLM_TENSOR_INDEXER_COMPRESSOR_GATE, "weight", il), {n_embd, 2 * d_i}, F);
            e.idx_comp_ape = create_tensor(tn(arch, LLM_TENSOR_INDEXER_COMPRESSOR_APE, "weight", il), {2 * d_i, 4}, F);
            e.idx_comp_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_COMPRESSOR_NORM, "weight", il), {d_i}, F);
        }
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, X}, F);
        // The first layers look their experts up by token id: the table has n_used expert ids for
        // every vocabulary entry. Later layers choose by score and get a bias per expert instead,
        // so a layer has either the table or this bias.
        if (i < hp.dsv4_hash_layer_count) {
            e.tid2eid = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_TID2EID, "weight", il), {n_used, V}, F);
            // the table's entries are expert ids fed to the expert products as they are
            if (e.tid2eid && e.tid2eid->type != OVRA_TYPE_I32) {
                refuse(*this, murel_format("blk.%d.ffn_gate_tid2eid.weight must hold I32 expert ids, not %s", il,
                                           ovra_type_name(e.tid2eid->type)));
            }
        } else {
            l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {X}, F);
        }
        e.exp_probs_b_vl = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B_VL, "bias", il), {X}, F | OPT);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, F);
        l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, f, X}, F);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {f, n_embd, X}, F);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, f, X}, F);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, sh}, F);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {sh, n_embd}, F);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, sh}, F);
        // eh_proj takes two vectors of n_embd joined together and returns one; enorm and hnorm are
        // the norms for these two inputs. The embedding table, head and head norm are optional, so
        // code using them must handle null.
        if (i >= hp.n_layer()) {
            murel_layer_nextn& n = l.nextn;
            n.eh_proj = create_tensor(tn(arch, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), {2 * n_embd, n_embd}, F);
            n.enorm = create_tensor(tn(arch, LLM_TENSOR_NEXTN_ENORM, "weight", il), {n_embd}, F);
            n.hnorm = create_tensor(tn(arch, LLM_TENSOR_NEXTN_HNORM, "weight", il), {n_embd}, F);
            n.embed_tokens = create_tensor(tn(arch, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il), {n_embd, V}, F | OPT);
            n.shared_head_head =
                create_tensor(tn(arch, LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il), {n_embd, V}, F | OPT);
            n.shared_head_norm =
                create_tensor(tn(arch, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), {n_embd}, F | OPT);
        }
    }
}

bool murel_model_deepseek4::load_tensors(murel_model_loader& ml) {
    // The base load has to succeed first, since the check below reads tensor contents and not just
    // shapes.
    if (!murel_model_base::load_tensors(ml)) return false;
    // Without allocation there are no contents to read, so the expert ids go unchecked.
    if (no_alloc()) return true;
    for (size_t il = 0; il < ext.size(); il++) {
        const ovra_tensor* t = ext[il].tid2eid;
        // Layers that route by score have no table, and a table without a buffer has no data to
        // fetch.
        if (!t || !t->buffer) continue;
        // the ids select expert matrices: one out of range would read past them
        std::vector<int32_t> ids(size_t(ovra_nelements(t)));
        // The copy goes through the backend because the table may sit in device memory. Reading it
        // as int32_t is valid since load_arch_tensors refused other types.
        ovra_backend_tensor_get(t, ids.data(), 0, ids.size() * sizeof(int32_t));
        for (int32_t id : ids) {
            // Valid ids run from 0 to n_expert - 1: with 256 experts, 255 passes and 256 is
            // refused.
            if (id < 0 || uint32_t(id) >= hparams.n_expert) {
                refuse(*this, murel_format("blk.%zu.ffn_gate_tid2eid.weight names expert %d of %u", il, id,
                                           hparams.n_expert));
            }
        }
    }
    return true;
}

// Next-token prediction gets its own builder; all other graph types share the main one, whose
// constructor builds the full stack by default.
void murel_model_deepseek4::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        build_graph_with<graph_mtp>(params);
    } else {
        build_graph_with<graph>(params);
    }
}

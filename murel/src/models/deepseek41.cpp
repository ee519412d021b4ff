// The deepseek41 keys, checks and tensors on top of the deepseek4 ones.
#include "deepseek41.h"

#include "archs-mq.h"
#include "graph-helpers.h"
#include "murel-model-loader.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

using namespace murel_mq;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

bool listed(const std::vector<uint32_t>& v, uint32_t il) { return std::find(v.begin(), v.end(), il) != v.end(); }

// Which layers compress, which share a source's cells or choice, and the candidate stage.
void derive_sources(murel_model_loader& ml, murel_hparams& hp) {
    // The two source lists are required keys. Both are checked against the layer count before use,
    // since the walk below only asks whether an existing layer is listed and would pass over an
    // entry beyond the last one unnoticed.
    const uint32_t n_layer = hp.n_layer();
    std::vector<uint32_t> kv_src, idx_src;
    ml.get_arr_u32(LLM_KV_ATTENTION_KV_SOURCE_LAYERS, kv_src);
    ml.get_arr_u32(LLM_KV_ATTENTION_INDEXER_SOURCE_LAYERS, idx_src);
    if (hp.indexer_top_k == 0) fail("DeepSeek-V4.1 indexer top_k must be > 0");
    for (const std::vector<uint32_t>* v : {&kv_src, &idx_src}) {
        for (uint32_t s : *v) {
            if (s >= n_layer) fail("DeepSeek-V4.1 kv/index source layer out of range");
        }
    }
    // -1 means no source. Layers with ratio 0 keep it, so comparing a table entry with the layer's
    // own number is true for real sources alone; load_arch_tensors relies on that.
    hp.dsv41_kv_src.fill(-1);
    hp.dsv41_idx_src.fill(-1);
    // The walk carries the latest source of each kind forward. With ratios {0, 2, 2, 2, 1}, KV
    // sources {1, 4} and index sources {1, 3, 4}, layer 2 gets the pair (1, 1), layer 3 gets (1,
    // 3) and layer 4 gets (4, 4).
    int32_t last_kv = -1, last_idx = -1;
    for (uint32_t il = 0; il < n_layer; il++) {
        const uint32_t r = hp.dsv4_compress_ratios[il];
        const bool is_kv = listed(kv_src, il), is_idx = listed(idx_src, il);
        if ((is_kv || is_idx) && r == 0) fail(murel_format("DeepSeek-V4.1 source layer %u has compress ratio 0", il));
        if (is_kv) last_kv = int32_t(il);
        if (is_idx) last_idx = int32_t(il);
        if (r == 0) continue;
        // A choice of cells belongs to the cache it was made on, so the index source may not be
        // older than the KV source. This forces a KV source to be an index source too: leaving 4
        // out of the index list above gives last_idx 3 < last_kv 4 and fails at layer 4. Testing
        // last_kv < 0 first also keeps both values from being used as negative indices.
        if (r > 2 || last_kv < 0 || last_idx < last_kv || hp.dsv4_compress_ratios[size_t(last_kv)] != r ||
            hp.dsv4_compress_ratios[size_t(last_idx)] != r) {
            fail(murel_format("DeepSeek-V4.1 layer %u: ratio %u without a matching kv/index source", il, r));
        }
        hp.dsv41_kv_src[il] = last_kv;
        hp.dsv41_idx_src[il] = last_idx;
    }

    hp.dsv41_cand_src = -1;
    hp.dsv41_cand_top_k_blocks = hp.dsv41_cand_block_size = 0;
    ml.get_key_i32(LLM_KV_ATTENTION_INDEXER_CANDIDATE_SOURCE_LAYER, hp.dsv41_cand_src, false);
    const int32_t c = hp.dsv41_cand_src;
    if (c < 0) return;
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_CANDIDATE_TOP_K_BLOCKS, hp.dsv41_cand_top_k_blocks);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_CANDIDATE_BLOCK_SIZE, hp.dsv41_cand_block_size);
    // The range test comes first because c indexes the table next. An entry equal to c also
    // implies a nonzero ratio, as layers with ratio 0 hold -1.
    if (uint32_t(c) >= n_layer || hp.dsv41_idx_src[size_t(c)] != c || hp.dsv41_cand_block_size == 0 ||
        hp.dsv41_cand_top_k_blocks == 0) {
        fail("DeepSeek-V4.1 invalid candidate selection (source must be an index source, block size and top-k "
             "blocks > 0)");
    }
    // Only later layers that make their own choice are compared. A layer that borrows one already
    // has the ratio of its index source, by the check in the walk above.
    for (uint32_t l = uint32_t(c) + 1; l < n_layer; l++) {
        if (hp.dsv41_idx_src[l] == int32_t(l) && hp.dsv4_compress_ratios[l] != hp.dsv4_compress_ratios[size_t(c)]) {
            fail("DeepSeek-V4.1 candidate consumers must share the source's compress ratio");
        }
    }
}

// The hashed n-gram lookups; a file without engram layers leaves them off.
void read_engram(murel_model_loader& ml, murel_model_deepseek41& m) {
    murel_hparams& hp = m.hparams;
    // Zero counts mean no engram. They are raised only at the end, after the checks, so
    // load_arch_tensors can take ple_ngram_heads > 0 as a sign that the other fields are filled.
    hp.ple_ngram_heads = hp.ple_n_layers = 0;
    hp.ple_layers.reset();
    std::vector<uint32_t> layers;
    ml.get_arr_u32(LLM_KV_PLE_LAYERS, layers, false);
    if (layers.empty()) return;
    uint32_t N = 0, H = 0, D = 0, pad = 0;
    std::vector<uint64_t> mult, offs, sizes;
    ml.get_key_u32(LLM_KV_PLE_NGRAM_SIZE, N);
    ml.get_key_u32(LLM_KV_PLE_HEADS_PER_NGRAM, H);
    ml.get_key_u32(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, D);
    ml.get_arr_u64(LLM_KV_PLE_LAYER_MULTIPLIERS, mult);
    ml.get_arr_u64(LLM_KV_PLE_HEAD_OFFSETS, offs);
    ml.get_arr_u64(LLM_KV_PLE_HEAD_VOCAB_SIZES, sizes);
    ml.get_key_u32(LLM_KV_ENGRAM_PAD_TOKEN_ID, pad);
    std::vector<int32_t> map;
    ml.get_arr_i32(LLM_KV_ENGRAM_TOKEN_MAP, map);

    const uint64_t L = layers.size();
    // Heads per token in one engram layer: N = 3 with H = 4 gives P = 8, and two such layers need
    // 6 multipliers, 16 offsets and 16 sizes. N below 2 is caught here because N - 1 would wrap at
    // 0, and the product is taken in 64 bits so that it cannot overflow.
    const uint64_t P = N >= 2 ? uint64_t(N - 1) * H : 0;
    // The arrays in hp have a fixed capacity, so the lengths are compared with it before the
    // copies below. The pad test also rejects an empty token map.
    if (N < 2 || P == 0 || D == 0 || mult.size() != N * L || mult.size() > hp.ple_layer_multipliers.size() ||
        offs.size() != P * L || offs.size() > hp.ple_head_offsets.size() || sizes.size() != P * L ||
        pad >= map.size()) {
        fail("DeepSeek-V4.1 engram metadata is inconsistent");
    }
    for (size_t i = 0; i < layers.size(); i++) {
        // Strictly ascending, which also rules out duplicates. ple_layers records which layers are
        // set but not the list order, so the k-th set layer has to match the k-th group of
        // multipliers and heads.
        if (layers[i] >= hp.n_layer() || (i > 0 && layers[i] <= layers[i - 1])) {
            fail(murel_format("DeepSeek-V4.1 engram layer %u is out of range or out of order", layers[i]));
        }
    }
    for (size_t i = 0; i < offs.size(); i++) {
        // Written as a subtraction because offset plus size could wrap in 64 bits; the test on the
        // offset before it keeps the subtraction itself from wrapping. Offset 2147483000 allows
        // size 647 but not 648. After this a row id fits an int32_t and the casts to uint32_t
        // below lose nothing.
        if (sizes[i] < 2 || offs[i] > 2147483647ull || sizes[i] > 2147483647ull - offs[i]) {
            fail(murel_format("DeepSeek-V4.1 engram head %zu: bucket range out of range", i));
        }
    }
    for (uint32_t il : layers) hp.ple_layers.set(il);
    hp.ple_ngram_size = N;
    hp.ple_heads_per_ngram = H;
    hp.ple_head_dim = D;
    hp.engram_pad_token_id = pad;
    hp.ple_layer_multipliers.fill(0);
    std::copy(mult.begin(), mult.end(), hp.ple_layer_multipliers.begin());
    hp.ple_head_offsets.fill(0);
    hp.ple_head_vocab_sizes.fill(0);
    for (size_t i = 0; i < offs.size(); i++) {
        hp.ple_head_offsets[i] = uint32_t(offs[i]);
        hp.ple_head_vocab_sizes[i] = uint32_t(sizes[i]);
    }
    m.engram_token_map = std::move(map);
    hp.ple_ngram_heads = uint32_t(P);
    hp.ple_n_layers = uint32_t(L);
}

}  // namespace

void murel_model_deepseek41::load_arch_hparams(murel_model_loader& ml) {
    // The base runs first: derive_sources reads the layer count, the compress ratios and the
    // top-k, which nothing in this class sets.
    murel_model_deepseek4::load_arch_hparams(ml);
    murel_hparams& hp = hparams;
    hp.n_embd_out_impl = hp.n_embd;
    // no layer routes by token id; the shared feed-forward step must not look for such tables
    hp.dsv4_hash_layer_count = 0;
    derive_sources(ml, hp);
    bool compressed = false;
    for (uint32_t il = 0; il < hp.n_layer(); il++) compressed = compressed || hp.dsv4_compress_ratios[il] != 0;
    if (compressed) {
        // the index keys and queries rotate their last n_rot values
        if (hp.indexer_n_head == 0) refuse(*this, "the indexer needs heads");
        if (hp.indexer_head_size < hp.n_rot(0)) {
            refuse(*this, murel_format("n_embd_indexer_head >= n_embd_indexer_head_rope does not hold (%u, %u)",
                                       hp.indexer_head_size, hp.n_rot(0)));
        }
    }
    read_engram(ml, *this);
}

void murel_model_deepseek41::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this), hc = hp.dsv4_hc_mult, mix = hc * (hc + 2);
    const int64_t hd = hp.n_embd_head_k(0);
    const int64_t q_lat = hp.n_lora_q, d_i = hp.indexer_head_size, n_ih = hp.indexer_n_head;
    const int64_t X = hp.n_expert, P = hp.ple_ngram_heads, D = hp.ple_head_dim;
    const int OPT = TENSOR_FLAG_OPTIONAL;

    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, 0);
    if (P > 0) {
        // The table must reach the end of the furthest bucket range: heads at offsets 0 and 100
        // with sizes 100 and 50 need 150 rows. A file may carry more rows, and then its own count
        // becomes the shape; with fewer, a hashed id could point past the table.
        int64_t rows = 0;
        for (int64_t i = 0; i < P * hp.ple_n_layers; i++) {
            rows = std::max<int64_t>(rows, int64_t(hp.ple_head_offsets[size_t(i)]) + hp.ple_head_vocab_sizes[size_t(i)]);
        }
        const auto table = tn(arch, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight");
        const std::string name = table;
        if (const murel_weight_ref* w = ml.get_weight(name)) {
            const int64_t have = w->tensor->ne[1];
            if (have < rows) {
                fail(murel_format("%s has %lld rows, too few for the Engram heads (%lld)", name.c_str(),
                                  (long long) have, (long long) rows));
            }
            rows = have;
        }
        per_layer_tok_embd = create_tensor(table, {D, rows}, TENSOR_FLAG_LAZY_CANDIDATE);
    }

    ext.assign(hp.n_layer_all, dsv4_layer_ext{});
    ext41.assign(hp.n_layer_all, dsv41_layer_ext{});
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        dsv4_layer_ext& e = ext[i];
        dsv41_layer_ext& e41 = ext41[i];
        const int il = int(i);
        const uint32_t ratio = hp.dsv4_compress_ratios[i];
        const bool own_kv = hp.dsv41_kv_src[i] == il, own_idx = hp.dsv41_idx_src[i] == il;
        // Both widths come from the expert size of layer 0 and serve all layers, so experts cannot
        // differ in width between layers.
        const int64_t f = hp.n_ff_exp(0), sh = f * hp.n_expert_shared;
        dsv4_create_attn_tensors(*this, l, il, 0);
        e.hc_attn_fn = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_FN, "weight", il), {n_embd * hc, mix}, 0);
        e.hc_attn_base = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_BASE, "weight", il), {mix}, 0);
        e.hc_attn_scale = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_SCALE, "weight", il), {3}, 0);
        e.hc_ffn_fn = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_FN, "weight", il), {n_embd * hc, mix}, 0);
        e.hc_ffn_base = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_BASE, "weight", il), {mix}, 0);
        e.hc_ffn_scale = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_SCALE, "weight", il), {3}, 0);
        // The index keys belong to the KV source, the queries to the index source. A KV source is
        // also an index source (see derive_sources) and so gets both; an index source that borrows
        // its cells gets queries only, and the remaining layers own neither.
        if (own_kv) {
            e.comp_kv = create_tensor(tn(arch, LLM_TENSOR_ATTN_COMPRESSOR_KV, "weight", il), {n_embd, hd}, 0);
            e.comp_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_COMPRESSOR_NORM, "weight", il), {hd}, 0);
            // With ratio 1 a cell holds a single token, so there is nothing to weigh and no gate.
            if (ratio > 1) {
                e.comp_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_COMPRESSOR_GATE, "weight", il), {n_embd, hd}, 0);
            }
            l.indexer_k = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_K, "weight", il), {hd, d_i}, 0);
            l.indexer_k_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "weight", il), {d_i}, 0);
        }
        if (own_idx) {
            l.indexer_q = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), {q_lat, n_ih * d_i}, 0);
            l.indexer_proj = create_tensor(tn(arch, LLM_TENSOR_INDEXER_PROJ, "weight", il), {n_embd, n_ih}, 0);
        }
        if (P > 0 && hp.is_ple(i)) {
            // One projection takes the rows of all P heads laid end to end, D values each, and its
            // output has room for hc + 1 parts of n_embd values.
            e41.engram_kv = create_tensor(tn(arch, LLM_TENSOR_ENGRAM_KV, "weight", il), {D * P, n_embd * (hc + 1)}, 0);
            e41.engram_gate = create_tensor(tn(arch, LLM_TENSOR_ENGRAM_GATE, "weight", il), {n_embd, hc}, 0);
        }
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, X}, 0);
        l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {X}, 0);
        e.exp_probs_b_vl = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B_VL, "bias", il), {X}, OPT);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, f, X}, 0);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {f, n_embd, X}, 0);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, f, X}, 0);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, sh}, 0);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {sh, n_embd}, 0);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, sh}, 0);
    }
}

void murel_model_deepseek41::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        fail("DeepSeek-V4.1 has no MTP graph: its DSpark draft is a separate DFLASH OKTO (convert_hf_to_okto "
             "--dspark), used with --spec-type draft-dspark");
    }
    build_graph_with<graph>(params);
}

// Writes a few small valid language-model files as the seed corpus of model_fuzz.
#include "okto-writer.h"
#include "ovra-platform.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace {

// Assembles a complete two-layer model in memory; main calls it for a dense seed, an expert seed
// and a third that receives extra metadata, then saves all three. Metadata and tensor shapes come
// from the same constants, so they stay in agreement when one is changed: width 16 over 2 heads
// gives 8 per head. The fused flag picks one attention tensor or separate ones, and a zero
// n_expert picks dense feed-forward weights.
okto_writer::file tiny(bool fused, uint32_t n_expert) {
    okto_writer::file f;
    const uint32_t e = 16, n_layer = 2, n_head = 2, n_ff = 32, n_vocab = 8;
    f.set("general.architecture", "murel").set("general.name", "seed");
    f.set("murel.context_length", uint32_t(64)).set("murel.embedding_length", e);
    f.set("murel.block_count", n_layer).set("murel.feed_forward_length", n_ff);
    f.set("murel.attention.head_count", n_head).set("murel.vocab_size", n_vocab);
    // The same test on n_expert guards the expert tensors below, so they are not written without
    // the count that describes them.
    if (n_expert) f.set("murel.expert_count", n_expert).set("murel.expert_used_count", uint32_t(2));
    // The 16 x 8 shape takes 128 values. No output.weight is written, so fuzz_arch uses this
    // tensor again as the output head.
    f.tensor("token_embd.weight", OVRA_TYPE_F32, {e, n_vocab}, std::vector<float>(e * n_vocab, 0.5f));
    f.tensor("output_norm.weight", OVRA_TYPE_F32, {e}, std::vector<float>(e, 1.0f));
    for (uint32_t i = 0; i < n_layer; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        f.tensor(p + "attn_norm.weight", OVRA_TYPE_F32, {e});
        if (fused) {
            // Query, key and value share one tensor, hence 3 * 16 = 48 rows of width 16.
            f.tensor(p + "attn_qkv.weight", OVRA_TYPE_F16, {e, 3 * e});
        } else {
            f.tensor(p + "attn_q.weight", OVRA_TYPE_F32, {e, e});
            f.tensor(p + "attn_k.weight", OVRA_TYPE_F32, {e, e});
            f.tensor(p + "attn_v.weight", OVRA_TYPE_F32, {e, e});
            f.tensor(p + "attn_q.bias", OVRA_TYPE_F32, {e});
        }
        f.tensor(p + "attn_output.weight", OVRA_TYPE_F32, {e, e});
        if (n_expert) {
            // Gate and up weights are joined, so the second dimension is 2 * 32 = 64, with one
            // slice per expert.
            f.tensor(p + "ffn_gate_up_exps.weight", OVRA_TYPE_F32, {e, 2 * n_ff, n_expert});
            f.tensor(p + "ffn_down_exps.weight", OVRA_TYPE_F32, {n_ff, e, n_expert});
            f.tensor(p + "ffn_down_exps.scale", OVRA_TYPE_F32, {n_expert});
        } else {
            f.tensor(p + "ffn_up.weight", OVRA_TYPE_F32, {e, n_ff});
            f.tensor(p + "ffn_down.weight", OVRA_TYPE_F32, {n_ff, e});
            f.tensor(p + "ffn_up.scale", OVRA_TYPE_F32, {1});
        }
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        ovra_plat_log_printf("usage: %s <folder>\n", argv[0]);
        return 2;
    }
    // A word such as "--help" is an option the tool lacks, not the folder to write into.
    if (argv[1][0] == '-') {
        ovra_plat_log_printf("%s: refusing to write into %s: an output name may not begin with '-'\n", argv[0], argv[1]);
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<std::pair<std::string, okto_writer::file>> seeds;
    seeds.push_back({"dense", tiny(false, 0)});
    seeds.push_back({"experts", tiny(true, 4)});

    // This seed needs the unfused layout, because blk.1.attn_q.weight, named below, exists only
    // there.
    okto_writer::file folded = tiny(false, 0);
    folded.set("prism.hadamard.version", uint32_t(1)).set("prism.hadamard.block_size", uint32_t(8));
    folded.set("prism.hadamard.transform", "normalized-sylvester-walsh-hadamard");
    folded.set("prism.hadamard.axis", "input-last-dimension").set("prism.hadamard.sign_mode", "explicit");
    folded.set_arr("prism.hadamard.weight_names", std::vector<std::string>{"blk.0.ffn_up.weight", "blk.1.attn_q.weight"});
    folded.set_arr("prism.hadamard.sign_widths", std::vector<int32_t>{16});
    // The single width of 16 calls for 16 signs; 16 is also the first dimension of both named
    // weights and a multiple of the block size 8.
    folded.set_arr("prism.hadamard.sign_values", std::vector<int32_t>(16, -1));
    folded.set_arr("murel.attention.sliding_window_pattern", std::vector<bool>{true, false});
    seeds.push_back({"folded", folded});

    for (const auto& seed : seeds) {
        const std::string path = dir + "/" + seed.first + ".okto";
        if (!seed.second.save(path)) {
            ovra_plat_log_printf("cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

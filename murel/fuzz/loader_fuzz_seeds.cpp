// Writes a few valid model files as the seed corpus of loader_fuzz.
#include "okto-writer.h"
#include "ovra-platform.h"

#include <stdio.h>

#include <string>
#include <vector>

// Builds three model files in memory, collects them in seeds with their base names, and saves them
// in one loop at the end, each as its name plus .okto in the given folder. Between them they cover
// scalar, string and array metadata, a member of a split set, and tensors of several types. The
// exit status is 2 for a refused command line, 1 for a failed save and 0 when everything was
// written.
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

    okto_writer::file model;
    // The casts fix the type handed to set, since a bare 2 would be a signed int.
    model.set("general.architecture", "qwen3").set("qwen3.block_count", uint32_t(2));
    model.set("qwen3.attention.head_count", uint32_t(4)).set("qwen3.rope.freq_base", 10000.0f);
    model.set("general.file_type", uint32_t(1)).set("tokenizer.ovra.model", "gpt2");
    model.set_arr("qwen3.attention.head_count_kv", std::vector<uint32_t>{2, 2});
    model.set_arr("qwen3.rope.dimension_sections", std::vector<int32_t>{16, 24, 24, 0});
    model.set_arr("tokenizer.ovra.tokens", std::vector<std::string>{"a", "b", "\n"});
    model.set_arr("qwen3.swa", std::vector<bool>{true, false});
    model.set_arr("qwen3.ple.layer_multipliers", std::vector<uint64_t>{1, 2});
    model.set_arr("qwen3.final_logit_sigmoid_capping", std::vector<float>{1.0f, 2.0f});
    // The 12 values fill the 4 x 3 elements; the two tensors after it get a shape but no values.
    model.tensor("token_embd.weight", OVRA_TYPE_F32, {4, 3}, std::vector<float>(12, 1.0f));
    model.tensor("blk.0.attn_norm.weight", OVRA_TYPE_F16, {4});
    model.tensor("blk.1.attn_q.weight", OVRA_TYPE_Q4_0, {32, 2});
    seeds.push_back({"model", model});

    okto_writer::file split;
    split.set("general.architecture", "qwen3").set("split.no", uint16_t(0)).set("split.count", uint16_t(2));
    // The set announces two tensors over two files; this one is number 0 and carries one of them.
    split.set("split.tensors.count", int32_t(2)).tensor("output.weight", OVRA_TYPE_F32, {4});
    seeds.push_back({"split", split});

    okto_writer::file scalars;
    scalars.set("u8", uint8_t(1)).set("i16", int16_t(-2)).set("u64", uint64_t(4)).set("f64", 0.25);
    scalars.set("long", std::string(100, 'x')).set_arr("u8s", std::vector<uint8_t>{1, 2});
    scalars.alignment(64).tensor("w", OVRA_TYPE_Q8_0, {64});
    seeds.push_back({"scalars", scalars});

    for (const auto& seed : seeds) {
        const std::string path = dir + "/" + seed.first + ".okto";
        // The first failed save ends the run, and files saved before it stay in the folder.
        if (!seed.second.save(path)) {
            ovra_plat_log_printf("cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

// Writes a looped hybrid language model (gated delta-net layers and gated
// full-attention layers, a block of layers run twice) with seeded random
// weights as an okto file, for the main job and the benchmark. Random weights
// make noise, not text: real weights come from the driving process.
//
//   velotune-lm-example-model OUT.okto                   small model with a byte-level vocabulary
//   velotune-lm-example-model OUT.okto --bench TYPE      1024 wide, 24 layer indices; TYPE f32|f16|q8_0|q4_0
//   velotune-lm-example-model OUT.okto --drafter         a block drafter with a Markov head for the small model
//   velotune-lm-example-model OUT.okto --bench-drafter   a one-layer block drafter for the --bench model
//
// The small model's vocabulary: the 256 bytes, "<|end|>" (257th id, the end
// of generation), then AUDIO_CODES control tokens "<|audio_code_N|>".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dflash_test_util.h"
#include "example_lm.h"

using example_lm::AUDIO_CODES;

namespace {

bool parse_type(const char* name, ovra_type& t) {
    const struct {
        const char* name;
        ovra_type type;
    } types[] = {{"f32", OVRA_TYPE_F32}, {"f16", OVRA_TYPE_F16}, {"q8_0", OVRA_TYPE_Q8_0}, {"q4_0", OVRA_TYPE_Q4_0}};
    for (const auto& x : types) {
        if (strcmp(name, x.name) == 0) {
            t = x.type;
            return true;
        }
    }
    return false;
}

}  // namespace

// Taps layers 1 and 3 of the small model, 64 wide, over its vocabulary.
okto_writer::file make_drafter() {
    drafttest::draft_shape d;
    d.variant = "dspark";
    d.n_embd = 64;
    d.n_head = 2;
    d.n_head_kv = 1;
    d.head = 32;
    d.n_ff = 128;
    d.n_vocab = 257 + AUDIO_CODES;
    d.n_ctx = 4096;
    d.taps = {1, 3};
    d.rank = 16;
    return drafttest::draft_file(d, {"tokenizer.ovra.model", "general.name"}, [](okto_writer::file& f) {
        f.set("general.name", "velotune-lm-example-drafter");
        example_lm::add_vocab(f);
        // Trained for the target's loop depth 2.
        f.set_arr("velotune.brisk.draft_taps.2", std::vector<int32_t>{1, 3});
    });
}

// One layer, as wide as the benchmark model (its taps feed the projection),
// over its 32000 tokens; taps layer 3 and the looped block's last layer 11.
okto_writer::file make_bench_drafter() {
    drafttest::draft_shape d;
    d.variant = "dspark";
    d.n_layer = 1;
    d.n_embd = 1024;
    d.n_head = 8;
    d.n_head_kv = 2;
    d.head = 128;
    d.n_ff = 1024;
    d.n_vocab = 32000;
    d.n_ctx = 1024;
    d.taps = {3, 11};
    d.rank = 32;
    return drafttest::draft_file(d, {"general.name"}, [](okto_writer::file& f) {
        f.set("general.name", "velotune-lm-bench-drafter");
        f.set_arr("velotune.brisk.draft_taps.2", std::vector<int32_t>{3, 11});
    });
}

int main(int argc, char** argv) {
    if (argc == 3 && (strcmp(argv[2], "--drafter") == 0 || strcmp(argv[2], "--bench-drafter") == 0)) {
        const bool bench = strcmp(argv[2], "--bench-drafter") == 0;
        if (!(bench ? make_bench_drafter() : make_drafter()).save(argv[1])) {
            fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
            return 1;
        }
        return 0;
    }
    if (argc != 2 && !(argc == 4 && strcmp(argv[2], "--bench") == 0)) {
        fprintf(stderr, "usage: %s OUT.okto [--bench f32|f16|q8_0|q4_0 | --drafter | --bench-drafter]\n", argv[0]);
        return 2;
    }
    example_lm::shape s = example_lm::small_shape();
    if (argc == 4) {
        s = example_lm::bench_shape(OVRA_TYPE_F16);
        if (!parse_type(argv[3], s.wtype)) {
            fprintf(stderr, "%s: unknown weight type '%s'\n", argv[0], argv[3]);
            return 2;
        }
    }
    if (!example_lm::make(s).save(argv[1])) {
        fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}

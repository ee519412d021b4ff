// Writes a looped hybrid language model (gated delta-net layers and gated
// full-attention layers, a block of layers run twice) with seeded random
// weights as an okto file, for the main job and the benchmark. Random weights
// make noise, not text: real weights come from the driving process.
//
//   velotune-lm-example-model OUT.okto                   small model with a byte-level vocabulary
//   velotune-lm-example-model OUT.okto --bench TYPE      1024 wide, 24 layer indices; TYPE f32|f16|q8_0|q4_0
//   velotune-lm-example-model OUT.okto --drafter         a block drafter with a Markov head for the small model
//   velotune-lm-example-model OUT.okto --bench-drafter [TYPE]   a one-layer block drafter for the --bench
//                                                        model, its matrices in TYPE (default f32)
//   velotune-lm-example-model OUT.okto --bench-successor TYPE   the --bench model whose next token is always
//                                                        the current one plus one
//   velotune-lm-example-model OUT.okto --bench-successor-drafter [TYPE]   the drafter that proposes that successor
//
// The small model's vocabulary: the 256 bytes, "<|end|>" (257th id, the end
// of generation), then AUDIO_CODES control tokens "<|audio_code_N|>".
#include <cstdio>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dflash_test_util.h"
#include "example_lm.h"
#include "ovra-platform.h"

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
// over its 32000 tokens; taps layer 3 and the looped block's last layer 11;
// matrices in `wtype`, as a drafter is stored beside a target of that type.
// With `successor`, its Markov head proposes the previous token plus one, as
// the successor benchmark model decodes: row t of the first factor and row t + 1
// of the second are the same random vector, long enough to outweigh the
// random layers' logits. Its confidence head rates every proposal about 0.98;
// the random drafter's rates them about 0.02, as a head trained on a target it
// does not match would.
okto_writer::file make_bench_drafter(bool successor, ovra_type wtype) {
    drafttest::draft_shape d;
    d.wtype = wtype;
    d.conf = true;
    d.conf_scale = 1e-4f;
    d.conf_bias = successor ? 4.0f : -4.0f;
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
    d.rank = successor ? 64 : 32;
    std::set<std::string> drop = {"general.name"};
    if (successor) {
        drop.insert("markov_w1.weight");
        drop.insert("markov_w2.weight");
    }
    return drafttest::draft_file(d, drop, [&](okto_writer::file& f) {
        f.set("general.name", successor ? "velotune-lm-bench-successor-drafter" : "velotune-lm-bench-drafter");
        f.set("dflash.has_confidence_head", std::string("true"));
        f.set_arr("velotune.brisk.draft_taps.2", std::vector<int32_t>{3, 11});
        if (!successor) return;
        const int64_t R = d.rank, V = d.n_vocab;
        std::mt19937 rng(5);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        std::vector<float> w1(size_t(R * V)), w2(size_t(R * V));
        const float length = 8.0f;  // a match adds 64 to the logit, another token about half that at most
        for (int64_t t = 0; t < V; t++) {
            float* row = w1.data() + size_t(t * R);
            double sq = 0;
            for (int64_t j = 0; j < R; j++) {
                row[j] = nd(rng);
                sq += double(row[j]) * row[j];
            }
            const float k = length / float(std::sqrt(sq));
            for (int64_t j = 0; j < R; j++) row[j] *= k;
            std::copy(row, row + R, w2.data() + size_t(((t + 1) % V) * R));
        }
        f.tensor("markov_w1.weight", OVRA_TYPE_F32, {R, V}, w1);
        f.tensor("markov_w2.weight", OVRA_TYPE_F32, {R, V}, w2);
    });
}

int main(int argc, char** argv) {
    // A first word such as "--help" is an option the tool lacks, not the name of a file to write.
    if (argc >= 2 && argv[1][0] == '-') {
        ovra_plat_log_printf("%s: refusing to write %s: an output name may not begin with '-'\n", argv[0], argv[1]);
        return 2;
    }
    const bool drafter_arg = argc >= 3 && (strcmp(argv[2], "--bench-drafter") == 0 ||
                                           strcmp(argv[2], "--bench-successor-drafter") == 0);
    if ((argc == 3 && strcmp(argv[2], "--drafter") == 0) || (drafter_arg && argc <= 4)) {
        const bool successor = strcmp(argv[2], "--bench-successor-drafter") == 0;
        ovra_type wtype = OVRA_TYPE_F32;
        if (argc == 4 && !parse_type(argv[3], wtype)) {
            ovra_plat_log_printf("%s: unknown type %s (f32, f16, q8_0 or q4_0)\n", argv[0], argv[3]);
            return 2;
        }
        if (!(drafter_arg ? make_bench_drafter(successor, wtype) : make_drafter()).save(argv[1])) {
            ovra_plat_log_printf("%s: cannot write %s\n", argv[0], argv[1]);
            return 1;
        }
        return 0;
    }
    const bool successor = argc == 4 && strcmp(argv[2], "--bench-successor") == 0;
    if (argc != 2 && !(argc == 4 && (strcmp(argv[2], "--bench") == 0 || successor))) {
        ovra_plat_log_printf(
                "usage: %s OUT.okto [--bench f32|f16|q8_0|q4_0 | --bench-successor f32|f16|q8_0|q4_0 | --drafter | "
                "--bench-drafter [TYPE] | --bench-successor-drafter [TYPE]]\n",
                argv[0]);
        return 2;
    }
    example_lm::shape s = example_lm::small_shape();
    if (argc == 4) {
        s = example_lm::bench_shape(OVRA_TYPE_F16);
        s.successor = successor;
        if (!parse_type(argv[3], s.wtype)) {
            ovra_plat_log_printf("%s: unknown weight type '%s'\n", argv[0], argv[3]);
            return 2;
        }
    }
    if (!example_lm::make(s).save(argv[1])) {
        ovra_plat_log_printf("%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}

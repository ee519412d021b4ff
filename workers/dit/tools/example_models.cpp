// Writes a diffusion transformer and an audio decoder with seeded random
// weights as okto files, for the main job and the benchmark. Random weights
// make noise, not music: real weights come from the driving process.
//
//   velotune-dit-example-models DIR            small models (seconds to make and run)
//   velotune-dit-example-models DIR --bench    a DiT and a decoder of realistic size (see below)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "example_dit.h"
#include "ovra-platform.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        ovra_plat_log_printf("usage: %s DIR [--bench]\n", argv[0]);
        return 2;
    }
    // A first word such as "--help" is an option the tool lacks, not the folder to write into.
    if (argv[1][0] == '-') {
        ovra_plat_log_printf("%s: refusing to write into %s: an output name may not begin with '-'\n", argv[0], argv[1]);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    const bool bench = argc > 2 && strcmp(argv[2], "--bench") == 0;

    const tiny_dit::Spec dit = bench ? example_dit::bench_spec() : example_dit::small_spec();
    const std::string dit_path = dir + "dit.okto";
    if (!tiny_dit::write(dit_path, "", dit)) {
        ovra_plat_log_printf("cannot write %s\n", dit_path.c_str());
        return 1;
    }

    const tiny_decoder::Spec dec = example_dit::decoder_spec(bench);
    const std::string weights = dir + "decoder_weights/";
    const std::string dec_path = dir + "decoder.okto";
    std::error_code made;
    std::filesystem::create_directories(weights, made);
    if (made || !tiny_decoder::write(dec_path, weights, dec)) {
        ovra_plat_log_printf("cannot write %s\n", dec_path.c_str());
        return 1;
    }
    printf("%s\n%s\n", dit_path.c_str(), dec_path.c_str());
    return 0;
}

// The audio worker against requests and model files that ask for too much,
// over its pipes: requests past the documented bounds and model files whose
// counts or sizes do not hold up are refused with a tagged line, and running
// out of memory ends the worker with one as well.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "address_space_sweep.h"
#include "npy.h"
#include "pipe_worker.h"
#include "protocol.h"
#include "python_ref.h"
#include "tiny_decoder.h"
#include "tiny_dit.h"

namespace {

const char* const k_program = VELOTUNE_BINARY_DIR "/workers/dit/velotune-dit";
const char* const k_decoder_only = VELOTUNE_BINARY_DIR "/workers/dit/velotune-dit-decoder-only";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
const bool k_sanitized = true;
#else
const bool k_sanitized = false;
#endif
#else
const bool k_sanitized = false;
#endif

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A decoder whose every latent frame becomes 8192 samples (the most four
// spectrogram frames of hop 2048 give), so that a decode of many frames
// needs much memory for its result alone.
tiny_decoder::Spec wide_decoder() {
    tiny_decoder::Spec s;
    s.hop_size = 2048;
    s.samples_per_latent = 8192;
    return s;
}

std::string write_decoder(const std::string& name, const tiny_decoder::Spec& spec) {
    const std::string dir = pyref::path(name + "_weights/");
    EXPECT_TRUE(pyref::make_dir(dir)) << dir;
    const std::string p = pyref::path(name + ".okto");
    EXPECT_TRUE(tiny_decoder::write(p, dir, spec));
    return p;
}

std::string write_dit(const std::string& name, const tiny_dit::Spec& spec) {
    const std::string p = pyref::path(name + ".okto");
    EXPECT_TRUE(tiny_dit::write(p, "", spec));
    return p;
}

struct Models {
    std::string dit, decoder;
};

const Models& models() {
    static const Models m = {write_dit("limits_dit", tiny_dit::Spec()), write_decoder("limits_decoder", wide_decoder())};
    return m;
}

// A .npy file of raw bytes under a header text (padded to a 64-byte block).
std::string npy_file(const std::string& name, std::string header, const void* data, size_t bytes) {
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    const std::string p = pyref::path(name);
    FILE* f = fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    const unsigned char pre[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, (unsigned char)(header.size() & 0xFF),
                                   (unsigned char)(header.size() >> 8)};
    fwrite(pre, 1, sizeof(pre), f);
    fwrite(header.data(), 1, header.size(), f);
    if (bytes > 0) fwrite(data, 1, bytes, f);
    fclose(f);
    return p;
}

// n ids 0, 1, 2, ... (mod 30) as a (n,) int32 file.
std::string ids(const std::string& name, size_t n) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (int32_t)(i % 30);
    return npy_file(name, "{'descr': '<i4', 'fortran_order': False, 'shape': (" + std::to_string(n) + ",), }",
                    v.data(), v.size() * 4);
}

// T frames of 3 latent channels as a (T, 3) file.
std::string latents(const std::string& name, int64_t T) {
    const std::string p = pyref::path(name);
    const std::vector<float> v((size_t)T * 3, 0.25f);
    write_npy_f32(p.c_str(), v.data(), {T, 3});
    return p;
}

// Starts the worker, expects the ready line, sends `request` and expects the
// worker to end with code 1, no reply and `message` on standard error.
void expect_refused(const char* program, const std::vector<std::string>& args, const std::string& request,
                    const std::string& message) {
    pipe_worker::Worker w(args, program);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    w.send(request);
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 1);
    EXPECT_EQ(rest, "");
    EXPECT_NE(w.err().find(message), std::string::npos) << w.err();
}

// Starts the worker on these models and expects it to end with code 1 and
// `message` before its ready line.
void expect_load_refused(const char* program, const std::vector<std::string>& args, const std::string& message) {
    pipe_worker::Worker w(args, program);
    std::string out;
    EXPECT_EQ(w.finish(&out), 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(w.err().find(message), std::string::npos) << w.err();
}

}  // namespace

TEST(ProgramLimits, RequestsPastTheBoundsAreRefused) {
    const Models& m = models();
    const std::string prompt = ids("prompt.npy", 3), lyric = ids("lyric.npy", 4), codes = ids("codes.npy", 5);
    const std::string src = pyref::path("nosrc.npy"), out = pyref::path("never.npy");
    write_npy_f32(src.c_str(), nullptr, {0, 128});
    const auto dit_line = [&](const std::string& codes_path, const std::string& steps) {
        return "dit " + codes_path + " " + prompt + " " + lyric + " " + src + " " + out + " 1 0 " + steps +
               " euler 0\n";
    };
    const struct {
        const char* what;
        std::string request;
        std::string message;
    } cases[] = {
        {"steps past the bound", dit_line(codes, "1001"), "[DiT] FATAL: steps 1001 is outside 0 .. 1000\n"},
        {"steps of 2^31-1", dit_line(codes, "2147483647"), "[DiT] FATAL: steps 2147483647 is outside 0 .. 1000\n"},
        {"frames past the bound", dit_line(ids("codes_many.npy", 32769), "1"),
         "[DiT] FATAL: 32769 frames are more than the 32768 a request may ask for\n"},
        {"prompt tokens past the bound", "condition " + ids("prompt_many.npy", 4097) + " " + lyric + "\n",
         "[DiT] FATAL: 4097 prompt tokens are more than the 4096 an encoding may hold\n"},
        {"lyric tokens past the bound", "condition " + prompt + " " + ids("lyric_many.npy", 8193) + "\n",
         "[DiT] FATAL: 8193 lyric tokens are more than the 8192 an encoding may hold\n"},
        {"decoded frames past the bound", "decode " + latents("latents_many.npy", 32769) + " " + out + " 0 0\n",
         "[AudioDecoder] FATAL: " + pyref::path("latents_many.npy") +
             " holds 32769 frames, more than the 32768 a request may ask for\n"},
        // The bound is judged from the header: data that ends early is never read.
        {"decoded frames past the bound, data cut short",
         "decode " + npy_file("latents_cut.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (32769, 3), }",
                              "\0\0\0\0\0\0\0\0", 8) +
             " " + out + " 0 0\n",
         "[AudioDecoder] FATAL: " + pyref::path("latents_cut.npy") +
             " holds 32769 frames, more than the 32768 a request may ask for\n"},
        // Codes, tokens and source latents are judged from the header too.
        {"codes past the bound, data cut short",
         dit_line(npy_file("codes_cut.npy", "{'descr': '<i4', 'fortran_order': False, 'shape': (50000000,), }",
                           "\0\0\0\0", 4),
                  "1"),
         "[DiT] FATAL: 50000000 frames are more than the 32768 a request may ask for\n"},
        {"int64 codes past the bound, data cut short",
         dit_line(npy_file("codes_cut8.npy", "{'descr': '<i8', 'fortran_order': False, 'shape': (1, 32769), }",
                           "\0\0\0\0\0\0\0\0", 8),
                  "1"),
         "[DiT] FATAL: 32769 frames are more than the 32768 a request may ask for\n"},
        {"prompt tokens past the bound, data cut short",
         "condition " +
             npy_file("prompt_cut.npy", "{'descr': '<i4', 'fortran_order': False, 'shape': (4097,), }", "\0\0\0\0", 4) +
             " " + lyric + "\n",
         "[DiT] FATAL: 4097 prompt tokens are more than the 4096 an encoding may hold\n"},
        {"lyric tokens past the bound, data cut short",
         "condition " + prompt + " " +
             npy_file("lyric_cut.npy", "{'descr': '<i8', 'fortran_order': False, 'shape': (8193,), }", "\0\0\0\0", 4) +
             "\n",
         "[DiT] FATAL: 8193 lyric tokens are more than the 8192 an encoding may hold\n"},
        {"more source frames than codes, data cut short",
         "dit " + codes + " " + prompt + " " + lyric + " " +
             npy_file("src_cut.npy", "{'descr': '<f4', 'fortran_order': False, 'shape': (6, 128), }", "\0\0\0\0", 4) +
             " " + out + " 1 0 1 euler 0\n",
         "[DiT] FATAL: 6 source frames exceed the 5 requested frames\n"},
        {"steps past the bound before a source that is cut short",
         "dit " + codes + " " + prompt + " " + lyric + " " + pyref::path("src_cut.npy") + " " + out +
             " 1 0 1001 euler 0\n",
         "[DiT] FATAL: steps 1001 is outside 0 .. 1000\n"},
        {"fortran_order neither True nor False",
         "condition " + npy_file("order.npy", "{'descr': '<i4', 'fortran_order': 1, 'shape': (1,), }", "\0\0\0\0", 4) +
             " " + lyric + "\n",
         "[npy] FATAL: " + pyref::path("order.npy") + ": fortran_order is '1', not True or False\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(k_program, {"--dit", m.dit, "--decoder", m.decoder}, c.request, c.message);
    }

    // At the bound the request runs (no steps: the frames are only allocated and written).
    pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    const std::string full = pyref::path("full.npy");
    w.send("dit " + ids("codes_bound.npy", 32768) + " " + prompt + " " + lyric + " " + src + " " + full +
           " 1 0 0 euler 0\n");
    EXPECT_TRUE(starts_with(w.line(), "ok 32768 32768 ")) << w.err();
    EXPECT_EQ(read_npy_f32(full.c_str()).shape, (std::vector<int64_t>{32768, 128}));
    EXPECT_EQ(w.finish(), 0);
}

// A number word of a request is a whole decimal number of its type, and a
// path word holds no NUL byte, or the worker ends with the request's tagged
// line naming the word; numbers the line leaves out keep their value 0.
// A request line longer than any request (1 MiB) is refused as it arrives,
// with the bound named; one of exactly that length is read whole.
TEST(ProgramLimits, ARequestLinePastTheBoundIsRefused) {
    const Models& m = models();
    const size_t bound = 1u << 20;
    const std::string refused = "[DiT] FATAL: request line longer than 1048576 bytes, more than any request takes\n";
    {
        pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program);
        ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
        w.send(std::string(bound, 'x') + "\n");
        EXPECT_EQ(w.finish(), 0) << w.err();
    }
    for (const std::string& input : {std::string(bound + 1, 'x') + "\n", "decode " + std::string(bound, 'x')}) {
        pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program);
        ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
        w.send(input);
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1) << w.err();
        EXPECT_EQ(rest, "");
        EXPECT_EQ(worker_process::last_line(w.err()), refused) << w.err();
    }
#ifndef _WIN32
    // Standard input that never ends a line.
    worker_process::launch how;
    how.stdin_path = "/dev/zero";
    pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program, how);
    std::string out;
    EXPECT_EQ(w.finish(&out), 1) << w.err();
    EXPECT_TRUE(starts_with(out, "ready ")) << out;
    EXPECT_EQ(worker_process::last_line(w.err()), refused) << w.err();
#endif
}

TEST(ProgramLimits, NumberWordsThatDoNotParseWholeAreRefused) {
    const Models& m = models();
    const std::string prompt = ids("words_prompt.npy", 3), lyric = ids("words_lyric.npy", 4);
    const std::string codes = ids("words_codes.npy", 5), src = pyref::path("words_src.npy");
    const std::string out = pyref::path("words_out.npy"), lat = latents("words_latents.npy", 2);
    write_npy_f32(src.c_str(), nullptr, {0, 128});
    const std::string dit = "dit " + codes + " " + prompt + " " + lyric + " " + src + " " + out + " ";
    const std::string nul_out = pyref::path("words_nul_out.npy");
    using namespace std::string_literals;
    const struct {
        std::string request;
        std::string message;
    } cases[] = {
        {dit + "42 0 8x midpoint 1\n", "[DiT] FATAL: steps is not a number: \"8x\"\n"},
        {dit + "abc 0 1 euler 0\n", "[DiT] FATAL: seed is not a number: \"abc\"\n"},
        {dit + "-5 0 1 euler 0\n", "[DiT] FATAL: seed is not a number: \"-5\"\n"},
        {dit + "+5 0 1 euler 0\n", "[DiT] FATAL: seed is not a number: \"+5\"\n"},  // u64: digits only
        {dit + "18446744073709551616 0 1 euler 0\n",
         "[DiT] FATAL: seed is not a number: \"18446744073709551616\"\n"},
        {dit + "1 zero 1 euler 0\n", "[DiT] FATAL: fade_frames is not a number: \"zero\"\n"},
        {dit + "1 0 1 euler yes\n", "[DiT] FATAL: pad_even is not a number: \"yes\"\n"},
        {"decode " + lat + " " + out + " 1e3 0\n", "[AudioDecoder] FATAL: start_sample is not a number: \"1e3\"\n"},
        {"decode " + lat + " " + out + " 0 2147483648\n",
         "[AudioDecoder] FATAL: first_chunk_only is not a number: \"2147483648\"\n"},
        // A NUL byte inside a word: no number and no file name, shown as \0.
        {dit + "4\0" "2 0 8 midpoint 1\n"s, "[DiT] FATAL: seed is not a number: \"4\\02\"\n"},
        {dit + "42 0 8 midpoint 1\0x\n"s, "[DiT] FATAL: pad_even is not a number: \"1\\0x\"\n"},
        {"decode " + lat + " " + out + " 0\0 0\n"s,
         "[AudioDecoder] FATAL: start_sample is not a number: \"0\\0\"\n"},
        {"decode " + lat + " " + nul_out + "\0x 0 0\n"s,
         "[AudioDecoder] FATAL: out_path holds a NUL byte: \"" + nul_out + "\\0x\"\n"},
        {"condition " + prompt + "\0x "s + lyric + "\n",
         "[DiT] FATAL: prompt_path holds a NUL byte: \"" + prompt + "\\0x\"\n"},
        {"dit " + codes + " " + prompt + " " + lyric + " " + src + " " + nul_out + "\0x 1 0 0 euler 0\n"s,
         "[DiT] FATAL: out_path holds a NUL byte: \"" + nul_out + "\\0x\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program);
        ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
        w.send(c.request);
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(worker_process::last_line(w.err()), c.message) << w.err();
        EXPECT_FALSE(std::filesystem::exists(nul_out));  // the name cut at its NUL byte
    }

    // The file to write left off ends the worker before the request runs (not
    // after generating, when the written file found no name).
    const struct {
        std::string request;
        std::string message;
    } unwritten[] = {
        {"dit " + codes + " " + prompt + " " + lyric + " " + src + "\n",
         "[DiT] FATAL: missing out_path: the request names no file to write\n"},
        {"decode " + lat + "\n", "[AudioDecoder] FATAL: missing out_path: the request names no file to write\n"},
    };
    for (const auto& c : unwritten) {
        SCOPED_TRACE(c.request);
        pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program);
        ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
        w.send(c.request);
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(worker_process::last_line(w.err()), c.message) << w.err();
    }

    // Left out, they read as 0: no solver steps, no padding, from sample 0.
    pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    w.send(dit + "42\n");
    EXPECT_TRUE(starts_with(w.line(), "ok 5 5 ")) << w.err();
    w.send("decode " + lat + " " + out + "\n");
    EXPECT_TRUE(starts_with(w.line(), "ok 16384 ")) << w.err();
    EXPECT_EQ(w.finish(), 0) << w.err();
}

TEST(ProgramLimits, ModelFilesWhoseCountsOrSizesDoNotHoldUpAreRefused) {
    const Models& m = models();
    struct DitCase {
        const char* what;
        tiny_dit::Spec spec;
        std::string message;
    };
    std::vector<DitCase> dits;
    {
        tiny_dit::Spec s;
        s.u32_keys["dit.backbone.num_hidden_layers"] = 2147483647u;
        dits.push_back({"layer count of 2^31-1", s,
                        "[DiT] FATAL: dit.backbone.num_hidden_layers is 2147483647, but the file holds 24 backbone "
                        "layers\n"});
    }
    {
        tiny_dit::Spec s;
        s.u32_keys["dit.lyric.num_hidden_layers"] = 3;
        dits.push_back({"one layer more than the file holds", s,
                        "[DiT] FATAL: dit.lyric.num_hidden_layers is 3, but the file holds 2 lyric layers\n"});
    }
    {
        tiny_dit::Spec s;
        s.prompt.layers = 0;
        dits.push_back({"stack without layers", s,
                        "[DiT] FATAL: stack prompt has no layers (dit.prompt.num_hidden_layers is missing or 0)\n"});
    }
    {
        tiny_dit::Spec s;
        s.backbone.layers = 0;
        s.default_refiner = false;
        dits.push_back({"backbone without layers", s, "[DiT] FATAL: stack backbone has no layers"});
    }
    {
        tiny_dit::Spec s;
        s.u32_keys["dit.lyric.hidden_size"] = 4294967295u;
        dits.push_back({"hidden size of 2^32-1", s, "[DiT] FATAL: dit.lyric.hidden_size is 4294967295, more than 65536\n"});
    }
    {
        tiny_dit::Spec s;
        s.u32_keys["dit.backbone.linear_num_value_heads"] = 1025;
        dits.push_back({"heads past the bound", s,
                        "[DiT] FATAL: dit.backbone.linear_num_value_heads is 1025, more than 1024\n"});
    }
    {
        // Every stack's delta-net heads agree; the state they make is what is too large.
        tiny_dit::Spec s;
        s.backbone.layers = 10;
        for (const char* stack : {"backbone", "prompt", "lyric"}) {
            s.u32_keys[std::string("dit.") + stack + ".linear_key_head_dim"] = 1024;
            s.u32_keys[std::string("dit.") + stack + ".linear_num_value_heads"] = 1024;
        }
        dits.push_back({"delta-net state too large", s,
                        "a delta-net state of 1024 x 1024 x 1024 values is too large\n"});
    }
    for (size_t i = 0; i < dits.size(); ++i) {
        SCOPED_TRACE(dits[i].what);
        const std::string p = write_dit("bad_dit_" + std::to_string(i), dits[i].spec);
        expect_load_refused(k_program, {"--dit", p, "--decoder", m.decoder}, dits[i].message);
    }

    {
        // Layers the file holds are fine however many: more tensors than usual.
        tiny_dit::Spec s;
        s.backbone.layers = 130;
        const std::string p = write_dit("many_layers", s);
        pipe_worker::Worker w({"--dit", p, "--decoder", m.decoder}, k_program);
        EXPECT_TRUE(starts_with(w.line(), "ready ")) << w.err();
        EXPECT_EQ(w.finish(), 0);
    }

    struct DecoderCase {
        const char* what;
        tiny_decoder::Spec spec;
        std::string message;
    };
    std::vector<DecoderCase> decoders;
    {
        tiny_decoder::Spec s;
        s.omit_keys = {"audio_decoder.samples_per_latent"};
        decoders.push_back({"no samples_per_latent", s, ": samples_per_latent must be positive (missing or 0)\n"});
    }
    {
        tiny_decoder::Spec s;
        s.samples_per_latent = 2147483647u;
        decoders.push_back({"samples_per_latent of 2^31-1", s,
                            ": samples_per_latent 2147483647 exceeds the 2048 samples of 4 spectrogram frames of "
                            "hop_size 512\n"});
    }
    {
        tiny_decoder::Spec s;
        s.fft_size = 1u << 30;
        decoders.push_back({"fft_size of 2^30", s, ": fft_size 1073741824 is larger than 65536\n"});
    }
    for (size_t i = 0; i < decoders.size(); ++i) {
        SCOPED_TRACE(decoders[i].what);
        const std::string p = write_decoder("bad_decoder_" + std::to_string(i), decoders[i].spec);
        expect_load_refused(k_decoder_only, {"--decoder", p}, "[AudioDecoder] FATAL: " + p + decoders[i].message);
    }
}

#ifndef _WIN32
// POSIX only: the test bounds the worker's address space with RLIMIT_AS,
// which has no counterpart the worker's Windows form is specified against.
TEST(ProgramLimits, RunningOutOfMemoryEndsWithATaggedLine) {
    if (k_sanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
    // 32768 frames are within the bounds, but their 32768 x 8192 stereo pairs
    // (2 GiB) are not within an address space of 1.5 GiB.
    const Models& m = models();
    const std::string lat = latents("latents_bound.npy", 32768), out = pyref::path("never.npy");
    // The worker inherits the test's soft limit, lowered only while it starts.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    const rlimit limit = {std::min<rlim_t>(rlim_t(3) << 29, saved.rlim_max), saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    w.send("decode " + lat + " " + out + " 0 0\n");
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 1);
    EXPECT_EQ(rest, "");
    EXPECT_NE(w.err().find("[DiT] FATAL: out of memory in a decode request\n"), std::string::npos) << w.err();
}

// From too little memory to start at all to enough for a request: every
// start and every request ends with the ready line and a reply or with a
// tagged line and exit code 1.
TEST(ProgramLimits, TooLittleMemoryAtStartEndsWithATaggedLine) {
    if (k_sanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limits allow";
    const Models& m = models();
    const std::string prompt = ids("sweep_prompt.npy", 7), lyric = ids("sweep_lyric.npy", 5);
    const std::string lat = latents("sweep_latents.npy", 4), out = pyref::path("sweep_out.npy");
    address_space_sweep::worker_runs w;
    w.program = k_program;
    w.probe_args = {"--device", "no-such-device"};
    w.probe_message = "--device no-such-device not found.";
    w.args = {"--dit", m.dit, "--decoder", m.decoder};
    w.request = "condition " + prompt + " " + lyric + "\ndecode " + lat + " " + out + " 0 0\n";
    w.reply = "ok ";
    w.tags = {"[DiT]", "[Load]", "[WeightCtx]", "[AudioDecoder]", "[OKTO]"};
    w.err_path = [] {
        static int n = 0;
        return pyref::path("sweep_stderr_" + std::to_string(n++) + ".txt");
    };
    address_space_sweep::sweep(w, 64);
}
#endif

#ifndef _WIN32
// Between the loaded models and the ready line the worker still allocates:
// its encoding caches and the ready line, here made large by a refiner text
// of nearly the longest argument Linux passes. Just below the least address
// space in which the worker gets ready, that is where memory runs out, and
// the worker ends with its tagged line and exit code 1, not by a signal.
TEST(ProgramLimits, RunningOutOfMemoryBeforeTheReadyLineEndsWithATaggedLine) {
    if (k_sanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limits allow";
    tiny_dit::Spec spec;
    spec.hash_text = std::string(130000, 'r');
    const std::string dit = write_dit("limits_long_refiner_dit", spec);
    const std::string& decoder = models().decoder;
    struct program_case {
        const char* program;
        std::vector<std::string> args;
    };
    const program_case cases[] = {
        {k_program, {"--dit", dit, "--decoder", decoder, "--expected-refiner", spec.hash_text}},
        {k_decoder_only, {"--decoder", decoder, "--expected-refiner", spec.hash_text}},
    };
    for (const program_case& c : cases) {
        SCOPED_TRACE(c.program);
        address_space_sweep::worker_runs w;
        w.program = c.program;
        w.args = c.args;
        w.tags = {"[DiT]", "[Load]", "[WeightCtx]", "[AudioDecoder]", "[OKTO]"};
        w.err_path = [] {
            static int n = 0;
            return pyref::path("ready_limit_stderr_" + std::to_string(n++) + ".txt");
        };
        const auto ready = [&](size_t limit) {
            return address_space_sweep::ready(address_space_sweep::run(w, w.args, limit, ""));
        };
        const size_t big = size_t(16) << 30;
        ASSERT_TRUE(ready(big));
        // The least limit to a page.
        size_t lo = 0, hi = big;
        while (hi - lo > 4096) {
            const size_t mid = lo + (hi - lo) / 2;
            (ready(mid) ? hi : lo) = mid;
        }
        // A start needs a few pages more or less from run to run, so the
        // shortage shows at one of the limits just below, not at each.
        int named = 0;
        for (size_t below = 4096; below <= 16 * 4096; below += 4096) {
            SCOPED_TRACE("limit " + std::to_string((hi - below) >> 10) + " KiB");
            const address_space_sweep::run_result r = address_space_sweep::run(w, w.args, hi - below, "");
            if (address_space_sweep::ready(r)) continue;
            EXPECT_EQ(r.code, 1) << r.err;
            EXPECT_TRUE(address_space_sweep::tagged_fatal(w, r.err)) << r.err;
            EXPECT_EQ(r.first_line + r.rest, "");
            named += worker_process::last_line(r.err) == "[DiT] FATAL: out of memory while getting ready\n";
        }
        EXPECT_GT(named, 0);
    }
}
#endif

#ifndef _WIN32
// POSIX only: a file-size limit (ulimit -f), which Windows does not have. A
// write past it used to end the worker by SIGXFSZ with no line and left the
// temporary file; it now fails as a write to a full disk does.
TEST(ProgramLimits, AWritePastTheFileSizeLimitFailsWithATaggedLine) {
    const Models& m = models();
    const std::string dir = pyref::path("size_limit/");
    ASSERT_TRUE(pyref::make_dir(dir));
    // Four frames of this decoder are 4 x 8192 stereo pairs: 256 KiB of data.
    const std::string lat = latents("size_limit_latents.npy", 4), out = dir + "out.npy";
    const float old_values[2] = {1.5f, -2.0f};
    write_npy_f32(out.c_str(), old_values, {1, 2});
    const std::vector<char> old_bytes = pyref::read_raw<char>(out);

    worker_process::launch how;
    how.file_size_limit = 64 << 10;
    pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program, how);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    w.send("decode " + lat + " " + out + " 0 0\n");
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 1) << w.err();
    EXPECT_EQ(rest, "");
    EXPECT_EQ(worker_process::last_line(w.err()), "[npy] FATAL: write to " + out + " failed: " + strerror(EFBIG) + "\n") << w.err();
    EXPECT_EQ(pyref::read_raw<char>(out), old_bytes);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out.npy"});  // no temporary file left
}
#endif

// The audio decoder end to end on the CPU backend: a tiny seeded model
// decoded chunk by chunk and compared with a NumPy transcription, resuming,
// the first chunk alone, graph reuse, and the model checks made at load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "decoder.h"
#include "ovra-cpu.h"
#include "python_ref.h"
#include "tiny_decoder.h"

namespace {

// Model and NumPy output of one configuration, made once per process.
struct Reference {
    // The file behind this path is loaded by the fixture and again by
    // FailedComputationEndsTheProcess, so it has to stay on disk for the whole process.
    std::string model;
    std::vector<float> latents;
    std::vector<double> samples;  // interleaved, from sample 0
    // With chunks of 4 frames and an overlap of 2, seven frames decode as 0..4, 2..6 and 3..7: the
    // last chunk moves back so that it ends at T.
    int T = 7;
};

// The function-local static runs the lambda on the first call, so the Python reference is computed
// once however many tests ask for it. The checks inside are EXPECT because ASSERT needs a function
// that returns void.
const Reference& reference() {
    static Reference r = [] {
        Reference r;
        tiny_decoder::Spec spec;
        const std::string dir = pyref::path("weights/");
        EXPECT_TRUE(pyref::make_dir(dir)) << dir;
        r.model = pyref::path("decoder.okto");
        EXPECT_TRUE(tiny_decoder::write(r.model, dir, spec));
        r.latents = tiny_decoder::latents(r.T, (int)spec.latent_channels);
        const std::string lat = pyref::path("latents.f32"), out = pyref::path("ref.f64");
        pyref::write_raw(lat, r.latents);
        // The script gets plain values without flags, so their order has to match what it reads.
        // The sizes come from the same spec that wrote the model, which keeps both decoders on one
        // schedule.
        const std::vector<std::string> args = {
            VELOTUNE_SOURCE_DIR "/workers/dit/tests/decoder_ref.py", pyref::host(dir), pyref::host(lat),
            std::to_string(r.T), std::to_string(spec.latent_channels), std::to_string(spec.chunk_frames),
            std::to_string(spec.chunk_overlap), std::to_string(spec.samples_per_latent),
            std::to_string(spec.hop_size), std::to_string(spec.fft_size), pyref::host(out)};
        EXPECT_EQ(host_process::run("/usr/bin/python3", args), 0);
        r.samples = pyref::read_raw<double>(out);
        return r;
    }();
    return r;
}

// Largest difference relative to the largest reference magnitude.
double relative_error(const std::vector<float>& got, const double* want, size_t n) {
    double err = 0, scale = 0;
    for (size_t i = 0; i < n; ++i) {
        err = std::max(err, std::fabs((double)got[i] - want[i]));
        scale = std::max(scale, std::fabs(want[i]));
    }
    // An all-zero reference leaves nothing to divide by, so the absolute error is returned
    // instead.
    return scale > 0 ? err / scale : err;
}

// One loaded decoder serves the whole suite, along with whatever graph and thread count the
// previous test left in it. A test that changes the thread count must set it back to 1.
class DecoderTest : public testing::Test {
protected:
    static AudioDecoder* dec;
    static void SetUpTestSuite() {
        const Reference& r = reference();
        dec = new AudioDecoder();
        testing::internal::CaptureStderr();
        dec->load(r.model.c_str());
        testing::internal::GetCapturedStderr();
        // Spinning pool threads crawl on a machine shared with other jobs; one thread is plenty here.
        ovra_backend_set_n_threads(dec->backends.cpu, 1);
    }
    static void TearDownTestSuite() {
        delete dec;
        dec = nullptr;
    }
};

AudioDecoder* DecoderTest::dec = nullptr;

}  // namespace

TEST_F(DecoderTest, ChunkedDecodeMatchesNumPy) {
    const Reference& r = reference();
    const int64_t S = dec->samples_per_latent;
    // Two interleaved channels give 14 * S values for seven frames. This stops the test before the
    // comparison below could read past a short reference.
    ASSERT_EQ(r.samples.size(), (size_t)(r.T * S * 2));

    testing::internal::CaptureStderr();
    const std::vector<float> all = dec->decode(r.latents.data(), r.T, 0, false);
    const std::vector<float> again = dec->decode(r.latents.data(), r.T, 0, false);
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(all.size(), r.samples.size());
    EXPECT_LT(relative_error(all, r.samples.data(), all.size()), 1e-4);
    EXPECT_EQ(all, again);
    // Three chunks of four frames each, one graph: built once for both calls.
    const std::string line = "[AudioDecoder] graph: ";
    // Equal first and last positions mean the line occurs at most once; the next check rules out
    // that it is absent. Both need the graph to be built inside this capture, so no earlier test
    // may have left a 4-frame graph in the shared decoder.
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    EXPECT_NE(err.find(" nodes for 4 frames\n"), std::string::npos) << err;
}

// The thread count changes how the work is split, never a sample.
TEST_F(DecoderTest, DecodeIsBitIdenticalAcrossThreadCounts) {
    const Reference& r = reference();
    testing::internal::CaptureStderr();
    const std::vector<float> one = dec->decode(r.latents.data(), r.T, 0, false);
    ovra_backend_set_n_threads(dec->backends.cpu, 3);
    const std::vector<float> three = dec->decode(r.latents.data(), r.T, 0, false);
    // Restored ahead of the assertions, because a failing ASSERT returns at once and would leave
    // three threads to the tests that follow.
    ovra_backend_set_n_threads(dec->backends.cpu, 1);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, three);
}

TEST_F(DecoderTest, ResumingAndTheFirstChunkAreSlicesOfTheWhole) {
    const Reference& r = reference();
    const int64_t S = dec->samples_per_latent;
    testing::internal::CaptureStderr();

    // The first chunk keeps frames 0 .. 2 (cut one frame into the overlap of 2).
    const std::vector<float> first = dec->decode(r.latents.data(), r.T, 0, true);
    ASSERT_EQ(first.size(), (size_t)(3 * S * 2));
    EXPECT_LT(relative_error(first, r.samples.data(), first.size()), 1e-4);

    // One sample into the first chunk, inside a frame of the second chunk, and the very last
    // sample, which leaves a single stereo pair to compare.
    for (int64_t start : {int64_t(1), 4 * S + 5, 7 * S - 1}) {
        SCOPED_TRACE(start);
        const std::vector<float> rest = dec->decode(r.latents.data(), r.T, start, false);
        ASSERT_EQ(rest.size(), (size_t)((r.T * S - start) * 2));
        // Positions count samples per channel while the reference is interleaved, hence start * 2.
        // The error is scaled by the peak of this slice, not of the whole output.
        EXPECT_LT(relative_error(rest, r.samples.data() + start * 2, rest.size()), 1e-4);
    }
    const std::vector<float> resumed_first = dec->decode(r.latents.data(), r.T, 4 * S + 5, true);
    // The second chunk keeps frames 3 and 4, that is samples 3 * S to 5 * S. Starting at 4 * S + 5
    // leaves S - 5 of them, so the expected size relies on S being above 5.
    EXPECT_EQ(resumed_first.size(), (size_t)((S - 5) * 2));

    // A start at or beyond the end is a valid request with an empty result, not an error.
    EXPECT_TRUE(dec->decode(r.latents.data(), r.T, r.T * S, false).empty());
    EXPECT_TRUE(dec->decode(r.latents.data(), r.T, r.T * S + 100, false).empty());
    testing::internal::GetCapturedStderr();
}

TEST_F(DecoderTest, ShortInputIsOneChunkOfItsOwnSize) {
    const Reference& r = reference();
    const int64_t S = dec->samples_per_latent;
    testing::internal::CaptureStderr();
    const std::vector<float> two = dec->decode(r.latents.data(), 2, 0, false);
    const std::string err = testing::internal::GetCapturedStderr();
    // Two frames are fewer than the chunk size of 4, so the graph is built for 2 frames rather
    // than padded to 4.
    EXPECT_NE(err.find(" nodes for 2 frames\n"), std::string::npos) << err;
    ASSERT_EQ(two.size(), (size_t)(2 * S * 2));
    // Same frames decoded in a graph of another size: the same network.
    for (float v : two) ASSERT_TRUE(std::isfinite(v));
    // The reference comes from 4-frame chunks and has no two-frame decode to compare with, so a
    // positive peak stands in as proof that the output is not silence. The size check above keeps
    // max_element off an empty range.
    EXPECT_GT(*std::max_element(two.begin(), two.end()), 0.0f);
}

namespace {

// The name labels both the weight directory and the model file, so two cases sharing a name would
// overwrite each other's files.
std::string model_with(const char* name, const tiny_decoder::Spec& spec) {
    const std::string dir = pyref::path(std::string(name) + "/");
    EXPECT_TRUE(pyref::make_dir(dir)) << dir;
    const std::string path = pyref::path(std::string(name) + ".okto");
    EXPECT_TRUE(tiny_decoder::write(path, dir, spec));
    return path;
}

}  // namespace

// Each case changes a default Spec in one respect, writes it as a model and loads it in a child
// process that must exit with code 1. The message is a regular expression searched for in the
// child's stderr, which is why literal brackets are escaped.
TEST(DecoderDeath, LoadRefusesBadModels) {
    struct Bad {
        const char* name;
        tiny_decoder::Spec spec;
        std::string message;
    };
    std::vector<Bad> cases;
    {
        tiny_decoder::Spec s;
        // Equal to the default chunk_frames of 4: successive chunks would advance by 4 - 4 = 0
        // frames and never reach the end.
        s.chunk_overlap = 4;
        cases.push_back({"overlap_equal", s, "chunk_frames 4 must exceed chunk_overlap 4"});
    }
    {
        tiny_decoder::Spec s;
        s.chunk_frames = 0;
        s.chunk_overlap = 0;
        cases.push_back({"no_chunk", s, "chunk_frames 0 must exceed chunk_overlap 0"});
    }
    {
        tiny_decoder::Spec s;
        // Zero passes the common n & (n - 1) test for powers of two, so it needs a refusal of its
        // own.
        s.fft_size = 0;
        cases.push_back({"fft_zero", s, "fft_size 0 is not a power of two"});
    }
    {
        tiny_decoder::Spec s;
        // 3000 lies between 2048 and 4096, so it is large enough and fails for its form alone.
        s.fft_size = 3000;
        cases.push_back({"fft_3000", s, "fft_size 3000 is not a power of two"});
    }
    {
        tiny_decoder::Spec s;
        s.hop_size = 0;
        cases.push_back({"hop_zero", s, "hop_size 0 must lie in 1 .. fft_size/2"});
    }
    {
        tiny_decoder::Spec s;
        s.latent_channels = 4;  // the weights are written for 4 then: check the key against them instead
        // The tensor is left out of the file, so the refusal comes from the model file reader and
        // carries its OKTO prefix, not the decoder's.
        s.omit = {"bottleneck.conv2.bias"};
        cases.push_back({"missing", s, "\\[OKTO\\] FATAL: tensor 'bottleneck.conv2.bias' not found"});
    }
    // Tensors whose shapes do not fit together, each named before any graph is built.
    const struct {
        const char* name;
        const char* tensor;
        // The shape given to the tensor in place of its proper one, in the order in which the
        // message prints it.
        std::vector<int64_t> dims;
        const char* message;
    } shapes[] = {
        {"act2_alpha", "bottleneck.act2.alpha", {4}, "tensor bottleneck.act2.alpha is \\[4\\], the model needs \\[5\\]\n"},
        {"conv2_out", "bottleneck.conv2.weight", {5, 15}, "tensor bottleneck.conv2.weight is \\[5, 15\\], the model needs \\[5, 16\\]"},
        {"block_alpha", "block.2.alpha", {2}, "tensor block.2.alpha is \\[2\\], the model needs \\[1, 1, 2\\]"},
        {"shortcut", "block.0.shortcut.weight", {1, 1, 2, 3},
         "tensor block.0.shortcut.weight is \\[1, 1, 2, 3\\], the model needs \\[1, 1, 2, 4\\]"},
        {"conv1_in", "block.1.conv1.weight", {3, 3, 1, 2},
         "tensor block.1.conv1.weight is \\[3, 3, 1, 2\\], the model needs \\[3, 3, 2, 2\\]"},
        {"bias", "block.5.bias", {3}, "tensor block.5.bias is \\[3\\], the model needs \\[2\\]"},
        {"upsample_channels", "block.1.upsample.weight", {2, 2, 2, 6},
         "tensor block.1.upsample.weight gives 6 channels, not a multiple of 4"},
        {"crop", "block.1.upsample.weight", {3, 3, 2, 8},
         "tensor block.1.upsample.weight gives 16 x 2 positions, fewer than the 17 x 3 the block is cropped from"},
        {"kernel", "output.weight", {7, 12, 2, 2}, "tensor output.weight is 12 wide in dimension 1, more than its input of 4 with padding 3"},
    };
    // The numbers in the messages follow from the shapes. For "kernel", an input of 4 padded by 3
    // on both sides spans 4 + 2 * 3 = 10, less than the 12 of the kernel; for "upsample_channels",
    // 6 leaves a remainder of 2 when divided by 4.
    for (const auto& c : shapes) {
        tiny_decoder::Spec s;
        s.reshaped[c.tensor] = c.dims;
        cases.push_back({c.name, s, std::string("\\[AudioDecoder\\] FATAL: .*: ") + c.message});
    }
    {
        tiny_decoder::Spec s;
        // 12 leaves a remainder of 4 when divided by 8.
        s.bottleneck_channels = 12;
        cases.push_back({"image", s, "the bottleneck gives 12 channels, not a multiple of 8"});
    }
    {
        tiny_decoder::Spec s;
        s.block_channels[0] = 3;
        cases.push_back({"halves", s, "block 0 gives 3 channels, which do not split into two halves"});
    }
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.name);
        // The model is written in the parent, so the child process does nothing but load it.
        const std::string path = model_with(b.name, b.spec);
        EXPECT_EXIT(
            {
                AudioDecoder d;
                d.load(path.c_str());
            },
            testing::ExitedWithCode(1), b.message);
    }
    // Two lines are expected in this order: the reader's, where .+ stands for the system's reason,
    // then the decoder's own.
    EXPECT_EXIT(
        {
            AudioDecoder d;
            d.load(pyref::path("absent.okto").c_str());
        },
        testing::ExitedWithCode(1), "\\[OKTO\\] Cannot open .*absent.okto: .+\n\\[AudioDecoder\\] FATAL: cannot load .*absent.okto\n");
}

// A computation that does not complete is a failure, not a result.
TEST(DecoderDeath, FailedComputationEndsTheProcess) {
    // Called before the child starts, so the model and latents are ready and the child does not
    // have to run Python for them.
    const Reference& r = reference();
    // The callback returns true, which aborts the computation of the first 4-frame chunk. Should
    // decode return all the same, exit(0) ends the child with a code that does not match the
    // expected 1.
    EXPECT_EXIT(
        {
            AudioDecoder d;
            d.load(r.model.c_str());
            ovra_backend_set_n_threads(d.backends.cpu, 1);
            ovra_backend_set_abort_callback(d.backends.cpu, [](void*) { return true; }, nullptr);
            d.decode(r.latents.data(), r.T, 0, false);
            exit(0);
        },
        testing::ExitedWithCode(1), "\\[AudioDecoder\\] FATAL: graph computation failed for 4 frames \\(status 1\\)\n");
}

// velotune-dit with its graphs on the Vulkan device against the CPU backend:
// the main job's dit request (fixed codes, seed 42, midpoint, 48 frames) on
// the example models, then the decode; the final latents and the decoded
// samples each within an NMSE of 1e-3 of the CPU run, over the main job's
// eight midpoint steps, each device decoding its own latents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "example_dit.h"
#include "npy.h"
#include "ovra-backend.h"
#include "pipe_worker.h"
#include "python_ref.h"

namespace {

#ifndef VELOTUNE_VK_PROGRAM_DIR
#define VELOTUNE_VK_PROGRAM_DIR VELOTUNE_BINARY_DIR
#endif
const char* const k_program = VELOTUNE_VK_PROGRAM_DIR "/workers/dit/velotune-dit";

bool has_vulkan_device() {
    ovra_backend_load_all();
    return ovra_backend_dev_by_name("Vulkan0") != nullptr;
}

double nmse(const std::vector<float>& got, const std::vector<float>& want) {
    double err = 0.0, ref = 0.0;
    for (size_t i = 0; i < want.size(); i++) {
        err += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
        ref += double(want[i]) * want[i];
    }
    return ref > 0.0 ? err / ref : err;
}

struct job_result {
    NpyArray latents, audio;
};

// The main job's requests on one device; the arrays it wrote.
job_result run_job(const std::string& device, const std::string& dir) {
    const std::string dit = dir + "dit.okto", decoder = dir + "decoder.okto";
    pipe_worker::Worker w({"--dit", dit, "--decoder", decoder, "--expected-refiner", "example", "--device", device},
                          k_program);
    job_result r;
    const std::string ready = w.line();
    EXPECT_EQ(ready, "ready " + device + " midpoint example\n") << w.err();
    const std::string p = dir + "prompt.npy", l = dir + "lyric.npy", c = dir + "codes.npy", s = dir + "source.npy";
    const std::string lat = dir + device + "_latents.npy", audio = dir + device + "_audio.npy";
    w.send("condition " + p + " " + l + "\n");
    EXPECT_EQ(w.line().compare(0, 3, "ok "), 0) << w.err();
    w.send("dit " + c + " " + p + " " + l + " " + s + " " + lat + " 42 0 8 midpoint 1\n");
    EXPECT_EQ(w.line().compare(0, 9, "ok 48 48 "), 0) << w.err();
    w.send("decode " + lat + " " + audio + " 0 0\n");
    EXPECT_EQ(w.line().compare(0, 9, "ok 98304 "), 0) << w.err();
    EXPECT_EQ(w.finish(), 0) << w.err();
    r.latents = read_npy_f32(lat.c_str());
    r.audio = read_npy_f32(audio.c_str());
    return r;
}

TEST(DitVulkanAgreement, MainJobRequestMatchesTheCpu) {
    if (!has_vulkan_device()) GTEST_SKIP() << "no Vulkan device";
    const std::string dir = pyref::path("vk_job/");
    ASSERT_TRUE(pyref::make_dir(dir + "decoder_weights")) << dir;
    ASSERT_TRUE(tiny_dit::write(dir + "dit.okto", "", example_dit::small_spec()));
    ASSERT_TRUE(tiny_decoder::write(dir + "decoder.okto", dir + "decoder_weights/", example_dit::decoder_spec(false)));
    // The prompt and lyric ids of scripts/main_job.py; 48 fixed codes in place of sampled ones.
    ASSERT_TRUE(pyref::run("vk_job_arrays", R"PY(
import sys
import numpy as np
d = sys.argv[1] + 'vk_job/'
np.save(d + 'prompt.npy', np.array([3, 17, 5, 22, 9, 30, 11], np.int32))
np.save(d + 'lyric.npy', np.array([4, 8, 15, 16, 23, 42, 1, 2, 3, 5, 8, 13], np.int32))
np.save(d + 'codes.npy', (np.arange(48, dtype=np.int32) * 37 + 11) % 64)
np.save(d + 'source.npy', np.zeros((0, 128), np.float32))
)PY"));

    const job_result cpu = run_job("CPU", dir);
    const job_result vk = run_job("Vulkan0", dir);
    ASSERT_EQ(vk.latents.shape, std::vector<int64_t>({48, 128}));
    ASSERT_EQ(vk.latents.shape, cpu.latents.shape);
    ASSERT_EQ(vk.audio.shape, cpu.audio.shape);
    const double e_lat = nmse(vk.latents.data, cpu.latents.data), e_audio = nmse(vk.audio.data, cpu.audio.data);
    printf("latents NMSE %.3g, decoded samples NMSE %.3g\n", e_lat, e_audio);
    // On the device's own product path (lavapipe's cooperative matrices take
    // half-precision inputs only) the F32 products round their operands to
    // F16, which the eight steps and the decoder carry on (measured: latents
    // 1.1e-3, samples 1.0e-2); a wrong kernel puts both near 1.
    const bool half_inputs = getenv("VELOTUNE_VK_DEVICE_PATH") != nullptr;
    EXPECT_LE(e_lat, half_inputs ? 1e-2 : 1e-3);
    EXPECT_LE(e_audio, half_inputs ? 3e-2 : 1e-3);
}

}  // namespace

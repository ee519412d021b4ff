// Half-precision conversions checked against NumPy over every 16-bit pattern,
// and single-to-half rounding over a spread of floats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host-process.h"
#include "ovra.h"

namespace {

// Checks both half-precision conversions bit for bit by giving the same inputs to NumPy in a child
// Python process. The two NumPy tests write their inputs to a scratch file, run a one-line script
// that converts it into a second file, then read that back and compare element by element. The
// position in the file is the only link between the two sides, so the order of the inputs must not
// change in between. NaNs are left out of the narrowing comparison and get fixed expected patterns
// in the last test.
template <typename T>
void write_file(const std::string& path, const std::vector<T>& v) {
    FILE* f = fopen(path.c_str(), "wb");
    // Fatal gtest assertions return from the enclosing function without a value, so a helper that
    // uses them must return void.
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(v.data(), sizeof(T), v.size(), f), v.size());
    fclose(f);
}

// A missing file or a short read both give an empty vector, so the callers' size check catches a
// script that wrote too little.
template <typename T>
std::vector<T> read_file(const std::string& path, size_t n) {
    std::vector<T> v(n);
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return {};
    size_t got = fread(v.data(), sizeof(T), n, f);
    fclose(f);
    if (got != n) return {};
    return v;
}

// Test processes of several builds may run at once: keep scratch files apart.
std::string scratch(const std::string& name) {
    return testing::TempDir() + "/ovra-" + std::to_string(host_process::process_id()) + "-" + name;
}

int run_numpy(const std::string& code) { return host_process::python_code(code, scratch("ref.py")); }

std::string host(const std::string& path) { return host_process::host_path(path); }

} // namespace

TEST(HalfNumpy, AllHalvesToSingle) {
    const std::string in = scratch("halves.u16"), out = scratch("halves.f32");
    std::vector<uint16_t> h(65536);
    for (int i = 0; i < 65536; ++i) h[i] = (uint16_t)i;
    write_file(in, h);
    ASSERT_EQ(run_numpy("import numpy as np; np.fromfile('" + host(in) +
                        "', dtype='<u2').view('<f2').astype('<f4').tofile('" + host(out) + "')"),
              0)
        << "needs NumPy for /usr/bin/python3 (scripts/setup.sh installs it)";
    std::vector<uint32_t> ref = read_file<uint32_t>(out, 65536);
    ASSERT_EQ(ref.size(), 65536u);
    for (int i = 0; i < 65536; ++i) {
        const float f = ovra_fp16_to_fp32((uint16_t)i);
        uint32_t got;
        memcpy(&got, &f, 4);
        if (std::isnan(f)) {
            // Same sign and payload; the arithmetic conversion quiets signalling NaNs.
            ASSERT_EQ(got, ref[i] | 0x00400000u) << "half 0x" << std::hex << i;
        } else {
            ASSERT_EQ(got, ref[i]) << "half 0x" << std::hex << i;
        }
    }
    remove(in.c_str());
    remove(out.c_str());
}

TEST(HalfNumpy, SingleToHalfRounding) {
    const std::string in = scratch("floats.f32"), out = scratch("floats.u16");
    std::vector<float> f;
    // Every half value and the midpoints between neighbours (the ties), plus random floats.
    for (int i = 0; i < 65536; ++i) {
        const float a = ovra_fp16_to_fp32((uint16_t)i);
        if (std::isnan(a)) continue;
        f.push_back(a);
        // 0x7bff is the largest finite half, 65504. The mask drops the sign, so for both signs i +
        // 1 is still finite and has the same sign as i.
        if ((i & 0x7fff) < 0x7bff) {
            const double b = ovra_fp16_to_fp32((uint16_t)(i + 1));
            f.push_back((float)((a + b) / 2)); // exact in single precision
        }
    }
    // The fixed seed repeats the same sample on each run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 200000; ++i) {
        uint32_t u = bits(rng);
        float x;
        memcpy(&x, &u, 4);
        if (!std::isnan(x)) f.push_back(x);
    }
    // 65520 lies halfway between 65504 and the next step, 65536, so ties-to-even gives infinity;
    // the value just below must still round to 65504.
    f.push_back(65520.0f);
    f.push_back(65519.99f);
    write_file(in, f);
    ASSERT_EQ(run_numpy("import numpy as np; np.seterr(all='ignore'); np.fromfile('" + host(in) +
                        "', dtype='<f4').astype('<f2').view('<u2').tofile('" + host(out) + "')"),
              0);
    std::vector<uint16_t> ref = read_file<uint16_t>(out, f.size());
    ASSERT_EQ(ref.size(), f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        ASSERT_EQ(ovra_fp32_to_fp16(f[i]), ref[i]) << "float " << f[i];
    }
    remove(in.c_str());
    remove(out.c_str());
}

TEST(HalfNumpy, NaNsBecomeCanonical) {
    for (uint32_t u : {0x7FC00000u, 0x7F800001u, 0xFFFFFFFFu, 0xFF800001u}) {
        float x;
        memcpy(&x, &u, 4);
        // Only the sign survives, the payload is dropped: 0xFF800001 gives 0xFE00 and 0x7F800001
        // gives 0x7E00.
        EXPECT_EQ(ovra_fp32_to_fp16(x), (u >> 31) ? 0xFE00 : 0x7E00);
    }
}

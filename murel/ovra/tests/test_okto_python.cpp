// The Python fixture writer (scripts/okto_writer.py) and the C++ test writer
// must write the same bytes for the same content, and the reader must accept them.
#include <gtest/gtest.h>

#include "okto-writer.h"
#include "okto.h"
#include "host-process.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty vector, the same as an empty file, so a missing
// output shows up as a failed byte comparison in the caller.
std::vector<uint8_t> read_all(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

TEST(OktoPython, SameBytesAsTheTestWriter) {
    const std::string dir = testing::TempDir();
    // The process id in both file names keeps test processes that run at the same time in one
    // temporary directory from overwriting each other's files.
    const std::string tag = std::to_string(host_process::process_id());
    const std::string script = dir + "/okto-writer-" + tag + ".py";
    const std::string out = dir + "/okto-python-" + tag + ".okto";
    {
        FILE* f = fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The script text is a printf format whose one conversion takes the source directory, so a
        // percent sign added to the Python code has to be doubled.
        fprintf(f,
                "import sys\n"
                "sys.path.insert(0, '%s/scripts')\n"
                "import numpy as np\n"
                "from okto_writer import OktoWriter\n"
                "w = OktoWriter()\n"
                "w.set_alignment(16)\n"
                "w.add_str('general.name', 'py')\n"
                "w.add_u8('u8', 200).add_i16('i16', -5).add_u32('u32', 7).add_f32('f32', 0.5)\n"
                "w.add_bool('flag', True).add_u64('u64', 2**40).add_f64('f64', -1.25)\n"
                "w.add_array('ids', [1, -2, 3], 'i32')\n"
                "w.add_array('words', ['x', '', 'yz'], 'str')\n"
                "w.add_tensor('m', np.arange(6, dtype=np.float32).reshape(2, 3))\n"
                "w.add_tensor('h', np.array([1.0, -2.0, 0.5], dtype=np.float16))\n"
                "w.add_tensor_raw('q', 2, (32,), bytes(range(18)))\n"
                "w.write(sys.argv[1])\n",
                VELOTUNE_SOURCE_DIR);
        // Closing flushes the script to disk, which has to happen before Python opens it.
        fclose(f);
    }
    ASSERT_EQ(host_process::run("/usr/bin/python3", {host_process::host_path(script), host_process::host_path(out)}), 0)
        << "needs NumPy for /usr/bin/python3 (scripts/setup.sh installs it)";
    const std::vector<uint8_t> from_python = read_all(out);
    // Both files go before the comparisons, so a failed expectation below leaves nothing behind.
    remove(script.c_str());
    remove(out.c_str());

    // One Q4_0 block of 32 elements takes 18 bytes; these are the values 0 to 17 that
    // bytes(range(18)) gives in the script.
    std::vector<uint8_t> q(18);
    for (int i = 0; i < 18; ++i) q[i] = (uint8_t)i;
    const std::vector<uint16_t> h = {ovra_fp32_to_fp16(1.0f), ovra_fp32_to_fp16(-2.0f), ovra_fp32_to_fp16(0.5f)};
    // Keys and tensors are added in the script's order, because the order decides the bytes.
    okto_writer::file f;
    f.alignment(16);
    f.set("general.name", "py");
    f.set("u8", uint8_t(200)).set("i16", int16_t(-5)).set("u32", uint32_t(7)).set("f32", 0.5f);
    f.set("flag", true).set("u64", uint64_t(1) << 40).set("f64", -1.25);
    f.set_arr("ids", std::vector<int32_t>{1, -2, 3});
    f.set_arr("words", std::vector<std::string>{"x", "", "yz"});
    // The dimensions run opposite to NumPy's: shape (2, 3) becomes {3, 2}, with the row length
    // first.
    f.tensor("m", OVRA_TYPE_F32, {3, 2}, std::vector<float>{0, 1, 2, 3, 4, 5});
    f.tensor("h", OVRA_TYPE_F16, {3}, h);
    f.tensor("q", OVRA_TYPE_Q4_0, {32}, q);
    EXPECT_EQ(from_python, f.build());

    ovra_context* tensors = nullptr;
    okto_context* ctx = okto_writer::parse(from_python, {false, &tensors});
    ASSERT_NE(ctx, nullptr);
    // Ten values are set by name and the alignment is stored as a key of its own, which makes 11.
    EXPECT_EQ(okto_get_n_kv(ctx), 11);
    EXPECT_STREQ(okto_get_arr_str(ctx, okto_find_key(ctx, "words"), 2), "yz");
    const ovra_tensor* m = ovra_get_tensor(tensors, "m");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ne[0], 3);
    EXPECT_EQ(m->ne[1], 2);
    // Index 4 is row 1 times row length 3 plus column 1.
    EXPECT_EQ(static_cast<const float*>(m->data)[4], 4.0f); // row 1, column 1
    // With alignment 16, the 24 bytes of m are padded to 32, and the 6 bytes of h to 16, so q
    // starts at 48.
    EXPECT_EQ(okto_get_tensor_offset(ctx, 1), 32u);
    EXPECT_EQ(okto_get_tensor_offset(ctx, 2), 48u);
    // The tensor context is a separate object from the okto context, so each needs its own
    // release.
    okto_free(ctx);
    ovra_free(tensors);
}

} // namespace

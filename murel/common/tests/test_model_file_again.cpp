// A model file's open and reads that the system interrupted (EINTR) or
// found not ready (EAGAIN), as network and user-space file systems answer,
// are made again: the file is read whole, through the okto reader, the
// mapping's open and the model loader's reads alike. POSIX only: the calls are failed by the preloaded
// shim, which wine cannot preload (Windows's file calls have neither answer).
#include <gtest/gtest.h>

#ifndef _WIN32

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "common_test_util.h"
#include "fs-trace.h"
#include "murel-mmap.h"
#include "okto-writer.h"
#include "okto.h"
#include "ovra-platform.h"
#include "ovra.h"

TEST(ModelFileAgain, InterruptedAndWouldBlockCallsAreMadeAgain) {
    if (const char* dir = std::getenv("VELOTUNE_DURABLE_DIR")) {  // the run with the shim
        const std::string path = std::string(dir) + "/m.okto";
        ovra_context* tensors = nullptr;
        okto_context* c = okto_init_from_file(path.c_str(), {false, &tensors});
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(okto_get_val_str(c, 0), std::string("two"));
        EXPECT_EQ(static_cast<int8_t*>(ovra_get_tensor(tensors, "b")->data)[9], 110);
        const int8_t* big = static_cast<int8_t*>(ovra_get_tensor(tensors, "big")->data);
        for (int i = 0; i < 1 << 16; i++) ASSERT_EQ(big[i], int8_t(i % 127)) << i;
        okto_free(c);
        ovra_free(tensors);
        enum ovra_plat_map_failure failure = OVRA_PLAT_MAP_OPEN;
        ovra_plat_mapping m = ovra_plat_map_readonly(path.c_str(), &failure);
        ASSERT_NE(m, nullptr) << ovra_plat_last_error_text();
        ovra_plat_unmap(m);
        // The model loader's own reads, of a copy.
        const std::string copy = std::string(dir) + "/copy.okto";
        murel_file file(copy.c_str(), "rb");
        std::vector<char> bytes(file.size());
        file.read_raw(bytes.data(), bytes.size());
        std::ifstream in(copy, std::ios::binary);
        EXPECT_TRUE(bytes == std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        return;
    }
    commontest::scratch_dir dir("model-again");
    std::vector<int8_t> a(10), b(10);
    std::iota(a.begin(), a.end(), 1);
    std::iota(b.begin(), b.end(), 101);
    okto_writer::file f;
    f.set("name", "two");
    f.tensor("a", OVRA_TYPE_I8, {10}, a);
    f.tensor("b", OVRA_TYPE_I8, {5, 2}, b);
    // Past the stream's buffer, so that a read of the data reaches the file.
    std::vector<int8_t> big(1 << 16);
    for (size_t i = 0; i < big.size(); i++) big[i] = int8_t(i % 127);
    f.tensor("big", OVRA_TYPE_I8, {int64_t(big.size())}, big);
    std::filesystem::create_directories(dir.file("work"));
    ASSERT_TRUE(f.save(dir.file("work/m.okto")));
    ASSERT_TRUE(f.save(dir.file("work/copy.okto")));
    // The opens: the reader's, then the mapping's; the loader's open and read of the copy.
    for (const char* step : {"open:/m.okto:0", "open:/m.okto:1", "read:/m.okto:0", "open:/copy.okto:0",
                             "read:/copy.okto:0"}) {
        for (const int err : {EINTR, EAGAIN}) {
            std::string spec = step;
            spec.insert(spec.find(':') + 1, std::to_string(err) + ":");
            SCOPED_TRACE(spec);
            const std::string out =
                fs_trace::rerun_with_call_failed_once(VELOTUNE_FS_TRACE_SHIM, dir.file("trace.txt"), dir.file("work"), spec);
            EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        }
    }
    // An open that keeps finding the file not ready for 100 ms, as a
    // non-blocking open meets a lease another process holds until it is let
    // go: waited out a millisecond at a time (at most 101 attempts fail), not
    // tried again at once thousands of times. The reader's open, then the
    // mapping's.
    for (const char* step : {"open:11:/m.okto:0", "open:11:/m.okto:1"}) {
        SCOPED_TRACE(step);
        std::remove(dir.file("trace.txt").c_str());
        std::string out;
        const int status = fs_trace::rerun_traced(VELOTUNE_FS_TRACE_SHIM, dir.file("trace.txt"), dir.file("work"), out,
                                                  {std::string("VELOTUNE_FS_AGAIN=") + step, "VELOTUNE_FS_AGAIN_MS=100"});
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        std::ifstream traced(dir.file("trace.txt"));
        size_t failed = 0;
        for (std::string line; std::getline(traced, line);) failed += line.rfind("again ", 0) == 0 ? 1 : 0;
        EXPECT_GT(failed, 1u);
        EXPECT_LE(failed, 101u);
    }
}

#endif

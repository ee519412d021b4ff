// The draft file's Markov head: locating both factors, refusing files whose
// factors are missing or not whole vocabulary rows, and the low-rank
// correction read back from half-precision rows.
#include "lm_pipe.h"
#include "speculative_gen.h"

#include "okto-writer.h"
#include "ovra-platform.h"
#include "ovra.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

#include <io.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fs-trace.h"

namespace {

constexpr int32_t V = 10, R = 32;

// Small multiples of 1/4: exact in half precision and in every f32 sum below.
float w_value(int which, int64_t row, int64_t j) { return float(((row * 3 + j * (which + 1)) % 7) - 3) * 0.25f; }

void add_factor(okto_writer::file& f, const char* name, int which, int64_t rows, ovra_type type = OVRA_TYPE_F16) {
    std::vector<float> v(size_t(rows * R));
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t j = 0; j < R; j++) v[size_t(r * R + j)] = w_value(which, r, j);
    }
    if (type == OVRA_TYPE_F32) {
        f.tensor(name, type, {R, rows}, v);
        return;
    }
    std::vector<uint16_t> h(v.size());
    ovra_fp32_to_fp16_row(v.data(), h.data(), int64_t(v.size()));
    f.tensor(name, type, {R, rows}, h);
}

std::string save(okto_writer::file& f, const std::string& name) {
    f.set("general.architecture", std::string("dflash"));
    const std::string path = lm_pipe::temp_dir() + "/" + name;
    EXPECT_TRUE(f.save(path));
    return path;
}

TEST(MarkovHead, CorrectionFromHalfPrecisionRows) {
    okto_writer::file f;
    f.tensor("other.weight", OVRA_TYPE_F32, {3}, std::vector<float>{1, 2, 3});  // the factors do not start the data
    add_factor(f, "markov_w1.weight", 0, V);
    add_factor(f, "markov_w2.weight", 1, V);
    markov_head head;
    ASSERT_EQ(markov_head_open(head, save(f, "markov.okto"), V), "");
    EXPECT_EQ(head.rank, R);  // 2 x n_vocab x 32 bytes
    for (const auto& c : {std::vector<int32_t>{2, 6, 1, 4}, std::vector<int32_t>{0, 9, 7, 7}, {5, 5, 9, 0}}) {
        const int32_t lo = c[0], hi = c[1], s = c[2], r = c[3];
        std::vector<float> logits(V, 1.0f);
        head.apply(logits.data(), lo, hi, s, r);
        for (int32_t i = 0; i < V; i++) {
            double want = 1.0;
            if (i >= lo && i <= hi) {
                for (int j = 0; j < R; j++) want += double(w_value(1, i, j)) * (w_value(0, s, j) - w_value(0, r, j));
            }
            EXPECT_EQ(logits[size_t(i)], float(want)) << "token " << i << " range " << lo << "-" << hi;
        }
    }
}

// A draft file cut short under the running worker: the rows that cannot be
// read count as zero, one line names the file and the reason, and the rows
// read short are read again by the next call, so once the file is whole the
// correction is whole too.
TEST(MarkovHead, RowsReadShortCountAsZeroAreNamedAndAreNotKept) {
    okto_writer::file f;
    add_factor(f, "markov_w1.weight", 0, V);
    add_factor(f, "markov_w2.weight", 1, V);
    const std::string path = save(f, "markov_cut.okto");
    markov_head head;
    ASSERT_EQ(markov_head_open(head, path, V), "");
    ASSERT_GT(head.w2_offset, head.w1_offset);  // w2 comes last: cutting it leaves w1 whole
    const int32_t lo = 0, hi = V - 1, s = 1, r = 4, whole_rows = 3;
    auto corrected = [&](int32_t i) {
        double want = 1.0;
        for (int j = 0; j < R; j++) want += double(w_value(1, i, j)) * (w_value(0, s, j) - w_value(0, r, j));
        return float(want);
    };
    std::error_code ec;
    std::filesystem::resize_file(path, head.w2_offset + uint64_t(whole_rows) * R * 2, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (int call = 0; call < 2; call++) {
        SCOPED_TRACE(call);
        std::vector<float> logits(V, 1.0f);
        testing::internal::CaptureStderr();
        head.apply(logits.data(), lo, hi, s, r);
        const std::string said = testing::internal::GetCapturedStderr();
        // One line until the flag is cleared (once a request).
        EXPECT_EQ(said, call == 0 ? "[LM] cannot read the Markov head's w2 rows 0..9 of " + path +
                                        ": the file ends before them; they count as zero\n"
                                  : std::string());
        for (int32_t i = 0; i < V; i++) EXPECT_EQ(logits[size_t(i)], i < whole_rows ? corrected(i) : 1.0f) << i;
    }
    ASSERT_TRUE(f.save(path));
    std::vector<float> logits(V, 1.0f);
    head.apply(logits.data(), lo, hi, s, r);
    for (int32_t i = 0; i < V; i++) EXPECT_EQ(logits[size_t(i)], corrected(i)) << i;
}

// Factors whose rows lie past 2 GiB and past 4 GiB of a sparse draft file are
// read from there: an offset that went through 32 bits would fail past 2 GiB
// or wrap onto the decoy rows near the start of the file past 4 GiB.
TEST(MarkovHead, RowsPastTwoAndFourGiBAreReadFromTheirOffsets) {
    const uint64_t gib = uint64_t(1) << 30;
    const uint64_t w1_at = 2 * gib + 4096, w2_at = 4 * gib + 8192;
    const std::string path = lm_pipe::temp_dir() + "/markov_sparse.okto";
    auto put = [](FILE* f, uint64_t at, int which) {
        std::vector<float> v(size_t(V) * R);
        for (int64_t r = 0; r < V; r++) {
            for (int64_t j = 0; j < R; j++) v[size_t(r * R + j)] = which < 0 ? 1.0f : w_value(which, r, j);
        }
        std::vector<uint16_t> h(v.size());
        ovra_fp32_to_fp16_row(v.data(), h.data(), int64_t(v.size()));
        return ovra_plat_fseek64(f, int64_t(at), SEEK_SET) == 0 && fwrite(h.data(), 2, h.size(), f) == h.size();
    };
    {
        FILE* f = ovra_plat_fopen_utf8(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
#ifdef _WIN32
        // NTFS fills the gap with zeros on the disk unless the file is sparse.
        DWORD ignored = 0;
        DeviceIoControl(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                        &ignored, nullptr);
#endif
        // Decoys where the offsets would land after wrapping at 4 GiB.
        EXPECT_TRUE(put(f, w2_at - 4 * gib, -1));
        EXPECT_TRUE(put(f, w1_at, 0));
        EXPECT_TRUE(put(f, w2_at, 1));
        ASSERT_EQ(fclose(f), 0);
    }
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::u8path(path), ec), w2_at + uint64_t(V) * R * 2);
    markov_head head;
    head.file = ovra_plat_fopen_utf8(path.c_str(), "rb");
    ASSERT_NE(head.file, nullptr);
    head.path = path;
    head.rank = R;
    head.w1_offset = w1_at;
    head.w2_offset = w2_at;
    const int32_t lo = 1, hi = 8, s = 2, r = 7;
    std::vector<float> logits(V, 1.0f);
    testing::internal::CaptureStderr();
    head.apply(logits.data(), lo, hi, s, r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int32_t i = 0; i < V; i++) {
        double want = 1.0;
        if (i >= lo && i <= hi) {
            for (int j = 0; j < R; j++) want += double(w_value(1, i, j)) * (w_value(0, s, j) - w_value(0, r, j));
        }
        EXPECT_EQ(logits[size_t(i)], float(want)) << "token " << i;
    }
    fclose(head.file);
    head.file = nullptr;
    std::filesystem::remove(std::filesystem::u8path(path), ec);
}

TEST(MarkovHead, Refusals) {
    struct refusal {
        const char* name;
        bool w1, w2;
        int64_t rows1;
        ovra_type type2;
        const char* text;
    };
    const refusal cases[] = {
        {"no w1", false, true, V, OVRA_TYPE_F16, "no markov_w1.weight"},
        {"no w2", true, false, V, OVRA_TYPE_F16, "no markov_w2.weight"},
        {"partial rows", true, true, V - 1, OVRA_TYPE_F16, "not whole rows"},
        {"mixed precision", true, true, V, OVRA_TYPE_F32, "both half or both single"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        okto_writer::file f;
        if (c.w1) add_factor(f, "markov_w1.weight", 0, c.rows1);
        if (c.w2) add_factor(f, "markov_w2.weight", 1, V, c.type2);
        markov_head head;
        const std::string why = markov_head_open(head, save(f, "refused.okto"), V);
        EXPECT_NE(why.find(c.text), std::string::npos) << why;
    }
    markov_head head;
    EXPECT_NE(markov_head_open(head, lm_pipe::temp_dir() + "/absent.okto", V), "");
}

#ifndef _WIN32
// The head reads its rows through a stream of its own, opened after the
// metadata: an open that fails there (a descriptor limit, from the shim) is
// said with the system's reason.
TEST(MarkovHead, ASecondOpenThatFailsIsNamedWithItsReason) {
    if (const char* dir = std::getenv("VELOTUNE_DURABLE_DIR")) {  // the run with the shim
        const std::string path = std::string(dir) + "/again.okto";
        markov_head head;
        EXPECT_EQ(markov_head_open(head, path, V),
                  "cannot open " + path + " again for its Markov head: " + strerror(EMFILE));
        return;
    }
    okto_writer::file f;
    add_factor(f, "markov_w1.weight", 0, V);
    add_factor(f, "markov_w2.weight", 1, V);
    save(f, "again.okto");
    std::string out;
    const int status = fs_trace::rerun_traced(VELOTUNE_FS_TRACE_SHIM, lm_pipe::temp_dir() + "/again-trace.txt",
                                              lm_pipe::temp_dir(), out, {"VELOTUNE_FS_FAIL_FOPEN=/again.okto"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// A read of the rows that the system interrupted (EINTR) or found not ready
// (EAGAIN) is made again; a file that then ends before the rows is said to
// end there, not to have been interrupted.
TEST(MarkovHead, ARetriedReadOfRowsPastTheEndSaysTheEnd) {
    if (const char* dir = std::getenv("VELOTUNE_DURABLE_DIR")) {  // the run with the shim
        const std::string path = std::string(dir) + "/cut.okto";
        markov_head head;
        ASSERT_EQ(markov_head_open(head, path, V), "");
        std::vector<float> logits(V, 1.0f);
        testing::internal::CaptureStderr();
        head.apply(logits.data(), 0, V - 1, 1, 4);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[LM] cannot read the Markov head's w2 rows 0..9 of " + path +
                                                              ": the file ends before them; they count as zero\n");
        return;
    }
    okto_writer::file f;
    add_factor(f, "markov_w1.weight", 0, V);
    add_factor(f, "markov_w2.weight", 1, V);
    const std::string path = save(f, "cut.okto");
    uint64_t w2_at = 0;
    {
        markov_head head;
        ASSERT_EQ(markov_head_open(head, path, V), "");
        w2_at = head.w2_offset;
    }
    std::error_code ec;
    std::filesystem::resize_file(path, w2_at + uint64_t(3) * R * 2, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const int err : {EINTR, EAGAIN}) {
        // The first read that reaches the file: the one of the rows past the buffered part.
        const std::string spec = "read:" + std::to_string(err) + ":/cut.okto";
        SCOPED_TRACE(spec);
        const std::string trace = lm_pipe::temp_dir() + "/cut-trace.txt";
        const std::string out =
            fs_trace::rerun_with_call_failed_once(VELOTUNE_FS_TRACE_SHIM, trace, lm_pipe::temp_dir(), spec);
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    }
}
#endif

}  // namespace

// Mapped okto model files and the weight upload into one backend buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backends.h"
#include "model_file.h"
#include "okto-writer.h"
#include "python_ref.h"

namespace {

std::vector<float> ramp(size_t n, float scale = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * (float)i;
    return v;
}

bool save_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// Two tensors; the last one's data ends exactly at the end of the file.
okto_writer::file two_tensors() {
    okto_writer::file f;
    f.set("demo.count", uint32_t(7));
    f.tensor("a", OVRA_TYPE_F32, {3, 2}, ramp(6));
    f.tensor("b", OVRA_TYPE_F32, {8, 4}, ramp(32, 0.5f));
    return f;
}

}  // namespace

TEST(MappedOktoFile, OpensAndHandsOutTensorData) {
    const std::string path = pyref::path("two.okto");
    const okto_writer::file f = two_tensors();
    const std::vector<uint8_t> bytes = f.build();
    ASSERT_TRUE(save_bytes(path, bytes));

    MappedOktoFile m;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(m.open(path.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[OKTO] " + path + ": 2 tensors, data at offset " + std::to_string(f.data_offset()) + "\n");
    EXPECT_EQ(m.file_size, (int64_t)bytes.size());
    EXPECT_EQ(m.data_offset, f.data_offset());

    const float* b = reinterpret_cast<const float*>(m.raw_data("b"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((const uint8_t*)(b + 32), m.view + m.file_size);  // ends at the end of the file
    EXPECT_EQ(b[3], 1.5f);
    EXPECT_EQ(m.raw_data("missing"), nullptr);

    m.close();
    EXPECT_EQ(m.view, nullptr);
    EXPECT_EQ(m.okto, nullptr);
    EXPECT_EQ(m.file_handle, -1);
    m.close();  // closing twice is harmless
    EXPECT_EQ(m.raw_data("b"), nullptr);
}

TEST(MappedOktoFile, RefusesTruncatedAndMissingFiles) {
    const std::string path = pyref::path("short.okto");
    const okto_writer::file f = two_tensors();
    std::vector<uint8_t> bytes = f.build();
    bytes.pop_back();
    ASSERT_TRUE(save_bytes(path, bytes));

    const size_t start = f.data_offset() + 32;  // "a" takes 24 bytes, padded to 32
    MappedOktoFile m;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.open(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[OKTO] FATAL: '" + path + "' is truncated or corrupt.\n       tensor 'b' needs bytes [" +
                  std::to_string(start) + ".." + std::to_string(start + 128) + ") but file is only " +
                  std::to_string(bytes.size()) + " bytes.\n       Re-download the file and verify its size or checksum.\n");
    EXPECT_EQ(m.view, nullptr);
    EXPECT_EQ(m.meta_ctx, nullptr);
    EXPECT_EQ(m.file_handle, -1);

    const std::string missing = pyref::path("missing.okto");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.open(missing.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[OKTO] Cannot open " + missing + "\n");

    const std::string empty = pyref::path("empty.okto");
    ASSERT_TRUE(save_bytes(empty, {}));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.open(empty.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[OKTO] CreateFileMapping failed " + empty + "\n");

    const std::string junk = pyref::path("junk.okto");
    ASSERT_TRUE(save_bytes(junk, std::vector<uint8_t>(64, 'x')));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.open(junk.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[OKTO] Failed to parse " + junk + "\n"), std::string::npos) << err;
    EXPECT_EQ(m.file_handle, -1);
}

// A tensor offset far past the file (or wrapping around) is caught, not read.
TEST(MappedOktoFile, RefusesAnOffsetPastTheFile) {
    const std::string path = pyref::path("far.okto");
    okto_writer::file f;
    okto_writer::tensor_desc d;
    d.name = "far";
    d.n_dims = 1;
    d.ne = {8};
    d.offset = uint64_t(1) << 40;
    d.data.assign(32, 0);
    f.tensor_raw(d);
    f.omit_data();
    ASSERT_TRUE(f.save(path));

    MappedOktoFile m;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.open(path.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.find("is truncated or corrupt") != std::string::npos ||
                err.find("[OKTO] Failed to parse") != std::string::npos)
        << err;
}

TEST(WeightCtx, UploadsEveryTensorIntoOneBuffer) {
    // 67 small tensors and one large one: 68 tensors, 3 MiB.
    const size_t big = (3145728 - 67 * 64) / 4;
    okto_writer::file f;
    for (int i = 0; i < 67; ++i) f.tensor("t" + std::to_string(i), OVRA_TYPE_F32, {16}, ramp(16, (float)i));
    f.tensor("big", OVRA_TYPE_F32, {(int64_t)big}, ramp(big));
    f.tensor("half", OVRA_TYPE_F16, {4, 2});
    const std::string path = pyref::path("weights.okto");
    ASSERT_TRUE(f.save(path));

    MappedOktoFile m;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(m.open(path.c_str()));
    testing::internal::GetCapturedStderr();

    ovra_backend_t cpu = init_cpu_backend(1);
    ASSERT_NE(cpu, nullptr);
    {
        WeightCtx w;
        w.init(128);
        std::vector<ovra_tensor*> made;
        for (int i = 0; i < 67; ++i) made.push_back(w.create_tensor(m, ("t" + std::to_string(i)).c_str()));
        made.push_back(w.create_tensor(m, "big"));
        EXPECT_EQ(made[5]->type, OVRA_TYPE_F32);
        EXPECT_STREQ(made[5]->name, "t5");
        EXPECT_EQ(made[67]->ne[0], (int64_t)big);
        EXPECT_EQ(w.uploads.size(), 68u);

        testing::internal::CaptureStderr();
        ASSERT_TRUE(w.upload(cpu));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WeightCtx] Loaded 68 tensors, 3.0 MB into backend\n");
        EXPECT_TRUE(w.uploads.empty());
        EXPECT_TRUE(w.staging.empty());
        ASSERT_NE(w.buffer, nullptr);
        EXPECT_EQ(ovra_backend_buffer_get_usage(w.buffer), OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);

        float got[16];
        ovra_backend_tensor_get(made[5], got, 0, sizeof(got));
        EXPECT_EQ(got[3], 15.0f);
        float last = 0;
        ovra_backend_tensor_get(made[67], &last, (big - 1) * 4, 4);
        EXPECT_EQ(last, (float)(big - 1));
    }
    {
        // A staged host block is copied like mapped data and freed after the upload.
        WeightCtx w;
        w.init(4);
        ovra_tensor* t = w.create_tensor(m, "half");
        EXPECT_EQ(t->type, OVRA_TYPE_F16);
        EXPECT_EQ(t->ne[0], 4);
        EXPECT_EQ(t->ne[1], 2);
        ovra_tensor* s = ovra_new_tensor_1d(w.ctx, OVRA_TYPE_F32, 4);
        w.staging.emplace_back(new uint8_t[16]);
        const float four[4] = {1, 2, 3, 4};
        memcpy(w.staging.back().get(), four, sizeof(four));
        w.uploads.push_back({s, w.staging.back().get(), sizeof(four), 0});
        testing::internal::CaptureStderr();
        ASSERT_TRUE(w.upload(cpu));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WeightCtx] Loaded 2 tensors, 0.0 MB into backend\n");
        EXPECT_TRUE(w.staging.empty());
        float got[4];
        ovra_backend_tensor_get(s, got, 0, sizeof(got));
        EXPECT_EQ(got[2], 3.0f);
    }
    ovra_backend_free(cpu);
}

TEST(WeightCtx, NothingToAllocateIsAFailedUpload) {
    ovra_backend_t cpu = init_cpu_backend(1);
    ASSERT_NE(cpu, nullptr);
    WeightCtx w;
    w.init(4);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(w.upload(cpu));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WeightCtx] FATAL: failed to allocate backend buffer\n");
    EXPECT_EQ(w.buffer, nullptr);
    ovra_backend_free(cpu);
}

TEST(WeightCtxDeath, MissingTensorEndsTheProcess) {
    const std::string path = pyref::path("few.okto");
    ASSERT_TRUE(two_tensors().save(path));
    MappedOktoFile m;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(m.open(path.c_str()));
    testing::internal::GetCapturedStderr();
    WeightCtx w;
    w.init(2);
    EXPECT_EXIT(w.create_tensor(m, "nope"), testing::ExitedWithCode(1), "^\\[OKTO\\] FATAL: tensor 'nope' not found\n$");
}

// Mapped okto model files and the weight upload into one backend buffer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "backends.h"
#include "ovra-cpu.h"
#include "model_file.h"
#include "okto-writer.h"
#include "python_ref.h"

namespace {

// Value i is scale * i, so a value read back tells its position. Float32 holds these integers
// exactly up to 2^24.
std::vector<float> ramp(size_t n, float scale = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * (float)i;
    return v;
}

bool save_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector skips fwrite, as its data pointer may be null. The file is closed even after
    // a short write, and the result of fclose counts because buffered bytes can still fail to
    // reach the disk there.
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// Two tensors; the last one's data ends exactly at the end of the file.
okto_writer::file two_tensors() {
    okto_writer::file f;
    f.set("demo.count", uint32_t(7));
    // Six floats take 24 bytes, so "b" starts after padding and an offset that ignores alignment
    // would read wrong values.
    f.tensor("a", OVRA_TYPE_F32, {3, 2}, ramp(6));
    f.tensor("b", OVRA_TYPE_F32, {8, 4}, ramp(32, 0.5f));
    return f;
}

}  // namespace

TEST(MappedOktoFile, OpensAndHandsOutTensorData) {
    const std::string path = pyref::path("two.okto");
    const okto_writer::file f = two_tensors();
    // The bytes are built in memory first, so the expected file size is known without asking the
    // file system.
    const std::vector<uint8_t> bytes = f.build();
    ASSERT_TRUE(save_bytes(path, bytes));

    MappedOktoFile m;
    // Opening logs to standard error. Capture has to begin before the call and be fetched after
    // it, or the line would be missed.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(m.open(path.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[OKTO] " + path + ": 2 tensors, data at offset " + std::to_string(f.data_offset()) + "\n");
    EXPECT_EQ(m.file_size, (int64_t)bytes.size());
    EXPECT_EQ(m.data_offset, f.data_offset());

    const float* b = reinterpret_cast<const float*>(m.raw_data("b"));
    ASSERT_NE(b, nullptr);
    // "b" holds 32 floats, so b + 32 is one past its last value.
    EXPECT_EQ((const uint8_t*)(b + 32), m.view + m.file_size);  // ends at the end of the file
    EXPECT_EQ(b[3], 1.5f);
    EXPECT_EQ(m.raw_data("missing"), nullptr);

    // The pointer b leads into the mapped view and must not be read from here on.
    m.close();
    EXPECT_EQ(m.view, nullptr);
    EXPECT_EQ(m.okto, nullptr);
    EXPECT_EQ(m.mapping, nullptr);
    m.close();  // closing twice is harmless
    // A closed file answers like one without the tensor: null, not a stale address.
    EXPECT_EQ(m.raw_data("b"), nullptr);
}

TEST(MappedOktoFile, RefusesTruncatedAndMissingFiles) {
    const std::string path = pyref::path("short.okto");
    const okto_writer::file f = two_tensors();
    std::vector<uint8_t> bytes = f.build();
    // One byte less leaves the header and tensor list whole, so the file still parses and the
    // check of data ranges has to catch it.
    bytes.pop_back();
    ASSERT_TRUE(save_bytes(path, bytes));

    // "b" needs 32 * 4 = 128 bytes from here, and its end is exclusive, which makes the file
    // exactly one byte too short.
    const size_t start = f.data_offset() + 32;  // "a" takes 24 bytes, padded to 32
    MappedOktoFile m;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.open(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[OKTO] FATAL: '" + path + "' is truncated or corrupt.\n       tensor 'b' needs bytes [" +
                  std::to_string(start) + ".." + std::to_string(start + 128) + ") but file is only " +
                  std::to_string(bytes.size()) + " bytes.\n       Re-download the file and verify its size or checksum.\n");
    // A refused open must release all it had acquired; the same object is opened again below.
    EXPECT_EQ(m.view, nullptr);
    EXPECT_EQ(m.meta_ctx, nullptr);
    EXPECT_EQ(m.mapping, nullptr);

    const std::string missing = pyref::path("missing.okto");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.open(missing.c_str()));
    const std::string not_opened = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix. The reason after the colon is the system's own
    // text, compared in full just where strerror supplies it.
    EXPECT_EQ(not_opened.rfind("[OKTO] Cannot open " + missing + ": ", 0), 0u) << not_opened;
#ifndef _WIN32
    EXPECT_EQ(not_opened, "[OKTO] Cannot open " + missing + ": " + strerror(ENOENT) + "\n");
#endif

    const std::string empty = pyref::path("empty.okto");
    // A file of zero length cannot be mapped, so this case has its own reason text instead of a
    // system error.
    ASSERT_TRUE(save_bytes(empty, {}));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.open(empty.c_str()));
#ifdef _WIN32
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[OKTO] CreateFileMapping failed " + empty + ": the file is empty\n");
#else
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[OKTO] mmap failed " + empty + ": the file is empty\n");
#endif

    const std::string junk = pyref::path("junk.okto");
    // Long enough to be mapped but without a valid header, so the failure comes after the mapping
    // exists and the mapping has to be undone.
    ASSERT_TRUE(save_bytes(junk, std::vector<uint8_t>(64, 'x')));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.open(junk.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    // A search instead of equality, which leaves room for lines the parser itself may print.
    EXPECT_NE(err.find("[OKTO] Failed to parse " + junk + "\n"), std::string::npos) << err;
    EXPECT_EQ(m.mapping, nullptr);
}

// A tensor offset far past the file (or wrapping around) is caught, not read.
TEST(MappedOktoFile, RefusesAnOffsetPastTheFile) {
    const std::string path = pyref::path("far.okto");
    okto_writer::file f;
    okto_writer::tensor_desc d;
    d.name = "far";
    d.n_dims = 1;
    d.ne = {8};
    // 2^40 bytes is one tebibyte, far beyond this small file. The range check has to work from the
    // numbers alone, before any pointer is formed and read.
    d.offset = uint64_t(1) << 40;
    d.data.assign(32, 0);
    f.tensor_raw(d);
    f.omit_data();
    ASSERT_TRUE(f.save(path));

    MappedOktoFile m;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.open(path.c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    // Either the parser or the range check may refuse first; both outcomes are accepted, as long
    // as the open fails.
    EXPECT_TRUE(err.find("is truncated or corrupt") != std::string::npos ||
                err.find("[OKTO] Failed to parse") != std::string::npos)
        << err;
}

TEST(WeightCtx, UploadsEveryTensorIntoOneBuffer) {
    // 67 small tensors and one large one: 68 tensors, 3 MiB.
    const size_t big = (3145728 - 67 * 64) / 4;
    okto_writer::file f;
    // Tensor number i holds i * k at place k, so swapped tensors show: t5 has 15 at index 3.
    for (int i = 0; i < 67; ++i) f.tensor("t" + std::to_string(i), OVRA_TYPE_F32, {16}, ramp(16, (float)i));
    f.tensor("big", OVRA_TYPE_F32, {(int64_t)big}, ramp(big));
    // Not requested in the first block below, so the counts there are 68 although the file lists
    // 69 tensors.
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
        // Creating a tensor queues its bytes; they reach the backend in upload. The file must
        // therefore stay open until then.
        for (int i = 0; i < 67; ++i) made.push_back(w.create_tensor(m, ("t" + std::to_string(i)).c_str()));
        made.push_back(w.create_tensor(m, "big"));
        EXPECT_EQ(made[5]->type, OVRA_TYPE_F32);
        EXPECT_STREQ(made[5]->name, "t5");
        EXPECT_EQ(made[67]->ne[0], (int64_t)big);
        EXPECT_EQ(w.uploads.size(), 68u);

        testing::internal::CaptureStderr();
        ASSERT_TRUE(w.upload(cpu));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WeightCtx] Loaded 68 tensors, 3.0 MB into backend\n");
        // Both queues are emptied after a successful upload, so nothing is copied twice and no
        // host copy lingers.
        EXPECT_TRUE(w.uploads.empty());
        EXPECT_TRUE(w.staging.empty());
        ASSERT_NE(w.buffer, nullptr);
        EXPECT_EQ(ovra_backend_buffer_get_usage(w.buffer), OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);

        float got[16];
        ovra_backend_tensor_get(made[5], got, 0, sizeof(got));
        EXPECT_EQ(got[3], 15.0f);
        float last = 0;
        // Reads the last of the 785360 floats, which a copy that stopped early would leave wrong.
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
        // Made directly in the context and not through create_tensor, so nothing is queued for it
        // and the entry has to be added by hand.
        ovra_tensor* s = ovra_new_tensor_1d(w.ctx, OVRA_TYPE_F32, 4);
        w.staging.emplace_back(new uint8_t[16]);
        const float four[4] = {1, 2, 3, 4};
        memcpy(w.staging.back().get(), four, sizeof(four));
        // An entry names the tensor, the source address, the byte count and the offset inside the
        // tensor. The source must stay valid until upload, which is why the staging list owns the
        // block.
        w.uploads.push_back({s, w.staging.back().get(), sizeof(four), 0});
        testing::internal::CaptureStderr();
        ASSERT_TRUE(w.upload(cpu));
        // Eight half floats and four floats are 32 bytes in total, which rounds to 0.0 MB.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WeightCtx] Loaded 2 tensors, 0.0 MB into backend\n");
        EXPECT_TRUE(w.staging.empty());
        float got[4];
        ovra_backend_tensor_get(s, got, 0, sizeof(got));
        EXPECT_EQ(got[2], 3.0f);
    }
    // The backend goes last: the weight contexts, whose buffers were allocated on it, have left
    // their scopes by now.
    ovra_backend_free(cpu);
}

// Matrices of one type and row width become the rows of one tensor, in the
// order given, each part a view of its rows; any other set creates nothing.
TEST(WeightCtx, JoinsMatricesOfOneTypeAndWidthRowAfterRow) {
    auto halves = [](size_t n, float scale) {
        std::vector<uint16_t> h(n);
        // Half floats hold integers up to 2048 exactly, so the values up to 31 used here survive
        // the round trip and can be compared without tolerance.
        for (size_t i = 0; i < n; ++i) h[i] = ovra_fp32_to_fp16(scale * (float)i);
        return h;
    };
    okto_writer::file f;
    f.tensor("a", OVRA_TYPE_F16, {8, 3}, halves(24, 1.0f));
    f.tensor("b", OVRA_TYPE_F16, {8, 2}, halves(16, -1.0f));
    // This and the next two differ from "a" in one respect each: the type, the row width, and a
    // third dimension.
    f.tensor("f32", OVRA_TYPE_F32, {8, 2}, ramp(16));
    f.tensor("narrow", OVRA_TYPE_F16, {6, 2}, halves(12, 1.0f));
    f.tensor("planes", OVRA_TYPE_F16, {8, 2, 2}, halves(32, 1.0f));
    const std::string path = pyref::path("joined.okto");
    ASSERT_TRUE(f.save(path));
    MappedOktoFile m;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(m.open(path.c_str()));
    testing::internal::GetCapturedStderr();

    ovra_backend_t cpu = init_cpu_backend(1);
    ASSERT_NE(cpu, nullptr);
    {
        WeightCtx w;
        w.init(16);
        std::vector<ovra_tensor*> views;
        for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
                 {"a", "f32"}, {"a", "narrow"}, {"a", "planes"}, {"a", "missing"}, {}}) {
            EXPECT_EQ(w.create_joined(m, "x", refused, views), nullptr) << refused.size();
            // "a" is valid by itself and comes first in the four non-empty sets, so all parts have
            // to be checked before the first one is queued.
            EXPECT_TRUE(w.uploads.empty());
        }
        // The order is the reverse of the file's, which shows that the list decides: "b" fills
        // rows 0 and 1, "a" rows 2 to 4.
        ovra_tensor* j = w.create_joined(m, "b+a", {"b", "a"}, views);
        ASSERT_NE(j, nullptr);
        EXPECT_STREQ(j->name, "b+a");
        EXPECT_EQ(j->type, OVRA_TYPE_F16);
        EXPECT_EQ(j->ne[0], 8);
        EXPECT_EQ(j->ne[1], 5);
        // Exactly two views after five refusals: none of those left an entry behind.
        ASSERT_EQ(views.size(), 2u);
        EXPECT_STREQ(views[1]->name, "a");
        EXPECT_EQ(views[1]->ne[1], 3);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(w.upload(cpu));
        testing::internal::GetCapturedStderr();
        // Five rows of 8 values make 40, and the three rows of "a" make 24; each value takes 2
        // bytes.
        std::vector<uint16_t> rows(40), part(24);
        ovra_backend_tensor_get(j, rows.data(), 0, rows.size() * 2);
        ovra_backend_tensor_get(views[1], part.data(), 0, part.size() * 2);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(ovra_fp16_to_fp32(rows[(size_t)i]), -1.0f * (float)i) << i;
        for (int i = 0; i < 24; ++i) {
            // "a" begins after the two rows of "b", at element 2 * 8 = 16.
            EXPECT_EQ(ovra_fp16_to_fp32(rows[(size_t)(16 + i)]), (float)i) << i;
            // Compares raw half floats: the view has to read the very rows of the joined tensor,
            // not a copy placed elsewhere.
            EXPECT_EQ(part[(size_t)i], rows[(size_t)(16 + i)]) << i;
        }
    }
    ovra_backend_free(cpu);
}

// The CPU device's repacking buffer type, found as a model loader finds it.
ovra_backend_buffer_type_t cpu_repack_buft() {
    ovra_backend_reg_t reg = ovra_backend_cpu_reg();
    // The lookup goes by name and yields an untyped address, so the cast must match the real
    // signature; the compiler cannot check it.
    auto get = reinterpret_cast<ovra_backend_buffer_type_t* (*)(ovra_backend_dev_t)>(
        ovra_backend_reg_get_proc_address(reg, "ovra_backend_dev_get_extra_bufts"));
    if (!get) return nullptr;
    ovra_backend_buffer_type_t* list = get(ovra_backend_reg_dev_get(reg, 0));
    // The list ends with a null entry. Without a repacking type in it the result is null, and the
    // caller's assertion fails.
    for (; *list; ++list)
        if (strcmp(ovra_backend_buft_name(*list), "CPU_REPACK") == 0) return *list;
    return nullptr;
}

// w (rows x 256) times x (256 x 3) on the backend.
std::vector<float> product(ovra_backend_t backend, ovra_tensor* w, const std::vector<float>& x) {
    // The last field asks for descriptions without data. The memory for x and the result comes
    // from the backend allocation below, which must precede setting x.
    ovra_init_params p = {8 * ovra_tensor_overhead() + ovra_graph_overhead_custom(16, false), nullptr, true};
    ovra_context* ctx = ovra_init(p);
    ovra_tensor* xt = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 256, 3);
    // Both operands have 256 as their first dimension, the one summed over. The weight already has
    // its own buffer in another context.
    ovra_tensor* y = ovra_mul_mat(ctx, w, xt);
    ovra_cgraph* g = ovra_new_graph_custom(ctx, 16, false);
    ovra_build_forward_expand(g, y);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(ctx, backend);
    ovra_backend_tensor_set(xt, x.data(), 0, x.size() * sizeof(float));
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. The computation may still be running after this call, so the synchronize must come
    // before the result is read.
    EXPECT_EQ(ovra_backend_graph_compute_async(backend, g), OVRA_EXIT_SUCCESS);
    ovra_backend_synchronize(backend);
    std::vector<float> out((size_t)ovra_nelements(y));
    ovra_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    ovra_backend_buffer_free(buf);
    ovra_free(ctx);
    return out;
}

TEST(WeightCtx, UploadsWholeTensorsIntoTheRepackBufferType) {
    // A Q4_0 weight from the file and one queued in two pieces from a staging block.
    const int64_t rows = 16;
    std::vector<float> values((size_t)(256 * rows));
    // The remainder runs from 0 to 100, so values lie in -1 to 1: 0 gives -1 and 100 gives 1. The
    // period of 101 does not divide the row width, so neighbouring rows differ and a misplaced row
    // changes the product.
    for (size_t i = 0; i < values.size(); ++i) values[i] = (float)((i * 37) % 101) / 50.0f - 1.0f;
    std::vector<uint8_t> q4(ovra_row_size(OVRA_TYPE_Q4_0, 256) * (size_t)rows);
    ovra_quantize_chunk(OVRA_TYPE_Q4_0, values.data(), q4.data(), 0, rows, 256, nullptr);
    okto_writer::file f;
    f.tensor("blk.0.ffn_up.weight", OVRA_TYPE_Q4_0, {256, rows}, static_cast<const void*>(q4.data()));
    const std::string path = pyref::path("repack.okto");
    ASSERT_TRUE(f.save(path));
    MappedOktoFile m;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(m.open(path.c_str()));
    testing::internal::GetCapturedStderr();

    ovra_backend_t cpu = init_cpu_backend(2);
    ASSERT_NE(cpu, nullptr);
    ovra_backend_buffer_type_t repack = cpu_repack_buft();
    ASSERT_NE(repack, nullptr);
    std::vector<float> x(256 * 3);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (float)((i * 13) % 29) / 14.0f - 1.0f;

    std::vector<float> want, got_file, got_pieces;
    // The null pass runs first and yields the plain product that the repacked one is measured
    // against.
    for (ovra_backend_buffer_type_t buft : {(ovra_backend_buffer_type_t) nullptr, repack}) {
        WeightCtx w;
        w.init(4);
        ovra_tensor* from_file = w.create_tensor(m, "blk.0.ffn_up.weight");
        ovra_tensor* staged = ovra_new_tensor_2d(w.ctx, OVRA_TYPE_Q4_0, 256, rows);
        ovra_set_name(staged, "staged");
        w.staging.emplace_back(new uint8_t[q4.size()]);
        memcpy(w.staging.back().get(), q4.data(), q4.size());
        // Half of 16 rows is 8 whole rows, so the cut falls on a row boundary.
        const size_t half = q4.size() / 2;
        // The second half is queued ahead of the first. Repacking rearranges a tensor as a whole,
        // so upload has to put the pieces together by their offsets before it writes.
        w.uploads.push_back({staged, w.staging.back().get() + half, q4.size() - half, half});
        w.uploads.push_back({staged, w.staging.back().get(), half, 0});
        testing::internal::CaptureStderr();
        ASSERT_TRUE(w.upload(cpu, buft));
        // The count is of queued pieces: one for the file's tensor and two for the staged one.
        EXPECT_NE(testing::internal::GetCapturedStderr().find("[WeightCtx] Loaded 3 tensors"), std::string::npos);
        if (buft) {
            EXPECT_EQ(ovra_backend_buffer_get_type(w.buffer), repack);
            EXPECT_NE(memcmp(from_file->data, q4.data(), q4.size()), 0);  // rewritten into its layout
            got_file = product(cpu, from_file, x);
            got_pieces = product(cpu, staged, x);
        } else {
            // The products are taken inside the loop because the weights go away with w at the end
            // of each pass.
            want = product(cpu, from_file, x);
            // Both tensors hold the same bytes in the same layout, so the results must match
            // exactly.
            EXPECT_EQ(product(cpu, staged, x), want);
        }
    }
    ASSERT_EQ(got_file.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        // The repacked layout may be summed in another order, hence a tolerance against the plain
        // result. The two repacked tensors must again agree exactly.
        EXPECT_NEAR(got_file[i], want[i], 1e-4f * (1.0f + std::fabs(want[i]))) << i;
        EXPECT_EQ(got_pieces[i], got_file[i]) << i;
    }
    ovra_backend_free(cpu);
}

TEST(WeightCtx, NothingToAllocateIsAFailedUpload) {
    ovra_backend_t cpu = init_cpu_backend(1);
    ASSERT_NE(cpu, nullptr);
    WeightCtx w;
    w.init(4);
    testing::internal::CaptureStderr();
    // No tensor was created, so there is nothing to allocate a buffer for. The caller gets false
    // and a message, not a success with a null buffer.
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
    // The file is good and holds "a" and "b", so the exit below can come only from the name
    // lookup.
    ASSERT_TRUE(m.open(path.c_str()));
    testing::internal::GetCapturedStderr();
    WeightCtx w;
    w.init(2);
    // The anchors demand that this line is all the child process prints: the log of the open above
    // was captured and does not appear.
    EXPECT_EXIT(w.create_tensor(m, "nope"), testing::ExitedWithCode(1), "^\\[OKTO\\] FATAL: tensor 'nope' not found\n$");
}

// Model file access: buffered and direct reads with their fallbacks,
// mappings, prefetch range arithmetic and page locks.
#include "loader_test_util.h"
#include "murel-impl.h"
#include "murel-mmap.h"
#include "ovra-platform.h"

#include "host-process.h"  // the Windows headers on Windows

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace {

void unlock_pages(void* p, size_t n) {
#ifdef _WIN32
    VirtualUnlock(p, n);
#else
    munlock(p, n);
#endif
}

int close_descriptor(FILE* f) {
#ifdef _WIN32
    return _close(_fileno(f));
#else
    return close(fileno(f));
#endif
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + 7) % 251);
    return v;
}

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

struct MurelFile : ::testing::Test {
    scratch_dir dir{"mmap"};
    std::vector<uint8_t> bytes = pattern(3 * 4096 + 100);
    std::string path = dir.file("data.bin");
    void SetUp() override { ASSERT_TRUE(write_bytes(path, bytes)); }
};

TEST_F(MurelFile, BufferedReadsStopAtTheEnd) {
    murel_file f(path.c_str(), "rb");
    EXPECT_EQ(f.size(), bytes.size());
    EXPECT_EQ(f.get_alignment(), 1u);
    std::vector<uint8_t> out(bytes.size());
    f.seek(100, SEEK_SET);
    f.read_raw(out.data(), bytes.size() - 100);
    EXPECT_EQ(0, memcmp(out.data(), bytes.data() + 100, bytes.size() - 100));
    EXPECT_EQ(f.tell(), bytes.size());
    f.seek(100, SEEK_SET);
    EXPECT_EQ(error_of([&] { f.read_raw(out.data(), bytes.size() - 99); }), "unexpectedly reached end of file");
    f.seek(bytes.size() + 10, SEEK_SET);
    EXPECT_EQ(error_of([&] { f.read_raw_unsafe(out.data(), 1); }), "unexpectedly reached end of file");
}

TEST_F(MurelFile, OpenFailureAndWrappedStream) {
    const std::string missing = dir.file("missing.bin");
    EXPECT_EQ(error_of([&] { murel_file f(missing.c_str(), "rb"); }),
              "failed to open " + missing + ": No such file or directory");
    FILE* fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    {
        std::unique_ptr<murel_file> f = murel_file_from_fp(fp);
        EXPECT_EQ(f->size(), bytes.size());
        uint8_t b[4];
        f->seek(8, SEEK_SET);
        f->read_raw(b, 4);
        EXPECT_EQ(0, memcmp(b, bytes.data() + 8, 4));
    }
    EXPECT_EQ(fclose(fp), 0);  // the stream stayed the caller's
}

// Which failed direct transfers fall back to buffered reads: misaligned
// requests and destinations the system will not read into unbuffered
// (pinned device memory); anything else is a read error.
TEST(MurelFileDirect, RefusalsThatFallBack) {
    struct row {
        int err;
        bool falls_back;
    };
#ifdef _WIN32
    const row rows[] = {
        {ERROR_INVALID_PARAMETER, true}, {ERROR_NOACCESS, true}, {ERROR_INVALID_USER_BUFFER, true},
        {ERROR_NOT_SUPPORTED, false},    {ERROR_INVALID_FUNCTION, false}, {ERROR_HANDLE_EOF, false},
        {ERROR_CRC, false},              {ERROR_ACCESS_DENIED, false},
    };
#else
    const row rows[] = {
        {EINVAL, true}, {EFAULT, true}, {EOPNOTSUPP, true}, {ENOTSUP, true},
        {EIO, false},   {EBADF, false}, {ENOSPC, false},
    };
#endif
    for (const row& r : rows) EXPECT_EQ(murel_direct_read_falls_back(r.err), r.falls_back) << r.err;
}

// Failures of the buffered stream carry the C runtime's text for its errno
// value, not the system's message of the same number.
TEST_F(MurelFile, StreamErrorsCarryTheCRuntimesText) {
    murel_file f(path.c_str(), "rb");
    EXPECT_EQ(error_of([&] { f.seek(0, 77); }), std::string("seek error: ") + strerror(EINVAL));
    EXPECT_EQ(error_of([&] { f.seek(size_t(-1), SEEK_SET); }), std::string("seek error: ") + strerror(EINVAL));

    // A stream whose descriptor is gone fails with EBADF: the C library
    // here at the read, the Windows runtime already at the tell before it.
    FILE* fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    {
        std::unique_ptr<murel_file> wrapped = murel_file_from_fp(fp);
        ASSERT_EQ(close_descriptor(fp), 0);
        uint8_t b[16];
        const std::string got = error_of([&] { wrapped->read_raw(b, sizeof(b)); });
        EXPECT_TRUE(got == std::string("read error: ") + strerror(EBADF) ||
                    got == std::string("tell error: ") + strerror(EBADF))
            << got;
    }
    fclose(fp);  // the descriptor is closed already; this frees the stream

    // The same after part of the read came from the stream's buffer: a read
    // error still, not the end of the file.
    fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    {
        std::unique_ptr<murel_file> wrapped = murel_file_from_fp(fp);
        uint8_t b[16];
        wrapped->read_raw(b, sizeof(b));
        ASSERT_EQ(close_descriptor(fp), 0);
        std::vector<uint8_t> rest(2 * 4096);
        const std::string got = error_of([&] { wrapped->read_raw(rest.data(), rest.size()); });
        EXPECT_TRUE(got == std::string("read error: ") + strerror(EBADF) ||
                    got == std::string("tell error: ") + strerror(EBADF))
            << got;
    }
    fclose(fp);
}

TEST_F(MurelFile, DirectReadsAndFallbacks) {
    murel_log_capture logs;
    murel_file f(path.c_str(), "rb", true);
    if (!f.has_direct_io()) {
        EXPECT_TRUE(logs.contains("Falling back to buffered I/O"));
        GTEST_SKIP() << "the file system refuses unbuffered reads";
    }
    const size_t a = f.get_alignment();
    ASSERT_EQ(a & (a - 1), 0u);
    EXPECT_TRUE(logs.contains("opened with unbuffered I/O (alignment: " + std::to_string(a) + " bytes)"));

    // Unaligned request through the aligned bounce buffer.
    uint8_t small[10];
    f.seek(4097, SEEK_SET);
    f.read_raw(small, 10);
    EXPECT_EQ(0, memcmp(small, bytes.data() + 4097, 10));
    EXPECT_EQ(f.tell(), 4107u);

    // An aligned transfer whose aligned end lies past the end of the file.
    const size_t last = bytes.size() / a * a;
    void* buf = ovra_plat_aligned_alloc_at(2 * a, a);
    ASSERT_NE(buf, nullptr);
    f.seek(last, SEEK_SET);
    f.read_raw_unsafe(buf, 2 * a);
    EXPECT_EQ(0, memcmp(buf, bytes.data() + last, bytes.size() - last));
    EXPECT_EQ(f.tell(), bytes.size());
    EXPECT_TRUE(f.has_direct_io());

    // A destination off the alignment: refused, then buffered for good.
    f.seek(0, SEEK_SET);
    f.read_raw_unsafe(static_cast<uint8_t*>(buf) + 1, a);
    EXPECT_EQ(0, memcmp(static_cast<uint8_t*>(buf) + 1, bytes.data(), a));
    EXPECT_TRUE(logs.contains("read_raw_unsafe: file '" + path + "' falling back to buffered I/O due to"));
    EXPECT_FALSE(f.has_direct_io());
    EXPECT_EQ(f.get_alignment(), 1u);
    f.seek(4096, SEEK_SET);
    f.read_raw_unsafe(buf, a);
    EXPECT_EQ(0, memcmp(buf, bytes.data() + 4096, a));
    ovra_plat_aligned_free(buf);

    // Direct reading is only for "rb".
    murel_file text(path.c_str(), "r", true);
    EXPECT_FALSE(text.has_direct_io());
}

TEST_F(MurelFile, MappingHoldsTheFile) {
    murel_file f(path.c_str(), "rb");
    murel_mmap everything(&f, SIZE_MAX, false, {{0, bytes.size()}});
    ASSERT_EQ(everything.size(), bytes.size());
    EXPECT_EQ(0, memcmp(everything.base(), bytes.data(), bytes.size()));
    murel_mmap none(&f, 0);
    EXPECT_EQ(0, memcmp(none.base(), bytes.data(), bytes.size()));
    none.release_range(0, 4096);  // stays mapped
    EXPECT_EQ(0, memcmp(none.base(), bytes.data(), bytes.size()));
}

// A file of several large pages, prefetched (and so asked for large pages) in
// part: the mapping still reads the file's bytes everywhere.
TEST_F(MurelFile, LargePageMappingHoldsTheFile) {
    const std::vector<uint8_t> big = pattern((size_t(9) << 20) + 777);
    const std::string big_path = dir.file("big.bin");
    ASSERT_TRUE(write_bytes(big_path, big));
    murel_file f(big_path.c_str(), "rb");
    murel_mmap mapped(&f, SIZE_MAX, false, {{(size_t(3) << 20) + 5, size_t(5) << 20}});
    ASSERT_EQ(mapped.size(), big.size());
    EXPECT_EQ(0, memcmp(mapped.base(), big.data(), big.size()));
}

// A model file in a folder whose path passes 260 characters, with non-ASCII
// names: opened, read and mapped like any other.
TEST_F(MurelFile, LongUnicodePathOpensAndMaps) {
    std::string long_dir = dir.file("");
    const char* parts[] = {"\xce\xbc\xce\xbf\xce\xbd\xcf\x84\xce\xad\xce\xbb\xce\xbf-", "\xe6\xa8\xa1\xe5\x9e\x8b-", "r\xc3\xa9sum\xc3\xa9-"};
    for (int i = 0; long_dir.size() < 300; ++i) long_dir += std::string(parts[i % 3]) + std::string(40, 'y') + "/";
    ASSERT_TRUE(host_process::make_dirs(long_dir)) << long_dir;
    const std::string long_path = long_dir + "\xe6\xa8\xa1\xe5\x9e\x8b.okto";
    FILE* out = ovra_fopen(long_path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    fclose(out);

    murel_file f(long_path.c_str(), "rb", true);
    ASSERT_EQ(f.size(), bytes.size());
    std::vector<uint8_t> back(100);
    f.seek(4000, SEEK_SET);
    f.read_raw(back.data(), back.size());
    EXPECT_EQ(0, memcmp(back.data(), bytes.data() + 4000, back.size()));
    murel_mmap mapped(&f, SIZE_MAX);
    ASSERT_EQ(mapped.size(), bytes.size());
    EXPECT_EQ(0, memcmp(mapped.base(), bytes.data(), bytes.size()));
}

TEST(MurelPrefetch, RangeArithmetic) {
    using sz = std::vector<std::pair<size_t, size_t>>;
    EXPECT_EQ(murel_mmap_prefetch_ranges(100, {}), (sz{{0, 100}}));
    EXPECT_EQ(murel_mmap_prefetch_ranges(100, {{0, 100}}), sz{});
    EXPECT_EQ(murel_mmap_prefetch_ranges(100, {{60, 70}, {10, 20}, {15, 30}}), (sz{{0, 10}, {30, 60}, {70, 100}}));
    EXPECT_EQ(murel_mmap_prefetch_ranges(50, {{40, 200}}), (sz{{0, 40}}));

    using up = std::vector<std::pair<uintptr_t, uintptr_t>>;
    EXPECT_EQ(murel_prefetch_runs({{4100, 8192}, {4096, 10}}, 4096), (up{{4096, 16384}}));
    EXPECT_EQ(murel_prefetch_runs({{4096, 1}, {20000, 1}, {0, 10}, {9000, 0}}, 4096),
              (up{{4096, 8192}, {16384, 20480}}));
    EXPECT_EQ(murel_prefetch_runs({{4096, 4096}, {8192, 1}}, 4096), (up{{4096, 12288}}));
}

TEST(MurelPrefetch, TensorRowsOnlyInHostMemory) {
    // Host rows are merely hinted; no buffer or device memory means nothing to do.
    alignas(64) static float data[4 * 8];
    ovra_backend_buffer_t buf = ovra_backend_cpu_buffer_from_ptr(data, sizeof(data));
    ovra_tensor t{};
    t.type = OVRA_TYPE_F32;
    t.ne[0] = 8; t.ne[1] = 4; t.ne[2] = 1; t.ne[3] = 1;
    t.nb[0] = 4; t.nb[1] = 32; t.nb[2] = 128; t.nb[3] = 128;
    t.data = data;
    const int32_t rows[] = {3, 0};
    murel_prefetch_tensor_rows(&t, rows, 2);
    t.buffer = buf;
    murel_prefetch_tensor_rows(&t, rows, 2);
    const int32_t bad[] = {4};
    EXPECT_DEATH(murel_prefetch_tensor_rows(&t, bad, 1), "rows\\[i\\] >= 0");
    ovra_backend_buffer_free(buf);
}

TEST(MurelMlock, GrowsOnlyForward) {
    std::vector<uint8_t> region(3 * 4096 + 4096);
    murel_mlock lock;
    lock.attach(region.data());
    lock.extend_to(1);
    const uint64_t page = ovra_plat_page_size();
    if (lock.failed_already) {
        EXPECT_EQ(lock.size, 0u);
        lock.extend_to(2 * page);
        EXPECT_EQ(lock.size, 0u);  // no second attempt
        return;
    }
    EXPECT_EQ(lock.size, page);
    lock.extend_to(page / 2);
    EXPECT_EQ(lock.size, page);
    unlock_pages(region.data(), lock.size);
    EXPECT_DEATH(lock.attach(region.data()), "addr == NULL && size == 0");
}

}  // namespace

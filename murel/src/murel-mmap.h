// Model file access: positioned reads with an optional unbuffered (direct)
// path that falls back to buffered reads, read-only whole-file mappings with
// optional prefetch, growing page locks, and prefetch of address ranges.
// Failures are exceptions (std::runtime_error) carrying the message text;
// prefetch, unmap and lock failures are warnings only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct murel_file {
    // Opens `fname` with the C library; direct reading is set up only when
    // wanted and the mode is exactly "rb".
    murel_file(const char* fname, const char* mode, bool use_direct_io = false);
    ~murel_file();
    murel_file(const murel_file&) = delete;
    murel_file& operator=(const murel_file&) = delete;

    size_t tell() const;
    // origin: SEEK_SET, SEEK_CUR or SEEK_END of the buffered stream.
    void seek(size_t offset, int origin) const;
    size_t size() const { return file_size; }
    // Transfer alignment of direct reads; 1 when direct reading is off.
    size_t get_alignment() const { return alignment; }
    bool has_direct_io() const { return direct_handle >= 0 && alignment > 1; }
    int native_handle() const { return handle; }
    // The path as given, or "(file*)" for a wrapped stream.
    const std::string& name() const { return path; }

    // Exactly `len` bytes at the current position, any alignment.
    void read_raw(void* ptr, size_t len);
    // The transfer itself: on the direct path destination, length and
    // position must be multiples of the alignment (else it falls back to
    // buffered reads for good); may stop at the end of the file.
    void read_raw_unsafe(void* ptr, size_t len);

private:
    friend std::unique_ptr<murel_file> murel_file_from_fp(FILE* fp);
    explicit murel_file(FILE* fp);

    void init_direct_io();
    void read_aligned_chunk(void* dest, size_t size);
    void read_buffered(void* ptr, size_t len);
    void disable_direct_io();

    int handle = -1;          // descriptor of the buffered stream: seeks, tells, buffered reads
    intptr_t direct_handle = -1;  // second descriptor (a HANDLE on Windows) for unbuffered reads, -1 when off
    std::string path;         // as given, or "(file*)" for a wrapped stream
    size_t alignment = 1;     // transfer alignment of direct reads; 1 means off
    FILE* stream = nullptr;
    uint64_t file_size = 0;   // measured at open
    bool owns_stream = false; // the object opened the stream and closes it
};

// Whether a direct transfer that failed with this system error (errno on
// POSIX, GetLastError on Windows) falls back to buffered reads; any other
// error fails the read with "read error: ...".
bool murel_direct_read_falls_back(int err);

// Wraps a stream the caller keeps open and owns; direct reading is off.
std::unique_ptr<murel_file> murel_file_from_fp(FILE* fp);

struct murel_mmap {
    // Maps the whole file read-only. A prefetch count above 0 asks the system
    // to read ahead the first `prefetch` bytes, except the given [start, end)
    // byte ranges. The view is watched for faults while mapped
    // (ovra_plat_map_fault_watch): a file that shrinks under it ends a program
    // that reports them with its tagged line.
    murel_mmap(murel_file* file, size_t prefetch = SIZE_MAX, bool numa = false,
               const std::vector<std::pair<size_t, size_t>>& skip_ranges = {});
    ~murel_mmap();
    murel_mmap(const murel_mmap&) = delete;
    murel_mmap& operator=(const murel_mmap&) = delete;

    void* base() const { return view; }
    size_t size() const { return view_size; }
    // Pages no tensor uses; kept mapped until destruction on this platform.
    void release_range(size_t first, size_t last);

private:
    void* view = nullptr;
    uint64_t view_size = 0;
};

struct murel_mlock {
    murel_mlock() = default;
    murel_mlock(const murel_mlock&) = delete;
    murel_mlock& operator=(const murel_mlock&) = delete;

    void attach(void* addr);
    // Locks at least `target` bytes from the base (rounded up to pages).
    void extend_to(size_t target);

    void* base = nullptr;
    uint64_t size = 0;           // bytes locked so far, a multiple of the page size
    bool failed_already = false; // no further attempts after a failure

private:
    bool lock_range(void* addr, size_t len) const;
};

using murel_mmaps = std::vector<std::unique_ptr<murel_mmap>>;
using murel_mlocks = std::vector<std::unique_ptr<murel_mlock>>;
using murel_files = std::vector<std::unique_ptr<murel_file>>;

// Address ranges (address, byte length) to page in; merged into page runs.
void murel_prefetch(std::vector<std::pair<const void*, size_t>> ranges);

// ---- the range arithmetic, shared with the tests ----

// The [start, end) byte ranges below `limit` that no skip range covers.
std::vector<std::pair<size_t, size_t>> murel_mmap_prefetch_ranges(size_t limit,
                                                                  std::vector<std::pair<size_t, size_t>> skip);
// Page-aligned [start, end) address runs covering the non-empty ranges.
std::vector<std::pair<uintptr_t, uintptr_t>> murel_prefetch_runs(std::vector<std::pair<uintptr_t, size_t>> ranges,
                                                                 size_t page_size);

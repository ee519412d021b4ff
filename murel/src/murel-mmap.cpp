// Model file access. POSIX: pread on a second O_DIRECT descriptor for
// unbuffered reads, stdio for buffered ones, mmap/madvise for mappings and
// prefetch, mlock with a raised RLIMIT_MEMLOCK for page locking. Windows: a
// second handle reopened without system buffering and read at sector-aligned
// offsets, file mapping objects, PrefetchVirtualMemory looked up by name, and
// VirtualLock with a growing working set.
#include "murel-mmap.h"

#include "murel-impl.h"
#include "ovra-platform.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>
#include <malloc.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

constexpr size_t MIB = 1024 * 1024;

#ifdef _WIN32
// The system's message for an error code, in the user's default language,
// in UTF-8 (the ANSI form would be in the system's code page).
std::string sys_error_text(int err) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, DWORD(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                   reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (n == 0 || text == nullptr) return "FormatMessageW failed";
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, int(n), nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size_t(size) : 0, '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, int(n), &out[0], size, nullptr, nullptr);
    LocalFree(text);
    return size > 0 ? out : "FormatMessageW failed";
}

// The same without trailing line breaks, for the file messages.
std::string sys_error_text_trimmed(int err) {
    std::string text = sys_error_text(err);
    if (text == "FormatMessageW failed") text.clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A code the system has no text for: its number, as the platform layer gives it.
    return text.empty() ? murel_format("system error %lu (0x%08lX)", (unsigned long)DWORD(err), (unsigned long)DWORD(err))
                        : text;
}

int last_sys_error() { return int(GetLastError()); }

// Errors of a direct transfer that mean "not like this", not "broken file":
// a misaligned request, and a destination the system will not read into
// unbuffered (pinned device memory among them).
bool is_direct_refusal(int err) {
    return err == ERROR_INVALID_PARAMETER || err == ERROR_NOACCESS || err == ERROR_INVALID_USER_BUFFER;
}
constexpr int ERR_MISALIGNED = ERROR_INVALID_PARAMETER;
constexpr int ERR_NO_MEMORY = ERROR_NOT_ENOUGH_MEMORY;
#else
// The system's text for an error number.
std::string sys_error_text(int err) {
    const char* text = strerror(err);
    return text != nullptr && *text != '\0' ? text : murel_format("error code: %d", err);
}

// The same without trailing line breaks, for the file messages.
std::string sys_error_text_trimmed(int err) {
    std::string text = sys_error_text(err);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? murel_format("error code: %x", err) : text;
}

// Errors of a direct transfer that mean "not like this", not "broken file".
bool is_direct_refusal(int err) {
    return err == EINVAL || err == EFAULT || err == EOPNOTSUPP || err == ENOTSUP;
}
constexpr int ERR_MISALIGNED = EINVAL;
constexpr int ERR_NO_MEMORY = ENOMEM;
#endif

// The C library's text for an errno value, which the stream calls (seek,
// tell, fread) set; on Windows that is another table than the system's.
std::string crt_error_text(int err) {
    const char* text = strerror(err);
    return text != nullptr && *text != '\0' ? text : murel_format("error code: %d", err);
}

[[noreturn]] void throw_eof() {
    throw std::runtime_error("unexpectedly reached end of file");
}

void close_direct(intptr_t h) {
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(h));
#else
    close(int(h));
#endif
}

size_t round_up(size_t value, size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

bool murel_direct_read_falls_back(int err) { return is_direct_refusal(err); }

// ---- murel_file ----

murel_file::murel_file(const char* fname, const char* mode, bool use_direct_io) : path(fname) {
    stream = ovra_fopen(fname, mode);
    if (stream == nullptr) {
        throw std::runtime_error(murel_format("failed to open %s: %s", fname, strerror(errno)));
    }
    owns_stream = true;
    handle = fileno(stream);
    try {
        seek(0, SEEK_END);
        file_size = tell();
        seek(0, SEEK_SET);
    } catch (...) {
        fclose(stream);  // the destructor does not run for a failed constructor
        throw;
    }
    if (use_direct_io && strcmp(mode, "rb") == 0) init_direct_io();
}

murel_file::murel_file(FILE* fp) : path("(file*)"), stream(fp) {
    handle = fileno(stream);
    seek(0, SEEK_END);
    file_size = tell();
    seek(0, SEEK_SET);
}

std::unique_ptr<murel_file> murel_file_from_fp(FILE* fp) {
    return std::unique_ptr<murel_file>(new murel_file(fp));
}

murel_file::~murel_file() {
    if (direct_handle >= 0) close_direct(direct_handle);
    if (owns_stream && stream != nullptr) fclose(stream);
}

void murel_file::init_direct_io() {
    alignment = 1;
    int err = 0;
#ifdef _WIN32
    // A second handle on the same file, past the system's cache; the largest
    // sector size the storage reports is the transfer granule.
    HANDLE buffered = reinterpret_cast<HANDLE>(_get_osfhandle(handle));
    HANDLE direct = buffered == INVALID_HANDLE_VALUE
                        ? INVALID_HANDLE_VALUE
                        : ReOpenFile(buffered, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     FILE_FLAG_NO_BUFFERING);
    if (direct == INVALID_HANDLE_VALUE) {
        err = last_sys_error();
    } else {
        direct_handle = reinterpret_cast<intptr_t>(direct);
        FILE_STORAGE_INFO info;
        size_t align = 0;
        if (GetFileInformationByHandleEx(direct, FileStorageInfo, &info, sizeof(info))) {
            align = std::max<size_t>({info.LogicalBytesPerSector, info.PhysicalBytesPerSectorForAtomicity,
                                      info.PhysicalBytesPerSectorForPerformance,
                                      info.FileSystemEffectivePhysicalBytesPerSectorForAtomicity});
        } else {
            err = last_sys_error();
        }
        if (err == 0 && (align < 2 || (align & (align - 1)) != 0)) err = ERROR_NOT_SUPPORTED;
        if (err == 0) alignment = align;
    }
#else
    direct_handle = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (direct_handle < 0) {
        err = errno;
    } else {
        // The largest transfer granule the file system asks for.
        size_t align = 0;
        struct statvfs vfs;
        if (fstatvfs(direct_handle, &vfs) == 0) align = static_cast<size_t>(vfs.f_bsize);
#ifdef STATX_DIOALIGN
        struct statx stx;
        if (statx(direct_handle, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 && (stx.stx_mask & STATX_DIOALIGN)) {
            if (stx.stx_dio_offset_align == 0) align = 0;  // the file refuses direct transfers
            else align = std::max<size_t>({align, stx.stx_dio_mem_align, stx.stx_dio_offset_align});
        }
#endif
        if (align < 2 || (align & (align - 1)) != 0) {
            err = EOPNOTSUPP;
        } else {
            alignment = align;
        }
    }
#endif
    if (err == 0) {
        MUREL_LOG_INFO("%s: file '%s' opened with unbuffered I/O (alignment: %zu bytes)\n", __func__, path.c_str(),
                       alignment);
        return;
    }
    disable_direct_io();
    MUREL_LOG_WARN("Failed to open file '%s' with unbuffered I/O: %s. Falling back to buffered I/O\n", path.c_str(),
                   sys_error_text_trimmed(err).c_str());
}

void murel_file::disable_direct_io() {
    if (direct_handle >= 0) close_direct(direct_handle);
    direct_handle = -1;
    alignment = 1;
}

size_t murel_file::tell() const {
    const int64_t pos = ovra_plat_ftell64(stream);
    if (pos < 0) throw std::runtime_error(murel_format("tell error: %s", crt_error_text(errno).c_str()));
    return static_cast<size_t>(pos);
}

void murel_file::seek(size_t offset, int origin) const {
    if (offset > static_cast<size_t>(LLONG_MAX)) {
        throw std::runtime_error(murel_format("seek error: %s", crt_error_text(EINVAL).c_str()));
    }
    if (ovra_plat_fseek64(stream, static_cast<int64_t>(offset), origin) != 0) {
        throw std::runtime_error(murel_format("seek error: %s", crt_error_text(errno ? errno : EINVAL).c_str()));
    }
}

void murel_file::read_raw(void* ptr, size_t len) {
    if (len == 0) return;
    const size_t pos = tell();
    if (pos > file_size || file_size - pos < len) throw_eof();
    if (!has_direct_io()) {
        read_raw_unsafe(ptr, len);
    } else {
        read_aligned_chunk(ptr, len);
    }
}

void murel_file::read_aligned_chunk(void* dest, size_t size) {
    const size_t pos = tell();
    if (pos > file_size || file_size - pos < size) throw_eof();
    const size_t align = alignment;
    const size_t aligned_start = pos / align * align;
    size_t lead = pos - aligned_start;
    const size_t total = round_up(lead + size, align);
    const size_t chunk = std::min(total, std::max(align, 64 * MIB / align * align));

    void* buf = ovra_plat_aligned_alloc_at(chunk, align);
    if (buf == nullptr) {
        MUREL_LOG_WARN("%s: Falling back to buffered I/O due to %s\n", __func__,
                       sys_error_text_trimmed(ERR_NO_MEMORY).c_str());
        disable_direct_io();
        seek(pos, SEEK_SET);
        read_raw_unsafe(dest, size);
        return;
    }
    std::unique_ptr<void, decltype(&ovra_plat_aligned_free)> guard(buf, ovra_plat_aligned_free);

    seek(aligned_start, SEEK_SET);
    size_t done = 0;
    size_t copied = 0;
    while (done < total) {
        const size_t before = tell();
        read_raw_unsafe(buf, std::min(total - done, chunk));
        const size_t got = tell() - before;
        if (got == 0) throw_eof();
        done += got;
        const size_t skip = std::min(got, lead);
        const size_t n = std::min(size - copied, got - skip);
        memcpy(static_cast<uint8_t*>(dest) + copied, static_cast<const uint8_t*>(buf) + skip, n);
        copied += n;
        lead -= skip;
        if (copied == size) break;
    }
    if (copied != size) throw_eof();
    seek(pos + size, SEEK_SET);
}

void murel_file::read_raw_unsafe(void* ptr, size_t len) {
    if (len == 0) return;
    const size_t pos = tell();
    if (pos > file_size) throw_eof();

    if (has_direct_io()) {
        const size_t align = alignment;
        int err = 0;
        if (reinterpret_cast<uintptr_t>(ptr) % align != 0 || len % align != 0 || pos % align != 0) {
            err = ERR_MISALIGNED;
        } else {
            const size_t max_piece = (size_t(0xFFFFFFFF) - align + 1) / align * align;
            const size_t to_end = file_size - pos;
            size_t done = 0;
            while (done < len) {
                const size_t piece = std::min(len - done, max_piece);
#ifdef _WIN32
                OVERLAPPED at;
                memset(&at, 0, sizeof(at));
                at.Offset = DWORD((pos + done) & 0xFFFFFFFFu);
                at.OffsetHigh = DWORD(uint64_t(pos + done) >> 32);
                DWORD got = 0;
                if (!ReadFile(reinterpret_cast<HANDLE>(direct_handle), static_cast<uint8_t*>(ptr) + done, DWORD(piece),
                              &got, &at)) {
                    const DWORD e = GetLastError();
                    if (e != ERROR_HANDLE_EOF) {
                        err = int(e);
                        break;
                    }
                }
                const int64_t ret = got;
#else
                const ssize_t ret = pread(int(direct_handle), static_cast<uint8_t*>(ptr) + done, piece,
                                          static_cast<off_t>(pos + done));
                if (ret < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
#endif
                done += static_cast<size_t>(ret);
                if (static_cast<size_t>(ret) < piece) {
                    // Short only at the end of the file; a transfer may run past it.
                    if (done != to_end) throw_eof();
                    break;
                }
            }
            if (err == 0) {
                seek(std::min<size_t>(file_size, pos + len), SEEK_SET);
                return;
            }
        }
        if (!is_direct_refusal(err)) {
            throw std::runtime_error(murel_format("read error: %s", sys_error_text_trimmed(err).c_str()));
        }
        MUREL_LOG_WARN("%s: file '%s' falling back to buffered I/O due to %s\n", __func__, path.c_str(),
                       sys_error_text_trimmed(err).c_str());
        disable_direct_io();
        seek(pos, SEEK_SET);
    }
    read_buffered(ptr, std::min<size_t>(len, file_size - pos));
}

void murel_file::read_buffered(void* ptr, size_t len) {
    size_t done = 0;
    while (done < len) {
        const size_t piece = std::min<size_t>(len - done, 0xFFFFFFFFu);
        errno = 0;
        const size_t ret = ovra_plat_fread(static_cast<uint8_t*>(ptr) + done, 1, piece, stream);
        if (ret != piece && ferror(stream)) {
            // Also after part of the piece came from the stream's buffer. A
            // stream that fails without an errno value still failed to read.
            throw std::runtime_error(murel_format("read error: %s", crt_error_text(errno ? errno : EIO).c_str()));
        }
        if (ret != piece) throw_eof();
        done += ret;
    }
}

// ---- murel_mmap ----

std::vector<std::pair<size_t, size_t>> murel_mmap_prefetch_ranges(size_t limit,
                                                                  std::vector<std::pair<size_t, size_t>> skip) {
    std::sort(skip.begin(), skip.end());
    std::vector<std::pair<size_t, size_t>> out;
    size_t cursor = 0;
    for (const auto& range : skip) {
        const size_t s = std::min(range.first, limit);
        if (cursor < s) out.emplace_back(cursor, s);
        cursor = std::max(cursor, std::min(range.second, limit));
    }
    if (cursor < limit) out.emplace_back(cursor, limit);
    return out;
}

#ifndef _WIN32
// Older C library headers lack the advice; older kernels refuse it harmlessly.
#if defined(__linux__) && !defined(MADV_COLLAPSE)
#define MADV_COLLAPSE 25
#endif

namespace {

// Weights read straight from the mapping stream through it once a token: in
// 4 KiB pages that costs a page walk every 4 KiB (twice as dear in a virtual
// machine) and restarts the hardware prefetcher at each page end, about half
// the bandwidth of one core. Where the kernel can, the 2 MiB pieces inside
// [p, p + n) are mapped as large pages now (best effort: nothing changes where
// it cannot).
void map_large_pages(uint8_t* p, size_t n) {
#ifdef MADV_COLLAPSE
    const uintptr_t huge = uintptr_t(2) << 20;
    const uintptr_t first = ((uintptr_t)p + huge - 1) / huge * huge;
    const uintptr_t last = ((uintptr_t)p + n) / huge * huge;
    if (first < last) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_COLLAPSE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace
#endif

#ifdef _WIN32
namespace {

using prefetch_fn = BOOL(WINAPI*)(HANDLE, ULONG_PTR, PWIN32_MEMORY_RANGE_ENTRY, ULONG);

// PrefetchVirtualMemory, where the system has it.
prefetch_fn find_prefetch() { return reinterpret_cast<prefetch_fn>(ovra_plat_system_function("PrefetchVirtualMemory")); }

}  // namespace

murel_mmap::murel_mmap(murel_file* file, size_t prefetch, bool numa,
                       const std::vector<std::pair<size_t, size_t>>& skip_ranges) {
    (void)numa;  // placement follows first touch; nothing to ask for
    view_size = file->size();
    HANDLE fh = reinterpret_cast<HANDLE>(_get_osfhandle(file->native_handle()));
    HANDLE mapping = CreateFileMappingA(fh, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        throw std::runtime_error(murel_format("CreateFileMappingA failed: %s", sys_error_text(last_sys_error()).c_str()));
    }
    view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    const int map_error = last_sys_error();
    CloseHandle(mapping);  // the view keeps the mapping alive
    if (view == nullptr) {
        throw std::runtime_error(murel_format("MapViewOfFile failed: %s", sys_error_text(map_error).c_str()));
    }
    (void)ovra_plat_map_fault_watch(view, view_size, file->name().c_str());  // a full table leaves it unwatched
    if (prefetch == 0) return;
    const prefetch_fn prefetch_memory = find_prefetch();
    if (prefetch_memory == nullptr) return;
    std::vector<WIN32_MEMORY_RANGE_ENTRY> entries;
    // Prefetching is a hint: without room for its ranges the view goes on unprefetched
    // (a throw here would leave the view mapped, the destructor not running).
    try {
        for (const auto& range : murel_mmap_prefetch_ranges(std::min<size_t>(prefetch, view_size), skip_ranges)) {
            WIN32_MEMORY_RANGE_ENTRY entry;
            entry.VirtualAddress = static_cast<uint8_t*>(view) + range.first;
            entry.NumberOfBytes = range.second - range.first;
            entries.push_back(entry);
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    if (!entries.empty() && !prefetch_memory(GetCurrentProcess(), entries.size(), entries.data(), 0)) {
        MUREL_LOG_WARN("warning: PrefetchVirtualMemory failed: %s\n", sys_error_text(last_sys_error()).c_str());
    }
}

murel_mmap::~murel_mmap() {
    ovra_plat_map_fault_unwatch(view);
    if (view != nullptr && !UnmapViewOfFile(view)) {
        MUREL_LOG_WARN("warning: UnmapViewOfFile failed: %s\n", sys_error_text(last_sys_error()).c_str());
    }
}

void murel_mmap::release_range(size_t first, size_t last) {
    (void)first;
    (void)last;
}
#else
murel_mmap::murel_mmap(murel_file* file, size_t prefetch, bool numa,
                       const std::vector<std::pair<size_t, size_t>>& skip_ranges) {
    (void)numa;  // placement follows first touch; nothing to ask for
    view_size = file->size();
    view = mmap(nullptr, view_size, PROT_READ, MAP_SHARED, file->native_handle(), 0);
    if (view == MAP_FAILED) {
        view = nullptr;
        throw std::runtime_error(murel_format("mmap failed: %s", sys_error_text(errno).c_str()));
    }
    (void)ovra_plat_map_fault_watch(view, view_size, file->name().c_str());  // a full table leaves it unwatched
    if (prefetch == 0) return;
    const size_t page = ovra_plat_page_size();
    // Prefetching is a hint: without room for its ranges the view goes on unprefetched
    // (a throw here would leave the view mapped, the destructor not running).
    std::vector<std::pair<size_t, size_t>> ranges;
    try {
        ranges = murel_mmap_prefetch_ranges(std::min<size_t>(prefetch, view_size), skip_ranges);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (const auto& range : ranges) {
        const size_t start = page ? range.first / page * page : range.first;
        if (madvise(static_cast<uint8_t*>(view) + start, range.second - start, MADV_WILLNEED) != 0) {
            MUREL_LOG_WARN("warning: madvise(MADV_WILLNEED) failed: %s\n", sys_error_text(errno).c_str());
        }
        map_large_pages(static_cast<uint8_t*>(view) + range.first, range.second - range.first);
    }
}

murel_mmap::~murel_mmap() {
    ovra_plat_map_fault_unwatch(view);
    if (view != nullptr && munmap(view, view_size) != 0) {
        MUREL_LOG_WARN("warning: munmap failed: %s\n", sys_error_text(errno).c_str());
    }
}

void murel_mmap::release_range(size_t first, size_t last) {
    (void)first;
    (void)last;
}

#endif

// ---- murel_mlock ----

void murel_mlock::attach(void* addr) {
    if (!(base == nullptr && size == 0)) OVRA_ABORT("OVRA_ASSERT(%s) failed", "addr == NULL && size == 0");
    base = addr;
}

void murel_mlock::extend_to(size_t target) {
    if (base == nullptr) OVRA_ABORT("OVRA_ASSERT(%s) failed", "addr");
    if (failed_already) return;
    const size_t page = ovra_plat_page_size();
    if (page == 0) return;
    target = round_up(target, page);
    if (target <= size) return;
    if (lock_range(static_cast<uint8_t*>(base) + size, target - size)) {
        size = target;
    } else {
        failed_already = true;
    }
}

#ifdef _WIN32
bool murel_mlock::lock_range(void* addr, size_t len) const {
    if (VirtualLock(addr, len)) return true;
    // The working set bounds how much may be locked: it grows by what is asked plus slack.
    SIZE_T min_set = 0, max_set = 0;
    if (!GetProcessWorkingSetSize(GetCurrentProcess(), &min_set, &max_set)) {
        MUREL_LOG_WARN("warning: GetProcessWorkingSetSize failed: %s\n", sys_error_text(last_sys_error()).c_str());
        return false;
    }
    min_set += len + MIB;
    max_set += len + MIB;
    if (!SetProcessWorkingSetSize(GetCurrentProcess(), min_set, max_set)) {
        MUREL_LOG_WARN("warning: SetProcessWorkingSetSize failed: %s\n", sys_error_text(last_sys_error()).c_str());
        return false;
    }
    if (VirtualLock(addr, len)) return true;
    MUREL_LOG_WARN("warning: failed to VirtualLock %zu-byte buffer (after previously locking %zu bytes): %s\n", len,
                   static_cast<size_t>(size), sys_error_text(last_sys_error()).c_str());
    return false;
}
#else
bool murel_mlock::lock_range(void* addr, size_t len) const {
    if (mlock(addr, len) == 0) return true;
    // Like a working set, the locked-memory limit grows by what is asked plus slack.
    struct rlimit lim;
    if (getrlimit(RLIMIT_MEMLOCK, &lim) != 0) {
        MUREL_LOG_WARN("warning: getrlimit(RLIMIT_MEMLOCK) failed: %s\n", sys_error_text(errno).c_str());
        return false;
    }
    if (lim.rlim_cur != RLIM_INFINITY) {
        lim.rlim_cur += len + MIB;
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_cur > lim.rlim_max) lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_MEMLOCK, &lim) != 0) {
            MUREL_LOG_WARN("warning: setrlimit(RLIMIT_MEMLOCK) failed: %s\n", sys_error_text(errno).c_str());
            return false;
        }
    }
    if (mlock(addr, len) == 0) return true;
    MUREL_LOG_WARN("warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n", len,
                   static_cast<size_t>(size), sys_error_text(errno).c_str());
    return false;
}
#endif

// ---- prefetch ----

std::vector<std::pair<uintptr_t, uintptr_t>> murel_prefetch_runs(std::vector<std::pair<uintptr_t, size_t>> ranges,
                                                                 size_t page) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uintptr_t, uintptr_t>> runs;
    for (const auto& range : ranges) {
        if (range.first == 0 || range.second == 0) continue;
        const uintptr_t start = range.first / page * page;
        const uintptr_t end = round_up(range.first + range.second, page);
        if (!runs.empty() && start <= runs.back().second) {
            runs.back().second = std::max(runs.back().second, end);
        } else {
            runs.emplace_back(start, end);
        }
    }
    return runs;
}

void murel_prefetch(std::vector<std::pair<const void*, size_t>> ranges) {
    if (ranges.empty()) return;
    const size_t page = ovra_plat_page_size();
    if (page == 0) return;
    std::vector<std::pair<uintptr_t, size_t>> addrs;
    addrs.reserve(ranges.size());
    for (const auto& range : ranges) addrs.emplace_back(reinterpret_cast<uintptr_t>(range.first), range.second);
#ifdef _WIN32
    static const prefetch_fn prefetch_memory = find_prefetch();
    if (prefetch_memory == nullptr) return;
    std::vector<WIN32_MEMORY_RANGE_ENTRY> entries;
    for (const auto& run : murel_prefetch_runs(std::move(addrs), page)) {
        WIN32_MEMORY_RANGE_ENTRY entry;
        entry.VirtualAddress = reinterpret_cast<void*>(run.first);
        entry.NumberOfBytes = run.second - run.first;
        entries.push_back(entry);
    }
    if (!entries.empty() && !prefetch_memory(GetCurrentProcess(), entries.size(), entries.data(), 0)) {
        MUREL_LOG_WARN("murel_prefetch: PrefetchVirtualMemory failed: %s\n", sys_error_text(last_sys_error()).c_str());
    }
#else
    for (const auto& run : murel_prefetch_runs(std::move(addrs), page)) {
        if (madvise(reinterpret_cast<void*>(run.first), run.second - run.first, MADV_WILLNEED) != 0) {
            MUREL_LOG_WARN("murel_prefetch: madvise failed: %s\n", sys_error_text(errno).c_str());
            return;
        }
    }
#endif
}

void murel_prefetch_tensor_rows(const ovra_tensor* tensor, const int32_t* rows, size_t n) {
    if (tensor == nullptr || tensor->data == nullptr || tensor->buffer == nullptr || n == 0) return;
    if (!ovra_backend_buffer_is_host(tensor->buffer)) return;
    OVRA_ASSERT(ovra_is_matrix(tensor));
    const size_t row_size = ovra_row_size(tensor->type, tensor->ne[0]);
    std::vector<std::pair<const void*, size_t>> ranges;
    ranges.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        OVRA_ASSERT(rows[i] >= 0 && rows[i] < tensor->ne[1]);
        ranges.emplace_back(static_cast<const uint8_t*>(tensor->data) + rows[i] * tensor->nb[1], row_size);
    }
    murel_prefetch(std::move(ranges));
}

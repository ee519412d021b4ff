// Reader and writer of the .npy subset the audio worker uses: little-endian
// float32 arrays and int32/int64 id lists in C order, format versions 1 to 3.
#include "npy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fatal.h"
#include "ovra-platform.h"
#include "ovra.h"

namespace {

const char k_magic[6] = {'\x93', 'N', 'U', 'M', 'P', 'Y'};

// Large enough to read quickly, small enough that a shape claiming far more
// data than the file holds fails at the end of the file, not in the allocator.
const size_t k_read_chunk_bytes = size_t(1) << 22;

struct FileCloser {
    FILE* f;
    ~FileCloser() {
        if (f) fclose(f);
    }
};

// A file the C library cannot open for want of memory names the shortage.
FILE* open_for_reading(const char* path) {
    errno = 0;
    FILE* f = ovra_fopen(path, "rb");
    if (!f && errno == ENOMEM) dit_fatal("[npy] FATAL: out of memory while opening %s\n", path);
    if (!f) dit_fatal("[npy] FATAL: cannot open %s: %s\n", path, ovra_plat_last_error_text());
    return f;
}

// What the header says about the data that follows it.
struct NpyHeader {
    std::string descr;           // element type, such as "<f4"
    bool fortran_order = false;  // column-major data
    std::vector<int64_t> shape;  // dimensions, in order
    int64_t count = 1;           // product of the dimensions
};

// Appends count elements to out; false on a short read.
template <typename T>
bool read_elements(FILE* f, uint64_t count, std::vector<T>& out) {
    const uint64_t chunk = k_read_chunk_bytes / sizeof(T);
    uint64_t done = 0;
    while (done < count) {
        const uint64_t n = count - done < chunk ? count - done : chunk;
        const size_t old = out.size();
        out.resize(old + n);
        if (ovra_plat_fread(out.data() + old, sizeof(T), n, f) != n) return false;
        done += n;
    }
    return true;
}

// A read that failed (not one that found the end of the file) ends the process with the system's reason.
[[noreturn]] void read_failed(const char* path) {
    dit_fatal("[npy] FATAL: %s: read error: %s\n", path, ovra_plat_last_error_text());
}

// Reads the array data, or fails the process when the file ends early.
template <typename T>
void read_data(FILE* f, const char* path, uint64_t count, std::vector<T>& out) {
    if (read_elements(f, count, out)) return;
    if (ferror(f)) read_failed(path);
    dit_fatal("[npy] FATAL: %s: data ends before the %llu elements of its shape\n", path, (unsigned long long)count);
}

// The quoted text after "'key':", or false when the key or the quotes are missing.
bool header_string_value(const std::string& header, const char* key, std::string& value) {
    size_t pos = header.find(key);
    if (pos == std::string::npos) return false;
    pos += strlen(key);
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == ':')) ++pos;
    if (pos >= header.size() || (header[pos] != '\'' && header[pos] != '"')) return false;
    const size_t end = header.find(header[pos], pos + 1);
    if (end == std::string::npos) return false;
    value = header.substr(pos + 1, end - pos - 1);
    return true;
}

void parse_shape(const std::string& header, const char* path, NpyHeader& h) {
    const size_t key = header.find("'shape'");
    if (key == std::string::npos) return;  // no shape entry: a single element
    const size_t open = header.find('(', key);
    const size_t close = open == std::string::npos ? std::string::npos : header.find(')', open);
    if (close == std::string::npos) dit_fatal("[npy] FATAL: %s: no shape tuple in the header\n", path);
    const std::string tuple = header.substr(open + 1, close - open - 1);

    const char* text = tuple.c_str();
    size_t pos = 0;
    while (pos < tuple.size()) {
        char* end = nullptr;
        errno = 0;
        const long long dim = strtoll(text + pos, &end, 10);
        if (end == text + pos) {
            // Only blanks and commas may remain, as in "(384, )".
            if (tuple.find_first_not_of(" ,", pos) != std::string::npos)
                dit_fatal("[npy] FATAL: %s: invalid shape (%s)\n", path, text);
            break;
        }
        if (dim < 0) dit_fatal("[npy] FATAL: %s: invalid shape (%s)\n", path, text);
        // The byte size of the widest element type must fit in 64 bits too.
        if (errno == ERANGE || (dim > 0 && h.count > (INT64_MAX / 8) / dim))
            dit_fatal("[npy] FATAL: %s: shape (%s) is too large\n", path, text);
        h.shape.push_back(dim);
        h.count *= dim;
        pos = size_t(end - text);
        while (pos < tuple.size() && tuple[pos] == ' ') ++pos;
        if (pos < tuple.size() && tuple[pos] == ',') ++pos;
    }
}

// Reads the preamble and the header; leaves f at the first data byte.
NpyHeader read_header(FILE* f, const char* path) {
    unsigned char pre[10];
    const size_t got = ovra_plat_fread(pre, 1, sizeof(pre), f);
    if (got != sizeof(pre) && ferror(f)) read_failed(path);
    if (got != sizeof(pre) || memcmp(pre, k_magic, sizeof(k_magic)) != 0)
        dit_fatal("[npy] FATAL: %s is not a .npy file\n", path);
    const int major = pre[6], minor = pre[7];
    if (major < 1 || major > 3) dit_fatal("[npy] FATAL: %s: unsupported format version %d.%d\n", path, major, minor);
    uint32_t header_len = uint32_t(pre[8]) | uint32_t(pre[9]) << 8;
    if (major >= 2) {
        unsigned char high[2];
        if (ovra_plat_fread(high, 1, sizeof(high), f) != sizeof(high)) {
            if (ferror(f)) read_failed(path);
            dit_fatal("[npy] FATAL: %s: truncated header\n", path);
        }
        header_len |= uint32_t(high[0]) << 16 | uint32_t(high[1]) << 24;
    }
    std::vector<char> text;
    if (!read_elements(f, header_len, text)) {
        if (ferror(f)) read_failed(path);
        dit_fatal("[npy] FATAL: %s: truncated header\n", path);
    }
    const std::string header(text.begin(), text.end());

    NpyHeader h;
    if (!header_string_value(header, "'descr'", h.descr))
        dit_fatal("[npy] FATAL: %s: header has no plain element type\n", path);
    const size_t fo = header.find("'fortran_order'");
    if (fo != std::string::npos) {
        // The bare word True or False; anything else is no array this reader knows how to lay out.
        const size_t value = header.find_first_not_of(" :", fo + strlen("'fortran_order'"));
        const size_t end = value == std::string::npos ? value : header.find_first_of(" \t\n,}", value);
        const std::string word = value == std::string::npos ? std::string() : header.substr(value, end - value);
        if (word != "True" && word != "False")
            dit_fatal("[npy] FATAL: %s: fortran_order is '%s', not True or False\n", path, word.c_str());
        h.fortran_order = word == "True";
    }
    if (h.fortran_order) dit_fatal("[npy] FATAL: %s: Fortran-ordered arrays are not supported\n", path);
    parse_shape(header, path, h);
    return h;
}

// The length of the part of `name` kept before a suffix of `room` bytes so
// that the whole fits `name_max`; cut where a UTF-8 character starts.
size_t kept_prefix(const std::string& name, size_t name_max, size_t room) {
    size_t keep = name_max > room ? name_max - room : 0;
    if (keep >= name.size()) return name.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return keep;
}

// The length of a name as a folder's limit counts it: bytes, or UTF-16 units on Windows.
size_t name_length(const std::string& name) {
#ifdef _WIN32
    size_t n = 0;
    for (unsigned char c : name)
        if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
    return n;
#else
    return name.size();
#endif
}

// A name beside `path` for the file that will replace it: the same folder, so
// that the rename stays on one file system, and a part no other writer takes.
// The output's own name is shortened where needed, so that the temporary's
// fits the folder's name limit whatever the output's length. Empty when the
// output's name is itself past the limit.
std::string temporary_name(const std::string& path) {
#ifdef _WIN32
    const size_t slash = path.find_last_of("/\\");
#else
    const size_t slash = path.rfind('/');
#endif
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const int64_t ticks = ovra_plat_counter();
    int on_stack = 0;
    const uint64_t mix = uint64_t(ticks) * 0x9E3779B97F4A7C15ull ^ uint64_t(uintptr_t(&on_stack));
    char part[32];
    const int n = snprintf(part, sizeof(part), ".%016llx.tmp", (unsigned long long)mix);
    const size_t name_max = ovra_plat_name_max(dir.empty() ? "." : dir.c_str());
    if (name_length(base) > name_max) return std::string();
    return dir + base.substr(0, kept_prefix(base, name_max, size_t(n))) + part;
}

// The absolute name a link leads to with every link resolved; empty when
// it leads nowhere (yet) or cannot be resolved (ovra_plat_last_error_text
// says why).
std::string real_path(const char* path) {
    const size_t n = ovra_plat_real_path(path, nullptr, 0);
    std::string resolved(n, '\0');
    if (n == 0 || ovra_plat_real_path(path, &resolved[0], n + 1) != n) return std::string();
    return resolved;
}

// Whether opening the name finds nothing at the end of its links (a
// status of the name itself would not say so on Windows).
bool leads_nowhere(const char* path) {
    errno = 0;
    FILE* f = ovra_fopen(path, "rb");
    if (f == nullptr) return errno == ENOENT;
    fclose(f);
    return false;
}

// Removes what a failed write made (and a stop signal is to remove no more);
// a file that stays is said, since the worker ends without removing it.
// The name is let go before anything is said: where a stop removed the file
// meanwhile (on Windows its handler runs beside the writer), which is why
// the write failed, the process ends there, without a line that blames it.
void discard(const std::string& name) {
    const bool removed = ovra_plat_remove(name.c_str());
    const std::string why = removed ? std::string() : ovra_plat_last_error_text();
    ovra_plat_remove_on_stop_release();
    if (!removed) ovra_plat_log_printf("[npy] cannot remove %s, left by the failed write: %s\n", name.c_str(), why.c_str());
}

// Removes the file a link that led nowhere now leads to, which a failed
// write made: resolved again when its name could not be had after the open.
void discard_made(const char* link, std::string made) {
    if (made.empty()) made = real_path(link);
    if (made.empty()) {
        ovra_plat_log_printf("[npy] cannot remove the file %s leads to, left by the failed write: %s\n", link,
                             ovra_plat_last_error_text());
        return;
    }
    discard(made);
}

}  // namespace

NpyArray read_npy_f32(const char* path) { return read_npy_f32(path, nullptr); }

NpyArray read_npy_f32(const char* path, const std::function<void(const std::vector<int64_t>& shape)>& check_shape) {
    FileCloser file{open_for_reading(path)};
    NpyHeader h = read_header(file.f, path);
    if (h.descr != "<f4") dit_fatal("[npy] FATAL: %s: element type '%s' is not '<f4'\n", path, h.descr.c_str());
    if (check_shape) check_shape(h.shape);
    NpyArray arr;
    arr.shape = std::move(h.shape);
    read_data(file.f, path, uint64_t(h.count), arr.data);
    return arr;
}

std::vector<int32_t> read_npy_i32(const char* path) { return read_npy_i32(path, nullptr); }

std::vector<int32_t> read_npy_i32(const char* path, const std::function<void(int64_t count)>& check_count) {
    FileCloser file{open_for_reading(path)};
    const NpyHeader h = read_header(file.f, path);
    if (h.descr != "<i4" && h.descr != "<i8")
        dit_fatal("[npy] FATAL: %s: element type '%s' is not '<i4' or '<i8'\n", path, h.descr.c_str());
    if (check_count) check_count(h.count);
    std::vector<int32_t> ids;
    if (h.descr == "<i4") {
        read_data(file.f, path, uint64_t(h.count), ids);
    } else {
        std::vector<int64_t> wide;
        read_data(file.f, path, uint64_t(h.count), wide);
        ids.reserve(wide.size());
        for (int64_t id : wide) {
            if (id < INT32_MIN || id > INT32_MAX)
                dit_fatal("[npy] FATAL: %s: id %lld does not fit in 32 bits\n", path, (long long)id);
            ids.push_back(int32_t(id));
        }
    }
    return ids;
}

void write_npy_f32(const char* path, const float* values, const std::vector<int64_t>& shape) {
    uint64_t count = 1;
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (";
    for (int64_t dim : shape) {
        if (dim < 0 || (dim > 0 && count > (INT64_MAX / 4) / uint64_t(dim)))
            dit_fatal("[npy] FATAL: %s: invalid shape dimension %lld\n", path, (long long)dim);
        count *= uint64_t(dim);
        header += std::to_string(dim) + ",";
    }
    header += "), }";
    // Blanks and a newline so that the preamble and header fill whole 64-byte blocks.
    header.append(63 - (header.size() + 10) % 64, ' ');
    header += '\n';
    if (header.size() > 0xFFFF) dit_fatal("[npy] FATAL: %s: header of %zu bytes is too long\n", path, header.size());

    // The data goes to a new file beside the named one, which takes the name
    // only once it is written whole: a failed write leaves neither a partial
    // file nor a damaged old one under the name. A name that is no regular
    // file (a device or a pipe) is written in place, since it cannot be
    // replaced. A link stays a link: the file it leads to is the one
    // replaced, from a temporary beside it; a link that leads nowhere yet is
    // written through, which makes its target (removed again when the write
    // fails). A name whose status cannot be read, or a link that leads to a
    // file but cannot be resolved, is not replaced or written over on a guess.
    bool in_place = ovra_plat_path_kind(path) == OVRA_PLAT_PATH_OTHER;
    bool makes_target = false;
    std::string target = path;
    const enum ovra_plat_link_state link = in_place ? OVRA_PLAT_LINK_NO : ovra_plat_link_state(path);
    if (link == OVRA_PLAT_LINK_ERROR) {
        dit_fatal("[npy] FATAL: cannot read the status of %s: %s\n", path, ovra_plat_last_error_text());
    }
    if (link == OVRA_PLAT_LINK_YES) {
        const std::string resolved = real_path(path);
        if (resolved.empty()) {
            const std::string why = ovra_plat_last_error_text();
            // Only a target that is not there yet is the write's own to make and remove.
            if (!leads_nowhere(path)) dit_fatal("[npy] FATAL: cannot resolve the link %s: %s\n", path, why.c_str());
            in_place = makes_target = true;
        } else {
            target = resolved;
        }
    }
    const std::string temp = in_place ? target : temporary_name(target);
    if (temp.empty()) dit_fatal("[npy] FATAL: cannot create %s: the name is longer than its folder takes\n", path);
    // Held before the file exists, so that a stop signal from now on removes it.
    if (!in_place) ovra_plat_remove_on_stop_hold(temp.c_str());
    FILE* f = ovra_fopen(temp.c_str(), "wb");
    if (!f) {
        const std::string why = ovra_plat_last_error_text();
        if (!in_place) ovra_plat_remove_on_stop_release();
        dit_fatal("[npy] FATAL: cannot create %s: %s\n", path, why.c_str());
    }
    // The file the link now leads to, so that a failed write leaves nothing.
    const std::string made = makes_target ? real_path(path) : std::string();
    if (!made.empty()) ovra_plat_remove_on_stop_hold(made.c_str());
    unsigned char pre[10];
    memcpy(pre, k_magic, sizeof(k_magic));
    pre[6] = 1;
    pre[7] = 0;
    pre[8] = (unsigned char)(header.size() & 0xFF);
    pre[9] = (unsigned char)(header.size() >> 8);
    // Straight to the file, nothing left in the stream's buffer: a C library
    // stream drops what it holds when a write is interrupted, and some C
    // runtimes' close does not report a flush that fails (wine's, on a full
    // drive). The layer's write goes on after an interrupted one.
    bool ok = ovra_plat_write_all(f, pre, sizeof(pre)) && ovra_plat_write_all(f, header.data(), header.size()) &&
              (count == 0 || ovra_plat_write_all(f, values, size_t(count) * sizeof(float)));
    std::string why = ok ? std::string() : ovra_plat_last_error_text();  // before the close can change it
    if (fclose(f) != 0 && ok) {
        ok = false;
        why = strerror(errno);
    }
    if (!ok) {
        if (!in_place) discard(temp);
        if (makes_target) discard_made(path, made);
        dit_fatal("[npy] FATAL: write to %s failed: %s\n", path, why.c_str());
    }
    if (!made.empty()) ovra_plat_remove_on_stop_release();
    if (in_place) return;
    const auto sync_fatal = [path](const std::string& reason) {
        dit_fatal("[npy] FATAL: cannot sync the data written for %s to the disk: %s\n", path, reason.c_str());
    };
    // Synced here, so that a sync that fails is named as such: the rename's
    // own sync then finds nothing left to write (and is named alike).
    if (!ovra_plat_sync_file(temp.c_str())) {
        const std::string why = ovra_plat_last_error_text();
        discard(temp);
        sync_fatal(why);
    }
    // Synced before its rename and its folder after, so that a power loss
    // never shows the new name without its bytes.
    bool sync_failed = false;
    const enum ovra_plat_rename_result renamed =
        ovra_plat_rename_durable_noting(temp.c_str(), target.c_str(), &sync_failed);
    if (renamed == OVRA_PLAT_RENAME_FAILED) {
        const std::string why = ovra_plat_last_error_text();
        const bool held = ovra_plat_last_error_is_held();
        discard(temp);
        if (sync_failed) sync_fatal(why);
        if (held)
            dit_fatal("[npy] FATAL: cannot replace %s with the written file: another process holds it (%s)\n", path,
                      why.c_str());
        dit_fatal("[npy] FATAL: cannot replace %s with the written file: %s\n", path, why.c_str());
    }
    // The array is whole under its name: a folder the worker may not open
    // (mode 0300) or sync costs the rename's durability, not the request.
    if (renamed == OVRA_PLAT_RENAME_FOLDER_UNSYNCED) {
        const std::string why = ovra_plat_last_error_text();
        const std::string folder = std::filesystem::u8path(target).parent_path().u8string();
        ovra_plat_log_printf("[npy] warning: %s is written, but its folder %s cannot be synced: %s\n", path,
                folder.empty() ? "." : folder.c_str(), why.c_str());
    }
    // Only now: a stop signal between the rename and here finds no file of that name.
    ovra_plat_remove_on_stop_release();
}

// File-system helpers over the standard path type. The library's folders are
// the per-user application-data folders on Windows; POSIX user folders stand
// in for them elsewhere.
#include "common-fs.h"

#include "common-init.h"
#include "download-log.h"
#include "ovra-platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const char* const APP_DIR = "murelkit";

std::string env(const char* name) { return common_getenv_string(name); }

#ifdef _WIN32
// The folder a Windows variable names (read by the layer, so that a user name
// outside the code page survives); empty when unset or empty.
fs::path windows_folder(const char* name) {
    const std::string v = env(name);
    return v.empty() ? fs::path() : fs_path_from_utf8(v);
}
#else
// $<xdg_var> when it is an absolute path, else $HOME/<fallback>; empty when neither is known.
fs::path user_folder(const char* xdg_var, const char* fallback) {
    const std::string xdg = env(xdg_var);
    if (!xdg.empty() && fs_path_from_utf8(xdg).is_absolute()) return fs_path_from_utf8(xdg);
    const std::string home = env("HOME");
    if (home.empty()) return fs::path();
    return fs_path_from_utf8(home) / fallback;
}
#endif

}  // namespace

fs::path fs_path_from_utf8(const std::string& utf8) { return fs::u8path(utf8); }

std::string fs_path_to_utf8(const fs::path& path) { return path.u8string(); }

bool fs_make_dirs(const fs::path& dir) { return ovra_plat_make_dirs(fs_path_to_utf8(dir).c_str()); }

bool fs_rename_file(const fs::path& from, const fs::path& to) {
    return ovra_plat_rename(fs_path_to_utf8(from).c_str(), fs_path_to_utf8(to).c_str());
}

bool fs_rename_file_durable(const fs::path& from, const fs::path& to) {
    const enum ovra_plat_rename_result r =
        ovra_plat_rename_durable(fs_path_to_utf8(from).c_str(), fs_path_to_utf8(to).c_str());
    if (r == OVRA_PLAT_RENAME_FOLDER_UNSYNCED) {
        // The file is in place under its name; only a power loss could still undo that.
        const std::string why = ovra_plat_last_error_text();
        const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
        DL_WRN("%s is in place, but its folder %s cannot be synced: %s\n", fs_path_to_utf8(to).c_str(),
               fs_path_to_utf8(folder).c_str(), why.c_str());
    }
    return r != OVRA_PLAT_RENAME_FAILED;
}

bool fs_free_space(const fs::path& path, uint64_t& bytes) {
    return ovra_plat_free_space(fs_path_to_utf8(path).c_str(), &bytes);
}

bool fs_copy_file(const fs::path& from, const fs::path& to) {
    std::FILE* in = fs_open_file(from, "rb");
    if (!in) return false;
    // The copy is written beside its target and renamed into place once whole:
    // a copy cut short (a kill, a full disk) never stands under the final name.
    std::random_device rd;
    fs::path tmp = to;
    tmp += "." + std::to_string(rd()) + std::to_string(rd()) + ".tmp";
    std::FILE* out = fs_open_file(tmp, "wb");
    bool ok = out != nullptr;
    char buf[1 << 16];
    for (size_t n; ok && (n = std::fread(buf, 1, sizeof(buf), in)) > 0;) ok = std::fwrite(buf, 1, n, out) == n;
    ok = ok && !std::ferror(in);
    std::fclose(in);
    if (out) {
        // Flushed before the close, which not every C runtime checks.
        ok = ok && std::fflush(out) == 0 && !std::ferror(out);
        if (std::fclose(out) != 0) ok = false;
    }
    // The rename syncs the copy's bytes before its name appears.
    ok = ok && fs_rename_file_durable(tmp, to);
    if (!ok && out) fs_remove_file(tmp);
    return ok;
}

bool fs_is_write_leftover(const std::string& name) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
    const size_t end = name.size() - 4;
    const size_t dot = end == 0 ? std::string::npos : name.rfind('.', end - 1);
    if (dot == std::string::npos || dot == 0 || dot + 1 == end) return false;
    for (size_t i = dot + 1; i < end; i++) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

std::vector<fs::path> fs_remove_write_leftovers(const fs::path& target) {
    std::vector<fs::path> removed;
    const std::string prefix = fs_path_to_utf8(target.filename()) + ".";
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::vector<std::string> names;
    if (!fs_list_dir(folder, names)) return removed;
    for (const std::string& name : names) {
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            !fs_is_write_leftover(name) || name.find('.', prefix.size()) != name.size() - 4) {
            continue;
        }
        const fs::path p = folder / fs_path_from_utf8(name);
        if (fs_remove_file(p)) removed.push_back(p);
    }
    return removed;
}

bool fs_remove_file(const fs::path& path) { return ovra_plat_remove(fs_path_to_utf8(path).c_str()); }

bool fs_exists(const fs::path& path) {
    const std::string name = fs_path_to_utf8(path);
    const enum ovra_plat_path_kind kind = ovra_plat_path_kind(name.c_str());
    if (kind == OVRA_PLAT_PATH_ERROR) {
        throw std::runtime_error("cannot read the status of " + name + ": " + ovra_plat_last_error_text());
    }
    return kind != OVRA_PLAT_PATH_MISSING;
}

bool fs_exists_no_follow(const fs::path& path) {
    const std::string name = fs_path_to_utf8(path);
    if (ovra_plat_is_link(name.c_str())) return true;
    const enum ovra_plat_path_kind kind = ovra_plat_path_kind(name.c_str());
    return kind == OVRA_PLAT_PATH_REGULAR || kind == OVRA_PLAT_PATH_OTHER;
}

bool fs_weakly_canonical(const fs::path& path, fs::path& out) {
    // The leading components that exist, up to the first that does not (as
    // the C++ library walks them: on Windows ".." is resolved by the name,
    // so a missing folder before it must stop the walk).
    fs::path head;
    auto it = path.begin();
    for (; it != path.end(); ++it) {
        const fs::path next = head / *it;
        const enum ovra_plat_path_kind kind = ovra_plat_path_kind(fs_path_to_utf8(next).c_str());
        if (kind == OVRA_PLAT_PATH_ERROR) return false;
        if (kind == OVRA_PLAT_PATH_MISSING) break;
        head = next;
    }
    if (head.empty()) {
        out = path.lexically_normal();
        return true;
    }
    const std::string name = fs_path_to_utf8(head);
    std::string real(ovra_plat_real_path(name.c_str(), nullptr, 0), '\0');
    if (real.empty() || ovra_plat_real_path(name.c_str(), &real[0], real.size() + 1) != real.size()) return false;
    fs::path full = fs_path_from_utf8(real);
    for (; it != path.end(); ++it) full /= *it;
    out = full.lexically_normal();
    return true;
}

int64_t fs_file_size(const fs::path& path) {
    if (ovra_plat_path_kind(fs_path_to_utf8(path).c_str()) != OVRA_PLAT_PATH_REGULAR) return -1;
    std::FILE* f = fs_open_file(path, "rb");
    if (!f) return -1;
    const int64_t n = ovra_plat_fseek64(f, 0, SEEK_END) == 0 ? ovra_plat_ftell64(f) : -1;
    std::fclose(f);
    return n;
}

bool fs_list_dir(const fs::path& dir, std::vector<std::string>& names) {
    auto add = [](const char* name, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(name); };
    return ovra_plat_list_dir(fs_path_to_utf8(dir).c_str(), add, &names);
}

std::FILE* fs_open_file(const fs::path& path, const char* mode) {
    return ovra_plat_fopen_utf8(fs_path_to_utf8(path).c_str(), mode);
}

bool fs_read_file(const fs::path& path, std::string& out, bool binary) {
    std::FILE* f = fs_open_file(path, binary ? "rb" : "r");
    if (!f) return false;
    out.clear();
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool fs_read_first_line(const fs::path& path, std::string& line) {
    std::FILE* f = fs_open_file(path, "rb");
    if (!f) return false;
    line.clear();
    for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) line += char(c);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

fs::path fs_get_cache_directory() {
    const std::string cache = env("MUREL_CACHE");
    if (!cache.empty()) return fs_path_from_utf8(cache);
#ifdef _WIN32
    const fs::path base = windows_folder("LOCALAPPDATA");
    if (base.empty()) throw std::runtime_error("Failed to find %LOCALAPPDATA% directory");
#else
    const fs::path base = user_folder("XDG_CACHE_HOME", ".cache");
    if (base.empty()) throw std::runtime_error("Failed to find $HOME directory");
#endif
    return base / APP_DIR;
}

fs::path fs_get_cache_file(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
        throw std::runtime_error("invalid cache file name (a plain file name is required): '" + name + "'");
    }
    const fs::path dir = fs_get_cache_directory();
    if (!fs_make_dirs(dir)) throw std::runtime_error("failed to create cache directory: " + fs_path_to_utf8(dir));
    return dir / fs_path_from_utf8(name);
}

fs::path fs_get_config_directory() {
#ifdef _WIN32
    const fs::path base = windows_folder("APPDATA");
    if (base.empty()) throw std::runtime_error("Failed to find %APPDATA% directory");
#else
    const fs::path base = user_folder("XDG_CONFIG_HOME", ".config");
    if (base.empty()) throw std::runtime_error("Failed to find $HOME directory");
#endif
    return base / APP_DIR;
}

bool fs_is_directory(const std::string& path) {
    // Through the layer, which gives long names their long form on Windows.
    const enum ovra_plat_path_kind kind = ovra_plat_path_kind(path.c_str());
    if (kind == OVRA_PLAT_PATH_ERROR) {
        throw std::runtime_error("cannot read the status of " + path + ": " + ovra_plat_last_error_text());
    }
    return kind == OVRA_PLAT_PATH_OTHER && ovra_plat_is_directory(path.c_str());
}

void fs_write_file_atomic(const fs::path& target, const std::string& content) {
    std::random_device rd;
    const uint64_t hi = rd(), lo = rd();
    const uint64_t r = ((hi & 0xFFFFFFFFu) << 32) | (lo & 0xFFFFFFFFu);
    fs::path tmp = target;
    tmp += "." + std::to_string(r) + ".tmp";

    if (target.has_parent_path()) fs_make_dirs(target.parent_path());

    bool ok = false;
    std::string why;
    if (std::FILE* out = fs_open_file(tmp, "wb")) {
        bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
        // The last buffered bytes meet a full disk only in the flush, and
        // some C runtimes' close does not report its own (wine's): flushed
        // and checked before the close.
        written = written && std::fflush(out) == 0 && !std::ferror(out);
        if (!written) why = std::strerror(errno);
        if (std::fclose(out) == 0) {
            ok = written;
        } else if (why.empty()) {
            why = std::strerror(errno);
        }
    } else {
        why = ovra_plat_last_error_text();
    }
    // A power loss must not leave the name with no bytes behind it.
    if (ok) {
        ok = fs_rename_file_durable(tmp, target);
        if (!ok) why = ovra_plat_last_error_text();
    }
    if (!ok) {
        fs_remove_file(tmp);
        throw fs_write_error("failed to write file: " + fs_path_to_utf8(target), why);
    }
}

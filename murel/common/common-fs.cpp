// File-system helpers over the standard path type. The library's folders are
// the per-user application-data folders on Windows; POSIX user folders stand
// in for them elsewhere.
#include "common-fs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const char* const APP_DIR = "murelkit";

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
}

#ifdef _WIN32
// The folder a Windows variable names, read as wide characters so that a
// user name outside the code page survives; empty when unset or empty.
fs::path windows_folder(const wchar_t* name) {
    const wchar_t* v = _wgetenv(name);
    return (v && *v) ? fs::path(v) : fs::path();
}
#else
// $<xdg_var> when it is an absolute path, else $HOME/<fallback>; empty when neither is known.
fs::path user_folder(const char* xdg_var, const char* fallback) {
    const std::string xdg = env(xdg_var);
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
    const std::string home = env("HOME");
    if (home.empty()) return fs::path();
    return fs::path(home) / fallback;
}
#endif

}  // namespace

fs::path fs_get_cache_directory() {
    const std::string cache = env("MUREL_CACHE");
    if (!cache.empty()) return fs::path(cache);
#ifdef _WIN32
    const fs::path base = windows_folder(L"LOCALAPPDATA");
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
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("failed to create cache directory: " + dir.string());
    return dir / name;
}

fs::path fs_get_config_directory() {
#ifdef _WIN32
    const fs::path base = windows_folder(L"APPDATA");
    if (base.empty()) throw std::runtime_error("Failed to find %APPDATA% directory");
#else
    const fs::path base = user_folder("XDG_CONFIG_HOME", ".config");
    if (base.empty()) throw std::runtime_error("Failed to find $HOME directory");
#endif
    return base / APP_DIR;
}

bool fs_is_directory(const std::string& path) {
    const fs::path p(path);
    return fs::exists(p) && fs::is_directory(p);
}

void fs_write_file_atomic(const fs::path& target, const std::string& content) {
    std::random_device rd;
    const uint64_t hi = rd(), lo = rd();
    const uint64_t r = ((hi & 0xFFFFFFFFu) << 32) | (lo & 0xFFFFFFFFu);
    fs::path tmp = target;
    tmp += "." + std::to_string(r) + ".tmp";

    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);

    bool ok = false;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (out) {
            out.write(content.data(), std::streamsize(content.size()));
            out.close();
            ok = !out.fail();
        }
    }
    if (ok) {
        fs::rename(tmp, target, ec);
        ok = !ec;
    }
    if (!ok) {
        fs::remove(tmp, ec);
        throw std::runtime_error("failed to write file: " + target.string());
    }
}

// Shared pieces of the model-file tests: a log capture over the inference
// library's sink and a per-process scratch folder for the files they write.
#pragma once

#include "murel.h"
#include "okto-writer.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

class murel_log_capture {
public:
    explicit murel_log_capture(ovra_log_level min_level = OVRA_LOG_LEVEL_DEBUG) : min_level_(min_level) {
        murel_log_set(on_log, this);
    }
    ~murel_log_capture() { murel_log_set(nullptr, nullptr); }
    murel_log_capture(const murel_log_capture&) = delete;
    murel_log_capture& operator=(const murel_log_capture&) = delete;

    std::vector<std::string> lines;

    bool contains(const std::string& part) const {
        for (const std::string& line : lines) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (const std::string& line : lines) n += line.find(part) != std::string::npos;
        return n;
    }

private:
    ovra_log_level min_level_;

    static void on_log(ovra_log_level level, const char* text, void* user_data) {
        murel_log_capture* self = static_cast<murel_log_capture*>(user_data);
        if (level >= self->min_level_ || level == OVRA_LOG_LEVEL_CONT) self->lines.emplace_back(text);
    }
};

// A fresh folder under the build tree for this process; removed on destruction.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& tag) {
        path_ = std::string(VELOTUNE_BINARY_DIR) + "/test-scratch/" + tag + "-" + std::to_string(getpid());
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // A name not given before ("m-0.okto", "m-1.okto", ...) for a model file a
    // test writes again while an earlier model may still map the old one,
    // which Windows refuses to rewrite.
    std::string fresh_file(const std::string& stem, const std::string& ext = ".okto") const {
        return file(stem + "-" + std::to_string(n_fresh_++) + ext);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    mutable int n_fresh_ = 0;
};

inline bool write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

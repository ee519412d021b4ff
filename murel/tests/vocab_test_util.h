// Small vocabularies for the vocabulary tests: written as okto metadata with
// the test writer, parsed back and loaded the way a model loads its own.
#pragma once

#include "murel-model-loader.h"
#include "murel-vocab-impl.h"
#include "okto-writer.h"
#include "unicode-text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vocab_test {

// Byte-level text of raw bytes (each byte as the code point that stands for it).
inline std::string bl(const std::string& raw) {
    std::string out;
    for (char c : raw) out += unicode_byte_to_utf8(static_cast<uint8_t>(c));
    return out;
}

// The 256 byte-level single-byte tokens, in byte order.
inline std::vector<std::string> byte_tokens() {
    std::vector<std::string> t;
    for (int b = 0; b < 256; b++) t.push_back(unicode_byte_to_utf8(static_cast<uint8_t>(b)));
    return t;
}

// A byte-pair vocabulary file. Keys set later replace earlier ones; tokens,
// their types and merges are written as given unless a key replaces them.
struct bpe_file {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;  // empty: no type array
    std::vector<std::string> merges;
    bool write_merges = true;

    explicit bpe_file(const std::string& pre = "gpt-2", const std::string& model = "gpt2") {
        set("general.architecture", std::string("murel"));
        set("tokenizer.ovra.model", model);
        if (!pre.empty()) set("tokenizer.ovra.pre", pre);
    }
    template <typename T> bpe_file& set(const std::string& key, T value) {
        keys_[key] = [key, value](okto_writer::file& f) { f.set(key, value); };
        return *this;
    }
    template <typename T> bpe_file& set_arr(const std::string& key, const std::vector<T>& values) {
        keys_[key] = [key, values](okto_writer::file& f) { f.set_arr(key, values); };
        return *this;
    }
    bpe_file& unset(const std::string& key) {
        keys_.erase(key);
        return *this;
    }
    // Appends a token and returns its id.
    int32_t add(const std::string& text, int32_t type = 1) {
        tokens.push_back(text);
        types.push_back(type);
        return static_cast<int32_t>(tokens.size()) - 1;
    }
    okto_writer::file build() const {
        okto_writer::file out;
        for (const auto& kv : keys_) kv.second(out);
        if (!keys_.count("tokenizer.ovra.tokens")) out.set_arr("tokenizer.ovra.tokens", tokens);
        if (!types.empty() && !keys_.count("tokenizer.ovra.token_type")) out.set_arr("tokenizer.ovra.token_type", types);
        if (write_merges && !keys_.count("tokenizer.ovra.merges")) out.set_arr("tokenizer.ovra.merges", merges);
        return out;
    }

private:
    std::map<std::string, std::function<void(okto_writer::file&)>> keys_;
};

// Loads a vocabulary the way a model does: the file is written out and opened
// by the model loader; load errors propagate. Overrides end with an empty key.
inline std::unique_ptr<murel_vocab> load(const okto_writer::file& f,
                                         const std::vector<murel_metadata_override>& overrides = {}) {
    static int serial = 0;
    const std::string path = testing::TempDir() + "/vocab_" + std::to_string(static_cast<long>(getpid())) + "_" +
                             std::to_string(serial++) + ".okto";
    if (!f.save(path)) throw std::runtime_error("cannot write " + path);
    struct remover {
        std::string p;
        ~remover() { remove(p.c_str()); }
    } cleanup{path};
    std::vector<murel_metadata_override> ov = overrides;
    if (!ov.empty()) ov.push_back(murel_metadata_override{});
    murel_model_loader ml(path, {}, 0, false, true, false, ov.empty() ? nullptr : ov.data(), nullptr);
    auto vocab = std::make_unique<murel_vocab>();
    vocab->load(ml, ml.key_format);
    return vocab;
}

inline std::unique_ptr<murel_vocab> load(const bpe_file& b) { return load(b.build()); }

// The load's error text, or "" when it loads.
inline std::string load_error(const okto_writer::file& f) {
    try {
        load(f);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Captures the inference library's log for the life of the object.
class murel_log_capture {
public:
    explicit murel_log_capture(ovra_log_level min_level = OVRA_LOG_LEVEL_WARN) : min_level_(min_level) {
        murel_log_get(&prev_cb_, &prev_ud_);
        murel_log_set(on_log, this);
    }
    ~murel_log_capture() { murel_log_set(prev_cb_, prev_ud_); }
    murel_log_capture(const murel_log_capture&) = delete;
    murel_log_capture& operator=(const murel_log_capture&) = delete;

    std::vector<std::string> lines;

    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (const std::string& l : lines) n += l.find(needle) != std::string::npos;
        return n;
    }

private:
    ovra_log_level min_level_;
    ovra_log_callback prev_cb_ = nullptr;
    void* prev_ud_ = nullptr;
    static void on_log(ovra_log_level level, const char* text, void* user) {
        murel_log_capture* self = static_cast<murel_log_capture*>(user);
        if (level >= self->min_level_ && level != OVRA_LOG_LEVEL_CONT) self->lines.emplace_back(text);
    }
};

// Keeps the load chatter of the other tests off the test output.
class quiet_log_environment : public testing::Environment {
public:
    void SetUp() override { murel_log_set([](ovra_log_level, const char*, void*) {}, nullptr); }
    void TearDown() override { murel_log_set(nullptr, nullptr); }
};

inline const bool quiet_log_registered = (testing::AddGlobalTestEnvironment(new quiet_log_environment), true);

}  // namespace vocab_test

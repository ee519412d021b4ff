// Writes okto model files for tests and fixtures (no program links this).
//
//   okto_writer::file f;
//   f.set("general.architecture", "demo").set("demo.block_count", uint32_t(2));
//   f.set_arr("demo.tokens", std::vector<std::string>{"a", "b"});
//   f.tensor("w", OVRA_TYPE_F32, {4, 2}, weights);   // std::vector<float> of 8
//   f.save(path);                 // or f.build() for the bytes, okto_writer::parse(bytes, params)
//
// Everything is written as given, so a test can also build files the reader
// must refuse: set_raw() writes any type id and payload, tensor_raw() any
// tensor description, and the header fields can be overridden.
#pragma once

#include "okto.h"
#include "ovra-platform.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace okto_writer {

// Little-endian byte buffer (the hosts are little-endian: values are copied as they are).
class bytes {
public:
    std::vector<uint8_t> buf;

    template <typename T> bytes& put(T value) {
        static_assert(std::is_arithmetic<T>::value, "numbers only");
        return raw(&value, sizeof(value));
    }
    bytes& u8(uint8_t v) { return put(v); }
    bytes& u32(uint32_t v) { return put(v); }
    bytes& i32(int32_t v) { return put(v); }
    bytes& u64(uint64_t v) { return put(v); }
    bytes& i64(int64_t v) { return put(v); }
    // A string: u64 byte count, then the bytes.
    bytes& str(const std::string& s) {
        u64(s.size());
        return raw(s.data(), s.size());
    }
    bytes& raw(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        buf.insert(buf.end(), b, b + n);
        return *this;
    }
    bytes& zeros(size_t n) {
        buf.insert(buf.end(), n, 0);
        return *this;
    }
    // Zeros up to the next multiple of `alignment` counted from the buffer's start.
    bytes& pad_to(size_t alignment) {
        return alignment == 0 ? *this : zeros((alignment - buf.size() % alignment) % alignment);
    }
    size_t size() const { return buf.size(); }
};

template <typename T> struct value_type;
template <> struct value_type<uint8_t> { static constexpr uint32_t id = OKTO_TYPE_UINT8; };
template <> struct value_type<int8_t> { static constexpr uint32_t id = OKTO_TYPE_INT8; };
template <> struct value_type<uint16_t> { static constexpr uint32_t id = OKTO_TYPE_UINT16; };
template <> struct value_type<int16_t> { static constexpr uint32_t id = OKTO_TYPE_INT16; };
template <> struct value_type<uint32_t> { static constexpr uint32_t id = OKTO_TYPE_UINT32; };
template <> struct value_type<int32_t> { static constexpr uint32_t id = OKTO_TYPE_INT32; };
template <> struct value_type<float> { static constexpr uint32_t id = OKTO_TYPE_FLOAT32; };
template <> struct value_type<bool> { static constexpr uint32_t id = OKTO_TYPE_BOOL; };
template <> struct value_type<uint64_t> { static constexpr uint32_t id = OKTO_TYPE_UINT64; };
template <> struct value_type<int64_t> { static constexpr uint32_t id = OKTO_TYPE_INT64; };
template <> struct value_type<double> { static constexpr uint32_t id = OKTO_TYPE_FLOAT64; };

// Bytes of one tensor: its rows of whole blocks, as the reader sizes them (0 for removed types).
inline size_t tensor_nbytes(ovra_type type, const std::vector<int64_t>& ne) {
    int64_t n = 1;
    for (int64_t d : ne) n *= d;
    const int64_t blck = ovra_blck_size(type);
    return blck > 0 ? (size_t)(n / blck) * ovra_type_size(type) : 0;
}

// A tensor description, written field by field as it stands.
struct tensor_desc {
    std::string name;
    uint32_t n_dims = 0;              // written as is; ne must hold at least n_dims values
    std::vector<int64_t> ne;          // the first n_dims are written
    int32_t type = OVRA_TYPE_F32;
    std::optional<uint64_t> offset;   // default: where the data section puts it
    std::vector<uint8_t> data;        // placed at the tensor's offset in the data section
};

class file {
public:
    file& magic(const std::string& four) {
        magic_ = four;
        return *this;
    }
    file& version(uint32_t v) {
        version_ = v;
        return *this;
    }
    // Header counts other than the real ones.
    file& n_tensors(int64_t n) {
        n_tensors_ = n;
        return *this;
    }
    file& n_kv(int64_t n) {
        n_kv_ = n;
        return *this;
    }
    // Sets "general.alignment" (u32) and pads the file to it.
    file& alignment(uint32_t a) {
        set("general.alignment", a);
        pad_alignment_ = a;
        return *this;
    }
    // Pads to `a` whatever the file's keys say.
    file& pad_alignment(size_t a) {
        pad_alignment_ = a;
        return *this;
    }
    // Ends the file where the data section begins: the padding is written, the data is not.
    file& omit_data(bool omit = true) {
        omit_data_ = omit;
        return *this;
    }

    // ---- key/value pairs ----

    template <typename T> file& set(const std::string& key, T value) {
        bytes b;
        b.put(static_cast<std::conditional_t<std::is_same<T, bool>::value, uint8_t, T>>(value));
        return set_raw(key, value_type<T>::id, b);
    }
    file& set(const std::string& key, const std::string& value) {
        bytes b;
        b.str(value);
        return set_raw(key, OKTO_TYPE_STRING, b);
    }
    file& set(const std::string& key, const char* value) { return set(key, std::string(value)); }

    template <typename T> file& set_arr(const std::string& key, const std::vector<T>& values) {
        bytes b;
        b.u32(value_type<T>::id).u64(values.size());
        for (T v : values) b.put(static_cast<std::conditional_t<std::is_same<T, bool>::value, uint8_t, T>>(v));
        return set_raw(key, OKTO_TYPE_ARRAY, b);
    }
    file& set_arr(const std::string& key, const std::vector<std::string>& values) {
        bytes b;
        b.u32(OKTO_TYPE_STRING).u64(values.size());
        for (const std::string& v : values) b.str(v);
        return set_raw(key, OKTO_TYPE_ARRAY, b);
    }
    // Any pair: key, the type id, then `payload` as the rest of the pair.
    file& set_raw(const std::string& key, uint32_t type, const bytes& payload) {
        bytes b;
        b.str(key).u32(type).raw(payload.buf.data(), payload.size());
        kv_.push_back(b.buf);
        return *this;
    }

    // ---- tensors ----

    // A tensor with `data` (its byte size, see tensor_nbytes) or, when null, zeros.
    file& tensor(const std::string& name, ovra_type type, const std::vector<int64_t>& ne,
                 const void* data = nullptr) {
        tensor_desc d;
        d.name = name;
        d.n_dims = (uint32_t)ne.size();
        d.ne = ne;
        d.type = type;
        d.data.assign(tensor_nbytes(type, ne), 0);
        if (data != nullptr && !d.data.empty()) memcpy(d.data.data(), data, d.data.size());
        return tensor_raw(d);
    }
    template <typename T>
    file& tensor(const std::string& name, ovra_type type, const std::vector<int64_t>& ne,
                 const std::vector<T>& data) {
        if (data.size() * sizeof(T) != tensor_nbytes(type, ne))
            throw std::invalid_argument("okto_writer: data of tensor '" + name + "' does not match its shape");
        return tensor(name, type, ne, static_cast<const void*>(data.data()));
    }
    file& tensor_raw(const tensor_desc& d) {
        tensors_.push_back(d);
        return *this;
    }
    const std::vector<tensor_desc>& tensors() const { return tensors_; }
    std::vector<tensor_desc>& tensors() { return tensors_; }

    // ---- output ----

    // Offset of the data section in build(): the metadata, padded when there are tensors.
    size_t data_offset() const { return metadata().size(); }
    // Bytes of the header, pairs and tensor infos, before any padding.
    size_t metadata_size() const { return metadata(false).size(); }

    std::vector<uint8_t> build() const {
        bytes b = metadata();
        if (omit_data_ || tensors_.empty()) return b.buf;
        const size_t base = b.size();
        const std::vector<uint64_t> offs = offsets();
        for (size_t i = 0; i < tensors_.size(); ++i) {
            const tensor_desc& d = tensors_[i];
            const size_t at = base + (size_t)offs[i];
            if (b.size() < at) b.zeros(at - b.size());
            if (b.size() > at) b.buf.resize(at); // an explicit offset that overlaps earlier data
            b.raw(d.data.data(), d.data.size());
            b.pad_to(pad_alignment_);
        }
        return b.buf;
    }

    bool save(const std::string& path) const {
        const std::vector<uint8_t> data = build();
        FILE* f = ovra_plat_fopen_utf8(path.c_str(), "wb");
        if (f == nullptr) return false;
        const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
        return fclose(f) == 0 && ok;
    }

private:
    std::string magic_ = "OKTO";
    uint32_t version_ = 3;
    std::optional<int64_t> n_tensors_;
    std::optional<int64_t> n_kv_;
    size_t pad_alignment_ = 32;
    bool omit_data_ = false;
    std::vector<std::vector<uint8_t>> kv_;
    std::vector<tensor_desc> tensors_;

    // Offsets within the data section: the given ones, else each tensor after the previous one's padded data.
    std::vector<uint64_t> offsets() const {
        std::vector<uint64_t> out;
        uint64_t next = 0;
        for (const tensor_desc& d : tensors_) {
            const uint64_t at = d.offset ? *d.offset : next;
            out.push_back(at);
            const uint64_t a = pad_alignment_ ? pad_alignment_ : 1;
            next = (at + d.data.size() + a - 1) / a * a;
        }
        return out;
    }

    bytes metadata(bool padded = true) const {
        bytes b;
        b.raw(magic_.data(), std::min<size_t>(magic_.size(), 4));
        b.zeros(4 - std::min<size_t>(magic_.size(), 4));
        b.u32(version_);
        b.i64(n_tensors_ ? *n_tensors_ : (int64_t)tensors_.size());
        b.i64(n_kv_ ? *n_kv_ : (int64_t)kv_.size());
        for (const std::vector<uint8_t>& kv : kv_) b.raw(kv.data(), kv.size());
        const std::vector<uint64_t> offs = offsets();
        for (size_t i = 0; i < tensors_.size(); ++i) {
            const tensor_desc& d = tensors_[i];
            b.str(d.name).u32(d.n_dims);
            for (uint32_t j = 0; j < d.n_dims && j < d.ne.size(); ++j) b.i64(d.ne[j]);
            b.i32(d.type).u64(offs[i]);
        }
        if (padded && !tensors_.empty()) b.pad_to(pad_alignment_);
        return b;
    }
};

// ---- reading back from memory ----

// A byte source over memory for okto_init_from_reader.
struct memory_source {
    const uint8_t* data;
    size_t size;
};

inline size_t memory_read(void* user_data, void* dst, uint64_t offset, size_t n) {
    const memory_source* src = static_cast<const memory_source*>(user_data);
    if (offset >= src->size) return 0;
    const size_t got = std::min<uint64_t>(n, src->size - offset);
    memcpy(dst, src->data + offset, got);
    return got;
}

// A reader over `src` that starts at `base` and delivers at most `max_chunk` bytes a call.
inline okto_reader memory_reader(memory_source* src, uint64_t base = 0, size_t max_chunk = SIZE_MAX) {
    okto_reader r;
    r.read = memory_read;
    r.user_data = src;
    r.max_chunk = max_chunk;
    r.base = base;
    r.offset = base;
    r.nbytes_remain = base <= src->size ? src->size - base : 0;
    r.error = 0;
    return r;
}

inline okto_context* parse(const std::vector<uint8_t>& data, okto_init_params params,
                           size_t max_chunk = SIZE_MAX) {
    memory_source src = {data.data(), data.size()};
    okto_reader r = memory_reader(&src, 0, max_chunk);
    return okto_init_from_reader(&r, params);
}

} // namespace okto_writer

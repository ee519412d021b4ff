// Reader of okto model files: typed key/value metadata, the descriptions of
// named tensors and, after an aligned gap, the tensors' data. Read only.
//
// Layout, all little-endian, offsets from the magic's first byte (the base):
//   "OKTO", u32 version (2 or 3), i64 n_tensors, i64 n_kv,
//   n_kv pairs    : string key, u32 type, [u32 element type, u64 count,] value(s)
//   n_tensors infos: string name, u32 n_dims, n_dims x i64 ne, i32 type, u64 offset
//   padding to the alignment (only with tensors), then the data section.
// A string is a u64 byte count followed by the bytes, no terminator.
#pragma once

#include "ovra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Value types of key/value pairs; ORDER: okto_value_type_names/sizes in okto.cpp.
enum okto_type {
    OKTO_TYPE_UINT8 = 0,
    OKTO_TYPE_INT8 = 1,
    OKTO_TYPE_UINT16 = 2,
    OKTO_TYPE_INT16 = 3,
    OKTO_TYPE_UINT32 = 4,
    OKTO_TYPE_INT32 = 5,
    OKTO_TYPE_FLOAT32 = 6,
    OKTO_TYPE_BOOL = 7,
    OKTO_TYPE_STRING = 8,
    OKTO_TYPE_ARRAY = 9,
    OKTO_TYPE_UINT64 = 10,
    OKTO_TYPE_INT64 = 11,
    OKTO_TYPE_FLOAT64 = 12,
};

struct okto_context;

struct okto_init_params {
    bool no_alloc;            // create the tensors without data (the data section is not read)
    struct ovra_context** ctx; // receives the tensor context; null: create no tensors
};

// Delivers up to `n` bytes of the source, starting at source offset `offset`,
// into `dst` and returns how many came: fewer than `n` only at the end of the
// data or on an error, which the callback gives in errno (left 0 at the end).
typedef size_t (*okto_read_callback)(void* user_data, void* dst, uint64_t offset, size_t n);

// Byte source of one parse; the parse advances `offset` and `nbytes_remain`.
struct okto_reader {
    okto_read_callback read;
    void* user_data;
    size_t max_chunk;       // largest count passed to one callback call, at least 1
    uint64_t base;          // source offset of the magic's first byte
    uint64_t offset;        // source offset of the next byte to read
    uint64_t nbytes_remain; // bytes of the source not yet consumed
    int error;              // errno of the source's first failed read; 0: none (the parse clears it)
};

// User data of okto_file_read.
struct okto_file_source {
    FILE* file;
    uint64_t offset; // file offset at which the last read ended
};

// ---- parsing ----

// Parses the file at `fname` (UTF-8) from its start; the file is closed before returning.
// The parsers return null on failure; errno is then ENOMEM when memory ran short
// (clear errno first to tell a shortage from a file that cannot be read).
OVRA_API struct okto_context* okto_init_from_file(const char* fname, struct okto_init_params params);
// Parses from the stream's current position to its end; offsets in the result
// count from the start of the file. The stream stays open, its position wherever the reads left it.
OVRA_API struct okto_context* okto_init_from_file_impl(FILE* file, struct okto_init_params params);
// Parses any byte source. On failure logs why and returns null with nothing
// leaked. When params.ctx is set the caller owns the tensor context stored
// there (free it with ovra_free); with data loading the context's `data`
// points into it.
OVRA_API struct okto_context* okto_init_from_reader(struct okto_reader* reader, struct okto_init_params params);
// Read callback over a struct okto_file_source; seeks only when `offset` is not where the last read ended.
OVRA_API size_t okto_file_read(void* source, void* dst, uint64_t offset, size_t len);

OVRA_API void okto_free(struct okto_context* ctx);

// ---- value types ----

OVRA_API const char* okto_type_name(enum okto_type type); // null for an unknown id
OVRA_API size_t okto_type_size(enum okto_type type);      // 0 for strings, arrays and unknown ids

// ---- key/value pairs ----
// Ids are indices in file order; a wrong id or a type that does not match the
// accessor ends the process. Returned texts live until okto_free.

OVRA_API int64_t okto_get_n_kv(const struct okto_context* ctx);
OVRA_API uint32_t okto_get_version(const struct okto_context* ctx);
OVRA_API int64_t okto_find_key(const struct okto_context* ctx, const char* key); // -1 when absent
OVRA_API const char* okto_get_key(const struct okto_context* ctx, int64_t key_id);
OVRA_API enum okto_type okto_get_kv_type(const struct okto_context* ctx, int64_t key_id);
OVRA_API enum okto_type okto_get_arr_type(const struct okto_context* ctx, int64_t key_id);
OVRA_API size_t okto_get_arr_n(const struct okto_context* ctx, int64_t key_id);
OVRA_API const void* okto_get_arr_data(const struct okto_context* ctx, int64_t key_id);
OVRA_API const char* okto_get_arr_str(const struct okto_context* ctx, int64_t key_id, size_t i);
OVRA_API bool okto_get_val_bool(const struct okto_context* ctx, int64_t key_id);
OVRA_API uint16_t okto_get_val_u16(const struct okto_context* ctx, int64_t key_id);
OVRA_API int32_t okto_get_val_i32(const struct okto_context* ctx, int64_t key_id);
OVRA_API uint32_t okto_get_val_u32(const struct okto_context* ctx, int64_t key_id);
OVRA_API float okto_get_val_f32(const struct okto_context* ctx, int64_t key_id);
OVRA_API const char* okto_get_val_str(const struct okto_context* ctx, int64_t key_id);
OVRA_API const void* okto_get_val_data(const struct okto_context* ctx, int64_t key_id);

// ---- tensors ----
// The data of tensor i starts at okto_get_data_offset + okto_get_tensor_offset(i)
// in the source. With no_alloc the reader does not check that the source holds
// the data: a caller that maps or reads the file itself must check every
// tensor's end against the file size before touching it.

OVRA_API int64_t okto_get_n_tensors(const struct okto_context* ctx);
OVRA_API size_t okto_get_data_offset(const struct okto_context* ctx);
OVRA_API int64_t okto_find_tensor(const struct okto_context* ctx, const char* name); // -1 when absent
OVRA_API const char* okto_get_tensor_name(const struct okto_context* ctx, int64_t tensor_id);
OVRA_API uint64_t okto_get_tensor_offset(const struct okto_context* ctx, int64_t tensor_id);
OVRA_API enum ovra_type okto_get_tensor_type(const struct okto_context* ctx, int64_t tensor_id);
OVRA_API size_t okto_get_tensor_size(const struct okto_context* ctx, int64_t tensor_id);

#ifdef __cplusplus
}

#include <string>
#include <vector>

// ---- in-memory records ----

template <typename T> struct type_to_okto_type;
template <> struct type_to_okto_type<uint8_t> { static constexpr okto_type value = OKTO_TYPE_UINT8; };
template <> struct type_to_okto_type<int8_t> { static constexpr okto_type value = OKTO_TYPE_INT8; };
template <> struct type_to_okto_type<uint16_t> { static constexpr okto_type value = OKTO_TYPE_UINT16; };
template <> struct type_to_okto_type<int16_t> { static constexpr okto_type value = OKTO_TYPE_INT16; };
template <> struct type_to_okto_type<uint32_t> { static constexpr okto_type value = OKTO_TYPE_UINT32; };
template <> struct type_to_okto_type<int32_t> { static constexpr okto_type value = OKTO_TYPE_INT32; };
template <> struct type_to_okto_type<float> { static constexpr okto_type value = OKTO_TYPE_FLOAT32; };
template <> struct type_to_okto_type<bool> { static constexpr okto_type value = OKTO_TYPE_BOOL; };
template <> struct type_to_okto_type<std::string> { static constexpr okto_type value = OKTO_TYPE_STRING; };
template <> struct type_to_okto_type<uint64_t> { static constexpr okto_type value = OKTO_TYPE_UINT64; };
template <> struct type_to_okto_type<int64_t> { static constexpr okto_type value = OKTO_TYPE_INT64; };
template <> struct type_to_okto_type<double> { static constexpr okto_type value = OKTO_TYPE_FLOAT64; };

// One key/value pair.
struct okto_kv {
    std::string key;
    bool is_array;                        // stored as an array, whatever its count
    enum okto_type type;                  // for arrays the element type, never OKTO_TYPE_ARRAY
    std::vector<int8_t> data;             // the values back to back (booleans as 0/1); empty for strings
    std::vector<std::string> data_string; // the values of string pairs; empty otherwise

    okto_kv(const std::string& key, uint8_t value);
    okto_kv(const std::string& key, int8_t value);
    okto_kv(const std::string& key, uint16_t value);
    okto_kv(const std::string& key, int16_t value);
    okto_kv(const std::string& key, uint32_t value);
    okto_kv(const std::string& key, int32_t value);
    okto_kv(const std::string& key, float value);
    okto_kv(const std::string& key, bool value);
    okto_kv(const std::string& key, const std::string& value);
    okto_kv(const std::string& key, uint64_t value);
    okto_kv(const std::string& key, int64_t value);
    okto_kv(const std::string& key, double value);

    okto_kv(const std::string& key, const std::vector<uint8_t>& value);
    okto_kv(const std::string& key, const std::vector<int8_t>& value);
    okto_kv(const std::string& key, const std::vector<uint16_t>& value);
    okto_kv(const std::string& key, const std::vector<int16_t>& value);
    okto_kv(const std::string& key, const std::vector<uint32_t>& value);
    okto_kv(const std::string& key, const std::vector<int32_t>& value);
    okto_kv(const std::string& key, const std::vector<float>& value);
    okto_kv(const std::string& key, const std::vector<bool>& value);
    okto_kv(const std::string& key, const std::vector<std::string>& value);
    okto_kv(const std::string& key, const std::vector<uint64_t>& value);
    okto_kv(const std::string& key, const std::vector<int64_t>& value);
    okto_kv(const std::string& key, const std::vector<double>& value);

    enum okto_type get_type() const;
    size_t get_ne() const;
    // Element i; defined for uint16_t, int32_t, uint32_t, float, std::string and bool.
    template <typename T> const T& get_val(size_t i = 0) const;
};

struct okto_tensor_info {
    struct ovra_tensor t; // only type, ne, nb and name are filled
    uint64_t offset;      // from the start of the data section
};

struct okto_context {
    uint32_t version;
    std::vector<okto_kv> kv;
    std::vector<okto_tensor_info> info;
    size_t alignment;
    size_t offset; // source offset of the data section (after the padding)
    size_t size;   // sum of the tensors' sizes, each rounded up to the alignment
    void* data;    // the loaded data section, or null
};

#endif

// The okto model-file reader and the accessors of a parsed file. Everything
// read from the source is checked before it is used: malformed input is
// logged and refused with a null result, never trusted for a size.
#include "okto.h"

#include "ovra-impl.h"
#include "ovra-platform.h"

#include <ctype.h>
#include <errno.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

// Parses a model file from a read callback into an okto_context and then answers queries about it.
// okto_init_from_file opens a file, okto_init_from_file_impl measures the stream and wraps it in
// an okto_reader, and okto_init_from_reader hands that to okto_parse. The parse runs header,
// key-value pairs, alignment, tensor infos, layout and tensor creation in that order, because
// later steps use what earlier ones stored. The steps share the reader, whose offset,
// nbytes_remain and error hold the position, the bytes still allowed and the first source error.
// The accessors return pointers into the context, and a bad index fails an assertion.
static constexpr uint64_t OKTO_MAX_STRING_LENGTH = 1ull << 30;
// Counts elements, not bytes. The cap also keeps the size products in okto_read from wrapping:
// 2^30 elements of 8 bytes make 2^33, which fits in a uint64_t.
static constexpr uint64_t OKTO_MAX_ARRAY_LENGTH = 1ull << 30;
static constexpr uint32_t OKTO_VERSION_MAX = 3;
static constexpr size_t OKTO_DEFAULT_ALIGNMENT = 32;
static const char* const OKTO_KEY_GENERAL_ALIGNMENT = "general.alignment";
static const char* const OKTO_PARSE = "okto_init_from_reader";

// ORDER: enum okto_type. Constant data: nothing is allocated at load.
static const char* const okto_value_type_names[] = {"u8",  "i8",  "u16",  "i16", "u32", "i32", "f32",
                                                    "bool", "str", "arr", "u64", "i64", "f64"};
// Strings and arrays have no fixed width and carry 0 here, so code that divides by a type size has
// to branch off strings first.
static const size_t okto_value_type_sizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
static_assert(sizeof(okto_value_type_names) / sizeof(okto_value_type_names[0]) == OKTO_TYPE_FLOAT64 + 1, "ORDER");
static_assert(sizeof(okto_value_type_sizes) / sizeof(okto_value_type_sizes[0]) == OKTO_TYPE_FLOAT64 + 1, "ORDER");

// Guards both table lookups, so a value outside the enum yields a null name or size 0 instead of
// an index past the tables.
static bool okto_type_known(okto_type type) { return type >= OKTO_TYPE_UINT8 && type <= OKTO_TYPE_FLOAT64; }

const char* okto_type_name(okto_type type) { return okto_type_known(type) ? okto_value_type_names[type] : nullptr; }

size_t okto_type_size(okto_type type) { return okto_type_known(type) ? okto_value_type_sizes[type] : 0; }

// ---- key/value records ----

template <typename T> static std::vector<int8_t> okto_bytes_of(const T* values, size_t n) {
    // The values are kept as raw bytes, so three uint32_t become 12 bytes. An empty vector may
    // have a null data pointer, which memcpy must not be given even for zero bytes.
    std::vector<int8_t> out(n * sizeof(T));
    if (n > 0) memcpy(out.data(), values, n * sizeof(T));
    return out;
}

template <typename T> static void okto_kv_fill(okto_kv& kv, const T& value) {
    kv.is_array = false;
    kv.type = type_to_okto_type<T>::value;
    kv.data = okto_bytes_of(&value, 1);
}

// Overload resolution prefers this version for vectors because it is the more specialised one. The
// element type still ends up in kv.type, and is_array alone tells an array of one from a scalar.
template <typename T> static void okto_kv_fill(okto_kv& kv, const std::vector<T>& value) {
    kv.is_array = true;
    kv.type = type_to_okto_type<T>::value;
    kv.data = okto_bytes_of(value.data(), value.size());
}

// Defines a scalar and an array constructor for each plain numeric type. bool and std::string are
// written out below, since std::vector<bool> has no contiguous storage to copy and strings live in
// data_string.
#define OKTO_KV_CTORS(T)                                                                        \
    okto_kv::okto_kv(const std::string& key, T value) : key(key) {                              \
        OVRA_ASSERT(!key.empty());                                                              \
        okto_kv_fill(*this, value);                                                             \
    }                                                                                           \
    okto_kv::okto_kv(const std::string& key, const std::vector<T>& value) : key(key) {          \
        OVRA_ASSERT(!key.empty());                                                              \
        okto_kv_fill(*this, value);                                                             \
    }
OKTO_KV_CTORS(uint8_t)
OKTO_KV_CTORS(int8_t)
OKTO_KV_CTORS(uint16_t)
OKTO_KV_CTORS(int16_t)
OKTO_KV_CTORS(uint32_t)
OKTO_KV_CTORS(int32_t)
OKTO_KV_CTORS(float)
OKTO_KV_CTORS(uint64_t)
OKTO_KV_CTORS(int64_t)
OKTO_KV_CTORS(double)
#undef OKTO_KV_CTORS

okto_kv::okto_kv(const std::string& key, bool value) : key(key), is_array(false), type(OKTO_TYPE_BOOL) {
    OVRA_ASSERT(!key.empty());
    // Stored as a byte of 0 or 1, which get_val<bool> later reads back in place as a bool.
    data.push_back(value ? 1 : 0);
}

okto_kv::okto_kv(const std::string& key, const std::vector<bool>& value)
    : key(key), is_array(true), type(OKTO_TYPE_BOOL) {
    OVRA_ASSERT(!key.empty());
    data.resize(value.size());
    // std::vector<bool> packs its elements into bits, so each one is widened to a byte of its own.
    // get_ne and the array accessors then work as for other one-byte types.
    for (size_t i = 0; i < value.size(); ++i) data[i] = value[i] ? 1 : 0;
}

okto_kv::okto_kv(const std::string& key, const std::string& value)
    : key(key), is_array(false), type(OKTO_TYPE_STRING) {
    OVRA_ASSERT(!key.empty());
    // Strings go to data_string and leave data empty. A scalar string is a list of one, so get_ne
    // and get_val need no separate scalar path.
    data_string.push_back(value);
}

okto_kv::okto_kv(const std::string& key, const std::vector<std::string>& value)
    : key(key), is_array(true), type(OKTO_TYPE_STRING), data_string(value) {
    OVRA_ASSERT(!key.empty());
}

okto_type okto_kv::get_type() const { return type; }

// Derives the count from the storage instead of keeping it in a field: 12 bytes of uint32_t give
// 3. Strings are counted by entry because their type size of 0 would be a division by zero.
size_t okto_kv::get_ne() const {
    size_t ne;
    if (type == OKTO_TYPE_STRING) {
        ne = data_string.size();
    } else {
        const size_t type_size = okto_type_size(type);
        OVRA_ASSERT(data.size() % type_size == 0);
        ne = data.size() / type_size;
    }
    OVRA_ASSERT(is_array || ne == 1);
    return ne;
}

// Returns a reference into the record's own storage, which ends with the record or when its
// vectors change. T must match the stored type exactly. There is no conversion, so asking an
// int32_t record for uint32_t fails the assertion.
template <typename T> const T& okto_kv::get_val(size_t i) const {
    OVRA_ASSERT(type_to_okto_type<T>::value == type);
    if constexpr (std::is_same<T, std::string>::value) {
        OVRA_ASSERT(data_string.size() >= i+1);
        return data_string[i];
    } else {
        const size_t type_size = okto_type_size(type);
        OVRA_ASSERT(data.size() % type_size == 0);
        // Checks the end of the element and not its start: i = 2 of a uint32_t record needs 12
        // bytes.
        OVRA_ASSERT(data.size() >= (i+1)*type_size);
        return reinterpret_cast<const T*>(data.data())[i];
    }
}

// The template body lives in this source file, so other translation units can link just the types
// instantiated here. A typed accessor used elsewhere for a further type needs a line in this list.
template const uint16_t& okto_kv::get_val<uint16_t>(size_t) const;
template const int32_t& okto_kv::get_val<int32_t>(size_t) const;
template const uint32_t& okto_kv::get_val<uint32_t>(size_t) const;
template const float& okto_kv::get_val<float>(size_t) const;
template const std::string& okto_kv::get_val<std::string>(size_t) const;
template const bool& okto_kv::get_val<bool>(size_t) const;

// ---- reading the source ----

// Raw read of n bytes at the reader's offset; returns how many came. A short
// read empties the source so that every later read fails at once.
static size_t okto_read_raw(okto_reader& r, void* dst, size_t n) {
    // Nothing in the reader changes here. A zero-length read counts as success for callers, which
    // compare the result with n, while a missing callback gives 0 against a nonzero n and so
    // fails.
    if (r.read == nullptr || n == 0) return 0;
    // A max_chunk of 0 would make each request empty and the loop endless, so it is raised to 1.
    // With a chunk of 4, a read of 10 bytes goes out as 4, 4 and 2.
    const size_t chunk_max = r.max_chunk > 0 ? r.max_chunk : 1;
    size_t total_nread = 0;
    bool short_read = false;
    while (total_nread < n) {
        const uint64_t at = r.offset + total_nread;
        if (at < r.offset) { // the source offset would wrap
            short_read = true;
            break;
        }
        const size_t want = std::min(chunk_max, n - total_nread);
        // Cleared before the call so that a nonzero errno after a short read belongs to this call
        // and not to something earlier.
        errno = 0;
        const size_t got = r.read(r.user_data, static_cast<char*>(dst) + total_nread, at, want);
        if (got > want) { // a callback that breaks its contract delivers nothing usable
            short_read = true;
            break;
        }
        total_nread += got;
        if (got < want) {
            // The first error is kept, and okto_read_failed later uses it to tell a failing source
            // from one that merely ended.
            if (r.error == 0) r.error = errno;  // 0 when the source only ended early
            short_read = true;
            break;
        }
    }
    r.offset += total_nread;
    // Callers compare n with nbytes_remain before they come here, so the subtraction below cannot
    // wrap. A new caller has to make the same check.
    OVRA_ASSERT(total_nread <= r.nbytes_remain);
    r.nbytes_remain -= total_nread;
    if (short_read) r.nbytes_remain = 0;
    return total_nread;
}

// Copies the bytes straight into the value, so the host's byte order has to match the file's.
// After a failed read the value may be partly overwritten and must not be used.
template <typename T> static bool okto_read(okto_reader& r, T& value) {
    static_assert(std::is_arithmetic<T>::value && !std::is_same<T, bool>::value, "fixed-width values only");
    if (r.nbytes_remain < sizeof(T)) return false;
    return okto_read_raw(r, &value, sizeof(T)) == sizeof(T);
}

// Goes through a byte because a bool object may hold nothing but 0 or 1. A file byte of 2 becomes
// true here, where copying it into the bool directly would be undefined.
static bool okto_read(okto_reader& r, bool& value) {
    uint8_t byte = 0;
    if (!okto_read(r, byte)) return false;
    value = byte != 0;
    return true;
}

// A string is a 64-bit length followed by that many bytes, with no terminator. The length is held
// against the fixed cap and then against the bytes left before the string is resized, so a claimed
// 5000 with 100 bytes remaining allocates nothing.
static bool okto_read(okto_reader& r, std::string& value) {
    if (r.nbytes_remain < sizeof(uint64_t) || r.read == nullptr) return false;
    uint64_t len = 0;
    if (!okto_read(r, len)) return false;
    if (len > OKTO_MAX_STRING_LENGTH) {
        OVRA_LOG_ERROR("%s: string length %llu exceeds maximum %llu\n", "read", (unsigned long long)len,
                       (unsigned long long)OKTO_MAX_STRING_LENGTH);
        return false;
    }
    if (len > r.nbytes_remain) {
        OVRA_LOG_ERROR("%s: string length %llu exceeds remaining file size %llu bytes\n", "read",
                       (unsigned long long)len, (unsigned long long)r.nbytes_remain);
        return false;
    }
    // May still throw length_error or bad_alloc within those limits. The callers that read keys,
    // names and values catch both.
    value.resize((size_t)len);
    return okto_read_raw(r, value.data(), (size_t)len) == len;
}

// Reads n elements after checking that the source can still hold them. Strings, bools and plain
// numbers take separate branches because their layouts in memory differ from one another.
template <typename T> static bool okto_read(okto_reader& r, std::vector<T>& values, uint64_t n) {
    if (n > OKTO_MAX_ARRAY_LENGTH) return false;
    if constexpr (std::is_same<T, std::string>::value) {
        // Each string takes at least its 8-byte length, so n strings need 8 * n bytes even if they
        // are empty. The cap on n above keeps this product from wrapping.
        if (r.nbytes_remain < n * sizeof(uint64_t)) return false;
        // Grow with the strings actually read: a count alone must not size memory.
        values.clear();
        values.reserve((size_t)std::min<uint64_t>(n, 4096));
        for (uint64_t i = 0; i < n; ++i) {
            std::string value;
            if (!okto_read(r, value)) return false;
            values.push_back(std::move(value));
        }
        return true;
    } else if constexpr (std::is_same<T, bool>::value) {
        if (r.nbytes_remain < n) return false;
        // The packed std::vector<bool> cannot be a read target, so the bytes land in a plain
        // buffer first and are turned into bools afterwards.
        std::vector<uint8_t> bytes((size_t)n);
        if (okto_read_raw(r, bytes.data(), (size_t)n) != n) return false;
        values.resize((size_t)n);
        for (size_t i = 0; i < bytes.size(); ++i) values[i] = bytes[i] != 0;
        return true;
    } else {
        // Same outcome as element-by-element reads of a little-endian source, in one call.
        if (r.nbytes_remain < n * sizeof(T)) return false;
        // Memory is taken only after the byte count was found to fit in what remains. With n = 0
        // the raw read returns 0, which equals the expected size, so an empty array succeeds.
        values.resize((size_t)n);
        return okto_read_raw(r, values.data(), (size_t)n * sizeof(T)) == n * sizeof(T);
    }
}

// Reads into a local value first and appends to kv once it is complete, so a failed read leaves no
// half-filled record. T picks the okto_kv constructor and through it the stored type, so the
// caller must pass the type that matches the file's tag.
template <typename T>
static bool okto_read_emplace_helper(okto_reader& r, std::vector<okto_kv>& kv, const std::string& key,
                                     bool is_array, uint64_t n) {
    // A scalar string is sized like an array, so its failures are caught the same way.
    try {
        if (is_array) {
            std::vector<T> values;
            if (!okto_read(r, values, n)) return false;
            kv.emplace_back(key, values);
        } else {
            T value;
            if (!okto_read(r, value)) return false;
            kv.emplace_back(key, value);
        }
    } catch (const std::length_error&) {
        OVRA_LOG_ERROR("%s: encountered length_error while reading value for key '%s'\n", "okto_read_emplace_helper",
                       key.c_str());
        return false;
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: encountered bad_alloc error while reading value for key '%s'\n",
                       "okto_read_emplace_helper", key.c_str());
        // Set after logging, so that the log call cannot replace the value the caller will see.
        errno = ENOMEM;
        return false;
    }
    return true;
}

// ---- parsing ----

namespace {

// Frees whatever a failed parse had built.
struct okto_context_deleter {
    void operator()(okto_context* ctx) const { okto_free(ctx); }
};
using okto_context_ptr = std::unique_ptr<okto_context, okto_context_deleter>;

} // namespace

// Logs a failed step of the parse: with the system's reason when the source
// failed (errno is left at it), else as a file too short or malformed.
static bool okto_read_failed(const okto_reader& r, const char* step, const char* short_text) {
    const int err = errno;  // a shortage stays visible to the caller
    // The result is false in both branches, which lets a caller log and return in one statement.
    // errno is written after the log call, because logging may change it.
    if (r.error != 0) {
        OVRA_LOG_ERROR("%s: reading %s failed: %s\n", OKTO_PARSE, step, strerror(r.error));
        errno = r.error;
    } else {
        OVRA_LOG_ERROR("%s: failed to read %s\n", OKTO_PARSE, short_text);
        errno = err;
    }
    return false;
}

// The header is 24 bytes: 4 of magic, a 32-bit version, then the signed 64-bit tensor count and
// key-value count. The order of the reads is the order in the file.
static bool okto_parse_header(okto_reader& r, okto_context& ctx, int64_t& n_tensors, int64_t& n_kv) {
    char magic[4] = {};
    bool ok = r.nbytes_remain >= 4;
    for (int i = 0; ok && i < 4; ++i) ok = okto_read(r, magic[i]);
    if (!ok) return okto_read_failed(r, "the magic", "magic");
    if (memcmp(magic, "OKTO", 4) != 0) {
        char shown[4];
        // The cast matters because isprint is undefined for negative values, which a plain char
        // can hold. Unprintable bytes show as '?' so that a binary file does not garble the log.
        for (int i = 0; i < 4; ++i) shown[i] = isprint((unsigned char)magic[i]) ? magic[i] : '?';
        OVRA_LOG_ERROR("%s: invalid magic characters: '%c%c%c%c', expected 'OKTO'\n", OKTO_PARSE, shown[0],
                       shown[1], shown[2], shown[3]);
        return false;
    }

    if (!okto_read(r, ctx.version)) return okto_read_failed(r, "the header", "header");
    bool version_ok = false;
    // Zero is tested first since its low half is zero too and it would otherwise get the
    // endianness message. Version 3 stored in the opposite byte order reads as 0x03000000, whose
    // low 16 bits are zero, and lands in the next branch.
    if (ctx.version == 0) {
        OVRA_LOG_ERROR("%s: bad OKTO version: %u\n", OKTO_PARSE, ctx.version);
    } else if ((ctx.version & 0xFFFF) == 0) {
        OVRA_LOG_ERROR("%s: failed to load model: this OKTO file version %u is extremely large, is there a "
                       "mismatch between the host and model endianness?\n",
                       OKTO_PARSE, ctx.version);
    } else if (ctx.version == 1) {
        OVRA_LOG_ERROR("%s: OKTOv1 is no longer supported, please use a more up-to-date version\n", OKTO_PARSE);
    } else if (ctx.version > OKTO_VERSION_MAX) {
        OVRA_LOG_ERROR("%s: this OKTO file is version %u but this software only supports up to version %d\n",
                       OKTO_PARSE, ctx.version, (int)OKTO_VERSION_MAX);
    } else {
        // Reached for versions 2 and 3.
        version_ok = true;
    }
    if (!version_ok) {
        OVRA_LOG_ERROR("%s: failed to read header\n", OKTO_PARSE);
        return false;
    }

    // Negative counts fail the unsigned comparison too.
    const size_t max_tensors = SIZE_MAX / sizeof(okto_tensor_info);
    if (!okto_read(r, n_tensors)) return okto_read_failed(r, "the header", "header");
    // The limit keeps count times record size within size_t. Nothing is reserved from either
    // count: the loops in okto_parse append one record at a time and stop at the first failed
    // read, so a huge count alone costs no memory.
    if ((uint64_t)n_tensors > max_tensors) {
        OVRA_LOG_ERROR("%s: number of tensors is %lli but must be in [0, %zu]\n", OKTO_PARSE, (long long)n_tensors,
                       max_tensors);
        OVRA_LOG_ERROR("%s: failed to read header\n", OKTO_PARSE);
        return false;
    }

    const size_t max_kv = SIZE_MAX / sizeof(okto_kv);
    if (!okto_read(r, n_kv)) return okto_read_failed(r, "the header", "header");
    if ((uint64_t)n_kv > max_kv) {
        OVRA_LOG_ERROR("%s: number of key value pairs is %lli but must be in [0, %zu]\n", OKTO_PARSE,
                       (long long)n_kv, max_kv);
        OVRA_LOG_ERROR("%s: failed to read header\n", OKTO_PARSE);
        return false;
    }
    return true;
}

// A pair is the key, a 32-bit type and the value. For an array, a 32-bit element type and a 64-bit
// count stand between the type and the elements. A false return makes okto_parse log the pair's
// number and drop the context.
static bool okto_parse_kv_pair(okto_reader& r, okto_context& ctx, std::unordered_set<std::string>& keys,
                               int64_t i) {
    std::string key;
    try {
        if (!okto_read(r, key)) return false;
    } catch (const std::length_error&) {
        OVRA_LOG_ERROR("%s: encountered length_error while reading key %lli\n", OKTO_PARSE, (long long)i);
        return false;
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: encountered bad_alloc error while reading key %lli\n", OKTO_PARSE, (long long)i);
        errno = ENOMEM;
        return false;
    }
    if (key.empty()) {
        OVRA_LOG_ERROR("%s: key %lli is empty\n", OKTO_PARSE, (long long)i);
        return false;
    }
    // The set lives for the whole pair loop. Refusing repeats means okto_find_key has at most one
    // match, whatever order the file uses.
    if (!keys.insert(key).second) {
        OVRA_LOG_ERROR("%s: duplicate key '%s' for KV pair %lli\n", OKTO_PARSE, key.c_str(), (long long)i);
        return false;
    }

    uint32_t type = 0;
    if (!okto_read(r, type)) return false;
    bool is_array = false;
    uint64_t n = 1;
    // From here on type is the element type and is_array carries the rest. An array of arrays is
    // refused, because a second array tag has no case in the switch below and falls to the
    // default.
    if (type == OKTO_TYPE_ARRAY) {
        is_array = true;
        if (!okto_read(r, type)) return false;
        if (!okto_read(r, n)) return false;
    }

    auto& kv = ctx.kv;
    // Turns the tag read at run time into a template argument. A new value type needs a case here
    // as well as entries in the name and size tables.
    switch (type) {
    case OKTO_TYPE_UINT8: return okto_read_emplace_helper<uint8_t>(r, kv, key, is_array, n);
    case OKTO_TYPE_INT8: return okto_read_emplace_helper<int8_t>(r, kv, key, is_array, n);
    case OKTO_TYPE_UINT16: return okto_read_emplace_helper<uint16_t>(r, kv, key, is_array, n);
    case OKTO_TYPE_INT16: return okto_read_emplace_helper<int16_t>(r, kv, key, is_array, n);
    case OKTO_TYPE_UINT32: return okto_read_emplace_helper<uint32_t>(r, kv, key, is_array, n);
    case OKTO_TYPE_INT32: return okto_read_emplace_helper<int32_t>(r, kv, key, is_array, n);
    case OKTO_TYPE_FLOAT32: return okto_read_emplace_helper<float>(r, kv, key, is_array, n);
    case OKTO_TYPE_BOOL: return okto_read_emplace_helper<bool>(r, kv, key, is_array, n);
    case OKTO_TYPE_STRING: return okto_read_emplace_helper<std::string>(r, kv, key, is_array, n);
    case OKTO_TYPE_UINT64: return okto_read_emplace_helper<uint64_t>(r, kv, key, is_array, n);
    case OKTO_TYPE_INT64: return okto_read_emplace_helper<int64_t>(r, kv, key, is_array, n);
    case OKTO_TYPE_FLOAT64: return okto_read_emplace_helper<double>(r, kv, key, is_array, n);
    default:
        OVRA_LOG_ERROR("%s: key '%s' has invalid OKTO type %d\n", OKTO_PARSE, key.c_str(), (int)type);
        return false;
    }
}

// Has to run after all pairs are read, as it looks the key up among the stored records, and before
// the data section is located, which rounds by the result.
static bool okto_parse_alignment(okto_context& ctx) {
    const int64_t id = okto_find_key(&ctx, OKTO_KEY_GENERAL_ALIGNMENT);
    if (id < 0) {
        ctx.alignment = OKTO_DEFAULT_ALIGNMENT;
        return true;
    }
    const okto_type type = okto_get_kv_type(&ctx, id);
    // okto_get_kv_type reports an array as OKTO_TYPE_ARRAY, so even a one-element uint32_t array
    // is refused here. The check also keeps okto_get_val_u32 from ending the process on a type
    // mismatch caused by file content.
    if (type != OKTO_TYPE_UINT32) {
        OVRA_LOG_ERROR("%s: key '%s' must be of type %s but is %s\n", OKTO_PARSE, OKTO_KEY_GENERAL_ALIGNMENT,
                       okto_type_name(OKTO_TYPE_UINT32), okto_type_name(type));
        return false;
    }
    const size_t alignment = okto_get_val_u32(&ctx, id);
    // A power of two shares no bit with its predecessor: 32 & 31 is 0, while 48 & 47 is 32. Zero
    // would pass that test and later become a divisor, so it is tested on its own.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        OVRA_LOG_ERROR("%s: alignment %zu is not a power of 2\n", OKTO_PARSE, alignment);
        return false;
    }
    ctx.alignment = alignment;
    return true;
}

// Reads one tensor info and appends it; the caller logs the follow-up message.
static bool okto_parse_tensor_info(okto_reader& r, okto_context& ctx, std::unordered_set<std::string>& names,
                                   int64_t i) {
    // In the file a tensor info is the name, a 32-bit dimension count, that many 64-bit extents, a
    // 32-bit type and the data offset. Zeroing the struct first gives the fields that are not
    // filled below a defined value.
    okto_tensor_info info;
    memset(&info, 0, sizeof(info));

    std::string name;
    try {
        if (!okto_read(r, name)) return false;
    } catch (const std::length_error&) {
        OVRA_LOG_ERROR("%s: encountered length_error while reading tensor name %lli\n", OKTO_PARSE, (long long)i);
        return false;
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: encountered bad_alloc error while reading tensor name %lli\n", OKTO_PARSE,
                       (long long)i);
        errno = ENOMEM;
        return false;
    }
    // A name of exactly OVRA_MAX_NAME bytes is refused too, because the fixed array needs one more
    // byte for the terminator written below.
    if (name.size() >= OVRA_MAX_NAME) {
        OVRA_LOG_ERROR("%s: tensor name %lli is too long: %zu >= %d\n", OKTO_PARSE, (long long)i, name.size(),
                       OVRA_MAX_NAME);
        return false;
    }
    memcpy(info.t.name, name.data(), name.size());
    info.t.name[name.size()] = '\0';
    if (!names.insert(name).second) {
        OVRA_LOG_ERROR("%s: duplicate tensor name '%s' for tensor %lli\n", OKTO_PARSE, name.c_str(), (long long)i);
        return false;
    }

    uint32_t n_dims = 0;
    const bool ok_dims = okto_read(r, n_dims);
    if (n_dims > OVRA_MAX_DIMS) {
        OVRA_LOG_ERROR("%s: tensor '%s' has invalid number of dimensions: %u > %u\n", OKTO_PARSE, name.c_str(),
                       n_dims, (unsigned)OVRA_MAX_DIMS);
        return false;
    }
    if (!ok_dims) return false;

    int64_t* ne = info.t.ne;
    for (uint32_t j = 0; j < OVRA_MAX_DIMS; ++j) {
        // Dimensions the file does not give count as 1, so a (5, 3) tensor is held as 5, 3, 1 and
        // so on. Products and strides can then run over the full array. An extent of 0 is
        // accepted, a negative one is not.
        ne[j] = 1;
        if (j < n_dims) {
            if (!okto_read(r, ne[j])) return false;
            if (ne[j] < 0) {
                OVRA_LOG_ERROR("%s: tensor '%s' dimension %u has invalid number of elements: %lli < 0\n",
                               OKTO_PARSE, name.c_str(), j, (long long)ne[j]);
                return false;
            }
        }
    }

    int64_t nelements = ne[0];
    for (int j = 1; j < OVRA_MAX_DIMS; ++j) {
        // Tests by division before multiplying, since signed overflow is undefined. With 2^62
        // elements so far and an extent of 2, INT64_MAX / 2 is 2^62 - 1, which is smaller, so the
        // shape is refused. Extents of 0 and 1 cannot enlarge the product, and skipping 0 avoids
        // dividing by it.
        if (ne[j] > 1 && INT64_MAX / ne[j] < nelements) {
            OVRA_LOG_ERROR("%s: incorrect shape for a tensor '%s' may cause overflow errors: (%lli, %lli, %lli, "
                           "%lli) is >= INT64_MAX (%lli)\n",
                           OKTO_PARSE, name.c_str(), (long long)ne[0], (long long)ne[1], (long long)ne[2],
                           (long long)ne[3], (long long)INT64_MAX);
            return false;
        }
        nelements *= ne[j];
    }

    int32_t type = -1;
    if (!okto_read(r, type)) return false;
    // The cast turns a negative type into a large unsigned number, -1 into 4294967295, so one
    // comparison covers both ends of the range.
    if ((uint32_t)type >= OVRA_TYPE_COUNT) {
        OVRA_LOG_ERROR("%s: tensor '%s' has invalid ovra type %d. should be in [0, %d)\n", OKTO_PARSE,
                       name.c_str(), type, (int)OVRA_TYPE_COUNT);
        return false;
    }
    info.t.type = (ovra_type)type;

    const int64_t blck_size = ovra_blck_size(info.t.type);
    const size_t type_size = ovra_type_size(info.t.type);
    // A row must consist of whole blocks: 100 elements with a block size of 32 leave 4 over and
    // are refused. The zero test comes first to protect the modulo and the divisions below.
    if (blck_size == 0 || ne[0] % blck_size != 0) {
        OVRA_LOG_ERROR("%s: tensor '%s' of type %d (%s) has %lld elements per row, not a multiple of block size "
                       "(%lld)\n",
                       OKTO_PARSE, name.c_str(), type, ovra_type_name(info.t.type), (long long)ne[0],
                       (long long)blck_size);
        return false;
    }
    // The byte size is the number of blocks times type_size. Dividing the limit instead of
    // multiplying finds an excess without wrapping.
    if ((uint64_t)(nelements / blck_size) > SIZE_MAX / type_size) {
        OVRA_LOG_ERROR("%s: tensor '%s' with shape (%lli, %lli, %lli, %lli) has a size in bytes > %zu\n",
                       OKTO_PARSE, name.c_str(), (long long)ne[0], (long long)ne[1], (long long)ne[2],
                       (long long)ne[3], (size_t)SIZE_MAX);
        return false;
    }

    size_t* nb = info.t.nb;
    // nb[j] is the distance in bytes between neighbours along dimension j, and dimension 0 steps
    // by blocks. With 32 elements per block, 18 bytes per block and shape (64, 10), nb[0] is 18,
    // nb[1] is 36 and nb[2] is 360.
    nb[0] = type_size;
    nb[1] = nb[0] * (size_t)(ne[0] / blck_size);
    for (int j = 2; j < OVRA_MAX_DIMS; ++j) nb[j] = nb[j - 1] * (size_t)ne[j - 1];

    const bool ok_offset = okto_read(r, info.offset);
    // The record is appended even if reading its offset failed. The false result then makes
    // okto_parse discard the whole context, so the entry is not seen by anyone.
    ctx.info.push_back(info);
    return ok_offset;
}

// Checks that the data of the tensors follow one another in info order and sums their sizes.
static bool okto_parse_layout(okto_context& ctx) {
    ctx.size = 0;
    for (const okto_tensor_info& ti : ctx.info) {
        // Offsets count from the start of the data section and must equal the padded sum so far,
        // which rules out gaps, overlaps and reordering. With alignment 32, tensors of 100 and 40
        // bytes need offsets 0 and 128, and ctx.size ends at 192.
        if (ti.offset != ctx.size) {
            OVRA_LOG_ERROR("%s: tensor '%s' has offset %llu, expected %zu\n", OKTO_PARSE, ti.t.name,
                           (unsigned long long)ti.offset, ctx.size);
            OVRA_LOG_ERROR("%s: failed to read tensor data\n", OKTO_PARSE);
            return false;
        }
        const size_t size = ovra_nbytes(&ti.t);
        if (size > SIZE_MAX - ctx.alignment + 1) { // above 2^64 - alignment the rounding wraps
            OVRA_LOG_ERROR("%s: tensor '%s' size %zu overflows after padding (alignment %zu)\n", OKTO_PARSE,
                           ti.t.name, size, ctx.alignment);
            return false;
        }
        // Rounds up to a multiple of the alignment: (100 + 31) / 32 * 32 is 128.
        const size_t padded = (size + ctx.alignment - 1) / ctx.alignment * ctx.alignment;
        if (ctx.size > SIZE_MAX - padded) {
            OVRA_LOG_ERROR("%s: tensor '%s' size overflow, cannot accumulate size %zu + %zu\n", OKTO_PARSE,
                           ti.t.name, ctx.size, padded);
            return false;
        }
        // The last tensor's padding is counted as well, so the source has to hold those bytes too
        // when the data is loaded.
        ctx.size += padded;
    }
    return true;
}

// The tensor context's own element-count check is strict, so a shape right at
// the limit passes the reader but would end the process there.
static bool okto_tensor_creatable(const ovra_tensor& t) {
    int64_t n = t.ne[0];
    for (int j = 1; j < OVRA_MAX_DIMS; ++j) {
        if (t.ne[j] > 1) {
            // Stricter by one step than the check in okto_parse_tensor_info. For shape (1,
            // INT64_MAX) the quotient is 1 and n is 1: the reader's test lets that pass, but 1 > 1
            // is false here.
            if (!(INT64_MAX / t.ne[j] > n)) return false;
            n *= t.ne[j];
        }
    }
    return true;
}

// Builds an ovra context and hands it out through params.ctx, which must not be null. With
// no_alloc it gets bare tensor headers. Otherwise one blob tensor holds the whole data section and
// the named tensors point into it.
static bool okto_create_tensors(okto_reader& r, okto_context& ctx, okto_init_params params) {
    const size_t n_tensors = ctx.info.size();
    const size_t overhead = ovra_tensor_overhead();

    // Declared data that the source does not hold fails here, before any of it is allocated.
    if (!params.no_alloc && ctx.size > r.nbytes_remain) {
        OVRA_LOG_ERROR("%s: failed to read tensor data binary blob\n", OKTO_PARSE);
        *params.ctx = nullptr;
        return false;
    }

    size_t mem_size = 0;
    bool overflow = false;
    if (params.no_alloc) {
        overflow = n_tensors > SIZE_MAX / overhead;
        if (!overflow) mem_size = n_tensors * overhead;
    } else {
        // One header more than there are tensors is needed, for the blob. Three tensors with 192
        // bytes of data take 4 * overhead + 192. Each addition and multiplication is tested before
        // it is done, including the + 1.
        overflow = n_tensors == SIZE_MAX || n_tensors + 1 > SIZE_MAX / overhead;
        if (!overflow) {
            mem_size = (n_tensors + 1) * overhead;
            overflow = mem_size > SIZE_MAX - ctx.size;
            if (!overflow) mem_size += ctx.size;
        }
    }
    if (overflow) {
        OVRA_LOG_ERROR("%s: memory size overflow while allocating ovra context\n", OKTO_PARSE);
        return false;
    }

    ovra_init_params ip = {mem_size, nullptr, params.no_alloc};
    ovra_context* ctx_data = ovra_init(ip);
    *params.ctx = ctx_data;
    if (ctx_data == nullptr) {
        OVRA_LOG_ERROR("%s: failed to initialize ovra context for storing tensors\n", OKTO_PARSE);
        errno = ENOMEM;
        return false;
    }

    // Common exit once the ovra context exists: it frees that context and clears the caller's
    // pointer, which would otherwise dangle. The okto_context is freed by its owner in okto_parse.
    // fmt must hold exactly one %s, for OKTO_PARSE.
    auto fail = [&](const char* fmt) {
        OVRA_LOG_ERROR(fmt, OKTO_PARSE);
        ovra_free(ctx_data);
        *params.ctx = nullptr;
        return false;
    };

    ovra_tensor* blob = nullptr;
    if (!params.no_alloc) {
        // Has to be created before no_alloc is switched on below, because this is the one tensor
        // that needs storage of its own.
        blob = ovra_new_tensor_1d(ctx_data, OVRA_TYPE_I8, (int64_t)ctx.size);
        if (blob == nullptr) return fail("%s: failed to read tensor data binary blob\n");
        ovra_set_name(blob, "OKTO tensor data binary blob");
        if (ctx.size > r.nbytes_remain || okto_read_raw(r, blob->data, ctx.size) != ctx.size) {
            // Cleans up by hand instead of through fail, since the message depends on whether the
            // source reported an error or just ended early.
            okto_read_failed(r, "the tensor data", "tensor data binary blob");
            ovra_free(ctx_data);
            *params.ctx = nullptr;
            return false;
        }
        // Points into memory of the ovra context, so it is valid only as long as that context is.
        ctx.data = blob->data;
    }

    // From here new tensors get a header and no storage. The memory was sized for one copy of the
    // data, which the blob already holds. The caller's setting is put back after the loop.
    ovra_set_no_alloc(ctx_data, true);
    for (const okto_tensor_info& ti : ctx.info) {
        if (!okto_tensor_creatable(ti.t)) return fail("%s: failed to create tensors\n");
        ovra_tensor* cur = ovra_new_tensor(ctx_data, ti.t.type, OVRA_MAX_DIMS, ti.t.ne);
        if (cur == nullptr) return fail("%s: failed to create tensors\n");
        ovra_set_name(cur, ti.t.name);
        // Tensors share the blob's memory instead of copying it. okto_parse_layout has already
        // shown that the offset and the padded size lie within ctx.size.
        if (!params.no_alloc) cur->data = static_cast<char*>(ctx.data) + ti.offset;
    }
    ovra_set_no_alloc(ctx_data, params.no_alloc);
    return true;
}

static okto_context* okto_parse(okto_reader& r, okto_init_params params) {
    // Owned by the smart pointer until release, so each early return below frees whatever was
    // parsed so far.
    okto_context_ptr ctx(new okto_context);
    ctx->version = OKTO_VERSION_MAX;
    ctx->alignment = OKTO_DEFAULT_ALIGNMENT;
    ctx->offset = 0;
    ctx->size = 0;
    ctx->data = nullptr;

    int64_t n_tensors = 0;
    int64_t n_kv = 0;
    if (!okto_parse_header(r, *ctx, n_tensors, n_kv)) return nullptr;

    {
        std::unordered_set<std::string> keys;
        for (int64_t i = 0; i < n_kv; ++i) {
            // The step may already have logged a specific cause, such as a duplicate key. The line
            // added here gives the pair's number if the source itself failed, and a general
            // message otherwise.
            if (!okto_parse_kv_pair(r, *ctx, keys, i)) {
                const std::string step = "key-value pair " + std::to_string(i);
                okto_read_failed(r, step.c_str(), "key-value pairs");
                return nullptr;
            }
        }
        OVRA_ASSERT(int64_t(ctx->kv.size()) == n_kv);
    }

    if (!okto_parse_alignment(*ctx)) return nullptr;

    {
        std::unordered_set<std::string> names;
        for (int64_t i = 0; i < n_tensors; ++i) {
            if (!okto_parse_tensor_info(r, *ctx, names, i)) {
                const std::string step = "tensor info " + std::to_string(i);
                okto_read_failed(r, step.c_str(), "tensor info");
                return nullptr;
            }
        }
        OVRA_ASSERT(int64_t(ctx->info.size()) == n_tensors);
    }

    // Without tensors there is no data section to reach, so a file may end right after its
    // key-value pairs with no padding. The offset then stays unrounded.
    if (n_tensors > 0) {
        const uint64_t alignment = ctx->alignment;
        // Rounds relative to base, where the file starts within the source, and not from position
        // 0. With base 10, offset 110 and alignment 32, the 100 bytes read round up to 128 and the
        // data begins at 138.
        const uint64_t aligned = r.base + (r.offset - r.base + alignment - 1) / alignment * alignment;
        // The first test catches a sum that wrapped, the second padding that would run past the
        // end of the source.
        if (aligned < r.offset || aligned - r.offset > r.nbytes_remain) {
            OVRA_LOG_ERROR("%s: failed to seek to beginning of data section\n", OKTO_PARSE);
            return nullptr;
        }
        r.nbytes_remain -= aligned - r.offset;
        // Skips the padding without reading it. The callback is given an absolute offset on each
        // call, so okto_file_read seeks when it sees the jump.
        r.offset = aligned;
    }
    ctx->offset = (size_t)r.offset;

    if (!okto_parse_layout(*ctx)) return nullptr;

    // A caller that passes no ctx wants the description alone: the data section is checked for
    // layout but not read, and ctx->data stays null.
    if (params.ctx == nullptr) return ctx.release();
    if (!okto_create_tensors(r, *ctx, params)) return nullptr;
    return ctx.release();
}

okto_context* okto_init_from_reader(okto_reader* reader, okto_init_params params) {
    if (reader == nullptr) return nullptr;
    // Cleared so that an error left from earlier use of the same reader is not reported as the
    // cause of a failure in this parse.
    reader->error = 0;
    // The sizes that can be asked of the allocator are caught where they are read;
    // this only keeps a last, unforeseen exhaustion from crossing the C interface.
    try {
        return okto_parse(*reader, params);
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: out of memory while reading the file\n", OKTO_PARSE);
        errno = ENOMEM;
        return nullptr;
    }
}

// ---- file sources ----

size_t okto_file_read(void* source, void* dst, uint64_t offset, size_t len) {
    OVRA_ASSERT(len > 0);
    okto_file_source* src = static_cast<okto_file_source*>(source);
    // The source remembers where the stream stands, so consecutive reads need no seek. This holds
    // only if nobody else moves the FILE in the meantime.
    if (offset != src->offset) {
        // The seek function takes a signed 64-bit offset, so a larger value would turn negative in
        // the cast.
        if (offset > (uint64_t)INT64_MAX) {
            errno = EINVAL;
            return 0;
        }
        if (ovra_plat_fseek64(src->file, (int64_t)offset, SEEK_SET) != 0) {
            // A failure must leave errno nonzero: okto_read_raw stores it as the reader's error,
            // and 0 there means that the source simply ended.
            if (errno == 0) errno = EIO;
            return 0;
        }
        src->offset = offset;
    }
    const size_t got = ovra_plat_fread(dst, 1, len, src->file);
    // Advances by what really arrived, so the recorded position still matches the stream after a
    // short read.
    src->offset += got;
    if (got < len) {
        // Only the end of the file is no error: a read that stops short of it
        // failed, with or without errno and the error flag (a C runtime may
        // set neither for a stream not open for reading).
        if (feof(src->file) && !ferror(src->file)) {
            errno = 0;
        } else if (errno == 0) {
            errno = EIO;
        }
    }
    return got;
}

// Reads a model that starts at the stream's current position, which need not be the start of the
// file. The stream must be seekable, and it stays open, since closing it is left to the caller.
okto_context* okto_init_from_file_impl(FILE* file, okto_init_params params) {
    if (file == nullptr) return nullptr;
    // Each step of measuring the size says its own failure: a file that cannot
    // be measured is no file too short.
    auto failed = [](const char* step) {
        // Saved before logging and restored after it. EIO stands in when the failed call set no
        // errno, so the caller does not see a failure with errno 0.
        const int err = errno != 0 ? errno : EIO;
        OVRA_LOG_ERROR("%s: measuring the file's size failed at %s: %s\n", "okto_init_from_file", step,
                       strerror(err));
        errno = err;
        return nullptr;
    };
    errno = 0;
    const int64_t start = ovra_plat_ftell64(file);
    if (start < 0) return failed("its position");
    // errno is reset ahead of each step so that the lambda above reports that step's own reason
    // and not a leftover.
    errno = 0;
    if (ovra_plat_fseek64(file, 0, SEEK_END) != 0) return failed("the seek to its end");
    errno = 0;
    const int64_t end = ovra_plat_ftell64(file);
    if (end < 0) return failed("its end");
    errno = 0;
    if (ovra_plat_fseek64(file, start, SEEK_SET) != 0) return failed("the seek back");
    // A position beyond the end gives size 0 instead of a wrapped difference, and the parse then
    // fails at the magic.
    const uint64_t size = end >= start ? (uint64_t)(end - start) : 0;

    okto_file_source source = {file, (uint64_t)start};
    // SIZE_MAX as the chunk size sends each read to the callback in one piece. For a stream at
    // position 100 of a 1100-byte file, reading starts at 100, alignment is counted from 100, and
    // 1000 bytes may be read. The reader points at the local source, so neither may outlive this
    // call.
    okto_reader reader = {okto_file_read, &source, SIZE_MAX, (uint64_t)start, (uint64_t)start, size, 0};
    return okto_init_from_reader(&reader, params);
}

okto_context* okto_init_from_file(const char* fname, okto_init_params params) {
    bool not_regular = false;
    FILE* file = ovra_plat_fopen_regular(fname, &not_regular);
    if (file == nullptr) {
        // Taken before logging, which may overwrite it.
        const int err = errno;
        // The system's own reason: on Windows a file another process holds
        // has no errno of its own.
        OVRA_LOG_ERROR("%s: failed to open OKTO file '%s' (%s)\n", "okto_init_from_file", fname,
                       not_regular ? "not a regular file" : ovra_plat_last_error_text());
        errno = err;
        return nullptr;
    }
    okto_context* result = okto_init_from_file_impl(file, params);
    const int err = errno;  // closing must not hide why parsing failed
    fclose(file);
    // errno is put back only on failure. After a success its value carries no meaning for the
    // caller.
    if (result == nullptr) errno = err;
    return result;
}

// Null is accepted, as delete ignores it. Names, strings and array pointers obtained from the
// accessors end with the context.
void okto_free(okto_context* ctx) { delete ctx; }

// ---- accessors ----

int64_t okto_get_n_kv(const okto_context* ctx) { return (int64_t)ctx->kv.size(); }

int64_t okto_get_n_tensors(const okto_context* ctx) { return (int64_t)ctx->info.size(); }

uint32_t okto_get_version(const okto_context* ctx) { return ctx->version; }

// Scans the records in file order, so a lookup costs time in proportion to their number. Code that
// reads one key several times should keep the id. -1 means absent and must be tested, because the
// other accessors assert on it.
int64_t okto_find_key(const okto_context* ctx, const char* key) {
    const int64_t n = okto_get_n_kv(ctx);
    for (int64_t i = 0; i < n; ++i) {
        if (strcmp(key, okto_get_key(ctx, i)) == 0) return i;
    }
    return -1;
}

int64_t okto_find_tensor(const okto_context* ctx, const char* name) {
    const int64_t n = okto_get_n_tensors(ctx);
    for (int64_t i = 0; i < n; ++i) {
        if (strcmp(name, okto_get_tensor_name(ctx, i)) == 0) return i;
    }
    return -1;
}

const char* okto_get_key(const okto_context* ctx, int64_t key_id) {
    OVRA_ASSERT(key_id >= 0 && key_id < okto_get_n_kv(ctx));
    return ctx->kv[key_id].key.c_str();
}

// Reports OKTO_TYPE_ARRAY for an array, whose element type comes from okto_get_arr_type. Callers
// check this before a typed getter, which asserts on a mismatch.
okto_type okto_get_kv_type(const okto_context* ctx, int64_t key_id) {
    OVRA_ASSERT(key_id >= 0 && key_id < okto_get_n_kv(ctx));
    return ctx->kv[key_id].is_array ? OKTO_TYPE_ARRAY : ctx->kv[key_id].get_type();
}

okto_type okto_get_arr_type(const okto_context* ctx, int64_t key_id) {
    OVRA_ASSERT(key_id >= 0 && key_id < okto_get_n_kv(ctx));
    OVRA_ASSERT(ctx->kv[key_id].is_array);
    return ctx->kv[key_id].get_type();
}

// Does not insist on an array: a scalar gives 1. Strings are answered from data_string first,
// because their type size of 0 cannot be divided by.
size_t okto_get_arr_n(const okto_context* ctx, int64_t key_id) {
    OVRA_ASSERT(key_id >= 0 && key_id < okto_get_n_kv(ctx));
    if (ctx->kv[key_id].type == OKTO_TYPE_STRING) return ctx->kv[key_id].data_string.size();
    const size_t type_size = okto_type_size(ctx->kv[key_id].type);
    OVRA_ASSERT(ctx->kv[key_id].data.size() % type_size == 0);
    return ctx->kv[key_id].data.size() / type_size;
}

// The elements lie packed in host byte order, with bools as one byte each. Strings are refused
// since their data is empty, and okto_get_arr_str serves them one at a time. For an empty array
// the pointer may be null and must not be read.
const void* okto_get_arr_data(const okto_context* ctx, int64_t key_id) {
    OVRA_ASSERT(key_id >= 0 && key_id < okto_get_n_kv(ctx));
    OVRA_ASSERT(ctx->kv[key_id].get_type() != OKTO_TYPE_STRING);
    return ctx->kv[key_id].data.data();
}

const char* okto_get_arr_str(const okto_context* ctx, int64_t key_id, size_t i) {
    OVRA_ASSERT(key_id >= 0 && key_id < okto_get_n_kv(ctx));
    OVRA_ASSERT(ctx->kv[key_id].get_type() == OKTO_TYPE_STRING);
    OVRA_ASSERT(i < ctx->kv[key_id].data_string.size());
    return ctx->kv[key_id].data_string[i].c_str();
}

// The typed getters below go through here. The test is on the count and not on is_array, so an
// array of one element can be read as a scalar, while an empty or longer one fails the assertion.
template <typename T> static const T& okto_get_val(const okto_context* ctx, int64_t key_id) {
    OVRA_ASSERT(key_id >= 0 && key_id < okto_get_n_kv(ctx));
    OVRA_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<T>(0);
}

bool okto_get_val_bool(const okto_context* ctx, int64_t key_id) { return okto_get_val<bool>(ctx, key_id); }
uint16_t okto_get_val_u16(const okto_context* ctx, int64_t key_id) { return okto_get_val<uint16_t>(ctx, key_id); }
int32_t okto_get_val_i32(const okto_context* ctx, int64_t key_id) { return okto_get_val<int32_t>(ctx, key_id); }
uint32_t okto_get_val_u32(const okto_context* ctx, int64_t key_id) { return okto_get_val<uint32_t>(ctx, key_id); }
float okto_get_val_f32(const okto_context* ctx, int64_t key_id) { return okto_get_val<float>(ctx, key_id); }

const char* okto_get_val_str(const okto_context* ctx, int64_t key_id) {
    return okto_get_val<std::string>(ctx, key_id).c_str();
}

// Gives no hint of the width, so the caller has to take the type from okto_get_kv_type before
// reading through the pointer.
const void* okto_get_val_data(const okto_context* ctx, int64_t key_id) {
    OVRA_ASSERT(key_id >= 0 && key_id < okto_get_n_kv(ctx));
    OVRA_ASSERT(ctx->kv[key_id].get_ne() == 1);
    OVRA_ASSERT(ctx->kv[key_id].get_type() != OKTO_TYPE_STRING);
    return ctx->kv[key_id].data.data();
}

// Position of the data section in the source, base included. A tensor's bytes are found at this
// value plus okto_get_tensor_offset, for example 256 + 128 = 384.
size_t okto_get_data_offset(const okto_context* ctx) { return ctx->offset; }

const char* okto_get_tensor_name(const okto_context* ctx, int64_t tensor_id) {
    OVRA_ASSERT(tensor_id >= 0 && tensor_id < okto_get_n_tensors(ctx));
    return ctx->info[tensor_id].t.name;
}

uint64_t okto_get_tensor_offset(const okto_context* ctx, int64_t tensor_id) {
    OVRA_ASSERT(tensor_id >= 0 && tensor_id < okto_get_n_tensors(ctx));
    return ctx->info[tensor_id].offset;
}

ovra_type okto_get_tensor_type(const okto_context* ctx, int64_t tensor_id) {
    OVRA_ASSERT(tensor_id >= 0 && tensor_id < okto_get_n_tensors(ctx));
    return ctx->info[tensor_id].t.type;
}

// The size without padding: a 100-byte tensor reports 100 even though the next one starts 128
// bytes after it at alignment 32.
size_t okto_get_tensor_size(const okto_context* ctx, int64_t tensor_id) {
    OVRA_ASSERT(tensor_id >= 0 && tensor_id < okto_get_n_tensors(ctx));
    return ovra_nbytes(&ctx->info[tensor_id].t);
}

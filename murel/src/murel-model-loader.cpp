// Model loader: files, split files and extra shards, the weight index, typed
// metadata getters with overrides, and the summary lines.
#include "murel-model-loader.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace {

// A flag bit above the file type codes in use (the highest is 42), so it can be ORed into a code
// and masked off again without changing it: a guessed 15 is stored as 15 | 1024 = 1039.
constexpr uint32_t FTYPE_GUESSED = 1024;
// A file whose single tensor has this name may stand in for a skipped split or replace the same
// table from a declared file. The comparison is exact, so a renamed table gets neither treatment.
const char* const PLE_TABLE_NAME = "per_layer_token_embd.weight";

const char* override_kind_name(int32_t kind) {
    switch (kind) {
        case MUREL_KV_OVERRIDE_TYPE_INT: return "int";
        case MUREL_KV_OVERRIDE_TYPE_FLOAT: return "float";
        case MUREL_KV_OVERRIDE_TYPE_BOOL: return "bool";
        case MUREL_KV_OVERRIDE_TYPE_STR: return "str";
        default: return "unknown";
    }
}

// Falls back to "unknown" because the result goes straight into %s of log and error formats, which
// need a non-null pointer.
const char* value_type_name(okto_type type) {
    const char* name = okto_type_name(type);
    return name != nullptr ? name : "unknown";
}

// ---- split file names ----

// "prefix-NNNNN-of-MMMMM.okto" for split number idx (from 0); empty when it does not fit.
std::string split_path(const std::string& prefix, int idx, int count) {
    // File names count from 1 while idx counts from 0: split 0 of 3 becomes
    // "prefix-00001-of-00003.okto". The same format is repeated in split_prefix, and the two must
    // stay identical for a prefix taken from one split to lead to the others.
    return murel_format("%s-%05d-of-%05d.okto", prefix.c_str(), idx + 1, count);
}

// The part of `path` before the split postfix of number idx, or empty when it has none.
std::string split_prefix(const std::string& path, int idx, int count) {
    const std::string postfix = murel_format("-%05d-of-%05d.okto", idx + 1, count);
    // The >= also refuses a path that consists of the postfix alone, since its prefix would be
    // empty and callers read an empty result as "no match". The size test has to come first, or
    // the subtraction in the compare would wrap. With idx 0 and count 3, "m-00001-of-00003.okto"
    // gives "m".
    if (postfix.size() >= path.size() || path.compare(path.size() - postfix.size(), postfix.size(), postfix) != 0) {
        return "";
    }
    return path.substr(0, path.size() - postfix.size());
}

// Rebuilds the whole set from the name of one member. The directory is part of the prefix, so the
// derived splits are expected next to the given file. A name that doesn't carry exactly this idx
// and count is an error, not a set of one.
std::vector<std::string> split_paths_from_path(const std::string& path, int idx, int count) {
    const std::string prefix = split_prefix(path, idx, count);
    if (prefix.empty()) throw std::runtime_error(murel_format("invalid split file name: %s", path.c_str()));
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(split_path(prefix, i, count));
    return paths;
}

std::string file_name_of(const std::string& path) {
    // Accepts both separators on every platform, so "a/b\\m.okto" gives "m.okto". A path without a
    // separator is returned whole.
    const size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool is_ple_only_file(const okto_context* meta) {
    // The count is tested first, so index 0 exists when the name is read. A file that holds the
    // table together with other tensors doesn't qualify, because skipping it would lose those
    // others.
    return okto_get_n_tensors(meta) == 1 && strcmp(okto_get_tensor_name(meta, 0), PLE_TABLE_NAME) == 0;
}

// Only decides whether the log line for an extra shard mentions its numbering. The values behind
// these keys are not read for extra shards.
bool has_split_keys(const okto_context* meta) {
    return okto_find_key(meta, "split.no") >= 0 || okto_find_key(meta, "split.count") >= 0 ||
           okto_find_key(meta, "split.tensors.count") >= 0;
}

// ---- file types ----

int32_t file_type_of(ovra_type type, bool* known) {
    *known = true;
    // These codes have to agree with the switch in murel_file_type_name. A tensor type doesn't
    // tell the Small, Medium and Large mixes apart, so Q3_K, Q4_K and Q5_K map to the Medium codes
    // 12, 15 and 17. The default also returns 0, which is the code of F32, so callers must look at
    // known before they use the result.
    switch (type) {
        case OVRA_TYPE_F32: return 0;
        case OVRA_TYPE_F16: return 1;
        case OVRA_TYPE_Q4_0: return 2;
        case OVRA_TYPE_Q4_1: return 3;
        case OVRA_TYPE_Q5_0: return 8;
        case OVRA_TYPE_Q5_1: return 9;
        case OVRA_TYPE_Q8_0: return 7;
        case OVRA_TYPE_Q2_K: return 10;
        case OVRA_TYPE_Q3_K: return 12;
        case OVRA_TYPE_Q4_K: return 15;
        case OVRA_TYPE_Q5_K: return 17;
        case OVRA_TYPE_Q6_K: return 18;
        case OVRA_TYPE_IQ2_XXS: return 19;
        case OVRA_TYPE_IQ2_XS: return 20;
        case OVRA_TYPE_IQ3_XXS: return 23;
        case OVRA_TYPE_IQ1_S: return 24;
        case OVRA_TYPE_IQ4_NL: return 25;
        case OVRA_TYPE_IQ3_S: return 26;
        case OVRA_TYPE_IQ2_S: return 28;
        case OVRA_TYPE_IQ4_XS: return 30;
        case OVRA_TYPE_IQ1_M: return 31;
        case OVRA_TYPE_BF16: return 32;
        case OVRA_TYPE_TQ1_0: return 36;
        case OVRA_TYPE_TQ2_0: return 37;
        case OVRA_TYPE_NVFP4: return 39;
        case OVRA_TYPE_Q1_0: return 40;
        case OVRA_TYPE_Q2_0: return 41;
        case OVRA_TYPE_F8_E4M3: return 42;
        default: *known = false; return 0;
    }
}

// ---- typed metadata access ----

template <typename T> struct getter_type;
// Each specialization pairs the one stored type a scalar getter accepts with the override kind
// that may replace it. The primary template has no definition, so get_scalar with any other target
// type fails to compile. A new scalar type needs an entry here and a branch in read_value;
// store_override treats whatever it doesn't list as an integer.
template <> struct getter_type<uint16_t> {
    static constexpr okto_type type = OKTO_TYPE_UINT16;
    static constexpr murel_metadata_override_kind kind = MUREL_KV_OVERRIDE_TYPE_INT;
};
template <> struct getter_type<int32_t> {
    static constexpr okto_type type = OKTO_TYPE_INT32;
    static constexpr murel_metadata_override_kind kind = MUREL_KV_OVERRIDE_TYPE_INT;
};
template <> struct getter_type<uint32_t> {
    static constexpr okto_type type = OKTO_TYPE_UINT32;
    static constexpr murel_metadata_override_kind kind = MUREL_KV_OVERRIDE_TYPE_INT;
};
template <> struct getter_type<float> {
    static constexpr okto_type type = OKTO_TYPE_FLOAT32;
    static constexpr murel_metadata_override_kind kind = MUREL_KV_OVERRIDE_TYPE_FLOAT;
};
template <> struct getter_type<bool> {
    static constexpr okto_type type = OKTO_TYPE_BOOL;
    static constexpr murel_metadata_override_kind kind = MUREL_KV_OVERRIDE_TYPE_BOOL;
};
template <> struct getter_type<std::string> {
    static constexpr okto_type type = OKTO_TYPE_STRING;
    static constexpr murel_metadata_override_kind kind = MUREL_KV_OVERRIDE_TYPE_STR;
};

// The caller must have matched the override's kind to T first, because only the value field for
// that kind is read here. The three integer targets share the 64-bit field and narrow it by a
// cast: -1 stored into a uint32_t gives 4294967295.
template <typename T> void store_override(const murel_metadata_override& o, T& target) {
    if constexpr (std::is_same<T, std::string>::value) {
        // strnlen bounds the read by the size of the field, so text that fills it without a
        // terminating zero is still read correctly.
        target = std::string(o.val_str, strnlen(o.val_str, sizeof(o.val_str)));
    } else if constexpr (std::is_same<T, bool>::value) {
        target = o.val_bool;
    } else if constexpr (std::is_same<T, float>::value) {
        target = static_cast<float>(o.val_f64);
    } else {
        target = static_cast<T>(o.val_i64);
    }
}

// Does no type check of its own. get_scalar compares the stored type with getter_type<T>::type
// before the call, and the branches here must follow that same pairing.
template <typename T> T read_value(const okto_context* ctx, int64_t kid) {
    if constexpr (std::is_same<T, std::string>::value) return okto_get_val_str(ctx, kid);
    else if constexpr (std::is_same<T, bool>::value) return okto_get_val_bool(ctx, kid);
    else if constexpr (std::is_same<T, float>::value) return okto_get_val_f32(ctx, kid);
    else if constexpr (std::is_same<T, uint16_t>::value) return okto_get_val_u16(ctx, kid);
    else if constexpr (std::is_same<T, int32_t>::value) return okto_get_val_i32(ctx, kid);
    else return okto_get_val_u32(ctx, kid);
}

// Element types an array target accepts, and which refusals are "wrong element type".
struct array_rule {
    // An element type found here is later decoded by element_as, so adding one also means checking
    // that its switch reads that type with the right width.
    std::vector<okto_type> accepted;
    bool bool_is_wrong_element;  // bool refused as a wrong element type, not as "not an array of"
};

[[noreturn]] void refuse_elements(const std::string& key, okto_type elem, const array_rule& rule) {
    // Chooses between two messages, and throws in both cases. For example, a bool array read as a
    // float list is reported as a wrong element type, while a bool array read as an int32 list
    // gets the "is not a ... array" text because its rule leaves the flag false.
    const bool listed = elem == OKTO_TYPE_UINT32 || elem == OKTO_TYPE_INT32 || elem == OKTO_TYPE_FLOAT32 ||
                        elem == OKTO_TYPE_STRING || elem == OKTO_TYPE_UINT64 ||
                        (elem == OKTO_TYPE_BOOL && rule.bool_is_wrong_element);
    if (listed) {
        throw std::runtime_error(
            murel_format("%s has wrong array element type %s", key.c_str(), value_type_name(elem)));
    }
    throw std::runtime_error(murel_format("%s is not a string/float32/uint32/int32/uint64 array", key.c_str()));
}

// Element j of a numeric array as the target type: bool as 0/1, 32-bit integers bit for bit.
template <typename T> T element_as(okto_type elem, const void* data, size_t j) {
    // Relies on check_elements having run. The default branch reads sizeof(T) bytes per element,
    // which is right only because the rules let nothing but float32 into float and uint64 into
    // uint64_t get that far.
    switch (elem) {
        // Bool elements take one byte each, and any nonzero byte counts as 1, so a stored 2 still
        // reads as 1.
        case OKTO_TYPE_BOOL: return static_cast<T>(static_cast<const int8_t*>(data)[j] != 0);
        case OKTO_TYPE_UINT32:
        case OKTO_TYPE_INT32: {
            // memcpy avoids any assumption about the alignment of the data and moves the bits
            // without a value conversion. A stored uint32 of 4294967295 read as int32_t gives -1,
            // and an int32 of -1 read as uint32_t gives 4294967295.
            uint32_t bits;
            memcpy(&bits, static_cast<const uint8_t*>(data) + 4 * j, 4);
            if constexpr (std::is_same<T, int32_t>::value) {
                int32_t v;
                memcpy(&v, &bits, 4);
                return v;
            } else {
                return static_cast<T>(bits);
            }
        }
        default: {
            T v;
            memcpy(&v, static_cast<const uint8_t*>(data) + sizeof(T) * j, sizeof(T));
            return v;
        }
    }
}

// fixed tells the std::array getters from the std::vector getters. It matters in two places: fixed
// integer targets also take bool arrays, as 0/1, and a bool array refused for a uint64_t target
// gets a different message.
template <typename T> array_rule rule_for(bool fixed) {
    if constexpr (std::is_same<T, std::string>::value) {
        return {{OKTO_TYPE_STRING}, false};
    } else if constexpr (std::is_same<T, float>::value) {
        return {{OKTO_TYPE_FLOAT32}, true};
    } else if constexpr (std::is_same<T, uint64_t>::value) {
        return {{OKTO_TYPE_UINT64}, fixed};
    } else {
        if (fixed) return {{OKTO_TYPE_UINT32, OKTO_TYPE_INT32, OKTO_TYPE_BOOL}, false};
        return {{OKTO_TYPE_UINT32, OKTO_TYPE_INT32}, false};
    }
}

// Finds an array key; false (or a failure when required) when it is missing or not an array.
bool find_array(const okto_context* meta, const std::string& key, bool required, int64_t* kid) {
    *kid = okto_find_key(meta, key.c_str());
    // A key that exists but holds a scalar is treated like a missing one, so with required false
    // the caller gets false and no error. kid is written in every case, but is usable as an array
    // index into the metadata only when the result is true.
    if (*kid < 0 || okto_get_kv_type(meta, *kid) != OKTO_TYPE_ARRAY) {
        if (required) throw std::runtime_error(murel_format("array key not found in model: %s", key.c_str()));
        return false;
    }
    return true;
}

// Must run before any element is decoded, since element_as trusts the element type it is given.
void check_elements(const std::string& key, okto_type elem, const array_rule& rule) {
    if (std::find(rule.accepted.begin(), rule.accepted.end(), elem) == rule.accepted.end()) {
        refuse_elements(key, elem, rule);
    }
}

template <typename T> bool get_arr_list(const okto_context* meta, const std::string& key, std::vector<T>& result,
                                        bool required) {
    int64_t kid;
    if (!find_array(meta, key, required, &kid)) return false;
    const okto_type elem = okto_get_arr_type(meta, kid);
    check_elements(key, elem, rule_for<T>(false));
    const size_t n = okto_get_arr_n(meta, kid);
    // Cleared only after the key and the element type have passed, so a false return or a refusal
    // leaves the caller's list as it was. An empty array in the file does succeed, and yields an
    // empty list.
    result.clear();
    result.reserve(n);
    if constexpr (std::is_same<T, std::string>::value) {
        for (size_t j = 0; j < n; ++j) result.emplace_back(okto_get_arr_str(meta, kid, j));
    } else {
        const void* data = okto_get_arr_data(meta, kid);
        for (size_t j = 0; j < n; ++j) result.push_back(element_as<T>(elem, data, j));
    }
    return true;
}

template <typename T, size_t N> bool get_arr_fixed(const okto_context* meta, const std::string& key,
                                                   std::array<T, N>& result, bool required) {
    int64_t kid;
    if (!find_array(meta, key, required, &kid)) return false;
    const okto_type elem = okto_get_arr_type(meta, kid);
    check_elements(key, elem, rule_for<T>(true));
    const size_t n = okto_get_arr_n(meta, kid);
    // Checked before the first write, as result has room for exactly N elements. A shorter array
    // is accepted.
    if (n > N) {
        throw std::runtime_error(murel_format("array length %u for key %s exceeds max %u", static_cast<uint32_t>(n),
                                              key.c_str(), static_cast<uint32_t>(N)));
    }
    const void* data = okto_get_arr_data(meta, kid);
    // Fills only the first n entries. The rest keep what the caller put there, so defaults set
    // beforehand survive: a file array of 2 read into 4 entries changes entries 0 and 1. The
    // actual length is not returned; get_arr_n gives it.
    for (size_t j = 0; j < n; ++j) result[j] = element_as<T>(elem, data, j);
    return true;
}

int layer_of(const std::string& name) {
    // Names outside the "blk.<digits>" pattern get -1 and so sort ahead of layer 0. The size test
    // guards name[4], and compare copes with names shorter than four characters.
    if (name.compare(0, 4, "blk.") != 0 || name.size() < 5 || name[4] < '0' || name[4] > '9') return -1;
    long layer = 0;
    for (size_t i = 4; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        layer = layer * 10 + (name[i] - '0');
        if (layer > INT32_MAX / 10) break;  // far beyond any layer count; the order stays total
    }
    return static_cast<int>(std::min<long>(layer, INT32_MAX));
}

}  // namespace

// ---- names ----

const char* murel_file_version_name(uint32_t version) {
    // The number comes from the header of the first file; a version outside this list is only
    // named "unknown" here, not refused.
    switch (version) {
        case 1: return "OKTO V1 (support until nov 2023)";
        case 2: return "OKTO V2";
        case 3: return "OKTO V3 (latest)";
        default: return "unknown";
    }
}

std::string murel_file_type_name(uint32_t ftype) {
    const char* name = "unknown, may not work";
    // The guess bit is masked off before the lookup and shown as a prefix afterwards, so 1039
    // prints as "(guessed) Q4_K - Medium". The list is wider than what file_type_of can return:
    // codes such as 14 or 16 come only from the metadata or an override.
    switch (ftype & ~FTYPE_GUESSED) {
        case 0: name = "all F32"; break;
        case 1: name = "F16"; break;
        case 2: name = "Q4_0"; break;
        case 3: name = "Q4_1"; break;
        case 7: name = "Q8_0"; break;
        case 8: name = "Q5_0"; break;
        case 9: name = "Q5_1"; break;
        case 10: name = "Q2_K - Medium"; break;
        case 11: name = "Q3_K - Small"; break;
        case 12: name = "Q3_K - Medium"; break;
        case 13: name = "Q3_K - Large"; break;
        case 14: name = "Q4_K - Small"; break;
        case 15: name = "Q4_K - Medium"; break;
        case 16: name = "Q5_K - Small"; break;
        case 17: name = "Q5_K - Medium"; break;
        case 18: name = "Q6_K"; break;
        case 19: name = "IQ2_XXS - 2.0625 bpw"; break;
        case 20: name = "IQ2_XS - 2.3125 bpw"; break;
        case 21: name = "Q2_K - Small"; break;
        case 22: name = "IQ3_XS - 3.3 bpw"; break;
        case 23: name = "IQ3_XXS - 3.0625 bpw"; break;
        case 24: name = "IQ1_S - 1.5625 bpw"; break;
        case 25: name = "IQ4_NL - 4.5 bpw"; break;
        case 26: name = "IQ3_S - 3.4375 bpw"; break;
        case 27: name = "IQ3_S mix - 3.66 bpw"; break;
        case 28: name = "IQ2_S - 2.5 bpw"; break;
        case 29: name = "IQ2_M - 2.7 bpw"; break;
        case 30: name = "IQ4_XS - 4.25 bpw"; break;
        case 31: name = "IQ1_M - 1.75 bpw"; break;
        case 32: name = "BF16"; break;
        case 36: name = "TQ1_0 - 1.69 bpw ternary"; break;
        case 37: name = "TQ2_0 - 2.06 bpw ternary"; break;
        case 38: name = "MXFP4 MoE"; break;
        case 39: name = "NVFP4"; break;
        case 40: name = "Q1_0"; break;
        case 41: name = "Q2_0"; break;
        case 42: name = "F8_E4M3"; break;
        default: break;
    }
    return (ftype & FTYPE_GUESSED) ? std::string("(guessed) ") + name : std::string(name);
}

bool layer_aware_name_less::operator()(const std::string& a, const std::string& b) const {
    // Compares by layer number first, so "blk.2.x" comes before "blk.10.x", which plain string
    // order would reverse. Names with the same number, and all names without one, fall back to
    // string order. Two names are therefore equivalent only when they are identical, which a map
    // key needs.
    const int la = layer_of(a);
    const int lb = layer_of(b);
    if (la != lb) return la < lb;
    return a < b;
}

murel_weight_ref::murel_weight_ref(uint16_t file_index, ovra_tensor* tensor, const okto_context* meta,
                                   uint64_t file_size)
    : file_index(file_index), data_offset(0), tensor(tensor) {
    // Looks the tensor up by name in the metadata of the same file its context came from. Passing
    // another file's metadata would fail here or pick up a wrong offset.
    const int64_t tensor_idx = okto_find_tensor(meta, ovra_get_name(tensor));
    if (tensor_idx < 0) {
        throw std::runtime_error(murel_format("tensor '%s' not found in the model", ovra_get_name(tensor)));
    }
    // The tensor offset is relative to the start of the data section, so both parts are needed for
    // a position in the file. With a file of 1000 bytes, base 200, rel 700 and size 150, rel
    // passes (700 <= 800) but size fails (150 > 100), and the tensor is refused.
    const uint64_t base = okto_get_data_offset(meta);
    const uint64_t rel = okto_get_tensor_offset(meta, tensor_idx);
    const uint64_t size = ovra_nbytes(tensor);
    // Every step is checked: the sum of offsets and size must neither wrap nor pass the end.
    if (base > file_size || rel > file_size - base || size > file_size - base - rel) {
        throw std::runtime_error(murel_format(
            "tensor '%s' data is not within the file bounds, model is corrupted or incomplete",
            ovra_get_name(tensor)));
    }
    // Set only once the bounds have passed, so a constructed reference has a range inside the
    // file. Readers can use data_offset as an absolute position.
    data_offset = base + rel;
}

// ---- construction ----

murel_model_loader::murel_model_loader(const std::string& fname, const std::vector<std::string>& splits,
                                       int32_t load_mode, bool check_tensors, bool no_alloc, bool load_mtp,
                                       const murel_metadata_override* param_overrides_p,
                                       const murel_buft_override_rule* param_tensor_buft_overrides_p) {
    // Construction runs in a fixed order: options and overrides, first file, list of further
    // files, their tensors, count checks, then statistics and the log. Overrides come before the
    // first getter call because the getters consult them, even for the architecture and split
    // keys. A failure at any step throws, so no partly indexed loader is left to use.
    if (const char* env = getenv("MUREL_TRACE")) trace = atoi(env);

    if (param_overrides_p != nullptr) {
        // The array has no length; an entry with an empty key ends it. The caller must supply that
        // entry, even for an empty list.
        for (const murel_metadata_override* p = param_overrides_p; p->key[0] != 0; ++p) {
            kv_overrides.emplace(std::string(p->key, strnlen(p->key, sizeof(p->key))), *p);
        }
    }
    tensor_buft_overrides = param_tensor_buft_overrides_p;
    // The load mode is a single value, so memory mapping and direct I/O are never enabled
    // together. In a mode named in neither test, both stay off.
    mapping_enabled = load_mode == MUREL_LOAD_MODE_AUTO || load_mode == MUREL_LOAD_MODE_MMAP ||
                      load_mode == MUREL_LOAD_MODE_MMAP_MLOCK;
    direct_io_enabled = load_mode == MUREL_LOAD_MODE_DIO;

    ovra_context* ctx = nullptr;
    meta.reset(okto_init_from_file(fname.c_str(), okto_init_params{true, &ctx}));
    if (!meta) throw std::runtime_error(murel_format("%s: failed to load model from %s", __func__, fname.c_str()));
    // The context is taken over only after the metadata check has passed. It is then moved into
    // file_contexts, because weight_index keeps raw pointers to the tensors in it.
    ovra_context_ptr main_ctx(ctx);

    // The architecture has to be read through a key format for an unknown architecture, since the
    // real format depends on the answer. Getters that take a murel_meta_key build their key with
    // key_format, so they must not be called before the next line has set it.
    get_key_str_by_name(murel_meta_key_format(LLM_ARCH_UNKNOWN)(LLM_KV_GENERAL_ARCHITECTURE), arch_text, false);
    key_format = murel_meta_key_format(llm_arch_from_string(arch_text));

    files.push_back(std::make_unique<murel_file>(fname.c_str(), "rb", direct_io_enabled));
    file_contexts.push_back(std::move(main_ctx));
    // index_tensors reads the size from files, so the file has to be pushed before this call. The
    // first file gets index 0 and may not replace anything.
    index_tensors(0, fname, meta.get(), file_contexts.back().get(), false, 1);

    // The file list: the declared splits first, then any extra shards.
    const std::string key_split_no = murel_meta_key_format(LLM_ARCH_UNKNOWN)(LLM_KV_SPLIT_NO);
    const std::string key_split_count = murel_meta_key_format(LLM_ARCH_UNKNOWN)(LLM_KV_SPLIT_COUNT);
    const std::string key_split_tensors = murel_meta_key_format(LLM_ARCH_UNKNOWN)(LLM_KV_SPLIT_TENSORS_COUNT);
    // Stays 0 when the key is absent. Both 0 and 1 mean the model is not a split set, and then
    // whatever else is listed counts as an extra shard.
    uint16_t n_split = 0;
    get_key_u16_by_name(key_split_count, n_split, false);

    std::vector<std::string> paths;
    size_t split_count = 1;
    if (n_split < 2) {
        // paths[0] stands for the first file, which is already indexed, and the loading loop
        // starts at 1. A given list must therefore begin with the entry for fname; its later
        // entries are appended as extra shards.
        paths = splits.empty() ? std::vector<std::string>{fname} : splits;
    } else {
        uint16_t idx = 0;
        get_key_u16_by_name(key_split_no, idx);
        // Only the first split is accepted as the entry point, because the metadata kept for the
        // getters is that of the file opened here.
        if (idx != 0) {
            throw std::runtime_error(murel_format(
                "illegal split file idx: %d (file: %s), model must be loaded with the first split", idx,
                fname.c_str()));
        }
        split_count = n_split;
        // When the first file's name doesn't follow the split pattern, the other names can't be
        // derived from it. The given list must then name the complete set in split order, with no
        // room for extra shards.
        if (!splits.empty() && split_prefix(fname, 0, n_split).empty()) {
            if (splits.size() != n_split) {
                throw std::runtime_error(murel_format("invalid split count, given: %zu splits, but expected %d",
                                                      splits.size(), n_split));
            }
            paths = splits;
        } else {
            // Otherwise the names are derived, and a given path with the same file name replaces
            // the derived one, which allows splits in other directories. With
            // a/m-00001-of-00003.okto and the list b/m-00002-of-00003.okto, x.okto, the result is
            // split 1 from a, split 2 from b, split 3 from a, then x.okto as an extra shard at
            // position 3.
            paths = split_paths_from_path(fname, 0, n_split);
            std::vector<std::string> kept;
            for (const std::string& given : splits) {
                const std::string name = file_name_of(given);
                auto same = std::find_if(paths.begin(), paths.end(),
                                         [&](const std::string& p) { return file_name_of(p) == name; });
                if (same != paths.end()) *same = given;
                else kept.push_back(given);
            }
            paths.insert(paths.end(), kept.begin(), kept.end());
        }
    }
    // File indexes are passed on and stored as uint16_t; a longer list would make them wrap and
    // point at the wrong file.
    if (paths.size() > 65535) throw std::runtime_error("too many model files");

    // A separately given per-layer embedding table may stand in for a missing split.
    bool ple_given_separately = false;
    // Has to run before the main loop, since it decides whether a missing declared split is
    // tolerated. A shard that can't be opened is passed over here, and the main loop then throws
    // for it.
    for (size_t k = split_count; k < paths.size(); ++k) {
        okto_context_ptr shard(okto_init_from_file(paths[k].c_str(), okto_init_params{true, nullptr}));
        if (shard && is_ple_only_file(shard.get())) ple_given_separately = true;
    }

    // Counts tensors in the declared files that were really loaded, starting with the first file.
    // Extra shards and skipped splits are left out, so the count can be held against the declared
    // total below.
    int32_t n_found = static_cast<int32_t>(okto_get_n_tensors(meta.get()));
    // Files get consecutive indexes even when a split is skipped, so an index may differ from the
    // split number: with split 1 skipped, split 2 is stored at index 1. This counter marks where
    // declared files end and extra shards begin in terms of those indexes.
    size_t n_declared_files = 1;
    size_t n_skipped = 0;
    for (size_t k = 1; k < paths.size(); ++k) {
        const std::string& path = paths[k];
        const bool declared = k < split_count;
        if (ple_given_separately && declared) {
            // Probing is limited to declared splits, and only when the table was given separately.
            // Without that, a missing split goes on to the normal open and fails there. The
            // assumption made here about its content is verified after the loop by tensor counts.
            FILE* probe = ovra_fopen(path.c_str(), "rb");
            if (probe == nullptr) {
                MUREL_LOG_INFO("%s: OKTO split %s not found, assuming it only holds the per-layer embedding table\n",
                               __func__, path.c_str());
                ++n_skipped;
                continue;
            }
            fclose(probe);
        }
        ovra_context* split_ctx_raw = nullptr;
        // The metadata lives only for this pass of the loop, while the tensor context is moved
        // into file_contexts. Offsets must therefore be worked out in index_tensors before the
        // pass ends.
        okto_context_ptr split_meta(okto_init_from_file(path.c_str(), okto_init_params{true, &split_ctx_raw}));
        if (!split_meta) {
            throw std::runtime_error(murel_format("%s: failed to load OKTO split from %s", __func__, path.c_str()));
        }
        ovra_context_ptr split_ctx(split_ctx_raw);
        bool ple_file = false;
        if (declared) {
            const int64_t kid = okto_find_key(split_meta.get(), key_split_no.c_str());
            if (kid < 0) {
                throw std::runtime_error(
                    murel_format("missing key %s in OKTO split %s", key_split_no.c_str(), path.c_str()));
            }
            if (okto_get_kv_type(split_meta.get(), kid) != OKTO_TYPE_UINT16) {
                throw std::runtime_error(
                    murel_format("invalid type for %s in OKTO split %s", key_split_no.c_str(), path.c_str()));
            }
            const uint16_t no = okto_get_val_u16(split_meta.get(), kid);
            // The split must carry its own position, counted from 0. This catches files that were
            // renamed or listed in the wrong order.
            if (no != k) {
                throw std::runtime_error(murel_format("invalid split file idx: %d (file: %s), expected %zu", no,
                                                      path.c_str(), k));
            }
            // A split of another set (another count) would mix two models.
            const int64_t cid = okto_find_key(split_meta.get(), key_split_count.c_str());
            if (cid >= 0) {
                if (okto_get_kv_type(split_meta.get(), cid) != OKTO_TYPE_UINT16) {
                    throw std::runtime_error(
                        murel_format("invalid type for %s in OKTO split %s", key_split_count.c_str(), path.c_str()));
                }
                const uint16_t count = okto_get_val_u16(split_meta.get(), cid);
                if (count != n_split) {
                    throw std::runtime_error(murel_format("invalid split count %d in OKTO split %s, expected %d",
                                                          count, path.c_str(), n_split));
                }
            }
            // The table exists twice in this case, and the separate one wins. Skipping comes
            // before n_found is increased, so a split that is present but skipped is accounted for
            // just like a missing one.
            if (ple_given_separately && is_ple_only_file(split_meta.get())) {
                MUREL_LOG_INFO("%s: skipping OKTO split %s, per-layer embedding table given separately\n", __func__,
                               path.c_str());
                ++n_skipped;
                continue;
            }
            n_found += static_cast<int32_t>(okto_get_n_tensors(split_meta.get()));
        } else {
            // Only a shard holding nothing but the table may replace a tensor that is already
            // indexed. Any other extra shard may add new names, but a duplicate name makes loading
            // fail.
            ple_file = is_ple_only_file(split_meta.get());
            MUREL_LOG_INFO("%s: appended extra OKTO shard %s%s\n", __func__, path.c_str(),
                           has_split_keys(split_meta.get()) ? " (declared split numbering ignored)" : "");
        }
        files.push_back(std::make_unique<murel_file>(path.c_str(), "rb", direct_io_enabled));
        file_contexts.push_back(std::move(split_ctx));
        // Updated only for declared files, and before indexing. Extra shards leave it alone, so it
        // keeps marking the boundary while they are added.
        if (declared) n_declared_files = files.size();
        index_tensors(static_cast<uint16_t>(files.size() - 1), path, split_meta.get(), file_contexts.back().get(),
                      ple_file, n_declared_files);
    }

    const bool has_extra = paths.size() > split_count;
    if (n_skipped > 0) {
        int32_t n_declared = 0;
        get_key_i32_by_name(key_split_tensors, n_declared);
        // One split holding one tensor is the only gap the separate table can fill. If 300 tensors
        // are declared, one skipped split and 299 found pass; one skipped with 290 found, or two
        // skipped, is an incomplete model.
        if (!(n_skipped == 1 && n_declared == n_found + 1)) {
            throw std::runtime_error(
                murel_format("incomplete model: %zu split(s) skipped, %d of %d tensors found in the split files",
                             n_skipped, n_found, n_declared));
        }
    }
    if (n_split > 1 || has_extra) {
        int32_t n_declared = static_cast<int32_t>(okto_get_n_tensors(meta.get()));
        // Extra shards may add tensors, so the declared total binds only for a pure split set.
        // With extras, a missing total falls back to the first file's tensor count, and a
        // difference is merely logged.
        const bool strict = n_split > 1 && !has_extra;
        get_key_i32_by_name(key_split_tensors, n_declared, strict);
        // The sign is tested before the cast, as a negative count would turn into a huge size_t.
        if (n_declared < 0 || static_cast<size_t>(n_declared) != weight_index.size()) {
            if (strict) {
                throw std::runtime_error(murel_format("corrupted model: %d tensors expected but %zu found",
                                                      n_declared, weight_index.size()));
            }
            MUREL_LOG_INFO("%s: using %zu registered tensors instead of %d declared tensors\n", __func__,
                           weight_index.size(), n_declared);
        }
    }
    if (files.size() > 1) MUREL_LOG_INFO("%s: additional %zu OKTOs metadata loaded.\n", __func__, files.size() - 1);

    // Key-value pairs are counted in the first file only, but tensors over all files after
    // replacements.
    n_kv_pairs = static_cast<int32_t>(okto_get_n_kv(meta.get()));
    n_tensors = static_cast<int32_t>(weight_index.size());
    format_version = okto_get_version(meta.get());
    MUREL_LOG_INFO("%s: loaded meta data with %d key-value pairs and %d tensors from %s (version %s)\n", __func__,
                   n_kv_pairs, n_tensors, fname.c_str(), murel_file_version_name(format_version));

    // Type statistics and the file-type guess.
    std::map<ovra_type, int> n_type;
    int n_type_max = 0;
    ovra_type type_max = OVRA_TYPE_F32;
    for (const auto& entry : weight_index) {
        const ovra_tensor* t = entry.second.tensor;
        const int n = ++n_type[t->type];
        // The strict comparison means that on a tie the type which reached the count first keeps
        // its place. The vote goes by number of tensors, not by their size.
        if (n > n_type_max) {
            n_type_max = n;
            type_max = t->type;
        }
        if (trace > 0) {
            MUREL_LOG_INFO("%s: - tensor split %2d: %32s %-8s [ %s ] %8.2f MiB\n", __func__, entry.second.file_index,
                           ovra_get_name(t), ovra_type_name(t->type), murel_format_tensor_shape(t).c_str(),
                           ovra_nbytes(t) / 1024.0 / 1024.0);
        }
    }
    // A model without tensors skips the vote and keeps 0. An unknown winning type also ends up as
    // 0, with a warning.
    uint32_t ftype = 0;
    if (!weight_index.empty()) {
        bool known = true;
        ftype = static_cast<uint32_t>(file_type_of(type_max, &known));
        if (!known) {
            MUREL_LOG_WARN("%s: unknown type %s\n", __func__, ovra_type_name(type_max));
            ftype = 0;
        }
    }
    ftype |= FTYPE_GUESSED;
    // A stored or overridden value replaces ftype as a whole, including the guess bit. The
    // "(guessed)" prefix therefore survives only if the key is absent.
    get_key_u32(LLM_KV_GENERAL_FILE_TYPE, ftype, false);
    file_type = ftype;

    MUREL_LOG_INFO("%s: Dumping metadata keys/values. Note: KV overrides do not apply in this output.\n", __func__);
    for (int32_t i = 0; i < n_kv_pairs; ++i) {
        const char* name = okto_get_key(meta.get(), i);
        const okto_type type = okto_get_kv_type(meta.get(), i);
        const std::string type_name =
            type == OKTO_TYPE_ARRAY
                ? murel_format("%s[%s,%zu]", value_type_name(type), value_type_name(okto_get_arr_type(meta.get(), i)),
                               okto_get_arr_n(meta.get(), i))
                : value_type_name(type);
        // Long values are cut to 37 characters plus "...", 40 in total. Newlines are escaped after
        // the cut, so each pair stays on one log line, though the shown text can grow a little
        // past 40.
        std::string value = okto_kv_to_str(meta.get(), i, 40);
        const size_t max_len = 40;
        if (value.size() > max_len) value = value.substr(0, max_len - 3) + "...";
        std::string shown;
        for (char c : value) {
            if (c == '\n') shown += "\\n";
            else shown += c;
        }
        MUREL_LOG_INFO("%s: - kv %3d: %42s %-16s = %s\n", __func__, i, name, type_name.c_str(), shown.c_str());
    }
    for (const auto& kv : n_type) {
        if (kv.second == 0) continue;
        MUREL_LOG_INFO("%s: - type %4s: %4d tensors\n", __func__, ovra_type_name(kv.first), kv.second);
    }

    // The parameters have the same names as the fields, so this-> is what makes these assignments
    // reach the fields.
    this->check_tensors = check_tensors;
    this->no_alloc = no_alloc;
    this->load_mtp = load_mtp;
}

murel_model_loader::~murel_model_loader() {
    // Reverse order of creation: the created tensors' contexts and the mappings before the files.
    buft_contexts.clear();
    // The index's tensor pointers refer into file_contexts, so weight_index must not be followed
    // from here on. Explicit clearing fixes the order regardless of how the members are declared.
    mappings.clear();
    file_contexts.clear();
    meta.reset();
    files.clear();
}

// Adds one file's tensors to the shared index and keeps n_elements and n_bytes in step with it.
// files[file_index] must exist already, and file_ctx must outlive the index, which stores pointers
// into it.
void murel_model_loader::index_tensors(uint16_t file_index, const std::string& path, const okto_context* file_meta,
                                       ovra_context* file_ctx, bool ple_override_allowed, size_t n_declared_files) {
    const uint64_t file_size = files.at(file_index)->size();
    for (ovra_tensor* t = ovra_get_first_tensor(file_ctx); t != nullptr; t = ovra_get_next_tensor(file_ctx, t)) {
        const std::string name = ovra_get_name(t);
        auto existing = weight_index.find(name);
        if (existing != weight_index.end()) {
            // Replacing needs both permission and a target from a declared file. Two separate
            // table shards therefore still count as a duplicate: the first replaces the declared
            // table, and the second finds an entry whose index is past the boundary.
            if (!(ple_override_allowed && existing->second.file_index < n_declared_files)) {
                throw std::runtime_error(murel_format("invalid model: tensor '%s' is duplicated", name.c_str()));
            }
            MUREL_LOG_INFO("%s: tensor '%s' overridden by %s\n", "murel_model_loader", name.c_str(), path.c_str());
            // The old tensor is taken out of the totals before its entry is erased, as its sizes
            // are reached through that entry. Without this, the table would count twice in the
            // file size and the bits per weight.
            n_elements -= ovra_nelements(existing->second.tensor);
            n_bytes -= ovra_nbytes(existing->second.tensor);
            weight_index.erase(existing);
        }
        // The bounds check happens in this constructor, so a tensor that reaches past the end of
        // its file is never counted or indexed.
        murel_weight_ref ref(file_index, t, file_meta, file_size);
        n_elements += ovra_nelements(t);
        n_bytes += ovra_nbytes(t);
        weight_index.emplace(name, ref);
    }
}

murel_arch_id murel_model_loader::get_arch_id() const {
    return key_format.arch;
}

// ---- overrides ----

bool murel_model_loader::validate_override(murel_metadata_override_kind kind, const murel_metadata_override* ovrd) {
    // A null pointer means there is no override for the key, which is the normal case and stays
    // silent. True means the caller may read the value field for this kind.
    if (ovrd == nullptr) return false;
    if (ovrd->kind == kind) {
        MUREL_LOG_INFO("%s: Using metadata override (%5s) '%s' = ", __func__, override_kind_name(ovrd->kind),
                       ovrd->key);
        switch (ovrd->kind) {
            case MUREL_KV_OVERRIDE_TYPE_INT: MUREL_LOG_INFO("%" PRId64 "\n", ovrd->val_i64); break;
            case MUREL_KV_OVERRIDE_TYPE_FLOAT: MUREL_LOG_INFO("%.6f\n", ovrd->val_f64); break;
            case MUREL_KV_OVERRIDE_TYPE_BOOL: MUREL_LOG_INFO("%s\n", ovrd->val_bool ? "true" : "false"); break;
            case MUREL_KV_OVERRIDE_TYPE_STR:
                MUREL_LOG_INFO("%s\n", std::string(ovrd->val_str, strnlen(ovrd->val_str, sizeof(ovrd->val_str))).c_str());
                break;
        }
        return true;
    }
    // A kind mismatch is a warning, not an error: the caller goes on with the value from the file.
    // An int override for a float key, for instance, is ignored.
    MUREL_LOG_WARN("%s: Warning: Bad metadata override type for key '%s', expected %s but got %s\n", __func__,
                   ovrd->key, override_kind_name(kind), override_kind_name(ovrd->kind));
    return false;
}

// ---- scalar getters ----

namespace {

// Keys whose value is added under a square root or to a divisor (norms, hyper-connection and
// vector normalisations): the kernels assume a finite value >= 0, so a file's NaN, infinity or
// negative number would first surface as an assertion in the first evaluation.
bool is_epsilon_key(murel_meta_key kid) {
    switch (kid) {
        case LLM_KV_POST_NORM_EPSILON:
        case LLM_KV_ATTENTION_LAYER_NORM_EPSILON:
        case LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON:
        case LLM_KV_ATTENTION_LATENT_NORM_RMS_EPSILON:
        case LLM_KV_ATTENTION_GROUP_NORM_EPSILON:
        case LLM_KV_ATTENTION_XSA_EPSILON:
        case LLM_KV_HYPER_CONNECTION_EPSILON:
        case LLM_KV_SSM_NORM_EPSILON:
        case LLM_KV_LILICORR_VECTOR_EPS: return true;
        default: return false;
    }
}

// An accepted override wins before the file is consulted, so it also supplies keys the file lacks
// and satisfies required. A false return leaves result untouched, which lets callers preset a
// default.
template <typename T> bool get_scalar(murel_model_loader& ml, const std::string& key, T& result, bool required) {
    auto ovrd = ml.kv_overrides.find(key);
    if (murel_model_loader::validate_override(getter_type<T>::kind,
                                              ovrd == ml.kv_overrides.end() ? nullptr : &ovrd->second)) {
        store_override(ovrd->second, result);
        return true;
    }
    const int64_t kid = okto_find_key(ml.meta.get(), key.c_str());
    if (kid < 0) {
        if (required) throw std::runtime_error(murel_format("key not found in model: %s", key.c_str()));
        return false;
    }
    const okto_type type = okto_get_kv_type(ml.meta.get(), kid);
    // Types must match exactly, with no conversion between integer widths or signs: an int32 key
    // read through a uint32_t getter throws, even if required is false.
    if (type != getter_type<T>::type) {
        throw std::runtime_error(murel_format("key %s has wrong type %s but expected type %s", key.c_str(),
                                              value_type_name(type), value_type_name(getter_type<T>::type)));
    }
    result = read_value<T>(ml.meta.get(), kid);
    return true;
}

template <typename T, size_t N>
bool get_key_or_arr(murel_model_loader& ml, const std::string& key, std::array<T, N>& result, uint32_t n,
                    bool required) {
    // The key must exist in the file before anything else is considered, so an override alone
    // can't supply it here, unlike in get_scalar. Overrides do apply when the file holds a scalar;
    // an array is read as stored.
    const int64_t kid = okto_find_key(ml.meta.get(), key.c_str());
    if (kid < 0) {
        if (required) throw std::runtime_error(murel_format("key not found in model: %s", key.c_str()));
        return false;
    }
    if (n > N) {
        throw std::runtime_error(
            murel_format("n > N_MAX: %u > %u for key %s", n, static_cast<uint32_t>(N), key.c_str()));
    }
    if (okto_get_kv_type(ml.meta.get(), kid) == OKTO_TYPE_ARRAY) {
        const size_t len = okto_get_arr_n(ml.meta.get(), kid);
        // The length must equal n exactly, although get_arr_fixed alone would accept fewer. A
        // short array would otherwise leave some of the n entries at their old values.
        if (len != n) {
            throw std::runtime_error(murel_format("key %s has wrong array length; expected %u, got %u", key.c_str(),
                                                  n, static_cast<uint32_t>(len)));
        }
        return get_arr_fixed(ml.meta.get(), key, result, required);
    }
    T value{};
    if (!get_scalar(ml, key, value, required)) return false;
    // One scalar stands for all n entries: with n = 32 and a stored 8, entries 0 to 31 become 8
    // and those from 32 on keep their earlier content.
    for (uint32_t i = 0; i < n; ++i) result[i] = value;
    return true;
}

}  // namespace

// The *_by_name getters take the finished key text and work even before key_format is set. Their
// counterparts with a murel_meta_key first turn it into text for the model's architecture.
bool murel_model_loader::get_key_u16_by_name(const std::string& key, uint16_t& result, bool required) {
    return get_scalar(*this, key, result, required);
}
bool murel_model_loader::get_key_i32_by_name(const std::string& key, int32_t& result, bool required) {
    return get_scalar(*this, key, result, required);
}
bool murel_model_loader::get_key_i32(murel_meta_key kid, int32_t& result, bool required) {
    return get_key_i32_by_name(key_format(kid), result, required);
}
bool murel_model_loader::get_key_u32_by_name(const std::string& key, uint32_t& result, bool required) {
    return get_scalar(*this, key, result, required);
}
bool murel_model_loader::get_key_u32(murel_meta_key kid, uint32_t& result, bool required) {
    return get_key_u32_by_name(key_format(kid), result, required);
}
bool murel_model_loader::get_key_u32_or_none(murel_meta_key kid, uint32_t& result, bool required) {
    const bool found = get_key_u32(kid, result, required);
    // Overwrites whatever default the caller had set, unlike the other getters. With required true
    // a missing key has already thrown, so this value appears only for optional keys.
    if (!found) result = 0xFFFFFFFFu;
    return found;
}
bool murel_model_loader::get_key_f32_by_name(const std::string& key, float& result, bool required) {
    return get_scalar(*this, key, result, required);
}
bool murel_model_loader::get_key_f32(murel_meta_key kid, float& result, bool required) {
    const std::string key = key_format(kid);
    // Works on a copy, so a refused epsilon never reaches the caller's variable. The check below
    // sees overrides as well as file values.
    float value = result;
    if (!get_key_f32_by_name(key, value, required)) return false;
    // The comparison is written so that NaN fails it, while isfinite rules out infinity. Zero is
    // allowed; a default kept because the key is missing is not checked.
    if (is_epsilon_key(kid) && !(value >= 0.0f && std::isfinite(value))) {
        throw std::runtime_error(murel_format("key %s has invalid value %g; an epsilon must be finite and not negative",
                                              key.c_str(), double(value)));
    }
    result = value;
    return true;
}
bool murel_model_loader::get_key_bool_by_name(const std::string& key, bool& result, bool required) {
    return get_scalar(*this, key, result, required);
}
bool murel_model_loader::get_key_bool(murel_meta_key kid, bool& result, bool required) {
    return get_key_bool_by_name(key_format(kid), result, required);
}
bool murel_model_loader::get_key_str_by_name(const std::string& key, std::string& result, bool required) {
    return get_scalar(*this, key, result, required);
}
bool murel_model_loader::get_key_str(murel_meta_key kid, std::string& result, bool required) {
    return get_key_str_by_name(key_format(kid), result, required);
}

// Reads only the length, whatever the element type, and ignores overrides. A scalar under this key
// throws even when required is false, whereas the array getters treat that as a missing array.
bool murel_model_loader::get_arr_n(murel_meta_key kid, uint32_t& result, bool required) {
    const std::string key = key_format(kid);
    const int64_t id = okto_find_key(meta.get(), key.c_str());
    if (id < 0) {
        if (required) throw std::runtime_error(murel_format("key not found in model: %s", key.c_str()));
        return false;
    }
    const okto_type type = okto_get_kv_type(meta.get(), id);
    if (type != OKTO_TYPE_ARRAY) {
        throw std::runtime_error(murel_format("key %s has wrong type %s but expected type %s", key.c_str(),
                                              value_type_name(type), value_type_name(OKTO_TYPE_ARRAY)));
    }
    result = static_cast<uint32_t>(okto_get_arr_n(meta.get(), id));
    return true;
}

// ---- array getters ----

bool murel_model_loader::get_arr_by_name(const std::string& key, std::vector<int32_t>& result, bool required) {
    // Array getters read the file's metadata directly, so overrides have no effect on them. The
    // element type rule follows from the type of result: here uint32 and int32 arrays are
    // accepted.
    return get_arr_list(meta.get(), key, result, required);
}
bool murel_model_loader::get_arr_i32(murel_meta_key kid, std::vector<int32_t>& result, bool required) {
    return get_arr_by_name(key_format(kid), result, required);
}
bool murel_model_loader::get_arr_u32_by_name(const std::string& key, std::vector<uint32_t>& result, bool required) {
    return get_arr_list(meta.get(), key, result, required);
}
bool murel_model_loader::get_arr_u32(murel_meta_key kid, std::vector<uint32_t>& result, bool required) {
    return get_arr_u32_by_name(key_format(kid), result, required);
}
// Accepts uint64 elements only; 32-bit arrays are refused rather than widened.
bool murel_model_loader::get_arr_u64(murel_meta_key kid, std::vector<uint64_t>& result, bool required) {
    return get_arr_list(meta.get(), key_format(kid), result, required);
}
bool murel_model_loader::get_arr_str_by_name(const std::string& key, std::vector<std::string>& result,
                                             bool required) {
    return get_arr_list(meta.get(), key, result, required);
}
bool murel_model_loader::get_arr_str(murel_meta_key kid, std::vector<std::string>& result, bool required) {
    return get_arr_str_by_name(key_format(kid), result, required);
}
// The fixed-size getters fail on an array longer than the target and leave the tail alone on a
// shorter one. Their integer forms also take bool arrays, so true, false becomes 1, 0 in the first
// two entries.
bool murel_model_loader::get_arr_i32_4_by_name(const std::string& key, std::array<int32_t, 4>& result,
                                               bool required) {
    return get_arr_fixed(meta.get(), key, result, required);
}
bool murel_model_loader::get_arr_u32_512_by_name(const std::string& key, std::array<uint32_t, 512>& result,
                                                 bool required) {
    return get_arr_fixed(meta.get(), key, result, required);
}
bool murel_model_loader::get_arr_u32_512(murel_meta_key kid, std::array<uint32_t, 512>& result, bool required) {
    return get_arr_u32_512_by_name(key_format(kid), result, required);
}
bool murel_model_loader::get_arr_f32_3_by_name(const std::string& key, std::array<float, 3>& result, bool required) {
    return get_arr_fixed(meta.get(), key, result, required);
}
bool murel_model_loader::get_arr_f32_3(murel_meta_key kid, std::array<float, 3>& result, bool required) {
    return get_arr_f32_3_by_name(key_format(kid), result, required);
}
bool murel_model_loader::get_arr_f32_512_by_name(const std::string& key, std::array<float, 512>& result,
                                                 bool required) {
    return get_arr_fixed(meta.get(), key, result, required);
}
bool murel_model_loader::get_arr_u64_8_by_name(const std::string& key, std::array<uint64_t, 8>& result,
                                               bool required) {
    return get_arr_fixed(meta.get(), key, result, required);
}
bool murel_model_loader::get_arr_u64_8(murel_meta_key kid, std::array<uint64_t, 8>& result, bool required) {
    return get_arr_u64_8_by_name(key_format(kid), result, required);
}
bool murel_model_loader::get_arr_u64_64_by_name(const std::string& key, std::array<uint64_t, 64>& result,
                                                bool required) {
    return get_arr_fixed(meta.get(), key, result, required);
}
bool murel_model_loader::get_arr_u64_64(murel_meta_key kid, std::array<uint64_t, 64>& result, bool required) {
    return get_arr_u64_64_by_name(key_format(kid), result, required);
}

// For settings stored either once or per entry. n is the number of entries the caller needs, at
// most the array's size; a larger n throws if the key exists.
bool murel_model_loader::get_key_or_arr_i32_4_by_name(const std::string& key, std::array<int32_t, 4>& result,
                                                      uint32_t n, bool required) {
    return get_key_or_arr(*this, key, result, n, required);
}
bool murel_model_loader::get_key_or_arr_i32_4(murel_meta_key kid, std::array<int32_t, 4>& result, uint32_t n,
                                              bool required) {
    return get_key_or_arr_i32_4_by_name(key_format(kid), result, n, required);
}
bool murel_model_loader::get_key_or_arr_u32_by_name(const std::string& key, std::array<uint32_t, 512>& result,
                                                    uint32_t n, bool required) {
    return get_key_or_arr(*this, key, result, n, required);
}
bool murel_model_loader::get_key_or_arr_u32(murel_meta_key kid, std::array<uint32_t, 512>& result, uint32_t n,
                                            bool required) {
    return get_key_or_arr_u32_by_name(key_format(kid), result, n, required);
}
bool murel_model_loader::get_key_or_arr_f32_by_name(const std::string& key, std::array<float, 512>& result,
                                                    uint32_t n, bool required) {
    return get_key_or_arr(*this, key, result, n, required);
}
bool murel_model_loader::get_key_or_arr_f32(murel_meta_key kid, std::array<float, 512>& result, uint32_t n,
                                            bool required) {
    return get_key_or_arr_f32_by_name(key_format(kid), result, n, required);
}

// ---- summary ----

void murel_model_loader::print_info() const {
    MUREL_LOG_INFO("%s: file format = %s\n", __func__, murel_file_version_name(format_version));
    MUREL_LOG_INFO("%s: file type   = %s\n", __func__, murel_file_type_name(file_type).c_str());
    // Averages over every indexed tensor, whatever its type: 4500 bytes for 8000 elements give
    // 4500 * 8 / 8000 = 4.50. The guard avoids dividing by zero for a model without tensors.
    const double bpw = n_elements > 0 ? n_bytes * 8.0 / static_cast<double>(n_elements) : 0.0;
    // Switches units at exactly 1 GiB, so a total of 1073741824 bytes prints as 1.00 GiB and one
    // byte less is still shown in MiB.
    if (n_bytes < 1024ull * 1024 * 1024) {
        MUREL_LOG_INFO("%s: file size   = %.2f MiB (%.2f BPW) \n", __func__, n_bytes / 1024.0 / 1024.0, bpw);
    } else {
        MUREL_LOG_INFO("%s: file size   = %.2f GiB (%.2f BPW) \n", __func__, n_bytes / 1024.0 / 1024.0 / 1024.0, bpw);
    }
}

// The model loader: opens a model stored in one or more okto files, keeps the
// main file's metadata for typed reads with user overrides, indexes every
// weight of every file, creates the weights' tensor records in per-buffer-type
// contexts and loads their data (mapped, read, or uploaded through staging
// memory). It lives only while a model loads; every failure is an exception
// carrying its message.
#pragma once

#include "murel-arch.h"
#include "murel-hparams.h"
#include "murel-impl.h"
#include "murel-mmap.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct ovra_context_deleter {
    void operator()(ovra_context* ctx) const { ovra_free(ctx); }
};
using ovra_context_ptr = std::unique_ptr<ovra_context, ovra_context_deleter>;

struct okto_context_deleter {
    void operator()(okto_context* ctx) const { okto_free(ctx); }
};
using okto_context_ptr = std::unique_ptr<okto_context, okto_context_deleter>;

// (device, buffer type) pairs, most preferred first.
using buft_list = std::vector<std::pair<ovra_backend_dev_t, ovra_backend_buffer_type_t>>;

// Name of a format version of the okto files.
const char* murel_file_version_name(uint32_t version);
// Printed name of a file-type code; "(guessed) " in front when the guessed flag is set.
std::string murel_file_type_name(uint32_t ftype);

// Order of the weight index: names without a "blk.N." layer first, then by
// layer number, then byte-wise.
struct layer_aware_name_less {
    bool operator()(const std::string& a, const std::string& b) const;
};

// One weight of the index.
struct murel_weight_ref {
    uint16_t file_index;  // file holding the data
    uint64_t data_offset; // absolute byte offset of the data in that file
    ovra_tensor* tensor;  // descriptor in that file's context (no data)

    // Finds the tensor in the file's metadata and checks that its data lies
    // inside the file; throws otherwise.
    murel_weight_ref(uint16_t file_index, ovra_tensor* tensor, const okto_context* meta, uint64_t file_size);
};

// Weights read on demand instead of being loaded with the others.
struct murel_lazy_reads {
    int32_t mode = 0;  // 0 off, 1 auto (weights above 4 GiB), 2 on
    std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> ranges;  // per file, [start, end) of each weight
    std::set<std::string> names;

    // True when the weight is to be read lazily; records it when it has an entry.
    bool add(const std::string& name, const ovra_tensor* desc, const murel_weight_ref* entry);
    bool contains(const ovra_tensor* tensor) const;
};

struct murel_model_loader {
    // Creation flags of create_tensor.
    enum {
        TENSOR_FLAG_OPTIONAL = 1,        // a missing weight yields no tensor
        TENSOR_FLAG_DUPLICATE = 2,       // a second use of a weight (tied output)
        TENSOR_FLAG_UNUSED = 4,          // not needed: no tensor is created
        TENSOR_FLAG_RESERVED = 8,        // accepted, no effect
        TENSOR_FLAG_RESHAPE = 16,        // only the element count must match
        TENSOR_FLAG_LAZY_CANDIDATE = 32, // may be read on demand
    };

    // Key of buft_contexts: lazy contexts after the others, then by buffer-type name.
    struct buft_context_key_less {
        bool operator()(const std::pair<bool, ovra_backend_buffer_type_t>& a,
                        const std::pair<bool, ovra_backend_buffer_type_t>& b) const;
    };
    using buft_context_map = std::map<std::pair<bool, ovra_backend_buffer_type_t>, ovra_context_ptr,
                                      buft_context_key_less>;

    int32_t n_kv_pairs = 0;
    int32_t n_tensors = 0;
    int32_t n_tensors_created = 0;
    uint64_t n_elements = 0;
    uint64_t n_bytes = 0;

    bool mapping_enabled = false;
    bool direct_io_enabled = false;
    bool check_tensors = false;
    bool no_alloc = false;
    bool load_mtp = false;

    murel_lazy_reads lazy_reads;
    murel_files files;
    uint32_t file_type = 0;
    uint32_t format_version = 0;
    murel_mmaps mappings;

    std::map<std::string, murel_weight_ref, layer_aware_name_less> weight_index;
    std::unordered_map<std::string, murel_metadata_override> kv_overrides;
    const murel_buft_override_rule* tensor_buft_overrides = nullptr;

    okto_context_ptr meta;
    std::vector<ovra_context_ptr> file_contexts;

    std::string arch_text;
    murel_meta_key_format key_format = murel_meta_key_format(LLM_ARCH_UNKNOWN);

    uint64_t size_loaded = 0;
    uint64_t size_data = 0;
    std::vector<std::pair<uint64_t, uint64_t>> mapping_spans;  // per mapping, the bytes tensors point into

    buft_context_map buft_contexts;

    // The first tensor placed off its list's preferred buffer type, and how many were.
    struct {
        std::string name;
        std::string type_name;
        ovra_backend_buffer_type_t preferred = nullptr;
        ovra_backend_buffer_type_t used = nullptr;
        size_t count = 0;
    } fallback;

    int trace = 0;  // MUREL_TRACE

    // load_mode: -1 auto, 0 none, 1 mmap, 2 mlock, 3 mmap+mlock, 4 direct I/O.
    // The override arrays end with an empty key / a null pattern; both stay the caller's.
    murel_model_loader(const std::string& fname, const std::vector<std::string>& splits, int32_t load_mode,
                       bool check_tensors, bool no_alloc, bool load_mtp,
                       const murel_metadata_override* param_overrides_p,
                       const murel_buft_override_rule* param_tensor_buft_overrides_p);
    ~murel_model_loader();
    murel_model_loader(const murel_model_loader&) = delete;
    murel_model_loader& operator=(const murel_model_loader&) = delete;

    murel_arch_id get_arch_id() const;
    std::string get_arch_text() const { return arch_text; }
    std::string file_type_name() const { return murel_file_type_name(file_type); }

    // ---- typed metadata getters: true when a value was stored ----

    bool get_key_u16_by_name(const std::string& key, uint16_t& result, bool required = true);
    bool get_key_i32_by_name(const std::string& key, int32_t& result, bool required = true);
    bool get_key_i32(murel_meta_key kid, int32_t& result, bool required = true);
    bool get_key_u32_by_name(const std::string& key, uint32_t& result, bool required = true);
    bool get_key_u32(murel_meta_key kid, uint32_t& result, bool required = true);
    // 0xFFFFFFFF when nothing was found.
    bool get_key_u32_or_none(murel_meta_key kid, uint32_t& result, bool required = false);
    bool get_key_f32_by_name(const std::string& key, float& result, bool required = true);
    // An epsilon key (norm, hyper-connection, vector epsilons) must hold a finite value >= 0.
    bool get_key_f32(murel_meta_key kid, float& result, bool required = true);
    bool get_key_bool_by_name(const std::string& key, bool& result, bool required = true);
    bool get_key_bool(murel_meta_key kid, bool& result, bool required = true);
    bool get_key_str_by_name(const std::string& key, std::string& result, bool required = true);
    bool get_key_str(murel_meta_key kid, std::string& result, bool required = true);

    bool get_arr_n(murel_meta_key kid, uint32_t& result, bool required = true);

    bool get_arr_by_name(const std::string& key, std::vector<int32_t>& result, bool required = true);
    bool get_arr_i32(murel_meta_key kid, std::vector<int32_t>& result, bool required = true);
    bool get_arr_u32_by_name(const std::string& key, std::vector<uint32_t>& result, bool required = true);
    bool get_arr_u32(murel_meta_key kid, std::vector<uint32_t>& result, bool required = true);
    bool get_arr_u64(murel_meta_key kid, std::vector<uint64_t>& result, bool required = true);
    bool get_arr_str_by_name(const std::string& key, std::vector<std::string>& result, bool required = true);
    bool get_arr_str(murel_meta_key kid, std::vector<std::string>& result, bool required = true);

    bool get_arr_i32_4_by_name(const std::string& key, std::array<int32_t, 4>& result, bool required = true);
    bool get_arr_u32_512_by_name(const std::string& key, std::array<uint32_t, 512>& result, bool required = true);
    bool get_arr_u32_512(murel_meta_key kid, std::array<uint32_t, 512>& result, bool required = true);
    bool get_arr_f32_3_by_name(const std::string& key, std::array<float, 3>& result, bool required = true);
    bool get_arr_f32_3(murel_meta_key kid, std::array<float, 3>& result, bool required = true);
    bool get_arr_f32_512_by_name(const std::string& key, std::array<float, 512>& result, bool required = true);
    bool get_arr_u64_8_by_name(const std::string& key, std::array<uint64_t, 8>& result, bool required = true);
    bool get_arr_u64_8(murel_meta_key kid, std::array<uint64_t, 8>& result, bool required = true);
    bool get_arr_u64_64_by_name(const std::string& key, std::array<uint64_t, 64>& result, bool required = true);
    bool get_arr_u64_64(murel_meta_key kid, std::array<uint64_t, 64>& result, bool required = true);

    // One value for the first n entries, or an array of exactly n values.
    bool get_key_or_arr_i32_4_by_name(const std::string& key, std::array<int32_t, 4>& result, uint32_t n,
                                      bool required = true);
    bool get_key_or_arr_i32_4(murel_meta_key kid, std::array<int32_t, 4>& result, uint32_t n, bool required = true);
    bool get_key_or_arr_u32_by_name(const std::string& key, std::array<uint32_t, 512>& result, uint32_t n,
                                    bool required = true);
    bool get_key_or_arr_u32(murel_meta_key kid, std::array<uint32_t, 512>& result, uint32_t n, bool required = true);
    bool get_key_or_arr_f32_by_name(const std::string& key, std::array<float, 512>& result, uint32_t n,
                                    bool required = true);
    bool get_key_or_arr_f32(murel_meta_key kid, std::array<float, 512>& result, uint32_t n, bool required = true);

    // Whether an override of the requested kind applies; logs either way.
    static bool validate_override(murel_metadata_override_kind kind, const murel_metadata_override* ovrd);

    // ---- tensor index and creation ----

    const murel_weight_ref* get_weight(const std::string& name) const;
    const ovra_tensor* get_tensor_meta(const std::string& name) const;
    const ovra_tensor* check_tensor_dims(const std::string& name, const std::vector<int64_t>& ne, bool required,
                                         bool count_only = false) const;
    ovra_tensor* create_tensor(const murel_hparams& hparams, const buft_list* buft_list_cpu,
                               const buft_list* buft_list_input, const buft_list* buft_list_output,
                               const buft_list* buft_list_layer, const murel_tensor_name_format& tn,
                               const std::initializer_list<int64_t>& ne, int flags);
    ovra_backend_buffer_type_t first_supported_buft(const murel_hparams& hparams, ovra_tensor* tensor, ovra_op op,
                                                    const buft_list* list) const;
    static bool weight_buft_supported(const murel_hparams& hparams, ovra_tensor* w, ovra_op op,
                                      ovra_backend_buffer_type_t buft, ovra_backend_dev_t dev);
    void done_getting_tensors() const;

    // ---- data ----

    void init_mappings(bool prefetch = true, murel_mlocks* mlock_mmaps = nullptr);
    // [start, end) byte ranges of mapping idx that only ctx's tensors use.
    std::vector<std::pair<size_t, size_t>> get_mapping_ranges(size_t idx, ovra_context* ctx) const;
    // False when the progress callback cancelled.
    bool load_all_data(ovra_context* ctx, const std::vector<ovra_backend_buffer_t>& bufs, murel_mlocks* lmlocks,
                       murel_progress_callback progress_callback, void* progress_callback_user_data);

    void print_info() const;

private:
    void index_tensors(uint16_t file_index, const std::string& path, const okto_context* file_meta,
                       ovra_context* file_ctx, bool ple_override_allowed, size_t n_declared_files);
    ovra_backend_buffer_type_t select_buft(const murel_hparams& hparams, ovra_tensor* t, const std::string& name,
                                           const murel_tensor_name_format& tn, int flags, bool lazy,
                                           const buft_list* buft_list_cpu, const buft_list* buft_list_input,
                                           const buft_list* buft_list_output, const buft_list* buft_list_layer);
    ovra_context* context_for(const murel_hparams& hparams, bool lazy, ovra_backend_buffer_type_t buft);
};

// Model files of the audio worker: a read-only mapping of an okto file whose
// tensor data is checked to lie inside the file, and the weight context that
// copies tensors from the mapping into one backend buffer.
#pragma once

#include "okto.h"
#include "ovra-platform.h"
#include "ovra-alloc.h"
#include "ovra-backend.h"
#include "ovra.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// An okto file mapped read-only. Every field is zero while closed.
struct MappedOktoFile {
    okto_context* okto = nullptr;      // metadata and tensor descriptors
    ovra_context* meta_ctx = nullptr;  // one data-less tensor record per tensor of the file
    const uint8_t* view = nullptr;     // the whole file
    int64_t file_size = 0;
    uint64_t data_offset = 0;          // file offset of the tensor data section
    ovra_plat_mapping mapping = nullptr;

    MappedOktoFile() = default;
    MappedOktoFile(const MappedOktoFile&) = delete;
    MappedOktoFile& operator=(const MappedOktoFile&) = delete;
    ~MappedOktoFile() { close(); }

    // Maps and parses the file and checks every tensor's byte range against
    // the file size. On failure prints an "[OKTO] " message and returns false
    // with everything released.
    bool open(const char* path);
    // Releases what is set; safe on a closed record.
    void close();
    // Address of the named tensor's data inside the view, or null.
    const uint8_t* raw_data(const char* name) const;
};

struct WeightUpload {
    ovra_tensor* tensor;
    const void* source;
    size_t bytes;
    size_t offset;  // byte offset inside the tensor
};

// Weight tensors of one model, collected in a context without data and then
// uploaded into a single backend buffer.
struct WeightCtx {
    ovra_context* ctx = nullptr;
    ovra_backend_buffer_t buffer = nullptr;  // null before upload
    std::vector<WeightUpload> uploads;       // queued copies in creation order
    std::vector<std::unique_ptr<uint8_t[]>> staging;  // host blocks queued copies read from

    WeightCtx() = default;
    WeightCtx(const WeightCtx&) = delete;
    WeightCtx& operator=(const WeightCtx&) = delete;
    ~WeightCtx() { free(); }

    // Room for n tensor records.
    void init(int n);
    // A tensor of the file's type and shape, its copy queued from the mapping.
    // Ends the process when the file has no such tensor.
    ovra_tensor* create_tensor(const MappedOktoFile& file, const char* name);
    // Matrices of the file that read the same input, stored one after the other as the rows of one
    // tensor `name`, so that one product computes them all; each part is then a view of its rows
    // (in `views`, in order). Null, with nothing created, unless every part is a 2-D matrix of one
    // type and row width.
    ovra_tensor* create_joined(const MappedOktoFile& file, const std::string& name,
                               const std::vector<std::string>& parts, std::vector<ovra_tensor*>& views);
    // Allocates one buffer of the backend's default type (or of `buft` when
    // given) for every tensor and copies the queued data into it, each tensor
    // in one whole write. False (after an "[WeightCtx] " message) when the
    // buffer cannot be allocated.
    bool upload(ovra_backend_t backend, ovra_backend_buffer_type_t buft = nullptr);
    // The buffer, then the context.
    void free();
};

// A model file's tensor shapes are not checked by the graph builders, whose
// shape assertions would abort the worker: the loaders check them first.
// Ends the process with "<tag> FATAL: <path>: tensor <name> is [..], the
// model needs [..]" unless t's dimensions are exactly dims, those not given
// being 1.
void require_dims(const char* tag, const char* path, const ovra_tensor* t, std::initializer_list<int64_t> dims);

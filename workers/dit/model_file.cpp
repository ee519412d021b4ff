// Read-only mapping of okto model files and the one-buffer weight upload.
#include "model_file.h"

#include "ovra-platform.h"

#include <new>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "fatal.h"

bool MappedOktoFile::open(const char* path) {
    // Reopening drops the earlier mapping first, so pointers taken from the old view are dead
    // afterwards, even when this call then fails.
    close();

    enum ovra_plat_map_failure failure = OVRA_PLAT_MAP_OPEN;
    mapping = ovra_plat_map_readonly(path, &failure);
    if (!mapping) {
        // An empty file cannot be mapped, nor can anything that is not a
        // regular file. The line names the step that failed and the system's reason.
        const std::string why = ovra_plat_last_error_text();
        // `why` was copied before any logging, so a later library call cannot change the reason
        // that is printed. The empty-file case states its own reason and leaves `why` out.
        if (failure == OVRA_PLAT_MAP_OPEN) {
            ovra_plat_log_printf("[OKTO] Cannot open %s: %s\n", path, why.c_str());
        } else if (failure == OVRA_PLAT_MAP_EMPTY) {
            ovra_plat_log_printf("[OKTO] %s failed %s: the file is empty\n", ovra_plat_map_step_name(failure), path);
        } else {
            ovra_plat_log_printf("[OKTO] %s failed %s: %s\n", ovra_plat_map_step_name(failure), path, why.c_str());
        }
        return false;
    }
    file_size = ovra_plat_mapping_size(mapping);
    view = ovra_plat_mapping_data(mapping);

    // The parser gets the path and reads the file by itself, apart from the mapping. It fills
    // meta_ctx with records only; the tensor bytes are reached through `view`.
    okto_init_params params = {true, &meta_ctx};
    okto = okto_init_from_file(path, params);
    if (!okto) {
        ovra_plat_log_printf("[OKTO] Failed to parse %s\n", path);
        // The mapping is already held here, so a bare return would leave it and its size set on a
        // record that failed to open.
        close();
        return false;
    }
    data_offset = okto_get_data_offset(okto);

    const uint64_t size = (uint64_t)file_size;
    const int64_t n_tensors = okto_get_n_tensors(okto);
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = okto_get_tensor_name(okto, i);
        // The two tables are matched by name: okto gives a tensor's offset, meta_ctx its type and
        // shape and so its byte size.
        const ovra_tensor* record = ovra_get_tensor(meta_ctx, name);
        if (!record) {
            ovra_plat_log_printf("[OKTO] Failed to parse %s\n", path);
            close();
            return false;
        }
        const uint64_t offset = okto_get_tensor_offset(okto, i);
        const uint64_t nbytes = ovra_nbytes(record);
        // Sums that wrap around are past the end of any file.
        const uint64_t start = data_offset + offset;
        // Unsigned sums wrap modulo 2^64, so a result smaller than an operand shows the overflow:
        // start 100 plus 2^64 - 50 bytes gives 50, which is below 100.
        const bool wraps = start < data_offset || start + nbytes < start;
        const uint64_t end = wraps ? UINT64_MAX : start + nbytes;
        // `end` is exclusive: in a file of 1000 bytes, 100 bytes at 900 pass and 101 are refused.
        // raw_data() and WeightCtx add offsets to the view without a check of their own and rely
        // on this loop.
        if (wraps || end > size) {
            ovra_plat_log_printf("[OKTO] FATAL: '%s' is truncated or corrupt.\n"
                    "       tensor '%s' needs bytes [%zu..%zu) but file is only %zu bytes.\n"
                    "       Re-download the file and verify its size or checksum.\n",
                    path, name, (size_t)start, (size_t)end, (size_t)size);
            close();
            return false;
        }
    }

    ovra_plat_log_printf("[OKTO] %s: %lld tensors, data at offset %zu\n", path, (long long)n_tensors,
            (size_t)data_offset);
    return true;
}

void MappedOktoFile::close() {
    if (okto) okto_free(okto);
    if (meta_ctx) ovra_free(meta_ctx);
    ovra_plat_unmap(mapping);
    // Cleared so that the destructor, or the close() at the start of the next open(), does not
    // release the same objects twice.
    okto = nullptr;
    meta_ctx = nullptr;
    view = nullptr;
    file_size = 0;
    data_offset = 0;
    mapping = nullptr;
}

const uint8_t* MappedOktoFile::raw_data(const char* name) const {
    if (!okto) return nullptr;
    const int64_t id = okto_find_tensor(okto, name);
    if (id < 0) return nullptr;
    // The pointer is valid until close(). No length comes with it; the caller takes that from the
    // tensor's record.
    return view + data_offset + okto_get_tensor_offset(okto, id);
}

void WeightCtx::init(int n) {
    free();
    // The pool holds n records and a little spare, no tensor data. Views count as records too:
    // create_joined() with 3 parts takes 4 of the n.
    ovra_init_params params = {(size_t)n * ovra_tensor_overhead() + 1024, nullptr, true};
    ctx = ovra_init(params);
    if (!ctx) throw std::bad_alloc();  // logged with its size
    buffer = nullptr;
    uploads.clear();
    uploads.reserve((size_t)n);
}

ovra_tensor* WeightCtx::create_tensor(const MappedOktoFile& file, const char* name) {
    const int64_t id = okto_find_tensor(file.okto, name);
    if (id < 0) dit_fatal("[OKTO] FATAL: tensor '%s' not found\n", name);
    const ovra_tensor* record = ovra_get_tensor(file.meta_ctx, name);
    if (!record) dit_fatal("[OKTO] FATAL: tensor '%s' not in meta context\n", name);

    ovra_tensor* tensor = ovra_new_tensor(ctx, record->type, ovra_n_dims(record), record->ne);
    ovra_set_name(tensor, name);
    // Only the address is queued, nothing is copied yet, so `file` must stay open until upload()
    // has run.
    uploads.push_back({tensor, file.view + file.data_offset + okto_get_tensor_offset(file.okto, id),
                       ovra_nbytes(record), 0});
    return tensor;
}

ovra_tensor* WeightCtx::create_joined(const MappedOktoFile& file, const std::string& name,
                                      const std::vector<std::string>& parts, std::vector<ovra_tensor*>& views) {
    std::vector<const ovra_tensor*> records;
    int64_t rows = 0;
    for (const std::string& part : parts) {
        // Asking okto first means that each part kept has a valid id, which is why the second loop
        // below uses its id unchecked.
        const ovra_tensor* r = okto_find_tensor(file.okto, part.c_str()) >= 0 ? ovra_get_tensor(file.meta_ctx, part.c_str())
                                                                            : nullptr;
        // Each part is later copied as one solid block, so gaps between its rows would shift the
        // data. All parts are checked before the first tensor is made.
        if (!r || ovra_n_dims(r) != 2 || !ovra_is_contiguous(r)) return nullptr;
        if (!records.empty() && (r->type != records[0]->type || r->ne[0] != records[0]->ne[0])) return nullptr;
        records.push_back(r);
        rows += r->ne[1];
    }
    if (records.empty()) return nullptr;
    // ne[0] is the row width and ne[1] the row count: parts of 512 x 64 and 512 x 32 become one
    // tensor of 512 x 96.
    ovra_tensor* joined = ovra_new_tensor_2d(ctx, records[0]->type, records[0]->ne[0], rows);
    ovra_set_name(joined, name.c_str());
    views.clear();
    size_t offset = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        // A view starts after the bytes of the parts before it. With 4-byte elements, the part
        // that follows 512 x 64 starts at 512 * 4 * 64 = 131072.
        ovra_tensor* v = ovra_view_2d(ctx, joined, records[i]->ne[0], records[i]->ne[1], joined->nb[1], offset);
        ovra_set_name(v, parts[i].c_str());
        views.push_back(v);
        const int64_t id = okto_find_tensor(file.okto, parts[i].c_str());
        // The copy targets `joined`, not the view, so that upload() finds all parts under one
        // tensor and writes them together.
        uploads.push_back({joined, file.view + file.data_offset + okto_get_tensor_offset(file.okto, id),
                           ovra_nbytes(records[i]), offset});
        offset += ovra_nbytes(records[i]);
    }
    return joined;
}

bool WeightCtx::upload(ovra_backend_t backend, ovra_backend_buffer_type_t buft) {
    // Tensors get their storage here, so every create call has to come before this one.
    buffer = buft ? ovra_backend_alloc_ctx_tensors_from_buft(ctx, buft) : ovra_backend_alloc_ctx_tensors(ctx, backend);
    if (!buffer) {
        ovra_plat_log_printf("[WeightCtx] FATAL: failed to allocate backend buffer\n");
        return false;
    }
    ovra_backend_buffer_set_usage(buffer, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Buffers that rewrite weights on upload (repacked layouts) take a tensor
    // only whole: pieces of one tensor are gathered in host memory first.
    size_t total = 0;
    std::unordered_map<ovra_tensor*, std::vector<const WeightUpload*>> pieces;
    for (const WeightUpload& u : uploads) {
        // The map keeps pointers into `uploads`, which therefore must not grow or shrink until the
        // loop below is done.
        pieces[u.tensor].push_back(&u);
        total += u.bytes;
    }
    // Walking the queue instead of the map keeps the writes in creation order. A tensor in several
    // pieces is written when its first piece comes up.
    for (const WeightUpload& u : uploads) {
        auto it = pieces.find(u.tensor);
        if (it == pieces.end()) continue;  // already written
        const std::vector<const WeightUpload*>& parts = it->second;
        const size_t whole = ovra_nbytes(u.tensor);
        // One piece that covers the whole tensor goes straight from its source, without a second
        // copy in host memory.
        if (parts.size() == 1 && u.offset == 0 && u.bytes == whole) {
            ovra_backend_tensor_set(u.tensor, u.source, 0, u.bytes);
        } else {
            // The trailing () zeroes the block, so bytes that no piece covers are uploaded as
            // zeros.
            std::unique_ptr<uint8_t[]> block(new uint8_t[whole]());
            for (const WeightUpload* p : parts) {
                // Subtracting avoids a sum that could overflow: with whole = 100 and offset = 60,
                // 40 bytes fit and 50 end the process. The first test keeps the subtraction from
                // going below zero.
                if (p->offset > whole || p->bytes > whole - p->offset)
                    dit_fatal("[WeightCtx] FATAL: upload to '%s' out of bounds\n", u.tensor->name);
                memcpy(block.get() + p->offset, p->source, p->bytes);
            }
            ovra_backend_tensor_set(u.tensor, block.get(), 0, whole);
        }
        // `parts` refers into this entry and is dead from here on.
        pieces.erase(it);
    }
    ovra_plat_log_printf("[WeightCtx] Loaded %zu tensors, %.1f MB into backend\n", uploads.size(),
            (double)((float)total * (1.0f / 1048576.0f)));

    uploads.clear();
    staging.clear();
    return true;
}

void WeightCtx::free() {
    // init() calls this on a fresh object as well, where both handles are still null.
    ovra_backend_buffer_free(buffer);
    buffer = nullptr;
    ovra_free(ctx);
    ctx = nullptr;
    uploads.clear();
    staging.clear();
}

namespace {

std::string dims_text(const int64_t* ne, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(ne[i]);
    return s + "]";
}

}  // namespace

void require_dims(const char* tag, const char* path, const ovra_tensor* t, std::initializer_list<int64_t> dims) {
    int64_t want[OVRA_MAX_DIMS] = {1, 1, 1, 1};
    int n = 0;
    for (int64_t d : dims) want[n++] = d;
    bool same = true;
    // Dimensions not listed are compared with 1: {512, 64} accepts a tensor of 512 x 64 x 1 x 1
    // and refuses 512 x 64 x 2.
    for (int i = 0; i < OVRA_MAX_DIMS; ++i) same = same && t->ne[i] == want[i];
    if (same) return;
    // At least one dimension is printed on either side, so an empty `dims` reads as [1], not [].
    dit_fatal("%s FATAL: %s: tensor %s is %s, the model needs %s\n", tag, path, ovra_get_name(t),
              dims_text(t->ne, std::max(ovra_n_dims(t), 1)).c_str(), dims_text(want, std::max(n, 1)).c_str());
}

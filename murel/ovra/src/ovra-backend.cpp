// Wrappers over the backend, buffer, device and registry-entry tables, tensor
// data transfer, and the plain CPU buffer types "CPU" and "CPU_Mapped".

#include "ovra-backend-impl.h"
#include "ovra-meta.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

// ---- buffer types ----

const char* ovra_backend_buft_name(ovra_backend_buffer_type_t buft) {
    // get_name is required of a buffer type, so it is called without a test. Table entries that
    // may be absent are tested in their wrappers, which then supply a default.
    OVRA_ASSERT(buft);
    return buft->iface.get_name(buft);
}

ovra_backend_buffer_t ovra_backend_buft_alloc_buffer(ovra_backend_buffer_type_t buft, size_t size) {
    OVRA_ASSERT(buft);
    // The empty record has a table of null functions, and the buffer wrappers cope with that: free
    // skips the missing free_buffer, clear returns at size 0, and the base address is null.
    if (size == 0) {
        // Never reaches the implementation: an empty record of this type.
        return ovra_backend_buffer_init(buft, {}, nullptr, 0);
    }
    return buft->iface.alloc_buffer(buft, size);
}

size_t ovra_backend_buft_get_alignment(ovra_backend_buffer_type_t buft) {
    OVRA_ASSERT(buft);
    return buft->iface.get_alignment(buft);
}

// A type without this function sets no limit, reported as SIZE_MAX.
size_t ovra_backend_buft_get_max_size(ovra_backend_buffer_type_t buft) {
    OVRA_ASSERT(buft);
    return buft->iface.get_max_size ? buft->iface.get_max_size(buft) : SIZE_MAX;
}

// Operations whose tensors may need more room than their data, as some buffer types ask for extra
// space with them. It serves the assertion in ovra_backend_buft_get_alloc_size; an operation for
// which a type starts to ask for more has to be added here.
static bool ovra_op_alloc_size_may_expand(enum ovra_op op) {
    switch (op) {
        case OVRA_OP_CUMSUM:
        case OVRA_OP_ARGMAX:
        case OVRA_OP_MUL_MAT:
        case OVRA_OP_MUL_MAT_ID:
        case OVRA_OP_CONV_2D:
        case OVRA_OP_ARGSORT:
        case OVRA_OP_TOP_K:
        case OVRA_OP_FLASH_ATTN_EXT:
            return true;
        default:
            return false;
    }
}

// The number of bytes to reserve for a tensor, which can exceed its data size. Callers that place
// tensors must use this and not ovra_nbytes, or neighbours could overlap.
size_t ovra_backend_buft_get_alloc_size(ovra_backend_buffer_type_t buft, const struct ovra_tensor* tensor) {
    OVRA_ASSERT(buft);
    if (!buft->iface.get_alloc_size) return ovra_nbytes(tensor);
    size_t size = buft->iface.get_alloc_size(buft, tensor);
    // Growth is accepted for views and tensors without an operation, for quantized types and for
    // the listed operations. A 1024-byte MUL_MAT result may be given 1100 bytes; the same answer
    // for an unquantized tensor of an unlisted operation stops here.
    OVRA_ASSERT(size <= ovra_nbytes(tensor) || ovra_op_is_empty(tensor->op) || ovra_is_quantized(tensor->type) ||
                ovra_op_alloc_size_may_expand(tensor->op));
    return size;
}

// Host means the CPU can use the tensor's data pointer directly. A type that does not say is taken
// as not host, so ovra_backend_tensor_copy goes through its transfer functions.
bool ovra_backend_buft_is_host(ovra_backend_buffer_type_t buft) {
    OVRA_ASSERT(buft);
    return buft->iface.is_host ? buft->iface.is_host(buft) : false;
}

// May be null: the plain CPU types in this file carry no device.
ovra_backend_dev_t ovra_backend_buft_get_device(ovra_backend_buffer_type_t buft) {
    OVRA_ASSERT(buft);
    return buft->device;
}

// ---- buffers ----

struct multi_buffer_context {
    // A malloc'ed copy of the caller's array; both the array and the buffers in it belong to the
    // multi-buffer and go in multi_buffer_free_buffer.
    ovra_backend_buffer_t* buffers;
    size_t n_buffers;
};

// Takes over the context whether or not it succeeds. After a null return the caller must not
// release the context itself, as the table's free_buffer has already done so.
ovra_backend_buffer_t ovra_backend_buffer_init(ovra_backend_buffer_type_t buft, struct ovra_backend_buffer_i iface,
                                               void* context, size_t size) {
    auto* buffer = new (std::nothrow) ovra_backend_buffer{iface, buft, context, size, OVRA_BACKEND_BUFFER_USAGE_ANY};
    if (buffer == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %zu bytes\n", __func__, sizeof(ovra_backend_buffer));
        // The context was handed over: its own free function releases it.
        ovra_backend_buffer orphan{iface, buft, context, size, OVRA_BACKEND_BUFFER_USAGE_ANY};
        // free_buffer gets a record on the stack here, so an implementation must release the
        // context and leave the record alone. The same holds in ovra_backend_buffer_free, which
        // deletes the record itself.
        if (iface.free_buffer != nullptr) iface.free_buffer(&orphan);
    }
    return buffer;
}

const char* ovra_backend_buffer_name(ovra_backend_buffer_t buffer) {
    OVRA_ASSERT(buffer);
    return ovra_backend_buft_name(ovra_backend_buffer_get_type(buffer));
}

// Null is accepted. The implementation's function runs first because it reads the context from the
// record that is deleted after it.
void ovra_backend_buffer_free(ovra_backend_buffer_t buffer) {
    if (buffer == nullptr) return;
    if (buffer->iface.free_buffer) buffer->iface.free_buffer(buffer);
    delete buffer;
}

size_t ovra_backend_buffer_get_size(ovra_backend_buffer_t buffer) {
    OVRA_ASSERT(buffer);
    return buffer->size;
}

void* ovra_backend_buffer_get_base(ovra_backend_buffer_t buffer) {
    OVRA_ASSERT(buffer);
    // An empty buffer has no address, except that a meta buffer is still asked for one whatever
    // its size.
    if (buffer->size == 0 && !ovra_backend_buffer_is_meta(buffer)) return nullptr;
    // A buffer without a base function, such as a multi-buffer, reports null instead of failing.
    if (!buffer->iface.get_base) return nullptr;
    void* base = buffer->iface.get_base(buffer);
    OVRA_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

enum ovra_status ovra_backend_buffer_init_tensor(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor) {
    OVRA_ASSERT(buffer);
    // The hook is optional; a buffer without it needs no preparation of its tensors, which counts
    // as success.
    if (buffer->iface.init_tensor) return buffer->iface.init_tensor(buffer, tensor);
    return OVRA_EXIT_SUCCESS;
}

void ovra_backend_buffer_clear(ovra_backend_buffer_t buffer, uint8_t value) {
    OVRA_ASSERT(buffer);
    // Needed beyond saving work: the empty record made for a zero-size allocation has no clear
    // function to call.
    if (buffer->size == 0) return;
    buffer->iface.clear(buffer, value);
}

size_t ovra_backend_buffer_get_alignment(ovra_backend_buffer_t buffer) {
    return ovra_backend_buft_get_alignment(ovra_backend_buffer_get_type(buffer));
}

size_t ovra_backend_buffer_get_alloc_size(ovra_backend_buffer_t buffer, const struct ovra_tensor* tensor) {
    return ovra_backend_buft_get_alloc_size(ovra_backend_buffer_get_type(buffer), tensor);
}

bool ovra_backend_buffer_is_host(ovra_backend_buffer_t buffer) {
    return ovra_backend_buft_is_host(ovra_backend_buffer_get_type(buffer));
}

// Sets the usage on the record and then on what it stands for. A multi-buffer passes it to its
// parts by calling this function again, so a multi-buffer inside another is covered too; a meta
// buffer has its own function for this.
void ovra_backend_buffer_set_usage(ovra_backend_buffer_t buffer, enum ovra_backend_buffer_usage usage) {
    OVRA_ASSERT(buffer);
    buffer->usage = usage;
    if (ovra_backend_buffer_is_multi_buffer(buffer)) {
        auto* ctx = static_cast<multi_buffer_context*>(buffer->context);
        for (size_t i = 0; i < ctx->n_buffers; i++) ovra_backend_buffer_set_usage(ctx->buffers[i], usage);
    } else if (ovra_backend_buffer_is_meta(buffer)) {
        ovra_backend_meta_buffer_set_usage(buffer, usage);
    }
}

enum ovra_backend_buffer_usage ovra_backend_buffer_get_usage(ovra_backend_buffer_t buffer) {
    OVRA_ASSERT(buffer);
    return buffer->usage;
}

ovra_backend_buffer_type_t ovra_backend_buffer_get_type(ovra_backend_buffer_t buffer) {
    OVRA_ASSERT(buffer);
    return buffer->buft;
}

void ovra_backend_buffer_reset(ovra_backend_buffer_t buffer) {
    OVRA_ASSERT(buffer);
    // Optional: for a buffer type that keeps no state to reset, this does nothing.
    if (buffer->iface.reset) buffer->iface.reset(buffer);
}

// ---- multi-buffer ----

static void multi_buffer_free_buffer(ovra_backend_buffer_t buffer) {
    // The parts go first, since the array that lists them is freed next and the context holding
    // the array last. The outer record is left to ovra_backend_buffer_free, which called this.
    auto* ctx = static_cast<multi_buffer_context*>(buffer->context);
    for (size_t i = 0; i < ctx->n_buffers; i++) ovra_backend_buffer_free(ctx->buffers[i]);
    free(ctx->buffers);
    free(ctx);
}

static void multi_buffer_clear(ovra_backend_buffer_t buffer, uint8_t value) {
    auto* ctx = static_cast<multi_buffer_context*>(buffer->context);
    // Goes through the public wrapper, so an empty part is skipped and a nested multi-buffer
    // clears its own parts.
    for (size_t i = 0; i < ctx->n_buffers; i++) ovra_backend_buffer_clear(ctx->buffers[i], value);
}

ovra_backend_buffer_t ovra_backend_multi_buffer_alloc_buffer(ovra_backend_buffer_t* buffers, size_t n_buffers) {
    // At least one part is needed, because the buffer type is read from the first.
    OVRA_ASSERT(n_buffers > 0);
    // Short of memory: null, and the caller still owns the parts.
    auto* ctx = static_cast<multi_buffer_context*>(malloc(sizeof(multi_buffer_context)));
    ovra_backend_buffer_t* parts = static_cast<ovra_backend_buffer_t*>(malloc(n_buffers * sizeof(ovra_backend_buffer_t)));
    // Both allocations are tested together, and free accepts null, so one path covers the failure
    // of either or both.
    if (ctx == nullptr || parts == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "ovra_backend_multi_buffer_alloc_buffer",
                       (sizeof(multi_buffer_context) + n_buffers * sizeof(ovra_backend_buffer_t)) / (1024.0 * 1024.0));
        free(ctx);
        free(parts);
        return nullptr;
    }
    ctx->n_buffers = n_buffers;
    ctx->buffers = parts;
    size_t total = 0;
    for (size_t i = 0; i < n_buffers; i++) {
        ctx->buffers[i] = buffers[i];
        // The size is the sum of the parts: 64 MiB and 32 MiB give 96 MiB. It is a total for
        // accounting, not one contiguous range.
        total += buffers[i]->size;
    }
    // Just freeing and clearing make sense for the whole. The other entries stay null, so the base
    // address is null and tensors have to be placed in the parts, whose own tables carry the
    // transfer functions.
    struct ovra_backend_buffer_i iface = {};
    iface.free_buffer = multi_buffer_free_buffer;
    iface.clear = multi_buffer_clear;
    return ovra_backend_buffer_init(buffers[0]->buft, iface, ctx, total);
}

// The free function's address serves as the type mark. Whoever uses that function must also use a
// multi_buffer_context, since ovra_backend_buffer_set_usage casts the context on the strength of
// this test. The buffer must not be null.
bool ovra_backend_buffer_is_multi_buffer(ovra_backend_buffer_t buffer) {
    return buffer->iface.free_buffer == multi_buffer_free_buffer;
}

// ---- tensor data transfer ----

void ovra_backend_tensor_set(struct ovra_tensor* tensor, const void* data, size_t offset, size_t size) {
    OVRA_ASSERT(tensor);
    // For a view the buffer comes from its source, while the data pointer stays the view's own.
    // The offset therefore counts from the start of the view.
    ovra_backend_buffer_t buf = ovra_tensor_storage_buffer(tensor);
    OVRA_ASSERT(buf != NULL && "tensor buffer not set");
    // An empty write needs a buffer but no data pointer, so it returns before that is checked.
    if (size == 0) return;
    OVRA_ASSERT(tensor->data != NULL && "tensor not allocated");
    OVRA_ASSERT(offset + size <= ovra_nbytes(tensor) && "tensor write out of bounds");
    // Buffer implementations such as cpu_buffer_set_tensor do no range check of their own and rely
    // on the assertions above.
    buf->iface.set_tensor(buf, tensor, data, offset, size);
}

void ovra_backend_tensor_get(const struct ovra_tensor* tensor, void* data, size_t offset, size_t size) {
    OVRA_ASSERT(tensor);
    ovra_backend_buffer_t buf = ovra_tensor_storage_buffer(tensor);
    OVRA_ASSERT(buf != NULL && "tensor buffer not set");
    // As with writes, reading nothing is fine before the tensor has been given its data pointer.
    if (size == 0) return;
    OVRA_ASSERT(tensor->data != NULL && "tensor not allocated");
    OVRA_ASSERT(offset + size <= ovra_nbytes(tensor) && "tensor read out of bounds");
    // Some buffers (repacked weights) hold data that no read can give back.
    OVRA_ASSERT(buf->iface.get_tensor != NULL && "tensor data cannot be read back");
    buf->iface.get_tensor(buf, tensor, data, offset, size);
}

// Writes n_copies blocks of size bytes each. Block k is read at k * stride_data and written at
// offset + k * stride_tensor, so source and tensor can be spaced differently.
void ovra_backend_tensor_set_2d(struct ovra_tensor* tensor, const void* data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data) {
    OVRA_ASSERT(tensor);
    ovra_backend_buffer_t buf = ovra_tensor_storage_buffer(tensor);
    OVRA_ASSERT(buf != NULL && "tensor buffer not set");
    if (n_copies == 0) return;
    // With one block the strides play no part, and the plain write does the checks.
    if (n_copies == 1) {
        ovra_backend_tensor_set(tensor, data, offset, size);
        return;
    }
    if (buf->iface.set_tensor_2d) {
        if (size == 0) return;
        OVRA_ASSERT(tensor->data != NULL && "tensor not allocated");
        // The end is that of the last block, not n_copies * stride_tensor: 3 blocks of 100 bytes
        // with a stride of 256 from offset 0 end at 2 * 256 + 100 = 612, so a tensor of 612 bytes
        // is enough.
        OVRA_ASSERT(offset + (n_copies-1)*stride_tensor + size <= ovra_nbytes(tensor) && "tensor write out of bounds");
        buf->iface.set_tensor_2d(buf, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    // Without the 2D function the blocks go out one by one, and ovra_backend_tensor_set checks
    // each. With stride_data 100 and stride_tensor 256, block 2 is read at 200 and written at
    // offset + 512.
    for (size_t k = 0; k < n_copies; k++) {
        ovra_backend_tensor_set(tensor, (const char*)data + k * stride_data, offset + k * stride_tensor, size);
    }
}

// The mirror of ovra_backend_tensor_set_2d: the tensor is read with stride_tensor and the host
// memory is written with stride_data. Gaps between the blocks in the host memory are left
// untouched.
void ovra_backend_tensor_get_2d(const struct ovra_tensor* tensor, void* data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data) {
    OVRA_ASSERT(tensor);
    ovra_backend_buffer_t buf = ovra_tensor_storage_buffer(tensor);
    OVRA_ASSERT(buf != NULL && "tensor buffer not set");
    if (n_copies == 0) return;
    if (n_copies == 1) {
        ovra_backend_tensor_get(tensor, data, offset, size);
        return;
    }
    if (buf->iface.get_tensor_2d) {
        // Just this branch needs the test; in the loop below the plain read returns by itself for
        // size 0.
        if (size == 0) return;
        OVRA_ASSERT(tensor->data != NULL && "tensor not allocated");
        OVRA_ASSERT(offset + (n_copies-1)*stride_tensor + size <= ovra_nbytes(tensor) && "tensor read out of bounds");
        buf->iface.get_tensor_2d(buf, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    // This path needs a buffer that supports plain reads, which ovra_backend_tensor_get asserts
    // for each non-empty block.
    for (size_t k = 0; k < n_copies; k++) {
        ovra_backend_tensor_get(tensor, (char*)data + k * stride_data, offset + k * stride_tensor, size);
    }
}

void ovra_backend_tensor_memset(struct ovra_tensor* tensor, uint8_t value, size_t offset, size_t size) {
    OVRA_ASSERT(tensor);
    // Placed ahead of the buffer check, so filling nothing is accepted even for a tensor without a
    // buffer.
    if (size == 0) return;
    ovra_backend_buffer_t buf = ovra_tensor_storage_buffer(tensor);
    OVRA_ASSERT(buf != NULL && "tensor buffer not set");
    OVRA_ASSERT(tensor->data != NULL && "tensor not allocated");
    OVRA_ASSERT(offset + size <= ovra_nbytes(tensor) && "tensor write out of bounds");
    if (buf->iface.memset_tensor) {
        buf->iface.memset_tensor(buf, tensor, value, offset, size);
        return;
    }
    OVRA_ASSERT(buf->iface.set_tensor != NULL && "memset not implemented by backend buffer");
    // Emulated with writes of at most 1 MiB from one filled host block.
    const size_t chunk = std::min<size_t>(size, 1u << 20);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[chunk]);
    if (!block) {
        OVRA_LOG_ERROR("%s: failed to allocate %zu bytes\n", __func__, chunk);
        // The function returns no status, so a failed allocation cannot be passed to the caller
        // and ends the program.
        OVRA_ABORT("fatal error");
    }
    memset(block.get(), value, chunk);
    for (size_t done = 0; done < size; done += chunk) {
        ovra_backend_tensor_set(tensor, block.get(), offset + done, std::min(chunk, size - done));
    }
}

// True when type, sizes and strides agree in all dimensions, also the unused ones. Only then does
// a byte offset mean the same element in both tensors, which lets the copy functions move the data
// as one flat block. Operation, name and buffer are not compared.
bool ovra_are_same_layout(const struct ovra_tensor* a, const struct ovra_tensor* b) {
    if (a->type != b->type) return false;
    for (int i = 0; i < OVRA_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) return false;
    }
    return true;
}

// Looks at the tensor's own buffer field, not the view source's, so a view must have gone through
// ovra_backend_view_init before it can be copied.
static bool tensor_in_host_buffer(const struct ovra_tensor* t) {
    ovra_backend_buffer_t buffer = t->buffer;
    OVRA_ASSERT(buffer);
    return ovra_backend_buffer_is_host(buffer);
}

// Copies by the shortest route the two buffers allow: one transfer if either side is in host
// memory, else a direct copy by the destination's buffer, else two transfers through a temporary
// host block.
void ovra_backend_tensor_copy(struct ovra_tensor* src, struct ovra_tensor* dst) {
    OVRA_ASSERT(ovra_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) return;
    // The source bytes can be read through its pointer, so one write into the destination is
    // enough. This also covers the case of both being in host memory.
    if (tensor_in_host_buffer(src)) {
        ovra_backend_tensor_set(dst, src->data, 0, ovra_nbytes(src));
    } else if (tensor_in_host_buffer(dst)) {
        // The destination is plain memory, so the source's buffer can read straight into it.
        ovra_backend_tensor_get(src, dst->data, 0, ovra_nbytes(src));
    } else {
        ovra_backend_buffer_t dst_buf = ovra_tensor_storage_buffer(dst);
        // The function may decline by returning false, for instance when it cannot reach the
        // source's memory; the copy then goes through the host below.
        if (dst_buf && dst_buf->iface.cpy_tensor && dst_buf->iface.cpy_tensor(dst_buf, src, dst)) return;
        const size_t n = ovra_nbytes(src);
        // Asks for at least one byte, so a null pointer means a failed allocation and not an empty
        // tensor.
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[n ? n : 1]);
        if (!block) {
            OVRA_LOG_ERROR("%s: failed to allocate %zu bytes\n", __func__, n);
            OVRA_ABORT("fatal error");
        }
        ovra_backend_tensor_get(src, block.get(), 0, n);
        ovra_backend_tensor_set(dst, block.get(), 0, n);
    }
}

// Hands the write to the backend's queue if it has one. Unlike the blocking version, this needs
// the data pointer to be set even for size 0.
void ovra_backend_tensor_set_async(ovra_backend_t backend, struct ovra_tensor* tensor, const void* data,
                                   size_t offset, size_t size) {
    OVRA_ASSERT(backend);
    OVRA_ASSERT(tensor);
    OVRA_ASSERT(tensor->data != NULL && "tensor not allocated");
    OVRA_ASSERT(offset + size <= ovra_nbytes(tensor) && "tensor write out of bounds");
    if (backend->iface.set_tensor_async) {
        backend->iface.set_tensor_async(backend, tensor, data, offset, size);
        return;
    }
    // The fallback writes at once, so work queued earlier has to finish first; otherwise an
    // operation still waiting could read the new bytes in place of the old.
    ovra_backend_synchronize(backend);
    ovra_backend_tensor_set(tensor, data, offset, size);
}

void ovra_backend_tensor_get_async(ovra_backend_t backend, const struct ovra_tensor* tensor, void* data,
                                   size_t offset, size_t size) {
    OVRA_ASSERT(backend);
    OVRA_ASSERT(tensor);
    OVRA_ASSERT(tensor->data != NULL && "tensor not allocated");
    OVRA_ASSERT(offset + size <= ovra_nbytes(tensor) && "tensor read out of bounds");
    if (backend->iface.get_tensor_async) {
        backend->iface.get_tensor_async(backend, tensor, data, offset, size);
        return;
    }
    // Waiting first makes the results of queued work visible to the blocking read.
    ovra_backend_synchronize(backend);
    ovra_backend_tensor_get(tensor, data, offset, size);
}

// The queued form of ovra_backend_tensor_set_2d, with the same meaning of strides and the same
// order of choices: nothing, a single block, the backend's 2D function, then block by block.
void ovra_backend_tensor_set_2d_async(ovra_backend_t backend, struct ovra_tensor* tensor, const void* data,
                                      size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                      size_t stride_data) {
    OVRA_ASSERT(backend);
    OVRA_ASSERT(tensor);
    OVRA_ASSERT(tensor->data != NULL && "tensor not allocated");
    if (n_copies == 0) return;
    if (n_copies == 1) {
        ovra_backend_tensor_set_async(backend, tensor, data, offset, size);
        return;
    }
    if (backend->iface.set_tensor_2d_async) {
        if (size == 0) return;
        OVRA_ASSERT(offset + (n_copies-1)*stride_tensor + size <= ovra_nbytes(tensor) && "tensor write out of bounds");
        backend->iface.set_tensor_2d_async(backend, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    // Each block goes through the plain async write, so a backend that lacks that function as well
    // is synchronized again for each block.
    for (size_t k = 0; k < n_copies; k++) {
        ovra_backend_tensor_set_async(backend, tensor, (const char*)data + k * stride_data, offset + k * stride_tensor,
                                      size);
    }
}

// The queued form of ovra_backend_tensor_get_2d. Where the backend really queues the read, the
// host memory is complete only after ovra_backend_synchronize.
void ovra_backend_tensor_get_2d_async(ovra_backend_t backend, const struct ovra_tensor* tensor, void* data,
                                      size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                      size_t stride_data) {
    OVRA_ASSERT(backend);
    OVRA_ASSERT(tensor);
    OVRA_ASSERT(tensor->data != NULL && "tensor not allocated");
    if (n_copies == 0) return;
    if (n_copies == 1) {
        ovra_backend_tensor_get_async(backend, tensor, data, offset, size);
        return;
    }
    if (backend->iface.get_tensor_2d_async) {
        if (size == 0) return;
        // Checked here because the backend's function is called directly; in the loop below the
        // plain async read checks each block.
        OVRA_ASSERT(offset + (n_copies-1)*stride_tensor + size <= ovra_nbytes(tensor) && "tensor read out of bounds");
        backend->iface.get_tensor_2d_async(backend, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    for (size_t k = 0; k < n_copies; k++) {
        ovra_backend_tensor_get_async(backend, tensor, (char*)data + k * stride_data, offset + k * stride_tensor,
                                      size);
    }
}

// Tries a queued copy between two backends and falls back to a blocking one. The choice is the
// destination backend's; the source backend's table is not consulted.
void ovra_backend_tensor_copy_async(ovra_backend_t backend_src, ovra_backend_t backend_dst, struct ovra_tensor* src,
                                    struct ovra_tensor* dst) {
    OVRA_ASSERT(ovra_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) return;
    OVRA_ASSERT(backend_dst);
    if (backend_dst->iface.cpy_tensor_async &&
        backend_dst->iface.cpy_tensor_async(backend_src, backend_dst, src, dst)) {
        return;
    }
    // The source must have finished producing the data, and the destination must be done with
    // whatever still uses the tensor about to be overwritten.
    ovra_backend_synchronize(backend_src);
    ovra_backend_synchronize(backend_dst);
    ovra_backend_tensor_copy(src, dst);
}

// ---- placing tensors ----

enum ovra_status ovra_backend_tensor_alloc(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor, void* addr) {
    // Places a tensor that has no memory yet. The assertions refuse one that is already placed,
    // which would lose its address, and a view, which belongs to ovra_backend_view_init.
    OVRA_ASSERT(tensor);
    OVRA_ASSERT(tensor->buffer == NULL);
    OVRA_ASSERT(tensor->data == NULL);
    OVRA_ASSERT(tensor->view_src == NULL);
    OVRA_ASSERT(addr >= ovra_backend_buffer_get_base(buffer));
    // The end is reckoned with the allocation size, which may exceed the data size. In a 4096-byte
    // buffer a tensor needing 256 bytes can start at most 3840 bytes after the base. Meta buffers
    // are exempt from this limit.
    OVRA_ASSERT(ovra_backend_buffer_is_meta(buffer) || (char *) addr + ovra_backend_buffer_get_alloc_size(buffer, tensor) <= (char *) ovra_backend_buffer_get_base(buffer) + ovra_backend_buffer_get_size(buffer));
    // Both fields are set before the hook is called, so the buffer's init_tensor sees the tensor
    // in its final place.
    tensor->buffer = buffer;
    tensor->data = addr;
    return ovra_backend_buffer_init_tensor(buffer, tensor);
}

// Gives a view its place inside its source and reserves no memory. The source has to be placed
// first, so a chain of views must be initialized from its root outwards.
enum ovra_status ovra_backend_view_init(struct ovra_tensor* tensor) {
    OVRA_ASSERT(tensor);
    OVRA_ASSERT(tensor->buffer == NULL);
    OVRA_ASSERT(tensor->view_src != NULL);
    OVRA_ASSERT(tensor->view_src->buffer != NULL);
    OVRA_ASSERT(tensor->view_src->data != NULL);
    tensor->buffer = tensor->view_src->buffer;
    // The offset is in bytes: with the source at 1024 and view_offs 256 the view's data starts at
    // 1280.
    tensor->data = (char*)tensor->view_src->data + tensor->view_offs;
    return ovra_backend_buffer_init_tensor(tensor->buffer, tensor);
}

// ---- backends ----

const char* ovra_backend_name(ovra_backend_t backend) {
    // Null is allowed here, so log messages can name a backend that may not exist.
    if (backend == nullptr) return "NULL";
    return backend->iface.get_name(backend);
}

void ovra_backend_free(ovra_backend_t backend) {
    if (backend == nullptr) return;
    // The backend's function releases the whole object. Nothing is deleted here, in contrast to
    // ovra_backend_buffer_free.
    backend->iface.free(backend);
}

ovra_backend_dev_t ovra_backend_get_device(ovra_backend_t backend) {
    OVRA_ASSERT(backend);
    return backend->device;
}

ovra_backend_buffer_type_t ovra_backend_get_default_buffer_type(ovra_backend_t backend) {
    OVRA_ASSERT(backend);
    // A backend has no buffer type of its own; the one its device prefers is used, also by
    // ovra_backend_alloc_buffer.
    return ovra_backend_dev_buffer_type(backend->device);
}

ovra_backend_buffer_t ovra_backend_alloc_buffer(ovra_backend_t backend, size_t size) {
    return ovra_backend_buft_alloc_buffer(ovra_backend_get_default_buffer_type(backend), size);
}

void ovra_backend_synchronize(ovra_backend_t backend) {
    OVRA_ASSERT(backend);
    // A backend without this function is taken to have no pending work, so there is nothing to
    // wait for.
    if (backend->iface.synchronize) backend->iface.synchronize(backend);
}

enum ovra_status ovra_backend_graph_compute_async(ovra_backend_t backend, struct ovra_cgraph* cgraph) {
    OVRA_ASSERT(backend);
    // Returns the backend's status for accepting the graph. A backend that queues work may still
    // be computing, so call ovra_backend_synchronize before relying on the results.
    return backend->iface.graph_compute(backend, cgraph);
}

bool ovra_backend_supports_op(ovra_backend_t backend, const struct ovra_tensor* op) {
    OVRA_ASSERT(backend);
    // What can be run is a property of the device, so backends made from one device give the same
    // answer.
    return ovra_backend_dev_supports_op(backend->device, op);
}

bool ovra_backend_supports_buft(ovra_backend_t backend, ovra_backend_buffer_type_t buft) {
    OVRA_ASSERT(backend);
    ovra_backend_dev_t device = backend->device;
    OVRA_ASSERT(device);
    return device->iface.supports_buft(device, buft);
}

// Optional: a device without this function does not ask for operations to be moved to it, and the
// answer is false.
bool ovra_backend_offload_op(ovra_backend_t backend, const struct ovra_tensor* op) {
    OVRA_ASSERT(backend);
    ovra_backend_dev_t device = backend->device;
    OVRA_ASSERT(device);
    return device->iface.offload_op ? device->iface.offload_op(device, op) : false;
}

// ---- events ----

ovra_backend_event_t ovra_backend_event_new(ovra_backend_dev_t device) {
    // Null is the regular answer of a device without events, so callers must be ready to work
    // without one.
    if (device == nullptr || device->iface.event_new == nullptr) return nullptr;
    return device->iface.event_new(device);
}

void ovra_backend_event_free(ovra_backend_event_t event) {
    if (event == nullptr) return;
    // An event remembers the device that made it, and it is freed there; the backends that used it
    // are not involved.
    event->device->iface.event_free(event->device, event);
}

void ovra_backend_event_record(ovra_backend_event_t event, ovra_backend_t backend) {
    OVRA_ASSERT(backend);
    // Recording has no fallback: the backend must support events, which a non-null event from its
    // device's ovra_backend_event_new should be used to establish first.
    OVRA_ASSERT(backend->iface.event_record != NULL);
    backend->iface.event_record(backend, event);
}

void ovra_backend_event_synchronize(ovra_backend_event_t event) {
    OVRA_ASSERT(event);
    OVRA_ASSERT(event->device->iface.event_synchronize);
    // Goes through the event's device, so no backend is needed, whereas ovra_backend_event_wait is
    // addressed to the backend that is to do the waiting.
    event->device->iface.event_synchronize(event->device, event);
}

void ovra_backend_event_wait(ovra_backend_t backend, ovra_backend_event_t event) {
    OVRA_ASSERT(backend);
    OVRA_ASSERT(backend->iface.event_wait != NULL);
    backend->iface.event_wait(backend, event);
}

// ---- devices ----

const char* ovra_backend_dev_name(ovra_backend_dev_t device) {
    OVRA_ASSERT(device);
    return device->iface.get_name(device);
}

const char* ovra_backend_dev_description(ovra_backend_dev_t device) {
    OVRA_ASSERT(device);
    return device->iface.get_description(device);
}

// The parameter named free is an output and hides the C library function of that name within this
// body.
void ovra_backend_dev_memory(ovra_backend_dev_t device, size_t* free, size_t* total) {
    OVRA_ASSERT(device);
    device->iface.get_memory(device, free, total);
}

enum ovra_backend_device_type ovra_backend_dev_type(ovra_backend_dev_t device) {
    OVRA_ASSERT(device);
    return device->iface.get_type(device);
}

// Backends loaded as separate libraries fill this record through get_props, so both sides must
// agree on its layout. A change of size stops the build here.
static_assert(sizeof(ovra_backend_dev_props) == 56, "device properties record size");

void ovra_backend_dev_get_props(ovra_backend_dev_t device, struct ovra_backend_dev_props* props) {
    OVRA_ASSERT(device);
    // Cleared first, so fields the device does not fill read as zero, false or null.
    memset(props, 0, sizeof(*props));
    device->iface.get_props(device, props);
}

ovra_backend_reg_t ovra_backend_dev_backend_reg(ovra_backend_dev_t device) {
    OVRA_ASSERT(device);
    return device->reg;
}

ovra_backend_t ovra_backend_dev_init(ovra_backend_dev_t device, const char* params) {
    OVRA_ASSERT(device);
    // The params string is handed on unchanged; its meaning is up to the device.
    return device->iface.init_backend(device, params);
}

ovra_backend_buffer_type_t ovra_backend_dev_buffer_type(ovra_backend_dev_t device) {
    OVRA_ASSERT(device);
    return device->iface.get_buffer_type(device);
}

ovra_backend_buffer_type_t ovra_backend_dev_host_buffer_type(ovra_backend_dev_t device) {
    OVRA_ASSERT(device);
    // Null means that the device offers no special host memory, and the caller has to choose
    // another buffer type.
    return device->iface.get_host_buffer_type ? device->iface.get_host_buffer_type(device) : nullptr;
}

ovra_backend_buffer_t ovra_backend_dev_buffer_from_host_ptr(ovra_backend_dev_t device, void* ptr, size_t size,
                                                            size_t max_tensor_size) {
    OVRA_ASSERT(device);
    // Called without a test, so use this just with devices that support wrapping host memory.
    return device->iface.buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

bool ovra_backend_dev_supports_op(ovra_backend_dev_t device, const struct ovra_tensor* op) {
    OVRA_ASSERT(device);
    return device->iface.supports_op(device, op);
}

// ---- registry entries ----

const char* ovra_backend_reg_name(ovra_backend_reg_t reg) {
    OVRA_ASSERT(reg);
    return reg->iface.get_name(reg);
}

size_t ovra_backend_reg_dev_count(ovra_backend_reg_t reg) {
    OVRA_ASSERT(reg);
    return reg->iface.get_device_count(reg);
}

ovra_backend_dev_t ovra_backend_reg_dev_get(ovra_backend_reg_t reg, size_t index) {
    OVRA_ASSERT(reg);
    // The index is passed on unchecked; keep it below ovra_backend_reg_dev_count, as
    // register_backend does in its loop.
    return reg->iface.get_device(reg, index);
}

void* ovra_backend_reg_get_proc_address(ovra_backend_reg_t reg, const char* name) {
    OVRA_ASSERT(reg);
    // Gives access to functions outside the common tables. Null stands both for a backend without
    // this entry and for a name it may not know, so test the result before casting and calling it.
    return reg->iface.get_proc_address ? reg->iface.get_proc_address(reg, name) : nullptr;
}

// ---- plain CPU buffer types ----

#define TENSOR_ALIGNMENT OVRA_TENSOR_ALIGNMENT

// Rounds the context pointer up to the tensor alignment. With an alignment of 32, address 0x1005
// becomes 0x1020, and 0x1020 stays as it is.
static void* cpu_buffer_get_base(ovra_backend_buffer_t buffer) {
    uintptr_t data = (uintptr_t)buffer->context;
    // Alignment is a power of two.
    data = (data + OVRA_TENSOR_ALIGNMENT - 1) & ~(uintptr_t)(OVRA_TENSOR_ALIGNMENT - 1);
    return (void*)data;
}

static void cpu_buffer_free_buffer(ovra_backend_buffer_t buffer) {
    OVRA_ASSERT(buffer);
    // Must match ovra_aligned_malloc, which supplied the context in
    // ovra_backend_cpu_buffer_type_alloc_buffer.
    ovra_aligned_free(buffer->context);
}

static void cpu_buffer_memset_tensor(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor, uint8_t value,
                                     size_t offset, size_t size) {
    OVRA_ASSERT(tensor);
    OVRA_UNUSED(buffer);
    // The tensor's data is an ordinary address that already includes a view's offset, so the
    // buffer is not needed. The range has been checked by ovra_backend_tensor_memset.
    memset((char*)tensor->data + offset, value, size);
}

static void cpu_buffer_set_tensor(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor, const void* data,
                                  size_t offset, size_t size) {
    OVRA_ASSERT(tensor);
    OVRA_UNUSED(buffer);
    // memcpy requires that the source does not overlap the written part of the tensor.
    memcpy((char*)tensor->data + offset, data, size);
}

static void cpu_buffer_get_tensor(ovra_backend_buffer_t buffer, const struct ovra_tensor* tensor, void* data,
                                  size_t offset, size_t size) {
    OVRA_ASSERT(tensor);
    OVRA_UNUSED(buffer);
    memcpy(data, (const char*)tensor->data + offset, size);
}

// Copies a whole tensor if the source can be read by the CPU and otherwise returns false, which
// tells the caller to find another way. Both tensors must have the same layout, as
// ovra_backend_tensor_copy asserts.
static bool cpu_buffer_cpy_tensor(ovra_backend_buffer_t buffer, const struct ovra_tensor* src,
                                  struct ovra_tensor* dst) {
    OVRA_ASSERT(src);
    OVRA_UNUSED(buffer);
    if (src->buffer && ovra_backend_buffer_is_host(src->buffer)) {
        memcpy(dst->data, src->data, ovra_nbytes(src));
        return true;
    }
    return false;
}

static void cpu_buffer_clear(ovra_backend_buffer_t buffer, uint8_t value) {
    OVRA_ASSERT(buffer);
    memset(buffer->context, value, buffer->size);
}

// One table for both kinds of CPU buffer, which differ in who owns the memory. Entries not set
// here, such as init_tensor, reset and the 2D transfers, stay null and get the wrappers' defaults.
static struct ovra_backend_buffer_i cpu_buffer_iface(bool owns_memory) {
    struct ovra_backend_buffer_i iface = {};
    // Without a free function ovra_backend_buffer_free deletes the record and leaves the caller's
    // memory alone.
    iface.free_buffer = owns_memory ? cpu_buffer_free_buffer : nullptr;
    iface.get_base = cpu_buffer_get_base;
    iface.memset_tensor = cpu_buffer_memset_tensor;
    iface.set_tensor = cpu_buffer_set_tensor;
    iface.get_tensor = cpu_buffer_get_tensor;
    iface.cpy_tensor = cpu_buffer_cpy_tensor;
    iface.clear = cpu_buffer_clear;
    return iface;
}

static const char* cpu_buffer_type_get_name(ovra_backend_buffer_type_t buft) {
    OVRA_UNUSED(buft);
    return "CPU";
}

static const char* cpu_mapped_buffer_type_get_name(ovra_backend_buffer_type_t buft) {
    OVRA_UNUSED(buft);
    return "CPU_Mapped";
}

// Reached with a size above 0 when called through ovra_backend_buft_alloc_buffer, which handles
// empty requests itself.
static ovra_backend_buffer_t ovra_backend_cpu_buffer_type_alloc_buffer(ovra_backend_buffer_type_t buft,
                                                                      size_t size) {
    void* data = ovra_aligned_malloc(size);
    if (data == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate buffer of size %zu\n", __func__, size);
        return nullptr;
    }
    // If the record cannot be made, ovra_backend_buffer_init frees the data through the table, so
    // no cleanup is needed here.
    return ovra_backend_buffer_init(buft, cpu_buffer_iface(true), data, size);
}

static size_t cpu_buffer_type_get_alignment(ovra_backend_buffer_type_t buft) {
    OVRA_UNUSED(buft);
    return OVRA_TENSOR_ALIGNMENT;
}

static bool cpu_buffer_type_is_host(ovra_backend_buffer_type_t buft) {
    OVRA_UNUSED(buft);
    return true;
}

// The maximum and allocation size functions stay null, which the wrappers read as no limit and as
// the tensor's plain data size.
static struct ovra_backend_buffer_type_i cpu_buffer_type_iface(const char* (*get_name)(ovra_backend_buffer_type_t)) {
    struct ovra_backend_buffer_type_i iface = {};
    iface.get_name = get_name;
    iface.alloc_buffer = ovra_backend_cpu_buffer_type_alloc_buffer;
    iface.get_alignment = cpu_buffer_type_get_alignment;
    iface.is_host = cpu_buffer_type_is_host;
    return iface;
}

ovra_backend_buffer_type_t ovra_backend_cpu_buffer_type(void) {
    // A single static object, so its address identifies the type; it must not be freed. The fields
    // after the table are null, hence no device.
    static struct ovra_backend_buffer_type type = {cpu_buffer_type_iface(cpu_buffer_type_get_name), nullptr,
                                                   nullptr};
    return &type;
}

static ovra_backend_buffer_type_t cpu_mapped_buffer_type(void) {
    // Differs from the "CPU" type in its name, which lets logs tell wrapped memory from allocated
    // memory.
    static struct ovra_backend_buffer_type type = {cpu_buffer_type_iface(cpu_mapped_buffer_type_get_name), nullptr,
                                                   nullptr};
    return &type;
}

// Wraps memory the caller keeps owning; it must stay valid until the buffer and its tensors are no
// longer used.
ovra_backend_buffer_t ovra_backend_cpu_buffer_from_ptr(void* ptr, size_t size) {
    // With an aligned pointer cpu_buffer_get_base returns exactly ptr. An unaligned one would be
    // rounded up, and the buffer's size would then reach past the end of the memory.
    OVRA_ASSERT((uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && "buffer pointer must be aligned");
    return ovra_backend_buffer_init(cpu_mapped_buffer_type(), cpu_buffer_iface(false), ptr, size);
}

// Meta buffers: one member buffer per member, member tensors for every meta
// tensor, and the scatter and gather of host data by split state.

#include "ovra-alloc.h"
#include "ovra-meta-impl.h"

#include <stdlib.h>

#include <memory>
#include <new>

// Pseudo addresses: meta tensors carry no data of their own.
static void* const OVRA_META_BUFFER_BASE = (void*)(uintptr_t)0x1000000000000000ull;
// Stored as the data pointer of a tensor placed by ovra_backend_meta_buffer_type_alloc_buffer_n.
// It is non-null but must not be dereferenced; reads and writes go through the member tensors.
static void* const OVRA_META_PLACEHOLDER = (void*)(uintptr_t)0x2000000000000000ull;

// Makes one context per member, each sized for n_records tensor records. Old contents are released
// first, so a set can be initialised again. The vector is reserved before the loop because a
// push_back that threw would lose the context just made, with no owner left to free it.
bool ovra_backend_meta_tensor_set::init(size_t n_members, size_t n_records) {
    release();
    ctxs.reserve(n_members);
    for (size_t j = 0; j < n_members; j++) {
        struct ovra_init_params params = {ovra_tensor_overhead() * n_records, nullptr, true};
        ovra_context* ctx = ovra_init(params);
        if (ctx == nullptr) {
            OVRA_LOG_ERROR("%s: failed to initialize context\n", "ovra_backend_meta_tensor_set_init");
            release();
            return false;
        }
        ctxs.push_back(ctx);
    }
    return true;
}

// The map is dropped along with the contexts because its vectors point at tensors made in them.
// Both containers end up empty, so a second call, such as the one from the destructor after
// meta_buffer_free_buffer, does nothing.
void ovra_backend_meta_tensor_set::release() {
    for (ovra_context* ctx : ctxs) ovra_free(ctx);
    ctxs.clear();
    tensors.clear();
}

// ---- buffer operations ----

static void meta_buffer_free_buffer(ovra_backend_buffer_t buffer);

// The address of the free callback serves as the type tag, since both allocation functions take
// their table from meta_buffer_iface. A table with another free_buffer would make the buffer
// unrecognisable here and trip the assertion in ovra_backend_meta_buf_ctx. A null buffer gives
// false.
bool ovra_backend_buffer_is_meta(ovra_backend_buffer_t buffer) {
    return buffer != nullptr && buffer->iface.free_buffer == meta_buffer_free_buffer;
}

ovra_backend_meta_buffer_context* ovra_backend_meta_buf_ctx(ovra_backend_buffer_t buffer) {
    OVRA_ASSERT(ovra_backend_buffer_is_meta(buffer));
    return static_cast<ovra_backend_meta_buffer_context*>(buffer->context);
}

static void meta_buffer_free_buffer(ovra_backend_buffer_t buffer) {
    auto* ctx = ovra_backend_meta_buf_ctx(buffer);
    ctx->split_cache.clear();
    for (ovra_backend_buffer_t b : ctx->bufs) ovra_backend_buffer_free(b);
    ctx->bufs.clear();
    ctx->alt[0].release();
    ctx->alt[1].release();
    ctx->first.release();
    delete ctx;
}

// Subtracting this pseudo address from a tensor's data pointer gives an offset, which
// ovra_backend_meta_init_member_tensors adds to the real base of a member buffer. Nothing may be
// read or written through it.
static void* meta_buffer_get_base(ovra_backend_buffer_t buffer) {
    OVRA_ASSERT(ovra_backend_buffer_is_meta(buffer));
    return OVRA_META_BUFFER_BASE;
}

size_t ovra_backend_meta_buffer_n_bufs(ovra_backend_buffer_t buffer) {
    return ovra_backend_meta_buf_ctx(buffer)->bufs.size();
}

ovra_backend_buffer_t ovra_backend_meta_buffer_simple_buffer(ovra_backend_buffer_t buffer, size_t index) {
    ovra_backend_meta_buffer_context* buf_ctx = ovra_backend_meta_buf_ctx(buffer);
    OVRA_ASSERT(index < buf_ctx->bufs.size());
    return buf_ctx->bufs[index];
}

// Searches the set that set_of chooses: first if the tensor is recorded there, otherwise the
// alternating set selected by cur. A tensor without a record gives nullptr. The returned tensor
// lives in the set's context, so it is gone once the set is released.
struct ovra_tensor* ovra_backend_meta_get_simple_tensor(const struct ovra_tensor* tensor, size_t index) {
    OVRA_ASSERT(ovra_backend_buffer_is_meta(tensor->buffer));
    ovra_backend_meta_buffer_context* buf_ctx = ovra_backend_meta_buf_ctx(tensor->buffer);
    OVRA_ASSERT(index < buf_ctx->bufs.size());
    ovra_backend_meta_tensor_set& set = buf_ctx->set_of(tensor);
    auto it = set.tensors.find(tensor);
    if (it == set.tensors.end()) return nullptr;
    return it->second[index];
}

static bool in_meta_buffer(const ovra_tensor* t) { return t->buffer != nullptr && ovra_backend_buffer_is_meta(t->buffer); }

// Builds the member tensors of one meta tensor and records them in set. From
// meta_buffer_init_tensor the member buffers exist and addresses are worked out here; from
// ovra_backend_meta_buffer_type_alloc_buffer_n the entries of bufs are still null and addresses
// follow later. A view source in a meta buffer must already have its own members, since they are
// looked up here.
static enum ovra_status ovra_backend_meta_init_member_tensors(ovra_backend_buffer_t meta_buf, ovra_tensor* tensor,
                                                             ovra_backend_meta_tensor_set& set) {
    OVRA_ASSERT(ovra_backend_buffer_is_meta(tensor->buffer));
    ovra_backend_meta_buffer_context* buf_ctx = ovra_backend_meta_buf_ctx(meta_buf);
    const size_t n_bufs = buf_ctx->bufs.size();
    const ovra_meta_ss split_state = ovra_backend_meta_get_split_state(tensor, true);
    OVRA_ASSERT(ovra_nelements(tensor) == 0 || split_state.axis != OVRA_BACKEND_SPLIT_AXIS_UNKNOWN);
    OVRA_ASSERT(split_state.n_segments <= 16);
    // Mirrored and partial tensors have no split dimension: split_dim stays -1 and each member
    // gets the full shape and strides.
    const int split_dim = ovra_meta_axis_is_dim(split_state.axis) ? (int)split_state.axis : -1;

    const ovra_tensor* view_src = tensor->view_src;
    int split_dim_view_src = -1;
    if (view_src != nullptr && in_meta_buffer(view_src) && tensor->view_offs != 0 && split_dim >= 0) {
        const ovra_meta_ss vss = ovra_backend_meta_get_split_state(view_src, true);
        // OVRA_MAX_DIMS marks a view source that is not split along a dimension, so the range
        // assertion in the member loop stops a view whose offset could not be divided.
        split_dim_view_src = ovra_meta_axis_is_dim(vss.axis) ? (int)vss.axis : OVRA_MAX_DIMS;
    }

    std::vector<ovra_tensor*> members(n_bufs, nullptr);
    for (size_t j = 0; j < n_bufs; j++) {
        int64_t ne[OVRA_MAX_DIMS];
        size_t nb[OVRA_MAX_DIMS];
        int64_t n_j = 0;
        for (int i = 0; i < OVRA_MAX_DIMS; i++) {
            ne[i] = tensor->ne[i];
            nb[i] = tensor->nb[i];
        }
        if (split_dim >= 0) {
            // Strides above that of the split dimension shrink with the share. For F32 ne {8, 4,
            // 2, 1} split on dimension 0, a member holding 5 of the 8 gets strides 4, 20, 80, 160
            // in place of 4, 32, 128, 256. Multiplying before dividing keeps the quotient from
            // being cut off early.
            n_j = ovra_meta_share(split_state, n_bufs, j);
            ne[split_dim] = n_j;
            for (int k = 0; k < OVRA_MAX_DIMS; k++) {
                if (tensor->nb[k] > tensor->nb[split_dim]) {
                    nb[k] = (size_t)((int64_t)tensor->nb[k] * n_j / tensor->ne[split_dim]);
                }
            }
        }
        ovra_tensor* t = ovra_new_tensor_4d(set.ctxs[j], tensor->type, ne[0], ne[1], ne[2], ne[3]);
        // Strides are copied over because the meta tensor may be a view or a permutation, whose
        // layout does not follow from ne.
        for (int i = 0; i < OVRA_MAX_DIMS; i++) t->nb[i] = nb[i];
        t->op = tensor->op;
        t->flags = tensor->flags;
        memcpy(t->op_params, tensor->op_params, sizeof(t->op_params));
        ovra_set_name(t, tensor->name);
        t->buffer = buf_ctx->bufs[j];
        t->view_src = tensor->view_src;
        t->view_offs = tensor->view_offs;

        if (view_src != nullptr && in_meta_buffer(view_src)) {
            t->view_src = ovra_backend_meta_get_simple_tensor(view_src, j);
            OVRA_ASSERT(t->view_src != NULL);
            if (tensor->view_offs != 0 && split_dim >= 0) {
                OVRA_ASSERT(tensor->ne[split_dim] != 0);
                OVRA_ASSERT(split_dim_view_src >= 0 && split_dim_view_src < OVRA_MAX_DIMS);
                // An offset within one step of the split dimension is kept, while one that crosses
                // steps shrinks with the share. With F32 rows of 8 split 5 and 3 on dimension 0, a
                // view starting at row 2 has view_offs 64, and the first member gets 5 * 64 / 8 =
                // 40, two of its 20-byte rows. With dimension 1 split, nb[1] = 32 and 4 elements
                // viewed per row, an offset of 16 does not exceed the span of 16 and stays as it
                // is.
                bool keep = false;
                for (int i = 0; i < OVRA_MAX_DIMS && !keep; i++) {
                    const size_t span = (size_t)tensor->ne[i] * tensor->nb[i];
                    keep = span < tensor->nb[split_dim] && tensor->view_offs <= span;
                }
                if (!keep && view_src->nb[split_dim_view_src] < tensor->view_offs) {
                    t->view_offs = (size_t)(n_j * (int64_t)tensor->view_offs / tensor->ne[split_dim]);
                }
            }
        }

        if (t->view_src != nullptr) {
            if (view_src != nullptr && in_meta_buffer(view_src)) {
                // A view shares its source's storage, so it takes the buffer of the member source
                // instead of bufs[j].
                if (t->view_src->buffer != nullptr) t->buffer = t->view_src->buffer;
            }
            if (t->view_src->data != nullptr) {
                t->data = (char*)t->view_src->data + t->view_offs;
                if (t->buffer != nullptr) {
                    const enum ovra_status st = ovra_backend_buffer_init_tensor(t->buffer, t);
                    if (st != OVRA_EXIT_SUCCESS) return st;
                }
            }
        } else if (t->buffer != nullptr) {
            if (ovra_backend_buffer_is_multi_buffer(t->buffer)) {
                OVRA_ABORT("multi buffers are not supported by the meta backend");
            }
            // The tensor keeps the offset it has in the meta buffer: data at the pseudo base plus
            // 1024 becomes this member's base plus 1024. There is room for that because
            // ovra_backend_meta_buffer_type_alloc_buffer requests the full size for each member.
            t->data = (char*)ovra_backend_buffer_get_base(t->buffer) +
                      ((char*)tensor->data - (char*)ovra_backend_buffer_get_base(tensor->buffer));
            const enum ovra_status st = ovra_backend_buffer_init_tensor(t->buffer, t);
            if (st != OVRA_EXIT_SUCCESS) return st;
        } else {
            t->extra = tensor->extra;
        }

        for (int i = 0; i < OVRA_MAX_SRC; i++) {
            ovra_tensor* src = tensor->src[i];
            if (src == nullptr) continue;
            // A tensor that is its own source must point at its own member. A lookup would not do,
            // as the new members are recorded after the loop.
            if (src == tensor) {
                t->src[i] = t;
            } else if (in_meta_buffer(src)) {
                t->src[i] = ovra_backend_meta_get_simple_tensor(src, j);
            } else {
                t->src[i] = src;
            }
        }
        members[j] = t;
    }

    // A member with no share of a split source has nothing to compute.
    for (int i = 0; i < OVRA_MAX_SRC; i++) {
        const ovra_tensor* src = tensor->src[i];
        if (src == nullptr || src == tensor || !in_meta_buffer(src)) continue;
        const ovra_meta_ss sss = ovra_backend_meta_get_split_state(src, true);
        if (!ovra_meta_axis_is_dim(sss.axis)) continue;
        for (size_t j = 0; j < n_bufs; j++) {
            // With a source split 8 and 0, member 1 loses the flag and member 0 keeps it.
            if (ovra_meta_share(sss, n_bufs, j) == 0) members[j]->flags &= ~OVRA_TENSOR_FLAG_COMPUTE;
        }
    }

    // Recorded last, so an early return leaves no half-built entry behind. Placing the same tensor
    // again replaces its members.
    set.tensors[tensor] = std::move(members);
    return OVRA_EXIT_SUCCESS;
}

static enum ovra_status meta_buffer_init_tensor(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor) {
    ovra_backend_meta_buffer_context* ctx = ovra_backend_meta_buf_ctx(buffer);
    // Adopts the set that next names before anything is stored. Until this point set_of goes on
    // reading the previous set, so tensors placed earlier stay reachable after next has changed. A
    // tensor already recorded in first is rebuilt there, because set_of looks in first before alt.
    ctx->cur = ctx->next;
    ovra_backend_meta_tensor_set& set = ctx->first.tensors.count(tensor) ? ctx->first : ctx->alt[ctx->cur];
    return ovra_backend_meta_init_member_tensors(buffer, tensor, set);
}

// ---- scatter and gather ----

namespace {

enum class xfer { set, get, memset };

struct xfer_args {
    xfer kind;
    const void* src;  // set
    void* dst;        // get
    uint8_t value;    // memset
};

// Moves n pieces of the given byte length between one member tensor and the host block, advancing
// by a separate stride on each side. Empty pieces return at once, so a member without a share
// costs no backend call. A fill has no host side, so it ignores host_off and stride_host.
void member_xfer_2d(const xfer_args& x, ovra_tensor* mt, size_t host_off, size_t member_off, size_t bytes, size_t n,
                    size_t stride_member, size_t stride_host) {
    if (bytes == 0 || n == 0) return;
    switch (x.kind) {
        case xfer::set:
            ovra_backend_tensor_set_2d(mt, (const char*)x.src + host_off, member_off, bytes, n, stride_member,
                                       stride_host);
            break;
        case xfer::get:
            ovra_backend_tensor_get_2d(mt, (char*)x.dst + host_off, member_off, bytes, n, stride_member, stride_host);
            break;
        case xfer::memset:
            for (size_t k = 0; k < n; k++) ovra_backend_tensor_memset(mt, x.value, member_off + k * stride_member, bytes);
            break;
    }
}

// Common body of the set, get and memset callbacks. A state with one segment and no repetition is
// handled in the switch; other states are walked piece by piece after it. offset and size count
// bytes of the whole meta tensor, and for a split tensor both must fall on row boundaries.
void meta_transfer(const ovra_tensor* tensor, const xfer_args& x, size_t offset, size_t size) {
    OVRA_ASSERT(ovra_backend_buffer_is_meta(tensor->buffer));
    ovra_backend_meta_buffer_context* ctx = ovra_backend_meta_buf_ctx(tensor->buffer);
    const size_t n_bufs = ctx->bufs.size();
    // Asked with assume_sync false so that a product whose members hold summands shows up as
    // partial and not as mirrored. Reading it back then stops instead of returning one member's
    // summand as the value.
    const ovra_meta_ss split_state = ovra_backend_meta_get_split_state(tensor, false);
    OVRA_ASSERT(ovra_is_contiguous(tensor) || split_state.axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED);
    auto member = [&](size_t j) {
        ovra_tensor* mt = ovra_backend_meta_get_simple_tensor(tensor, j);
        OVRA_ASSERT(mt != NULL);
        return mt;
    };

    if (split_state.n_segments == 1 && split_state.nr[0] == 1) {
        switch (split_state.axis) {
            case OVRA_BACKEND_SPLIT_AXIS_0:
            case OVRA_BACKEND_SPLIT_AXIS_1:
            case OVRA_BACKEND_SPLIT_AXIS_2: {
                const int d = split_state.axis;
                // A chunk is one step of the dimension above the split one, and each member holds
                // its part of it as a single run. F32 rows of 8 split 5 and 3 give a chunk of 32
                // bytes, with runs of 20 and 12 bytes at host offsets 0 and 20. Dimension 3 has no
                // case because nb[d + 1] would lie past the end of the array.
                const size_t chunk_size_full = tensor->nb[d + 1];
                OVRA_ASSERT(offset % chunk_size_full == 0);
                OVRA_ASSERT(size % chunk_size_full == 0);
                const size_t i_start = offset / chunk_size_full;
                const size_t i_stop = (offset + size) / chunk_size_full;
                size_t offset_j = 0;
                for (size_t j = 0; j < n_bufs; j++) {
                    ovra_tensor* mt = member(j);
                    const size_t chunk_j = mt->nb[d + 1];
                    if (chunk_j == 0) continue;
                    if (x.kind == xfer::memset) {
                        // A member's chunks follow one another without gaps, so one fill covers
                        // the whole range.
                        ovra_backend_tensor_memset(mt, x.value, i_start * chunk_j, (i_stop - i_start) * chunk_j);
                    } else {
                        member_xfer_2d(x, mt, offset_j, i_start * chunk_j, chunk_j, i_stop - i_start, chunk_j,
                                       chunk_size_full);
                    }
                    offset_j += chunk_j;
                }
                if (x.kind != xfer::memset) OVRA_ASSERT(offset_j == chunk_size_full);
                return;
            }
            case OVRA_BACKEND_SPLIT_AXIS_MIRRORED:
                // The copies are taken to be identical, so reading the first is enough, while
                // writes go to each member to keep them that way.
                if (x.kind == xfer::get) {
                    ovra_backend_tensor_get(member(0), x.dst, offset, size);
                    return;
                }
                for (size_t j = 0; j < n_bufs; j++) {
                    if (x.kind == xfer::set) {
                        ovra_backend_tensor_set(member(j), x.src, offset, size);
                    } else {
                        ovra_backend_tensor_memset(member(j), x.value, offset, size);
                    }
                }
                return;
            case OVRA_BACKEND_SPLIT_AXIS_PARTIAL: {
                if (x.kind == xfer::memset) {
                    const uint8_t value = x.value;
                    // The tensor's value is the sum over the members. Zero bytes make each summand
                    // zero, but the summands of another fill pattern would not add up to that
                    // pattern.
                    OVRA_ASSERT(value == 0);
                    for (size_t j = 0; j < n_bufs; j++) ovra_backend_tensor_memset(member(j), 0, offset, size);
                    return;
                }
                if (x.kind == xfer::get) OVRA_ABORT("fatal error");
                OVRA_ASSERT(tensor->type == OVRA_TYPE_F32);
                OVRA_ASSERT(offset % sizeof(float) == 0);
                OVRA_ASSERT(size % sizeof(float) == 0);
                size_t k = 0;
                // Members with a nonzero ne entry divide the value equally and the rest receive
                // zeros, so the sum gives the source back up to rounding. For 8.0 and ne {1, 1, 0,
                // 0}, k is 2 and the members receive 4.0, 4.0, 0 and 0. When the entries are all
                // 0, the four members receive 2.0 each.
                for (size_t j = 0; j < n_bufs; j++) k += split_state.ne[j] != 0;
                const size_t n = size / sizeof(float);
                const float* src = static_cast<const float*>(x.src);
                std::vector<float> share(n), zeros(n, 0.0f);
                const float div = (float)(k == 0 ? n_bufs : k);
                for (size_t i = 0; i < n; i++) share[i] = src[i] / div;
                for (size_t j = 0; j < n_bufs; j++) {
                    const bool takes_part = k == 0 || split_state.ne[j] != 0;
                    ovra_backend_tensor_set(member(j), takes_part ? share.data() : zeros.data(), offset, size);
                }
                return;
            }
            default:
                OVRA_ABORT("fatal error");
        }
    }

    // Several segments or repetitions: rows interleave the members' pieces.
    OVRA_ASSERT(split_state.axis >= 0 && split_state.axis < OVRA_MAX_DIMS);
    OVRA_ASSERT(split_state.nr[0] != 0);
    OVRA_ASSERT(tensor->ne[3] == 1);
    // A row is one step of the dimension above the split axis: nb[1] for axis 0, nb[2] for axis 1.
    // The walk strides over one dimension of rows, so the dimensions beyond it must have length 1.
    size_t row_stride = 0;
    if (split_state.axis == OVRA_BACKEND_SPLIT_AXIS_0) {
        OVRA_ASSERT(tensor->ne[2] == 1);
        row_stride = tensor->nb[1];
    } else {
        OVRA_ASSERT(split_state.axis == OVRA_BACKEND_SPLIT_AXIS_1);
        row_stride = tensor->nb[2];
    }
    OVRA_ASSERT(offset % row_stride == 0);
    OVRA_ASSERT(size % row_stride == 0);
    const int64_t row_start = (int64_t)(offset / row_stride);
    const int64_t row_count = (int64_t)(size / row_stride);
    if (split_state.axis == OVRA_BACKEND_SPLIT_AXIS_0) {
        OVRA_ASSERT(row_start + row_count <= tensor->ne[1]);
    } else {
        OVRA_ASSERT(row_start + row_count <= tensor->ne[2]);
    }
    const int member_row_dim = split_state.axis == OVRA_BACKEND_SPLIT_AXIS_0 ? 1 : 2;
    const int64_t blck_size = ovra_blck_size(tensor->type);
    // off[j] tells how much of its own row member j has used, offset_data how much of the host row
    // is covered. With two F32 members, one segment of ne {3, 1} and nr 2, a row of 8 runs 3, 1,
    // 3, 1: the host offsets are 0, 12, 16 and 28, while member 0 uses 0 and 12 and member 1 uses
    // 0 and 4. A piece is transferred for row_count rows in one call.
    std::vector<size_t> off(n_bufs, 0);
    size_t offset_data = 0;
    for (uint32_t s = 0; s < split_state.n_segments; s++) {
        for (uint32_t r = 0; r < split_state.nr[s]; r++) {
            for (size_t j = 0; j < n_bufs; j++) {
                size_t bytes = 0;
                if (split_state.axis == OVRA_BACKEND_SPLIT_AXIS_0) {
                    // Sizes along dimension 0 count elements, but nb[0] is the size of a block of
                    // blck_size elements, so a share must be a whole number of blocks.
                    OVRA_ASSERT(split_state.ne[s*n_bufs + j] % blck_size == 0);
                    bytes = (size_t)(split_state.ne[s * n_bufs + j] / blck_size) * tensor->nb[0];
                } else {
                    bytes = (size_t)split_state.ne[s * n_bufs + j] * tensor->nb[1];
                }
                ovra_tensor* mt = member(j);
                const size_t mstride = mt->nb[member_row_dim];
                member_xfer_2d(x, mt, offset_data, (size_t)row_start * mstride + off[j], bytes, (size_t)row_count, mstride,
                               row_stride);
                off[j] += bytes;
                offset_data += bytes;
            }
        }
    }
    if (x.kind != xfer::memset) OVRA_ASSERT(offset_data*row_count == size);
}

}  // namespace

static void meta_buffer_memset_tensor(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor, uint8_t value,
                                      size_t offset, size_t size) {
    OVRA_ASSERT(ovra_backend_buffer_is_meta(buffer));
    meta_transfer(tensor, {xfer::memset, nullptr, nullptr, value}, offset, size);
}

static void meta_buffer_set_tensor(ovra_backend_buffer_t buffer, struct ovra_tensor* tensor, const void* data,
                                   size_t offset, size_t size) {
    OVRA_ASSERT(ovra_backend_buffer_is_meta(buffer));
    meta_transfer(tensor, {xfer::set, data, nullptr, 0}, offset, size);
}

static void meta_buffer_get_tensor(ovra_backend_buffer_t buffer, const struct ovra_tensor* tensor, void* data,
                                   size_t offset, size_t size) {
    OVRA_ASSERT(ovra_backend_buffer_is_meta(buffer));
    meta_transfer(tensor, {xfer::get, nullptr, data, 0}, offset, size);
}

static void meta_buffer_clear(ovra_backend_buffer_t buffer, uint8_t value) {
    for (ovra_backend_buffer_t b : ovra_backend_meta_buf_ctx(buffer)->bufs) ovra_backend_buffer_clear(b, value);
}

static void meta_buffer_reset(ovra_backend_buffer_t buffer) {
    for (ovra_backend_buffer_t b : ovra_backend_meta_buf_ctx(buffer)->bufs) ovra_backend_buffer_reset(b);
}

static struct ovra_backend_buffer_i meta_buffer_iface() {
    struct ovra_backend_buffer_i iface = {};
    iface.free_buffer = meta_buffer_free_buffer;
    iface.get_base = meta_buffer_get_base;
    iface.init_tensor = meta_buffer_init_tensor;
    iface.memset_tensor = meta_buffer_memset_tensor;
    iface.set_tensor = meta_buffer_set_tensor;
    iface.get_tensor = meta_buffer_get_tensor;
    iface.clear = meta_buffer_clear;
    iface.reset = meta_buffer_reset;
    return iface;
}

void ovra_backend_meta_buffer_set_usage(ovra_backend_buffer_t buffer, enum ovra_backend_buffer_usage usage) {
    for (ovra_backend_buffer_t b : ovra_backend_meta_buf_ctx(buffer)->bufs) {
        // Entries can be null while ovra_backend_meta_buffer_type_alloc_buffer_n has created bufs
        // but not yet allocated the members.
        if (b != nullptr) ovra_backend_buffer_set_usage(b, usage);
    }
}

// An unset variable, or text that does not start with a number, gives 0. The level is read when a
// buffer is allocated and kept in its context, so a change affects later buffers.
static int32_t meta_debug_level() {
    const char* env = getenv("OVRA_META_DEBUG");
    return env ? atoi(env) : 0;
}

// ---- allocation ----

ovra_backend_buffer_t ovra_backend_meta_buffer_type_alloc_buffer(ovra_backend_buffer_type_t buft, size_t size) {
    const size_t n_bufs = ovra_backend_meta_dev_n_devs(ovra_backend_buft_get_device(buft));
    auto* ctx = new (std::nothrow) ovra_backend_meta_buffer_context();
    if (ctx == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %zu bytes\n", __func__, sizeof(ovra_backend_meta_buffer_context));
        return nullptr;
    }
    // Needed until ovra_backend_buffer_init takes the context over. Deleting the context releases
    // the tensor sets through their destructors, but the member buffers are plain handles and must
    // be freed first.
    auto fail = [&] {
        for (ovra_backend_buffer_t done : ctx->bufs) ovra_backend_buffer_free(done);
        delete ctx;
        return nullptr;
    };
    ctx->debug = meta_debug_level();
    try {
        if (!ctx->alt[0].init(n_bufs, (size_t)1 << 20) || !ctx->alt[1].init(n_bufs, (size_t)1 << 20)) return fail();
        ctx->bufs.reserve(n_bufs);
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: failed to allocate the records of %zu members\n", __func__, n_bufs);
        return fail();
    }
    size_t max_size = 0;
    for (size_t j = 0; j < n_bufs; j++) {
        ovra_backend_buffer_t b = ovra_backend_buft_alloc_buffer(ovra_backend_meta_buft_simple_buft(buft, j), size);
        if (b == nullptr) {
            OVRA_LOG_ERROR("%s: failed to allocate member buffer %zu of size %zu\n", __func__, j, size);
            return fail();
        }
        ctx->bufs.push_back(b);  // reserved: cannot throw
        max_size = std::max(max_size, ovra_backend_buffer_get_size(b));
    }
    return ovra_backend_buffer_init(buft, meta_buffer_iface(), ctx, max_size);  // null: ctx released
}

// Places n tensors in two steps. Member tensors are built first, so that each member's context
// lists what that member has to hold; the member buffers are then allocated from those contexts
// and sized by the shares, not by the whole tensors.
ovra_backend_buffer_t ovra_backend_meta_buffer_type_alloc_buffer_n(ovra_backend_buffer_type_t meta_buft,
                                                                    struct ovra_tensor** tensors, size_t n) {
    OVRA_ASSERT(ovra_backend_buft_is_meta(meta_buft));
    const size_t n_bufs = ovra_backend_meta_dev_n_devs(ovra_backend_buft_get_device(meta_buft));
    auto* meta_buf_ctx = new (std::nothrow) ovra_backend_meta_buffer_context();
    if (meta_buf_ctx == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %zu bytes\n", __func__, sizeof(ovra_backend_meta_buffer_context));
        return nullptr;
    }
    meta_buf_ctx->debug = meta_debug_level();
    bool made = false;
    try {
        // first needs one record per tensor. The alternating sets get 16 per tensor but at least
        // 256: n = 10 gives 256 and n = 100 gives 1600.
        made = meta_buf_ctx->first.init(n_bufs, n) && meta_buf_ctx->alt[0].init(n_bufs, std::max<size_t>(16 * n, 256)) &&
               meta_buf_ctx->alt[1].init(n_bufs, std::max<size_t>(16 * n, 256));
        // The null entries are needed now because the split states and the member tensors take the
        // member count from bufs.size(). A null entry also tells the builder that there is no
        // storage yet.
        if (made) meta_buf_ctx->bufs.assign(n_bufs, nullptr);
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: failed to allocate the records of %zu members\n", __func__, n_bufs);
        made = false;
    }
    if (!made) {
        delete meta_buf_ctx;
        return nullptr;
    }
    ovra_backend_buffer_t meta_buf = ovra_backend_buffer_init(meta_buft, meta_buffer_iface(), meta_buf_ctx, 0);
    if (meta_buf == nullptr) return nullptr;  // the context went with it
    // Short of memory nothing stays: the tensors lose the buffer again.
    auto undo = [&] {
        for (size_t i = 0; i < n; i++) {
            tensors[i]->buffer = nullptr;
            tensors[i]->data = nullptr;
        }
        ovra_backend_buffer_free(meta_buf);
        return nullptr;
    };

    try {
        for (size_t i = 0; i < n; i++) {
            ovra_tensor* t = tensors[i];
            // Set before the call, since both the split state and the member lookup find their
            // records through tensor->buffer.
            t->buffer = meta_buf;
            ovra_backend_meta_init_member_tensors(meta_buf, t, meta_buf_ctx->first);
            t->data = OVRA_META_PLACEHOLDER;
        }
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: failed to allocate the member tensors of %zu tensors\n", __func__, n);
        return undo();
    }

    for (size_t i = 0; i < n_bufs; i++) {
        ovra_context* ctx = meta_buf_ctx->first.ctxs[i];
        ovra_backend_buffer_type_t simple_buft = ovra_backend_meta_buft_simple_buft(meta_buft, i);
        bool any = false;
        for (ovra_tensor* t = ovra_get_first_tensor(ctx); t; t = ovra_get_next_tensor(ctx, t)) {
            any = any || ovra_nelements(t) > 0;
        }
        // A member whose tensors are all empty gets a buffer of size 0, and its tensors are bound
        // to it by hand so that their buffer pointer is not left null.
        if (any) {
            meta_buf_ctx->bufs[i] = ovra_backend_alloc_ctx_tensors_from_buft(ctx, simple_buft);
        } else {
            meta_buf_ctx->bufs[i] = ovra_backend_buft_alloc_buffer(simple_buft, 0);
            for (ovra_tensor* t = ovra_get_first_tensor(ctx); t && meta_buf_ctx->bufs[i]; t = ovra_get_next_tensor(ctx, t)) {
                t->buffer = meta_buf_ctx->bufs[i];
            }
        }
        if (meta_buf_ctx->bufs[i] == nullptr) {
            OVRA_LOG_ERROR("%s: failed to allocate member buffer %zu\n", __func__, i);
            return undo();
        }
        meta_buf->size = std::max(meta_buf->size, ovra_backend_buffer_get_size(meta_buf_ctx->bufs[i]));
    }
    return meta_buf;
}

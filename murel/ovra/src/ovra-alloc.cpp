// Tensor allocators: linear placement in a buffer, allocation of a context's
// tensors, the dynamic offset planner and the graph allocator.

#include "ovra-alloc-impl.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

// ---- linear allocator ----

struct ovra_tallocr ovra_tallocr_new(ovra_backend_buffer_t buffer) {
    // The buffer's base need not be a multiple of the alignment, so the first offset is padded to
    // make base plus offset one. With base 4104 and alignment 32 the remainder is 8 and the offset
    // starts at 24. The outer modulo turns a full step of 32 into 0 for a base that is already
    // aligned.
    void* base = ovra_backend_buffer_get_base(buffer);
    size_t align = ovra_backend_buffer_get_alignment(buffer);
    struct ovra_tallocr talloc;
    talloc.buffer = buffer;
    talloc.base = base;
    talloc.alignment = align;
    talloc.offset = (align - (uintptr_t)base % align) % align;
    return talloc;
}

// Hands out room strictly upwards: there is no way to give a range back. A tensor that does not
// fit ends the program through the abort, so callers size the buffer beforehand with the same
// rounding. Only a failure of the backend's own placing comes back as a status.
enum ovra_status ovra_tallocr_alloc(struct ovra_tallocr* talloc, struct ovra_tensor* tensor) {
    size_t size = ovra_backend_buffer_get_alloc_size(talloc->buffer, tensor);
    // The mask rounds up correctly only when the alignment is a power of two: size 100 with
    // alignment 32 gives 131 & ~31 = 128. Since the offset starts aligned and grows by rounded
    // sizes, it stays aligned for the next tensor.
    size = (size + talloc->alignment - 1) & ~(talloc->alignment - 1);
    size_t buffer_size = ovra_backend_buffer_get_size(talloc->buffer);
    if (talloc->offset + size > buffer_size) {
        OVRA_LOG_ERROR("%s: not enough space in the buffer to allocate %s (needed %zu, available %zu)\n",
                       "ovra_tallocr_alloc", tensor->name, size, buffer_size - talloc->offset);
        OVRA_ABORT("not enough space in the buffer");
    }
    void* addr = (char*)talloc->base + talloc->offset;
    // The offset moves on before the backend reports, so the room counts as used even if placing
    // the tensor fails.
    talloc->offset += size;
    return ovra_backend_tensor_alloc(talloc->buffer, tensor, addr);
}

// ---- allocation of a context's tensors ----

struct ovra_tensor** ovra_backend_alloc_ctx_tensors_from_buft_collect(struct ovra_context* ctx, size_t* n) {
    // The list is walked twice, first to count and then to fill, so the array is allocated once at
    // its exact length. The context must not gain tensors in between.
    size_t count = 0;
    for (ovra_tensor* t = ovra_get_first_tensor(ctx); t; t = ovra_get_next_tensor(ctx, t)) count++;
    *n = count;
    if (count == 0) return nullptr;
    auto** tensors = static_cast<ovra_tensor**>(malloc(count * sizeof(ovra_tensor*)));
    if (tensors == nullptr) {
        // Running out of memory returns null with a count of 0, just as an empty context does; the
        // log line is what tells the two apart.
        OVRA_LOG_ERROR("%s: failed to allocate %zu bytes\n", __func__, count * sizeof(ovra_tensor*));
        *n = 0;
        return nullptr;
    }
    size_t i = 0;
    for (ovra_tensor* t = ovra_get_first_tensor(ctx); t; t = ovra_get_next_tensor(ctx, t)) tensors[i++] = t;
    return tensors;
}

namespace {

// One future buffer. Entries follow each other without a gap, the end of one being the first of
// the next, so a run also contains the views and the tensors with data that lie between the placed
// ones and take no room.
struct chunk_plan_entry {
    size_t size;
    int first, end;  // tensor indices [first, end)
};

}  // namespace

// Cuts the tensor list into runs whose summed aligned sizes stay within the
// buffer type's maximum; tensors with data or a view source take no room.
static std::vector<chunk_plan_entry> ovra_backend_buft_alloc_chunk_plan(ovra_backend_buffer_type_t buft,
                                                                        struct ovra_tensor** tensors, size_t n) {
    const size_t a = ovra_backend_buft_get_alignment(buft);
    const size_t max = ovra_backend_buft_get_max_size(buft);
    std::vector<chunk_plan_entry> plan;
    size_t cur = 0;
    int first = 0;
    for (size_t i = 0; i < n; i++) {
        ovra_tensor* t = tensors[i];
        size_t need = 0;
        if (t->data == nullptr && t->view_src == nullptr) {
            // The size comes from the buffer type, which may ask for more than the tensor's plain
            // bytes. It is rounded per tensor, as the linear allocator does later, so the sum
            // covers the steps its offset will take.
            need = ovra_backend_buft_get_alloc_size(buft, t);
            need = (need + a - 1) / a * a;
        }
        // A run is cut before the tensor that would overflow it. With a maximum of 100 and needs
        // of 40, 40 and 40, the third would make 120, so {80, 0, 2} is stored and a new run starts
        // at index 2 with 40. The test on cur lets a single tensor above the maximum into an empty
        // run, leaving it to the buffer type to accept or refuse that size.
        if (cur > 0 && cur + need > max) {
            plan.push_back({cur, first, (int)i});
            cur = need;
            first = (int)i;
        } else {
            cur += need;
        }
    }
    // The last run is still open when the loop ends. If no tensor needed room, cur is 0 and the
    // plan stays empty.
    if (cur > 0) plan.push_back({cur, first, (int)n});
    return plan;
}

// The chunks of the plan above together, without making the plan: every
// tensor's room lands in one chunk, and nothing is allocated, so a shortage
// cannot end the sum.
size_t ovra_backend_buft_get_alloc_size_n_default(ovra_backend_buffer_type_t buft, struct ovra_tensor** tensors,
                                                  size_t n) {
    const size_t a = ovra_backend_buft_get_alignment(buft);
    size_t total = 0;
    for (size_t i = 0; i < n; i++) {
        ovra_tensor* t = tensors[i];
        if (t->data == nullptr && t->view_src == nullptr) {
            // This is the same per-tensor rounding as in the chunk plan; the two have to change
            // together, or the reported size drifts from what is allocated.
            total += (ovra_backend_buft_get_alloc_size(buft, t) + a - 1) / a * a;
        }
    }
    return total;
}

// Makes one buffer per plan entry and places that entry's tensors in it through a fresh linear
// allocator. It is all or nothing for the buffers: when a later one fails, those made earlier are
// freed and null is returned. On success the caller gets one handle, whether one buffer or several
// lie behind it.
ovra_backend_buffer_t ovra_backend_buft_alloc_buffer_n_default(ovra_backend_buffer_type_t buft,
                                                                struct ovra_tensor** tensors, size_t n) {
    std::vector<chunk_plan_entry> plan;
    std::vector<ovra_backend_buffer_t> buffers;
    try {
        plan = ovra_backend_buft_alloc_chunk_plan(buft, tensors, n);
        buffers.reserve(plan.size());  // pushing then cannot throw
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: failed to allocate the plan of %zu tensors\n", __func__, n);
        return nullptr;
    }
    // Every failure after the first buffer exists has to pass through here, as the vector holds
    // bare handles and frees nothing by itself.
    auto release = [&]() {
        for (auto* b : buffers) ovra_backend_buffer_free(b);
    };
    for (const auto& e : plan) {
        ovra_backend_buffer_t buffer = ovra_backend_buft_alloc_buffer(buft, e.size);
        if (buffer == nullptr) {
            OVRA_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", __func__, ovra_backend_buft_name(buft),
                           e.size);
            release();
            return nullptr;
        }
        // The buffer joins the list before its tensors are placed, so a tensor that fails to
        // initialize also gets this buffer released.
        buffers.push_back(buffer);
        struct ovra_tallocr talloc = ovra_tallocr_new(buffer);
        for (int i = e.first; i < e.end; i++) {
            ovra_tensor* t = tensors[i];
            enum ovra_status status = OVRA_EXIT_SUCCESS;
            // Three cases: a tensor with data is left alone unless it is a view that has no buffer
            // yet; a view without data is bound to its source's memory; the rest take room from
            // this entry's buffer. Only the last case was counted in the plan's size.
            if (t->data != nullptr) {
                if (t->view_src != nullptr && t->buffer == nullptr) status = ovra_backend_view_init(t);
            } else if (t->view_src != nullptr) {
                if (t->buffer == nullptr) status = ovra_backend_view_init(t);
            } else {
                status = ovra_tallocr_alloc(&talloc, t);
            }
            if (status != OVRA_EXIT_SUCCESS) {
                OVRA_LOG_ERROR("%s: failed to initialize tensor %s\n", __func__, t->name);
                release();
                return nullptr;
            }
        }
    }
    // Null here means that no tensor needed room, not that something failed. A caller that must
    // tell the two apart has to look at the tensors.
    if (buffers.empty()) return nullptr;
    if (buffers.size() == 1) return buffers[0];
    // The wrapper is made only for two or more buffers. If it cannot be made, nobody else holds
    // the parts, so they are freed here.
    ovra_backend_buffer_t multi = ovra_backend_multi_buffer_alloc_buffer(buffers.data(), buffers.size());
    if (multi == nullptr) release();
    return multi;
}

// A buffer type may bring its own way to place a whole list; the default above serves the others.
// A type that overrides this and not the size query below is still measured by the default sum.
ovra_backend_buffer_t ovra_backend_buft_alloc_buffer_n(ovra_backend_buffer_type_t buft,
                                                       struct ovra_tensor** tensors, size_t n) {
    OVRA_ASSERT(buft);
    if (buft->iface.alloc_buffer_n) return buft->iface.alloc_buffer_n(buft, tensors, n);
    return ovra_backend_buft_alloc_buffer_n_default(buft, tensors, n);
}

// The measuring counterpart of the allocation above, with its own optional slot; it places
// nothing, so the tensors stay as they were.
size_t ovra_backend_buft_get_alloc_size_n(ovra_backend_buffer_type_t buft, struct ovra_tensor** tensors, size_t n) {
    OVRA_ASSERT(buft);
    if (buft->iface.get_alloc_size_n) return buft->iface.get_alloc_size_n(buft, tensors, n);
    return ovra_backend_buft_get_alloc_size_n_default(buft, tensors, n);
}

// The context must have been made without tensor memory, which the assertion checks: its tensors
// have no data yet and get it here. Null covers an empty context, a context in which nothing
// needed room and a failed allocation alike. The collected array is only a work list and is freed
// before returning; the buffer belongs to the caller.
ovra_backend_buffer_t ovra_backend_alloc_ctx_tensors_from_buft(struct ovra_context* ctx,
                                                                ovra_backend_buffer_type_t buft) {
    OVRA_ASSERT(ovra_get_no_alloc(ctx) == true);
    size_t n = 0;
    ovra_tensor** tensors = ovra_backend_alloc_ctx_tensors_from_buft_collect(ctx, &n);
    if (tensors == nullptr) return nullptr;
    ovra_backend_buffer_t buffer = ovra_backend_buft_alloc_buffer_n(buft, tensors, n);
    free(tensors);
    return buffer;
}

// Uses the backend's default buffer type; everything said of the call above holds here too.
ovra_backend_buffer_t ovra_backend_alloc_ctx_tensors(struct ovra_context* ctx, ovra_backend_t backend) {
    return ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_get_default_buffer_type(backend));
}

// Tells how much the allocation above would ask for, from the same tensor list. It returns 0 both
// for an empty context and when the list itself cannot be allocated.
size_t ovra_backend_alloc_ctx_tensors_from_buft_size(struct ovra_context* ctx, ovra_backend_buffer_type_t buft) {
    OVRA_ASSERT(ovra_get_no_alloc(ctx) == true);
    size_t n = 0;
    ovra_tensor** tensors = ovra_backend_alloc_ctx_tensors_from_buft_collect(ctx, &n);
    if (tensors == nullptr) return 0;
    size_t size = ovra_backend_buft_get_alloc_size_n(buft, tensors, n);
    free(tensors);
    return size;
}

// ---- dynamic allocator ----

struct ovra_dyn_tallocr* ovra_dyn_tallocr_new(size_t alignment, size_t max_chunk_size) {
    auto* alloc = static_cast<ovra_dyn_tallocr*>(calloc(1, sizeof(ovra_dyn_tallocr)));
    ovra_dyn_chunk* pool = static_cast<ovra_dyn_chunk*>(calloc(OVRA_DYN_MAX_CHUNKS, sizeof(ovra_dyn_chunk)));
    // Both allocations are tested together and both freed on failure; free accepts null, so it
    // does not matter which of them failed.
    if (alloc == nullptr || pool == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "ovra_dyn_tallocr_new",
                       (sizeof(ovra_dyn_tallocr) + OVRA_DYN_MAX_CHUNKS * sizeof(ovra_dyn_chunk)) / (1024.0 * 1024.0));
        free(alloc);
        free(pool);
        return nullptr;
    }
    alloc->pool = pool;
    alloc->alignment = alignment;
    // The cap at half the range of size_t leaves headroom: an offset inside a chunk plus a size
    // cannot wrap around, and the signed arithmetic of the open-end search stays in range even for
    // a buffer type without a limit.
    alloc->max_chunk_size = std::min<size_t>(max_chunk_size, SIZE_MAX / 2);
    return alloc;
}

// Forgets all planned ranges by dropping the chunk pointers. The records stay in the pool and are
// cleared one by one when they are taken again, so a reset costs little and needs no memory.
// Addresses from before the reset mean nothing to the allocator afterwards.
void ovra_dyn_tallocr_reset(struct ovra_dyn_tallocr* alloc) {
    for (int i = 0; i < OVRA_DYN_MAX_CHUNKS; i++) alloc->chunks[i] = nullptr;
    alloc->n_chunks = 0;
}

// The chunk pointers lead into the pool, so the chunks are freed with it and must not be freed
// singly.
void ovra_dyn_tallocr_free(struct ovra_dyn_tallocr* alloc) {
    if (alloc == nullptr) return;
    free(alloc->pool);
    free(alloc);
}

// Rounds up by remainder, so the alignment need not be a power of two, only nonzero. Size 100 with
// alignment 32 leaves 4 and adds 28, giving 128; size 128 adds 0. Allocating and freeing both go
// through this, so a caller can pass the same unrounded size to each.
static size_t dyn_align(const ovra_dyn_tallocr* alloc, size_t size) {
    return size + (alloc->alignment - size % alloc->alignment) % alloc->alignment;
}

// Later blocks move down one place instead of the last being swapped in, because the searches and
// merges rely on blocks sorted by offset.
static void chunk_remove_block(ovra_dyn_chunk* chunk, int i) {
    for (int j = i; j < chunk->n_free_blocks - 1; j++) chunk->free_blocks[j] = chunk->free_blocks[j + 1];
    chunk->n_free_blocks--;
}

// Plans a range and returns its chunk and offset. Holes between used ranges are tried first, then
// the ends of the chunks, and only then is a new chunk opened, so existing chunks are not grown
// while a hole would do. The caller must keep the address and the size, as the allocator does not
// record who holds a range.
struct ovra_buffer_address ovra_dyn_tallocr_alloc(struct ovra_dyn_tallocr* alloc, size_t size,
                                                  const struct ovra_tensor* tensor) {
    OVRA_UNUSED(tensor);
    size = dyn_align(alloc, size);

    int best_chunk = -1, best_block = -1;
    // Serves only the message printed when nothing fits.
    size_t max_avail = 0;

    // Best fit among the inner blocks; the last block of a chunk is its open end.
    for (int c = 0; c < alloc->n_chunks; c++) {
        ovra_dyn_chunk* chunk = alloc->chunks[c];
        size_t best_size = SIZE_MAX;
        // The last block is left out on purpose: taking from it may raise the chunk's peak, which
        // is weighed separately below.
        for (int i = 0; i < chunk->n_free_blocks - 1; i++) {
            const ovra_free_block& blk = chunk->free_blocks[i];
            max_avail = std::max(max_avail, blk.size);
            // The smallest block of the chunk that still fits wins, which keeps larger ones whole
            // for larger tensors; among equal sizes the later one is taken.
            if (blk.size >= size && blk.size <= best_size) {
                best_chunk = c;
                best_block = i;
                best_size = blk.size;
            }
        }
    }

    // Else the open end that grows its chunk least; no growth beats any growth.
    if (best_block == -1) {
        int64_t best_reuse = INT64_MIN;
        for (int c = 0; c < alloc->n_chunks; c++) {
            ovra_dyn_chunk* chunk = alloc->chunks[c];
            // A chunk filled to its last byte has no free block at all, since blocks of size 0 are
            // removed; without this test the index below would be -1.
            if (chunk->n_free_blocks == 0) continue;
            const ovra_free_block& blk = chunk->free_blocks[chunk->n_free_blocks - 1];
            max_avail = std::max(max_avail, blk.size);
            // Counts the bytes left below the chunk's peak after placing, negative when the peak
            // must rise. With a peak of 1000 and the end block at 900, a size of 60 gives 40 and
            // no growth, while a size of 300 gives -200, a growth of 200.
            int64_t reuse = (int64_t)chunk->max_size - (int64_t)blk.offset - (int64_t)size;
            // While the best so far is negative, any larger value wins, meaning less growth or
            // none. Once a candidate fits below the peak, only a tighter fit below the peak
            // replaces it. Values of -200, -50, 40 and 10 are therefore accepted one after the
            // other.
            if (blk.size >= size && ((best_reuse < 0 && reuse > best_reuse) || (reuse >= 0 && reuse < best_reuse))) {
                best_chunk = c;
                best_block = chunk->n_free_blocks - 1;
                best_reuse = reuse;
            }
        }
    }

    if (best_block == -1) {
        if (alloc->n_chunks < OVRA_DYN_MAX_CHUNKS) {
            // Records are taken from the pool in order, so a chunk's number is also its place in
            // the pool.
            ovra_dyn_chunk* chunk = &alloc->pool[alloc->n_chunks];
            *chunk = ovra_dyn_chunk();
            chunk->n_free_blocks = 1;
            chunk->free_blocks[0].offset = 0;
            // A tensor larger than the limit gets a chunk of its own size instead of failing here;
            // whether such a buffer can be made shows when it is allocated. The sixteenth chunk is
            // practically unbounded, because no further chunk could take what does not fit.
            chunk->free_blocks[0].size =
                alloc->n_chunks == OVRA_DYN_MAX_CHUNKS - 1 ? SIZE_MAX / 2 : std::max(alloc->max_chunk_size, size);
            best_chunk = alloc->n_chunks;
            best_block = 0;
            alloc->chunks[alloc->n_chunks++] = chunk;
        } else {
            OVRA_LOG_ERROR("%s: not enough space in the buffer to allocate %zu bytes, largest block available %zu "
                           "bytes\n",
                           __func__, size, max_avail);
            OVRA_ABORT("graph allocation: failed to reserve memory");
        }
    }

    ovra_dyn_chunk* chunk = alloc->chunks[best_chunk];
    ovra_free_block* blk = &chunk->free_blocks[best_block];
    struct ovra_buffer_address addr = {best_chunk, blk->offset};
    // The range is cut from the front of the block, so the rest keeps its end and its place in the
    // sorted order.
    blk->offset += size;
    blk->size -= size;
    if (blk->size == 0) chunk_remove_block(chunk, best_block);
    // The peak only rises and is not lowered when ranges are freed, because the buffer made from
    // it must hold the plan at its fullest moment.
    chunk->max_size = std::max(chunk->max_size, addr.offset + size);
    return addr;
}

// Gives a range back and joins it with the free blocks it touches, so that no two neighbouring
// blocks stay apart and later large tensors can use the whole hole. The range must have been
// handed out by this allocator and not yet freed; only the chunk number is checked. Part of a
// range may be freed, as in-place reuse does with a parent's surplus.
void ovra_dyn_tallocr_free_bytes(struct ovra_dyn_tallocr* alloc, struct ovra_buffer_address addr, size_t size) {
    size = dyn_align(alloc, size);
    OVRA_ASSERT(addr.chunk >= 0 && addr.chunk < alloc->n_chunks);
    ovra_dyn_chunk* chunk = alloc->chunks[addr.chunk];
    for (int i = 0; i < chunk->n_free_blocks; i++) {
        ovra_free_block* blk = &chunk->free_blocks[i];
        // The range starts where this block ends, so the block grows over it, and may now reach
        // the next block too. With free blocks 0 to 64 and from 128 on, freeing 64 to 128 makes
        // one block from 0 on and removes the second.
        if (blk->offset + blk->size == addr.offset) {
            blk->size += size;
            if (i + 1 < chunk->n_free_blocks && blk->offset + blk->size == chunk->free_blocks[i + 1].offset) {
                blk->size += chunk->free_blocks[i + 1].size;
                chunk_remove_block(chunk, i + 1);
            }
            return;
        }
        if (addr.offset + size == blk->offset) {
            blk->offset = addr.offset;
            blk->size += size;
            if (i > 0) {
                ovra_free_block* prev = &chunk->free_blocks[i - 1];
                if (prev->offset + prev->size == blk->offset) {
                    prev->size += blk->size;
                    chunk_remove_block(chunk, i);
                }
            }
            return;
        }
    }
    // The range touches no free block and becomes one of its own. The array has a fixed length, so
    // heavy fragmentation ends at this assertion rather than in a write past the array.
    OVRA_ASSERT(chunk->n_free_blocks < MAX_FREE_BLOCKS && "out of free blocks");
    int insert = 0;
    while (insert < chunk->n_free_blocks && chunk->free_blocks[insert].offset < addr.offset) insert++;
    // Copies from the back, so that no entry is overwritten before it has moved.
    for (int j = chunk->n_free_blocks; j > insert; j--) chunk->free_blocks[j] = chunk->free_blocks[j - 1];
    chunk->free_blocks[insert] = {addr.offset, size};
    chunk->n_free_blocks++;
}

// ---- graph allocator ----

namespace {

// What the planner knows of one tensor during a single reservation. The two counts together decide
// when its memory may go: both must reach zero. The table is zeroed for each new plan, so every
// field must have zero as its right starting value.
struct hash_node {
    int n_children;  // consumers that have not run yet
    int n_views;     // live views of it
    int buffer_id;
    ovra_buffer_address addr;
    bool allocated;  // the allocator owns a planned range for it
    // The last product whose pass may read it, through row-wise nodes that
    // only such products read (fold_release), 0 for none; read_at_own_step
    // when some reader runs at its own step.
    int product_end;
    bool read_at_own_step;
};

// The place of one tensor as kept after planning. It holds no tensor pointer, so it can be applied
// to a graph built anew as long as the tensors line up by index and are not larger than size_max.
struct tensor_alloc {
    int buffer_id;  // -1: not placed by the allocator
    ovra_buffer_address addr;
    size_t size_max;
};

// Sources are recorded per node as well, since a source may be neither a node nor a leaf of the
// graph and would otherwise have no place to be looked up.
struct node_alloc {
    tensor_alloc dst;
    tensor_alloc src[OVRA_MAX_SRC];
};

// One backend buffer per chunk of a plan.
struct vbuffer {
    ovra_backend_buffer_t chunks[OVRA_DYN_MAX_CHUNKS];
};

// The negative buffer id is what readers test; the remaining values are never used as an address.
constexpr tensor_alloc k_not_placed = {-1, {-1, SIZE_MAX}, 0};

}  // namespace

// State kept between reservations. The arrays bufts, buffers and buf_tallocs run in parallel by
// buffer id, and ids with the same buffer type share one planner and one set of buffers. The hash
// table matters only while planning; the node and leaf records are what later allocations read.
struct ovra_gallocr {
    ovra_backend_buffer_type_t* bufts;
    vbuffer** buffers;
    ovra_dyn_tallocr** buf_tallocs;
    int n_buffers;

    struct ovra_hash_set hash_set;
    // Parallel to the slots of hash_set: the slot index of a tensor is also the index of its
    // planning state, so both must be replaced together.
    hash_node* hash_values;

    node_alloc* node_allocs;
    int n_nodes;
    // The capacity may exceed the count: a smaller graph reuses the array and only n_nodes says
    // how many records are valid.
    int node_allocs_capacity;
    tensor_alloc* leaf_allocs;
    int n_leafs;
    int leaf_allocs_capacity;
};

static void vbuffer_free(vbuffer* buf) {
    if (buf == nullptr) return;
    // Walks all slots, not just those of the plan, because the planner may have been reset to
    // another number of chunks since the buffers were made.
    for (auto* b : buf->chunks) ovra_backend_buffer_free(b);
    free(buf);
}

// Absent sets and absent chunks count as size 0, so the growth check can compare a plan with
// buffers that have fewer chunks.
static size_t vbuffer_chunk_size(const vbuffer* buf, int chunk) {
    return buf && buf->chunks[chunk] ? ovra_backend_buffer_get_size(buf->chunks[chunk]) : 0;
}

static size_t vbuffer_size(const vbuffer* buf) {
    size_t total = 0;
    for (int c = 0; c < OVRA_DYN_MAX_CHUNKS; c++) total += vbuffer_chunk_size(buf, c);
    return total;
}

// Turns the planned peaks into real buffers, one per chunk and with the same numbering, so a
// planned chunk number indexes them directly. The zeroed record lets a set that fails halfway be
// freed by the ordinary path.
static vbuffer* vbuffer_alloc(ovra_backend_buffer_type_t buft, const ovra_dyn_tallocr* talloc) {
    auto* buf = static_cast<vbuffer*>(calloc(1, sizeof(vbuffer)));
    if (buf == nullptr) return nullptr;  // the caller reports the buffer's size
    try {
        for (int c = 0; c < talloc->n_chunks; c++) {
            buf->chunks[c] = ovra_backend_buft_alloc_buffer(buft, talloc->chunks[c]->max_size);
            if (buf->chunks[c] == nullptr) {
                vbuffer_free(buf);
                return nullptr;
            }
            ovra_backend_buffer_set_usage(buf->chunks[c], OVRA_BACKEND_BUFFER_USAGE_COMPUTE);
        }
    } catch (...) {
        vbuffer_free(buf);  // a buffer type that throws: the planning's guard reports it
        throw;
    }
    return buf;
}

// Makes one planner per distinct buffer type but no buffers; those come with the first
// reservation. The list of types is copied, so the caller's array need not outlive the call.
ovra_gallocr_t ovra_gallocr_new_n(ovra_backend_buffer_type_t* bufts, int n_bufs) {
    auto* galloc = static_cast<ovra_gallocr*>(calloc(1, sizeof(ovra_gallocr)));
    if (galloc == nullptr) {
        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "ovra_gallocr_new_n", sizeof(ovra_gallocr) / (1024.0 * 1024.0));
        return nullptr;
    }
    galloc->bufts = static_cast<ovra_backend_buffer_type_t*>(calloc(n_bufs, sizeof(ovra_backend_buffer_type_t)));
    galloc->buffers = static_cast<vbuffer**>(calloc(n_bufs, sizeof(vbuffer*)));
    galloc->buf_tallocs = static_cast<ovra_dyn_tallocr**>(calloc(n_bufs, sizeof(ovra_dyn_tallocr*)));
    if (!galloc->bufts || !galloc->buffers || !galloc->buf_tallocs) {
        OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "ovra_gallocr_new_n",
                       n_bufs * (sizeof(ovra_backend_buffer_type_t) + sizeof(vbuffer*) + sizeof(ovra_dyn_tallocr*)) /
                           (1024.0 * 1024.0));
        // n_buffers is still 0 here, so the release skips its loop over arrays of which some may
        // be null.
        ovra_gallocr_free(galloc);
        return nullptr;
    }
    for (int i = 0; i < n_bufs; i++) {
        galloc->bufts[i] = bufts[i];
        for (int j = 0; j < i; j++) {
            if (bufts[j] == bufts[i]) {
                // Sharing the planner lets tensors of both ids reuse each other's freed ranges.
                // With types A, B, A, ids 0 and 2 share one planner and id 1 has its own.
                galloc->buf_tallocs[i] = galloc->buf_tallocs[j];
                break;
            }
        }
        if (galloc->buf_tallocs[i] == nullptr) {
            size_t alignment = ovra_backend_buft_get_alignment(bufts[i]);
            size_t max_size = std::min<size_t>(ovra_backend_buft_get_max_size(bufts[i]), SIZE_MAX / 2);
            galloc->buf_tallocs[i] = ovra_dyn_tallocr_new(alignment, max_size);
            if (galloc->buf_tallocs[i] == nullptr) {
                galloc->n_buffers = i;  // the ones made so far are freed
                ovra_gallocr_free(galloc);
                return nullptr;
            }
        }
    }
    galloc->n_buffers = n_bufs;
    return galloc;
}

// Several ids may hold the same planner or set of buffers, so each pointer is freed only at the
// first id where it appears. The pointers are left in the arrays meanwhile, as later ids are
// compared with them; the arrays themselves go last.
void ovra_gallocr_free(ovra_gallocr_t galloc) {
    if (galloc == nullptr) return;
    for (int i = 0; i < galloc->n_buffers; i++) {
        bool freed_buffer = false, freed_talloc = false;
        for (int j = 0; j < i; j++) {
            if (galloc->buffers[j] == galloc->buffers[i]) freed_buffer = true;
            if (galloc->buf_tallocs[j] == galloc->buf_tallocs[i]) freed_talloc = true;
        }
        if (!freed_buffer) vbuffer_free(galloc->buffers[i]);
        if (!freed_talloc) ovra_dyn_tallocr_free(galloc->buf_tallocs[i]);
    }
    ovra_hash_set_free(&galloc->hash_set);
    free(galloc->hash_values);
    free(galloc->bufts);
    free(galloc->buffers);
    free(galloc->buf_tallocs);
    free(galloc->node_allocs);
    free(galloc->leaf_allocs);
    free(galloc);
}

// Finds the tensor's state or makes a place for it. The table does not grow during planning, so
// the pointers returned stay valid while others are looked up, which callers rely on when they
// hold a node's and its parent's state at once.
static hash_node* hash_get(ovra_gallocr_t galloc, ovra_tensor* t) {
    size_t i = ovra_hash_find_or_insert(&galloc->hash_set, t);
    return &galloc->hash_values[i];
}

// True for memory that came with the tensor as well as for a range planned now. The order of the
// tests spares the table an entry for tensors that need no planning.
static bool is_allocated(ovra_gallocr_t galloc, ovra_tensor* t) {
    return t->data != nullptr || t->buffer != nullptr || hash_get(galloc, t)->allocated;
}

// Lists the operations whose result may be written over a source. An operation belongs here only
// if it still computes correctly when its output is any one of its sources of the same layout,
// since the search does not stop at the first source.
static bool can_inplace(enum ovra_op op) {
    switch (op) {
        case OVRA_OP_ADD:
        case OVRA_OP_ADD_ID:
        case OVRA_OP_SUB:
        case OVRA_OP_MUL:
        case OVRA_OP_DIV:
        case OVRA_OP_SQR:
        case OVRA_OP_SQRT:
        case OVRA_OP_LOG:
        case OVRA_OP_SILU_BACK:
        case OVRA_OP_RMS_NORM:
        case OVRA_OP_RMS_NORM_BACK:
        case OVRA_OP_SCALE:
        case OVRA_OP_SOFT_MAX:
        case OVRA_OP_SOFT_MAX_BACK:
        case OVRA_OP_ROPE:
        case OVRA_OP_ROPE_BACK:
        case OVRA_OP_CLAMP:
        case OVRA_OP_FILL:
        case OVRA_OP_UNARY:
        case OVRA_OP_SIGMOID_BACK:
            return true;
        default:
            return false;
    }
}

// Gives a tensor its range, taking over a source's memory where that is allowed and asking the
// planner otherwise. Views and tensors that already have memory are passed over, so it may be
// called repeatedly for the same tensor, as the planning loop does for every source.
static void allocate_node(ovra_gallocr_t galloc, ovra_tensor* node, int buffer_id) {
    OVRA_ASSERT(buffer_id >= 0);
    if (is_allocated(galloc, node) || node->view_src != nullptr) return;
    hash_node* hn = hash_get(galloc, node);
    hn->allocated = true;

    if (can_inplace(node->op)) {
        for (int i = 0; i < OVRA_MAX_SRC; i++) {
            ovra_tensor* parent = node->src[i];
            if (parent == nullptr) continue;
            hash_node* hp = hash_get(galloc, parent);
            // Only ranges owned by the plan may be taken over. Weights with their own data and
            // views are never marked allocated, so they are not overwritten; outputs must still
            // hold their result after the graph has run.
            if (!hp->allocated || (parent->flags & OVRA_TENSOR_FLAG_OUTPUT)) continue;
            if (!ovra_are_same_layout(node, parent)) continue;
            // This node must be the last reader. Reads are counted per source slot, so adding a
            // tensor to itself counts 2 and gets separate memory. A reader whose release is held
            // back also still counts, which keeps its source from being overwritten while a later
            // pass may read it.
            if (hp->n_children != 1 || hp->n_views != 0) continue;
            // The node goes where its parent is, even if another buffer id was asked for.
            hn->buffer_id = hp->buffer_id;
            hn->addr = hp->addr;
            hp->allocated = false;  // now owned by node: never freed through parent
            // Give back what the node does not need of the parent's range.
            ovra_dyn_tallocr* talloc = galloc->buf_tallocs[hp->buffer_id];
            ovra_backend_buffer_type_t buft = galloc->bufts[hp->buffer_id];
            size_t parent_size = ovra_backend_buft_get_alloc_size(buft, parent);
            size_t node_size = ovra_backend_buft_get_alloc_size(buft, node);
            OVRA_ASSERT(parent_size >= node_size);
            size_t pa = dyn_align(talloc, parent_size), na = dyn_align(talloc, node_size);
            // The sizes are compared after rounding, because only whole aligned steps can be
            // returned. With alignment 64, a parent of 256 and a node of 150, rounded to 192, the
            // last 64 bytes go back to the planner. When the node is freed later, its own size
            // then matches the range it still holds.
            if (pa > na) {
                struct ovra_buffer_address rest = {hp->addr.chunk, hp->addr.offset + na};
                ovra_dyn_tallocr_free_bytes(talloc, rest, pa - na);
            }
            return;
        }
    }
    hn->buffer_id = buffer_id;
    hn->addr = ovra_dyn_tallocr_alloc(galloc->buf_tallocs[buffer_id],
                                      ovra_backend_buft_get_alloc_size(galloc->bufts[buffer_id], node), node);
}

// The size is computed again from the tensor, so it has to be the same as when the range was
// planned. Clearing the flag keeps the range from being returned twice.
static void free_node(ovra_gallocr_t galloc, ovra_tensor* node) {
    hash_node* hn = hash_get(galloc, node);
    size_t size = ovra_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], node);
    ovra_dyn_tallocr_free_bytes(galloc->buf_tallocs[hn->buffer_id], hn->addr, size);
    hn->allocated = false;
}

// Row-wise nodes (element-wise ones, copies, row norms) that a backend may
// compute inside the pass of the products that read them, each thread making
// the rows it reads, when they are as small as a decode or verifying step's
// few columns.
static bool may_fold_into_products(const ovra_tensor* node) {
    static const size_t k_fold_bytes_max = 64 * 1024;
    const bool row_wise = ovra_op_makes_rows_elementwise(node->op) || node->op == OVRA_OP_CONT ||
                          node->op == OVRA_OP_RMS_NORM;
    return row_wise && node->view_src == nullptr && ovra_nbytes(node) <= k_fold_bytes_max;
}

// For each node, the node after whose step its sources' reads end: its own
// index, or for a node that may fold into products (may_fold_into_products)
// and whose every reader is such a product (as its second source, directly
// or through views) or another such node, the last of those products. Its
// sources then stay in use until that product has run, so that nothing the
// graph computes in between, the product's own result included, takes their
// memory while the product's pass may still read them.
static std::vector<int> fold_release(ovra_gallocr_t galloc, const ovra_cgraph* graph) {
    std::vector<int> release((size_t)graph->n_nodes);
    // Runs backwards so that all readers of a node have left their marks before the node itself is
    // judged. If node 0 feeds node 1, both may fold, and node 1 is read only by the product at
    // step 2, then node 1 gets 2, passes it to node 0, and the sources of both stay until step 2.
    for (int i = graph->n_nodes - 1; i >= 0; i--) {
        ovra_tensor* node = graph->nodes[i];
        release[(size_t)i] = i;
        if (may_fold_into_products(node)) {
            const hash_node* hn = hash_get(galloc, node);
            // Zero can stand for no product: no node comes before index 0, so a product there
            // could not hold anything back. One reader at its own step is enough to cancel the
            // delay.
            if (!hn->read_at_own_step && hn->product_end > i) release[(size_t)i] = hn->product_end;
        }
        const hash_node* self = hash_get(galloc, node);
        for (int j = 0; j < OVRA_MAX_SRC; j++) {
            ovra_tensor* src = node->src[j];
            if (src == nullptr) continue;
            hash_node* hs = hash_get(galloc, src);
            int end = -1;
            // Only the second source of a product counts as read within its pass; its other
            // sources fall through to the cases below.
            if (node->op == OVRA_OP_MUL_MAT && j == 1) {
                end = i;
            } else if (node->view_src == src) {
                // a view passes on its readers' ends; one without readers adds none
                if (self->read_at_own_step) hs->read_at_own_step = true;
                end = self->product_end;
            } else if (release[(size_t)i] > i) {
                // A node that is itself held back reads its sources as late as its own products
                // run, so the end carries over along a chain of such nodes.
                end = release[(size_t)i];
            }
            if (end < 0) {
                hs->read_at_own_step = true;
            } else {
                hs->product_end = std::max(hs->product_end, end);
            }
        }
    }
    return release;
}

// A convolution's sources stay in use until the last of the nodes that
// follow it through views, copies and element-wise nodes (sin included)
// within k_conv_run_nodes of it: a backend may store what those nodes make
// (a block's shuffled, resized and activated sum) from the convolution's own
// pass, which still reads its input while it writes them, so none of them
// may take that input's memory.
static void hold_convolution_sources(const ovra_cgraph* graph, std::vector<int>& release) {
    static const int k_conv_run_nodes = 16;
    auto follows = [](const ovra_tensor* t) {
        return ovra_op_makes_rows_elementwise(t->op) || t->op == OVRA_OP_SIN || t->op == OVRA_OP_CONT ||
               t->op == OVRA_OP_RESHAPE || t->op == OVRA_OP_VIEW || t->op == OVRA_OP_PERMUTE;
    };
    for (int i = 0; i < graph->n_nodes; i++) {
        if (graph->nodes[i]->op != OVRA_OP_CONV_2D) continue;
        // The window is cut at the end of the graph: a convolution at node 3 of 10 looks at nodes
        // 4 to 9.
        const int last = std::min(graph->n_nodes - 1, i + k_conv_run_nodes);
        // Nodes of the run are marked as they are found; a later node joins when it reads one.
        std::vector<const ovra_tensor*> run = {graph->nodes[i]};
        int end = i;
        for (int k = i + 1; k <= last; k++) {
            const ovra_tensor* t = graph->nodes[k];
            // A node of another kind is passed over without ending the search, since the graph's
            // order may mix in unrelated work. What reads only that node does not join, however.
            if (!follows(t)) continue;
            bool reads_run = false;
            for (int j = 0; j < OVRA_MAX_SRC && !reads_run; j++) {
                reads_run = t->src[j] != nullptr && std::find(run.begin(), run.end(), t->src[j]) != run.end();
            }
            if (!reads_run) continue;
            run.push_back(t);
            end = k;
        }
        // The later of the two ends is kept, so this step can only prolong what fold_release
        // decided.
        release[(size_t)i] = std::max(release[(size_t)i], end);
    }
}

// The reads of node's sources are done: a source no later node reads, nor
// any live view, gives its memory back (through its view source for a view).
static void release_sources(ovra_gallocr_t galloc, ovra_tensor* node) {
    // Drops one read per source slot, mirroring how reads were counted, so a source used twice by
    // the node is decremented twice and freed at most once. A result that no node reads never
    // turns up as a source and so keeps its range to the end of the plan.
    for (int j = 0; j < OVRA_MAX_SRC; j++) {
        ovra_tensor* parent = node->src[j];
        if (parent == nullptr) continue;
        hash_node* hp = hash_get(galloc, parent);
        hp->n_children--;
        if (hp->n_children != 0 || hp->n_views != 0) continue;
        if (parent->view_src != nullptr) {
            ovra_tensor* vs = parent->view_src;
            hash_node* hv = hash_get(galloc, vs);
            // A view owns no memory. When its last reader is done it stops holding its source,
            // which is freed only if no other view and no direct reader remains.
            hv->n_views--;
            if (hv->n_views == 0 && hv->n_children == 0 && hv->allocated && !(vs->flags & OVRA_TENSOR_FLAG_OUTPUT)) {
                free_node(galloc, vs);
            }
        } else if (hp->allocated && !(parent->flags & OVRA_TENSOR_FLAG_OUTPUT)) {
            free_node(galloc, parent);
        }
    }
}

// Tensors with their own data and views get the empty record, as their address comes from
// elsewhere. For the others the size at planning time is noted, against which later graphs are
// measured.
static tensor_alloc record_of(ovra_gallocr_t galloc, ovra_tensor* t) {
    if (t->view_src != nullptr || t->data != nullptr) return k_not_placed;
    hash_node* hn = hash_get(galloc, t);
    return {hn->buffer_id, hn->addr, ovra_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], t)};
}

// Plans a graph in fixed order: clear the state, place leaves and inputs, count readers, work out
// when reads end, walk the nodes, record the places, and then make buffers that are too small
// anew. Counting must be complete before the walk, or a source could be freed with readers still
// to come. Without id arrays everything goes to buffer 0.
static bool reserve_n_planned(ovra_gallocr_t galloc, struct ovra_cgraph* graph,
                                        const int* node_buffer_ids, const int* leaf_buffer_ids, bool no_alloc) {
    // A quarter more slots than nodes and leaves together: 80 nodes and 20 leaves ask for 125. The
    // table is kept for later graphs and replaced only when it is too small.
    const size_t min_hash = (size_t)(graph->n_nodes + graph->n_leafs) + (size_t)(graph->n_nodes + graph->n_leafs) / 4;
    if (galloc->hash_set.size < min_hash) {
        ovra_hash_set_free(&galloc->hash_set);
        galloc->hash_set = ovra_hash_set_new(min_hash);
        free(galloc->hash_values);
        galloc->hash_values = galloc->hash_set.keys
                                  ? static_cast<hash_node*>(malloc(sizeof(hash_node) * galloc->hash_set.size))
                                  : nullptr;
        if (galloc->hash_values == nullptr) {
            OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB for the tensor table of a graph of %d nodes\n", "ovra_gallocr_reserve_n_impl",
                           galloc->hash_set.size * (sizeof(hash_node) + sizeof(ovra_tensor*)) / (1024.0 * 1024.0),
                           graph->n_nodes);
            // Nothing half made stays: the next reserve starts again.
            ovra_hash_set_free(&galloc->hash_set);
            galloc->hash_set = ovra_hash_set();
            return false;
        }
    }
    // Planners are cleared together with the table below. Ranges left from an earlier plan would
    // otherwise count as used with nobody to free them.
    for (int i = 0; i < galloc->n_buffers; i++) ovra_dyn_tallocr_reset(galloc->buf_tallocs[i]);
    ovra_hash_set_reset(&galloc->hash_set);
    memset(galloc->hash_values, 0, sizeof(hash_node) * galloc->hash_set.size);

    // Leaves are placed before anything is released, so they do not overlap each other and can all
    // be filled before the graph runs. The planning loop may still reuse their memory after their
    // last reader.
    for (int i = 0; i < graph->n_leafs; i++) {
        allocate_node(galloc, graph->leafs[i], leaf_buffer_ids ? leaf_buffer_ids[i] : 0);
    }

    // Count consumers and views before anything can be freed.
    for (int i = 0; i < graph->n_nodes; i++) {
        ovra_tensor* node = graph->nodes[i];
        const int id = node_buffer_ids ? node_buffer_ids[i] : 0;
        // A NONE node only carries dependencies; it is never a consumer of its view source.
        if (node->view_src != nullptr && node->op != OVRA_OP_NONE) hash_get(galloc, node->view_src)->n_views++;
        // Inputs, too, are placed before the first release: the caller writes them before the
        // graph runs, so they must not share memory with each other or with an earlier node's
        // result.
        if (node->flags & OVRA_TENSOR_FLAG_INPUT) allocate_node(galloc, node, id);
        for (int j = 0; j < OVRA_MAX_SRC; j++) {
            ovra_tensor* src = node->src[j];
            if (src == nullptr) continue;
            hash_get(galloc, src)->n_children++;
            if (src->flags & OVRA_TENSOR_FLAG_INPUT) allocate_node(galloc, src, id);
        }
    }

    // The nodes whose sources' reads end at each step, in the graph's order.
    std::vector<int> release = fold_release(galloc, graph);
    hold_convolution_sources(graph, release);
    // Turns the list around, from the end of each node's reads to the nodes ending at each step.
    // An end never lies before its own node, so the walk below reaches every entry after that node
    // was placed.
    std::vector<std::vector<int>> released_at((size_t)graph->n_nodes);
    for (int i = 0; i < graph->n_nodes; i++) released_at[(size_t)release[(size_t)i]].push_back(i);

    for (int i = 0; i < graph->n_nodes; i++) {
        ovra_tensor* node = graph->nodes[i];
        const int id = node_buffer_ids ? node_buffer_ids[i] : 0;
        // Sources come first, as a source may be neither a leaf nor an earlier node and needs a
        // range by now. The node's own range is taken before its sources are released, so a result
        // overlaps a source only through the checked in-place path.
        for (int j = 0; j < OVRA_MAX_SRC; j++) {
            if (node->src[j]) allocate_node(galloc, node->src[j], id);
        }
        allocate_node(galloc, node, id);
        for (const int r : released_at[(size_t)i]) release_sources(galloc, graph->nodes[r]);
    }

    // Record every tensor's place.
    if (galloc->node_allocs_capacity < graph->n_nodes) {
        // The old records are not carried over, since all of them are rewritten below.
        free(galloc->node_allocs);
        galloc->node_allocs = static_cast<node_alloc*>(calloc(graph->n_nodes, sizeof(node_alloc)));
        if (galloc->node_allocs == nullptr) {
            // Count and capacity are cleared with the lost array, so that nothing reads records
            // through the null pointer and a later graph with nodes is planned again.
            galloc->node_allocs_capacity = 0;
            galloc->n_nodes = 0;
            OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB for the places of %d nodes\n", "ovra_gallocr_reserve_n_impl",
                           graph->n_nodes * sizeof(node_alloc) / (1024.0 * 1024.0), graph->n_nodes);
            return false;
        }
        galloc->node_allocs_capacity = graph->n_nodes;
    }
    galloc->n_nodes = graph->n_nodes;
    for (int i = 0; i < graph->n_nodes; i++) {
        ovra_tensor* node = graph->nodes[i];
        node_alloc& na = galloc->node_allocs[i];
        na.dst = record_of(galloc, node);
        for (int j = 0; j < OVRA_MAX_SRC; j++) na.src[j] = node->src[j] ? record_of(galloc, node->src[j]) : k_not_placed;
    }
    if (galloc->leaf_allocs_capacity < graph->n_leafs) {
        free(galloc->leaf_allocs);
        galloc->leaf_allocs = static_cast<tensor_alloc*>(calloc(graph->n_leafs, sizeof(tensor_alloc)));
        if (galloc->leaf_allocs == nullptr) {
            galloc->leaf_allocs_capacity = 0;
            galloc->n_leafs = 0;
            OVRA_LOG_ERROR("%s: failed to allocate %6.2f MB for the places of %d leaves\n", "ovra_gallocr_reserve_n_impl",
                           graph->n_leafs * sizeof(tensor_alloc) / (1024.0 * 1024.0), graph->n_leafs);
            return false;
        }
        galloc->leaf_allocs_capacity = graph->n_leafs;
    }
    galloc->n_leafs = graph->n_leafs;
    for (int i = 0; i < graph->n_leafs; i++) galloc->leaf_allocs[i] = record_of(galloc, graph->leafs[i]);

    // (Re)allocate the buffers the plan needs; buffers only grow.
    for (int i = 0; i < galloc->n_buffers; i++) {
        // The first id of a shared planner decides on the buffers, and later ids copy its pointer
        // on each reservation, as it may just have been replaced. This needs the ids to be handled
        // in ascending order.
        bool shared = false;
        for (int j = 0; j < i; j++) {
            if (galloc->buf_tallocs[j] == galloc->buf_tallocs[i]) {
                galloc->buffers[i] = galloc->buffers[j];
                shared = true;
                break;
            }
        }
        if (shared) continue;
        const ovra_dyn_tallocr* talloc = galloc->buf_tallocs[i];
        bool grow = galloc->buffers[i] == nullptr;
        for (int c = 0; c < talloc->n_chunks && !grow; c++) {
            // One chunk that is too small is enough to replace the whole set. A chunk the old set
            // lacks has size 0 and so triggers this as well.
            if (talloc->chunks[c]->max_size > vbuffer_chunk_size(galloc->buffers[i], c)) grow = true;
        }
        if (!grow) continue;
        // The old set is freed before the new one is made, so the two never take memory at once.
        // Tensors still placed in the old set lose their memory here.
        vbuffer_free(galloc->buffers[i]);
        galloc->buffers[i] = nullptr;
        // A size-only run leaves the id without buffers, and record_fits then sends the next
        // allocation through planning again.
        if (no_alloc) continue;
        galloc->buffers[i] = vbuffer_alloc(galloc->bufts[i], talloc);
        if (galloc->buffers[i] == nullptr) {
            size_t total = 0;
            for (int c = 0; c < talloc->n_chunks; c++) total += talloc->chunks[c]->max_size;
            OVRA_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", "ovra_gallocr_reserve_n_impl",
                           ovra_backend_buft_name(galloc->bufts[i]), total);
            return false;
        }
    }
    return true;
}

// The plan, or false when memory for it runs short; a plan left half made is
// dropped, so that the next allocation plans again.
static bool ovra_gallocr_reserve_n_impl(ovra_gallocr_t galloc, struct ovra_cgraph* graph, const int* node_buffer_ids,
                                        const int* leaf_buffer_ids, bool no_alloc) {
    try {
        return reserve_n_planned(galloc, graph, node_buffer_ids, leaf_buffer_ids, no_alloc);
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: failed to allocate the plan of a graph of %d nodes\n", "ovra_gallocr_reserve_n_impl",
                       graph->n_nodes);
        // With both counts at 0, a graph that has nodes or leaves no longer matches, whatever the
        // record arrays contain.
        galloc->n_nodes = 0;
        galloc->n_leafs = 0;
        return false;
    }
}

// Plans and makes the buffers ahead of time. With several buffers this is required, because the
// allocation call has no buffer ids to plan with.
bool ovra_gallocr_reserve_n(ovra_gallocr_t galloc, struct ovra_cgraph* graph, const int* node_buffer_ids,
                            const int* leaf_buffer_ids) {
    return ovra_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, false);
}

// Plans as usual but makes no buffers and reports the peak each id would need. Existing buffers
// that are too small for this plan are dropped. The array must have room for every buffer id; ids
// sharing a planner each report its full size, so adding them up counts that memory more than
// once.
bool ovra_gallocr_reserve_n_size(ovra_gallocr_t galloc, struct ovra_cgraph* graph, const int* node_buffer_ids,
                                 const int* leaf_buffer_ids, size_t* sizes) {
    if (!ovra_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, true)) return false;
    for (int i = 0; i < galloc->n_buffers; i++) {
        const ovra_dyn_tallocr* talloc = galloc->buf_tallocs[i];
        sizes[i] = 0;
        for (int c = 0; c < talloc->n_chunks; c++) sizes[i] += talloc->chunks[c]->max_size;
    }
    return true;
}

// Whether t can be placed from its record. An id without buffers (left so by
// a size-only reservation) counts as not fitting.
static bool record_fits(ovra_gallocr_t galloc, const ovra_tensor* t, const tensor_alloc& rec) {
    // Such a tensor needs no place from the plan, whatever its record says.
    if (t->data != nullptr || t->view_src != nullptr) return true;
    if (rec.buffer_id < 0) return false;
    // The size must not exceed the planned one; a smaller tensor may use the larger range, so
    // graphs of varying size can share a plan made for the largest.
    if (rec.size_max < ovra_backend_buft_get_alloc_size(galloc->bufts[rec.buffer_id], t)) return false;
    const vbuffer* buf = galloc->buffers[rec.buffer_id];
    return buf != nullptr && buf->chunks[rec.addr.chunk] != nullptr;
}

// Compares counts, sizes and places by index. It does not look at operations or at which node
// reads which, so reusing a plan presumes a graph of the same structure as the planned one.
static bool needs_realloc(ovra_gallocr_t galloc, struct ovra_cgraph* graph) {
    if (galloc->n_nodes != graph->n_nodes || galloc->n_leafs != graph->n_leafs) return true;
    for (int i = 0; i < graph->n_nodes; i++) {
        ovra_tensor* node = graph->nodes[i];
        const node_alloc& na = galloc->node_allocs[i];
        if (!record_fits(galloc, node, na.dst)) return true;
        for (int j = 0; j < OVRA_MAX_SRC; j++) {
            if (node->src[j] && !record_fits(galloc, node->src[j], na.src[j])) return true;
        }
    }
    return false;
}

// Gives a tensor its real address, or binds a view to its source. A tensor that already has data
// or a buffer is left alone, which lets the same one turn up as leaf, node and source of several
// nodes.
static bool init_tensor(ovra_gallocr_t galloc, ovra_tensor* t, const tensor_alloc& rec) {
    enum ovra_status status = OVRA_EXIT_SUCCESS;
    if (t->view_src != nullptr) {
        // A view can be bound only once its source has a buffer; without one it is left unbound
        // and this is not an error.
        if (t->buffer == nullptr && t->view_src->buffer != nullptr) status = ovra_backend_view_init(t);
    } else if (t->data == nullptr && t->buffer == nullptr) {
        const vbuffer* buf = rec.buffer_id >= 0 ? galloc->buffers[rec.buffer_id] : nullptr;
        ovra_backend_buffer_t chunk = buf ? buf->chunks[rec.addr.chunk] : nullptr;
        if (chunk == nullptr) {
            OVRA_LOG_ERROR("%s: tensor %s has no planned place\n", "ovra_gallocr_alloc_graph", t->name);
            return false;
        }
        // The planned offset becomes an address only here: the base of the chunk's buffer plus the
        // offset.
        void* addr = (char*)ovra_backend_buffer_get_base(chunk) + rec.addr.offset;
        status = ovra_backend_tensor_alloc(chunk, t, addr);
    }
    if (status != OVRA_EXIT_SUCCESS) {
        OVRA_LOG_ERROR("%s: failed to initialize tensor %s (status %d)\n", "ovra_gallocr_alloc_graph", t->name,
                       (int)status);
        return false;
    }
    return true;
}

// Applies the stored plan to a graph, planning again first if it does not fit. The automatic route
// puts everything into buffer 0, which is right only with a single buffer; with several, the
// caller has to reserve with its ids and call again. On a false return in the middle, tensors
// handled before the failure keep their places.
bool ovra_gallocr_alloc_graph(ovra_gallocr_t galloc, struct ovra_cgraph* graph) {
    if (needs_realloc(galloc, graph)) {
        if (galloc->n_buffers != 1) {
            OVRA_LOG_DEBUG("%s: cannot reallocate multi buffer graph automatically, call reserve\n", __func__);
            return false;
        }
        if (!ovra_gallocr_reserve_n_impl(galloc, graph, nullptr, nullptr, false)) return false;
    }
    // All resets come before the first tensor is placed, so none can touch what is set up for this
    // graph. A set shared by several ids is reset once for each.
    for (int i = 0; i < galloc->n_buffers; i++) {
        vbuffer* buf = galloc->buffers[i];
        if (buf == nullptr) continue;
        for (auto* b : buf->chunks) {
            if (b) ovra_backend_buffer_reset(b);
        }
    }
    for (int i = 0; i < graph->n_leafs; i++) {
        if (!init_tensor(galloc, graph->leafs[i], galloc->leaf_allocs[i])) return false;
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        ovra_tensor* node = graph->nodes[i];
        const node_alloc& na = galloc->node_allocs[i];
        // Sources go before the node, so that a node that is a view finds its source already bound
        // to a buffer.
        for (int j = 0; j < OVRA_MAX_SRC; j++) {
            if (node->src[j] && !init_tensor(galloc, node->src[j], na.src[j])) return false;
        }
        if (!init_tensor(galloc, node, na.dst)) return false;
    }
    return true;
}

// Reports the size actually allocated, which may exceed what the current plan needs. A set shared
// between ids is counted at the first one and gives 0 at the others, so the sizes of all ids can
// be added up.
size_t ovra_gallocr_get_buffer_size(ovra_gallocr_t galloc, int buffer_id) {
    OVRA_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers);
    if (galloc->buffers[buffer_id] == nullptr) return 0;
    for (int i = 0; i < buffer_id; i++) {
        if (galloc->buffers[i] == galloc->buffers[buffer_id]) return 0;
    }
    return vbuffer_size(galloc->buffers[buffer_id]);
}

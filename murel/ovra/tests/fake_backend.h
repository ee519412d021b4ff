// Test doubles for the backend interfaces: a counting buffer type whose
// optional slots can be switched on and off, and devices/backends (a non-host
// "GPU" and a host "CPU") that run a few float operations, so allocator and
// scheduler paths run without real hardware.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ovra-alloc.h"
#include "ovra-backend.h"
#include "ovra-backend-impl.h"

namespace fake {

// A byte range noted by b_set or b_get. The offset counts from the tensor's own data, not from the
// start of the buffer.
struct Piece {
    size_t offset, size;
};

// ---- buffer type ----

struct BuftConfig {
    std::string name = "FAKE";
    size_t alignment = 32;
    // Reported through bt_max once has_max_size is set. bt_alloc does not enforce it, so a larger
    // request still goes through and shows up in alloc_sizes.
    size_t max_size = SIZE_MAX;
    bool has_max_size = false;
    bool is_host = false;
    bool has_memset = true;
    bool has_2d = false;
    bool has_cpy = false;
    bool fail_alloc = false;
    ovra_status init_status = OVRA_EXIT_SUCCESS;  // what init_tensor reports
    size_t alloc_extra = 0;  // get_alloc_size reports nbytes + this when set
    bool has_alloc_size = false;
    // counters
    int n_alloc = 0, n_free = 0, n_clear = 0, n_set_2d = 0, n_get_2d = 0, n_memset = 0, n_cpy = 0, n_reset = 0;
    // Transfers in call order, from b_set and b_get alone. The 2D forms and memset raise their
    // counters instead and leave no entry here.
    std::vector<Piece> sets, gets;
    // Sizes as requested, before rounding to the alignment, including requests that fail_alloc
    // then refuses.
    std::vector<size_t> alloc_sizes;
};

// The context of one fake buffer. It owns mem but borrows cfg, and b_free still counts through
// cfg, so the configuration has to outlive the buffers made from it.
struct Buf {
    uint8_t* mem;
    BuftConfig* cfg;
};

inline BuftConfig* cfg_of(ovra_backend_buffer_type_t buft) { return static_cast<BuftConfig*>(buft->context); }
inline Buf* buf_of(ovra_backend_buffer_t b) { return static_cast<Buf*>(b->context); }

// The release call must match the allocator bt_alloc used: memory from _aligned_malloc may not go
// to plain free. The counter is raised first because cfg is reached through the Buf deleted at the
// end.
inline void b_free(ovra_backend_buffer_t b) {
    Buf* f = buf_of(b);
    f->cfg->n_free++;
#ifdef _WIN32
    _aligned_free(f->mem);
#else
    free(f->mem);
#endif
    delete f;
}
inline void* b_base(ovra_backend_buffer_t b) { return buf_of(b)->mem; }
inline void b_memset(ovra_backend_buffer_t b, ovra_tensor* t, uint8_t v, size_t off, size_t size) {
    buf_of(b)->cfg->n_memset++;
    memset((char*)t->data + off, v, size);
}
inline void b_set(ovra_backend_buffer_t b, ovra_tensor* t, const void* data, size_t off, size_t size) {
    buf_of(b)->cfg->sets.push_back({off, size});
    memcpy((char*)t->data + off, data, size);
}
inline void b_get(ovra_backend_buffer_t b, const ovra_tensor* t, void* data, size_t off, size_t size) {
    buf_of(b)->cfg->gets.push_back({off, size});
    memcpy(data, (const char*)t->data + off, size);
}
// Copies n runs of size bytes, stepping st in the tensor and sd in the caller's memory. With off
// 4, size 8, n 2, st 32 and sd 8, source bytes 0 and 8 land at tensor bytes 4 and 36.
inline void b_set_2d(ovra_backend_buffer_t b, ovra_tensor* t, const void* data, size_t off, size_t size, size_t n,
                     size_t st, size_t sd) {
    buf_of(b)->cfg->n_set_2d++;
    for (size_t k = 0; k < n; k++) memcpy((char*)t->data + off + k * st, (const char*)data + k * sd, size);
}
// The mirror of b_set_2d: st still steps through the tensor and sd through the caller's memory,
// which is now the destination.
inline void b_get_2d(ovra_backend_buffer_t b, const ovra_tensor* t, void* data, size_t off, size_t size, size_t n,
                     size_t st, size_t sd) {
    buf_of(b)->cfg->n_get_2d++;
    for (size_t k = 0; k < n; k++) memcpy((char*)data + k * sd, (const char*)t->data + off + k * st, size);
}
// False means nothing was copied and n_cpy is unchanged, so the counter shows completed direct
// copies. Types are compared by address: two BufferType objects with equal settings still count as
// different.
inline bool b_cpy(ovra_backend_buffer_t b, const ovra_tensor* src, ovra_tensor* dst) {
    BuftConfig* cfg = buf_of(b)->cfg;
    // Direct copies only between two buffers of this same type.
    if (!src->buffer || src->buffer->buft != b->buft) return false;
    cfg->n_cpy++;
    memcpy(dst->data, src->data, ovra_nbytes(src));
    return true;
}
inline void b_clear(ovra_backend_buffer_t b, uint8_t v) {
    buf_of(b)->cfg->n_clear++;
    memset(buf_of(b)->mem, v, b->size);
}
inline void b_reset(ovra_backend_buffer_t b) { buf_of(b)->cfg->n_reset++; }
// Reads the status at call time, so a test can change init_status after the buffer exists.
inline ovra_status b_init_tensor(ovra_backend_buffer_t b, ovra_tensor*) { return buf_of(b)->cfg->init_status; }

inline const char* bt_name(ovra_backend_buffer_type_t buft) { return cfg_of(buft)->name.c_str(); }
// The buffer's optional slots are picked here from the current switches. Changing has_memset,
// has_2d or has_cpy therefore affects later buffers without a refresh(), while existing ones keep
// what they were given.
inline ovra_backend_buffer_t bt_alloc(ovra_backend_buffer_type_t buft, size_t size) {
    BuftConfig* cfg = cfg_of(buft);
    cfg->n_alloc++;
    cfg->alloc_sizes.push_back(size);
    // Comes after the bookkeeping, so a refused request is still visible in n_alloc and
    // alloc_sizes.
    if (cfg->fail_alloc) return nullptr;
    ovra_backend_buffer_i iface = {};
    iface.free_buffer = b_free;
    iface.get_base = b_base;
    if (cfg->has_memset) iface.memset_tensor = b_memset;
    iface.set_tensor = b_set;
    iface.get_tensor = b_get;
    if (cfg->has_2d) {
        iface.set_tensor_2d = b_set_2d;
        iface.get_tensor_2d = b_get_2d;
    }
    if (cfg->has_cpy) iface.cpy_tensor = b_cpy;
    iface.clear = b_clear;
    iface.reset = b_reset;
    iface.init_tensor = b_init_tensor;
    // The aligned allocators want at least pointer alignment, so a configured 4 becomes 8 on a
    // 64-bit system. bt_align goes on reporting the configured value.
    size_t a = cfg->alignment < sizeof(void*) ? sizeof(void*) : cfg->alignment;
#ifdef _WIN32
    void* mem = _aligned_malloc((size + a - 1) / a * a, a);
#else
    // The size is rounded up to a multiple of the alignment, as aligned_alloc asks: 100 bytes at
    // alignment 32 become 131 / 32 * 32 = 128.
    void* mem = aligned_alloc(a, (size + a - 1) / a * a);
#endif
    // Passes on the requested size, not the rounded one. The Buf allocated here is deleted by
    // b_free.
    return ovra_backend_buffer_init(buft, iface, new Buf{(uint8_t*)mem, cfg}, size);
}
inline size_t bt_align(ovra_backend_buffer_type_t buft) { return cfg_of(buft)->alignment; }
inline size_t bt_max(ovra_backend_buffer_type_t buft) { return cfg_of(buft)->max_size; }
inline size_t bt_alloc_size(ovra_backend_buffer_type_t buft, const ovra_tensor* t) {
    return ovra_nbytes(t) + cfg_of(buft)->alloc_extra;
}
inline bool bt_is_host(ovra_backend_buffer_type_t buft) { return cfg_of(buft)->is_host; }

// A buffer type over cfg; refresh() re-reads the switches.
struct BufferType {
    // Tests change settings and read counters here directly. The buffer type's context points at
    // this member, so the object must stay at its address while its buffer type or buffers are in
    // use.
    BuftConfig cfg;
    ovra_backend_buffer_type buft = {};
    BufferType() { refresh(); }
    explicit BufferType(BuftConfig c) : cfg(std::move(c)) { refresh(); }
    void refresh() {
        // Cleared first, so that a switch turned off since the last refresh leaves its slot null
        // instead of keeping the old function.
        buft.iface = {};
        buft.iface.get_name = bt_name;
        buft.iface.alloc_buffer = bt_alloc;
        buft.iface.get_alignment = bt_align;
        // The three optional slots below are what needs a refresh() after a change. Values such as
        // alignment, max_size and alloc_extra are read through the context at each call.
        if (cfg.has_max_size) buft.iface.get_max_size = bt_max;
        if (cfg.has_alloc_size) buft.iface.get_alloc_size = bt_alloc_size;
        if (cfg.is_host) buft.iface.is_host = bt_is_host;
        buft.context = &cfg;
    }
    ovra_backend_buffer_type_t get() { return &buft; }
};

// ---- devices and backends ----

struct Event {
    // Recording and waiting are counted by the backend's functions, synchronizing by the device's.
    // None of them blocks.
    int n_record = 0, n_wait = 0, n_sync = 0;
};

// Settings the d_ functions read live through the device's context. has_events, has_offload and
// has_get_async also decide which slots exist, so they take full effect only after
// Backend::refresh().
struct DevConfig {
    std::string name;
    ovra_backend_device_type type = OVRA_BACKEND_DEVICE_TYPE_GPU;
    ovra_backend_buffer_type_t buft = nullptr;             // its own memory
    std::set<ovra_backend_buffer_type_t> extra_bufts;      // further memory it can read
    std::set<int> unsupported_ops;                         // ovra_op values it refuses
    std::set<int> offload_ops;                             // ovra_op values it wants offloaded
    bool has_events = false;
    bool has_offload = false;
    bool direct_host_upload = false;
    bool has_get_async = false;
};

struct BackendState {
    std::string name;
    int n_compute = 0, n_sync = 0;
    // Includes nodes that lack the compute flag and were not evaluated; nodes with OVRA_OP_NONE
    // are left out.
    std::vector<std::string> computed;  // node names in compute order
    ovra_status status = OVRA_EXIT_SUCCESS;
    // Borrowed, not owned. Pointing several backends at one vector records how their calls
    // interleave.
    std::vector<std::string>* trace = nullptr;  // "sync:NAME", "compute:NAME", "get_async:TENSOR" when set
    int n_get_async = 0;
    std::function<void(ovra_cgraph*, ovra_backend_graph_hooks*)> optimize;
};

inline DevConfig* dev_of(ovra_backend_dev_t d) { return static_cast<DevConfig*>(d->context); }
inline BackendState* be_of(ovra_backend_t b) { return static_cast<BackendState*>(b->context); }

inline float get_f32(const ovra_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return *(const float*)((const char*)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Reference evaluation of the few operations the fakes understand (F32 only;
// the second operand of ADD and MUL broadcasts over rows).
inline void eval_node(ovra_tensor* n) {
    // Has to come before the loops: the switch below aborts on an operation it does not know, and
    // the first source is read without a check.
    if (ovra_op_is_empty(n->op)) return;
    for (int64_t i3 = 0; i3 < n->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < n->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < n->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < n->ne[0]; i0++) {
                    float* d = (float*)((char*)n->data + i0 * n->nb[0] + i1 * n->nb[1] + i2 * n->nb[2] +
                                        i3 * n->nb[3]);
                    const ovra_tensor* a = n->src[0];
                    // Read only in the ADD and MUL cases; the other operations work from the first
                    // source alone.
                    const ovra_tensor* b = n->src[1];
                    // The remainder wraps each index into the source's extent, which is what
                    // broadcasts: with ne[1] = 1, i1 % 1 is 0 and the single row serves all result
                    // rows.
                    float va = get_f32(a, i0 % a->ne[0], i1 % a->ne[1], i2 % a->ne[2], i3 % a->ne[3]);
                    switch (n->op) {
                        case OVRA_OP_ADD:
                            *d = va + get_f32(b, i0 % b->ne[0], i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
                            break;
                        case OVRA_OP_MUL:
                            *d = va * get_f32(b, i0 % b->ne[0], i1 % b->ne[1], i2 % b->ne[2], i3 % b->ne[3]);
                            break;
                        case OVRA_OP_SCALE: *d = va * ovra_get_op_params_f32(n, 0); break;
                        case OVRA_OP_CONT:
                        case OVRA_OP_CPY: *d = va; break;
                        // Stops the test at once, since going on would leave a result that was
                        // never computed.
                        default: abort();
                    }
                }
}

inline const char* be_name(ovra_backend_t b) { return be_of(b)->name.c_str(); }
// Nothing to release: the backend object is a member of Backend and goes away with it.
inline void be_free(ovra_backend_t b) { OVRA_UNUSED(b); }
inline void be_sync(ovra_backend_t b) {
    be_of(b)->n_sync++;
    if (be_of(b)->trace) be_of(b)->trace->push_back("sync:" + be_of(b)->name);
}
// Copies at once despite its name, so the data is there on return, before any synchronize. Tests
// tell this path from b_get by n_get_async and the trace.
inline void be_get_async(ovra_backend_t b, const ovra_tensor* t, void* data, size_t off, size_t size) {
    be_of(b)->n_get_async++;
    if (be_of(b)->trace) be_of(b)->trace->push_back(std::string("get_async:") + t->name);
    memcpy(data, (const char*)t->data + off, size);
}
inline ovra_status be_compute(ovra_backend_t b, ovra_cgraph* g) {
    BackendState* s = be_of(b);
    s->n_compute++;
    if (s->trace) s->trace->push_back("compute:" + s->name);
    // A configured failure returns after the call is counted and traced but before any node runs,
    // so computed and the tensor data stay as they were.
    if (s->status != OVRA_EXIT_SUCCESS) return s->status;
    for (int i = 0; i < g->n_nodes; i++) {
        ovra_tensor* n = g->nodes[i];
        if (n->op == OVRA_OP_NONE) continue;
        s->computed.push_back(n->name);
        // The name was already recorded above, so an unflagged node appears in computed while its
        // data is left untouched.
        if (n->flags & OVRA_TENSOR_FLAG_COMPUTE) eval_node(n);
    }
    return OVRA_EXIT_SUCCESS;
}
inline void be_event_record(ovra_backend_t, ovra_backend_event_t e) { static_cast<Event*>(e->context)->n_record++; }
inline void be_event_wait(ovra_backend_t, ovra_backend_event_t e) { static_cast<Event*>(e->context)->n_wait++; }
inline void be_optimize(ovra_backend_t b, ovra_cgraph* g, ovra_backend_graph_hooks* h) {
    if (be_of(b)->optimize) be_of(b)->optimize(g, h);
}

inline const char* d_name(ovra_backend_dev_t d) { return dev_of(d)->name.c_str(); }
inline void d_memory(ovra_backend_dev_t, size_t* f, size_t* t) { *f = *t = 1u << 30; }
inline ovra_backend_device_type d_type(ovra_backend_dev_t d) { return dev_of(d)->type; }
// Fills just these four fields and leaves the rest of the structure as the caller passed it.
inline void d_props(ovra_backend_dev_t d, ovra_backend_dev_props* p) {
    p->name = d_name(d);
    p->type = d_type(d);
    p->caps.direct_host_upload = dev_of(d)->direct_host_upload;
    p->caps.events = dev_of(d)->has_events;
}
inline ovra_backend_buffer_type_t d_buft(ovra_backend_dev_t d) { return dev_of(d)->buft; }
// Operations are accepted unless listed, including ones eval_node would abort on; a test using
// those has to list them as unsupported.
inline bool d_supports_op(ovra_backend_dev_t d, const ovra_tensor* op) {
    return dev_of(d)->unsupported_ops.count(op->op) == 0;
}
inline bool d_supports_buft(ovra_backend_dev_t d, ovra_backend_buffer_type_t buft) {
    return buft == dev_of(d)->buft || dev_of(d)->extra_bufts.count(buft) != 0;
}
inline bool d_offload(ovra_backend_dev_t d, const ovra_tensor* op) { return dev_of(d)->offload_ops.count(op->op) != 0; }
// Makes two allocations, the event and its counters. d_event_free deletes the counters first,
// because their pointer is held in the event.
inline ovra_backend_event_t d_event_new(ovra_backend_dev_t d) { return new ovra_backend_event{d, new Event}; }
inline void d_event_free(ovra_backend_dev_t, ovra_backend_event_t e) {
    delete static_cast<Event*>(e->context);
    delete e;
}
inline void d_event_sync(ovra_backend_dev_t, ovra_backend_event_t e) { static_cast<Event*>(e->context)->n_sync++; }

// A device with one backend on it.
struct Backend {
    DevConfig dev_cfg;
    BackendState state;
    ovra_backend_device dev = {};
    ovra_backend be = {};
    ovra_guid guid = {};

    Backend(std::string name, ovra_backend_device_type type, ovra_backend_buffer_type_t buft) {
        // Copied here and moved into the state last; the other way round, the device would get a
        // moved-from string.
        dev_cfg.name = name;
        dev_cfg.type = type;
        dev_cfg.buft = buft;
        state.name = std::move(name);
        refresh();
    }
    // Rebuilds both interfaces from dev_cfg; call it after changing a has_ switch. Counters and
    // recorded names in state are kept.
    void refresh() {
        dev.iface = {};
        dev.iface.get_name = d_name;
        dev.iface.get_description = d_name;
        dev.iface.get_memory = d_memory;
        dev.iface.get_type = d_type;
        dev.iface.get_props = d_props;
        dev.iface.get_buffer_type = d_buft;
        dev.iface.supports_op = d_supports_op;
        dev.iface.supports_buft = d_supports_buft;
        if (dev_cfg.has_offload) dev.iface.offload_op = d_offload;
        // The same switch fills the device's event slots here and the backend's further down, so
        // the two sides agree after a refresh.
        if (dev_cfg.has_events) {
            dev.iface.event_new = d_event_new;
            dev.iface.event_free = d_event_free;
            dev.iface.event_synchronize = d_event_sync;
        }
        // This and the pointers set below lead back into this object, so it must not move while
        // the device or backend is in use.
        dev.context = &dev_cfg;
        be.guid = &guid;
        be.iface = {};
        be.iface.get_name = be_name;
        be.iface.free = be_free;
        be.iface.synchronize = be_sync;
        be.iface.graph_compute = be_compute;
        be.iface.graph_optimize = be_optimize;
        if (dev_cfg.has_get_async) be.iface.get_tensor_async = be_get_async;
        if (dev_cfg.has_events) {
            be.iface.event_record = be_event_record;
            be.iface.event_wait = be_event_wait;
        }
        be.device = &dev;
        be.context = &state;
    }
    // The pointer is to a member and is valid only as long as this object lives.
    ovra_backend_t get() { return &be; }
};

}  // namespace fake

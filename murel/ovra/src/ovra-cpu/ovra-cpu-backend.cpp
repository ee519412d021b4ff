// The CPU as seen through the backend interfaces: one registry entry, one
// device and backends that run graphs on their own thread count, optional
// thread pool and scratch buffer; plus the functions exported by name.
#include "ovra-cpu-impl.h"
#include "ops-common.h"

#include <stdlib.h>

#include <algorithm>
#include <new>
#include <string>

// Identity of this kind of backend: ovra_backend_is_cpu compares a backend's guid with it.
// Backends store its address, not a copy, so it has to live as long as the program.
static ovra_guid ovra_backend_cpu_guid = {0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a,
                                          0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89};

// What graph_plan_create hands out and graph_plan_free takes back. The plan owns the work buffer
// in its cplan, but not the nodes: the caller's graph must stay alive and in place until the last
// compute.
struct ovra_backend_cpu_graph_plan {
    ovra_cplan cplan;
    ovra_cgraph cgraph;  // record copied by value; node arrays shared with the caller's graph
};

struct ovra_backend_cpu_device_context {
    std::string description;

    // Starts from a plain fallback and replaces it only when the platform reports a name that is
    // neither null nor empty, so the description is never blank.
    ovra_backend_cpu_device_context() : description("CPU") {
        const char* name = ovra_plat_cpu_name();
        if (name != nullptr && name[0] != '\0') description = name;
    }
};

// ---- extra buffer types ----

const ovra_cpu_extra_bufts& ovra_backend_cpu_get_extra_buffer_types() {
    // Built once, on the first call, under the language's guarantee for static locals that
    // concurrent first callers wait for the result. Later calls return the same object, so
    // pointers into the list stay valid.
    static const ovra_cpu_extra_bufts bufts = [] {
        ovra_cpu_extra_bufts extra;
        // A null repack type means it cannot be had here; the list then stays empty and the loops
        // over it do nothing.
        if (ovra_backend_buffer_type_t repack = ovra_backend_cpu_repack_buffer_type()) extra.list[extra.n++] = repack;
        return extra;
    }();
    return bufts;
}

static bool is_extra_buffer_type(ovra_backend_buffer_type_t buft) {
    for (ovra_backend_buffer_type_t extra : ovra_backend_cpu_get_extra_buffer_types()) {
        // Buffer types are compared by address: the one object in the list stands for its type.
        if (extra == buft) return true;
    }
    return false;
}

ovra_backend_buffer_type_t* ovra_backend_dev_get_extra_bufts(ovra_backend_dev_t device) {
    OVRA_UNUSED(device);
    // The caller's type is not const; the list is never written through it.
    return const_cast<ovra_backend_buffer_type_t*>(ovra_backend_cpu_get_extra_buffer_types().list);
}

// Asks the extra types in list order, and the first whose traits accept the node settles its
// scratch size. The caller may use *size only when the result is true.
bool ovra_cpu_extra_work_size(int n_threads, const ovra_tensor* node, size_t* size) {
    for (ovra_backend_buffer_type_t extra : ovra_backend_cpu_get_extra_buffer_types()) {
        // The context of a listed type is read as an extra_buffer_type without a check, so a type
        // added to the list must carry one there, or null to be passed over.
        auto* buft_ctx = static_cast<ovra::cpu::extra_buffer_type*>(extra->context);
        if (buft_ctx == nullptr) continue;
        ovra::cpu::tensor_traits* traits = buft_ctx->get_tensor_traits(node);
        if (traits != nullptr && traits->work_size(n_threads, node, *size)) return true;
    }
    return false;
}

// The counterpart of ovra_cpu_extra_work_size, with the same order of asking. The two must agree
// on who takes a node: if one type sized the scratch and another computed, the kernel could find a
// buffer of the wrong size. Traits that decline a node return false, and the next type is asked.
bool ovra_cpu_extra_compute_forward(ovra_compute_params* params, ovra_tensor* node) {
    for (ovra_backend_buffer_type_t extra : ovra_backend_cpu_get_extra_buffer_types()) {
        auto* buft_ctx = static_cast<ovra::cpu::extra_buffer_type*>(extra->context);
        if (buft_ctx == nullptr) continue;
        ovra::cpu::tensor_traits* traits = buft_ctx->get_tensor_traits(node);
        if (traits != nullptr && traits->compute_forward(params, node)) return true;
    }
    return false;
}

// Returns the first traits found without asking whether they would size or compute the node. A
// result that is not null is therefore weaker than a true from the two functions above.
ovra::cpu::tensor_traits* ovra_cpu_extra_traits(const ovra_tensor* node) {
    for (ovra_backend_buffer_type_t extra : ovra_backend_cpu_get_extra_buffer_types()) {
        auto* buft_ctx = static_cast<ovra::cpu::extra_buffer_type*>(extra->context);
        if (buft_ctx == nullptr) continue;
        if (ovra::cpu::tensor_traits* traits = buft_ctx->get_tensor_traits(node)) return traits;
    }
    return nullptr;
}

// ---- features ----

const ovra_cpu_feature* ovra_backend_get_features(ovra_backend_reg_t reg) {
    OVRA_UNUSED(reg);
    // Built on the first call and then kept, so the pointer returned below stays valid until the
    // program ends.
    static const std::vector<ovra_cpu_feature> features = [] {
        ovra_cpu_init();
        // The instruction sets come from macros the compiler defines, so the list says what this
        // build was allowed to use, not what the processor at hand offers.
        std::vector<ovra_cpu_feature> list;
#if defined(__SSE3__)
        list.push_back({"SSE3", "1"});
#endif
#if defined(__SSSE3__)
        list.push_back({"SSSE3", "1"});
#endif
#if defined(__AVX__)
        list.push_back({"AVX", "1"});
#endif
#if defined(__AVXVNNI__)
        list.push_back({"AVX_VNNI", "1"});
#endif
#if defined(__AVX2__)
        list.push_back({"AVX2", "1"});
#endif
#if defined(__F16C__)
        list.push_back({"F16C", "1"});
#endif
#if defined(__FMA__)
        list.push_back({"FMA", "1"});
#endif
#if defined(__BMI2__)
        list.push_back({"BMI2", "1"});
#endif
#if defined(__AVX512F__)
        list.push_back({"AVX512", "1"});
#endif
#if defined(__AVX512VBMI__)
        list.push_back({"AVX512_VBMI", "1"});
#endif
#if defined(__AVX512VNNI__)
        list.push_back({"AVX512_VNNI", "1"});
#endif
#if defined(__AVX512BF16__)
        list.push_back({"AVX512_BF16", "1"});
#endif
#if defined(__AMX_INT8__)
        list.push_back({"AMX_INT8", "1"});
#endif
        // These two entries do not depend on the compiler's target.
        list.push_back({"MURELFILE", "1"});
        list.push_back({"REPACK", "1"});
        // The caller receives only a pointer, with no length, so a pair of nulls marks the end. It
        // must remain the last entry.
        list.push_back({nullptr, nullptr});
        return list;
    }();
    return features.data();
}

// ---- backend ----

bool ovra_backend_is_cpu(ovra_backend_t backend) {
    // Null counts as not a CPU backend, so the setters below stop at their assertion and do not
    // dereference it.
    return backend != nullptr && ovra_guid_matches(backend->guid, &ovra_backend_cpu_guid);
}

static ovra_backend_cpu_context* cpu_context(ovra_backend_t backend) {
    // Valid only for backends made by ovra_backend_cpu_device_init_backend, since nothing here
    // checks the kind. The setters called from outside assert it first.
    return static_cast<ovra_backend_cpu_context*>(backend->context);
}

static const char* ovra_backend_cpu_get_name(ovra_backend_t backend) {
    OVRA_UNUSED(backend);
    return "CPU";
}

// The pool a graph runs on: the attached one, else the backend's own, kept
// between runs so that a short graph pays no thread start-up.
// Null (and `why` set, as ovra_threadpool_new_impl sets it) when none can be had.
static ovra_threadpool* run_pool(ovra_backend_cpu_context* ctx, int n_threads, ovra_status* why) {
    // An attached pool is taken as it is, and n_threads plays no part in the choice.
    if (ctx->threadpool != nullptr) return ctx->threadpool;
    // A pool has a fixed width, so a change from 8 threads to 4 frees the old one and makes
    // another. Alternating between two counts pays thread start-up at each change.
    if (ctx->own_pool != nullptr && ctx->own_pool->n_threads != n_threads) {
        ovra_threadpool_free(ctx->own_pool);
        // Cleared so that the test below creates a new pool and the freed one can never be
        // returned.
        ctx->own_pool = nullptr;
    }
    if (ctx->own_pool == nullptr) {
        ovra_threadpool_params params = ovra_threadpool_params_default(n_threads);
        // On failure the null is stored, and the next run simply tries again.
        ctx->own_pool = ovra_threadpool_new_impl(&params, nullptr, nullptr, why);
    }
    return ctx->own_pool;
}

// Releases what the backend made for itself: its own pool, the scratch buffer, the context and the
// backend object. An attached pool belongs to whoever attached it and is left alone. The pool and
// the buffer must go before the context that holds their pointers.
static void ovra_backend_cpu_free(ovra_backend_t backend) {
    ovra_backend_cpu_context* ctx = cpu_context(backend);
    ovra_threadpool_free(ctx->own_pool);
    free(ctx->work_data);
    delete ctx;
    delete backend;
}

// Freezes the backend's settings into a plan that can be computed many times. Thread count,
// attached pool, abort callback and use_ref are read now, so later calls of the setters do not
// change a plan that already exists. Returns null when memory runs out.
static ovra_backend_graph_plan_t ovra_backend_cpu_graph_plan_create(ovra_backend_t backend, const ovra_cgraph* cgraph) {
    ovra_backend_cpu_context* ctx = cpu_context(backend);
    auto* plan = new (std::nothrow) ovra_backend_cpu_graph_plan;
    if (plan == nullptr) return nullptr;
    plan->cplan = ovra_graph_plan(cgraph, ctx->n_threads, ctx->threadpool);
    plan->cgraph = *cgraph;
    // With no scratch needed the allocation is skipped, because malloc(0) may return null, which
    // would look like a failure below.
    if (plan->cplan.work_size > 0) {
        plan->cplan.work_data = static_cast<uint8_t*>(malloc(plan->cplan.work_size));
        if (plan->cplan.work_data == nullptr) {
            // At this point the plan owns nothing else, so deleting the record is a complete
            // clean-up.
            delete plan;
            return nullptr;
        }
    }
    plan->cplan.abort_callback = ctx->abort_callback;
    plan->cplan.abort_callback_data = ctx->abort_callback_data;
    plan->cplan.use_ref = ctx->use_ref;
    return plan;
}

static void ovra_backend_cpu_graph_plan_free(ovra_backend_t backend, ovra_backend_graph_plan_t plan) {
    OVRA_UNUSED(backend);
    auto* cpu_plan = static_cast<ovra_backend_cpu_graph_plan*>(plan);
    // The plan record has no destructor that frees the buffer, so it must be released while the
    // record can still be read.
    free(cpu_plan->cplan.work_data);
    delete cpu_plan;
}

static ovra_status ovra_backend_cpu_graph_plan_compute(ovra_backend_t backend, ovra_backend_graph_plan_t plan) {
    auto* cpu_plan = static_cast<ovra_backend_cpu_graph_plan*>(plan);
    ovra_backend_cpu_context* ctx = cpu_context(backend);
    // Works on a copy so that the pool chosen below is not written into the plan. The backend may
    // free and rebuild its own pool when the thread count changes, and a stored pointer would then
    // be stale at the next compute.
    ovra_cplan cplan = cpu_plan->cplan;
    if (cplan.threadpool == nullptr) {
        ovra_status why = OVRA_STATUS_ALLOC_FAILED;
        // The plan may be wider than the backend is now: made for 8 threads and run after a change
        // to 4, it still gets a pool of 8. The larger count keeps the pool from being narrower
        // than the plan.
        cplan.threadpool = run_pool(ctx, std::max(ctx->n_threads, cplan.n_threads), &why);
        if (cplan.threadpool == nullptr) return why;
    }
    return ovra_graph_compute(&cpu_plan->cgraph, &cplan);
}

// Runs a graph without an explicit plan: it reuses or renews the cached plan, makes sure the
// scratch buffer is large enough, fills in the settings of this run and computes. Plan, buffer and
// own pool all stay in the context for the next call.
static ovra_status ovra_backend_cpu_graph_compute(ovra_backend_t backend, ovra_cgraph* cgraph) {
    ovra_backend_cpu_context* ctx = cpu_context(backend);
    // The scheduler runs a graph again unchanged under the same uid (its
    // splits get new ones when it splits again), and the plan stays: it reads
    // every node, and after a token's weights have gone through the caches
    // those come from memory (about 50 us of a decode step's thousand nodes).
    const bool same = cgraph->uid != 0 && cgraph->uid == ctx->plan_uid && ctx->plan_n_threads == ctx->n_threads &&
                      ctx->plan.threadpool == ctx->threadpool;
    // A uid of 0 never counts as the same graph, so such graphs are planned at each run. The
    // thread count and the attached pool are compared too, because both are inputs to the plan.
    // Whoever alters a graph must give it another uid, or the old plan would be used for the new
    // nodes.
    if (!same) {
        ctx->plan = ovra_graph_plan(cgraph, ctx->n_threads, ctx->threadpool);
        ctx->plan_uid = cgraph->uid;
        ctx->plan_n_threads = ctx->n_threads;
    }
    // The fields of this run go into a copy, so the cached plan keeps the pool it was planned
    // with. Writing the backend's own pool into ctx->plan would make the comparison with
    // ctx->threadpool fail next time, and the plan would be rebuilt at each run.
    ovra_cplan cplan = ctx->plan;

    // The buffer only grows: after a graph needing 1 MiB, one needing 512 KiB reuses it, and one
    // needing 2 MiB replaces it.
    if (ctx->work_size < cplan.work_size) {
        // Scratch carries nothing from one graph to the next, so the old block can go first. The
        // two are then never held at the same time, as they would be while copying with realloc.
        free(ctx->work_data);
        ctx->work_data = static_cast<uint8_t*>(malloc(cplan.work_size));
        if (ctx->work_data == nullptr) {
            // The old block is already gone. Without the reset, a later and smaller graph would
            // pass the size test and run with a null buffer.
            ctx->work_size = 0;
            return OVRA_STATUS_ALLOC_FAILED;
        }
        ctx->work_size = cplan.work_size;
    }
    // Graphs run this way share one buffer, so two of them must not be computed on the same
    // backend at the same time.
    cplan.work_data = ctx->work_data;
    // Read anew at each run, so a change through the setters takes effect with the next graph even
    // when the plan is reused.
    cplan.abort_callback = ctx->abort_callback;
    cplan.abort_callback_data = ctx->abort_callback_data;
    cplan.use_ref = ctx->use_ref;
    if (cplan.threadpool == nullptr) {
        ovra_status why = OVRA_STATUS_ALLOC_FAILED;
        // The pool must have at least as many threads as the plan asks for, hence the larger of
        // the two counts.
        cplan.threadpool = run_pool(ctx, std::max(ctx->n_threads, cplan.n_threads), &why);
        if (cplan.threadpool == nullptr) return why;
    }
    return ovra_graph_compute(cgraph, &cplan);
}

// The entries are matched by position, so their order must follow the declaration of
// ovra_backend_i. The null entries go with the capabilities reported in get_props: no asynchronous
// transfers and no events.
static const ovra_backend_i ovra_backend_cpu_i = {
    /* get_name            */ ovra_backend_cpu_get_name,
    /* free                */ ovra_backend_cpu_free,
    /* set_tensor_async    */ nullptr,
    /* get_tensor_async    */ nullptr,
    /* set_tensor_2d_async */ nullptr,
    /* get_tensor_2d_async */ nullptr,
    /* cpy_tensor_async    */ nullptr,
    /* synchronize         */ nullptr,
    /* graph_plan_create   */ ovra_backend_cpu_graph_plan_create,
    /* graph_plan_free     */ ovra_backend_cpu_graph_plan_free,
    /* graph_plan_update   */ nullptr,
    /* graph_plan_compute  */ ovra_backend_cpu_graph_plan_compute,
    /* graph_compute       */ ovra_backend_cpu_graph_compute,
    /* event_record        */ nullptr,
    /* event_wait          */ nullptr,
    /* graph_optimize      */ nullptr,
};

// Makes a backend with its own context, so several can exist side by side with different thread
// counts, pools and buffers. They share the one device. The parameter string is ignored, and null
// is returned when either allocation fails.
static ovra_backend_t ovra_backend_cpu_device_init_backend(ovra_backend_dev_t dev, const char* params) {
    OVRA_UNUSED(dev);
    OVRA_UNUSED(params);
    ovra_cpu_init();
    auto* ctx = new (std::nothrow) ovra_backend_cpu_context;
    if (ctx == nullptr) return nullptr;
    auto* backend = new (std::nothrow) ovra_backend;
    if (backend == nullptr) {
        // The context is not attached to anything yet, so it has to be freed here or it would
        // leak.
        delete ctx;
        return nullptr;
    }
    backend->guid = &ovra_backend_cpu_guid;
    backend->iface = ovra_backend_cpu_i;
    // Looked up through the registry and not taken from the dev argument; the registry has a
    // single device, at index 0.
    backend->device = ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0);
    backend->context = ctx;
    return backend;
}

ovra_backend_t ovra_backend_cpu_init(void) {
    // A shortcut for callers that do not go through the device interface. The result is the same
    // as from init_backend, including null when memory runs out.
    return ovra_backend_cpu_device_init_backend(ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0), nullptr);
}

void ovra_backend_set_n_threads(ovra_backend_t backend_cpu, int n_threads) {
    OVRA_ASSERT(ovra_backend_is_cpu(backend_cpu));
    // Only stores the number. The next graph_compute sees that it differs from plan_n_threads and
    // plans again, and run_pool replaces an own pool of another width.
    cpu_context(backend_cpu)->n_threads = n_threads;
}

// Attaches a pool owned by the caller, or detaches it when null is given. The pool must outlive
// its use here, since the backend keeps only the pointer. The next graph_compute plans again
// because the cached plan names another pool.
void ovra_backend_cpu_set_threadpool(ovra_backend_t backend_cpu, ovra_threadpool* threadpool) {
    OVRA_ASSERT(ovra_backend_is_cpu(backend_cpu));
    ovra_backend_cpu_context* ctx = cpu_context(backend_cpu);
    // The pool being replaced is paused so that its threads do not go on waiting for work beside
    // the new ones. Attaching the same pool again leaves it running.
    if (ctx->threadpool != nullptr && ctx->threadpool != threadpool) ovra_threadpool_pause(ctx->threadpool);
    // The own pool sleeps while an outside pool does the work.
    if (threadpool != nullptr && ctx->own_pool != nullptr) ovra_threadpool_pause(ctx->own_pool);
    // The own pool is kept, so after detaching the outside pool a graph of the same width can use
    // it again without starting threads.
    ctx->threadpool = threadpool;
}

void ovra_backend_set_abort_callback(ovra_backend_t backend_cpu, ovra_abort_callback abort_callback,
                                     void* abort_callback_data) {
    OVRA_ASSERT(ovra_backend_is_cpu(backend_cpu));
    ovra_backend_cpu_context* ctx = cpu_context(backend_cpu);
    // The callback and its data form a pair and are always replaced together. Plans from
    // graph_plan_create keep the pair they were made with; graph_compute takes the new one at its
    // next run.
    ctx->abort_callback = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}

void ovra_backend_cpu_set_use_ref(ovra_backend_t backend_cpu, bool use_ref) {
    OVRA_ASSERT(ovra_backend_is_cpu(backend_cpu));
    cpu_context(backend_cpu)->use_ref = use_ref;
}

// ---- device ----

static ovra_backend_cpu_device_context* device_context(ovra_backend_dev_t dev) {
    return static_cast<ovra_backend_cpu_device_context*>(dev->context);
}

static const char* ovra_backend_cpu_device_get_name(ovra_backend_dev_t dev) {
    OVRA_UNUSED(dev);
    return "CPU";
}

static const char* ovra_backend_cpu_device_get_description(ovra_backend_dev_t dev) {
    // The text belongs to the device's context, a static object, so the caller must not free it.
    return device_context(dev)->description.c_str();
}

static void ovra_backend_cpu_device_get_memory(ovra_backend_dev_t dev, size_t* free_bytes, size_t* total_bytes) {
    OVRA_UNUSED(dev);
    // When the platform cannot tell, both figures become 0, so the caller never reads values that
    // were not set.
    if (!ovra_plat_memory_status(free_bytes, total_bytes)) {
        *free_bytes = 0;
        *total_bytes = 0;
    }
}

static ovra_backend_device_type ovra_backend_cpu_device_get_type(ovra_backend_dev_t dev) {
    OVRA_UNUSED(dev);
    return OVRA_BACKEND_DEVICE_TYPE_CPU;
}

static void ovra_backend_cpu_device_get_props(ovra_backend_dev_t dev, ovra_backend_dev_props* props) {
    props->name = ovra_backend_cpu_device_get_name(dev);
    props->description = ovra_backend_cpu_device_get_description(dev);
    props->type = ovra_backend_cpu_device_get_type(dev);
    ovra_backend_cpu_device_get_memory(dev, &props->memory_free, &props->memory_total);
    // The flags must match the interface tables: async and events are false where the entries are
    // null, host_buffer is false because get_host_buffer_type is null, and buffer_from_host_ptr is
    // true because that function exists. A flag set without its function would lead callers to a
    // null pointer.
    props->caps.async = false;
    props->caps.host_buffer = false;
    props->caps.buffer_from_host_ptr = true;
    props->caps.events = false;
    props->caps.load_from_host = true;
    props->caps.direct_host_upload = false;
}

static ovra_backend_buffer_type_t ovra_backend_cpu_device_get_buffer_type(ovra_backend_dev_t dev) {
    OVRA_UNUSED(dev);
    return ovra_backend_cpu_buffer_type();
}

static ovra_backend_buffer_t ovra_backend_cpu_device_buffer_from_host_ptr(ovra_backend_dev_t dev, void* ptr,
                                                                          size_t size, size_t max_tensor_size) {
    OVRA_UNUSED(dev);
    OVRA_UNUSED(max_tensor_size);
    // The memory becomes one buffer of the full size; the largest tensor size has no influence on
    // it.
    return ovra_backend_cpu_buffer_from_ptr(ptr, size);
}

// Weights of a product: a row dot kernel for the type, rows packed in dim 0.
static bool has_dot_kernel(const ovra_tensor* w) {
    const ovra_type_traits_cpu* traits = ovra_get_type_traits_cpu(w->type);
    // Packed means that neighbours in dimension 0 are one type unit apart. An F32 matrix has nb[0]
    // = 4, while its transposed view has the byte length of a whole row there and is refused.
    return traits->vec_dot != nullptr && traits->nrows >= 1 && w->nb[0] == ovra_type_size(w->type);
}

// Answers in three steps: operators that compute nothing are accepted, a source in an extra buffer
// hands the decision to that buffer type, and otherwise types and shapes are checked by operator.
// Operators without a rule of their own here go to ovra_cpu_ops_supports. An answer of true must
// be matched by a kernel in ovra_compute_forward, which aborts on operators it does not know.
static bool ovra_backend_cpu_device_supports_op(ovra_backend_dev_t dev, const ovra_tensor* op) {
    switch (op->op) {
        case OVRA_OP_NONE:
        case OVRA_OP_RESHAPE:
        case OVRA_OP_VIEW:
        case OVRA_OP_PERMUTE:
        case OVRA_OP_TRANSPOSE:
            // Settled before the buffers are looked at, so a view of a tensor in an extra buffer
            // is accepted without asking that type.
            return true;
        default:
            break;
    }

    // The first of the four sources found in an extra buffer decides alone. The checks further
    // down assume the ordinary layout and would say nothing useful about such a tensor.
    for (int i = 0; i < 4; ++i) {
        const ovra_tensor* src = op->src[i];
        if (src != nullptr && src->buffer != nullptr && is_extra_buffer_type(src->buffer->buft)) {
            auto* buft_ctx = static_cast<ovra::cpu::extra_buffer_type*>(src->buffer->buft->context);
            return buft_ctx->supports_op(dev, op);
        }
    }

    const ovra_tensor* src0 = op->src[0];
    const ovra_tensor* src1 = op->src[1];
    switch (op->op) {
        case OVRA_OP_MUL_MAT: {
            const ovra_type vdt = ovra_get_type_traits_cpu(src0->type)->vec_dot_type;
            // In this mode only the type of src1 counts: src0 needs neither a dot kernel nor
            // packed rows.
            if (op->op_params[1] == 1) {
                return src1->type == OVRA_TYPE_F32 || (src1->type == OVRA_TYPE_F16 && vdt == OVRA_TYPE_F32);
            }
            // A src1 that is not yet in vec_dot_type is converted into scratch, for which
            // ovra_cpu_node_work_size reserves the room. F16 is accepted when the target is F32 or
            // F16 itself, and refused when the weights want a quantised operand.
            return has_dot_kernel(src0) &&
                   (src1->type == OVRA_TYPE_F32 || src1->type == OVRA_TYPE_BF16 || src1->type == vdt ||
                    (src1->type == OVRA_TYPE_F16 && vdt == OVRA_TYPE_F32));
        }
        case OVRA_OP_MUL_MAT_ID: {
            const ovra_type vdt = ovra_get_type_traits_cpu(src0->type)->vec_dot_type;
            // Narrower than MUL_MAT: there is no exception for F16 with an F32 target, so an F16
            // src1 passes only when vec_dot_type is F16.
            return has_dot_kernel(src0) &&
                   (src1->type == OVRA_TYPE_F32 || src1->type == OVRA_TYPE_BF16 || src1->type == vdt);
        }
        case OVRA_OP_OUT_PROD:
            // F32 weights are accepted whatever the outer dimensions, while F16 and quantised ones
            // must match src1 in dimensions 2 and 3.
            return (src0->type == OVRA_TYPE_F32 ||
                    ((src0->type == OVRA_TYPE_F16 || ovra_is_quantized(src0->type)) && src0->ne[2] == src1->ne[2] &&
                     src0->ne[3] == src1->ne[3])) &&
                   src1->type == OVRA_TYPE_F32 && op->type == OVRA_TYPE_F32;
        case OVRA_OP_CPY:
        case OVRA_OP_SET_ROWS:
            // The test is on the type being written. Copying from one of the listed types into
            // another is not ruled out by this switch and goes on to the general check.
            switch (op->type) {
                case OVRA_TYPE_IQ2_XXS:
                case OVRA_TYPE_IQ2_XS:
                case OVRA_TYPE_IQ3_XXS:
                case OVRA_TYPE_IQ1_S:
                case OVRA_TYPE_IQ3_S:
                case OVRA_TYPE_IQ2_S:
                case OVRA_TYPE_IQ1_M:
                    return false;
                default:
                    return ovra_cpu_ops_supports(op);
            }
        case OVRA_OP_GET_ROWS_BACK:
            return src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_F16;
        case OVRA_OP_SOFT_MAX_BACK: {
            if (src0->type != OVRA_TYPE_F32 || src1->type != OVRA_TYPE_F32) return false;
            const float max_bias = ovra_get_op_params_f32(op, 1);
            // The gradient is offered only for a softmax without bias, so the second parameter
            // must be exactly zero.
            return max_bias == 0.0f;
        }
        case OVRA_OP_IM2COL_BACK:
            return src0->type == OVRA_TYPE_F32 && (src1->type == OVRA_TYPE_F32 || src1->type == OVRA_TYPE_F16);
        case OVRA_OP_CONV_2D:
            // Only the kernel has to be contiguous; the layout of the input is not tested here. A
            // BF16 kernel is refused, though the transposed 1D convolution has a scratch size for
            // one.
            return ovra_is_contiguous(src0) && (src0->type == OVRA_TYPE_F32 || src0->type == OVRA_TYPE_F16) &&
                   src1->type == OVRA_TYPE_F32;
        case OVRA_OP_FLASH_ATTN_EXT:
            return ovra_validate_flash_attn_ext_indexed_bias(op);
        case OVRA_OP_SSM_SCAN:
            // Either condition is enough: the flag in the first parameter, or a fourth source
            // whose dimension 0 is 1.
            return op->op_params[0] == 1 || op->src[3]->ne[0] == 1;
        default:
            return ovra_cpu_ops_supports(op);
    }
}

static bool ovra_backend_cpu_device_supports_buft(ovra_backend_dev_t dev, ovra_backend_buffer_type_t buft) {
    OVRA_UNUSED(dev);
    // Extra types are named separately because they need not count as host memory, yet the kernels
    // reached through their traits can use them.
    return ovra_backend_buft_is_host(buft) || is_extra_buffer_type(buft);
}

static const ovra_backend_device_i ovra_backend_cpu_device_i = {
    /* get_name             */ ovra_backend_cpu_device_get_name,
    /* get_description      */ ovra_backend_cpu_device_get_description,
    /* get_memory           */ ovra_backend_cpu_device_get_memory,
    /* get_type             */ ovra_backend_cpu_device_get_type,
    /* get_props            */ ovra_backend_cpu_device_get_props,
    /* init_backend         */ ovra_backend_cpu_device_init_backend,
    /* get_buffer_type      */ ovra_backend_cpu_device_get_buffer_type,
    /* get_host_buffer_type */ nullptr,
    /* buffer_from_host_ptr */ ovra_backend_cpu_device_buffer_from_host_ptr,
    /* supports_op          */ ovra_backend_cpu_device_supports_op,
    /* supports_buft        */ ovra_backend_cpu_device_supports_buft,
    /* offload_op           */ nullptr,
    /* event_new            */ nullptr,
    /* event_free           */ nullptr,
    /* event_synchronize    */ nullptr,
};

// ---- registry entry ----

static const char* ovra_backend_cpu_reg_get_name(ovra_backend_reg_t reg) {
    OVRA_UNUSED(reg);
    return "CPU";
}

static size_t ovra_backend_cpu_reg_get_device_count(ovra_backend_reg_t reg) {
    OVRA_UNUSED(reg);
    // Must agree with get_device, which accepts index 0 and nothing else.
    return 1;
}

static ovra_backend_dev_t ovra_backend_cpu_reg_get_device(ovra_backend_reg_t reg, size_t index) {
    OVRA_ASSERT(index == 0);
    // Context and device are created once, on the first call, and the same device is returned from
    // then on. The context comes first because the device holds its address. The reg argument is
    // used only by that first call, which is enough as there is one registry entry.
    static ovra_backend_cpu_device_context ctx;
    static ovra_backend_device device = {ovra_backend_cpu_device_i, reg, &ctx};
    return &device;
}

// Lets a caller that knows only the registry reach functions outside the common interface. It
// returns null for an unknown name, so callers can probe for a feature. The name itself must not
// be null, because strcmp reads it.
static void* ovra_backend_cpu_get_proc_address(ovra_backend_reg_t reg, const char* name) {
    OVRA_UNUSED(reg);
    struct entry {
        const char* name;
        void* fn;
    };
    // The strings are what callers depend on, and one may differ from the function behind it, as
    // with ovra_backend_cpu_numa_init. The casts drop the signatures, so a caller must cast back
    // to the exact type; changing a listed function's parameters breaks such callers without a
    // compiler error.
    static const entry exports[] = {
        {"ovra_backend_set_n_threads", (void*)ovra_backend_set_n_threads},
        {"ovra_backend_dev_get_extra_bufts", (void*)ovra_backend_dev_get_extra_bufts},
        {"ovra_backend_get_features", (void*)ovra_backend_get_features},
        {"ovra_backend_set_abort_callback", (void*)ovra_backend_set_abort_callback},
        {"ovra_backend_cpu_numa_init", (void*)ovra_numa_init},
        {"ovra_backend_cpu_is_numa", (void*)ovra_backend_cpu_is_numa},
        {"ovra_backend_cpu_set_use_ref", (void*)ovra_backend_cpu_set_use_ref},
        {"ovra_threadpool_new", (void*)ovra_threadpool_new},
        {"ovra_threadpool_free", (void*)ovra_threadpool_free},
        {"ovra_threadpool_pause", (void*)ovra_threadpool_pause},
        {"ovra_backend_cpu_set_threadpool", (void*)ovra_backend_cpu_set_threadpool},
    };
    for (const entry& e : exports) {
        if (strcmp(name, e.name) == 0) return e.fn;
    }
    return nullptr;
}

static const ovra_backend_reg_i ovra_backend_cpu_reg_i = {
    /* get_name         */ ovra_backend_cpu_reg_get_name,
    /* get_device_count */ ovra_backend_cpu_reg_get_device_count,
    /* get_device       */ ovra_backend_cpu_reg_get_device,
    /* get_proc_address */ ovra_backend_cpu_get_proc_address,
};

ovra_backend_reg_t ovra_backend_cpu_reg(void) {
    // Comes before the entry is handed out, so anything reached through the registry finds the CPU
    // tables ready. It runs at each call and not just the first.
    ovra_cpu_init();
    // One static entry for the whole program. Its address is stable, so devices and callers may
    // keep it.
    static ovra_backend_reg reg = {OVRA_BACKEND_API_VERSION, ovra_backend_cpu_reg_i, nullptr};
    return &reg;
}

// The CPU backend: thread pools, compute plans and graph execution on the
// CPU, and the CPU registry entry, device and backend.
#pragma once

#include "ovra-backend.h"
#include "ovra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Entries of a CPU mask, one per CPU index.
#define OVRA_CPUMASK_SIZE 512

enum ovra_sched_priority {
    OVRA_SCHED_PRIO_LOW = -1,
    OVRA_SCHED_PRIO_NORMAL = 0,
    OVRA_SCHED_PRIO_MEDIUM = 1,
    OVRA_SCHED_PRIO_HIGH = 2,
    OVRA_SCHED_PRIO_REALTIME = 3,
};

struct ovra_threadpool_params {
    bool cpumask[OVRA_CPUMASK_SIZE];  // CPUs the pool may use; all false = no placement
    int32_t n_threads;                // threads including the calling thread 0
    int32_t prio;                     // an ovra_sched_priority
    uint32_t poll;                    // polling level, 0 = sleep at once
    bool strict_cpu;                  // one CPU of the mask per thread
    bool paused;                      // create the pool paused
};

struct ovra_threadpool;
struct ovra_cgraph;

typedef bool (*ovra_abort_callback)(void* data);

// Compute plan of one graph; the caller provides work_data after planning.
struct ovra_cplan {
    size_t work_size;                     // scratch bytes the kernels need, 0 = none
    uint8_t* work_data;                   // at least work_size bytes, owned by the caller
    int32_t n_threads;                    // threads to run with
    struct ovra_threadpool* threadpool;   // null = a temporary pool per run
    ovra_abort_callback abort_callback;   // polled by thread 0 after every computed node
    void* abort_callback_data;
    bool use_ref;                         // reference kernels only, no fusion
};

// ---- thread pools ----

OVRA_API struct ovra_threadpool_params ovra_threadpool_params_default(int n_threads);
OVRA_API void ovra_threadpool_params_init(struct ovra_threadpool_params* p, int n_threads);
OVRA_API bool ovra_threadpool_params_match(const struct ovra_threadpool_params* p0,
                                           const struct ovra_threadpool_params* p1);
// Null when its memory or one of its threads cannot be had (logged).
OVRA_API struct ovra_threadpool* ovra_threadpool_new(struct ovra_threadpool_params* params);
OVRA_API void ovra_threadpool_free(struct ovra_threadpool* threadpool);
OVRA_API void ovra_threadpool_pause(struct ovra_threadpool* threadpool);

// Where a pool's runs spend their time, for benchmarks. A node's time is the
// calling thread's wall time from the previous node's end to its own
// (including waits for late threads); a node fused into its predecessor
// counts with it. The pool adds to the record while it is set.
struct ovra_threadpool_profile {
    double op_seconds[OVRA_OP_COUNT];
    int64_t op_nodes[OVRA_OP_COUNT];
    double graph_seconds;   // from the kick-off to the end of the last node
    int64_t n_graphs;
    int64_t n_barriers;     // completed barriers, those inside kernels included
    int64_t n_waits;        // waits of claimed runs: one a group of steps that run side by side
    int64_t n_walk_builds;  // claimed runs whose steps were built anew (a graph not run on the pool before)
    // Where set, each node's share of op_seconds is also given to on_node, on the thread that keeps
    // the record, with on_node_user: a breakdown by node (a product's shape, say). Null: none.
    void (*on_node)(void* user, const struct ovra_tensor* node, double seconds);
    void* on_node_user;
};
// A null record stops profiling. Set it only while no graph runs on the pool.
OVRA_API void ovra_threadpool_set_profile(struct ovra_threadpool* threadpool,
                                          struct ovra_threadpool_profile* profile);
// CPUs this process may run on (its affinity set), at least 1.
OVRA_API int ovra_cpu_count(void);

// The system does no NUMA placement: these exist for callers that ask.
OVRA_API void ovra_numa_init(int strategy);
OVRA_API bool ovra_backend_cpu_is_numa(void);

// ---- planning and running graphs ----

OVRA_API void ovra_cpu_init(void);
OVRA_API struct ovra_cplan ovra_graph_plan(const struct ovra_cgraph* cgraph, int n_threads,
                                           struct ovra_threadpool* threadpool);
OVRA_API enum ovra_status ovra_graph_compute(struct ovra_cgraph* cgraph, struct ovra_cplan* cplan);

// ---- the CPU registry entry, device and backend ----

struct ovra_cpu_feature {
    const char* name;
    const char* value;
};

OVRA_API ovra_backend_reg_t ovra_backend_cpu_reg(void);
OVRA_API ovra_backend_t ovra_backend_cpu_init(void);
OVRA_API bool ovra_backend_is_cpu(ovra_backend_t backend);
OVRA_API void ovra_backend_set_n_threads(ovra_backend_t backend_cpu, int n_threads);
OVRA_API void ovra_backend_cpu_set_threadpool(ovra_backend_t backend_cpu, struct ovra_threadpool* threadpool);
OVRA_API void ovra_backend_set_abort_callback(ovra_backend_t backend_cpu, ovra_abort_callback abort_callback,
                                              void* abort_callback_data);
OVRA_API void ovra_backend_cpu_set_use_ref(ovra_backend_t backend_cpu, bool use_ref);
// Null-terminated list of the device's extra buffer types (the device is not used).
OVRA_API ovra_backend_buffer_type_t* ovra_backend_dev_get_extra_bufts(ovra_backend_dev_t device);
// The build's CPU features, ended by a (null, null) pair (the entry is not used).
OVRA_API const struct ovra_cpu_feature* ovra_backend_get_features(ovra_backend_reg_t reg);

#ifdef __cplusplus
}
#endif

// Backends of the audio worker: one compute device plus the CPU, shared by
// both models under a reference count, and the library's folded log output.
#pragma once

#include "ovra-backend.h"
#include "ovra.h"

#include <optional>
#include <string>

struct BackendPair {
    ovra_backend_t main = nullptr;  // the chosen device; the CPU backend itself when that is the CPU
    ovra_backend_t cpu = nullptr;   // CPU backend with the worker's thread count
    bool is_gpu = false;            // main's name is not "CPU"

    // A scheduler over [main, cpu] (just [main] when they are one backend).
    // Ends the process on failure.
    ovra_backend_sched_t new_scheduler(int graph_size) const;
};

// Ends the process, with a line tagged `tag` naming the node, when the scheduler
// has no backend for a node of the graph: a model file whose tensors are of
// types no kernel reads, which computing would otherwise abort on.
void require_schedulable(ovra_backend_sched_t sched, struct ovra_cgraph* graph, const char* tag);

// Device that acquire_backends opens instead of the best one (--device).
extern std::optional<std::string> selected_device;

// Installs the log callback and loads the backend libraries, once per process.
void init_backends_once();

// Library log lines on standard error, a run of identical lines printed once
// and summarised when a different line arrives.
void dedup_log_callback(enum ovra_log_level level, const char* text, void* user_data);

// The shared pair, created on first use; `label` names the model in the log
// line. Ends the process when no backend can be made.
BackendPair acquire_backends(const char* label);
// Drops one reference; the last frees the backends.
void release_backends();

// A backend on the first CPU device running n_threads threads, or null.
ovra_backend_t init_cpu_backend(int n_threads);

// Threads of the CPU backend: half the CPUs the process may run on
// (ovra_cpu_count), at least 1.
int backend_thread_count(int cpus);

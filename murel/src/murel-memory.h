// The interface every sequence memory implements (KV caches, recurrent
// state, hybrids) and the short-lived contexts through which an inference
// context places batches and applies pending updates.
#pragma once

#include "murel.h"
#include "ovra-backend.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class murel_batch_allocr;
struct murel_context;
struct murel_kv_update_env;
struct murel_ubatch;
class murel_state_writer;
class murel_state_reader;

enum murel_memory_status : int32_t {
    MUREL_MEMORY_STATUS_OK = 0,
    MUREL_MEMORY_STATUS_NO_CHANGE = 1,        // an update context with nothing to do
    MUREL_MEMORY_STATUS_PREPARE_FAILED = 2,   // the batch cannot be split or placed
    MUREL_MEMORY_STATUS_COMPUTE_FAILED = 3,   // a computation needed to prepare the step failed

    // The same statuses under the names the composite memories use.
    MUREL_MEMORY_STATUS_SUCCESS = MUREL_MEMORY_STATUS_OK,
    MUREL_MEMORY_STATUS_NO_UPDATE = MUREL_MEMORY_STATUS_NO_CHANGE,
    MUREL_MEMORY_STATUS_FAILED_PREPARE = MUREL_MEMORY_STATUS_PREPARE_FAILED,
    MUREL_MEMORY_STATUS_FAILED_COMPUTE = MUREL_MEMORY_STATUS_COMPUTE_FAILED,
};

// A restored cell's position: the next token of its sequence goes one past
// it, so the largest position is refused as well as a negative one.
inline bool murel_state_pos_valid(murel_pos pos) {
    return pos >= 0 && pos < std::numeric_limits<murel_pos>::max();
}

// The first failure (prepare or compute) wins, s0 before s1; otherwise OK
// unless both have nothing to do.
murel_memory_status murel_memory_status_combine(murel_memory_status s0, murel_memory_status s1);

// One backend buffer for every tensor of a context without data. With
// no_alloc a zero-size placeholder of the buffer type becomes the buffer of
// every tensor, so that nothing allocates them. Throws "failed to allocate
// buffer for <what>" when the buffer cannot be had.
ovra_backend_buffer_t murel_memory_alloc_buffer(ovra_context* ctx, ovra_backend_buffer_type_t buft, bool no_alloc,
                                                const char* what);

// The (tensor context, backend buffer) pairs one memory owns.
class murel_memory_buffers {
public:
    explicit murel_memory_buffers(bool no_alloc) : no_alloc(no_alloc) {}
    ~murel_memory_buffers();
    murel_memory_buffers(const murel_memory_buffers&) = delete;
    murel_memory_buffers& operator=(const murel_memory_buffers&) = delete;

    // Takes ctx over (also when allocation throws), allocates its tensors in
    // buft and zero-fills the buffer so that unwritten cells hold no NaNs.
    ovra_backend_buffer_t alloc(ovra_context* ctx, ovra_backend_buffer_type_t buft, const char* what);

    // Bytes per buffer type; with no_alloc the bytes the tensors would need.
    std::map<ovra_backend_buffer_type_t, size_t> memory_breakdown() const;

    bool get_no_alloc() const { return no_alloc; }
    size_t size() const { return pairs.size(); }
    ovra_backend_buffer_t buffer(size_t i) const { return pairs.at(i).second; }

private:
    const bool no_alloc;
    std::vector<std::pair<ovra_context*, ovra_backend_buffer_t>> pairs;
};

// Restricts a state write or read to sliding-window memories.
#define MUREL_STATE_SEQ_FLAGS_SWA_ONLY 1
typedef uint32_t murel_state_seq_flags;

// false keeps a model layer out of the memory; empty means every layer.
using layer_filter_fn = std::function<bool(int32_t il)>;
// A non-negative result names an earlier layer whose memory this layer reads.
using layer_reuse_fn = std::function<int32_t(int32_t il)>;
// A non-negative result names a layer of another memory whose tensors this layer takes over.
using layer_share_fn = std::function<int32_t(int32_t il)>;

// One step of work on a memory; refers to its memory without owning it and
// is destroyed by its holder before the memory.
struct murel_memory_context_i {
    virtual ~murel_memory_context_i() = default;

    // Moves to the next micro-batch; true while one remains.
    virtual bool next() = 0;
    // Places the current micro-batch (batch context) or runs the pending update.
    virtual bool apply() = 0;
    // The current micro-batch; batch contexts only.
    virtual const murel_ubatch& get_ubatch() const = 0;
    // Fixed when the context was built.
    virtual murel_memory_status get_status() const = 0;
    // What an update that runs graphs (K shifts) needs; attached by the
    // inference context before apply. Memories without such updates ignore it.
    virtual void set_update_env(const murel_kv_update_env& env) { (void)env; }
};

using murel_memory_context_ptr = std::unique_ptr<murel_memory_context_i>;

struct murel_memory_i {
    virtual ~murel_memory_i() = default;

    // Splits the batch into micro-batches of at most n_ubatch tokens and finds
    // a place for each without changing the memory.
    virtual murel_memory_context_ptr init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all) = 0;
    // Describes the memory as if every cell were in use (worst-case graphs).
    virtual murel_memory_context_ptr init_full() = 0;
    // Collects pending internal work (shifts, stream copies).
    virtual murel_memory_context_ptr init_update(murel_context* lctx, bool optimize) = 0;

    // Whether seq_add and seq_div are supported.
    virtual bool get_can_shift() const = 0;

    // Forgets every sequence; with data the buffers are zeroed too.
    virtual void clear(bool data) = 0;

    // Positions are half-open [p0, p1); p0 < 0 means 0 and p1 < 0 no upper end.
    virtual bool seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) = 0;
    virtual void seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos p0, murel_pos p1) = 0;
    virtual void seq_keep(murel_seq_id seq_id) = 0;
    virtual void seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) = 0;
    virtual void seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) = 0;

    // -1 when the sequence holds no position.
    virtual murel_pos seq_pos_min(murel_seq_id seq_id) const = 0;
    virtual murel_pos seq_pos_max(murel_seq_id seq_id) const = 0;

    // Bytes held (or, without allocation, that would be held) per buffer type.
    virtual std::map<ovra_backend_buffer_type_t, size_t> memory_breakdown() const = 0;

    virtual void state_write(murel_state_writer& io, murel_seq_id seq_id = -1, murel_state_seq_flags flags = 0) const = 0;
    // A reading failure is an exception carrying a message.
    virtual void state_read(murel_state_reader& io, murel_seq_id seq_id = -1, murel_state_seq_flags flags = 0) = 0;
};

using murel_memory_ptr = std::unique_ptr<murel_memory_i>;

// Graph inputs and the graph result they live in, as far as the sequence
// memories fill and build them.
#pragma once

#include "ovra.h"

#include <cstdint>
#include <memory>
#include <vector>

struct murel_ubatch;

// A host-side input of a graph, filled before the graph runs.
class llm_graph_input_i {
public:
    virtual ~llm_graph_input_i() = default;
    virtual void set_input(const murel_ubatch* ubatch) = 0;
    virtual bool can_reuse(const murel_ubatch* ubatch) {
        (void)ubatch;
        return false;
    }
};

using llm_graph_input_ptr = std::unique_ptr<llm_graph_input_i>;

// A graph with its tensor context (records only) and its inputs.
class llm_graph_result {
public:
    explicit llm_graph_result(size_t max_nodes);
    ~llm_graph_result();
    llm_graph_result(const llm_graph_result&) = delete;
    llm_graph_result& operator=(const llm_graph_result&) = delete;

    // Drops the inputs and starts a new, empty graph.
    void reset();
    void set_inputs(const murel_ubatch* ubatch);
    llm_graph_input_i* add_input(llm_graph_input_ptr input);

    ovra_context* get_ctx() const { return ctx; }
    ovra_cgraph* get_gf() const { return gf; }

private:
    size_t max_nodes;
    ovra_context* ctx = nullptr;
    ovra_cgraph* gf = nullptr;
    std::vector<llm_graph_input_ptr> inputs;
};

// The attention-mask tensors of a KV attention input.
struct murel_kv_attn_mask {
    ovra_tensor* kq_mask = nullptr;  // (n_kv, n_tokens / n_mstream, 1, n_mstream), F16 or F32
    ovra_tensor* rows = nullptr;     // optional kv rows, I32 (n_kv_rows, n_groups)
    bool use_seq_first_pos = false;  // every token uses the first position of its sequence
};

// Bucket of the relative position x - y for relative attention biases.
int32_t murel_relative_position_bucket(int32_t x, int32_t y, uint32_t n_buckets, bool bidirectional);

// The graph result that sequence memories build their update graphs into.
#include "murel-graph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

llm_graph_result::llm_graph_result(size_t max_nodes) : max_nodes(max_nodes) { reset(); }

llm_graph_result::~llm_graph_result() {
    inputs.clear();
    if (ctx) ovra_free(ctx);
}

void llm_graph_result::reset() {
    inputs.clear();
    if (ctx) ovra_free(ctx);
    ctx = nullptr;
    gf = nullptr;
    ovra_init_params params = {ovra_tensor_overhead() * max_nodes + ovra_graph_overhead_custom(max_nodes, false),
                               nullptr, true};
    ctx = ovra_init(params);
    if (!ctx) throw std::runtime_error("failed to create ovra context for the graph result");
    gf = ovra_new_graph_custom(ctx, max_nodes, false);
}

void llm_graph_result::set_inputs(const murel_ubatch* ubatch) {
    for (auto& in : inputs) in->set_input(ubatch);
}

llm_graph_input_i* llm_graph_result::add_input(llm_graph_input_ptr input) {
    inputs.push_back(std::move(input));
    return inputs.back().get();
}

int32_t murel_relative_position_bucket(int32_t x, int32_t y, uint32_t n_buckets, bool bidirectional) {
    if (bidirectional) n_buckets /= 2;
    const int32_t max_exact = int32_t(n_buckets / 2);
    const int32_t r = x - y;
    int32_t bucket = bidirectional && r > 0 ? int32_t(n_buckets) : 0;
    const int32_t d = bidirectional ? std::abs(r) : -std::min(r, 0);
    if (d < max_exact) return bucket + d;
    if (max_exact == 0) return bucket;  // fewer than two buckets: no logarithmic range
    const float lg = std::log(float(d) / float(max_exact));
    const int32_t large = int32_t(std::floor(float(max_exact) + lg * float(int32_t(n_buckets) - max_exact) /
                                                                    float(std::log(128.0 / double(max_exact)))));
    return bucket + std::min(int32_t(n_buckets) - 1, large);
}

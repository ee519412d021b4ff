// Copy of the captured layer inputs into the device buffer a draft context reads.
#include "murel-graph-context.h"

// Each token's row goes to the buffer row named by its batch index, so micro-batches of one batch
// fill different rows of the same buffer.
void llm_graph_context::build_layer_inp_dev_copy() const {
    if (!cparams.embeddings_layer_inp_dev || layer_inp_dev == nullptr) return;
    auto inp = std::make_unique<llm_graph_input_batch_idxs>();
    inp->idxs = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I64, n_tokens);
    ovra_set_input(inp->idxs);
    const size_t es = ovra_element_size(layer_inp_dev);
    // Counts captured layers, not layer numbers: capturing layers 2 and 7 fills blocks 0 and 1.
    int64_t col = 0;
    for (size_t il = 0; il < cparams.embeddings_layer_inp.size(); ++il) {
        if (!cparams.embeddings_layer_inp[il]) continue;
        ovra_tensor* src = il < res->t_layer_inp.size() ? res->t_layer_inp[il] : nullptr;
        if (!(src != nullptr)) OVRA_ABORT("src != nullptr && \"layer input tensor is null\"");
        if (!(src->ne[0] == n_embd)) OVRA_ABORT("src->ne[0] == n_embd");
        // one block of n_embd columns per captured layer, in layer order
        ovra_tensor* dst = ovra_view_2d(ctx0, layer_inp_dev, n_embd, layer_inp_dev->ne[1], layer_inp_dev->nb[1],
                                        size_t(col * n_embd) * es);
        ovra_tensor* rows = ovra_view_2d(ctx0, src, n_embd, n_tokens, src->nb[1], 0);
        ovra_build_forward_expand(gf, ovra_set_rows(ctx0, dst, rows, inp->idxs));
        col += 1;
    }
    // The buffer must be exactly as wide as the captured layers together, for example 3 * 4096 =
    // 12288. A mismatch would leave columns unwritten or run past a row.
    if (!(col * n_embd == layer_inp_dev->ne[0])) OVRA_ABORT("col*n_embd == layer_inp_dev->ne[0]");
    res->add_input(std::move(inp));
}

// The clip stub. Its operations fail with an error rather than ending the
// process: a model file never takes the program down, so a "clip" file is
// refused like any other model that cannot be loaded.
#include "clip.h"

#include <stdexcept>

void murel_model_clip::load_arch_hparams(murel_model_loader&) {
    throw std::runtime_error("CLIP is a quant-only stub; load_arch_hparams should not be called");
}

void murel_model_clip::load_arch_tensors(murel_model_loader&) {
    throw std::runtime_error("CLIP is a quant-only stub; load_arch_tensors should not be called");
}

void murel_model_clip::build_arch_graph(const llm_graph_params&) const {
    throw std::runtime_error("CLIP has no inference graph via murel_model dispatch; runtime lives in tools/visra");
}

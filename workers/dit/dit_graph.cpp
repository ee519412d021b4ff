// The generation graph around the backbone and one model evaluation.
#include <new>
#include <cmath>

#include "dit_model.h"

#include "ovra-platform.h"
#include "fatal.h"
#include "ovra-alloc.h"

namespace {

// Lays out the generation network as a graph and runs it for one time value at a time. evaluate
// derives the row counts from its input vectors, calls build_graph when a count differs from the
// cached graph's, fills the input tensors, computes and copies the result to the host. Both
// methods rely on one token order: prompt rows, lyric rows, one null-vocal token, one time token,
// then the audio frames. The graph, its input tensors and the scheduler's allocation are shared
// members, so evaluations on one object must not overlap.
const int k_graph_tensors = 4096;
const int k_graph_nodes = 8192;
// Floats per audio frame, the same for the moving input, the static input and the result.
const int64_t k_latent = 128;

ovra_tensor* affine(ovra_context* ctx, ovra_tensor* w, ovra_tensor* x, ovra_tensor* b) {
    return ovra_add(ctx, ovra_mul_mat(ctx, w, x), b);
}

}  // namespace

// Replaces the cached graph with one for a prompt rows, b lyric rows and F frames. The old
// allocation is reset and the old context freed first, because that context lives inside
// graph_mem, which is reused below.
void DiT::build_graph(int32_t a, int32_t b, int32_t F) {
    if (graph_ctx) {
        ovra_backend_sched_reset(sched);
        ovra_free(graph_ctx);
        graph_ctx = nullptr;
        graph = nullptr;
    }
    // No valid frame count equals -1, so if the build throws further down, the next evaluate
    // cannot mistake the old sizes for a usable graph.
    graph_frames = -1;
    graph_mem.resize(ovra_tensor_overhead() * k_graph_tensors + ovra_graph_overhead_custom(k_graph_nodes, false));
    // The final true keeps tensor data out of this context: graph_mem holds only descriptors and
    // the graph, and the scheduler provides the data buffers.
    ovra_init_params params = {graph_mem.size(), graph_mem.data(), true};
    ovra_context* ctx = ovra_init(params);
    if (!ctx) throw std::bad_alloc();  // logged with its size
    // The 2 counts the null-vocal and time tokens. With a = 10, b = 20 and F = 100, N is 132.
    const int64_t N = (int64_t)a + b + 2 + F;
    const int64_t n_t = t_embed_mlp0_weight->ne[0];

    x_target = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, k_latent, F);
    x_static = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, k_latent, F);
    in_frame_mask = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, F);
    in_code_positions = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, F);
    in_codes = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, F);
    in_prompt = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, prompt.hidden_size, a);
    in_lyric = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, lyric.hidden_size, b);
    time_features = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, n_t, 1);
    pos_forward = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, N);
    pos_backward = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, N);
    for (ovra_tensor* t : {x_target, x_static, in_frame_mask, in_code_positions, in_codes, in_prompt, in_lyric,
                           time_features, pos_forward, pos_backward})
        ovra_set_input(t);

    ovra_tensor* tgt = affine(ctx, target_proj_weight, x_target, target_proj_bias);
    ovra_tensor* st = affine(ctx, src_proj_weight, x_static, src_proj_bias);
    // Joining along dimension 0 widens each frame's row with its looked-up embeddings; the number
    // of frames stays F.
    st = ovra_concat(ctx, st, ovra_get_rows(ctx, mask_embed, in_frame_mask), 0);
    st = ovra_concat(ctx, st, ovra_get_rows(ctx, time_embed, in_code_positions), 0);
    // Two products summed under a single bias equal one matrix applied to tgt and st joined
    // together, without building the joined tensor.
    ovra_tensor* fr = ovra_add(ctx, ovra_add(ctx, ovra_mul_mat(ctx, proj_in_target, tgt),
                                             ovra_mul_mat(ctx, proj_in_static, st)),
                               proj_in_bias);
    fr = ovra_add(ctx, fr, ovra_mul_mat(ctx, token_proj, ovra_get_rows(ctx, token_embed, in_codes)));

    const int64_t d = backbone.hidden_size;
    ovra_tensor* pr = affine(ctx, prompt_proj_weight, in_prompt, prompt_proj_bias);
    ovra_tensor* ly = affine(ctx, lyric_proj_weight, in_lyric, lyric_proj_bias);
    ovra_tensor* nv = ovra_reshape_2d(ctx, null_vocal, d, 1);
    ovra_tensor* te = ovra_silu(ctx, affine(ctx, t_embed_mlp0_weight, time_features, t_embed_mlp0_bias));
    te = affine(ctx, t_embed_mlp2_weight, te, t_embed_mlp2_bias);

    // Dimension 1 is the token axis. This order must agree with the prefix length below, since the
    // frames are found again purely by position.
    ovra_tensor* seq = ovra_concat(ctx, pr, ly, 1);
    seq = ovra_concat(ctx, seq, nv, 1);
    seq = ovra_concat(ctx, seq, te, 1);
    seq = ovra_concat(ctx, seq, fr, 1);

    const int64_t prefix = (int64_t)a + b + 2;
    ovra_tensor* out = build_stack(ctx, backbone, seq, pos_forward, nullptr, pos_backward, false, prefix);
    // Cuts the prefix tokens off before the output projections; with a = 10 and b = 20 the frames
    // start at row 32.
    ovra_tensor* y = ovra_cont(ctx, ovra_view_2d(ctx, out, d, F, out->nb[1], (size_t)prefix * out->nb[1]));
    y = affine(ctx, proj_out_weight, y, proj_out_bias);
    graph_out = affine(ctx, flow_head_weight, y, flow_head_bias);
    ovra_set_output(graph_out);

    graph = ovra_new_graph_custom(ctx, k_graph_nodes, false);
    ovra_build_forward_expand(graph, graph_out);
    graph_ctx = ctx;
    require_schedulable(sched, graph, "[DiT]");
    // Past the check above, only the graph's buffers can be missing: memory ran out.
    if (!ovra_backend_sched_alloc_graph(sched, graph))
        dit_fatal("[DiT] out of memory for the buffers of the graph of %d tokens\n"
                  "[DiT] FATAL: graph allocation failed for %d tokens\n",
                  (int)N, (int)N);

    // The sizes are recorded only once allocation has succeeded, so a match in evaluate means the
    // graph is ready to compute.
    graph_prompt_rows = a;
    graph_lyric_rows = b;
    graph_frames = F;
    ++graph_builds;
    ovra_plat_log_printf("[DiT] graph: %d nodes for %d text + 2 + %d audio tokens\n", ovra_graph_n_nodes(graph), a + b, F);
}

// Both x and out must hold inputs.frames * 128 floats; unlike the vectors in inputs, their sizes
// cannot be checked here.
void DiT::evaluate(const DitStepInputs& inputs, const float* x, float t, float* out) {
    // The division drops a remainder, which the size comparison below catches: 2500 floats at a
    // width of 1024 give a = 2, but 2 * 1024 is not 2500.
    const int32_t a = (int32_t)(inputs.prompt_encoding.size() / (size_t)prompt.hidden_size);
    const int32_t b = (int32_t)(inputs.lyric_encoding.size() / (size_t)lyric.hidden_size);
    const int32_t F = inputs.frames;
    // The inputs are written whole from these vectors.
    if (a < 1 || b < 1 || F < 1 || inputs.prompt_encoding.size() != (size_t)a * prompt.hidden_size ||
        inputs.lyric_encoding.size() != (size_t)b * lyric.hidden_size ||
        inputs.static_latents.size() != (size_t)F * k_latent || inputs.frame_mask.size() != (size_t)F ||
        inputs.code_positions.size() != (size_t)F || inputs.codes.size() != (size_t)F)
        dit_fatal("[DiT] FATAL: evaluation needs prompt, lyric and frame inputs of matching sizes "
                  "(%d prompt rows, %d lyric rows, %d frames)\n", a, b, F);
    if (F != graph_frames || a != graph_prompt_rows || b != graph_lyric_rows) build_graph(a, b, F);

    const int64_t n_t = t_embed_mlp0_weight->ne[0];
    const int64_t half = n_t / 2;
    // Starts zeroed, so with an odd n_t the last feature stays 0, as the loop fills just 2 * half
    // entries.
    std::vector<float> features((size_t)n_t);
    const float ln = std::log(10000.0f);
    // Cosines fill the first half and sines the second, at frequencies falling geometrically from
    // 1. With half = 128, k = 64 gives m = 0.01.
    for (int64_t k = 0; k < half; ++k) {
        const float m = std::exp(((float)k * -ln) / (float)half);
        features[(size_t)k] = std::cos(m * t);
        features[(size_t)(half + k)] = std::sin(m * t);
    }
    const int64_t N = (int64_t)a + b + 2 + F;
    std::vector<int32_t> fwd((size_t)N), bwd((size_t)N);
    // bwd is its own inverse: for N = 5 it is 4, 3, 2, 1, 0, and applying it twice restores the
    // order. build_stack uses it both to reverse and to restore.
    for (int64_t i = 0; i < N; ++i) {
        fwd[(size_t)i] = (int32_t)i;
        bwd[(size_t)i] = (int32_t)(N - 1 - i);
    }

    // All inputs are written on each call, also when the graph is reused, so no value depends on
    // what an earlier evaluation left in the buffers.
    ovra_backend_tensor_set(x_target, x, 0, (size_t)F * k_latent * sizeof(float));
    ovra_backend_tensor_set(x_static, inputs.static_latents.data(), 0, inputs.static_latents.size() * sizeof(float));
    ovra_backend_tensor_set(in_frame_mask, inputs.frame_mask.data(), 0, (size_t)F * sizeof(int32_t));
    ovra_backend_tensor_set(in_code_positions, inputs.code_positions.data(), 0, (size_t)F * sizeof(int32_t));
    ovra_backend_tensor_set(in_codes, inputs.codes.data(), 0, (size_t)F * sizeof(int32_t));
    ovra_backend_tensor_set(in_prompt, inputs.prompt_encoding.data(), 0, inputs.prompt_encoding.size() * sizeof(float));
    ovra_backend_tensor_set(in_lyric, inputs.lyric_encoding.data(), 0, inputs.lyric_encoding.size() * sizeof(float));
    ovra_backend_tensor_set(time_features, features.data(), 0, features.size() * sizeof(float));
    ovra_backend_tensor_set(pos_forward, fwd.data(), 0, fwd.size() * sizeof(int32_t));
    ovra_backend_tensor_set(pos_backward, bwd.data(), 0, bwd.size() * sizeof(int32_t));

    const enum ovra_status status = ovra_backend_sched_graph_compute(sched, graph);
    if (status == OVRA_STATUS_ALLOC_FAILED)
        dit_fatal("[DiT] out of memory while computing the graph of %d tokens\n"
                  "[DiT] FATAL: graph computation failed for %d tokens (status %d)\n",
                  (int)N, (int)N, (int)status);
    if (status != OVRA_EXIT_SUCCESS)
        dit_fatal("[DiT] FATAL: graph computation failed for %d tokens (status %d)\n", (int)N, (int)status);
    ovra_backend_tensor_get(graph_out, out, 0, (size_t)F * k_latent * sizeof(float));
}

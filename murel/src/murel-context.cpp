/*
 * Turns caller batches into computed graphs and hands the results back. Construction resolves the
 * parameters, opens the backends, then reserves output space, memory and scheduler buffers. A
 * decode checks the batch, lets the memory cut it into micro-batches, builds or reuses a graph for
 * each, and queues asynchronous copies of the results into one shared host buffer, which hold
 * valid data only after synchronize(). The rows arrive in computation order; decode notes the
 * permutation and the getters undo it on first access. Setters that change the graph's shape raise
 * sched_need_reserve, and the next decode or encode then reserves again before computing.
 */
#include "murel-context.h"

#include "murel-impl.h"
#include "ovra-alloc.h"
#include "murel-kv-cache.h"
#include "murel-kv-cache-dsv4.h"
#include "murel-moe-cache.h"
#include "murel-model.h"
#include "murel-sampler.h"
#include "murel-vocab.h"
#include "models/dflash.h"
#include "models/gemma.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>

namespace {

// Copies n_rows embedding rows of t into rows of `stride` floats at dst. The
// reserved rows are n_embd_out wide, while a model whose next-token state is
// wider than its hidden state (the streams of the hyper-connected models)
// ends its graph in rows of the model width: those go one to a row, the rest
// of each row zeroed. A graph row at least as wide fills the rows as one block.
void copy_embd_rows(ovra_backend_t b, ovra_tensor* t, float* dst, size_t stride, size_t n_rows) {
    const size_t width = size_t(t->ne[0]);
    if (width >= stride) {
        ovra_backend_tensor_get_async(b, t, dst, 0, n_rows * stride * sizeof(float));
        return;
    }
    for (size_t r = 0; r < n_rows; ++r) {
        // The tail is zeroed before the copy is queued, and the copy writes just the first `width`
        // floats of the row, so a late completion cannot disturb the zeros. With stride 8 and
        // width 6, floats 6 and 7 of each row become 0. The source row is found through nb[1], the
        // graph's own row stride.
        std::fill(dst + r * stride + width, dst + (r + 1) * stride, 0.0f);
        ovra_backend_tensor_get_async(b, t, dst + r * stride, r * t->nb[1], width * sizeof(float));
    }
}

// Width of one pooled row: the graph's own, up to the reserved width.
size_t pooled_width(const ovra_tensor* t, size_t n_embd_out) { return std::min(n_embd_out, size_t(t->ne[0])); }

// An architecture not listed here gets false. resolve_params consults the answer only when
// n_rs_seq is still above 0 after its own support check, so listing an architecture has no effect
// for a context without recurrent rollback.
bool arch_rs_replay(int32_t arch) {
    switch (arch) {
        case LLM_ARCH_QWEN35:
        case LLM_ARCH_QWEN35MOE:
        case LLM_ARCH_CLOVER_MOE:
        case LLM_ARCH_QWEN4EXP:
        case LLM_ARCH_BAILINGMOE3:
        case LLM_ARCH_KIMI_K3:
        case LLM_ARCH_KIMI_K31:
        case LLM_ARCH_RAON1:
        case LLM_ARCH_GLM5_NEXT:
            return true;
        default:
            return false;
    }
}

// Scales of 1 or less give exactly 1, above that the value grows with the logarithm of s. For s =
// 4 and m = 1 it is 0.1 * 1.386 + 1 = 1.139.
float get_mscale(float s, float m) { return s <= 1.0f ? 1.0f : 0.1f * m * std::log(s) + 1.0f; }

// The value -1, which resolve_params treats as automatic, is reported through the default branch.
const char* flash_attn_name(int32_t t) {
    switch (t) {
        case 0: return "disabled";
        case 1: return "enabled";
        default: return "auto";
    }
}

// The draft's decoder reads the target's token table and head where it has
// none of its own; both must have the draft's width, the head the map's rows.
void check_eagle3_target(const murel_model& draft, const murel_model& target) {
    const int64_t n = draft.hparams.n_embd;
    if (!draft.tok_embd && (!target.tok_embd || target.tok_embd->ne[0] != n)) {
        throw std::runtime_error(murel_format("EAGLE3 decoder requires token embeddings of width %lld (own or from "
                                              "target model)", (long long)n));
    }
    if (!draft.output) {
        if (!target.output || target.output->ne[0] != n) {
            throw std::runtime_error(murel_format("EAGLE3 decoder requires an output projection of width %lld (own or "
                                                  "from target model)", (long long)n));
        }
        // The target head is known to be non-null here because the test above has thrown
        // otherwise. The map is checked only when the head is borrowed: a draft with its own
        // output projection skips this whole block.
        if (draft.d2t && draft.d2t->ne[0] != target.output->ne[1]) {
            throw std::runtime_error(murel_format("EAGLE3 d2t maps %lld draft tokens, the target head has %lld rows",
                                                  (long long)draft.d2t->ne[0], (long long)target.output->ne[1]));
        }
    }
}

constexpr double MiB = 1024.0 * 1024.0;

}  // namespace

// ---- parameters ----

void murel_context::resolve_params(const murel_context_params& params) {
    // The order of the steps matters, since later values are derived from earlier ones: the batch
    // size needs causal_attn, the output limits need the batch size, and the samplers need the
    // per-sequence output limit. The context size is rounded after the batch size has been cut to
    // it. Requests the context cannot honour throw, while a few optional features are switched off
    // or adjusted with a log line.
    const murel_hparams& hp = model.hparams;
    const char* fn = "murel_context";

    // A request for 0 sequences counts as 1. The upper bound protects the fixed arrays that are
    // indexed by sequence id, such as pos_min in decode(), which has MUREL_MAX_SEQ slots.
    cparams.n_seq_max = std::max(1u, params.n_seq_max);
    if (cparams.n_seq_max > MUREL_MAX_SEQ) throw std::runtime_error(murel_format("n_seq_max must be <= %d", MUREL_MAX_SEQ));

    cparams.n_rs_seq = params.n_rs_seq;
    if (cparams.n_rs_seq > 0 && (!llm_arch_supports_rs_rollback(model.arch) || !hp.causal_attn)) {
        MUREL_LOG_DEBUG("%s: n_rs_seq=%u requested but model does not support recurrent partial rollback; clamping to 0\n",
                        fn, cparams.n_rs_seq);
        cparams.n_rs_seq = 0;
    }
    // Computed after the clamp above, so a context whose rollback request was dropped does not
    // replay either.
    cparams.rs_replay = cparams.n_rs_seq > 0 && arch_rs_replay(model.arch);

    cparams.n_threads = params.n_threads;
    cparams.n_threads_batch = params.n_threads_batch;
    // The CPU thread pool counts its threads in 16 bits.
    if (cparams.n_threads > 0xFFFF || cparams.n_threads_batch > 0xFFFF) {
        throw std::runtime_error(murel_format("n_threads and n_threads_batch must be <= %d (got %d and %d)", 0xFFFF,
                                              cparams.n_threads, cparams.n_threads_batch));
    }
    // The sentinels differ by field. For the yarn values a negative number means "take the
    // model's", so an explicit 0 is kept; for the context size and the rope frequencies further
    // down it is 0 that selects the model's value. yarn_ext_factor can still be negative after
    // this line when the model has none, and is settled once the scaling type is known.
    cparams.yarn_ext_factor = params.yarn_ext_factor >= 0.0f ? params.yarn_ext_factor : hp.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor >= 0.0f ? params.yarn_attn_factor : hp.yarn_attn_factor;
    cparams.yarn_beta_fast = params.yarn_beta_fast >= 0.0f ? params.yarn_beta_fast : hp.yarn_beta_fast;
    cparams.yarn_beta_slow = params.yarn_beta_slow >= 0.0f ? params.yarn_beta_slow : hp.yarn_beta_slow;
    cparams.embeddings = params.embeddings;
    cparams.embeddings_nextn = false;
    cparams.embeddings_nextn_masked = false;
    cparams.offload_kqv = params.offload_kqv;
    cparams.no_perf = params.no_perf;
    // There is one flag and one host view for each index from 0 to n_layer() inclusive. The two
    // vectors must keep the same length, because output_reserve() and capture_layer_inputs() walk
    // them with a common index.
    cparams.embeddings_layer_inp.assign(size_t(hp.n_layer()) + 1, false);
    embd_layer_inp.assign(size_t(hp.n_layer()) + 1, {});
    cparams.embeddings_layer_inp_dev = false;
    cparams.embeddings_nextn_dev = false;
    cparams.ctx_state_src = nullptr;
    cparams.ctx_type = params.ctx_type;
    cparams.rope_scaling_type = params.rope_scaling_type;
    cparams.pooling_type = params.pooling_type;

    cparams.n_ctx = params.n_ctx == 0 ? hp.n_ctx_train : params.n_ctx;
    cparams.rope_freq_base = params.rope_freq_base == 0.0f ? hp.rope_freq_base_train : params.rope_freq_base;
    cparams.rope_freq_scale = params.rope_freq_scale == 0.0f ? hp.rope_freq_scale_train : params.rope_freq_scale;
    // The first non-zero value wins: the caller's, then the model's original context, then its
    // training context.
    cparams.n_ctx_orig_yarn = params.yarn_orig_ctx != 0 ? params.yarn_orig_ctx
                              : hp.n_ctx_orig_yarn != 0 ? hp.n_ctx_orig_yarn
                                                        : hp.n_ctx_train;
    cparams.cb_eval = params.cb_eval;
    cparams.cb_eval_user_data = params.cb_eval_user_data;

    cparams.ctx_other = nullptr;
    if (model.arch == LLM_ARCH_GEMMA4_ASSISTANT) {
        if (!params.ctx_other) {
            throw std::runtime_error(
                "Gemma4Assistant requires ctx_other to be set (this warning is normal during memory fitting)");
        }
        cparams.ctx_other = params.ctx_other;
    } else if (model.arch == LLM_ARCH_EAGLE3 || model.arch == LLM_ARCH_DFLASH) {
        // A draft lacking either table must be given another context. With both tables of its own,
        // EAGLE3 leaves ctx_other null even if the caller passed one, while DFLASH keeps whatever
        // was passed, null included, because it can also read layer inputs from it.
        if (!model.tok_embd || !model.output) {
            if (!params.ctx_other) {
                throw std::runtime_error(model.arch_name() +
                                         " requires ctx_other to be set (this warning is normal during memory fitting)");
            }
            cparams.ctx_other = params.ctx_other;
            if (model.arch == LLM_ARCH_EAGLE3) check_eagle3_target(model, params.ctx_other->get_model());
        } else if (model.arch == LLM_ARCH_DFLASH) {
            cparams.ctx_other = params.ctx_other;
        }
    }
    // These are plain pointers into the other context, its model and its memory. Nothing here
    // takes ownership, so the other context has to outlive this one.
    if (cparams.ctx_other) {
        cparams.ctx_other_model = &cparams.ctx_other->get_model();
        cparams.ctx_other_memory = cparams.ctx_other->get_memory();
    }
    // Dereferencing ctx_other_model relies on the Gemma4Assistant branch above, which has already
    // thrown when no other context was given. The DFLASH check below tests the pointer first
    // because there the other context is optional.
    if (const auto* assistant = dynamic_cast<const murel_model_gemma4_assistant*>(&model)) {
        const std::string why = assistant->check_target(*cparams.ctx_other_model);
        if (!why.empty()) throw std::runtime_error(why);
    }
    if (const auto* draft = dynamic_cast<const murel_model_dflash*>(&model)) {
        // Taps and tables the draft reads from its target are checked once, here.
        if (cparams.ctx_other_model) {
            const std::string why = draft->check_target(*cparams.ctx_other_model);
            if (!why.empty()) throw std::runtime_error(why);
        }
    }

    // The scaling type has to be final before the two lines after it. Type 0 forces a frequency
    // scale of 1 even if the caller or the model asked for another, and a yarn_ext_factor that is
    // still negative becomes 1 for type 2 and 0 for the rest.
    if (cparams.rope_scaling_type == -1) cparams.rope_scaling_type = hp.rope_scaling_type_train;
    if (cparams.rope_scaling_type == 0) cparams.rope_freq_scale = 1.0f;
    if (cparams.yarn_ext_factor < 0.0f) cparams.yarn_ext_factor = cparams.rope_scaling_type == 2 ? 1.0f : 0.0f;

    // When the extension factor is non-zero, the attention factor chosen earlier is replaced by
    // one computed from the frequency scale. Take a scale of 0.25, so factor = 4. With
    // rope_yarn_log_mul at 0, get_mscale gives 1.139 and the final division by 1.139 brings it
    // back to 1. With rope_yarn_log_mul at 1 the ratio is 1, and the division leaves about 0.878.
    if (cparams.yarn_ext_factor != 0.0f) {
        const float factor = 1.0f / cparams.rope_freq_scale;
        if (hp.rope_yarn_log_mul == 0.0f) {
            cparams.yarn_attn_factor = get_mscale(factor, 1.0f);
        } else {
            float mscale = 1.0f;
            if (model.arch == LLM_ARCH_DEEPSEEK2 && hp.rope_yarn_log_mul != 1.0f) mscale = hp.rope_yarn_log_mul;
            cparams.yarn_attn_factor = get_mscale(factor, mscale) / get_mscale(factor, hp.rope_yarn_log_mul);
            MUREL_LOG_WARN("%s: setting new yarn_attn_factor = %.4f (mscale == %.1f, mscale_all_dim = %.1f)\n", fn,
                           double(cparams.yarn_attn_factor), double(mscale), double(hp.rope_yarn_log_mul));
        }
        cparams.yarn_attn_factor *= 1.0f / (1.0f + 0.1f * std::log(factor));
    }
    // Applied in every case, also when the block above was skipped, so the model's own factor
    // multiplies both a caller's value and a computed one.
    cparams.yarn_attn_factor *= hp.rope_attn_factor;

    // Both the caller and the model may answer -1 for "unspecified"; if both do, the result is 0,
    // which the output code treats as one row per output token rather than one per sequence.
    if (cparams.pooling_type == -1) cparams.pooling_type = hp.pooling_type == -1 ? 0 : hp.pooling_type;
    cparams.causal_attn = params.attention_type == -1 ? hp.causal_attn : params.attention_type == 0;
    // The automatic setting (-1) starts with flash_attn on and auto_fa set. The value is
    // provisional until sched_reserve_impl() has built a test graph with the operation in it and
    // seen where the scheduler places it.
    cparams.flash_attn = params.flash_attn_type != 0;
    cparams.auto_fa = params.flash_attn_type == -1;
    // This architecture works on the other context's KV cache, so it has to use the same attention
    // path. The other context has finished its own automatic choice by now, hence auto_fa is
    // cleared and no test graph is built for it here.
    if (model.arch == LLM_ARCH_GEMMA4_ASSISTANT) {
        const bool other = cparams.ctx_other->get_cparams().flash_attn;
        if (params.flash_attn_type != -1 && cparams.flash_attn != other) {
            MUREL_LOG_WARN("%s: flash_attn = %d does not match the context the KV cache is shared with, using %d\n", fn,
                           cparams.flash_attn, other);
        }
        cparams.flash_attn = other;
        cparams.auto_fa = false;
    }

    // The fused operations start enabled because resolve_fused_op() can test only an operation the
    // graph actually contains; the test can switch a flag off but does not turn one on. The top-k
    // mask is tested only for models with an indexer_top_k above 0.
    cparams.fused_hc_pre = cparams.fused_hc_comb = cparams.fused_hc_post = true;
    cparams.auto_fused_hc = true;
    cparams.fused_top_k_mask = true;
    cparams.auto_fused_top_k_mask = hp.indexer_top_k > 0;

    // For causal attention the batch is limited by the context size as requested, before that is
    // rounded up to a multiple of 256. With n_ctx = 1000 and n_batch = 2048 the batch becomes
    // 1000, although n_ctx ends as 1024. A micro-batch size of 0 means the full batch, and a
    // micro-batch is cut to at most n_batch.
    cparams.n_batch = cparams.causal_attn ? std::min(cparams.n_ctx, params.n_batch) : params.n_batch;
    cparams.n_ubatch = std::min(cparams.n_batch, params.n_ubatch == 0 ? params.n_batch : params.n_ubatch);
    // Models with an encoder get room for an output on every batch token whatever the caller asked
    // for. The per-sequence limit is then cut to this total, and set_sampler(), graph_max_nodes()
    // and the output check in decode() all depend on it.
    cparams.n_outputs_max = (params.n_outputs_max == 0 || murel_model_has_encoder(&model)) ? cparams.n_batch
                                                                                        : params.n_outputs_max;
    cparams.n_outputs_max_per_seq = params.n_outputs_max_per_seq == 0
                                        ? cparams.n_outputs_max
                                        : std::min(cparams.n_outputs_max, params.n_outputs_max_per_seq);

    // Every context reserves one output row per sequence up front.
    if (cparams.n_seq_max > cparams.n_outputs_max) {
        throw std::runtime_error(murel_format("n_seq_max (%u) must not exceed n_outputs_max (%u)", cparams.n_seq_max,
                                              cparams.n_outputs_max));
    }

    if (params.samplers && params.n_samplers > 0) {
        // All are checked before any is initialised: a chain's backend part is set up only once.
        for (size_t i = 0; i < params.n_samplers; ++i) {
            if (!murel_sampler_chain_get(params.samplers[i].sampler, -1)) {
                throw std::runtime_error("the backend samplers must be of type murel_sampler_chain");
            }
        }
        // Attaching must wait until n_outputs_max_per_seq is final, because set_sampler() passes
        // it to the chain's backend set-up. A refusal is not an error: the sequence then has no
        // sampler in the graph and its logits are copied out as usual.
        for (size_t i = 0; i < params.n_samplers; ++i) {
            const murel_sampler_seq_config& sc = params.samplers[i];
            if (set_sampler(sc.seq_id, sc.sampler)) {
                MUREL_LOG_INFO("%s: setting backend sampler for seq_id %d (n = %d)\n", fn, sc.seq_id,
                               murel_sampler_chain_n(sc.sampler));
            }
        }
    }

    cparams.op_offload = params.op_offload;
    cparams.kv_unified = params.kv_unified;
    if (model.arch == LLM_ARCH_HY_V4_FLASH && !cparams.kv_unified && cparams.n_seq_max > 1) {
        MUREL_LOG_WARN("%s: %s needs a unified KV cache, the sequences share n_ctx\n", fn, model.arch_name().c_str());
        cparams.kv_unified = true;
    }
    cparams.moe_cache_size = params.moe_cache_size;
    cparams.moe_cache_cpu_share = params.moe_cache_cpu_share;

    // kv_rows stays off until sched_reserve_impl() has tested it, since it builds on the outcome
    // of the flash attention test.
    cparams.kv_rows = false;
    // t5's bucket bias keeps its attention off the flash path, which the K/V-row form needs.
    cparams.auto_kv_rows = cparams.kv_unified && model.arch != LLM_ARCH_T5;
    // The mere presence of this variable counts, so even a value of 0 disables the feature. The
    // graph-reuse and random-routing variables below are parsed as numbers instead, and there 0
    // means off.
    if (std::getenv("MUREL_KV_ROWS_DISABLE")) {
        cparams.auto_kv_rows = false;
        MUREL_LOG_INFO("%s: MUREL_KV_ROWS_DISABLE set, disabling kv_rows\n", fn);
    }
    cparams.pipeline_parallel = false;

    if (const char* v = std::getenv("MUREL_GRAPH_REUSE_DISABLE")) graph_reuse_disable = std::atoi(v) != 0;
    if (graph_reuse_disable) MUREL_LOG_WARN("%s: graph reuse disabled\n", fn);
    const char* rr = std::getenv("MUREL_MOE_RANDOM_ROUTING");
    cparams.moe_random_routing = rr && std::atoi(rr) != 0;
    if (cparams.moe_random_routing && hp.n_expert > 0) {
        MUREL_LOG_WARN("%s: MoE random routing enabled - the output is not valid, use for benchmarks only\n", fn);
    }

    // Rounded in 64 bits: a size near the top of the range would wrap to 0.
    const uint64_t n_ctx_rounded = (uint64_t(cparams.n_ctx) + 255) / 256 * 256;
    if (n_ctx_rounded > UINT32_MAX) throw std::runtime_error(murel_format("n_ctx = %u is too large", cparams.n_ctx));
    // The size goes up to the next multiple of 256: 1000 becomes (1000 + 255) / 256 * 256 = 1024,
    // and 1024 stays as it is.
    cparams.n_ctx = uint32_t(n_ctx_rounded);
    if (cparams.kv_unified) {
        cparams.n_ctx_seq = cparams.n_ctx;
    } else {
        // Rounded down: a per-sequence share below 256 cells is refused.
        cparams.n_ctx_seq = cparams.n_ctx / cparams.n_seq_max / 256 * 256;
        if (cparams.n_ctx_seq == 0) throw std::runtime_error("n_ctx_seq == 0");
        // The total is lowered to exactly the sum of the shares. With n_ctx = 4096 and 3
        // sequences, 4096 / 3 = 1365 is cut to 1280 per sequence, and n_ctx becomes 3840.
        if (cparams.n_ctx != cparams.n_ctx_seq * cparams.n_seq_max) {
            cparams.n_ctx = cparams.n_ctx_seq * cparams.n_seq_max;
            MUREL_LOG_WARN("%s: n_ctx is not divisible by n_seq_max into multiples of 256 - rounding down to %u\n", fn,
                           cparams.n_ctx);
        }
    }

    MUREL_LOG_INFO("%s: n_seq_max             = %u\n", fn, cparams.n_seq_max);
    MUREL_LOG_INFO("%s: n_ctx                 = %u\n", fn, cparams.n_ctx);
    MUREL_LOG_INFO("%s: n_ctx_seq             = %u\n", fn, cparams.n_ctx_seq);
    MUREL_LOG_INFO("%s: n_batch               = %u\n", fn, cparams.n_batch);
    MUREL_LOG_INFO("%s: n_ubatch              = %u\n", fn, cparams.n_ubatch);
    MUREL_LOG_INFO("%s: causal_attn           = %d\n", fn, cparams.causal_attn);
    // The requested setting is printed rather than cparams.flash_attn, which for "auto" has not
    // been decided yet.
    MUREL_LOG_INFO("%s: flash_attn            = %s\n", fn, flash_attn_name(params.flash_attn_type));
    MUREL_LOG_INFO("%s: kv_unified            = %s\n", fn, cparams.kv_unified ? "true" : "false");
    MUREL_LOG_INFO("%s: freq_base             = %.1f\n", fn, double(cparams.rope_freq_base));
    MUREL_LOG_INFO("%s: freq_scale            = %g\n", fn, double(cparams.rope_freq_scale));
    MUREL_LOG_INFO("%s: n_rs_seq              = %u\n", fn, cparams.n_rs_seq);
    MUREL_LOG_INFO("%s: rs_replay             = %s\n", fn, cparams.rs_replay ? "true" : "false");
    MUREL_LOG_INFO("%s: n_outputs_max         = %u\n", fn, cparams.n_outputs_max);
    MUREL_LOG_INFO("%s: n_outputs_max_per_seq = %u\n", fn, cparams.n_outputs_max_per_seq);
    if (cparams.n_ctx_seq < hp.n_ctx_train) {
        MUREL_LOG_INFO("%s: n_ctx_seq (%u) < n_ctx_train (%u) -- the full capacity of the model will not be utilized\n",
                       fn, cparams.n_ctx_seq, hp.n_ctx_train);
    } else if (cparams.n_ctx_seq > hp.n_ctx_train) {
        MUREL_LOG_WARN("%s: n_ctx_seq (%u) > n_ctx_train (%u) -- possible training context overflow\n", fn,
                       cparams.n_ctx_seq, hp.n_ctx_train);
    }
}

// ---- construction ----

murel_context::murel_context(const murel_model& model_in, murel_context_params params) : model(model_in) {
    const char* fn = "murel_context";
    // Micro-batches mixing tokens and embeddings are allowed only if the architecture supports
    // them and the context is of type 0.
    balloc = std::make_unique<murel_batch_allocr>(model.hparams.n_pos_per_embd(),
                                                   llm_arch_supports_mixed_batch(model.arch) && params.ctx_type == 0);
    MUREL_LOG_INFO("%s: constructing murel_context\n", fn);
    t_start_us = model.t_start_us;
    t_load_us = model.t_load_us;

    resolve_params(params);

    const uint32_t max_nodes = graph_max_nodes();
    // One result serves reservations and memory updates. The other two hold decoded graphs, the
    // first for micro-batches without outputs and the second for those with some, as
    // process_ubatch() selects them.
    gf_res_reserve = std::make_unique<llm_graph_result>(max_nodes);
    gf_res_prev[0] = std::make_unique<llm_graph_result>(max_nodes);
    gf_res_prev[1] = std::make_unique<llm_graph_result>(max_nodes);

    if (!model.hparams.vocab_only) {
        for (const murel_model_device& d : model.devices) {
            ovra_backend_t b = ovra_backend_dev_init(d.dev, nullptr);
            if (!b) throw std::runtime_error(murel_format("failed to initialize %s backend", ovra_backend_dev_name(d.dev)));
            backends.push_back(backend_ptr(b));
        }
        // Devices used by the other model are opened here too, each at most once.
        // can_read_embd_rows() and can_read_state_rows() search this context's backends for one
        // that supports the other context's buffer, and backend_on() needs a backend on the same
        // device to order the accesses.
        if (cparams.ctx_other) {
            for (const murel_model_device& d : cparams.ctx_other->get_model().devices) {
                bool have = false;
                for (const murel_model_device& m : model.devices) have = have || m.dev == d.dev;
                if (have) continue;
                ovra_backend_t b = ovra_backend_dev_init(d.dev, nullptr);
                if (!b) {
                    throw std::runtime_error(murel_format("failed to initialize %s backend", ovra_backend_dev_name(d.dev)));
                }
                backends.push_back(backend_ptr(b));
            }
        }
        for (size_t i = 0; i < ovra_backend_dev_count(); ++i) {
            ovra_backend_dev_t dev = ovra_backend_dev_get(i);
            if (ovra_backend_dev_type(dev) != OVRA_BACKEND_DEVICE_TYPE_ACCEL) continue;
            ovra_backend_t b = ovra_backend_dev_init(dev, nullptr);
            if (!b) throw std::runtime_error(murel_format("failed to initialize %s backend", ovra_backend_dev_name(dev)));
            backends.push_back(backend_ptr(b));
        }
        backend_cpu = ovra_backend_init_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU, nullptr);
        if (!backend_cpu) throw std::runtime_error("failed to initialize CPU backend");
        // The CPU backend comes after all others, and backend_ptrs later repeats this order.
        // `backends` owns it; backend_cpu is only a second pointer to the same object and must not
        // be freed separately.
        backends.push_back(backend_ptr(backend_cpu));

        for (auto& b : backends) {
            ovra_backend_dev_t dev = ovra_backend_get_device(b.get());
            ovra_backend_reg_t reg = dev ? ovra_backend_dev_backend_reg(dev) : nullptr;
            if (!reg) continue;
            // The entry point is looked up by name and may be missing, in which case the backend
            // is left out of the list. graph_compute() calls the collected functions before each
            // graph, because single-token and batched graphs can use different thread counts.
            if (auto f = reinterpret_cast<set_n_threads_fn>(ovra_backend_reg_get_proc_address(reg, "ovra_backend_set_n_threads"))) {
                set_n_threads_fns.emplace_back(b.get(), f);
            }
        }

        MUREL_LOG_DEBUG("%s: call\n", "set_abort_callback");
        abort_callback = params.abort_callback;
        abort_callback_data = params.abort_callback_data;
        using set_abort_fn = void (*)(ovra_backend_t, ovra_abort_callback, void*);
        for (auto& b : backends) {
            ovra_backend_dev_t dev = ovra_backend_get_device(b.get());
            ovra_backend_reg_t reg = dev ? ovra_backend_dev_backend_reg(dev) : nullptr;
            if (!reg) continue;
            if (auto f = reinterpret_cast<set_abort_fn>(
                    ovra_backend_reg_get_proc_address(reg, "ovra_backend_set_abort_callback"))) {
                f(b.get(), abort_callback, abort_callback_data);
            }
        }

        // output_reserve() returns the number of rows, or 0 on failure, so comparing with the
        // requested count covers both. A request for 0 sequences still needs one row.
        if (output_reserve(int32_t(params.n_seq_max)) < std::max(1u, params.n_seq_max)) {
            throw std::runtime_error("failed to reserve initial output buffer");
        }
        MUREL_LOG_INFO("%s: %10s  output buffer size = %8.2f MiB\n", fn, ovra_backend_buffer_name(buf_output.get()),
                       double(ovra_backend_buffer_get_size(buf_output.get())) / MiB);

        murel_memory_params mparams = {params.type_k, params.type_v, params.swa_full, cparams.ctx_type,
                                       cparams.ctx_other_memory, model.no_alloc()};
        memory.reset(model.create_memory(mparams, cparams));

        MUREL_LOG_DEBUG("%s: enumerating backends\n", fn);
        for (auto& b : backends) {
            ovra_backend_buffer_type_t buft = ovra_backend_get_default_buffer_type(b.get());
            ovra_backend_dev_t dev = ovra_backend_get_device(b.get());
            if (dev && ovra_backend_dev_type(dev) == OVRA_BACKEND_DEVICE_TYPE_CPU && !model.devices.empty()) {
                // The CPU backend's compute buffer uses the first device's host buffer type when
                // there is one, and the plain CPU type otherwise. The three vectors filled here
                // share one index, which the destructor and sched_reserve_impl() rely on when they
                // match buffer sizes to backends.
                if (ovra_backend_buffer_type_t host = ovra_backend_dev_host_buffer_type(model.devices[0].dev)) buft = host;
            }
            backend_buft.push_back(buft);
            backend_ptrs.push_back(b.get());
            backend_buf_exp_size.push_back(0);
        }
        MUREL_LOG_DEBUG("%s: backend_ptrs.size() = %zu\n", fn, backend_ptrs.size());

        // Every condition has to hold: several devices, all layers offloaded, a split by layers,
        // the KV work offloaded, no tensor overrides and no expert cache. The loop then asks each
        // backend that is not a CPU, accelerators included, for asynchronous work and events, and
        // the first one lacking either turns the feature off. sched_reserve_impl() may still drop
        // it if the buffers do not fit.
        bool pp = model.devices.size() > 1 && model.n_gpu_layers() > int32_t(model.hparams.n_layer_all) &&
                  model.split_mode() == MUREL_SPLIT_MODE_LAYER && cparams.offload_kqv &&
                  !model.has_tensor_overrides() && cparams.moe_cache_size == 0;
        for (auto& b : backends) {
            if (!pp) break;
            ovra_backend_dev_t dev = ovra_backend_get_device(b.get());
            if (!dev || ovra_backend_dev_type(dev) == OVRA_BACKEND_DEVICE_TYPE_CPU) continue;
            ovra_backend_dev_props props = {};
            ovra_backend_dev_get_props(dev, &props);
            pp = props.caps.async && props.caps.events;
        }
        cparams.pipeline_parallel = pp;
        if (pp) MUREL_LOG_INFO("%s: pipeline parallelism enabled\n", fn);

        if (cparams.moe_cache_size > 0) {
            moe_cache = murel_moe_cache_create(model, model.no_alloc(), backend_ptrs, backend_buft,
                                               size_t(cparams.moe_cache_size), cparams.moe_cache_cpu_share);
        }

        sched_reserve();

        // This test has to follow the reservation: with the automatic setting flash_attn is true
        // until sched_reserve() has found out whether the devices support it.
        if (!cparams.flash_attn && ovra_is_quantized(params.type_v)) {
            throw std::runtime_error("quantized V cache was requested, but this requires Flash Attention");
        }
    }

    // A vocabulary-only model has read no output sizes: its vocabulary counts.
    const uint32_t n_vocab = uint32_t(n_vocab_rows());
    // An identity table from position to token id. get_sampled_candidates_ith() returns it for
    // rows without a candidate list of their own, so position k in the logits is then token k.
    vocab_ids.resize(n_vocab);
    for (uint32_t i = 0; i < n_vocab; ++i) vocab_ids[i] = murel_token(i);
}

// Waiting comes first because queued copies may still be writing into buf_output and embd_seq.
// Events, device buffers and graph results are let go while the scheduler and backends they belong
// to still exist, and the expert cache and memory go last. The size report compares what the
// scheduler finally holds with what was recorded at reservation; a difference means a graph grew
// beyond the reserved worst case.
murel_context::~murel_context() {
    synchronize();
    if (sched && !model.no_alloc()) {
        for (size_t i = 0; i < backend_ptrs.size(); ++i) {
            const double actual = double(ovra_backend_sched_get_buffer_size(sched.get(), backend_ptrs[i])) / MiB;
            const double expected = double(backend_buf_exp_size[i]) / MiB;
            if (actual == expected) {
                MUREL_LOG_DEBUG("%s: %10s compute buffer size is %8.4f MiB, matches expectation of %8.4f MiB\n",
                                "~murel_context", ovra_backend_buft_name(backend_buft[i]), actual, expected);
            } else {
                MUREL_LOG_WARN("%s: %10s compute buffer size of %8.4f MiB, does not match expectation of %8.4f MiB\n",
                               "~murel_context", ovra_backend_buft_name(backend_buft[i]), actual, expected);
            }
        }
    }
    h_nextn.consumed.reset();
    h_nextn.written.reset();
    h_nextn.release();
    layer_inp.consumed.reset();
    layer_inp.written.reset();
    layer_inp.release();
    buf_output.reset();
    gf_res_reserve.reset();
    gf_res_prev[0].reset();
    gf_res_prev[1].reset();
    // The scheduler refers to the backends: it goes first.
    sched.reset();
    backend_ptrs.clear();
    backends.clear();
    moe_cache.reset();
    memory.reset();
}

// Waits for the queued graphs and copies, then books the elapsed time. One queued token counts as
// generation, more count as prompt processing. Tokens add up over decodes until somebody waits, so
// two single-token decodes with no wait between them are booked as a prompt of 2. The first wait
// with tokens queued also redefines the load time to include that first evaluation. Clearing the
// start time lets the next decode stamp a new one.
void murel_context::synchronize() {
    if (!sched) return;
    ovra_backend_sched_synchronize(sched.get());
    const int64_t now = ovra_time_us();
    if (n_queued_tokens == 1) {
        if (!cparams.no_perf) t_eval_us += now - t_compute_start_us;
        n_eval++;
    } else if (n_queued_tokens > 1) {
        if (!cparams.no_perf) t_p_eval_us += now - t_compute_start_us;
        n_p_eval += int32_t(n_queued_tokens);
    }
    if (n_queued_tokens > 0 && !has_evaluated_once) {
        t_load_us = now - t_start_us;
        has_evaluated_once = true;
    }
    n_queued_tokens = 0;
    t_compute_start_us = 0;
}

void murel_context::attach_threadpool(ovra_threadpool* tp, ovra_threadpool* tp_batch) {
    MUREL_LOG_DEBUG("%s: call\n", "attach_threadpool");
    threadpool = tp;
    // Without a separate pool for batches both kinds of graph share one. The context stores bare
    // pointers, so the pools must stay valid until they are detached or replaced.
    threadpool_batch = tp_batch ? tp_batch : tp;
}

void murel_context::detach_threadpool() {
    MUREL_LOG_DEBUG("%s: call\n", "detach_threadpool");
    threadpool = nullptr;
    threadpool_batch = nullptr;
}

void murel_context::set_adapters_lora(murel_adapter_lora** adapters, size_t n_adapters, const float* scales) {
    MUREL_LOG_DEBUG("%s: adapters = %p\n", "set_adapters_lora", (void*)adapters);
    MUREL_LOG_DEBUG("%s: adapters = %p\n", "adapters_lora_are_same", (void*)adapters);
    // Adapters with scale 0 count as absent. The comparison needs both tests: the loop finds new
    // or rescaled adapters, the count finds dropped ones. With {A: 1.0} active, a request for A at
    // 1.0 and B at 0 changes nothing and returns early, while an empty request has 0 entries
    // against 1 and clears the set. Skipping unchanged requests avoids a costly new reservation.
    size_t n_nonzero = 0;
    bool same = true;
    for (size_t i = 0; i < n_adapters; ++i) {
        if (scales[i] == 0.0f) continue;
        n_nonzero++;
        auto it = loras.find(adapters[i]);
        same = same && it != loras.end() && it->second == scales[i];
    }
    if (same && n_nonzero == loras.size()) return;
    murel_adapter_loras next;
    for (size_t i = 0; i < n_adapters; ++i) {
        if (scales[i] != 0.0f) next[adapters[i]] = scales[i];
    }
    loras = std::move(next);
    sched_need_reserve = true;
}

void murel_context::set_causal_attn(bool value) {
    MUREL_LOG_DEBUG("%s: value = %d\n", "set_causal_attn", value);
    // No new reservation is requested. The value reaches the graph through the copy of cparams
    // that graph_params() makes for the next micro-batch, and the batch limits derived at
    // construction stay as they are.
    cparams.causal_attn = value;
}

void murel_context::set_vocab_window(int32_t first, int32_t length) {
    MUREL_LOG_DEBUG("%s: first = %d, length = %d\n", "set_vocab_window", first, length);
    // Any length of 0 or less means "no window" and is stored as (0, 0), so that equivalent
    // requests compare equal. Calling with (5, 0) and then (9, -1) leaves the second call nothing
    // to do and causes no reservation.
    if (length <= 0) {
        first = 0;
        length = 0;
    }
    if (cparams.vocab_window_start == first && cparams.vocab_window_size == length) return;
    cparams.vocab_window_start = first;
    cparams.vocab_window_size = length;
    sched_need_reserve = true;
}

bool murel_context::set_embeddings_layer_inp(uint32_t lid, bool enable) {
    const char* fn = "set_embeddings_layer_inp";
    MUREL_LOG_DEBUG("%s: lid = %d, enable = %d\n", fn, int(lid), enable);
    // A flag the graph cannot honour would abort the next graph build; refuse it here instead.
    const uint32_t n_rec = std::min(model.n_layer_inp(), uint32_t(cparams.embeddings_layer_inp.size()));
    // Switching a flag off is accepted for any index that has a slot, while switching it on also
    // requires that the model's graph records that layer's input.
    if (lid >= cparams.embeddings_layer_inp.size() || (enable && lid >= n_rec)) {
        MUREL_LOG_ERROR("%s: cannot capture the input of layer %u: the model's graph records the inputs of %u layers\n",
                        fn, lid, n_rec);
        return false;
    }
    cparams.embeddings_layer_inp[lid] = enable;
    sched_need_reserve = true;
    // The device tensor's width depends on how many layers are flagged, so it is rebuilt after
    // each change. Host views need nothing here, since the next output_reserve() sizes them from
    // the flags.
    if (cparams.embeddings_layer_inp_dev) layer_inp_dev_alloc();
    return true;
}

void murel_context::set_embeddings_layer_inp_dev(bool value) {
    MUREL_LOG_DEBUG("%s: value = %d\n", "set_embeddings_layer_inp_dev", value);
    if (cparams.embeddings_layer_inp_dev != value) sched_need_reserve = true;
    cparams.embeddings_layer_inp_dev = value;
    // The allocation may clear the flag again when the device has no room, and captures then go to
    // host memory. Callers learn of it through the log and the flag, as nothing is returned.
    layer_inp_dev_alloc();
}

void murel_context::set_embeddings_nextn(bool value, bool masked) {
    MUREL_LOG_DEBUG("%s: value = %d, masked = %d\n", "set_embeddings_nextn", value, masked);
    if (cparams.embeddings_nextn == value && cparams.embeddings_nextn_masked == masked) return;
    cparams.embeddings_nextn = value;
    cparams.embeddings_nextn_masked = masked;
    sched_need_reserve = true;
    // The device rows exist only for the unmasked form, one row per token. Turning extraction off
    // or masking it therefore also gives up the device buffer; with its flag false,
    // h_nextn_dev_alloc() just releases the old one.
    if (cparams.embeddings_nextn_dev && (!value || masked)) {
        cparams.embeddings_nextn_dev = false;
        h_nextn_dev_alloc();
    }
}

bool murel_context::set_embeddings_nextn_dev(bool value) {
    MUREL_LOG_DEBUG("%s: value = %d\n", "set_embeddings_nextn_dev", value);
    // Extraction of all rows must already be enabled through set_embeddings_nextn(value, false).
    // Otherwise the request is refused and nothing changes.
    if (value && (!cparams.embeddings_nextn || cparams.embeddings_nextn_masked)) return false;
    if (cparams.embeddings_nextn_dev != value) sched_need_reserve = true;
    cparams.embeddings_nextn_dev = value;
    const bool ok = h_nextn_dev_alloc();
    // Switching off succeeds in every case. Switching on succeeds only if the buffer and its
    // events were created; after a failure the flag is false and the rows go to host memory.
    return !value || (ok && cparams.embeddings_nextn_dev);
}

bool murel_context::set_ctx_state_src(murel_context* src) {
    MUREL_LOG_DEBUG("%s: src = %p\n", "set_ctx_state_src", (void*)src);
    if (cparams.ctx_state_src != src) {
        cparams.ctx_state_src = src;
        sched_need_reserve = true;
    }
    // The source is remembered even when the answer is false. can_read_state_rows() is evaluated
    // anew on each use, so the answer can become true once the source has allocated its device
    // rows. The source is not owned and must outlive its use here.
    return can_read_state_rows();
}

// Returns null when this context has opened no backend on the device. The pointer stays owned by
// `backends`.
ovra_backend_t murel_context::backend_on(ovra_backend_dev_t dev) const {
    if (!dev) return nullptr;
    for (const auto& b : backends) {
        if (ovra_backend_get_device(b.get()) == dev) return b.get();
    }
    return nullptr;
}

void murel_context::layer_inp_dev_alloc() {
    const char* fn = "layer_inp_dev_alloc";
    // A queued graph may still be writing the old tensor, so it has to finish before the buffer is
    // released. Every later early return then leaves no device tensor behind.
    synchronize();
    layer_inp.release();
    int n_layers = 0;
    for (bool f : cparams.embeddings_layer_inp) n_layers += f;
    if (!cparams.embeddings_layer_inp_dev || n_layers == 0) return;

    ovra_init_params ip = {ovra_tensor_overhead(), nullptr, true};
    layer_inp.ctx.reset(ovra_init(ip));
    if (!layer_inp.ctx) throw std::runtime_error("failed to create the layer-input context");
    // The flagged layers lie side by side in each row, with one row per batch token: 3 layers of
    // width 1024 give rows of 3072 floats and n_batch rows. The metadata context has room for a
    // single tensor header only; the data lives in the buffer allocated below.
    layer_inp.dev = ovra_new_tensor_2d(layer_inp.ctx.get(), OVRA_TYPE_F32, int64_t(model.hparams.n_embd) * n_layers,
                                       cparams.n_batch);
    ovra_set_name(layer_inp.dev, "layer_inp_dev");
    ovra_backend_dev_t device = model.dev_output();
    ovra_backend_buffer_type_t buft = device ? ovra_backend_dev_buffer_type(device) : ovra_backend_cpu_buffer_type();
    layer_inp.buf.reset(ovra_backend_alloc_ctx_tensors_from_buft(layer_inp.ctx.get(), buft));
    if (!layer_inp.buf) {
        MUREL_LOG_WARN("%s: failed to allocate the layer input device buffer, using host copies\n", fn);
        layer_inp.release();
        // Clearing the flag redirects the capture: output_reserve() then makes host views for the
        // flagged layers, and capture_layer_inputs() fills them.
        cparams.embeddings_layer_inp_dev = false;
        return;
    }
    MUREL_LOG_INFO("%s: %10s layer input buffer size = %8.2f MiB (%d layers)\n", fn,
                   ovra_backend_buffer_name(layer_inp.buf.get()),
                   double(ovra_backend_buffer_get_size(layer_inp.buf.get())) / MiB, n_layers);
    layer_inp.device = device;
    layer_inp.backend = backend_on(device);
    // Events are created only if there are none yet and this context has a backend on the device.
    // Without them the reading context falls back to a full synchronize() of this one.
    if (layer_inp.backend && !layer_inp.written) {
        layer_inp.written.reset(ovra_backend_event_new(device));
        layer_inp.consumed.reset(ovra_backend_event_new(device));
        layer_inp.consumed_pending = false;
    }
}

bool murel_context::h_nextn_dev_alloc() {
    const char* fn = "h_nextn_dev_alloc";
    synchronize();
    h_nextn.release();
    // The pending flags belong to events recorded for the old rows. If they survived, a reader of
    // the new buffer would wait on a record that says nothing about its contents.
    h_nextn.written_pending = h_nextn.consumed_pending = false;
    if (!cparams.embeddings_nextn_dev) return true;

    const char* reason = nullptr;
    ovra_backend_dev_t device = model.dev_output();
    ovra_backend_t backend = backend_on(device);
    if (!device || !backend) {
        reason = "no device backend for the model output";
    } else {
        ovra_init_params ip = {ovra_tensor_overhead(), nullptr, true};
        h_nextn.ctx.reset(ovra_init(ip));
        if (!h_nextn.ctx) throw std::runtime_error("failed to create the next-token state context");
        // A row is n_embd_out() wide, and there are n_seq_max rows in addition to one per batch
        // token. With 4 sequences and a batch of 512 that makes 516 rows.
        h_nextn.dev = ovra_new_tensor_2d(h_nextn.ctx.get(), OVRA_TYPE_F32, model.hparams.n_embd_out(),
                                         int64_t(cparams.n_seq_max) + cparams.n_batch);
        ovra_set_name(h_nextn.dev, "h_nextn_dev");
        h_nextn.buf.reset(ovra_backend_alloc_ctx_tensors_from_buft(h_nextn.ctx.get(), ovra_backend_dev_buffer_type(device)));
        if (!h_nextn.buf) {
            reason = "failed to allocate the h_nextn device buffer";
        } else {
            h_nextn.device = device;
            h_nextn.backend = backend;
            if (!h_nextn.written) {
                h_nextn.written.reset(ovra_backend_event_new(device));
                h_nextn.consumed.reset(ovra_backend_event_new(device));
            }
            // Unlike the layer-input buffer, this one is not used without events, because decode()
            // records the written event unconditionally once the device rows are in use.
            if (!h_nextn.written || !h_nextn.consumed) reason = "the device has no events";
        }
    }
    if (reason) {
        MUREL_LOG_WARN("%s: %s, extracting the h_nextn rows to host memory\n", fn, reason);
        cparams.embeddings_nextn_dev = false;
        h_nextn.release();
        h_nextn.written_pending = h_nextn.consumed_pending = false;
        return false;
    }
    MUREL_LOG_INFO("%s: %10s h_nextn buffer size = %8.2f MiB\n", fn, ovra_backend_buffer_name(h_nextn.buf.get()),
                   double(ovra_backend_buffer_get_size(h_nextn.buf.get())) / MiB);
    return true;
}

// Evaluated on each call and not stored, since the other context can release or rebuild its buffer
// at any time. Besides the tensor itself, one of this context's backends must support its buffer
// type; otherwise the graph could not read the rows in place.
bool murel_context::can_read_embd_rows() const {
    if (model.arch != LLM_ARCH_DFLASH || !cparams.ctx_other) return false;
    const ovra_tensor* t = cparams.ctx_other->layer_inp.dev;
    if (!t || !t->buffer) return false;
    for (const auto& b : backends) {
        if (ovra_backend_supports_buft(b.get(), ovra_backend_buffer_get_type(t->buffer))) return true;
    }
    return false;
}

bool murel_context::can_read_state_rows() const {
    if (cparams.ctx_type != 1 || !cparams.ctx_state_src) return false;
    const ovra_tensor* t = cparams.ctx_state_src->h_nextn.dev;
    // The rows must be exactly as wide as this model's state. A source of another width is treated
    // as unavailable, and graph_params() then passes no source tensor.
    if (!t || !t->buffer || t->ne[0] != int64_t(model.hparams.n_embd_out())) return false;
    for (const auto& b : backends) {
        if (ovra_backend_supports_buft(b.get(), ovra_backend_buffer_get_type(t->buffer))) return true;
    }
    return false;
}

bool murel_context::get_h_nextn_dev_rows(int64_t first, int64_t n, float* dst) {
    const ovra_tensor* t = h_nextn.dev;
    if (!t || first < 0 || n < 0 || first + n > t->ne[1]) return false;
    // If the last writer left an event, waiting for that alone is enough. Otherwise the whole
    // context is drained. The read itself is blocking, so dst is filled on return.
    if (h_nextn.written_pending) {
        ovra_backend_event_synchronize(h_nextn.written.get());
    } else {
        synchronize();
    }
    ovra_backend_tensor_get(t, dst, size_t(first) * t->nb[1], size_t(n) * t->nb[1]);
    return true;
}

bool murel_context::set_h_nextn_dev_rows(int64_t first, int64_t n, const float* src) {
    ovra_tensor* t = h_nextn.dev;
    if (!t || first < 0 || n < 0 || first + n > t->ne[1]) return false;
    // Another context may still be computing from these rows. Its consumed event must have passed
    // before they are overwritten, or that graph would see the new values.
    if (h_nextn.consumed_pending) ovra_backend_event_synchronize(h_nextn.consumed.get());
    ovra_backend_tensor_set(t, src, size_t(first) * t->nb[1], size_t(n) * t->nb[1]);
    return true;
}

// ---- outputs ----

bool murel_context::capture_layer_inputs(const llm_graph_result* res, uint32_t row_offset, uint32_t n_tokens) {
    // With a device buffer the graph writes the rows there itself, so nothing is copied and false
    // is returned. A true result tells decode() to record the micro-batch's token order, which
    // output_reorder() needs to bring the rows back into batch order.
    if (cparams.embeddings_layer_inp_dev) return false;
    bool captured = false;
    const size_t n_embd = model.hparams.n_embd;
    for (size_t il = 0; il < cparams.embeddings_layer_inp.size(); ++il) {
        if (!cparams.embeddings_layer_inp[il]) continue;
        OVRA_ASSERT(embd_layer_inp[il].has_data() && "output layer input buffer not allocated");
        ovra_tensor* t = res->t_layer_inp[il];
        OVRA_ASSERT(t != nullptr && "layer input tensor not found");
        OVRA_ASSERT(n_tokens > 0);
        const size_t nfloats = size_t(ovra_nelements(t));
        // Ensures one row of n_embd floats per token. The rows of this micro-batch go behind those
        // of the earlier ones, so row_offset counts tokens already processed, not outputs.
        OVRA_ASSERT(nfloats % n_tokens == 0 && nfloats / n_tokens == n_embd);
        const size_t dst_offset = size_t(row_offset) * n_embd;
        OVRA_ASSERT(dst_offset + nfloats <= embd_layer_inp[il].size);
        ovra_backend_t b = ovra_backend_sched_get_tensor_backend(sched.get(), t);
        ovra_backend_tensor_get_async(b, t, embd_layer_inp[il].data + dst_offset, 0, nfloats * sizeof(float));
        captured = true;
    }
    return captured;
}

const float* murel_context::get_embeddings_layer_inp(uint32_t lid) {
    // The rows are brought into batch order before the pointer is handed out, so row i belongs to
    // batch token i. The pointer leads into buf_output and loses its meaning with the next
    // output_reserve().
    output_reorder();
    // A layer that was never captured is a caller's mistake, answered without ending the process.
    if (lid >= embd_layer_inp.size() || !embd_layer_inp[lid].has_data()) {
        MUREL_LOG_ERROR("%s: the input of layer %u was not captured\n", "get_embeddings_layer_inp", lid);
        return nullptr;
    }
    return embd_layer_inp[lid].data;
}

size_t murel_context::n_vocab_rows() const {
    // Architectures need not store a vocabulary size: the vocabulary's token count is the logits width.
    const uint32_t n = model.vocab.n_tokens();
    return n != 0 ? n : model.hparams.n_vocab;
}

// Cuts one host buffer into consecutive views for logits, embeddings, next-token states, layer
// inputs and sampler results. Returns the number of rows, at least n_seq_max, or 0 if the
// allocation failed. The buffer grows but does not shrink. The views are laid out anew on each
// call, because the row count and the active features change their sizes even when the buffer
// stays.
uint32_t murel_context::output_reserve(int32_t n_req) {
    const murel_hparams& hp = model.hparams;
    const uint32_t n_max = std::max(uint32_t(std::max(n_req, 0)), cparams.n_seq_max);
    const size_t n_vocab = n_vocab_rows();
    const size_t n_embd_out = hp.n_embd_out();
    const bool t5 = model.arch == LLM_ARCH_T5;
    // An embedding context still gets logits space once a reservation has shown that its graph
    // produces logits. T5 gets both kinds in any case.
    const bool has_logits = t5 || !cparams.embeddings || has_logits_output;
    const bool has_embd = t5 || cparams.embeddings;

    const size_t logits_size = has_logits ? n_vocab * n_max : 0;
    const size_t embd_size = has_embd ? n_embd_out * n_max : 0;
    // Masked states take one row per output, unmasked ones one row per batch token regardless of
    // outputs.
    const size_t nextn_size = cparams.embeddings_nextn
                                  ? n_embd_out * (cparams.embeddings_nextn_masked ? n_max : cparams.n_batch)
                                  : 0;
    std::vector<size_t> layer_sizes(embd_layer_inp.size(), 0);
    size_t layer_total = 0;
    if (!cparams.embeddings_layer_inp_dev) {
        for (size_t il = 0; il < layer_sizes.size(); ++il) {
            if (il < cparams.embeddings_layer_inp.size() && cparams.embeddings_layer_inp[il]) {
                layer_sizes[il] = size_t(hp.n_embd) * cparams.n_batch;
                layer_total += layer_sizes[il];
            }
        }
    }
    if (output_ids.empty()) output_ids.resize(cparams.n_batch);

    const bool with_samplers = !sampling.samplers.empty();
    const size_t smpl_size = with_samplers ? n_vocab * n_max : 0;
    const size_t sampled_size = with_samplers ? n_max : 0;

    // The factor 3 covers the samplers' logits, probabilities and candidates, each with a full
    // vocabulary row per output, plus one slot per row for the sampled token. With a vocabulary of
    // 32000 and 2 rows, plain logits need 64000 floats or 256000 bytes; samplers add 3 * 64000 + 2
    // slots.
    const size_t needed =
        sizeof(float) * (logits_size + embd_size + nextn_size + layer_total + 3 * smpl_size + sampled_size);
    const size_t prev = buf_output ? ovra_backend_buffer_get_size(buf_output.get()) : 0;
    if (!buf_output || prev < needed) {
        if (buf_output) {
            // Copies queued by an earlier decode may still target the old buffer and must finish
            // before it is freed. The views are emptied right after, so a failed allocation leaves
            // empty views rather than pointers into freed memory.
            synchronize();
            buf_output.reset();
        }
        logits = {};
        embd = {};
        embd_nextn = {};
        for (auto& v : embd_layer_inp) v = {};
        sampling.logits = {};
        sampling.probs = {};
        sampling.sampled = {};
        sampling.candidates = {};
        ovra_backend_buffer_type_t buft = ovra_backend_cpu_buffer_type();
        if (ovra_backend_dev_t dev = model.devices.empty() ? nullptr : model.dev_output()) {
            if (ovra_backend_buffer_type_t host = ovra_backend_dev_host_buffer_type(dev)) buft = host;
        }
        // At least one byte is requested, so a context that needs no output at all still gets a
        // buffer and the null test below keeps meaning failure.
        buf_output.reset(ovra_backend_buft_alloc_buffer(buft, std::max<size_t>(needed, 1)));
        if (!buf_output) {
            MUREL_LOG_ERROR("%s: failed to allocate output buffer of size %.2f MiB\n", "output_reserve",
                            double(needed) / MiB);
            return 0;
        }
        ovra_backend_buffer_clear(buf_output.get(), 0);
    }
    float* base = static_cast<float*>(ovra_backend_buffer_get_base(buf_output.get()));
    size_t off = 0;
    // Hands out the next n slots. A size of 0 yields an empty view, which has_data() reports as
    // absent and by which the copying code and the getters recognise a disabled output. A new kind
    // of output has to be added to `needed` above as well, or the last views would run past the
    // buffer.
    auto take = [&](size_t n) {
        murel_buffer_view<float> v;
        if (n > 0) v = {base + off, n};
        off += n;
        return v;
    };
    logits = take(logits_size);
    embd = take(embd_size);
    embd_nextn = take(nextn_size);
    for (size_t il = 0; il < embd_layer_inp.size(); ++il) embd_layer_inp[il] = take(layer_sizes[il]);
    // Token ids share the buffer's 4-byte slots.
    auto take_ids = [&](size_t n) {
        murel_buffer_view<float> f = take(n);
        return murel_buffer_view<murel_token>{reinterpret_cast<murel_token*>(f.data), f.size};
    };
    sampling.logits = take(smpl_size);
    sampling.probs = take(smpl_size);
    sampling.sampled = take_ids(sampled_size);
    sampling.candidates = take_ids(smpl_size);
    if (with_samplers) {
        sampling.logits_count.assign(n_max, 0);
        sampling.probs_count.assign(n_max, 0);
        sampling.candidates_count.assign(n_max, 0);
        // Rows that no sampler fills keep token -1 and a count of 0, which the getters report as
        // "nothing sampled".
        std::fill(sampling.sampled.data, sampling.sampled.data + sampling.sampled.size, murel_token(-1));
    } else {
        sampling.logits_count.clear();
        sampling.probs_count.clear();
        sampling.candidates_count.clear();
    }

    // Until decode() or encode() has entered the new rows, every batch position maps to -1 and
    // n_outputs is 0, so lookups fail instead of returning rows of an earlier batch.
    std::fill(output_ids.begin(), output_ids.end(), -1);
    n_outputs = 0;
    return n_max;
}

// Moves rows from computation order into batch order in two steps: output rows through the swaps
// decode() recorded, then per-token rows through embd_batch_idxs. Both lists are emptied, so later
// calls do nothing until the next decode. The copies into host memory must have finished
// beforehand, otherwise a late one would land in a row that has already been moved.
void murel_context::output_reorder() {
    const size_t n_vocab = n_vocab_rows();
    const size_t n_embd_out = model.hparams.n_embd_out();
    for (const swap_info& s : output_swaps) {
        if (logits.has_data()) {
            for (size_t k = 0; k < n_vocab; ++k) std::swap(logits.data[s.i0 * n_vocab + k], logits.data[s.i1 * n_vocab + k]);
        }
        if (embd.has_data()) {
            for (size_t k = 0; k < n_embd_out; ++k) {
                std::swap(embd.data[s.i0 * n_embd_out + k], embd.data[s.i1 * n_embd_out + k]);
            }
        }
        // Masked states have one row per output and follow the output swaps. Unmasked ones have
        // one per token and are handled in the second step.
        if (embd_nextn.has_data() && cparams.embeddings_nextn_masked) {
            for (size_t k = 0; k < n_embd_out; ++k) {
                std::swap(embd_nextn.data[s.i0 * n_embd_out + k], embd_nextn.data[s.i1 * n_embd_out + k]);
            }
        }
        if (!sampling.samplers.empty()) {
            auto swap_rows = [&](auto& v) {
                if (!v.has_data()) return;
                std::swap_ranges(v.data + s.i0 * n_vocab, v.data + (s.i0 + 1) * n_vocab, v.data + s.i1 * n_vocab);
            };
            swap_rows(sampling.logits);
            swap_rows(sampling.probs);
            swap_rows(sampling.candidates);
            if (sampling.sampled.has_data()) std::swap(sampling.sampled.data[s.i0], sampling.sampled.data[s.i1]);
            for (std::vector<uint32_t>* c : {&sampling.logits_count, &sampling.probs_count, &sampling.candidates_count}) {
                if (std::max(s.i0, s.i1) < c->size()) std::swap((*c)[s.i0], (*c)[s.i1]);
            }
        }
    }
    output_swaps.clear();

    const size_t n_embd = model.hparams.n_embd;
    for (size_t i = 0; i < embd_batch_idxs.size(); ++i) {
        // Follows the permutation in place; each swap puts one row where it belongs. For [2, 0,
        // 1], rows 0 and 2 are swapped giving [1, 0, 2], then rows 0 and 1 giving [0, 1, 2]. The
        // list must hold each index from 0 to n-1 once, since the loop ends only when slot i holds
        // i.
        while (embd_batch_idxs[i] != int32_t(i)) {
            const int32_t j = embd_batch_idxs[i];
            OVRA_ASSERT(j >= 0 && (size_t)j < embd_batch_idxs.size());
            if (embd_nextn.has_data() && !cparams.embeddings_nextn_masked) {
                for (size_t k = 0; k < n_embd_out; ++k) {
                    std::swap(embd_nextn.data[i * n_embd_out + k], embd_nextn.data[size_t(j) * n_embd_out + k]);
                }
            }
            for (auto& v : embd_layer_inp) {
                if (!v.has_data()) continue;
                for (size_t k = 0; k < n_embd; ++k) std::swap(v.data[i * n_embd + k], v.data[size_t(j) * n_embd + k]);
            }
            std::swap(embd_batch_idxs[i], embd_batch_idxs[size_t(j)]);
        }
    }
    embd_batch_idxs.clear();
}

// Translates a caller's index into an output row. Values from 0 up are batch positions, negative
// ones count back from the last output. With outputs at positions 1 and 4 of five tokens,
// output_ids is [-1, 0, -1, -1, 1]: index 4 and index -1 both give row 1, index -2 gives row 0,
// while 2 and -3 throw. The getters catch the exception and answer with an empty result.
int64_t murel_context::output_resolve_row(int32_t i) const {
    int64_t j;
    if (i < 0) {
        j = int64_t(n_outputs) + i;
    } else {
        if (size_t(i) >= output_ids.size()) throw std::runtime_error(murel_format("out of range [0, %zu)", output_ids.size()));
        j = output_ids[size_t(i)];
    }
    if (j < 0) throw std::runtime_error(murel_format("batch.logits[%d] != true", i));
    if (j >= n_outputs) {
        throw std::runtime_error(murel_format("corrupt output buffer (j=%lld, n_outputs=%d)", (long long)j, n_outputs));
    }
    return j;
}

float* murel_context::get_logits_ith(int32_t i) {
    // Sorting must precede the lookup, because output_ids already describes the sorted rows. The
    // returned pointer covers one vocabulary-wide row inside buf_output, and a bad index yields
    // null after logging.
    output_reorder();
    try {
        if (!logits.has_data()) throw std::runtime_error("no logits");
        const int64_t j = output_resolve_row(i);
        return logits.data + size_t(j) * n_vocab_rows();
    } catch (const std::exception& err) {
        MUREL_LOG_ERROR("%s: invalid logits id %d, reason: %s\n", "get_logits_ith", i, err.what());
        return nullptr;
    }
}

float* murel_context::get_embeddings_nextn_ith(int32_t i) {
    output_reorder();
    const size_t n_embd_out = model.hparams.n_embd_out();
    try {
        if (!embd_nextn.has_data()) throw std::runtime_error("no nextn embeddings");
        // In masked form the index is resolved like a logits index, negative values included. In
        // unmasked form every batch token has a row, so the index is used directly and a negative
        // one is rejected.
        if (cparams.embeddings_nextn_masked) return embd_nextn.data + size_t(output_resolve_row(i)) * n_embd_out;
        if (i < 0 || size_t(i + 1) * n_embd_out > embd_nextn.size) {
            throw std::runtime_error(murel_format("out of range [0, %zu)", embd_nextn.size / n_embd_out));
        }
        return embd_nextn.data + size_t(i) * n_embd_out;
    } catch (const std::exception& err) {
        MUREL_LOG_ERROR("%s: invalid nextn embeddings id %d, reason: %s\n", "get_embeddings_nextn_ith", i, err.what());
        return nullptr;
    }
}

murel_token murel_context::get_sampled_token_ith(int32_t i) {
    output_reorder();
    // The answer -1 covers three cases: no sampler is attached, the index is bad, or the row
    // exists but its sequence was not sampled in the graph.
    if (!sampling.sampled.has_data()) return -1;
    try {
        const int64_t row = output_resolve_row(i);
        OVRA_ASSERT(row < (int64_t)sampling.sampled.size);
        return sampling.sampled.data[row];
    } catch (const std::exception& err) {
        MUREL_LOG_ERROR("%s: invalid backend sampled token id %d, reason: %s\n", "get_sampled_token_ith", i, err.what());
        return -1;
    }
}

float* murel_context::get_sampled_probs_ith(int32_t i) {
    output_reorder();
    if (!sampling.probs.has_data()) return nullptr;
    try {
        const int64_t row = output_resolve_row(i);
        // A count of 0 means the graph produced no probabilities for this row. For a filled row
        // only the first get_sampled_probs_count() entries are meaningful, although the rows are
        // spaced a whole vocabulary apart.
        if (size_t(row) >= sampling.probs_count.size() || sampling.probs_count[size_t(row)] == 0) return nullptr;
        return sampling.probs.data + size_t(row) * n_vocab_rows();
    } catch (const std::exception& err) {
        MUREL_LOG_ERROR("%s: invalid backend sampled probs id %d, reason: %s\n", "get_sampled_probs_ith", i, err.what());
        return nullptr;
    }
}

float* murel_context::get_sampled_logits_ith(int32_t i) {
    output_reorder();
    if (!sampling.logits.has_data()) return nullptr;
    try {
        const int64_t row = output_resolve_row(i);
        if (size_t(row) >= sampling.logits_count.size() || sampling.logits_count[size_t(row)] == 0) return nullptr;
        return sampling.logits.data + size_t(row) * n_vocab_rows();
    } catch (const std::exception& err) {
        MUREL_LOG_ERROR("%s: invalid backend sampled logits id %d, reason: %s\n", "get_sampled_logits_ith", i,
                        err.what());
        return nullptr;
    }
}

uint32_t murel_context::get_sampled_probs_count(int32_t i) {
    output_reorder();
    if (!sampling.probs.has_data()) return 0;
    try {
        const int64_t row = output_resolve_row(i);
        return size_t(row) < sampling.probs_count.size() ? sampling.probs_count[size_t(row)] : 0;
    } catch (const std::exception& err) {
        MUREL_LOG_ERROR("%s: invalid backend sampled probs count id %d, reason: %s\n", "get_sampled_probs_count", i,
                        err.what());
        return 0;
    }
}

uint32_t murel_context::get_sampled_logits_count(int32_t i) {
    output_reorder();
    // Without sampler logits the count is the whole vocabulary, the length of a row from
    // get_logits_ith(). With samplers attached, a row whose chain returned no logits reports 0.
    if (!sampling.logits.has_data()) return uint32_t(n_vocab_rows());
    try {
        const int64_t row = output_resolve_row(i);
        return size_t(row) < sampling.logits_count.size() ? sampling.logits_count[size_t(row)] : 0;
    } catch (const std::exception& err) {
        MUREL_LOG_ERROR("%s: invalid backend sampled logits count id %d, reason: %s\n", "get_sampled_logits_count", i,
                        err.what());
        return 0;
    }
}

const murel_token* murel_context::get_sampled_candidates_ith(int32_t i) {
    output_reorder();
    try {
        if (sampling.candidates.has_data()) {
            const int64_t row = output_resolve_row(i);
            // The candidate at position k names the token that the k-th sampled logit or
            // probability belongs to. When a chain returned no list, the identity table below
            // plays that role.
            if (size_t(row) < sampling.candidates_count.size() && sampling.candidates_count[size_t(row)] > 0) {
                return sampling.candidates.data + size_t(row) * n_vocab_rows();
            }
        }
    } catch (const std::exception&) {
        // a bad index answers with the whole vocabulary, like a row without candidates
    }
    return vocab_ids.data();
}

// ---- backend sampling ----

bool murel_context::set_sampler(murel_seq_id seq_id, murel_sampler* sampler) {
    const char* fn = "set_sampler";
    auto it = sampling.samplers.find(seq_id);
    if (!sampler) {
        if (it == sampling.samplers.end()) return true;
        MUREL_LOG_DEBUG("%s: seq_id = %d, sampler = %p\n", fn, seq_id, (void*)sampler);
        sampling.samplers.erase(it);
        sched_need_reserve = true;
        return true;
    }
    MUREL_LOG_DEBUG("%s: seq_id = %d, sampler = %p\n", fn, seq_id, (void*)sampler);
    auto refuse = [&]() {
        if (it != sampling.samplers.end()) {
            sched_need_reserve = true;
            sampling.samplers.erase(it);
        }
        return false;
    };
    if (model.split_mode() == MUREL_SPLIT_MODE_TENSOR) {
        // The flag is static, so the warning appears once per process and not once per context or
        // sequence.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            MUREL_LOG_WARN("%s: backend sampling not supported with SPLIT_MODE_TENSOR; using CPU\n", fn);
        }
        return refuse();
    }
    // The reservation counts the chain's graph nodes, so only chains run inside the graph.
    const bool is_chain = murel_sampler_chain_get(sampler, -1) != nullptr;
    if (is_chain && sampler->iface->backend_init && sampler->iface->backend_apply && murel_sampler_chain_n(sampler) > 0) {
        // A chain sets up its graph part once (a second set-up aborts): one attached
        // before, to this or another sequence, keeps it.
        if (!static_cast<const murel_sampler_chain*>(sampler->ctx)->is_init) {
            ovra_backend_dev_t dev = model.devices.empty() ? nullptr : model.dev_output();
            ovra_backend_buffer_type_t buft = dev ? ovra_backend_dev_buffer_type(dev) : ovra_backend_cpu_buffer_type();
            // The chain is prepared for at most n_outputs_max_per_seq rows. decode() refuses
            // batches that ask for more on a sequence with a sampler.
            sampler->iface->backend_init(sampler, buft, cparams.n_outputs_max_per_seq);
        }
        sampling.samplers[seq_id] = sampler;
        sched_need_reserve = true;
        return true;
    }
    MUREL_LOG_WARN("%s: sampler '%s' for seq_id = %d, cannot be offloaded to the backend\n", fn,
                   murel_sampler_name(sampler), seq_id);
    return refuse();
}

// Copies tensor i into row row_offset + i of the view, with rows `stride` elements apart. A null
// tensor leaves its row as output_reserve() prepared it. Results may be shorter than the stride:
// with 40 probabilities and a vocabulary of 32000, row 3 starts at element 96000 and its count is
// set to 40. The count is known immediately, while the data arrives only with synchronize().
template <typename T>
void murel_context::sampling_copy_async(const std::vector<ovra_tensor*>& tensors, murel_buffer_view<T>& view,
                                        size_t stride, size_t row_offset, std::vector<uint32_t>* counts) {
    if (!view.has_data()) return;
    for (size_t i = 0; i < tensors.size(); ++i) {
        ovra_tensor* t = tensors[i];
        if (!t) continue;
        OVRA_ASSERT(ovra_is_contiguous(t) && "sampling tensor must be contiguous for async copy");
        const size_t n = size_t(ovra_nelements(t));
        const size_t row = row_offset + i;
        OVRA_ASSERT(n <= stride);
        OVRA_ASSERT(row * stride + n <= view.size);
        OVRA_ASSERT(!counts || row < counts->size());
        ovra_backend_t b = ovra_backend_sched_get_tensor_backend(sched.get(), t);
        OVRA_ASSERT(b != nullptr);
        ovra_backend_tensor_get_async(b, t, view.data + row * stride, 0, ovra_nbytes(t));
        if (counts) (*counts)[row] = uint32_t(n);
    }
}

bool murel_context::ubatch_has_unsampled_outputs(const murel_ubatch& ubatch) const {
    // One sequence without a sampler is enough for true, also on a token shared by several
    // sequences. When all outputs are sampled in the graph, decode() skips the large copy of the
    // raw logits.
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        if (!ubatch.output[i]) continue;
        for (int32_t k = 0; k < ubatch.n_seq_id[i]; ++k) {
            if (!sampling.samplers.count(ubatch.seq_id[i][k])) return true;
        }
    }
    return false;
}

// ---- control vector ----

int32_t murel_context::set_adapter_cvec(const float* data, size_t len, int32_t n_embd, int32_t il_start,
                                        int32_t il_end) {
    MUREL_LOG_DEBUG("%s: il_start = %d, il_end = %d\n", "set_adapter_cvec", il_start, il_end);
    // Raised before the call, so the graph is reserved again even if applying the vector fails.
    sched_need_reserve = true;
    return cvec->apply(model, data, len, n_embd, il_start, il_end) ? 0 : -1;
}

// ---- scheduling ----

uint32_t murel_context::graph_max_nodes() const {
    // An upper bound on graph size with a floor of 1024. At 8 nodes per tensor, 300 tensors give
    // 2400. Each sampler chain is counted once per output row it may serve: 10 nodes and 4 outputs
    // per sequence add 40. The bound is recomputed at each reservation, so attaching a sampler
    // takes effect there.
    uint64_t n = std::max<uint64_t>(1024, uint64_t(model.graph_nodes_per_tensor()) * model.n_tensors());
    if (cparams.moe_cache_size > 0) n += 32ull * model.hparams.n_layer_all;
    for (const auto& [seq, smpl] : sampling.samplers) {
        n += uint64_t(cparams.n_outputs_max_per_seq) * uint64_t(murel_sampler_chain_backend_n_nodes(smpl));
    }
    return uint32_t(n);
}

namespace {

// Invoked by the scheduler with the context registered in sched_new(). Reallocations caused by
// changed ids are ignored; the others are counted according to whether a size changed.
void sched_alloc_cb(ovra_backend_sched_t sched, ovra_cgraph* graph, bool ids_changed, bool size_changed, void* ud) {
    if (ids_changed) return;
    auto* ctx = static_cast<murel_context*>(ud);
    if (size_changed) {
        ctx->n_diff++;
    } else {
        ctx->n_same++;
    }
    MUREL_LOG_INFO("%s: graph reallocation: nodes = %d (changed = %d), splits = %d, n_same = %d, n_diff = %d\n",
                   "sched_graph_realloc", ovra_graph_n_nodes(graph), size_changed,
                   ovra_backend_sched_get_n_splits(sched), ctx->n_same, ctx->n_diff);
}

}  // namespace

void murel_context::sched_new(size_t max_nodes, bool pipeline_parallel, bool op_offload) {
    // An existing scheduler is kept if its two options match and it has room for at least as many
    // nodes, so capacity does not drop when fewer nodes are needed. Otherwise the new one is
    // created before the old one is released, and a failure leaves the old one in place.
    if (sched && sched_params.pipeline_parallel == pipeline_parallel && sched_params.op_offload == op_offload &&
        sched_params.max_nodes >= max_nodes) {
        MUREL_LOG_DEBUG("%s: reusing scheduler: max_nodes = %zu (current max_nodes = %zu)\n", "sched_new", max_nodes,
                        sched_params.max_nodes);
        return;
    }
    ovra_backend_sched_t s = ovra_backend_sched_new(backend_ptrs.data(), backend_buft.data(), int(backend_ptrs.size()),
                                                    max_nodes, pipeline_parallel, op_offload);
    if (!s) throw murel_reserve_blocking_error("failed to create the backend scheduler");
    sched.reset(s);
    // The scheduler keeps this context's address for both callbacks, so the context must stay at
    // that address for as long as the scheduler lives.
    ovra_backend_sched_set_input_copy_callback(s, murel_sched_input_copy, this);
    ovra_backend_sched_set_alloc_callback(s, sched_alloc_cb, this);
    sched_params = {max_nodes, pipeline_parallel, op_offload};
}

int32_t murel_context::decode_gtype() const {
    switch (cparams.ctx_type) {
        // Unknown context types throw. The first reservation already calls this method, so such a
        // context fails during construction and not at its first decode.
        case 0: return LLM_GRAPH_TYPE_DEFAULT;
        case 1: return LLM_GRAPH_TYPE_MTP;
        default: throw std::runtime_error("Unsupported ctx type");
    }
}

// Tests an optional fused operation by building a small graph that contains it, one token and one
// output per sequence, and only measuring it. If the scheduler put any such operation on a device
// other than its layer's, the flag is cleared, since data would cross devices at that layer. The
// flag must be true on entry, otherwise the graph would lack the operation. A graph with no
// operation of this kind leaves it enabled.
void murel_context::resolve_fused_op(int32_t kind, const char* name, bool& flag, uint32_t n_seqs,
                                     const murel_memory_context_i* mctx) {
    const char* fn = "resolve_fused_ops";
    if (!flag) return;
    if (!graph_reserve(n_seqs, n_seqs, n_seqs, mctx, true, nullptr)) {
        throw murel_reserve_error(std::string("failed to reserve graph for ") + name + " check");
    }
    for (const llm_fused_op& op : gf_res_reserve->fused_ops) {
        if (op.kind != kind) continue;
        OVRA_ASSERT(op.il >= 0);
        ovra_backend_t b = ovra_backend_sched_get_tensor_backend(sched.get(), op.tensor);
        ovra_backend_dev_t dev = b ? ovra_backend_get_device(b) : nullptr;
        ovra_backend_dev_t want = model.dev_layer(op.il);
        if (dev != want) {
            MUREL_LOG_WARN("%s: layer %d is assigned to device %s but %s is assigned to device %s (usually due to missing "
                           "support)\n",
                           fn, op.il, want ? ovra_backend_dev_name(want) : "none", name,
                           dev ? ovra_backend_dev_name(dev) : "none");
            flag = false;
            MUREL_LOG_WARN("%s: %s not supported, set to disabled\n", fn, name);
            return;
        }
    }
    flag = true;
    MUREL_LOG_INFO("%s: %s enabled\n", fn, name);
}

void murel_context::sched_reserve() {
    if (!sched_need_reserve) return;
    // Cleared before the work starts, so an ordinary failure is reported once and not repeated on
    // every decode. The blocking kind sets it again below.
    sched_need_reserve = false;
    try {
        sched_reserve_impl();
    } catch (const murel_reserve_blocking_error&) {
        // Computing this graph would abort the process: ask again at every decode.
        sched_need_reserve = true;
        throw;
    } catch (const murel_reserve_error&) {
        // Buffers that could not be reserved: later decodes go on with the
        // ones the scheduler holds, which grow as a graph needs.
        throw;
    } catch (const std::exception& e) {
        throw murel_reserve_error(e.what());
    }
}

// Reserves for the worst case in a fixed order: finish running work, reset the graph results, get
// a scheduler, settle the automatic features, then reserve a prompt graph, a
// one-token-per-sequence graph and a prompt graph again. The features have to be settled first,
// because they decide which nodes the three graphs contain.
void murel_context::sched_reserve_impl() {
    const char* fn = "sched_reserve";
    MUREL_LOG_INFO("%s: reserving ...\n", fn);
    synchronize();
    const int64_t t0 = ovra_time_us();

    const uint32_t n_seqs = cparams.n_seq_max;
    const uint32_t n_tokens = std::min(cparams.n_ctx, cparams.n_ubatch);
    const uint32_t max_nodes = graph_max_nodes();
    MUREL_LOG_DEBUG("%s: max_nodes = %zu\n", fn, size_t(max_nodes));

    // The graphs kept from earlier decodes depend on the state of the old reservation. Dropping
    // the last result forces process_ubatch() to build a new one.
    gf_res_last = nullptr;
    for (llm_graph_result* r : {gf_res_reserve.get(), gf_res_prev[0].get(), gf_res_prev[1].get()}) {
        r->set_max_nodes(max_nodes);
        r->reset();
    }
    sched_new(max_nodes, cparams.pipeline_parallel, cparams.op_offload);

    murel_memory_context_ptr mctx;
    if (memory) {
        MUREL_LOG_DEBUG("%s: reserving full memory module\n", fn);
        mctx = memory->init_full();
        if (!mctx) throw murel_reserve_error("failed to initialize memory module");
    }
    MUREL_LOG_DEBUG("%s: worst-case: n_tokens = %d, n_seqs = %d, n_outputs = %d\n", fn, int(n_tokens), int(n_seqs),
                    int(n_seqs));

    // Each automatic flag is cleared after its test, so the choice is made once and later
    // reservations keep it. Flash attention goes first because the K/V-row form starts from its
    // result.
    if (cparams.auto_fa) {
        resolve_fused_op(LLM_FUSED_OP_FLASH_ATTN, "Flash Attention", cparams.flash_attn, n_seqs, mctx.get());
        cparams.auto_fa = false;
    }
    if (cparams.auto_kv_rows) {
        cparams.kv_rows = cparams.flash_attn;
        resolve_fused_op(LLM_FUSED_OP_FLASH_ATTN_KV_ROWS, "Flash Attention over K/V rows", cparams.kv_rows, n_seqs,
                         mctx.get());
        cparams.auto_kv_rows = false;
    }
    if (cparams.auto_fused_hc) {
        MUREL_LOG_INFO("%s: resolving fused DeepSeek V4 HC support:\n", "resolve_fused_ops");
        resolve_fused_op(LLM_FUSED_OP_HC_PRE, "fused DeepSeek V4 HC pre", cparams.fused_hc_pre, n_seqs, mctx.get());
        resolve_fused_op(LLM_FUSED_OP_HC_COMB, "fused DeepSeek V4 HC comb", cparams.fused_hc_comb, n_seqs, mctx.get());
        resolve_fused_op(LLM_FUSED_OP_HC_POST, "fused DeepSeek V4 HC post", cparams.fused_hc_post, n_seqs, mctx.get());
        cparams.auto_fused_hc = false;
    }
    if (cparams.auto_fused_top_k_mask) {
        MUREL_LOG_INFO("%s: resolving fused top-k mask support:\n", "resolve_fused_ops");
        resolve_fused_op(LLM_FUSED_OP_TOP_K_MASK, "fused top-k mask", cparams.fused_top_k_mask, n_seqs, mctx.get());
        cparams.auto_fused_top_k_mask = false;
    }

    const bool no_alloc = model.no_alloc();
    const uint32_t n_outputs_pp = std::min(cparams.n_outputs_max, n_tokens);
    // When the model was loaded without allocating, the graph is only measured and the sizes go
    // directly into backend_buf_exp_size. A failed measurement throws, so the null result handled
    // below arises only from a real allocation. The retry then gives up pipeline parallelism,
    // which needs a scheduler created without it.
    ovra_cgraph* gf = graph_reserve(n_tokens, n_seqs, n_outputs_pp, mctx.get(), no_alloc,
                                    no_alloc ? backend_buf_exp_size.data() : nullptr);
    if (!gf) {
        if (!cparams.pipeline_parallel) throw murel_reserve_error("failed to allocate compute pp buffers");
        MUREL_LOG_WARN("%s: compute buffer allocation failed, retrying without pipeline parallelism\n", fn);
        cparams.pipeline_parallel = false;
        sched_new(max_nodes, false, cparams.op_offload);
        gf = graph_reserve(n_tokens, n_seqs, n_outputs_pp, mctx.get(), false, nullptr);
        if (!gf) throw murel_reserve_error("failed to allocate compute pp buffers");
    }
    const int n_splits_pp = ovra_backend_sched_get_n_splits(sched.get());
    const int n_nodes_pp = ovra_graph_n_nodes(gf);
    const int n_inputs_pp = int(gf_res_reserve->inputs.size());
    const int n_input_tensors_pp = n_input_tensors;
    // Remembered for output_reserve(), which must make room for logits in an embedding context
    // whose graph yields them.
    has_logits_output = gf_res_reserve->t_logits != nullptr;

    // The generation case: one token and one output per sequence. Only its node, split and input
    // counts are kept for the log line below.
    gf = graph_reserve(n_seqs, n_seqs, n_seqs, mctx.get(), no_alloc, nullptr);
    if (!gf) throw murel_reserve_error("failed to allocate compute tg buffers");
    const int n_splits_tg = ovra_backend_sched_get_n_splits(sched.get());
    const int n_nodes_tg = ovra_graph_n_nodes(gf);
    const int n_inputs_tg = int(gf_res_reserve->inputs.size());
    const int n_input_tensors_tg = n_input_tensors;

    // Two architectures are reserved with the whole micro-batch in a single sequence, the others
    // with it spread over all sequences.
    const uint32_t n_seqs_pp = (model.arch == LLM_ARCH_KIMI_LINEAR || model.arch == LLM_ARCH_MINIMAX_01) ? 1 : n_seqs;
    // The large graph is reserved last, so the scheduler is left laid out for it, and the sizes
    // read below are those after all three reservations.
    gf = graph_reserve(n_tokens, n_seqs_pp, n_outputs_pp, mctx.get(), no_alloc, nullptr);
    if (!gf) throw murel_reserve_error("failed to allocate compute pp buffers");

    for (size_t i = 0; i < backend_ptrs.size(); ++i) {
        // These are the figures the destructor compares with the scheduler's final sizes. Without
        // allocation the measured values from above are kept.
        if (!no_alloc) backend_buf_exp_size[i] = ovra_backend_sched_get_buffer_size(sched.get(), backend_ptrs[i]);
        if (backend_buf_exp_size[i] > 1) {
            MUREL_LOG_INFO("%s: %10s compute buffer size = %8.2f MiB\n", fn, ovra_backend_buft_name(backend_buft[i]),
                           double(backend_buf_exp_size[i]) / MiB);
        }
    }

    const bool same = n_nodes_pp == n_nodes_tg && n_splits_pp == n_splits_tg && n_inputs_pp == n_inputs_tg &&
                      n_input_tensors_pp == n_input_tensors_tg;
    auto num = [same](int a, int b) { return same ? murel_format("%d", a) : murel_format("%d / %d", a, b); };
    const std::string bs = same ? "" : murel_format(" (pp bs=%d, tg bs=%d)", int(n_tokens), int(n_seqs));
    MUREL_LOG_INFO("%s: graph%s: nodes = %s, splits = %s, input objects = %s, input tensors = %s\n", fn, bs.c_str(),
                   num(n_nodes_pp, n_nodes_tg).c_str(), num(n_splits_pp, n_splits_tg).c_str(),
                   num(n_inputs_pp, n_inputs_tg).c_str(), num(n_input_tensors_pp, n_input_tensors_tg).c_str());
    MUREL_LOG_INFO("%s: reserve took %.2f ms, sched copies = %d\n", fn, double(ovra_time_us() - t0) / 1000.0,
                   ovra_backend_sched_get_n_copies(sched.get()));
}

// Builds a graph for a made-up micro-batch of the given shape and reserves buffers for it, or with
// split_only just measures it. Returns null if the buffers could not be allocated. A graph that no
// backend can compute throws the blocking error, and a failed measurement throws bad_alloc. The
// returned graph belongs to gf_res_reserve and lasts until that result is next reset.
ovra_cgraph* murel_context::graph_reserve(uint32_t n_tokens, uint32_t n_seqs, uint32_t n_outputs_req,
                                          const murel_memory_context_i* mctx, bool split_only, size_t* sizes) {
    const char* fn = "graph_reserve";
    MUREL_LOG_DEBUG("%s: reserving a graph for ubatch with n_tokens = %4u, n_seqs = %2u, n_outputs = %4u\n", fn,
                    n_tokens, n_seqs, n_outputs_req);
    OVRA_ASSERT(n_outputs_req >= 1);
    if (n_tokens % n_seqs != 0) {
        // Rounded up so that each sequence gets the same number of tokens: 10 tokens over 4
        // sequences become 12, three each.
        n_tokens = (n_tokens / n_seqs + 1) * n_seqs;
        MUREL_LOG_DEBUG("%s: making n_tokens a multiple of n_seqs - n_tokens = %u, n_seqs = %u, n_outputs = %u\n", fn,
                        n_tokens, n_seqs, n_outputs_req);
    }
    ovra_backend_sched_reset(sched.get());
    gf_res_prev[0]->reset();
    gf_res_prev[1]->reset();
    gf_res_last = nullptr;
    // graph_params() takes the output count from the member, so the reserved count is put there
    // while the graph is built and the real one is restored afterwards.
    const int32_t save_n_outputs = n_outputs;
    n_outputs = int32_t(n_outputs_req);

    murel_batch_allocr tmp(model.hparams.n_pos_per_embd(), false);
    murel_ubatch ub = tmp.ubatch_reserve(n_tokens / n_seqs, n_seqs);
    const uint32_t n_seq_tokens = n_tokens / n_seqs;
    ub.data->seq_id_data.assign(n_tokens, 0);
    // Each token gets its own slot in seq_id_data, which the micro-batch keeps alive. The tokens
    // of one sequence are adjacent: token k of sequence s is at s * n_seq_tokens + k.
    for (uint32_t i = 0; i < n_tokens; ++i) ub.seq_id[i] = &ub.data->seq_id_data[i];
    for (uint32_t s = 0; s < n_seqs; ++s) {
        for (uint32_t k = 0; k < n_seq_tokens; ++k) {
            const uint32_t i = s * n_seq_tokens + k;
            ub.n_seq_id[i] = 1;
            ub.seq_id[i][0] = murel_seq_id(s);
            ub.output[i] = 0;
        }
    }
    // Outputs are dealt out in turn so that they cover as many sequences as possible. For 2
    // sequences of 3 tokens and 3 outputs, tokens 0, 3 and 1 are marked. If more outputs are asked
    // for than there are tokens, every token is marked.
    uint32_t marked = 0;
    for (uint32_t k = 0; k < n_seq_tokens && marked < n_outputs_req; ++k) {
        for (uint32_t s = 0; s < n_seqs && marked < n_outputs_req; ++s) {
            ub.output[s * n_seq_tokens + k] = 1;
            marked++;
        }
    }

    const int32_t gtype = decode_gtype();
    llm_graph_params gparams = graph_params(gf_res_reserve.get(), ub, mctx, gtype);
    gf_res_reserve->reset();
    ovra_cgraph* gf = murel_model_build_graph(model, gparams);
    // The check runs on the first graph built and is then skipped for this context. If it throws,
    // the flag stays false, so a context cannot go on with an unverified graph.
    if (!hadamard_verified && (!model.hadamard.folded_bindings.empty() || !model.hadamard.inverse_bindings.empty())) {
        murel_verify_hadamard_graph(gf, model.hadamard.folded_bindings, model.hadamard.inverse_bindings,
                                    moe_cache.get());
        hadamard_verified = true;
    }
    n_input_tensors = murel_graph_n_input_tensors(gf);
    n_outputs = save_n_outputs;

    // A model file whose tensors no backend can compute is refused here, before any decode.
    char why[512];
    if (!ovra_backend_sched_graph_supported(sched.get(), gf, why, sizeof(why))) {
        throw murel_reserve_blocking_error(murel_format("%s: %s", fn, why));
    }

    if (split_only) {
        // Measuring assigns every node a backend without allocating buffers.
        std::vector<size_t> scratch(sizes ? 0 : backend_ptrs.size(), 0);
        // The caller's array receives the sizes if it gave one; otherwise they land in a scratch
        // vector and only the placement of the nodes is of interest, as in resolve_fused_op().
        if (!ovra_backend_sched_reserve_size(sched.get(), gf, sizes ? sizes : scratch.data())) {
            throw std::bad_alloc();
        }
    } else if (!ovra_backend_sched_reserve(sched.get(), gf)) {
        OVRA_ASSERT(!sizes);
        MUREL_LOG_ERROR("%s: failed to allocate compute buffers\n", fn);
        return nullptr;
    }
    return gf;
}

// Gathers what a graph depends on at this moment. cparams is copied, so a temporary change such as
// the one in encode() counts only if made before this call. Adapters, control vector and
// cross-attention data go by pointer and must stay alive while the graph is in use. The member
// n_outputs has to be set for the micro-batch beforehand. Foreign device rows are passed only when
// they are readable right now.
llm_graph_params murel_context::graph_params(llm_graph_result* res, const murel_ubatch& ubatch,
                                             const murel_memory_context_i* mctx, int32_t gtype) const {
    llm_graph_params p;
    p.model = &model;
    p.cparams = cparams;
    p.ubatch = ubatch;
    p.gtype = gtype;
    p.sched = sched.get();
    p.backend_cpu = backend_cpu;
    p.mctx = mctx;
    p.loras = &loras;
    p.cvec = cvec.get();
    p.samplers = sampling.samplers;
    p.layer_inp_dev = layer_inp.dev;
    p.layer_inp_src = can_read_embd_rows() ? cparams.ctx_other->layer_inp.dev : nullptr;
    p.h_nextn_dev = cparams.embeddings_nextn_dev ? h_nextn.dev : nullptr;
    p.h_nextn_src = can_read_state_rows() ? cparams.ctx_state_src->h_nextn.dev : nullptr;
    p.cross = &cross;
    p.moe_cache = moe_cache.get();
    p.n_outputs = n_outputs;
    p.cb = graph_get_cb();
    p.res = res;
    return p;
}

llm_graph_cb murel_context::graph_get_cb() const {
    // Called for the tensors of a graph under construction. It names them, with the layer appended
    // as in "norm-3", and may pin them to a backend. The function captures this context by
    // pointer, so it must not be used after the context is gone.
    return [this](const murel_ubatch& ubatch, ovra_tensor* cur, const char* name, int il) {
        if (il >= 0) {
            ovra_set_name(cur, murel_format("%s-%d", name, il).c_str());
        } else {
            ovra_set_name(cur, name);
        }
        const bool small = ubatch.n_tokens < 32 || model.n_gpu_layers() > int32_t(model.hparams.n_layer_all);
        // For small micro-batches, or when all layers are offloaded, the layer's norm and l_last
        // results are tied to a backend on the layer's own device, provided that backend supports
        // the operation. Otherwise the scheduler is free to choose. Layer -1 has no device and is
        // left out.
        if (small && il != -1 && (std::strcmp(name, "norm") == 0 || std::strcmp(name, "l_last") == 0)) {
            ovra_backend_dev_t dev = model.dev_layer(il);
            for (ovra_backend_t b : backend_ptrs) {
                if (ovra_backend_get_device(b) == dev && ovra_backend_supports_op(b, cur)) {
                    ovra_backend_sched_set_tensor_backend(sched.get(), cur, b);
                }
            }
        }
    };
}

ovra_status murel_context::graph_compute(ovra_cgraph* gf, bool batched) {
    const int n_threads = batched ? cparams.n_threads_batch : cparams.n_threads;
    ovra_threadpool* tp = batched ? threadpool_batch : threadpool;
    using set_tp_fn = void (*)(ovra_backend_t, ovra_threadpool*);
    using pause_fn = void (*)(ovra_threadpool*);
    pause_fn pause = nullptr;
    if (backend_cpu) {
        // Both thread pool functions are found by name and may be missing, in which case the pool
        // is neither set nor paused.
        ovra_backend_reg_t reg = ovra_backend_dev_backend_reg(ovra_backend_get_device(backend_cpu));
        if (auto f = reinterpret_cast<set_tp_fn>(ovra_backend_reg_get_proc_address(reg, "ovra_backend_cpu_set_threadpool"))) {
            f(backend_cpu, tp);
        }
        pause = reinterpret_cast<pause_fn>(ovra_backend_reg_get_proc_address(reg, "ovra_threadpool_pause"));
    }
    for (auto& [b, f] : set_n_threads_fns) f(b, n_threads);
    // The cache recognises an id tensor by its address. A reused graph has the same tensor at the
    // same address with new contents, so without this reset the previous run's experts would be
    // uploaded.
    expert_ids = {};

    // Only queues the work; success here means that it was accepted. Results are available after
    // synchronize().
    const ovra_status status = ovra_backend_sched_graph_compute_async(sched.get(), gf);
    if (status != OVRA_EXIT_SUCCESS) {
        MUREL_LOG_ERROR("%s: ovra_backend_sched_graph_compute_async failed with error %d\n", "graph_compute", int(status));
    }
    if (tp && pause && ovra_backend_sched_get_n_splits(sched.get()) > 1) pause(tp);
    return status;
}

std::map<ovra_backend_buffer_type_t, size_t> murel_context::memory_breakdown_compute() const {
    std::map<ovra_backend_buffer_type_t, size_t> out;
    for (size_t i = 0; i < backend_ptrs.size(); ++i) {
        if (!sched) break;
        ovra_backend_buffer_type_t buft = ovra_backend_sched_get_buffer_type(sched.get(), backend_ptrs[i]);
        // Several backends may share a buffer type, hence the sum. If nothing was allocated, the
        // measured sizes stand in for the real ones.
        out[buft] += model.no_alloc() ? backend_buf_exp_size[i]
                                      : ovra_backend_sched_get_buffer_size(sched.get(), backend_ptrs[i]);
    }
    return out;
}

// ---- decode ----

llm_graph_result* murel_context::process_ubatch(const murel_ubatch& ubatch, int32_t gtype,
                                                murel_memory_context_i* mctx, ovra_status& status) {
    // Computes one micro-batch and returns its graph result, or null with the reason in `status`.
    // A status of -1 marks a refused input or graph, which the callers turn into -3; allocation
    // failures and aborts keep their own codes. n_outputs must already hold this micro-batch's
    // count. The method does not roll the memory back itself; decode() does that for any null
    // result.
    const char* fn = "process_ubatch";
    if (const auto* builder = dynamic_cast<const llm_graph_builder_i*>(&model)) {
        std::string why;
        if (!builder->accepts_ubatch(ubatch, why)) {
            MUREL_LOG_ERROR("%s: %s\n", fn, why.c_str());
            status = ovra_status(-1);
            return nullptr;
        }
    }
    // The decoder's cross attention reads the rows the last encode stored.
    if (model.arch == LLM_ARCH_T5 && gtype != LLM_GRAPH_TYPE_ENCODER && cross.seq_ids_enc.empty()) {
        MUREL_LOG_ERROR("%s: murel_encode must be called first\n", fn);
        status = ovra_status(-1);
        return nullptr;
    }
    if (mctx && !mctx->apply()) {
        MUREL_LOG_ERROR("%s: failed to apply memory context\n", fn);
        status = ovra_status(-1);
        return nullptr;
    }
    // Graphs with and without outputs live in separate results, but reuse also requires that this
    // result was the last one allocated, since the scheduler has been reset for each newer graph.
    // Micro-batches that alternate between the two kinds are therefore rebuilt each time.
    llm_graph_result* res = n_outputs > 0 ? gf_res_prev[1].get() : gf_res_prev[0].get();
    llm_graph_params gparams = graph_params(res, ubatch, mctx, gtype);

    if (!graph_reuse_disable && res == gf_res_last && res->can_reuse(gparams)) {
        n_reused++;
    } else {
        // Forgotten before rebuilding, so a failure at any later step cannot leave a half-prepared
        // graph marked as reusable. It is set again only after the allocation has succeeded.
        gf_res_last = nullptr;
        res->reset();
        ovra_backend_sched_reset(sched.get());
        ovra_backend_sched_set_eval_callback(sched.get(), cparams.cb_eval, cparams.cb_eval_user_data);
        ovra_cgraph* gf = nullptr;
        bool short_of_memory = false;
        try {
            gf = murel_model_build_graph(model, gparams);
        } catch (const std::bad_alloc&) {
            // The memory already holds this micro-batch; failing here lets decode take it back out.
            MUREL_LOG_ERROR("%s: out of memory while building the graph\n", fn);
            short_of_memory = true;
            res->reset();
        } catch (const std::exception& e) {
            MUREL_LOG_ERROR("%s: %s\n", fn, e.what());
            res->reset();
        }
        if (!gf) {
            MUREL_LOG_ERROR("%s: failed to initialize graph\n", fn);
            status = short_of_memory ? OVRA_STATUS_ALLOC_FAILED : ovra_status(-1);
            return nullptr;
        }
        if (!ovra_backend_sched_alloc_graph(sched.get(), gf)) {
            MUREL_LOG_ERROR("%s: failed to allocate graph\n", fn);
            status = OVRA_STATUS_ALLOC_FAILED;
            return nullptr;
        }
        gf_res_last = res;
    }
    try {
        // Needed for reused graphs as well: reuse keeps the structure and the buffers, while
        // tokens, positions and masks come from the current micro-batch.
        res->set_inputs(&ubatch);
    } catch (const std::bad_alloc&) {
        MUREL_LOG_ERROR("%s: out of memory while setting the graph's inputs\n", fn);
        status = OVRA_STATUS_ALLOC_FAILED;
        return nullptr;
    } catch (const std::exception& e) {
        // An input the micro-batch cannot fill: nothing ran, decode takes the micro-batch back out.
        MUREL_LOG_ERROR("%s: %s\n", fn, e.what());
        status = ovra_status(-1);
        return nullptr;
    }

    // A single token uses the generation threads and pool, anything larger the batch ones.
    const ovra_status st = graph_compute(res->gf, ubatch.n_tokens > 1);
    if (st != OVRA_EXIT_SUCCESS) {
        MUREL_LOG_ERROR("%s: failed to compute graph, compute status: %d\n", fn, int(st));
        status = st;
        return nullptr;
    }
    status = OVRA_EXIT_SUCCESS;
    return res;
}

// Lets the memory carry out pending shifts and copies or, with `optimize`, rearrange its contents.
// Returns true when there was something to do, which decode() takes as a reason to try once more
// for a slot. A missing memory, no change and a failed preparation all give false.
bool murel_context::memory_update(bool optimize) {
    if (!memory) return false;
    murel_memory_context_ptr mctx = memory->init_update(this, optimize);
    if (!mctx) return false;
    switch (mctx->get_status()) {
        case MUREL_MEMORY_STATUS_OK: break;
        case MUREL_MEMORY_STATUS_NO_CHANGE: return false;
        default:
            MUREL_LOG_ERROR("%s: failed to prepare memory update\n", "memory_update");
            return false;
    }
    // The memory's own graphs run on the same scheduler and take over its allocation, so the
    // graphs kept for reuse are invalid from here on.
    gf_res_prev[0]->reset();
    gf_res_prev[1]->reset();
    gf_res_last = nullptr;
    {
        murel_kv_update_env env;
        env.sched = sched.get();
        env.res = gf_res_reserve.get();
        env.cparams = &cparams;
        // The update graphs run with the single-token threads and pool. They use gf_res_reserve,
        // which holds no decoded results, so no output is lost.
        env.compute = [this](ovra_cgraph* gf) { return graph_compute(gf, false) == OVRA_EXIT_SUCCESS; };
        env.synchronize = [this]() { synchronize(); };
        mctx->set_update_env(env);
    }
    if (!mctx->apply()) MUREL_LOG_ERROR("%s: failed to apply memory update\n", "memory_update");
    // Shifts and copies change what the worst-case graph sees.
    murel_memory_context_ptr full = memory->init_full();
    if (!full) throw murel_reserve_error("failed to initialize memory context");
    const uint32_t n_tokens = std::min(cparams.n_ctx, cparams.n_ubatch);
    ovra_cgraph* gf = nullptr;
    try {
        gf = graph_reserve(n_tokens, cparams.n_seq_max, std::min(cparams.n_outputs_max, n_tokens), full.get(), false,
                           nullptr);
    } catch (const murel_reserve_blocking_error&) {
        sched_need_reserve = true;
        throw;
    } catch (const murel_reserve_error&) {
        throw;
    } catch (const std::exception& e) {
        throw murel_reserve_error(e.what());
    }
    // A null graph is only logged and the method still reports an update; the scheduler then
    // allocates what the next graph needs when decode() runs it.
    if (!gf) {
        MUREL_LOG_ERROR("%s: failed to reserve graph after the memory update\n", "memory_update");
    }
    return true;
}

// Returns 0 on success, 1 if the memory has no room for the batch, 2 if the computation was
// aborted, -1 for a batch refused before any work, -2 for memory or allocation failures and -3
// when a graph could not be built or computed. All checks come before the first change to the
// queue counters. On success the results may still be in flight, so synchronize() is needed before
// reading them.
int32_t murel_context::decode(const murel_batch_ext& batch) {
    const char* fn = "decode";
    if (!memory) {
        MUREL_LOG_DEBUG("%s: cannot decode batches with this context (calling encode() instead)\n", fn);
        return encode(batch);
    }
    if (batch.entries.empty()) {
        MUREL_LOG_ERROR("%s: n_tokens == 0\n", fn);
        return -1;
    }
    // Drafters take target-feature rows of their extended input width as well.
    if (batch.n_embd != 0 && batch.n_embd != batch.header.n_embd_inp &&
        !(model.arch == LLM_ARCH_DFLASH && batch.n_embd == batch.header.n_embd_inp_ext)) {
        MUREL_LOG_ERROR("%s: embd row width %zu does not match the decoder input %zu\n", fn, size_t(batch.n_embd),
                        size_t(batch.header.n_embd_inp));
        return -1;
    }
    if (model.arch == LLM_ARCH_EAGLE3) {
        for (const murel_batch_ext_entry& e : batch.entries) {
            if (e.token < 0 || !e.has_embd) {
                MUREL_LOG_ERROR("%s: the EAGLE3 decoder needs a token and a g row for every position\n", fn);
                return -1;
            }
        }
    }
    // The first entry stands for the whole batch here: if it refers to a row, the batch is treated
    // as one that reads foreign rows, and the ordering with the other context below is based on
    // the same entry.
    if (batch.entries[0].embd_row >= 0 && !can_read_embd_rows()) {
        MUREL_LOG_ERROR("%s: this context cannot read embd rows (needs a DFlash/DSpark decoder and a layer input device "
                        "buffer in ctx_other)\n",
                        fn);
        return -1;
    }
    if (batch.entries[0].state_row >= 0 && !can_read_state_rows()) {
        MUREL_LOG_ERROR("%s: this context cannot read state rows (needs an MTP context and an h_nextn device buffer in "
                        "ctx_state_src)\n",
                        fn);
        return -1;
    }
    const bool output_all = cparams.embeddings || !cparams.causal_attn;

    // Chains were prepared for n_outputs_max_per_seq rows, so a sequence with a sampler may not
    // ask for more. In an embedding context every entry counts as an output. With a limit of 1,
    // two outputs on sequence 0 are refused if it has a sampler and pass this check if it has
    // none.
    if (!sampling.samplers.empty()) {
        const uint32_t limit = cparams.kv_unified ? uint32_t(MUREL_MAX_SEQ) : cparams.n_seq_max;
        std::vector<int32_t> per_seq(limit, 0);
        for (const murel_batch_ext_entry& e : batch.entries) {
            if (!e.output && !cparams.embeddings) continue;
            for (murel_seq_id s : e.seq_ids) {
                if (s < 0 || uint32_t(s) >= limit) continue;
                if (++per_seq[size_t(s)] > int32_t(cparams.n_outputs_max_per_seq) && sampling.samplers.count(s)) {
                    MUREL_LOG_ERROR("%s: backend sampling supports at most %u outputs per sequence (seq_id %d had %d)\n",
                                    fn, cparams.n_outputs_max_per_seq, s, per_seq[size_t(s)]);
                    return -1;
                }
            }
        }
    }

    if (!balloc->init(batch, murel_model_get_vocab(&model), cparams.embeddings)) {
        MUREL_LOG_ERROR("%s: failed to initialize batch\n", fn);
        return -1;
    }
    const uint32_t n_tokens_all = balloc->get_n_tokens();
    const uint32_t n_outputs_all = balloc->get_n_outputs();
    if (cparams.embeddings && n_outputs_all != n_tokens_all) {
        MUREL_LOG_ERROR("%s: pooled embedding requires that all tokens are output (n_outputs_all = %d, n_tokens_all = "
                        "%d)\n",
                        fn, int(n_outputs_all), int(n_tokens_all));
        return -1;
    }
    // A batch is the caller's input: one the context cannot take is refused, not asserted.
    if (n_tokens_all > cparams.n_batch) {
        MUREL_LOG_ERROR("%s: the batch holds %u tokens, more than n_batch = %u\n", fn, n_tokens_all, cparams.n_batch);
        return -1;
    }
    // Without a causal mask every token attends to all others, so the batch cannot be spread over
    // several micro-batches.
    if (!cparams.causal_attn && cparams.n_ubatch < n_tokens_all) {
        MUREL_LOG_ERROR("%s: non-causal attention needs n_ubatch >= n_tokens (%u < %u)\n", fn, cparams.n_ubatch,
                        n_tokens_all);
        return -1;
    }

    if (!embd_seq.empty()) {
        // Queued copies write straight into the vectors held by embd_seq, so they have to finish
        // before the vectors are destroyed.
        synchronize();
        embd_seq.clear();
    }
    // The clock keeps running from the first decode since the last wait, and the token count adds
    // up with it; synchronize() books both together.
    if (t_compute_start_us == 0) t_compute_start_us = ovra_time_us();
    n_queued_tokens += n_tokens_all;
    // Swaps and indices nobody applied belong to the previous results. Applied to the new rows
    // they would scramble them.
    output_swaps.clear();
    embd_batch_idxs.clear();

    sched_reserve();
    // Pending shifts are applied before a slot is searched, and after the reservation because they
    // run on the scheduler.
    memory_update(false);

    murel_memory_context_ptr mctx;
    bool did_optimize = false;
    // Looks for room for the whole batch and tries at most twice: after the first refusal the
    // memory is optimized, and if that changed something the search is repeated. A result of 1
    // leaves nothing computed, so the caller can free cells or send a smaller batch.
    while (true) {
        mctx = memory->init_batch(*balloc, cparams.n_ubatch, output_all);
        if (!mctx) return -2;
        const murel_memory_status st = mctx->get_status();
        if (st == MUREL_MEMORY_STATUS_OK) break;
        if (st == MUREL_MEMORY_STATUS_NO_CHANGE) {
            MUREL_LOG_ERROR("%s: unexpected memory context status: %d\n", fn, int(st));
            return -2;
        }
        if (st == MUREL_MEMORY_STATUS_PREPARE_FAILED) {
            if (!did_optimize) {
                did_optimize = true;
                if (memory_update(true)) {
                    MUREL_LOG_DEBUG("%s: retrying batch size %d after cache optimization\n", fn, int(n_tokens_all));
                    continue;
                }
            }
            MUREL_LOG_WARN("%s: failed to find a memory slot for batch of size %d\n", fn, int(n_tokens_all));
            return 1;
        }
        MUREL_LOG_ERROR("%s: compute failed while preparing batch of size %d\n", fn, int(n_tokens_all));
        return -2;
    }

    // Space for all outputs of the batch is taken at once, before the loop. The asynchronous
    // copies need targets that do not move while later micro-batches are processed.
    if (output_reserve(int32_t(n_outputs_all)) < n_outputs_all) {
        MUREL_LOG_ERROR("%s: could not reserve space for batch with %d outputs\n", fn, int(n_outputs_all));
        return -2;
    }
    for (const auto& [seq, smpl] : sampling.samplers) murel_sampler_backend_prepare(smpl);

    // Order the use of shared device rows with the contexts that write or read them.
    murel_context* other = cparams.ctx_other;
    murel_context* state_src = cparams.ctx_state_src;
    const bool reads_embd_rows = batch.entries[0].embd_row >= 0 && other;
    const bool reads_state_rows = batch.entries[0].state_row >= 0 && state_src;
    ovra_backend_t other_backend = nullptr;
    ovra_backend_t state_backend = nullptr;
    if (reads_embd_rows) {
        other_backend = backend_on(other->layer_inp.device);
        // The other context's rows must be complete before they are read. Its written event
        // suffices if it has one; otherwise all its work is awaited.
        if (other->layer_inp.written && other_backend) {
            ovra_backend_event_synchronize(other->layer_inp.written.get());
        } else {
            other->synchronize();
        }
    }
    // Covers the reverse direction: a reader may still be using the rows of the previous decode,
    // so this context's backend waits for the reader's event before the new graph overwrites them.
    if (layer_inp.dev && layer_inp.consumed && layer_inp.consumed_pending) {
        ovra_backend_event_wait(layer_inp.backend, layer_inp.consumed.get());
    }
    if (reads_state_rows) {
        state_backend = backend_on(state_src->h_nextn.device);
        if (state_src->h_nextn.written_pending) {
            ovra_backend_event_synchronize(state_src->h_nextn.written.get());
        } else {
            state_src->synchronize();
        }
    }
    const bool writes_h_nextn = cparams.embeddings_nextn_dev && h_nextn.dev;
    if (writes_h_nextn && h_nextn.consumed_pending) ovra_backend_event_wait(h_nextn.backend, h_nextn.consumed.get());

    const int32_t gtype = decode_gtype();
    const size_t n_vocab = n_vocab_rows();
    const size_t n_embd_out = model.hparams.n_embd_out();
    int64_t n_outputs_prev = 0;
    uint32_t n_tokens_prev = 0;
    do {
        const murel_ubatch& ubatch = mctx->get_ubatch();
        // If all tokens are outputs the count is the micro-batch size and the flags need no scan.
        // The value must be set before process_ubatch(), which picks the graph result by it and
        // passes it to the graph.
        if (n_outputs_all == n_tokens_all) {
            n_outputs = int32_t(ubatch.n_tokens);
        } else {
            int32_t n = 0;
            for (uint32_t i = 0; i < ubatch.n_tokens; ++i) n += ubatch.output[i] != 0;
            n_outputs = n;
        }

        ovra_status status = OVRA_EXIT_SUCCESS;
        llm_graph_result* res = process_ubatch(ubatch, gtype, mctx.get(), status);
        if (!res) {
            // The memory was given cells for tokens that were never computed, so they are taken
            // out again, per sequence from the lowest position of this micro-batch upwards. If
            // sequence 0 had positions 10 to 13 here, everything from 10 on goes. Micro-batches
            // computed earlier in the same call stay in the memory, so after an error the batch
            // may be partly decoded.
            murel_pos pos_min[MUREL_MAX_SEQ];
            std::fill(pos_min, pos_min + MUREL_MAX_SEQ, std::numeric_limits<murel_pos>::max());
            for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
                const murel_seq_id s = ubatch.seq_id[i][0];
                pos_min[s] = std::min(pos_min[s], ubatch.pos[i]);
            }
            bool removed = true;
            for (int s = 0; s < MUREL_MAX_SEQ; ++s) {
                if (pos_min[s] == std::numeric_limits<murel_pos>::max()) continue;
                MUREL_LOG_WARN("%s: removing memory module entries for seq_id = %d, pos = [%d, +inf)\n", fn, s, pos_min[s]);
                if (!memory->seq_rm(s, pos_min[s], -1)) {
                    MUREL_LOG_ERROR("%s: the memory refused to remove seq_id = %d, pos = [%d, +inf)\n", fn, s, pos_min[s]);
                    removed = false;
                }
            }
            // The memory still holds positions no graph computed: a memory failure, whatever stopped the step.
            if (!removed) return -2;
            switch (int(status)) {
                case OVRA_EXIT_ABORTED: return 2;
                case OVRA_STATUS_ALLOC_FAILED: return -2;
                case -1: return -3;
                case OVRA_EXIT_SUCCESS: OVRA_ABORT("should not happen");
                default: return -3;
            }
        }

        ovra_tensor* t_logits = res->t_logits;
        ovra_tensor* t_embd = cparams.embeddings ? (res->t_embd_pooled ? res->t_embd_pooled : res->t_embd) : nullptr;

        // Rows go behind those of earlier micro-batches, in computation order. If every output
        // belongs to sequences with samplers, the raw logits are not copied at all.
        if (logits.has_data() && t_logits && n_outputs > 0 && ubatch_has_unsampled_outputs(ubatch)) {
            ovra_backend_t b = ovra_backend_sched_get_tensor_backend(sched.get(), t_logits);
            OVRA_ASSERT(b != nullptr);
            OVRA_ASSERT(n_outputs_prev + n_outputs <= int64_t(n_outputs_all));
            OVRA_ASSERT(size_t(n_outputs_prev + n_outputs) * n_vocab <= logits.size);
            ovra_backend_tensor_get_async(b, t_logits, logits.data + size_t(n_outputs_prev) * n_vocab, 0,
                                          size_t(n_outputs) * n_vocab * sizeof(float));
        }
        if (embd.has_data() && t_embd && n_outputs > 0) {
            ovra_backend_t b = ovra_backend_sched_get_tensor_backend(sched.get(), t_embd);
            OVRA_ASSERT(b != nullptr);
            switch (cparams.pooling_type) {
                case 0:
                    OVRA_ASSERT(size_t(n_outputs_prev + n_outputs) * n_embd_out <= embd.size);
                    copy_embd_rows(b, t_embd, embd.data + size_t(n_outputs_prev) * n_embd_out, n_embd_out,
                                   size_t(n_outputs));
                    break;
                case 1:
                case 2:
                case 3:
                case 4: {
                    // Pooled results have one row per distinct sequence and not per token, found
                    // through seq_idx. The vector is resized before its address is given to the
                    // asynchronous copy and must not be resized or freed until synchronize().
                    const size_t width =
                        cparams.pooling_type == 4 ? model.hparams.n_cls_out : pooled_width(t_embd, n_embd_out);
                    for (uint32_t s = 0; s < ubatch.n_seqs_unq; ++s) {
                        const murel_seq_id seq = ubatch.seq_id_unq[s];
                        const int32_t row = ubatch.seq_idx[seq];
                        embd_seq[seq].resize(width);
                        ovra_backend_tensor_get_async(b, t_embd, embd_seq[seq].data(), size_t(row) * width * sizeof(float),
                                                      width * sizeof(float));
                    }
                    break;
                }
                default: OVRA_ABORT("unknown pooling type");
            }
        }
        const bool captured = capture_layer_inputs(res, n_tokens_prev, ubatch.n_tokens);

        ovra_tensor* t_h_nextn = cparams.embeddings_nextn ? res->t_h_nextn : nullptr;
        const bool masked = cparams.embeddings_nextn_masked;
        // Masked rows are counted in outputs, unmasked ones in tokens, and the offset follows the
        // same unit. After a micro-batch of 8 tokens with 1 output, the next rows start at 1 or at
        // 8.
        const size_t rows = masked ? size_t(n_outputs) : ubatch.n_tokens;
        const size_t row_off = masked ? size_t(n_outputs_prev) : size_t(n_tokens_prev);
        bool nextn_rows = false;
        if (embd_nextn.has_data() && t_h_nextn && rows > 0 && cparams.pooling_type == 0 &&
            !cparams.embeddings_nextn_dev) {
            OVRA_ASSERT((row_off + rows) * n_embd_out <= embd_nextn.size);
            ovra_backend_t b = ovra_backend_sched_get_tensor_backend(sched.get(), t_h_nextn);
            ovra_backend_tensor_get_async(b, t_h_nextn, embd_nextn.data + row_off * n_embd_out, 0,
                                          rows * n_embd_out * sizeof(float));
            nextn_rows = !masked;
        }
        if (captured || nextn_rows) {
            const std::vector<int32_t>& idxs = ubatch.data->batch_idxs;
            OVRA_ASSERT(idxs.size() == ubatch.n_tokens);
            // The indices must cover every token from the first micro-batch on, because slot i
            // describes row i of the captured data. The assertion catches a graph that delivered
            // rows for some micro-batches and not for others.
            OVRA_ASSERT(embd_batch_idxs.size() == n_tokens_prev);
            embd_batch_idxs.insert(embd_batch_idxs.end(), idxs.begin(), idxs.end());
        }
        if (!sampling.samplers.empty()) {
            const size_t row0 = size_t(n_outputs_prev);
            sampling_copy_async(res->t_sampled_tokens, sampling.sampled, 1, row0, nullptr);
            sampling_copy_async(res->t_sampled_probs, sampling.probs, n_vocab, row0, &sampling.probs_count);
            sampling_copy_async(res->t_sampled_logits, sampling.logits, n_vocab, row0, &sampling.logits_count);
            sampling_copy_async(res->t_sampled_candidates, sampling.candidates, n_vocab, row0,
                                &sampling.candidates_count);
        }

        n_outputs_prev += n_outputs;
        n_tokens_prev += ubatch.n_tokens;
    } while (mctx->next());

    // Recorded after all micro-batches have been queued, so the event passes only when the last
    // rows have been written.
    if (layer_inp.dev && layer_inp.written) ovra_backend_event_record(layer_inp.written.get(), layer_inp.backend);
    if (writes_h_nextn) {
        ovra_backend_event_record(h_nextn.written.get(), h_nextn.backend);
        h_nextn.written_pending = true;
    }
    // Tells the writing context when its rows may be overwritten. The event is recorded behind
    // this decode's graphs; without a common backend or an event this context waits for its own
    // work, after which the rows are free at once.
    if (reads_state_rows) {
        if (state_backend && state_src->h_nextn.consumed) {
            ovra_backend_event_record(state_src->h_nextn.consumed.get(), state_backend);
            state_src->h_nextn.consumed_pending = true;
        } else {
            synchronize();
        }
    }
    if (reads_embd_rows) {
        if (other_backend && other->layer_inp.consumed) {
            ovra_backend_event_record(other->layer_inp.consumed.get(), other_backend);
            other->layer_inp.consumed_pending = true;
        } else {
            synchronize();
        }
    }

    // The loop left the count of the last micro-batch here; output_resolve_row() needs the total.
    n_outputs = int32_t(n_outputs_all);
    if (n_outputs > 0) {
        std::vector<int32_t>& out_ids = balloc->get_out_ids();
        OVRA_ASSERT(out_ids.size() == size_t(n_outputs));
        bool sorted = true;
        for (size_t i = 0; i < out_ids.size(); ++i) {
            output_ids[size_t(out_ids[i])] = int32_t(i);
            sorted = sorted && out_ids[i] == int32_t(i);
        }
        if (!sorted && n_outputs > 1) {
            // out_ids[i] is the batch position of output row i. A selection sort orders the
            // positions and records each exchange, at most n - 1 of them. For [3, 1, 2] it notes
            // (0, 1) and then (1, 2). The rows themselves are not touched, because the copies may
            // still be in flight; output_reorder() replays the exchanges in the same order.
            for (size_t i = 0; i < out_ids.size(); ++i) {
                size_t j_min = i;
                for (size_t j = i + 1; j < out_ids.size(); ++j) {
                    if (out_ids[j] < out_ids[j_min]) j_min = j;
                }
                if (j_min == i) continue;
                std::swap(out_ids[i], out_ids[j_min]);
                output_swaps.push_back({uint32_t(i), uint32_t(j_min)});
            }
            std::fill(output_ids.begin(), output_ids.end(), -1);
            // The map now describes the rows as they will be after the exchanges, which is why the
            // getters must reorder before they look anything up.
            for (size_t i = 0; i < out_ids.size(); ++i) output_ids[size_t(out_ids[i])] = int32_t(i);
        }
    }
    return 0;
}

// Runs the whole batch through the encoder graph as one micro-batch, without touching the memory
// and with causal attention off. decode() comes here for contexts that have no memory. The return
// codes match those of decode() except that 1 cannot occur, as no slot is searched.
int32_t murel_context::encode(const murel_batch_ext& batch) {
    const char* fn = "encode";
    if (batch.entries.empty()) {
        MUREL_LOG_ERROR("%s: n_tokens == 0\n", fn);
        return -1;
    }
    if (batch.n_embd != 0 && batch.n_embd != model.hparams.n_embd_inp_ext()) {
        MUREL_LOG_ERROR("%s: embd row width %zu does not match the encoder input %u\n", fn, size_t(batch.n_embd),
                        model.hparams.n_embd_inp_ext());
        return -1;
    }
    if (batch.entries[0].embd_row >= 0) {
        MUREL_LOG_ERROR("%s: embd row batches are not supported by encode\n", fn);
        return -1;
    }
    // Every token becomes an output if the context has a memory, or if embeddings were requested.
    if (!balloc->init(batch, murel_model_get_vocab(&model), memory != nullptr || cparams.embeddings)) {
        MUREL_LOG_ERROR("%s: failed to initialize batch\n", fn);
        return -1;
    }
    const uint32_t n_tokens = balloc->get_n_tokens();
    balloc->split_reset();
    const murel_ubatch ubatch = balloc->split_simple(n_tokens);
    if (cparams.n_ubatch < n_tokens) {
        MUREL_LOG_ERROR("%s: the encoder reads the batch in one pass, n_tokens = %u > n_ubatch = %u, increase n_ubatch "
                        "(-ub)\n",
                        fn, n_tokens, cparams.n_ubatch);
        return -1;
    }
    if (!embd_seq.empty()) {
        synchronize();
        embd_seq.clear();
    }
    if (t_compute_start_us == 0) t_compute_start_us = ovra_time_us();
    sched_reserve();
    n_queued_tokens += n_tokens;

    const uint32_t n_outputs_all = balloc->get_n_outputs();
    if (output_reserve(int32_t(n_outputs_all)) < n_outputs_all) {
        MUREL_LOG_ERROR("%s: could not reserve space for batch with %u outputs\n", fn, n_outputs_all);
        return -2;
    }
    const std::vector<int32_t>& out_ids = balloc->get_out_ids();
    for (size_t i = 0; i < out_ids.size(); ++i) output_ids[size_t(out_ids[i])] = int32_t(i);
    n_outputs = int32_t(n_outputs_all);

    const bool causal = cparams.causal_attn;
    // Switched off only while the graph is built and run, and restored before the result is
    // examined, so the error returns below do not leave the context changed.
    cparams.causal_attn = false;
    ovra_status status = OVRA_EXIT_SUCCESS;
    llm_graph_result* res = process_ubatch(ubatch, LLM_GRAPH_TYPE_ENCODER, nullptr, status);
    cparams.causal_attn = causal;
    if (!res) {
        switch (int(status)) {
            case OVRA_STATUS_ALLOC_FAILED: return -2;
            case OVRA_EXIT_ABORTED: return 2;
            case OVRA_EXIT_SUCCESS: OVRA_ABORT("should not happen");
            default: return -3;
        }
    }
    const size_t n_vocab = n_vocab_rows();
    const size_t n_embd_out = model.hparams.n_embd_out();
    if (logits.has_data() && res->t_logits) {
        ovra_backend_t b = ovra_backend_sched_get_tensor_backend(sched.get(), res->t_logits);
        ovra_backend_tensor_get_async(b, res->t_logits, logits.data, 0, size_t(n_outputs) * n_vocab * sizeof(float));
    }
    ovra_tensor* t_embd = res->t_embd_pooled ? res->t_embd_pooled : res->t_embd;
    if (embd.has_data() && t_embd) {
        ovra_backend_t b = ovra_backend_sched_get_tensor_backend(sched.get(), t_embd);
        if (cparams.pooling_type == 0) {
            OVRA_ASSERT(size_t(n_outputs) * n_embd_out <= embd.size);
            copy_embd_rows(b, t_embd, embd.data, n_embd_out, size_t(n_outputs));
        } else {
            const size_t width =
                cparams.pooling_type == 4 ? model.hparams.n_cls_out : pooled_width(t_embd, n_embd_out);
            for (uint32_t s = 0; s < ubatch.n_seqs_unq; ++s) {
                const murel_seq_id seq = ubatch.seq_id_unq[s];
                embd_seq[seq].resize(width);
                ovra_backend_tensor_get_async(b, t_embd, embd_seq[seq].data(),
                                              size_t(ubatch.seq_idx[seq]) * width * sizeof(float), width * sizeof(float));
            }
        }
    }
    // The extra per-token output comes back as after a decode (the drafters' projected target features).
    ovra_tensor* t_h_nextn = cparams.embeddings_nextn ? res->t_h_nextn : nullptr;
    const size_t nextn_rows = cparams.embeddings_nextn_masked ? size_t(n_outputs) : size_t(ubatch.n_tokens);
    // The copy happens only if the tensor has the full width and enough rows and the view has
    // room; otherwise the rows are silently left out. The test keeps the read inside the tensor
    // for graphs that shape this output differently.
    if (embd_nextn.has_data() && t_h_nextn && nextn_rows > 0 && t_h_nextn->ne[0] == int64_t(n_embd_out) &&
        t_h_nextn->ne[1] >= int64_t(nextn_rows) && nextn_rows * n_embd_out <= embd_nextn.size) {
        ovra_backend_t b = ovra_backend_sched_get_tensor_backend(sched.get(), t_h_nextn);
        ovra_backend_tensor_get_async(b, t_h_nextn, embd_nextn.data, 0, nextn_rows * n_embd_out * sizeof(float));
    }
    if (model.arch == LLM_ARCH_T5 && t_embd) {
        // The embeddings are still being copied at this point, and the next lines read them from
        // host memory. They are duplicated into `cross` because the following decode lays out the
        // output buffer anew. A filled seq_ids_enc also serves as the sign that an encode has
        // taken place, which process_ubatch() requires before a T5 decode.
        synchronize();
        cross.n_embd = t_embd->ne[0];
        cross.n_enc = t_embd->ne[1];
        cross.v_embd.assign(embd.data, embd.data + size_t(ovra_nelements(t_embd)));
        cross.seq_ids_enc.assign(n_tokens, {});
        const murel_batch& b = balloc->get_batch();
        for (uint32_t i = 0; i < n_tokens; ++i) {
            for (int32_t k = 0; k < b.n_seq_id[i]; ++k) cross.seq_ids_enc[i].insert(b.seq_id[i][k]);
        }
    }
    return 0;
}

// ---- scheduler callbacks ----

void murel_upload_expert_runs(ovra_backend_t backend, const ovra_tensor* input, ovra_tensor* input_copy,
                              const std::vector<bool>& used, murel_moe_cache* moe_cache) {
    // Uploads only the experts marked in `used`, each nb[2] bytes long and placed at the same
    // offset as in the source. For used = [0, 1, 1, 0, 1] and experts of 100 bytes, experts 1 and
    // 2 go as one transfer of 200 bytes plus 100 of padding, and expert 4 as one of 100. Experts
    // that are not uploaded keep whatever the destination held, so no kernel may read them.
    const size_t expert_size = input->nb[2];
    const int32_t n_expert = int32_t(used.size());
    // Runs of adjacent experts go up in one transfer each.
    const char* src = static_cast<const char*>(input->data);
    for (int32_t first = 0; first < n_expert; ++first) {
        if (!used[size_t(first)]) continue;
        int32_t last = first;
        while (last + 1 < n_expert && used[size_t(last + 1)]) last++;
        // The expert cache copies the runs it holds on the device; the rest comes from host memory.
        int32_t c = first;
        // `e` scans the run and `c` marks the first expert not yet transferred. If the cache holds
        // experts 4 and 5 of a run from 2 to 6, experts 2 and 3 are sent from the host when e
        // reaches 4, both markers jump to 6, and the code after the loop sends expert 6.
        if (moe_cache) {
            for (int32_t e = first; e <= last;) {
                const int64_t n = moe_cache->copy_experts(backend, input, input_copy, e, last);
                if (n > 0) {
                    if (e > c) {
                        const size_t off = expert_size * size_t(c);
                        ovra_backend_tensor_set_async(backend, input_copy, src + off, off, expert_size * size_t(e - c));
                    }
                    e += int32_t(n);
                    c = e;
                } else {
                    e++;
                }
            }
        }
        if (c <= last) {
            const size_t off = expert_size * size_t(c);
            size_t size = expert_size * size_t(last - c + 1);
            // Kernels may read a little past the last row of a run.
            if (last < n_expert - 1) size += std::min<size_t>(expert_size, 512);
            if (size > 0) ovra_backend_tensor_set_async(backend, input_copy, src + off, off, size);
        }
        first = last;
    }
}

bool murel_sched_input_copy(ovra_backend_t backend, ovra_tensor* input, ovra_tensor* input_copy, ovra_cgraph* split,
                            void* user_data) {
    // Called by the scheduler before it copies an input to a backend. True means the copy has been
    // dealt with here, false leaves the whole tensor to the scheduler. The expert cache is asked
    // first. After that, only a split whose first node multiplies by selected experts from this
    // very input qualifies, since for any other use all of the data may be needed.
    auto* ctx = static_cast<murel_context*>(user_data);
    murel_moe_cache* moe_cache = ctx->moe_cache.get();
    if (moe_cache && moe_cache->on_split(backend, input, input_copy, split)) return true;
    if (ovra_graph_n_nodes(split) == 0) return false;
    const ovra_tensor* node = ovra_graph_node(split, 0);
    if (node->op != OVRA_OP_MUL_MAT_ID || node->src[0] != input_copy || ctx->get_model().arch == LLM_ARCH_INKLING2_LOOP) {
        return false;
    }
    const ovra_tensor* ids = node->src[2];
    // With no ids no expert is read, so there is nothing to upload.
    if (ovra_nelements(ids) == 0) return true;

    const int32_t n_expert = int32_t(input->ne[2]);
    murel_context::expert_id_cache& cache = ctx->expert_ids;
    // Several weights multiplied with the same id tensor share one read-back, so the ids are
    // fetched and scanned only when the tensor or the expert count differs from the cached one.
    if (cache.ids != ids || cache.used.size() != size_t(n_expert)) {
        cache.host.resize(size_t(ovra_nbytes(ids)) / sizeof(int32_t));
        ovra_backend_tensor_get_async(backend, ids, cache.host.data(), 0, ovra_nbytes(ids));
        // The ids were computed on the backend and are examined on the host right away, so this
        // wait cannot be dropped.
        ovra_backend_synchronize(backend);
        cache.used.assign(size_t(n_expert), false);
        for (int64_t i1 = 0; i1 < ids->ne[1]; ++i1) {
            for (int64_t i0 = 0; i0 < ids->ne[0]; ++i0) {
                // The strides are in bytes and rows may have gaps, so the position is not simply
                // i1 * ne[0] + i0. With nb[0] = 4 and nb[1] = 32, entry 1 of row 2 is at (64 + 4)
                // / 4 = 17.
                const size_t at = (size_t(i1) * ids->nb[1] + size_t(i0) * ids->nb[0]) / sizeof(int32_t);
                const int32_t id = cache.host[at];
                OVRA_ASSERT(id >= 0 && id < n_expert);
                cache.used[size_t(id)] = true;
            }
        }
        cache.ids = ids;
    }
    murel_upload_expert_runs(backend, input, input_copy, cache.used, moe_cache);
    return true;
}

std::map<ovra_backend_buffer_type_t, murel_memory_breakdown_data> murel_memory_breakdown(const murel_context* ctx) {
    std::map<ovra_backend_buffer_type_t, murel_memory_breakdown_data> out;
    for (const auto& [buft, n] : ctx->get_model().memory_breakdown()) out[buft].model += n;
    if (ctx->get_memory()) {
        for (const auto& [buft, n] : ctx->get_memory()->memory_breakdown()) out[buft].context += n;
    }
    // The expert cache is counted with the context's memory, not with the model or the compute
    // buffers.
    if (ctx->moe_cache) {
        for (const auto& [buft, n] : ctx->moe_cache->memory_breakdown()) out[buft].context += n;
    }
    for (const auto& [buft, n] : ctx->memory_breakdown_compute()) out[buft].compute += n;
    return out;
}

// ---- graph checks ----

namespace {

const ovra_tensor* skip_views(const ovra_tensor* t) {
    while (t && (t->op == OVRA_OP_RESHAPE || t->op == OVRA_OP_VIEW)) t = t->src[0];
    return t;
}

// A matrix product counts as a transform only when op_params[1] is 1; an ordinary product with the
// same tensors does not.
bool is_transform(const ovra_tensor* t) { return t && t->op == OVRA_OP_MUL_MAT && t->op_params[1] == 1; }

}  // namespace

void murel_verify_hadamard_graph(const ovra_cgraph* gf_in,
                                 const std::unordered_map<const ovra_tensor*, murel_hadamard_binding>& folded_in,
                                 const std::unordered_map<const ovra_tensor*, murel_hadamard_binding>& latent,
                                 const murel_moe_cache* moe_cache) {
    // Walks the graph once and checks both kinds of binding: a folded weight may be multiplied
    // only with an activation that went through its own rotation, and rows read from a latent
    // table must later pass through a transform. A violation throws, since the graph would
    // otherwise compute wrong values without any other sign. The walk relies on nodes coming after
    // their sources.
    auto* gf = const_cast<ovra_cgraph*>(gf_in);
    std::unordered_map<const ovra_tensor*, murel_hadamard_binding> folded = folded_in;
    if (moe_cache) {
        for (const auto& f : folded_in) {
            // The graph may multiply with the expert cache's copy of a weight in place of the
            // weight itself, so that copy gets the same binding; otherwise it would pass
            // unchecked.
            if (const ovra_tensor* cached = moe_cache->get_cached_weight(f.first)) folded.emplace(cached, f.second);
        }
    }
    std::map<const ovra_tensor*, bool> lookups;
    std::vector<const ovra_tensor*> lookup_order;
    for (int i = 0; i < ovra_graph_n_nodes(gf); ++i) {
        const ovra_tensor* node = ovra_graph_node(gf, i);
        if (node->op == OVRA_OP_GET_ROWS && latent.count(node->src[0])) {
            // A lookup starts as unresolved and is marked once a transform reads it, directly or
            // through reshapes and views. The separate vector keeps graph order, because the map
            // is ordered by address and would make the reported table vary from run to run.
            if (lookups.emplace(node, false).second) lookup_order.push_back(node);
        } else if (is_transform(node)) {
            auto it = lookups.find(skip_views(node->src[1]));
            if (it != lookups.end()) it->second = true;
        } else if (node->op == OVRA_OP_MUL_MAT || node->op == OVRA_OP_MUL_MAT_ID) {
            const ovra_tensor* w = node->src[0];
            auto f = folded.find(w);
            if (f != folded.end()) {
                const ovra_tensor* act = skip_views(node->src[1]);
                // Having some transform is not enough: it must use the rotation tensor bound to
                // this weight.
                if (!is_transform(act) || act->src[0] != f->second.rotation) {
                    throw std::runtime_error(murel_format("Hadamard-folded weight '%s' is consumed without its activation "
                                                          "transform; this graph's matmul path does not support "
                                                          "prism.hadamard folding",
                                                          w->name));
                }
            } else if (latent.count(w)) {
                throw std::runtime_error(
                    murel_format("Hadamard-latent table '%s' is used as a head without a forward transform", w->name));
            }
        }
    }
    for (const ovra_tensor* lk : lookup_order) {
        if (lookups[lk]) continue;
        // Before failing, every consumer of the untransformed rows is logged, which shows the
        // place in the graph where the transform is absent.
        for (int i = 0; i < ovra_graph_n_nodes(gf); ++i) {
            const ovra_tensor* node = ovra_graph_node(gf, i);
            for (int k = 0; k < OVRA_MAX_SRC && node->src[k]; ++k) {
                if (skip_views(node->src[k]) != lk) continue;
                MUREL_LOG_WARN("%s: latent lookup '%s' consumed by op=%s name='%s' src%d hint=%d\n",
                               "murel_verify_hadamard_graph", lk->name, ovra_op_name(node->op), node->name, k,
                               node->op_params[0]);
            }
        }
        throw std::runtime_error(
            murel_format("Hadamard-latent table '%s' is read without the inverse transform", lk->src[0]->name));
    }
}

// Counts the distinct input tensors of a graph, however many nodes read each of them.
// graph_reserve() stores the number for the reservation's log line.
int32_t murel_graph_n_input_tensors(const ovra_cgraph* gf_in) {
    auto* gf = const_cast<ovra_cgraph*>(gf_in);
    std::map<ovra_tensor*, std::vector<ovra_tensor*>> users;
    std::vector<ovra_tensor*> order;
    auto note = [&](ovra_tensor* in, ovra_tensor* user) {
        auto it = users.find(in);
        if (it == users.end()) {
            order.push_back(in);
            users[in].push_back(user);
        } else {
            it->second.push_back(user);
        }
    };
    for (int i = 0; i < ovra_graph_n_nodes(gf); ++i) {
        ovra_tensor* node = ovra_graph_node(gf, i);
        // A node that is itself an input is noted as its own user, so inputs that no other node
        // reads are counted too.
        if (node->flags & OVRA_TENSOR_FLAG_INPUT) note(node, node);
        for (int k = 0; k < OVRA_MAX_SRC && node->src[k]; ++k) {
            if (node->src[k]->flags & OVRA_TENSOR_FLAG_INPUT) note(node->src[k], node);
        }
    }
    for (ovra_tensor* t : order) {
        // An input is filled from outside, so it must not also be the result of an operation.
        OVRA_ASSERT(t->op == OVRA_OP_NONE);
        for (ovra_tensor* u : users[t]) {
            MUREL_LOG_DEBUG("%s: input tensor '%32s' [%s, ne = { %5lld, %5lld, %5lld, %5lld }] is used by node '%s' (%s)\n",
                            "murel_graph_n_input_tensors", t->name, ovra_type_name(t->type), (long long)t->ne[0],
                            (long long)t->ne[1], (long long)t->ne[2], (long long)t->ne[3], u->name, ovra_op_name(u->op));
        }
    }
    return int32_t(order.size());
}

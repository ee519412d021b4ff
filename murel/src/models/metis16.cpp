// metis16: hyper-parameters, their checks and the tensors of the looped hybrid;
// the later passes reuse the first pass's layer records.
#include "archs-rs.h"

using namespace murel_mq;

// Reads the sizes of a looped model, rejects those that the tensor shapes cannot hold, then
// creates tensors for a single pass and points the remaining layers at them. load_arch_hparams has
// to run first: it fills n_stream, n_pass, mem_len, route_len and lpp, which load_arch_tensors
// uses as dimensions and loop bounds. A layer with 0 KV heads is recurrent, any other is an
// attention layer, and that split decides which half of the layer tensors gets created. The
// memory, route and continuation tensors belong to no layer and are created once for the whole
// model.
void murel_model_metis16::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key_u32(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    ml.get_key_u32(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    ml.get_key_u32(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
    ml.get_key_f32(LLM_KV_SSM_NORM_EPSILON, hp.ssm_norm_eps);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp);
    ml.get_key_u32(LLM_KV_MOE_LATENT_SIZE, hp.moe_latent_size);
    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_COUNT, n_stream);
    ml.get_key_u32(LLM_KV_METIS_PASS_COUNT, hp.metis_pass_count);
    ml.get_key_u32(LLM_KV_METIS_MEMORY_LENGTH, hp.metis_memory_length);
    ml.get_key_u32(LLM_KV_METIS_ROUTE_LENGTH, hp.metis_route_length);
    ml.get_key_u32(LLM_KV_ATTENTION_PASS_LORA_RANK, hp.n_lora_pass);
    ml.get_key_f32(LLM_KV_METIS_CONTINUATION_LOGIT_LIMIT, hp.metis_continuation_logit_limit);
    n_pass = hp.metis_pass_count;
    mem_len = hp.metis_memory_length;
    route_len = hp.metis_route_length;
    cont_limit = hp.metis_continuation_logit_limit;

    const uint32_t n_layer = hp.n_layer();
    // The zero test stands first because the modulo would divide by zero. 24 layers in 2 passes
    // give 12 per pass; 25 layers leave a remainder of 1 and throw.
    if (n_pass == 0 || n_layer % n_pass != 0) {
        throw std::runtime_error(murel_format("metis16: %u layers do not split into %u passes", n_layer, n_pass));
    }
    lpp = n_layer / n_pass;
    // later passes run on copies of the first pass's records, sized by their counts
    for (uint32_t il = lpp; il < n_layer; il++) {
        // With 12 layers per pass, layer 27 is held against layer 3.
        const uint32_t k = il % lpp;
        // These counts size the tensors, and the KV count also picks attention or recurrent. A
        // later layer with other counts would run on tensors of the wrong shape or kind.
        if (hp.n_head_kv(il) != hp.n_head_kv(k) || hp.n_head(il) != hp.n_head(k) ||
            hp.n_ff_exp(il) != hp.n_ff_exp(k)) {
            throw std::runtime_error(murel_format("metis16: layer %u does not repeat the layout of layer %u", il, k));
        }
    }
    bool any_attn = false, any_recr = false;
    for (uint32_t il = 0; il < n_layer; il++) {
        (hp.n_head_kv(il) == 0 ? any_recr : any_attn) = true;
    }
    // This also stops a model with no layers, which passes the modulo test above with 0 layers per
    // pass.
    if (!any_attn) throw std::runtime_error("metis16: at least one attention layer is required");

    // empty streams, memories and routes would divide by zero or feed empty products
    if (n_stream == 0 || mem_len == 0 || route_len == 0 || hp.moe_latent_size == 0) {
        refuse(*this, murel_format("stream count %u, memory length %u, route length %u and latent width %u must "
                                   "all be > 0",
                                   n_stream, mem_len, route_len, hp.moe_latent_size));
    }
    // Written as a negated comparison, the second test is true for NaN as well as for zero and
    // negative limits.
    if (!std::isfinite(cont_limit) || !(cont_limit > 0.0f)) {
        refuse(*this,
               murel_format("the continuation logit limit must be a positive number, got %g", double(cont_limit)));
    }
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // Zero is accepted here. NaN has to be caught by isfinite, since NaN < 0 is false.
    if (!std::isfinite(hp.ssm_norm_eps) || hp.ssm_norm_eps < 0.0f) {
        refuse(*this, murel_format("the ssm norm epsilon must be 0 or a positive number, got %g",
                                   double(hp.ssm_norm_eps)));
    }
    // A model made of attention layers skips these checks; the tensor loader divides by the group
    // count in its recurrent branch alone.
    if (any_recr) murel_mamba::check_ssm_hparams(*this, true);
    check_experts(*this, "");
    // One pass is enough to check, because the loop above has shown that later layers repeat its
    // counts.
    for (uint32_t il = 0; il < lpp; il++) {
        if (hp.n_ff_exp(il) == 0) refuse(*this, murel_format("layer %u: expert width is 0", il));
        const uint32_t h = hp.n_head(il), g = hp.n_head_kv(il);
        // Recurrent layers have g == 0 and are skipped, which also keeps the modulo from dividing
        // by zero. Zero heads need their own test, as 0 % g is 0 and would pass. 8 heads over 2 KV
        // heads are fine, 9 are refused.
        if (g != 0 && (h == 0 || h % g != 0)) {
            refuse(*this, murel_format("layer %u: %u heads are not a multiple of %u KV heads", il, h, g));
        }
    }
    // Runs over n_layer_all so that entries past the main layers are set to 0 as well.
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        hp.recurrent_layer_arr[il] = il < n_layer && hp.n_head_kv(il) == 0 ? 1 : 0;
    }
    // The label follows the layers per pass, not the total: 24 layers in 2 passes are labelled 3B.
    type = lpp == 12 ? size_label("3B") : lpp == 20 ? size_label("10B") : 0;
}

void murel_model_metis16::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t E = hp.n_embd, M = n_stream, L = mem_len, R = route_len, P = n_pass;
    const int64_t lat = hp.moe_latent_size, X = hp.n_expert, hk = hp.n_embd_head_k(0);
    const int64_t d_inner = hp.ssm_d_inner, d_state = hp.ssm_d_state, n_group = hp.ssm_n_group;
    // The time step rank doubles as the number of ssm heads. The convolution covers the inner
    // channels plus two state blocks per group: 2048 inner, 2 groups and a state of 64 give 2048 +
    // 256 = 2304.
    const int64_t n_ssm_head = hp.ssm_dt_rank, conv_dim = d_inner + 2 * n_group * d_state;
    n_attn = 0;
    // Counts the attention layers of one pass; the entry bias below is sized from it.
    for (uint32_t k = 0; k < lpp; k++) n_attn += hp.is_recr(k) ? 0 : 1;

    create_embd_and_head(*this, true);
    auto t = [&](murel_tensor_id id, const char* suffix, std::initializer_list<int64_t> ne, int il = -1) {
        return create_tensor(tn(arch, id, suffix, il), ne, 0);
    };
    stream_embd = t(LLM_TENSOR_STREAM_EMBD, "weight", {M, E});
    mem_state_write = t(LLM_TENSOR_DEPTH_MEM_STATE_WRITE, "weight", {E, L});
    mem_meta_write = t(LLM_TENSOR_DEPTH_MEM_META_WRITE, "weight", {R + 3, L});
    // One column per attention layer plus one extra, for every pass: 3 attention layers and 2
    // passes give (3 + 1) * 2 = 8 columns.
    mem_entry_bias = t(LLM_TENSOR_DEPTH_MEM_ENTRY_BIAS, "weight", {L, (int64_t(n_attn) + 1) * P});
    mem_query = t(LLM_TENSOR_DEPTH_MEM_QUERY, "weight", {E, L});
    mem_query_b = t(LLM_TENSOR_DEPTH_MEM_QUERY, "bias", {L});
    mem_key = t(LLM_TENSOR_DEPTH_MEM_KEY, "weight", {L, L});
    mem_key_b = t(LLM_TENSOR_DEPTH_MEM_KEY, "bias", {L});
    mem_value = t(LLM_TENSOR_DEPTH_MEM_VALUE, "weight", {L, L});
    mem_value_b = t(LLM_TENSOR_DEPTH_MEM_VALUE, "bias", {L});
    mem_out = t(LLM_TENSOR_DEPTH_MEM_OUT, "weight", {L, E});
    mem_out_b = t(LLM_TENSOR_DEPTH_MEM_OUT, "bias", {E});
    route_state = t(LLM_TENSOR_DEPTH_MEM_ROUTE_STATE, "weight", {E, R});
    route_retr = t(LLM_TENSOR_DEPTH_MEM_ROUTE_RETR, "weight", {E, R});
    route_diff = t(LLM_TENSOR_DEPTH_MEM_ROUTE_DIFF, "weight", {E, R});
    route_hist = t(LLM_TENSOR_DEPTH_MEM_ROUTE_HIST, "weight", {R, R});
    route_b = t(LLM_TENSOR_DEPTH_MEM_ROUTE, "bias", {R});
    stream_gate = t(LLM_TENSOR_DEPTH_MEM_STREAM_GATE, "weight", {E, M});
    stream_gate_b = t(LLM_TENSOR_DEPTH_MEM_STREAM_GATE, "bias", {M});
    cont_state = t(LLM_TENSOR_CONT_HIDDEN_STATE, "weight", {E, R});
    cont_retr = t(LLM_TENSOR_CONT_HIDDEN_RETR, "weight", {E, R});
    cont_diff = t(LLM_TENSOR_CONT_HIDDEN_DIFF, "weight", {E, R});
    cont_route = t(LLM_TENSOR_CONT_HIDDEN_ROUTE, "weight", {R, R});
    cont_hidden_b = t(LLM_TENSOR_CONT_HIDDEN, "bias", {R});
    cont_out = t(LLM_TENSOR_CONT_OUTPUT, "weight", {R, 1});
    cont_out_b = t(LLM_TENSOR_CONT_OUTPUT, "bias", {1});

    for (uint32_t k = 0; k < lpp; k++) {
        murel_layer& l = layers[k];
        const int il = int(k);
        const int64_t H = hp.n_head(k), G = hp.n_head_kv(k), F = hp.n_ff_exp(k);
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, "weight", {E}, il);
        // The trailing P gives every pass its own stream weights, so passes can differ although
        // they share the layer record.
        l.hc_attn_mix = t(LLM_TENSOR_HC_ATTN_MIX, "weight", {M, M, P}, il);
        l.hc_attn_read = t(LLM_TENSOR_HC_ATTN_READ, "weight", {M, P}, il);
        l.hc_attn_write = t(LLM_TENSOR_HC_ATTN_WRITE, "weight", {M, P}, il);
        l.hc_ffn_mix = t(LLM_TENSOR_HC_FFN_MIX, "weight", {M, M, P}, il);
        l.hc_ffn_read = t(LLM_TENSOR_HC_FFN_READ, "weight", {M, P}, il);
        l.hc_ffn_write = t(LLM_TENSOR_HC_FFN_WRITE, "weight", {M, P}, il);
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, "weight", {E}, il);
        if (!hp.is_recr(k)) {
            // Queries, keys and values come from one fused projection, all with the key head size.
            // 16 heads, 4 KV heads and a head size of 64 give (16 + 8) * 64 = 1536.
            const int64_t w_qkv = (H + 2 * G) * hk;
            l.wqkv = t(LLM_TENSOR_ATTN_QKV, "weight", {E, w_qkv}, il);
            l.wo = t(LLM_TENSOR_ATTN_OUTPUT, "weight", {H * hk, E}, il);
            // Down and up together map E to the same width as wqkv, so their result can be added
            // to the fused projection; the gate holds one value per pass.
            l.attn_pass_lora_down = t(LLM_TENSOR_ATTN_PASS_LORA_DOWN, "weight", {E, int64_t(hp.n_lora_pass)}, il);
            l.attn_pass_lora_up = t(LLM_TENSOR_ATTN_PASS_LORA_UP, "weight", {int64_t(hp.n_lora_pass), w_qkv}, il);
            l.attn_pass_gate = t(LLM_TENSOR_ATTN_PASS_GATE, "weight", {P}, il);
        } else {
            // The width equals n_ssm_head + d_inner + conv_dim. With 32 heads and the sizes 2048,
            // 2 and 64 that is 32 + 2048 + 2304 = 4384.
            l.ssm_in = t(LLM_TENSOR_SSM_IN, "weight", {E, n_ssm_head + 2 * (d_inner + n_group * d_state)}, il);
            l.ssm_conv1d = t(LLM_TENSOR_SSM_CONV1D, "weight", {int64_t(hp.ssm_d_conv), conv_dim}, il);
            l.ssm_conv1d_b = t(LLM_TENSOR_SSM_CONV1D, "bias", {conv_dim}, il);
            l.ssm_dt_b = t(LLM_TENSOR_SSM_DT, "bias", {n_ssm_head}, il);
            // d_inner must be a multiple of n_group, or the integer division would drop channels
            // from the norm.
            l.ssm_norm = t(LLM_TENSOR_SSM_NORM, "weight", {d_inner / n_group, n_group}, il);
            l.ssm_out = t(LLM_TENSOR_SSM_OUT, "weight", {d_inner, E}, il);
            l.ssm_a = t(LLM_TENSOR_SSM_A, nullptr, {1, n_ssm_head}, il);
            l.ssm_d = t(LLM_TENSOR_SSM_D, nullptr, {1, n_ssm_head}, il);
        }
        l.ffn_latent_down = t(LLM_TENSOR_FFN_LATENT_DOWN, "weight", {E, lat}, il);
        l.ffn_latent_up = t(LLM_TENSOR_FFN_LATENT_UP, "weight", {lat, E}, il);
        // The router reads the latent state joined with the route vector, hence lat + R inputs.
        // The experts themselves take and return the latent width.
        l.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, "weight", {lat + R, X}, il);
        l.ffn_gate_inp_b = t(LLM_TENSOR_FFN_GATE_INP, "bias", {X}, il);
        l.ffn_exp_probs_b = t(LLM_TENSOR_EXP_PROBS_B, "bias", {X}, il);
        l.ffn_exp_embd = t(LLM_TENSOR_FFN_EXP_EMBD, "weight", {R, X}, il);
        // Gate and up are stored as one tensor of 2 * F outputs, while ffn_down_exps takes F
        // inputs.
        l.ffn_gate_up_exps = t(LLM_TENSOR_FFN_GATE_UP_EXPS, "weight", {lat, 2 * F, X}, il);
        l.ffn_down_exps = t(LLM_TENSOR_FFN_DOWN_EXPS, "weight", {F, lat, X}, il);
        l.ffn_gate_shexp = t(LLM_TENSOR_FFN_GATE_SHEXP, "weight", {lat, int64_t(hp.n_ff_shexp)}, il);
        l.ffn_up_shexp = t(LLM_TENSOR_FFN_UP_SHEXP, "weight", {lat, int64_t(hp.n_ff_shexp)}, il);
        l.ffn_down_shexp = t(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", {int64_t(hp.n_ff_shexp), lat}, il);
    }
    // Has to follow the loop above, since it copies the filled records. No new tensors are
    // created: with 12 layers per pass, layer 12 uses those of layer 0.
    for (uint32_t il = lpp; il < hp.n_layer(); il++) layers[il] = layers[il % lpp];
}

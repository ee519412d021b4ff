// The in-memory form of a loaded language model: identity, hyper-parameters,
// weight tensors with their per-layer device placement and backend buffers,
// and the generic load steps every architecture class builds on.
#pragma once

#include "murel.h"
#include "murel-arch.h"
#include "murel-hparams.h"
#include "murel-cparams.h"
#include "murel-memory.h"
#include "murel-model-loader.h"
#include "murel-vocab.h"

#include "ovra-backend.h"
#include "ovra-meta.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct murel_model_loader;
struct murel_adapter_lora;


// Model-level and per-layer slots are named after the tensor they hold.
struct murel_layer_nextn {
    ovra_tensor* eh_proj = nullptr;
    ovra_tensor* embed_tokens = nullptr;
    ovra_tensor* enorm = nullptr;
    ovra_tensor* hnorm = nullptr;
    ovra_tensor* shared_head_head = nullptr;
    ovra_tensor* shared_head_norm = nullptr;
    ovra_tensor* hc_head_norm = nullptr;
    ovra_tensor* hc_head_down = nullptr;
    ovra_tensor* hc_head_up = nullptr;
    // scales of eh_proj and shared_head_head
    ovra_tensor* eh_proj_s = nullptr;
    ovra_tensor* eh_proj_in_s = nullptr;
    ovra_tensor* shared_head_head_s = nullptr;
    ovra_tensor* shared_head_head_in_s = nullptr;
};

struct murel_layer {
    // normalisation
    ovra_tensor* attn_norm = nullptr;
    ovra_tensor* attn_norm_b = nullptr;
    ovra_tensor* attn_norm_2 = nullptr;
    ovra_tensor* attn_norm_2_b = nullptr;
    ovra_tensor* attn_q_norm = nullptr;
    ovra_tensor* attn_q_norm_b = nullptr;
    ovra_tensor* attn_k_norm = nullptr;
    ovra_tensor* attn_k_norm_b = nullptr;
    ovra_tensor* attn_out_norm = nullptr;
    ovra_tensor* attn_out_norm_b = nullptr;
    ovra_tensor* attn_q_a_norm = nullptr;
    ovra_tensor* attn_kv_a_norm = nullptr;
    ovra_tensor* attn_sub_norm = nullptr;
    ovra_tensor* attn_post_norm = nullptr;
    ovra_tensor* ffn_sub_norm = nullptr;
    ovra_tensor* ffn_norm = nullptr;
    ovra_tensor* ffn_norm_b = nullptr;
    ovra_tensor* ffn_post_norm = nullptr;
    ovra_tensor* layer_out_norm = nullptr;
    ovra_tensor* layer_out_norm_b = nullptr;
    ovra_tensor* ffn_norm_exps = nullptr;
    ovra_tensor* ssm_norm = nullptr;
    ovra_tensor* ssm_dt_norm = nullptr;
    ovra_tensor* ssm_b_norm = nullptr;
    ovra_tensor* ssm_c_norm = nullptr;

    // attention
    ovra_tensor* wq = nullptr;
    ovra_tensor* wk = nullptr;
    ovra_tensor* wv = nullptr;
    ovra_tensor* wo = nullptr;
    ovra_tensor* wqkv = nullptr;
    ovra_tensor* wqkv_gate = nullptr;
    ovra_tensor* wq_a = nullptr;
    ovra_tensor* wq_b = nullptr;
    ovra_tensor* wkv_a_mqa = nullptr;
    ovra_tensor* wkv_b = nullptr;
    ovra_tensor* wk_b = nullptr;
    ovra_tensor* wv_b = nullptr;
    ovra_tensor* wo_a = nullptr;
    ovra_tensor* wo_b = nullptr;
    ovra_tensor* wq_cross = nullptr;
    ovra_tensor* wk_cross = nullptr;
    ovra_tensor* wv_cross = nullptr;
    ovra_tensor* wo_cross = nullptr;
    ovra_tensor* wq_enc = nullptr;
    ovra_tensor* wk_enc = nullptr;
    ovra_tensor* wv_enc = nullptr;
    ovra_tensor* wo_enc = nullptr;
    ovra_tensor* wv_exps = nullptr;
    ovra_tensor* wv_gate = nullptr;
    ovra_tensor* wv_gate_b = nullptr;  // selection bias of the value-expert router
    ovra_tensor* attn_gate = nullptr;
    ovra_tensor* attn_sinks = nullptr;
    ovra_tensor* attn_rel_b = nullptr;

    // attention biases
    ovra_tensor* bq = nullptr;
    ovra_tensor* bk = nullptr;
    ovra_tensor* bv = nullptr;
    ovra_tensor* bo = nullptr;
    ovra_tensor* bqkv = nullptr;
    ovra_tensor* attn_gate_b = nullptr;

    // attention scales
    ovra_tensor* wq_s = nullptr;
    ovra_tensor* wk_s = nullptr;
    ovra_tensor* wv_s = nullptr;
    ovra_tensor* wo_s = nullptr;
    ovra_tensor* wqkv_s = nullptr;
    ovra_tensor* attn_gate_s = nullptr;
    ovra_tensor* wq_in_s = nullptr;
    ovra_tensor* wk_in_s = nullptr;
    ovra_tensor* wv_in_s = nullptr;
    ovra_tensor* wo_in_s = nullptr;
    ovra_tensor* wqkv_in_s = nullptr;
    ovra_tensor* attn_gate_in_s = nullptr;

    // K and V cache scales
    ovra_tensor* k_scale = nullptr;
    ovra_tensor* v_scale = nullptr;
    ovra_tensor* layer_out_scale = nullptr;  // one scalar the layer multiplies a branch by

    // feed-forward
    ovra_tensor* ffn_gate = nullptr;
    ovra_tensor* ffn_down = nullptr;
    ovra_tensor* ffn_up = nullptr;
    ovra_tensor* ffn_gate_b = nullptr;
    ovra_tensor* ffn_down_b = nullptr;
    ovra_tensor* ffn_up_b = nullptr;
    ovra_tensor* ffn_act = nullptr;

    // mixture of experts
    ovra_tensor* ffn_gate_inp = nullptr;
    ovra_tensor* ffn_gate_inp_b = nullptr;
    ovra_tensor* ffn_gate_exps = nullptr;
    ovra_tensor* ffn_down_exps = nullptr;
    ovra_tensor* ffn_up_exps = nullptr;
    ovra_tensor* ffn_gate_up_exps = nullptr;
    ovra_tensor* ffn_gate_exps_b = nullptr;
    ovra_tensor* ffn_down_exps_b = nullptr;
    ovra_tensor* ffn_up_exps_b = nullptr;
    ovra_tensor* ffn_exp_probs_b = nullptr;

    // shared experts
    ovra_tensor* ffn_gate_inp_shexp = nullptr;
    ovra_tensor* ffn_gate_shexp = nullptr;
    ovra_tensor* ffn_down_shexp = nullptr;
    ovra_tensor* ffn_up_shexp = nullptr;

    // feed-forward scales
    ovra_tensor* ffn_gate_s = nullptr;
    ovra_tensor* ffn_down_s = nullptr;
    ovra_tensor* ffn_up_s = nullptr;
    ovra_tensor* ffn_gate_shexp_s = nullptr;
    ovra_tensor* ffn_down_shexp_s = nullptr;
    ovra_tensor* ffn_up_shexp_s = nullptr;
    ovra_tensor* ffn_gate_exps_s = nullptr;
    ovra_tensor* ffn_down_exps_s = nullptr;
    ovra_tensor* ffn_up_exps_s = nullptr;  // also the scale of a fused ffn_gate_up_exps
    ovra_tensor* ffn_gate_in_s = nullptr;
    ovra_tensor* ffn_down_in_s = nullptr;
    ovra_tensor* ffn_up_in_s = nullptr;
    ovra_tensor* ffn_gate_exps_in_s = nullptr;
    ovra_tensor* ffn_down_exps_in_s = nullptr;
    ovra_tensor* ffn_up_exps_in_s = nullptr;
    ovra_tensor* ffn_gate_shexp_in_s = nullptr;
    ovra_tensor* ffn_down_shexp_in_s = nullptr;
    ovra_tensor* ffn_up_shexp_in_s = nullptr;

    // state-space and linear attention
    ovra_tensor* ssm_in = nullptr;
    ovra_tensor* ssm_x = nullptr;
    ovra_tensor* ssm_dt = nullptr;
    ovra_tensor* ssm_out = nullptr;
    ovra_tensor* ssm_conv1d = nullptr;
    ovra_tensor* ssm_conv1d_b = nullptr;
    ovra_tensor* ssm_dt_b = nullptr;
    ovra_tensor* ssm_a = nullptr;
    ovra_tensor* ssm_d = nullptr;
    ovra_tensor* ssm_ba = nullptr;
    ovra_tensor* ssm_alpha = nullptr;
    ovra_tensor* ssm_beta = nullptr;
    ovra_tensor* ssm_beta_alpha = nullptr;
    ovra_tensor* ssm_in_s = nullptr;
    ovra_tensor* ssm_out_s = nullptr;
    ovra_tensor* ssm_alpha_s = nullptr;
    ovra_tensor* ssm_beta_s = nullptr;
    ovra_tensor* ssm_in_in_s = nullptr;
    ovra_tensor* ssm_out_in_s = nullptr;
    ovra_tensor* ssm_alpha_in_s = nullptr;
    ovra_tensor* ssm_beta_in_s = nullptr;
    // gated short convolution
    ovra_tensor* shortconv_conv = nullptr;
    ovra_tensor* shortconv_in_proj = nullptr;
    ovra_tensor* shortconv_out_proj = nullptr;
    // per-channel-decay delta rule: the q, k, v kernels, the decay gate's
    // down and up projections and the output gate
    ovra_tensor* ssm_conv1d_q = nullptr;
    ovra_tensor* ssm_conv1d_k = nullptr;
    ovra_tensor* ssm_conv1d_v = nullptr;
    ovra_tensor* ssm_f_a = nullptr;
    ovra_tensor* ssm_f_b = nullptr;
    ovra_tensor* ssm_g = nullptr;
    ovra_tensor* ssm_g_a = nullptr;  // the output gate in two low-rank stages
    ovra_tensor* ssm_g_b = nullptr;

    // sparse-attention indexer and scalable-softmax factors
    ovra_tensor* indexer_q = nullptr;  // query projection
    ovra_tensor* indexer_k = nullptr;  // key projection
    ovra_tensor* indexer_q_norm = nullptr;
    ovra_tensor* indexer_q_norm_b = nullptr;
    ovra_tensor* indexer_k_norm = nullptr;
    ovra_tensor* indexer_k_norm_b = nullptr;
    ovra_tensor* indexer_proj = nullptr;  // per-head weights
    ovra_tensor* indexer_ssmax = nullptr;
    ovra_tensor* indexer_ssmax_b = nullptr;
    ovra_tensor* attn_ssmax = nullptr;
    ovra_tensor* attn_ssmax_b = nullptr;
    // latent experts, residual mixing and delay conditioning
    ovra_tensor* ffn_latent_down = nullptr;
    ovra_tensor* ffn_latent_up = nullptr;
    ovra_tensor* ffn_pre_exp_norm = nullptr;
    ovra_tensor* ffn_post_exp_norm = nullptr;
    ovra_tensor* attn_resid_alpha = nullptr;
    ovra_tensor* attn_resid_beta = nullptr;
    ovra_tensor* ffn_resid_alpha = nullptr;
    ovra_tensor* ffn_resid_beta = nullptr;
    ovra_tensor* attn_res_score = nullptr;  // scores of the block summaries before attention
    ovra_tensor* ffn_res_score = nullptr;   // and before the feed-forward block
    ovra_tensor* ffn_norm_ada_down = nullptr;
    ovra_tensor* ffn_norm_ada_up = nullptr;
    // rotary factors
    ovra_tensor* rope_freqs = nullptr;
    ovra_tensor* rope_long = nullptr;
    ovra_tensor* rope_short = nullptr;
    // per-pass stream mixing, pass adapters and expert route embeddings of looped hybrids
    ovra_tensor* hc_attn_mix = nullptr;
    ovra_tensor* hc_attn_read = nullptr;
    ovra_tensor* hc_attn_write = nullptr;
    ovra_tensor* hc_ffn_mix = nullptr;
    ovra_tensor* hc_ffn_read = nullptr;
    ovra_tensor* hc_ffn_write = nullptr;
    ovra_tensor* attn_pass_lora_down = nullptr;
    ovra_tensor* attn_pass_lora_up = nullptr;
    ovra_tensor* attn_pass_gate = nullptr;
    ovra_tensor* ffn_exp_embd = nullptr;
    // convolutional attention, residual rescaling and the carried router
    ovra_tensor* cca_conv_grp = nullptr;
    ovra_tensor* cca_conv_grp_b = nullptr;
    ovra_tensor* cca_temp = nullptr;
    ovra_tensor* attn_res_scale_hs = nullptr;
    ovra_tensor* attn_resid_scale = nullptr;
    ovra_tensor* attn_resid_scale_b = nullptr;
    ovra_tensor* ffn_res_scale_hs = nullptr;
    ovra_tensor* ffn_resid_scale = nullptr;
    ovra_tensor* ffn_resid_scale_b = nullptr;
    ovra_tensor* ffn_router_eda = nullptr;
    ovra_tensor* ffn_router_norm = nullptr;
    ovra_tensor* ffn_router_fc1 = nullptr;
    ovra_tensor* ffn_router_fc1_b = nullptr;
    ovra_tensor* ffn_router_fc2 = nullptr;
    ovra_tensor* ffn_router_fc2_b = nullptr;
    ovra_tensor* ffn_router_out = nullptr;
    // RWKV time mix and channel mix
    ovra_tensor* time_mix_w0 = nullptr;
    ovra_tensor* time_mix_w1 = nullptr;
    ovra_tensor* time_mix_w2 = nullptr;
    ovra_tensor* time_mix_a0 = nullptr;
    ovra_tensor* time_mix_a1 = nullptr;
    ovra_tensor* time_mix_a2 = nullptr;
    ovra_tensor* time_mix_v0 = nullptr;
    ovra_tensor* time_mix_v1 = nullptr;
    ovra_tensor* time_mix_v2 = nullptr;
    ovra_tensor* time_mix_g1 = nullptr;
    ovra_tensor* time_mix_g2 = nullptr;
    ovra_tensor* time_mix_k_k = nullptr;
    ovra_tensor* time_mix_k_a = nullptr;
    ovra_tensor* time_mix_r_k = nullptr;
    ovra_tensor* time_mix_lerp_x = nullptr;
    ovra_tensor* time_mix_lerp_w = nullptr;
    ovra_tensor* time_mix_lerp_k = nullptr;
    ovra_tensor* time_mix_lerp_v = nullptr;
    ovra_tensor* time_mix_lerp_r = nullptr;
    ovra_tensor* time_mix_lerp_g = nullptr;
    ovra_tensor* time_mix_lerp_fused = nullptr;
    ovra_tensor* time_mix_first = nullptr;
    ovra_tensor* time_mix_decay = nullptr;
    ovra_tensor* time_mix_decay_w1 = nullptr;
    ovra_tensor* time_mix_decay_w2 = nullptr;
    ovra_tensor* time_mix_key = nullptr;
    ovra_tensor* time_mix_key_b = nullptr;
    ovra_tensor* time_mix_value = nullptr;
    ovra_tensor* time_mix_value_b = nullptr;
    ovra_tensor* time_mix_receptance = nullptr;
    ovra_tensor* time_mix_receptance_b = nullptr;
    ovra_tensor* time_mix_gate = nullptr;
    ovra_tensor* time_mix_ln = nullptr;
    ovra_tensor* time_mix_ln_b = nullptr;
    ovra_tensor* time_mix_output = nullptr;
    ovra_tensor* channel_mix_lerp_k = nullptr;
    ovra_tensor* channel_mix_lerp_r = nullptr;
    ovra_tensor* channel_mix_key = nullptr;
    ovra_tensor* channel_mix_value = nullptr;
    ovra_tensor* channel_mix_receptance = nullptr;

    murel_layer_nextn nextn;
};

// Rotary-embedding parameters of one layer.
struct murel_rope_params {
    int32_t n_rot = 0;       // 0: the layer has no rotary embedding
    int32_t rot_offset = 0;  // first rotated dimension inside a head
    int32_t mode = 0;
    uint32_t n_ctx_orig = 0;
    float freq_base = 0.0f;
    float freq_scale = 0.0f;
    float ext_factor = 0.0f;
    float attn_factor = 0.0f;
    float beta_fast = 0.0f;
    float beta_slow = 0.0f;
    ovra_tensor* freq_factors = nullptr;
    ovra_tensor* aux = nullptr;  // set only by an architecture's own rotary rule
};

// What the inference context hands to the memory factory.
struct murel_memory_params {
    ovra_type type_k;
    ovra_type type_v;
    bool swa_full;
    int32_t ctx_type;  // 0 default, 1 multi-token-prediction drafting context
    murel_memory_i* other_memory;
    bool no_alloc;
};

struct murel_layer_placement {
    ovra_backend_dev_t dev = nullptr;
    buft_list* bufts = nullptr;
};

struct murel_hadamard_binding {
    ovra_tensor* rotation = nullptr;
    ovra_tensor* signs = nullptr;
    // grouped state-space output heads; zeros otherwise
    uint32_t head_dim = 0;
    uint32_t n_group = 0;
    uint32_t heads_per_group = 0;
};

// Weights whose input dimension was rotated block by block before they were stored.
struct murel_hadamard_fold {
    std::map<std::string, uint32_t> folded;   // weight name -> block size
    std::map<std::string, uint32_t> inverse;  // lookup table name -> block size
    std::map<uint32_t, std::vector<int32_t>> signs;  // input width -> +1/-1 values
    bool gdn_v_grouped = false;
    bool tied_output = false;
    std::unordered_map<const ovra_tensor*, murel_hadamard_binding> folded_bindings;
    std::unordered_map<const ovra_tensor*, murel_hadamard_binding> inverse_bindings;
};

// User data of the tensor-parallel split-state callback.
struct murel_split_state_ctx {
    uint64_t n_devices = 0;
    const murel_model* model = nullptr;
};

struct murel_model_device {
    ovra_backend_dev_t dev = nullptr;
    bool is_meta = false;  // a combined tensor-parallel device
};

struct murel_model {
    uint32_t type = 0;  // size class; text from llm_type_name
    murel_arch_id arch = LLM_ARCH_UNKNOWN;
    std::string name = "n/a";

    murel_hparams hparams = {};

    std::unordered_map<const ovra_tensor*, int32_t> precision_hints;
    std::unordered_map<const ovra_tensor*, int32_t> activation_hints;

    murel_hadamard_fold hadamard;

    std::unordered_map<const ovra_tensor*, ovra_tensor*> weight_scales;

    std::vector<std::string> classifier_labels;
    std::vector<std::string> decision_labels;
    std::vector<int32_t> engram_token_map;
    std::vector<uint64_t> engram_bucket_offsets;

    // model-level tensors
    ovra_tensor* tok_embd = nullptr;
    ovra_tensor* type_embd = nullptr;
    ovra_tensor* pos_embd = nullptr;
    ovra_tensor* tok_norm = nullptr;
    ovra_tensor* tok_norm_b = nullptr;
    ovra_tensor* output_norm = nullptr;
    ovra_tensor* output_norm_b = nullptr;
    ovra_tensor* output = nullptr;
    ovra_tensor* output_b = nullptr;
    ovra_tensor* output_s = nullptr;
    ovra_tensor* output_in_s = nullptr;
    ovra_tensor* output_norm_enc = nullptr;
    ovra_tensor* per_layer_tok_embd = nullptr;
    ovra_tensor* per_layer_tok_embd_s = nullptr;
    ovra_tensor* per_layer_model_proj = nullptr;
    ovra_tensor* per_layer_proj_norm = nullptr;
    ovra_tensor* d2t = nullptr;
    ovra_tensor* cls = nullptr;
    ovra_tensor* cls_b = nullptr;
    ovra_tensor* cls_out = nullptr;
    ovra_tensor* cls_out_b = nullptr;
    ovra_tensor* cls_norm = nullptr;
    ovra_tensor* cls_norm_b = nullptr;
    float per_layer_embd_scale = 1.0f;

    std::vector<int32_t> target_layer_ids;

    std::vector<murel_layer> layers;

    ovra_tensor* dense_2_out = nullptr;
    ovra_tensor* dense_2_out_b = nullptr;
    ovra_tensor* dense_3_out = nullptr;

    std::unordered_map<std::string, std::string> okto_kv;
    std::unordered_map<std::string, std::vector<std::string>> okto_kv_arr;

    std::vector<murel_model_device> devices;

    std::vector<std::pair<std::string, ovra_tensor*>> named_tensors;

    std::unordered_set<const ovra_tensor*> prefetch_tensors;

    murel_split_state_ctx split_state_ctx;

    int64_t t_load_us = 0;
    int64_t t_start_us = 0;

    murel_model_params params;

    murel_vocab vocab;

    // LoRA adapters loaded for this model; the model frees those still here.
    std::unordered_set<murel_adapter_lora*> loras;

    struct impl;
    std::unique_ptr<impl> pimpl;

    explicit murel_model(const murel_model_params& params);
    virtual ~murel_model();
    murel_model(const murel_model&) = delete;
    murel_model& operator=(const murel_model&) = delete;

    virtual murel_rope_params get_rope_params(const murel_cparams& cparams, int il) const;
    // The secondary rotary path (sparse-attention indexer).
    virtual murel_rope_params get_rope_params_alt(const murel_cparams& cparams, int il) const;
    // The default record with the context's base and scale on every layer, sliding-window ones too.
    murel_rope_params get_rope_params_context_base(const murel_cparams& cparams, int il) const;
    virtual uint32_t graph_nodes_per_tensor() const { return 8; }
    // Layer inputs the graphs record: entries 0 .. n_layer_inp() - 1 of the captured inputs.
    virtual uint32_t n_layer_inp() const { return hparams.n_layer(); }
    virtual bool has_mla_indexer() const { return false; }
    // The drafter variant (0 to 3) of drafter architectures, else -1.
    virtual int32_t draft_kind() const { return -1; }

    virtual void load_stats(murel_model_loader& ml) = 0;
    virtual void load_hparams(murel_model_loader& ml) = 0;
    virtual bool load_tensors(murel_model_loader& ml) = 0;
    virtual void load_arch_hparams(murel_model_loader& ml) = 0;
    virtual void load_arch_tensors(murel_model_loader& ml) = 0;
    // Runs after tensor creation, before the data is read.
    virtual void post_load(murel_model_loader& ml) { (void)ml; }
    // The vocabulary from the file's tokenizer keys; errors end the load.
    void load_vocab(murel_model_loader& ml);

    ovra_tensor* get_rope_factors(const murel_cparams& cparams, int il) const;
    float get_rope_freq_base(const murel_cparams& cparams, int il) const;

    // First tensor of exactly this name, or null.
    const ovra_tensor* get_tensor(const char* name) const;
    ovra_tensor* get_weight_scale(const ovra_tensor* weight) const;
    // Applies the precision and activation hints of the weight (or of the
    // product's first source when weight is null) to a matrix product.
    bool tag_matmul_result(ovra_tensor* product, const ovra_tensor* weight) const;

    std::string arch_name() const;
    std::string type_name() const;
    std::string desc() const;

    ovra_backend_dev_t dev_layer(int il) const;
    ovra_backend_dev_t dev_output() const;

    ovra_backend_buffer_type_t select_buft(int il) const;
    std::map<ovra_backend_buffer_type_t, size_t> memory_breakdown() const;

    uint64_t n_elements() const;
    uint64_t n_bytes() const;
    int32_t n_gpu_layers() const;
    size_t n_tensors() const { return named_tensors.size(); }
    bool no_alloc() const { return params.no_alloc; }
    murel_split_mode split_mode() const { return static_cast<murel_split_mode>(params.split_mode); }
    const float* tensor_split() const { return params.tensor_split; }
    bool has_tensor_overrides() const;

    // The memory the inference context gets; null when it runs without one.
    murel_memory_i* create_memory(const murel_memory_params& mparams, const murel_cparams& cparams) const;

    void print_info() const;
};

struct murel_model_base : murel_model {
    murel_model_loader* ml = nullptr;  // set only while load_tensors runs

    const int32_t TENSOR_FLAG_DUPLICATE = 2;
    const int32_t TENSOR_FLAG_OPTIONAL = 1;
    const int32_t TENSOR_FLAG_UNUSED = 4;
    const int32_t TENSOR_FLAG_SKIP_IF_VIRTUAL = 8;
    const int32_t TENSOR_FLAG_RESHAPE = 16;
    const int32_t TENSOR_FLAG_LAZY_CANDIDATE = 32;

    explicit murel_model_base(const murel_model_params& params) : murel_model(params) {}

    void load_stats(murel_model_loader& ml) override;
    void load_hparams(murel_model_loader& ml) override;
    bool load_tensors(murel_model_loader& ml) override;

    // Reads the per-layer sliding-window pattern, or a period applied with set_swa_pattern.
    void load_swa_pattern(murel_model_loader& ml, uint32_t default_period, bool dense_first);

    ovra_tensor* create_tensor(const murel_tensor_name_format& tn, const std::initializer_list<int64_t>& ne,
                               int flags);
    void create_tensor_gate_up_exps(murel_layer& layer, int il, int64_t n_embd, int64_t n_ff, int64_t n_expert,
                                    int flags);
    void create_tensor_qkv(murel_layer& layer, int il, int64_t n_embd, int64_t n_embd_q, int64_t n_embd_k,
                           int64_t n_embd_v, int flags);

    // Creation flags of a next-token-prediction tensor for block 0 and for the first NextN block.
    std::pair<int, int> nextn_tensor_flags(murel_model_loader& ml, murel_tensor_id tid) const;

private:
    // Refuses layer layouts that would divide by zero or index past the tables.
    void check_hparams() const;
    // Refuses attention projections whose widths do not follow their layer's head counts.
    void check_layer_heads() const;
    // Refuses window layouts the sequence memory cannot be built for.
    void check_memory_invariants(murel_model_loader& ml) const;
    void load_hadamard_metadata(murel_model_loader& ml);
    void create_scale_tensors();
    void pair_weight_scales();
    void set_weight_hints(murel_model_loader& ml);
    void load_tensors_hadamard();
};

// Which memory kind an architecture gets and how it is parameterised;
// create_memory builds what this chooses.
enum class murel_memory_kind {
    none,
    kv_cache,
    kv_cache_iswa,
    kv_cache_dsa,
    kv_cache_msa,
    kv_cache_dsa_iswa,
    kv_cache_dsv4,
    recurrent,
    hybrid,
    hybrid_iswa,
    hybrid_idx,
};

const char* murel_memory_kind_name(murel_memory_kind kind);

// Named layer callbacks of the choice; the factory turns them into functions.
enum class murel_layer_filter {
    empty,
    keep_all,
    keep_none,
    keep_main,
    keep_nextn,
    keep_main_attn,
    keep_main_recr,
    keep_main_attn_idx,
    keep_main_idx,
    keep_idx,
    keep_dsa_idx,
    keep_dense_attn,
    keep_dense_recr,
};

struct murel_memory_choice {
    murel_memory_kind kind = murel_memory_kind::none;
    murel_layer_filter filter = murel_layer_filter::empty;  // attention (or only) filter
    murel_layer_filter filter_recr = murel_layer_filter::empty;
    murel_layer_filter filter_idx = murel_layer_filter::empty;
    bool reuse_kv_source = false;    // reuse callback reuse_kv_source
    bool share_target_tail = false;  // share callback and the ctx_other memory as share source
    int32_t swa_type = 0;            // swa type handed to the cache
    uint32_t n_swa = 0;
    // constructor arguments derived from the parameters
    bool v_trans = true;
    bool offload = true;
    bool unified = false;
    uint32_t kv_size = 0;
    uint32_t rs_size = 1;
};

murel_memory_choice murel_memory_choose(const murel_model& model, const murel_memory_params& mparams,
                                        const murel_cparams& cparams);

// The hyper-parameter invariants the chosen memory relies on.
enum class murel_memory_invariant {
    none,          // all hold
    swa_type,      // the memory has a window cache: a sliding-window type is set
    swa_layer,     // a sliding-window type on the attention-only path: some layer is windowed
    no_swa_layer,  // no sliding-window type on the attention-only path: no layer is windowed
};
// The first invariant that the memory of a context of type ctx_type (0
// default, 1 multi-token prediction) would find broken; the loader refuses
// such files, where murel_memory_choose stops the process.
murel_memory_invariant murel_memory_broken_invariant(const murel_model& model, int32_t ctx_type);

layer_filter_fn murel_layer_filter_fn(const murel_model& model, murel_layer_filter f);
// -1 for a layer with its own KV cache, else its KV source.
layer_reuse_fn murel_layer_reuse_kv_source(const murel_model& model);
// The last (sliding-window layers: second to last) main layer of the target model.
layer_share_fn murel_layer_share_target_tail(const murel_model& model, const murel_model& target);

// Tensor-parallel split state of a tensor on the combined device (user data: murel_split_state_ctx).
ovra_backend_meta_split_state murel_meta_split_state(const ovra_tensor* tensor, void* userdata);
// Layers below il of the same kind (recurrent, sliding-window) as il.
uint32_t murel_same_kind_ordinal(const murel_hparams& hparams, uint32_t il);

// ---- creation and factory ----

// A class for an architecture outside the library's own table (used by tests).
using murel_model_ctor = murel_model* (*)(const murel_model_params& params);
void murel_model_register_arch(murel_arch_id arch, murel_model_ctor ctor);

murel_model* murel_model_new_for_arch(murel_arch_id arch, const murel_model_params& params);
murel_model* murel_model_create(murel_model_loader& ml, const murel_model_params& params);
// The same from the architecture the file named (arch_text as stored).
murel_model* murel_model_create_for(murel_arch_id arch, const std::string& arch_text,
                                    const murel_model_params& params);

// ---- names ----

const char* llm_type_name(uint32_t type);
const char* murel_split_mode_name(int32_t mode);
// Null for a value outside enum murel_load_mode.
const char* murel_load_mode_label(int32_t mode);
murel_rope_type murel_model_rope_type_of(const murel_model& model);

// ---- placement ----

buft_list make_cpu_buft_list(const std::vector<murel_model_device>& devices, bool use_extra_bufts, bool no_host);
buft_list make_device_buft_list(ovra_backend_dev_t dev, int32_t split_mode, const float* tensor_split);

// Device index of every placement (layers 0..n_layer_all-1, then the output);
// -1 means the CPU. fractions: one entry per device, null or all zero for
// shares by free memory.
std::vector<int> murel_assign_layers(uint32_t n_layer_all, int32_t n_gpu_layers, const std::vector<float>& shares);

// Normalised Walsh-Hadamard matrix of size n (a power of two), row-major.
std::vector<float> murel_hadamard_matrix(uint32_t n);

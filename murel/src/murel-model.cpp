// The model record: construction and release, rotary parameters, lookups,
// the architecture factory and the small name tables.
#include "murel-model.h"
#include "murel-model-impl.h"
#include "murel-adapter.h"

#include "murel-impl.h"
#include "models/archs-mq.h"
#include "models/archs-di.h"
#include "models/archs-gi.h"
#include "models/archs-ag.h"
#include "models/archs-mq3.h"
#include "models/dflash.h"
#include "models/models.h"
#include "models/hy.h"
#include "models/deepseek4.h"
#include "models/deepseek41.h"
#include "models/deepseek2.h"
#include "models/clip.h"
#include "models/archs-ag.h"
#include "models/archs-rs.h"
#include "models/gemma.h"
#include "models/clef.h"
#include "models/lfm-base.h"
#include "models/kimi.h"
#include "models/archs-ag4.h"
#include "models/archs-jz.h"
#include "models/archs-jz4.h"
#include "models/archs-jz3.h"

#include <mutex>
#include <stdexcept>

// The caller's tensor_split array is copied into the model and params is pointed at the copy, so
// the caller may release its array once construction returns. When the pointer is set, exactly
// MUREL_MAX_DEVICES floats are read, whatever the number of devices in use, so a shorter array is
// out of bounds. A null pointer stays null.
murel_model::murel_model(const murel_model_params& p) : params(p), pimpl(std::make_unique<impl>()) {
    if (p.tensor_split) {
        pimpl->tensor_split.assign(p.tensor_split, p.tensor_split + MUREL_MAX_DEVICES);
        // This pointer stays good only while the vector keeps its storage, so nothing may resize
        // or reassign pimpl->tensor_split after this point. The tensor_split() accessor hands out
        // the same pointer.
        params.tensor_split = pimpl->tensor_split.data();
    }
    // The answer is worked out once from the caller's list and stored, so has_tensor_overrides()
    // never has to walk that list later.
    pimpl->has_tensor_overrides = murel_has_buft_overrides(p.tensor_buft_overrides);
}

// Adapters are freed in the destructor body because the members, loras and pimpl among them, are
// destroyed only after the body ends. The derived architecture part is already gone by now, so a
// virtual call made from here would reach the murel_model version.
murel_model::~murel_model() { murel_model_free_adapters(*this); }

// The key format is built from arch, so arch must be set before this runs; murel_model_create_for
// does that right after construction. The fallback for n_vocab has to follow vocab.load, since
// n_tokens() is meaningful only once the tokens are read. A count that the architecture read
// itself is kept.
void murel_model::load_vocab(murel_model_loader& ml) {
    const murel_meta_key_format kv(arch);
    vocab.load(ml, kv);
    // the context sizes its logits by the vocabulary when the architecture read no count of its own
    if (hparams.n_vocab == 0) hparams.n_vocab = vocab.n_tokens();
}

// The release order is spelled out instead of being left to the reverse order of member
// declaration. Backend buffers go first, then the contexts they are filed under, then the memory
// locks, and the file mappings last, so that neither a lock nor a buffer can outlive the mapped
// pages it may refer to.
murel_model::impl::~impl() {
    tensor_split.clear();
    pl_layers.clear();
    for (auto& cb : ctxs_bufs) {
        // The buffers filed under a context are freed before the context itself.
        for (ovra_backend_buffer_t b : cb.second) ovra_backend_buffer_free(b);
        cb.second.clear();
        ovra_free(cb.first);
    }
    // Until this call the entries still hold pointers to freed contexts. Clearing drops them
    // without following them.
    ctxs_bufs.clear();
    mlock_mmaps.clear();
    mlock_bufs.clear();
    mappings.clear();
}

// Fills the default rotary record for layer il. Most values come from the context parameters,
// which can differ from what the model was trained with; sliding-window layers are the exception
// for base and scale. The layers vector must already reach il, because get_rope_factors indexes it
// with a checked at() and throws std::out_of_range otherwise.
murel_rope_params murel_model::get_rope_params(const murel_cparams& cparams, int il) const {
    murel_rope_params rp;
    const uint32_t l = static_cast<uint32_t>(il);
    rp.n_rot = hparams.has_rope(l) ? static_cast<int32_t>(hparams.n_rot(l)) : 0;
    // With n_lora_kv set, the rotated dimensions sit at the end of each head instead of at its
    // start. For a key head of 192 dimensions with 64 rotated, the offset is 192 - 64 = 128, so
    // dimensions 128 to 191 are rotated. Both operands are cast to signed first, so the
    // subtraction cannot wrap around as an unsigned one would.
    rp.rot_offset = hparams.n_lora_kv != 0
                        ? static_cast<int32_t>(hparams.n_embd_head_k(l)) - static_cast<int32_t>(hparams.n_rot(l))
                        : 0;
    rp.mode = hparams.rope_type;
    rp.n_ctx_orig = cparams.n_ctx_orig_yarn;
    // Sliding-window layers take the base and scale stored with the model, so a base or scale
    // changed in the context parameters does not reach them. The other layers follow the context.
    // The YaRN values set below come from the context for both kinds.
    if (hparams.is_swa(l)) {
        rp.freq_base = hparams.rope_freq_base_train_swa;
        rp.freq_scale = hparams.rope_freq_scale_train_swa;
    } else {
        rp.freq_base = cparams.rope_freq_base;
        rp.freq_scale = cparams.rope_freq_scale;
    }
    rp.ext_factor = cparams.yarn_ext_factor;
    rp.attn_factor = cparams.yarn_attn_factor;
    rp.beta_fast = cparams.yarn_beta_fast;
    rp.beta_slow = cparams.yarn_beta_slow;
    // May be null, when the layer has none of the three factor tensors or the chosen one is
    // absent.
    rp.freq_factors = get_rope_factors(cparams, il);
    rp.aux = nullptr;
    return rp;
}

murel_rope_params murel_model::get_rope_params_context_base(const murel_cparams& cparams, int il) const {
    // The qualified name switches virtual dispatch off, so this starts from the default record
    // even when the architecture overrides get_rope_params. It also lets such an override call
    // this method without recursing into itself.
    murel_rope_params rp = murel_model::get_rope_params(cparams, il);
    // These two assignments undo the sliding-window choice made in the default record. For layers
    // without a window they write the values that are already there.
    rp.freq_base = cparams.rope_freq_base;
    rp.freq_scale = cparams.rope_freq_scale;
    return rp;
}

// Derives the second rotary record from the first one. The rotated size and the YaRN values are
// carried over, while the mode, offset, base, scale and factors are replaced.
murel_rope_params murel_model::get_rope_params_alt(const murel_cparams& cparams, int il) const {
    // This call is virtual, unlike the one in get_rope_params_context_base, so an architecture's
    // own rule for the main path also shapes the fields that are kept here.
    murel_rope_params rp = get_rope_params(cparams, il);
    rp.mode = MUREL_ROPE_TYPE_NEOX;
    // The record may carry an offset meant for the main attention heads; here rotation starts at
    // the first dimension of the head.
    rp.rot_offset = 0;
    rp.freq_base = cparams.rope_freq_base;
    rp.freq_scale = cparams.rope_freq_scale;
    // Drops the layer's own factor tensor, so the frequencies of this path follow from base and
    // scale without per-dimension correction.
    rp.freq_factors = nullptr;
    return rp;
}

// Picks the frequency factors in a fixed order: a single explicit tensor wins, otherwise the long
// or the short set is chosen by context length. The result is null if the chosen slot was not
// filled. An il outside the layers, negative values included, throws std::out_of_range.
ovra_tensor* murel_model::get_rope_factors(const murel_cparams& cparams, int il) const {
    const murel_layer& layer = layers.at(static_cast<size_t>(il));
    if (layer.rope_freqs) return layer.rope_freqs;
    // The comparison is strict and uses the context of one sequence. With an original length of
    // 4096, an n_ctx_seq of 8192 selects the long factors, while exactly 4096 still selects the
    // short ones.
    if (hparams.n_ctx_orig_yarn < cparams.n_ctx_seq) return layer.rope_long;
    return layer.rope_short;
}

// Makes the same choice of base as get_rope_params does, so the two must be changed together. It
// does not touch the layers vector and so works before the layers are filled.
float murel_model::get_rope_freq_base(const murel_cparams& cparams, int il) const {
    return hparams.is_swa(static_cast<uint32_t>(il)) ? hparams.rope_freq_base_train_swa : cparams.rope_freq_base;
}

// Scans the list from the front, so with duplicate names the earliest entry wins. The cost grows
// with the number of tensors, which makes this a poor fit for inner loops. The name must not be
// null, because a std::string is built from it.
const ovra_tensor* murel_model::get_tensor(const char* name) const {
    const std::string key(name);
    for (const auto& nt : named_tensors) {
        if (nt.first == key) return nt.second;
    }
    return nullptr;
}

// Weights are matched by address, not by name, so the pointer must be the very tensor that was
// registered. Using find keeps a miss from adding an entry, which operator[] would do.
ovra_tensor* murel_model::get_weight_scale(const ovra_tensor* weight) const {
    auto it = weight_scales.find(weight);
    return it == weight_scales.end() ? nullptr : it->second;
}

// Looks the weight up in both hint tables and applies what it finds to the product. The result is
// true if at least one of the setters reported success, and false when there is no product, no
// weight or no hint.
bool murel_model::tag_matmul_result(ovra_tensor* product, const ovra_tensor* weight) const {
    if (!product) return false;
    // A caller that does not know the weight can pass null; the first source of the product then
    // serves as the key.
    if (!weight) weight = product->src[0];
    if (!weight) return false;
    bool tagged = false;
    auto p = precision_hints.find(weight);
    if (p != precision_hints.end()) tagged = ovra_set_prec(product, static_cast<ovra_prec>(p->second));
    auto a = activation_hints.find(weight);
    // The setter stands on the left of the || on purpose. With tagged first, a successful
    // precision hint would short-circuit the expression and the activation hint would never be
    // applied.
    if (a != activation_hints.end()) tagged = ovra_set_src_type(product, a->second, 1) || tagged;
    return tagged;
}

std::string murel_model::arch_name() const { return llm_arch_name(arch); }

std::string murel_model::type_name() const { return llm_type_name(type); }

std::string murel_model::desc() const { return pimpl->desc; }

// Throws std::out_of_range when no placement is recorded for il. A negative il becomes a huge
// index through the cast and ends the same way.
ovra_backend_dev_t murel_model::dev_layer(int il) const { return pimpl->pl_layers.at(static_cast<size_t>(il)).dev; }

ovra_backend_dev_t murel_model::dev_output() const { return pimpl->pl_output.dev; }

uint64_t murel_model::n_elements() const { return pimpl->n_elements; }

uint64_t murel_model::n_bytes() const { return pimpl->n_bytes; }

// A negative setting means everything goes to the GPU: all layers plus one more for the output,
// which is placed after the last layer. A model with 32 layers and the default of -1 gives 33,
// while a setting of 0 stays 0. A positive setting is returned as given, even above the layer
// count.
int32_t murel_model::n_gpu_layers() const {
    return params.n_gpu_layers >= 0 ? params.n_gpu_layers : static_cast<int32_t>(hparams.n_layer_all) + 1;
}

bool murel_model::has_tensor_overrides() const { return pimpl->has_tensor_overrides; }

// ---- factory ----

namespace {

// Constructors registered at run time, one for each architecture id. The mutex must be held for
// every access to the map.
struct arch_registry {
    std::mutex mutex;
    std::map<murel_arch_id, murel_model_ctor> ctors;
};

arch_registry& registry() {
    // A function-local static is built on first use, and C++ makes that initialisation
    // thread-safe. Registration therefore also works from the static initialisers of other source
    // files, whatever order those run in.
    static arch_registry r;
    return r;
}

// Returns a copy of the function pointer, so the lock is released before the caller runs the
// constructor. A constructor may thus register or look up architectures itself; under the lock
// that would deadlock, since std::mutex is not recursive.
murel_model_ctor registered_ctor(murel_arch_id arch) {
    arch_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.ctors.find(arch);
    return it == r.ctors.end() ? nullptr : it->second;
}

}  // namespace

// Registering an id again replaces the earlier constructor, and a null ctor removes the entry,
// after which the built-in class is used again. The constructor must return an object made with
// new, because murel_model_create_for deletes it through a unique_ptr when a later check fails.
void murel_model_register_arch(murel_arch_id arch, murel_model_ctor ctor) {
    arch_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (ctor) {
        r.ctors[arch] = ctor;
    } else {
        r.ctors.erase(arch);
    }
}

// The caller owns the returned object. This function does not set its arch field;
// murel_model_create_for does so afterwards, so code that calls this directly has to take care of
// it.
murel_model* murel_model_new_for_arch(murel_arch_id arch, const murel_model_params& params) {
    // The architecture classes join the switch below as they are built; a
    // class registered from outside the library takes precedence.
    if (murel_model_ctor ctor = registered_ctor(arch)) return ctor(params);
    // A new architecture needs a case here and its class header among the includes. Class names do
    // not always mirror the id: LLM_ARCH_GPT_OSS builds murel_model_openai_moe, and LLM_ARCH_RAON1
    // builds murel_model_raon1_mini.
    switch (arch) {
        case LLM_ARCH_QWEN35: return new murel_model_qwen35(params);
        case LLM_ARCH_QWEN35MOE: return new murel_model_qwen35moe(params);
        case LLM_ARCH_QWEN3NEXT: return new murel_model_qwen3next(params);
        case LLM_ARCH_ZONOS3: return new murel_model_zonos3(params);
        case LLM_ARCH_LIMITE: return new murel_model_limite(params);
        case LLM_ARCH_RAON1: return new murel_model_raon1_mini(params);
        case LLM_ARCH_QWEN4EXP: return new murel_model_qwen4exp(params);
        case LLM_ARCH_QWEN: return new murel_model_qwen(params);
        case LLM_ARCH_QWEN2: return new murel_model_qwen2(params);
        case LLM_ARCH_QWEN2VL: return new murel_model_qwen2vl(params);
        case LLM_ARCH_QWEN3: return new murel_model_qwen3(params);
        case LLM_ARCH_QWEN3VL: return new murel_model_qwen3vl(params);
        case LLM_ARCH_QWEN3TTS: return new murel_model_qwen3tts(params);
        case LLM_ARCH_QWEN2MOE: return new murel_model_qwen2moe(params);
        case LLM_ARCH_QWEN3MOE: return new murel_model_qwen3moe(params);
        case LLM_ARCH_QWEN3VLMOE: return new murel_model_qwen3vlmoe(params);
        case LLM_ARCH_PLAMO2: return new murel_model_plamo2(params);
        case LLM_ARCH_PLAMO3: return new murel_model_plamo3(params);
        case LLM_ARCH_PLM: return new murel_model_plm(params);
        case LLM_ARCH_POCKETTTS: return new murel_model_pockettts(params);
        case LLM_ARCH_OLMO: return new murel_model_olmo(params);
        case LLM_ARCH_OLMO2: return new murel_model_olmo2(params);
        case LLM_ARCH_OLMOE: return new murel_model_olmoe(params);
        case LLM_ARCH_PHI2: return new murel_model_phi2(params);
        case LLM_ARCH_PHI3: return new murel_model_phi3(params);
        case LLM_ARCH_PHIMOE: return new murel_model_phimoe(params);
        case LLM_ARCH_GPT_OSS: return new murel_model_openai_moe(params);
        case LLM_ARCH_NEO_BERT: return new murel_model_neo_bert(params);
        case LLM_ARCH_NOMIC_BERT: return new murel_model_nomic_bert(params);
        case LLM_ARCH_NOMIC_BERT_MOE: return new murel_model_nomic_bert_moe(params);
        case LLM_ARCH_JINA_BERT_V2: return new murel_model_jina_bert_v2(params);
        case LLM_ARCH_JINA_BERT_V3: return new murel_model_jina_bert_v3(params);
        case LLM_ARCH_BERT: return new murel_model_bert(params);
        case LLM_ARCH_GPT2: return new murel_model_gpt2(params);
        case LLM_ARCH_GPTNEOX: return new murel_model_gptneox(params);
        case LLM_ARCH_BLOOM: return new murel_model_bloom(params);
        case LLM_ARCH_CODESHELL: return new murel_model_codeshell(params);
        case LLM_ARCH_BAICHUAN: return new murel_model_baichuan(params);
        case LLM_ARCH_CHATGLM: return new murel_model_chatglm(params);
        case LLM_ARCH_GLM4: return new murel_model_glm4(params);
        case LLM_ARCH_CHAMELEON: return new murel_model_chameleon(params);
        case LLM_ARCH_BITNET: return new murel_model_bitnet(params);
        case LLM_ARCH_DECI: return new murel_model_deci(params);
        case LLM_ARCH_ARCEE: return new murel_model_arcee(params);
        case LLM_ARCH_APERTUS: return new murel_model_apertus(params);
        case LLM_ARCH_COMMAND_R: return new murel_model_command_r(params);
        case LLM_ARCH_COHERE2: return new murel_model_cohere2(params);
        case LLM_ARCH_COHERE2MOE: return new murel_model_cohere2moe(params);
        case LLM_ARCH_BEAM: return new murel_model_beam(params);
        case LLM_ARCH_AFMOE: return new murel_model_afmoe(params);
        case LLM_ARCH_COGVLM: return new murel_model_cogvlm(params);
        case LLM_ARCH_NEMOTRON: return new murel_model_nemotron(params);
        case LLM_ARCH_ORION: return new murel_model_orion(params);
        case LLM_ARCH_PLAMO: return new murel_model_plamo(params);
        case LLM_ARCH_PANGU_EMBEDDED: return new murel_model_pangu_embed(params);
        case LLM_ARCH_PADDLEOCR: return new murel_model_paddleocr(params);
        case LLM_ARCH_OPENELM: return new murel_model_openelm(params);
        case LLM_ARCH_MPT: return new murel_model_mpt(params);
        case LLM_ARCH_MOSHI: return new murel_model_moshi(params);
        case LLM_ARCH_MUREL: return new murel_model_murel(params);
        case LLM_ARCH_MUREL_EMBED: return new murel_model_murel_embed(params);
        case LLM_ARCH_MUREL4: return new murel_model_murel4(params);
        case LLM_ARCH_REFACT: return new murel_model_refact(params);
        case LLM_ARCH_STABLELM: return new murel_model_stablelm(params);
        case LLM_ARCH_STARCODER: return new murel_model_starcoder(params);
        case LLM_ARCH_STARCODER2: return new murel_model_starcoder2(params);
        case LLM_ARCH_XVERSE: return new murel_model_xverse(params);
        case LLM_ARCH_SEED_OSS: return new murel_model_seed_oss(params);
        case LLM_ARCH_SMOLLM3: return new murel_model_smollm3(params);
        case LLM_ARCH_JAIS: return new murel_model_jais(params);
        case LLM_ARCH_JAIS2: return new murel_model_jais2(params);
        case LLM_ARCH_TALKIE: return new murel_model_talkie(params);
        case LLM_ARCH_T5: return new murel_model_t5(params);
        case LLM_ARCH_T5ENCODER: return new murel_model_t5encoder(params);
        case LLM_ARCH_WAVTOKENIZER_DEC: return new murel_model_wavtokenizer_dec(params);
        case LLM_ARCH_TINY_VOCA: return new murel_model_tiny_voca(params);
        case LLM_ARCH_KOKORO: return new murel_model_kokoro(params);
        case LLM_ARCH_VLLM_DECISION2: return new murel_model_vllm_decision2(params);
        case LLM_ARCH_MAINCODER: return new murel_model_maincoder(params);
        case LLM_ARCH_SENSENOVA_U1: return new murel_model_sensenova_u1(params);
        case LLM_ARCH_MAION_CODER: return new murel_model_maion_coder(params);
        case LLM_ARCH_SPARK2_5: return new murel_model_spark2_5(params);
        case LLM_ARCH_RICURSIVE: return new murel_model_ricursive(params);
        case LLM_ARCH_MINIMAX_01: return new murel_model_minimax_01(params);
        case LLM_ARCH_MINIMAX_M2: return new murel_model_minimax_m2(params);
        case LLM_ARCH_MINIMAX_M3: return new murel_model_minimax_m3(params);
        case LLM_ARCH_MINICPM: return new murel_model_minicpm(params);
        case LLM_ARCH_MINICPM3: return new murel_model_minicpm3(params);
        case LLM_ARCH_MISTRAL3: return new murel_model_mistral3(params);
        case LLM_ARCH_CLIP: return new murel_model_clip(params);
        case LLM_ARCH_MISTRAL_LARGE4: return new murel_model_mistral_large4(params);
        case LLM_ARCH_NEMOTRON_H: return new murel_model_nemotron_h(params);
        case LLM_ARCH_NEMOTRON_H_MOE: return new murel_model_nemotron_h_moe(params);
        case LLM_ARCH_NANBEIGE: return new murel_model_nanbeige(params);
        case LLM_ARCH_MUSE_GLIMMER: return new murel_model_muse_glimmer(params);
        case LLM_ARCH_MUSE_SPARK: return new murel_model_muse_spark(params);
        case LLM_ARCH_MODERN_BERT: return new murel_model_modern_bert(params);
        case LLM_ARCH_HY_V3: return new murel_model_hy_v3(params);
        case LLM_ARCH_HY_V4: return new murel_model_hy_v4(params);
        case LLM_ARCH_HY_V4_FLASH: return new murel_model_hy_v4_flash(params);
        case LLM_ARCH_EAGLE3: return new murel_model_eagle3(params);
        case LLM_ARCH_DREAM: return new murel_model_dream(params);
        case LLM_ARCH_ERNIE4_5: return new murel_model_ernie4_5(params);
        case LLM_ARCH_ERNIE4_5_MOE: return new murel_model_ernie4_5_moe(params);
        case LLM_ARCH_EXAONE: return new murel_model_exaone(params);
        case LLM_ARCH_EUROBERT: return new murel_model_eurobert(params);
        case LLM_ARCH_EXAONE4: return new murel_model_exaone4(params);
        case LLM_ARCH_DOMYNEDGE: return new murel_model_domyn_edge(params);
        case LLM_ARCH_DOTS1: return new murel_model_dots1(params);
        case LLM_ARCH_DOTS3NOTE: return new murel_model_dots3note(params);
        case LLM_ARCH_EXAONE_MOE: return new murel_model_exaone_moe(params);
        case LLM_ARCH_FALCON: return new murel_model_falcon(params);
        case LLM_ARCH_FALCON_H1: return new murel_model_falcon_h1(params);
        case LLM_ARCH_DFLASH: return new murel_model_dflash(params);
        case LLM_ARCH_GRANITE: return new murel_model_granite(params);
        case LLM_ARCH_GRANITEMOE: return new murel_model_granite_moe(params);
        case LLM_ARCH_GRANITE_SWA: return new murel_model_granite_swa(params);
        case LLM_ARCH_GRANITESWITCH: return new murel_model_granite_switch(params);
        case LLM_ARCH_GROK: return new murel_model_grok(params);
        case LLM_ARCH_GROVEMOE: return new murel_model_grovemoe(params);
        case LLM_ARCH_HUNYUAN_MOE: return new murel_model_hunyuan_moe(params);
        case LLM_ARCH_HUNYUAN_DENSE: return new murel_model_hunyuan_dense(params);
        case LLM_ARCH_HUNYUAN_VL: return new murel_model_hunyuan_vl(params);
        case LLM_ARCH_INTERNLM2: return new murel_model_internlm2(params);
        case LLM_ARCH_HRM_TEXT: return new murel_model_hrm_text(params);
        case LLM_ARCH_INKLING2: return new murel_model_inkling2(params);
        case LLM_ARCH_INKLING2_LOOP: return new murel_model_inkling2_loop(params);
        case LLM_ARCH_DBRX: return new murel_model_dbrx(params);
        case LLM_ARCH_ARCTIC: return new murel_model_arctic(params);
        case LLM_ARCH_DEEPSEEK: return new murel_model_deepseek(params);
        case LLM_ARCH_FLINT: return new murel_model_flint(params);
        case LLM_ARCH_DEEPSEEK2: return new murel_model_deepseek2(params);
        case LLM_ARCH_DEEPSEEK2_OCR: return new murel_model_deepseek2ocr(params);
        case LLM_ARCH_MISTRAL4: return new murel_model_mistral4(params);
        case LLM_ARCH_DEEPSEEK32: return new murel_model_deepseek32(params);
        case LLM_ARCH_GLM_DSA: return new murel_model_glm_dsa(params);
        case LLM_ARCH_GLM4MOE: return new murel_model_glm4_moe(params);
        case LLM_ARCH_DEEPSEEK4: return new murel_model_deepseek4(params);
        case LLM_ARCH_DEEPSEEK41: return new murel_model_deepseek41(params);
        case LLM_ARCH_MAMBA: return new murel_model_mamba(params);
        case LLM_ARCH_MAMBA2: return new murel_model_mamba2(params);
        case LLM_ARCH_JAMBA: return new murel_model_jamba(params);
        case LLM_ARCH_METIS16: return new murel_model_metis16(params);
        case LLM_ARCH_RWKV6: return new murel_model_rwkv6(params);
        case LLM_ARCH_RWKV6QWEN2: return new murel_model_rwkv6qwen2(params);
        case LLM_ARCH_RWKV7: return new murel_model_rwkv7(params);
        case LLM_ARCH_ARWKV7: return new murel_model_arwkv7(params);
        case LLM_ARCH_GRANITEHYBRID: return new murel_model_granite_hybrid(params);
        case LLM_ARCH_CLOVER_MOE: return new murel_model_clover_moe(params);
        case LLM_ARCH_BAILINGMOE: return new murel_model_bailingmoe(params);
        case LLM_ARCH_BAILINGMOE2: return new murel_model_bailingmoe2(params);
        case LLM_ARCH_BAILINGMOE3: return new murel_model_bailingmoe3(params);
        case LLM_ARCH_GLM5_NEXT: return new murel_model_glm5_next(params);
        case LLM_ARCH_ZAYA1: return new murel_model_zaya1(params);
        case LLM_ARCH_GEMMA: return new murel_model_gemma(params);
        case LLM_ARCH_GEMMA2: return new murel_model_gemma2(params);
        case LLM_ARCH_GEMMA3: return new murel_model_gemma3(params);
        case LLM_ARCH_GEMMA_EMBEDDING: return new murel_model_gemma_embedding(params);
        case LLM_ARCH_GEMMA_EMBEDDING2: return new murel_model_gemma_embedding2(params);
        case LLM_ARCH_GEMMA3N: return new murel_model_gemma3n(params);
        case LLM_ARCH_GEMMA4: return new murel_model_gemma4(params);
        case LLM_ARCH_GEMMA4_ASSISTANT: return new murel_model_gemma4_assistant(params);
        case LLM_ARCH_CLEF: return new murel_model_clef(params);
        case LLM_ARCH_LFM2: return new murel_model_lfm2(params);
        case LLM_ARCH_LFM2MOE: return new murel_model_lfm2moe(params);
        case LLM_ARCH_LFM3: return new murel_model_lfm3(params);
        case LLM_ARCH_KIMI_K3: return new murel_model_kimi_k3(params);
        case LLM_ARCH_KIMI_K31: return new murel_model_kimi_k31(params);
        case LLM_ARCH_KIMI_LINEAR: return new murel_model_kimi_linear(params);
        case LLM_ARCH_K2_HORIZON: return new murel_model_k2_horizon(params);
        case LLM_ARCH_MELLUM: return new murel_model_mellum(params);
        case LLM_ARCH_MAPLE: return new murel_model_maple(params);
        case LLM_ARCH_LLADA: return new murel_model_llada(params);
        case LLM_ARCH_LLADA_MOE: return new murel_model_llada_moe(params);
        case LLM_ARCH_RND1: return new murel_model_rnd1(params);
        case LLM_ARCH_MIMO2: return new murel_model_mimo2(params);
        case LLM_ARCH_STEP35: return new murel_model_step35(params);
        case LLM_ARCH_SMALLTHINKER: return new murel_model_smallthinker(params);
        case LLM_ARCH_KOLIBRI1: return new murel_model_kolibri1(params);
        case LLM_ARCH_LAGUNA: return new murel_model_laguna(params);
        case LLM_ARCH_XING4_0: return new murel_model_xing4_0(params);
        // Because of this default, the usual compiler warning about unhandled enum values stays
        // silent. An id added without a case shows up only at run time, through the exception
        // below.
        default:
            break;
    }
    throw std::runtime_error(std::string("unsupported model architecture: '") + llm_arch_name(arch) + "'");
}

murel_model* murel_model_create_for(murel_arch_id arch, const std::string& arch_text,
                                    const murel_model_params& params) {
    // Tested first because an unknown id has no useful name of its own; the message quotes the
    // text from the file instead. It also means that a constructor registered for LLM_ARCH_UNKNOWN
    // is not reached by this route.
    if (arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown model architecture: '" + arch_text + "'");
    }
    // Held in a unique_ptr so that the exception for an unsupported split mode below frees the
    // model.
    std::unique_ptr<murel_model> model(murel_model_new_for_arch(arch, params));
    // Set only after construction, so architecture constructors cannot rely on arch. Later steps
    // such as load_vocab do read it.
    model->arch = arch;
    // Only tensor split depends on the architecture here; the other split modes pass without a
    // check.
    if (params.split_mode == MUREL_SPLIT_MODE_TENSOR && !llm_arch_supports_sm_tensor(arch)) {
        throw std::runtime_error(std::string("MUREL_SPLIT_MODE_TENSOR not implemented for architecture '") +
                                 llm_arch_name(arch) + "'");
    }
    // Ownership passes to the caller, who must delete the model.
    return model.release();
}

// ---- names ----

const char* llm_type_name(uint32_t type) {
    // ORDER: ids are the model-size ids the architectures set.
    static const char* const names[] = {
        "?B",     "14M",   "17M",   "22M",   "33M",   "47M",   "60M",   "70M",   "80M",   "109M",  "137M",
        "140M",   "149M",  "160M",  "190M",  "220M",  "230M",  "250M",  "256M",  "270M",  "335M",  "350M",
        "360M",   "395M",  "410M",  "450M",  "475M",  "558M",  "700M",  "770M",  "780M",  "950M",  "0.3B",
        "0.5B",   "0.6B",  "0.8B",  "1B",    "1.2B",  "1.3B",  "1.4B",  "1.5B",  "1.6B",  "1.7B",  "1.8B",
        "2B",     "2.6B",  "2.8B",  "2.9B",  "3B",    "4B",    "6B",    "6.9B",  "7B",    "8B",    "9B",
        "10B",    "11B",   "12B",   "13B",   "14B",   "15B",   "16B",   "20B",   "26B",   "27B",   "30B",
        "31B",    "32B",   "34B",   "35B",   "36B",   "40B",   "65B",   "70B",   "120B",  "142B",  "236B",
        "290B",   "314B",  "405B",  "456B",  "671B",  "0.1B",  "0.4B",  "0.8B",  "1.5B",  "A1.7B", "A2.7B",
        "8x7B",   "8x22B", "16x12B", "16x3.8B", "10B+128x3.66B", "57B.A14B", "816B.A42B", "78B.A3.5B",
        "17Bx16E (Scout)", "17Bx128E (Maverick)", "A13B", "1B.A400M", "3B.A800M", "7B.A1B", "8B.A1B",
        "7.9B.A1.3B", "12B.A2.5B", "16B.A1B", "21B.A3B", "24B.A2B", "26B.A4B", "29B.A4B", "30B.A3B",
        "31B.A3.5B", "32B.A9B", "35B.A3B", "48B.A3B", "75B.A9B", "80B.A3B", "A3B", "100B.A6B", "102B.A12B",
        "106B.A12B", "118B.A8B", "120B.A12B", "122B.A10B", "124B.A5.1B", "196B.A11B", "230B.A10B",
        "428B.A23B", "235B.A22B", "288B.A19B", "300B.A47B", "310B.A15B", "355B.A32B", "397B.A17B",
        "685B.A37B", "744B.A40B", "2.8T.A50B", "320B.A18B", "E2B", "E4B",
    };
    constexpr size_t n = sizeof(names) / sizeof(names[0]);
    // The table is read by position, so a name inserted or dropped in the middle shifts all ids
    // after it. This check catches a changed count but not two swapped entries.
    static_assert(n == 140, "model-size names: ids 0 to 139");
    // Id 1 gives "14M" and 139 gives "E4B", while 140 and above fall back to the same "?B" as id
    // 0. The text cannot be mapped back to an id, since "0.8B" stands at both 35 and 84, and
    // "1.5B" at both 40 and 85.
    return type < n ? names[type] : "?B";
}

const char* murel_split_mode_name(int32_t mode) {
    switch (mode) {
        case MUREL_SPLIT_MODE_NONE: return "none";
        case MUREL_SPLIT_MODE_LAYER: return "layer";
        case MUREL_SPLIT_MODE_ROW: return "row";
        case MUREL_SPLIT_MODE_TENSOR: return "tensor";
        // Out-of-range values still yield printable text, so callers can use the result without a
        // null check.
        default: return "unknown";
    }
}

const char* murel_load_mode_label(int32_t mode) {
    switch (mode) {
        case MUREL_LOAD_MODE_AUTO: return "auto";
        case MUREL_LOAD_MODE_NONE: return "none";
        case MUREL_LOAD_MODE_MMAP: return "mmap";
        case MUREL_LOAD_MODE_MLOCK: return "mlock";
        case MUREL_LOAD_MODE_MMAP_MLOCK: return "mmap+mlock";
        case MUREL_LOAD_MODE_DIO: return "dio";
        // Unlike murel_split_mode_name, this gives null for an unlisted value, which lets a caller
        // reject it. The result must be tested before it is printed or put into a std::string.
        default: return nullptr;
    }
}

murel_model_params murel_model_default_params(void) {
    // Value-initialisation zeroes the whole structure, so a field added later starts at zero or
    // null even if it is not listed below.
    murel_model_params p = {};
    p.devices = nullptr;
    p.tensor_buft_overrides = nullptr;
    // Negative stands for all layers and the output; n_gpu_layers() turns it into a count once the
    // layer number is known.
    p.n_gpu_layers = -1;
    p.split_mode = MUREL_SPLIT_MODE_LAYER;
    p.load_mode = MUREL_LOAD_MODE_AUTO;
    p.lazy_mode = 1;
    p.main_gpu = 0;
    // With null the model constructor makes no copy, and tensor_split() returns null as well.
    p.tensor_split = nullptr;
    p.progress_callback = nullptr;
    p.progress_callback_user_data = nullptr;
    p.kv_overrides = nullptr;
    p.vocab_only = false;
    p.check_tensors = false;
    p.use_extra_bufts = true;
    p.no_host = false;
    p.no_alloc = false;
    p.load_mtp = false;
    return p;
}

// Only the first rule is examined: a null list, or one whose first entry has a null pattern,
// counts as having no overrides. The pattern pointer is tested, not the text behind it, so an
// empty string still counts as a rule.
bool murel_has_buft_overrides(const murel_buft_override_rule* rules) { return rules && rules[0].pattern; }

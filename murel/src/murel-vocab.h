// The vocabulary of a model: token table, special tokens, tokenizer flags and
// the tokenizer of its type; text to ids and back.
#pragma once

#include "murel.h"
#include "okto.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Pre-tokenizers of byte-pair vocabularies. Values are stored nowhere but
// memory; 16, 33 and 34 are never produced.
enum murel_vocab_pre_type {
    // Zero on purpose for its users: a value-initialised variable of this type holds the default
    // pre-tokenizer.
    MUREL_VOCAB_PRE_TYPE_DEFAULT = 0,
    MUREL_VOCAB_PRE_TYPE_MUREL3 = 1,
    MUREL_VOCAB_PRE_TYPE_DEEPSEEK_LLM = 2,
    MUREL_VOCAB_PRE_TYPE_DEEPSEEK_CODER = 3,
    MUREL_VOCAB_PRE_TYPE_FALCON = 4,
    MUREL_VOCAB_PRE_TYPE_MPT = 5,
    MUREL_VOCAB_PRE_TYPE_STARCODER = 6,
    MUREL_VOCAB_PRE_TYPE_GPT_2 = 7,
    MUREL_VOCAB_PRE_TYPE_REFACT = 8,
    MUREL_VOCAB_PRE_TYPE_COMMAND_R = 9,
    MUREL_VOCAB_PRE_TYPE_STABLELM2 = 10,
    MUREL_VOCAB_PRE_TYPE_QWEN2 = 11,
    MUREL_VOCAB_PRE_TYPE_OLMO = 12,
    MUREL_VOCAB_PRE_TYPE_DBRX = 13,
    MUREL_VOCAB_PRE_TYPE_SMAUG_BPE = 14,
    MUREL_VOCAB_PRE_TYPE_PORO_CHAT = 15,
    MUREL_VOCAB_PRE_TYPE_CHATGLM_BPE = 17,
    MUREL_VOCAB_PRE_TYPE_VIKING = 18,
    MUREL_VOCAB_PRE_TYPE_JAIS = 19,
    MUREL_VOCAB_PRE_TYPE_TEKKEN = 20,
    MUREL_VOCAB_PRE_TYPE_SMOLLM = 21,
    MUREL_VOCAB_PRE_TYPE_CODESHELL = 22,
    MUREL_VOCAB_PRE_TYPE_BLOOM = 23,
    MUREL_VOCAB_PRE_TYPE_GPT3_FINNISH = 24,
    MUREL_VOCAB_PRE_TYPE_EXAONE = 25,
    MUREL_VOCAB_PRE_TYPE_CHAMELEON = 26,
    MUREL_VOCAB_PRE_TYPE_MINERVA_7B = 27,
    MUREL_VOCAB_PRE_TYPE_DEEPSEEK_V3 = 28,
    MUREL_VOCAB_PRE_TYPE_GPT_4O = 29,
    MUREL_VOCAB_PRE_TYPE_SUPERBPE = 30,
    MUREL_VOCAB_PRE_TYPE_TRILLION = 31,
    MUREL_VOCAB_PRE_TYPE_BAILINGMOE = 32,
    MUREL_VOCAB_PRE_TYPE_SEED_CODER = 35,
    MUREL_VOCAB_PRE_TYPE_HUNYUAN = 36,
    MUREL_VOCAB_PRE_TYPE_KIMI_K2 = 37,
    MUREL_VOCAB_PRE_TYPE_HUNYUAN_DENSE = 38,
    MUREL_VOCAB_PRE_TYPE_GROK_2 = 39,
    MUREL_VOCAB_PRE_TYPE_GRANITE_DOCLING = 40,
    MUREL_VOCAB_PRE_TYPE_MINIMAX_M2 = 41,
    MUREL_VOCAB_PRE_TYPE_AFMOE = 42,
    MUREL_VOCAB_PRE_TYPE_SOLAR_OPEN = 43,
    MUREL_VOCAB_PRE_TYPE_YOUTU = 44,
    MUREL_VOCAB_PRE_TYPE_EXAONE_MOE = 45,
    MUREL_VOCAB_PRE_TYPE_QWEN35 = 46,
    MUREL_VOCAB_PRE_TYPE_TINY_AYA = 47,
    MUREL_VOCAB_PRE_TYPE_JOYAI_LLM = 48,
    MUREL_VOCAB_PRE_TYPE_JAIS_2 = 49,
    MUREL_VOCAB_PRE_TYPE_GEMMA4 = 50,
    MUREL_VOCAB_PRE_TYPE_SARVAM_MOE = 51,
    MUREL_VOCAB_PRE_TYPE_MINICPM5 = 52,
    MUREL_VOCAB_PRE_TYPE_WHITESPACE = 53,
    MUREL_VOCAB_PRE_TYPE_GRANITE_EMBED_MULTI_97M = 54,
    MUREL_VOCAB_PRE_TYPE_MELLUM2 = 55,
    MUREL_VOCAB_PRE_TYPE_LAGUNA = 56,
    MUREL_VOCAB_PRE_TYPE_HY_V4 = 57,
    MUREL_VOCAB_PRE_TYPE_SPARK2_5 = 58,
    MUREL_VOCAB_PRE_TYPE_UFAKZEKA = 59,
    MUREL_VOCAB_PRE_TYPE_MMBERT = 60,
    MUREL_VOCAB_PRE_TYPE_K2_HORIZON = 61,
    MUREL_VOCAB_PRE_TYPE_FLINT = 62,
    MUREL_VOCAB_PRE_TYPE_DOMYN_SMALL = 63,
    MUREL_VOCAB_PRE_TYPE_NEMOTRON_3_5_EMBED = 64,
    MUREL_VOCAB_PRE_TYPE_SOPRANO = 65,
    MUREL_VOCAB_PRE_TYPE_TEKKEN_NUM3 = 66,
    MUREL_VOCAB_PRE_TYPE_ZONOS3 = 67,
    // Highest value in use. A new entry can take 69, which leaves every existing name on its
    // number.
    MUREL_VOCAB_PRE_TYPE_RAON = 68,
};

// Forward declarations are enough, because load takes both types by reference and the header needs
// no more of them.
struct murel_model_loader;
struct murel_meta_key_format;

// The class holds no data beyond one pointer. Everything the accessors report sits in impl, so its
// fields can change without touching this header or recompiling its users.
struct murel_vocab {
    // One row of the token table. The text is the raw stored form, which need not equal the
    // rendered piece that token_to_piece returns for the same id.
    struct token_data {
        std::string text;  // as stored in the model
        float score;
        int32_t attr;      // murel_token_attr bits
    };

    // Both are only declared here, since impl is an incomplete type at this point and unique_ptr
    // needs the complete one to destroy it. Defaulting the destructor inside the header would fail
    // to compile for its users.
    murel_vocab();
    ~murel_vocab();
    // With the copy operations declared as deleted, the compiler supplies no move operations
    // either, so a vocabulary can be neither copied nor moved and keeps its address for life.
    murel_vocab(const murel_vocab&) = delete;
    murel_vocab& operator=(const murel_vocab&) = delete;

    // Fills the vocabulary from the model's metadata; failures throw.
    void load(murel_model_loader& ml, const murel_meta_key_format& kv);
    void init_tokenizer(int32_t type);
    void print_info() const;

    // Handed out as a plain integer, the same form init_tokenizer takes, while the pre-tokenizer
    // below has its own enum.
    int32_t get_type() const;
    murel_vocab_pre_type get_pre_type() const;
    uint32_t n_tokens() const;
    uint32_t n_token_types() const;
    std::string type_name() const;

    bool is_byte(murel_token id) const;
    int32_t token_get_attr(murel_token id) const;
    // Returns a reference and not a copy, so callers should not keep it beyond the life of the
    // vocabulary.
    const token_data& token_get_data(murel_token id) const;
    murel_token text_to_token(const std::string& text) const;
    murel_token byte_to_token(uint8_t ch) const;
    bool is_eog(murel_token id) const;

    murel_token token_bos() const;
    murel_token token_eos() const;
    murel_token token_eot() const;
    murel_token token_eom() const;
    murel_token token_unk() const;
    murel_token token_sep() const;
    murel_token token_pad() const;
    murel_token token_mask() const;
    murel_token token_nl() const;
    murel_token token_fim_pre() const;
    murel_token token_fim_suf() const;
    murel_token token_fim_mid() const;
    murel_token token_fim_pad() const;
    murel_token token_fim_rep() const;
    murel_token token_fim_sep() const;

    bool get_add_space_prefix() const;
    bool get_add_bos() const;
    bool get_add_eos() const;
    bool get_add_sep() const;
    bool get_ignore_merges() const;
    bool get_clean_spaces() const;
    bool get_remove_extra_whitespaces() const;
    bool get_escape_whitespaces() const;
    bool get_normalizer_lowercase() const;
    bool get_normalizer_strip_accents() const;
    bool get_normalizer_nfc() const;
    bool get_dna_auto_tags() const;
    int32_t get_metaspace_prepend_scheme() const;
    // Also by reference, unlike get_eog_ids below, which gives the caller a vector of its own.
    const std::vector<murel_token>& get_suppress_tokens() const;
    // Ids that end generation, ascending.
    std::vector<murel_token> get_eog_ids() const;

    // Only this overload has a default for parse_special; the buffer form below makes the caller
    // state both flags.
    std::vector<murel_token> tokenize_to_vector(const std::string& raw_text, bool add_special,
                                                bool parse_special = false) const;
    // The caller owns the output array and gives its capacity in n_tokens_max. The length of the
    // text is passed separately from the pointer.
    int32_t tokenize(const char* text, int32_t text_len, murel_token* tokens, int32_t n_tokens_max,
                     bool add_special, bool parse_special) const;

    // The cached piece (special tokens rendered, nothing stripped).
    const std::string& token_to_piece(murel_token id) const;
    // Shares its name with the cached lookup above but writes into the caller's buffer, with the
    // capacity in length. The extra arguments alone decide which overload is called.
    int32_t token_to_piece(murel_token id, char* buf, int32_t length, int32_t lstrip, bool special) const;
    int32_t detokenize(const murel_token* tokens, int32_t n_tokens, char* text, int32_t text_len_max,
                       bool remove_special, bool unparse_special) const;
    // Takes a single flag where the buffer form takes remove_special and unparse_special
    // separately.
    std::string detokenize(const std::vector<murel_token>& tokens, bool special) const;

    // Declared here and defined elsewhere, which is what keeps the storage out of this header.
    struct impl;
    // Sole owner of the state. Constness stops at the pointer: a const method can still modify
    // what impl holds, so the const on the methods above is a promise the compiler does not check.
    std::unique_ptr<impl> pimpl;
};

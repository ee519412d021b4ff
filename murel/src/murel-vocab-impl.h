// Inside the vocabulary: the record behind murel_vocab, the tokenizer objects
// and their per-call sessions, and the text helpers they share.
#pragma once

#include "murel-impl.h"
#include "murel-vocab.h"

#include <deque>
#include <functional>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// U+2581: stands for a space in SentencePiece-style token texts.
extern const std::string murel_space_marker;

void murel_escape_whitespace(std::string& text);
void murel_unescape_whitespace(std::string& text);
// Bytes of a byte-level token text (each code point stands for one byte).
std::string murel_decode_byte_text(const std::string& text);
std::string murel_unescape_rwkv_token(const std::string& text);

// The six ASCII white-space bytes.
inline bool murel_is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Base of every tokenizer object: made once at load, shared read-only by the
// sessions of all calls.
struct llm_tokenizer {
    llm_tokenizer() = default;
    virtual ~llm_tokenizer() = default;
};

struct llm_tokenizer_bpe : llm_tokenizer {
    explicit llm_tokenizer_bpe(const murel_vocab& vocab);

    std::vector<std::string> regex_exprs;  // applied in order by the splitter
    bool byte_encode = true;               // words carry byte-level code points
};

struct bpe_ranks_hash {
    size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
        const std::hash<std::string_view> h;
        return h(p.first) ^ (h(p.second) << 1);
    }
};

struct murel_vocab::impl {
    explicit impl(const murel_vocab& owner) : vocab(owner) {}

    uint32_t n_token_types = 0;
    std::string tokenizer_model;
    std::string tokenizer_pre;
    int32_t type = MUREL_VOCAB_TYPE_SPM;
    murel_vocab_pre_type pre_type = MUREL_VOCAB_PRE_TYPE_DEFAULT;
    int32_t max_token_len = 0;

    murel_token special_bos_id = 1;
    murel_token special_eos_id = 2;
    murel_token special_eot_id = MUREL_TOKEN_NULL;
    murel_token special_eom_id = MUREL_TOKEN_NULL;
    murel_token special_unk_id = 0;
    murel_token special_sep_id = MUREL_TOKEN_NULL;
    murel_token special_pad_id = MUREL_TOKEN_NULL;
    murel_token special_mask_id = MUREL_TOKEN_NULL;
    murel_token linefeed_id = 13;
    murel_token special_fim_pre_id = MUREL_TOKEN_NULL;
    murel_token special_fim_suf_id = MUREL_TOKEN_NULL;
    murel_token special_fim_mid_id = MUREL_TOKEN_NULL;
    murel_token special_fim_pad_id = MUREL_TOKEN_NULL;
    murel_token special_fim_rep_id = MUREL_TOKEN_NULL;
    murel_token special_fim_sep_id = MUREL_TOKEN_NULL;

    bool add_space_prefix = false;
    bool add_bos = false;
    bool add_eos = false;
    bool add_sep = false;
    bool dna_auto_tags = false;
    bool ignore_merges = false;
    bool clean_spaces = false;
    bool remove_extra_whitespaces = false;
    bool escape_whitespaces = true;
    bool normalizer_nfc = false;
    bool normalizer_lowercase = true;
    bool normalizer_strip_accents = true;
    int32_t metaspace_prepend_scheme = 0;  // 0 never, 1 first word, 2 always

    std::unordered_map<std::string, murel_token> token_to_id;
    std::vector<token_data> id_to_token;
    std::vector<murel_token> cache_special_tokens;  // unknown/control/user-defined, longest text first
    std::vector<std::string> cache_token_to_piece;  // index = id
    std::deque<std::string> merge_texts;            // owns the halves that bpe_ranks views
    std::unordered_map<std::pair<std::string_view, std::string_view>, int32_t, bpe_ranks_hash> bpe_ranks;
    std::set<murel_token> special_eog_ids;
    std::vector<murel_token> suppress_tokens;
    std::unique_ptr<llm_tokenizer> tokenizer;
    std::vector<char> precompiled_charsmap;

    const murel_vocab& vocab;

    void load(murel_model_loader& ml, const murel_meta_key_format& kv);
    bool load_bpe_merges(const okto_context* ctx, const murel_meta_key_format& kv);
    void init_tokenizer(int32_t type);
    void select_pre_type();
    void load_special_by_text();
    void print_info() const;
    std::string type_name() const;

    bool is_byte(murel_token id) const;
    void set_token_attr(murel_token id, int32_t bits, bool on);
    // Merge rank of a symbol pair, -1 when there is none.
    int32_t find_bpe_rank(std::string_view left, std::string_view right) const;

    std::vector<murel_token> tokenize(const std::string& raw_text, bool add_special, bool parse_special) const;

    uint8_t token_to_byte(murel_token id) const;
    int32_t token_to_piece(murel_token id, char* buf, int32_t length, int32_t lstrip, bool special) const;
    std::string piece_for_cache(murel_token id, bool special) const;
    int32_t detokenize(const murel_token* tokens, int32_t n_tokens, char* text, int32_t text_len_max,
                       bool remove_special, bool unparse_special) const;
};

struct bpe_symbol {
    int32_t prev;
    int32_t next;
    const char* text;
    size_t n;  // 0: absorbed by the left neighbour
};

struct bpe_bigram {
    int32_t left;
    int32_t right;
    int32_t rank;
    size_t size;  // left.n + right.n when queued; a mismatch marks it stale
};

// Lowest rank first, then leftmost.
struct bpe_bigram_order {
    bool operator()(const bpe_bigram& a, const bpe_bigram& b) const {
        return a.rank > b.rank || (a.rank == b.rank && a.left > b.left);
    }
};

// One tokenize call's state for a byte-pair vocabulary.
class llm_tokenizer_bpe_session {
public:
    llm_tokenizer_bpe_session(const murel_vocab& vocab, const llm_tokenizer_bpe& tokenizer)
        : vocab_(vocab), tokenizer_(tokenizer) {}
    virtual ~llm_tokenizer_bpe_session() = default;

    virtual void tokenize(const std::string& text, std::vector<murel_token>& output);

protected:
    const murel_vocab& vocab_;

private:
    void queue_merge_candidate(int32_t left, int32_t right);

    const llm_tokenizer_bpe& tokenizer_;
    std::vector<bpe_symbol> word_symbols_;
    std::vector<bpe_symbol> output_symbols_;
    std::priority_queue<bpe_bigram, std::vector<bpe_bigram>, bpe_bigram_order> merge_queue_;
};

// DNA between "<dna>" tags (or found in plain text) becomes k-mer tokens.
class llm_tokenizer_hybriddna_session : public llm_tokenizer_bpe_session {
public:
    llm_tokenizer_hybriddna_session(const murel_vocab& vocab, const llm_tokenizer_bpe& tokenizer)
        : llm_tokenizer_bpe_session(vocab, tokenizer) {}

    void tokenize(const std::string& text, std::vector<murel_token>& output) override;

private:
    void tokenize_text_segment(const std::string& text, std::vector<murel_token>& output);
    void tokenize_dna_segment(const std::string& text, bool add_start, bool add_end,
                              std::vector<murel_token>& output);
    murel_token kmer_to_token(const std::vector<uint32_t>& cpts, size_t begin, size_t end) const;

    const std::string dna_start_tag = "<dna>";
    const std::string dna_end_tag = "</dna>";
    const size_t kmer_size = 6;
    murel_token dna_start_id = MUREL_TOKEN_NULL;
    murel_token dna_end_id = MUREL_TOKEN_NULL;
    murel_token oov_id = MUREL_TOKEN_NULL;
    char pad_char = 'A';
};

// Joins DNA written as space-separated groups of letters into one run.
std::string compact_spaced_dna(const std::string& text);

// Words between white space, each byte-pair tokenized by itself.
class llm_tokenizer_whitespace_session : public llm_tokenizer_bpe_session {
public:
    llm_tokenizer_whitespace_session(const murel_vocab& vocab, const llm_tokenizer_bpe& tokenizer)
        : llm_tokenizer_bpe_session(vocab, tokenizer) {}

    void tokenize(const std::string& text, std::vector<murel_token>& output) override;
};

// ---- SentencePiece ----

struct llm_tokenizer_spm : llm_tokenizer {};

struct spm_symbol {
    int32_t prev;
    int32_t next;
    const char* text;
    size_t n;  // 0: absorbed by the left neighbour
};

struct spm_bigram {
    int32_t left;
    int32_t right;
    float score;
    size_t size;  // left.n + right.n when queued; a mismatch marks it stale
};

// Highest score first, then leftmost.
struct spm_bigram_order {
    bool operator()(const spm_bigram& a, const spm_bigram& b) const {
        return a.score < b.score || (a.score == b.score && a.left > b.left);
    }
};

// One raw fragment's state for a SentencePiece vocabulary.
class llm_tokenizer_spm_session {
public:
    explicit llm_tokenizer_spm_session(const murel_vocab& vocab) : vocab_(vocab) {}

    void tokenize(const std::string& text, std::vector<murel_token>& output);

private:
    void try_add_bigram(int32_t left, int32_t right);

    const murel_vocab& vocab_;
    std::vector<spm_symbol> symbols_;
    std::priority_queue<spm_bigram, std::vector<spm_bigram>, spm_bigram_order> work_queue_;
};

// ---- WordPiece ----

struct llm_tokenizer_wpm : llm_tokenizer {};

// Cuts text into words: white space separates, punctuation, ASCII symbols and
// CJK ideographs stand alone, control characters vanish.
std::vector<std::string> wpm_preprocess(const std::string& text, bool lowercase, bool strip_accents);

class llm_tokenizer_wpm_session {
public:
    explicit llm_tokenizer_wpm_session(const murel_vocab& vocab) : vocab_(vocab) {}

    void tokenize(const std::string& text, std::vector<murel_token>& output);

private:
    const murel_vocab& vocab_;
};

// ---- unigram ----

// A trie over bytes; the unigram and RWKV tokenizers keep token texts in it.
struct byte_trie {
    struct node {
        std::map<int8_t, std::unique_ptr<node>> children;
        bool has_value = false;
        int32_t value = 0;

        const node* traverse(char c) const {
            auto it = children.find(static_cast<int8_t>(c));
            return it == children.end() ? nullptr : it->second.get();
        }
    };

    byte_trie() = default;
    // Frees the nodes without recursion: a path is as deep as the longest
    // token text of the file, which may be far deeper than the stack.
    ~byte_trie();
    byte_trie(const byte_trie&) = delete;
    byte_trie& operator=(const byte_trie&) = delete;

    void insert(const char* text, size_t len, int32_t value);
    // Leading bytes that can be followed from the root, values or not.
    size_t longest_path(const char* text, size_t len) const;

    node root;
};

// The precompiled character map of a unigram vocabulary: a 4-byte length, a
// compact double array of 32-bit units over input bytes, then an area of
// NUL-terminated replacement strings that the array's leaves point into.
// All of it comes from the model file, so every index is checked before use.
struct ugm_charsmap {
    const char* xcda_units = nullptr;  // unaligned: units are read with memcpy
    size_t xcda_unit_count = 0;
    const char* replacement_strings = nullptr;
    size_t replacement_strings_size = 0;

    // An empty map stays empty; a header that does not fit throws std::runtime_error.
    static ugm_charsmap parse(const char* data, size_t size);

    struct match {
        const char* text;  // replacement bytes
        size_t length;
        size_t consumed;   // input bytes matched; 0 when nothing matched
    };
    // The longest map entry that prefixes text[offset, size), stopping at a NUL
    // byte. A corrupt array or string area throws std::runtime_error.
    match longest_prefix(const char* text, size_t size, size_t offset) const;

private:
    uint32_t unit(size_t i) const;
};

struct llm_tokenizer_ugm : llm_tokenizer {
    llm_tokenizer_ugm(const murel_vocab& vocab, const std::vector<char>& precompiled_charsmap);

    ugm_charsmap charsmap;  // points into the vocabulary's bytes
    byte_trie user_defined_trie;
    float min_score = 3.40282347e+38f;
    float unknown_penalty = 10.0f;
    float unknown_score = 0.0f;
    byte_trie token_trie;
};

class llm_tokenizer_ugm_session {
public:
    llm_tokenizer_ugm_session(const murel_vocab& vocab, const llm_tokenizer_ugm& tokenizer)
        : vocab_(vocab), tokenizer_(tokenizer) {}

    void tokenize(const std::string& text, std::vector<murel_token>& output);
    void normalize(const std::string& text, std::string& normalized) const;

    struct prefix {
        const char* text;
        size_t length;
        size_t consumed;
    };
    prefix normalize_prefix(const std::string& text, size_t offset) const;

private:
    const murel_vocab& vocab_;
    const llm_tokenizer_ugm& tokenizer_;
};

// ---- RWKV ----

struct llm_tokenizer_rwkv : llm_tokenizer {
    explicit llm_tokenizer_rwkv(const murel_vocab& vocab);

    byte_trie token_trie;  // unescaped token bytes to id
};

class llm_tokenizer_rwkv_session {
public:
    llm_tokenizer_rwkv_session(const murel_vocab& vocab, const llm_tokenizer_rwkv& tokenizer)
        : vocab_(vocab), tokenizer_(tokenizer) {}

    void tokenize(const std::string& text, std::vector<murel_token>& output);

private:
    const murel_vocab& vocab_;
    const llm_tokenizer_rwkv& tokenizer_;
};

// ---- PLaMo-2 and PLaMo-3 ----

struct llm_tokenizer_plamo2 : llm_tokenizer {
    llm_tokenizer_plamo2(const murel_vocab& vocab, int32_t is_plamo3);

    std::vector<murel_token> encode(const std::string& text) const;
    std::vector<murel_token> encode_codepoints(const std::vector<uint32_t>& cpts) const;

    static constexpr int32_t invalid_score = -20000000;
    static constexpr int32_t unknown_score = -10000000;

    struct row {
        int32_t piece_length;  // in characters
        int32_t token_id;      // -1: the piece is no token
        int32_t score;         // scaled by 10000
        int32_t piece_id;      // suffix id of the piece
    };

    murel_token byte_tokens[256] = {};
    std::unordered_map<int64_t, int32_t> suffix_map;  // (code point << 32 | suffix id) to suffix id
    std::vector<row> table;
    int32_t is_plamo3 = 0;

private:
    void build(const murel_vocab& vocab);
};

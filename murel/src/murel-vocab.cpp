// The vocabulary record, its loading from model metadata, the pre-tokenizer
// selection, the end-of-generation set, the summary log and the public
// vocabulary functions.
#include "murel-vocab-impl.h"
#include "murel-model-loader.h"
#include "unicode-text.h"

#include <algorithm>
#include <new>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace {

// Maps the file's token type number to one attribute bit. Numbers outside 1 to 6 are accepted and
// become undefined, so an unfamiliar type does not stop the load.
int32_t attr_from_token_type(int32_t t) {
    switch (t) {
        case 1: return MUREL_TOKEN_ATTR_NORMAL;
        case 2: return MUREL_TOKEN_ATTR_UNKNOWN;
        case 3: return MUREL_TOKEN_ATTR_CONTROL;
        case 4: return MUREL_TOKEN_ATTR_USER_DEFINED;
        case 5: return MUREL_TOKEN_ATTR_UNUSED;
        case 6: return MUREL_TOKEN_ATTR_BYTE;
        default: return MUREL_TOKEN_ATTR_UNDEFINED;
    }
}

// One row of the pre-tokenizer table: what a name changes besides pre_type.
struct pre_settings {
    // This field has no default value, so a row must start from P(), which sets it.
    murel_vocab_pre_type type;
    int ignore_merges = -1;  // -1: unchanged
    int clean_spaces = -1;
    int add_bos = -1;
    int add_sep = -1;
    int escape_whitespaces = -1;
    int normalizer_lowercase = -1;
    int metaspace_prepend_scheme = -1;
    bool no_bos = false;  // special_bos_id -1
};

// The names are pointers to string literals, which live for the whole run, so rows can be kept
// without owning any text.
struct pre_row {
    std::vector<const char*> names;
    pre_settings s;
};

// Starts a row with nothing changed but the type. The helpers below take and return the settings
// by value, so they nest freely, and their order does not matter because each one sets a different
// field.
pre_settings P(murel_vocab_pre_type t) {
    pre_settings s;
    s.type = t;
    return s;
}
// Useful because load() turns clean_spaces on for BPE vocabularies before the table is consulted;
// rows without this helper keep it on unless the file's own key says otherwise.
pre_settings no_clean(pre_settings s) { s.clean_spaces = 0; return s; }
pre_settings ign(pre_settings s) { s.ignore_merges = 1; return s; }
pre_settings bos(pre_settings s) { s.add_bos = 1; return s; }
pre_settings sep(pre_settings s) { s.add_sep = 1; return s; }
pre_settings esc(pre_settings s) { s.escape_whitespaces = 1; return s; }
pre_settings no_bos_id(pre_settings s) { s.no_bos = true; return s; }

// Names are compared exactly, row by row; the first row holding the name wins.
const std::vector<pre_row>& pre_table() {
    // Built on the first call and then shared; the language guarantees that concurrent first calls
    // initialise it only once. No row changes afterwards, so references into the table stay valid.
    static const std::vector<pre_row> rows = [] {
        std::vector<pre_row> r;
        r.push_back({{"flint"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_FLINT))});
        r.push_back({{"default"}, P(MUREL_VOCAB_PRE_TYPE_DEFAULT)});
        r.push_back({{"minicpm5"}, no_clean(ign(P(MUREL_VOCAB_PRE_TYPE_MINICPM5)))});
        r.push_back({{"murel3", "murel-v3", "murel-bpe", "falcon3", "falcon-h1", "midm-2.0", "jina-v5-nano"},
                     bos(ign(P(MUREL_VOCAB_PRE_TYPE_MUREL3)))});
        // Shares its type with the row above but also turns off space cleaning, so it needs a row
        // of its own. Settings belong to a whole row, not to a single name.
        r.push_back({{"lfm2"}, bos(no_clean(ign(P(MUREL_VOCAB_PRE_TYPE_MUREL3))))});
        r.push_back({{"deepseek-llm"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_DEEPSEEK_LLM))});
        r.push_back({{"deepseek-coder"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_DEEPSEEK_CODER))});
        r.push_back({{"deepseek-v3"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_DEEPSEEK_V3))});
        r.push_back({{"spark2_5"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_SPARK2_5))});
        r.push_back({{"youtu"}, no_clean(ign(P(MUREL_VOCAB_PRE_TYPE_YOUTU)))});
        r.push_back({{"falcon"}, P(MUREL_VOCAB_PRE_TYPE_FALCON)});
        r.push_back({{"mpt"}, P(MUREL_VOCAB_PRE_TYPE_MPT)});
        r.push_back({{"starcoder"}, P(MUREL_VOCAB_PRE_TYPE_STARCODER)});
        r.push_back({{"gpt-2", "phi-2", "jina-es", "jina-de", "gigachat", "jina-v2-es", "jina-v2-de", "a.x-4.0",
                      "mellum", "modern-bert"},
                     P(MUREL_VOCAB_PRE_TYPE_GPT_2)});
        r.push_back({{"jais-2"}, P(MUREL_VOCAB_PRE_TYPE_JAIS_2)});
        r.push_back({{"gemma4", "granite-embed-multi-311m"}, no_clean(esc(P(MUREL_VOCAB_PRE_TYPE_GEMMA4)))});
        {
            // Scheme 2 is the value load() gives for "always". A metaspace key in the file is read
            // later and replaces it.
            pre_settings s = esc(P(MUREL_VOCAB_PRE_TYPE_MMBERT));
            s.metaspace_prepend_scheme = 2;
            r.push_back({{"mmbert"}, s});
        }
        r.push_back({{"sarvam-moe"}, no_clean(esc(P(MUREL_VOCAB_PRE_TYPE_SARVAM_MOE)))});
        // Same type as the "gpt-2" row, but a separator is added. Moving these names into that row
        // would lose it.
        r.push_back({{"jina-v1-en", "jina-v2-code", "roberta-bpe"}, sep(P(MUREL_VOCAB_PRE_TYPE_GPT_2))});
        {
            pre_settings s = P(MUREL_VOCAB_PRE_TYPE_WHITESPACE);
            // An explicit 0 differs from -1: it switches lowercasing off rather than leaving it
            // alone. The file's lowercase key is read afterwards and can still turn it on.
            s.normalizer_lowercase = 0;
            r.push_back({{"whitespace"}, s});
        }
        r.push_back({{"refact"}, P(MUREL_VOCAB_PRE_TYPE_REFACT)});
        r.push_back({{"command-r"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_COMMAND_R))});
        r.push_back({{"qwen2", "deepseek-r1-qwen", "kormo", "f2llmv2", "domyn-edge"},
                     no_clean(P(MUREL_VOCAB_PRE_TYPE_QWEN2))});
        r.push_back({{"raon"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_RAON))});
        r.push_back({{"qwen35"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_QWEN35))});
        r.push_back({{"stablelm2"}, P(MUREL_VOCAB_PRE_TYPE_STABLELM2)});
        r.push_back({{"olmo"}, P(MUREL_VOCAB_PRE_TYPE_OLMO)});
        r.push_back({{"dbrx"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_DBRX))});
        r.push_back({{"smaug-bpe"}, P(MUREL_VOCAB_PRE_TYPE_SMAUG_BPE)});
        r.push_back({{"poro-chat"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_PORO_CHAT))});
        // Removing the BOS id here clears only the default of the tokenizer model; an id named in
        // the metadata is read later and takes effect again.
        r.push_back({{"chatglm-bpe"}, no_clean(no_bos_id(P(MUREL_VOCAB_PRE_TYPE_CHATGLM_BPE)))});
        r.push_back({{"glm4", "glm5"}, no_clean(ign(no_bos_id(P(MUREL_VOCAB_PRE_TYPE_CHATGLM_BPE))))});
        r.push_back({{"viking"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_VIKING))});
        r.push_back({{"jais"}, P(MUREL_VOCAB_PRE_TYPE_JAIS)});
        r.push_back({{"tekken", "pixtral"}, bos(no_clean(ign(P(MUREL_VOCAB_PRE_TYPE_TEKKEN))))});
        r.push_back({{"tekken-num3"}, bos(no_clean(ign(P(MUREL_VOCAB_PRE_TYPE_TEKKEN_NUM3))))});
        r.push_back({{"smollm"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_SMOLLM))});
        r.push_back({{"codeshell"}, P(MUREL_VOCAB_PRE_TYPE_CODESHELL)});
        r.push_back({{"bloom"}, P(MUREL_VOCAB_PRE_TYPE_BLOOM)});
        r.push_back({{"gpt3-finnish"}, P(MUREL_VOCAB_PRE_TYPE_GPT3_FINNISH)});
        r.push_back({{"exaone"}, P(MUREL_VOCAB_PRE_TYPE_EXAONE)});
        r.push_back({{"exaone4"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_GPT_2))});
        r.push_back({{"exaone-moe"}, P(MUREL_VOCAB_PRE_TYPE_EXAONE_MOE)});
        r.push_back({{"chameleon"}, no_clean(bos(P(MUREL_VOCAB_PRE_TYPE_CHAMELEON)))});
        r.push_back({{"minerva-7b"}, P(MUREL_VOCAB_PRE_TYPE_MINERVA_7B)});
        r.push_back({{"domyn-small"}, esc(P(MUREL_VOCAB_PRE_TYPE_DOMYN_SMALL))});
        // Shares the type of the "qwen2" row but leaves clean_spaces as load() set it, so the name
        // cannot simply join that row.
        r.push_back({{"megrez"}, P(MUREL_VOCAB_PRE_TYPE_QWEN2)});
        r.push_back({{"gpt-4o", "murel4", "kanana2", "talkie"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_GPT_4O))});
        r.push_back({{"inkling2"}, no_clean(ign(no_bos_id(P(MUREL_VOCAB_PRE_TYPE_GPT_4O))))});
        r.push_back({{"granite-embed-multi-97m"}, no_clean(ign(P(MUREL_VOCAB_PRE_TYPE_GRANITE_EMBED_MULTI_97M)))});
        r.push_back({{"tiny_aya", "cohere2moe"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_TINY_AYA))});
        r.push_back({{"superbpe"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_SUPERBPE))});
        r.push_back({{"trillion"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_TRILLION))});
        r.push_back({{"granite-docling"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_GRANITE_DOCLING))});
        r.push_back({{"bailingmoe", "bailingmoe2", "llada-moe"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_BAILINGMOE))});
        r.push_back({{"seed-coder"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_SEED_CODER))});
        r.push_back({{"hunyuan"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_HUNYUAN))});
        r.push_back({{"hunyuan-dense"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_HUNYUAN_DENSE))});
        r.push_back({{"hy_v4"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_HY_V4))});
        r.push_back({{"joyai-llm"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_JOYAI_LLM))});
        r.push_back({{"kimi-k2"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_KIMI_K2))});
        r.push_back({{"ufakzeka"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_UFAKZEKA))});
        r.push_back({{"grok-2"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_GROK_2))});
        r.push_back({{"afmoe"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_AFMOE))});
        r.push_back({{"laguna"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_LAGUNA))});
        r.push_back({{"minimax-m2"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_MINIMAX_M2))});
        r.push_back({{"solar-open"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_SOLAR_OPEN))});
        r.push_back({{"mellum2"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_MELLUM2))});
        r.push_back({{"k2-horizon"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_K2_HORIZON))});
        r.push_back({{"nemotron-3.5-embed"}, bos(ign(P(MUREL_VOCAB_PRE_TYPE_NEMOTRON_3_5_EMBED)))});
        r.push_back({{"soprano"}, P(MUREL_VOCAB_PRE_TYPE_SOPRANO)});
        r.push_back({{"zonos3"}, no_clean(P(MUREL_VOCAB_PRE_TYPE_ZONOS3))});
        return r;
    }();
    // Callers get a reference to the one shared table, not a copy.
    return rows;
}

bool contains(const std::string& hay, const char* needle) {
    return hay.find(needle) != std::string::npos;
}

}  // namespace

// ---- the record and its accessors ----

murel_vocab::murel_vocab() : pimpl(new impl(*this)) {}
// Defaulted in this file rather than in the class, since impl is a complete type here.
murel_vocab::~murel_vocab() = default;

void murel_vocab::load(murel_model_loader& ml, const murel_meta_key_format& kv) { pimpl->load(ml, kv); }
void murel_vocab::print_info() const { pimpl->print_info(); }

int32_t murel_vocab::get_type() const { return pimpl->type; }
murel_vocab_pre_type murel_vocab::get_pre_type() const { return pimpl->pre_type; }
// Placeholder entries of a vocabulary without tokenizer are counted too, although the token
// accessors below refuse that type.
uint32_t murel_vocab::n_tokens() const { return static_cast<uint32_t>(pimpl->id_to_token.size()); }
uint32_t murel_vocab::n_token_types() const { return pimpl->n_token_types; }
std::string murel_vocab::type_name() const { return pimpl->type_name(); }

bool murel_vocab::is_byte(murel_token id) const { return pimpl->is_byte(id); }

int32_t murel_vocab::token_get_attr(murel_token id) const {
    OVRA_ASSERT(pimpl->type != MUREL_VOCAB_TYPE_NONE);
    // A negative id turns into a huge index, so at() throws std::out_of_range for it just as for
    // one past the end.
    return pimpl->id_to_token.at(static_cast<size_t>(id)).attr;
}

const murel_vocab::token_data& murel_vocab::token_get_data(murel_token id) const {
    OVRA_ASSERT(pimpl->type != MUREL_VOCAB_TYPE_NONE);
    // The reference points into the token table, so it holds only as long as the table is not
    // resized, and later attribute changes show through it.
    return pimpl->id_to_token.at(static_cast<size_t>(id));
}

murel_token murel_vocab::text_to_token(const std::string& text) const {
    OVRA_ASSERT(pimpl->type != MUREL_VOCAB_TYPE_NONE);
    // The lookup is exact and uses the text as loaded. For hybrid DNA vocabularies the stored text
    // of some ids is shortened afterwards while the keys here keep the full form, so text to id
    // and back may give a different text.
    auto it = pimpl->token_to_id.find(text);
    return it == pimpl->token_to_id.end() ? MUREL_TOKEN_NULL : it->second;
}

murel_token murel_vocab::byte_to_token(uint8_t ch) const {
    static const char* hex = "0123456789ABCDEF";
    OVRA_ASSERT(get_type() != MUREL_VOCAB_TYPE_NONE);
    // Types without a case, RWKV among them, end in the abort, so load() finds the RWKV newline by
    // tokenizing instead. Except for the test type, a byte that has no token is reported by an
    // exception, never by a null id.
    switch (get_type()) {
        case MUREL_VOCAB_TYPE_SPM:
        case MUREL_VOCAB_TYPE_UGM: {
            // Spells the byte in upper-case hex: '\n' is 10, so the high half gives '0', the low
            // half 'A', and the text is "<0x0A>". This form is preferred over a token whose text
            // is the raw byte.
            const char buf[7] = {'<', '0', 'x', hex[ch >> 4], hex[ch & 15], '>', 0};
            auto it = pimpl->token_to_id.find(buf);
            if (it != pimpl->token_to_id.end()) return it->second;
            // The byte itself (never the empty text of byte 0: that is no token).
            const std::string one = ch == 0 ? std::string() : std::string(1, static_cast<char>(ch));
            auto it2 = pimpl->token_to_id.find(one);
            if (it2 == pimpl->token_to_id.end()) {
                throw std::out_of_range(murel_format("no token for byte 0x%02X", ch));
            }
            return it2->second;
        }
        case MUREL_VOCAB_TYPE_BPE:
        case MUREL_VOCAB_TYPE_WPM: {
            auto it = pimpl->token_to_id.find(unicode_byte_to_utf8(ch));
            if (it == pimpl->token_to_id.end()) {
                throw std::out_of_range(murel_format("no token for byte 0x%02X", ch));
            }
            return it->second;
        }
        case MUREL_VOCAB_TYPE_PLAMO2:
        case MUREL_VOCAB_TYPE_PLAMO3: {
            // Only the hex spelling is accepted here; there is no second try with the raw byte.
            auto it = pimpl->token_to_id.find(murel_format("<0x%02X>", ch));
            if (it == pimpl->token_to_id.end()) {
                throw std::out_of_range(murel_format("no token for byte 0x%02X", ch));
            }
            return it->second;
        }
        case MUREL_VOCAB_TYPE_TEST: return MUREL_TOKEN_NULL;
        default: OVRA_ABORT("fatal error");
    }
}

bool murel_vocab::is_eog(murel_token id) const {
    // The null id is excluded first, so an unset special token passed in by a caller never counts
    // as an end.
    return id != MUREL_TOKEN_NULL && pimpl->special_eog_ids.count(id) > 0;
}

murel_token murel_vocab::token_bos() const { return pimpl->special_bos_id; }
murel_token murel_vocab::token_eos() const { return pimpl->special_eos_id; }
murel_token murel_vocab::token_eot() const { return pimpl->special_eot_id; }
murel_token murel_vocab::token_eom() const { return pimpl->special_eom_id; }
murel_token murel_vocab::token_unk() const { return pimpl->special_unk_id; }
murel_token murel_vocab::token_sep() const { return pimpl->special_sep_id; }
murel_token murel_vocab::token_pad() const { return pimpl->special_pad_id; }
murel_token murel_vocab::token_mask() const { return pimpl->special_mask_id; }
murel_token murel_vocab::token_nl() const { return pimpl->linefeed_id; }
murel_token murel_vocab::token_fim_pre() const { return pimpl->special_fim_pre_id; }
murel_token murel_vocab::token_fim_suf() const { return pimpl->special_fim_suf_id; }
murel_token murel_vocab::token_fim_mid() const { return pimpl->special_fim_mid_id; }
murel_token murel_vocab::token_fim_pad() const { return pimpl->special_fim_pad_id; }
murel_token murel_vocab::token_fim_rep() const { return pimpl->special_fim_rep_id; }
murel_token murel_vocab::token_fim_sep() const { return pimpl->special_fim_sep_id; }

bool murel_vocab::get_add_space_prefix() const { return pimpl->add_space_prefix; }
bool murel_vocab::get_add_bos() const { return pimpl->add_bos; }
bool murel_vocab::get_add_eos() const { return pimpl->add_eos; }
bool murel_vocab::get_add_sep() const { return pimpl->add_sep; }
bool murel_vocab::get_ignore_merges() const { return pimpl->ignore_merges; }
bool murel_vocab::get_clean_spaces() const { return pimpl->clean_spaces; }
bool murel_vocab::get_remove_extra_whitespaces() const { return pimpl->remove_extra_whitespaces; }
bool murel_vocab::get_escape_whitespaces() const { return pimpl->escape_whitespaces; }
bool murel_vocab::get_normalizer_lowercase() const { return pimpl->normalizer_lowercase; }
bool murel_vocab::get_normalizer_strip_accents() const { return pimpl->normalizer_strip_accents; }
bool murel_vocab::get_normalizer_nfc() const { return pimpl->normalizer_nfc; }
bool murel_vocab::get_dna_auto_tags() const { return pimpl->dna_auto_tags; }
int32_t murel_vocab::get_metaspace_prepend_scheme() const { return pimpl->metaspace_prepend_scheme; }
const std::vector<murel_token>& murel_vocab::get_suppress_tokens() const { return pimpl->suppress_tokens; }

std::vector<murel_token> murel_vocab::get_eog_ids() const {
    // Returns a copy in the set's own order, which later changes to the set do not touch.
    return std::vector<murel_token>(pimpl->special_eog_ids.begin(), pimpl->special_eog_ids.end());
}

bool murel_vocab::impl::is_byte(murel_token id) const {
    OVRA_ASSERT(type != MUREL_VOCAB_TYPE_NONE);
    // Indexes without a range check, so id must lie inside the table, unlike in token_get_attr().
    return (id_to_token[static_cast<size_t>(id)].attr & MUREL_TOKEN_ATTR_BYTE) != 0;
}

void murel_vocab::impl::set_token_attr(murel_token id, int32_t bits, bool on) {
    // Changes only the given bits and leaves the others as they are. An id outside the table
    // throws.
    int32_t& attr = id_to_token.at(static_cast<size_t>(id)).attr;
    attr = on ? (attr | bits) : (attr & ~bits);
}

int32_t murel_vocab::impl::find_bpe_rank(std::string_view left, std::string_view right) const {
    // The rank is the position of the rule in the file's merge list. -1 means that the pair has no
    // rule, so callers must test for it before comparing ranks.
    auto it = bpe_ranks.find(std::make_pair(left, right));
    return it == bpe_ranks.end() ? -1 : it->second;
}

std::string murel_vocab::impl::type_name() const {
    switch (type) {
        case MUREL_VOCAB_TYPE_NONE: return "no vocab";
        case MUREL_VOCAB_TYPE_SPM: return "SPM";
        case MUREL_VOCAB_TYPE_BPE: return "BPE";
        case MUREL_VOCAB_TYPE_WPM: return "WPM";
        case MUREL_VOCAB_TYPE_UGM: return "UGM";
        case MUREL_VOCAB_TYPE_RWKV: return "RWKV";
        case MUREL_VOCAB_TYPE_PLAMO2: return "PLaMo2";
        case MUREL_VOCAB_TYPE_TEST: return "TEST";
        case MUREL_VOCAB_TYPE_PLAMO3: return "PLaMo3";
        default: return "unknown";
    }
}

void murel_vocab::init_tokenizer(int32_t type) { pimpl->init_tokenizer(type); }

void murel_vocab::impl::init_tokenizer(int32_t type) {
    // The token table must be filled before this runs, because several of the constructors below
    // receive the vocabulary and the unigram one reads each token while it builds its tries. A
    // type without a case aborts, so a vocabulary without tokenizer must not get here.
    MUREL_LOG_DEBUG("%s: initializing tokenizer for type %d\n", "init_tokenizer", type);
    switch (type) {
        case MUREL_VOCAB_TYPE_BPE: tokenizer = std::make_unique<llm_tokenizer_bpe>(vocab); break;
        case MUREL_VOCAB_TYPE_TEST: tokenizer = std::make_unique<llm_tokenizer>(); break;
        case MUREL_VOCAB_TYPE_SPM: tokenizer = std::make_unique<llm_tokenizer_spm>(); break;
        case MUREL_VOCAB_TYPE_WPM: tokenizer = std::make_unique<llm_tokenizer_wpm>(); break;
        // The tokenizer keeps pointers into precompiled_charsmap, so that buffer must not be
        // reassigned or freed while the tokenizer is in use.
        case MUREL_VOCAB_TYPE_UGM: tokenizer = std::make_unique<llm_tokenizer_ugm>(vocab, precompiled_charsmap); break;
        case MUREL_VOCAB_TYPE_RWKV: tokenizer = std::make_unique<llm_tokenizer_rwkv>(vocab); break;
        case MUREL_VOCAB_TYPE_PLAMO2: tokenizer = std::make_unique<llm_tokenizer_plamo2>(vocab, 0); break;
        // Both PLaMo types use the same class; the second argument, 0 or 1, tells them apart.
        case MUREL_VOCAB_TYPE_PLAMO3: tokenizer = std::make_unique<llm_tokenizer_plamo2>(vocab, 1); break;
        default: OVRA_ABORT("unsupported vocab type");
    }
}

// ---- loading ----

bool murel_vocab::impl::load_bpe_merges(const okto_context* ctx, const murel_meta_key_format& kv) {
    const std::string key = kv(LLM_KV_TOKENIZER_MERGES);
    const int64_t idx = okto_find_key(ctx, key.c_str());
    // A missing list is reported by false, so the caller can decide whether the model may do
    // without it. A list of the wrong type throws instead.
    if (idx < 0) return false;
    if (okto_get_kv_type(ctx, idx) != OKTO_TYPE_ARRAY || okto_get_arr_type(ctx, idx) != OKTO_TYPE_STRING) {
        throw std::runtime_error(murel_format("invalid okto type for %s", key.c_str()));
    }
    const size_t n = okto_get_arr_n(ctx, idx);
    bpe_ranks.reserve(n);
    for (size_t i = 0; i < n; i++) {
        const std::string rule = okto_get_arr_str(ctx, idx, i);
        std::string first;
        std::string second;
        // The search starts at index 1, so a leading space belongs to the left half: " a b" splits
        // at index 2 into " a" and "b". A rule without a separator leaves both halves empty but
        // still uses up its index, so the ranks of later rules stay equal to their positions.
        const size_t pos = rule.empty() ? std::string::npos : rule.find(' ', 1);
        if (pos != std::string::npos) {
            first = rule.substr(0, pos);
            second = rule.substr(pos + 1);
        }
        merge_texts.push_back(std::move(first));
        // The rank table stores views, not strings. Elements of merge_texts must therefore keep
        // their address while more are added, and must live as long as the table.
        const std::string_view l = merge_texts.back();
        merge_texts.push_back(std::move(second));
        const std::string_view r = merge_texts.back();
        // A pair listed twice keeps its first, lower rank, because emplace does not overwrite.
        bpe_ranks.emplace(std::make_pair(l, r), static_cast<int32_t>(i));
    }
    return true;
}

void murel_vocab::impl::select_pre_type() {
    // Copies only the fields that a row sets. Most of them can still be replaced by metadata keys
    // that load() reads later; ignore_merges and escape_whitespaces have no such key there, so the
    // row decides them. An unknown name throws rather than falling back to the default rules.
    for (const pre_row& row : pre_table()) {
        for (const char* name : row.names) {
            if (tokenizer_pre != name) continue;
            const pre_settings& s = row.s;
            pre_type = s.type;
            if (s.ignore_merges >= 0) ignore_merges = s.ignore_merges != 0;
            if (s.clean_spaces >= 0) clean_spaces = s.clean_spaces != 0;
            if (s.add_bos >= 0) add_bos = s.add_bos != 0;
            if (s.add_sep >= 0) add_sep = s.add_sep != 0;
            if (s.escape_whitespaces >= 0) escape_whitespaces = s.escape_whitespaces != 0;
            if (s.normalizer_lowercase >= 0) normalizer_lowercase = s.normalizer_lowercase != 0;
            if (s.metaspace_prepend_scheme >= 0) metaspace_prepend_scheme = s.metaspace_prepend_scheme;
            if (s.no_bos) special_bos_id = MUREL_TOKEN_NULL;
            return;
        }
    }
    throw std::runtime_error(murel_format("unknown pre-tokenizer type: '%s'", tokenizer_pre.c_str()));
}

void murel_vocab::impl::load(murel_model_loader& ml, const murel_meta_key_format& kv) {
    // Settings are layered: defaults of the tokenizer model and type first, then the pre-tokenizer
    // row, then the file's own keys. Each layer overwrites the one before, so moving a step
    // changes which source wins. Errors leave by exception with the record partly filled.
    const okto_context* ctx = ml.meta.get();

    // 1. names
    ml.get_key_str(LLM_KV_TOKENIZER_MODEL, tokenizer_model, true);
    // Optional, unlike the model name above. It stays empty when the key is absent, and the BPE
    // case below treats that as the default pre-tokenizer, with a warning.
    ml.get_key_str(LLM_KV_TOKENIZER_PRE, tokenizer_pre, false);
    ml.get_key_u32(LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT, n_token_types, false);

    // 2-3. the vocabulary type and its special ids
    auto set_ids = [this](murel_token b, murel_token e, murel_token u, murel_token s, murel_token p, murel_token m) {
        // These are only defaults per tokenizer model. Step 9 drops those that do not fit the
        // vocabulary and lets the file replace them.
        special_bos_id = b;
        special_eos_id = e;
        special_unk_id = u;
        special_sep_id = s;
        special_pad_id = p;
        special_mask_id = m;
    };
    if (tokenizer_model == "no_vocab" || tokenizer_model == "none") {
        type = MUREL_VOCAB_TYPE_NONE;
        set_ids(-1, -1, -1, -1, -1, -1);
        linefeed_id = MUREL_TOKEN_NULL;
        uint32_t n_vocab = 0;
        // Without a size key the table stays empty. With one, the placeholders give the vocabulary
        // its size although no texts are known.
        if (ml.get_key_u32(LLM_KV_VOCAB_SIZE, n_vocab, false)) {
            MUREL_LOG_WARN("%s: adding %u dummy tokens\n", "load", n_vocab);
            id_to_token.resize(n_vocab, token_data{std::string(), 0.0f, MUREL_TOKEN_ATTR_UNDEFINED});
            // One cached piece per id, empty as the placeholder's text: the
            // grammar and the samplers that read pieces take them as any other.
            cache_token_to_piece.assign(n_vocab, std::string());
        }
        // Returns before a tokenizer is built and before token_to_id is filled, which is why the
        // accessors and public functions test for this type before they use either.
        return;
    }
    if (tokenizer_model == "murel") {
        type = MUREL_VOCAB_TYPE_SPM;
        set_ids(1, 2, 0, -1, -1, -1);
    } else if (tokenizer_model == "bert") {
        type = MUREL_VOCAB_TYPE_WPM;
        set_ids(101, -1, 100, 102, 0, 103);
        add_sep = true;
    } else if (tokenizer_model == "gpt2" || tokenizer_model == "hybriddna" || tokenizer_model == "whitespace") {
        type = MUREL_VOCAB_TYPE_BPE;
        // Merges are required for BPE, with "kimi-k2" as the one exception. The name tested is the
        // pre-tokenizer's, which is why it had to be read before this point.
        if (!load_bpe_merges(ctx, kv)) {
            if (tokenizer_pre != "kimi-k2") throw std::runtime_error("cannot find tokenizer merges in model file\n");
            MUREL_LOG_INFO("%s: Kimi-K2 tokenizer detected, skipping BPE merges\n", "load");
        }
        set_ids(11, 11, -1, -1, -1, -1);
    } else if (tokenizer_model == "gemma4") {
        type = MUREL_VOCAB_TYPE_BPE;
        if (!load_bpe_merges(ctx, kv)) throw std::runtime_error("cannot find tokenizer merges in model file\n");
        set_ids(-1, -1, -1, -1, -1, -1);
        // Replaces whatever pre-tokenizer name the file gave, so the table lookup below always
        // lands on the "gemma4" row for this model.
        tokenizer_pre = "gemma4";
    } else if (tokenizer_model == "t5") {
        type = MUREL_VOCAB_TYPE_UGM;
        set_ids(-1, 1, 2, -1, 0, -1);
        const std::string key = kv(LLM_KV_TOKENIZER_PRECOMPILED_CHARSMAP);
        const int64_t idx = okto_find_key(ctx, key.c_str());
        // The map is optional: without the key the buffer stays empty and parse() returns a map
        // that matches nothing.
        if (idx >= 0) {
            if (okto_get_kv_type(ctx, idx) != OKTO_TYPE_ARRAY) {
                throw std::runtime_error(murel_format("invalid okto type for %s", key.c_str()));
            }
            const okto_type at = okto_get_arr_type(ctx, idx);
            if (at != OKTO_TYPE_UINT8 && at != OKTO_TYPE_INT8) {
                throw std::runtime_error(murel_format("invalid okto type for %s", key.c_str()));
            }
            const size_t n = okto_get_arr_n(ctx, idx);
            const char* data = static_cast<const char*>(okto_get_arr_data(ctx, idx));
            // A map that is present needs its header, even when it is empty.
            if (n < 4) throw std::runtime_error("precompiled_charsmap too small for xcda_blob_size header!");
            // The bytes are copied into the record because the tokenizer will point into them
            // after the loader's data may be gone.
            precompiled_charsmap.assign(data, data + n);
            // Called only for its checks; the result is dropped. A broken header is refused here,
            // before the token table is read, and the tokenizer parses the same buffer again.
            ugm_charsmap::parse(precompiled_charsmap.data(), precompiled_charsmap.size());
        }
    } else if (tokenizer_model == "rwkv") {
        type = MUREL_VOCAB_TYPE_RWKV;
        set_ids(-1, -1, -1, -1, -1, -1);
    } else if (tokenizer_model == "test") {
        type = MUREL_VOCAB_TYPE_TEST;
        set_ids(-1, -1, -1, -1, -1, -1);
    } else if (tokenizer_model == "plamo2" || tokenizer_model == "plamo3") {
        type = tokenizer_model == "plamo2" ? MUREL_VOCAB_TYPE_PLAMO2 : MUREL_VOCAB_TYPE_PLAMO3;
        set_ids(1, 2, 0, -1, 3, -1);
    } else {
        throw std::runtime_error(murel_format("unknown tokenizer: '%s'", tokenizer_model.c_str()));
    }

    // 4. per-type flags and the pre-tokenizer
    pre_type = MUREL_VOCAB_PRE_TYPE_DEFAULT;
    switch (type) {
        case MUREL_VOCAB_TYPE_BPE:
            // Set before select_pre_type(), so that a row can override them. After it, these lines
            // would undo what the row chose.
            add_space_prefix = false;
            escape_whitespaces = false;
            clean_spaces = true;
            // With no name the type stays at the default set above and loading continues. A name
            // that is present but not in the table is an error instead.
            if (tokenizer_pre.empty()) {
                const std::string blank(45, ' ');
                const std::string stars = std::string(36, '*') + std::string(8, ' ');
                MUREL_LOG_WARN("%s: missing pre-tokenizer type, using: 'default'\n", "load");
                MUREL_LOG_WARN("%s:%s\n", "load", blank.c_str());
                MUREL_LOG_WARN("%s: %s\n", "load", stars.c_str());
                MUREL_LOG_WARN("%s: GENERATION QUALITY WILL BE DEGRADED!        \n", "load");
                MUREL_LOG_WARN("%s: CONSIDER REGENERATING THE MODEL             \n", "load");
                MUREL_LOG_WARN("%s: %s\n", "load", stars.c_str());
                MUREL_LOG_WARN("%s:%s\n", "load", blank.c_str());
            } else {
                select_pre_type();
            }
            break;
        case MUREL_VOCAB_TYPE_SPM:
            add_space_prefix = true;
            add_bos = true;
            add_eos = false;
            clean_spaces = false;
            break;
        case MUREL_VOCAB_TYPE_WPM:
            add_space_prefix = false;
            add_bos = true;
            add_eos = false;
            add_sep = true;
            clean_spaces = true;
            break;
        case MUREL_VOCAB_TYPE_UGM:
            // Only these two are fixed for unigram models. The space flags keep the record's
            // initial values unless the keys below set them.
            add_bos = false;
            add_eos = true;
            break;
        case MUREL_VOCAB_TYPE_RWKV:
            add_space_prefix = false;
            add_bos = false;
            add_eos = false;
            clean_spaces = false;
            break;
        // The remaining types, the PLaMo ones and the test type, keep the record's initial flags.
        default: break;
    }

    // 5. flags
    ml.get_key_bool(LLM_KV_TOKENIZER_ADD_SPACE_PREFIX, add_space_prefix, false);
    // Each key is optional, and the variable passed in carries the default, so an absent key
    // leaves the choice made above in force.
    ml.get_key_bool(LLM_KV_TOKENIZER_REMOVE_EXTRA_WHITESPACES, remove_extra_whitespaces, false);
    ml.get_key_bool(LLM_KV_TOKENIZER_CLEAN_SPACES, clean_spaces, false);

    // 6. tokens, scores and types
    const std::string tokens_key = kv(LLM_KV_TOKENIZER_TOKENS);
    const int64_t token_idx = okto_find_key(ctx, tokens_key.c_str());
    if (token_idx < 0) throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    if (okto_get_kv_type(ctx, token_idx) != OKTO_TYPE_ARRAY || okto_get_arr_type(ctx, token_idx) != OKTO_TYPE_STRING) {
        throw std::runtime_error(murel_format("invalid okto type for %s", tokens_key.c_str()));
    }
    const size_t n_tokens = okto_get_arr_n(ctx, token_idx);
    // Ids are handled as signed 32-bit values, so a count that would not fit is refused before the
    // casts in the loop below.
    if (n_tokens >= static_cast<size_t>(INT32_MAX)) {
        throw std::runtime_error(murel_format("too many tokens in %s: %zu", tokens_key.c_str(), n_tokens));
    }

    // An optional numeric array of at least n_tokens elements; null when absent.
    auto find_array = [&](murel_meta_key k, std::initializer_list<okto_type> allowed, const char* what,
                          okto_type& got) -> const void* {
        const std::string key = kv(k);
        const int64_t idx = okto_find_key(ctx, key.c_str());
        // Absent and malformed are kept apart: a missing key gives null, while a wrong type or a
        // short array throws. The type found is handed back through got so that the caller knows
        // how to read the untyped pointer.
        if (idx < 0) return nullptr;
        if (okto_get_kv_type(ctx, idx) != OKTO_TYPE_ARRAY) {
            throw std::runtime_error(murel_format("invalid okto type for %s", key.c_str()));
        }
        got = okto_get_arr_type(ctx, idx);
        if (std::find(allowed.begin(), allowed.end(), got) == allowed.end()) {
            throw std::runtime_error(murel_format("invalid okto type for %s", key.c_str()));
        }
        const size_t n = okto_get_arr_n(ctx, idx);
        // A longer array is accepted and its tail ignored. A shorter one is refused, since the
        // fill loop reads element i for every token without checking again.
        if (n < n_tokens) {
            throw std::runtime_error(std::string("Index out of array bounds for ") + what + " (" + std::to_string(n) +
                                     " < " + std::to_string(n_tokens) + ")\n");
        }
        return okto_get_arr_data(ctx, idx);
    };
    okto_type scores_type = OKTO_TYPE_FLOAT32;
    okto_type toktypes_type = OKTO_TYPE_INT32;
    const void* scores =
        find_array(LLM_KV_TOKENIZER_SCORES, {OKTO_TYPE_INT32, OKTO_TYPE_FLOAT32}, "scores", scores_type);
    const int32_t* toktypes = static_cast<const int32_t*>(
        find_array(LLM_KV_TOKENIZER_TOKEN_TYPE, {OKTO_TYPE_INT32}, "toktypes", toktypes_type));

    id_to_token.resize(n_tokens);
    token_to_id.reserve(n_tokens);
    for (uint32_t i = 0; i < n_tokens; i++) {
        std::string word = okto_get_arr_str(ctx, token_idx, i);
        if (word.empty()) {
            MUREL_LOG_WARN("%s: empty token at index %u\n", "load", i);
            // An empty text gets a name derived from its index, such as "[EMPTY_7]" for index 7,
            // so that several empty entries do not collide in the text-to-id map.
            word = "[EMPTY_" + std::to_string(i) + "]";
        }
        // Two ids with one text would leave the text-to-id map unable to name both.
        if (!token_to_id.emplace(word, static_cast<murel_token>(i)).second) {
            throw std::runtime_error(murel_format("duplicate token text at index %u: '%s' (also at %d)", i,
                                                  word.c_str(), token_to_id[word]));
        }
        // Measured in bytes, not characters, and taken before the DNA texts are shortened.
        // WordPiece matching uses it to limit the length of its lookups.
        max_token_len = std::max(max_token_len, static_cast<int32_t>(word.size()));
        token_data& td = id_to_token[i];
        // The map has made its own copy of the text by now, so the string can be moved into the
        // table.
        td.text = std::move(word);
        td.score = 0.0f;
        if (scores) {
            // Integer scores are converted to float, so the rest of the code deals with one type.
            td.score = scores_type == OKTO_TYPE_FLOAT32 ? static_cast<const float*>(scores)[i]
                                                        : static_cast<float>(static_cast<const int32_t*>(scores)[i]);
        }
        // Without a type array each token counts as normal, so in that case control tokens can be
        // recognised only by their text, in load_special_by_text().
        td.attr = toktypes ? attr_from_token_type(toktypes[i]) : MUREL_TOKEN_ATTR_NORMAL;
    }
    // Holds because duplicates were refused above: each id has exactly one text and each text one
    // id.
    OVRA_ASSERT(id_to_token.size() == token_to_id.size());

    // 7. hybrid DNA k-mer texts print as plain nucleotides
    if (tokenizer_model == "hybriddna") {
        auto oov = token_to_id.find("<oov>");
        if (oov != token_to_id.end()) {
            static const std::string marker = "\xEE\x80\x80";
            // Only entries after "<oov>" are touched. A text "ACGNNN" followed by the marker first
            // loses the marker's 3 bytes and then the trailing N padding, leaving "ACG". One made
            // of N alone has no other letter to stop at and stays as it is.
            for (size_t i = static_cast<size_t>(oov->second) + 1; i < id_to_token.size(); i++) {
                std::string& text = id_to_token[i].text;
                // The length test comes first because size() - 3 would wrap for shorter texts. It
                // also skips a text that is nothing but the marker.
                if (text.size() <= 3 || text.compare(text.size() - 3, 3, marker) != 0) continue;
                text.resize(text.size() - 3);
                const size_t last = text.find_last_not_of('N');
                if (last != std::string::npos) text.resize(last + 1);
            }
        }
    }

    // 8. the tokenizer object and the newline token
    init_tokenizer(type);
    // Runs before the special ids are read from the metadata, so where special_pad_id stands in
    // for the newline, it is still the default of the tokenizer model and not the file's padding
    // id.
    switch (type) {
        case MUREL_VOCAB_TYPE_SPM:
            // byte_to_token() throws when neither spelling of the newline is present. For this
            // type that is no reason to refuse the file, so the exception ends in a warning.
            try {
                linefeed_id = vocab.byte_to_token('\n');
            } catch (const std::exception& e) {
                MUREL_LOG_WARN("%s: SPM vocabulary, but newline token not found: %s! Using special_pad_id instead.",
                               "load", e.what());
                linefeed_id = special_pad_id;
            }
            break;
        // WordPiece preprocessing drops white space, so tokenizing a newline could not yield an id
        // here.
        case MUREL_VOCAB_TYPE_WPM: linefeed_id = special_pad_id; break;
        case MUREL_VOCAB_TYPE_RWKV: {
            // Without one the file is unusable for this type; refused, not a stop.
            const std::vector<murel_token> ids = tokenize("\n", false, false);
            if (ids.empty()) throw std::runtime_error("model vocab missing newline token");
            linefeed_id = ids[0];
            break;
        }
        default: {
            // The call adds no special tokens, so a non-empty result comes from the newline
            // itself. When it splits into several tokens, the first one is taken.
            const std::vector<murel_token> ids = tokenize("\n", false, false);
            if (ids.empty()) {
                MUREL_LOG_WARN("%s: model vocab missing newline token, using special_pad_id instead\n", "load");
                linefeed_id = special_pad_id;
            } else {
                linefeed_id = ids[0];
            }
            break;
        }
    }

    // 9. special ids from metadata
    const std::pair<murel_meta_key, murel_token*> special_keys[] = {
        {LLM_KV_TOKENIZER_BOS_TOKEN_ID, &special_bos_id},
        {LLM_KV_TOKENIZER_EOS_TOKEN_ID, &special_eos_id},
        {LLM_KV_TOKENIZER_EOT_TOKEN_ID, &special_eot_id},
        {LLM_KV_TOKENIZER_EOM_TOKEN_ID, &special_eom_id},
        {LLM_KV_TOKENIZER_UNKNOWN_TOKEN_ID, &special_unk_id},
        {LLM_KV_TOKENIZER_SEPERATOR_TOKEN_ID, &special_sep_id},
        {LLM_KV_TOKENIZER_PADDING_TOKEN_ID, &special_pad_id},
        {LLM_KV_TOKENIZER_MASK_TOKEN_ID, &special_mask_id},
        {LLM_KV_TOKENIZER_FIM_PRE_TOKEN_ID, &special_fim_pre_id},
        {LLM_KV_TOKENIZER_FIM_SUF_TOKEN_ID, &special_fim_suf_id},
        {LLM_KV_TOKENIZER_FIM_MID_TOKEN_ID, &special_fim_mid_id},
        {LLM_KV_TOKENIZER_FIM_PAD_TOKEN_ID, &special_fim_pad_id},
        {LLM_KV_TOKENIZER_FIM_REP_TOKEN_ID, &special_fim_rep_id},
        {LLM_KV_TOKENIZER_FIM_SEP_TOKEN_ID, &special_fim_sep_id},
        {LLM_KV_TOKENIZER_PREFIX_TOKEN_ID, &special_fim_pre_id},
        {LLM_KV_TOKENIZER_SUFFIX_TOKEN_ID, &special_fim_suf_id},
        {LLM_KV_TOKENIZER_MIDDLE_TOKEN_ID, &special_fim_mid_id},
    };
    // Some fields appear twice in the table: the prefix, suffix and middle keys write to the same
    // ids as the matching fill-in-the-middle keys. The rows run in order, so the later key wins
    // when a file has both.
    for (const auto& sk : special_keys) {
        const std::string key = kv(sk.first);
        murel_token& id = *sk.second;
        // A default may not fit a small vocabulary: id 11 with 8 tokens is disabled here. This is
        // tested before the file's own value is read, so the default that the warning below
        // reports has already been checked.
        if (id >= 0 && static_cast<size_t>(id) >= id_to_token.size()) {
            MUREL_LOG_WARN("%s: default special token '%s' = %d out of vocab range, disabling\n", "load",
                           key.c_str(), id);
            id = MUREL_TOKEN_NULL;
        }
        uint32_t v = 0;
        if (ml.get_key_u32(sk.first, v, false)) {
            // An id outside the table is ignored rather than fatal. After this loop each id in the
            // table above is either null or a valid index.
            if (v < id_to_token.size()) {
                id = static_cast<murel_token>(v);
            } else {
                MUREL_LOG_WARN("%s: bad special token: '%s' = %u, using default id %d\n", "load", key.c_str(), v, id);
            }
        }
    }

    // 10. what tokenizing adds
    ml.get_key_bool(LLM_KV_TOKENIZER_ADD_BOS_TOKEN, add_bos, false);
    ml.get_key_bool(LLM_KV_TOKENIZER_ADD_EOS_TOKEN, add_eos, false);
    ml.get_key_bool(LLM_KV_TOKENIZER_ADD_SEP_TOKEN, add_sep, false);
    ml.get_key_bool(LLM_KV_TOKENIZER_DNA_AUTO_TAGS, dna_auto_tags, false);
    // Comes after the BOS key has been read, so a file that says false is overruled. Placed before
    // that read, the correction would be lost.
    if (pre_type == MUREL_VOCAB_PRE_TYPE_GEMMA4 && !add_bos) {
        add_bos = true;
        MUREL_LOG_WARN("%s: override '%s' to 'true' for Gemma4\n", "load", kv(LLM_KV_TOKENIZER_ADD_BOS_TOKEN).c_str());
    }

    // 11. normaliser
    ml.get_key_bool(LLM_KV_TOKENIZER_NORMALIZER_NFC, normalizer_nfc, false);
    ml.get_key_bool(LLM_KV_TOKENIZER_NORMALIZER_LOWERCASE, normalizer_lowercase, false);
    // Accent stripping follows the lowercase setting unless the file has its own key for it. The
    // assignment must therefore stand between the two reads.
    normalizer_strip_accents = normalizer_lowercase;
    ml.get_key_bool(LLM_KV_TOKENIZER_NORMALIZER_STRIP_ACCENTS, normalizer_strip_accents, false);

    // 12. metaspace
    std::string scheme;
    // Without the key, the value from the pre-tokenizer row or the record's initial one stays. An
    // unrecognised word throws instead of being mapped to a default.
    if (ml.get_key_str(LLM_KV_TOKENIZER_METASPACE_PREPEND_SCHEME, scheme, false)) {
        if (scheme == "never") {
            metaspace_prepend_scheme = 0;
        } else if (scheme == "first") {
            metaspace_prepend_scheme = 1;
        } else if (scheme == "always") {
            metaspace_prepend_scheme = 2;
        } else {
            throw std::runtime_error(murel_format("unknown metaspace prepend_scheme: '%s'", scheme.c_str()));
        }
    }

    // 13. suppressed tokens
    {
        const std::string key = kv(LLM_KV_TOKENIZER_SUPPRESS_TOKENS);
        const int64_t idx = okto_find_key(ctx, key.c_str());
        if (idx >= 0) {
            if (okto_get_kv_type(ctx, idx) != OKTO_TYPE_ARRAY || okto_get_arr_type(ctx, idx) != OKTO_TYPE_INT32) {
                throw std::runtime_error(murel_format("invalid okto type for %s", key.c_str()));
            }
            const size_t n = okto_get_arr_n(ctx, idx);
            const int32_t* data = static_cast<const int32_t*>(okto_get_arr_data(ctx, idx));
            for (size_t i = 0; i < n; i++) {
                // Entries outside the vocabulary are skipped silently, so the stored ids can be
                // used as indexes without a further check.
                if (data[i] >= 0 && static_cast<size_t>(data[i]) < id_to_token.size()) {
                    suppress_tokens.push_back(data[i]);
                }
            }
        }
    }

    // 14. special tokens by text and the end-of-generation set
    load_special_by_text();

    // 15. special-token cache, longest text first
    for (uint32_t id = 0; id < id_to_token.size(); id++) {
        // The attributes must be final for this test, which is why step 14 runs first: it turns
        // some tokens into control or user-defined ones and others back into normal ones.
        if (id_to_token[id].attr & (MUREL_TOKEN_ATTR_CONTROL | MUREL_TOKEN_ATTR_USER_DEFINED |
                                     MUREL_TOKEN_ATTR_UNKNOWN)) {
            cache_special_tokens.push_back(static_cast<murel_token>(id));
        }
    }
    // Longest first, so a text contained in a longer one comes after it. The sort is stable, so
    // texts of equal length stay in id order and the result does not vary between runs.
    std::stable_sort(cache_special_tokens.begin(), cache_special_tokens.end(), [this](murel_token a, murel_token b) {
        return id_to_token[static_cast<size_t>(a)].text.size() > id_to_token[static_cast<size_t>(b)].text.size();
    });
    MUREL_LOG_INFO("%s: special tokens cache size = %u\n", "load", static_cast<uint32_t>(cache_special_tokens.size()));

    // 16. piece cache, swapped in whole so that rendering below takes the per-type rules
    {
        std::vector<std::string> cache(id_to_token.size());
        size_t size_cache = 0;
        for (uint32_t id = 0; id < id_to_token.size(); id++) {
            // Built in a local vector while the member is still empty, so no entry is rendered
            // from a half-filled cache. Special tokens are rendered as well, because the second
            // argument is true.
            cache[id] = piece_for_cache(static_cast<murel_token>(id), true);
            size_cache += cache[id].size();
        }
        std::swap(cache_token_to_piece, cache);
        MUREL_LOG_INFO("%s: token to piece cache size = %.4f MB\n", "load", size_cache / 1024.0 / 1024.0);
    }

    // 17. attribute fix-ups by model family
    {
        std::string model_name;
        std::string tokenizer_pre_raw;
        std::string arch;
        ml.get_key_str(LLM_KV_GENERAL_NAME, model_name, false);
        // Read again from the file because tokenizer_pre may have been replaced above, as it is
        // for the "gemma4" model.
        ml.get_key_str(LLM_KV_TOKENIZER_PRE, tokenizer_pre_raw, false);
        ml.get_key_str(LLM_KV_GENERAL_ARCHITECTURE, arch, false);
        // Only ASCII letters are lowered. That is enough for the names compared below: "Phi-3"
        // becomes "phi-3".
        for (char& c : model_name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        // For tokens that the family cannot do without: a missing one throws, and the load fails.
        // The mask tokens below are looked up directly instead, because their absence only
        // deserves a warning.
        auto require = [this](const char* text) -> murel_token {
            auto it = token_to_id.find(text);
            if (it == token_to_id.end()) {
                throw std::out_of_range(murel_format("token '%s' is missing from the vocabulary", text));
            }
            return it->second;
        };
        // These are substring tests, and the branches exclude one another: the first family that
        // matches is the only one applied, even if the model name would fit a later branch.
        if (contains(tokenizer_pre_raw, "jina-v2-de") || contains(tokenizer_pre_raw, "jina-v2-es") ||
            contains(tokenizer_pre_raw, "jina-v2-code") || contains(tokenizer_pre_raw, "mmbert") ||
            contains(arch, "nomic-bert-moe") || contains(arch, "jina-bert-v3")) {
            auto it = token_to_id.find("<mask>");
            if (it != token_to_id.end()) {
                set_token_attr(it->second, MUREL_TOKEN_ATTR_LSTRIP, true);
            } else {
                MUREL_LOG_WARN("%s: Mask token is missing in vocab, please reconvert model!\n", "load");
            }
        } else if (contains(model_name, "phi-3") || contains(model_name, "phi3")) {
            // The order matters: the bit is first set for all special tokens and then cleared for
            // the three exceptions, which may be among them. "</s>" is set by name because it may
            // be a normal token and then is not in the cache.
            for (murel_token id : cache_special_tokens) set_token_attr(id, MUREL_TOKEN_ATTR_RSTRIP, true);
            set_token_attr(require("</s>"), MUREL_TOKEN_ATTR_RSTRIP, true);
            set_token_attr(require("<unk>"), MUREL_TOKEN_ATTR_RSTRIP, false);
            set_token_attr(require("<s>"), MUREL_TOKEN_ATTR_RSTRIP, false);
            set_token_attr(require("<|endoftext|>"), MUREL_TOKEN_ATTR_RSTRIP, false);
        } else if (contains(model_name, "modern-bert")) {
            auto it = token_to_id.find("[MASK]");
            if (it != token_to_id.end()) {
                set_token_attr(it->second, MUREL_TOKEN_ATTR_LSTRIP, true);
            } else {
                MUREL_LOG_WARN("%s: Mask token missing in vocab!\n", "load");
            }
        }
    }

}

// ---- special tokens by text and the end-of-generation set ----

void murel_vocab::impl::load_special_by_text() {
    const size_t n = id_to_token.size();
    auto mark_control = [this](murel_token id) {
        token_data& td = id_to_token[static_cast<size_t>(id)];
        // Adds the control bit and keeps the others. A token that already has it is left alone and
        // causes no warning.
        if (!(td.attr & MUREL_TOKEN_ATTR_CONTROL)) {
            MUREL_LOG_WARN("%s: control-looking token: %6d '%s' was not control-type; this is probably a bug in the "
                           "model. its type will be overridden\n",
                           "load", id, td.text.c_str());
            td.attr |= MUREL_TOKEN_ATTR_CONTROL;
        }
    };
    auto is_one_of = [](const std::string& text, std::initializer_list<const char*> texts) {
        for (const char* t : texts) {
            if (text == t) return true;
        }
        return false;
    };

    // 1. end of turn, end of message and fill-in-the-middle by text, in id order
    struct by_text {
        // Points at the member itself, so a match is stored directly in the record.
        murel_token* field;
        std::initializer_list<const char*> texts;
    };
    // The split literals are needed: a hex escape takes in as many hex digits as follow, so "\x9C"
    // directly before "end" would also swallow the "e". Splitting the string ends the escape.
    const by_text fields[] = {
        {&special_eot_id,
         {"<|eot_id|>", "<|im_end|>", "<|end|>", "<end_of_turn>", "<|endoftext|>", "<|end_of_text|>", "<EOT>",
          "_<EOT>", "[EOT]", "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>",
          "<end_of_utterance>"}},
        {&special_eom_id, {"<|eom_id|>"}},
        {&special_fim_pre_id,
         {"<|fim_prefix|>", "<fim-prefix>", "<fim_prefix>", "<\xEF\xBD\x9C" "fim\xE2\x96\x81" "begin\xEF\xBD\x9C>",
          "<PRE>", "\xE2\x96\x81<PRE>", "<|code_prefix|>", "<|prefix|>", "<|plamo:fim_prefix|>"}},
        {&special_fim_suf_id,
         {"<|fim_suffix|>", "<fim-suffix>", "<fim_suffix>", "<\xEF\xBD\x9C" "fim\xE2\x96\x81hole\xEF\xBD\x9C>",
          "<SUF>", "\xE2\x96\x81<SUF>", "<|code_suffix|>", "<|suffix|>", "<|plamo:fim_suffix|>"}},
        {&special_fim_mid_id,
         {"<|fim_middle|>", "<fim-middle>", "<fim_middle>", "<\xEF\xBD\x9C" "fim\xE2\x96\x81" "end\xEF\xBD\x9C>",
          "<MID>", "\xE2\x96\x81<MID>", "<|code_middle|>", "<|middle|>", "<|plamo:fim_middle|>"}},
        {&special_fim_pad_id, {"<|fim_pad|>", "<fim-pad>", "<fim_pad>", "<PAD>", "[PAD]"}},
        {&special_fim_rep_id, {"<|fim_repo|>", "<|repo_name|>", "<fim-repo>", "<REPO>", "<reponame>"}},
        {&special_fim_sep_id, {"<|file_sep|>", "<|plamo:file_separator|>"}},
    };
    // Ids are the outer loop, so the lowest matching id wins, not the first text in a list. With
    // "<EOT>" at id 5 and "<|eot_id|>" at id 9, the end-of-turn id becomes 5.
    for (size_t i = 0; i < n; i++) {
        const murel_token id = static_cast<murel_token>(i);
        for (const by_text& f : fields) {
            // An id already set by the metadata or by a lower token id is not replaced. The file's
            // own keys therefore take precedence over the text search.
            if (*f.field != MUREL_TOKEN_NULL) continue;
            if (is_one_of(id_to_token[i].text, f.texts)) {
                *f.field = id;
                mark_control(id);
            }
        }
    }

    // 2. unused control tokens
    uint32_t n_unused = 0;
    // A control token with "unused" in its text gets the unused bit too. The count also includes
    // control tokens that had the bit before, and the listing further down skips both.
    for (token_data& td : id_to_token) {
        if ((td.attr & MUREL_TOKEN_ATTR_CONTROL) && !(td.attr & MUREL_TOKEN_ATTR_UNUSED) &&
            strstr(td.text.c_str(), "unused") != nullptr) {
            td.attr |= MUREL_TOKEN_ATTR_UNUSED;
        }
        if ((td.attr & MUREL_TOKEN_ATTR_CONTROL) && (td.attr & MUREL_TOKEN_ATTR_UNUSED)) n_unused++;
    }
    MUREL_LOG_INFO("%s: %u unused tokens\n", "load", n_unused);

    // 3. the end-of-generation set
    special_eog_ids.clear();
    // These three end generation whenever they are set, whether their ids came from the file or
    // from their text. The prefix, suffix and middle markers are not included.
    for (murel_token id : {special_fim_pad_id, special_fim_rep_id, special_fim_sep_id}) {
        if (id != MUREL_TOKEN_NULL) special_eog_ids.insert(id);
    }
    for (size_t i = 0; i < n; i++) {
        const murel_token id = static_cast<murel_token>(i);
        const token_data& td = id_to_token[i];
        const bool eog_text =
            is_one_of(td.text, {"<|eot_id|>", "<|eot|>", "<|im_end|>", "<|end|>", "<|return|>", "<|call|>",
                                "<|flush|>", "<|calls|>", "<end_of_turn>", "<|endoftext|>", "</s>", "<|eom_id|>",
                                "<EOT>", "_<EOT>", "[EOT]", "[EOS]", "<|end_of_text|>", "<end_of_utterance>", "<eos>",
                                "<turn|>", "<|tool_response>",
                                "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>", "[e~[",
                                "<|ifm|im_end|>"}) ||
            (pre_type == MUREL_VOCAB_PRE_TYPE_FLINT && is_one_of(td.text, {"<|user|>", "<|observation|>"}));
        // Matching is by text alone, so a token that the file typed as normal still becomes an end
        // and is turned into a control token. The two extra texts count only for the one
        // pre-tokenizer type named above.
        if (eog_text) {
            special_eog_ids.insert(id);
            mark_control(id);
        } else if ((td.attr & MUREL_TOKEN_ATTR_CONTROL) && !(td.attr & MUREL_TOKEN_ATTR_UNUSED) &&
                   special_eog_ids.count(id) == 0) {
            // Only a hint for someone debugging a model that does not stop; nothing is changed
            // here.
            MUREL_LOG_DEBUG("%s: control token: %6d '%s' is not marked as EOG\n", "load", id, td.text.c_str());
        }
    }

    // 4. harmony-style markers are matched verbatim, never ends of generation
    for (size_t i = 0; i < n; i++) {
        token_data& td = id_to_token[i];
        if (is_one_of(td.text, {"<|channel|>", "<|message|>", "<|start|>", "<|constrain|>"})) {
            MUREL_LOG_WARN("%s: setting token '%s' (%d) attribute to USER_DEFINED (%u), old attributes: %u\n", "load",
                           td.text.c_str(), static_cast<int>(i), 16u, static_cast<unsigned>(td.attr));
            // The attribute is replaced rather than extended, so the control bit disappears. Being
            // user-defined, these tokens still enter the special-token cache built after this
            // function.
            td.attr = MUREL_TOKEN_ATTR_USER_DEFINED;
        }
    }

    // 5. the ids the file names always end generation
    if (pre_type == MUREL_VOCAB_PRE_TYPE_SOPRANO && special_eos_id != MUREL_TOKEN_NULL) {
        // Added before the check below, so this type does not cause the warning about a missing
        // end token.
        special_eog_ids.insert(special_eos_id);
    }
    const std::pair<murel_token, const char*> named[] = {
        {special_eos_id, "special_eos_id"}, {special_eot_id, "special_eot_id"}, {special_eom_id, "special_eom_id"}};
    for (const auto& nm : named) {
        // Each named id ends up in the set whatever its text. The warning fires only when the text
        // search did not find it, which hints at an inconsistent file.
        if (nm.first != MUREL_TOKEN_NULL && special_eog_ids.count(nm.first) == 0) {
            special_eog_ids.insert(nm.first);
            MUREL_LOG_WARN("%s: %s is not in special_eog_ids - the tokenizer config may be incorrect\n", "load",
                           nm.second);
        }
    }

    // 6. list the set; one turn end too many when call/return markers exist
    MUREL_LOG_INFO("%s: printing all EOG tokens:\n", "load");
    bool has_return = false;
    bool has_call = false;
    bool has_flush = false;
    murel_token end_id = MUREL_TOKEN_NULL;
    // The loop only gathers facts. The removals come after it, since erasing while iterating could
    // invalidate the iterator.
    for (murel_token id : special_eog_ids) {
        if (id < 0 || static_cast<size_t>(id) >= n) {
            MUREL_LOG_WARN("%s: EOG token id %d is out of range (vocab size %zu), skipping\n", "load", id, n);
            continue;
        }
        const std::string& text = id_to_token[static_cast<size_t>(id)].text;
        MUREL_LOG_INFO("%s:   - %d ('%s')\n", "load", id, text.c_str());
        if (text == "<|return|>") has_return = true;
        if (text == "<|call|>" || text == "<|calls|>") has_call = true;
        if (text == "<|flush|>") has_flush = true;
        if (text == "<|end|>") end_id = id;
    }
    // With "<|end|>", "<|call|>" and "<|return|>" in the set, "<|end|>" is taken out, so a message
    // can close without stopping generation. With only "<|end|>" and "<|return|>" it stays. This
    // has to follow the step that inserts special_eot_id, which may be this very token and would
    // put it back. special_eot_id itself is left unchanged.
    if (end_id != MUREL_TOKEN_NULL && has_call && (has_return || has_flush)) {
        special_eog_ids.erase(end_id);
        id_to_token[static_cast<size_t>(end_id)].attr = MUREL_TOKEN_ATTR_USER_DEFINED;
        MUREL_LOG_WARN("%s: special_eog_ids contains both '<|return|>' and '<|call|>', or '<|calls|>' and "
                       "'<|flush|>' tokens, removing '<|end|>' token from EOG list\n",
                       "load");
    }

    // 7. where tool markers exist, "</s>" is ordinary text
    bool tool_sign = token_to_id.count("<rfl:parameter name=\"") > 0;
    murel_token eos_text_id = MUREL_TOKEN_NULL;
    for (murel_token id : special_eog_ids) {
        if (id < 0 || static_cast<size_t>(id) >= n) continue;
        const std::string& text = id_to_token[static_cast<size_t>(id)].text;
        // The sign is also taken from the set as it stands now. "<|plamo:eos|>" is in none of the
        // text lists above, so it gets here only as an id that the file named.
        if (text == "<|tool_response>" || text == "<|plamo:eos|>") tool_sign = true;
        if (text == "</s>") eos_text_id = id;
    }
    if (tool_sign && eos_text_id != MUREL_TOKEN_NULL) {
        special_eog_ids.erase(eos_text_id);
        // As a normal token it no longer qualifies for the special-token cache. special_eos_id may
        // still name it, so token_eos() and is_eog() can then disagree on purpose.
        id_to_token[static_cast<size_t>(eos_text_id)].attr = MUREL_TOKEN_ATTR_NORMAL;
        MUREL_LOG_WARN("%s: '</s>' is a normal token here, removing it from EOG list\n", "load");
    }
}

// ---- summary ----

void murel_vocab::impl::print_info() const {
    // A vocabulary that was never loaded still has its default special ids.
    auto text_of = [this](murel_token id) {
        // The pointer belongs to the token table or to a literal, so it can be passed straight to
        // the log call without a copy.
        return id >= 0 && static_cast<size_t>(id) < id_to_token.size() ? id_to_token[static_cast<size_t>(id)].text.c_str()
                                                                      : "";
    };
    MUREL_LOG_INFO("%s: vocab type            = %s\n", "print_info", type_name().c_str());
    MUREL_LOG_INFO("%s: n_vocab               = %u\n", "print_info", static_cast<uint32_t>(id_to_token.size()));
    // Counts distinct pairs, so rules listed twice in the file make this smaller than the length
    // of the merge list.
    MUREL_LOG_INFO("%s: n_merges              = %u\n", "print_info", static_cast<uint32_t>(bpe_ranks.size()));
    const std::pair<murel_token, const char*> lines[] = {
        {special_bos_id, "%s: BOS token             = %d '%s'\n"},
        {special_eos_id, "%s: EOS token             = %d '%s'\n"},
        {special_eot_id, "%s: EOT token             = %d '%s'\n"},
        {special_eom_id, "%s: EOM token             = %d '%s'\n"},
        {special_unk_id, "%s: UNK token             = %d '%s'\n"},
        {special_sep_id, "%s: SEP token             = %d '%s'\n"},
        {special_pad_id, "%s: PAD token             = %d '%s'\n"},
        {special_mask_id, "%s: MASK token            = %d '%s'\n"},
        {linefeed_id, "%s: LF token              = %d '%s'\n"},
        {special_fim_pre_id, "%s: FIM PRE token         = %d '%s'\n"},
        {special_fim_suf_id, "%s: FIM SUF token         = %d '%s'\n"},
        {special_fim_mid_id, "%s: FIM MID token         = %d '%s'\n"},
        {special_fim_pad_id, "%s: FIM PAD token         = %d '%s'\n"},
        {special_fim_rep_id, "%s: FIM REP token         = %d '%s'\n"},
        {special_fim_sep_id, "%s: FIM SEP token         = %d '%s'\n"},
    };
    for (const auto& line : lines) {
        // The format comes from the table, so the log function is called directly. Each entry must
        // take exactly a name, an id and a text, in that order. Unset ids print no line.
        if (line.first != MUREL_TOKEN_NULL) murel_log_internal(OVRA_LOG_LEVEL_INFO, line.second, "print_info",
                                                               line.first, text_of(line.first));
    }
    for (murel_token id : special_eog_ids) {
        MUREL_LOG_INFO("%s: EOG token             = %d '%s'\n", "print_info", id, text_of(id));
    }
    MUREL_LOG_INFO("%s: max token length      = %d\n", "print_info", max_token_len);
}

// ---- public functions ----

namespace {

// Runs a vocabulary call for a C caller: an exception becomes the failure value.
template <typename F, typename R> R guarded(const char* fn, R failed, F&& f) {
    // An exception must not travel into a C caller, so each kind is logged and turned into the
    // failure value. std::bad_alloc is caught before std::exception because it derives from it and
    // would otherwise never reach its own message.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        // Said in words: the exception's name tells the reader nothing.
        MUREL_LOG_ERROR("%s: out of memory\n", fn);
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s\n", fn, e.what());
    } catch (...) {
        MUREL_LOG_ERROR("%s: unknown error\n", fn);
    }
    return failed;
}

bool token_in_table(const murel_vocab* vocab, murel_token token) {
    // The type is tested first because a vocabulary without tokenizer can have placeholder
    // entries, for which the accessors would assert. The sign is tested before the cast, since a
    // negative id would turn into a large unsigned one.
    return vocab->get_type() != MUREL_VOCAB_TYPE_NONE && token >= 0 &&
           static_cast<uint32_t>(token) < vocab->n_tokens();
}

}  // namespace

// This and the short getters below pass straight through to the object, so vocab must point to a
// live vocabulary. Unset special ids come back as the null token.
int32_t murel_vocab_type(const murel_vocab* vocab) { return vocab->get_type(); }
int32_t murel_vocab_n_tokens(const murel_vocab* vocab) { return static_cast<int32_t>(vocab->n_tokens()); }
murel_token murel_vocab_bos(const murel_vocab* vocab) { return vocab->token_bos(); }
murel_token murel_vocab_eos(const murel_vocab* vocab) { return vocab->token_eos(); }
murel_token murel_vocab_eot(const murel_vocab* vocab) { return vocab->token_eot(); }
murel_token murel_vocab_sep(const murel_vocab* vocab) { return vocab->token_sep(); }
murel_token murel_vocab_mask(const murel_vocab* vocab) { return vocab->token_mask(); }
bool murel_vocab_get_add_bos(const murel_vocab* vocab) { return vocab->get_add_bos(); }
bool murel_vocab_get_add_eos(const murel_vocab* vocab) { return vocab->get_add_eos(); }

const murel_token* murel_vocab_get_suppress_tokens(const murel_vocab* vocab, int32_t* n_tokens) {
    const std::vector<murel_token>& ids = vocab->get_suppress_tokens();
    // The count may be left out by passing null. The array belongs to the vocabulary and must not
    // be freed; with a count of 0 the pointer must not be read.
    if (n_tokens) *n_tokens = static_cast<int32_t>(ids.size());
    return ids.data();
}

const char* murel_vocab_get_text(const murel_vocab* vocab, murel_token token) {
    // Checked here because the accessor below would assert or throw on such an id, and this
    // function has no handler around it. The text returned belongs to the vocabulary and lives as
    // long as it does.
    if (!token_in_table(vocab, token)) {
        MUREL_LOG_ERROR("%s: token %d is outside the vocabulary\n", __func__, token);
        return nullptr;
    }
    return vocab->token_get_data(token).text.c_str();
}

int32_t murel_vocab_get_attr(const murel_vocab* vocab, murel_token token) {
    if (!token_in_table(vocab, token)) {
        MUREL_LOG_ERROR("%s: token %d is outside the vocabulary\n", __func__, token);
        // The same value can be the real attribute of a token, so a caller cannot tell a bad id
        // from an undefined token by the result alone.
        return MUREL_TOKEN_ATTR_UNDEFINED;
    }
    return vocab->token_get_attr(token);
}

// Needs no range check: it is a set lookup, so an id outside the vocabulary simply gives false.
bool murel_vocab_is_eog(const murel_vocab* vocab, murel_token token) { return vocab->is_eog(token); }

int32_t murel_tokenize(const murel_vocab* vocab, const char* text, int32_t text_len, murel_token* tokens,
                       int32_t n_tokens_max, bool add_special, bool parse_special) {
    // A null text is accepted as long as the length is 0, so an empty input needs no dummy buffer.
    // Negative lengths are refused instead of being taken as a request to measure the string.
    if (text_len < 0 || (text_len > 0 && text == nullptr)) {
        MUREL_LOG_ERROR("%s: invalid text length %d\n", __func__, text_len);
        return MUREL_TEXT_FAILED;
    }
    if (vocab->get_type() == MUREL_VOCAB_TYPE_NONE) {
        MUREL_LOG_ERROR("%s: the vocabulary has no tokenizer\n", __func__);
        return MUREL_TEXT_FAILED;
    }
    // The failure value is cast so that the template deduces int32_t as the result type.
    return guarded(__func__, static_cast<int32_t>(MUREL_TEXT_FAILED), [&] {
        return vocab->tokenize(text, text_len, tokens, n_tokens_max, add_special, parse_special);
    });
}

int32_t murel_detokenize(const murel_vocab* vocab, const murel_token* tokens, int32_t n_tokens, char* text,
                         int32_t text_len_max, bool remove_special, bool unparse_special) {
    if (n_tokens < 0 || text_len_max < 0) {
        MUREL_LOG_ERROR("%s: invalid count %d or buffer length %d\n", __func__, n_tokens, text_len_max);
        return MUREL_TEXT_FAILED;
    }
    // The ids are all checked before any text is written, so one bad id fails the call with the
    // buffer untouched. A vocabulary without tokenizer skips the check, since token_in_table()
    // would refuse every id there, and its handling is left to detokenize().
    if (vocab->get_type() != MUREL_VOCAB_TYPE_NONE) {
        for (int32_t i = 0; i < n_tokens; i++) {
            if (!token_in_table(vocab, tokens[i])) {
                MUREL_LOG_ERROR("%s: token %d is outside the vocabulary\n", __func__, tokens[i]);
                return MUREL_TEXT_FAILED;
            }
        }
    }
    return guarded(__func__, static_cast<int32_t>(MUREL_TEXT_FAILED), [&] {
        return vocab->detokenize(tokens, n_tokens, text, text_len_max, remove_special, unparse_special);
    });
}

int32_t murel_token_to_piece(const murel_vocab* vocab, murel_token token, char* buf, int32_t length, int32_t lstrip,
                             bool special) {
    // A vocabulary without tokenizer fails here for each id, unlike in murel_detokenize(), because
    // this test covers the type as well as the range.
    if (!token_in_table(vocab, token)) {
        MUREL_LOG_ERROR("%s: token %d is outside the vocabulary\n", __func__, token);
        return MUREL_TEXT_FAILED;
    }
    return guarded(__func__, static_cast<int32_t>(MUREL_TEXT_FAILED),
                   [&] { return vocab->token_to_piece(token, buf, length, lstrip, special); });
}

// Unigram tokenizing: text normalised through the model's precompiled
// character map, then the best-scoring segmentation by dynamic programming.
// Also the byte trie that the RWKV tokenizer shares.
#include "murel-vocab-impl.h"
#include "unicode-text.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <stdexcept>

// Takes the tree apart with a work list instead of letting each node destroy its children, which
// would recurse one level per byte of the longest inserted text. Once popped, a node holds only
// emptied child pointers, so freeing it goes no deeper.
byte_trie::~byte_trie() {
    std::vector<std::unique_ptr<node>> pending;
    for (auto& child : root.children) pending.push_back(std::move(child.second));
    while (!pending.empty()) {
        std::unique_ptr<node> n = std::move(pending.back());
        pending.pop_back();
        for (auto& child : n->children) pending.push_back(std::move(child.second));
    }
}

// A text inserted twice keeps the later value, and an empty text puts its value on the root.
void byte_trie::insert(const char* text, size_t len, int32_t value) {
    node* n = &root;
    for (size_t i = 0; i < len; i++) {
        std::unique_ptr<node>& child = n->children[static_cast<int8_t>(text[i])];
        if (!child) child = std::make_unique<node>();
        n = child.get();
    }
    n->has_value = true;
    n->value = value;
}

// Counts how many bytes can be followed from the root, whether or not the node reached holds a
// value. With only "abc" inserted, "abx" gives 2.
size_t byte_trie::longest_path(const char* text, size_t len) const {
    const node* n = &root;
    size_t i = 0;
    while (i < len && (n = n->traverse(text[i])) != nullptr) i++;
    return i;
}

// ---- the character map ----

ugm_charsmap ugm_charsmap::parse(const char* data, size_t size) {
    // The result points into data and copies nothing, so the buffer must outlive it and stay
    // unmoved. Layout: a 4-byte blob size, the blob of 32-bit units, then the replacement strings.
    // With size 20 and a blob size of 12 there are 3 units, and the strings are the 4 bytes from
    // offset 16.
    ugm_charsmap m;
    if (size == 0) return m;  // the file has no map: the load refuses a present one under 4 bytes
    if (size < 4) throw std::runtime_error("precompiled_charsmap too small for xcda_blob_size header!");
    uint32_t blob_size = 0;
    memcpy(&blob_size, data, 4);
    // 64-bit sums: a blob size near 4 GiB must not wrap below the array length.
    if (static_cast<uint64_t>(blob_size) + 4 >= static_cast<uint64_t>(size)) {
        throw std::runtime_error("Index out of array bounds in precompiled charsmap!");
    }
    m.xcda_units = data + 4;
    m.xcda_unit_count = blob_size / 4;
    m.replacement_strings = data + 4 + blob_size;
    m.replacement_strings_size = size - 4 - blob_size;
    return m;
}

// Copied bytewise because the units start 4 bytes into a char buffer and need not be aligned. The
// index is not checked here, so callers compare it with xcda_unit_count first.
uint32_t ugm_charsmap::unit(size_t i) const {
    uint32_t u = 0;
    memcpy(&u, xcda_units + i * 4, 4);
    return u;
}

ugm_charsmap::match ugm_charsmap::longest_prefix(const char* text, size_t size, size_t offset) const {
    match none{nullptr, 0, 0};
    if (xcda_unit_count == 0) return none;
    // The offset is the top 22 bits, shifted left by 8 more when bit 9 is set: 0x400 gives 1,
    // while 0x600 gives 1 << 8 = 256.
    auto unit_offset = [](uint32_t u) -> size_t { return static_cast<size_t>(u >> 10) << ((u & (1u << 9)) >> 6); };
    size_t node = unit_offset(unit(0));
    size_t longest = 0;
    uint32_t value = 0;
    for (size_t i = offset; i < size && text[i] != '\0'; i++) {
        const uint8_t b = static_cast<uint8_t>(text[i]);
        node ^= b;
        if (node >= xcda_unit_count) throw std::runtime_error("Index out of array bounds in XCDA array!");
        const uint32_t u = unit(node);
        // The mask keeps the top bit along with the label byte, so a unit with that bit set never
        // matches an input byte.
        if ((u & 0x800000FFu) != b) break;
        node ^= unit_offset(u);
        // Bit 8 says that the path so far is a complete key, whose value sits at the node just
        // computed. The walk goes on afterwards, so a longer key replaces a shorter one.
        if (u & (1u << 8)) {
            if (node >= xcda_unit_count) throw std::runtime_error("Index out of array bounds in XCDA array!");
            longest = i - offset + 1;
            value = unit(node) & 0x7FFFFFFFu;
        }
    }
    if (longest == 0) return none;
    if (value >= replacement_strings_size) {
        throw std::runtime_error("Index out of array bounds in precompiled charsmap!");
    }
    const char* start = replacement_strings + value;
    // The search stops at the end of the string area. An empty replacement is valid: length 0 with
    // consumed above 0 deletes the matched input.
    const void* nul = memchr(start, '\0', replacement_strings_size - value);
    if (nul == nullptr) throw std::runtime_error("Unterminated string in precompiled charsmap!");
    return match{start, static_cast<size_t>(static_cast<const char*>(nul) - start), longest};
}

// ---- the tokenizer ----

llm_tokenizer_ugm::llm_tokenizer_ugm(const murel_vocab& vocab, const std::vector<char>& precompiled_charsmap)
    : charsmap(ugm_charsmap::parse(precompiled_charsmap.data(), precompiled_charsmap.size())) {
    for (uint32_t id = 0; id < vocab.n_tokens(); id++) {
        const murel_vocab::token_data& td = vocab.token_get_data(static_cast<murel_token>(id));
        if (td.attr & MUREL_TOKEN_ATTR_NORMAL) min_score = std::min(min_score, td.score);
        // The tries are filled once from the attributes as they stand now; attributes changed
        // later do not move a token in or out. Control, unknown and byte tokens are left out, so
        // segmentation cannot produce them from text.
        if (td.attr & (MUREL_TOKEN_ATTR_NORMAL | MUREL_TOKEN_ATTR_USER_DEFINED | MUREL_TOKEN_ATTR_UNUSED)) {
            token_trie.insert(td.text.data(), td.text.size(), static_cast<int32_t>(id));
        }
        if (td.attr & MUREL_TOKEN_ATTR_USER_DEFINED) user_defined_trie.insert(td.text.data(), td.text.size(), 0);
    }
    // Only scores of normal tokens set this base; user-defined and unused ones do not shift it.
    unknown_score = min_score - unknown_penalty;
}

llm_tokenizer_ugm_session::prefix llm_tokenizer_ugm_session::normalize_prefix(const std::string& text,
                                                                              size_t offset) const {
    if (offset == text.size()) return prefix{text.data() + offset, 0, 0};

    // User-defined tokens (and their beginnings) pass unchanged.
    const size_t user = tokenizer_.user_defined_trie.longest_path(text.data() + offset, text.size() - offset);
    // Checked before the character map, so the map cannot rewrite part of a user-defined token.
    if (user > 0) return prefix{text.data() + offset, user, user};

    const ugm_charsmap::match m = tokenizer_.charsmap.longest_prefix(text.data(), text.size(), offset);
    if (m.consumed > 0) return prefix{m.text, m.length, m.consumed};

    // Valid UTF-8 passes as one whole character. A malformed byte becomes U+FFFD and consumes just
    // 1 byte, so decoding resumes at the next one and the caller's loop always advances.
    try {
        size_t end = offset;
        unicode_cpt_from_utf8(text, end);
        return prefix{text.data() + offset, end - offset, end - offset};
    } catch (const std::invalid_argument&) {
        static const char replacement[] = "\xEF\xBF\xBD";
        return prefix{replacement, 3, 1};
    }
}

void llm_tokenizer_ugm_session::normalize(const std::string& text, std::string& normalized) const {
    const murel_vocab::impl& v = *vocab_.pimpl;
    normalized.clear();
    normalized.reserve(text.size() * 3);
    const std::string space = v.escape_whitespaces ? murel_space_marker : std::string(" ");
    const bool prepend = v.add_space_prefix;
    const bool merge = v.remove_extra_whitespaces;
    bool in_word = false;
    bool space_prepended = false;
    size_t offset = 0;
    while (offset < text.size()) {
        const prefix r = normalize_prefix(text, offset);
        // Spaces are judged on the replaced bytes, so blanks produced by the character map count
        // too. With merge on, "  a  b " gives one space before each word and none at the end. With
        // merge off and prepend on, "a  b" keeps both inner spaces and gains one in front.
        for (size_t i = 0; i < r.length; i++) {
            const char c = r.text[i];
            if (c != ' ') {
                if (!in_word) {
                    in_word = true;
                    if ((prepend && !space_prepended) || merge) {
                        normalized += space;
                        space_prepended = true;
                    }
                }
                normalized += c;
            } else {
                in_word = false;
                if (!merge) normalized += space;
            }
        }
        offset += r.consumed;
    }
}

void llm_tokenizer_ugm_session::tokenize(const std::string& text, std::vector<murel_token>& output) {
    const murel_vocab::impl& v = *vocab_.pimpl;
    const size_t mark = output.size();

    std::string normalized;
    if (v.normalizer_nfc) {
        try {
            std::string composed;
            for (uint32_t c : unicode_cpts_normalize_nfc(unicode_cpts_from_utf8(text))) {
                composed += unicode_cpt_to_utf8(c);
            }
            normalize(composed, normalized);
        } catch (const std::invalid_argument&) {
            normalize(text, normalized);
        }
    } else {
        normalize(text, normalized);
    }

    const size_t n = normalized.size();
    if (n == 0) return;

    struct best_tokenization {
        murel_token id;
        size_t start;
        double score;
    };
    // best[e] holds the last token, its start and the total score of the best segmentation of the
    // first e bytes. The lowest double marks an end not reached yet.
    std::vector<best_tokenization> best(n + 1, best_tokenization{v.special_unk_id, 0, -DBL_MAX});
    best[0] = best_tokenization{v.special_unk_id, 0, 0.0};

    size_t s = 0;
    while (s < n) {
        const size_t k = std::min(static_cast<size_t>(unicode_len_utf8(static_cast<uint8_t>(normalized[s]))), n - s);
        bool single = false;
        const double base = best[s].score;
        const byte_trie::node* node = &tokenizer_.token_trie.root;
        for (size_t e = s; e < n;) {
            node = node->traverse(normalized[e]);
            if (node == nullptr) break;
            e++;
            if (!node->has_value) continue;
            if (e - s == k) single = true;
            const murel_vocab::token_data& td = vocab_.token_get_data(node->value);
            const double score = (td.attr & MUREL_TOKEN_ATTR_USER_DEFINED) ? 0.0 : static_cast<double>(td.score);
            // With a = -1, b = -2 and ab = -2.5, best[2] becomes -2.5 from start 0, and a plus b
            // at -3 does not replace it. On a tie the earlier start stays.
            if (base + score > best[e].score) best[e] = best_tokenization{node->value, s, base + score};
        }
        // The unknown step is offered only if no token covers exactly this character. Either way s
        // + k gets a score, so the next start is always reachable.
        if (!single && base + tokenizer_.unknown_score > best[s + k].score) {
            best[s + k] = best_tokenization{v.special_unk_id, s, base + tokenizer_.unknown_score};
        }
        s += k;
    }

    // Runs of unknown characters collapse into one unknown token; a vocabulary
    // without unknown token gets none.
    bool prev_unknown = false;
    for (size_t e = n;;) {
        const best_tokenization& t = best[e];
        const bool unknown = t.id == v.special_unk_id;
        if (!(prev_unknown && unknown) && t.id != MUREL_TOKEN_NULL) output.push_back(t.id);
        if (t.start == 0) break;
        prev_unknown = unknown;
        e = t.start;
    }
    // The walk back yields the last token first; only what this call appended is reversed.
    std::reverse(output.begin() + static_cast<std::ptrdiff_t>(mark), output.end());
}

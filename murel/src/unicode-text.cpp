// UTF-8, the byte map, code-point flags, case mapping and both normal forms.
// The pre-tokenizer splitting lives in unicode-text-split.cpp.
#include "unicode-text.h"

#include "unicode-tables.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

// ---------------------------------------------------------------------------
// UTF-8

size_t unicode_len_utf8(uint8_t first_byte) {
    // Indexed by the high nibble, so 0xE2 gives entry 14 and a length of 3. Continuation bytes
    // (nibbles 8 to 11) count as 1, which keeps a scan moving when it starts inside a sequence.
    // The byte is not checked for validity here.
    static const size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lookup[first_byte >> 4];
}

// The lead byte's top bits are tested one at a time to choose the length. Each branch moves offset
// only after its last check, and unicode_cpts_from_utf8 relies on that to resume after a failure.
// An offset at the end raises out_of_range instead, a type that caller does not catch; its loop
// condition keeps the case from arising.
uint32_t unicode_cpt_from_utf8(const std::string& text, size_t& offset) {
    const size_t n = text.size();
    if (offset >= n) throw std::out_of_range("unicode_cpt_from_utf8: offset past the end of the text");
    auto at = [&](size_t i) { return static_cast<uint8_t>(text[offset + i]); };
    auto cont = [&](size_t i) { return (at(i) & 0xC0) == 0x80; };
    const uint8_t b0 = at(0);
    if (!(b0 & 0x80)) {
        offset += 1;
        return b0;
    }
    // A byte of the form 10xxxxxx can only continue a sequence, never start one.
    if (!(b0 & 0x40)) throw std::invalid_argument("invalid character");
    if (!(b0 & 0x20)) {
        // The length test must stand before cont(), which reads the text without a bounds check of
        // its own.
        if (offset + 1 >= n || !cont(1)) throw std::invalid_argument("invalid character");
        const uint32_t c = ((b0 & 0x1Fu) << 6) | (at(1) & 0x3Fu);
        // Rejects overlong forms: 0xC0 0x80 would otherwise decode to 0, giving one code point two
        // spellings.
        if (c < 0x80) throw std::invalid_argument("invalid character");
        offset += 2;
        return c;
    }
    if (!(b0 & 0x10)) {
        if (offset + 2 >= n || !cont(1) || !cont(2)) throw std::invalid_argument("invalid character");
        // Worked through for E2 82 AC: 0x2000 from the lead byte, 0x80 from the second and 0x2C
        // from the third give 0x20AC.
        const uint32_t c = ((b0 & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
        if (c < 0x800) throw std::invalid_argument("invalid character");
        offset += 3;
        return c;
    }
    if (b0 & 0x08) throw std::invalid_argument("failed to convert utf8 to codepoint");
    if (offset + 3 >= n || !cont(1) || !cont(2) || !cont(3)) throw std::invalid_argument("invalid character");
    const uint32_t c = ((b0 & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu);
    // Four bytes carry 21 bits, enough for values up to 0x1FFFFF, so an upper limit is needed
    // besides the overlong test. F4 90 80 80 gives 0x110000 and is refused.
    if (c < 0x10000 || c > 0x10FFFF) throw std::invalid_argument("invalid character");
    offset += 4;
    return c;
}

std::vector<uint32_t> unicode_cpts_from_utf8(const std::string& text) {
    std::vector<uint32_t> result;
    // Every step consumes at least one byte, so the byte count is an upper bound and the vector
    // does not grow inside the loop.
    result.reserve(text.size());
    size_t offset = 0;
    while (offset < text.size()) {
        try {
            result.push_back(unicode_cpt_from_utf8(text, offset));
        } catch (const std::invalid_argument&) {
            // The failed decode left offset in place, so this step is what lets the loop end. Only
            // one byte is skipped: a text cut off after E2 82 gives two replacement characters,
            // one for the lead byte and one for the stray continuation.
            ++offset;
            result.push_back(0xFFFD);
        }
    }
    return result;
}

std::string unicode_cpt_to_utf8(uint32_t cpt) {
    std::string s;
    if (cpt < 0x80) {
        s.push_back(static_cast<char>(cpt));
    } else if (cpt < 0x800) {
        // For 0xE9 the upper bits are 3 and the lower six 0x29, which gives the bytes C3 A9.
        s.push_back(static_cast<char>(0xC0 | ((cpt >> 6) & 0x1F)));
        s.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | ((cpt >> 12) & 0x0F)));
        s.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0x10FFFF) {
        s.push_back(static_cast<char>(0xF0 | ((cpt >> 18) & 0x07)));
        s.push_back(static_cast<char>(0x80 | ((cpt >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return s;
}

// ---------------------------------------------------------------------------
// Byte map

std::vector<std::string> unicode_byte_to_utf8_map() {
    std::vector<std::string> map(256);
    std::array<bool, 256> set{};
    auto put = [&](int lo, int hi) {
        for (int b = lo; b <= hi; ++b) {
            map[b] = unicode_cpt_to_utf8(static_cast<uint32_t>(b));
            set[b] = true;
        }
    };
    // These three runs, 94 + 12 + 82 = 188 bytes, keep their own value as code point. The other 68
    // are numbered from 256 up by the loop below.
    put(0x21, 0x7E);
    put(0xA1, 0xAC);
    put(0xAE, 0xFF);
    uint32_t k = 0;
    for (int b = 0; b < 256; ++b) {
        if (set[b]) continue;
        // The number depends on how many unmapped bytes came before, so the ascending order is
        // part of the mapping. Byte 0x00 becomes U+0100, the space 0x20 becomes U+0120, and 0xAD,
        // the last one, becomes U+0143.
        map[b] = unicode_cpt_to_utf8(256 + k);
        ++k;
    }
    return map;
}

// Inverts the byte map by decoding the text of each byte, so the two directions cannot drift
// apart. The table ends at the highest code point in use, 323, and holds -1 for code points that
// stand for no byte.
std::vector<int32_t> unicode_cpt_to_byte_map() {
    std::vector<int32_t> table;
    for (int b = 0; b < 256; ++b) {
        const std::string text = unicode_byte_to_utf8(static_cast<uint8_t>(b));
        size_t offset = 0;
        const uint32_t c = unicode_cpt_from_utf8(text, offset);
        if (c >= table.size()) table.resize(c + 1, -1);
        table[c] = b;
    }
    return table;
}

std::string unicode_byte_to_utf8(uint8_t byte) {
    // Built on the first call and kept. unicode_byte_to_utf8_map must not call this function, or
    // the initialization would re-enter itself.
    static const std::vector<std::string> map = unicode_byte_to_utf8_map();
    return map[byte];
}

uint8_t unicode_cpt_to_byte(uint32_t cpt) {
    static const std::vector<int32_t> table = unicode_cpt_to_byte_map();
    // Two kinds of miss end in the throw: a code point past the table, and a hole inside it such
    // as 0x20, whose byte is spelled U+0120.
    if (cpt < table.size() && table[cpt] >= 0) return static_cast<uint8_t>(table[cpt]);
    throw std::out_of_range("unicode_cpt_to_byte: not a byte token code point");
}

// ---------------------------------------------------------------------------
// Flags

std::vector<unicode_cpt_flags> unicode_cpt_flags_array() {
    // Code points outside the listed ranges keep UNDEFINED, so a category bit is present even
    // there.
    std::vector<unicode_cpt_flags> flags(0x110000, unicode_cpt_flags(unicode_cpt_flags::UNDEFINED));
    // A range ends where the next entry starts, so the entries must ascend and the last one serves
    // only as an end mark; its own flags are not applied.
    for (size_t i = 1; i < unicode_ranges_flags.size(); ++i) {
        const unicode_range_flags& r = unicode_ranges_flags[i - 1];
        std::fill(flags.begin() + r.first, flags.begin() + unicode_ranges_flags[i].first, unicode_cpt_flags(r.flags));
    }
    // The property bits are added after the fill, which assigns whole values and would wipe them
    // out.
    for (uint32_t c : unicode_set_whitespace) flags[c].bits |= unicode_cpt_flags::WHITESPACE;
    // The bit goes to the result of a mapping, not its source. A letter that no entry maps to
    // therefore gets no LOWERCASE bit from this loop; the next two loops work the same way.
    for (const unicode_cpt_pair& p : unicode_map_lowercase) flags[p.to].bits |= unicode_cpt_flags::LOWERCASE;
    for (const unicode_cpt_pair& p : unicode_map_uppercase) flags[p.to].bits |= unicode_cpt_flags::UPPERCASE;
    for (const unicode_range_nfd& r : unicode_ranges_nfd) flags[r.nfd].bits |= unicode_cpt_flags::NFD;
    return flags;
}

unicode_cpt_flags unicode_cpt_flags_from_cpt(uint32_t cpt) {
    // One 16-bit entry for each of the 0x110000 code points, about 2 MB, filled on the first
    // lookup.
    static const std::vector<unicode_cpt_flags> flags = unicode_cpt_flags_array();
    return cpt < flags.size() ? flags[cpt] : unicode_cpt_flags(unicode_cpt_flags::UNDEFINED);
}

bool unicode_cpt_is_cjk_ideograph(uint32_t cpt) {
    // All bounds are inclusive. Kana and Hangul syllables lie outside these blocks, while the
    // compatibility ideographs at 0xF900 and 0x2F800 count.
    return (cpt >= 0x4E00 && cpt <= 0x9FFF) || (cpt >= 0x3400 && cpt <= 0x4DBF) ||
           (cpt >= 0x20000 && cpt <= 0x2A6DF) || (cpt >= 0x2A700 && cpt <= 0x2B73F) ||
           (cpt >= 0x2B740 && cpt <= 0x2B81F) || (cpt >= 0x2B820 && cpt <= 0x2CEAF) ||
           (cpt >= 0x2CEB0 && cpt <= 0x2EBEF) || (cpt >= 0xF900 && cpt <= 0xFAFF) ||
           (cpt >= 0x2F800 && cpt <= 0x2FA1F);
}

// ---------------------------------------------------------------------------
// Case mapping and first-code-point decomposition

uint32_t unicode_tolower(uint32_t cpt) {
    // The binary search needs the table sorted by its from field. A code point without an entry
    // comes back unchanged.
    auto it = std::lower_bound(unicode_map_lowercase.begin(), unicode_map_lowercase.end(), cpt,
                               [](const unicode_cpt_pair& p, uint32_t c) { return p.from < c; });
    return it != unicode_map_lowercase.end() && it->from == cpt ? it->to : cpt;
}

std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t>& cpts) {
    // One output for each input: the rest of a decomposition is dropped, so U+00E9 becomes a plain
    // e without its accent. The full form comes from unicode_cpt_decompose.
    std::vector<uint32_t> result(cpts.size());
    for (size_t i = 0; i < cpts.size(); ++i) {
        const uint32_t c = cpts[i];
        // Finds the first range that starts after c; the one before it is then the only candidate.
        // It may still end below c, which is why the last bound is tested too.
        auto it = std::upper_bound(unicode_ranges_nfd.begin(), unicode_ranges_nfd.end(), c,
                                   [](uint32_t v, const unicode_range_nfd& r) { return v < r.first; });
        --it;  // the first entry starts at 0, so there is always one before
        result[i] = (it->first <= c && c <= it->last) ? it->nfd : c;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Canonical composition

namespace {

// The trailing base lies one below the first trailing consonant, so that index 0 can mean a
// syllable without one.
constexpr uint32_t HANGUL_S_BASE = 0xAC00, HANGUL_L_BASE = 0x1100, HANGUL_V_BASE = 0x1161, HANGUL_T_BASE = 0x11A7;
constexpr uint32_t HANGUL_L_COUNT = 19, HANGUL_V_COUNT = 21, HANGUL_T_COUNT = 28;
constexpr uint32_t HANGUL_N_COUNT = HANGUL_V_COUNT * HANGUL_T_COUNT;  // 588
constexpr uint32_t HANGUL_S_COUNT = HANGUL_L_COUNT * HANGUL_N_COUNT;  // 11172

// Hash lookups over the generated lists. A second value of 0 in a decomposition means that the
// code point maps to a single other one.
struct nfc_maps {
    std::unordered_map<uint32_t, uint8_t> combining_class;
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> decomposition;
    std::unordered_map<uint64_t, uint32_t> composition;

    nfc_maps() {
        combining_class.reserve(unicode_list_combining_class.size());
        for (const auto& e : unicode_list_combining_class) combining_class.emplace(e.cpt, e.ccc);
        decomposition.reserve(unicode_list_decomposition.size());
        for (const auto& e : unicode_list_decomposition) decomposition.emplace(e.cpt, std::make_pair(e.first, e.second));
        composition.reserve(unicode_list_composition.size());
        for (const auto& e : unicode_list_composition) {
            // Packs the pair into one key with the first code point in the high half;
            // unicode_cpt_compose must build its key the same way.
            composition.emplace((static_cast<uint64_t>(e.first) << 32) | e.second, e.composite);
        }
    }
};

const nfc_maps& get_nfc_maps() {
    static const nfc_maps maps;
    return maps;
}

}  // namespace

uint8_t unicode_cpt_combining_class(uint32_t cpt) {
    const auto& m = get_nfc_maps().combining_class;
    auto it = m.find(cpt);
    // Code points without an entry have class 0, which makes them starters.
    return it == m.end() ? 0 : it->second;
}

// Returns 0 when the pair does not compose. Hangul is computed and needs no table entries.
uint32_t unicode_cpt_compose(uint32_t first, uint32_t second) {
    if (first >= HANGUL_L_BASE && first < HANGUL_L_BASE + HANGUL_L_COUNT && second >= HANGUL_V_BASE &&
        second < HANGUL_V_BASE + HANGUL_V_COUNT) {
        // For 0x1112 and 0x1161 the indices are 18 and 0, so the result is 0xAC00 + 18 * 21 * 28 =
        // 0xD558.
        return HANGUL_S_BASE + ((first - HANGUL_L_BASE) * HANGUL_V_COUNT + (second - HANGUL_V_BASE)) * HANGUL_T_COUNT;
    }
    // Only a syllable without a trailing consonant, whose index is a multiple of 28, can take one.
    // 0xD558 with 0x11AB becomes 0xD55C, which then accepts no further one.
    if (first >= HANGUL_S_BASE && first < HANGUL_S_BASE + HANGUL_S_COUNT &&
        (first - HANGUL_S_BASE) % HANGUL_T_COUNT == 0 && second > HANGUL_T_BASE &&
        second < HANGUL_T_BASE + HANGUL_T_COUNT) {
        return first + (second - HANGUL_T_BASE);
    }
    const auto& m = get_nfc_maps().composition;
    auto it = m.find((static_cast<uint64_t>(first) << 32) | second);
    return it == m.end() ? 0 : it->second;
}

// Expands depth first with an explicit stack, since the parts of a decomposition may decompose
// again. U+1EBF gives U+00EA and U+0301, then U+00EA gives e and U+0302, so e, U+0302, U+0301 are
// appended.
void unicode_cpt_decompose(uint32_t cpt, std::vector<uint32_t>& out, std::vector<uint32_t>& stack) {
    const auto& m = get_nfc_maps().decomposition;
    stack.push_back(cpt);
    while (!stack.empty()) {
        const uint32_t x = stack.back();
        stack.pop_back();
        if (x >= HANGUL_S_BASE && x < HANGUL_S_BASE + HANGUL_S_COUNT) {
            // Undoes the arithmetic of unicode_cpt_compose: 0xD55C has index 10588, which splits
            // into 18, 0 and 4, hence 0x1112, 0x1161 and 0x11AB.
            const uint32_t s = x - HANGUL_S_BASE;
            out.push_back(HANGUL_L_BASE + s / HANGUL_N_COUNT);
            out.push_back(HANGUL_V_BASE + (s % HANGUL_N_COUNT) / HANGUL_T_COUNT);
            if (s % HANGUL_T_COUNT != 0) out.push_back(HANGUL_T_BASE + s % HANGUL_T_COUNT);
            continue;
        }
        auto it = m.find(x);
        if (it == m.end()) {
            out.push_back(x);
            continue;
        }
        // The second part is pushed first so that the first is popped, and fully expanded, before
        // it.
        if (it->second.second != 0) stack.push_back(it->second.second);
        stack.push_back(it->second.first);
    }
}

std::vector<uint32_t> unicode_cpts_normalize_nfc(const std::vector<uint32_t>& cpts) {
    std::vector<uint32_t> buf;
    buf.reserve(cpts.size());
    std::vector<uint32_t> stack;
    // Decomposing everything first makes composed and decomposed spellings of a text equal before
    // they are put together again.
    for (uint32_t c : cpts) unicode_cpt_decompose(c, buf, stack);

    // Canonical ordering: stable sort of every run of non-starters by class.
    const size_t n = buf.size();
    size_t i = 0;
    while (i < n) {
        // Skips a starter, or begins at once when the text opens with a mark. Either way i
        // advances by at least one in each round.
        const size_t start = unicode_cpt_combining_class(buf[i]) == 0 ? i + 1 : i;
        i = start;
        while (i < n && unicode_cpt_combining_class(buf[i]) != 0) ++i;
        if (i - start > 1) {
            // The sort must be stable because the order of marks of equal class carries meaning.
            // U+0301 (230) before U+0323 (220) is swapped.
            std::stable_sort(buf.begin() + start, buf.begin() + i, [](uint32_t a, uint32_t b) {
                return unicode_cpt_combining_class(a) < unicode_cpt_combining_class(b);
            });
        }
    }

    std::vector<uint32_t> result;
    result.reserve(n);
    uint8_t last_class = 0;
    size_t starter = 0;
    for (uint32_t x : buf) {
        const uint8_t c = unicode_cpt_combining_class(x);
        // A mark reaches the starter only if the last kept code point is a starter or has a lower
        // class; one of equal or higher class blocks it. A starter that follows a kept mark is
        // blocked as well, since its class 0 is never greater.
        if (!result.empty() && (last_class == 0 || last_class < c)) {
            const uint32_t y = unicode_cpt_compose(result[starter], x);
            if (y != 0) {
                result[starter] = y;
                // The absorbed code point leaves no trace: last_class still describes the last one
                // kept, so the next mark can join the new composite.
                continue;
            }
        }
        // Taken before the push, so it is the index that x is about to get.
        if (c == 0) starter = result.size();
        result.push_back(x);
        last_class = c;
    }
    return result;
}

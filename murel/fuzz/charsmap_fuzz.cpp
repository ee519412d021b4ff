// Fuzz target: arbitrary bytes as the precompiled character map of a unigram
// vocabulary and a text to normalise with it. Input: a little-endian 16-bit
// map length, the map, then the text. The map goes through the header parse,
// the prefix lookup at every offset of the text, and a whole tokenize call of
// a small vocabulary. Refusals must be std::runtime_error with a message;
// anything else (a crash, a sanitizer report, a leak) is a finding.
#include "murel-vocab-impl.h"

#include <cstring>
#include <stdexcept>

static void log_nothing(ovra_log_level, const char*, void*) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    murel_log_set(log_nothing, nullptr);
    return 0;
}

static void add_token(murel_vocab::impl& v, const std::string& text, float score, int32_t attr) {
    v.token_to_id[text] = static_cast<murel_token>(v.id_to_token.size());
    v.id_to_token.push_back({text, score, attr});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t map_size = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
    if (map_size > size - 2) map_size = size - 2;
    const std::vector<char> map(reinterpret_cast<const char*>(data) + 2,
                                reinterpret_cast<const char*>(data) + 2 + map_size);
    const std::string text(reinterpret_cast<const char*>(data) + 2 + map_size, size - 2 - map_size);

    try {
        const ugm_charsmap cm = ugm_charsmap::parse(map.data(), map.size());
        for (size_t offset = 0; offset <= text.size(); offset++) {
            try {
                const ugm_charsmap::match m = cm.longest_prefix(text.data(), text.size(), offset);
                if (m.consumed > 0 && (m.consumed > text.size() - offset || m.text == nullptr)) abort();
                // The replacement must lie inside the map's string area.
                if (m.consumed > 0 && (m.text < cm.replacement_strings ||
                                       m.text + m.length >= cm.replacement_strings + cm.replacement_strings_size)) {
                    abort();
                }
            } catch (const std::runtime_error&) {
            }
        }
    } catch (const std::runtime_error&) {
        return 0;
    }

    murel_vocab vocab;
    murel_vocab::impl& v = *vocab.pimpl;
    v.type = MUREL_VOCAB_TYPE_UGM;
    v.special_unk_id = 2;
    v.add_space_prefix = (size & 1) != 0;
    v.remove_extra_whitespaces = (size & 2) != 0;
    v.normalizer_nfc = (size & 4) != 0;
    add_token(v, "<pad>", 0.0f, MUREL_TOKEN_ATTR_CONTROL);
    add_token(v, "</s>", 0.0f, MUREL_TOKEN_ATTR_CONTROL);
    add_token(v, "<unk>", 0.0f, MUREL_TOKEN_ATTR_UNKNOWN);
    add_token(v, "\xE2\x96\x81", -2.0f, MUREL_TOKEN_ATTR_NORMAL);
    add_token(v, "a", -1.0f, MUREL_TOKEN_ATTR_NORMAL);
    add_token(v, "fi", -1.5f, MUREL_TOKEN_ATTR_NORMAL);
    add_token(v, "<x>", 0.0f, MUREL_TOKEN_ATTR_USER_DEFINED);
    v.precompiled_charsmap = map;
    vocab.init_tokenizer(MUREL_VOCAB_TYPE_UGM);
    try {
        for (murel_token id : vocab.tokenize_to_vector(text, false, false)) {
            if (id < 0 || static_cast<uint32_t>(id) >= vocab.n_tokens()) abort();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}

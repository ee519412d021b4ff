// RWKV tokenizing: greedy longest match over the unescaped token texts.
#include "murel-vocab-impl.h"

llm_tokenizer_rwkv::llm_tokenizer_rwkv(const murel_vocab& vocab) {
    for (uint32_t id = 0; id < vocab.n_tokens(); id++) {
        const std::string bytes = murel_unescape_rwkv_token(vocab.token_get_data(static_cast<murel_token>(id)).text);
        token_trie.insert(bytes.data(), bytes.size(), static_cast<int32_t>(id));
    }
}

void llm_tokenizer_rwkv_session::tokenize(const std::string& text, std::vector<murel_token>& output) {
    const murel_token unk = vocab_.pimpl->special_unk_id;
    const size_t n = text.size();
    size_t position = 0;
    while (position < n) {
        const byte_trie::node* node = tokenizer_.token_trie.root.traverse(text[position]);
        bool matched = false;
        murel_token token = 0;
        size_t end = position;
        if (node != nullptr) {
            size_t at = position + 1;
            while (true) {
                if (node->has_value) {
                    matched = true;
                    token = node->value;
                    end = at;
                }
                if (at == n) break;
                node = node->traverse(text[at]);
                at++;
                if (node == nullptr) break;
            }
        }
        // A byte that begins no token, or only longer ones, stands for itself
        // as the unknown token so that the walk always moves on.
        if (!matched) {
            if (unk != MUREL_TOKEN_NULL) output.push_back(unk);
            position++;
            continue;
        }
        output.push_back(token);
        position = end;
    }
}

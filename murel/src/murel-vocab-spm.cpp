// SentencePiece tokenizing: score-ordered merges of adjacent symbols, with
// byte tokens for characters that no token covers.
#include "murel-vocab-impl.h"
#include "unicode-text.h"

// Splits text into UTF-8 characters held in a linked chain and merges neighbours whose joined text
// is a token, in the order work_queue_ yields them. try_add_bigram queues a pair together with its
// joined size, and tokenize uses that size to recognise outdated entries. What remains is looked
// up, with byte tokens for symbols that have no id. Symbols point into text and neighbours are
// contiguous there, so a merge just lengthens the left one.
void llm_tokenizer_spm_session::try_add_bigram(int32_t left, int32_t right) {
    if (left == -1 || right == -1) return;
    const spm_symbol& l = symbols_[static_cast<size_t>(left)];
    const spm_symbol& r = symbols_[static_cast<size_t>(right)];
    const std::string text(l.text, l.n + r.n);
    const murel_token id = vocab_.text_to_token(text);
    if (id == MUREL_TOKEN_NULL || static_cast<uint32_t>(id) >= vocab_.n_tokens()) return;
    work_queue_.push(spm_bigram{left, right, vocab_.token_get_data(id).score, text.size()});
}

void llm_tokenizer_spm_session::tokenize(const std::string& text, std::vector<murel_token>& output) {
    symbols_.clear();
    work_queue_ = decltype(work_queue_)();

    int32_t index = 0;
    size_t offs = 0;
    while (offs < text.size()) {
        const size_t len =
            std::min(static_cast<size_t>(unicode_len_utf8(static_cast<uint8_t>(text[offs]))), text.size() - offs);
        const bool last = offs + len == text.size();
        symbols_.push_back(spm_symbol{index - 1, last ? -1 : index + 1, text.data() + offs, len});
        offs += len;
        index++;
    }

    for (int32_t i = 1; i < static_cast<int32_t>(symbols_.size()); i++) try_add_bigram(i - 1, i);

    while (!work_queue_.empty()) {
        const spm_bigram bigram = work_queue_.top();
        work_queue_.pop();
        spm_symbol& left = symbols_[static_cast<size_t>(bigram.left)];
        spm_symbol& right = symbols_[static_cast<size_t>(bigram.right)];
        // An entry is outdated if one side was merged away (n is 0) or has grown. In abc, merging
        // a and b leaves the queued pair b, c with an empty left side.
        if (left.n == 0 || right.n == 0 || left.n + right.n != bigram.size) continue;
        left.n += right.n;
        right.n = 0;
        left.next = right.next;
        if (right.next >= 0) symbols_[static_cast<size_t>(right.next)].prev = bigram.left;
        const int32_t left_prev = left.prev;
        const int32_t left_next = left.next;
        // The merged symbol has new text, so its pairs with both neighbours are looked up again.
        try_add_bigram(left_prev, bigram.left);
        try_add_bigram(bigram.left, left_next);
    }

    for (int32_t i = symbols_.empty() ? -1 : 0; i != -1; i = symbols_[static_cast<size_t>(i)].next) {
        const spm_symbol& sym = symbols_[static_cast<size_t>(i)];
        const murel_token id = vocab_.text_to_token(std::string(sym.text, sym.n));
        if (id != MUREL_TOKEN_NULL) {
            output.push_back(id);
            continue;
        }
        // A symbol of three bytes without an id yields three byte tokens.
        for (size_t j = 0; j < sym.n; j++) output.push_back(vocab_.byte_to_token(static_cast<uint8_t>(sym.text[j])));
    }
}

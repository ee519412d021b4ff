// Running a next-token-prediction graph the way a draft head is fed: each
// token with the hidden row it continues from, a chunk of tokens a decode.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "murel.h"

namespace mtptest {

struct mtp_out {
    std::vector<float> logits, h;  // every token's row
};

// Tokens `toks` with their rows of `width` floats in `hs`, `chunk` tokens a
// call. A failed decode or a missing output row ends the run: what came
// before it is returned.
inline mtp_out run_mtp(murel_context* c, const std::vector<murel_token>& toks, const std::vector<float>& hs,
                       size_t chunk, uint32_t width, uint32_t n_vocab) {
    mtp_out out;
    for (size_t at = 0; at < toks.size(); at += chunk) {
        const size_t n = std::min(chunk, toks.size() - at);
        murel_batch b = murel_batch_init(int32_t(n), int32_t(width), 1);
        b.token = static_cast<murel_token*>(malloc(sizeof(murel_token) * n));
        for (size_t i = 0; i < n; i++) {
            b.token[i] = toks[at + i];
            std::copy(hs.begin() + long((at + i) * width), hs.begin() + long((at + i + 1) * width), b.embd + i * width);
            b.pos[i] = murel_pos(at + i);
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = 0;
            b.logits[i] = 1;
        }
        b.n_tokens = int32_t(n);
        const int32_t r = murel_decode(c, b);
        murel_batch_free(b);
        if (r != 0) return out;
        for (size_t i = 0; i < n; i++) {
            const float* l = murel_get_logits_ith(c, int32_t(i));
            const float* h = murel_get_embeddings_nextn_ith(c, int32_t(i));
            if (!l || !h) return out;
            out.logits.insert(out.logits.end(), l, l + n_vocab);
            out.h.insert(out.h.end(), h, h + width);
        }
    }
    return out;
}

}  // namespace mtptest

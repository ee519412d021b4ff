// A schema's grammar in the grammar sampler over a vocabulary loaded the way a
// model loads its own, and texts fed to it token by token, each token checked
// against the sampler's mask first, the way generation would meet them.
#pragma once

#include "../../tests/vocab_test_util.h"
#include "json-schema-to-grammar.h"
#include "murel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

class schema_sampler {
public:
    // Leaves ok() false, with the sampler's report in error(), when the sampler refuses the grammar.
    explicit schema_sampler(const std::string& grammar) {
        testing::internal::CaptureStderr();
        smpl_.reset(murel_sampler_init_grammar(vocab().v.get(), grammar.c_str(), "root"));
        error_ = testing::internal::GetCapturedStderr();
    }

    bool ok() const { return smpl_ != nullptr; }
    const std::string& error() const { return error_; }

    // Whether every token of the text passes the mask and the end is admitted
    // after the last one. The text is cut into the longest pieces the
    // vocabulary has.
    bool takes(const std::string& text) const {
        if (!smpl_) return false;
        murel_sampler_reset(smpl_.get());
        const vocabulary& voc = vocab();
        for (size_t i = 0; i < text.size();) {
            murel_token t = MUREL_TOKEN_NULL;
            size_t n = 0;
            for (const auto& c : voc.chunks) {
                if (c.first.size() > n && text.compare(i, c.first.size(), c.first) == 0) {
                    n = c.first.size();
                    t = c.second;
                }
            }
            if (n == 0) {
                n = 1;
                t = voc.byte_ids[static_cast<unsigned char>(text[i])];
            }
            if (!admitted(t)) return false;
            murel_sampler_accept(smpl_.get(), t);
            i += n;
        }
        return admitted(voc.end);
    }

private:
    struct vocabulary {
        std::unique_ptr<murel_vocab> v;
        murel_token byte_ids[256] = {};
        std::vector<std::pair<std::string, murel_token>> chunks;  // pieces longer than a byte
        murel_token end = 0;
        int32_t n_tokens = 0;
    };

    // Every byte, runs of the texts the tests repeat, and an end token.
    static const vocabulary& vocab() {
        static const vocabulary voc = [] {
            vocabulary out;
            vocab_test::bpe_file b;
            for (int c = 0; c < 256; c++) {
                out.byte_ids[c] = b.add(vocab_test::bl(std::string(1, static_cast<char>(c))));
            }
            for (const std::string unit : {"a", "1,", "\\u0001", "\xc3\xa9"}) {
                for (size_t n : {2, 10, 100}) {
                    std::string piece;
                    for (size_t k = 0; k < n; k++) piece += unit;
                    out.chunks.emplace_back(piece, b.add(vocab_test::bl(piece)));
                }
            }
            out.end = b.add("<|end|>", 3);
            b.set("tokenizer.ovra.eos_token_id", static_cast<uint32_t>(out.end));
            out.v = vocab_test::load(b);
            out.n_tokens = murel_vocab_n_tokens(out.v.get());
            return out;
        }();
        return voc;
    }

    bool admitted(murel_token t) const {
        std::vector<murel_token_data> data;
        for (int32_t i = 0; i < vocab().n_tokens; i++) data.push_back({i, 0.0f, 0.0f});
        murel_token_data_array arr = {data.data(), data.size(), -1, false};
        murel_sampler_apply(smpl_.get(), &arr);
        return data[static_cast<size_t>(t)].logit != -INFINITY;
    }

    struct deleter {
        void operator()(murel_sampler* s) const { murel_sampler_free(s); }
    };
    std::unique_ptr<murel_sampler, deleter> smpl_;
    std::string error_;
};

// Runs texts through the inference library's obnf grammar engine, one UTF-8
// character at a time, as the sampler would feed them.
#pragma once

#include "murel-grammar.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class grammar_engine {
public:
    // Leaves ok() false, with the engine's report in error(), when the engine refuses the grammar.
    explicit grammar_engine(const std::string& text) {
        testing::internal::CaptureStderr();
        grammar_.reset(murel_grammar_init_impl(nullptr, nullptr, text.c_str(), "root", false, nullptr, 0, nullptr, 0));
        error_ = testing::internal::GetCapturedStderr();
    }

    bool ok() const { return grammar_ != nullptr; }
    const std::string& error() const { return error_; }

    // Whether the whole text is a complete match.
    bool accepts(const std::string& text) const {
        if (!grammar_) return false;
        std::unique_ptr<murel_grammar, void (*)(murel_grammar*)> g(murel_grammar_clone(grammar_.get()),
                                                                     murel_grammar_free);
        size_t i = 0;
        while (i < text.size()) {
            const unsigned char lead = static_cast<unsigned char>(text[i]);
            const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            try {
                murel_grammar_accept_token(*g, 0, text.substr(i, n));
            } catch (const std::runtime_error&) {
                return false;
            }
            i += n;
        }
        for (const murel_grammar_stack& s : g->stacks) {
            if (s.empty()) return g->partial_utf8.n_remain == 0;
        }
        return false;
    }

    // Whether apply at the start admits the text as one piece (it is a prefix
    // of some match), the way the sampler masks a candidate.
    bool admits_as_one_piece(const std::string& piece) const {
        if (!grammar_) return false;
        const auto decoded = murel_grammar_decode_utf8(piece, grammar_->partial_utf8);
        const std::vector<murel_grammar_candidate> one = {{0, decoded.first.data(), decoded.second, 0, false}};
        return murel_grammar_reject_candidates(*grammar_->rules, grammar_->stacks, one).empty();
    }

    // Whether accepting the text as one piece at the start succeeds.
    bool takes_as_one_piece(const std::string& piece) const {
        if (!grammar_) return false;
        std::unique_ptr<murel_grammar, void (*)(murel_grammar*)> g(murel_grammar_clone(grammar_.get()),
                                                                     murel_grammar_free);
        try {
            murel_grammar_accept_token(*g, 0, piece);
        } catch (const std::runtime_error&) {
            return false;
        }
        return true;
    }

private:
    struct deleter {
        void operator()(murel_grammar* g) const { murel_grammar_free(g); }
    };
    std::unique_ptr<murel_grammar, deleter> grammar_;
    std::string error_;
};

// The samplers and grammars over the model's vocabulary: the vocabulary table
// and the public constructors that use it.
#include "murel-grammar.h"
#include "murel-impl.h"
#include "murel-sampler.h"
#include "murel-vocab.h"

#include <exception>

namespace {

// These wrappers give the vocabulary's member functions and queries the plain function signatures
// that the k_model_ops table needs. The token count is narrowed to int32_t here, since the table
// works with 32-bit token numbers.
int32_t model_n_tokens(const murel_vocab* v) { return static_cast<int32_t>(v->n_tokens()); }
const std::string& model_piece(const murel_vocab* v, murel_token t) { return v->token_to_piece(t); }
bool model_is_eog(const murel_vocab* v, murel_token t) { return murel_vocab_is_eog(v, t); }
murel_token model_eos(const murel_vocab* v) { return murel_vocab_eos(v); }
murel_token model_eot(const murel_vocab* v) { return murel_vocab_eot(v); }
int32_t model_token_to_piece(const murel_vocab* v, murel_token t, char* buf, int32_t length, int32_t lstrip,
                             bool special) {
    return v->token_to_piece(t, buf, length, lstrip, special);
}
std::vector<murel_token> model_tokenize(const murel_vocab* v, const std::string& text, bool add_special,
                                        bool parse_special) {
    // A vocabulary of type NONE is turned away before tokenize_to_vector is reached, so a sampler
    // that has to turn text into tokens gets an exception instead of a token list.
    if (v->get_type() == MUREL_VOCAB_TYPE_NONE) throw murel_no_tokenizer_error("the vocabulary has no tokenizer");
    return v->tokenize_to_vector(text, add_special, parse_special);
}
std::string model_detokenize(const murel_vocab* v, const std::vector<murel_token>& tokens, bool special) {
    return v->detokenize(tokens, special);
}

// The entries are matched to the struct by position. model_eos and model_eot have the same
// signature, so swapping them would still compile and would mix up the two tokens.
const murel_vocab_ops k_model_ops = {
    model_n_tokens, model_piece, model_is_eog, model_eos, model_eot, model_token_to_piece, model_tokenize,
    model_detokenize,
};

}  // namespace

// The table has static storage, so the pointer stays valid for the life of the program and is not
// for the caller to free.
const murel_vocab_ops* murel_vocab_ops_model() { return &k_model_ops; }

murel_grammar* murel_grammar_init(const murel_vocab* vocab, const char* text, const char* root, bool lazy,
                                  const char** trigger_patterns, size_t n_trigger_patterns,
                                  const murel_token* trigger_tokens, size_t n_trigger_tokens) {
    // Nothing is caught here, so an exception raised while the grammar is built goes on to the
    // caller, unlike in murel_sampler_init_dry.
    return murel_grammar_init_impl(&k_model_ops, vocab, text, root, lazy, trigger_patterns, n_trigger_patterns,
                                   trigger_tokens, n_trigger_tokens);
}

murel_sampler* murel_sampler_init_dry(const murel_vocab* vocab, float dry_multiplier, float dry_base,
                                      int32_t dry_allowed_length, int32_t dry_penalty_last_n,
                                      const char** seq_breakers, size_t num_breakers) {
    // An exception from the construction ends here as an error line and a null result, so callers
    // have to test the returned pointer.
    try {
        return murel_sampler_init_dry_impl(&k_model_ops, vocab, dry_multiplier, dry_base, dry_allowed_length,
                                           dry_penalty_last_n, seq_breakers, num_breakers);
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s\n", __func__, e.what());
        return nullptr;
    }
}

murel_sampler* murel_sampler_init_infill(const murel_vocab* vocab) {
    return murel_sampler_init_infill_impl(&k_model_ops, vocab);
}

murel_sampler* murel_sampler_init_grammar(const murel_vocab* vocab, const char* grammar_str, const char* grammar_root) {
    // The false flag and the empty trigger lists ask for a grammar that is not lazy.
    return murel_sampler_grammar_create(&k_model_ops, vocab, grammar_str, grammar_root, false, nullptr, 0, nullptr, 0);
}

murel_sampler* murel_sampler_init_grammar_lazy_patterns(const murel_vocab* vocab, const char* grammar_str,
                                                        const char* grammar_root, const char** trigger_patterns,
                                                        size_t num_trigger_patterns, const murel_token* trigger_tokens,
                                                        size_t num_trigger_tokens) {
    // This takes the same path as murel_sampler_init_grammar with the lazy flag set. The trigger
    // patterns and trigger tokens are handed on with their counts, as two separate lists.
    return murel_sampler_grammar_create(&k_model_ops, vocab, grammar_str, grammar_root, true, trigger_patterns,
                                        num_trigger_patterns, trigger_tokens, num_trigger_tokens);
}

// Sampler types by letter and by name, and the sampler wrapper over the
// inference library's chain.
#include "sampling.h"
#include "common-init.h"
#include "common-log.h"
#include "common-string.h"
#include "reasoning-budget.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

namespace {

// Builds a sampler from the request's parameters and picks tokens with it. The tables turn letters
// and names into type ids, which init turns into members of a chain; the grammar and the reasoning
// budget stay outside that chain so that each can be applied or skipped on its own. Sampling loads
// one row of logits into the candidate array, which the budget, the grammar and the chain then
// change in place. It does not record the result: the caller must accept the token to move the
// samplers and the history on before sampling the next.
struct sampler_type_row {
    int32_t type;
    char chr;
    const char* name;
};

// ORDER: ids ascending; id 5 is not assigned.
const sampler_type_row SAMPLER_TYPES[] = {
    {COMMON_SAMPLER_TYPE_DRY, 'd', "dry"},
    {COMMON_SAMPLER_TYPE_TOP_K, 'k', "top_k"},
    {COMMON_SAMPLER_TYPE_TOP_P, 'p', "top_p"},
    {COMMON_SAMPLER_TYPE_MIN_P, 'm', "min_p"},
    {COMMON_SAMPLER_TYPE_TYPICAL_P, 'y', "typ_p"},
    {COMMON_SAMPLER_TYPE_TEMPERATURE, 't', "temperature"},
    {COMMON_SAMPLER_TYPE_XTC, 'x', "xtc"},
    {COMMON_SAMPLER_TYPE_INFILL, 'i', "infill"},
    {COMMON_SAMPLER_TYPE_PENALTIES, 'e', "penalties"},
    {COMMON_SAMPLER_TYPE_TOP_N_SIGMA, 's', "top_n_sigma"},
    {COMMON_SAMPLER_TYPE_ADAPTIVE_P, 'a', "adaptive_p"},
};

// Canonical names, their "-" and "_"-less spellings, and three aliases.
const std::map<std::string, int32_t>& sampler_names() {
    // Built once, on the first call, and only read afterwards.
    static const std::map<std::string, int32_t> names = [] {
        std::map<std::string, int32_t> m;
        for (const sampler_type_row& r : SAMPLER_TYPES) {
            const std::string name = r.name;
            m[name] = r.type;
            // A name without an underscore has no other spelling. From "top_n_sigma" come
            // "top-n-sigma" and "topnsigma".
            if (name.find('_') == std::string::npos) continue;
            std::string dashed = name, joined;
            for (char& c : dashed) c = c == '_' ? '-' : c;
            for (char c : name) if (c != '_') joined += c;
            m[dashed] = r.type;
            m[joined] = r.type;
        }
        m["nucleus"] = COMMON_SAMPLER_TYPE_TOP_P;
        m["temp"] = COMMON_SAMPLER_TYPE_TEMPERATURE;
        m["typ"] = COMMON_SAMPLER_TYPE_TYPICAL_P;
        return m;
    }();
    return names;
}

}  // namespace

char common_sampler_type_to_chr(int32_t type) {
    for (const sampler_type_row& r : SAMPLER_TYPES) if (r.type == type) return r.chr;
    return '?';
}

std::string common_sampler_type_to_str(int32_t type) {
    for (const sampler_type_row& r : SAMPLER_TYPES) if (r.type == type) return r.name;
    return "";
}

// Order and repeats are kept, since the result becomes the order of the chain: "kpt" gives top_k,
// top_p, temperature. An unknown letter is logged and dropped, and the rest still count.
std::vector<int32_t> common_sampler_types_from_chars(const std::string& chars) {
    std::vector<int32_t> out;
    for (char c : chars) {
        bool found = false;
        for (const sampler_type_row& r : SAMPLER_TYPES) {
            if (r.chr == c) {
                out.push_back(r.type);
                found = true;
                break;
            }
        }
        if (!found) {
            common_log_msg(2, OVRA_LOG_LEVEL_WARN, "%s: unable to match sampler by char '%c'\n",
                           "common_sampler_types_from_chars", c);
        }
    }
    return out;
}

std::vector<int32_t> common_sampler_types_from_names(const std::vector<std::string>& names) {
    std::vector<int32_t> out;
    const std::map<std::string, int32_t>& table = sampler_names();
    // Taken by value so that it can be lowered in place: "Top-K" becomes "top-k" and is found. A
    // warning therefore shows the lowered name. The cast to unsigned char is needed because
    // tolower is undefined for other negative values.
    for (std::string name : names) {
        for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
        auto it = table.find(name);
        if (it != table.end()) {
            out.push_back(it->second);
        } else {
            common_log_msg(2, OVRA_LOG_LEVEL_WARN, "%s: unable to match sampler by name '%s'\n",
                           "common_sampler_types_from_names", name.c_str());
        }
    }
    return out;
}

// ---- the sampler wrapper ----

struct common_sampler {
    // The settings as init left them, including a backend sampling flag it may have turned off.
    common_params_sampling params;
    // These three samplers are owned here and freed by the destructor, so the struct is handled by
    // pointer: a copy would free them twice.
    murel_sampler* grmr = nullptr;
    murel_sampler* rbudget = nullptr;
    murel_sampler* chain = nullptr;
    ring_buffer<murel_token> prev;
    // Storage behind cur_p, which points into it. Whenever this vector is refilled, cur_p must be
    // set again.
    std::vector<murel_token_data> cur;
    murel_token_data_array cur_p = {nullptr, 0, -1, false};

    explicit common_sampler(size_t n_prev) : prev(n_prev) {}
    ~common_sampler() {
        murel_sampler_free(grmr);
        murel_sampler_free(rbudget);
        murel_sampler_free(chain);
    }
};

namespace {

const char* const FN_INIT = "common_sampler_init";

// Owns samplers created before the chain takes them.
struct sampler_list {
    std::vector<murel_sampler*> items;
    // Entries already handed to the chain have been set to null, so what is freed here is only
    // what an exception left behind.
    ~sampler_list() {
        for (murel_sampler* s : items) murel_sampler_free(s);
    }
};

// Feeds a token to the grammar through its own accept, so that the grammar's
// error (a token no parse stack takes, an id outside the vocabulary) reaches
// the caller with its message: murel_sampler_accept, the C entry, only logs it.
void grammar_accept(murel_sampler* grmr, murel_token token) {
    if (grmr && grmr->iface && grmr->iface->accept) grmr->iface->accept(grmr, token);
}

// Tells whether the grammar takes part at the current token. A grammar that is not lazy always
// does. A lazy one is left out while a reasoning section is open, so trigger text inside the
// reasoning never reaches it; without a budget sampler there is no section to track and it always
// takes part.
bool grammar_gate(const common_sampler& g) {
    if (!g.grmr) return false;
    if (!g.rbudget || !g.params.grammar_lazy) return true;
    const common_reasoning_budget_state st = common_reasoning_budget_get_state(g.rbudget);
    return st != REASONING_BUDGET_COUNTING && st != REASONING_BUDGET_FORCING && st != REASONING_BUDGET_WAITING_UTF8;
}

}  // namespace

common_sampler* common_sampler_init(const murel_model* model, common_params_sampling& params) {
    // The reciprocal is tested as well: 1e-39 is finite and positive, but 1 divided by it
    // overflows a float to infinity.
    if (!std::isfinite(params.penalty_repeat) || !(params.penalty_repeat > 0.0f) ||
        !std::isfinite(1.0f / params.penalty_repeat)) {
        throw std::invalid_argument("penalty_repeat must be finite and greater than 0");
    }
    if (!std::isfinite(params.penalty_freq)) throw std::invalid_argument("penalty_freq must be finite");
    if (!std::isfinite(params.penalty_present)) throw std::invalid_argument("penalty_present must be finite");

    const murel_vocab* vocab = murel_model_get_vocab(model);
    const std::string& gtext = params.grammar.grammar;
    if (!gtext.empty()) {
        for (const common_logit_bias& b : params.logit_bias) {
            // A finished grammar needs an end token to stop on. Only a bias of minus infinity is
            // refused; a large finite one passes.
            if (std::isinf(b.bias) && b.bias < 0 && murel_vocab_is_eog(vocab, b.token)) {
                throw std::invalid_argument("EOG tokens cannot be banned when a grammar is set");
            }
        }
    }

    // Held by a unique_ptr so that the throws below free whatever samplers already exist. The
    // history holds at least 32 tokens even when fewer are asked for.
    std::unique_ptr<common_sampler> g(new common_sampler(size_t(std::max(32, params.n_prev))));
    murel_sampler_chain_params cparams = murel_sampler_chain_default_params();
    cparams.no_perf = params.no_perf;
    g->chain = murel_sampler_chain_init(cparams);

    // A shorter text is compared as it is and cannot match, so no length check is needed.
    if (gtext.compare(0, 11, "%llguidance") == 0) {
        throw std::runtime_error("failed to parse grammar: llguidance is not enabled");
    }
    std::vector<std::string> patterns;
    std::vector<murel_token> trigger_tokens;
    // The triggers are sorted into token ids and regex patterns, but they are used only when the
    // grammar is lazy. An unknown type throws even without a grammar.
    for (const common_grammar_trigger& t : params.grammar_triggers) {
        switch (t.type) {
            case COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN: trigger_tokens.push_back(t.token); break;
            // Escaped so that characters with a meaning in regexes, such as "(" or ".", match
            // literally.
            case COMMON_GRAMMAR_TRIGGER_TYPE_WORD: patterns.push_back(regex_escape(t.value)); break;
            case COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN: patterns.push_back(t.value); break;
            case COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL: {
                std::string p = t.value;
                // Anchors the pattern at both ends without doubling an anchor it has: "abc"
                // becomes "^abc$", "^abc" gains only the "$", and an empty value becomes "^$".
                if (p.empty() || p.front() != '^') p = "^" + p;
                if (p.size() < 2 || p.back() != '$') p += "$";
                patterns.push_back(p);
                break;
            }
            default: throw std::runtime_error("unknown grammar trigger type: " + std::to_string(t.type));
        }
    }
    if (!gtext.empty()) {
        if (params.grammar_lazy) {
            // The pointers refer to the strings in patterns, which must not change until the call
            // below returns.
            std::vector<const char*> cpatterns;
            for (const std::string& p : patterns) cpatterns.push_back(p.c_str());
            g->grmr = murel_sampler_init_grammar_lazy_patterns(vocab, gtext.c_str(), "root", cpatterns.data(),
                                                               cpatterns.size(), trigger_tokens.data(),
                                                               trigger_tokens.size());
        } else {
            g->grmr = murel_sampler_init_grammar(vocab, gtext.c_str(), "root");
        }
        if (!g->grmr) throw std::runtime_error("failed to parse grammar");
    }

    std::vector<murel_token> prefill;
    if (!params.prefill.empty()) {
        const std::vector<murel_token> toks = common_tokenize(vocab, params.prefill, false, true);
        for (size_t i = 0; i < toks.size(); i++) {
            const std::string piece = common_token_to_piece(vocab, toks[i], true);
            const bool ws = !piece.empty() && isspace(static_cast<unsigned char>(piece[0]));
            const bool prompt_ws = isspace(static_cast<unsigned char>(params.prefill[0]));
            // A tokenizer can put a space in front of the text. When the first piece starts with
            // whitespace and the prefill does not, that token is dropped so that the samplers do
            // not see a space that is not in the text.
            if (i == 0 && ws && !prompt_ws) continue;
            prefill.push_back(toks[i]);
            common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s: prefill token: %d = %s\n", FN_INIT, toks[i], piece.c_str());
        }
    }
    // A lazy grammar is not fed the prefill, nor is one of another type. For the rest, the prefill
    // counts as the start of the output, so the grammar must already stand behind it when the
    // first token is sampled.
    if (g->grmr && !params.grammar_lazy && (params.grammar.type == 2 || params.grammar.type == 3)) {
        try {
            for (murel_token t : prefill) {
                grammar_accept(g->grmr, t);
                common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s: grammar accepted prefill token (%d)\n", FN_INIT, t);
            }
        } catch (const std::exception& e) {
            // The log gets the whole grammar and prefill, while the caller gets just the grammar's
            // own message.
            common_log_msg(1, OVRA_LOG_LEVEL_ERROR,
                           "%s: error initializing grammar sampler for grammar:\n%s\n\nGeneration prompt:\n'%s'\n",
                           FN_INIT, gtext.c_str(), params.prefill.c_str());
            throw std::runtime_error(e.what());
        }
    }

    // Both tags are required. A lazy grammar needs this sampler even without a limit, because
    // grammar_gate asks it whether a section is open.
    if (!params.reasoning_start_tokens.empty() && !params.reasoning_end_tokens.empty() &&
        (params.grammar_lazy || params.reasoning_budget >= 0 || params.reasoning_budget_always)) {
        // A negative budget becomes INT32_MAX, which in practice tracks the section without ending
        // it.
        g->rbudget = common_reasoning_budget_init(
            vocab, {params.reasoning_start_tokens}, {params.reasoning_end_tokens}, params.reasoning_forced_tokens,
            params.reasoning_budget < 0 ? INT32_MAX : params.reasoning_budget, REASONING_BUDGET_IDLE);
        // A prefill that already contains the start tag leaves the sampler inside the section, so
        // the first generated token is counted, or forced when the budget is 0.
        for (murel_token t : prefill) {
            murel_sampler_accept(g->rbudget, t);
            common_log_msg(5, OVRA_LOG_LEVEL_DEBUG, "%s: reasoning-budget accepted prefill token (%d)\n", FN_INIT, t);
        }
    }

    // Collects the chain's members in the order they will run. Besides the listed samplers there
    // are at most three: the bias, and either one final picker or the temperature and mirostat
    // pair.
    sampler_list members;
    // Room for every member up front: a push that could fail would lose the sampler just made.
    members.items.reserve(params.samplers.size() + 3);
    std::vector<murel_logit_bias> biases;
    for (const common_logit_bias& b : params.logit_bias) biases.push_back({b.token, b.bias});
    int32_t n_suppress = 0;
    const murel_token* suppress = murel_vocab_get_suppress_tokens(vocab, &n_suppress);
    // The vocabulary's suppressed tokens are banned through the same bias sampler, so it exists
    // even when the request sets no bias. It comes first, ahead of the samplers that cut the
    // candidate list.
    for (int32_t i = 0; i < n_suppress; i++) biases.push_back({suppress[i], -INFINITY});
    const int32_t n_vocab = murel_vocab_n_tokens(vocab);
    if (!biases.empty()) {
        members.items.push_back(murel_sampler_init_logit_bias(n_vocab, int32_t(biases.size()), biases.data()));
    }

    const uint32_t seed = params.seed;
    if (params.mirostat == 0) {
        // Adaptive-p picks the token itself, so wherever it stands in the list it is only noted
        // here and added last, in place of the usual final picker.
        bool adaptive = false;
        std::vector<const char*> breakers;
        for (const std::string& s : params.dry_sequence_breakers) breakers.push_back(s.c_str());
        for (int32_t type : params.samplers) {
            murel_sampler* s = nullptr;
            switch (type) {
                case COMMON_SAMPLER_TYPE_DRY:
                    s = murel_sampler_init_dry(vocab, params.dry_multiplier, params.dry_base, params.dry_allowed_length,
                                               params.dry_penalty_last_n, breakers.data(), breakers.size());
                    // Its error is logged; a chain without the sampler asked for would sample otherwise.
                    if (!s) throw std::runtime_error("cannot make the DRY sampler");
                    break;
                case COMMON_SAMPLER_TYPE_TOP_K: s = murel_sampler_init_top_k(params.top_k); break;
                case COMMON_SAMPLER_TYPE_TOP_P: s = murel_sampler_init_top_p(params.top_p, size_t(params.min_keep)); break;
                case COMMON_SAMPLER_TYPE_MIN_P: s = murel_sampler_init_min_p(params.min_p, size_t(params.min_keep)); break;
                case COMMON_SAMPLER_TYPE_TYPICAL_P:
                    s = murel_sampler_init_typical(params.typ_p, size_t(params.min_keep));
                    break;
                case COMMON_SAMPLER_TYPE_TEMPERATURE:
                    s = murel_sampler_init_temp_ext(params.temp, params.dynatemp_range, params.dynatemp_exponent);
                    break;
                case COMMON_SAMPLER_TYPE_XTC:
                    s = murel_sampler_init_xtc(params.xtc_probability, params.xtc_threshold, size_t(params.min_keep),
                                               seed);
                    break;
                case COMMON_SAMPLER_TYPE_INFILL: s = murel_sampler_init_infill(vocab); break;
                case COMMON_SAMPLER_TYPE_PENALTIES:
                    s = murel_sampler_init_penalties(n_vocab, params.penalty_last_n, params.penalty_repeat,
                                                     params.penalty_freq, params.penalty_present);
                    break;
                case COMMON_SAMPLER_TYPE_TOP_N_SIGMA: s = murel_sampler_init_top_n_sigma(params.top_n_sigma); break;
                case COMMON_SAMPLER_TYPE_ADAPTIVE_P: adaptive = true; break;
                default: OVRA_ABORT("unknown sampler type %d", int(type));
            }
            // Null for adaptive-p, which has no member at this point.
            if (s) members.items.push_back(s);
        }
        const std::vector<int32_t>& list = params.samplers;
        // When the last listed sampler already settles the choice, greedy replaces the random
        // draw. With top_k then temperature and temp 0 the end is greedy; with temperature then
        // top_p it is dist, because the last entry is neither temperature nor top_k. A request for
        // probabilities also keeps dist.
        const bool greedy_end =
            params.n_probs == 0 && !list.empty() &&
            ((list.back() == COMMON_SAMPLER_TYPE_TEMPERATURE && params.temp == 0.0f && params.dynatemp_range == 0.0f) ||
             (list.back() == COMMON_SAMPLER_TYPE_TOP_K && params.top_k == 1));
        if (adaptive) {
            members.items.push_back(murel_sampler_init_adaptive_p(params.adaptive_target, params.adaptive_decay, seed));
        } else if (greedy_end) {
            members.items.push_back(murel_sampler_init_greedy());
        } else {
            members.items.push_back(murel_sampler_init_dist(seed));
        }
    } else if (params.mirostat == 1) {
        members.items.push_back(murel_sampler_init_temp(params.temp));
        members.items.push_back(
            murel_sampler_init_mirostat(n_vocab, seed, params.mirostat_tau, params.mirostat_eta, 100));
    } else if (params.mirostat == 2) {
        members.items.push_back(murel_sampler_init_temp(params.temp));
        members.items.push_back(murel_sampler_init_mirostat_v2(seed, params.mirostat_tau, params.mirostat_eta));
    } else {
        OVRA_ABORT("unknown mirostat version %d", int(params.mirostat));
    }
    for (murel_sampler*& s : members.items) {
        murel_sampler* member = s;
        s = nullptr;  // the chain owns it from here, also when it has no room for it
        murel_sampler_chain_add(g->chain, member);
    }

    // A token picked by the backend would bypass the grammar and the budget, and
    // common_sampler_sample asserts that neither exists in that case. The flag is cleared in the
    // caller's params too, so the caller must read it after this call.
    if (params.backend_sampling && g->grmr) {
        common_log_msg(2, OVRA_LOG_LEVEL_WARN, "%s: backend sampling is not compatible with grammar, disabling\n",
                       FN_INIT);
        params.backend_sampling = false;
    }
    if (params.backend_sampling && g->rbudget) {
        common_log_msg(2, OVRA_LOG_LEVEL_WARN,
                       "%s: backend sampling is not compatible with reasoning budget, disabling\n", FN_INIT);
        params.backend_sampling = false;
    }
    // Copied last so that the stored settings include the changes above. grammar_gate reads the
    // lazy flag from this copy.
    g->params = params;
    return g.release();
}

void common_sampler_free(common_sampler* gsmpl) { delete gsmpl; }

// Loads one row from the richest source there is: probabilities chosen by the backend, then its
// logits, then the full row of the vocabulary. Without a candidate list, the position in the row
// is the token id. Values a source does not give are set to 0.
void common_sampler_set_logits(common_sampler* g, murel_context* ctx, int32_t idx) {
    g->cur.clear();
    const float* probs = murel_get_sampled_probs_ith(ctx, idx);
    const float* slogits = murel_get_sampled_logits_ith(ctx, idx);
    const murel_token* cand = murel_get_sampled_candidates_ith(ctx, idx);
    if (probs) {
        const uint32_t n = murel_get_sampled_probs_count_ith(ctx, idx);
        for (uint32_t i = 0; i < n; i++) {
            g->cur.push_back({cand ? cand[i] : murel_token(i), slogits ? slogits[i] : 0.0f, probs[i]});
        }
    } else if (slogits) {
        const uint32_t n = murel_get_sampled_logits_count_ith(ctx, idx);
        for (uint32_t i = 0; i < n; i++) g->cur.push_back({cand ? cand[i] : murel_token(i), slogits[i], 0.0f});
    } else {
        const float* logits = murel_get_logits_ith(ctx, idx);
        // A missing row ends the process here, whereas common_sampler_row_finite reports it as
        // false.
        OVRA_ASSERT(logits != nullptr);
        const int32_t n_vocab = murel_vocab_n_tokens(murel_model_get_vocab(murel_get_model(ctx)));
        for (int32_t i = 0; i < n_vocab; i++) g->cur.push_back({i, logits[i], 0.0f});
    }
    // Set after the last push_back, since growing the vector can move its data. The selection and
    // the sorted mark of the previous row are dropped with it.
    g->cur_p = {g->cur.data(), g->cur.size(), -1, false};
}

bool common_sampler_row_finite(murel_context* ctx, int32_t idx) {
    murel_synchronize(ctx);
    // -inf is a masked token; a row needs one value the chain can rank. The
    // bit patterns are compared without branches, so that the pass over a
    // vocabulary's row vectorises: a drafter checks each row it samples.
    auto finite = [](const float* v, size_t n) {
        // A row of -inf and 1.0 passes. A row with only -inf fails because nothing is left to
        // rank, one with 1.0 and NaN fails because of the NaN, and an empty row fails too. memcpy
        // reads the bits without breaking the aliasing rules.
        uint32_t bad = 0, any = 0;
        for (size_t i = 0; i < n; i++) {
            uint32_t u;
            std::memcpy(&u, v + i, sizeof(u));
            bad |= uint32_t((u & 0x7fffffffu) > 0x7f800000u) | uint32_t(u == 0x7f800000u);  // NaN, +inf
            any |= uint32_t(u != 0xff800000u);                                              // not -inf
        }
        return any != 0 && bad == 0;
    };
    const float* probs = murel_get_sampled_probs_ith(ctx, idx);
    const float* slogits = murel_get_sampled_logits_ith(ctx, idx);
    if (probs) {
        const size_t n = murel_get_sampled_probs_count_ith(ctx, idx);
        // The logits are checked over the count of the probabilities, the same range that
        // common_sampler_set_logits copies.
        return finite(probs, n) && (!slogits || finite(slogits, n));
    }
    if (slogits) return finite(slogits, murel_get_sampled_logits_count_ith(ctx, idx));
    const float* logits = murel_get_logits_ith(ctx, idx);
    return logits && finite(logits, size_t(murel_vocab_n_tokens(murel_model_get_vocab(murel_get_model(ctx)))));
}

// Greedy and dist pick no masked candidate, so a row the grammar rules out
// whole (a dead end of the request's grammar, or a grammar that failed) ends
// with no token: a failed sample, not the end of the process.
static murel_token no_selection() {
    common_log_msg(1, OVRA_LOG_LEVEL_ERROR,
                   "%s: no token left to sample: the grammar or the samplers ruled out every candidate\n",
                   "common_sampler_sample");
    return MUREL_TOKEN_NULL;
}

// With grammar_first the grammar filters the whole row before the chain. Otherwise the chain picks
// first and the grammar judges that one token, which is cheaper as long as it agrees; a refusal
// costs a second full pass.
murel_token common_sampler_sample(common_sampler* g, murel_context* ctx, int32_t idx, bool grammar_first) {
    murel_synchronize(ctx);
    common_sampler_set_logits(g, ctx, idx);
    const murel_token t = murel_get_sampled_token_ith(ctx, idx);
    if (t != -1) {
        common_log_msg(5, OVRA_LOG_LEVEL_DEBUG,
                       "%s: Backend sampler selected token: '%d'. Will not run any CPU samplers\n",
                       "common_sampler_sample", t);
        OVRA_ASSERT(!g->grmr && "using grammar in combination with backend sampling is not supported");
        OVRA_ASSERT(!g->rbudget && "using reasoning budget in combination with backend sampling is not supported");
        // Finds the token's position so that common_sampler_get_candidates can report the
        // selection. If the token is not among the candidates, selected stays -1 and the token is
        // still returned.
        for (size_t i = 0; i < g->cur_p.size; i++) {
            if (g->cur_p.data[i].id == t) {
                g->cur_p.selected = int64_t(i);
                break;
            }
        }
        return t;
    }
    // Read once: nothing is accepted during sampling, so the answer holds for both passes.
    const bool use_grammar = grammar_gate(*g);
    // Runs before the chain so that, while the end sequence is forced, the chain has only the
    // forced token to choose.
    if (g->rbudget) murel_sampler_apply(g->rbudget, &g->cur_p);
    if (grammar_first && use_grammar) murel_sampler_apply(g->grmr, &g->cur_p);
    murel_sampler_apply(g->chain, &g->cur_p);
    if (g->cur_p.selected < 0) return no_selection();
    const murel_token id = g->cur_p.data[g->cur_p.selected].id;
    if (grammar_first || !use_grammar) return id;

    // The grammar sees a row of one candidate with a finite logit. If the logit is no longer
    // finite afterwards, the token was refused.
    murel_token_data single = {id, 1.0f, 0.0f};
    murel_token_data_array one = {&single, 1, -1, false};
    murel_sampler_apply(g->grmr, &one);
    if (std::isfinite(single.logit)) return id;

    // The grammar rejects the chain's choice: filter the whole row first.
    common_sampler_set_logits(g, ctx, idx);
    // The reload brought back the raw logits, so the budget's mask must be applied again before
    // the grammar and the chain.
    if (g->rbudget) murel_sampler_apply(g->rbudget, &g->cur_p);
    murel_sampler_apply(g->grmr, &g->cur_p);
    murel_sampler_apply(g->chain, &g->cur_p);
    if (g->cur_p.selected < 0) return no_selection();
    return g->cur_p.data[g->cur_p.selected].id;
}

void common_sampler_accept(common_sampler* g, murel_token token, bool accept_grammar) {
    if (!g) return;
    // Asked before the budget sees the token, because this token may open or close a section. The
    // token that completes a start tag still goes to a lazy grammar; the one that completes an end
    // tag arrives through the replay below.
    const bool grammar_accepts = accept_grammar && grammar_gate(*g);
    // Without accept_grammar neither the budget nor the grammar moves; the token goes only to the
    // chain and the history.
    if (g->rbudget && accept_grammar) {
        murel_sampler_accept(g->rbudget, token);
        if (g->grmr && !grammar_accepts && common_reasoning_budget_get_state(g->rbudget) == REASONING_BUDGET_DONE) {
            // The section just closed: the lazy grammar sees the end tag it missed.
            if (const std::vector<murel_token>* end = common_reasoning_budget_matched_end(g->rbudget)) {
                // For an end tag of 7, 8 the gate is closed at both tokens. When 8 completes the
                // tag, the grammar gets 7 and 8 in order. A section closed by a forced sequence
                // without an end tag replays nothing.
                for (murel_token t : *end) grammar_accept(g->grmr, t);
            }
        }
    }
    // Uses the answer from before the budget moved; asking again would feed the closing token a
    // second time.
    if (grammar_accepts) grammar_accept(g->grmr, token);
    murel_sampler_accept(g->chain, token);
    g->prev.push_back(token);
}

void common_sampler_reset(common_sampler* g) {
    if (!g) return;
    // Only the history and the chain start over; the grammar and the budget keep their state.
    g->prev.clear();
    murel_sampler_reset(g->chain);
}

murel_token_data_array* common_sampler_get_candidates(common_sampler* g, bool do_sort) {
    if (do_sort && !g->cur_p.sorted) {
        // The selection is an index, so its token id is saved before the sort moves the entries.
        // With ids 5 and 9 at probabilities 0.2 and 0.8 and index 0 selected, the order becomes 9,
        // 5 and the index 1.
        const murel_token sel = g->cur_p.selected >= 0 ? g->cur_p.data[g->cur_p.selected].id : -1;
        // A stable sort keeps candidates of equal probability in their earlier order.
        std::stable_sort(g->cur_p.data, g->cur_p.data + g->cur_p.size,
                         [](const murel_token_data& a, const murel_token_data& b) { return a.p > b.p; });
        if (sel >= 0) {
            for (size_t i = 0; i < g->cur_p.size; i++) {
                if (g->cur_p.data[i].id == sel) {
                    g->cur_p.selected = int64_t(i);
                    break;
                }
            }
        }
        g->cur_p.sorted = true;
    }
    // Points into the sampler itself, so the next sampled row overwrites what the caller sees.
    return &g->cur_p;
}

// Gives the chain alone, without the grammar and the budget. It still belongs to the wrapper and
// must not be freed by the caller.
murel_sampler* common_sampler_get(const common_sampler* g) { return g ? g->chain : nullptr; }

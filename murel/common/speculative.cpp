// The drafting state and its calls, the drafter type names, the synthetic
// acceptance rates, and the draft model's parameters, loading and vocabulary check.
#include "speculative.h"

#include "common-init.h"
#include "okto.h"
#include "speculative-impl.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Indexed by type number, so the order must match the COMMON_SPECULATIVE_TYPE values and the
// numeric cases used below. Entry 4 is draft-dflash, entry 8 ngram-simple. A new name also needs
// k_n_types raised.
const char* const k_type_names[] = {
    "none",          "draft-simple",  "draft-eagle3",   "draft-mtp",   "draft-dflash",
    "draft-dspark",  "draft-dflash2", "draft-lilicorr", "ngram-simple", "ngram-map-k",
    "ngram-map-k4v", "ngram-mod",     "ngram-cache",
};
constexpr int32_t k_n_types = 13;

std::string format(const char* fmt, ...) OVRA_ATTRIBUTE_FORMAT(1, 2);
// Output beyond 511 characters is cut off, which suits the short messages and numbers it is used
// for.
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// Types 4 to 7, draft-dflash to draft-lilicorr, share one drafter constructor and exclude one
// another.
bool is_block_type(int32_t t) { return t >= 4 && t <= 7; }

}  // namespace

// One dparams entry and one last_impl entry per sequence, both sized once in init. The impls stand
// in the order they are tried. last_impl holds plain pointers into impls, null until a drafter has
// produced a draft for that sequence.
struct common_speculative {
    std::vector<common_speculative_seq_params> dparams;
    std::vector<std::unique_ptr<common_speculative_impl>> impls;
    std::vector<common_speculative_impl*> last_impl;
};

// ---- types ----

std::string common_speculative_type_to_str(int32_t type) {
    return type >= 0 && type < k_n_types ? k_type_names[type] : "unknown";
}

std::string common_speculative_types_to_str(const std::vector<int32_t>& types) {
    std::string out;
    for (size_t i = 0; i < types.size(); ++i) out += (i ? "," : "") + common_speculative_type_to_str(types[i]);
    return out;
}

const std::string& common_speculative_all_types_str() {
    static const std::string all = [] {
        std::vector<int32_t> ids;
        for (int32_t t = 0; t < k_n_types; ++t) ids.push_back(t);
        return common_speculative_types_to_str(ids);
    }();
    return all;
}

// Maps names to type numbers in the order given, keeping duplicates. An unknown name throws. A
// "none" ends the scan at once and discards what came before it, so names after it aren't checked.
std::vector<int32_t> common_speculative_types_from_names(const std::vector<std::string>& names) {
    std::vector<int32_t> out;
    for (const std::string& name : names) {
        int32_t id = -1;
        for (int32_t t = 0; t < k_n_types; ++t) {
            if (name == k_type_names[t]) id = t;
        }
        if (id < 0) throw std::invalid_argument("unknown speculative type: " + name);
        if (id == COMMON_SPECULATIVE_TYPE_NONE) return {COMMON_SPECULATIVE_TYPE_NONE};
        out.push_back(id);
    }
    return out;
}

// Guesses the drafter from a model file's metadata. An empty list means nothing was recognised,
// whether the file couldn't be opened, lacks the keys or holds an ordinary model.
std::vector<int32_t> common_speculative_types_from_okto(const std::string& path) {
    const char* fn = "common_speculative_types_from_okto";
    okto_init_params ip = {true, nullptr};
    okto_context* f = okto_init_from_file(path.c_str(), ip);
    if (!f) return {};
    // Frees the file context on every return below.
    std::unique_ptr<okto_context, void (*)(okto_context*)> guard(f, okto_free);
    const int64_t ka = okto_find_key(f, "general.architecture");
    // The type is checked before the string is read, for the same reason as with the block count
    // further down.
    if (ka < 0 || okto_get_kv_type(f, ka) != OKTO_TYPE_STRING) return {};
    const std::string arch = okto_get_val_str(f, ka);
    if (arch == "dflash") {
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "auto-detected speculative type '%s' from the draft model metadata\n",
                 "draft-dflash");
        // The general type is enough for the whole family, because init reads the actual variant
        // from the loaded model.
        return {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH};
    }
    // A file without a usable block count names no drafter; the typed getter would abort on it.
    const std::string key = arch + ".block_count";
    const int64_t kb = okto_find_key(f, key.c_str());
    if (kb < 0 || okto_get_kv_type(f, kb) != OKTO_TYPE_UINT32) {
        SPEC_LOG(1, OVRA_LOG_LEVEL_ERROR, fn, "%s: no 32-bit unsigned value of '%s'\n", path.c_str(), key.c_str());
        return {};
    }
    const uint32_t n = okto_get_val_u32(f, kb);
    // With no blocks, n - 1 would wrap around to the largest uint32_t.
    if (n == 0) return {};
    // The tensor is looked for in the last block: a count of 33 gives
    // "blk.32.nextn.eh_proj.weight". Its presence marks a model with a multi-token-prediction
    // head.
    const std::string tensor = "blk." + std::to_string(n - 1) + ".nextn.eh_proj.weight";
    if (okto_find_tensor(f, tensor.c_str()) >= 0) return {COMMON_SPECULATIVE_TYPE_DRAFT_MTP};
    return {};
}

std::string common_speculative_device_names(const std::vector<ovra_backend_dev_t>& devices) {
    std::string out;
    for (ovra_backend_dev_t d : devices) {
        // Null entries can occur in a device list and have no name; a list with nothing else reads
        // as "default".
        if (!d) continue;
        out += (out.empty() ? "" : ", ") + std::string(ovra_backend_dev_name(d));
    }
    return out.empty() ? "default" : out;
}

// Returns n rates, where entry i is the chance that at least i + 1 drafted tokens are accepted, or
// an empty list when the feature is off. They come either from the explicit list, which is
// checked, or from a wanted mean length, for which a constant per-token chance c is solved. Bad
// settings throw std::invalid_argument.
std::vector<double> common_speculative_synth_rates(const common_params_speculative& params, int32_t n) {
    const double L = params.synth_len;
    const std::vector<double>& R = params.synth_rates;
    // A length of -1 means unset. Written as a negated equality so that NaN goes on to the finite
    // check and is rejected there.
    const bool len_set = !(L == -1.0);  // NaN counts as set
    if (len_set && !R.empty()) throw std::invalid_argument("synthetic acceptance length and rates are mutually exclusive");
    if (!len_set && R.empty()) return {};
    if (n <= 0) throw std::invalid_argument("synthetic acceptance requires at least one speculative token");
    if (R.empty()) {
        // The mean length includes one token that doesn't depend on the draft, so it runs from 1,
        // nothing accepted, to n + 1, everything accepted.
        if (!std::isfinite(L) || L < 1.0 || L > double(n) + 1.0) {
            throw std::invalid_argument(format("synthetic acceptance length must be finite and within [1, %.0f]",
                                               double(n) + 1.0));
        }
        // Computes c + c^2 + ... + c^n, the expected number of accepted draft tokens. It grows
        // with c from 0 to n over [0, 1], which is what makes the bisection valid.
        auto sum = [n](double c) {
            double s = 0.0, p = 1.0;
            for (int32_t k = 0; k < n; ++k) s += (p *= c);
            return s;
        };
        double c;
        // Both ends are set exactly, since halving would only come close to 0 or 1.
        if (L == double(n) + 1.0) {
            c = 1.0;
        } else if (L == 1.0) {
            c = 0.0;
        } else {
            double lo = 0.0, hi = 1.0;
            // Each round halves the interval, leaving a width of 2^-32. For n = 2 and L = 1.75 the
            // target sum is 0.75, so c settles at 0.5 and the rates become 0.5 and 0.25.
            for (int r = 0; r < 32; ++r) {
                c = (lo + hi) / 2.0;
                if (sum(c) < L - 1.0) lo = c;
                else hi = c;
            }
            c = (lo + hi) / 2.0;
        }
        std::vector<double> out(static_cast<size_t>(n));
        double p = 1.0;
        for (auto& v : out) v = (p *= c);
        return out;
    }
    if (R.size() != size_t(n)) {
        throw std::invalid_argument(format("synthetic acceptance rates must contain %d values, got %zu", n, R.size()));
    }
    for (size_t i = 0; i < R.size(); ++i) {
        if (!std::isfinite(R[i]) || R[i] < 0.0 || R[i] > 1.0) {
            throw std::invalid_argument("synthetic acceptance rates must be finite and within [0, 1]");
        }
        // Accepting i + 1 tokens requires accepting the first i, so a later rate can't exceed an
        // earlier one. Equal neighbours are allowed.
        if (i > 0 && R[i] > R[i - 1]) {
            throw std::invalid_argument("synthetic acceptance rates must be monotonically non-increasing");
        }
    }
    return R;
}

// ---- the drafting state ----

common_speculative* common_speculative_init(const common_params_speculative& params, uint32_t n_seq) {
    const char* fn = "common_speculative_init";
    // A bit set drops duplicate types and ignores the order of the request. The range check also
    // keeps the shift count valid.
    uint32_t mask = 0;
    for (int32_t t : params.types) {
        if (t >= 0 && t < 32) mask |= 1u << uint32_t(t);
    }
    int n_block = 0;
    for (int32_t t = 4; t <= 7; ++t) n_block += (mask >> t) & 1;
    if (n_block > 1) throw std::runtime_error("draft-dflash, draft-dflash2, draft-dspark and draft-lilicorr cannot be combined");

    std::vector<int32_t> order;
    // This order is the priority: a sequence goes to the first drafter that produces something, so
    // the token-history drafters come before those that run a draft model.
    for (int32_t t : {8, 9, 10, 11, 12, 1}) {
        if (mask & (1u << t)) order.push_back(t);
    }
    // These types are left out silently without a draft context, whereas draft-simple above is
    // kept and its constructor throws.
    for (int32_t t : {2, 3, 4, 5, 6, 7}) {
        if ((mask & (1u << t)) && params.draft.ctx_dft) order.push_back(t);
    }

    std::vector<std::unique_ptr<common_speculative_impl>> impls;
    for (int32_t t : order) {
        const common_params_speculative copy = params;
        if (is_block_type(t)) {
            const murel_model* dm = murel_get_model(params.draft.ctx_dft);
            const int32_t kind = murel_model_draft_kind(dm);
            // Translates the model's draft kind to a type number; the middle two are crossed, so
            // kind 1 is type 6 and kind 2 is type 5. The range check below guards the index.
            static const int32_t kind_type[] = {4, 6, 5, 7};
            if (kind < 0 || kind > 3) {
                throw std::runtime_error(format("--spec-type %s requires a DFlash draft model",
                                                common_speculative_type_to_str(t).c_str()));
            }
            const int32_t variant = kind_type[kind];
            // Plain draft-dflash accepts whichever variant the model is. A specific type must
            // match: asking for type 5 with a model of kind 1 throws and names draft-dflash2.
            if (t != COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH && t != variant) {
                throw std::runtime_error(format("--spec-type %s does not match the draft model: use %s",
                                                common_speculative_type_to_str(t).c_str(),
                                                common_speculative_type_to_str(variant).c_str()));
            }
            impls.push_back(common_speculative_make_block_drafter(copy, n_seq, variant));
        } else if (t == COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE) {
            impls.push_back(common_speculative_make_model_drafter(copy, n_seq));
        } else if (t == COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3) {
            impls.push_back(common_speculative_make_eagle3_drafter(copy, n_seq));
        } else if (t == COMMON_SPECULATIVE_TYPE_DRAFT_MTP) {
            impls.push_back(common_speculative_make_mtp_drafter(copy, n_seq));
        } else {
            impls.push_back(common_speculative_make_history_drafter(copy, n_seq, t));
        }
    }
    if (impls.empty()) {
        SPEC_LOG(4, OVRA_LOG_LEVEL_INFO, fn, "%s", "no implementations specified for speculative decoding\n");
        // Null is a valid state meaning no speculation. Free, begin, process, draft and the impls
        // getter accept it, while the parameter getter and accept assert against it.
        return nullptr;
    }
    if (params.draft.probabilistic && params.draft.p_min > 0.0f) {
        bool stops = false;
        // Type 5 and the token-history types 8 to 12 don't trigger the warning; one drafter of
        // another type is enough to do so.
        for (const auto& d : impls) stops |= !(d->type == 5 || (d->type >= 8 && d->type <= 12));
        if (stops) {
            common_log_msg(2, OVRA_LOG_LEVEL_WARN,
                           "%s: --spec-draft-p-min %.2f stops sampled drafts early, consider setting it to 0 with "
                           "--spec-draft-sampling probabilistic\n",
                           fn, double(params.draft.p_min));
        }
    }

    // Held by a unique_ptr until the end because the rate check below can throw, which would
    // otherwise leak the drafters.
    std::unique_ptr<common_speculative> spec(new common_speculative());
    spec->dparams.resize(n_seq);
    spec->impls = std::move(impls);
    spec->last_impl.assign(n_seq, nullptr);

    // Two draft limits: m is what the requested types are configured for, o the largest n_max
    // among the drafters actually built. The rates are sized by o; m serves only to report a
    // difference.
    int32_t m = 0, o = 0;
    for (int32_t t : params.types) {
        int32_t v = 0;
        switch (t) {
            case 8: v = params.ngram_simple.size_m; break;
            case 9: v = params.ngram_map_k.size_m; break;
            case 10: v = params.ngram_map_k4v.size_m; break;
            case 11: v = std::max(params.ngram_mod_n_max, 0); break;
            case 12: v = 8; break;
            default:
                if (t >= 1 && t <= 7) v = std::max(params.draft.n_max, 0);
        }
        m = std::max(m, v);
    }
    for (const auto& d : spec->impls) o = std::max(o, std::max(d->n_max, 0));
    const std::vector<double> rates = common_speculative_synth_rates(params, o);
    if (!rates.empty()) {
        SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, fn, "%s",
                 "synthetic speculative acceptance is enabled for benchmarking; generated output is not valid\n");
        if (m != o) {
            SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, fn,
                     "synthetic acceptance draft limit was reduced from %d to %d by the initialized speculative "
                     "implementations\n",
                     m, o);
        }
        // Starts at 1 for the token that comes without drafting, so rates of 0.5 and 0.25 give a
        // mean length of 1.75.
        double mean = 1.0;
        std::string list;
        for (size_t i = 0; i < rates.size(); ++i) {
            mean += rates[i];
            list += (i ? ", " : "") + format("%.6g", rates[i]);
        }
        SPEC_LOG(3, OVRA_LOG_LEVEL_INFO, fn, "synthetic acceptance: n_max = %zu, mean length = %.6f, rates = [%s]\n",
                 rates.size(), mean, list.c_str());
    }
    return spec.release();
}

void common_speculative_free(common_speculative* spec) {
    if (!spec) return;
    // Destroys the drafters explicitly from first to last, before the state that holds them goes.
    for (auto& d : spec->impls) d.reset();
    delete spec;
}

void common_speculative_begin(common_speculative* spec, int32_t seq_id, const std::vector<murel_token>& prompt) {
    if (!spec) return;
    for (auto& d : spec->impls) d->begin(seq_id, prompt);
}

// Shows a target batch to each drafter in turn. The first failure ends the loop, so the drafters
// after it don't see that batch.
bool common_speculative_process(common_speculative* spec, const common_batch& batch) {
    if (!spec) return true;
    for (auto& d : spec->impls) {
        if (!d->process(batch)) return false;
    }
    return true;
}

common_speculative_seq_params* common_speculative_seq_params_get(common_speculative* spec, int32_t seq_id) {
    OVRA_ASSERT(spec != nullptr);
    OVRA_ASSERT(seq_id >= 0 && size_t(seq_id) < spec->dparams.size());
    // The pointer stays good until the state is freed, as dparams isn't resized after init. The
    // caller fills the entry through it and sets `drafting` before asking for drafts.
    return &spec->dparams[size_t(seq_id)];
}

// Offers the sequences marked as drafting to the drafters in priority order. A sequence with a
// non-empty result is settled and hidden from the rest; one with an empty result is passed on. The
// loop stops once none is left.
void common_speculative_draft(common_speculative* spec) {
    if (!spec) return;
    const char* fn = "common_speculative_draft";
    bool any = false;
    for (const auto& p : spec->dparams) {
        if (!p.drafting) continue;
        // Emptiness is how a missing draft is recognised below, so leftover tokens from an earlier
        // round would be taken for a new draft.
        OVRA_ASSERT(p.result != nullptr && p.result->empty());
        any = true;
    }
    if (!any) return;
    for (auto& d : spec->impls) {
        d->draft(spec->dparams);
        d->n_call_draft++;
        bool left = false;
        for (size_t s = 0; s < spec->dparams.size(); ++s) {
            common_speculative_seq_params& p = spec->dparams[s];
            if (!p.drafting) continue;
            if (p.result->empty()) {
                left = true;
                continue;
            }
            // Cleared so that later drafters skip this sequence and can't append to its draft.
            p.drafting = false;
            // Enforces the request's own limit whatever the drafter did: with n_max 4, a draft of
            // 6 keeps its first 4 tokens. The candidate lists are cut to the same length so they
            // still pair up with the tokens.
            if (p.n_max > 0 && p.result->size() > size_t(p.n_max)) {
                SPEC_LOG(5, OVRA_LOG_LEVEL_DEBUG, fn, "truncating draft to %d tokens\n", p.n_max);
                p.result->resize(size_t(p.n_max));
                if (p.probs && !p.probs->empty() && p.probs->size() > size_t(p.n_max)) p.probs->resize(size_t(p.n_max));
            }
            SPEC_LOG(5, OVRA_LOG_LEVEL_DEBUG, fn, "called impl %s, hist size = %zu, call_count = %zu, gen = %zu\n",
                     common_speculative_type_to_str(d->type).c_str(), p.prompt ? p.prompt->size() : size_t(0),
                     size_t(d->n_call_draft), p.result->size());
            // Remembered so that accept can tell which drafter earned the result.
            spec->last_impl[s] = d.get();
        }
        if (!left) break;
    }
    // Also covers sequences nobody drafted for. The caller has to set the flag again for each
    // round.
    for (auto& p : spec->dparams) p.drafting = false;
}

// Reports how many drafted tokens the target took. The drafter recorded for the sequence is told
// first, with false as the last argument; the others get the same count with true, marking the
// draft as someone else's.
void common_speculative_accept(common_speculative* spec, int32_t seq_id, uint16_t n_accepted) {
    OVRA_ASSERT(spec != nullptr);
    OVRA_ASSERT(seq_id >= 0 && size_t(seq_id) < spec->last_impl.size());
    common_speculative_impl* d = spec->last_impl[size_t(seq_id)];
    if (!d) {
        // Without a recorded drafter there was no draft, so nothing can have been accepted.
        OVRA_ASSERT(n_accepted == 0);
        return;
    }
    d->accept(seq_id, n_accepted, false);
    for (auto& other : spec->impls) {
        if (other.get() != d) other->accept(seq_id, n_accepted, true);
    }
}

// The pointers are borrowed from the state and end with it; a null state gives an empty list.
std::vector<const common_speculative_impl*> common_speculative_impls(const common_speculative* spec) {
    std::vector<const common_speculative_impl*> out;
    if (spec) {
        for (const auto& d : spec->impls) out.push_back(d.get());
    }
    return out;
}

// ---- draft model and context ----

common_speculative_init_result::~common_speculative_init_result() {
    // The context goes first because it was created from the model and still refers to it.
    murel_context_free(context_);
    murel_model_free(model_);
}

// Derives the draft side's parameters from a copy of the target's. Model, devices, offload and
// threads change only when a separate draft model is named; the cache types, output limits and
// micro-batch size are adjusted in either case.
common_params common_speculative_make_draft_params(const common_params& params) {
    const common_params_speculative& sp = params.speculative;
    const bool named = sp.has_draft_model();
    common_params out = params;
    out.embedding = false;
    out.pooling_type = -1;
    if (named) {
        const common_params_speculative_draft& d = sp.draft;
        if (!d.devices.empty()) out.devices = d.devices;
        out.model = d.model;
        out.n_gpu_layers = d.n_gpu_layers;
        out.tensor_buft_overrides = d.tensor_buft_overrides;
        size_t n_dev = 0;
        // Counts only real devices, as the list may hold null entries. With a single one there is
        // nothing to split across, so the split mode inherited from the target is replaced.
        for (ovra_backend_dev_t dev : d.devices) n_dev += dev != nullptr;
        if (n_dev == 1) out.split_mode = MUREL_SPLIT_MODE_LAYER;
        // Both thread settings are taken together, and only when the draft has its own count;
        // otherwise the target's remain.
        if (d.cpuparams.n_threads > 0) {
            out.cpuparams.n_threads = d.cpuparams.n_threads;
            out.cpuparams_batch.n_threads = d.cpuparams_batch.n_threads;
        }
    }
    out.cache_type_k = sp.draft.cache_type_k;
    out.cache_type_v = sp.draft.cache_type_v;
    // Token-by-token drafting needs one output row per sequence in each decode.
    out.n_outputs_max = params.n_parallel;
    out.n_outputs_max_per_seq = 1;
    if (sp.draft.n_ubatch > 0) out.n_ubatch = sp.draft.n_ubatch;
    out.moe_cache_mib = 0;
    bool block = false;
    for (int32_t t : sp.types) block |= is_block_type(t);
    if (block) {
        // A block drafter needs outputs for a whole block at once, n_max + 1 rows per sequence:
        // n_max 7 with 4 parallel sequences gives 32. The clamp keeps at least one row for a
        // negative n_max.
        const int32_t dlen = std::max(sp.draft.n_max + 1, 1);
        out.n_outputs_max = dlen * params.n_parallel;
        if (sp.draft.backend_sampling) out.n_outputs_max_per_seq = dlen;
    }
    return out;
}

// Builds the draft context in one of two ways: from a named draft model, which the result then
// owns, or for MTP on top of the target model, which stays the caller's. The result itself isn't
// null, even on failure, so callers have to look at what it holds.
std::unique_ptr<common_speculative_init_result> common_speculative_init_draft(const common_params& params_dft,
                                                                              murel_model* model_tgt,
                                                                              murel_context* ctx_tgt) {
    const char* fn = "common_speculative_init_result";
    std::unique_ptr<common_speculative_init_result> res(new common_speculative_init_result());
    common_params p = params_dft;  // the model parameters point into it while loading
    const bool named = p.speculative.has_draft_model();
    const bool mtp = std::find(p.speculative.types.begin(), p.speculative.types.end(),
                               int32_t(COMMON_SPECULATIVE_TYPE_DRAFT_MTP)) != p.speculative.types.end();
    // Neither a draft model nor MTP is asked for, so the empty result is the normal outcome here
    // and not an error.
    if (!named && !mtp) return res;
    murel_model_params mparams = common_model_params_to_murel(p);
    murel_context_params cparams = common_context_params_to_murel(p);
    // Applies to a named model as well when MTP is among the types.
    if (mtp) cparams.ctx_type = 1;
    // The draft replays the target's positions, so its context is sized like the target's.
    if (ctx_tgt) cparams.n_ctx = murel_n_ctx(ctx_tgt);
    cparams.n_rs_seq = 0;
    cparams.ctx_other = ctx_tgt;
    if (named) {
        const std::string& path = p.speculative.draft.model.path;
        common_log_msg(3, OVRA_LOG_LEVEL_INFO, "%s: loading draft model '%s'\n", fn, path.c_str());
        std::vector<std::string> files = {path};
        for (const std::string& s : p.speculative.draft.model.shards) {
            // The main path comes first and shards already listed are skipped, so a shard list
            // that repeats the main file doesn't load it twice.
            if (std::find(files.begin(), files.end(), s) == files.end()) files.push_back(s);
        }
        murel_model* m = common_load_model_from_files(files, mparams);
        if (!m) {
            common_log_msg(1, OVRA_LOG_LEVEL_ERROR, "%s: failed to load draft model, '%s'\n", fn, path.c_str());
            return res;
        }
        // Stored before the context is created, so the result's destructor frees the model even if
        // that fails.
        res->model_ = m;
        res->context_ = murel_init_from_model(m, cparams);
        if (!res->context_) {
            common_log_msg(1, OVRA_LOG_LEVEL_ERROR, "%s: failed to create the draft context for '%s'\n", fn,
                           path.c_str());
        }
        return res;
    }
    common_log_msg(3, OVRA_LOG_LEVEL_INFO, "%s: creating MTP draft context against the target model '%s'\n", fn,
                   p.model.path.c_str());
    // model_ isn't set on this path, because the destructor would free the target model along with
    // the draft context.
    res->context_ = model_tgt ? murel_init_from_model(model_tgt, cparams) : nullptr;
    if (!res->context_) {
        common_log_msg(1, OVRA_LOG_LEVEL_ERROR, "%s: failed to create MTP context\n", fn);
        res.reset(new common_speculative_init_result());
    }
    return res;
}

// Decides whether token ids mean the same in both models, since drafted ids are handed over
// without translation. The cheap checks on type, special tokens and size come before the
// comparison of token texts, and the first difference returns false.
bool common_speculative_are_compatible(const murel_model* model_tgt, const murel_model* model_dft) {
    const char* fn = "common_speculative_are_compatible";
    const murel_vocab* vt = murel_model_get_vocab(model_tgt);
    const murel_vocab* vd = murel_model_get_vocab(model_dft);
    const int32_t type_tgt = murel_vocab_type(vt), type_dft = murel_vocab_type(vd);
    SPEC_LOG(5, OVRA_LOG_LEVEL_DEBUG, fn, "vocab_type tgt: %d\n", type_tgt);
    SPEC_LOG(5, OVRA_LOG_LEVEL_DEBUG, fn, "vocab_type dft: %d\n", type_dft);
    if (type_tgt != type_dft) {
        SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, fn,
                 "draft model vocab type must match target model to use speculation but vocab_type_dft = %d while "
                 "vocab_type_tgt = %d\n",
                 type_dft, type_tgt);
        return false;
    }
    const bool bos_t = murel_vocab_get_add_bos(vt), bos_d = murel_vocab_get_add_bos(vd);
    // The ids are compared only when BOS is actually added; with it off on both sides, differing
    // ids do no harm. EOS below follows the same rule.
    if (bos_t != bos_d || (bos_t && murel_vocab_bos(vt) != murel_vocab_bos(vd))) {
        SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, fn,
                 "draft model bos tokens must match target model to use speculation. add: %d - %d, id: %d - %d)\n",
                 int(bos_t), int(bos_d), murel_vocab_bos(vt), murel_vocab_bos(vd));
        return false;
    }
    const bool eos_t = murel_vocab_get_add_eos(vt), eos_d = murel_vocab_get_add_eos(vd);
    if (eos_t != eos_d || (eos_t && murel_vocab_eos(vt) != murel_vocab_eos(vd))) {
        SPEC_LOG(2, OVRA_LOG_LEVEL_WARN, fn,
                 "draft model eos tokens must match target model to use speculation. add: %d - %d, id: %d - %d)\n",
                 int(eos_t), int(eos_d), murel_vocab_eos(vt), murel_vocab_eos(vd));
        return false;
    }
    const int32_t n_tgt = murel_vocab_n_tokens(vt), n_dft = murel_vocab_n_tokens(vd);
    const int32_t diff = std::abs(n_tgt - n_dft);
    // Small size differences are tolerated: 32000 against 32064 tokens differs by 64 and passes,
    // while a difference of 129 fails.
    if (diff > 128) {
        SPEC_LOG(5, OVRA_LOG_LEVEL_DEBUG, fn,
                 "draft model vocab must closely match target model to use speculation but target vocab size %d does "
                 "not match draft vocab size %d - difference %d, max allowed %d\n",
                 n_tgt, n_dft, diff, 128);
        return false;
    }
    // Ids 0 to 4 are exempt from the text comparison, and so are ids beyond the smaller
    // vocabulary. With 32000 and 32064 tokens, ids 5 to 31999 are compared.
    for (int32_t i = 5; i < std::min(n_tgt, n_dft); ++i) {
        const char* a = murel_vocab_get_text(vt, i);
        const char* b = murel_vocab_get_text(vd, i);
        // A null text is treated as empty, because building a std::string from a null pointer is
        // undefined.
        if (std::string(a ? a : "") != std::string(b ? b : "")) {
            SPEC_LOG(5, OVRA_LOG_LEVEL_DEBUG, fn,
                     "draft model vocab must match target model to use speculation but token %d content differs - "
                     "target '%s', draft '%s'\n",
                     i, common_token_to_piece(vt, i, true).c_str(), common_token_to_piece(vd, i, true).c_str());
            return false;
        }
    }
    return true;
}

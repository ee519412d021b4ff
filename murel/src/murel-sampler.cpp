// The sampler interface and chain, the graph path shared by graph-capable
// samplers, the basic samplers, penalties and logit bias.
#include "murel-sampler.h"

#include "murel-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <numeric>

// ---- public dispatch ----

// Takes the state over: without room for the handle the state is freed
// through the interface before the shortage goes on to the caller.
murel_sampler* murel_sampler_init(const murel_sampler_i* iface, murel_sampler_context_t ctx) {
    murel_sampler* smpl = new (std::nothrow) murel_sampler{iface, ctx};
    if (smpl == nullptr) {
        // The free callback expects a sampler handle, so a stack object fills that role. This
        // works because the callbacks release only ctx; the handle itself is deleted by
        // murel_sampler_free.
        murel_sampler bare{iface, ctx};
        if (iface && iface->free && ctx) iface->free(&bare);
        throw std::bad_alloc();
    }
    return smpl;
}

const char* murel_sampler_name(const murel_sampler* smpl) {
    // A missing sampler or interface still yields a printable string, which lets the error paths
    // below use the result in a log line. The name callback itself is not optional.
    if (!smpl || !smpl->iface) return "(null)";
    return smpl->iface->name(smpl);
}

// Grammar and vocabulary errors surface as exceptions inside; they stop at
// this boundary with an error line.
void murel_sampler_accept(murel_sampler* smpl, murel_token token) {
    // The accept callback is optional: greedy, top-k and others that keep no token history leave
    // it null, and the call then does nothing.
    if (!smpl || !smpl->iface || !smpl->iface->accept) return;
    try {
        smpl->iface->accept(smpl, token);
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s: %s\n", __func__, murel_sampler_name(smpl), e.what());
    }
}

void murel_sampler_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    if (!smpl) return;
    // Unlike accept and reset, apply has to be present for a sampler called through here. A
    // missing one stops at the assertion instead of quietly leaving the candidates unfiltered.
    OVRA_ASSERT(smpl->iface->apply);
    try {
        smpl->iface->apply(smpl, cur_p);
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s: %s\n", __func__, murel_sampler_name(smpl), e.what());
        // A sampler that could not judge the candidates (a grammar past its
        // work limit) leaves none of them: sampling on without it would ignore
        // the constraint, so the caller finds no token selected and none to pick.
        for (size_t i = 0; i < cur_p->size; ++i) {
            cur_p->data[i].logit = -INFINITY;
            cur_p->data[i].p = 0.0f;
        }
        cur_p->selected = -1;
    }
}

void murel_sampler_reset(murel_sampler* smpl) {
    if (!smpl || !smpl->iface || !smpl->iface->reset) return;
    try {
        smpl->iface->reset(smpl);
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s: %s\n", __func__, murel_sampler_name(smpl), e.what());
    }
}

// Prefers the sampler's own clone callback. Without one, a sampler with no state can share the
// interface with a null ctx; one with state aborts, because copying the ctx pointer would leave
// two handles owning the same object. Exceptions pass through, which chain_clone and
// murel_sampler_copy rely on for their cleanup.
static murel_sampler* sampler_clone(const murel_sampler* smpl) {
    if (!smpl) return nullptr;
    if (smpl->iface->clone) return smpl->iface->clone(smpl);
    if (smpl->ctx == nullptr) return murel_sampler_init(smpl->iface, nullptr);
    OVRA_ABORT("the sampler does not support cloning");
}

// The public form of sampler_clone: a null result means either that the input was null or that
// cloning threw, and the second case is logged.
murel_sampler* murel_sampler_clone(const murel_sampler* smpl) {
    try {
        return sampler_clone(smpl);
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: %s\n", __func__, e.what());
        return nullptr;
    }
}

void murel_sampler_free(murel_sampler* smpl) {
    if (!smpl) return;
    // The callback releases ctx and the handle is deleted afterwards. A callback that deleted the
    // handle as well would free it twice.
    if (smpl->iface && smpl->iface->free) smpl->iface->free(smpl);
    delete smpl;
}

// ---- pass-through sampler ----

namespace {

// Holds the pointer it was given without copying the text, so the string has to outlive the
// sampler and its clones. The constructors below pass string literals.
struct empty_state {
    const char* name;
};

const char* empty_name(const murel_sampler* smpl) { return static_cast<const empty_state*>(smpl->ctx)->name; }
void empty_accept(murel_sampler*, murel_token) {}
void empty_apply(murel_sampler*, murel_token_data_array*) {}
void empty_reset(murel_sampler*) {}
murel_sampler* empty_clone(const murel_sampler* smpl) { return murel_sampler_init_empty(empty_name(smpl)); }
void empty_free(murel_sampler* smpl) { delete static_cast<empty_state*>(smpl->ctx); }
// Returning true keeps a pass-through sampler from ending the run of graph members in
// murel_sampler_chain_backend_init. A disabled sampler at the front of a chain therefore does not
// push the ones after it to the CPU.
bool empty_backend_init(murel_sampler*, ovra_backend_buffer_type_t, uint32_t) { return true; }
void empty_backend_accept(murel_sampler*, ovra_context*, ovra_cgraph*, ovra_tensor*) {}
void empty_backend_apply(murel_sampler*, ovra_context*, ovra_cgraph*, murel_sampler_data*) {}
void empty_backend_set_input(murel_sampler*) {}

}  // namespace

// The two null entries are backend_clear_inputs and copy_state. With no copy_state,
// murel_sampler_copy takes its clone-and-swap path for this type.
const murel_sampler_i murel_sampler_empty_i = {
    empty_name,       empty_accept,         empty_apply,         empty_reset,
    empty_clone,      empty_free,           empty_backend_init,  empty_backend_accept,
    empty_backend_apply, empty_backend_set_input, nullptr,       nullptr,
};

// The constructors below return this in place of a sampler whose settings would change nothing,
// with a name such as "?top-k". The chain keeps its length and member positions that way.
murel_sampler* murel_sampler_init_empty(const char* name) {
    return murel_sampler_init(&murel_sampler_empty_i, new empty_state{name});
}

// ---- chain ----

namespace {

// Adds the time between construction and destruction to the chain's t_sample_us. Because the
// destructor does the adding, a member that throws is still timed. With no_perf set the clock is
// not read at all.
struct chain_timer {
    chain_timer(const murel_sampler_chain* c) : chain(c), t0(c->params.no_perf ? 0 : ovra_time_us()) {}
    ~chain_timer() {
        if (!chain->params.no_perf) chain->t_sample_us += ovra_time_us() - t0;
    }
    const murel_sampler_chain* chain;
    int64_t t0;
};

// An unchecked cast: the caller must already know that smpl has the chain interface, as the public
// functions below establish by comparing iface.
murel_sampler_chain* chain_of(const murel_sampler* smpl) { return static_cast<murel_sampler_chain*>(smpl->ctx); }

const char* chain_name(const murel_sampler*) { return "chain"; }

void chain_accept(murel_sampler* smpl, murel_token token) {
    murel_sampler_chain* chain = chain_of(smpl);
    chain_timer timer(chain);
    // Members are called through their interface directly, not through murel_sampler_accept. An
    // exception therefore leaves the loop, later members do not see the token, n_sample is not
    // raised, and the error is logged once at the public boundary.
    for (auto& e : chain->samplers) {
        if (e.ptr->iface->accept) e.ptr->iface->accept(e.ptr, token);
    }
    chain->n_sample++;
}

void chain_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    murel_sampler_chain* chain = chain_of(smpl);
    chain_timer timer(chain);
    bool applying = false;
    for (auto& e : chain->samplers) {
        // The leading members flagged is_backend have already done their work on the graph and are
        // skipped. From the first member without the flag onwards everything runs here. With flags
        // true, true, false, the third member is the first to be applied. Before graph
        // initialisation nothing is skipped.
        if (!applying && chain->is_init && e.is_backend) continue;
        applying = true;
        // A throw from a member is not caught here. It has to reach murel_sampler_apply, which
        // then wipes the candidates; swallowing it would let the remaining members sample without
        // the failed constraint.
        if (e.ptr->iface->apply) e.ptr->iface->apply(e.ptr, cur_p);
    }
}

void chain_reset(murel_sampler* smpl) {
    for (auto& e : chain_of(smpl)->samplers) {
        if (e.ptr->iface->reset) e.ptr->iface->reset(e.ptr);
    }
}

// Carries over the parameters and a clone of each member. The graph flags and the timing counters
// are not copied, so the new chain needs its own murel_sampler_chain_backend_init before it can be
// used on a graph.
murel_sampler* chain_clone(const murel_sampler* smpl) {
    const murel_sampler_chain* src = chain_of(smpl);
    murel_sampler* result = murel_sampler_chain_init(src->params);
    try {
        // murel_sampler_chain_add owns the new member even when it throws, so the handler frees
        // just the partial chain, and through it the members added so far.
        for (const auto& e : src->samplers) murel_sampler_chain_add(result, sampler_clone(e.ptr));
    } catch (...) {
        murel_sampler_free(result);
        throw;
    }
    return result;
}

void chain_free(murel_sampler* smpl) {
    murel_sampler_chain* chain = chain_of(smpl);
    // Members are owned by the chain, so a sampler that was added must not be freed separately by
    // the caller.
    for (auto& e : chain->samplers) murel_sampler_free(e.ptr);
    delete chain;
}

void chain_backend_accept(murel_sampler* smpl, ovra_context* ctx, ovra_cgraph* gf, ovra_tensor* selected) {
    for (auto& e : chain_of(smpl)->samplers) {
        // The flagged members form an unbroken run at the front of the chain, so the first one
        // without the flag ends the walk. The other graph callbacks below depend on the same rule.
        if (!e.is_backend) break;
        if (e.ptr->iface->backend_accept) e.ptr->iface->backend_accept(e.ptr, ctx, gf, selected);
    }
}

void chain_backend_apply(murel_sampler* smpl, ovra_context* ctx, ovra_cgraph* gf, murel_sampler_data* data) {
    murel_sampler_chain* chain = chain_of(smpl);
    // The is_backend flags are set during initialisation. Without it the loop below would stop at
    // once and add nothing to the graph, so the call aborts instead.
    if (!chain->is_init) OVRA_ABORT("OVRA_ASSERT(%s) failed: %s", "chain->is_init",
                                    "murel_sampler_chain_backend_init() not called");
    for (auto& e : chain->samplers) {
        if (!e.is_backend) break;
        // The same data object goes from member to member. Each one reads the logits and
        // candidates its predecessor left there and puts its own tensors in their place, so chain
        // order is also graph order.
        if (e.ptr->iface->backend_apply) e.ptr->iface->backend_apply(e.ptr, ctx, gf, data);
    }
}

void chain_backend_set_input(murel_sampler* smpl) {
    for (auto& e : chain_of(smpl)->samplers) {
        if (!e.is_backend) break;
        if (e.ptr->iface->backend_set_input) e.ptr->iface->backend_set_input(e.ptr);
    }
}

// Makes the graph members drop their stored input tensors. Those pointers belong to a graph
// context and must not be used once that context is freed.
void chain_backend_clear_inputs(murel_sampler* smpl) {
    for (auto& e : chain_of(smpl)->samplers) {
        if (!e.is_backend) break;
        if (e.ptr->iface->backend_clear_inputs) e.ptr->iface->backend_clear_inputs(e.ptr);
    }
}

void chain_copy_state(const murel_sampler* src, murel_sampler* dst) {
    const murel_sampler_chain* s = chain_of(src);
    murel_sampler_chain* d = chain_of(dst);
    // Members are paired by position, so both chains need the same length. murel_sampler_copy then
    // aborts if the two samplers at some position differ in type.
    OVRA_ASSERT(s->samplers.size() == d->samplers.size());
    for (size_t i = 0; i < s->samplers.size(); i++) murel_sampler_copy(s->samplers[i].ptr, d->samplers[i].ptr);
    // The graph flags is_init and is_backend are left out on purpose of this copy: the destination
    // keeps the split between graph and CPU that its own initialisation decided.
    d->params = s->params;
    d->t_sample_us = s->t_sample_us;
    d->n_sample = s->n_sample;
}

}  // namespace

// The entries are positional, in the order name, accept, apply, reset, clone, free, backend_init,
// backend_accept, backend_apply, backend_set_input, backend_clear_inputs, copy_state. The tables
// further down follow the same order, with null for callbacks a sampler does not need.
const murel_sampler_i murel_sampler_chain_i = {
    chain_name,          chain_accept,       chain_apply,          chain_reset,
    chain_clone,         chain_free,         murel_sampler_chain_backend_init,
    chain_backend_accept, chain_backend_apply, chain_backend_set_input, chain_backend_clear_inputs,
    chain_copy_state,
};

murel_sampler_chain_params murel_sampler_chain_default_params(void) { return murel_sampler_chain_params{false}; }

murel_sampler* murel_sampler_chain_init(murel_sampler_chain_params params) {
    auto* chain = new murel_sampler_chain();
    chain->params = params;
    return murel_sampler_init(&murel_sampler_chain_i, chain);
}

void murel_sampler_chain_add(murel_sampler* chain, murel_sampler* smpl) {
    OVRA_ASSERT(chain && chain->iface == &murel_sampler_chain_i);
    OVRA_ASSERT(smpl != nullptr);
    // The chain owns what it is given, also when it has no room to keep it.
    try {
        // A new member starts without the is_backend flag. One added after graph initialisation
        // therefore runs on the CPU, behind the graph members.
        chain_of(chain)->samplers.push_back({false, smpl});
    } catch (...) {
        murel_sampler_free(smpl);
        throw;
    }
}

murel_sampler* murel_sampler_chain_get(murel_sampler* chain, int32_t i) {
    if (!chain || chain->iface != &murel_sampler_chain_i) return nullptr;
    // Index -1 gives the chain itself, and any other index outside the members gives null. The
    // returned sampler is still owned by the chain, so the caller must not free it.
    if (i == -1) return chain;
    const murel_sampler_chain* c = chain_of(chain);
    if (i < 0 || static_cast<size_t>(i) >= c->samplers.size()) return nullptr;
    return c->samplers[static_cast<size_t>(i)].ptr;
}

int murel_sampler_chain_n(const murel_sampler* chain) {
    // Null and samplers that are not chains count as having no members, so a loop over the members
    // simply does not run.
    if (!chain || chain->iface != &murel_sampler_chain_i) return 0;
    return static_cast<int>(chain_of(chain)->samplers.size());
}

// Makes dst continue from the state of src. Both must have the same interface, because the state
// behind ctx is cast according to it. Copying a sampler onto itself, or from or to null, does
// nothing.
void murel_sampler_copy(const murel_sampler* src, murel_sampler* dst) {
    if (!src || !dst || src == dst) return;
    if (src->iface != dst->iface) {
        OVRA_ABORT("OVRA_ASSERT(%s) failed: %s", "src->iface == dst->iface",
                   "murel_sampler_copy: cannot copy between different sampler types");
    }
    // A type with copy_state updates dst in place, which keeps what belongs to dst alone, such as
    // its graph flags and input tensors.
    if (src->iface->copy_state) {
        src->iface->copy_state(src, dst);
        return;
    }
    // The clone is made before the old state is freed, so an exception while cloning leaves dst
    // untouched. Afterwards dst owns the clone's ctx, which is why just the temporary handle is
    // deleted and murel_sampler_free is not used.
    murel_sampler* tmp = sampler_clone(src);
    if (dst->iface->free) dst->iface->free(dst);
    dst->ctx = tmp->ctx;
    delete tmp;
}

// ---- graph path ----

const char* murel_sampler_display_name(const murel_sampler* smpl) {
    // The cast works only for states whose first member is a murel_sampler_backend, so the head
    // field has to stay first in each state struct that uses this as its name callback.
    auto* head = static_cast<murel_sampler_backend*>(smpl->ctx);
    if (!head->is_init) return head->name.c_str();
    // After graph initialisation the name carries the outcome: "+top-k" when the device supports
    // the sampler, "-top-k" when it does not. The text is rebuilt in the sampler on each call, so
    // the returned pointer lasts no longer than the sampler itself.
    head->name_ext = (head->support ? "+" : "-") + head->name;
    return head->name_ext.c_str();
}


// Builds the sampler's graph over a row of n logits in a temporary context, just to inspect it.
// The context has room for up to g tensors and a graph of size g. The caller owns the returned
// context and has to free it.
murel_sampler_scratch murel_sampler_backend_scratch_graph(murel_sampler* smpl, int64_t n, uint32_t g,
                                                          bool with_candidates) {
    ovra_init_params params = {
        g * ovra_tensor_overhead() + ovra_graph_overhead_custom(g, false),
        nullptr,
        true,
    };
    ovra_context* ctx = ovra_init(params);
    if (!ctx) throw std::runtime_error("failed to create ovra context");
    ovra_cgraph* gf = ovra_new_graph_custom(ctx, g, false);
    murel_sampler_data data = {};
    data.logits = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, n);
    if (with_candidates) data.candidates = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, n);
    // Some samplers store the input tensors they create: dist appends to a list, and logit-bias
    // reuses a tensor it already holds. Clearing first makes this build start with none left over
    // from another context.
    if (smpl->iface->backend_clear_inputs) smpl->iface->backend_clear_inputs(smpl);
    smpl->iface->backend_apply(smpl, ctx, gf, &data);
    // All outputs that are set are expanded, so operations that lead only to the probabilities or
    // the candidates are part of the graph too.
    for (ovra_tensor* t : {data.logits, data.probs, data.sampled, data.candidates}) {
        if (t) ovra_build_forward_expand(gf, t);
    }
    // The caller will free this context, so the sampler must let go of the input tensors it has
    // just created in it.
    if (smpl->iface->backend_clear_inputs) smpl->iface->backend_clear_inputs(smpl);
    return {ctx, gf};
}

bool murel_sampler_backend_support(murel_sampler* smpl, ovra_backend_buffer_type_t buft) {
    ovra_backend_dev_t dev = ovra_backend_buft_get_device(buft);
    // A buffer type without a device leaves nothing to ask, and the sampler counts as supported.
    if (!dev) return true;
    // The trial row has 131072 logits and comes with candidates, so the branches that map
    // positions back to token ids are checked as well.
    murel_sampler_scratch scratch = murel_sampler_backend_scratch_graph(smpl, 0x20000, 2048, true);
    bool ok = true;
    const int n_nodes = ovra_graph_n_nodes(scratch.graph);
    for (int i = 0; i < n_nodes; i++) {
        ovra_tensor* node = ovra_graph_node(scratch.graph, i);
        if (!ovra_backend_dev_supports_op(dev, node)) {
            MUREL_LOG_WARN("%s: device '%s' does not have support for op %s needed for sampler '%s'\n",
                           "murel_sampler_backend_support", ovra_backend_dev_name(dev), ovra_op_name(node->op),
                           static_cast<murel_sampler_backend*>(smpl->ctx)->name.c_str());
            // One unsupported operation is enough to reject the sampler; the remaining nodes are
            // not looked at. The break still leads to the ovra_free below.
            ok = false;
            break;
        }
    }
    ovra_free(scratch.ctx);
    return ok;
}

// The backend_init used by samplers that need nothing beyond the device check. It may run once per
// sampler, and the stored result is what murel_sampler_display_name turns into the plus or minus
// sign.
bool murel_sampler_backend_init_default(murel_sampler* smpl, ovra_backend_buffer_type_t buft, uint32_t) {
    const bool res = murel_sampler_backend_support(smpl, buft);
    auto* head = static_cast<murel_sampler_backend*>(smpl->ctx);
    OVRA_ASSERT(head->is_init == false);
    head->is_init = true;
    head->support = res;
    return res;
}

// Decides which members run on the graph and measures the size of what they build. The result is
// true when all members fit, and also for a chain without members.
bool murel_sampler_chain_backend_init(murel_sampler* smpl, ovra_backend_buffer_type_t buft, uint32_t max_outputs) {
    murel_sampler_chain* chain = chain_of(smpl);
    if (chain->is_init) OVRA_ABORT("OVRA_ASSERT(%s) failed: %s", "chain->is_init == false",
                                   "murel_sampler_chain_backend_init() called twice");
    // Set before the scratch graph is built, because chain_backend_apply aborts while is_init is
    // false.
    chain->is_init = true;
    bool on_graph = true;
    bool all = true;
    for (auto& e : chain->samplers) {
        // A member goes on the graph only if all before it did, since its input is their output.
        // For top-k, penalties that refuse, then temp, the flags become true, false, false. Temp
        // is not even asked, and the chain returns false.
        if (on_graph && e.ptr->iface->backend_init) {
            if (!e.ptr->iface->backend_init(e.ptr, buft, max_outputs)) on_graph = false;
        } else {
            on_graph = false;
        }
        e.is_backend = on_graph;
        all = all && on_graph;
    }
    // Built without candidates, as the first member of a real graph sees the full row, where a
    // position is the token id.
    murel_sampler_scratch scratch = murel_sampler_backend_scratch_graph(smpl, 0x20000, 2048, false);
    int32_t n_tensors = 0;
    for (ovra_tensor* t = ovra_get_first_tensor(scratch.ctx); t; t = ovra_get_next_tensor(scratch.ctx, t)) {
        n_tensors++;
    }
    // Tensors that are not graph nodes, such as inputs, take up room too. The larger of the two
    // counts is kept so that neither is underestimated.
    chain->n_nodes = std::max(ovra_graph_n_nodes(scratch.graph), n_tensors);
    ovra_free(scratch.ctx);
    return all;
}

int32_t murel_sampler_chain_backend_n_nodes(const murel_sampler* smpl) {
    OVRA_ASSERT(smpl != nullptr);
    OVRA_ASSERT(smpl->iface == &murel_sampler_chain_i);
    const murel_sampler_chain* chain = chain_of(smpl);
    // The count is worked out during graph initialisation, so asking earlier is an error.
    OVRA_ASSERT(chain->is_init);
    return chain->n_nodes;
}

// Lines up the graph's random stream with the tokens accepted so far. It belongs before
// backend_set_input of a new run, and it goes down through nested chains to reach each dist
// sampler on the graph.
void murel_sampler_backend_prepare(murel_sampler* smpl) {
    OVRA_ASSERT(smpl != nullptr);
    if (smpl->iface == &murel_sampler_chain_i) {
        for (auto& e : chain_of(smpl)->samplers) {
            if (!e.is_backend) break;
            murel_sampler_backend_prepare(e.ptr);
        }
        return;
    }
    if (smpl->iface == &murel_sampler_dist_i) {
        auto* st = static_cast<murel_sampler_dist_state*>(smpl->ctx);
        if (st->multi_output) {
            // Graph draws advance rng_graph, while rng advances once per accepted token. If a run
            // drew four numbers and two tokens were accepted, the next run starts again at the
            // third number, so the unused draws do not shift the stream.
            st->rng_graph = st->rng;
            st->n_graph_draws = 0;
            st->n_replayed = 0;
        }
    }
}

// ---- shared routines ----

double murel_sampler_uniform(std::mt19937& rng) {
    // Two 32-bit outputs make one 53-bit integer: b fills the upper 32 bits and the top 21 bits of
    // a the lower ones. Multiplying by 2^-53 gives a value from 0 up to but not including 1.
    // Separate statements fix which output comes first. Replay counts on exactly two outputs per
    // number.
    const uint64_t a = rng();
    const uint64_t b = rng();
    return static_cast<double>((b << 21) + (a >> 11)) * (1.0 / 9007199254740992.0);
}

uint32_t murel_sampler_resolve_seed(uint32_t seed) {
    // The default seed asks for a random one. Callers store the result, so murel_sampler_get_seed
    // can report the number really in use.
    if (seed == MUREL_DEFAULT_SEED) return std::random_device()();
    return seed;
}

static bool logit_greater(const murel_token_data& a, const murel_token_data& b) { return a.logit > b.logit; }

int murel_token_data_bucket(float logit) {
    // Maps -10 to 10 onto 128 buckets, each 0.15625 wide: -10 gives 0, 0 gives 64, and 10 gives
    // 128, which is cut to 127. The value is limited as a float first, because casting an infinity
    // or a huge number to int is undefined. A NaN comes out of the limits as -1 and lands in
    // bucket 0.
    const float v = logit * 6.4f + 64.0f;
    int b = static_cast<int>(std::max(-1.0f, std::min(v, 128.0f)));
    return std::max(0, std::min(b, 127));
}

// Puts the k candidates with the highest logits, in descending order, at the front of out and
// leaves cur unchanged. The result may be longer than k: the surplus comes from the last bucket
// taken and is in no order. k must not exceed the number of candidates.
void murel_token_data_array_partial_sort(const murel_token_data_array& cur, int32_t k,
                                         std::vector<murel_token_data>& out) {
    constexpr int n_buckets = 128;
    std::vector<int> bucket_idx(cur.size);
    std::vector<int> histo(n_buckets, 0);
    for (size_t i = 0; i < cur.size; i++) {
        const int b = murel_token_data_bucket(cur.data[i].logit);
        bucket_idx[i] = b;
        histo[b]++;
    }
    // Buckets are taken from the top until they hold at least k entries. With k = 5 and counts 2,
    // 1 and 4 in buckets 127, 126 and 125, nhave goes 2, 3, 7 and the walk stops at 125, so out
    // gets seven entries.
    int nhave = 0;
    int ib = n_buckets - 1;
    for (; ib >= 0; --ib) {
        nhave += histo[ib];
        if (nhave >= k) break;
    }
    if (ib < 0) ib = 0;
    out.resize(static_cast<size_t>(nhave));
    std::vector<murel_token_data*> ptrs;
    ptrs.reserve(n_buckets - ib);
    murel_token_data* p = out.data();
    // Each taken bucket gets a write position in out, highest bucket first. The entry at n_buckets
    // - 1 - j belongs to bucket j.
    for (int j = n_buckets - 1; j >= ib; --j) {
        ptrs.push_back(p);
        p += histo[j];
    }
    for (size_t i = 0; i < cur.size; i++) {
        const int j = bucket_idx[i];
        // Entries in lower buckets are dropped. The others go straight to their bucket's range,
        // and the write position moves on by one.
        if (j >= ib) *ptrs[n_buckets - 1 - j]++ = cur.data[i];
    }
    p = out.data();
    int ndone = 0;
    // A higher bucket never holds a lower number than the buckets below it, so sorting each bucket
    // by itself orders the whole. In the example the top two buckets are sorted in full, ndone is
    // 3, and the last one is ordered just for its best 2.
    for (int j = n_buckets - 1; j > ib; --j) {
        std::sort(p, p + histo[j], logit_greater);
        ndone += histo[j];
        p += histo[j];
    }
    std::partial_sort(p, p + (k - ndone), p + histo[ib], logit_greater);
}

// Cuts the candidates to the best k, sorted by descending logit. The probabilities move along with
// their entries but are not recalculated.
void murel_token_data_array_partial_sort_inplace(murel_token_data_array* cur_p, int32_t k) {
    // A small k goes to std::partial_sort on the array itself. Above 128 the bucket version is
    // used, at the cost of a temporary copy; only its first k entries are in order, so no more
    // than those are copied back.
    if (k <= 128) {
        std::partial_sort(cur_p->data, cur_p->data + k, cur_p->data + cur_p->size, logit_greater);
    } else {
        std::vector<murel_token_data> tmp;
        murel_token_data_array_partial_sort(*cur_p, k, tmp);
        std::copy(tmp.begin(), tmp.begin() + k, cur_p->data);
    }
    cur_p->size = static_cast<size_t>(k);
    cur_p->sorted = true;
}

// Fills p from the logits, which stay as they are. With do_sort the candidates are also brought
// into descending order. An empty array is not allowed, because the first entry is read
// unconditionally.
void murel_sampler_softmax_impl(murel_token_data_array* cur_p, bool do_sort) {
    OVRA_ASSERT(cur_p->size > 0);
    if (do_sort && !cur_p->sorted) {
        murel_token_data_array_partial_sort_inplace(cur_p, static_cast<int32_t>(cur_p->size));
    }
    // In a sorted array the first logit is the largest. Otherwise the loop looks for it.
    float max_l = cur_p->data[0].logit;
    if (!cur_p->sorted) {
        for (size_t i = 1; i < cur_p->size; ++i) max_l = std::max(max_l, cur_p->data[i].logit);
    }
    float cum_sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        // Taking the maximum off first keeps the exponentials at or below 1, so large logits do
        // not overflow. Logits 2, 1, 0 give 1, 0.368, 0.135 and, after division by 1.503, about
        // 0.665, 0.245, 0.090.
        const float p = expf(cur_p->data[i].logit - max_l);
        cur_p->data[i].p = p;
        cum_sum += p;
    }
    for (size_t i = 0; i < cur_p->size; ++i) cur_p->data[i].p /= cum_sum;
}

void murel_sampler_temp_impl(murel_token_data_array* cur_p, float temp) {
    if (cur_p->size == 0) return;
    // Zero or less means greedy: the best logit stays and the others become -inf, which also
    // avoids dividing by zero. Logits 1, 3, 2 become -inf, 3, -inf. The strict comparison makes
    // the first of equal maxima win. Size and order do not change.
    if (temp <= 0.0f) {
        size_t max_i = 0;
        float max_l = cur_p->data[0].logit;
        for (size_t i = 1; i < cur_p->size; ++i) {
            if (cur_p->data[i].logit > max_l) {
                cur_p->data[max_i].logit = -INFINITY;
                max_i = i;
                max_l = cur_p->data[i].logit;
            } else {
                cur_p->data[i].logit = -INFINITY;
            }
        }
        return;
    }
    // Only the logits are scaled. Any p already filled in is out of date afterwards and has to be
    // recalculated by whoever needs it.
    for (size_t i = 0; i < cur_p->size; ++i) cur_p->data[i].logit /= temp;
}

// Picks an index by the p values, which must be filled in beforehand. They need not add up to 1,
// as they are divided by their sum here.
int64_t murel_sampler_draw_index(const murel_token_data_array* cur_p, std::mt19937& rng) {
    OVRA_ASSERT(cur_p->size > 0);
    std::vector<double> c(cur_p->size);
    double sum = 0.0;
    for (size_t i = 0; i < cur_p->size; ++i) sum += cur_p->data[i].p;
    double acc = 0.0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        double p = cur_p->data[i].p;
        if (sum != 1.0) p /= sum;
        acc += p;
        c[i] = acc;
    }
    const double u = murel_sampler_uniform(rng);
    // The first running total that reaches u wins. With shares 0.5, 0.3, 0.2 and u = 0.6 the
    // totals are 0.5 and 0.8, so index 1 is returned. The last index needs no test: it also takes
    // the case where rounding leaves the final total below u.
    for (size_t i = 0; i + 1 < cur_p->size; ++i) {
        if (c[i] >= u) return static_cast<int64_t>(i);
    }
    return static_cast<int64_t>(cur_p->size - 1);
}

// ---- graph helpers ----

namespace {

ovra_tensor* as_vector(ovra_context* ctx, ovra_tensor* t) {
    // A tensor that already has one dimension is returned as it is, which saves a reshape node.
    if (t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1) return t;
    return ovra_reshape_1d(ctx, t, ovra_nelements(t));
}

// Makes each element a row of its own, because ovra_get_rows and ovra_set_rows address whole rows.
ovra_tensor* as_column(ovra_context* ctx, ovra_tensor* t) { return ovra_reshape_2d(ctx, t, 1, ovra_nelements(t)); }

// The candidate ids at idx, the ids taken as one list.
ovra_tensor* pick(ovra_context* ctx, ovra_tensor* t, ovra_tensor* idx) {
    return ovra_get_rows(ctx, as_column(ctx, t), idx);
}

// An unchecked cast of ctx. It is correct only when the sampler's interface belongs to T, which
// holds inside that interface's own callbacks.
template <typename T>
T* state_of(const murel_sampler* smpl) {
    return static_cast<T*>(smpl->ctx);
}

}  // namespace

// ---- greedy ----

namespace {

struct greedy_state {
    murel_sampler_backend head{"greedy"};
};

// A NaN or -inf logit is never picked; a row without another selects nothing.
bool pickable(float logit) { return !std::isnan(logit) && logit != -INFINITY; }

void greedy_apply(murel_sampler*, murel_token_data_array* cur_p) {
    cur_p->selected = -1;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float l = cur_p->data[i].logit;
        if (!pickable(l)) continue;
        // The comparison is strict, so the first of several equal logits is selected.
        if (cur_p->selected < 0 || l > cur_p->data[cur_p->selected].logit) cur_p->selected = static_cast<int64_t>(i);
    }
}

void greedy_reset(murel_sampler*) {}
murel_sampler* greedy_clone(const murel_sampler*) { return murel_sampler_init_greedy(); }
void greedy_free(murel_sampler* smpl) { delete state_of<greedy_state>(smpl); }

void greedy_backend_apply(murel_sampler*, ovra_context* ctx, ovra_cgraph*, murel_sampler_data* data) {
    ovra_tensor* idx = ovra_argmax(ctx, as_vector(ctx, data->logits));
    ovra_set_name(idx, "greedy_argmax");
    // The argmax is a position in the current row. After a sampler that narrowed or reordered the
    // row it has to be looked up in candidates to get a token id; without candidates the position
    // is the id.
    if (data->candidates) {
        idx = pick(ctx, data->candidates, idx);
        ovra_set_name(idx, "greedy_sampled_token");
    }
    data->sampled = idx;
}

// For samplers whose settings are fixed at construction. Having a callback that does nothing,
// instead of a null one, keeps murel_sampler_copy off its clone-and-swap path, which would replace
// the destination's state along with its graph flags. Settings such as k are not transferred.
void noop_copy_state(const murel_sampler*, murel_sampler*) {}

const murel_sampler_i greedy_i = {
    murel_sampler_display_name, nullptr, greedy_apply, greedy_reset, greedy_clone, greedy_free,
    murel_sampler_backend_init_default, nullptr, greedy_backend_apply, nullptr, nullptr, noop_copy_state,
};

}  // namespace

murel_sampler* murel_sampler_init_greedy(void) { return murel_sampler_init(&greedy_i, new greedy_state()); }

// ---- dist ----

namespace {

void dist_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    auto* st = state_of<murel_sampler_dist_state>(smpl);
    if (cur_p->size == 0) {
        cur_p->selected = -1;
        return;
    }
    // NaN and -inf candidates get no weight and +inf ones share all of it, so
    // the pick is always a candidate with weight; none at all selects nothing.
    // The draw is taken either way, so the stream does not depend on the row.
    float max_l = -INFINITY;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float l = cur_p->data[i].logit;
        if (!std::isnan(l)) max_l = std::max(max_l, l);
    }
    // A lone candidate with a usable logit needs no weighting, but the number is still drawn and
    // thrown away to keep the stream in step.
    if (cur_p->size == 1 && pickable(max_l)) {
        (void)murel_sampler_uniform(st->rng);
        cur_p->selected = 0;
        cur_p->data[0].p = 1.0f;
        return;
    }
    double sum = 0.0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float l = cur_p->data[i].logit;
        float p = 0.0f;
        // When the maximum is +inf, subtracting it from itself would give NaN, so that case is
        // decided directly: 1 for the infinite logits and 0 for the rest.
        if (pickable(l)) p = max_l == INFINITY ? (l == INFINITY ? 1.0f : 0.0f) : expf(l - max_l);
        cur_p->data[i].p = p;
        sum += p;
    }
    // The random number is scaled to the unnormalised sum, so the weights can be compared before
    // they are divided.
    const double threshold = murel_sampler_uniform(st->rng) * sum;
    cur_p->selected = -1;
    if (!(sum > 0.0)) {
        for (size_t i = 0; i < cur_p->size; ++i) cur_p->data[i].p = 0.0f;
        return;
    }
    double acc = 0.0;
    int64_t last_weighted = -1;
    for (size_t i = 0; i < cur_p->size; ++i) {
        // The raw weight is added before the line at the end of the loop replaces it with its
        // share. With weights 1, 0.5, 0.5 and u = 0.6 the threshold is 1.2; the totals run 1, 1.5,
        // so index 1 is selected.
        acc += cur_p->data[i].p;
        // Entries of weight zero are passed over, so a threshold of exactly 0 cannot select an
        // excluded candidate at the front of the row.
        if (cur_p->data[i].p > 0.0f) {
            if (cur_p->selected < 0 && acc >= threshold) cur_p->selected = static_cast<int64_t>(i);
            last_weighted = static_cast<int64_t>(i);
        }
        cur_p->data[i].p = static_cast<float>(cur_p->data[i].p / sum);
    }
    if (cur_p->selected < 0) cur_p->selected = last_weighted;
}

// With several outputs per graph the draws came from rng_graph, so each accepted token advances
// rng by one draw to catch up. The limit n_graph_draws stops this for tokens that were not drawn
// on the graph: dist_apply has already advanced rng itself.
void dist_accept(murel_sampler* smpl, murel_token) {
    auto* st = state_of<murel_sampler_dist_state>(smpl);
    if (st->multi_output && st->n_replayed < st->n_graph_draws) {
        (void)murel_sampler_uniform(st->rng);
        st->n_replayed++;
    }
}

void dist_reset(murel_sampler* smpl) {
    auto* st = state_of<murel_sampler_dist_state>(smpl);
    // A fixed seed restarts the same stream, while the default seed is resolved again and so leads
    // to a new one.
    st->seed_cur = murel_sampler_resolve_seed(st->seed);
    st->rng.seed(st->seed_cur);
    st->rng_graph = st->rng;
    st->n_graph_draws = 0;
    st->n_replayed = 0;
}

murel_sampler* dist_clone(const murel_sampler* smpl) {
    const auto* src = state_of<murel_sampler_dist_state>(smpl);
    // The constructor gets the requested seed, so a later reset behaves as it does for the source.
    // The seed in use and both generators are then overwritten, which makes the clone continue at
    // the same point of the stream.
    murel_sampler* res = murel_sampler_init_dist(src->seed);
    auto* dst = state_of<murel_sampler_dist_state>(res);
    dst->seed_cur = src->seed_cur;
    dst->rng = src->rng;
    dst->multi_output = src->multi_output;
    dst->rng_graph = src->rng_graph;
    dst->n_graph_draws = src->n_graph_draws;
    dst->n_replayed = src->n_replayed;
    return res;
}

void dist_free(murel_sampler* smpl) { delete state_of<murel_sampler_dist_state>(smpl); }

bool dist_backend_init(murel_sampler* smpl, ovra_backend_buffer_type_t buft, uint32_t max_outputs) {
    const bool res = murel_sampler_backend_support(smpl, buft);
    auto* st = state_of<murel_sampler_dist_state>(smpl);
    OVRA_ASSERT(st->head.is_init == false);
    st->head.is_init = true;
    st->head.support = res;
    // With one output the graph draws straight from rng. With more, some drawn tokens may not be
    // accepted, so the draws go to a separate generator that murel_sampler_backend_prepare sets
    // back.
    st->multi_output = max_outputs > 1;
    st->rng_graph = st->rng;
    st->n_graph_draws = 0;
    st->n_replayed = 0;
    return res;
}

void dist_backend_apply(murel_sampler* smpl, ovra_context* ctx, ovra_cgraph*, murel_sampler_data* data) {
    auto* st = state_of<murel_sampler_dist_state>(smpl);
    // Each call adds an input of its own, so a graph that samples several outputs gets independent
    // numbers named uniform_0, uniform_1 and so on.
    ovra_tensor* u = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 1);
    ovra_format_name(u, "uniform_%zu", st->inp_uniforms.size());
    ovra_set_input(u);
    st->inp_uniforms.push_back(u);

    ovra_tensor* logits = as_vector(ctx, data->logits);
    const int64_t n = ovra_nelements(logits);
    ovra_tensor* probs = ovra_soft_max(ctx, logits);
    ovra_set_name(probs, "dist_probs");
    ovra_tensor* cdf = ovra_cumsum(ctx, probs);
    ovra_set_name(cdf, "dist_cumsum");
    // The step marks the positions whose running total lies above u, and their count gives the
    // index as n minus the count. With totals 0.5, 0.8, 1 and u = 0.6 the mask is 0, 1, 1, the
    // count 2 and the index 3 - 2 = 1.
    ovra_tensor* d = ovra_sub(ctx, cdf, u);
    ovra_set_name(d, "dist_cumsum");
    ovra_tensor* mask = ovra_step(ctx, d);
    ovra_set_name(mask, "dist_mask");
    ovra_tensor* c = ovra_sum(ctx, mask);
    ovra_set_name(c, "dist_index_f32");
    // When no total lies above u, for instance because u was rounded to 1.0 as a float, the count
    // would be 0 and the index n, one past the end. Raising it to 1 selects the last entry
    // instead.
    c = ovra_clamp(ctx, c, 1.0f, static_cast<float>(n));
    c = ovra_scale_bias(ctx, c, -1.0f, static_cast<float>(n));
    ovra_tensor* idx = ovra_cast(ctx, c, OVRA_TYPE_I32);
    ovra_set_name(idx, "dist_index_i32");
    if (data->candidates) {
        idx = pick(ctx, data->candidates, idx);
        ovra_set_name(idx, "dist_sampled_token");
    }
    data->sampled = idx;
    data->probs = probs;
}

void dist_backend_set_input(murel_sampler* smpl) {
    auto* st = state_of<murel_sampler_dist_state>(smpl);
    // The inputs exist only after the graph was built, so this has to follow dist_backend_apply.
    // They are filled in the order in which they were created.
    OVRA_ASSERT(!st->inp_uniforms.empty());
    for (ovra_tensor* inp_uniform : st->inp_uniforms) {
        OVRA_ASSERT(inp_uniform != nullptr);
        float u;
        if (st->multi_output) {
            u = static_cast<float>(murel_sampler_uniform(st->rng_graph));
            st->n_graph_draws++;
        } else {
            u = static_cast<float>(murel_sampler_uniform(st->rng));
        }
        ovra_backend_tensor_set(inp_uniform, &u, 0, sizeof(u));
    }
}

void dist_backend_clear_inputs(murel_sampler* smpl) { state_of<murel_sampler_dist_state>(smpl)->inp_uniforms.clear(); }

void dist_copy_state(const murel_sampler* src, murel_sampler* dst) {
    const auto* s = state_of<murel_sampler_dist_state>(src);
    auto* d = state_of<murel_sampler_dist_state>(dst);
    // The requested seed and multi_output are not copied: the destination keeps its own for later
    // resets and for the way its graph was set up.
    d->seed_cur = s->seed_cur;
    d->rng = s->rng;
    d->rng_graph = s->rng_graph;
    d->n_graph_draws = s->n_graph_draws;
    d->n_replayed = s->n_replayed;
}

}  // namespace

const murel_sampler_i murel_sampler_dist_i = {
    murel_sampler_display_name, dist_accept, dist_apply, dist_reset, dist_clone, dist_free,
    dist_backend_init, nullptr, dist_backend_apply, dist_backend_set_input, dist_backend_clear_inputs,
    dist_copy_state,
};

murel_sampler* murel_sampler_init_dist(uint32_t seed) {
    auto* st = new murel_sampler_dist_state();
    st->seed = seed;
    // The seed as requested is kept next to the resolved one, because reset and clone need to know
    // whether a random seed was asked for.
    st->seed_cur = murel_sampler_resolve_seed(seed);
    st->rng.seed(st->seed_cur);
    st->rng_graph = st->rng;
    return murel_sampler_init(&murel_sampler_dist_i, st);
}

// ---- top-k ----

namespace {

struct top_k_state {
    murel_sampler_backend head{"top-k"};
    int32_t k;
};

void top_k_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    // k is limited to the number of candidates, which the partial sort requires. Sorted candidates
    // just need to be cut.
    const int32_t k = std::min(state_of<top_k_state>(smpl)->k, static_cast<int32_t>(cur_p->size));
    if (!cur_p->sorted) {
        murel_token_data_array_partial_sort_inplace(cur_p, k);
    }
    cur_p->size = static_cast<size_t>(k);
}

murel_sampler* top_k_clone(const murel_sampler* smpl) { return murel_sampler_init_top_k(state_of<top_k_state>(smpl)->k); }
void top_k_free(murel_sampler* smpl) { delete state_of<top_k_state>(smpl); }

void top_k_backend_apply(murel_sampler* smpl, ovra_context* ctx, ovra_cgraph*, murel_sampler_data* data) {
    ovra_tensor* logits = as_vector(ctx, data->logits);
    // A k beyond the candidates keeps them all, as on the CPU.
    const int k = static_cast<int>(std::min<int64_t>(state_of<top_k_state>(smpl)->k, ovra_nelements(logits)));
    ovra_tensor* idx = ovra_top_k(ctx, logits, k);
    ovra_set_name(idx, "top_k");
    // Without earlier candidates the positions from ovra_top_k are the token ids themselves.
    // Candidates and logits are narrowed by the same idx, so entry i of one still belongs to entry
    // i of the other.
    if (data->candidates) {
        data->candidates = pick(ctx, data->candidates, idx);
        ovra_set_name(data->candidates, "top_k_candidates");
    } else {
        data->candidates = idx;
    }
    data->logits = pick(ctx, logits, idx);
    ovra_set_name(data->logits, "top_k_rows");
}

const murel_sampler_i top_k_i = {
    murel_sampler_display_name, nullptr, top_k_apply, nullptr, top_k_clone, top_k_free,
    murel_sampler_backend_init_default, nullptr, top_k_backend_apply, nullptr, nullptr, noop_copy_state,
};

}  // namespace

murel_sampler* murel_sampler_init_top_k(int32_t k) {
    // A k of zero or less means no limit, so a pass-through is returned. The callbacks can count
    // on k being at least 1.
    if (k <= 0) return murel_sampler_init_empty("?top-k");
    auto* st = new top_k_state();
    st->k = k;
    return murel_sampler_init(&top_k_i, st);
}

// ---- top-p ----

namespace {

struct top_p_state {
    murel_sampler_backend head{"top-p"};
    float p;
    size_t min_keep;
    // Work space for the sorted copy, kept between calls so that its memory is reused. It carries
    // nothing from one call to the next and is not cloned.
    std::vector<murel_token_data> buf_sort;
};

void top_p_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    auto* st = state_of<top_p_state>(smpl);
    // The probabilities must cover all candidates before anything is cut. They are stored in the
    // entries, so the sorts below carry them along.
    murel_sampler_softmax_impl(cur_p, false);
    size_t k = cur_p->size;
    murel_token_data* pdata = cur_p->data;
    bool use_buf = false;
    if (!cur_p->sorted) {
        // For a long unsorted row only the best 256 are sorted at first, into the buffer, since p
        // is often reached early. The candidates themselves stay untouched until the cut is known.
        if (cur_p->size > 1024) {
            k = std::min<size_t>(256, cur_p->size);
            murel_token_data_array_partial_sort(*cur_p, static_cast<int32_t>(k), st->buf_sort);
            pdata = st->buf_sort.data();
            use_buf = true;
        } else {
            murel_token_data_array_partial_sort_inplace(cur_p, static_cast<int32_t>(cur_p->size));
        }
    }
    float cum_sum = 0.0f;
    size_t last_idx = cur_p->size;
    for (size_t i = 0; i < cur_p->size; ++i) {
        cum_sum += pdata[i].p;
        // The entry that reaches p is kept too. With p = 0.9 and shares 0.6, 0.25, 0.1, 0.05 the
        // sum goes 0.6, 0.85, 0.95, so three remain. min_keep can push the cut further back.
        if (cum_sum >= st->p && i + 1 >= st->min_keep) {
            last_idx = i + 1;
            break;
        }
        // Entries of the buffer past the first k are in no order, so the walk must not run on into
        // them. The full sort puts the same values back into the first places, so cum_sum stays
        // correct and the loop simply continues.
        if (use_buf && i + 1 == k && k < cur_p->size) {
            // the best k fell short of p: widen to all candidates
            murel_token_data_array_partial_sort(*cur_p, static_cast<int32_t>(cur_p->size), st->buf_sort);
            pdata = st->buf_sort.data();
            k = cur_p->size;
        }
    }
    if (use_buf) {
        // The kept entries are written over the front of the caller's array. Their p values remain
        // shares of the full set and do not add up to 1 after the cut.
        std::copy(st->buf_sort.begin(), st->buf_sort.begin() + static_cast<std::ptrdiff_t>(last_idx), cur_p->data);
        cur_p->sorted = true;
    }
    cur_p->size = last_idx;
}

murel_sampler* top_p_clone(const murel_sampler* smpl) {
    const auto* st = state_of<top_p_state>(smpl);
    return murel_sampler_init_top_p(st->p, st->min_keep);
}
void top_p_free(murel_sampler* smpl) { delete state_of<top_p_state>(smpl); }

void top_p_backend_apply(murel_sampler* smpl, ovra_context* ctx, ovra_cgraph*, murel_sampler_data* data) {
    const float p = state_of<top_p_state>(smpl)->p;
    ovra_tensor* logits = as_vector(ctx, data->logits);
    const int64_t n = ovra_nelements(logits);
    // The row is put into descending order, and candidates are reordered by the same positions so
    // that both stay matched. Without candidates the positions serve as the token ids.
    ovra_tensor* order = ovra_argsort(ctx, logits, OVRA_SORT_ORDER_DESC);
    ovra_set_name(order, "top_p_sorted_idx");
    ovra_tensor* sorted = as_vector(ctx, pick(ctx, logits, order));
    ovra_set_name(sorted, "top_p_sorted_logits");
    ovra_tensor* probs = ovra_soft_max(ctx, sorted);
    ovra_set_name(probs, "top_p_softmax");
    if (data->candidates) {
        data->candidates = as_vector(ctx, pick(ctx, data->candidates, order));
    } else {
        data->candidates = order;
    }
    ovra_set_name(data->candidates, "top_p_candidates");
    ovra_tensor* cdf = ovra_cumsum(ctx, probs);
    ovra_set_name(cdf, "top_p_cdf");
    // Computes p minus the running total, so the step that follows gives 1 while the total is
    // still below p.
    ovra_tensor* mask = ovra_scale_bias(ctx, cdf, -1.0f, p);
    ovra_set_name(mask, "top_p_cdf_scaled");
    mask = ovra_step(ctx, mask);
    ovra_set_name(mask, "top_p_mask");
    ovra_tensor* c = ovra_sum(ctx, mask);
    ovra_set_name(c, "top_p_index_f32");
    // The number of ones is also the position of the entry that reaches p. Setting it to 1 keeps
    // that entry, as the CPU path does. For shares 0.6, 0.25, 0.1, 0.05 and p = 0.9 the mask 1, 1,
    // 0, 0 becomes 1, 1, 1, 0. The limit n - 1 covers a total that stays below p.
    ovra_tensor* at = ovra_cast(ctx, ovra_clamp(ctx, c, 0.0f, static_cast<float>(n - 1)), OVRA_TYPE_I32);
    ovra_tensor* ones = ovra_fill(ctx, ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 1, 1), 1.0f);
    ovra_set_name(ones, "top_p_ones");
    mask = as_vector(ctx, ovra_set_rows(ctx, as_column(ctx, mask), ones, at));
    // The logarithm turns 1 into 0 and 0 into -inf, so adding it leaves kept logits alone and
    // excludes the others. The row keeps its length.
    ovra_tensor* bias = ovra_log(ctx, mask);
    ovra_set_name(bias, "top_p_bias");
    data->logits = ovra_add(ctx, sorted, bias);
    ovra_set_name(data->logits, "top_p_logits");
}

const murel_sampler_i top_p_i = {
    murel_sampler_display_name, nullptr, top_p_apply, nullptr, top_p_clone, top_p_free,
    murel_sampler_backend_init_default, nullptr, top_p_backend_apply, nullptr, nullptr, noop_copy_state,
};

}  // namespace

murel_sampler* murel_sampler_init_top_p(float p, size_t min_keep) {
    // With p at 1 or above nothing is to be cut, so a pass-through takes its place.
    if (p >= 1.0f) return murel_sampler_init_empty("?top-p");
    auto* st = new top_p_state();
    st->p = p;
    st->min_keep = min_keep;
    return murel_sampler_init(&top_p_i, st);
}

// ---- min-p ----

namespace {

struct min_p_state {
    murel_sampler_backend head{"min-p"};
    float p;
    size_t min_keep;
};

void min_p_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    const auto* st = state_of<min_p_state>(smpl);
    if (st->p <= 0.0f || cur_p->size == 0) return;
    bool done = false;
    if (!cur_p->sorted) {
        float max_logit = -std::numeric_limits<float>::max();
        for (size_t i = 0; i < cur_p->size; ++i) max_logit = std::max(max_logit, cur_p->data[i].logit);
        // Asking for a probability of at least p times the best one is the same as asking for a
        // logit within ln(p) of the largest, so no softmax is needed. With a maximum of 10 and p =
        // 0.05 the limit is 10 - 2.996 = 7.004.
        const float min_logit = max_logit + logf(st->p);
        std::vector<murel_token_data> kept;
        kept.reserve(cur_p->size);
        for (size_t i = 0; i < cur_p->size; ++i) {
            if (cur_p->data[i].logit >= min_logit) kept.push_back(cur_p->data[i]);
        }
        // This path keeps the candidates in their present order and avoids a sort. If fewer than
        // min_keep pass, the array is left as it was and the sorted path below chooses which
        // others to keep.
        if (!kept.empty() && kept.size() >= st->min_keep) {
            std::copy(kept.begin(), kept.end(), cur_p->data);
            cur_p->size = kept.size();
            done = true;
        }
    }
    if (!done) {
        if (!cur_p->sorted) murel_token_data_array_partial_sort_inplace(cur_p, static_cast<int32_t>(cur_p->size));
        const float min_logit = cur_p->data[0].logit + logf(st->p);
        // Counting starts at 1, so the best candidate stays whatever p and min_keep are. The cut
        // falls at the first entry that is below the limit and has at least min_keep entries
        // before it.
        size_t i = 1;
        for (; i < cur_p->size; ++i) {
            if (cur_p->data[i].logit < min_logit && i >= st->min_keep) break;
        }
        cur_p->size = i;
    }
}

murel_sampler* min_p_clone(const murel_sampler* smpl) {
    const auto* st = state_of<min_p_state>(smpl);
    return murel_sampler_init_min_p(st->p, st->min_keep);
}
void min_p_free(murel_sampler* smpl) { delete state_of<min_p_state>(smpl); }

void min_p_backend_apply(murel_sampler* smpl, ovra_context* ctx, ovra_cgraph*, murel_sampler_data* data) {
    const float p = state_of<min_p_state>(smpl)->p;
    ovra_tensor* logits = as_vector(ctx, data->logits);
    ovra_tensor* m = ovra_argmax(ctx, logits);
    ovra_set_name(m, "max_idx");
    ovra_tensor* rows = as_column(ctx, logits);
    ovra_set_name(rows, "logits_rows");
    ovra_tensor* max_l = ovra_get_rows(ctx, rows, m);
    ovra_set_name(max_l, "max_logit");
    // logf(p) is finite here, because the constructor returns a pass-through for a p of zero or
    // less.
    ovra_tensor* limit = ovra_scale_bias(ctx, max_l, 1.0f, logf(p));
    ovra_set_name(limit, "min_p_threshold");
    ovra_tensor* mask = ovra_step(ctx, ovra_sub(ctx, logits, limit));
    ovra_set_name(mask, "min_p_mask");
    // Excluded entries get -inf added instead of being removed, so the row keeps its length and
    // data->candidates needs no change.
    ovra_tensor* bias = ovra_log(ctx, mask);
    ovra_set_name(bias, "min_p_bias");
    data->logits = ovra_add(ctx, logits, bias);
    ovra_set_name(data->logits, "min_p_logits");
}

const murel_sampler_i min_p_i = {
    murel_sampler_display_name, nullptr, min_p_apply, nullptr, min_p_clone, min_p_free,
    murel_sampler_backend_init_default, nullptr, min_p_backend_apply, nullptr, nullptr, noop_copy_state,
};

}  // namespace

murel_sampler* murel_sampler_init_min_p(float p, size_t min_keep) {
    if (p <= 0.0f) return murel_sampler_init_empty("?min-p");
    auto* st = new min_p_state();
    st->p = p;
    st->min_keep = min_keep;
    return murel_sampler_init(&min_p_i, st);
}

// ---- temp and temp-ext ----

namespace {

struct temp_state {
    murel_sampler_backend head{"temp"};
    float temp;
};

struct temp_ext_state {
    murel_sampler_backend head{"temp-ext"};
    float temp;
    // How far the temperature may move to either side of temp. Zero or less turns the dynamic part
    // off.
    float delta;
    float exponent;
};

void temp_backend(ovra_context* ctx, murel_sampler_data* data, float temp) {
    ovra_tensor* logits = as_vector(ctx, data->logits);
    // The greedy case shrinks the row to the single best entry, whose position becomes 0. The
    // candidates must therefore be set as well, or the token id would be lost.
    if (temp <= 0.0f) {
        ovra_tensor* m = ovra_argmax(ctx, logits);
        ovra_set_name(m, "temp_max_idx");
        data->candidates = data->candidates ? pick(ctx, data->candidates, m) : m;
        data->logits = pick(ctx, logits, m);
        return;
    }
    data->logits = ovra_scale(ctx, logits, 1.0f / temp);
}

void temp_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    murel_sampler_temp_impl(cur_p, state_of<temp_state>(smpl)->temp);
}
murel_sampler* temp_clone(const murel_sampler* smpl) { return murel_sampler_init_temp(state_of<temp_state>(smpl)->temp); }
void temp_free(murel_sampler* smpl) { delete state_of<temp_state>(smpl); }
void temp_backend_apply(murel_sampler* smpl, ovra_context* ctx, ovra_cgraph*, murel_sampler_data* data) {
    temp_backend(ctx, data, state_of<temp_state>(smpl)->temp);
}

const murel_sampler_i temp_i = {
    murel_sampler_display_name, nullptr, temp_apply, nullptr, temp_clone, temp_free,
    murel_sampler_backend_init_default, nullptr, temp_backend_apply, nullptr, nullptr, noop_copy_state,
};

void temp_ext_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    const auto* st = state_of<temp_ext_state>(smpl);
    if (st->delta <= 0.0f) {
        murel_sampler_temp_impl(cur_p, st->temp);
        return;
    }
    // The range is cut off at zero: temp 0.8 with delta 0.5 gives 0.3 to 1.3, while temp 0.3 with
    // the same delta gives 0 to 0.8.
    const float min_temp = std::max(0.0f, st->temp - st->delta);
    const float max_temp = st->temp + st->delta;
    // With one candidate the greatest possible entropy is ln(1) = 0, and the division further down
    // would have no meaning.
    if (cur_p->size <= 1) return;
    const float max_entropy = -logf(1.0f / static_cast<float>(cur_p->size));
    murel_sampler_softmax_impl(cur_p, true);
    float entropy = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float p = cur_p->data[i].p;
        // Entries with p = 0 add nothing to the entropy, but 0 times the logarithm of 0 would make
        // the sum NaN.
        if (p > 0.0f) entropy -= logf(p) * p;
    }
    const float normalized = entropy / max_entropy;
    // An even distribution has normalized entropy 1 and gets max_temp; one certain candidate has 0
    // and, for a positive exponent, gets min_temp. With a range of 0.3 to 1.3, exponent 1 and a
    // normalized entropy of 0.5, the temperature is 0.8.
    const float dyn_temp = min_temp + (max_temp - min_temp) * powf(normalized, st->exponent);
    murel_sampler_temp_impl(cur_p, dyn_temp);
    // The softmax above sorted the candidates, and scaling keeps the best one in front. The
    // probabilities are recalculated because they still belong to the logits before scaling.
    const double max_l = cur_p->data[0].logit;
    double sum = 0.0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const double p = exp(cur_p->data[i].logit - max_l);
        cur_p->data[i].p = static_cast<float>(p);
        sum += p;
    }
    for (size_t i = 0; i < cur_p->size; ++i) cur_p->data[i].p = static_cast<float>(cur_p->data[i].p / sum);
}

murel_sampler* temp_ext_clone(const murel_sampler* smpl) {
    const auto* st = state_of<temp_ext_state>(smpl);
    return murel_sampler_init_temp_ext(st->temp, st->delta, st->exponent);
}
void temp_ext_free(murel_sampler* smpl) { delete state_of<temp_ext_state>(smpl); }

void temp_ext_backend_apply(murel_sampler* smpl, ovra_context* ctx, ovra_cgraph*, murel_sampler_data* data) {
    const auto* st = state_of<temp_ext_state>(smpl);
    if (st->delta <= 0.0f || st->temp <= 0.0f) {
        temp_backend(ctx, data, st->temp);
        return;
    }
    const float min_temp = std::max(0.0f, st->temp - st->delta);
    const float max_temp = st->temp + st->delta;
    ovra_tensor* logits = as_vector(ctx, data->logits);
    const int64_t n = ovra_nelements(logits);
    auto named = [](ovra_tensor* t, const char* name) { return ovra_set_name(t, name); };
    ovra_tensor* probs = named(ovra_soft_max(ctx, logits), "temp_ext_softmax_probs");
    // The lower limit keeps the logarithm finite for entries with probability 0, such as those an
    // earlier sampler set to -inf.
    ovra_tensor* clamped = named(ovra_clamp(ctx, probs, 1e-10f, 1.0f), "temp_ext_probs_clamped");
    ovra_tensor* logp = named(ovra_log(ctx, clamped), "temp_ext_log_probs");
    ovra_tensor* plogp = named(ovra_mul(ctx, clamped, logp), "temp_ext_p_log_p");
    ovra_tensor* sum = named(ovra_sum(ctx, plogp), "temp_ext_sum_p_log_p");
    ovra_tensor* entropy = named(ovra_scale(ctx, sum, -1.0f), "temp_ext_entropy");
    ovra_tensor* norm = named(ovra_scale(ctx, entropy, 1.0f / logf(static_cast<float>(n))), "temp_ext_norm_entropy");
    // The power is built as exp(exponent * ln(x)), from a logarithm, a scale and an exponential.
    ovra_tensor* lnorm = named(ovra_log(ctx, norm), "temp_ext_log_norm_entropy");
    ovra_tensor* scaled = named(ovra_scale(ctx, lnorm, st->exponent), "temp_ext_scaled_log");
    ovra_tensor* pw = named(ovra_exp(ctx, scaled), "temp_ext_pow_entropy");
    ovra_tensor* dyn = named(ovra_scale_bias(ctx, pw, max_temp - min_temp, min_temp), "temp_ext_dyn_temp");
    data->logits = named(ovra_div(ctx, logits, dyn), "temp_ext_scaled_logits");
}

const murel_sampler_i temp_ext_i = {
    murel_sampler_display_name, nullptr, temp_ext_apply, nullptr, temp_ext_clone, temp_ext_free,
    murel_sampler_backend_init_default, nullptr, temp_ext_backend_apply, nullptr, nullptr, noop_copy_state,
};

}  // namespace

murel_sampler* murel_sampler_init_temp(float temp) {
    // Dividing by 1 changes nothing. For the dynamic variant below that is true only when delta is
    // off as well.
    if (temp == 1.0f) return murel_sampler_init_empty("?temp");
    auto* st = new temp_state();
    st->temp = temp;
    return murel_sampler_init(&temp_i, st);
}

murel_sampler* murel_sampler_init_temp_ext(float temp, float delta, float exponent) {
    if (temp == 1.0f && delta <= 0.0f) return murel_sampler_init_empty("?temp-ext");
    auto* st = new temp_ext_state();
    st->temp = temp;
    st->delta = delta;
    st->exponent = exponent;
    return murel_sampler_init(&temp_ext_i, st);
}

// ---- penalties ----

namespace {

using penalties_state = murel_sampler_penalties_state;

bool penalties_is_noop(const penalties_state* st) {
    return st->penalty_last_n == 0 ||
           (st->penalty_repeat == 1.0f && st->penalty_freq == 0.0f && st->penalty_present == 0.0f);
}

void penalties_accept(murel_sampler* smpl, murel_token token) {
    auto* st = state_of<penalties_state>(smpl);
    // token_count holds how often each token occurs among the last penalty_last_n tokens in prev;
    // the two must change together.
    if (st->penalty_last_n == 0) return;
    st->token_count[token]++;
    // When the window is full the oldest token is taken out of the counts before push_back stores
    // the new one. With room for three and 5, 7, 5 in the window, accepting 7 first makes both
    // counts 2 and then lowers 5 to 1. A count of 0 is erased, so being in the map means being in
    // the window.
    if (st->prev.size() >= static_cast<size_t>(st->penalty_last_n)) {
        const murel_token old = st->prev.front();
        auto it = st->token_count.find(old);
        if (it != st->token_count.end() && --it->second == 0) st->token_count.erase(it);
    }
    st->prev.push_back(token);
}

void penalties_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    auto* st = state_of<penalties_state>(smpl);
    if (penalties_is_noop(st)) return;
    for (size_t i = 0; i < cur_p->size; ++i) {
        auto it = st->token_count.find(cur_p->data[i].id);
        if (it == st->token_count.end()) continue;
        const int c = it->second;
        float& l = cur_p->data[i].logit;
        // Dividing a negative logit would raise it, so negative ones are multiplied: a
        // penalty_repeat above 1 then lowers both kinds. With repeat 1.1, frequency 0.1, presence
        // 0.5 and two occurrences, 2.2 becomes 2.0 - 0.7 = 1.3, and -2 becomes -2.2 - 0.7 = -2.9.
        if (l <= 0.0f) {
            l *= st->penalty_repeat;
        } else {
            l /= st->penalty_repeat;
        }
        l -= static_cast<float>(c) * st->penalty_freq + static_cast<float>(c > 0 ? 1 : 0) * st->penalty_present;
    }
    // The penalties can change which logit is largest, so later samplers must not trust the old
    // order.
    cur_p->sorted = false;
}

void penalties_reset(murel_sampler* smpl) {
    auto* st = state_of<penalties_state>(smpl);
    st->prev.clear();
    st->token_count.clear();
}

murel_sampler* penalties_clone(const murel_sampler* smpl) {
    const auto* src = state_of<penalties_state>(smpl);
    murel_sampler* res = murel_sampler_init_penalties(src->n_vocab, src->penalty_last_n, src->penalty_repeat,
                                                      src->penalty_freq, src->penalty_present);
    // The constructor can return a pass-through, whose ctx is of another type, so the interface is
    // checked before the history is written into it.
    if (res->iface != &murel_sampler_empty_i) {
        auto* dst = state_of<penalties_state>(res);
        dst->prev = src->prev;
        dst->token_count = src->token_count;
    }
    return res;
}

void penalties_free(murel_sampler* smpl) { delete state_of<penalties_state>(smpl); }

bool penalties_backend_init(murel_sampler* smpl, ovra_backend_buffer_type_t buft, uint32_t max_outputs) {
    auto* st = state_of<penalties_state>(smpl);
    // The graph path scatters into a vocabulary-sized vector: without a
    // vocabulary size it stays on the CPU.
    if (max_outputs > 1 || st->n_vocab <= 0) {
        OVRA_ASSERT(st->head.is_init == false);
        st->head.is_init = true;
        st->head.support = false;
        return false;
    }
    return murel_sampler_backend_init_default(smpl, buft, max_outputs);
}

void penalties_backend_apply(murel_sampler* smpl, ovra_context* ctx, ovra_cgraph*, murel_sampler_data* data) {
    auto* st = state_of<penalties_state>(smpl);
    if (penalties_is_noop(st)) return;
    OVRA_ASSERT(st->n_vocab > 0);
    st->has_candidates = data->candidates != nullptr;
    // The window cannot contain more distinct tokens than its length or than the vocabulary has,
    // so this many slots are enough. The tensor size stays fixed while the number of tokens in use
    // varies.
    st->n_max = std::min(st->n_vocab, st->penalty_last_n);
    st->inp_token_ids = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, st->n_max);
    ovra_set_name(st->inp_token_ids, "penalties_token_ids");
    ovra_set_input(st->inp_token_ids);
    st->inp_counts = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, st->n_max);
    ovra_set_name(st->inp_counts, "penalties_counts");
    ovra_set_input(st->inp_counts);
    if (st->token_ids.size() != static_cast<size_t>(st->n_max)) {
        st->token_ids.assign(static_cast<size_t>(st->n_max), 0);
        st->counts.assign(static_cast<size_t>(st->n_max), 0);
    }

    ovra_tensor* logits = as_vector(ctx, data->logits);
    // Records the range of ids that may be used as row numbers, for penalties_backend_set_input:
    // the vocabulary when the counts are scattered, the length of the logits row when it is
    // indexed directly.
    st->n_logits = data->candidates ? st->n_vocab : ovra_nelements(logits);
    ovra_tensor* counts = ovra_cast(ctx, st->inp_counts, OVRA_TYPE_F32);
    ovra_tensor* target;
    if (data->candidates) {
        const int64_t n_candidates = ovra_nelements(data->candidates);
        OVRA_ASSERT(n_candidates == ovra_nelements(logits));
        // With candidates a position is no longer a token id. The counts are written into a
        // vocabulary-sized column and read back at each candidate's id, which gives one count per
        // logit.
        ovra_tensor* zeros = ovra_fill(ctx, ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 1, st->n_vocab), 0.0f);
        ovra_tensor* scattered = ovra_set_rows(ctx, zeros, as_column(ctx, counts), st->inp_token_ids);
        counts = as_vector(ctx, pick(ctx, scattered, data->candidates));
        target = logits;
    } else {
        // Without candidates just the rows named in the input are taken out, penalised and written
        // back at the end.
        target = as_vector(ctx, pick(ctx, logits, st->inp_token_ids));
    }
    ovra_tensor* present = ovra_step(ctx, counts);
    ovra_tensor* absent = ovra_scale_bias(ctx, present, -1.0f, 1.0f);
    if (st->penalty_repeat != 1.0f) {
        const float r = st->penalty_repeat;
        ovra_tensor* pos = ovra_step(ctx, target);
        // Selects the factor by sign without a branch. With r = 2, a positive logit gets (0.5 - 2)
        // + 2 = 0.5, and any other gets 2.
        ovra_tensor* factor = ovra_scale_bias(ctx, pos, 1.0f / r - r, r);
        // The factor counts where the token is present and is replaced by 1 where it is absent, so
        // logits of tokens outside the window are unchanged.
        target = ovra_mul(ctx, target, ovra_add(ctx, ovra_mul(ctx, factor, present), absent));
    }
    if (st->penalty_freq != 0.0f) target = ovra_sub(ctx, target, ovra_scale(ctx, counts, st->penalty_freq));
    if (st->penalty_present != 0.0f) target = ovra_sub(ctx, target, ovra_scale(ctx, present, st->penalty_present));
    if (data->candidates) {
        data->logits = target;
    } else {
        data->logits = as_vector(ctx, ovra_set_rows(ctx, as_column(ctx, logits), as_column(ctx, target),
                                                    st->inp_token_ids));
    }
}

void penalties_backend_set_input(murel_sampler* smpl) {
    auto* st = state_of<penalties_state>(smpl);
    // There is nothing to fill when no graph has been built since the inputs were last cleared, or
    // when the settings have no effect.
    if (!st->inp_token_ids || !st->inp_counts || st->n_max <= 0 || st->n_vocab <= 0 || penalties_is_noop(st)) return;
    // Ids outside the vocabulary (or past a narrowed logits row) match no
    // logit; on the graph they would index past the tensors.
    const int64_t limit = std::min<int64_t>(st->n_vocab, st->n_logits);
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (const auto& kv : st->token_count) {
        if (kv.first < 0 || kv.first >= limit) continue;
        OVRA_ASSERT(pairs.size() < static_cast<size_t>(st->n_max));
        pairs.emplace_back(kv.first, kv.second);
    }
    // Sorting by id makes the uploaded arrays independent of the order in which the map is walked.
    std::sort(pairs.begin(), pairs.end());
    size_t n_active = pairs.size();
    for (size_t i = 0; i < n_active; i++) {
        st->token_ids[i] = pairs[i].first;
        st->counts[i] = pairs[i].second;
    }
    // Unused slots need a valid row that no real entry uses; repeating a penalised token could
    // overwrite its result with an unpenalised one. The smallest id not in the window is taken,
    // with count 0, so its logit is written back unchanged. Counts {0: 2, 3: 1} with four slots
    // give ids 0, 3, 1, 1 and counts 2, 1, 0, 0.
    if (n_active < static_cast<size_t>(st->n_max)) {
        int32_t filler = 0;
        while (st->token_count.count(filler)) filler++;
        OVRA_ASSERT(filler < limit);
        for (size_t i = n_active; i < static_cast<size_t>(st->n_max); i++) {
            st->token_ids[i] = filler;
            st->counts[i] = 0;
        }
    }
    ovra_backend_tensor_set(st->inp_token_ids, st->token_ids.data(), 0, st->token_ids.size() * sizeof(int32_t));
    ovra_backend_tensor_set(st->inp_counts, st->counts.data(), 0, st->counts.size() * sizeof(int32_t));
}

void penalties_backend_clear_inputs(murel_sampler* smpl) {
    auto* st = state_of<penalties_state>(smpl);
    st->inp_token_ids = nullptr;
    st->inp_counts = nullptr;
}

void penalties_copy_state(const murel_sampler* src, murel_sampler* dst) {
    const auto* s = state_of<penalties_state>(src);
    auto* d = state_of<penalties_state>(dst);
    // Only the history is transferred. The penalty settings, graph flags and input tensors remain
    // those of the destination.
    d->prev = s->prev;
    d->token_count = s->token_count;
}

const murel_sampler_i penalties_i = {
    murel_sampler_display_name, penalties_accept, penalties_apply, penalties_reset, penalties_clone,
    penalties_free, penalties_backend_init, nullptr, penalties_backend_apply, penalties_backend_set_input,
    penalties_backend_clear_inputs, penalties_copy_state,
};

}  // namespace

murel_sampler* murel_sampler_init_penalties(int32_t n_vocab, int32_t penalty_last_n, float penalty_repeat,
                                            float penalty_freq, float penalty_present) {
    // A negative window counts as zero, and zero turns the sampler off. This comes before the cast
    // to size_t below, where a negative number would become a huge capacity.
    penalty_last_n = std::max(penalty_last_n, 0);
    if (penalty_last_n == 0 || (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f)) {
        return murel_sampler_init_empty("?penalties");
    }
    auto* st = new penalties_state{murel_sampler_backend("penalties"), n_vocab, penalty_last_n, penalty_repeat,
                                   penalty_freq, penalty_present,
                                   ring_buffer<murel_token>(static_cast<size_t>(penalty_last_n)),
                                   {}, nullptr, nullptr, 0, 0, false, {}, {}};
    return murel_sampler_init(&penalties_i, st);
}

// ---- logit bias ----

namespace {

struct logit_bias_state {
    murel_sampler_backend head{"logit-bias"};
    int32_t n_vocab;
    // The constructor admits only ids from 0 to n_vocab - 1, which the assertion in
    // logit_bias_backend_set_input relies on.
    std::vector<murel_logit_bias> logit_bias;
    // Work space for logit_bias_apply, emptied at the start of each call that has biases to apply.
    std::vector<murel_logit_bias> to_search;
    ovra_tensor* inp_logit_bias = nullptr;
    ovra_tensor* inp_logit_idxs = nullptr;
    int64_t n_logits = 0;  // entries of the graph's logits
};

void logit_bias_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    auto* st = state_of<logit_bias_state>(smpl);
    if (st->logit_bias.empty()) return;
    st->to_search.clear();
    for (const auto& lb : st->logit_bias) {
        // In a full row in its first order, token t sits at index t and is found at once. The id
        // is compared because an earlier sampler may have sorted or shortened the row; such
        // entries are put aside for the search below.
        if (lb.token >= 0 && static_cast<size_t>(lb.token) < cur_p->size && cur_p->data[lb.token].id == lb.token) {
            cur_p->data[lb.token].logit += lb.bias;
        } else {
            st->to_search.push_back(lb);
        }
    }
    if (st->to_search.empty()) return;
    for (size_t i = 0; i < cur_p->size; ++i) {
        for (const auto& lb : st->to_search) {
            if (cur_p->data[i].id == lb.token) {
                cur_p->data[i].logit += lb.bias;
                break;
            }
        }
    }
}

murel_sampler* logit_bias_clone(const murel_sampler* smpl) {
    const auto* st = state_of<logit_bias_state>(smpl);
    return murel_sampler_init_logit_bias(st->n_vocab, static_cast<int32_t>(st->logit_bias.size()),
                                         st->logit_bias.data());
}
void logit_bias_free(murel_sampler* smpl) { delete state_of<logit_bias_state>(smpl); }

bool logit_bias_backend_init(murel_sampler* smpl, ovra_backend_buffer_type_t, uint32_t) {
    auto* st = state_of<logit_bias_state>(smpl);
    OVRA_ASSERT(st->head.is_init == false);
    st->head.is_init = true;
    st->head.support = true;
    return true;
}

void logit_bias_backend_apply(murel_sampler* smpl, ovra_context* ctx, ovra_cgraph*, murel_sampler_data* data) {
    auto* st = state_of<logit_bias_state>(smpl);
    if (st->logit_bias.empty()) return;
    const int64_t n = static_cast<int64_t>(st->logit_bias.size());
    // The biases are the same for each output of a graph, so the inputs are created once and
    // shared by later calls, until logit_bias_backend_clear_inputs drops them.
    if (!st->inp_logit_bias) {
        OVRA_ASSERT(st->inp_logit_idxs == nullptr);
        st->inp_logit_bias = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 1, n);
        ovra_set_name(st->inp_logit_bias, "logit_bias");
        ovra_set_input(st->inp_logit_bias);
        st->inp_logit_idxs = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, n);
        ovra_set_name(st->inp_logit_idxs, "logit_idxs");
        ovra_set_input(st->inp_logit_idxs);
    }
    ovra_tensor* logits = as_vector(ctx, data->logits);
    const int64_t n_logits = ovra_nelements(logits);
    // Kept for logit_bias_backend_set_input, which has to know where the spare row begins.
    st->n_logits = n_logits;
    // One spare row takes the biases of ids past a narrowed logits row.
    ovra_tensor* zeros = ovra_fill(ctx, ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 1, n_logits + 1), 0.0f);
    ovra_tensor* b = ovra_set_rows(ctx, zeros, st->inp_logit_bias, st->inp_logit_idxs);
    // The view covers the first n_logits entries and so leaves the spare row out of the addition.
    data->logits = ovra_add(ctx, logits, ovra_view_1d(ctx, b, n_logits, 0));
}

void logit_bias_backend_set_input(murel_sampler* smpl) {
    auto* st = state_of<logit_bias_state>(smpl);
    if (st->logit_bias.empty()) return;
    OVRA_ASSERT(st->inp_logit_bias != nullptr);
    OVRA_ASSERT(st->inp_logit_idxs != nullptr);
    std::vector<float> bias;
    std::vector<int32_t> idxs;
    for (const auto& lb : st->logit_bias) {
        OVRA_ASSERT(lb.token >= 0 && lb.token < (int32_t)st->n_vocab);
        bias.push_back(lb.bias);
        // An id past the row is sent to the spare one. With 100 logits, token 250 goes to row 100,
        // which the view cuts off, so its bias has no effect.
        idxs.push_back(lb.token < st->n_logits ? lb.token : static_cast<int32_t>(st->n_logits));
    }
    ovra_backend_tensor_set(st->inp_logit_bias, bias.data(), 0, bias.size() * sizeof(float));
    ovra_backend_tensor_set(st->inp_logit_idxs, idxs.data(), 0, idxs.size() * sizeof(int32_t));
}

void logit_bias_backend_clear_inputs(murel_sampler* smpl) {
    auto* st = state_of<logit_bias_state>(smpl);
    // The null pointers make the next build create new inputs in its own context. Otherwise
    // logit_bias_backend_apply would reuse tensors from a context that may be gone.
    st->inp_logit_bias = nullptr;
    st->inp_logit_idxs = nullptr;
}

const murel_sampler_i logit_bias_i = {
    murel_sampler_display_name, nullptr, logit_bias_apply, nullptr, logit_bias_clone, logit_bias_free,
    logit_bias_backend_init, nullptr, logit_bias_backend_apply, logit_bias_backend_set_input,
    logit_bias_backend_clear_inputs, noop_copy_state,
};

}  // namespace

murel_sampler* murel_sampler_init_logit_bias(int32_t n_vocab, int32_t n_logit_bias, const murel_logit_bias* logit_bias) {
    if (n_logit_bias <= 0 || !logit_bias) return murel_sampler_init_empty("?logit-bias");
    auto* st = new logit_bias_state();
    st->n_vocab = n_vocab;
    for (int32_t i = 0; i < n_logit_bias; i++) {
        // An id outside the vocabulary matches no candidate; on the graph it
        // would be written past the logits, so it is dropped here.
        if (logit_bias[i].token < 0 || logit_bias[i].token >= n_vocab) {
            MUREL_LOG_WARN("%s: token %d outside the vocabulary (%d tokens), bias ignored\n", __func__,
                           logit_bias[i].token, n_vocab);
            continue;
        }
        st->logit_bias.push_back(logit_bias[i]);
    }
    // When all biases were dropped a pass-through is returned, and the state has to be deleted
    // here because no handle has taken it over yet.
    if (st->logit_bias.empty()) {
        delete st;
        return murel_sampler_init_empty("?logit-bias");
    }
    return murel_sampler_init(&logit_bias_i, st);
}

// ---- seed query ----


uint32_t murel_sampler_get_seed(const murel_sampler* smpl) {
    if (!smpl || !smpl->iface) return MUREL_DEFAULT_SEED;
    // Reports the seed in use, not the one requested, so a run started with the default seed can
    // be repeated.
    if (smpl->iface == &murel_sampler_dist_i) return state_of<murel_sampler_dist_state>(smpl)->seed_cur;
    if (smpl->iface == &murel_sampler_mirostat_i) return state_of<murel_sampler_mirostat_state>(smpl)->seed_cur;
    if (smpl->iface == &murel_sampler_mirostat_v2_i) {
        return state_of<murel_sampler_mirostat_v2_state>(smpl)->seed_cur;
    }
    if (smpl->iface == &murel_sampler_chain_i) {
        const auto& members = chain_of(smpl)->samplers;
        // The chain is searched from its end, so the last member with a seed decides. Nested
        // chains are searched through the recursion. MUREL_DEFAULT_SEED as a result means that
        // none was found.
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            const uint32_t seed = murel_sampler_get_seed(it->ptr);
            if (seed != MUREL_DEFAULT_SEED) return seed;
        }
    }
    return MUREL_DEFAULT_SEED;
}

// The reasoning-budget sampler and its tag matcher.
#include "reasoning-budget.h"
#include "common-init.h"
#include "common-log.h"
#include "common-utf8.h"

#include <algorithm>
#include <cmath>
#include <deque>

// Limits a reasoning section by running accepted tokens through a state machine and masking
// candidates while closing tokens are forced. Two matchers, built as tries with failure links,
// spot the start and end tags. Accepting a token moves the state, the counter and the forced
// position; applying only reads them, so a chosen token must be accepted before the next apply. A
// spent budget leads to forcing, by way of a wait when the last token ends inside a character.
reasoning_tag_matcher::reasoning_tag_matcher(const std::vector<std::vector<murel_token>>& seqs) {
    for (const std::vector<murel_token>& s : seqs) {
        // An empty sequence would end at the root and match on every token. Ids index this
        // filtered list, not the caller's.
        if (s.empty() || std::find(sequences.begin(), sequences.end(), s) != sequences.end()) continue;
        sequences.push_back(s);
    }
    nodes.emplace_back();
    for (size_t id = 0; id < sequences.size(); id++) {
        int32_t n = 0;
        for (murel_token t : sequences[id]) {
            int32_t c = child(n, t);
            if (c < 0) {
                c = int32_t(nodes.size());
                nodes.emplace_back();
                // The parent is looked up again by index, since the emplace_back above may have
                // moved the nodes.
                nodes[size_t(n)].next.push_back({t, c});
            }
            n = c;
        }
        if (nodes[size_t(n)].output < 0) nodes[size_t(n)].output = int32_t(id);
    }
    // Breadth first: failure links and inherited outputs.
    std::deque<int32_t> queue;
    for (const auto& e : nodes[0].next) queue.push_back(e.second);
    while (!queue.empty()) {
        const int32_t n = queue.front();
        queue.pop_front();
        for (const auto& e : nodes[size_t(n)].next) {
            const int32_t c = e.second;
            // A child of the root must fail to the root: step from there would find the child
            // itself and make a loop. Deeper nodes rely on the shallower links that breadth-first
            // order has already set.
            nodes[size_t(c)].fail = n == 0 ? 0 : step(nodes[size_t(n)].fail, e.first);
            // A node's own pattern wins over an inherited one. With {1,2,3} and {2}, the node for
            // 1,2 inherits {2}, so the stream 1,2 reports {2}.
            if (nodes[size_t(c)].output < 0) nodes[size_t(c)].output = nodes[size_t(nodes[size_t(c)].fail)].output;
            queue.push_back(c);
        }
    }
}

int32_t reasoning_tag_matcher::child(int32_t n, murel_token t) const {
    for (const auto& e : nodes[size_t(n)].next) {
        if (e.first == t) return e.second;
    }
    return -1;
}

// With the pattern {1,1,2} and the stream 1,1,1,2, the third 1 has no child, falls back to the
// node for a single 1 and steps on to 1,1, so the 2 still completes the match.
int32_t reasoning_tag_matcher::step(int32_t n, murel_token t) const {
    for (;;) {
        const int32_t c = child(n, t);
        if (c >= 0) return c;
        if (n == 0) return 0;
        n = nodes[size_t(n)].fail;
    }
}

int32_t reasoning_tag_matcher::advance(murel_token token) {
    state = step(state, token);
    const int32_t id = nodes[size_t(state)].output;
    if (id >= 0) state = 0;
    return id;
}

namespace {

struct budget_ctx {
    const murel_vocab* vocab;
    reasoning_tag_matcher start;
    reasoning_tag_matcher end;
    std::vector<murel_token> forced;
    int32_t budget;
    int32_t remaining;
    common_reasoning_budget_state state;
    size_t force_pos = 0;
    int32_t matched_end = -1;
};

void budget_log(const char* fmt, int32_t value = 0) {
    if (common_log_get_verbosity() < 4) return;
    char text[128];
    snprintf(text, sizeof text, fmt, value);
    common_log_add(common_log_instance(), OVRA_LOG_LEVEL_INFO, "cmn  %12.*s: %s", 12, "common_reasoning_budget_accept",
                   text);
}

// The cast is unchecked: the sampler must be one made with budget_iface.
budget_ctx* ctx_of(const murel_sampler* s) { return static_cast<budget_ctx*>(s->ctx); }

void start_section(budget_ctx& c, const char* message) {
    c.state = REASONING_BUDGET_COUNTING;
    c.remaining = c.budget;
    budget_log(message, c.budget);
    // With no budget the first token after the start tag is already a forced one.
    if (c.remaining <= 0) {
        c.state = REASONING_BUDGET_FORCING;
        c.force_pos = 0;
        budget_log("budget=0, forcing immediately\n");
    }
}

void budget_accept(murel_sampler* smpl, murel_token token) {
    budget_ctx& c = *ctx_of(smpl);
    switch (c.state) {
        case REASONING_BUDGET_IDLE:
            if (c.start.advance(token) >= 0) start_section(c, "activated, budget=%d tokens\n");
            break;
        case REASONING_BUDGET_COUNTING:
        case REASONING_BUDGET_WAITING_UTF8: {
            // The end tag is tested before the budget, so a tag completed by the last budgeted
            // token still counts as a natural end.
            const int32_t id = c.end.advance(token);
            if (id >= 0) {
                c.end.reset();
                c.state = REASONING_BUDGET_DONE;
                c.matched_end = id;
                budget_log("deactivated (natural end)\n");
                break;
            }
            const bool complete = c.vocab == nullptr || utf8_is_complete(common_token_to_piece(c.vocab, token, false));
            if (c.state == REASONING_BUDGET_WAITING_UTF8) {
                if (complete) {
                    c.state = REASONING_BUDGET_FORCING;
                    c.force_pos = 0;
                    // Tokens from before the forced sequence must not combine with it into an end
                    // tag.
                    c.end.reset();
                    budget_log("UTF-8 complete, now forcing end sequence\n");
                }
                break;
            }
            // A budget of 3 goes to 2, 1, 0, so the third token is the one that ends counting. The
            // tokens of an unfinished end tag count too.
            if (--c.remaining > 0) break;
            c.end.reset();
            if (complete) {
                c.state = REASONING_BUDGET_FORCING;
                c.force_pos = 0;
                budget_log("budget exhausted, forcing end sequence\n");
            } else {
                c.state = REASONING_BUDGET_WAITING_UTF8;
                budget_log("budget exhausted, waiting for UTF-8 completion\n");
            }
            break;
        }
        case REASONING_BUDGET_FORCING: {
            const int32_t id = c.end.advance(token);
            // The position moves for whatever token is accepted. An end tag found inside the
            // forced sequence finishes early; otherwise the sequence runs out and matched_end
            // stays -1.
            c.force_pos++;
            if (id >= 0 || c.force_pos >= c.forced.size()) {
                c.state = REASONING_BUDGET_DONE;
                c.matched_end = id;
                budget_log("forced sequence complete, done\n");
            }
            break;
        }
        case REASONING_BUDGET_DONE:
            if (c.start.advance(token) >= 0) {
                c.end.reset();
                c.matched_end = -1;
                start_section(c, "re-activated on new start tag, budget=%d tokens\n");
            }
            break;
    }
}

void budget_apply(murel_sampler* smpl, murel_token_data_array* cur_p) {
    const budget_ctx& c = *ctx_of(smpl);
    // The position is not moved here, so applying twice for the same token masks the same way.
    if (c.state != REASONING_BUDGET_FORCING || c.force_pos >= c.forced.size()) return;
    const murel_token want = c.forced[c.force_pos];
    for (size_t i = 0; i < cur_p->size; i++) {
        if (cur_p->data[i].id != want) cur_p->data[i].logit = -INFINITY;
    }
}

void budget_reset(murel_sampler* smpl) {
    budget_ctx& c = *ctx_of(smpl);
    // Goes back to idle whatever state the sampler was created in.
    c.remaining = c.budget;
    c.state = REASONING_BUDGET_IDLE;
    c.start.reset();
    c.end.reset();
    c.force_pos = 0;
    c.matched_end = -1;
}

const char* budget_name(const murel_sampler*) { return "reasoning-budget"; }
// Declared ahead because the table below needs its address and its body needs the table.
murel_sampler* budget_clone(const murel_sampler* smpl);
void budget_free(murel_sampler* smpl) { delete ctx_of(smpl); }

const murel_sampler_i budget_iface = {
    /*name =*/budget_name,
    /*accept =*/budget_accept,
    /*apply =*/budget_apply,
    /*reset =*/budget_reset,
    /*clone =*/budget_clone,
    /*free =*/budget_free,
    /*backend_init =*/nullptr,
    /*backend_accept =*/nullptr,
    /*backend_apply =*/nullptr,
    /*backend_set_input =*/nullptr,
    /*backend_clear_inputs =*/nullptr,
    /*copy_state =*/nullptr,
};

murel_sampler* budget_clone(const murel_sampler* smpl) {
    // The copy takes the matchers' progress, the state and the counters along, while both contexts
    // point to the same vocabulary.
    return murel_sampler_init(&budget_iface, new budget_ctx(*ctx_of(smpl)));
}

}  // namespace

murel_sampler* common_reasoning_budget_init(const murel_vocab* vocab,
                                            const std::vector<std::vector<murel_token>>& start_sequences,
                                            const std::vector<std::vector<murel_token>>& end_sequences,
                                            const std::vector<murel_token>& forced_tokens, int32_t budget,
                                            common_reasoning_budget_state initial_state) {
    // Counting is checked only after a token is accepted, so starting there with no budget would
    // let one unforced token through.
    const common_reasoning_budget_state state =
        initial_state == REASONING_BUDGET_COUNTING && budget <= 0 ? REASONING_BUDGET_FORCING : initial_state;
    budget_ctx* c = new budget_ctx{vocab,  reasoning_tag_matcher(start_sequences), reasoning_tag_matcher(end_sequences),
                                   forced_tokens, budget, budget, state, 0, -1};
    return murel_sampler_init(&budget_iface, c);
}

common_reasoning_budget_state common_reasoning_budget_get_state(const murel_sampler* smpl) {
    return smpl ? ctx_of(smpl)->state : REASONING_BUDGET_IDLE;
}

const std::vector<murel_token>* common_reasoning_budget_matched_end(const murel_sampler* smpl) {
    if (!smpl) return nullptr;
    const budget_ctx& c = *ctx_of(smpl);
    if (c.matched_end < 0) return nullptr;
    // Points into the sampler's own matcher, so it must not be used after the sampler is freed.
    return &c.end.get_sequences()[size_t(c.matched_end)];
}

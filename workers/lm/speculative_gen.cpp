/*
 * Generates tokens by letting a draft model propose a run of tokens and a target model accept or
 * replace them through rejection sampling. The generation entry point first brings both model
 * memories up to the prompt minus its last token, then loops: draft, pick proposals from the
 * drafter's rows, evaluate them in one target batch, judge them in order, trim both memories and
 * write the tokens. At the top of each round the memories hold the tokens before the newest one,
 * which is still to be evaluated. The evaluated flag tells the next request whether the kept
 * tokens still describe the memories, so it goes false before they change and true only after they
 * match again. A low-rank correction read from the draft file adjusts a drafter row when the
 * worker's pick differs from the drafter's.
 */
#include "speculative_gen.h"

#include "common-batch.h"
#include "okto.h"
#include "ovra-platform.h"
#include "ovra.h"
#include "protocol.h"
#include "speculative.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace {

using lm_clock = std::chrono::steady_clock;

// The steady clock never steps back, so the durations summed in the statistics cannot turn
// negative when the system time is changed.
double seconds_since(lm_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(lm_clock::now() - t0).count() / 1e9;
}

struct okto_deleter {
    void operator()(okto_context* ctx) const { okto_free(ctx); }
};

// An id the distribution does not list has probability 0, and the first entry wins if an id is
// listed twice. The acceptance check fills its table in reverse to follow the same rule.
double p_of(const token_distribution& d, int32_t id) {
    for (const token_entry& e : d) {
        if (e.id == id) return e.p;
    }
    return 0.0;
}

bool is_stop(const lm_worker_sample_request& request, int32_t t) {
    return std::find(request.stop_ids.begin(), request.stop_ids.end(), t) != request.stop_ids.end();
}

void clear_memory(murel_context* ctx) { murel_memory_clear(murel_get_memory(ctx), true); }

// Positions the target can evaluate: its context, and no more than the model computes.
int64_t positions_served(const murel_context* ctx) {
    const int64_t n_ctx = murel_n_ctx_seq(ctx);
    // A model limit of zero or below counts as no limit, which leaves the context size alone to
    // bound the positions.
    const int32_t n_pos = murel_model_n_pos_max(murel_get_model(ctx));
    return n_pos > 0 ? std::min<int64_t>(n_ctx, n_pos) : n_ctx;
}

// Brings both memories and the drafter up to the prompt minus its last token.
void prefill_speculative(lm_generation_state& state, lm_speculative_setup& setup, const std::vector<int32_t>& prompt) {
    // The last prompt token is held back because the first round evaluates it to get the row its
    // next token is drawn from. The prompt must not be empty here; generate_speculative refuses
    // that before calling.
    const std::vector<int32_t> ctx_tokens(prompt.begin(), prompt.end() - 1);
    // Memories are reused only when the kept tokens are a prefix of the new ones. With kept 5 6
    // and prompt 5 6 7 8, only 7 is evaluated here. If kept is longer or differs anywhere, both
    // memories are cleared instead of being trimmed to the common part.
    const bool reusable = !setup.reset_requested && state.evaluated && state.kept.size() <= ctx_tokens.size() &&
                          std::equal(state.kept.begin(), state.kept.end(), ctx_tokens.begin());
    if (!reusable) {
        clear_memory(setup.ctx);
        clear_memory(setup.draft_ctx);
        state.kept.clear();
    }
    // The reset request is used up by one prefill, whether or not the memories would have been
    // cleared anyway.
    setup.reset_requested = false;
    // Until every chunk has gone through, kept does not describe the memories.
    state.evaluated = false;
    common_batch batch(setup.ctx);
    // Starts after the reused tokens, which is 0 once the memories were cleared, and does nothing
    // when kept already covers everything. The batch size must be above zero, since k advances by
    // it.
    for (size_t k = state.kept.size(); k < ctx_tokens.size(); k += static_cast<size_t>(state.n_batch)) {
        const size_t n = std::min(static_cast<size_t>(state.n_batch), ctx_tokens.size() - k);
        batch.clear();
        for (size_t i = 0; i < n; i++) batch.add_token(ctx_tokens[k + i], static_cast<murel_pos>(k + i), 0, false);
        const int32_t status = murel_process(setup.ctx, 1, batch.get_sub_batch(0, static_cast<int32_t>(batch.size())));
        // Throwing here leaves evaluated false, so the next request clears both memories and does
        // not build on a half-filled one. The k reported is the position of the failed chunk's
        // first token.
        if (status != 0) throw lm_decode_failure{k, status};
        // A drafter that could not follow drafts worse, which rejection
        // sampling absorbs: only the target's evaluation ends a request.
        setup.drafting->process(batch);
    }
    state.kept = ctx_tokens;
    state.evaluated = true;
    setup.drafting->begin(state.kept);
}

}  // namespace

// Sequence 0 is the one used throughout, matching the sequence the batches are filled with and the
// one trimmed after each round.
void lm_common_drafting::begin(const std::vector<int32_t>& tokens) { common_speculative_begin(spec_, 0, tokens); }
bool lm_common_drafting::process(const common_batch& batch) { return common_speculative_process(spec_, batch); }
common_speculative_seq_params& lm_common_drafting::request() { return *common_speculative_seq_params_get(spec_, 0); }
void lm_common_drafting::draft() { common_speculative_draft(spec_); }
void lm_common_drafting::accept(uint16_t n_accepted) { common_speculative_accept(spec_, 0, n_accepted); }

// Produced counts tokens written to the reply, held counts proposals that passed the check. A
// round also yields one token of the target's own, so a round with three proposals all held can
// produce four tokens; a stop token can leave some held proposals unwritten.
void lm_draft_stats::print() const {
    ovra_plat_log_printf("[LM] draft model: %d tokens in %d rounds, %d of %d proposals held; prefill %.2f s, draft %.2f s, "
            "decode %.2f s, speculate %.2f s, rollback %.2f s, sampling %.2f s\n",
            produced, rounds, held, proposals, prefill, draft, decode, speculate, rollback, sampling);
}

// The head owns the file handle that markov_head_open stores in it and keeps it open between
// requests for the row reads.
markov_head::~markov_head() {
    if (file) fclose(file);
}

// Reads count rows of rank values from one factor into out, widening half precision to float. The
// output is zeroed first and any unread tail stays zero, so a failed read weakens the correction
// but does not stop generation. Returns true only when every value was read.
bool markov_head::read_rows(uint64_t offset, int64_t row, int64_t count, float* out) {
    const size_t n = static_cast<size_t>(rank) * static_cast<size_t>(count);
    std::fill(out, out + n, 0.0f);
    if (!file || n == 0) return n == 0;
    // Rows are stored back to back: with rank 4 and 2-byte values, row 3 begins 3 * 4 * 2 = 24
    // bytes after the factor's offset.
    const uint64_t at = offset + static_cast<uint64_t>(row) * static_cast<uint64_t>(rank) * uint64_t(value_size);
    size_t got = 0;
    // Cleared so that the message below can tell a system error from a file that simply ends too
    // early, which sets no errno.
    errno = 0;
    if (ovra_plat_fseek64(file, static_cast<int64_t>(at), SEEK_SET) == 0) {
        if (value_size == 4) {
            got = ovra_plat_fread(out, 4, n, file);
            std::fill(out + got, out + n, 0.0f);
        } else {
            std::vector<uint16_t> halves(n, 0);
            got = ovra_plat_fread(halves.data(), 2, n, file);  // a short read leaves zeros
            std::fill(halves.begin() + static_cast<std::ptrdiff_t>(got), halves.end(), uint16_t(0));
            ovra_fp16_to_fp32_row(halves.data(), out, static_cast<int64_t>(n));
        }
    }
    if (got == n) return true;
    // One message per request is enough, as a broken file would otherwise log on each correction;
    // generate_speculative resets the flag.
    if (!failure_said) {
        const std::string why = errno != 0 ? strerror(errno) : "the file ends before them";
        ovra_plat_log_printf("[LM] cannot read the Markov head's %s rows %lld..%lld of %s: %s; they count as zero\n",
                offset == w1_offset ? "w1" : "w2", static_cast<long long>(row), static_cast<long long>(row + count - 1),
                path.c_str(), why.c_str());
        failure_said = true;
    }
    // The end-of-file and error marks stick to the stream, so they are cleared before a later call
    // tries again.
    clearerr(file);
    return false;
}

// Turns logits computed as if token r came before into logits for token s before. To each id i in
// lo..hi it adds the dot product of w2 row i with the difference of w1 rows s and r. Ids outside
// that range keep their values, and an empty range or a zero rank changes nothing.
void markov_head::apply(float* logits, int32_t lo, int32_t hi, int32_t s, int32_t r) {
    if (rank <= 0 || hi < lo) return;
    // The w2 rows for the range are kept between calls, because a request uses one range
    // throughout and rereading them for each proposal would be costly. The two w1 rows depend on
    // the tokens and are read every time.
    if (lo != cached_lo || hi != cached_hi) {
        cached_rows.assign(static_cast<size_t>(rank) * static_cast<size_t>(hi - lo + 1), 0.0f);
        // Rows read short serve this call only: the next one reads them again.
        const bool whole = read_rows(w2_offset, lo, hi - lo + 1, cached_rows.data());
        // The -1 marks match no real range, since the caller applies the head only with a lower
        // bound of 0 or more.
        cached_lo = whole ? lo : -1;
        cached_hi = whole ? hi : -1;
    }
    std::vector<float> a(static_cast<size_t>(rank)), b(static_cast<size_t>(rank));
    read_rows(w1_offset, s, 1, a.data());
    read_rows(w1_offset, r, 1, b.data());
    for (size_t j = 0; j < a.size(); j++) a[j] -= b[j];
    for (int32_t i = lo; i <= hi; i++) {
        const float* w = cached_rows.data() + static_cast<size_t>(i - lo) * static_cast<size_t>(rank);
        // The products go into eight partial sums that are then added in a fixed order. Float
        // addition depends on order, so a plain running sum could give slightly different logits.
        float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int32_t j = 0; j < rank; j++) part[j % 8] += w[j] * a[static_cast<size_t>(j)];
        logits[i] += ((part[7] + part[6]) + (part[5] + part[4])) + ((part[3] + part[2]) + (part[1] + part[0]));
    }
}

// Finds both factors in the draft file, checks their shape and leaves the head with offsets, rank
// and an open file. Returns an empty string on success, otherwise the reason. The checks come
// before any field of the head is written, so a file that fails them leaves the head as it was.
std::string markov_head_open(markov_head& head, const std::string& path, int32_t n_vocab) {
    okto_init_params params = {true, nullptr};
    std::unique_ptr<okto_context, okto_deleter> meta(okto_init_from_file(path.c_str(), params));
    if (!meta) return "cannot read the draft metadata of " + path + " for its Markov head";
    const int64_t t1 = okto_find_tensor(meta.get(), "markov_w1.weight");
    const int64_t t2 = okto_find_tensor(meta.get(), "markov_w2.weight");
    if (t1 < 0 || t2 < 0) {
        return std::string("the draft model has no ") + (t1 < 0 ? "markov_w1.weight" : "markov_w2.weight") +
               " tensor";
    }
    const int32_t type1 = okto_get_tensor_type(meta.get(), t1), type2 = okto_get_tensor_type(meta.get(), t2);
    if (type1 != type2 || (type1 != OVRA_TYPE_F16 && type1 != OVRA_TYPE_F32)) {
        return "the draft model's Markov tensors are not both half or both single precision";
    }
    const uint64_t vsize = type1 == OVRA_TYPE_F16 ? 2 : 4;
    const uint64_t data = okto_get_data_offset(meta.get());
    const uint64_t size1 = okto_get_tensor_size(meta.get(), t1), size2 = okto_get_tensor_size(meta.get(), t2);
    const uint64_t row_bytes = n_vocab > 0 ? uint64_t(n_vocab) * vsize : 0;
    // Whole rows of the vocabulary in both factors, with the same rank.
    if (row_bytes == 0 || size1 == 0 || size1 % row_bytes != 0 || size2 != size1 || size1 / row_bytes > INT32_MAX) {
        return "the draft model's Markov tensors are not whole rows of the " + std::to_string(n_vocab) +
               "-token vocabulary";
    }
    head.w1_offset = data + okto_get_tensor_offset(meta.get(), t1);
    head.w2_offset = data + okto_get_tensor_offset(meta.get(), t2);
    head.value_size = static_cast<int32_t>(vsize);
    head.rank = static_cast<int32_t>(size1 / row_bytes);
    // Rows cached from an earlier file must not serve the new one.
    head.cached_lo = head.cached_hi = -1;
    head.cached_rows.clear();
    head.path = path;
    ovra_plat_log_printf("[LM] draft markov head: rank=%d w1=%.1f MiB w2=%.1f MiB\n", head.rank, size1 / 1048576.0,
            size2 / 1048576.0);
    meta.reset();
    if (head.file) fclose(head.file);
    head.file = ovra_plat_fopen_utf8(path.c_str(), "rb");
    if (!head.file) return "cannot open " + path + " again for its Markov head: " + ovra_plat_last_error_text();
    return "";
}

// Judges one proposal x so that the resulting token follows the target distribution, whatever the
// drafter proposed. An accepted token uses one uniform draw, a rejected one a second draw for its
// replacement.
lm_acceptance::verdict lm_acceptance::check(const token_distribution& target, const token_distribution& draft,
                                             int32_t x, const std::function<double()>& uniform) {
    const double p_t = p_of(target, x), p_d = p_of(draft, x);
    const double u = uniform();
    // Accepts with probability min(1, p_t / p_d). With p_t 0.3 and p_d 0.6, a draw of 0.4 accepts
    // (0.3 > 0.24) and 0.6 rejects (0.3 < 0.36). The strict comparison refuses a token of target
    // probability 0 even on a draw of 0.
    if (p_t > u * p_d) return {true, x};
    residual_.clear();
    double sum = 0;
    // The draft's probabilities by id (the first entry of an id, as p_of reads them).
    for (auto e = draft.rbegin(); e != draft.rend(); ++e) draft_p_[static_cast<size_t>(e->id)] = e->p;
    // The replacement comes from what the target has in excess of the draft. With target A 0.3, B
    // 0.7 and draft A 0.6, B 0.4, A drops out and B keeps 0.3, which scales to 1. Drawing from the
    // plain target here would favour A beyond its 0.3.
    for (const token_entry& e : target) {
        const double w = e.p - draft_p_[static_cast<size_t>(e.id)];
        if (w > 0) {
            residual_.push_back({e.id, w});
            sum += w;
        }
    }
    // The table spans the vocabulary and must be all zero between calls; resetting just the
    // draft's ids avoids wiping the whole of it each time.
    for (const token_entry& e : draft) draft_p_[static_cast<size_t>(e.id)] = 0.0;
    if (residual_.empty() || !(sum > 0)) {
        // Every target probability within rounding of the draft's: the target itself.
        residual_ = target;
    } else {
        for (token_entry& e : residual_) e.p /= sum;
    }
    return {false, pick_token(residual_, uniform())};
}

void generate_speculative(lm_generation_state& state, lm_speculative_setup& setup,
                          const lm_worker_sample_request& request, const std::vector<int32_t>& prompt,
                          const lm_piece_fn& piece, FILE* reply) {
    if (prompt.empty()) throw lm_request_error{"a sample request with a drafter needs at least one prompt token"};
    const int32_t n_vocab = state.n_vocab;
    // A negative history length counts as 0 and one beyond the prompt as the whole prompt: 50
    // asked for with 8 tokens gives 8.
    const size_t history_n = std::min(prompt.size(), static_cast<size_t>(std::max(request.history_n, 0)));
    std::vector<int32_t> history(prompt.end() - static_cast<std::ptrdiff_t>(history_n), prompt.end());
    std::mt19937_64 rng(request.seed);
    const lm_logit_window window = lm_request_logit_window(n_vocab, request);
    murel_set_vocab_window(setup.ctx, window.first, window.length);
    murel_set_vocab_window(setup.draft_ctx, window.first, window.length);

    lm_draft_stats stats;
    if (setup.head) setup.head->failure_said = false;  // a failed read is named once a request
    auto t0 = lm_clock::now();
    prefill_speculative(state, setup, prompt);
    stats.prefill = seconds_since(t0);

    // From here on ctx_tokens has n_past entries and mirrors both memories, while last is the
    // newest token and is in neither. Each round must restore this before the loop repeats.
    std::vector<int32_t> ctx_tokens = state.kept;
    int32_t last = prompt.back();
    int32_t n_past = static_cast<int32_t>(ctx_tokens.size());
    const int64_t n_pos = positions_served(setup.ctx);
    murel_memory_t mem = murel_get_memory(setup.ctx), dmem = murel_get_memory(setup.draft_ctx);
    common_batch batch(setup.ctx);
    std::vector<int32_t> drafts, proposals, accepted, c;
    std::vector<token_distribution> dists;
    token_distribution target;
    std::vector<float> scratch(static_cast<size_t>(n_vocab));
    lm_acceptance acceptance(n_vocab);
    const std::function<double()> draw = [&rng] { return uniform_draw(rng); };
    bool pause_said = false, halt_said = false;

    auto finish = [&](const std::string& end_line) {
        lm_write_reply(reply, end_line);
        lm_flush_reply(reply);
        stats.print();
        if (setup.last_stats != nullptr) *setup.last_stats = stats;
    };
    // Whether a held token may go out: a stop token or the length ends the
    // request first, with its end line.
    auto may_write = [&](int32_t t) {
        // Tested before the length, so a stop token drawn when the length is already full is
        // reported as a stop. The stop token itself is neither written nor counted.
        if (is_stop(request, t)) {
            finish("end stop " + std::to_string(t) + "\n");
            return false;
        }
        if (stats.produced == request.n_predict) {
            finish("end length\n");
            return false;
        }
        return true;
    };
    auto no_distribution = [&](const float* row, size_t at) {
        return lm_request_error{lm_no_distribution_reason(n_vocab, request, row, at)};
    };

    for (;;) {
        std::string end_line;
        // Pause and halt are looked at only between rounds, when the memories match ctx_tokens.
        // That lets kept be updated below and a later request carry on without a new prefill.
        if (stats.produced == request.n_predict) {
            end_line = "end length\n";
        } else if (flag_file_present(request.pause_path, "pause", pause_said)) {
            end_line = "end paused\n";
        } else if (flag_file_present(request.halt_path, "halt", halt_said)) {
            end_line = "end halted\n";
        }
        if (!end_line.empty()) {
            state.kept = ctx_tokens;
            finish(end_line);
            return;
        }

        // Draft.
        drafts.clear();
        // A negative N_PREDICT sets no length: the round is bound by the draft limit alone.
        const int64_t left = request.n_predict < 0 ? int64_t(request.draft_max)
                                                   : int64_t(request.n_predict) - stats.produced - 1;
        common_speculative_seq_params& dp = setup.drafting->request();
        // Resets every field first, so nothing from the previous round carries over into this one.
        dp = common_speculative_seq_params{};
        dp.drafting = true;
        // A round yields one token beyond its proposals, hence the minus one in left: with 10
        // wanted and 7 produced, 2 proposals suffice. The floor of 1 still asks for a proposal
        // when one token is left; may_write cuts any surplus.
        dp.n_max = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(left, request.draft_max)));
        dp.n_past = n_past;
        dp.id_last = last;
        dp.prompt = &ctx_tokens;
        dp.result = &drafts;
        dp.probs = nullptr;
        dp.temp = 1.0f;
        dp.seed = 0xFFFFFFFFu;
        t0 = lm_clock::now();
        setup.drafting->draft();
        stats.draft += seconds_since(t0);
        // Drops whatever drafting stored from n_past on, because the worker's picks may differ
        // from the drafter's and are processed at those same positions below.
        murel_memory_seq_rm(dmem, 0, n_past, -1);
        // The target evaluates last at n_past and the proposals after it: at
        // the end of its positions the round proposes no further, so the
        // tokens before the end come as they would without a drafter.
        const size_t room = static_cast<size_t>(std::max<int64_t>(n_pos - n_past - 1, 0));
        // With 100 positions and n_past 97, last takes 97 and two proposals take 98 and 99, so
        // room is 2.
        if (drafts.size() > room) drafts.resize(room);

        // The worker's own picks along the drafter's rows.
        t0 = lm_clock::now();
        proposals.clear();
        c = history;
        dists.assign(drafts.size(), token_distribution());
        for (size_t i = 0; i < drafts.size(); i++) {
            const float* row = murel_get_logits_ith(setup.draft_ctx, static_cast<int32_t>(i));
            if (!row) throw lm_decode_failure{static_cast<size_t>(n_past)};
            // Row i was computed with the drafter's own previous token. If the drafter chose 10
            // but the worker picked 11, the head swaps the share of 10 for that of 11. Without an
            // allowed range the row is used as it is, which stays correct because the check uses
            // the distribution the pick really came from.
            if (i > 0 && drafts[i - 1] != proposals[i - 1] && request.allow_lo >= 0) {
                // The context's row is read-only here, so the correction works on a copy.
                std::copy(row, row + n_vocab, scratch.begin());
                setup.head->apply(scratch.data(), request.allow_lo, request.allow_hi, proposals[i - 1], drafts[i - 1]);
                row = scratch.data();
            }
            sample_distribution(n_vocab, request, row, c, dists[i]);
            const int32_t x = pick_token(dists[i], uniform_draw(rng));
            if (x < 0) {
                // The drafter's row gave nothing to sample: check what was picked so far.
                dists.resize(i);
                // With no proposals at all the round still works: the batch holds last alone and
                // the target picks the next token itself.
                break;
            }
            proposals.push_back(x);
            c.push_back(x);
        }
        stats.sampling += seconds_since(t0);

        // One target batch over last and every proposal.
        batch.clear();
        // Logits are wanted for every entry: row j judges proposal j, and the row after the final
        // proposal gives the extra token when all are held.
        batch.add_token(last, n_past, 0, true);
        for (size_t i = 0; i < proposals.size(); i++) {
            batch.add_token(proposals[i], n_past + 1 + static_cast<int32_t>(i), 0, true);
        }
        const size_t at = static_cast<size_t>(n_past);
        n_past += 1;
        // The memories no longer match kept until the round has been rolled back.
        state.evaluated = false;
        t0 = lm_clock::now();
        const int32_t status = murel_process(setup.ctx, 1, batch.get_sub_batch(0, static_cast<int32_t>(batch.size())));
        if (status != 0) throw lm_decode_failure{at, status};
        stats.decode += seconds_since(t0);
        t0 = lm_clock::now();
        setup.drafting->process(batch);  // as in the prefill, not examined
        stats.speculate += seconds_since(t0);

        // Speculative rejection sampling against the target rows.
        t0 = lm_clock::now();
        c = history;
        accepted.clear();
        // Ends at the first rejection or after the extra token, so accepted always closes with
        // exactly one token that is not a held proposal. Proposals after a rejection are dropped,
        // as they were picked to follow a token that is not used.
        for (size_t j = 0;; j++) {
            const float* row = murel_get_logits_ith(setup.ctx, static_cast<int32_t>(j));
            if (!row) throw lm_decode_failure{at};
            // Uses the same request settings and the same preceding tokens as dists[j], since each
            // token added to c was a held proposal. The two probabilities can be compared only
            // because of that.
            sample_distribution(n_vocab, request, row, c, target);
            if (target.empty()) {
                // The proposals held so far are tokens target-only generation
                // gives too: they go out as it writes them before the request fails.
                for (const int32_t t : accepted) {
                    // If a stop token or the length ends the request here, it finishes normally
                    // and the missing distribution is not reported.
                    if (!may_write(t)) return;
                    emit_token(piece, t, reply);
                    stats.produced += 1;
                }
                throw no_distribution(row, at + j);
            }
            if (j == proposals.size()) {
                accepted.push_back(pick_token(target, uniform_draw(rng)));
                break;
            }
            const lm_acceptance::verdict v = acceptance.check(target, dists[j], proposals[j], draw);
            accepted.push_back(v.token);
            if (!v.accepted) break;
            c.push_back(v.token);
        }
        stats.sampling += seconds_since(t0);
        stats.rounds += 1;
        stats.proposals += static_cast<int32_t>(proposals.size());
        const int32_t n_accepted = static_cast<int32_t>(accepted.size()) - 1;
        stats.held += n_accepted;

        // Both memories back to ctx_tokens, last and the accepted proposals.
        t0 = lm_clock::now();
        setup.drafting->accept(static_cast<uint16_t>(n_accepted));
        n_past += n_accepted;
        // If last was at 20 with proposals at 21 to 23 and one was held, n_past is now 22, so
        // positions 22 and 23 go and 0 to 21 stay.
        murel_memory_seq_rm(mem, 0, n_past, -1);
        murel_memory_seq_rm(dmem, 0, n_past, -1);
        stats.rollback += seconds_since(t0);

        for (const int32_t t : accepted) {
            // Leaving in the middle of a round keeps evaluated false, as kept was not updated, so
            // the next request prefills from cleared memories.
            if (!may_write(t)) return;
            // Pushing the previous last keeps ctx_tokens one token behind the reply. With two
            // proposals held, three tokens are pushed (the old last and both proposals), matching
            // the three positions n_past gained, and the target's own token becomes the new last.
            ctx_tokens.push_back(last);
            last = t;
            history.push_back(t);
            emit_token(piece, t, reply);
            stats.produced += 1;
        }
        state.evaluated = true;
    }
}

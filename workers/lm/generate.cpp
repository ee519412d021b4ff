/*
 * Serves one request by evaluating the prompt, then repeating sample, write and evaluate until a
 * length, stop, pause or halt condition gives the end line. The same decode_prompt call does the
 * prefill and every later step: the prompt grows by one token each time, and the prefix remembered
 * in the generation state leaves just that token to evaluate. Evaluation and reply failures leave
 * as exceptions, so the loop has no error returns to check.
 */
#include "generate.h"

#include "ovra-platform.h"
#include "protocol.h"


#include <algorithm>
#include <chrono>

namespace {

using lm_clock = std::chrono::steady_clock;

double seconds_since(lm_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(lm_clock::now() - t0).count() / 1e9;
}

}  // namespace

// Tokens must not be empty, since the returned row comes from the last chunk evaluated here.
const float* decode_prompt(lm_generation_state& state, lm_evaluator& target, const std::vector<int32_t>& tokens) {
    size_t k = 0;
    if (state.evaluated) {
        const size_t limit = std::min(state.kept.size(), tokens.size());
        while (k < limit && state.kept[k] == tokens[k]) k++;
    }
    // Reuse only a proper prefix: the last token's logits must be computed.
    if (!state.evaluated || k < state.kept.size() || k == tokens.size()) {
        // The evaluator can only drop everything, so a partial match starts over. With kept 5 6 7,
        // the tokens 5 6 7 8 give k = 3 and only 8 is decoded, at position 3; the tokens 5 6 9
        // give k = 2 and all three are decoded from 0.
        target.clear();
        state.kept.clear();
        k = 0;
    }
    // The memory no longer matches kept until every chunk has gone through.
    state.evaluated = false;
    while (k < tokens.size()) {
        // With n_batch 512, 1200 tokens go as 512, 512 and 176, and only the last chunk asks for
        // logits. n_batch must be above zero or k would not advance.
        const size_t n = std::min(static_cast<size_t>(state.n_batch), tokens.size() - k);
        const bool last = k + n == tokens.size();
        if (!target.decode(tokens.data() + k, static_cast<int32_t>(n), static_cast<int32_t>(k), last)) {
            // evaluated stays false here, so the next call clears the memory before it decodes.
            throw lm_decode_failure{k, target.last_status()};
        }
        k += static_cast<size_t>(state.n_batch);
    }
    state.kept = tokens;
    state.evaluated = true;
    return target.last_logits();
}

bool flag_file_present(const std::string& path) {
    // Starting as true keeps the failure message, which would have no name to show, from being
    // printed.
    bool said = true;
    return flag_file_present(path, "", said);
}

bool flag_file_present(const std::string& path, const char* what, bool& said) {
    if (path == "-") return false;
    const enum ovra_plat_path_kind kind = ovra_plat_path_kind(path.c_str());
    if (kind == OVRA_PLAT_PATH_ERROR && !said) {
        // Absent, but a file the worker cannot look at is worth a word.
        ovra_plat_log_printf("[LM] cannot look at the %s file %s: %s; it counts as absent\n", what, path.c_str(),
                ovra_plat_last_error_text());
        said = true;
    }
    return kind == OVRA_PLAT_PATH_REGULAR || kind == OVRA_PLAT_PATH_OTHER;
}

namespace {

[[noreturn]] void reply_failed() {
    // Reads the system's last error, so it has to run directly after the failed call.
    throw lm_reply_closed{ovra_plat_last_error_is_closed_pipe() ? std::string() : ovra_plat_last_error_text()};
}

}  // namespace

// Past the stream's buffer: a full non-blocking pipe is waited on rather
// than dropping what the buffer held.
void lm_write_reply(FILE* reply, const std::string& bytes) {
    if (!ovra_plat_write_all(reply, bytes.data(), bytes.size())) reply_failed();
}

void lm_flush_reply(FILE* reply) {
    if (fflush(reply) != 0) reply_failed();
}

void emit_token(const lm_piece_fn& piece, int32_t id, FILE* reply) {
    char buf[512];
    const int32_t n = piece(id, buf, static_cast<int32_t>(sizeof(buf)));
    // A negative n adds no hex digits, leaving the line with the id alone. Id 42 with the piece
    // "Hi" gives "tok 42 4869".
    lm_write_reply(reply, lm_format_tok_line(id, buf, n));
    lm_flush_reply(reply);
}

void generate_target_only(lm_generation_state& state, lm_evaluator& target, const lm_worker_sample_request& request,
                          std::vector<int32_t> prompt, const lm_piece_fn& piece, FILE* reply) {
    const size_t history_n = std::min(prompt.size(), static_cast<size_t>(std::max(request.history_n, 0)));
    std::vector<int32_t> history(prompt.end() - static_cast<std::ptrdiff_t>(history_n), prompt.end());
    std::mt19937_64 rng(request.seed);
    const lm_logit_window window = lm_request_logit_window(state.n_vocab, request);
    // Set before the prefill, because the prefill's row is the first one sampled.
    target.set_vocab_window(window.first, window.length);

    double t_prefill = 0, t_decode = 0, t_sampling = 0;
    auto t0 = lm_clock::now();
    const float* row = decode_prompt(state, target, prompt);
    t_prefill = seconds_since(t0);

    token_distribution distribution;
    bool pause_said = false, halt_said = false;
    int32_t produced = 0;
    std::string end_line;
    for (;;) {
        // Tested before the flag files and before sampling: n_predict 0 evaluates the prompt and
        // ends with no token, and a negative value never matches, so no length limit applies.
        if (produced == request.n_predict) {
            end_line = "end length\n";
            break;
        }
        if (flag_file_present(request.pause_path, "pause", pause_said)) {
            end_line = "end paused\n";
            break;
        }
        if (flag_file_present(request.halt_path, "halt", halt_said)) {
            end_line = "end halted\n";
            break;
        }
        t0 = lm_clock::now();
        sample_distribution(state.n_vocab, request, row, history, distribution);
        const int32_t token = pick_token(distribution, uniform_draw(rng));
        t_sampling += seconds_since(t0);
        if (token < 0) {
            throw lm_request_error{lm_no_distribution_reason(state.n_vocab, request, row, prompt.size() - 1)};
        }
        // A stop token is named in the end line but is neither emitted, counted nor added to the
        // prompt.
        if (std::find(request.stop_ids.begin(), request.stop_ids.end(), token) != request.stop_ids.end()) {
            end_line = "end stop " + std::to_string(token) + "\n";
            break;
        }
        emit_token(piece, token, reply);
        // The sampler reads history and decode_prompt reads prompt, so both must receive the
        // token.
        history.push_back(token);
        prompt.push_back(token);
        produced++;
        // The token that ends the request is not evaluated: nothing is
        // sampled from its row, and at the context's last position there is
        // no room for it. The memory then holds kept, a prefix of the prompt.
        if (produced == request.n_predict) continue;
        t0 = lm_clock::now();
        row = decode_prompt(state, target, prompt);
        t_decode += seconds_since(t0);
    }
    lm_write_reply(reply, end_line);
    ovra_plat_log_printf("[LM] stage: %d tokens, prefill %.2f s, decode %.2f s, sampling %.2f s\n", produced, t_prefill,
            t_decode, t_sampling);
    lm_flush_reply(reply);
}

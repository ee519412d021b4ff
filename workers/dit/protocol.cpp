// Option pairs, request-line parsing and reply formatting of the audio worker.
#include "protocol.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "ovra-platform.h"

const std::vector<DitOption>& dit_option_table() {
    static const std::vector<DitOption> table = {
        {"--dit", "DIT.okto", &DitOptions::dit_path},
        {"--decoder", "DECODER.okto", &DitOptions::decoder_path},
        {"--device", "NAME", &DitOptions::selected_device},
        {"--expected-refiner", "TEXT", &DitOptions::expected_refiner},
    };
    return table;
}

DitOptions dit_parse_options(int argc, const char* const* argv, DitDeviceCheck check_device) {
    DitOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* name = argv[i];
        const char* value = argv[i + 1];
        for (const DitOption& option : dit_option_table()) {
            if (strcmp(name, option.name) != 0) continue;
            if (option.field == &DitOptions::selected_device && check_device) check_device(value);
            options.*option.field = value;
            break;
        }
    }
    return options;
}

std::string dit_format_device_not_found(const char* name, const std::vector<std::string>& available) {
    std::string text = std::string("--device ") + name + " not found. Available:";
    for (const std::string& dev : available) text += " " + dev;
    return text + "\n";
}

std::string dit_format_ready_line(const char* backend_name, const DitOptions& options) {
    std::string line = std::string("ready ") + backend_name + " midpoint";
    if (options.expected_refiner) line += " " + *options.expected_refiner;
    return line + "\n";
}

bool dit_read_line(FILE* in, std::string& line, std::string* error) {
    line.clear();
    if (error) error->clear();
    for (;;) {
        const int c = getc(in);
        if (c == EOF) {
            // An empty message on a pipe still open is no end of input.
            if (ovra_plat_stream_retry(in, false)) continue;
            if (!ferror(in)) return !line.empty();
            if (error) *error = ovra_plat_last_error_text();
            return false;
        }
        if (c == '\n') return true;
        if (line.size() == k_dit_max_request_line) {
            dit_fatal("[DiT] FATAL: request line longer than %zu bytes, more than any request takes\n",
                      k_dit_max_request_line);
        }
        line += char(c);
    }
}

namespace {

// White space as formatted stream extraction sees it in the C locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A word as a message quotes it: a NUL byte shows as \0.
std::string shown(const std::string& word) {
    std::string text;
    for (char c : word) text += c == '\0' ? std::string("\\0") : std::string(1, c);
    return text;
}

// A number word that is not a whole decimal integer of its range ends the
// process with the request's tag, naming the word, as a value guessed from it
// would be a wrong result reported as done.
[[noreturn]] void not_a_number(const char* tag, const char* what, const std::string& text) {
    dit_fatal("%s FATAL: %s is not a number: \"%s\"\n", tag, what, shown(text).c_str());
}

// Word i as a decimal integer within [lo, hi]; 0 when the request ends before it.
int64_t word_int(const std::vector<std::string>& words, size_t i, const char* tag, const char* what, int64_t lo,
                 int64_t hi) {
    if (i >= words.size()) return 0;
    const char* text = words[i].c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    // A NUL byte inside the word ends the C text early: the word must be used up whole.
    if (end == text || end != text + words[i].size() || errno == ERANGE || v < lo || v > hi)
        not_a_number(tag, what, words[i]);
    return v;
}

uint64_t word_u64(const std::vector<std::string>& words, size_t i, const char* tag, const char* what) {
    if (i >= words.size()) return 0;
    const char* text = words[i].c_str();
    // Digits only, as the language-model worker reads its u64 words: strtoull
    // would also take a sign (and wrap a negative number around).
    if (!isdigit((unsigned char)text[0])) not_a_number(tag, what, words[i]);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 10);
    if (end == text || end != text + words[i].size() || errno == ERANGE) not_a_number(tag, what, words[i]);
    return v;
}

int32_t word_i32(const std::vector<std::string>& words, size_t i, const char* tag, const char* what) {
    return int32_t(word_int(words, i, tag, what, INT32_MIN, INT32_MAX));
}

std::string word(const std::vector<std::string>& words, size_t i) { return i < words.size() ? words[i] : ""; }

// A file name word. A NUL byte would cut the name the system is given short,
// so such a word names no file.
std::string path_word(const std::vector<std::string>& words, size_t i, const char* tag, const char* what) {
    std::string w = word(words, i);
    if (w.find('\0') != std::string::npos)
        dit_fatal("%s FATAL: %s holds a NUL byte: \"%s\"\n", tag, what, shown(w).c_str());
    return w;
}

// The file a request writes: left off, the request would run whole before it
// found nowhere to write, so it ends the worker before anything runs.
std::string written_path_word(const std::vector<std::string>& words, size_t i, const char* tag, const char* what) {
    if (i >= words.size()) dit_fatal("%s FATAL: missing %s: the request names no file to write\n", tag, what);
    return path_word(words, i, tag, what);
}

std::string format_line(const char* fmt, ...) DIT_ATTRIBUTE_FORMAT(1, 2);
std::string format_line(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) vsnprintf(&text[0], size_t(n) + 1, fmt, again);
    va_end(again);
    return text;
}

}  // namespace

DitRequestLine dit_parse_request_line(const std::string& line) {
    const std::vector<std::string> w = split_words(line);
    DitRequestLine req;
    if (w.empty()) return req;
    if (w[0] == "condition") {
        req.kind = DitRequestKind::condition;
        req.condition.prompt_path = path_word(w, 1, "[DiT]", "prompt_path");
        req.condition.lyric_path = path_word(w, 2, "[DiT]", "lyric_path");
    } else if (w[0] == "dit") {
        req.kind = DitRequestKind::dit;
        DitRequestWords& d = req.dit;
        d.codes_path = path_word(w, 1, "[DiT]", "codes_path");
        d.prompt_path = path_word(w, 2, "[DiT]", "prompt_path");
        d.lyric_path = path_word(w, 3, "[DiT]", "lyric_path");
        d.src_path = path_word(w, 4, "[DiT]", "src_path");
        d.out_path = written_path_word(w, 5, "[DiT]", "out_path");
        d.request.seed = word_u64(w, 6, "[DiT]", "seed");
        d.request.fade_frames = word_i32(w, 7, "[DiT]", "fade_frames");
        d.request.steps = word_i32(w, 8, "[DiT]", "steps");
        d.request.solver = word(w, 9);
        d.request.pad_even = word_i32(w, 10, "[DiT]", "pad_even") != 0;
    } else if (w[0] == "decode") {
        req.kind = DitRequestKind::decode;
        DecodeRequestWords& d = req.decode;
        d.latents_path = path_word(w, 1, "[AudioDecoder]", "latents_path");
        d.out_path = written_path_word(w, 2, "[AudioDecoder]", "out_path");
        d.start_sample = word_int(w, 3, "[AudioDecoder]", "start_sample", INT64_MIN, INT64_MAX);
        d.first_chunk_only = word_i32(w, 4, "[AudioDecoder]", "first_chunk_only") != 0;
        // It would address samples before the first chunk.
        if (d.start_sample < 0)
            dit_fatal("[AudioDecoder] FATAL: start_sample %lld is negative\n", (long long)d.start_sample);
    }
    return req;
}

int64_t dit_padded_frames(int64_t frames, bool pad_even) { return pad_even && frames % 2 != 0 ? frames + 1 : frames; }

std::string dit_format_condition_reply(double seconds, bool prompt_hit, bool lyric_hit) {
    return format_line("ok %.6f %d %d\n", seconds, prompt_hit ? 1 : 0, lyric_hit ? 1 : 0);
}

std::string dit_format_dit_reply(int64_t frames, bool pad_even, double encode_seconds, double total_seconds,
                                 bool both_hit) {
    return format_line("ok %lld %lld %.6f %.6f %d\n", (long long)frames, (long long)dit_padded_frames(frames, pad_even),
                       encode_seconds, total_seconds, both_hit ? 1 : 0);
}

std::string dit_format_decode_reply(int64_t samples_per_channel, double seconds) {
    return format_line("ok %lld %.6f\n", (long long)samples_per_channel, seconds);
}

DitTimer::DitTimer()
    : start_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count()) {}

double DitTimer::seconds() const {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    return double(now - start_ns) / 1e9;
}

// The audio worker's command line and line protocol: option pairs, request
// lines read from standard input, and the reply lines written back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// Option values, set once at start-up.
struct DitOptions {
    std::optional<std::string> dit_path;          // --dit: model file of the diffusion transformer
    std::optional<std::string> expected_refiner;  // --expected-refiner: refiner record the model must carry
    std::optional<std::string> decoder_path;      // --decoder: model file of the audio decoder
    std::optional<std::string> selected_device;   // --device: device to open instead of the best one
};

// One option of the command line: its name, a word for its value in usage
// texts, and the field it sets (none when it is not given).
struct DitOption {
    const char* name;
    const char* value_name;
    std::optional<std::string> DitOptions::*field;
};

// Every option dit_parse_options knows, in the order the README lists them.
const std::vector<DitOption>& dit_option_table();

// Called with every --device value as soon as it is read; ends the process
// when no such device exists.
typedef void (*DitDeviceCheck)(const char* name);

// Reads name/value pairs from argv[1] on. A trailing name without a value is
// ignored, an unknown name is skipped with its value, and a later pair wins.
// check_device may be null.
DitOptions dit_parse_options(int argc, const char* const* argv, DitDeviceCheck check_device);

// "--device NAME not found. Available: A B\n", the message of a failed check.
std::string dit_format_device_not_found(const char* name, const std::vector<std::string>& available);

// "ready BACKEND midpoint[ REFINER]\n".
std::string dit_format_ready_line(const char* backend_name, const DitOptions& options);

// Reads one line up to "\n" (which is dropped; a final line may lack it). A
// stream that has no data yet (non-blocking) is waited on, an interrupted
// read retried. False at end of input, and on a read error, whose reason then
// goes to *error (when given; left empty at end of input). A line past
// k_dit_max_request_line bytes ends the worker with its tagged line.
bool dit_read_line(FILE* in, std::string& line, std::string* error = nullptr);

// Longest request line read: a dit request's five paths of 32767 characters
// (3 bytes each in UTF-8) and its numbers stay under 500 KiB. A longer line is
// refused as it arrives instead of growing until memory runs out.
const size_t k_dit_max_request_line = size_t(1) << 20;

// Upper bounds of what a request may ask for, refused before anything is
// allocated for it: at these sizes a request of a realistic model still fits
// a 24 GiB machine (the README's audio-worker section states them).
const int32_t k_dit_max_steps = 1000;            // solver steps of a dit request
const int64_t k_dit_max_frames = 32768;          // latent frames of a dit or decode request
const int64_t k_dit_max_prompt_tokens = 4096;    // prompt tokens of an encoding
const int64_t k_dit_max_lyric_tokens = 8192;     // lyric tokens of an encoding

// What a dit request hands to the sampler.
struct DitRequest {
    std::vector<int32_t> codes;          // one code per latent frame; its length is the frame count
    std::vector<float> prompt_encoding;  // copy of the cached prompt encoding
    std::vector<float> lyric_encoding;   // copy of the cached lyric encoding
    std::vector<float> source_latents;   // frames x 128, row-major
    std::vector<float> noise;            // empty: the sampler draws noise from seed
    uint64_t seed = 0;
    int32_t fade_frames = 0;
    int32_t steps = 0;
    std::string solver;                  // handed to the sampler as it stands
    bool pad_even = false;
};

enum class DitRequestKind { none, condition, dit, decode };

// `condition` prompt_path lyric_path
struct ConditionRequestWords {
    std::string prompt_path;
    std::string lyric_path;
};

// `dit` codes_path prompt_path lyric_path src_path out_path seed fade_frames steps solver pad_even
struct DitRequestWords {
    std::string codes_path;
    std::string prompt_path;
    std::string lyric_path;
    std::string src_path;
    std::string out_path;
    DitRequest request;  // seed to pad_even set; the arrays are the caller's to fill
};

// `decode` latents_path out_path start_sample first_chunk_only
struct DecodeRequestWords {
    std::string latents_path;
    std::string out_path;
    int64_t start_sample = 0;  // never negative
    bool first_chunk_only = false;
};

// One request line taken apart. Only the member of `kind` is filled.
struct DitRequestLine {
    DitRequestKind kind = DitRequestKind::none;  // none: empty line or unknown request word
    ConditionRequestWords condition;
    DitRequestWords dit;
    DecodeRequestWords decode;
};

// Splits at blanks, tabs, carriage returns and other white space; words past
// those a request uses are ignored, and a number the line ends before reads
// as 0. Ends the process with the request's tagged line on a number word that
// is not a whole decimal integer within its type (seed: 0 to 2^64-1, the
// others 32-bit, start_sample 64-bit; a NUL byte inside it makes it none),
// on a path word that holds a NUL byte, and on a negative start_sample.
DitRequestLine dit_parse_request_line(const std::string& line);

// Frame count of a dit reply after padding: one more when pad_even and odd.
int64_t dit_padded_frames(int64_t frames, bool pad_even);

// "ok %.6f %d %d\n"
std::string dit_format_condition_reply(double seconds, bool prompt_hit, bool lyric_hit);
// "ok %lld %lld %.6f %.6f %d\n"
std::string dit_format_dit_reply(int64_t frames, bool pad_even, double encode_seconds, double total_seconds,
                                 bool both_hit);
// "ok %lld %.6f\n"
std::string dit_format_decode_reply(int64_t samples_per_channel, double seconds);

// Monotonic request timer.
struct DitTimer {
    int64_t start_ns;  // monotonic clock at construction
    DitTimer();
    double seconds() const;  // elapsed nanoseconds / 1e9
};

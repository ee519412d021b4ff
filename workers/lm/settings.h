// The drafter's settings from the worker's surroundings: the option files
// and the variables of the common library's option table, read once here and
// judged before the library sees any, which then parses a command line alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the worker itself sets on the drafter's command line.
struct lm_drafter_command {
    std::string model_path;
    std::string drafter_path;
    int32_t n_ctx = 0;
    int32_t n_gpu_layers = 0;
    int32_t n_threads = 0;  // set after the parse when above 0
};

struct lm_drafter_settings {
    std::vector<std::string> words;     // the command line, program name first
    std::vector<std::string> warnings;  // lines with their ends, for overridden or unreadable settings
    // Each refused setting, where it stands and why, in the order read;
    // none when the settings can be used.
    std::vector<std::string> refused;
    // Why start-up cannot go on (an option file that cannot be read); empty otherwise.
    std::string failure;
};

// The draft limit of a round; a micro-batch must hold it and one token more.
constexpr int32_t LM_DRAFT_N_MAX = 8;

// Reads the option files and the variables once. Throws std::bad_alloc.
lm_drafter_settings lm_read_drafter_settings(const lm_drafter_command& command);

// The rows of the option table (by long name) read from the surroundings.
std::vector<std::string> lm_drafter_settings_rows();

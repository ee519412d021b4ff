// Configuration files: INI texts whose sections become presets, sets of
// option values applied to common_params as if given on the command line.
#pragma once

#include "arg.h"
#include "peg-parser.h"

#include <map>
#include <string>
#include <vector>

// Section name -> key -> value, all in byte order.
using ini_sections = std::map<std::string, std::map<std::string, std::string>>;
// Section name -> key -> the line (from 1) that gave the key its value.
using ini_lines = std::map<std::string, std::map<std::string, int>>;

// Orders options by their first name.
struct common_option_name_less {
    bool operator()(const common_option& a, const common_option& b) const;
};

struct common_preset {
    std::string name;
    std::map<common_option, std::string, common_option_name_less> options;
    // Where each option's value stands in its file: the key and its line.
    std::map<common_option, std::pair<std::string, int>, common_option_name_less> origins;
};

// The option table of one program with the preset-only options, and the map
// from file keys (names without dashes, environment names) to options.
struct common_preset_context {
    common_params params;
    common_option_context ctx;
    std::map<std::string, common_option> key_to_option;

    explicit common_preset_context(int32_t example);
    common_preset_context(const common_preset_context&) = delete;
    common_preset_context& operator=(const common_preset_context&) = delete;
};

// The grammar of the INI format; its root is "ini".
common_peg_parser preset_ini_grammar(common_peg_parser_builder& b);
// Folds one tagged node of a parse into the sections.
void preset_ini_collect(const common_peg_ast_node& node, std::string& section, ini_sections& out, std::string& key);
// Parses INI text; false when a line is of no valid kind (nothing is kept
// then), whose number (from 1) goes to bad_line.
bool preset_ini_parse(const std::string& text, ini_sections& out, ini_lines* lines = nullptr, int* bad_line = nullptr);
// Reads and parses a file; runtime errors name the path.
ini_sections preset_ini_read(const std::string& path, ini_lines* lines = nullptr);
// The named presets of a file; the section "*" fills global_preset. Unknown
// keys are logged as warnings and skipped.
std::map<std::string, common_preset> preset_load(const common_preset_context& pctx, const std::string& path,
                                                 common_preset& global_preset);
// Calls each option's handler with its stored text, in option order.
void apply_to_params(const common_preset& preset, common_params& params);
// The normalised quantisation tag of a text ("q4_k_m" -> "Q4_K_M").
std::string preset_quant_tag(const std::string& text);

// Applies the machine-wide and the user's config.ini: of each, "*" then "default".
// Given `origins`, the file, line and key of each value applied are stored
// there by the option's long name.
void common_params_load_config_files(common_params& params, int32_t example,
                                     std::map<std::string, common_params_value_origin>* origins = nullptr);

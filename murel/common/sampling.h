// The sampler-type vocabulary: one-letter codes, canonical names and aliases
// that sampler sequences are written in.
#pragma once

#include "common.h"

#include <string>
#include <vector>

// The letter of a type, '?' for an id that has none.
char common_sampler_type_to_chr(int32_t type);
// The canonical name of a type, "" for an id that has none.
std::string common_sampler_type_to_str(int32_t type);
// Letters are case-sensitive; unknown letters are skipped with a warning.
std::vector<int32_t> common_sampler_types_from_chars(const std::string& chars);
// Names are compared in lower case; unknown names are skipped with a warning.
std::vector<int32_t> common_sampler_types_from_names(const std::vector<std::string>& names);

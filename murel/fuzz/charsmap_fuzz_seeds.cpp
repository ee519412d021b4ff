// Writes a few valid inputs as the seed corpus of charsmap_fuzz: a 16-bit map
// length, a character map, then a text that reaches its entries.
#include "charsmap_builder.h"
#include "ovra-platform.h"

#include <stdio.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        ovra_plat_log_printf("usage: %s <folder>\n", argv[0]);
        return 2;
    }
    // A word such as "--help" is an option the tool lacks, not the folder to write into.
    if (argv[1][0] == '-') {
        ovra_plat_log_printf("%s: refusing to write into %s: an output name may not begin with '-'\n", argv[0], argv[1]);
        return 2;
    }
    const std::string dir = argv[1];
    struct seed {
        const char* name;
        std::map<std::string, std::string> entries;
        std::string text;
    };
    const std::vector<seed> seeds = {
        {"ligature", {{"\xEF\xAC\x81", "fi"}, {"\xEF\xBC\xA1", "A"}}, "\xEF\xAC\x81x \xEF\xBC\xA1"},
        {"prefixes", {{"ab", "X"}, {"a", "Y"}, {"\xE3\x80\x80", " "}}, "abc ac\xE3\x80\x80<x>a"},
        {"empty", {}, "plain text"},
    };
    for (const seed& s : seeds) {
        std::vector<uint8_t> map = s.entries.empty() ? std::vector<uint8_t>() : charsmap_builder::build(s.entries);
        std::vector<uint8_t> input = {static_cast<uint8_t>(map.size() & 0xFF), static_cast<uint8_t>(map.size() >> 8)};
        input.insert(input.end(), map.begin(), map.end());
        input.insert(input.end(), s.text.begin(), s.text.end());
        const std::string path = dir + "/" + s.name;
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr || fwrite(input.data(), 1, input.size(), f) != input.size() || fclose(f) != 0) {
            ovra_plat_log_printf("cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

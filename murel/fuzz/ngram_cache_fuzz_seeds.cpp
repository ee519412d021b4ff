// Writes a few valid n-gram cache files as the seed corpus of ngram_cache_fuzz.
#include "ngram-cache.h"
#include "ovra-platform.h"

#include <stdio.h>

#include <string>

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
    const std::vector<murel_token> text = {5, 7, 9, 5, 7, 9, 11, 5, 7, 2, 5, 7, 9};
    for (int32_t n = 1; n <= 4; ++n) {
        common_ngram_cache c;
        common_ngram_cache_update(c, 1, n, text, int32_t(text.size()), false);
        if (!common_ngram_cache_save(c, dir + "/upto" + std::to_string(n) + ".bin")) return 1;
    }
    if (!common_ngram_cache_save(common_ngram_cache(), dir + "/empty.bin")) return 1;
    return 0;
}

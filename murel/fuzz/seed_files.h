// The body of the seed programs that write fixed texts: each text becomes
// <folder>/seed<N><suffix>, the folder being the program's one argument.
#pragma once

#include "ovra-platform.h"

#include <cstddef>
#include <cstdio>
#include <string>

template <size_t N>
int write_seed_files(int argc, char** argv, const char* const (&seeds)[N], const char* suffix) {
    if (argc != 2) {
        ovra_plat_log_printf("usage: %s <folder>\n", argv[0]);
        return 1;
    }
    // A word such as "--help" is an option the tool lacks, not the folder to write into.
    if (argv[1][0] == '-') {
        ovra_plat_log_printf("%s: refusing to write into %s: an output name may not begin with '-'\n", argv[0], argv[1]);
        return 1;
    }
    int i = 0;
    for (const char* s : seeds) {
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(i++) + suffix;
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return 1;
        fputs(s, f);
        fclose(f);
    }
    return 0;
}

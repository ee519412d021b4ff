// Runs a /usr/bin/python3 script and reads back lines "name v1 v2 ..." as
// named lists of numbers; used for NumPy references.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host-process.h"

// Writes the script to a temporary file, runs it, and turns its output into a map from the first
// word of a line to the numbers after it. The path depends on the process id alone, so calls
// within one process must not overlap.
inline std::map<std::string, std::vector<double>> py_run(const std::string& script) {
    std::map<std::string, std::vector<double>> out;
    const std::string path = testing::TempDir() + "/murel_py_" + std::to_string(host_process::process_id()) + ".py";
    FILE* f = ovra_plat_fopen_utf8(path.c_str(), "w");
    if (!f) {
        ADD_FAILURE() << "cannot write " << path;
        return out;
    }
    fputs(script.c_str(), f);
    fclose(f);
    std::string text;
    const int rc = host_process::python(path, &text);
    // Removed before the exit code is checked, so a failing script leaves no file behind.
    ovra_plat_remove(path.c_str());
    EXPECT_EQ(rc, 0) << "python failed:\n" << text;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream ls(line);
        std::string name;
        ls >> name;
        std::vector<double> v;
        std::string tok;
        while (ls >> tok) v.push_back(tok == "-inf" ? -INFINITY : std::stod(tok));
        // A repeated name keeps its last line.
        out[name] = v;
    }
    return out;
}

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

#include <unistd.h>

inline std::map<std::string, std::vector<double>> py_run(const std::string& script) {
    std::map<std::string, std::vector<double>> out;
    const std::string path = testing::TempDir() + "/murel_py_" + std::to_string(static_cast<long>(getpid())) + ".py";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        ADD_FAILURE() << "cannot write " << path;
        return out;
    }
    fputs(script.c_str(), f);
    fclose(f);
    FILE* p = popen(("/usr/bin/python3 '" + path + "'").c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run python";
        return out;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    const int rc = pclose(p);
    remove(path.c_str());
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
        out[name] = v;
    }
    return out;
}

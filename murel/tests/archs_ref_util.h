// Shared steps of the architecture tests that check tiny arch_file models
// against the NumPy references: the weights handed to Python, the refusal of
// a full load, decodes split over several calls and row comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_mq_test_util.h"
#include "decode_run_util.h"
#include "loader_test_util.h"
#include "model_load_util.h"

namespace archsref {

using rows = std::vector<std::vector<float>>;

// The head of a script: the test folder on the path and the reference module imported as `alias`.
inline std::string import_ref(const std::string& module, const std::string& alias = "R") {
    return "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR "/murel/tests')\nimport " + module + " as " +
           alias + "\n";
}

// The file's weights as the Python dict `name`.
inline void put_weights(numpy_ref::session& py, std::ostringstream& body, const archsmq::arch_file& f,
                        const std::string& name) {
    body << name << " = {";
    int i = 0;
    for (const auto& t : f.values()) {
        std::vector<double> v(t.second.begin(), t.second.end());
        std::vector<int64_t> shape(f.tensors.at(t.first).rbegin(), f.tensors.at(t.first).rend());
        const std::string id = name + "_" + std::to_string(i++);
        py.put(id, v, shape);
        body << "'" << t.first << "': " << id << ", ";
    }
    body << "}\n";
}

// The tokens as a NumPy array expression.
inline std::string py_list(const std::vector<murel_token>& v) {
    std::ostringstream s;
    s << "np.array([";
    for (murel_token t : v) s << t << ",";
    s << "])";
    return s.str();
}

// The message of the exception a full load of the file throws, empty when it loads.
inline std::string full_load_refusal(const scratch_dir& dir, const archsmq::arch_file& f) {
    const std::string path = dir.file("r.okto");
    EXPECT_TRUE(f.save(path));
    try {
        modeltest::load_model(path, murel_model_default_params());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The logits of every token, the calls taking `splits` tokens in turn (the last repeated).
inline rows decode_splits(murel_context* c, const std::vector<runtest::tok>& toks, const std::vector<size_t>& splits,
                          int32_t n_vocab) {
    rows out;
    size_t at = 0;
    for (size_t k = 0; at < toks.size(); k++) {
        const size_t n = std::min(splits[std::min(k, splits.size() - 1)], toks.size() - at);
        const rows r = runtest::decode(
            c, std::vector<runtest::tok>(toks.begin() + long(at), toks.begin() + long(at + n)), n, n_vocab);
        if (r.size() != n) return {};
        out.insert(out.end(), r.begin(), r.end());
        at += n;
    }
    return out;
}

// Every row of `got` near the flat `want` of `width` values a row, relative and absolute `tol`.
inline void expect_rows_near(const rows& got, const std::vector<double>& want, size_t width, double tol,
                             const std::string& what) {
    ASSERT_EQ(got.size() * width, want.size()) << what;
    for (size_t t = 0; t < got.size(); t++) {
        for (size_t v = 0; v < width; v++) {
            const double w = want[t * width + v];
            ASSERT_NEAR(got[t][v], w, tol + tol * std::fabs(w)) << what << ", row " << t << " value " << v;
        }
    }
}

}  // namespace archsref

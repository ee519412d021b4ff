// Shared steps of the architecture tests that check tiny arch_file models
// against the NumPy references: the weights handed to Python, the refusal of
// a full load, decodes split over several calls and row comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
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

// A context of n_seq sequences, flash attention on or off, with n_rs_seq rollback slots.
using context_of = std::function<runtest::context_ptr(uint32_t n_seq, bool flash, uint32_t n_rs_seq)>;

// The logits of one sequence `ids` near `want` when decoded in each way of
// `splits_list`, flash off (tolerance `tol`) and on (2e-2); all finite, and
// with `rows_apart` the first and seventh rows differ.
inline void expect_splits_match(const context_of& context, const std::vector<murel_token>& ids,
                                const std::vector<double>& want, int32_t V,
                                const std::vector<std::vector<size_t>>& splits_list, double tol, bool rows_apart) {
    for (bool flash : {false, true}) {
        for (const std::vector<size_t>& splits : splits_list) {
            runtest::context_ptr ctx = context(1, flash, 0);
            ASSERT_NE(ctx, nullptr);
            const rows got = decode_splits(ctx.get(), runtest::one_seq(ids), splits, V);
            std::ostringstream what;
            what << "flash " << flash << ", first split " << splits[0];
            expect_rows_near(got, want, size_t(V), flash ? 2e-2 : tol, what.str());
            for (const auto& r : got) {
                for (float x : r) ASSERT_TRUE(std::isfinite(x));
            }
            if (rows_apart) {
                EXPECT_GT(runtest::max_abs_diff(got[0], got[6]), 1e-3);
            }
        }
    }
}

// Two sequences of six tokens alternating in two calls of 8 and 4 tokens keep
// apart states: each gets what it gets alone, and the two differ.
inline void expect_interleaved_as_alone(const context_of& context, int32_t V) {
    const std::vector<murel_token> a = {3, 17, 5, 29, 11, 2}, b = {30, 8, 1, 36, 14, 20};
    rows alone[2];
    for (int s = 0; s < 2; s++) {
        runtest::context_ptr ctx = context(1, false, 0);
        alone[s] = runtest::decode(ctx.get(), runtest::one_seq(s == 0 ? a : b), 6, V);
        ASSERT_EQ(alone[s].size(), 6u);
    }
    EXPECT_GT(runtest::max_abs_diff(alone[0][5], alone[1][5]), 1e-4);
    runtest::context_ptr both = context(2, false, 0);
    ASSERT_NE(both, nullptr);
    std::vector<runtest::tok> toks;
    for (size_t i = 0; i < 6; i++) {
        toks.push_back({a[i], murel_pos(i), 0});
        toks.push_back({b[i], murel_pos(i), 1});
    }
    const rows got = decode_splits(both.get(), toks, {8, 4}, V);
    ASSERT_EQ(got.size(), 12u);
    for (size_t i = 0; i < 12; i++) {
        EXPECT_LT(runtest::max_abs_diff(got[i], alone[i % 2][i / 2]), 2e-3) << "row " << i;
    }
}

// With two rollback slots, eight tokens decoded in calls of 5 and 3, the last
// taken back and another decoded, continue exactly as a direct decode of the
// kept tokens.
inline void expect_rollback_continues(const context_of& context, int32_t V) {
    const std::vector<runtest::tok> all = runtest::one_seq({3, 17, 5, 29, 11, 2, 38, 23});
    runtest::context_ptr ctx = context(1, false, 2);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->get_cparams().n_rs_seq, 2u);
    ASSERT_EQ(decode_splits(ctx.get(), all, {5, 3}, V).size(), 8u);
    ASSERT_TRUE(murel_memory_seq_rm(murel_get_memory(ctx.get()), 0, 7, -1));
    const rows next = runtest::decode(ctx.get(), {{31, 7, 0}}, 1, V);
    std::vector<runtest::tok> kept(all.begin(), all.begin() + 7);
    kept.push_back({31, 7, 0});
    runtest::context_ptr direct = context(1, false, 0);
    const rows want = runtest::decode(direct.get(), kept, 8, V);
    ASSERT_EQ(next.size(), 1u);
    ASSERT_EQ(want.size(), 8u);
    EXPECT_LT(runtest::max_abs_diff(next[0], want[7]), 1e-4);
}

}  // namespace archsref

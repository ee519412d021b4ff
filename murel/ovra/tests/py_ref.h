// Reference values from NumPy and SciPy: tensors go out as raw little-endian
// float32 files, one /usr/bin/python3 run computes every reference of a test,
// and the results come back as float32 arrays.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu_test_util.h"
#include "host-process.h"

namespace py_ref {

// Elements of a tensor as floats in logical order (index 0 fastest).
inline std::vector<float> values_of(const ovra_tensor* t) {
    std::vector<float> v;
    v.reserve((size_t)ovra_nelements(t));
    cpu_test::for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        v.push_back(cpu_test::get_f32(t, i0, i1, i2, i3));
    });
    return v;
}

// A NumPy shape (outermost first) for the ne of a tensor.
inline std::string np_shape(const ovra_tensor* t) {
    return "(" + std::to_string(t->ne[3]) + "," + std::to_string(t->ne[2]) + "," + std::to_string(t->ne[1]) + "," +
           std::to_string(t->ne[0]) + ")";
}

class session {
public:
    session() : dir_(testing::TempDir()), prefix_(dir_ + "/pyref_" + std::to_string(host_process::process_id()) + "_") {
        script_ = "import numpy as np\nimport scipy.signal, scipy.linalg\n"
                  "def ld(p, shape): return np.fromfile(p, dtype='<f4').astype(np.float64).reshape(shape)\n"
                  "def sv(p, a): np.asarray(a, dtype='<f4').tofile(p)\n";
    }
    ~session() {
        for (const std::string& f : files_) remove(f.c_str());
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Writes the tensor's values and binds a float64 NumPy array of its shape to `name`.
    void put(const std::string& name, const ovra_tensor* t) { put(name, values_of(t), np_shape(t)); }

    void put(const std::string& name, const std::vector<float>& v, const std::string& shape) {
        const std::string path = prefix_ + name + ".in";
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!v.empty()) {
            ASSERT_EQ(fwrite(v.data(), sizeof(float), v.size(), f), v.size());
        }
        fclose(f);
        files_.push_back(path);
        script_ += name + " = ld('" + host_process::host_path(path) + "', " + shape + ")\n";
    }

    void code(const std::string& lines) { script_ += lines + "\n"; }

    // Asks for array `expr` (flattened in C order) to come back under `name`.
    void want(const std::string& name, const std::string& expr) {
        const std::string path = prefix_ + name + ".out";
        files_.push_back(path);
        outputs_.push_back(name);
        script_ += "sv('" + host_process::host_path(path) + "', " + expr + ")\n";
    }

    // Runs the script; false when Python or the libraries are missing or the code failed.
    bool run() {
        const std::string path = prefix_ + "script.py";
        files_.push_back(path);
        FILE* f = fopen(path.c_str(), "w");
        if (!f) return false;
        fputs(script_.c_str(), f);
        fclose(f);
        return host_process::python(path) == 0;
    }

    std::vector<float> get(const std::string& name) const {
        const std::string path = prefix_ + name + ".out";
        std::vector<float> v;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return v;
        float x;
        while (fread(&x, sizeof(float), 1, f) == 1) v.push_back(x);
        fclose(f);
        return v;
    }

private:
    std::string dir_, prefix_, script_;
    std::vector<std::string> files_, outputs_;
};

// Compares kernel output (logical order) with a reference within abs + rel*|ref|.
inline void expect_near(const std::vector<float>& got, const std::vector<float>& ref, double abs_tol,
                        double rel_tol, const std::string& what) {
    ASSERT_EQ(got.size(), ref.size()) << what;
    int reported = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double tol = abs_tol + rel_tol * std::fabs((double)ref[i]);
        if (!(std::fabs((double)got[i] - (double)ref[i]) <= tol)) {
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", reference " << ref[i];
            if (++reported >= 5) return;
        }
    }
}

}  // namespace py_ref

// Reference values computed by NumPy/SciPy: arrays go to files in a temporary
// directory, one script reads them, computes and writes its results back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <filesystem>

#include "cpu_test_util.h"
#include "host-process.h"

namespace numpy_ref {

// Gathers inputs as raw files plus matching Python assignments, then runs them with a caller's
// snippet in one script and keeps the results in memory. Inputs must be added before the run that
// uses them, and results are available after it succeeds. Assignments accumulate in prelude_, so a
// later run of the same session sees the earlier inputs too. The session owns its directory and
// deletes it at the end, while a separate comparison checks tensors against the values read back.
class session {
   public:
    session() {
        static int counter = 0;
        std::ostringstream d;
        // The process id separates test programs running at the same time, and the counter
        // separates sessions within one program.
        d << testing::TempDir() << "/npref_" << host_process::process_id() << "_" << counter++;
        dir_ = d.str();
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        if (ec) ADD_FAILURE() << "cannot create " << dir_;
    }
    ~session() {
        // With an error code, remove_all reports failure instead of throwing, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        if (ec) fprintf(stderr, "could not remove %s\n", dir_.c_str());
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // An array with NumPy shape `shape` (C order).
    void put(const std::string& name, const std::vector<double>& data, const std::vector<int64_t>& shape) {
        const std::string path = dir_ + "/in_" + name + ".f8";
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data.data(), sizeof(double), data.size(), f), data.size());
        fclose(f);
        std::ostringstream s;
        // Shape {2, 3} yields reshape((2,3,)). The trailing comma keeps a single dimension a
        // tuple: {5} yields (5,). This line is added only once the file is written.
        s << name << " = np.fromfile('" << host_process::host_path(path) << "', dtype='<f8').reshape((";
        for (int64_t v : shape) s << v << ",";
        s << "))\n";
        prelude_ += s.str();
    }

    // A tensor's elements in logical order, as a NumPy array of shape (ne3, ne2, ne1, ne0).
    void put_tensor(const std::string& name, const ovra_tensor* t) {
        std::vector<double> v;
        cpu_test::for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            v.push_back(tensor_value(t, i0, i1, i2, i3));
        });
        // Index 0 varies fastest here but the last axis does in NumPy, so the shape is reversed:
        // ne {4, 3, 1, 1} becomes (1, 1, 3, 4), and element (i0, i1) is name[0, 0, i1, i0].
        put(name, v, {t->ne[3], t->ne[2], t->ne[1], t->ne[0]});
    }

    void put_scalar(const std::string& name, double v) {
        std::ostringstream s;
        // 17 significant digits let a finite double survive the trip through text unchanged.
        s.precision(17);
        s << name << " = np.float64(" << v << ")\n";
        prelude_ += s.str();
    }

    // Runs `body`; every name in `outs` must then hold an array, read back flattened.
    bool run(const std::string& body, const std::vector<std::string>& outs) {
        std::string script = "import numpy as np\n";
        // SciPy is imported only if the body mentions it, so other references run with NumPy
        // alone.
        if (body.find("scipy") != std::string::npos) script += "import scipy.linalg, scipy.special\n";
        script += prelude_ + body + "\n";
        for (const std::string& o : outs) {
            // Converting to contiguous float64 lets an output be a scalar, an integer array or a
            // transposed view; ravel then writes it with the last axis fastest.
            script += "np.ascontiguousarray(np.asarray(" + o + ", dtype='<f8')).ravel().tofile('" +
                      host_process::host_path(dir_ + "/out_" + o + ".f8") + "')\n";
        }
        const std::string spath = dir_ + "/script.py";
        FILE* f = fopen(spath.c_str(), "w");
        // File errors return false without recording a test failure, unlike a failed script, so
        // callers need to check the result.
        if (!f) return false;
        fputs(script.c_str(), f);
        fclose(f);
        if (host_process::python(spath) != 0) {
            ADD_FAILURE() << "the NumPy reference failed (needs NumPy and SciPy for /usr/bin/python3)";
            return false;
        }
        for (const std::string& o : outs) {
            const std::string path = dir_ + "/out_" + o + ".f8";
            FILE* r = fopen(path.c_str(), "rb");
            if (!r) return false;
            std::vector<double> v;
            // fread counts whole doubles, so the file's length need not be known beforehand.
            double buf[1024];
            size_t got;
            while ((got = fread(buf, sizeof(double), 1024, r)) > 0) v.insert(v.end(), buf, buf + got);
            fclose(r);
            results_[o] = v;
        }
        return true;
    }

    // An unknown name gives an empty vector, which operator[] inserts; that is why this method
    // isn't const.
    const std::vector<double>& out(const std::string& name) { return results_[name]; }

   private:
    static double tensor_value(const ovra_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const char* p = cpu_test::elem_ptr(t, i0, i1, i2, i3);
        switch (t->type) {
            case OVRA_TYPE_I32: {
                // Copying the bytes avoids an aligned int32 access, and a double holds every int32
                // exactly. Other types go through get_f32.
                int32_t v;
                memcpy(&v, p, 4);
                return v;
            }
            default: return cpu_test::get_f32(t, i0, i1, i2, i3);
        }
    }

    std::string dir_;
    std::string prelude_;
    std::map<std::string, std::vector<double>> results_;
};

// Compares a tensor, in logical order, with a flattened reference.
inline void expect_near_tensor(const ovra_tensor* t, const std::vector<double>& ref, double atol, double rtol,
                               const std::string& what) {
    // Stops before the loop, which indexes ref without a bounds check.
    ASSERT_EQ((int64_t)ref.size(), ovra_nelements(t)) << what;
    size_t i = 0, bad = 0;
    cpu_test::for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const double got = cpu_test::get_f32(t, i0, i1, i2, i3);
        const double want = ref[i++];
        // NaN and equal infinities need their own cases because their difference is NaN, which
        // fails the tolerance test. With atol 0.001 and rtol 0.01, a reference of 2 allows a
        // difference of 0.021.
        const bool ok = (std::isnan(want) && std::isnan(got)) || (std::isinf(want) && got == want) ||
                        std::fabs(got - want) <= atol + rtol * std::fabs(want);
        // Only the first five mismatches are printed, to keep the log readable for large tensors.
        if (!ok && bad++ < 5) {
            ADD_FAILURE() << what << ": element (" << i0 << "," << i1 << "," << i2 << "," << i3 << ") got " << got
                          << " want " << want;
        }
    });
}

}  // namespace numpy_ref

// Small models with weights in a CPU buffer, graphs computed on the CPU
// backend, and NumPy references run by /usr/bin/python3.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "model_test_util.h"
#include "murel-model-impl.h"
#include "ovra-alloc.h"
#include "ovra-backend.h"
#include "ovra-cpu.h"

namespace graphtest {

inline std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// A stand-in model whose weights get CPU memory once they are all added.
struct cpu_model {
    modeltest::stand_in_model model;
    modeltest::weight_set weights{256};
    ovra_backend_buffer_t buf = nullptr;

    ~cpu_model() {
        // adapters go first: they refer to the model's weights by name only, but the model frees them
        ovra_backend_buffer_free(buf);
    }

    ovra_tensor* add(const std::string& name, std::vector<int64_t> ne, ovra_type type = OVRA_TYPE_F32) {
        return weights.add(model, name, type, std::move(ne));
    }
    void allocate() {
        buf = ovra_backend_alloc_ctx_tensors_from_buft(weights.ctx, ovra_backend_cpu_buffer_type());
        ASSERT_NE(buf, nullptr);
        ovra_backend_buffer_set_usage(buf, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
        ovra_backend_dev_t cpu = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
        model.pimpl->cpu_buft_list = {{cpu, ovra_backend_cpu_buffer_type()}};
        model.pimpl->pl_layers.assign(model.hparams.n_layer_all, {cpu, &model.pimpl->cpu_buft_list});
    }
    static void set(ovra_tensor* t, const std::vector<float>& v) {
        ASSERT_EQ(size_t(ovra_nelements(t)), v.size());
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
};

inline std::vector<float> get_f32(const ovra_tensor* t) {
    std::vector<float> v(size_t(ovra_nelements(t)));
    EXPECT_TRUE(ovra_is_contiguous(t));
    EXPECT_EQ(t->type, OVRA_TYPE_F32);
    ovra_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// NumPy arrays in, arrays out: each input is written as float64 in C order.
class numpy {
public:
    numpy() {
        static int counter = 0;
        std::ostringstream d;
        d << testing::TempDir() << "/graphnp_" << ::getpid() << "_" << counter++;
        dir_ = d.str();
        EXPECT_EQ(system(("mkdir -p '" + dir_ + "'").c_str()), 0);
    }
    ~numpy() {
        if (system(("rm -rf '" + dir_ + "'").c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir_.c_str());
    }
    numpy(const numpy&) = delete;
    numpy& operator=(const numpy&) = delete;

    // shape in NumPy order (outermost first)
    template <typename T> void put(const std::string& name, const std::vector<T>& data, const std::vector<int64_t>& shape) {
        std::vector<double> d(data.begin(), data.end());
        const std::string path = dir_ + "/" + name + ".f8";
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(d.data(), sizeof(double), d.size(), f), d.size());
        fclose(f);
        std::ostringstream s;
        s << name << " = np.fromfile('" << path << "', dtype='<f8').reshape((";
        for (int64_t v : shape) s << v << ",";
        s << "))\n";
        prelude_ += s.str();
    }
    void scalar(const std::string& name, double v) {
        std::ostringstream s;
        s.precision(17);
        s << name << " = " << v << "\n";
        prelude_ += s.str();
    }

    std::map<std::string, std::vector<double>> run(const std::string& body, const std::vector<std::string>& outs) {
        std::string script = "import numpy as np\n" + prelude_ + body + "\n";
        for (const std::string& o : outs)
            script += "np.ascontiguousarray(np.asarray(" + o + ", dtype='<f8')).ravel().tofile('" + dir_ + "/out_" + o +
                      ".f8')\n";
        const std::string spath = dir_ + "/script.py";
        FILE* f = fopen(spath.c_str(), "w");
        fputs(script.c_str(), f);
        fclose(f);
        std::map<std::string, std::vector<double>> res;
        if (system(("/usr/bin/python3 '" + spath + "'").c_str()) != 0) {
            ADD_FAILURE() << "the NumPy reference failed";
            return res;
        }
        for (const std::string& o : outs) {
            FILE* r = fopen((dir_ + "/out_" + o + ".f8").c_str(), "rb");
            if (!r) continue;
            double b[1024];
            size_t got;
            while ((got = fread(b, sizeof(double), 1024, r)) > 0) res[o].insert(res[o].end(), b, b + got);
            fclose(r);
        }
        return res;
    }

private:
    std::string dir_;
    std::string prelude_;
};

inline void expect_close(const std::vector<float>& got, const std::vector<double>& want, double atol, double rtol,
                         const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const bool ok = (std::isinf(want[i]) && double(got[i]) == want[i]) ||
                        std::fabs(double(got[i]) - want[i]) <= atol + rtol * std::fabs(want[i]);
        if (!ok && bad++ < 5) ADD_FAILURE() << what << "[" << i << "]: got " << got[i] << " want " << want[i];
    }
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l;
    return s;
}
inline bool logged(const std::vector<std::string>& lines, const std::string& part) {
    return joined(lines).find(part) != std::string::npos;
}

}  // namespace graphtest

// Small models with weights in a CPU buffer, graphs computed on the CPU
// backend, and NumPy references run by /usr/bin/python3.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host-process.h"

#include "model_test_util.h"
#include "murel-model-impl.h"
#include "ovra-alloc.h"
#include "ovra-backend.h"
#include "ovra-cpu.h"
#include "murel-graph-context.h"

#include <memory>

namespace graphtest {

// Builds small weights and micro-batches, runs a graph over them on the CPU backend and compares
// the floats that come out with those of a NumPy script. Weights are added to cpu_model first and
// get memory in one allocate() call, after which set() can fill them. graph_run opens a graph
// context on the model and a micro-batch; the test adds nodes on ctx(), and compute() allocates,
// fills and runs them, so get_f32 belongs after it. On the reference side numpy gathers inputs
// into a prelude, and run() puts it ahead of the test's script and returns doubles for
// expect_close.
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
    // Call once, after the last add() and after hparams.n_layer_all is set: the buffer covers the
    // weights present now, and the layer list below gets one entry per layer.
    void allocate() {
        // A model without weights keeps buf null, and the device lists are still filled.
        if (ovra_get_first_tensor(weights.ctx) != nullptr) {
            buf = ovra_backend_alloc_ctx_tensors_from_buft(weights.ctx, ovra_backend_cpu_buffer_type());
            ASSERT_NE(buf, nullptr);
            ovra_backend_buffer_set_usage(buf, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
        ovra_backend_dev_t cpu = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
        model.pimpl->cpu_buft_list = {{cpu, ovra_backend_cpu_buffer_type()}};
        model.pimpl->pl_layers.assign(model.hparams.n_layer_all, {cpu, &model.pimpl->cpu_buft_list});
    }
    // The count is checked in elements but the copy is in floats, so t has to be an F32 tensor
    // that already has memory.
    static void set(ovra_tensor* t, const std::vector<float>& v) {
        ASSERT_EQ(size_t(ovra_nelements(t)), v.size());
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
};

// The bytes are copied without conversion, which is why the tensor must be contiguous F32. The
// checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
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
        // The process id separates test processes running side by side and the counter separates
        // objects within one: the third object of process 812 gets graphnp_812_2.
        static int counter = 0;
        std::ostringstream d;
        d << testing::TempDir() << "/graphnp_" << host_process::process_id() << "_" << counter++;
        dir_ = d.str();
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        EXPECT_FALSE(ec) << "cannot create " << dir_;
    }
    ~numpy() {
        // The error_code overload reports a failed removal instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        if (ec) fprintf(stderr, "could not remove %s\n", dir_.c_str());
    }
    numpy(const numpy&) = delete;
    numpy& operator=(const numpy&) = delete;

    // shape in NumPy order (outermost first)
    template <typename T> void put(const std::string& name, const std::vector<T>& data, const std::vector<int64_t>& shape) {
        // Widening to double is exact for float and int32 data, so the script starts from the very
        // values the graph gets.
        std::vector<double> d(data.begin(), data.end());
        const std::string path = dir_ + "/" + name + ".f8";
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(d.data(), sizeof(double), d.size(), f), d.size());
        fclose(f);
        std::ostringstream s;
        // The comma after each extent keeps the shape a tuple: {5} gives (5,), and an empty shape
        // gives (), a scalar. The extents must multiply to the number of values, or the reshape
        // fails when the script runs.
        s << name << " = np.fromfile('" << host_process::host_path(path) << "', dtype='<f8').reshape((";
        for (int64_t v : shape) s << v << ",";
        s << "))\n";
        prelude_ += s.str();
    }
    void scalar(const std::string& name, double v) {
        std::ostringstream s;
        // Seventeen significant digits bring a double back unchanged.
        s.precision(17);
        s << name << " = " << v << "\n";
        prelude_ += s.str();
    }

    std::map<std::string, std::vector<double>> run(const std::string& body, const std::vector<std::string>& outs) {
        std::string script = "import numpy as np\n" + prelude_ + body + "\n";
        // Each name in outs must be a variable the script has set. It is saved flattened in C
        // order, so the caller gets the values without their shape.
        for (const std::string& o : outs)
            script += "np.ascontiguousarray(np.asarray(" + o + ", dtype='<f8')).ravel().tofile('" +
                      host_process::host_path(dir_ + "/out_" + o + ".f8") + "')\n";
        const std::string spath = dir_ + "/script.py";
        FILE* f = fopen(spath.c_str(), "w");
        fputs(script.c_str(), f);
        fclose(f);
        std::map<std::string, std::vector<double>> res;
        if (host_process::python(spath) != 0) {
            ADD_FAILURE() << "the NumPy reference failed";
            return res;
        }
        for (const std::string& o : outs) {
            FILE* r = fopen((dir_ + "/out_" + o + ".f8").c_str(), "rb");
            if (!r) continue;
            // Values are read in blocks of up to 1024. An output with no elements never enters the
            // loop and so, like a missing file, has no key in the result.
            double b[1024];
            size_t got;
            while ((got = fread(b, sizeof(double), 1024, r)) > 0) res[o].insert(res[o].end(), b, b + got);
            fclose(r);
        }
        return res;
    }

private:
    std::string dir_;
    // Python lines in the order of the put() and scalar() calls. run() leaves them in place, so
    // several scripts can share the same inputs.
    std::string prelude_;
};

// Every weight of a test model file as a NumPy array named after it with "." turned into "_".
template <class File> void put_weights(numpy& np, const File& f) {
    for (const auto& kv : f.values()) {
        // For example, blk.0.attn_q.weight becomes w_blk_0_attn_q_weight, a valid Python name.
        std::string id = "w_";
        for (char ch : kv.first) id += ch == '.' ? '_' : ch;
        const std::vector<int64_t>& ne = f.tensors.at(kv.first);
        // The file lists extents innermost first and NumPy outermost first, so {64, 32} becomes
        // (32, 64). The data keeps its order; nothing is transposed.
        np.put(id, kv.second, std::vector<int64_t>(ne.rbegin(), ne.rend()));
    }
}

inline void expect_close(const std::vector<float>& got, const std::vector<double>& want, double atol, double rtol,
                         const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const bool ok = (std::isinf(want[i]) && double(got[i]) == want[i]) ||
                        std::fabs(double(got[i]) - want[i]) <= atol + rtol * std::fabs(want[i]);
        // Only the first five mismatches are printed. A NaN in got is always a mismatch, since its
        // comparisons are false.
        if (!ok && bad++ < 5) ADD_FAILURE() << what << "[" << i << "]: got " << got[i] << " want " << want[i];
    }
}

// One graph built on the graph-building context and computed on the CPU backend.
struct graph_run {
    llm_graph_result res{8192};
    llm_graph_params params;
    std::unique_ptr<llm_graph_context> g;
    ovra_gallocr_t galloc = nullptr;
    ovra_backend_t cpu = nullptr;

    // Only the addresses of model, loras and mctx are stored, and the copy of ub still points at
    // the caller's arrays, so all of these must outlive the run.
    graph_run(const murel_model& model, const murel_ubatch& ub, const murel_cparams& cp = murel_cparams(),
              llm_graph_cb cb = nullptr, const murel_adapter_loras* loras = nullptr,
              const murel_memory_context_i* mctx = nullptr) {
        params.model = &model;
        params.mctx = mctx;
        params.cb = std::move(cb);
        params.loras = loras;
        params.cparams = cp;
        params.ubatch = ub;
        // Matches ubatch_data, which flags every row as an output.
        params.n_outputs = int32_t(ub.n_tokens);
        params.res = &res;
        g = std::make_unique<llm_graph_context>(params);
    }
    ~graph_run() {
        g.reset();
        ovra_gallocr_free(galloc);
        ovra_backend_free(cpu);
    }
    ovra_context* ctx() const { return g->ctx0; }

    // Extents are innermost first, at most four, and padded with ones: {8, 3} becomes 8 x 3 x 1 x
    // 1. The values are handed to compute(), which writes them once the graph is allocated.
    ovra_tensor* input(ovra_type type, std::vector<int64_t> ne) {
        while (ne.size() < 4) ne.push_back(1);
        ovra_tensor* t = ovra_new_tensor_4d(g->ctx0, type, ne[0], ne[1], ne[2], ne[3]);
        ovra_set_input(t);
        return t;
    }

    // Allocates and fills the graph's inputs (pending holds values for test inputs), then computes.
    void compute(ovra_tensor* out, const std::vector<std::pair<ovra_tensor*, std::vector<float>>>& data = {},
                 const std::vector<std::pair<ovra_tensor*, std::vector<int32_t>>>& ints = {}) {
        // Marked before the allocation, so that the allocator can keep this memory from being
        // reused by other nodes.
        ovra_set_output(out);
        ovra_build_forward_expand(g->gf, out);
        ovra_backend_buffer_type_t buft = ovra_backend_cpu_buffer_type();
        // The allocator and the backend are created here and freed once by the destructor, so call
        // compute() once per graph_run.
        galloc = ovra_gallocr_new_n(&buft, 1);
        ASSERT_TRUE(ovra_gallocr_alloc_graph(galloc, g->gf));
        // Writing has to wait for the allocation above. The 4 is the size of both float and
        // int32_t, so the first list is for F32 tensors and the second for I32 ones.
        for (const auto& d : data) ovra_backend_tensor_set(d.first, d.second.data(), 0, d.second.size() * 4);
        for (const auto& d : ints) ovra_backend_tensor_set(d.first, d.second.data(), 0, d.second.size() * 4);
        res.set_inputs(&params.ubatch);
        cpu = ovra_backend_cpu_init();
        ASSERT_EQ(ovra_backend_graph_compute_async(cpu, g->gf), OVRA_EXIT_SUCCESS);
        // The computation was started asynchronously; out may be read only after this wait.
        ovra_backend_synchronize(cpu);
    }
};

// A micro-batch of one sequence (or the given ones) at the given positions, every row an output.
struct ubatch_data {
    std::vector<murel_pos> pos;
    std::vector<int32_t> n_seq_id;
    std::vector<murel_seq_id> seq;
    std::vector<murel_seq_id*> seq_ptr;
    std::vector<int8_t> output;
    std::vector<murel_seq_id> unq;
    std::vector<int32_t> idx;
    murel_ubatch ub;

    // Without ids every token belongs to sequence 0; otherwise s needs one id for each position.
    ubatch_data(std::vector<murel_pos> p, std::vector<murel_seq_id> s = {}) : pos(std::move(p)), seq(std::move(s)) {
        const size_t n = pos.size();
        if (seq.empty()) seq.assign(n, 0);
        n_seq_id.assign(n, 1);
        output.assign(n, 1);
        // Indexed by sequence id, so ids must lie in 0..255; -1 marks an id not met yet.
        idx.assign(256, -1);
        for (size_t i = 0; i < n; i++) {
            // These addresses stay good because seq has its final size before the loop.
            seq_ptr.push_back(&seq[i]);
            // Distinct ids are numbered in order of appearance: ids {3, 5, 3} give unq {3, 5},
            // idx[3] = 0 and idx[5] = 1.
            if (idx[size_t(seq[i])] < 0) {
                idx[size_t(seq[i])] = int32_t(unq.size());
                unq.push_back(seq[i]);
            }
        }
        ub.n_tokens = uint32_t(n);
        ub.n_seq_tokens = uint32_t(n);
        ub.n_seqs = 1;
        ub.n_seqs_unq = uint32_t(unq.size());
        ub.n_pos = 1;
        ub.pos = pos.data();
        ub.n_seq_id = n_seq_id.data();
        ub.seq_id = seq_ptr.data();
        ub.seq_id_unq = unq.data();
        ub.seq_idx = idx.data();
        ub.output = output.data();
    }
    // ub points into this object's own vectors, so a copy would keep pointing at the original's.
    ubatch_data(const ubatch_data&) = delete;
    ubatch_data& operator=(const ubatch_data&) = delete;
};

inline std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l;
    return s;
}
// Searches the joined text, so part may run across several captured entries.
inline bool logged(const std::vector<std::string>& lines, const std::string& part) {
    return joined(lines).find(part) != std::string::npos;
}

}  // namespace graphtest

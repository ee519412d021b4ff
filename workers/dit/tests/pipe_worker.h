// The audio worker driven over pipes, as the driving process drives it, with
// its standard error in the test's scratch folder.
#pragma once

#include <string>
#include <vector>

#include "python_ref.h"
#include "worker_process.h"

namespace pipe_worker {

class Worker : public worker_process::child {
public:
    // `cpus`, when not empty, is the worker's affinity set.
    Worker(const std::vector<std::string>& args, const char* program, const std::vector<int>& cpus = {})
        : worker_process::child(program, args, next_err_path(), {{}, {}, cpus}) {}
    Worker(const std::vector<std::string>& args, const char* program, const worker_process::launch& how)
        : worker_process::child(program, args, next_err_path(), how) {}

private:
    static std::string next_err_path() {
        static int n = 0;
        return pyref::path("stderr_" + std::to_string(n++) + ".txt");
    }
};

}  // namespace pipe_worker

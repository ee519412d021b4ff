// The worker driven over its real pipes, as the driving process drives it,
// and the scratch folder of its small model files.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "worker_process.h"

namespace lm_pipe {

inline std::string temp_dir() {
    // A plain array outlives every destructor that runs at exit.
    static char path[64] = "";
    if (!path[0]) {
#ifdef _WIN32
        std::error_code ec;
        const std::string dir =
            (std::filesystem::temp_directory_path(ec) / ("lm_program_" + std::to_string(_getpid()))).string();
        std::filesystem::create_directories(dir, ec);
        if (ec || dir.size() >= sizeof(path)) return std::filesystem::temp_directory_path(ec).string();
        snprintf(path, sizeof(path), "%s", dir.c_str());
#else
        char tmpl[] = "/tmp/lm_program_XXXXXX";
        if (!mkdtemp(tmpl)) return "/tmp";
        snprintf(path, sizeof(path), "%s", tmpl);
#endif
        // Removed when the test program ends (forked children leave through _exit or exec).
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
    }
    return path;
}

using worker_process::read_file;

// A worker process: pipes on standard input and output, standard error in a
// file; VELOTUNE_LOOP_DEPTH of the test's own environment does not reach it.
class worker : public worker_process::child {
public:
    worker(const char* program, const std::vector<std::string>& args,
           const std::vector<std::pair<std::string, std::string>>& env = {}, bool ignore_sigpipe = false,
           long long file_size_limit = 0)
        : worker_process::child(program, args, next_err_path(),
                                {{"VELOTUNE_LOOP_DEPTH"}, env, {}, ignore_sigpipe, file_size_limit}) {}
    worker(const char* program, const std::vector<std::string>& args, worker_process::launch how)
        : worker_process::child(program, args, next_err_path(), without_loop_depth(std::move(how))) {}

private:
    static worker_process::launch without_loop_depth(worker_process::launch how) {
        how.unset_env.push_back("VELOTUNE_LOOP_DEPTH");
        return how;
    }

    static std::string next_err_path() {
        static int counter = 0;
#ifdef _WIN32
        const long pid = long(_getpid());
#else
        const long pid = long(getpid());
#endif
        return temp_dir() + "/stderr_" + std::to_string(pid) + "_" + std::to_string(counter++) + ".txt";
    }
};

}  // namespace lm_pipe

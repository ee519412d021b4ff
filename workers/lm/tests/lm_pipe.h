// The worker driven over its real pipes, as the driving process drives it,
// and the small model files it loads.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace lm_pipe {

inline std::string temp_dir() {
    // A plain array outlives every destructor that runs at exit.
    static char path[64] = "";
    if (!path[0]) {
        char tmpl[] = "/tmp/lm_program_XXXXXX";
        if (!mkdtemp(tmpl)) return "/tmp";
        snprintf(path, sizeof(path), "%s", tmpl);
        // Removed when the test program ends (forked children leave through _exit or exec).
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
    }
    return path;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A worker process: pipes on standard input and output, standard error in a file.
class worker {
public:
    worker(const char* program, const std::vector<std::string>& args,
           const std::vector<std::pair<std::string, std::string>>& env = {}) {
        static int counter = 0;
        err_path_ = temp_dir() + "/stderr_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".txt";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            close(in[1]);
            close(out[0]);
            unsetenv("VELOTUNE_LOOP_DEPTH");
            for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        signal(SIGPIPE, SIG_IGN);
    }
    ~worker() {
        close_input();
        if (out_ >= 0) close(out_);
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

    void send(const std::string& bytes) {
        // A worker that has already ended leaves the write short; the exit code tells.
        if (write(in_, bytes.data(), bytes.size()) < 0) return;
    }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // The next line of the reply stream with its "\n"; the rest (maybe empty) at its end.
    std::string line() {
        for (;;) {
            const size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffered_.substr(0, nl + 1);
                buffered_.erase(0, nl + 1);
                return l;
            }
            if (!fill()) {
                std::string rest;
                rest.swap(buffered_);
                return rest;
            }
        }
    }
    // Exactly n bytes of the reply stream.
    std::string bytes(size_t n) {
        while (buffered_.size() < n && fill()) {
        }
        std::string b = buffered_.substr(0, n);
        buffered_.erase(0, b.size());
        return b;
    }
    // Closes standard input, collects the rest of the replies and returns the exit code (-1 for a signal).
    int finish(std::string* rest = nullptr) {
        close_input();
        std::string all;
        while (fill()) {
        }
        all.swap(buffered_);
        if (rest) *rest = all;
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string err() const { return read_file(err_path_); }

private:
    bool fill() {
        pollfd p = {out_, POLLIN, 0};
        // A hang guard, not a time limit: lavapipe replies under the sanitizers
        // on a loaded machine have taken minutes.
        if (poll(&p, 1, 480000) <= 0) {
            ADD_FAILURE() << "no output within the time limit";
            return false;
        }
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof(buf));
        if (n <= 0) return false;
        buffered_.append(buf, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool waited_ = false;
    std::string buffered_;
    std::string err_path_;
};

}  // namespace lm_pipe

// A worker process driven over pipes, as the driving process drives it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "python_ref.h"

namespace pipe_worker {

// A child process with pipes on its standard input and output; standard error goes to a file.
// before_exec runs in the child just before the program starts (limits, CPU placement).
class Worker {
public:
    Worker(const std::vector<std::string>& args, const char* program,
           const std::function<void()>& before_exec = nullptr) {
        err_path_ = pyref::path("stderr_" + std::to_string(counter()++) + ".txt");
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
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            if (before_exec) before_exec();
            execv(program, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        signal(SIGPIPE, SIG_IGN);
    }
    ~Worker() {
        close_input();
        if (out_ >= 0) close(out_);
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void send(const std::string& text) {
        ASSERT_EQ(write(in_, text.data(), text.size()), (ssize_t)text.size());
    }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // How long line() waits for output before it fails.
    int line_timeout_ms = 120000;

    // The next line of standard output with its "\n"; empty at end of output.
    std::string line() {
        for (;;) {
            const size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffered_.substr(0, nl + 1);
                buffered_.erase(0, nl + 1);
                return l;
            }
            pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, line_timeout_ms) <= 0) {
                ADD_FAILURE() << "no output within the time limit";
                return "";
            }
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof(buf));
            if (n <= 0) {
                std::string rest;
                rest.swap(buffered_);
                return rest;
            }
            buffered_.append(buf, (size_t)n);
        }
    }
    // Closes standard input, reads what is left and returns the exit code (-1 for a signal).
    int finish(std::string* rest = nullptr) {
        close_input();
        std::string all, l;
        while (!(l = line()).empty()) all += l;
        if (rest) *rest = all;
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string err() const {
        std::vector<char> v = pyref::read_raw<char>(err_path_);
        return std::string(v.begin(), v.end());
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool waited_ = false;
    std::string buffered_;
    std::string err_path_;
};

}  // namespace pipe_worker

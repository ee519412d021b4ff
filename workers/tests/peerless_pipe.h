// A pipe with a name and nobody on its other side, given to a worker as a
// model file: a FIFO on POSIX, a named pipe's server end that never writes on
// Windows. A worker that opens it as a file waits for ever (in the open on
// POSIX, in the first read on Windows); `release` ends that wait, so that a
// test that finds a worker stuck can still end it.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace peerless_pipe {

class pipe {
public:
    // `dir` is a scratch folder (POSIX); `name` is unique within the test program.
    pipe(const std::string& dir, const std::string& name) {
#ifdef _WIN32
        (void)dir;
        path_ = "\\\\.\\pipe\\velotune_" + std::to_string(_getpid()) + "_" + name;
        server_ = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                   nullptr);
        made_ = server_ != INVALID_HANDLE_VALUE;
#else
        path_ = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + name;
        unlink(path_.c_str());
        made_ = mkfifo(path_.c_str(), 0600) == 0;
#endif
    }
    ~pipe() {
        release();
#ifndef _WIN32
        unlink(path_.c_str());
#endif
    }
    pipe(const pipe&) = delete;
    pipe& operator=(const pipe&) = delete;

    bool made() const { return made_; }
    const std::string& path() const { return path_; }

    // Lets a reader that waits on the pipe go on: it then reads the end of
    // the data (POSIX) or a broken pipe (Windows).
    void release() {
#ifdef _WIN32
        if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
        server_ = INVALID_HANDLE_VALUE;
#else
        // Opens only when a reader has the FIFO open; closing it at once
        // gives that reader the end of the data.
        const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
#endif
    }

private:
    std::string path_;
    bool made_ = false;
#ifdef _WIN32
    HANDLE server_ = INVALID_HANDLE_VALUE;
#endif
};

// Runs `body` (which starts a worker on the pipe and waits for its end) and
// releases the pipe, again and again, once `patience` has passed without
// `body` returning; true when it had to, that is when the worker waited.
template <typename Body>
bool waited(pipe& p, std::chrono::seconds patience, Body&& body) {
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false, released = false;
    std::thread watch([&] {
        std::unique_lock<std::mutex> lock(m);
        if (done_cv.wait_for(lock, patience, [&] { return done; })) return;
        released = true;
        while (!done) {
            lock.unlock();
            p.release();
            lock.lock();
            done_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
        }
    });
    body();
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    done_cv.notify_all();
    watch.join();
    return released;
}

}  // namespace peerless_pipe

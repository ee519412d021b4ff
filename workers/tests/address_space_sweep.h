// A worker started under address-space limits from the least at which it
// reaches its own code to the least at which it gets ready, in steps: each
// run must end with the ready line or with a tagged FATAL line and exit
// code 1, never by a signal. POSIX only (RLIMIT_AS).
#pragma once

#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "worker_process.h"

namespace address_space_sweep {

struct run_result {
    int code;  // -1: ended by a signal
    std::string first_line, rest, err;
};

struct worker_runs {
    std::string program;
    std::vector<std::string> probe_args;  // fail early in the program's own code
    std::string probe_message;            // on standard error then
    std::vector<std::string> args;        // a start that gets ready with enough memory
    std::string request;                  // sent after the ready line
    std::string reply;                    // how the replies to it begin
    std::vector<std::string> tags;        // the FATAL lines' tags, "[LM]" say
    std::function<std::string()> err_path;
};

inline run_result run(const worker_runs& w, const std::vector<std::string>& args, size_t limit,
                      const std::string& request) {
    worker_process::launch how;
    // The machine's own Vulkan drivers are not ours to test under a limit:
    // some of them crash in their initialisers when memory runs out.
    how.env = {{"OVRA_DISABLE_VULKAN", "1"}};
    how.address_space = limit;
    worker_process::child c(w.program, args, w.err_path(), how);
    run_result r;
    r.first_line = c.line();
    if (!request.empty() && r.first_line.compare(0, 6, "ready ") == 0) c.send(request);
    r.code = c.finish(&r.rest);
    r.err = c.err();
    return r;
}

inline bool ready(const run_result& r) { return r.code == 0 && r.first_line.compare(0, 6, "ready ") == 0; }

// The smallest limit in (lo, hi] for which `ok` holds, taking it to hold from some limit on.
inline size_t least(size_t lo, size_t hi, const std::function<bool(size_t)>& ok) {
    while (hi - lo > (size_t(1) << 20)) {
        const size_t mid = lo + (hi - lo) / 2;
        (ok(mid) ? hi : lo) = mid;
    }
    return hi;
}

inline bool tagged_fatal(const worker_runs& w, const std::string& err) {
    const std::string last = worker_process::last_line(err);
    for (const std::string& tag : w.tags) {
        if (last.compare(0, tag.size() + 8, tag + " FATAL: ") == 0 && last.back() == '\n') return true;
    }
    return false;
}

// Whether the run got ready and answered the request with every reply line
// (the replies start with `reply`) and exit code 0.
inline bool served(const worker_runs& w, const run_result& r) {
    return ready(r) && r.rest.compare(0, w.reply.size(), w.reply) == 0;
}

// Sweeps `steps` limits from the floor to a little past the least limit at
// which the worker starts and serves the request, each limit with and
// without the request.
inline void sweep(const worker_runs& w, int steps) {
    const size_t big = size_t(16) << 30;
    {
        const run_result r = run(w, w.args, big, w.request);
        ASSERT_TRUE(served(w, r)) << "with 16 GiB: " << r.first_line << r.rest << r.err;
    }
    const size_t floor = least(0, big, [&](size_t limit) {
        const run_result r = run(w, w.probe_args, limit, "");
        return r.code == 1 && r.err.find(w.probe_message) != std::string::npos;
    });
    const size_t enough = least(floor, big, [&](size_t limit) { return served(w, run(w, w.args, limit, w.request)); });
    const size_t top = enough + (enough - floor) / 10;
    bool saw_fatal = false;
    for (int i = 0; i <= steps; i++) {
        const size_t limit = floor + (top - floor) * size_t(i) / size_t(steps);
        for (const std::string& request : {std::string(), w.request}) {
            SCOPED_TRACE("limit " + std::to_string(limit >> 10) + " KiB" + (request.empty() ? "" : ", a request"));
            const run_result r = run(w, w.args, limit, request);
            if (ready(r)) {
                if (!request.empty()) {
                    EXPECT_TRUE(served(w, r)) << r.rest;
                }
                continue;
            }
            saw_fatal = true;
            EXPECT_EQ(r.code, 1) << r.err;
            EXPECT_TRUE(tagged_fatal(w, r.err)) << r.err;
            // Before the ready line nothing goes out.
            if (r.first_line.compare(0, 6, "ready ") != 0) {
                EXPECT_EQ(r.first_line + r.rest, "");
            }
        }
    }
    EXPECT_TRUE(saw_fatal) << "no limit between " << floor << " and " << top << " bytes failed";
    EXPECT_TRUE(served(w, run(w, w.args, top, w.request))) << "the sweep's top is not enough";
}

}  // namespace address_space_sweep

#endif

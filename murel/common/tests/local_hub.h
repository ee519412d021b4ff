// A local model hub for the download tests: tests/local_hub.py started on
// 127.0.0.1 and a free port, answering the routes of a JSON configuration.
// Under wine the host's Python serves the Windows test program through
// Winsock; it is given the host's names of its files and stops when the
// port file goes.
#pragma once

#include "common_test_util.h"

#include <nlohmann/json.hpp>

#include "host-process.h"

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace commontest {

// Construction writes the routes, starts the server and waits for its port, so tests check ok()
// before building URLs. Copying is deleted because a copy's destructor would stop the same process
// a second time.
class local_hub {
public:
    explicit local_hub(const std::string& tag) : dir_("hub-" + tag) {
        // The configuration has to exist before the process starts, so an empty route table goes
        // out first and tests replace it later.
        set_routes(nlohmann::json::object());
        std::string script = std::string(VELOTUNE_SOURCE_DIR) + "/murel/common/tests/local_hub.py";
        const std::string cfg = dir_.file("config.json"), port = dir_.file("port"), log = dir_.file("log.jsonl");
        std::vector<std::string> args = {script, host_process::host_path(cfg), host_process::host_path(port),
                                         host_process::host_path(log), "120"};
#ifdef _WIN32
        started_ = host_process::detail::start("/usr/bin/python3", args);
#else
        args.insert(args.begin(), "/usr/bin/python3");
        // The pointers lead into the strings of args, which must not change from here on;
        // posix_spawn finds the end of the list by the null entry.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        started_ = posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
#endif
        // When the process did not start, the loop is skipped and port_ stays 0, which ok()
        // reports as failure.
        for (int i = 0; i < 200 && started_; i++) {  // at most 10 s
            std::ifstream in(fs_path_from_utf8(port));
            if (in >> port_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~local_hub() {
        std::error_code ec;
        std::filesystem::remove(fs_path_from_utf8(dir_.file("port")), ec);
#ifndef _WIN32
        if (started_) {
            kill(pid_, SIGTERM);
            // Collects the ended child, which would otherwise stay behind as a zombie process.
            waitpid(pid_, nullptr, 0);
        }
#endif
    }
    local_hub(const local_hub&) = delete;
    local_hub& operator=(const local_hub&) = delete;

    bool ok() const { return port_ > 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string url(const std::string& path) const { return base() + path; }

    void set_routes(const nlohmann::json& routes) {
        std::string tmp = dir_.file("config.json.tmp");
        {
            // The inner block closes and flushes the stream before the rename, so a reader of
            // config.json meets the old or the new text and not a half-written one.
            std::ofstream out(fs_path_from_utf8(tmp));
            out << nlohmann::json{{"routes", routes}}.dump();
        }
        // Replaces the old configuration on Windows too, where std::rename does not.
        std::error_code ec;
        std::filesystem::rename(fs_path_from_utf8(tmp), fs_path_from_utf8(dir_.file("config.json")), ec);
    }

    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        // A log that does not exist yet gives an empty list; a line that is not valid JSON makes
        // parse throw.
        std::ifstream in(fs_path_from_utf8(dir_.file("log.jsonl")));
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    int count(const std::string& method, const std::string& path) const {
        int n = 0;
        for (const nlohmann::json& r : requests()) {
            // The path matches as a prefix: counting "/a" also counts "/a/b" and "/a?x=1". The log
            // is read anew on each call.
            if (r["method"] == method && r["path"].get<std::string>().find(path) == 0) n++;
        }
        return n;
    }
    void clear_log() {
        std::error_code ec;
        std::filesystem::remove(fs_path_from_utf8(dir_.file("log.jsonl")), ec);
    }

private:
    scratch_dir dir_;
    bool started_ = false;
#ifndef _WIN32
    pid_t pid_ = -1;
#endif
    int port_ = 0;
};

inline std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(fs_path_from_utf8(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(fs_path_from_utf8(path), std::ios::binary);
    out << content;
}

// Deterministic printable content of n bytes.
inline std::string pattern(size_t n, char seed = 'a') {
    std::string s(n, ' ');
    // For seed 'a', bytes 0, 1 and 2 are 'a', 'h' and 'o'. Steps of 7 alone would repeat after 26
    // bytes; i / 13 shifts the sequence, so byte 13 is (91 + 1) % 26 = 14, again 'o'.
    for (size_t i = 0; i < n; i++) s[i] = char('a' + (size_t(seed - 'a') + i * 7 + i / 13) % 26);
    return s;
}

}  // namespace commontest

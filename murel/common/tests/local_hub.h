// A local model hub for the download tests: tests/local_hub.py started on
// 127.0.0.1 and a free port, answering the routes of a JSON configuration.
#pragma once

#include "common_test_util.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace commontest {

class local_hub {
public:
    explicit local_hub(const std::string& tag) : dir_("hub-" + tag) {
        set_routes(nlohmann::json::object());
        std::string script = std::string(VELOTUNE_SOURCE_DIR) + "/murel/common/tests/local_hub.py";
        std::string cfg = dir_.file("config.json"), port = dir_.file("port"), log = dir_.file("log.jsonl");
        std::vector<std::string> args = {"/usr/bin/python3", script, cfg, port, log, "120"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 200 && pid_ > 0; i++) {  // at most 10 s
            std::ifstream in(port);
            if (in >> port_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~local_hub() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    local_hub(const local_hub&) = delete;
    local_hub& operator=(const local_hub&) = delete;

    bool ok() const { return port_ > 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string url(const std::string& path) const { return base() + path; }

    void set_routes(const nlohmann::json& routes) {
        std::string tmp = dir_.file("config.json.tmp");
        {
            std::ofstream out(tmp);
            out << nlohmann::json{{"routes", routes}}.dump();
        }
        std::rename(tmp.c_str(), dir_.file("config.json").c_str());
    }

    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_.file("log.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    int count(const std::string& method, const std::string& path) const {
        int n = 0;
        for (const nlohmann::json& r : requests()) {
            if (r["method"] == method && r["path"].get<std::string>().find(path) == 0) n++;
        }
        return n;
    }
    void clear_log() { std::remove(dir_.file("log.jsonl").c_str()); }

private:
    scratch_dir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Deterministic printable content of n bytes.
inline std::string pattern(size_t n, char seed = 'a') {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) s[i] = char('a' + (size_t(seed - 'a') + i * 7 + i / 13) % 26);
    return s;
}

}  // namespace commontest

// Both real workers with one allocation failing at a time (the preloaded
// shim of alloc_fault_shim.cpp): the Nth, or every one from N on, for N
// through start-up and through one request, and the Nth thread creation.
// Every run must end soundly: the ready line and every reply with exit code
// 0, or the worker's tagged FATAL line last and exit code 1, with only whole
// reply lines, each of them right, and no partial or temporary file left.
// Never a signal, a sanitizer report, terminate, a hang or a wrong reply.
//
// CI runs a sample; VELOTUNE_ALLOC_SWEEP=full runs every N through start-up
// and VELOTUNE_ALLOC_SWEEP_POINTS (default 1000) points through the request
// (scripts/alloc-fault-sweep.sh). VELOTUNE_ALLOC_SWEEP_JOBS runs that many
// workers at a time; VELOTUNE_ALLOC_SWEEP_REPORT names a file that the
// counts and the unsound runs are appended to.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "example_lm.h"
#include "okto-writer.h"
#include "murel.h"
#include "ovra-platform.h"
#include "worker_process.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

#ifndef _WIN32

#if defined(__SANITIZE_ADDRESS__)
const bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool k_sanitized = true;
#else
const bool k_sanitized = false;
#endif
#else
const bool k_sanitized = false;
#endif

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// Removed when the test program ends (a plain array outlives every destructor
// that runs at exit; forked children leave through exec or _exit).
std::string scratch() {
    static char path[64] = "";
    // A child of this program started by under_shortage() works in its parent's folder.
    if (const char* parent = getenv("VELOTUNE_SHORTAGE_SCRATCH")) return parent;
    if (!path[0]) {
        char tmpl[] = "/tmp/alloc_faults_XXXXXX";
        if (!mkdtemp(tmpl)) return "/tmp";
        snprintf(path, sizeof(path), "%s", tmpl);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
    }
    return path;
}

bool run_tool(const std::vector<std::string>& argv) {
    worker_process::child c(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), scratch() + "/tool.txt");
    return c.finish() == 0;
}

void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// A little-endian .npy file of `count` rows of `row` values.
template <typename T>
void write_npy(const std::string& path, const char* descr, const std::vector<T>& values, size_t rows, size_t row) {
    std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" +
                         std::to_string(rows) + (row ? ", " + std::to_string(row) : std::string(",")) + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::string bytes("\x93NUMPY\x01\x00", 8);
    bytes += char(header.size() & 0xff);
    bytes += char(header.size() >> 8);
    bytes += header;
    bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    write_file(path, bytes);
}

// The files the worker tests run on, made once: the main job's example models
// (written by its tools), a LoRA adapter over the language model's head, and
// the audio worker's request arrays.
struct inputs {
    std::string lm, drafter, lora, dit, decoder, prompt, lyric, codes, source;
};

const inputs& files() {
    static const inputs f = [] {
        inputs i;
        const std::string d = scratch();
        i.lm = d + "/lm.okto";
        i.drafter = d + "/drafter.okto";
        i.lora = d + "/lora.okto";
        i.dit = d + "/dit.okto";
        i.decoder = d + "/decoder.okto";
        EXPECT_TRUE(run_tool({VELOTUNE_BINARY_DIR "/workers/lm/velotune-lm-example-model", i.lm}));
        EXPECT_TRUE(run_tool({VELOTUNE_BINARY_DIR "/workers/lm/velotune-lm-example-model", i.drafter, "--drafter"}));
        EXPECT_TRUE(run_tool({VELOTUNE_BINARY_DIR "/workers/dit/velotune-dit-example-models", d}));
        const example_lm::shape s = example_lm::small_shape();
        const int64_t rank = 2;
        okto_writer::file a;
        a.set("general.type", "adapter").set("general.architecture", std::string("qwen35")).set("adapter.type", "lora");
        a.set("adapter.lora.alpha", 2.0f);
        a.tensor("output.weight.lora_a", OVRA_TYPE_F32, {int64_t(s.n_embd), rank},
                 std::vector<float>(size_t(s.n_embd * rank), 0.125f));
        a.tensor("output.weight.lora_b", OVRA_TYPE_F32, {rank, int64_t(s.n_vocab)},
                 std::vector<float>(size_t(rank * s.n_vocab), 0.25f));
        EXPECT_TRUE(a.save(i.lora));
        i.prompt = d + "/prompt.npy";
        i.lyric = d + "/lyric.npy";
        i.codes = d + "/codes.npy";
        i.source = d + "/source.npy";
        write_npy(i.prompt, "<i4", std::vector<int32_t>{3, 17, 5, 22, 9, 30, 11}, 7, 0);
        write_npy(i.lyric, "<i4", std::vector<int32_t>{4, 8, 15, 16, 23}, 5, 0);
        write_npy(i.codes, "<i4", std::vector<int32_t>{1, 5, 9, 2}, 4, 0);
        write_npy(i.source, "<f4", std::vector<float>{}, 0, 128);
        return i;
    }();
    return f;
}

// One way of starting a worker and what it is asked.
struct scenario {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::function<std::string(const std::string& out_dir)> input;
    std::vector<std::string> outputs;  // files the requests write into the run's folder
    std::vector<std::string> tags;     // the tags its FATAL lines may carry
    bool timed_replies;                // replies carry seconds, which are not compared
    bool drafted;                      // a failed draft may change which valid tokens come
};

// Every request the worker serves: text both ways, then a sample.
const char* const k_sample =
    "tokenize 11\nhello world\ndetokenize 3 104 105 33\n"
    "sample 7 4 0.9 40 0.95 1.0 64 0 257 320 -1 -1 - - 8 0\nprompt 5 3 17 5 22 9\n";

std::vector<scenario> scenarios() {
    const inputs& f = files();
    const std::string lm = VELOTUNE_BINARY_DIR "/workers/lm/velotune-lm";
    const std::vector<std::string> lm_args = {"--model", f.lm, "--context", "256", "--threads", "2"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = lm_args;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    auto sample = [](const std::string&) { return std::string(k_sample); };
    const std::vector<std::string> lm_tags = {"[LM]"};
    return {
        {"lm", lm, lm_args, sample, {}, lm_tags, false, false},
        {"lm_drafter", lm, with({"--drafter", f.drafter}), sample, {}, lm_tags, false, true},
        {"lm_lora", lm, with({"--lora", f.lora}), sample, {}, lm_tags, false, false},
        {"dit",
         VELOTUNE_BINARY_DIR "/workers/dit/velotune-dit",
         {"--dit", f.dit, "--decoder", f.decoder},
         [f](const std::string& out) {
             return "condition " + f.prompt + " " + f.lyric + "\ndit " + f.codes + " " + f.prompt + " " + f.lyric +
                    " " + f.source + " " + out + "/latents.npy 42 0 2 midpoint 1\ndecode " + out + "/latents.npy " +
                    out + "/audio.npy 0 0\n";
         },
         {"latents.npy", "audio.npy"},
         {"[DiT]", "[Load]", "[WeightCtx]", "[AudioDecoder]", "[OKTO]", "[npy]"},
         true,
         false},
    };
}

// A fault to inject: the Nth allocation (or every one from N on), or the Nth
// thread creation (or every one from N on: a process or thread limit).
struct fault {
    enum kind_t { none, nth, from, thread, threads_from, dup } kind;
    unsigned long long n;  // for dup: the errno every dup fails with
    std::string text() const {
        const char* k[] = {"none", "allocation", "allocations from", "thread creation", "thread creations from",
                           "dup failing with"};
        return std::string(k[kind]) + " " + std::to_string(n);
    }
};

struct run_result {
    int code = -1;    // exit code; -1 for a signal
    int signal = 0;   // the signal that ended it
    bool hung = false;
    std::string out, err;
    std::map<std::string, std::string> files;  // name to bytes, of what the run left in its folder
    // From the shim's report, when asked for; `program_before_main`: the
    // allocations before main that the program's image or the project's
    // libraries made.
    unsigned long long allocations = 0, threads = 0, before_main = 0, program_before_main = 0;
};

std::string read_all(const std::string& path) { return worker_process::read_file(path); }

// Starts `program` with the shim preloaded, writes `input`, reads its output
// to the end (a run that takes longer than `seconds` is killed as hung).
run_result run_once(const scenario& s, const fault& f, const std::string& dir, bool report, int seconds) {
    run_result r;
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        const std::string v = *e;
        if (v.compare(0, 13, "VELOTUNE_FAUL") == 0 || v.compare(0, 11, "LD_PRELOAD=") == 0 ||
            v.compare(0, 13, "ASAN_OPTIONS=") == 0 || v.compare(0, 20, "OVRA_DISABLE_VULKAN=") == 0) {
            continue;
        }
        env.push_back(v);
    }
    env.push_back(std::string("LD_PRELOAD=") + VELOTUNE_ALLOC_FAULT_SHIM);
    // The shim comes ahead of the sanitizer's runtime; an abort prints its stack.
    env.push_back("ASAN_OPTIONS=" + env_or("ASAN_OPTIONS", "detect_leaks=1") +
                  ":verify_asan_link_order=0:handle_abort=1");
    // The machine's own Vulkan drivers are not ours to test short of memory.
    env.push_back("OVRA_DISABLE_VULKAN=1");
    char program[4096];
    if (realpath(s.program.c_str(), program)) env.push_back(std::string("VELOTUNE_FAULT_PROGRAM=") + program);
    char project[4096];
    if (realpath(VELOTUNE_BINARY_DIR, project)) env.push_back(std::string("VELOTUNE_FAULT_PROJECT_DIR=") + project);
    if (f.kind == fault::nth || f.kind == fault::from) env.push_back("VELOTUNE_FAULT_ALLOC=" + std::to_string(f.n));
    if (f.kind == fault::from) env.push_back("VELOTUNE_FAULT_ALLOC_FROM=1");
    if (f.kind == fault::thread || f.kind == fault::threads_from) {
        env.push_back("VELOTUNE_FAULT_THREAD=" + std::to_string(f.n));
    }
    if (f.kind == fault::threads_from) env.push_back("VELOTUNE_FAULT_THREAD_FROM=1");
    if (f.kind == fault::dup) env.push_back("VELOTUNE_FAULT_DUP=" + std::to_string(f.n));
    const std::string report_path = dir + ".count";
    if (report) env.push_back("VELOTUNE_FAULT_REPORT=" + report_path);
    const std::string err_path = dir + ".err";
    const std::string input = s.input(dir);

    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(s.program.c_str()));
    for (const std::string& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        r.err = "pipe failed";
        return r;
    }
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls that are safe after fork in a threaded process.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err_fd, 2);
        execve(s.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err_fd);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        r.err = "fork failed";
        return r;
    }
    // The input is far below a pipe's capacity; a worker that ends early leaves the write short.
    if (write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left_ms = seconds * 1000LL - ((now.tv_sec - start.tv_sec) * 1000LL +
                                                      (now.tv_nsec - start.tv_nsec) / 1000000);
        pollfd p = {out[0], POLLIN, 0};
        if (left_ms <= 0 || poll(&p, 1, int(std::min<long long>(left_ms, 1000))) < 0) {
            if (left_ms <= 0) {
                r.hung = true;
                kill(pid, SIGKILL);
                break;
            }
            continue;
        }
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0) break;
        r.out.append(buf, size_t(n));
    }
    close(out[0]);
    int status = 0;
    // A worker that closed its output but goes on running is hung too.
    for (int waited_ms = 0;; waited_ms += 10) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0) break;
        if (waited_ms > seconds * 1000) {
            r.hung = true;
            kill(pid, SIGKILL);
        }
        usleep(10000);
    }
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.err = read_all(err_path);
    unlink(err_path.c_str());
    if (report) {
        const std::string counts = read_all(report_path);
        unlink(report_path.c_str());
        sscanf(counts.c_str(), "allocations %llu threads %llu main %llu program %llu", &r.allocations, &r.threads,
               &r.before_main, &r.program_before_main);
    }
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            r.files[name] = read_all(dir + "/" + name);
            unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    return r;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size() - 1;
        lines.push_back(text.substr(at, nl + 1 - at));
        at = nl + 1;
    }
    return lines;
}

// A reply line with its seconds fields (those with a decimal point) blanked.
std::string untimed(const std::string& line) {
    std::istringstream words(line);
    std::string w, out;
    while (words >> w) out += (w.find('.') != std::string::npos ? std::string("#") : w) + " ";
    return out;
}

// Whether `got` may stand where the reference run printed `want`.
bool line_matches(const scenario& s, const std::string& got, const std::string& want) {
    if (s.timed_replies) return untimed(got) == untimed(want) && got.back() == '\n';
    if (got == want) return true;
    if (!s.drafted || got.compare(0, 4, "tok ") != 0 || want.compare(0, 4, "tok ") != 0) return false;
    // Another token of the request's allowed range, as its own line.
    int id = -1;
    char piece[64];
    return sscanf(got.c_str(), "tok %d %63s", &id, piece) == 2 && id >= 257 && id <= 320 && got.back() == '\n';
}

bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// Whether standard error says in words that memory ran out: the workers'
// and libraries' own phrases, or the system's text for ENOMEM.
bool shortage_named(const std::string& err) {
    return has(err, "out of memory") || has(err, "failed to allocate") || has(err, strerror(ENOMEM));
}

// The kind of a run's outcome: "served" and "tagged FATAL" are sound, every
// other kind is not. A request that a failed allocation ends must say so in
// words (`shortage_to_name`).
std::string outcome(const scenario& s, const run_result& ref, const run_result& r, bool shortage_to_name) {
    if (r.hung) return "hang";
    if (has(r.err, "terminate called")) return "terminate";
    if (has(r.err, "ERROR: AddressSanitizer: SEGV") || has(r.err, "ERROR: AddressSanitizer: ABRT") ||
        has(r.err, "ERROR: AddressSanitizer: BUS") || has(r.err, "ERROR: AddressSanitizer: FPE")) {
        return "signal";
    }
    if (has(r.err, "ERROR: AddressSanitizer") || has(r.err, "ERROR: LeakSanitizer") || has(r.err, "runtime error:")) {
        return "sanitizer report";
    }
    if (r.code < 0) return "signal";
    const std::vector<std::string> got = split_lines(r.out), want = split_lines(ref.out);
    if (!r.out.empty() && r.out.back() != '\n') return "partial line";
    if (got.size() > want.size()) return "wrong reply";
    for (size_t i = 0; i < got.size(); i++) {
        if (!line_matches(s, got[i], want[i])) return "wrong reply";
    }
    for (const auto& file : r.files) {
        const auto w = ref.files.find(file.first);
        if (w == ref.files.end()) return "file left";
        // A reply line says the file is whole; without it the worker must not leave it.
        if (file.second != w->second) return "partial file";
    }
    if (r.code == 0) return got.size() == want.size() && r.files.size() == ref.files.size() ? "served" : "wrong reply";
    if (r.code != 1) return "exit " + std::to_string(r.code);
    const std::string last = worker_process::last_line(r.err);
    for (const std::string& tag : s.tags) {
        if (last.compare(0, tag.size() + 8, tag + " FATAL: ") == 0 && last.back() == '\n') {
            // The exception's own name says nothing to the one reading the line.
            if (has(last, "FATAL: std::bad_alloc")) return "shortage not named";
            if (shortage_to_name && !shortage_named(r.err)) return "shortage not named";
            return "tagged FATAL";
        }
    }
    return "exit 1 without a tagged line";
}

bool sound(const std::string& kind) { return kind == "served" || kind == "tagged FATAL"; }

// Before main only the system's libraries allocate (the project's own code
// builds nothing at load); a run they end badly is counted apart and not
// failed on, unless its stack shows the project's code (sanitizer builds).
const char* const k_system_at_load = "in a system library at load";
// The sanitizer's runtime asks the C library about each new thread, which
// allocates; when that fails, the runtime's own check ends the process. Not
// the project's code, and only in sanitizer builds: counted apart as well.
const char* const k_sanitizer_runtime = "in the sanitizer's runtime";

bool project_frames(const std::string& err) { return has(err, " ../murel/") || has(err, " ../workers/"); }

// N values from 1 to `to`: every one when `every`, else `count` spread evenly
// (with both ends).
void spread(std::set<unsigned long long>& ns, unsigned long long lo, unsigned long long hi, unsigned long long count) {
    if (hi < lo) return;
    if (count == 0 || hi - lo + 1 <= count) {
        for (unsigned long long n = lo; n <= hi; n++) ns.insert(n);
        return;
    }
    for (unsigned long long i = 0; i < count; i++) ns.insert(lo + (hi - lo) * i / (count - 1));
}

// Where an unsound run ended: the first frames of its sanitizer stack that
// are the project's own (the C++ library's headers and the shim left out),
// or, without a stack, its last line of standard error.
std::string where(const std::string& err) {
    std::istringstream lines(err);
    std::string line, frames;
    int kept = 0;
    while (std::getline(lines, line) && kept < 4) {
        const size_t in = line.find(" in ");
        if (line.compare(0, 5, "    #") != 0 || in == std::string::npos) continue;
        const std::string frame = line.substr(in + 4);
        if (!has(frame, "../murel/") && !has(frame, "../workers/")) continue;
        // The function name without its template and argument lists.
        const size_t file = frame.rfind(' ');
        std::string name = frame.substr(0, file);
        if (name.size() > 90) name = name.substr(0, 87) + "...";
        frames += (kept ? " < " : "") + name + " " + frame.substr(file + 1);
        kept++;
    }
    if (!frames.empty()) return frames;
    std::string last = worker_process::last_line(err);
    while (!last.empty() && last.back() == '\n') last.pop_back();
    // Without the sanitizer's "==pid==" the same ends group together.
    if (last.compare(0, 2, "==") == 0) {
        const size_t end = last.find("==", 2);
        if (end != std::string::npos) last.erase(0, end + 2);
    }
    return last.empty() ? "(nothing on standard error)" : last;
}

// The unsound runs of one kind at one place.
struct unsound_group {
    size_t runs = 0;
    std::string first;  // the first such fault
};

void sweep(const scenario& s) {
    const bool full = env_or("VELOTUNE_ALLOC_SWEEP", "") == "full";
    const int jobs = std::max(1, atoi(env_or("VELOTUNE_ALLOC_SWEEP_JOBS", "3").c_str()));
    const int limit = k_sanitized ? 120 : 60;
    const std::string base = scratch() + "/" + s.name;
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0) << base;

    // The reference run, and the counts of a run that only starts and ends.
    const std::string ref_dir = base + "/ref";
    ASSERT_EQ(mkdir(ref_dir.c_str(), 0755), 0);
    const run_result ref = run_once(s, {fault::none, 0}, ref_dir, true, limit);
    ASSERT_EQ(ref.code, 0) << ref.err;
    ASSERT_EQ(ref.out.compare(0, 6, "ready "), 0) << ref.out << ref.err;
    ASSERT_EQ(ref.files.size(), s.outputs.size()) << ref.out << ref.err;
    ASSERT_GT(ref.allocations, 0u) << "the shim was not loaded";
    scenario idle = s;
    idle.input = [](const std::string&) { return std::string(); };
    const run_result start = run_once(idle, {fault::none, 0}, ref_dir, true, limit);
    ASSERT_EQ(start.code, 0) << start.err;
    ASSERT_LT(start.allocations, ref.allocations);
    // A shortage there could only end the process without a word: the
    // project's tables are constant data or built on first use.
    EXPECT_EQ(start.program_before_main, 0u) << "the program's own code allocates before main";

    // Start-up densely, the request sampled; a few past the end of the run.
    // The sample takes fewer points before main, where only the system's
    // libraries allocate.
    const unsigned long long main_at = std::min(start.before_main, start.allocations);
    const unsigned long long points = full ? std::stoull(env_or("VELOTUNE_ALLOC_SWEEP_POINTS", "1000")) : 24;
    std::vector<fault> faults;
    for (const fault::kind_t kind : {fault::nth, fault::from}) {
        const bool nth = kind == fault::nth;
        std::set<unsigned long long> ns;
        spread(ns, 1, main_at, full ? 0 : (nth ? 8 : 4));
        spread(ns, main_at + 1, start.allocations, full ? 0 : (nth ? 48 : 16));
        spread(ns, start.allocations + 1, ref.allocations + 8, full ? points : (nth ? points : 8));
        for (unsigned long long n : ns) faults.push_back({kind, n});
    }
    for (unsigned long long n = 1; n <= ref.threads + 1; n++) faults.push_back({fault::thread, n});

    std::vector<std::string> kinds(faults.size()), places(faults.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int j = 0; j < jobs; j++) {
        pool.emplace_back([&, j] {
            const std::string dir = base + "/run" + std::to_string(j);
            if (mkdir(dir.c_str(), 0755) != 0) return;
            for (size_t i; (i = next.fetch_add(1)) < faults.size();) {
                const run_result r = run_once(s, faults[i], dir, false, limit);
                // Inside the request (past the allocations of a run that only starts and ends).
                const bool in_request = faults[i].kind != fault::thread && faults[i].n > start.allocations;
                kinds[i] = outcome(s, ref, r, in_request);
                if (!sound(kinds[i]) && faults[i].kind != fault::thread && faults[i].n <= start.before_main &&
                    !project_frames(r.err)) {
                    kinds[i] = std::string(k_system_at_load) + " (" + kinds[i] + ")";
                    places[i] = where(r.err);
                } else if (!sound(kinds[i]) && has(r.err, "AddressSanitizer: CHECK failed")) {
                    kinds[i] = k_sanitizer_runtime;
                    places[i] = where(r.err);
                } else if (!sound(kinds[i])) {
                    places[i] = where(r.err);
                }
            }
        });
    }
    for (std::thread& t : pool) t.join();

    std::map<std::string, size_t> counts;
    std::map<std::pair<std::string, std::string>, unsound_group> groups, outside;
    for (size_t i = 0; i < faults.size(); i++) {
        if (kinds[i].empty()) kinds[i] = "not run";
        counts[kinds[i]]++;
        if (sound(kinds[i])) continue;
        const bool apart = kinds[i].compare(0, strlen(k_system_at_load), k_system_at_load) == 0 ||
                           kinds[i] == k_sanitizer_runtime;
        std::map<std::pair<std::string, std::string>, unsound_group>& into = apart ? outside : groups;
        unsound_group& g = into[{kinds[i], places[i]}];
        if (g.runs++ == 0) g.first = faults[i].text();
    }
    std::ostringstream summary;
    summary << s.name << ": " << faults.size() << " runs (" << start.allocations << " allocations to start and end, "
            << ref.allocations << " with the request, " << start.before_main << " before main, " << ref.threads
            << " threads started):";
    for (const auto& k : counts) summary << " " << k.first << " " << k.second << ";";
    summary << "\n";
    for (const auto* set : {&groups, &outside}) {
        for (const auto& g : *set) {
            summary << "  " << g.first.first << ", " << g.second.runs << " runs, first at " << g.second.first << ": "
                    << g.first.second << "\n";
        }
    }
    printf("%s", summary.str().c_str());
    const std::string report = env_or("VELOTUNE_ALLOC_SWEEP_REPORT", "");
    if (!report.empty()) {
        if (FILE* f = fopen(report.c_str(), "a")) {
            fputs(summary.str().c_str(), f);
            fclose(f);
        }
    }
    EXPECT_TRUE(groups.empty()) << "unsound runs of " << s.name << "\n" << summary.str();
    EXPECT_GT(counts["tagged FATAL"], 0u) << "no fault reached " << s.name;
}
#endif

class AllocFaults : public ::testing::TestWithParam<int> {};

TEST_P(AllocFaults, EveryRunEndsSoundly) {
#ifdef _WIN32
    GTEST_SKIP() << "wine cannot preload a library into a program";
#else
    sweep(scenarios()[size_t(GetParam())]);
#endif
}

// ORDER: scenarios().
std::string scenario_name(const ::testing::TestParamInfo<int>& p) {
    static const char* const names[] = {"lm", "lm_drafter", "lm_lora", "dit"};
    return names[p.param];
}

INSTANTIATE_TEST_SUITE_P(Workers, AllocFaults, ::testing::Range(0, 4), scenario_name);

// With no allocation ever succeeding, both workers say so in their tagged
// line: the first thing they need is the reply stream.
TEST(AllocFaultsStart, NothingToAllocateFromTheStartIsNamedAsTheShortage) {
#ifdef _WIN32
    GTEST_SKIP() << "wine cannot preload a library into a program";
#else
    if (k_sanitized) GTEST_SKIP() << "the sanitizer's runtime needs memory of its own before main";
    for (const scenario& s : scenarios()) {
        if (s.name != "lm" && s.name != "dit") continue;
        const std::string dir = scratch() + "/start-" + s.name;
        mkdir(dir.c_str(), 0755);
        const run_result r = run_once(s, {fault::from, 1}, dir, false, 60);
        EXPECT_EQ(r.code, 1) << s.name << ": " << r.err;
        const std::string last = worker_process::last_line(r.err);
        EXPECT_EQ(last.compare(0, s.tags[0].size(), s.tags[0]), 0) << s.name << ": " << r.err;
        EXPECT_NE(last.find("out of memory"), std::string::npos) << s.name << ": " << r.err;
    }
#endif
}

// At a process or thread limit (every thread creation from the Nth failing,
// as under `prlimit --nproc`) the workers name the thread that could not
// start and the system's reason, and end with a tagged line that is no
// memory shortage. With a drafter the LM's first threads are the common
// log's writer (started again as the log is set up); the compute pool's come
// after them (`from` 0: the first limit past the writer's starts).
TEST(AllocFaultsStart, AThreadLimitIsNamedAsSuch) {
#ifdef _WIN32
    GTEST_SKIP() << "wine cannot preload a library into a program";
#else
    const struct {
        const char* scenario;
        unsigned long long from;  // the first thread creation that fails
        const char* named;        // the line that names the thread, without its count
        const char* last;         // the start of the last line
    } cases[] = {
        {"lm", 1, "cannot start compute thread 2 of 2", "[LM] FATAL: decode failed at token 0"},
        {"lm_drafter", 1, "[LM] FATAL: cannot start the log's writer thread", "[LM] FATAL: cannot start the log's"},
        {"lm_drafter", 0, "cannot start compute thread 2 of 2", "[LM] FATAL: "},
        // The audio worker runs half the CPUs it may use.
        {"dit", 1, "cannot start compute thread 2 of ", "[DiT] FATAL: graph computation failed"},
    };
    for (const auto& c : cases) {
        const std::vector<scenario> all = scenarios();
        const scenario& s = *std::find_if(all.begin(), all.end(), [&](const scenario& x) { return x.name == c.scenario; });
        const std::string dir = scratch() + "/threads-" + s.name + "-" + std::to_string(c.from);
        mkdir(dir.c_str(), 0755);
        unsigned long long from = c.from;
        run_result r = run_once(s, {fault::threads_from, from ? from : 1}, dir, false, 60);
        while (c.from == 0 && from < 16 && (from == 0 || r.err.find("log's writer thread") != std::string::npos)) {
            r = run_once(s, {fault::threads_from, ++from}, dir, false, 60);
        }
        const std::string what = s.name + " from thread " + std::to_string(from) + ": " + r.err;
        EXPECT_EQ(r.code, 1) << what;
        const size_t at = r.err.find(c.named);
        ASSERT_NE(at, std::string::npos) << what;
        const size_t colon = r.err.find(": ", at + strlen(c.named) - 1), end = r.err.find('\n', at);
        ASSERT_NE(colon, std::string::npos) << what;
        EXPECT_EQ(r.err.substr(colon, end - colon), ": Resource temporarily unavailable") << what;
        EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << what;
        const std::string last = worker_process::last_line(r.err);
        EXPECT_EQ(last.compare(0, strlen(c.last), c.last), 0) << what;
        EXPECT_NE(last, "[LM] FATAL: Resource temporarily unavailable\n") << what;
    }
#endif
}

#ifndef _WIN32
// At a descriptor limit the reply stream cannot be set apart from standard
// output: each worker ends naming that step and the system's reason (POSIX:
// the fault comes from the preloaded shim).
TEST(AllocFaultsStart, AReplyStreamThatCannotBeOpenedIsNamedWithItsReason) {
    for (const char* name : {"lm", "dit"}) {
        const std::vector<scenario> all = scenarios();
        const scenario& s = *std::find_if(all.begin(), all.end(), [&](const scenario& x) { return x.name == name; });
        const std::string dir = scratch() + "/dup-" + s.name;
        mkdir(dir.c_str(), 0755);
        const run_result r = run_once(s, {fault::dup, EMFILE}, dir, false, 60);
        const std::string tag = s.name == "lm" ? "[LM]" : "[DiT]";
        EXPECT_EQ(r.code, 1) << s.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << s.name;
        EXPECT_EQ(worker_process::last_line(r.err),
                  tag + " FATAL: cannot open the reply stream: " + std::string(strerror(EMFILE)) + "\n")
            << s.name << ": " << r.err;
    }
}
#endif

#ifndef _WIN32
// Runs `body` in a child of this test program with the shim preloaded and
// every allocation failing after the first `passing` ones of `body`; the
// child's exit code (through _exit, so that nothing else runs) and standard error.
run_result under_shortage(const char* name, unsigned long long passing, const std::function<int()>& body,
                          const std::function<void()>& setup = {}) {
    if (const char* which = getenv("VELOTUNE_SHORTAGE_CHILD")) {
        if (strcmp(which, name) != 0) _exit(4);
        if (setup) setup();
        auto fail_after = reinterpret_cast<void (*)(unsigned long long)>(dlsym(RTLD_DEFAULT, "velotune_fault_fail_after"));
        if (!fail_after) _exit(3);
        fail_after(passing);
        _exit(body());
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    self[n > 0 ? n : 0] = '\0';
    scenario child;
    child.name = name;
    child.program = self;
    child.args = {std::string("--gtest_filter=") + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                  "." + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    child.input = [](const std::string&) { return std::string(); };
    const std::string dir = scratch() + "/" + name;
    mkdir(dir.c_str(), 0755);
    setenv("VELOTUNE_SHORTAGE_CHILD", name, 1);
    setenv("VELOTUNE_SHORTAGE_SCRATCH", scratch().c_str(), 1);
    const run_result r = run_once(child, {fault::none, 0}, dir, false, 60);
    unsetenv("VELOTUNE_SHORTAGE_CHILD");
    unsetenv("VELOTUNE_SHORTAGE_SCRATCH");
    return r;
}
#endif

#ifndef _WIN32
// Whether this process holds a descriptor open on `path` (allocating nothing).
bool holds_open(const char* path) {
    for (int fd = 3; fd < 1024; fd++) {
        char link[64], target[4096];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (strcmp(target, path) == 0) return true;
    }
    return false;
}
#endif

// The workers load the unwinder first thing: an exception that then passes
// through the C library's frames (a std::call_once body that throws) when no
// allocation succeeds any more is caught as thrown, instead of the C library
// ending the process because it cannot load the unwinder then.
TEST(AllocFaultsPlatform, AnExceptionThroughTheCLibraryIsCaughtWhenNothingCanBeAllocated) {
#ifdef _WIN32
    GTEST_SKIP() << "wine cannot preload a library into a program";
#else
    ovra_plat_load_unwinder();
    const run_result r = under_shortage("unwinder", 0, [] {
        std::once_flag once;
        try {
            std::call_once(once, [] { throw std::bad_alloc(); });
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return 2;
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("libgcc_s"), std::string::npos) << r.err;
#endif
}

// Counting the processor cores when nothing past the folder handle can be
// allocated gives "unknown" (0) and closes the handle, instead of letting the
// exception out of the platform layer past it.
TEST(AllocFaultsPlatform, CountingCoresWhenMemoryRunsOutGivesUnknown) {
#ifdef _WIN32
    GTEST_SKIP() << "wine cannot preload a library into a program";
#else
    ovra_plat_load_unwinder();
    ASSERT_GT(ovra_plat_physical_core_count(), 0);
    const run_result r = under_shortage("cores", 1, [] {
        int count = -1;
        try {
            count = ovra_plat_physical_core_count();
        } catch (...) {
            return 5;
        }
        if (count != 0) return 6;
        return holds_open("/sys/devices/system/cpu") ? 7 : 0;
    });
    EXPECT_EQ(r.code, 0) << r.err;
#endif
}

// A folder listing whose callback throws (its allocation failed) closes the
// folder: model and backend scans run such callbacks.
TEST(AllocFaultsPlatform, AListingWhoseCallbackThrowsClosesTheFolder) {
#ifdef _WIN32
    GTEST_SKIP() << "the descriptor check reads /proc";
#else
    const std::string dir = scratch() + "/listed";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    write_file(dir + "/entry", "x");
    bool thrown = false;
    try {
        ovra_plat_list_dir(dir.c_str(), [](const char*, void*) { throw std::bad_alloc(); }, nullptr);
    } catch (const std::bad_alloc&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
    EXPECT_FALSE(holds_open(dir.c_str()));
#endif
}

// Freeing a model that holds a LoRA adapter when nothing can be allocated
// frees the adapter with it, instead of ending the process in the model's
// destructor.
TEST(AllocFaultsModel, FreeingAModelWithItsAdapterAllocatesNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "wine cannot preload a library into a program";
#else
    const inputs& f = files();
    static murel_model* model = nullptr;
    const run_result r = under_shortage(
        "adapter", 0,
        [] {
            murel_model_free(model);
            return 0;
        },
        [&f] {
            murel_backend_init();
            murel_model_params params = murel_model_default_params();
            model = murel_model_load_from_file(f.lm.c_str(), params);
            if (!model || !murel_adapter_lora_init(model, f.lora.c_str())) _exit(8);
        });
    EXPECT_EQ(r.code, 0) << r.err;
#endif
}

}  // namespace

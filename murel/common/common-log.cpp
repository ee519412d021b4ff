// The asynchronous logger: a fixed ring of entries filled by any thread and
// drained in order by one writer thread.
#include "common-log.h"
#include "common-json.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ovra-platform.h"

int common_log_verbosity_threshold = 3;
bool common_log_jsonl = false;

namespace {

// ORDER: reset, bold, red, green, yellow, blue, magenta, cyan, white.
enum { PAL_RESET, PAL_BOLD, PAL_RED, PAL_GREEN, PAL_YELLOW, PAL_BLUE, PAL_MAGENTA, PAL_CYAN, PAL_WHITE, PAL_N };
const char* const palette_on[PAL_N] = {"\033[0m",  "\033[1m",  "\033[31m", "\033[32m", "\033[33m",
                                       "\033[34m", "\033[35m", "\033[36m", "\033[37m"};
// Changed only while the writer is stopped.
const char* common_log_palette[PAL_N] = {"", "", "", "", "", "", "", "", ""};

int64_t wall_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

const char* level_name(int level) {
    switch (level) {
        case OVRA_LOG_LEVEL_DEBUG: return "debug";
        case OVRA_LOG_LEVEL_INFO: return "info";
        case OVRA_LOG_LEVEL_WARN: return "warn";
        case OVRA_LOG_LEVEL_ERROR: return "error";
        case OVRA_LOG_LEVEL_CONT: return "cont";
        default: return "none";
    }
}

// Length of the valid UTF-8 sequence at s (at most n bytes), 0 when invalid.
size_t utf8_valid_len(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    size_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return 0;
    if (len > n) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    static const uint32_t min_cp[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// A JSON string literal: non-ASCII kept, invalid UTF-8 replaced by U+FFFD.
void json_string(std::string& out, const char* s) {
    const size_t n = strlen(s);
    out += '"';
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const size_t len = utf8_valid_len(reinterpret_cast<const unsigned char*>(s) + i, n - i);
            if (len == 0) {
                out += "\xEF\xBF\xBD";
                i++;
            } else {
                out.append(s + i, len);
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
        i++;
    }
    out += '"';
}

struct log_entry {
    ovra_log_level level = OVRA_LOG_LEVEL_INFO;
    std::vector<char> msg = std::vector<char>(256, 0);  // only grows, reused
    int64_t timestamp = 0;                              // 0: none
    bool is_end = false;
    bool prefix = false;
    bool json = false;
    bool raw = false;  // msg is already a complete JSON line

    // `line` is the writer's scratch, reused so that printing allocates only
    // when an entry is longer than every one before it.
    void print(FILE* file, std::string& line) const {
        if (file == nullptr && level == OVRA_LOG_LEVEL_DEBUG && common_log_verbosity_threshold < 5) return;
        FILE* fcur = file;
        if (fcur == nullptr) fcur = (level == OVRA_LOG_LEVEL_NONE || json) ? stdout : stderr;
        // The entry is assembled first and written with one call; without
        // memory to assemble it, its text alone goes out.
        const char* text = msg.data();
        size_t size = strlen(text);
        try {
            compose(line);
            text = line.data();
            size = line.size();
        } catch (const std::bad_alloc&) {
        }
        if (fcur == stderr || fcur == stdout) {
            // The waiting writer: a full non-blocking pipe does not drop it,
            // and a console gets a line's bytes together.
            (void)ovra_plat_write_all(fcur, text, size);
            return;
        }
        fwrite(text, 1, size, fcur);
        fflush(fcur);
    }

    void compose(std::string& line) const {
        const char** pal = common_log_palette;
        if (json && raw) {
            line = msg.data();
            line += '\n';
            return;
        }
        if (json) {
            line = "{\"type\":\"log\",\"time\":";
            line += std::to_string(timestamp);
            line += ",\"level\":";
            json_string(line, level_name(level));
            line += ",\"msg\":";
            json_string(line, msg.data());
            line += "}\n";
            return;
        }
        line.clear();
        if (level != OVRA_LOG_LEVEL_NONE && level != OVRA_LOG_LEVEL_CONT && prefix) {
            if (timestamp != 0) {
                char stamp[96];
                snprintf(stamp, sizeof(stamp), "%s%d.%02d.%03d.%03d%s ", pal[PAL_BLUE],
                         int(timestamp / 1000 / 1000 / 60), int(timestamp / 1000 / 1000 % 60),
                         int(timestamp / 1000 % 1000), int(timestamp % 1000), pal[PAL_RESET]);
                line += stamp;
            }
            switch (level) {
                case OVRA_LOG_LEVEL_DEBUG: line += pal[PAL_YELLOW]; line += "D "; break;
                case OVRA_LOG_LEVEL_INFO: line += pal[PAL_GREEN]; line += "I "; line += pal[PAL_RESET]; break;
                case OVRA_LOG_LEVEL_WARN: line += pal[PAL_MAGENTA]; line += "W "; break;
                case OVRA_LOG_LEVEL_ERROR: line += pal[PAL_RED]; line += "E "; break;
                default: break;
            }
        }
        const char* text = msg.data();
        size_t n = strlen(text);
        while (n > 0 && text[n - 1] == '\n') n--;
        const bool coloured =
            level == OVRA_LOG_LEVEL_DEBUG || level == OVRA_LOG_LEVEL_WARN || level == OVRA_LOG_LEVEL_ERROR;
        line.append(text, n);
        if (coloured) line += pal[PAL_RESET];
        line += text + n;
    }
};

}  // namespace

struct common_log {
    explicit common_log(size_t capacity) : entries(capacity), t_start(wall_us()) {
        // The writer's line is made room for here, on the caller's thread: made
        // on first use by the writer, it would come at a moment no caller can
        // tell, and a caller counting its own blocks would see one more.
        try {
            scratch.reserve(1024);
        } catch (const std::bad_alloc&) {
        }
        resume();
    }

    std::mutex mtx;
    std::thread worker;
    std::condition_variable queued;
    std::condition_variable space;
    FILE* file = nullptr;
    bool colors = false;
    bool prefix = false;
    bool timestamps = false;
    bool running = false;
    std::vector<log_entry> entries;
    std::string scratch;  // the writer thread's line, reused
    int64_t t_start;
    size_t head = 0;
    size_t tail = 0;

    bool full() const { return (tail + 1) % entries.size() == head; }

    void add(ovra_log_level level, const char* fmt, va_list args) {
        std::unique_lock<std::mutex> lock(mtx);
        space.wait(lock, [this] { return !running || !full(); });
        if (!running) return;
        log_entry& e = entries[tail];
        va_list copy;
        va_copy(copy, args);
        int n = vsnprintf(e.msg.data(), e.msg.size(), fmt, args);
        if (n < 0) {
            // Keep the slot readable: a formatting error queues an empty line.
            e.msg[0] = 0;
        } else if (size_t(n) >= e.msg.size()) {
            e.msg.resize(size_t(n) + 1);
            vsnprintf(e.msg.data(), e.msg.size(), fmt, copy);
        }
        va_end(copy);
        e.is_end = false;
        e.level = level;
        e.prefix = prefix;
        e.json = common_log_jsonl;
        e.raw = false;
        e.timestamp = timestamps ? wall_us() - t_start : 0;
        tail = (tail + 1) % entries.size();
        queued.notify_one();
    }

    void add_json(const char* type, const common_json& value) {
        std::string line;
        try {
            line = common_json::object_of({{"type", type}, {"data", value}}).dump_replace_invalid();
        } catch (const common_json_error&) {
            return;  // a value the JSON library cannot write is not logged
        }
        std::unique_lock<std::mutex> lock(mtx);
        space.wait(lock, [this] { return !running || !full(); });
        if (!running) return;
        log_entry& e = entries[tail];
        if (e.msg.size() < line.size() + 1) e.msg.resize(line.size() + 1);
        memcpy(e.msg.data(), line.c_str(), line.size() + 1);
        e.is_end = false;
        e.level = OVRA_LOG_LEVEL_NONE;
        e.prefix = false;
        e.json = true;
        e.raw = true;
        e.timestamp = 0;
        tail = (tail + 1) % entries.size();
        queued.notify_one();
    }

    void run() {
        for (;;) {
            size_t cur, end;
            {
                std::unique_lock<std::mutex> lock(mtx);
                queued.wait(lock, [this] { return head != tail; });
                cur = head;
                end = tail;
            }
            bool stop = false;
            while (cur != end) {
                const log_entry& e = entries[cur];
                cur = (cur + 1) % entries.size();
                if (e.is_end) {
                    stop = true;
                    break;
                }
                e.print(nullptr, scratch);
                if (file) e.print(file, scratch);
            }
            {
                std::lock_guard<std::mutex> lock(mtx);
                head = cur;
            }
            space.notify_all();
            if (stop) return;
        }
    }

    void pause() {
        {
            std::unique_lock<std::mutex> lock(mtx);
            if (!running) return;
            running = false;
            // The end marker needs a slot of its own.
            space.wait(lock, [this] { return !full(); });
            entries[tail].is_end = true;
            tail = (tail + 1) % entries.size();
            queued.notify_one();
        }
        space.notify_all();
        worker.join();
    }

    void resume() {
        std::lock_guard<std::mutex> lock(mtx);
        if (running) return;
        // At a process or thread limit the logger cannot start its writer:
        // said as such, since a bare "Resource temporarily unavailable"
        // names nothing the user could act on.
        try {
            worker = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            throw std::runtime_error("cannot start the log's writer thread: " + e.code().message());
        }
        running = true;
    }

    void apply_colors(bool wanted) {
        pause();
        colors = wanted && common_log_consoles_take_vt();
        for (int i = 0; i < PAL_N; i++) common_log_palette[i] = colors ? palette_on[i] : "";
        resume();
    }
};

common_log* common_log_instance() {
    static common_log* log = [] {
        common_log* l = new common_log(512);
        common_log_set_colors(l, LOG_COLORS_AUTO);
        // Lines queued before exit, a fatal message among them, are written before the process ends.
        std::atexit([] { common_log_pause(common_log_instance()); });
        return l;
    }();
    return log;
}

void common_log_add_va(common_log* log, ovra_log_level level, const char* fmt, va_list args) {
    log->add(level, fmt, args);
}

void common_log_add(common_log* log, ovra_log_level level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log->add(level, fmt, args);
    va_end(args);
}

void common_log_add_json(common_log* log, const char* type, const common_json& value) {
    if (!common_log_jsonl) return;
    log->add_json(type, value);
}

void common_log_pause(common_log* log) { log->pause(); }
void common_log_resume(common_log* log) { log->resume(); }

void common_log_flush(common_log* log) {
    log->pause();
    log->resume();
}

void common_log_set_file(common_log* log, const char* path) {
    log->pause();
    if (log->file) {
        fclose(log->file);
        log->file = nullptr;
    }
    if (path) log->file = ovra_plat_fopen_utf8(path, "w");  // a UTF-8 name
    log->resume();
}

void common_log_set_colors(common_log* log, int colors) {
    if (colors == LOG_COLORS_AUTO) {
        log->apply_colors(common_log_detect_colors());
        return;
    }
    if (colors == LOG_COLORS_DISABLED) {
        log->apply_colors(false);
        return;
    }
    OVRA_ASSERT(colors == LOG_COLORS_ENABLED);
    log->apply_colors(true);
}

void common_log_set_prefix(common_log* log, bool prefix) {
    std::lock_guard<std::mutex> lock(log->mtx);
    log->prefix = prefix;
}

void common_log_set_timestamps(common_log* log, bool timestamps) {
    std::lock_guard<std::mutex> lock(log->mtx);
    log->timestamps = timestamps;
}

void common_log_set_verbosity(int verbosity) { common_log_verbosity_threshold = verbosity; }
int common_log_get_verbosity() { return common_log_verbosity_threshold; }
bool common_log_is_jsonl() { return common_log_jsonl; }

int common_log_level_to_verbosity(int level) {
    switch (level) {
        case OVRA_LOG_LEVEL_NONE: return 0;
        case OVRA_LOG_LEVEL_DEBUG: return 5;
        case OVRA_LOG_LEVEL_INFO: return 4;
        case OVRA_LOG_LEVEL_WARN: return 2;
        case OVRA_LOG_LEVEL_ERROR: return 1;
        case OVRA_LOG_LEVEL_CONT: return 4;
        default: return 0;
    }
}

void common_log_default_callback(ovra_log_level level, const char* text, void* /*user_data*/) {
    if (common_log_level_to_verbosity(level) > common_log_verbosity_threshold) return;
    common_log_add(common_log_instance(), level, "%s", text);
}

bool common_log_detect_colors() {
    const char* no_color = getenv("NO_COLOR");
    if (no_color && no_color[0] != 0) return false;
    const char* term = getenv("TERM");
    if (term && strcmp(term, "dumb") == 0) return false;
    return ovra_plat_is_terminal(stdout) || ovra_plat_is_terminal(stderr);
}

// POSIX terminals interpret the escape sequences as they are; a Windows
// console only where its mode already has it do so (the mode is the
// console's, shared with its other processes, and is left as it is).
// Streams that are no console are skipped; one console without leaves
// colours off.
bool common_log_consoles_take_vt() { return ovra_plat_console_takes_vt(stdout) && ovra_plat_console_takes_vt(stderr); }

void common_log_msg(int verbosity, ovra_log_level level, const char* fmt, ...) {
    if (verbosity > common_log_verbosity_threshold) return;
    va_list args;
    va_start(args, fmt);
    common_log_add_va(common_log_instance(), level, fmt, args);
    va_end(args);
}

void common_log_fn(int verbosity, ovra_log_level level, const char* func, const char* fmt, ...) {
    if (verbosity > common_log_verbosity_threshold) return;
    va_list args;
    va_start(args, fmt);
    char text[512];
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(text, sizeof text, fmt, args);
    std::string body;
    if (n >= 0 && size_t(n) >= sizeof text) {
        body.resize(size_t(n) + 1);
        vsnprintf(&body[0], body.size(), fmt, copy);
        body.resize(size_t(n));
    } else if (n >= 0) {
        body.assign(text, size_t(n));
    }
    va_end(copy);
    va_end(args);
    common_log_add(common_log_instance(), level, "cmn  %12.*s: %s", 12, func, body.c_str());
}

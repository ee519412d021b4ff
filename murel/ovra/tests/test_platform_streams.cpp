// The calls the workers read requests and write replies through: what a
// retry after a failed read or write waits for and what it reports, and what
// a whole write flushes, waits for and goes on after. The POSIX cases stop a
// thread at a known system call (read, write, poll) before they act, so that
// each clause is met every time, however loaded the machine.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child-process.h"
#include "host-process.h"
#include "ovra-platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

std::string scratch_file(const std::string& name) {
    const std::string dir = testing::TempDir() + "/ovra_plat_streams_" + std::to_string(host_process::process_id());
    EXPECT_TRUE(ovra_plat_make_dirs(dir.c_str())) << dir;
    return dir + "/" + name;
}

}  // namespace

// Diagnostics at the edge of the formatter's fixed buffer (1024 bytes with
// the terminator), past which a text is formatted again at its length: each
// reaches standard error whole, and the terminator never does. Run in a
// child, whose standard error is read.
TEST(PlatformStreams, DiagnosticsAtTheEdgeOfTheFormatBufferAreWhole) {
    std::vector<std::string> texts;
    std::string want;
    char fill = 'a';
    for (size_t n : {1023, 1024, 1025}) {
        texts.push_back(std::string(n - 1, fill++) + "\n");
        want += texts.back();
    }
    if (child_process::job()) {
        for (const std::string& t : texts) ovra_plat_log_printf("%s", t.c_str());
        child_process::finish(0);
    }
    const child_process::outcome child =
        child_process::run_self("PlatformStreams.DiagnosticsAtTheEdgeOfTheFormatBufferAreWhole", "1");
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_TRUE(child.err == want) << child.err.size() << " bytes where " << want.size() << " were written";
}

// A stream whose last call failed for a real reason, or did not fail at all,
// is no case for a retry: false, and its flags stay as they are.
TEST(PlatformStreams, RetryRefusesRealErrorsAndStreamsWithout) {
    const std::string path = scratch_file("empty.txt");
    FILE* f = ovra_plat_fopen_utf8(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    f = ovra_plat_fopen_utf8(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fputc('x', f), EOF);  // writing to a stream opened for reading only
    ASSERT_TRUE(ferror(f));
    EXPECT_FALSE(ovra_plat_stream_retry(f, true));
    EXPECT_TRUE(ferror(f)) << "the error flag was cleared";
    fclose(f);

    f = ovra_plat_fopen_utf8(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), EOF);  // an empty file: its end, no error
    ASSERT_TRUE(feof(f));
    ASSERT_FALSE(ferror(f));
    // Even with errno saying "interrupted", as a call before may have left it.
    errno = EINTR;
    EXPECT_FALSE(ovra_plat_stream_retry(f, false));
    EXPECT_TRUE(feof(f)) << "the end flag was cleared";
    fclose(f);
    EXPECT_FALSE(ovra_plat_stream_retry(nullptr, false));
    EXPECT_TRUE(ovra_plat_remove(path.c_str()));
}

#ifndef _WIN32
namespace {

std::atomic<int> g_interruptions{0};

void on_interrupt(int) { g_interruptions++; }

// SIGUSR1 interrupts a blocked call (no SA_RESTART) and is counted.
void install_interrupt() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    signal(SIGPIPE, SIG_IGN);  // a closed reader fails the write instead
}

long thread_id() { return long(syscall(SYS_gettid)); }

// Whether the thread sleeps in the system call `nr` now.
bool in_call(long tid, long nr) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long at = -1;
    f >> at;
    return f && at == nr;
}

bool in_poll(long tid) {
#ifdef SYS_poll
    if (in_call(tid, SYS_poll)) return true;
#endif
    return in_call(tid, SYS_ppoll);
}

template <typename Condition>
bool wait_until(Condition ready, int guard_ms = 60000) {
    for (int waited = 0; !ready(); waited++) {
        if (waited >= guard_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    ASSERT_NE(flags, -1);
    ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
}

// A pipe that holds one page.
struct page_pipe {
    int read_end = -1, write_end = -1;
    page_pipe() {
        int fd[2];
        if (pipe(fd) != 0) return;
        read_end = fd[0];
        write_end = fd[1];
        EXPECT_EQ(fcntl(write_end, F_SETPIPE_SZ, 4096), 4096);
    }
    ~page_pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) close(write_end);
        write_end = -1;
    }
    // Everything it holds now.
    std::string drain() {
        std::string got;
        int queued = 0;
        if (ioctl(read_end, FIONREAD, &queued) != 0) return got;
        got.resize(size_t(queued));
        const ssize_t n = read(read_end, &got[0], got.size());
        got.resize(n > 0 ? size_t(n) : 0);
        return got;
    }
    // Reads until `size` bytes came or the guard ran out.
    std::string read_all(size_t size) {
        std::string got;
        char buf[4096];
        while (got.size() < size) {
            pollfd p = {read_end, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            const ssize_t n = read(read_end, buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }
};

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = char('a' + i % 23);
    return s;
}

}  // namespace

// A read interrupted by a signal is retried at once, and the stream reads on.
TEST(PlatformStreams, RetryGoesOnAfterAnInterruptedRead) {
    install_interrupt();
    page_pipe p;
    FILE* in = fdopen(p.read_end, "rb");
    ASSERT_NE(in, nullptr);
    std::atomic<long> tid{0};
    std::atomic<int> first{0}, err{0}, next{0};
    std::atomic<bool> retried{false}, cleared{false};
    g_interruptions = 0;
    std::thread reader([&] {
        tid = thread_id();
        first = fgetc(in);
        err = errno;
        retried = ovra_plat_stream_retry(in, false);
        cleared = !ferror(in);
        next = fgetc(in);
    });
    ASSERT_TRUE(wait_until([&] { return tid != 0 && in_call(tid, SYS_read); }));
    pthread_kill(reader.native_handle(), SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return g_interruptions == 1 && in_call(tid, SYS_read); }));
    ASSERT_EQ(write(p.write_end, "x", 1), 1);
    reader.join();
    EXPECT_EQ(first, EOF);
    EXPECT_EQ(err, EINTR);
    EXPECT_TRUE(retried);
    EXPECT_TRUE(cleared);
    EXPECT_EQ(next, 'x');
    fclose(in);
    p.read_end = -1;
}

// A non-blocking descriptor with no data (no room): the retry sleeps until
// the descriptor can be read (written), then clears the error flag.
TEST(PlatformStreams, RetryWaitsForTheEventItsCallNeeds) {
    signal(SIGPIPE, SIG_IGN);
    for (const bool writing : {false, true}) {
        SCOPED_TRACE(writing ? "writing" : "reading");
        page_pipe p;
        const int fd = writing ? p.write_end : p.read_end;
        set_nonblocking(fd);
        if (writing) {
            const std::string page = pattern(4096);
            ASSERT_EQ(write(fd, page.data(), page.size()), 4096);
        }
        FILE* stream = fdopen(fd, writing ? "wb" : "rb");
        ASSERT_NE(stream, nullptr);
        setvbuf(stream, nullptr, _IONBF, 0);
        std::atomic<long> tid{0};
        std::atomic<int> err{0}, next{0};
        std::atomic<bool> retried{false}, cleared{false}, done{false};
        std::thread t([&] {
            tid = thread_id();
            if (writing) {
                EXPECT_EQ(fputc('z', stream), EOF);
            } else {
                EXPECT_EQ(fgetc(stream), EOF);
            }
            err = errno;
            retried = ovra_plat_stream_retry(stream, writing);
            cleared = !ferror(stream);
            next = writing ? fputc('z', stream) : fgetc(stream);
            done = true;
        });
        // Asleep in poll: the retry waits; it cannot have returned.
        EXPECT_TRUE(wait_until([&] { return tid != 0 && in_poll(tid); })) << "the retry never waited";
        EXPECT_FALSE(done);
        if (writing) {
            EXPECT_EQ(p.drain().size(), 4096u);
        } else {
            ASSERT_EQ(write(p.write_end, "y", 1), 1);
        }
        const bool woke = wait_until([&] { return bool(done); });
        EXPECT_TRUE(woke) << "the retry waits for the wrong event";
        if (!woke) writing ? p.close_read() : p.close_write();  // ends the wait
        t.join();
        EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << strerror(err);
        EXPECT_TRUE(retried);
        EXPECT_TRUE(cleared);
        EXPECT_EQ(next, writing ? 'z' : 'y');
        if (woke && writing) {
            EXPECT_EQ(p.read_all(1), "z");
        }
        fclose(stream);
        (writing ? p.write_end : p.read_end) = -1;
    }
}

// What the stream's buffer holds goes first, then the bytes given.
TEST(PlatformStreams, WriteAllFlushesTheBufferFirst) {
    page_pipe p;
    FILE* out = fdopen(p.write_end, "wb");
    ASSERT_NE(out, nullptr);
    setvbuf(out, nullptr, _IOFBF, 1024);
    ASSERT_GE(fputs("head ", out), 0);
    ASSERT_TRUE(ovra_plat_write_all(out, "tail", 4));
    EXPECT_EQ(p.drain(), "head tail");
    fclose(out);
    p.write_end = -1;
}

// A full non-blocking pipe: the write waits for room, however many pages it
// has to wait for, and every byte arrives in order.
TEST(PlatformStreams, WriteAllWaitsForRoom) {
    signal(SIGPIPE, SIG_IGN);
    page_pipe p;
    set_nonblocking(p.write_end);
    FILE* out = fdopen(p.write_end, "wb");
    ASSERT_NE(out, nullptr);
    const std::string data = pattern(3 * 4096 + 100);
    std::atomic<long> tid{0};
    std::atomic<bool> ok{false}, done{false};
    std::thread writer([&] {
        tid = thread_id();
        ok = ovra_plat_write_all(out, data.data(), data.size());
        done = true;
    });
    EXPECT_TRUE(wait_until([&] { return tid != 0 && in_poll(tid); })) << "the write never waited";
    const std::string got = p.read_all(data.size());
    const bool woke = wait_until([&] { return bool(done); });
    EXPECT_TRUE(woke) << "the write waits for the wrong event";
    if (!woke) p.close_read();  // ends the wait
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got == data) << got.size();
    fclose(out);
    p.write_end = -1;
}

// A write interrupted by a signal (on a blocking pipe that is full) goes on.
TEST(PlatformStreams, WriteAllGoesOnAfterAnInterruptedWrite) {
    install_interrupt();
    page_pipe p;
    const std::string page = pattern(4096), data = pattern(100);
    ASSERT_EQ(write(p.write_end, page.data(), page.size()), 4096);
    FILE* out = fdopen(p.write_end, "wb");
    ASSERT_NE(out, nullptr);
    std::atomic<long> tid{0};
    std::atomic<bool> ok{false};
    g_interruptions = 0;
    std::thread writer([&] {
        tid = thread_id();
        ok = ovra_plat_write_all(out, data.data(), data.size());
    });
    ASSERT_TRUE(wait_until([&] { return tid != 0 && in_call(tid, SYS_write); }));
    pthread_kill(writer.native_handle(), SIGUSR1);
    // Back in the write after the handler, or already out of it.
    const bool again = wait_until([&] { return g_interruptions == 1 && in_call(tid, SYS_write); }, 10000);
    const std::string got = p.read_all(page.size() + data.size());
    writer.join();
    EXPECT_TRUE(again) << "the write did not go on";
    EXPECT_TRUE(ok) << strerror(errno);
    EXPECT_TRUE(got == page + data) << got.size();
    fclose(out);
    p.write_end = -1;
}

std::atomic<int> g_pipe_signals{0};
void count_pipe_signal(int) { g_pipe_signals++; }

bool pipe_signal_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// Standard error whose reader is gone: the write fails with EPIPE and raises
// no signal, and a signal already waiting for the thread stays for it. Any
// other stream still gets the signal.
TEST(PlatformStreams, StandardErrorWithoutAReaderRaisesNoSignal) {
    struct sigaction counting = {}, old = {};
    counting.sa_handler = count_pipe_signal;
    ASSERT_EQ(sigaction(SIGPIPE, &counting, &old), 0);
    fflush(stderr);
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    page_pipe p;
    p.close_read();
    ASSERT_GE(dup2(p.write_end, 2), 0);
    g_pipe_signals = 0;
    const bool first = ovra_plat_write_all(stderr, "x\n", 2);
    const int first_error = errno;
    const int first_signals = g_pipe_signals;
    const bool first_pending = pipe_signal_pending();

    sigset_t pipe_only, mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &mask);
    pthread_kill(pthread_self(), SIGPIPE);  // waiting before the write
    const bool second = ovra_plat_write_all(stderr, "y\n", 2);
    const bool still_pending = pipe_signal_pending();
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);  // delivered here
    const int second_signals = g_pipe_signals;

    FILE* other = fdopen(dup(p.write_end), "wb");
    const bool third = other && ovra_plat_write_all(other, "z\n", 2);
    const int third_signals = g_pipe_signals;
    if (other) fclose(other);

    // Standard output pointed at standard error is standard error; one of its
    // own, on another pipe without a reader, keeps the signal.
    fflush(stdout);
    const int saved_out = dup(1);
    ASSERT_GE(saved_out, 0);
    dup2(2, 1);
    const bool fourth = ovra_plat_write_all(stdout, "w\n", 2);
    const int fourth_signals = g_pipe_signals;
    page_pipe own;
    own.close_read();
    dup2(own.write_end, 1);
    const bool fifth = ovra_plat_write_all(stdout, "v\n", 2);
    const int fifth_signals = g_pipe_signals;
    dup2(saved_out, 1);
    close(saved_out);
    dup2(saved, 2);
    close(saved);
    sigaction(SIGPIPE, &old, nullptr);

    EXPECT_FALSE(first);
    EXPECT_EQ(first_error, EPIPE);
    EXPECT_EQ(first_signals, 0);
    EXPECT_FALSE(first_pending) << "the write's signal was left waiting";
    EXPECT_FALSE(second);
    EXPECT_TRUE(still_pending) << "the signal that was waiting was taken";
    EXPECT_EQ(second_signals, 1);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(third);
    EXPECT_EQ(third_signals, 2);
    EXPECT_FALSE(fourth);
    EXPECT_EQ(fourth_signals, 2) << "standard output on standard error raised the signal";
    EXPECT_FALSE(fifth);
    EXPECT_EQ(fifth_signals, 3);
}

// A write the system refuses is false; a reader that is gone says so, a full
// disk does not.
TEST(PlatformStreams, WriteAllReportsRefusals) {
    signal(SIGPIPE, SIG_IGN);
    page_pipe p;
    p.close_read();
    FILE* out = fdopen(p.write_end, "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(ovra_plat_write_all(out, "x", 1));
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(ovra_plat_last_error_is_closed_pipe());
    fclose(out);
    p.write_end = -1;

    FILE* full = ovra_plat_fopen_utf8("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    EXPECT_FALSE(ovra_plat_write_all(full, "x", 1));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(ovra_plat_last_error_is_closed_pipe());
    EXPECT_STREQ(ovra_plat_last_error_text(), strerror(ENOSPC));
    fclose(full);
    EXPECT_FALSE(ovra_plat_write_all(nullptr, "x", 1));
}
#endif

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

// A stream on a pipe of the message kind read in message mode, put in binary
// mode, reads a message longer than the C runtime's buffer whole: from an end
// that may change its own mode (a client opened with the right to) and from
// one that may not (an inbound server end), whose mode a second handle
// changes.
TEST(PlatformStreams, BinaryModeReadsAMessagePipeAsBytes) {
    for (const bool client_reads : {true, false}) {
        SCOPED_TRACE(client_reads ? "client end" : "server end");
        static int n = 0;
        const std::wstring name =
            L"\\\\.\\pipe\\ovra-plat-messages-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n++);
        HANDLE server = CreateNamedPipeW(name.c_str(), client_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0,
                                         nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        HANDLE client = CreateFileW(name.c_str(), client_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        HANDLE reader = client_reads ? client : server, writer = client_reads ? server : client;
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (client_reads) {
            ASSERT_TRUE(SetNamedPipeHandleState(reader, &mode, nullptr, nullptr));
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(reader), _O_RDONLY);
        ASSERT_GE(fd, 0);
        FILE* in = _fdopen(fd, "rb");
        ASSERT_NE(in, nullptr);
        ASSERT_TRUE(ovra_plat_set_binary(in));
        std::string message(10000, 'm');
        for (size_t i = 0; i < message.size(); i++) message[i] = char('a' + i % 26);
        DWORD wrote = 0;
        std::thread send([&] { WriteFile(writer, message.data(), DWORD(message.size()), &wrote, nullptr); });
        std::string got;
        int c;
        while (got.size() < message.size() && (c = getc(in)) != EOF) got.push_back(char(c));
        send.join();
        EXPECT_FALSE(ferror(in));
        EXPECT_EQ(got, message);
        fclose(in);
        CloseHandle(writer);
    }
}

// A console of the child's own on code page 850, its screen buffer as a
// stream; 2 or 3 (the children's set-up failures) when it cannot be made.
int own_console(HANDLE* con, FILE** out) {
    FreeConsole();
    if (!AllocConsole() || !SetConsoleOutputCP(850)) return 2;
    *con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    const int fd = *con == INVALID_HANDLE_VALUE ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(*con), _O_WRONLY);
    *out = fd < 0 ? nullptr : _fdopen(fd, "wb");
    return *out ? 0 : 3;
}

// UTF-8 written to a console on another code page (in a child with a console
// of its own): the screen shows the characters, one the writes split
// between them whole, a pair of UTF-16 units for one past U+FFFF, U+FFFD for
// bytes that are no UTF-8; the console's page stays.
int console_shows_utf8() {
    HANDLE con = INVALID_HANDLE_VALUE;
    FILE* out = nullptr;
    if (const int failed = own_console(&con, &out)) return failed;
    const char* const pieces[] = {"a\xc3", "\xa9\xce", "\xbb\xf0\x9f", "\x98", "\x80 \xff\xed\xa0\x80 \xe2\x82 z\n"};
    for (const char* p : pieces) {
        if (!ovra_plat_write_all(out, p, strlen(p))) return 4;
    }
    wchar_t row[32] = {};
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterW(con, row, 31, COORD{0, 0}, &got)) return 5;
    const std::wstring want = L"a\u00e9\u03bb\U0001F600 \uFFFD\uFFFD\uFFFD\uFFFD \uFFFD z";
    const std::wstring shown(row, want.size() <= got ? want.size() : got);
    if (shown != want || GetConsoleOutputCP() != 850) {
        fprintf(stderr, "shown:");
        for (wchar_t c : shown) fprintf(stderr, " %04x", unsigned(c));
        fprintf(stderr, ", page %u\n", GetConsoleOutputCP());
        return 1;
    }
    return 0;
}

TEST(PlatformStreams, AConsoleShowsUtf8WithoutItsPageChanged) {
    EXPECT_EXIT(exit(console_shows_utf8()), ::testing::ExitedWithCode(0), "");
}

// One write of more text than the writer converts at a time, a pair of
// UTF-16 units falling on each boundary of its pieces: every character shows,
// in order, and the call reports the whole write done.
int console_shows_a_long_write() {
    HANDLE con = INVALID_HANDLE_VALUE;
    FILE* out = nullptr;
    if (const int failed = own_console(&con, &out)) return failed;
    std::string text;
    std::wstring want;
    for (int i = 0; want.size() < 3000; i++) {
        if (i % 7 == 6) {
            text += "\xf0\x9f\x98\x80";
            want += L"\U0001F600";
        } else if (i % 3 == 0) {
            text += "\xc3\xa9";
            want += L"\u00e9";
        } else {
            text += char('a' + i % 26);
            want += wchar_t(L'a' + i % 26);
        }
    }
    if (!ovra_plat_write_all(out, text.data(), text.size())) return 4;
    std::wstring shown(want.size() + 8, L'\0');
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterW(con, &shown[0], DWORD(shown.size()), COORD{0, 0}, &got)) return 5;
    shown.resize(got < want.size() ? got : want.size());
    if (shown != want) {
        size_t at = 0;
        while (at < shown.size() && shown[at] == want[at]) at++;
        fprintf(stderr, "shown %zu of %zu units, first difference at %zu\n", shown.size(), want.size(), at);
        return 1;
    }
    return 0;
}

TEST(PlatformStreams, AConsoleShowsALongWriteWhole) {
    EXPECT_EXIT(exit(console_shows_a_long_write()), ::testing::ExitedWithCode(0), "");
}

// Whether a console interprets colour escape sequences is read from its
// mode, which stays as the console has it: false without the mode's flag,
// true with it; true for a file, which is no console.
int console_vt_read_not_set() {
    HANDLE con = INVALID_HANDLE_VALUE;
    FILE* out = nullptr;
    if (const int failed = own_console(&con, &out)) return failed;
    DWORD mode = 0;
    if (!GetConsoleMode(con, &mode)) return 4;
    const DWORD without = mode & ~DWORD(ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    const DWORD with = without | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
    DWORD after_without = 0, after_with = 0;
    if (!SetConsoleMode(con, without)) return 4;
    const bool takes_without = ovra_plat_console_takes_vt(out);
    if (!GetConsoleMode(con, &after_without) || !SetConsoleMode(con, with)) return 4;
    const bool takes_with = ovra_plat_console_takes_vt(out);
    if (!GetConsoleMode(con, &after_with)) return 4;
    FILE* file = tmpfile();
    const bool takes_file = file != nullptr && ovra_plat_console_takes_vt(file);
    if (file) fclose(file);
    if (!takes_without && after_without == without && takes_with && after_with == with && takes_file) return 0;
    fprintf(stderr, "without %d (mode %lx of %lx), with %d (mode %lx of %lx), file %d\n", int(takes_without),
            (unsigned long)after_without, (unsigned long)without, int(takes_with), (unsigned long)after_with,
            (unsigned long)with, int(takes_file));
    return 1;
}

TEST(PlatformStreams, AConsolesColourModeIsReadNotSet) {
    EXPECT_EXIT(exit(console_vt_read_not_set()), ::testing::ExitedWithCode(0), "");
}

#ifdef PLATFORM_STREAMS_WRAPPED
// The hooks the linker sends the library's console calls to: reads that
// Ctrl+C ends with no characters, thread starts the system refuses, and the
// control handler the library installs, kept for a test to call.
namespace console_hooks {
std::atomic<int> aborted_reads{0};      // reads still to end as Ctrl+C ends them
std::atomic<unsigned long> refusal{0};  // nonzero: every thread start fails with this code
std::atomic<PHANDLER_ROUTINE> handler{nullptr};
std::atomic<unsigned long> move_refusal{0};  // nonzero: the next move of a descriptor fails with this code
std::atomic<HANDLE> started{nullptr};        // a handle of the last thread started
}  // namespace console_hooks

extern "C" {
using read_console_fn = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPVOID);
using create_thread_fn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
using ctrl_handler_fn = BOOL(WINAPI*)(PHANDLER_ROUTINE, BOOL);
using dup2_fn = int(__cdecl*)(int, int);
extern dup2_fn __real___imp__dup2;
extern read_console_fn __real___imp_ReadConsoleW;
extern create_thread_fn __real___imp_CreateThread;
extern ctrl_handler_fn __real___imp_SetConsoleCtrlHandler;
static BOOL WINAPI hooked_read_console(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPVOID c) {
    if (console_hooks::aborted_reads.load() > 0) {
        console_hooks::aborted_reads--;
        *got = 0;
        SetLastError(ERROR_OPERATION_ABORTED);
        return TRUE;
    }
    return __real___imp_ReadConsoleW(h, buf, n, got, c);
}
static HANDLE WINAPI hooked_create_thread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE fn, LPVOID arg,
                                          DWORD flags, LPDWORD id) {
    if (const unsigned long code = console_hooks::refusal.load()) {
        SetLastError(DWORD(code));
        return nullptr;
    }
    const HANDLE thread = __real___imp_CreateThread(sa, stack, fn, arg, flags, id);
    HANDLE kept = nullptr;
    if (thread != nullptr &&
        DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &kept, SYNCHRONIZE, FALSE, 0)) {
        if (const HANDLE old = console_hooks::started.exchange(kept)) CloseHandle(old);
    }
    return thread;
}
static int __cdecl hooked_dup2(int from, int to) {
    if (const unsigned long code = console_hooks::move_refusal.exchange(0)) {
        _doserrno = code;
        errno = EBADF;
        return -1;
    }
    return __real___imp__dup2(from, to);
}
static BOOL WINAPI hooked_ctrl_handler(PHANDLER_ROUTINE routine, BOOL add) {
    if (routine != nullptr && add) console_hooks::handler = routine;
    return __real___imp_SetConsoleCtrlHandler(routine, add);
}
read_console_fn __wrap___imp_ReadConsoleW = hooked_read_console;
create_thread_fn __wrap___imp_CreateThread = hooked_create_thread;
ctrl_handler_fn __wrap___imp_SetConsoleCtrlHandler = hooked_ctrl_handler;
dup2_fn __wrap___imp__dup2 = hooked_dup2;
}

namespace {
// A console of the child's own as descriptor 0, with `typed` (a "\n" as the
// Enter key) in its input; false when it cannot be made.
bool console_as_input(const std::wstring& typed) {
    FreeConsole();
    if (!AllocConsole()) return false;
    const HANDLE keys = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (keys == INVALID_HANDLE_VALUE) return false;
    std::vector<INPUT_RECORD> records;
    for (const wchar_t c : typed) {
        INPUT_RECORD r = {};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = TRUE;
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.uChar.UnicodeChar = c == L'\n' ? L'\r' : c;
        r.Event.KeyEvent.wVirtualKeyCode = c == L'\n' ? VK_RETURN : 0;
        records.push_back(r);
        r.Event.KeyEvent.bKeyDown = FALSE;
        records.push_back(r);
    }
    DWORD written = 0;
    if (!records.empty() &&
        (!WriteConsoleInputW(keys, records.data(), DWORD(records.size()), &written) || written != records.size()))
        return false;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(keys), _O_RDONLY);
    return fd >= 0 && _dup2(fd, 0) == 0 && _close(fd) == 0;
}

// A read of the console's input that Ctrl+C ends with no characters (as
// Windows ends it, also in a process that ignores Ctrl+C) is no end of the
// input: the line typed after it arrives, and Ctrl+Z then ends the input.
int console_read_goes_on_after_ctrl_c() {
    if (!console_as_input(L"ab\u00e9\n\x1a\n")) return 2;
    console_hooks::aborted_reads = 1;
    if (!ovra_plat_set_binary(stdin)) return 3;
    std::string got;
    int c;
    while ((c = getc(stdin)) != EOF) got.push_back(char(c));
    if (got == "ab\xc3\xa9\r\n" && console_hooks::aborted_reads == 0) return 0;
    fprintf(stderr, "read \"%s\", %d aborted reads left\n", got.c_str(), console_hooks::aborted_reads.load());
    return 1;
}

TEST(PlatformStreams, AConsoleReadThatCtrlCEndsIsReadAgain) {
    EXPECT_EXIT(exit(console_read_goes_on_after_ctrl_c()), ::testing::ExitedWithCode(0), "");
}

// A console's reader whose thread the system will not start: both calls
// that set it up fail with the system's reason (a worker then ends with its
// tagged line), the input is still the console, and the worker's standard
// output is where it was.
int console_reader_that_cannot_start() {
    if (!console_as_input(L"")) return 2;
    char name[MAX_PATH];
    const DWORD n = GetTempPathA(sizeof(name), name);
    if (n == 0 || n + 40 > sizeof(name)) return 2;
    snprintf(name + n, sizeof(name) - n, "ovra-plat-reader-%lu.txt", (unsigned long)GetCurrentProcessId());
    const int file = _open(name, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    if (file < 0 || _dup2(file, 1) != 0) return 2;
    console_hooks::refusal = ERROR_NOT_ENOUGH_MEMORY;
    const bool set = ovra_plat_set_binary(stdin);
    const int set_error = ovra_plat_last_error();
    errno = 0;
    FILE* const taken = ovra_plat_take_stdout();
    const int taken_errno = errno, taken_error = ovra_plat_last_error();
    console_hooks::refusal = 0;
    DWORD mode = 0;
    const bool still_console = GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(0)), &mode) != 0;
    const bool written = _write(1, "out", 3) == 3;
    _close(1);
    _close(file);
    FILE* back = fopen(name, "rb");
    char text[8] = {};
    const size_t got = back ? fread(text, 1, sizeof(text), back) : 0;
    if (back) fclose(back);
    remove(name);
    if (!set && set_error == ERROR_NOT_ENOUGH_MEMORY && taken == nullptr && taken_errno == ENOMEM &&
        taken_error == ERROR_NOT_ENOUGH_MEMORY && still_console && written && got == 3 && memcmp(text, "out", 3) == 0)
        return 0;
    fprintf(stderr, "set %d (%d), taken %p (errno %d, %d), console %d, output \"%.*s\"\n", int(set), set_error,
            static_cast<void*>(taken), taken_errno, taken_error, int(still_console), int(got), text);
    return 1;
}

TEST(PlatformStreams, AConsoleReaderThatCannotStartFails) {
    EXPECT_EXIT(exit(console_reader_that_cannot_start()), ::testing::ExitedWithCode(0), "");
}

// A console's reader whose descriptor cannot be moved onto its pipe: the
// call fails with the system's reason, the input is still the console, and
// the thread, started before the move, ends without reading what was typed.
int console_reader_that_cannot_move() {
    if (!console_as_input(L"typed\n")) return 2;
    const HANDLE keys = reinterpret_cast<HANDLE>(_get_osfhandle(0));
    DWORD typed = 0;
    if (!GetNumberOfConsoleInputEvents(keys, &typed) || typed == 0) return 2;
    console_hooks::move_refusal = ERROR_NOT_ENOUGH_MEMORY;
    const bool set = ovra_plat_set_binary(stdin);
    const int set_error = ovra_plat_last_error();
    const HANDLE thread = console_hooks::started.exchange(nullptr);
    const bool ended = thread != nullptr && WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
    if (thread != nullptr) CloseHandle(thread);
    DWORD mode = 0, left = 0;
    const bool still_console = GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(0)), &mode) != 0;
    const bool unread = GetNumberOfConsoleInputEvents(keys, &left) && left == typed;
    if (!set && set_error == ERROR_NOT_ENOUGH_MEMORY && ended && still_console && unread) return 0;
    fprintf(stderr, "set %d (%d), thread %s, console %d, %lu of %lu input events left\n", int(set), set_error,
            thread == nullptr ? "not started" : ended ? "ended" : "still running", int(still_console),
            (unsigned long)left, (unsigned long)typed);
    return 1;
}

TEST(PlatformStreams, AConsoleReaderWhoseDescriptorCannotMoveFails) {
    EXPECT_EXIT(exit(console_reader_that_cannot_move()), ::testing::ExitedWithCode(0), "");
}

// A closed console ends the process about five seconds after its event:
// the handler's wait for a held file that stays open (a writer that never
// closes it) ends before, where Ctrl+C waits longer.
int close_event_wait_fits() {
    if (!ovra_plat_remove_on_stop_install()) return 2;
    const PHANDLER_ROUTINE handler = console_hooks::handler.load();
    if (handler == nullptr) return 3;
    const std::string path = scratch_file("held-open.tmp");
    const HANDLE open_file =
        CreateFileW(host_process::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (open_file == INVALID_HANDLE_VALUE || !ovra_plat_remove_on_stop_hold(path.c_str())) return 4;
    const ULONGLONG start = GetTickCount64();
    const BOOL handled = handler(CTRL_CLOSE_EVENT);
    const ULONGLONG waited = GetTickCount64() - start;
    if (!handled && waited >= 1000 && waited < 5000) return 0;
    fprintf(stderr, "handled %d after %llu ms\n", int(handled), (unsigned long long)waited);
    return 1;
}

TEST(PlatformStreams, TheStopHandlersWaitFitsAClosedConsole) {
    EXPECT_EXIT(exit(close_event_wait_fits()), ::testing::ExitedWithCode(0), "");
}
}  // namespace
#endif
#endif

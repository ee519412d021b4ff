// The asynchronous logger: order per thread, nothing lost on flush or at
// exit, long messages, level tags, time stamps, colours and the threshold.
#include "common-log.h"
#include "common-json.h"
#include "common_test_util.h"

#include <gtest/gtest.h>

#include <thread>

using commontest::log_capture;

namespace {

// Drives the process-wide logger through its public calls and compares what it wrote with exact
// text or with a counter per thread. Most tests hold a log_capture and read log.text(); the exit
// test instead reads a file left behind by a child process. The logger and the common_log_jsonl
// flag outlive each test, so a test that turns on prefixes, time stamps, colours or JSON lines
// turns them off again before it ends.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    // Newlines are dropped and empty lines kept: "a\n\n" gives "a" and "", with no extra entry
    // after the last newline.
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// Logs n lines from each of k threads: "t<thread> <index>".
void log_from_threads(int k, int n) {
    std::vector<std::thread> threads;
    for (int t = 0; t < k; t++) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([t, n] {
            for (int i = 0; i < n; i++) common_log_add(common_log_instance(), OVRA_LOG_LEVEL_INFO, "t%d %d\n", t, i);
        });
    }
    // Once all threads are joined, every line has been handed to the logger, so the caller may
    // read the output or log a line that must come last.
    for (std::thread& th : threads) th.join();
}

void expect_all_in_order(const std::vector<std::string>& lines, int k, int n) {
    // next[t] is the index thread t should log next. Threads may interleave freely: "t0 0", "t1
    // 0", "t0 1" passes, but "t0 1" before "t0 0" fails.
    std::vector<int> next(size_t(k), 0);
    for (const std::string& l : lines) {
        int t = -1, i = -1;
        // Other lines are skipped, which lets the exit test pass its closing FATAL line through
        // here.
        if (sscanf(l.c_str(), "t%d %d", &t, &i) != 2) continue;
        // t must be in range before it indexes next. A failed ASSERT leaves only this helper, not
        // the calling test.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, k);
        EXPECT_EQ(i, next[size_t(t)]) << "thread " << t;
        // Continuing from the index just seen, rather than counting up, reports one gap once
        // instead of failing every later line.
        next[size_t(t)] = i + 1;
    }
    // Lines lost at the end of a thread leave no gap above and show only in this final count.
    for (int t = 0; t < k; t++) EXPECT_EQ(next[size_t(t)], n) << "thread " << t;
}

TEST(CommonLog, ManyThreadsKeepTheirOrderAndLoseNothing) {
    log_capture log(3);
    log_from_threads(4, 1500);  // more than the ring holds: producers wait for the writer
    expect_all_in_order(lines_of(log.text()), 4, 1500);
}

TEST(CommonLog, EverythingQueuedIsWrittenAtExit) {
    // The child is this program run again up to the statement, so the file's
    // name is the same in both: one name a build.
    const std::string path = std::string(VELOTUNE_BINARY_DIR) + "/test-scratch/common-log-exit.txt";
    std::filesystem::create_directories(std::string(VELOTUNE_BINARY_DIR) + "/test-scratch");
    // A file left by an earlier run must not pass for the child's output.
    std::remove(path.c_str());
    // A plain fork would carry over only the calling thread, not the logger's writer; running the
    // program afresh gives the child a writer of its own.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The block runs in the child only. It calls exit() without flushing first, so the queued
    // lines have to be written during normal process exit. Status 3 tells that exit from a crash.
    EXPECT_EXIT(
        {
            common_log_set_file(common_log_instance(), path.c_str());
            log_from_threads(3, 800);
            common_log_add(common_log_instance(), OVRA_LOG_LEVEL_ERROR, "FATAL: the last line\n");
            exit(3);
        },
        testing::ExitedWithCode(3), "");
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // Closed before removal, because Windows does not delete a file that is still open.
    in.close();
    std::remove(path.c_str());
    const std::vector<std::string> lines = lines_of(ss.str());
    expect_all_in_order(lines, 3, 800);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "FATAL: the last line");
}

TEST(CommonLog, LongMessagesTagsAndTimestamps) {
    common_log* l = common_log_instance();
    {
        log_capture log(3);
        const std::string big(3000, 'z');
        common_log_add(l, OVRA_LOG_LEVEL_INFO, "<%s>\n", big.c_str());
        common_log_add(l, OVRA_LOG_LEVEL_INFO, "short\n");  // the slot keeps the larger buffer
        EXPECT_EQ(log.text(), "<" + big + ">\nshort\n");
    }
    {
        log_capture log(3);
        common_log_set_prefix(l, true);
        // One message gets one tag, even with two newlines; the second only adds an empty line.
        common_log_add(l, OVRA_LOG_LEVEL_WARN, "abc\n\n");
        common_log_add(l, OVRA_LOG_LEVEL_ERROR, "bad\n");
        common_log_add(l, OVRA_LOG_LEVEL_INFO, "fyi\n");
        // NONE and CONT messages carry no tag even with prefixes on.
        common_log_add(l, OVRA_LOG_LEVEL_NONE, "plain\n");
        common_log_add(l, OVRA_LOG_LEVEL_CONT, "more\n");
        common_log_set_timestamps(l, true);
        common_log_add(l, OVRA_LOG_LEVEL_INFO, "timed\n");
        common_log_set_timestamps(l, false);
        common_log_set_prefix(l, false);
        const std::vector<std::string> lines = lines_of(log.text());
        // Six messages make seven lines because the first ends in two newlines.
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[0], "W abc");
        EXPECT_EQ(lines[1], "");
        EXPECT_EQ(lines[2], "E bad");
        EXPECT_EQ(lines[3], "I fyi");
        EXPECT_EQ(lines[4], "plain");
        EXPECT_EQ(lines[5], "more");
        int m = -1, s = -1, ms = -1, us = -1;
        char tag = 0;
        // The count of 5 is four time fields and the tag; the literal "timed" after them does not
        // add to it.
        EXPECT_EQ(sscanf(lines[6].c_str(), "%d.%d.%d.%d %c timed", &m, &s, &ms, &us, &tag), 5) << lines[6];
        EXPECT_EQ(tag, 'I');
    }
}

// Texts at the edges of the fixed buffers they are first formatted in (a
// fresh slot's 256 bytes, the 512 of a function's line), past which the
// text is formatted again at its length: each comes out whole.
TEST(CommonLog, TextsAtTheEdgesOfTheFormattingBuffers) {
    common_log* l = common_log_instance();
    log_capture log(3);
    std::string want;
    char fill = 'a';
    // With the terminating null, 255 is the longest text that fits in 256 bytes, so 256 already
    // needs the second formatting.
    for (size_t n : {255, 256, 257}) {  // the formatted length, its newline included
        const std::string text = std::string(n - 1, fill++) + "\n";
        common_log_add(l, OVRA_LOG_LEVEL_INFO, "%s", text.c_str());
        want += text;
    }
    const std::string func = "edge";
    // Function names are right-aligned in 12 columns: "edge" gets 8 blanks on top of the two after
    // "cmn".
    const std::string head = "cmn  " + std::string(12 - func.size(), ' ') + func + ": ";
    for (size_t n : {511, 512, 513}) {  // the function's text, its newline included
        const std::string body = std::string(n - 1, fill++) + "\n";
        common_log_fn(0, OVRA_LOG_LEVEL_INFO, func.c_str(), "%s", body.c_str());
        want += head + body;
    }
    const std::string got = log.text();
    EXPECT_TRUE(got == want) << got.size() << " bytes where " << want.size() << " were written";
}

TEST(CommonLog, ColoursWrapTheTaggedTextBeforeTheNewlines) {
    common_log* l = common_log_instance();
    log_capture log(3);
    common_log_set_colors(l, LOG_COLORS_ENABLED);
    common_log_set_prefix(l, true);
    common_log_add(l, OVRA_LOG_LEVEL_WARN, "abc\n\n");
    common_log_add(l, OVRA_LOG_LEVEL_INFO, "fyi\n");
    common_log_set_prefix(l, false);
    const std::string text = log.text();
    common_log_set_colors(l, LOG_COLORS_DISABLED);
    // A warning is coloured whole, an info message only in its tag. The reset comes before the
    // newlines, so no colour runs into the next line.
    EXPECT_EQ(text, "\033[35mW abc\033[0m\n\n\033[32mI \033[0mfyi\n");
}

TEST(CommonLog, ThresholdAndLibraryCallback) {
    log_capture log(2);
    common_log_default_callback(OVRA_LOG_LEVEL_INFO, "library info\n", nullptr);  // needs 4
    common_log_default_callback(OVRA_LOG_LEVEL_WARN, "library warn\n", nullptr);
    // The verbosity is given directly here, and 3 is above the threshold of 2, so the line is
    // dropped.
    common_log_msg(3, OVRA_LOG_LEVEL_INFO, "info at 3\n");
    // Names longer than 12 characters are cut, here to "a_rather_lon", which keeps the column
    // aligned with the padded "short" below.
    common_log_fn(1, OVRA_LOG_LEVEL_ERROR, "a_rather_long_function_name", "e%d\n", 1);
    common_log_fn(1, OVRA_LOG_LEVEL_ERROR, "short", "e%d\n", 2);
    EXPECT_EQ(log.text(), "library warn\ncmn  a_rather_lon: e1\ncmn         short: e2\n");
    EXPECT_EQ(common_log_level_to_verbosity(OVRA_LOG_LEVEL_DEBUG), 5);
    EXPECT_EQ(common_log_level_to_verbosity(OVRA_LOG_LEVEL_ERROR), 1);
    // An unknown level maps to 0 rather than failing.
    EXPECT_EQ(common_log_level_to_verbosity(99), 0);
}

TEST(CommonLog, PausedLoggerDropsAndJsonLines) {
    common_log* l = common_log_instance();
    log_capture log(3);
    common_log_pause(l);
    // Messages sent while paused are discarded, not held back until the resume.
    common_log_add(l, OVRA_LOG_LEVEL_INFO, "dropped\n");
    common_log_resume(l);
    common_log_jsonl = true;
    // The quote and the control byte are escaped, 0xff becomes U+FFFD, and the message's own
    // newline stays inside "msg" as \n, so each message remains one physical line.
    common_log_add(l, OVRA_LOG_LEVEL_WARN, "q\"uote\x01 \xff\n");
    common_log_jsonl = false;
    EXPECT_EQ(log.text(), "{\"type\":\"log\",\"time\":0,\"level\":\"warn\",\"msg\":\"q\\\"uote\\u0001 \xEF\xBF\xBD\\n\"}\n");
}

std::vector<std::string> keys_of(const common_json& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(CommonLog, JsonEventsAreCompactOrderedLinesOnlyInJsonlMode) {
    common_log* l = common_log_instance();
    log_capture log(0);  // events do not depend on the threshold
    const common_json data = common_json::object_of(
        {{"z", 1}, {"text", "caf\xC3\xA9 \xFF|"}, {"list", common_json::array_of({true, nullptr, -2})}});
    // Outside JSON lines mode an event writes nothing, so of the four calls only the middle two
    // leave a line.
    common_log_add_json(l, "outside", data);
    common_log_jsonl = true;
    common_log_add_json(l, "ev\"1", data);
    common_log_add_json(l, "second", common_json(7));
    common_log_jsonl = false;
    common_log_add_json(l, "after", data);
    const std::vector<std::string> lines = lines_of(log.text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"type\":\"ev\\\"1\",\"data\":{\"z\":1,\"text\":\"caf\xC3\xA9 \xEF\xBF\xBD|\","
                        "\"list\":[true,null,-2]}}");
    EXPECT_EQ(lines[1], "{\"type\":\"second\",\"data\":7}");
    // Parsing the line back shows that it is valid JSON and keeps its key order. The invalid byte
    // does not return: it reads back as U+FFFD.
    const common_json back = common_json::parse(lines[0]);
    EXPECT_EQ(keys_of(back), (std::vector<std::string>{"type", "data"}));
    EXPECT_EQ(back.at("type").get_string(), "ev\"1");
    EXPECT_EQ(keys_of(back.at("data")), (std::vector<std::string>{"z", "text", "list"}));
    EXPECT_EQ(back.at("data").at("text").get_string(), "caf\xC3\xA9 \xEF\xBF\xBD|");
}

TEST(CommonLog, AutomaticColours) {
    {
        commontest::env_guard a("NO_COLOR", "1");
        EXPECT_FALSE(common_log_detect_colors());
    }
    {
        commontest::env_guard a("NO_COLOR", "");
        commontest::env_guard b("TERM", "dumb");
        EXPECT_FALSE(common_log_detect_colors());
    }
}

}  // namespace

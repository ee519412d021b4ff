// Option pairs, request lines and reply lines of the audio worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "readme_options.h"

namespace {

// Checks the worker's text protocol in memory and through temporary files: command-line options
// into DitOptions, request lines into a tagged DitRequestLine, and results into reply lines. The
// option tests go through parse, which hands record_device to the parser, so device names pile up
// in one global list that outlives each test. Request tests look at the kind first and then at the
// member of that name. Input the parser refuses ends the process, so those cases run as death
// tests that match the exit code and the message.
std::vector<std::string> g_checked_devices;

void record_device(const char* name) { g_checked_devices.push_back(name); }

// Puts a program name in front, because the parser skips argv[0] and reads name and value pairs
// after it. The vector is taken by value, so the insert leaves the caller's case table unchanged.
DitOptions parse(std::vector<const char*> args) {
    args.insert(args.begin(), "velotune-dit");
    return dit_parse_options(int(args.size()), args.data(), record_device);
}

TEST(Options, PairsFromTheFirstArgument) {
    using O = std::optional<std::string>;
    // Expected values are listed as dit, refiner, decoder, device, whatever the order on the
    // command line. An empty optional means the option was not given, which differs from an option
    // given as "": the last row expects a refiner that is set but empty.
    struct Case {
        std::vector<const char*> args;
        O dit, refiner, decoder, device;
    };
    const Case cases[] = {
        {{}, {}, {}, {}, {}},
        {{"--dit", "d.okto", "--decoder", "a.okto", "--expected-refiner", "r1", "--device", "Vulkan0"},
         "d.okto", "r1", "a.okto", "Vulkan0"},
        // An unknown name takes its value with it, even one that looks like a name.
        {{"--bogus", "--dit", "--dit", "x"}, "x", {}, {}, {}},
        {{"--DIT", "x", "--decoder", "a"}, {}, {}, "a", {}},
        // A value is whatever follows its name.
        {{"--dit", "--decoder", "x", "y"}, "--decoder", {}, {}, {}},
        // A trailing name without a value is ignored.
        {{"--dit", "d", "--decoder"}, "d", {}, {}, {}},
        {{"stray"}, {}, {}, {}, {}},
        // The last pair wins.
        {{"--dit", "a", "--dit", "b", "--expected-refiner", "r1", "--expected-refiner", ""}, "b", "", {}, {}},
    };
    for (const Case& c : cases) {
        const DitOptions o = parse(c.args);
        // Only labels a failure with the first argument. The empty row needs its own label, since
        // args[0] would read past the end there.
        const std::string where = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(o.dit_path, c.dit) << where;
        EXPECT_EQ(o.expected_refiner, c.refiner) << where;
        EXPECT_EQ(o.decoder_path, c.decoder) << where;
        EXPECT_EQ(o.selected_device, c.device) << where;
    }
}

TEST(Options, EveryDeviceIsCheckedAsItIsRead) {
    // Other tests record devices too, such as Vulkan0 in the pair table, so the list has to be
    // emptied before it is compared.
    g_checked_devices.clear();
    const DitOptions o = parse({"--device", "vulkan0", "--dit", "d", "--device", "CPU", "--device"});
    // The callback runs once per complete pair, in order, even for a value that a later pair
    // replaces. The trailing --device has no value and so causes no call.
    EXPECT_EQ(g_checked_devices, (std::vector<std::string>{"vulkan0", "CPU"}));
    EXPECT_EQ(o.selected_device, std::optional<std::string>("CPU"));
    const char* argv[] = {"velotune-dit", "--device", "x"};
    // A null callback is allowed: the device is stored without being checked.
    EXPECT_EQ(dit_parse_options(3, argv, nullptr).selected_device, std::optional<std::string>("x"));
}

// The README's list of the worker's options is the parser's table: every
// option with its value word, none set by default, and the usage line names
// them all.
TEST(Options, ReadmeListsEveryOptionWithItsDefault) {
    const readme_options::listing listed = readme_options::read(VELOTUNE_SOURCE_DIR "/README.md", "## The audio worker");
    ASSERT_TRUE(listed.found) << "no option table in the README's audio worker section";
    std::vector<std::string> words, listed_words;
    for (const DitOption& option : dit_option_table()) words.push_back(option.name);
    for (const readme_options::row& r : listed.rows) listed_words.push_back(r.word);
    // Comparing whole vectors fixes the order as well as the names, and also catches a missing
    // row, which the inner loop below would pass over silently.
    EXPECT_EQ(listed_words, words);
    EXPECT_EQ(listed.usage_words, words);
    const DitOptions defaults;
    for (const DitOption& option : dit_option_table()) {
        for (const readme_options::row& r : listed.rows) {
            if (r.word != option.name) continue;
            EXPECT_EQ(r.value_name, option.value_name) << r.word;
            // option.field is a pointer to a member of DitOptions, so the table itself selects
            // which optional to read. An unset one must appear in the README as "none".
            EXPECT_EQ(r.default_text, (defaults.*option.field) ? *(defaults.*option.field) : "none") << r.word;
        }
        // Parses the option by its table name and reads it back through the table's field, which
        // ties the two together.
        EXPECT_EQ(parse({option.name, "x"}).*option.field, std::optional<std::string>("x")) << option.name;
    }
}

TEST(Options, ReadyAndDeviceLines) {
    DitOptions o;
    EXPECT_EQ(dit_format_ready_line("CPU", o), "ready CPU midpoint\n");
    o.expected_refiner = "3f9a";
    // The refiner is an extra last word; when it is unset, its separating space goes too.
    EXPECT_EQ(dit_format_ready_line("Vulkan0", o), "ready Vulkan0 midpoint 3f9a\n");
    EXPECT_EQ(dit_format_device_not_found("gpu9", {"Vulkan0", "CPU"}), "--device gpu9 not found. Available: Vulkan0 CPU\n");
    EXPECT_EQ(dit_format_device_not_found("gpu9", {}), "--device gpu9 not found. Available:\n");
}

TEST(Lines, ReadUpToEachNewline) {
    FILE* in = tmpfile();
    ASSERT_NE(in, nullptr);
    // The explicit length of 31 keeps the zero byte and what follows it. Built from the bare
    // literal, the string would stop after "dit x", at 24 bytes.
    const std::string text = std::string("condition a b\r\n\n  \ndit x\0y\nlast", 31);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), in), text.size());
    // A stream that was just written must be repositioned before it is read.
    rewind(in);
    std::string line;
    std::vector<std::string> lines;
    while (dit_read_line(in, line)) lines.push_back(line);
    // Only the newline is removed: the carriage return and the zero byte stay. An empty line still
    // counts as a line, and the last one needs no newline.
    EXPECT_EQ(lines, (std::vector<std::string>{"condition a b\r", "", "  ", std::string("dit x\0y", 7), "last"}));
    EXPECT_FALSE(dit_read_line(in, line));
    fclose(in);

    FILE* empty = tmpfile();
    ASSERT_NE(empty, nullptr);
    // An empty file is the end of input at once, not one empty line.
    EXPECT_FALSE(dit_read_line(empty, line));
    fclose(empty);
}

TEST(Requests, UnknownWordsAndEmptyLinesAreIgnored) {
    // Command words must match whole and in case, so "conditions" and "DIT" are ignored rather
    // than refused.
    for (const char* line : {"", "   ", "\r", " \t\r", "Condition a b", "conditions a b", "DIT a b c d e 1 2 3 x 1",
                             "ready", "ok 1", "# decode a b 0 0"})
        EXPECT_EQ(dit_parse_request_line(line).kind, DitRequestKind::none) << "'" << line << "'";
}

TEST(Requests, Condition) {
    // Runs of spaces and tabs separate words, a trailing carriage return is dropped, and words
    // beyond the two paths are ignored.
    for (const char* line : {"condition p.npy l.npy", "condition p.npy l.npy\r", "\t condition  p.npy\tl.npy extra 1\r\n"}) {
        const DitRequestLine r = dit_parse_request_line(line);
        ASSERT_EQ(r.kind, DitRequestKind::condition) << line;
        EXPECT_EQ(r.condition.prompt_path, "p.npy") << line;
        EXPECT_EQ(r.condition.lyric_path, "l.npy") << line;
    }
    // Missing words become empty paths, which the array reader then fails to open.
    const DitRequestLine r = dit_parse_request_line("condition p.npy");
    EXPECT_EQ(r.condition.prompt_path, "p.npy");
    EXPECT_EQ(r.condition.lyric_path, "");
}

TEST(Requests, Dit) {
    struct Case {
        const char* numbers;  // the words after the five paths
        uint64_t seed;
        int32_t fade_frames, steps;
        const char* solver;
        bool pad_even;
    };
    // The second row holds the limits of each number's type. Any non-zero pad_even counts as true,
    // so +7 and -1 both do. The solver word is passed on as written, "MidPoint" included, and is
    // empty when missing.
    const Case cases[] = {
        {"42 4 30 euler 1\r", 42, 4, 30, "euler", true},
        {"18446744073709551615 -2147483648 2147483647 adams3 0", UINT64_MAX, INT32_MIN, INT32_MAX, "adams3", false},
        {"7 -3 8 MidPoint +7 extra words", 7, -3, 8, "MidPoint", true},  // a sign on the i32 words only
        {"00012 +0 -0 euler -1", 12, 0, 0, "euler", true},
        // Numbers the line ends before read as 0.
        {"", 0, 0, 0, "", false},
        {"5 4 8", 5, 4, 8, "", false},
    };
    for (const Case& c : cases) {
        const std::string line = std::string("dit c.npy p.npy l.npy s.npy o.npy ") + c.numbers;
        const DitRequestLine r = dit_parse_request_line(line);
        ASSERT_EQ(r.kind, DitRequestKind::dit) << line;
        EXPECT_EQ(r.dit.codes_path, "c.npy");
        EXPECT_EQ(r.dit.prompt_path, "p.npy");
        EXPECT_EQ(r.dit.lyric_path, "l.npy");
        EXPECT_EQ(r.dit.src_path, "s.npy");
        EXPECT_EQ(r.dit.out_path, "o.npy");
        const DitRequest& q = r.dit.request;
        EXPECT_EQ(q.seed, c.seed) << line;
        EXPECT_EQ(q.fade_frames, c.fade_frames) << line;
        EXPECT_EQ(q.steps, c.steps) << line;
        EXPECT_EQ(q.solver, c.solver) << line;
        EXPECT_EQ(q.pad_even, c.pad_even) << line;
        // Parsing fills in only the scalars of the request; the arrays stay empty and the paths
        // sit beside them.
        EXPECT_TRUE(q.codes.empty() && q.prompt_encoding.empty() && q.lyric_encoding.empty() &&
                    q.source_latents.empty() && q.noise.empty());
    }
}

TEST(Requests, Decode) {
    struct Case {
        const char* line;
        int64_t start_sample;
        bool first_chunk_only;
    };
    // start_sample spans up to the 64-bit maximum, and -4 sets the flag because it is not zero.
    const Case cases[] = {
        {"decode lat.npy out.npy 0 0", 0, false},
        {"decode lat.npy out.npy 9223372036854775807 1\r", INT64_MAX, true},
        {"decode lat.npy out.npy 96000 -4 more", 96000, true},
        {"decode lat.npy out.npy", 0, false},
        {"decode lat.npy out.npy 7", 7, false},
    };
    for (const Case& c : cases) {
        const DitRequestLine r = dit_parse_request_line(c.line);
        ASSERT_EQ(r.kind, DitRequestKind::decode) << c.line;
        EXPECT_EQ(r.decode.latents_path, "lat.npy");
        EXPECT_EQ(r.decode.out_path, "out.npy");
        EXPECT_EQ(r.decode.start_sample, c.start_sample) << c.line;
        EXPECT_EQ(r.decode.first_chunk_only, c.first_chunk_only) << c.line;
    }
}

TEST(RequestsDeathTest, NegativeStartSampleIsRefused) {
    // The value -5 reads as a valid number and fails on its range, hence a different message from
    // a word that is no number.
    EXPECT_EXIT(dit_parse_request_line("decode lat.npy out.npy -5 0\r"), testing::ExitedWithCode(1),
                "^\\[AudioDecoder\\] FATAL: start_sample -5 is negative\n$");
}

// A number word that is not a whole decimal number of its type names itself
// in the request's tagged line, each word on its own.
TEST(RequestsDeathTest, NumberWordsThatDoNotParseWholeAreRefused) {
    // Missing numbers read as 0, but a missing out_path is refused. 18446744073709551616 and
    // 2147483648 each lie one above their type's maximum. A plus sign is refused on the seed,
    // though fade_frames accepts one.
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"dit c p l s o x12 4 8 midpoint", "[DiT] FATAL: seed is not a number: \"x12\"\n"},
        {"dit c p l s o -1 0 8 midpoint", "[DiT] FATAL: seed is not a number: \"-1\"\n"},
        {"dit c p l s o +1 0 8 midpoint", "[DiT] FATAL: seed is not a number: \"+1\"\n"},
        {"dit c p l s", "[DiT] FATAL: missing out_path: the request names no file to write\n"},
        {"decode lat.npy", "[AudioDecoder] FATAL: missing out_path: the request names no file to write\n"},
        {"dit c p l s o 18446744073709551616 0 8", "[DiT] FATAL: seed is not a number: \"18446744073709551616\"\n"},
        {"dit c p l s o 1 12abc 8", "[DiT] FATAL: fade_frames is not a number: \"12abc\"\n"},
        {"dit c p l s o 1 0x10 8", "[DiT] FATAL: fade_frames is not a number: \"0x10\"\n"},
        {"dit c p l s o 1 0 2147483648 euler", "[DiT] FATAL: steps is not a number: \"2147483648\"\n"},
        {"dit c p l s o 1 0 8x midpoint 1", "[DiT] FATAL: steps is not a number: \"8x\"\n"},
        {"dit c p l s o 1 0 8 euler 1.5", "[DiT] FATAL: pad_even is not a number: \"1.5\"\n"},
        {"decode lat.npy out.npy 9223372036854775808 0",
         "[AudioDecoder] FATAL: start_sample is not a number: \"9223372036854775808\"\n"},
        {"decode lat.npy out.npy 96k 0", "[AudioDecoder] FATAL: start_sample is not a number: \"96k\"\n"},
        {"decode lat.npy out.npy 0 x\r", "[AudioDecoder] FATAL: first_chunk_only is not a number: \"x\"\n"},
    };
    for (const auto& c : cases) {
        std::string pattern = "^";
        for (const char* p = c.message; *p; ++p) {
            // The message is matched as a regular expression, so its special characters are
            // escaped: 1.5 becomes 1\.5. The anchors at both ends rule out extra output.
            if (strchr("[]\\.+", *p)) pattern += '\\';
            pattern += *p;
        }
        EXPECT_EXIT(dit_parse_request_line(c.line), testing::ExitedWithCode(1), pattern + "$") << c.line;
    }
}

TEST(Replies, Lines) {
    EXPECT_EQ(dit_format_condition_reply(0.5, true, false), "ok 0.500000 1 0\n");
    EXPECT_EQ(dit_format_condition_reply(12.0000004, false, true), "ok 12.000000 0 1\n");
    // The second number is the frame count after padding: 7 becomes 8 when padding is on, while 8
    // is already even and stays.
    EXPECT_EQ(dit_format_dit_reply(7, true, 0.25, 1.5, false), "ok 7 8 0.250000 1.500000 0\n");
    EXPECT_EQ(dit_format_dit_reply(7, false, 0.0, 2.0, true), "ok 7 7 0.000000 2.000000 1\n");
    EXPECT_EQ(dit_format_dit_reply(8, true, 1e-7, 3.25, true), "ok 8 8 0.000000 3.250000 1\n");
    EXPECT_EQ(dit_format_decode_reply(0, 0.001), "ok 0 0.001000\n");
    // 5000000000 does not fit in 32 bits, so the count has to stay 64-bit all the way to the text.
    EXPECT_EQ(dit_format_decode_reply(5000000000LL, 1.0), "ok 5000000000 1.000000\n");
    EXPECT_EQ(dit_padded_frames(0, true), 0);
    EXPECT_EQ(dit_padded_frames(1, true), 2);
    EXPECT_EQ(dit_padded_frames(1, false), 1);
}

TEST(Replies, TimerCountsElapsedSeconds) {
    const DitTimer timer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double s = timer.seconds();
    // Timing starts at construction. The lower bound leaves 1 ms of slack under the 20 ms sleep,
    // and the wide upper bound tolerates a busy machine.
    EXPECT_GE(s, 0.019);
    EXPECT_LT(s, 60.0);
}

}  // namespace

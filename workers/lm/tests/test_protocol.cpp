// The worker's command line, request parsing with its refusals, and reply lines.
#include "protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "readme_options.h"

namespace {

// The list is taken by value, so putting the program name in front changes only this copy. The
// name fills the argv[0] place, which lets each test list just the options; parse({}) is therefore
// a command line with no options at all.
lm_worker_options parse(std::vector<const char*> words) {
    words.insert(words.begin(), "velotune-lm");
    return lm_parse_options(static_cast<int>(words.size()), words.data());
}

TEST(LmProtocol, Options) {
    lm_worker_options o = parse({});
    EXPECT_EQ(o.n_ctx, 24576);
    EXPECT_EQ(o.n_gpu_layers, 999);
    EXPECT_EQ(o.n_threads, -1);
    EXPECT_EQ(o.expect_ortho_eps, -1.0f);
    EXPECT_FALSE(o.vocab_only);

    // One call mixes several cases: "stray" belongs to no option and is passed over, " -12x" is
    // read past its leading blank up to the x, and "abc" gives 0 rather than leaving the default
    // of -1. "--lora" comes last, so no word is left to be its value.
    o = parse({"--model", "a.okto", "stray", "--context", " -12x", "--model", "b.okto", "--threads", "abc",
               "--vocab-only", "--gpu-layers", "+7", "--lora"});
    EXPECT_EQ(o.model_path, "b.okto");  // the last one wins
    EXPECT_EQ(o.n_ctx, -12);            // a decimal prefix
    EXPECT_EQ(o.n_threads, 0);          // no digits
    EXPECT_EQ(o.n_gpu_layers, 7);
    EXPECT_TRUE(o.vocab_only);
    EXPECT_EQ(o.lora_path, "");  // a value option in last place is ignored

    // A float value may also carry trailing text, but here failure is recorded in a separate flag:
    // "none" has no digits and 1e999 overflows, and both set it. Exact comparison is sound because
    // 0.25 is representable in binary.
    o = parse({"--expect-ortho-eps", "0.25junk"});
    EXPECT_EQ(o.expect_ortho_eps, 0.25f);
    EXPECT_FALSE(o.expect_ortho_eps_bad);
    o = parse({"--expect-ortho-eps", "none"});
    EXPECT_TRUE(o.expect_ortho_eps_bad);
    o = parse({"--expect-ortho-eps", "1e999"});
    EXPECT_TRUE(o.expect_ortho_eps_bad);
    // Both results fit four threads per unit of the count, with a count of 0 taken as 1: 15 gives
    // 60 and 0 gives 4.
    EXPECT_EQ(lm_max_thread_count(15), 60);
    EXPECT_EQ(lm_max_thread_count(0), 4);  // the count is unknown
    o = parse({"--Model", "x", "--drafter", "d.okto"});
    EXPECT_EQ(o.model_path, "");  // option words are case-sensitive
    EXPECT_EQ(o.drafter_path, "d.okto");
}

// The README's list of the worker's options is the parser's table: every
// option, its value word and its default, and the usage line names them all.
TEST(LmProtocol, ReadmeListsEveryOptionWithItsDefault) {
    const readme_options::listing listed =
        readme_options::read(VELOTUNE_SOURCE_DIR "/README.md", "## The language-model worker");
    // Stops the test here, since every later comparison would fail against an empty listing and
    // hide the real cause.
    ASSERT_TRUE(listed.found) << "no option table in the README's language-model worker section";
    const lm_worker_options defaults;
    std::vector<std::string> words;
    for (const lm_option& option : lm_option_table()) words.push_back(option.word);
    std::vector<std::string> listed_words;
    for (const readme_options::row& r : listed.rows) listed_words.push_back(r.word);
    // Vector equality covers order and number as well as spelling, so adding or moving an option
    // in the table means changing both the README's rows and its usage line in the same order.
    EXPECT_EQ(listed_words, words);
    EXPECT_EQ(listed.usage_words, words);
    for (const lm_option& option : lm_option_table()) {
        for (const readme_options::row& r : listed.rows) {
            // Rows are paired by word rather than by position. A word found on one side only is
            // skipped here, because the comparison of the whole lists above already reports it.
            if (r.word != option.word) continue;
            // A null value_name marks an option that takes no value, and its README row must then
            // have an empty value name.
            EXPECT_EQ(r.value_name, option.value_name ? option.value_name : "") << r.word;
            EXPECT_EQ(r.default_text, option.show(defaults)) << r.word;
        }
    }
}

// Each entry of the table sets the field it shows.
TEST(LmProtocol, OptionTableSetsWhatItShows) {
    for (const lm_option& option : lm_option_table()) {
        // The value 7 differs from the numeric defaults (24576, 999, -1), so an entry that writes
        // one field and shows another is caught. It must also come back as plain "7" from float
        // and path options; a flag shows "on".
        const lm_worker_options o = option.value_name ? parse({option.word, "7"}) : parse({option.word});
        EXPECT_EQ(option.show(o), option.value_name ? "7" : "on") << option.word;
    }
}

// Leading blanks and tabs are skipped and the first word must match whole and in lower case. A
// carriage return ends the word, so "sample\r" is recognised while "samples" is not.
TEST(LmProtocol, RequestKinds) {
    EXPECT_EQ(lm_request_kind_of("tokenize 3"), lm_request_kind::tokenize);
    EXPECT_EQ(lm_request_kind_of(" \tdetokenize 0"), lm_request_kind::detokenize);
    EXPECT_EQ(lm_request_kind_of("sample\r"), lm_request_kind::sample);
    EXPECT_EQ(lm_request_kind_of(""), lm_request_kind::none);
    EXPECT_EQ(lm_request_kind_of("Sample 1"), lm_request_kind::none);
    EXPECT_EQ(lm_request_kind_of("samples"), lm_request_kind::none);
}

TEST(LmProtocol, SampleLine) {
    // The seed is 2^64 - 1, which fits only an unsigned 64-bit parse. The pause path is quoted
    // because it holds a space, and its inner quotes are backslash-escaped. The 2 before the last
    // two numbers is the count of stop ids, and the trailing carriage return must not spoil the
    // final 30.
    const lm_worker_sample_request q = lm_parse_sample_line(
        "sample 18446744073709551615 12 0.8 40 0.95 1.1 64 -5 10 20 -1 -1 \"/tmp/a \\\"b\\\"\" - 4 2 7 30\r", 100);
    EXPECT_EQ(q.seed, 18446744073709551615ull);
    EXPECT_EQ(q.n_predict, 12);
    // Equality with the double literals 0.8, 0.95 and 1.1 holds only while these values are kept
    // as doubles; rounding through float would change them.
    EXPECT_EQ(q.temperature, 0.8);
    EXPECT_EQ(q.top_k, 40);
    EXPECT_EQ(q.top_p, 0.95);
    EXPECT_EQ(q.penalty_base, 1.1);
    EXPECT_EQ(q.penalty_last_n, 64);
    EXPECT_EQ(q.history_n, 0);  // negative counts as 0
    EXPECT_EQ(q.allow_lo, 10);
    EXPECT_EQ(q.allow_hi, 20);
    EXPECT_EQ(q.pause_path, "/tmp/a \"b\"");
    EXPECT_EQ(q.halt_path, "-");
    EXPECT_EQ(q.draft_max, 4);
    EXPECT_EQ(q.stop_ids, (std::vector<int32_t>{7, 30}));
    // Hexadecimal floats are accepted: 0x1p-3 is 1/8, or 0.125. The temperature 1e-400 underflows
    // and is still accepted, unlike an overflowing value.
    EXPECT_EQ(lm_parse_sample_line("sample 1 1 1e-400 0 0x1p-3 -2.5 0 0 -1 -1 -1 -1 - - 0 0", 10).top_p, 0.125);
}

TEST(LmProtocol, MalformedRequestsAreRefused) {
    const char* const good = "sample 1 2 1 0 1 1 0 0 -1 -1 -1 -1 - - 0 0";
    // The refused rows are mostly small changes to this line. If it were refused itself, they
    // could fail for an unrelated reason, so the test ends here in that case.
    ASSERT_NO_THROW(lm_parse_sample_line(good, 10));
    struct row {
        const char* line;
        const char* says;
    };
    // The vocabulary has 10 tokens, so valid ids are 0 to 9 and stop id 10 is the first one
    // refused. Each row's second string need only occur somewhere in the message. An id count of
    // 99999999 is refused for its size, not for the ids that fail to follow it.
    const row sample_rows[] = {
        {"sample 1 2 1 0 1 1 0 0 -1 -1 -1 -1 - - 0", "missing id count"},
        {"sample", "missing seed"},
        {"sample x 2 1 0 1 1 0 0 -1 -1 -1 -1 - - 0 0", "seed is not a number"},
        {"sample -1 2 1 0 1 1 0 0 -1 -1 -1 -1 - - 0 0", "seed is not a number"},
        {"sample 1 2.5 1 0 1 1 0 0 -1 -1 -1 -1 - - 0 0", "n_predict is not a number"},
        {"sample 1 99999999999 1 0 1 1 0 0 -1 -1 -1 -1 - - 0 0", "n_predict is not a number"},
        {"sample 1 2 warm 0 1 1 0 0 -1 -1 -1 -1 - - 0 0", "temperature is not a number"},
        {"sample 1 2 1 0 1 1 0 0 -1 -1 -1 -1 \"open - 0 0", "unterminated quoted pause path"},
        {"sample 1 2 1 0 1 1 0 0 -1 -1 -1 -1 - - 0 1 10", "stop id 10 is outside"},
        {"sample 1 2 1 0 1 1 0 0 -1 -1 -1 -1 - - 0 2 3", "missing stop id"},
        {"sample 1 2 1 0 1 1 0 0 5 10 -1 -1 - - 0 0", "allow range 5..10 would offer token 10, outside the vocabulary"},
        {"sample 1 2 1 0 1 1 0 0 12 10 -1 -1 - - 0 0", "allow range 12..10 holds no token and no stop id is given"},
        {"sample 1 2 1 0 1 1 0 0 5 4 -1 -1 - - 0 0", "allow range 5..4 holds no token"},
        {"sample 1 2 1 0 1 1 0 0 -1 -1 11 12 - - 0 0", "deny range 11..12 would offer token 10, outside"},
        {"sample 1 2 1 0 1 1 0 0 -1 -1 0 9 - - 0 0", "leaves no token"},
        {"sample 1 2 1 0 1 1 0 0 -1 -1 0 2147483647 - - 0 0", "leaves no token"},
        {"sample 1 2 1 0 1 1 0 0 -1 -1 -1 -1 - - 0 99999999", "above the limit"},
        {"sample 1 2 nan 0 1 1 0 0 -1 -1 -1 -1 - - 0 0", "temperature is not finite: \"nan\""},
        {"sample 1 2 1 0 -inf 1 0 0 -1 -1 -1 -1 - - 0 0", "top_p is not finite: \"-inf\""},
        {"sample 1 2 1 0 1 1e400 0 0 -1 -1 -1 -1 - - 0 0", "penalty_base is not finite: \"1e400\""},
    };
    // What the sampler serves: an inverted allow range with a stop id, deny
    // ranges past the vocabulary or inverted (whatever their ends: they deny
    // nothing); the allow range overrides the deny range.
    for (const char* served : {"sample 1 2 1 0 1 1 0 0 10 9 -1 -1 - - 0 1 5",
                               "sample 1 2 1 0 1 1 0 0 7000 -3 -1 -1 - - 0 1 5",
                               "sample 1 2 1 0 1 1 0 0 -1 -1 3 12 - - 0 0",
                               "sample 1 2 1 0 1 1 0 0 -1 -1 7 2 - - 0 0",
                               "sample 1 2 1 0 1 1 0 0 -1 -1 10 9 - - 0 0",
                               "sample 1 2 1 0 1 1 0 0 -1 -1 4 -1 - - 0 0",
                               "sample 1 2 1 0 1 1 0 0 -1 -1 3 -2 - - 0 0",
                               "sample 1 2 1 0 1 1 0 0 -1 -1 400 300 - - 0 0",
                               "sample 1 2 1 0 1 1 0 0 2 3 0 9 - - 0 0",
                               "sample 1 1 1e-400 0 1 1 0 0 -1 -1 -1 -1 - - 0 0"}) {
        // A deny range of 3..12 still leaves tokens 0 to 2, so it is served, whereas 11..12 is
        // refused because token 10 would be offered. An allow range of 2..3 is served even though
        // the deny range 0..9 alone would leave nothing.
        EXPECT_NO_THROW(lm_parse_sample_line(served, 10)) << served;
    }
    // The penalty's window, judged once the prompt's length is known: at most
    // penalty_last_n, history_n held to the prompt plus n_predict.
    struct penalty_row {
        const char* line;
        size_t n_prompt;
        const char* says;  // null: served
    };
    // The window is min(penalty_last_n, min(history_n, n_prompt) + n_predict), with a negative
    // history_n as 0 and an n_predict of -1 leaving only penalty_last_n as the bound. For example,
    // history_n 1000 on a prompt of 32 with n_predict 64 gives 96. At base 0.5 that scales a logit
    // of 2^32 by 2^96 to 2^128, just past the float range, while a window of 95 stays finite at
    // 2^127.
    const penalty_row penalty_rows[] = {
        {"sample 1 2 1 0 1 0 5 0 -1 -1 -1 -1 - - 0 0", 9, "penalty_base 0 over a window of up to 2 tokens"},
        {"sample 1 -1 1 0 1 0.5 96 0 -1 -1 -1 -1 - - 0 0", 1, "penalty_base 0.5 over a window of up to 96 tokens"},
        {"sample 1 100 1 0 1 0.5 200 100 -1 -1 -1 -1 - - 0 0", 100, "penalty_base 0.5 over a window of up to 200 tokens"},
        {"sample 1 2 1 0 1 -1e-20 3 20 -1 -1 -1 -1 - - 0 0", 30, "penalty_base -1e-20 over a window of up to 3 tokens"},
        {"sample 1 2 1 0 1 -1e20 5 20 -1 -1 -1 -1 - - 0 0", 30, "penalty_base -1e20 over a window of up to 5 tokens"},
        // A history_n past the prompt is the whole prompt: 5 + 64 tokens, as with history_n 5.
        {"sample 1 64 1 0 1 0.5 200 1000 -1 -1 -1 -1 - - 0 0", 5, nullptr},
        {"sample 1 64 1 0 1 0.5 200 5 -1 -1 -1 -1 - - 0 0", 5, nullptr},
        {"sample 1 64 1 0 1 0.5 200 1000 -1 -1 -1 -1 - - 0 0", 32, "penalty_base 0.5 over a window of up to 96 tokens"},
        {"sample 1 31 1 0 1 0.5 200 1000 -1 -1 -1 -1 - - 0 0", 64, nullptr},
        {"sample 1 31 1 0 1 0.5 200 1000 -1 -1 -1 -1 - - 0 0", 65, "penalty_base 0.5 over a window of up to 96 tokens"},
        {"sample 1 90 1 0 1 0.5 200 100 -1 -1 -1 -1 - - 0 0", 5, nullptr},
        {"sample 1 90 1 0 1 0.5 200 100 -1 -1 -1 -1 - - 0 0", 6, "penalty_base 0.5 over a window of up to 96 tokens"},
        // Nothing sampled, nothing penalised.
        {"sample 1 0 1 0 1 0 5 1000 -1 -1 -1 -1 - - 0 0", 5, nullptr},
        {"sample 1 0 1 0 1 0 5 0 -1 -1 -1 -1 - - 0 0", 5, nullptr},
        // Penalties whose strongest power keeps logits up to 2^32 finite.
        {"sample 1 2 1 0 1 0 0 0 -1 -1 -1 -1 - - 0 0", 9, nullptr},
        {"sample 1 -1 1 0 1 0.5 95 0 -1 -1 -1 -1 - - 0 0", 9, nullptr},
        {"sample 1 90 1 0 1 0.5 200 -5 -1 -1 -1 -1 - - 0 0", 9, nullptr},
        {"sample 1 2 1 0 1 -1e-20 1 20 -1 -1 -1 -1 - - 0 0", 30, nullptr},
        {"sample 1 2 1 0 1 -1e20 1 20 -1 -1 -1 -1 - - 0 0", 30, nullptr},
        {"sample 1 -1 1 0 1 1e300 2147483647 0 -1 -1 -1 -1 - - 0 0", 9, nullptr},
    };
    for (const penalty_row& r : penalty_rows) {
        SCOPED_TRACE(std::string(r.line) + " on a prompt of " + std::to_string(r.n_prompt));
        // Parsing stands outside the try block because it must accept each of these lines, even
        // with a base of 0: the penalty can be judged only once the prompt length is known.
        const lm_worker_sample_request q = lm_parse_sample_line(r.line, 10);
        if (r.says == nullptr) {
            EXPECT_NO_THROW(lm_check_sample_penalty(q, r.n_prompt));
            // Skips the message check, which would otherwise search for a null string.
            continue;
        }
        try {
            lm_check_sample_penalty(q, r.n_prompt);
            // Reached only if nothing was thrown. It records the failure without leaving the loop,
            // so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const lm_request_error& e) {
            EXPECT_NE(e.message.find(r.says), std::string::npos) << e.message;
        }
    }
    for (const row& r : sample_rows) {
        try {
            lm_parse_sample_line(r.line, 10);
            ADD_FAILURE() << "accepted: " << r.line;
        } catch (const lm_request_error& e) {
            EXPECT_NE(e.message.find(r.says), std::string::npos) << r.line << " -> " << e.message;
        }
    }
    // A prompt line is a first word, an id count and that many ids. A count of 0 is refused here,
    // though a detokenize line accepts it and yields an empty list.
    const row other_rows[] = {
        {"P 0", "empty prompt"},
        {"P 2 1", "missing prompt token"},
        {"P 1 -1", "prompt token -1 is outside"},
        {"", "missing prompt line's first word"},
        {"P", "missing id count"},
    };
    for (const row& r : other_rows) {
        try {
            lm_parse_prompt_line(r.line, 10);
            ADD_FAILURE() << "accepted: " << r.line;
        } catch (const lm_request_error& e) {
            EXPECT_NE(e.message.find(r.says), std::string::npos) << r.line << " -> " << e.message;
        }
    }
    EXPECT_EQ(lm_parse_prompt_line("P 3 1 2 9", 10), (std::vector<int32_t>{1, 2, 9}));
    EXPECT_EQ(lm_parse_detokenize_line("detokenize 0", 10), std::vector<int32_t>{});
    EXPECT_EQ(lm_parse_detokenize_line("detokenize 2 0 9", 10), (std::vector<int32_t>{0, 9}));
    EXPECT_THROW(lm_parse_detokenize_line("detokenize 1 10", 10), lm_request_error);
    EXPECT_THROW(lm_parse_detokenize_line("detokenize", 10), lm_request_error);
    EXPECT_THROW(lm_parse_detokenize_line("detokenize 20000000", 10), lm_request_error);
    EXPECT_EQ(lm_parse_tokenize_line("tokenize 0"), 0u);
    // The limit is inclusive: 4194304, which is 2^22, passes and one more is refused.
    EXPECT_EQ(lm_parse_tokenize_line("tokenize 4194304"), 4194304u);
    EXPECT_THROW(lm_parse_tokenize_line("tokenize 4194305"), lm_request_error);
    EXPECT_THROW(lm_parse_tokenize_line("tokenize ten"), lm_request_error);
    EXPECT_THROW(lm_parse_tokenize_line("tokenize"), lm_request_error);
}

TEST(LmProtocol, ReplyLines) {
    const int32_t ids[] = {15, 27};
    EXPECT_EQ(lm_format_ids_reply(2, ids), "ids 2 15 27\n");
    // A negative count is written alone, with no ids after it, so a null pointer is acceptable
    // here.
    EXPECT_EQ(lm_format_ids_reply(-9, nullptr), "ids -9\n");
    // The number is the byte length, and a newline follows the bytes. The text may itself hold
    // newlines and NULs, so a reader must go by the length, not by line ends. Both strings are
    // built with explicit sizes because a plain literal would stop at the NUL.
    EXPECT_EQ(lm_format_text_reply(std::string("a\n\0b", 4)), std::string("text 4\na\n\0b\n", 12));
    EXPECT_EQ(lm_format_text_reply(""), "text 0\n\n");
    EXPECT_EQ(lm_format_tok_line(318, "hi", 2), "tok 318 6869\n");
    // Bytes are written as two lower-case hex digits each and treated as unsigned, so 0xff gives
    // ff without sign extension and a NUL gives 00. A negative length, as in the next check,
    // writes no digits but keeps the space after the id.
    EXPECT_EQ(lm_format_tok_line(5, "\xff\x00", 2), "tok 5 ff00\n");
    EXPECT_EQ(lm_format_tok_line(5, "", -3), "tok 5 \n");
    // Only the last word of the description is sent, so "F32" stands for the whole phrase, and a
    // description without blanks is sent as it is. Each true flag adds its word at the end.
    EXPECT_EQ(lm_format_ready_line(64, "qwen35 0.8B F32", true, true), "ready 64 F32 lora-loaded loop-checked\n");
    EXPECT_EQ(lm_format_ready_line(64, "whole", false, false), "ready 64 whole\n");
}

TEST(LmProtocol, ReadLine) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("one\r\n\nlast", f);
    // A stream must be repositioned between writing and reading, and this also takes it back to
    // the first byte.
    rewind(f);
    std::string line;
    ASSERT_TRUE(lm_read_line(f, line));
    // Only the newline is stripped. The carriage return stays in the line, which is why the
    // request parsers have to tolerate one at the end.
    EXPECT_EQ(line, "one\r");
    ASSERT_TRUE(lm_read_line(f, line));
    // An empty line is a successful read, so callers must take the end of input from the return
    // value and not from an empty string. A last line without a newline is also delivered before
    // the read that returns false.
    EXPECT_EQ(line, "");
    ASSERT_TRUE(lm_read_line(f, line));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(lm_read_line(f, line));
    fclose(f);
}

}  // namespace

// String helpers, the metadata-override parser, sampler names and the small
// helpers of the parameter record and the environment.
#include "common-init.h"
#include "common-string.h"
#include "common_test_util.h"
#include "sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

using commontest::env_guard;
using commontest::log_capture;

namespace {

using pieces = std::vector<std::string>;

// Runs the string helpers, the override parser, the sampler lookups and the parameter and
// environment helpers on fixed inputs and compares the results. Most tests loop over a table of
// cases, so a new case is a new row. Helpers that work in place get a copy of the input first.
// Where a helper refuses or skips input it logs instead of throwing, so a log capture is opened
// before the call and searched afterwards. The environment tests set variables through guards held
// in a block of their own, and no test here loads a model.
TEST(CommonString, SplitJoinStripRepeat) {
    struct split_case {
        std::string text, delim;
        pieces by_char, by_string;
    };
    // Pieces are one more than delimiters, and empty ones are kept: "a,,b" has two commas and
    // gives three pieces, while an empty text gives one empty piece. Each delimiter is a single
    // character, because the by_char check uses only the first.
    const split_case cases[] = {
        {"a,,b", ",", {"a", "", "b"}, {"a", "", "b"}},
        {",", ",", {"", ""}, {"", ""}},
        {"", ",", {""}, {""}},
        {"abc", ",", {"abc"}, {"abc"}},
        {",a,", ",", {"", "a", ""}, {"", "a", ""}},
    };
    for (const split_case& c : cases) {
        EXPECT_EQ(string_split_by_char(c.text, c.delim[0]), c.by_char) << c.text;
        EXPECT_EQ(string_split_by_string(c.text, c.delim), c.by_string) << c.text;
    }
    EXPECT_EQ(string_split_by_string("a--b--c", "--"), (pieces{"a", "b", "c"}));
    // Two delimiters back to back, so three empty pieces.
    EXPECT_EQ(string_split_by_string("----", "--"), (pieces{"", "", ""}));
    // The search takes the leftmost match, so the third dash stays with the second piece.
    EXPECT_EQ(string_split_by_string("a---b", "--"), (pieces{"a", "-b"}));
    EXPECT_EQ(string_split_by_string("abc", ""), (pieces{"abc"}));  // must not loop

    EXPECT_EQ(string_join({}, ", "), "");
    EXPECT_EQ(string_join({"x"}, ", "), "x");
    // An empty piece still gets its separators, so joining undoes a split.
    EXPECT_EQ(string_join({"x", "", "y"}, ", "), "x, , y");

    EXPECT_EQ(string_strip("   "), "");
    EXPECT_EQ(string_strip("\tx\n"), "x");
    // Vertical tab and form feed count as space too, but only at the ends; the blank between a and
    // b stays.
    EXPECT_EQ(string_strip(" \v\f\r a b \r\n"), "a b");
    EXPECT_EQ(string_strip(""), "");

    EXPECT_EQ(string_repeat("ab", 0), "");
    EXPECT_EQ(string_repeat("ab", 3), "ababab");
    EXPECT_EQ(string_repeat("", 5), "");
}

TEST(CommonString, FormatAndReplace) {
    EXPECT_EQ(string_format("%s", ""), "");
    EXPECT_EQ(string_format("%d-%s-%.2f", 7, "x", 1.5), "7-x-1.50");
    // The result is 5002 characters long, so the formatter has to size its output from the text
    // and not from a fixed small buffer.
    const std::string long_text(5000, 'q');
    EXPECT_EQ(string_format("<%s>", long_text.c_str()), "<" + long_text + ">");

    struct replace_case {
        std::string text, search, replace, want;
    };
    // An empty search string leaves the text alone, since it would match at every position. In
    // "banana" each of the three a's doubles once, giving b-aa-n-aa-n-aa.
    const replace_case cases[] = {
        {"abc", "", "x", "abc"},
        {"abab", "ab", "ab", "abab"},
        {"banana", "a", "aa", "baanaanaa"},  // inserted text is not searched again
        {"aaaa", "aa", "b", "bb"},          // no overlaps
        {"xyz", "q", "r", "xyz"},
        {"a.b.c", ".", "", "abc"},
    };
    for (const replace_case& c : cases) {
        std::string t = c.text;
        string_replace_all(t, c.search, c.replace);
        EXPECT_EQ(t, c.want) << c.text << " / " << c.search;
    }
}

TEST(CommonString, ProcessEscapes) {
    struct esc_case {
        std::string in, out;
    };
    // The inputs hold real backslashes, doubled for C++. \x takes exactly two characters, so \x41B
    // becomes A followed by a plain B. In \x-1 those two are "-1", read as minus one and stored as
    // the byte 0xff.
    const esc_case cases[] = {
        {"a\\nb\\rc\\td", "a\nb\rc\td"},
        {"\\'\\\"\\\\", "'\"\\"},
        {"\\q", "\\q"},           // unknown escapes stay
        {"end\\", "end\\"},       // a lone final backslash stays
        {"\\x41", "A"},
        {"\\x41B", "AB"},
        {"\\x4", "\\x4"},         // too short
        {"\\x4g", "\\x4g"},       // not both characters hexadecimal
        {"\\x-1", "\xff"},        // the base-16 reader takes a sign
        {"\\x", "\\x"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const esc_case& c : cases) {
        std::string t = c.in;
        string_process_escapes(t);
        EXPECT_EQ(t, c.out) << c.in;
    }
}

TEST(CommonString, RegexEscape) {
    EXPECT_EQ(regex_escape("a.b"), "a\\.b");
    EXPECT_EQ(regex_escape("plain text"), "plain text");
    // Each of these metacharacters gets one backslash in front, the backslash itself included,
    // while the space in the case above stays bare.
    EXPECT_EQ(regex_escape(".^$|()*+?[]{}\\"), "\\.\\^\\$\\|\\(\\)\\*\\+\\?\\[\\]\\{\\}\\\\");
}

TEST(CommonKvOverride, ParsesTypedValues) {
    std::vector<murel_metadata_override> list;
    // The number may follow blanks and ends at the first character that does not fit, so " -42xyz"
    // reads as -42.
    ASSERT_TRUE(string_parse_kv_override("a.int=int: -42xyz", list));
    // A value without digits is accepted and reads as 0; it is no refusal.
    ASSERT_TRUE(string_parse_kv_override("b=int:nodigits", list));
    ASSERT_TRUE(string_parse_kv_override("c=float:2.5e1", list));
    ASSERT_TRUE(string_parse_kv_override("d=float:", list));
    ASSERT_TRUE(string_parse_kv_override("e=bool:true", list));
    ASSERT_TRUE(string_parse_kv_override("f=bool:false", list));
    // Only the first equals sign separates key and value, so the value here is "a=b".
    ASSERT_TRUE(string_parse_kv_override("k=str:a=b", list));
    ASSERT_TRUE(string_parse_kv_override("=str:", list));
    // The value is past 2147483647, the largest 32-bit integer, and is clamped there although
    // val_i64 is wider.
    ASSERT_TRUE(string_parse_kv_override("big=int:99999999999", list));
    // Entries are appended in call order, so the index of each check below is the position of its
    // line above. The size is asserted first because a missing entry would shift or overrun the
    // indexing.
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list[0].kind, MUREL_KV_OVERRIDE_TYPE_INT);
    EXPECT_STREQ(list[0].key, "a.int");
    EXPECT_EQ(list[0].val_i64, -42);
    EXPECT_EQ(list[1].val_i64, 0);
    EXPECT_EQ(list[2].kind, MUREL_KV_OVERRIDE_TYPE_FLOAT);
    EXPECT_DOUBLE_EQ(list[2].val_f64, 25.0);
    EXPECT_DOUBLE_EQ(list[3].val_f64, 0.0);
    EXPECT_EQ(list[4].kind, MUREL_KV_OVERRIDE_TYPE_BOOL);
    EXPECT_TRUE(list[4].val_bool);
    EXPECT_FALSE(list[5].val_bool);
    EXPECT_EQ(list[6].kind, MUREL_KV_OVERRIDE_TYPE_STR);
    EXPECT_STREQ(list[6].key, "k");
    EXPECT_STREQ(list[6].val_str, "a=b");
    EXPECT_STREQ(list[7].key, "");
    EXPECT_STREQ(list[7].val_str, "");
    EXPECT_EQ(list[8].val_i64, INT32_MAX);  // a 32-bit reading saturates
}

TEST(CommonKvOverride, LengthLimits) {
    std::vector<murel_metadata_override> list;
    // The limit is 127 characters for key and value alike: 127 passes whole and 128 is refused,
    // never cut.
    const std::string key127(127, 'k'), key128(128, 'k');
    EXPECT_TRUE(string_parse_kv_override((key127 + "=int:1").c_str(), list));
    EXPECT_EQ(strlen(list.back().key), 127u);
    const std::string v127(127, 'v');
    EXPECT_TRUE(string_parse_kv_override(("s=str:" + v127).c_str(), list));
    EXPECT_EQ(std::string(list.back().val_str), v127);
    EXPECT_EQ(list.size(), 2u);

    log_capture log(1);
    // A key that is too long gets the general malformed message, whereas a long value has one of
    // its own. Neither adds an entry, so the list stays at two.
    EXPECT_FALSE(string_parse_kv_override((key128 + "=int:1").c_str(), list));
    EXPECT_TRUE(log.has("malformed KV override"));
    EXPECT_FALSE(string_parse_kv_override(("s=str:" + v127 + "v").c_str(), list));
    EXPECT_TRUE(log.has("value cannot exceed 127 chars"));
    EXPECT_EQ(list.size(), 2u);
}

TEST(CommonKvOverride, RefusalsLogAndLeaveTheListAlone) {
    struct refusal {
        const char* text;
        const char* message;
    };
    // Booleans must be exactly "true" or "false" in lower case with nothing after them, stricter
    // than integers, where trailing text is ignored. Type names are case-sensitive too, and "k=1"
    // fails because it names no type.
    const refusal cases[] = {
        {"novalue", "malformed KV override 'novalue'"},
        {"k=bool:True", "invalid boolean value for KV override 'k=bool:True'"},
        {"k=bool:1", "invalid boolean value for KV override"},
        {"k=bool:truex", "invalid boolean value for KV override"},
        {"k=Int:1", "invalid type for KV override 'k=Int:1'"},
        {"k=1", "invalid type for KV override"},
    };
    for (const refusal& c : cases) {
        log_capture log(1);
        // A fresh list for each row, so that empty() proves this very call added nothing.
        std::vector<murel_metadata_override> list;
        EXPECT_FALSE(string_parse_kv_override(c.text, list)) << c.text;
        EXPECT_TRUE(list.empty());
        const std::string text = log.text();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        // function name in the prefix, cut to 12 characters, and again in the message
        EXPECT_NE(text.find("cmn  string_parse: string_parse_kv_override: "), std::string::npos) << text;
    }
}

TEST(CommonSamplerNames, LettersNamesAndAliases) {
    // The result keeps the order of the letters: k is type 2 and t is type 7.
    EXPECT_EQ(common_sampler_types_from_chars("kt"), (std::vector<int32_t>{2, 7}));
    // Names match without regard to case, and aliases map to the same number as the main name, so
    // "nucleus" gives 3.
    EXPECT_EQ(common_sampler_types_from_names({"Top-K", "nucleus", "TEMP", "topnsigma", "typ_p", "adaptive-p"}),
              (std::vector<int32_t>{2, 3, 7, 11, 6, 12}));
    log_capture log(2);
    // An unknown name is logged and left out while the others keep their order, so three names
    // give two types.
    EXPECT_EQ(common_sampler_types_from_names({"min_p", "bogus", "xtc"}), (std::vector<int32_t>{4, 8}));
    EXPECT_TRUE(log.has("common_sampler_types_from_names: unable to match sampler by name 'bogus'"));
    EXPECT_EQ(common_sampler_types_from_chars("kQe"), (std::vector<int32_t>{2, 10}));
    EXPECT_TRUE(log.has("unable to match sampler by char 'Q'"));
    // Type 5 has no letter, and a question mark stands in for it.
    EXPECT_EQ(common_sampler_type_to_chr(5), '?');
    EXPECT_EQ(common_sampler_type_to_str(11), "top_n_sigma");
}

TEST(CommonParamsHelpers, ModelSourcesAndPaths) {
    common_params_model m;
    EXPECT_TRUE(m.source_is_empty());
    m.url = "http://x/y.okto";
    m.hf_file = "y.okto";
    EXPECT_TRUE(m.source_is_empty());  // url and hf_file name no source
    m.docker_repo = "repo";
    EXPECT_FALSE(m.source_is_empty());

    common_params_speculative sp;
    EXPECT_FALSE(sp.has_draft_model());
    // A repository alone is enough to count as a draft model; no path is needed.
    sp.draft.model.hf_repo = "org/draft";
    EXPECT_TRUE(sp.has_draft_model());

    common_params_model p;
    // With nothing set the list still has one entry, the empty path, so callers must not take a
    // non-empty list as proof of a file.
    EXPECT_EQ(p.paths(), (pieces{""}));
    p.path = "a.okto";
    EXPECT_EQ(p.paths(), (pieces{"a.okto"}));
    // The path and the shards make five names, of which three are distinct; each is listed once.
    p.shards = {"b.okto", "a.okto", "c.okto", "b.okto"};
    EXPECT_EQ(p.paths(), (pieces{"a.okto", "b.okto", "c.okto"}));
}

TEST(CommonParamsHelpers, LearningRateSchedule) {
    common_params_lr lr;
    // 1e-5 over 2.5e-6 is 4, which is two halvings. The negative decay_epochs is replaced by
    // epochs, 2, so the scale is 2 / 2 = 1 halving per epoch.
    lr.lr0 = 1e-5f;
    lr.lr_min = 2.5e-6f;
    lr.epochs = 2;
    lr.decay_epochs = -1.0f;
    common_lr_schedule_init(lr);
    EXPECT_EQ(lr.decay_epochs, 2.0f);
    EXPECT_NEAR(lr.scale_epoch, 1.0f, 1e-6f);  // two halvings over two epochs

    common_params_lr one = lr;
    // A positive decay_epochs is kept, so the same two halvings fall into one epoch and the scale
    // is 2 / 1 = 2. The scale copied from lr is overwritten.
    one.decay_epochs = 1.0f;
    common_lr_schedule_init(one);
    EXPECT_EQ(one.decay_epochs, 1.0f);
    EXPECT_NEAR(one.scale_epoch, 2.0f, 1e-6f);

    // A minimum that is not positive, or that equals or exceeds the starting rate of 1e-5, leaves
    // nothing to decay to, so both fields keep their defaults.
    for (float lr_min : {-1.0f, 0.0f, 1e-5f, 2e-5f}) {  // no decay: unchanged
        common_params_lr none;
        none.lr_min = lr_min;
        common_lr_schedule_init(none);
        EXPECT_EQ(none.decay_epochs, -1.0f);
        EXPECT_EQ(none.scale_epoch, 0.0f);
    }
}

TEST(CommonParamsGroups, ApplicationDefaults) {
    // Everything below is what a default-constructed record holds, so changing a default means
    // changing this test with it.
    const common_params p;
    EXPECT_EQ(p.port, 9931);
    EXPECT_EQ(p.n_ctx_checkpoints, 32);
    EXPECT_EQ(p.cache_ram_mib, 8192);
    // The flag is false although cache_ram_mib already holds 8192, so the size alone does not tell
    // whether it was set.
    EXPECT_FALSE(p.cache_ram_set);
    EXPECT_EQ(p.cors_methods, "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(p.hostnames, (pieces{"127.0.0.1"}));
    EXPECT_EQ(p.reasoning_format, 3);
    EXPECT_EQ(p.embd_sep, "\n");
    EXPECT_EQ(p.chunk_separator, "\n");
    EXPECT_EQ(p.cls_sep, "\t");
    EXPECT_EQ(p.diffusion_steps, 128);
    EXPECT_EQ(p.diffusion_algorithm, 4);
    EXPECT_EQ(p.hellaswag_tasks, 400u);
    EXPECT_EQ(p.video_timestamp_interval, 5000);
    EXPECT_FLOAT_EQ(p.lr.lr0, 1e-5f);
    EXPECT_EQ(p.lr.epochs, 2u);
    EXPECT_FLOAT_EQ(p.val_split, 0.05f);
    EXPECT_EQ(p.embd_normalize, 2);
    EXPECT_TRUE(p.mmproj_use_gpu && p.use_jinja && p.cache_prompt && p.webui && p.compute_ppl);
    EXPECT_EQ(p.cvector_positive_file, "tools/cvector-generator/positive.txt");
}

TEST(CommonRuntimeHelpers, EndpointEnvironmentAndNames) {
    {
        // MODEL_ENDPOINT wins when both are set, and the missing final slash is added.
        env_guard a("MODEL_ENDPOINT", "http://mirror.local/models");
        env_guard b("HF_ENDPOINT", "http://other.local/");
        EXPECT_EQ(common_get_model_endpoint(), "http://mirror.local/models/");
    }
    {
        // An empty variable counts as not set and the next one is used. Its slash is already there
        // and is not doubled.
        env_guard a("MODEL_ENDPOINT", "");
        env_guard b("HF_ENDPOINT", "http://other.local/");
        EXPECT_EQ(common_get_model_endpoint(), "http://other.local/");
    }
    {
        env_guard a("MODEL_ENDPOINT", nullptr);
        env_guard b("HF_ENDPOINT", nullptr);
        // With neither variable only the form of the built-in address is checked, an https prefix
        // and a final slash, so the address itself may change.
        const std::string e = common_get_model_endpoint();
        EXPECT_EQ(e.rfind("https://", 0), 0u);
        EXPECT_EQ(e.back(), '/');
    }
    {
        env_guard a("COMMON_TEST_VAR", nullptr);
        EXPECT_EQ(common_getenv_string("COMMON_TEST_VAR"), "");
    }
    {
        env_guard a("COMMON_TEST_VAR", "v");
        EXPECT_EQ(common_getenv_string("COMMON_TEST_VAR"), "v");
    }

    EXPECT_EQ(common_optimizer_from_name("adamw"), 0);
    EXPECT_EQ(common_optimizer_from_name("AdamW"), 0);
    EXPECT_EQ(common_optimizer_from_name("SGD"), 1);
    // Any name that is neither adamw nor sgd in any case gives 2, as "adam" and the empty string
    // show; there is no error for it.
    EXPECT_EQ(common_optimizer_from_name("adam"), 2);
    EXPECT_EQ(common_optimizer_from_name(""), 2);
}

TEST(CommonRuntimeHelpers, CoresBuildAndSystemText) {
    // Small counts are kept (3 stays 3), larger ones are halved with the remainder dropped (12
    // gives 6, 5 gives 2), and an unknown count of 0 becomes 4.
    EXPECT_EQ(common_cpu_fallback_cores(12), 6);
    EXPECT_EQ(common_cpu_fallback_cores(3), 3);
    EXPECT_EQ(common_cpu_fallback_cores(0), 4);
    EXPECT_EQ(common_cpu_fallback_cores(5), 2);
    // The machine's processors, not the process's set: under a restricted
    // set (taskset, a container) wine's hardware_concurrency counts the set.
#ifdef _WIN32
    const unsigned online = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
#else
    const unsigned online = std::thread::hardware_concurrency();
#endif
    // Physical cores can be fewer than the logical processors but not more, and at least one is
    // always reported.
    const int32_t cores = common_cpu_get_num_physical_cores();
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, int32_t(online));

    const std::string v = common_build_version_string();
    // rfind with position 0 tests only the start of the string, so what follows the prefix is free
    // to vary from build to build.
    EXPECT_EQ(v.rfind("b1-", 0), 0u) << v;
    EXPECT_EQ(common_build_version_string(), common_build_version_string());  // built once

    common_params p;
    p.cpuparams.n_threads = 8;
    const std::string s = common_params_get_system_info(p);
    // The processor count in the text must be the one obtained above, or the prefix does not
    // match.
    const std::string head = "system_info: n_threads = 8 / " + std::to_string(online) + " | ";
    EXPECT_EQ(s.rfind(head, 0), 0u) << s;
    // The batch thread count appears in the text only once it is set; the head checked above goes
    // straight from the 8 to the slash.
    p.cpuparams_batch.n_threads = 3;
    EXPECT_EQ(common_params_get_system_info(p).rfind("system_info: n_threads = 8 (n_threads_batch = 3) / ", 0), 0u);
}

}  // namespace

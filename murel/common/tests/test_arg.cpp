// The option layer: table admission, the environment and command-line passes,
// post-processing, usage and completion output, and the value parsers.
#include "arg.h"
#include "chat_analysis_templates.h"

#include "common-init.h"
#include "common_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

using commontest::env_guard;
using commontest::log_capture;
using commontest::scratch_dir;

namespace {

// A negating variable counts whatever its value, an empty one too; the Windows
// C runtime cannot hold an empty variable (setting one to "" removes it), so
// there the tests set it to "1".
#ifdef _WIN32
const char* const k_negating_value = "1";
#else
const char* const k_negating_value = "";
#endif

// argv from a list of texts; argv[0] is the program name.
struct args {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    // The pointers are taken only after the program name is in front, because inserting moves the
    // strings. Code that changes words later has to rebuild ptrs, as the table-driven tests below
    // do.
    args(std::initializer_list<std::string> w) : words(w) {
        words.insert(words.begin(), "velotune-test");
        for (auto& s : words) ptrs.push_back(&s[0]);
    }
    int argc() { return (int)ptrs.size(); }
    char** argv() { return ptrs.data(); }
};

// Parses and returns the stderr text; ok tells whether the parse succeeded.
std::string parse(common_params& p, std::initializer_list<std::string> words, bool& ok, int32_t ex = 3) {
    args a(words);
    // GoogleTest allows one stderr capture at a time, so a caller must not hold its own capture
    // around this helper or the two built on it.
    testing::internal::CaptureStderr();
    ok = common_params_parse(a.argc(), a.argv(), p, ex);
    return testing::internal::GetCapturedStderr();
}

// The captured stderr becomes the failure message. The flag is returned as well, so a test can
// wrap the call in ASSERT_TRUE and stop before it checks fields of a record that was not filled.
bool parse_ok(common_params& p, std::initializer_list<std::string> words, int32_t ex = 3) {
    bool ok;
    const std::string err = parse(p, words, ok, ex);
    EXPECT_TRUE(ok) << err;
    return ok;
}

// Returns the error text for the caller to search. An unexpected success is recorded as a failure
// here, but the test goes on.
std::string parse_err(common_params& p, std::initializer_list<std::string> words, int32_t ex = 3) {
    bool ok;
    const std::string err = parse(p, words, ok, ex);
    EXPECT_FALSE(ok);
    return err;
}

// Compares whole spellings, dashes included, so a prefix of a name does not match. The pointer
// leads into ctx.options and is good only while that context lives and its list is unchanged; a
// null result means the program's table has no such row.
const common_option* find(const common_option_context& ctx, const std::string& name) {
    for (const auto& o : ctx.options) {
        for (const char* n : o.names) {
            if (name == n) return &o;
        }
    }
    return nullptr;
}

// A GPU device registered once per process, for the device and override parsers.
struct fake_gpu {
    // Both records start zeroed, so a callback that the constructor does not set stays null.
    ovra_backend_device dev = {};
    ovra_backend_reg reg = {};
    // The local static is built on the first call and registered then, once for the process. Its
    // address stays the same, which lets tests compare parsed device pointers with &dev. The
    // device remains registered for the tests that run afterwards.
    static fake_gpu& get() {
        static fake_gpu g;
        return g;
    }

private:
    fake_gpu() {
        dev.iface.get_name = [](ovra_backend_dev_t) { return "TestGPU0"; };
        dev.iface.get_description = [](ovra_backend_dev_t) { return "test device"; };
        dev.iface.get_type = [](ovra_backend_dev_t) { return OVRA_BACKEND_DEVICE_TYPE_GPU; };
        dev.iface.get_buffer_type = [](ovra_backend_dev_t) -> ovra_backend_buffer_type_t { return nullptr; };
        // Reports 3 MiB free of 8 MiB plus 5 bytes. The odd 5 bytes show that the device listing
        // rounds down: DevicesAndOverrides expects "8 MiB, 3 MiB free".
        dev.iface.get_memory = [](ovra_backend_dev_t, size_t* f, size_t* t) {
            *f = size_t(3) << 20;
            *t = (size_t(8) << 20) + 5;
        };
        dev.reg = &reg;
        reg.api_version = OVRA_BACKEND_API_VERSION;
        // The callbacks are plain function pointers, so their lambdas can capture nothing;
        // get_device finds its way back to this object through the context.
        reg.context = this;
        reg.iface.get_name = [](ovra_backend_reg_t) { return "TestReg"; };
        reg.iface.get_device_count = [](ovra_backend_reg_t) { return size_t(1); };
        reg.iface.get_device = [](ovra_backend_reg_t r, size_t) {
            return (ovra_backend_dev_t) & static_cast<fake_gpu*>(r->context)->dev;
        };
        // Registration comes last, when the callbacks and the links between device and registry
        // are all in place.
        ovra_backend_register(&reg);
    }
};

struct Arg : ::testing::Test {
    // Runs once before the first test of this suite. Tests outside the fixture do not get it,
    // which is why DevicesAndOverrides calls murel_backend_init itself.
    static void SetUpTestSuite() { murel_backend_init(); }
    // Keep configuration files of the machine out of every parse.
    env_guard programdata{"PROGRAMDATA", nullptr};
    // GoogleTest builds a new fixture object for each test, so the guards are set up before every
    // test body and released after it.
    env_guard home{"HOME", "/nonexistent-velotune-home"};
    env_guard xdg{"XDG_CONFIG_HOME", nullptr};
    env_guard appdata{"APPDATA", "/nonexistent-velotune-appdata"};
};

}  // namespace

TEST_F(Arg, DrafterArgumentListOfTheWorker) {
    common_params p;
    ASSERT_TRUE(parse_ok(p, {"-m", "target.okto", "-md", "draft.okto", "--spec-type", "draft-dspark", "--spec-draft-n-max",
                             "8", "--no-spec-draft-backend-sampling", "-c", "4096", "-b", "512", "-ngl", "99", "-ngld",
                             "all"}));
    EXPECT_EQ(p.model.path, "target.okto");
    EXPECT_EQ(p.speculative.draft.model.path, "draft.okto");
    // The draft path given with -md is stored in hf_file as well as in path.
    EXPECT_EQ(p.speculative.draft.model.hf_file, "draft.okto");
    // The type list keeps its initial NONE entry in front, and the given type is appended to it.
    EXPECT_EQ(p.speculative.types, (std::vector<int32_t>{COMMON_SPECULATIVE_TYPE_NONE, COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK}));
    EXPECT_EQ(p.speculative.draft.n_max, 8);
    EXPECT_FALSE(p.speculative.draft.backend_sampling);
    EXPECT_EQ(p.n_ctx, 4096);
    EXPECT_EQ(p.n_batch, 512);
    EXPECT_EQ(p.n_gpu_layers, 99);
    // The word "all" is stored as -2. "auto" becomes -1 and a number is stored as it is, as the
    // rows of CommandLineAndEnvironmentAgree show.
    EXPECT_EQ(p.speculative.draft.n_gpu_layers, -2);
    // Thread counts were filled in after the parse; the tensor list ends in its marker.
    EXPECT_GT(p.cpuparams.n_threads, 0);
    // No batch thread count was given, so the batch settings take the number chosen for the main
    // ones.
    EXPECT_EQ(p.cpuparams_batch.n_threads, p.cpuparams.n_threads);
    ASSERT_EQ(p.tensor_buft_overrides.size(), murel_max_tensor_buft_overrides());
    // A null pattern in the first entry means that the list holds no override, though it is
    // already padded to its full capacity.
    EXPECT_EQ(p.tensor_buft_overrides[0].pattern, nullptr);
}

TEST_F(Arg, Admission) {
    common_params p;
    common_option_context ctx(p);
    // Each call empties the list and sets the program number before it offers the option, so a
    // size of 1 means that this option was admitted and 0 that it was turned away.
    auto offer = [&](int32_t ex, common_option o) {
        ctx.options.clear();
        ctx.example = ex;
        common_params_context_add_option(ctx, std::move(o));
        return ctx.options.size() == 1;
    };
    auto opt = [] { return common_option({"--x"}, "help", [](common_params&) {}); };
    // An option that names no programs is admitted for 3 but not for 24, which takes only options
    // listing it. An exclusion counts for the program it names, and an option that lists programs
    // is closed to the others.
    EXPECT_TRUE(offer(3, opt()));
    EXPECT_FALSE(offer(24, opt()));
    EXPECT_TRUE(offer(24, opt().set_examples({2, 24})));
    EXPECT_FALSE(offer(3, opt().set_excludes({3})));
    EXPECT_FALSE(offer(3, opt().set_examples({5})));
    EXPECT_TRUE(offer(5, opt().set_examples({5}).set_excludes({4})));

    // The worker's table: shared rows and rows naming 3 only.
    common_option_context lm = common_params_parser_init(p, 3);
    for (const char* name : {"-t", "-co", "-kvu", "--spec-draft-cpu-range-batch", "-m", "--spec-type"}) {
        EXPECT_NE(find(lm, name), nullptr) << name;
    }
    // These spellings must be missing from the table of program 3. Some exist elsewhere: --jinja
    // and -cnv are used with program 4 in this file, and --spec-synth-len with 12.
    for (const char* name : {"--jinja", "-sys", "--spec-synth-len", "-cnv", "--draft-n-max-unknown"}) {
        EXPECT_EQ(find(lm, name), nullptr) << name;
    }
    common_option_context srv = common_params_parser_init(p, 12);
    // The longer spelling is missing for program 12 while the shorter one on the next line is
    // present, which works as a check because find compares whole names.
    EXPECT_EQ(find(srv, "--spec-draft-cpu-range-batch"), nullptr);
    EXPECT_NE(find(srv, "--spec-draft-cpu-range"), nullptr);
    EXPECT_EQ(find(srv, "-p"), nullptr);  // excluded from 12
    common_option_context iso = common_params_parser_init(p, 24);
    EXPECT_NE(find(iso, "-h"), nullptr);
    EXPECT_NE(find(iso, "-m"), nullptr);
    EXPECT_EQ(find(iso, "-t"), nullptr);

    // An option that exists only for other programs is reported in the same words as a spelling
    // that no table has.
    common_params rejected;
    EXPECT_NE(parse_err(rejected, {"-m", "x", "--jinja"}).find("error: invalid argument: --jinja"), std::string::npos);
}

TEST_F(Arg, EnvironmentNames) {
    common_params p;
    common_option_context ctx = common_params_parser_init(p, 4);
    const common_option* jinja = find(ctx, "--jinja");
    ASSERT_NE(jinja, nullptr);
    // An option with a negated form answers to two variables, the second with NO_ after the
    // MUREL_ARG_ prefix. --offline has no negated form and therefore one variable.
    EXPECT_EQ(jinja->get_env_names(), (std::vector<std::string>{"MUREL_ARG_JINJA", "MUREL_ARG_NO_JINJA"}));
    std::string v;
    {
        // With both variables set the negating one wins: the option's value becomes "0" although
        // the plain variable says "1". Its own text does not matter, as the empty string shows.
        env_guard a("MUREL_ARG_JINJA", "1"), b("MUREL_ARG_NO_JINJA", k_negating_value);
        ASSERT_TRUE(jinja->get_value_from_env(v));
        EXPECT_EQ(v, "0");
    }
    {
        env_guard a("MUREL_ARG_JINJA", "1"), b("MUREL_ARG_NO_JINJA", nullptr);
        ASSERT_TRUE(jinja->get_value_from_env(v));
        EXPECT_EQ(v, "1");
    }
    const common_option* offline = find(ctx, "--offline");
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(offline->get_env_names(), (std::vector<std::string>{"MUREL_ARG_OFFLINE"}));
    const common_option* threads = find(ctx, "-t");
    // The expected ending is 25 characters long: the line break, "(env: ", the 17 characters of
    // the variable name and the closing bracket.
    EXPECT_EQ(threads->help.substr(threads->help.size() - 25), "\n(env: MUREL_ARG_THREADS)");
}

// For a sample of every kind, the command-line and the environment forms set the same field.
TEST_F(Arg, CommandLineAndEnvironmentAgree) {
    struct row {
        const char* flag;
        const char* env;
        const char* value;
        std::function<bool(const common_params&)> check;
    };
    // The values differ from the defaults or need converting, so a row cannot pass by doing
    // nothing. "enabled" becomes 1, a temperature of -3 is raised to 0, and "auto" layers become
    // -1. --top-k must also set its bit in user_sampling_config, which records what the user
    // chose.
    const std::vector<row> rows = {
        {"-c", "MUREL_ARG_CTX_SIZE", "1234", [](const common_params& p) { return p.n_ctx == 1234; }},
        {"-t", "MUREL_ARG_THREADS", "6", [](const common_params& p) { return p.cpuparams.n_threads == 6; }},
        {"-b", "MUREL_ARG_BATCH", "77", [](const common_params& p) { return p.n_batch == 77; }},
        {"-fa", "MUREL_ARG_FLASH_ATTN", "enabled", [](const common_params& p) { return p.flash_attn_type == 1; }},
        {"--top-k", "MUREL_ARG_TOP_K", "7",
         [](const common_params& p) { return p.sampling.top_k == 7 && (p.sampling.user_sampling_config & 2); }},
        {"--temp", "MUREL_ARG_TEMPERATURE", "-3", [](const common_params& p) { return p.sampling.temp == 0.0f; }},
        {"-ngl", "MUREL_ARG_N_GPU_LAYERS", "auto", [](const common_params& p) { return p.n_gpu_layers == -1; }},
        {"-ngld", "MUREL_ARG_N_GPU_LAYERS_DRAFT", "12",
         [](const common_params& p) { return p.speculative.draft.n_gpu_layers == 12; }},
        {"--spec-draft-n-max", "MUREL_ARG_SPEC_DRAFT_N_MAX", "5",
         [](const common_params& p) { return p.speculative.draft.n_max == 5; }},
        {"--spec-draft-sampling", "MUREL_ARG_SPEC_DRAFT_SAMPLING", "probabilistic",
         [](const common_params& p) { return p.speculative.draft.probabilistic; }},
        {"--spec-draft-type-k", "MUREL_ARG_SPEC_DRAFT_CACHE_TYPE_K", "q8_0",
         [](const common_params& p) { return p.speculative.draft.cache_type_k == OVRA_TYPE_Q8_0; }},
        {"-lv", "MUREL_ARG_LOG_VERBOSITY", "1", [](const common_params& p) { return p.verbosity == 1; }},
    };
    // The -lv row changes the log verbosity of the whole process, so the old level is put back
    // after the loop; later tests that capture log text depend on it.
    const int saved_verbosity = common_log_get_verbosity();
    for (const row& r : rows) {
        common_params cli, env;
        EXPECT_TRUE(parse_ok(cli, {"-m", "x", r.flag, r.value})) << r.flag;
        EXPECT_TRUE(r.check(cli)) << r.flag;
        // The guard is created after the command-line parse, so that parse runs without the
        // variable. It ends with the loop pass, so the next row starts without it too.
        env_guard g(r.env, r.value);
        EXPECT_TRUE(parse_ok(env, {"-m", "x"})) << r.env;
        EXPECT_TRUE(r.check(env)) << r.env;
    }
    common_log_set_verbosity(saved_verbosity);
}

TEST_F(Arg, BooleansValueLessAndNegatedForms) {
    common_params p;
    ASSERT_TRUE(parse_ok(p, {"-m", "x", "--no-perf", "-no-kvu"}, 3));
    EXPECT_TRUE(p.no_perf);
    // One option sets two fields, the general one and the copy in the sampling settings.
    EXPECT_TRUE(p.sampling.no_perf);
    EXPECT_FALSE(p.kv_unified);
    common_params q;
    // Program 4 is used because the table of program 3 has no -cnv row.
    ASSERT_TRUE(parse_ok(q, {"-m", "x", "-cnv", "--perf", "--no-display-prompt"}, 4));
    EXPECT_EQ(q.conversation_mode, 1);
    EXPECT_FALSE(q.no_perf);
    EXPECT_FALSE(q.display_prompt);
    common_params r;
    ASSERT_TRUE(parse_ok(r, {"-m", "x", "-no-cnv"}, 4));
    EXPECT_EQ(r.conversation_mode, 0);

    // Environment words are exact; a value-less option ignores a false word.
    {
        // The accepted true words are "on", "enabled", "true" and "1" in just this spelling.
        // "TRUE" is neither a true nor a false word and fails the parse instead of counting as
        // unset.
        env_guard g("MUREL_ARG_JINJA", "TRUE");
        common_params s;
        EXPECT_NE(parse_err(s, {"-m", "x"}, 4)
                      .find("error while handling environment variable \"MUREL_ARG_JINJA\": invalid boolean value"),
                  std::string::npos);
    }
    {
        // For an option that takes no value, a false word means that its handler is not run. There
        // is no error, and offline keeps its default.
        env_guard g("MUREL_ARG_OFFLINE", "0");
        common_params s;
        ASSERT_TRUE(parse_ok(s, {"-m", "x"}));
        EXPECT_FALSE(s.offline);
    }
    {
        env_guard g("MUREL_ARG_OFFLINE", "1");
        common_params s;
        ASSERT_TRUE(parse_ok(s, {"-m", "x"}));
        EXPECT_TRUE(s.offline);
    }
    {
        // The negating variable switches the setting off on its own, without the plain variable
        // being set.
        env_guard g("MUREL_ARG_NO_SPEC_DRAFT_BACKEND_SAMPLING", k_negating_value);
        common_params s;
        ASSERT_TRUE(parse_ok(s, {"-m", "x"}));
        EXPECT_FALSE(s.speculative.draft.backend_sampling);
    }
}

TEST_F(Arg, CommandLineFailures) {
    struct row {
        std::vector<std::string> words;
        const char* text;
    };
    // Each row has the words after "-m x" and a part of the expected message. "-t=4" fails because
    // the whole word is looked up as a name and not split at "=". "--draft" has been removed but
    // still reads its number first, so "x" fails as a number and "5" with the removal notice.
    const std::vector<row> rows = {
        {{"-t=4"}, "error: invalid argument: -t=4"},
        {{"-c"}, "expected value for argument"},
        {{"-c", "abc"}, "error while handling argument \"-c\": invalid stoi argument"},
        {{"-c", "99999999999"}, "stoi argument out of range"},
        {{"--prio", "4"}, "invalid value"},
        {{"--prio-batch", "-1"}, "invalid value"},
        {{"-fa", "yes"}, "error: unknown value for --flash-attn: 'yes'"},
        {{"-co", "maybe"}, "error: unknown value for --color: 'maybe'"},
        {{"-Cr", "4"}, "invalid range"},
        {{"-C", "0xg"}, "invalid cpumask"},
        {{"-f", "/nonexistent/prompt.txt"}, "error: failed to open file '/nonexistent/prompt.txt'"},
        {{"--spec-type", "foo"}, "unknown speculative type: foo"},
        {{"--spec-draft-n-max", "-1"}, "invalid value"},
        {{"--spec-draft-sampling", "Greedy"}, "invalid value, must be one of: greedy, probabilistic"},
        {{"--spec-draft-prio", "-1"}, "invalid value"},
        {{"--spec-draft-ngl", "x"}, "invalid stoi argument"},
        {{"--spec-ngram-mod-n-match", "0"}, "ngram size N must be between 1 and 1024 inclusive"},
        {{"--spec-ngram-mod-n-match", "1025"}, "ngram size N must be between 1 and 1024 inclusive"},
        {{"--spec-ngram-mod-n-max", "-1"}, "ngram n-max must be between 0 and 1024 inclusive"},
        {{"--spec-ngram-simple-min-hits", "0"}, "ngram min hits must be at least 1"},
        {{"--spec-draft-type-k", "Q8_0"}, "Unsupported cache type: Q8_0"},
        {{"--draft", "5"}, "the argument has been removed. use --spec-draft-n-max or --spec-ngram-mod-n-max"},
        {{"--draft", "x"}, "invalid stoi argument"},
        {{"-ncmoe", "-1"}, "invalid value"},
        {{"-dev", "nosuchdevice"}, "invalid device: nosuchdevice"},
    };
    for (const row& r : rows) {
        common_params p;
        // 321 is an arbitrary mark that the parse must leave in place. As "-m x" comes before the
        // bad option, the model path is set by the time the failure occurs; finding it empty
        // afterwards shows that the whole record went back to its earlier state.
        p.n_ctx = 321;  // restored on failure
        // The constructor takes only an initializer list, so the object starts empty and its words
        // are replaced from the row. The old pointers are dropped and taken again from the new
        // strings.
        args a({});
        a.words = {"velotune-test", "-m", "x"};
        a.words.insert(a.words.end(), r.words.begin(), r.words.end());
        a.ptrs.clear();
        for (auto& s : a.words) a.ptrs.push_back(&s[0]);
        testing::internal::CaptureStderr();
        const bool ok = common_params_parse(a.argc(), a.argv(), p, 3);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << r.words[0];
        EXPECT_NE(err.find(r.text), std::string::npos) << r.words[0] << ": " << err;
        EXPECT_EQ(p.n_ctx, 321);
        EXPECT_TRUE(p.model.path.empty());
    }
    // The argument error quotes the option's own usage entry.
    common_params p;
    const std::string err = parse_err(p, {"-m", "x", "-c", "zz"});
    // The blank line separates the message from the usage entry of the option that failed, here
    // -c.
    EXPECT_NE(err.find("\n\nusage:\n-c,    --ctx-size N"), std::string::npos) << err;
    EXPECT_NE(err.find("to show complete usage, run with -h"), std::string::npos);
}

// Special handlers of every group, each parsed into a fresh record for its program.
TEST_F(Arg, GroupHandlers) {
    scratch_dir dir("arg-groups");
    struct row {
        int32_t ex;
        std::vector<std::string> words;
        std::function<bool(const common_params&)> check;
    };
    const std::string d = dir.path();
    // Each row names its program because many options exist only in some tables. Two cases are
    // easy to misread: --dry-base 0.5 is not taken and the field stays at 1.75, and the connect
    // code is stored without its three separators, which leaves 40 characters.
    const std::vector<row> rows = {
        {3, {"-l", "15043+1", "-l", "7 - inf", "-l", "9 + 0.5"},
         [](const common_params& p) {
             // "15043+1" is token 15043 with bias +1. The sign separates the token from the bias
             // and may have spaces around it, so "7 - inf" gives token 7 a bias of minus infinity.
             // Repeated options add entries.
             return p.sampling.logit_bias.size() == 3 && p.sampling.logit_bias[0].bias == 1.0f &&
                    std::isinf(p.sampling.logit_bias[1].bias) && p.sampling.logit_bias[1].bias < 0 &&
                    p.sampling.logit_bias[2].token == 9 && p.sampling.logit_bias[2].bias == 0.5f;
         }},
        {3, {"--repeat-last-n", "100"},
         [](const common_params& p) { return p.sampling.penalty_last_n == 100 && p.sampling.n_prev == 100; }},
        {3, {"--dry-base", "0.5"}, [](const common_params& p) { return p.sampling.dry_base == 1.75f; }},
        {3, {"--samplers", "top_k;temp", "--sampler-seq", "kt"},
         [](const common_params& p) {
             // Both options name the same two samplers, one by words and one by letters. The list
             // still has two entries, so the later option replaces the earlier list instead of
             // adding to it.
             return p.sampling.samplers == std::vector<int32_t>{COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TEMPERATURE} &&
                    (p.sampling.user_sampling_config & COMMON_SAMPLING_CONFIG_SAMPLERS);
         }},
        {3, {"-s", "-1"}, [](const common_params& p) { return p.sampling.seed == 0xFFFFFFFFu; }},
        {3, {"-j", "{\"type\": \"boolean\"}"},
         [](const common_params& p) {
             // The schema is turned into grammar text during the parse, so the record holds a
             // grammar with a root rule and not the JSON.
             return p.sampling.grammar.type == 2 && p.sampling.grammar.grammar.find("root") != std::string::npos;
         }},
        {3, {"--rope-scale", "4", "--rope-scaling", "yarn"},
         [](const common_params& p) { return p.rope_freq_scale == 0.25f && p.rope_scaling_type == 2; }},
        {3, {"-ctk", "q8_0", "-nkvo", "-nr"},
         [](const common_params& p) { return p.cache_type_k == OVRA_TYPE_Q8_0 && p.no_kv_offload && p.no_extra_bufts; }},
        {3, {"-np", "0"}, [](const common_params& p) { return p.n_parallel == 0; }},
        {12, {"-np", "-1"}, [](const common_params& p) { return p.n_parallel == -1; }},
        {3, {"-ts", "3,,1/2"},
         [](const common_params& p) {
             // Commas and slashes both separate the shares, and the empty piece between the two
             // commas is skipped: "3,,1/2" gives 3, 1, 2. The devices after them get 0.
             return p.tensor_split[0] == 3 && p.tensor_split[1] == 1 && p.tensor_split[2] == 2 && p.tensor_split[3] == 0;
         }},
        {3, {"-fitt", "512"},
         [](const common_params& p) { return p.fit_params_target[15] == (size_t(512) << 20); }},
        {3, {"-fitt", "1,2"},
         [](const common_params& p) {
             // Values are in MiB. Listed values go to the first devices and the rest keep 1 GiB. A
             // single value, as in the row before, goes to all 16 devices, so index 15 holds it
             // too.
             return p.fit_params_target[0] == (size_t(1) << 20) && p.fit_params_target[1] == (size_t(2) << 20) &&
                    p.fit_params_target[2] == (size_t(1) << 30);
         }},
        {3, {"-sm", "row", "-lm", "none", "-lzm", "on", "--numa", ""},
         [](const common_params& p) { return p.split_mode == 2 && p.load_mode == 0 && p.lazy_mode == 2 && p.numa == 1; }},
        {3, {"--override-kv", "a.b=int:5,c=bool:false"},
         [](const common_params& p) {
             // Two overrides make three entries, because the list ends with an entry whose key is
             // empty.
             return p.kv_overrides.size() == 3 && std::string(p.kv_overrides[1].key) == "c" && p.kv_overrides[2].key[0] == 0;
         }},
        {3, {"--lora", "a.okto,b.okto", "--lora-scaled", "c.okto:0.5"},
         [](const common_params& p) {
             // The comma list adds two adapters and the scaled option a third, whose scale is the
             // number after the colon.
             return p.lora_adapters.size() == 3 && p.lora_adapters[2].path == "c.okto" && p.lora_adapters[2].scale == 0.5f;
         }},
        {3, {"--control-vector-layer-range", "2", "5"},
         [](const common_params& p) { return p.control_vector_layer_start == 2 && p.control_vector_layer_end == 5; }},
        {12, {"-a", " x , ,y", "-a", "x"}, [](const common_params& p) { return p.model_alias == std::set<std::string>{"x", "y"}; }},
        {3, {"--shard", "s1,s2"}, [](const common_params& p) { return p.model.shards == std::vector<std::string>{"s1", "s2"}; }},
        {12, {"-mmdev", "none"}, [](const common_params& p) { return !p.mmproj_use_gpu && !p.mmproj_device; }},
        {12, {"--reasoning", "on"},
         [](const common_params& p) {
             // The choice is kept twice: as a number in the record and as the JSON text "true"
             // among the template arguments.
             return p.enable_reasoning == 1 && p.default_template_kwargs.at("enable_thinking") == "true";
         }},
        {12, {"--reasoning", "off", "--reasoning", "auto"},
         [](const common_params& p) {
             // "auto" resets the number to -1 but leaves the template argument written by the
             // earlier "off", so the two can differ after repeated options.
             return p.enable_reasoning == -1 && p.default_template_kwargs.at("enable_thinking") == "false";
         }},
        {12, {"--reasoning-effort", "hi\"gh", "--no-reasoning-preserve"},
         [](const common_params& p) {
             // Template arguments hold JSON text. The effort is therefore stored with its
             // surrounding quotes and with the inner quote escaped, while the boolean is the bare
             // word false.
             return p.default_template_kwargs.at("reasoning_effort") == "\"hi\\\"gh\"" &&
                    p.default_template_kwargs.at("preserve_reasoning") == "false" && p.reasoning_preserve_set;
         }},
        {12, {"--slot-save-path", d}, [d](const common_params& p) { return p.slot_save_path == d + "/"; }},
        {20, {"-opt", "SGD", "-lr", "0.5"}, [](const common_params& p) { return p.optimizer == 1 && p.lr.lr0 == 0.5f; }},
        {19, {"--diffusion-add-gumbel-noise", "nan"}, [](const common_params& p) { return p.diffusion_add_gumbel_noise; }},
        {19, {"--diffusion-add-gumbel-noise", "0.0"}, [](const common_params& p) { return !p.diffusion_add_gumbel_noise; }},
        {1, {"--tensor-filter", "a", "--tensor-filter", "b"},
         [](const common_params& p) { return p.tensor_filter == std::vector<std::string>{"a", "b"}; }},
        {12, {"-hff", "mine.okto", "--gpt-oss-120b-default"},
         [](const common_params& p) { return p.model.hf_file == "mine.okto" && p.n_ctx == 262144 && p.use_jinja; }},
        {12, {"--fim-qwen-7b-spec", "-c", "4096"},
         [](const common_params& p) {
             // The preset fills in several fields at once, and -c after it replaces the preset's
             // context size. The row before shows a file name given ahead of a preset being kept.
             return p.n_ctx == 4096 && p.n_cache_reuse == 256 && !p.speculative.draft.model.hf_repo.empty();
         }},
        {12, {"--spec-type", "draft-simple", "--spec-default"},
         [](const common_params& p) {
             // --spec-default adds its type to the list and keeps the one already chosen; 0 is the
             // initial NONE entry.
             return p.speculative.types == std::vector<int32_t>{0, COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE,
                                                                 COMMON_SPECULATIVE_TYPE_NGRAM_MOD};
         }},
        {12, {"--host", " a , ,\"b,c\""},
         [](const common_params& p) { return p.hostnames == std::vector<std::string>{"a", "b,c"}; }},
        {12, {"--tools", "read_file,grep_search"},
         [](const common_params& p) { return p.tools.size() == 2 && p.cors_origins == "localhost"; }},
        {12, {"--agent", "--cors-origins", "https://a.example"},
         [](const common_params& p) {
             // Enabling tools changes the allowed origins from "*" to "localhost", as the row
             // before shows, but an origin the user gives is kept.
             return p.tools == std::vector<std::string>{"all"} && p.webui_mcp_proxy && p.cors_origins == "https://a.example";
         }},
        {12, {"--connect-code", "0123456789-0123456789 0123456789-0123456789"},
         [](const common_params& p) { return p.connect_code.size() == 40; }},
        {12, {"--chat-template-kwargs", "{\"x\": [1, \"a\"], \"preserve_reasoning\": false}"},
         [](const common_params& p) {
             // Values are written back as compact JSON, so the space in [1, "a"] disappears.
             return p.default_template_kwargs.at("x") == "[1,\"a\"]" &&
                    p.default_template_kwargs.at("preserve_reasoning") == "false";
         }},
        {12, {"--api-key", "k1,,k2", "--rerank", "-to", "5"},
         [](const common_params& p) {
             // The empty key between the two commas is skipped. --rerank turns embedding on and
             // sets the pooling type, and -to sets both the read and the write timeout.
             return p.api_keys == std::vector<std::string>{"k1", "k2"} && p.embedding && p.pooling_type == 4 &&
                    p.read_timeout == 5 && p.write_timeout == 5;
         }},
        {11, {"-npp", "1,2", "-npp", "3"}, [](const common_params& p) { return p.n_pp == std::vector<int32_t>{1, 2, 3}; }},
        {10, {"--output-format", "dat", "-o", "out.dat"},
         [](const common_params& p) { return p.imat_dat == 1 && p.out_file == "out.dat"; }},
        {25, {"--no-parse-special"}, [](const common_params& p) { return !p.parse_special; }},
        {12, {"--sleep-idle-seconds", "-1"}, [](const common_params& p) { return p.sleep_idle_seconds == -1; }},
        {3, {"--spec-draft-threads", "0", "--spec-draft-n-cpu-moe", "1"},
         [](const common_params& p) {
             // 0 threads stands for the machine's hardware thread count. One layer kept on the CPU
             // gives two entries, the rule and the end marker.
             return p.speculative.draft.cpuparams.n_threads == (int)std::thread::hardware_concurrency() &&
                    p.speculative.draft.tensor_buft_overrides.size() == 2;
         }},
    };
    for (const row& r : rows) {
        common_params p;
        args a({});
        a.words = {"velotune-test", "-m", "x"};
        a.words.insert(a.words.end(), r.words.begin(), r.words.end());
        a.ptrs.clear();
        for (auto& w : a.words) a.ptrs.push_back(&w[0]);
        testing::internal::CaptureStderr();
        const bool ok = common_params_parse(a.argc(), a.argv(), p, r.ex);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok) << r.words[0] << ": " << err;
        // The check runs only after a successful parse. A failed one restores the record, and a
        // check that calls at() for a missing template argument would throw instead of reporting
        // the row.
        EXPECT_TRUE(ok && r.check(p)) << r.words[0] << " " << (r.words.size() > 1 ? r.words[1] : "");
    }

    struct bad {
        int32_t ex;
        std::vector<std::string> words;
        const char* text;
    };
    // Some rows depend on the program: "-np 0" is valid for 3 and an error for 12, and
    // --spec-default is unknown to 3 though 12 has it. The -ts row gives 17 values, one more than
    // the 16 devices allowed. The layer range takes two values, so one alone leaves a value
    // missing.
    const std::vector<bad> bads = {
        {3, {"-l", "15043*1"}, "invalid input format"},
        {3, {"-j", "{not json"}, "error while handling argument \"-j\""},
        {3, {"-jf", "/nonexistent.json"}, "error: failed to open file '/nonexistent.json'"},
        {3, {"--repeat-penalty", "0"}, "repeat-penalty must be finite and greater than 0"},
        {3, {"--repeat-last-n", "-2"}, "error: invalid repeat-last-n = -2"},
        {3, {"--presence-penalty", "nan"}, "presence-penalty must be finite"},
        {3, {"-ts", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"}, "got 17 input configs, but system only has 16 devices"},
        {3, {"-fitt", "x"}, "invalid stoull argument"},
        {3, {"-sm", "Row"}, "invalid value"},
        {3, {"--moe-cache-cpu-share", "1.5"}, "invalid value"},
        {3, {"--lora-scaled", "c:\\a.okto:1"}, "lora-scaled format: FNAME:SCALE"},
        {3, {"--override-kv", "k=nope:1"}, "error: Invalid type for KV override: k=nope:1"},
        {3, {"--control-vector-layer-range", "1"}, "expected value for argument"},
        {3, {"--rpc", "127.0.0.1:1"}, "RPC not supported in this build"},
        {12, {"-np", "0"}, "error: invalid value for n_parallel"},
        {12, {"--reasoning", "maybe"}, "error: unknown value for --reasoning: 'maybe'"},
        {12, {"--reasoning-format", "x"}, "Unknown reasoning format: x"},
        {12, {"--reasoning-budget", "-2"}, "invalid value"},
        {12, {"--slot-save-path", "/nonexistent-dir"}, "not a directory: /nonexistent-dir"},
        {12, {"--sleep-idle-seconds", "0"}, "invalid value: cannot be 0 or less than -1"},
        {12, {"-mmdev", "TestGPU0,TestGPU0"}, "only one device may be specified for mmproj"},
        {3, {"--log-colors", "x"}, "error: unknown value for --log-colors: 'x'"},
        {3, {"-fit", "x"}, "error: unknown value for --fit: 'x'"},
        {12, {"--host", " , "}, "--host requires at least one address"},
        {12, {"--connect-code", "abc"}, "error: invalid connect code 'abc', must be 40 characters"},
        {12, {"--chat-template-kwargs", "{bad"}, "error while handling argument \"--chat-template-kwargs\""},
        {12, {"--api-key-file", "/nonexistent-keys"}, "error: failed to open file '/nonexistent-keys'"},
        {11, {"-npl", "1,x"}, "invalid value: \"x\""},
        {10, {"--output-format", "md"}, "invalid output format"},
        {8, {"--context-file", "/nonexistent-ctx"}, "error: failed to open file '/nonexistent-ctx'"},
        {20, {"-opt", "adam"}, "invalid --optimizer, valid options: adamw, sgd"},
        {3, {"--spec-default"}, "error: invalid argument: --spec-default"},
    };
    // The row that names TestGPU0 twice needs the device to exist; without it the parse would fail
    // on an unknown device before it could object to the second one.
    fake_gpu::get();
    for (const bad& b : bads) {
        common_params p;
        args a({});
        a.words = {"velotune-test", "-m", "x"};
        a.words.insert(a.words.end(), b.words.begin(), b.words.end());
        a.ptrs.clear();
        for (auto& w : a.words) a.ptrs.push_back(&w[0]);
        testing::internal::CaptureStderr();
        const bool ok = common_params_parse(a.argc(), a.argv(), p, b.ex);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << b.words[0];
        EXPECT_NE(err.find(b.text), std::string::npos) << b.words[0] << ": " << err;
    }
}

// No two rows of one program's table share a spelling.
TEST_F(Arg, SpellingsAreUnique) {
    for (int32_t ex : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 17, 18, 19, 20, 25, 24}) {
        common_params p;
        common_option_context ctx = common_params_parser_init(p, ex);
        // The set is new for each program: two programs may use the same spelling for different
        // rows, but within one table it must lead to a single row. insert reports false for a
        // spelling already seen.
        std::set<std::string> seen;
        for (const common_option& o : ctx.options) {
            for (const std::string& n : o.get_names()) EXPECT_TRUE(seen.insert(n).second) << ex << " " << n;
        }
    }
}

// The server's CORS defaults never pair the wildcard origin with credentials.
TEST_F(Arg, CorsDefaults) {
    common_params p;
    // Nothing is parsed here, so these are the values a new record starts with.
    EXPECT_EQ(p.cors_origins, "*");
    EXPECT_FALSE(p.cors_credentials);
}

TEST_F(Arg, RemovedOptionThroughTheEnvironment) {
    for (const char* var : {"MUREL_ARG_DRAFT_MAX", "MUREL_ARG_DRAFT_MIN"}) {
        env_guard g(var, "4");
        common_params p;
        const std::string err = parse_err(p, {"-m", "x"});
        // The expected text breaks off at "--spec-draft-n-", so one string serves both variables,
        // whatever replacement follows for each.
        EXPECT_NE(err.find(std::string("error while handling environment variable \"") + var +
                           "\": the argument has been removed. use --spec-draft-n-"),
                  std::string::npos)
            << err;
    }
}

TEST_F(Arg, ValuesSpellingsAndWarnings) {
    common_params q;
    // Underscores in a long option count as dashes, so --ctx_size is --ctx-size. The spaces around
    // 2.5 are accepted too.
    ASSERT_TRUE(parse_ok(q, {"-m", "x", "--ctx_size", "2048", "-n", "-1", "-t", "0", "--spec-type", "ngram-mod,ngram-cache",
                             "--spec-type", "draft-dspark", "-Cr", "4-7", "--cpu-strict", "2",
                             "--spec-ngram-simple-min-hits", "70000", "--spec-synth-len", " 2.5 "},
                         12));
    EXPECT_EQ(q.n_ctx, 2048);
    EXPECT_EQ(q.n_predict, -1);
    EXPECT_EQ(q.cpuparams.n_threads, (int)std::thread::hardware_concurrency());
    // The comma list and the repeated option both add to the types, in the order given, after the
    // initial entry 0.
    EXPECT_EQ(q.speculative.types, (std::vector<int32_t>{0, COMMON_SPECULATIVE_TYPE_NGRAM_MOD,
                                                         COMMON_SPECULATIVE_TYPE_NGRAM_CACHE,
                                                         COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK}));
    EXPECT_TRUE(q.cpuparams.mask_valid);
    // The range includes both ends: "4-7" sets processors 4, 5, 6 and 7 and no others among the
    // first twelve.
    for (int i = 0; i < 12; i++) EXPECT_EQ(q.cpuparams.cpumask[i], i >= 4 && i <= 7) << i;
    EXPECT_TRUE(q.cpuparams.strict_cpu);
    // The count is kept in 16 bits, so 70000 becomes 70000 - 65536 = 4464.
    EXPECT_EQ(q.speculative.ngram_simple.min_hits, 4464);
    EXPECT_EQ(q.speculative.synth_len, 2.5);

    common_params s;
    // "12ab" is accepted because integer parsing stops at the first character that is not a digit.
    // The later "0" then replaces the 12.
    ASSERT_TRUE(parse_ok(s, {"-m", "x", "-c", "12ab", "-c", "0"}));
    EXPECT_EQ(s.n_ctx, 0);
    // A context size of 0 also sets the minimum context for fitting to the largest 32-bit value.
    EXPECT_EQ(s.fit_params_min_ctx, (uint32_t)-1);
    EXPECT_TRUE(parse_err(s, {"-m", "x", "--ctx-size=1"}).find("error: invalid argument: --ctx-size=1") !=
                std::string::npos);
    // Underscores are changed only in words that start with two dashes, so the message shows
    // "-ctx_size" as it was typed.
    EXPECT_TRUE(parse_err(s, {"-m", "x", "-ctx_size", "1"}).find("error: invalid argument: -ctx_size") !=
                std::string::npos);

    common_params r;
    ASSERT_TRUE(parse_ok(r, {"-m", "x", "--spec-synth-rates", "0.9,0.5"}, 12));
    EXPECT_NE(parse_err(r, {"-m", "x", "--spec-synth-rates", "0.9,,0.5"}, 12).find("invalid stod argument"),
              std::string::npos);
    // The failed parse just before has not touched the list, which still holds the two rates of
    // the successful one.
    EXPECT_EQ(r.speculative.synth_rates, (std::vector<double>{0.9, 0.5}));
    // Unlike the integer options, this number must use up the whole text, so a trailing letter is
    // an error.
    EXPECT_NE(parse_err(r, {"-m", "x", "--spec-synth-len", "2.5x"}, 12).find("invalid value"), std::string::npos);
    EXPECT_NE(parse_err(r, {"-m", "x", "--spec-synth-len", "-1"}, 12).find("invalid value"), std::string::npos);

    // Repeats warn once, except for --spec-type; a low verbosity given first silences it.
    {
        log_capture log(3);
        common_params t;
        ASSERT_TRUE(parse_ok(t, {"-m", "x", "-t", "4", "-t", "8", "--spec-type", "ngram-mod", "--spec-type", "ngram-mod"}));
        // The later value wins; the repeat is only warned about.
        EXPECT_EQ(t.cpuparams.n_threads, 8);
        const std::string text = log.text();
        EXPECT_NE(text.find("DEPRECATED: argument '-t' specified multiple times"), std::string::npos) << text;
        EXPECT_EQ(text.find("'--spec-type'"), std::string::npos);
    }
    {
        log_capture log(3);
        common_params t;
        // Options take effect in the order given. With -lv 1 handled first, the log level is
        // already low when the repeated -t would produce its warning; -lv placed last would come
        // too late for that.
        ASSERT_TRUE(parse_ok(t, {"-m", "x", "-lv", "1", "-t", "4", "-t", "8"}));
        EXPECT_EQ(log.text().find("DEPRECATED"), std::string::npos);
    }
    {
        env_guard g("MUREL_ARG_CTX_SIZE", "100");
        common_params t;
        bool ok;
        // The environment is applied before the command line, so the context size is first 100 and
        // then 200. This warning goes straight to stderr, hence the use of parse and its returned
        // text and not of a log capture.
        const std::string err = parse(t, {"-m", "x", "-c", "200"}, ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(t.n_ctx, 200);
        EXPECT_NE(err.find("warn: MUREL_ARG_CTX_SIZE environment variable is set, but will be overwritten by command "
                           "line argument -c"),
                  std::string::npos);
    }
}

TEST_F(Arg, PostProcessing) {
    common_params p;
    // Program 3 needs a model, and the check runs only after all options have been read, so "-t 2"
    // by itself is fine until then.
    EXPECT_NE(parse_err(p, {"-t", "2"}).find("error: --model or -hf is required"), std::string::npos);
    EXPECT_TRUE(parse_ok(p, {"-t", "2"}, 12));  // never checked for 12, 23, 24
    EXPECT_NE(parse_err(p, {"-m", "x", "--prompt-cache-all", "-i"}, 4).find("--prompt-cache-all not supported"),
              std::string::npos);
    EXPECT_NE(parse_err(p, {"-m", "x", "--ignore-eos", "--grammar", "root ::= \"a\""}).find("--ignore-eos is not supported"),
              std::string::npos);

    common_params e;
    // The C++ literals hold a backslash followed by a letter, as a shell would pass them. After
    // the parse, the prompt and each reverse prompt have these pairs turned into the real
    // characters.
    ASSERT_TRUE(parse_ok(e, {"-m", "x", "-p", "a\\nb", "-r", "x\\ty", "-r", "z"}, 4));
    EXPECT_EQ(e.prompt, "a\nb");
    EXPECT_EQ(e.antiprompt, (std::vector<std::string>{"x\ty", "z"}));
    EXPECT_EQ(e.default_template_kwargs.at("preserve_reasoning"), "true");
    common_params ne;
    // preserve_reasoning is set to "true" only when the record has no value for it. This one is
    // present before the parse and has to survive unchanged, odd as its text is.
    ne.default_template_kwargs["preserve_reasoning"] = "no";
    ASSERT_TRUE(parse_ok(ne, {"-m", "x", "--no-escape", "-p", "a\\nb"}, 4));
    EXPECT_EQ(ne.prompt, "a\\nb");
    EXPECT_EQ(ne.default_template_kwargs.at("preserve_reasoning"), "no");

    // Overrides: given entries first, then empty entries up to the capacity; draft list gets one marker.
    common_params o;
    // -ncmoe 2 adds a rule each for layers 0 and 1 after the two from -ot, so entries 0 to 3 are
    // filled and entry 4 is the first marker. -cmoed adds one rule to the separate draft list,
    // which with its marker has two entries.
    ASSERT_TRUE(parse_ok(o, {"-m", "x", "-ot", "a=CPU,b=CPU", "-ncmoe", "2", "-cmoed"}));
    const size_t cap = murel_max_tensor_buft_overrides();
    ASSERT_EQ(o.tensor_buft_overrides.size(), cap);
    EXPECT_STREQ(o.tensor_buft_overrides[0].pattern, "a");
    EXPECT_STREQ(o.tensor_buft_overrides[1].pattern, "b");
    EXPECT_STREQ(o.tensor_buft_overrides[2].pattern, "blk\\.0\\.ffn_(up|down|gate|gate_up)_(ch|)exps");
    EXPECT_STREQ(o.tensor_buft_overrides[3].pattern, "blk\\.1\\.ffn_(up|down|gate|gate_up)_(ch|)exps");
    EXPECT_EQ(o.tensor_buft_overrides[4].pattern, nullptr);
    EXPECT_EQ(o.tensor_buft_overrides[0].buft, ovra_backend_cpu_buffer_type());
    ASSERT_EQ(o.speculative.draft.tensor_buft_overrides.size(), 2u);
    EXPECT_EQ(o.speculative.draft.tensor_buft_overrides[1].pattern, nullptr);

    // Parsing the same record again keeps one run of entries before the markers.
    ASSERT_TRUE(parse_ok(o, {"-m", "x", "-ot", "c=CPU"}));
    ASSERT_EQ(o.tensor_buft_overrides.size(), cap);
    // The first parse padded the list up to the capacity. The second has to remove that padding
    // before it adds "c", which then follows the four earlier rules at index 4; behind a null
    // entry it would lie past the end of the list. The draft list gains no second marker either.
    EXPECT_STREQ(o.tensor_buft_overrides[4].pattern, "c");
    EXPECT_EQ(o.tensor_buft_overrides[5].pattern, nullptr);
    EXPECT_EQ(o.speculative.draft.tensor_buft_overrides.size(), 2u);

    // A list that would fill the whole capacity has no room for its end marker.
    common_params full;
    // One rule per layer up to the capacity leaves no entry for the null marker and is refused.
    // With one layer fewer, the last entry is that marker.
    EXPECT_NE(parse_err(full, {"-m", "x", "-ncmoe", std::to_string(cap)}).find("tensor buffer type overrides"),
              std::string::npos);
    common_params fits;
    ASSERT_TRUE(parse_ok(fits, {"-m", "x", "-ncmoe", std::to_string(cap - 1)}));
    EXPECT_EQ(fits.tensor_buft_overrides.back().pattern, nullptr);

    // Projector device follows the first listed device.
    fake_gpu::get();
    common_params none;
    ASSERT_TRUE(parse_ok(none, {"-m", "x", "-dev", "none"}));
    EXPECT_EQ(none.mmproj_device, nullptr);
    EXPECT_FALSE(none.mmproj_use_gpu);
    common_params gpu;
    // Device names match without regard to case: "testgpu0" finds TestGPU0. The projector gets
    // that same device, although no projector option was given.
    ASSERT_TRUE(parse_ok(gpu, {"-m", "x", "-dev", "testgpu0"}));
    EXPECT_EQ(gpu.mmproj_device, &fake_gpu::get().dev);
    EXPECT_TRUE(gpu.mmproj_use_gpu);
}

TEST_F(Arg, ChatTemplateCheck) {
    // In this style GoogleTest starts the test program again for each death test and runs this
    // test up to the statement, so the parses above the EXPECT_EXIT calls run again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A template the built-in formatter knows passes without the template engine.
    common_params known;
    ASSERT_TRUE(parse_ok(known, {"-m", "x", "--no-jinja", "--chat-template", "chatml"}, 4));
    EXPECT_EQ(known.chat_template, "chatml");
    // A template without a handler passes through the engine once its analysis finished.
    common_params analysed;
    ASSERT_TRUE(parse_ok(analysed, {"-m", "x", "--jinja", "--chat-template", analysis_templates::TAGGED}, 4));
    EXPECT_EQ(analysed.chat_template, analysis_templates::TAGGED);

    // An unsupported template ends the program with status 1 and names the template.
    args broken({"-m", "x", "--chat-template", "{% for %}"});
    // The parse ends the process itself, so its result is not used. In the pattern, dots stand for
    // the braces of the template, because braces are operators in a regular expression.
    EXPECT_EXIT(
        {
            common_params q;
            common_params_parse(broken.argc(), broken.argv(), q, 4);
        },
        testing::ExitedWithCode(1), "error: the supplied chat template is not supported: .% for %.\n");
    // With the engine switched off, the same failure has a second line pointing to --jinja. The
    // template is well formed but is not one the built-in formatter knows.
    args unknown({"-m", "x", "--no-jinja", "--chat-template", "{{ nothing }}"});
    EXPECT_EXIT(
        {
            common_params q;
            common_params_parse(unknown.argc(), unknown.argv(), q, 4);
        },
        testing::ExitedWithCode(1),
        "error: the supplied chat template is not supported: .. nothing ..\nnote: murelkit was started "
        "without --jinja, we only support commonly used templates\n");
}

TEST_F(Arg, PromptFiles) {
    scratch_dir dir("arg-files");
    {
        // Each stream is a temporary that closes at the end of its statement, so the files are
        // complete before the first parse. The second line writes nothing and just creates an
        // empty file.
        std::ofstream(dir.file("p.txt"), std::ios::binary) << "abc\n\n";
        std::ofstream(dir.file("empty.txt"), std::ios::binary);
        std::ofstream(dir.file("a.txt"), std::ios::binary) << "a";
    }
    common_params p;
    ASSERT_TRUE(parse_ok(p, {"-m", "x", "-f", dir.file("p.txt")}));
    // Reading with -f drops one newline at the end and not all of them: "abc" with two newlines
    // keeps one.
    EXPECT_EQ(p.prompt, "abc\n");
    EXPECT_EQ(p.prompt_file, dir.file("p.txt"));
    ASSERT_TRUE(parse_ok(p, {"-m", "x", "-f", dir.file("empty.txt")}));
    // An empty file is not an error. It replaces the prompt left by the parse before.
    EXPECT_EQ(p.prompt, "");
    bool ok;
    common_params b;
    const std::string err = parse(b, {"-m", "x", "--no-escape", "-bf", dir.file("p.txt")}, ok);
    ASSERT_TRUE(ok);
    // -bf keeps the file as it is, both newlines included, which makes the 5 bytes the message
    // reports.
    EXPECT_EQ(b.prompt, "abc\n\n");
    EXPECT_NE(err.find("Read 5 bytes from binary file " + dir.file("p.txt")), std::string::npos);

    // Files named before a missing one stay in the list of the parse context.
    common_params in;
    common_option_context ctx = common_params_parser_init(in, 10);
    const common_option* opt = find(ctx, "--in-file");
    ASSERT_NE(opt, nullptr);
    // b.txt was never created. The handler is called directly, without common_params_parse, which
    // would restore the record after the failure and so hide the entry already added.
    EXPECT_THROW(opt->handler_string(in, dir.file("a.txt") + "," + dir.file("b.txt")), std::runtime_error);
    EXPECT_EQ(in.in_files, (std::vector<std::string>{dir.file("a.txt")}));
}

TEST_F(Arg, ExitPaths) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    common_params p;
    args help({"-h"});
    // The pattern is matched against stderr only, and an empty one matches anything, so this
    // checks just the exit status. The --version case below does expect its text on stderr.
    EXPECT_EXIT(common_params_parse(help.argc(), help.argv(), p, 3), testing::ExitedWithCode(0), "");
    args comp({"--completion-bash"});
    EXPECT_EXIT(common_params_parse(comp.argc(), comp.argv(), p, 3), testing::ExitedWithCode(0), "");
    // The cache listing of an empty hub cache.
    scratch_dir cache("arg-cache");
    // Points the cache lookup at the new, empty directory, so the listing does not depend on the
    // models stored on the machine.
    env_guard hub("HF_HUB_CACHE", cache.path().c_str());
    args list({"-cl"});
    EXPECT_EXIT(
        {
            common_params q;
            common_params_parse(list.argc(), list.argv(), q, 3);
        },
        testing::ExitedWithCode(0), "");
    args version({"--version"});
    EXPECT_EXIT(common_params_parse(version.argc(), version.argv(), p, 3), testing::ExitedWithCode(0), "version: ");
}

TEST_F(Arg, HelpEntries) {
    common_params p;
    common_option_context ctx = common_params_parser_init(p, 3);
    const std::string c = common_arg_format_help(*find(ctx, "-c"));
    // Help text starts at column 40. The names take 19 characters here, so 21 spaces follow; for
    // -h below it is 22 and 18.
    EXPECT_EQ(c.substr(0, 40), "-c,    --ctx-size N" + std::string(21, ' '));
    EXPECT_EQ(c.substr(40, 29), "size of the prompt context (d");
    const std::string h = common_arg_format_help(*find(ctx, "-h"));
    EXPECT_EQ(h, "-h,    --help, --usage" + std::string(18, ' ') + "print usage and exit\n");
    const std::string v = common_arg_format_help(*find(ctx, "--version"));
    // An option without a short name starts at the left edge, with no gap in place of the short
    // one.
    EXPECT_EQ(v.substr(0, 10), "--version ");
    const std::string perf = common_arg_format_help(*find(ctx, "--perf"));
    EXPECT_EQ(perf.substr(0, 18), "--perf, --no-perf ");
    // The default is given in the sense of the positive name: the field is no_perf, but the help
    // describes --perf.
    EXPECT_NE(find(ctx, "--perf")->help.find("(default: true)"), std::string::npos);
    // Long names start the help on the next line; continuation lines are indented.
    const std::string ot = common_arg_format_help(*find(ctx, "-otd"));
    EXPECT_NE(ot.find("<buffer type>,...\n" + std::string(40, ' ') + "override tensor"), std::string::npos);
    const std::string t = common_arg_format_help(*find(ctx, "-t"));
    EXPECT_NE(t.find("\n" + std::string(40, ' ') + "(env: MUREL_ARG_THREADS)\n"), std::string::npos);

    // The usage listing holds every option once, under its section.
    testing::internal::CaptureStdout();
    common_params_print_usage(ctx);
    const std::string usage = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this checks how the text begins. The
    // same form is used for the completion script below.
    EXPECT_EQ(usage.rfind("----- common params -----\n\n", 0), 0u);
    const size_t sampling = usage.find("\n\n----- sampling params -----\n\n");
    const size_t spec = usage.find("\n\n----- speculative params -----\n\n");
    const size_t own = usage.find("\n\n----- example-specific params -----\n\n");
    ASSERT_NE(sampling, std::string::npos);
    ASSERT_NE(spec, std::string::npos);
    ASSERT_NE(own, std::string::npos);
    // The sections come in a fixed order, and the position of a heading then tells which section
    // an option was printed in.
    EXPECT_LT(sampling, spec);
    EXPECT_LT(spec, own);
    EXPECT_GT(usage.find("-co,    --color"), own);  // names example 3 without being a sampling or speculative row
    EXPECT_GT(usage.find("--top-k N"), sampling);
    for (const common_option& o : ctx.options) {
        const std::string entry = common_arg_format_help(o);
        const size_t at = usage.find(entry);
        EXPECT_NE(at, std::string::npos) << o.names[0];
        // Searching again from just after the first hit finds a second copy, if there is one. When
        // the first search fails, at + 1 wraps to 0 and this line merely repeats it, so a missing
        // entry is reported once, by the line above.
        EXPECT_EQ(usage.find(entry, at + 1), std::string::npos) << o.names[0];
    }

    testing::internal::CaptureStdout();
    common_params_print_completion(ctx);
    const std::string script = testing::internal::GetCapturedStdout();
    EXPECT_EQ(script.rfind("_murel_completions() {\n", 0), 0u);
    EXPECT_NE(script.find("--help "), std::string::npos);
    EXPECT_NE(script.find("--perf "), std::string::npos);
    // The script offers the positive spelling of a switch but not its negated one.
    EXPECT_EQ(script.find("--no-perf"), std::string::npos);
    EXPECT_NE(script.find("        --model|-m)\n"), std::string::npos);
    // Completions are registered for the installed programs that use this layer, and for nothing else.
    std::vector<std::string> registered;
    const std::string complete = "complete -F _murel_completions ";
    // Collects what follows the fixed text up to the end of the line. Going on from at + 1 finds
    // every registration, so an extra program would make the comparison below fail.
    for (size_t at = script.find(complete); at != std::string::npos; at = script.find(complete, at + 1)) {
        registered.push_back(script.substr(at + complete.size(), script.find('\n', at) - at - complete.size()));
    }
    EXPECT_EQ(registered, std::vector<std::string>{"velotune-lm"});
}

TEST(ArgWrap, Lines) {
    using v = std::vector<std::string>;
    // The width is inclusive: "abc def" has 7 characters and fits into 7. At 6 no two words fit
    // together, so each gets its own line.
    EXPECT_EQ(string_wrap_lines("abc def ghi", 7), (v{"abc def", "ghi"}));
    EXPECT_EQ(string_wrap_lines("abc def ghi", 6), (v{"abc", "def", "ghi"}));
    EXPECT_EQ(string_wrap_lines("abc def ghi", 11), (v{"abc def ghi"}));
    // A word longer than the width is kept whole on a line of its own and not cut.
    EXPECT_EQ(string_wrap_lines(std::string(20, 'x'), 10), (v{std::string(20, 'x')}));
    // An empty line in the middle is kept, but the final newline does not start another line. Text
    // of spaces alone gives no line at all.
    EXPECT_EQ(string_wrap_lines("a\n\nb\n", 10), (v{"a", "", "b"}));
    EXPECT_EQ(string_wrap_lines("", 10), v{});
    EXPECT_EQ(string_wrap_lines("   ", 2), v{});
}

TEST(ArgParsers, IntegerListsAndConversions) {
    using v = std::vector<int32_t>;
    EXPECT_EQ(common_parse_int_list("1,2,3", ','), (v{1, 2, 3}));
    // One comma at the end adds nothing, while an empty piece between two commas, as in "1,,2"
    // below, is an error.
    EXPECT_EQ(common_parse_int_list("1,2,", ','), (v{1, 2}));
    EXPECT_EQ(common_parse_int_list("", ','), v{});
    // Leading spaces and text after the digits are ignored, as they are for a single integer
    // option.
    EXPECT_EQ(common_parse_int_list(" 7,12ab", ','), (v{7, 12}));
    for (const char* bad : {"1,,2", "a1", "99999999999"}) {
        try {
            common_parse_int_list(bad, ',');
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            // A number out of range is reported with the same exception type and wording as text
            // that is no number, so callers handle a single kind of failure.
            EXPECT_EQ(std::string(e.what()).rfind("invalid value: \"", 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(common_stoi(" -12x"), -12);
    EXPECT_EQ(common_stoi("-2147483648"), INT32_MIN);
    EXPECT_THROW(common_stoi("2147483648"), std::out_of_range);
    // A minus sign is accepted and wraps, so -1 becomes the largest 32-bit value, 4294967295. One
    // more than that, written out, is out of range.
    EXPECT_EQ(common_stoul("-1"), UINT32_MAX);
    EXPECT_THROW(common_stoul("4294967296"), std::out_of_range);
    EXPECT_THROW(common_stof("x"), std::invalid_argument);
    // 1e60 would fit into a double but is beyond the range of a float, about 3.4e38.
    EXPECT_THROW(common_stof("1e60"), std::out_of_range);
    EXPECT_TRUE(std::isinf(common_stof("inf")));
    // Hexadecimal floats are read too: 0x1p1 is 1 times 2 to the power 1.
    EXPECT_EQ(common_stof("0x1p1"), 2.0f);
}

TEST(ArgParsers, QuotedListsTruthWordsAndCacheTypes) {
    using v = std::vector<std::string>;
    EXPECT_EQ(string_split_quoted_list("\"a,b\",c"), (v{"a,b", "c"}));
    // Inside a quoted piece, two quotes in a row stand for one. In the next case the quote is not
    // at the start of the piece and is an ordinary character.
    EXPECT_EQ(string_split_quoted_list("\"say \"\"hi\"\"\""), (v{"say \"hi\""}));
    EXPECT_EQ(string_split_quoted_list("ab\"c"), (v{"ab\"c"}));
    // Empty text gives one empty piece, and a comma at the end gives another, unlike the integer
    // list above, which drops both.
    EXPECT_EQ(string_split_quoted_list(""), (v{""}));
    EXPECT_EQ(string_split_quoted_list("a,"), (v{"a", ""}));
    // A quote that is never closed runs to the end of the text, so the comma in it does not split.
    EXPECT_EQ(string_split_quoted_list("\"open,end"), (v{"open,end"}));
    for (const char* t : {"on", "enabled", "true", "1"}) EXPECT_TRUE(common_value_is_true(t) && !common_value_is_false(t));
    for (const char* f : {"off", "disabled", "false", "0"}) EXPECT_TRUE(common_value_is_false(f) && !common_value_is_true(f));
    // A word can be neither true nor false, so a caller has to ask both functions before it can
    // reject a value.
    for (const char* n : {"True", "yes", ""}) EXPECT_FALSE(common_value_is_true(n) || common_value_is_false(n));
    EXPECT_EQ(common_cache_type_from_name("q8_0"), OVRA_TYPE_Q8_0);
    EXPECT_EQ(common_cache_type_list_text(), "f32, f16, bf16, f8_e4m3, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1");
    try {
        common_cache_type_from_name("Q8_0");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported cache type: Q8_0");
    }
}

TEST(ArgParsers, DevicesAndOverrides) {
    murel_backend_init();
    fake_gpu& gpu = fake_gpu::get();
    EXPECT_EQ(common_parse_device_names("none"), (std::vector<ovra_backend_dev_t>{nullptr}));
    // A device list ends with a null pointer. "none" gives just that pointer, so a caller sees an
    // explicit choice of no device and not an empty list.
    EXPECT_EQ(common_parse_device_names("TESTgpu0"), (std::vector<ovra_backend_dev_t>{&gpu.dev, nullptr}));
    auto fails = [](const std::string& text, const std::string& msg) {
        try {
            common_parse_device_names(text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), msg);
        }
    };
    // "none" has its meaning only when it stands alone; inside a list it is looked up as a device
    // name and fails.
    fails("none,TestGPU0", "invalid device: none");
    fails("", "invalid device: ");
    fails("CPU", "invalid device: CPU");

    std::vector<murel_buft_override_rule> ov;
    // An empty pattern before "=" is accepted and stored, whereas a piece without "=" throws.
    common_parse_tensor_overrides("x=CPU,=CPU", ov);
    ASSERT_EQ(ov.size(), 2u);
    EXPECT_STREQ(ov[1].pattern, "");
    EXPECT_THROW(common_parse_tensor_overrides("x", ov), std::invalid_argument);
    // The comma at the end leaves an empty last piece, which fails only after "y=CPU" has been
    // added. Rules are therefore stored one by one, and the list grows from 2 to 3 despite the
    // exception.
    EXPECT_THROW(common_parse_tensor_overrides("y=CPU,", ov), std::invalid_argument);
    EXPECT_EQ(ov.size(), 3u);  // the piece before the failing one stays
    testing::internal::CaptureStdout();
    EXPECT_THROW(common_parse_tensor_overrides("x=NOPE", ov), std::invalid_argument);
    // For an unknown buffer type the valid names are printed to stdout before the exception is
    // thrown, so the capture has to surround the throwing call.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Available buffer types:\n  CPU\n"), std::string::npos);

    std::vector<murel_buft_override_rule> layers;
    common_add_layer_cpu_overrides(3, "\\.ffn_(up|down|gate)\\.", layers);
    ASSERT_EQ(layers.size(), 3u);
    // The count covers layers 0 to 2, and the given ending is attached to "blk\.2" unchanged. The
    // dots are escaped because the pattern is a regular expression.
    EXPECT_STREQ(layers[2].pattern, "blk\\.2\\.ffn_(up|down|gate)\\.");

    testing::internal::CaptureStdout();
    common_print_devices();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Available devices:\n  TestGPU0: test device (8 MiB, 3 MiB free)\n"),
              std::string::npos);
}

TEST(ArgParsers, Urls) {
    // The brackets around the IPv6 address protect its colons from being read as the port
    // separator, and they are not part of the host. The query and the fragment stay attached to
    // the path.
    common_url u = common_parse_url("https://me:pw@[::1]:8443/a/b?q#f");
    EXPECT_EQ(u.scheme, "https");
    EXPECT_EQ(u.user, "me");
    EXPECT_EQ(u.password, "pw");
    EXPECT_EQ(u.host, "::1");
    EXPECT_EQ(u.port, 8443);
    EXPECT_EQ(u.path, "/a/b?q#f");
    u = common_parse_url("https://host");
    EXPECT_EQ(u.port, 443);
    EXPECT_EQ(u.path, "/");
    // A colon with no digits after it means the default port of the scheme, 80 for http and 443
    // for https.
    EXPECT_EQ(common_parse_url("http://host:").port, 80);
    u = common_parse_url("http://host?x#y");
    EXPECT_EQ(u.host, "host?x#y");
    EXPECT_EQ(u.path, "/");
    // An "@" in the path is not user information: the host stays the one connected to.
    u = common_parse_url("https://models.example/x@evil.example/f");
    EXPECT_EQ(u.host, "models.example");
    EXPECT_EQ(u.user, "");
    EXPECT_EQ(u.path, "/x@evil.example/f");
    auto fails = [](const char* url, const char* msg) {
        try {
            common_parse_url(url);
            ADD_FAILURE() << url;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), msg);
        }
    };
    fails("ftp://x", "unsupported URL scheme: ftp");
    fails("x", "invalid URL: no scheme");
    fails("http://[::1/", "invalid IPv6 URL authority: [::1");

    // The endpoint variable decides which host counts as the hub for the token checks below.
    env_guard g("MODEL_ENDPOINT", "https://hub.test/");
    const std::string tok = std::string(COMMON_HUB_TOKEN_PREFIX) + "secret";
    EXPECT_EQ(common_hub_token_for_url(tok, "https://hub.test/m/file.okto"), tok);
    // The port belongs to the comparison: 444 is not the 443 implied by the endpoint, so the token
    // is held back and the result is empty. A token without the expected prefix is held back even
    // for the hub itself.
    EXPECT_EQ(common_hub_token_for_url(tok, "https://hub.test:444/m"), "");
    EXPECT_EQ(common_hub_token_for_url("secret", "https://hub.test/m"), "");
    EXPECT_EQ(common_hub_token_for_url(tok, "hub.test/m"), "");
    // The text before the first "@" is user information, so the host is evil.test, and the hub's
    // name in the path does not count. In the next case the "@" comes after the host, which is the
    // hub, and the token is returned.
    EXPECT_EQ(common_hub_token_for_url(tok, "https://user@evil.test/@hub.test/m"), "");
    EXPECT_EQ(common_hub_token_for_url(tok, "https://hub.test/redirect@evil.test/"), tok);
}

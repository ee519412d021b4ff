// Configuration files: the INI format, presets from its sections, and the
// order of defaults, machine-wide file, user file, environment and command line.
#include "preset.h"

#include "arg.h"
#include "common-fs.h"
#include "ngram-cache.h"

#include "common_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "fs-trace.h"

using commontest::env_guard;
using commontest::log_capture;
using commontest::scratch_dir;

namespace {

ini_sections parsed(const std::string& text) {
    ini_sections out;
    EXPECT_TRUE(preset_ini_parse(text, out)) << text;
    return out;
}

// A temporary PROGRAMDATA and user folder with their two config.ini files.
struct config_dirs {
    scratch_dir dir{"preset"};
    env_guard pd{"PROGRAMDATA", dir.file("pd").c_str()};
    env_guard home{"HOME", dir.file("home").c_str()};
    env_guard xdg{"XDG_CONFIG_HOME", nullptr};
    env_guard appdata{"APPDATA", dir.file("appdata").c_str()};
    // Joined as the loader joins them: Windows paths take backslashes there.
    std::string machine = (std::filesystem::path(dir.file("pd")) / "murelkit" / "config.ini").string();
#ifdef _WIN32
    std::string user = (std::filesystem::path(dir.file("appdata")) / "murelkit" / "config.ini").string();
#else
    std::string user = (std::filesystem::path(dir.file("home")) / ".config" / "murelkit" / "config.ini").string();
#endif

    static void write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
};

struct args {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    args(std::initializer_list<std::string> w) : words(w) {
        words.insert(words.begin(), "velotune-test");
        for (auto& s : words) ptrs.push_back(&s[0]);
    }
};

bool run_parse(common_params& p, std::initializer_list<std::string> words, std::string& err, int32_t ex = 3) {
    args a(words);
    testing::internal::CaptureStderr();
    const bool ok = common_params_parse((int)a.ptrs.size(), a.ptrs.data(), p, ex);
    err = testing::internal::GetCapturedStderr();
    return ok;
}

}  // namespace

TEST(PresetIni, LineKinds) {
    EXPECT_TRUE(parsed("").empty());
    EXPECT_TRUE(parsed("; only comments\n  # and blanks\n\t\n").empty());
    ini_sections s = parsed("a = 1\n[x]\nk=v\n[default]\nb=2\r\n[ default ]\nc=3\r[x]\nj = w");
    // A header keeps what came before it, a second one of the same name too.
    EXPECT_EQ(s["default"], (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(s["default "], (std::map<std::string, std::string>{{"c", "3"}}));
    EXPECT_EQ(s["x"], (std::map<std::string, std::string>{{"j", "w"}, {"k", "v"}}));

    s = parsed("k1 = a b   ; note\nk2 =\nk3 = \"q\" \\path\\ \nk4 = x#y\nk5 = ;c\nk1 = again\n[s] # c\n");
    EXPECT_EQ(s["default"], (std::map<std::string, std::string>{
                                {"k1", "again"}, {"k2", ""}, {"k3", "\"q\" \\path\\"}, {"k4", "x"}, {"k5", ""}}));
    EXPECT_TRUE(s.count("s"));

    ini_sections none;
    for (const char* bad : {" k = v\n", "key value\n", "1k = v\n", "[]\n", "[  ]\n", "[open\n", "\xEF\xBB\xBFk = v\n",
                            "k = caf\xE9\n", "[a] junk\n"}) {
        EXPECT_FALSE(preset_ini_parse(bad, none)) << bad;
    }
}

TEST(PresetIni, QuantTags) {
    EXPECT_EQ(preset_quant_tag("q4_k_m"), "Q4_K_M");
    EXPECT_EQ(preset_quant_tag("UD-Q4_K_XL"), "Q4_K_XL");
    EXPECT_EQ(preset_quant_tag("model.q8_0"), "Q8_0");
    EXPECT_EQ(preset_quant_tag(""), "");
}

TEST(Preset, LoadAndApply) {
    config_dirs d;
    const std::string path = d.dir.file("p.ini");
    config_dirs::write(path,
                       "version = 1\nc = 100\nctx-size = 200\nno-perf = true\nunknown-key = 1\n"
                       "[*]\nthreads = 3\nspec-draft-n-max = 12abc\n"
                       "[org/model:q4_k_m]\nMUREL_ARG_NO_SPEC_DRAFT_BACKEND_SAMPLING = on\nverbose-prompt = false\n");
    common_preset_context pctx(3);
    common_preset global;
    std::map<std::string, common_preset> presets;
    {
        log_capture log(3);
        presets = preset_load(pctx, path, global);
        const std::string text = log.text();
        EXPECT_NE(text.find("ignoring option 'unknown-key' from " + path + ": not supported by this program"),
                  std::string::npos);
        EXPECT_EQ(text.find("'version'"), std::string::npos);
        // verbose-prompt exists only for other programs.
        EXPECT_NE(text.find("ignoring option 'verbose-prompt'"), std::string::npos);
    }
    ASSERT_TRUE(presets.count("default"));
    ASSERT_TRUE(presets.count("org/model:Q4_K_M"));
    EXPECT_EQ(global.name, "*");

    common_params p;
    apply_to_params(global, p);
    apply_to_params(presets["default"], p);
    EXPECT_EQ(p.cpuparams.n_threads, 3);
    EXPECT_EQ(p.speculative.draft.n_max, 12);
    EXPECT_EQ(p.n_ctx, 200);  // "ctx-size" sorts after "c"
    EXPECT_TRUE(p.no_perf);
    apply_to_params(presets["org/model:Q4_K_M"], p);
    EXPECT_FALSE(p.speculative.draft.backend_sampling);  // the negated environment key inverts too

    // A flag, value-less or negated, reads the words its variable honours;
    // a word of neither kind is refused, not read as either.
    common_preset_context lm4(4);
    common_preset g2;
    common_params q;
    struct flag_case {
        const char* text;
        int verbose_prompt;  // -1: refused
        int no_perf;
    };
    const flag_case flags[] = {
        {"verbose-prompt = false\n", 0, 0}, {"verbose-prompt = off\n", 0, 0}, {"verbose-prompt = no\n", 0, 0},
        {"verbose-prompt = 0\n", 0, 0},      {"verbose-prompt = true\n", 1, 0}, {"verbose-prompt =\n", 1, 0},
        {"verbose-prompt = maybe\n", -1, 0}, {"no-perf = true\n", 0, 1},       {"no-perf = false\n", 0, 0},
        {"no-perf =\n", 0, 1},               {"no-perf = maybe\n", -1, 0},     {"perf = maybe\n", -1, 0},
    };
    for (const flag_case& f : flags) {
        SCOPED_TRACE(f.text);
        config_dirs::write(path, f.text);
        common_params r;
        if (f.verbose_prompt < 0) {
            EXPECT_THROW(apply_to_params(preset_load(lm4, path, g2)["default"], r), std::invalid_argument);
            continue;
        }
        apply_to_params(preset_load(lm4, path, g2)["default"], r);
        EXPECT_EQ(r.verbose_prompt, f.verbose_prompt == 1);
        EXPECT_EQ(r.no_perf, f.no_perf == 1);
    }

    // Files that are missing, unparsable (named with the first line of no
    // kind, whatever ends the lines); values that fail when applied.
    EXPECT_THROW(preset_ini_read(d.dir.file("missing.ini")), std::runtime_error);
    const struct {
        const char* text;
        int line;
    } unparsable[] = {
        {" c = 1\n", 1},
        {"\xEF\xBB\xBF" "c = 1\n", 1},  // a byte-order mark
        {"[*]\nc = 1\n\n1c = 2\n", 4},
        {"c = 1\r\n; note\r\nc 2\r\n", 3},
        {"c = 1\rb = 2\rnot a line", 3},
        {"[*]\nc = caf\xE9\n", 2},  // a Latin-1 byte, no UTF-8
        {"[open\nc = 1\n", 1},
    };
    for (const auto& c : unparsable) {
        config_dirs::write(path, c.text);
        try {
            preset_ini_read(path);
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot parse the option file " + path + ": line " +
                                                 std::to_string(c.line) +
                                                 " is no section header, key line, comment or blank line")
                << c.text;
        }
    }
    config_dirs::write(path, "c = abc\n");
    EXPECT_THROW(apply_to_params(preset_load(pctx, path, g2)["default"], q), std::invalid_argument);
    config_dirs::write(path, "c = 99999999999\n");
    EXPECT_THROW(apply_to_params(preset_load(pctx, path, g2)["default"], q), std::out_of_range);
}

#ifndef _WIN32
// A read that fails after the open (the shim swaps a folder in under the
// stream) is said as a failed read with its reason, not as a failed open.
TEST(Preset, AFailedReadIsNamedAsSuch) {
    if (const char* dir = std::getenv("VELOTUNE_DURABLE_DIR")) {  // the run with the shim
        const std::string path = std::string(dir) + "/config.ini";
        try {
            preset_ini_read(path);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot read the option file " + path + ": " + strerror(EISDIR));
        }
        return;
    }
    scratch_dir dir("preset-read");
    config_dirs::write(dir.file("work/config.ini"), "c = 1\n");
    std::string out;
    const int status = fs_trace::rerun_traced(VELOTUNE_FS_TRACE_SHIM, dir.file("trace.txt"), dir.file("work"), out,
                                              {"VELOTUNE_FS_FAIL_READ=/config.ini"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// An open or a read of the option file that the system interrupted (EINTR)
// or found not ready (EAGAIN), as network and user-space file systems
// answer, is made again: the file is read whole.
TEST(Preset, InterruptedAndWouldBlockReadsAreMadeAgain) {
    if (const char* dir = std::getenv("VELOTUNE_DURABLE_DIR")) {  // the run with the shim
        const ini_sections sections = preset_ini_read(std::string(dir) + "/config.ini");
        ASSERT_EQ(sections.count("default"), 1u);
        EXPECT_EQ(sections.at("default").at("c"), "1");
        return;
    }
    scratch_dir dir("preset-again");
    config_dirs::write(dir.file("work/config.ini"), "c = 1\n");
    for (const char* step : {"open", "read"}) {
        for (const int err : {EINTR, EAGAIN}) {
            const std::string spec = std::string(step) + ":" + std::to_string(err) + ":/config.ini";
            SCOPED_TRACE(spec);
            const std::string out =
                fs_trace::rerun_with_call_failed_once(VELOTUNE_FS_TRACE_SHIM, dir.file("trace.txt"), dir.file("work"), spec);
            EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        }
    }
}
#endif

// Preset, prompt and n-gram files deeper than the classic 260 characters and
// named outside the code page open through the layer, as the cache's files do.
TEST(Preset, FilesOnLongUnicodePaths) {
    scratch_dir dir{"preset-long"};
    std::string deep = dir.path();
    while (deep.size() < 300) deep += u8"/\u00e9\u03bb\u4e2d-" + std::string(30, 'p');
    ASSERT_TRUE(fs_make_dirs(fs_path_from_utf8(deep)));
    const std::string ini = deep + u8"/\u6a21.ini", bin = deep + "/prompt.bin", ngrams = deep + "/cache.bin";
    fs_write_file_atomic(fs_path_from_utf8(ini), "c = 123\n");
    fs_write_file_atomic(fs_path_from_utf8(bin), std::string("a\0b\r\n", 5));

    const ini_sections sections = preset_ini_read(ini);
    ASSERT_EQ(sections.count("default"), 1u);
    EXPECT_EQ(sections.at("default").at("c"), "123");

    common_params p;
    std::string err;
    ASSERT_TRUE(run_parse(p, {"-m", "m.okto", "-bf", bin}, err)) << err;
    EXPECT_EQ(p.prompt, std::string("a\0b\r\n", 5));  // bytes as they are

    common_ngram_cache cache;
    common_ngram_cache_update(cache, 1, 2, {3, 4, 5, 3, 4}, 5, false);
    ASSERT_FALSE(cache.empty());
    ASSERT_TRUE(common_ngram_cache_save(cache, ngrams));
    EXPECT_EQ(common_ngram_cache_load(ngrams), cache);
}

TEST(Preset, SourcesApplyInOrder) {
    config_dirs d;
    config_dirs::write(d.machine, "[*]\nc = 1\nb = 11\nthreads = 5\nubatch-size = 7\n[default]\nc = 2\n");
    config_dirs::write(d.user, "c = 3\nb = 33\n[*]\nb = 22\nspec-draft-n-max = 4\n");
    env_guard e1("MUREL_ARG_BATCH", "44");
    env_guard e2("MUREL_ARG_THREADS", "6");
    common_params p;
    std::string err;
    {
        log_capture log(3);
        ASSERT_TRUE(run_parse(p, {"-m", "x", "-t", "8"}, err)) << err;
        EXPECT_NE(log.text().find("using config file: " + d.machine), std::string::npos);
        EXPECT_NE(log.text().find("using config file: " + d.user), std::string::npos);
    }
    EXPECT_EQ(p.n_ctx, 3);               // user default over machine default over machine "*"
    EXPECT_EQ(p.n_batch, 44);            // environment over both files
    EXPECT_EQ(p.cpuparams.n_threads, 8); // command line over environment
    EXPECT_EQ(p.n_ubatch, 7);            // machine file alone
    EXPECT_EQ(p.speculative.draft.n_max, 4);
    EXPECT_EQ(p.n_predict, -1);          // defaults where nothing says otherwise
}

TEST(Preset, ConfigFailures) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    config_dirs d;
    // An integer without digits is a rejected value: the parse returns false, the record is restored.
    config_dirs::write(d.user, "c = abc\n");
    common_params p;
    p.n_batch = 99;
    std::string err;
    EXPECT_FALSE(run_parse(p, {"-m", "x"}, err));
    EXPECT_NE(err.find("invalid stoi argument"), std::string::npos);
    EXPECT_EQ(p.n_batch, 99);

    // Anything else ends the program with status 1.
    auto exits = [&](const std::string& text, const char* msg) {
        config_dirs::write(d.user, text);
        common_params q;
        args a({"-m", "x"});
        EXPECT_EXIT(common_params_parse((int)a.ptrs.size(), a.ptrs.data(), q, 3), testing::ExitedWithCode(1), msg)
            << text;
    };
    exits("spec-draft-type-k = nope\n", "Unsupported cache type: nope");
    exits("c = 99999999999\n", "stoi argument out of range");
    exits("  indented = 1\n", "cannot parse the option file .*: line 1 is no section header");
#ifndef _WIN32
    // A link named config.ini that leads nowhere is no missing file: its settings would be lost without a word.
    {
        std::filesystem::remove(d.user);
        ASSERT_EQ(::symlink((d.user + ".moved").c_str(), d.user.c_str()), 0);
        common_params q;
        args a({"-m", "x"});
        EXPECT_EXIT(common_params_parse((int)a.ptrs.size(), a.ptrs.data(), q, 3), testing::ExitedWithCode(1),
                    "the option file .*config.ini is a link that leads nowhere");
        std::filesystem::remove(d.user);
    }
#endif

    // Without PROGRAMDATA and without a user folder nothing is read or logged above debug level.
    env_guard pd("PROGRAMDATA", nullptr);
    env_guard home("HOME", nullptr);
    env_guard appdata("APPDATA", nullptr);
    log_capture log(4);
    common_params q;
    EXPECT_TRUE(run_parse(q, {"-m", "x"}, err)) << err;
    EXPECT_EQ(log.text().find("config"), std::string::npos);
}

// A caller that words its own message learns where a refused value stands:
// the variable, or the file, its line (whatever ends the lines) and the key.
TEST(Preset, RefusedValuesSayWhereTheyStand) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct refused_case {
        const char* name;
        const char* user_text;  // the user file; null: none
        const char* env_value;  // MUREL_ARG_UBATCH; null: unset
        std::string text;       // the parser's own message
        int line;
        const char* key;
        const char* value;
    };
    const refused_case cases[] = {
        {"digits missing", "c = 5\n\nubatch-size = x\n", nullptr, "invalid stoi argument", 3, "ubatch-size", "x"},
        {"CRLF lines", "; note\r\n[*]\r\nubatch-size = x\r\n", nullptr, "invalid stoi argument", 3, "ubatch-size", "x"},
        {"CR lines", "[*]\r\rub = 9x\r", nullptr, "", 0, "", ""},  // 9x reads as 9: no refusal
        {"CR lines refused", "[*]\r\rub = y\r", nullptr, "invalid stoi argument", 3, "ub", "y"},
        {"the last of a repeated key", "ub = 1\nub = 2\nub = q\n", nullptr, "invalid stoi argument", 3, "ub", "q"},
        {"out of range", "[default]\nubatch-size = 99999999999\n", nullptr, "stoi argument out of range", 2,
         "ubatch-size", "99999999999"},
        {"handler", "cache-type-k = nope\n", nullptr, "Unsupported cache type: nope", 1, "cache-type-k", "nope"},
        {"environment", nullptr, "abc", "error while handling environment variable \"MUREL_ARG_UBATCH\": invalid stoi argument\n\n",
         0, "", "abc"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        config_dirs d;
        if (c.user_text) config_dirs::write(d.user, c.user_text);
        env_guard e("MUREL_ARG_UBATCH", c.env_value);
        common_params p;
        p.n_ubatch = 99;
        args a({"-m", "x"});
        common_params_refusal r;
        testing::internal::CaptureStderr();
        const bool ok = common_params_parse((int)a.ptrs.size(), a.ptrs.data(), p, 3, nullptr, &r);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.text.empty()) {
            EXPECT_TRUE(ok) << r.text;
            EXPECT_EQ(p.n_ubatch, 9);
            continue;
        }
        ASSERT_FALSE(ok);
        EXPECT_EQ(err.find(c.text), std::string::npos) << "printed although the caller takes it: " << err;
        EXPECT_EQ(p.n_ubatch, 99);  // restored, the failures that end the program too
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.origin.option, std::string(c.key) == "cache-type-k" ? "--cache-type-k" : "--ubatch-size");
        EXPECT_EQ(r.origin.value, c.value);
        if (c.env_value) {
            EXPECT_EQ(r.origin.variable, "MUREL_ARG_UBATCH");
            EXPECT_EQ(r.origin.file, "");
            EXPECT_EQ(r.origin.reason, "invalid stoi argument");
        } else {
            EXPECT_EQ(r.origin.variable, "");
            EXPECT_EQ(r.origin.file, d.user);
            EXPECT_EQ(r.origin.line, c.line);
            EXPECT_EQ(r.origin.key, c.key);
            EXPECT_EQ(r.origin.reason, c.text);
        }
    }
    common_params p;
    common_params_refusal r;
    {
        // The machine-wide file is named as well.
        config_dirs d;
        config_dirs::write(d.machine, "\n\n[*]\nubatch-size = z\n");
        args a({"-m", "x"});
        EXPECT_FALSE(common_params_parse((int)a.ptrs.size(), a.ptrs.data(), p, 3, nullptr, &r));
        EXPECT_EQ(r.origin.file, d.machine);
        EXPECT_EQ(r.origin.line, 4);
    }
    // A value on the command line has no origin of this kind.
    config_dirs none;
    args bad({"-m", "x", "-ub", "w"});
    EXPECT_FALSE(common_params_parse((int)bad.ptrs.size(), bad.ptrs.data(), p, 3, nullptr, &r));
    EXPECT_EQ(r.origin.file, "");
    EXPECT_EQ(r.origin.variable, "");
    EXPECT_NE(r.text.find("error while handling argument \"-ub\": invalid stoi argument"), std::string::npos) << r.text;
}

// A post-parse check refuses values that parse alone: the refusal names where
// each of them stands (the file and line, the variable, or the command line),
// the last place that set it, and none for the values left at their defaults.
TEST(Preset, ValuesRefusedTogetherSayWhereEachStands) {
    struct where {
        const char* option;
        const char* variable;  // or empty
        bool in_file;          // else the command line or the variable
        int line;
        const char* key;
        const char* value;
    };
    struct together_case {
        const char* name;
        const char* user_text;
        const char* env_jinja;  // MUREL_ARG_JINJA; null: unset
        std::vector<std::string> argv;
        std::string text;
        std::vector<where> named;
    };
    const std::string eos_text = "error: --ignore-eos is not supported with --grammar or --json-schema\n";
    const together_case cases[] = {
        {"both in the file", "[*]\nignore-eos = true\n\njson-schema = {}\n", nullptr, {"-m", "x"}, eos_text,
         {{"--ignore-eos", "", true, 2, "ignore-eos", "true"}, {"--json-schema", "", true, 4, "json-schema", "{}"}}},
        {"a file and a variable", "chat-template = {{ nothing }}\n", "false", {"-m", "x"},
         "error: the supplied chat template is not supported: {{ nothing }}\nnote: murelkit was started without "
         "--jinja, we only support commonly used templates\n",
         {{"--chat-template", "", true, 1, "chat-template", "{{ nothing }}"},
          {"--jinja", "MUREL_ARG_JINJA", false, 0, "", "false"}}},
        {"the command line over the file", "grammar = root ::= \"b\"\nignore-eos = false\n", nullptr,
         {"-m", "x", "--ignore-eos"}, eos_text,
         {{"--ignore-eos", "", false, 0, "", ""}, {"--grammar", "", true, 1, "grammar", "root ::= \"b\""}}},
        {"interactive from the file", "prompt-cache-all = true\ninteractive-first = true\n", nullptr, {"-m", "x"},
         "error: --prompt-cache-all not supported in interactive mode yet\n",
         {{"--prompt-cache-all", "", true, 1, "prompt-cache-all", "true"},
          {"--interactive-first", "", true, 2, "interactive-first", "true"}}},
    };
    for (const together_case& c : cases) {
        SCOPED_TRACE(c.name);
        config_dirs d;
        config_dirs::write(d.user, c.user_text);
        env_guard e("MUREL_ARG_JINJA", c.env_jinja);
        std::vector<std::string> words = {"velotune-test"};
        words.insert(words.end(), c.argv.begin(), c.argv.end());
        std::vector<char*> ptrs;
        for (auto& w : words) ptrs.push_back(&w[0]);
        common_params p;
        common_params_refusal r;
        ASSERT_FALSE(common_params_parse((int)ptrs.size(), ptrs.data(), p, 4, nullptr, &r));
        EXPECT_EQ(r.text, c.text);
        ASSERT_EQ(r.checked.size(), c.named.size());
        for (size_t i = 0; i < c.named.size(); i++) {
            const where& w = c.named[i];
            const common_params_value_origin& o = r.checked[i];
            EXPECT_EQ(o.option, w.option) << i;
            EXPECT_EQ(o.variable, w.variable) << i;
            EXPECT_EQ(o.file, w.in_file ? d.user : "") << i;
            EXPECT_EQ(o.line, w.line) << i;
            EXPECT_EQ(o.key, w.key) << i;
            EXPECT_EQ(o.value, w.value) << i;
        }
    }
    // A value refused alone carries no list of values checked together.
    config_dirs d;
    config_dirs::write(d.user, "ub = q\n");
    args a({"-m", "x"});
    common_params p;
    common_params_refusal r;
    r.checked.resize(1);
    EXPECT_FALSE(common_params_parse((int)a.ptrs.size(), a.ptrs.data(), p, 3, nullptr, &r));
    EXPECT_EQ(r.origin.line, 1);
    EXPECT_TRUE(r.checked.empty());
}

TEST(Preset, SecretsAreMaskedInDebugLines) {
    config_dirs d;
    const std::string path = d.dir.file("s.ini");
    config_dirs::write(path, "hf-token = vt_supersecret\nmodel-url = https://me:pw@host.example/m.okto\nc = 64\n");
    common_preset_context pctx(3);
    common_preset g;
    log_capture log(5);
    preset_load(pctx, path, g);
    const std::string text = log.text();
    EXPECT_NE(text.find("accepted option: c = 64"), std::string::npos) << text;
    EXPECT_NE(text.find("accepted option: hf-token = ****"), std::string::npos) << text;
    EXPECT_NE(text.find("https://****@host.example/m.okto"), std::string::npos) << text;
    EXPECT_EQ(text.find("supersecret"), std::string::npos);
    EXPECT_EQ(text.find("me:pw"), std::string::npos);
}

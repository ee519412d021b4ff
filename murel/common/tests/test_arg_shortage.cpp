// Parsing options when memory runs out: every allocation of a parse fails in
// turn, and the shortage must reach the caller as std::bad_alloc, never as a
// rejected argument, an exit or a parse that left the user's settings out.
// This program's own operator new makes one allocation fail.
#include "arg.h"
#include "common_test_util.h"
#include "failing-new.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

using commontest::env_guard;
using commontest::scratch_dir;

namespace {

// The words the language-model worker hands the parser for its drafter.
const char* const k_words[] = {"velotune-lm", "-m", "target.okto", "-md", "draft.okto", "--spec-type",
                               "draft-dspark", "--spec-draft-n-max", "8", "--no-spec-draft-backend-sampling",
                               "-c", "256", "-b", "512", "-ngl", "0", "-ngld", "0"};

enum class outcome { parsed, rejected, shortage, settings_lost };

// `hit`: the armed allocation was reached.
outcome parse_once(long fail_at, bool* hit = nullptr) {
    std::vector<std::string> words(std::begin(k_words), std::end(k_words));
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    common_params params;
    outcome o = outcome::parsed;
    if (fail_at > 0) failing_new::fail_nth(fail_at);
    try {
        if (!common_params_parse(static_cast<int>(words.size()), argv.data(), params, 3)) o = outcome::rejected;
        else if (params.sampling.temp != 0.25f) o = outcome::settings_lost;  // the user's config.ini
    } catch (const std::bad_alloc&) {
        o = outcome::shortage;
    }
    if (hit) *hit = failing_new::failed();
    failing_new::never();
    return o;
}

TEST(ArgShortage, EveryFailedAllocationOfAParseReachesTheCallerAsBadAlloc) {
    // The common logger's thread does not survive a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch_dir dir{"arg-shortage"};
    env_guard pd{"PROGRAMDATA", nullptr};
    env_guard home{"HOME", dir.file("home").c_str()};
    env_guard xdg{"XDG_CONFIG_HOME", nullptr};
    env_guard appdata{"APPDATA", dir.file("appdata").c_str()};
#ifdef _WIN32
    const std::filesystem::path user = std::filesystem::path(dir.file("appdata")) / "murelkit" / "config.ini";
#else
    const std::filesystem::path user = std::filesystem::path(dir.file("home")) / ".config" / "murelkit" / "config.ini";
#endif
    std::filesystem::create_directories(user.parent_path());
    std::ofstream(user, std::ios::binary) << "[*]\ntemp = 0.25\n";
    ASSERT_EQ(parse_once(0), outcome::parsed);
    // In a child: the parser's other errors end the process, which then reports where.
    EXPECT_EXIT(
        {
            int shortages = 0;
            for (long n = 1;; n++) {
                bool hit = false;
                const outcome o = parse_once(n, &hit);
                if (o == outcome::rejected || o == outcome::settings_lost) {
                    fprintf(stderr, "allocation %ld: %s\n", n,
                            o == outcome::rejected ? "the shortage was taken for a bad argument"
                                                   : "the user's settings were left out");
                    std::_Exit(2);
                }
                if (!hit) break;  // the parse made fewer than n allocations
                if (o == outcome::shortage) shortages++;
            }
            fprintf(stderr, "%d shortages\n", shortages);
            std::_Exit(shortages > 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "shortages");
}

}  // namespace

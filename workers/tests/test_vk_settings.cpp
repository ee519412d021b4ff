// Both real workers on the Vulkan device (lavapipe, Vulkan0) under a size or
// count setting the device cannot take: each ends before its ready line with
// exit code 1, a line naming the variable and its value, and its own tagged
// FATAL line last; never an assertion or a signal. A value the device takes
// still starts them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lm_pipe.h"
#include "worker_process.h"

namespace {

#ifndef VELOTUNE_VK_PROGRAM_DIR
#define VELOTUNE_VK_PROGRAM_DIR VELOTUNE_BINARY_DIR
#endif
const char* const k_lm = VELOTUNE_VK_PROGRAM_DIR "/workers/lm/velotune-lm";
const char* const k_dit = VELOTUNE_VK_PROGRAM_DIR "/workers/dit/velotune-dit";

struct models {
    std::string lm, drafter, dit, decoder;
};

const models& example_models() {
    static models m;
    if (m.lm.empty()) {
        const std::string d = lm_pipe::temp_dir();
        auto run = [&](const std::vector<std::string>& argv) {
            worker_process::child c(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), d + "/tool.txt");
            EXPECT_EQ(c.finish(), 0) << argv[0];
        };
        run({VELOTUNE_BINARY_DIR "/workers/lm/velotune-lm-example-model", d + "/lm.okto"});
        run({VELOTUNE_BINARY_DIR "/workers/lm/velotune-lm-example-model", d + "/drafter.okto", "--drafter"});
        run({VELOTUNE_BINARY_DIR "/workers/dit/velotune-dit-example-models", d});
        m = {d + "/lm.okto", d + "/drafter.okto", d + "/dit.okto", d + "/decoder.okto"};
    }
    return m;
}

struct outcome {
    int code;
    std::string first_out, err;
};

// One worker with one variable set, its standard input closed at once; the
// audio worker on Vulkan0, or without --device; the language-model worker
// with its drafter when asked.
outcome run(bool lm, const std::string& name, const std::string& value, bool device = true, bool drafter = false) {
    const models& m = example_models();
    worker_process::launch how;
    how.env = {{name, value}};
    std::vector<std::string> args =
        lm ? std::vector<std::string>{"--model", m.lm}
           : std::vector<std::string>{"--dit", m.dit, "--decoder", m.decoder, "--device", "Vulkan0"};
    if (!lm && !device) args.resize(4);
    if (lm && drafter) args.insert(args.end(), {"--drafter", m.drafter});
    lm_pipe::worker w(lm ? k_lm : k_dit, args, how);
    outcome o;
    o.first_out = w.line();
    o.code = w.finish();
    // The validation layer's own note of its log file may follow the worker's last line.
    std::istringstream all(w.err());
    for (std::string line; std::getline(all, line);) {
        if (line.rfind("Validation Layer Info", 0) != 0) o.err += line + "\n";
    }
    return o;
}

TEST(VkSettings, MalformedSizesAndCountsEndBothWorkersBeforeReady) {
    const std::vector<const char*> names = {"OVRA_VK_MAX_NODES_PER_SUBMIT", "OVRA_VK_FORCE_MAX_ALLOCATION_SIZE",
                                            "OVRA_VK_FORCE_MAX_BUFFER_SIZE", "OVRA_VK_SUBALLOCATION_BLOCK_SIZE"};
    // Digits only, within the variable's width: no sign, blank or trailing text.
    std::vector<std::pair<std::string, std::string>> cases;
    for (const char* n : names) {
        for (const char* v : {"", "abc", "-1", "99999999999999999999", " 7", "7k"}) cases.push_back({n, v});
    }
    // A size of nothing holds nothing; a count of 0 nodes is read as 1 (below).
    cases.push_back({"OVRA_VK_FORCE_MAX_ALLOCATION_SIZE", "0"});
    cases.push_back({"OVRA_VK_FORCE_MAX_BUFFER_SIZE", "0"});
    cases.push_back({"OVRA_VK_SUBALLOCATION_BLOCK_SIZE", "0"});
    // A count past 32 bits that a 64-bit size would take.
    cases.push_back({"OVRA_VK_MAX_NODES_PER_SUBMIT", "4294967296"});
    for (bool lm : {true, false}) {
        const std::string fatal = lm ? "[LM] FATAL: " : "[Load] FATAL: ";
        for (const auto& c : cases) {
            const outcome o = run(lm, c.first, c.second);
            const std::string what = (lm ? "LM " : "DiT ") + c.first + "=\"" + c.second + "\"";
            EXPECT_EQ(o.code, 1) << what << "\n" << o.err;
            EXPECT_EQ(o.first_out, "") << what;
            EXPECT_NE(o.err.find("ovra_vulkan: Vulkan0: " + c.first + "=\"" + c.second + "\": "), std::string::npos)
                << what << "\n" << o.err;
            EXPECT_EQ(worker_process::last_line(o.err).compare(0, fatal.size(), fatal), 0) << what << "\n" << o.err;
            EXPECT_EQ(o.err.find("ASSERT"), std::string::npos) << what << "\n" << o.err;
        }
    }
    // The drafter's option parse loads the target through the same loader.
    for (const char* n : names) {
        const outcome o = run(true, n, "abc", true, true);
        EXPECT_EQ(o.code, 1) << n << "\n" << o.err;
        EXPECT_EQ(o.first_out, "") << n;
        EXPECT_NE(o.err.find(std::string(n) + "=\"abc\": not a whole number"), std::string::npos) << n << "\n" << o.err;
        EXPECT_EQ(worker_process::last_line(o.err).rfind("[LM] FATAL: ", 0), 0u) << n << "\n" << o.err;
    }
}

TEST(VkSettings, ValuesTheDeviceTakesStartBothWorkers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"OVRA_VK_MAX_NODES_PER_SUBMIT", "0"},
        {"OVRA_VK_MAX_NODES_PER_SUBMIT", "4294967295"},
        {"OVRA_VK_FORCE_MAX_ALLOCATION_SIZE", "18446744073709551615"},
        {"OVRA_VK_FORCE_MAX_BUFFER_SIZE", "1073741824"},
        {"OVRA_VK_SUBALLOCATION_BLOCK_SIZE", "1"}};
    for (bool lm : {true, false}) {
        for (const auto& c : cases) {
            const outcome o = run(lm, c.first, c.second);
            const std::string what = (lm ? "LM " : "DiT ") + c.first + "=\"" + c.second + "\"";
            EXPECT_EQ(o.first_out.compare(0, 6, "ready "), 0) << what << "\n" << o.err;
            EXPECT_EQ(o.code, 0) << what << "\n" << o.err;
        }
    }
}

// An index past the device list, and OVRA_DISABLE_VULKAN whatever its value,
// leave Vulkan out with a line naming the variable, and both workers serve on
// the CPU; under LeakSanitizer (the sanitizer build) the instance left behind
// must leave no block unreachable at exit.
TEST(VkSettings, AVariableThatLeavesVulkanOutIsNamedAndLeavesNoLeak) {
    const std::string disabled = "Vulkan backend disabled by OVRA_DISABLE_VULKAN environment variable\n";
    const std::vector<std::vector<std::string>> cases = {
        {"OVRA_VK_VISIBLE_DEVICES", "1", " in OVRA_VK_VISIBLE_DEVICES.\n"},
        {"OVRA_VK_VISIBLE_DEVICES", "-1", " in OVRA_VK_VISIBLE_DEVICES.\n"},
        {"OVRA_VK_VISIBLE_DEVICES", "0,1", " in OVRA_VK_VISIBLE_DEVICES.\n"},
        {"OVRA_DISABLE_VULKAN", "", disabled},
        {"OVRA_DISABLE_VULKAN", "0", disabled}};
    for (bool lm : {true, false}) {
        for (const auto& c : cases) {
            const outcome o = run(lm, c[0], c[1], false);
            const std::string what = std::string(lm ? "LM " : "DiT ") + c[0] + "=\"" + c[1] + "\"";
            EXPECT_EQ(o.first_out.compare(0, 6, "ready "), 0) << what << "\n" << o.err;
            if (!lm) {
                EXPECT_EQ(o.first_out, "ready CPU midpoint\n") << what;
            }
            EXPECT_EQ(o.code, 0) << what << "\n" << o.err;
            EXPECT_NE(o.err.find(c[2]), std::string::npos) << what << "\n" << o.err;
            EXPECT_EQ(o.err.find("LeakSanitizer"), std::string::npos) << what << "\n" << o.err;
        }
    }
}

}  // namespace

// The loop-configuration check over small metadata-only model files. This
// program's own operator new makes one allocation fail.
#include "failing-new.h"
#include "loop_check.h"
#include "okto-writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <new>
#include <optional>

namespace {

// Saves a file that holds only metadata and returns its path, which the caller removes. With no
// `eps` the epsilon key is left out altogether rather than written as 0, so the absent case can be
// tested. The process id in the name keeps test processes running at the same time apart.
std::string write_file(const std::string& name, std::optional<float> eps, std::vector<std::string> tap_keys = {}) {
    okto_writer::file f;
    f.set("general.architecture", "qwen35");
    if (eps) f.set("qwen35.loop.ortho_epsilon", *eps);
    for (const std::string& k : tap_keys) f.set(k, uint32_t(1));
    const std::string path = testing::TempDir() + "lm_loop_" + std::to_string(getpid()) + "_" + name + ".okto";
    EXPECT_TRUE(f.save(path));
    return path;
}

TEST(LmLoopCheck, Cases) {
    const std::string plain = write_file("plain", std::nullopt);
    const std::string eps = write_file("eps", 0.125f);
    const std::string draft2 = write_file("draft2", std::nullopt, {"velotune.brisk.draft_taps.2"});
    const std::string draft3 = write_file("draft3", std::nullopt, {"velotune.brisk.draft_taps.3"});
    const std::string draft_none = write_file("draft_none", std::nullopt);
    // Never created, so any attempt to read it fails.
    const std::string missing = testing::TempDir() + "lm_loop_missing.okto";
    // Holds the epsilon key as an integer instead of a float. The check has to refuse it and not
    // treat the key as absent, which would pass as epsilon 0.
    okto_writer::file wrong;
    wrong.set("qwen35.loop.ortho_epsilon", uint32_t(1));
    const std::string wrong_type = testing::TempDir() + "lm_loop_" + std::to_string(getpid()) + "_wrong.okto";
    ASSERT_TRUE(wrong.save(wrong_type));

    // An empty `drafter` means none is given, a negative `expect` asks for no epsilon comparison,
    // and a null `depth` stands for an unset one.
    struct row {
        const char* name;
        std::string model, drafter;
        float expect;
        const char* depth;
        bool ok, drop;
        std::string message;  // how the message starts
    };
    // Dropping a drafter is not an error: those rows still expect `ok`. With epsilon 0.125 the
    // drafter needs the tap key of the depth in use, so depth 3 keeps draft3 and drops draft2,
    // while an unset depth keeps draft2. With epsilon 0 it is kept only without the tap 2 key and
    // at depth 2 or unset.
    const row rows[] = {
        {"no check", missing, "", -1.0f, nullptr, true, false, ""},
        {"epsilon 0 against no key", plain, "", 0.0f, nullptr, true, false, ""},
        {"epsilon matches", eps, "", 0.125f, nullptr, true, false, ""},
        // The matched line last, after the one that says what to do.
        {"epsilon differs", eps, "", 0.0f, nullptr, false, false,
         "[LM] " + eps + " was converted with loop epsilon 0.125 (qwen35.loop.ortho_epsilon, 0 when absent), not "
         "the 0 of --expect-ortho-eps: the driving process's converter writes it again from the checkpoint it "
         "selected\nOKTO loop configuration differs from the selected checkpoint. Convert its language-model OKTO "
         "again (expected epsilon 0, found 0.125).\n"},
        {"target unreadable", missing, "", 0.0f, nullptr, false, false, "[LM] FATAL: Could not read target OKTO metadata from "},
        {"target key of another type", wrong_type, "", 0.0f, nullptr, false, false, "[LM] FATAL: Could not read target OKTO"},
        {"draft unreadable", plain, missing, -1.0f, nullptr, false, false, "[LM] FATAL: Could not read draft OKTO metadata from "},
        {"eps 0, depth unset, no tap 2: kept", plain, draft_none, -1.0f, nullptr, true, false, ""},
        {"eps 0, depth 3: dropped", plain, draft_none, -1.0f, "3", true, true, ""},
        {"eps 0, depth 2 set: kept", plain, draft_none, -1.0f, "2", true, false, ""},
        {"eps 0, draft has tap 2: dropped", plain, draft2, -1.0f, nullptr, true, true, ""},
        {"eps > 0, depth 3, tap 3: kept", eps, draft3, -1.0f, "3", true, false, ""},
        {"eps > 0, depth 3, tap 2 only: dropped", eps, draft2, -1.0f, "3", true, true, ""},
        {"eps > 0, depth unset, tap 2: kept", eps, draft2, -1.0f, nullptr, true, false, ""},
    };
    for (const row& r : rows) {
        const lm_loop_check_result res = lm_check_loop_configuration(r.model, r.drafter, r.expect, r.depth);
        EXPECT_EQ(res.ok, r.ok) << r.name;
        EXPECT_EQ(res.drop_drafter, r.drop) << r.name;
        // A prefix match, so an empty expected message accepts any text.
        EXPECT_EQ(res.message.rfind(r.message, 0), 0u) << r.name << ": " << res.message;
    }
    for (const std::string& p : {plain, eps, draft2, draft3, draft_none, wrong_type}) remove(p.c_str());
}

// A file that cannot be read for want of memory is named as a shortage, with
// the worker's tag, and never as a file that cannot be read.
TEST(LmLoopCheck, AShortageWhileReadingIsNotAnUnreadableFile) {
    const std::string eps = write_file("short_eps", 0.125f);
    const std::string draft = write_file("short_draft", std::nullopt, {"velotune.brisk.draft_taps.3"});
    // A run with no failing allocation comes first: it shows that a refusal in the loop below
    // stems from the shortage and not from the files.
    const lm_loop_check_result clean = lm_check_loop_configuration(eps, draft, 0.125f, "3");
    ASSERT_TRUE(clean.ok) << clean.message;
    int named = 0;
    // Fails the first allocation, then the second, and so on. The loop ends once `n` exceeds the
    // number of allocations a check makes, because then nothing fails.
    for (long n = 1;; n++) {
        failing_new::fail_nth(n);
        lm_loop_check_result r;
        bool thrown = false;
        try {
            r = lm_check_loop_configuration(eps, draft, 0.125f, "3");
        } catch (const std::bad_alloc&) {
            thrown = true;  // the worker's start-up names it
        }
        // Read and disarmed before any expectation runs, since the test framework allocates too
        // and could take the failure itself.
        const bool hit = failing_new::failed();
        failing_new::never();
        if (!hit) break;
        if (thrown) continue;
        // The check got over the failed allocation. It must then still keep the drafter, or a
        // shortage would pass for a missing tap.
        if (r.ok) {
            EXPECT_FALSE(r.drop_drafter) << "allocation " << n;
            continue;
        }
        const bool shortage = r.message.rfind("[LM] FATAL: out of memory while reading the ", 0) == 0;
        EXPECT_TRUE(shortage) << "allocation " << n << ": " << r.message;
        if (!shortage) break;
        named++;
        // The newline after the path makes sure the whole name was printed.
        const bool target = r.message.find("target OKTO metadata from " + eps + "\n") != std::string::npos;
        const bool drafter = r.message.find("draft OKTO metadata from " + draft + "\n") != std::string::npos;
        EXPECT_TRUE(target || drafter) << r.message;
    }
    // Without this the test would pass even if every failure were thrown or absorbed and no
    // message were ever examined.
    EXPECT_GT(named, 0);
    remove(eps.c_str());
    remove(draft.c_str());
}

}  // namespace

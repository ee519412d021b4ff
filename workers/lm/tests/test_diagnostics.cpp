// The worker's diagnostics: name tables, split lists, the log filter and the
// report lines that need no loaded model.
#include "common-log.h"
#include "common.h"
#include "diagnostics.h"
#include "worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Takes a plain function pointer, so only lambdas without captures fit. A caller that needs data
// of its own must keep it in static storage, as ModelParamsDevices does.
std::string printed(void (*print)(FILE*)) {
    FILE* f = tmpfile();
    print(f);
    std::string s;
    // C requires a repositioning call between writing and reading the same stream. This one also
    // puts the read at the first byte.
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Standard error while `f` runs.
template <typename F>
std::string stderr_of(F&& f) {
    // Text still buffered from before the call belongs to the real standard error. Without this
    // flush it would end up in the capture.
    fflush(stderr);
    const int saved = dup(2);
    FILE* capture = tmpfile();
    // The redirection is made on descriptor 2, not on the stderr stream, so it holds for the whole
    // process: text written by another thread, such as the common logger's, is captured too.
    dup2(fileno(capture), 2);
    f();
    // Must come before descriptor 2 is restored, or whatever `f` left in the buffer would go to
    // the real standard error and be missing from the result.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string s;
    // Descriptor 2 was a duplicate of this file's descriptor and shares its offset, which the
    // captured writes moved to the end. Reading has to start from 0 again.
    rewind(capture);
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), capture)) > 0) s.append(buf, n);
    fclose(capture);
    return s;
}

TEST(LmDiagnostics, NameTables) {
    struct row {
        const char* (*table)(int32_t);
        int32_t value;
        const char* name;
    };
    // The rows sit mostly at the edges of each table. A value outside a table gives "unknown", but
    // -1 is a real entry in some tables (pooling, flash attention, rope type) and not in others
    // (device type). Rope type values also have gaps: 40 has a name while 1 has none.
    const row rows[] = {
        {pooling_type_name, -1, "unspecified"}, {pooling_type_name, 4, "rank"},  {pooling_type_name, 5, "unknown"},
        {device_type_name, 2, "igpu"},          {device_type_name, 4, "meta"},   {device_type_name, -1, "unknown"},
        {split_mode_name, 3, "tensor"},         {load_mode_name, 3, "mmap+mlock"}, {load_mode_name, 4, "direct-io"},
        {load_mode_name, -2, "unknown"},        {lazy_mode_name, 2, "on"},       {flash_attn_name, -1, "auto"},
        {rope_scaling_name, 3, "longrope"},     {attention_type_name, 1, "non-causal"}, {ctx_type_name, 1, "mtp"},
        {rope_type_name, -1, "none"},           {rope_type_name, 40, "imrope"},  {rope_type_name, 1, "unknown"},
        {drafter_variant_name, 2, "dspark"},    {drafter_variant_name, 4, "unknown"},
        {drafter_type_name, 5, "draft-dspark"}, {drafter_type_name, 12, "ngram-cache"},
        {drafter_type_name, 13, "unknown"},
    };
    for (const row& r : rows) EXPECT_STREQ(r.table(r.value), r.name) << r.value;
}

TEST(LmDiagnostics, TensorSplitText) {
    const float zeros[4] = {0, 0, 0, 0};
    const float shares[4] = {3, 0, 1, -2};
    const float nan_share[2] = {NAN, 0};
    EXPECT_EQ(lm_tensor_split_text(zeros, 4), "none");
    EXPECT_EQ(lm_tensor_split_text(nullptr, 4), "none");
    // Entries that are zero or negative are left out, not printed as 0: {3, 0, 1, -2} gives two
    // numbers, so a position in the text is not a device index. NaN is kept, as the last check
    // shows, so a broken share stays visible.
    EXPECT_EQ(lm_tensor_split_text(shares, 4), "3.000000,1.000000");
    EXPECT_EQ(lm_tensor_split_text(shares, 1), "3.000000");
    EXPECT_EQ(lm_tensor_split_text(nan_share, 2), "nan");
}

TEST(LmDiagnostics, ModelParamsDevices) {
    murel_model_params p = murel_model_default_params();
    // Static because the lambdas below may not capture. Both calls print this one object, so the
    // second sees the first's values plus the changes made in between.
    static murel_model_params params;
    params = p;
    std::string s = printed([](FILE* f) { log_model_params("target", params, f); });
    EXPECT_NE(s.find("[LM] target model params: n_gpu_layers="), std::string::npos);
    EXPECT_NE(s.find(" devices=all tensor_split=none "), std::string::npos) << s;
    EXPECT_NE(s.find(" kv_overrides=no tensor_buft_overrides=no\n"), std::string::npos);
    // A device list ends at a null entry, so this one is empty. That differs from a null list
    // pointer, which the first half expects to print as "all".
    static ovra_backend_dev_t none[1] = {nullptr};
    params.devices = none;
    // The other fourteen shares are zero and therefore do not appear in the expected text.
    static const float split[16] = {3, 1};
    params.tensor_split = split;
    s = printed([](FILE* f) { log_model_params("draft", params, f); });
    EXPECT_NE(s.find("[LM] draft model params: "), std::string::npos);
    // An empty list: nothing between the key and the next blank.
    EXPECT_NE(s.find(" devices= tensor_split=3.000000,1.000000 "), std::string::npos) << s;
}

TEST(LmDiagnostics, RequestedParamsOfAFreshRecord) {
    const std::string s = printed([](FILE* f) { log_requested_params(common_params(), f); });
    const char* lines[] = {
        "[LM] requested: model=\n",
        "[LM]   draft=\n",
        "[LM]   n_ctx=0 n_batch=2048 n_ubatch=512 n_parallel=1 n_outputs_max=0 n_outputs_max_per_seq=1\n",
        "[LM]   n_gpu_layers=-1 draft_n_gpu_layers=-1 split_mode=layer main_gpu=0 tensor_split=none\n",
        "[LM]   load_mode=auto lazy_mode=auto n_threads=-1 n_threads_batch=-1 poll=50 priority=0 strict_cpu=0 "
        "cpumask=all\n",
        "[LM]   flash_attn=auto type_k=f16 type_v=f16 offload_kqv=1 op_offload=1 swa_full=0 kv_unified=0\n",
        "[LM]   rope_scaling=unspecified rope_freq_base=0 rope_freq_scale=0 yarn=-1/-1/-1/-1/0\n",
        "[LM]   fit_params=1 fit_params_min_ctx=4096 fit_margin=1024 MiB\n",
        "[LM]   speculative=none n_max=3 n_min=0 p_min=0 backend_sampling=1 probabilistic=0\n",
    };
    std::string expected;
    for (const char* l : lines) expected += l;
    // The whole text is compared, so a field that is added, renamed, reordered or given another
    // default needs its line above changed as well.
    EXPECT_EQ(s, expected);
}

// Debug and continuation text is dropped, warnings and errors are shown
// whatever the common logger's verbosity, and vocabulary notices are counted
// instead.
TEST(LmDiagnostics, LogCallback) {
    lm_reset_filtered_notices();
    // At verbosity 0 the common logger would hold most text back. The info line still appears
    // because, with forwarding off, the callback does not consult that verbosity.
    common_log_set_verbosity(0);
    const std::string s = stderr_of([] {
        lm_log_callback(OVRA_LOG_LEVEL_DEBUG, "debug text\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_CONT, "continued\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_INFO, "info text\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_WARN, "warning text\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_ERROR, "error text\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_WARN, "control token 5 is not marked as EOG\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_DEBUG, "token 6 is not marked as EOG\n", nullptr);
    });
    EXPECT_EQ(s, "info text\nwarning text\nerror text\n");
    // Both notices count here, the debug one too: without forwarding, the notice check applies
    // whatever the level.
    EXPECT_EQ(lm_filtered_notice_count(), 2u);
    lm_reset_filtered_notices();
    EXPECT_EQ(lm_filtered_notice_count(), 0u);
}

// Forwarding: lines go through the common logger at its verbosity, and a
// notice is counted only when that verbosity would have shown it.
TEST(LmDiagnostics, LogCallbackForwarding) {
    common_log* log = common_log_instance();
    // Empties the logger's queue first, so that lines left from earlier work do not land in the
    // capture.
    common_log_flush(log);
    lm_reset_filtered_notices();
    lm_set_log_forwarding(true);
    uint64_t counted_quiet = 0, counted_loud = 0;
    const std::string s = stderr_of([&] {
        common_log_set_verbosity(2);
        lm_log_callback(OVRA_LOG_LEVEL_DEBUG, "debug text\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_INFO, "quiet info\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_WARN, "warning text\n", nullptr);
        // Follows a finished warning that was shown, yet is expected to stay hidden: a
        // continuation does not take over the level of a line that has already ended.
        lm_log_callback(OVRA_LOG_LEVEL_CONT, "quiet continuation\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_DEBUG, "token 6 is not marked as EOG\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_INFO, "token 7 is not marked as EOG\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_WARN, "token 8 is not marked as EOG\n", nullptr);
        counted_quiet = lm_filtered_notice_count();
        common_log_set_verbosity(4);
        lm_log_callback(OVRA_LOG_LEVEL_INFO, "loud info\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_CONT, "loud continuation\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_INFO, "token 9 is not marked as EOG\n", nullptr);
        lm_log_callback(OVRA_LOG_LEVEL_DEBUG, "token 10 is not marked as EOG\n", nullptr);
        counted_loud = lm_filtered_notice_count();
        // The logger writes from its own thread, so the flush has to happen inside the captured
        // call. Later, the lines could reach the restored standard error instead.
        common_log_flush(log);
    });
    // Forwarding and the notice count are state of the whole process. Left as they are, they would
    // change what other tests in this program see.
    lm_set_log_forwarding(false);
    lm_reset_filtered_notices();
    // At verbosity 2 only the warning-level notice (token 8) counts. At 4 the info one (token 9)
    // joins it, while the debug one (token 10) still does not, so the running count is 2.
    EXPECT_EQ(counted_quiet, 1u);
    EXPECT_EQ(counted_loud, 2u);
    for (const char* shown : {"warning text", "loud info", "loud continuation"}) {
        EXPECT_NE(s.find(shown), std::string::npos) << shown << " in " << s;
    }
    for (const char* hidden : {"debug text", "quiet info", "quiet continuation", "EOG"}) {
        EXPECT_EQ(s.find(hidden), std::string::npos) << hidden << " in " << s;
    }
}

// Forwarding, a line the library writes in pieces: the pieces go out as one
// entry once the line ends, and before any other entry that comes first; a
// line left unended goes out when the worker asks, and before its last line.
TEST(LmDiagnostics, LogCallbackForwardsPiecesWhole) {
    common_log* log = common_log_instance();
    common_log_flush(log);
    common_log_set_verbosity(4);
    lm_set_log_forwarding(true);
    struct step {
        std::vector<std::pair<ovra_log_level, const char*>> entries;
        bool send_held;
        const char* expected;  // what standard error shows once the logger is flushed
    };
    // The steps depend on their order, since held text carries over from one to the next. The
    // fourth leaves "cut short" unended and shows nothing, the fifth sends it, and the sixth
    // checks that it is not sent twice. In the second, the held "ab" goes out ahead of the warning
    // with no line end added.
    const step steps[] = {
        {{{OVRA_LOG_LEVEL_INFO, "loading "}, {OVRA_LOG_LEVEL_CONT, "."}, {OVRA_LOG_LEVEL_CONT, ".."},
          {OVRA_LOG_LEVEL_CONT, " done\n"}},
         false, "loading ... done\n"},
        {{{OVRA_LOG_LEVEL_CONT, "a"}, {OVRA_LOG_LEVEL_CONT, "b"}, {OVRA_LOG_LEVEL_WARN, "warning text\n"}}, false,
         "abwarning text\n"},
        {{{OVRA_LOG_LEVEL_CONT, "x"}, {OVRA_LOG_LEVEL_CONT, "y\n"}}, false, "xy\n"},
        {{{OVRA_LOG_LEVEL_CONT, "cut short"}}, false, ""},
        {{}, true, "cut short"},
        {{}, true, ""},
    };
    for (const step& st : steps) {
        const std::string s = stderr_of([&] {
            for (const auto& e : st.entries) lm_log_callback(e.first, e.second, nullptr);
            if (st.send_held) lm_log_send_held();
            common_log_flush(log);
        });
        EXPECT_EQ(s, st.expected);
    }
    lm_set_log_forwarding(false);
}

// The worker's last line comes after what the library left unended.
TEST(LmDiagnosticsDeathTest, FatalLineAfterHeldPieces) {
    // This style runs the child as a fresh start of the test program. A bare fork would copy only
    // the calling thread, leaving the child without any logger thread already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern has no line end between the two texts, because the held piece never had one.
    // Verbosity and forwarding are changed in the child alone, so nothing needs restoring here.
    EXPECT_EXIT(
        {
            common_log_set_verbosity(4);
            lm_set_log_forwarding(true);
            lm_log_callback(OVRA_LOG_LEVEL_CONT, "loading ..", nullptr);
            lm_exit_fatal("%s", "[LM] FATAL: stopped\n");
        },
        ::testing::ExitedWithCode(1), "loading \\.\\.\\[LM\\] FATAL: stopped");
}

}  // namespace

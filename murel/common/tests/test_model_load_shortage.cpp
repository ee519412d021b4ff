// Loading a model when memory runs out: each allocation of the load fails in
// turn, and the load either fails or gives a model that evaluates, with every
// weight where an unfaulted load puts it; a load, a context or a sampler that
// fails keeps nothing. This program's own operator new makes one allocation
// fail and counts the blocks still held.
#include "common-batch.h"
#include "common-init.h"
#include "common_test_util.h"
#include "failing-new.h"
#include "sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace commontest;

namespace {

struct ModelLoadShortage : ::testing::Test {
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }
    scratch_dir dir{"load-shortage"};
};

// Runs `sweep` on a thread of its own, whose stack is gone when the leak
// check looks (a stale pointer left there would hide a leaked block), and,
// in the sanitizer build, asks the leak checker about what the C heap kept.
template <typename F>
void without_leaks(F&& sweep) {
    std::thread t(sweep);
    t.join();
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the leak checker found blocks a failed call kept";
#endif
}

// Fails each allocation of `attempt` in turn until one runs whole; every
// attempt must give back every block it took. `then` runs with nothing
// failing, to look at what the attempt made and free it.
template <typename F, typename G>
void each_failure_keeps_nothing(F&& attempt, G&& then) {
    for (long n = 1;; n++) {
        const long held = failing_new::live().load();
        failing_new::fail_nth(n);
        attempt();
        const bool hit = failing_new::failed();
        failing_new::never();
        then();
        EXPECT_EQ(failing_new::live().load(), held) << "allocation " << n << " failing kept blocks";
        if (!hit || ::testing::Test::HasFailure()) break;
    }
}

// As above, for an attempt that frees what it made itself.
template <typename F>
void each_failure_keeps_nothing(F&& attempt) {
    each_failure_keeps_nothing(attempt, [] {});
}

// The loaded model evaluates a few tokens.
void expect_evaluates(murel_model* model, long n) {
    murel_context_params cp = murel_context_default_params();
    cp.n_ctx = 64;
    cp.n_batch = cp.n_ubatch = 8;
    cp.n_threads = cp.n_threads_batch = 1;
    murel_context* ctx = murel_init_from_model(model, cp);
    ASSERT_NE(ctx, nullptr) << "allocation " << n;
    {
        common_batch b = common_batch_from_tokens(ctx, {72, 105, 33});
        EXPECT_EQ(murel_process(ctx, 1, b.get_sub_batch(0, int32_t(b.size()))), 0) << "allocation " << n;
    }
    murel_context_free(ctx);
}

TEST_F(ModelLoadShortage, EveryFailedAllocationFailsTheLoadOrLeavesAWholeModel) {
    tiny_model m;
    const std::string path = dir.file("tiny.okto");
    ASSERT_TRUE(m.save(path));
    int loaded_after_a_failure = 0, failed_loads = 0;
    for (long n = 1;; n++) {
        failing_new::fail_nth(n);
        murel_model* model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
        const bool hit = failing_new::failed();
        failing_new::never();
        if (model) {
            // A weight put in a buffer type that cannot run its operation ends this evaluation.
            expect_evaluates(model, n);
            murel_model_free(model);
            if (!hit) break;
            loaded_after_a_failure++;
        } else {
            EXPECT_TRUE(hit) << "allocation " << n << ": the load failed without a shortage";
            failed_loads++;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(failed_loads, 0);
    RecordProperty("loaded_after_a_failure", loaded_after_a_failure);
}

TEST_F(ModelLoadShortage, AFailedLoadKeepsNothing) {
    tiny_model m;
    const std::string path = dir.file("tiny.okto");
    ASSERT_TRUE(m.save(path));
    // Tables built on first use stay; the first load builds them.
    murel_model_free(murel_model_load_from_file(path.c_str(), murel_model_default_params()));
    without_leaks([&] {
        each_failure_keeps_nothing([&] {
            murel_model_free(murel_model_load_from_file(path.c_str(), murel_model_default_params()));
        });
    });
}

TEST_F(ModelLoadShortage, AContextThatCannotBeMadeKeepsNothing) {
    tiny_model m;
    const std::string path = dir.file("tiny.okto");
    ASSERT_TRUE(m.save(path));
    murel_model* model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
    ASSERT_NE(model, nullptr);
    murel_context_params cp = murel_context_default_params();
    cp.n_ctx = 64;
    cp.n_batch = cp.n_ubatch = 8;
    cp.n_threads = cp.n_threads_batch = 1;
    murel_context_free(murel_init_from_model(model, cp));
    without_leaks([&] { each_failure_keeps_nothing([&] { murel_context_free(murel_init_from_model(model, cp)); }); });
    murel_model_free(model);
}

// A sampler's handle that cannot be had takes its state with it.
TEST_F(ModelLoadShortage, ASamplerThatCannotBeMadeKeepsNothing) {
    const std::function<murel_sampler*()> makers[] = {
        [] { return murel_sampler_init_top_k(40); },
        [] { return murel_sampler_init_top_k(0); },  // the empty stand-in
        [] { return murel_sampler_init_dist(7); },
    };
    for (const auto& make : makers) {
        without_leaks([&] {
            each_failure_keeps_nothing([&] {
                murel_sampler* s = nullptr;
                try {
                    s = make();
                } catch (const std::bad_alloc&) {
                }
                murel_sampler_free(s);
            });
        });
    }
}

}  // namespace

namespace {

std::vector<std::string> member_names(const common_sampler* g) {
    std::vector<std::string> out;
    murel_sampler* c = common_sampler_get(g);
    for (int i = 0; i < murel_sampler_chain_n(c); i++) out.push_back(murel_sampler_name(murel_sampler_chain_get(c, i)));
    return out;
}

// A chain built short of memory is refused or holds every sampler asked for
// (one that could not be made is not left out), and a refused one keeps nothing.
TEST_F(ModelLoadShortage, ASamplerChainBuiltShortOfMemoryFailsOrHoldsEveryMember) {
    tiny_model m;
    const std::string path = dir.file("tiny.okto");
    ASSERT_TRUE(m.save(path));
    murel_model* model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
    ASSERT_NE(model, nullptr);
    common_params_sampling params;
    params.dry_multiplier = 0.8f;  // DRY on, with its default breakers
    common_sampler* ref = common_sampler_init(model, params);
    ASSERT_NE(ref, nullptr);
    const std::vector<std::string> want = member_names(ref);
    common_sampler_free(ref);
    ASSERT_NE(std::find(want.begin(), want.end(), "dry"), want.end());
    int refused = 0;
    without_leaks([&] {
        common_sampler* g = nullptr;
        each_failure_keeps_nothing(
            [&] {
                try {
                    g = common_sampler_init(model, params);
                } catch (const std::exception&) {
                    refused++;
                }
            },
            [&] {
                if (g) {
                    EXPECT_EQ(member_names(g), want);
                }
                common_sampler_free(g);
                g = nullptr;
            });
    });
    EXPECT_GT(refused, 0);
    murel_model_free(model);
}

}  // namespace

// Model and context initialisation from a parameter record over tiny qwen2
// files: the conversions, each failure step with its log line, decision
// models, end-of-generation biases, sampling defaults from metadata, control
// vectors and the tokenizer wrappers.
#include "common-init.h"
#include "common_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

#ifdef _WIN32
#include "host-process.h"  // the Windows headers
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace commontest;

namespace {

// Fixture for the tests that load models. The backend and the logger are set up once for a suite,
// while GoogleTest makes a new fixture object, and so a new `dir`, for each test. `CommonCvec`
// inherits the suite functions too, so a full run initialises the backend, frees it and
// initialises it again in one process.
struct CommonInit : ::testing::Test {
    // The libraries log through the common logger, as in the programs.
    static void SetUpTestSuite() {
        murel_backend_init();
        common_init();
    }
    // Runs after the suite's last test. By then the tests have freed the models they loaded
    // directly, and the init results have gone out of scope, so no model outlives the backend.
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"init"};

    // A record for the tiny model: small context, two threads, no warm-up trace unless asked.
    common_params params_for(const std::string& path) {
        common_params p;
        p.model.path = path;
        // `LoadsModelAndContextAndWarmsUp` reads these sizes back from the context: at least 64
        // positions, a batch of 32, and 2 threads for both generation and batches. Change them
        // together with that test.
        p.n_ctx = 64;
        p.n_batch = 32;
        p.n_ubatch = 32;
        p.cpuparams.n_threads = 2;
        p.fit_params = false;
        return p;
    }
    // Saves the model under `name` in the test's folder and returns the path. The check is an
    // EXPECT because GoogleTest's fatal assertions need a function returning void; after a failed
    // save the path still comes back and the load that follows fails as well. A test that needs
    // several models side by side passes a name for each.
    std::string model_file(tiny_model m, const std::string& name = "tiny.okto") {
        const std::string path = dir.file(name);
        EXPECT_TRUE(m.save(path));
        return path;
    }
};

#ifdef _WIN32
// A console of its own (in a child, so that the test's output stays where it
// goes) on another code page: common_init leaves both of its pages, which
// other programs on the console share, as they are. Wine gives a console
// code pages only with a display, which the Windows test pass has.
TEST(CommonInitConsole, ConsoleCodePagesStayAsTheyAre) {
    // The child's exit code tells the outcomes apart: 2 when no console with page 437 could be
    // had, 1 when `common_init` changed a page, 0 when both stayed. FreeConsole comes first
    // because a process can be attached to one console at a time, and AllocConsole fails while the
    // inherited one is still held.
    EXPECT_EXIT(
        {
            FreeConsole();
            if (!AllocConsole() || !SetConsoleCP(437) || !SetConsoleOutputCP(437)) exit(2);
            common_init();
            exit(GetConsoleCP() == 437 && GetConsoleOutputCP() == 437 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(CommonInit, ModelParamsFieldByField) {
    common_params p;
    murel_model_params def = murel_model_default_params();
    // First round with an untouched record: empty vectors have to become null pointers, not the
    // data pointer of an empty vector, so that the loader sees "no list".
    murel_model_params m = common_model_params_to_murel(p);
    EXPECT_EQ(m.devices, nullptr);
    EXPECT_EQ(m.kv_overrides, nullptr);
    EXPECT_EQ(m.tensor_buft_overrides, nullptr);
    EXPECT_EQ(m.tensor_split, p.tensor_split);
    EXPECT_EQ(m.n_gpu_layers, -1);
    EXPECT_EQ(m.split_mode, MUREL_SPLIT_MODE_LAYER);
    EXPECT_EQ(m.load_mode, MUREL_LOAD_MODE_AUTO);
    EXPECT_TRUE(m.use_extra_bufts);
    EXPECT_FALSE(m.load_mtp || m.no_alloc || m.no_host || m.check_tensors);
    EXPECT_EQ(m.vocab_only, def.vocab_only);

    // One device and a closing null entry. The converted record carries a bare pointer without a
    // count, so the end of the list has to be in the data itself.
    ovra_backend_dev_t devs[2] = {ovra_backend_dev_get(0), nullptr};
    p.devices.assign(devs, devs + 2);
    p.n_gpu_layers = 7;
    p.main_gpu = 1;
    p.split_mode = MUREL_SPLIT_MODE_ROW;
    p.load_mode = MUREL_LOAD_MODE_MMAP;
    p.lazy_mode = 2;
    p.check_tensors = true;
    p.no_extra_bufts = true;
    p.no_host = true;
    p.no_alloc = true;
    murel_metadata_override ov{};
    p.kv_overrides = {ov};  // only the terminator
    // For buffer rules a null pattern is the end mark, as the empty key is for the overrides
    // above; a list holding nothing else is accepted.
    murel_buft_override_rule rule{nullptr, nullptr};
    p.tensor_buft_overrides = {rule};
    int user = 0;
    p.load_progress_callback = [](float, void*) { return true; };
    p.load_progress_callback_user_data = &user;
    // `load_mtp` is false for the defaults above and is expected true once this type is in the
    // speculative list.
    p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_MTP};
    m = common_model_params_to_murel(p);
    // The lists are compared by address: the result points into the vectors of `p` and owns no
    // copy. `p` therefore has to outlive the result, and its vectors must not grow or be
    // reassigned while the result is in use.
    EXPECT_EQ(m.devices, p.devices.data());
    EXPECT_EQ(m.n_gpu_layers, 7);
    EXPECT_EQ(m.main_gpu, 1);
    EXPECT_EQ(m.split_mode, MUREL_SPLIT_MODE_ROW);
    EXPECT_EQ(m.load_mode, MUREL_LOAD_MODE_MMAP);
    EXPECT_EQ(m.lazy_mode, 2);
    EXPECT_TRUE(m.check_tensors && m.no_host && m.no_alloc && m.load_mtp);
    // The sense is turned round in the conversion: `no_extra_bufts` true gives `use_extra_bufts`
    // false.
    EXPECT_FALSE(m.use_extra_bufts);
    EXPECT_EQ(m.kv_overrides, p.kv_overrides.data());
    EXPECT_EQ(m.tensor_buft_overrides, p.tensor_buft_overrides.data());
    EXPECT_EQ(m.progress_callback, p.load_progress_callback);
    EXPECT_EQ(m.progress_callback_user_data, &user);
}

TEST_F(CommonInit, UnterminatedOverrideListsEndTheProcess) {
    common_params p;
    murel_metadata_override ov{};
    // With a key in its last entry the list has no end mark, and a reader walking it would run
    // past the vector, so the conversion ends the process. An empty list is fine, as the defaults
    // test shows. Each EXPECT_DEATH runs its call in a child process, which is why two deaths fit
    // in one test.
    strcpy(ov.key, "general.name");
    p.kv_overrides = {ov};
    EXPECT_DEATH(common_model_params_to_murel(p), "KV overrides not terminated with empty key");
    common_params q;
    q.tensor_buft_overrides = {{"blk", nullptr}};
    EXPECT_DEATH(common_model_params_to_murel(q), "Tensor buffer overrides not terminated with empty pattern");
}

TEST_F(CommonInit, ContextParamsFieldByField) {
    common_params p;
    const murel_context_params def = murel_context_default_params();
    murel_context_params c = common_context_params_to_murel(p);
    EXPECT_EQ(c.n_ctx, 0u);
    EXPECT_EQ(c.n_batch, 2048u);
    EXPECT_EQ(c.n_ubatch, 512u);
    EXPECT_EQ(c.n_seq_max, 1u);
    EXPECT_EQ(c.n_rs_seq, 0u);
    EXPECT_EQ(c.n_outputs_max, 0u);
    EXPECT_EQ(c.n_outputs_max_per_seq, 1u);
    EXPECT_EQ(c.n_threads, -1);
    // The batch count falls back to the generation count, which is itself still -1 here, so -1 is
    // what remains.
    EXPECT_EQ(c.n_threads_batch, -1);
    EXPECT_EQ(c.flash_attn_type, -1);
    EXPECT_EQ(c.type_k, OVRA_TYPE_F16);
    EXPECT_EQ(c.type_v, OVRA_TYPE_F16);
    EXPECT_TRUE(c.offload_kqv && c.op_offload);
    EXPECT_FALSE(c.embeddings || c.no_perf || c.swa_full || c.kv_unified);
    EXPECT_EQ(c.moe_cache_size, 0u);
    EXPECT_EQ(c.ctx_type, def.ctx_type);
    EXPECT_EQ(c.samplers, def.samplers);
    EXPECT_EQ(c.ctx_other, def.ctx_other);

    p.n_ctx = 333;
    p.n_parallel = 3;
    // Negative output limits have to come out as 0. Cast as they stand to 32-bit unsigned, -5
    // would turn into 4294967291 and -1 into 4294967295, a huge limit in place of none.
    p.n_outputs_max = -5;
    p.n_outputs_max_per_seq = -1;
    p.cpuparams.n_threads = 6;
    p.n_batch = 100;
    p.n_ubatch = 50;
    p.embedding = true;
    p.rope_scaling_type = 2;
    p.pooling_type = 1;
    p.attention_type = 1;
    p.flash_attn_type = 0;
    p.rope_freq_base = 1e4f;
    p.rope_freq_scale = 0.5f;
    p.yarn_ext_factor = 0.25f;
    p.yarn_attn_factor = 2.0f;
    p.yarn_beta_fast = 16.0f;
    p.yarn_beta_slow = 2.0f;
    p.yarn_orig_ctx = 4096;
    // These two switches are stated in the negative and the context's fields in the positive, so
    // setting both has to clear `offload_kqv` and `op_offload`.
    p.no_kv_offload = true;
    p.no_op_offload = true;
    p.no_perf = true;
    p.swa_full = p.kv_unified = true;
    p.cache_type_k = OVRA_TYPE_Q8_0;
    p.cache_type_v = OVRA_TYPE_BF16;
    p.moe_cache_mib = 3;
    p.moe_cache_cpu_share = 0.25f;
    p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE};
    c = common_context_params_to_murel(p);
    EXPECT_EQ(c.n_ctx, 333u);
    EXPECT_EQ(c.n_seq_max, 3u);
    EXPECT_EQ(c.n_rs_seq, 0u);  // draft-simple keeps no rollback slots
    EXPECT_EQ(c.n_outputs_max, 0u);
    EXPECT_EQ(c.n_outputs_max_per_seq, 0u);
    EXPECT_EQ(c.n_threads, 6);
    EXPECT_EQ(c.n_threads_batch, 6);  // -1 takes the generation count
    EXPECT_EQ(c.n_batch, 100u);
    EXPECT_EQ(c.n_ubatch, 50u);
    EXPECT_TRUE(c.embeddings);
    EXPECT_EQ(c.rope_scaling_type, 2);
    EXPECT_EQ(c.pooling_type, 1);
    EXPECT_EQ(c.attention_type, 1);
    EXPECT_EQ(c.flash_attn_type, 0);
    EXPECT_EQ(c.rope_freq_base, 1e4f);
    EXPECT_EQ(c.rope_freq_scale, 0.5f);
    EXPECT_EQ(c.yarn_ext_factor, 0.25f);
    EXPECT_EQ(c.yarn_attn_factor, 2.0f);
    EXPECT_EQ(c.yarn_beta_fast, 16.0f);
    EXPECT_EQ(c.yarn_beta_slow, 2.0f);
    EXPECT_EQ(c.yarn_orig_ctx, 4096u);
    EXPECT_FALSE(c.offload_kqv || c.op_offload);
    EXPECT_TRUE(c.no_perf && c.swa_full && c.kv_unified);
    EXPECT_EQ(c.type_k, OVRA_TYPE_Q8_0);
    EXPECT_EQ(c.type_v, OVRA_TYPE_BF16);
    EXPECT_EQ(c.moe_cache_size, 3u * 1024 * 1024);  // MiB become the context's byte budget
    EXPECT_EQ(c.moe_cache_cpu_share, 0.25f);

    // `p` keeps everything set above, so the generation count is still 6; a batch count of its own
    // now wins over it and gives 4.
    p.cpuparams_batch.n_threads = 4;
    p.speculative.types = {COMMON_SPECULATIVE_TYPE_NGRAM_MOD, COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK};
    // The number of rollback slots follows the draft length: 8 here, where draft-simple alone gave
    // 0.
    p.speculative.draft.n_max = 8;
    c = common_context_params_to_murel(p);
    EXPECT_EQ(c.n_threads_batch, 4);
    EXPECT_EQ(c.n_rs_seq, 8u);
}

TEST_F(CommonInit, LoadsFromOneFileOrSplits) {
    const std::string path = model_file(tiny_model());
    murel_model* m = common_load_model_from_files({path}, murel_model_default_params());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(murel_model_n_layer(m), 2);
    murel_model_free(m);

    log_capture log(1);
    // An empty list is answered with a null model and a log line, before any path is read from it.
    EXPECT_EQ(common_load_model_from_files({}, murel_model_default_params()), nullptr);
    EXPECT_TRUE(log.has("list of splits is empty"));
    // several paths are one model's splits, which these two files are not
    EXPECT_EQ(common_load_model_from_files({path, path}, murel_model_default_params()), nullptr);
}

TEST_F(CommonInit, LoadsModelAndContextAndWarmsUp) {
    common_params p = params_for(model_file(tiny_model()));
    // Asked for so that the check further down means something: initialisation may change the
    // caller's record, and this shows that it leaves the flag set for a model whose cache can
    // shift.
    p.ctx_shift = true;
    log_capture log(4);
    // Results come back by two ways: the returned object holds model and context, and `p` itself
    // is written to, which is why the end-token biases are read from `p` below.
    common_init_result_ptr r = common_init_from_params(p);
    ASSERT_NE(r, nullptr);
    // A non-null result does not mean success: a model that fails to load still yields a result
    // object, with both parts null. Each part is checked before it is used.
    ASSERT_NE(r->model(), nullptr);
    ASSERT_NE(r->context(), nullptr);
    EXPECT_GE(murel_n_ctx(r->context()), 64u);
    EXPECT_EQ(murel_n_batch(r->context()), 32u);
    EXPECT_EQ(murel_n_threads(r->context()), 2);
    EXPECT_EQ(murel_n_threads_batch(r->context()), 2);
    // the warm-up ran and left the memory empty
    EXPECT_EQ(murel_memory_seq_pos_max(murel_get_memory(r->context()), 0), -1);
    const std::string text = log.text();
    EXPECT_NE(text.find("cmn  common_init_: warming up the model with an empty run"), std::string::npos) << text;
    // Several failing steps log a line and still return a result, so the absence of "failed" is
    // checked besides the pointers.
    EXPECT_EQ(text.find("failed"), std::string::npos) << text;
    // the KV cache of qwen2 shifts, so the setting stands
    EXPECT_TRUE(p.ctx_shift);
    // the end-of-generation token is collected, and only there without ignore_eos
    ASSERT_EQ(p.sampling.logit_bias_eog.size(), 1u);
    EXPECT_EQ(p.sampling.logit_bias_eog[0].token, TOKEN_EOS);
    // Negative infinity added to a finite logit gives the token a probability of zero after
    // softmax, so it cannot be drawn. Here the bias is merely collected in `logit_bias_eog`;
    // `logit_bias`, checked next, stays empty until `ignore_eos` is set.
    EXPECT_TRUE(std::isinf(p.sampling.logit_bias_eog[0].bias) && p.sampling.logit_bias_eog[0].bias < 0);
    EXPECT_TRUE(p.sampling.logit_bias.empty());

    // the context decodes after the warm-up
    murel_batch b = murel_batch_init(2, 0, 1);
    // Two tokens, 65 and 66, at positions 0 and 1 of sequence 0. Starting at 0 fits because the
    // warm-up left the sequence empty. Logits are asked for at index 1 alone, so that is the index
    // read after the decode.
    b.n_tokens = 2;
    for (int i = 0; i < 2; i++) {
        b.token[i] = 65 + i;
        b.pos[i] = i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = i == 1;
    }
    EXPECT_EQ(murel_decode(r->context(), b), 0);
    EXPECT_NE(murel_get_logits_ith(r->context(), 1), nullptr);
    murel_batch_free(b);
}

TEST_F(CommonInit, IgnoreEosBiasesEveryEndToken) {
    common_params p = params_for(model_file(tiny_model()));
    p.sampling.ignore_eos = true;
    // A bias the user gave has to survive: it stays at index 0 and the single end token is
    // appended at index 1, which makes the size 2.
    p.sampling.logit_bias = {{5, 1.0f}};
    auto r = common_init_from_params(p);
    ASSERT_NE(r->context(), nullptr);
    ASSERT_EQ(p.sampling.logit_bias.size(), 2u);
    EXPECT_EQ(p.sampling.logit_bias[1].token, TOKEN_EOS);
    EXPECT_TRUE(std::isinf(p.sampling.logit_bias[1].bias));
    EXPECT_TRUE(p.sampling.ignore_eos);
}

TEST_F(CommonInit, NoVocabularyWarmsUpWithTokenZeroAndDropsIgnoreEos) {
    // Two layers and, by the `false`, no vocabulary. With no end token there is nothing to bias,
    // so the flag is cleared in the caller's record with a warning and initialisation goes on to a
    // working context.
    common_params p = params_for(model_file(tiny_model(2, false)));
    p.sampling.ignore_eos = true;
    log_capture log(2);
    auto r = common_init_from_params(p);
    ASSERT_NE(r->context(), nullptr);
    EXPECT_FALSE(p.sampling.ignore_eos);
    EXPECT_TRUE(log.has("vocab does not have an EOS token, ignoring --ignore-eos"));
    EXPECT_TRUE(p.sampling.logit_bias_eog.empty());
}

TEST_F(CommonInit, EachFailureStepLogsAndKeepsWhatWasBuilt) {
    // One good file serves the later blocks. Each block makes its own record and its own log
    // capture, so a line logged in one cannot satisfy a check in another.
    const std::string good = model_file(tiny_model());
    {  // the model does not load
        common_params p = params_for(dir.file("missing.okto"));
        log_capture log(1);
        auto r = common_init_from_params(p);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->model(), nullptr);
        EXPECT_EQ(r->context(), nullptr);
        EXPECT_TRUE(log.has("cmn  common_init_: failed to load model '" + dir.file("missing.okto") + "'"));
    }
    {  // a LoRA adapter does not load: model only
        common_params p = params_for(good);
        p.lora_adapters.push_back({dir.file("no-adapter.okto"), 1.0f, "", "", nullptr});
        log_capture log(1);
        // A missing adapter costs the caller the context as well: `context()` is null and the log
        // has the context line after the adapter's own. Code that checks `context()` thus notices
        // the failure without looking at the adapters.
        auto r = common_init_from_params(p);
        EXPECT_NE(r->model(), nullptr);
        EXPECT_EQ(r->context(), nullptr);
        const std::string text = log.text();
        EXPECT_NE(text.find("failed to load lora adapter '" + dir.file("no-adapter.okto") + "'"), std::string::npos);
        EXPECT_NE(text.find("failed to create context with model '" + good + "'"), std::string::npos);
    }
    {  // the context cannot be made: reported by the constructor and again by the caller
        common_params p = params_for(good);
        // `n_parallel` becomes the context's `n_seq_max`, and 1000 sequences are more than it
        // accepts, so the model loads and making the context fails.
        p.n_parallel = 1000;
        log_capture log(1);
        auto r = common_init_from_params(p);
        EXPECT_NE(r->model(), nullptr);
        EXPECT_EQ(r->context(), nullptr);
        const std::string text = log.text();
        const std::string line = "failed to create context with model '" + good + "'";
        const size_t first = text.find(line);
        ASSERT_NE(first, std::string::npos) << text;
        // Searching from `first + 1` skips the match already found, so this passes only if the
        // same line was logged a second time.
        EXPECT_NE(text.find(line, first + 1), std::string::npos) << text;
    }
    {  // model only
        common_params p = params_for(good);
        // With `true` the work stops after the model. The null context is then the wanted outcome,
        // not a failure.
        auto r = common_init_from_params(p, true);
        EXPECT_NE(r->model(), nullptr);
        EXPECT_EQ(r->context(), nullptr);
    }
}

TEST_F(CommonInit, LoraAdaptersLoadWithTheirMetadata) {
    okto_writer::file a;
    a.set("general.type", std::string("adapter")).set("general.architecture", std::string("qwen2"));
    a.set("adapter.type", std::string("lora")).set("adapter.lora.task_name", std::string("summarise"));
    // The pair is a rank 2 factorisation: 8 x 2 and 2 x 8, 16 values each, whose product has the 8
    // x 8 shape of the weight it adjusts. A different embedding width in the tiny model would need
    // new shapes here.
    a.tensor("blk.0.attn_q.weight.lora_a", OVRA_TYPE_F32, {8, 2}, std::vector<float>(16, 0.01f));
    a.tensor("blk.0.attn_q.weight.lora_b", OVRA_TYPE_F32, {2, 8}, std::vector<float>(16, 0.02f));
    const std::string adapter = dir.file("adapter.okto");
    ASSERT_TRUE(a.save(adapter));

    common_params p = params_for(model_file(tiny_model()));
    // "old" is put in to be overwritten: the texts found in the file replace what the record held,
    // and a key the file lacks gives an empty string instead of leaving the earlier text.
    p.lora_adapters.push_back({adapter, 0.5f, "", "old", nullptr});
    auto r = common_init_from_params(p);
    ASSERT_NE(r->context(), nullptr);
    ASSERT_EQ(r->lora().size(), 1u);
    // The record receives the very pointer the result lists, so both name one adapter; the test
    // frees neither.
    EXPECT_EQ(p.lora_adapters[0].ptr, r->lora()[0]);
    EXPECT_EQ(p.lora_adapters[0].task_name, "summarise");
    EXPECT_EQ(p.lora_adapters[0].prompt_prefix, "");  // absent key
}

TEST_F(CommonInit, ProcessPriorityIsRaisedOrOnlyWarns) {
    common_params p = params_for(model_file(tiny_model()));
    p.cpuparams.priority = 3;
#ifdef _WIN32
    // Windows grants the realtime class or, without the privilege, high.
    log_capture log(2);
    auto r = common_init_from_params(p);
    EXPECT_NE(r->context(), nullptr);
    const DWORD cls = GetPriorityClass(GetCurrentProcess());
    EXPECT_TRUE(cls == REALTIME_PRIORITY_CLASS || cls == HIGH_PRIORITY_CLASS) << cls;
    EXPECT_FALSE(log.has("failed to set process priority"));
    // The priority class belongs to the whole process, so it is put back for the tests that
    // follow.
    SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
#else
    // Kept to restore the level at the end of the root branch, since the tests that follow run in
    // the same process.
    const int before = getpriority(PRIO_PROCESS, 0);
    log_capture log(2);
    auto r = common_init_from_params(p);
    EXPECT_NE(r->context(), nullptr);
    if (geteuid() == 0) {  // allowed to raise it (the CPU backend's pool then sets its own thread's level)
        // Nice values run backwards: below zero means a higher priority than normal.
        EXPECT_LT(getpriority(PRIO_PROCESS, 0), 0);
        EXPECT_FALSE(log.has("failed to set process priority"));
        setpriority(PRIO_PROCESS, 0, before);
    } else {
        // An ordinary account may not lower its nice value, so the call fails. The text is matched
        // up to the opening bracket because the system's reason follows it. The context made above
        // shows that this failure does not stop initialisation.
        EXPECT_TRUE(log.has("cmn  set_process_: failed to set process priority class 3 : ("));
    }
#endif
}

TEST_F(CommonInit, DecisionTypesSwitchEmbeddingMode) {
    struct decision_case {
        const char* name;
        int32_t id;
        bool embeddings;
        int32_t pooling;
    };
    // Embedding mode and pooling are decided separately: the third case turns embeddings on yet
    // expects pooling -1, not 0. A name that is not known still gets an id, 17, which differs from
    // the 0 of a model without the key, checked after the loop.
    const decision_case cases[] = {
        {"clef", 6, true, 0},
        {"kev", 3, true, 0},
        {"openbmb-minicpm-ocr-jev", 14, true, -1},
        {"nimble", 4, false, -1},
        {"no-such-type", 17, false, -1},
    };
    for (const decision_case& c : cases) {
        SCOPED_TRACE(c.name);
        tiny_model m;
        m.f.set("qwen2.decision.type", std::string(c.name));
        common_params p = params_for(model_file(m, std::string(c.name) + ".okto"));
        // The two sizes have to differ for the change to show; the equal 32 and 32 of `params_for`
        // would look the same in either mode. With 64 and 16, "clef" brings the batch down to 16
        // while "nimble" keeps 64.
        p.n_batch = 64;
        p.n_ubatch = 16;
        auto r = common_init_from_params(p);
        ASSERT_NE(r->context(), nullptr);
        EXPECT_EQ(common_get_decision_type(r->model()), c.id);
        EXPECT_EQ(p.embedding, c.embeddings);
        EXPECT_EQ(p.pooling_type, c.pooling);
        // embedding mode makes the batch the micro-batch, in params too
        EXPECT_EQ(p.n_batch, c.embeddings ? 16 : 64);
        EXPECT_EQ(murel_n_batch(r->context()), c.embeddings ? 16u : 64u);
    }
    const std::string plain = model_file(tiny_model(), "plain.okto");
    murel_model* m = common_load_model_from_files({plain}, murel_model_default_params());
    EXPECT_EQ(common_get_decision_type(m), 0);
    murel_model_free(m);
}

TEST_F(CommonInit, SamplingDefaultsFromMetadata) {
    tiny_model m;
    // The sampling values are stored as text and parsed on reading, which is how unreadable ones
    // such as this can occur.
    m.f.set("general.sampling.top_k", std::string("abc"));
    m.f.set("general.sampling.top_p", std::string("0.5xyz"));  // trailing text is ignored
    m.f.set("general.sampling.temp", std::string("0.25"));
    m.f.set("general.sampling.mirostat", std::string("2"));
    // Names are separated by semicolons and keep their order. The unknown "bogus" is dropped
    // without spoiling the rest, so two samplers are expected.
    m.f.set("general.sampling.sequence", std::string("top_k;temperature;bogus"));
    const std::string path = model_file(m);
    murel_model* model = common_load_model_from_files({path}, murel_model_default_params());
    ASSERT_NE(model, nullptr);

    common_params_sampling s;
    common_set_sampling_from_metadata(model, s);
    EXPECT_EQ(s.top_k, 40);  // not a number: the default stands
    EXPECT_FLOAT_EQ(s.top_p, 0.5f);
    EXPECT_FLOAT_EQ(s.temp, 0.25f);
    EXPECT_EQ(s.mirostat, 2);
    EXPECT_FLOAT_EQ(s.min_p, 0.05f);  // absent key
    EXPECT_EQ(s.samplers, (std::vector<int32_t>{COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TEMPERATURE}));

    common_params_sampling user;
    user.temp = 1.5f;
    user.samplers = {COMMON_SAMPLER_TYPE_MIN_P};
    // The mask marks which fields the user gave. `temp` and `samplers` have their bits set and
    // stay, while `top_p` has none and takes 0.5 from the file.
    user.user_sampling_config = COMMON_SAMPLING_CONFIG_TEMP | COMMON_SAMPLING_CONFIG_SAMPLERS;
    common_set_sampling_from_metadata(model, user);
    EXPECT_FLOAT_EQ(user.temp, 1.5f);  // given by the user: never overridden
    EXPECT_EQ(user.samplers, std::vector<int32_t>{COMMON_SAMPLER_TYPE_MIN_P});
    EXPECT_FLOAT_EQ(user.top_p, 0.5f);
    murel_model_free(model);
}

TEST_F(CommonInit, TokenizerWrappersGrowAndRetry) {
    const std::string path = model_file(tiny_model());
    murel_model* model = common_load_model_from_files({path}, murel_model_default_params());
    ASSERT_NE(model, nullptr);
    const murel_vocab* vocab = murel_model_get_vocab(model);
    // Plain characters map to the id of their byte value in the tiny vocabulary, so "AB" gives 65
    // and 66.
    EXPECT_EQ(common_tokenize(vocab, "AB", false), (std::vector<murel_token>{65, 66}));
    EXPECT_EQ(common_tokenize(vocab, "", false), std::vector<murel_token>{});
    // special texts become their ids only when parsed
    const std::vector<murel_token> special = common_tokenize(vocab, "</s>", false, true);
    EXPECT_EQ(special, std::vector<murel_token>{TOKEN_EOS});
    // Left unparsed, the text is four ordinary characters, `<`, `/`, `s` and `>`, with one token
    // for each.
    EXPECT_EQ(common_tokenize(vocab, "</s>", false, false).size(), 4u);

    EXPECT_EQ(common_token_to_piece(vocab, 65), "A");
    EXPECT_EQ(common_token_to_piece(vocab, TOKEN_BOS, true), "<s>");
    // A special token is rendered as nothing unless special texts are asked for, so the same id
    // gives "<s>" above and an empty string here.
    EXPECT_EQ(common_token_to_piece(vocab, TOKEN_BOS, false), "");
    EXPECT_EQ(common_token_to_piece(vocab, TOKEN_LONG, true), long_token_text());  // 20 bytes: second call
    // Pins the length the check above relies on: a shorter text might fit the first buffer, and
    // the retry would go untested.
    EXPECT_EQ(long_token_text().size(), 20u);
    EXPECT_EQ(common_token_to_piece(vocab, 100000), "");  // outside the vocabulary
    murel_model_free(model);
}

// ---- control vectors ----

struct CommonCvec : CommonInit {
    // Writes a control vector file with one 1-D F32 tensor for each pair, as long as its values.
    // An empty list gives a file without tensors, which the refusal test uses.
    std::string cvec_file(const std::string& name, const std::vector<std::pair<std::string, std::vector<float>>>& t) {
        okto_writer::file f;
        f.set("general.architecture", std::string("controlvector"));
        for (const auto& kv : t) f.tensor(kv.first, OVRA_TYPE_F32, {int64_t(kv.second.size())}, kv.second);
        const std::string path = dir.file(name);
        EXPECT_TRUE(f.save(path));
        return path;
    }
    // Rising values make each position distinct, so a row that is shifted or put under the wrong
    // layer shows: `ramp(8, 10)` is 10, 11 and so on up to 17.
    static std::vector<float> ramp(size_t n, float k) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; i++) v[i] = k + float(i);
        return v;
    }
};

TEST_F(CommonCvec, RowsAreSummedByLayer) {
    const std::vector<float> a1 = ramp(8, 1), a3 = ramp(8, 10), b1 = ramp(8, -3), b4 = ramp(8, 7);
    const std::string fa = cvec_file("a.okto", {{"direction.1", a1}, {"direction.3", a3}});
    // "direction.01" also parses as layer 1, so this file holds two tensors for that layer under
    // different names, and `b1` counts twice.
    const std::string fb = cvec_file("b.okto", {{"direction.1", b1}, {"direction.4", b4}, {"direction.01", b1}});

    // Layer L fills the eight values from (L - 1) * 8: layer 1 starts at 0 and layer 3 at 16. The
    // table ends with the highest layer present, 3 * 8 = 24 values, and not with the model's 6
    // layers.
    const common_control_vector_data one = common_control_vector_load_one({1.0f, fa}, 6);
    ASSERT_EQ(one.n_embd, 8);
    ASSERT_EQ(one.data.size(), 24u);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(one.data[i], a1[i]);
        EXPECT_EQ(one.data[8 + i], 0.0f);  // layer 2 has no direction
        EXPECT_EQ(one.data[16 + i], a3[i]);
    }

    const common_control_vector_data sum = common_control_vector_load({{0.5f, fa}, {2.0f, fb}}, 6);
    ASSERT_EQ(sum.n_embd, 8);
    ASSERT_EQ(sum.data.size(), 32u);  // the longer table
    for (size_t i = 0; i < 8; i++) {
        // For i = 0: 0.5 * 1 + 2 * 2 * (-3) = -11.5. Each file's rows are scaled by its own
        // strength and then added.
        EXPECT_FLOAT_EQ(sum.data[i], 0.5f * a1[i] + 2.0f * 2 * b1[i]);  // same index twice adds up
        EXPECT_FLOAT_EQ(sum.data[8 + i], 0.0f);
        EXPECT_FLOAT_EQ(sum.data[16 + i], 0.5f * a3[i]);
        EXPECT_FLOAT_EQ(sum.data[24 + i], 2.0f * b4[i]);
    }
}

TEST_F(CommonCvec, BadFilesAreRefusedWithTheirMessage) {
    struct bad_case {
        const char* tag;
        std::vector<std::pair<std::string, std::vector<float>>> tensors;
        const char* message;      // followed by the file name
        const char* after = "";  // text behind the file name
    };
    const std::vector<float> row = ramp(8, 0);
    // The limit passed below is 6 layers, so index 7 is one too many. A negative index and one too
    // large for a 32-bit integer are refused as unparsable, while zero has a message of its own
    // because layers count from 1. In the "width" case the first tensor sets the width to 8 and
    // the second, with 4, breaks it.
    const bad_case cases[] = {
        {"zero", {{"direction.0", row}}, "invalid (zero) direction tensor layer index in"},
        {"nan", {{"direction.x", row}}, "invalid/unparsable direction tensor layer index in"},
        {"prefix", {{"dir.1", row}}, "invalid/unparsable direction tensor layer index in"},
        {"nodot", {{"direction1", row}}, "invalid/unparsable direction tensor layer index in"},
        {"neg", {{"direction.-2", row}}, "invalid/unparsable direction tensor layer index in"},
        {"huge", {{"direction.99999999999", row}}, "invalid/unparsable direction tensor layer index in"},
        {"deep", {{"direction.7", row}}, "direction tensor layer index 7 exceeds the model layer count 6 in"},
        {"width", {{"direction.1", row}, {"direction.2", ramp(4, 0)}}, "direction tensor in",
         " does not match previous dimensions"},
        {"empty", {}, "no direction tensors found in"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string path = cvec_file(std::string(c.tag) + ".okto", c.tensors);
        log_capture log(2);
        const common_control_vector_data r = common_control_vector_load({{1.0f, path}}, 6);
        // Failure is told by a width of -1 together with an empty table. The log then holds three
        // lines: the reason, the skipped file, and that no valid file was left.
        EXPECT_EQ(r.n_embd, -1);
        EXPECT_TRUE(r.data.empty());
        const std::string text = log.text();
        EXPECT_NE(text.find(std::string(c.message) + " " + path + c.after), std::string::npos) << text;
        EXPECT_NE(text.find("skipping " + path + " due to invalid direction tensors"), std::string::npos) << text;
        EXPECT_NE(text.find("cmn  common_contr: no valid control vector files passed"), std::string::npos) << text;
    }
}

TEST_F(CommonCvec, WrongTypeShapeAndUnreadableFiles) {
    okto_writer::file f;
    f.tensor("direction.1", OVRA_TYPE_F16, {8});
    const std::string f16 = dir.file("f16.okto");
    ASSERT_TRUE(f.save(f16));
    okto_writer::file g;
    // Eight values in all, like a good row, so the number of dimensions is the one thing wrong.
    g.tensor("direction.1", OVRA_TYPE_F32, {4, 2});
    const std::string twod = dir.file("2d.okto");
    ASSERT_TRUE(g.save(twod));
    {
        log_capture log(1);
        EXPECT_EQ(common_control_vector_load({{1.0f, f16}}, 4).n_embd, -1);
        EXPECT_TRUE(log.has("invalid (non-F32) direction tensor type in " + f16));
    }
    {
        log_capture log(1);
        EXPECT_EQ(common_control_vector_load({{1.0f, twod}}, 4).n_embd, -1);
        EXPECT_TRUE(log.has("invalid (non-1D) direction tensor shape in " + twod));
    }
    {
        log_capture log(1);
        EXPECT_EQ(common_control_vector_load({{1.0f, dir.file("absent.okto")}}, 4).n_embd, -1);
        EXPECT_TRUE(log.has("failed to load control vector file from " + dir.file("absent.okto")));
    }
    {  // files of different widths
        const std::string a = cvec_file("w8.okto", {{"direction.1", ramp(8, 0)}});
        const std::string b = cvec_file("w4.okto", {{"direction.1", ramp(4, 0)}});
        log_capture log(1);
        // Each file is valid alone, yet the mismatch fails the whole load; the first file's rows
        // are not returned as a partial result.
        EXPECT_EQ(common_control_vector_load({{1.0f, a}, {1.0f, b}}, 4).n_embd, -1);
        EXPECT_TRUE(log.has("control vectors in " + b + " does not match previous dimensions"));
    }
    log_capture log(1);
    // An empty list ends in the same refusal as a list of bad files, so callers without control
    // vectors should not call the loader.
    EXPECT_EQ(common_control_vector_load({}, 4).n_embd, -1);
    EXPECT_TRUE(log.has("no valid control vector files passed"));
}

TEST_F(CommonCvec, AppliedThroughInitAndRefusedOnWidth) {
    const std::string model = model_file(tiny_model(4));
    {
        common_params p = params_for(model);
        p.control_vectors = {{1.0f, cvec_file("ok.okto", {{"direction.2", ramp(8, 0)}})}};
        log_capture log(1);
        auto r = common_init_from_params(p);
        ASSERT_NE(r->context(), nullptr);
        // The layer range was left unset, so initialisation fills it in the record: from layer 1
        // to the model's layer count, 4.
        EXPECT_EQ(p.control_vector_layer_start, 1);
        EXPECT_EQ(p.control_vector_layer_end, 4);
        EXPECT_EQ(log.text().find("failed"), std::string::npos);
    }
    {  // the width of the model's embedding is checked when applying
        common_params p = params_for(model);
        // The file is consistent in itself and loads; its width of 4 clashes with the model's 8
        // when it is applied.
        p.control_vectors = {{1.0f, cvec_file("w4.okto", {{"direction.1", ramp(4, 0)}})}};
        p.control_vector_layer_start = 2;
        log_capture log(1);
        auto r = common_init_from_params(p);
        // Unlike a missing adapter, a refused control vector leaves the context in place, so the
        // result alone does not show that the vector is not in effect; the log line does.
        EXPECT_NE(r->context(), nullptr);  // model and context are kept
        // A start layer given by the user is kept and not replaced by the default of 1.
        EXPECT_EQ(p.control_vector_layer_start, 2);
        EXPECT_TRUE(log.has("control vector n_embd does not match model"));
    }
}

}  // namespace

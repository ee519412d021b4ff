// Loading a stand-in architecture from okto files: creation and the
// factory's refusals, shared hyper-parameters and their checks, tensor
// creation, layer placement on a second fake device, data, sizes and the
// model accessors.
#include <gtest/gtest.h>

#include "ovra-cpu.h"

#include <functional>
#include <stdexcept>

#include "../ovra/tests/fake_backend.h"
#include "model_load_util.h"

using namespace modeltest;

namespace {

// Writes small okto files, loads them and checks the resulting model, or the message of the
// exception that ended the load. Most tests vary tiny_file() by a shape, a left-out key or an
// added tensor, then go through save() and load_model(). Tensor data are ramps seeded by a number
// per tensor, so comparing them after a load shows that the right bytes reached the right weight.
// Tests of keys alone pass tensors = false and stop before the weights. A fake GPU with its own
// buffer type makes layer placement visible without hardware.
class ModelLoad : public ::testing::Test {
protected:
    tiny_arch_registration reg;
    scratch_dir dir{"model-load"};
    murel_log_capture log{OVRA_LOG_LEVEL_INFO};

    // Saving twice under the default name replaces the first file. A test that keeps one model
    // loaded while writing another file can pass a separate name, and should do so if the first
    // model maps its file.
    std::string save(okto_writer::file& f, const std::string& name = "m.okto") {
        const std::string p = dir.file(name);
        EXPECT_TRUE(f.save(p));
        return p;
    }
    // Memory mapping is off unless a test asks for it; tests that must hold in both modes loop
    // over them.
    static murel_model_params params(int32_t load_mode = MUREL_LOAD_MODE_NONE) {
        murel_model_params p = murel_model_default_params();
        p.load_mode = load_mode;
        return p;
    }
    // The message of the error a load of the file ends with.
    std::string load_error(okto_writer::file& f, murel_model_params p = params(), bool tensors = true) {
        // An empty result means the load succeeded. Tensors are loaded by default here, so a key
        // test that changes the layer count must pass false, or the missing weights would be
        // reported instead.
        const std::string path = save(f);
        try {
            load_model(path, p, {}, tensors);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

// A "GPU" that keeps its weights in host memory of its own buffer type.
struct fake_gpu {
    // Must stay declared before the backend, whose initialiser takes a pointer to it: members are
    // built in declaration order. Apart from the name, the configuration keeps its defaults.
    fake::BufferType buft{[] {
        fake::BuftConfig c;
        c.name = "FAKEGPU";
        return c;
    }()};
    fake::Backend be{"FakeGPU", OVRA_BACKEND_DEVICE_TYPE_GPU, buft.get()};
    ovra_backend_reg reg = {};
    fake_gpu() {
        reg.api_version = OVRA_BACKEND_API_VERSION;
        // The device now points into this object, so a fake_gpu must not be copied or moved, and
        // it has to outlive the models placed on it.
        be.dev.reg = &reg;
    }
    ovra_backend_dev_t dev() { return &be.dev; }
};

}  // namespace

TEST_F(ModelLoad, DefaultParams) {
    const murel_model_params p = murel_model_default_params();
    EXPECT_EQ(p.split_mode, MUREL_SPLIT_MODE_LAYER);
    // A negative count means all layers and the output; the placement test shows it reported as 5
    // for a model of four layers.
    EXPECT_EQ(p.n_gpu_layers, -1);
    EXPECT_EQ(p.load_mode, MUREL_LOAD_MODE_AUTO);
    EXPECT_EQ(p.lazy_mode, 1);
    EXPECT_EQ(p.main_gpu, 0);
    EXPECT_TRUE(p.use_extra_bufts);
    EXPECT_FALSE(p.vocab_only || p.no_alloc || p.no_host || p.check_tensors || p.load_mtp);
    EXPECT_EQ(p.devices, nullptr);
    EXPECT_EQ(p.tensor_split, nullptr);
}

TEST_F(ModelLoad, LoadsOnTheCpuWithDataSizesAndDescription) {
    okto_writer::file f = tiny_file();
    const std::string path = save(f);
    // The same file is loaded by plain reads and through a mapping, and both must give identical
    // data, sizes and descriptions.
    for (int32_t mode : {MUREL_LOAD_MODE_NONE, MUREL_LOAD_MODE_MMAP}) {
        loaded_model m = load_model(path, params(mode));
        ASSERT_TRUE(m.loaded);
        const murel_model* model = m.model.get();
        EXPECT_EQ(model->arch, LLM_ARCH_MUREL);
        EXPECT_EQ(model->name, "tiny");
        EXPECT_EQ(model->layers.size(), 4u);
        // token_embd is tensor 0 of the file, output tensor 2
        EXPECT_EQ(read_f32(model->tok_embd), ramp(64 * 32, 0));
        EXPECT_EQ(read_f32(model->output), ramp(64 * 32, 2));
        // The second argument is the tensor's index in the file: 3 tensors outside the layers, 8
        // for each of the 3 earlier layers, then 7 within layer 3. That is 34, the last of the 35
        // tensors.
        EXPECT_EQ(read_f32(model->layers[3].ffn_down), ramp(128 * 64, 3 + 3 * 8 + 7));
        EXPECT_NE(model->layers[0].wq, nullptr);
        EXPECT_EQ(model->layers[0].wqkv, nullptr);
        EXPECT_EQ(model->layers[0].bq, nullptr);

        char desc[64];
        EXPECT_EQ(murel_model_desc(model, desc, sizeof(desc)), int32_t(strlen("murel 14M all F32")));
        EXPECT_STREQ(desc, "murel 14M all F32");
        char small[6];
        // As with snprintf, the return value is the full length of 17 even when the text is cut. A
        // buffer of 6 keeps five characters and the terminator.
        EXPECT_EQ(murel_model_desc(model, small, sizeof(small)), 17);
        EXPECT_STREQ(small, "murel");
        // Two 64 x 32 tables and a vector of 64 make 4160. A layer holds two vectors of 64, four
        // 64 x 64 matrices and two of 64 x 128, or 32896, and four layers bring the total to
        // 135744. At four bytes per float that is 542976 bytes.
        const uint64_t n_elements = 2 * 64 * 32 + 64 + 4 * (2 * 64 + 4 * 64 * 64 + 2 * 64 * 128);
        EXPECT_EQ(murel_model_n_params(model), n_elements);
        EXPECT_EQ(murel_model_size(model), n_elements * 4);
        EXPECT_EQ(model->n_tensors(), size_t(3 + 4 * 8));
        EXPECT_EQ(murel_model_n_layer(model), 4);
        EXPECT_EQ(murel_model_n_head(model), 4);
        EXPECT_EQ(murel_model_n_embd(model), 64);
        EXPECT_EQ(murel_model_n_ctx_train(model), 256);
        EXPECT_EQ(murel_model_rope_type(model), MUREL_ROPE_TYPE_NORM);
        // The CPU does not count as a device here, so the list is empty and index 0 is already out
        // of range.
        EXPECT_EQ(murel_model_n_devices(model), 0);
        EXPECT_EQ(murel_model_get_device(model, 0), nullptr);
        size_t weights = 0;
        for (const auto& kv : model->memory_breakdown()) weights += kv.second;
        // Buffers may be larger than the weights in them because of alignment, so this is a lower
        // bound and not an equality.
        EXPECT_GE(weights, n_elements * 4);
    }
}

// W x for one weight of a loaded model, on the CPU backend.
std::vector<float> product_with(const ovra_tensor* w) {
    // The last field turns allocation off: this context holds descriptors only, with room for a
    // few tensors and a graph of 16 nodes. Data memory comes from the backend buffer below.
    ovra_init_params ip = {8 * ovra_tensor_overhead() + ovra_graph_overhead_custom(16, false), nullptr, true};
    ovra_context* ctx = ovra_init(ip);
    ovra_tensor* x = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, w->ne[0]);
    // The weight stays in the buffer its model loaded it into, so the multiplication runs on that
    // buffer's own layout. The cast is there because the call takes a non-const tensor.
    ovra_tensor* y = ovra_mul_mat(ctx, const_cast<ovra_tensor*>(w), x);
    ovra_cgraph* gf = ovra_new_graph_custom(ctx, 16, false);
    ovra_build_forward_expand(gf, y);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    // This has to follow the building of the graph, so that y exists, and precede the writing of
    // x. The weight belongs to another context and is not allocated again.
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(ctx, cpu);
    std::vector<float> xv(size_t(w->ne[0]));
    // The input cycles through 13 values from -0.06 to 0.06, so both signs occur and the products
    // stay small enough for an absolute tolerance.
    for (size_t i = 0; i < xv.size(); i++) xv[i] = 0.01f * float(int(i % 13) - 6);
    ovra_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    EXPECT_EQ(ovra_backend_graph_compute_async(cpu, gf), OVRA_EXIT_SUCCESS);
    // The compute call is asynchronous, so y may be read only after this wait. The result is
    // copied out before the buffer is freed.
    ovra_backend_synchronize(cpu);
    std::vector<float> out = read_f32(y);
    ovra_backend_buffer_free(buf);
    ovra_backend_free(cpu);
    ovra_free(ctx);
    return out;
}

TEST_F(ModelLoad, QuantisedWeightsLoadIntoTheRepackingBufferWhole) {
    tiny_shape s;
    s.matrix_type = OVRA_TYPE_Q4_0;
    okto_writer::file f = tiny_file(s);
    const std::string path = save(f);
    murel_model_params plain_params = params(MUREL_LOAD_MODE_NONE);
    // Turning the extra buffer types off keeps the quantised blocks in their file layout, and the
    // product from that load is the reference for the repacked ones.
    plain_params.use_extra_bufts = false;
    loaded_model plain = load_model(path, plain_params);
    ASSERT_TRUE(plain.loaded);
    const std::vector<float> expected = product_with(plain.model->layers[1].wq);
    for (int32_t mode : {MUREL_LOAD_MODE_NONE, MUREL_LOAD_MODE_MMAP}) {
        murel_model_params p = params(mode);
        p.use_extra_bufts = true;
        loaded_model m = load_model(path, p);
        ASSERT_TRUE(m.loaded) << mode;
        const ovra_tensor* wq = m.model->layers[1].wq;
        ASSERT_NE(wq->buffer, nullptr);
        // This must hold for the mapped load too: repacked data differ from the file's bytes, so
        // the weight cannot simply point into the mapping.
        EXPECT_STREQ(ovra_backend_buft_name(ovra_backend_buffer_get_type(wq->buffer)), "CPU_REPACK") << mode;
        // The repacked kernel sums in another order: equal up to float rounding.
        const std::vector<float> got = product_with(wq);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], expected[i], 1e-5f) << mode << " row " << i;
    }
}

TEST_F(ModelLoad, FusedQkvAndTiedOutput) {
    tiny_shape s;
    s.fused_qkv = true;
    // With no output tensor in the file the embedding has to serve as the output too; the last
    // check compares pointers, so a copy would fail.
    s.separate_output = false;
    okto_writer::file f = tiny_file(s);
    // The biases are stored separately although the weight is fused. The loader must accept that
    // mix, leaving bqkv null and filling the single ones. Layer 0 alone gets them, which shows
    // that a layer may lack them.
    f.tensor("blk.0.attn_q.bias", OVRA_TYPE_F32, {64}, ramp(64, 90));
    f.tensor("blk.0.attn_k.bias", OVRA_TYPE_F32, {64}, ramp(64, 91));
    f.tensor("blk.0.attn_v.bias", OVRA_TYPE_F32, {64}, ramp(64, 92));
    loaded_model m = load_model(save(f), params());
    ASSERT_TRUE(m.loaded);
    const murel_layer& l0 = m.model->layers[0];
    EXPECT_NE(l0.wqkv, nullptr);
    EXPECT_EQ(l0.wq, nullptr);
    EXPECT_EQ(l0.bqkv, nullptr);
    ASSERT_NE(l0.bv, nullptr);
    EXPECT_EQ(read_f32(l0.bv), ramp(64, 92));
    EXPECT_EQ(m.model->layers[1].bq, nullptr);
    EXPECT_EQ(m.model->output, m.model->tok_embd);
}

TEST_F(ModelLoad, ArchitectureRefusals) {
    struct row {
        const char* arch;
        int32_t split_mode;
        const char* message;
    };
    const row rows[] = {
        {"nonesuch", MUREL_SPLIT_MODE_LAYER, "unknown model architecture: 'nonesuch'"},
        {"gptj", MUREL_SPLIT_MODE_LAYER, "unsupported model architecture: 'gptj'"},
        // the factory knows clip; its class refuses to make tensors
        {"clip", MUREL_SPLIT_MODE_LAYER, "CLIP is a quant-only stub; load_arch_tensors should not be called"},
        {"grok", MUREL_SPLIT_MODE_TENSOR, "MUREL_SPLIT_MODE_TENSOR not implemented for architecture 'grok'"},
    };
    // Tensors are loaded in these cases because the clip refusal comes from the tensor step, after
    // the architecture has been created.
    for (const row& r : rows) {
        tiny_shape s;
        s.arch = r.arch;
        okto_writer::file f = tiny_file(s);
        murel_model_params p = params();
        p.split_mode = r.split_mode;
        EXPECT_EQ(load_error(f, p), r.message) << r.arch;
    }
    // the model-load entry refuses a clip file once its keys are read
    {
        tiny_shape c;
        c.arch = "clip";
        okto_writer::file f = tiny_file(c);
        const std::string path = save(f, "clip.okto");
        // Unlike load_model(), which throws, the library's entry point returns null and leaves the
        // reason in the log.
        EXPECT_EQ(murel_model_load_from_file(path.c_str(), params()), nullptr);
        EXPECT_TRUE(log.contains("CLIP cannot be used as main model, use it with --mmproj instead"));
    }
    // with split mode layer the same grok file loads
    tiny_shape s;
    s.arch = "grok";
    okto_writer::file f = tiny_file(s);
    EXPECT_EQ(load_error(f), "");
}

TEST_F(ModelLoad, HyperParameterRefusals) {
    struct row {
        const char* what;
        std::function<void(okto_writer::file&)> edit;
        const char* message;  // a part of it
        const char* replaced = "";  // the key of the tiny file the edit replaces
    };
    // The tiny model has 4 layers, 4 heads and an embedding of 64, which explains several rows: 64
    // / 4 gives the expected rotation of 16, 128 heads leave less than one value per head, and 5
    // next-token layers exceed the 4 present.
    const row rows[] = {
        {"no layers", [](okto_writer::file& f) { f.set("murel.block_count", uint32_t(0)); }, "invalid block count 0", "murel.block_count"},
        {"too many layers", [](okto_writer::file& f) { f.set("murel.block_count", uint32_t(513)); },
         "invalid block count 513", "murel.block_count"},
        {"experts used, none declared", [](okto_writer::file& f) { f.set("murel.expert_used_count", uint32_t(2)); },
         "invalid used-expert count 2: the model has 0 experts"},
        {"experts declared, none used", [](okto_writer::file& f) { f.set("murel.expert_count", uint32_t(8)); },
         "invalid used-expert count 0"},
        {"too many experts",
         [](okto_writer::file& f) {
             f.set("murel.expert_count", uint32_t(1025));
             f.set("murel.expert_used_count", uint32_t(2));
         },
         "invalid expert count 1025"},
        {"groups that do not divide",
         [](okto_writer::file& f) {
             f.set("murel.expert_count", uint32_t(8));
             f.set("murel.expert_used_count", uint32_t(2));
             // The experts would have to split into equal groups, and 8 / 3 leaves a remainder of
             // 2.
             f.set("murel.expert_group_count", uint32_t(3));
             f.set("murel.expert_group_used_count", uint32_t(1));
         },
         "does not divide the 8 experts"},
        {"no KV heads", [](okto_writer::file& f) { f.set("murel.attention.head_count_kv", uint32_t(0)); },
         "invalid KV head count: 0 in every layer with attention heads", "murel.attention.head_count_kv"},
        {"heads wider than the embedding",
         [](okto_writer::file& f) { f.set("murel.attention.head_count", uint32_t(128)); },
         "invalid head width of layer 0", "murel.attention.head_count"},
        {"n_rot", [](okto_writer::file& f) { f.set("murel.rope.dimension_count", uint32_t(8)); },
         "invalid n_rot: 8, expected 16"},
        {"section order", [](okto_writer::file& f) { f.set("murel.rope.section_order", "zyxt"); },
         "rope section order zyxt requires M-RoPE"},
        {"unknown section order", [](okto_writer::file& f) { f.set("murel.rope.section_order", "xyzt"); },
         "unknown rope section order: xyzt"},
        {"scaling type", [](okto_writer::file& f) { f.set("murel.rope.scaling.type", "sideways"); },
         "unknown rope scaling type: sideways"},
        {"classifier activation", [](okto_writer::file& f) { f.set("murel.classifier.activation", "wobble"); },
         "unsupported classifier activation"},
        {"next-token layers", [](okto_writer::file& f) { f.set("murel.nextn_predict_layers", uint32_t(5)); },
         "invalid next-token-prediction layer count 5"},
    };
    for (const row& r : rows) {
        // The second argument lists keys to leave out. A key the tiny file already carries is
        // dropped first, so that the edit does not set it a second time.
        okto_writer::file f = tiny_file({}, {r.replaced});
        r.edit(f);
        const std::string got = load_error(f, params(), false);
        // The messages are matched in part, and the text received is printed on failure so a
        // refusal for another reason is easy to spot.
        EXPECT_NE(got.find(r.message), std::string::npos) << r.what << ": " << got;
    }
    // a layer without KV heads among attention layers loads
    okto_writer::file g = tiny_file({}, {"murel.attention.head_count_kv"});
    // Zero is allowed for a single layer; the earlier row is refused because the count is zero in
    // all layers that have attention heads.
    g.set_arr("murel.attention.head_count_kv", std::vector<uint32_t>{4, 0, 4, 4});
    EXPECT_EQ(load_error(g, params(), false), "");
    // the largest layer count passes the hyper-parameter step
    okto_writer::file f = tiny_file({}, {"murel.block_count"});
    // With the refusal of 513 above, this pins the limit at 512. Tensors are skipped, as the file
    // has weights for four layers only.
    f.set("murel.block_count", uint32_t(512));
    EXPECT_EQ(load_error(f, params(), false), "");
}

TEST_F(ModelLoad, HyperParameterDefaultsAndDerivations) {
    okto_writer::file f = tiny_file({}, {"murel.attention.head_count_kv"});
    // The key holds the stretch of the context, while the model keeps its inverse: 1 / 4 = 0.25.
    f.set("murel.rope.scale_linear", 4.0f);
    f.set_arr("murel.attention.head_count_kv", std::vector<uint32_t>{4, 2, 4, 1});
    f.set_arr("tokenizer.tts_dicts", std::vector<std::string>{"x", "y"});
    f.set_arr("tokenizer.ovra.tokens", std::vector<std::string>{"a", "b"});
    f.set_arr("murel.ints", std::vector<int32_t>{1, 2});
    loaded_model m = load_model(save(f), params(), {}, false);
    const murel_hparams& hp = m.model->hparams;
    EXPECT_FLOAT_EQ(hp.rope_freq_scale_train, 0.25f);
    EXPECT_EQ(hp.n_head_kv(1), 2u);
    EXPECT_EQ(hp.n_head_kv(3), 1u);
    // Head width and rotation are derived when their keys are absent: 64 / 4 heads = 16. The
    // original context likewise falls back to the training context of 256.
    EXPECT_EQ(hp.n_embd_head_k_impl, 16u);
    EXPECT_EQ(hp.n_rot_impl, 16u);
    EXPECT_EQ(hp.n_ctx_orig_yarn, 256u);
    EXPECT_FLOAT_EQ(hp.rope_freq_base_train, 10000.0f);
    EXPECT_EQ(hp.kv_source(3), 3);

    const murel_model* model = m.model.get();
    char buf[32];
    EXPECT_GT(murel_model_meta_val_str(model, "general.name", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "tiny");
    EXPECT_EQ(murel_model_meta_val_str(model, "tokenizer.ovra.tokens", buf, sizeof(buf)), -1);
    // A failed lookup also clears the buffer, which still held "tiny" from the call before.
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(murel_model_meta_arr_count(model, "tokenizer.tts_dicts"), 2);
    EXPECT_STREQ(murel_model_meta_arr_str(model, "tokenizer.tts_dicts", 1), "y");
    // The array has two entries, so index 2 is the first one past the end and gives null.
    EXPECT_EQ(murel_model_meta_arr_str(model, "tokenizer.tts_dicts", 2), nullptr);
    // Of the three arrays set above, tts_dicts alone can be read back here. The token list and the
    // integer array report -1, and the integer array is not kept in okto_kv at all.
    EXPECT_EQ(murel_model_meta_arr_count(model, "tokenizer.ovra.tokens"), -1);
    EXPECT_EQ(murel_model_meta_arr_count(model, "murel.ints"), -1);
    EXPECT_EQ(model->okto_kv.count("murel.ints"), 0u);
    EXPECT_STREQ(murel_model_meta_key_str(MUREL_MODEL_META_KEY_SAMPLING_TOP_P), "general.sampling.top_p");
    EXPECT_EQ(murel_model_meta_key_str(murel_model_meta_key(12)), nullptr);
}

TEST_F(ModelLoad, ChatTemplates) {
    okto_writer::file f = tiny_file();
    f.set("tokenizer.chat_template", "{{ plain }}");
    f.set("tokenizer.chat_template.tool_use", "{{ tools }}");
    loaded_model m = load_model(save(f), params(), {}, false);
    EXPECT_STREQ(murel_model_chat_template(m.model.get(), nullptr), "{{ plain }}");
    EXPECT_STREQ(murel_model_chat_template(m.model.get(), "tool_use"), "{{ tools }}");
    // An unknown template name gives null and does not fall back to the plain template, so the
    // caller must handle it.
    EXPECT_EQ(murel_model_chat_template(m.model.get(), "rag"), nullptr);
}

TEST_F(ModelLoad, LoadsTheVocabulary) {
    // The tiny file's own tokenizer model is left out so that the next line can name another.
    okto_writer::file f = tiny_file({}, {"tokenizer.ovra.model"});
    f.set("tokenizer.ovra.model", "gpt2");
    f.set("tokenizer.ovra.pre", "default");
    f.set_arr("tokenizer.ovra.tokens", std::vector<std::string>{"a", "b", "ab"});
    f.set_arr("tokenizer.ovra.merges", std::vector<std::string>{"a b"});
    loaded_model m = load_model(save(f), params(), {}, false);
    const murel_vocab* vocab = murel_model_get_vocab(m.model.get());
    ASSERT_EQ(murel_vocab_n_tokens(vocab), 3);
    murel_token ids[4];
    // "a" and "b" have ids 0 and 1, and the one merge rule joins them into "ab", id 2. A single
    // token therefore shows that the merges were loaded as well as the tokens.
    ASSERT_EQ(murel_tokenize(vocab, "ab", 2, ids, 4, false, false), 1);
    EXPECT_EQ(ids[0], 2);
}

TEST_F(ModelLoad, VocabOnlyReadsNoOtherKey) {
    okto_writer::file f = tiny_file({}, {"murel.block_count"});
    f.set("murel.block_count", uint32_t(0));  // would be refused
    murel_model_params p = params();
    p.vocab_only = true;
    loaded_model m = load_model(save(f), p);
    EXPECT_EQ(m.model->name, "tiny");
    // The embedding width stays at zero because the hyper-parameters were skipped, while the name
    // and the key-value table are still filled.
    EXPECT_EQ(m.model->hparams.n_embd, 0u);
    EXPECT_FALSE(m.model->okto_kv.empty());
}

TEST_F(ModelLoad, LayerPlacementOnASecondDevice) {
    // Declared before any model, so it is destroyed after the models whose buffers refer to it.
    fake_gpu gpu;
    okto_writer::file f = tiny_file();
    const std::string path = save(f);
    struct row {
        int32_t n_gpu_layers;
        std::vector<bool> on_gpu;  // layers 0 to 3, then the output
    };
    // Offloading counts from the end and the output takes one place: 2 means the output and layer
    // 3, and 4 still leaves layer 0 on the CPU. Placing everything takes 5, which -1 stands for.
    const row rows[] = {
        {0, {false, false, false, false, false}},
        {2, {false, false, false, true, true}},
        {4, {false, true, true, true, true}},
        {-1, {true, true, true, true, true}},
    };
    for (const row& r : rows)
    for (int32_t mode : {MUREL_LOAD_MODE_NONE, MUREL_LOAD_MODE_MMAP}) {
        murel_model_params p = params(mode);
        p.n_gpu_layers = r.n_gpu_layers;
        loaded_model m = load_model(path, p, {gpu.dev()});
        ASSERT_TRUE(m.loaded);
        const murel_model* model = m.model.get();
        for (int il = 0; il < 4; il++) {
            const bool g = model->dev_layer(il) == gpu.dev();
            EXPECT_EQ(g, r.on_gpu[size_t(il)]) << "n_gpu_layers " << r.n_gpu_layers << " layer " << il;
            // Only the start of the name is compared below, since CPU weights may sit in buffer
            // types with longer names such as CPU_REPACK.
            const char* buft = ovra_backend_buft_name(ovra_backend_buffer_get_type(model->layers[size_t(il)].ffn_up->buffer));
            // CPU weights sit in a CPU buffer, or in one over the file mapping
            EXPECT_EQ(std::string(buft).substr(0, g ? 7 : 3), g ? "FAKEGPU" : "CPU") << buft << " " << il;
        }
        EXPECT_EQ(model->dev_output() == gpu.dev(), r.on_gpu[4]);
        // the control-vector buffer type follows the layer's list
        const std::string sel = ovra_backend_buft_name(model->select_buft(3));
        EXPECT_EQ(sel.substr(0, r.on_gpu[3] ? 7 : 3), r.on_gpu[3] ? "FAKEGPU" : "CPU") << sel;
        // The token embedding stays on the CPU in all rows, even when every layer and the output
        // are offloaded.
        EXPECT_EQ(std::string(ovra_backend_buffer_name(model->tok_embd->buffer)).substr(0, 3), "CPU");
        // data read into the device's own buffers
        EXPECT_EQ(read_f32(model->layers[3].ffn_down), ramp(128 * 64, 3 + 3 * 8 + 7));
        // The layers are numbered 0 to 3. The output is not reachable as layer 4; it has an
        // accessor of its own.
        EXPECT_THROW(model->dev_layer(4), std::out_of_range);
        EXPECT_EQ(model->n_gpu_layers(), r.n_gpu_layers < 0 ? 5 : r.n_gpu_layers);
    }
}

TEST_F(ModelLoad, LayerAssignmentByShares) {
    // two devices with shares 3:1 and 8 offloaded layers (7 layers and the output)
    const std::vector<int> a = murel_assign_layers(7, 8, {3.0f, 1.0f});
    // The result has one entry per layer plus a last one for the output, holding a device index or
    // -1 for the CPU. Eight places at 3:1 give six to device 0 and two to device 1, so layer 6
    // shares a device with the output.
    EXPECT_EQ(a, (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1}));
    // all-zero shares spread evenly
    EXPECT_EQ(murel_assign_layers(3, -1, {0.0f, 0.0f}), (std::vector<int>{0, 0, 1, 1}));
    // no device: everything on the CPU
    EXPECT_EQ(murel_assign_layers(3, -1, {}), (std::vector<int>{-1, -1, -1, -1}));
    // all layers requested: layer 0 stays on the CPU
    EXPECT_EQ(murel_assign_layers(3, 3, {1.0f}), (std::vector<int>{-1, 0, 0, 0}));
}

TEST_F(ModelLoad, NoAllocMeasuresWithoutReading) {
    okto_writer::file f = tiny_file();
    murel_model_params p = params();
    p.no_alloc = true;
    loaded_model m = load_model(save(f), p);
    ASSERT_TRUE(m.loaded);
    // The buffer is a placeholder without memory, so tensor data must not be read in this mode.
    // The breakdown below still reports what a real load would need, which must cover at least the
    // weights.
    EXPECT_EQ(ovra_backend_buffer_get_size(m.model->tok_embd->buffer), 0u);
    size_t total = 0;
    for (const auto& kv : m.model->memory_breakdown()) total += kv.second;
    EXPECT_GE(total, murel_model_size(m.model.get()));
}

TEST_F(ModelLoad, ScaleTensors) {
    okto_writer::file f = tiny_file();
    f.tensor("blk.0.ffn_up.scale", OVRA_TYPE_F32, {1}, std::vector<float>{0.5f});
    f.tensor("blk.1.attn_k.k_scale", OVRA_TYPE_F32, {1}, std::vector<float>{2.0f});
    loaded_model m = load_model(save(f), params());
    ASSERT_TRUE(m.loaded);
    const murel_model* model = m.model.get();
    ASSERT_NE(model->layers[0].ffn_up_s, nullptr);
    // The scale is found from the weight's pointer, so graph code that holds only the weight can
    // look it up.
    EXPECT_EQ(model->get_weight_scale(model->layers[0].ffn_up), model->layers[0].ffn_up_s);
    EXPECT_EQ(read_f32(model->layers[1].k_scale), std::vector<float>{2.0f});

    okto_writer::file g = tiny_file();
    // The name and shape match the scale accepted above for k; the F16 type alone causes the
    // refusal.
    g.tensor("blk.1.attn_v.v_scale", OVRA_TYPE_F16, {1}, std::vector<uint16_t>{0x3c00});
    EXPECT_EQ(load_error(g), "KV cache scales for layer 1 must be F32");
}

TEST_F(ModelLoad, ShapeMismatchNamesTheTensorAndBothShapes) {
    tiny_shape s;
    // 128 x 64 holds as many elements as the expected 64 x 128, so a check of the total size would
    // miss the swap; the dimensions must be compared one by one.
    s.up_transposed = true;
    okto_writer::file f = tiny_file(s);
    const std::string got = load_error(f);
    EXPECT_EQ(got, "check_tensor_dims: tensor 'blk.0.ffn_up.weight' has wrong shape; expected     64,    128, got "
                   "   128,     64,      1,      1");
}

TEST_F(ModelLoad, ExpertGateAndUpFusedOrSeparate) {
    tiny_shape s;
    s.n_layer = 2;
    // The fused tensor stacks the gate and up rows, so its second dimension is 2 * 32 = 64, as
    // checked further down.
    s.n_ff = 32;
    s.n_expert = 4;
    okto_writer::file sep = tiny_file(s);
    loaded_model a = load_model(save(sep, "sep.okto"), params());
    ASSERT_TRUE(a.loaded);
    EXPECT_NE(a.model->layers[1].ffn_gate_exps, nullptr);
    EXPECT_NE(a.model->layers[1].ffn_up_exps, nullptr);
    EXPECT_EQ(a.model->layers[1].ffn_gate_up_exps, nullptr);

    s.fused_gate_up = true;
    okto_writer::file fused = tiny_file(s);
    loaded_model b = load_model(save(fused, "fused.okto"), params());
    ASSERT_TRUE(b.loaded);
    ASSERT_NE(b.model->layers[1].ffn_gate_up_exps, nullptr);
    EXPECT_EQ(b.model->layers[1].ffn_gate_up_exps->ne[1], 64);
    EXPECT_EQ(b.model->layers[1].ffn_gate_exps, nullptr);

    okto_writer::file both = tiny_file(s);
    // This scale belongs to the separate up tensor, which a fused file does not have. The loader
    // refuses the pair rather than leave the scale unused.
    both.tensor("blk.0.ffn_up_exps.scale", OVRA_TYPE_F32, {4}, std::vector<float>(4, 1.0f));
    EXPECT_EQ(load_error(both), "ffn_up_exps.scale and ffn_gate_up_exps.weight both exist for layer 0");

    // optional covers a missing fused weight, not a wrong one
    s.fused_gate_up_rows = 48;
    okto_writer::file wrong = tiny_file(s);
    EXPECT_NE(load_error(wrong).find("tensor 'blk.0.ffn_gate_up_exps.weight' has wrong shape"), std::string::npos);
}

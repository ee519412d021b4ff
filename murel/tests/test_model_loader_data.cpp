// Model loader, tensors and data: shape checks, creation flags, buffer-type
// selection with overrides and fallbacks, lazy reads, and loading the data
// mapped, read, read directly and staged into device memory.
#include "../ovra/tests/fake_backend.h"
#include "loader_test_util.h"
#include "murel-model-loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

using L = murel_model_loader;

// Returns the message of the std::exception that fn throws, or an empty string when nothing is
// thrown. A comparison with an expected message therefore fails both when the call succeeds and
// when it throws something else to say. Exceptions not derived from std::exception pass through.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Each element differs from its neighbours, so a load from a wrong offset shows up as a mismatch.
// Steps of 0.25 are exact in a float at the sizes used here; the largest array ends at 2 + 0.25 *
// 655359 = 163841.75. That is why the tests can compare with == and need no tolerance.
std::vector<float> values(size_t n, float base) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = base + 0.25f * static_cast<float>(i);
    return v;
}

// A bid of -1 stands for a weight outside the layers, such as output.weight, while bid 0 yields
// names like blk.0.attn_q.weight.
murel_tensor_name_format tn(murel_tensor_id id, const char* suffix = "weight", int bid = -1) {
    return murel_tensor_name_format(LLM_ARCH_UNKNOWN, id, suffix, bid);
}

// A host "accelerator" whose buffers are not host memory: the staging route.
struct fake_device {
    // Declared before the backend because members are initialised in declaration order and the
    // backend's constructor takes buft.get().
    fake::BufferType buft;
    fake::Backend backend;
    explicit fake_device(const char* name, bool host = false)
        : buft(make_cfg(name, host)), backend(name, OVRA_BACKEND_DEVICE_TYPE_GPU, buft.get()) {
        // The link back to the device can only be set once both members exist. It points into this
        // same object, so a copy would still refer to the device of the original.
        buft.buft.device = &backend.dev;
    }
    // Static because it runs while the members are still being constructed, and because
    // async_device below builds its own buffer types with it. The name "REFUSE" gives the buffer
    // type name "REFUSE_BUF", which is what the log checks look for.
    static fake::BuftConfig make_cfg(const char* name, bool host) {
        fake::BuftConfig cfg;
        cfg.name = std::string(name) + "_BUF";
        cfg.is_host = host;
        return cfg;
    }
    ovra_backend_dev_t dev() { return &backend.dev; }
};

// Writes a small model file of four float weights before each test and keeps their expected
// contents. Tests open it through open(), create tensors with create_tensor or create_all, load
// them, then compare with expect_source_data.
struct ModelData : ::testing::Test {
    scratch_dir dir{"loader-data"};
    std::string path;
    // Expected contents by tensor name. A test that loads another file through expect_source_data
    // must first replace the entries it uses, as the asynchronous upload test does.
    std::map<std::string, std::vector<float>> source;
    murel_hparams hp;
    ovra_backend_dev_t cpu_dev = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
    buft_list cpu_list;

    // The weights take 192, 256, 32 and 192 bytes in this order. The range checks further down
    // depend on both the order and the sizes, so changing a shape here means revisiting them.
    void SetUp() override {
        ASSERT_NE(cpu_dev, nullptr);
        cpu_list = {{cpu_dev, ovra_backend_dev_buffer_type(cpu_dev)}};
        hp.n_layer_all = 1;
        hp.n_head_arr[0] = 2;
        hp.n_embd_head_v_impl = 4;
        source["token_embd.weight"] = values(8 * 6, 1.0f);
        source["blk.0.attn_q.weight"] = values(8 * 8, 100.0f);
        source["blk.0.attn_norm.weight"] = values(8, -3.0f);
        source["output.weight"] = values(8 * 6, 7.0f);
        okto_writer::file f;
        f.set("general.architecture", "qwen3");
        f.tensor("token_embd.weight", OVRA_TYPE_F32, {8, 6}, source["token_embd.weight"]);
        f.tensor("blk.0.attn_q.weight", OVRA_TYPE_F32, {8, 8}, source["blk.0.attn_q.weight"]);
        f.tensor("blk.0.attn_norm.weight", OVRA_TYPE_F32, {8}, source["blk.0.attn_norm.weight"]);
        f.tensor("output.weight", OVRA_TYPE_F32, {8, 6}, source["output.weight"]);
        path = dir.file("m.okto");
        ASSERT_TRUE(f.save(path));
    }

    // An empty p selects the fixture's own file. The rules array has no length, so it must end
    // with an entry whose pattern is null. Setting check turns on the data validation that
    // InvalidRowsAreReported exercises.
    std::unique_ptr<L> open(int32_t load_mode, const murel_buft_override_rule* rules = nullptr,
                            bool check = false, const std::string& p = "") {
        return std::unique_ptr<L>(
            new L(p.empty() ? path : p, {}, load_mode, check, false, false, nullptr, rules));
    }

    // Creates the four weights: input and output on `io`, the layer on `layer`.
    std::vector<ovra_tensor*> create_all(L& ml, const buft_list& io, const buft_list& layer) {
        // Filled in file order: embedding, query, norm, output. All four have to be created, or
        // skipped with a flag that still counts them, before done_getting_tensors() accepts the
        // loader.
        std::vector<ovra_tensor*> out;
        out.push_back(ml.create_tensor(hp, &cpu_list, &io, &io, &layer, tn(LLM_TENSOR_TOKEN_EMBD), {8, 6}, 0));
        out.push_back(ml.create_tensor(hp, &cpu_list, &io, &io, &layer, tn(LLM_TENSOR_ATTN_Q, "weight", 0), {8, 8}, 0));
        out.push_back(ml.create_tensor(hp, &cpu_list, &io, &io, &layer, tn(LLM_TENSOR_ATTN_NORM, "weight", 0), {8}, 0));
        out.push_back(ml.create_tensor(hp, &cpu_list, &io, &io, &layer, tn(LLM_TENSOR_OUTPUT), {8, 6}, 0));
        // EXPECT instead of ASSERT, because the fatal googletest macros can only be used in
        // functions returning void.
        for (ovra_tensor* t : out) EXPECT_NE(t, nullptr);
        return out;
    }

    // Reads back through the backend and not through t->data, so the same check serves mapped,
    // host and device tensors. It handles float weights only, and a name missing from source
    // throws from at().
    void expect_source_data(const std::vector<ovra_tensor*>& tensors) {
        for (ovra_tensor* t : tensors) {
            const std::vector<float>& want = source.at(ovra_get_name(t));
            std::vector<float> got(want.size());
            ovra_backend_tensor_get(t, got.data(), 0, got.size() * sizeof(float));
            EXPECT_EQ(got, want) << ovra_get_name(t);
        }
    }

    // Allocates every context of the loader in its buffer type and loads it.
    std::vector<ovra_backend_buffer_t> load_read(L& ml, murel_progress_callback cb = nullptr, void* ud = nullptr,
                                                 bool* result = nullptr) {
        // Needed even when nothing is to be mapped: load_all_data aborts if this call has not been
        // made.
        ml.init_mappings(false, nullptr);
        std::vector<ovra_backend_buffer_t> all;
        // The key is a pair of the lazy flag and the buffer type, so entry.first.second is the
        // type that this context has to be allocated in.
        for (auto& entry : ml.buft_contexts) {
            ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors_from_buft(entry.second.get(), entry.first.second);
            EXPECT_NE(buf, nullptr);
            // Zeroing makes a weight that was never loaded recognisable. The cancellation test
            // counts loaded tensors by comparing contents and would be unreliable on leftover
            // memory.
            ovra_backend_buffer_clear(buf, 0);
            all.push_back(buf);
            const bool ok = ml.load_all_data(entry.second.get(), {buf}, nullptr, cb, ud);
            // Overwritten for each context, so the caller sees the outcome of the last one
            // attempted. With no contexts at all it keeps the value the caller gave it.
            if (result) *result = ok;
            // A cancelled load ends the loop, but the buffers allocated up to that point are still
            // returned, so the caller can inspect and free them.
            if (!ok) break;
        }
        return all;
    }
};

// Frees what load_read or a test's own wrapping calls produced. Clearing the vector leaves no
// dangling handles behind for a second call.
void free_all(std::vector<ovra_backend_buffer_t>& bufs) {
    for (ovra_backend_buffer_t b : bufs) ovra_backend_buffer_free(b);
    bufs.clear();
}

TEST_F(ModelData, ShapesAndFlags) {
    auto ml = open(MUREL_LOAD_MODE_NONE);
    // The file stores 8 x 6, so asking for 6 x 8 fails even though both have 48 elements. The
    // message prints the shape found with all four dimensions, the unused ones as 1.
    EXPECT_EQ(error_of([&] { ml->check_tensor_dims("output.weight", {6, 8}, true); }),
              "check_tensor_dims: tensor 'output.weight' has wrong shape; expected      6,      8, got      8,      6,"
              "      1,      1");
    EXPECT_EQ(error_of([&] { ml->check_tensor_dims("nope.weight", {6, 8}, true); }),
              "check_tensor_dims: tensor 'nope.weight' not found");
    // With the last argument false, a missing tensor gives null where the call above throws.
    EXPECT_EQ(ml->check_tensor_dims("nope.weight", {6, 8}, false), nullptr);
    // Five dimensions are refused as well. Only the 17 characters of the prefix are compared,
    // which leaves the rest of the wording free.
    EXPECT_EQ(error_of([&] { ml->check_tensor_dims("output.weight", {8, 6, 1, 1, 1}, true); }).substr(0, 17),
              "check_tensor_dims");

    // The reshape flag accepts the swapped shape that was refused above, since 6 * 8 equals 8 * 6.
    ovra_tensor* reshaped =
        ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_OUTPUT), {6, 8}, L::TENSOR_FLAG_RESHAPE);
    ASSERT_NE(reshaped, nullptr);
    EXPECT_EQ(reshaped->ne[0], 6);
    EXPECT_EQ(reshaped->ne[1], 8);
    // The row stride must follow the new shape: 6 floats of 4 bytes are 24 bytes, where the stored
    // shape would give 32.
    EXPECT_EQ(reshaped->nb[1], 24u);
    EXPECT_STREQ(ovra_get_name(reshaped), "output.weight");
    EXPECT_EQ(ml->n_tensors_created, 1);

    // Optional and absent: nothing, no counter moves.
    EXPECT_EQ(ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_OUTPUT_NORM), {8},
                                L::TENSOR_FLAG_OPTIONAL),
              nullptr);
    EXPECT_EQ(ml->n_tensors_created, 1);

    // The token embedding used again as the output matrix: one tensor.
    ovra_tensor* embd =
        ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_TOKEN_EMBD), {8, 6}, 0);
    // With the same buffer type for input and output, the duplicate request returns the existing
    // tensor. Neither the counter nor size_data grows, because there is nothing further to load.
    ovra_tensor* tied = ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_TOKEN_EMBD),
                                          {8, 6}, L::TENSOR_FLAG_DUPLICATE);
    EXPECT_EQ(embd, tied);
    EXPECT_EQ(ml->n_tensors_created, 2);
    EXPECT_EQ(ml->size_data, 0u);
    // Placed with the output list: on another buffer type it is a second tensor whose bytes load twice.
    fake_device other("OUT", true);
    const buft_list out_list = {{other.dev(), other.buft.get()}};
    ovra_tensor* tied_elsewhere = ml->create_tensor(hp, &cpu_list, &cpu_list, &out_list, &cpu_list,
                                                    tn(LLM_TENSOR_TOKEN_EMBD), {8, 6}, L::TENSOR_FLAG_DUPLICATE);
    ASSERT_NE(tied_elsewhere, nullptr);
    EXPECT_NE(tied_elsewhere, embd);
    EXPECT_EQ(ml->n_tensors_created, 2);
    // The second copy adds its own 8 * 6 * 4 = 192 bytes to size_data, while n_tensors_created
    // stays at 2: that counter follows weights of the file, not copies.
    EXPECT_EQ(ml->size_data, 8u * 6 * 4);

    // Not needed: counted as created, not made.
    murel_log_capture logs(OVRA_LOG_LEVEL_WARN);
    // An unused weight returns null like an absent optional one, but differs in the counter. It
    // has to count, or the final total could not reach the number of tensors in the file.
    EXPECT_EQ(ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_ATTN_Q, "weight", 0),
                                {8, 8}, L::TENSOR_FLAG_UNUSED),
              nullptr);
    EXPECT_TRUE(logs.contains("model has unused tensor blk.0.attn_q.weight (size = 256 bytes) -- ignoring"));
    EXPECT_EQ(ml->n_tensors_created, 3);
    // Output, embedding and the skipped query weight make three of the four in the file; the norm
    // is still missing.
    EXPECT_EQ(error_of([&] { ml->done_getting_tensors(); }),
              "done_getting_tensors: wrong number of tensors; expected 4, got 3");
    ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_ATTN_NORM, "weight", 0), {8}, 0);
    EXPECT_NO_THROW(ml->done_getting_tensors());
    // Raised by hand to reach the opposite error, 5 created against 4 in the file.
    ml->n_tensors_created++;
    EXPECT_EQ(error_of([&] { ml->done_getting_tensors(); }),
              "done_getting_tensors: too many tensors created; expected 4, got 5");
}

// Q4_0 packs 32 elements into a block of 18 bytes, so a row can only be reshaped to a multiple of
// 32. The tensors are given no data, as this test never loads any.
TEST_F(ModelData, ReshapeKeepsWholeBlocks) {
    okto_writer::file f;
    f.set("general.architecture", "qwen3");
    f.tensor("output.weight", OVRA_TYPE_Q4_0, {64, 2});
    f.tensor("blk.0.attn_rot_embd.weight", OVRA_TYPE_F32, {4});
    const std::string q = dir.file("q.okto");
    ASSERT_TRUE(f.save(q));
    auto ml = open(MUREL_LOAD_MODE_NONE, nullptr, false, q);
    ovra_tensor* ok = ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_OUTPUT),
                                        {32, 4}, L::TENSOR_FLAG_RESHAPE);
    ASSERT_NE(ok, nullptr);
    // The stored 64 x 2 has two rows of two blocks and the reshaped 32 x 4 has four rows of one.
    // Both come to 4 blocks, or 72 bytes.
    EXPECT_EQ(ovra_nbytes(ok), 2u * 2 * 18);
    EXPECT_EQ(error_of([&] {
                  // 16 x 8 also has 128 elements, but a row of 16 is half a block, so it is
                  // refused despite the reshape flag.
                  ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_OUTPUT), {16, 8},
                                    L::TENSOR_FLAG_RESHAPE | L::TENSOR_FLAG_DUPLICATE);
              }).substr(0, 48),
              "check_tensor_dims: tensor 'output.weight' has wr");
    // The weight is in the file with the requested shape, so the error comes from the missing
    // mapping entry and not from the dimension check.
    EXPECT_EQ(error_of([&] {
                  ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list,
                                    tn(LLM_TENSOR_ATTN_ROT_EMBD, "weight", 0), {4}, 0);
              }),
              "missing tensor info mapping for blk.0.attn_rot_embd.weight");
}

// A buffer type is chosen by asking the device whether it supports the operation that will use the
// weight. Lists are tried in order, with the first entry as the preferred one.
TEST_F(ModelData, BufferTypeSelection) {
    fake_device refusing("REFUSE");
    // Query weights are used in a matrix product, so this device turns them down, while the norm,
    // used in a plain multiplication, is still accepted.
    refusing.backend.dev_cfg.unsupported_ops = {OVRA_OP_MUL_MAT};
    const buft_list only_refusing = {{refusing.dev(), refusing.buft.get()}};
    const buft_list refusing_then_cpu = {{refusing.dev(), refusing.buft.get()}, cpu_list[0]};

    auto ml = open(MUREL_LOAD_MODE_NONE);
    // With no second entry to fall back to, creation throws instead of returning null.
    EXPECT_EQ(error_of([&] {
                  ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &only_refusing,
                                    tn(LLM_TENSOR_ATTN_Q, "weight", 0), {8, 8}, 0);
              }),
              "failed to find a compatible buffer type for tensor blk.0.attn_q.weight");
    ovra_tensor* q = ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &refusing_then_cpu,
                                       tn(LLM_TENSOR_ATTN_Q, "weight", 0), {8, 8}, 0);
    ASSERT_NE(q, nullptr);
    // The norm (MUL) stays on the preferred type; the product fell back to the CPU.
    ovra_tensor* norm = ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &refusing_then_cpu,
                                          tn(LLM_TENSOR_ATTN_NORM, "weight", 0), {8}, 0);
    ASSERT_NE(norm, nullptr);
    // Only the query weight was moved, so the count is 1 and the later log line says "and 0
    // others", the first tensor being named separately.
    EXPECT_EQ(ml->fallback.count, 1u);
    EXPECT_EQ(ml->fallback.name, "blk.0.attn_q.weight");
    EXPECT_EQ(ml->fallback.preferred, refusing.buft.get());
    EXPECT_EQ(ml->fallback.used, cpu_list[0].second);
    // One context per buffer type in use: the CPU's with the query weight and the refusing
    // device's with the norm.
    EXPECT_EQ(ml->buft_contexts.size(), 2u);
    EXPECT_NE(ovra_get_tensor(ml->buft_contexts.at({false, refusing.buft.get()}).get(), "blk.0.attn_norm.weight"),
              nullptr);
    // The remaining two weights are created only because done_getting_tensors(), which writes the
    // fallback message, throws unless all four are accounted for.
    ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_TOKEN_EMBD), {8, 6}, 0);
    ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_OUTPUT), {8, 6}, 0);
    murel_log_capture logs(OVRA_LOG_LEVEL_DEBUG);
    ml->done_getting_tensors();
    EXPECT_TRUE(logs.contains("tensor 'blk.0.attn_q.weight' (f32) (and 0 others) cannot be used with preferred "
                              "buffer type REFUSE_BUF, using CPU instead"));
}

TEST_F(ModelData, OverrideRules) {
    fake_device gpu("GPU0");
    const buft_list gpu_list = {{gpu.dev(), gpu.buft.get()}, cpu_list[0]};
    // Rules are tried from the top and the first match wins. A pattern may match anywhere in the
    // name: "attn_(q|norm)" hits the middle of "blk.0.attn_q.weight". The null entry ends the
    // list.
    const murel_buft_override_rule rules[] = {
        {"nothing_matches_this", gpu.buft.get()},
        {"attn_(q|norm)", ovra_backend_cpu_buffer_type()},
        {"attn", gpu.buft.get()},  // never reached for the names above
        {nullptr, nullptr},
    };
    murel_log_capture logs(OVRA_LOG_LEVEL_DEBUG);
    auto ml = open(MUREL_LOAD_MODE_MMAP, rules);
    ovra_tensor* q = ml->create_tensor(hp, &cpu_list, &gpu_list, &gpu_list, &gpu_list,
                                       tn(LLM_TENSOR_ATTN_Q, "weight", 0), {8, 8}, 0);
    // No rule matches the embedding, so it goes to the first type of its list, the GPU's.
    ovra_tensor* e = ml->create_tensor(hp, &cpu_list, &gpu_list, &gpu_list, &gpu_list, tn(LLM_TENSOR_TOKEN_EMBD),
                                       {8, 6}, 0);
    ml->create_tensor(hp, &cpu_list, &gpu_list, &gpu_list, &gpu_list, tn(LLM_TENSOR_ATTN_NORM, "weight", 0), {8}, 0);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(e, nullptr);
    const ovra_backend_buffer_type_t cpu_buft = cpu_list[0].second;
    EXPECT_NE(ovra_get_tensor(ml->buft_contexts.at({false, cpu_buft}).get(), "blk.0.attn_q.weight"), nullptr);
    EXPECT_NE(ovra_get_tensor(ml->buft_contexts.at({false, gpu.buft.get()}).get(), "token_embd.weight"), nullptr);
    // The 256 bytes of the weight are printed as 0 MiB because of rounding.
    EXPECT_TRUE(logs.contains("tensor blk.0.attn_q.weight (0 MiB f32) buffer type overridden to CPU"));
    // Two weights are overridden to the CPU here, yet the notice about mmap must not be repeated
    // for the second.
    EXPECT_LE(logs.count("tensor overrides to CPU are used with mmap enabled"), 1u);
}

// A lazily read weight stays in the file mapping and is put in a context of its own, keyed by
// true, even if the lists it was given name only a device.
TEST_F(ModelData, LazyReads) {
    murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
    auto ml = open(MUREL_LOAD_MODE_NONE);
    // Mode 2 takes this candidate although it has only 192 bytes. Mode 1, tested below, applies a
    // size threshold.
    ml->lazy_reads.mode = 2;
    fake_device gpu("GPU1");
    const buft_list gpu_list = {{gpu.dev(), gpu.buft.get()}};
    ovra_tensor* e = ml->create_tensor(hp, &cpu_list, &gpu_list, &gpu_list, &gpu_list, tn(LLM_TENSOR_TOKEN_EMBD),
                                       {8, 6}, L::TENSOR_FLAG_LAZY_CANDIDATE);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(ml->lazy_reads.contains(e));
    EXPECT_TRUE(logs.contains("add: tensor token_embd.weight (size = 0 MiB) lazy read enabled"));
    EXPECT_EQ(ml->buft_contexts.begin()->first.first, true);
    // The GPU list holds no CPU entry, so this type can only come from the separate CPU list
    // passed as the second argument.
    EXPECT_EQ(ml->buft_contexts.begin()->first.second, cpu_list[0].second);
    const murel_weight_ref* w = ml->get_weight("token_embd.weight");
    ASSERT_EQ(ml->lazy_reads.ranges.at(0).size(), 1u);
    // Ranges are kept per file as half-open byte offsets, here the 192 bytes starting at the
    // weight's offset.
    EXPECT_EQ(ml->lazy_reads.ranges.at(0)[0], std::make_pair(w->data_offset, w->data_offset + 8 * 6 * 4));

    // Lazily read weights come from the mapping even with mapping off, and are never locked.
    ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_ATTN_Q, "weight", 0), {8, 8}, 0);
    ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_ATTN_NORM, "weight", 0), {8}, 0);
    ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_OUTPUT), {8, 6}, 0);
    murel_mlocks locks;
    ml->init_mappings(true, &locks);
    ASSERT_EQ(ml->mappings.size(), 1u);
    ovra_context* lazy_ctx = ml->buft_contexts.at({true, cpu_list[0].second}).get();
    std::vector<ovra_backend_buffer_t> bufs;
    // Each range is wrapped in a buffer over the mapped memory itself, so nothing is allocated or
    // copied. The offsets are relative to the start of the mapping.
    for (const auto& r : ml->get_mapping_ranges(0, lazy_ctx)) {
        bufs.push_back(ovra_backend_dev_buffer_from_host_ptr(
            cpu_dev, static_cast<uint8_t*>(ml->mappings[0]->base()) + r.first, r.second - r.first, r.second - r.first));
    }
    ASSERT_EQ(bufs.size(), 1u);
    EXPECT_TRUE(ml->load_all_data(lazy_ctx, bufs, &locks, nullptr, nullptr));
    // The tensor has to point into the mapping at its file offset. A copy elsewhere would pass the
    // content check below but not this one.
    EXPECT_EQ(e->data, static_cast<uint8_t*>(ml->mappings[0]->base()) + w->data_offset);
    EXPECT_EQ(locks[0]->size, 0u);
    expect_source_data({e});
    free_all(bufs);
}

TEST_F(ModelData, LazyAutoAboveFourGiB) {
    // Sparse file: two weights of exactly 4 GiB and of 4 GiB plus one element.
    okto_writer::file f;
    f.set("general.architecture", "qwen3");
    // Element count of a float weight of exactly 4 GiB: 4294967296 / 4 = 1073741824. The second
    // weight has eight elements more, which is 32 bytes.
    const uint64_t n4 = 4294967296ull / 4;
    okto_writer::tensor_desc a;
    a.name = "token_embd.weight";
    a.n_dims = 1;
    a.ne = {static_cast<int64_t>(n4)};
    a.offset = 0;
    okto_writer::tensor_desc b = a;
    b.name = "output.weight";
    b.ne = {static_cast<int64_t>(n4 + 8)};
    b.offset = 4294967296ull;
    f.tensor_raw(a).tensor_raw(b).omit_data();
    const std::string big = dir.file("big.okto");
    ASSERT_TRUE(f.save(big));
    // Only the header was written. Growing the file to its full length, twice 4 GiB plus the 32
    // extra bytes, lets the loader find both weights within the file without 8 GiB being written.
    std::filesystem::resize_file(big, f.data_offset() + 2 * 4294967296ull + 32);
    auto ml = open(MUREL_LOAD_MODE_NONE, nullptr, false, big);
    ml->lazy_reads.mode = 1;
    fake_device gpu("GPU2");
    const buft_list gpu_list = {{gpu.dev(), gpu.buft.get()}};
    ovra_tensor* exact = ml->create_tensor(hp, &cpu_list, &gpu_list, &gpu_list, &gpu_list, tn(LLM_TENSOR_TOKEN_EMBD),
                                           {static_cast<int64_t>(n4)}, L::TENSOR_FLAG_LAZY_CANDIDATE);
    ovra_tensor* above = ml->create_tensor(hp, &cpu_list, &gpu_list, &gpu_list, &gpu_list, tn(LLM_TENSOR_OUTPUT),
                                           {static_cast<int64_t>(n4 + 8)}, L::TENSOR_FLAG_LAZY_CANDIDATE);
    ASSERT_NE(exact, nullptr);
    ASSERT_NE(above, nullptr);
    // The threshold is exclusive: exactly 4 GiB is loaded normally, and only the weight above it
    // is read lazily.
    EXPECT_FALSE(ml->lazy_reads.contains(exact));
    EXPECT_TRUE(ml->lazy_reads.contains(above));
    EXPECT_NE(ovra_get_tensor(ml->buft_contexts.at({true, cpu_list[0].second}).get(), "output.weight"), nullptr);
}

// Loads the same file along each route and compares with the same source, so a route that
// misplaces or truncates data is caught.
TEST_F(ModelData, MappedReadDirectAndStagedLoadsAgree) {
    // Mapped: the tensors point into the mapping, wrapped by host-pointer buffers.
    {
        auto ml = open(MUREL_LOAD_MODE_MMAP);
        std::vector<ovra_tensor*> ts = create_all(*ml, cpu_list, cpu_list);
        ml->done_getting_tensors();
        murel_mlocks locks;
        ml->init_mappings(true, &locks);
        ASSERT_EQ(locks.size(), 1u);
        ovra_context* ctx = ml->buft_contexts.begin()->second.get();
        const auto ranges = ml->get_mapping_ranges(0, ctx);
        ASSERT_EQ(ranges.size(), 1u);  // the four weights lie back to back
        uint8_t* base = static_cast<uint8_t*>(ml->mappings[0]->base());
        // The final argument, 256, is the byte size of the largest weight in the context, the 8 x
        // 8 query matrix.
        std::vector<ovra_backend_buffer_t> bufs = {ovra_backend_dev_buffer_from_host_ptr(
            cpu_dev, base + ranges[0].first, ranges[0].second - ranges[0].first, 256)};
        EXPECT_TRUE(ml->load_all_data(ctx, bufs, &locks, nullptr, nullptr));
        // The lock covers the mapped weights unless the system refused to lock.
        EXPECT_TRUE(locks[0]->failed_already || locks[0]->size >= ranges[0].second);
        // The loader records which part of the mapping is in use. With a single context holding
        // every weight, that span equals the one range computed above.
        EXPECT_EQ(ml->mapping_spans[0].first, ranges[0].first);
        EXPECT_EQ(ml->mapping_spans[0].second, ranges[0].second);
        for (ovra_tensor* t : ts) {
            EXPECT_EQ(t->data, base + ml->get_weight(ovra_get_name(t))->data_offset);
        }
        expect_source_data(ts);
        EXPECT_EQ(ml->size_loaded, ml->size_data);
        free_all(bufs);
    }
    // Read into host buffers, buffered and direct.
    for (int32_t mode : {MUREL_LOAD_MODE_NONE, MUREL_LOAD_MODE_DIO}) {
        // Opened afresh for each mode, since a loader keeps its contexts and progress counters.
        auto ml = open(mode);
        std::vector<ovra_tensor*> ts = create_all(*ml, cpu_list, cpu_list);
        auto bufs = load_read(*ml);
        expect_source_data(ts);
        free_all(bufs);
    }
    // Staged into memory that is not the host's.
    for (int32_t mode : {MUREL_LOAD_MODE_NONE, MUREL_LOAD_MODE_DIO}) {
        // Created anew in each pass so that the list of recorded writes starts empty for the count
        // below.
        fake_device gpu("GPU3");
        const buft_list gpu_list = {{gpu.dev(), gpu.buft.get()}};
        murel_log_capture logs(OVRA_LOG_LEVEL_DEBUG);
        auto ml = open(mode);
        std::vector<ovra_tensor*> ts = create_all(*ml, gpu_list, gpu_list);
        auto bufs = load_read(*ml);
        expect_source_data(ts);
        EXPECT_TRUE(logs.contains("load_all_data: device GPU3 does not support async, host buffers or events"));
        // One write per weight: without asynchronous uploads, each tensor is handed to the device
        // as a whole.
        EXPECT_EQ(gpu.buft.cfg.sets.size(), 4u);
        free_all(bufs);
    }
}

// A device that takes asynchronous uploads through pinned host buffers.
struct async_device;
// The replaced interface functions are static and find their object through this pointer. Only one
// async_device may therefore exist at a time.
async_device* g_async = nullptr;

struct async_device {
    // Marked as not being host memory, which forces the loader to stage data through host_buft
    // instead of reading straight into the tensor.
    fake::BufferType dev_buft{fake_device::make_cfg("ASYNC", false)};
    fake::BufferType host_buft{fake_device::make_cfg("ASYNC_HOST", true)};
    fake::Backend backend{"ASYNC", OVRA_BACKEND_DEVICE_TYPE_GPU, dev_buft.get()};
    std::vector<uint8_t*> host_bases;                       // pinned buffers in allocation order
    std::vector<std::pair<int, std::pair<size_t, size_t>>> uploads;  // (ring buffer, (tensor offset, size))

    async_device() {
        g_async = this;
        backend.dev_cfg.has_events = true;
        backend.refresh();
        backend.dev.iface.get_props = props;
        backend.dev.iface.get_host_buffer_type = host_type;
        backend.dev.iface.init_backend = init;
        backend.be.iface.set_tensor_async = set_async;
        dev_buft.buft.device = &backend.dev;
        host_buft.buft.device = &backend.dev;
        host_buft.buft.iface.alloc_buffer = alloc_host;
    }
    ~async_device() { g_async = nullptr; }
    ovra_backend_dev_t dev() { return &backend.dev; }

    // Starts from the fake's usual properties and switches on the three abilities that the
    // loader's fallback message names: async, host buffers and events.
    static void props(ovra_backend_dev_t d, ovra_backend_dev_props* p) {
        fake::d_props(d, p);
        p->caps.async = p->caps.host_buffer = p->caps.events = true;
    }
    static ovra_backend_buffer_type_t host_type(ovra_backend_dev_t) { return g_async->host_buft.get(); }
    // Hands out the embedded backend, the one whose set_tensor_async was replaced, so that the
    // loader's uploads arrive in set_async.
    static ovra_backend_t init(ovra_backend_dev_t, const char*) { return g_async->backend.get(); }
    static ovra_backend_buffer_t alloc_host(ovra_backend_buffer_type_t buft, size_t size) {
        ovra_backend_buffer_t b = fake::bt_alloc(buft, size);
        // The order of these bases defines the ring index that set_async reports, so they must be
        // recorded at allocation and never reordered.
        g_async->host_bases.push_back(static_cast<uint8_t*>(ovra_backend_buffer_get_base(b)));
        return b;
    }
    // Copies at once, then leaves the order, offset, size and source buffer of each upload for the
    // tests to compare.
    static void set_async(ovra_backend_t, ovra_tensor* t, const void* data, size_t off, size_t size) {
        // The pinned buffer holding the source: the nearest base at or below it.
        int ring = -1;
        const uint8_t* src = static_cast<const uint8_t*>(data);
        for (size_t k = 0; k < g_async->host_bases.size(); ++k) {
            const uint8_t* base = g_async->host_bases[k];
            // With bases 1000 and 5000, a source at 5004 lies above both, and the higher one wins,
            // giving index 1. This also works when the data does not begin at the start of its
            // buffer. The index stays -1 if no base lies below the source.
            if (src >= base && (ring < 0 || base > g_async->host_bases[ring])) ring = static_cast<int>(k);
        }
        g_async->uploads.push_back({ring, {off, size}});
        memcpy(static_cast<uint8_t*>(t->data) + off, data, size);
    }
};

TEST_F(ModelData, AsyncUploadsThroughTheRing) {
    // 2.5 MiB and 40 bytes through 1 MiB pinned buffers: the large one first, in three pieces.
    source["blk.0.attn_q.weight"] = values(1024 * 640, 2.0f);
    source["blk.0.attn_norm.weight"] = values(10, -1.0f);
    okto_writer::file f;
    f.set("general.architecture", "qwen3");
    // The small weight is written and created first on purpose, so the expected order of uploads
    // can only come from the loader's own sorting.
    f.tensor("blk.0.attn_norm.weight", OVRA_TYPE_F32, {10}, source["blk.0.attn_norm.weight"]);
    f.tensor("blk.0.attn_q.weight", OVRA_TYPE_F32, {1024, 640}, source["blk.0.attn_q.weight"]);
    const std::string p = dir.file("async.okto");
    ASSERT_TRUE(f.save(p));
    async_device dev;
    const buft_list list = {{dev.dev(), dev.dev_buft.get()}};
    murel_log_capture logs(OVRA_LOG_LEVEL_DEBUG);
    auto ml = open(MUREL_LOAD_MODE_NONE, nullptr, false, p);
    std::vector<ovra_tensor*> ts;
    ts.push_back(ml->create_tensor(hp, &cpu_list, &list, &list, &list, tn(LLM_TENSOR_ATTN_NORM, "weight", 0), {10}, 0));
    ts.push_back(ml->create_tensor(hp, &cpu_list, &list, &list, &list, tn(LLM_TENSOR_ATTN_Q, "weight", 0), {1024, 640}, 0));
    auto bufs = load_read(*ml);
    EXPECT_TRUE(logs.contains("load_all_data: using async uploads for device ASYNC, buffer type ASYNC_BUF, backend ASYNC"));
    expect_source_data(ts);
    const size_t mib = 1024 * 1024;
    using up = std::vector<std::pair<int, std::pair<size_t, size_t>>>;
    // The query weight has 1024 * 640 * 4 = 2621440 bytes: two full pieces and one of half a MiB.
    // Every upload moves on to the next ring buffer, so the 40 bytes go into buffer 3 even though
    // buffer 2 is only half full.
    EXPECT_EQ(dev.uploads, (up{{0, {0, mib}}, {1, {mib, mib}}, {2, {2 * mib, mib / 2}}, {3, {0, 40}}}));
    EXPECT_EQ(dev.host_bases.size(), 4u);
    free_all(bufs);
}

TEST_F(ModelData, AsyncUploadOfAnUnalignedTensorReadsWholeBlocks) {
    // 10 bytes at file offset 4097 with unbuffered reads of 4096-byte blocks.
    auto build = [&](uint64_t rel) {
        okto_writer::file f;
        // An alignment of 1 permits an odd offset; a larger one would rule out placing the weight
        // at 4097.
        f.set("general.architecture", "qwen3").alignment(1);
        f.tensor("output_norm.weight", OVRA_TYPE_I8, {static_cast<int64_t>(rel ? rel : 1)});
        okto_writer::tensor_desc d;
        d.name = "token_embd.weight";
        d.n_dims = 1;
        d.ne = {10};
        d.type = OVRA_TYPE_I8;
        d.offset = rel ? rel : 1;
        for (int i = 0; i < 10; ++i) d.data.push_back(static_cast<uint8_t>(i + 1));
        f.tensor_raw(d);
        return f;
    };
    const uint64_t data_offset = build(0).data_offset();
    // The subtraction below is unsigned and would wrap if the header reached past the target
    // offset.
    ASSERT_LT(data_offset, 4097u);
    // If the header took 200 bytes, the filler would be 3897 and the weight would start at 200 +
    // 3897 = 4097.
    const okto_writer::file f = build(4097 - data_offset);
    const std::string p = dir.file("unaligned.okto");
    ASSERT_TRUE(f.save(p));
    async_device dev;
    const buft_list list = {{dev.dev(), dev.dev_buft.get()}};
    auto ml = open(MUREL_LOAD_MODE_DIO, nullptr, false, p);
    // Not every file system offers unbuffered reads, and without them this test would only repeat
    // the buffered route.
    if (!ml->files[0]->has_direct_io()) GTEST_SKIP() << "no unbuffered reads here";
    ASSERT_EQ(ml->get_weight("token_embd.weight")->data_offset, 4097u);
    ovra_tensor* t = ml->create_tensor(hp, &cpu_list, &list, &list, &list, tn(LLM_TENSOR_TOKEN_EMBD), {10}, 0);
    ASSERT_NE(t, nullptr);
    auto bufs = load_read(*ml);
    using up = std::vector<std::pair<int, std::pair<size_t, size_t>>>;
    // The block containing the weight starts at 4096, so the wanted data begins one byte into it.
    // Only the 10 bytes of the weight may be uploaded, at tensor offset 0, not the surrounding
    // block.
    ASSERT_EQ(dev.uploads, (up{{0, {0, 10}}}));
    int8_t got[10];
    ovra_backend_tensor_get(t, got, 0, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], i + 1);
    EXPECT_TRUE(ml->files[0]->has_direct_io());  // aligned transfers stayed direct
    free_all(bufs);
}

TEST_F(ModelData, ProgressAndCancel) {
    struct progress {
        std::vector<float> seen;
        // Zero means never cancel; otherwise the call with this number returns false.
        size_t cancel_at = 0;
        static bool on(float p, void* ud) {
            progress* self = static_cast<progress*>(ud);
            self->seen.push_back(p);
            // With cancel_at 3, the first two calls return true since 1 and 2 are below 3, and the
            // third returns false.
            return self->cancel_at == 0 || self->seen.size() < self->cancel_at;
        }
    };
    {
        progress pr;
        auto ml = open(MUREL_LOAD_MODE_NONE);
        std::vector<ovra_tensor*> ts = create_all(*ml, cpu_list, cpu_list);
        bool ok = false;
        auto bufs = load_read(*ml, progress::on, &pr, &ok);
        EXPECT_TRUE(ok);
        // Five reports for four weights: 0.0 before anything is read, and 1.0 once all are done.
        ASSERT_EQ(pr.seen.size(), 5u);
        EXPECT_EQ(pr.seen.front(), 0.0f);
        EXPECT_EQ(pr.seen.back(), 1.0f);
        for (size_t i = 1; i < pr.seen.size(); ++i) EXPECT_GT(pr.seen[i], pr.seen[i - 1]);
        free_all(bufs);
    }
    {
        progress pr;
        pr.cancel_at = 3;
        auto ml = open(MUREL_LOAD_MODE_NONE);
        std::vector<ovra_tensor*> ts = create_all(*ml, cpu_list, cpu_list);
        // Starts as true, so the false expected below must have been stored by the loader.
        bool ok = true;
        auto bufs = load_read(*ml, progress::on, &pr, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(pr.seen.size(), 3u);
        // Two tensors read, the rest untouched.
        int n_loaded = 0;
        for (ovra_tensor* t : ts) {
            std::vector<float> got(ovra_nelements(t));
            ovra_backend_tensor_get(t, got.data(), 0, ovra_nbytes(t));
            // Adds one for each weight whose contents match. The buffers were zeroed and no source
            // array is all zeros, so an unread weight cannot match by accident.
            n_loaded += got == source.at(ovra_get_name(t));
        }
        EXPECT_EQ(n_loaded, 2);
        free_all(bufs);
    }
}

TEST_F(ModelData, InvalidRowsAreReported) {
    okto_writer::file f;
    f.set("general.architecture", "qwen3");
    std::vector<float> bad = values(8, 0.0f);
    // A single NaN among eight otherwise valid values must be enough to reject the tensor.
    bad[3] = NAN;
    f.tensor("blk.0.attn_norm.weight", OVRA_TYPE_F32, {8}, bad);
    const std::string p = dir.file("nan.okto");
    ASSERT_TRUE(f.save(p));
    // Validation has to work both on data left in the mapping and on data read into a buffer.
    for (int32_t mode : {MUREL_LOAD_MODE_MMAP, MUREL_LOAD_MODE_NONE}) {
        auto ml = open(mode, nullptr, true, p);
        ml->create_tensor(hp, &cpu_list, &cpu_list, &cpu_list, &cpu_list, tn(LLM_TENSOR_ATTN_NORM, "weight", 0), {8}, 0);
        ml->init_mappings(false, nullptr);
        ovra_context* ctx = ml->buft_contexts.begin()->second.get();
        // Kept outside the throwing call, so the buffers can still be freed after the load fails.
        // That is why load_read is not used here.
        std::vector<ovra_backend_buffer_t> bufs;
        if (mode == MUREL_LOAD_MODE_MMAP) {
            const auto r = ml->get_mapping_ranges(0, ctx).at(0);
            bufs.push_back(ovra_backend_dev_buffer_from_host_ptr(
                cpu_dev, static_cast<uint8_t*>(ml->mappings[0]->base()) + r.first, r.second - r.first, 32));
        } else {
            bufs.push_back(ovra_backend_alloc_ctx_tensors_from_buft(ctx, cpu_list[0].second));
        }
        murel_log_capture logs(OVRA_LOG_LEVEL_ERROR);
        EXPECT_EQ(error_of([&] { ml->load_all_data(ctx, bufs, nullptr, nullptr, nullptr); }),
                  "found tensors with invalid data");
        EXPECT_TRUE(logs.contains("load_all_data: tensor 'blk.0.attn_norm.weight' has invalid data"));
        free_all(bufs);
    }
}

// Ranges cover only the weights of the given context, and neighbouring weights are merged only
// when nothing from another context lies between them.
TEST_F(ModelData, MappingRangesPerContext) {
    fake_device host("HOST", true);
    const buft_list host_list = {{host.dev(), host.buft.get()}};
    auto ml = open(MUREL_LOAD_MODE_MMAP);
    create_all(*ml, cpu_list, host_list);
    ml->init_mappings(false, nullptr);
    ovra_context* cpu_ctx = ml->buft_contexts.at({false, cpu_list[0].second}).get();
    ovra_context* host_ctx = ml->buft_contexts.at({false, host.buft.get()}).get();
    // The half-open byte range of one weight, in offsets from the start of the file.
    auto range_of = [&](const char* name) {
        const murel_weight_ref* w = ml->get_weight(name);
        return std::pair<size_t, size_t>(w->data_offset, w->data_offset + ovra_nbytes(w->tensor));
    };
    // The layer's weights sit between the input and output weights in the file.
    EXPECT_EQ(ml->get_mapping_ranges(0, cpu_ctx),
              (std::vector<std::pair<size_t, size_t>>{range_of("token_embd.weight"), range_of("output.weight")}));
    // Query and norm touch each other in the file, so the host context gets one range of 256 + 32
    // = 288 bytes. The CPU context above keeps two, because those 288 bytes separate its weights.
    EXPECT_EQ(ml->get_mapping_ranges(0, host_ctx),
              (std::vector<std::pair<size_t, size_t>>{
                  {range_of("blk.0.attn_q.weight").first, range_of("blk.0.attn_norm.weight").second}}));
    // One file means one mapping, so index 1 is out of range and aborts. The parentheses are
    // escaped since the expected text is a regular expression.
    EXPECT_DEATH(ml->get_mapping_ranges(1, cpu_ctx), "idx < mappings.size\\(\\)");
}

TEST_F(ModelData, LoadingNeedsMappingsFirst) {
    auto ml = open(MUREL_LOAD_MODE_NONE);
    create_all(*ml, cpu_list, cpu_list);
    ovra_context* ctx = ml->buft_contexts.begin()->second.get();
    // The abort is triggered by the missing init_mappings() call, so the empty buffer list plays
    // no part in the expected message.
    EXPECT_DEATH(ml->load_all_data(ctx, {}, nullptr, nullptr, nullptr), "call init_mappings\\(\\) first");
}

}  // namespace

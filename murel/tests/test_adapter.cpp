// LoRA adapter files: loading, their refusals and metadata; control vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "graph_test_util.h"
#include "murel-adapter.h"
#include "murel-log-capture.h"
#include "okto-writer.h"

namespace {

using graphtest::cpu_model;

// Tests adapters against a tiny CPU model: adapter_file supplies a valid header, a test adds
// tensors or a fault, and save puts the file where murel_adapter_lora_init can load it. Successful
// loads are checked through the adapter's weights, scale and metadata, refused ones through a null
// result and the captured log. The input, output and rank sizes differ from one another, so a
// swapped dimension does not fit by chance. The control vector test uses the same model but no
// file.
constexpr int64_t n_in = 8, n_out = 6, rank = 2, n_vocab = 10;

// qwen2 model with one projection and a token embedding
struct lora_model : cpu_model {
    // Kept so that tests can look up an adapter's weights by the base tensor they belong to.
    ovra_tensor* wq;
    ovra_tensor* tok;
    lora_model() {
        model.arch = LLM_ARCH_QWEN2;
        // Four layers, two heads and a feed-forward width of 16; the control vector test counts on
        // the four layers.
        modeltest::set_dense_layers(model.hparams, 4, n_in, 2, 2, 16);
        wq = add("blk.0.attn_q.weight", {n_in, n_out});
        tok = add("token_embd.weight", {n_in, n_vocab});
        allocate();
    }
};

// Holds the three keys that the loader checks first and no tensors, so a test adds just what it is
// about.
okto_writer::file adapter_file(const std::string& arch = "qwen2") {
    okto_writer::file f;
    f.set("general.type", "adapter").set("general.architecture", arch).set("adapter.type", "lora");
    return f;
}

// The process id separates test processes running at once, the tag separates files within one
// process. The caller removes the file.
std::string save(const okto_writer::file& f, const std::string& tag) {
    const std::string path = testing::TempDir() + "/adapter_" + std::to_string(::getpid()) + "_" + tag + ".okto";
    EXPECT_TRUE(f.save(path));
    return path;
}

TEST(Adapter, LoadsPairsAlphaMetadataAndInvocationTokens) {
    lora_model m;
    const std::vector<float> a = graphtest::random_values(n_in * rank, 1), b = graphtest::random_values(rank * n_out, 2);
    okto_writer::file f = adapter_file();
    f.set("adapter.lora.alpha", 4.0f).set("general.name", std::string(50, 'x'));
    f.set_arr<uint32_t>("adapter.alora.invocation_tokens", {3, 7});
    // Both parts have the rank as their inner dimension: {8, 2} and {2, 6} together cover the {8,
    // 6} of attn_q.
    f.tensor("blk.0.attn_q.weight.lora_a", OVRA_TYPE_F32, {n_in, rank}, a);
    f.tensor("blk.0.attn_q.weight.lora_b", OVRA_TYPE_F32, {rank, n_out}, b);
    f.tensor("blk.0.attn_norm.weight", OVRA_TYPE_F32, {n_in});  // ignored
    const std::string path = save(f, "ok");

    murel_adapter_lora* ad = murel_adapter_lora_init(&m.model, path.c_str());
    ASSERT_NE(ad, nullptr);
    EXPECT_EQ(ad->alpha, 4.0f);
    EXPECT_EQ(ad->alora_invocation_tokens, (std::vector<murel_token>{3, 7}));
    // One entry stands for the a and b pair, and the norm tensor has added none.
    ASSERT_EQ(ad->ab_map.size(), 1u);
    murel_adapter_lora_weight* w = ad->get_weight(m.wq);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(ad->get_weight(m.tok), nullptr);
    EXPECT_EQ(graphtest::get_f32(w->a), a);
    EXPECT_EQ(graphtest::get_f32(w->b), b);
    // With an alpha the scale is user scale * alpha / rank, here 0.5 * 4 / 2 = 1.
    EXPECT_FLOAT_EQ(w->get_scale(ad->alpha, 0.5f), 0.5f * 4.0f / rank);
    // The model lists the adapters loaded for it; the free below has to take this one off that
    // list again.
    EXPECT_EQ(m.model.loras.count(ad), 1u);

    char buf[64];
    // The result is the length of the text without its terminator.
    EXPECT_EQ(murel_adapter_meta_val_str(ad, "adapter.type", buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "lora");
    // the stored value is the full text, cut only by the caller's buffer
    EXPECT_EQ(murel_adapter_meta_val_str(ad, "general.name", buf, 8), 50);
    // Eight bytes hold seven characters and the terminator, while the call still reports the full
    // length of 50.
    EXPECT_STREQ(buf, "xxxxxxx");
    // Filled first, so that the empty string below shows that a missing key clears the buffer.
    strcpy(buf, "junk");
    EXPECT_EQ(murel_adapter_meta_val_str(ad, "no.such.key", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ad->metadata.count("adapter.alora.invocation_tokens"), 0u);  // arrays are not kept as texts

    murel_adapter_lora_free(ad);
    EXPECT_TRUE(m.model.loras.empty());
    std::remove(path.c_str());
}

TEST(Adapter, WithoutAlphaTheUserScaleStands) {
    lora_model m;
    okto_writer::file f = adapter_file();
    f.tensor("blk.0.attn_q.weight.lora_a", OVRA_TYPE_F32, {n_in, rank});
    f.tensor("blk.0.attn_q.weight.lora_b", OVRA_TYPE_F32, {rank, n_out});
    const std::string path = save(f, "noalpha");
    murel_adapter_lora* ad = murel_adapter_lora_init(&m.model, path.c_str());
    ASSERT_NE(ad, nullptr);
    EXPECT_EQ(ad->alpha, 0.0f);
    // An alpha of 0 stands for no alpha: the scale is the user's 0.75, neither multiplied by
    // alpha, which would give 0, nor divided by the rank.
    EXPECT_FLOAT_EQ(ad->get_weight(m.wq)->get_scale(ad->alpha, 0.75f), 0.75f);
    // left to the model, which frees it
    std::remove(path.c_str());
}

// One faulty file and the log text it must cause. `make` receives a file with a valid header
// unless `general` is set, in which case it writes the header keys itself. The lambdas below
// capture nothing, which lets them convert to the plain function pointer.
struct refusal {
    const char* tag;
    void (*make)(okto_writer::file& f);
    const char* message;
    bool general = false;  // build the header keys in make
};

TEST(Adapter, RefusesFilesThatDoNotFitTheModel) {
    const refusal cases[] = {
        {"type", [](okto_writer::file& f) { f.set("general.type", "model"); },
         "expect general.type to be 'adapter', but got: model", true},
        {"arch",
         [](okto_writer::file& f) {
             f.set("general.type", "adapter").set("general.architecture", "deci").set("adapter.type", "lora");
         },
         "model arch and LoRA arch mismatch", true},
        {"kind",
         [](okto_writer::file& f) {
             f.set("general.type", "adapter").set("general.architecture", "qwen2").set("adapter.type", "cvec");
         },
         "expect adapter.type to be 'lora', but got: cvec", true},
        {"alpha_type", [](okto_writer::file& f) { f.set("adapter.lora.alpha", uint32_t(3)); },
         "invalid okto type for adapter.lora.alpha"},
        {"alora", [](okto_writer::file& f) { f.set("adapter.alora.invocation_tokens", uint32_t(3)); },
         "invalid okto type for adapter.alora.invocation_tokens"},
        {"alora_elem", [](okto_writer::file& f) { f.set_arr<int32_t>("adapter.alora.invocation_tokens", {1}); },
         "invalid okto element type for adapter.alora.invocation_tokens"},
        {"missing_b",
         [](okto_writer::file& f) { f.tensor("blk.0.attn_q.weight.lora_a", OVRA_TYPE_F32, {n_in, rank}); },
         "LoRA tensor pair for 'blk.0.attn_q.weight' is missing one component"},
        {"suffix", [](okto_writer::file& f) { f.tensor("blk.0.attn_q.weight.bias", OVRA_TYPE_F32, {n_in}); },
         "LoRA tensor 'blk.0.attn_q.weight.bias' has unexpected suffix"},
        {"absent",
         [](okto_writer::file& f) {
             // The pair is complete and well named, so the missing base tensor is what the loader
             // trips over: the model has just blk.0.attn_q and the embedding.
             f.tensor("blk.9.ffn_up.weight.lora_a", OVRA_TYPE_F32, {n_in, rank});
             f.tensor("blk.9.ffn_up.weight.lora_b", OVRA_TYPE_F32, {rank, n_out});
         },
         "LoRA tensor 'blk.9.ffn_up.weight' does not exist in base model (hint: maybe wrong base model?)"},
        {"shape",
         [](okto_writer::file& f) {
             // Nine inputs against the model's eight; the rank and the output side fit.
             f.tensor("blk.0.attn_q.weight.lora_a", OVRA_TYPE_F32, {n_in + 1, rank});
             f.tensor("blk.0.attn_q.weight.lora_b", OVRA_TYPE_F32, {rank, n_out});
         },
         "tensor 'blk.0.attn_q.weight' has incorrect shape (hint: maybe wrong base model?)"},
        {"outer",
         [](okto_writer::file& f) {
             // The first two dimensions fit, so this case covers the check of the outer ones.
             f.tensor("blk.0.attn_q.weight.lora_a", OVRA_TYPE_F32, {n_in, rank, 3});
             f.tensor("blk.0.attn_q.weight.lora_b", OVRA_TYPE_F32, {rank, n_out});
         },
         "tensor 'blk.0.attn_q.weight' has incorrect shape"},
        {"embd_shape",
         [](okto_writer::file& f) {
             // An embedding pair has the rank first in both parts. Here lora_a has 9 rows for a
             // vocabulary of 10.
             f.tensor("token_embd.weight.lora_a", OVRA_TYPE_F32, {rank, n_vocab - 1});
             f.tensor("token_embd.weight.lora_b", OVRA_TYPE_F32, {rank, n_in});
         },
         "tensor 'token_embd.weight' has incorrect shape"},
        {"transposed",
         [](okto_writer::file& f) {
             // Both outer sides fit the base tensor, 8 and 6; only the inner ranks, 2 and 3,
             // disagree.
             f.tensor("blk.0.attn_q.weight.lora_a", OVRA_TYPE_F32, {n_in, rank});
             f.tensor("blk.0.attn_q.weight.lora_b", OVRA_TYPE_F32, {rank + 1, n_out});
         },
         "lora_a tensor is not transposed"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.tag);
        // A fresh model for each case, so that the check for an empty adapter list speaks of this
        // load alone.
        lora_model m;
        okto_writer::file f;
        if (!c.general) f = adapter_file();
        c.make(f);
        const std::string path = save(f, c.tag);
        // Starts after the file is written and ends with the iteration, so one case cannot match
        // the log lines of another.
        murel_log_capture log;
        EXPECT_EQ(murel_adapter_lora_init(&m.model, path.c_str()), nullptr);
        EXPECT_TRUE(graphtest::logged(log.lines, "failed to apply lora adapter: ")) << graphtest::joined(log.lines);
        EXPECT_TRUE(graphtest::logged(log.lines, c.message)) << graphtest::joined(log.lines);
        // A refused adapter must not stay registered with the model.
        EXPECT_TRUE(m.model.loras.empty());
        std::remove(path.c_str());
    }
}

TEST(Adapter, TruncatedFileFailsWithTheBoundsText) {
    lora_model m;
    okto_writer::file f = adapter_file();
    f.tensor("blk.0.attn_q.weight.lora_a", OVRA_TYPE_F32, {n_in, rank});
    f.tensor("blk.0.attn_q.weight.lora_b", OVRA_TYPE_F32, {rank, n_out});
    std::vector<uint8_t> bytes = f.build();
    // lora_b has 2 * 6 floats, 48 bytes, so a cut of 40 stays clear of lora_a. The header remains
    // whole, and the load gets as far as the bounds check of the tensor data.
    bytes.resize(bytes.size() - 40);  // into lora_b, past its padding
    const std::string path = testing::TempDir() + "/adapter_trunc_" + std::to_string(::getpid()) + ".okto";
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);
    murel_log_capture log;
    EXPECT_EQ(murel_adapter_lora_init(&m.model, path.c_str()), nullptr);
    EXPECT_TRUE(graphtest::logged(log.lines, "LoRA tensor 'blk.0.attn_q.weight.lora_b' data is not within the file bounds, file is "
                             "corrupted or incomplete"))
        << graphtest::joined(log.lines);
    std::remove(path.c_str());
}

TEST(Adapter, OpenFailuresAndNullFilesReturnNull) {
    lora_model m;
    // One capture serves the three failures below, which is why each looks for a text of its own.
    murel_log_capture log;
    EXPECT_EQ(murel_adapter_lora_init(&m.model, "/nonexistent/dir/a.okto"), nullptr);
    EXPECT_TRUE(graphtest::logged(log.lines, "failed to open '/nonexistent/dir/a.okto': ")) << graphtest::joined(log.lines);
    EXPECT_EQ(murel_adapter_lora_init_from_file_ptr(&m.model, nullptr), nullptr);
    EXPECT_TRUE(graphtest::logged(log.lines, "murel_adapter_lora_init_from_file_ptr: file is NULL")) << graphtest::joined(log.lines);
    // not an okto file at all
    const std::string path = testing::TempDir() + "/adapter_junk_" + std::to_string(::getpid());
    FILE* out = fopen(path.c_str(), "wb");
    fputs("not a model file", out);
    fclose(out);
    EXPECT_EQ(murel_adapter_lora_init(&m.model, path.c_str()), nullptr);
    EXPECT_TRUE(graphtest::logged(log.lines, "failed to load lora adapter from file")) << graphtest::joined(log.lines);
    std::remove(path.c_str());
    // Freeing null has to be accepted; returning at all is the whole check.
    murel_adapter_lora_free(nullptr);
}

// The token embedding's pair is stored the other way: rows of a are gathered by token id.
TEST(Adapter, TokenEmbeddingRowsMatchNumPy) {
    lora_model m;
    const std::vector<float> w = graphtest::random_values(size_t(n_in * n_vocab), 60);
    graphtest::cpu_model::set(m.tok, w);
    const std::vector<float> a = graphtest::random_values(size_t(rank * n_vocab), 61),
                             b = graphtest::random_values(size_t(rank * n_in), 62);
    okto_writer::file f = adapter_file();
    f.tensor("token_embd.weight.lora_a", OVRA_TYPE_F32, {rank, n_vocab}, a);
    f.tensor("token_embd.weight.lora_b", OVRA_TYPE_F32, {rank, n_in}, b);
    const std::string path = save(f, "embd");
    murel_adapter_lora* ad = murel_adapter_lora_init(&m.model, path.c_str());
    // Removed ahead of the assertion, so that a failed load leaves no file behind.
    std::remove(path.c_str());
    ASSERT_NE(ad, nullptr);
    // The file has no alpha, so 0.75 applies without a division by the rank, as in the NumPy
    // expression below.
    const murel_adapter_loras loras = {{ad, 0.75f}};

    // Takes in the first and the last row of the table, and one token twice.
    std::vector<murel_token> tokens = {3, 0, 9, 3};
    graphtest::ubatch_data ub({0, 1, 2, 3});
    // The batch points into `tokens`, which has to outlive the graph run.
    ub.ub.token = tokens.data();
    graphtest::graph_run run(m.model, ub.ub, murel_cparams(), nullptr, &loras);
    ovra_tensor* out = run.g->build_inp_embd(m.tok);
    EXPECT_EQ(run.res.t_tokens->ne[0], 4);
    run.compute(out);
    graphtest::numpy np;
    // NumPy shapes list the dimensions in reverse: {n_in, n_vocab} becomes 10 rows of 8.
    np.put("W", w, {n_vocab, n_in});
    np.put("A", a, {n_vocab, rank});
    np.put("B", b, {n_in, rank});
    np.put("t", tokens, {4});
    // Four rows of A, (4, 2), times B.T, (2, 8), give one correction of width 8 per token.
    auto r = np.run("ids = t.astype(int)\ny = W[ids] + 0.75 * (A[ids] @ B.T)", {"y"});
    graphtest::expect_close(graphtest::get_f32(out), r["y"], 1e-5, 1e-4, "embedding rows");
}

TEST(ControlVector, AppliesPerLayerWithinItsRange) {
    lora_model m;  // 4 layers of width n_in
    murel_adapter_cvec cv;
    // Two rows of 8 for layers 1 and 2, since layer 0 takes no vector: layer 1 gets 1 to 8 and
    // layer 2 gets 9 to 16.
    std::vector<float> data(2 * n_in);
    for (size_t i = 0; i < data.size(); i++) data[i] = float(i + 1);
    ASSERT_TRUE(cv.apply(m.model, data.data(), data.size(), n_in, 1, 2));
    ASSERT_EQ(cv.tensors.size(), 4u);
    EXPECT_EQ(cv.tensors[0], nullptr);
    EXPECT_EQ(graphtest::get_f32(cv.tensors[1]), std::vector<float>(data.begin(), data.begin() + n_in));
    EXPECT_EQ(graphtest::get_f32(cv.tensors[2]), std::vector<float>(data.begin() + n_in, data.end()));
    // Layer 3 lies past the end of the data and is filled with zeros.
    EXPECT_EQ(graphtest::get_f32(cv.tensors[3]), std::vector<float>(n_in, 0.0f));

    // The context holds tensor descriptions without data, which is enough because the sum is
    // inspected and not computed.
    ovra_init_params p = {16 * ovra_tensor_overhead(), nullptr, true};
    ovra_context* ctx = ovra_init(p);
    ovra_tensor* cur = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, n_in);
    // Outside layers 1 to 2 the input tensor itself comes back and no node is added, also for
    // layer 3, which has a tensor, and for a negative index.
    EXPECT_EQ(cv.apply_to(ctx, cur, 0), cur);
    EXPECT_EQ(cv.apply_to(ctx, cur, 3), cur);
    EXPECT_EQ(cv.apply_to(ctx, cur, -1), cur);
    ovra_tensor* sum = cv.apply_to(ctx, cur, 2);
    EXPECT_EQ(sum->op, OVRA_OP_ADD);
    EXPECT_EQ(sum->src[1], cv.tensors[2]);

    // the wrong width fails and keeps the range
    murel_log_capture log;
    EXPECT_FALSE(cv.apply(m.model, data.data(), data.size(), n_in + 1, 0, 3));
    EXPECT_TRUE(graphtest::logged(log.lines, "control vector n_embd does not match model"));
    EXPECT_EQ(cv.layer_start, 1);
    EXPECT_EQ(cv.layer_end, 2);
    // null data switches it off
    EXPECT_TRUE(cv.apply(m.model, nullptr, 0, n_in, 1, 2));
    // The same layer gave an addition before the null data was applied.
    EXPECT_EQ(cv.apply_to(ctx, cur, 2), cur);
    ovra_free(ctx);
}

}  // namespace

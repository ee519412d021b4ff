// Loading of the diffusion transformer: its consistency checks, the stored
// settings, the refiner re-layout (against NumPy) and the raw tables.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "dit_model.h"
#include "python_ref.h"
#include "tiny_dit.h"

namespace {

// Writes tiny model files from a tiny_dit::Spec and checks what DiT::load makes of them. The
// default Spec loads, so a test changes a field or two, writes the file and loads it with or
// without an expected refiner hash. A refusal prints a message and exits with code 1, so those
// loads run in child processes; loads that succeed are examined here through the fields and
// tensors of the DiT. The refiner re-layout is checked twice: on a small counted array, and for
// two uploaded tables by a NumPy script that reads the stored values from the weights directory.
std::string write_model(const std::string& name, const tiny_dit::Spec& spec, const std::string& dir = "") {
    const std::string p = pyref::path(name);
    EXPECT_TRUE(tiny_dit::write(p, dir, spec));
    return p;
}

}  // namespace

// A row turns the default model into one that load must refuse and gives the message to expect.
// The hash is compared whole: the default model carries abc123, so abc12 is refused although it is
// a prefix of it.
TEST(DitLoad, RefusedModels) {
    // Used as a regular expression, hence the escaped brackets and parentheses. A hash that is
    // absent and one stored as a number must both end in this text, with or without an expected
    // hash.
    const char* const no_refiner = "\\[DiT\\] dit.okto has no refiner \\(layers 18-23\\); without it the audio "
                                   "sounds wrong. Download the DiT weights again with `velotune download` and "
                                   "reconvert dit.okto.";
    const struct {
        const char* name;
        // Applied to a fresh default Spec, so a row states only its difference and no change
        // carries over to the next row.
        std::function<void(tiny_dit::Spec&)> change;
        const char* expected;  // --expected-refiner, or null
        // A regular expression searched for anywhere in the child's error output, so a fragment is
        // enough. Rows that end in a newline also pin where the message ends.
        const char* message;
    } cases[] = {
        {"refiner on layer 17", [](tiny_dit::Spec& s) { s.refiner.insert({"backbone", 17}); }, nullptr,
         "\\[DiT\\] Incomplete or unexpected OKTO refiner at backbone.layer.17.refiner_key\n"},
        {"refiner on a prompt layer", [](tiny_dit::Spec& s) { s.refiner.insert({"prompt", 1}); }, nullptr,
         "\\[DiT\\] Incomplete or unexpected OKTO refiner at prompt.layer.1.refiner_key\n"},
        {"refiner on layer 24",
         [](tiny_dit::Spec& s) {
             // Layers count from 0, so index 24 exists only in a backbone of 25. The refusal
             // therefore comes from the refiner's range, 18 to 23, and not from a missing layer.
             s.backbone.layers = 25;
             s.refiner.insert({"backbone", 24});
         },
         nullptr, "\\[DiT\\] Incomplete or unexpected OKTO refiner at backbone.layer.24.refiner_key\n"},
        {"missing refiner value", [](tiny_dit::Spec& s) { s.omit.push_back("backbone.layer.21.refiner_value"); },
         nullptr, "\\[DiT\\] Incomplete or unexpected OKTO refiner at backbone.layer.21.refiner_value\n"},
        {"hash stored as a number", [](tiny_dit::Spec& s) { s.hash = tiny_dit::Spec::Hash::number; }, nullptr,
         no_refiner},
        {"hash absent", [](tiny_dit::Spec& s) { s.hash = tiny_dit::Spec::Hash::absent; }, "abc123", no_refiner},
        {"hash differs", [](tiny_dit::Spec&) {}, "abc12",
         "\\[DiT\\] OKTO refiner differs from source. Reconvert dit.okto.\n"},
        {"shift absent", [](tiny_dit::Spec& s) { s.has_shift = false; }, nullptr,
         "\\[DiT\\] FATAL: .*dit.shift must be a positive number \\(got 0\\)"},
        {"shift negative", [](tiny_dit::Spec& s) { s.shift = -1.0f; }, nullptr,
         "dit.shift must be a positive number \\(got -1\\)"},
        {"required tensor missing", [](tiny_dit::Spec& s) { s.omit.push_back("flow_head.bias"); }, nullptr,
         "\\[OKTO\\] FATAL: tensor 'flow_head.bias' not found"},
        {"layer tensor missing", [](tiny_dit::Spec& s) { s.omit.push_back("lyric.layer.0.gdn.decay"); }, nullptr,
         "tensor 'lyric.layer.0.gdn.decay' not found"},
        {"silence table missing", [](tiny_dit::Spec& s) { s.omit.push_back("silence"); }, nullptr,
         "\\[DiT\\] FATAL: table silence is missing"},
        {"delta-net layer without head sizes", [](tiny_dit::Spec& s) { s.lyric.lin_dim = 0; }, nullptr,
         "\\[DiT\\] FATAL: lyric.layer.0. is a gated delta-net layer but dit.lyric has no head sizes for it"},
        {"odd time features", [](tiny_dit::Spec& s) { s.n_t = 7; }, nullptr,
         "odd number \\(7\\) of time features"},
        {"NaN norm epsilon", [](tiny_dit::Spec& s) { s.lyric.eps = std::nanf(""); }, nullptr,
         "\\[DiT\\] FATAL: dit.lyric.rms_norm_eps is nan; it must be a finite number of at least 0"},
        {"negative norm epsilon", [](tiny_dit::Spec& s) { s.backbone.eps = -1.0f; }, nullptr,
         "\\[DiT\\] FATAL: dit.backbone.rms_norm_eps is -1; it must be"},
        {"infinite norm epsilon", [](tiny_dit::Spec& s) { s.prompt.eps = INFINITY; }, nullptr,
         "\\[DiT\\] FATAL: dit.prompt.rms_norm_eps is inf; it must be"},
        {"attention norm of another width",
         [](tiny_dit::Spec& s) { s.reshaped["backbone.layer.3.attn.k_norm"] = {3}; }, nullptr,
         "\\[DiT\\] FATAL: .*: tensor backbone.layer.3.attn.k_norm is \\[3\\], the model needs \\[4\\]\n"},
        {"delta-net convolution of another width",
         [](tiny_dit::Spec& s) { s.reshaped["prompt.layer.0.gdn.conv"] = {47, 3}; }, nullptr,
         "tensor prompt.layer.0.gdn.conv is \\[47, 3\\], the model needs \\[48, 3\\]\n"},
        {"MLP output of another width", [](tiny_dit::Spec& s) { s.reshaped["lyric.layer.1.mlp.down"] = {24, 15}; },
         nullptr, "tensor lyric.layer.1.mlp.down is \\[24, 15\\], the model needs \\[24, 16\\]\n"},
        {"matrix with a third dimension",
         [](tiny_dit::Spec& s) { s.reshaped["backbone.layer.0.gdn.a"] = {16, 2, 2}; }, nullptr,
         "tensor backbone.layer.0.gdn.a is \\[16, 2, 2\\], the model needs \\[16, 2\\]\n"},
        {"bias of another width", [](tiny_dit::Spec& s) { s.reshaped["flow_head.bias"] = {127}; }, nullptr,
         "tensor flow_head.bias is \\[127\\], the model needs \\[128\\]\n"},
        {"static input projection of another width",
         [](tiny_dit::Spec& s) { s.reshaped["proj_in.static"] = {15, 16}; }, nullptr,
         "tensor proj_in.static is \\[15, 16\\], the model needs \\[16, 16\\]\n"},
        {"null vocal of another width", [](tiny_dit::Spec& s) { s.reshaped["null_vocal"] = {15}; }, nullptr,
         "null_vocal holds 15 values, the backbone is 16 wide"},
        {"integer mask table", [](tiny_dit::Spec& s) { s.retyped["mask_embed"] = OVRA_TYPE_I32; }, nullptr,
         "table mask_embed holds integers, the model needs float rows"},
        {"half-float null vocal", [](tiny_dit::Spec& s) { s.retyped["null_vocal"] = OVRA_TYPE_F16; }, nullptr,
         "null_vocal is f16, the model needs F32"},
        {"query heads not in whole groups", [](tiny_dit::Spec& s) { s.backbone.kv_heads = 3; }, nullptr,
         "dit.backbone has 4 query heads, not a multiple of its 3 key/value heads"},
        {"more rotated dimensions than a head has", [](tiny_dit::Spec& s) { s.prompt.rope_dims = 10; }, nullptr,
         "dit.prompt.rope_dimensions is 10; it must be even and at most head_dim 8"},
        {"odd rotated dimensions", [](tiny_dit::Spec& s) { s.lyric.rope_dims = 3; }, nullptr,
         "dit.lyric.rope_dimensions is 3; it must be even"},
    };
    // Numbers the files, so that no row reuses the model file of another.
    int i = 0;
    for (const auto& c : cases) {
        tiny_dit::Spec spec;
        c.change(spec);
        const std::string p = write_model("refused_" + std::to_string(i++) + ".okto", spec);
        // A refusal ends the process, so the load runs in a child that gtest starts; the DiT is
        // made inside the block and exists only there.
        EXPECT_EXIT(
            {
                DiT dit;
                dit.load(p.c_str(), c.expected);
            },
            testing::ExitedWithCode(1), c.message)
            << c.name;
    }
    // A file that was never written must end in the same kind of exit, with the path in the
    // message.
    EXPECT_EXIT(
        {
            DiT dit;
            dit.load(pyref::path("absent.okto").c_str(), nullptr);
        },
        testing::ExitedWithCode(1), "\\[DiT\\] FATAL: cannot load .*absent.okto\n");
}

// The refiner tensors are present in both models but have the wrong size, so load has to look at
// their shapes and not just their names.
TEST(DitLoad, WrongRefinerShapesAreRefused) {
    tiny_dit::Spec bad;
    // The scale is a single factor per layer. Layer 18 is the first with a refiner, so it is the
    // one named in the message.
    bad.refiner_scale_elements = 2;
    const std::string q = write_model("scale_bad.okto", bad);
    EXPECT_EXIT(
        {
            DiT dit;
            dit.load(q.c_str(), nullptr);
        },
        testing::ExitedWithCode(1), "\\[DiT\\] FATAL: backbone.layer.18.refiner_scale must be one F32 value\n");
    tiny_dit::Spec wide;
    // One row short of the 16 that the re-layout walks through; a table this short would otherwise
    // be read past its end.
    wide.refiner_rows = 15;
    const std::string r = write_model("kv_bad.okto", wide);
    EXPECT_EXIT(
        {
            DiT dit;
            dit.load(r.c_str(), nullptr);
        },
        testing::ExitedWithCode(1),
        "\\[DiT\\] FATAL: refiner table backbone.layer.18.refiner_key must be F32 rows of 16 values, 16 rows\n");
}

TEST(DitLoad, LoadsTheTinyModel) {
    // The script below builds its file names as "load_weights/" plus the tensor name plus ".f32",
    // so this directory and that text must change together.
    const std::string dir = pyref::path("load_weights/");
    ASSERT_TRUE(pyref::make_dir(dir)) << dir;
    tiny_dit::Spec spec;
    const std::string p = write_model("tiny.okto", spec, dir);
    DiT dit;
    testing::internal::CaptureStderr();
    // The expected hash equals the stored one, so this load passes the comparison that the "hash
    // differs" row fails.
    dit.load(p.c_str(), "abc123");
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(dit.shift, 3.0f);
    EXPECT_EQ(dit.time_rows, 30);
    EXPECT_EQ(dit.silence_rows, 3);
    EXPECT_EQ(dit.prompt_embed_rows, 40);
    EXPECT_EQ(dit.lyric_embed_rows, 50);
    // -1 stands for no generation graph: load does not build one, and the first evaluation has to.
    EXPECT_EQ(dit.graph_frames, -1);
    EXPECT_TRUE(dit.refiner_staging.empty());
    ASSERT_EQ(dit.backbone.layers.size(), 24u);
    // Attention and delta-net layers split the same width of 16 differently: 4 heads of 4 for
    // attention, 2 heads of 8 for the delta-net.
    EXPECT_EQ(dit.backbone.head_dim, 4);
    EXPECT_EQ(dit.backbone.linear_key_head_dim, 8);
    EXPECT_EQ(dit.backbone.rope_theta, 10000.0f);
    EXPECT_EQ(dit.prompt.layers.size(), 2u);
    for (size_t i = 0; i < 24; ++i) {
        const DitLayer& l = dit.backbone.layers[i];
        // The key table is set exactly on layers 18 to 23. Other layers hold null, so code that
        // uses it has to test the pointer first.
        EXPECT_EQ(l.refiner_key != nullptr, i >= 18 && i <= 23) << i;
        // A layer is of exactly one kind: it has either the attention query tensor or the combined
        // delta-net tensor, never both and never neither.
        EXPECT_EQ(l.attn_q != nullptr, l.gdn_qkv == nullptr) << i;
    }
    // a delta-net refiner layer takes the delta-net head width, an attention one the attention head width
    const ovra_tensor* gk = dit.backbone.layers[18].refiner_key;
    // Layer 18 is a delta-net layer and 19 an attention layer, so the pair covers both head
    // splits. A stored row has 16 values either way: 2 heads of 8 or 4 heads of 4.
    const ovra_tensor* ak = dit.backbone.layers[19].refiner_value;
    EXPECT_EQ(gk->type, OVRA_TYPE_F16);
    EXPECT_EQ(gk->ne[0], 8);
    EXPECT_EQ(gk->ne[1], 16);
    EXPECT_EQ(gk->ne[2], 2);
    EXPECT_EQ(ak->ne[0], 4);
    EXPECT_EQ(ak->ne[2], 4);
    EXPECT_EQ(dit.gdn_state->ne[0], 8);
    EXPECT_EQ(dit.gdn_state->ne[2], 2);
    // Filled with ones beforehand, so the zeros compared below can only have come from the tensor.
    std::vector<float> state(8 * 8 * 2, 1.0f);
    ovra_backend_tensor_get(dit.gdn_state, state.data(), 0, state.size() * sizeof(float));
    EXPECT_EQ(state, std::vector<float>(state.size(), 0.0f));

    // the uploaded tables against NumPy's re-layout of the stored ones
    for (const auto& t : {std::make_pair(gk, std::string("backbone.layer.18.refiner_key")),
                          std::make_pair(ak, std::string("backbone.layer.19.refiner_value"))}) {
        // The table is fetched as raw 16-bit words, two bytes a value, and compared in that form,
        // so no conversion back to float can hide a difference.
        std::vector<uint16_t> got((size_t)ovra_nelements(t.first));
        ovra_backend_tensor_get(const_cast<ovra_tensor*>(t.first), got.data(), 0, got.size() * 2);
        pyref::write_raw(pyref::path("relayout.f16"), got);
        // The stored rows are the outer dimension and the heads the inner one; the upload swaps
        // them. NumPy lists dimensions from the slowest, so ne = (dim, 16, heads) reads as (heads,
        // 16, dim). With 2 heads of 8, the first value of row 1, head 1 moves from index 16 + 8 =
        // 24 to (16 + 1) * 8 = 136.
        const std::string script = R"(
import sys, numpy as np
d = sys.argv[1]
raw = np.fromfile(d + "load_weights/)" + t.second + R"(.f32", dtype=np.float32)
heads, dim = )" + std::to_string(t.first->ne[2]) + ", " + std::to_string(t.first->ne[0]) + R"(
want = raw.reshape(16, heads, dim).transpose(1, 0, 2).astype(np.float16)
got = np.fromfile(d + "relayout.f16", dtype=np.float16).reshape(heads, 16, dim)
assert np.array_equal(got, want)
)";
        EXPECT_TRUE(pyref::run("relayout", script)) << t.second;
    }

    // raw tables point into the mapping
    EXPECT_EQ(dit.silence, reinterpret_cast<const float*>(dit.file.raw_data("silence")));
    // Equal addresses show that the tables are not copied, so these pointers hold only as long as
    // dit.file keeps its mapping.
    EXPECT_EQ(dit.prompt_embed, reinterpret_cast<const uint16_t*>(dit.file.raw_data("prompt.embed")));
}

// With 10 layers there is no layer 18 to 23, so the model loads without a refiner instead of being
// refused for lacking one.
TEST(DitLoad, ShortBackboneHasNoRefiner) {
    tiny_dit::Spec spec;
    spec.backbone.layers = 10;
    const std::string p = write_model("short.okto", spec);
    DiT dit;
    testing::internal::CaptureStderr();
    dit.load(p.c_str(), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dit.backbone.layers.size(), 10u);
    for (const DitLayer& l : dit.backbone.layers) EXPECT_EQ(l.refiner_key, nullptr);
}

TEST(DitLoad, RefinerRelayout) {
    // heads 2, dim 3: stored row j holds head 0's three values, then head 1's
    std::vector<float> raw(2 * 3 * 16);
    // A value equals its own index, so an output names the place it came from. The largest is 95,
    // and half floats hold whole numbers of that size exactly.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = (float)i;
    std::vector<uint16_t> out(raw.size());
    // Head h, row r, column c is taken from (r * 2 + h) * 3 + c and put at (h * 16 + r) * 3 + c.
    // For h = 1, r = 1, c = 2 that is 11 going to 53, the last check below.
    refiner_relayout(raw.data(), 2, 3, out.data());
    EXPECT_EQ(ovra_fp16_to_fp32(out[0]), 0.0f);
    EXPECT_EQ(ovra_fp16_to_fp32(out[3]), 6.0f);             // head 0, row 1
    EXPECT_EQ(ovra_fp16_to_fp32(out[16 * 3]), 3.0f);        // head 1, row 0
    EXPECT_EQ(ovra_fp16_to_fp32(out[16 * 3 + 5]), 11.0f);   // head 1, row 1, column 2
}

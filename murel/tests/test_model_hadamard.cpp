// Hadamard-rotated weights: the rotation matrix against SciPy, the checks of
// the "prism.hadamard." metadata, and the rotations and signs bound to the
// weights of a loaded stand-in model.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "../ovra/tests/py_ref.h"
#include "model_load_util.h"

using namespace modeltest;

namespace {

// Builds small okto files carrying prism.hadamard keys, loads them and compares either the refusal
// message or the tensors that end up bound to the weights. A test starts from tiny_file(), adds
// keys, and hands the file to save() and then load_model(); load_error() turns a thrown exception
// into its text, with an empty string for a load that succeeded. The log capture lives as long as
// the test, so lines written during a load can still be searched afterwards. The matrix test needs
// none of this and compares the generated matrix with SciPy's directly.
class ModelHadamard : public ::testing::Test {
protected:
    tiny_arch_registration reg;
    scratch_dir dir{"model-hadamard"};
    murel_log_capture log{OVRA_LOG_LEVEL_INFO};

    static murel_model_params params() {
        murel_model_params p = murel_model_default_params();
        p.load_mode = MUREL_LOAD_MODE_NONE;
        return p;
    }
    // The path is fixed, so a second save in one test replaces the first file. A failed write is
    // recorded by EXPECT but does not stop the caller, which then goes on to load that path.
    std::string save(okto_writer::file& f) {
        const std::string p = dir.file("h.okto");
        EXPECT_TRUE(f.save(p));
        return p;
    }
    // With tensors left false the load ends after the metadata checks, so a test can name weights
    // that the file does not hold. Pass true for a check that needs a weight's real shape.
    std::string load_error(okto_writer::file& f, bool tensors = false) {
        const std::string path = save(f);
        try {
            load_model(path, params(), {}, tensors);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

// The keys of a version-1 file folding the up-projections of layers 0 and 1.
void fold_keys(okto_writer::file& f, uint32_t block = 16, const char* sign_mode = "identity") {
    // The weight names are left to the caller, and so are sign_widths and sign_values when
    // sign_mode is "explicit". The casts fix the stored type, since a bare 1 would be an int.
    f.set("prism.hadamard.version", uint32_t(1));
    f.set("prism.hadamard.block_size", block);
    f.set("prism.hadamard.transform", "normalized-sylvester-walsh-hadamard");
    f.set("prism.hadamard.axis", "input-last-dimension");
    f.set("prism.hadamard.sign_mode", sign_mode);
}

}  // namespace

TEST(ModelHadamardMatrix, MatchesScipy) {
    py_ref::session py;
    // The expressions are queued for all sizes first, run once in one Python session, and read
    // back by the same keys. Dividing by sqrt(n) turns the +/-1 entries into unit-length rows.
    for (uint32_t n : {2u, 16u, 64u}) py.want("h" + std::to_string(n), "scipy.linalg.hadamard(" + std::to_string(n) + ") / np.sqrt(" + std::to_string(n) + ")");
    ASSERT_TRUE(py.run());
    for (uint32_t n : {2u, 16u, 64u}) {
        py_ref::expect_near(murel_hadamard_matrix(n), py.get("h" + std::to_string(n)), 1e-7, 0, "size " + std::to_string(n));
    }
    const std::vector<float> h2 = murel_hadamard_matrix(2);
    // The last entry of the 2 x 2 matrix is -1/sqrt(2), the one negative entry. This catches a
    // lost sign or scale without relying on SciPy; the tolerance is under two float steps at that
    // size.
    EXPECT_NEAR(h2[3], -0.70710678f, 1e-7);
}

TEST_F(ModelHadamard, MetadataRefusals) {
    struct row {
        const char* what;
        std::function<void(okto_writer::file&)> keys;
        const char* message;
    };
    auto names = [](okto_writer::file& f, std::vector<std::string> n) {
        f.set_arr("prism.hadamard.weight_names", n);
    };
    const row rows[] = {
        {"version 3",
         [&](okto_writer::file& f) {
             // No other key is set, so the version has to be refused before a missing block size
             // or transform is reported.
             f.set("prism.hadamard.version", uint32_t(3));
         },
         "unsupported prism.hadamard.version: 3"},
        {"block size 48",
         [&](okto_writer::file& f) {
             // Sylvester's construction doubles the size at each step, so it yields powers of two;
             // 48 = 16 * 3 is not one.
             fold_keys(f, 48);
             names(f, {"blk.0.ffn_up.weight"});
         },
         "invalid prism.hadamard.block_size: 48"},
        {"version 1 with a tied output",
         [&](okto_writer::file& f) {
             fold_keys(f);
             f.set("prism.hadamard.tied_output", true);
             names(f, {"blk.0.ffn_up.weight"});
         },
         "prism.hadamard version 2 requires tied_output=true; version 1 forbids it"},
        {"transform",
         [&](okto_writer::file& f) {
             // The keys are written out here because fold_keys() fixes the transform. The others
             // stay valid, so the transform alone can cause the refusal.
             f.set("prism.hadamard.version", uint32_t(1));
             f.set("prism.hadamard.block_size", uint32_t(16));
             f.set("prism.hadamard.transform", "haar");
             f.set("prism.hadamard.axis", "input-last-dimension");
             f.set("prism.hadamard.sign_mode", "identity");
             names(f, {"blk.0.ffn_up.weight"});
         },
         "unsupported prism.hadamard.transform: haar"},
        {"no names", [&](okto_writer::file& f) { fold_keys(f); names(f, {}); }, "prism.hadamard.weight_names is empty"},
        {"duplicate sign width",
         [&](okto_writer::file& f) {
             fold_keys(f, 16, "explicit");
             names(f, {"blk.0.ffn_up.weight"});
             // Two widths of 64 would use 64 + 64 = 128 values, exactly what is supplied, so the
             // repeated width is the one fault.
             f.set_arr("prism.hadamard.sign_widths", std::vector<int32_t>{64, 64});
             f.set_arr("prism.hadamard.sign_values", std::vector<int32_t>(128, 1));
         },
         "duplicate prism.hadamard sign width: 64"},
        {"width that does not fit",
         [&](okto_writer::file& f) {
             fold_keys(f, 16, "explicit");
             names(f, {"blk.0.ffn_up.weight"});
             f.set_arr("prism.hadamard.sign_widths", std::vector<int32_t>{64});
             // One value short of the width: the error names the width, not the length of the
             // value list.
             f.set_arr("prism.hadamard.sign_values", std::vector<int32_t>(63, 1));
         },
         "invalid prism.hadamard sign width: 64"},
        {"values left over",
         [&](okto_writer::file& f) {
             fold_keys(f, 16, "explicit");
             names(f, {"blk.0.ffn_up.weight"});
             f.set_arr("prism.hadamard.sign_widths", std::vector<int32_t>{64});
             // The width takes 64 of the 65 values and one remains, which is reported as a length
             // mismatch instead.
             f.set_arr("prism.hadamard.sign_values", std::vector<int32_t>(65, 1));
         },
         "prism.hadamard.sign_values length mismatch"},
        {"a sign of 2",
         [&](okto_writer::file& f) {
             fold_keys(f, 16, "explicit");
             names(f, {"blk.0.ffn_up.weight"});
             // No weight here reads 16 inputs, but the bad sign is refused before signs are
             // matched to weights.
             f.set_arr("prism.hadamard.sign_widths", std::vector<int32_t>{16});
             std::vector<int32_t> v(16, -1);
             v[5] = 2;
             f.set_arr("prism.hadamard.sign_values", v);
         },
         "prism.hadamard sign values must be +/-1"},
        {"a norm weight",
         [&](okto_writer::file& f) {
             fold_keys(f);
             names(f, {"blk.3.attn_norm.weight"});
         },
         "prism.hadamard: weight 'blk.3.attn_norm.weight' is not on a verified Hadamard-aware matmul path"},
        {"twice the same weight",
         [&](okto_writer::file& f) {
             fold_keys(f);
             names(f, {"blk.0.ffn_up.weight", "blk.0.ffn_up.weight"});
         },
         "duplicate prism.hadamard weight: blk.0.ffn_up.weight"},
        {"an inverse table other than the embedding",
         [&](okto_writer::file& f) {
             fold_keys(f);
             names(f, {"blk.0.ffn_up.weight"});
             f.set_arr("prism.hadamard.inverse_weight_names", std::vector<std::string>{"output.weight"});
         },
         "prism.hadamard: weight 'output.weight' is not a verified inverse-after-lookup table"},
        {"a tied output without version",
         [&](okto_writer::file& f) { f.set("prism.hadamard.tied_output", true); },
         "prism.hadamard.tied_output requires version 2"},
    };
    for (const row& r : rows) {
        // A fresh file for each row keeps one row's keys from reaching the next. The whole message
        // is compared, so a row should break one rule.
        okto_writer::file f = tiny_file();
        r.keys(f);
        EXPECT_EQ(load_error(f), r.message) << r.what;
    }

    // a layer number of two digits and the state-space output are accepted
    okto_writer::file ok = tiny_file();
    fold_keys(ok);
    names(ok, {"blk.12.ssm_out.weight"});
    // The tiny file has no layer 12. The name passes because this step judges its form and does
    // not look the tensor up.
    EXPECT_EQ(load_error(ok), "");

    // only the verified architectures
    tiny_shape g;
    g.arch = "gemma";
    okto_writer::file gemma = tiny_file(g);
    fold_keys(gemma);
    names(gemma, {"blk.0.ffn_up.weight"});
    EXPECT_EQ(load_error(gemma),
              "prism.hadamard: arch 'gemma' is not verified to apply the activation transform to all folded weights");
}

TEST_F(ModelHadamard, WithoutTheKeysNothingIsBound) {
    okto_writer::file f = tiny_file();
    loaded_model m = load_model(save(f), params());
    ASSERT_TRUE(m.loaded);
    EXPECT_TRUE(m.model->hadamard.folded_bindings.empty());
    EXPECT_FALSE(log.contains("Hadamard-folded"));
}

TEST_F(ModelHadamard, RotationsAndSignsAreBoundToTheWeights) {
    okto_writer::file f = tiny_file();
    fold_keys(f, 16, "explicit");
    f.set_arr("prism.hadamard.weight_names",
              std::vector<std::string>{"blk.0.ffn_up.weight", "blk.1.ffn_up.weight", "blk.1.ffn_down.weight"});
    std::vector<int32_t> widths = {64, 128};
    std::vector<int32_t> values;
    // The signs repeat as -1, 1, 1. Since 64 % 3 is 1, the slice for width 128 starts 1, 1, -1, so
    // a vector cut from the wrong offset would not match.
    for (int i = 0; i < 64 + 128; i++) values.push_back(i % 3 == 0 ? -1 : 1);
    f.set_arr("prism.hadamard.sign_widths", widths);
    f.set_arr("prism.hadamard.sign_values", values);
    loaded_model m = load_model(save(f), params());
    ASSERT_TRUE(m.loaded);
    const murel_hadamard_fold& hf = m.model->hadamard;
    ASSERT_EQ(hf.folded_bindings.size(), 3u);
    // Bindings are keyed by the weight's tensor pointer, and at() throws if a listed weight was
    // not bound.
    const murel_hadamard_binding& b0 = hf.folded_bindings.at(m.model->layers[0].ffn_up);
    const murel_hadamard_binding& b1 = hf.folded_bindings.at(m.model->layers[1].ffn_up);
    const murel_hadamard_binding& d1 = hf.folded_bindings.at(m.model->layers[1].ffn_down);
    EXPECT_EQ(b0.rotation, b1.rotation);  // one 16 x 16 rotation on the CPU buffer type
    EXPECT_EQ(b0.rotation, d1.rotation);
    EXPECT_STREQ(ovra_get_name(b0.rotation), "prism.hadamard.16");
    EXPECT_EQ(read_f32(b0.rotation), murel_hadamard_matrix(16));
    // the up-projections read 64 inputs, the down-projection 128
    EXPECT_EQ(b0.signs, b1.signs);
    ASSERT_NE(d1.signs, nullptr);
    EXPECT_STREQ(ovra_get_name(d1.signs), "prism.hadamard.signs.128");
    // The value list is one run of signs in the order of sign_widths: entries 0 to 63 belong to
    // width 64 and the next 128 to width 128.
    EXPECT_EQ(read_f32(b0.signs), std::vector<float>(values.begin(), values.begin() + 64));
    // Three names give three bindings, the single block size gives one rotation, and the two input
    // widths give two sign vectors. No inverse table was listed, hence the 0.
    EXPECT_TRUE(log.contains("load_tensors_hadamard: loaded 3 Hadamard-folded weight(s) (0 inverse-lookup) using 1 "
                             "rotation(s) and 2 sign vector(s)"));
}

TEST_F(ModelHadamard, BlockSizeMustDivideTheInputWidth) {
    okto_writer::file f = tiny_file();
    // 128 is a power of two and so a valid block size in itself, but ffn_up reads 64 inputs. The
    // width comes from the tensor, which is why the load below must include the tensors.
    fold_keys(f, 128);
    f.set_arr("prism.hadamard.weight_names", std::vector<std::string>{"blk.0.ffn_up.weight"});
    EXPECT_EQ(load_error(f, true), "prism.hadamard block size 128 does not divide input dimension 64 for blk.0.ffn_up.weight");
}

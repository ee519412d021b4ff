// Model files whose keys or weight types the graphs cannot run: each is
// refused while the model loads, naming the tensor or key, and the same
// files unmutated load, get a context of two sequences and decode.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "archs_gi_files.h"
#include "archs_jz_files.h"
#include "archs_mq_test_util.h"
#include "decode_run_util.h"
#include "loader_test_util.h"

using archsmq::arch_file;

namespace {

// gemma3 of two windowed layers (default period 6), its head tied to the embedding.
arch_file gemma3_file() {
    arch_file f("gemma3");
    const int64_t e = f.e, q = int64_t(f.hd) * f.h;
    f.rms();
    f.akey("attention.sliding_window", uint32_t(3));
    f.add("token_embd.weight", {e, f.V});
    f.add("output_norm.weight", {e});
    f.blk("attn_norm.weight", {e});
    f.qkv(q);
    f.blk("attn_q_norm.weight", {f.hd});
    f.blk("attn_k_norm.weight", {f.hd});
    f.blk("post_attention_norm.weight", {e});
    f.blk("ffn_norm.weight", {e});
    f.swiglu(f.ff);
    f.blk("post_ffw_norm.weight", {e});
    return f;
}

arch_file olmo2_window_file() {
    arch_file f = archsmq::make("olmo2");
    f.akey("attention.sliding_window", uint32_t(3));
    return f;
}

struct arch_case {
    const char* name;
    std::function<arch_file()> make;
    bool fused;        // one QKV projection
    bool q_is_n_embd;  // its own step refuses query heads that do not split n_embd
    bool rope;         // rotates Q and K
    bool rot_is_head;  // its own step refuses a rotation narrower than the head
};

const arch_case archs[] = {
    {"qwen3", [] { return archsmq::make("qwen3"); }, false, false, true, true},
    {"phi2", [] { return archsmq::make("phi2"); }, false, true, true, false},
    {"olmo2", [] { return archsmq::make("olmo2"); }, false, true, true, true},
    {"olmo2 with a window", olmo2_window_file, false, true, true, true},
    {"mpt (fused QKV, tied head)", [] { return archsmq::make("mpt"); }, true, true, false, false},
    {"stablelm", [] { return jztest::make("stablelm"); }, false, true, true, false},
    {"starcoder2 (fused QKV, tied head)", [] { return jztest::make("starcoder2"); }, true, true, true, true},
    {"refact", [] { return jztest::make("refact"); }, false, false, false, false},
    {"granite", [] { return gitest::make("granite"); }, false, false, true, true},
    {"granite_swa", [] { return gitest::make("granite_swa"); }, false, false, true, true},
    {"gemma3 (tied head)", gemma3_file, false, false, true, false},
};

// The file with tensor `retyped` stored as I32 (values truncated), every other as F32.
struct typed_file {
    arch_file f;
    std::string retyped;
    bool save(const std::string& path) const {
        okto_writer::file out;
        for (const auto& k : f.keys) k.second(out);
        for (const auto& t : f.values()) {
            if (t.first != retyped) {
                out.tensor(t.first, OVRA_TYPE_F32, f.tensors.at(t.first), t.second);
                continue;
            }
            std::vector<int32_t> v(t.second.size());
            for (size_t i = 0; i < v.size(); i++) v[i] = int32_t(t.second[i] * 8.0f);
            out.tensor(t.first, OVRA_TYPE_I32, f.tensors.at(t.first), v);
        }
        return out.save(path);
    }
};

// Loads through the library's entry point, makes a context of two sequences
// and decodes three tokens of each; the logits are finite.
template <class File> void expect_decodes(const scratch_dir& dir, const File& f) {
    runtest::model_ptr m = runtest::load_file(dir, f);
    ASSERT_NE(m, nullptr);
    runtest::context_ptr ctx(murel_init_from_model(m.get(), runtest::ctx_params(false, 2, 16, OVRA_TYPE_F32)));
    ASSERT_NE(ctx, nullptr);
    const int32_t V = murel_vocab_n_tokens(murel_model_get_vocab(m.get()));
    const auto rows = runtest::decode(ctx.get(), runtest::interleave({3, 17, 5}, {8, 30, 1}), 6, V);
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& r : rows) {
        for (float x : r) ASSERT_TRUE(std::isfinite(x));
    }
}

// The file is refused while it loads: the entry point returns no model and
// the loader's message holds `part`.
template <class File> void expect_refused(const scratch_dir& dir, const File& f, const std::string& part) {
    const std::string why = runtest::load_refusal(dir, f);
    EXPECT_NE(why.find(part), std::string::npos) << "refusal: \"" << why << "\", expected a part \"" << part << "\"";
    EXPECT_EQ(runtest::load_file(dir, f), nullptr);
}

class ModelLoadChecks : public ::testing::Test {
protected:
    scratch_dir dir{"model-load-checks"};
};

TEST_F(ModelLoadChecks, UnmutatedFilesDecode) {
    for (const arch_case& a : archs) {
        SCOPED_TRACE(a.name);
        expect_decodes(dir, a.make());
    }
}

// The row gather would copy such a table as integers into float graphs; the
// expert-id map, the one integer table, loads in the deepseek4 tests.
TEST_F(ModelLoadChecks, IntegerGatherTablesAreRefused) {
    for (const arch_case& a : archs) {
        SCOPED_TRACE(a.name);
        expect_refused(dir, typed_file{a.make(), "token_embd.weight"},
                       "tensor token_embd.weight has type i32: its rows are read as floats");
    }
    expect_refused(dir, typed_file{archsmq::make("mpt"), "position_embd.weight"},
                   "tensor position_embd.weight has type i32: its rows are read as floats");
}

TEST_F(ModelLoadChecks, LayerHeadCountsUnlikeTheLayerTensorsAreRefused) {
    for (const arch_case& a : archs) {
        for (bool kv : {false, true}) {
            const char* key = kv ? "attention.head_count_kv" : "attention.head_count";
            SCOPED_TRACE(std::string(a.name) + ", " + key);
            arch_file f = a.make();
            const uint32_t v = kv ? f.g : f.h;
            f.akey_arr(key, std::vector<uint32_t>{v, 2 * v});
            std::string part = a.fused ? "tensor 'blk.1.attn_qkv.weight' has 64 values along dimension 1"
                               : kv    ? "tensor 'blk.1.attn_k.weight' has 16 values along dimension 1"
                                       : "tensor 'blk.1.attn_q.weight' has 32 values along dimension 1";
            part += kv ? ", which do not fit the 4 heads and 4 KV heads of layer 1"
                       : ", which do not fit the 8 heads and 2 KV heads of layer 1";
            if (!kv && a.q_is_n_embd) part = "n_embd 32 is not divisible into 8 heads of 8";
            expect_refused(dir, f, part);
        }
    }
}

TEST_F(ModelLoadChecks, ZeroRopeDimensionsAreRefused) {
    for (const arch_case& a : archs) {
        if (!a.rope) continue;
        SCOPED_TRACE(a.name);
        arch_file f = a.make();
        f.akey("rope.dimension_count", uint32_t(0));
        expect_refused(dir, f,
                       a.rot_is_head ? "n_embd_head == n_rot does not hold (8, 0)"
                                     : std::string("invalid rope dimension count 0 (") + f.a +
                                           ".rope.dimension_count) for rotated layer 0");
    }
}

// A period of 1, or a per-layer array of zeros, leaves every layer full.
TEST_F(ModelLoadChecks, WindowPatternWithoutWindowedLayerIsRefused) {
    auto period_1 = [](arch_file f) {
        f.akey("attention.sliding_window_pattern", uint32_t(1));
        return f;
    };
    auto all_full = [](arch_file f) {
        f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 0});
        return f;
    };
    const std::function<arch_file()> files[] = {[&] { return period_1(olmo2_window_file()); },
                                                [&] { return all_full(olmo2_window_file()); },
                                                [&] { return period_1(gemma3_file()); }};
    for (const auto& make : files) {
        const arch_file f = make();
        SCOPED_TRACE(f.a);
        expect_refused(dir, f,
                       "invalid sliding-window layout (" + f.a + ".attention.sliding_window 3, " + f.a +
                           ".attention.sliding_window_pattern): the model's sequence memory needs a layer with the "
                           "sliding window");
    }
}

}  // namespace

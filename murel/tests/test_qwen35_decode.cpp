// The hybrid delta-net decoders decoding through murel_decode: logits against
// a NumPy forward pass (qwen35_ref.py) of tiny random model files, one batch
// against token by token, loop depths, fused against separate projections,
// the vocabulary window and the refusal of positions past the loop's table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "loader_test_util.h"
#include "murel-context.h"
#include "murel.h"
#include "host-process.h"
#include "qwen35_test_util.h"

using namespace hybridtest;

namespace {

// Sets or clears one named variable for a scope and restores it afterwards. Because the variable
// is process-wide, an instance has to exist before the model is loaded and outlive that load.
class env_var {
public:
    // A null value clears the variable. The old value is copied because changing the environment
    // may invalidate the pointer getenv gave.
    env_var(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = std::string(old);
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~env_var() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object. The callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Writes a JSON array. An empty vector gives [] because the comma comes before every element but
// the first.
std::string json_ints(const std::vector<int64_t>& v) {
    std::ostringstream o;
    o << "[";
    for (size_t i = 0; i < v.size(); ++i) o << (i ? "," : "") << v[i];
    o << "]";
    return o.str();
}

struct reference {
    std::vector<double> logits;  // [T, n_vocab]
    std::vector<double> h;       // [T, n_embd], the final-norm hidden states
    std::string dir;             // holds layer_inp.f8: [computed layers, T, n_embd]
};

// The NumPy forward pass over tokens at positions 0..T-1; with mtp_h the
// next-token-prediction block over those hidden states instead.
reference reference_run(const scratch_dir& dir, const hybrid_shape& s, const okto_writer::file& f,
                        const std::vector<int32_t>& tokens, uint32_t run_depth, int32_t first = 0,
                        int32_t width = 0, const std::vector<float>* mtp_h = nullptr) {
    // The directory has the same name on every call, so a new run overwrites the previous one's
    // files. The logits and hidden states are already in memory by then, but a layer_inp.f8
    // reached through the returned dir has to be read before the next run.
    const std::string d = dir.file("ref");
    std::filesystem::create_directories(d);
    std::ostringstream shapes;
    bool comma = false;
    for (const okto_writer::tensor_desc& t : f.tensors()) {
        // The tensor's bytes are written as they stand, and its shape travels in the config. The
        // test that uses quantised matrices compares runs with each other and does not come
        // through here.
        if (!write_bytes(d + "/" + t.name + ".f32", t.data)) ADD_FAILURE() << "cannot write " << t.name;
        shapes << (comma ? "," : "") << "\"" << t.name << "\":"
               << json_ints(std::vector<int64_t>(t.ne.begin(), t.ne.begin() + t.n_dims));
        comma = true;
    }
    // Positions start at 0 whatever the caller decodes, so a test that continues a sequence passes
    // the whole token list and compares the rows it needs.
    std::vector<int64_t> toks(tokens.begin(), tokens.end()), pos, recr;
    for (size_t i = 0; i < tokens.size(); ++i) pos.push_back(int64_t(i));
    for (uint32_t i = 0; i < s.n_layer; ++i) recr.push_back(is_recurrent(s, i));
    // A shape keeps its default loop_depth even for the architectures that have no loop. The
    // config therefore writes zeros for them, and the run_depth a caller passes is ignored.
    const bool loop = s.arch == "qwen35" && s.loop_depth != 0;
    std::ostringstream c;
    // Nine significant digits are enough for a float to come back unchanged from decimal text,
    // which matters for the hidden states written below.
    c.precision(9);
    c << "{\"arch\":\"" << s.arch << "\",\"eps\":" << s.rms_eps << ",\"n_embd\":" << s.n_embd << ",\"head\":" << s.head
      << ",\"n_head\":" << s.n_head << ",\"n_head_kv\":" << s.n_head_kv << ",\"d_state\":" << s.d_state
      << ",\"n_group\":" << s.n_group << ",\"dt_rank\":" << s.dt_rank << ",\"d_conv\":" << s.d_conv
      << ",\"n_layer\":" << s.n_layer << ",\"recurrent\":" << json_ints(recr) << ",\"n_rot\":" << s.head / 2
      << ",\"freq_base\":10000,\"sections\":[2,3,3,0],\"imrope\":" << (s.arch == "qwen3next" ? "false" : "true")
      << ",\"n_expert_used\":" << s.n_expert_used << ",\"loop\":{\"start\":" << (loop ? s.loop_start : 0)
      << ",\"length\":" << (loop ? s.loop_length : 0) << ",\"depth\":" << (loop ? s.loop_depth : 0)
      << ",\"run_depth\":" << (loop ? run_depth : 0) << ",\"ortho_eps\":" << s.ortho_eps << "},\"tokens\":"
      << json_ints(toks) << ",\"pos\":" << json_ints(pos) << ",\"window\":[" << first << "," << width
      << "],\"shapes\":{" << shapes.str() << "}";
    // The extra keys switch the script to the next-token block. They are added before the object's
    // closing brace, so the part written above has to stay open.
    if (mtp_h) {
        c << ",\"mtp\":true,\"h\":[";
        for (size_t i = 0; i < mtp_h->size(); ++i) c << (i ? "," : "") << (*mtp_h)[i];
        c << "]";
    }
    c << "}";
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before the script starts.
    std::ofstream(d + "/config.json") << c.str();
    reference r;
    if (host_process::run("/usr/bin/python3", {VELOTUNE_SOURCE_DIR "/murel/tests/qwen35_ref.py", host_process::host_path(d)}) != 0) {
        ADD_FAILURE() << "the NumPy reference failed";
        // The empty result does not pass as a match: expect_close checks the sizes first.
        return r;
    }
    // Reads n doubles from a binary file. A file that is too short sets the stream's fail state
    // and is reported, while bytes after the first n go unnoticed.
    auto read = [&](const std::string& name, size_t n) {
        std::vector<double> out(n);
        std::ifstream in(d + "/" + name, std::ios::binary);
        in.read(reinterpret_cast<char*>(out.data()), std::streamsize(n * sizeof(double)));
        if (!in) ADD_FAILURE() << "short reference output " << name;
        return out;
    };
    r.logits = read("logits.f8", tokens.size() * s.n_vocab);
    r.h = read("h.f8", tokens.size() * s.n_embd);
    r.dir = d;
    return r;
}

std::vector<double> reference_logits(const scratch_dir& dir, const hybrid_shape& s, const okto_writer::file& f,
                                     const std::vector<int32_t>& tokens, uint32_t run_depth, int32_t first = 0,
                                     int32_t width = 0) {
    return reference_run(dir, s, f, tokens, run_depth, first, width).logits;
}

// Compares element by element with an absolute and a relative allowance: for a wanted value of 20
// the difference may be 1e-4 + 20e-4 = 0.0021. The ASSERT on the sizes leaves only this helper,
// and the calling test goes on.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        // An infinite value has to match exactly, since inf - inf is NaN and would fail the
        // tolerance test even for equal values. A NaN on either side fails for the same reason.
        const bool ok = std::isinf(want[i]) ? double(got[i]) == want[i]
                                            : std::fabs(double(got[i]) - want[i]) <= 1e-4 + 1e-4 * std::fabs(want[i]);
        // Reports the first five mismatches and stays silent about the rest, so one wrong tensor
        // does not flood the output.
        if (!ok && bad++ < 5) ADD_FAILURE() << what << "[" << i << "]: got " << got[i] << " want " << want[i];
    }
}

class HybridDecode : public ::testing::Test {
protected:
    // The backend is started once for the whole suite and not per test.
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"qwen35-decode"};
    // Cleared for every test, so the run depth follows from the file unless a test sets the
    // variable itself.
    env_var depth{"VELOTUNE_LOOP_DEPTH", nullptr};

    // Owns a model and a context made from it. Either may be null: a failed load leaves both
    // unset, a refused context only ctx.
    struct session {
        murel_model* model = nullptr;
        murel_context* ctx = nullptr;
        ~session() {
            // The context works on the model, so it is freed first.
            murel_context_free(ctx);
            murel_model_free(model);
        }
    };

    // Flash attention runs on F16 keys and values; the reference comparison keeps it off.
    std::unique_ptr<session> open(okto_writer::file& f, uint32_t n_ctx = 0,
                                  murel_flash_attn_type flash_attn = MUREL_FLASH_ATTN_TYPE_DISABLED,
                                  int32_t ctx_type = 0, uint32_t n_rs_seq = 0, uint32_t n_seq_max = 1,
                                  int32_t n_threads = 2) {
        const std::string path = dir.fresh_file("m");
        EXPECT_TRUE(f.save(path));
        auto s = std::make_unique<session>();
        murel_model_params mp = murel_model_default_params();
        // Context type 1 is the next-token-prediction context. Its tensors are loaded only for
        // that type.
        mp.load_mtp = ctx_type == 1;
        s->model = murel_model_load_from_file(path.c_str(), mp);
        // Callers check ctx, which is still null here, so a failed load shows up in the same
        // assertion as a refused context.
        if (!s->model) return s;
        murel_context_params p = murel_context_default_params();
        p.n_ctx = n_ctx;
        // Both limits are above the longest batch of these tests, 64 tokens, so a batch is not
        // split behind a test that means to decode it in one piece.
        p.n_batch = 128;
        p.n_ubatch = 128;
        p.n_seq_max = n_seq_max;
        p.n_threads = n_threads;
        p.n_threads_batch = n_threads;
        // F32 caches: the comparison is against float64 and should see the graph, not cache rounding
        p.type_k = OVRA_TYPE_F32;
        p.type_v = OVRA_TYPE_F32;
        p.flash_attn_type = flash_attn;
        p.ctx_type = ctx_type;
        p.n_rs_seq = n_rs_seq;
        s->ctx = murel_init_from_model(s->model, p);
        return s;
    }

    // Decodes tokens from position p0 in chunks, every token an output; the logits of all of them.
    static std::vector<float> decode(murel_context* c, const std::vector<int32_t>& tokens, size_t chunk,
                                     uint32_t n_vocab, murel_pos p0 = 0, int32_t* ret = nullptr) {
        std::vector<float> all;
        for (size_t at = 0; at < tokens.size(); at += chunk) {
            // The last chunk may be shorter: eight tokens in chunks of three are decoded as 3, 3
            // and 2.
            const size_t m = std::min(chunk, tokens.size() - at);
            murel_batch b = murel_batch_init(int32_t(m), 0, 1);
            for (size_t i = 0; i < m; ++i) {
                b.token[i] = tokens[at + i];
                // Positions run on across the chunks, so a caller that continues a sequence passes
                // the number of tokens already decoded as p0.
                b.pos[i] = p0 + murel_pos(at + i);
                b.n_seq_id[i] = 1;
                b.seq_id[i][0] = 0;
                b.logits[i] = 1;
            }
            b.n_tokens = int32_t(m);
            const int32_t r = murel_decode(c, b);
            murel_batch_free(b);
            // A caller that passes ret expects that a decode may be refused and checks the code
            // itself. Without it any non-zero code is a test failure. Either way the logits
            // gathered so far are returned, and ret holds the code of the last chunk tried.
            if (ret) *ret = r;
            if (r != 0) {
                if (!ret) ADD_FAILURE() << "decode returned " << r;
                return all;
            }
            for (size_t i = 0; i < m; ++i) {
                const float* l = murel_get_logits_ith(c, int32_t(i));
                if (!l) {
                    ADD_FAILURE() << "no logits for row " << i;
                    return all;
                }
                // The rows are copied before the next chunk is decoded, because the context's
                // output then belongs to the new batch.
                all.insert(all.end(), l, l + n_vocab);
            }
        }
        return all;
    }
};

const std::vector<int32_t> PROMPT = {3, 17, 5, 29, 11, 2, 38, 23};

// Hidden states a main model could have produced: smooth, of unit scale.
std::vector<float> graphless_states(size_t n) {
    // The values depend on the index alone, so the reference and the graph can be given identical
    // input.
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::sin(0.37f * float(i) + 0.5f);
    return v;
}

}  // namespace

// Every variant against the reference, in one batch and token by token (the states carried between decodes).
TEST_F(HybridDecode, MatchesTheReferenceInOneBatchAndTokenByToken) {
    // run_depth tells the reference how many slots to compute. It has to agree with what the
    // library derives from the stored depth and depth_env, and is 0 where there is no loop.
    struct variant {
        const char* what;
        hybrid_shape shape;
        const char* depth_env;
        uint32_t run_depth;
    };
    // Returns the default shape with one edit applied.
    auto with = [](auto edit) {
        hybrid_shape s;
        edit(s);
        return s;
    };
    const variant rows[] = {
        {"looped, two slots", {}, nullptr, 2},
        {"looped, one slot", with([](hybrid_shape& s) { s.loop_depth = 1; }), nullptr, 1},
        {"three slots, two run", with([](hybrid_shape& s) { s.n_layer = 8, s.loop_depth = 3; }), nullptr, 2},
        {"three slots, three run", with([](hybrid_shape& s) { s.n_layer = 8, s.loop_depth = 3; }), "3", 3},
        {"two slots, one run", {}, "1", 1},
        {"loop from layer 0 without ortho step", with([](hybrid_shape& s) {
             // Two slots of length 2 from layer 0 take layers 0 to 3, which leaves layer 4 to run
             // after the loop.
             s.loop_start = 0, s.ortho_eps = 0.0f, s.n_layer = 5;
         }), nullptr, 2},
        {"no loop, fused projections, tied head", with([](hybrid_shape& s) {
             s.loop_depth = 0, s.fused_qkvz = true, s.fused_ba = true, s.fused_attn_qkv = true,
             s.separate_output = false;
         }), nullptr, 0},
        {"qwen35moe", with([](hybrid_shape& s) { s.arch = "qwen35moe", s.n_layer = 4; }), nullptr, 0},
        {"qwen35moe without shared expert", with([](hybrid_shape& s) {
             s.arch = "qwen35moe", s.n_layer = 3, s.shared_expert = false;
         }), nullptr, 0},
        {"qwen3next grouped, two value heads a key head", with([](hybrid_shape& s) {
             s.arch = "qwen3next", s.n_layer = 4;
         }), nullptr, 0},
        {"qwen3next separate projections", with([](hybrid_shape& s) {
             // As many key heads as value heads, so no key head serves several value heads in this
             // variant.
             s.arch = "qwen3next", s.n_layer = 3, s.grouped = false, s.n_group = 4;
         }), nullptr, 0},
    };
    for (const variant& v : rows) {
        SCOPED_TRACE(v.what);
        env_var e("VELOTUNE_LOOP_DEPTH", v.depth_env);
        okto_writer::file f = hybrid_file(v.shape);
        // One reference run serves the three decodes below, which differ only in how the prompt is
        // cut into batches.
        const std::vector<double> want = reference_logits(dir, v.shape, f, PROMPT, v.run_depth);
        {
            // Each way of decoding opens its own session, so that none starts from the states the
            // previous one left behind.
            auto s = open(f);
            ASSERT_NE(s->ctx, nullptr);
            expect_close(decode(s->ctx, PROMPT, PROMPT.size(), v.shape.n_vocab), want, "one batch");
        }
        {
            auto s = open(f);
            ASSERT_NE(s->ctx, nullptr);
            // Every step after the first depends on the recurrent states, the attention cache and,
            // in looped models, the loop's handling of positions, so an error in carrying any of
            // them over shows from the second row on.
            expect_close(decode(s->ctx, PROMPT, 1, v.shape.n_vocab), want, "token by token");
        }
        {
            // a prompt in two batches of unequal length
            auto s = open(f);
            ASSERT_NE(s->ctx, nullptr);
            std::vector<float> got = decode(s->ctx, {PROMPT.begin(), PROMPT.begin() + 5}, 5, v.shape.n_vocab);
            // The second batch holds the remaining three tokens and starts at position 5, right
            // after the first.
            const std::vector<float> rest = decode(s->ctx, {PROMPT.begin() + 5, PROMPT.end()}, 3, v.shape.n_vocab, 5);
            got.insert(got.end(), rest.begin(), rest.end());
            expect_close(got, want, "two batches");
        }
    }
}

// The fused input projections hold the separate ones' rows; the logits must agree.
TEST_F(HybridDecode, FusedAndSeparateProjectionsAgree) {
    hybrid_shape sep;
    hybrid_shape fused = sep;
    // Only the storage of the projections differs between the two shapes. The tensor data of the
    // second file is then replaced by the first one's, so that both describe the same model.
    fused.fused_qkvz = fused.fused_ba = fused.fused_attn_qkv = true;
    okto_writer::file fs = hybrid_file(sep);
    okto_writer::file ff = hybrid_file(fused);
    std::map<std::string, const okto_writer::tensor_desc*> by_name;
    // The map holds pointers into fs's tensor list, so no tensor may be added to fs while it is in
    // use.
    for (const auto& t : fs.tensors()) by_name[t.name] = &t;
    // Joins the raw bytes of the parts in the order given. This equals stacking their rows,
    // because a row is contiguous and the row index is the outer dimension. The order has to be
    // the one in which the model splits the fused tensor.
    auto joined = [&](std::initializer_list<std::string> parts) {
        std::vector<uint8_t> d;
        for (const std::string& p : parts) d.insert(d.end(), by_name.at(p)->data.begin(), by_name.at(p)->data.end());
        return d;
    };
    for (auto& t : ff.tensors()) {
        // Takes the layer prefix: in blk.0.attn_qkv.weight the search from index 4 skips the dot
        // after blk and finds the one after the layer number, giving blk.0. with its dot. A name
        // without a second dot yields an empty prefix.
        const std::string p = t.name.substr(0, t.name.find('.', 4) + 1);
        // Tensors both files have, such as norms and embeddings, take the same data. Only the
        // fused names go on to the branches below.
        if (by_name.count(t.name)) {
            t.data = by_name[t.name]->data;
        } else if (t.name == p + "attn_qkv_gate.weight") {
            t.data = joined({p + "attn_qkv.weight", p + "attn_gate.weight"});
        } else if (t.name == p + "ssm_beta_alpha.weight") {
            t.data = joined({p + "ssm_beta.weight", p + "ssm_alpha.weight"});
        } else if (t.name == p + "attn_qkv.weight") {
            // Reached for attention layers only, since in the fused file a delta-net layer's
            // projection also holds the gate and has another name. The query part already contains
            // the attention gate, so nothing else is joined.
            t.data = joined({p + "attn_q.weight", p + "attn_k.weight", p + "attn_v.weight"});
        } else {
            ADD_FAILURE() << "unexpected tensor " << t.name;
        }
    }
    auto a = open(fs);
    ASSERT_NE(a->ctx, nullptr);
    const std::vector<float> la = decode(a->ctx, PROMPT, PROMPT.size(), sep.n_vocab);
    auto b = open(ff);
    ASSERT_NE(b->ctx, nullptr);
    const std::vector<float> lb = decode(b->ctx, PROMPT, PROMPT.size(), sep.n_vocab);
    // Compared within the tolerance and not byte for byte, as the two models compute their
    // projections through matrices of different shapes.
    expect_close(lb, std::vector<double>(la.begin(), la.end()), "fused");
}

TEST_F(HybridDecode, VocabularyWindowKeepsTheFullHeadsLogits) {
    hybrid_shape s;
    okto_writer::file f = hybrid_file(s);
    struct window {
        int32_t first, width;
    };
    // A window in the middle, one at the start, one that ends at the last token, 28 + 12 = 40, and
    // one over the whole vocabulary.
    for (const window w : {window{5, 20}, window{0, 12}, window{28, 12}, window{0, 40}}) {
        // Packs both numbers into one: first 5 and width 20 show as 520.
        SCOPED_TRACE(w.first * 100 + w.width);
        const std::vector<double> want = reference_logits(dir, s, f, PROMPT, 2, w.first, w.width);
        auto ses = open(f);
        ASSERT_NE(ses->ctx, nullptr);
        murel_set_vocab_window(ses->ctx, w.first, w.width);
        // Rows are still n_vocab wide with a window set. Chunks of four make two decodes, so the
        // window also has to hold beyond the first.
        expect_close(decode(ses->ctx, PROMPT, 4, s.n_vocab), want, "window");
    }
}

TEST_F(HybridDecode, PositionsPastTheLoopTableFail) {
    hybrid_shape s;  // 64 rows of initial state
    okto_writer::file f = hybrid_file(s);
    // The context has room for 128 tokens, so that the refusal at position 64 comes from the
    // loop's table and not from a full cache.
    auto ses = open(f, 128);
    ASSERT_NE(ses->ctx, nullptr);
    std::vector<int32_t> tokens(64);
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = int32_t(i % s.n_vocab);
    // Starts at a value that is neither of the codes expected below, so a decode that never wrote
    // to it cannot pass.
    int32_t ret = -100;
    // Fills positions 0 to 63 and so uses the last row of the table, showing that the limit itself
    // is not one too low.
    decode(ses->ctx, tokens, 64, s.n_vocab, 0, &ret);
    ASSERT_EQ(ret, 0);
    // Capturing starts after the successful decode, so the lines searched below come from the
    // refused one.
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    // Because ret is passed, the helper does not count the refusal as a failure.
    decode(ses->ctx, {7}, 1, s.n_vocab, 64, &ret);
    EXPECT_EQ(ret, -3);
    bool named = false;
    for (const std::string& l : log.lines) named |= l.find("below the 64 rows of the loop's initial state") != std::string::npos;
    EXPECT_TRUE(named);
    // the refused token never reached the memory
    murel_memory_t mem = murel_get_memory(ses->ctx);
    EXPECT_EQ(murel_memory_seq_pos_max(mem, 0), 63);
    // The bound callers read to size their context; none without a loop.
    EXPECT_EQ(murel_model_n_pos_max(ses->model), 64);
    hybrid_shape plain;
    plain.loop_depth = 0;
    okto_writer::file g = hybrid_file(plain);
    auto unlooped = open(g);
    ASSERT_NE(unlooped->model, nullptr);
    EXPECT_EQ(murel_model_n_pos_max(unlooped->model), 0);
}

// NextN capture: the final-norm hidden state of every token, beside the logits of the outputs.
TEST_F(HybridDecode, NextnHiddenStatesOfEveryToken) {
    hybrid_shape s;
    okto_writer::file f = hybrid_file(s);
    const reference want = reference_run(dir, s, f, PROMPT, 2);
    auto ses = open(f);
    ASSERT_NE(ses->ctx, nullptr);
    // Has to be requested before the decode, which is when the hidden states are captured.
    ses->ctx->set_embeddings_nextn(true, false);
    murel_batch b = murel_batch_init(int32_t(PROMPT.size()), 0, 1);
    for (size_t i = 0; i < PROMPT.size(); ++i) {
        b.token[i] = PROMPT[i];
        b.pos[i] = murel_pos(i);
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        // Only the last token asks for logits. The hidden states are still expected for all eight,
        // which shows that the capture does not depend on the output flags.
        b.logits[i] = i + 1 == PROMPT.size();
    }
    b.n_tokens = int32_t(PROMPT.size());
    ASSERT_EQ(murel_decode(ses->ctx, b), 0);
    murel_batch_free(b);
    std::vector<float> h;
    for (size_t i = 0; i < PROMPT.size(); ++i) {
        const float* row = murel_get_embeddings_nextn_ith(ses->ctx, int32_t(i));
        ASSERT_NE(row, nullptr) << i;
        h.insert(h.end(), row, row + s.n_embd);
    }
    expect_close(h, want.h, "h_nextn");
    // Index -1 means the last output, here the only one, and it is compared with the last row of
    // the reference.
    const float* l = murel_get_logits_ith(ses->ctx, -1);
    ASSERT_NE(l, nullptr);
    expect_close(std::vector<float>(l, l + s.n_vocab),
                 std::vector<double>(want.logits.end() - s.n_vocab, want.logits.end()), "last logits");
}

// A file that holds only the next-token block serves MTP contexts; a main
// context over it is refused with a message instead of building layers it
// has no tensors for.
TEST_F(HybridDecode, NextnOnlyFileServesOnlyMtp) {
    for (const char* arch : {"qwen35", "qwen35moe", "qwen3next"}) {
        SCOPED_TRACE(arch);
        hybrid_shape s;
        s.arch = arch;
        s.n_nextn = 1;
        s.n_layer = 2;
        s.loop_depth = 0;
        std::set<std::string> main_layers;
        const okto_writer::file whole = hybrid_file(s);
        for (const okto_writer::tensor_desc& t : whole.tensors()) {
            // With two main layers the NextN block is layer 2, so dropping the names under blk.0.
            // and blk.1. leaves it and the tensors outside the layers.
            if (t.name.rfind("blk.0.", 0) == 0 || t.name.rfind("blk.1.", 0) == 0) main_layers.insert(t.name);
        }
        okto_writer::file f = hybrid_file(s, main_layers);
        {
            murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
            auto main = open(f);
            // The model itself loads, since the file is valid for the other context type. The
            // refusal comes when the main context is created.
            ASSERT_NE(main->model, nullptr);
            EXPECT_EQ(main->ctx, nullptr);
            EXPECT_TRUE(log.contains(std::string(arch) + ": the file holds only the next-token-prediction block"));
        }
        auto ses = open(f, 0, MUREL_FLASH_ATTN_TYPE_DISABLED, 1);
        ASSERT_NE(ses->ctx, nullptr);
        ses->ctx->set_embeddings_nextn(true, false);
        const std::vector<float> hs = graphless_states(PROMPT.size() * s.n_embd);
        murel_batch b = murel_batch_init(int32_t(PROMPT.size()), int32_t(s.n_embd), 1);
        // The batch is created with an embedding width, and its token array is added here, so that
        // each entry carries a token as well as a hidden state. The array comes from malloc and is
        // handed over with the batch to murel_batch_free.
        b.token = static_cast<murel_token*>(malloc(sizeof(murel_token) * PROMPT.size()));
        for (size_t i = 0; i < PROMPT.size(); ++i) {
            b.token[i] = PROMPT[i];
            std::copy(hs.begin() + i * s.n_embd, hs.begin() + (i + 1) * s.n_embd, b.embd + i * s.n_embd);
            b.pos[i] = murel_pos(i);
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = 0;
            b.logits[i] = 1;
        }
        b.n_tokens = int32_t(PROMPT.size());
        ASSERT_EQ(murel_decode(ses->ctx, b), 0);
        murel_batch_free(b);
        for (size_t i = 0; i < PROMPT.size(); ++i) {
            const float* l = murel_get_logits_ith(ses->ctx, int32_t(i));
            ASSERT_NE(l, nullptr);
            // Only finiteness is checked here. The values of this graph are compared in
            // MtpGraphMatchesTheReference.
            for (uint32_t v = 0; v < s.n_vocab; v++) ASSERT_TRUE(std::isfinite(l[v]));
        }
    }
}

// The next-token-prediction graph over given hidden states, in one batch and token by token.
TEST_F(HybridDecode, MtpGraphMatchesTheReference) {
    for (const char* arch : {"qwen35", "qwen35moe", "qwen3next"}) {
        SCOPED_TRACE(arch);
        hybrid_shape s;
        s.arch = arch;
        s.n_nextn = 1;
        s.n_layer = 2;
        s.loop_depth = 0;
        okto_writer::file f = hybrid_file(s);
        const std::vector<float> hs = graphless_states(PROMPT.size() * s.n_embd);
        // The window and the run depth are zero, and the last argument makes the script compute
        // the next-token block over these states.
        const reference want = reference_run(dir, s, f, PROMPT, 0, 0, 0, &hs);
        // Both sizes divide the prompt's eight tokens, which the loop below relies on, as it has
        // no shorter last chunk.
        for (size_t chunk : {PROMPT.size(), size_t(1)}) {
            // A new session for each chunk size, so the single-token pass starts with an empty
            // cache.
            auto ses = open(f, 0, MUREL_FLASH_ATTN_TYPE_DISABLED, 1);
            ASSERT_NE(ses->ctx, nullptr);
            ses->ctx->set_embeddings_nextn(true, false);
            std::vector<float> logits, h;
            for (size_t at = 0; at < PROMPT.size(); at += chunk) {
                murel_batch b = murel_batch_init(int32_t(chunk), int32_t(s.n_embd), 1);
                b.token = static_cast<murel_token*>(malloc(sizeof(murel_token) * chunk));
                for (size_t i = 0; i < chunk; ++i) {
                    b.token[i] = PROMPT[at + i];
                    // Each token is paired with the hidden state of the same index in the whole
                    // prompt, so both chunk sizes feed the graph the same pairs.
                    std::copy(hs.begin() + (at + i) * s.n_embd, hs.begin() + (at + i + 1) * s.n_embd,
                              b.embd + i * s.n_embd);
                    b.pos[i] = murel_pos(at + i);
                    b.n_seq_id[i] = 1;
                    b.seq_id[i][0] = 0;
                    b.logits[i] = 1;
                }
                b.n_tokens = int32_t(chunk);
                ASSERT_EQ(murel_decode(ses->ctx, b), 0);
                murel_batch_free(b);
                for (size_t i = 0; i < chunk; ++i) {
                    const float* l = murel_get_logits_ith(ses->ctx, int32_t(i));
                    const float* r = murel_get_embeddings_nextn_ith(ses->ctx, int32_t(i));
                    ASSERT_TRUE(l && r);
                    logits.insert(logits.end(), l, l + s.n_vocab);
                    h.insert(h.end(), r, r + s.n_embd);
                }
            }
            expect_close(logits, want.logits, "mtp logits");
            expect_close(h, want.h, "mtp h_nextn");
        }
    }
}

// Captured layer inputs are numbered by computed layer: the skipped loop slot takes no index.
TEST_F(HybridDecode, LayerInputsInComputedOrder) {
    hybrid_shape s;
    s.n_layer = 8;
    s.loop_depth = 3;  // runs 2: layers 5 and 6 are skipped, layer 7 is computed layer 5
    okto_writer::file f = hybrid_file(s);
    const reference want = reference_run(dir, s, f, PROMPT, 2);
    // One captured layer input covers every token of the prompt: T rows of n_embd values.
    const size_t row = PROMPT.size() * s.n_embd;
    // Six layers are computed: layer 0, two slots of two layers, and layer 7.
    std::vector<double> all(6 * row);
    std::ifstream(want.dir + "/layer_inp.f8", std::ios::binary)
        .read(reinterpret_cast<char*>(all.data()), std::streamsize(all.size() * sizeof(double)));
    auto ses = open(f);
    ASSERT_NE(ses->ctx, nullptr);
    // Index 0 lies before the loop, 3 is the start of the second slot and 5 the layer after the
    // skipped slot. The last would be off by two if the numbering followed the file's layers.
    for (uint32_t k : {0u, 3u, 5u}) ses->ctx->set_embeddings_layer_inp(k, true);
    decode(ses->ctx, PROMPT, PROMPT.size(), s.n_vocab);
    for (uint32_t k : {0u, 3u, 5u}) {
        const float* got = murel_get_embeddings_layer_inp(ses->ctx, k);
        ASSERT_NE(got, nullptr) << k;
        expect_close(std::vector<float>(got, got + row),
                     std::vector<double>(all.begin() + k * row, all.begin() + (k + 1) * row),
                     "layer input " + std::to_string(k));
    }
}

// A capture the graph cannot serve (the final hidden state, an index past the computed layers or past
// the final state) is refused when asked for, and decoding goes on with the captures that were accepted.
TEST_F(HybridDecode, LayerInputsPastTheComputedLayersAreRefused) {
    // With three stored slots two run, so two of the eight layers are skipped and six inputs are
    // recorded. Without a loop all eight are.
    struct shape_case {
        uint32_t loop_depth;
        uint32_t n_rec;  // layer inputs the graph records
    };
    for (const shape_case c : {shape_case{0, 8}, shape_case{3, 6}}) {
        SCOPED_TRACE(c.loop_depth);
        hybrid_shape s;
        s.n_layer = 8;
        s.loop_depth = c.loop_depth;
        okto_writer::file f = hybrid_file(s);
        auto ses = open(f);
        ASSERT_NE(ses->ctx, nullptr);
        // The last recorded index is accepted, which marks the exact edge: the next one is
        // refused.
        EXPECT_TRUE(ses->ctx->set_embeddings_layer_inp(c.n_rec - 1, true));
        // Without a loop the first two values are both 8. With one they are 6 and 8, so an index
        // that is a valid file layer count but past the computed layers is tried too.
        for (uint32_t k : {c.n_rec, s.n_layer, s.n_layer + 1}) EXPECT_FALSE(ses->ctx->set_embeddings_layer_inp(k, true)) << k;
        // Past the final state even switching a capture off is refused, because there is no such
        // flag to clear.
        EXPECT_FALSE(ses->ctx->set_embeddings_layer_inp(s.n_layer + 1, false));
        EXPECT_TRUE(ses->ctx->set_embeddings_layer_inp(s.n_layer, false));  // clearing an unset flag is harmless
        // The refused requests above must not have left anything behind that makes this decode
        // fail.
        decode(ses->ctx, PROMPT, PROMPT.size(), s.n_vocab);
        EXPECT_NE(murel_get_embeddings_layer_inp(ses->ctx, c.n_rec - 1), nullptr);
        // a refused or never-requested layer answers null instead of ending the process
        EXPECT_EQ(murel_get_embeddings_layer_inp(ses->ctx, c.n_rec), nullptr);
        EXPECT_EQ(murel_get_embeddings_layer_inp(ses->ctx, 1000), nullptr);
    }
}

// With rollback slots the delta-net layers keep the last batch's inputs pending: a draft of three
// tokens of which two are accepted continues exactly as if only those two had been decoded.
TEST_F(HybridDecode, RollbackReplaysTheAcceptedDraftTokens) {
    for (const char* arch : {"qwen35", "qwen35moe"}) {
        SCOPED_TRACE(arch);
        hybrid_shape s;
        s.arch = arch;
        // The looped qwen35 keeps its six default layers, so the rollback is also tried through
        // shared slot weights.
        if (s.arch != "qwen35") s.n_layer = 4;
        okto_writer::file f = hybrid_file(s);
        const std::vector<double> want = reference_logits(dir, s, f, PROMPT, 2);
        // The sequence as it stands after the rollback: the first seven prompt tokens, then 31 in
        // place of the rejected one.
        std::vector<int32_t> taken(PROMPT.begin(), PROMPT.begin() + 7);
        taken.push_back(31);
        const std::vector<double> want_next = reference_logits(dir, s, f, taken, 2);

        // Two rollback slots, of which the test needs one: a single token is taken back.
        auto ses = open(f, 0, MUREL_FLASH_ATTN_TYPE_DISABLED, 0, 2);
        ASSERT_NE(ses->ctx, nullptr);
        std::vector<float> got = decode(ses->ctx, {PROMPT.begin(), PROMPT.begin() + 5}, 5, s.n_vocab);
        // The draft sits at positions 5, 6 and 7 and goes through one batch, so undoing its last
        // token means returning to a state inside that batch.
        const std::vector<float> draft = decode(ses->ctx, {PROMPT.begin() + 5, PROMPT.end()}, 3, s.n_vocab, 5);
        got.insert(got.end(), draft.begin(), draft.end());
        expect_close(got, want, "prompt and draft");
        // Removes position 7 up to the end, -1 standing for no upper bound. Positions 5 and 6 are
        // the accepted tokens.
        ASSERT_TRUE(murel_memory_seq_rm(murel_get_memory(ses->ctx), 0, 7, -1));
        const std::vector<float> next = decode(ses->ctx, {31}, 1, s.n_vocab, 7);
        // Only the new token was decoded, so it is compared with the reference's last row.
        expect_close(next, std::vector<double>(want_next.end() - s.n_vocab, want_next.end()), "after rollback");
    }
}

// Two sequences in one batch keep apart states; both continue in a second batch.
TEST_F(HybridDecode, TwoSequencesKeepTheirOwnStates) {
    hybrid_shape s;
    okto_writer::file f = hybrid_file(s);
    // The prompts have equal length but no token in common, so states that leaked from one
    // sequence to the other would change the logits.
    const std::vector<int32_t> a = {3, 17, 5, 29, 11}, b = {8, 1, 36, 14, 20};
    const std::vector<double> want_a = reference_logits(dir, s, f, a, 2), want_b = reference_logits(dir, s, f, b, 2);
    auto ses = open(f, 512, MUREL_FLASH_ATTN_TYPE_DISABLED, 0, 0, 2);  // 256 cells a sequence
    ASSERT_NE(ses->ctx, nullptr);
    std::vector<std::vector<float>> got(2);
    // Decodes the next n tokens of both sequences in one batch, first those of sequence 0 and then
    // those of sequence 1. Entry at = q * n + i, so at / n gives the sequence back when the logits
    // are sorted out below.
    auto step = [&](size_t first, size_t n) {
        murel_batch bt = murel_batch_init(int32_t(2 * n), 0, 1);
        for (size_t q = 0; q < 2; ++q) {
            for (size_t i = 0; i < n; ++i) {
                const size_t at = q * n + i;
                bt.token[at] = (q == 0 ? a : b)[first + i];
                bt.pos[at] = murel_pos(first + i);
                bt.n_seq_id[at] = 1;
                bt.seq_id[at][0] = murel_seq_id(q);
                bt.logits[at] = 1;
            }
        }
        bt.n_tokens = int32_t(2 * n);
        ASSERT_EQ(murel_decode(ses->ctx, bt), 0);
        murel_batch_free(bt);
        for (size_t at = 0; at < 2 * n; ++at) {
            const float* l = murel_get_logits_ith(ses->ctx, int32_t(at));
            ASSERT_NE(l, nullptr);
            got[at / n].insert(got[at / n].end(), l, l + s.n_vocab);
        }
    };
    // Positions 0 to 2, then 3 and 4. The second batch has another size and starts from the states
    // the first one left.
    step(0, 3);
    step(3, 2);
    expect_close(got[0], want_a, "sequence 0");
    expect_close(got[1], want_b, "sequence 1");
}

// A sequence's states are updated where they lie when it alone reads its own
// slot, and gathered from a source slot otherwise (here: a copy of another
// sequence's states). Both give the same logits bit for bit: one sequence
// token by token against the same tokens, the first four decoded on sequence
// 0 and copied to sequence 1, which decodes the rest from a slot of its own
// (gathered once, then in place again). The same with rollback slots, whose
// pending inputs and column history are read in place too.
TEST_F(HybridDecode, StatesInPlaceMatchGatheredStatesBitForBit) {
    // One architecture with a loop and one without, each with and without rollback slots.
    for (const char* arch : {"qwen35", "qwen3next"}) {
      for (const uint32_t n_rs_seq : {0u, 2u}) {
        SCOPED_TRACE(std::string(arch) + ", rollback slots " + std::to_string(n_rs_seq));
        hybrid_shape s;
        s.arch = arch;
        if (s.arch != "qwen35") s.n_layer = 4;
        okto_writer::file f = hybrid_file(s);
        // Decodes one token and returns its logits, or an empty vector if there are none, which
        // the comparison below treats as a failure.
        auto step = [&](murel_context* c, int32_t token, murel_pos pos, murel_seq_id seq) {
            murel_batch b = murel_batch_init(1, 0, 1);
            b.token[0] = token;
            b.pos[0] = pos;
            b.n_seq_id[0] = 1;
            b.seq_id[0][0] = seq;
            b.logits[0] = 1;
            b.n_tokens = 1;
            EXPECT_EQ(murel_decode(c, b), 0);
            murel_batch_free(b);
            const float* l = murel_get_logits_ith(c, 0);
            return l ? std::vector<float>(l, l + s.n_vocab) : std::vector<float>();
        };
        std::vector<std::vector<float>> in_place, copied;
        {
            // Both sessions are opened with two sequences, although this one uses only the first,
            // so that they differ in nothing but the copy.
            auto ses = open(f, 512, MUREL_FLASH_ATTN_TYPE_DISABLED, 0, n_rs_seq, 2);
            ASSERT_NE(ses->ctx, nullptr);
            for (size_t i = 0; i < PROMPT.size(); ++i) in_place.push_back(step(ses->ctx, PROMPT[i], murel_pos(i), 0));
        }
        {
            auto ses = open(f, 512, MUREL_FLASH_ATTN_TYPE_DISABLED, 0, n_rs_seq, 2);
            ASSERT_NE(ses->ctx, nullptr);
            for (size_t i = 0; i < 4; ++i) copied.push_back(step(ses->ctx, PROMPT[i], murel_pos(i), 0));
            // The bounds -1 and -1 copy the whole sequence. It has to happen after the fourth
            // token and before sequence 1 decodes anything.
            murel_get_memory(ses->ctx)->seq_cp(0, 1, -1, -1);
            ses->ctx->memory_update(false);  // the attention rows move between the sequences' streams
            // Sequence 1 takes over at position 4, where the copied states end.
            for (size_t i = 4; i < PROMPT.size(); ++i) copied.push_back(step(ses->ctx, PROMPT[i], murel_pos(i), 1));
        }
        ASSERT_EQ(copied.size(), in_place.size());
        for (size_t i = 0; i < in_place.size(); ++i) {
            ASSERT_FALSE(in_place[i].empty());
            // Compares bytes, so even a difference in the last bit counts, which a tolerance would
            // hide.
            EXPECT_EQ(memcmp(in_place[i].data(), copied[i].data(), sizeof(float) * s.n_vocab), 0) << "token " << i;
        }
      }
    }
}

// A prompt in one batch, then tokens one at a time, give the same logits
// bytes at every thread count, whatever the CPU run takes side by side
// (the projections of one input, with the quantised weights converting it once).
TEST_F(HybridDecode, LogitsAreBitIdenticalAcrossThreadCounts) {
    for (const char* arch : {"qwen35", "qwen3next"}) {
        for (const ovra_type type : {OVRA_TYPE_F32, OVRA_TYPE_Q8_0, OVRA_TYPE_Q4_0}) {
            SCOPED_TRACE(std::string(arch) + ", " + ovra_type_name(type));
            hybrid_shape s;
            s.arch = arch;
            if (s.arch != "qwen35") s.n_layer = 4;
            // Applies the type to the file's matrices. Quantised weights take the path where the
            // input is converted first.
            s.matrix_type = type;
            okto_writer::file f = hybrid_file(s);
            const std::vector<int32_t> more = {7, 31, 4, 19};
            std::vector<float> expect;
            // The single-threaded run comes first and sets the bytes that the other counts have to
            // reproduce. The model file is built once outside this loop, so the weights are the
            // same for every count.
            for (const int32_t n_threads : {1, 3, 8, 15}) {
                auto ses = open(f, 512, MUREL_FLASH_ATTN_TYPE_DISABLED, 0, 0, 1, n_threads);
                ASSERT_NE(ses->ctx, nullptr);
                std::vector<float> got = decode(ses->ctx, PROMPT, PROMPT.size(), s.n_vocab);
                // The four further tokens continue at position 8, one per decode, so both a wide
                // batch and single-token steps are covered.
                const std::vector<float> steps = decode(ses->ctx, more, 1, s.n_vocab, murel_pos(PROMPT.size()));
                got.insert(got.end(), steps.begin(), steps.end());
                // Twelve rows in all. Checked before the comparison, which takes its length from
                // got and would otherwise read past a shorter buffer.
                ASSERT_EQ(got.size(), (PROMPT.size() + more.size()) * s.n_vocab);
                if (expect.empty()) {
                    expect = got;
                    continue;
                }
                EXPECT_EQ(memcmp(got.data(), expect.data(), sizeof(float) * got.size()), 0) << n_threads << " threads";
            }
        }
    }
}

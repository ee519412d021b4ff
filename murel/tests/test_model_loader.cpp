// Model loader: opening files, split files and extra shards, the weight
// index and its refusals, typed getters with overrides, the metadata dump
// and the summary lines.
#include "loader_test_util.h"
#include "murel-model-loader.h"

#include "host-process.h"  // the Windows headers on Windows

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

// Returns the message of the std::exception that fn throws, or an empty string when nothing is
// thrown. A check against a non-empty message therefore also fails when the call unexpectedly
// succeeds.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// googletest builds a new fixture object for each test, so files saved by one test are not in the
// scratch folder object of another. Within a test the folder is shared, which is why the cases of
// one test use different file names.
struct Loader : ::testing::Test {
    scratch_dir dir{"loader"};

    // A failed write is recorded but does not stop the test; the path is returned either way, so
    // the open that follows may report a second failure.
    std::string save(const std::string& name, const okto_writer::file& f) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(f.save(path));
        return path;
    }

    // Overrides travel as a bare pointer with no count, so callers end their array with a zeroed
    // entry. The loader does its reading and checking in the constructor, which means a refusal
    // surfaces here as an exception and no object comes back.
    std::unique_ptr<murel_model_loader> open(const std::string& path, const std::vector<std::string>& splits = {},
                                             const murel_metadata_override* overrides = nullptr,
                                             int32_t load_mode = MUREL_LOAD_MODE_MMAP) {
        return std::unique_ptr<murel_model_loader>(
            new murel_model_loader(path, splits, load_mode, false, false, false, overrides, nullptr));
    }

    // The loader made here is a temporary, destroyed before error_of returns. An empty result
    // means that the file loaded.
    std::string open_error(const std::string& path, const std::vector<std::string>& splits = {}) {
        return error_of([&] { open(path, splits); });
    }
};

// Two keys and three F32 tensors with 12, 16 and 16 elements. Tests below count on these numbers,
// on the order of the entries and on the last tensor ending the file, so a change here moves their
// expected values.
okto_writer::file small_model() {
    okto_writer::file f;
    f.set("general.architecture", "qwen3");
    f.set("qwen3.block_count", uint32_t(2));
    f.tensor("token_embd.weight", OVRA_TYPE_F32, {4, 3});
    f.tensor("blk.0.attn_q.weight", OVRA_TYPE_F32, {4, 4});
    f.tensor("blk.1.attn_q.weight", OVRA_TYPE_F32, {4, 4});
    return f;
}

murel_metadata_override override_int(const char* key, int64_t v) {
    // Value initialisation zeroes the whole entry before the fields are set, so no byte of it is
    // left undefined. snprintf cuts a long key to the buffer and still terminates it.
    murel_metadata_override o{};
    o.kind = MUREL_KV_OVERRIDE_TYPE_INT;
    snprintf(o.key, sizeof(o.key), "%s", key);
    o.val_i64 = v;
    return o;
}

murel_metadata_override override_str(const char* key, const char* v) {
    murel_metadata_override o{};
    o.kind = MUREL_KV_OVERRIDE_TYPE_STR;
    snprintf(o.key, sizeof(o.key), "%s", key);
    snprintf(o.val_str, sizeof(o.val_str), "%s", v);
    return o;
}

TEST_F(Loader, SingleFile) {
    // The capture has to exist before the open, because the lines checked below are logged while
    // the constructor runs.
    murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
    const std::string path = save("m.okto", small_model());
    auto ml = open(path);
    EXPECT_EQ(ml->get_arch_id(), llm_arch_from_string("qwen3"));
    EXPECT_EQ(ml->get_arch_text(), "qwen3");
    EXPECT_EQ(ml->n_tensors, 3);
    EXPECT_EQ(ml->n_kv_pairs, 2);
    EXPECT_EQ(ml->files.size(), 1u);
    // token_embd has 4 * 3 = 12 elements and the two attn_q tensors 4 * 4 = 16 each, 44 in all; at
    // 4 bytes per F32 the next check expects 176 bytes.
    EXPECT_EQ(ml->n_elements, 12u + 16 + 16);
    EXPECT_EQ(ml->n_bytes, 4u * (12 + 16 + 16));
    EXPECT_TRUE(ml->mapping_enabled);
    EXPECT_FALSE(ml->direct_io_enabled);
    // The model has no general.file_type key, so the type is derived from the tensors and the name
    // carries the "(guessed)" prefix.
    EXPECT_EQ(ml->file_type_name(), "(guessed) all F32");
    EXPECT_FALSE(logs.contains("additional"));
    EXPECT_FALSE(logs.contains("OKTO split"));
    EXPECT_TRUE(logs.contains("loaded meta data with 2 key-value pairs and 3 tensors from " + path +
                              " (version OKTO V3 (latest))"));
    EXPECT_TRUE(logs.contains("- type  f32:    3 tensors"));
    // Per-tensor lines appear only when tracing is switched on through the environment;
    // TraceAndFileType checks the other side.
    EXPECT_EQ(logs.count("- tensor split"), 0u);

    uint32_t n_layer = 0;
    // The enum form builds the key from the architecture, so LLM_KV_BLOCK_COUNT reads
    // "qwen3.block_count" here.
    EXPECT_TRUE(ml->get_key_u32(LLM_KV_BLOCK_COUNT, n_layer));
    EXPECT_EQ(n_layer, 2u);

    // Index order: names without a layer first, then by layer number.
    std::vector<std::string> order;
    for (const auto& e : ml->weight_index) order.push_back(e.first);
    EXPECT_EQ(order, (std::vector<std::string>{"token_embd.weight", "blk.0.attn_q.weight", "blk.1.attn_q.weight"}));
    const murel_weight_ref* w = ml->get_weight("blk.0.attn_q.weight");
    ASSERT_NE(w, nullptr);
    // Rebuilt only to ask where the data section begins. That holds because small_model() gives
    // the same content on each call, so the offset equals that of the saved file.
    okto_writer::file f = small_model();
    EXPECT_EQ(w->data_offset, f.data_offset() + 64);  // after token_embd's 48 bytes padded to 32
    EXPECT_EQ(ml->get_weight("missing"), nullptr);
}

// Each pair is picked so that plain text order or a missing layer rule would give another answer,
// or to pin the fallback to text order.
TEST(LoaderOrder, LayerAwareNames) {
    layer_aware_name_less less;
    // As text "output" sorts after "blk"; it comes first only because it has no layer number.
    EXPECT_TRUE(less("output.weight", "blk.0.x"));
    // Layers compare as numbers, 9 before 10. As text "blk.10" would sort before "blk.9", and the
    // suffixes z and a show that the layer is compared ahead of the rest of the name.
    EXPECT_TRUE(less("blk.9.z", "blk.10.a"));
    EXPECT_FALSE(less("blk.10.a", "blk.9.z"));
    EXPECT_TRUE(less("blk.2.a", "blk.2.b"));
    // "blkx.0" does not count as a layer name, so both sides are without a layer and text order
    // decides.
    EXPECT_TRUE(less("a", "blkx.0"));
    EXPECT_TRUE(less("blk.x", "blk.0.a"));  // no number: no layer
}

TEST_F(Loader, TraceAndFileType) {
    okto_writer::file f;
    f.set("general.architecture", "qwen3");
    f.tensor("a.weight", OVRA_TYPE_Q4_K, {256, 2});
    f.tensor("b.weight", OVRA_TYPE_Q4_K, {256, 1});
    f.tensor("c.weight", OVRA_TYPE_F32, {4});
    const std::string path = save("q.okto", f);
    {
        // The variable must be set before the loader is constructed and is removed right after, so
        // that later opens in this process do not print the trace lines.
        setenv("MUREL_TRACE", "1", 1);
        murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
        auto ml = open(path);
        unsetenv("MUREL_TRACE");
        // Q4_K is the type of two of the three tensors and gives 15; bit 1024 marks the value as
        // guessed, so the field holds 1039.
        EXPECT_EQ(ml->file_type, 15u | 1024u);
        EXPECT_EQ(ml->file_type_name(), "(guessed) Q4_K - Medium");
        EXPECT_EQ(logs.count("- tensor split"), 3u);
    }
    // A stated file type wins over the guess: the tensors are still Q4_K, yet the name is that of
    // 7 and has no "(guessed)" prefix.
    f.set("general.file_type", uint32_t(7));
    const std::string stated = save("q8.okto", f);
    EXPECT_EQ(open(stated)->file_type_name(), "Q8_0");

    okto_writer::file mx;
    mx.set("general.architecture", "qwen3");
    mx.tensor("a.weight", OVRA_TYPE_MXFP4, {32, 2});
    murel_log_capture warn(OVRA_LOG_LEVEL_WARN);
    // A tensor type with no matching file type leaves the low bits at 0, so only the guessed bit
    // remains. The load goes on with a warning instead of failing.
    EXPECT_EQ(open(save("mx.okto", mx))->file_type, 1024u);
    EXPECT_TRUE(warn.contains("unknown type mxfp4"));
}

TEST(LoaderNames, FileTypesAndVersions) {
    EXPECT_EQ(murel_file_type_name(15), "Q4_K - Medium");
    // 1039 is 1024 + 15: the guessed bit is taken off before the lookup and comes back as the
    // prefix.
    EXPECT_EQ(murel_file_type_name(1039), "(guessed) Q4_K - Medium");
    EXPECT_EQ(murel_file_type_name(5), "unknown, may not work");
    // The prefix is added even when the remaining number, 34, has no name.
    EXPECT_EQ(murel_file_type_name(1024 | 34), "(guessed) unknown, may not work");
    EXPECT_EQ(murel_file_type_name(42), "F8_E4M3");
    EXPECT_STREQ(murel_file_version_name(1), "OKTO V1 (support until nov 2023)");
    EXPECT_STREQ(murel_file_version_name(2), "OKTO V2");
    EXPECT_STREQ(murel_file_version_name(7), "unknown");
}

TEST_F(Loader, PrintInfoSizes) {
    const std::string path = save("m.okto", small_model());
    auto ml = open(path);
    // print_info computes its size line from n_bytes and n_elements when called, so the test can
    // overwrite these fields rather than write files of several GiB. The first row is one byte
    // below 2^30: the unit is chosen before rounding, so it stays in MiB and prints as 1024.00. In
    // the third row, 3 GiB * 8 bits / 6 Gi elements gives 4.00 bits per weight.
    struct { uint64_t bytes, elements; const char* line; } cases[] = {
        {1073741823ull, 1073741823ull, "file size   = 1024.00 MiB (8.00 BPW) \n"},
        {1073741824ull, 1073741824ull, "file size   = 1.00 GiB (8.00 BPW) \n"},
        {3ull << 30, 6ull << 30, "file size   = 3.00 GiB (4.00 BPW) \n"},
    };
    for (const auto& c : cases) {
        ml->n_bytes = c.bytes;
        ml->n_elements = c.elements;
        // A new capture for each case keeps the line count at three; one shared by the loop would
        // pile up the lines of earlier cases.
        murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
        ml->print_info();
        // ASSERT rather than EXPECT, since the checks below index the lines and would read past
        // the end if fewer were logged.
        ASSERT_EQ(logs.lines.size(), 3u);
        EXPECT_EQ(logs.lines[0], "print_info: file format = OKTO V3 (latest)\n");
        EXPECT_EQ(logs.lines[1], "print_info: file type   = (guessed) all F32\n");
        EXPECT_EQ(logs.lines[2], std::string("print_info: ") + c.line);
    }
}

TEST_F(Loader, MetadataDump) {
    okto_writer::file f = small_model();
    // The two lengths sit on both sides of the limit: 40 characters print whole, while 41 are cut
    // to the first 37 plus "...", which makes 40 again.
    f.set("v40", std::string(40, 'a'));
    f.set("v41", std::string(41, 'b'));
    f.set("nl", "x\ny");
    f.set_arr("arr", std::vector<uint32_t>{1, 2, 3});
    murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
    // The loader is dropped at once; the dump is written during construction, so the captured
    // lines are all this test needs.
    open(save("m.okto", f));
    EXPECT_TRUE(logs.contains("Dumping metadata keys/values. Note: KV overrides do not apply in this output."));
    EXPECT_TRUE(logs.contains("= " + std::string(40, 'a') + "\n"));
    EXPECT_TRUE(logs.contains("= " + std::string(37, 'b') + "...\n"));
    // A newline inside a value is printed as a backslash and an n, which keeps each key on one log
    // line.
    EXPECT_TRUE(logs.contains("= x\\ny\n"));
    // The index is the position in the file: small_model() sets keys 0 and 1, then v40, v41 and nl
    // take 2 to 4, so arr is number 5.
    EXPECT_TRUE(logs.contains(murel_format(": - kv %3d: %42s %-16s = %s\n", 5, "arr", "arr[u32,3]", "[1, 2, 3]")));
    EXPECT_TRUE(logs.contains(murel_format(": - kv %3d: %42s %-16s = %s\n", 1, "qwen3.block_count", "u32", "2")));
}

// ---- getters ----

okto_writer::file typed_model() {
    // Holds keys of several types for the getter tests. Some arrays exist to be refused: a.long
    // has 600 entries against a limit of 512, and a.u32x29 has 29 against a limit of 4.
    okto_writer::file f;
    f.set("general.architecture", "qwen3");
    f.set("k.u16", uint16_t(7)).set("k.i32", int32_t(-5)).set("k.u32", uint32_t(9)).set("k.f32", 1.5f);
    f.set("k.bool", true).set("k.str", "hello");
    f.set("qwen3.block_count", uint32_t(3));
    f.set("qwen3.rope.freq_base", 10000.0f);
    f.set_arr("a.u32", std::vector<uint32_t>{1, 2, 3});
    f.set_arr("a.i32", std::vector<int32_t>{-1, 2});
    f.set_arr("a.bool", std::vector<bool>{true, false, true});
    f.set_arr("a.f32", std::vector<float>{0.5f, 1.5f});
    f.set_arr("a.u64", std::vector<uint64_t>{10, 20});
    f.set_arr("a.u8", std::vector<uint8_t>{1, 2});
    f.set_arr("a.str", std::vector<std::string>{"x", "y"});
    f.set_arr("a.long", std::vector<uint32_t>(600, 1));
    f.set_arr("a.u32x29", std::vector<uint32_t>(29, 4));
    f.tensor("token_embd.weight", OVRA_TYPE_F32, {4});
    return f;
}

TEST_F(Loader, ScalarGetters) {
    auto ml = open(save("t.okto", typed_model()));
    uint16_t u16 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    float f32 = 0;
    bool b = false;
    std::string s;
    EXPECT_TRUE(ml->get_key_u16_by_name("k.u16", u16));
    EXPECT_TRUE(ml->get_key_i32_by_name("k.i32", i32));
    EXPECT_TRUE(ml->get_key_u32_by_name("k.u32", u32));
    EXPECT_TRUE(ml->get_key_f32_by_name("k.f32", f32));
    EXPECT_TRUE(ml->get_key_bool_by_name("k.bool", b));
    EXPECT_TRUE(ml->get_key_str_by_name("k.str", s));
    EXPECT_EQ(u16, 7);
    EXPECT_EQ(i32, -5);
    EXPECT_EQ(u32, 9u);
    EXPECT_EQ(f32, 1.5f);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, "hello");
    EXPECT_TRUE(ml->get_key_f32(LLM_KV_ROPE_FREQ_BASE, f32));
    EXPECT_EQ(f32, 10000.0f);

    // 77 is a marker: an optional key that is missing returns false and must leave the target
    // untouched, so a default set by the caller survives.
    u32 = 77;
    EXPECT_FALSE(ml->get_key_u32_by_name("k.missing", u32, false));
    EXPECT_EQ(u32, 77u);
    // Without the last argument the key is required, and its absence throws.
    EXPECT_EQ(error_of([&] { ml->get_key_u32_by_name("k.missing", u32); }), "key not found in model: k.missing");
    // Passing false excuses a missing key, not one of the wrong type. Types must match exactly:
    // i32 is not read as u32, and below u32 is not converted to f32.
    EXPECT_EQ(error_of([&] { ml->get_key_u32_by_name("k.i32", u32, false); }),
              "key k.i32 has wrong type i32 but expected type u32");
    EXPECT_EQ(error_of([&] { ml->get_key_f32_by_name("k.u32", f32); }),
              "key k.u32 has wrong type u32 but expected type f32");
    EXPECT_EQ(error_of([&] { ml->get_key_str_by_name("a.str", s); }),
              "key a.str has wrong type arr but expected type str");
    // Unlike the optional getter above, this one does write on a missing key: the target becomes
    // 0xFFFFFFFF, so the old value does not survive.
    EXPECT_FALSE(ml->get_key_u32_or_none(LLM_KV_EXPERT_COUNT, u32));
    EXPECT_EQ(u32, 0xFFFFFFFFu);
    EXPECT_TRUE(ml->get_key_u32_or_none(LLM_KV_BLOCK_COUNT, u32));
    EXPECT_EQ(u32, 3u);
}

TEST_F(Loader, Overrides) {
    const std::string path = save("t.okto", typed_model());
    // The entries cover a match, a change of architecture, a type mismatch (an int for a float
    // key) and a repeated key. The last, zeroed one ends the list.
    murel_metadata_override ovr[5] = {override_int("k.u32", 1234), override_str("general.architecture", "gemma3"),
                                      override_int("qwen3.rope.freq_base", 3), override_int("k.u32", 99), {}};
    murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
    auto ml = open(path, {}, ovr);
    EXPECT_EQ(ml->get_arch_id(), llm_arch_from_string("gemma3"));  // the override binds the key formatter
    // The type name is padded to five characters, hence the two spaces before "str".
    EXPECT_TRUE(logs.contains("validate_override: Using metadata override (  str) 'general.architecture' = "));
    uint32_t u32 = 0;
    // Overrides are looked up when a key is read, not once at load. Clearing the captured lines
    // ties the next checks to this one getter call.
    logs.lines.clear();
    EXPECT_TRUE(ml->get_key_u32_by_name("k.u32", u32));
    EXPECT_EQ(u32, 1234u);  // the first entry of a repeated key stands
    EXPECT_TRUE(logs.contains("validate_override: Using metadata override (  int) 'k.u32' = "));
    EXPECT_TRUE(logs.contains("1234\n"));
    float f32 = 0;
    logs.lines.clear();
    EXPECT_TRUE(ml->get_key_f32_by_name("qwen3.rope.freq_base", f32));
    // An override of the wrong type is passed over with a warning and the file's own value is
    // returned; the int 3 is not converted to a float.
    EXPECT_EQ(f32, 10000.0f);
    EXPECT_TRUE(logs.contains("validate_override: Warning: Bad metadata override type for key "
                              "'qwen3.rope.freq_base', expected float but got int"));
    // An override of a key the file lacks still applies.
    murel_metadata_override extra[2] = {override_int("k.absent", 5), {}};
    auto ml2 = open(path, {}, extra);
    int32_t i32 = 0;
    EXPECT_TRUE(ml2->get_key_i32_by_name("k.absent", i32));
    EXPECT_EQ(i32, 5);
}

// Epsilon keys hold a finite value >= 0, from the file or from an override;
// a refused value leaves the target as it was.
TEST_F(Loader, EpsilonKeys) {
    okto_writer::file f = small_model();
    // Four keys, four cases: zero is the lowest accepted value, then a negative and a NaN from the
    // file, and an infinity that comes in through the override list. Loading itself succeeds with
    // all of them, as the check runs when a key is read.
    f.set("qwen3.attention.layer_norm_epsilon", 0.0f);
    f.set("qwen3.attention.layer_norm_rms_epsilon", -1e-6f);
    f.set("qwen3.hyper_connection.epsilon", std::numeric_limits<float>::quiet_NaN());
    murel_metadata_override nan_override{};
    nan_override.kind = MUREL_KV_OVERRIDE_TYPE_FLOAT;
    snprintf(nan_override.key, sizeof(nan_override.key), "%s", "qwen3.ssm.norm_epsilon");
    // Float overrides travel in the double field; infinity stays infinite when narrowed to float,
    // so the finite check still sees it.
    nan_override.val_f64 = std::numeric_limits<double>::infinity();
    murel_metadata_override ovr[2] = {nan_override, {}};
    murel_log_capture quiet(OVRA_LOG_LEVEL_ERROR);
    auto ml = open(save("eps.okto", f), {}, ovr);
    float eps = 5.0f;
    EXPECT_TRUE(ml->get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, eps));
    EXPECT_EQ(eps, 0.0f);
    // Set back to 5 because the accepted zero overwrote it. From here on no call may change it,
    // which the last line of the test confirms.
    eps = 5.0f;
    EXPECT_FALSE(ml->get_key_f32(LLM_KV_ATTENTION_GROUP_NORM_EPSILON, eps, false));
    EXPECT_EQ(eps, 5.0f);
    // Passing false does not help here: the key is present, and a bad value throws whether or not
    // the key is required.
    EXPECT_EQ(error_of([&] { ml->get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, eps, false); }),
              "key qwen3.attention.layer_norm_rms_epsilon has invalid value -1e-06; an epsilon must be finite and "
              "not negative");
    // Only the start of the message is compared; find returns npos when the text is absent, so
    // "not equal to npos" means that it was found.
    EXPECT_NE(error_of([&] { ml->get_key_f32(LLM_KV_HYPER_CONNECTION_EPSILON, eps); })
                  .find("key qwen3.hyper_connection.epsilon has invalid value nan"),
              std::string::npos);
    EXPECT_NE(error_of([&] { ml->get_key_f32(LLM_KV_SSM_NORM_EPSILON, eps, false); })
                  .find("key qwen3.ssm.norm_epsilon has invalid value inf"),
              std::string::npos);
    EXPECT_EQ(eps, 5.0f);
}

TEST_F(Loader, ArrayGetters) {
    auto ml = open(save("t.okto", typed_model()));
    std::vector<uint32_t> vu;
    std::vector<int32_t> vi;
    std::vector<uint64_t> v64;
    std::vector<std::string> vs;
    EXPECT_TRUE(ml->get_arr_u32_by_name("a.u32", vu));
    EXPECT_EQ(vu, (std::vector<uint32_t>{1, 2, 3}));
    // The i32 array is accepted by the u32 getter and its bits are kept, so -1 arrives as
    // 0xFFFFFFFF. The vector is replaced, not appended to: it shrinks from three entries to two.
    EXPECT_TRUE(ml->get_arr_u32_by_name("a.i32", vu));
    EXPECT_EQ(vu, (std::vector<uint32_t>{0xFFFFFFFFu, 2}));
    EXPECT_TRUE(ml->get_arr_by_name("a.i32", vi));
    EXPECT_EQ(vi, (std::vector<int32_t>{-1, 2}));
    EXPECT_TRUE(ml->get_arr_str_by_name("a.str", vs));
    EXPECT_EQ(vs, (std::vector<std::string>{"x", "y"}));
    EXPECT_FALSE(ml->get_arr_u32_by_name("k.u32", vu, false));  // a scalar is no array
    EXPECT_EQ(error_of([&] { ml->get_arr_u32_by_name("k.missing", vu); }), "array key not found in model: k.missing");

    std::array<uint32_t, 512> a512;
    // Filled with 7 so that slots the getter does not write can be told from slots set to zero.
    a512.fill(7);
    // This getter accepts bool elements and widens them to 1 and 0, while the vector getter
    // refuses the same key in the table below.
    EXPECT_TRUE(ml->get_arr_u32_512_by_name("a.bool", a512));
    EXPECT_EQ(a512[0], 1u);
    EXPECT_EQ(a512[1], 0u);
    EXPECT_EQ(a512[2], 1u);
    EXPECT_EQ(a512[3], 7u);  // the rest stays
    std::array<int32_t, 4> a4{};
    // The u32 elements are accepted by the i32 getter, so it is the length that is refused: 29
    // entries do not fit the four slots, and nothing is silently cut off.
    EXPECT_EQ(error_of([&] { ml->get_arr_i32_4_by_name("a.u32x29", a4); }),
              "array length 29 for key a.u32x29 exceeds max 4");
    std::array<float, 3> f3{};
    EXPECT_TRUE(ml->get_arr_f32_3_by_name("a.f32", f3));
    EXPECT_EQ(f3[1], 1.5f);
    std::array<uint64_t, 8> u8arr{};
    EXPECT_TRUE(ml->get_arr_u64_8_by_name("a.u64", u8arr));
    EXPECT_EQ(u8arr[1], 20u);

    // Refusals: which element types read as "wrong element type" and which as "not an array of".
    struct {
        // Each read is wrapped in a lambda so that it runs inside error_of in the loop below, not
        // while the table is built. They capture by reference, so the loader and the targets must
        // outlive the loop.
        std::function<void()> read;
        const char* message;
    } refusals[] = {
        {[&] { ml->get_arr_u32_512_by_name("a.f32", a512); }, "a.f32 has wrong array element type f32"},
        {[&] { ml->get_arr_u32_by_name("a.str", vu); }, "a.str has wrong array element type str"},
        {[&] { ml->get_arr_u32_by_name("a.u64", vu); }, "a.u64 has wrong array element type u64"},
        {[&] { ml->get_arr_u32_by_name("a.bool", vu); }, "a.bool is not a string/float32/uint32/int32/uint64 array"},
        {[&] { ml->get_arr_u32_by_name("a.u8", vu); }, "a.u8 is not a string/float32/uint32/int32/uint64 array"},
        {[&] { ml->get_arr_str_by_name("a.u32", vs); }, "a.u32 has wrong array element type u32"},
        {[&] { ml->get_arr_str_by_name("a.bool", vs); }, "a.bool is not a string/float32/uint32/int32/uint64 array"},
        {[&] { ml->get_arr_f32_3_by_name("a.bool", f3); }, "a.bool has wrong array element type bool"},
        {[&] { ml->get_arr_u64_8_by_name("a.bool", u8arr); }, "a.bool has wrong array element type bool"},
        {[&] { ml->get_arr_u64_8_by_name("a.u32", u8arr); }, "a.u32 has wrong array element type u32"},
        {[&] { ml->get_arr_u32_512_by_name("a.long", a512); }, "array length 600 for key a.long exceeds max 512"},
    };
    for (const auto& r : refusals) EXPECT_EQ(error_of(r.read), r.message);

    uint32_t n = 0;
    // general.type is not in the file: optional gives false, required throws. A key that exists
    // but is a scalar throws as well, since it has no length.
    EXPECT_FALSE(ml->get_arr_n(LLM_KV_GENERAL_TYPE, n, false));
    EXPECT_EQ(error_of([&] { ml->get_arr_n(LLM_KV_GENERAL_TYPE, n); }), "key not found in model: general.type");
    EXPECT_EQ(error_of([&] { ml->get_arr_n(LLM_KV_BLOCK_COUNT, n); }),
              "key qwen3.block_count has wrong type u32 but expected type arr");
}

TEST_F(Loader, KeyOrArrayGetters) {
    okto_writer::file f = typed_model();
    // One key is an array of 29 values and the other a scalar, the two forms these getters take.
    f.set_arr("qwen3.attention.head_count", std::vector<uint32_t>(29, 8));
    f.set("qwen3.feed_forward_length", uint32_t(64));
    const std::string path = save("t.okto", f);
    auto ml = open(path);
    std::array<uint32_t, 512> arr{};
    // A scalar is repeated over the first n slots: with n = 30 the indices 0 to 29 get 64, and
    // index 30 keeps its zero.
    EXPECT_TRUE(ml->get_key_or_arr_u32(LLM_KV_FEED_FORWARD_LENGTH, arr, 30));
    EXPECT_EQ(arr[29], 64u);
    EXPECT_EQ(arr[30], 0u);
    // An array is copied entry by entry, and its length must equal n: 29 passes here, while asking
    // for 30 below is refused instead of leaving the last slot unset.
    EXPECT_TRUE(ml->get_key_or_arr_u32_by_name("a.u32x29", arr, 29));
    EXPECT_EQ(arr[28], 4u);
    EXPECT_EQ(error_of([&] { ml->get_key_or_arr_u32(LLM_KV_ATTENTION_HEAD_COUNT, arr, 30); }),
              "key qwen3.attention.head_count has wrong array length; expected 30, got 29");
    // n is checked against the capacity of the target, so a scalar cannot be spread past the 512
    // slots.
    EXPECT_EQ(error_of([&] { ml->get_key_or_arr_u32(LLM_KV_FEED_FORWARD_LENGTH, arr, 600); }),
              "n > N_MAX: 600 > 512 for key qwen3.feed_forward_length");
    EXPECT_FALSE(ml->get_key_or_arr_u32(LLM_KV_EXPERT_COUNT, arr, 3, false));
    EXPECT_EQ(error_of([&] { ml->get_key_or_arr_u32(LLM_KV_EXPERT_COUNT, arr, 3); }),
              "key not found in model: qwen3.expert_count");
    // A value that is not an array falls back to the scalar read, which explains why the message
    // speaks of a u32 and not of an array.
    EXPECT_EQ(error_of([&] { ml->get_key_or_arr_u32_by_name("k.f32", arr, 3); }),
              "key k.f32 has wrong type f32 but expected type u32");
    std::array<int32_t, 4> sections{};
    EXPECT_TRUE(ml->get_key_or_arr_i32_4_by_name("k.i32", sections, 4));
    EXPECT_EQ(sections[3], -5);
    std::array<float, 512> fl{};
    EXPECT_TRUE(ml->get_key_or_arr_f32_by_name("k.f32", fl, 2));
    EXPECT_EQ(fl[1], 1.5f);
    EXPECT_EQ(fl[2], 0.0f);
    // The scalar form goes through the overrides.
    murel_metadata_override ovr[2] = {override_int("qwen3.feed_forward_length", 100), {}};
    auto ml2 = open(path, {}, ovr);
    EXPECT_TRUE(ml2->get_key_or_arr_u32(LLM_KV_FEED_FORWARD_LENGTH, arr, 2));
    // The array still holds values from the reads above, where index 1 was last set to 4, so 100
    // can only come from the override.
    EXPECT_EQ(arr[1], 100u);
}

// ---- refusals of the index ----

TEST_F(Loader, TruncatedFiles) {
    okto_writer::file f = small_model();
    std::vector<uint8_t> bytes = f.build();
    // The last tensor takes 4 * 4 * 4 = 64 bytes, already a multiple of 32, so no padding follows
    // it and the removed byte is tensor data.
    bytes.resize(bytes.size() - 1);  // the last tensor runs one byte past the end
    const std::string path = dir.file("cut.okto");
    ASSERT_TRUE(write_bytes(path, bytes));
    EXPECT_EQ(open_error(path),
              "tensor 'blk.1.attn_q.weight' data is not within the file bounds, model is corrupted or incomplete");

    // An offset far past the end, where offset plus size would wrap.
    okto_writer::file g;
    g.set("general.architecture", "qwen3");
    okto_writer::tensor_desc d;
    d.name = "w";
    d.n_dims = 1;
    d.ne = {8};
    d.type = OVRA_TYPE_F32;
    // This is 2^64 - 32. Adding the 32 bytes of data wraps to 0, so a check of offset plus size
    // against the file size would let it pass. The offset is also a multiple of 32, so alignment
    // alone does not rule it out.
    d.offset = UINT64_MAX - 31;
    d.data.assign(32, 0);
    g.tensor_raw(d);
    const std::string wrap = save("wrap.okto", g);
    const std::string err = open_error(wrap);
    // Two refusals are accepted, since the file may be turned down either while its metadata is
    // read or later by the bounds check of the index.
    EXPECT_TRUE(err == "tensor 'w' data is not within the file bounds, model is corrupted or incomplete" ||
                err.find("failed to load model from") != std::string::npos)
        << err;

    // An array that claims more elements than the file holds.
    okto_writer::file h = small_model();
    okto_writer::bytes huge;
    // Raw array layout: the element type, a count of 2^40, then a single value. At 4 bytes each
    // the claimed entries would need 4 TiB, so the count must be refused against the bytes at
    // hand.
    huge.u32(OKTO_TYPE_UINT32).u64(uint64_t(1) << 40).u32(1);
    h.set_raw("qwen3.attention.head_count", OKTO_TYPE_ARRAY, huge);
    const std::string hp = save("huge.okto", h);
    EXPECT_EQ(open_error(hp), "murel_model_loader: failed to load model from " + hp);

    EXPECT_EQ(open_error(dir.file("none.okto")),
              "murel_model_loader: failed to load model from " + dir.file("none.okto"));
}

// ---- splits ----

okto_writer::file split_file(int no, int count, int total, const std::vector<std::string>& names) {
    // no counts from 0, while the file names count from 1. Only the first split carries the
    // architecture. total is the tensor count of the whole set and is passed in, not computed, so
    // that a test can declare a wrong one.
    okto_writer::file f;
    if (no == 0) f.set("general.architecture", "qwen3");
    f.set("split.no", uint16_t(no)).set("split.count", uint16_t(count)).set("split.tensors.count", int32_t(total));
    for (const std::string& n : names) f.tensor(n, OVRA_TYPE_F32, {4});
    return f;
}

TEST_F(Loader, TwoAndThreeSplits) {
    murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
    // The later split is written first because the open on the next line already looks for it, by
    // a path generated from the name of the first.
    save("m-00002-of-00002.okto", split_file(1, 2, 3, {"blk.0.b.weight", "blk.1.a.weight"}));
    auto two = open(save("m-00001-of-00002.okto", split_file(0, 2, 3, {"token_embd.weight"})));
    EXPECT_EQ(two->files.size(), 2u);
    EXPECT_EQ(two->n_tensors, 3);
    // file_index is the position of the file in the set, counted from 0, so the second split is 1.
    EXPECT_EQ(two->get_weight("blk.1.a.weight")->file_index, 1);
    EXPECT_TRUE(logs.contains("additional 1 OKTOs metadata loaded."));

    save("t-00002-of-00003.okto", split_file(1, 3, 4, {"blk.0.a.weight"}));
    save("t-00003-of-00003.okto", split_file(2, 3, 4, {"blk.1.a.weight", "output.weight"}));
    const std::string first = save("t-00001-of-00003.okto", split_file(0, 3, 4, {"token_embd.weight"}));
    auto three = open(first);
    EXPECT_EQ(three->files.size(), 3u);
    EXPECT_EQ(three->n_tensors, 4);
    EXPECT_EQ(three->get_weight("output.weight")->file_index, 2);

    // The third file says split.no = 2, and loading has to start at 0 even though the whole set
    // lies in the folder.
    EXPECT_EQ(open_error(dir.file("t-00003-of-00003.okto")),
              "illegal split file idx: 2 (file: " + dir.file("t-00003-of-00003.okto") +
                  "), model must be loaded with the first split");
}

TEST_F(Loader, SplitRefusals) {
    // A missing split.
    const std::string lone = save("a-00001-of-00002.okto", split_file(0, 2, 2, {"x.weight"}));
    EXPECT_EQ(open_error(lone), "murel_model_loader: failed to load OKTO split from " + dir.file("a-00002-of-00002.okto"));

    // A split that names another number, or lacks its number.
    save("b-00002-of-00002.okto", split_file(0, 2, 2, {"y.weight"}));
    // Both files claim split 0. The name says second of two, but the number stored inside decides,
    // and 1 was expected at that place.
    const std::string b = save("b-00001-of-00002.okto", split_file(0, 2, 2, {"x.weight"}));
    EXPECT_EQ(open_error(b),
              "invalid split file idx: 0 (file: " + dir.file("b-00002-of-00002.okto") + "), expected 1");
    okto_writer::file nokey;
    nokey.tensor("y.weight", OVRA_TYPE_F32, {4});
    save("c-00002-of-00002.okto", nokey);
    const std::string c = save("c-00001-of-00002.okto", split_file(0, 2, 2, {"x.weight"}));
    EXPECT_EQ(open_error(c), "missing key split.no in OKTO split " + dir.file("c-00002-of-00002.okto"));

    // A split of a set with another count.
    save("f-00002-of-00002.okto", split_file(1, 3, 2, {"y.weight"}));
    const std::string f3 = save("f-00001-of-00002.okto", split_file(0, 2, 2, {"x.weight"}));
    EXPECT_EQ(open_error(f3),
              "invalid split count 3 in OKTO split " + dir.file("f-00002-of-00002.okto") + ", expected 2");

    // The same tensor in two splits.
    save("d-00002-of-00002.okto", split_file(1, 2, 2, {"x.weight"}));
    const std::string d = save("d-00001-of-00002.okto", split_file(0, 2, 2, {"x.weight"}));
    EXPECT_EQ(open_error(d), "invalid model: tensor 'x.weight' is duplicated");

    // A declared count that does not match.
    save("e-00002-of-00002.okto", split_file(1, 2, 5, {"y.weight"}));
    const std::string e = save("e-00001-of-00002.okto", split_file(0, 2, 5, {"x.weight"}));
    // The declared total is 5, while the two splits bring one tensor each.
    EXPECT_EQ(open_error(e), "corrupted model: 5 tensors expected but 2 found");

    // A split count of another type.
    okto_writer::file g;
    g.set("split.count", uint32_t(2)).tensor("x.weight", OVRA_TYPE_F32, {4});
    EXPECT_EQ(open_error(save("g.okto", g)), "key split.count has wrong type u32 but expected type u16");

    // A caller list of the wrong length for a first split with another name.
    const std::string odd = save("odd.okto", split_file(0, 2, 2, {"x.weight"}));
    // The list counts the first file too, so one entry is too few for a split count of 2. Without
    // a list the other paths are derived from the name, and "odd.okto" has no split suffix to
    // derive them from.
    EXPECT_EQ(open_error(odd, {odd}), "invalid split count, given: 1 splits, but expected 2");
    EXPECT_EQ(open_error(odd), "invalid split file name: " + odd);
}

TEST_F(Loader, CallerPathsAndExtraShards) {
    murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
    // The caller names the second split in another folder: it replaces the generated path.
    scratch_dir other("loader-other");
    const std::string moved = other.file("s-00002-of-00002.okto");
    ASSERT_TRUE(split_file(1, 2, 2, {"y.weight"}).save(moved));
    const std::string first = save("s-00001-of-00002.okto", split_file(0, 2, 2, {"x.weight"}));
    // A list of one path is enough here because it is matched by file name:
    // "s-00002-of-00002.okto" stands for the second split, and the first comes from the path
    // argument.
    auto ml = open(first, {moved});
    EXPECT_EQ(ml->n_tensors, 2);

    // An additional path is an extra shard; its split keys are ignored.
    okto_writer::file extra = split_file(1, 2, 2, {"z.weight"});
    // shard.okto declares itself split 1 of 2, the same place as the moved file. Its name fits
    // none of the expected splits, so it is appended rather than taken for the second one.
    const std::string shard = save("shard.okto", extra);
    logs.lines.clear();
    auto with_shard = open(first, {moved, shard});
    EXPECT_EQ(with_shard->n_tensors, 3);
    EXPECT_TRUE(logs.contains("appended extra OKTO shard " + shard + " (declared split numbering ignored)"));
    // With an extra shard the number of tensors may exceed the declared total: 3 are found against
    // 2 declared, which gives a message and not the "corrupted model" error.
    EXPECT_TRUE(logs.contains("using 3 registered tensors instead of 2 declared tensors"));

    // Without split keys every later path is an extra shard.
    okto_writer::file plain;
    plain.set("general.architecture", "qwen3").tensor("x.weight", OVRA_TYPE_F32, {4});
    okto_writer::file more;
    more.tensor("w.weight", OVRA_TYPE_F32, {4});
    const std::string p = save("plain.okto", plain);
    const std::string m = save("more.okto", more);
    logs.lines.clear();
    // The list names the main file again; it is recognised and not loaded twice, so two files
    // result and x.weight is not reported as a duplicate.
    auto shards = open(p, {p, m});
    EXPECT_EQ(shards->files.size(), 2u);
    EXPECT_TRUE(logs.contains("appended extra OKTO shard " + m + "\n"));
    // split.count 1 behaves as no split.
    plain.set("split.count", uint16_t(1));
    EXPECT_EQ(open(save("one.okto", plain))->files.size(), 1u);
}

TEST_F(Loader, PerLayerEmbeddingShards) {
    murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
    okto_writer::file ple;
    ple.tensor("per_layer_token_embd.weight", OVRA_TYPE_F32, {4});
    const std::string ple_path = save("ple.okto", ple);

    // One declared split missing: the separate table stands in for it.
    save("p-00002-of-00003.okto", split_file(1, 3, 3, {"blk.0.a.weight"}));
    const std::string first = save("p-00001-of-00003.okto", split_file(0, 3, 3, {"token_embd.weight"}));
    auto ml = open(first, {ple_path});
    // token_embd, blk.0.a and the separate table make 3, which equals the declared total although
    // one split was never read.
    EXPECT_EQ(ml->n_tensors, 3);
    EXPECT_TRUE(logs.contains("OKTO split " + dir.file("p-00003-of-00003.okto") +
                              " not found, assuming it only holds the per-layer embedding table"));

    // Two missing splits are too many.
    const std::string q = save("q-00001-of-00003.okto", split_file(0, 3, 3, {"token_embd.weight"}));
    // Only the first split exists, so two are skipped. One separate table can account for a single
    // missing split, and the load is refused.
    EXPECT_EQ(open_error(q, {ple_path}),
              "incomplete model: 2 split(s) skipped, 1 of 3 tensors found in the split files");

    // The table in a declared split is replaced by the separate one.
    okto_writer::file second = split_file(1, 2, 2, {});
    // The table is 8 wide here and 4 wide in the separate file, so ne[0] tells which of the two
    // ended up in the index.
    second.tensor("per_layer_token_embd.weight", OVRA_TYPE_F32, {8});
    save("r-00002-of-00002.okto", second);
    const std::string r = save("r-00001-of-00002.okto", split_file(0, 2, 2, {"token_embd.weight"}));
    logs.lines.clear();
    auto replaced = open(r, {ple_path});
    EXPECT_TRUE(logs.contains("skipping OKTO split " + dir.file("r-00002-of-00002.okto") +
                              ", per-layer embedding table given separately"));
    ASSERT_NE(replaced->get_weight("per_layer_token_embd.weight"), nullptr);
    EXPECT_EQ(replaced->get_weight("per_layer_token_embd.weight")->tensor->ne[0], 4);

    // In an extra shard over a declared table: overridden with a message, not a duplicate.
    okto_writer::file main;
    main.set("general.architecture", "qwen3");
    main.tensor("token_embd.weight", OVRA_TYPE_F32, {4});
    main.tensor("per_layer_token_embd.weight", OVRA_TYPE_F32, {8});
    const std::string mp = save("main.okto", main);
    logs.lines.clear();
    // No split keys here, so the list is the main file followed by extra shards, which gives the
    // table file index 1.
    auto over = open(mp, {mp, ple_path});
    EXPECT_TRUE(logs.contains("tensor 'per_layer_token_embd.weight' overridden by " + ple_path));
    EXPECT_EQ(over->get_weight("per_layer_token_embd.weight")->file_index, 1);
    // The overridden table leaves the totals as well: 4 elements of token_embd plus 4 of the new
    // table. Counting both tables would give 16.
    EXPECT_EQ(over->n_elements, 8u);
}

// The same on a folder whose name lies outside the code page: the declared
// split that is there is probed by the name every other open takes, so only
// the missing one stands for the separate table.
TEST_F(Loader, PerLayerEmbeddingShardsOnAUnicodePath) {
    murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
    // Written as byte escapes, so the name does not depend on the encoding in which the compiler
    // reads this source.
    const std::string sub = dir.file("\xce\xbc\xce\xbf\xce\xbd\xcf\x84\xce\xad\xce\xbb\xce\xbf-\xe6\xa8\xa1\xe5\x9e\x8b");
    ASSERT_TRUE(host_process::make_dirs(sub));
    // Stands in for save() in this folder and writes through ovra_fopen with the same path string
    // that is later given to the loader.
    auto put = [&](const std::string& name, const okto_writer::file& f) {
        const std::string path = sub + "/" + name;
        const std::vector<uint8_t> bytes = f.build();
        FILE* out = ovra_fopen(path.c_str(), "wb");
        EXPECT_NE(out, nullptr) << path;
        // EXPECT_NE records a failed open but lets the code run on, so the null check keeps fwrite
        // and fclose from getting a null stream.
        if (out != nullptr) {
            EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
            fclose(out);
        }
        return path;
    };
    okto_writer::file ple;
    ple.tensor("per_layer_token_embd.weight", OVRA_TYPE_F32, {4});
    const std::string ple_path = put("ple.okto", ple);
    put("p-00002-of-00003.okto", split_file(1, 3, 3, {"blk.0.a.weight"}));
    const std::string first = put("p-00001-of-00003.okto", split_file(0, 3, 3, {"token_embd.weight"}));
    auto ml = open(first, {ple_path});
    EXPECT_EQ(ml->n_tensors, 3);
    // The first split, the second split and the table. The third split is absent and takes no
    // place in the list.
    EXPECT_EQ(ml->files.size(), 3u);
    // Exactly one such message: if the probe could not find names in this folder, the second split
    // would be reported as missing too and the count would not be 1.
    EXPECT_EQ(logs.count("not found, assuming it only holds the per-layer embedding table"), 1u);
    EXPECT_TRUE(logs.contains("OKTO split " + sub + "/p-00003-of-00003.okto not found"));
}

}  // namespace

// okto files written by the test writer and read back: every value type,
// tensors with and without data, file handles, and the accessors' checks.
#include <gtest/gtest.h>

#include "death-match.h"
#include "log-capture.h"
#include "okto-writer.h"
#include "okto.h"
#include "ovra-platform.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace {

using okto_writer::file;

// Owns both results of a parse and frees them even when an ASSERT leaves the test early. Either
// pointer may still be null, after a failed parse or in a mode that makes no tensor context.
struct parsed {
    okto_context* ctx = nullptr;
    ovra_context* tensors = nullptr;
    ~parsed() {
        okto_free(ctx);
        ovra_free(tensors);
    }
};

// meta reads the records alone, no_alloc also creates tensors without data, and load creates them
// and reads the data section.
enum class mode { meta, no_alloc, load };

// max_chunk caps the bytes of one read call, and by default there is no cap. The tensor context is
// stored straight into out, so out must be a fresh object, or what it held would leak.
void parse_into(parsed& out, const std::vector<uint8_t>& bytes, mode m, size_t max_chunk = SIZE_MAX) {
    // Gives {false, null} for meta, {true, &tensors} for no_alloc and {false, &tensors} for load.
    okto_init_params params = {m == mode::no_alloc, m == mode::meta ? nullptr : &out.tensors};
    out.ctx = okto_writer::parse(bytes, params, max_chunk);
}

// The process id keeps test processes running side by side apart. Within one process the same stem
// gives the same path, so each test uses a stem of its own and removes its file.
std::string temp_path(const char* stem) {
    return std::string(testing::TempDir()) + stem + "-" + std::to_string(getpid()) + ".okto";
}

TEST(OktoRoundTrip, EveryScalarType) {
    file f;
    f.version(2);
    // The values need the full width and the right sign of their type: 65000 read as a signed
    // 16-bit number would come out as -536.
    f.set("u8", uint8_t(250)).set("i8", int8_t(-7)).set("u16", uint16_t(65000)).set("i16", int16_t(-30000));
    f.set("u32", uint32_t(4000000000u)).set("i32", int32_t(-2000000000)).set("f32", 1.5f).set("bool", true);
    // 1 << 63 fits only the unsigned 64-bit type, and the empty string checks that a length of
    // zero is still one value.
    f.set("str", "hello").set("empty", "").set("u64", uint64_t(1) << 63).set("i64", -(int64_t(1) << 62));
    f.set("f64", 0.1);
    const std::vector<uint8_t> bytes = f.build();

    parsed p;
    parse_into(p, bytes, mode::meta);
    ASSERT_NE(p.ctx, nullptr);
    const okto_context* c = p.ctx;
    EXPECT_EQ(okto_get_version(c), 2u);
    ASSERT_EQ(okto_get_n_kv(c), 13);
    EXPECT_EQ(okto_get_n_tensors(c), 0);

    const struct {
        const char* key;
        okto_type type;
    } expect[] = {
        {"u8", OKTO_TYPE_UINT8},   {"i8", OKTO_TYPE_INT8},     {"u16", OKTO_TYPE_UINT16}, {"i16", OKTO_TYPE_INT16},
        {"u32", OKTO_TYPE_UINT32}, {"i32", OKTO_TYPE_INT32},   {"f32", OKTO_TYPE_FLOAT32}, {"bool", OKTO_TYPE_BOOL},
        {"str", OKTO_TYPE_STRING}, {"empty", OKTO_TYPE_STRING}, {"u64", OKTO_TYPE_UINT64}, {"i64", OKTO_TYPE_INT64},
        {"f64", OKTO_TYPE_FLOAT64},
    };
    // Ids follow the order of writing, so row i of the table must describe the i-th set call
    // above. A scalar counts as one element but is not marked as an array.
    for (int64_t i = 0; i < 13; ++i) {
        SCOPED_TRACE(expect[i].key);
        EXPECT_EQ(okto_find_key(c, expect[i].key), i);
        EXPECT_STREQ(okto_get_key(c, i), expect[i].key);
        EXPECT_EQ(okto_get_kv_type(c, i), expect[i].type);
        EXPECT_EQ(okto_get_arr_n(c, i), 1u);
        EXPECT_FALSE(c->kv[i].is_array);
    }

    // Returns the raw bytes of a value. The types read through a cast below get their check this
    // way, the others through their typed accessor.
    auto val = [&](const char* key) { return okto_get_val_data(c, okto_find_key(c, key)); };
    EXPECT_EQ(*static_cast<const uint8_t*>(val("u8")), 250);
    EXPECT_EQ(*static_cast<const int8_t*>(val("i8")), -7);
    EXPECT_EQ(okto_get_val_u16(c, okto_find_key(c, "u16")), 65000);
    EXPECT_EQ(*static_cast<const int16_t*>(val("i16")), -30000);
    EXPECT_EQ(okto_get_val_u32(c, okto_find_key(c, "u32")), 4000000000u);
    EXPECT_EQ(okto_get_val_i32(c, okto_find_key(c, "i32")), -2000000000);
    EXPECT_EQ(okto_get_val_f32(c, okto_find_key(c, "f32")), 1.5f);
    EXPECT_TRUE(okto_get_val_bool(c, okto_find_key(c, "bool")));
    EXPECT_STREQ(okto_get_val_str(c, okto_find_key(c, "str")), "hello");
    EXPECT_STREQ(okto_get_val_str(c, okto_find_key(c, "empty")), "");
    EXPECT_EQ(*static_cast<const uint64_t*>(val("u64")), uint64_t(1) << 63);
    EXPECT_EQ(*static_cast<const int64_t*>(val("i64")), -(int64_t(1) << 62));
    EXPECT_EQ(*static_cast<const double*>(val("f64")), 0.1);

    EXPECT_EQ(okto_find_key(c, "missing"), -1);
    // "u" begins several stored keys, so this fails if the lookup compares prefixes instead of
    // whole keys.
    EXPECT_EQ(okto_find_key(c, "u"), -1);
    // No tensors: no padding, the data section starts right after the pairs.
    EXPECT_EQ(okto_get_data_offset(c), bytes.size());
    // 32 is the default when the file has no alignment key.
    EXPECT_EQ(c->alignment, 32u);
    EXPECT_EQ(c->size, 0u);
    EXPECT_EQ(c->data, nullptr);
}

TEST(OktoRoundTrip, EveryArrayType) {
    file f;
    f.set_arr("u8", std::vector<uint8_t>{1, 255});
    f.set_arr("i8", std::vector<int8_t>{-1, 2, -3});
    f.set_arr("u16", std::vector<uint16_t>{7, 65535});
    f.set_arr("i16", std::vector<int16_t>{-32768});
    f.set_arr("u32", std::vector<uint32_t>{10, 20, 30});
    f.set_arr("i32", std::vector<int32_t>{-5, 5});
    f.set_arr("f32", std::vector<float>{0.25f, -2.0f});
    f.set_arr("bool", std::vector<bool>{true, false, true});
    f.set_arr("str", std::vector<std::string>{"a", "", "ccc"});
    f.set_arr("u64", std::vector<uint64_t>{UINT64_MAX});
    f.set_arr("i64", std::vector<int64_t>{INT64_MIN, 3});
    f.set_arr("f64", std::vector<double>{1e300, -0.5});
    // An empty array still has an element type in the file, and the reader must keep it even
    // though there is no element to show it.
    f.set_arr("none", std::vector<uint32_t>{});
    f.set_arr("no_str", std::vector<std::string>{});

    parsed p;
    // With three bytes a call, an 8-byte value arrives in pieces of 3, 3 and 2 that the reader has
    // to join.
    parse_into(p, f.build(), mode::meta, /*max_chunk=*/3); // chunked reads must not change the result
    ASSERT_NE(p.ctx, nullptr);
    const okto_context* c = p.ctx;
    ASSERT_EQ(okto_get_n_kv(c), 14);

    // Checks the record of an array and returns its id, so a call can be nested in data(). It uses
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    auto arr = [&](const char* key, okto_type elem, size_t n) {
        const int64_t id = okto_find_key(c, key);
        EXPECT_GE(id, 0) << key;
        EXPECT_EQ(okto_get_kv_type(c, id), OKTO_TYPE_ARRAY) << key;
        EXPECT_EQ(okto_get_arr_type(c, id), elem) << key;
        EXPECT_EQ(okto_get_arr_n(c, id), n) << key;
        EXPECT_TRUE(c->kv[id].is_array) << key;
        return id;
    };
    auto data = [&](int64_t id) { return okto_get_arr_data(c, id); };

    const uint8_t* u8 = static_cast<const uint8_t*>(data(arr("u8", OKTO_TYPE_UINT8, 2)));
    EXPECT_EQ(u8[0], 1);
    EXPECT_EQ(u8[1], 255);
    const int8_t* i8 = static_cast<const int8_t*>(data(arr("i8", OKTO_TYPE_INT8, 3)));
    EXPECT_EQ(i8[2], -3);
    const uint16_t* u16 = static_cast<const uint16_t*>(data(arr("u16", OKTO_TYPE_UINT16, 2)));
    EXPECT_EQ(u16[1], 65535);
    EXPECT_EQ(static_cast<const int16_t*>(data(arr("i16", OKTO_TYPE_INT16, 1)))[0], -32768);
    const uint32_t* u32 = static_cast<const uint32_t*>(data(arr("u32", OKTO_TYPE_UINT32, 3)));
    EXPECT_EQ(u32[0] + u32[1] + u32[2], 60u);
    EXPECT_EQ(static_cast<const int32_t*>(data(arr("i32", OKTO_TYPE_INT32, 2)))[0], -5);
    EXPECT_EQ(static_cast<const float*>(data(arr("f32", OKTO_TYPE_FLOAT32, 2)))[1], -2.0f);
    // Booleans are kept one per byte, so they are read as int8_t.
    const int8_t* b = static_cast<const int8_t*>(data(arr("bool", OKTO_TYPE_BOOL, 3)));
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 1);
    // Strings go through the indexed accessor, as okto_get_arr_data refuses string arrays.
    const int64_t s = arr("str", OKTO_TYPE_STRING, 3);
    EXPECT_STREQ(okto_get_arr_str(c, s, 0), "a");
    EXPECT_STREQ(okto_get_arr_str(c, s, 1), "");
    EXPECT_STREQ(okto_get_arr_str(c, s, 2), "ccc");
    EXPECT_EQ(static_cast<const uint64_t*>(data(arr("u64", OKTO_TYPE_UINT64, 1)))[0], UINT64_MAX);
    EXPECT_EQ(static_cast<const int64_t*>(data(arr("i64", OKTO_TYPE_INT64, 2)))[0], INT64_MIN);
    EXPECT_EQ(static_cast<const double*>(data(arr("f64", OKTO_TYPE_FLOAT64, 2)))[0], 1e300);
    // The lambda's own checks are all that is needed here: type kept, count 0, marked as an array.
    arr("none", OKTO_TYPE_UINT32, 0);
    arr("no_str", OKTO_TYPE_STRING, 0);
}

TEST(OktoRoundTrip, BooleanByteAboveOneReadsAsTrue) {
    // The payloads are written raw, since the typed setters take a bool and could not store a byte
    // of 2.
    okto_writer::bytes two;
    two.u8(2);
    okto_writer::bytes arr;
    // An array's payload is the element type, a 64-bit count and then the elements. 0x80 is
    // negative as a signed byte, so a test for greater than zero would read it as false.
    arr.u32(OKTO_TYPE_BOOL).u64(2).u8(0).u8(0x80);
    file f;
    f.set_raw("b", OKTO_TYPE_BOOL, two).set_raw("bs", OKTO_TYPE_ARRAY, arr);
    parsed p;
    parse_into(p, f.build(), mode::meta);
    ASSERT_NE(p.ctx, nullptr);
    EXPECT_TRUE(okto_get_val_bool(p.ctx, 0));
    // The stored byte itself becomes 1, so code reading the raw data sees the same values as the
    // accessor.
    EXPECT_EQ(p.ctx->kv[0].data, std::vector<int8_t>{1});
    EXPECT_EQ(p.ctx->kv[1].data, (std::vector<int8_t>{0, 1}));
}

TEST(OktoRoundTrip, SingleElementArrayServesScalarAccessor) {
    file f;
    f.set_arr("one", std::vector<uint32_t>{42}).set("scalar", uint32_t(7));
    parsed p;
    parse_into(p, f.build(), mode::meta);
    ASSERT_NE(p.ctx, nullptr);
    // The scalar accessors ask for exactly one element and not for a scalar record, so an array of
    // one passes. An array of two ends the process, as the accessor death test shows.
    EXPECT_EQ(okto_get_val_u32(p.ctx, 0), 42u);
    EXPECT_EQ(okto_get_arr_n(p.ctx, 1), 1u); // a scalar counts one
}

// Two tensors of 10 bytes with alignment 32 sit at offsets 0 and 32 of a 64-byte data section.
file two_small_tensors() {
    std::vector<int8_t> a(10), b(10);
    // a runs from 1 to 10 and b from 101 to 110, so a byte shows at once which tensor it came
    // from, and all values fit int8_t.
    std::iota(a.begin(), a.end(), 1);
    std::iota(b.begin(), b.end(), 101);
    file f;
    // One pair and two tensors give the failing-read tests a step of each kind to fail in.
    f.set("name", "two");
    f.tensor("a", OVRA_TYPE_I8, {10}, a);
    f.tensor("b", OVRA_TYPE_I8, {5, 2}, b);
    return f;
}

TEST(OktoTensors, DataLoadingPlacesEveryTensorInOneBlock) {
    const file f = two_small_tensors();
    const std::vector<uint8_t> bytes = f.build();
    ASSERT_EQ(f.data_offset() % 32, 0u);
    // Both tensors are padded, the last one too: 10 bytes become 32 twice, which makes 64.
    ASSERT_EQ(bytes.size(), f.data_offset() + 64);

    parsed p;
    parse_into(p, bytes, mode::load);
    ASSERT_NE(p.ctx, nullptr);
    ASSERT_NE(p.tensors, nullptr);
    const okto_context* c = p.ctx;
    ASSERT_EQ(okto_get_n_tensors(c), 2);
    EXPECT_EQ(okto_find_tensor(c, "b"), 1);
    EXPECT_EQ(okto_find_tensor(c, "c"), -1);
    EXPECT_STREQ(okto_get_tensor_name(c, 0), "a");
    EXPECT_EQ(okto_get_tensor_offset(c, 0), 0u);
    EXPECT_EQ(okto_get_tensor_offset(c, 1), 32u);
    EXPECT_EQ(okto_get_tensor_type(c, 1), OVRA_TYPE_I8);
    EXPECT_EQ(okto_get_tensor_size(c, 1), 10u);
    EXPECT_EQ(okto_get_data_offset(c), f.data_offset());
    // The size counts the padding, so it is 64 and not the 20 bytes of real data.
    EXPECT_EQ(c->size, 64u);
    ASSERT_NE(c->data, nullptr);
    EXPECT_EQ(memcmp(c->data, bytes.data() + f.data_offset(), 64), 0);

    // Loading puts a tensor in front that spans the whole data section. The named tensors point
    // into it, so they are valid only as long as the context that holds it.
    ovra_tensor* blob = ovra_get_first_tensor(p.tensors);
    ASSERT_NE(blob, nullptr);
    EXPECT_STREQ(blob->name, "OKTO tensor data binary blob");
    EXPECT_EQ(blob->type, OVRA_TYPE_I8);
    EXPECT_EQ(blob->ne[0], 64);
    EXPECT_EQ(blob->data, c->data);

    ovra_tensor* b = ovra_get_tensor(p.tensors, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ne[0], 5);
    EXPECT_EQ(b->ne[1], 2);
    // A row of b is five one-byte elements, packed without row padding.
    EXPECT_EQ(b->nb[1], 5u);
    // b starts at its file offset of 32 inside the block, and its tenth element, checked next, is
    // 101 + 9 = 110.
    EXPECT_EQ(b->data, static_cast<char*>(c->data) + 32);
    EXPECT_EQ(static_cast<int8_t*>(b->data)[9], 110);
    EXPECT_EQ(static_cast<int8_t*>(ovra_get_tensor(p.tensors, "a")->data)[0], 1);
    EXPECT_EQ(ovra_get_no_alloc(p.tensors), false);
}

TEST(OktoTensors, NoAllocNeedsNoDataSection) {
    file f = two_small_tensors();
    // The file still describes both tensors and ends where their data would begin.
    f.omit_data();
    const std::vector<uint8_t> bytes = f.build();
    ASSERT_EQ(bytes.size(), f.data_offset());

    for (mode m : {mode::meta, mode::no_alloc}) {
        parsed p;
        parse_into(p, bytes, m);
        ASSERT_NE(p.ctx, nullptr);
        EXPECT_EQ(p.ctx->data, nullptr);
        // The size is worked out from the tensor records, so it is known even though no byte of
        // data was read.
        EXPECT_EQ(p.ctx->size, 64u);
        if (m == mode::no_alloc) {
            ASSERT_NE(p.tensors, nullptr);
            ovra_tensor* a = ovra_get_first_tensor(p.tensors); // no data block in front
            ASSERT_NE(a, nullptr);
            EXPECT_STREQ(a->name, "a");
            EXPECT_EQ(a->data, nullptr);
            EXPECT_TRUE(ovra_get_no_alloc(p.tensors));
        }
    }

    // Loading the same file needs the 64 bytes it declares.
    log_capture log;
    // The parse gets a pointer that is not null and must overwrite it when it fails. Otherwise a
    // caller that frees the context on failure would free a pointer that was never a context.
    int sentinel = 0;
    ovra_context* tensors = reinterpret_cast<ovra_context*>(&sentinel); // must be replaced by null
    EXPECT_EQ(okto_writer::parse(bytes, {false, &tensors}), nullptr);
    EXPECT_EQ(tensors, nullptr);
    // The records are whole and only the data is missing, so the message has to name the data.
    EXPECT_EQ(log.lines, std::vector<std::string>{"okto_init_from_reader: failed to read tensor data binary blob\n"});
}

TEST(OktoTensors, EmptyFile) {
    const std::vector<uint8_t> bytes = file().build();
    // Without pairs and tensors the header is the whole file.
    ASSERT_EQ(bytes.size(), 24u);
    parsed p;
    parse_into(p, bytes, mode::load);
    ASSERT_NE(p.ctx, nullptr);
    EXPECT_EQ(okto_get_n_kv(p.ctx), 0);
    EXPECT_EQ(okto_get_n_tensors(p.ctx), 0);
    EXPECT_EQ(okto_find_key(p.ctx, "general.alignment"), -1);
    EXPECT_EQ(okto_find_tensor(p.ctx, ""), -1);
    EXPECT_EQ(p.ctx->alignment, 32u);
    // 24 is no multiple of 32, yet the data offset stays there: with no tensors no padding is
    // added, and asking for it would run past the end of the file.
    EXPECT_EQ(okto_get_data_offset(p.ctx), 24u);
    EXPECT_EQ(p.ctx->size, 0u);
    ASSERT_NE(p.tensors, nullptr);
    ovra_tensor* blob = ovra_get_first_tensor(p.tensors);
    // Loading creates the data tensor even for an empty section, with 0 elements, so callers find
    // it first in either case.
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(ovra_nelements(blob), 0);
    EXPECT_EQ(ovra_get_next_tensor(p.tensors, blob), nullptr);
}

TEST(OktoTensors, ShapesAndAlignmentAtTheLimits) {
    // The lookup below uses all 63 characters, so a name cut short on reading would not be found.
    const std::string name63(63, 'n');
    // The vector only carries bytes: 8 rows of 18 bytes are 144, the size of 36 floats.
    std::vector<float> q(8 * 18 / 4); // 8 rows of one q4_0 block
    file f;
    // No dimensions at all: the reader must fill the four extents with 1, which makes one element.
    f.tensor("scalar", OVRA_TYPE_F32, {}, std::vector<float>{3.5f});
    f.tensor(name63, OVRA_TYPE_F16, {3});
    // One extent of 0 makes the tensor empty. It takes no bytes, so the tensor after it gets the
    // same offset.
    f.tensor("empty", OVRA_TYPE_F32, {4, 0, 5});
    f.tensor("q", OVRA_TYPE_Q4_0, {32, 4, 2}, q);
    f.alignment(1); // after the tensors: the key is looked up once all pairs are read
    f.set("last", uint8_t(1));
    const std::vector<uint8_t> bytes = f.build();
    // With alignment 1 nothing is padded. The sizes are 4 for one float, 6 for three halves, 0 and
    // 144, so the tensors start at 0, 4, 10 and 10.
    ASSERT_EQ(bytes.size(), f.metadata_size() + 4 + 6 + 0 + 144);

    parsed p;
    parse_into(p, bytes, mode::load);
    ASSERT_NE(p.ctx, nullptr);
    EXPECT_EQ(p.ctx->alignment, 1u);
    EXPECT_EQ(okto_get_data_offset(p.ctx), f.metadata_size()); // no padding at all
    EXPECT_EQ(okto_get_tensor_offset(p.ctx, 1), 4u);
    EXPECT_EQ(okto_get_tensor_offset(p.ctx, 2), 10u);
    EXPECT_EQ(okto_get_tensor_offset(p.ctx, 3), 10u);
    EXPECT_EQ(okto_get_tensor_size(p.ctx, 3), 144u);

    const ovra_tensor* s = &p.ctx->info[0].t;
    for (int j = 0; j < 4; ++j) EXPECT_EQ(s->ne[j], 1);
    EXPECT_EQ(*static_cast<float*>(ovra_get_tensor(p.tensors, "scalar")->data), 3.5f);
    EXPECT_NE(ovra_get_tensor(p.tensors, name63.c_str()), nullptr);
    const ovra_tensor* e = &p.ctx->info[2].t;
    EXPECT_EQ(e->ne[1], 0);
    EXPECT_EQ(e->ne[3], 1);
    const ovra_tensor* qt = ovra_get_tensor(p.tensors, "q");
    // For a block type the first stride is the size of a block, 18 bytes for 32 values. A row of
    // 32 is one block, so the second stride is 18 too, and four rows make 72.
    EXPECT_EQ(qt->nb[0], 18u);
    EXPECT_EQ(qt->nb[1], 18u);
    EXPECT_EQ(qt->nb[2], 72u);
}

TEST(OktoTensors, LargestShapesThatPassTheOverflowTests) {
    // Both within the element and byte limits.
    okto_writer::tensor_desc i8;
    i8.name = "i8";
    i8.n_dims = 4;
    // 2^61 * 2 gives 2^62 elements of one byte, which still fits a signed 64-bit count.
    i8.ne = {int64_t(1) << 61, 2, 1, 1};
    i8.type = OVRA_TYPE_I8;
    okto_writer::tensor_desc zero;
    zero.name = "zero";
    zero.n_dims = 4;
    // Multiplying the other extents would overflow, so this passes only if the 0 is taken into
    // account.
    zero.ne = {INT64_MAX, 0, INT64_MAX, INT64_MAX}; // a zero dimension ends the element-count test
    zero.type = OVRA_TYPE_I8;
    // The second tensor starts where the 2^62 bytes of the first one end.
    zero.offset = uint64_t(1) << 62;
    file f;
    // The descriptions are written without data, as no file could hold 2^62 bytes.
    f.tensor_raw(i8).tensor_raw(zero).omit_data();
    parsed p;
    parse_into(p, f.build(), mode::meta);
    ASSERT_NE(p.ctx, nullptr);
    EXPECT_EQ(okto_get_tensor_size(p.ctx, 0), uint64_t(1) << 62);
    EXPECT_EQ(okto_get_tensor_size(p.ctx, 1), 0u);

    // The first one can also be created as a tensor without data.
    file g;
    // Only the large tensor is used in this part. No memory is taken for its data, so its size
    // does not matter for the creation.
    g.tensor_raw(i8).omit_data();
    parsed q;
    parse_into(q, g.build(), mode::no_alloc);
    ASSERT_NE(q.ctx, nullptr);
    EXPECT_EQ(ovra_get_tensor(q.tensors, "i8")->ne[0], int64_t(1) << 61);
}

// ---- file sources ----

TEST(OktoFile, FromPathAndOpenFailure) {
    const file f = two_small_tensors();
    const std::string path = temp_path("okto-path");
    ASSERT_TRUE(f.save(path));
    ovra_context* tensors = nullptr;
    okto_context* c = okto_init_from_file(path.c_str(), {false, &tensors});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(okto_get_val_str(c, 0), std::string("two"));
    EXPECT_EQ(static_cast<int8_t*>(ovra_get_tensor(tensors, "b")->data)[0], 101);
    okto_free(c);
    ovra_free(tensors);
    // The removal also sets up the second half of the test, which opens the same path and must
    // find nothing.
    remove(path.c_str());

    log_capture log;
    EXPECT_EQ(okto_init_from_file(path.c_str(), {true, nullptr}), nullptr);
#ifdef _WIN32
    // The system's own text, in the user's language, for a file not found.
    EXPECT_EQ(ovra_plat_last_error(), 2 /* ERROR_FILE_NOT_FOUND */);
    const std::string reason = ovra_plat_last_error_text();
#else
    const std::string reason = "No such file or directory";
#endif
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"okto_init_from_file: failed to open OKTO file '" + path + "' (" + reason + ")\n"});
}

TEST(OktoFile, HandlePositionedInsideALargerFile) {
    const file f = two_small_tensors();
    const std::vector<uint8_t> bytes = f.build();
    const std::string path = temp_path("okto-handle");
    {
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        // Bytes in front of the okto data, so the parse has to begin at the handle's position and
        // not at the start of the file.
        std::vector<uint8_t> junk(1000, 0xAB);
        fwrite(junk.data(), 1, junk.size(), out);
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
    }
    ASSERT_NE(1000 % 32, 0); // alignment must count from the handle's position, not the file's start

    for (bool load : {false, true}) {
        FILE* in = fopen(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(ovra_plat_fseek64(in, 1000, SEEK_SET), 0);
        ovra_context* tensors = nullptr;
        // The first round reads the records alone, the second one loads the data too. The handle
        // stays open in both cases: the test goes on reading from it and closes it itself.
        okto_context* c = okto_init_from_file_impl(in, {!load, load ? &tensors : nullptr});
        ASSERT_NE(c, nullptr);
        // The data offset is counted from the start of the file, so it includes the 1000 bytes in
        // front.
        EXPECT_EQ(okto_get_data_offset(c), 1000 + f.data_offset());

        // Callers reading the data themselves find it at data offset + tensor offset.
        char b0 = 0;
        // Seeks to the first byte of b, 32 bytes into the data section, where 101 is stored. The
        // seek is needed because the parse has moved the position.
        ASSERT_EQ(ovra_plat_fseek64(in, (int64_t)(okto_get_data_offset(c) + okto_get_tensor_offset(c, 1)), SEEK_SET), 0);
        ASSERT_EQ(fread(&b0, 1, 1, in), 1u);
        EXPECT_EQ(b0, 101);
        if (load) {
            EXPECT_EQ(static_cast<int8_t*>(ovra_get_tensor(tensors, "b")->data)[0], 101);
        }
        okto_free(c);
        ovra_free(tensors);
        fclose(in);
    }
    remove(path.c_str());
}

// One read as it was asked for: position and requested length, not the number of bytes delivered.
struct recorded_read {
    uint64_t offset;
    size_t n;
};

struct recording_source {
    okto_file_source file;
    std::vector<recorded_read> reads;
};

// Notes the request and then forwards it unchanged, so the parse behaves as with the plain file
// source.
size_t recording_read(void* user_data, void* dst, uint64_t offset, size_t n) {
    recording_source* src = static_cast<recording_source*>(user_data);
    src->reads.push_back({offset, n});
    return okto_file_read(&src->file, dst, offset, n);
}

TEST(OktoFile, ReadsFrontToBackAndTheDataInOneCall) {
    const file f = two_small_tensors();
    ASSERT_LT(f.metadata_size(), f.data_offset()); // there is padding to skip
    const std::string path = temp_path("okto-reads");
    ASSERT_TRUE(f.save(path));
    FILE* in = fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    recording_source src = {{in, 0}, {}};
    // With no cap on a call, the number of reads is the parser's own choice. The size of the file
    // is the number of bytes it may still read.
    okto_reader r = {recording_read, &src, SIZE_MAX, 0, 0, f.build().size(), 0};
    ovra_context* tensors = nullptr;
    okto_context* c = okto_init_from_reader(&r, {false, &tensors});
    ASSERT_NE(c, nullptr);

    size_t jumps = 0;
    for (size_t i = 1; i < src.reads.size(); ++i) {
        // Each read should start where the one before it ended. Any other start counts as a jump.
        const uint64_t end = src.reads[i - 1].offset + src.reads[i - 1].n;
        if (src.reads[i].offset != end) {
            ++jumps;
            EXPECT_EQ(src.reads[i].offset, f.data_offset()); // only past the padding
            // The jump must go forward, so no byte is read twice.
            EXPECT_GT(src.reads[i].offset, end);
        }
    }
    // Exactly one jump: the padding is skipped and never read.
    EXPECT_EQ(jumps, 1u);
    ASSERT_FALSE(src.reads.empty());
    EXPECT_EQ(src.reads.back().offset, f.data_offset());
    // The last read fetches the full 64-byte data section at once, padding between the tensors
    // included.
    EXPECT_EQ(src.reads.back().n, 64u);
    okto_free(c);
    ovra_free(tensors);
    fclose(in);
    remove(path.c_str());
}

TEST(OktoFile, UnmeasurableSources) {
    log_capture log;
    // A null handle gives null and, as checked next, no message.
    EXPECT_EQ(okto_init_from_file_impl(nullptr, {true, nullptr}), nullptr);

    EXPECT_TRUE(log.lines.empty());

    // A pipe has no position: refused at once, with the system's reason.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* in = fdopen(fds[0], "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(okto_init_from_file_impl(in, {true, nullptr}), nullptr);
    // Closing the stream also closes the read end it was made from, so only the write end is left
    // to close by descriptor.
    fclose(in);
    close(fds[1]);
#ifdef _WIN32
    const int no_position = EINVAL;  // the C runtime's answer for a pipe
#else
    const int no_position = ESPIPE;
#endif
    EXPECT_EQ(log.lines, std::vector<std::string>{"okto_init_from_file: measuring the file's size failed at its "
                                                  "position: " + std::string(strerror(no_position)) + "\n"});
    // Each part of this test compares the complete log, so the lines of the part before have to
    // go.
    log.lines.clear();

    // A stream that cannot be read (opened for writing only) fails at its
    // first read with a reason, not as a file too short.
    const std::vector<uint8_t> bytes = file().build();
    {
        const std::string path = temp_path("okto-write-only");
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
        // Back to the start, so that measuring finds the file's full size and the failure comes
        // from the read itself.
        ASSERT_EQ(fseek(out, 0, SEEK_SET), 0);
        EXPECT_EQ(okto_init_from_file_impl(out, {true, nullptr}), nullptr);
        fclose(out);
        remove(path.c_str());
        ASSERT_EQ(log.lines.size(), 1u);
        // Only the beginning is compared, because the reason after it is the system's own text.
        EXPECT_EQ(log.lines[0].rfind("okto_init_from_reader: reading the magic failed: ", 0), 0u) << log.lines[0];
        log.lines.clear();
    }

    // A source of unknown (zero) size fails at the magic.
    okto_writer::memory_source src = {bytes.data(), bytes.size()};
    okto_reader r = okto_writer::memory_reader(&src);
    // With nothing left to read, no read call fails. The message therefore says that the magic
    // could not be read and gives no system reason.
    r.nbytes_remain = 0;
    EXPECT_EQ(okto_init_from_reader(&r, {true, nullptr}), nullptr);
    EXPECT_EQ(log.lines, std::vector<std::string>{"okto_init_from_reader: failed to read magic\n"});
}

// A source whose `fail_at`-th read call fails with EIO; every other call reads memory.
struct failing_source {
    okto_writer::memory_source mem;
    int fail_at;
    // Raised before the comparison in failing_read, so calls count from 1 and fail_at = 1 fails
    // the first one.
    int calls = 0;
};

size_t failing_read(void* user_data, void* dst, uint64_t offset, size_t n) {
    failing_source* src = static_cast<failing_source*>(user_data);
    if (++src->calls == src->fail_at) {
        errno = EIO;
        // Returns 0 bytes like a source at its end. errno is what lets the reader tell a failure
        // from a short file.
        return 0;
    }
    return okto_writer::memory_read(&src->mem, dst, offset, n);
}

// The step each failing line names, from "reading STEP failed: REASON".
std::string failed_step(const std::string& line, const std::string& reason) {
    // A line "okto_init_from_reader: reading the header failed: REASON" gives "the header". The
    // result is empty if the line has another form, and the caller takes that as a failure.
    const std::string head = "reading ", tail = " failed: " + reason + "\n";
    const size_t at = line.find(head);
    // The length is tested before the subtraction that follows, as the unsigned difference would
    // wrap for a line shorter than the tail.
    if (at == std::string::npos || line.size() < tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return "";
    }
    return line.substr(at + head.size(), line.size() - tail.size() - at - head.size());
}

// A read that fails at any call names the step it failed in and the
// system's reason, on one line: never taken for a file too short.
TEST(OktoFile, AFailedReadNamesItsStepAndReason) {
    const std::vector<uint8_t> bytes = two_small_tensors().build();
    const std::string eio = strerror(EIO);
    std::set<std::string> steps;
    // Each round fails one call later than the last. The loop needs no call count in advance: it
    // ends with the first round that makes fewer than k calls.
    for (int k = 1;; ++k) {
        log_capture log;
        failing_source src = {{bytes.data(), bytes.size()}, k};
        // Four bytes a call at most: every field is read by calls of its own.
        okto_reader r = {failing_read, &src, 4, 0, 0, bytes.size(), 0};
        ovra_context* tensors = nullptr;
        okto_context* c = okto_init_from_reader(&r, {false, &tensors});
        // The k-th call never came, so nothing failed and the parse must have succeeded without a
        // message.
        if (src.calls < k) {  // no call failed: the parse is whole
            ASSERT_NE(c, nullptr);
            EXPECT_TRUE(log.lines.empty());
            okto_free(c);
            ovra_free(tensors);
            break;
        }
        EXPECT_EQ(c, nullptr) << k;
        // errno must still hold the cause when the parse returns, so the cleanup on the way out
        // may not change it.
        EXPECT_EQ(errno, EIO) << k;
        EXPECT_EQ(r.error, EIO) << k;
        ASSERT_EQ(log.lines.size(), 1u) << k;
        const std::string step = failed_step(log.lines[0], eio);
        EXPECT_NE(step, "") << log.lines[0];
        EXPECT_EQ(log.lines[0].rfind("okto_init_from_reader: ", 0), 0u) << log.lines[0];
        // Several calls fall into the same step, and the set keeps one entry for each.
        steps.insert(step);
    }
    EXPECT_EQ(steps, (std::set<std::string>{"the magic", "the header", "key-value pair 0", "tensor info 0",
                                            "tensor info 1", "the tensor data"}));
    // A source that only ends early is still a file too short, said as such.
    log_capture log;
    // 24 of the 30 bytes are the header, so the file ends 6 bytes into the first pair. No call
    // reports an error here, so the message says only that the pairs could not be read.
    EXPECT_EQ(okto_writer::parse(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 30), {true, nullptr}), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "okto_init_from_reader: failed to read key-value pairs\n");
}

#ifdef __GLIBC__
// A stream over memory whose `fail_at`-th read or seek fails with EIO, as a
// network file system fails them.
struct failing_stream {
    std::vector<uint8_t> bytes;
    int fail_at;
    // Counts reads and seeks together, so raising fail_at moves the failure through both kinds in
    // the order they happen.
    int calls = 0;
    off64_t at = 0;

    bool fails() {
        if (++calls != fail_at) return false;
        errno = EIO;
        return true;
    }
    // Follows the rules for stream callbacks: -1 with errno set for a failure, 0 at the end,
    // otherwise the number of bytes copied.
    static ssize_t read(void* self, char* dst, size_t n) {
        failing_stream* s = static_cast<failing_stream*>(self);
        if (s->fails()) return -1;
        // The position is compared with the size first, as a seek may go past the end and the
        // unsigned difference would then wrap to a huge count.
        const size_t got = s->at >= (off64_t)s->bytes.size() ? 0 : std::min(n, s->bytes.size() - (size_t)s->at);
        memcpy(dst, s->bytes.data() + s->at, got);
        s->at += (off64_t)got;
        return (ssize_t)got;
    }
    static int seek(void* self, off64_t* offset, int whence) {
        failing_stream* s = static_cast<failing_stream*>(self);
        if (s->fails()) return -1;
        // The start depends on whence: the beginning, the current position or the end. Seeking 0
        // bytes from the end thus yields the size, and the new position goes back through offset.
        const off64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->at : (off64_t)s->bytes.size();
        s->at = from + *offset;
        *offset = s->at;
        return 0;
    }
};

// Through the file source: each of the size's measurements, the seek past
// the padding and every read, failing in turn, is named with its reason.
TEST(OktoFile, AFailedSeekOrReadOfAFileNamesItsStepAndReason) {
    const std::vector<uint8_t> bytes = two_small_tensors().build();
    const std::string eio = strerror(EIO);
    std::set<std::string> lines;
    for (int k = 1;; ++k) {
        log_capture log;
        failing_stream s = {bytes, k};
        // The two null entries are for writing and closing, so fclose leaves s alone. s must
        // outlive the stream, which reads through a pointer to it.
        FILE* in = fopencookie(&s, "rb", {failing_stream::read, nullptr, failing_stream::seek, nullptr});
        ASSERT_NE(in, nullptr);
        setvbuf(in, nullptr, _IONBF, 0);  // each read of the parse reaches the stream
        ovra_context* tensors = nullptr;
        okto_context* c = okto_init_from_file_impl(in, {false, &tensors});
        fclose(in);
        // As in the test above, fewer than k calls mean that no failure was injected and the file
        // was parsed whole.
        if (s.calls < k) {
            ASSERT_NE(c, nullptr);
            EXPECT_TRUE(log.lines.empty());
            okto_free(c);
            ovra_free(tensors);
            break;
        }
        EXPECT_EQ(c, nullptr) << k;
        ASSERT_EQ(log.lines.size(), 1u) << k;
        const std::string& line = log.lines[0];
        // "failed to read" is the wording for a file that is too short, which must not appear for
        // a failed call.
        EXPECT_EQ(line.find("failed to read"), std::string::npos) << line;
        // The reason has to stand at the very end, just before the newline, hence the extra 1.
        EXPECT_EQ(line.compare(line.size() - eio.size() - 1, eio.size(), eio), 0) << line;
        // Cuts at the last ": " and so drops the reason, leaving the text compared with the list
        // below.
        lines.insert(line.substr(0, line.rfind(": ")));
    }
    for (const char* want : {"okto_init_from_file: measuring the file's size failed at its position",
                             "okto_init_from_file: measuring the file's size failed at the seek to its end",
                             "okto_init_from_file: measuring the file's size failed at its end",
                             "okto_init_from_file: measuring the file's size failed at the seek back",
                             "okto_init_from_reader: reading the magic failed",
                             "okto_init_from_reader: reading the header failed",
                             "okto_init_from_reader: reading key-value pair 0 failed",
                             "okto_init_from_reader: reading tensor info 1 failed",
                             "okto_init_from_reader: reading the tensor data failed"}) {
        // Each listed line must have come up in some round. Further lines are allowed, such as one
        // for tensor info 0.
        EXPECT_EQ(lines.count(want), 1u) << want;
    }
}
#endif

// ---- records and accessors ----

TEST(OktoRecords, ConstructorsAndTypeTables) {
    // std::vector<bool> offers no array of bools to copy from, so the record has to store each bit
    // as a byte of its own.
    const okto_kv bits("k", std::vector<bool>{true, false, true, true});
    EXPECT_TRUE(bits.is_array);
    EXPECT_EQ(bits.get_type(), OKTO_TYPE_BOOL);
    EXPECT_EQ(bits.data, (std::vector<int8_t>{1, 0, 1, 1}));
    EXPECT_EQ(bits.get_ne(), 4u);
    EXPECT_TRUE(bits.get_val<bool>(3));

    const okto_kv one("k", std::vector<uint16_t>{9});
    // Built from a vector, a record is an array even with one element, while the double below
    // makes a scalar.
    EXPECT_TRUE(one.is_array);
    EXPECT_EQ(one.get_val<uint16_t>(0), 9);

    const okto_kv d("k", 2.5);
    EXPECT_EQ(d.get_type(), OKTO_TYPE_FLOAT64);
    // A number is kept as its raw bytes, 8 for a double, and the string list stays empty.
    EXPECT_EQ(d.data.size(), 8u);
    EXPECT_TRUE(d.data_string.empty());

    const okto_kv s("k", std::string("v"));
    EXPECT_EQ(s.get_type(), OKTO_TYPE_STRING);
    // Strings are kept in data_string and leave the byte buffer empty, so code that looks only at
    // data would take this record for an empty one.
    EXPECT_TRUE(s.data.empty());
    EXPECT_EQ(s.get_val<std::string>(), "v");

    const okto_kv none("k", std::vector<std::string>{});
    EXPECT_TRUE(none.is_array);
    EXPECT_EQ(none.get_ne(), 0u);

    EXPECT_EQ(okto_type_name(OKTO_TYPE_UINT8), std::string("u8"));
    EXPECT_EQ(okto_type_name(OKTO_TYPE_ARRAY), std::string("arr"));
    EXPECT_EQ(okto_type_name(OKTO_TYPE_FLOAT64), std::string("f64"));
    // 13 stands for no type. The name is then null and the size 0, so a caller must test the name
    // before printing it.
    EXPECT_EQ(okto_type_name((okto_type)13), nullptr);
    // Strings and arrays have no fixed element size, which the table reports as 0. It must not be
    // used as a divisor without a test.
    EXPECT_EQ(okto_type_size(OKTO_TYPE_STRING), 0u);
    EXPECT_EQ(okto_type_size(OKTO_TYPE_ARRAY), 0u);
    EXPECT_EQ(okto_type_size(OKTO_TYPE_UINT64), 8u);
    EXPECT_EQ(okto_type_size((okto_type)13), 0u);
    // Freeing null is allowed, and the parsed struct and TearDown rely on that after a failed
    // parse.
    okto_free(nullptr);
}

class OktoAccessorDeath : public testing::Test {
protected:
    void SetUp() override {
        file f;
        // The ids used below follow from this order: 0 is u32, 1 is i32 and 2 is the array of two
        // strings. The only tensor has id 0.
        f.set("u32", uint32_t(1)).set("i32", int32_t(1));
        f.set_arr("strs", std::vector<std::string>{"x", "y"});
        f.tensor("t", OVRA_TYPE_F32, {1});
        ctx = okto_writer::parse(f.build(), {true, nullptr});
        // If the parse fails, this ends SetUp and the test body does not run, so the accessors are
        // not called with a null context.
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { okto_free(ctx); }
    okto_context* ctx = nullptr;
};

TEST_F(OktoAccessorDeath, WrongIdsAndTypesEndTheProcess) {
    // Id 3 is the first one past the end. Each EXPECT_DEATH runs its statement in a child process,
    // so ctx stays usable for the next line.
    EXPECT_DEATH(okto_get_key(ctx, 3), death_match::re("ovra/src/okto:[0-9]+: OVRA_ASSERT\\(key_id >= 0 && key_id < okto_get_n_kv\\(ctx\\)\\) failed"));
    // -1 is what okto_find_key returns for a missing key, so using that result unchecked ends the
    // process here.
    EXPECT_DEATH(okto_get_kv_type(ctx, -1), "OVRA_ASSERT\\(key_id >= 0 && key_id < okto_get_n_kv\\(ctx\\)\\) failed");
    EXPECT_DEATH(okto_get_tensor_name(ctx, 1),
                 "OVRA_ASSERT\\(tensor_id >= 0 && tensor_id < okto_get_n_tensors\\(ctx\\)\\) failed");
    EXPECT_DEATH(okto_get_arr_type(ctx, 0), "OVRA_ASSERT\\(ctx->kv\\[key_id\\].is_array\\) failed");
    // The stored type must match exactly: an i32 is not converted, although it has the same size
    // and its value 1 would fit.
    EXPECT_DEATH(okto_get_val_u32(ctx, 1), "OVRA_ASSERT\\(type_to_okto_type<T>::value == type\\) failed");
    EXPECT_DEATH(okto_get_val_str(ctx, 2), "OVRA_ASSERT\\(ctx->kv\\[key_id\\].get_ne\\(\\) == 1\\) failed");
    EXPECT_DEATH(okto_get_arr_data(ctx, 2),
                 "OVRA_ASSERT\\(ctx->kv\\[key_id\\].get_type\\(\\) != OKTO_TYPE_STRING\\) failed");
    EXPECT_DEATH(okto_get_arr_str(ctx, 0, 0),
                 "OVRA_ASSERT\\(ctx->kv\\[key_id\\].get_type\\(\\) == OKTO_TYPE_STRING\\) failed");
    // Two strings have the indices 0 and 1, so 2 is the first one refused.
    EXPECT_DEATH(okto_get_arr_str(ctx, 2, 2), "OVRA_ASSERT\\(i < ctx->kv\\[key_id\\].data_string.size\\(\\)\\) failed");
    EXPECT_DEATH(okto_get_val_data(ctx, 2), "OVRA_ASSERT\\(ctx->kv\\[key_id\\].get_ne\\(\\) == 1\\) failed");
    // The check sits in the constructor, so a record with an empty key cannot be built in the
    // first place.
    EXPECT_DEATH(okto_kv("", uint8_t(1)), "OVRA_ASSERT\\(!key.empty\\(\\)\\) failed");
}

} // namespace

// Malformed okto files, one mutation a row: each must be refused with exactly
// its messages, a null result and no tensor context left behind.
#include <gtest/gtest.h>

#include "log-capture.h"
#include "okto-writer.h"
#include "okto.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using okto_writer::bytes;
using okto_writer::file;
using okto_writer::tensor_desc;

// Expected messages are compared as whole strings, so this prefix and each closing newline are
// part of the match.
const std::string R = "okto_init_from_reader: ";
// These four name the stage that failed. Where the reader reports a specific cause, that comes
// first and the stage line follows: version 0 gives two messages, while a header cut after 6 bytes
// gives HEADER alone.
const std::string HEADER = R + "failed to read header\n";
const std::string PAIRS = R + "failed to read key-value pairs\n";
const std::string INFO = R + "failed to read tensor info\n";
const std::string BLOB = R + "failed to read tensor data binary blob\n";

// The values are bits, so a row can name several modes. META asks for no tensor context, NO_ALLOC
// asks for tensors without their data, and LOAD asks for tensors with data.
enum mode : unsigned { META = 1, NO_ALLOC = 2, LOAD = 4, ALL = META | NO_ALLOC | LOAD };

// One row of the table. The messages must match the captured log in number, order and text, and
// modes limits the row to the ways of opening in which this refusal is expected.
struct refusal {
    const char* name;
    // A function rather than ready bytes, so that a file is built when a test needs it and can be
    // built again for another read.
    std::function<std::vector<uint8_t>()> build;
    std::vector<std::string> messages;
    unsigned modes = ALL;
    // Lets a size that no real buffer could hold get past a check against the remaining bytes, so
    // that a later check is reached.
    bool claim_endless_source = false; // the reader reports 2^64 - 1 bytes left
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would dump the raw bytes of the struct.
void PrintTo(const refusal& r, std::ostream* os) { *os << r.name; }

// Appends hand-made bytes behind a built file. The rows use it on a file that declares one pair or
// one tensor but contains none, so the reader takes the tail as that first entry.
std::vector<uint8_t> cat(std::vector<uint8_t> head, const bytes& tail) {
    head.insert(head.end(), tail.buf.begin(), tail.buf.end());
    return head;
}

// Meant for a size no larger than the data, since resize would otherwise append zeros instead of
// shortening. The vector is taken by value, so the caller's copy stays whole.
std::vector<uint8_t> cut(std::vector<uint8_t> data, size_t size) {
    data.resize(size);
    return data;
}

// The dimension count follows the list, so five entries give a file that declares five dimensions.
// The type is a plain int32_t so that values outside the enum, such as -1 or 44, can be written
// too. Offset and data keep their defaults.
tensor_desc desc(const std::string& name, int32_t type, std::vector<int64_t> ne) {
    tensor_desc d;
    d.name = name;
    d.n_dims = (uint32_t)ne.size();
    d.ne = ne;
    d.type = type;
    return d;
}

// Leaving out the data lets a row declare a tensor of any size without needing memory for it. The
// result is the file object rather than its bytes, because some rows also ask it for
// metadata_size() or data_offset().
file one_tensor(const tensor_desc& d) {
    file f;
    f.tensor_raw(d).omit_data();
    return f;
}

// Two 10-byte tensors; the second one's offset as given.
std::vector<uint8_t> two_tensors(uint64_t first, uint64_t second) {
    // Offsets 0 and 32 are the layout the reader expects: 10 bytes padded to the default alignment
    // of 32. Offsets 0 and 10 leave out the padding, and 32 and 64 move both tensors on by one
    // step. The fill values 1 and 2 tell the two tensors apart.
    tensor_desc a = desc("a", OVRA_TYPE_I8, {10});
    a.offset = first;
    a.data.assign(10, 1);
    tensor_desc b = desc("b", OVRA_TYPE_I8, {10});
    b.offset = second;
    b.data.assign(10, 2);
    file f;
    f.tensor_raw(a).tensor_raw(b);
    return f.build();
}

// Runs the filler on an empty buffer, so a table row can spell out its malformed bytes in a single
// expression.
bytes payload(std::function<void(bytes&)> fill) {
    bytes b;
    fill(b);
    return b;
}

// Powers chosen to land on the limits. 2^61 elements of 8 bytes are 2^64 bytes, one more than a
// uint64_t holds, so P61 - 1 of them still fit at 2^64 - 8 but overflow once padded to 32. P62
// times 2 is 2^63, just past INT64_MAX, while (P62 - 1) times 2 is 2^63 - 2 and stays below it.
const int64_t P61 = int64_t(1) << 61;
const int64_t P62 = int64_t(1) << 62;

const std::vector<refusal>& refusals() {
    // Built on the first call and shared afterwards, so references to its rows stay valid. The
    // rows copy the message constants above, which must be initialised before that call. They run
    // in the order of the file's sections, and a row should break one thing only, since an earlier
    // fault would hide the one it is meant to show.
    static const std::vector<refusal> table = {
        // ---- header ----
        {"three_bytes", [] { return std::vector<uint8_t>{'O', 'K', 'T'}; }, {R + "failed to read magic\n"}},
        {"wrong_magic", [] { return file().magic("OKTX").build(); },
         {R + "invalid magic characters: 'OKTX', expected 'OKTO'\n"}},
        {"unprintable_magic", [] { return file().magic(std::string("O\x01K\x7f", 4)).build(); },
         {R + "invalid magic characters: 'O?K?', expected 'OKTO'\n"}},
        {"version_0", [] { return file().version(0).build(); }, {R + "bad OKTO version: 0\n", HEADER}},
        {"version_big_endian_3", [] { return file().version(3u << 24).build(); },
         {R + "failed to load model: this OKTO file version 50331648 is extremely large, is there a mismatch "
              "between the host and model endianness?\n",
          HEADER}},
        {"version_1", [] { return file().version(1).build(); },
         {R + "OKTOv1 is no longer supported, please use a more up-to-date version\n", HEADER}},
        {"version_4", [] { return file().version(4).build(); },
         {R + "this OKTO file is version 4 but this software only supports up to version 3\n", HEADER}},
        {"no_version", [] { return cut(file().build(), 6); }, {HEADER}},
        {"negative_tensor_count", [] { return file().n_tensors(-1).build(); },
         {R + "number of tensors is -1 but must be in [0, " + std::to_string(SIZE_MAX / sizeof(okto_tensor_info)) +
              "]\n",
          HEADER}},
        {"tensor_count_above_limit",
         [] { return file().n_tensors((int64_t)(SIZE_MAX / sizeof(okto_tensor_info)) + 1).build(); },
         {R + "number of tensors is " + std::to_string(SIZE_MAX / sizeof(okto_tensor_info) + 1) +
              " but must be in [0, " + std::to_string(SIZE_MAX / sizeof(okto_tensor_info)) + "]\n",
          HEADER}},
        {"negative_kv_count", [] { return file().n_kv(-1).build(); },
         {R + "number of key value pairs is -1 but must be in [0, " + std::to_string(SIZE_MAX / sizeof(okto_kv)) +
              "]\n",
          HEADER}},
        {"short_kv_count", [] { return cut(file().build(), 20); }, {HEADER}},

        // ---- key/value pairs ----
        {"more_pairs_than_written", [] { return file().n_kv(1).build(); }, {PAIRS}},
        {"key_above_1gib", [] { return cat(file().n_kv(1).build(), payload([](bytes& b) { b.u64((1u << 30) + 1); })); },
         {"read: string length 1073741825 exceeds maximum 1073741824\n", PAIRS}},
        {"key_beyond_end",
         [] { return cat(file().n_kv(1).build(), payload([](bytes& b) { b.u64(100).raw("abc", 3); })); },
         {"read: string length 100 exceeds remaining file size 3 bytes\n", PAIRS}},
        {"empty_key", [] { return file().set("a", uint8_t(1)).set("", uint8_t(1)).build(); },
         {R + "key 1 is empty\n", PAIRS}},
        {"duplicate_key", [] { return file().set("a", uint8_t(1)).set("a", 2.0f).build(); },
         {R + "duplicate key 'a' for KV pair 1\n", PAIRS}},
        {"value_type_13", [] { return file().set_raw("a", 13, bytes()).build(); },
         {R + "key 'a' has invalid OKTO type 13\n", PAIRS}},
        {"array_of_arrays",
         [] { return file().set_raw("a", OKTO_TYPE_ARRAY, payload([](bytes& b) { b.u32(9).u64(0); })).build(); },
         {R + "key 'a' has invalid OKTO type 9\n", PAIRS}},
        {"array_of_type_13",
         [] { return file().set_raw("a", OKTO_TYPE_ARRAY, payload([](bytes& b) { b.u32(13).u64(0); })).build(); },
         {R + "key 'a' has invalid OKTO type 13\n", PAIRS}},
        {"array_count_above_1gib",
         [] {
             // No elements follow the declared count of 2^30 + 1. Unlike an oversized string
             // length, an oversized array count is refused without a message of its own, so PAIRS
             // stands alone.
             return file()
                 .set_raw("a", OKTO_TYPE_ARRAY, payload([](bytes& b) { b.u32(OKTO_TYPE_UINT8).u64((1u << 30) + 1); }))
                 .build();
         },
         {PAIRS}},
        {"array_beyond_end",
         [] {
             // Three 4-byte values need 12 bytes and 11 are there, the smallest possible
             // shortfall.
             return file()
                 .set_raw("a", OKTO_TYPE_ARRAY, payload([](bytes& b) { b.u32(OKTO_TYPE_UINT32).u64(3).zeros(11); }))
                 .build();
         },
         {PAIRS}},
        {"string_array_count_beyond_end",
         [] {
             // Each string needs at least its 8-byte length, so four need 32 bytes even when
             // empty. With 31 the count itself cannot be right, and no string length message is
             // expected.
             return file()
                 .set_raw("a", OKTO_TYPE_ARRAY, payload([](bytes& b) { b.u32(OKTO_TYPE_STRING).u64(4).zeros(31); }))
                 .build();
         },
         {PAIRS}},
        {"string_element_beyond_end",
         [] {
             // The 19 bytes after the count are more than the 16 that two lengths need, so the
             // count is plausible and the first string reads well. The second then claims 50 bytes
             // with 2 left, which brings the string reader's own message.
             return file()
                 .set_raw("a", OKTO_TYPE_ARRAY,
                          payload([](bytes& b) { b.u32(OKTO_TYPE_STRING).u64(2).str("x").u64(50).raw("yz", 2); }))
                 .build();
         },
         {"read: string length 50 exceeds remaining file size 2 bytes\n", PAIRS}},
        {"short_scalar", [] { return file().set_raw("a", OKTO_TYPE_UINT32, payload([](bytes& b) { b.u8(1).u8(2); })).build(); },
         {PAIRS}},
        {"short_string_value",
         [] { return file().set_raw("a", OKTO_TYPE_STRING, payload([](bytes& b) { b.u64(9).raw("short", 5); })).build(); },
         {"read: string length 9 exceeds remaining file size 5 bytes\n", PAIRS}},
        {"no_value_type", [] { return cat(file().n_kv(1).build(), payload([](bytes& b) { b.str("a"); })); }, {PAIRS}},

        // ---- alignment ----
        {"alignment_u64", [] { return file().set("general.alignment", uint64_t(32)).build(); },
         {R + "key 'general.alignment' must be of type u32 but is u64\n"}},
        {"alignment_f32", [] { return file().set("x", 1).set("general.alignment", 32.0f).build(); },
         {R + "key 'general.alignment' must be of type u32 but is f32\n"}},
        {"alignment_array", [] { return file().set_arr("general.alignment", std::vector<uint32_t>{32}).build(); },
         {R + "key 'general.alignment' must be of type u32 but is arr\n"}},
        {"alignment_0", [] { return file().set("general.alignment", uint32_t(0)).build(); },
         {R + "alignment 0 is not a power of 2\n"}},
        {"alignment_48", [] { return file().set("general.alignment", uint32_t(48)).build(); },
         {R + "alignment 48 is not a power of 2\n"}},

        // ---- tensor infos ----
        {"name_64_bytes",
         [] { return file().tensor("ok", OVRA_TYPE_F32, {1}).tensor(std::string(64, 'n'), OVRA_TYPE_F32, {1}).build(); },
         {R + "tensor name 1 is too long: 64 >= 64\n", INFO}},
        {"name_beyond_end", [] { return cat(file().n_tensors(1).build(), payload([](bytes& b) { b.u64(10).raw("ab", 2); })); },
         {"read: string length 10 exceeds remaining file size 2 bytes\n", INFO}},
        {"duplicate_name", [] { return file().tensor("t", OVRA_TYPE_F32, {1}).tensor("t", OVRA_TYPE_F32, {2}).build(); },
         {R + "duplicate tensor name 't' for tensor 1\n", INFO}},
        {"five_dims", [] { return one_tensor(desc("t", OVRA_TYPE_F32, {1, 1, 1, 1, 1})).build(); },
         {R + "tensor 't' has invalid number of dimensions: 5 > 4\n", INFO}},
        {"negative_dim", [] { return one_tensor(desc("t", OVRA_TYPE_F32, {4, -3})).build(); },
         {R + "tensor 't' dimension 1 has invalid number of elements: -3 < 0\n", INFO}},
        {"element_count_overflow", [] { return one_tensor(desc("t", OVRA_TYPE_I8, {P62, 2, 1, 1})).build(); },
         {R + "incorrect shape for a tensor 't' may cause overflow errors: (4611686018427387904, 2, 1, 1) is >= "
              "INT64_MAX (9223372036854775807)\n",
          INFO}},
        {"byte_size_overflow", [] { return one_tensor(desc("t", OVRA_TYPE_F32, {P61, 2, 1, 1})).build(); },
         {R + "tensor 't' with shape (2305843009213693952, 2, 1, 1) has a size in bytes > 18446744073709551615\n",
          INFO}},
        {"type_44", [] { return one_tensor(desc("t", 44, {1})).build(); },
         {R + "tensor 't' has invalid ovra type 44. should be in [0, 44)\n", INFO}},
        {"type_negative", [] { return one_tensor(desc("t", -1, {1})).build(); },
         {R + "tensor 't' has invalid ovra type -1. should be in [0, 44)\n", INFO}},
        {"removed_type", [] { return one_tensor(desc("t", 4, {8})).build(); },
         {R + "tensor 't' of type 4 (REMOVED) has 8 elements per row, not a multiple of block size (0)\n", INFO}},
        {"partial_block", [] { return one_tensor(desc("t", OVRA_TYPE_Q4_0, {48, 2})).build(); },
         {R + "tensor 't' of type 2 (q4_0) has 48 elements per row, not a multiple of block size (32)\n", INFO}},
        {"no_offset",
         [] {
             // The offset is the last field of a tensor info and takes 8 bytes, so removing 4
             // leaves half of it.
             const file f = one_tensor(desc("t", OVRA_TYPE_F32, {1}));
             return cut(f.build(), f.metadata_size() - 4);
         },
         {INFO}},
        {"short_dims",
         [] {
             // Takes 24 bytes off the end: the offset (8), the type (4), the second dimension (8)
             // and half of the first. The reader runs out while it reads the dimensions.
             const file f = one_tensor(desc("t", OVRA_TYPE_F32, {2, 2}));
             return cut(f.build(), f.metadata_size() - 4 - 8 - 8 - 4);
         },
         {INFO}},

        // ---- data section ----
        {"padding_beyond_end",
         [] {
             // The tensor info is complete here; only the padding up to the data section is one
             // byte short. The metadata therefore parses and the seek is what fails, without an
             // INFO line.
             const file f = one_tensor(desc("t", OVRA_TYPE_F32, {1}));
             return cut(f.build(), f.data_offset() - 1);
         },
         {R + "failed to seek to beginning of data section\n"}},
        {"gap_between_tensors", [] { return two_tensors(0, 10); },
         {R + "tensor 'b' has offset 10, expected 32\n", R + "failed to read tensor data\n"}},
        {"first_tensor_not_at_0", [] { return two_tensors(32, 64); },
         {R + "tensor 'a' has offset 32, expected 0\n", R + "failed to read tensor data\n"}},
        {"size_overflows_padding", [] { return one_tensor(desc("t", OVRA_TYPE_F64, {P61 - 1})).build(); },
         {R + "tensor 't' size 18446744073709551608 overflows after padding (alignment 32)\n"}},
        {"total_size_overflows",
         [] {
             // Each tensor is 2^62 elements of 2 bytes, or 2^63 bytes, which is valid alone. Only
             // the sum of the two, 2^64, no longer fits.
             tensor_desc b = desc("b", OVRA_TYPE_I16, {P62});
             // This is where the second tensor belongs after the 2^63 bytes of the first. Any
             // other value would be refused for the offset before the sum is tried.
             b.offset = uint64_t(1) << 63;
             file f;
             f.tensor_raw(desc("a", OVRA_TYPE_I16, {P62})).tensor_raw(b).omit_data();
             return f.build();
         },
         {R + "tensor 'b' size overflow, cannot accumulate size 9223372036854775808 + 9223372036854775808\n"}},
        {"context_size_overflows",
         [] {
             // (2^61 - 20) elements of 8 bytes come to 2^64 - 160, already a multiple of the
             // alignment, so padding adds nothing and the size checks on the tensor pass. Without
             // the claimed source, the data would be found missing first and the row would end in
             // BLOB.
             file f;
             // 2^64 - 160 bytes of data fit the claimed source but not beside the tensor records.
             f.alignment(8).tensor_raw(desc("t", OVRA_TYPE_F64, {P61 - 20})).omit_data();
             return f.build();
         },
         {R + "memory size overflow while allocating ovra context\n"}, LOAD, true},
        {"data_missing",
         [] {
             // The tensor info stays intact and its 16 bytes of data are absent, so the row is
             // limited to LOAD, the mode that asks for the data.
             file f;
             f.tensor("a", OVRA_TYPE_F32, {4}).omit_data();
             return f.build();
         },
         {BLOB}, LOAD},
        {"data_one_byte_short", [] { const std::vector<uint8_t> b = two_tensors(0, 32); return cut(b, b.size() - 1); },
         {BLOB}, LOAD},
        // Declares 4 EiB of data: refused before any of it is allocated.
        {"huge_declared_data", [] { return one_tensor(desc("t", OVRA_TYPE_I8, {P62})).build(); }, {BLOB}, LOAD},
        // Shapes the tensor context cannot hold although the reader's own limits pass them.
        {"element_count_at_limit", [] { return one_tensor(desc("t", OVRA_TYPE_I8, {P62 - 1, 2, 1, 1})).build(); },
         {R + "failed to create tensors\n"}, NO_ALLOC},
        {"zero_dim_before_huge_ones", [] { return one_tensor(desc("t", OVRA_TYPE_I8, {INT64_MAX, 0, 2, 1})).build(); },
         {R + "failed to create tensors\n"}, NO_ALLOC},
    };
    return table;
}

// Holds no state; it names the suite and fixes the parameter type.
class OktoRefuse : public testing::TestWithParam<refusal> {};

// Builds the row's file once and opens it anew in each mode the row allows, with a fresh reader,
// log and tensor pointer for every pass.
TEST_P(OktoRefuse, MessagesAndNullResult) {
    const refusal& c = GetParam();
    const std::vector<uint8_t> data = c.build();
    for (unsigned m : {META, NO_ALLOC, LOAD}) {
        if ((c.modes & m) == 0) continue;
        // Several passes share the expectations below, so the trace adds the mode to a failure
        // message.
        SCOPED_TRACE(m == META ? "no tensors" : m == NO_ALLOC ? "tensors without data" : "tensors with data");
        // Declared inside the loop so that a pass compares only its own messages.
        log_capture log;
        // Starts as null, so a value other than null after the call means that a refused file left
        // a tensor context behind. In META mode the reader is not given this pointer at all.
        ovra_context* tensors = nullptr;
        // The first member asks for tensors without data, the second says where to put the tensor
        // context. LOAD is the case with false and a pointer.
        okto_init_params params = {m == NO_ALLOC, m == META ? nullptr : &tensors};
        okto_writer::memory_source src = {data.data(), data.size()};
        okto_reader r = okto_writer::memory_reader(&src);
        // Has to come after memory_reader() has set up the reader and before the file is opened.
        // The source keeps its true size; only the reader's count of remaining bytes is changed.
        if (c.claim_endless_source) r.nbytes_remain = UINT64_MAX;
        okto_context* ctx = okto_init_from_reader(&r, params);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(tensors, nullptr);
        // Compares the whole list, so an additional, missing or reordered message fails as well as
        // a wrong text.
        EXPECT_EQ(log.lines, c.messages);
        // Both pointers are null when the row passes; the releases matter when a file is accepted
        // against expectation.
        okto_free(ctx);
        ovra_free(tensors);
    }
}

// The row's name becomes the end of the test name, as in
// Okto/OktoRefuse.MessagesAndNullResult/version_0. Names must therefore be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Okto, OktoRefuse, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<refusal>& info) { return std::string(info.param.name); });

// A reader that delivers a few bytes a call refuses the same files the same way.
TEST(OktoRefuseChunked, SameRefusalsWhateverTheReadSize) {
    for (const refusal& c : refusals()) {
        // The parse below asks for no tensor context and has no way to claim an endless source, so
        // only rows that are refused in every mode can be expected to fail here.
        if (c.modes != ALL) continue;
        // With 1 byte a call, every field wider than a byte arrives in pieces. With 7, a u64 is
        // split into 7 and 1, so the reader has to join a long and a short part.
        for (size_t chunk : {size_t(1), size_t(7)}) {
            const std::vector<uint8_t> data = c.build();
            // A new capture for each chunk size, so the messages of the previous read are not
            // counted again.
            log_capture log;
            EXPECT_EQ(okto_writer::parse(data, {true, nullptr}, chunk), nullptr) << c.name;
            // The row's name and the chunk size are added because one test covers the whole table
            // and would not otherwise show which read differed.
            EXPECT_EQ(log.lines, c.messages) << c.name << " read " << chunk << " bytes at a time";
        }
    }
}

} // namespace

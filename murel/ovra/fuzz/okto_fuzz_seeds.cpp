// Writes a few valid okto files as the seed corpus of okto_fuzz.
#include "okto-writer.h"
#include "ovra-platform.h"

#include <stdio.h>

#include <string>
#include <vector>

// Builds the seeds in memory first and writes them at the end. Returns 2 for a bad command line, 1
// at the first failed save and 0 once the whole list is written.
int main(int argc, char** argv) {
    if (argc != 2) {
        ovra_plat_log_printf("usage: %s <folder>\n", argv[0]);
        return 2;
    }
    // A word such as "--help" is an option the tool lacks, not the folder to write into.
    if (argv[1][0] == '-') {
        ovra_plat_log_printf("%s: refusing to write into %s: an output name may not begin with '-'\n", argv[0], argv[1]);
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<std::pair<std::string, okto_writer::file>> seeds;

    seeds.push_back({"empty", okto_writer::file()});

    okto_writer::file meta;
    // The casts pick the stored value type: a bare 1 would be an int. With the two lines below,
    // each type of okto_type except the array gets a key.
    meta.version(2).set("u8", uint8_t(1)).set("i8", int8_t(-1)).set("u16", uint16_t(2)).set("i16", int16_t(-2));
    meta.set("u32", uint32_t(3)).set("i32", int32_t(-3)).set("f32", 0.5f).set("bool", true).set("str", "text");
    meta.set("u64", uint64_t(4)).set("i64", int64_t(-4)).set("f64", 0.25);
    // The last token is empty, so it is stored as a zero byte count with no bytes after it.
    meta.set_arr("tokens", std::vector<std::string>{"a", "bc", ""});
    meta.set_arr("ids", std::vector<int32_t>{1, 2, 3}).set_arr("flags", std::vector<bool>{true, false});
    seeds.push_back({"metadata", meta});

    okto_writer::file model;
    model.set("general.architecture", "demo").set("demo.block_count", uint32_t(2));
    // 4 x 3 elements need the 12 floats given here; the tensors below pass no values.
    model.tensor("embd", OVRA_TYPE_F32, {4, 3}, std::vector<float>(12, 1.0f));
    model.tensor("norm", OVRA_TYPE_F16, {4});
    model.tensor("proj", OVRA_TYPE_Q4_0, {32, 2});
    model.tensor("scalar", OVRA_TYPE_I32, {});
    seeds.push_back({"model", model});

    okto_writer::file packed;
    // With alignment 1, a takes 3 bytes and b's 16-bit elements can start at odd offset 3.
    packed.alignment(1).tensor("a", OVRA_TYPE_I8, {3}).tensor("b", OVRA_TYPE_I16, {2, 1, 1, 2});
    seeds.push_back({"alignment-1", packed});

    okto_writer::file wide;
    // x holds 5 two-byte values; its 10 bytes round up to 64, where y starts.
    wide.alignment(64).tensor("x", OVRA_TYPE_BF16, {5}).tensor("y", OVRA_TYPE_Q8_0, {64});
    seeds.push_back({"alignment-64", wide});

    for (const auto& seed : seeds) {
        const std::string path = dir + "/" + seed.first + ".okto";
        if (!seed.second.save(path)) {
            ovra_plat_log_printf("%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
    }
    return 0;
}

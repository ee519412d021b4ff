// Formatting, logging and metadata-text helpers.
#include "murel-impl.h"
#include "okto-writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collects log texts. The callback is static so that it converts to a plain function pointer, and
// the object itself travels through the user pointer. It must therefore stay alive until the
// callback is replaced.
struct captured {
    std::vector<std::string> texts;
    static void on_log(ovra_log_level, const char* text, void* user) {
        static_cast<captured*>(user)->texts.emplace_back(text);
    }
};

TEST(MurelImpl, LogDeliversShortAndLongMessagesWhole) {
    captured cap;
    murel_log_set(captured::on_log, &cap);
    // With its terminator, a message of 127 characters takes exactly 128 bytes, one of 128 needs a
    // byte more, and 5000 is far beyond that.
    for (size_t n : {size_t(127), size_t(128), size_t(5000)}) {
        const std::string msg(n, 'x');
        murel_log_internal(OVRA_LOG_LEVEL_INFO, "%s", msg.c_str());
        ASSERT_FALSE(cap.texts.empty());
        EXPECT_EQ(cap.texts.back(), msg) << n;
    }
    murel_log_set(nullptr, nullptr);
    ovra_log_callback cb = nullptr;
    // Starts out non-null, so the null found below proves that murel_log_get wrote to it. For the
    // callback it is only required that the old one is gone.
    void* ud = &cap;
    murel_log_get(&cb, &ud);
    EXPECT_NE(cb, captured::on_log);
    EXPECT_EQ(ud, nullptr);
}

TEST(MurelImpl, LogSetReachesTheTensorLibrary) {
    captured cap;
    murel_log_set(captured::on_log, &cap);
    ovra_log_internal(OVRA_LOG_LEVEL_WARN, "from the tensor library\n");
    ovra_log_callback cb = nullptr;
    void* ud = nullptr;
    murel_log_get(&cb, &ud);
    // Reset before the assertions, because a failing ASSERT returns at once and would leave a
    // callback pointing to the dead cap.
    murel_log_set(nullptr, nullptr);
    ASSERT_EQ(cap.texts.size(), 1u);
    EXPECT_EQ(cap.texts[0], "from the tensor library\n");
    EXPECT_EQ(cb, captured::on_log);
    EXPECT_EQ(ud, &cap);
}

TEST(MurelImpl, FormatAndShapes) {
    EXPECT_EQ(murel_format("%s-%05d", "a", 7), "a-00007");
    EXPECT_EQ(murel_format("%s", std::string(1000, 'y').c_str()).size(), 1000u);
    // Numbers are right-aligned to six columns and joined by a comma and a space.
    EXPECT_EQ(murel_format_shape_list({4096, 32000}), "  4096,  32000");
    ovra_tensor t{};
    t.ne[0] = 3; t.ne[1] = 1; t.ne[2] = 1; t.ne[3] = 1;
    EXPECT_EQ(murel_format_tensor_shape(&t), "     3,      1,      1,      1");
    // An empty list has no first element, and callers get an exception for it, not an empty text.
    EXPECT_THROW(murel_format_shape_list({}), std::out_of_range);
}

TEST(MurelImpl, MetadataValueTexts) {
    okto_writer::file f;
    std::vector<int32_t> hundred(100);
    for (int i = 0; i < 100; i++) hundred[i] = i;
    f.set("b", true).set("f", 0.5f).set("neg", int64_t(-3)).set("s", "plain");
    f.set_arr("ints", hundred);
    f.set_arr("strs", std::vector<std::string>{"a\"b", "c\\d"});
    const std::vector<uint8_t> bytes = f.build();
    okto_context* ctx = okto_writer::parse(bytes, okto_init_params{true, nullptr});
    ASSERT_NE(ctx, nullptr);
    auto text = [&](const char* key, size_t limit = SIZE_MAX) {
        return okto_kv_to_str(ctx, okto_find_key(ctx, key), limit);
    };
    EXPECT_EQ(text("b"), "true");
    EXPECT_EQ(text("f"), "0.500000");
    EXPECT_EQ(text("neg"), "-3");
    EXPECT_EQ(text("s"), "plain");
    // Quotes and backslashes inside array strings are escaped, so a"b appears as "a\"b".
    EXPECT_EQ(text("strs"), "[\"a\\\"b\", \"c\\\\d\"]");
    const std::string full = text("ints");
    EXPECT_EQ(full.front(), '[');
    EXPECT_EQ(full.back(), ']');
    // The limit is approximate: the text runs a little past 40 characters but stays below 48. The
    // missing closing bracket shows that it was cut.
    const std::string cut = text("ints", 40);
    EXPECT_EQ(cut.front(), '[');
    EXPECT_NE(cut.back(), ']');
    EXPECT_GT(cut.size(), 40u);
    EXPECT_LT(cut.size(), 48u);
    okto_free(ctx);
}

}  // namespace

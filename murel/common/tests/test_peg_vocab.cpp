// The PEG special-token table, taken from a vocabulary loaded the way a model
// loads its own.
#include "../../tests/vocab_test_util.h"
#include "peg-parser.h"

#include <gtest/gtest.h>

namespace {

TEST(PegVocab, SpecialTokensFromTheVocabulary) {
    vocab_test::bpe_file b;
    b.add("a");
    b.add("b");
    b.add("<tool>", 3);   // 2: control
    b.add("<plain>", 1);  // 3: normal
    b.add("<user>", 4);   // 4: user-defined
    const auto vocab = vocab_test::load(b);
    common_peg_special_tokens t;
    t.by_text["stale"] = 99;
    common_peg_special_tokens_from_vocab(vocab.get(), t);
    EXPECT_EQ(t.find("stale"), -1);
    EXPECT_EQ(t.find("<tool>"), 2);
    EXPECT_EQ(t.find("<user>"), 4);
    EXPECT_EQ(t.find("<plain>"), -1);
    EXPECT_EQ(t.by_id.size(), 2u);
    EXPECT_EQ(t.by_id.at(4).text, "<user>");
    EXPECT_NE(t.by_id.at(4).attributes & MUREL_TOKEN_ATTR_USER_DEFINED, 0);
    EXPECT_NE(t.by_id.at(2).attributes & MUREL_TOKEN_ATTR_CONTROL, 0);

    // a builder with the table makes tokens of special texts and literals of the rest
    common_peg_parser_builder builder(t);
    EXPECT_EQ(builder.arena().node(builder.token("<tool>").id).kind, COMMON_PEG_TOKEN);
    EXPECT_EQ(builder.arena().node(builder.token("<plain>").id).kind, COMMON_PEG_LITERAL);
}

}  // namespace

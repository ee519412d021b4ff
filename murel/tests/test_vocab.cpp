// Vocabulary record, loading from metadata, pre-tokenizer selection, the
// end-of-generation set, the summary log and the public vocabulary functions.
#include "vocab_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vocab_test;

namespace {

// "a" "b" "c" "ab" byte-level vocabulary with one merge, plus any extra tokens.
bpe_file small_bpe(const std::string& pre = "gpt-2") {
    // Ids follow the order of the add calls: "a" is 0, "b" 1, "c" 2, "ab" 3 and the newline 4, so
    // the first token a test adds gets id 5. The tests below write these numbers out, so an
    // insertion or reordering here shifts their expected ids.
    bpe_file b(pre);
    b.add("a");
    b.add("b");
    b.add("c");
    b.add("ab");
    b.add(bl("\n"));
    b.merges = {"a b"};
    return b;
}

TEST(Vocab, FreshRecordHasItsDefaults) {
    murel_vocab v;
    EXPECT_EQ(v.get_type(), MUREL_VOCAB_TYPE_SPM);
    // The default ids exist before there is any table: BOS is 1 and EOS 2 although the record
    // holds no tokens. Only loading checks ids against the token count, so code that uses a bare
    // record must not index with them.
    EXPECT_EQ(v.n_tokens(), 0u);
    EXPECT_EQ(v.token_bos(), 1);
    EXPECT_EQ(v.token_eos(), 2);
    EXPECT_EQ(v.token_unk(), 0);
    EXPECT_EQ(v.token_nl(), 13);
    for (murel_token id : {v.token_eot(), v.token_eom(), v.token_sep(), v.token_pad(), v.token_mask(),
                           v.token_fim_pre(), v.token_fim_suf(), v.token_fim_mid(), v.token_fim_pad(),
                           v.token_fim_rep(), v.token_fim_sep()}) {
        EXPECT_EQ(id, MUREL_TOKEN_NULL);
    }
    EXPECT_TRUE(v.get_escape_whitespaces());
    // The unset special ids hold MUREL_TOKEN_NULL, so asking whether such an id ends generation
    // has to give a plain no.
    EXPECT_FALSE(v.is_eog(MUREL_TOKEN_NULL));
}

TEST(Vocab, LoadsTokensScoresTypesAndSpecialIds) {
    bpe_file b = small_bpe();
    b.add("");                  // 5: replaced
    b.add("<|endoftext|>", 3);  // 6
    b.add("x", 2);              // 7
    // Integer scores are accepted and converted to float, so token 3 reads back as -4.0. A score
    // array of doubles is refused in the table of broken metadata below.
    b.set_arr("tokenizer.ovra.scores", std::vector<int32_t>{-1, -2, -3, -4, -5, -6, -7, -8});
    b.set("tokenizer.ovra.eos_token_id", uint32_t(6));
    // Valid ids run from 0 to 7 here, so 8 is the first one out of range. It falls back to the
    // default -1 with a warning and the load goes on.
    b.set("tokenizer.ovra.padding_token_id", uint32_t(8));  // == token count: ignored
    murel_log_capture log;
    auto v = load(b);
    EXPECT_EQ(v->get_type(), MUREL_VOCAB_TYPE_BPE);
    EXPECT_EQ(v->get_pre_type(), MUREL_VOCAB_PRE_TYPE_GPT_2);
    EXPECT_EQ(v->n_tokens(), 8u);
    EXPECT_EQ(v->token_get_data(5).text, "[EMPTY_5]");
    EXPECT_EQ(v->text_to_token("[EMPTY_5]"), 5);
    // Lookup is by exact text: neither another letter case nor a trailing space finds a token.
    EXPECT_EQ(v->text_to_token("A"), MUREL_TOKEN_NULL);
    EXPECT_EQ(v->text_to_token("ab "), MUREL_TOKEN_NULL);
    EXPECT_FLOAT_EQ(v->token_get_data(3).score, -4.0f);
    EXPECT_EQ(v->token_get_attr(0), MUREL_TOKEN_ATTR_NORMAL);
    EXPECT_EQ(v->token_get_attr(7), MUREL_TOKEN_ATTR_UNKNOWN);
    // The longest text is "<|endoftext|>" with 13 bytes. The replacement "[EMPTY_5]" has 9 and
    // does not change the maximum.
    EXPECT_EQ(v->pimpl->max_token_len, 13);
    EXPECT_EQ(v->token_eos(), 6);
    EXPECT_EQ(v->token_bos(), MUREL_TOKEN_NULL);  // the default 11 is beyond the table
    EXPECT_EQ(v->token_pad(), MUREL_TOKEN_NULL);
    EXPECT_EQ(v->token_nl(), 4);
    EXPECT_TRUE(v->get_clean_spaces());
    EXPECT_FALSE(v->get_escape_whitespaces());
    // An empty token, a default id out of range and a bad id from the file each give one message,
    // and none of them stops the load.
    EXPECT_EQ(log.count("empty token at index 5"), 1u);
    EXPECT_EQ(log.count("default special token 'tokenizer.ovra.bos_token_id' = 11 out of vocab range"), 1u);
    EXPECT_EQ(log.count("bad special token: 'tokenizer.ovra.padding_token_id' = 8, using default id -1"), 1u);
    EXPECT_EQ(v->pimpl->find_bpe_rank("a", "b"), 0);
    // The unknown-type token 7 is cached next to the control token 6, while the normal tokens 0 to
    // 5 stay out.
    EXPECT_EQ(v->pimpl->cache_special_tokens, (std::vector<murel_token>{6, 7}));
}

TEST(Vocab, MergeRulesSplitAtTheFirstSpaceAfterTheFirstByte) {
    bpe_file b = small_bpe();
    b.add("b c");
    // The rank is the position in this list, and a rule without a usable separator still takes its
    // place. The search skips the first byte, so "a b c" splits into "a" and "b c", and " ab"
    // finds no separator because its only space is that first byte. "a b" therefore has rank 2 and
    // "c c" rank 3.
    b.merges = {"a b c", " ab", "a b", "c c"};
    b.add("cc");
    auto v = load(b);
    EXPECT_EQ(v->pimpl->find_bpe_rank("a", "b c"), 0);
    EXPECT_EQ(v->pimpl->find_bpe_rank("", ""), 1);     // no separator: both halves empty
    EXPECT_EQ(v->pimpl->find_bpe_rank("a", "b"), 2);
    EXPECT_EQ(v->pimpl->find_bpe_rank("c", "c"), 3);
    EXPECT_EQ(v->pimpl->find_bpe_rank("b", "c"), -1);
    b.merges = {"a b", "a b"};
    EXPECT_EQ(load(b)->pimpl->find_bpe_rank("a", "b"), 0);  // a repeated rule keeps its first rank
}

TEST(Vocab, RefusesBrokenMetadataWithAMessage) {
    // One row takes a loadable vocabulary, breaks it with a single edit and gives the whole error
    // text. The comparison is exact, so the newline that ends some of the messages belongs to the
    // expectation.
    struct refusal {
        const char* name;
        std::function<void(bpe_file&)> edit;
        std::string message;
    };
    const std::vector<refusal> cases = {
        {"unknown tokenizer", [](bpe_file& b) { b.set("tokenizer.ovra.model", "gpt3"); }, "unknown tokenizer: 'gpt3'"},
        {"no merges", [](bpe_file& b) { b.write_merges = false; }, "cannot find tokenizer merges in model file\n"},
        {"gemma4 without merges",
         [](bpe_file& b) {
             // The name "kimi-k2" lets a byte-pair file load without merges, as a later test
             // shows. Under the gemma4 tokenizer the same name gives no such exemption, and the
             // missing merges are still an error.
             b.set("tokenizer.ovra.model", std::string("gemma4"));
             b.set("tokenizer.ovra.pre", std::string("kimi-k2"));
             b.write_merges = false;
         },
         "cannot find tokenizer merges in model file\n"},
        {"merges of another type", [](bpe_file& b) { b.set_arr("tokenizer.ovra.merges", std::vector<int32_t>{1}); },
         "invalid okto type for tokenizer.ovra.merges"},
        {"pre-tokenizer compared exactly", [](bpe_file& b) { b.set("tokenizer.ovra.pre", "Qwen2"); },
         "unknown pre-tokenizer type: 'Qwen2'"},
        {"pre-tokenizer of another type", [](bpe_file& b) { b.set("tokenizer.ovra.pre", uint32_t(2)); },
         "key tokenizer.ovra.pre has wrong type u32 but expected type str"},
        {"token type count of another type",
         [](bpe_file& b) { b.set("tokenizer.ovra.token_type_count", int32_t(2)); },
         "key tokenizer.ovra.token_type_count has wrong type i32 but expected type u32"},
        {"scores of f64", [](bpe_file& b) { b.set_arr("tokenizer.ovra.scores", std::vector<double>{0, 0, 0, 0, 0}); },
         "invalid okto type for tokenizer.ovra.scores"},
        {"short scores", [](bpe_file& b) { b.set_arr("tokenizer.ovra.scores", std::vector<float>{0, 0}); },
         "Index out of array bounds for scores (2 < 5)\n"},
        {"short token types", [](bpe_file& b) { b.types = {1, 1, 1}; }, "Index out of array bounds for toktypes (3 < 5)\n"},
        {"duplicate token text", [](bpe_file& b) { b.add("ab"); }, "duplicate token text at index 5: 'ab' (also at 3)"},
        {"prepend scheme compared exactly",
         [](bpe_file& b) { b.set("tokenizer.ovra.metaspace.prepend_scheme", "First"); },
         "unknown metaspace prepend_scheme: 'First'"},
        {"suppress tokens of another type",
         [](bpe_file& b) { b.set_arr("tokenizer.ovra.suppress_tokens", std::vector<uint32_t>{1}); },
         "invalid okto type for tokenizer.ovra.suppress_tokens"},
        {"phi-3 without <unk>",
         [](bpe_file& b) {
             // The model name alone switches on the Phi-3 attribute changes, which look up their
             // tokens by text. The other three are added here so that "<unk>" is the only one that
             // can be reported as missing.
             b.set("general.name", "Phi-3 mini");
             b.add("</s>");
             b.add("<s>");
             b.add("<|endoftext|>");
         },
         "token '<unk>' is missing from the vocabulary"},
    };
    for (const refusal& c : cases) {
        // Each case starts from a fresh vocabulary, so an edit cannot leak into the next row.
        bpe_file b = small_bpe();
        c.edit(b);
        EXPECT_EQ(load_error(b.build()), c.message) << c.name;
    }

    okto_writer::file no_model;
    no_model.set("general.architecture", "murel");
    EXPECT_EQ(load_error(no_model), "key not found in model: tokenizer.ovra.model");
    okto_writer::file no_tokens;
    // The merges key is present, though its list has no entries, so the load gets past the merge
    // check and the refusal is about the missing tokens.
    no_tokens.set("tokenizer.ovra.model", "gpt2").set_arr("tokenizer.ovra.merges", std::vector<std::string>{});
    EXPECT_EQ(load_error(no_tokens), "cannot find tokenizer vocab in model file\n");
}

// Merging starts from single characters and reads only the ranks, so a rule
// may join texts that are no tokens on their way to one that is.
TEST(Vocab, MergeRulesMayNameTextsThatAreNoTokens) {
    bpe_file b;
    for (const char* t : {"a", "b", "c", "abc"}) b.add(t);
    b.add(bl("\n"));
    // For "abc", rank 0 joins "a" and "b" to "ab", then rank 1 joins that with "c" to "abc", which
    // is token 3. "ab" alone ends as a text without a token and is written as its bytes, 0 and 1.
    // The rule "c q" names a text the table lacks and must not stop the load.
    b.merges = {"a b", "ab c", "c q"};
    auto v = load(b);
    EXPECT_EQ(v->pimpl->find_bpe_rank("ab", "c"), 1);
    EXPECT_EQ(v->tokenize_to_vector("abc", false, false), (std::vector<murel_token>{3}));
    EXPECT_EQ(v->tokenize_to_vector("ab", false, false), (std::vector<murel_token>{0, 1}));  // bytes of "ab"
}

// A file may ask for special tokens it lacks; the worker never adds any, so
// the model loads and only a call that adds the missing one fails.
TEST(Vocab, MissingSpecialTokensFailOnlyTheCallsThatAddThem) {
    struct row {
        const char* name;
        std::function<okto_writer::file()> file;
        std::string message;
        std::vector<murel_token> plain;  // "ab" without special tokens
    };
    // Ids are "[UNK]" 0, "[CLS]" 1 and the word "ab" 2. No SEP id is set in either variant;
    // without the BOS id the call already fails on BOS, and with it the call gets as far as SEP.
    auto bert = [](bool with_bos) {
        scored_file f("bert");
        f.add("[UNK]", 0.0f, 2);
        f.add("[CLS]", 0.0f, 3);
        // The literal is split because a hex escape takes in every hex digit that follows: written
        // as one string, "a" and "b" would become part of the last escape. The three bytes are
        // U+2581, the mark for the start of a word.
        f.add("\xE2\x96\x81" "ab");
        f.set("tokenizer.ovra.unknown_token_id", uint32_t(0));
        if (with_bos) f.set("tokenizer.ovra.bos_token_id", uint32_t(1));
        return f.build();
    };
    const std::vector<row> rows = {
        {"byte-pair add_bos without BOS",
         [] {
             // The glm4 pre-tokenizer drops the BOS token, so asking for it to be added leaves
             // nothing to add.
             bpe_file b = small_bpe("glm4");
             b.set("tokenizer.ovra.add_bos_token", true);
             return b.build();
         },
         "cannot add the BOS token: the vocabulary has none", {3}},
        {"byte-pair add_eos without EOS",
         [] {
             bpe_file b = small_bpe();
             b.set("tokenizer.ovra.add_eos_token", true);
             return b.build();
         },
         "cannot add the EOS token: the vocabulary has none", {3}},
        {"WordPiece without BOS", [&] { return bert(false); }, "cannot add the BOS token: the vocabulary has none", {2}},
        {"WordPiece without SEP", [&] { return bert(true); }, "cannot add the SEP token: the vocabulary has none", {2}},
    };
    for (const row& r : rows) {
        std::unique_ptr<murel_vocab> v;
        // Loading has to succeed for every row. ASSERT is used because the lines below dereference
        // the pointer.
        ASSERT_NO_THROW(v = load(r.file())) << r.name;
        // With the first flag off no special token is added, so the same vocabulary tokenizes
        // normally. The same call with the flag on must throw.
        EXPECT_EQ(v->tokenize_to_vector("ab", false, true), r.plain) << r.name;
        try {
            v->tokenize_to_vector("ab", true, true);
            ADD_FAILURE() << r.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), r.message) << r.name;
        }
        murel_token out[8];
        EXPECT_EQ(murel_tokenize(v.get(), "ab", 2, out, 8, false, true), int32_t(r.plain.size())) << r.name;
        // The capture starts after the successful call, so the single expected message comes from
        // the failing one. The C function turns the exception into MUREL_TEXT_FAILED and logs its
        // text.
        murel_log_capture log;
        EXPECT_EQ(murel_tokenize(v.get(), "ab", 2, out, 8, true, true), MUREL_TEXT_FAILED) << r.name;
        EXPECT_EQ(log.count(r.message), 1u) << r.name;
    }
}

TEST(Vocab, UserOverridesReplaceSingleValues) {
    bpe_file b = small_bpe("gpt-2");
    b.add("<s>", 3);
    // The braces zero the whole record, so the fields not set below hold no stray values.
    murel_metadata_override pre{};
    pre.kind = MUREL_KV_OVERRIDE_TYPE_STR;
    snprintf(pre.key, sizeof(pre.key), "tokenizer.ovra.pre");
    snprintf(pre.val_str, sizeof(pre.val_str), "qwen2");
    murel_metadata_override bos{};
    bos.kind = MUREL_KV_OVERRIDE_TYPE_INT;
    snprintf(bos.key, sizeof(bos.key), "tokenizer.ovra.bos_token_id");
    bos.val_i64 = 5;
    murel_metadata_override add_bos{};
    add_bos.kind = MUREL_KV_OVERRIDE_TYPE_BOOL;
    snprintf(add_bos.key, sizeof(add_bos.key), "tokenizer.ovra.add_bos_token");
    add_bos.val_bool = true;
    auto v = load(b.build(), {pre, bos, add_bos});
    EXPECT_EQ(v->get_pre_type(), MUREL_VOCAB_PRE_TYPE_QWEN2);
    // The file says gpt-2, which cleans spaces, while qwen2 does not. The false value shows that
    // the override is applied before the pre-tokenizer name picks its flags, not just stored as a
    // new name.
    EXPECT_FALSE(v->get_clean_spaces());
    EXPECT_EQ(v->token_bos(), 5);
    EXPECT_TRUE(v->get_add_bos());
    // Id 5 is the added "<s>" and 3 is "ab". The BOS token is there only because both the id and
    // the add flag were overridden.
    EXPECT_EQ(v->tokenize_to_vector("ab", true, false), (std::vector<murel_token>{5, 3}));
}

TEST(Vocab, KimiLoadsWithoutMergeRules) {
    bpe_file b = small_bpe("kimi-k2");
    // For other byte-pair vocabularies a missing merge list is a load error. This pre-tokenizer is
    // the exception and says so in the log.
    b.write_merges = false;
    murel_log_capture log(OVRA_LOG_LEVEL_INFO);
    auto v = load(b);
    EXPECT_EQ(v->get_pre_type(), MUREL_VOCAB_PRE_TYPE_KIMI_K2);
    EXPECT_EQ(log.count("Kimi-K2 tokenizer detected, skipping BPE merges"), 1u);
}

TEST(Vocab, PreTokenizerNamesSelectTypeAndFlags) {
    struct row {
        const char* name;
        murel_vocab_pre_type type;
        bool clean_spaces;
        bool ignore_merges;
        bool add_bos;
    };
    // The flags belong to the name and not to the type: "murel3" and "lfm2" share a type but
    // differ in space cleaning, as do "megrez" and "qwen2". A new alias therefore needs its own
    // row even if its type is already covered.
    const row rows[] = {
        {"default", MUREL_VOCAB_PRE_TYPE_DEFAULT, true, false, false},
        {"qwen35", MUREL_VOCAB_PRE_TYPE_QWEN35, false, false, false},
        {"qwen2", MUREL_VOCAB_PRE_TYPE_QWEN2, false, false, false},
        {"megrez", MUREL_VOCAB_PRE_TYPE_QWEN2, true, false, false},
        {"murel3", MUREL_VOCAB_PRE_TYPE_MUREL3, true, true, true},
        {"lfm2", MUREL_VOCAB_PRE_TYPE_MUREL3, false, true, true},
        {"tekken-num3", MUREL_VOCAB_PRE_TYPE_TEKKEN_NUM3, false, true, true},
        {"exaone4", MUREL_VOCAB_PRE_TYPE_GPT_2, false, false, false},
        {"zonos3", MUREL_VOCAB_PRE_TYPE_ZONOS3, false, false, false},
        {"soprano", MUREL_VOCAB_PRE_TYPE_SOPRANO, true, false, false},
    };
    for (const row& r : rows) {
        bpe_file b = small_bpe(r.name);
        b.add("<|bos|>");  // id 5; the default BOS 11 is beyond the table
        b.set("tokenizer.ovra.bos_token_id", uint32_t(5));
        murel_log_capture log;
        auto v = load(b);
        EXPECT_EQ(v->get_pre_type(), r.type) << r.name;
        EXPECT_EQ(v->get_clean_spaces(), r.clean_spaces) << r.name;
        EXPECT_EQ(v->get_ignore_merges(), r.ignore_merges) << r.name;
        EXPECT_EQ(v->get_add_bos(), r.add_bos) << r.name;
        // The name "default" is a valid choice of its own and must not set off the warning for a
        // missing name.
        EXPECT_EQ(log.count("missing pre-tokenizer"), 0u) << r.name;
    }

    // glm4 drops the BOS token, a key in the file sets it again.
    bpe_file glm = small_bpe("glm4");
    EXPECT_EQ(load(glm)->token_bos(), MUREL_TOKEN_NULL);
    // The key is read after the name has dropped the token, so the file has the last word. Id 2 is
    // just the token "c", since only the range of the id matters here.
    glm.set("tokenizer.ovra.bos_token_id", uint32_t(2));
    EXPECT_EQ(load(glm)->token_bos(), 2);

    bpe_file mm = small_bpe("mmbert");
    EXPECT_EQ(load(mm)->get_metaspace_prepend_scheme(), 2);
    // The pre-tokenizer name sets scheme 2 first, and the key in the file then replaces it with
    // "never", which is 0.
    mm.set("tokenizer.ovra.metaspace.prepend_scheme", "never");
    EXPECT_EQ(load(mm)->get_metaspace_prepend_scheme(), 0);

    bpe_file ws = small_bpe("whitespace");
    EXPECT_FALSE(load(ws)->get_normalizer_lowercase());
    ws.set("tokenizer.ovra.normalizer.lowercase", true);
    auto wsv = load(ws);
    EXPECT_TRUE(wsv->get_normalizer_lowercase());
    // The file sets only the lowercase key. Accent stripping takes its value from there as long as
    // its own key is absent.
    EXPECT_TRUE(wsv->get_normalizer_strip_accents());  // follows lowercase unless set itself
}

TEST(Vocab, MissingPreTokenizerWarnsAndUsesTheDefault) {
    bpe_file b = small_bpe("");
    murel_log_capture log;
    auto v = load(b);
    EXPECT_EQ(v->get_pre_type(), MUREL_VOCAB_PRE_TYPE_DEFAULT);
    // Every banner line has 45 characters between "load:" and the newline: one space and a field
    // of 44. The stars and the quality line take 36 of these plus 8 spaces, the line about the
    // model 31 plus 13, so a change of wording needs new padding.
    const std::vector<std::string> expected = {
        "load: missing pre-tokenizer type, using: 'default'\n",
        "load:" + std::string(45, ' ') + "\n",
        "load: " + std::string(36, '*') + std::string(8, ' ') + "\n",
        "load: GENERATION QUALITY WILL BE DEGRADED!        \n",
        "load: CONSIDER REGENERATING THE MODEL             \n",
        "load: " + std::string(36, '*') + std::string(8, ' ') + "\n",
        "load:" + std::string(45, ' ') + "\n",
    };
    // The check must stop the test on a short log, because the next line reads seven entries from
    // its start. Later messages are allowed and not compared.
    ASSERT_GE(log.lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(log.lines.begin(), log.lines.begin() + 7), expected);
}

TEST(Vocab, GemmaTokenizerForcesItsPreTokenizerAndBos) {
    // This vocabulary does not start from small_bpe: "<bos>" is token 0, which is why the BOS id
    // below is 0.
    bpe_file b(  "", "gemma4");
    b.add("<bos>", 3);
    b.add("\xE2\x96\x81" "a");
    b.set("tokenizer.ovra.bos_token_id", uint32_t(0));
    murel_log_capture log;
    auto v = load(b);
    EXPECT_EQ(v->get_pre_type(), MUREL_VOCAB_PRE_TYPE_GEMMA4);
    EXPECT_TRUE(v->get_add_bos());
    // Other byte-pair vocabularies turn whitespace escaping off at load, as the gpt-2 test above
    // shows. Gemma keeps it on, and its tokens carry the U+2581 mark in place of a space.
    EXPECT_TRUE(v->get_escape_whitespaces());
    EXPECT_EQ(log.count("override 'tokenizer.ovra.add_bos_token' to 'true' for Gemma4"), 1u);
}

TEST(Vocab, NoVocabHoldsPlaceholdersOnly) {
    okto_writer::file f;
    // There is no token list, so the count comes from the architecture's own vocab_size key.
    f.set("general.architecture", "murel").set("tokenizer.ovra.model", "none").set("murel.vocab_size", uint32_t(1000));
    murel_log_capture log(OVRA_LOG_LEVEL_INFO);
    auto v = load(f);
    EXPECT_EQ(v->get_type(), MUREL_VOCAB_TYPE_NONE);
    EXPECT_EQ(v->n_tokens(), 1000u);
    EXPECT_EQ(v->token_bos(), MUREL_TOKEN_NULL);
    EXPECT_EQ(v->token_nl(), MUREL_TOKEN_NULL);
    EXPECT_EQ(log.count("adding 1000 dummy tokens"), 1u);
    // The load has already written to this capture at info level. Without clearing it the exact
    // comparison below would also see those lines.
    log.lines.clear();
    v->print_info();
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "print_info: vocab type            = no vocab\n",
                             "print_info: n_vocab               = 1000\n",
                             "print_info: n_merges              = 0\n",
                             "print_info: max token length      = 0\n",
                         }));
    // The C interface refuses what needs token texts instead of stopping.
    EXPECT_EQ(murel_vocab_get_text(v.get(), 0), nullptr);
    char buf[8];
    EXPECT_EQ(murel_token_to_piece(v.get(), 0, buf, 8, 0, true), MUREL_TEXT_FAILED);
    const murel_token ids[] = {1, 2};
    // Detokenizing gives an empty result here, not a failure, unlike the single-token call above.
    EXPECT_EQ(murel_detokenize(v.get(), ids, 2, buf, 8, false, true), 0);
    murel_token out[4];
    EXPECT_EQ(murel_tokenize(v.get(), "ab", 2, out, 4, false, true), MUREL_TEXT_FAILED);
    okto_writer::file bare;
    bare.set("general.architecture", "murel").set("tokenizer.ovra.model", "no_vocab");
    // "no_vocab" is accepted as a second spelling of "none". Without a vocab_size key the table
    // stays empty and the load still succeeds.
    EXPECT_EQ(load(bare)->n_tokens(), 0u);
}

TEST(Vocab, SummaryListsSetSpecialTokensAndEogInOrder) {
    bpe_file b = small_bpe();
    b.add("<|im_end|>", 3);     // 5
    b.add("<|endoftext|>", 3);  // 6
    b.add("<|fim_pad|>", 3);    // 7
    b.set("tokenizer.ovra.eos_token_id", uint32_t(6));
    b.set("tokenizer.ovra.bos_token_id", uint32_t(6));
    auto v = load(b);
    // The capture begins after loading, so it holds the summary alone. BOS and EOS share id 6 and
    // are both printed, special tokens that are not set get no line, and the newline appears in
    // its stored byte-level form.
    murel_log_capture log(OVRA_LOG_LEVEL_INFO);
    v->print_info();
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "print_info: vocab type            = BPE\n",
                             "print_info: n_vocab               = 8\n",
                             "print_info: n_merges              = 1\n",
                             "print_info: BOS token             = 6 '<|endoftext|>'\n",
                             "print_info: EOS token             = 6 '<|endoftext|>'\n",
                             "print_info: EOT token             = 5 '<|im_end|>'\n",
                             "print_info: LF token              = 4 '\xC4\x8A'\n",
                             "print_info: FIM PAD token         = 7 '<|fim_pad|>'\n",
                             "print_info: EOG token             = 5 '<|im_end|>'\n",
                             "print_info: EOG token             = 6 '<|endoftext|>'\n",
                             "print_info: EOG token             = 7 '<|fim_pad|>'\n",
                             "print_info: max token length      = 13\n",
                         }));
}

// ---- special tokens by text and the end-of-generation set ----

struct eog_case {
    // The rows are filled in member order, so a row that gives the expected texts must also spell
    // out the pre-tokenizer before them, even when it is the default.
    const char* name;
    std::vector<std::pair<std::string, int32_t>> tokens;  // text, token type
    std::string pre = "gpt-2";
    std::vector<std::string> eog;                          // texts, ascending ids
};

TEST(Vocab, EndOfGenerationSetByFamily) {
    // The set is built from token texts, and some texts change the standing of others. "<|end|>"
    // leaves only when a call token stands beside "<|return|>" or "<|flush|>", and "</s>" leaves
    // when a tool response or parameter marker exists. Neighbouring rows drop one token to show
    // that the condition needs the whole combination.
    const std::vector<eog_case> cases = {
        {"turn end by text", {{"<|im_end|>", 1}}, "gpt-2", {"<|im_end|>"}},
        {"return, call and end: end leaves",
         {{"<|return|>", 3}, {"<|call|>", 3}, {"<|end|>", 3}}, "gpt-2", {"<|return|>", "<|call|>"}},
        {"return and end only: both stay", {{"<|return|>", 3}, {"<|end|>", 3}}, "gpt-2", {"<|return|>", "<|end|>"}},
        {"calls, flush and end: end leaves",
         {{"<|calls|>", 3}, {"<|flush|>", 3}, {"<|end|>", 3}}, "gpt-2", {"<|calls|>", "<|flush|>"}},
        {"tool response makes </s> normal", {{"</s>", 3}, {"<|tool_response>", 3}}, "gpt-2", {"<|tool_response>"}},
        {"parameter marker makes </s> normal", {{"</s>", 3}, {"<rfl:parameter name=\"", 1}}, "gpt-2", {}},
        {"plain </s> stays", {{"</s>", 3}}, "gpt-2", {"</s>"}},
        {"fim pad, repo and file separator end generation",
         {{"<|fim_pad|>", 3}, {"<|repo_name|>", 3}, {"<|file_sep|>", 3}, {"<|fim_prefix|>", 3}}, "gpt-2",
         {"<|fim_pad|>", "<|repo_name|>", "<|file_sep|>"}},
        {"user ends a FLINT turn", {{"<|user|>", 3}, {"<|observation|>", 3}}, "flint", {"<|user|>", "<|observation|>"}},
        {"user does not end other turns", {{"<|user|>", 3}}, "gpt-2", {}},
    };
    for (const eog_case& c : cases) {
        bpe_file b = small_bpe(c.pre);
        // Added tokens get ids from 5 upward in row order. With "<|return|>" 5, "<|call|>" 6 and
        // "<|end|>" 7, the expected set is 5 and 6. No row reaches 12 tokens, so the default EOS
        // id 11 stays out of range and cannot join the set.
        for (const auto& t : c.tokens) b.add(t.first, t.second);
        auto v = load(b);
        std::vector<std::string> texts;
        for (murel_token id : v->get_eog_ids()) texts.push_back(v->token_get_data(id).text);
        EXPECT_EQ(texts, c.eog) << c.name;
    }
}

TEST(Vocab, EndOfGenerationRepairsAndTheirMessages) {
    // The ids run from 5 for "<|im_end|>" to 10 for "<|eom_id|>", and messages below quote them,
    // such as 8 for "<|channel|>".
    bpe_file b = small_bpe();
    const int32_t im_end = b.add("<|im_end|>", 1);     // normal: overridden to control, once
    const int32_t eot = b.add("<|eot_id|>", 3);        // already control: no warning
    const int32_t unused = b.add("<unused_7>", 3);
    const int32_t channel = b.add("<|channel|>", 3);
    const int32_t eos = b.add("<stop>", 3);
    const int32_t eom = b.add("<|eom_id|>", 3);
    b.set("tokenizer.ovra.eos_token_id", uint32_t(eos));
    murel_log_capture log(OVRA_LOG_LEVEL_DEBUG);
    auto v = load(b);
    EXPECT_EQ(v->token_eot(), im_end);  // first in id order
    EXPECT_EQ(v->token_eom(), eom);
    // The control bit is added and the normal bit stays. For "<|channel|>" below the old attribute
    // is replaced instead, from 8 to 16.
    EXPECT_EQ(v->token_get_attr(im_end), MUREL_TOKEN_ATTR_NORMAL | MUREL_TOKEN_ATTR_CONTROL);
    EXPECT_EQ(log.count("control-looking token:"), 1u);
    EXPECT_EQ(log.count("'<|im_end|>' was not control-type"), 1u);
    EXPECT_EQ(v->token_get_attr(unused), MUREL_TOKEN_ATTR_CONTROL | MUREL_TOKEN_ATTR_UNUSED);
    EXPECT_EQ(log.count("load: 1 unused tokens\n"), 1u);
    EXPECT_EQ(log.count("'<unused_7>' is not marked as EOG"), 0u);
    EXPECT_EQ(v->token_get_attr(channel), MUREL_TOKEN_ATTR_USER_DEFINED);
    EXPECT_EQ(log.count("setting token '<|channel|>' (8) attribute to USER_DEFINED (16), old attributes: 8"), 1u);
    // The text "<stop>" is not one the loader recognizes, so it enters the set only as the
    // configured EOS token, with a warning.
    EXPECT_EQ(log.count("special_eos_id is not in special_eog_ids"), 1u);
    EXPECT_EQ(v->get_eog_ids(), (std::vector<murel_token>{im_end, eot, eos, eom}));
    EXPECT_TRUE(v->is_eog(eos));
    EXPECT_FALSE(v->is_eog(channel));
    EXPECT_TRUE(murel_vocab_is_eog(v.get(), eot));
    EXPECT_FALSE(murel_vocab_is_eog(v.get(), MUREL_TOKEN_NULL));
}

TEST(Vocab, EndOfGenerationSetNeverHoldsTheNullId) {
    // SOPRANO puts EOS into the set; its default 11 lies beyond this table.
    bpe_file b = small_bpe("soprano");
    auto v = load(b);
    EXPECT_EQ(v->token_eos(), MUREL_TOKEN_NULL);
    EXPECT_TRUE(v->get_eog_ids().empty());
}

TEST(Vocab, FamilyAttributeFixUps) {
    bpe_file phi = small_bpe();
    // The model name is matched without regard to case; the refusal table spells it "Phi-3".
    phi.set("general.name", "PHI-3 Mini");
    const int32_t unk = phi.add("<unk>", 2);
    const int32_t s = phi.add("<s>", 3);
    const int32_t end_s = phi.add("</s>", 1);
    const int32_t eot = phi.add("<|endoftext|>", 3);
    const int32_t user = phi.add("<|user|>", 4);
    auto v = load(phi);
    EXPECT_TRUE(v->token_get_attr(user) & MUREL_TOKEN_ATTR_RSTRIP);
    // "</s>" has the normal type here and still strips to its right, while "<s>" and
    // "<|endoftext|>" are control tokens and must not. The exceptions go by text, not by type.
    EXPECT_TRUE(v->token_get_attr(end_s) & MUREL_TOKEN_ATTR_RSTRIP);
    for (int32_t id : {unk, s, eot}) EXPECT_FALSE(v->token_get_attr(id) & MUREL_TOKEN_ATTR_RSTRIP) << id;

    bpe_file jina = small_bpe("jina-v2-de");
    const int32_t mask = jina.add("<mask>", 3);
    EXPECT_TRUE(load(jina)->token_get_attr(mask) & MUREL_TOKEN_ATTR_LSTRIP);
    bpe_file nomask = small_bpe("jina-v2-de");
    murel_log_capture log;
    // Only the log matters, so the result is dropped. Unlike the Phi-3 case, a missing token here
    // gives a message and not a refused load.
    load(nomask);
    EXPECT_EQ(log.count("Mask token is missing in vocab, please reconvert model!"), 1u);
}

TEST(Vocab, HybridDnaRecordsPrintPlainNucleotides) {
    bpe_file b("default", "hybriddna");
    b.add("a");
    b.add("b");
    b.add("ab");
    b.merges = {"a b"};
    b.add("<oov>");
    // These bytes are U+E000, a private-use character that ends each DNA record in this table.
    const std::string marker = "\xEE\x80\x80";
    const int32_t acg = b.add("ACGNN" + marker);
    const int32_t ns = b.add("NNNNNN" + marker);
    auto v = load(b);
    // The filling "N"s at the end are cut from the printed text, but a record made only of "N"
    // keeps all six. The text index still holds the full record, so the printed form "ACG" finds
    // no token.
    EXPECT_EQ(v->token_get_data(acg).text, "ACG");
    EXPECT_EQ(v->token_get_data(ns).text, "NNNNNN");
    EXPECT_EQ(v->text_to_token("ACGNN" + marker), acg);
    EXPECT_EQ(v->text_to_token("ACG"), MUREL_TOKEN_NULL);
}

TEST(Vocab, SuppressTokensKeepOnlyIdsInRange) {
    bpe_file b = small_bpe();
    // The table has five tokens, so 5 is the first id out of range. Ids that stay keep the order
    // of the file and are not sorted.
    b.set_arr("tokenizer.ovra.suppress_tokens", std::vector<int32_t>{3, -1, 5, 0, 99});
    auto v = load(b);
    EXPECT_EQ(v->get_suppress_tokens(), (std::vector<murel_token>{3, 0}));
    int32_t n = -1;
    const murel_token* ids = murel_vocab_get_suppress_tokens(v.get(), &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(ids[0], 3);
    // The count pointer may be null. Both calls return the same address, so the array is held by
    // the vocabulary and is not built anew for the caller.
    EXPECT_EQ(murel_vocab_get_suppress_tokens(v.get(), nullptr), ids);
}

TEST(Vocab, PublicFunctionsReportBadIdsWithoutThrowing) {
    bpe_file b = small_bpe();
    b.set("tokenizer.ovra.add_eos_token", false);
    auto v = load(b);
    const murel_vocab* p = v.get();
    EXPECT_EQ(murel_vocab_type(p), MUREL_VOCAB_TYPE_BPE);
    EXPECT_EQ(murel_vocab_n_tokens(p), 5);
    EXPECT_EQ(murel_vocab_bos(p), MUREL_TOKEN_NULL);
    EXPECT_EQ(murel_vocab_sep(p), MUREL_TOKEN_NULL);
    EXPECT_STREQ(murel_vocab_get_text(p, 3), "ab");
    EXPECT_EQ(murel_vocab_get_attr(p, 3), MUREL_TOKEN_ATTR_NORMAL);
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    // The three ids are one below the range, the token count itself and one far beyond the table.
    for (murel_token bad : {-1, 5, 1 << 30}) {
        EXPECT_EQ(murel_vocab_get_text(p, bad), nullptr);
        EXPECT_EQ(murel_vocab_get_attr(p, bad), MUREL_TOKEN_ATTR_UNDEFINED);
        char buf[16];
        EXPECT_EQ(murel_token_to_piece(p, bad, buf, sizeof(buf), 0, true), MUREL_TEXT_FAILED);
        // A valid id stands first, so the call must fail as a whole and not return the part it
        // could convert.
        const murel_token ids[] = {0, bad};
        EXPECT_EQ(murel_detokenize(p, ids, 2, buf, sizeof(buf), false, true), MUREL_TEXT_FAILED);
        EXPECT_FALSE(murel_vocab_is_eog(p, bad));
    }
    murel_token out[4];
    EXPECT_EQ(murel_tokenize(p, "ab", -1, out, 4, false, true), MUREL_TEXT_FAILED);
    EXPECT_EQ(murel_tokenize(p, nullptr, 2, out, 4, false, true), MUREL_TEXT_FAILED);
    // Three bad ids times four failing calls make 12 messages, and the two refused tokenize calls
    // bring them to 14. The end-of-generation query just answers false and is not counted.
    EXPECT_GE(log.lines.size(), 14u);
}

TEST(Vocab, TestVocabularyHashesFiveByteChunks) {
    okto_writer::file f;
    std::vector<std::string> tokens;
    for (int i = 0; i < 300; i++) tokens.push_back("t" + std::to_string(i));
    f.set("general.architecture", "murel").set("tokenizer.ovra.model", "test").set_arr("tokenizer.ovra.tokens", tokens);
    auto v = load(f);
    EXPECT_EQ(v->get_type(), MUREL_VOCAB_TYPE_TEST);
    // This repeats the tokenizer's hash so the expected ids are computed apart from it: "fg" gives
    // 102 * 31 + 103 = 3265, and modulo 300 that is 265; "abcde" gives 195. Reading bytes as
    // unsigned char keeps those above 127 from turning negative.
    auto hash = [](const std::string& s) {
        uint64_t h = 0;
        for (unsigned char c : s) h = h * 31 + c;
        return static_cast<murel_token>(h % 300);
    };
    EXPECT_EQ(v->tokenize_to_vector("abcdefg", true, true), (std::vector<murel_token>{hash("abcde"), hash("fg")}));
    EXPECT_EQ(v->byte_to_token('A'), MUREL_TOKEN_NULL);
    // The piece is the id in hexadecimal, not the stored text "t255".
    EXPECT_EQ(v->token_to_piece(255), "ff");
}

TEST(Vocab, ByteToTokenByVocabularyType) {
    murel_vocab v;  // SentencePiece record filled by hand
    auto& im = *v.pimpl;
    auto add = [&](const std::string& t) {
        // The id is the table size before the push, so the index must be written first; the other
        // way round every id would be one too high.
        im.token_to_id[t] = static_cast<murel_token>(im.id_to_token.size());
        im.id_to_token.push_back({t, 0.0f, MUREL_TOKEN_ATTR_NORMAL});
    };
    add("<0x41>");
    add("B");
    EXPECT_EQ(v.byte_to_token(0x41), 0);
    // A SentencePiece record looks for the hex form "<0x42>" first and then for the raw byte as
    // text, which finds "B". When both are absent the lookup throws instead of returning a null
    // id.
    EXPECT_EQ(v.byte_to_token('B'), 1);
    EXPECT_THROW(v.byte_to_token('C'), std::out_of_range);
    EXPECT_THROW(v.byte_to_token(0), std::out_of_range);
    // Changing the type on the same tokens shows that the lookup rule depends on it: this type
    // knows only the hex form, so "B" is no longer found.
    im.type = MUREL_VOCAB_TYPE_PLAMO2;
    EXPECT_EQ(v.byte_to_token(0x41), 0);
    EXPECT_THROW(v.byte_to_token('B'), std::out_of_range);
    im.type = MUREL_VOCAB_TYPE_BPE;
    add(unicode_byte_to_utf8(' '));
    EXPECT_EQ(v.byte_to_token(' '), 2);
    EXPECT_EQ(v.byte_to_token('B'), 1);
    // Setting and clearing touch only the given bits: the token starts as normal, gains control
    // and left strip, then loses left strip again.
    im.set_token_attr(1, MUREL_TOKEN_ATTR_CONTROL | MUREL_TOKEN_ATTR_LSTRIP, true);
    im.set_token_attr(1, MUREL_TOKEN_ATTR_LSTRIP, false);
    EXPECT_EQ(v.token_get_attr(1), MUREL_TOKEN_ATTR_NORMAL | MUREL_TOKEN_ATTR_CONTROL);
    EXPECT_THROW(im.set_token_attr(9, MUREL_TOKEN_ATTR_LSTRIP, true), std::out_of_range);
}

}  // namespace

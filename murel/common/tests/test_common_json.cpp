// The common JSON value: literals, access and its failures, equality,
// iteration, printing, and documents nested far deeper than recursion allows.
#include "common-json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Checks the JSON value mostly by its printed text, its exact exception messages and the keys seen
// while iterating. Operations expected to fail run through one helper that turns the outcome into
// a string, so a missing or wrong exception shows as a readable mismatch instead of ending the
// test. Values come from literals or parsed text and are mostly judged through dump(), so a change
// in printing can also break tests about copying, erasing or parsing. The last two tests repeat
// copying, comparing and printing on values nested 10000 and 100000 levels deep.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const common_json_error& e) {
        return e.what();
    } catch (const std::exception& e) {
        // The prefix keeps an exception of another type from matching an expected message, even if
        // its what() text is identical.
        return std::string("other exception: ") + e.what();
    }
    // Returned when f finishes normally, so an expected failure that does not happen compares
    // unequal.
    return "(no error)";
}

TEST(CommonJson, LiteralsAndHolders) {
    // The second "a" replaces the value of the first without moving it, so 3 is printed ahead of
    // "b" and "c".
    const common_json j = common_json::object_of({
        {"a", 1},
        {"b", common_json::array_of({true, nullptr, 2.5, "x", std::string("y"), uint64_t(7)})},
        {"c", {{"d", int64_t(-3)}}},
        {"a", 3},
    });
    EXPECT_EQ(j.dump(), "{\"a\":3,\"b\":[true,null,2.5,\"x\",\"y\",7],\"c\":{\"d\":-3}}");
    // Parsing follows the same rule for repeated keys as the literal above.
    EXPECT_EQ(common_json::parse("{\"a\":1,\"b\":2,\"a\":3}").dump(), "{\"a\":3,\"b\":2}");

    // A typed pointer makes this a test of the const char* overloads, which a bare nullptr need
    // not select. Construction and assignment must both yield null rather than read through it.
    const char* null_text = nullptr;
    EXPECT_TRUE(common_json(null_text).is_null());
    common_json s;
    s = null_text;
    EXPECT_TRUE(s.is_null());

    // an unshared held value is moved out by its first conversion
    common_json_value_holder h(common_json::array_of({1, 2}));
    EXPECT_EQ(common_json(h).dump(), "[1,2]");
    // The conversion above took the value out of h, so a holder with one owner is good for one
    // conversion only.
    EXPECT_TRUE(common_json(h).is_null());
    common_json_value_holder shared(common_json::array_of({1}));
    // The second shared_ptr makes the held value shared, so each conversion has to copy. Without
    // it the second check below would see null, as with h.
    std::shared_ptr<common_json> keep = shared.json;
    EXPECT_EQ(common_json(shared).dump(), "[1]");
    EXPECT_EQ(common_json(shared).dump(), "[1]");
}

TEST(CommonJson, InspectionAndConversion) {
    EXPECT_EQ(common_json().size(), 0u);
    // A string counts as one value whatever its length; size() counts elements only in containers.
    EXPECT_EQ(common_json("abc").size(), 1u);
    EXPECT_EQ(common_json(5).size(), 1u);
    EXPECT_TRUE(common_json().empty());
    // empty() asks whether there is a value at all, not whether it is truthy: false and 0 are not
    // empty.
    EXPECT_FALSE(common_json(false).empty());
    EXPECT_FALSE(common_json(0).empty());

    // get_int() takes a boolean while get_int64() and get_double() refuse one below, so the
    // getters cannot be swapped freely.
    EXPECT_EQ(common_json(true).get_int(), 1);
    EXPECT_EQ(common_json(3.9).get_int(), 3);
    // Fractions are cut towards zero: -3.9 gives -3, where rounding down would give -4.
    EXPECT_EQ(common_json(-3.9).get_int64(), -3);
    EXPECT_EQ(common_json(uint64_t(0x1'0000'0005)).get_int(), 5);  // low 32 bits
    // An unsigned value too large for int64_t wraps, all 64 bits set reading as -1, whereas a too
    // large double is clamped on the next line.
    EXPECT_EQ(common_json(uint64_t(UINT64_MAX)).get_int64(), -1);
    EXPECT_EQ(common_json(1e300).get_int64(), INT64_MAX);  // saturated, not undefined
    EXPECT_EQ(common_json(7).get_double(), 7.0);
    // This is 2^64 - 1, beyond int64_t, and must stay an exact unsigned integer instead of
    // becoming a rounded double.
    EXPECT_TRUE(common_json::parse("18446744073709551615").is_number_unsigned());

    const std::string number_302 = "[json.exception.type_error.302] type must be number, but is ";
    EXPECT_EQ(error_of([] { common_json(true).get_int64(); }), number_302 + "boolean");
    EXPECT_EQ(error_of([] { common_json(true).get_double(); }), number_302 + "boolean");
    EXPECT_EQ(error_of([] { common_json("x").get_int(); }), number_302 + "string");
    EXPECT_EQ(error_of([] { common_json(1).get_bool(); }),
              "[json.exception.type_error.302] type must be boolean, but is number");
    EXPECT_EQ(error_of([] { common_json(1).get_string(); }),
              "[json.exception.type_error.302] type must be string, but is number");

    const common_json obj = common_json::parse("{\"k\":\"x\",\"n\":1}");
    EXPECT_EQ(obj.value_string("k", "d"), "x");
    EXPECT_EQ(obj.value_string("z", "d"), "d");
    // The default covers a missing key and a value that is not an object. A key that is present
    // with the wrong type throws instead, as the next check shows.
    EXPECT_EQ(common_json::array().value_string("k", "d"), "d");
    EXPECT_EQ(error_of([&] { obj.value_string("n", "d"); }),
              "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_TRUE(obj.contains("k"));
    // contains() looks at object keys only; an equal array element does not count.
    EXPECT_FALSE(common_json::array_of({"k"}).contains("k"));
}

TEST(CommonJson, AccessModificationAndFailures) {
    common_json a = common_json::array_of({1, 2});
    EXPECT_EQ(a[0], common_json(1));
    // Indexing past the end grows the array: with two elements, a[5] adds nulls at 2 to 5 and
    // refers to the last of them.
    common_json& sixth = a[5];
    EXPECT_TRUE(sixth.is_null());
    EXPECT_EQ(a.dump(), "[1,2,null,null,null,null]");

    // accessors refer into the parent: changing the reference changes the parent
    common_json o;
    // A null value becomes an object at its first string subscript, so this line creates both o
    // and the object under "x".
    o["x"]["y"] = 1;
    o.at("x").at("y") = "z";
    EXPECT_EQ(o.dump(), "{\"x\":{\"y\":\"z\"}}");

    // Erasing by key reports how many members went, so a missing key is no error. Erasing by a bad
    // index throws, as the table below shows.
    EXPECT_EQ(o.erase("missing"), 0u);
    EXPECT_EQ(o.erase("x"), 1u);
    EXPECT_TRUE(o.empty());

    common_json arr = common_json::array_of({1, 2, 3});
    arr.erase(size_t(1));
    EXPECT_EQ(arr.dump(), "[1,3]");
    // Elements are added one level deep: 4 and [5] arrive as two elements, and [5] keeps its own
    // brackets.
    arr.append_all(common_json::array_of({4, common_json::array_of({5})}));
    // A source that is not an array is ignored, while a target that is not an array throws error
    // 309 below.
    arr.append_all(common_json("not an array"));
    EXPECT_EQ(arr.dump(), "[1,3,4,[5]]");
    EXPECT_EQ(arr.front(), common_json(1));
    common_json scalar(9);
    // front() of a scalar is the scalar itself, by reference and not a copy. Null has nothing to
    // return and throws error 214.
    EXPECT_EQ(&scalar.front(), &scalar);

    struct failure {
        std::function<void()> op;
        const char* message;
    };
    const common_json cobj = common_json::parse("{\"a\":1}");
    // The closures hold arr and cobj by reference and run only in the loop below, so arr must
    // still be [1,3,4,[5]] at that point. Index 9 is then past its four elements.
    const failure cases[] = {
        {[&] { cobj.at("b"); }, "[json.exception.out_of_range.403] key 'b' not found"},
        {[&] { common_json(1).at("b"); }, "[json.exception.type_error.304] cannot use at() with number"},
        {[&] { arr.at(size_t(9)); }, "[json.exception.out_of_range.401] array index 9 is out of range"},
        {[&] { arr.erase(size_t(9)); }, "[json.exception.out_of_range.401] array index 9 is out of range"},
        {[&] { common_json s("s"); s["k"]; },
         "[json.exception.type_error.305] cannot use operator[] with a string argument with string"},
        {[&] { common_json s("s"); s[size_t(0)]; },
         "[json.exception.type_error.305] cannot use operator[] with a numeric argument with string"},
        {[&] { common_json s("s"); s.erase("k"); }, "[json.exception.type_error.307] cannot use erase() with string"},
        {[&] { common_json s = common_json::object(); s.erase(size_t(0)); },
         "[json.exception.type_error.307] cannot use erase() with object"},
        {[&] { common_json s(true); s.push_back(1); },
         "[json.exception.type_error.308] cannot use push_back() with boolean"},
        {[&] { common_json s = common_json::object(); s.append_all(arr); },
         "[json.exception.type_error.309] cannot use insert() with object"},
        {[&] { arr.append_all(arr); }, "[json.exception.invalid_iterator.211] passed iterators may not belong to container"},
        {[&] { common_json().front(); }, "[json.exception.invalid_iterator.214] cannot get value"},
        {[&] { arr.begin().key(); }, "[json.exception.invalid_iterator.207] cannot use key() for non-object iterators"},
    };
    for (const failure& f : cases) EXPECT_EQ(error_of(f.op), f.message);
    EXPECT_EQ(arr.dump(), "[1,3,4,[5]]");  // failed operations change nothing
}

TEST(CommonJson, Equality) {
    // Member order is part of equality, so the same members in another order make a different
    // value.
    EXPECT_NE(common_json::parse("{\"a\":1,\"b\":2}"), common_json::parse("{\"b\":2,\"a\":1}"));
    // Numbers compare by value across the signed, unsigned and floating kinds.
    EXPECT_EQ(common_json(1), common_json(1.0));
    EXPECT_EQ(common_json(uint64_t(5)), common_json(int64_t(5)));
    const common_json nan(std::nan(""));
    // Both sides are the same object, so comparison must not take a shortcut when the addresses
    // match.
    EXPECT_NE(nan, nan);
    EXPECT_NE(common_json::array_of({1, 2}), common_json::array_of({1}));
    EXPECT_TRUE(common_json::array_of({1}) == common_json_value_holder(common_json::array_of({1.0})));
    EXPECT_TRUE(common_json("a") != common_json_value_holder("b"));
}

TEST(CommonJson, Iteration) {
    std::vector<std::string> keys;
    // A scalar is visited once, as itself, under an empty key.
    for (const common_json_item& it : common_json("abc")) {
        keys.push_back(it.key);
        EXPECT_EQ(it.value->get_string(), "abc");
    }
    EXPECT_EQ(keys, std::vector<std::string>{""});
    keys.clear();
    // Array elements get their index as a decimal string for a key.
    for (const common_json_item& it : common_json::array_of({"x", "y", "z"})) keys.push_back(it.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "2"}));
    keys.clear();
    common_json o = common_json::parse("{\"b\":1,\"a\":2}");
    for (common_json_iterator it = o.begin(); it != o.end(); ++it) {
        keys.push_back(it.key());
        // value() refers into the object, so writing through it changes o while the iterator stays
        // usable.
        it.value() = 0;
    }
    // Keys come in the order of the text, not sorted.
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(o.dump(), "{\"b\":0,\"a\":0}");
    // The iterators come from two separate null values and must still compare equal.
    EXPECT_EQ(common_json().begin(), common_json().end());
}

TEST(CommonJson, DumpAndParse) {
    const common_json j = common_json::parse("{\"a\":[1,2],\"e\":{},\"f\":[],\"u\":\"\xc3\xa9\"}");
    EXPECT_EQ(j.dump(), "{\"a\":[1,2],\"e\":{},\"f\":[],\"u\":\"\xc3\xa9\"}");
    // Empty containers stay closed on one line even when indenting.
    EXPECT_EQ(j.dump(2), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {},\n  \"f\": [],\n  \"u\": \"\xc3\xa9\"\n}");
    // An indent of 0 still breaks lines, just without leading blanks; only dump() without an
    // argument prints on one line.
    EXPECT_EQ(common_json::parse("[[]]").dump(0), "[\n[]\n]");

    // Construction accepts the bad byte and dump() is what rejects it. 0xFF can never occur in
    // UTF-8.
    const common_json bad("a\xff");
    EXPECT_EQ(error_of([&] { bad.dump(); }), "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
    // The bad byte becomes the replacement character U+FFFD, written as EF BF BD.
    EXPECT_EQ(bad.dump_replace_invalid(), "\"a\xef\xbf\xbd\"");

    const std::string parse_error = "[json.exception.parse_error.101] parse error at line ";
    for (const char* text : {"", "[1] // c", "[1,]", "{} {}", "{\"a\" 1}"}) {
        // Only the start of the message is compared, since the position and description after it
        // vary with the text.
        EXPECT_EQ(error_of([&] { common_json::parse(text); }).compare(0, parse_error.size(), parse_error), 0)
            << text;
    }
    // the position is the library's; so is the description
    const std::string at_2_2 = parse_error + "2, column 2: ";
    EXPECT_EQ(error_of([] { common_json::parse("[1,\n x]"); }).compare(0, at_2_2.size(), at_2_2), 0);
    // 1e999 is well-formed but larger than a double can hold, so it is a range error and not a
    // parse error or infinity.
    EXPECT_EQ(error_of([] { common_json::parse("1e999"); }),
              "[json.exception.out_of_range.406] number overflow parsing '1e999'");
}

TEST(CommonJson, DeepDocuments) {
    const int depth = 10000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    const common_json a = common_json::parse(arrays);
    const common_json copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_EQ(copy.dump(), arrays);

    // objects too, and a difference at the very bottom
    std::string objects;
    for (int i = 0; i < depth; i++) objects += "{\"k\":";
    // Copied before the innermost value is added, so the two texts share all 10000 openings and
    // differ only in 2 against 1.
    std::string other = objects + "2";
    objects += "1";
    for (int i = 0; i < depth; i++) {
        objects += "}";
        other += "}";
    }
    const common_json o = common_json::parse(objects);
    EXPECT_EQ(o.dump(), objects);
    EXPECT_NE(o, common_json::parse(other));
    // Assignment to an existing value is tested apart from the copy construction used for the
    // arrays above.
    common_json assigned;
    assigned = o;
    EXPECT_EQ(assigned, o);

    // indented printing past the recursion limit: every level one more blank
    const common_json shallow = common_json::parse("{\"a\":[1]}");
    common_json deep = shallow;
    for (int i = 0; i < 200; i++) deep = common_json::array_of({deep});
    std::string expected;
    // The bracket at depth i follows i blanks, from none at depth 0 to 199 at the last array.
    for (int i = 0; i < 200; i++) expected += std::string(i, ' ') + "[\n";
    const std::string pad(200, ' ');
    // The object sits at depth 200, its key at 201 blanks and the 1 at 202.
    expected += pad + "{\n" + pad + " \"a\": [\n" + pad + "  1\n" + pad + " ]\n" + pad + "}";
    // Closing brackets unwind from depth 199 to 0, each after its newline, so the text ends
    // without one.
    for (int i = 199; i >= 0; i--) expected += "\n" + std::string(i, ' ') + "]";
    EXPECT_EQ(deep.dump(1), expected);
}

// Members after a deeply nested one: the member list grows with the deep
// value already in it, at every level of nested objects too.
TEST(CommonJson, MembersAfterADeepValue) {
    const int depth = 100000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    // The deep member comes first in one text and last in the other, so it is both carried along
    // as the list grows and added to a list already in use.
    for (const std::string& text : {"{\"description\":" + arrays + ",\"type\":\"string\"}",
                                    "{\"type\":\"string\",\"description\":" + arrays + "}"}) {
        const common_json j = common_json::parse(text);
        EXPECT_EQ(j.size(), 2u);
        EXPECT_EQ(j.at("type").get_string(), "string");
        const common_json copy = j;
        EXPECT_EQ(copy, j);
        EXPECT_EQ(copy.dump(), text);
    }

    // every level an object whose deep member comes first
    std::string objects;
    for (int i = 0; i < depth; i++) objects += "{\"a\":";
    objects += "0";
    for (int i = 0; i < depth; i++) objects += ",\"b\":1}";
    const common_json o = common_json::parse(objects);
    EXPECT_EQ(o.dump(), objects);

    // a key repeated: first place, last value, in small and large objects
    EXPECT_EQ(common_json::parse("{\"a\":1,\"b\":2,\"a\":" + arrays + "}").dump(),
              "{\"a\":" + arrays + ",\"b\":2}");
    std::string many = "{";
    for (int i = 0; i < 40; i++) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The text so far ends in a comma, so the two repeated keys complete the object. They replace
    // values in place: the size stays 40 and "k0" stays first.
    const common_json m = common_json::parse(many + "\"k7\":\"x\",\"k39\":[]}");
    EXPECT_EQ(m.size(), 40u);
    EXPECT_EQ(m.at("k7").get_string(), "x");
    EXPECT_EQ(m.at("k39").dump(), "[]");
    EXPECT_EQ(m.begin().key(), "k0");

    // members added one by one after a deep one
    common_json built;
    built["deep"] = common_json::parse(arrays);
    for (int i = 0; i < 20; i++) built["m" + std::to_string(i)] = i;
    EXPECT_EQ(built.size(), 21u);
    EXPECT_EQ(built.at("deep").dump(), arrays);
    common_json literal = common_json::object_of({{"deep", common_json::parse(arrays)}, {"a", 1}, {"b", 2}, {"c", 3}});
    EXPECT_EQ(literal.dump(), "{\"deep\":" + arrays + ",\"a\":1,\"b\":2,\"c\":3}");
}

}  // namespace

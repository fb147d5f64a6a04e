/*
 * Pins the Util helpers that move boost::property_tree trees to and from JSON text. toJsonString
 * writes compact text and lets boost's json_parser_error escape. jsonStringToTree and
 * read_json_thread_safe turn read errors into VermilaException carrying boost's file and line
 * text. Values are strings, empty keys below the root make arrays, and nesting depth is bounded.
 */
#include "Common/Exceptions.h"
#include "Common/StringConv.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using boost::property_tree::ptree;

namespace
{

using TestSupport::pythonJson;

TEST(JsonText, EmptyTreeIsEmptyObjectWithoutLineEnd)
{
    EXPECT_EQ(Util::toJsonString(ptree()), "{}");
}

TEST(JsonText, ValuesAreStringsAndEmptyKeysMakeArrays)
{
    ptree tree;
    tree.put("a", "1");
    ptree b;
    // Children pushed under empty keys form a JSON array of string elements, and a put value such
    // as 1 is quoted too.
    b.push_back({"", ptree("x")});
    b.push_back({"", ptree("y")});
    tree.add_child("b", b);
    EXPECT_EQ(Util::toJsonString(tree), R"({"a":"1","b":["x","y"]})");
}

// At the root, empty keys do not make an array; the object is written with repeated empty names.
TEST(JsonText, RootWithEmptyKeysStaysAnObject)
{
    ptree tree;
    tree.push_back({"", ptree("1")});
    tree.push_back({"", ptree("2")});
    EXPECT_EQ(Util::toJsonString(tree), R"({"":"1","":"2"})");
}

TEST(JsonText, Escapes)
{
    ptree tree;
    tree.put("v", "a/b\"c\nd\x01"
                  "\xC3\xA4");
    EXPECT_EQ(Util::toJsonString(tree), "{\"v\":\"a\\/b\\\"c\\nd\\u0001\xC3\xA4\"}");
}

// A root holding data, or a node with both data and children, has no JSON form. Boost's exception
// is not turned into VermilaException.
TEST(JsonText, UnrepresentableTreesThrowTheWritersError)
{
    ptree rootValue("x");
    EXPECT_THROW(Util::toJsonString(rootValue), boost::property_tree::json_parser::json_parser_error);
    ptree both;
    both.put("a", "v");
    both.put("a.b", "w");
    try {
        Util::toJsonString(both);
        FAIL() << "no error";
    } catch (const boost::property_tree::json_parser::json_parser_error& e) {
        EXPECT_NE(std::string(e.what()).find("ptree contains data that cannot be represented in JSON format"),
                  std::string::npos);
    }
}

TEST(JsonText, ReadTable)
{
    // Empty text gives an empty tree, not an error. A top-level array gives children with empty
    // keys.
    EXPECT_TRUE(Util::jsonStringToTree("").empty());
    EXPECT_TRUE(Util::jsonStringToTree("{}").empty());

    const ptree array = Util::jsonStringToTree("[1,2]");
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(array.front().first, "");
    EXPECT_EQ(array.front().second.data(), "1");
    EXPECT_EQ(array.back().second.data(), "2");

    // Literals and numbers keep their source text, so 1.50 keeps its zero and true and null become
    // strings. A surrogate pair escape is decoded into one four-byte UTF-8 sequence.
    const ptree literal = Util::jsonStringToTree(R"({"a":true,"n":null,"x":1.50,"u":"\u00e4\ud83d\ude00"})");
    EXPECT_EQ(literal.get<std::string>("a"), "true");
    EXPECT_EQ(literal.get<std::string>("n"), "null");
    EXPECT_EQ(literal.get<std::string>("x"), "1.50"); // numbers exactly as written
    EXPECT_EQ(literal.get<std::string>("u"), "\xC3\xA4\xF0\x9F\x98\x80");
}

TEST(JsonText, MalformedTextThrowsVermilaExceptionWithReaderText)
{
    for (const char* text : {"{\"a\":1", "{} x", "\n\n[1,]", "nul"}) {
        try {
            Util::jsonStringToTree(text);
            FAIL() << text;
        } catch (const VermilaException& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("<unspecified file>(", 0), 0u) << what;
        }
    }
}

TEST(JsonText, FailedReadKeepsTreeAndLineNumber)
{
    ptree tree;
    tree.put("keep", "me");
    // The error lies on the third line, where } follows a member without a value. The caller's
    // tree keeps its old member, so nothing from the failed read reaches it.
    std::stringstream stream("{\n\"a\":\n}");
    try {
        Util::read_json_thread_safe(stream, tree);
        FAIL();
    } catch (const VermilaException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("<unspecified file>(3): ", 0), 0u) << e.what();
    }
    EXPECT_EQ(tree.get<std::string>("keep"), "me");
}

TEST(JsonText, ReadsFromTheStreamsPosition)
{
    // Reading starts at the stream's get position, so the four bytes skipped by seekg are never
    // seen.
    std::stringstream stream("junk{\"k\":\"v\"}");
    stream.seekg(4);
    ptree tree;
    Util::read_json_thread_safe(stream, tree);
    EXPECT_EQ(tree.get<std::string>("k"), "v");
}

TEST(JsonText, DeepNestingIsAnErrorNotACrash)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(Util::jsonStringToTree(deep), VermilaException);
    // Brackets inside strings do not count, and 500 levels are fine.
    const std::string inString = "{\"a\":\"" + std::string(100000, '[') + "\"}";
    EXPECT_EQ(Util::jsonStringToTree(inString).get<std::string>("a").size(), 100000u);
    const std::string ok = std::string(500, '[') + std::string(500, ']');
    EXPECT_NO_THROW(Util::jsonStringToTree(ok));
}

TEST(JsonText, ConcurrentParsesAndErrorsDoNotBlockEachOther)
{
    std::atomic<int> parsed{0}, failed{0};
    std::vector<std::thread> threads;
    // Odd threads parse a valid object and even ones a cut text, 200 times each. Four threads
    // times 200 gives 800 of each outcome, so every call finished with its own result.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                try {
                    const ptree tree = Util::jsonStringToTree(t % 2 ? "{\"a\":[1,2,3]}" : "{\"a\":");
                    if (tree.get_child("a").size() == 3)
                        ++parsed;
                } catch (const VermilaException&) {
                    ++failed;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(parsed, 800);
    EXPECT_EQ(failed, 800);
}

TEST(JsonText, WrittenTextParsesWithPython)
{
    ptree tree;
    tree.put("s", "q\"b\\s/\b\f\n\r\t\x01\x1F"
                  "\xC3\xA4");
    tree.put("n.m", "5");
    ptree list;
    list.push_back({"", ptree("x")});
    tree.add_child("l", list);
    const std::string text = Util::toJsonString(tree);
    const std::string decoded = pythonJson(text);
    if (decoded == "<no python>")
        GTEST_SKIP() << "python3 missing";
    // Python escapes non-ASCII with lower-case hex and reads \/ as a plain slash. Members keep
    // insertion order s, n, l, unlike the sorted Util::Json writer.
    EXPECT_EQ(decoded, R"({"s":"q\"b\\s/\b\f\n\r\t\u0001\u001f\u00e4","n":{"m":"5"},"l":["x"]})") << text;
}

} // namespace

// test-labels: unit
#include "platform/base/Error.hpp"
#include "platform/data/KeyedArchive.hpp"

#include <gtest/gtest.h>

using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Value;

// One archive holding each kind of value: a URL, null, bool, integer, double, string, date, bytes,
// dictionary, array and a nested archive.
TEST(KeyedArchive, RoundTripsEveryKind) {
    KeyedArchiver a;
    const auto url = *platform::URL::parse("https://h.example/dav/");
    a.encode(Value(url), "baseURL");
    // A null is stored as a value: decodeObject then gives a present, null result, unlike the
    // absent key at 707.
    a.encode(Value(), "credential");
    a.encode(true, "useCache");
    a.encode(int64_t(-7), "count");
    a.encode(2.5, "ratio");
    a.encode(std::string("text"), "label");
    a.encode(Value(platform::Date(12.5)), "date");
    a.encode(Value(platform::Data{0, 1, 255}), "bytes");
    // A dictionary whose key looks like a tag stays a dictionary.
    a.encode(Value(Value::Dictionary{{"$date", "not a date"}, {"n", Value::Array{1, "x"}}}), "dict");
    KeyedArchiver nested;
    nested.encode(std::string("inner"), "name");
    // A whole archiver can be stored under a key and read back with decodeNested.
    a.encode(nested, "child");

    // All checks read from the encoded text, so each kind has to survive serialising as well.
    const KeyedUnarchiver u(a.encodedData());
    EXPECT_EQ(u.decodeURL("baseURL"), url);
    ASSERT_TRUE(u.decodeObject("credential"));
    EXPECT_TRUE(u.decodeObject("credential")->isNull());
    EXPECT_FALSE(u.decodeObject("absent"));
    EXPECT_TRUE(u.decodeBool("useCache"));
    EXPECT_EQ(u.decodeInt64("count"), -7);
    EXPECT_DOUBLE_EQ(u.decodeDouble("ratio"), 2.5);
    EXPECT_EQ(u.decodeString("label"), "text");
    EXPECT_EQ(u.decodeObject("date"), Value(platform::Date(12.5)));
    EXPECT_EQ(u.decodeObject("bytes"), Value(platform::Data{0, 1, 255}));
    EXPECT_EQ(u.decodeObject("dict"), Value(Value::Dictionary{{"$date", "not a date"}, {"n", Value::Array{1, "x"}}}));
    ASSERT_TRUE(u.decodeNested("child"));
    EXPECT_EQ(u.decodeNested("child")->decodeString("name"), "inner");
    // Mistyped reads give the plain defaults.
    EXPECT_FALSE(u.decodeBool("label"));
    EXPECT_EQ(u.decodeInt64("label"), 0);
    EXPECT_FALSE(u.decodeString("count"));
    EXPECT_FALSE(u.decodeNested("dict"));
    // A key whose stored value is null still counts as present.
    EXPECT_TRUE(u.containsValue("credential"));
}

TEST(KeyedArchive, RejectsWhatIsNoArchive) {
    // Only a JSON object is an archive: empty text, non-JSON text, a top-level array or a
    // top-level string all throw, with the coderReadCorrupt error.
    for (const char* bad : {"", "not json", "[1,2]", "\"text\""}) {
        try {
            KeyedUnarchiver u{std::string(bad)};
            ADD_FAILURE() << bad;
        } catch (const platform::Exception& e) {
            EXPECT_TRUE(e.error()->is(platform::NSCocoaErrorDomain, platform::CocoaError::coderReadCorrupt));
        }
    }
    // Nesting past the bound is refused before anything walks it, in text and in a given archive.
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    try {
        // The same deep array as a value in otherwise valid archive text must be refused when
        // reading, not crash the parser.
        KeyedUnarchiver u{R"({"x": )" + deep + "}"};
        ADD_FAILURE() << "a deep archive was read";
    } catch (const platform::Exception& e) {
        EXPECT_TRUE(e.error()->is(platform::NSCocoaErrorDomain, platform::CocoaError::coderReadCorrupt));
    }
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    nlohmann::json archive = nlohmann::json::object();  // moved in: a copy would recurse
    archive["deep"] = nlohmann::json::parse(deep);
    // nested(3) is "[[[]]]"; exactly maxDepth levels reads, and one more does not.
    archive["bound"] = nlohmann::json::parse(nested(platform::Value::maxDepth));
    archive["past"] = nlohmann::json::parse(nested(platform::Value::maxDepth + 1));
    // An archive given as a parsed JSON object is not refused as a whole; each value past the
    // bound reads as no value when asked for.
    const KeyedUnarchiver given(std::move(archive));
    EXPECT_FALSE(given.decodeObject("deep"));
    EXPECT_TRUE(given.decodeObject("bound"));
    EXPECT_FALSE(given.decodeObject("past"));
    // An unknown tag reads as no value rather than as a dictionary.
    const KeyedUnarchiver u(std::string(R"({"x": {"$weird": 1}, "y": {"$url": "not a url"}})"));
    EXPECT_FALSE(u.decodeObject("x"));
    EXPECT_FALSE(u.decodeURL("y"));
}

// test-labels: unit
#include "platform/data/Base64.hpp"
#include "platform/data/Date.hpp"
#include "platform/data/JSON.hpp"
#include "platform/data/UUID.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace platform;

namespace {

// The standard vectors cover every remainder of the input length modulo 3. Zero, one and two
// leftover bytes give two, one and no padding characters, and each vector is checked in both
// directions.
TEST(Base64Test, RFC4648Vectors) {
    const std::pair<const char*, const char*> v[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, enc] : v) {
        EXPECT_EQ(Base64::encode(std::string_view(plain)), enc);
        EXPECT_EQ(Base64::decodeToString(enc), plain);
    }
    // These three bytes encode only to the two characters where the standard and URL-safe
    // alphabets differ, so a wrong alphabet in either direction fails here.
    std::vector<uint8_t> bin{0xFB, 0xFF, 0xBF};
    EXPECT_EQ(Base64::encode(bin), "+/+/");
    EXPECT_EQ(Base64::encodeURLSafe(bin), "-_-_");
    EXPECT_EQ(Base64::decodeURLSafe("-_-_"), bin);
    // URL-safe encoding drops the padding, and its decoder accepts input without it; the standard
    // decoder refuses the same unpadded "Zg" in RejectsBadInput.
    EXPECT_EQ(Base64::encodeURLSafe({'f'}), "Zg");
    EXPECT_EQ(Base64::decodeURLSafe("Zg"), (std::vector<uint8_t>{'f'}));
    // Bytes above ASCII in the string_view are encoded as the raw bytes they are, with no change
    // of character encoding on the way.
    EXPECT_EQ(Base64::encode(std::string_view("user:pa\xC3\xA9")), "dXNlcjpwYcOp");
}

TEST(Base64Test, RejectsBadInput) {
    // Refused here: missing or excess padding, padding in the middle or after a full quantum,
    // whitespace, and a character outside the alphabet. "Zh==" and "Zm9=" are refused because
    // their last character carries nonzero bits past the final byte.
    const char* bad[] = {"Zg=", "Zg", "Z", "Zm9v\n", "Zm 9v", "Zg==Zg==", "Z===", "Zh==", "Zm9=", "*m9v", "Zm9v="};
    for (const char* b : bad) EXPECT_FALSE(Base64::decode(b).has_value()) << b;
    // The second argument lets the decoder skip the line break that the plain decoder refuses
    // above.
    EXPECT_EQ(Base64::decodeToString("Zm9v\nYmFy", true), "foobar");
}

TEST(UUIDTest, UpperCaseVersion4) {
    // The pattern allows upper-case hex only, a version nibble of 4 and a variant digit of 8, 9, A
    // or B.
    std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto s = newUUIDString();
        EXPECT_TRUE(std::regex_match(s, form)) << s;
        seen.insert(s);
    }
    // All 200 strings must be distinct, a coarse check that generation does not repeat.
    EXPECT_EQ(seen.size(), 200u);
    // Parsing accepts lower case, and uuidString prints the same value in upper case.
    auto parsed = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_FALSE(UUID::fromString("E621E1F8C36C495A93FC0C247A3E6E5F"));
    EXPECT_FALSE(UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5G"));
    EXPECT_FALSE(UUID::fromString("E621E1F8-C36C-495A-93FC_0C247A3E6E5F"));
    // The test expects two default-constructed values to differ from each other.
    UUID a, b;
    EXPECT_NE(a, b);
}

TEST(DateTest, Basics) {
    Date a(1000.0);
    Date b = a + 60;
    EXPECT_EQ(b.timeIntervalSince(a), 60.0);
    EXPECT_LT(a, b);
    // The reference date lies 978307200 seconds after the 1970 epoch. So 1000 seconds since 1970
    // is 1000 - 978307200 since the reference date, and reference zero maps back to that offset.
    EXPECT_EQ(a.timeIntervalSinceReferenceDate(), 1000.0 - 978307200.0);
    EXPECT_EQ(Date::sinceReferenceDate(0).timeIntervalSince1970(), 978307200.0);
    EXPECT_LT(Date::distantPast(), Date(0));
    EXPECT_GT(Date::distantFuture(), Date::now());
    // The two sides read the clock at slightly different moments, hence a tolerance rather than
    // equality.
    EXPECT_NEAR(Date().timeIntervalSince1970(), Date::fromTimePoint(std::chrono::system_clock::now()).timeIntervalSince1970(), 5);
    EXPECT_NEAR(Date::sinceNow(10).timeIntervalSinceNow(), 10, 1);
    // A fractional value must survive the round trip through a system_clock time point unchanged.
    EXPECT_EQ(Date::fromTimePoint(Date(1.5).timePoint()), Date(1.5));
}

TEST(DateTest, CalendarFieldsInUTC) {
    // An empty since1970 means fromCalendar must refuse the fields rather than normalize them into
    // a neighbouring date.
    struct Case { int y, mo, d, h, mi, s; std::optional<double> since1970; };
    const Case cases[] = {
        {2024, 5, 1, 12, 0, 0, 1714564800},
        {1969, 12, 31, 23, 59, 59, -1},          // the one moment mktime answers -1 for
        {2016, 12, 31, 23, 59, 60, 1483228800},  // a leap second stays on its own day
        {2024, 2, 29, 0, 0, 0, 1709164800},
        {2023, 2, 29, 0, 0, 0, std::nullopt},    // no such day: not rolled into March
        {2024, 4, 31, 0, 0, 0, std::nullopt},
        {2024, 13, 1, 0, 0, 0, std::nullopt},
        {2024, 1, 1, 24, 0, 0, std::nullopt},
        {2024, 1, 1, 0, 60, 0, std::nullopt},
        {2024, 1, 1, 0, 0, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << '-' << c.mo << '-' << c.d << ' ' << c.h << ':' << c.mi << ':' << c.s);
        const auto date = Date::fromCalendar(c.y, c.mo, c.d, c.h, c.mi, c.s, false);
        // Presence is asserted first, so *c.since1970 is read only when both sides hold a value. A
        // result of -1 counts as a date, not as a failure.
        ASSERT_EQ(date.has_value(), c.since1970.has_value());
        if (date) {
            EXPECT_EQ(date->timeIntervalSince1970(), *c.since1970);
        }
    }
}

TEST(DateTest, ISO8601) {
    EXPECT_EQ(Date(0).iso8601String(), "1970-01-01T00:00:00Z");
    // Passing true adds milliseconds, so the .25 fraction prints as .250.
    EXPECT_EQ(Date(1714564800.25).iso8601String(true), "2024-05-01T12:00:00.250Z");
    EXPECT_EQ(Date(-1).iso8601String(), "1969-12-31T23:59:59Z");
    // Offsets are converted: 14:00 at +02:00 is the same instant as 12:00Z. Below, a space
    // separator, month 13 and a missing zone are all refused.
    EXPECT_EQ(Date::fromISO8601("2024-05-01T12:00:00Z"), Date(1714564800));
    EXPECT_EQ(Date::fromISO8601("2024-05-01T14:00:00+02:00"), Date(1714564800));
    EXPECT_EQ(Date::fromISO8601("2024-05-01T12:00:00.5Z"), Date(1714564800.5));
    EXPECT_FALSE(Date::fromISO8601("2024-05-01 12:00:00Z"));
    EXPECT_FALSE(Date::fromISO8601("2024-13-01T12:00:00Z"));
    EXPECT_FALSE(Date::fromISO8601("2024-05-01T12:00:00"));
}

TEST(JSONTest, RequiredAndOptional) {
    auto j = JSON::parseOrThrow(R"({"name":"n","port":22,"nothing":null,"flag":true,"ratio":1.5,
        "whole":3.0,"url":"http://h/","list":[1,2],"map":{"a":"b"},"kind":"smb","neg":-1,"big":300,"spaced":"a b"})");
    EXPECT_EQ(JSON::required<std::string>(j, "name"), "n");
    EXPECT_EQ(JSON::required<int>(j, "port"), 22);
    // The value 3.0 is taken as an int, but 1.5 is refused further down, so a double converts only
    // when it has no fractional part.
    EXPECT_EQ(JSON::required<int>(j, "whole"), 3);
    EXPECT_EQ(JSON::required<double>(j, "port"), 22.0);
    EXPECT_EQ(JSON::required<bool>(j, "flag"), true);
    EXPECT_EQ(JSON::required<URL>(j, "url").host(), "h");
    EXPECT_EQ(JSON::required<std::vector<int>>(j, "list"), (std::vector<int>{1, 2}));
    EXPECT_EQ((JSON::required<std::map<std::string, std::string>>(j, "map")).at("a"), "b");
    EXPECT_EQ(JSON::optional<int>(j, "nothing"), std::nullopt);
    EXPECT_EQ(JSON::optional<int>(j, "absent"), std::nullopt);
    EXPECT_EQ(JSON::optional<int>(j, "port"), 22);
    EXPECT_EQ(JSON::lenient<int>(j, "name"), std::nullopt);

    // Each failing read must throw Exception carrying a DecodingError whose coding path is the key
    // and whose description names it. A missing key and a null value share code 4865; every other
    // kind shown uses 4864.
    auto expectError = [&](auto f, DecodingError::Kind kind, int64_t code, const std::string& key) {
        try {
            f();
            ADD_FAILURE() << "no error for " << key;
        } catch (const Exception& ex) {
            auto de = std::dynamic_pointer_cast<const DecodingError>(ex.error());
            ASSERT_TRUE(de);
            EXPECT_EQ(de->kind(), kind) << key;
            EXPECT_EQ(de->code(), code) << key;
            EXPECT_EQ(de->domain(), NSCocoaErrorDomain);
            EXPECT_EQ(de->codingPath(), key);
            EXPECT_NE(de->localizedDescription().find(key), std::string::npos);
        }
    };
    using K = DecodingError::Kind;
    expectError([&] { JSON::required<std::string>(j, "absent"); }, K::keyNotFound, 4865, "absent");
    expectError([&] { JSON::required<std::string>(j, "nothing"); }, K::valueNotFound, 4865, "nothing");
    expectError([&] { JSON::required<std::string>(j, "port"); }, K::typeMismatch, 4864, "port");
    expectError([&] { JSON::required<int>(j, "ratio"); }, K::typeMismatch, 4864, "ratio");
    expectError([&] { JSON::required<bool>(j, "port"); }, K::typeMismatch, 4864, "port");
    // Range is checked against the target type: -1 for unsigned and 300 for uint8_t are type
    // mismatches, not wrapped values.
    expectError([&] { JSON::required<unsigned>(j, "neg"); }, K::typeMismatch, 4864, "neg");
    expectError([&] { JSON::required<uint8_t>(j, "big"); }, K::typeMismatch, 4864, "big");
    expectError([&] { JSON::optional<std::string>(j, "flag"); }, K::typeMismatch, 4864, "flag");
    // A string that is present but does not parse as a URL is dataCorrupted, not typeMismatch.
    expectError([&] { JSON::required<URL>(j, "spaced"); }, K::dataCorrupted, 4864, "spaced");

    enum class Kind { smb, ftp };
    auto fromRaw = [](const std::string& s) -> std::optional<Kind> {
        if (s == "smb") return Kind::smb;
        if (s == "ftp") return Kind::ftp;
        return std::nullopt;
    };
    EXPECT_EQ((JSON::requiredRawValue<Kind, std::string>(j, "kind", fromRaw)), Kind::smb);
    EXPECT_EQ((JSON::optionalRawValue<Kind, std::string>(j, "nothing", fromRaw)), std::nullopt);
    expectError([&] { JSON::requiredRawValue<Kind, std::string>(j, "name", fromRaw); }, K::dataCorrupted, 4864, "name");

    // An empty optional writes no key at all, and a URL is written as its resolved absolute
    // string.
    JSON::Json out = JSON::Json::object();
    JSON::encodeIfPresent(out, "a", std::optional<int>(1));
    JSON::encodeIfPresent(out, "b", std::optional<int>());
    JSON::encodeIfPresent(out, "u", std::optional<URL>(URL::parse("x", *URL::parse("http://h/"))));
    EXPECT_EQ(out.dump(), R"({"a":1,"u":"http://h/x"})");
}

TEST(JSONTest, RefusesTextNestedDeeperThanTheBound) {
    auto nested = [](std::size_t levels, const std::string& open, const std::string& close) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += open;
        text += "1";
        for (std::size_t i = 0; i < levels; ++i) text += close;
        return text;
    };
    // In the mixed case each repetition opens an object and an array, so bound/2 repetitions reach
    // exactly the bound when it is even. Strings full of brackets add no depth.
    const std::size_t bound = JSON::maxDepth;
    const struct {
        const char* what;
        std::string text;
        bool taken;
    } cases[] = {
        {"arrays at the bound", nested(bound, "[", "]"), true},
        {"objects at the bound", nested(bound, "{\"a\":", "}"), true},
        {"mixed at the bound", nested(bound / 2, "{\"a\":[", "]}"), true},
        {"brackets inside strings do not count", "[\"" + std::string(100000, '[') + "\"]", true},
        {"arrays one past", nested(bound + 1, "[", "]"), false},
        {"objects one past", nested(bound + 1, "{\"a\":", "}"), false},
        {"a million levels, 2 MB", nested(1'000'000, "[", "]"), false},
        {"a million unclosed levels", std::string(1'000'000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // parse and parseOrThrow must agree: whatever parse takes, parseOrThrow takes without
        // throwing, and the deep texts are refused whether closed or left unclosed.
        EXPECT_EQ(JSON::parse(c.text).has_value(), c.taken);
        if (c.taken) {
            EXPECT_NO_THROW(JSON::parseOrThrow(c.text));
            continue;
        }
        try {
            (void)JSON::parseOrThrow(c.text);
            ADD_FAILURE() << "taken";
        } catch (const Exception& e) {
            EXPECT_TRUE(e.error()->is(NSCocoaErrorDomain, CocoaError::coderReadCorrupt));
            // The expected message names a fixed depth of 512, while the cases are built from
            // JSON::maxDepth.
            EXPECT_NE(e.error()->localizedDescription().find("deeper than 512 levels"), std::string::npos)
                << e.error()->localizedDescription();
        }
    }
    // A reply body counts its own level.
    auto body = [&](std::size_t levels) {
        // The wrapping object adds one level. body(bound - 1) nests bound - 1 arrays inside one
        // object, bound levels in all, and is taken; body(bound) reaches bound + 1 and is refused.
        const std::string text = "{\"x\":" + nested(levels, "[", "]") + "}";
        return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(text.begin(), text.end()));
    };
    EXPECT_TRUE(JSON::object(body(bound - 1)));
    EXPECT_FALSE(JSON::object(body(bound)));
}

// The bounded reader builds the document itself: it must read every text as nlohmann's own
// reading does, and refuse what that refuses.
TEST(JSONTest, ReadsAsNlohmannDoes) {
    // 20000 sibling objects, each only a few levels deep, test breadth: many values at low depth
    // must not be counted as depth.
    std::string wide = "[";
    for (int i = 0; i < 20000; ++i) wide += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + ",\"s\":[[],{}]}";
    wide += "]";
    // The edge values include negative zero, an integer above the signed 64-bit range and the
    // signed 64-bit minimum. They also include escaped surrogate pairs, duplicate keys and empty
    // keys. Each result must equal the library's own parse of the same text.
    const std::string taken[] = {
        "null", "true", "-0", "12345678901234567890", "-9223372036854775808", "1.5e300", "\"\\u00e9\\ud83c\\udfac\"",
        "[]", "{}", " [1, [2, [3, {}]], {\"a\": {\"b\": [null]}}] ",
        R"({"dup":1,"x":[true,false],"dup":{"k":"v"}})",
        R"({"":0,"a":{"":[{},[],""]}})",
        wide,
    };
    for (const auto& text : taken) {
        SCOPED_TRACE(text.substr(0, 60));
        const auto ours = JSON::parse(text);
        ASSERT_TRUE(ours.has_value());
        EXPECT_EQ(*ours, JSON::Json::parse(text));
    }
    // Refused here: empty or blank text, a trailing comma, a missing colon, a trailing value and a
    // comment. So are an invalid UTF-8 byte, a number overflowing double, mismatched and unclosed
    // brackets, and a lone high surrogate escape.
    const std::string refused[] = {"", " ", "[1,]", "{\"a\" 1}", "[1] 2", "// c\n1", "[\"\xFF\"]", "1e999", "{\"a\":[}", "[[[",
                                   "\"\\ud800\""};
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(JSON::parse(text).has_value());
        EXPECT_THROW(JSON::Json::parse(text), JSON::Json::exception);
        try {
            (void)JSON::parseOrThrow(text);
            ADD_FAILURE() << "taken";
        } catch (const Exception& e) {
            // parseOrThrow's description must carry the library exception's text after its own
            // fixed prefix.
            EXPECT_NE(e.error()->localizedDescription().find("not valid JSON. [json.exception."), std::string::npos)
                << e.error()->localizedDescription();
        }
    }
}

TEST(JSONTest, Parsing) {
    EXPECT_FALSE(JSON::parse("{bad").has_value());
    EXPECT_TRUE(JSON::parse("[1]").has_value());
    EXPECT_THROW(JSON::parseOrThrow("nope"), Exception);
    // dump substitutes bytes for the invalid one instead of throwing.
    EXPECT_EQ(JSON::dump(JSON::Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
    // Looking up a key on an array throws the project's Exception, not a library exception.
    EXPECT_THROW(JSON::required<int>(JSON::Json::array(), "x"), Exception);
}

} // namespace

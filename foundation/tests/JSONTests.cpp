#include "foundation/JSONFile.h"
#include "foundation/JSONRecord.h"

#include "foundation/tests/TestSupport.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace brisel {
namespace {

using nlohmann::json;

std::string failureOf(const std::function<void()>& decode) {
    try {
        decode();
    } catch (const JSONRecord::Failure& failure) {
        return failure.what();
    }
    return "(no failure)";
}

TEST(JSONRecord, IntegersAreCheckedForTypeAndRange) {
    const json document = json::parse(R"({
        "fraction": 5.7, "whole": 5.0, "huge": 18446744073709551615, "minusOne": -1,
        "port": 65535, "tooBig": 65536, "text": "5", "flag": true, "exponent": 1e3, "null": null
    })");
    const JSONRecord record(document, "config.json");

    EXPECT_EQ(record.integer("whole"), 5);
    EXPECT_EQ(record.integer("exponent"), 1000);
    EXPECT_EQ(record.integer<uint64_t>("huge"), UINT64_MAX);
    EXPECT_EQ(record.integer<uint16_t>("port"), 65535);
    EXPECT_EQ(record.integer<int8_t>("minusOne"), -1);
    EXPECT_EQ(record.optionalInteger("absent"), std::nullopt);
    EXPECT_EQ(record.optionalInteger("null"), std::nullopt);

    const struct {
        std::function<void()> decode;
        std::string message;
    } failures[] = {
        {[&] { record.integer("fraction"); },
         "The value “fraction” in “config.json” must be a whole number, but it is a number with a fraction."},
        {[&] { record.integer("huge"); },
         "The value “huge” in “config.json” must be a whole number from -9223372036854775808 to 9223372036854775807."},
        {[&] { record.integer<uint32_t>("minusOne"); },
         "The value “minusOne” in “config.json” must be a whole number from 0 to 4294967295."},
        {[&] { record.integer<uint16_t>("tooBig"); },
         "The value “tooBig” in “config.json” must be a whole number from 0 to 65535."},
        {[&] { record.integer("text"); },
         "The value “text” in “config.json” must be a whole number, but it is a string."},
        {[&] { record.integer("flag"); },
         "The value “flag” in “config.json” must be a whole number, but it is a boolean."},
        {[&] { record.integer("null"); },
         "The value “null” in “config.json” must be a whole number, but it is null."},
        {[&] { record.integer("absent"); }, "The value “absent” in “config.json” is missing."},
        {[&] { record.optionalInteger("text"); },
         "The value “text” in “config.json” must be a whole number, but it is a string."},
    };
    for (const auto& c : failures) EXPECT_EQ(failureOf(c.decode), c.message);
}

TEST(JSONRecord, FailuresCarryTheirKindAndKeyPath) {
    const json document = json::parse(R"({
        "id": "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "short": "E621E1F8", "null": null, "port": 70000,
        "beyond64": 18446744073709551616, "fraction": 2.5,
        "people": [{"name": "a"}, {"name": 3}], "folders": [{"name": "a"}, "text"]
    })");
    const JSONRecord record(document, "config.json");
    EXPECT_EQ(record.uuid("id").string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

    const struct {
        std::function<void()> decode;
        JSONRecord::Kind kind;
        std::string path;
        std::string message;
    } cases[] = {
        {[&] { record.string("absent"); }, JSONRecord::Kind::missingKey, "absent",
         "The value “absent” in “config.json” is missing."},
        {[&] { record.string("null"); }, JSONRecord::Kind::missingKey, "null",
         "The value “null” in “config.json” must be a string, but it is null."},
        {[&] { record.uuid("short"); }, JSONRecord::Kind::corruptedData, "short",
         "The value “short” in “config.json” must be a UUID such as \"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\", but it is “E621E1F8”."},
        {[&] { record.integer<uint16_t>("port"); }, JSONRecord::Kind::corruptedData, "port",
         "The value “port” in “config.json” must be a whole number from 0 to 65535."},
        // Past 64 bits the parser hands over a double: still a range fault, not "not a whole number".
        {[&] { record.integer<uint64_t>("beyond64"); }, JSONRecord::Kind::corruptedData, "beyond64",
         "The value “beyond64” in “config.json” must be a whole number from 0 to 18446744073709551615."},
        {[&] { record.integer("fraction"); }, JSONRecord::Kind::corruptedData, "fraction",
         "The value “fraction” in “config.json” must be a whole number, but it is a number with a fraction."},
        {[&] { record.records("people")[1].string("name"); }, JSONRecord::Kind::typeMismatch, "people[1].name",
         "The value “people[1].name” in “config.json” must be a string, but it is an integer."},
        {[&] { record.records("folders"); }, JSONRecord::Kind::typeMismatch, "folders[1]",
         "The value “folders[1]” in “config.json” must be an object, but it is a string."},
    };
    for (const auto& c : cases) {
        try {
            c.decode();
            ADD_FAILURE() << "no failure for " << c.path;
        } catch (const JSONRecord::Failure& failure) {
            EXPECT_EQ(failure.kind(), c.kind) << c.path;
            EXPECT_EQ(failure.path(), c.path);
            EXPECT_EQ(std::string(failure.what()), c.message);
        }
    }
}

TEST(JSONRecord, OtherTypesAreChecked) {
    const json document = json::parse(R"({
        "name": "Ubuntu", "number": 3, "on": false, "created": "2026-12-17T19:32:09Z", "bad date": "yesterday",
        "tags": ["a", "b"], "mixed": ["a", 1], "display": {"width": "wide", "height": 1080}
    })");
    const JSONRecord record(document, "config.json");

    EXPECT_EQ(record.string("name"), "Ubuntu");
    EXPECT_EQ(record.number("number"), 3.0);
    EXPECT_FALSE(record.boolean("on"));
    EXPECT_EQ(formatISO8601(record.date("created")), "2026-12-17T19:32:09Z");
    EXPECT_EQ(record.strings("tags"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(record.record("display").integer("height"), 1080);
    EXPECT_EQ(record.optionalString("absent"), std::nullopt);
    EXPECT_TRUE(record.has("display"));
    EXPECT_FALSE(record.has("absent"));

    EXPECT_EQ(failureOf([&] { record.string("number"); }),
              "The value “number” in “config.json” must be a string, but it is an integer.");
    EXPECT_EQ(failureOf([&] { record.boolean("name"); }),
              "The value “name” in “config.json” must be true or false, but it is a string.");
    EXPECT_EQ(failureOf([&] { record.date("bad date"); }),
              "The value “bad date” in “config.json” must be an ISO 8601 date such as \"2026-12-17T19:32:09Z\".");
    EXPECT_EQ(failureOf([&] { record.strings("mixed"); }),
              "The value “mixed” in “config.json” must be an array of strings, but element 1 is an integer.");
    EXPECT_EQ(failureOf([&] { record.record("display").integer("width"); }),
              "The value “display.width” in “config.json” must be a whole number, but it is a string.");
    EXPECT_EQ(failureOf([&] { record.record("name"); }),
              "The value “name” in “config.json” must be an object, but it is a string.");
    const json array = json::array();
    EXPECT_EQ(failureOf([&] { JSONRecord(array, "request"); }),
              "“request” must be a JSON object, but it is an array.");
}

TEST(JSONFile, PrettySortedUnescapedAndReadableByPython) {
    json value = {{"zeta", 1}, {"alpha", {{"path", "/Users/me/Brisel/VM.bundle"}, {"b", true}}},
                  {"name", "Café “quoted”"}, {"created", formatISO8601(Date(std::chrono::seconds(1797535929)))}};
    const std::string text = encodePrettyJSON(value);
    EXPECT_EQ(text,
              "{\n"
              "  \"alpha\": {\n"
              "    \"b\": true,\n"
              "    \"path\": \"/Users/me/Brisel/VM.bundle\"\n"
              "  },\n"
              "  \"created\": \"2026-12-17T19:32:09Z\",\n"
              "  \"name\": \"Café “quoted”\",\n"
              "  \"zeta\": 1\n"
              "}\n");
    EXPECT_EQ(testing::runPython("import json, sys\n"
                                 "v = json.load(sys.stdin)\n"
                                 "print(v['alpha']['path'], v['name'], v['zeta'])\n",
                                 text),
              "/Users/me/Brisel/VM.bundle Café “quoted” 1\n");
    EXPECT_EQ(encodeCompactJSON(json{{"b", 1}, {"a", "x/y"}}), R"({"a":"x/y","b":1})");
}

TEST(JSONFile, NumbersKeepTheirValueWhateverTheLocale) {
    json value = {{"ratio", 0.1}, {"big", UINT64_MAX}, {"negative", INT64_MIN}};
    json back = parseJSON(encodeCompactJSON(value), "test");
    EXPECT_EQ(back["ratio"].get<double>(), 0.1);
    EXPECT_EQ(back["big"].get<uint64_t>(), UINT64_MAX);
    EXPECT_EQ(back["negative"].get<int64_t>(), INT64_MIN);
}

TEST(JSONFile, InvalidUTF8IsReplacedNotFatal) {
    json value = {{"name", std::string("bad \xff byte")}};
    EXPECT_EQ(encodeCompactJSON(value), "{\"name\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(JSONFile, WritesAtomicallyAndReadsBack) {
    testing::TemporaryFolder folder;
    const auto path = folder / "config.json";
    writeJSONFile(path, json{{"cpus", 4}}, 0600);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(readJSONFile(path)["cpus"], 4);

    testing::writeWhole(path, "{\"cpus\": 4,}");
    try {
        readJSONFile(path);
        FAIL() << "expected a parse error";
    } catch (const FoundationError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("config.json"), std::string::npos) << message;
        EXPECT_NE(message.find("is not valid JSON"), std::string::npos) << message;
        EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
    }
    EXPECT_THROW(readJSONFile(path, 4), FoundationError);
}

std::string parseFailure(const std::string& text) {
    try {
        parseJSON(text, "config.json");
    } catch (const FoundationError& error) {
        return error.what();
    }
    return "(no failure)";
}

std::string nested(size_t levels, const std::string& open, const std::string& close, const std::string& inner = "1") {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < levels; ++i) text += close;
    return text;
}

TEST(JSONFile, NestingBeyondTheLimitIsRefusedWithASentence) {
    // The document itself is the first level.
    EXPECT_NO_THROW(parseJSON(nested(maximumJSONDepth, "[", "]"), "test"));
    EXPECT_NO_THROW(parseJSON("{\"a\": " + nested(maximumJSONDepth - 1, "{\"b\": ", "}") + "}", "test"));

    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {nested(maximumJSONDepth + 1, "[", "]"), "“config.json” is not valid JSON: it is nested more deeply than 512 levels, under “[0]”."},
        // About 200 KB of nesting under a key nothing reads: once enough to overflow the stack of
        // whatever walks the value again.
        {"{\"id\": 1, \"extra\": " + nested(100000, "[", "]") + "}",
         "“config.json” is not valid JSON: it is nested more deeply than 512 levels, under “extra”."},
        {"{\"agentOS\": " + nested(100000, "{\"x\": ", "}") + "}",
         "“config.json” is not valid JSON: it is nested more deeply than 512 levels, under “agentOS”."},
        // Cut off half way: still the limit, not the end of the text, is what is reported.
        {"{\"shortcuts\": " + std::string(100000, '['), "“config.json” is not valid JSON: it is nested more deeply than 512 levels, under “shortcuts”."},
    };
    for (const auto& c : cases) EXPECT_EQ(parseFailure(c.text), c.message) << c.text.substr(0, 40);
}

TEST(JSONFile, ANumberTooLargeNamesWhereItIs) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"{\"memory\": -1e400}", "“config.json” is not valid JSON: the number -1e400 at “memory” is too large to read."},
        {"{\"session\": {\"ports\": [1, 2, 1e999]}}",
         "“config.json” is not valid JSON: the number 1e999 at “session.ports[2]” is too large to read."},
        {"1e400", "“config.json” is not valid JSON: the number 1e400 is too large to read."},
    };
    for (const auto& c : cases) EXPECT_EQ(parseFailure(c.text), c.message);
    // A syntax fault keeps the parser's own account of where it is, and the key it came after.
    const std::string syntax = parseFailure("{\"cpus\": 4,}");
    EXPECT_NE(syntax.find("line 1, column "), std::string::npos) << syntax;
    EXPECT_NE(syntax.find("near “cpus”"), std::string::npos) << syntax;
}

TEST(JSONFile, NumbersBeyondADoubleAreMalformedNotALibraryError) {
    for (const char* text : {"1e999", "{\"memory\": -1e400}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parseJSON(text, "test"), FoundationError);
    }
}

}
}

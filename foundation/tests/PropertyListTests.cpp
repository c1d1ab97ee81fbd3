#include "foundation/PropertyList.h"

#include "foundation/tests/TestSupport.h"

#include <cmath>

namespace brisel {
namespace {

using Kind = PropertyList::Kind;
using Format = PropertyList::Format;

Date at(int64_t unixSeconds) {
    return Date(std::chrono::seconds(unixSeconds));
}

std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PropertyList::Failure& failure) {
        return failure.what();
    }
    return "(no failure)";
}

PropertyList sample() {
    PropertyList root;
    root["integer"] = 42;
    root["negative"] = int64_t(-5);
    root["largest"] = INT64_MAX;
    root["smallest"] = INT64_MIN;
    root["real"] = 2.5;
    root["yes"] = true;
    root["no"] = false;
    root["string"] = "héllo wörld 🎉";
    root["empty string"] = "";
    root["data"] = PropertyList::Data{{0, 1, 2, 0xff}};
    root["date"] = at(1797535929);
    root["old date"] = at(-86400 * 365);
    root["array"] = PropertyList::Array{1, "two", PropertyList::Array{}, PropertyList()};
    root["nested"]["deeper"]["key"] = "value";
    return root;
}

TEST(PropertyList, RoundTripsEveryKindInBothFormats) {
    const PropertyList value = sample();
    for (Format format : {Format::binary, Format::xml}) {
        SCOPED_TRACE(format == Format::binary ? "binary" : "xml");
        const auto encoded = value.encode(format);
        EXPECT_EQ(encoded.size() > 8 && text(encoded).starts_with("bplist00"), format == Format::binary);
        EXPECT_EQ(PropertyList::decode(encoded), value);
    }
}

// python3's plistlib is a reader and writer of its own: both directions must agree with it.
const char* describeInPython = R"(
import plistlib, sys, datetime
def show(v):
    if isinstance(v, bool): return 'true' if v else 'false'
    if isinstance(v, dict): return '{' + ','.join(k + '=' + show(v[k]) for k in sorted(v)) + '}'
    if isinstance(v, list): return '[' + ','.join(show(x) for x in v) + ']'
    if isinstance(v, bytes): return 'data:' + v.hex()
    if isinstance(v, datetime.datetime): return 'date:' + v.strftime('%Y-%m-%dT%H:%M:%SZ')
    return type(v).__name__ + ':' + str(v)
print(show(plistlib.loads(sys.stdin.buffer.read())))
)";

TEST(PropertyList, PythonReadsWhatWeWrite) {
    const std::string expected =
        "{array=[int:1,str:two,[],{}],data=data:000102ff,date=date:2026-12-17T19:32:09Z,empty string=str:,"
        "integer=int:42,largest=int:9223372036854775807,negative=int:-5,nested={deeper={key=str:value}},no=false,"
        "old date=date:1969-01-01T00:00:00Z,real=float:2.5,smallest=int:-9223372036854775808,"
        "string=str:héllo wörld 🎉,yes=true}\n";
    for (Format format : {Format::binary, Format::xml}) {
        SCOPED_TRACE(format == Format::binary ? "binary" : "xml");
        EXPECT_EQ(testing::runPython(describeInPython, text(sample().encode(format))), expected);
    }
}

TEST(PropertyList, ReadsWhatPythonWrites) {
    for (const char* format : {"FMT_BINARY", "FMT_XML"}) {
        SCOPED_TRACE(format);
        const std::string bytes = testing::runPython(
            std::string("import plistlib, sys, datetime\n"
                        "v = {'n': -7, 'big': 2**40, 'f': 0.125, 't': True, 's': 'ünïcode', 'b': b'\\x00\\xff',\n"
                        "     'd': datetime.datetime(2026, 12, 17, 19, 32, 9), 'a': [1, [2, [3]]], 'e': {}}\n"
                        "sys.stdout.buffer.write(plistlib.dumps(v, fmt=plistlib.")
            + format + "))\n");
        const PropertyList value = PropertyList::decode(bytesOf(bytes));
        EXPECT_EQ(value.find("n")->integer(), -7);
        EXPECT_EQ(value.find("big")->integer(), int64_t(1) << 40);
        EXPECT_EQ(value.find("f")->real(), 0.125);
        EXPECT_TRUE(value.find("t")->boolean());
        EXPECT_EQ(value.find("s")->string(), "ünïcode");
        EXPECT_EQ(value.find("b")->data().bytes, (std::vector<uint8_t>{0, 0xff}));
        EXPECT_EQ(value.find("d")->date(), at(1797535929));
        EXPECT_EQ(value.find("a")->array()[1].array()[1].array()[0].integer(), 3);
        EXPECT_TRUE(value.find("e")->dictionary().empty());
        EXPECT_EQ(value.find("absent"), nullptr);
    }
}

TEST(PropertyList, RejectsBadInputClearly) {
    const std::string binary = text(sample().encode(Format::binary));
    const std::string xml = text(sample().encode(Format::xml));
    const struct {
        const char* name;
        std::string input;
        size_t limit;
        std::string message;
    } cases[] = {
        {"empty", "", 1024, "The property list is empty."},
        {"garbage", "hello, world", 1024, "The data is not a property list in a known format, or it is damaged."},
        {"truncated binary", binary.substr(0, binary.size() - 10), 1 << 20, ""},
        {"binary header only", "bplist00", 1024, "The binary property list is damaged."},
        {"truncated xml", xml.substr(0, xml.size() / 2), 1 << 20, ""},
        {"over the size limit", xml, 100, "The property list is larger than the 100 bytes allowed."},
        {"a UID", "", 1024, "The property list holds a UID value, which is not supported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = c.input;
        if (std::string(c.name) == "a UID") {
            input = testing::runPython("import plistlib, sys\n"
                                       "sys.stdout.buffer.write(plistlib.dumps({'u': plistlib.UID(3)}, "
                                       "fmt=plistlib.FMT_BINARY))\n");
        }
        const std::string message = failureOf([&] { PropertyList::decode(bytesOf(input), c.limit); });
        if (c.message.empty()) {
            EXPECT_NE(message, "(no failure)");
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST(PropertyList, RefusesDeepNestingInBothFormats) {
    for (int depth : {PropertyList::maximumDepth - 10, 100000}) {
        SCOPED_TRACE(depth);
        std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
        for (int i = 0; i < depth; ++i) xml += "<array>";
        for (int i = 0; i < depth; ++i) xml += "</array>";
        xml += "</plist>";
        const bool fits = depth < PropertyList::maximumDepth;
        EXPECT_EQ(failureOf([&] { PropertyList::decode(bytesOf(xml)); }) == "(no failure)", fits);

        PropertyList nested = PropertyList::Array{};
        if (fits) {
            for (int i = 0; i < depth; ++i) nested = PropertyList::Array{nested};
            EXPECT_EQ(PropertyList::decode(nested.encode()), nested);
        }
    }
    // A binary list nested far deeper than the library could recurse.
    const std::string deep = testing::runPython(R"(
import struct, sys
count = 100000
objects = [b'\xa1' + struct.pack('>I', i + 1) for i in range(count)] + [b'\x09']
out, offsets = b'bplist00', []
for o in objects:
    offsets.append(len(out)); out += o
table = len(out)
for o in offsets: out += struct.pack('>I', o)
out += b'\0' * 6 + bytes([4, 4]) + struct.pack('>QQQ', len(objects), 0, table)
sys.stdout.buffer.write(out)
)");
    EXPECT_EQ(failureOf([&] { PropertyList::decode(bytesOf(deep)); }),
              "The property list is nested more deeply than 512 levels.");
}

TEST(PropertyList, RefusesSharedObjectsThatExplode) {
    // Seven arrays, each holding the next fourteen times: 14^7 values from 150 bytes.
    const std::string bomb = testing::runPython(R"(
import struct, sys
objects = [bytes([0xae]) + bytes([i + 1] * 14) for i in range(7)] + [b'\x10\x01']
out, offsets = b'bplist00', []
for o in objects:
    offsets.append(len(out)); out += o
table = len(out)
for o in offsets: out += struct.pack('>I', o)
out += b'\0' * 6 + bytes([4, 1]) + struct.pack('>QQQ', len(objects), 0, table)
sys.stdout.buffer.write(out)
)");
    EXPECT_NE(failureOf([&] { PropertyList::decode(bytesOf(bomb)); }).find("expands to more than"), std::string::npos);

    // Moderate sharing, as writers that share equal strings produce, is fine.
    PropertyList::Array rows;
    for (int i = 0; i < 1000; ++i) {
        PropertyList row;
        row["name"] = "same";
        row["kind"] = "same too";
        rows.push_back(row);
    }
    EXPECT_EQ(PropertyList::decode(PropertyList(rows).encode()).array().size(), 1000u);
}

TEST(PropertyList, RefusesDictionaryKeysThatAreNotPlainStrings) {
    // The library stops the process with an assertion on such keys; they must never reach it.
    const char* builder = R"(
import struct, sys
key = sys.stdin.buffer.read()
objects = [b'\xd1\x01\x02', key, b'\x09']
out, offsets = b'bplist00', []
for o in objects:
    offsets.append(len(out)); out += o
table = len(out)
for o in offsets: out += struct.pack('>I', o)
out += b'\0' * 6 + bytes([4, 1]) + struct.pack('>QQQ', len(objects), 0, table)
sys.stdout.buffer.write(out)
)";
    const struct {
        const char* name;
        std::string key;
        std::string message;
    } cases[] = {
        {"integer key", std::string("\x10\x07", 2), "The binary property list has a dictionary key that is not a string."},
        {"ASCII key with NUL", std::string("\x53" "a\0b", 4), "The binary property list has a dictionary key with a NUL character."},
        {"UTF-16 key with NUL", std::string("\x62\0a\0\0", 5), "The binary property list has a dictionary key with a NUL character."},
        {"key running past the objects", std::string("\x5e", 1), "The binary property list is damaged."},
        // What could not be written again is not read either: a saved record must survive a save.
        {"ASCII key with a byte above 0x7F", std::string("\x53" "k\xffy", 4), "A property list key must be UTF-8 text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = testing::runPython(builder, c.key);
        EXPECT_EQ(failureOf([&] { PropertyList::decode(bytesOf(bytes)); }), c.message);
    }
    const std::string fine = testing::runPython(builder, "\x53key");
    EXPECT_TRUE(PropertyList::decode(bytesOf(fine)).find("key")->boolean());
}

TEST(PropertyList, RefusesValuesTheFormatCannotHold) {
    const struct {
        const char* name;
        PropertyList value;
    } cases[] = {
        {"NUL in a string", PropertyList(std::string("a\0b", 3))},
        {"invalid UTF-8", PropertyList(std::string("\xff\xfe"))},
        {"overlong UTF-8", PropertyList(std::string("\xc0\xaf"))},
        {"surrogate in UTF-8", PropertyList(std::string("\xed\xa0\x80"))},
        {"date before 1933", PropertyList(at(-1'500'000'000))},
        {"date after 2069", PropertyList(at(4'000'000'000))},
        {"NUL in a key", PropertyList(PropertyList::Dictionary{{std::string("k\0", 2), 1}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(failureOf([&] { c.value.encode(); }), "(no failure)");
    }
}

TEST(PropertyList, WrongKindAccessIsAFailure) {
    PropertyList value = "text";
    EXPECT_EQ(failureOf([&] { value.integer(); }), "The property list value is a string, not an integer.");
    EXPECT_EQ(failureOf([&] { value.find("key"); }), "The property list value is a string, not a dictionary.");
    EXPECT_EQ(value.kind(), Kind::string);
    EXPECT_TRUE(PropertyList(1.0).is(Kind::real));
    EXPECT_TRUE(PropertyList(uint32_t(7)).is(Kind::integer));
}

TEST(PropertyList, FilesAreWrittenAtomicallyAndReadBack) {
    testing::TemporaryFolder folder;
    const auto path = folder / "Info.plist";
    sample().writeFile(path, Format::xml, 0600);
    EXPECT_EQ(PropertyList::readFile(path), sample());
    testing::writeWhole(path, "not a plist");
    EXPECT_NE(failureOf([&] { PropertyList::readFile(path); }).find("Info.plist"), std::string::npos);
}

}
}

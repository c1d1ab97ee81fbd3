#include "foundation/Base64.h"

#include "foundation/FoundationError.h"
#include "foundation/Hex.h"
#include "foundation/tests/TestSupport.h"

#include <random>

namespace brisel {
namespace {

std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, KnownVectorsWithAndWithoutPadding) {
    const struct {
        std::string plain, padded, bare;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "+/+/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64Encode(c.plain), c.padded);
        EXPECT_EQ(text(base64Decode(c.padded)), c.plain);
        EXPECT_EQ(text(base64Decode(c.bare)), c.plain);
    }
}

TEST(Base64, RejectsMalformedText) {
    const char* cases[] = {
        "Z",          // a lone character carries no whole byte
        "Zm9vY",      // the same after a full group
        "Zg=",        // half the padding
        "Zg===",      // too much padding
        "=Zg=",       // padding first
        "Zm=v",       // padding inside
        "Zm9v\n",     // whitespace
        "Zm 9v",
        "Zm9v-_",     // the URL alphabet
        "Zm9v\xc3\xa9",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_THROW(base64Decode(c), FoundationError);
    }
}

TEST(Base64, AgreesWithPython) {
    std::mt19937 random(7);
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes += char(random());
    std::string encoded = base64Encode(bytes);
    EXPECT_EQ(encoded, testing::runPython("import sys, base64\n"
                                          "sys.stdout.write(base64.b64encode(sys.stdin.buffer.read()).decode())\n",
                                          bytes));
    EXPECT_EQ(text(base64Decode(encoded)), bytes);
}

TEST(Hex, FormatsAndParses) {
    const std::vector<uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
    EXPECT_EQ(hexString(bytes), "007fabff");
    EXPECT_EQ(parseHex("007FabfF"), bytes);
    EXPECT_EQ(parseHex("abc"), std::nullopt);
    EXPECT_EQ(parseHex("zz"), std::nullopt);
}

}
}

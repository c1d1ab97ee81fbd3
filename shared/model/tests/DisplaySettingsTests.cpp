#include "shared/model/DisplaySettings.h"
#include "shared/model/ModelCoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brisel {
namespace {

using F = FixedDisplay;
using nlohmann::json;

TEST(FrameRateLimit, IntervalsAndChoices) {
    const struct {
        int64_t rate;
        FrameRateLimit limit;
        int64_t interval;
        int64_t fps;
    } cases[] = {
        {120, FrameRateLimit::oneHundredTwenty, 1, 120}, {120, FrameRateLimit::sixty, 2, 60},
        {120, FrameRateLimit::forty, 3, 40},             {120, FrameRateLimit::thirty, 4, 30},
        {60, FrameRateLimit::oneHundredTwenty, 1, 60},   {60, FrameRateLimit::forty, 2, 30},
        {90, FrameRateLimit::forty, 3, 30},              {90, FrameRateLimit::thirty, 3, 30},
        {0, FrameRateLimit::thirty, 1, 0},               {60, FrameRateLimit::off, 1, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(int(c.limit)));
        EXPECT_EQ(frameInterval(c.limit, c.rate), c.interval);
        EXPECT_EQ(framesPerSecond(c.limit, c.rate), c.fps);
    }
    using L = FrameRateLimit;
    EXPECT_EQ(frameRateChoices(120, L::off), (std::vector<L>{L::off, L::oneHundredTwenty, L::sixty, L::forty, L::thirty}));
    EXPECT_EQ(frameRateChoices(60, L::off), (std::vector<L>{L::off, L::sixty, L::thirty}));
    EXPECT_EQ(frameRateChoices(60, L::forty), (std::vector<L>{L::off, L::sixty, L::forty}));
    EXPECT_EQ(frameRateChoices(60, L::oneHundredTwenty), (std::vector<L>{L::off, L::oneHundredTwenty, L::thirty}));
    EXPECT_EQ(frameRateLabel(L::sixty, 120), "60 fps");
    EXPECT_EQ(frameRateLabel(L::off, 120), "Off");
    EXPECT_EQ(frameRateLimitFromNumber(50), std::nullopt);
    EXPECT_EQ(frameRateLimitFromNumber(0), L::off);
}

TEST(FixedDisplay, Parse) {
    const struct {
        const char* text;
        std::optional<F> expected;
    } cases[] = {
        {"1440x900@2x", F{1440, 900, 2}},
        {" 1440 \xC3\x97 900 @ 200% ", F{1440, 900, 2}},
        {"\t1440X900@2 ", F{1440, 900, 2}},
        {"1440x900@100%", F{1440, 900, 1}},
        {"1440x900", std::nullopt},
        {"1440x900@3x", std::nullopt},
        {"1440x900x3@1x", std::nullopt},
        {"0x900@1x", std::nullopt},
        {"-5x900@1x", std::nullopt},
        {"+1440x900@1x", F{1440, 900, 1}},
        {"ax900@1x", std::nullopt},
        {"1440x900@@1x", std::nullopt},
        {"99999999999999999999x900@1x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(F::parse(c.text), c.expected);
    }
}

TEST(FixedDisplay, CheckAndSentences) {
    using W = F::WidthNotMultipleOf8;
    const struct {
        GuestOS guest;
        F display;
        F::Check expected;
    } cases[] = {
        {GuestOS::macOS, {320, 240, 2}, F::Fits{}},
        {GuestOS::macOS, {639, 480, 1}, F::TooSmall{}},
        {GuestOS::linux, {7680, 4320, 1}, F::Fits{}},
        {GuestOS::windows, {7680, 4320, 1}, F::TooManyPixelsForWindows{}},
        {GuestOS::windows, {3840, 2160, 2}, F::TooManyPixelsForWindows{}},
        {GuestOS::windows, {5120, 2880, 1}, F::Fits{}},
        {GuestOS::macOS, {7688, 900, 1}, F::TooBig{}},
        {GuestOS::macOS, {1441, 900, 1}, F::Fits{}},
        {GuestOS::linux, {1441, 900, 1}, W{1440, 1448}},
        {GuestOS::linux, {1443, 900, 2}, W{1440, 1444}},
        {GuestOS::macOS, {INT64_MAX / 2 + 1, 900, 2}, F::TooBig{}},
        {GuestOS::macOS, {INT64_MAX, 900, 1}, F::TooBig{}},
        {GuestOS::macOS, {INT64_MAX, 100, 1}, F::TooSmall{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display.text());
        EXPECT_EQ(F::check(c.guest, c.display), c.expected);
    }
    EXPECT_EQ(F::toolProblem(GuestOS::windows, {1442, 900, 1}),
              "1442x900@1x is 1442x900 pixels, and a Windows VM's display is a multiple of 8 pixels across: such as "
              "1440x900@1x or 1448x900@1x.");
    EXPECT_EQ(F::problem(GuestOS::macOS, {639, 480, 1}),
              "That's 639 \xC3\x97 480 pixels. A VM's display needs at least 640 \xC3\x97 480 pixels.");
    EXPECT_EQ(F::problem(GuestOS::linux, {1441, 900, 1}),
              "Its width needs to be a multiple of 8 pixels, such as 1440 or 1448 at this scale.");
    EXPECT_EQ(F::problem(GuestOS::linux, {1440, 900, 1}), std::nullopt);
    EXPECT_EQ(F::scaleLabel(2, true), "200%");
    EXPECT_EQ(F::scaleLabel(2, false), "2x");
}

TEST(FixedDisplay, ToolArgument) {
    EXPECT_EQ(F::toolArgument(R"("  WINDOW ")", GuestOS::linux), F::ToolArgument(F::Window{}));
    EXPECT_EQ(F::toolArgument(R"("1440x900@2x")", GuestOS::linux), F::ToolArgument(F{1440, 900, 2}));
    auto usage = F::toolArgument("1440", GuestOS::linux);
    ASSERT_TRUE(std::holds_alternative<F::Problem>(usage));
    EXPECT_EQ(std::get<F::Problem>(usage).sentence.rfind("display is window", 0), 0u);
    auto small = F::toolArgument(R"("100x100@1x")", GuestOS::linux);
    ASSERT_TRUE(std::holds_alternative<F::Problem>(small));
    EXPECT_NE(std::get<F::Problem>(small).sentence.find("at least 640x480"), std::string::npos);
}

TEST(FixedDisplay, JSONForm) {
    json good = json::parse(R"({"width": 1440, "height": 900, "scale": 2})");
    EXPECT_EQ(decodeFixedDisplay(JSONRecord(good, "test")), (F{1440, 900, 2}));
    for (const char* text : {R"({"width": 1440, "height": 900, "scale": 3})", R"({"width": 0, "height": 900, "scale": 1})",
                             R"({"width": 1440, "scale": 1})"}) {
        SCOPED_TRACE(text);
        json value = json::parse(text);
        EXPECT_THROW(decodeFixedDisplay(JSONRecord(value, "test")), DecodingError);
    }
    try {
        json value = json::parse(R"({"width": 1440, "height": 900, "scale": 3})");
        decodeFixedDisplay(JSONRecord(value, "test"));
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::corruptedData);
        EXPECT_EQ(error.path(), "scale");
        EXPECT_STREQ(error.what(), "Not a fixed display: 1440x900@3x");
    }
}

}  // namespace
}  // namespace brisel

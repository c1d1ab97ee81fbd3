#include "app/containers/qt/DockerHubLogos.h"
#include "app/containers/qt/TintColor.h"

#include "platform/dispatch/VirtualClock.h"

#include <QBuffer>

#include <gtest/gtest.h>

#include <atomic>

namespace brisel {
namespace {

std::vector<uint8_t> pngBytes() {
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return {bytes.begin(), bytes.end()};
}

// Logos from a fetch of the test's own: each URL's answer and how often it was asked.
class DockerHubLogosTest : public ::testing::Test {
protected:
    std::shared_ptr<std::atomic<int>> fetches = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<DockerHubLogos> logos = DockerHubLogos::make(std::nullopt, [f = fetches](const std::string& url, const auto&) {
        ++*f;
        DockerHub::LogoAnswer answer;
        if (url.ends_with("/png")) answer = {DockerHub::LogoAnswer::Kind::data, pngBytes()};
        else if (url.ends_with("/junk")) answer = {DockerHub::LogoAnswer::Kind::data, {'n', 'o', 't'}};
        else if (url.ends_with("/gone")) answer = {DockerHub::LogoAnswer::Kind::missing, {}};
        return answer;
    });

    std::vector<std::optional<QImage>> ask(const std::string& url, int callers) {
        std::vector<std::optional<QImage>> results;
        for (int i = 0; i < callers; ++i)
            dispatch::spawn(dispatch::main(), logos->image(url), [&](dispatch::Result<std::optional<QImage>> result) { results.push_back(result.value()); });
        dispatch::settle();
        return results;
    }
};

TEST_F(DockerHubLogosTest, CardsAskingAtOnceShareOneLoadAndTheImageIsKept) {
    auto results = ask("https://logos.test/png", 3);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& image : results) {
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), QSize(4, 4));
    }
    EXPECT_EQ(*fetches, 1);
    EXPECT_TRUE(logos->cachedImage("https://logos.test/png"));
    ask("https://logos.test/png", 1);
    EXPECT_EQ(*fetches, 1);
}

TEST_F(DockerHubLogosTest, MissingAndUndecodableLogosAreRememberedFailedOnesTriedAgain) {
    struct Case {
        std::string url;
        int fetchesAfterTwoAsks;
    };
    for (const Case& c : {Case{"https://logos.test/gone", 1}, Case{"https://logos.test/junk", 1}, Case{"https://logos.test/down", 2}}) {
        *fetches = 0;
        EXPECT_FALSE(ask(c.url, 1)[0]) << c.url;
        EXPECT_FALSE(ask(c.url, 1)[0]) << c.url;
        EXPECT_EQ(*fetches, c.fetchesAfterTwoAsks) << c.url;
        EXPECT_FALSE(logos->cachedImage(c.url));
    }
}

TEST(TintColor, TheWindowsAppearancePicksTheTint) {
    const ContainerGallery::Tint tint{0x336699, 0xCC8800};
    QPalette light;
    light.setColor(QPalette::Window, QColor(240, 240, 240));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    EXPECT_EQ(ContainerGallery::tintColor(tint, light), QColor(0x33, 0x66, 0x99));
    EXPECT_EQ(ContainerGallery::tintColor(tint, dark), QColor(0xCC, 0x88, 0x00));
    EXPECT_EQ(ContainerGallery::tintColor(tint, dark).alphaF(), 1.0f);
}

}  // namespace
}  // namespace brisel

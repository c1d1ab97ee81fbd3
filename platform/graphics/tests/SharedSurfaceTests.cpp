#include "platform/graphics/SharedSurface.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace graphics {
namespace {

TEST(SharedSurface, AnotherMappingOfTheDescriptorSeesTheSameBytes) {
    auto surface = SharedSurface::make(5, 3);
    EXPECT_EQ(surface->width(), 5);
    EXPECT_EQ(surface->height(), 3);
    EXPECT_GE(surface->bytesPerRow(), 20);
    EXPECT_EQ(surface->bytesPerRow() % 64, 0);
    const size_t length = size_t(surface->bytesPerRow() * surface->height());

    surface->lockForWriting();
    std::memset(surface->bytes(), 0, length);
    surface->bytes()[surface->bytesPerRow() * 2 + 16] = 0xAB;  // pixel (4, 2), blue
    surface->unlockForWriting();

    void* again = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, surface->descriptor(), 0);
    ASSERT_NE(again, MAP_FAILED);
    auto* bytes = static_cast<uint8_t*>(again);
    EXPECT_EQ(bytes[surface->bytesPerRow() * 2 + 16], 0xAB);
    bytes[1] = 0xCD;  // and the other way
    EXPECT_EQ(surface->bytes()[1], 0xCD);
    munmap(again, length);
}

TEST(SharedSurface, ImageIsACopyTakenUnderTheReadLock) {
    auto surface = SharedSurface::make(2, 2);
    surface->bytes()[0] = 7;
    std::optional<Image> image = surfaceImage(*surface);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->layout(), PixelLayout::bgrx);
    EXPECT_EQ(image->width(), 2);
    EXPECT_EQ(image->stride(), surface->bytesPerRow());
    surface->bytes()[0] = 8;
    EXPECT_EQ(image->pixels()[0], 7);

    // A writer holds readers off until it is done.
    surface->lockForWriting();
    std::optional<Image> during;
    std::thread reader([&] { during = surfaceImage(*surface); });
    surface->bytes()[0] = 9;
    surface->unlockForWriting();
    reader.join();
    ASSERT_TRUE(during);
    EXPECT_EQ(during->pixels()[0], 9);
}

TEST(SharedSurface, RefusesSizesThatAreNoSurface) {
    const std::pair<int64_t, int64_t> sizes[] = {{0, 10}, {10, 0}, {-1, 10}, {int64_t(1) << 40, 1}, {1, int64_t(1) << 40}};
    for (auto [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + " × " + std::to_string(height));
        try {
            SharedSurface::make(width, height);
            ADD_FAILURE() << "made";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EINVAL);
            EXPECT_NE(std::string(error.what()).find("can't be made"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace graphics

// The 2D command set driven as a guest driver drives it: requests on the control and cursor queues
// in guest RAM, pixels in backing pages, and what the host then reads of the scanout and cursor.
#include "hypervisor/gpu/EDID.h"
#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/gpu/tests/GPUDriver.h"
#include "hypervisor/gpu/tests/GuestRAM.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <functional>
#include <future>

namespace korvane {
namespace {

using brisel::PropertyList;
using namespace testing;

constexpr uint32_t ok = VirtioGPU::okNoData;

struct Guest {
    GuestRAM ram{8 << 20};
    VirtioGPU gpu;
    GPUDriver driver;
    explicit Guest(uint32_t displays = 1) : gpu(ram.memory(), ram.owner(), displays), driver(gpu, ram) {}

    // Pixel (column, row) of a picture as the guest writes it: 0x00RRGGBB words.
    static uint32_t pattern(int64_t column, int64_t row) { return uint32_t(0x010203 * (column + 1) + 0x100000 * row); }
    // Fills width × height pixels at address in rows of width × 4 bytes.
    void draw(uint64_t address, int64_t width, int64_t height, uint32_t (*colour)(int64_t, int64_t) = pattern) {
        for (int64_t row = 0; row < height; ++row)
            for (int64_t column = 0; column < width; ++column)
                ram.put32(address + 4 * uint64_t(row * width + column), colour(column, row));
    }
    // A resource with one backing piece at dataArea, drawn and shown on the scanout.
    void showPicture(uint32_t id, uint32_t width, uint32_t height) {
        ASSERT_EQ(driver.answer(create2D(id, width, height)), ok);
        draw(GPUDriver::dataArea, width, height);
        ASSERT_EQ(driver.answer(attach(id, {{GPUDriver::dataArea, width * height * 4}})), ok);
        ASSERT_EQ(driver.answer(setScanout(0, id, 0, 0, width, height)), ok);
        ASSERT_EQ(driver.answer(transfer(id, 0, 0, width, height)), ok);
        ASSERT_EQ(driver.answer(flush(id)), ok);
    }
    int64_t frame() {
        std::lock_guard guard(gpu.lock);
        return gpu.frame;
    }
};

uint32_t pixelOf(const graphics::Image& image, int64_t column, int64_t row) {
    uint32_t value;
    std::memcpy(&value, image.pixels() + row * image.stride() + column * 4, 4);
    return value;
}

TEST(VirtioGPU2D, IdentityFeaturesAndQueues) {
    Guest guest;
    auto offered = [&](uint32_t select) {
        guest.driver.write(0x00, 4, select);
        return guest.gpu.readBAR(4, 0x04, 4);
    };
    EXPECT_EQ(offered(0) | offered(1) << 32, VirtioGPU::featureVersion1 | VirtioGPU::featureEDID);
    EXPECT_EQ(guest.driver.queueSize(0), 256);
    EXPECT_EQ(guest.driver.queueSize(1), 16);
    const auto& bars = guest.gpu.configuration().bars();
    ASSERT_TRUE(bars.contains(0));
    EXPECT_EQ(bars.at(0).size, 0x4000000u);
    EXPECT_FALSE(bars.at(0).is64Bit);
    EXPECT_FALSE(bars.at(0).prefetchable);
    EXPECT_EQ(guest.gpu.readBAR(0, 0, 4), 0u) << "BAR 0 serves nothing";
}

TEST(VirtioGPU2D, TransferAndFlushShowTheGuestsPixels) {
    Guest guest;
    constexpr uint32_t width = 7, height = 5, rowBytes = width * 4;
    ASSERT_EQ(guest.driver.answer(create2D(3, width, height)), ok);
    // The picture lies in backing pieces of uneven lengths, apart from each other in RAM, one of
    // them holding the end of one row and the start of the next.
    const uint64_t a = GPUDriver::dataArea, b = a + 0x10000, c = a + 0x30000;
    const uint32_t first = rowBytes + 6, second = rowBytes * 2 - 6, third = width * height * 4 - first - second;
    std::vector<uint8_t> picture(width * height * 4);
    for (uint32_t i = 0; i < picture.size() / 4; ++i) {
        uint32_t value = Guest::pattern(i % width, i / width);
        std::memcpy(picture.data() + 4 * i, &value, 4);
    }
    std::memcpy(guest.ram.at(a), picture.data(), first);
    std::memcpy(guest.ram.at(b), picture.data() + first, second);
    std::memcpy(guest.ram.at(c), picture.data() + first + second, third);
    ASSERT_EQ(guest.driver.answer(attach(3, {{a, first}, {b, second}, {c, third}})), ok);
    EXPECT_FALSE(guest.gpu.showsScanout()) << "no scanout yet";

    ASSERT_EQ(guest.driver.answer(setScanout(0, 3, 0, 0, width, height)), ok);
    EXPECT_EQ(guest.frame(), 1);
    EXPECT_TRUE(guest.gpu.showsScanout());
    EXPECT_EQ(guest.gpu.scanoutRect(), (VirtioGPU::ScanoutRect{0, 0, width, height}));
    {
        std::lock_guard guard(guest.gpu.lock);
        auto frame = guest.gpu.frameSince(-1);
        ASSERT_TRUE(frame);
        EXPECT_EQ(std::get<0>(*frame), 1);
        EXPECT_EQ(std::get<2>(*frame), (graphics::Rect{0, 0, width, height})) << "a new scanout is all damage";
        EXPECT_EQ(pixelOf(std::get<1>(*frame), 2, 2), 0u) << "nothing transferred yet";
    }

    // A part of the picture: only its rectangle changes and is reported damaged.
    ASSERT_EQ(guest.driver.answer(transfer(3, 2, 1, 3, 2, uint64_t(1) * rowBytes + 2 * 4)), ok);
    ASSERT_EQ(guest.driver.answer(flush(3)), ok);
    EXPECT_EQ(guest.frame(), 2);
    {
        std::lock_guard guard(guest.gpu.lock);
        auto frame = guest.gpu.frameSince(1);
        ASSERT_TRUE(frame);
        EXPECT_EQ(std::get<0>(*frame), 2);
        EXPECT_EQ(std::get<2>(*frame), (graphics::Rect{2, 1, 3, 2}));
        const graphics::Image& image = std::get<1>(*frame);
        for (int64_t row = 0; row < height; ++row)
            for (int64_t column = 0; column < width; ++column) {
                const bool inside = column >= 2 && column < 5 && row >= 1 && row < 3;
                EXPECT_EQ(pixelOf(image, column, row), inside ? Guest::pattern(column, row) : 0u) << column << "," << row;
            }
        EXPECT_FALSE(guest.gpu.frameSince(2)) << "nothing after the current frame";
    }

    // Two transfers before one flush: their union is the damage; asking for the current frame
    // keeps it.
    ASSERT_EQ(guest.driver.answer(transfer(3, 0, 0, 1, 1, 0)), ok);
    ASSERT_EQ(guest.driver.answer(transfer(3, 6, 4, 1, 1, 4 * rowBytes + 6 * 4)), ok);
    {
        std::lock_guard guard(guest.gpu.lock);
        EXPECT_FALSE(guest.gpu.frameSince(2));
    }
    ASSERT_EQ(guest.driver.answer(flush(3)), ok);
    ASSERT_EQ(guest.driver.answer(transfer(3, 0, 0, width, height, 0)), ok);
    {
        std::lock_guard guard(guest.gpu.lock);
        auto frame = guest.gpu.frameSince(2);
        ASSERT_TRUE(frame);
        EXPECT_EQ(std::get<2>(*frame), (graphics::Rect{0, 0, width, height}));
        // The whole picture, exactly as the guest drew it, in a copy that later transfers leave alone.
        auto copy = guest.gpu.scanoutImage(true);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->layout(), graphics::PixelLayout::bgrx);
        EXPECT_EQ(copy->width(), width);
        EXPECT_EQ(copy->height(), height);
        for (int64_t row = 0; row < height; ++row)
            EXPECT_EQ(std::memcmp(copy->pixels() + row * copy->stride(), picture.data() + row * rowBytes, rowBytes), 0);
        auto again = guest.gpu.frameSince(3);
        EXPECT_FALSE(again);
    }
    {
        std::lock_guard guard(guest.gpu.lock);
        auto frame = guest.gpu.frameSince(2);
        ASSERT_TRUE(frame);
        EXPECT_EQ(std::get<2>(*frame), (graphics::Rect{})) << "taken damage is gone";
    }
}

TEST(VirtioGPU2D, HostileRequestsAreAnsweredWithErrors) {
    const uint64_t a = GPUDriver::dataArea;
    const struct {
        const char* name;
        Request request;
        uint32_t answer;
    } cases[] = {
        {"shorter than a header", Request(VirtioGPU::getDisplayInfo).cut(10), VirtioGPU::errorUnspecified},
        {"unknown type", Request(0x0999).u32(1), VirtioGPU::errorUnspecified},
        {"a 3D command", Request(0x0200).u32(1).u32(0), VirtioGPU::errorUnspecified},
        {"create with id 0", create2D(0, 4, 4), VirtioGPU::errorOutOfMemory},
        {"create with width 0", create2D(9, 0, 4), VirtioGPU::errorOutOfMemory},
        {"create 16385 high", create2D(9, 4, 16385), VirtioGPU::errorOutOfMemory},
        {"create with huge sides", create2D(9, 0xFFFFFFFF, 0xFFFFFFFF), VirtioGPU::errorOutOfMemory},
        {"create cut short", create2D(9, 4, 4).cut(36), VirtioGPU::errorInvalidParameter},
        {"unref cut short", unref(1).cut(27), VirtioGPU::errorInvalidParameter},
        {"scanout 1", setScanout(1, 1), VirtioGPU::errorInvalidScanoutID},
        {"scanout past 32 bits", setScanout(0xFFFFFFFF, 1), VirtioGPU::errorInvalidScanoutID},
        {"scanout of an unknown resource", setScanout(0, 77), VirtioGPU::errorInvalidResourceID},
        {"scanout cut short", setScanout(0, 1).cut(44), VirtioGPU::errorInvalidParameter},
        {"transfer to an unknown resource", transfer(77, 0, 0, 1, 1), VirtioGPU::errorInvalidResourceID},
        {"transfer past the right edge", transfer(1, 3, 0, 2, 1), VirtioGPU::errorInvalidParameter},
        {"transfer past the bottom", transfer(1, 0, 1, 1, 4), VirtioGPU::errorInvalidParameter},
        {"transfer whose sides wrap 32 bits", transfer(1, 0xFFFFFFFF, 0, 2, 1), VirtioGPU::errorInvalidParameter},
        {"transfer at offset 2^63", transfer(1, 0, 0, 1, 1, uint64_t(1) << 63), VirtioGPU::errorInvalidParameter},
        {"transfer cut short", transfer(1, 0, 0, 1, 1).cut(52), VirtioGPU::errorInvalidParameter},
        {"attach to an unknown resource", attach(77, {{a, 64}}), VirtioGPU::errorInvalidResourceID},
        {"attach with more entries than sent", attach(1, {{a, 64}}).cut(40), VirtioGPU::errorInvalidResourceID},
        {"attach claiming 2^32 - 1 entries", Request(VirtioGPU::resourceAttachBacking).u32(1).u32(0xFFFFFFFF),
         VirtioGPU::errorInvalidResourceID},
        {"attach cut short", Request(VirtioGPU::resourceAttachBacking).u32(1), VirtioGPU::errorInvalidParameter},
        {"detach cut short", detach(1).cut(26), VirtioGPU::errorInvalidParameter},
        {"EDID of a display it doesn't have", getEDID(2), VirtioGPU::errorInvalidParameter},
        {"EDID of display 2^32 - 1", getEDID(0xFFFFFFFF), VirtioGPU::errorInvalidParameter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Guest guest(2);
        ASSERT_EQ(guest.driver.answer(create2D(1, 4, 2)), ok);
        guest.draw(a, 4, 2);
        ASSERT_EQ(guest.driver.answer(attach(1, {{a, 32}})), ok);
        ASSERT_EQ(guest.driver.answer(setScanout(0, 1, 0, 0, 4, 2)), ok);
        const int64_t frame = guest.frame();
        const uint64_t memory = guest.gpu.resourceMemory();

        std::vector<uint8_t> bytes = guest.driver.control(c.request);
        ASSERT_EQ(bytes.size(), 24u) << "an error is a header alone";
        EXPECT_EQ(word(bytes, 0), c.answer);

        // The device is as it was.
        EXPECT_EQ(guest.frame(), frame);
        EXPECT_EQ(guest.gpu.resourceCount(), 1u);
        EXPECT_EQ(guest.gpu.resourceMemory(), memory);
        EXPECT_EQ(guest.gpu.scanoutResource(), 1u);
        EXPECT_EQ(guest.gpu.resource(1)->backing.size(), 1u);
        auto image = [&] {
            std::lock_guard guard(guest.gpu.lock);
            return guest.gpu.scanoutImage(true);
        }();
        ASSERT_TRUE(image);
        EXPECT_EQ(pixelOf(*image, 0, 0), 0u) << "nothing was transferred";
    }
}

TEST(VirtioGPU2D, ResponsesCarryTheRequestsFence) {
    Guest guest;
    // The fence flag is kept and other flags aren't; the fence id comes back; the context id and
    // the ring index don't.
    Request request(VirtioGPU::getDisplayInfo, 0x03, 0xA7A6A5A4A3A2A1A0);
    std::vector<uint8_t> bytes = request.bytes();
    bytes[16] = 9;
    bytes[20] = 1;
    for (auto [type, payload] : {std::pair{VirtioGPU::getDisplayInfo, std::vector<uint32_t>{}},
                                 std::pair{VirtioGPU::resourceCreate2D, std::vector<uint32_t>{0, 1, 1, 1}}}) {
        std::memcpy(bytes.data(), &type, 4);
        std::vector<uint8_t> sent(bytes.begin(), bytes.begin() + 24);
        for (uint32_t value : payload) sent.insert(sent.end(), {uint8_t(value), uint8_t(value >> 8), 0, 0});
        std::vector<uint8_t> answer = guest.driver.send(VirtioGPU::controlQueue, sent, 2048, 5);  // split in 5-byte pieces
        ASSERT_GE(answer.size(), 24u);
        EXPECT_EQ(word(answer, 4), 1u);
        EXPECT_EQ(word(answer, 8), 0xA3A2A1A0u);
        EXPECT_EQ(word(answer, 12), 0xA7A6A5A4u);
        EXPECT_EQ(word(answer, 16), 0u);
        EXPECT_EQ(word(answer, 20), 0u);
    }
    // A request too short to carry a fence: the type alone.
    std::vector<uint8_t> answer = guest.driver.send(VirtioGPU::controlQueue, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12));
    ASSERT_EQ(answer.size(), 24u);
    EXPECT_EQ(word(answer, 0), VirtioGPU::errorUnspecified);
    EXPECT_EQ(word(answer, 4), 0u);
    EXPECT_EQ(word(answer, 8), 0u);
    // A response buffer smaller than the answer takes what fits.
    EXPECT_EQ(guest.driver.control(Request(VirtioGPU::getDisplayInfo), 100).size(), 100u);
}

TEST(VirtioGPU2D, ResourcesAreHeldToTheMemoryBudget) {
    Guest guest;
    // The largest resource takes the whole budget; its pixels are only reserved, not touched.
    ASSERT_EQ(guest.driver.answer(create2D(1, 16384, 16384)), ok);
    EXPECT_EQ(guest.gpu.resourceMemory(), VirtioGPU::resourceMemoryBudget);
    EXPECT_EQ(guest.driver.answer(create2D(2, 1, 1)), VirtioGPU::errorOutOfMemory);
    EXPECT_FALSE(guest.gpu.resource(2));
    // Replacing it counts the new size in place of the old.
    ASSERT_EQ(guest.driver.answer(create2D(1, 64, 64)), ok);
    EXPECT_EQ(guest.gpu.resource(1)->width, 64);
    EXPECT_EQ(guest.gpu.resourceMemory(), 64u * 64 * 4);
    ASSERT_EQ(guest.driver.answer(create2D(2, 1, 1)), ok);
    EXPECT_EQ(guest.gpu.resourceMemory(), 64u * 64 * 4 + 4096) << "each resource counts whole pages";
    // Backing lists count too, and leave with a detach or an unref.
    ASSERT_EQ(guest.driver.answer(attach(2, {{GPUDriver::dataArea, 4}, {GPUDriver::dataArea, 4}})), ok);
    const uint64_t withBacking = guest.gpu.resourceMemory();
    EXPECT_GT(withBacking, 64u * 64 * 4 + 4096);
    ASSERT_EQ(guest.driver.answer(detach(2)), ok);
    EXPECT_EQ(guest.gpu.resourceMemory(), 64u * 64 * 4 + 4096);
    ASSERT_EQ(guest.driver.answer(unref(1)), ok);
    ASSERT_EQ(guest.driver.answer(unref(2)), ok);
    ASSERT_EQ(guest.driver.answer(unref(2)), ok) << "an unknown id is no error";
    EXPECT_EQ(guest.gpu.resourceMemory(), 0u);
    EXPECT_EQ(guest.gpu.resourceCount(), 0u);
}

TEST(VirtioGPU2D, BackingOutsideRAMLeavesThePixels) {
    Guest guest;
    ASSERT_EQ(guest.driver.answer(create2D(1, 4, 1)), ok);
    ASSERT_EQ(guest.driver.answer(setScanout(0, 1)), ok);
    // Before any backing: the transfer copies nothing and counts a frame without memory.
    ASSERT_EQ(guest.driver.answer(transfer(1, 0, 0, 4, 1)), ok);
    ASSERT_EQ(guest.driver.answer(transfer(1, 0, 0, 4, 1)), ok);
    {
        std::lock_guard guard(guest.gpu.lock);
        EXPECT_EQ(guest.gpu.framesWithoutMemory, 2);
        EXPECT_FALSE(guest.gpu.hasAttachedMemory);
    }
    guest.draw(GPUDriver::dataArea, 4, 1);
    const uint64_t end = guest.ram.end();
    // Pixel 0 from RAM; pixel 1 from a piece that runs one byte past RAM; pixel 2 from a piece far
    // past it; pixel 3 from RAM again.
    ASSERT_EQ(guest.driver.answer(attach(1, {{GPUDriver::dataArea, 4},
                                             {end - 3, 4},
                                             {uint64_t(0) - 2, 4},
                                             {GPUDriver::dataArea + 12, 4}})),
              ok);
    {
        std::lock_guard guard(guest.gpu.lock);
        EXPECT_EQ(guest.gpu.framesWithoutMemory, 0);
        EXPECT_TRUE(guest.gpu.hasAttachedMemory);
    }
    ASSERT_EQ(guest.driver.answer(transfer(1, 0, 0, 4, 1)), ok);
    // A transfer from an offset past all backing finds no piece.
    ASSERT_EQ(guest.driver.answer(transfer(1, 0, 0, 4, 1, 4096)), ok);
    // A piece whose address plus the offset within it would wrap 64 bits into RAM reads nothing.
    ASSERT_EQ(guest.driver.answer(create2D(2, 1, 1)), ok);
    ASSERT_EQ(guest.driver.answer(attach(2, {{uint64_t(0) - 0x100, 0x80000000}})), ok);
    ASSERT_EQ(guest.driver.answer(transfer(2, 0, 0, 1, 1, 0x100 + GPUDriver::dataArea)), ok);
    uint32_t wrapped;
    std::memcpy(&wrapped, guest.gpu.resource(2)->pixels->pointer(), 4);
    EXPECT_EQ(wrapped, 0u);
    std::lock_guard guard(guest.gpu.lock);
    auto image = guest.gpu.scanoutImage(true);
    ASSERT_TRUE(image);
    EXPECT_EQ(pixelOf(*image, 0, 0), Guest::pattern(0, 0));
    EXPECT_EQ(pixelOf(*image, 1, 0), 0u);
    EXPECT_EQ(pixelOf(*image, 2, 0), 0u);
    EXPECT_EQ(pixelOf(*image, 3, 0), Guest::pattern(3, 0));
    EXPECT_EQ(guest.gpu.framesWithoutMemory, 0);
}

TEST(VirtioGPU2D, UnreferencingTheScanoutTurnsItOffButKeepsImagesAlive) {
    Guest guest;
    guest.showPicture(5, 16, 8);
    std::optional<graphics::Image> shared;
    {
        std::lock_guard guard(guest.gpu.lock);
        shared = guest.gpu.scanoutImage(false);
    }
    ASSERT_TRUE(shared);
    ASSERT_EQ(guest.driver.answer(unref(5)), ok);
    EXPECT_EQ(guest.gpu.scanoutResource(), 0u);
    EXPECT_FALSE(guest.gpu.showsScanout());
    {
        std::lock_guard guard(guest.gpu.lock);
        EXPECT_FALSE(guest.gpu.scanoutImage(false));
        EXPECT_FALSE(guest.gpu.frameSince(-1));
    }
    EXPECT_EQ(pixelOf(*shared, 15, 7), Guest::pattern(15, 7)) << "the image still holds the pixels";

    // SET_SCANOUT with resource 0 turns the scanout off too.
    guest.showPicture(6, 4, 4);
    EXPECT_TRUE(guest.gpu.showsScanout());
    ASSERT_EQ(guest.driver.answer(setScanout(0, 0)), ok);
    EXPECT_FALSE(guest.gpu.showsScanout());
    EXPECT_TRUE(guest.gpu.resource(6)) << "the resource stays";
}

TEST(VirtioGPU2D, TheScanoutGivesWayWhenTheFirmwareDrawsAgain) {
    Guest guest;
    const uint64_t framebuffer = GPUDriver::dataArea + 0x200000;
    guest.gpu.firmwareScreen->setGeometry(framebuffer, 64, 64, 256);
    guest.ram.put32(framebuffer, 0x123456);
    guest.showPicture(1, 8, 8);
    EXPECT_TRUE(guest.gpu.hasScanout());
    EXPECT_TRUE(guest.gpu.showsScanout());
    // The firmware draws while the guest's picture is still set (the driver went away without a
    // reset): the host shows the firmware's screen.
    for (int i = 0; i < 64 * 64; ++i) guest.ram.put32(framebuffer + 4 * uint64_t(i), 0xFFFFFF);
    EXPECT_TRUE(guest.gpu.hasScanout());
    EXPECT_FALSE(guest.gpu.showsScanout());
    EXPECT_EQ(guest.gpu.primarySurface(), nullptr);
    // A new take-over marks the firmware's new screen.
    ASSERT_EQ(guest.driver.answer(setScanout(0, 0)), ok);
    ASSERT_EQ(guest.driver.answer(setScanout(0, 1)), ok);
    EXPECT_TRUE(guest.gpu.showsScanout());
    // A page flip to another resource keeps the mark.
    ASSERT_EQ(guest.driver.answer(create2D(2, 8, 8)), ok);
    ASSERT_EQ(guest.driver.answer(setScanout(0, 2)), ok);
    for (int i = 0; i < 64 * 64; ++i) guest.ram.put32(framebuffer + 4 * uint64_t(i), 0x010101);
    EXPECT_FALSE(guest.gpu.showsScanout());
    // A reset forgets the mark with the scanout.
    guest.driver.reset();
    EXPECT_FALSE(guest.gpu.hasScanout());
}

TEST(VirtioGPU2D, DisplayInfoListsTheDisplaysThatAreOn) {
    Guest guest(3);
    // Before any size request the primary display is there, at its first size.
    std::vector<uint8_t> first = guest.driver.control(Request(VirtioGPU::getDisplayInfo));
    EXPECT_EQ(word(first, 24 + 8), 1280u);
    EXPECT_EQ(word(first, 24 + 12), 800u);
    EXPECT_EQ(word(first, 24 + 16), 1u);
    EXPECT_EQ(word(first, 48 + 16), 0u);
    guest.gpu.setDisplaySize(1920, 1080, 120);
    guest.gpu.setMoreDisplay(2, 1024, 768, std::nullopt);
    std::vector<uint8_t> info = guest.driver.control(Request(VirtioGPU::getDisplayInfo));
    ASSERT_EQ(info.size(), 408u);
    EXPECT_EQ(word(info, 0), VirtioGPU::okDisplayInfo);
    const uint32_t entries[16][6] = {{0, 0, 1920, 1080, 1, 0}, {}, {0, 0, 1024, 768, 1, 0}};
    for (size_t i = 0; i < 16; ++i)
        for (size_t f = 0; f < 6; ++f) EXPECT_EQ(word(info, 24 + 24 * i + 4 * f), entries[i][f]) << i << "." << f;
}

TEST(VirtioGPU2D, EDIDCarriesTheDisplaysSize) {
    Guest guest(2);
    guest.gpu.setDisplaySize(1920, 1080, 120);
    guest.gpu.setMoreDisplay(1, 1600, 900, 90);
    const struct {
        const char* name;
        Request request;
        int64_t width, height;
        uint32_t serial;
    } cases[] = {
        {"primary", getEDID(0), 1920, 1080, 0},
        {"display 1", getEDID(1), 1600, 900, 1},
        {"cut short: display 0", getEDID(1).cut(26), 1920, 1080, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> answer = guest.driver.control(c.request);
        ASSERT_EQ(answer.size(), 1056u);
        EXPECT_EQ(word(answer, 0), VirtioGPU::okEDID);
        // A driver without context init gets 60 Hz whatever the display runs at.
        const std::vector<uint8_t> expected = EDID::make(c.width, c.height, 60, c.serial);
        EXPECT_EQ(word(answer, 24), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), answer.begin() + 32));
        EXPECT_EQ(answer[32 + expected.size()], 0);
    }
}

TEST(VirtioGPU2D, StatusLineDescribesTheScanout) {
    Guest guest;
    std::lock_guard guard(guest.gpu.lock);
    EXPECT_EQ(guest.gpu.statusText(), "gpu: no scanout (frame 0); display 1280x800 at 60 Hz");
    ASSERT_EQ(guest.driver.answer(create2D(4, 4, 2, 67)), ok);
    guest.draw(GPUDriver::dataArea, 4, 2, [](int64_t column, int64_t) { return column < 3 ? 0x01000000u : 0x0000FF00u; });
    ASSERT_EQ(guest.driver.answer(attach(4, {{GPUDriver::dataArea, 16}, {GPUDriver::dataArea + 16, 16}})), ok);
    ASSERT_EQ(guest.driver.answer(setScanout(0, 4, 0, 0, 4, 2)), ok);
    ASSERT_EQ(guest.driver.answer(transfer(4, 0, 0, 4, 1)), ok);
    // Only the fourth column is lit (the top byte doesn't count); the host has row 0 of it.
    EXPECT_EQ(guest.gpu.statusText(),
              "gpu: resource 4 4x2 format 67, 2 pieces, frame 1, lit pixels host 1 guest 2; display 1280x800 at 60 Hz");
}

TEST(VirtioGPU2D, TracedCommandsAndScanoutBacking) {
    Guest guest;
    guest.gpu.trace = true;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(guest.driver.answer(create2D(1, 4, 2, 67)), ok);
    guest.driver.control(Request(VirtioGPU::resourceFlush).u32(5));  // words past the request read 0
    ASSERT_EQ(guest.driver.answer(attach(1, {{GPUDriver::dataArea, 16}, {GPUDriver::dataArea + 0x1000, 16}})), ok);
    ASSERT_EQ(guest.driver.answer(setScanout(0, 1, 0, 8388610, 4, 2)), ok);
    {
        std::lock_guard guard(guest.gpu.lock);
        (void)guest.gpu.statusText();
    }
    const std::string traced = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(traced.find("[virtio-gpu] command 0x0101 1 67 4 2 0 0\n"), std::string::npos) << traced;
    EXPECT_NE(traced.find("[virtio-gpu] command 0x0104 5 0 0 0 0 0\n"), std::string::npos) << traced;
    EXPECT_NE(traced.find("[gpu] backing: 2 valid, lengths [16: 2], first 0x40100000+16 0x40101000+16, scanout rect "
                          "(0, 8388610, 4, 2)\n"),
              std::string::npos)
        << traced;
}

// ---- The cursor queue ----

struct CursorWatch {
    struct Cursor {
        std::optional<graphics::Image> image;
        int64_t hotX, hotY;
    };
    std::vector<Cursor> cursors;
    std::vector<VirtioGPU::CursorPlace> places;
    bool lockFree = true;

    explicit CursorWatch(VirtioGPU& gpu) {
        // The handlers run with the device's lock let go: another thread can take it.
        auto checkLock = [&gpu, this] {
            auto free = std::async(std::launch::async, [&gpu] {
                if (!gpu.lock.try_lock()) return false;
                gpu.lock.unlock();
                return true;
            });
            lockFree = lockFree && free.get();
        };
        std::lock_guard guard(gpu.lock);
        gpu.cursorChanged = [this, checkLock](std::optional<graphics::Image> image, int64_t x, int64_t y) {
            checkLock();
            cursors.push_back({std::move(image), x, y});
        };
        gpu.pointerMoved = [this, checkLock](int64_t display, int64_t x, int64_t y) {
            checkLock();
            places.push_back({display, x, y});
        };
    }
};

TEST(VirtioGPU2D, CursorCommandsReachTheHost) {
    Guest guest(2);
    CursorWatch watch(guest.gpu);
    // A 32 × 32 picture whose drawn pixels end at column 12 and row 20, premultiplied.
    ASSERT_EQ(guest.driver.answer(create2D(7, 32, 32, 1)), ok);
    guest.draw(GPUDriver::dataArea, 32, 32, [](int64_t column, int64_t row) -> uint32_t {
        if (column >= 12 || row >= 20) return 0;
        return column == 0 ? 0x80402010u : 0xFF0000FFu;  // half-covered dark red; opaque blue
    });
    ASSERT_EQ(guest.driver.answer(attach(7, {{GPUDriver::dataArea, 32 * 32 * 4}})), ok);
    ASSERT_EQ(guest.driver.answer(transfer(7, 0, 0, 32, 32)), ok);
    EXPECT_FALSE(guest.gpu.hostCursor);

    std::vector<uint8_t> answer = guest.driver.send(VirtioGPU::cursorQueue, cursor(VirtioGPU::updateCursor, 1, 100, -5, 7, 3, 4).bytes());
    ASSERT_EQ(answer.size(), 24u);
    EXPECT_EQ(word(answer, 0), VirtioGPU::okNoData);
    {
        std::lock_guard guard(guest.gpu.lock);
        EXPECT_TRUE(guest.gpu.hostCursor);
    }
    ASSERT_EQ(watch.cursors.size(), 1u);
    const auto& shown = watch.cursors[0];
    ASSERT_TRUE(shown.image);
    EXPECT_EQ(shown.image->width(), 12);
    EXPECT_EQ(shown.image->height(), 20);
    EXPECT_EQ(shown.image->layout(), graphics::PixelLayout::rgba);
    const uint8_t* first = shown.image->pixels();
    // Half-covered 0x40, 0x20, 0x10 is 0x80, 0x40, 0x20 with straight alpha, red first.
    EXPECT_EQ((std::vector<uint8_t>{first[0], first[1], first[2], first[3]}),
              (std::vector<uint8_t>{0x80, 0x40, 0x20, 0x80}));
    const uint8_t* blue = first + 4;
    EXPECT_EQ((std::vector<uint8_t>{blue[0], blue[1], blue[2], blue[3]}), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(shown.hotX, 3);
    EXPECT_EQ(shown.hotY, 4);
    ASSERT_EQ(watch.places.size(), 1u);
    EXPECT_EQ(watch.places[0], (VirtioGPU::CursorPlace{1, 100, -5})) << "positions are signed";

    const struct {
        const char* name;
        Request request;
        size_t cursors, places;
    } steps[] = {
        {"move", cursor(VirtioGPU::moveCursorRequest, 0, 640, 400), 1, 2},
        {"move to a display it doesn't have", cursor(VirtioGPU::moveCursorRequest, 2, 1, 1), 1, 2},
        {"move cut short", cursor(VirtioGPU::moveCursorRequest, 0, 1, 1).cut(50), 1, 2},
        {"shorter than a header", cursor(VirtioGPU::moveCursorRequest, 0, 1, 1).cut(10), 1, 2},
        {"unknown type", cursor(0x0302, 0, 1, 1), 1, 2},
        {"hide", cursor(VirtioGPU::updateCursor, 0, 5, 5, 0), 2, 3},
        {"a resource it doesn't have", cursor(VirtioGPU::updateCursor, 0, 5, 5, 99), 3, 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        std::vector<uint8_t> response = guest.driver.send(VirtioGPU::cursorQueue, s.request.bytes());
        ASSERT_EQ(response.size(), 24u) << "every cursor request gets a header";
        EXPECT_EQ(word(response, 0), VirtioGPU::okNoData);
        EXPECT_EQ(watch.cursors.size(), s.cursors);
        EXPECT_EQ(watch.places.size(), s.places);
    }
    EXPECT_EQ(watch.places[1], (VirtioGPU::CursorPlace{0, 640, 400}));
    EXPECT_FALSE(watch.cursors[1].image);
    EXPECT_FALSE(watch.cursors[2].image);
    EXPECT_TRUE(watch.lockFree);

    // A short request's header has no fence.
    std::vector<uint8_t> shortAnswer = guest.driver.send(VirtioGPU::cursorQueue, Request(VirtioGPU::moveCursorRequest, 1, 77).cut(10).bytes());
    ASSERT_EQ(shortAnswer.size(), 24u);
    EXPECT_EQ(word(shortAnswer, 4), 0u);
    EXPECT_EQ(word(shortAnswer, 8), 0u);
}

TEST(VirtioGPU2D, CursorPicturesAreBounded) {
    const struct {
        const char* name;
        uint32_t width, height;
        uint32_t (*colour)(int64_t, int64_t);
        std::optional<std::pair<int64_t, int64_t>> size;
    } cases[] = {
        {"fully transparent: whole", 32, 32, [](int64_t, int64_t) { return 0u; }, std::pair{int64_t(32), int64_t(32)}},
        {"last column and row drawn: whole", 16, 8, [](int64_t c, int64_t r) { return c == 15 && r == 7 ? 0xFF000000u : 0u; },
         std::pair{int64_t(16), int64_t(8)}},
        {"512 × 512", 512, 512, [](int64_t, int64_t) { return 0xFFFFFFFFu; }, std::pair{int64_t(512), int64_t(512)}},
        {"600 × 600: none", 600, 600, [](int64_t, int64_t) { return 0xFFFFFFFFu; }, std::nullopt},
        {"513 × 1: none", 513, 1, [](int64_t, int64_t) { return 0xFFFFFFFFu; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Guest guest;
        CursorWatch watch(guest.gpu);
        ASSERT_EQ(guest.driver.answer(create2D(1, c.width, c.height)), ok);
        guest.draw(GPUDriver::dataArea, c.width, c.height, c.colour);
        ASSERT_EQ(guest.driver.answer(attach(1, {{GPUDriver::dataArea, c.width * c.height * 4}})), ok);
        ASSERT_EQ(guest.driver.answer(transfer(1, 0, 0, c.width, c.height)), ok);
        guest.driver.send(VirtioGPU::cursorQueue, cursor(VirtioGPU::updateCursor, 0, 0, 0, 1).bytes());
        ASSERT_EQ(watch.cursors.size(), 1u);
        EXPECT_EQ(watch.cursors[0].image.has_value(), c.size.has_value());
        if (c.size && watch.cursors[0].image) {
            EXPECT_EQ(watch.cursors[0].image->width(), c.size->first);
            EXPECT_EQ(watch.cursors[0].image->height(), c.size->second);
        }
    }
}

TEST(VirtioGPU2D, ResetDropsResourcesAndHidesTheCursor) {
    Guest guest(2);
    CursorWatch watch(guest.gpu);
    guest.gpu.setDisplaySize(1024, 768, std::nullopt);
    guest.showPicture(1, 8, 8);
    guest.driver.send(VirtioGPU::cursorQueue, cursor(VirtioGPU::updateCursor, 0, 1, 1, 1).bytes());
    ASSERT_EQ(watch.cursors.size(), 1u);
    const int64_t frame = guest.frame();

    guest.driver.reset();
    EXPECT_EQ(guest.gpu.resourceCount(), 0u);
    EXPECT_EQ(guest.gpu.resourceMemory(), 0u);
    EXPECT_EQ(guest.gpu.scanoutResource(), 0u);
    EXPECT_FALSE(guest.gpu.hasScanout());
    ASSERT_EQ(watch.cursors.size(), 2u) << "the handler hears of the reset once the write is done";
    EXPECT_FALSE(watch.cursors[1].image);
    EXPECT_EQ(watch.cursors[1].hotX, 0);
    EXPECT_TRUE(watch.lockFree);
    std::lock_guard guard(guest.gpu.lock);
    EXPECT_FALSE(guest.gpu.hostCursor);
    EXPECT_FALSE(guest.gpu.hasAttachedMemory);
    EXPECT_EQ(guest.gpu.frame, frame) << "frames go on counting";
    EXPECT_EQ(guest.gpu.displaySize(), (DisplaySize{1024, 768}));
}

// ---- Saved state ----

// A GPU with two resources (one on the scanout, one the cursor's picture), backing in guest RAM and
// a cursor on the second display: every key of the device's record has a value.
void buildSavedScene(Guest& guest, int32_t cursorX) {
    guest.gpu.setDisplaySize(1920, 1080, std::nullopt);
    guest.showPicture(3, 16, 8);
    ASSERT_EQ(guest.driver.answer(setScanout(0, 3, 1, 2, 15, 6)), ok);
    ASSERT_EQ(guest.driver.answer(create2D(9, 8, 8, 1)), ok);
    guest.draw(GPUDriver::dataArea + 0x10000, 8, 8, [](int64_t, int64_t) { return 0xFF00FF00u; });
    ASSERT_EQ(guest.driver.answer(attach(9, {{GPUDriver::dataArea + 0x10000, 128}, {GPUDriver::dataArea + 0x10080, 128}})), ok);
    ASSERT_EQ(guest.driver.answer(transfer(9, 0, 0, 8, 8)), ok);
    guest.driver.send(VirtioGPU::cursorQueue, cursor(VirtioGPU::updateCursor, 1, cursorX, 40, 9, 2, 3).bytes());
}

TEST(VirtioGPU2D, SaveAndRestoreKeepTheScanoutAndCursor) {
    Guest saved(2);
    buildSavedScene(saved, 30);
    const std::vector<uint8_t> data = saved.gpu.saveState();

    // The record decodes with the keys and types a reader expects.
    auto state = PropertyList::decode(data, 256u << 20).dictionary();
    ASSERT_EQ(state.at("resources").array().size(), 2u);
    const auto& first = state.at("resources").array()[0].dictionary();
    EXPECT_EQ(first.at("id").integer(), 3);
    EXPECT_EQ(first.at("pixels").data().bytes.size(), 16u * 8 * 4);
    EXPECT_EQ(first.at("backing").array()[0].integer(), int64_t(GPUDriver::dataArea));
    EXPECT_EQ(first.at("lengths").array()[0].integer(), 16 * 8 * 4);
    EXPECT_EQ(state.at("scanoutResource").integer(), 3);
    EXPECT_EQ(state.at("scanoutRect"), (PropertyList(PropertyList::Array{1.0, 2.0, 15.0, 6.0})));

    // Restored into a device in another RAM holding the same guest memory.
    Guest restored(2);
    std::memcpy(restored.ram.at(ramBase), saved.ram.at(ramBase), 8 << 20);
    CursorWatch watch(restored.gpu);
    restored.gpu.restoreState(data);
    EXPECT_EQ(restored.gpu.displaySize(), (DisplaySize{1920, 1080}));
    EXPECT_EQ(restored.gpu.scanoutResource(), 3u);
    EXPECT_EQ(restored.gpu.scanoutRect(), (VirtioGPU::ScanoutRect{1, 2, 15, 6}));
    EXPECT_EQ(restored.gpu.resource(9)->backing, saved.gpu.resource(9)->backing);
    EXPECT_EQ(restored.gpu.resource(9)->format, 1u);
    EXPECT_EQ(restored.gpu.resourceMemory(), saved.gpu.resourceMemory());
    EXPECT_TRUE(restored.gpu.showsScanout());
    {
        std::lock_guard guard(restored.gpu.lock);
        EXPECT_TRUE(restored.gpu.hasAttachedMemory);
        EXPECT_TRUE(restored.gpu.hostCursor);
        auto frame = restored.gpu.frameSince(-1);
        ASSERT_TRUE(frame);
        EXPECT_EQ(std::get<2>(*frame), (graphics::Rect{0, 0, 16, 8})) << "a restored picture is all new";
        for (int64_t row = 0; row < 8; ++row)
            for (int64_t column = 0; column < 16; ++column)
                EXPECT_EQ(pixelOf(std::get<1>(*frame), column, row), Guest::pattern(column, row));
    }
    // The handlers hear of the restored cursor at the first register access after the restore.
    EXPECT_TRUE(watch.cursors.empty());
    (void)restored.gpu.readBAR(4, 0x2000, 4);
    restored.driver.write(0x2004, 4, 0);
    ASSERT_EQ(watch.cursors.size(), 1u);
    ASSERT_TRUE(watch.cursors[0].image);
    EXPECT_EQ(watch.cursors[0].image->width(), 8);
    EXPECT_EQ(watch.cursors[0].hotX, 2);
    EXPECT_EQ(watch.cursors[0].hotY, 3);
    ASSERT_EQ(watch.places.size(), 1u);
    EXPECT_EQ(watch.places[0], (VirtioGPU::CursorPlace{1, 30, 40}));

    // The restored backing serves the next transfer.
    restored.draw(GPUDriver::dataArea, 16, 8, [](int64_t, int64_t) { return 0x00ABCDEFu; });
    restored.driver.control(transfer(3, 0, 0, 16, 8));
    std::lock_guard guard(restored.gpu.lock);
    EXPECT_EQ(pixelOf(*restored.gpu.scanoutImage(false), 5, 5), 0x00ABCDEFu);
}

std::filesystem::path savedSceneFixture() {
    return std::filesystem::path(KORVANE_GPU_SOURCE_DIR) / "tests" / "fixtures" / "scene.plist";
}

// The record in tests/fixtures was saved by an earlier build from this scene (a second display on,
// the cursor partly off its left edge). It restores, and saves again with the same keys, types and
// values; this build saves the same scene the same way. KORVANE_WRITE_GPU_FIXTURE=<file> writes a
// new record from this build.
TEST(VirtioGPU2D, RecordsSavedByEarlierBuildsRestore) {
    Guest source(2);
    source.gpu.setMoreDisplay(1, 800, 600, std::nullopt);
    buildSavedScene(source, -30);
    if (const char* into = std::getenv("KORVANE_WRITE_GPU_FIXTURE")) {
        const std::vector<uint8_t> data = source.gpu.saveState();
        std::ofstream(into, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return;
    }
    std::ifstream file(savedSceneFixture(), std::ios::binary);
    ASSERT_TRUE(file) << savedSceneFixture();
    const std::vector<uint8_t> fixture{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const PropertyList expected = PropertyList::decode(fixture, 256u << 20);

    Guest restored(2);
    restored.gpu.restoreState(fixture);
    EXPECT_EQ(PropertyList::decode(restored.gpu.saveState(), 256u << 20), expected);
    EXPECT_EQ(PropertyList::decode(source.gpu.saveState(), 256u << 20), expected);
    EXPECT_EQ(restored.gpu.scanoutResource(), 3u);
    EXPECT_EQ(restored.gpu.resource(9)->backing, source.gpu.resource(9)->backing);
    EXPECT_EQ(restored.gpu.lastCursorPlace(), (VirtioGPU::CursorPlace{1, -30, 40}));
}

TEST(VirtioGPU2D, RecordsWithoutResourcesRestoreWithNone) {
    // Records of devices that had no 2D command set: the transport and the display keys.
    Guest source(2);
    source.gpu.setDisplaySize(1600, 900, std::nullopt);
    source.gpu.setMoreDisplay(1, 800, 600, std::nullopt);
    auto state = PropertyList::decode(source.gpu.saveState()).dictionary();
    for (const char* key : {"resources", "scanoutResource", "scanoutRect", "cursor"}) state.erase(key);
    Guest target(2);
    target.showPicture(4, 8, 8);
    target.gpu.restoreState(PropertyList(state).encode());
    EXPECT_EQ(target.gpu.displaySize(), (DisplaySize{1600, 900}));
    EXPECT_TRUE(target.gpu.moreDisplay(1)->isOn);
    EXPECT_EQ(target.gpu.resourceCount(), 0u);
    EXPECT_EQ(target.gpu.resourceMemory(), 0u);
    EXPECT_EQ(target.gpu.scanoutResource(), 0u);
    EXPECT_FALSE(target.gpu.showsScanout());
}

TEST(VirtioGPU2D, SavedPiecesPairUpToTheShorterList) {
    Guest source;
    source.showPicture(1, 4, 4);
    auto state = PropertyList::decode(source.gpu.saveState()).dictionary();
    auto& resource = state.at("resources").array()[0].dictionary();
    resource["backing"] = PropertyList::Array{int64_t(GPUDriver::dataArea), int64_t(GPUDriver::dataArea + 16), -1};
    resource["lengths"] = PropertyList::Array{16, 48};
    state["scanoutRect"] = PropertyList::Array{1, 2, 3};  // not a rectangle: the old one stays
    Guest target;
    ASSERT_EQ(target.driver.answer(setScanout(0, 0, 9, 9, 9, 9)), ok);
    target.gpu.restoreState(PropertyList(state).encode());
    ASSERT_EQ(target.gpu.resource(1)->backing.size(), 2u);
    EXPECT_EQ(target.gpu.resource(1)->starts, (std::vector<uint64_t>{0, 16}));
    EXPECT_EQ(target.gpu.scanoutRect(), (VirtioGPU::ScanoutRect{9, 9, 9, 9}));

    // Addresses keep all 64 bits through the signed integers of the record.
    resource["backing"] = PropertyList::Array{-2};
    resource["lengths"] = PropertyList::Array{4};
    Guest wide;
    wide.gpu.restoreState(PropertyList(state).encode());
    EXPECT_EQ(wide.gpu.resource(1)->backing[0].address, uint64_t(0) - 2);
}

TEST(VirtioGPU2D, DamagedRecordsFailTheRestoreAndChangeNothing) {
    Guest source(2);
    source.showPicture(1, 4, 4);
    source.driver.send(VirtioGPU::cursorQueue, cursor(VirtioGPU::moveCursorRequest, 0, 1, 1).bytes());
    const auto good = PropertyList::decode(source.gpu.saveState()).dictionary();
    using Edit = std::function<void(PropertyList::Dictionary&)>;
    auto resourceEdit = [](std::function<void(PropertyList::Dictionary&)> edit) -> Edit {
        return [edit](PropertyList::Dictionary& s) { edit(s.at("resources").array()[0].dictionary()); };
    };
    const struct {
        const char* name;
        Edit edit;
        const char* says;
    } cases[] = {
        {"resources not a list", [](auto& s) { s["resources"] = 4; }, "wrong type for \"resources\""},
        {"a resource not a dictionary", [](auto& s) { s["resources"] = PropertyList::Array{5}; }, "isn't a record in \"resources\""},
        {"id 0", resourceEdit([](auto& r) { r["id"] = 0; }), "\"id\" is 0"},
        {"id past 32 bits", resourceEdit([](auto& r) { r["id"] = int64_t(1) << 32; }), "\"id\" is 4294967296"},
        {"no width", resourceEdit([](auto& r) { r.erase("width"); }), "lacks \"width\""},
        {"width 0", resourceEdit([](auto& r) { r["width"] = 0; }), "\"width\" is 0"},
        {"height 16385", resourceEdit([](auto& r) { r["height"] = 16385; }), "\"height\" is 16385"},
        {"format as text", resourceEdit([](auto& r) { r["format"] = "bgrx"; }), "wrong type for \"format\""},
        {"pixels cut short", resourceEdit([](auto& r) { r["pixels"] = PropertyList::Data{std::vector<uint8_t>(63)}; }),
         "63 bytes of pixels for 4x4"},
        {"pixels as text", resourceEdit([](auto& r) { r["pixels"] = "pixels"; }), "wrong type for \"pixels\""},
        {"no backing", resourceEdit([](auto& r) { r.erase("backing"); }), "lacks \"backing\""},
        {"backing as text", resourceEdit([](auto& r) { r["backing"] = PropertyList::Array{"0x40000000"}; }),
         "non-integer in \"backing\""},
        {"negative length", resourceEdit([](auto& r) { r["lengths"] = PropertyList::Array{-1}; }),
         "backing piece of -1 bytes"},
        {"length past 32 bits", resourceEdit([](auto& r) { r["lengths"] = PropertyList::Array{int64_t(1) << 32}; }),
         "backing piece of 4294967296 bytes"},
        {"scanout past 32 bits", [](auto& s) { s["scanoutResource"] = int64_t(1) << 32; }, "\"scanoutResource\""},
        {"rectangle not finite", [](auto& s) { s["scanoutRect"] = PropertyList::Array{0.0, NAN, 1.0, 1.0}; },
         "not finite"},
        {"rectangle as text", [](auto& s) { s["scanoutRect"] = PropertyList::Array{"0", 0, 1, 1}; }, "non-number in \"scanoutRect\""},
        {"cursor on a display it doesn't have",
         [](auto& s) { s.at("cursor").dictionary()["place"] = PropertyList::Array{2, 0, 0}; }, "cursor place"},
        {"cursor place past 32 bits",
         [](auto& s) { s.at("cursor").dictionary()["place"] = PropertyList::Array{0, int64_t(1) << 40, 0}; },
         "cursor place"},
        {"cursor hot spot negative", [](auto& s) { s.at("cursor").dictionary()["hotX"] = -1; }, "\"hotX\" is -1"},
        {"cursor not a dictionary", [](auto& s) { s["cursor"] = 1; }, "wrong type for \"cursor\""},
        {"not a property list", [](auto& s) { s.clear(); s["transport"] = "x"; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = good;
        c.edit(state);
        Guest target(2);
        target.gpu.setDisplaySize(1024, 768, std::nullopt);
        ASSERT_EQ(target.driver.answer(create2D(8, 2, 2)), ok);
        ASSERT_EQ(target.driver.answer(setScanout(0, 8)), ok);
        const int64_t frame = target.frame();
        try {
            target.gpu.restoreState(PropertyList(state).encode());
            ADD_FAILURE() << "restored";
        } catch (const std::exception& failure) {  // the transport's record fails as the engine's error
            EXPECT_NE(std::string(failure.what()).find(c.says), std::string::npos) << failure.what();
        }
        EXPECT_EQ(target.gpu.displaySize(), (DisplaySize{1024, 768}));
        EXPECT_EQ(target.gpu.resourceCount(), 1u);
        EXPECT_TRUE(target.gpu.resource(8));
        EXPECT_EQ(target.gpu.scanoutResource(), 8u);
        EXPECT_EQ(target.frame(), frame);
        std::lock_guard guard(target.gpu.lock);
        EXPECT_FALSE(target.gpu.hostCursor);
    }
}

}  // namespace
}  // namespace korvane

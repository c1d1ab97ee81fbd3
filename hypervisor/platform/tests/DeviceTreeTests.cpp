#include "hypervisor/platform/DeviceTree.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

using namespace korvane;

namespace {
uint32_t word(const std::vector<uint8_t>& blob, size_t offset) {
    return uint32_t(blob[offset]) << 24 | uint32_t(blob[offset + 1]) << 16 | uint32_t(blob[offset + 2]) << 8 |
           blob[offset + 3];
}
}  // namespace

TEST(DeviceTree, EmptyRootIsSeventyTwoBytes) {
    DeviceTree tree;
    auto blob = tree.blob();
    ASSERT_EQ(blob.size(), 72u);
    const uint32_t header[] = {0xD00DFEED, 72, 56, 72, 40, 17, 16, 0, 0, 16};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(word(blob, 4 * i), header[i]) << "header field " << i;
    for (int i = 40; i < 56; ++i) EXPECT_EQ(blob[i], 0);
    EXPECT_EQ(word(blob, 56), 1u);
    EXPECT_EQ(word(blob, 60), 0u);
    EXPECT_EQ(word(blob, 64), 2u);
    EXPECT_EQ(word(blob, 68), 9u);
}

TEST(DeviceTree, PropertyEncodings) {
    DeviceTree::Node node("n");
    node.addTexts("compatible", {"arm,pl011", "arm,primecell"});
    node.add64("reg", {0x40000000, 0x80000000});
    node.addCells("cells", {0x01020304});
    node.addBytes("dma-coherent");
    std::string expected = std::string("arm,pl011") + '\0' + "arm,primecell" + '\0';
    EXPECT_EQ(node.properties[0].value, std::vector<uint8_t>(expected.begin(), expected.end()));
    EXPECT_EQ(node.properties[1].value,
              (std::vector<uint8_t>{0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0}));
    EXPECT_EQ(node.properties[2].value, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(node.properties[3].value.empty());
    EXPECT_EQ(bigEndianBytes(0xA1B2C3D4), (std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4}));
}

TEST(DeviceTree, NamesArePaddedAndStringsShared) {
    const struct { const char* name; size_t structSize; } cases[] = {
        // begin token + name padded + end token + FDT_END; the root holds the child
        {"cpus", 4 + 4 + 4 + 8 + 4 + 4 + 4},             // "cpus\0" pads to 8
        {"fifteen-bytes-x", 4 + 4 + 4 + 16 + 4 + 4 + 4},  // 16 with its terminator: no padding
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceTree tree;
        tree.root.addChild(c.name);
        auto blob = tree.blob();
        EXPECT_EQ(word(blob, 36), c.structSize);
    }
    DeviceTree tree;
    tree.root.addChild("a").addCells("reg", {1});
    tree.root.addChild("b").addCells("reg", {2});
    auto blob = tree.blob();
    EXPECT_EQ(word(blob, 32), 4u);  // "reg\0" once
}

TEST(DeviceTree, DtcReadsARealisticTree) {
    if (!testfiles::haveProgram("dtc")) GTEST_SKIP() << "dtc is not installed (scripts/setup installs it)";
    DeviceTree tree;
    tree.root.addCells("#address-cells", {2});
    tree.root.addCells("#size-cells", {2});
    tree.root.addTexts("compatible", {"linux,dummy-virt"});
    auto& memory = tree.root.addChild("memory@40000000");
    memory.addTexts("device_type", {"memory"});
    memory.add64("reg", {0x40000000, 0x20000000});
    auto& uart = tree.root.addChild("pl011@9000000");
    uart.addTexts("compatible", {"arm,pl011", "arm,primecell"});
    uart.add64("reg", {0x9000000, 0x1000});
    uart.addCells("phandle", {0x8000});
    tree.root.addChild("fw-cfg@9020000").addBytes("dma-coherent");
    testfiles::TemporaryFolder folder;
    testfiles::writeFile(folder / "tree.dtb", tree.blob());
    auto result = testfiles::run("dtc -I dtb -O dts " + (folder / "tree.dtb").string());
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("compatible = \"arm,pl011\\0arm,primecell\";"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("reg = <0x00 0x40000000 0x00 0x20000000>;"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("dma-coherent;"), std::string::npos) << result.output;
}

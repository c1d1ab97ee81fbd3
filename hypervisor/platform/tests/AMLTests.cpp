#include "hypervisor/platform/AML.h"

#include <gtest/gtest.h>

using namespace korvane;
using Bytes = AML::Bytes;

TEST(AML, PackageLengths) {
    const struct { uint64_t length; Bytes bytes; } cases[] = {
        {0, {0x01}}, {62, {0x3F}}, {63, {0x41, 0x04}}, {4093, {0x4F, 0xFF}}, {4094, {0x81, 0x00, 0x01}},
        {1048572, {0x8F, 0xFF, 0xFF}}, {1048573, {0xC1, 0x00, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(AML::pkgLength(c.length), c.bytes);
    }
    EXPECT_DEATH(AML::pkgLength(0x0FFFFFFC), "AML package too large");
}

TEST(AML, Integers) {
    const struct { uint64_t value; Bytes bytes; } cases[] = {
        {0, {0x00}}, {1, {0x01}}, {2, {0x0A, 0x02}}, {255, {0x0A, 0xFF}}, {256, {0x0B, 0x00, 0x01}},
        {65536, {0x0C, 0x00, 0x00, 0x01, 0x00}}, {0xFFFFFFFF, {0x0C, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x100000000, {0x0E, 0, 0, 0, 0, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(AML::integer(c.value), c.bytes);
    }
}

TEST(AML, NamesAndPaths) {
    EXPECT_EQ(AML::name("_UID", AML::zero), (Bytes{0x08, '_', 'U', 'I', 'D', 0x00}));
    EXPECT_EQ(AML::nameSeg("AB"), (Bytes{'A', 'B', '_', '_'}));
    EXPECT_EQ(AML::namePath("\\_SB_"), (Bytes{0x5C, '_', 'S', 'B', '_'}));
    EXPECT_EQ(AML::namePath("\\_SB_.PWRB"), (Bytes{0x5C, 0x2E, '_', 'S', 'B', '_', 'P', 'W', 'R', 'B'}));
    EXPECT_EQ(AML::namePath("\\_SB_.BAT0.BPRS"),
              (Bytes{0x5C, 0x2F, 3, '_', 'S', 'B', '_', 'B', 'A', 'T', '0', 'B', 'P', 'R', 'S'}));
    EXPECT_EQ(AML::namePath("GSI2"), (Bytes{'G', 'S', 'I', '2'}));
    EXPECT_EQ(AML::string(""), (Bytes{0x0D, 0x00}));
    EXPECT_DEATH(AML::nameSeg("TOOLONG"), "");
}

TEST(AML, EisaIdsAndUUIDs) {
    EXPECT_EQ(AML::eisaId("PNP0C0C"), (Bytes{0x0C, 0x41, 0xD0, 0x0C, 0x0C}));
    EXPECT_EQ(AML::eisaId("PNP0A08"), (Bytes{0x0C, 0x41, 0xD0, 0x0A, 0x08}));
    EXPECT_EQ(AML::eisaId("PNPZZZZ"), (Bytes{0x0C, 0x41, 0xD0, 0x00, 0x00}));  // digits that don't parse: 0
    EXPECT_DEATH(AML::eisaId("P1P0000"), "");
    Bytes uuid = AML::toUUID("3dddfaa6-361b-4eb4-a424-8d10089d1653");
    Bytes expected{0xa6, 0xfa, 0xdd, 0x3d, 0x1b, 0x36, 0xb4, 0x4e, 0xa4, 0x24, 0x8d, 0x10, 0x08, 0x9d, 0x16, 0x53};
    EXPECT_EQ(uuid, AML::buffer(expected));
    EXPECT_DEATH(AML::toUUID("0011"), "");
}

TEST(AML, Containers) {
    // Device: 5B 82, length of name + children, name, children.
    EXPECT_EQ(AML::device("PWRB", AML::name("_UID", AML::zero)),
              (Bytes{0x5B, 0x82, 11, 'P', 'W', 'R', 'B', 0x08, '_', 'U', 'I', 'D', 0x00}));
    EXPECT_EQ(AML::buffer({0x00}), (Bytes{0x11, 0x03, 0x01, 0x00}));
    EXPECT_EQ(AML::package({AML::zero, AML::zero}), (Bytes{0x12, 0x04, 0x02, 0x00, 0x00}));
    EXPECT_EQ(AML::method("_SRS", 0x01, {}), (Bytes{0x14, 0x06, '_', 'S', 'R', 'S', 0x01}));
    EXPECT_EQ(AML::fieldElement(std::nullopt, 30), (Bytes{0x00, 30}));
    EXPECT_DEATH(AML::fieldElement(std::string("WIDE"), 64), "");
    EXPECT_DEATH(AML::package(std::vector<Bytes>(256, AML::zero)), "");
    EXPECT_EQ(AML::memory32Fixed(0x9000000, 0x1000),
              (Bytes{0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ(AML::wordBusNumber(0, 15),
              (Bytes{0x88, 0x0D, 0x00, 0x02, 0x0C, 0x00, 0, 0, 0, 0, 15, 0, 0, 0, 16, 0}));
}

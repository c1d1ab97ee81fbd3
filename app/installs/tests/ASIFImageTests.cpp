#include "app/installs/ASIFImage.h"

#include "app/installs/tests/DownloadTestSupport.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::readWhole;
using testing::writeWhole;

std::string plist(const PropertyList& value, PropertyList::Format format = PropertyList::Format::xml) {
    auto bytes = value.encode(format);
    return std::string(bytes.begin(), bytes.end());
}

PropertyList entities(std::vector<std::optional<std::string>> entries) {
    PropertyList::Array list;
    for (const auto& entry : entries) {
        PropertyList::Dictionary entity;
        entity["content-hint"] = PropertyList("GUID_partition_scheme");
        if (entry) entity["dev-entry"] = PropertyList(*entry);
        list.push_back(PropertyList(entity));
    }
    PropertyList::Dictionary root;
    root["system-entities"] = PropertyList(list);
    return PropertyList(root);
}

std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

class ASIFImageTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    ASIFImageTest() { ASIFImage::setDiskutilPath(BRISEL_DISKUTIL); }
    ~ASIFImageTest() override { ASIFImage::setDiskutilPath({}); }

    // A diskutil of the test's own: logs its arguments, says `said` on standard error, ends with `status`.
    void fakeDiskutil(const std::string& said, int status) {
        writeWhole(folder / "diskutil", "#!/bin/sh\necho \"$*\" >> '" + (folder / "args").string() + "'\nprintf '" + said +
                                            "' >&2\nexit " + std::to_string(status) + "\n");
        fs::permissions(folder / "diskutil", fs::perms(0755));
        ASIFImage::setDiskutilPath(folder / "diskutil");
    }
};

TEST_F(ASIFImageTest, TheWholeDiskIsFoundInTheAttachAnswer) {
    const fs::path image = "/images/Work.asif";
    struct Case {
        const char* what;
        std::string answer;
        std::string device;
    } cases[] = {
        {"partition first", plist(entities({"disk5s1", "disk5"})), "disk5"},
        {"entries without a device", plist(entities({std::nullopt, "disk12"})), "disk12"},
        {"binary property list", plist(entities({"disk7"}), PropertyList::Format::binary), "disk7"},
        {"the stand-in's image file", plist(entities({"/images/Work.asif"})), "/images/Work.asif"},
        {"no whole disk", plist(entities({"disk5s1", "disks", "disk"})), ""},
        {"no system-entities", plist(PropertyList(PropertyList::Dictionary{})), ""},
        {"an array at the top", plist(PropertyList(PropertyList::Array{})), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.device.empty())
            EXPECT_EQ(errorOf([&] { ASIFImage::wholeDisk(c.answer, image); }), "diskutil didn't say which device Work.asif is");
        else
            EXPECT_EQ(ASIFImage::wholeDisk(c.answer, image), c.device);
    }
    EXPECT_ANY_THROW(ASIFImage::wholeDisk("not a property list", image));
    EXPECT_EQ(ASIFImage::rawDevice("disk5"), fs::path("/dev/rdisk5"));
}

TEST_F(ASIFImageTest, DiskutilFailuresCarryItsWords) {
    fakeDiskutil("", 1);
    EXPECT_EQ(errorOf([&] { ASIFImage::attach(folder / "x.asif", true); }), "diskutil image attach failed");
    EXPECT_EQ(readWhole(folder / "args"), "image attach --readOnly --noMount --nobrowse --plist " + (folder / "x.asif").string() + "\n");
    fakeDiskutil("  Could not attach: no such image\\n", 1);
    EXPECT_EQ(errorOf([&] { ASIFImage::runDiskutil({"eject"}); }), "diskutil eject failed: Could not attach: no such image");
}

TEST_F(ASIFImageTest, AWrittenImageIsSparseAndHoldsTheBodysBytes) {
    const fs::path image = folder / "disk.asif";
    const int64_t size = int64_t(1) << 30;
    ASIFImage::write(image, size, [&](int fd) {
        ASSERT_EQ(::pwrite(fd, "first", 5, 0), 5);
        ASSERT_EQ(::pwrite(fd, "last", 4, size - 4), 4);
    });
    ASSERT_TRUE(fs::exists(image));
    EXPECT_EQ(fs::file_size(image), static_cast<uintmax_t>(size));
    struct stat status {};
    ASSERT_EQ(::stat(image.c_str(), &status), 0);
    EXPECT_LT(status.st_blocks * 512, 1 << 20) << "the unwritten bytes are holes";
    std::ifstream in(image, std::ios::binary);
    std::string first(5, '\0'), last(4, '\0');
    in.read(first.data(), 5);
    in.seekg(size - 4);
    in.read(last.data(), 4);
    EXPECT_EQ(first, "first");
    EXPECT_EQ(last, "last");

    // An image is never made over an existing file, nor a link.
    EXPECT_EQ(errorOf([&] { ASIFImage::create(image, 1024); }).rfind("diskutil image create failed: Could not create", 0), 0u);
    fs::create_symlink(folder / "elsewhere", folder / "link.asif");
    EXPECT_ANY_THROW(ASIFImage::create(folder / "link.asif", 1024));
    EXPECT_FALSE(fs::exists(folder / "elsewhere"));
    EXPECT_EQ(errorOf([&] { ASIFImage::attach(folder / "missing.asif"); }),
              "diskutil image attach failed: There is no disk image at " + (folder / "missing.asif").string() + ".");
}

TEST_F(ASIFImageTest, AFailingBodyLeavesNoImage) {
    struct Cancelled : std::runtime_error {
        Cancelled() : std::runtime_error("cancelled") {}
    };
    const fs::path image = folder / "disk.asif";
    EXPECT_THROW(ASIFImage::write(image, 1 << 20, [](int) { throw Cancelled(); }), Cancelled);
    EXPECT_FALSE(fs::exists(image));
    // A diskutil that cannot attach: the created image goes too.
    fakeDiskutil("", 0);
    writeWhole(folder / "diskutil", "#!/bin/sh\ncase \"$2\" in create) : > \"${10}\" ;; attach) echo 'Resource busy' >&2; exit 1 ;; esac\n");
    EXPECT_EQ(errorOf([&] { ASIFImage::write(image, 1 << 20, [](int) {}); }), "diskutil image attach failed: Resource busy");
    EXPECT_FALSE(fs::exists(image));
}

}  // namespace
}  // namespace brisel

#include "shared/model/DecodingError.h"
#include "shared/model/LinuxBootEntry.h"
#include "shared/model/LinuxSetup.h"
#include "shared/model/UEFIVariables.h"
#include "shared/model/tests/TestSupport.h"
#include "platform/tools/Tools.h"
#include "platform/files/Files.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using namespace brisel::testing;

TEST(LinuxUserNames, Problems) {
    const std::string lowercase = "A Linux user name starts with a lowercase letter.";
    const std::string characters = "A Linux user name can have only lowercase letters, digits, hyphens and underscores.";
    const struct {
        std::string name;
        std::optional<std::string> problem;
    } cases[] = {
        {"", "Enter a user name."},
        {std::string(33, 'A'), "A Linux user name can have at most 32 characters."},
        {std::string(32, 'a'), std::nullopt},
        {"_build", std::nullopt},
        {"1user", lowercase},
        {"\xC3\x89lan", lowercase},
        {"ab.cd", characters},
        {"root", "Linux keeps \xE2\x80\x9Croot\xE2\x80\x9D for itself. Choose another user name."},
        {"www-data", "Linux keeps \xE2\x80\x9Cwww-data\xE2\x80\x9D for itself. Choose another user name."},
        {"Root", lowercase},
        {"ann-2_x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linuxUserNameProblem(c.name), c.problem);
    }
    // 32 characters of two bytes each still count as 32 (and then fail the letter rule, not the length).
    std::string accented;
    for (int i = 0; i < 32; ++i) accented += "\xC3\xA9";
    EXPECT_EQ(linuxUserNameProblem(accented), lowercase);
}

TEST(LinuxUserNames, Suggestions) {
    EXPECT_EQ(suggestedLinuxUserName("John Appleseed"), "johnappleseed");
    EXPECT_EQ(suggestedLinuxUserName("42 \xC3\x89ric"), "ric");
    EXPECT_EQ(suggestedLinuxUserName("root"), std::nullopt);
    EXPECT_EQ(suggestedLinuxUserName("..."), std::nullopt);
    EXPECT_EQ(suggestedLinuxUserName(std::string(40, 'x')), std::string(32, 'x'));
}

TEST(LinuxDistributions, NamesAndRules) {
    EXPECT_EQ(linuxDistributionDisplayName(LinuxDistribution::ubuntu, LinuxEdition::terminal), "Ubuntu Server");
    EXPECT_EQ(linuxDistributionDisplayName(LinuxDistribution::ubuntu, std::nullopt), "Ubuntu");
    EXPECT_EQ(linuxDistributionDisplayName(LinuxDistribution::fedora, LinuxEdition::terminal), "Fedora");
    EXPECT_EQ(linuxDistributionFromText("centOS"), LinuxDistribution::centOS);
    EXPECT_EQ(linuxDistributionFromText("centos"), std::nullopt);
    EXPECT_EQ(linuxEditionFromText("server"), std::nullopt);
    EXPECT_EQ(linuxTerminalOnlyRule(LinuxDistribution::popOS, LinuxEdition::terminal), TerminalOnlyRule::never);
    EXPECT_EQ(linuxTerminalOnlyRule(LinuxDistribution::kali, std::nullopt), TerminalOnlyRule::userChooses);
    EXPECT_EQ(linuxTerminalOnlyRule(LinuxDistribution::kali, LinuxEdition::terminal), TerminalOnlyRule::always);
    EXPECT_TRUE(linuxNeedsLiveKernel(LinuxDistribution::ubuntu, "24.04", false));
    EXPECT_FALSE(linuxNeedsLiveKernel(LinuxDistribution::ubuntu, "26.04", false));
    EXPECT_FALSE(linuxNeedsLiveKernel(LinuxDistribution::ubuntu, "24.04", true));
    EXPECT_FALSE(linuxNeedsLiveKernel(LinuxDistribution::ubuntu, "noble", false));
    EXPECT_FALSE(linuxNeedsLiveKernel(LinuxDistribution::ubuntu, "99999999999999999999", false));
    EXPECT_FALSE(linuxNeedsLiveKernel(LinuxDistribution::fedora, "24", false));
}

void sparseFile(const fs::path& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

TEST(AnswerDisks, ImageSizes) {
    TemporaryFolder folder;
    const struct {
        off_t bytes;
        uint64_t mib;
    } cases[] = {{9 << 20, 16}, {10 << 20, 16}, {20 << 20, 29}};
    for (const auto& c : cases) {
        fs::remove_all(folder / "src");
        fs::create_directories(folder / "src" / ".hidden");
        sparseFile(folder / "src" / ".hidden" / "a", c.bytes / 2);
        sparseFile(folder / "src" / "b", c.bytes - c.bytes / 2);
        EXPECT_EQ(folderImageSize(folder / "src"), c.mib) << c.bytes;
    }
}

TEST(AnswerDisks, ImageCheckedWithIndependentTools) {
    TemporaryFolder folder;
    fs::create_directories(folder / "answers" / "ubuntu");
    writeText(folder / "answers" / "user-data", "#cloud-config\n");
    writeText(folder / "answers" / "ubuntu" / "meta-data", "instance-id: x\n");
    fs::path destination = folder / "answers.img";
    writeText(destination, "old");
    makeDiskImage(destination, folder / "answers", "CIDATA", "the answers disk couldn't be made");
    EXPECT_FALSE(fs::exists(folder / "answers.cdr"));
    EXPECT_EQ(fs::file_size(destination), 16u << 20);
    EXPECT_TRUE(fs::exists(folder / "answers" / "user-data"));  // the source stays

    tools::Outcome table = tools::run("sfdisk", {"-J", destination.string()});
    ASSERT_TRUE(table.status.succeeded()) << table.errors;
    auto partitions = nlohmann::json::parse(table.output)["partitiontable"]["partitions"];
    ASSERT_EQ(partitions.size(), 1u);
    const std::string target = destination.string() + "@@1048576";
    tools::Outcome listing = tools::run("mdir", {"-a", "-b", "-/", "-i", target, "::"});
    EXPECT_NE(listing.output.find("::/user-data"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("::/ubuntu/meta-data"), std::string::npos) << listing.output;
    EXPECT_NE(tools::run("mlabel", {"-s", "-i", target, "::"}).output.find("CIDATA"), std::string::npos);

    // A destination that already ends in .cdr is written in place.
    makeDiskImage(folder / "direct.cdr", folder / "answers", "X", "clause");
    EXPECT_TRUE(fs::exists(folder / "direct.cdr"));
}

TEST(AnswerDisks, FailureCarriesTheCallersClause) {
    TemporaryFolder folder;
    try {
        makeDiskImage(folder / "x.img", folder / "missing", "X", "the answers disk couldn't be made");
        ADD_FAILURE() << "made an image of a missing folder";
    } catch (const BriselError& error) {
        EXPECT_STREQ(error.what(), "Brisel can't go on: the answers disk couldn't be made.");
    } catch (const std::exception& error) {
        // A folder that cannot be listed fails before any tool runs.
        SUCCEED() << error.what();
    }
    EXPECT_FALSE(fs::exists(folder / "x.img"));
}

// A GPT disk with an EFI System Partition (FAT16) made with sgdisk and mtools.
class BootDisk {
public:
    explicit BootDisk(const fs::path& path, bool fat32 = false) : image(path) {
        // sgdisk takes a second per disk: the partition table is made once and copied.
        static const fs::path templateDisk = [] {
            fs::path disk = fs::temp_directory_path() / ("brisel-gpt-template-" + std::to_string(::getpid()) + ".img");
            sparseFile(disk, 80 << 20);
            run("sgdisk", {"-n", "1:2048:+64M", "-t", "1:ef00", "-u", "1:0FC63DAF-8483-4772-8E79-3D69D8477DE4",
                           disk.string()});
            std::atexit([] {
                std::error_code error;
                fs::remove(fs::temp_directory_path() / ("brisel-gpt-template-" + std::to_string(::getpid()) + ".img"), error);
            });
            return disk;
        }();
        std::error_code error;
        fs::remove(path, error);
        files::copySparse(templateDisk, path);
        std::vector<std::string> format = {"-i", target(), "-T", std::to_string(64 * 2048), "-h", "64", "-s", "32", "-H", "2048"};
        if (fat32) format.push_back("-F");
        format.push_back("::");
        run("mformat", format);
        run("mmd", {"-i", target(), "::/EFI"});
    }
    std::string target() const { return image.string() + "@@1048576"; }
    void folder(const std::string& name) { run("mmd", {"-i", target(), "::/EFI/" + name}); }
    void file(const std::string& path, const std::string& contents) {
        fs::path local = image.parent_path() / "payload";
        writeText(local, contents);
        run("mcopy", {"-i", target(), local.string(), "::/EFI/" + path});
    }
    static void run(const std::string& tool, const std::vector<std::string>& arguments) {
        tools::Outcome outcome = tools::run(tool, arguments);
        if (!outcome.status.succeeded()) throw std::runtime_error(tool + ": " + outcome.errors);
    }
    std::vector<uint8_t> bytes() const {
        std::string text = readText(image);
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    void write(const std::vector<uint8_t>& bytes) const {
        writeText(image, std::string(bytes.begin(), bytes.end()));
    }
    fs::path image;
};

std::string utf16WithBOM(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

TEST(LinuxBootEntries, LoadersFoundOnRealFATVolumes) {
    TemporaryFolder folder;
    struct Case {
        const char* name;
        std::function<void(BootDisk&)> build;
        std::optional<std::pair<std::string, std::string>> expected;  // path, label
    };
    const Case cases[] = {
        {"removable-media loader present",
         [](BootDisk& d) {
             d.folder("BOOT");
             d.file("BOOT/bootaa64.efi", "x");
             d.folder("ubuntu");
             d.file("ubuntu/shimaa64.efi", "x");
         },
         std::nullopt},
        {"CSV in UTF-16",
         [](BootDisk& d) {
             d.folder("ubuntu");
             d.file("ubuntu/shimaa64.efi", "x");
             d.file("ubuntu/grubaa64.efi", "x");
             d.file("ubuntu/BOOTAA64.CSV", utf16WithBOM("shimaa64.efi,ubuntu,,This is the boot entry for Ubuntu\n"));
         },
         std::make_pair("\\EFI\\ubuntu\\shimaa64.efi", "ubuntu")},
        {"a later CSV candidate wins",
         [](BootDisk& d) {
             d.folder("fedora");
             d.file("fedora/grubaa64.efi", "x");
             d.folder("ubuntu");
             d.file("ubuntu/shimaa64.efi", "x");
             d.file("ubuntu/BOOTAA64.CSV", "shimaa64.efi,Ubuntu Linux\n");
         },
         std::make_pair("\\EFI\\ubuntu\\shimaa64.efi", "Ubuntu Linux")},
        {"first name candidate without CSVs",
         [](BootDisk& d) {
             d.folder("fedora");
             d.file("fedora/grubaa64.efi", "x");
             d.folder("ubuntu");
             d.file("ubuntu/shimaa64.efi", "x");
         },
         std::make_pair("\\EFI\\fedora\\grubaa64.efi", "fedora")},
        {"CSV naming a path falls back to names",
         [](BootDisk& d) {
             d.folder("debian");
             d.file("debian/grubaa64.efi", "x");
             d.file("debian/BOOTAA64.CSV", "sub\\grubaa64.efi,Debian\n");
         },
         std::make_pair("\\EFI\\debian\\grubaa64.efi", "debian")},
        {"CSV with a single field falls back",
         [](BootDisk& d) {
             d.folder("debian");
             d.file("debian/shimaa64.efi", "x");
             d.file("debian/BOOTAA64.CSV", "shimaa64.efi\n");
         },
         std::make_pair("\\EFI\\debian\\shimaa64.efi", "debian")},
        {"CSV with an empty label takes the folder's name",
         [](BootDisk& d) {
             d.folder("arch");
             d.file("arch/systemd-bootaa64.efi", "x");
             d.file("arch/BOOTAA64.CSV", "\n  systemd-bootaa64.efi ,  \n");
         },
         std::make_pair("\\EFI\\arch\\systemd-bootaa64.efi", "arch")},
        {"no loader", [](BootDisk& d) { d.folder("empty"); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootDisk disk(folder / "disk.img");
        c.build(disk);
        auto loader = LinuxBootEntry::findLoader(LinuxBootEntry::fileReader(disk.image));
        if (!c.expected) {
            EXPECT_FALSE(loader);
            continue;
        }
        ASSERT_TRUE(loader);
        EXPECT_EQ(loader->path, c.expected->first);
        EXPECT_EQ(loader->label, c.expected->second);
        EXPECT_EQ(loader->partition, 1u);
        EXPECT_EQ(loader->start, 2048u);
        EXPECT_EQ(loader->sectors, 64u * 2048);
        // The partition's unique GUID as the entry stores it (mixed-endian).
        const std::array<uint8_t, 16> guid = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                              0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
        EXPECT_EQ(loader->signature, guid);
    }
    BootDisk removable(folder / "removable.img");
    removable.folder("BOOT");
    removable.file("BOOT/BOOTAA64.EFI", "x");
    EXPECT_TRUE(LinuxBootEntry::hasRemovableMediaLoader(LinuxBootEntry::fileReader(removable.image)));
}

size_t findBytes(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    return it == haystack.end() ? std::string::npos : size_t(it - haystack.begin());
}

TEST(LinuxBootEntries, DamagedStructuresGiveNoLoaderOrStopLoops) {
    TemporaryFolder folder;
    auto reader = [](const std::vector<uint8_t>& source) {
        auto bytes = std::make_shared<const std::vector<uint8_t>>(source);
        return LinuxBootEntry::Reader([bytes](uint64_t offset, uint64_t count) {
            if (offset >= bytes->size()) return std::vector<uint8_t>();
            uint64_t take = std::min<uint64_t>(count, bytes->size() - offset);
            return std::vector<uint8_t>(bytes->begin() + ptrdiff_t(offset), bytes->begin() + ptrdiff_t(offset + take));
        });
    };
    // A long name whose part 2 is missing lists under its short name, so the CSV's file is not found.
    {
        BootDisk disk(folder / "long.img");
        disk.folder("ubuntu");
        disk.file("ubuntu/grubaa64.efi", "x");
        disk.file("ubuntu/shim-long-name-aa64.efi", "x");
        disk.file("ubuntu/BOOTAA64.CSV", "shim-long-name-aa64.efi,Ubuntu\n");
        std::vector<uint8_t> bytes = disk.bytes();
        EXPECT_EQ(LinuxBootEntry::findLoader(reader(bytes))->path, "\\EFI\\ubuntu\\shim-long-name-aa64.efi");
        size_t part2 = findBytes(bytes, {0x42, 'e', 0, '-', 0, 'a', 0, 'a', 0});
        ASSERT_NE(part2, std::string::npos);
        bytes[part2] = 0x43;  // now parts 1 and 3
        EXPECT_EQ(LinuxBootEntry::findLoader(reader(bytes))->path, "\\EFI\\ubuntu\\grubaa64.efi");
    }
    // A FAT32 volume whose root cluster is 1.
    {
        BootDisk disk(folder / "fat32.img", true);
        disk.folder("fedora");
        disk.file("fedora/grubaa64.efi", "x");
        std::vector<uint8_t> bytes = disk.bytes();
        EXPECT_EQ(LinuxBootEntry::findLoader(reader(bytes))->path, "\\EFI\\fedora\\grubaa64.efi");
        bytes[(1 << 20) + 44] = 1;
        bytes[(1 << 20) + 45] = bytes[(1 << 20) + 46] = bytes[(1 << 20) + 47] = 0;
        EXPECT_FALSE(LinuxBootEntry::findLoader(reader(bytes)));
    }
    // The first ESP entry's last LBA below its first: no loader, even with a later valid ESP.
    {
        fs::path image = folder / "two.img";
        sparseFile(image, 80 << 20);
        BootDisk::run("sgdisk", {"-n", "1:2048:+8M", "-t", "1:ef00", "-n", "2:0:+8M", "-t", "2:ef00", image.string()});
        std::vector<uint8_t> bytes(size_t(80 << 20));
        std::string text = readText(image);
        std::copy(text.begin(), text.end(), bytes.begin());
        uint64_t last = 2048 - 1;
        for (int i = 0; i < 8; ++i) bytes[1024 + 40 + i] = uint8_t(last >> (8 * i));
        EXPECT_FALSE(LinuxBootEntry::findLoader(reader(bytes)));
    }
    // A directory chain that points back to itself ends instead of looping.
    {
        BootDisk disk(folder / "loop.img");
        disk.folder("fedora");
        disk.file("fedora/grubaa64.efi", "x");
        std::vector<uint8_t> bytes = disk.bytes();
        const size_t volume = 1 << 20;
        auto u16 = [&](size_t at) { return size_t(bytes[at] | (bytes[at + 1] << 8)); };
        size_t reserved = u16(volume + 14), perFAT = u16(volume + 22), rootEntries = u16(volume + 17);
        size_t fatStart = volume + reserved * 512, rootStart = fatStart + 2 * perFAT * 512;
        size_t efi = findBytes(std::vector<uint8_t>(bytes.begin() + ptrdiff_t(rootStart),
                                                    bytes.begin() + ptrdiff_t(rootStart + rootEntries * 32)),
                               {'E', 'F', 'I', ' ', ' ', ' ', ' ', ' '});
        ASSERT_NE(efi, std::string::npos);
        size_t cluster = u16(rootStart + efi + 26);
        bytes[fatStart + 2 * cluster] = uint8_t(cluster);
        bytes[fatStart + 2 * cluster + 1] = uint8_t(cluster >> 8);
        EXPECT_EQ(LinuxBootEntry::findLoader(reader(bytes))->path, "\\EFI\\fedora\\grubaa64.efi");
    }
    // Garbage and truncated disks.
    EXPECT_FALSE(LinuxBootEntry::findLoader(reader({})));
    EXPECT_FALSE(LinuxBootEntry::findLoader(reader(std::vector<uint8_t>(4096, 0xFF))));
}

TEST(LinuxBootEntries, LoadOptionBytes) {
    LinuxBootEntry::Loader loader;
    loader.partition = 1;
    loader.start = 2048;
    loader.sectors = 1048576;
    loader.path = "\\EFI\\fedora\\grubaa64.efi";
    loader.label = "fedora";
    std::vector<uint8_t> option = loader.loadOption();
    ASSERT_EQ(option.size(), 120u);
    EXPECT_EQ(std::vector<uint8_t>(option.begin(), option.begin() + 6), (std::vector<uint8_t>{1, 0, 0, 0, 100, 0}));
    EXPECT_EQ(option[6], 'f');
    EXPECT_EQ(option[18], 0);  // the label's NUL
    EXPECT_EQ(std::vector<uint8_t>(option.begin() + 20, option.begin() + 24), (std::vector<uint8_t>{4, 1, 0x2A, 0}));
    EXPECT_EQ(option[20 + 40], 2);
    EXPECT_EQ(option[20 + 41], 2);
    EXPECT_EQ(std::vector<uint8_t>(option.begin() + 62, option.begin() + 66), (std::vector<uint8_t>{4, 4, 54, 0}));
    EXPECT_EQ(std::vector<uint8_t>(option.end() - 4, option.end()), (std::vector<uint8_t>{0x7F, 0xFF, 4, 0}));
}

TEST(LinuxBootEntries, VariableStoreHoldsTheEntry) {
    TemporaryFolder folder;
    LinuxBootEntry::Loader loader;
    loader.partition = 1;
    loader.path = "\\EFI\\ubuntu\\shimaa64.efi";
    loader.label = "ubuntu";
    fs::path store = folder / "efi-vars.bin";
    writeText(store, "previous contents");
    LinuxBootEntry::makeVariableStore(store, loader);
    std::string text = readText(store);
    auto variables = UEFIVariables::globalVariables(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    ASSERT_EQ(variables.size(), 2u);
    EXPECT_EQ(variables[0].first, "Boot0000");
    EXPECT_EQ(variables[0].second, loader.loadOption());
    EXPECT_EQ(variables[1], (std::pair<std::string, std::vector<uint8_t>>{"BootOrder", {0, 0}}));
    EXPECT_THROW(UEFIVariables::set({{"X", {1}}}, std::vector<uint8_t>(4096, 0)), BriselError);
}

// A kernel of the system partition with its command line: the entry a developer's machine boots
// directly, set in a store that keeps what the firmware put there.
TEST(LinuxBootEntries, AKernelWithItsArgumentsIsSetBesideTheStoresOtherVariables) {
    TemporaryFolder folder;
    BootDisk disk(folder / "disk.img");
    auto loader = LinuxBootEntry::loaderAt(LinuxBootEntry::fileReader(disk.image), "\\vmlinuz", "Linux");
    ASSERT_TRUE(loader);
    EXPECT_EQ(loader->partition, 1u);
    EXPECT_EQ(loader->start, 2048u);
    EXPECT_EQ(loader->sectors, 64u * 2048);
    loader->arguments = "console=ttyAMA0";
    std::vector<uint8_t> option = loader->loadOption();
    std::vector<uint8_t> arguments;
    for (char c : std::string("console=ttyAMA0")) arguments.insert(arguments.end(), {uint8_t(c), 0});
    arguments.insert(arguments.end(), {0, 0});
    ASSERT_GT(option.size(), arguments.size());
    EXPECT_EQ(std::vector<uint8_t>(option.end() - long(arguments.size()), option.end()), arguments)
        << "the arguments follow the device path";
    EXPECT_EQ(std::vector<uint8_t>(option.end() - long(arguments.size()) - 4, option.end() - long(arguments.size())),
              (std::vector<uint8_t>{0x7F, 0xFF, 4, 0}));

    fs::path store = folder / "variables.fd";
    writeText(store, std::string(4096, '\xFF'));  // an erased flash: a fresh store is made
    LinuxBootEntry::setBootEntry(store, *loader);
    {
        std::string bytes = readText(store);
        std::vector<uint8_t> withLang(bytes.begin(), bytes.end());
        withLang = UEFIVariables::set({{"Lang", {'e', 'n', 'g'}}}, withLang);
        writeText(store, std::string(withLang.begin(), withLang.end()));
    }
    loader->arguments = "console=ttyAMA0 quiet";
    LinuxBootEntry::setBootEntry(store, *loader);
    std::string text = readText(store);
    auto variables = UEFIVariables::globalVariables(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::map<std::string, std::vector<uint8_t>> live(variables.begin(), variables.end());
    EXPECT_EQ(variables.size(), 3u) << "the earlier entry and order are deleted";
    EXPECT_EQ(live["Boot0000"], loader->loadOption());
    EXPECT_EQ(live["BootOrder"], (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(live["Lang"], (std::vector<uint8_t>{'e', 'n', 'g'})) << "the firmware's own variables stay";

    auto none = [](uint64_t, uint64_t count) { return std::vector<uint8_t>(size_t(count), 0); };
    EXPECT_FALSE(LinuxBootEntry::loaderAt(none, "\\vmlinuz", "Linux")) << "no GUID partition table";
}

TEST(UEFIVariables, ReadsAndChangesTheFirmwarePackagesStore) {
    std::ifstream in("/usr/share/AAVMF/AAVMF_VARS.ms.fd", std::ios::binary);
    if (!in) GTEST_SKIP() << "the firmware package's variable store is not installed";
    std::vector<uint8_t> store(0xC0000);
    in.read(reinterpret_cast<char*>(store.data()), std::streamsize(store.size()));
    auto before = UEFIVariables::globalVariables(store);
    auto count = [](const auto& list, const std::string& name) {
        return std::count_if(list.begin(), list.end(), [&](const auto& v) { return v.first == name; });
    };
    // Its firmware left BootOrder deleted and one live Boot0000.
    EXPECT_EQ(count(before, "BootOrder"), 0);
    EXPECT_EQ(count(before, "Boot0000"), 1);
    EXPECT_EQ(count(before, "Lang"), 1);
    auto after = UEFIVariables::globalVariables(UEFIVariables::set({{"Boot0000", {9}}, {"BootOrder", {1, 0}}}, store));
    EXPECT_EQ(count(after, "BootOrder"), 1);
    EXPECT_EQ(count(after, "Boot0000"), 1);  // the old one is marked deleted
    EXPECT_EQ(after.back(), (std::pair<std::string, std::vector<uint8_t>>{"BootOrder", {1, 0}}));
    EXPECT_EQ(after.size(), before.size() + 1);
}

}  // namespace
}  // namespace brisel

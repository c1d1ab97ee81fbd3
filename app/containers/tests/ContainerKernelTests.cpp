#include "app/containers/ContainerKernel.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

std::optional<ContainerKernel> found(const std::string& bytes) {
    return ContainerKernel::find({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

double seconds(const std::optional<DockerTime>& time) { return time->time_since_epoch().count(); }

TEST(ContainerKernel, BannersInAnImage) {
    const std::string dated = "Linux version 6.12.8 (builder@host) (gcc 12.2.0) #1 SMP PREEMPT Tue Jan 14 10:00:00 +0000 2025";
    std::string image = std::string(100, '\0') + "Linux version %s (%s@%s)" + std::string(3, '\0') + "bytes\xFF" + dated + "\n" +
                        std::string(10, 'x');
    auto kernel = found(image);
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->version, "6.12.8");
    EXPECT_DOUBLE_EQ(seconds(kernel->built), 1736848800);

    // Without a dated banner the first numbered one; a dated one later wins over it.
    EXPECT_EQ(found(std::string("Linux version 6.1.0 short\0Tue Jan 14 10:00:00 UTC 2025", 54)),
              (ContainerKernel{"6.1.0", std::nullopt}));
    auto later = found("Linux version 5.0 undated\nLinux version 6.0 x " + dated.substr(dated.find("Tue")));
    EXPECT_EQ(later->version, "6.0");
    EXPECT_TRUE(later->built);
    EXPECT_EQ(found("Linux version \xFF\xFE\nLinux version 4.19 z"), (ContainerKernel{"4.19", std::nullopt}));
    // No line end within 512 bytes: the line is those 512 bytes.
    EXPECT_EQ(found("Linux version 7.0 " + std::string(600, 'y'))->version, "7.0");
    EXPECT_EQ(found("nothing here"), std::nullopt);
    EXPECT_NE((ContainerKernel{"6.0", std::nullopt}), *later);
}

TEST(ContainerKernel, BuildDates) {
    EXPECT_DOUBLE_EQ(seconds(ContainerKernel::builtDate("6.12 #1 SMP Tue Jan 14 10:00:00 UTC 2025")), 1736848800);
    EXPECT_DOUBLE_EQ(seconds(ContainerKernel::builtDate("6.12 #1 SMP Tue Jan 14 10:00:00 -0130 2025")), 1736848800 + 5400);
    for (const char* bad : {"Tue Jan 14 10:00:00 2025", "6.12 #1 SMP Tue Foo 14 10:00:00 UTC 2025", "6.12 #1 SMP Tue Jan 14 25:00:00 UTC 2025",
                            "6.12 #1 SMP Tue Jan 14 10:00:00 XYZ 2025", "1 2 3 4 5 6"})
        EXPECT_EQ(ContainerKernel::builtDate(bad), std::nullopt) << bad;
}

TEST(ContainerKernel, ReadsAFileMapped) {
    const fs::path file = fs::temp_directory_path() / ("brisel-kernel-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << std::string("MZ\0\0Linux version 6.6.1 (a) #1 Mon Jan  1 00:00:00 UTC 2024\n", 60);
    EXPECT_EQ(ContainerKernel::read(file)->version, "6.6.1");
    EXPECT_TRUE(ContainerKernel::read(file)->built);
    fs::remove(file);
    EXPECT_EQ(ContainerKernel::read(file), std::nullopt);
}

}  // namespace
}  // namespace brisel

#pragma once
// The update feed: the versions the update site offers, each with its archive, the archive's length
// and Ed25519 signature, the oldest system it runs on and a page about it.
//
//   <updates>
//     <update>
//       <version>1.4</version> <build>140</build> <minimumSystem>12</minimumSystem>
//       <information>https://…/changelog</information>
//       <archive url="https://…/Brisel-140.zip" length="123456" signature="<base64 of 64 bytes>"/>
//     </update>
//   </updates>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct UpdateItem {
    std::string version;  // shown to the user
    int64_t build = 0;    // compared
    std::string archiveURL;
    int64_t length = 0;
    std::vector<uint8_t> signature;  // 64 bytes
    std::optional<std::string> minimumSystem;
    std::optional<std::string> information;
    bool operator==(const UpdateItem&) const = default;
};

// The feed's items that are complete; items missing a part, with a length or build that isn't a
// positive number or a signature that isn't 64 bytes of base64, are left out. No network access and
// no entity expansion happen while parsing. Throws std::runtime_error for text that isn't the feed.
std::vector<UpdateItem> parseFeed(std::string_view xml);
// The newest item whose build is above `currentBuild`, none when nothing is newer.
std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items, int64_t currentBuild);
// Whether `signature` is the Ed25519 signature of `data` by the 32-byte public key.
bool signatureIsValid(std::span<const uint8_t> data, std::span<const uint8_t> signature,
                      std::span<const uint8_t> publicKey);

void fuzzFeed(std::span<const uint8_t> input);

}  // namespace updater

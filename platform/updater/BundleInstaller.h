#pragma once
// Puts a downloaded update in place: the archive is unpacked beside the app bundle, then the two
// folders swap names in one step, so the app bundle is at every moment either the old or the new one.
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

namespace updater {

class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Unpacks a zip or tar archive holding one "<name>.app" folder into `destination` (which must not
// exist) as that folder's contents. Entries with absolute paths, "..", links that point outside the
// folder, devices and anything outside the one top folder are refused: UpdateError, and nothing is
// left at `destination`.
void extractBundle(std::span<const uint8_t> archive, const std::filesystem::path& destination);
// Verifies, unpacks into "<bundle>.new" and swaps it with `bundle`; the old bundle is removed after.
// UpdateError with nothing changed when the signature is wrong, the archive is damaged or the swap
// fails.
// "<bundle>.new": where an update waits unpacked until it is swapped in.
std::filesystem::path stagedPath(const std::filesystem::path& bundle);
// Verifies the signature and unpacks into stagedPath(bundle); answers that folder.
std::filesystem::path stageUpdate(std::span<const uint8_t> archive, std::span<const uint8_t> signature,
                                  std::span<const uint8_t> publicKey, const std::filesystem::path& bundle);
// Exchanges the staged folder with the bundle in one step and removes the old bundle.
void swapStaged(const std::filesystem::path& staged, const std::filesystem::path& bundle);
void installUpdate(std::span<const uint8_t> archive, std::span<const uint8_t> signature,
                   std::span<const uint8_t> publicKey, const std::filesystem::path& bundle);

void fuzzArchive(std::span<const uint8_t> input);

}  // namespace updater

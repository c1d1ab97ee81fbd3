#pragma once
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisel::containers {

// One image an unpacked archive describes: config and layer files relative to the archive's
// folder, and the names it gives the image.
struct ArchiveImage {
    std::string config;
    std::vector<std::string> layers;
    std::vector<std::string> repoTags;
};

// "blobs/<algorithm>/<hex>" for a digest; none for a digest that could point elsewhere.
std::optional<std::string> ociBlobPath(const std::optional<std::string>& digest);
bool isRunnableIndexEntry(const nlohmann::json& entry);
// The config and layers of the image an OCI layout's digest stands for, through nested indexes.
std::optional<ArchiveImage> resolveOCILayoutImage(const std::optional<std::string>& digest,
                                                  const std::filesystem::path& folder, int depth = 0);
// The images of an unpacked archive: Docker's save layout (manifest.json) or an OCI layout
// (index.json); none when it has neither. Every path is relative, without "..", so that nothing
// outside the folder is ever read.
std::optional<std::vector<ArchiveImage>> readArchiveImages(const std::filesystem::path& folder);
// Whether a path from an archive's description stays inside the archive's folder.
bool isArchiveRelativePath(const std::string& path);

// Dockerfile-style changes (CMD, ENTRYPOINT, ENV, WORKDIR, USER, STOPSIGNAL, LABEL, EXPOSE,
// VOLUME) applied to an image config's "config" object; others are skipped.
void applyImageChanges(const std::vector<std::string>& changes, nlohmann::json& config);
// A JSON array of strings as it stands; anything else as /bin/sh -c <text>.
std::vector<std::string> commandArguments(const std::string& text);

// Unpacks a tar archive (compressed or not) into `folder`: regular files and folders only, no
// absolute paths, no "..": links and devices in an image archive are skipped. False when the file
// isn't a tar archive.
bool unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace brisel::containers

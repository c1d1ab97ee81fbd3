#pragma once
// The ad-hoc signature of an app bundle: a manifest of every file's SHA-256 in
// "Contents/_CodeSignature/CodeResources". Signing writes it; the signature is valid while every file
// of the bundle, and only those, still has the recorded bytes.
#include <filesystem>

namespace tools {

// Writes the manifest of `app` (atomically). Throws std::filesystem::filesystem_error.
void signBundle(const std::filesystem::path& app);
// Whether `app` has a manifest that matches its files. Never throws.
bool bundleSignatureIsValid(const std::filesystem::path& app);

}  // namespace tools

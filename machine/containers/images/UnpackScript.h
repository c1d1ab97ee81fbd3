#pragma once
#include <string>
#include <vector>

namespace brisel::containers {

// The shell script that applies an image's layers, bottom first, into "<destination>/rootfs" inside
// the container VM: each layer command writes one layer's uncompressed tar stream to its standard
// output. Whiteouts and opaque folders are applied, deletions and extraction run under vroot so that
// no path of a layer leads out of the root, and "<destination>/.complete" marks a finished folder.
std::string makeUnpackScript(const std::string& destination, const std::vector<std::string>& layerCommands);

// Quotes a word for the VM's shell.
std::string shellQuoted(const std::string& word);

}  // namespace brisel::containers

#pragma once
// Parallels Desktop's XML files (DiskDescriptor.xml, config.pvs, the list of machines), read the way
// both the disk and the machine readers need: without the network, without expanding entities, by
// paths of element names below a node.
#include <libxml/tree.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::ParallelsXML {

using Document = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// The document, or an empty pointer when the file can't be read or isn't XML.
Document parse(const std::filesystem::path& file);
std::vector<xmlNode*> children(xmlNode* parent, std::string_view name);
// Every element at the path ("A/B/C") below `parent`, in document order.
std::vector<xmlNode*> path(xmlNode* parent, std::string_view steps);
std::optional<std::string> text(xmlNode* node);
// The text of the first element at the path, as it stands.
std::optional<std::string> firstText(xmlNode* parent, std::string_view steps);

}  // namespace brisel::ParallelsXML

#include "app/installs/ParallelsXML.h"

#include "foundation/AtomicFile.h"

#include <libxml/parser.h>

namespace brisel::ParallelsXML {

Document parse(const std::filesystem::path& file) {
    std::string bytes;
    try {
        bytes = readFileContents(file, 16u << 20);
    } catch (const std::exception&) {
        return Document(nullptr, xmlFreeDoc);
    }
    return Document(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), file.filename().c_str(), nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
                    xmlFreeDoc);
}

std::vector<xmlNode*> children(xmlNode* parent, std::string_view name) {
    std::vector<xmlNode*> found;
    if (!parent) return found;
    for (xmlNode* node = parent->children; node; node = node->next)
        if (node->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(node->name)) found.push_back(node);
    return found;
}

std::vector<xmlNode*> path(xmlNode* parent, std::string_view steps) {
    std::vector<xmlNode*> current = {parent};
    while (true) {
        const size_t slash = steps.find('/');
        std::vector<xmlNode*> next;
        for (xmlNode* node : current)
            for (xmlNode* child : children(node, steps.substr(0, slash))) next.push_back(child);
        current = std::move(next);
        if (slash == std::string_view::npos) break;
        steps.remove_prefix(slash + 1);
    }
    return current;
}

std::optional<std::string> text(xmlNode* node) {
    if (!node) return std::nullopt;
    xmlChar* content = xmlNodeGetContent(node);
    std::string value = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return value;
}

std::optional<std::string> firstText(xmlNode* parent, std::string_view steps) {
    auto found = path(parent, steps);
    return found.empty() ? std::nullopt : text(found.front());
}

}  // namespace brisel::ParallelsXML

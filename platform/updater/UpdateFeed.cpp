#include "platform/updater/UpdateFeed.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>

namespace updater {

namespace {

std::string text(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string value = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    size_t first = value.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::string> attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value) return std::nullopt;
    std::string result = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return result;
}

std::optional<int64_t> positive(const std::string& digits) {
    int64_t value = 0;
    auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size() || value <= 0) return std::nullopt;
    return value;
}

std::optional<std::vector<uint8_t>> base64(const std::string& encoded) {
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 1024) return std::nullopt;
    std::vector<uint8_t> bytes(encoded.size() / 4 * 3);
    int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(encoded.data()), int(encoded.size()));
    if (length < 0) return std::nullopt;
    size_t padding = std::count(encoded.end() - 2, encoded.end(), '=');
    bytes.resize(size_t(length) - padding);
    return bytes;
}

bool named(xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

}  // namespace

std::vector<UpdateItem> parseFeed(std::string_view xml) {
    // No network, no entity substitution, no DTD loading: the feed is outside input.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
        xmlReadMemory(xml.data(), int(std::min<size_t>(xml.size(), 16u << 20)), "version.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!document) throw std::runtime_error("The update feed isn't readable XML.");
    xmlNode* root = xmlDocGetRootElement(document.get());
    if (!root || !named(root, "updates")) throw std::runtime_error("The update feed has no updates.");
    std::vector<UpdateItem> items;
    for (xmlNode* update = root->children; update; update = update->next) {
        if (!named(update, "update")) continue;
        UpdateItem item;
        std::optional<int64_t> build, length;
        std::optional<std::vector<uint8_t>> signature;
        for (xmlNode* field = update->children; field; field = field->next) {
            if (named(field, "version")) item.version = text(field);
            else if (named(field, "build")) build = positive(text(field));
            else if (named(field, "minimumSystem")) item.minimumSystem = text(field);
            else if (named(field, "information")) item.information = text(field);
            else if (named(field, "archive")) {
                item.archiveURL = attribute(field, "url").value_or("");
                length = positive(attribute(field, "length").value_or(""));
                signature = base64(attribute(field, "signature").value_or(""));
            }
        }
        if (item.version.empty() || !build || item.archiveURL.empty() || !length || !signature || signature->size() != 64)
            continue;
        item.build = *build;
        item.length = *length;
        item.signature = *signature;
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items, int64_t currentBuild) {
    std::optional<UpdateItem> newest;
    for (const auto& item : items)
        if (item.build > currentBuild && (!newest || item.build > newest->build)) newest = item;
    return newest;
}

bool signatureIsValid(std::span<const uint8_t> data, std::span<const uint8_t> signature,
                      std::span<const uint8_t> publicKey) {
    if (signature.size() != 64 || publicKey.size() != 32) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

void fuzzFeed(std::span<const uint8_t> input) {
    try {
        auto items = parseFeed(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
        (void)newestUpdate(items, 0);
    } catch (const std::runtime_error&) {
    }
}

}  // namespace updater

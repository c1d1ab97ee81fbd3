#include "foundation/FuzzTargets.h"

#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"
#include "foundation/JSONRecord.h"
#include "foundation/LineFramer.h"
#include "foundation/PropertyList.h"

#include <cstdlib>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brisel {

void fuzzPropertyList(std::span<const uint8_t> input) {
    PropertyList value;
    try {
        value = PropertyList::decode(input, 1u << 20);
    } catch (const PropertyList::Failure&) {
        return;
    }
    // Whatever we read we can write again (or refuse clearly), and read back.
    for (auto format : {PropertyList::Format::binary, PropertyList::Format::xml}) {
        try {
            std::vector<uint8_t> encoded = value.encode(format);
            (void)PropertyList::decode(encoded);
        } catch (const PropertyList::Failure&) {
        }
    }
}

void fuzzLineFramer(std::span<const uint8_t> input) {
    if (input.size() < 2) return;
    // The first byte picks the limit, the second how the rest is cut into pieces.
    const size_t limit = input[0];
    const size_t piece = size_t(input[1]) + 1;
    input = input.subspan(2);
    LineFramer framer(limit);
    std::vector<std::string> lines;
    size_t delivered = 0;
    bool failed = false;
    for (size_t at = 0; at < input.size() && !failed; at += piece) {
        auto chunk = input.subspan(at, std::min(piece, input.size() - at));
        failed = !framer.feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()), lines);
        if (framer.pendingSize() > limit) std::abort();
    }
    for (const auto& line : lines) {
        if (line.size() > limit || line.find('\n') != std::string::npos) std::abort();
        delivered += line.size() + 1;
    }
    if (delivered > input.size()) std::abort();
    if (failed != framer.hasFailed()) std::abort();
}

void fuzzJSON(std::span<const uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    nlohmann::json value;
    try {
        value = parseJSON(text, "input");
    } catch (const FoundationError&) {
        return;
    }
    // Every typed read either answers or fails with a sentence.
    if (value.is_object()) {
        const JSONRecord record(value, "input");
        for (const auto& [key, element] : value.items()) {
            for (const auto& read : std::initializer_list<void (*)(const JSONRecord&, const std::string&)>{
                     [](const JSONRecord& r, const std::string& k) { (void)r.optionalString(k); },
                     [](const JSONRecord& r, const std::string& k) { (void)r.optionalInteger<int16_t>(k); },
                     [](const JSONRecord& r, const std::string& k) { (void)r.optionalInteger<uint64_t>(k); },
                     [](const JSONRecord& r, const std::string& k) { (void)r.optionalDate(k); },
                     [](const JSONRecord& r, const std::string& k) { (void)r.optionalUUID(k); },
                     [](const JSONRecord& r, const std::string& k) { (void)r.records(k); },
                 }) {
                try {
                    read(record, key);
                } catch (const JSONRecord::Failure&) {
                }
            }
        }
    }
    const std::string written = encodeCompactJSON(value);
    nlohmann::json again;
    try {
        again = parseJSON(written, "written");
    } catch (const FoundationError&) {
        std::abort();  // what we write we must read
    }
    // Invalid UTF-8 is written as U+FFFD, so only the second writing must match the first.
    if (encodeCompactJSON(again) != written) std::abort();
}

}

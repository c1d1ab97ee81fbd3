#pragma once
// The messages of a macOS guest's clipboard connection (host port 51783, both directions): each one
// frame of a 4-byte big-endian length and a property list whose dictionary's "op" names the case.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/UUID.h"

namespace brisel::GuestClipboard {

// Neither a frame's property list nor all of a clipboard's data may be larger.
constexpr size_t maximumFrame = 64u << 20;
constexpr size_t maximumClipboardData = maximumFrame - 4096;

using Item = std::map<std::string, std::vector<uint8_t>>;  // pasteboard type → data

struct Message {
    enum class Op { clipboard, files, folder, fileData, drop, progress, done, cancel, dragOffer, dragFetch, request, dragCheck, dragEnd };
    Op op = Op::request;
    std::vector<Item> items;             // clipboard
    std::optional<UUID> folder;          // files, folder, fileData, drop, progress, done, cancel, dragOffer, dragFetch
    std::vector<std::string> names;      // files, drop, dragOffer
    std::string path;                    // folder, fileData
    int64_t offset = 0;                  // fileData
    std::vector<uint8_t> data;           // fileData
    double fraction = 0;                 // progress
    std::optional<std::string> problem;  // done
    std::vector<bool> folders;           // dragOffer: one per name
    int64_t bytes = 0;                   // dragOffer

    static Message clipboard(std::vector<Item> items);
    static Message files(UUID folder, std::vector<std::string> names);
    static Message folderEntry(UUID folder, std::string path);
    static Message fileData(UUID folder, std::string path, int64_t offset, std::vector<uint8_t> data);
    static Message drop(UUID folder, std::vector<std::string> names);
    static Message progress(UUID folder, double fraction);
    static Message done(UUID folder, std::optional<std::string> problem);
    static Message cancel(UUID folder);
    static Message dragOffer(UUID folder, std::vector<std::string> names, std::vector<bool> folders, int64_t bytes);
    static Message dragFetch(UUID folder);
    static Message simple(Op op);  // request, dragCheck, dragEnd

    bool operator==(const Message&) const = default;
};

const char* opName(Message::Op op);

// The property list of a message (binary format); none when it can't be encoded or is too large.
std::optional<std::vector<uint8_t>> encode(const Message& message);
// A message from a frame's property list (any format); none when it is not one.
std::optional<Message> decode(std::span<const uint8_t> plist);

// The first message that decodes, skipping frames that don't; none at the end, on an error or for a
// frame longer than maximumFrame. Blocking reads.
std::optional<Message> read(int descriptor);
// Writes the whole frame (blocking); false when a write fails. A message that can't be encoded is
// not sent and still answers true. Callers hold their own lock around it.
bool write(const Message& message, int descriptor);

// Names a guest may use inside a transfer folder.
bool isSafeName(const std::string& name);
bool isSafePath(const std::string& path);

// Runs arbitrary bytes through the reader (the fuzz target's body).
void fuzzMessage(std::span<const uint8_t> input);

}  // namespace brisel::GuestClipboard

#pragma once
// A small AML encoder: each function returns the bytes of one term; containers are built from
// their finished children. Inputs that the machine's fixed layout never produces (an over-long
// name, a package of more than 255 elements, ...) stop the program.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::AML {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts);

Bytes nameSeg(const std::string& name);
Bytes namePath(const std::string& path);
Bytes pkgLength(uint64_t contentLength);
Bytes integer(uint64_t value);
Bytes string(const std::string& text);
Bytes name(const std::string& name, const Bytes& value);
Bytes device(const std::string& name, const Bytes& children);
Bytes scope(const std::string& path, const Bytes& content);
Bytes method(const std::string& name, uint8_t flags, const Bytes& body);
Bytes buffer(const Bytes& bytes);
Bytes package(const std::vector<Bytes>& elements);
Bytes ifThen(const Bytes& predicate, const Bytes& body);
Bytes eisaId(const std::string& id);
Bytes toUUID(const std::string& uuid);
Bytes operationRegion(const std::string& name, uint64_t offset, uint64_t length);
Bytes field(const std::string& region, const Bytes& elements);
Bytes fieldElement(const std::optional<std::string>& name, unsigned bitWidth);
Bytes index(const std::string& path, uint64_t n);
Bytes copyFieldsAndReturn(const std::string& packageName, const std::vector<std::pair<uint64_t, std::string>>& pairs);
Bytes memory32Fixed(uint64_t base, uint64_t length);
Bytes extendedInterrupt(uint8_t flags, uint32_t interrupt);
Bytes wordBusNumber(uint64_t minimum, uint64_t maximum);
Bytes dwordMemory(uint64_t minimum, uint64_t maximum);
Bytes qwordMemory(uint64_t minimum, uint64_t maximum);
// A buffer of the descriptors followed by the End Tag.
Bytes resourceTemplate(const Bytes& descriptors);

inline const Bytes zero{0x00};
inline const Bytes one{0x01};
Bytes returnValue(const Bytes& value);
Bytes lEqual(const Bytes& a, const Bytes& b);
Bytes notify(const std::string& path, const Bytes& value);

// Stops the program: an encoder input the fixed layout never produces.
[[noreturn]] void internalError(const char* what);

}  // namespace korvane::AML

#pragma once
// Entry points for the fuzzers in fuzz/ and for the tests that replay fuzz/inputs: each must return
// normally for any input.
#include <cstdint>
#include <span>

namespace brisel {

void fuzzContentRange(std::span<const uint8_t> input);
void fuzzChecksumList(std::span<const uint8_t> input);
void fuzzReleaseListing(std::span<const uint8_t> input);
void fuzzISO9660(std::span<const uint8_t> input);
void fuzzImageJSON(std::span<const uint8_t> input);
void fuzzRestoreImage(std::span<const uint8_t> input);
void fuzzProductsCatalog(std::span<const uint8_t> input);
void fuzzWindowsVersion(std::span<const uint8_t> input);
void fuzzBootMenus(std::span<const uint8_t> input);
void fuzzAttachPlist(std::span<const uint8_t> input);
void fuzzTransferArchive(std::span<const uint8_t> input);
void fuzzDiskDescriptor(std::span<const uint8_t> input);
void fuzzParallelsImage(std::span<const uint8_t> input);
void fuzzParallelsConfig(std::span<const uint8_t> input);
void fuzzParallelsList(std::span<const uint8_t> input);

}  // namespace brisel

#pragma once
// A Parallels Desktop hard disk read without Parallels Desktop: its descriptor, the chain of image
// layers (plain or expanding), the bytes it really holds, any range of the virtual disk, and the
// whole virtual disk written out raw or into a QCOW2 image.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane {
class QCOW2Disk;
}

namespace brisel {

class ParallelsImportError : public std::runtime_error {
public:
    enum class Case { unsupportedSystem, running, suspended, incomplete, encrypted, splitDisk, unsupportedMac, notParallels, unsupportedDisk };
    enum class Part { file, hardDisk, diskDescriptor, diskSize, diskImages };

    static ParallelsImportError make(Case kind, const std::string& name = {}, Part part = Part::file, const std::string& fileName = {});
    ~ParallelsImportError() override;
    Case kind() const { return m_case; }
    Part part() const { return m_part; }

private:
    ParallelsImportError(Case kind, Part part, const std::string& message) : std::runtime_error(message), m_case(kind), m_part(part) {}
    Case m_case;
    Part m_part;
};

struct ParallelsDisk {
    struct Layer {
        std::filesystem::path file;
        bool isPlain = false;
        friend bool operator==(const Layer&, const Layer&) = default;
    };
    int64_t size = 0;
    std::vector<Layer> layers;  // newest first

    // Reads DiskDescriptor.xml in `folder`; `name` is the machine's, for the messages.
    static ParallelsDisk read(const std::filesystem::path& folder, const std::string& name);

    class LayerReader;
    struct Open {
        std::vector<std::shared_ptr<LayerReader>> readers;
        int64_t clusterSize = 0;
    };
    Open openLayers() const;
    int64_t allocatedBytes() const;
    // Up to `length` bytes from `offset`, not past the end; nothing when the offset is outside.
    std::optional<std::string> read(const Open& open, int64_t offset, int64_t length) const;

    using Progress = std::function<void(double)>;
    using IsCancelled = std::function<bool()>;
    void writeRaw(int fd, const Progress& progress, const IsCancelled& isCancelled) const;
    void convert(korvane::QCOW2Disk& disk, const Progress& progress, const IsCancelled& isCancelled) const;

    // The largest cluster an expanding image may have; larger ones are refused.
    static constexpr int64_t clusterLimit = 64 << 20;

private:
    void writeAll(const std::function<bool(const char*, int64_t, int64_t)>& sink, const Progress& progress,
                  const IsCancelled& isCancelled) const;
};

}  // namespace brisel

#pragma once
// An open file descriptor that is closed when the last holder lets it go.
namespace virtualization {

class FileHandle {
public:
    explicit FileHandle(int descriptor) : m_descriptor(descriptor) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fileDescriptor() const { return m_descriptor; }

private:
    int m_descriptor;
};

}  // namespace virtualization

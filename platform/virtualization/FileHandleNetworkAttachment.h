#pragma once
// A network card's attachment to one end of a datagram socket: every datagram is one Ethernet frame.
// The attachment owns the descriptor and closes it when it goes.
#include <cstddef>

namespace virtualization {

class FileHandleNetworkAttachment {
public:
    explicit FileHandleNetworkAttachment(int descriptor);
    ~FileHandleNetworkAttachment();
    FileHandleNetworkAttachment(const FileHandleNetworkAttachment&) = delete;
    FileHandleNetworkAttachment& operator=(const FileHandleNetworkAttachment&) = delete;

    int fileDescriptor() const { return m_descriptor; }
    // The largest frame the card may send through the attachment (the card's MTU plus its header).
    size_t maximumTransmissionUnit() const { return m_maximumTransmissionUnit; }
    void setMaximumTransmissionUnit(size_t size) { m_maximumTransmissionUnit = size; }

private:
    int m_descriptor;
    size_t m_maximumTransmissionUnit = 1500;
};

}  // namespace virtualization

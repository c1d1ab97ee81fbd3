#include "platform/virtualization/FileHandleNetworkAttachment.h"

#include <unistd.h>

namespace virtualization {

FileHandleNetworkAttachment::FileHandleNetworkAttachment(int descriptor) : m_descriptor(descriptor) {}

FileHandleNetworkAttachment::~FileHandleNetworkAttachment() {
    if (m_descriptor >= 0) ::close(m_descriptor);
}

}  // namespace virtualization

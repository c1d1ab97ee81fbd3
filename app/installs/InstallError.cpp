#include "app/installs/InstallError.h"

namespace brisel {

InstallError::InstallError(Case kind, const std::string& text, int status, std::string fileName)
    : std::runtime_error(text), m_case(kind), m_status(status), m_fileName(std::move(fileName)) {}

InstallError::~InstallError() = default;

InstallError InstallError::message(const std::string& sentence) { return {Case::message, sentence}; }

InstallError InstallError::downloadFailed(int status) {
    return {Case::downloadFailed, "The download server answered with HTTP " + std::to_string(status) + ".", status};
}

InstallError InstallError::damagedDownload(const std::string& fileName) {
    return {Case::damagedDownload,
            "The download of " + fileName + " is damaged: it doesn't match the checksum its publisher lists. Try again.",
            0, fileName};
}

InstallError InstallError::unsupportedLinuxISO(const std::string& sentence) { return {Case::unsupportedLinuxISO, sentence}; }

std::string describeFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace brisel

#pragma once
// The library's user-facing failures that downloads, checks and install disks report: each case
// carries what its sentence needs, and what() is that sentence.
#include <exception>
#include <stdexcept>
#include <string>

namespace brisel {

class InstallError : public std::runtime_error {
public:
    enum class Case { message, downloadFailed, damagedDownload, unsupportedLinuxISO };

    static InstallError message(const std::string& sentence);
    // "The download server answered with HTTP <status>."
    static InstallError downloadFailed(int status);
    // "The download of <name> is damaged: ..."
    static InstallError damagedDownload(const std::string& fileName);
    static InstallError unsupportedLinuxISO(const std::string& sentence);

    ~InstallError() override;
    Case kind() const { return m_case; }
    int status() const { return m_status; }
    const std::string& fileName() const { return m_fileName; }

private:
    InstallError(Case kind, const std::string& text, int status = 0, std::string fileName = {});
    Case m_case;
    int m_status;
    std::string m_fileName;
};

// The text of any failure: what() of a standard exception, a fixed text otherwise.
std::string describeFailure(const std::exception_ptr& error);

}  // namespace brisel

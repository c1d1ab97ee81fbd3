#include "shared/model/WindowsAnswers.h"

#include "foundation/Base64.h"
#include "foundation/UUID.h"
#include "shared/model/DecodingError.h"
#include "shared/model/LinuxSetup.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <system_error>

namespace brisel::WindowsAnswers {

namespace fs = std::filesystem;

namespace {

std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Control characters have no place in XML 1.0 text.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out.push_back(c);
        }
    }
    return out;
}

// Setup's encoded password: UTF-16LE of the password followed by the field's name, in Base64.
std::string encodedPassword(std::string_view password, std::string_view field) {
    std::string utf16;
    const std::string text = std::string(password) + std::string(field);
    for (size_t i = 0; i < text.size();) {
        uint32_t code = static_cast<unsigned char>(text[i]);
        size_t length = code < 0x80 ? 1 : (code >> 5) == 0x6 ? 2 : (code >> 4) == 0xe ? 3 : (code >> 3) == 0x1e ? 4 : 1;
        if (i + length > text.size()) length = 1;
        if (length > 1) {
            code &= 0xff >> (length + 1);
            for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        i += length;
        auto put = [&](uint32_t unit) {
            utf16.push_back(static_cast<char>(unit & 0xff));
            utf16.push_back(static_cast<char>(unit >> 8));
        };
        if (code >= 0x10000) {
            code -= 0x10000;
            put(0xd800 | (code >> 10));
            put(0xdc00 | (code & 0x3ff));
        } else {
            put(code);
        }
    }
    return base64Encode(std::string_view(utf16));
}

// Windows takes at most 15 letters, digits and hyphens for a computer's name.
std::string computerName(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (out.size() == 15) break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
        else if ((c == ' ' || c == '_' || c == '.') && !out.empty() && out.back() != '-') out.push_back('-');
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "BRISEL-VM" : out;
}

const char* const component = "processorArchitecture=\"arm64\" publicKeyToken=\"31bf3856ad364e35\" language=\"neutral\" "
                              "versionScope=\"nonSxS\"";

}  // namespace

std::string autounattend(std::string_view userName, std::string_view password, std::string_view machineName,
                         std::string_view timeZone, std::string_view language) {
    const std::string lang = escaped(language), user = escaped(userName), c = component;
    const std::string locales = "      <InputLocale>" + lang + "</InputLocale>\n      <SystemLocale>" + lang +
                                "</SystemLocale>\n      <UILanguage>" + lang + "</UILanguage>\n      <UserLocale>" + lang +
                                "</UserLocale>\n";
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<unattend xmlns=\"urn:schemas-microsoft-com:unattend\" "
                      "xmlns:wcm=\"http://schemas.microsoft.com/WMIConfig/2002/State\">\n";
    xml += "  <settings pass=\"windowsPE\">\n";
    xml += "    <component name=\"Microsoft-Windows-International-Core-WinPE\" " + c + ">\n";
    xml += "      <SetupUILanguage>\n        <UILanguage>" + lang + "</UILanguage>\n      </SetupUILanguage>\n" + locales;
    xml += "    </component>\n";
    xml += "    <component name=\"Microsoft-Windows-Setup\" " + c + ">\n"
           "      <DiskConfiguration>\n"
           "        <Disk wcm:action=\"add\">\n"
           "          <DiskID>0</DiskID>\n"
           "          <WillWipeDisk>true</WillWipeDisk>\n"
           "          <CreatePartitions>\n"
           "            <CreatePartition wcm:action=\"add\"><Order>1</Order><Type>EFI</Type><Size>300</Size></CreatePartition>\n"
           "            <CreatePartition wcm:action=\"add\"><Order>2</Order><Type>MSR</Type><Size>16</Size></CreatePartition>\n"
           "            <CreatePartition wcm:action=\"add\"><Order>3</Order><Type>Primary</Type><Extend>true</Extend></CreatePartition>\n"
           "          </CreatePartitions>\n"
           "          <ModifyPartitions>\n"
           "            <ModifyPartition wcm:action=\"add\"><Order>1</Order><PartitionID>1</PartitionID><Format>FAT32</Format>"
           "<Label>System</Label></ModifyPartition>\n"
           "            <ModifyPartition wcm:action=\"add\"><Order>2</Order><PartitionID>3</PartitionID><Format>NTFS</Format>"
           "<Label>Windows</Label><Letter>C</Letter></ModifyPartition>\n"
           "          </ModifyPartitions>\n"
           "        </Disk>\n"
           "      </DiskConfiguration>\n"
           "      <ImageInstall>\n"
           "        <OSImage>\n"
           "          <InstallTo><DiskID>0</DiskID><PartitionID>3</PartitionID></InstallTo>\n"
           "        </OSImage>\n"
           "      </ImageInstall>\n"
           "      <UserData>\n"
           "        <AcceptEula>true</AcceptEula>\n"
           "      </UserData>\n"
           "    </component>\n"
           "  </settings>\n";
    xml += "  <settings pass=\"specialize\">\n";
    xml += "    <component name=\"Microsoft-Windows-Shell-Setup\" " + c + ">\n";
    xml += "      <ComputerName>" + escaped(computerName(machineName)) + "</ComputerName>\n";
    xml += "      <TimeZone>" + escaped(timeZone) + "</TimeZone>\n";
    xml += "    </component>\n  </settings>\n";
    xml += "  <settings pass=\"oobeSystem\">\n";
    xml += "    <component name=\"Microsoft-Windows-International-Core\" " + c + ">\n" + locales + "    </component>\n";
    xml += "    <component name=\"Microsoft-Windows-Shell-Setup\" " + c + ">\n"
           "      <OOBE>\n"
           "        <HideEULAPage>true</HideEULAPage>\n"
           "        <HideOnlineAccountScreens>true</HideOnlineAccountScreens>\n"
           "        <HideWirelessSetupInOOBE>true</HideWirelessSetupInOOBE>\n"
           "        <ProtectYourPC>3</ProtectYourPC>\n"
           "      </OOBE>\n"
           "      <UserAccounts>\n"
           "        <LocalAccounts>\n"
           "          <LocalAccount wcm:action=\"add\">\n"
           "            <Name>" + user + "</Name>\n"
           "            <Group>Administrators</Group>\n"
           "            <Password><Value>" + encodedPassword(password, "Password") + "</Value><PlainText>false</PlainText></Password>\n"
           "          </LocalAccount>\n"
           "        </LocalAccounts>\n"
           "      </UserAccounts>\n"
           "      <AutoLogon>\n"
           "        <Enabled>true</Enabled>\n"
           "        <LogonCount>1</LogonCount>\n"
           "        <Username>" + user + "</Username>\n"
           "        <Password><Value>" + encodedPassword(password, "Password") + "</Value><PlainText>false</PlainText></Password>\n"
           "      </AutoLogon>\n"
           "    </component>\n"
           "  </settings>\n"
           "</unattend>\n";
    return xml;
}

std::string timeZoneID(std::string_view zone) {
    static const std::map<std::string_view, std::string_view> zones = {
        {"UTC", "UTC"}, {"Etc/UTC", "UTC"}, {"Etc/GMT", "UTC"}, {"GMT", "UTC"},
        {"Europe/London", "GMT Standard Time"}, {"Europe/Dublin", "GMT Standard Time"}, {"Europe/Lisbon", "GMT Standard Time"},
        {"Europe/Berlin", "W. Europe Standard Time"}, {"Europe/Amsterdam", "W. Europe Standard Time"},
        {"Europe/Rome", "W. Europe Standard Time"}, {"Europe/Vienna", "W. Europe Standard Time"},
        {"Europe/Zurich", "W. Europe Standard Time"}, {"Europe/Stockholm", "W. Europe Standard Time"},
        {"Europe/Paris", "Romance Standard Time"}, {"Europe/Madrid", "Romance Standard Time"},
        {"Europe/Brussels", "Romance Standard Time"}, {"Europe/Copenhagen", "Romance Standard Time"},
        {"Europe/Prague", "Central Europe Standard Time"}, {"Europe/Budapest", "Central Europe Standard Time"},
        {"Europe/Warsaw", "Central European Standard Time"}, {"Europe/Athens", "GTB Standard Time"},
        {"Europe/Helsinki", "FLE Standard Time"}, {"Europe/Kiev", "FLE Standard Time"}, {"Europe/Kyiv", "FLE Standard Time"},
        {"Europe/Istanbul", "Turkey Standard Time"}, {"Europe/Moscow", "Russian Standard Time"},
        {"America/New_York", "Eastern Standard Time"}, {"America/Toronto", "Eastern Standard Time"},
        {"America/Chicago", "Central Standard Time"}, {"America/Denver", "Mountain Standard Time"},
        {"America/Phoenix", "US Mountain Standard Time"}, {"America/Los_Angeles", "Pacific Standard Time"},
        {"America/Vancouver", "Pacific Standard Time"}, {"America/Anchorage", "Alaskan Standard Time"},
        {"Pacific/Honolulu", "Hawaiian Standard Time"}, {"America/Sao_Paulo", "E. South America Standard Time"},
        {"America/Mexico_City", "Central Standard Time (Mexico)"}, {"Asia/Tokyo", "Tokyo Standard Time"},
        {"Asia/Seoul", "Korea Standard Time"}, {"Asia/Shanghai", "China Standard Time"}, {"Asia/Hong_Kong", "China Standard Time"},
        {"Asia/Taipei", "Taipei Standard Time"}, {"Asia/Singapore", "Singapore Standard Time"},
        {"Asia/Kolkata", "India Standard Time"}, {"Asia/Dubai", "Arabian Standard Time"},
        {"Asia/Jerusalem", "Israel Standard Time"}, {"Australia/Sydney", "AUS Eastern Standard Time"},
        {"Australia/Melbourne", "AUS Eastern Standard Time"}, {"Australia/Brisbane", "E. Australia Standard Time"},
        {"Australia/Perth", "W. Australia Standard Time"}, {"Pacific/Auckland", "New Zealand Standard Time"},
        {"Africa/Johannesburg", "South Africa Standard Time"}, {"Africa/Cairo", "Egypt Standard Time"},
    };
    auto found = zones.find(zone);
    return std::string(found == zones.end() ? "UTC" : found->second);
}

std::string currentTimeZone() {
    std::error_code error;
    const fs::path target = fs::read_symlink("/etc/localtime", error);
    if (error) return "UTC";
    const std::string text = target.string();
    const size_t at = text.find("zoneinfo/");
    return at == std::string::npos ? "UTC" : text.substr(at + 9);
}

std::vector<fs::path> extraFolders() { return {}; }

void makeDisk(const fs::path& disk, const fs::path& answerFile, const std::vector<fs::path>& folders) {
    const std::string clause = "the answer file for Windows Setup couldn't be made";
    std::error_code error;
    const fs::path staging = answerFile.parent_path() / ("Brisel-windows-answers-" + UUID::random().string());
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{staging};
    try {
        fs::create_directory(staging);
        fs::copy_file(answerFile, staging / "autounattend.xml");
        for (const auto& folder : folders) fs::copy(folder, staging / folder.filename(), fs::copy_options::recursive);
        makeDiskImage(disk, staging, "WINANSWERS", clause);
    } catch (const BriselError&) {
        throw;
    } catch (const std::exception&) {
        throw BriselError(clause);
    }
}

void makeAnswersDisk(const fs::path& disk, const std::string& answers, const std::vector<fs::path>& folders,
                     const fs::path& scratch) {
    // The answers hold the account's password: only the user may read them, and they never stay.
    const fs::path file = scratch / ("Brisel-autounattend-" + UUID::random().string() + ".xml");
    struct Cleanup {
        fs::path file;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    } cleanup{file};
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + file.string());
    size_t done = 0;
    while (done < answers.size()) {
        ssize_t count = ::write(fd, answers.data() + done, answers.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            const int code = count == 0 ? EIO : errno;
            ::close(fd);
            throw std::system_error(code, std::generic_category(), "write");
        }
        done += static_cast<size_t>(count);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close");
    makeDisk(disk, file, folders);
}

}  // namespace brisel::WindowsAnswers

#pragma once
// The running program's bundle: a folder ending ".app" with "Contents/Info.plist", as the build lays
// the programs out ("Brisel.app/Contents/MacOS/Brisel", and a helper such as the machine program in
// "Brisel.app/Contents/Helpers/BriselMachine.app").
#include <filesystem>
#include <optional>
#include <string>

namespace brisel {

class Bundle {
public:
    // The bundle at `folder`; nullopt when it is no bundle or its Info.plist does not read.
    static std::optional<Bundle> at(const std::filesystem::path& folder);
    // The bundle of the running program (found from its executable), or of the given executable.
    static std::optional<Bundle> main();
    static std::optional<Bundle> containing(const std::filesystem::path& executable);

    const std::filesystem::path& folder() const { return m_folder; }
    // CFBundleIdentifier and CFBundleName, when the Info.plist has them as text.
    const std::optional<std::string>& identifier() const { return m_identifier; }
    const std::optional<std::string>& name() const { return m_name; }
    std::filesystem::path resourcesFolder() const { return m_folder / "Contents" / "Resources"; }
    // For a helper in "<app>/Contents/Helpers/": the app around it.
    std::optional<Bundle> enclosingApp() const;

private:
    std::filesystem::path m_folder;
    std::optional<std::string> m_identifier;
    std::optional<std::string> m_name;
};

// The main bundle's name, or "BriselMachine" when it has none (or there is no bundle).
std::string bundleName();

// The first of the main bundle's resources folder and, for a program inside another app's "Contents"
// folder, that app's resources, under which `name` exists.
std::optional<std::filesystem::path> appResource(const std::string& name);
std::optional<std::filesystem::path> appResource(const std::string& name, const std::optional<Bundle>& main);

}  // namespace brisel

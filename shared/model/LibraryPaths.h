#pragma once
// Where the library keeps its files: machine bundles in "Virtual Machines", base systems in "Base OS",
// the container engine's files in "Containers", and Library.json and Computers.json in the root.
#include <filesystem>

namespace defaults {
class Store;
}

namespace brisel {

struct LibraryPaths {
    std::filesystem::path root;

    // The folder named by the main app's "BriselLibraryRoot" setting when it is a non-empty text, else
    // the default root. Touches no file.
    static LibraryPaths fromDefaults();
    static LibraryPaths fromDefaults(const defaults::Store& store);
    // "<home>/.local/share/Brisel", the home folder from the password database so that every process of
    // the user agrees, whatever its environment.
    static std::filesystem::path defaultRoot();

    std::filesystem::path virtualMachines() const { return root / "Virtual Machines"; }
    std::filesystem::path baseOS() const { return root / "Base OS"; }
    std::filesystem::path containers() const { return root / "Containers"; }
    std::filesystem::path libraryFile() const { return root / "Library.json"; }
    std::filesystem::path computersFile() const { return root / "Computers.json"; }

    // Creates "Virtual Machines" and "Base OS" with any missing parents; existing folders are no error.
    // Throws std::filesystem::filesystem_error.
    void createFolders() const;

    bool operator==(const LibraryPaths&) const = default;
};

}  // namespace brisel

#pragma once
// The app makes itself known to the desktop at every launch, as the Mac registers an app when it
// starts: a desktop entry that opens machine bundles and transfer files and offers "Show Main
// Window", and the two file types. Files are written only when their bytes differ.
#include <filesystem>

namespace brisel {

struct AppRegistrationPlaces {
    std::filesystem::path applications;  // "<data home>/applications"
    std::filesystem::path mimePackages;  // "<data home>/mime/packages"
    static AppRegistrationPlaces current();
};

// Returns whether anything was written. Errors are left to the next launch (the app works without).
bool registerApp(const std::filesystem::path& executable,
                 const AppRegistrationPlaces& places = AppRegistrationPlaces::current());

}  // namespace brisel

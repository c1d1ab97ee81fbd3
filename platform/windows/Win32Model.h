#pragma once
// The user-mode half of the Windows model: what the sign-in provider calls (see Win32.h), run on
// this host. The guest's console port is a Unix socket; "C:\Windows" is a folder of the test's;
// waits run on the injectable clock; the heap keeps every block and looks for a planted secret in
// each one freed; windows get their posted messages when their thread pumps them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace windowsmodel {

class Win32Model {
public:
    // Puts the model back to its starting state (settings, windows, heap records).
    static void reset();

    static void setConsolePort(std::string unixSocketPath);
    static void setWindowsFolder(std::string hostFolder);
    static void setComputerName(std::u16string name);
    static void setInstalledFonts(std::vector<std::u16string> faces);

    // A secret that must not survive in freed memory: its UTF-8 and UTF-16 forms are looked for in
    // every block given back to the heap or to COM; finding one is a kernel fault.
    static void plantSecret(const std::string& utf8);
    // Blocks of the heap and of COM memory not given back.
    static size_t liveBlocks();
    // Whether any live block holds the planted secret right now.
    static bool secretInLiveBlocks();

    // Runs the window procedures of messages posted to the calling thread's windows until `ready`
    // says so or `within` has passed on the injectable clock; returns `ready()`.
    static bool pumpMessages(std::chrono::milliseconds within, const std::function<bool()>& ready);

    // The last text drawn, and with which face.
    struct Drawing {
        std::u16string text;
        std::u16string face;
        uint32_t color = 0;
        int backgroundMode = 0;
    };
    static Drawing lastDrawing();
    // A bitmap's pixels (4 bytes each, as its DIB section holds them) and its width.
    static std::vector<uint8_t> bitmapPixels(void* bitmap, int* width = nullptr);

    // The form the model's credential protection gives a text (what the authority would unwrap).
    static std::u16string protectedForm(const std::u16string& text);
    static bool unprotect(const std::u16string& text, std::u16string& plain);
};

}  // namespace windowsmodel

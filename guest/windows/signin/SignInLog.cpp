#include "guest/windows/signin/SignInLog.h"

#include "guest/windows/signin/LineFormat.h"

namespace signin {

void writeLog(const char* format, ...) {
    WCHAR path[260];
    const UINT folder = GetWindowsDirectoryW(path, 229);
    if (folder == 0 || folder > 228) return;
    const WCHAR name[] = u"\\Temp\\Brisel Sign-In.log";
    size_t at = folder;
    for (size_t i = 0; name[i]; ++i) path[at++] = name[i];
    path[at] = 0;

    char line[1024];
    SYSTEMTIME time;
    GetLocalTime(&time);
    size_t length = formatLine(line, 1022, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%lu] ", int(time.wYear),
                               int(time.wMonth), int(time.wDay), int(time.wHour), int(time.wMinute),
                               int(time.wSecond), int(time.wMilliseconds), GetCurrentProcessId());
    va_list arguments;
    va_start(arguments, format);
    length += formatLineV(line + length, 1022 - length, format, arguments);
    va_end(arguments);
    line[length++] = '\r';
    line[length++] = '\n';

    // The Temp folder is writable by every user: the name is opened itself, not what a link there
    // points to, and a file with a second name elsewhere is not written either.
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || information.nNumberOfLinks != 1) {
        CloseHandle(file);
        return;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && size.QuadPart > 262144) {
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
    }
    DWORD written = 0;
    WriteFile(file, line, DWORD(length), &written, nullptr);
    CloseHandle(file);
}

}  // namespace signin

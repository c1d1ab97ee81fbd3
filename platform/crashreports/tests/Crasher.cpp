// A program that installs the crash handlers and then crashes in the way its argument names.
#include "platform/crashreports/CrashReports.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

extern "C" {
__attribute__((noinline)) void crashByNull(volatile int* pointer) { *pointer = 1; }
__attribute__((noinline)) void crashByAbort() { std::abort(); }
__attribute__((noinline)) void crashByTerminate() { throw std::runtime_error("nobody catches this"); }
__attribute__((noinline)) int crashByOverflow(int depth) {
    volatile char frame[512];
    frame[0] = char(depth);
    return crashByOverflow(depth + 1) + frame[0];
}
}

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    crashreports::install(argv[1]);
    if (!std::strcmp(argv[2], "null")) crashByNull(nullptr);
    if (!std::strcmp(argv[2], "abort")) crashByAbort();
    if (!std::strcmp(argv[2], "terminate")) crashByTerminate();
    if (!std::strcmp(argv[2], "overflow")) return crashByOverflow(0);
    return 0;
}

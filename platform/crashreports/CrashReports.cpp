#include "platform/crashreports/CrashReports.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace crashreports {

namespace {

char g_folder[4096];
std::atomic<bool> g_installed{false};
std::atomic<bool> g_reporting{false};
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// A fixed buffer that formats text and numbers without allocating.
class Writer {
public:
    explicit Writer(int fd) : m_fd(fd) {}
    ~Writer() { flush(); }
    Writer& text(const char* s) {
        while (*s) put(*s++);
        return *this;
    }
    Writer& decimal(long long value) {
        char digits[24];
        int n = 0;
        bool negative = value < 0;
        unsigned long long v = negative ? 0ull - (unsigned long long)value : (unsigned long long)value;
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v);
        if (negative) put('-');
        while (n) put(digits[--n]);
        return *this;
    }
    Writer& hex(unsigned long long value) {
        static const char* d = "0123456789abcdef";
        text("0x");
        char digits[16];
        int n = 0;
        do {
            digits[n++] = d[value & 15];
            value >>= 4;
        } while (value);
        while (n) put(digits[--n]);
        return *this;
    }
    void put(char c) {
        if (m_used == sizeof m_buffer) flush();
        m_buffer[m_used++] = c;
    }
    void flush() {
        size_t done = 0;
        while (done < m_used) {
            ssize_t n = ::write(m_fd, m_buffer + done, m_used - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        m_used = 0;
    }

private:
    int m_fd;
    char m_buffer[1024];
    size_t m_used = 0;
};

const char* signalName(int number) {
    switch (number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    }
    return "signal";
}

// "YYYY-MM-DD-HHMMSS" in UTC from seconds since 1970, by arithmetic alone.
void appendStamp(char* out, long long seconds) {
    long long days = seconds / 86400, rest = seconds % 86400;
    // Civil date from day count (Howard Hinnant's algorithm).
    long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    long long parts[] = {y, m, d, rest / 3600, rest / 60 % 60, rest % 60};
    int widths[] = {4, 2, 2, 2, 2, 2};
    const char* separators[] = {"-", "-", "-", "", "", ""};
    char* p = out + std::strlen(out);
    for (int i = 0; i < 6; ++i) {
        long long v = parts[i];
        for (int w = widths[i] - 1; w >= 0; --w) {
            p[w] = char('0' + v % 10);
            v /= 10;
        }
        p += widths[i];
        for (const char* s = separators[i]; *s; ++s) *p++ = *s;
    }
    *p = 0;
}

void appendDecimal(char* out, long long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    char* p = out + std::strlen(out);
    while (n) *p++ = digits[--n];
    *p = 0;
}

void writeReport(int number, siginfo_t* info, ucontext_t* context) {
    char path[4352];
    path[0] = 0;
    std::strncat(path, g_folder, sizeof path - 64);
    std::strcat(path, "/Brisel-");
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    appendStamp(path, now.tv_sec);
    std::strcat(path, "-");
    appendDecimal(path, ::getpid());
    std::strcat(path, ".ips");
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    {
        Writer out(fd);
        out.text("Brisel crash report\nprocess: ").decimal(::getpid()).text("\nsignal: ").text(signalName(number))
            .text(" (").decimal(number).text(")\ncode: ").decimal(info ? info->si_code : 0).text("\naddress: ")
            .hex(info ? (unsigned long long)info->si_addr : 0).text("\n");
#if defined(__x86_64__)
        if (context) {
            const greg_t* r = context->uc_mcontext.gregs;
            struct {
                const char* name;
                int index;
            } registers[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
                             {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
                             {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
                             {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}};
            out.text("registers:\n");
            for (const auto& reg : registers) out.text("  ").text(reg.name).text(" ").hex((unsigned long long)r[reg.index]).text("\n");
        }
#endif
        out.text("frames:\n");
        unw_context_t unwindContext;
        unw_cursor_t cursor;
        bool started = false;
        if (context) {
            // Start at the interrupted instruction, with the registers the kernel saved.
            std::memcpy(&unwindContext, context, sizeof(ucontext_t) < sizeof unwindContext ? sizeof(ucontext_t) : sizeof unwindContext);
            started = unw_init_local2(&cursor, &unwindContext, UNW_INIT_SIGNAL_FRAME) == 0;
        }
        if (!started && unw_getcontext(&unwindContext) == 0) started = unw_init_local(&cursor, &unwindContext) == 0;
        for (int depth = 0; started && depth < 256; ++depth) {
            unw_word_t pc = 0;
            if (unw_get_reg(&cursor, UNW_REG_IP, &pc) != 0 || pc == 0) break;
            out.text("  ").decimal(depth).text(" ").hex(pc).text("\n");
            if (unw_step(&cursor) <= 0) break;
        }
        out.text("maps:\n");
        out.flush();
        int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (maps >= 0) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(maps, buffer, sizeof buffer)) > 0) {
                ssize_t done = 0;
                while (done < n) {
                    ssize_t w = ::write(fd, buffer + done, size_t(n - done));
                    if (w <= 0) break;
                    done += w;
                }
            }
            ::close(maps);
        }
    }
    ::fsync(fd);
    ::close(fd);
}

void handleSignal(int number, siginfo_t* info, void* context) {
    // One report per process, even when the report itself faults.
    if (!g_reporting.exchange(true)) writeReport(number, info, static_cast<ucontext_t*>(context));
    // The handler was reset on entry: the signal now ends the process as it would have.
    ::signal(number, SIG_DFL);
    ::raise(number);
}

[[noreturn]] void handleTerminate() { std::abort(); }

}  // namespace

void prepareThread() {
    static thread_local std::vector<char> stack(1 << 16);
    stack_t alternate {};
    alternate.ss_sp = stack.data();
    alternate.ss_size = stack.size();
    ::sigaltstack(&alternate, nullptr);
}

void install(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    std::strncpy(g_folder, folder.c_str(), sizeof g_folder - 1);
    prepareThread();
    if (g_installed.exchange(true)) return;
    // Bring libunwind's lazily loaded parts in now, not for the first time inside a handler.
    unw_context_t warm;
    unw_cursor_t cursor;
    if (unw_getcontext(&warm) == 0 && unw_init_local(&cursor, &warm) == 0) unw_step(&cursor);
    for (int number : fatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = handleSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        ::sigaction(number, &action, nullptr);
    }
    std::set_terminate(handleTerminate);
}

std::string symbolicate(const std::string& report) {
    // The modules as they were mapped in the crashed process, from the report's own maps section.
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, nullptr};
    Dwfl* dwfl = dwfl_begin(&callbacks);
    std::istringstream in(report);
    std::string line, maps;
    std::vector<std::string> lines;
    bool inMaps = false;
    while (std::getline(in, line)) {
        lines.push_back(line);
        if (line == "maps:") inMaps = true;
        else if (inMaps) maps += line + "\n";
    }
    if (dwfl) {
        FILE* file = ::fmemopen(maps.data(), maps.size(), "r");
        if (file) {
            dwfl_report_begin(dwfl);
            dwfl_linux_proc_maps_report(dwfl, file);  // takes ownership of the stream and closes it
            dwfl_report_end(dwfl, nullptr, nullptr);
        }
    }
    std::string out;
    bool inFrames = false;
    for (const std::string& text : lines) {
        if (text == "frames:") inFrames = true;
        else if (text == "maps:") inFrames = false;
        else if (inFrames && dwfl) {
            size_t at = text.find("0x");
            if (at != std::string::npos) {
                Dwarf_Addr pc = std::strtoull(text.c_str() + at, nullptr, 16);
                // Return addresses point after the call; look up the call itself above the first frame.
                bool first = text.rfind("  0 ", 0) == 0;
                Dwarf_Addr lookup = first ? pc : pc - 1;
                if (Dwfl_Module* module = dwfl_addrmodule(dwfl, lookup)) {
                    const char* name = dwfl_module_addrname(module, lookup);
                    const char* moduleName = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
                    std::string extra = std::string(" ") + (name ? name : "?") + " (" + (moduleName ? moduleName : "?");
                    if (Dwfl_Line* source = dwfl_module_getsrc(module, lookup)) {
                        int lineNumber = 0;
                        if (const char* file = dwfl_lineinfo(source, nullptr, &lineNumber, nullptr, nullptr, nullptr))
                            extra += ", " + std::string(file) + ":" + std::to_string(lineNumber);
                    }
                    out += text + extra + ")\n";
                    continue;
                }
            }
        }
        out += text + "\n";
    }
    if (dwfl) dwfl_end(dwfl);
    return out;
}

std::string crashingFunction(const std::string& report) {
    std::istringstream in(report);
    std::string line;
    bool inFrames = false;
    while (std::getline(in, line)) {
        if (line == "frames:") {
            inFrames = true;
            continue;
        }
        if (line == "maps:") break;
        if (!inFrames) continue;
        size_t at = line.find("0x");
        if (at == std::string::npos) continue;
        size_t nameStart = line.find(' ', at);
        if (nameStart == std::string::npos) continue;
        size_t nameEnd = line.find(" (", nameStart + 1);
        std::string name = line.substr(nameStart + 1, nameEnd == std::string::npos ? std::string::npos : nameEnd - nameStart - 1);
        std::string module = nameEnd == std::string::npos ? "" : line.substr(nameEnd + 2);
        // The C library, the C++ runtime and our own handlers are how the crash ended, not where.
        if (name == "?" || name.empty()) continue;
        if (module.find("libc.so") != std::string::npos || module.find("libstdc++") != std::string::npos ||
            module.find("libgcc_s") != std::string::npos || module.find("libunwind") != std::string::npos)
            continue;
        if (name.find("crashreports") != std::string::npos || name.find("handleSignal") != std::string::npos ||
            name.find("handleTerminate") != std::string::npos)
            continue;
        return name;
    }
    return {};
}

}  // namespace crashreports

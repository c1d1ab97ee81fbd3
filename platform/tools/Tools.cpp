#include "platform/tools/Tools.h"

#include "platform/dispatch/Queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tools {

namespace fs = std::filesystem;

Failure::Failure(std::string tool, dispatch::ExitStatus status, std::string output)
    : std::runtime_error(tool + " failed (" + status.description() + ")" + (output.empty() ? "" : ": " + output)),
      m_tool(std::move(tool)),
      m_status(status),
      m_output(std::move(output)) {}

Failure::~Failure() = default;

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    return text;
}

std::vector<std::string> toolEnvironment() {
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "MTOOLS_SKIP_CHECK=1",
            "MTOOLS_NO_VFAT=0"};
}

void check(const std::string& tool, const Outcome& outcome) {
    if (!outcome.status.succeeded()) throw Failure(tool, outcome.status, outcome.errors);
}

}  // namespace

Outcome run(const std::string& executable, const std::vector<std::string>& arguments, const std::string& input) {
    Pipe in, out, err;
    dispatch::ChildProcess::Options options;
    options.executable = executable;
    options.arguments = arguments;
    options.environment = toolEnvironment();
    options.standardInput = dispatch::ChildProcess::Stream::to(in.read);
    options.standardOutput = dispatch::ChildProcess::Stream::to(out.write);
    options.standardError = dispatch::ChildProcess::Stream::to(err.write);
    dispatch::ChildProcess child = dispatch::ChildProcess::start(options);
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
    std::thread writer([&] {
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(in.write, input.data() + done, input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        in.closeWrite();
    });
    std::string errors;
    std::thread errorReader([&] { errors = drain(err.read); });
    std::string output = drain(out.read);
    errorReader.join();
    writer.join();

    std::mutex mutex;
    std::condition_variable finished;
    std::optional<dispatch::ExitStatus> status;
    dispatch::Queue queue("tools.wait");
    child.whenExited(queue, [&](dispatch::ExitStatus exit) {
        std::lock_guard lock(mutex);
        status = exit;
        finished.notify_all();
    });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return status.has_value(); });
    return {*status, std::move(output), std::move(errors)};
}

std::optional<std::string> runTool(const std::string& path, const std::vector<std::string>& arguments) {
    try {
        return replacingInvalidUTF8(run(path, arguments).output);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::string replacingInvalidUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
        const unsigned char lead = byte(i);
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
        }
        bool valid = length > 0 && i + length <= bytes.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = byte(i + k);
            valid = k == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
        }
        if (valid) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            text += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return text;
}

void makeFATImage(const fs::path& image, const fs::path& folder, const std::string& volumeName, uint64_t sizeMiB) {
    if (sizeMiB < 2) throw std::invalid_argument("A FAT image needs at least 2 MiB.");
    std::error_code error;
    fs::remove(image, error);
    auto removeImage = [&] {
        std::error_code ignored;
        fs::remove(image, ignored);
    };
    try {
        {
            int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + image.string());
            int result = ::ftruncate(fd, off_t(sizeMiB << 20));
            int code = errno;
            ::close(fd);
            if (result != 0) throw std::system_error(code, std::generic_category(), "size " + image.string());
        }
        // One primary partition from 1 MiB to the end, FAT32 with LBA (type 0c), marked bootable.
        check("sfdisk", run("sfdisk", {"--quiet", "--no-reread", "--no-tell-kernel", image.string()},
                            "label: dos\nstart=2048, type=c, bootable\n"));

        std::string label;
        for (char c : volumeName) {
            if (label.size() == 11) break;
            label.push_back(char(std::toupper(static_cast<unsigned char>(c))));
        }
        const std::string target = image.string() + "@@" + std::to_string(fatImagePartitionOffset);
        const uint64_t sectors = ((sizeMiB << 20) - fatImagePartitionOffset) / 512;
        std::vector<std::string> format = {"-i", target, "-T", std::to_string(sectors), "-h", "64", "-s", "32",
                                           "-H", "2048"};
        if (!label.empty()) {
            format.push_back("-v");
            format.push_back(label);
        }
        format.push_back("::");
        check("mformat", run("mformat", format));

        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().string());
        std::sort(entries.begin(), entries.end());
        if (!entries.empty()) {
            std::vector<std::string> copy = {"-i", target, "-s", "-p", "-Q", "-D", "o"};
            copy.insert(copy.end(), entries.begin(), entries.end());
            copy.push_back("::/");
            check("mcopy", run("mcopy", copy));
        }
    } catch (...) {
        removeImage();
        throw;
    }
}

}  // namespace tools

#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace dispatch {

// A thread with a chosen name and stack size (the engine runs each vCPU on an 8 MiB stack).
// It starts with its creator's signal mask. Destroying a joinable thread joins it.
class Thread {
public:
    struct Options {
        std::string name;
        size_t stackSize = 0;  // 0: the system's default
    };

    Thread(Options options, std::function<void()> body);
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    ~Thread();

    void join();
    bool joinable() const;

    // The form of `label` the system can show as a thread name: at most 15 bytes, cut at a
    // character boundary. The label itself stays whole wherever else it is used.
    static std::string shortName(std::string_view label);
    static void setCurrentName(std::string_view label);
    static std::string currentName();

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};

}  // namespace dispatch

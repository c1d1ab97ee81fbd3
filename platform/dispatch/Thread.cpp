#include "platform/dispatch/Thread.h"

#include <cstring>
#include <system_error>

#include <pthread.h>

namespace dispatch {

struct Thread::Handle {
    pthread_t thread{};
    bool joinable = false;
};

namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

void* begin(void* argument) {
    std::unique_ptr<Start> start(static_cast<Start*>(argument));
    Thread::setCurrentName(start->name);
    start->body();
    return nullptr;
}

}  // namespace

Thread::Thread(Options options, std::function<void()> body) : m_handle(std::make_unique<Handle>()) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (options.stackSize > 0) {
        int failed = pthread_attr_setstacksize(&attributes, options.stackSize);
        if (failed) {
            pthread_attr_destroy(&attributes);
            throw std::system_error(failed, std::generic_category(),
                                    "set a stack of " + std::to_string(options.stackSize) + " bytes for thread " +
                                        options.name);
        }
    }
    auto* start = new Start{std::move(options.name), std::move(body)};
    int failed = pthread_create(&m_handle->thread, &attributes, begin, start);
    pthread_attr_destroy(&attributes);
    if (failed) {
        std::string name = start->name;
        delete start;
        throw std::system_error(failed, std::generic_category(), "start thread " + name);
    }
    m_handle->joinable = true;
}

Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable()) join();
        m_handle = std::move(other.m_handle);
    }
    return *this;
}

Thread::~Thread() {
    if (joinable()) join();
}

void Thread::join() {
    if (!joinable()) return;
    if (pthread_equal(m_handle->thread, pthread_self())) {
        throw std::logic_error("a thread cannot join itself");
    }
    pthread_join(m_handle->thread, nullptr);
    m_handle->joinable = false;
}

bool Thread::joinable() const { return m_handle && m_handle->joinable; }

std::string Thread::shortName(std::string_view label) {
    constexpr size_t limit = 15;  // the kernel keeps 16 bytes with the terminating zero
    if (label.size() <= limit) return std::string(label);
    size_t cut = limit;
    // Do not split a UTF-8 sequence: back up to the byte that starts a character.
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
    return std::string(label.substr(0, cut));
}

void Thread::setCurrentName(std::string_view label) {
    pthread_setname_np(pthread_self(), shortName(label).c_str());
}

std::string Thread::currentName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace dispatch

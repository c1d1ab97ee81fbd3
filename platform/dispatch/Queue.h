#pragma once
#include "platform/dispatch/Clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace dispatch {

class Group;
class WorkItem;

// Quality of service of the global queues, lowest first. `standard` is the default class.
enum class QoS { background, utility, standard, userInitiated, userInteractive };

// A queue of work: a labelled serial queue (work runs one block at a time, in order), a global
// concurrent queue, or the main queue. Queues are handles: copies refer to the same queue.
class Queue {
public:
    struct Impl;

    // A new serial queue.
    explicit Queue(std::string label, QoS qos = QoS::standard);

    const std::string& label() const;
    bool isSerial() const;

    void async(std::function<void()> work) const;
    void async(const Group& group, std::function<void()> work) const;
    void async(const WorkItem& item) const;

    // Runs `work` on the queue and waits for it; an exception it throws reaches the caller.
    // Calling it from work that already runs on this serial queue would deadlock: it throws
    // std::logic_error instead.
    void sync(const std::function<void()>& work) const;
    template <class F>
        requires(!std::is_void_v<std::invoke_result_t<F&>>)
    auto sync(F&& work) const -> std::invoke_result_t<F&> {
        std::optional<std::invoke_result_t<F&>> result;
        sync(std::function<void()>([&] { result.emplace(work()); }));
        return std::move(*result);
    }

    void asyncAfter(Time deadline, std::function<void()> work) const;
    void asyncAfter(Duration delay, std::function<void()> work) const;
    void asyncAfter(Time deadline, const WorkItem& item) const;
    void asyncAfter(Duration delay, const WorkItem& item) const;

    // True while the calling thread runs work of this queue.
    bool isCurrent() const;

    friend bool operator==(const Queue& a, const Queue& b) { return a.m_impl == b.m_impl; }

    const std::shared_ptr<Impl>& impl() const { return m_impl; }
    explicit Queue(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

private:
    std::shared_ptr<Impl> m_impl;
};

// The queue of the process's main thread (see MainLoop.h for who runs it).
Queue main();
// The global concurrent queue of a quality of service.
Queue global(QoS qos = QoS::standard);

}  // namespace dispatch

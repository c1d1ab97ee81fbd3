#pragma once
// Copies bytes both ways between two connected stream sockets on a thread of its own until both
// directions have ended (an end of one direction is passed on as a half close) or it is cancelled.
// It owns both descriptors and closes them when it ends.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace brisel {

class ByteSplice {
public:
    // `onEnd` runs on the splice's thread once, after both descriptors are closed.
    static std::shared_ptr<ByteSplice> start(int first, int second, std::function<void()> onEnd = nullptr);
    ~ByteSplice();
    ByteSplice(const ByteSplice&) = delete;
    ByteSplice& operator=(const ByteSplice&) = delete;

    // Ends the copy (the descriptors are closed by the splice's thread); does not wait.
    void cancel();
    bool isFinished() const { return m_finished; }

private:
    ByteSplice(int first, int second);
    void run(std::function<void()> onEnd);

    int m_first, m_second;
    int m_wake;
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

}  // namespace brisel

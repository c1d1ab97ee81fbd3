#include "machine/devices/ByteSplice.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace brisel {

namespace {

// One direction: bytes read from `from` wait in `buffer` until `to` takes them.
struct Direction {
    int from, to;
    std::vector<char> buffer = std::vector<char>(65536);
    size_t start = 0, end = 0;
    bool readEnded = false, done = false;
};

}  // namespace

std::shared_ptr<ByteSplice> ByteSplice::start(int first, int second, std::function<void()> onEnd) {
    std::shared_ptr<ByteSplice> splice(new ByteSplice(first, second));
    splice->m_thread = std::thread([raw = splice.get(), onEnd = std::move(onEnd)] { raw->run(onEnd); });
    return splice;
}

ByteSplice::ByteSplice(int first, int second)
    : m_first(first), m_second(second), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ByteSplice::~ByteSplice() {
    cancel();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
        else m_thread.join();
    }
    if (m_wake >= 0) ::close(m_wake);
}

void ByteSplice::cancel() {
    uint64_t one = 1;
    if (m_wake >= 0) [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
}

void ByteSplice::run(std::function<void()> onEnd) {
    Direction directions[2] = {{m_first, m_second}, {m_second, m_first}};
    bool cancelled = false;
    while (!cancelled && !(directions[0].done && directions[1].done)) {
        pollfd fds[5];
        int count = 0;
        int index[4] = {-1, -1, -1, -1};
        fds[count++] = {m_wake, POLLIN, 0};
        for (int d = 0; d < 2; ++d) {
            Direction& direction = directions[d];
            if (direction.done) continue;
            if (direction.start == direction.end && !direction.readEnded) {
                index[d * 2] = count;
                fds[count++] = {direction.from, POLLIN, 0};
            } else if (direction.start < direction.end) {
                index[d * 2 + 1] = count;
                fds[count++] = {direction.to, POLLOUT, 0};
            }
        }
        if (::poll(fds, nfds_t(count), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        for (int d = 0; d < 2; ++d) {
            Direction& direction = directions[d];
            if (index[d * 2] >= 0 && fds[index[d * 2]].revents) {
                ssize_t n = ::recv(direction.from, direction.buffer.data(), direction.buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    direction.start = 0;
                    direction.end = size_t(n);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    direction.readEnded = true;
                }
            }
            if (index[d * 2 + 1] >= 0 && fds[index[d * 2 + 1]].revents) {
                ssize_t n = ::send(direction.to, direction.buffer.data() + direction.start, direction.end - direction.start,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    direction.start += size_t(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // The receiver is gone: neither direction can go on usefully.
                    cancelled = true;
                }
            }
            if (direction.readEnded && direction.start == direction.end && !direction.done) {
                direction.done = true;
                ::shutdown(direction.to, SHUT_WR);
            }
        }
    }
    ::close(m_first);
    ::close(m_second);
    m_finished = true;
    if (onEnd) onEnd();
}

}  // namespace brisel

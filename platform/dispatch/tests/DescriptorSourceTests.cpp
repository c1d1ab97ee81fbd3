#include "platform/dispatch/ProcessSource.h"
#include "platform/dispatch/ReadSource.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/dispatch/WriteSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

struct Pipe {
    int read = -1, write = -1;
    explicit Pipe(int flags = O_CLOEXEC | O_NONBLOCK) {
        int ends[2];
        EXPECT_EQ(pipe2(ends, flags), 0);
        read = ends[0];
        write = ends[1];
    }
    ~Pipe() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
};

constexpr auto patience = 10s;

}  // namespace

TEST(ReadSource, DeliversWhatArrivesAndTheEnd) {
    Pipe pipe;
    dispatch::Queue queue("test read");
    dispatch::ReadSource source(pipe.read, queue);
    std::string received;
    std::vector<uint64_t> waiting;
    bool ended = false;
    dispatch::Semaphore progress;
    source.setEventHandler([&] {
        waiting.push_back(source.data());
        char buffer[64];
        ssize_t got = read(pipe.read, buffer, sizeof buffer);
        if (got > 0) received.append(buffer, size_t(got));
        if (got == 0) {
            ended = true;
            source.cancel();
        }
        progress.signal();
    });
    dispatch::Semaphore cancelled;
    source.setCancelHandler([&] { cancelled.signal(); });
    source.resume();
    ASSERT_EQ(write(pipe.write, "hello", 5), 5);
    ASSERT_EQ(progress.wait(patience), dispatch::WaitResult::success);
    queue.sync([&] { EXPECT_EQ(received, "hello"); });
    ASSERT_EQ(write(pipe.write, " world", 6), 6);
    close(pipe.write);
    pipe.write = -1;
    ASSERT_EQ(cancelled.wait(patience), dispatch::WaitResult::success);
    queue.sync([&] {
        EXPECT_EQ(received, "hello world");
        EXPECT_TRUE(ended);
        EXPECT_EQ(waiting.front(), 5u);
        EXPECT_EQ(waiting.back(), 0u);  // at the end nothing waits
    });
}

TEST(ReadSource, KeepsCallingWhileDataWaits) {
    Pipe pipe;
    dispatch::ReadSource source(pipe.read, dispatch::global());
    std::atomic<int> calls{0};
    dispatch::Semaphore thrice;
    source.setEventHandler([&] {
        // Reads one byte at a time: the source must come back for the rest.
        char byte;
        if (read(pipe.read, &byte, 1) == 1 && ++calls <= 3) thrice.signal();
    });
    source.resume();
    ASSERT_EQ(write(pipe.write, "abc", 3), 3);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(thrice.wait(patience), dispatch::WaitResult::success);
}

size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A read and a write source on one socket, each with a duplicate of its own or both on the
// caller's descriptor (which then costs nothing more); each fires for its own events, in turn and
// again, without taking the other's.
TEST(ReadSource, ReadAndWriteSourcesShareOneSocket) {
    for (auto use : {dispatch::DescriptorUse::duplicate, dispatch::DescriptorUse::borrow}) {
        SCOPED_TRACE(use == dispatch::DescriptorUse::borrow ? "borrowed" : "duplicated");
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        dispatch::Queue queue("test socket");
        {
            // The event loop opens descriptors of its own when the first source starts.
            Pipe warmUp;
            dispatch::ReadSource(warmUp.read, queue).resume();
        }
        queue.sync([] {});  // a cancelled source lets its duplicate go on its queue
        size_t before = openDescriptors();
        {
            dispatch::ReadSource reader(pair[0], queue, use);
            dispatch::WriteSource writer(pair[0], queue, use);
            EXPECT_EQ(openDescriptors(), before + (use == dispatch::DescriptorUse::borrow ? 0 : 2));
            dispatch::Semaphore readable, writable;
            reader.setEventHandler([&] {
                char buffer[16];
                while (read(pair[0], buffer, sizeof buffer) > 0) {}
                readable.signal();
            });
            writer.setEventHandler([&] {
                writer.suspend();  // write sources fire while there is room; one call is enough here
                writable.signal();
            });
            reader.resume();
            writer.resume();
            EXPECT_EQ(writable.wait(patience), dispatch::WaitResult::success);
            ASSERT_EQ(write(pair[1], "x", 1), 1);
            EXPECT_EQ(readable.wait(patience), dispatch::WaitResult::success);
            writer.resume();
            EXPECT_EQ(writable.wait(patience), dispatch::WaitResult::success) << "the write source fires again";
            ASSERT_EQ(write(pair[1], "y", 1), 1);
            EXPECT_EQ(readable.wait(patience), dispatch::WaitResult::success) << "and so does the read source";
        }
        queue.sync([] {});
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_NE(fcntl(pair[0], F_GETFD), -1) << "a borrowed descriptor stays the caller's";
        close(pair[0]);
        close(pair[1]);
    }
}

TEST(ReadSource, RegularFilesAreAlwaysReadable) {
    char path[] = "/tmp/dispatch-read-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    ASSERT_EQ(write(file, "12345", 5), 5);
    lseek(file, 0, SEEK_SET);
    dispatch::ReadSource source(file, dispatch::global());
    dispatch::Semaphore called;
    std::atomic<uint64_t> waiting{0};
    source.setEventHandler([&] {
        waiting = source.data();
        source.cancel();
        called.signal();
    });
    source.resume();
    ASSERT_EQ(called.wait(patience), dispatch::WaitResult::success);
    EXPECT_EQ(waiting.load(), 5u);
    close(file);
}

TEST(ReadSource, RefusesAClosedDescriptor) {
    EXPECT_THROW(dispatch::ReadSource(12345, dispatch::global()), std::system_error);
}

TEST(ProcessSource, FiresWhenTheProcessExits) {
    pid_t pid;
    char sh[] = "/bin/sh", flag[] = "-c", script[] = "read line; exit 3";
    char* argv[] = {sh, flag, script, nullptr};
    Pipe input(O_CLOEXEC);  // the shell blocks reading it
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.read, 0);
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    dispatch::ProcessSource source(pid, dispatch::global());
    dispatch::Semaphore exited;
    std::atomic<int> calls{0};
    source.setEventHandler([&] {
        ++calls;
        exited.signal();
    });
    source.resume();
    EXPECT_EQ(exited.wait(dispatch::now() + 100ms), dispatch::WaitResult::timedOut);  // still reading
    ASSERT_EQ(write(input.write, "go\n", 3), 3);
    ASSERT_EQ(exited.wait(patience), dispatch::WaitResult::success);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);  // the source does not reap
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_THROW(dispatch::ProcessSource(pid, dispatch::global()), std::system_error);  // gone now
}

TEST(SignalSource, EverySourceOfASignalSeesEachDelivery) {
    dispatch::blockSignalsForSources({SIGUSR1});
    dispatch::SignalSource first(SIGUSR1, dispatch::global());
    dispatch::SignalSource second(SIGUSR1, dispatch::Queue("test signals"));
    dispatch::Semaphore seenByFirst, seenBySecond;
    first.setEventHandler([&] { seenByFirst.signal(); });
    second.setEventHandler([&] { seenBySecond.signal(); });
    first.resume();
    second.resume();
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    EXPECT_EQ(seenByFirst.wait(patience), dispatch::WaitResult::success);
    EXPECT_EQ(seenBySecond.wait(patience), dispatch::WaitResult::success);

    // A cancelled source hears no more; the other still does.
    first.cancel();
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    EXPECT_EQ(seenBySecond.wait(patience), dispatch::WaitResult::success);
    EXPECT_EQ(seenByFirst.wait(dispatch::now() + 100ms), dispatch::WaitResult::timedOut);
}

TEST(SignalSource, WorksWhenTheSignalIsAlsoIgnored) {
    // The usual setup: ignore the signal, then watch it with a source.
    dispatch::blockSignalsForSources({SIGUSR2});
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGUSR2, &ignore, &previous);
    dispatch::SignalSource source(SIGUSR2, dispatch::global());
    dispatch::Semaphore seen;
    std::atomic<uint64_t> count{0};
    source.setEventHandler([&] {
        count += source.data();
        seen.signal();
    });
    source.resume();
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
    EXPECT_EQ(seen.wait(patience), dispatch::WaitResult::success);
    EXPECT_GE(count.load(), 1u);
    source.cancel();
    sigaction(SIGUSR2, &previous, nullptr);
}

TEST(SignalSource, WarnsWhenTheSignalWasNotBlockedFirstAndStillWorks) {
    // SIGWINCH, whose default action is to do nothing, starts unblocked here.
    sigset_t window;
    sigemptyset(&window);
    sigaddset(&window, SIGWINCH);
    pthread_sigmask(SIG_UNBLOCK, &window, nullptr);
    testing::internal::CaptureStderr();
    dispatch::SignalSource source(SIGWINCH, dispatch::global());
    dispatch::Semaphore seen;
    source.setEventHandler([&] { seen.signal(); });
    source.resume();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("call dispatch::blockSignalsForSources first"),
              std::string::npos);
    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
    EXPECT_EQ(seen.wait(patience), dispatch::WaitResult::success);
}

TEST(SignalSource, RefusesSignalsThatCannotBeCaught) {
    for (int signal : {0, SIGKILL, SIGSTOP, 1000}) {
        SCOPED_TRACE(signal);
        EXPECT_THROW(dispatch::SignalSource(signal, dispatch::global()), std::invalid_argument);
    }
}

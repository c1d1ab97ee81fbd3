#include "platform/updater/Updater.h"

#include "platform/dispatch/Queue.h"
#include "platform/http/Client.h"
#include "platform/http/URLError.h"
#include "platform/updater/BundleInstaller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace updater {

namespace fs = std::filesystem;

UserDriver::~UserDriver() = default;
Delegate::~Delegate() = default;

namespace {

// An error the user is shown; thrown inside a session.
struct SessionError {
    UpdaterError error;
};

UpdaterError describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SessionError& e) {
        return e.error;
    } catch (const UpdateError& e) {
        return {e.what(), ""};
    } catch (const http::URLError& e) {
        return {std::string("The update site couldn't be reached: ") + e.what(), "Check your connection and try again."};
    } catch (const std::exception& e) {
        return {e.what(), ""};
    }
}

bool isUserCancel(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const http::URLError& e) {
        return e.code() == http::URLErrorCode::cancelled;
    } catch (...) {
        return false;
    }
}

// The feed is small: anything bigger is no feed of ours.
constexpr size_t feedLimit = 4u << 20;

}  // namespace

Updater::Updater(Host host, UserDriver& driver, Delegate& delegate)
    : m_host(std::move(host)), m_driver(driver), m_delegate(delegate) {
    if (m_host.appProcess == 0) m_host.appProcess = ::getpid();
}

Updater::~Updater() {
    *m_alive = false;
    m_session.cancel();
}

void Updater::start() {
    if (m_started) return;
    if (m_host.bundle.empty()) throw UpdateError("Brisel isn't running from its app bundle.");
    if (m_host.publicKey.size() != 32) throw UpdateError("Brisel was built without the key that signs its updates.");
    if (::access(m_host.installer.c_str(), X_OK) != 0) {
        throw UpdateError("The update installer " + m_host.installer.string() + " can't be run.");
    }
    m_started = true;
    scheduleCheck();
}

void Updater::scheduleCheck() {
    std::weak_ptr<bool> alive = m_alive;
    dispatch::main().asyncAfter(scheduleInterval, [this, alive] {
        if (alive.expired()) return;
        if (m_host.automaticallyChecks && canCheckForUpdates()) checkForUpdatesInBackground();
        scheduleCheck();
    });
}

void Updater::setAutomaticallyChecks(bool on) {
    if (on == m_host.automaticallyChecks) return;
    m_host.automaticallyChecks = on;
    if (m_host.automaticallyChecksChanged) m_host.automaticallyChecksChanged(on);
}

void Updater::setInProgress(bool value) {
    if (value == m_inProgress) return;
    m_inProgress = value;
    if (sessionChanged) sessionChanged();
}

void Updater::checkForUpdates() {
    if (!canCheckForUpdates()) return;
    setInProgress(true);
    m_session = dispatch::spawn(dispatch::main(), session(true));
}

void Updater::checkForUpdatesInBackground() {
    if (!canCheckForUpdates() || !m_delegate.mayCheck()) return;
    setInProgress(true);
    m_session = dispatch::spawn(dispatch::main(), session(false));
}

dispatch::Task<void> Updater::session(bool userInitiated) {
    std::weak_ptr<bool> alive = m_alive;
    std::optional<UpdaterError> failure;
    bool dismiss = true;
    try {
        if (userInitiated) {
            dispatch::TaskHandle* handle = &m_session;
            m_driver.checkStarted([handle] { handle->cancel(); });
        }
        http::Request request;
        request.url = m_delegate.feedURL();
        http::Fetched feed = co_await http::Client::shared().fetch(request, feedLimit);
        if (feed.response.status / 100 != 2) {
            throw SessionError{{"The update site answered with an error (" + std::to_string(feed.response.status) + ").",
                                "Try again later."}};
        }
        std::optional<UpdateItem> item;
        try {
            item = newestUpdate(parseFeed(feed.body), m_host.build);
        } catch (const std::exception&) {
            throw SessionError{{"The update site's list of versions can't be read.", "Try again later."}};
        }
        if (!item) {
            if (userInitiated) {
                std::function<void(dispatch::Resume<void>)> ask = [this](dispatch::Resume<void> resume) {
                    m_driver.noUpdateFound({"You're up to date!", "Brisel " + m_host.version + " is the newest version."},
                                           [resume] { resume(); });
                };
                auto acknowledged = dispatch::completion<void>(std::move(ask));
                co_await acknowledged;
            }
            throw dispatch::Cancelled();
        }
        if (m_staged && m_staged->build == item->build) {
            // Already unpacked and waiting: only the installation is left to offer.
            if (userInitiated) {
                Choice choice = co_await askAboutUpdate(*item, {UpdateState::Stage::installing, true});
                if (choice == Choice::install) {
                    dismiss = false;
                    installNow();
                }
            }
            throw dispatch::Cancelled();
        }
        bool showProgress = userInitiated;
        if (userInitiated || !m_automaticallyDownloads) {
            Choice choice = co_await askAboutUpdate(*item, {UpdateState::Stage::notDownloaded, userInitiated});
            if (choice != Choice::install) throw dispatch::Cancelled();
            showProgress = true;
        }
        std::string archive = co_await download(*item, showProgress);
        if (alive.expired()) co_return;
        if (showProgress) m_driver.extractionStarted();
        fs::path bundle = m_host.bundle;
        std::vector<uint8_t> key = m_host.publicKey;
        std::vector<uint8_t> signature = item->signature;
        co_await dispatch::resumeOn(dispatch::global());
        std::exception_ptr unpacking;
        try {
            stageUpdate({reinterpret_cast<const uint8_t*>(archive.data()), archive.size()}, signature, key, bundle);
        } catch (...) {
            unpacking = std::current_exception();
        }
        co_await dispatch::resumeOn(dispatch::main());
        if (alive.expired()) co_return;
        if (unpacking) std::rethrow_exception(unpacking);
        m_staged = item;
        dismiss = false;
        if (showProgress) {
            m_driver.extractionProgress(1.0);
            setInProgress(false);
            m_driver.readyToInstall([this, alive](Choice choice) {
                if (!alive.expired() && choice == Choice::install) installNow();
            });
        } else {
            setInProgress(false);
            m_delegate.willInstallOnQuit(*item, [this, alive] {
                if (!alive.expired()) installNow();
            });
        }
        co_return;
    } catch (const dispatch::Cancelled&) {
    } catch (...) {
        if (!isUserCancel(std::current_exception())) failure = describe(std::current_exception());
    }
    if (alive.expired()) co_return;
    if (failure) {
        if (userInitiated || !m_automaticallyDownloads) {
            UpdaterError error = *failure;
            std::function<void(dispatch::Resume<void>)> tell = [this, error](dispatch::Resume<void> resume) {
                m_driver.failed(error, [resume] { resume(); });
            };
            auto acknowledged = dispatch::completion<void>(std::move(tell));
            co_await acknowledged;
        } else {
            std::fprintf(stderr, "Updates: a background check failed (%s).\n", failure->description.c_str());
        }
    }
    if (alive.expired()) co_return;
    if (dismiss) m_driver.dismissInstallation();
    setInProgress(false);
}

dispatch::Task<Choice> Updater::askAboutUpdate(UpdateItem item, UpdateState state) {
    std::function<void(dispatch::Resume<Choice>)> ask = [this, item, state](dispatch::Resume<Choice> resume) {
        m_driver.updateFound(item, state, [resume](Choice c) { resume(c); });
    };
    auto answer = dispatch::completion<Choice>(std::move(ask));
    Choice choice = co_await answer;
    co_return choice;
}

dispatch::Task<std::string> Updater::download(const UpdateItem& item, bool showProgress) {
    struct Transfer {
        std::string body;
        int64_t limit = 0;
        std::shared_ptr<http::DataTask> task;
        std::optional<std::string> refusal;  // why this side ended the transfer
    };
    auto transfer = std::make_shared<Transfer>();
    transfer->limit = item.length;
    std::string url = item.archiveURL;
    UserDriver* driver = showProgress ? &m_driver : nullptr;
    std::function<void(dispatch::Resume<void>)> start = [transfer, url, driver](dispatch::Resume<void> resume) {
            http::Delegate callbacks;
            callbacks.response = [transfer, driver](const http::Response& response) {
                if (response.status / 100 != 2) {
                    transfer->refusal = "The update site answered with an error (" + std::to_string(response.status) + ").";
                    return http::Disposition::cancel;
                }
                if (driver && response.expectedContentLength > 0) {
                    driver->expectedContentLength(uint64_t(response.expectedContentLength));
                }
                return http::Disposition::proceed;
            };
            callbacks.data = [transfer, driver](std::string_view bytes) {
                // More than the feed announced is not the archive it signed.
                if (int64_t(transfer->body.size() + bytes.size()) > transfer->limit) {
                    transfer->refusal = "The update's download is bigger than the update site said.";
                    transfer->task->cancel();
                    return;
                }
                transfer->body.append(bytes);
                if (driver) driver->dataReceived(bytes.size());
            };
            callbacks.completion = [resume, transfer](std::exception_ptr error) {
                if (transfer->refusal) resume.fail(std::make_exception_ptr(SessionError{{*transfer->refusal, "Try again later."}}));
                else if (error) resume.fail(error);
                else resume();
            };
            http::Request request;
            request.url = url;
            transfer->task = http::Client::shared().dataTask(request, std::move(callbacks));
            if (driver) driver->downloadStarted([transfer] { transfer->task->cancel(); });
            transfer->task->resume();
        };
    std::function<void()> stop = [transfer] {
        if (transfer->task) transfer->task->cancel();
    };
    auto transferred = dispatch::completion<void>(std::move(start), std::move(stop));
    co_await transferred;
    if (int64_t(transfer->body.size()) != item.length) {
        throw SessionError{{"The update's download is incomplete or isn't the file the update site named.",
                            "Try again later."}};
    }
    co_return std::move(transfer->body);
}

bool Updater::startInstaller(bool relaunch) {
    if (m_installerStarted) return true;
    std::string program = m_host.installer.string();
    std::vector<std::string> words = {program, std::to_string(m_host.appProcess), stagedPath(m_host.bundle).string(),
                                      m_host.bundle.string()};
    if (relaunch) words.push_back("--relaunch");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Its own session: the installer outlives the app and the terminal it may have started from.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int status = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (status != 0) {
        std::fprintf(stderr, "Updates: the update installer didn't start (%s).\n", std::strerror(status));
        return false;
    }
    m_installerStarted = true;
    return true;
}

void Updater::installNow() {
    if (!m_staged) return;
    if (!startInstaller(true)) {
        m_driver.failed({"The update installer didn't start.", ""}, [] {});
        return;
    }
    bool terminated = m_host.terminate && m_host.terminate();
    std::weak_ptr<bool> alive = m_alive;
    m_driver.installing(terminated, [this, alive] {
        if (!alive.expired() && m_host.terminate) m_host.terminate();
    });
}

void Updater::applicationWillTerminate() {
    if (m_staged) startInstaller(false);
}

int runInstaller(pid_t appProcess, const fs::path& staged, const fs::path& bundle, bool relaunch) {
    int pidfd = int(::syscall(SYS_pidfd_open, appProcess, 0));
    if (pidfd >= 0) {
        pollfd watched{pidfd, POLLIN, 0};
        while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
    } else if (errno != ESRCH) {
        std::fprintf(stderr, "brisel-update-installer: can't watch process %d: %s\n", int(appProcess), std::strerror(errno));
        return 1;
    }
    try {
        swapStaged(staged, bundle);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brisel-update-installer: %s\n", error.what());
        return 1;
    }
    if (!relaunch) return 0;
    fs::path executable = bundle / "Contents" / "MacOS" / bundle.stem();
    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};
    ::execv(program.c_str(), argv);
    std::fprintf(stderr, "brisel-update-installer: can't start %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace updater

#include "shared/model/SharedFoldersDrive.h"

#include "shared/model/SmallFunctions.h"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <memory>

namespace brisel {

namespace {

constexpr std::array<std::string_view, 7> stateWords{"ready",    "waiting", "downloading", "installing",
                                                     "deferred", "restart", "failed"};
constexpr std::array<std::string_view, 5> problemWords{"download", "checksum", "busy", "installer", "other"};

// A time of day in the user's locale's short style ("3:45 PM").
std::string shortTime(Date date) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort));
    const double milliseconds =
        double(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
    if (!format) return formatISO8601(date);
    icu::UnicodeString text;
    format->format(milliseconds, text, status);
    std::string result;
    text.toUTF8String(result);
    return result;
}

}  // namespace

std::string_view rawValue(SharedFoldersDrive::State state) {
    return stateWords[size_t(state)];
}

std::optional<SharedFoldersDrive::State> sharedFoldersDriveState(std::string_view word) {
    for (size_t i = 0; i < stateWords.size(); ++i)
        if (stateWords[i] == word) return SharedFoldersDrive::State(i);
    return std::nullopt;
}

std::string_view rawValue(SharedFoldersDrive::Problem problem) {
    return problemWords[size_t(problem)];
}

std::optional<SharedFoldersDrive::Problem> sharedFoldersDriveProblem(std::string_view word) {
    for (size_t i = 0; i < problemWords.size(); ++i)
        if (problemWords[i] == word) return SharedFoldersDrive::Problem(i);
    return std::nullopt;
}

std::optional<std::string> SharedFoldersDrive::footerText(bool networkOn, bool hostOnly, Date now) const {
    switch (state) {
    case State::ready: return std::nullopt;
    case State::waiting:
        if (winFsp)
            return "Brisel Tools in Windows update WinFsp for the Brisel drive as soon as Windows is online. The drive "
                   "works meanwhile.";
        if (!networkOn)
            return "Shared folders need an internet connection once. Turn on Network access for this VM, and Brisel "
                   "Tools in Windows download WinFsp for the Brisel drive.";
        if (hostOnly)
            return "Shared folders need an internet connection once, and Host-only has none. Set this VM's network "
                   "Mode to Shared or Bridged, and Brisel Tools in Windows download WinFsp for the Brisel drive.";
        return "Shared folders need an internet connection once. Brisel Tools in Windows download WinFsp for the "
               "Brisel drive as soon as Windows is online.";
    case State::downloading: return "Brisel Tools in Windows are downloading WinFsp for the Brisel drive.";
    case State::installing: return "Brisel Tools in Windows are installing WinFsp for the Brisel drive.";
    case State::deferred:
        return "Brisel Tools in Windows finish updating WinFsp for the Brisel drive the next time Windows starts. The "
               "drive works meanwhile.";
    case State::restart: return "Restart Windows to finish installing WinFsp for the Brisel drive.";
    case State::failed: break;
    }
    std::vector<std::string> sentences;
    const Problem kind = problem.value_or(Problem::other);
    switch (kind) {
    case Problem::download:
        sentences.push_back("Brisel Tools in Windows couldn't download WinFsp for the Brisel drive.");
        sentences.push_back("Check that this Mac can open winfsp.dev, where WinFsp comes from.");
        break;
    case Problem::checksum:
        sentences.push_back("Brisel Tools in Windows couldn't download WinFsp for the Brisel drive: the network sent "
                            "another file, such as a Wi-Fi sign-in page.");
        break;
    case Problem::busy:
        sentences.push_back(
            "Brisel Tools in Windows couldn't install WinFsp for the Brisel drive while Windows installs something else.");
        break;
    case Problem::installer:
        sentences.push_back("Brisel Tools in Windows couldn't install WinFsp for the Brisel drive: " +
                            detail.value_or("installer") + ".");
        break;
    case Problem::other:
        sentences.push_back("Brisel Tools in Windows couldn't set up WinFsp for the Brisel drive: " +
                            detail.value_or("other") + ".");
        break;
    }
    const Date next = nextTry && *nextTry > now ? *nextTry : now;
    sentences.push_back("They try again at " + shortTime(next) +
                        (kind == Problem::download || kind == Problem::checksum
                             ? ", and as soon as Windows' network changes."
                             : "."));
    if (winFsp) sentences.push_back("The drive works meanwhile, with an older WinFsp.");
    return joinSentences(sentences);
}

SharedFoldersDrive::Entry SharedFoldersDrive::reportEntry(bool networkOn, bool hostOnly, bool forAgents, Date now) const {
    Entry entry;
    entry["state"] = std::string(rawValue(state));
    entry["winFsp"] = winFsp;
    if (state == State::ready) return entry;
    if (state == State::failed) {
        entry["problem"] = std::string(rawValue(problem.value_or(Problem::other)));
        entry["nextTry"] = formatISO8601(nextTry && *nextTry > now ? *nextTry : now);
    }
    if (detail) entry["detail"] = detail;
    std::string next = footerText(networkOn, hostOnly, now).value_or("");
    if (forAgents) next = joinSentences({next, "Until then, brisel_send_files copies files into the VM."});
    entry["next"] = next;
    return entry;
}

}  // namespace brisel

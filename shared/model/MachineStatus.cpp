#include "shared/model/MachineStatus.h"

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <memory>

namespace brisel {

namespace {

constexpr std::array<std::string_view, 9> words{"stopped", "suspended", "starting",       "running",  "paused",
                                                "saving",  "stopping",  "takingSnapshot", "reverting"};
constexpr std::array<const char*, 9> titles{"Stopped", "Suspended", "Starting…",         "Running",    "Paused",
                                            "Saving…", "Stopping…", "Taking Snapshot…", "Reverting…"};

// The fraction as a whole percentage in the user's locale ("40%", "40 %", "٤٠٪").
std::string percent(double fraction) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createPercentInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status) || !format) return std::to_string(long(std::lround(fraction * 100))) + "%";
    format->setMaximumFractionDigits(0);
    icu::UnicodeString text;
    format->format(fraction, text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

}  // namespace

std::string_view rawValue(MachineStatus status) {
    return words[size_t(status)];
}

std::optional<MachineStatus> machineStatus(std::string_view word) {
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == word) return MachineStatus(i);
    return std::nullopt;
}

bool isBusy(MachineStatus status) {
    switch (status) {
    case MachineStatus::starting:
    case MachineStatus::saving:
    case MachineStatus::stopping:
    case MachineStatus::takingSnapshot:
    case MachineStatus::reverting: return true;
    default: return false;
    }
}

std::string title(MachineStatus status) {
    return titles[size_t(status)];
}

std::string progressText(const std::string& title, std::optional<double> fraction, const std::optional<std::string>& detail) {
    if (detail) return title + " " + *detail;
    if (!fraction || !std::isfinite(*fraction)) return title;
    return title + " " + percent(*fraction);
}

std::string InstallStatus::percentText() const {
    return progressText(title, fraction, detail);
}

}  // namespace brisel

#include "platform/windows/WindowsKernel.h"

#include <mutex>
#include <utility>

namespace windowsmodel {
namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;
std::mutex g_faultsLock;
std::vector<std::string> g_faults;

}  // namespace

KIRQL WindowsKernel::currentIrql() { return t_irql; }

WindowsKernel::AtLevel::AtLevel(KIRQL level) : m_previous(t_irql) {
    if (level < t_irql) fault("the interrupt level was lowered by raising it");
    t_irql = level;
}
WindowsKernel::AtLevel::~AtLevel() { t_irql = m_previous; }

KIRQL WindowsKernel::raiseIrql(KIRQL level) {
    KIRQL previous = t_irql;
    if (level < previous) fault("KeRaiseIrql to a lower level");
    t_irql = level;
    return previous;
}

void WindowsKernel::lowerIrql(KIRQL level) {
    if (level > t_irql) fault("KeLowerIrql to a higher level");
    t_irql = level;
}

void WindowsKernel::requireIrqlAtMost(KIRQL highest, const char* routine) {
    if (t_irql > highest)
        fault(std::string(routine) + " called at interrupt level " + std::to_string(t_irql) + " (at most " +
              std::to_string(highest) + ")");
}

void WindowsKernel::fault(std::string text) {
    std::lock_guard guard(g_faultsLock);
    g_faults.push_back(std::move(text));
}

std::vector<std::string> WindowsKernel::takeFaults() {
    std::lock_guard guard(g_faultsLock);
    return std::exchange(g_faults, {});
}

}  // namespace windowsmodel

#include "app/shell/LoginItem.h"

#include "app/library/LibraryLog.h"
#include "app/library/Machine.h"
#include "app/library/MachineStore.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Queue.h"
#include "platform/loginitems/AutostartService.h"

#include <unistd.h>

namespace fs = std::filesystem;

namespace brisel {

namespace {

const char* const registeredKey = "BriselLoginItemRegistered";

fs::path ownExecutable() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path("Brisel") : path;
}

}  // namespace

LoginItem& LoginItem::shared() {
    static LoginItem* item = new LoginItem(std::make_unique<loginitems::AutostartService>(
        "com.dravik.Brisel.desktop", ownExecutable(), std::vector<std::string>{"--launched-at-login"}));
    return *item;
}

LoginItem::LoginItem(std::unique_ptr<loginitems::AutostartService> service) : m_service(std::move(service)) {}

LoginItem::~LoginItem() = default;

ObservationRegistrar::Token LoginItem::observe(std::function<void(Property)> observer) {
    return m_registrar.observe([observer = std::move(observer)](int property) { observer(Property(property)); });
}

void LoginItem::enterBackground() {
    write(m_inBackground, true, Property::inBackground);
    if (setActivationPolicy) setActivationPolicy(true);
    if (hideVisibleWindows) hideVisibleWindows();
    std::weak_ptr<bool> alive = m_alive;
    dispatch::spawn(dispatch::main(), [](LoginItem* item, std::weak_ptr<bool> alive) -> dispatch::Task<void> {
        try {
            co_await dispatch::sleep(std::chrono::milliseconds(500));
        } catch (const dispatch::Cancelled&) {
        }
        if (alive.expired() || !item->m_inBackground) co_return;
        if (item->hideVisibleWindows) item->hideVisibleWindows();
    }(this, alive));
}

void LoginItem::restoreActivationPolicy() {
    if (!m_inBackground) return;
    write(m_inBackground, false, Property::inBackground);
    if (setActivationPolicy) setActivationPolicy(false);
}

void LoginItem::update(const std::vector<std::shared_ptr<Machine>>& machines) {
    m_machines = machines;
    m_registrar.notify(int(Property::machines));
    bool wanted = m_remoteWanted;
    for (const auto& machine : machines)
        if (machine->config().startsAtLogin) wanted = true;
    if (wanted != m_relaunchDisabled) {
        write(m_relaunchDisabled, wanted, Property::relaunchDisabled);
        if (setRelaunchOnLogin) setRelaunchOnLogin(!wanted);
    }
    defaults::Store& store = defaults::mainAppDefaults();
    std::optional<std::string> failure;
    try {
        if (!wanted) {
            if (store.boolean(registeredKey) == true) {
                m_service->unregisterService();
                store.remove(registeredKey);
            }
        } else if (m_service->status() != loginitems::AutostartService::Status::enabled) {
            m_service->registerService();
            store.set(registeredKey, true);
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        libraryLog("Login item: " + *failure);
        write(m_problem, failure, Property::problem);
    } else {
        write(m_problem, std::optional<std::string>(), Property::problem);
    }
    write(m_needsApproval,
          wanted && m_service->status() == loginitems::AutostartService::Status::requiresApproval,
          Property::needsApproval);
}

void LoginItem::setRemoteWanted(bool wanted) {
    write(m_remoteWanted, wanted, Property::remoteWanted);
    if (m_machines) update(*m_machines);
}

void LoginItem::startMachinesAtLogin(MachineStore& store) {
    if (m_startedMachines) return;
    write(m_startedMachines, true, Property::startedMachines);
    dispatch::spawn(dispatch::main(), startMarkedMachines(store.machines(), &store));
}

dispatch::Task<void> LoginItem::startMarkedMachines(std::vector<std::shared_ptr<Machine>> machines, MachineStore* store) {
    for (const auto& machine : machines) {
        const MachineConfig& config = machine->config();
        bool atRest = machine->status() == MachineStatus::stopped || machine->status() == MachineStatus::suspended;
        bool installed = !config.installation || config.installation->isInstalled == true;
        bool accountReady = config.isProvisioned || !config.account.password.empty();
        if (!config.startsAtLogin || !atRest || machine->moving() || !installed || !accountReady || !machine->ownBase())
            continue;
        if (config.guest == GuestOS::macOS) {
            size_t running = 0;
            for (const auto& other : store->machines())
                if (other->config().guest == GuestOS::macOS && isActive(other->status())) ++running;
            if (running >= 2) {
                machine->setLastError("\u201C" + config.name +
                                      "\u201D didn't start at login: macOS runs two macOS VMs at a time on one Mac.");
                continue;
            }
        }
        libraryLog("Starting " + config.name + " at login");
        co_await machine->launch(*machine->ownBase(), false, false, true);
    }
}

}  // namespace brisel

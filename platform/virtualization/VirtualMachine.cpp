#include "platform/virtualization/VirtualMachine.h"

#include "foundation/AtomicFile.h"
#include "foundation/SHA.h"
#include "platform/dispatch/Queue.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace virtualization {

namespace fs = std::filesystem;

VirtualMachineDelegate::~VirtualMachineDelegate() = default;
MachineFailure::~MachineFailure() = default;
GuestProgram::~GuestProgram() = default;

namespace {
constexpr char stateMagic[8] = {'B', 'R', 'S', 'L', 'S', 'T', 'A', '1'};
constexpr size_t stateHeader = sizeof stateMagic + 32 + 8;
// A saved state holds the guest's record only; anything larger is not one of ours.
constexpr size_t largestRecord = 64u << 20;

MachineError stateError(const char* operation) {
    return {MachineError::invalidVirtualMachineState,
            std::string("The virtual machine can't ") + operation + " in its current state."};
}
}  // namespace

std::shared_ptr<VirtualMachine> VirtualMachine::make(VirtualMachineConfiguration configuration, fs::path runtimeFolder,
                                                     std::shared_ptr<GuestProgram> guest) {
    configuration.validate();
    // The machine's sockets live in the runtime folder; only its user may reach them.
    std::error_code error;
    if (fs::create_directories(runtimeFolder, error)) fs::permissions(runtimeFolder, fs::perms::owner_all, error);
    auto sockets = SocketDevice::make(std::move(runtimeFolder));
    return std::shared_ptr<VirtualMachine>(new VirtualMachine(std::move(configuration), std::move(sockets), std::move(guest)));
}

VirtualMachine::VirtualMachine(VirtualMachineConfiguration configuration, std::shared_ptr<SocketDevice> sockets,
                               std::shared_ptr<GuestProgram> guest)
    : m_configuration(std::move(configuration)), m_sockets(std::move(sockets)), m_guest(std::move(guest)) {}

VirtualMachine::~VirtualMachine() {
    if (m_state != State::stopped && m_state != State::error && m_guest) m_guest->halt();
}

bool VirtualMachine::canStop() const {
    return m_state == State::running || m_state == State::paused || m_state == State::error ||
           m_state == State::starting || m_state == State::restoring;
}

std::vector<uint8_t> VirtualMachine::fingerprint(const VirtualMachineConfiguration& configuration) {
    // The machine's shape, not the addresses its cards are given: a card's address may change between
    // runs without making a saved state of the guest unusable.
    nlohmann::json shape = nlohmann::json::parse(configuration.description());
    for (auto& card : shape["networkDevices"]) card.erase("macAddress");
    return brisel::shaDigest(brisel::SHAAlgorithm::sha256, shape.dump());
}

std::optional<std::string> VirtualMachine::savedStateRecord(std::string_view bytes, std::span<const uint8_t> print) {
    if (bytes.size() < stateHeader || std::memcmp(bytes.data(), stateMagic, sizeof stateMagic) != 0) return std::nullopt;
    if (print.size() != 32 || std::memcmp(bytes.data() + sizeof stateMagic, print.data(), print.size()) != 0)
        return std::nullopt;
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= uint64_t(uint8_t(bytes[sizeof stateMagic + 32 + i])) << (8 * i);
    if (length != bytes.size() - stateHeader) return std::nullopt;
    return std::string(bytes.substr(stateHeader));
}

void VirtualMachine::finish(Completion completion, std::optional<MachineError> error) {
    dispatch::main().async([completion = std::move(completion), error = std::move(error)] {
        if (completion) completion(error);
    });
}

GuestProgram::Power VirtualMachine::power() {
    std::weak_ptr<VirtualMachine> weak = shared_from_this();
    uint64_t run = m_run;
    GuestProgram::Power power;
    power.powerOff = [weak, run] {
        dispatch::main().async([weak, run] {
            auto machine = weak.lock();
            if (machine && machine->m_run == run) machine->guestPoweredOff();
        });
    };
    power.crashed = [weak, run](std::string reason) {
        dispatch::main().async([weak, run, reason] {
            auto machine = weak.lock();
            if (machine && machine->m_run == run) machine->guestCrashed(reason);
        });
    };
    return power;
}

void VirtualMachine::guestPoweredOff() {
    if (m_state == State::stopped || m_state == State::error) return;
    m_guest->halt();
    m_state = State::stopped;
    ++m_run;
    if (auto delegate = m_delegate.lock()) delegate->guestDidStop(*this);
}

void VirtualMachine::guestCrashed(const std::string& reason) {
    if (m_state == State::stopped || m_state == State::error) return;
    m_guest->halt();
    m_state = State::error;
    ++m_run;
    if (auto delegate = m_delegate.lock()) delegate->didStopWithError(*this, {MachineError::internalError, reason});
}

void VirtualMachine::start(Completion completion) {
    if (!canStart()) return finish(std::move(completion), stateError("start"));
    ++m_run;
    m_state = State::starting;
    if (auto failure = std::exchange(m_failures.start, std::nullopt)) {
        m_state = State::stopped;
        return finish(std::move(completion), failure);
    }
    try {
        m_guest->start(m_sockets, power(), std::nullopt);
    } catch (const MachineError& error) {
        m_state = State::stopped;
        return finish(std::move(completion), error);
    } catch (const std::exception& error) {
        m_state = State::stopped;
        return finish(std::move(completion), MachineError{MachineError::internalError, error.what()});
    }
    m_state = State::running;
    finish(std::move(completion), std::nullopt);
}

void VirtualMachine::pause(Completion completion) {
    if (!canPause()) return finish(std::move(completion), stateError("pause"));
    if (auto failure = std::exchange(m_failures.pause, std::nullopt)) return finish(std::move(completion), failure);
    m_guest->setFrozen(true);
    m_state = State::paused;
    finish(std::move(completion), std::nullopt);
}

void VirtualMachine::resume(Completion completion) {
    if (!canResume()) return finish(std::move(completion), stateError("resume"));
    if (auto failure = std::exchange(m_failures.resume, std::nullopt)) return finish(std::move(completion), failure);
    m_guest->setFrozen(false);
    m_state = State::running;
    finish(std::move(completion), std::nullopt);
}

bool VirtualMachine::requestStop() {
    if (!canRequestStop()) return false;
    m_guest->requestStop();
    return true;
}

void VirtualMachine::stop(Completion completion) {
    if (!canStop()) return finish(std::move(completion), stateError("stop"));
    m_guest->halt();
    ++m_run;
    m_state = State::stopped;
    finish(std::move(completion), std::nullopt);
}

void VirtualMachine::saveMachineStateTo(const fs::path& file, Completion completion) {
    if (m_state != State::paused) return finish(std::move(completion), stateError("save its state"));
    if (auto failure = std::exchange(m_failures.save, std::nullopt)) return finish(std::move(completion), failure);
    std::string record = m_guest->saveRecord();
    std::string bytes(stateMagic, sizeof stateMagic);
    auto print = fingerprint(m_configuration);
    bytes.append(reinterpret_cast<const char*>(print.data()), print.size());
    uint64_t length = record.size();
    for (int i = 0; i < 8; ++i) bytes.push_back(char(length >> (8 * i)));
    bytes += record;
    try {
        brisel::writeFileAtomically(file, bytes, 0600);
    } catch (const std::exception& error) {
        std::error_code ignored;
        fs::remove(file, ignored);
        return finish(std::move(completion), MachineError{MachineError::save, error.what()});
    }
    finish(std::move(completion), std::nullopt);
}

void VirtualMachine::restoreMachineStateFrom(const fs::path& file, Completion completion) {
    if (!canStart()) return finish(std::move(completion), stateError("restore its state"));
    if (auto failure = std::exchange(m_failures.restore, std::nullopt)) return finish(std::move(completion), failure);
    const MachineError refused{MachineError::restore,
                               "The saved state can't be restored: it doesn't match this virtual machine."};
    std::string bytes;
    try {
        bytes = brisel::readFileContents(file, stateHeader + largestRecord);
    } catch (const std::exception& error) {
        return finish(std::move(completion), MachineError{MachineError::restore, error.what()});
    }
    auto record = savedStateRecord(bytes, fingerprint(m_configuration));
    if (!record) return finish(std::move(completion), refused);
    ++m_run;
    m_state = State::restoring;
    try {
        m_guest->start(m_sockets, power(), *record);
        m_guest->setFrozen(true);
    } catch (const MachineError& error) {
        m_state = State::stopped;
        return finish(std::move(completion), error);
    }
    m_state = State::paused;
    finish(std::move(completion), std::nullopt);
}

}  // namespace virtualization

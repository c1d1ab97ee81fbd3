#pragma once
// A virtual machine of the virtualization layer: made from a validated configuration, driven on the
// main queue (every completion and delegate call runs there), with a socket device whose ports are
// Unix sockets in the machine's runtime folder. What runs as the guest is a `GuestProgram`: a sandbox
// of real guest programs where the host allows one, a scripted guest elsewhere.
//
// A stop the host asks for (`stop`) ends the machine without calling the delegate; the delegate hears
// only of stops the guest makes itself (`guestDidStop`) or errors (`didStopWithError`).
//
// Saved state is one file: the magic "BRSLSTA1", the configuration's fingerprint (SHA-256 of its
// description, 32 bytes), the guest record's length (8 bytes, little-endian) and the record. A file
// saved from another configuration or by another version is refused with code 12.
#include "platform/virtualization/SocketDevice.h"
#include "platform/virtualization/VirtualMachineConfiguration.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <string>

namespace virtualization {

class VirtualMachine;

// A failure of a machine operation: a sentence and the layer's error code.
struct MachineError {
    enum Code : int { internalError = 1, invalidVirtualMachineState = 2, invalidVirtualMachineConfiguration = 3,
                      operationCancelled = 6, restore = 12, save = 13 };
    int code = internalError;
    std::string message;
};

// A machine error thrown to an awaiting caller.
class MachineFailure : public std::runtime_error {
public:
    explicit MachineFailure(MachineError error) : std::runtime_error(error.message), m_error(std::move(error)) {}
    ~MachineFailure() override;
    const MachineError& error() const { return m_error; }

private:
    MachineError m_error;
};

class VirtualMachineDelegate {
public:
    virtual ~VirtualMachineDelegate();
    virtual void guestDidStop(VirtualMachine& machine) = 0;
    virtual void didStopWithError(VirtualMachine& machine, const MachineError& error) = 0;
};

// What the guest side does when the host acts on the machine. Calls come on the main queue.
class GuestProgram {
public:
    // What a guest program may do to its machine; callable from any thread.
    struct Power {
        std::function<void()> powerOff;                  // the guest shut down
        std::function<void(std::string)> crashed;        // the guest failed
    };
    virtual ~GuestProgram();
    // Boots the guest, or resumes it from a record when one is given; throws MachineError to fail.
    virtual void start(const std::shared_ptr<SocketDevice>& sockets, Power power,
                       const std::optional<std::string>& record) = 0;
    // The power button: the guest decides to shut down (or not).
    virtual void requestStop() = 0;
    virtual void setFrozen(bool frozen) = 0;
    // What a saved state keeps of the guest.
    virtual std::string saveRecord() = 0;
    // Ends the guest now, whatever it runs.
    virtual void halt() = 0;
};

class VirtualMachine : public std::enable_shared_from_this<VirtualMachine> {
public:
    enum class State { stopped, running, paused, error, starting, pausing, resuming, stopping, saving, restoring };
    using Completion = std::function<void(std::optional<MachineError>)>;

    // Failures the tests inject: the next such operation fails with that error.
    struct FailureInjection {
        std::optional<MachineError> start, pause, resume, save, restore;
    };

    // Validates the configuration again (throws VirtualizationError).
    static std::shared_ptr<VirtualMachine> make(VirtualMachineConfiguration configuration,
                                                std::filesystem::path runtimeFolder,
                                                std::shared_ptr<GuestProgram> guest);
    ~VirtualMachine();

    State state() const { return m_state; }
    const VirtualMachineConfiguration& configuration() const { return m_configuration; }
    const std::shared_ptr<SocketDevice>& socketDevice() const { return m_sockets; }
    void setDelegate(std::weak_ptr<VirtualMachineDelegate> delegate) { m_delegate = std::move(delegate); }
    FailureInjection& failures() { return m_failures; }

    bool canStart() const { return m_state == State::stopped || m_state == State::error; }
    bool canPause() const { return m_state == State::running; }
    bool canResume() const { return m_state == State::paused; }
    bool canRequestStop() const { return m_state == State::running; }
    bool canStop() const;

    void start(Completion completion);
    void pause(Completion completion);
    void resume(Completion completion);
    // Presses the power button; false when the machine doesn't run.
    bool requestStop();
    void stop(Completion completion);
    // Only from paused. A failed save leaves no file and the machine paused.
    void saveMachineStateTo(const std::filesystem::path& file, Completion completion);
    // Only from stopped; the machine is paused afterwards, and the file is left as it was.
    void restoreMachineStateFrom(const std::filesystem::path& file, Completion completion);

    // The guest record of a saved-state file made for the configuration with `fingerprint`; none for
    // bytes that are not such a file (damaged, foreign, another configuration's).
    static std::optional<std::string> savedStateRecord(std::string_view bytes, std::span<const uint8_t> fingerprint);
    // The configuration's fingerprint as the saved state records it.
    static std::vector<uint8_t> fingerprint(const VirtualMachineConfiguration& configuration);

private:
    VirtualMachine(VirtualMachineConfiguration configuration, std::shared_ptr<SocketDevice> sockets,
                   std::shared_ptr<GuestProgram> guest);
    GuestProgram::Power power();
    void guestPoweredOff();
    void guestCrashed(const std::string& reason);
    void finish(Completion completion, std::optional<MachineError> error);

    VirtualMachineConfiguration m_configuration;
    std::shared_ptr<SocketDevice> m_sockets;
    std::shared_ptr<GuestProgram> m_guest;
    std::weak_ptr<VirtualMachineDelegate> m_delegate;
    State m_state = State::stopped;
    FailureInjection m_failures;
    // Raised by every start and stop, so that a late power-off of an earlier run is ignored.
    uint64_t m_run = 0;
};

}  // namespace virtualization

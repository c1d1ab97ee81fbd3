#pragma once
// The guest of a machine where no real guest can run: it plays the guest tools on port 51781 — says
// "hello <version>" once connected (again after a resume, as programs reconnect), answers "trim" with
// "trimmed", shuts the machine down on "shutdown" and on the power button, and keeps the last "time"
// line it was sent. A frozen guest reads nothing until it thaws.
#include "platform/virtualization/VirtualMachine.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace virtualization {

class ScriptedGuest final : public GuestProgram {
public:
    static constexpr uint32_t toolsPort = 51781;

    explicit ScriptedGuest(std::string toolsVersion = "1.0");
    ~ScriptedGuest() override;

    void start(const std::shared_ptr<SocketDevice>& sockets, Power power, const std::optional<std::string>& record) override;
    void requestStop() override;
    void setFrozen(bool frozen) override;
    std::string saveRecord() override;
    void halt() override;

    // Whether the power button shuts it down (a guest may ignore it).
    void setObeysPowerButton(bool obeys) { m_obeysPowerButton = obeys; }
    // Whether its tools answer a trim, and whether they connect at all.
    void setAnswersTrim(bool answers) { m_answersTrim = answers; }
    void setConnectsTools(bool connects) { m_connectsTools = connects; }
    // The lines the host sent, in order; boots counted (a resume is not a boot).
    std::vector<std::string> receivedLines() const;
    int boots() const { return m_boots; }

private:
    void run(std::filesystem::path toolsSocket, uint64_t generation);

    std::string m_version;
    Power m_power;
    std::atomic<bool> m_halted{true};
    std::atomic<bool> m_frozen{false};
    std::atomic<bool> m_obeysPowerButton{true};
    std::atomic<bool> m_answersTrim{true};
    std::atomic<bool> m_connectsTools{true};
    std::atomic<int> m_boots{0};
    std::atomic<uint64_t> m_generation{0};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

}  // namespace virtualization

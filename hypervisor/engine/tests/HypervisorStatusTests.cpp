#include "hypervisor/engine/HypervisorStatus.h"

#include "platform/hypervisor/Hypervisor.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace korvane {
namespace {

// A vCPU may end between the moment the engine lists its vCPUs and the kick. The layer refuses a
// list that names an ended one; the vCPUs still there must be kicked all the same, or a pause or a
// stop waits on a vCPU that was never asked to leave its run.
TEST(ExitVCPUs, KicksTheVCPUsLeftWhenOneInTheListHasEnded) {
    ASSERT_TRUE(hypervisor::ok(hypervisor::vmCreate(nullptr)));
    hypervisor::VCPU ended = 0, alive = 0;
    hypervisor::VCPUExit* exit = nullptr;
    bool made = false, destroyed = false;
    std::latch created(1), bothMade(1);
    // The first vCPU lives on a thread of its own and ends there, as a machine's vCPU thread does,
    // once the second is made (so the second can't take its handle).
    std::thread owner([&] {
        hypervisor::VCPUExit* ownExit = nullptr;
        made = hypervisor::ok(hypervisor::vcpuCreate(ended, ownExit));
        created.count_down();
        bothMade.wait();
        destroyed = made && hypervisor::ok(hypervisor::vcpuDestroy(ended));
    });
    created.wait();
    const bool aliveMade = hypervisor::ok(hypervisor::vcpuCreate(alive, exit));
    bothMade.count_down();
    owner.join();
    ASSERT_TRUE(made);
    ASSERT_TRUE(aliveMade);
    ASSERT_TRUE(destroyed);
    ASSERT_NE(ended, alive);

    const std::vector<uint64_t> listed{ended, alive};
    ASSERT_EQ(hypervisor::vcpusExit(listed.data(), uint32_t(listed.size())), hypervisor::Status::badArgument)
        << "the layer takes a list with an ended vCPU; the engine's fallback is not exercised";
    exitVCPUs(listed);

    // Kicked before it runs, the vCPU leaves at once instead of running from its reset address.
    ASSERT_TRUE(hypervisor::ok(hypervisor::vcpuRun(alive)));
    EXPECT_EQ(exit->reason, hypervisor::ExitReason::canceled);

    EXPECT_TRUE(hypervisor::ok(hypervisor::vcpuDestroy(alive)));
    EXPECT_TRUE(hypervisor::ok(hypervisor::vmDestroy()));
}

}  // namespace
}  // namespace korvane

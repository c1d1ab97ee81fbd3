// The Windows model's kernel services catch what the kernel would: leaks, wrong tags, locks taken
// in both orders, waits and timers in virtual time.
#include "platform/dispatch/VirtualClock.h"
#include "platform/windows/KernelServices.h"
#include "platform/windows/WindowsKernel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using windowsmodel::WindowsKernel;
using namespace std::chrono_literals;

namespace {

class KernelServices : public testing::Test {
protected:
    void SetUp() override {
        WindowsKernel::takeFaults();
        WindowsKernel::forgetLockOrder();
    }
    void TearDown() override {
        WindowsKernel::checkPoolEmpty();
        EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{});
    }
    static bool hasFault(const std::vector<std::string>& faults, const std::string& text) {
        for (auto& fault : faults)
            if (fault.find(text) != std::string::npos) return true;
        return false;
    }
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scopedClock{clock};
};

TEST_F(KernelServices, PoolBlocksHoldAPatternUnlessZeroedAndLeaksAreNamedByTag) {
    auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 16, 0x4F495667));
    auto* zeroed = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, 0x4F495667));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0xCD);
    EXPECT_EQ(block[15], 0xCD);
    EXPECT_EQ(zeroed[7], 0);
    EXPECT_EQ(WindowsKernel::physicalMemory(uintptr_t(block) + 8, 8), block + 8);
    EXPECT_EQ(WindowsKernel::physicalMemory(uintptr_t(block) + 8, 9), nullptr);
    ExFreePoolWithTag(zeroed, 0x4F495667);
    WindowsKernel::checkPoolEmpty();
    auto faults = WindowsKernel::takeFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_TRUE(hasFault(faults, "16 bytes with tag 'gVIO' was never freed"));
}

TEST_F(KernelServices, FreeingWithAnotherTagOrTwiceIsAFault) {
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 0x4F495667);
    ExFreePoolWithTag(block, 0x70526756);
    ExFreePoolWithTag(block, 0x4F495667);
    auto faults = WindowsKernel::takeFaults();
    EXPECT_TRUE(hasFault(faults, "with tag 'VgRp' of a block tagged 'gVIO'"));
    EXPECT_TRUE(hasFault(faults, "of a block that is not allocated"));
}

TEST_F(KernelServices, SpinLocksTakenInBothOrdersAreAFault) {
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KIRQL outer = KeAcquireSpinLockRaiseToDpc(&a);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(&b);
    KeReleaseSpinLockFromDpcLevel(&b);
    KeReleaseSpinLock(&a, outer);
    EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{});
    outer = KeAcquireSpinLockRaiseToDpc(&b);
    KeAcquireSpinLockAtDpcLevel(&a);
    KeReleaseSpinLockFromDpcLevel(&a);
    KeReleaseSpinLock(&b, outer);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(hasFault(WindowsKernel::takeFaults(), "spin locks taken in both orders"));
}

TEST_F(KernelServices, WaitsTimeOutInVirtualTime) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, 0);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10'000'000LL * 10;  // 10 s
    NTSTATUS status = STATUS_SUCCESS;
    std::thread waiter([&] { status = KeWaitForSingleObject(&event, Executive, KernelMode, 0, &timeout); });
    while (clock->pendingTimers() == 0) std::this_thread::sleep_for(1ms);
    clock->advance(10s);
    waiter.join();
    EXPECT_EQ(status, STATUS_TIMEOUT);
    KeSetEvent(&event, 0, 0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, 0, &timeout), STATUS_SUCCESS);
    {
        WindowsKernel::AtLevel dispatchLevel(DISPATCH_LEVEL);
        KeWaitForSingleObject(&event, Executive, KernelMode, 0, &timeout);
    }
    EXPECT_TRUE(hasFault(WindowsKernel::takeFaults(), "KeWaitForSingleObject called at interrupt level 2"));
}

TEST_F(KernelServices, ABlockFreedWithItsTimerStillArmedIsAFault) {
    struct Holder {
        KTIMER timer;
        KDPC dpc;
    };
    auto* holder = static_cast<Holder*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Holder), 0x4F495667));
    KeInitializeTimer(&holder->timer);
    KeInitializeDpc(&holder->dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    KeSetTimerEx(&holder->timer, due, 0, &holder->dpc);
    ExFreePoolWithTag(holder, 0x4F495667);
    EXPECT_TRUE(hasFault(WindowsKernel::takeFaults(), "a block with an armed timer was freed"));
    clock->advance(1s);
}

}  // namespace

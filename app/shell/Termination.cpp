#include "app/shell/Termination.h"

#include "platform/dispatch/Queue.h"

namespace brisel {

Termination::Reply Termination::decide(bool forSession) {
    if (neighbours.hubHasActiveRuns && neighbours.hubHasActiveRuns()) {
        if (!forSession) {
            bool stop = neighbours.confirmQuitWithHubRuns && neighbours.confirmQuitWithHubRuns();
            if (!stop) {
                if (neighbours.quitCancelled) neighbours.quitCancelled();
                return Reply::cancel;
            }
            dispatch::spawn(dispatch::main(), stopHubRunsThenQuit());
            return Reply::later;
        }
        if (neighbours.stopHubRunsAtOnce) neighbours.stopHubRunsAtOnce();
    }
    if (!forSession && neighbours.shouldDeferQuit && neighbours.shouldDeferQuit()) return Reply::cancel;
    bool background = neighbours.hasBackgroundWork && neighbours.hasBackgroundWork();
    int closing = neighbours.closingWork ? neighbours.closingWork() : 0;
    if (!background && closing < 1) return Reply::now;
    dispatch::spawn(dispatch::main(), finishTermination());
    return Reply::later;
}

dispatch::Task<void> Termination::stopHubRunsThenQuit() {
    co_await dispatch::resumeOn(dispatch::main());
    if (neighbours.stopHubRuns) co_await neighbours.stopHubRuns();
    if (neighbours.replyToTerminate) neighbours.replyToTerminate(false);
    if (neighbours.terminateAgain) dispatch::main().async(neighbours.terminateAgain);
}

dispatch::Task<void> Termination::finishTermination() {
    co_await dispatch::resumeOn(dispatch::main());
    auto deadline = dispatch::now() + std::chrono::seconds(10);
    while (neighbours.closingWork && neighbours.closingWork() > 0 && dispatch::now() < deadline) {
        try {
            co_await dispatch::sleep(std::chrono::milliseconds(100));
        } catch (const dispatch::Cancelled&) {
        }
    }
    if (neighbours.hasBackgroundWork && neighbours.hasBackgroundWork() && neighbours.stopBackgroundWork)
        co_await neighbours.stopBackgroundWork();
    if (neighbours.replyToTerminate) neighbours.replyToTerminate(true);
}

}  // namespace brisel

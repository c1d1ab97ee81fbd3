#pragma once
// The app's answer when it is asked to quit: protect running Hub scripts, hand a quit to a waiting
// update, let terminal tabs finish closing and stop downloads and the container engine before the
// app ends. Machines are not stopped: they run in their own processes.
#include "platform/dispatch/Task.h"

#include <functional>

namespace brisel {

class Termination {
public:
    enum class Reply { now, cancel, later };

    // What the quit reads of the app's other parts; each does nothing (or answers "none") until its
    // owner sets it.
    struct Neighbours {
        std::function<bool()> hubHasActiveRuns;
        std::function<void()> stopHubRunsAtOnce;         // a logout doesn't wait for them
        std::function<dispatch::Task<void>()> stopHubRuns;  // waits until they stopped
        std::function<bool()> confirmQuitWithHubRuns;    // the alert; true: stop them and quit
        std::function<void()> quitCancelled;             // tells the updates
        std::function<bool()> shouldDeferQuit;           // the updates take the quit over
        std::function<bool()> hasBackgroundWork;
        std::function<int()> closingWork;                // terminal tabs still closing
        std::function<dispatch::Task<void>()> stopBackgroundWork;
        std::function<void(bool terminate)> replyToTerminate;  // the answer to a "later"
        std::function<void()> terminateAgain;            // asks to quit anew, on the next turn
    };
    Neighbours neighbours;

    // `forSession`: the quit comes from logout, restart or shutdown (SIGTERM here).
    Reply decide(bool forSession);
    dispatch::Task<void> stopHubRunsThenQuit();
    dispatch::Task<void> finishTermination();
};

}  // namespace brisel

#pragma once

namespace dispatch {

// The main queue's work runs on the process's main thread. A headless program calls runMain(),
// which returns after stopMain(). A program with a toolkit event loop watches mainDescriptor()
// for readability instead and calls drainMain() when it becomes readable.

void runMain();
// Ends runMain() after the block it is running; callable from any thread.
void stopMain();
// Readable while main-queue work waits to run.
int mainDescriptor();
// Runs the main-queue work that is waiting now, on the calling thread. Returns whether any ran.
bool drainMain();

// True on the process's initial thread.
bool isMainThread();

}  // namespace dispatch

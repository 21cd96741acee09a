#pragma once
// GTK belongs to the thread that initialised it; everything for it is handed to that thread.
#include <functional>

namespace quillmere::gtk {

// gtk_init_check on this thread, which becomes the one runOnMainThread hands work to.
// False without a display.
bool initToolkit();

// Runs `task` on the main thread: at once when called there, otherwise on the main loop's next
// turn, never on the caller's thread, even while no loop runs. A task that throws is reported
// on standard error.
void runOnMainThread(std::function<void()> task);

// Runs `task` on a later turn of the main loop, also when called there: for an answer that must
// not come inside the signal handler that asked for it.
void runOnNextTurn(std::function<void()> task);

// Runs what was handed to the main thread and has not run yet; for the end of the run, when
// the main loop no longer turns.
void drainMainThreadTasks();

}  // namespace quillmere::gtk

// Work handed to the GTK main thread: the thread that iterates the default main context, which
// owns every window, web view and dialog.
#pragma once

#include <functional>
#include <thread>

namespace quarn::platform {

// Queues `work` to run on the GTK main thread at its next iteration; never runs it on the
// calling thread, even when the main thread is between iterations.
void post_to_gtk_main_thread(std::move_only_function<void()> work);

// True on `interface_thread` or on a thread that owns the default main context right now.
bool on_gtk_main_thread(std::thread::id interface_thread);

}  // namespace quarn::platform

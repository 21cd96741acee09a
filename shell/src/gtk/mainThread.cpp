#include "gtk/mainThread.h"

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "core/report.h"

namespace quillmere::gtk {

namespace {

std::atomic<std::thread::id> g_mainThread{};
std::atomic<int> g_pending{0};  // tasks posted and not yet run or dropped

gboolean runPosted(gpointer task) {
  runGuarded("main-thread task", [task] { (*static_cast<std::function<void()>*>(task))(); });
  return G_SOURCE_REMOVE;
}

void dropPosted(gpointer task) {
  delete static_cast<std::function<void()>*>(task);
  --g_pending;
}

}  // namespace

bool initToolkit() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  g_mainThread = std::this_thread::get_id();
  return true;
}

void runOnMainThread(std::function<void()> task) {
  if (std::this_thread::get_id() == g_mainThread.load()) {
    runGuarded("main-thread task", task);
    return;
  }
  runOnNextTurn(std::move(task));
}

void runOnNextTurn(std::function<void()> task) {
  // An idle source is dispatched only by the loop's own thread; g_main_context_invoke would
  // instead run the task here whenever no thread holds the context.
  auto* posted = new std::function<void()>(std::move(task));
  ++g_pending;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &runPosted, posted, &dropPosted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void drainMainThreadTasks() {
  // Bounded: a task that keeps posting must not hold the exit forever.
  for (int turn = 0; g_pending > 0 && turn < 10000; ++turn) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace quillmere::gtk

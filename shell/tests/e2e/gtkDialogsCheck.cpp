// The native dialogs under Xvfb, answered through their own response signals as a click would:
// the message box is true only for OK; the save dialog offers the proposed name and filters and
// returns the chosen path, or nothing on cancel. Calls come from a worker, as the bridge makes
// them, while the main thread turns its loop; the dialogs are built and answer on the main thread.
#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "gtk/bridgeGtk.h"
#include "gtk/mainThread.h"

namespace {

int failures = 0;
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// Spins the main loop until `ready` holds or about ten seconds pass.
template <typename F>
bool spinUntil(F ready) {
  for (int i = 0; i < 10000 && !ready(); ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (!ready()) g_usleep(1000);
  }
  return ready();
}

template <typename T>
T* findToplevel(GtkWindow* except) {
  T* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (w != GTK_WIDGET(except) && gtk_widget_get_visible(w) && G_TYPE_CHECK_INSTANCE_TYPE(w, T::type()))
      found = reinterpret_cast<T*>(w);
  }
  g_list_free(all);
  return found;
}

struct MessageBox {
  static GType type() { return GTK_TYPE_MESSAGE_DIALOG; }
};
struct Chooser {
  static GType type() { return GTK_TYPE_FILE_CHOOSER_DIALOG; }
};

}  // namespace

int main() {
  if (!quillmere::gtk::initToolkit()) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const std::thread::id mainThread = std::this_thread::get_id();

  // Handed over while no thread turns the loop (the main thread waits in join), the task still
  // runs on the main thread, once the loop turns.
  std::optional<std::thread::id> ranOn;
  std::thread([&] { quillmere::gtk::runOnMainThread([&] { ranOn = std::this_thread::get_id(); }); }).join();
  check(!ranOn, "nothing runs on the worker that handed the task over");
  spinUntil([&] { return ranOn.has_value(); });
  check(ranOn == mainThread, "the task runs on the main thread");

  GtkWindow* parent = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_show(GTK_WIDGET(parent));
  quillmere::gtk::GtkDialogs dialogs;
  dialogs.setParent(parent);

  struct {
    gint response;
    bool expected;
    const char* name;
  } confirmCases[] = {{GTK_RESPONSE_OK, true, "OK"},
                      {GTK_RESPONSE_CANCEL, false, "Cancel"},
                      {GTK_RESPONSE_DELETE_EVENT, false, "closing the box"}};
  for (const auto& c : confirmCases) {
    std::optional<bool> answer;
    std::thread::id answeredOn;
    std::thread worker([&] {
      dialogs.confirm("You have unsaved changes. Continue?", [&](bool a) {
        answeredOn = std::this_thread::get_id();
        answer = a;
      });
    });
    GtkWidget* box = nullptr;
    spinUntil([&] { return (box = reinterpret_cast<GtkWidget*>(findToplevel<MessageBox>(parent))) != nullptr; });
    worker.join();  // it only handed the question over
    check(box != nullptr, std::string("the message box opens for ") + c.name);
    if (!box) continue;
    gchar* text = nullptr;
    g_object_get(box, "text", &text, nullptr);
    check(text && std::string(text) == "You have unsaved changes. Continue?", "the box shows the message");
    g_free(text);
    check(gtk_window_get_modal(GTK_WINDOW(box)) && gtk_window_get_transient_for(GTK_WINDOW(box)) == parent,
          "the box is modal to the window");
    gtk_dialog_response(GTK_DIALOG(box), c.response);
    spinUntil([&] { return answer.has_value(); });
    check(answer == c.expected, std::string(c.name) + " answers " + (c.expected ? "true" : "false"));
    check(answeredOn == mainThread, "the answer comes on the main thread");
  }

  gchar* folder = g_dir_make_tmp("quillmere-dialogs-XXXXXX", nullptr);
  for (bool accept : {true, false}) {
    bool called = false;
    std::optional<std::string> chosen;
    quillmere::SaveDialogRequest request;
    request.defaultPath = std::string(folder) + "/live-sculpt-export-map.png";
    request.filters = {{"PNG Image", {"png"}}};
    std::thread worker(
        [&] { dialogs.chooseSavePath(request, [&](std::optional<std::string> p) { called = true, chosen = p; }); });
    GtkWidget* chooser = nullptr;
    spinUntil([&] { return (chooser = reinterpret_cast<GtkWidget*>(findToplevel<Chooser>(parent))) != nullptr; });
    worker.join();
    check(chooser != nullptr, "the save dialog opens");
    if (!chooser) continue;
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    check(name && std::string(name) == "live-sculpt-export-map.png", "the dialog proposes the name");
    g_free(name);
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    check(g_slist_length(filters) == 1 &&
              std::string(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data))) == "PNG Image",
          "the dialog offers the filter");
    g_slist_free(filters);
    spinUntil([&] {
      gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
      bool there = f && std::string(f) == folder;
      g_free(f);
      return there;
    });
    gtk_dialog_response(GTK_DIALOG(chooser), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    spinUntil([&] { return called; });
    if (accept)
      check(chosen == std::string(folder) + "/live-sculpt-export-map.png", "Save returns the chosen path");
    else
      check(called && !chosen, "Cancel returns no path");
  }
  g_rmdir(folder);
  g_free(folder);

  // Once the window is gone, a question is not shown and answers as canceled.
  gtk_widget_destroy(GTK_WIDGET(parent));
  std::optional<bool> late;
  std::thread([&] { dialogs.confirm("after the window", [&](bool a) { late = a; }); }).join();
  spinUntil([&] { return late.has_value(); });
  check(late == false && !findToplevel<MessageBox>(nullptr), "without its window the question answers no");
  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}

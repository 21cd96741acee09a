/*
 * Runs the shell on GTK, with startRoutine supplying the exit status.
 */
#include "core/startup.h"
#include "gtk/shellDeps.h"

int main() {
  return quillmere::startRoutine([] { return quillmere::run(quillmere::gtk::makeShellStartupDeps()); });
}

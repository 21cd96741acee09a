#include "core/startup.h"
#include "shellDeps.h"

int main() {
  return quillmere::startRoutine([] { return quillmere::run(quillmere::gtk::makeShellStartupDeps()); });
}

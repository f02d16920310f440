// Placeholder until the window mode lands: tells the user to use -nogui.
#include "gui.h"

#include <cstdio>

namespace kundeapp {

int runGUI(base::ContextPtr, kunde::Config) {
  std::fputs("Das Fenster ist in dieser Ausgabe noch nicht verfügbar. Bitte mit -nogui starten.\n", stderr);
  return 1;
}

}  // namespace kundeapp

// The program reads no command-line options.
#include "app.h"
#include "panic.h"

int main() {
  zvr::desktop::install_panic_reporter();
  return zvr::desktop::run_application();
}

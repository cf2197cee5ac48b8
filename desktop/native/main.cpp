// The program reads one option only: --set-password (the password comes from standard input).
#include <cstdio>
#include <cstring>

#include "app.h"
#include "panic.h"
#include "set_password.h"

int main(int argc, char** argv) {
  zvr::desktop::install_panic_reporter();
  if (argc == 2 && std::strcmp(argv[1], "--set-password") == 0) return zvr::desktop::set_password_from_stdin();
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s [--set-password < password-file]\n", argv[0]);
    return 2;
  }
  return zvr::desktop::run_application();
}

// A participant in a process of its own, for tests that stop it (SIGSTOP) like a sleeping laptop:
//   relay_holder PORT ID KEY
// logs in, prints "ready" and then only answers the relay's pings until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "relay_harness.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  zvr::relay_test::Client client(static_cast<unsigned short>(std::atoi(argv[1])));
  if (!client.login(argv[2], argv[3]).empty()) return 1;
  std::puts("ready");
  std::fflush(stdout);
  for (;;) pause();
}

// Overwriting secrets (passwords typed or stored) before their memory is given back.
#pragma once

#include <openssl/crypto.h>

#include <memory>
#include <string>

namespace zvr::util {

// Overwrites the whole buffer, not only the current length: a short string keeps its bytes inside
// the object, and moving from it leaves them there. The string is empty afterwards.
inline void wipe_secret(std::string& s) {
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Takes a secret into one place on the heap that is wiped when the last holder lets go, and wipes
// what is left in `s`. Jobs and callbacks capture the pointer: copying or moving it copies no
// secret bytes.
inline std::shared_ptr<std::string> hold_secret(std::string& s) {
  std::shared_ptr<std::string> held(new std::string(std::move(s)), [](std::string* p) {
    wipe_secret(*p);
    delete p;
  });
  wipe_secret(s);
  return held;
}

}  // namespace zvr::util

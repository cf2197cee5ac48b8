// A throw-away certificate authority and server certificate, made with the openssl command when a
// test starts, so no key material lives in the tree.
#pragma once

#include <filesystem>
#include <string>

namespace zvr::test {

struct TestPki {
  std::filesystem::path dir;
  std::string ca_file;    // PEM of the authority
  std::string cert_file;  // server certificate (chain) for `host`
  std::string key_file;
};

// Creates the files under `dir` (created if needed). Throws std::runtime_error when openssl fails.
// `dns_name` goes into the certificate's subjectAltName; nothing else does (no IP address).
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& dns_name = "localhost");

// A fresh empty temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zvr::test

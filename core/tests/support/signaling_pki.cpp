/*
 * Builds a throw-away PKI by running the openssl command: first a self-signed CA, then a server
 * key and CSR, then a leaf certificate signed by that CA with extensions read from a file. It also
 * provides a temporary directory that removes itself. Any failed command throws with the command
 * text.
 */
#include "support/signaling_pki.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace zvr::test {

namespace fs = std::filesystem;

namespace {

void run(const std::string& cmd) {
  // Output is discarded so openssl's progress text stays out of the test logs; only the exit
  // status is checked.
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

TestPki make_test_pki(const fs::path& dir, const std::string& dns_name) {
  fs::create_directories(dir);
  TestPki pki{dir, (dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server.key").string()};
  const auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Zavro Test CA'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " -keyout " + q(ca_key) + " -out " + q(pki.ca_file));
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + dns_name + "'" +
      " -keyout " + q(pki.key_file) + " -out " + q(csr));
  {
    // x509 -req takes the leaf's extensions, including the subjectAltName, from this file.
    std::ofstream out(ext);
    out << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
        << "subjectAltName=DNS:" << dns_name << "\n";
  }
  run("openssl x509 -req -days 2 -in " + q(csr) + " -CA " + q(pki.ca_file) + " -CAkey " + q(ca_key) +
      " -CAcreateserial -extfile " + q(ext) + " -out " + q(pki.cert_file));
  return pki;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zvr-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so tmpl then holds
  // the final path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace zvr::test

#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "absl/strings/str_cat.h"

// Certificates made at test time with the openssl tool: one CA and leaf certificates signed by it
// with the subject alternative names a test asks for (in the order given, which is the order the
// TLS stack reports them as peer identities).
namespace marrowgate::daemon::testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;  // never logged
};

class TestPki {
 public:
  // Makes the CA under `dir` (a fresh directory of the test). ok() tells whether openssl ran.
  explicit TestPki(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    ok_ = run(absl::StrCat("openssl req -x509", kKey,
                           " -keyout ca.key -out ca.pem -days 2 -subj /CN=marrowgate-test-ca"));
    ca_pem_ = read("ca.pem");
  }

  bool ok() const { return ok_; }
  const std::string& ca_pem() const { return ca_pem_; }

  // A leaf certificate `name` with common name `name` and subjectAltName `san` (openssl syntax,
  // e.g. "DNS:issuer-1,URI:spiffe://x/y,IP:127.0.0.1"). Empty texts when openssl failed.
  TestCertificate issue(const std::string& name, const std::string& san) {
    std::ofstream(dir_ / (name + ".ext")) << "subjectAltName=" << san << "\n";
    const bool made =
        run(absl::StrCat("openssl req", kKey, " -keyout ", name, ".key -out ", name,
                         ".csr -subj /CN=", name, " && openssl x509 -req -in ", name,
                         ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ", name,
                         ".ext -out ", name, ".pem"));
    ok_ = ok_ && made;
    return TestCertificate{read(name + ".pem"), read(name + ".key")};
  }

 private:
  static constexpr const char* kKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

  bool run(const std::string& command) const {
    const std::string script =
        absl::StrCat("cd '", dir_.string(), "' && (", command, ") >>openssl.log 2>&1");
    return std::system(script.c_str()) == 0;
  }
  std::string read(const std::string& file) const {
    std::ifstream in(dir_ / file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
  bool ok_ = false;
  std::string ca_pem_;
};

}  // namespace marrowgate::daemon::testing

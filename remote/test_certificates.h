// Throw-away certificates for TLS tests, made with the openssl command: a CA,
// a server certificate for 127.0.0.1 and localhost, a client certificate, and
// a second CA that signed none of them.
#ifndef VELKARO_REMOTE_TEST_CERTIFICATES_H_
#define VELKARO_REMOTE_TEST_CERTIFICATES_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace remote::testing {

// Owns a fresh temporary folder of PEM files; the destructor deletes the folder with everything in
// it, so copying is disabled to keep a single owner.
struct TestCertificates {
  std::string folder;
  std::string ca, other_ca;
  std::string server_cert, server_key;
  std::string client_cert, client_key;

  TestCertificates() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so tmpl then holds
    // the real path.
    char tmpl[] = "/tmp/brevant-certs-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    folder = tmpl;
    ca = folder + "/ca.pem";
    other_ca = folder + "/other-ca.pem";
    server_cert = folder + "/server.pem";
    server_key = folder + "/server.key";
    client_cert = folder + "/client.pem";
    client_key = folder + "/client.key";
    // Each key is a new P-256 elliptic-curve key stored without a passphrase (-nodes), so tests
    // load it without a password.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string f = folder + "/";
    // One shell chain joined with &&: the first failing step stops the rest and gives a nonzero
    // status. Certificates are valid for two days.
    const std::string script =
        "cd '" + folder + "' && "
        "openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA && "
        "openssl req -x509" + key + " -keyout other-ca.key -out other-ca.pem -days 2 "
        "-subj /CN=OtherCA && "
        "openssl req" + key + " -keyout server.key -out server.csr -subj /CN=brevant && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile server.ext && "
        "openssl req" + key + " -keyout client.key -out client.csr -subj /CN=desk && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out client.pem -days 2 >/dev/null 2>&1";
    // All output is discarded; only the exit status is checked.
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("openssl could not make the test certificates");
  }
  ~TestCertificates() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws.
    std::filesystem::remove_all(folder, ignored);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
};

}  // namespace remote::testing

#endif  // VELKARO_REMOTE_TEST_CERTIFICATES_H_

// Test certificates through the openssl program, one short-lived EC key per certificate.
#include "support/test_certificates.h"

#include <chrono>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

bool runOpenSSL(const std::string& directory, std::vector<std::string> args, std::string& error) {
  ChildOptions options;
  options.program = "/usr/bin/openssl";
  options.args = std::move(args);
  options.workingDirectory = directory;
  ChildProcess openssl(options);
  if (openssl.waitForExit(std::chrono::milliseconds(30000)) && openssl.exitStatus().exited &&
      openssl.exitStatus().code == 0) {
    return true;
  }
  error = "openssl " + options.args.front() + " failed: " + openssl.stderrText();
  return false;
}

const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

bool makeCA(const std::string& directory, const std::string& name, std::string& error) {
  std::vector<std::string> args = {"req", "-x509", "-days", "2", "-subj", "/CN=" + name + " test CA",
                                   "-keyout", name + ".key", "-out", name + ".pem"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  return runOpenSSL(directory, args, error);
}

bool makeServer(const std::string& directory, const std::string& name, const std::string& altNames,
                std::string& error) {
  if (!writeTextFile(directory + "/" + name + ".ext",
                     "subjectAltName=" + altNames + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")) {
    error = "cannot write " + name + ".ext";
    return false;
  }
  std::vector<std::string> request = {"req", "-subj", "/CN=" + name, "-keyout", name + ".key", "-out", name + ".csr"};
  request.insert(request.end(), kNewKey.begin(), kNewKey.end());
  return runOpenSSL(directory, request, error) &&
         runOpenSSL(directory,
                    {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                     "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem"},
                    error);
}

}  // namespace

bool makeTestCertificates(const std::string& directory, TestCertificates& out, std::string& error) {
  if (!makeCA(directory, "ca", error) || !makeCA(directory, "other", error) ||
      !makeServer(directory, "server", "IP:127.0.0.1,DNS:localhost", error) ||
      !makeServer(directory, "stranger", "DNS:smsc.invalid,IP:192.0.2.1", error)) {
    return false;
  }
  out.caFile = directory + "/ca.pem";
  out.otherCAFile = directory + "/other.pem";
  out.serverCert = directory + "/server.pem";
  out.serverKey = directory + "/server.key";
  out.strangerCert = directory + "/stranger.pem";
  out.strangerKey = directory + "/stranger.key";
  return true;
}

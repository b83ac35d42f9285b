// Certificates for the TLS tests, made at test time with the openssl program: a CA, a server
// certificate from it for 127.0.0.1 and "localhost", a second server certificate from the same CA
// for names the tests never connect to, and an unrelated CA that signed neither.
//
// Thread safety: plain functions; run from one test thread.
#pragma once

#include <string>

struct TestCertificates {
  std::string caFile;         // the CA that signed both server certificates
  std::string otherCAFile;    // a CA that signed nothing the tests use
  std::string serverCert;     // for IP 127.0.0.1 and DNS localhost
  std::string serverKey;
  std::string strangerCert;   // for DNS smsc.invalid and IP 192.0.2.1 only
  std::string strangerKey;
};

// Writes the files into `directory`. False with `error` set (the openssl output) when a step failed.
bool makeTestCertificates(const std::string& directory, TestCertificates& out, std::string& error);

// Helpers of the configuration tests: every field of an account in one comparable text, and running
// a loader while capturing the log lines it writes to standard output.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/smsc_account.h"
#include "log/app_log.h"

inline std::string describe(const SMSCAccount& a) {
  std::ostringstream out;
  out << "smscId=" << a.smscId << " host=" << a.host << " port=" << a.port
      << " smppVersion=" << int{a.smppVersion} << " systemId=" << a.systemId << " password=" << a.password
      << " systemType=" << a.systemType << " addrTon=" << int{a.addrTon} << " addrNpi=" << int{a.addrNpi}
      << " addressRange=" << a.addressRange << " bindQuantityTrxMin=" << a.bindQuantityTrxMin
      << " bindQuantityTxMin=" << a.bindQuantityTxMin << " bindQuantityRxMin=" << a.bindQuantityRxMin
      << " bindQuantityTrxMax=" << a.bindQuantityTrxMax << " bindQuantityTxMax=" << a.bindQuantityTxMax
      << " bindQuantityRxMax=" << a.bindQuantityRxMax << " useTls=" << a.useTls
      << " tlsCaFile=" << a.tlsCaFile << " tlsCertFile=" << a.tlsCertFile << " tlsKeyFile=" << a.tlsKeyFile
      << " enquireLinkInterval=" << a.enquireLinkInterval << " pduTimeout=" << a.pduTimeout
      << " smscDefaultCharacterSet=" << a.smscDefaultCharacterSet << " adminDown=" << a.adminDown
      << " suspendSubmit=" << a.suspendSubmit << " submitWindow=" << a.submitWindow
      << " submitLimit=" << a.submitLimit << " gsm7=" << int{static_cast<uint8_t>(a.gsm7)};
  return out.str();
}

// Runs `call` and returns the log lines it printed.
template <typename Call>
std::string logOf(Call call) {
  testing::internal::CaptureStdout();
  call();
  flushLog();
  return testing::internal::GetCapturedStdout();
}

// True if some line of `log` has this level and ends with this message.
inline bool hasLogLine(const std::string& log, const std::string& level, const std::string& message) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t levelAt = line.find(" " + level + " ");
    if (levelAt != std::string::npos && line.size() >= message.size() &&
        line.compare(line.size() - message.size(), message.size(), message) == 0) {
      return true;
    }
  }
  return false;
}

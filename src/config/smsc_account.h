// One configured SMSC account as read from the "accounts" array of the configuration file. A plain
// value: each SMPP client copies the records it loads into its own account table.
//
// Thread safety: none of its own; a record is owned by whoever holds the copy.
#pragma once

#include <cstdint>
#include <string>

#include "config/gsm7_mode.h"

struct SMSCAccount {
  uint64_t smscId = 0;  // identity of the account; the loaders default it to the 1-based position
  std::string host;     // kept with the account; sessions connect to the "hosts" entries instead
  int32_t port = 2775;
  uint8_t smppVersion = 0x34;  // interface_version of the binds
  std::string systemId;        // bind system_id, also the HTTP Basic user name
  std::string password;        // bind password, also the HTTP Basic password
  std::string systemType;
  uint8_t addrTon = 0;
  uint8_t addrNpi = 1;
  std::string addressRange;
  int32_t bindQuantityTrxMin = 1;  // the submit-side loader stores 0 unless the file says otherwise
  int32_t bindQuantityTxMin = 0;   // transmitter sessions per host; 0 counts as 1, below 0 none
  int32_t bindQuantityRxMin = 0;   // receiver sessions per host; below 1 none; always 0 on the submit side
  int32_t bindQuantityTrxMax = 1;
  int32_t bindQuantityTxMax = 0;
  int32_t bindQuantityRxMax = 0;
  bool useTls = false;         // the SMPP connection runs over TLS
  std::string tlsCaFile;       // PEM CAs to trust instead of the system store; empty: system store
  std::string tlsCertFile;     // PEM client certificate offered to the SMSC; empty: none
  std::string tlsKeyFile;      // PEM key of tlsCertFile; empty: the key is in tlsCertFile
  int32_t enquireLinkInterval = 60;  // seconds of idle time before an enquire_link
  int32_t pduTimeout = 60;           // seconds
  int32_t smscDefaultCharacterSet = 0;
  bool adminDown = false;  // sessions are not opened, and connected ones are closed
  bool suspendSubmit = false;
  int32_t submitWindow = 10;
  int32_t submitLimit = 20;
  Gsm7Mode gsm7 = Gsm7Mode::kOff;  // data_coding 0 texts as GSM 7-bit; read by the submit side only
};

// A later "accounts" entry whose smscId is already taken opens no sessions of its own; it updates
// these fields of the kept account and of every slot made from it (the caller sets `host`).
inline void applyAccountUpdate(SMSCAccount& stored, const SMSCAccount& update) {
  stored.systemId = update.systemId;
  stored.password = update.password;
  stored.systemType = update.systemType;
  stored.port = update.port;
  stored.enquireLinkInterval = update.enquireLinkInterval;
  stored.adminDown = update.adminDown;
}

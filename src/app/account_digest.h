// The fingerprint of a node's configured account list, so that nodes sharing one store notice when
// they were started with different accounts: SHA-256 over each account's identity (smscId,
// system_id, host, port, system_type, TLS) and a SHA-256 of its password, never the password
// itself, plus the "hosts" list. Account order does not matter, and neither do the bind counts:
// nodes may share an account's sessions out between them (receivers on one node only, say).
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <string>
#include <vector>

#include "config/smsc_account.h"

// 64 lowercase hex digits.
std::string accountListDigest(const std::vector<SMSCAccount>& accounts,
                              const std::vector<std::string>& hosts);


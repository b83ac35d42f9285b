// The bytes a queued message is stored as: one SubmitMessage, field by field, each length-prefixed,
// behind a version byte. Only the submit side reads them back, but a file may be older than the
// binary or damaged, so decoding checks every length and fails instead of guessing.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <string>

#include "smpp_tx/submit_message.h"

std::string encodeStoredMessage(const SubmitMessage& message);
// False (and `message` unspecified) for bytes that are not a whole message of a known version.
bool decodeStoredMessage(const std::string& bytes, SubmitMessage& message);

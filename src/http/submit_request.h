// Turns the JSON of a single or batch submission into SubmitMessage records. A key of the wrong
// JSON type throws the JSON library's type error, which the routes and workers turn into the
// internal-error document with that text.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "smpp_tx/submit_message.h"

enum class SubmitKeys {
  kFull,   // every optional key of a single request
  kBasic,  // only data_coding and registered_delivery (queued messages, batch elements)
};

// True when `body` is an object with "from", "to" and "text".
bool hasSingleRequestFields(const nlohmann::json& body);

// "async" present and true; throws when it is present and not a boolean.
bool isAsyncRequest(const nlohmann::json& body);

// True when `body` is an object whose "messages" is an array.
bool hasMessageArray(const nlohmann::json& body);

// Every element of "messages", in order, or false at the first element without from, to and text
// (then `out` is to be discarded: a batch is refused whole).
bool batchMessagesFromJSON(const nlohmann::json& body, const std::string& systemId, std::vector<SubmitMessage>& out);

// A message from an object that has from, to and text; its system_id is the authenticated one.
SubmitMessage submitMessageFromJSON(const nlohmann::json& body, const std::string& systemId, SubmitKeys keys);

// The low 8 bits of a number or boolean key (floats truncated toward zero).
uint8_t lowByteOf(const nlohmann::json& value);
// A number key as unsigned 64 bits: negative integers wrap, floats are truncated toward zero.
uint64_t unsigned64Of(const nlohmann::json& value);

// The SMS routes' reading of a JSON body: every path a parsed body takes through the single and
// batch routes and the HTTP worker, in the order they take it. Member types that do not fit throw;
// the routes and the worker catch std::exception, so that is the only thing caught here: anything
// else escaping, a crash or a sanitizer report is a fault. Converted messages are checked against
// the body they came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/submit_request.h"

using nlohmann::json;

namespace {

const std::string kSystemId = "fuzz_account";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void checkMessage(const SubmitMessage& message, const json& body) {
  if (message.system_id != kSystemId) fail("system_id is not the authenticated one");
  if (message.source_addr != body.at("from").get<std::string>()) fail("from changed");
  if (message.short_message != body.at("text").get<std::string>()) fail("text changed");
  const json& to = body.at("to");
  const size_t destinations = to.is_array() ? to.size() : 1;
  if (message.destinations.size() != destinations) fail("destination count changed");
  if (!body.contains("data_coding") && message.data_coding != 1) fail("data_coding default is not 1");
  if (!body.contains("registered_delivery") && message.registered_delivery != 0)
    fail("receipt asked for unasked");
}

// The routes answer a caught exception with a document carrying its text, written outside the
// try: building and writing that document must not throw in turn.
void answerWithError(const std::exception& e) {
  const json document = {{"success", false}, {"error", e.what()}};
  (void)document.dump();
}

// What the route runs on the requesting connection's thread, then what the worker runs.
void singleRoute(const json& body) {
  try {
    if (!hasSingleRequestFields(body)) return;
    if (isAsyncRequest(body)) {
      checkMessage(submitMessageFromJSON(body, kSystemId, SubmitKeys::kBasic), body);
      return;
    }
  } catch (const std::exception& e) {
    answerWithError(e);
    return;
  }
  try {
    if (!hasSingleRequestFields(body)) fail("the worker sees a body the route refused");
    checkMessage(submitMessageFromJSON(body, kSystemId, SubmitKeys::kFull), body);
  } catch (const std::exception& e) {
    answerWithError(e);
  }
}

void batchRoute(const json& body, bool worker) {
  try {
    if (!hasMessageArray(body)) return;
    if (!worker && !isAsyncRequest(body)) return;
    std::vector<SubmitMessage> messages;
    if (!batchMessagesFromJSON(body, kSystemId, messages)) return;
    const json& elements = body.at("messages");
    if (messages.size() != elements.size()) fail("batch lost or gained messages");
    for (size_t i = 0; i < messages.size(); ++i) checkMessage(messages[i], elements[i]);
  } catch (const std::exception& e) {
    answerWithError(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const json body = json::parse(data, data + size, nullptr, false);
  if (body.is_discarded()) return 0;
  singleRoute(body);
  batchRoute(body, false);
  batchRoute(body, true);
  return 0;
}

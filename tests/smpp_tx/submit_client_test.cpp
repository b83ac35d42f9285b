// The submit client against a scripted SMSC over real sockets: binding, back-off, submission,
// responses, pacing, queueing and worker scaling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "smpp_tx/smpp_submit_sm_client.h"
#include "smpp_tx/test_smsc.h"
#include "store/sqlite_message_store.h"
#include "support/temp_dir.h"

namespace {

// An embedded message store in `dir`; null (and a failure) when it cannot be opened.
std::shared_ptr<MessageStore> openStore(const TempDir& dir) {
  SQLiteStoreOptions options;
  options.path = dir.file("store.db");
  std::string error;
  std::shared_ptr<MessageStore> store = SQLiteMessageStore::open(options, error);
  EXPECT_TRUE(store) << error;
  return store;
}

// A real store that counts the claims made on it: each is a sync, which is what a message that
// cannot go out must not cost again and again.
class ClaimCountingStore : public MessageStore {
 public:
  explicit ClaimCountingStore(std::shared_ptr<MessageStore> inner) : inner_(std::move(inner)) {}
  int claims() const { return claims_.load(); }

  StoreResult admit(const std::vector<NewStoredMessage>& messages, std::vector<uint64_t>& ids) override {
    return inner_->admit(messages, ids);
  }
  void admitAsync(std::shared_ptr<const std::vector<NewStoredMessage>> messages,
                  AdmitCallback done) override {
    inner_->admitAsync(std::move(messages), std::move(done));
  }
  StoreResult claimUnfinished(std::vector<StoredMessage>& out) override {
    return inner_->claimUnfinished(out);
  }
  StoreResult claimForSending(uint64_t id) override {
    ++claims_;
    return inner_->claimForSending(id);
  }
  void claimForSendingAsync(uint64_t id, ClaimCallback done) override {
    ++claims_;
    inner_->claimForSendingAsync(id, std::move(done));
  }
  void markSending(uint64_t id, uint32_t sequenceNumber) override { inner_->markSending(id, sequenceNumber); }
  void markDone(uint64_t id, const std::string& smscMessageId) override {
    inner_->markDone(id, smscMessageId);
  }
  void markFailed(uint64_t id, uint32_t status) override { inner_->markFailed(id, status); }
  void requeue(uint64_t id, uint64_t notBeforeUs, uint32_t status) override {
    inner_->requeue(id, notBeforeUs, status);
  }
  StoreResult flush() override { return inner_->flush(); }
  bool find(uint64_t id, StoredMessage& out) override { return inner_->find(id, out); }
  StoreCounts counts() override { return inner_->counts(); }
  bool available() override { return inner_->available(); }

 private:
  std::shared_ptr<MessageStore> inner_;
  std::atomic<int> claims_{0};
};

constexpr uint64_t kMs = 1000;

struct Response {
  uint32_t sequence;
  uint32_t status;
  std::string messageId;
};

class SubmitClient : public ::testing::Test {
 protected:
  static SubmitTiming fastTiming() {
    SubmitTiming t;
    t.reconnect.baseUs = 50 * kMs;
    t.reconnect.capUs = 250 * kMs;
    t.connectSpacingUs = 20 * kMs;
    t.cleanupRetryUs = 50 * kMs;
    t.sweepIntervalUs = 50 * kMs;
    t.queueRetryUs = 50 * kMs;
    return t;
  }

  void start(SubmitTiming timing = fastTiming(), uint64_t intervalUs = 0, int minWorkers = 2) {
    client = std::make_unique<SMPPSubmitSMClient>(timing);
    WorkerPoolSettings settings = kMessageWorkerDefaults;
    settings.intervalUs = intervalUs;
    settings.initialWorkers = timing.initialWorkers;
    settings.minWorkers = minWorkers;
    client->applyWorkerSettings(settings);
    client->setResponseCallback([this](uint32_t seq, uint32_t status, const std::string& id) {
      std::lock_guard<std::mutex> lock(responsesLock);
      responses.push_back({seq, status, id});
    });
  }

  void runLoop() {
    loop = std::thread([this] { client->runLoop(); });
  }

  SMSCAccount account(uint64_t smscId = 7, const std::string& systemId = "acme") {
    SMSCAccount a;
    a.smscId = smscId;
    a.port = smsc.port();
    a.systemId = systemId;
    a.password = "pw";
    return a;
  }

  void TearDown() override {
    if (client) client->stop();
    if (loop.joinable()) loop.join();
    client.reset();
  }

  SubmitMessage message(std::vector<std::string> destinations, std::string text = "hello") {
    SubmitMessage m;
    m.source_addr = "Relvane";
    m.destinations = std::move(destinations);
    m.short_message = std::move(text);
    m.system_id = "acme";
    return m;
  }

  std::vector<Response> responsesSoFar() {
    std::lock_guard<std::mutex> lock(responsesLock);
    return responses;
  }

  TestSMSC smsc;
  std::unique_ptr<SMPPSubmitSMClient> client;
  std::thread loop;
  std::mutex responsesLock;
  std::vector<Response> responses;
};

// Offset of short_message in a submit_sm body with the given C-string fields.
size_t smLengthOffset(const std::vector<uint8_t>& body) {
  size_t pos = 0;
  auto skipCString = [&] {
    while (body[pos++] != 0) {
    }
  };
  skipCString();  // service_type
  pos += 2;
  skipCString();  // source_addr
  pos += 2;
  skipCString();  // destination_addr
  pos += 3;
  skipCString();  // schedule_delivery_time
  skipCString();  // validity_period
  pos += 4;
  return pos;  // sm_length
}

TEST_F(SubmitClient, BindsSubmitsSingleAndMultipartAndAnswersEnquireLink) {
  start();
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->isReady(); }));
  EXPECT_TRUE(client->validateCredentials("acme", "pw"));
  EXPECT_FALSE(client->validateCredentials("acme", "pW"));

  std::vector<DestinationResult> single = client->sendSMSToSessionsForSystemId(message({"4901"}), "acme");
  ASSERT_EQ(single.size(), 1u);
  ASSERT_TRUE(single[0].success);
  ASSERT_EQ(single[0].message_ids.size(), 1u);

  std::vector<DestinationResult> multi =
      client->sendSMSToSessionsForSystemId(message({"4902"}, std::string(161, 'x')), "acme");
  ASSERT_TRUE(multi[0].success);
  ASSERT_EQ(multi[0].message_ids.size(), 2u);

  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 3; }));
  const auto submits = smsc.receivedOf(kSubmitSM);
  ASSERT_EQ(submits.size(), 3u);
  EXPECT_EQ(single[0].message_ids[0], "pending_" + std::to_string(submits[0].header.sequenceNumber));
  const size_t smAt = smLengthOffset(submits[0].body);
  EXPECT_EQ(submits[0].body[smAt], 5);
  EXPECT_EQ(std::string(submits[0].body.begin() + smAt + 1, submits[0].body.end()), "hello");

  uint8_t reference = 0;
  for (int part = 1; part <= 2; ++part) {
    const std::vector<uint8_t>& body = submits[part].body;
    const size_t at = smLengthOffset(body);
    EXPECT_EQ(body[at - 9], 0x40);  // esm_class (UDHI), before 3 bytes, two empty times and 4 bytes
    EXPECT_EQ(body[at], part == 1 ? 6 + 153 : 6 + 8);
    const std::vector<uint8_t> udh(body.begin() + at + 1, body.begin() + at + 7);
    if (part == 1) reference = udh[3];
    EXPECT_EQ(udh, (std::vector<uint8_t>{0x05, 0x00, 0x03, reference, 0x02, static_cast<uint8_t>(part)}));
    EXPECT_NE(reference, 0);
  }
  for (const Response& r : responsesSoFar()) {
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.messageId, "msg-" + std::to_string(r.sequence));
  }
  EXPECT_EQ(client->pendingCount(), 0u);

  smsc.sendToAll(kEnquireLink, 0x4242);
  ASSERT_TRUE(TestSMSC::waitFor([&] {
    for (const auto& r : smsc.receivedOf(kEnquireLinkResp)) {
      if (r.header.sequenceNumber == 0x4242) return true;
    }
    return false;
  }));
}

TEST_F(SubmitClient, ResponsesOutOfOrderAndErrorStatusesReachTheCallback) {
  smsc.holdSubmitResponses = true;
  start();
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->isReady(); }));
  std::set<uint32_t> filed;
  SubmitHooks hooks;
  hooks.beforeSend = [&](uint32_t seq, const std::string&) { filed.insert(seq); };
  const auto results = client->sendSMSToSessionsForSystemId(message({"1", "2", "3"}), "acme", hooks);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.heldCount() == 3; }));
  EXPECT_EQ(filed.size(), 3u);

  const uint32_t failing = std::stoul(results[1].message_ids[0].substr(8));
  smsc.releaseHeld([&](uint32_t seq) { return seq == failing ? 0x45u : 0u; });
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 3; }));
  const auto got = responsesSoFar();
  // Released last-first: the callback sees them in that order, each with its own status.
  EXPECT_EQ("pending_" + std::to_string(got[0].sequence), results[2].message_ids[0]);
  EXPECT_EQ("pending_" + std::to_string(got[2].sequence), results[0].message_ids[0]);
  for (const Response& r : got) {
    EXPECT_TRUE(filed.count(r.sequence));
    EXPECT_EQ(r.status, r.sequence == failing ? 0x45u : 0u);
  }
  EXPECT_EQ(client->pendingCount(), 0u);
}

TEST_F(SubmitClient, RefusedBindDropsTheSessionAndRetriesOnTheBackOff) {
  smsc.bindStatus = 0x0D;
  SubmitTiming timing = fastTiming();
  timing.reconnect.baseUs = 100 * kMs;
  timing.reconnect.capUs = 1000 * kMs;
  timing.jitter = [](uint64_t, uint64_t high) { return high; };
  start(timing);
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kBindTransmitter).size() >= 3; }));
  EXPECT_EQ(client->connectedSessionCount(), 0);
  EXPECT_GE(smsc.closedCount(), 2);  // the client hung up after each refusal
  const auto accepts = smsc.acceptTimesUs();
  // A successful connect does not restart the back-off, a refused bind counts as a failure: the
  // waits double, 100 ms then 200 ms (lower bounds only: the SMSC side may see them late, never early).
  EXPECT_GE(accepts[1] - accepts[0], 95 * kMs);
  EXPECT_GE(accepts[2] - accepts[1], 195 * kMs);
  smsc.bindStatus = 0;
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->isReady(); }));
}

TEST_F(SubmitClient, SilentBindIsDroppedAfterTheBindDeadline) {
  smsc.answerBinds = false;
  SubmitTiming timing = fastTiming();
  timing.bindDeadlineUs = 150 * kMs;
  start(timing);
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.closedCount() >= 1; }));
  const auto binds = smsc.receivedOf(kBindTransmitter);
  ASSERT_GE(binds.size(), 1u);
  EXPECT_EQ(client->connectedSessionCount(), 0);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.acceptedCount() >= 2; }));  // and retried
}

TEST_F(SubmitClient, AdminDownAndDuplicateSmscId) {
  start();
  SMSCAccount down = account(9, "other");
  down.adminDown = true;
  client->registerAccount(down, {"127.0.0.1"});
  client->registerAccount(account(), {"127.0.0.1"});
  const size_t slots = client->slotCount();
  EXPECT_EQ(slots, 2u);
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->isReady(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(smsc.acceptedCount(), 1);  // only the account that is up

  SMSCAccount update = account();
  update.password = "new";
  update.adminDown = true;
  client->registerAccount(update, {"127.0.0.1", "127.0.0.1"});
  EXPECT_EQ(client->slotCount(), slots);  // an update creates no slots
  EXPECT_TRUE(client->validateCredentials("acme", "new"));
  EXPECT_FALSE(client->validateCredentials("acme", "pw"));
  ASSERT_TRUE(
      TestSMSC::waitFor([&] { return client->connectedSessionCount() == 0 && smsc.closedCount() == 1; }));
  const auto results = client->sendSMSToSessionsForSystemId(message({"1"}), "acme");
  EXPECT_EQ(results[0].error_code, 13u);
  EXPECT_EQ(results[0].error_message, "No available TX sessions for system_id: acme");
}

TEST_F(SubmitClient, SlotIndexesNeverReachTheNextAccountsKeys) {
  start();
  SMSCAccount many = account(7, "acme");
  many.bindQuantityTxMin = 200;
  client->registerAccount(many, {"127.0.0.1", "127.0.0.2"});  // 400 asked, 256 fit the key
  EXPECT_EQ(client->slotCount(), 256u);
  client->registerAccount(account(8, "other"), {"127.0.0.1"});
  EXPECT_EQ(client->slotCount(), 257u);  // account 8's first slot is its own
}

TEST_F(SubmitClient, TwoHostsGiveAlternatingSlots) {
  TestSMSC second("127.0.0.2", smsc.port());
  ASSERT_TRUE(second.bound());
  start();
  SMSCAccount a = account();
  a.bindQuantityTxMin = 2;
  client->registerAccount(a, {"127.0.0.1", "127.0.0.2"});
  EXPECT_EQ(client->slotCount(), 4u);
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->connectedSessionCount() == 4; }));
  EXPECT_EQ(smsc.acceptedCount(), 2);
  EXPECT_EQ(second.acceptedCount(), 2);
  const auto first = smsc.acceptTimesUs();
  const auto other = second.acceptTimesUs();
  // Slot order 0..3 alternates the hosts, one connection per spacing interval.
  EXPECT_LT(first[0], other[0]);
  EXPECT_LT(other[0], first[1]);
  EXPECT_LT(first[1], other[1]);
}

TEST_F(SubmitClient, SpacingPacesABurstWithoutDroppingAnything) {
  constexpr uint64_t kIntervalUs = 40 * kMs;
  start(fastTiming(), kIntervalUs);
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->isReady(); }));

  std::vector<uint64_t> firstPartAt;
  SubmitHooks hooks;
  hooks.beforeSend = [&](uint32_t, const std::string&) { firstPartAt.push_back(wallClockUs()); };
  const auto results = client->sendSMSToSessionsForSystemId(message({"1", "2", "3", "4"}), "acme", hooks);
  for (const auto& r : results) EXPECT_TRUE(r.success) << r.destination << " " << r.error_code;
  ASSERT_EQ(firstPartAt.size(), 4u);
  for (size_t i = 1; i < firstPartAt.size(); ++i) EXPECT_GE(firstPartAt[i] - firstPartAt[i - 1], kIntervalUs);

  // Asynchronous: the same through the queue, several workers competing for the one session.
  for (int i = 0; i < 3; ++i)
    client->queueMessage(message({"a" + std::to_string(i), "b" + std::to_string(i)}));
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == 10; }));
  const auto submits = smsc.receivedOf(kSubmitSM);
  // Six destinations on one session take at least five intervals (5 ms for delivery jitter).
  EXPECT_GE(submits[9].atUs - submits[4].atUs + 5 * kMs, 5 * kIntervalUs);
}

// The largest interval the configuration takes holds the next submission back: the time of the last
// one plus the interval must not wrap round into the past and let everything through at once.
TEST_F(SubmitClient, TheLargestSpacingIntervalHoldsTheNextSubmissionBack) {
  start(fastTiming(), std::numeric_limits<uint64_t>::max() / 1000 * 1000);
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->isReady(); }));
  client->queueMessage(message({"1", "2"}));
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(smsc.receivedOf(kSubmitSM).size(), 1u);
}

TEST_F(SubmitClient, NoBoundSessionIsError13AndAQueuedMessageWaitsForOne) {
  smsc.bindStatus = 0x0D;
  start();
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  const auto now = client->sendSMSToSessionsForSystemId(message({"1", "2"}), "acme");
  for (const auto& r : now) EXPECT_EQ(r.error_code, 13u);
  EXPECT_EQ(client->sendSMSToSessionsForSystemId(message({"1"}), "nobody")[0].error_code, 13u);
  EXPECT_EQ(client->sendSMSToSessions(message({"1"}))[0].error_message, "No available TX sessions");

  client->queueMessage(message({"later"}));
  int current, target, min, max;
  size_t queued = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several retries
  // The backlog shows in the statistics (between retries; a worker may hold it for an instant).
  EXPECT_TRUE(TestSMSC::waitFor([&] {
    client->getWorkerStats(current, target, min, max, queued);
    return queued == 1;
  }));
  EXPECT_TRUE(smsc.receivedOf(kSubmitSM).empty());

  smsc.bindStatus = 0;
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == 1; }));
  client->getWorkerStats(current, target, min, max, queued);
  EXPECT_EQ(queued, 0u);
}

// A stored message that finds no bound session at all is not taken up again every retry interval
// (that kept a core busy while the SMSC was down with a full queue): the bind itself wakes it.
TEST_F(SubmitClient, AStoredMessageWaitingForAnySessionGoesOutAsSoonAsOneBinds) {
  TempDir dir;
  std::shared_ptr<MessageStore> store = openStore(dir);
  ASSERT_TRUE(store);
  smsc.bindStatus = 0x0D;
  start();
  client->attachStore(store);
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  ASSERT_EQ(client->queueMessages({message({"later"})}), QueueOutcome::kQueued);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the retry interval
  EXPECT_TRUE(smsc.receivedOf(kSubmitSM).empty());

  smsc.bindStatus = 0;
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == 1; }));
  client->stop();
  if (loop.joinable()) loop.join();
  client.reset();
  ASSERT_EQ(store->flush(), StoreResult::kOk);
  EXPECT_EQ(store->counts().queued, 0u);
}

// The same when only its own account is down while another is bound: the other account's session
// cannot carry it, so it is neither claimed nor tried until its own account binds.
TEST_F(SubmitClient, AStoredMessageForAnAccountThatIsDownWaitsForThatAccountsBind) {
  TempDir dir;
  auto store = std::make_shared<ClaimCountingStore>(openStore(dir));
  TestSMSC otherSmsc;
  otherSmsc.bindStatus = 0x0D;
  start();
  client->attachStore(store);
  client->registerAccount(account(7, "acme"), {"127.0.0.1"});
  SMSCAccount other = account(8, "other");
  other.port = otherSmsc.port();
  client->registerAccount(other, {"127.0.0.1"});
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->connectedSessionCount() == 1; }));
  SubmitMessage forOther = message({"later"});
  forOther.system_id = "other";
  ASSERT_EQ(client->queueMessages({forOther}), QueueOutcome::kQueued);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six retry intervals
  EXPECT_EQ(store->claims(), 0);
  EXPECT_TRUE(otherSmsc.receivedOf(kSubmitSM).empty());

  otherSmsc.bindStatus = 0;
  ASSERT_TRUE(TestSMSC::waitFor([&] { return otherSmsc.receivedOf(kSubmitSM).size() == 1; }));
  EXPECT_EQ(store->claims(), 1);
  EXPECT_TRUE(smsc.receivedOf(kSubmitSM).empty());
  client->stop();  // before the store's directory goes
  if (loop.joinable()) loop.join();
  client.reset();
}

TEST_F(SubmitClient, TextsThatCannotBeSentFailTheirDestinationOnly) {
  start();
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->isReady(); }));
  SubmitMessage invalid = message({"1", "2"}, "caf\xC3");
  invalid.data_coding = 8;
  for (const auto& r : client->sendSMSToSessionsForSystemId(invalid, "acme")) {
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error_message, "Invalid UTF-8 text for data_coding 8");
  }
  const auto tooLong =
      client->sendSMSToSessionsForSystemId(message({"1"}, std::string(255 * 153 + 1, 'x')), "acme");
  EXPECT_EQ(tooLong[0].error_code, kSubmitErrorInvalidLength);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(smsc.receivedOf(kSubmitSM).empty());
}

// destination_addr of a submit_sm body.
std::string destinationOf(const std::vector<uint8_t>& body) {
  size_t pos = 0;
  auto cString = [&] {
    std::string text;
    while (pos < body.size() && body[pos] != 0) text.push_back(static_cast<char>(body[pos++]));
    ++pos;
    return text;
  };
  cString();  // service_type
  pos += 2;
  cString();  // source_addr
  pos += 2;
  return cString();
}

// A client sending as fast as it is answered is held back while more messages wait for a worker
// than the pacing limit; held back, not refused: every request is queued, answered in its order,
// and sent.
TEST_F(SubmitClient, AsyncRequestsWaitWhileTheBacklogIsAboveThePacingLimit) {
  start(fastTiming(), 40 * kMs);  // one session sends one message per 40 ms
  client->setAsyncPacingBacklog(2);
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->isReady(); }));
  constexpr int kRequests = 20;
  std::mutex answeredLock;
  std::vector<int> answered;
  size_t mostWaiting = 0;
  for (int i = 0; i < kRequests; ++i) {
    client->queueMessagesAsync({message({std::to_string(i)})}, [&, i](QueueOutcome outcome) {
      EXPECT_EQ(outcome, QueueOutcome::kQueued) << i;
      std::lock_guard<std::mutex> lock(answeredLock);
      answered.push_back(i);
    });
    mostWaiting = std::max(mostWaiting, client->pacedRequestCount());
  }
  EXPECT_GT(mostWaiting, 0u);
  ASSERT_TRUE(TestSMSC::waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(answeredLock);
        return answered.size() == kRequests;
      },
      10000));
  std::vector<int> inOrder(kRequests);
  for (int i = 0; i < kRequests; ++i) inOrder[i] = i;
  {
    std::lock_guard<std::mutex> lock(answeredLock);
    EXPECT_EQ(answered, inOrder);
  }
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == kRequests; }, 10000));
}

TEST_F(SubmitClient, TheQueueAdmitsWholeRequestsUpToItsMaximumAndCountsParkedMessages) {
  smsc.bindStatus = 0x0D;
  start();
  client->setAsyncQueueMax(3);
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  const struct {
    std::vector<std::string> destinations;  // one message per destination
    bool admitted;
  } requests[] = {{{"1", "2"}, true}, {{"3", "4"}, false}, {{"5"}, true}, {{"6"}, false}, {{}, true}};
  for (const auto& request : requests) {
    std::vector<SubmitMessage> messages;
    for (const std::string& to : request.destinations) messages.push_back(message({to}));
    EXPECT_EQ(client->queueMessages(messages) == QueueOutcome::kQueued, request.admitted)
        << request.destinations.size();
  }
  // Tried, found no bound session, parked: still held, so still no room.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(client->queueMessage(message({"7"})));
  int current, target, min, max;
  size_t queued = 0;
  client->getWorkerStats(current, target, min, max, queued);
  EXPECT_LE(queued, 3u);

  smsc.bindStatus = 0;
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == 3; }));
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->queueMessage(message({"8"})); }));
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::multiset<std::string> sent;
  for (const auto& submit : smsc.receivedOf(kSubmitSM)) sent.insert(destinationOf(submit.body));
  EXPECT_EQ(sent, (std::multiset<std::string>{"1", "2", "5", "8"}));
}

// A service whose store could not be opened must not answer "queued" for messages nothing keeps;
// synchronous sending does not need the store and goes on.
TEST_F(SubmitClient, WithoutAUsableStoreQueueingIsRefusedAndNothingIsHeldOrSent) {
  start();
  client->setAsyncQueueMax(2);
  client->refuseUnstoredMessages();
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->isReady(); }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client->queueMessages({message({"1"}), message({"2"})}), QueueOutcome::kStoreUnavailable) << i;
  }
  EXPECT_FALSE(client->queueMessage(message({"3"})));
  int current, target, min, max;
  size_t queued = 0;
  client->getWorkerStats(current, target, min, max, queued);
  EXPECT_EQ(queued, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(smsc.receivedOf(kSubmitSM).empty());

  const auto now = client->sendSMSToSessionsForSystemId(message({"4"}), "acme");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(now[0].success);
  EXPECT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == 1; }));
}

TEST_F(SubmitClient, SweeperExpiresUnansweredSubmitsAndALateAnswerStillReachesTheCallback) {
  smsc.holdSubmitResponses = true;
  SubmitTiming timing = fastTiming();
  timing.pendingExpiryUs = 100 * kMs;
  start(timing);
  client->registerAccount(account(), {"127.0.0.1"});
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->isReady(); }));
  // A synchronous part: a queued one is left to its session's own answer wait.
  SubmitHooks hooks;
  hooks.deadlineUs = wallClockUs() + 5000 * kMs;
  ASSERT_TRUE(client->sendSMSToSessionsForSystemId(message({"1"}), "acme", hooks)[0].success);
  EXPECT_EQ(client->pendingCount(), 1u);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return client->pendingCount() == 0; }));
  smsc.releaseHeld([](uint32_t) { return 0u; });
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 1; }));
}

TEST_F(SubmitClient, WorkersScaleUpAboveTheThresholdAndDownBelowHalfOfIt) {
  smsc.bindStatus = 0x0D;
  SubmitTiming timing = fastTiming();
  timing.scaleCheckIntervalUs = 300 * kMs;
  timing.queueRetryUs = 60 * 1000 * kMs;  // parked until a session binds
  start(timing, 0, /*minWorkers=*/4);
  client->checkAndScaleWorkers();  // empty queue at the minimum: no change, but the clock starts
  const uint64_t firstCheckUs = wallClockUs();
  client->registerAccount(account(), {"127.0.0.1"});
  for (int i = 0; i < 11; ++i) client->queueMessage(message({std::to_string(i)}));
  int current, target, min, max;
  size_t queued = 0;
  ASSERT_TRUE(TestSMSC::waitFor([&] {
    client->getWorkerStats(current, target, min, max, queued);
    return queued == 11;  // every message tried once and parked
  }));
  ASSERT_LT(wallClockUs() - firstCheckUs, timing.scaleCheckIntervalUs) << "machine too slow for this test";
  EXPECT_EQ(target, 4);
  client->checkAndScaleWorkers();  // inside the interval: nothing
  client->getWorkerStats(current, target, min, max, queued);
  EXPECT_EQ(target, 4);

  std::this_thread::sleep_for(
      std::chrono::microseconds(firstCheckUs + timing.scaleCheckIntervalUs - wallClockUs()));
  client->checkAndScaleWorkers();
  client->getWorkerStats(current, target, min, max, queued);
  EXPECT_EQ(target, 6);
  EXPECT_EQ(current, 6);

  smsc.bindStatus = 0;
  runLoop();
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == 11; }));
  std::vector<int> targets{6};
  ASSERT_TRUE(TestSMSC::waitFor(
      [&] {
        client->checkAndScaleWorkers();
        client->getWorkerStats(current, target, min, max, queued);
        if (target != targets.back()) targets.push_back(target);
        return current == 4;
      },
      5000));
  EXPECT_EQ(targets, (std::vector<int>{6, 5, 4}));  // one worker per decision, down to the minimum
}

TEST_F(SubmitClient, WorkersLeftOnScaleDownAreJoinedNotKeptForever) {
  start();
  WorkerPoolSettings settings = kMessageWorkerDefaults;
  int current, target, min, max;
  size_t queued = 0;
  auto settle = [&](int workers) {
    settings.initialWorkers = workers;
    client->applyWorkerSettings(settings);
    return TestSMSC::waitFor([&] {
      client->getWorkerStats(current, target, min, max, queued);
      return current == workers;
    });
  };
  for (int cycle = 0; cycle < 10; ++cycle) {
    ASSERT_TRUE(settle(8));
    ASSERT_TRUE(settle(2));
  }
  // The last leavers are joined soon after they left, with no further adjustment to prompt it.
  EXPECT_TRUE(TestSMSC::waitFor([&] { return client->workerThreadCount() == 2u; }));
  ASSERT_TRUE(settle(2));
  EXPECT_EQ(client->workerThreadCount(), 2u);
}

// The concatenation header of a part: IEI 0x00, length 3, then reference, total, part.
const std::vector<uint8_t> kUdh = {0x05, 0x00, 0x03};

// The SMSC link under strain: windows, throttling, lost answers and PDUs it should not send.
class SubmitLink : public SubmitClient {
 protected:
  void startBound(SMSCAccount a, SubmitTiming timing = fastTiming()) {
    start(timing);
    client->registerAccount(a, {"127.0.0.1"});
    runLoop();
    ASSERT_TRUE(TestSMSC::waitFor([&] { return client->isReady(); }));
  }
  static SubmitHooks syncHooks(uint64_t budgetUs = 5000 * kMs) {
    SubmitHooks hooks;
    hooks.deadlineUs = wallClockUs() + budgetUs;
    return hooks;
  }
};

TEST_F(SubmitLink, WindowHoldsSubmissionsBackUntilAnswersCome) {
  smsc.holdSubmitResponses = true;
  SMSCAccount a = account();
  a.submitWindow = 2;
  startBound(a);
  std::vector<DestinationResult> results;
  std::thread sender([&] { results = client->sendSMSToSessionsForSystemId(message({"1", "2", "3", "4", "5"}), "acme", syncHooks()); });
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.heldCount() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(smsc.receivedOf(kSubmitSM).size(), 2u);  // the third waits for room
  for (const size_t sent : {4u, 5u}) {
    smsc.releaseHeld([](uint32_t) { return 0u; });
    ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == sent; })) << sent;
  }
  smsc.releaseHeld([](uint32_t) { return 0u; });
  sender.join();
  ASSERT_EQ(results.size(), 5u);
  for (const DestinationResult& r : results) EXPECT_TRUE(r.success) << r.destination;
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 5; }));
}

// An event loop submits with noWait: whatever would make it sleep (a full window, a throttling
// pause, a second part) comes back as would_wait with nothing sent and nothing filed, so that a
// thread that may wait can take the whole destination over; what can go now goes at once.
TEST_F(SubmitLink, ACallerThatMustNotWaitIsToldSoAndNothingIsSent) {
  smsc.holdSubmitResponses = true;
  SMSCAccount a = account();
  a.submitWindow = 1;
  SubmitTiming timing = fastTiming();
  timing.throttlePauseFirstUs = 1000 * kMs;
  startBound(a, timing);
  std::vector<uint32_t> filed;
  SubmitHooks noWait = syncHooks();
  noWait.noWait = true;
  noWait.beforeSend = [&](uint32_t seq, const std::string&) { filed.push_back(seq); };
  auto submitNow = [&](const std::string& text) {
    return client->sendSMSToSessionsForSystemId(message({"4901"}, text), "acme", noWait).at(0);
  };
  auto expectLeftAlone = [&](const DestinationResult& r, size_t sentBefore, size_t filedBefore) {
    EXPECT_TRUE(r.would_wait);
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.message_ids.empty());
    EXPECT_EQ(smsc.receivedOf(kSubmitSM).size(), sentBefore);
    EXPECT_EQ(filed.size(), filedBefore);
  };

  // Room in the window: sent at once, filed first.
  const DestinationResult first = submitNow("hello");
  EXPECT_TRUE(first.success);
  EXPECT_FALSE(first.would_wait);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.heldCount() == 1; }));
  ASSERT_EQ(filed.size(), 1u);
  // The window of one is full now; a long text would need two submit_sm in any case.
  for (const std::string& text : {std::string("hello"), std::string(200, 'x')}) {
    SCOPED_TRACE(text.size());
    expectLeftAlone(submitNow(text), 1, 1);
  }

  // Answered "throttled": the session pauses for a second (the part goes again after it).
  smsc.holdSubmitResponses = false;
  smsc.releaseHeld([](uint32_t) { return 0x58u; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expectLeftAlone(submitNow("hello"), 1, 1);
  // Once the pause is over and the first message answered, the same call goes out at once.
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 1; }, 5000));
  EXPECT_TRUE(submitNow("hello").success);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 2; }));
  EXPECT_EQ(filed.size(), 2u);

  // No session of the account at all is a final answer, not a wait.
  const DestinationResult none =
      client->sendSMSToSessionsForSystemId(message({"4902"}), "nobody", noWait).at(0);
  EXPECT_FALSE(none.would_wait);
  EXPECT_EQ(none.error_code, kSubmitErrorNoSession);
}

TEST_F(SubmitLink, ThrottledPartsAreSentAgainAndTheCallerHearsOnlyTheFinalAnswer) {
  // Throttled, then accepted; "message queue full", then accepted: in a submit_sm_resp, then the
  // same two in a generic_nack, which must pause the session just as well.
  smsc.submitStatus = [seen = std::make_shared<std::atomic<int>>(0)](const TestSMSC::Received&) {
    const int n = ++*seen;
    return n % 4 == 1 ? 0x58u : n % 4 == 3 ? 0x14u : 0u;
  };
  SubmitTiming timing = fastTiming();
  timing.throttlePauseFirstUs = 100 * kMs;
  startBound(account(), timing);
  for (const std::string destination : {"4901", "4902", "4903", "4904"}) {
    SCOPED_TRACE(destination);
    smsc.nackRefusals = destination >= "4903";
    const size_t before = smsc.receivedOf(kSubmitSM).size();
    const size_t answersBefore = responsesSoFar().size();
    std::set<uint32_t> filed;
    SubmitHooks hooks = syncHooks();
    hooks.beforeSend = [&](uint32_t seq, const std::string&) { filed.insert(seq); };
    ASSERT_TRUE(client->sendSMSToSessionsForSystemId(message({destination}), "acme", hooks).at(0).success);
    ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == answersBefore + 1; }));
    const std::vector<TestSMSC::Received> all = smsc.receivedOf(kSubmitSM);
    ASSERT_EQ(all.size(), before + 2);
    const TestSMSC::Received& first = all[before];
    const TestSMSC::Received& again = all[before + 1];
    // The same part under a new number, not before the session's pause was over.
    EXPECT_EQ(first.body, again.body);
    EXPECT_NE(first.header.sequenceNumber, again.header.sequenceNumber);
    EXPECT_GE(again.atUs - first.atUs, 100 * kMs);
    const Response answer = responsesSoFar().back();
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(filed, std::set<uint32_t>{answer.sequence});
    EXPECT_EQ(answer.messageId, "msg-" + std::to_string(again.header.sequenceNumber));
  }
}

TEST_F(SubmitLink, AQueuedPartTheSMSCAnswersWithASystemErrorWaitsLongerEachTime) {
  // ESME_RSYSERR three times, then accepted.
  smsc.submitStatus = [seen = std::make_shared<std::atomic<int>>(0)](const TestSMSC::Received&) {
    return ++*seen <= 3 ? 0x08u : 0u;
  };
  SubmitTiming timing = fastTiming();
  timing.queueRetryUs = 100 * kMs;
  startBound(account(), timing);
  client->queueMessage(message({"4903"}));
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 1; }, 5000));
  EXPECT_EQ(responsesSoFar().at(0).status, 0u);
  const std::vector<TestSMSC::Received> all = smsc.receivedOf(kSubmitSM);
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].body, all[0].body);
    EXPECT_GE(all[i].atUs - all[i - 1].atUs, (100 * kMs) << (i - 1)) << "wait before try " << i + 1;
  }
}

TEST_F(SubmitLink, AQueuedMessageThrottlingKeepsBackLongerThanAWorkerWaitsIsSentLater) {
  smsc.submitStatus = [seen = std::make_shared<std::atomic<int>>(0)](const TestSMSC::Received&) {
    return ++*seen == 1 ? 0x58u : 0u;
  };
  SubmitTiming timing = fastTiming();
  timing.throttlePauseFirstUs = 500 * kMs;
  timing.pendingExpiryUs = 100 * kMs;  // how long a queued message's worker waits for a session
  startBound(account(), timing);
  client->queueMessage(message({"4906"}));  // throttled: the session pauses for 500 ms
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == 1; }));
  client->queueMessage(message({"4907"}));  // its worker gives up on the paused session
  EXPECT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == 3; }, 5000))
      << "the second message was dropped instead of waiting for the pause to end";
}

TEST_F(SubmitLink, ThrottlingPastTheCallersTimeIsReportedAsThrottled) {
  smsc.submitStatus = [](const TestSMSC::Received&) { return 0x58u; };
  SubmitTiming timing = fastTiming();
  timing.throttlePauseFirstUs = 200 * kMs;
  startBound(account(), timing);
  const auto results = client->sendSMSToSessionsForSystemId(message({"4901"}), "acme", syncHooks(500 * kMs));
  ASSERT_TRUE(results.at(0).success);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 1; }));
  EXPECT_EQ(responsesSoFar().at(0).status, 0x58u);
  EXPECT_GE(smsc.receivedOf(kSubmitSM).size(), 2u);
  EXPECT_EQ(client->retryCount(), 0u);
}

TEST_F(SubmitLink, UnansweredSubmissionEndsTheSessionFailsSyncPartsAndResendsQueuedOnes) {
  smsc.holdSubmitResponses = true;
  SMSCAccount a = account();
  a.pduTimeout = 1;
  startBound(a);
  std::set<uint32_t> filed;
  SubmitHooks hooks = syncHooks(20000 * kMs);
  hooks.beforeSend = [&](uint32_t seq, const std::string&) { filed.insert(seq); };
  ASSERT_TRUE(client->sendSMSToSessionsForSystemId(message({"4901"}), "acme", hooks).at(0).success);
  client->queueMessage(message({"4902"}));
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.heldCount() == 2; }));
  // After pduTimeout the session is given up: the synchronous part fails at once...
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 1; }, 5000));
  EXPECT_EQ(responsesSoFar().at(0).status, kSubmitErrorLinkLost);
  EXPECT_TRUE(filed.count(responsesSoFar().at(0).sequence));
  // ...and the queued one goes out again on the new session.
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.acceptedCount() == 2 && smsc.heldCount() == 3; }, 5000));
  smsc.releaseHeld([](uint32_t) { return 0u; });
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 2; }));
  EXPECT_EQ(responsesSoFar().at(1).status, 0u);
  EXPECT_EQ(smsc.receivedOf(kSubmitSM).size(), 3u);
}

// The link drops while a worker is between filing a queued part and writing it. The session's end
// hands the part to the retries; the worker must leave it to them, or the message goes out twice.
TEST_F(SubmitLink, AQueuedPartWhoseSessionEndsBeforeItIsWrittenGoesOutOnce) {
  startBound(account());
  SubmitHooks queued;  // no caller deadline: a queued message
  bool reset = false;
  queued.beforeSend = [&](uint32_t, const std::string&) {
    if (reset) return;
    reset = true;
    const int acceptedBefore = smsc.acceptedCount();
    smsc.resetAll();
    // The client connects again only after the old session's end has settled what it carried.
    EXPECT_TRUE(TestSMSC::waitFor([&] { return smsc.acceptedCount() > acceptedBefore; }, 5000));
  };
  const DestinationResult result =
      client->sendSMSToSessionsForSystemId(message({"4909"}), "acme", queued).at(0);
  EXPECT_TRUE(result.success) << "reported unsent, its worker would queue it again: " << result.error_message;
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 1; }, 5000));
  EXPECT_EQ(responsesSoFar().at(0).status, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(smsc.receivedOf(kSubmitSM).size(), 1u);
}

TEST_F(SubmitLink, AQueuedPartAnsweredLateButWithinTheSessionsWaitGoesOutOnce) {
  smsc.holdSubmitResponses = true;
  SubmitTiming timing = fastTiming();
  timing.pendingExpiryUs = 100 * kMs;  // far below the session's pduTimeout (60 s)
  TempDir dir;
  std::shared_ptr<MessageStore> store = openStore(dir);
  ASSERT_TRUE(store);
  startBound(account(), timing);
  client->attachStore(store);
  ASSERT_EQ(client->queueMessages({message({"4905"})}), QueueOutcome::kQueued);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.heldCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several sweeps past the expiry
  EXPECT_EQ(smsc.receivedOf(kSubmitSM).size(), 1u) << "sent again while its answer could still come";
  smsc.releaseHeld([](uint32_t) { return 0u; });
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 1; }));
  EXPECT_EQ(responsesSoFar().at(0).status, 0u);
  EXPECT_EQ(smsc.receivedOf(kSubmitSM).size(), 1u);
  client->stop();
  if (loop.joinable()) loop.join();
  client.reset();
  ASSERT_EQ(store->flush(), StoreResult::kOk);
  EXPECT_EQ(store->counts().sending + store->counts().queued, 0u) << "done, with the SMSC's id";
}

TEST_F(SubmitLink, AQueuedLongMessageCutOffAfterItsFirstPartSendsTheRestLater) {
  // A window of one and an SMSC that answers nothing: part 1 goes out, part 2 waits for room until
  // the session gives the link up.
  smsc.holdSubmitResponses = true;
  SMSCAccount a = account();
  a.submitWindow = 1;
  a.pduTimeout = 1;
  startBound(a);
  SubmitMessage longText = message({"4908"});
  longText.short_message = std::string(400, 'L');  // three parts
  client->queueMessage(longText);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.heldCount() == 1; }));
  smsc.holdSubmitResponses = false;  // the next session is answered
  // The first part again (it may arrive twice), then the second and third, all with the headers of
  // the first send.
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.receivedOf(kSubmitSM).size() == 4; }, 10000));
  const std::vector<TestSMSC::Received> submits = smsc.receivedOf(kSubmitSM);
  auto header = [](const TestSMSC::Received& r) {
    const auto udh = std::search(r.body.begin(), r.body.end(), kUdh.begin(), kUdh.end());
    return udh == r.body.end() ? std::vector<uint8_t>()
                               : std::vector<uint8_t>(udh + 3, udh + 6);  // ref, total, part
  };
  const std::vector<uint8_t> first = header(submits.at(0));
  ASSERT_EQ(first.size(), 3u);
  std::set<uint8_t> partsOnTheNewSession;
  for (size_t i = 1; i < submits.size(); ++i) {
    EXPECT_EQ(submits[i].connection, 1);
    const std::vector<uint8_t> h = header(submits[i]);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0], first[0]) << "the same reference";
    EXPECT_EQ(h[1], 3);
    partsOnTheNewSession.insert(h[2]);
  }
  EXPECT_EQ(partsOnTheNewSession, (std::set<uint8_t>{1, 2, 3}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(smsc.receivedOf(kSubmitSM).size(), 4u) << "nothing sent whole again";
}

TEST_F(SubmitLink, AnUnbindFromTheSMSCTakesTheSessionOutOfUseUntilABindAgain) {
  startBound(account());
  smsc.sendToAll(kUnbind, 0x6161);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return !smsc.receivedOf(kUnbindResp).empty(); }));
  EXPECT_EQ(smsc.receivedOf(kUnbindResp).at(0).header.sequenceNumber, 0x6161u);
  // The SMSC keeps the link open: nothing more goes out on it, and it is given up after the grace.
  client->queueMessage(message({"4904"}));
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 1; }, 10000));
  EXPECT_EQ(responsesSoFar().at(0).status, 0u);
  const std::vector<TestSMSC::Received> submits = smsc.receivedOf(kSubmitSM);
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits.at(0).connection, 1) << "sent on the session bound again, not on the unbound one";
}

// An SMSC that unbinds while senders wait for room in a full window. The answers still in flight
// on the old link make room, but nothing may go out there any more: it would be refused, and the
// refusal would fail its message for good. The waiting messages go out on the session bound again.
TEST_F(SubmitLink, SendersWaitingForTheWindowOfAnUnboundSessionSendNothingOnIt) {
  smsc.holdSubmitResponses = true;
  SMSCAccount a = account();
  a.submitWindow = 1;
  startBound(a);
  for (const char* to : {"4911", "4912", "4913"}) client->queueMessage(message({to}));
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.heldCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the other two wait for the window
  smsc.sendToAll(kUnbind, 0x6262);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return !smsc.receivedOf(kUnbindResp).empty(); }));
  smsc.holdSubmitResponses = false;
  smsc.releaseHeld([](uint32_t) { return 0u; });
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 3; }, 15000));
  for (const Response& response : responsesSoFar()) EXPECT_EQ(response.status, 0u) << response.sequence;
  const std::vector<TestSMSC::Received> submits = smsc.receivedOf(kSubmitSM);
  ASSERT_EQ(submits.size(), 3u);
  EXPECT_EQ(submits.at(0).connection, 0);
  for (size_t i = 1; i < submits.size(); ++i) {
    EXPECT_EQ(submits.at(i).connection, 1) << "submit_sm " << i << " went out on the unbound link";
  }
}

TEST_F(SubmitLink, PDUsTheSMSCShouldNotSendAreAnsweredOrIgnored) {
  smsc.holdSubmitResponses = true;
  startBound(account());
  smsc.sendToAll(0x00000103, 0x5151);         // a request this client does not serve
  smsc.sendToAll(kSubmitSMResp, 0x7FFFFF00);  // an answer to nothing
  ASSERT_TRUE(TestSMSC::waitFor([&] { return !smsc.receivedOf(kGenericNack).empty(); }));
  const TestSMSC::Received nack = smsc.receivedOf(kGenericNack).at(0);
  EXPECT_EQ(nack.header.sequenceNumber, 0x5151u);
  EXPECT_EQ(nack.header.commandStatus, kStatusInvalidCommandId);
  // A generic_nack of a submission is that submission's answer.
  ASSERT_TRUE(client->sendSMSToSessionsForSystemId(message({"4901"}), "acme", syncHooks()).at(0).success);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return smsc.heldCount() == 1; }));
  smsc.sendToAll(kGenericNack, smsc.receivedOf(kSubmitSM).at(0).header.sequenceNumber);
  ASSERT_TRUE(TestSMSC::waitFor([&] { return responsesSoFar().size() == 1; }));
  EXPECT_EQ(responsesSoFar().at(0).status, kSubmitErrorLinkLost);
  EXPECT_EQ(responsesSoFar().size(), 1u);  // the stray answer reached no one
}

}  // namespace

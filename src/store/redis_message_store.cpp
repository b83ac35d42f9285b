// RedisMessageStore: admission and state changes as Lua scripts (each atomic on the server), the
// consumer group per account, and the writer thread that also renews this node's holds.
#include "store/redis_message_store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "store/sending_fold.h"
#include "store/store_environment.h"
#include "thread/thread_name.h"

namespace {

constexpr const char* kGroup = "senders";
constexpr const char* kNextIdKey = "relvane:next-id";
constexpr const char* kAccountsKey = "relvane:accounts";
constexpr const char* kCountsKey = "relvane:counts";
constexpr const char* kDoneKey = "relvane:done";
constexpr const char* kFailedKey = "relvane:failed";
constexpr const char* kSweepLeaseKey = "relvane:sweep-lease";
constexpr const char* kMessageKeyPrefix = "relvane:msg:";
constexpr size_t kChangesPerPipeline = 256;
constexpr size_t kMessagesPerAdmissionCall = 1000;
constexpr size_t kClaimsPerCall = 500;
constexpr size_t kEntriesPerRenewal = 500;
constexpr long kReadBatch = 1000;
constexpr uint64_t kProbeIntervalUs = 1000000;  // the writer checks an idle connection this often
// State changes hold nobody up, so the writer lets them gather this long after a pass before the
// next: one script call for many changes, and with appendfsync always one sync of the server's file
// where a pass per change or two made the server sync several times as often. A flush or a stop
// does not wait for it.
constexpr uint64_t kPassSpacingUs = 2000;
constexpr uint64_t kClaimWalkPauseUs = 1000000;  // at most between two walks of the pending entries
constexpr uint64_t kRetryPauseUs = 100000;      // the writer waits this long after Redis did not answer
constexpr uint64_t kStopBoundUs = 3000000;      // how long a stopping store keeps trying to write
constexpr size_t kSweepBatch = 200;             // stream entries one sweep script looks at
constexpr int kSweepBatchesPerAccount = 10;     // bounds the time one sweep keeps the writer busy
// The status a message failed for want of a bound session carries on the submit side, so that a
// message failed by the sweep reads the same as one failed there.
constexpr uint32_t kNoSessionStatus = 0x0D;

std::string messageKey(uint64_t id) { return kMessageKeyPrefix + std::to_string(id); }
std::string streamKey(const std::string& systemId) { return "relvane:stream:" + systemId; }
std::string smscKey(const std::string& systemId, const std::string& smscMessageId) {
  return "relvane:smsc:" + systemId + ":" + smscMessageId;
}

// Stores a batch of new messages: ids from the counter, one hash and one stream entry each, the
// queued count and the accounts set, in one round trip. The payload goes in the entry only (see the
// layout in the header). KEYS: next-id, counts, accounts, then the stream of each account of the
// batch. ARGV: the message key prefix, the admission time (us), the names of the accounts (in the
// order of their streams), then three values per message: the number of its account (1 for the
// first), its destination, its payload. Returns the first id.
//
// A script runs to its end once it has written, and out of memory Redis refuses it at the latest at
// its first write (the INCRBY), so what could stop it halfway is a key of the wrong type: those are
// checked before anything is written, keeping the batch all or nothing.
const char* const kAdmitScript = R"lua(
local accounts = #KEYS - 3
for i = 1, #KEYS do
  local kind = redis.call('TYPE', KEYS[i]).ok
  local wanted = 'stream'
  if i == 1 then wanted = 'string' elseif i == 2 then wanted = 'hash' elseif i == 3 then wanted = 'set' end
  if kind ~= 'none' and kind ~= wanted then
    return redis.error_reply('WRONGTYPE ' .. KEYS[i] .. ' is a ' .. kind .. ', not a ' .. wanted)
  end
end
local lastName = 2 + accounts
local count = (#ARGV - lastName) / 3
if count < 1 or count ~= math.floor(count) then return redis.error_reply('ERR malformed admission') end
local last = redis.call('INCRBY', KEYS[1], count)
for i = 0, count - 1 do
  local at = lastName + 1 + i * 3
  local account = tonumber(ARGV[at])
  local id = string.format('%d', last - count + 1 + i)
  local entry = redis.call('XADD', KEYS[3 + account], '*', 'id', id, 'destination', ARGV[at + 1],
    'admittedAt', ARGV[2], 'payload', ARGV[at + 2])
  redis.call('HSET', ARGV[1] .. id, 'state', '0', 'systemId', ARGV[2 + account], 'destination', ARGV[at + 1],
    'admittedAt', ARGV[2], 'notBefore', '0', 'lastStatus', '0', 'lastSequence', '0', 'smscMessageId', '',
    'entry', entry)
end
redis.call('HINCRBY', KEYS[2], 'queued', count)
for a = 1, accounts do redis.call('SADD', KEYS[3], ARGV[2 + a]) end
return last - count + 1
)lua";

// Takes a queued message for sending, if this node still holds its entry. 1: taken; 0: another
// node holds it, or it is finished or gone. Runs as one claim of claimsScript. ARGV[4] '1' says the
// node got the entry so recently (well within the claim time) that nobody can have taken it over
// since: then neither the check nor the renewal of the hold is needed. The message must still be
// the one of that entry: a Redis that lost its newest writes (a failover, "everysec") hands the id
// out again, to a newer message with an entry of its own.
const char* const kClaimScript = R"lua(
local fresh = ARGV[4] == '1'
if not fresh then
  local pending = redis.call('XPENDING', KEYS[2], ARGV[1], ARGV[3], ARGV[3], 1, ARGV[2])
  if #pending == 0 then return 0 end
end
local found = redis.call('HMGET', KEYS[1], 'state', 'entry')
local state = found[1]
if found[2] and found[2] ~= ARGV[3] then return 0 end
if state == false or state == '2' or state == '3' then return 0 end
if state == '0' then
  redis.call('HSET', KEYS[1], 'state', '1')
  count(KEYS[3], 'queued', -1)
  count(KEYS[3], 'sending', 1)
end
if not fresh then redis.call('XCLAIM', KEYS[2], ARGV[1], ARGV[2], 0, ARGV[3], 'JUSTID') end
return 1
)lua";

const char* const kSendingScript = R"lua(
local state = redis.call('HGET', KEYS[1], 'state')
if state == false or state == '2' or state == '3' then return 0 end
if state == '0' then
  redis.call('HSET', KEYS[1], 'state', '1', 'lastSequence', ARGV[1])
  count(KEYS[2], 'queued', -1)
  count(KEYS[2], 'sending', 1)
else
  redis.call('HSET', KEYS[1], 'lastSequence', ARGV[1])
end
return 1
)lua";

// Done (ARGV[1] = '2') or failed ('3'). The entry is acknowledged whatever the state: a finished
// message must never be handed out again. It is not deleted here: the call trims the stream once
// at its end (see trim). ARGV[9], unless '', is the sequence number of a sending change of the same
// pass, made here instead (it would only have set the same state).
const char* const kFinishScript = R"lua(
if ARGV[8] ~= '' then
  redis.call('XACK', KEYS[4], ARGV[7], ARGV[8])
  trimLater(KEYS[4], ARGV[7])
end
local found = redis.call('HMGET', KEYS[1], 'state', 'entry')
local state = found[1]
-- Held under another entry: the id now names a newer message (see the claim).
if ARGV[8] ~= '' and found[2] and found[2] ~= ARGV[8] then return 0 end
if state == false or state == '2' or state == '3' then return 0 end
if state == '0' then count(KEYS[2], 'queued', -1) else count(KEYS[2], 'sending', -1) end
local keep = tonumber(ARGV[4])
if keep <= 0 then
  redis.call('DEL', KEYS[1])
  return 1
end
local fields = {'state', ARGV[1]}
if ARGV[9] ~= '' then fields[#fields + 1] = 'lastSequence'; fields[#fields + 1] = ARGV[9] end
if ARGV[1] == '2' then
  fields[#fields + 1] = 'smscMessageId'; fields[#fields + 1] = ARGV[3]
else
  fields[#fields + 1] = 'lastStatus'; fields[#fields + 1] = ARGV[2]
end
redis.call('HSET', KEYS[1], unpack(fields))
redis.call('PEXPIRE', KEYS[1], keep)
remember(KEYS[3], tonumber(ARGV[5]), ARGV[6], keep)
if ARGV[1] == '2' and ARGV[3] ~= '' then redis.call('SET', KEYS[5], ARGV[6], 'PX', keep) end
return 1
)lua";

// Back to queued under a new entry, so that any node may take it. Only the holder of the old entry
// does it: a message never has two live entries, and one taken over stays with its new holder. The
// new entry carries the id and the payload only, so a node taking it reads the rest from the hash.
const char* const kRequeueScript = R"lua(
if ARGV[4] == '' then return 0 end
local pending = redis.call('XPENDING', KEYS[3], ARGV[3], ARGV[4], ARGV[4], 1, ARGV[6])
if #pending == 0 then return 0 end
local state = redis.call('HGET', KEYS[1], 'state')
local payload = false
local old = redis.call('XRANGE', KEYS[3], ARGV[4], ARGV[4])
if #old > 0 then
  local fields = old[1][2]
  for i = 1, #fields, 2 do
    if fields[i] == 'payload' then payload = fields[i + 1] end
  end
end
redis.call('XACK', KEYS[3], ARGV[3], ARGV[4])
redis.call('XDEL', KEYS[3], ARGV[4])
if state == false or state == '2' or state == '3' then return 0 end
if state == '1' then
  redis.call('HSET', KEYS[1], 'state', '0')
  count(KEYS[2], 'sending', -1)
  count(KEYS[2], 'queued', 1)
end
-- Entries of the earlier layout carry only the id, and their message's hash the payload.
local entry = false
if payload then
  entry = redis.call('XADD', KEYS[3], '*', 'id', ARGV[5], 'payload', payload)
else
  entry = redis.call('XADD', KEYS[3], '*', 'id', ARGV[5])
end
redis.call('HSET', KEYS[1], 'notBefore', ARGV[1], 'lastStatus', ARGV[2], 'entry', entry)
return 1
)lua";

// Renews this node's hold on the entries it still has; returns those it lost to another node.
const char* const kRenewScript = R"lua(
local lost = {}
for i = 3, #ARGV do
  local pending = redis.call('XPENDING', KEYS[1], ARGV[1], ARGV[i], ARGV[i], 1, ARGV[2])
  if #pending == 0 then
    table.insert(lost, ARGV[i])
  else
    redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[2], 0, ARGV[i], 'JUSTID')
  end
end
return lost
)lua";

// Fails the queued or sending messages of one account stream admitted at or before ARGV[3] (us)
// that no live node holds, i.e. whose entry is not pending or pending but idle for ARGV[4] ms or
// more. Entries of finished or vanished messages that nobody holds are dropped on the way. Looks at
// ARGV[9] entries after ARGV[8] (an XRANGE start) up to the stream id ARGV[2] (ms): an entry is
// never older than its message. The message hashes are not among KEYS, as one server holds them
// all. Returns {last entry looked at or '', entries looked at, {{id, destination, account}, ...}}.
const char* const kSweepScript = R"lua(
local entries = redis.call('XRANGE', KEYS[1], ARGV[8], ARGV[2], 'COUNT', tonumber(ARGV[9]))
local keep = tonumber(ARGV[6])
local failed = {}
local last = ''
for _, entry in ipairs(entries) do
  local entryId = entry[1]
  last = entryId
  local id = nil
  local fields = entry[2]
  for i = 1, #fields, 2 do
    if fields[i] == 'id' then id = fields[i + 1] end
  end
  local pending = redis.call('XPENDING', KEYS[1], ARGV[1], entryId, entryId, 1)
  local held = #pending > 0 and tonumber(pending[1][3]) < tonumber(ARGV[4])
  if not held then
    local message = {false, false, false, false}
    if id ~= nil then
      message = redis.call('HMGET', ARGV[10] .. id, 'state', 'admittedAt', 'destination', 'systemId')
    end
    local state = message[1]
    if state ~= '0' and state ~= '1' then
      redis.call('XACK', KEYS[1], ARGV[1], entryId)
      redis.call('XDEL', KEYS[1], entryId)
    elseif (tonumber(message[2]) or 0) <= tonumber(ARGV[3]) then
      redis.call('XACK', KEYS[1], ARGV[1], entryId)
      redis.call('XDEL', KEYS[1], entryId)
      if state == '0' then redis.call('HINCRBY', KEYS[2], 'queued', -1) else redis.call('HINCRBY', KEYS[2], 'sending', -1) end
      local key = ARGV[10] .. id
      redis.call('HSET', key, 'state', '3', 'lastStatus', ARGV[7])
      if keep <= 0 then
        redis.call('DEL', key)
      else
        redis.call('PEXPIRE', key, keep)
        redis.call('ZADD', KEYS[3], ARGV[5], id)
        redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', tonumber(ARGV[5]) - keep)
      end
      table.insert(failed, {id, message[3] or '', message[4] or ''})
    end
  end
end
return {last, #entries, failed}
)lua";

// A script answering several requests in one call: a Lua call costs Redis more than the few
// commands of a request, so one call per request made the calls most of its work. Each request's
// script becomes a local function of that name; `guarded` runs one, and an error raised inside it
// (Redis refused a command) becomes that request's answer while the others still run.
//
// What the requests change in keys they share is gathered and written once, by `settle` at the end
// of the call, for the same reason: `count` adds to a field of the counts, `remember` adds a
// finished message to a sorted set of finished ones (dropping those past their retention), and
// `trimLater` trims a stream. Trimming replaces a deletion per finished entry (the costliest command
// of a finish): it drops the entries below the group's oldest pending one, or below its first
// undelivered one when none is pending. Those were all delivered and acknowledged (entries are
// delivered in order), so no message that is still to send or held loses its entry.
std::string batchScript(const std::vector<std::pair<const char*, const char*>>& functions, const char* body) {
  std::string text = R"lua(local function guarded(run, keys, args)
  local ok, result = pcall(run, keys, args)
  if ok then return result end
  return redis.error_reply(type(result) == 'table' and (result.err or 'error') or tostring(result))
end
local counted, finished, trimmed = {}, {}, {}
local function count(key, field, delta)
  counted[key] = counted[key] or {}
  counted[key][field] = (counted[key][field] or 0) + delta
end
local function remember(key, score, member, keep)
  local set = finished[key]
  if set == nil then
    set = {items = {}, now = score, keep = keep}
    finished[key] = set
  end
  set.items[#set.items + 1] = score
  set.items[#set.items + 1] = member
  if score > set.now then set.now = score end
end
local function trimLater(stream, group) trimmed[stream] = group end
local function trim(stream, group)
  local summary = redis.call('XPENDING', stream, group)
  local below = summary[2]
  if summary[1] == 0 then
    below = nil
    for _, info in ipairs(redis.call('XINFO', 'GROUPS', stream)) do
      local name, last = nil, nil
      for i = 1, #info, 2 do
        if info[i] == 'name' then name = info[i + 1] elseif info[i] == 'last-delivered-id' then last = info[i + 1] end
      end
      if name == group and last ~= nil then
        local ms, seq = string.match(last, '^(%d+)-(%d+)$')
        if ms ~= nil and #seq < 15 then below = ms .. '-' .. string.format('%d', tonumber(seq) + 1) end
      end
    end
  end
  if below then redis.call('XTRIM', stream, 'MINID', below) end
end
-- Counts, the finished sets and the trims only describe or tidy what the requests did; one of them
-- refused (a key of the wrong type) must not take the requests' answers with it.
local function settle()
  for key, fields in pairs(counted) do
    for field, delta in pairs(fields) do
      if delta ~= 0 then redis.pcall('HINCRBY', key, field, delta) end
    end
  end
  for key, set in pairs(finished) do
    redis.pcall('ZADD', key, unpack(set.items))
    redis.pcall('ZREMRANGEBYSCORE', key, '-inf', set.now - set.keep)
  end
  for stream, group in pairs(trimmed) do pcall(trim, stream, group) end
end
)lua";
  for (const auto& [name, script] : functions) {
    text += std::string("local function ") + name + "(KEYS, ARGV)\n" + script + "\nend\n";
  }
  return text + body;
}

// The writer's changes of one pass, in order. ARGV[1] is the number of changes; then, for each, its
// kind ('s'ending, 'f'inish, 'r'equeue), its number of keys and of arguments, and the arguments. The
// keys follow one another in KEYS. Returns one answer per change.
const std::string& changesScript() {
  static const std::string text = batchScript(
      {{"sending", kSendingScript}, {"finish", kFinishScript}, {"requeue", kRequeueScript}}, R"lua(
local run = {s = sending, f = finish, r = requeue}
local results = {}
local a, k = 2, 1
for i = 1, tonumber(ARGV[1]) do
  local kind, keyCount, argCount = ARGV[a], tonumber(ARGV[a + 1]), tonumber(ARGV[a + 2])
  a = a + 3
  local keys, args = {}, {}
  for j = 1, keyCount do keys[j] = KEYS[k]; k = k + 1 end
  for j = 1, argCount do args[j] = ARGV[a]; a = a + 1 end
  results[i] = guarded(run[kind], keys, args)
end
settle()
return results
)lua");
  return text;
}

// The claims waiting at one moment. KEYS: counts, then the message and the stream of each claim.
// ARGV: the group, this node, then the entry of each claim and whether its hold is fresh ('1' or
// '0'). Returns one answer per claim, in order.
const std::string& claimsScript() {
  static const std::string text = batchScript({{"claim", kClaimScript}}, R"lua(
local results = {}
for i = 1, (#ARGV - 2) / 2 do
  results[i] = guarded(claim, {KEYS[2 * i], KEYS[2 * i + 1], KEYS[1]},
    {ARGV[1], ARGV[2], ARGV[1 + 2 * i], ARGV[2 + 2 * i]})
end
settle()
return results
)lua");
  return text;
}

// The request scripts run only as functions of the two batch scripts.
const char* const kScripts[] = {kAdmitScript, claimsScript().c_str(), kRenewScript, kSweepScript,
                                changesScript().c_str()};

bool isNoScript(const RedisReply& reply) { return reply.isError() && reply.text.rfind("NOSCRIPT", 0) == 0; }
// Refusals that end without anything of ours changing: out of memory (until the retention frees
// some), a read-only replica (until it is promoted), a server still loading its data after a
// restart, one that cannot write its snapshot, one running a long script, one without its replicas
// or primary, and a user the operator took a command from (until it is given back; meanwhile every
// admission is refused too).
bool isTemporaryRefusal(const RedisReply& reply) {
  if (!reply.isError()) return false;
  for (const char* prefix :
       {"OOM", "READONLY", "LOADING", "MISCONF", "BUSY", "MASTERDOWN", "NOREPLICAS", "TRYAGAIN", "NOPERM"}) {
    if (reply.text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

uint64_t toNumber(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return 0;
  return std::stoull(text);
}

// A hash reply (field, value, ...) as a stored message, and its stream entry when `entry` is given;
// false when the hash is empty.
bool parseMessage(uint64_t id, const RedisReply& reply, StoredMessage& out, std::string* entry = nullptr) {
  if (reply.type != RedisReply::Type::kArray || reply.elements.empty()) return false;
  StoredMessage message;
  message.id = id;
  for (size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    const std::string& field = reply.elements[i].text;
    const std::string& value = reply.elements[i + 1].text;
    if (field == "state")
      message.state = static_cast<StoredState>(std::min<uint64_t>(toNumber(value), 3));
    else if (field == "systemId")
      message.systemId = value;
    else if (field == "destination")
      message.destination = value;
    else if (field == "payload")
      message.payload = value;
    else if (field == "admittedAt")
      message.admittedAtUs = toNumber(value);
    else if (field == "notBefore")
      message.notBeforeUs = toNumber(value);
    else if (field == "lastStatus")
      message.lastStatus = static_cast<uint32_t>(toNumber(value));
    else if (field == "lastSequence")
      message.lastSequence = static_cast<uint32_t>(toNumber(value));
    else if (field == "smscMessageId")
      message.smscMessageId = value;
    else if (field == "entry" && entry != nullptr)
      *entry = value;
  }
  out = std::move(message);
  return true;
}

bool unfinished(const StoredMessage& message) {
  return message.state == StoredState::kQueued || message.state == StoredState::kSending;
}

}  // namespace

struct RedisMessageStore::StreamEntry {
  std::string entry;
  uint64_t id = 0;  // 0: the entry's fields are gone (deleted) or carry no id
  bool hasPayload = false;
  std::string payload;
  bool whole = false;  // written at admission: destination and admission time are here too
  std::string destination;
  uint64_t admittedAtUs = 0;
};

void RedisMessageStore::parseEntries(const RedisReply& reply, std::vector<StreamEntry>& entries) {
  for (const RedisReply& item : reply.elements) {
    if (item.elements.empty()) continue;
    StreamEntry entry;
    entry.entry = item.elements[0].text;
    bool hasDestination = false;
    bool hasAdmittedAt = false;
    if (item.elements.size() > 1) {
      const RedisReply& fields = item.elements[1];
      for (size_t i = 0; i + 1 < fields.elements.size(); i += 2) {
        const std::string& field = fields.elements[i].text;
        const std::string& value = fields.elements[i + 1].text;
        if (field == "id") {
          entry.id = toNumber(value);
        } else if (field == "payload") {
          entry.hasPayload = true;
          entry.payload = value;
        } else if (field == "destination") {
          hasDestination = true;
          entry.destination = value;
        } else if (field == "admittedAt") {
          hasAdmittedAt = true;
          entry.admittedAtUs = toNumber(value);
        }
      }
    }
    entry.whole = entry.hasPayload && hasDestination && hasAdmittedAt;
    entries.push_back(std::move(entry));
  }
}

std::string nodeIdFromEnvironment() {
  const char* value = std::getenv(kNodeIdVariable);
  if (value != nullptr && *value != '\0') return value;
  char host[256] = {0};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  return std::string(host[0] != '\0' ? host : "node") + ":" + std::to_string(getpid());
}

bool claimIdleUsFromEnvironment(uint64_t& claimIdleUs, std::string& error) {
  const char* value = std::getenv(kStoreClaimIdleVariable);
  uint64_t seconds = kDefaultStoreClaimIdleS;
  if (value != nullptr && *value != '\0' && (!parseSeconds(value, seconds) || seconds == 0)) {
    error = std::string(kStoreClaimIdleVariable) +
            " must be a positive whole number of seconds (at most 9 digits), not \"" + value + "\"";
    return false;
  }
  claimIdleUs = seconds * 1000000ULL;
  return true;
}

RedisMessageStore::RedisMessageStore(RedisStoreOptions options)
    : options_(std::move(options)),
      callerConnections(options_.connection, kCallerConnections),
      writerConnection(options_.connection),
      admitter(kMessagesPerAdmissionCall, OnStop::kRunWaiting,
               {[](const WaitingAdmission& waiting) { return waiting.messages->size(); },
                [this](std::vector<WaitingAdmission>& batch) { admitBatch(batch); },
                [](WaitingAdmission& waiting) { waiting.done(StoreResult::kUnavailable, {}); }},
               kBatchingThreads, "redis-admit"),
      claimer(kClaimsPerCall, OnStop::kRefuseWaiting,
              {[](const WaitingClaim&) { return size_t{1}; },
               [this](std::vector<WaitingClaim>& batch) { claimBatch(batch); },
               [](WaitingClaim& waiting) { waiting.done(StoreResult::kUnavailable); }},
              kBatchingThreads, "redis-claim") {}

std::unique_ptr<RedisMessageStore> RedisMessageStore::open(const RedisStoreOptions& options,
                                                           std::string& error) {
  std::unique_ptr<RedisMessageStore> store(new RedisMessageStore(options));
  if (!store->callerConnections.connect(error) || !store->writerConnection.connect(error)) return nullptr;
  // Loaded once so that each call sends a digest instead of the script; a script Redis refuses to
  // load (an ACL without SCRIPT) is simply always sent whole.
  for (const char* script : kScripts) {
    RedisReply sha;
    if (store->writerConnection.command({"SCRIPT", "LOAD", script}, sha) &&
        sha.type == RedisReply::Type::kString) {
      store->scriptShas[script] = sha.text;
    }
  }
  store->writer = std::thread([raw = store.get()] { raw->writerThread(); });
  store->admitter.start();
  store->claimer.start();
  return store;
}

RedisMessageStore::~RedisMessageStore() {
  // Claims waiting are answered "unavailable" at once (their messages stay held, for a restart or
  // another node); admissions already asked for are tried once more (each caller hears how it
  // went); then the changes are written.
  claimer.stop();
  admitter.stop();
  {
    std::lock_guard<std::mutex> lock(changeLock);
    stopping = true;
  }
  changeReady.notify_all();
  if (writer.joinable()) writer.join();
}

bool RedisMessageStore::ensureGroup(RedisConnection& connection, const std::string& systemId) {
  {
    std::lock_guard<std::mutex> lock(groupsLock);
    if (groupsKnown.count(systemId) != 0) return true;
  }
  RedisReply reply;
  if (!connection.command({"XGROUP", "CREATE", streamKey(systemId), kGroup, "0", "MKSTREAM"}, reply))
    return false;
  if (reply.isError() && reply.text.rfind("BUSYGROUP", 0) != 0) {
    appLog(WARNING, this, component, "ensureGroup", "Cannot create the group of account \"%s\": %s",
           systemId.c_str(), reply.text.c_str());
    return false;
  }
  std::lock_guard<std::mutex> lock(groupsLock);
  groupsKnown.insert(systemId);
  return true;
}

std::vector<std::string> RedisMessageStore::bySha(const std::vector<std::string>& argv) const {
  if (argv.size() < 2 || argv[0] != "EVAL") return argv;
  auto it = scriptShas.find(argv[1]);
  if (it == scriptShas.end()) return argv;
  std::vector<std::string> digest = argv;
  digest[0] = "EVALSHA";
  digest[1] = it->second;
  return digest;
}

bool RedisMessageStore::runScript(RedisConnection& connection, const std::vector<std::string>& argv,
                                  RedisReply& reply) {
  if (!connection.command(bySha(argv), reply)) return false;
  // The server forgot it (restarted, SCRIPT FLUSH): the whole script runs it and loads it back.
  if (isNoScript(reply)) return connection.command(argv, reply);
  return true;
}

bool RedisMessageStore::runScripts(RedisConnection& connection,
                                   const std::vector<std::vector<std::string>>& commands,
                                   std::vector<RedisReply>& replies) {
  std::vector<std::vector<std::string>> digests;
  digests.reserve(commands.size());
  for (const std::vector<std::string>& argv : commands) digests.push_back(bySha(argv));
  if (!connection.pipeline(digests, replies)) return false;
  std::vector<size_t> forgotten;
  std::vector<std::vector<std::string>> whole;
  for (size_t i = 0; i < replies.size(); ++i) {
    if (!isNoScript(replies[i])) continue;
    forgotten.push_back(i);
    whole.push_back(commands[i]);
  }
  if (whole.empty()) return true;
  // A command refused with NOSCRIPT did not run, so sending it again after the others is its first
  // run; every script here leaves a message alone that a later change already finished.
  std::vector<RedisReply> again;
  if (!connection.pipeline(whole, again)) return false;
  for (size_t i = 0; i < forgotten.size(); ++i) replies[forgotten[i]] = std::move(again[i]);
  return true;
}

void RedisMessageStore::forgetGroup(const std::string& systemId) {
  // The server lost its data (restarted without its append-only file): make the group again.
  appLog(WARNING, this, component, "forgetGroup", "The group of account \"%s\" is gone from Redis",
         systemId.c_str());
  std::lock_guard<std::mutex> lock(groupsLock);
  groupsKnown.erase(systemId);
  claimCursors.erase(systemId);
}

RedisMessageStore::Admission RedisMessageStore::admissionFor(const std::vector<NewStoredMessage>& messages) const {
  Admission admission;
  std::vector<std::string>& accounts = admission.accounts;  // each once, in order of first appearance
  std::vector<size_t> accountOf;                             // by message: 1 + its index in accounts
  accountOf.reserve(messages.size());
  for (const NewStoredMessage& message : messages) {
    auto it = std::find(accounts.begin(), accounts.end(), message.systemId);
    if (it == accounts.end()) it = accounts.insert(accounts.end(), message.systemId);
    accountOf.push_back(static_cast<size_t>(it - accounts.begin()) + 1);
  }
  std::vector<std::string>& command = admission.command;
  command = {"EVAL", kAdmitScript, std::to_string(3 + accounts.size()), kNextIdKey, kCountsKey, kAccountsKey};
  command.reserve(command.size() + accounts.size() * 2 + 2 + messages.size() * 3);
  for (const std::string& account : accounts) command.push_back(streamKey(account));
  command.push_back(kMessageKeyPrefix);
  command.push_back(std::to_string(wallClockUs()));
  command.insert(command.end(), accounts.begin(), accounts.end());
  for (size_t i = 0; i < messages.size(); ++i) {
    command.push_back(std::to_string(accountOf[i]));
    command.push_back(messages[i].destination);
    command.push_back(messages[i].payload);
  }
  return admission;
}

StoreResult RedisMessageStore::admissionResult(size_t count, const RedisReply& reply, std::vector<uint64_t>& ids) {
  ids.clear();
  if (reply.type != RedisReply::Type::kInteger || reply.integer <= 0) {
    writeRefused_.store(true);
    appLog(WARNING, this, component, "admit", "Redis refused to store %lu messages: %s",
           static_cast<unsigned long>(count), reply.isError() ? reply.text.c_str() : "unexpected answer to the admission");
    return StoreResult::kUnavailable;
  }
  const uint64_t firstId = static_cast<uint64_t>(reply.integer);
  for (size_t i = 0; i < count; ++i) ids.push_back(firstId + i);
  writeRefused_.store(false);
  // The counts answered while Redis is away include what this node admitted last.
  std::lock_guard<std::mutex> lock(countsLock);
  lastCounts.queued += count;
  return StoreResult::kOk;
}

StoreResult RedisMessageStore::admit(const std::vector<NewStoredMessage>& messages,
                                     std::vector<uint64_t>& ids) {
  ids.clear();
  if (messages.empty()) return StoreResult::kOk;
  const Admission admission = admissionFor(messages);
  RedisReply reply;
  {
    RedisConnectionPool::Lease connection = callerConnections.lease();
    for (const std::string& account : admission.accounts) {
      if (!ensureGroup(*connection, account)) return StoreResult::kUnavailable;
    }
    const bool wasConnected = !connection->broken();
    if (!runScript(*connection, admission.command, reply)) {
      // The script may have run before the answer was lost: then the messages are stored but the
      // caller hears "unavailable", and they are sent although the client was told otherwise. Not
      // said again for every admission refused while the connection is known to be down.
      if (wasConnected) {
        appLog(WARNING, this, component, "admit", "Cannot store %lu messages: %s",
               static_cast<unsigned long>(messages.size()), connection->lastError().c_str());
      }
      return StoreResult::kUnavailable;
    }
  }
  return admissionResult(messages.size(), reply, ids);
}

void RedisMessageStore::admitAsync(std::shared_ptr<const std::vector<NewStoredMessage>> messages,
                                   AdmitCallback done) {
  if (messages->empty()) {
    done(StoreResult::kOk, {});
    return;
  }
  admitter.post(WaitingAdmission{std::move(messages), std::move(done)});
}

void RedisMessageStore::admitBatch(std::vector<WaitingAdmission>& batch) {
  // Every admission waiting now goes in one script call: Redis runs one script instead of one per
  // request and, with appendfsync always, syncs its file once for all of them. The ids come out
  // consecutive, so each caller gets its own slice. Refused means refused for all of them, as it
  // would have been for each (the server is out of memory or a key has the wrong type).
  std::vector<NewStoredMessage> all;
  for (const WaitingAdmission& waiting : batch) {
    all.insert(all.end(), waiting.messages->begin(), waiting.messages->end());
  }
  std::vector<uint64_t> ids;
  const StoreResult result = admit(all, ids);
  size_t next = 0;
  for (WaitingAdmission& waiting : batch) {
    std::vector<uint64_t> own;
    if (result == StoreResult::kOk) {
      own.assign(ids.begin() + static_cast<std::ptrdiff_t>(next),
                 ids.begin() + static_cast<std::ptrdiff_t>(next + waiting.messages->size()));
    }
    next += waiting.messages->size();
    waiting.done(result, std::move(own));
  }
}

bool RedisMessageStore::holdEntries(RedisConnection& connection, const std::string& systemId,
                                    const std::vector<StreamEntry>& entries, uint64_t sinceUs, bool unread,
                                    Rehold rehold, std::vector<StoredMessage>& out) {
  if (entries.empty()) return true;
  // A new entry's message is queued (a finished message never gets one, and the claim checks the
  // state before anything is sent anyway), so an entry written at admission needs no read.
  constexpr size_t kNotRead = SIZE_MAX;
  std::vector<size_t> readOf(entries.size(), kNotRead);  // by entry: its reply, if its hash is read
  std::vector<std::vector<std::string>> reads;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id == 0 || (unread && entries[i].whole)) continue;
    readOf[i] = reads.size();
    reads.push_back({"HGETALL", messageKey(entries[i].id)});
  }
  std::vector<RedisReply> replies;
  if (!reads.empty() && !connection.pipeline(reads, replies)) return false;
  std::vector<std::vector<std::string>> stale;
  std::unique_lock<std::mutex> lock(heldLock);
  for (size_t i = 0; i < entries.size(); ++i) {
    const StreamEntry& entry = entries[i];
    StoredMessage message;
    bool keep = false;
    if (readOf[i] != kNotRead && replies[readOf[i]].isError()) {
      // Redis refused the read (a busy script, a permission, a key of another type): nothing says
      // the message is over, and dropping its entry would leave it queued for no node to send. It
      // stays pending here; the next takeover reads it again.
      appLog(WARNING, this, component, "holdEntries", "Stored message %llu cannot be read now: %s",
             static_cast<unsigned long long>(entry.id), replies[readOf[i]].text.c_str());
      continue;
    }
    if (entry.id != 0 && readOf[i] == kNotRead) {
      message.id = entry.id;
      message.systemId = systemId;
      message.destination = entry.destination;
      message.payload = entry.payload;
      message.admittedAtUs = entry.admittedAtUs;
      keep = true;
    } else if (entry.id != 0 && parseMessage(entry.id, replies[readOf[i]], message) && unfinished(message)) {
      if (entry.hasPayload) message.payload = entry.payload;
      keep = true;
    }
    if (!keep) {
      stale.push_back({"XACK", streamKey(systemId), kGroup, entry.entry});
      stale.push_back({"XDEL", streamKey(systemId), entry.entry});
      continue;
    }
    auto known = held.find(message.id);
    if (rehold == Rehold::kRenewOnly && known != held.end() && known->second.entry == entry.entry) {
      // This node's own entry, idle past the claim time (Redis was away longer than that) and taken
      // over by this node itself: the copy it took first is still here, waiting or being sent, and
      // a second one would send the message twice.
      known->second.sinceUs = sinceUs;
      continue;
    }
    held[message.id] = Held{systemId, entry.entry, sinceUs};
    out.push_back(std::move(message));
  }
  lock.unlock();
  if (!stale.empty()) {
    std::vector<RedisReply> ignored;
    connection.pipeline(stale, ignored);  // a failure leaves them for the next reader to drop
  }
  return true;
}

StoreResult RedisMessageStore::claimUnfinished(std::vector<StoredMessage>& out) {
  out.clear();
  const StoreResult result = readOwnPendingEntries(out);
  if (result != StoreResult::kOk) {
    // The caller sends nothing of a failed read, yet what it held so far would be renewed for as
    // long as this node runs: no other node (nor this one's takeover) would ever send it. Let go,
    // so that it is taken over once idle for the claim time.
    std::lock_guard<std::mutex> lock(heldLock);
    for (const StoredMessage& message : out) held.erase(message.id);
    out.clear();
    return result;
  }
  std::sort(out.begin(), out.end(),
            [](const StoredMessage& a, const StoredMessage& b) { return a.id < b.id; });
  return StoreResult::kOk;
}

StoreResult RedisMessageStore::readOwnPendingEntries(std::vector<StoredMessage>& out) {
  RedisConnectionPool::Lease connection = callerConnections.lease();
  RedisReply accounts;
  if (!connection->command({"SMEMBERS", kAccountsKey}, accounts) || accounts.isError()) {
    return StoreResult::kUnavailable;
  }
  for (const RedisReply& account : accounts.elements) {
    const std::string& systemId = account.text;
    if (!ensureGroup(*connection, systemId)) return StoreResult::kUnavailable;
    // Reading from 0 gives this consumer's own pending entries, not new ones.
    std::string after = "0";
    while (true) {
      RedisReply reply;
      if (!connection->command({"XREADGROUP", "GROUP", kGroup, options_.nodeId, "COUNT",
                                std::to_string(kReadBatch), "STREAMS", streamKey(systemId), after},
                               reply) ||
          reply.isError()) {
        return StoreResult::kUnavailable;
      }
      std::vector<StreamEntry> entries;
      if (reply.type == RedisReply::Type::kArray && !reply.elements.empty() &&
          reply.elements[0].elements.size() > 1) {
        parseEntries(reply.elements[0].elements[1], entries);
      }
      if (entries.empty()) break;
      after = entries.back().entry;
      // Reading its own pending entries again does not tell when they were delivered.
      if (!holdEntries(*connection, systemId, entries, 0, false, Rehold::kHandOut, out))
        return StoreResult::kUnavailable;
    }
  }
  return StoreResult::kOk;
}

StoreResult RedisMessageStore::takeDue(const std::vector<std::string>& accounts, size_t max,
                                       std::vector<StoredMessage>& out) {
  out.clear();
  const std::string claimIdleMs = std::to_string(options_.claimIdleUs / 1000);
  RedisConnectionPool::Lease connection = callerConnections.lease();
  for (const std::string& systemId : accounts) {
    if (out.size() >= max) break;
    if (!ensureGroup(*connection, systemId)) return StoreResult::kUnavailable;
    // First what a silent node left behind, then new entries. XAUTOCLAIM looks at a bounded part
    // of the pending list per call, so each call goes on where the last one stopped. It walks the
    // pending entries of every node, the costliest command of a take, and entries only become
    // claimable after the claim time: once a walk got to the end, the next starts a fraction of
    // that time later instead of at every take.
    std::string cursor;
    bool walk = true;
    {
      std::lock_guard<std::mutex> lock(groupsLock);
      auto it = claimCursors.find(systemId);
      cursor = it != claimCursors.end() ? it->second.cursor : "0-0";
      walk = it == claimCursors.end() || steadyNowUs() >= it->second.notBeforeUs;
    }
    std::vector<StreamEntry> entries;
    RedisReply claimed;
    uint64_t sentUs = steadyNowUs();
    if (walk && (!connection->command({"XAUTOCLAIM", streamKey(systemId), kGroup, options_.nodeId,
                                       claimIdleMs, cursor, "COUNT", std::to_string(max - out.size())},
                                      claimed) ||
                 claimed.isError())) {
      if (claimed.isError() && claimed.text.rfind("NOGROUP", 0) == 0) forgetGroup(systemId);
      return StoreResult::kUnavailable;
    }
    if (claimed.elements.size() > 1) parseEntries(claimed.elements[1], entries);
    if (!claimed.elements.empty()) {
      const std::string& next = claimed.elements[0].text;
      const uint64_t pauseUs = next == "0-0" ? std::min(options_.claimIdleUs / 4, kClaimWalkPauseUs) : 0;
      std::lock_guard<std::mutex> lock(groupsLock);
      claimCursors[systemId] = ClaimWalk{next, steadyNowUs() + pauseUs};
    }
    if (!entries.empty()) {
      appLog(INFO, this, component, "takeDue",
             "Took over %lu messages of account \"%s\" left by another node",
             static_cast<unsigned long>(entries.size()), systemId.c_str());
    }
    if (!holdEntries(*connection, systemId, entries, sentUs, false, Rehold::kRenewOnly, out))
      return StoreResult::kUnavailable;
    if (out.size() >= max) break;
    RedisReply fresh;
    sentUs = steadyNowUs();
    if (!connection->command({"XREADGROUP", "GROUP", kGroup, options_.nodeId, "COUNT",
                              std::to_string(max - out.size()), "STREAMS", streamKey(systemId), ">"},
                             fresh) ||
        fresh.isError()) {
      if (fresh.isError() && fresh.text.rfind("NOGROUP", 0) == 0) forgetGroup(systemId);
      return StoreResult::kUnavailable;
    }
    entries.clear();
    if (fresh.type == RedisReply::Type::kArray && !fresh.elements.empty() &&
        fresh.elements[0].elements.size() > 1) {
      parseEntries(fresh.elements[0].elements[1], entries);
    }
    if (!holdEntries(*connection, systemId, entries, sentUs, true, Rehold::kRenewOnly, out))
      return StoreResult::kUnavailable;
  }
  return StoreResult::kOk;
}

StoreResult RedisMessageStore::claimForSending(uint64_t id) {
  auto result = std::make_shared<std::promise<StoreResult>>();
  std::future<StoreResult> answer = result->get_future();
  claimForSendingAsync(id, [result](StoreResult claimed) { result->set_value(claimed); });
  // Answered by the claimer within the command timeout (its call is bounded) or at once when the
  // store stops.
  return answer.get();
}

void RedisMessageStore::claimForSendingAsync(uint64_t id, ClaimCallback done) {
  WaitingClaim claim;
  claim.id = id;
  {
    std::lock_guard<std::mutex> lock(heldLock);
    auto it = held.find(id);
    if (it == held.end()) {
      done(StoreResult::kTakenElsewhere);
      return;
    }
    claim.where = it->second;
  }
  claim.done = std::move(done);
  claimer.post(std::move(claim));
}

void RedisMessageStore::claimBatch(std::vector<WaitingClaim>& batch) {
  std::vector<std::string> command{"EVAL", claimsScript(), std::to_string(1 + batch.size() * 2), kCountsKey};
  command.reserve(command.size() + batch.size() * 4 + 2);
  for (const WaitingClaim& claim : batch) {
    command.push_back(messageKey(claim.id));
    command.push_back(streamKey(claim.where.systemId));
  }
  command.push_back(kGroup);
  command.push_back(options_.nodeId);
  // A hold got less than half the claim time ago cannot have been taken over: the entry's idle
  // time is what another node's XAUTOCLAIM looks at, and it started at zero when this node got it.
  const uint64_t nowUs = steadyNowUs();
  for (const WaitingClaim& claim : batch) {
    command.push_back(claim.where.entry);
    const bool fresh = claim.where.sinceUs != 0 && nowUs - claim.where.sinceUs < options_.claimIdleUs / 2;
    command.push_back(fresh ? "1" : "0");
  }
  RedisReply reply;
  const bool answered = runScript(*callerConnections.lease(), command, reply);
  if (!answered || reply.type != RedisReply::Type::kArray || reply.elements.size() != batch.size()) {
    if (answered) {
      // Refused whole: the server is out of memory, or the call failed outside the claims.
      appLog(WARNING, this, component, "claimForSending", "Redis refused to claim %lu messages: %s",
             static_cast<unsigned long>(batch.size()),
             reply.isError() ? reply.text.c_str() : "unexpected answer to the claims");
    }
    for (WaitingClaim& claim : batch) claim.done(StoreResult::kUnavailable);
    return;
  }
  std::vector<StoreResult> results(batch.size(), StoreResult::kOk);
  for (size_t i = 0; i < batch.size(); ++i) {
    const RedisReply& answer = reply.elements[i];
    if (answer.isError()) {
      appLog(WARNING, this, component, "claimForSending", "Redis refused to claim message %llu: %s",
             static_cast<unsigned long long>(batch[i].id), answer.text.c_str());
      results[i] = StoreResult::kUnavailable;
    } else if (answer.type != RedisReply::Type::kInteger || answer.integer != 1) {
      results[i] = StoreResult::kTakenElsewhere;
    }
  }
  {
    std::lock_guard<std::mutex> lock(heldLock);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (results[i] != StoreResult::kTakenElsewhere) continue;
      // The hold is gone (unless a newer entry was taken meanwhile).
      auto it = held.find(batch[i].id);
      if (it != held.end() && it->second.entry == batch[i].where.entry) held.erase(it);
    }
  }
  for (size_t i = 0; i < batch.size(); ++i) batch[i].done(results[i]);
}

void RedisMessageStore::post(Change change) {
  {
    std::lock_guard<std::mutex> lock(changeLock);
    changes.push_back(std::move(change));
    ++postedCount;
  }
  changeReady.notify_one();
}

void RedisMessageStore::markSending(uint64_t id, uint32_t sequenceNumber) {
  post(Change{ChangeKind::kSending, id, sequenceNumber, ""});
}

void RedisMessageStore::markDone(uint64_t id, const std::string& smscMessageId) {
  post(Change{ChangeKind::kDone, id, 0, smscMessageId});
}

void RedisMessageStore::markFailed(uint64_t id, uint32_t status) {
  post(Change{ChangeKind::kFailed, id, status, ""});
}

void RedisMessageStore::requeue(uint64_t id, uint64_t notBeforeUs, uint32_t status) {
  post(Change{ChangeKind::kRequeue, id, notBeforeUs, std::to_string(status)});
}

bool RedisMessageStore::writeChanges(const std::vector<Change>& batch) {
  if (batch.empty()) return true;
  std::vector<Held> wheres;
  const std::string nowMs = std::to_string(wallClockUs() / 1000);
  {
    std::lock_guard<std::mutex> lock(heldLock);
    for (const Change& change : batch) {
      auto it = held.find(change.id);
      wheres.push_back(it == held.end() ? Held{} : it->second);
    }
  }
  std::vector<std::string> keys;
  std::vector<std::string> args{""};  // the number of changes sent, once known
  auto add = [&](const char* kind, std::vector<std::string> changeKeys, std::vector<std::string> changeArgs) {
    args.push_back(kind);
    args.push_back(std::to_string(changeKeys.size()));
    args.push_back(std::to_string(changeArgs.size()));
    keys.insert(keys.end(), std::make_move_iterator(changeKeys.begin()), std::make_move_iterator(changeKeys.end()));
    args.insert(args.end(), std::make_move_iterator(changeArgs.begin()), std::make_move_iterator(changeArgs.end()));
  };
  // A message sent and finished within one pass gets one change, the finish, which also records
  // the sequence number: half the script calls for most messages under load. Only a finish of a
  // message this node holds carries one.
  std::vector<FoldableChange> foldable(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const ChangeKind kind = batch[i].kind;
    foldable[i] = {batch[i].id, kind == ChangeKind::kSending,
                   (kind == ChangeKind::kDone || kind == ChangeKind::kFailed) && !wheres[i].entry.empty()};
  }
  const std::vector<size_t> foldedInto = foldSendingChanges(foldable);  // by sending change: its finish
  std::vector<size_t> foldedFrom(batch.size(), kNotFolded);  // by finish: the sending change it makes
  std::vector<size_t> answerOf(batch.size());  // by change: the index of its answer in the reply
  size_t answers = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (foldedInto[i] == kNotFolded) answerOf[i] = answers++;
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (foldedInto[i] == kNotFolded) continue;
    answerOf[i] = answerOf[foldedInto[i]];
    foldedFrom[foldedInto[i]] = i;
  }
  args[0] = std::to_string(answers);
  for (size_t i = 0; i < batch.size(); ++i) {
    const Change& change = batch[i];
    const Held& where = wheres[i];
    const std::string id = std::to_string(change.id);
    switch (change.kind) {
      case ChangeKind::kSending:
        if (foldedInto[i] == kNotFolded)
          add("s", {messageKey(change.id), kCountsKey}, {std::to_string(change.number)});
        break;
      case ChangeKind::kDone:
      case ChangeKind::kFailed: {
        const bool done = change.kind == ChangeKind::kDone;
        // Without a hold the account is unknown here; the SMSC id index needs it, so read it.
        std::string systemId = where.systemId;
        if (where.entry.empty() && done && !change.text.empty()) {
          RedisReply account;
          if (!writerConnection.command({"HGET", messageKey(change.id), "systemId"}, account)) return false;
          // A refusal's text is no account name. One that ends by itself makes the pass wait like any
          // refused one; any other (a key of another type) would hold every later change for good,
          // so the change goes on with its SMSC id indexed under no account, where no receipt looks.
          if (isTemporaryRefusal(account)) return false;
          if (account.isError()) {
            appLog(WARNING, this, component, "writeChanges",
                   "Message %llu: no account to index SMSC id %s by: %s",
                   static_cast<unsigned long long>(change.id), change.text.c_str(), account.text.c_str());
          } else {
            systemId = account.text;
          }
        }
        const uint64_t keepUs = done ? options_.doneRetentionUs : options_.failedRetentionUs;
        add("f",
            {messageKey(change.id), kCountsKey, done ? kDoneKey : kFailedKey, streamKey(where.systemId),
             smscKey(systemId, change.text)},
            {done ? "2" : "3", std::to_string(change.number), change.text, std::to_string(keepUs / 1000),
             nowMs, id, kGroup, where.entry,
             foldedFrom[i] != kNotFolded ? std::to_string(batch[foldedFrom[i]].number) : ""});
        break;
      }
      case ChangeKind::kRequeue:
        add("r", {messageKey(change.id), kCountsKey, streamKey(where.systemId)},
            {std::to_string(change.number), change.text, kGroup, where.entry, id, options_.nodeId});
        break;
    }
  }
  std::vector<std::string> command{"EVAL", changesScript(), std::to_string(keys.size())};
  command.insert(command.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  command.insert(command.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  RedisReply reply;
  if (!runScript(writerConnection, command, reply)) return false;
  // One answer per change sent (a folded one shares its finish's, said once); a refused call (a
  // read-only replica, a server still loading) refuses every change alike.
  const bool each = reply.type == RedisReply::Type::kArray && reply.elements.size() == answers;
  // A refusal Redis lifts by itself keeps the pass, to be tried again as when Redis does not answer:
  // a dropped finish would end this node's hold on a message Redis still has unfinished, for another
  // node to send again, and flush() would report it written. Out of memory, Redis refuses a script's
  // first write that needs memory (later ones it lets through, so as not to stop a script halfway).
  // Running a pass twice is harmless, as every change leaves alone a message that is already where
  // it would put it.
  const RedisReply* refusal = isTemporaryRefusal(reply) ? &reply : nullptr;
  if (refusal == nullptr && each) {
    const auto it = std::find_if(reply.elements.begin(), reply.elements.end(), isTemporaryRefusal);
    if (it != reply.elements.end()) refusal = &*it;
  }
  if ((refusal != nullptr) != changesRefused) {
    if (refusal != nullptr) {
      appLog(WARNING, this, component, "writeChanges",
             "Redis refuses state changes for now (%s): they wait until it takes them (%lu now)",
             refusal->text.c_str(), static_cast<unsigned long>(batch.size()));
    } else {
      appLog(WARNING, this, component, "writeChanges", "Redis takes state changes again (%lu now)",
             static_cast<unsigned long>(batch.size()));
    }
    changesRefused = refusal != nullptr;
  }
  if (refusal != nullptr) return false;
  std::lock_guard<std::mutex> lock(heldLock);
  for (size_t i = 0; i < batch.size(); ++i) {
    const RedisReply& answer = each ? reply.elements[answerOf[i]] : reply;
    if (answer.isError() && foldedInto[i] == kNotFolded) {
      appLog(WARNING, this, component, "writeChanges", "Redis refused a change of message %llu: %s",
             static_cast<unsigned long long>(batch[i].id), answer.text.c_str());
    }
    if (batch[i].kind == ChangeKind::kSending) continue;
    // The entry is acknowledged: the hold ends (unless a newer entry was taken meanwhile).
    auto it = held.find(batch[i].id);
    if (it != held.end() && it->second.entry == wheres[i].entry) held.erase(it);
  }
  return true;
}

bool RedisMessageStore::renewHolds() {
  if (heartbeatStopped_.load()) return true;
  std::map<std::string, std::vector<std::string>> entriesByAccount;
  {
    std::lock_guard<std::mutex> lock(heldLock);
    for (const auto& [id, where] : held) entriesByAccount[where.systemId].push_back(where.entry);
  }
  bool allRenewed = true;
  for (const auto& [systemId, entries] : entriesByAccount) {
    for (size_t start = 0; start < entries.size(); start += kEntriesPerRenewal) {
      std::vector<std::string> command{"EVAL", kRenewScript,   "1", streamKey(systemId),
                                       kGroup, options_.nodeId};
      const size_t end = std::min(entries.size(), start + kEntriesPerRenewal);
      command.insert(command.end(), entries.begin() + static_cast<long>(start),
                     entries.begin() + static_cast<long>(end));
      RedisReply lost;
      // A refusal (a busy server, a permission) renewed nothing, however empty its answer.
      if (!runScript(writerConnection, command, lost) || lost.type != RedisReply::Type::kArray) {
        allRenewed = false;
        continue;
      }
      if (lost.elements.empty()) continue;
      std::set<std::string> lostEntries;
      for (const RedisReply& entry : lost.elements) lostEntries.insert(entry.text);
      std::lock_guard<std::mutex> lock(heldLock);
      for (auto it = held.begin(); it != held.end();) {
        if (it->second.systemId == systemId && lostEntries.count(it->second.entry) != 0) {
          appLog(WARNING, this, component, "renewHolds", "Message %llu was taken over by another node",
                 static_cast<unsigned long long>(it->first));
          it = held.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  return allRenewed;
}

void RedisMessageStore::sweepOldMessages() {
  if (options_.maxAgeUs == 0) return;
  // The lease lasts as long as the interval, so the cluster sweeps about once per interval
  // whatever the number of nodes; the script alone already keeps a message from failing twice.
  RedisReply lease;
  const std::string leaseMs = std::to_string(std::max<uint64_t>(options_.maxAgeSweepIntervalUs / 1000, 1));
  if (!writerConnection.command({"SET", kSweepLeaseKey, options_.nodeId, "NX", "PX", leaseMs}, lease) ||
      !lease.isOk()) {
    return;
  }
  RedisReply accounts;
  if (!writerConnection.command({"SMEMBERS", kAccountsKey}, accounts) || accounts.isError()) return;
  const uint64_t nowUs = wallClockUs();
  if (nowUs <= options_.maxAgeUs) return;
  const uint64_t cutoffUs = nowUs - options_.maxAgeUs;
  const std::string cutoffMs = std::to_string(cutoffUs / 1000);
  const std::string claimIdleMs = std::to_string(options_.claimIdleUs / 1000);
  const std::string keepMs = std::to_string(options_.failedRetentionUs / 1000);
  for (const RedisReply& account : accounts.elements) {
    const std::string& systemId = account.text;
    std::string start = "-";
    for (int batch = 0; batch < kSweepBatchesPerAccount; ++batch) {
      RedisReply reply;
      if (!writerConnection.command(
              {"EVAL", kSweepScript, "3", streamKey(systemId), kCountsKey, kFailedKey, kGroup, cutoffMs,
               std::to_string(cutoffUs), claimIdleMs, std::to_string(nowUs / 1000), keepMs,
               std::to_string(kNoSessionStatus), start, std::to_string(kSweepBatch), kMessageKeyPrefix},
              reply)) {
        return;
      }
      if (reply.isError()) {
        // NOGROUP: the account's stream is gone with the server's data; nothing of it to fail.
        if (reply.text.rfind("NOGROUP", 0) != 0) {
          appLog(WARNING, this, component, "sweepOldMessages",
                 "Redis refused to look for old messages of account \"%s\": %s", systemId.c_str(),
                 reply.text.c_str());
        }
        break;
      }
      if (reply.type != RedisReply::Type::kArray || reply.elements.size() != 3) break;
      for (const RedisReply& failed : reply.elements[2].elements) {
        if (failed.elements.size() != 3) continue;
        // Worded as when a node with a session fails a message for its age, with the store's id.
        appLog(WARNING, this, component, "sweepOldMessages",
               "Message processing failed for %s: No available TX sessions for system_id: %s (maximum age "
               "reached), stored message %s",
               failed.elements[1].text.c_str(), failed.elements[2].text.c_str(),
               failed.elements[0].text.c_str());
      }
      if (reply.elements[1].integer < static_cast<long long>(kSweepBatch)) break;
      start = "(" + reply.elements[0].text;
    }
  }
}

void RedisMessageStore::writerThread() {
  nameThisThread("redis-writer");
  const uint64_t renewIntervalUs = std::max<uint64_t>(options_.claimIdleUs / 3, 1000);
  uint64_t nextRenewUs = steadyNowUs() + renewIntervalUs;
  uint64_t nextSweepUs = steadyNowUs();
  const uint64_t sweepIntervalUs = std::max<uint64_t>(options_.maxAgeSweepIntervalUs, 100000);
  uint64_t lastContactUs = steadyNowUs();
  uint64_t stopDeadlineUs = 0;
  uint64_t lastPassUs = 0;
  while (true) {
    std::vector<Change> batch;
    {
      std::unique_lock<std::mutex> lock(changeLock);
      const uint64_t nowUs = steadyNowUs();
      const uint64_t untilRenewUs = nextRenewUs > nowUs ? nextRenewUs - nowUs : 0;
      const uint64_t waitUs = std::min({untilRenewUs, kProbeIntervalUs, sweepIntervalUs});
      changeReady.wait_for(lock, std::chrono::microseconds(waitUs),
                           [&] { return stopping || !changes.empty(); });
      if (!stopping && flushWaiters == 0 && !changes.empty() && changes.size() < kChangesPerPipeline) {
        const uint64_t readyUs = lastPassUs + kPassSpacingUs;
        const uint64_t nowUs = steadyNowUs();
        if (nowUs < readyUs) {
          changeReady.wait_for(lock, std::chrono::microseconds(readyUs - nowUs), [&] {
            return stopping || flushWaiters != 0 || changes.size() >= kChangesPerPipeline;
          });
        }
      }
      if (stopping && stopDeadlineUs == 0) stopDeadlineUs = steadyNowUs() + kStopBoundUs;
      if (stopping && (changes.empty() || steadyNowUs() >= stopDeadlineUs)) {
        if (!changes.empty()) {
          appLog(WARNING, this, component, "writerThread",
                 "Stopping with %lu state changes unwritten: their messages may be sent again",
                 static_cast<unsigned long>(changes.size()));
        }
        writtenCount = postedCount;
        changesWritten.notify_all();
        return;
      }
      const size_t count = std::min(changes.size(), kChangesPerPipeline);
      batch.assign(changes.begin(), changes.begin() + static_cast<long>(count));
    }
    if (!batch.empty()) {
      lastPassUs = steadyNowUs();
      if (writeChanges(batch)) {
        lastContactUs = steadyNowUs();
        std::lock_guard<std::mutex> lock(changeLock);
        changes.erase(changes.begin(), changes.begin() + static_cast<long>(batch.size()));
        writtenCount += batch.size();
        changesWritten.notify_all();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(kRetryPauseUs));
      }
    }
    const uint64_t nowUs = steadyNowUs();
    if (nowUs >= nextRenewUs) {
      // Holds Redis did not renew keep ageing; at the claim time another node takes their messages
      // over and sends them again. So a failed renewal is tried again soon, not an interval later.
      nextRenewUs = nowUs + (renewHolds() ? renewIntervalUs : std::max<uint64_t>(renewIntervalUs / 10, 1000));
      lastContactUs = nowUs;
    } else if (nowUs >= nextSweepUs) {
      sweepOldMessages();
      nextSweepUs = nowUs + sweepIntervalUs;
      lastContactUs = nowUs;
    } else if (batch.empty() && nowUs - lastContactUs >= kProbeIntervalUs) {
      // An idle store still notices an outage (and the end of one) within a second.
      RedisReply pong;
      writerConnection.command({"PING"}, pong);
      lastContactUs = nowUs;
    }
  }
}

StoreResult RedisMessageStore::flush() {
  std::unique_lock<std::mutex> lock(changeLock);
  const uint64_t target = postedCount;
  ++flushWaiters;
  changeReady.notify_all();
  const bool drained =
      changesWritten.wait_for(lock, std::chrono::microseconds(options_.connection.commandTimeoutUs * 2),
                              [&] { return writtenCount >= target; });
  --flushWaiters;
  lock.unlock();
  return drained && available() ? StoreResult::kOk : StoreResult::kUnavailable;
}

bool RedisMessageStore::find(uint64_t id, StoredMessage& out) {
  RedisConnectionPool::Lease connection = callerConnections.lease();
  RedisReply reply;
  std::string entry;
  if (!connection->command({"HGETALL", messageKey(id)}, reply) || !parseMessage(id, reply, out, &entry)) {
    return false;
  }
  // An unfinished message's payload is in its stream entry (a hash of the earlier layout has it).
  if (out.payload.empty() && !entry.empty() && unfinished(out) &&
      connection->command({"XRANGE", streamKey(out.systemId), entry, entry}, reply) &&
      reply.type == RedisReply::Type::kArray) {
    std::vector<StreamEntry> entries;
    parseEntries(reply, entries);
    if (!entries.empty()) out.payload = entries[0].payload;
  }
  return true;
}

bool RedisMessageStore::findBySmscId(const std::string& systemId, const std::string& smscMessageId,
                                     StoredMessage& out) {
  RedisConnectionPool::Lease connection = callerConnections.lease();
  RedisReply reply;
  if (!connection->command({"GET", smscKey(systemId, smscMessageId)}, reply) ||
      reply.type != RedisReply::Type::kString) {
    return false;
  }
  const uint64_t id = toNumber(reply.text);
  StoredMessage message;
  if (!connection->command({"HGETALL", messageKey(id)}, reply) || !parseMessage(id, reply, message) ||
      message.state != StoredState::kDone) {
    return false;
  }
  out = std::move(message);
  return true;
}

StoreCounts RedisMessageStore::counts() {
  const uint64_t nowMs = wallClockUs() / 1000;
  const uint64_t doneFromMs = nowMs - std::min(nowMs, options_.doneRetentionUs / 1000);
  const uint64_t failedFromMs = nowMs - std::min(nowMs, options_.failedRetentionUs / 1000);
  std::vector<RedisReply> replies;
  if (!callerConnections.lease()->pipeline({{"HMGET", kCountsKey, "queued", "sending"},
                                            {"ZCOUNT", kDoneKey, std::to_string(doneFromMs), "+inf"},
                                            {"ZCOUNT", kFailedKey, std::to_string(failedFromMs), "+inf"}},
                                           replies)) {
    std::lock_guard<std::mutex> lock(countsLock);
    return lastCounts;
  }
  auto counter = [](const RedisReply& reply) -> uint64_t {
    if (reply.type != RedisReply::Type::kString || reply.text.empty() || reply.text[0] == '-') return 0;
    return toNumber(reply.text);
  };
  StoreCounts counts;
  if (replies[0].elements.size() == 2) {
    counts.queued = counter(replies[0].elements[0]);
    counts.sending = counter(replies[0].elements[1]);
  }
  counts.done = replies[1].type == RedisReply::Type::kInteger ? static_cast<uint64_t>(replies[1].integer) : 0;
  counts.failed =
      replies[2].type == RedisReply::Type::kInteger ? static_cast<uint64_t>(replies[2].integer) : 0;
  std::lock_guard<std::mutex> lock(countsLock);
  lastCounts = counts;
  return counts;
}

bool RedisMessageStore::available() {
  // Cheap while Redis is away: inside the back-off delay the pool's probe does not touch the network.
  const bool callersUsable = callerConnections.usable();
  return !writeRefused_.load() && callersUsable && !writerConnection.broken();
}

size_t RedisMessageStore::heldCount() {
  std::lock_guard<std::mutex> lock(heldLock);
  return held.size();
}

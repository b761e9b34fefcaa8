/*
 * Delivers short messages between users of one application through rows of a shared GPDB table.
 * send writes one row per message, and a polling loop reads the rows addressed to this user, hands
 * each new one to the message handler and deletes the row. setState drives that loop through
 * pollingQueue_, and pollingDelay sets the wait between polls. The scheduled task holds only a
 * weak reference, so the loop ends once the object is gone. delivered_ keeps delivered ids until
 * they expire so a row is not delivered twice, and pollMutex_ keeps polls from overlapping.
 */
#include "ktvantor/messaging/KT4.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/core/KTCustomLog.hpp"
#include "ktvantor/platform/Print.hpp"
#include "ktvantor/text/Base64.hpp"
#include "ktvantor/text/KTId.hpp"

#include <chrono>

namespace ktv {
namespace {

constexpr std::int64_t kCleanUpEvery = 60;  // seconds between expiry clean-ups

// Whole seconds since the epoch, the same unit as the NUM0 send time and NUM1 ttl of a message
// row, so expiry checks compare like with like.
std::int64_t nowSeconds() {
  return gpdb::secondsOf(std::chrono::system_clock::now());
}

// WHERE fragment that matches one row by id; the id goes through gpdb::quoted before it is put
// between the quotes.
std::string idCondition(const std::string& id) {
  return "ID='" + gpdb::quoted(id) + "' ";
}

}  // namespace

// Seconds between polls for each connected state. Disconnected yields no delay, which ends the
// polling chain in schedule.
std::optional<double> KT4::pollingDelay(State state) {
  switch (state) {
    case State::disconnected:
      return std::nullopt;
    case State::lowFrequencyIdle:
      return 20.0;
    case State::idle:
      return 2.5;
    case State::highFrequencyIdle:
      return 1.0;
  }
  return std::nullopt;
}

KT4::KT4(std::string appId, std::string userId)
    : appId(std::move(appId)),
      userId(std::move(userId)),
      gpdb_(this->appId, std::string(GPDB::allUserId), "KT4", std::nullopt, std::nullopt,
            Config::getBool("gpdb.nonsecure", false)) {}

std::shared_ptr<KT4> KT4::make(std::string appId, std::string userId, bool connect,
                               MessageHandler messageHandler) {
  // Built through shared_ptr because schedule needs weak_from_this. The handler is set without
  // handlerMutex_ because the object has not been returned yet.
  std::shared_ptr<KT4> kt4(new KT4(std::move(appId), std::move(userId)));
  kt4->messageHandler_ = std::move(messageHandler);
  // When the previous state was disconnected, setState schedules the first poll at once.
  if (connect) kt4->setState(State::idle);
  return kt4;
}

KT4::~KT4() {
  pollingQueue_.stop();
}

// Only a change matters. Entering disconnected stops the queue, leaving it polls at once, and
// moving between connected states schedules a poll after the new state's delay. Setting the same
// connected state again does nothing, and the dereference below is only reached for a connected
// state.
void KT4::setState(State state) {
  const auto old = state_.exchange(state);
  if (state == State::disconnected) {
    pollingQueue_.stop();
  } else if (old == State::disconnected) {
    schedule(0);
  } else if (old != state) {
    schedule(*pollingDelay(state));
  }
}

void KT4::setMessageHandler(MessageHandler handler) {
  std::lock_guard lock(handlerMutex_);
  messageHandler_ = std::move(handler);
}

void KT4::schedule(double after) {
  std::weak_ptr<KT4> weak = weak_from_this();
  // The task locks the weak pointer, so a pending poll does not keep the object alive. After each
  // poll it schedules itself again, so one call starts a chain that runs until the state becomes
  // disconnected.
  pollingQueue_.perform(after, [weak] {
    auto self = weak.lock();
    if (!self || self->state() == State::disconnected) return;
    (void)self->pollNow();
    // A failed poll is simply tried again after the state's delay.
    if (auto delay = pollingDelay(self->state())) self->schedule(*delay);
  });
}

// Message row layout: recipient, subject, app, reply-to and user data in STR0–STR4, send time and
// ttl in seconds in NUM0/NUM1, base64 body in META64, sender as username. messageOf reads these
// fields back and deleteExpiredMessages filters on NUM0+NUM1, so all three must change together.
GPDB::NewRecord KT4::rowOf(const Message& m, Date sentAt) {
  return GPDB::NewRecord{.table = std::string(kTable),
                         .id = m.id,
                         .str0 = m.recipientId,
                         .str1 = m.subject,
                         .str2 = m.appId,
                         .str3 = m.replyToId.value_or(""),
                         .str4 = m.userData.value_or(""),
                         .num0 = gpdb::secondsOf(m.timestamp),
                         .num1 = m.ttl,
                         .num2 = 0,
                         .url = "",
                         .meta64 = base64Encode(m.body),
                         .date0 = sentAt,
                         .date1 = sentAt,
                         .username = m.senderId,
                         .password = ""};
}

// A row whose body is not valid base64 gives nullopt, and poll then skips it without deleting it.
// Empty reply-to and user-data strings come back as absent, and appId comes from the caller, not
// from the row.
std::optional<KT4::Message> KT4::messageOf(const GPDBRecord& row, const std::string& appId) {
  auto body = base64Decode(row.meta64.value_or(""));
  if (!body) return std::nullopt;
  Message m;
  m.appId = appId;
  m.id = row.id;
  m.subject = row.str1;
  if (!row.str3.empty()) m.replyToId = row.str3;
  if (!row.str4.empty()) m.userData = row.str4;
  m.body = std::move(*body);
  m.timestamp = gpdb::dateOf(row.num0());
  m.ttl = row.num1();
  m.senderId = row.username.value_or("");
  m.recipientId = row.str0;
  return m;
}

std::optional<std::string> KT4::send(Message message) {
  // A missing id gets a fresh one and a default Date timestamp becomes now. appId and sender are
  // always overwritten with this instance's own values.
  if (message.id.empty()) message.id = KTId::newId("", "", true);
  const auto now = std::chrono::system_clock::now();
  if (message.timestamp == Date{}) message.timestamp = now;
  message.appId = appId;
  message.senderId = userId;
  // nullopt when the row could not be written; otherwise the id, which may have been generated
  // above.
  if (!gpdb_.newRecord(rowOf(message, now))) return std::nullopt;
  return message.id;
}

std::optional<std::string> KT4::send(const std::string& recipientId, const std::string& subject,
                                     const std::string& body, std::int64_t ttl,
                                     std::optional<std::string> replyToId,
                                     std::optional<std::string> userData) {
  Message m;
  m.recipientId = recipientId;
  m.subject = subject;
  m.body = body;
  m.ttl = ttl;
  m.replyToId = std::move(replyToId);
  m.userData = std::move(userData);
  return send(std::move(m));
}

int KT4::pollNow() {
  // Scheduled polls and direct calls share pollMutex_, because poll updates delivered_ and
  // lastCleanUp_.
  std::lock_guard lock(pollMutex_);
  return poll();
}

int KT4::poll() {
  const auto rows = gpdb_.select(GPDB::Criteria{.table = std::string(kTable), .str0 = userId, .str2 = appId});
  const auto now = nowSeconds();
  // Forgets ids whose expiry has passed. Such rows are skipped below anyway, so delivered_ only
  // holds ids that could still be seen.
  std::erase_if(delivered_, [now](const auto& entry) { return entry.second < now; });
  int count = 0;
  for (const auto& row : rows) {
    auto message = messageOf(row, appId);
    if (!message) continue;
    // Expiry is send time plus ttl: a timestamp of 1000 and a ttl of 60 give 1060, so the message
    // is still delivered at 1060 and skipped from 1061.
    const auto expiry = gpdb::secondsOf(message->timestamp) + message->ttl;
    if (expiry < now) continue;  // the clean-up removes it
    // An id already delivered is not passed on again, but its row is still deleted below, which
    // covers a delete that failed on an earlier poll.
    if (!delivered_.contains(message->id)) {
      KTCustomLogVC::log("KT4.receivedMessage (from: " + message->senderId + ", to: " + message->recipientId +
                             ", subject: " + message->subject + ", body: " + message->body + ")",
                         false);
      delivered_.emplace(message->id, expiry);
      // The handler is copied under handlerMutex_ and called after the lock is released, so it may
      // call setMessageHandler itself. A handler that throws is printed, and the message still
      // counts as delivered.
      MessageHandler handler;
      {
        std::lock_guard handlerLock(handlerMutex_);
        handler = messageHandler_;
      }
      try {
        if (handler) handler(*message);
      } catch (const std::exception& e) {
        print(std::string("KT4.receivedMessage (handler failed: ") + e.what());
      }
      ++count;
    }
    (void)gpdb_.delete_(std::string(kTable), idCondition(message->id));
  }
  // Expired rows are swept at most once every kCleanUpEvery seconds rather than on every poll.
  if (now - lastCleanUp_ >= kCleanUpEvery) {
    lastCleanUp_ = now;
    (void)deleteExpiredMessages();
  }
  // Number of messages newly delivered by this poll.
  return count;
}

bool KT4::deleteAllMessages() {
  // Removes every message row addressed to this user, whatever its app or sender.
  return gpdb_.delete_(std::string(kTable), "STR0='" + gpdb::quoted(userId) + "' ");
}

bool KT4::deleteExpiredMessages() {
  // Same expiry rule as poll: a row goes once its send time plus ttl is below now.
  return gpdb_.delete_(std::string(kTable), "STR0='" + gpdb::quoted(userId) + "' and (NUM0+NUM1<" +
                                                std::to_string(nowSeconds()) + ")");
}

}  // namespace ktv

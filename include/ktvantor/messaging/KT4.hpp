// KT4: addressed messages between application instances, stored as rows of the GPDB table
// "KT4.Messages" (shared rows: user id "GPDBEVERYONE", master table "KT4") and polled at a rate set
// by the state: lowFrequencyIdle every 20 s, idle every 2.5 s, highFrequencyIdle every 1 s,
// disconnected not at all.
//
// - A poll selects the rows with STR0 = userId and STR2 = appId; each unexpired one (timestamp +
//   ttl not earlier than now, whole seconds) is logged to "KTCustomLog", handed to messageHandler
//   and its row deleted. Expired rows are never delivered; the poll removes them every minute.
// - Delivered once: the ids of delivered messages are remembered until the messages expire, so a
//   row whose delete failed is deleted again at the next poll but not delivered again. (Only a
//   process that stops between a delivery and a successful delete can see a message twice, after
//   its restart.)
// - Polls run one at a time on pollingQueue; the handler is called there, one message at a time,
//   and may send messages. send() blocks until the service has answered: do not call it on the
//   HTTP delivery thread. Nothing throws; failures are printed lines and false results.
#pragma once

#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/tasks/KTPressureTask.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ktv {

class KT4 : public std::enable_shared_from_this<KT4> {
 public:
  static constexpr std::string_view kTable = "KT4.Messages";

  class Message {
   public:
    std::string appId;
    std::string id;
    std::optional<std::string> replyToId;
    std::string senderId;
    std::string recipientId;
    std::string subject;
    std::string body;
    std::optional<std::string> userData;
    Date timestamp{};
    std::int64_t ttl = 300;
  };

  enum class State : std::uint8_t { disconnected, lowFrequencyIdle, idle, highFrequencyIdle };
  // Seconds between polls in this state; nothing for disconnected.
  [[nodiscard]] static std::optional<double> pollingDelay(State state);

  using MessageHandler = std::function<void(const Message&)>;

  // With `connect`, the state is idle and the first poll runs at once; otherwise disconnected.
  static std::shared_ptr<KT4> make(std::string appId, std::string userId, bool connect,
                                   MessageHandler messageHandler = {});
  ~KT4();
  KT4(const KT4&) = delete;
  KT4& operator=(const KT4&) = delete;

  const std::string appId;
  const std::string userId;

  [[nodiscard]] State state() const { return state_.load(); }
  // Sets the polling rate; leaving disconnected polls at once.
  void setState(State state);
  void setMessageHandler(MessageHandler handler);

  // Writes the message's row (sender this user, a fresh id when `message.id` is empty, timestamp
  // now when unset). The id sent, or nothing when the service refused.
  std::optional<std::string> send(Message message);
  // The same, built from its parts.
  std::optional<std::string> send(const std::string& recipientId, const std::string& subject,
                                  const std::string& body, std::int64_t ttl = 300,
                                  std::optional<std::string> replyToId = std::nullopt,
                                  std::optional<std::string> userData = std::nullopt);

  // One poll now on the caller's thread (beside the scheduled ones, never at the same time).
  // The number of messages delivered.
  int pollNow();
  // Deletes every row addressed to this user.
  bool deleteAllMessages();
  // Deletes this user's expired rows.
  bool deleteExpiredMessages();

  // The row of a message and back (exposed for tests and tools).
  [[nodiscard]] static GPDB::NewRecord rowOf(const Message& message, Date sentAt);
  [[nodiscard]] static std::optional<Message> messageOf(const GPDBRecord& row, const std::string& appId);

 private:
  KT4(std::string appId, std::string userId);
  void schedule(double after);
  int poll();

  GPDB gpdb_;
  std::atomic<State> state_{State::disconnected};
  std::mutex pollMutex_;
  std::mutex handlerMutex_;
  MessageHandler messageHandler_;
  std::map<std::string, std::int64_t> delivered_;  // id -> expiry (seconds); under pollMutex_
  std::int64_t lastCleanUp_ = 0;
  KTPressureTask pollingQueue_;
};

}  // namespace ktv

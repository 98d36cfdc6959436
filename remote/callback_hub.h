// Client callbacks and broadcast.
//
// A client registers a callback id with the channel names it listens on; the
// registration belongs to the connection it was made on (the session's own
// connection or one opened only for callbacks). BroadcastMessage queues a push
// for every registration with that id listening on that channel and returns
// without waiting. Each connection with registrations has a CallbackOutlet: a
// bounded queue and a thread that writes the pushes.
//
// Failures stay local: a full queue drops that connection's registrations for
// the id (the client is told by a final "dropped" push); a push that cannot be
// written within the write deadline drops the connection's registrations and
// shuts the connection down, since its stream can no longer be trusted.
//
// Thread safety: every CallbackHub method may be called from any thread; the
// hub's mutex serialises broadcasts and registrations.
#ifndef VELKARO_REMOTE_CALLBACK_HUB_H_
#define VELKARO_REMOTE_CALLBACK_HUB_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "remote/message_channel.h"

namespace remote {

constexpr std::size_t kDefaultChannelQueueSize = 100;

class CallbackOutlet {
 public:
  // on_failure runs on the delivery thread after a write failed.
  CallbackOutlet(MessageChannel& channel, std::size_t queue_size,
                 std::function<void(CallbackOutlet*)> on_failure);
  ~CallbackOutlet();  // stops and joins the delivery thread
  CallbackOutlet(const CallbackOutlet&) = delete;
  CallbackOutlet& operator=(const CallbackOutlet&) = delete;

  // False when the queue is full or the outlet has failed. `force` ignores
  // the size limit (for the final notice after an overflow).
  bool Enqueue(std::shared_ptr<const std::string> message, bool force = false);
  bool failed() const;

 private:
  void Run();

  MessageChannel& channel_;
  const std::size_t queue_size_;
  std::function<void(CallbackOutlet*)> on_failure_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::string>> queue_;  // GUARDED_BY(mu_)
  bool stopping_ = false;                                 // GUARDED_BY(mu_)
  bool failed_ = false;                                   // GUARDED_BY(mu_)
  std::thread thread_;
};

class CallbackHub {
 public:
  explicit CallbackHub(std::size_t queue_size = kDefaultChannelQueueSize)
      : queue_size_(queue_size) {}

  std::size_t queue_size() const { return queue_size_; }

  // Adds (or replaces) the registration of callback_id on this outlet.
  void Register(const std::shared_ptr<CallbackOutlet>& outlet, const std::string& callback_id,
                std::vector<std::string> channels);
  // True when a registration was removed.
  bool Unregister(const CallbackOutlet* outlet, const std::string& callback_id);
  void UnregisterAll(const CallbackOutlet* outlet);

  // Queues msg for every registration of callback_id listening on channel.
  // Returns how many callbacks it was queued for. arg_type 1 marks JSON. An
  // empty callback_id reaches no one.
  int BroadcastMessage(const std::string& channel_name, const std::string& callback_id,
                       const nlohmann::json& msg, int arg_type = 1);

  std::size_t RegistrationCount() const;

 private:
  struct Registration {
    std::weak_ptr<CallbackOutlet> outlet;
    const CallbackOutlet* key;
    std::string callback_id;
    std::vector<std::string> channels;
  };
  const std::size_t queue_size_;
  mutable std::mutex mu_;
  std::vector<Registration> registrations_;  // GUARDED_BY(mu_)
};

// The push message as it travels.
std::string PushMessage(const std::string& channel_name, const std::string& callback_id,
                        const nlohmann::json& value, int arg_type);

}  // namespace remote

#endif  // VELKARO_REMOTE_CALLBACK_HUB_H_

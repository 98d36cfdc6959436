// Callback registrations, bounded push queues and their delivery threads.
#include "remote/callback_hub.h"

#include <algorithm>

#include "remote/json_writer.h"
#include "remote/log.h"
#include "remote/metrics.h"

namespace remote {

// Builds one push frame as a single JSON object. BroadcastMessage builds it at most once per
// broadcast and shares it among the outlets.
std::string PushMessage(const std::string& channel_name, const std::string& callback_id,
                        const nlohmann::json& value, int arg_type) {
  std::string out;
  JsonWriter w(out);
  w.StartObject();
  w.Key("push");
  w.StartObject();
  w.Key("argType");
  w.Int(arg_type);
  w.Key("callbackId");
  w.String(callback_id);
  w.Key("channel");
  w.String(channel_name);
  w.Key("value");
  w.Json(value);
  w.EndObject();
  w.EndObject();
  return out;
}

CallbackOutlet::CallbackOutlet(MessageChannel& channel, std::size_t queue_size,
                               std::function<void(CallbackOutlet*)> on_failure)
    : channel_(channel), queue_size_(queue_size), on_failure_(std::move(on_failure)) {
  // The thread starts last, after every member that Run reads has been set.
  thread_ = std::thread([this] { Run(); });
}

CallbackOutlet::~CallbackOutlet() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so Run cannot miss it between checking its condition and waiting on cv_.
    stopping_ = true;
  }
  cv_.notify_all();
  // join waits for any Write in progress to end; messages still queued are never sent.
  thread_.join();
}

bool CallbackOutlet::Enqueue(std::shared_ptr<const std::string> message, bool force) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After a failure or once destruction has begun, nothing is queued, and false tells the caller
    // the message was not taken.
    if (failed_ || stopping_) return false;
    // force skips the size limit, so a drop notice can go in behind a full queue. With a
    // queue_size of 0, every unforced message is refused.
    if (!force && queue_.size() >= queue_size_) return false;
    queue_.push_back(std::move(message));
  }
  cv_.notify_one();
  return true;
}

bool CallbackOutlet::failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

void CallbackOutlet::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // stopping_ takes precedence over queued messages, so on destruction the rest of the queue is
    // dropped unsent.
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto message = std::move(queue_.front());
    queue_.pop_front();
    // The write runs without the lock, so Enqueue can keep queueing while a slow client's write
    // blocks.
    lock.unlock();
    try {
      channel_.Write(*message);
      if (Metrics* m = Metrics::IfEnabled()) m->pushes_sent.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::exception& e) {
      LogLine(std::string("callback delivery failed, channel dropped: ") + e.what());
      lock.lock();
      failed_ = true;
      if (Metrics* m = Metrics::IfEnabled())
        m->pushes_dropped.fetch_add(1 + queue_.size(), std::memory_order_relaxed);
      queue_.clear();
      // mu_ is not held during on_failure_, so the callback can call failed() or Enqueue on this
      // outlet without blocking on the lock.
      lock.unlock();
      if (on_failure_) on_failure_(this);
      lock.lock();
      // After a failure the thread only waits for destruction, so nothing more is written to the
      // channel and the destructor's join still returns.
      cv_.wait(lock, [this] { return stopping_; });
      return;
    }
    lock.lock();
  }
}

void CallbackHub::Register(const std::shared_ptr<CallbackOutlet>& outlet,
                           const std::string& callback_id, std::vector<std::string> channels) {
  std::lock_guard<std::mutex> lock(mu_);
  // Registering the same outlet and id again replaces the channel list instead of adding a second
  // registration.
  for (auto& r : registrations_)
    if (r.key == outlet.get() && r.callback_id == callback_id) {
      r.channels = std::move(channels);
      return;
    }
  // The outlet is held weakly and locked at broadcast time; `key` keeps its address so the
  // Unregister calls can match it even after the outlet is gone.
  registrations_.push_back({outlet, outlet.get(), callback_id, std::move(channels)});
}

bool CallbackHub::Unregister(const CallbackOutlet* outlet, const std::string& callback_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto before = registrations_.size();
  // Removes every matching registration; the size comparison tells whether there was any.
  std::erase_if(registrations_, [&](const Registration& r) {
    return r.key == outlet && r.callback_id == callback_id;
  });
  return registrations_.size() != before;
}

void CallbackHub::UnregisterAll(const CallbackOutlet* outlet) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(registrations_, [&](const Registration& r) { return r.key == outlet; });
}

std::size_t CallbackHub::RegistrationCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return registrations_.size();
}

int CallbackHub::BroadcastMessage(const std::string& channel_name, const std::string& callback_id,
                                  const nlohmann::json& msg, int arg_type) {
  // An empty id is a client id never set: it addresses no one, even a callback registered
  // under the empty id.
  if (callback_id.empty()) return 0;
  std::shared_ptr<const std::string> text;
  int queued = 0;
  std::lock_guard<std::mutex> lock(mu_);
  // Runs under mu_ for the whole walk. Each pass moves on either through the iterator erase
  // returns or through it + 1.
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    bool listens =
        it->callback_id == callback_id &&
        std::find(it->channels.begin(), it->channels.end(), channel_name) != it->channels.end();
    // A matching registration whose outlet no longer exists is removed on the way; a registration
    // that does not match is left alone.
    auto outlet = listens ? it->outlet.lock() : nullptr;
    if (!listens || !outlet) {
      it = listens ? registrations_.erase(it) : it + 1;
      continue;
    }
    // The text is built only when the first live listener turns up, so a broadcast that reaches no
    // one formats nothing.
    if (!text)
      text = std::make_shared<const std::string>(
          PushMessage(channel_name, callback_id, msg, arg_type));
    // Enqueue refuses when the queue is full or the outlet has failed, and either case ends the
    // registration below.
    if (outlet->Enqueue(text)) {
      ++queued;
      ++it;
      continue;
    }
    // A client that does not keep up loses this callback, not its session.
    if (Metrics* m = Metrics::IfEnabled()) m->pushes_dropped.fetch_add(1, std::memory_order_relaxed);
    // A failed outlet gets no notice, since it takes no more messages. A full outlet gets the
    // notice forced past its limit, so the client learns that this callback was dropped.
    if (!outlet->failed()) {
      LogLine("callback " + QuoteForMessage(callback_id) + " dropped: its queue of " +
              std::to_string(queue_size_) + " messages is full");
      std::string notice;
      JsonWriter w(notice);
      w.StartObject();
      w.Key("push");
      w.StartObject();
      w.Key("callbackId");
      w.String(callback_id);
      w.Key("dropped");
      w.Bool(true);
      w.Key("reason");
      w.String("queue full");
      w.EndObject();
      w.EndObject();
      outlet->Enqueue(std::make_shared<const std::string>(std::move(notice)), true);
    }
    // The registration ends in both cases, so later broadcasts for this callback no longer reach
    // this client.
    it = registrations_.erase(it);
  }
  // The count covers messages queued, not messages delivered.
  return queued;
}

}  // namespace remote

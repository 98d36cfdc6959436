// Registration of Firebird database events on an open connection, and the event alerter that
// keeps such a registration for as long as a connection is open.
//
// An EventListener queues interest in a list of event names and reports, for each delivery,
// every name posted since the previous one with the number of postings. The first delivery
// after registering only sets the baseline and is not reported. Postings of one transaction
// arrive together; rolled-back postings never arrive.
//
// Threads: the listener runs a thread of its own; the callback is called on that thread, one
// call at a time. The Firebird client's delivery thread only copies the counts and signals.
// Construct and Stop() from the connection's thread; Stop() must run before the connection
// closes (register it with Connection::OnClosing). Its calls are bounded by the connection's
// call timeout like the connection's own, so that Stop() never waits for a server that
// stopped answering for longer than that; a registration cancelled that way ends the listening
// (a lost connection is noticed, and reconnected, by the connection's own next call).
//
// An EventAlerter does that registering itself and can hand each notification to another
// thread; see below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.h"

namespace Firebird {
class IAttachment;
class IEvents;
}  // namespace Firebird

namespace db {

class EventListener {
 public:
  using Callback = std::function<void(const std::string& name, int count)>;

  // Registers `names` (at most 15, each at most 255 bytes) on the open `connection`, and
  // returns once the server has taken the registration (its baseline delivery has come; at
  // most kBaselineWait), so that every posting committed afterwards is reported: a posting
  // that overtakes a registration still on its way would count into the baseline.
  // Throws db::Error when the server refuses, std::invalid_argument for bad names.
  EventListener(Connection& connection, std::vector<std::string> names, Callback callback);
  // Stop().
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Cancels the registration and joins the thread; no callback runs after it returns.
  // Never throws; a second call does nothing.
  void Stop() noexcept;

  static constexpr std::chrono::milliseconds kBaselineWait{5000};

 private:
  class Delivery;  // the Firebird callback object
  void Run();
  void Queue(const std::vector<unsigned char>& block);

  Connection& connection_;
  // Taken at the start: the listening thread never asks the connection.
  Firebird::IAttachment* const attachment_;
  const std::chrono::seconds call_timeout_;
  std::vector<std::string> names_;
  Callback callback_;
  Delivery* delivery_ = nullptr;  // reference counted by Firebird and by us

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable baseline_taken_;
  std::vector<unsigned char> received_;  // GUARDED_BY(mutex_)
  bool pending_ = false;                 // GUARDED_BY(mutex_)
  bool stopping_ = false;                // GUARDED_BY(mutex_)
  bool listening_ = false;               // GUARDED_BY(mutex_); baseline taken or thread ended
  Firebird::IEvents* events_ = nullptr;  // GUARDED_BY(mutex_)
  std::thread thread_;
};

// The event alerter of a connection: its events are registered whenever the connection opens
// and dropped before it closes, so postings while it is closed are never reported, and each
// registration starts from its own baseline. Every notification (an event name with the
// number of postings since the previous notification) goes to OnEventAlert.
//
// With a synchronizer, the listening thread hands each notification to the thread the
// synchronizer runs tasks on (the main thread) and waits until the handler has run there:
// one notification per alerter is in flight at a time, and postings meanwhile are merged into
// the next one. Dropping the events withdraws a notification that is still waiting, so closing
// the connection never waits for that other thread, only for a handler already running on it.
//
// Threads: construct, open and close the connection, and destroy the alerter on one thread
// (the connection's). OnEventAlert runs on the synchronizer's thread, or without one on the
// listening thread; set it before the connection opens.
class EventAlerter {
 public:
  using AlertHandler =
      std::function<void(EventAlerter& sender, const std::string& event_name, int event_count)>;
  // Queues `task` to run later on another thread. Returns false when that thread runs no more
  // tasks. A task may be destroyed without having run; the notification is then dropped.
  using Synchronizer = std::function<bool(std::function<void()> task)>;

  // Hooks into `database`'s open and close. An empty `synchronize` runs the handler on the
  // listening thread. REQUIRES: `database` outlives the alerter; the names as EventListener
  // takes them.
  EventAlerter(Connection& database, std::vector<std::string> events, Synchronizer synchronize);
  // UnRegisterEvents().
  ~EventAlerter();
  EventAlerter(const EventAlerter&) = delete;
  EventAlerter& operator=(const EventAlerter&) = delete;

  AlertHandler OnEventAlert;

  // Registers the events on the open connection (done on every open). Throws db::Error when
  // the server refuses; the alerter then stays unregistered. No effect when registered.
  void RegisterEvents();
  // Drops the registration (done before every close): a notification waiting for the other
  // thread is withdrawn, one whose handler runs is waited for. No handler starts after it
  // returns. Never throws. REQUIRES: not called from within the handler.
  void UnRegisterEvents() noexcept;
  bool Registered() const;

  const std::vector<std::string>& Events() const { return events_; }
  Connection& Database() { return database_; }

 private:
  struct Handover;
  void Deliver(const std::string& name, int count);

  Connection& database_;
  const std::vector<std::string> events_;
  const Synchronizer synchronize_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the connection's hooks

  mutable std::mutex mutex_;
  std::unique_ptr<EventListener> listener_;  // GUARDED_BY(mutex_)
  std::shared_ptr<Handover> in_flight_;      // GUARDED_BY(mutex_)
  bool dropping_ = false;                    // GUARDED_BY(mutex_)
};

// The event parameter block for `names` with all counts zero (version byte 1, then per name
// its length, its bytes and a 4-byte little-endian count).
std::vector<unsigned char> BuildEventBlock(const std::vector<std::string>& names);
// The count of each name in `block`, in order.
std::vector<std::uint32_t> EventCounts(const std::vector<unsigned char>& block);

}  // namespace db

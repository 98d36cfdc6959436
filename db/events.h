// Registration of Firebird database events on an open connection.
//
// An EventListener queues interest in a list of event names and reports, for each delivery,
// every name posted since the previous one with the number of postings. The first delivery
// after registering only sets the baseline and is not reported. Postings of one transaction
// arrive together; rolled-back postings never arrive.
//
// Threads: the listener runs a thread of its own; the callback is called on that thread, one
// call at a time. The Firebird client's delivery thread only copies the counts and signals.
// Construct and Stop() from the connection's thread; Stop() must run before the connection
// closes (register it with Connection::OnClosing).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.h"

namespace Firebird {
class IEvents;
}  // namespace Firebird

namespace db {

class EventListener {
 public:
  using Callback = std::function<void(const std::string& name, int count)>;

  // Registers `names` (at most 15, each at most 255 bytes) on the open `connection`.
  // Throws db::Error when the server refuses, std::invalid_argument for bad names.
  EventListener(Connection& connection, std::vector<std::string> names, Callback callback);
  // Stop().
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Cancels the registration and joins the thread; no callback runs after it returns.
  // Never throws; a second call does nothing.
  void Stop() noexcept;

 private:
  class Delivery;  // the Firebird callback object
  void Run();
  void Queue(const std::vector<unsigned char>& block);

  Connection& connection_;
  std::vector<std::string> names_;
  Callback callback_;
  Delivery* delivery_ = nullptr;  // reference counted by Firebird and by us

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<unsigned char> received_;  // GUARDED_BY(mutex_)
  bool pending_ = false;                 // GUARDED_BY(mutex_)
  bool stopping_ = false;                // GUARDED_BY(mutex_)
  Firebird::IEvents* events_ = nullptr;  // GUARDED_BY(mutex_)
  std::thread thread_;
};

// The event parameter block for `names` with all counts zero (version byte 1, then per name
// its length, its bytes and a 4-byte little-endian count).
std::vector<unsigned char> BuildEventBlock(const std::vector<std::string>& names);
// The count of each name in `block`, in order.
std::vector<std::uint32_t> EventCounts(const std::vector<unsigned char>& block);

}  // namespace db

// Event registration and its delivery thread; see events.h.
#include "db/events.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "db/fb_api.h"

namespace db {

using internal::Status;

std::vector<unsigned char> BuildEventBlock(const std::vector<std::string>& names) {
  std::vector<unsigned char> block{1};
  for (const std::string& name : names) {
    if (name.empty() || name.size() > 255) throw std::invalid_argument("bad event name");
    block.push_back(static_cast<unsigned char>(name.size()));
    block.insert(block.end(), name.begin(), name.end());
    block.insert(block.end(), 4, 0);
  }
  return block;
}

std::vector<std::uint32_t> EventCounts(const std::vector<unsigned char>& block) {
  std::vector<std::uint32_t> counts;
  size_t at = 1;
  while (at < block.size()) {
    size_t length = block[at];
    at += 1 + length;
    if (at + 4 > block.size()) break;
    counts.push_back(static_cast<std::uint32_t>(block[at]) |
                     static_cast<std::uint32_t>(block[at + 1]) << 8 |
                     static_cast<std::uint32_t>(block[at + 2]) << 16 |
                     static_cast<std::uint32_t>(block[at + 3]) << 24);
    at += 4;
  }
  return counts;
}

// Called by the Firebird client on its own thread: copy and signal, nothing more.
class EventListener::Delivery
    : public Firebird::IEventCallbackImpl<Delivery, Firebird::ThrowStatusWrapper> {
 public:
  explicit Delivery(EventListener* owner) : owner_(owner) {}

  void addRef() override { ++references_; }
  int release() override {
    if (--references_ == 0) {
      delete this;
      return 0;
    }
    return 1;
  }

  void eventCallbackFunction(unsigned length, const unsigned char* events) override {
    std::lock_guard<std::mutex> lock(gate_);
    // A zero length comes when a fired registration is released or cancelled.
    if (!owner_ || length == 0) return;
    std::lock_guard<std::mutex> owner_lock(owner_->mutex_);
    owner_->received_.assign(events, events + length);
    owner_->pending_ = true;
    owner_->wake_.notify_one();
  }

  void Detach() {
    std::lock_guard<std::mutex> lock(gate_);
    owner_ = nullptr;
  }

 private:
  std::atomic<int> references_{1};
  std::mutex gate_;
  EventListener* owner_;  // GUARDED_BY(gate_)
};

EventListener::EventListener(Connection& connection, std::vector<std::string> names,
                             Callback callback)
    : connection_(connection),
      attachment_(connection.Attachment()),
      call_timeout_(connection.CallTimeout()),
      names_(std::move(names)),
      callback_(std::move(callback)) {
  if (names_.empty() || names_.size() > 15) {
    throw std::invalid_argument("an event registration takes 1 to 15 names");
  }
  std::vector<unsigned char> block = BuildEventBlock(names_);
  delivery_ = new Delivery(this);
  try {
    Queue(block);
  } catch (...) {
    delivery_->Detach();
    delivery_->release();
    throw;
  }
  thread_ = std::thread([this] { Run(); });
  std::unique_lock<std::mutex> lock(mutex_);
  baseline_taken_.wait_for(lock, kBaselineWait, [this] { return listening_; });
}

EventListener::~EventListener() { Stop(); }

void EventListener::Queue(const std::vector<unsigned char>& block) {
  // Release the fired registration before queuing the next one: over a server the new one can
  // take the fired one's id, and releasing that afterwards cancels the new registration.
  // Not under mutex_: the release calls back (length 0), and the callback's gate comes first.
  Firebird::IEvents* fired = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(fired, events_);
  }
  internal::CallGuard guard(attachment_, call_timeout_);
  Status status;
  Firebird::IEvents* events = nullptr;
  try {
    if (fired) fired->release();
    events = attachment_->queEvents(&status, delivery_, static_cast<unsigned>(block.size()),
                                    block.data());
  } catch (const Firebird::FbException& e) {
    internal::CallGuard::Stage stage = guard.Finish();
    Error error = internal::ToError(e, "cannot register events");
    if (stage == internal::CallGuard::Stage::kInTime) throw error;
    throw internal::TimeoutError(call_timeout_, "cannot register events", error.GdsCode(), false);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  events_ = events;
}

void EventListener::Run() {
  // However the thread ends, the constructor stops waiting.
  struct Listening {
    EventListener* self;
    void Set() {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->listening_ = true;
      self->baseline_taken_.notify_all();
    }
    ~Listening() { Set(); }
  } listening{this};
  std::vector<std::uint32_t> last;
  bool baseline = true;
  for (;;) {
    std::vector<unsigned char> block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      block.swap(received_);
      pending_ = false;
    }
    if (baseline) listening.Set();
    std::vector<std::uint32_t> counts = EventCounts(block);
    if (!baseline) {
      for (size_t i = 0; i < counts.size() && i < names_.size(); ++i) {
        std::uint32_t before = i < last.size() ? last[i] : 0;
        if (counts[i] > before) {
          try {
            callback_(names_[i], static_cast<int>(counts[i] - before));
          } catch (...) {
            // The listener outlives a failing handler.
          }
        }
      }
    }
    baseline = false;
    last = counts;
    try {
      // Queue again with the counts received, or the server reports the same postings again.
      Queue(block);
    } catch (const std::exception&) {
      return;  // the connection is gone; Stop() cleans up
    }
  }
}

void EventListener::Stop() noexcept {
  Firebird::IEvents* events = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events = events_;
    events_ = nullptr;
  }
  delivery_->Detach();
  if (events) {
    internal::CallGuard guard(attachment_, call_timeout_);
    Status status;
    try {
      events->cancel(&status);  // releases on success
    } catch (const Firebird::FbException&) {
      events->release();
    }
  }
  delivery_->release();
}

// One notification on its way to the synchronizer's thread. The listening thread waits until
// it is finished or withdrawn; the task on the other thread runs the handler only while it is
// still queued, so a withdrawn task never touches the alerter.
struct EventAlerter::Handover {
  enum class State { kQueued, kRunning, kFinished, kWithdrawn };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::kQueued;  // GUARDED_BY(mutex)

  // Moves from `from` to `to`; false when the state was another.
  bool Move(State from, State to) {
    std::lock_guard<std::mutex> lock(mutex);
    if (state != from) return false;
    state = to;
    changed.notify_all();
    return true;
  }
};

EventAlerter::EventAlerter(Connection& database, std::vector<std::string> events,
                           Synchronizer synchronize)
    : database_(database), events_(std::move(events)), synchronize_(std::move(synchronize)) {
  database_.OnOpened([this, alive = std::weak_ptr<bool>(alive_)](Connection&) {
    if (alive.lock()) RegisterEvents();
  });
  database_.OnClosing([this, alive = std::weak_ptr<bool>(alive_)](Connection&) {
    if (alive.lock()) UnRegisterEvents();
  });
}

EventAlerter::~EventAlerter() {
  alive_.reset();
  UnRegisterEvents();
}

bool EventAlerter::Registered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listener_ != nullptr;
}

void EventAlerter::RegisterEvents() {
  if (Registered()) return;
  auto listener = std::make_unique<EventListener>(
      database_, events_, [this](const std::string& name, int count) { Deliver(name, count); });
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

void EventAlerter::UnRegisterEvents() noexcept {
  std::unique_ptr<EventListener> listener;
  std::shared_ptr<Handover> in_flight;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!listener_) return;
    dropping_ = true;
    in_flight = in_flight_;
    listener = std::move(listener_);
  }
  if (in_flight && !in_flight->Move(Handover::State::kQueued, Handover::State::kWithdrawn)) {
    std::unique_lock<std::mutex> lock(in_flight->mutex);
    in_flight->changed.wait(lock, [&] { return in_flight->state != Handover::State::kRunning; });
  }
  listener->Stop();  // the listening thread, freed from its wait, ends
  std::lock_guard<std::mutex> lock(mutex_);
  dropping_ = false;
  in_flight_.reset();
}

void EventAlerter::Deliver(const std::string& name, int count) {
  if (!synchronize_) {
    if (OnEventAlert) OnEventAlert(*this, name, count);
    return;
  }
  auto handover = std::make_shared<Handover>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dropping_) return;
    in_flight_ = handover;
  }
  // Destroyed with the task: a task dropped unrun frees the waiting thread.
  struct Unrun {
    explicit Unrun(std::shared_ptr<Handover> h) : handover(std::move(h)) {}
    Unrun(const Unrun&) = delete;
    ~Unrun() { handover->Move(Handover::State::kQueued, Handover::State::kWithdrawn); }
    std::shared_ptr<Handover> handover;
  };
  synchronize_([this, unrun = std::make_shared<Unrun>(handover), name, count] {
    Handover& h = *unrun->handover;
    if (!h.Move(Handover::State::kQueued, Handover::State::kRunning)) return;
    struct Finish {
      Handover& h;
      ~Finish() { h.Move(Handover::State::kRunning, Handover::State::kFinished); }
    } finish{h};
    if (OnEventAlert) OnEventAlert(*this, name, count);
  });
  {
    std::unique_lock<std::mutex> lock(handover->mutex);
    handover->changed.wait(lock, [&] {
      return handover->state == Handover::State::kFinished ||
             handover->state == Handover::State::kWithdrawn;
    });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_flight_ == handover) in_flight_.reset();
}

}  // namespace db

#include "websocket/connection_hub.h"

#include <algorithm>
#include <string>

#include "common/agent_log.h"
#include "platform/clock.h"

namespace agent {
namespace {

// Connections taken from the listen queue per wake-up, so that a flood of
// new connections does not hold up reading the ones already there.
constexpr std::size_t kAcceptBurst = 64;
// Accepting paused for want of a socket is tried again after this long even
// when none of ours has closed (the sockets may be held elsewhere in the
// process).
constexpr std::uint32_t kAcceptRetryMs = 1000;

std::atomic<std::size_t> g_test_cap{0};

std::size_t ConnectionCap() {
  const std::size_t test_cap = g_test_cap;
  return test_cap != 0 ? test_cap : kWsMaxConnections;
}

}  // namespace

ConnectionHub::ConnectionHub(platform::Socket& listener, ListenerControl& control,
                             const char* label)
    : listener_(listener),
      control_(control),
      label_(label),
      reading_{&control.stop, 0, &boxes_},
      replying_{&control.stop, kWsReplySendLimitMs, &boxes_},
      scratch_(kGBufferSize) {}

ConnectionHub::~ConnectionHub() { Shutdown(); }

void ConnectionHub::Run() {
  dispatcher_ = platform::Thread::Start([this] { DispatchLoop(); });
  std::vector<platform::Socket*> sockets;
  std::vector<bool> ready;
  platform::Event* const events[] = {&control_.stop, &freed_};
  while (!failed_) {
    if (!accepting_ && platform::TickCount() - paused_at_ >= kAcceptRetryMs) accepting_ = true;
    sockets.clear();
    if (accepting_) sockets.push_back(&listener_);
    std::uint32_t timeout = accepting_ ? platform::kSocketWaitForever : kAcceptRetryMs;
    for (const auto& connection : waiting_) {
      sockets.push_back(&connection->socket());
      timeout = std::min(timeout, connection->TimeLeft());
    }
    platform::SystemError error;
    if (!platform::Socket::WaitAny(sockets, events, timeout, &ready, &error)) {
      WriteAgentLog(static_cast<int>(error.code), label_, error.text.c_str());
      break;
    }
    if (ready[sockets.size()]) break;  // stop
    if (ready[sockets.size() + 1]) accepting_ = true;
    const bool listener_ready = sockets.size() > waiting_.size() && ready[0];
    Serve(ready, sockets.size() - waiting_.size());
    if (listener_ready) AcceptWaiting();
  }
  Shutdown();
}

// Each connection the wait found ready gets its receive; each whose limit
// ran out is closed.
void ConnectionHub::Serve(const std::vector<bool>& ready, std::size_t first) {
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    std::unique_ptr<WsConnection>& connection = waiting_[i];
    WsConnection::Verdict verdict = WsConnection::Verdict::kWaiting;
    if (ready[first + i]) {
      verdict = connection->OnReadable(scratch_);
    } else if (connection->TimeLeft() == 0) {
      connection->OnTimeLimit();
      verdict = WsConnection::Verdict::kEnded;
    }
    if (verdict == WsConnection::Verdict::kMessage) {
      Queue(std::move(connection));
    } else if (verdict == WsConnection::Verdict::kEnded) {
      connection.reset();
      Ended();
    }
  }
  std::erase(waiting_, nullptr);
}

void ConnectionHub::AcceptWaiting() {
  for (std::size_t taken = 0; taken < kAcceptBurst; ++taken) {
    if (open_ >= ConnectionCap()) {
      // Only the wait knows whether another connection is waiting: room is
      // made for one connection per wake-up.
      if (taken > 0) return;
      if (!DropOldest("Connection limit reached")) {
        PauseAccepting();
        return;
      }
    }
    platform::AcceptOutcome outcome = platform::AcceptOutcome::kFailed;
    platform::SystemError error;
    std::unique_ptr<platform::Socket> socket = listener_.TryAccept(&outcome, &error);
    switch (outcome) {
      case platform::AcceptOutcome::kAccepted:
        Add(std::move(socket));
        break;
      case platform::AcceptOutcome::kNoneWaiting:
        return;
      case platform::AcceptOutcome::kOutOfDescriptors:
        WriteAgentLog(static_cast<int>(error.code), label_, error.text.c_str());
        if (!DropOldest("No socket left")) {
          PauseAccepting();
          return;
        }
        break;
      case platform::AcceptOutcome::kFailed:
        // As before: a failed accept ends the accept loop.
        failed_ = true;
        return;
    }
  }
}

void ConnectionHub::Add(std::unique_ptr<platform::Socket> socket) {
  WriteAgentLog(0, label_, "clientWorker Call!");
  // Room for the largest reply and its closing frame, so that delivering
  // them never waits for a client that reads nothing. Without it sends may
  // wait, up to their limits; the connection still works.
  platform::SystemError error;
  socket->SetSendBufferSize(static_cast<int>(kWsConnectionSendBuffer), &error);
  platform::Socket& plain = *socket;
  ++open_;
  waiting_.push_back(std::make_unique<WsConnection>(plain, std::move(socket), reading_, replying_));
}

// The oldest connection still delivering its message goes, to make room.
bool ConnectionHub::DropOldest(std::string_view reason) {
  if (waiting_.empty()) return false;
  waiting_.front()->Drop(reason);
  waiting_.erase(waiting_.begin());
  Ended();
  return true;
}

// Every connection held has delivered its message: the next one waits in
// the listen queue until the dispatcher has closed one.
void ConnectionHub::PauseAccepting() {
  accepting_ = false;
  paused_at_ = platform::TickCount();
}

void ConnectionHub::Queue(std::unique_ptr<WsConnection> connection) {
  if (!dispatcher_) {
    // No dispatcher thread could be started: served here, as one at a time.
    connection->Dispatch();
    connection.reset();
    Ended();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(connection));
  }
  queued_.notify_all();
}

void ConnectionHub::Ended() {
  --open_;
  accepting_ = true;
}

void ConnectionHub::DispatchLoop() {
  for (;;) {
    std::unique_ptr<WsConnection> next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return ending_ || !queue_.empty(); });
      if (ending_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next->Dispatch();
    next.reset();
    --open_;
    freed_.Set();
  }
}

void ConnectionHub::Shutdown() {
  for (auto& connection : waiting_) connection->OnStopped();
  waiting_.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  queued_.notify_all();
  // A dispatch in progress (a payment) runs to its end first.
  if (dispatcher_) dispatcher_->Join(platform::kSocketWaitForever);
  dispatcher_.reset();
  std::deque<std::unique_ptr<WsConnection>> undispatched;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    undispatched.swap(queue_);
  }
  open_ -= undispatched.size();
}

namespace testing {
void SetConnectionCap(std::size_t connections) { g_test_cap = connections; }
}  // namespace testing

}  // namespace agent

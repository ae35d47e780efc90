// The connections of the port P, accepted and read together on the
// listener's thread, their messages dispatched one at a time on a thread of
// its own.
//
// One wait covers the listening socket, every connection still delivering
// its message, the stop event and the dispatcher's "a connection closed"
// event; its time limit is the earliest connection deadline. So a client
// that drips or withholds its bytes delays nobody else. A complete text
// message moves its connection to the back of a queue; the dispatcher takes
// the front one, runs DllLogic for it, sends the reply and the closing
// frame, and closes it. Messages are thus served in the order they were
// complete, and DllLogic never runs twice at once from this front end.
//
// Ownership: a connection belongs to the reading side until its message is
// complete, then to the queue, then to the dispatcher; one owner at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/socket.h"
#include "platform/sync.h"
#include "websocket/listeners.h"
#include "websocket/ws_connection.h"

namespace agent {

class ConnectionHub {
 public:
  // `listener` listens already; both it and `control` outlive the hub.
  ConnectionHub(platform::Socket& listener, ListenerControl& control, const char* label);
  // Ends what Run left (nothing, when Run has returned).
  ~ConnectionHub();
  ConnectionHub(const ConnectionHub&) = delete;
  ConnectionHub& operator=(const ConnectionHub&) = delete;

  // Accepts, reads and dispatches until a stop, or until the listener or
  // the wait fails. Before it returns, connections still delivering their
  // message are closed, a dispatch in progress runs to its end (its reply
  // sent), and messages not dispatched yet are dropped unanswered.
  void Run();

 private:
  void Serve(const std::vector<bool>& ready, std::size_t first);
  void AcceptWaiting();
  void Add(std::unique_ptr<platform::Socket> socket);
  bool DropOldest(std::string_view reason);
  void PauseAccepting();
  void Queue(std::unique_ptr<WsConnection> connection);
  void Ended();
  void DispatchLoop();
  void Shutdown();

  platform::Socket& listener_;
  ListenerControl& control_;
  const char* label_;
  MessageBoxQueue boxes_;
  SendRules reading_;
  SendRules replying_;

  // The reading side's own (the thread in Run).
  std::vector<std::unique_ptr<WsConnection>> waiting_;  // oldest first
  std::vector<std::uint8_t> scratch_;
  bool accepting_ = true;
  std::uint32_t paused_at_ = 0;
  bool failed_ = false;

  // Connections held, waiting, queued or in dispatch: what the cap counts.
  std::atomic<std::size_t> open_{0};
  // Set by the dispatcher each time it has closed a connection.
  platform::Event freed_{platform::Event::Mode::kAutoReset};

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::unique_ptr<WsConnection>> queue_;  // guarded by mutex_
  bool ending_ = false;                              // guarded by mutex_
  std::unique_ptr<platform::Thread> dispatcher_;
};

}  // namespace agent

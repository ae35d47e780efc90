// One connection of the WebSocket front end, fed from outside: whoever
// holds it waits for its socket (the connection hub's one wait over every
// connection, or clientWorker's own) and hands it each readiness, so that
// many connections are read at once while their messages are dispatched
// one at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"
#include "platform/sync.h"
#include "websocket/handshake.h"
#include "websocket/listeners.h"

namespace agent {

// Shows the boxes of failed sends on a thread of its own, one after
// another, so that the thread that sent (the one that reads every
// connection, or the dispatcher) never waits for someone to press OK. A
// text already waiting to be shown is not queued again: at most one box per
// text is ever pending, however many connections fail meanwhile.
class MessageBoxQueue {
 public:
  MessageBoxQueue();
  // Shows what is still queued and waits for the last box to be closed.
  ~MessageBoxQueue();
  MessageBoxQueue(const MessageBoxQueue&) = delete;
  MessageBoxQueue& operator=(const MessageBoxQueue&) = delete;

  // Returns at once (shows the box itself, waiting, when no thread could
  // be started for them).
  void Post(std::u16string_view text);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::u16string> pending_;  // guarded by mutex_
  bool ending_ = false;                 // guarded by mutex_
  std::unique_ptr<platform::Thread> thread_;
};

// How a connection's sends wait and where their failure boxes go.
struct SendRules {
  platform::Event* stop = nullptr;        // wakes a send that waits for room
  std::uint32_t limit_ms = 0;             // longest wait for room; 0: none
  MessageBoxQueue* boxes = nullptr;       // nullptr: shown on the sending thread
};

// safeSend with the given rules.
int SafeSend(platform::Socket& clientSocket, const std::uint8_t* buffer, std::size_t length,
             const SendRules& rules);

// The connection worker's state machine (see ws_worker.cpp) for one
// accepted socket. Construction logs the worker's start, destruction its
// end and closes an owned socket. Used by one thread at a time: the reading
// side until OnReadable answers kMessage, then the dispatcher.
class WsConnection {
 public:
  enum class Verdict {
    kWaiting,  // wait for the socket again (at most TimeLeft())
    kMessage,  // a text message is complete: Dispatch next
    kEnded,    // nothing more to do: destroy it
  };

  // `reading` rules the answers of the handshake and the closing frames
  // sent while reading; `replying` the reply and its closing frame.
  WsConnection(platform::Socket& socket, std::unique_ptr<platform::Socket> owned,
               const SendRules& reading, const SendRules& replying);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  platform::Socket& socket() { return socket_; }
  // Time until the current limit (message or closing frame) runs out.
  std::uint32_t TimeLeft() const;

  // The socket has something: one receive (into `scratch`, at least
  // kGBufferSize bytes, then kept in the connection's own buffer) and the
  // pass over what has arrived.
  Verdict OnReadable(std::span<std::uint8_t> scratch);
  // The limit ran out with nothing received: the connection ends.
  void OnTimeLimit();
  // A stop (or the end of the listener) ends the wait: the connection ends.
  void OnStopped();
  // Closed by the agent to make room for newer connections; `reason` is
  // logged before ": connection closed by the agent".
  void Drop(std::string_view reason);
  // DllLogic for the message, then the reply frame and the closing frame.
  void Dispatch();

 private:
  enum class Step { kGoOn, kMessage, kEnd };

  Verdict Pass();
  void Parse();
  void LogPayload() const;
  Step RefuseInput();
  Step Opening();
  Step Frame();
  bool Send(const SendRules& rules);
  bool Send() { return Send(reading_); }
  void PutAnswer(const char* answer);
  void BuildClosingFrame();
  void ExpectNewInput();
  void StartDeadline(std::uint32_t limit_ms);

  platform::Socket& socket_;
  std::unique_ptr<platform::Socket> owned_;
  SendRules reading_;
  SendRules replying_;
  long long socket_number_;
  std::uint32_t deadline_start_;
  std::uint32_t deadline_limit_;
  WsState state_ = WS_STATE_OPENING;
  WsFrameType frameType_ = WS_INCOMPLETE_FRAME;
  // What has been received: readedLength_ bytes and a zero byte after them,
  // so that a head in it is always a terminated text for the log. Grows as
  // bytes arrive, never beyond kGBufferSize + 1.
  std::vector<std::uint8_t> input_;
  std::size_t readedLength_ = 0;
  // The answer or frame being sent, frameSize_ bytes and a zero byte.
  std::vector<std::uint8_t> output_;
  std::size_t frameSize_ = 0;
  int LoopCount_ = 0;
  bool done_ = false;
  std::uint8_t* payload_ = nullptr;  // inside input_
  std::size_t payloadLength_ = 0;
  WsHandshake record_;
};

}  // namespace agent

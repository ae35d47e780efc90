// The connection worker: the handshake, one text message for DllLogic,
// the reply frame and the closing frame, with every step in the agent log.
//
// Connection states (the worker ends where the table says "end"):
//
//   From              Event                                    To
//   OPENING           head incomplete, buffer not full         OPENING
//   OPENING           head refused, or buffer full without     end (400 sent)
//                     a complete head
//   OPENING           valid head, resource not "/VEVU"         end (404 sent)
//   OPENING           valid head for "/VEVU"                   NORMAL (101 sent;
//                                                              end if the send fails)
//   NORMAL, CLOSING   frame incomplete, buffer not full        same
//   NORMAL, CLOSING   bad frame, or buffer full without a      CLOSING (closing frame
//                     complete frame                           sent; end if that fails)
//   NORMAL            closing frame                            end (closing frame sent)
//   CLOSING           closing frame                            end
//   NORMAL, CLOSING   text frame                               end (reply frame and
//                                                              closing frame sent)
//   NORMAL, CLOSING   binary, ping or pong frame               end
//   any               peer closed or receive failed            end
//   any               21st pass finished                       end
//
// The worker does not wait itself: its owner waits for the socket and
// hands it each readiness (OnReadable), the end of its time limit, a stop,
// or its dismissal. A complete text message is handed back (kMessage) and
// dispatched later, by one dispatcher for all connections.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/agent_log.h"
#include "common/agent_texts.h"
#include "common/browser_reply.h"
#include "common/security.h"
#include "dispatcher/agent_message.h"
#include "dispatcher/dll_logic.h"
#include "dispatcher/in_flight.h"
#include "dispatcher/last_result.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "websocket/frames.h"
#include "websocket/handshake.h"
#include "websocket/listeners.h"
#include "websocket/ws_connection.h"

namespace agent {

std::atomic<int> clientWorker_cnt{0};

namespace {

// 0: the limits of listeners.h; tests set a shorter one.
std::atomic<std::uint32_t> g_test_limit_ms{0};

std::uint32_t Limit(std::uint32_t normal_ms) {
  const std::uint32_t test_ms = g_test_limit_ms;
  return test_ms != 0 ? test_ms : normal_ms;
}

constexpr const char* kLabel = "clientWorker";
constexpr const char* kStartLine = "==========START==========";
constexpr const char* kEndLine = "===========END===========";
constexpr int kMaxPasses = 20;
// Offsets of the payload where a print request carries its command; such a
// payload is logged only as far as kPrintLogLength bytes (its text is the
// customer's receipt).
constexpr std::size_t kPrintCommandOffsets[] = {16, 17, 18};
constexpr std::string_view kPrintCommand = "PRNT";
constexpr std::size_t kPrintLogLength = 22;
// The head dump of each receive pass shows at most this much of the
// connection's buffer. A browser's head is well within it; a longer one
// (only a client that means harm sends one) would otherwise be logged whole
// on every one of up to 21 passes, and a slow 64 KB head would write
// megabytes of log.
constexpr std::size_t kHeadDumpLimit = 2048;

// At most three UTF-8 bytes per reply byte: every reply fits one frame, and
// the frame fits a connection's send buffer (kWsConnectionSendBuffer).
static_assert(3 * (kReplyBufferSize - 1) <= kWsMaxPayloadLength);
static_assert(3 * (kReplyBufferSize - 1) + 4 <= kGBufferSize);

const char* Text(const std::uint8_t* bytes) { return reinterpret_cast<const char*>(bytes); }

// The head dump of a pass: the text in `buffer` up to its first zero byte,
// cut at kHeadDumpLimit, with a note saying how much was left out.
std::string HeadDump(const std::uint8_t* buffer) {
  const std::size_t length = std::strlen(Text(buffer));  // the guard byte ends it
  if (length <= kHeadDumpLimit) return std::string(Text(buffer), length);
  std::string dump(Text(buffer), kHeadDumpLimit);
  dump += " [... cut: ";
  dump += std::to_string(length - kHeadDumpLimit);
  dump += " more bytes not logged]";
  return dump;
}

void Log(const char* text) { WriteAgentLog(0, kLabel, text); }
void Log(long long number, const char* text) {
  WriteAgentLog(static_cast<int>(number), kLabel, text);
}

bool IsPrintRequest(const std::uint8_t* payload, std::size_t length) {
  return std::any_of(std::begin(kPrintCommandOffsets), std::end(kPrintCommandOffsets),
                     [&](std::size_t offset) {
                       return length >= offset + kPrintCommand.size() &&
                              std::memcmp(payload + offset, kPrintCommand.data(),
                                          kPrintCommand.size()) == 0;
                     });
}

void ShowBox(const SendRules& rules, std::u16string_view text) {
  if (rules.boxes != nullptr) {
    rules.boxes->Post(text);
  } else {
    platform::ShowMessageBox(text);
  }
}

// The longest UTF-8 prefix of `text` within `limit` bytes that ends on a
// character boundary.
void CutAtCharacter(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

MessageBoxQueue::MessageBoxQueue() {
  thread_ = platform::Thread::Start([this] { Run(); });
}

MessageBoxQueue::~MessageBoxQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_) thread_->Join(platform::kSocketWaitForever);
}

void MessageBoxQueue::Post(std::u16string_view text) {
  if (!thread_) {
    platform::ShowMessageBox(text);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(pending_.begin(), pending_.end(), text) != pending_.end()) return;
    pending_.emplace_back(text);
  }
  changed_.notify_all();
}

void MessageBoxQueue::Run() {
  for (;;) {
    std::u16string text;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return ending_ || !pending_.empty(); });
      if (pending_.empty()) return;
      text = std::move(pending_.front());
      pending_.pop_front();
    }
    platform::ShowMessageBox(text);
  }
}

WsConnection::WsConnection(platform::Socket& socket, std::unique_ptr<platform::Socket> owned,
                           const SendRules& reading, const SendRules& replying)
    : socket_(socket),
      owned_(std::move(owned)),
      reading_(reading),
      replying_(replying),
      socket_number_(socket.Number()),
      deadline_start_(platform::TickCount()),
      deadline_limit_(Limit(kWsMessageLimitMs)),
      input_(1, 0) {
  const int started = ++clientWorker_cnt;
  WriteAgentLog(0, "clientWorker_cnt++", std::to_string(started).c_str());
  Log(kStartLine);
  wsResetHandshake(record_);
  Log("Websocket Recv Start");
}

// Every way out frees what a parse copied into the record, and every
// connection ends with its worker's end lines before its socket closes.
WsConnection::~WsConnection() {
  wsReleaseHandshake(record_);
  const int left = --clientWorker_cnt;
  WriteAgentLog(0, "clientWorker_cnt--", std::to_string(left).c_str());
  Log(kEndLine);
  owned_.reset();
}

void WsConnection::StartDeadline(std::uint32_t limit_ms) {
  deadline_start_ = platform::TickCount();
  deadline_limit_ = limit_ms;
}

std::uint32_t WsConnection::TimeLeft() const {
  const std::uint32_t elapsed = platform::TickCount() - deadline_start_;
  return elapsed >= deadline_limit_ ? 0 : deadline_limit_ - elapsed;
}

WsConnection::Verdict WsConnection::OnReadable(std::span<std::uint8_t> scratch) {
  const std::size_t room = std::min(kGBufferSize - readedLength_, scratch.size());
  platform::SystemError error;
  const int received = socket_.Receive(scratch.data(), room, nullptr, &error, 0);
  if (received == platform::kSocketTimedOut) return Verdict::kWaiting;  // nothing after all
  if (received <= 0) {
    Log("Websocket Recv Fail!");
    return Verdict::kEnded;
  }
  Log("Websocket Recv Success!");
  // The guard byte moves behind the new bytes. The buffer grows with what
  // arrives, by doubling, never past kGBufferSize and its guard byte.
  const std::size_t needed = input_.size() + static_cast<std::size_t>(received);
  if (needed > input_.capacity()) {
    input_.reserve(std::min(std::max(needed, 2 * input_.capacity()), kGBufferSize + 1));
  }
  input_.insert(input_.begin() + static_cast<std::ptrdiff_t>(readedLength_), scratch.data(),
                scratch.data() + received);
  readedLength_ += static_cast<std::size_t>(received);
  return Pass();
}

void WsConnection::OnTimeLimit() {
  // Closed by the agent so that it holds nothing for a client that sends
  // nothing.
  const std::string line = std::string(state_ == WS_STATE_CLOSING ? "No closing frame"
                                                                   : "No message") +
                           " within " + std::to_string(deadline_limit_) +
                           " ms: connection closed by the agent";
  Log(line.c_str());
  Log("Websocket Recv Fail!");
}

void WsConnection::OnStopped() { Log("Websocket Recv Fail!"); }

void WsConnection::Drop(std::string_view reason) {
  // Closed first: when the process has no descriptor left, the log needs
  // the one this frees.
  owned_.reset();
  Log((std::string(reason) + ": connection closed by the agent").c_str());
  Log("Websocket Recv Fail!");
}

// The rest of a receive pass, once its bytes have arrived.
WsConnection::Verdict WsConnection::Pass() {
  Parse();
  LogPayload();
  if (frameType_ == WS_ERROR_FRAME ||
      (frameType_ == WS_INCOMPLETE_FRAME && readedLength_ == kGBufferSize)) {
    if (RefuseInput() == Step::kEnd) return Verdict::kEnded;
  }
  const Step step = state_ == WS_STATE_OPENING ? Opening() : Frame();
  if (step == Step::kEnd) return Verdict::kEnded;
  if (step == Step::kMessage) return Verdict::kMessage;
  ++LoopCount_;
  WriteAgentLog(LoopCount_, kLabel, "LoopCount");
  if (LoopCount_ > kMaxPasses) {
    Log("LoopCount > 20");
    return Verdict::kEnded;
  }
  // Binary, ping and pong frames end it here.
  if (frameType_ != WS_INCOMPLETE_FRAME || done_) return Verdict::kEnded;
  Log("Websocket Recv Start");
  return Verdict::kWaiting;
}

void WsConnection::Parse() {
  if (state_ == WS_STATE_OPENING) {
    Log("State == Opening");
    WriteAgentLog(static_cast<int>(socket_number_), "HS_gbuf", HeadDump(input_.data()).c_str());
    Log(static_cast<long long>(readedLength_), "readedLength");
    frameType_ = wsParseHandshake(Text(input_.data()), readedLength_, record_);
    Log(frameType_, "frameType");
    Log("wsParseHandshake finished");
    return;
  }
  Log("State <> Opening");
  Log(static_cast<long long>(readedLength_), "readedLength");
  frameType_ = wsParseInputFrame(input_.data(), readedLength_, payload_, payloadLength_);
  Log(state_, "state");
  Log(frameType_, "frameType");
  Log("wsParseInputFrame finished");
}

void WsConnection::LogPayload() const {
  if (payload_ == nullptr) return;
  const std::size_t shown = IsPrintRequest(payload_, payloadLength_)
                                ? std::min(payloadLength_, kPrintLogLength)
                                : payloadLength_;
  WriteAgentLog(0, "conv data", std::string(Text(payload_), shown).c_str());
}

// A fixed answer of the handshake phase.
void WsConnection::PutAnswer(const char* answer) {
  frameSize_ = std::strlen(answer);
  output_.assign(answer, answer + frameSize_ + 1);
}

void WsConnection::BuildClosingFrame() {
  output_.assign(wsOutputFrameSize(0) + 1, 0);
  wsBuildFrame(nullptr, 0, output_.data(), output_.size() - 1, frameSize_, WS_CLOSING_FRAME);
}

// Ready for the next frame: the bytes received so far are dropped (so are
// any that came behind the head or the bad frame in the same receive).
void WsConnection::ExpectNewInput() {
  frameType_ = WS_INCOMPLETE_FRAME;
  readedLength_ = 0;
  input_.assign(1, 0);
  input_.shrink_to_fit();
}

bool WsConnection::Send(const SendRules& rules) {
  return SafeSend(socket_, output_.data(), frameSize_, rules) == EXIT_SUCCESS;
}

WsConnection::Step WsConnection::RefuseInput() {
  Log(frameType_ == WS_ERROR_FRAME ? "error in incoming frame" : "buffer too small");
  if (state_ == WS_STATE_OPENING) {
    PutAnswer(kWsBadRequestAnswer);
    Log("State == Opening Send");
    WriteAgentLog(static_cast<int>(frameSize_), "gBuffer", Text(output_.data()));
    Send();
    return Step::kEnd;
  }
  BuildClosingFrame();
  Log("State <> Opening Send");
  if (!Send()) {
    Log("safeSend == EXIT_FAILURE");
    return Step::kEnd;
  }
  state_ = WS_STATE_CLOSING;
  StartDeadline(Limit(kWsClosingLimitMs));
  ExpectNewInput();
  return Step::kGoOn;
}

WsConnection::Step WsConnection::Opening() {
  Log("state == WS_STATE_OPENING_2");
  if (frameType_ != WS_OPENING_FRAME) {
    Log(frameType_, "frameType != WS_OPENING_FRAME");
    return Step::kGoOn;
  }
  Log("OPENING_FRAME");
  if (std::strcmp(record_.resource, kWsAgentResource) != 0) {
    Log("Not Vevu Send");
    PutAnswer(kWsNotFoundAnswer);
    Send();
    return Step::kEnd;
  }
  if (!OriginAllowed(ReadAllowedOrigins(), record_.origin)) {
    WriteAgentLog(0, kLabel, (std::string("Origin not allowed: ") + record_.origin).c_str());
    PutAnswer(kWsForbiddenAnswer);
    Send();
    return Step::kEnd;
  }
  Log("HandShake Send");
  output_.assign(kWsHandshakeAnswerLength + 1, 0);
  const bool built =
      wsBuildHandshakeAnswer(record_, reinterpret_cast<char*>(output_.data()), output_.size(),
                             frameSize_);
  if (!built) PutAnswer(kWsBadRequestAnswer);  // a key the parser let through
  WriteAgentLog(static_cast<int>(frameSize_), "gBuffer", Text(output_.data()));
  wsReleaseHandshake(record_);
  if (!Send()) {
    Log("safeSend == EXIT_FAILURE_2");
    return Step::kEnd;
  }
  if (!built) return Step::kEnd;
  state_ = WS_STATE_NORMAL;
  ExpectNewInput();
  return Step::kGoOn;
}

WsConnection::Step WsConnection::Frame() {
  switch (frameType_) {
    case WS_CLOSING_FRAME:
      Log("CLOSING_FRAME");
      if (state_ == WS_STATE_CLOSING) {
        Log("state == WS_STATE_CLOSING");
        return Step::kEnd;
      }
      Log("CLOSING_FRAME Send");
      BuildClosingFrame();
      Send();
      return Step::kEnd;
    case WS_TEXT_FRAME:
      return Step::kMessage;
    default:
      // Binary, ping, pong: the pass condition ends the worker. Incomplete:
      // receive more.
      return Step::kGoOn;
  }
}

void WsConnection::Dispatch() {
  // Until the reply and the closing frame have gone out: a restart waits.
  InFlightScope in_flight;
  Log("TEXT_FRAME");
  std::vector<char> request(payloadLength_ + 1, '\0');
  if (payloadLength_ > 0) std::memcpy(request.data(), payload_, payloadLength_);
  ExpectNewInput();  // the message is copied; its buffer is not needed any more
  payload_ = nullptr;
  std::vector<char> reply(kReplyBufferSize, '\0');
  DllLogic(request.data(), reply.data());
  std::string converted = ReplyForBrowser(reply.data(), reply.size());
  // Never cut from the 4096-byte reply buffer (see the static_assert); a
  // longer text is cut where a character ends rather than overrun a frame.
  CutAtCharacter(converted, kWsMaxPayloadLength);
  output_.assign(wsOutputFrameSize(converted.size()) + 1, 0);
  wsBuildFrame(reinterpret_cast<const std::uint8_t*>(converted.data()), converted.size(),
               output_.data(), output_.size() - 1, frameSize_, WS_TEXT_FRAME);
  WriteAgentLog(0, kLabel, "orvaResult Send");
  if (!Send(replying_)) {
    WriteAgentLog(0, "ClientWorker", "safeSend(clientSocket, gBuffer, frameSize) == EXIT_FAILURE_3");
    return;
  }
  done_ = true;
  Log("CLOSING_FRAME Send");
  BuildClosingFrame();
  Send(replying_);
}

int SafeSend(platform::Socket& clientSocket, const std::uint8_t* buffer, std::size_t length,
             const SendRules& rules) {
  constexpr const char* kSendLabel = "safeSend";
  WriteAgentLog(0, kSendLabel, kStartLine);
  std::size_t sent = 0;
  while (sent < length) {
    platform::SystemError error;
    const int written =
        clientSocket.Send(buffer + sent, length - sent, rules.stop, &error, rules.limit_ms);
    WriteAgentLog(written, kSendLabel, "send() return");
    if (written > 0) {
      sent += static_cast<std::size_t>(written);
      continue;
    }
    if (sent > 0) {
      // The browser got a cut message; the connection is broken.
      ShowBox(rules, u"Written not all bytes");
      WriteAgentLog(0, kSendLabel, "Written not all bytes");
      WriteAgentLog(0, kSendLabel, "return EXIT_FAILURE_2");
      return EXIT_FAILURE;
    }
    WriteAgentLog(0, kSendLabel, "if (written == -1)");
    if (g_bResultSaved == 1) {
      ShowBox(rules, texts::Wide(texts::kBrowserClosed));
      WriteAgentLog(0, kSendLabel, "Websocket Send Fail! (Browser Finish)");
    } else {
      ShowBox(rules, u"Websocket Send Fail!");
      WriteAgentLog(0, kSendLabel, "Websocket Send Fail!");
    }
    WriteAgentLog(0, kSendLabel, "return EXIT_FAILURE_1");
    return EXIT_FAILURE;
  }
  WriteAgentLog(0, kSendLabel, "Success!");
  WriteAgentLog(0, kSendLabel, kEndLine);
  WriteAgentLog(0, kSendLabel, "return EXIT_SUCCESS");
  return EXIT_SUCCESS;
}

int safeSend(platform::Socket& clientSocket, const std::uint8_t* buffer, std::size_t length,
             platform::Event* stop) {
  return SafeSend(clientSocket, buffer, length, SendRules{stop, Limit(kWsSendLimitMs), nullptr});
}

void clientWorker(platform::Socket& clientSocket, platform::Event* stop) {
  const SendRules rules{stop, Limit(kWsSendLimitMs), nullptr};
  WsConnection connection(clientSocket, nullptr, rules, rules);
  std::vector<std::uint8_t> scratch(kGBufferSize);
  platform::Socket* sockets[] = {&clientSocket};
  std::vector<platform::Event*> events;
  if (stop != nullptr) events.push_back(stop);
  std::vector<bool> ready;
  for (;;) {
    platform::SystemError error;
    if (!platform::Socket::WaitAny(sockets, events, connection.TimeLeft(), &ready, &error) ||
        (stop != nullptr && ready[1])) {
      connection.OnStopped();
      return;
    }
    if (!ready[0]) {
      if (connection.TimeLeft() > 0) continue;
      connection.OnTimeLimit();
      return;
    }
    switch (connection.OnReadable(scratch)) {
      case WsConnection::Verdict::kWaiting:
        continue;
      case WsConnection::Verdict::kMessage:
        connection.Dispatch();
        return;
      case WsConnection::Verdict::kEnded:
        return;
    }
  }
}

namespace testing {
void SetConnectionLimits(std::uint32_t milliseconds) { g_test_limit_ms = milliseconds; }
}  // namespace testing

}  // namespace agent

// bench_payment_client.h: the point-of-sale page's side of the agent as the
// benchmarks that pay through it make it: payment messages whose data the
// simulator echoes, the replies they must get, and one message per
// connection over WebSocket or AJAX with the cancel on P + 1.
//
// Includes bench_ws_client.h, so a bench that uses it links ovt_websocket.
#ifndef OVT_BENCH_BENCH_PAYMENT_CLIENT_H
#define OVT_BENCH_BENCH_PAYMENT_CLIENT_H

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "bench_agent.h"
#include "bench_ws_client.h"

namespace bench {

// The cancel message of AJAX mode and the dispatcher's reply to it.
constexpr std::string_view kStopRequest = "0016VEVU00000004STOP";
constexpr std::string_view kStopReply = "0019VEVU00070007REQSTOP";
// The Korean word for "approved" at the end of the simulator's answer: four
// bytes in code page 949 at the terminal, six in UTF-8 for the browser.
constexpr size_t kApprovedCp949Bytes = 4;
constexpr std::string_view kApprovedUtf8 = "\xEC\x8A\xB9\xEC\x9D\xB8";

enum class Mode { kWebSocket, kAjax };

// The value of the environment variable `name`, or `fallback`.
inline std::string FromEnvironment(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// ---------------------------------------------------------------- messages

inline std::string Field4(size_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04zu", value);
  return text;
}

// The agent message of a payment with `data`.
inline std::string PaymentMessage(std::string_view data) {
  return Field4(12 + data.size()) + "VEVU0000" + Field4(data.size()) + std::string(data);
}

// The reply the browser must get for a payment with `data`: the
// simulator's answer frame from STX through ETX ("OK:", the request, a
// blank and "approved"), with the lengths counted in code page 949 as the
// agent counts them, the text in UTF-8 as it leaves.
inline std::string ApprovedReply(std::string_view data) {
  const size_t answer = 1 + 3 + data.size() + 1 + kApprovedCp949Bytes + 1;
  return Field4(answer + 12) + "VEVU0000" + Field4(answer) + "\x02OK:" + std::string(data) + " " +
         std::string(kApprovedUtf8) + "\x03";
}

// The failure reply of a payment that ended with the link library's
// result -`code`.
inline std::string FailureReply(int code) { return "0019VEVU" + Field4(code) + "0005VEVU1"; }

// The payment data an approved reply carries, or "" for any other reply.
inline std::string DataOfReply(std::string_view reply) {
  const size_t start = reply.find("\x02OK:");
  if (start == std::string_view::npos) return "";
  const size_t end = reply.find(' ', start);
  return end == std::string_view::npos ? "" : std::string(reply.substr(start + 4, end - start - 4));
}

// ---------------------------------------------------------------- the browser's side

// One message's connection: the bytes a WebSocket client still has to send
// after its reply, kept with it.
struct Message {
  Connection c;
  Prepared ws;
};

// The browser's side of the agent's front end in one mode.
class Client {
 public:
  // Every receive gives up after `timeout_ms`.
  Client(Mode mode, int port, int timeout_ms)
      : mode_(mode), port_(port), timeout_ms_(timeout_ms), random_(std::random_device{}()) {}

  // Opens a connection and sends `text` as a page does: in WebSocket mode
  // the handshake, and after the 101 answer the text frame; in AJAX mode
  // the POST.
  bool Send(Message& m, std::string_view text, std::string* error) {
    if (!m.c.Open(port_, error, timeout_ms_)) return false;
    if (mode_ == Mode::kAjax) return m.c.SendAll(PostRequest(port_, text), error);
    m.ws = Prepare(random_, port_, text);
    if (!m.c.SendAll(m.ws.handshake, error)) return false;
    std::string head;
    if (!m.c.Receive(HeadSize, &head, error, "the 101 answer")) return false;
    if (!CheckUpgrade(head, m.ws.accept, error)) return false;
    return m.c.SendAll(m.ws.text_frame, error);
  }

  // The reply to what Send sent, then the end of the connection. In
  // WebSocket mode the agent's closing frame is answered with the
  // client's; in AJAX mode the client sends FIN. Either way the client then
  // waits until the agent has closed its end, so that the agent holds no
  // descriptor of a finished message when the bench samples it. A missing
  // closing frame or close is counted in *unclosed; the reply stands.
  bool Receive(Message& m, std::string* reply, std::string* error, long* unclosed) {
    std::string ignored;
    if (mode_ == Mode::kAjax) {
      if (!ReceivePostResponse(m.c, false, reply, error)) return false;
      if (!m.c.Idle()) {
        *error = "bytes after the response body";
        return false;
      }
      m.c.ShutdownSending();
    } else {
      std::string frame;
      if (!m.c.Receive(ServerFrameSize, &frame, error, "the reply frame")) return false;
      if (!ReplyPayload(frame, reply, error)) return false;
      std::string closing;
      if (!m.c.Receive(ServerFrameSize, &closing, &ignored, "the closing frame") ||
          closing != std::string_view("\x88\x00", 2))
        ++*unclosed;
      m.c.SendAndForget(m.ws.close_frame);
    }
    if (!m.c.WaitForClose(&ignored) || !m.c.Idle()) ++*unclosed;
    m.c.Close();
    return true;
  }

  // One message and its reply on a connection of its own.
  bool Ask(std::string_view text, std::string* reply, std::string* error, long* unclosed) {
    Message m;
    return Send(m, text, error) && Receive(m, reply, error, unclosed);
  }

  // The cancel of the payment in progress, on P + 1. WebSocket mode: a bare
  // connection, which the agent closes once ReqStop has returned
  // (*reply stays empty). AJAX mode: a POST of STOP, whose reply is in
  // *reply.
  bool Cancel(std::string* reply, std::string* error) {
    Connection c;
    if (!c.Open(port_ + 1, error, timeout_ms_)) return false;
    if (mode_ == Mode::kWebSocket) return c.WaitForClose(error);
    return c.SendAll(PostRequest(port_ + 1, kStopRequest), error) &&
           ReceivePostResponse(c, false, reply, error);
  }

 private:
  Mode mode_;
  int port_;
  int timeout_ms_;
  std::mt19937 random_;
};

}  // namespace bench

#endif  // OVT_BENCH_BENCH_PAYMENT_CLIENT_H

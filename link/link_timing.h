// The waits of one exchange. The product always runs on the defaults; only
// the library's own tests, which link its objects statically, may shorten
// them, so that a 100-second answer time-out can be tested in seconds.
#pragma once

#include <cstdint>

namespace telquin {

struct LinkTimings {
  uint32_t poll_ms = 50;               // sleep of every RecvAck/ReadAnal cycle
  uint32_t answer_timeout_ms = 100000;  // ReadAnal's limit for the whole answer
  uint32_t grace_ms = 500;             // ReadAnal's second look at the ack status
  uint32_t eot_spacing_ms = 500;       // between the three EOTs after a failure
  uint32_t close_sleep_ms = 1000;      // at the start of every Close_Port
  uint32_t thread_join_ms = 5000;      // longest wait for the reader thread
};

const LinkTimings& Timings();

// How long ReqStop waits for the cancelled exchange to end: a poll, the
// grace wait, one write, the closing sleep and the reader's end.
inline uint32_t CancelWaitMs() {
  const LinkTimings& t = Timings();
  constexpr uint32_t kWriteMs = 1000;
  return t.poll_ms + t.grace_ms + kWriteMs + t.close_sleep_ms + t.thread_join_ms;
}

namespace testing {
void SetTimings(const LinkTimings& timings);
}  // namespace testing

}  // namespace telquin

// Messages being served, from their dispatch until their reply has been
// delivered (or its delivery failed). A restart waits for them to drain so
// that no exchange the terminal approved is cut off with its reply.
#pragma once

#include <cstdint>

namespace agent {

// Counts one message as in flight for its lifetime. The front ends hold
// one around DllLogic and the delivery of its reply. Never blocks.
class InFlightScope {
 public:
  InFlightScope();
  ~InFlightScope();
  InFlightScope(const InFlightScope&) = delete;
  InFlightScope& operator=(const InFlightScope&) = delete;
};

// Messages in flight now.
int MessagesInFlight();

// Waits until at most `allowed` messages are in flight (a restart asked for
// by a message counts itself), or `timeout_ms` has passed. True when drained.
bool WaitForMessagesInFlight(int allowed, std::uint32_t timeout_ms);

// The restart of this process: once begun, it stays begun until the process
// ends. BeginRestart is true for the first caller only; a later request is
// answered and changes nothing.
bool BeginRestart();
bool RestartPending();

// How long a restart waits for messages in flight: the longest exchange (an
// acknowledgement wait, 100 s for the answer, the closing waits) and the
// longest delivery of its reply.
inline constexpr std::uint32_t kRestartDrainLimitMs = 130000;

namespace testing {
// Forgets a begun restart. Tests only.
void ResetRestart();
}  // namespace testing

}  // namespace agent

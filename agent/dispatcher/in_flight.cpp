/*
 * Counts the messages being handled and lets a restart wait for them. An InFlightScope raises the
 * count for its lifetime and lowers it on destruction, waking waiters. WaitForMessagesInFlight
 * blocks until the count reaches `allowed` or the time runs out. A separate atomic flag marks a
 * restart.
 */
#include "dispatcher/in_flight.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace agent {
namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
int g_in_flight = 0;  // guarded by g_mutex
std::atomic<bool> g_restart{false};

}  // namespace

InFlightScope::InFlightScope() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_in_flight;
}

InFlightScope::~InFlightScope() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    --g_in_flight;
  }
  g_changed.notify_all();
}

int MessagesInFlight() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_in_flight;
}

bool WaitForMessagesInFlight(int allowed, std::uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(g_mutex);
  // The predicate is checked before waiting, so a count already at `allowed` returns true at once;
  // false means the timeout passed with more still in flight.
  return g_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [allowed] { return g_in_flight <= allowed; });
}

// exchange makes only the first caller see false, so only that caller begins the restart.
bool BeginRestart() { return !g_restart.exchange(true); }
bool RestartPending() { return g_restart.load(); }

namespace testing {
void ResetRestart() { g_restart = false; }
}  // namespace testing

}  // namespace agent

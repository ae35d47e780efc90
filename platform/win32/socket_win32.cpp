// Windows backend of platform/socket.h: WinSock 2.2. A socket stays in
// plain blocking mode except inside a wait: there WSAEventSelect ties it to
// its own event (and makes it non-blocking), the call is tried, and only
// when it would block do we sleep on that event together with the stop
// event. The failed try re-enables the socket's event, so the data or
// connection that arrives after it always wakes the sleep.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <string>
#include <vector>

#include "native_win32.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace platform {

struct Socket::Native {
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT ready = WSA_INVALID_EVENT;  // manual-reset, from WSACreateEvent
};

namespace {

void Fail(SystemError* error, const char* what, int code) {
  if (error != nullptr) *error = MakeSystemError(static_cast<DWORD>(code), what);
}

int ClampCount(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

bool StopSet(Event* stop) {
  return stop != nullptr && WaitForSingleObject(stop->native().handle, 0) == WAIT_OBJECT_0;
}

// Ties the socket to its event for `events`; the socket is non-blocking
// until Unselect.
bool Select(Socket::Native& n, long events, SystemError* error) {
  WSAResetEvent(n.ready);
  if (WSAEventSelect(n.socket, n.ready, events) == SOCKET_ERROR) {
    Fail(error, "WSAEventSelect", WSAGetLastError());
    return false;
  }
  return true;
}

// Back to plain blocking mode.
void Unselect(SOCKET socket) {
  WSAEventSelect(socket, nullptr, 0);
  u_long blocking = 0;
  ioctlsocket(socket, FIONBIO, &blocking);
}

// An accepted socket made ours: it inherits the listener's selection and
// mode, which are undone; small writes go out at once, since a reply frame
// followed at once by a closing frame must not wait for the peer's
// acknowledgement of the first (Nagle's algorithm; a socket that refuses
// the option still works, only slower, so that is not reported); and it
// gets its own wait event. nullptr, with the socket closed, when the event
// cannot be made.
std::unique_ptr<Socket::Native> AdoptAccepted(SOCKET accepted, SystemError* error) {
  Unselect(accepted);
  const BOOL on = TRUE;
  setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  auto native = std::make_unique<Socket::Native>();
  native->socket = accepted;
  native->ready = WSACreateEvent();
  if (native->ready == WSA_INVALID_EVENT) {
    Fail(error, "WSACreateEvent", WSAGetLastError());
    closesocket(accepted);
    return nullptr;
  }
  return native;
}

enum class Ready { kSocket, kStop, kTimedOut, kFailed };

// The time left of a wait that began at `start` and may last `timeout_ms`.
DWORD TimeLeft(uint32_t start, uint32_t timeout_ms) {
  if (timeout_ms == kSocketWaitForever) return INFINITE;
  const uint32_t elapsed = TickCount() - start;
  return elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
}

// Sleeps until the socket's event or the stop event is set, at most
// `wait_ms`. The stop event's own rules apply: an auto-reset one is
// consumed when it ends the wait, a manual-reset one stays set.
Ready WaitFor(Socket::Native& n, Event* stop, DWORD wait_ms, SystemError* error) {
  HANDLE handles[2] = {n.ready, nullptr};
  DWORD count = 1;
  if (stop != nullptr) handles[count++] = stop->native().handle;
  const DWORD result = WaitForMultipleObjects(count, handles, FALSE, wait_ms);
  if (result == WAIT_TIMEOUT) return Ready::kTimedOut;
  if (result == WAIT_OBJECT_0) {
    WSAResetEvent(n.ready);
    return Ready::kSocket;
  }
  if (stop != nullptr && result == WAIT_OBJECT_0 + 1) return Ready::kStop;
  Fail(error, "WaitForMultipleObjects", static_cast<int>(GetLastError()));
  return Ready::kFailed;
}

}  // namespace

bool StartSockets(SystemError* error) {
  WSADATA data;
  const int code = WSAStartup(MAKEWORD(2, 2), &data);
  if (code != 0) {
    Fail(error, "WSAStartup", code);
    return false;
  }
  return true;
}

void CleanupSockets() { WSACleanup(); }

Socket::Socket(std::unique_ptr<Native> native) : native_(std::move(native)) {}

Socket::~Socket() {
  if (native_->socket != INVALID_SOCKET) closesocket(native_->socket);
  if (native_->ready != WSA_INVALID_EVENT) WSACloseEvent(native_->ready);
}

std::unique_ptr<Socket> Socket::CreateTcp(SystemError* error) {
  auto native = std::make_unique<Native>();
  native->socket = socket(AF_INET, SOCK_STREAM, 0);
  if (native->socket == INVALID_SOCKET) {
    Fail(error, "socket", WSAGetLastError());
    return nullptr;
  }
  native->ready = WSACreateEvent();
  if (native->ready == WSA_INVALID_EVENT) {
    Fail(error, "WSACreateEvent", WSAGetLastError());
    closesocket(native->socket);
    return nullptr;
  }
  return std::unique_ptr<Socket>(new Socket(std::move(native)));
}

bool Socket::Bind(const std::string& address_text, int port_number, SystemError* error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!address_text.empty() && inet_pton(AF_INET, address_text.c_str(), &address.sin_addr) != 1) {
    if (error != nullptr) {
      *error = MakeSystemError(WSAEINVAL, "not an IPv4 address: " + address_text);
    }
    return false;
  }
  address.sin_port = htons(static_cast<u_short>(port_number & 0xFFFF));
  if (bind(native_->socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
      SOCKET_ERROR) {
    Fail(error, "bind", WSAGetLastError());
    return false;
  }
  return true;
}

bool Socket::Listen(int backlog, SystemError* error) {
  if (listen(native_->socket, backlog) == SOCKET_ERROR) {
    Fail(error, "listen", WSAGetLastError());
    return false;
  }
  return true;
}

std::unique_ptr<Socket> Socket::Accept(Event* stop, bool* stopped, SystemError* error) {
  if (stopped != nullptr) *stopped = false;
  if (!Select(*native_, FD_ACCEPT, error)) return nullptr;
  SOCKET accepted = INVALID_SOCKET;
  for (;;) {
    if (StopSet(stop)) {
      if (stopped != nullptr) *stopped = true;
      break;
    }
    accepted = accept(native_->socket, nullptr, nullptr);
    if (accepted != INVALID_SOCKET) break;
    const int code = WSAGetLastError();
    // A connection reset before it was taken is skipped.
    if (code != WSAEWOULDBLOCK && code != WSAECONNRESET) {
      Fail(error, "accept", code);
      break;
    }
    const Ready ready = WaitFor(*native_, stop, INFINITE, error);
    if (ready == Ready::kSocket) continue;
    if (ready == Ready::kStop && stopped != nullptr) *stopped = true;
    break;
  }
  Unselect(native_->socket);
  if (accepted == INVALID_SOCKET) return nullptr;
  std::unique_ptr<Native> native = AdoptAccepted(accepted, error);
  if (!native) return nullptr;
  return std::unique_ptr<Socket>(new Socket(std::move(native)));
}

std::unique_ptr<Socket> Socket::TryAccept(AcceptOutcome* outcome, SystemError* error) {
  u_long non_blocking = 1;
  ioctlsocket(native_->socket, FIONBIO, &non_blocking);
  SOCKET accepted = INVALID_SOCKET;
  int code = 0;
  do {
    accepted = accept(native_->socket, nullptr, nullptr);
    code = accepted == INVALID_SOCKET ? WSAGetLastError() : 0;
    // A connection reset before it was taken is skipped.
  } while (code == WSAECONNRESET);
  Unselect(native_->socket);
  if (accepted == INVALID_SOCKET) {
    if (code == WSAEWOULDBLOCK) {
      *outcome = AcceptOutcome::kNoneWaiting;
      return nullptr;
    }
    Fail(error, "accept", code);
    const bool no_descriptor = code == WSAEMFILE || code == WSAENOBUFS;
    *outcome = no_descriptor ? AcceptOutcome::kOutOfDescriptors : AcceptOutcome::kFailed;
    return nullptr;
  }
  std::unique_ptr<Native> native = AdoptAccepted(accepted, error);
  if (!native) {
    *outcome = AcceptOutcome::kOutOfDescriptors;
    return nullptr;
  }
  *outcome = AcceptOutcome::kAccepted;
  return std::unique_ptr<Socket>(new Socket(std::move(native)));
}

bool Socket::SetSendBufferSize(int bytes, SystemError* error) {
  if (setsockopt(native_->socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                 sizeof bytes) == SOCKET_ERROR) {
    Fail(error, "setsockopt SO_SNDBUF", WSAGetLastError());
    return false;
  }
  return true;
}

// Every socket is tied to one shared event for the wait. Selecting records
// what is already pending (data, a connection, a close), so a socket that
// was ready before the wait began sets the event at once. Which sockets are
// ready is then read from their network event records, and each goes back
// to plain blocking mode.
bool Socket::WaitAny(std::span<Socket* const> sockets, std::span<Event* const> events,
                     uint32_t timeout_ms, std::vector<bool>* ready, SystemError* error) {
  if (events.size() + 1 > MAXIMUM_WAIT_OBJECTS) {
    Fail(error, "WaitForMultipleObjects", ERROR_INVALID_PARAMETER);
    return false;
  }
  WSAEVENT shared = WSACreateEvent();
  if (shared == WSA_INVALID_EVENT) {
    Fail(error, "WSACreateEvent", WSAGetLastError());
    return false;
  }
  size_t selected = 0;
  bool ok = true;
  for (; selected < sockets.size(); ++selected) {
    if (WSAEventSelect(sockets[selected]->native_->socket, shared,
                       FD_READ | FD_ACCEPT | FD_CLOSE) == SOCKET_ERROR) {
      Fail(error, "WSAEventSelect", WSAGetLastError());
      ok = false;
      break;
    }
  }
  ready->assign(sockets.size() + events.size(), false);
  if (ok) {
    std::vector<HANDLE> handles{shared};
    for (Event* event : events) handles.push_back(event->native().handle);
    const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                handles.data(), FALSE, TimeLeft(TickCount(), timeout_ms));
    if (result == WAIT_FAILED) {
      Fail(error, "WaitForMultipleObjects", static_cast<int>(GetLastError()));
      ok = false;
    } else if (result != WAIT_TIMEOUT) {
      for (size_t i = 0; i < sockets.size(); ++i) {
        WSANETWORKEVENTS happened{};
        // A socket whose record cannot be read counts as ready: the call
        // that follows reports its error.
        (*ready)[i] = WSAEnumNetworkEvents(sockets[i]->native_->socket, nullptr, &happened) ==
                          SOCKET_ERROR ||
                      happened.lNetworkEvents != 0;
      }
      // The event that ended the wait was consumed by it if auto-reset;
      // the others are looked at (and consumed) now.
      for (size_t i = 0; i < events.size(); ++i) {
        (*ready)[sockets.size() + i] =
            result == WAIT_OBJECT_0 + 1 + i ||
            WaitForSingleObject(events[i]->native().handle, 0) == WAIT_OBJECT_0;
      }
    }
  }
  for (size_t i = 0; i < selected; ++i) Unselect(sockets[i]->native_->socket);
  WSACloseEvent(shared);
  return ok;
}

int Socket::Receive(void* buffer, size_t max, Event* stop, SystemError* error,
                    uint32_t timeout_ms) {
  const uint32_t start = TickCount();
  if (!Select(*native_, FD_READ | FD_CLOSE, error)) return kSocketFailed;
  int result = kSocketStopped;
  for (;;) {
    if (StopSet(stop)) break;
    const int n = recv(native_->socket, static_cast<char*>(buffer), ClampCount(max), 0);
    if (n != SOCKET_ERROR) {
      result = n;
      break;
    }
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) {
      Fail(error, "recv", code);
      result = kSocketFailed;
      break;
    }
    const Ready ready = WaitFor(*native_, stop, TimeLeft(start, timeout_ms), error);
    if (ready == Ready::kSocket) continue;
    result = ready == Ready::kStop       ? kSocketStopped
             : ready == Ready::kTimedOut ? kSocketTimedOut
                                         : kSocketFailed;
    break;
  }
  Unselect(native_->socket);
  return result;
}

int Socket::Send(const void* data, size_t size, Event* stop, SystemError* error,
                 uint32_t timeout_ms) {
  if (size == 0) return 0;
  const uint32_t start = TickCount();
  if (!Select(*native_, FD_WRITE | FD_CLOSE, error)) return kSocketFailed;
  int result = kSocketFailed;
  for (;;) {
    // Tried first: a socket with room sends whether or not a stop is pending.
    const int n = send(native_->socket, static_cast<const char*>(data), ClampCount(size), 0);
    if (n != SOCKET_ERROR) {
      result = n;
      break;
    }
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) {
      Fail(error, "send", code);
      break;
    }
    const Ready ready = WaitFor(*native_, stop, TimeLeft(start, timeout_ms), error);
    if (ready == Ready::kSocket) continue;
    result = ready == Ready::kStop       ? kSocketStopped
             : ready == Ready::kTimedOut ? kSocketTimedOut
                                         : kSocketFailed;
    break;
  }
  Unselect(native_->socket);
  return result;
}

int Socket::LocalPort() const {
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(native_->socket, reinterpret_cast<sockaddr*>(&address), &length) ==
      SOCKET_ERROR) {
    return 0;
  }
  return ntohs(address.sin_port);
}

long long Socket::Number() const { return static_cast<long long>(native_->socket); }

}  // namespace platform

/*
 * Opens and closes the serial link, runs a reader thread that drains the port into the receive
 * queue, and keeps the single-exchange claim and cancel state. OpenPort publishes the port, raises
 * m_bConnected and starts InputThread with its own references to the port and kill event.
 * Close_Port clears the flag, wakes and joins the reader, then drops the port. Every write takes a
 * fresh port reference, so a concurrent close cannot free the port mid-write. CancelExchange,
 * WriteUnlessCancelled and SendAnswerAck share m_exchangeMutex, so no exchange byte can follow a
 * cancel's EOT.
 */
#include "catcomm.h"

#include <chrono>

#include "link_timing.h"
#include "platform/clock.h"
#include "platform/desktop.h"

namespace telquin {
namespace {

// Bytes per Read call; a larger burst is drained by repeated reads within one received event.
constexpr int kReadChunk = 512;

// "Recv Loop 빠져나옴" in the code page the debugger output expects (949).
constexpr char kRecvLoopLeft[] = "Recv Loop \xBA\xFC\xC1\xAE\xB3\xAA\xBF\xC8";

}  // namespace

std::shared_ptr<platform::SerialPort> CCatComm::Port() const {
  std::lock_guard<std::mutex> lock(m_portMutex);
  return m_hComm;
}

bool CCatComm::OpenPort(const std::string& name, int baud, int byte_size, int parity,
                        int stop_bits) {
  {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    m_bConnected = 0;
    m_strPort = name;
    m_openError = {};
    // The backend refuses a baud rate of 0 or less before anything divides
    // by it; the reason is kept for the log.
    std::shared_ptr<platform::SerialPort> port =
        platform::OpenSerialPort(name, {baud, byte_size, parity, stop_bits}, &m_openError);
    if (!port) return false;
    auto kill = std::make_shared<platform::Event>(platform::Event::Mode::kAutoReset);
    {
      std::lock_guard<std::mutex> lock(m_portMutex);
      m_hComm = port;
    }
    m_hKillInputThreadEvent = kill;
    // Raised before the thread starts, because InputThread's loop exits at once while the flag
    // reads 0.
    m_bConnected = 1;
    m_state.m_bWaiting = 0;
    // The thread holds copies of port and kill, so both outlive Close_Port resetting the members.
    m_hThread = platform::Thread::Start([this, port, kill] { InputThread(port, kill); });
    if (m_hThread) return true;
    m_openError = {0, "reader thread could not be started"};
  }
  // Called after the lifecycle lock is released, since Close_Port takes that non-recursive mutex
  // itself.
  Close_Port();
  return false;
}

void CCatComm::Close_Port() {
  platform::SleepMs(Timings().close_sleep_ms);
  {
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    // Whoever clears the flag tears down; a second closer finds it clear.
    int connected = 1;
    // Of two racing closers, only the one that swaps 1 to 0 tears down; the other skips to
    // ResetLink.
    if (m_bConnected.compare_exchange_strong(connected, 0)) {
      if (std::shared_ptr<platform::SerialPort> port = Port()) {
        port->CancelWait();
        port->Purge();
        ResetLink();
      }
      if (m_hKillInputThreadEvent) {
        m_hKillInputThreadEvent->Set();
        if (m_hThread) m_hThread->Join(Timings().thread_join_ms);
        m_hKillInputThreadEvent.reset();
      }
      m_hThread.reset();
      std::lock_guard<std::mutex> lock(m_portMutex);
      m_hComm.reset();
    }
  }
  // Runs on every close, torn down or not, so the receive state always starts clean.
  ResetLink();
}

bool CCatComm::ClaimExchange(bool raw) {
  std::lock_guard<std::mutex> lock(m_exchangeMutex);
  if (m_bExchange) return false;
  m_bExchange = true;
  // The serial lets WaitForExchangeEnd tell a newly claimed exchange from the one it waited on.
  ++m_nExchangeSerial;
  m_bRawExchange = raw;
  m_bCancelled = false;
  m_bAnswerAcked = false;
  return true;
}

void CCatComm::ReleaseExchange() {
  {
    std::lock_guard<std::mutex> lock(m_exchangeMutex);
    m_bExchange = false;
  }
  m_exchangeEnded.notify_all();
}

bool CCatComm::CancelExchange() {
  std::lock_guard<std::mutex> lock(m_exchangeMutex);
  if (!m_bExchange) return false;
  m_bCancelled = true;
  const uint8_t eot = kEOT;
  WriteData(&eot, 1);  // fails harmlessly while the port is not open yet
  return true;
}

bool CCatComm::WaitForExchangeEnd(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(m_exchangeMutex);
  const uint64_t serial = m_nExchangeSerial;
  return m_exchangeEnded.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    // Example: the waiter records serial 5; exchange 5 releases and exchange 6 claims before the
    // wake, so m_bExchange is true but 6 differs from 5 and the wait returns true.
    return !m_bExchange || m_nExchangeSerial != serial;
  });
}

int CCatComm::WriteUnlessCancelled(const uint8_t* bytes, int count) {
  std::lock_guard<std::mutex> lock(m_exchangeMutex);
  if (m_bCancelled) return 0;
  return WriteData(bytes, count);
}

bool CCatComm::SendAnswerAck() {
  std::lock_guard<std::mutex> lock(m_exchangeMutex);
  if (m_bCancelled || m_bRawExchange) return false;
  const uint8_t acks[3] = {kACK, kACK, kACK};
  WriteData(acks, 3);
  m_bAnswerAcked = true;
  return true;
}

int CCatComm::WriteData(const uint8_t* bytes, int count) {
  std::shared_ptr<platform::SerialPort> port = Port();
  // Zero bytes written when no port is published, such as a cancel arriving before OpenPort.
  if (!port) return 0;
  return port->Write(bytes, count);
}

void CCatComm::InputThread(std::shared_ptr<platform::SerialPort> port,
                           std::shared_ptr<platform::Event> kill) {
  while (m_bConnected != 0) {
    switch (port->WaitForEvent(*kill)) {
      case platform::CommEvent::kKilled:
        platform::DebugOutput("m_hKillInputThreadEvent");
        m_bConnected = 0;
        break;
      case platform::CommEvent::kReceived: {
        uint8_t chunk[kReadChunk];
        for (;;) {
          const int n = port->Read(chunk, kReadChunk);
          if (n <= 0) break;
          // A read that does not fit whole is dropped whole.
          if (!m_RecvQueue.HasRoomFor(n)) break;
          for (int i = 0; i < n; ++i) m_RecvQueue.Push(chunk[i]);
        }
        ProcessQueue();
        break;
      }
      case platform::CommEvent::kOther:
        break;
    }
  }
  platform::DebugOutput(kRecvLoopLeft);
}

}  // namespace telquin

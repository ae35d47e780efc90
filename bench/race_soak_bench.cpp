// race_soak_bench: payments through the real agent against the terminal
// simulator, each raced at random by a cancel, a restart, a kill of the
// agent or a client that goes away, and then a check of every answer the
// host acknowledged to the terminal.
//
// The contract under test: an answer the host acknowledged reaches the page
// in the payment's reply, or is what LAST returns afterwards; an answer
// that can be neither is not acknowledged. The simulator plays a terminal
// with a person's timings (its ACK 100 to 300 ms after the request, the
// answer 1 to 2 s after the host's ACK) that finishes a reply whatever the
// host does next (--no-supersede), and records "ANSWER ACKED" after the
// answer frame the host acknowledged. Every payment carries its own data,
// which the answer echoes, so each acknowledged answer is traced to the
// replies the clients got.
//
// Per payment, drawn from a seeded generator (the seed is printed, and
// --seed replays the same sequence of choices; the timings of the machine
// still vary):
//   - nothing;
//   - a cancel (WebSocket: a bare connection to P + 1; AJAX: STOP posted to
//     P + 1) before the terminal's ACK, while the answer is awaited, around
//     the answer, or between two payments;
//   - a restart: AJAX, RRUN posted to P + 1 during the payment; WebSocket,
//     RRUN as a message of its own after it. The new agent is found by its
//     data root and waited for until it serves both ports;
//   - a kill -9 of the agent during the payment, then a new agent;
//   - a client that resets its connection before the reply.
// LAST is asked after every payment and after every restart or kill.
//
// The bench is a subreaper, so an agent started by a restart becomes its
// child when the old one ends, and is ended and reaped with the rest.
//
// Exit status: 0 when no acknowledged answer was lost and no reply was
// wrong, 1 otherwise or when a mode could not run all its payments, 2 on
// bad arguments or when nothing could be run. Timings are reported, never
// judged. See bench/README.md.
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_agent.h"
#include "bench_payment_client.h"
#include "bench_report.h"
#include "support/simulator.h"
#include "support/temp_root.h"

#ifndef OVT_AGENT_PROGRAM
#error "OVT_AGENT_PROGRAM must name the agent program the build makes"
#endif
#ifndef OVT_CATSIM
#error "OVT_CATSIM must name the built catsim program"
#endif

namespace {

using namespace bench;
using ovt_test::Simulator;
using ovt_test::TempRoot;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- settings

constexpr int kTerminalCom = 5;
// The terminal's timings, drawn anew at every start of the simulator: its
// ACK this long after a request, its answer this long after the host's ACK.
constexpr int kAckMinMs = 100, kAckMaxMs = 300;
constexpr int kAnswerMinMs = 1000, kAnswerMaxMs = 2000;
// The simulator is started again with new timings after this many payments,
// at the next payment that ended quietly (answered and acknowledged).
constexpr int kTimingsEvery = 10;
// A receive gives up after this long: a payment takes up to about 3.5 s, a
// cancelled one about 3.5 s from the cancel, and a LAST may wait behind a
// payment in progress.
constexpr int kReplyTimeoutMs = 20000;
// How long the bench waits for the payment to reach the step of the
// exchange it is to be raced at.
constexpr auto kReachTimeout = std::chrono::milliseconds(10000);
// An agent that was killed or restarted: its end, and its successor serving.
constexpr auto kEndTimeout = std::chrono::seconds(30);
constexpr auto kServeTimeout = std::chrono::seconds(30);
constexpr auto kLookPoll = std::chrono::milliseconds(20);
// A mode is given up after this many steps in a row without any reply.
constexpr int kMaxSilentInARow = 5;
// Log lines shown around a lost or wrong reply, per log.
constexpr size_t kLogLinesShown = 60;

constexpr std::string_view kRestartRequest = "0016VEVU00000004RRUN";

// What races a payment.
enum class Race {
  kNone,
  kCancelBeforeAck,
  kCancelAwaitingAnswer,
  kCancelAroundAnswer,
  kCancelBetween,
  kRestart,
  kKillBeforeAck,
  kKillAwaitingAnswer,
  kKillAroundAnswer,
  kReset,
};

struct RaceKind {
  Race race;
  const char* name;
  int weight;  // its share of the draws, out of the weights' sum
};

constexpr RaceKind kRaces[] = {
    {Race::kNone, "nothing", 30},
    {Race::kCancelBeforeAck, "cancel before the terminal's ACK", 8},
    {Race::kCancelAwaitingAnswer, "cancel while the answer is awaited", 8},
    {Race::kCancelAroundAnswer, "cancel around the answer", 8},
    {Race::kCancelBetween, "cancel between payments", 8},
    {Race::kRestart, "restart", 12},
    {Race::kKillBeforeAck, "kill before the terminal's ACK", 4},
    {Race::kKillAwaitingAnswer, "kill while the answer is awaited", 5},
    {Race::kKillAroundAnswer, "kill around the answer", 7},
    {Race::kReset, "client reset before the reply", 10},
};

const char* RaceName(Race race) {
  for (const RaceKind& k : kRaces)
    if (k.race == race) return k.name;
  return "?";
}

// Where in the exchange a race lands.
enum class Moment { kBeforeAck, kAwaitingAnswer, kAroundAnswer };

struct Options {
  int payments = 120;
  bool websocket = true;
  bool ajax = true;
  unsigned seed = 0;
  bool seed_given = false;
};

const char* Usage() {
  return "usage: race_soak_bench [--payments N] [--modes ws,ajax] [--seed S]\n"
         "  --payments N  payments per mode (default 120)\n"
         "  --modes LIST  ws, ajax or ws,ajax (default ws,ajax)\n"
         "  --seed S      the seed of the races drawn (default: a fresh one, printed)\n"
         "environment:\n"
         "  OVT_BIN_DIR  the folder of OVTelquin and its libraries (default: this build's)\n"
         "  OVT_CATSIM   the terminal simulator (default: this build's)\n"
         "exit status: 0 nothing lost or wrong, 1 an acknowledged answer lost, a reply\n"
         "wrong or a mode cut short, 2 bad arguments or nothing could be run\n";
}

int ParseOptions(int argc, char** argv, Options* options) {
  return bench::ParseOptions(argc, argv, "race_soak_bench", Usage(),
                             [&](std::string_view arg, const char* value) {
    bool ok = false;
    if (arg == "--payments") {
      ok = ParseCount(value, 1, 1000000, &options->payments);
    } else if (arg == "--seed") {
      char* end = nullptr;
      const unsigned long seed = value != nullptr ? std::strtoul(value, &end, 10) : 0;
      ok = value != nullptr && *value != '\0' && *end == '\0' && seed <= 0xFFFFFFFFul;
      options->seed = static_cast<unsigned>(seed);
      options->seed_given = ok;
    } else if (arg == "--modes") {
      const std::string_view list = value != nullptr ? value : "";
      options->websocket = list == "ws" || list == "ws,ajax" || list == "ajax,ws";
      options->ajax = list == "ajax" || list == "ws,ajax" || list == "ajax,ws";
      ok = options->websocket || options->ajax;
    } else {
      return Taken::kUnknown;
    }
    return ok ? Taken::kOk : Taken::kBadValue;
  });
}

// The payment data of payment `number`: "D1", "R" for these races, the
// mode's letter and six digits; unique within the run.
std::string PaymentData(Mode mode, int number) {
  char text[32];
  std::snprintf(text, sizeof text, "D1R%c%06d", mode == Mode::kWebSocket ? 'W' : 'A', number);
  return text;
}

// ---------------------------------------------------------------- /proc

pid_t PidfdOpen(pid_t pid) { return static_cast<pid_t>(syscall(SYS_pidfd_open, pid, 0)); }

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool IsZombie(pid_t pid) {
  const std::string status = ReadWhole("/proc/" + std::to_string(pid) + "/status");
  return status.empty() || status.find("\nState:\tZ") != std::string::npos;
}

// Live agents of one data root: processes running `program` whose
// environment names `root` as OVTELQUIN_ROOT.
std::vector<pid_t> AgentsOf(const std::string& root, const std::string& program) {
  std::vector<pid_t> pids;
  std::error_code ec;
  const std::string marker = std::string("OVTELQUIN_ROOT=") + root + '\0';
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + name;
    if (fs::read_symlink(dir + "/exe", ec) != program || ec) continue;
    const std::string environment = '\0' + ReadWhole(dir + "/environ");
    if (environment.find('\0' + marker) == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!IsZombie(pid)) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// The inodes of the sockets listening on `port`, from /proc/net/tcp.
std::set<std::string> ListeningInodes(int port) {
  std::set<std::string> inodes;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
      inodes.insert(inode);
  }
  return inodes;
}

// Whether process `pid` holds a socket listening on `port`.
bool ListensOn(pid_t pid, int port) {
  const std::set<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (ec || target.rfind("socket:[", 0) != 0) continue;
    if (inodes.count(target.substr(8, target.size() - 9)) > 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------- an agent process

// One agent: started by the bench (a Child), or started by a restart and
// found by its data root. The bench is a subreaper, so the latter becomes
// its child once the agent that started it has ended, and is reaped here.
class AgentProcess {
 public:
  AgentProcess() = default;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess() { Stop(); }

  bool Start(const std::string& program, const std::string& root, const std::string& output,
             std::string* error) {
    auto agent = std::make_unique<Agent>();
    if (!agent->child.Start({program, "--headless"}, root, output, false, false)) {
      *error = agent->child.error();
      return false;
    }
    Own(std::move(agent));
    return true;
  }

  // An agent the bench started (StartAgent): its Child ends with it here.
  void Own(std::unique_ptr<Agent> agent) {
    owned_ = std::move(agent);
    child_ = &owned_->child;
    Watch(child_->pid());
  }

  void Adopt(pid_t pid) { Watch(pid); }

  pid_t pid() const { return pid_; }

  bool Running() {
    if (pid_ < 0) return false;
    if (child_ != nullptr) {
      if (child_->Running()) return true;
      ending_ = child_->ending();
      Forget();
      return false;
    }
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ending_ = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                  : "signal " + std::to_string(WTERMSIG(status));
      Forget();
      return false;
    }
    // Not (yet) the bench's child: the system says whether it still runs.
    if (done < 0 && (kill(pid_, 0) != 0 || IsZombie(pid_))) {
      ending_ = "ended";
      Forget();
      return false;
    }
    return true;
  }

  // Waits until the process has ended, on its pidfd (no polling loop).
  bool WaitForEnd(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Running()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fd = {pidfd_, POLLIN, 0};
      if (pidfd_ < 0 || poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100))) < 0)
        SleepFor(kLookPoll);
    }
    return true;
  }

  void Kill() {
    if (pid_ < 0) return;
    kill(pid_, SIGKILL);
    WaitForEnd(std::chrono::duration_cast<std::chrono::milliseconds>(kEndTimeout));
  }

  void Stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    if (!WaitForEnd(std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout))) Kill();
  }

  const std::string& ending() const { return ending_; }

 private:
  void Watch(pid_t pid) {
    pid_ = pid;
    pidfd_ = PidfdOpen(pid);
  }

  void Forget() {
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
    child_ = nullptr;
    owned_.reset();
  }

  std::unique_ptr<Agent> owned_;
  Child* child_ = nullptr;  // owned_'s, when the bench started the agent
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::string ending_;
};

// ---------------------------------------------------------------- the record

// "TX" and "RX" record lines as bytes.
std::string HexBytes(std::string_view line) {
  std::string bytes;
  std::istringstream in{std::string(line.substr(3))};
  std::string pair;
  while (in >> pair) bytes += static_cast<char>(std::strtoul(pair.c_str(), nullptr, 16));
  return bytes;
}

// The payment data an answer frame in `bytes` echoes, or "".
std::string AnsweredData(std::string_view bytes) {
  const size_t start = bytes.find("\x02OK:");
  if (start == std::string_view::npos) return "";
  const size_t end = bytes.find(' ', start);
  return end == std::string_view::npos ? "" : std::string(bytes.substr(start + 4, end - start - 4));
}

// What the simulator's record says about the answers: each answer frame
// written (by the data it echoes) and each one the host acknowledged.
struct RecordFacts {
  std::map<std::string, int> written;
  std::map<std::string, int> acked;
  long unattributed_acks = 0;
};

RecordFacts ReadRecord(const std::vector<std::string>& lines) {
  RecordFacts facts;
  std::string last_answer;
  for (const std::string& line : lines) {
    if (line.rfind("TX ", 0) == 0) {
      const std::string data = AnsweredData(HexBytes(line));
      if (data.empty()) continue;
      ++facts.written[data];
      last_answer = data;
    } else if (line == "ANSWER ACKED") {
      if (last_answer.empty()) {
        ++facts.unattributed_acks;
      } else {
        ++facts.acked[last_answer];
      }
    }
  }
  return facts;
}

// Whether the terminal's last ACK is still waiting for the host's: no byte
// of the host began with ACK after it. A terminal does not wait forever; the
// simulator does, so it is started again (see Soak::Settle).
bool TerminalWaitsForHostAck(const std::vector<std::string>& lines) {
  size_t last_ack = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i] == "TX 06") {
      last_ack = i;
      break;
    }
  }
  if (last_ack == lines.size()) return false;
  for (size_t i = last_ack + 1; i < lines.size(); ++i)
    if (lines[i].rfind("RX 06", 0) == 0) return false;
  return true;
}

size_t CountPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(prefix, 0) == 0;
  }));
}

// ---------------------------------------------------------------- a mode's run

// One payment and what came of it.
struct Step {
  int number = 0;
  std::string data;
  Race race = Race::kNone;
  double moment_ms = -1;  // from sending the payment to the race; -1: none
  bool replied = false;
  std::string reply;
  std::string reply_error;
  double latency_ms = -1;
  // The LAST replies asked after this payment and before the next one.
  std::vector<std::string> lasts;
  std::vector<std::string> notes;
};

struct Outcome {
  long payments = 0;
  long acked = 0;
  long in_reply = 0;
  long by_last_only = 0;
  long lost = 0;
  long written_not_acked = 0;
  long no_answer = 0;
  long wrong = 0;
  long delivered_unacked = 0;
};

struct RaceRow {
  long count = 0, approved = 0, failed = 0, none = 0, acked = 0, by_last = 0, lost = 0;
};

struct ModeRun {
  Mode mode = Mode::kWebSocket;
  const char* name = "";
  int planned = 0;
  bool started = false;
  std::string stop_reason;
  std::vector<Step> steps;
  Outcome outcome;
  std::map<Race, RaceRow> by_race;
  std::vector<std::string> problems;  // lines describing each lost or wrong reply
  std::vector<double> serve_ms;       // a new agent: from the kill or RRUN until it serves
  long agents = 0;
  long simulator_starts = 0;
  long terminal_gave_up = 0;  // the simulator started again after an unanswered ACK
  long unclosed = 0;
  double ready_ms = 0;
  double wall_ms = 0;
  ProcessFigures first, end;
  pid_t first_pid = -1, end_pid = -1;
  RecordFacts facts;
};

// One mode: a data root, the simulator, the agent in turn, and the steps.
class Soak {
 public:
  Soak(ModeRun& run, std::mt19937& random, const std::string& program, const std::string& catsim)
      : run_(run), random_(random), program_(program), catsim_(catsim) {
    record_ = root_.path() + "/terminal.record";
  }

  ~Soak() {
    agent_.reset();
    // An agent a restart was starting while the mode ended.
    for (const pid_t pid : AgentsOf(root_.path(), program_)) {
      AgentProcess stray;
      stray.Adopt(pid);
      stray.Stop();
    }
    sim_.reset();
  }

  void Run() {
    Heading(std::string(run_.name) + ": " + std::to_string(run_.planned) + " payments");
    if (!StartSimulator()) {
      run_.stop_reason = "the simulator did not start";
      return;
    }
    if (!StartFirstAgent()) return;
    run_.started = true;
    client_ = std::make_unique<Client>(run_.mode, port_, kReplyTimeoutMs);
    Text("agent pid, port, cancel port", std::to_string(agent_->pid()) + ", " +
                                             std::to_string(port_) + ", " +
                                             std::to_string(port_ + 1));
    Text("load average before the payments", LoadAverage());
    const auto begun = Clock::now();
    int silent_in_a_row = 0;
    for (int number = 1; number <= run_.planned; ++number) {
      Step& step = run_.steps.emplace_back();
      step.number = number;
      step.data = PaymentData(run_.mode, number);
      step.race = Draw();
      if (!Make(step)) break;
      if (number == 1) {
        run_.first = ReadProcess(agent_->pid());
        run_.first_pid = agent_->pid();
      }
      const bool silent = !step.replied && (step.lasts.empty() || step.lasts.back().empty());
      silent_in_a_row = silent ? silent_in_a_row + 1 : 0;
      if (silent_in_a_row >= kMaxSilentInARow) {
        run_.stop_reason = "given up after payment " + std::to_string(number) +
                           ": no reply and no LAST for " + std::to_string(kMaxSilentInARow) +
                           " payments in a row";
        break;
      }
      if (!Settle(step)) break;
      Progress(run_.name, number, run_.planned, 5);
    }
    run_.wall_ms = MsBetween(begun, Clock::now());
    if (!run_.stop_reason.empty() && isatty(STDERR_FILENO)) std::fputs("\n", stderr);
    if (agent_ != nullptr && agent_->Running()) {
      run_.end = ReadProcess(agent_->pid());
      run_.end_pid = agent_->pid();
    }
    Text("load average after the payments", LoadAverage());
    Judge();
  }

 private:
  // ---------------------------------------------------------------- processes

  bool StartSimulator() {
    sim_.reset();
    ack_ms_ = Uniform(kAckMinMs, kAckMaxMs);
    answer_ms_ = Uniform(kAnswerMinMs, kAnswerMaxMs);
    sim_ = std::make_unique<Simulator>(
        root_, kTerminalCom, "answer",
        std::vector<std::string>{"--delay", std::to_string(ack_ms_), "--answer-delay",
                                 std::to_string(answer_ms_), "--no-supersede", "--record",
                                 record_},
        catsim_);
    ++run_.simulator_starts;
    if (sim_->Ready()) return true;
    std::fprintf(stderr, "race_soak_bench: the simulator did not start: %s\n",
                 sim_->Error().c_str());
    return false;
  }

  bool StartFirstAgent() {
    const bool ajax = run_.mode == Mode::kAjax;
    AgentLaunch launch{.bench = "race_soak_bench",
                       .program = program_,
                       .web_mode = ajax ? 1 : 0,
                       .port_key = ajax ? "ServerPortAjax" : "ServerPortWebsocket",
                       .address = ajax ? INADDR_LOOPBACK : INADDR_ANY,
                       .stored_reply = "",
                       .serve = ajax ? "serve" : "listen",
                       .shut_hint = nullptr,
                       .com = kTerminalCom};
    auto first = std::make_unique<Agent>();
    if (!StartAgent(launch, root_, first.get())) {
      run_.stop_reason = "the agent did not start";
      return false;
    }
    port_ = first->port;
    run_.ready_ms = first->ready_ms;
    agent_ = std::make_unique<AgentProcess>();
    agent_->Own(std::move(first));
    ++run_.agents;
    return true;
  }

  // A new agent after a kill, started by the bench on the same ports.
  bool StartAgentAgain(Step& step, Clock::time_point since) {
    auto next = std::make_unique<AgentProcess>();
    std::string error;
    const std::string output = root_.path() + "/agent-" + std::to_string(run_.agents + 1) + ".out";
    if (!next->Start(program_, root_.path(), output, &error)) {
      run_.stop_reason = "a new agent could not be started: " + error;
      return false;
    }
    ++run_.agents;
    agent_ = std::move(next);
    return WaitUntilServing(step, since);
  }

  // The agent a restart started: found by the data root once the old one
  // has ended, and waited for until it serves both ports.
  bool FindRestartedAgent(Step& step, Clock::time_point since) {
    const pid_t old = agent_->pid();
    if (!agent_->WaitForEnd(std::chrono::duration_cast<std::chrono::milliseconds>(kEndTimeout))) {
      run_.stop_reason = "payment " + std::to_string(step.number) +
                         ": the agent did not end after RRUN";
      return false;
    }
    step.notes.push_back("old agent " + std::to_string(old) + " ended (" + agent_->ending() + ")");
    const auto deadline = Clock::now() + kServeTimeout;
    while (Clock::now() < deadline) {
      const std::vector<pid_t> found = AgentsOf(root_.path(), program_);
      if (!found.empty()) {
        agent_ = std::make_unique<AgentProcess>();
        agent_->Adopt(found.front());
        ++run_.agents;
        return WaitUntilServing(step, since);
      }
      SleepFor(kLookPoll);
    }
    run_.stop_reason = "payment " + std::to_string(step.number) + ": no agent after RRUN";
    return false;
  }

  bool WaitUntilServing(Step& step, Clock::time_point since) {
    const auto deadline = Clock::now() + kServeTimeout;
    while (Clock::now() < deadline) {
      if (!agent_->Running()) {
        run_.stop_reason = "payment " + std::to_string(step.number) +
                           ": the new agent ended while starting (" + agent_->ending() + ")";
        return false;
      }
      if (ListensOn(agent_->pid(), port_) && ListensOn(agent_->pid(), port_ + 1)) {
        const double ms = MsBetween(since, Clock::now());
        run_.serve_ms.push_back(ms);
        step.notes.push_back("agent " + std::to_string(agent_->pid()) + " serves after " +
                             Format("%.0f", ms) + " ms");
        return true;
      }
      SleepFor(kLookPoll);
    }
    run_.stop_reason = "payment " + std::to_string(step.number) +
                       ": the new agent did not serve within " +
                       std::to_string(kServeTimeout.count()) + " s";
    return false;
  }

  // ---------------------------------------------------------------- draws

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  Race Draw() {
    int total = 0;
    for (const RaceKind& k : kRaces) total += k.weight;
    int pick = Uniform(0, total - 1);
    for (const RaceKind& k : kRaces) {
      if (pick < k.weight) return k.race;
      pick -= k.weight;
    }
    return Race::kNone;
  }

  // Waits until the payment sent when the record had `before` lines is at
  // `moment` and returns the time since `sent`, or -1 when it never got
  // there. The delay after the awaited record line is drawn by the caller
  // beforehand (`extra_ms`), so the seed fixes the sequence of draws.
  double WaitForMoment(Moment moment, size_t lrc_before, size_t ack_before, int extra_ms,
                       Clock::time_point sent) {
    const bool reached =
        moment == Moment::kBeforeAck ? sim_->WaitForLines("LRC OK", lrc_before + 1, kReachTimeout)
                                     : sim_->WaitForLines("TX 06", ack_before + 1, kReachTimeout);
    if (!reached) return -1;
    SleepFor(std::chrono::milliseconds(extra_ms));
    return MsBetween(sent, Clock::now());
  }

  // The delay after the awaited line for `moment`, drawn now. Before the
  // ACK: within the terminal's ACK delay. Awaiting the answer: after the
  // host's ACK and well before the answer. Around the answer: from 200 ms
  // before it to 400 ms after it (into the host's ACK and the port's close).
  int DrawDelay(Moment moment) {
    switch (moment) {
      case Moment::kBeforeAck:
        return Uniform(0, std::max(0, ack_ms_ - 60));
      case Moment::kAwaitingAnswer:
        return Uniform(100, answer_ms_ - 250);
      case Moment::kAroundAnswer:
        return answer_ms_ + Uniform(-200, 400);
    }
    return 0;
  }

  // ---------------------------------------------------------------- the steps

  bool Make(Step& step) {
    switch (step.race) {
      case Race::kNone:
        return PlainPayment(step, true);
      case Race::kCancelBetween:
        return CancelBetween(step);
      case Race::kCancelBeforeAck:
        return RacedPayment(step, Moment::kBeforeAck);
      case Race::kCancelAwaitingAnswer:
        return RacedPayment(step, Moment::kAwaitingAnswer);
      case Race::kCancelAroundAnswer:
        return RacedPayment(step, Moment::kAroundAnswer);
      case Race::kKillBeforeAck:
        return RacedPayment(step, Moment::kBeforeAck);
      case Race::kKillAwaitingAnswer:
        return RacedPayment(step, Moment::kAwaitingAnswer);
      case Race::kKillAroundAnswer:
        return RacedPayment(step, Moment::kAroundAnswer);
      case Race::kRestart:
        if (run_.mode == Mode::kWebSocket) return RestartBetween(step);
        return RacedPayment(step, static_cast<Moment>(Uniform(0, 2)));
      case Race::kReset:
        return ResetPayment(step);
    }
    return false;
  }

  void Last(Step& step) {
    std::string reply, error;
    if (client_->Ask(kLastRequest, &reply, &error, &run_.unclosed)) {
      step.lasts.push_back(reply);
    } else {
      step.lasts.emplace_back();
      step.notes.push_back("LAST failed: " + error);
    }
  }

  void ReceiveReply(Message& m, Step& step) {
    step.replied = client_->Receive(m, &step.reply, &step.reply_error, &run_.unclosed);
  }

  bool PlainPayment(Step& step, bool timed) {
    Message m;
    const auto start = Clock::now();
    if (client_->Send(m, PaymentMessage(step.data), &step.reply_error)) ReceiveReply(m, step);
    if (timed && step.replied && step.reply == ApprovedReply(step.data))
      step.latency_ms = MsBetween(start, Clock::now());
    Last(step);
    return true;
  }

  // A cancel while nothing runs, then the payment after a gap: the cancel
  // must not touch it.
  bool CancelBetween(Step& step) {
    const int gap = Uniform(0, 800);
    std::string reply, error;
    const bool done = client_->Cancel(&reply, &error);
    step.notes.push_back("cancel " + std::to_string(gap) + " ms before: " +
                         (done ? "\"" + Visible(reply) + "\"" : error));
    SleepFor(std::chrono::milliseconds(gap));
    return PlainPayment(step, false);
  }

  // RRUN as a message of its own after a payment (WebSocket: P is busy
  // during one), then LAST on the new agent.
  bool RestartBetween(Step& step) {
    PlainPayment(step, false);
    const auto sent = Clock::now();
    std::string reply, error;
    const bool replied = client_->Ask(kRestartRequest, &reply, &error, &run_.unclosed);
    step.notes.push_back(std::string("RRUN after the payment: ") +
                         (replied ? "reply \"" + Visible(reply) + "\"" : "no reply: " + error));
    if (!FindRestartedAgent(step, sent)) return false;
    Last(step);
    return true;
  }

  // A payment with a cancel, a restart (AJAX) or a kill at `moment`.
  bool RacedPayment(Step& step, Moment moment) {
    const std::vector<std::string> lines = sim_->RecordLines();
    const size_t lrc_before = CountPrefix(lines, "LRC OK");
    const size_t ack_before = CountPrefix(lines, "TX 06");
    const int extra = DrawDelay(moment);
    Message m;
    const auto sent = Clock::now();
    if (!client_->Send(m, PaymentMessage(step.data), &step.reply_error)) {
      step.notes.push_back("the payment could not be sent");
      Last(step);
      return true;
    }
    step.moment_ms = WaitForMoment(moment, lrc_before, ack_before, extra, sent);
    if (step.moment_ms < 0) step.notes.push_back("the payment did not reach the moment");
    switch (step.race) {
      case Race::kRestart:
        return RestartDuring(step, m);
      case Race::kKillBeforeAck:
      case Race::kKillAwaitingAnswer:
      case Race::kKillAroundAnswer:
        return KillDuring(step, m);
      default:
        return CancelDuring(step, m);
    }
  }

  bool CancelDuring(Step& step, Message& m) {
    std::string reply, error;
    const bool done = client_->Cancel(&reply, &error);
    step.notes.push_back(std::string("cancel: ") +
                         (done ? (reply.empty() ? "closed by the agent" : "\"" + reply + "\"")
                               : error));
    ReceiveReply(m, step);
    Last(step);
    return true;
  }

  bool RestartDuring(Step& step, Message& m) {
    Connection restart;
    std::string error;
    const auto asked = Clock::now();
    const bool sent = restart.Open(port_ + 1, &error, kReplyTimeoutMs) &&
                      restart.SendAll(PostRequest(port_ + 1, kRestartRequest), &error);
    ReceiveReply(m, step);
    std::string reply;
    if (sent && ReceivePostResponse(restart, false, &reply, &error)) {
      step.notes.push_back("RRUN on P + 1: reply \"" + Visible(reply) + "\"");
    } else {
      step.notes.push_back("RRUN on P + 1: no reply: " + error);
    }
    restart.Close();
    if (!FindRestartedAgent(step, asked)) return false;
    Last(step);
    return true;
  }

  bool KillDuring(Step& step, Message& m) {
    const pid_t old = agent_->pid();
    const auto killed = Clock::now();
    agent_->Kill();
    step.notes.push_back("killed agent " + std::to_string(old));
    ReceiveReply(m, step);
    // A terminal whose ACK the killed agent never answered gives up its wait
    // before the next agent's probe reaches it.
    if (step.race == Race::kKillBeforeAck) {
      SleepFor(std::chrono::milliseconds(ack_ms_ + 100));
      if (!RestartStuckSimulator(step)) return false;
    }
    if (!StartAgentAgain(step, killed)) return false;
    Last(step);
    return true;
  }

  bool ResetPayment(Step& step) {
    const int after = Uniform(0, ack_ms_ + answer_ms_ + 100);
    Message m;
    const auto sent = Clock::now();
    if (!client_->Send(m, PaymentMessage(step.data), &step.reply_error)) {
      step.notes.push_back("the payment could not be sent");
    } else {
      SleepFor(std::chrono::milliseconds(after));
      step.moment_ms = MsBetween(sent, Clock::now());
      m.c.Reset();
      step.reply_error = "reset by the client";
    }
    Last(step);
    return true;
  }

  // ---------------------------------------------------------------- between steps

  bool RestartStuckSimulator(Step& step) {
    if (!TerminalWaitsForHostAck(sim_->RecordLines())) return true;
    ++run_.terminal_gave_up;
    step.notes.push_back("the terminal's ACK was never answered: simulator started again");
    if (StartSimulator()) return true;
    run_.stop_reason = "the simulator did not start again";
    return false;
  }

  // After a step: a terminal left waiting for an ACK that will not come
  // gives up (the simulator would wait for ever); after a quiet payment,
  // every kTimingsEvery payments, the terminal takes new timings.
  bool Settle(Step& step) {
    if (!RestartStuckSimulator(step)) return false;
    const bool quiet = step.replied && step.reply == ApprovedReply(step.data);
    if (quiet && ++since_timings_ >= kTimingsEvery) {
      since_timings_ = 0;
      if (!StartSimulator()) {
        run_.stop_reason = "the simulator did not start again";
        return false;
      }
      step.notes.push_back("new terminal timings: ACK " + std::to_string(ack_ms_) +
                           " ms, answer " + std::to_string(answer_ms_) + " ms");
    }
    return true;
  }

  // ---------------------------------------------------------------- the verdict

  void Judge() {
    run_.facts = ReadRecord(sim_ != nullptr ? sim_->RecordLines() : std::vector<std::string>{});
    const RecordFacts& facts = run_.facts;
    std::map<std::string, int> number_of;
    for (const Step& s : run_.steps) number_of[s.data] = s.number;
    Outcome& o = run_.outcome;
    for (size_t i = 0; i < run_.steps.size(); ++i) {
      const Step& s = run_.steps[i];
      const std::string approved = ApprovedReply(s.data);
      const bool acked = facts.acked.count(s.data) > 0;
      const bool in_reply = s.replied && s.reply == approved;
      // A LAST received after the payment, by any page: the one after it, or
      // one after a later payment, before anything else was stored.
      bool by_last = false;
      for (size_t j = i; j < run_.steps.size() && !by_last; ++j) {
        const std::vector<std::string>& lasts = run_.steps[j].lasts;
        by_last = std::find(lasts.begin(), lasts.end(), approved) != lasts.end();
      }
      RaceRow& row = run_.by_race[s.race];
      ++o.payments;
      ++row.count;
      if (!s.replied) {
        ++row.none;
      } else if (in_reply) {
        ++row.approved;
      } else {
        ++row.failed;
      }
      std::vector<std::string> faults;
      if (acked) {
        ++o.acked;
        ++row.acked;
        if (in_reply) {
          ++o.in_reply;
        } else if (by_last) {
          ++o.by_last_only;
          ++row.by_last;
        } else {
          ++o.lost;
          ++row.lost;
          faults.push_back("acknowledged answer lost");
        }
      } else {
        if (facts.written.count(s.data) > 0) {
          ++o.written_not_acked;
        } else {
          ++o.no_answer;
        }
        if (in_reply || by_last) {
          ++o.delivered_unacked;
          faults.push_back("approval delivered that the host never acknowledged");
        }
      }
      const std::string other = s.replied ? DataOfReply(s.reply) : "";
      if (!other.empty() && other != s.data) {
        ++o.wrong;
        faults.push_back("the payment's reply carries the answer of " + other);
      }
      for (const std::string& last : s.lasts) {
        const std::string carried = DataOfReply(last);
        if (carried.empty()) continue;
        const auto found = number_of.find(carried);
        if (found == number_of.end() || found->second > s.number) {
          ++o.wrong;
          faults.push_back("a LAST after it carries the answer of " + carried);
        } else if (facts.acked.count(carried) == 0) {
          ++o.delivered_unacked;
          faults.push_back("a LAST after it carries the unacknowledged answer of " + carried);
        }
      }
      if (!faults.empty()) Describe(i, faults);
    }
  }

  std::string StepLine(const Step& s) const {
    std::string line = "payment " + std::to_string(s.number) + " " + s.data + ", " +
                       RaceName(s.race);
    if (s.moment_ms >= 0) line += " at +" + Format("%.0f", s.moment_ms) + " ms";
    line += "; reply: " + (s.replied ? "\"" + Visible(s.reply) + "\"" : "none (" + s.reply_error + ")");
    for (const std::string& last : s.lasts) line += "; LAST: \"" + Visible(last) + "\"";
    for (const std::string& note : s.notes) line += "; " + note;
    line += "; answer written x" + std::to_string(Lookup(run_.facts.written, s.data)) +
            ", acknowledged x" + std::to_string(Lookup(run_.facts.acked, s.data));
    return line;
  }

  static int Lookup(const std::map<std::string, int>& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? 0 : found->second;
  }

  // A lost or wrong reply: the steps around it and the log lines that name
  // the payment, while the data root still exists.
  void Describe(size_t index, const std::vector<std::string>& faults) {
    std::vector<std::string>& out = run_.problems;
    std::string what;
    for (const std::string& f : faults) what += (what.empty() ? "" : "; ") + f;
    out.push_back("== payment " + std::to_string(run_.steps[index].number) + ": " + what);
    const size_t from = index >= 3 ? index - 3 : 0;
    for (size_t i = from; i < run_.steps.size() && i <= index + 1; ++i)
      out.push_back((i == index ? "-> " : "   ") + StepLine(run_.steps[i]));
    std::error_code ec;
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(root_.path() + "/ORVAlog", ec))
      logs.push_back(entry.path());
    std::sort(logs.begin(), logs.end());
    for (const fs::path& log : logs) {
      std::vector<std::string> lines;
      std::istringstream in(ReadWhole(log.string()));
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
      }
      size_t first = lines.size(), last = 0;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(run_.steps[index].data) == std::string::npos) continue;
        first = std::min(first, i);
        last = i;
      }
      if (first == lines.size()) continue;
      const size_t begin = first >= 5 ? first - 5 : 0;
      const size_t end = std::min({lines.size(), last + 20, begin + kLogLinesShown});
      out.push_back("   " + log.filename().string() + ", lines " + std::to_string(begin + 1) +
                    " to " + std::to_string(end) + ":");
      for (size_t i = begin; i < end; ++i) out.push_back("     " + Visible(lines[i]));
    }
  }

  ModeRun& run_;
  std::mt19937& random_;
  std::string program_;
  std::string catsim_;
  TempRoot root_;
  std::string record_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<Client> client_;
  int port_ = 0;
  int ack_ms_ = 0;
  int answer_ms_ = 0;
  int since_timings_ = 0;
};

// ---------------------------------------------------------------- report

void Report(const ModeRun& run) {
  Heading(std::string(run.name) + ": the figures");
  if (!run.started) {
    Text("not run", run.stop_reason);
    return;
  }
  const Outcome& o = run.outcome;
  Fine("start-up until both ports listen", run.ready_ms, "ms");
  Count("payments", o.payments, "", "of " + std::to_string(run.planned) + " planned");
  if (!run.stop_reason.empty()) Text("payments cut short", run.stop_reason);
  Count("answers acknowledged by the host", o.acked);
  Count("  delivered in the payment's reply", o.in_reply);
  Count("  delivered by LAST only", o.by_last_only);
  Count("  acknowledged but lost", o.lost, "", "must be 0");
  Count("answers written but not acknowledged", o.written_not_acked, "", "cancelled, killed");
  Count("payments the terminal never answered", o.no_answer, "", "cancelled before the answer");
  Count("wrong replies", o.wrong, "", "another payment's answer; must be 0");
  Count("approvals delivered but not acknowledged", o.delivered_unacked, "", "must be 0");
  if (run.facts.unattributed_acks > 0)
    Count("ANSWER ACKED without an answer frame before it", run.facts.unattributed_acks);

  std::printf("  %-37s %5s %8s %7s %5s %6s %6s %5s\n", "race", "count", "approved", "failed",
              "none", "acked", "byLAST", "lost");
  for (const RaceKind& k : kRaces) {
    const auto found = run.by_race.find(k.race);
    if (found == run.by_race.end()) continue;
    const RaceRow& r = found->second;
    std::printf("  %-37s %5ld %8ld %7ld %5ld %6ld %6ld %5ld\n", k.name, r.count, r.approved,
                r.failed, r.none, r.acked, r.by_last, r.lost);
  }
  std::printf("  (approved / failed / none: the payment's own reply)\n");

  std::vector<double> latencies;
  for (const Step& s : run.steps)
    if (s.latency_ms >= 0) latencies.push_back(s.latency_ms);
  if (!latencies.empty()) {
    const Summary paid = Summarize(latencies);
    Fine("payment with nothing racing it, median", paid.median, "ms",
         "p90 " + Format("%.0f", paid.p90) + ", max " + Format("%.0f", paid.max) + ", of " +
             std::to_string(latencies.size()));
  }
  if (!run.serve_ms.empty())
    Fine("kill or RRUN until the new agent serves, median", Summarize(run.serve_ms).median, "ms",
         "of " + std::to_string(run.serve_ms.size()));
  Count("agents in the run", run.agents, "", "the first, then one per kill or restart");
  Count("simulator starts", run.simulator_starts, "",
        std::to_string(run.terminal_gave_up) + " after an ACK the host never answered");
  Count("replies the agent did not close after", run.unclosed);
  Figure("wall time of the payments", run.wall_ms / 1000.0, "s");
  const auto figures = [](const char* when, pid_t pid, const ProcessFigures& f) {
    Text(when, "agent " + std::to_string(pid) + ": VmRSS " + std::to_string(f.rss_kb) +
                   " kB, " + std::to_string(f.fds) + " descriptors, " +
                   std::to_string(f.threads) + " threads");
  };
  figures("after the first payment", run.first_pid, run.first);
  if (run.end_pid > 0) figures("at the end", run.end_pid, run.end);
  for (const std::string& line : run.problems) std::printf("  %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int parsed = ParseOptions(argc, argv, &options)) return parsed == 1 ? 0 : 2;
  if (!options.seed_given) options.seed = std::random_device{}();
  PrepareOutput();
  // An agent started by RRUN gets no --headless: without a display it runs
  // headless all the same, as the bench's agents must.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string bin_dir = FromEnvironment("OVT_BIN_DIR", "");
  std::string agent_program =
      bin_dir.empty() ? std::string(OVT_AGENT_PROGRAM) : bin_dir + "/OVTelquin";
  const std::string catsim = FromEnvironment("OVT_CATSIM", OVT_CATSIM);

  MachineHeader("race_soak_bench", argc, argv);
  Text("agent program", agent_program + (bin_dir.empty() ? "" : "  (OVT_BIN_DIR)"));
  Text("simulator", catsim + (std::getenv("OVT_CATSIM") != nullptr ? "  (OVT_CATSIM)" : ""));
  Text("seed", std::to_string(options.seed) + (options.seed_given ? "  (--seed)" : ""));
  Count("payments per mode", options.payments);
  Text("terminal", "ACK after " + std::to_string(kAckMinMs) + "-" + std::to_string(kAckMaxMs) +
                       " ms, answer " + std::to_string(kAnswerMinMs) + "-" +
                       std::to_string(kAnswerMaxMs) + " ms after the host's ACK, --no-supersede");
  std::string weights;
  for (const RaceKind& k : kRaces)
    weights += (weights.empty() ? "" : ", ") + std::string(k.name) + " " + std::to_string(k.weight);
  Text("races drawn, by weight", weights);
  Text("load average at start", LoadAverage());
  if (!ProgramPresent("race_soak_bench", agent_program, "the agent") ||
      !ProgramPresent("race_soak_bench", catsim, "catsim"))
    return 2;
  // A restarted agent is known by its executable, as /proc names it.
  std::error_code ec;
  agent_program = fs::canonical(agent_program, ec).string();

  std::mt19937 random(options.seed);
  const auto begun = Clock::now();
  std::vector<ModeRun> runs;
  for (const Mode mode : {Mode::kWebSocket, Mode::kAjax}) {
    if (!(mode == Mode::kWebSocket ? options.websocket : options.ajax)) continue;
    ModeRun& run = runs.emplace_back();
    run.mode = mode;
    run.name = mode == Mode::kWebSocket ? "WebSocket" : "AJAX";
    run.planned = options.payments;
  }
  for (ModeRun& run : runs) {
    Soak soak(run, random, agent_program, catsim);
    soak.Run();
  }
  for (const ModeRun& run : runs) Report(run);

  Heading("Run");
  long lost = 0, wrong = 0;
  bool whole = true, any_started = false;
  for (const ModeRun& run : runs) {
    lost += run.outcome.lost;
    wrong += run.outcome.wrong + run.outcome.delivered_unacked;
    whole = whole && run.stop_reason.empty();
    any_started = any_started || run.started;
    Text((std::string(run.name) + ": payments; acknowledged / lost / wrong").c_str(),
         std::to_string(run.outcome.payments) + "; " + std::to_string(run.outcome.acked) + " / " +
             std::to_string(run.outcome.lost) + " / " +
             std::to_string(run.outcome.wrong + run.outcome.delivered_unacked));
  }
  Text("seed", std::to_string(options.seed));
  Figure("total run time", MsBetween(begun, Clock::now()) / 1000.0, "s");
  Text("load average at the end", LoadAverage());
  if (!any_started) return 2;
  const int status = lost == 0 && wrong == 0 && whole ? 0 : 1;
  Text("exit status", std::to_string(status) + (status == 0 ? "  (nothing lost or wrong)"
                                                            : "  (lost, wrong or cut short)"));
  return status;
}

// The dispatcher through the real link library and the real print
// stand-in, loaded by file name, against the simulator on a
// pseudo-terminal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/agent_texts.h"
#include "dispatcher/agent_message.h"
#include "dispatcher/dll_logic.h"
#include "dispatcher/in_flight.h"
#include "dispatcher/last_result.h"
#include "platform/module.h"
#include "platform/process.h"
#include "probe_runner.h"
#include "support/agent_log_reader.h"
#include "support/simulator.h"
#include "support/temp_root.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using ovt_test::Simulator;
using Bytes = std::vector<uint8_t>;

// The port the configuration written in SetUp names; each simulator is started on it so that it
// sits where the dispatcher looks for the terminal.
constexpr int kCom = 5;

// A VEVU request: total length, "VEVU", code "0000", data length, data.
std::string Vevu(const std::string& data, long long data_length) {
  // The total counts the data actually present plus 12, whatever data_length says.
  // Vevu("D1234567", 5) therefore carries a total for 20 bytes but a data length of 5, which lets
  // the cases below send fields that disagree.
  return Field4(static_cast<long long>(data.size()) + 12) + "VEVU0000" + Field4(data_length) +
         data;
}
// The usual form, where the data length field agrees with the data.
std::string Vevu(const std::string& data) {
  return Vevu(data, static_cast<long long>(data.size()));
}
// Commands such as STOP, LAST, RRUN and SBMP carry a data length of 4. Anything a caller appends
// after Command(...), as the SBMP arguments are, is counted by neither length field.
std::string Command(const std::string& command) { return Vevu(command, 4); }

// Whole replies compared byte for byte. kFailure3 comes back when the terminal refuses the
// request, kStopReply for STOP, kNoCommand for a request that is not VEVU, and k0099 for a VEVU
// request rejected before any device is used.
const std::string kFailure3 = "0019VEVU00030005VEVU1";
const std::string kStopReply = "0019VEVU00070007REQSTOP";
const std::string kNoCommand = "0022VEVU00140010NO COMMAND";
const std::string k0099 = "0019VEVU00990005VEVU1";

// The terminal's answer as the simulator frames it, between STX and ETX. Both bytes belong to the
// reply and to the logged orvaRecv text.
std::string Answer(const std::string& text) { return "\x02" + text + "\x03"; }
// The reply to an answered payment carries code 0000 and the framed answer as data. For "APPROVED"
// (8 bytes) the framed answer is 10 bytes, so the data length is 10 and the total is 22.
std::string AnswerReply(const std::string& text) {
  const std::string answer = Answer(text);
  return Field4(static_cast<long long>(answer.size()) + 12) + "VEVU0000" +
         Field4(static_cast<long long>(answer.size())) + answer;
}

// Each test runs in its own data root and working directory, with the
// terminal on COM5 at 115200 baud in the configuration, and loads the
// libraries from the build's library folder.
class Dispatcher : public ::testing::Test {
 protected:
  // The working directory moves into the data root so that files the dispatcher names relatively
  // land there. TearDown puts it back, and TearDown runs before root_ is destroyed.
  void SetUp() override {
    previous_dir_ = fs::current_path();
    fs::current_path(root_.path());
    fs::create_directories(root_.path() + "/OVVarsel");
    ovt_test::WriteFile(root_.path() + "/OVVarsel/OVVARSEL.ini",
                        "[CAT]\r\nCatComPort=5\r\nCatComBaud=115200\r\n");
    platform::testing::SetModuleDirectory(OVT_MODULE_DIR);
    // The flag and the latest reply last for the whole process, so each test clears both first.
    // Otherwise a reply from one test could be answered by LAST in the next.
    g_bResultSaved = 0;
    testing::ForgetLatestReply();
  }
  void TearDown() override {
    // Restores the default module lookup, which the Binding tests point at their own folder.
    platform::testing::SetModuleDirectory("");
    fs::current_path(previous_dir_);
  }

  // DllLogic takes writable char pointers, so the request is copied with a terminating zero. The
  // reply buffer is zero-filled and read up to its first zero byte, so reply bytes after an
  // embedded zero are not seen here.
  static std::string Dispatch(const std::string& request) {
    std::vector<char> writable(request.begin(), request.end());
    writable.push_back('\0');
    std::vector<char> reply(kReplyBufferSize, '\0');
    DllLogic(writable.data(), reply.data());
    return reply.data();
  }

  // The "label|text" tails of the agent log lines.
  std::vector<std::string> LogTails() const {
    // Comparing label|text leaves out the time stamp and number of each line, which differ between
    // runs.
    std::vector<std::string> tails;
    for (const ovt_test::AgentLogLine& line : ovt_test::ReadAgentLog(root_.path())) {
      tails.push_back(line.label + "|" + line.text);
    }
    return tails;
  }
  // True when any line of the log matches exactly, wherever it stands.
  bool Logged(const std::string& tail) const {
    const auto tails = LogTails();
    return std::find(tails.begin(), tails.end(), tail) != tails.end();
  }
  // Read whole, so line feeds inside a stored reply are kept.
  std::string Stored() const { return ovt_test::ReadFile(root_.path() + "/orvaResult.txt"); }

  // Built before SetUp runs, so its path is ready when the working directory moves into it. While
  // it lives, it is also the data root the agent writes under.
  ovt_test::TempRoot root_;
  fs::path previous_dir_;
};

TEST_F(Dispatcher, PaymentAnsweredIsRepliedStoredAndReturnedByLast) {
  Simulator sim(root_, kCom, "answer", {"--answer", "APPROVED"});
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  const std::string reply = Dispatch(Vevu("D1XY"));
  EXPECT_EQ(reply, AnswerReply("APPROVED"));
  EXPECT_EQ(g_bResultSaved, 1);
  EXPECT_EQ(Stored(), reply);
  // Storing leaves no temporary file behind. The later test that puts a folder at this name shows
  // the store goes through orvaResult.txt.new.
  EXPECT_FALSE(fs::exists(root_.path() + "/orvaResult.txt.new"));

  // The full log of one payment, in order: the call, the data sent to the terminal, the whole
  // request, success, the framed answer, then the stored reply. A change in this order fails the
  // check.
  const std::vector<std::string> expected = {
      "DLL_LOGIC|VEVU - ReqToCat_WS Call", "orvaSend|D1XY",
      "recievedString|" + Vevu("D1XY"),    "DLL_LOGIC|Success(1)",
      "orvaRecv|" + Answer("APPROVED"),    "DLL_LOGIC|orvaResult",
      "DLL_LOGIC|" + reply};
  EXPECT_EQ(LogTails(), expected);

  // LAST returns it byte for byte and does not store again.
  EXPECT_EQ(Dispatch(Command("LAST")), reply);
  // LAST clears the flag, so it reports only whether the latest call stored a reply.
  EXPECT_EQ(g_bResultSaved, 0);
}

// scenario picks the simulator's behaviour, and reply is the exact reply expected for request.
struct PaymentCase {
  const char* name;
  const char* scenario;
  std::string request;
  std::string reply;
  std::string sent_text;  // what the terminal receives ("" nothing)
};
void PrintTo(const PaymentCase& c, std::ostream* os) { *os << c.name; }

class Payments : public Dispatcher, public ::testing::WithParamInterface<PaymentCase> {};

TEST_P(Payments, ReplyAndWhatReachesTheTerminal) {
  const PaymentCase& c = GetParam();
  Simulator sim(root_, kCom, c.scenario, {"--answer", "OK"});
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  EXPECT_EQ(Dispatch(c.request), c.reply);
  if (c.sent_text.empty()) {
    EXPECT_TRUE(sim.Received().empty());
  } else {
    // A text starting with "***" is a raw command and is compared as plain bytes. Any other text
    // is compared with the frame the simulator builds for a request.
    const Bytes frame = c.sent_text.rfind("***", 0) == 0
                            ? Bytes(c.sent_text.begin(), c.sent_text.end())
                            : Simulator::RequestFrame(c.sent_text);
    const Bytes received = sim.Received();
    // Only the start of what arrived is compared; bytes sent after the request are not checked.
    ASSERT_GE(received.size(), frame.size());
    EXPECT_EQ(Bytes(received.begin(), received.begin() + frame.size()), frame);
  }
}

// Worked cases: Vevu("D1234567", 5) sends only "D1234", while Vevu("SC12", 40) sends the 4 bytes
// present. replace(12, 4, ...) overwrites the data length field, which follows the 4-byte total,
// "VEVU" and the 4-byte code. For rejected requests sent_text is empty, and nothing at all may
// reach the simulator.
INSTANTIATE_TEST_SUITE_P(
    Cases, Payments,
    ::testing::Values(
        PaymentCase{"data_length_4_of_D1", "answer", Vevu("D1AB"), AnswerReply("OK"), "D1AB"},
        PaymentCase{"not_acknowledged", "nak", Vevu("D1AB"), kFailure3, "D1AB"},
        PaymentCase{"data_length_shorter_than_data", "answer", Vevu("D1234567", 5),
                    AnswerReply("OK"), "D1234"},
        PaymentCase{"data_length_longer_than_data", "answer", Vevu("SC12", 40),
                    AnswerReply("OK"), "SC12"},
        PaymentCase{"raw_command", "answer", Vevu("***VER"), "0020VEVU00000008TQSIM OK",
                    "***VER"},
        PaymentCase{"unknown_transaction_code", "answer", Vevu("Z9AB"), k0099, ""},
        PaymentCase{"lower_case_code", "answer", Vevu("d1AB"), k0099, ""},
        PaymentCase{"data_length_not_a_number", "answer", Vevu("D1AB", 0).replace(12, 4, "00x4"),
                    k0099, ""},
        PaymentCase{"data_length_negative", "answer", Vevu("D1AB").replace(12, 4, "-004"), k0099,
                    ""},
        PaymentCase{"request_of_eight_bytes", "answer", "0000VEVU", k0099, ""},
        PaymentCase{"not_a_vevu_request", "answer", "0000XXXX00000004D1AB", kNoCommand, ""},
        PaymentCase{"empty_request", "answer", "", kNoCommand, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The unknown code is rejected only after the whole request has been logged. The rejection line
// follows it directly, and no file is written.
TEST_F(Dispatcher, UnknownCodeIsLoggedAfterTheRequestAndNotStored) {
  Simulator sim(root_, kCom, "answer");
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  ASSERT_EQ(Dispatch(Vevu("Z9AB")), k0099);
  const auto tails = LogTails();
  const auto request = std::find(tails.begin(), tails.end(), "recievedString|" + Vevu("Z9AB"));
  ASSERT_NE(request, tails.end());
  EXPECT_EQ(*(request + 1), "DLL_LOGIC|ReqMsg Error(-)");
  EXPECT_EQ(g_bResultSaved, 0);
  EXPECT_FALSE(fs::exists(root_.path() + "/orvaResult.txt"));
}

// With ack-silent the simulator acknowledges but never answers, so the first payment stays in
// progress on its own thread.
TEST_F(Dispatcher, StopCancelsARunningPaymentAndASecondPaymentIsRefused) {
  Simulator sim(root_, kCom, "ack-silent");
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  std::string first;
  std::thread payer([&] { first = Dispatch(Vevu("D1AB")); });
  const Bytes sent = Simulator::RequestFrame("D1AB");
  // Waiting for at least one byte beyond the request frame ensures the payment is past sending
  // before the second request comes. The 10-second limit only bounds a failing run.
  ASSERT_TRUE(sim.WaitForReceived(sent.size() + 1, std::chrono::seconds(10)));

  // A second payment while one runs is refused at once with code 0002.
  EXPECT_EQ(Dispatch(Vevu("D2CD")), "0019VEVU00020005VEVU1");
  EXPECT_EQ(Dispatch(Command("STOP")), kStopReply);
  // STOP makes the blocked payment return with code 0004. The join has to come after STOP, or the
  // test would sit out the whole answer wait.
  payer.join();
  EXPECT_EQ(first, "0019VEVU00040005VEVU1");
  EXPECT_TRUE(Logged("DLL_LOGIC|STOP"));
  EXPECT_FALSE(fs::exists(root_.path() + "/orvaResult.txt")) << "no success to store";
}

// While a restart waits for the message in progress, nothing new reaches a
// device, and a further RRUN is answered without starting anything.
TEST_F(Dispatcher, DuringARestartPaymentsAndPrintsAreRefusedAndRrunIsOnlyAnswered) {
  Simulator sim(root_, kCom, "answer");
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  // BeginRestart marks a restart as under way without running one. ResetRestart at the end clears
  // it so that it does not reach later tests.
  ASSERT_TRUE(BeginRestart());
  const std::string busy = "0019VEVU00020005VEVU1";
  EXPECT_EQ(Dispatch(Vevu("D1AB")), busy);
  EXPECT_EQ(Dispatch("0025VEVU00000004PRNTReceipt"), busy);
  EXPECT_EQ(Dispatch(Command("RRUN")), "0019VEVU00000007RESTART");  // and still running
  EXPECT_TRUE(Logged("DLL_LOGIC|RESTART already under way"));
  // LAST touches no device, so it is still served during the restart.
  EXPECT_NE(Dispatch(Command("LAST")), busy) << "LAST is served";
  testing::ResetRestart();
  // The refusals above happen before any byte reaches the terminal.
  EXPECT_TRUE(sim.Received().empty());
}

TEST_F(Dispatcher, StopWithoutAPaymentStillReplies) {
  // STOP needs no payment in progress. It still answers REQSTOP and stores nothing.
  EXPECT_EQ(Dispatch(Command("STOP")), kStopReply);
  EXPECT_EQ(g_bResultSaved, 0);
}

// The product's 100-second answer wait, once: an answer that never
// completes is a failure with the code "0000", which is stored.
TEST_F(Dispatcher, AnswerTimeOutGivesCodeZeroAndIsStored) {
  // With ack-partial the answer starts but never ends, so this test lasts the full answer wait.
  // The failure reply with code 0000 is stored just as a success would be.
  Simulator sim(root_, kCom, "ack-partial");
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  const std::string reply = Dispatch(Vevu("D1AB"));
  EXPECT_EQ(reply, "0019VEVU00000005VEVU1");
  EXPECT_EQ(g_bResultSaved, 1);
  EXPECT_EQ(Stored(), reply);
}

TEST_F(Dispatcher, LastWithoutAStoredReply) {
  const std::string reply = Dispatch(Command("LAST"));
  const std::string text = texts::Ansi(texts::kNoResultFile);
  // The no-result text is 32 bytes in code page 949, so the total is 12 + 32 = 44 and the data
  // length is 32.
  ASSERT_EQ(text.size(), 32u);
  EXPECT_EQ(reply, "0044VEVU00000032" + text);
  EXPECT_TRUE(Logged("DLL_LOGIC|fp==NULL"));
}

TEST_F(Dispatcher, LastKeepsTheStoredReplyAcrossRepliesThatAreNotStored) {
  // Written straight into the file, as an earlier run would leave it. The line feed shows that
  // LAST returns the file whole.
  const std::string stored = "0020VEVU00000008\x02LINE\nX\x03";
  ovt_test::WriteFile(root_.path() + "/orvaResult.txt", stored);
  // STOP, a request that is not VEVU, an unknown code and a refused payment each leave the stored
  // reply as it is.
  Dispatch(Command("STOP"));
  Dispatch("0000XXXX");  // NO COMMAND
  Dispatch(Vevu("Z9"));  // 0099
  {
    Simulator sim(root_, kCom, "nak");
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    EXPECT_EQ(Dispatch(Vevu("D1AB")), kFailure3);
  }
  // The whole reply, line feed and all.
  EXPECT_EQ(Dispatch(Command("LAST")), stored);
}

TEST_F(Dispatcher, LastReturnsAtMostWhatTheReplyBufferHolds) {
  // The file is longer than the reply buffer. LAST returns kReplyBufferSize - 1 bytes, keeping one
  // byte for the terminating zero that Dispatch reads up to.
  ovt_test::WriteFile(root_.path() + "/orvaResult.txt", std::string(6000, 'R'));
  EXPECT_EQ(Dispatch(Command("LAST")), std::string(kReplyBufferSize - 1, 'R'));
}

// arguments follow "SBMP" unchanged, and fields holds the three values expected in the log lines
// after SETBMPFILE.
struct SbmpCase {
  const char* name;
  std::string arguments;
  std::vector<std::string> fields;
};
void PrintTo(const SbmpCase& c, std::ostream* os) { *os << c.name; }

class SbmpFields : public Dispatcher, public ::testing::WithParamInterface<SbmpCase> {};

TEST_P(SbmpFields, SplitAtTheSeparator) {
  const SbmpCase& c = GetParam();
  // The arguments sit outside both length fields, so the dispatcher must split them at the 0x1C
  // byte rather than by length.
  const std::string reply = Dispatch(Command("SBMP") + c.arguments);
  // None of these is a valid signature: SetBmpFile refuses with -2 or -3.
  EXPECT_TRUE(reply == "0019VEVU00020005VEVU1" || reply == "0019VEVU00030005VEVU1") << reply;
  const auto tails = LogTails();
  const auto start = std::find(tails.begin(), tails.end(), "DLL_LOGIC|SETBMPFILE");
  ASSERT_NE(start, tails.end());
  // The SETBMPFILE line and three field lines after it must exist before they are read.
  ASSERT_GE(tails.end() - start, 4);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*(start + 1 + i), "DLL_LOGIC|" + c.fields[i]);
}

// The literals are split after each "\x1c" because a hex escape takes every hex digit that
// follows: "\x1c4" or "\x1cAB" would be a single character. For example, "\x1c\x1c" "AB\x1c"
// "2\x1cp.bmp" has two leading separators, which are skipped, then AB, 2 and p.bmp.
INSTANTIATE_TEST_SUITE_P(
    Cases, SbmpFields,
    ::testing::Values(
        SbmpCase{"three_with_an_empty_last", "AAAA\x1c" "4\x1c\x1c", {"AAAA", "4", ""}},
        SbmpCase{"only_the_first", "AAAA", {"AAAA", "", ""}},
        SbmpCase{"leading_separators_skipped", "\x1c\x1c" "AB\x1c" "2\x1cp.bmp", {"AB", "2", "p.bmp"}},
        SbmpCase{"adjacent_separators_give_an_empty_field", "AB\x1c\x1c" "x.bmp",
                 {"AB", "", "x.bmp"}},
        SbmpCase{"a_fourth_field_is_ignored", "AB\x1c" "2\x1c" "a.bmp\x1c" "more",
                 {"AB", "2", "a.bmp"}},
        SbmpCase{"nothing", "", {"", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatcher, SbmpWritesTheSignatureBitmap) {
  // Trailing line ends are removed, so the length sent counts only the signature text.
  std::string sign = ovt_test::ReadFile(std::string(OVT_FIXTURES) + "/sign/dot_top_left.txt");
  while (!sign.empty() && (sign.back() == '\n' || sign.back() == '\r')) sign.pop_back();
  const std::string path = root_.path() + "/sign.bmp";
  // The signature, its length in decimal and the output path, joined by 0x1C.
  const std::string reply =
      Dispatch(Command("SBMP") + sign + "\x1c" + std::to_string(sign.size()) + "\x1c" + path);
  // Unlike the refusals in SbmpFields, a written bitmap stores the reply and sets the flag.
  EXPECT_EQ(reply, "0022VEVU00000010SETBMPFILE");
  EXPECT_EQ(ovt_test::ReadFile(path),
            ovt_test::ReadFile(std::string(OVT_FIXTURES) + "/sign/dot_top_left.bmp"));
  EXPECT_EQ(g_bResultSaved, 1);
  EXPECT_EQ(Stored(), reply);
}

// With a SignatureFolder, SBMP writes only a bare file name, in that
// folder; a name with a folder part, a drive or ".." gets SBMP's failure
// reply and writes nothing anywhere.
TEST_F(Dispatcher, SbmpWithASignatureFolderWritesOnlyThere) {
  std::string sign = ovt_test::ReadFile(std::string(OVT_FIXTURES) + "/sign/dot_top_left.txt");
  while (!sign.empty() && (sign.back() == '\n' || sign.back() == '\r')) sign.pop_back();
  const std::string bitmap =
      ovt_test::ReadFile(std::string(OVT_FIXTURES) + "/sign/dot_top_left.bmp");
  const std::string folder = root_.path() + "/signs";
  fs::create_directories(folder);
  fs::create_directories(root_.path() + "/elsewhere");
  // Adds a SECURITY section naming the folder. The next test rewrites this file before each SBMP,
  // which shows it is read again on each call.
  ovt_test::WriteFile(root_.path() + "/OVVarsel/OVVARSEL.ini",
                      "[CAT]\r\nCatComPort=5\r\nCatComBaud=115200\r\n"
                      "[SECURITY]\r\nSignatureFolder=" + folder + "\r\n");
  const auto sbmp = [&](const std::string& name) {
    return Dispatch(Command("SBMP") + sign + "\x1c" + std::to_string(sign.size()) + "\x1c" + name);
  };
  // Two names are accepted: a bare name, and the empty name, which falls back to Signdata.bmp in
  // the folder. Six names, with a folder part, "..", a backslash, a drive or a line feed, are each
  // refused with code 0005.
  const struct {
    std::string name;
    std::string written;  // "" for a refusal
  } cases[] = {
      {"receipt-1.bmp", folder + "/receipt-1.bmp"},
      {"", folder + "/Signdata.bmp"},
      {root_.path() + "/elsewhere/a.bmp", ""},
      {"../elsewhere/b.bmp", ""},
      {"..", ""},
      {"sub\\c.bmp", ""},
      {"C:\\d.bmp", ""},
      {"e.bmp\nX", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.written.empty()) {
      EXPECT_EQ(sbmp(c.name), "0019VEVU00050005VEVU1");
    } else {
      EXPECT_EQ(sbmp(c.name), "0022VEVU00000010SETBMPFILE");
      EXPECT_EQ(ovt_test::ReadFile(c.written), bitmap);
    }
  }
  // Nothing reached elsewhere. The two .bmp files under the root are the two accepted cases, and
  // the log holds one refusal line per refused name, six in all.
  EXPECT_TRUE(fs::is_empty(root_.path() + "/elsewhere"));
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    if (entry.path().extension() == ".bmp") ++files;
  }
  EXPECT_EQ(files, 2u);
  const auto tails = LogTails();
  EXPECT_EQ(std::count(tails.begin(), tails.end(), "DLL_LOGIC|SignatureFolder: not a bare file name"),
            6);
}

// A SignatureFolder that does not exist yet is made, with the folders
// above it; one that cannot be made refuses SBMP with a line naming the
// folder and the reason.
TEST_F(Dispatcher, SbmpMakesAMissingSignatureFolder) {
  std::string sign = ovt_test::ReadFile(std::string(OVT_FIXTURES) + "/sign/dot_top_left.txt");
  while (!sign.empty() && (sign.back() == '\n' || sign.back() == '\r')) sign.pop_back();
  const std::string bitmap =
      ovt_test::ReadFile(std::string(OVT_FIXTURES) + "/sign/dot_top_left.bmp");
  // A plain file named blocker makes any folder below it impossible to create.
  ovt_test::WriteFile(root_.path() + "/blocker", "a file where a folder should be");
  const struct {
    std::string setting;  // as the shop writes it
    std::string folder;   // where it lands
    bool made;
  } cases[] = {
      // A Windows path lands under the data root, as every fixed path does.
      {"C:\\signs\\2022\\07", root_.path() + "/signs/2022/07", true},
      {root_.path() + "/abs/deep/er", root_.path() + "/abs/deep/er", true},
      {root_.path() + "/blocker/sub", root_.path() + "/blocker/sub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // The configuration is rewritten for each case before its SBMP, so every case sees its own
    // folder setting.
    ovt_test::WriteFile(root_.path() + "/OVVarsel/OVVARSEL.ini",
                        "[CAT]\r\nCatComPort=5\r\nCatComBaud=115200\r\n"
                        "[SECURITY]\r\nSignatureFolder=" + c.setting + "\r\n");
    const std::string reply =
        Dispatch(Command("SBMP") + sign + "\x1c" + std::to_string(sign.size()) + "\x1cs.bmp");
    if (c.made) {
      EXPECT_EQ(reply, "0022VEVU00000010SETBMPFILE");
      EXPECT_EQ(ovt_test::ReadFile(c.folder + "/s.bmp"), bitmap);
    } else {
      EXPECT_EQ(reply, "0019VEVU00050005VEVU1");
      EXPECT_FALSE(fs::exists(c.folder));
      const auto tails = LogTails();
      // The line names the folder as the dispatcher resolves it, followed by a non-empty reason.
      // Exactly one is expected because only the last case fails.
      const std::string line = "DLL_LOGIC|SignatureFolder: cannot create " + c.folder + ": ";
      EXPECT_EQ(std::count_if(tails.begin(), tails.end(),
                              [&](const std::string& t) {
                                return t.rfind(line, 0) == 0 && t.size() > line.size();
                              }),
                1);
    }
  }
}

// name labels the case, and request is sent exactly as written.
struct PrintCase {
  const char* name;
  std::string request;
};
void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

// "가나 ok" in UTF-8: 9 bytes; in code page 949: 7 bytes.
const std::string kPrintUtf8 = "\xEA\xB0\x80\xEB\x82\x98 ok";
// kPrintCp949 is what must reach the printer. kPrintLength4 is the data length for "PRNT" plus the
// 9 UTF-8 bytes: 4 + 9 = 13.
const std::string kPrintCp949 = "\xB0\xA1\xB3\xAA ok";
const std::string kPrintLength4 = Field4(4 + 9);

class PrintForms : public Dispatcher, public ::testing::WithParamInterface<PrintCase> {};

// "0012VEVU00000000" is the print success reply with no data.
TEST_P(PrintForms, TextReachesThePrinterInCodePage949) {
  Simulator sim(root_, kCom, "printer");
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  const std::string reply = Dispatch(GetParam().request);
  EXPECT_EQ(reply, "0012VEVU00000000");
  // The job is ESC @, the text in code page 949, three line feeds and GS V 1, which are the
  // ESC/POS initialise and cut commands.
  std::string job = "\x1b@" + kPrintCp949 + "\n\n\n\x1dV\x01";
  ASSERT_TRUE(sim.WaitForReceived(job.size(), std::chrono::seconds(5)));
  // The whole of what arrived is compared, so any extra byte fails the test.
  EXPECT_EQ(sim.Received(), Bytes(job.begin(), job.end()));
  EXPECT_TRUE(Logged("DLL_LOGIC|VEVU - OrvaprintV105 call"));
  EXPECT_TRUE(Logged("DLL_LOGIC|Success(1)"));
}

// The four layouts put VEVU at offset 4 or 5 and PRNT at 16, 17 or 18, shifted by an extra '0'
// before the total or after the code. The dispatcher accepts all four.
INSTANTIATE_TEST_SUITE_P(
    Forms, PrintForms,
    ::testing::Values(
        PrintCase{"vevu_at_4_prnt_at_16", "0025VEVU0000" + kPrintLength4 + "PRNT" + kPrintUtf8},
        PrintCase{"vevu_at_4_prnt_at_17", "0025VEVU00000" + kPrintLength4 + "PRNT" + kPrintUtf8},
        PrintCase{"vevu_at_5_prnt_at_17", "00025VEVU0000" + kPrintLength4 + "PRNT" + kPrintUtf8},
        PrintCase{"vevu_at_5_prnt_at_18",
                  "00025VEVU00000" + kPrintLength4 + "PRNT" + kPrintUtf8}),
    [](const auto& info) { return std::string(info.param.name); });

// No simulator runs, so nothing answers on the port. Only the reply's form is fixed; the code
// comes from the print component and must not be 0000.
TEST_F(Dispatcher, PrintFailuresAndStoring) {
  // No printer on the port: the print component's failure becomes the code.
  const std::string reply = Dispatch("0025VEVU0000" + kPrintLength4 + "PRNT" + kPrintUtf8);
  EXPECT_EQ(reply.substr(0, 8), "0019VEVU");
  EXPECT_NE(reply.substr(8, 4), "0000");
  EXPECT_EQ(reply.substr(12), "0005VEVU1");
  EXPECT_TRUE(Logged("DLL_LOGIC|Fail(-)"));
  // A data length below 4 or not a number is refused before printing.
  EXPECT_EQ(Dispatch("0025VEVU00000003PRNTx"), k0099);
  EXPECT_EQ(Dispatch("0025VEVU000000x9PRNTxxxxx"), k0099);
  // Print data beyond the 100,000-byte buffer is refused, not cut.
  EXPECT_EQ(Dispatch("0025VEVU0000100005PRNTxxxxxxxxxx"), k0099);
  // None of these failures stores a reply.
  EXPECT_EQ(g_bResultSaved, 0);
}

// Both layouts print and reply alike, but only the one with VEVU at offset 4 sets the flag and
// writes the file.
TEST_F(Dispatcher, PrintSuccessIsStoredOnlyWithVevuAtFour) {
  Simulator sim(root_, kCom, "printer");
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  EXPECT_EQ(Dispatch("00025VEVU0000" + kPrintLength4 + "PRNT" + kPrintUtf8), "0012VEVU00000000");
  EXPECT_EQ(g_bResultSaved, 0);
  EXPECT_EQ(Dispatch("0025VEVU0000" + kPrintLength4 + "PRNT" + kPrintUtf8), "0012VEVU00000000");
  EXPECT_EQ(g_bResultSaved, 1);
  EXPECT_EQ(Stored(), "0012VEVU00000000");
}

// Binding failures, with libraries made for the purpose.
class Binding : public Dispatcher {
 protected:
  // A folder holding the named files, each a link to a built library.
  void UseModules(const std::vector<std::pair<std::string, std::string>>& files) {
    // Each name becomes a symbolic link in a fresh folder. A library left out of the list cannot
    // be loaded, and a different target is loaded under the expected name.
    const std::string dir = root_.path() + "/modules";
    fs::create_directories(dir);
    for (const auto& [name, target] : files) fs::create_symlink(target, dir + "/" + name);
    platform::testing::SetModuleDirectory(dir);
  }
  // The reply buffer stays as the caller left it.
  std::string DispatchUntouched(const std::string& request, bool* untouched) {
    std::vector<char> writable(request.begin(), request.end());
    writable.push_back('\0');
    // Filling the buffer with 'U' shows any write at all; a zero-filled buffer could not tell an
    // empty reply from none.
    std::vector<char> reply(kReplyBufferSize, 'U');
    DllLogic(writable.data(), reply.data());
    *untouched = std::all_of(reply.begin(), reply.end(), [](char c) { return c == 'U'; });
    // Returns all kReplyBufferSize bytes, not only those before a zero byte.
    return std::string(reply.begin(), reply.end());
  }
};

TEST_F(Binding, WithoutThePrintComponentNothingWorks) {
  // Only the link library is given, so the call ends at binding. The reply stays untouched, the
  // box text goes to standard error where it is captured, and the log holds the same text in code
  // page 949.
  UseModules({{"libTelquin.so", std::string(OVT_MODULE_DIR) + "/libTelquin.so"}});
  ::testing::internal::CaptureStderr();
  bool untouched = false;
  DispatchUntouched(Vevu("D1AB"), &untouched);
  const std::string box = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(untouched);
  EXPECT_NE(box.find("OrvaPrintV105.dll 로드 실패!"), std::string::npos) << box;
  EXPECT_TRUE(Logged("DLL_LOGIC|" + texts::Ansi("OrvaPrintV105.dll 로드 실패!")));
  EXPECT_FALSE(Logged("DLL_LOGIC|orvaResult"));
}

TEST_F(Binding, LinkLibraryWithoutItsEntry) {
  // A library built without the entry is linked under the link library's name, next to the real
  // print component.
  UseModules({{"libTelquin.so", OVT_FAKE_LINK_LIBRARY},
              {"libOrvaPrintV105.so", std::string(OVT_MODULE_DIR) + "/libOrvaPrintV105.so"}});
  // Set beforehand so that leaving the flag alone can be told apart from clearing it.
  g_bResultSaved = 1;
  ::testing::internal::CaptureStderr();
  bool untouched = false;
  DispatchUntouched(Command("LAST"), &untouched);
  const std::string box = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(untouched);
  // The box has always named the entry shorter than the log does.
  EXPECT_NE(box.find("ReqToCat 함수 찾기 실패!"), std::string::npos) << box;
  EXPECT_EQ(box.find("ReqToCat_WS"), std::string::npos) << box;
  EXPECT_TRUE(Logged("DLL_LOGIC|" + texts::Ansi("ReqToCat_WS 함수 찾기 실패!")));
  EXPECT_EQ(g_bResultSaved, 1) << "a call that ends at binding leaves the flag";
}

TEST_F(Binding, WithoutTheLinkLibrary) {
  // With no libraries at all, even STOP, which needs no terminal, ends at binding.
  UseModules({});
  ::testing::internal::CaptureStderr();
  bool untouched = false;
  DispatchUntouched(Command("STOP"), &untouched);
  const std::string box = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(untouched);
  EXPECT_NE(box.find("Telquin.dll 로드 실패!"), std::string::npos) << box;
  EXPECT_TRUE(Logged("DLL_LOGIC|" + texts::Ansi("Telquin.dll 로드 실패!")));
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// What happens across processes: the probe runs the dispatcher in its own.
class DispatcherProcess : public Dispatcher {
 protected:
  // The probe takes the module folder first, then the given arguments. The result is -1 when the
  // probe could not start; otherwise it is WaitForExit's status, which callers check with
  // WIFEXITED and WEXITSTATUS.
  int RunProbe(const std::vector<std::string>& args) {
    std::vector<std::string> all = {OVT_MODULE_DIR};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = ovt_test::StartProbe(OVT_DISPATCH_PROBE, all);
    return pid < 0 ? -1 : ovt_test::WaitForExit(pid);
  }
};

TEST_F(DispatcherProcess, LastAfterARestartReturnsTheReplyStoredBefore) {
  {
    // The simulator closes at the end of this block. The probe then answers LAST from the stored
    // file alone and writes its reply to probe-reply.txt.
    Simulator sim(root_, kCom, "answer", {"--answer", "BEFORE"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    ASSERT_EQ(Dispatch(Vevu("D1AB")), AnswerReply("BEFORE"));
  }
  const int status = RunProbe({"dispatch", Command("LAST")});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ovt_test::ReadFile(root_.path() + "/probe-reply.txt"), AnswerReply("BEFORE"));
}

// When the file cannot be replaced (here a folder stands where the new
// file would be written; a full disk does the same), the payment's reply
// still reaches the caller and LAST answers it for the rest of the run;
// the older reply in the file is removed, so that an agent started later
// never takes it for the latest.
TEST_F(DispatcherProcess, ReplyThatCannotBeStoredIsNeverShadowedByAnOlderOne) {
  Simulator sim(root_, kCom, "answer");
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  const std::string first = Dispatch(Vevu("D1AA"));
  ASSERT_EQ(Stored(), first);
  // A folder at orvaResult.txt.new stops the store from writing its new file.
  fs::create_directory(root_.path() + "/orvaResult.txt.new");

  const std::string second = Dispatch(Vevu("D1BB"));
  EXPECT_NE(second.find("OK:D1BB"), std::string::npos) << second;
  EXPECT_EQ(g_bResultSaved, 0);
  EXPECT_TRUE(Logged("DLL_LOGIC|orvaResult.txt store Fail!"));
  // The older reply is removed rather than left in place, and LAST in this process answers from
  // the reply kept in memory, logging that it did.
  EXPECT_FALSE(fs::exists(root_.path() + "/orvaResult.txt"));
  EXPECT_EQ(Dispatch(Command("LAST")), second);
  EXPECT_TRUE(Logged("DLL_LOGIC|latest reply of this run"));

  // A new process has only the file, which is gone, so it gets the 44-byte no-result reply.
  const int status = RunProbe({"dispatch", Command("LAST")});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ovt_test::ReadFile(root_.path() + "/probe-reply.txt"),
            "0044VEVU00000032" + texts::Ansi(texts::kNoResultFile));

  // Once the file can be written again, storing goes on as before.
  fs::remove(root_.path() + "/orvaResult.txt.new");
  // With the folder removed, the next payment is stored and answered by LAST as usual.
  const std::string third = Dispatch(Vevu("D1CC"));
  EXPECT_EQ(g_bResultSaved, 1);
  EXPECT_EQ(Stored(), third);
  EXPECT_EQ(Dispatch(Command("LAST")), third);
}

TEST_F(DispatcherProcess, RrunStartsAFreshAgentAndEndsTheOldOne) {
  ::testing::internal::CaptureStderr();
  // RRUN in a probe must show the restart box on standard error and end the probe with
  // platform::TerminationStatus().
  const int status = RunProbe({"dispatch", Command("RRUN")});
  const std::string boxes = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), platform::TerminationStatus());
  EXPECT_NE(boxes.find(std::string(texts::kRestartRequested)), std::string::npos) << boxes;
  // The old agent ended before it could deliver the reply.
  EXPECT_FALSE(fs::exists(root_.path() + "/probe-reply.txt"));
  // The new agent shows it started by writing probe-restarted.txt, which must contain "
  // --Restart".
  ASSERT_TRUE(ovt_test::WaitForFile(root_.path() + "/probe-restarted.txt"));
  EXPECT_NE(ovt_test::ReadFile(root_.path() + "/probe-restarted.txt").find(" --Restart"),
            std::string::npos);
  // The log records the restart and no failure of it.
  EXPECT_TRUE(Logged("DLL_LOGIC|RESTART"));
  EXPECT_FALSE(Logged("DLL_LOGIC|RESTART Fail"));
}

TEST_F(DispatcherProcess, TheStoredReplySurvivesAKillAtAnyMoment) {
  // The two replies the store loop may leave in the file, of different lengths.
  const std::string a = "0020VEVU00000008\x02" "SHORT1\x03";
  const std::string b = "0030VEVU00000018\x02" "A LONGER ANSWER\x03";
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ovt_test::StartProbe(OVT_DISPATCH_PROBE, {OVT_MODULE_DIR, "store-loop"});
    ASSERT_GT(pid, 0);
    // The kill comes after 5 + 7 * round milliseconds, from 5 ms in round 0 to 138 ms in round 19,
    // so it falls at a different point of the store in each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    kill(pid, SIGKILL);
    ovt_test::WaitForExit(pid);
    // A kill before the first store leaves no file, and that round checks nothing.
    if (!fs::exists(root_.path() + "/orvaResult.txt")) continue;  // killed before the first
    const std::string stored = Stored();
    // Whatever the moment of the kill, the file holds one of the two replies whole, never a
    // mixture or a cut reply.
    EXPECT_TRUE(stored == a || stored == b) << "round " << round << ": [" << stored << "]";
  }
}

}  // namespace
}  // namespace agent

/*
 * Tests the agent's settings file layer against a throwaway data root: each test makes a TempRoot,
 * writes OVVarsel/OVVARSEL.ini under it or leaves it absent, then checks what ReadAgentSetting,
 * ResolveAgentSetting and WriteAgentSetting return. Reads fall back to a caller's default and
 * resolves fall back to a per-key table default, while a write fails and creates nothing when the
 * folder is missing. ParseSettingNumber is pinned case by case for blanks, signs, trailing text
 * and clamping to the int range. ReadServerPort and ReadBaudRate are checked for which values they
 * refuse and for the single agent log line each refusal writes.
 */
#include "common/agent_config.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "common/agent_log.h"
#include "support/agent_log_reader.h"
#include "support/temp_root.h"

namespace agent {
namespace {

// The folder and file name the settings code is expected to look for under the current root; every
// test that expects a value from the file depends on these matching.
std::string FolderOf(const ovt_test::TempRoot& root) { return root.path() + "/OVVarsel"; }
std::string IniOf(const ovt_test::TempRoot& root) { return FolderOf(root) + "/OVVARSEL.ini"; }

// The folder is made first so the file has a parent; a second call replaces the whole file, which
// later tests rely on to change values between reads.
void WriteIni(const ovt_test::TempRoot& root, const std::string& content) {
  std::filesystem::create_directories(FolderOf(root));
  ovt_test::WriteFile(IniOf(root), content);
}

// Each byte becomes one char16_t as it is, so the result is correct only for ASCII input, e.g.
// "80x" gives u"80x".
std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// table_default is what ResolveAgentSetting must give when the file has no usable value for the
// key.
struct KeyCase {
  std::u16string_view section;
  std::u16string_view key;
  const char16_t* table_default;
};

// Built once and shared by every test; it covers each key the tests resolve by table default.
const std::vector<KeyCase>& AllKeys() {
  static const std::vector<KeyCase> keys = {
      {kSectionHttp, kKeyWebMode, u"0"},
      {kSectionHttp, kKeyServerPortWebsocket, u"8088"},
      {kSectionHttp, kKeyServerPortAjax, u"9088"},
      {kSectionHttp, kKeyGet, u"N"},
      {kSectionCat, kKeyCatComPort, u""},
      {kSectionCat, kKeyCatComBaud, u""},
  };
  return keys;
}

// With no folder, a read returns whatever default it is handed and a resolve returns the table
// default; the failed write must leave no folder behind, so the last resolve still sees the empty
// default.
TEST(AgentConfig, MissingFolderGivesDefaultsAndAWriteCreatesNothing) {
  ovt_test::TempRoot root;
  for (const KeyCase& k : AllKeys()) {
    SCOPED_TRACE(std::string(k.key.begin(), k.key.end()));
    EXPECT_EQ(ReadAgentSetting(k.section, k.key, u""), u"");
    EXPECT_EQ(ReadAgentSetting(k.section, k.key, u"fallback"), u"fallback");
    EXPECT_EQ(ResolveAgentSetting(k.section, k.key), k.table_default);
  }
  EXPECT_FALSE(WriteAgentSetting(kSectionCat, kKeyCatComPort, u"3"));
  EXPECT_FALSE(std::filesystem::exists(FolderOf(root)));
  EXPECT_EQ(ResolveAgentSetting(kSectionCat, kKeyCatComPort), u"");
}

// Only the folder exists here, so the first write has to create the file itself, and later writes
// add a key to an existing section and a new section.
TEST(AgentConfig, AWriteCreatesFileSectionAndKeyAndReplacesTheValue) {
  ovt_test::TempRoot root;
  std::filesystem::create_directories(FolderOf(root));
  ASSERT_FALSE(std::filesystem::exists(IniOf(root)));

  EXPECT_TRUE(WriteAgentSetting(kSectionCat, kKeyCatComPort, u"3"));
  EXPECT_TRUE(std::filesystem::exists(IniOf(root)));
  EXPECT_TRUE(WriteAgentSetting(kSectionCat, kKeyCatComBaud, u"115200"));
  EXPECT_TRUE(WriteAgentSetting(kSectionHttp, kKeyWebMode, u"1"));
  EXPECT_EQ(ReadAgentSetting(kSectionCat, kKeyCatComPort, u""), u"3");
  EXPECT_EQ(ReadAgentSetting(kSectionCat, kKeyCatComBaud, u""), u"115200");
  EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyWebMode), u"1");

  EXPECT_TRUE(WriteAgentSetting(kSectionCat, kKeyCatComPort, u"12"));
  EXPECT_EQ(ReadAgentSetting(kSectionCat, kKeyCatComPort, u""), u"12");
  EXPECT_EQ(ReadAgentSetting(kSectionCat, kKeyCatComBaud, u""), u"115200");
  // Nothing else in the file answers to the key: one line holds it.
  const std::string content = ovt_test::ReadFile(IniOf(root));
  // find and rfind agree only when the name occurs at most once; since the read above gave "12",
  // it occurs exactly once, so the value was replaced rather than appended.
  EXPECT_EQ(content.find("CatComPort"), content.rfind("CatComPort"));
}

// number is what ParseSettingNumber gives for resolved, so each case also checks the text a caller
// would parse.
struct ResolveCase {
  const char* name;
  const char* ini;  // the whole file
  std::u16string_view section;
  std::u16string_view key;
  const char16_t* resolved;
  int number;
};

// Makes gtest print the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, GivesTheValueOrTheTableDefault) {
  const ResolveCase& c = GetParam();
  ovt_test::TempRoot root;
  WriteIni(root, c.ini);
  const std::u16string value = ResolveAgentSetting(c.section, c.key);
  EXPECT_EQ(value, c.resolved);
  EXPECT_EQ(ParseSettingNumber(value), c.number);
}

// An empty value resolves like a missing one, to the table default, but a value that is set and
// not a number ("abc", "80x", "y") is kept as written; only its parse differs, giving 0, 80 and 0.
INSTANTIATE_TEST_SUITE_P(
    Values, Resolve,
    ::testing::Values(
        ResolveCase{"WebModeMissing", "[HTTP]\r\nGET=Y\r\n", kSectionHttp, kKeyWebMode, u"0", 0},
        ResolveCase{"WebModeEmpty", "[HTTP]\r\nWebMode=\r\n", kSectionHttp, kKeyWebMode, u"0", 0},
        ResolveCase{"WebModeTwo", "[HTTP]\r\nWebMode=2\r\n", kSectionHttp, kKeyWebMode, u"2", 2},
        ResolveCase{"WebsocketPortMissing", "[CAT]\r\nCatComPort=3\r\n", kSectionHttp,
                    kKeyServerPortWebsocket, u"8088", 8088},
        ResolveCase{"WebsocketPortEmpty", "[HTTP]\r\nServerPortWebsocket=\r\n", kSectionHttp,
                    kKeyServerPortWebsocket, u"8088", 8088},
        ResolveCase{"WebsocketPortAbc", "[HTTP]\r\nServerPortWebsocket=abc\r\n", kSectionHttp,
                    kKeyServerPortWebsocket, u"abc", 0},
        ResolveCase{"WebsocketPort80x", "[HTTP]\r\nServerPortWebsocket=80x\r\n", kSectionHttp,
                    kKeyServerPortWebsocket, u"80x", 80},
        ResolveCase{"AjaxPortEmpty", "[HTTP]\r\nServerPortAjax=\r\n", kSectionHttp,
                    kKeyServerPortAjax, u"9088", 9088},
        ResolveCase{"AjaxPortSet", "[HTTP]\r\nServerPortAjax=9100\r\n", kSectionHttp,
                    kKeyServerPortAjax, u"9100", 9100},
        ResolveCase{"GetMissing", "[HTTP]\r\nWebMode=1\r\n", kSectionHttp, kKeyGet, u"N", 0},
        ResolveCase{"GetLowerY", "[HTTP]\r\nGET=y\r\n", kSectionHttp, kKeyGet, u"y", 0},
        ResolveCase{"GetUpperY", "[HTTP]\r\nGET=Y\r\n", kSectionHttp, kKeyGet, u"Y", 0},
        ResolveCase{"ComPortMissing", "[HTTP]\r\nWebMode=0\r\n", kSectionCat, kKeyCatComPort, u"",
                    0},
        ResolveCase{"ComPortEmpty", "[CAT]\r\nCatComPort=\r\n", kSectionCat, kKeyCatComPort, u"",
                    0},
        ResolveCase{"ComPortSet", "[CAT]\r\nCatComPort=5\r\nCatComBaud=9600\r\n", kSectionCat,
                    kKeyCatComPort, u"5", 5},
        ResolveCase{"ComBaudSet", "[CAT]\r\nCatComPort=5\r\nCatComBaud=9600\r\n", kSectionCat,
                    kKeyCatComBaud, u"9600", 9600},
        // A key of the other section is not this section's key.
        ResolveCase{"WrongSection", "[CAT]\r\nWebMode=1\r\n", kSectionHttp, kKeyWebMode, u"0",
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// The value is "0123456789" repeated seven times; only its first 63 characters come back, from a
// read and from a resolve alike.
TEST(AgentConfig, AValueOfSeventyCharactersIsCutToItsFirst63) {
  ovt_test::TempRoot root;
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += static_cast<char>('0' + i % 10);
  WriteIni(root, "[HTTP]\r\nServerPortAjax=" + seventy + "\r\n");
  const std::u16string expected = Widen(seventy.substr(0, 63));
  EXPECT_EQ(ReadAgentSetting(kSectionHttp, kKeyServerPortAjax, u""), expected);
  EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyServerPortAjax), expected);
  // The cut also holds for a default handed to the read.
  const std::u16string long_default(70, u'd');
  EXPECT_EQ(ReadAgentSetting(kSectionHttp, u"Missing", long_default), long_default.substr(0, 63));
  // A value that fits is whole.
  WriteIni(root, "[HTTP]\r\nServerPortAjax=" + seventy.substr(0, 63) + "\r\n");
  EXPECT_EQ(ReadAgentSetting(kSectionHttp, kKeyServerPortAjax, u""), expected);
}

// Missing GET resolves to "N", which ParseSettingNumber would read as 0.
TEST(AgentConfig, GetIsReadWithTheDefaultN) {
  ovt_test::TempRoot root;
  WriteIni(root, "[HTTP]\r\nWebMode=1\r\n");
  EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyGet), u"N");
  WriteIni(root, "[HTTP]\r\nGET=Y\r\n");
  EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyGet), u"Y");
}

// Starts from a hand-edited file with a comment, a blank line and two sections, then replaces one
// key and adds another that was absent.
TEST(AgentConfig, AWriteKeepsTheOtherLinesOfTheFile) {
  ovt_test::TempRoot root;
  const std::vector<std::string> lines = {
      "; written by hand", "[CAT]", "CatComPort=4", "CatComBaud=38400", "",
      "[HTTP]",            "WebMode=1", "ServerPortAjax=9200", "GET=Y"};
  std::string content;
  for (const std::string& line : lines) content += line + "\r\n";
  WriteIni(root, content);

  ASSERT_TRUE(WriteAgentSetting(kSectionHttp, kKeyServerPortAjax, u"9300"));
  ASSERT_TRUE(WriteAgentSetting(kSectionHttp, kKeyServerPortWebsocket, u"8100"));

  const std::string after = ovt_test::ReadFile(IniOf(root));
  for (const std::string& line : lines) {
    // The replaced line is expected to be gone, and an empty line would be found anywhere, so
    // checking it would prove nothing.
    if (line == "ServerPortAjax=9200" || line.empty()) continue;
    EXPECT_NE(after.find(line), std::string::npos) << line << "\n" << after;
  }
  EXPECT_EQ(after.find("9200"), std::string::npos) << after;
  // The relative order of comment, [CAT] and [HTTP] must survive the rewrite.
  EXPECT_LT(after.find("; written by hand"), after.find("[CAT]"));
  EXPECT_LT(after.find("[CAT]"), after.find("[HTTP]"));
  EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyServerPortAjax), u"9300");
  EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyServerPortWebsocket), u"8100");
  EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyWebMode), u"1");
  EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyGet), u"Y");
  EXPECT_EQ(ResolveAgentSetting(kSectionCat, kKeyCatComPort), u"4");
  EXPECT_EQ(ResolveAgentSetting(kSectionCat, kKeyCatComBaud), u"38400");
}

// Nothing is cached: each call reads the file at whichever root is current when it runs.
TEST(AgentConfig, EveryCallReadsTheFileAgainAtTheCurrentRoot) {
  ovt_test::TempRoot first;
  WriteIni(first, "[HTTP]\r\nWebMode=1\r\n");
  EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyWebMode), u"1");
  // Edited by hand: the next read sees it.
  WriteIni(first, "[HTTP]\r\nWebMode=0\r\nServerPortWebsocket=8200\r\n");
  EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyWebMode), u"0");
  EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyServerPortWebsocket), u"8200");
  {
    ovt_test::TempRoot second;  // points the data root elsewhere while it lives
    // The second root has no folder, so the table default 8088 is seen and the write is refused.
    EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyServerPortWebsocket), u"8088");
    EXPECT_FALSE(WriteAgentSetting(kSectionHttp, kKeyWebMode, u"1"));
  }
  // Once the second root is gone, the first root's hand-edited 8200 is seen again.
  EXPECT_EQ(ResolveAgentSetting(kSectionHttp, kKeyServerPortWebsocket), u"8200");
}

struct NumberCase {
  const char* text;
  int value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseNumber : public ::testing::TestWithParam<NumberCase> {};

// The narrow and the UTF-16 overloads must agree on every text.
TEST_P(ParseNumber, ConvertsAsADecimalInteger) {
  const NumberCase& c = GetParam();
  EXPECT_EQ(ParseSettingNumber(std::string_view(c.text)), c.value);
  EXPECT_EQ(ParseSettingNumber(Widen(c.text)), c.value);
}

// Any of the six ASCII blanks may lead; one sign must touch the first digit ("+-3" and "- 3" give
// 0); digits stop at the first other character ("12 34" gives 12); overflow clamps to INT_MAX or
// INT_MIN; leading zeros never count toward overflow.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseNumber,
    ::testing::Values(NumberCase{"", 0}, NumberCase{"abc", 0}, NumberCase{"80x", 80},
                      NumberCase{"8088", 8088}, NumberCase{"007", 7}, NumberCase{"   42", 42},
                      NumberCase{"\t7", 7}, NumberCase{" \t\r\n\v\f9", 9},
                      NumberCase{"-12", -12}, NumberCase{"  -12", -12}, NumberCase{"+5", 5},
                      NumberCase{"-", 0}, NumberCase{"+", 0}, NumberCase{"+-3", 0},
                      NumberCase{"- 3", 0}, NumberCase{"12 34", 12}, NumberCase{"x12", 0},
                      NumberCase{"2147483647", INT_MAX}, NumberCase{"2147483648", INT_MAX},
                      NumberCase{"99999999999999999999999999", INT_MAX},
                      NumberCase{"-2147483648", INT_MIN}, NumberCase{"-2147483649", INT_MIN},
                      NumberCase{"-99999999999999999999999999", INT_MIN},
                      NumberCase{"00000000000000000000000042", 42}));

// The lines of the agent log with `label`, as their texts.
std::vector<std::string> LoggedTexts(const ovt_test::TempRoot& root, std::string_view label) {
  // Reads the whole log under this root, so callers need a fresh root per case to see only that
  // case's lines.
  std::vector<std::string> texts;
  for (const ovt_test::AgentLogLine& line : ovt_test::ReadAgentLog(root.path())) {
    if (line.label == label) texts.push_back(line.text);
  }
  return texts;
}

// A number of -1 stands for the key's default, which differs per key; refused means exactly one
// log line is expected.
struct SettingCase {
  std::string value;  // as written in the file
  int number;         // the number read; -1: the key's default
  bool refused;       // one log line
};

// Far past the int range, so it parses to a clamped value and its log text has to be cut to
// kLoggedSettingChars.
const std::string kTenThousandNines(10000, '9');

// Both port keys through the reader, each value written to the file: a
// refused value is logged once, named with its key and cut short, and the
// key's default is used.
TEST(ServerPort, OnlyPortsWithANextPortAreTaken) {
  // Ports 1 to 65534 are taken. 65535 is refused because the next port would be 65536. 73624
  // (65536 + 8088) is refused rather than wrapped to 8088. An empty value gives the default with
  // no log, while "0", "abc" and "-1" are refused and logged.
  const SettingCase cases[] = {
      {"", -1, false},
      {"8088", 8088, false},
      {"1", 1, false},
      {"65534", 65534, false},
      {"  9100", 9100, false},  // leading blanks, as ParseSettingNumber skips
      {"80x", 80, false},       // digits up to the first other character
      {"+8089", 8089, false},
      {"0", -1, true},
      {"abc", -1, true},
      {"-1", -1, true},
      {"65535", -1, true},  // its stop port would be 65536
      {"65536", -1, true},
      {std::to_string(65536 + 8088), -1, true},  // would wrap to 8088
      {kTenThousandNines, -1, true},
  };
  const struct {
    std::u16string_view key;
    int fallback;
  } keys[] = {{kKeyServerPortWebsocket, 8088}, {kKeyServerPortAjax, 9088}};
  for (const auto& k : keys) {
    const std::string key(k.key.begin(), k.key.end());
    for (const SettingCase& c : cases) {
      SCOPED_TRACE(key + "=" + c.value.substr(0, 12));
      // A new root per case, so the log read below holds only this case's line.
      ovt_test::TempRoot root;
      WriteIni(root, "[HTTP]\r\n" + key + "=" + c.value + "\r\n");
      EXPECT_EQ(ReadServerPort(k.key), c.number == -1 ? k.fallback : c.number);
      const std::vector<std::string> logged = LoggedTexts(root, "ReadServerPort");
      if (!c.refused) {
        EXPECT_TRUE(logged.empty());
        continue;
      }
      ASSERT_EQ(logged.size(), 1u);
      const std::string quoted = c.value.substr(0, kLoggedSettingChars);
      // rfind(x, 0) == 0 means the line starts with x: the key, "=", and the value cut to
      // kLoggedSettingChars.
      EXPECT_EQ(logged[0].rfind(key + "=" + quoted, 0), 0u) << logged[0];
      EXPECT_NE(logged[0].find("; " + std::to_string(k.fallback) + " used"), std::string::npos)
          << logged[0];
      // A bound on the line's length shows the ten thousand nines were not logged whole.
      EXPECT_LT(logged[0].size(), key.size() + kLoggedSettingChars + 64);
    }
  }
}

// CatComBaud: a line speed a serial port can take, or none (0).
TEST(BaudRate, OnlyLineSpeedsAreTaken) {
  // Rates from 50 to 4000000 are taken. Empty, "0" and "abc" all give 0 without a log line. 49,
  // 4000001, negatives and overflowing values are refused, logged, and replaced by 0.
  const SettingCase cases[] = {
      {"", 0, false},
      {"0", 0, false},
      {"abc", 0, false},  // no digits: no rate, as an empty value
      {"9600", 9600, false},
      {"19200", 19200, false},
      {"38400", 38400, false},
      {"57600", 57600, false},
      {"115200", 115200, false},
      {" 115200", 115200, false},
      {"115200x", 115200, false},
      {"4800", 4800, false},
      {"50", 50, false},
      {"4000000", 4000000, false},
      {"49", 0, true},
      {"4000001", 0, true},
      {"-9600", 0, true},
      {"2147483647", 0, true},
      {kTenThousandNines, 0, true},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 12));
    ovt_test::TempRoot root;
    WriteIni(root, "[CAT]\r\nCatComPort=5\r\nCatComBaud=" + c.value + "\r\n");
    EXPECT_EQ(ReadBaudRate(), c.number);
    const std::vector<std::string> logged = LoggedTexts(root, "ReadBaudRate");
    // ASSERT rather than EXPECT, so logged[0] below is only read when the line exists.
    ASSERT_EQ(logged.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_EQ(logged[0].rfind("CatComBaud=" + c.value.substr(0, kLoggedSettingChars), 0), 0u)
          << logged[0];
      EXPECT_NE(logged[0].find("; 0 used"), std::string::npos) << logged[0];
    }
  }
}

TEST(ParseNumber, OnlyAsciiDigitsAndBlanksCount) {
  // A full-width digit and an ideographic space are neither digits nor blanks.
  EXPECT_EQ(ParseSettingNumber(std::u16string_view(u"\uFF18\uFF10")), 0);
  EXPECT_EQ(ParseSettingNumber(std::u16string_view(u"\u300080")), 0);
  // Parsing stops at the full-width character, keeping the ASCII digits before it: 80.
  EXPECT_EQ(ParseSettingNumber(std::u16string_view(u"80\uFF10")), 80);
}

}  // namespace
}  // namespace agent

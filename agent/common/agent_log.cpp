#include "common/agent_log.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/wine.h"

namespace agent {
namespace {

constexpr std::string_view kLogDirectory = "C:\\ORVAlog";

// How long a line waits for a file that another process holds: a writer
// holds it only for one open-write-close, so a few short tries get through;
// a file held longer than that costs the line, not the caller's progress.
constexpr int kExclusiveTries = 20;
constexpr uint32_t kRetryPauseMs = 5;

// Lines of this process's threads take turns at the file, so none of them
// is lost to another of them holding it. Constant-initialised: usable from
// any thread at any time, destruction included.
std::mutex g_writer_mutex;

// The calendar year of the log's names and time stamps. The link log uses
// the same two-line rule; it is repeated here because the agent does not
// link the link library.
int AgentLogYear(const platform::LocalTime& t) {
  return t.years_since_1900 > 95 ? t.years_since_1900 + 1900 : t.years_since_1900 + 2000;
}

// Room for one field of PutDecimal: a sign and the ten digits of any int;
// the widths asked for (at most 6) are narrower than that.
constexpr size_t kDecimalRoom = 11;

// Writes `value` at `at` as "%0<width>d" does, for any int: a minus sign
// first, then zeros up to `width` characters in all, then every digit; at
// most kDecimalRoom characters. Returns the end. Written by hand because
// every line of the log takes seven of them, and printf's format parsing
// was the larger part of a line's own work.
char* PutDecimal(char* at, int value, int width) {
  // The magnitude in unsigned arithmetic, so that INT_MIN has one too.
  unsigned magnitude = static_cast<unsigned>(value);
  if (value < 0) magnitude = 0u - magnitude;
  char digits[kDecimalRoom];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10u);
    magnitude /= 10u;
  } while (magnitude != 0u);
  if (value < 0) *at++ = '-';
  for (int length = count + (value < 0 ? 1 : 0); length < width; ++length) *at++ = '0';
  while (count > 0) *at++ = digits[--count];
  return at;
}

// "YYYYMMDD" of the log's names and stamps.
char* PutDate(char* at, int year, int month, int day) {
  at = PutDecimal(at, year, 4);
  at = PutDecimal(at, month, 2);
  return PutDecimal(at, day, 2);
}

// "C:\ORVAlog\<prefix>YYYYMMDD.log"
std::string DailyName(std::string_view prefix, int year, int month, int day) {
  char date[3 * kDecimalRoom];
  const size_t date_size = static_cast<size_t>(PutDate(date, year, month, day) - date);
  std::string name;
  name.reserve(kLogDirectory.size() + 1 + prefix.size() + date_size + 4);
  name += kLogDirectory;
  name += '\\';
  name += prefix;
  name.append(date, date_size);
  name += ".log";
  return name;
}

std::string LinkLogName(int year, int month, int day) {
  return DailyName("", year, month, day);
}

void EnsureLogDirectory() {
  const std::string dir = platform::DataPath(std::string(kLogDirectory));
  if (!platform::DirectoryExists(dir)) platform::MakeDirectory(dir);
}

}  // namespace

std::string AgentLogPath(int year, int month, int day) {
  return DailyName("OVTelquin_", year, month, day);
}

std::string FormatAgentLogLine(const platform::LocalTime& t, int number, const char* label,
                               const char* text) {
  // "[YYYYMMDD hh:mm:ss][nnnnnn]": seven fields of any int value and the
  // characters between them.
  char head[7 * kDecimalRoom + 16];
  char* at = head;
  *at++ = '[';
  at = PutDate(at, AgentLogYear(t), t.month, t.day);
  *at++ = ' ';
  at = PutDecimal(at, t.hour, 2);
  *at++ = ':';
  at = PutDecimal(at, t.minute, 2);
  *at++ = ':';
  at = PutDecimal(at, t.second, 2);
  *at++ = ']';
  *at++ = '[';
  at = PutDecimal(at, number, 6);
  *at++ = ']';
  // The fields are joined, not placed at columns: a longer label or number
  // makes its own field longer, and a text of any length is written whole.
  const std::string_view label_field = label != nullptr ? label : "";
  const std::string_view text_field = text != nullptr ? text : "";
  constexpr size_t kLabelWidth = 17;
  const size_t head_size = static_cast<size_t>(at - head);
  std::string line;
  line.reserve(head_size + 1 + std::max(label_field.size(), kLabelWidth) + 2 + text_field.size() +
               3);
  line.append(head, head_size);
  line += '[';
  line += label_field;
  if (label_field.size() < kLabelWidth) line.append(kLabelWidth - label_field.size(), ' ');
  line += "][";
  line += text_field;
  line += "]\r\n";
  return line;
}

namespace {

// What the writer knows of the file it writes to. Guarded by
// g_writer_mutex, like everything below.
struct DayFile {
  std::string path;            // empty before the first line
  int year = 0, month = 0, day = 0;
  std::uint64_t bytes = 0;     // the file's size as counted
  bool dropping = false;       // the cap is reached: lines are counted, not written
  std::uint64_t dropped = 0;   // lines dropped since the cap was reached
  std::uint64_t reported = 0;  // the count in the last count line
  int checked_minute = -1;     // minute of the day of the last look at the file
};

DayFile g_file;
std::uint64_t g_cap = kAgentLogDayCap;
std::uint64_t g_reserve = kAgentLogDropReserve;
platform::LocalTime (*g_clock)() = platform::Now;

int MinuteOfDay(const platform::LocalTime& t) { return t.hour * 60 + t.minute; }

std::uint64_t SizeOf(const std::string& path) {
  std::uint64_t size = 0;
  platform::FileSize(path, &size);
  return size;
}

// One line into the file, retried while another writer holds it. True when
// it went in. `missing_folder` is kFail for lines that belong to a file
// already written to: a folder gone with its data root is not made again.
bool Append(const std::string& path, const std::string& line,
            platform::MissingFolder missing_folder) {
  for (int attempt = 0; attempt < kExclusiveTries; ++attempt) {
    if (attempt > 0) platform::SleepMs(kRetryPauseMs);
    // The folder is made when the open finds it missing (the first line of
    // a new data root, or after someone removed it), not looked for before
    // every line.
    const platform::AppendResult result =
        platform::AppendToFileExclusive(path, line.data(), line.size(), missing_folder);
    // Only another writer's turn passes; a full disk or a missing
    // permission costs the line at once, not a pause per line.
    if (result == platform::AppendResult::kAppended) return true;
    if (result != platform::AppendResult::kHeldByAnother) return false;
  }
  return false;
}

// The writer's own line, within the reserve beyond the cap.
void AppendOwnLine(const platform::LocalTime& now, const std::string& text,
                   platform::MissingFolder missing_folder) {
  const std::string line = FormatAgentLogLine(now, 0, kAgentLogLabel, text.c_str());
  if (g_file.bytes + line.size() > g_cap + g_reserve) return;
  if (Append(g_file.path, line, missing_folder)) g_file.bytes += line.size();
}

void ReportDropped(const platform::LocalTime& now) {
  if (g_file.path.empty() || g_file.dropped == g_file.reported) return;
  AppendOwnLine(now, kAgentLogDroppedPrefix + std::to_string(g_file.dropped),
                platform::MissingFolder::kFail);
  g_file.reported = g_file.dropped;
}

// A line for another file than the last one: a new day, or another data
// root. The old file gets its count; a new day purges old files, as each
// start does.
void SwitchFile(const platform::LocalTime& now, const std::string& path) {
  const bool had_file = !g_file.path.empty();
  ReportDropped(now);
  const int year = AgentLogYear(now);
  // Another data root (tests switch them) is no new day for the old one's
  // files.
  const auto folder = [](const std::string& file) {
    return file.substr(0, file.find_last_of("/\\"));
  };
  const bool new_day = had_file && folder(g_file.path) == folder(path) &&
                       (g_file.year != year || g_file.month != now.month || g_file.day != now.day);
  if (new_day) PurgeAgentLogsAt(now);
  g_file = DayFile{};
  g_file.path = path;
  g_file.year = year;
  g_file.month = now.month;
  g_file.day = now.day;
  g_file.bytes = SizeOf(path);
}

// Once a minute while lines are dropped: the count so far, or, when the
// file has been removed or cut short meanwhile, the count and back to
// writing.
void CheckWhileDropping(const platform::LocalTime& now) {
  const int minute = MinuteOfDay(now);
  if (minute == g_file.checked_minute) return;
  g_file.checked_minute = minute;
  const std::uint64_t counted = g_file.bytes;
  g_file.bytes = SizeOf(g_file.path);
  ReportDropped(now);
  // Only a file that shrank is written again; one that is merely short of
  // the cap by less than the lines being dropped stays as it is, so the
  // line saying that lines are dropped stands once.
  if (g_file.bytes < counted) {
    g_file.dropping = false;
    g_file.dropped = 0;
    g_file.reported = 0;
  }
}

// Whether a line of `size` bytes is to be dropped; the first one dropped
// writes the line saying so.
bool OverCap(const platform::LocalTime& now, std::uint64_t size) {
  if (g_file.dropping) CheckWhileDropping(now);
  if (g_file.dropping) return true;
  if (g_file.bytes + size <= g_cap) return false;
  // The count may be off: someone may have removed or cut the file.
  g_file.bytes = SizeOf(g_file.path);
  if (g_file.bytes + size <= g_cap) return false;
  g_file.dropping = true;
  g_file.checked_minute = MinuteOfDay(now);
  AppendOwnLine(now, kAgentLogCapReached, platform::MissingFolder::kCreate);
  return true;
}

}  // namespace

int WriteAgentLog(int number, const char* label, const char* text) {
  std::lock_guard<std::mutex> turn(g_writer_mutex);
  // Read once, inside the turn: it names the file and stamps the line, and
  // the lines of one process stand in the file in the order of their times.
  const platform::LocalTime now = g_clock();
  // Named anew for every line: the day may have changed, and so may the
  // data root.
  const std::string path = platform::DataPath(AgentLogPath(AgentLogYear(now), now.month, now.day));
  if (path != g_file.path) SwitchFile(now, path);
  const std::string line = FormatAgentLogLine(now, number, label, text);
  if (OverCap(now, line.size())) {
    ++g_file.dropped;
    return 1;
  }
  if (Append(path, line, platform::MissingFolder::kCreate)) g_file.bytes += line.size();
  return 1;
}

void FinishAgentLog() {
  std::lock_guard<std::mutex> turn(g_writer_mutex);
  ReportDropped(g_clock());
}

int PurgeAgentLogsAt(const platform::LocalTime& now) {
  EnsureLogDirectory();
  const int year = AgentLogYear(now);
  int purge_year = year;
  int last_month = now.month - 3;
  if (now.month <= 3) {
    purge_year = year - 1;
    last_month = now.month + 9;
  }
  // A month has at most 31 days and a year 12 months; the bounds keep the
  // loops short whatever the clock hands over.
  last_month = std::min(last_month, 12);
  const int today = std::min(now.day, 31);
  for (int month = 1; month <= last_month; ++month) {
    const int last_day = month < last_month ? 31 : today;
    for (int day = 1; day <= last_day; ++day) {
      platform::RemoveFile(platform::DataPath(LinkLogName(purge_year, month, day)));
      platform::RemoveFile(platform::DataPath(AgentLogPath(purge_year, month, day)));
    }
  }
  return 1;
}

int PurgeAgentLogs() { return PurgeAgentLogsAt(platform::Now()); }

void LogWineRoutes() {
  for (const std::string& route : platform::WineRoutes()) WriteAgentLog(0, "WINE", route.c_str());
}

namespace testing {

void SetAgentLogLimits(std::uint64_t cap, std::uint64_t reserve) {
  std::lock_guard<std::mutex> turn(g_writer_mutex);
  g_cap = cap != 0 ? cap : kAgentLogDayCap;
  g_reserve = cap != 0 ? reserve : kAgentLogDropReserve;
}

void SetAgentLogClock(platform::LocalTime (*clock)()) {
  std::lock_guard<std::mutex> turn(g_writer_mutex);
  g_clock = clock != nullptr ? clock : platform::Now;
}

}  // namespace testing

}  // namespace agent

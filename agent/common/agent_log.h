// The agent's daily log, "C:\ORVAlog\OVTelquin_YYYYMMDD.log": one line per
// call, fields joined without blanks, opened and closed for every line.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace agent {

// A day's file holds at most kAgentLogDayCap bytes of lines. Far above a
// busy shop day (a payment writes a few kilobytes: its request, the
// terminal's answer and the reply are dumped whole), it only stops a
// flood: a local client sending junk connections writes several megabytes
// a second, and with the purge keeping three months of files the folder
// stays below 4 GB whatever happens.
inline constexpr std::uint64_t kAgentLogDayCap = 32u * 1024 * 1024;
// Room beyond the cap for the writer's own lines once the cap is reached:
// the line saying that lines are dropped, and the count of dropped lines at
// most once a minute (1440 lines of under 100 bytes a day) and when the day
// ends or the agent stops.
inline constexpr std::uint64_t kAgentLogDropReserve = 256u * 1024;

// The writer's own lines, with the label kAgentLogLabel: the first says
// the cap is reached, the others give the count of lines dropped since.
inline constexpr const char* kAgentLogLabel = "WriteAgentLog";
inline constexpr const char* kAgentLogCapReached =
    "log cap reached: lines are dropped until the day ends";
inline constexpr const char* kAgentLogDroppedPrefix = "dropped lines: ";

// Writes one line; callable from any thread. Lines of this process's
// threads are never lost (they take turns); a line that another process
// holds the file for is retried briefly. Returns 1 in every case.
// `label` and `text` are 8-bit (code page 949) C strings, written as they
// are.
//
// Once the day's file holds kAgentLogDayCap bytes, the rest of the day's
// lines are dropped and counted instead (see kAgentLogLabel). The size is
// taken from the file when the writer first meets it (its first line, a new
// day, another data root) and counted from there; it is taken again before
// the first line is dropped and once a minute while lines are dropped, so
// a file removed or cut short meanwhile is written again. The first line of
// a new day also purges old files, as PurgeAgentLogs does at start-up.
int WriteAgentLog(int number, const char* label, const char* text);

// Writes the count of dropped lines not reported yet, if any; for the
// agent's end. Lines may still follow.
void FinishAgentLog();

// Under Wine, one line 0 / "WINE" / text per route the platform takes there
// instead of a call Wine breaks; nothing elsewhere. For start-up.
void LogWineRoutes();

// Deletes old daily files of both the agent and the link library (the same
// window as the link log's purge). Returns 1.
int PurgeAgentLogs();
int PurgeAgentLogsAt(const platform::LocalTime& now);

// Pieces of the above, exposed for tests.
std::string AgentLogPath(int year, int month, int day);  // system path
std::string FormatAgentLogLine(const platform::LocalTime& t, int number, const char* label,
                               const char* text);

namespace testing {
// Replaces the cap and the reserve (0 and 0 restore kAgentLogDayCap and
// kAgentLogDropReserve). Tests only.
void SetAgentLogLimits(std::uint64_t cap, std::uint64_t reserve);
// Replaces the writer's clock (nullptr restores platform::Now). Tests only.
void SetAgentLogClock(platform::LocalTime (*clock)());
}  // namespace testing

}  // namespace agent

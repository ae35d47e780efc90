// The Windows backend's text, profile, module, Wine, process and
// exclusive-append functions, run under Wine by run-smoke.sh in C:\smoke, beside
// Telquin.dll and OrvaPrintV105.dll.
//
//   platform_win32_test.exe                    the checks
//   platform_win32_test.exe --child <file>     (started by the checks) writes
//                                              its command line to <file>
//   platform_win32_test.exe --terminate        (started by the checks) ends
//                                              through TerminateCurrentProcess
//
// Prints one line per check and ends with "N passed, M failed"; the exit
// code is 1 when any check failed.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/wine.h"

#include "check.h"

namespace {

using wine_check::Check;

// Writes each byte as two upper-case hex digits and a space; digits holds "XX " plus its NUL, and
// the unsigned char cast keeps a byte such as 0xBD from being sign-extended into "FFFFFFBD".
std::string Hex(const std::string& bytes) {
  std::string out;
  char digits[4];
  for (const char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02X ", static_cast<unsigned char>(c));
    out += digits;
  }
  return out;
}

void CheckText() {
  // The sentence goes to UTF-16 and then to code page 949, and the round trip below must give back
  // the same UTF-8 bytes; the byte count shows each character really was converted and not
  // replaced.
  const std::string sentence = "결과데이터 파일을 열수 없습니다.";
  const std::string cp949 = platform::Utf16ToCp949(platform::Utf8ToUtf16(sentence));
  Check(cp949.size() == 32, "the Korean sentence is 32 bytes in code page 949 (" +
                                std::to_string(cp949.size()) + ")");
  Check(platform::Utf16ToUtf8(platform::Cp949ToUtf16(cp949)) == sentence,
        "code page 949 round trip");
  // The two-character word is compared with its exact code page 949 bytes, so a conversion to
  // another code page with the same length would still fail.
  Check(platform::Utf16ToCp949(u"\uC2B9\uC778") == "\xBD\xC2\xC0\xCE", "승인 is BD C2 C0 CE");
  // The middle character is one code page 949 has no encoding for; it must become a single '?' so
  // the letters around it stay in place, and Hex prints the actual bytes when it does not.
  const std::string lacking = platform::Utf16ToCp949(u"a\u0E01b");
  Check(lacking == "a?b", "a character code page 949 lacks becomes '?' (" + Hex(lacking) + ")");
  // The literal is split in two so that the 'b' is not read as a further hex digit of \xFF.
  Check(platform::Utf8ToUtf16("a\xFF" "b") == u"a\uFFFDb", "malformed UTF-8 becomes U+FFFD");
  // U+1F600 lies outside the 16-bit range, so it is a surrogate pair in UTF-16 and must become one
  // four-byte UTF-8 sequence, not two three-byte ones.
  Check(platform::Utf16ToUtf8(u"\U0001F600") == "\xF0\x9F\x98\x80", "a surrogate pair to UTF-8");
  Check(platform::Utf8ToUtf16("").empty() && platform::Utf16ToCp949(u"").empty(),
        "empty texts stay empty");
}

void CheckProfile() {
  const std::string folder = "C:\\smoke\\OVVarsel";
  const std::string path = folder + "\\OVVARSEL.ini";
  // Checked before MakeDirectory below, so the write cannot succeed by creating the folder itself.
  Check(!platform::WriteProfileValue("C:\\smoke\\missing\\x.ini", u"CAT", u"A", u"1") &&
            !platform::DirectoryExists("C:\\smoke\\missing"),
        "a write into a missing folder fails and creates nothing");
  // The later writes need the folder to exist; a missing folder is a failure, as the check above
  // shows.
  platform::MakeDirectory(folder);
  Check(platform::ReadProfileValue(path, u"HTTP", u"GET", u"N", 64) == u"N",
        "a missing file gives the default");
  Check(platform::WriteProfileValue(path, u"CAT", u"CatComPort", u"3"),
        "a write creates the file");
  // Section and key were written as "CAT" and "CatComPort", so reading "cat" and "CATCOMPORT" only
  // succeeds if names are matched regardless of case.
  Check(platform::ReadProfileValue(path, u"cat", u"CATCOMPORT", u"", 64) == u"3",
        "names match regardless of case");
  const std::u16string seventy(70, u'7');
  platform::WriteProfileValue(path, u"CAT", u"Long", seventy);
  // The size counts the closing NUL, so 64 leaves room for 63 characters: 70 sevens come back as
  // 63.
  Check(platform::ReadProfileValue(path, u"CAT", u"Long", u"", 64) == seventy.substr(0, 63),
        "a 70-character value read with size 64 gives 63");
  Check(platform::ReadProfileValue(path, u"CAT", u"Long", u"", 0).empty(), "size 0 gives nothing");
  // A line end followed by "[X]" would start a new section in the file, so such a value must be
  // refused rather than written.
  Check(!platform::WriteProfileValue(path, u"CAT", u"A", u"1\r\n[X]"),
        "a value with a line end is refused");
}

void CheckModule() {
  platform::SystemError error;
  // Only the bare name is given, so this load depends on the search finding the DLL in the
  // program's own directory.
  auto module = platform::Module::Load("Telquin.dll", &error);
  Check(module != nullptr, "Telquin.dll loads by name from the program's directory (" +
                               error.text + ")");
  if (module) {
    Check(module->Find("ReqToCat_WS") != nullptr, "ReqToCat_WS is found");
    Check(module->Find("NoSuchEntry") == nullptr, "a missing entry is nullptr");
  }
  platform::SystemError missing;
  const bool refused = platform::Module::Load("OvtNoSuchModule.dll", &missing) == nullptr;
  // The code must be ERROR_MOD_NOT_FOUND exactly, and it and the system's text are printed so a
  // different failure can be told apart.
  Check(refused && missing.code == ERROR_MOD_NOT_FOUND,
        "a missing library fails with the system's code (" + std::to_string(missing.code) + ": " +
            missing.text + ")");
  Check(platform::ModuleFileName("Telquin.dll") == "Telquin.dll", "file names stay as they are");
}

// Run by run-smoke.sh, so under Wine: the backend must know it, and a
// library (the print stand-in, copied beside this program) must stay
// loaded after its Module goes (on Windows it is
// released, so that a shop can replace the DLL while the agent runs).
void CheckWine() {
  const std::string version = platform::WineVersion();
  Check(platform::RunningUnderWine() && !version.empty() && version[0] >= '1' &&
            version[0] <= '9',
        "the backend knows it runs under Wine (\"" + version + "\")");
  const std::vector<std::string> routes = platform::WineRoutes();
  Check(!routes.empty() && routes[0].find("Wine " + version + ": ") == 0,
        "the Wine routes name the version (" + (routes.empty() ? "none" : routes[0]) + ")");

  // A library nothing else here loads.
  const char* const kLibrary = "OrvaPrintV105.dll";
  // If the library were already loaded, the still-loaded check below could not tell whether Module
  // keeps it or something else does.
  Check(GetModuleHandleA(kLibrary) == nullptr, "OrvaPrintV105.dll is not loaded at first");
  platform::SystemError error;
  // A second round shows that after the first Module is gone, loading again still binds the entry,
  // whether the library was kept or released.
  for (int round = 1; round <= 2; ++round) {
    auto module = platform::Module::Load(kLibrary, &error);
    Check(module != nullptr && module->Find("Orva_Print") != nullptr,
          "load " + std::to_string(round) + " of OrvaPrintV105.dll binds Orva_Print");
    // Destroying the Module is what releases the library on Windows and leaves it loaded under
    // Wine; the next line looks for it by name.
    module.reset();
    const bool still_loaded = GetModuleHandleA(kLibrary) != nullptr;
    Check(still_loaded == platform::RunningUnderWine(),
          std::string("after load ") + std::to_string(round) + " OrvaPrintV105.dll is " +
              (still_loaded ? "still loaded" : "released") +
              (platform::RunningUnderWine() ? " (kept under Wine)" : " (released on Windows)"));
  }
}

// Waits for the process and gives its exit code.
DWORD WaitForExit(long pid) {
  // SYNCHRONIZE is needed for the wait and PROCESS_QUERY_INFORMATION for GetExitCodeProcess; when
  // the process cannot be opened, 0xFFFFFFFF comes back, which neither check treats as success.
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE,
                               static_cast<DWORD>(pid));
  if (process == nullptr) return 0xFFFFFFFF;
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

void CheckProcess() {
  Check(platform::ApplicationName() == "platform_win32_test",
        "the application name is the executable's name (" + platform::ApplicationName() + ")");
  const std::string self = platform::OwnExecutablePath();
  const std::string out = "C:\\smoke\\child command line.txt";
  long pid = 0;
  platform::SystemError error;
  // Both paths are quoted because the output file name holds spaces; the child must write back
  // this whole line, quotes included.
  const std::string line = "\"" + self + "\" --child \"" + out + "\"";
  const bool child_started = platform::StartProcess(line, &error, &pid);
  Check(child_started && pid != 0,
        "StartProcess starts a program (" + error.text + ")");
  if (pid != 0) {
    Check(WaitForExit(pid) == 0, "the started program ended well");
    FILE* file = std::fopen(out.c_str(), "rb");
    // Zeroed, and at most 1023 bytes are read, so the text always ends in a NUL even when the file
    // is missing or longer.
    char text[1024] = {};
    if (file != nullptr) {
      std::fread(text, 1, sizeof text - 1, file);
      std::fclose(file);
    }
    Check(std::string(text) == line,
          "it saw its command line as given (" + std::string(text) + ")");
  }
  platform::SystemError failed;
  // No pid is asked for; the failure must carry ERROR_FILE_NOT_FOUND, not just a false result.
  const bool started = platform::StartProcess("\"C:\\smoke\\no such program.exe\" x", &failed);
  Check(!started && failed.code == ERROR_FILE_NOT_FOUND,
        "a missing program fails with the system's code (" + std::to_string(failed.code) + ")");

  // Reset so that a failed start leaves pid 0, the exit code stays 0, and the check below fails
  // instead of waiting.
  pid = 0;
  platform::StartProcess("\"" + self + "\" --terminate", &error, &pid);
  const DWORD code = pid != 0 ? WaitForExit(pid) : 0;
  // Both the value the backend reports and the child's real exit code must be 259, STILL_ACTIVE.
  Check(platform::TerminationStatus() == 259 && code == 259,
        "TerminateCurrentProcess ends with STILL_ACTIVE (" + std::to_string(code) + ")");
}

void CheckLock() {
  using Opened = platform::ProcessLock::Opened;
  Opened opened = Opened::kDenied;
  // Open with true creates and takes the named lock; the second open with false only opens it and
  // must report that it existed.
  auto held = platform::ProcessLock::Open("OVT_TEST_MUTEX", true, &opened, nullptr);
  Check(held && opened == Opened::kCreated, "a new lock is created and taken");
  auto other = platform::ProcessLock::Open("OVT_TEST_MUTEX", false, &opened, nullptr);
  Check(other && opened == Opened::kExisted, "opened again it existed");
  if (held) held->WaitUntilFree();  // the owner passes at once
  // Once both objects are gone no handle keeps the named lock, so the open below must create it
  // again rather than find it.
  held.reset();
  if (other) other->WaitUntilFree();  // free now
  other.reset();
  auto again = platform::ProcessLock::Open("OVT_TEST_MUTEX", true, &opened, nullptr);
  Check(again && opened == Opened::kCreated, "released, it is created anew");
}

void CheckExclusiveAppend() {
  const std::string path = "C:\\smoke\\exclusive.log";
  // Share mode 0 lets no other handle open the file while this one is held; OPEN_ALWAYS creates
  // the file when it is missing.
  HANDLE holder = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  using platform::AppendResult;
  // The six bytes given to this append must not reach the file, as the read-back check at the end
  // shows.
  Check(platform::AppendToFileExclusive(path, "lost\r\n", 6) == AppendResult::kHeldByAnother,
        "an exclusive append gives up while another handle holds the file");
  CloseHandle(holder);
  Check(platform::AppendToFileExclusive(path, "one\r\n", 5) == AppendResult::kAppended &&
            platform::AppendToFileExclusive(path, "two\r\n", 5) == AppendResult::kAppended,
        "and succeeds once it is closed");
  // A missing folder must be kFailed, not kHeldByAnother, so a caller does not wait for a writer
  // that does not exist.
  Check(platform::AppendToFileExclusive("C:\\smoke\\absent\\x.log", "x", 1) ==
            AppendResult::kFailed,
        "a missing folder is a failure, not another writer's turn");
  FILE* file = std::fopen(path.c_str(), "rb");
  char text[64] = {};
  if (file != nullptr) {
    std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
  }
  // Only the two appends made after the holder closed may be there, in order, with nothing from
  // the refused one.
  Check(std::string(text) == "one\r\ntwo\r\n", "the file holds the two appends");
}

}  // namespace

int main(int argc, char** argv) {
  // The child mode the process check starts: it writes the command line it received, and the exit
  // code tells whether the file was written.
  if (argc == 3 && std::string(argv[1]) == "--child") {
    FILE* file = std::fopen(argv[2], "wb");
    if (file == nullptr) return 2;
    const std::string line = platform::OwnCommandLine();
    std::fwrite(line.data(), 1, line.size(), file);
    return std::fclose(file) == 0 ? 0 : 2;
  }
  if (argc == 2 && std::string(argv[1]) == "--terminate") {
    // The return below is reached only if this call returns; the process check would then see 1
    // instead of 259.
    platform::TerminateCurrentProcess();
    return 1;
  }
  // Each Check prints its line as it runs; Summary prints the totals and gives 1 when any check
  // failed.
  CheckText();
  CheckProfile();
  CheckModule();
  CheckWine();
  CheckProcess();
  CheckLock();
  CheckExclusiveAppend();
  return wine_check::Summary();
}

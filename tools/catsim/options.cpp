/*
 * Turns catsim's argv into an Options value, rejecting bad input with a message in `error`.
 * ParseOptions walks argv once: bare flags are set directly, and each option that takes a value
 * consumes the next argument and checks it, using ParseNumber for numbers and ParseHex for
 * --answer-hex. Checks that need the whole line (required options, the scenario name, --exchanges
 * against that scenario) run only after the loop, so options may come in any order. A default raw
 * answer is filled in last.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "scenario.h"

namespace catsim {

namespace {

// Parses the whole of `text` as a base-10 integer within [min, max] and writes `out` only on
// success; strtoll's leading whitespace and sign are still accepted, so " +5" passes.
bool ParseNumber(const char* text, long long min, long long max, long long* out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // errno catches values beyond long long, and the `end` check rejects trailing text, so "12ms"
  // fails.
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

// Gives 0 to 15 for a hex digit of either case, or -1 for anything else.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const char* UsageText() {
  return "usage: catsim --root DIR --com N [--scenario NAME] [--answer TEXT]\n"
         "              [--answer-hex HEX] [--raw-answer TEXT] [--delay MS]\n"
         "              [--answer-delay MS] [--no-supersede] [--record FILE]\n"
         "              [--hold] [--exchanges K] [--baud RATE]\n";
}

// `high` holds the first digit of a pair until its second arrives, so "4 1" fails but "41 42"
// gives 0x41 0x42. Empty text gives no bytes and succeeds.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ':') {
      if (high >= 0) return false;  // a separator inside a byte
      continue;
    }
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      bytes->push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  // An odd digit count such as "414" leaves a half byte pending and fails.
  return high < 0;
}

ParseResult ParseOptions(int argc, char** argv, Options* options,
                         std::string* error) {
  bool have_root = false;
  bool have_com = false;
  bool have_raw_answer = false;
  // A repeated option overwrites the earlier value, except --answer and --answer-hex, which refuse
  // a second one.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Help is returned at once, so later arguments and the required-option checks are skipped.
    if (arg == "--help" || arg == "-h") return ParseResult::kHelp;
    if (arg == "--hold") {
      options->hold = true;
      continue;
    }
    if (arg == "--no-supersede") {
      options->no_supersede = true;
      continue;
    }
    const bool takes_value =
        arg == "--root" || arg == "--com" || arg == "--scenario" ||
        arg == "--answer" || arg == "--answer-hex" || arg == "--raw-answer" ||
        arg == "--delay" || arg == "--answer-delay" || arg == "--record" || arg == "--exchanges" ||
        arg == "--baud";
    if (!takes_value) {
      *error = "unknown argument: " + std::string(arg);
      return ParseResult::kError;
    }
    if (i + 1 >= argc) {
      *error = std::string(arg) + " needs a value";
      return ParseResult::kError;
    }
    // The next argument is taken as the value even if it looks like an option, so "--root --com"
    // makes "--com" the directory.
    const char* value = argv[++i];
    long long number = 0;
    if (arg == "--root") {
      options->root = value;
      // An empty --root value counts as not given.
      have_root = !options->root.empty();
    } else if (arg == "--com") {
      if (!ParseNumber(value, 1, INT_MAX, &number)) {
        *error = "--com wants a positive port number";
        return ParseResult::kError;
      }
      options->com = static_cast<int>(number);
      have_com = true;
    } else if (arg == "--scenario") {
      options->scenario = value;
    } else if (arg == "--answer" || arg == "--answer-hex") {
      // Either option sets `answer`, even to no bytes (--answer ""), so any second one is refused.
      if (options->answer) {
        *error = "give at most one of --answer and --answer-hex";
        return ParseResult::kError;
      }
      std::vector<uint8_t> bytes;
      if (arg == "--answer") {
        const std::string_view text = value;
        bytes.assign(text.begin(), text.end());
      } else if (!ParseHex(value, &bytes)) {
        *error = "--answer-hex wants pairs of hex digits";
        return ParseResult::kError;
      }
      options->answer = std::move(bytes);
    } else if (arg == "--raw-answer") {
      const std::string_view text = value;
      options->raw_answer.assign(text.begin(), text.end());
      have_raw_answer = true;
    } else if (arg == "--delay") {
      if (!ParseNumber(value, 0, INT_MAX, &number)) {
        *error = "--delay wants a number of milliseconds (0 or more)";
        return ParseResult::kError;
      }
      options->delay_ms = static_cast<int>(number);
    } else if (arg == "--answer-delay") {
      if (!ParseNumber(value, 0, INT_MAX, &number)) {
        *error = "--answer-delay wants a number of milliseconds (0 or more)";
        return ParseResult::kError;
      }
      options->answer_delay_ms = static_cast<int>(number);
    } else if (arg == "--record") {
      options->record = value;
    } else if (arg == "--exchanges") {
      if (!ParseNumber(value, 1, LLONG_MAX, &number)) {
        *error = "--exchanges wants a positive count";
        return ParseResult::kError;
      }
      options->exchanges = number;
    } else if (arg == "--baud") {
      if (!ParseNumber(value, 1, INT_MAX, &number)) {
        *error = "--baud wants a positive line speed in bits per second";
        return ParseResult::kError;
      }
      options->baud = static_cast<int>(number);
    }
  }
  // The required options are checked only here, after all arguments are read.
  if (!have_root || !have_com) {
    *error = "--root and --com are required";
    return ParseResult::kError;
  }
  // Without --scenario this looks up the default "answer" name.
  const Scenario* scenario = FindScenario(options->scenario);
  if (scenario == nullptr) {
    *error = "unknown scenario: " + options->scenario + " (known:";
    for (const Scenario& s : Scenarios()) *error += " " + std::string(s.name);
    *error += ")";
    return ParseResult::kError;
  }
  // --exchanges counts request frames; a line without requests would never
  // reach the count, and catsim would never end on its own.
  if (options->exchanges != 0 && !scenario->takes_requests) {
    *error = "--exchanges needs a scenario that takes requests, not " + options->scenario;
    return ParseResult::kError;
  }
  // Only an absent --raw-answer gets the default; --raw-answer "" keeps an empty answer.
  if (!have_raw_answer) options->raw_answer = DefaultRawAnswer();
  return ParseResult::kOk;
}

}  // namespace catsim

// The initial entries of a dialog's lists, as the resource script keeps
// them beside the dialog template: a user resource of type 240 with the
// dialog's number. Records, one per entry, until a control id of 0:
//
//   WORD  control id
//   WORD  message (CB_ADDSTRING, 0x0143)
//   DWORD length of the text, its terminating NUL included
//   BYTE  text[length]           (ANSI; no padding after it)
//
// A pure function over the resource's bytes, so that it can be checked
// anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agent::ui {

inline constexpr int kDialogInitResourceType = 240;
inline constexpr std::uint16_t kDialogInitAddString = 0x0143;  // CB_ADDSTRING

struct DialogInitEntry {
  int control;
  std::uint16_t message;
  std::string text;  // without the NUL
};

// The entries, or nothing when the bytes are not such a list: a record
// running past the end, a text without its NUL, or no closing 0.
std::optional<std::vector<DialogInitEntry>> ParseDialogInit(const unsigned char* bytes,
                                                            std::size_t size);

}  // namespace agent::ui

/*
 * Reads a packed list of control initialisations: each entry is a little-endian control id, a
 * message, and a length followed by that many bytes ending in a zero byte. A zero id ends the
 * list, and any truncated or malformed entry rejects the whole list.
 */
#include "ui/win32/dialog_init.h"

namespace agent::ui {
namespace {

// Assembles `count` bytes least significant first, so bytes 34 12 with count 2 give 0x1234.
std::uint32_t Little(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

std::optional<std::vector<DialogInitEntry>> ParseDialogInit(const unsigned char* bytes,
                                                            std::size_t size) {
  std::vector<DialogInitEntry> entries;
  std::size_t at = 0;
  for (;;) {
    // Each check compares against the room left, so `at` never passes `size` and the subtraction
    // cannot wrap.
    if (size - at < 2) return std::nullopt;
    const std::uint32_t control = Little(bytes + at, 2);
    at += 2;
    if (control == 0) return entries;
    if (size - at < 6) return std::nullopt;
    const auto message = static_cast<std::uint16_t>(Little(bytes + at, 2));
    const std::uint32_t length = Little(bytes + at + 2, 4);
    at += 6;
    // The length comes from the file: checked before it is used.
    if (length == 0 || length > size - at || bytes[at + length - 1] != '\0') return std::nullopt;
    // The stored text drops the terminating zero byte.
    entries.push_back({static_cast<int>(control), message,
                       std::string(reinterpret_cast<const char*>(bytes + at), length - 1)});
    at += length;
  }
}

}  // namespace agent::ui

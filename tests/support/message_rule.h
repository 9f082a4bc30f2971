#pragma once
// The rule that every workbook message keeps, as tests check it: "Cannot read workbook" or
// "Cannot write workbook", the path between quotes, ": " and the reason, all on one line of
// valid UTF-8 without control characters, and no more than 400 bytes besides the paths it names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

inline constexpr std::size_t MessageBytesBesidesPaths = 400;

// The code point that starts at text[at] and its length in bytes, or a length of 0 where the
// bytes there are no valid UTF-8.
struct CodePoint {
  std::uint32_t value = 0;
  std::size_t length = 0;
};

inline CodePoint DecodeUtf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  std::uint32_t value = 0, least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    value = value << 6 | (byte(i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

// Characters that end a line or act on the display rather than show: C0 and C1 controls, DEL,
// and the Unicode line and paragraph separators.
constexpr bool BreaksTheLine(std::uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// What breaks the rule in message, "" when nothing does. shownPath is the file's path as the
// message must show it; otherPaths are paths that it may name whole besides (a temporary folder).
inline std::string MessageRuleBreach(std::string_view message, std::string_view shownPath,
                                     const std::vector<std::string>& otherPaths = {}) {
  std::string head;
  for (const char* action : {"Cannot read workbook \"", "Cannot write workbook \""}) {
    if (message.starts_with(action)) head = std::string(action) + std::string(shownPath) + "\": ";
  }
  if (head.empty() || !message.starts_with(head)) return "it does not begin with the path";
  for (std::size_t at = 0; at < message.size();) {
    const CodePoint c = DecodeUtf8(message, at);
    if (c.length == 0) return "invalid UTF-8 at byte " + std::to_string(at);
    if (BreaksTheLine(c.value))
      return "control character " + std::to_string(c.value) + " at byte " + std::to_string(at);
    at += c.length;
  }
  std::size_t bytes = message.size() - shownPath.size();
  for (const std::string& path : otherPaths) {
    if (message.find(path, head.size()) != std::string_view::npos) bytes -= path.size();
  }
  if (bytes > MessageBytesBesidesPaths) return std::to_string(bytes) + " bytes besides the path";
  return "";
}

}  // namespace testing_support

#include "xlsx/error.h"

namespace xlsx {

std::string Excerpt(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool continuation = (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    if (continuation) continue;
    if (characters == ExcerptCharacters) return std::string(text.substr(0, at)) + "\u2026";
    ++characters;
  }
  return std::string(text);
}

}  // namespace xlsx

#include "xlsx/error.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>

namespace xlsx {
namespace {

constexpr std::string_view CutMark = "\u2026";
constexpr std::size_t Unlimited = std::numeric_limits<std::size_t>::max();

// One character of a text as a message shows it: itself, an escape, or U+FFFD for a byte that
// begins no UTF-8 character.
struct Shown {
  std::size_t sourceBytes = 1;
  std::size_t characters = 1;
  std::string_view plain;  // the character itself, or U+FFFD
  char escape[6] = {};
  std::size_t escapeSize = 0;

  std::string_view Text() const {
    return escapeSize == 0 ? plain : std::string_view(escape, escapeSize);
  }
};

// The code point of the valid UTF-8 character of `length` bytes at text[at], or none.
std::optional<std::uint32_t> CodePointAt(std::string_view text, std::size_t at,
                                         std::size_t length) {
  static constexpr std::uint32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (at + length > text.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[at]);
  std::uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (next & 0x3F);
  }
  if (value < Least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return value;
}

Shown ShowAt(std::string_view text, std::size_t at) {
  Shown shown;
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80   ? 1
                             : lead < 0xC0 ? 0
                             : lead < 0xE0 ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF8 ? 4
                                           : 0;
  const std::optional<std::uint32_t> c = length == 0 ? std::nullopt : CodePointAt(text, at, length);
  if (!c) {
    shown.plain = "\uFFFD";
    return shown;
  }
  shown.sourceBytes = length;
  // What would end the line or act on the display instead of showing: C0 and C1 controls, DEL,
  // and the line and paragraph separators that a text layout breaks lines at.
  const bool control = *c < 0x20 || (*c >= 0x7F && *c <= 0x9F) || *c == 0x2028 || *c == 0x2029;
  if (!control) {
    shown.plain = text.substr(at, length);
    return shown;
  }
  static constexpr char Hex[] = "0123456789abcdef";
  std::size_t& size = shown.escapeSize;
  shown.escape[size++] = '\\';
  if (*c == '\n' || *c == '\r' || *c == '\t') {
    shown.escape[size++] = *c == '\n' ? 'n' : *c == '\r' ? 'r' : 't';
  } else if (*c < 0x80) {
    shown.escape[size++] = 'x';
    shown.escape[size++] = Hex[*c >> 4];
    shown.escape[size++] = Hex[*c & 0xF];
  } else {
    shown.escape[size++] = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) shown.escape[size++] = Hex[(*c >> shift) & 0xF];
  }
  shown.characters = size;
  return shown;
}

// A text as a message shows it, and whether it was cut short.
struct Showing {
  std::string text;
  bool cut = false;
};

// Cuts where the next character would pass either limit; `more` says that the text goes on
// beyond what is given, so that it is cut in any case.
Showing Show(std::string_view text, bool more, std::size_t maxCharacters, std::size_t maxBytes) {
  Showing showing;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Shown shown = ShowAt(text, at);
    if (characters + shown.characters > maxCharacters ||
        showing.text.size() + shown.Text().size() > maxBytes) {
      showing.cut = true;
      return showing;
    }
    showing.text += shown.Text();
    characters += shown.characters;
    at += shown.sourceBytes;
  }
  showing.cut = more;
  return showing;
}

// The start of a text that holds its first `characters` characters as Show counts them: each
// shows as one character at least.
std::size_t PrefixBytes(std::string_view text, std::size_t characters) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < characters && at < text.size(); ++i)
    at += ShowAt(text, at).sourceBytes;
  return at;
}

// Shares room among quotations that need `needs` bytes: each one that needs less than an equal
// part keeps what it needs, and the others share the rest equally.
std::vector<std::size_t> Share(const std::vector<std::size_t>& needs, std::size_t room) {
  std::vector<std::size_t> order(needs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return needs[a] < needs[b]; });
  std::vector<std::size_t> shares(needs.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t share = std::min(needs[order[k]], room / (order.size() - k));
    shares[order[k]] = share;
    room -= share;
  }
  return shares;
}

std::string Compose(Error::Action action, std::string_view path, const Reason& reason) {
  std::string message =
      action == Error::Action::Read ? "Cannot read workbook \"" : "Cannot write workbook \"";
  const std::size_t head = message.size() + std::string_view("\": ").size();
  message += Show(path, false, Unlimited, Unlimited).text;
  message += "\": ";
  reason.AppendShown(message, MessageBytes - head);
  return message;
}

}  // namespace

Reason Quoted(std::string_view text) {
  const std::size_t kept = PrefixBytes(text, ExcerptCharacters);
  Reason reason;
  reason.Add(Reason::Kind::Quoted, std::string(text.substr(0, kept)), kept < text.size());
  return reason;
}

Reason Excerpt(std::string_view text) {
  Reason reason = Quoted(text);
  reason.pieces_.back().kind = Reason::Kind::Excerpt;
  return reason;
}

Reason QuotedPath(std::string_view path) {
  Reason reason;
  reason.Add(Reason::Kind::Path, std::string(path), false);
  return reason;
}

Reason& Reason::operator+=(const Reason& more) {
  pieces_.insert(pieces_.end(), more.pieces_.begin(), more.pieces_.end());
  return *this;
}

void Reason::AppendShown(std::string& message, std::size_t budgetBytes) const {
  // What the words and quotation marks take, and what each quotation would show at most.
  std::size_t fixed = 0;
  std::vector<Showing> quotations;
  for (const Piece& piece : pieces_) {
    if (piece.kind == Kind::Words) fixed += piece.text.size();
    if (piece.kind == Kind::Quoted || piece.kind == Kind::Path) fixed += 2;
    if (piece.kind == Kind::Quoted || piece.kind == Kind::Excerpt)
      quotations.push_back(Show(piece.text, piece.more, ExcerptCharacters, ExcerptBytes));
  }
  std::size_t needed = fixed;
  for (const Showing& quotation : quotations)
    needed += quotation.text.size() + (quotation.cut ? CutMark.size() : 0);
  if (needed > budgetBytes) {
    // Room for every quotation's cut mark is kept aside, as each may now be cut.
    const std::size_t marks = quotations.size() * CutMark.size();
    const std::size_t room = budgetBytes > fixed + marks ? budgetBytes - fixed - marks : 0;
    std::vector<std::size_t> needs;
    for (const Showing& quotation : quotations) needs.push_back(quotation.text.size());
    const std::vector<std::size_t> shares = Share(needs, room);
    std::size_t i = 0;
    for (const Piece& piece : pieces_) {
      if (piece.kind != Kind::Quoted && piece.kind != Kind::Excerpt) continue;
      const std::size_t share = shares[i];
      if (share < quotations[i].text.size())
        quotations[i] = Show(piece.text, piece.more, ExcerptCharacters, share);
      ++i;
    }
  }
  std::size_t i = 0;
  for (const Piece& piece : pieces_) {
    switch (piece.kind) {
      case Kind::Words:
        message += piece.text;
        break;
      case Kind::Path:
        message += '"' + Show(piece.text, false, Unlimited, Unlimited).text + '"';
        break;
      case Kind::Quoted:
      case Kind::Excerpt: {
        const Showing& quotation = quotations[i++];
        const bool quoted = piece.kind == Kind::Quoted;
        if (quoted) message += '"';
        message += quotation.text;
        if (quotation.cut) message += CutMark;
        if (quoted) message += '"';
        break;
      }
    }
  }
}

Error::Error(Action action, std::string_view path, const Reason& reason)
    : std::runtime_error(Compose(action, path, reason)),
      reason_(std::make_shared<const Reason>(reason)) {}

void FailToRead(std::string_view path, const Reason& reason) {
  throw Error(Error::Action::Read, path, reason);
}

void FailToWrite(std::string_view path, const Reason& reason) {
  throw Error(Error::Action::Write, path, reason);
}

}  // namespace xlsx

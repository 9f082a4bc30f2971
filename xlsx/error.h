#pragma once
// The one exception of the workbook layer and the words of its messages. No Qt.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace xlsx {

// Every message of the layer is one line that a message box shows as it is, however hostile the
// file: "Cannot read workbook "<path>": <reason>" or "Cannot write workbook ...".
// - What it quotes from a file or a library (a cell's value, a part's name, the XML parser's
//   words, libzip's texts, the system's reasons) is shown by Quoted or Excerpt only: control
//   characters as escapes ("\n", "\r", "\t", "\x1b", "\u0085", "\u2028"), bytes that are no
//   UTF-8 as U+FFFD, and cut after ExcerptCharacters characters or ExcerptBytes bytes, whichever
//   comes first, at a character's end (an escape is never split), the cut marked by "…".
// - Apart from the paths it names whole, a message takes at most MessageBytes bytes. Its own
//   words are short; where what it quotes would pass the budget nonetheless (two quotations of
//   many-byte characters, say), the quotations share what the words leave: each short one keeps
//   what it needs, the longer ones get equal parts of the rest, each cut as above.
// - Paths are the user's own and are shown whole, with the same escapes.
inline constexpr std::size_t ExcerptCharacters = 100;
inline constexpr std::size_t ExcerptBytes = 200;
inline constexpr std::size_t MessageBytes = 400;

// The reason of a failure as it is put together: this program's own words, and what it quotes
// kept apart from them until the message is made. Own words convert implicitly, so a reason
// reads as its message does: "the part " + Quoted(name) + " is empty".
class Reason {
 public:
  Reason() = default;
  Reason(std::string words) { Add(Kind::Words, std::move(words), false); }
  Reason(const char* words) : Reason(std::string(words)) {}

  Reason& operator+=(const Reason& more);
  friend Reason operator+(Reason reason, const Reason& more) { return reason += more; }

  // Appends the reason as a message shows it, in at most budgetBytes bytes besides its paths.
  void AppendShown(std::string& message, std::size_t budgetBytes) const;

 private:
  friend Reason Quoted(std::string_view text);
  friend Reason Excerpt(std::string_view text);
  friend Reason QuotedPath(std::string_view path);

  enum class Kind { Words, Quoted, Excerpt, Path };
  struct Piece {
    Kind kind;
    // Words and paths whole; of a quotation only the characters that it can show.
    std::string text;
    bool more;  // the quotation's text goes on after `text`
  };
  void Add(Kind kind, std::string text, bool more) {
    pieces_.push_back({kind, std::move(text), more});
  }

  std::vector<Piece> pieces_;
};

// A text from a file or a library, between double quotes.
Reason Quoted(std::string_view text);
// The same without quotes: words of a library or of the system, which quote the file in turn.
Reason Excerpt(std::string_view text);
// The user's own path between double quotes, whole.
Reason QuotedPath(std::string_view path);

// Every failure of reading or writing a workbook. The message says what went wrong and with
// which file.
class Error : public std::runtime_error {
 public:
  enum class Action { Read, Write };
  Error(Action action, std::string_view path, const Reason& reason);

  // What went wrong, without the file: for a message about another one that this one explains.
  const Reason& reason() const { return *reason_; }

 private:
  std::shared_ptr<const Reason> reason_;  // shared, so that copying the error cannot throw
};

// The failure to read or to write the workbook at path, for the reason given.
[[noreturn]] void FailToRead(std::string_view path, const Reason& reason);
[[noreturn]] void FailToWrite(std::string_view path, const Reason& reason);

}  // namespace xlsx

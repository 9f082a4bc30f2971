/*
 * Lists every library code in one fixed order: "000ND00" first, then each family of
 * curve::Families for prefixes 1 to its highest, then the groups "V", "W" and "P". Each number is
 * paired with the 50 even suffixes 00 to 98.
 */
#include "model/enumeration.h"

#include "model/curve.h"

namespace model {
namespace {

// The code printed as "%03d%c%c%02d": every number here has at most three digits and
// every suffix at most two.
void AppendCode(std::vector<std::string>& codes, int number, std::string_view family, int suffix) {
  // For example, number 5, family "EA" and suffix 12 give "005EA12". The array has no terminator,
  // so the string is built from exactly its seven bytes.
  const char code[7] = {char('0' + number / 100),
                        char('0' + number / 10 % 10),
                        char('0' + number % 10),
                        family[0],
                        family[1],
                        char('0' + suffix / 10),
                        char('0' + suffix % 10)};
  codes.emplace_back(code, sizeof code);
}

void AppendGroup(std::vector<std::string>& codes, char group, const char* letters, int first,
                 int last, int step) {
  for (const char* letter = letters; *letter != 0; ++letter) {
    const char family[2] = {group, *letter};
    for (int n = first; n <= last; n += step) {
      for (int s = 0; s <= 98; s += 2) AppendCode(codes, n, {family, 2}, s);
    }
  }
}

}  // namespace

std::vector<std::string> EnumerateCodes() {
  std::vector<std::string> codes;
  // The count works out as 1 + 825 × 50 + 2 × 9 × 200 × 50 + 26 × 89 × 50 = 336951 codes, so this
  // reserve is exact.
  codes.reserve(LibraryCodeCount);
  codes.emplace_back("000ND00");
  for (const curve::Family& f : curve::Families) {
    for (int i = 1; i <= f.highest; ++i) {
      for (int s = 0; s <= 98; s += 2) AppendCode(codes, i, f.name, s);
    }
  }
  AppendGroup(codes, 'V', "ABCDEFGHI", 0, 999, 5);
  AppendGroup(codes, 'W', "ABCDEFGHI", 0, 999, 5);
  AppendGroup(codes, 'P', "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 10, 890, 10);
  return codes;
}

}  // namespace model

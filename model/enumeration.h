#pragma once
// The codes of the pattern library, in library order.

#include <string>
#include <vector>

namespace model {

inline constexpr std::size_t LibraryCodeCount = 336951;

std::vector<std::string> EnumerateCodes();

}  // namespace model

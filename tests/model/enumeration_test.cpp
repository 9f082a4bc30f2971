/*
 * Checks the full code list that model::EnumerateCodes builds: its size, that every code is
 * distinct and seven characters long, the code found at chosen indices, codes that must be
 * missing, and that a second call returns an equal list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "model/model.h"

namespace {

TEST(EnumerateCodes, AllDistinctSevenCharacterCodesInLibraryOrder) {
  const std::vector<std::string> codes = model::EnumerateCodes();
  ASSERT_EQ(codes.size(), 336951u);
  std::unordered_set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), codes.size());
  for (const std::string& code : codes) ASSERT_EQ(code.size(), 7u) << code;

  // The indices show each width taking 50 suffixes: "045EA20" sits at 1 + 44*50 + 10 = 2211, since
  // suffix 20 is the eleventh of 00, 02, ..., 98.
  const std::pair<std::size_t, const char*> landmarks[] = {
      {0, "000ND00"},      {1, "001EA00"},      {3250, "065EA98"},   {3251, "001EB00"},
      {7201, "001EC00"},   {12001, "001DE00"},  {15251, "001LA00"},  {21251, "001CA00"},
      {26251, "001CB00"},  {31251, "001CC00"},  {36251, "001KA00"},  {41250, "100KA98"},
      {41251, "000VA00"},  {131250, "995VI98"}, {131251, "000WA00"}, {221250, "995WI98"},
      {221251, "010PA00"}, {336950, "890PZ98"}, {2211, "045EA20"},   {3562, "007EB22"},
  };
  for (const auto& [index, code] : landmarks) EXPECT_EQ(codes[index], code) << index;

  for (const char* absent : {"000EA00", "066EA00", "001EA01", "120LA05", "003VA00", "000VJ00",
                             "000PA00", "015PA00", "900PA00", "000ND02", "100TA00", "001ea00"}) {
    EXPECT_EQ(std::find(codes.begin(), codes.end(), absent), codes.end()) << absent;
  }
  EXPECT_EQ(model::EnumerateCodes(), codes);
}

}  // namespace

#pragma once
// The large legitimate workbook of the benchmarks: a million rows written by openpyxl.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench_support {

// Writes into folder, once per process, a million rows of an angle and three measured values
// as openpyxl writes them (about 37 MB; Python takes some 40 s), and returns the workbook's
// path; "" when no Python with openpyxl is there.
inline std::string OpenpyxlMillionRows(const std::filesystem::path& folder) {
  static const std::string path = [&] {
    const std::string file = (folder / "openpyxl-million.xlsx").string();
    const std::string script = (folder / "million.py").string();
    std::ofstream(script) << "import sys, math, random, openpyxl\n"
                             "random.seed(1)\n"
                             "book = openpyxl.Workbook(write_only=True)\n"
                             "sheet = book.create_sheet()\n"
                             "for r in range(1000000):\n"
                             "    a = r % 360 - 180\n"
                             "    sheet.append([a, random.random(), a, random.random() / 3])\n"
                             "book.save(sys.argv[1])\n";
    for (const char* python : {"/usr/bin/python3", "python3"}) {
      const std::string command =
          std::string(python) + " " + script + " " + file + " >/dev/null 2>&1";
      if (std::system(command.c_str()) == 0 && std::filesystem::exists(file)) return file;
    }
    return std::string();
  }();
  return path;
}

// A figure of /proc/self/status in kB ("VmRSS:", "VmHWM:"), 0 where it is missing.
inline std::size_t StatusKilobytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  for (std::size_t kilobytes; status >> word;) {
    if (word == key && status >> kilobytes) return kilobytes;
  }
  return 0;
}

}  // namespace bench_support

#pragma once
// Workbooks built part by part for reader tests: small, and as odd as a test needs them.

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

struct Part {
  std::string name, content;
  zip_int32_t method = ZIP_CM_DEFLATE;
};

// Parts are compressed by their method, or stored as they are when `stored`.
inline void WriteZip(const std::string& path, const std::vector<Part>& parts, bool stored = false) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const Part& part : parts) {
    zip_source_t* source = zip_source_buffer(archive, part.content.data(), part.content.size(), 0);
    ASSERT_NE(source, nullptr);
    // Names flagged as UTF-8; one that is no UTF-8 stored as its bytes.
    zip_int64_t index =
        zip_file_add(archive, part.name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) index = zip_file_add(archive, part.name.c_str(), source, ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                       stored ? ZIP_CM_STORE : part.method, 0),
              0);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

// Every member of a zip, in the order it stores them; none when it cannot be read.
inline std::vector<Part> ReadZip(const std::string& path) {
  std::vector<Part> parts;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return parts;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    Part& part = parts.emplace_back();
    part.name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (zip_file_t* file = zip_fopen_index(archive, index, 0)) {
      char buffer[4096];
      for (zip_int64_t n; (n = zip_fread(file, buffer, sizeof buffer)) > 0;)
        part.content.append(buffer, static_cast<std::size_t>(n));
      zip_fclose(file);
    }
  }
  zip_discard(archive);
  return parts;
}

// Replaces every `from` in the file's bytes by `to`, of the same length: for what libzip will not
// write, such as two members of one name.
inline void PatchFile(const std::string& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (std::size_t at; (at = bytes.find(from)) != std::string::npos;)
    bytes.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline const std::string MainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline const std::string RelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline const std::string PackageRelNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";

inline std::string SheetXml(const std::string& rows) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" +
         MainNs + "\" xmlns:r=\"" + RelNs + "\"><sheetData>" + rows + "</sheetData></worksheet>";
}

inline std::string Relationships(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" + PackageRelNs +
         "\">" + items + "</Relationships>";
}

inline std::string Relationship(const std::string& id, const std::string& type,
                                const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + RelNs + "/" + type + "\" Target=\"" + target +
         "\"/>";
}

// A workbook whose sheets hold the given rows (the inner XML of sheetData). activeTab < 0 writes
// no bookViews.
inline std::vector<Part> Workbook(const std::vector<std::string>& sheetRows, int activeTab = -1,
                                  const std::vector<std::string>& sharedStrings = {}) {
  std::string sheets, workbookRels, views;
  std::vector<Part> parts;
  for (std::size_t i = 0; i < sheetRows.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    sheets += "<sheet name=\"Sheet" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    workbookRels += Relationship("rId" + n, "worksheet", "worksheets/sheet" + n + ".xml");
    parts.push_back({"xl/worksheets/sheet" + n + ".xml", SheetXml(sheetRows[i])});
  }
  if (!sharedStrings.empty()) {
    std::string items;
    for (const std::string& s : sharedStrings)
      items += "<si><t xml:space=\"preserve\">" + s + "</t></si>";
    parts.push_back({"xl/sharedStrings.xml", "<sst xmlns=\"" + MainNs + "\">" + items + "</sst>"});
    workbookRels += Relationship("rIdS", "sharedStrings", "sharedStrings.xml");
  }
  if (activeTab >= 0)
    views =
        "<bookViews><workbookView activeTab=\"" + std::to_string(activeTab) + "\"/></bookViews>";
  parts.push_back(
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"});
  parts.push_back(
      {"_rels/.rels", Relationships(Relationship("rId1", "officeDocument", "xl/workbook.xml"))});
  parts.push_back({"xl/workbook.xml", "<workbook xmlns=\"" + MainNs + "\" xmlns:r=\"" + RelNs +
                                          "\">" + views + "<sheets>" + sheets +
                                          "</sheets></workbook>"});
  parts.push_back({"xl/_rels/workbook.xml.rels", Relationships(workbookRels)});
  return parts;
}

// The parts with the content of the one named replaced.
inline std::vector<Part> WithPart(std::vector<Part> parts, const std::string& name,
                                  const std::string& content) {
  for (Part& part : parts) {
    if (part.name == name) part.content = content;
  }
  return parts;
}

}  // namespace testing_support

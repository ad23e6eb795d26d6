// Builds zip archives and workbook packages, for tests and the benchmark.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>

namespace zolt::test {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// `method` is "deflate" or "store".
inline std::string pack_zip(const ZipEntries& entries, const char* method = "deflate") {
  // Collects the output of the append callback, so it must outlive the archive handle.
  std::string bytes;
  // Captures nothing, because libarchive takes a plain function pointer; the target string arrives
  // through `out`. Returning the full size tells libarchive that the whole block was taken.
  const auto append = [](archive*, void* out, const void* block, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(block), size);
    return static_cast<la_ssize_t>(size);
  };
  archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  archive_write_set_format_option(zip, "zip", "compression", method);
  // Without this, libarchive pads the last block to its full block size and zeros would follow the
  // end of the zip.
  archive_write_set_bytes_in_last_block(zip, 1);
  archive_write_open(zip, &bytes, nullptr, append, nullptr);
  for (const auto& [name, content] : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    // The size has to be known before the header is written, since libarchive accepts no more data
    // for the entry than was declared.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(zip, entry);
    archive_write_data(zip, content.data(), content.size());
    archive_entry_free(entry);
  }
  // Freeing also closes the archive, which writes the zip's directory and flushes the last block
  // into `bytes`. The string is complete only after this call.
  archive_write_free(zip);
  return bytes;
}

// The entries of an xlsx file, from the content of each sheet's sheetData element.
inline ZipEntries xlsx_entries(const std::vector<std::string>& sheets) {
  const std::string_view schemas = "http://schemas.openxmlformats.org";
  const auto main = fmt::format("xmlns='{}/spreadsheetml/2006/main'", schemas);
  const auto types = fmt::format("{}/officeDocument/2006/relationships", schemas);
  ZipEntries entries;
  std::string list;
  std::string links;
  // Counts from 1, so the first sheet is S1 with link id1 and part xl/s1.xml, while its content is
  // sheets[0].
  for (size_t i = 1; i <= sheets.size(); ++i) {
    list += fmt::format("<sheet name='S{0}' sheetId='{0}' r:id='id{0}'/>", i);
    // The target is relative to the xl folder: "../xl/s1.xml" leads up and back to xl/s1.xml, so a
    // reader has to resolve the dots to find the part.
    links += fmt::format("<Relationship Id='id{0}' Type='{1}/worksheet' Target='../xl/s{0}.xml'/>",
                         i, types);
    // The declared range is the same for every sheet whatever cells it holds, so a reader cannot
    // take the real extent from it. The content goes in unescaped, which lets tests pass broken
    // markup.
    entries.emplace_back(
        fmt::format("xl/s{}.xml", i),
        fmt::format("<worksheet {}><dimension ref='A1:J100001'/><sheetData>{}</sheetData>"
                    "</worksheet>",
                    main, sheets[i - 1]));
  }
  // Comes after the loop because the sheet list and the links are complete only then.
  entries.emplace_back(
      "xl/workbook.xml",
      fmt::format("<workbook {} xmlns:r='{}'><sheets>{}</sheets></workbook>", main, types, list));
  entries.emplace_back("xl/_rels/workbook.xml.rels",
                       fmt::format("<Relationships xmlns='{}/package/2006/relationships'>{}"
                                   "</Relationships>",
                                   schemas, links));
  return entries;
}

}  // namespace zolt::test

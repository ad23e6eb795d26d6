// Captures all of a table of 100,000 rows and 10 columns.
#include <cstdlib>

#include <expat.h>

#include "document/capture.h"
#include "document/packing.h"
#include "document/zip.h"
#include "platform/process.h"
#include "support/goals.h"
#include "support/temporary_home.h"

namespace zolt::bench {
namespace {

// Row 0 is the header and comes on top of these, so a full table has 100,001 rows.
constexpr int ROWS = 100'000;
constexpr int ROUNDS = 3;
// table_text writes ten columns and value names them in row 0, so a change to this list has to be
// made in both.
constexpr auto COLUMNS = "c0,c1,c2,c3,c4,c5,c6,c7,c8,c9";

// The header is text throughout. Below it text and numbers alternate, with text in column 0.
bool is_number(int row, int column) { return row > 0 && column % 2 == 1; }

std::string value(int row, int column) {
  if (row == 0) return fmt::format("c{}", column);
  // Row 1, column 1 gives 38 / 4.0, or 9.5. Quarters are exact in binary, so the text stays short.
  // At row 100,000 the product is 3,700,000, well within an int.
  if (is_number(row, column)) return fmt::format("{}", (row * 37 + column) % 100'000 / 4.0);
  return fmt::format("Pump {}", row * (column + 1));
}

// Puts nothing between cells, so cell has to bring its own markup or separator. Row 0 is the
// header and rows counts only the data below it, hence the loop's inclusive end.
template <class Cell>
std::string table_text(int rows, std::string_view row_start, std::string_view row_end, Cell cell) {
  std::string text;
  for (int row = 0; row <= rows; ++row) {
    text += row_start;
    for (int column = 0; column < 10; ++column) text += cell(row, column);
    text += row_end;
  }
  return text;
}

std::string sheet_data(int rows) {
  return table_text(rows, "<row>", "</row>", [](int row, int column) {
    // Cell references count rows from 1, so row 0, column 2 becomes C1. One letter is enough for
    // ten columns.
    const auto start = fmt::format("<c r=\"{:c}{}\"", 'A' + column, row + 1);
    if (is_number(row, column)) return fmt::format("{}><v>{}</v></c>", start, value(row, column));
    // Inline text needs no shared string table beside the sheet. The values hold only letters,
    // digits and spaces here, so nothing has to be escaped for XML.
    return fmt::format("{} t=\"inlineStr\"><is><t>{}</t></is></c>", start, value(row, column));
  });
}

test::ZipEntries xlsx_entries(const std::vector<std::string>& sheets) {
  auto entries = test::xlsx_entries(sheets);
  // openpyxl needs this entry.
  entries.emplace_back("[Content_Types].xml",
                       "<Types><Override PartName='/xl/workbook.xml' ContentType='application/vnd."
                       "openxmlformats-officedocument.spreadsheetml.sheet.main+xml'/></Types>");
  return entries;
}

test::ZipEntries docx_entries() {
  const auto rows = table_text(ROWS, "<w:tr>", "</w:tr>", [](int row, int column) {
    return fmt::format("<w:tc><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:tc>", value(row, column));
  });
  return {{"word/document.xml", "<w:document><w:tbl>" + rows + "</w:tbl></w:document>"}};
}

std::string write(const char* name, std::string_view bytes) {
  if (!platform::write_file(test::home() / name, bytes)) std::abort();
  return platform::to_text(test::home() / name);
}

void capture(const std::string& path) {
  DoNotOptimize(document::catch_document_table(path, COLUMNS, 0).value());
}

// The floor for an archive: each entry is inflated and parsed with no handlers set. Only the names
// are taken from entries; the bytes come from the file at path.
void inflate_and_scan(const std::string& path, const test::ZipEntries& entries) {
  auto source = document::Source::open(platform::to_path(path)).value();
  auto zip = document::ZipArchive::open(source).value();
  for (const auto& entry : entries) {
    const auto bytes = zip.read(entry.first);
    const std::string_view text = bytes.value();
    // A parser that has had its final piece takes no more without a reset, so each entry gets a
    // new one. Created this way it does no namespace processing, which lets the undeclared w:
    // prefix of the docx through.
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1)) std::abort();
    XML_ParserFree(parser);
  }
}

// Runs a command that prints one number.
double number_from(const std::string& command) {
  const auto out = test::home() / "number";
  // The shell sends the output to a file, from which stod takes the leading number and ignores the
  // line end.
  if (std::system(fmt::format("{} >'{}'", command, platform::to_text(out)).c_str()) != 0) {
    std::abort();
  }
  return std::stod(platform::read_file(out).value());
}

// The best time of `statement`, without the start of the interpreter.
void compare_with_python(std::string_view title, const std::string& path,
                         std::string_view statement, int rounds, double goal) {
  Timing timing;
  // Ours is timed on both sides of the interpreter, whose memory the system must take back first.
  const auto time_ours = [&] {
    for (int i = 0; i < ROUNDS; ++i) {
      timing.ours = std::min(timing.ours, time_ns(1, [&] { capture(path); }));
    }
  };
  // Three runs before the interpreter and three after it; timing.ours keeps the lowest.
  time_ours();
  // timeit gives seconds, hence the factor of 1e9. The Python program stands in single quotes for
  // the shell, so statement may contain double quotes but no single ones.
  timing.floor = number_from(
      fmt::format("/usr/bin/python3 -c 'import csv, openpyxl, sys, timeit; path = sys.argv[1]; "
                  "print(1e9 * min(timeit.repeat(lambda: {}, number=1, repeat={})))' '{}'",
                  statement, rounds, path));
  time_ours();
  report(title, timing, goal);
}

// The peak is that of a fresh process, which `program` starts.
std::string measure_archive(const char* program, const char* name,
                            const test::ZipEntries& entries) {
  const std::string path = write(name, test::pack_zip(entries));
  report(fmt::format("{}: against inflating and an empty expat pass", name),
         compare(
             1, [&] { inflate_and_scan(path, entries); }, [&] { capture(path); }, ROUNDS),
         2);
  // Sizes are taken before packing, so the ratio does not depend on how well the archive
  // compresses: growth of 150 MB for 50 MB unpacked gives 3.
  double unpacked = 0;
  for (const auto& entry : entries) unpacked += static_cast<double>(entry.second.size());
  report_count(fmt::format("{}: peak memory per unpacked byte", name),
               number_from(fmt::format("'{}' '{}'", program, path)) / unpacked, 3);
  return path;
}

// A process's peak never falls, so in the process that built the tables it could hide what capture
// adds. The output is a bare number because number_from parses it.
void print_peak_growth(const std::string& path) {
  const uint64_t before = platform::memory_counters().value().working_set;
  capture(path);
  fmt::print("{}\n", platform::memory_counters().value().peak_working_set - before);
}

void run(const char* program) {
  // Comes first because write and number_from put their files under test::home().
  const test::TemporaryHome home;
  const std::string large = sheet_data(ROWS);
  const auto xlsx = measure_archive(program, "table.xlsx", xlsx_entries({large}));
  measure_archive(program, "table.docx", docx_entries());
  compare_with_python("table.xlsx: against openpyxl, read-only", xlsx,
                      "list(openpyxl.load_workbook(path, read_only=True).active.values)", 1, 0.1);

  // The comma goes before each cell but the first, so a row has nine commas and none at its end.
  const auto csv = write("table.csv", table_text(ROWS, "", "\n", [](int row, int column) {
                           return (column == 0 ? "" : ",") + value(row, column);
                         }));
  compare_with_python("table.csv: against Python's csv module", csv,
                      "list(csv.reader(open(path, newline=\"\")))", ROUNDS, 1);

  const std::string small = sheet_data(1000);
  const auto alone = write("alone.xlsx", test::pack_zip(xlsx_entries({small})));
  // The same first sheet as alone.xlsx, then one a hundred times as long. Reading on into it after
  // the match would show as a far higher time.
  const auto first = write("first.xlsx", test::pack_zip(xlsx_entries({small, large})));
  report("xlsx: a match on the first sheet, against no later sheet",
         compare(
             5, [&] { capture(alone); }, [&] { capture(first); }),
         1.2);
}

}  // namespace
}  // namespace zolt::bench

// With an argument this is the child process that measure_archive starts for one file. Without one
// it runs the whole benchmark and passes on argv[0], so that it can start itself again.
int main(int argc, char** argv) {
  if (argc > 1) {
    zolt::bench::print_peak_growth(argv[1]);
  } else {
    zolt::bench::run(argv[0]);
  }
}

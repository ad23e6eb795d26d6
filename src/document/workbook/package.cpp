#include "document/workbook/package.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/text_map.h"
#include "document/xml.h"
#include "document/zip.h"

namespace zolt::document {
namespace {

// The parts that one part refers to. Targets only ever name entries of the same archive.
struct Relationships {
  TextMap<std::string> by_id;
  TextMap<std::string> by_type;  // by the last word of the type's URI

  std::string target_or(std::string_view type, std::string_view usual) const {
    const auto* target = find_value(by_type, type);
    return target ? *target : std::string(usual);
  }
};

// With its final slash, or empty.
std::string folder_of(std::string_view part) {
  return std::string(part.substr(0, part.rfind('/') + 1));
}

std::string resolve_target(std::string_view from_part, const std::string& target) {
  const std::string path = target.starts_with('/') ? target : folder_of(from_part) + target;
  std::vector<std::string_view> steps;
  for (const auto step : split(path, '/')) {
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
  }
  return fmt::to_string(fmt::join(steps, "/"));
}

// The empty name stands for the package itself.
Result<Relationships> read_relationships(ZipArchive& zip, std::string_view part) {
  const std::string folder = folder_of(part);
  ZOLT_ASSIGN(const auto text,
              zip.read_text(fmt::format("{}_rels/{}.rels", folder, part.substr(folder.size()))));
  Relationships found;
  XmlReader xml(text);
  while (xml.next_inside(0)) {
    if (xml.local_name() != "Relationship" || xml.attribute("TargetMode") == "External") continue;
    std::string target;
    xml.append_resolved(target, xml.attribute("Target").value_or(""));
    target = resolve_target(part, target);
    const auto type = xml.attribute("Type").value_or("");
    found.by_type.emplace(type.substr(type.rfind('/') + 1), target);
    found.by_id.emplace(xml.attribute("Id").value_or(""), target);
  }
  ZOLT_TRY(xml.status());
  return found;
}

class PackageWorkbook final : public Workbook {
 public:
  PackageWorkbook(ZipArchive zip, const PackageFormat& format)
      : zip_(std::move(zip)), format_(format) {}

  Result<> load() {
    const std::string main = read_relationships(zip_, "")
                                 .value_or(Relationships())
                                 .target_or("officeDocument", format_.usual_workbook_part);
    ZOLT_ASSIGN(const auto ids, zip_.read(main).and_then(format_.parse_workbook));
    ZOLT_ASSIGN(const auto links, read_relationships(zip_, main));
    // A part that is listed twice would only give the same answer again.
    TextSet listed;
    for (const std::string& id : ids) {
      const auto* part = find_value(links.by_id, id);
      if (part && listed.insert(to_lower(*part)).second) sheets_.push_back(*part);
    }
    ZOLT_TRY(load_shared(links, "styles", format_.parse_styles));
    return load_shared(links, "sharedStrings", format_.parse_strings);
  }

  bool has_next_sheet() override { return next_ < sheets_.size(); }

  Result<DocumentTable> read_next_sheet() override {
    ZOLT_ASSIGN(const auto part, zip_.read(sheets_[next_++]));
    return format_.parse_sheet(part, shared_);
  }

 private:
  Result<> load_shared(const Relationships& links, std::string_view type,
                       Result<> (*parse)(std::string_view, SharedParts&)) {
    const auto extension =
        format_.usual_workbook_part.substr(format_.usual_workbook_part.find('.'));
    const std::string name = links.target_or(type, fmt::format("xl/{}{}", type, extension));
    if (!zip_.contains(name)) return {};
    ZOLT_ASSIGN(const auto part, zip_.read(name));
    return parse(part, shared_);
  }

  ZipArchive zip_;
  const PackageFormat& format_;
  SharedParts shared_;
  std::vector<std::string> sheets_;
  size_t next_ = 0;
};

OpenedWorkbook open_package(Source& source, const PackageFormat& format) {
  ZOLT_ASSIGN(auto zip, ZipArchive::open(source, ZipArchive::Names::IgnoreCase));
  auto workbook = std::make_unique<PackageWorkbook>(std::move(zip), format);
  ZOLT_TRY(workbook->load());
  return workbook;
}

}  // namespace

OpenedWorkbook open_xlsx(Source& source) { return open_package(source, XLSX_FORMAT); }
OpenedWorkbook open_xlsb(Source& source) { return open_package(source, XLSB_FORMAT); }

}  // namespace zolt::document

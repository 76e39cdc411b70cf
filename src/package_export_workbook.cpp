// The footage-log workbook: an Office Open XML spreadsheet of one sheet,
// written directly as six zip parts. Every value is an inline string, so the
// file needs neither a shared-strings part nor number formats.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "package_export.hpp"
#include "util/unicode.hpp"
#include "zip_archive.hpp"

namespace orvix::package_export {

namespace fs = std::filesystem;

namespace {

// These are macros so that adjacent string literals join at compile time and each fixed part stays
// one constant. Three of them also end up in the format string of workbook_part, so their text
// must hold no braces.
#define ORVIX_XML_DECLARATION R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
#define ORVIX_SPREADSHEET_NS "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
#define ORVIX_PACKAGE_RELS_NS "http://schemas.openxmlformats.org/package/2006/relationships"
#define ORVIX_DOCUMENT_RELS_NS "http://schemas.openxmlformats.org/officeDocument/2006/relationships"

// The part names carry a leading slash here, while footage_log_parts names the same zip entries
// without one; the two must agree. Parts without an Override take the type of their extension,
// which is how both .rels entries are covered.
constexpr std::string_view kContentTypes =
    ORVIX_XML_DECLARATION
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/styles.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(</Types>)";

// The target is relative to the root of the archive, and it is how a reader finds the workbook
// part.
constexpr std::string_view kPackageRels =
    ORVIX_XML_DECLARATION
    R"(<Relationships xmlns=")" ORVIX_PACKAGE_RELS_NS R"(">)"
    R"(<Relationship Id="rId1" Type=")" ORVIX_DOCUMENT_RELS_NS R"(/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

// Targets are relative to the folder of the workbook part, so "worksheets/sheet1.xml" means
// xl/worksheets/sheet1.xml. The id rId1 is the one workbook_part gives its sheet and must stay in
// step with it.
constexpr std::string_view kWorkbookRels =
    ORVIX_XML_DECLARATION
    R"(<Relationships xmlns=")" ORVIX_PACKAGE_RELS_NS R"(">)"
    R"(<Relationship Id="rId1" Type=")" ORVIX_DOCUMENT_RELS_NS R"(/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type=")" ORVIX_DOCUMENT_RELS_NS R"(/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";

// Style 0 plain, 1 the bold header, 2 data cells aligned to the top and wrapped.
constexpr std::string_view kStyles =
    ORVIX_XML_DECLARATION
    R"(<styleSheet xmlns=")" ORVIX_SPREADSHEET_NS R"(">)"
    R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font>)"
    R"(<font><b/><sz val="11"/><name val="Calibri"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill>)"
    R"(<fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="3"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
    R"(<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>)"
    R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0" applyAlignment="1">)"
    R"(<alignment vertical="top" wrapText="1"/></xf></cellXfs>)"
    R"(</styleSheet>)";

// Freezes the first row so the header stays in view. The text stops inside the open cols element:
// sheet_part appends the col elements and then kSheetMiddle closes it. The format wants
// sheetViews, cols and sheetData in this order.
constexpr std::string_view kSheetBegin =
    ORVIX_XML_DECLARATION
    R"(<worksheet xmlns=")" ORVIX_SPREADSHEET_NS R"(">)"
    R"(<sheetViews><sheetView workbookViewId="0">)"
    R"(<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>)"
    R"(</sheetView></sheetViews><cols>)";
constexpr std::string_view kSheetMiddle = "</cols><sheetData>";
constexpr std::string_view kSheetEnd = "</sheetData></worksheet>";

constexpr std::string_view kSheetName = "Footage Log";

struct Column {
  std::string_view header;
  // Measured in characters of the default font, not in pixels.
  int width;
};
// asset_values fills the cells by position, so its order must match this one. A new column needs
// an entry in both places and a new size for every array of ten.
constexpr std::array<Column, 10> kColumns = {{
    {"File", 28},
    {"Title", 28},
    {"Path in package", 36},
    {"Type", 8},
    {"Duration", 10},
    {"Size (MB)", 10},
    {"Tags", 30},
    {"AI summary", 60},
    {"Key moments", 40},
    {"Transcript excerpt", 60},
}};

// The two styles are positions in the cellXfs list of kStyles, counted from 0; reordering that
// list changes what they mean.
constexpr int kHeaderStyle = 1;
constexpr int kDataStyle = 2;
constexpr std::size_t kExcerptChars = 500;
// The longest text a cell may hold and still open in the common spreadsheet
// applications, counted as they count it: in UTF-16 code units.
constexpr std::size_t kCellLimit = 32767;

// Appends the text with XML's special characters escaped and forbidden ones dropped. A carriage
// return is among the dropped, so a CR LF pair comes out as a single line feed.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      // Most text is plain ASCII: copied byte by byte without decoding.
      switch (byte) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
          if ((byte >= 0x20 && byte != 0x7F) || byte == '\t' || byte == '\n') out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    // Anything from byte 0x80 up is decoded as a whole character, and the index moves past all its
    // bytes at once.
    const util::Utf8Char c = util::utf8_char_at(text, i);
    i = c.end();
    if (c.value <= 0x9F) continue;                         // C1 controls
    if (c.value == 0xFFFE || c.value == 0xFFFF) continue;  // not allowed anywhere in XML
    if (c.valid) {
      out.append(text.substr(c.offset, c.size));
    } else {
      // The bytes of an invalid sequence are not copied, as they would make the part malformed
      // UTF-8; the value the decoder reports is encoded in their place.
      util::append_utf8(out, c.value);
    }
  }
}

// The braces in the sheet's name attribute are the only placeholder. The r:id value is looked up
// in kWorkbookRels, not in the package's own relationships.
std::string workbook_part() {
  return fmt::format(ORVIX_XML_DECLARATION
                     R"(<workbook xmlns=")" ORVIX_SPREADSHEET_NS R"(" xmlns:r=")" ORVIX_DOCUMENT_RELS_NS R"(">)"
                     R"(<sheets><sheet name="{}" sheetId="1" r:id="rId1"/></sheets></workbook>)",
                     xml_escape(kSheetName));
}

// The text cut where its next character would pass the cell limit.
std::string_view cut_to_cell_limit(std::string_view text) {
  if (text.size() <= kCellLimit) return text;  // UTF-8 never takes fewer bytes than UTF-16 units
  std::size_t units = 0;
  for (const auto& c : util::Utf8Chars(text)) {
    // Characters above U+FFFF take a surrogate pair in UTF-16. With 32766 units counted, an emoji
    // would make 32768, so the cut falls before it and the pair is never split.
    units += c.value > 0xFFFF ? 2 : 1;
    if (units > kCellLimit) return text.substr(0, c.offset);
  }
  return text;
}

// The column is counted from 0 and becomes a single letter, so this works up to 25 (Z); column 2
// in row 5 gives "C5". The preserve attribute keeps blanks at either end of the text.
void append_cell(std::string& row, std::size_t column, std::size_t row_number, int style, std::string_view value) {
  row += R"(<c r=")";
  row += static_cast<char>('A' + column);
  row += std::to_string(row_number);
  row += R"(" t="inlineStr" s=")";
  row += std::to_string(style);
  row += R"("><is><t xml:space="preserve">)";
  // The cut comes before the escaping because the limit applies to the text as read back: "&amp;"
  // counts as one character, and cutting afterwards could split an entity.
  append_escaped(row, cut_to_cell_limit(value));
  row += "</t></is></c>";
}

// Row numbers start at 1, and the same number has to appear in the row element and in each of its
// cell references.
void append_row(std::string& sheet, std::size_t row_number, int style, const std::array<std::string, 10>& values) {
  sheet += R"(<row r=")";
  sheet += std::to_string(row_number);
  sheet += R"(">)";
  for (std::size_t k = 0; k < values.size(); ++k) append_cell(sheet, k, row_number, style, values[k]);
  sheet += "</row>";
}

// What follows each line's "[hh:mm:ss] ", the lines joined by single blanks.
std::string excerpt_text(std::string_view transcript) {
  // "[00:00:01] Hi" and "[00:00:04] there" give "Hi there". Only the first "] " of a line ends the
  // mark, so later brackets in the spoken text stay. A line without one is kept whole.
  std::string out;
  std::size_t start = 0;
  bool first = true;
  // The comparison includes the end of the text, so an empty line after a final line feed still
  // counts and adds a blank. An empty transcript makes one pass and gives empty text.
  while (start <= transcript.size()) {
    std::size_t end = transcript.find('\n', start);
    if (end == std::string_view::npos) end = transcript.size();
    std::string_view line = transcript.substr(start, end - start);
    if (auto mark = line.find("] "); mark != std::string_view::npos) line.remove_prefix(mark + 2);
    if (!first) out += ' ';
    out += line;
    first = false;
    start = end + 1;
  }
  return out;
}

// One line for each chapter, such as "00:01:05 Intro" for a start of 65000 ms. The line feeds show
// as separate lines because the data style wraps text.
std::string moments_text(const std::vector<Moment>& moments) {
  std::vector<std::string> lines;
  lines.reserve(moments.size());
  for (const auto& m : moments) lines.push_back(clock_text(m.start_ms) + " " + m.title);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Gives the cell texts in the order of kColumns. A missing title or duration leaves its cell
// empty, while an unknown size, held as 0, shows as "0.0".
std::array<std::string, 10> asset_values(const PkgAsset& asset, const fs::path& relative_name, bool copied) {
  std::string place = asset.path;
  // A copied asset is listed by its place in the package, with forward slashes on every platform:
  // "day1\clip.mov" becomes "media/day1/clip.mov". One that was not copied keeps the path of its
  // source file.
  if (copied) {
    place = "media/" + relative_name.string();
    std::replace(place.begin(), place.end(), '\\', '/');
  }
  return {asset.file_name,
          asset.title.value_or(""),
          std::move(place),
          asset.kind,
          asset.duration_ms ? clock_text(*asset.duration_ms) : std::string(),
          size_mb_text(asset.size_bytes),
          fmt::format("{}", fmt::join(asset.tags, ", ")),
          asset.summary,
          moments_text(asset.moments),
          std::string(util::first_chars(excerpt_text(asset.transcript), kExcerptChars))};
}

std::string sheet_part(const std::vector<PkgAsset>& assets, const std::vector<fs::path>& relative_names,
                       const std::vector<bool>& copied) {
  // One allocation for the whole text: growing a text of many megabytes step
  // by step copies it again and again.
  std::size_t estimate = kSheetBegin.size() + 2000;
  for (const auto& a : assets) {
    // The fixed amount stands for the markup of a row. The transcript counts for at most 2000
    // bytes, four for each character of the excerpt. This is only a reservation: if escaping makes
    // the text longer, the string still grows.
    estimate += 1200 + a.file_name.size() + a.path.size() * 2 + a.kind.size() + a.title.value_or("").size() +
                a.summary.size() + std::min<std::size_t>(a.transcript.size(), 4 * kExcerptChars) +
                64 * a.moments.size();
    for (const auto& tag : a.tags) estimate += tag.size() + 2;
    for (const auto& m : a.moments) estimate += m.title.size();
  }
  std::string sheet;
  sheet.reserve(estimate);
  sheet += kSheetBegin;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    // Column numbers start at 1 here, and equal min and max values make the element apply to a
    // single column.
    sheet += fmt::format(R"(<col min="{0}" max="{0}" width="{1}" customWidth="1"/>)", i + 1, kColumns[i].width);
  }
  sheet += kSheetMiddle;
  std::array<std::string, 10> headers;
  for (std::size_t i = 0; i < kColumns.size(); ++i) headers[i] = kColumns[i].header;
  append_row(sheet, 1, kHeaderStyle, headers);
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // Both side lists may be shorter than the assets. An asset past the end of them counts as not
    // copied and goes by its own file name.
    const bool was_copied = i < copied.size() && copied[i];
    const fs::path name = i < relative_names.size() ? relative_names[i] : fs::path(assets[i].file_name);
    // The header holds row 1, so the first asset lands in row 2.
    append_row(sheet, i + 2, kDataStyle, asset_values(assets[i], name, was_copied));
  }
  sheet += kSheetEnd;
  return sheet;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string size_mb_text(std::int64_t bytes) {
  // In whole tenths of a megabyte, rounded on the exact decimal value.
  const bool negative = bytes < 0;
  // Negating the lowest 64-bit value would overflow, so one is added before the negation and given
  // back in unsigned arithmetic.
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(bytes + 1)) + 1 : static_cast<std::uint64_t>(bytes);
  std::uint64_t tenths = magnitude / 100000;
  const std::uint64_t rest = magnitude % 100000;
  // 250000 bytes are 2 tenths and exactly half of another; 2 is even, so the result is "0.2".
  // 350000 bytes start from the odd 3 and give "0.4".
  if (rest > 50000 || (rest == 50000 && tenths % 2 == 1)) ++tenths;
  // The sign is written only when something is left after rounding, so -40000 bytes read "0.0" and
  // not "-0.0".
  return fmt::format("{}{}.{}", negative && tenths > 0 ? "-" : "", tenths / 10, tenths % 10);
}

std::vector<std::pair<std::string, std::string>> footage_log_parts(const std::vector<PkgAsset>& assets,
                                                                   const std::vector<fs::path>& relative_names,
                                                                   const std::vector<bool>& copied) {
  std::vector<std::pair<std::string, std::string>> parts;
  parts.emplace_back("[Content_Types].xml", std::string(kContentTypes));
  parts.emplace_back("_rels/.rels", std::string(kPackageRels));
  parts.emplace_back("xl/workbook.xml", workbook_part());
  parts.emplace_back("xl/_rels/workbook.xml.rels", std::string(kWorkbookRels));
  parts.emplace_back("xl/styles.xml", std::string(kStyles));
  parts.emplace_back("xl/worksheets/sheet1.xml", sheet_part(assets, relative_names, copied));
  return parts;
}

// The result points back at out_dir, which must therefore outlive it.
PackagePath footage_log_path(const PackageDir& out_dir, const std::string& safe_title) {
  return out_dir / (safe_title + std::string(kFootageLogSuffix));
}

void write_footage_log_into(util::NewFile& file, const std::vector<PkgAsset>& assets,
                            const std::vector<fs::path>& relative_names, const std::vector<bool>& copied) {
  // All parts are built in memory before the first byte is written, so a failure while building
  // them leaves the file untouched.
  auto parts = footage_log_parts(assets, relative_names, copied);
  auto writer = zip_archive::Writer::create(file.fd());
  for (auto& [name, bytes] : parts) writer.add_bytes(name, std::move(bytes), zip_archive::Method::deflated);
  // Writes the archive's closing directory, without which the entries cannot be found. The file
  // still has to be committed by the caller.
  writer.finish();
}

void write_footage_log(const PackageDir& out_dir, const std::string& safe_title, const std::vector<PkgAsset>& assets,
                       const std::vector<fs::path>& relative_names, const std::vector<bool>& copied,
                       const std::string& data_dir) {
  auto file = new_file_in_package(footage_log_path(out_dir, safe_title), data_dir);
  write_footage_log_into(file, assets, relative_names, copied);
  // Reached only when the archive is complete; an exception earlier leaves nothing under the
  // workbook's final name.
  file.commit();
}

void write_footage_log(const fs::path& out_dir, const std::string& safe_title, const std::vector<PkgAsset>& assets,
                       const std::vector<fs::path>& relative_names, const std::vector<bool>& copied,
                       const std::string& data_dir) {
  // The temporary folder object lives until the call returns, which is as long as the paths made
  // from it are used.
  write_footage_log(PackageDir(out_dir), safe_title, assets, relative_names, copied, data_dir);
}

#undef ORVIX_XML_DECLARATION
#undef ORVIX_SPREADSHEET_NS
#undef ORVIX_PACKAGE_RELS_NS
#undef ORVIX_DOCUMENT_RELS_NS

}  // namespace orvix::package_export

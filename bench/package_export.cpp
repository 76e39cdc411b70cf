// Package export over a generated library of 500 analysed assets of 2 MB
// each in 10 folders, followed through its status until "done", beside a
// plain recursive copy of the same files in the same run (goal: within 1.2x);
// and the footage-log workbook of 10,000 assets beside writing the same sheet
// text to one deflated zip entry directly with libzip (goal: under 2x).
//
//   bench_package_export [--dir FOLDER] [--assets N] [--mb N] [--rows N]
//
// The media files and library are generated once into FOLDER (default
// ~/.cache/orvix-bench/package-export-<assets>-<mb>) and reused.
#include "package_export.hpp"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "json_line.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using orvix::bench::Clock;
using orvix::bench::load_average;
using orvix::bench::ms_since;
using orvix::package_export::PkgAsset;

// An empty folder means none was given, and parse_args then fills it in. The sizes are decimal: mb
// counts millions of bytes.
struct Args {
  std::string folder;
  int assets = 500;
  int mb = 2;
  int rows = 10000;
};

// Flags come in pairs with a value, so a flag at the end of the line is refused before its name is
// looked at. atoi gives 0 for text that isn't a number, and the final check on positive values
// turns that into a usage error too.
bool parse_args(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--dir")
      args.folder = argv[++i];
    else if (arg == "--assets")
      args.assets = std::atoi(argv[++i]);
    else if (arg == "--mb")
      args.mb = std::atoi(argv[++i]);
    else if (arg == "--rows")
      args.rows = std::atoi(argv[++i]);
    else
      return false;
  }
  // The default name carries assets and mb because both shape the files on disk. rows is left out,
  // since the workbook assets are built in memory and another row count can reuse the same media.
  if (args.folder.empty()) {
    const char* home = std::getenv("HOME");
    args.folder = std::string(home ? home : "/tmp") + "/.cache/orvix-bench/package-export-" +
                  std::to_string(args.assets) + "-" + std::to_string(args.mb);
  }
  return args.assets > 0 && args.mb > 0 && args.rows > 0;
}

// The library rows and the list of ids to export both come from here, so the two must keep the
// same form.
std::string asset_id(int a) { return "bench-asset-" + std::to_string(a); }

std::string transcript_line(int a, int s) {
  return "[00:" + std::to_string(10 + s % 50) + ":00] spoken words of asset " + std::to_string(a) + " line " +
         std::to_string(s) + " about the harbour, the boats and the weather that day";
}

// Starts from an empty source folder, so what an interrupted run left behind is not mixed in. The
// caller writes the "ready" marker only after this returns.
void generate(const std::string& source, const Args& args) {
  fs::remove_all(source);
  fs::create_directories(source + "/media");
  auto conn = orvix::db::open(source + "/library.db");
  orvix::db::migrate(conn);
  // The fixed seed makes each generation produce the same media bytes.
  std::mt19937_64 random(7);
  std::string bytes(static_cast<std::size_t>(args.mb) * 1000000, '\0');
  // One transaction spans all the inserts, 41 per asset or 20,500 at the default size, so SQLite
  // doesn't commit each row on its own.
  conn.exec("BEGIN");
  for (int a = 0; a < args.assets; ++a) {
    for (auto& b : bytes) b = static_cast<char>(random());
    const std::string folder = source + "/media/day" + std::to_string(a % 10);
    fs::create_directories(folder);
    const std::string name = "clip" + std::to_string(a) + ".mp4";
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, imported_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'mp4', ?4, 'video', 'indexed', 600000, datetime('now'), datetime('now'))",
        asset_id(a), folder + "/" + name, name, static_cast<std::int64_t>(bytes.size()));
    // Segments start 15 s apart and last 14 s. The last one runs from 585000 to 599000 ms, inside
    // the asset's 600000 ms.
    for (int s = 0; s < 40; ++s) {
      conn.execute(
          "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 'utterance', ?5, datetime('now'))",
          asset_id(a) + "-" + std::to_string(s), asset_id(a), s * 15000, s * 15000 + 14000,
          "spoken words of asset " + std::to_string(a) + " line " + std::to_string(s));
    }
  }
  conn.exec("COMMIT");
}

// The time covers collecting the assets from the library as well as the job itself, and can run
// over by about one poll interval. A job that ends in any state but "done" stops the whole
// benchmark.
double export_package(orvix::db::Connection& conn, const std::vector<std::string>& ids, const std::string& dest) {
  const auto start = Clock::now();
  auto assets = orvix::package_export::collect_assets(conn, ids);
  const auto reply = orvix::package_export::start(std::move(assets), dest, "Bench", {});
  const std::string job = reply["jobId"];
  while (orvix::package_export::status(job)["state"] == "running") {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // poll interval
  }
  // Read before the status is fetched again, so that the final check isn't timed.
  const double ms = ms_since(start);
  const auto status = orvix::package_export::status(job);
  if (status["state"] != "done") {
    std::fprintf(stderr, "export ended %s\n", status.dump().c_str());
    std::exit(1);
  }
  return ms;
}

// fs::copy without an overwrite option throws on a file that already exists, so the caller removes
// the target after each round.
double plain_copy(const std::string& from, const std::string& to) {
  const auto start = Clock::now();
  fs::copy(from, to, fs::copy_options::recursive);
  return ms_since(start);
}

// These assets exist only in memory; no file is made at their paths.
std::vector<PkgAsset> workbook_assets(int rows) {
  std::vector<PkgAsset> assets;
  assets.reserve(static_cast<std::size_t>(rows));
  for (int a = 0; a < rows; ++a) {
    PkgAsset asset;
    asset.id = asset_id(a);
    asset.file_name = "clip" + std::to_string(a) + ".mp4";
    asset.path = "/footage/day" + std::to_string(a % 10) + "/" + asset.file_name;
    asset.kind = "video";
    asset.duration_ms = 600000 + a;
    asset.size_bytes = 2000000 + a * 1000;
    asset.title = "Harbour walk " + std::to_string(a);
    asset.tags = {"harbour", "boats", "weather"};
    // The & and the angle brackets are characters that XML text has to escape, so the row
    // exercises that as well.
    asset.summary = "A walk along the harbour & the boats, with the weather turning <grey> by noon.";
    asset.moments = {{0, "Start"}, {120000, "Boats"}, {480000, "Rain"}};
    for (int s = 0; s < 12; ++s) asset.transcript += (s ? "\n" : "") + transcript_line(a, s);
    assets.push_back(std::move(asset));
  }
  return assets;
}

// libzip compresses and writes the entry in zip_close, so the clock has to be read after it.
double write_sheet_directly(const std::string& path, const std::string& sheet) {
  const auto start = Clock::now();
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // The last argument, 0, leaves the buffer with the caller: libzip reads it in place, and sheet
  // must stay alive until zip_close.
  zip_source_t* source = zip_source_buffer(archive, sheet.data(), sheet.size(), 0);
  const zip_int64_t index = zip_file_add(archive, "xl/worksheets/sheet1.xml", source, 0);
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  zip_close(archive);
  return ms_since(start);
}

void print_ratio(const char* what, double ours, double base, double goal) {
  const double ratio = ours / base;
  std::printf("%-10s ours %9.1f ms   baseline %9.1f ms   ratio %.2fx (goal < %.1fx) %s\n", what, ours, base, ratio,
              goal, ratio < goal ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::fprintf(stderr, "usage: bench_package_export [--dir FOLDER] [--assets N] [--mb N] [--rows N]\n");
    return 2;
  }
  const std::string source = args.folder + "/source";
  // The marker is written last, so a generation that was cut short is done again from the start.
  if (!fs::exists(args.folder + "/ready")) {
    generate(source, args);
    std::ofstream(args.folder + "/ready") << "1\n";
  }
  const std::string work = args.folder + "/run";
  fs::remove_all(work);
  fs::create_directories(work);
  std::printf("load %.2f; %d assets of %d MB, workbook of %d rows\n", load_average(), args.assets, args.mb, args.rows);

  std::vector<std::string> ids;
  for (int a = 0; a < args.assets; ++a) ids.push_back(asset_id(a));
  auto conn = orvix::db::open(source + "/library.db");
  // Best of three, taken in turn, each from the page cache and after the
  // previous run's written pages have reached the disk (so neither side pays
  // for the other's writeback).
  plain_copy(source + "/media", work + "/warm");
  fs::remove_all(work + "/warm");
  // Larger than any real time, so the first round replaces it.
  double base = 1e300;
  double ours = 1e300;
  for (int round = 0; round < 3; ++round) {
    ::sync();
    base = std::min(base, plain_copy(source + "/media", work + "/plain"));
    fs::remove_all(work + "/plain");
    ::sync();
    ours = std::min(ours, export_package(conn, ids, work + "/packages"));
    fs::remove_all(work + "/packages");
  }
  print_ratio("package", ours, base, 1.2);

  const auto assets = workbook_assets(args.rows);
  std::vector<fs::path> names;
  // names.size() is the index of the asset being added, so asset 12 becomes day2/clip12.mp4, the
  // same day folder as in its path.
  for (const auto& a : assets) names.emplace_back("day" + std::to_string(names.size() % 10) + "/" + a.file_name);
  const std::vector<bool> copied(assets.size(), true);
  const auto build_start = Clock::now();
  // The baseline gets the text of the last part returned, so it deflates the text built from these
  // same assets.
  const std::string sheet = orvix::package_export::footage_log_parts(assets, names, copied).back().second;
  const double build_ms = ms_since(build_start);
  const double sheet_base = write_sheet_directly(work + "/sheet.zip", sheet);
  const auto start = Clock::now();
  // This call gets the assets rather than the finished text, while the baseline's time leaves out
  // the building, which is printed separately.
  orvix::package_export::write_footage_log(work, "Bench", assets, names, copied);
  const double sheet_ours = ms_since(start);
  std::printf("sheet %.1f MiB, its text built in %.1f ms\n", static_cast<double>(sheet.size()) / 1048576.0, build_ms);
  print_ratio("workbook", sheet_ours, sheet_base, 2.0);
  // Only the run folder goes; the source and its marker stay for the next run.
  fs::remove_all(work);
  namespace b = orvix::bench;
  // The limits repeat those given to print_ratio above, so change them together.
  b::print_json_line("package_export",
                     {b::at_most("package", ours / base, 1.2), b::at_most("workbook", sheet_ours / sheet_base, 2.0)});
  return 0;
}

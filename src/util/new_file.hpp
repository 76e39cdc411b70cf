// Writing a file at a place a caller named: a new file is made beside it and
// put in its place only when complete, and only while that place still holds
// what was there when it was checked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "util/unique_fd.hpp"

namespace orvix::util {

// A file by what it is: its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
inline FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }
// What `path` names (links followed), or none when nothing is there.
std::optional<FileId> file_id_of(const std::string& path);

// What a place to write held when it was checked: its folder (links
// followed) and the entry at its name (a link itself, not followed), none
// when nothing was there.
struct CheckedPlace {
  std::optional<FileId> folder;
  std::optional<FileId> entry;
};
// The place `path` is now, as a check records it.
CheckedPlace checked_place(const std::string& path);

// A new file, `temp_name` in the folder of `dest`, created with
// O_EXCL|O_NOFOLLOW (never an existing file, never through a link) and
// removed again unless it is committed. `shown` is the name an error of
// creating it carries ("create <shown>: <system's reason>").
//
// For a file another process writes by name (ffmpeg), `Maker::child` makes
// `temp_name` a new folder of this process's own instead, and the child is
// handed a name inside it through this process's descriptor of that folder
// (child_path), so no name swapped in anywhere leads the child elsewhere;
// the child creates the file there as new. commit then takes only a regular
// file with no other name.
//
// With a checked place, commit replaces what is at `dest` only while that is
// still the entry that was checked (or nothing); without one it never
// replaces anything. While unfinished writes are recorded (see
// remove_unfinished_writes) the file is noted there until it is committed or
// removed, so a killed engine's leftover is removed at the next start.
class NewFile {
 public:
  enum class Maker { self, child };
  NewFile(const std::string& dest, const std::string& temp_name, const std::string& shown,
          std::optional<CheckedPlace> checked, const std::string& record_dir, Maker maker = Maker::self);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // The descriptor the content is written through (none for Maker::child).
  int fd() const { return fd_.get(); }
  // Its path, for a writer in this process that is handed a name (an archive
  // library): only ever this new file's own name.
  const std::string& temp_path() const { return temp_path_; }
  // For Maker::child: the name the child writes, "/proc/<pid>/fd/<folder's
  // descriptor>/<dest's file name>", which keeps dest's extension.
  std::string child_path() const;
  // Closes the descriptor now (for a writer that works by name); a failed
  // close is an error "write <dest>: <reason>".
  void close_descriptor();

  // Puts the file at `dest`. Refused with "create <dest>: something else was
  // put there after it was checked" when the place no longer holds what was
  // checked (its folder or the entry at its name), and with
  // "create <dest>: File exists" when nothing may be replaced; the new file
  // is then removed.
  void commit();
  // Removes the unfinished file now (as dropping it does).
  void discard();

 private:
  void put_in_place();
  void remove_unfinished();
  void replace_checked_entry(int from_dir, const char* from);
  Error changed_since_check() const;
  std::string dest_;
  std::string leaf_;
  std::string temp_name_;
  std::string temp_path_;
  std::optional<CheckedPlace> checked_;
  Maker maker_;
  UniqueFd dir_;
  UniqueFd fd_;
  UniqueFd child_dir_;  // Maker::child: the new folder the child writes in
  void note_unfinished(const std::string& data_dir);
  void drop_note();

  std::string record_;
  UniqueFd record_fd_;
  bool committed_ = false;
};

// Copies everything from the descriptor `from` (at its offset) to `to`:
// 0, or the errno of the failed read or write.
int copy_all(int from, int to);

// The folder under the data directory where unfinished writes are noted.
std::string unfinished_writes_dir(const std::string& data_dir);

// Removes what writes a killed engine left unfinished: each noted new file,
// and the archive library's temporary copies of it ("<name>.XXXXXX"), when it
// is a regular file (a link there is removed, never followed), and each
// noted folder a child wrote in, with the files and links in it. Returns the
// number of files removed; nothing here fails.
std::size_t remove_unfinished_writes(const std::string& data_dir);

// Whether `name` is one of the temporary files the archive library fills
// before it puts an archive named `archive_name` in place (that name, ".",
// six letters or digits); a killed writer leaves it behind.
bool is_archive_copy(std::string_view name, std::string_view archive_name);

// A test seam: when ORVIX_WRITE_GATE names a FIFO, every commit first waits
// for a writer to open it and close it again.
void wait_at_write_gate();

}  // namespace orvix::util

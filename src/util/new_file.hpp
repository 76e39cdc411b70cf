// Writing a file at a place a caller named: the place's folder is held open
// from the check to the commit, a new file is made in it under a short name
// of its own and put in place only when complete, and only while the place
// still holds what was there when it was checked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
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
// What the descriptor is open on, or none when fstat fails.
std::optional<FileId> file_id_of(int fd);

// A folder held open: every later step is taken relative to its descriptor,
// so a name swapped anywhere along its path afterwards changes nothing. Its
// text (links resolved when it was opened) serves messages and records only.
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(HeldFolder&&) = default;
  HeldFolder& operator=(HeldFolder&&) = default;

  // Opens the folder `path` names (links resolved once, the last step never
  // through a link). Fails with "create <shown>: <system's reason>".
  static HeldFolder open(const std::string& path, const std::string& shown);
  // The folder `name` in this one, made first when `create` (one that is
  // there is taken), never through a link. Fails with "create <shown>:
  // <system's reason>".
  HeldFolder child(const std::string& name, bool create, const std::string& shown) const;
  // The folder `name` made new in this one, none when the name is taken.
  std::optional<HeldFolder> new_child(const std::string& name, const std::string& shown) const;
  // The folders of `relative` below this one, one step at a time, as child.
  HeldFolder below(const std::string& relative, bool create, const std::string& shown) const;
  // A second descriptor of the same folder.
  HeldFolder dup() const;

  // Marks the folder as the user's: what the engine makes in it, and in
  // the folders it makes below it, takes the user's own umask
  // (remember_user_umask) instead of the engine's private one.
  void hand_to_user() { users_ = true; }
  bool users() const { return users_; }

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const FileId& id() const { return id_; }
  const std::string& text() const { return text_; }

 private:
  HeldFolder(UniqueFd fd, std::string text);
  UniqueFd fd_;
  FileId id_;
  std::string text_;
  bool users_ = false;
};

// The umask the process had before it made its own files private; what it
// makes for the user (HeldFolder::hand_to_user) is given the mode that umask
// leaves of 0666 (files) or 0777 (folders). Until it is remembered, what is
// made keeps the mode the process umask gives.
void remember_user_umask(mode_t mask);

// A place to write as a check found it: the folder held, the name in it, and
// the entry at that name then (a link itself, not followed), none when
// nothing was there. `shown` is the path as the caller gave it.
struct Place {
  HeldFolder folder;
  std::string name;
  std::optional<FileId> entry;
  std::string shown;
};
// The place `path` is now, its folder held (for callers that name their own
// files: a check of the client's path holds its folder itself). Fails as
// HeldFolder::open.
Place place_of(const std::string& path);
// The place `name` in `folder` is now.
Place place_in(const HeldFolder& folder, const std::string& name, const std::string& shown);

// A new file in the place's folder under a temporary name of the engine's
// own shape (is_temp_name), created with O_EXCL|O_NOFOLLOW (never an
// existing file, never through a link) and removed again unless it is
// committed. An error of creating it reads "create <shown>: <reason>".
//
// The descriptor the file was made with stays open until after it is put in
// place: the name is taken only while it still names that open file (device,
// inode and type), and an inode held open is never given to another file, so
// nothing made at the temporary name meanwhile can pass for it. A child
// process (ffmpeg) writes the file through that same descriptor
// (descriptor_path), never by a name.
//
// With Replace::checked, commit replaces what is at the name only while that
// is still the entry the place records (or nothing); with Replace::nothing it
// never replaces anything. While unfinished writes are recorded (see
// remove_unfinished_writes) the file is noted there until it is committed or
// removed, so a killed engine's leftover is removed at the next start.
class NewFile {
 public:
  enum class Replace { nothing, checked };
  NewFile(const Place& place, Replace replace, const std::string& data_dir);
  // The same, taking the place's held folder over instead of opening it again.
  NewFile(Place&& place, Replace replace, const std::string& data_dir);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // The descriptor the content is written through.
  int fd() const { return fd_.get(); }
  // The name another process writes the file by: this process's descriptor
  // of it (util::platform::descriptor_path), which leads to the open file
  // whatever is done to any name meanwhile.
  std::string descriptor_path() const;

  // Puts the file at the place's name. Refused with "create <shown>:
  // something else was put there after it was checked" when the place no
  // longer holds what was checked, with "create <shown>: File exists" when
  // nothing may be replaced, and with "create <shown>: the new file was
  // replaced before it was put in place" when the temporary name no longer
  // names the file this process wrote; what this process made is removed
  // then, and nothing else.
  void commit();
  // Removes the unfinished file now (as dropping it does).
  void discard();

 private:
  void make_temp();
  bool make_unnamed_then_link(int tries);
  void put_in_place();
  bool is_ours(int dir, const std::string& name) const;
  void remove_unfinished();
  void replace_checked_entry();
  Error changed_since_check() const;
  Error replaced_before_commit() const;
  void note_unfinished(const std::string& data_dir);
  void note_made();
  void drop_note();

  HeldFolder dir_;
  std::string leaf_;
  std::string shown_;
  std::optional<FileId> checked_entry_;
  Replace replace_;
  std::string temp_name_;
  FileId made_;  // what this process created at temp_name_, held open in fd_
  std::uint64_t birth_ = 0;  // when it was made; 0 when not known
  UniqueFd fd_;

  UniqueFd records_;
  std::string record_;
  UniqueFd record_fd_;
  bool committed_ = false;
};

// Copies everything from the descriptor `from` (at its offset) to `to`:
// 0, or the errno of the failed read or write.
int copy_all(int from, int to);

// The folder under the data directory where unfinished writes are noted.
std::string unfinished_writes_dir(const std::string& data_dir);

// Whether `name` has the shape of the engine's temporary names: "." and the
// engine's prefix and a fixed number of hex digits, short enough to fit
// beside any name.
bool is_temp_name(std::string_view name);

// Removes what writes a killed engine left unfinished, as their notes record
// them: the records folder and each note are opened without following links,
// a note names the folder (by device and inode as well as its text), the
// temporary name (of the engine's shape only) and what was made there (its
// inode and birth time), and an entry is removed only while it still is that
// file. A note whose folder is not where it says stays for a later start.
// Returns the number of entries removed; nothing here fails.
std::size_t remove_unfinished_writes(const std::string& data_dir);

// A test seam: when ORVIX_WRITE_GATE names a FIFO, every commit first waits
// for a writer to open it and close it again.
void wait_at_write_gate();

}  // namespace orvix::util

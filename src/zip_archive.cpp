/*
 * Reads and writes zip archives through libzip and turns its failures into thrown errors. Reading
 * goes from a descriptor to an archive handle and on to an entry, which streams either through
 * libzip's decoder or, for plain stored data, through two raw ranges whose CRC is summed here.
 * Writing gives libzip a callback over the caller's descriptor; adding an entry only registers its
 * source, and the bytes are pulled when `finish` closes the archive. Entries read through the
 * archive's handle, so they are to be read while the archive is still open.
 */
#include "zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "util/system_env.hpp"

#include "util/regular_file.hpp"
#include "util/unique_fd.hpp"

namespace orvix::zip_archive {

namespace {

// The text belongs to the error object, so it is copied before the object is torn down.
std::string code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

// A stored entry (kept as it is, not encrypted, both sizes the same) is read
// as it lies in the archive and its CRC-32 taken here: libzip checks a whole
// entry with zlib's table-driven CRC, which costs about as much as copying the
// bytes, and leaves a read of part of an entry unchecked. So the bytes come in
// two parts, all but the last byte and then the last byte, each a range of the
// entry that libzip reads without a check of its own.
struct Entry::Stored {
  std::array<zip_source_t*, 2> parts{};
  // Moves forward only; once it passes the last range, further reads go straight to the CRC
  // comparison.
  std::size_t current = 0;
  std::uint32_t expected_crc = 0;
  std::uint32_t crc = 0;

  Stored() = default;
  Stored(const Stored&) = delete;
  Stored& operator=(const Stored&) = delete;
  // A slot is still null when the source for it could not be made, so each is tested before it is
  // freed.
  ~Stored() {
    for (auto* part : parts) {
      if (part != nullptr) zip_source_free(part);
    }
  }

  // A call does not cross from one range into the next: ten bytes read with a large buffer come as
  // 9, then 1, then 0.
  std::size_t read(char* buffer, std::size_t size) {
    // Without this, an empty request would look like the end of both ranges and compare an
    // unfinished CRC.
    if (size == 0) return 0;
    for (; current < parts.size(); ++current) {
      const zip_int64_t n = zip_source_read(parts[current], buffer, size);
      if (n < 0) throw Error(zip_error_strerror(zip_source_error(parts[current])));
      if (n > 0) {
        crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, buffer, static_cast<std::size_t>(n)));
        return static_cast<std::size_t>(n);
      }
    }
    // Reached once both ranges are drained, so a caller that stops before it gets 0 has had no
    // checksum verdict.
    if (crc != expected_crc) throw Error(code_text(ZIP_ER_CRC));
    return 0;
  }
};

Entry::Entry(::zip_file* handle) : handle_(handle) {}

Entry::Entry(std::unique_ptr<Stored> stored) : stored_(std::move(stored)) {}

Entry::Entry(Entry&& other) noexcept : handle_(other.handle_), stored_(std::move(other.stored_)) {
  other.handle_ = nullptr;
}

Entry::~Entry() {
  if (handle_ != nullptr) zip_fclose(handle_);
}

std::size_t Entry::read(char* buffer, std::size_t size) {
  // `open_entry` sets either the stored reader or the libzip handle, and this picks whichever the
  // entry has.
  if (stored_) return stored_->read(buffer, size);
  zip_int64_t n = zip_fread(handle_, buffer, size);
  if (n < 0) throw Error(zip_file_strerror(handle_));
  return static_cast<std::size_t>(n);
}

Archive::~Archive() {
  if (handle_ != nullptr) zip_discard(handle_);
}

Archive Archive::open(const std::string& path) {
  util::UniqueFd fd;
  try {
    fd = util::open_regular_file(path, "open");
  } catch (const Error& e) {
    // Gives a file that cannot be opened its own code, apart from one that opens but is no zip.
    throw Error({os_text_or_what(e)}, ErrorKind::archive, kFileNotOpened);
  }
  int code = 0;
  // On failure libzip leaves the descriptor with `fd`, so it is given up only after a handle has
  // come back.
  zip_t* handle = zip_fdopen(fd.get(), 0, &code);
  // On success the archive owns the descriptor and closes it with itself.
  if (handle != nullptr) fd.release();
  if (handle == nullptr) {
    throw Error({code_text(code)}, ErrorKind::archive, kNotAnArchive);
  }
  return Archive(handle);
}

std::uint64_t Archive::entry_count() const {
  zip_int64_t count = zip_get_num_entries(handle_, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::optional<std::string> Archive::name(std::uint64_t index) const {
  const char* raw = zip_get_name(handle_, index, ZIP_FL_ENC_GUESS);
  if (raw == nullptr) return std::nullopt;
  return std::string(raw);
}

std::optional<std::uint64_t> Archive::find(const std::string& name) const {
  zip_int64_t index = zip_name_locate(handle_, name.c_str(), 0);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

std::optional<std::uint64_t> Archive::declared_size(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // A successful stat may still lack the size, which is why the valid bits are tested as well.
  if (zip_stat_index(handle_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
  return st.size;
}

Entry Archive::open_entry(std::uint64_t index) const {
  constexpr zip_uint64_t kStoredFacts =
      ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
  zip_stat_t st;
  zip_stat_init(&st);
  // The raw path needs each of these facts to be known. Two bytes is the least that gives both
  // ranges something to read: a size of 5 splits into offsets 0 to 3 and offset 4. Anything else
  // takes libzip's ordinary path below.
  if (zip_stat_index(handle_, index, 0, &st) == 0 && (st.valid & kStoredFacts) == kStoredFacts &&
      st.comp_method == ZIP_CM_STORE && st.encryption_method == ZIP_EM_NONE && st.size == st.comp_size &&
      st.size >= 2) {
    auto stored = std::make_unique<Entry::Stored>();
    stored->expected_crc = st.crc;
    const zip_uint64_t last = st.size - 1;
    // Both sources are handed to `stored` before either is checked, so a throw below frees
    // whichever was made.
    stored->parts = {zip_source_zip(handle_, handle_, index, 0, 0, static_cast<zip_int64_t>(last)),
                     zip_source_zip(handle_, handle_, index, 0, last, 1)};
    for (auto* part : stored->parts) {
      if (part == nullptr) throw Error(zip_strerror(handle_));
      if (zip_source_open(part) < 0) throw Error(zip_error_strerror(zip_source_error(part)));
    }
    return Entry(std::move(stored));
  }
  zip_file_t* file = zip_fopen_index(handle_, index, 0);
  if (file == nullptr) throw Error(zip_strerror(handle_));
  return Entry(file);
}

namespace {

// DOS date of 1980-01-01 ((1980 - 1980) << 9 | 1 << 5 | 1) at 00:00:00.
constexpr std::uint16_t kEarliestDosDate = 33;
constexpr std::uint16_t kEarliestDosTime = 0;

}  // namespace

Writer::~Writer() {
  if (handle_ != nullptr) zip_discard(handle_);
}

namespace {

// The archive's bytes go through a descriptor the caller opened, at its
// offset from 0; nothing is looked up by name, renamed or removed. Reading
// back is never needed: the archive is opened as a new one (ZIP_TRUNCATE).
struct DescriptorTarget {
  int fd;
  // Keeps the last failure until libzip asks for it with ZIP_SOURCE_ERROR.
  zip_error_t error;
};

zip_int64_t failed(DescriptorTarget& target, int zip_code, int err) {
  zip_error_set(&target.error, zip_code, err);
  return -1;
}

// libzip drives the whole write through this one function. A negative result signals failure, and
// the reason is then fetched by a separate command.
zip_int64_t descriptor_target(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& target = *static_cast<DescriptorTarget*>(state);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &target.error);
      if (st == nullptr) return -1;
      struct stat file {};
      if (::fstat(target.fd, &file) != 0) return failed(target, ZIP_ER_READ, errno);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(file.st_size);
      st->mtime = file.st_mtime;
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(*st);
    }
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_COMMIT_WRITE:
      return 0;
    case ZIP_SOURCE_READ:
      return 0;
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      // Beginning and rolling back both empty the file. Truncating does not move the offset, so
      // without the seek the next write would leave a hole at the front.
      if (::ftruncate(target.fd, 0) != 0 || ::lseek(target.fd, 0, SEEK_SET) < 0) {
        return failed(target, ZIP_ER_WRITE, errno);
      }
      return 0;
    case ZIP_SOURCE_WRITE:
      // `write_all` gives 0 for success and otherwise the error number, which is passed on to
      // libzip.
      if (const int err = util::write_all(target.fd, std::string_view(static_cast<const char*>(data), len))) {
        return failed(target, ZIP_ER_WRITE, err);
      }
      return static_cast<zip_int64_t>(len);
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &target.error);
      if (args == nullptr) return -1;
      // libzip moves back to fill in an entry's header once its sizes are known, so the descriptor
      // must be seekable; a pipe fails here.
      if (::lseek(target.fd, args->offset, args->whence) < 0) return failed(target, ZIP_ER_SEEK, errno);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t at = ::lseek(target.fd, 0, SEEK_CUR);
      if (at < 0) return failed(target, ZIP_ER_TELL, errno);
      return at;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&target.error, data, len);
    case ZIP_SOURCE_FREE: {
      zip_error_fini(&target.error);
      const std::unique_ptr<DescriptorTarget> owned(&target);  // the source owned it; it goes with it
      return 0;
    }
    default:
      return failed(target, ZIP_ER_OPNOTSUPP, 0);
  }
}

}  // namespace

Writer Writer::create(int fd) {
  auto target = std::make_unique<DescriptorTarget>();
  target->fd = fd;
  // Two error objects are in play: this one serves the callback for the life of the source, the
  // local one reports on creating and opening.
  zip_error_init(&target->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(descriptor_target, target.get(), &error);
  if (source == nullptr) {
    zip_error_fini(&target->error);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error(text);
  }
  target.release();  // the source frees it
  zip_t* handle = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (handle == nullptr) {
    // A failed open leaves the source with the caller; freeing it runs ZIP_SOURCE_FREE, which also
    // deletes the target.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error(text);
  }
  zip_error_fini(&error);
  return Writer(handle);
}

void Writer::add_source(const std::string& name, zip_source_t* source, Method method) {
  // Callers pass the result of making a source straight in, so a failure there arrives as null
  // with its reason in the archive handle.
  if (source == nullptr) throw Error(zip_strerror(handle_));
  // The archive owns the source only after this succeeds, hence the free on failure. A name
  // already in the archive fails too, as no overwrite flag is given.
  const zip_int64_t index = zip_file_add(handle_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw Error(zip_strerror(handle_));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  // Level 0 is libzip's default deflate level.
  const zip_int32_t compression = method == Method::stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  if (zip_set_file_compression(handle_, at, compression, 0) != 0 ||
      zip_file_set_dostime(handle_, at, kEarliestDosTime, kEarliestDosDate, 0) != 0) {
    throw Error(zip_strerror(handle_));
  }
}

void Writer::add_file(const std::string& name, const std::string& path, Method method) {
  // Start 0 and length -1 take the file from its beginning to its end.
  add_source(name, zip_source_file(handle_, path.c_str(), 0, -1), method);
}

void Writer::add_bytes(const std::string& name, std::string bytes, Method method) {
  // The buffer source points at the bytes without copying them, so they are stored first and the
  // pointer is taken from the stored string. The final 0 keeps libzip from freeing them.
  buffers_.push_back(std::move(bytes));
  const auto& kept = buffers_.back();
  add_source(name, zip_source_buffer(handle_, kept.data(), kept.size(), 0), method);
}

void Writer::finish() {
  // The buffers must outlive this call, which is where they are read. When it fails the handle
  // stays set, and the destructor discards the archive.
  if (zip_close(handle_) != 0) throw Error(zip_strerror(handle_));
  handle_ = nullptr;
  buffers_.clear();
}

}  // namespace orvix::zip_archive

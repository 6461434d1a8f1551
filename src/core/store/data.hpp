#pragma once
// The data file: the one document saved atomically after every change, with three rotating
// backups, and loaded once at start with recovery from a damaged or undecryptable file.
//
// Files beside `quibrelle.json` (all 0600, in a 0700 directory):
//   quibrelle.json.tmp-<uuid>             the document being saved, and the main file being kept as
//                                         the next .bak1 until the backups rotate; gone after the
//                                         save, or at the next start after a save that was killed
//   quibrelle.json.bak1 .bak2 .bak3       the main file before the last, second-last, third-last save
//   quibrelle.json.corrupt-<stamp>[-n]    an unparsable main file, kept aside at load
//   quibrelle.json.undecryptable-<stamp>  a copy of a main file whose credentials could not be
//                                         decrypted, kept so a later restore of the right salt or
//                                         machine can still recover them
//   .quibrelle.salt                       the salt of the credential key
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.hpp"
#include "core/store/models.hpp"
#include "core/base/result.hpp"

namespace quibrelle {

inline constexpr std::string_view kDataFileName = "quibrelle.json";
inline constexpr std::int64_t kHistoryRetentionSec = 604800;  // seven days
inline constexpr std::size_t kHistoryPointsPerStation = 3000;
inline constexpr std::size_t kReadRemindersKept = 100;

// The file operations the store performs. The system implementation is the default; tests pass
// one that fails on purpose to check that a failed save leaves everything as it was. Errors are
// the system's text, naming the operation and the path.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates the directory and missing ancestors as 0700 and narrows the directory itself to 0700.
  virtual Status create_private_dir(const std::filesystem::path& dir);
  // Creates a file that must not exist yet (0600), writes the pieces one after the other and syncs
  // its data.
  virtual Status write_new_file(const std::filesystem::path& path, std::span<const std::string_view> pieces);
  // Renames, replacing the target in one step.
  virtual Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Renames unless the target exists; false when it does.
  virtual Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Hard-links `to` to `from` unless `to` exists; false when it does.
  virtual Result<bool> link_new(const std::filesystem::path& from, const std::filesystem::path& to);
  // Copies into a new file (0600, must not exist), synced.
  virtual Status copy_new(const std::filesystem::path& from, const std::filesystem::path& to);
  // Removes a file; a missing file is not an error.
  virtual Status remove(const std::filesystem::path& path);
  // Narrows a file to 0600; a symbolic link is left as it is.
  virtual Status make_private(const std::filesystem::path& path);
  virtual Status sync_dir(const std::filesystem::path& dir);
  // Any failure to read the status counts as absent.
  virtual bool exists(const std::filesystem::path& path);
  // A regular file itself, not a symbolic link to one; any failure counts as not.
  virtual bool is_plain_file(const std::filesystem::path& path);
  // The entries of a directory; none when it cannot be read.
  virtual std::vector<std::filesystem::path> list_dir(const std::filesystem::path& dir);
  virtual Result<std::string> read_file(const std::filesystem::path& path);
};

FileOps& system_file_ops();

// What load_data gives the set-up step.
struct LoadedData {
  AppData app_data;
  std::optional<PersistenceNotice> notice;
  // The main file was unparsable and a backup was read: the caller saves so a main file exists.
  bool restored_from_backup = false;
};

struct DataFileError {
  enum class Kind { Read, Parse, Decrypt };
  Kind kind;
  std::string message;
};

// Saves the document (credentials encrypted in a copy). Safe to call from several threads; saves
// run one at a time. On failure the main file is as it was, no temporary file remains and every
// backup is still there: nothing but the temporary files is touched before the new file is in place.
// The next .bak1 is taken before that (a hard link of a main file of its own, a copy of one reached
// through a symbolic link) and the backups rotate after it. Once the new file is in place the save
// has succeeded: a rotation or directory sync that fails after it is reported on standard error.
Status persist_data(const std::filesystem::path& path, const AppData& data, FileOps& ops = system_file_ops());

// Loads the document at start. Fails only when an unparsable main file cannot be kept aside.
// Temporary files of saves that were cut short are removed first.
Result<LoadedData> load_data(const std::filesystem::path& path, FileOps& ops = system_file_ops());

// Reads, parses, decrypts and repairs one file (the main file or a backup).
std::expected<AppData, DataFileError> parse_data_file(const std::filesystem::path& path,
                                                       FileOps& ops = system_file_ops());

// The repairs every loaded document goes through.
AppData normalize_loaded_data(AppData data);

// Drops points older than `cutoff` and keeps each station's last `max_per_station` points.
void trim_balance_history(BalanceHistory& history, std::int64_t cutoff, std::size_t max_per_station);

// Appends one point, then trims as trim_balance_history does, for a history in which every station
// already has at most `max_per_station` points (every change to the history keeps it so): only the
// new point's station can be over, so only its points are counted. Cheaper than a full trim on a
// long history, which a refresh merges into under the data lock.
void append_balance_history_point(BalanceHistory& history, BalanceHistoryPoint point, std::int64_t cutoff,
                                  std::size_t max_per_station);

// "<file name>.<suffix>" in the same directory ("quibrelle.json" when the path has no file name).
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// A fresh random version-4 UUID, lower case with hyphens.
std::string random_uuid_v4();

}  // namespace quibrelle

#include "authorized_keys.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"
#include "file_io.h"
#include "path.h"
#include "placement.h"
#include "text.h"

namespace haldrin {
namespace {

// Whether the file the placement reaches now is still the one whose status
// `read` holds (nullopt: there was none): same device, inode, size and
// modification time, or still absent. A writer that replaced or rewrote it
// since changes at least one of them.
bool unchangedSince(const Placement& placement,
                    const std::optional<struct stat>& read) {
  if (!placement.file)
    return !read.has_value();
  const struct stat& now = placement.file->status;
  return read && now.st_dev == read->st_dev && now.st_ino == read->st_ino &&
         now.st_size == read->st_size &&
         now.st_mtim.tv_sec == read->st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == read->st_mtim.tv_nsec;
}

// The old file's permission bits carry over (never its set-ID or sticky
// bits). So do its owner and group: when root syncs another account's file
// in root's directories, a root-owned 0600 result would lock that account
// out, because the SSH daemon reads the file as the account.
Replacement replacementOf(const MergedLines& merged) {
  Replacement replacement{.prefix = ".authorized_keys.",
                          .content = merged.text,
                          .mode = 0600,
                          .owner = std::nullopt};
  if (merged.file) {
    replacement.mode = merged.file->st_mode & 0777;
    replacement.owner = FileOwner{merged.file->st_uid, merged.file->st_gid};
  }
  return replacement;
}

// The read, merge and replacement under the file's lock, with the identity
// that placed it, relative to the directory the placement holds.
// `merge(placement)` reads the file and gives a Result<MergedLines>; it is
// called once per try, since the file is read again when another writer
// changed it. With LockFile::IfThere, a run that only tells what it would
// write, the road is the same up to the first write: a lock file only where
// there is one, and no directory, temporary file or rename.
template <typename Merge>
Status mergeAndReplace(Placement& placed, const Merge& merge,
                       const Deadline& deadline,
                       const std::function<void()>& beforeCheck,
                       KeyFileLimits limits, LockFile lockFile) {
  const std::string& path = placed.shown;
  // Locked before the read when the directory is there, and the name
  // walked again under the lock, as another writer may have replaced the
  // file since the walk. When the directory is not there, there is no file
  // either; it is made only if there is something to write, and then
  // locked and read again, as another run may have come first.
  UniqueFd lock;
  const auto lockIt = [&]() -> Status {
    TRY_ASSIGN(lock, lockPlaced(placed, deadline, lockFile));
    return placeFinalAgain(placed);
  };
  if (placed.missing.empty())
    TRY(lockIt());

  int changes = 0;
  for (;;) {
    TRY_ASSIGN(const MergedLines merged, merge(placed));
    if (merged.text.empty())
      return {};
    // A file the next run could not read would stop every sync, prune and
    // check of it from then on.
    TRY(fitsReadBack(path, "the merged file", merged.text.size(), limits,
                     "remove keys at the key service or lines from the "
                     "file"));
    // What the file would become is known: the directories it would need
    // are only asked about, and nothing is put in their place.
    if (lockFile == LockFile::IfThere)
      return checkMakeDirectories(placed);
    if (!placed.missing.empty()) {
      TRY(makeDirectories(placed));
      TRY(lockIt());
      continue;
    }
    TRY_ASSIGN(PreparedReplacement prepared,
               prepareReplacement(placed, replacementOf(merged)));
    if (beforeCheck)
      beforeCheck();
    TRY(placeFinalAgain(placed));
    if (unchangedSince(placed, merged.file)) {
      TRY(prepared.commit());
      TRY(lock.close(lockShown(placed)));
      return closePlaced(placed);
    }
    // Renaming now would drop what the other writer added: merge again.
    if (++changes == kAuthorizedKeysTries)
      return fail(path + ": changed by another writer in each of " +
                  std::to_string(kAuthorizedKeysTries) + " tries");
  }
}

// mergeAndReplace on the path placed as its owner: as root, as the account
// that the walk names, if any, on the walk that account makes itself.
template <typename Merge>
Status replaceAsOwner(const std::string& path, const Merge& merge,
                      const Deadline& deadline,
                      const std::function<void()>& beforeCheck,
                      KeyFileLimits limits, LockFile lockFile) {
  TRY_ASSIGN(OwnedPlacement owned,
             placeAsOwner(path, FinalFile::Ignored, Acting::WhilePlaced));
  Status done = mergeAndReplace(owned.placed, merge, deadline, beforeCheck,
                                limits, lockFile);
  if (!done && owned.account)
    return fail(Error::wrap("acting as " + describeAccount(*owned.account) +
                                ": ",
                            std::move(done.error())));
  return done;
}

// The one road of writeAuthorizedKeys and previewAuthorizedKeys.
Result<KeyChanges> mergeInto(const std::string& path, const KeyList& keys,
                             const Deadline& deadline,
                             const Tracking& tracking,
                             const std::function<void()>& beforeCheck,
                             const CheckChanges& checkChanges,
                             KeyFileLimits limits, LockFile lockFile) {
  // The changes of the last try: the one whose text was renamed into place,
  // or found empty and not written.
  KeyChanges changes;
  const auto merge = [&](const Placement& placed) -> Result<MergedLines> {
    // Read with room for the merge, so that it is done in the buffer the
    // file is read into.
    TRY_ASSIGN(std::optional<FileText> file,
               readPlaced(placed, mergeRoom(keys)));
    MergedLines merged = mergeFileText(std::move(file), keys, tracking);
    if (checkChanges)
      TRY(checkChanges(merged.changes));
    changes = std::move(merged.changes);
    return merged;
  };
  TRY(replaceAsOwner(path, merge, deadline, beforeCheck, limits, lockFile));
  return changes;
}

} // namespace

Result<KeyChanges>
writeAuthorizedKeys(const std::string& path, const KeyList& keys,
                    const Deadline& deadline, const Tracking& tracking,
                    const std::function<void()>& beforeCheck,
                    const CheckChanges& checkChanges, KeyFileLimits limits) {
  return mergeInto(path, keys, deadline, tracking, beforeCheck, checkChanges,
                   limits, LockFile::Make);
}

Result<KeyChanges>
previewAuthorizedKeys(const std::string& path, const KeyList& keys,
                      const Deadline& deadline, const Tracking& tracking,
                      const CheckChanges& checkChanges,
                      KeyFileLimits limits) {
  return mergeInto(path, keys, deadline, tracking, {}, checkChanges, limits,
                   LockFile::IfThere);
}

std::string defaultAuthorizedKeysPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || trimSpace(home).empty())
    return ".ssh/authorized_keys";
  return joinPath(home, ".ssh/authorized_keys");
}

} // namespace haldrin

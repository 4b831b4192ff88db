#include "authorized_keys.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"
#include "file_io.h"
#include "identity.h"
#include "path.h"
#include "text.h"

namespace haldrin {
namespace {

// Whether the file at `path` is still the one whose status `read` holds
// (nullopt: there was none): same device, inode, size and modification
// time, or still absent. A writer that replaced or rewrote it since changes
// at least one of them.
Result<bool> unchangedSince(const std::string& path,
                            const std::optional<struct stat>& read) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) {
    if (errno == ENOENT)
      return !read.has_value();
    return fail(Error::fromErrno("stat", path, errno));
  }
  return read && now.st_dev == read->st_dev && now.st_ino == read->st_ino &&
         now.st_size == read->st_size &&
         now.st_mtim.tv_sec == read->st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == read->st_mtim.tv_nsec;
}

// The old file's permission bits carry over (never its set-ID or sticky
// bits). So do its owner and group: when root syncs another account's file
// in root's directories, a root-owned 0600 result would lock that account
// out, because the SSH daemon reads the file as the account.
ReplaceRequest replacementOf(const std::string& path,
                             const MergedLines& merged) {
  ReplaceRequest request{.path = path,
                         .prefix = ".authorized_keys.",
                         .content = merged.text,
                         .mode = 0600,
                         .owner = std::nullopt};
  if (merged.file) {
    request.mode = merged.file->st_mode & 0777;
    request.owner = FileOwner{merged.file->st_uid, merged.file->st_gid};
  }
  return request;
}

// The read, merge and replacement under the directory lock, with the
// identity already in force. `merge(path)` reads the file and gives a
// Result<MergedLines>; it is called once per try, since the file is read
// again when another writer changed it.
template <typename Merge>
Status mergeAndReplace(const std::string& path, const Merge& merge,
                       const Deadline& deadline,
                       const std::function<void()>& beforeCheck) {
  const std::string dir = parentDirectory(path);
  // Locked before the read when the directory is there. When it is not,
  // there is no file either; it is made only if there is something to
  // write, and then locked and read again, as another run may have come
  // first.
  UniqueFd lock;
  Result<UniqueFd> locked = lockDirectory(dir, deadline);
  if (locked)
    lock = std::move(*locked);
  else if (locked.error().sysErrno() != ENOENT)
    return fail(std::move(locked.error()));

  int changes = 0;
  for (;;) {
    TRY_ASSIGN(const MergedLines merged, merge(path));
    if (merged.text.empty())
      return {};
    if (!lock) {
      TRY(createParentDirectories(path));
      TRY_ASSIGN(lock, lockDirectory(dir, deadline));
      continue;
    }
    TRY_ASSIGN(PreparedReplacement prepared,
               PreparedReplacement::prepare(replacementOf(path, merged)));
    if (beforeCheck)
      beforeCheck();
    TRY_ASSIGN(const bool unchanged, unchangedSince(path, merged.file));
    if (unchanged) {
      TRY(prepared.commit(&lock));
      return lock.close(dir);
    }
    // Renaming now would drop what the other writer added: merge again.
    if (++changes == kAuthorizedKeysTries)
      return fail(path + ": changed by another writer in each of " +
                  std::to_string(kAuthorizedKeysTries) + " tries");
  }
}

// mergeAndReplace, as the owner of `path` when run as root.
template <typename Merge>
Status replaceAsOwner(const std::string& path, const Merge& merge,
                      const Deadline& deadline,
                      const std::function<void()>& beforeCheck) {
  if (::geteuid() != 0)
    return mergeAndReplace(path, merge, deadline, beforeCheck);

  // As root, the steps work on the path that was walked, so that "..",
  // which the walk takes lexically, cannot lead them elsewhere.
  TRY_ASSIGN(const std::string target, absolutePath(path));
  TRY_ASSIGN(const std::optional<Account> account, owningAccount(target));
  TRY_ASSIGN(const ScopedFsIdentity identity,
             ScopedFsIdentity::assume(account));
  Status done = mergeAndReplace(target, merge, deadline, beforeCheck);
  if (!done && account)
    return fail(Error::wrap("acting as " + describeAccount(*account) + ": ",
                            std::move(done.error())));
  return done;
}

} // namespace

Status writeAuthorizedKeys(const std::string& path, const KeyList& keys,
                           const Deadline& deadline,
                           const std::function<void()>& beforeCheck) {
  const auto merge = [&keys](const std::string& file) {
    return readMergedLines(file, keys);
  };
  return replaceAsOwner(path, merge, deadline, beforeCheck);
}

Result<KeyChanges>
writeAuthorizedKeysTracked(const std::string& path, const KeyList& keys,
                           const LineList& ledger, Prune prune,
                           const Deadline& deadline,
                           const std::function<void()>& beforeCheck,
                           const CheckChanges& checkChanges) {
  // The changes of the last try: the one whose text was renamed into place,
  // or found empty and not written.
  KeyChanges changes;
  const auto merge =
      [&](const std::string& file) -> Result<MergedLines> {
    TRY_ASSIGN(TrackedFileMerge read,
               readTrackedMerge(file, keys, ledger, prune));
    changes = std::move(read.merge.changes);
    if (checkChanges)
      TRY(checkChanges(changes));
    return MergedLines{.text = std::move(read.merge.text), .file = read.file};
  };
  TRY(replaceAsOwner(path, merge, deadline, beforeCheck));
  return changes;
}

std::string defaultAuthorizedKeysPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || trimSpace(home).empty())
    return ".ssh/authorized_keys";
  return joinPath(home, ".ssh/authorized_keys");
}

} // namespace haldrin

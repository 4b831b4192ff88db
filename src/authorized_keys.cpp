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

// Whether the file is still the one whose status `read` holds (nullopt:
// there was none): same device, inode, size and modification time, or
// still absent. A writer that replaced or rewrote it since changes at least
// one of them.
Result<bool> unchangedSince(const FileAt& file,
                            const std::optional<struct stat>& read) {
  struct stat now {};
  if (::fstatat(file.directory, file.name.c_str(), &now, 0) != 0) {
    if (errno == ENOENT)
      return !read.has_value();
    return fail(Error::fromErrno("stat", file.shown, errno));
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
ReplaceRequest replacementOf(const FileAt& file, const MergedLines& merged) {
  ReplaceRequest request{.path = file.shown,
                         .prefix = ".authorized_keys.",
                         .content = merged.text,
                         .mode = 0600,
                         .owner = std::nullopt,
                         .directory = file.directory};
  if (merged.file) {
    request.mode = merged.file->st_mode & 0777;
    request.owner = FileOwner{merged.file->st_uid, merged.file->st_gid};
  }
  return request;
}

// The read, merge and replacement under the file's lock, with the identity
// already in force, on the directory that the walk reached. `merge(file)`
// reads the file and gives a Result<MergedLines>; it is called once per
// try, since the file is read again when another writer changed it.
template <typename Merge>
Status mergeAndReplace(WalkedPath walked, const std::string& path,
                       const Merge& merge, const Deadline& deadline,
                       const std::function<void()>& beforeCheck,
                       KeyFileLimits limits) {
  const std::string dir = parentDirectory(path);
  // Locked before the read when the directory is there. When it is not,
  // there is no file either; it is made only if there is something to
  // write, and then locked and read again, as another run may have come
  // first.
  UniqueFd lock;
  const std::string lockName = lockFileName(walked.name);
  const auto lockIt = [&]() -> Status {
    TRY_ASSIGN(lock, takeLockFile(FileAt{.directory = walked.directory.get(),
                                         .name = lockName,
                                         .shown = joinPath(dir, lockName)},
                                  deadline));
    return {};
  };
  if (walked.missing.empty())
    TRY(lockIt());

  int changes = 0;
  for (;;) {
    // While directories are missing, the name below them finds nothing, as
    // the kernel would tell.
    std::string name = walked.name;
    for (auto it = walked.missing.rbegin(); it != walked.missing.rend(); ++it)
      name = *it + "/" + name;
    const FileAt file{.directory = walked.directory.get(),
                      .name = std::move(name),
                      .shown = path};
    TRY_ASSIGN(const MergedLines merged, merge(file));
    if (merged.text.empty())
      return {};
    // A file the next run could not read would stop every sync, prune and
    // check of it from then on.
    TRY(fitsReadBack(path, "the merged file", merged.text.size(), limits,
                     "remove keys at the key service or lines from the "
                     "file"));
    if (!walked.missing.empty()) {
      if (walked.behindLink)
        return fail(Error::fromErrno("mkdir", dir, EEXIST));
      TRY_ASSIGN(walked.directory,
                 createDirectoriesAt(walked.directory.get(), walked.where,
                                     walked.missing));
      walked.missing.clear();
      TRY(lockIt());
      continue;
    }
    TRY_ASSIGN(PreparedReplacement prepared,
               PreparedReplacement::prepare(replacementOf(file, merged)));
    if (beforeCheck)
      beforeCheck();
    TRY_ASSIGN(const bool unchanged, unchangedSince(file, merged.file));
    if (unchanged) {
      TRY(prepared.commit());
      TRY(lock.close(joinPath(dir, lockName)));
      return walked.directory.close(dir);
    }
    // Renaming now would drop what the other writer added: merge again.
    if (++changes == kAuthorizedKeysTries)
      return fail(path + ": changed by another writer in each of " +
                  std::to_string(kAuthorizedKeysTries) + " tries");
  }
}

// mergeAndReplace on the directory that the path's walk reaches: as root,
// as the account that the walk names, if any, on the walk that account
// makes itself.
template <typename Merge>
Status replaceAsOwner(const std::string& path, const Merge& merge,
                      const Deadline& deadline,
                      const std::function<void()>& beforeCheck,
                      KeyFileLimits limits) {
  // Only root looks for an account: any other run is checked by the kernel
  // as itself already.
  TRY_ASSIGN(WalkedPath walked,
             walkPath(path, FinalFile::Ignored,
                      ::geteuid() == 0 ? Judge::FirstOwner : Judge::Nothing));
  if (!walked.owner)
    return mergeAndReplace(std::move(walked), path, merge, deadline,
                           beforeCheck, limits);

  // Walked again from "/" as the account: what root passed before the
  // account's component, and whatever lies behind it, must be within the
  // account's own reach.
  TRY_ASSIGN(const Account account, accountOf(walked.owner->uid));
  TRY_ASSIGN(const ScopedFsIdentity identity,
             ScopedFsIdentity::assume(account));
  Status done = [&]() -> Status {
    TRY_ASSIGN(WalkedPath own,
               walkPath(path, FinalFile::Ignored, Judge::Nothing));
    return mergeAndReplace(std::move(own), path, merge, deadline,
                           beforeCheck, limits);
  }();
  if (!done)
    return fail(Error::wrap("acting as " + describeAccount(account) + ": ",
                            std::move(done.error())));
  return done;
}

} // namespace

Result<KeyChanges>
writeAuthorizedKeys(const std::string& path, const KeyList& keys,
                    const Deadline& deadline, const Tracking& tracking,
                    const std::function<void()>& beforeCheck,
                    const CheckChanges& checkChanges, KeyFileLimits limits) {
  // The changes of the last try: the one whose text was renamed into place,
  // or found empty and not written.
  KeyChanges changes;
  const auto merge = [&](const FileAt& file) -> Result<MergedLines> {
    TRY_ASSIGN(MergedLines merged, readMergedLines(file, keys, tracking));
    if (checkChanges)
      TRY(checkChanges(merged.changes));
    changes = std::move(merged.changes);
    return merged;
  };
  TRY(replaceAsOwner(path, merge, deadline, beforeCheck, limits));
  return changes;
}

std::string defaultAuthorizedKeysPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || trimSpace(home).empty())
    return ".ssh/authorized_keys";
  return joinPath(home, ".ssh/authorized_keys");
}

} // namespace haldrin

#include "placement.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "path.h"

namespace haldrin {

Result<std::string> absolutePath(std::string_view path) {
  if (path.starts_with('/'))
    return cleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE)
      return fail(Error::fromErrno("getcwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, path);
}

namespace {

// The kernel's own limit on links in one resolution.
constexpr int kMaxLinks = 40;

// A directory the walk stands in.
struct Position {
  UniqueFd fd;       // O_PATH descriptor of a directory
  std::string where; // its path, links resolved
  // The directories from "/" down to this one, each with its status: what
  // realpath would give, as the kernel reached it.
  std::vector<SeenFile> chain;
};

Result<UniqueFd> duplicate(const UniqueFd& fd, const std::string& shown) {
  UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy)
    return fail(Error::fromErrno("open", shown, errno));
  return copy;
}

// One walk over a path: the position reached, the links met so far, and
// the owner found.
class Walker {
public:
  Walker(std::string_view given, FinalFile final, Judge judge)
      : given_(given), final_(final), judge_(judge) {}

  // The walk of `absolute` (which starts with "/").
  Result<Placement> run(std::string_view absolute) {
    TRY_ASSIGN(Position start, root());
    TRY_ASSIGN(Reached reached, descend(std::move(start), split(absolute)));
    std::optional<PlacedFile> file;
    if (!stopped() && reached.missing.empty()) {
      TRY_ASSIGN(file, examineFinal(reached.at, reached.name));
    }
    Placement out;
    out.owner = owner_;
    out.shown = given_;
    out.final = final_;
    out.judge = judge_;
    if (stopped())
      return out;
    out.directory = std::move(reached.at.fd);
    out.where = std::move(reached.at.where);
    out.directories = std::move(reached.at.chain);
    out.missing = std::move(reached.missing);
    out.name = std::move(reached.name);
    out.behindLink = reached.behindLink;
    out.file = std::move(file);
    return out;
  }

  // The final name `name` walked again from the directory `placement`
  // holds; an owner found on the way refuses it.
  Result<std::optional<PlacedFile>> finalAgain(const Placement& placement,
                                               const std::string& name) {
    TRY_ASSIGN(UniqueFd fd, duplicate(placement.directory, given_));
    const Position at{.fd = std::move(fd),
                      .where = placement.where,
                      .chain = placement.directories};
    TRY_ASSIGN(std::optional<PlacedFile> file, examineFinal(at, name));
    if (stopped())
      return fail(given_ + ": leads into " + owner_->component +
                  ", which is not root's alone");
    return file;
  }

private:
  struct Reached {
    Position at; // the directory that holds `name`, or the deepest one
    std::vector<std::string> missing;
    std::string name;
    bool behindLink = false; // some of `missing` come from a link's target
  };
  using Parts = std::deque<std::string>;

  static Parts split(std::string_view path) {
    Parts parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string_view::npos)
        slash = path.size();
      if (slash > pos)
        parts.emplace_back(path.substr(pos, slash - pos));
      pos = slash + 1;
    }
    return parts;
  }

  static std::string child(const std::string& where, std::string_view name) {
    return where == "/" ? "/" + std::string(name)
                        : where + "/" + std::string(name);
  }

  Error error(int err) const { return Error::fromErrno("open", given_, err); }
  bool stopped() const { return judge_ == Judge::FirstOwner && owner_; }

  // Finds the account of a component: a link's owner (who alone may have
  // chosen its target), else the one account that may write it.
  Status judge(const UniqueFd& fd, const struct stat& st,
               const std::string& where) {
    if (judge_ != Judge::FirstOwner || owner_)
      return {};
    std::optional<uid_t> writer;
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0)
        writer = st.st_uid;
    } else {
      TRY_ASSIGN(writer, soleWriter(fd, st, where));
    }
    if (writer)
      owner_ = PathOwner{.component = where, .uid = *writer};
    return {};
  }

  Result<struct stat> statOf(const UniqueFd& fd) const {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return fail(error(errno));
    return st;
  }

  Result<Position> root() const {
    UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
      return fail(error(errno));
    TRY_ASSIGN(const struct stat st, statOf(fd));
    return Position{.fd = std::move(fd),
                    .where = "/",
                    .chain = {SeenFile{.where = "/", .status = st}}};
  }

  // The target of the link open at `link`, counted against the limit.
  Result<std::string> readLink(const UniqueFd& link) {
    if (++links_ > kMaxLinks)
      return fail(error(ELOOP));
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
    if (n < 0)
      return fail(error(errno));
    if (static_cast<std::size_t>(n) == target.size())
      return fail(error(ENAMETOOLONG));
    if (n == 0)
      return fail(error(ENOENT));
    target.resize(static_cast<std::size_t>(n));
    return target;
  }

  // Where a link's target starts: "/" for an absolute one, else the
  // directory that holds the link.
  Result<Position> startOf(const std::string& target,
                           const Position& here) const {
    if (target.starts_with('/'))
      return root();
    UniqueFd fd(::fcntl(here.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd)
      return fail(error(errno));
    return Position{.fd = std::move(fd), .where = here.where,
                    .chain = here.chain};
  }

  // Goes through every part but the last, following links and "..", and
  // returns the directory that holds the last one (or the deepest that
  // exists, with the rest missing). Stops early once an owner is found.
  Result<Reached> descend(Position at, Parts parts) {
    // A trailing "." or ".." names a directory, never a file.
    if (parts.empty() || parts.back() == "." || parts.back() == "..")
      return fail(error(EISDIR));
    std::string name = std::move(parts.back());
    parts.pop_back();
    TRY_ASSIGN(Reached reached, through(std::move(at), std::move(parts)));
    reached.name = std::move(name);
    return reached;
  }

  // Goes through every part, following links and "..": the directory they
  // lead to, or the deepest that exists, with the rest missing.
  Result<Reached> through(Position at, Parts parts) {
    // How many of the parts at the front come from links' targets.
    std::size_t fromLinks = 0;
    while (!parts.empty() && !stopped()) {
      std::string part = std::move(parts.front());
      parts.pop_front();
      const bool linked = fromLinks > 0;
      if (linked)
        --fromLinks;
      if (part == ".")
        continue;
      if (part == "..") {
        UniqueFd up(::openat(at.fd.get(), "..",
                             O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up)
          return fail(error(errno));
        TRY_ASSIGN(const struct stat st, statOf(up));
        const std::size_t slash = at.where.rfind('/');
        at.where = slash == 0 ? "/" : at.where.substr(0, slash);
        if (at.chain.size() > 1)
          at.chain.pop_back();
        // The parent as the kernel reached it, not as the walk came down.
        at.chain.back() = SeenFile{.where = at.where, .status = st};
        TRY(judge(up, st, at.where));
        at.fd = std::move(up);
        continue;
      }
      UniqueFd next(::openat(at.fd.get(), part.c_str(),
                             O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        if (errno != ENOENT)
          return fail(error(errno));
        // The rest is to be made; the kernel cannot go up from what is
        // not there.
        std::vector<std::string> missing{part};
        for (std::string& rest : parts) {
          if (rest == "..")
            return fail(error(ENOENT));
          if (rest != ".")
            missing.push_back(std::move(rest));
        }
        return Reached{.at = std::move(at),
                       .missing = std::move(missing),
                       .name = {},
                       .behindLink = linked || fromLinks > 0};
      }
      TRY_ASSIGN(const struct stat st, statOf(next));
      const std::string where = child(at.where, part);
      TRY(judge(next, st, where));
      if (S_ISLNK(st.st_mode)) {
        TRY_ASSIGN(const std::string target, readLink(next));
        Parts expanded = split(target);
        if (expanded.empty()) // "/"
          expanded.emplace_back(".");
        parts.insert(parts.begin(), expanded.begin(), expanded.end());
        fromLinks += expanded.size();
        // A relative target goes on from the link's directory, `at`.
        if (target.starts_with('/')) {
          TRY_ASSIGN(at, root());
        }
        continue;
      }
      if (!S_ISDIR(st.st_mode))
        return fail(error(ENOTDIR));
      at.chain.push_back(SeenFile{.where = where, .status = st});
      at.fd = std::move(next);
      at.where = where;
    }
    return Reached{.at = std::move(at),
                   .missing = {},
                   .name = {},
                   .behindLink = false};
  }

  // The file the final name `name` in `at` leads to: a link there is
  // judged by its owner and its target walked on; a file counts as final_
  // says. Nothing when nothing is there, or when the walk stopped at an
  // owner.
  Result<std::optional<PlacedFile>> examineFinal(const Position& at,
                                                 const std::string& name) {
    UniqueFd fd(::openat(at.fd.get(), name.c_str(),
                         O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT)
        return std::nullopt;
      return fail(error(errno));
    }
    TRY_ASSIGN(const struct stat st, statOf(fd));
    const std::string where = child(at.where, name);
    if (S_ISLNK(st.st_mode)) {
      TRY(judge(fd, st, where));
      if (stopped())
        return std::nullopt;
      TRY_ASSIGN(const std::string target, readLink(fd));
      TRY_ASSIGN(Position start, startOf(target, at));
      Parts parts = split(target);
      // A target that names a directory ("/", "x/..") leads to it.
      if (parts.empty() || parts.back() == "." || parts.back() == "..")
        return directoryAt(std::move(start), std::move(parts));
      TRY_ASSIGN(Reached reached, descend(std::move(start), std::move(parts)));
      if (stopped() || !reached.missing.empty())
        return std::nullopt;
      return examineFinal(reached.at, reached.name);
    }
    if (S_ISREG(st.st_mode) && final_ == FinalFile::Counts)
      TRY(judge(fd, st, where));
    if (stopped())
      return std::nullopt;
    return PlacedFile{.fd = std::move(fd),
                      .status = st,
                      .where = where,
                      .directories = at.chain};
  }

  // The directory that `parts` lead to from `start`, as a final file.
  Result<std::optional<PlacedFile>> directoryAt(Position start, Parts parts) {
    TRY_ASSIGN(Reached reached, through(std::move(start), std::move(parts)));
    if (stopped() || !reached.missing.empty())
      return std::nullopt;
    Position& at = reached.at;
    SeenFile self = at.chain.back();
    at.chain.pop_back();
    return PlacedFile{.fd = std::move(at.fd),
                      .status = self.status,
                      .where = std::move(self.where),
                      .directories = std::move(at.chain)};
  }

  std::string given_;
  FinalFile final_;
  Judge judge_;
  int links_ = 0;
  std::optional<PathOwner> owner_;
};

// Whether an error of a judging walk as root is one that any open of the
// path meets, whoever opens it: the walk stops at the first component that
// is not root's, so these come from the path's text and root's own
// components.
bool anyOpenMeets(const Error& error) {
  const int err = error.sysErrno();
  return err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG ||
         err == EISDIR || err == ENOENT;
}

// sshd's words for a path it could not resolve: "realpath <path> failed:
// <reason>", the reason strerror's when the walk failed on a system call.
std::string realpathFailure(std::string_view path, const Error& error) {
  const int err = error.sysErrno();
  return "realpath " + std::string(path) + " failed: " +
         (err != 0 ? std::string(std::strerror(err)) : error.text());
}

// sshd's words for a path that leads to nothing.
std::string nothingThere(std::string_view path) {
  return realpathFailure(path, Error::fromErrno("open", path, ENOENT));
}

// The name that a file beside the final name (its lock file) shows: the
// path as given, its last part replaced.
std::string besideShown(const std::string& shown, std::string_view name) {
  const std::size_t slash = shown.rfind('/');
  return slash == std::string::npos
             ? std::string(name)
             : shown.substr(0, slash + 1) + std::string(name);
}

} // namespace

Result<Placement> placePath(std::string_view path, FinalFile final,
                            Judge judge) {
  std::string absolute(path);
  if (!path.starts_with('/')) {
    // Not cleaned: ".." must go where the kernel takes it.
    TRY_ASSIGN(const std::string cwd, absolutePath("."));
    absolute = cwd + "/" + absolute;
  }
  // A trailing "/" names a directory, never a file, and would leave the
  // name that later steps work on differing from the path's last part.
  if (absolute.ends_with('/'))
    return fail(Error::fromErrno("open", path, EISDIR));
  Walker walker(path, final, judge);
  return walker.run(absolute);
}

Status placeFinalAgain(Placement& placement) {
  if (!placement.missing.empty()) {
    placement.file.reset();
    return {};
  }
  Walker walker(placement.shown, placement.final, placement.judge);
  TRY_ASSIGN(placement.file, walker.finalAgain(placement, placement.name));
  return {};
}

Result<Placement> placeBeside(const Placement& placement,
                              std::string_view name, std::string shown) {
  if (!placement.missing.empty())
    return fail(Error::fromErrno("open", shown, ENOENT));
  Placement beside;
  beside.shown = std::move(shown);
  TRY_ASSIGN(beside.directory, duplicate(placement.directory, beside.shown));
  beside.where = placement.where;
  beside.directories = placement.directories;
  beside.name = std::string(name);
  // A file beside another is judged by whoever reads it (the ledger by its
  // owner), not taken for an account's word: its links still count.
  beside.final = FinalFile::Ignored;
  beside.judge = placement.judge;
  TRY(placeFinalAgain(beside));
  return beside;
}

Result<OwnedPlacement> placeAsOwner(std::string_view path, FinalFile final,
                                    Acting acting, Unresolved unresolved) {
  const bool root = ::geteuid() == 0;
  Result<Placement> judged =
      placePath(path, final, root ? Judge::FirstOwner : Judge::Nothing);
  TRY_ASSIGN(ScopedFsIdentity own, ScopedFsIdentity::assume(std::nullopt));
  if (!judged) {
    // A refusal, or a failing system call, leaves the rest of the path
    // unjudged, and is the run's end whatever the use.
    const bool leftToUse = root ? anyOpenMeets(judged.error())
                                : judged.error().sysErrno() != 0;
    if (unresolved == Unresolved::LeftToItsUse && leftToUse)
      return OwnedPlacement{.account = std::nullopt,
                            .identity = std::move(own),
                            .placed = {},
                            .unresolved = std::move(judged.error())};
    return fail(std::move(judged.error()));
  }
  if (!judged->owner)
    return OwnedPlacement{.account = std::nullopt,
                          .identity = std::move(own),
                          .placed = std::move(*judged),
                          .unresolved = std::nullopt};

  TRY_ASSIGN(Account account, accountOf(judged->owner->uid));
  if (acting == Acting::ForGood)
    TRY(dropPrivileges(account));
  TRY_ASSIGN(ScopedFsIdentity identity,
             ScopedFsIdentity::assume(acting == Acting::WhilePlaced
                                          ? std::optional(account)
                                          : std::nullopt));
  // Walked again from "/" as the account: what root passed before the
  // account's component, and whatever lies behind it, must be within the
  // account's own reach.
  Result<Placement> placed = placePath(path, final, Judge::Nothing);
  if (!placed) {
    Error error = acting == Acting::ForGood
                      ? std::move(placed.error())
                      : Error::wrap("acting as " + describeAccount(account) +
                                        ": ",
                                    std::move(placed.error()));
    if (unresolved == Unresolved::LeftToItsUse && error.sysErrno() != 0)
      return OwnedPlacement{.account = std::move(account),
                            .identity = std::move(identity),
                            .placed = {},
                            .unresolved = std::move(error)};
    return fail(std::move(error));
  }
  return OwnedPlacement{.account = std::move(account),
                        .identity = std::move(identity),
                        .placed = std::move(*placed),
                        .unresolved = std::nullopt};
}

Result<UniqueFd> openPlaced(const Placement& placement) {
  const std::string& shown = placement.shown;
  if (!placement.file)
    return fail(Error::fromErrno("open", shown, ENOENT));
  if (!S_ISREG(placement.file->status.st_mode))
    return fail(shown + ": not a regular file");
  // The magic link of the descriptor the walk judged reaches that very
  // file, whatever its name now names; the open is checked with the
  // calling thread's rights, as an open by name would be.
  const std::string self =
      "/proc/self/fd/" + std::to_string(placement.file->fd.get());
  UniqueFd fd(::open(self.c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // The file is held, so it cannot be missing: /proc is.
    if (errno == ENOENT)
      return fail("open " + shown + ": /proc is not mounted");
    return fail(Error::fromErrno("open", shown, errno));
  }
  return fd;
}

Result<std::optional<FileText>>
readPlaced(const Placement& placement, std::size_t room,
           const std::function<Status(const struct stat&)>& accept,
           std::size_t maxBytes) {
  if (!placement.file)
    return std::nullopt;
  // Only a regular file is opened: a device or FIFO is refused on the
  // walk's status, by `accept` first, as a read would refuse it.
  if (!S_ISREG(placement.file->status.st_mode)) {
    if (accept)
      TRY(accept(placement.file->status));
    return fail(placement.shown + ": not a regular file");
  }
  TRY_ASSIGN(const UniqueFd fd, openPlaced(placement));
  TRY_ASSIGN(FileText text,
             readOpenFile(fd, placement.shown, room, accept, maxBytes));
  return text;
}

Status closePlaced(Placement& placement) {
  if (placement.file)
    TRY(placement.file->fd.close(placement.shown));
  placement.file.reset();
  return placement.directory.close(placement.where);
}

namespace {

// "mkdir -p" makes no link's missing target.
Status refuseBehindLink(const Placement& placement) {
  if (placement.behindLink)
    return fail(Error::fromErrno("mkdir", parentDirectory(placement.shown),
                                 EEXIST));
  return {};
}

} // namespace

Status makeDirectories(Placement& placement) {
  if (placement.missing.empty())
    return {};
  TRY(refuseBehindLink(placement));
  for (const std::string& name : placement.missing) {
    const std::string shown = joinPath(placement.where, name);
    if (::mkdirat(placement.directory.get(), name.c_str(), 0755) != 0 &&
        errno != EEXIST)
      return fail(Error::fromErrno("mkdir", shown, errno));
    // Someone else may have made it meanwhile, which is just as good: but
    // only a directory, never a link to one.
    UniqueFd next(::openat(placement.directory.get(), name.c_str(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next)
      return fail(Error::fromErrno("mkdir", shown, errno == ELOOP ? EEXIST
                                                                   : errno));
    struct stat st {};
    if (::fstat(next.get(), &st) != 0)
      return fail(Error::fromErrno("stat", shown, errno));
    placement.directories.push_back(SeenFile{.where = shown, .status = st});
    placement.directory = std::move(next);
    placement.where = shown;
  }
  placement.missing.clear();
  // Another run may have made the file too.
  return placeFinalAgain(placement);
}

Status checkMakeDirectories(const Placement& placement) {
  if (placement.missing.empty())
    return {};
  TRY(refuseBehindLink(placement));
  if (const int err = createErrno(placement.directory.get()); err != 0)
    return fail(Error::fromErrno(
        "mkdir", joinPath(placement.where, placement.missing.front()), err));
  return {};
}

std::string lockShown(const Placement& placement) {
  return besideShown(placement.shown, lockFileName(placement.name));
}

Result<UniqueFd> lockPlaced(const Placement& placement,
                            const Deadline& deadline, LockFile missing) {
  const std::string name = lockFileName(placement.name);
  const std::string shown = lockShown(placement);
  if (!placement.missing.empty())
    return fail(Error::fromErrno("open", shown, ENOENT));
  return takeLockFile(FileAt{.directory = placement.directory.get(),
                             .name = name,
                             .shown = shown},
                      deadline, missing);
}

Result<PreparedReplacement> prepareReplacement(const Placement& placement,
                                               const Replacement& replacement) {
  if (!placement.missing.empty())
    return fail(Error::fromErrno("open", placement.shown, ENOENT));
  return PreparedReplacement::prepare(
      ReplaceRequest{.path = placement.shown,
                     .prefix = replacement.prefix,
                     .content = replacement.content,
                     .mode = replacement.mode,
                     .owner = replacement.owner,
                     .directory = placement.directory.get()});
}

std::string sshdProblem(const Placement& placement, uid_t uid,
                        std::string_view home) {
  if (placement.file) {
    const PlacedFile& file = *placement.file;
    const SeenFile seen{.where = file.where, .status = file.status};
    return strictModesVerdict(&seen, file.directories, uid,
                              resolvedHome(home));
  }
  return sshdDirectoriesProblem(placement, uid, home);
}

std::string sshdDirectoriesProblem(const Placement& placement, uid_t uid,
                                   std::string_view home) {
  if (!placement.missing.empty())
    return nothingThere(parentDirectory(placement.shown));
  return strictModesVerdict(nullptr, placement.directories, uid,
                            resolvedHome(home));
}

std::string strictModesProblem(std::string_view path, uid_t uid,
                               std::string_view home) {
  Result<Placement> placed =
      placePath(path, FinalFile::Ignored, Judge::Nothing);
  if (!placed)
    return realpathFailure(path, placed.error());
  if (!placed->file)
    return nothingThere(path);
  return sshdProblem(*placed, uid, home);
}

std::string strictModesDirectoryProblem(std::string_view dir, uid_t uid,
                                        std::string_view home) {
  // The directory as the final name of its own path: the file it leads to
  // is the directory itself, with the directories above it.
  if (cleanPath(dir) == "/") {
    struct stat st {};
    if (::stat("/", &st) != 0)
      return realpathFailure(dir, Error::fromErrno("stat", "/", errno));
    return strictModesVerdict(
        nullptr, {SeenFile{.where = "/", .status = st}}, uid,
        resolvedHome(home));
  }
  std::string path(dir);
  while (path.ends_with('/'))
    path.pop_back();
  Result<Placement> placed =
      placePath(path, FinalFile::Ignored, Judge::Nothing);
  if (!placed)
    return realpathFailure(dir, placed.error());
  if (!placed->file)
    return nothingThere(dir);
  std::vector<SeenFile> directories = placed->file->directories;
  directories.push_back(
      SeenFile{.where = placed->file->where, .status = placed->file->status});
  return strictModesVerdict(nullptr, directories, uid, resolvedHome(home));
}

} // namespace haldrin

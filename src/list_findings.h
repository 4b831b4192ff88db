// What check finds of an account's published list, and of whether sshd
// reads it and the merged file at a login.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "error.h"
#include "identity.h"
#include "published_list.h"
#include "report.h"
#include "sshd_config.h"

namespace haldrin {

// The account's published list, read as the account, as sshd reads it.
struct ListLook {
  std::string path;    // empty: the account can have none
  std::string unnamed; // why it can have none
  // Empty when it was not looked at: the account's identity could not be
  // taken on, which is a finding of its own.
  std::optional<Result<PublishedListStatus>> status;

  bool exists() const { return status && *status && (*status)->exists; }
  bool directoryExists() const {
    return status && *status && (*status)->directoryExists;
  }
};

// The list's path for `account` under `publishDir` (publishedListPath), or
// why it has none (no entry in the account database, a name that cannot
// name a directory); nothing is looked at yet.
ListLook nameList(const Account& account, const std::string& publishDir);

// How check may tell whether two of the account's paths name one file.
enum class Compare {
  Files, // by name, then by the files they reach: for a run with the
         // account's identity in force, or one that is not root
  Names, // by name alone: root could not take on the account's identity,
         // and looks at none of its files with root's own
};

// Whether sshd's AuthorizedKeysFile (as `settings` expand for `account`)
// names `keysPath` and the list: "ok" when it reads the file; "ok" too when
// it reads an existing list instead; else "FAIL". "ok" when it reads the
// list, "warn" when it does not while the list or its directory exists
// (its keys let no one in).
void lookAtKeyFiles(const SshdSettings& settings, const Account& account,
                    const std::string& keysPath, const ListLook& list,
                    Compare compare, Report& r);

// The list as sshd meets it (the manual page words each finding): not in
// use, missing from its directory (and whether sshd's StrictModes would
// refuse a list there), or its keys and age ("warn" past an hour), sshd's
// StrictModes verdict unless `sshd` says it is off, and, when `merged`
// lines of the file at `keysPath` are the ledger's, that the list does not
// revoke them.
void lookAtList(const ListLook& list, const Account& account,
                const std::optional<SshdSettings>& sshd,
                const std::string& keysPath, std::size_t merged, Report& r);

} // namespace haldrin

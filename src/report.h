// check's findings: one list, shown as lines for a person or as one JSON
// document for a program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "identity.h"

namespace haldrin {

enum class Level { Ok, Warn, Fail };

// One finding: how it weighs, the stable name of its kind (lower-case words
// joined by hyphens, grouped by dots: the manual page lists every one), and
// its text, which may quote anything from outside: both renderings escape
// and bound it (shownLine, text.h).
struct Finding {
  Level level;
  std::string_view code;
  std::string text;
};

class Report {
public:
  // `code` must outlive the report: a string literal.
  void add(Level level, std::string_view code, std::string text);
  // Adds `other`'s findings after this one's.
  void append(const Report& other);
  // Whether a finding is a Fail.
  bool failed() const { return failed_; }
  const std::vector<Finding>& findings() const { return findings_; }

private:
  std::vector<Finding> findings_;
  bool failed_ = false;
};

// What a report is about, as the JSON document names it.
struct ReportSubject {
  const Account& account;
  std::string_view statePath;
  std::string_view keysPath;
  std::string_view listPath; // empty: the account can have no list
};

// The findings for a person, on standard output: a line each (printLines,
// file_io.h), the level's word ("ok", "warn", "FAIL") padded to five
// columns, then the text.
void printFindings(const Report& report);

// The same findings for a program, on standard output, in the same order:
// one JSON document on one line, {"subject": {"account": {"name": NAME or
// null, "uid": UID}, "state_file": PATH, "authorized_keys": PATH,
// "published_list": PATH or null}, "findings": [{"level": "ok" | "warn" |
// "fail", "code": CODE, "message": TEXT}, ...]}. Every string in it is
// escaped and bounded as a line of the text report is (shownLine), so that a
// program that shows them shows nothing a terminal would act on, and the
// document is always valid UTF-8.
void printFindingsDocument(const Report& report, const ReportSubject& about);

} // namespace haldrin

#include "report.h"

#include <nlohmann/json.hpp>
#include <unistd.h>
#include <utility>
#include <vector>

#include "file_io.h"
#include "text.h"

namespace haldrin {

void Report::add(Level level, std::string_view code, std::string text) {
  findings_.push_back(
      Finding{.level = level, .code = code, .text = std::move(text)});
  failed_ = failed_ || level == Level::Fail;
}

void Report::append(const Report& other) {
  findings_.insert(findings_.end(), other.findings_.begin(),
                   other.findings_.end());
  failed_ = failed_ || other.failed_;
}

void printFindings(const Report& report) {
  static constexpr std::string_view words[] = {"ok   ", "warn ", "FAIL "};
  std::vector<std::string> lines;
  for (const Finding& finding : report.findings())
    lines.push_back(std::string(words[static_cast<int>(finding.level)]) +
                    finding.text);
  printLines(STDOUT_FILENO, lines);
}

void printFindingsDocument(const Report& report, const ReportSubject& about) {
  using nlohmann::ordered_json;
  const auto shown = [](std::string_view text) -> ordered_json {
    return text.empty() ? ordered_json(nullptr) : ordered_json(shownLine(text));
  };
  static constexpr std::string_view words[] = {"ok", "warn", "fail"};
  ordered_json account = ordered_json::object();
  account["name"] = shown(about.account.name);
  account["uid"] = about.account.uid;
  ordered_json subject = ordered_json::object();
  subject["account"] = std::move(account);
  subject["state_file"] = shownLine(about.statePath);
  subject["authorized_keys"] = shownLine(about.keysPath);
  subject["published_list"] = shown(about.listPath);
  ordered_json findings = ordered_json::array();
  for (const Finding& finding : report.findings()) {
    ordered_json entry = ordered_json::object();
    entry["level"] = words[static_cast<int>(finding.level)];
    entry["code"] = finding.code;
    entry["message"] = shownLine(finding.text);
    findings.push_back(std::move(entry));
  }
  ordered_json document = ordered_json::object();
  document["subject"] = std::move(subject);
  document["findings"] = std::move(findings);
  writeAll(STDOUT_FILENO, document.dump() + "\n");
}

} // namespace haldrin

// The single-pass, in-buffer merge of authorized_keys and the cleaning of
// the keys against the plain walk with a set of strings, on many generated
// files and key lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "authorized_keys.h"
#include "line_list.h"
#include "test_util.h"
#include "text.h"

namespace haldrin {
namespace {

using namespace std::string_literals;
using test::readFile;
using test::writeFile;

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(
      rng)];
}

int below(std::mt19937& rng, int n) {
  return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

const std::vector<std::string> kLines = {
    "k1", "k2", " k1", "k2\r", "", "  ", "\t", "\xC2\xA0k3\xE2\x80\x83", "k3",
    "# comment", "# comment ", "K1", "k1 k1", "\xEF\xBB\xBFk1", "k\x00z"s,
    "\xE2\x80\x8Bk4", std::string(500, 'x'), std::string(500, 'x') + " "};

std::vector<std::string> randomLines(std::mt19937& rng, int max) {
  std::vector<std::string> lines;
  for (int n = below(rng, max + 1); n > 0; --n)
    lines.push_back(pick(rng, kLines) +
                    (below(rng, 3) == 0 ? std::to_string(below(rng, 30)) : ""));
  return lines;
}

// The walk as plainly as it can be written.
LineList plainUnique(const std::vector<std::vector<std::string>>& lists) {
  std::unordered_set<std::string> seen;
  LineList out;
  for (const auto& list : lists)
    for (const std::string& entry : list) {
      const std::string trimmed(trimSpace(entry));
      if (!trimmed.empty() && seen.insert(trimmed).second)
        out.push_back(trimmed);
    }
  return out;
}

class FastPathsFileTest : public test::TempDirTest {};

TEST_F(FastPathsFileTest, MergeAgreesWithThePlainWalk) {
  std::mt19937 rng(11);
  const std::string file = path("authorized_keys");
  for (int i = 0; i < 1500; ++i) {
    // A file of lines joined by line feeds, with zero to three more at the
    // end, or no file at all.
    const std::vector<std::string> existing = randomLines(rng, 40);
    std::string text;
    for (std::size_t j = 0; j < existing.size(); ++j)
      text += (j == 0 ? "" : "\n") + existing[j];
    text += std::string(static_cast<std::size_t>(below(rng, 4)), '\n');
    const bool exists = below(rng, 10) != 0;
    std::filesystem::remove(file);
    if (exists)
      writeFile(file, text);
    const LineList keys = randomLines(rng, 30);

    // The file's lines: trailing line feeds dropped, then split at each.
    std::string_view body = exists ? std::string_view(text) : "";
    while (!body.empty() && body.back() == '\n')
      body.remove_suffix(1);
    std::vector<std::string> fileLines;
    for (std::size_t at = 0; !body.empty();) {
      const std::size_t lf = body.find('\n', at);
      fileLines.emplace_back(body.substr(at, lf - at));
      if (lf == std::string_view::npos)
        break;
      at = lf + 1;
    }
    const LineList merged = plainUnique({fileLines, keys});
    const KeyList cleaned = uniqueKeys(KeyList(keys));
    EXPECT_EQ(cleaned, plainUnique({keys}));

    // The file's own lines, with no key to add, and then with the keys, as
    // they come and as a sync has them: cleaned first.
    const auto kept = readMergedLines(file, KeyList());
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(kept->text, test::linesText(plainUnique({fileLines})))
        << testing::PrintToString(text);
    const std::string want = test::linesText(merged);
    EXPECT_EQ(mergeLinesInto(exists ? text : "", KeyList(keys)).text, want)
        << testing::PrintToString(text);
    EXPECT_EQ(mergeLinesInto(exists ? text : "", cleaned).text, want)
        << testing::PrintToString(text);
    const auto mergedText = readMergedLines(file, KeyList(keys));
    ASSERT_TRUE(mergedText) << mergedText.error().text();
    EXPECT_EQ(mergedText->text, want) << testing::PrintToString(text);
    EXPECT_EQ(mergedText->file.has_value(), exists);

    ASSERT_TRUE(writeAuthorizedKeys(file, KeyList(keys), test::runDeadline()));
    if (merged.empty()) {
      EXPECT_EQ(std::filesystem::exists(file), exists);
      if (exists) {
        EXPECT_EQ(readFile(file), text);
      }
    } else {
      EXPECT_EQ(readFile(file), want) << testing::PrintToString(text);
    }
  }
}

TEST(FastPathsTest, CleaningAndMergeKeepTheFirstOfManyRepeats) {
  // Longer than one batch of the walk, with repeats far apart and close.
  LineList first;
  LineList second;
  for (int i = 0; i < 5000; ++i) {
    first.push_back("key" + std::to_string(i % 1700) + (i % 3 ? "" : " "));
    second.push_back(" key" + std::to_string((i * 7) % 2300));
  }
  EXPECT_EQ(uniqueKeys(KeyList(first)), plainUnique({first}));
  std::string file;
  for (const std::string& line : first)
    file += line + "\n";
  EXPECT_EQ(mergeLinesInto(file, KeyList(second)).text,
            test::linesText(plainUnique({first, second})));
}

} // namespace
} // namespace haldrin

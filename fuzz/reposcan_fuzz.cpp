// The source-tree scanners on fuzzed file contents, over the in-memory tree of the scanner
// tests. The input lists the files: a line "=== NAME" starts the file NAME, and text before
// the first such line is the tree's .env.example. Every scanner runs on the tree (example
// files and code references, secrets, stack detection, package.json), and each file's text
// also goes through the example parser and the secret rules on its own.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "reposcan/envvars.h"
#include "reposcan/framework.h"
#include "reposcan/packagejson.h"
#include "reposcan/secrets.h"
#include "reposcan/trees.h"

namespace {

using reposcan_test::MemFileSet;

struct File {
  std::string name, text;
};

std::vector<File> splitFiles(std::string_view in) {
  std::vector<File> files{{".env.example", ""}};
  constexpr std::string_view kHeader = "=== ";
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    const std::string_view rest =
        nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (line.starts_with(kHeader)) {
      files.push_back({std::string(line.substr(kHeader.size())), ""});
    } else {
      files.back().text.append(line);
      if (nl != std::string_view::npos)
        files.back().text.push_back('\n');
    }
    in = rest;
  }
  return files;
}

size_t lineCount(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

void checkExampleParse(std::string_view text) {
  reposcan::parseEnvExample(
      text, [](const std::string& name, const std::string& value, const std::string& comment) {
        FUZZ_CHECK(reposcan::looksLikeEnvKey(name), name);
        for (const std::string* s : {&name, &value, &comment})
          FUZZ_CHECK(s->find('\n') == std::string::npos, *s);
      });
}

void checkSecrets(const std::vector<reposcan::SecretFinding>& found, const MemFileSet& fs,
                  const std::vector<File>& files) {
  for (const auto& f : found) {
    FUZZ_CHECK(f.Severity == "high" || f.Severity == "review", f.Severity);
    FUZZ_CHECK(!f.Rule.empty());
    if (f.Rule == "committed_env_file")
      continue;
    FUZZ_CHECK(fs.HasFile(f.File), f.File);
    FUZZ_CHECK(f.Line >= 1, f.Rule);
    // The last of the same name is the one the tree holds.
    auto it = std::find_if(files.rbegin(), files.rend(),
                           [&](const File& file) { return file.name == f.File; });
    FUZZ_CHECK(it != files.rend(), f.File);
    FUZZ_CHECK(static_cast<size_t>(f.Line) <= lineCount(it->text), f.File);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<File> files = splitFiles(tolvane_fuzz::asText(data, size));
  MemFileSet fs;
  for (const auto& f : files)
    fs.add(f.name, f.text);

  for (const auto& f : files) {
    checkExampleParse(f.text);
    const auto hits = reposcan::scanFileForSecrets(f.name, f.text);
    for (const auto& h : hits) {
      FUZZ_CHECK(h.File == f.name, h.File);
      FUZZ_CHECK(h.Line >= 1 && static_cast<size_t>(h.Line) <= lineCount(f.text), h.Rule);
    }
    (void)reposcan::parsePackageJSON(f.text);
  }

  const auto vars = reposcan::ScanEnvVars(fs);
  std::set<std::string> keys;
  for (const auto& v : vars) {
    FUZZ_CHECK(keys.insert(v.Key).second, "twice: " + v.Key);
    FUZZ_CHECK(reposcan::looksLikeEnvKey(v.Key), v.Key);
    FUZZ_CHECK(!v.Sources.empty(), v.Key);
    std::set<std::string> sources(v.Sources.begin(), v.Sources.end());
    FUZZ_CHECK(sources.size() == v.Sources.size(), v.Key);
    for (const auto& s : v.Sources)
      FUZZ_CHECK(fs.HasFile(s), s);
  }

  checkSecrets(reposcan::ScanSecrets(fs), fs, files);
  const auto preflight = reposcan::secretFindings(fs);
  FUZZ_CHECK(preflight.size() <= 5);

  const std::string stack = reposcan::DetectFramework(fs);
  FUZZ_CHECK(std::any_of(reposcan::stackLabels.begin(), reposcan::stackLabels.end(),
                         [&](const reposcan::StackInfo& s) { return s.id == stack; }),
             stack);
  FUZZ_CHECK(!reposcan::stackLabel(stack, fs).empty(), stack);
  for (const auto& info : reposcan::stackLabels) {
    if (info.versionPackage.empty())
      continue;
    const std::string major = reposcan::packageMajor(fs, info.versionPackage);
    FUZZ_CHECK(std::all_of(major.begin(), major.end(), [](char c) { return c >= '0' && c <= '9'; }),
               major);
  }

  const std::string_view whole = tolvane_fuzz::asText(data, size);
  const std::string r = reposcan::redact(whole);
  FUZZ_CHECK(r.size() <= 24 && r.size() <= whole.size(), r);
  return 0;
}

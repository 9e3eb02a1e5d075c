// The main of the test programs that hold the tests of one library. A test file is
// still run on its own, in a process of its own:
//   format_tests --module=bignum_test    the tests of bignum_test.cpp only
// --gtest_filter narrows either further. Without --module every test of the program runs.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kModuleOption = "--module=";

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = text.find(separator, begin);
    parts.emplace_back(text.substr(begin, end - begin));
    if (end == std::string_view::npos) return parts;
    begin = end + 1;
  }
}

bool MatchesAny(const std::string& name, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (!pattern.empty() && ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

// gtest's filter: positive patterns, then optionally "-" and negative ones, ":" between.
bool MatchesFilter(const std::string& name, std::string_view filter) {
  const std::size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  if (!MatchesAny(name, Split(positive, ':'))) return false;
  return dash == std::string_view::npos || !MatchesAny(name, Split(filter.substr(dash + 1), ':'));
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The full names of the tests written in module.cpp that the filter lets through,
// ":" between.
std::string ModuleFilter(const std::string& module, const std::string& filter) {
  const std::string file = module + ".cpp";
  std::string names;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (BaseName(test.file()) != file) continue;
      const std::string name = std::string(test.test_suite_name()) + "." + test.name();
      if (!MatchesFilter(name, filter)) continue;
      if (!names.empty()) names += ':';
      names += name;
    }
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string module;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.substr(0, kModuleOption.size()) == kModuleOption) {
      module = argument.substr(kModuleOption.size());
    } else {
      std::fprintf(stderr, "%s: unknown argument %s; use --module=NAME_test or gtest's options\n",
                   argv[0], argv[i]);
      return 2;
    }
  }
  if (!module.empty()) {
    const std::string filter = ModuleFilter(module, GTEST_FLAG_GET(filter));
    if (filter.empty()) {
      std::fprintf(stderr, "%s: no test of %s.cpp in this program matches the filter\n", argv[0],
                   module.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}

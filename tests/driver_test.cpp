// Tests of the driver's choice of run mode.
#include "app/driver.h"

#include <gtest/gtest.h>

namespace veldmark {
namespace {

// Only a first argument of exactly "-a" or "-b" counts as a flag and is dropped; everything after
// it is a path, so {"-b", "-a"} yields the single path "-a".
TEST(ParseArguments, ModeTable) {
  using V = std::vector<std::string>;
  // No row sets both dialog and usage, and a row that sets either expects no paths.
  struct Case {
    V args;
    bool dialog, usage;
    V paths;
  } cases[] = {
      {{}, true, false, {}},
      {{"-a"}, true, false, {}},
      {{"-a", "a.tif", "b.png"}, false, false, {"a.tif", "b.png"}},
      {{"-b"}, false, true, {}},
      {{"-b", "a.tif"}, false, false, {"a.tif"}},
      {{"a.tif"}, false, false, {"a.tif"}},
      {{"-x"}, false, false, {"-x"}},
      {{"-A"}, false, false, {"-A"}},
      {{"-b", "-a"}, false, false, {"-a"}},
      {{"-a", "-b"}, false, false, {"-b"}},
      {{"a.tif", "-a"}, false, false, {"a.tif", "-a"}},
      {{"-ab"}, false, false, {"-ab"}},
      {{""}, false, false, {""}},
      {{"x", "x"}, false, false, {"x", "x"}},
  };
  for (const Case& c : cases) {
    // Printed with quotes, so a failure tells the row with one empty argument from the row with
    // none.
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunRequest r = parseArguments(c.args);
    EXPECT_EQ(r.useDialog, c.dialog);
    EXPECT_EQ(r.usageError, c.usage);
    EXPECT_EQ(r.paths, c.paths);
  }
}

}  // namespace
}  // namespace veldmark

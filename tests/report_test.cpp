// Tests of the report's block layout.
#include "app/report.h"

#include <gtest/gtest.h>

namespace veldmark {
namespace {

TEST(ReportBlocks, NotFoundIsTwoLines) {
  EXPECT_EQ(notFoundBlock("missing.png"), "missing.png\n? File not found\n");
  // An empty name still gets its own line, so the block keeps two lines.
  EXPECT_EQ(notFoundBlock(""), "\n? File not found\n");
}

TEST(ReportBlocks, LabelsFillThirtyColumns) {
  tiffTags t;
  t.ModelTiePoint = "0.000000 0.000000 0.000000 12.500000 40.250000 0.000000";
  t.ImageWidth = "300";
  // "Image Width" has 11 characters, so 19 spaces follow before the colon; the two fields left
  // unset print as N/A.
  EXPECT_EQ(metadataBlock("C:\\maps\\a.tif", t),
            "C:\\maps\\a.tif\n"
            "Model Tie Point               : 0.000000 0.000000 0.000000 12.500000 40.250000 "
            "0.000000\n"
            "Pixel Scale                   : N/A\n"
            "Image Width                   : 300\n"
            "Image Height                  : N/A\n");
}

TEST(ReportBlocks, ErrorLineOnlyWhenThereIsAnError) {
  std::string block = metadataBlock("x.jpg", failTags("SOF marker not found"));
  // The substring runs to the block's end, so this also checks that the error line comes last;
  // without that line, substr would throw on npos.
  EXPECT_EQ(block.substr(block.find("Error")),
            "Error                         : SOF marker not found\n");
  EXPECT_EQ(metadataBlock("x.jpg", tiffTags()).find("Error"), std::string::npos);
}

}  // namespace
}  // namespace veldmark

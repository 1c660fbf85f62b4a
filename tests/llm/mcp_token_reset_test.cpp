// The MCP sign-in reset when something other than a folder stands where the token folder goes.
#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;

TEST(McpTokenReset, ATokenFolderThatIsAFileCannotBeListed) {
  quillora::testing::TestApp app;
  const fs::path tokens = app.home.root() / ".mcp";
  quillora::testing::write_file(tokens, "not a folder");
  auto answer = app.call("clear_mcp_oauth_tokens");
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error(), "Failed to read directory " + tokens.string() + ": Not a directory");
  EXPECT_EQ(quillora::testing::read_file(tokens), "not a folder");
}

}  // namespace

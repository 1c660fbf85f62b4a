// Files that the page reports as dropped follow the window's file access, as its previews do: a
// file outside it is marked in the composer and its content goes neither to a preview nor to the
// model, while a dropped file inside it goes whole.
#include <gtest/gtest.h>

#include <fstream>

#include "support/desktop_harness.hpp"
#include "support/model_mock.hpp"
#include "support/temp_home.hpp"

namespace quillora::testing::e2e {
namespace {

class AttachmentAccessTest : public PageFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    if (HasFatalFailure()) return;
    point_services_at_nothing(env_);
    env_["QUILLORA_ANTHROPIC_BASE_URL"] = model_.url();
    env_["QUILLORA_NODE_RUNTIME_DIR"] = std::string(QT_BINARY_DIR) + "/resources/nodejs-linux";
    open_page(QT_EXECUTABLE, QT_SOURCE_DIR);
  }

  bool type(const std::string& css, const std::string& value) {
    return driver_->execute(
               "const e = document.querySelector(arguments[0]); if (!e) return false; e.focus();"
               "e.value = arguments[1]; e.dispatchEvent(new Event('input', {bubbles: true})); return true;",
               Json::array({css, value})) == true;
  }

  ModelMock model_{false};
};

TEST_F(AttachmentAccessTest, ADroppedFileOutsideTheFileAccessIsMarkedAndNotSent) {
  // A local user past the tour, with a key, in a desk of their own.
  ASSERT_NO_FATAL_FAILURE(onboard());
  auto key = driver_->invoke("set_llm_api_key", {{"provider", "anthropic"}, {"apiKey", "sk-ant-api03-accessTESTkey00"}});
  ASSERT_TRUE(key.contains("ok")) << key.dump();
  ASSERT_TRUE(driver_->click("#new-desk"));
  ASSERT_TRUE(wait_for("input[aria-label='New desk name']"));
  ASSERT_TRUE(driver_->execute(
                  "const e = document.querySelector(\"input[aria-label='New desk name']\"); e.value = 'Files';"
                  "e.dispatchEvent(new Event('input', {bubbles: true}));"
                  "e.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true;") == true);
  ASSERT_TRUE(eventually([&] { return text_of(".desk.active .desk-label") == "Files"; })) << text_of(".desks");

  // The home folder's own entries are inside the file access; a folder below it is not.
  auto inside = home_.root() / "inside.md";
  auto outside = home_.root() / "deep" / "secret.txt";
  std::filesystem::create_directories(outside.parent_path());
  std::ofstream(inside) << "# Inside\n";
  std::ofstream(outside) << "the secret text\n";
  auto emitted = driver_->invoke("plugin:event|emit", {{"event", "window://drag-drop"},
                                                       {"payload", {{"paths", {inside.string(), outside.string()}}}}});
  ASSERT_TRUE(emitted.contains("ok")) << emitted.dump();
  ASSERT_TRUE(eventually([&] { return driver_->execute("return document.querySelectorAll('.chip').length;") == 2; }))
      << text_of(".composer");
  EXPECT_EQ(driver_->execute("return [...document.querySelectorAll('.chip')].map(c => [c.querySelector('.chip-name')"
                             ".textContent, c.classList.contains('unsendable')]);"),
            Json::parse(R"([["inside.md", false], ["secret.txt", true]])"));
  EXPECT_NE(text_of(".chip.unsendable .chip-problem").find("outside the folders the program may read"), std::string::npos)
      << text_of(".composer");
  shot("60-attachment-outside-file-access.png");

  // Its preview is refused, as the model's copy is.
  ASSERT_TRUE(driver_->click(".chip.unsendable .chip-name"));
  ASSERT_TRUE(wait_for(".preview"));
  ASSERT_TRUE(eventually([&] { return exists(".preview .error") || exists(".preview pre"); })) << text_of(".preview");
  EXPECT_EQ(text_of(".preview").find("the secret text"), std::string::npos) << text_of(".preview");
  shot("61-attachment-outside-preview.png");
  ASSERT_TRUE(driver_->click(".preview-close"));

  ASSERT_TRUE(type("#composer-input", "What do these say?"));
  ASSERT_TRUE(eventually([&] { return driver_->execute("return document.querySelector('#send')?.disabled === false;") == true; }));
  ASSERT_TRUE(driver_->click("#send"));
  std::string turn;
  ASSERT_TRUE(eventually([&] {
    for (const auto& b : model_.bodies())
      // The turn's request (the conversation's title is asked for without the files).
      if (std::string d = b.dump(); d.find("What do these say?") != std::string::npos && d.find("inside.md") != std::string::npos)
        turn = d;
    return !turn.empty();
  })) << "no turn reached the model";
  EXPECT_NE(turn.find("--- File: inside.md ---\\n# Inside"), std::string::npos) << turn;
  EXPECT_NE(turn.find("--- File: secret.txt (could not be read: the file is outside the folders this program may read"),
            std::string::npos)
      << turn;
  EXPECT_EQ(turn.find("the secret text"), std::string::npos) << turn;
  shot("62-attachment-sent.png");
}

}  // namespace
}  // namespace quillora::testing::e2e

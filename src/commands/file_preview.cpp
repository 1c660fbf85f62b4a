// File preview commands: a file's text for the page, or the file opened in its default program.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "preview/file_preview.hpp"

namespace quillora::commands {

void register_file_preview_commands(CommandTable& t) {
  t.add_async("read_file_content", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto path, inv.text("filePath"));
    QT_TRY(auto text, preview::read_file_content(path));
    return Json(std::move(text));
  });
  t.add_async("open_file_external", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto path, inv.text("filePath"));
    QT_TRY_VOID(preview::open_file_external(path));
    return null_answer();
  });
}

}  // namespace quillora::commands

// Output style commands: the styles of the "output-styles" folder, listed or read one by one.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "output_styles/output_styles.hpp"

namespace quillora::commands {

void register_output_styles_commands(CommandTable& t) {
  t.add_async("list_output_styles", [](const Invocation&) -> Result<Json> {
    QT_TRY(auto list, output_styles::list_output_styles());
    Json a = Json::array();
    for (const auto& s : list) a.push_back(s.to_json());
    return a;
  });
  t.add_async("get_output_style", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto filename, inv.text("filename"));
    QT_TRY(auto style, output_styles::get_output_style(filename));
    return style.to_json();
  });
}

}  // namespace quillora::commands

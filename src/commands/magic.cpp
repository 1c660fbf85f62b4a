// execute_magic_operation, execute_magic_operation_advanced, get_magic_logs_directory.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "magic/operation_log.hpp"
#include "magic/runner.hpp"

namespace quillora::commands {

namespace {
// Runs magic operations on text, with or without overrides for the model settings, and tells where
// their logs lie. Both operation commands read their common arguments through operation_args and
// turn the awaited string into a JSON string or a forwarded error through text_answer. The
// advanced one checks its three overrides in between, so no operation starts with an unreadable
// override.
Result<Json> text_answer(Result<std::string> r) {
  if (!r) return fail(r.error());
  return Json(std::move(*r));
}

// The three arguments both magic commands take.
struct OperationArgs {
  std::string type;
  Json context;
  std::string desk_id;
};

// Fields are read in order and the first failure is returned, so a call lacking both operationType
// and deskId reports operationType.
Result<OperationArgs> operation_args(const Invocation& inv) {
  OperationArgs a;
  QT_TRY(a.type, inv.text("operationType"));
  QT_TRY(a.context, inv.json_value("context"));
  QT_TRY(a.desk_id, inv.text("deskId"));
  return a;
}
}  // namespace

void register_magic_commands(CommandTable& t) {
  t.add_async_coroutine("execute_magic_operation", [](const Invocation& inv) -> Task<Result<Json>> {
    auto args = operation_args(inv);
    if (!args) co_return fail(args.error());
    co_return text_answer(co_await magic::execute_magic_operation(inv.app(), std::move(args->type),
                                                                  std::move(args->context), std::move(args->desk_id),
                                                                  magic::services_for(inv.app())));
  });

  t.add_async_coroutine("execute_magic_operation_advanced", [](const Invocation& inv) -> Task<Result<Json>> {
    auto args = operation_args(inv);
    if (!args) co_return fail(args.error());
    auto model = inv.optional_text("modelOverride");
    if (!model) co_return fail(model.error());
    auto temperature = inv.optional_f32("temperatureOverride");
    if (!temperature) co_return fail(temperature.error());
    auto max_tokens = inv.optional_u32("maxTokensOverride");
    if (!max_tokens) co_return fail(max_tokens.error());
    // The braces fill the overrides by position: model, temperature, token limit. A new override
    // must keep to that order.
    magic::MagicOverrides overrides{std::move(*model), *temperature, *max_tokens};
    co_return text_answer(co_await magic::execute_magic_operation_advanced(
        inv.app(), std::move(args->type), std::move(args->context), std::move(args->desk_id), std::move(overrides),
        magic::services_for(inv.app())));
  });

  t.add_sync("get_magic_logs_directory", [](const Invocation&) -> Result<Json> {
    QT_TRY(auto dir, magic::magic_logs_directory());
    // JSON strings are Unicode text, while a native path may hold bytes that are not valid UTF-8,
    // hence the lossy conversion.
    return Json(lossy_utf8(dir.string()));
  });
}

}  // namespace quillora::commands

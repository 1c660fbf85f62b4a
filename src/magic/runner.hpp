#pragma once
// Runs one magic operation: record, provider and model, user prompt, one provider request, the
// result (the answer's text, or the forced tool call's input as compact JSON), every step traced
// in the operation's own log file.
#include <optional>
#include <string>

#include "context/app_context.hpp"
#include "magic/model_access.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillora::magic {

// The caller's overrides of the advanced operation; absent values are not overridden.
struct MagicOverrides {
  std::optional<std::string> model;  // a short model id; any other text leaves the choice automatic
  std::optional<float> temperature;
  std::optional<uint32_t> max_tokens;
};

// The services registered for the application, else the program's own.
MagicServices services_for(const AppHandle& app);

Task<Result<std::string>> execute_magic_operation(AppHandle app, std::string operation_type, Json context,
                                                  std::string desk_id, MagicServices services);

Task<Result<std::string>> execute_magic_operation_advanced(AppHandle app, std::string operation_type, Json context,
                                                           std::string desk_id, MagicOverrides overrides,
                                                           MagicServices services);

// Sends "magic_operation_used" with the desk's category (or "Personal") as the workspace type, from
// a job of its own; nobody waits for it.
void track_magic_operation(const AppHandle& app, std::string desk_id, std::string operation_type);

// The desk's category, or "Personal" when it cannot be read.
std::string workspace_type_of(std::string_view desk_id);

}  // namespace quillora::magic

#pragma once
// The prompt library: saved prompt templates with declared variables, kept per desk.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "db/database.hpp"
#include "runtime/result.hpp"

namespace quillora::chat {

// One row of (id, desk_id, title, content, variables, created_at, updated_at).
Result<Prompt> map_prompt_row(const db::Statement& st);

// Stores the prompt, reads it back and sends "prompt_created" from a task of its own.
Result<Prompt> create_prompt(const CreatePromptRequest& r);
// The desk's prompts, newest first.
Result<std::vector<Prompt>> get_prompts_for_desk(std::string_view desk_id);
// "Query returned no rows" when the id names no prompt.
Result<Prompt> update_prompt(const UpdatePromptRequest& r);
Status delete_prompt(int64_t prompt_id);

// The properties of "prompt_created" for a prompt of this desk with this many variables; the
// workspace type is the desk's category, "Personal" when it cannot be read.
Json prompt_created_properties(const std::filesystem::path& database, std::string_view desk_id,
                               size_t variable_count);

}  // namespace quillora::chat

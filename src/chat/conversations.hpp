#pragma once
// Conversations of the signed-in user inside a desk.
#include <cstdint>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "runtime/result.hpp"

namespace quillora {
class AppContext;
}

namespace quillora::chat {

// The user's conversations of one desk, the most recently changed first.
Result<std::vector<Conversation>> get_conversations_for_desk(int64_t user_id, std::string_view desk_id);
// A new conversation titled "New Chat"; sends "conversation_created" without waiting for it.
Result<int64_t> create_conversation_for_desk(int64_t user_id, std::string_view desk_id);
// "Conversation not found" when there is no such row.
Result<Conversation> get_conversation(int64_t id);
// Renames and sends "conversation-updated".
Status update_conversation_title(AppContext& app, int64_t id, std::string_view title);
Status delete_conversation(int64_t id);
// A text dump of the conversations and sessions tables.
Result<std::string> debug_database_contents();

}  // namespace quillora::chat

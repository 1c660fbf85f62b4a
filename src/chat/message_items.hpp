#pragma once
// The store of a conversation's message items. The interaction engine calls these directly.
#include <cstdint>
#include <vector>

#include "chat/records.hpp"
#include "db/database.hpp"
#include "runtime/result.hpp"

namespace quillora {
class AppContext;
}

namespace quillora::chat {

// Stores the item and counts it in its conversation in one transaction, then sends
// "conversation-updated" with the conversation's title and new count. On an error nothing is stored
// and no event is sent. The item's created_at is ignored: the database sets the insertion time.
Status save_chat_message_item(AppContext& app, const ChatMessageItem& item);

// Every item of the conversation, by sequence and, for equal sequences, in the order they were saved.
Result<std::vector<ChatMessageItem>> load_chat_message_items(int64_t conversation_id);

// The sequence number for the next item of the conversation on the caller's connection: one above
// the highest stored, 1 when there is none or the table cannot be read. Never fails.
int64_t get_next_sequence(db::Connection& conn, int64_t conversation_id);

}  // namespace quillora::chat

#pragma once
// The store of a conversation's message items. The interaction engine calls these directly.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "db/database.hpp"
#include "runtime/result.hpp"

namespace quillora {
class AppContext;
class JsonWriter;
}

namespace quillora::chat {

// Stores the item and counts it in its conversation in one transaction, then sends
// "conversation-updated" with the conversation's title and new count. On an error nothing is stored
// and no event is sent. The item's created_at is ignored: the database sets the insertion time.
Status save_chat_message_item(AppContext& app, const ChatMessageItem& item);

// An item that the store numbers itself.
struct NewItem {
  ChatMessageItem item;  // its sequence is replaced by the number it is stored under
  // The next id to try when another writer (another process on the same data folder) has stored
  // this one first; empty when the id is unique by itself, and a taken id is then an error.
  std::function<std::string()> next_id;
};

// Why a group of new items was not stored.
struct AppendFailure {
  // The item the failure belongs to: the one whose insert failed, or the first for a failure of the
  // group as a whole (its transaction or the conversation's counters). None when the database could
  // not be opened.
  std::optional<size_t> item;
  std::string error;
};

// Stores the items of one conversation in order and in one transaction: each is numbered inside it,
// one above the highest sequence stored, so items stored at the same moment by other tasks or
// processes never share a number; a taken id moves on to the item's next id. The conversation's
// count rises by the number of items, and after the commit one "conversation-updated" per item
// carries the count as it stood after that item. On an error nothing is stored and nothing is sent.
// The items' created_at is ignored, as in save_chat_message_item.
std::expected<void, AppendFailure> append_chat_message_items(AppContext& app, std::span<NewItem> items);

// Every item of the conversation, by sequence and, for equal sequences, in the order they were saved.
Result<std::vector<ChatMessageItem>> load_chat_message_items(int64_t conversation_id);
// The same list as JSON text (the text of list_json over load_chat_message_items), written to `out`
// row by row as it is read: a long conversation is never held whole. On an error, what was written
// is not a list and the caller drops it.
Status write_chat_message_items(int64_t conversation_id, JsonWriter& out);

// The sequence number for the next item of the conversation on the caller's connection: one above
// the highest stored, 1 when there is none or the table cannot be read. Never fails.
int64_t get_next_sequence(db::Connection& conn, int64_t conversation_id);

}  // namespace quillora::chat

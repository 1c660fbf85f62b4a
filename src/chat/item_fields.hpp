#pragma once
// The fields of a stored chat item, written once: each field's name is both its column in
// chat_message_items and its key in the item's JSON, and they stand in column order. The item's
// JSON and its reader, the reading and writing of its rows and the statements' column lists all
// follow this table.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "chat/records.hpp"

namespace quillora::chat::item_fields {

template <typename M>
struct Field {
  const char* name;
  M ChatMessageItem::*member;
  bool inserted = true;  // false: the database fills the column in when the row is added
};

template <typename M>
inline constexpr bool is_optional = false;
template <typename V>
inline constexpr bool is_optional<std::optional<V>> = true;

template <typename M>
struct value_of {
  using type = M;
};
template <typename V>
struct value_of<std::optional<V>> {
  using type = V;
};
// Whether a field holds text (else a whole number), with or without a null.
template <typename M>
inline constexpr bool is_text = std::is_same_v<typename value_of<M>::type, std::string>;

inline constexpr auto all = std::make_tuple(
    Field<std::string>{"item_id", &ChatMessageItem::item_id},
    Field<int64_t>{"conversation_id", &ChatMessageItem::conversation_id},
    Field<std::string>{"item_type", &ChatMessageItem::item_type},
    Field<int64_t>{"sequence", &ChatMessageItem::sequence},
    Field<std::optional<int64_t>>{"round_number", &ChatMessageItem::round_number},
    Field<std::optional<std::string>>{"content", &ChatMessageItem::content},
    Field<std::optional<std::string>>{"thoughts", &ChatMessageItem::thoughts},
    Field<std::optional<std::string>>{"tool_name", &ChatMessageItem::tool_name},
    Field<std::optional<std::string>>{"tool_use_id", &ChatMessageItem::tool_use_id},
    Field<std::optional<std::string>>{"execution_id", &ChatMessageItem::execution_id},
    Field<std::optional<std::string>>{"parameters", &ChatMessageItem::parameters},
    Field<std::optional<std::string>>{"result", &ChatMessageItem::result},
    Field<std::optional<std::string>>{"error", &ChatMessageItem::error},
    Field<std::optional<int64_t>>{"execution_time_ms", &ChatMessageItem::execution_time_ms},
    Field<std::optional<std::string>>{"level", &ChatMessageItem::level},
    Field<std::optional<std::string>>{"file_resource_ids", &ChatMessageItem::file_resource_ids},
    Field<std::string>{"created_at", &ChatMessageItem::created_at, false});

inline constexpr size_t count = std::tuple_size_v<std::remove_const_t<decltype(all)>>;

// Calls `f(index, field)` for the fields in order while it returns true; false when one stopped.
template <typename F>
constexpr bool each(F&& f) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (f(I, std::get<I>(all)) && ...);
  }(std::make_index_sequence<count>{});
}

}  // namespace quillora::chat::item_fields

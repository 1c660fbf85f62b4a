#pragma once
// The JSON library's classes are compiled once, in json_instances.cpp, instead of in every source
// that uses them: every translation unit sees these declarations right after the library's header
// (the precompiled header set and runtime/json.hpp bring them), so it calls the one compiled copy.
// Inlining at higher optimization levels is unaffected.
#include <nlohmann/json.hpp>
#include <string>

namespace quillora::json_instances {
using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharInput = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace quillora::json_instances

// QT_JSON_INSTANCES(extern) declares them, QT_JSON_INSTANCES() defines them. The iterators over mutable
// values cannot be instantiated whole (their conversions exist only for the const form).
#define QT_JSON_INSTANCES(prefix)                                                                  \
  prefix template class nlohmann::basic_json<nlohmann::ordered_map>;                               \
  prefix template class nlohmann::basic_json<>;                                                    \
  prefix template struct nlohmann::ordered_map<std::string, quillora::json_instances::Ordered>;    \
  prefix template class nlohmann::detail::iter_impl<const quillora::json_instances::Ordered>;      \
  prefix template class nlohmann::detail::iter_impl<const quillora::json_instances::Sorted>;       \
  prefix template class nlohmann::detail::json_ref<quillora::json_instances::Ordered>;             \
  prefix template class nlohmann::detail::json_ref<quillora::json_instances::Sorted>;              \
  prefix template class nlohmann::detail::serializer<quillora::json_instances::Ordered>;           \
  prefix template class nlohmann::detail::serializer<quillora::json_instances::Sorted>;            \
  prefix template class nlohmann::detail::json_sax_dom_parser<quillora::json_instances::Ordered>;  \
  prefix template class nlohmann::detail::json_sax_dom_parser<quillora::json_instances::Sorted>;   \
  prefix template class nlohmann::detail::json_sax_dom_callback_parser<                            \
      quillora::json_instances::Ordered>;                                                          \
  prefix template class nlohmann::detail::json_sax_dom_callback_parser<                            \
      quillora::json_instances::Sorted>;                                                           \
  prefix template class nlohmann::detail::lexer<quillora::json_instances::Ordered,                 \
                                                quillora::json_instances::StringInput>;            \
  prefix template class nlohmann::detail::lexer<quillora::json_instances::Ordered,                 \
                                                quillora::json_instances::CharInput>;              \
  prefix template class nlohmann::detail::lexer<quillora::json_instances::Sorted,                  \
                                                quillora::json_instances::StringInput>;            \
  prefix template class nlohmann::detail::lexer<quillora::json_instances::Sorted,                  \
                                                quillora::json_instances::CharInput>;              \
  prefix template class nlohmann::detail::parser<quillora::json_instances::Ordered,                \
                                                 quillora::json_instances::StringInput>;           \
  prefix template class nlohmann::detail::parser<quillora::json_instances::Ordered,                \
                                                 quillora::json_instances::CharInput>;             \
  prefix template class nlohmann::detail::parser<quillora::json_instances::Sorted,                 \
                                                 quillora::json_instances::StringInput>;           \
  prefix template class nlohmann::detail::parser<quillora::json_instances::Sorted,                 \
                                                 quillora::json_instances::CharInput>;             \
  prefix template class nlohmann::detail::output_string_adapter<char, std::string>;

QT_JSON_INSTANCES(extern)

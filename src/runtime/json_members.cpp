#include "runtime/json_members.hpp"

#include <unordered_set>

namespace quillora {

std::string json_pointer_token(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

namespace {

// One open array or object while the parser walks the text.
struct Frame {
  bool object = false;
  std::string token;  // its place in its parent
  std::string key;    // objects: the member being read
  size_t next = 0;    // arrays: the index of the next element
  std::unordered_set<std::string> seen;
};

std::string pointer_of(const std::vector<Frame>& frames) {
  std::string out;
  for (size_t i = 1; i < frames.size(); ++i) out += "/" + frames[i].token;
  return out;
}

}  // namespace

Result<Json> parse_json_noting_repeats(std::string_view text, const JsonReadOptions& options,
                                       std::vector<RepeatedMember>& repeats) {
  QT_TRY_VOID(check_json_limits(text, options));
  std::vector<Frame> frames;
  // The place of the value that starts now, in the open container.
  auto place = [&]() -> std::string {
    if (frames.empty()) return {};
    Frame& top = frames.back();
    if (top.object) return json_pointer_token(top.key);
    return std::to_string(top.next++);
  };
  Json::parser_callback_t watch = [&](int, Json::parse_event_t ev, Json& parsed) -> bool {
    using E = Json::parse_event_t;
    switch (ev) {
      case E::object_start:
      case E::array_start: {
        Frame f;
        f.object = ev == E::object_start;
        f.token = place();
        frames.push_back(std::move(f));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case E::key:
        if (!frames.empty()) {
          Frame& top = frames.back();
          top.key = parsed.get<std::string>();
          if (!top.seen.insert(top.key).second) repeats.push_back({pointer_of(frames), top.key});
        }
        break;
      case E::value:
        if (!frames.empty() && !frames.back().object) ++frames.back().next;
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), watch);
  } catch (const std::exception& e) {
    // The same error text as every other reader gives for this text.
    if (auto plain = parse_json(text, options); !plain) return plain;
    return fail(e.what());
  }
}

std::vector<RepeatedMember> repeats_within(const std::vector<RepeatedMember>& repeats, std::string_view pointer) {
  std::vector<RepeatedMember> out;
  for (const auto& r : repeats) {
    std::string_view o = r.object;
    if (o == pointer) out.push_back({"", r.name});
    else if (o.starts_with(pointer) && o.size() > pointer.size() && o[pointer.size()] == '/')
      out.push_back({std::string(o.substr(pointer.size())), r.name});
  }
  return out;
}

}  // namespace quillora

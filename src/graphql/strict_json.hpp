#pragma once
// Strict reading of the backend's answer bodies: exactly one JSON value (no byte-order mark before
// it, every string valid UTF-8), at most 127 levels of nesting, and a record of every object
// member name that occurs more than once, so that record readers can refuse a repeated member they
// know while skipping repeats of members they ignore.
#include <set>
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::graphql {

inline constexpr int max_nesting_depth = 127;

class StrictDocument {
 public:
  static Result<StrictDocument> parse(std::string_view text);

  // One place in the document: its value and its path (JSON pointer form).
  class Node {
   public:
    const Json& value() const { return *value_; }
    const std::string& path() const { return path_; }
    Node member(std::string_view key) const;  // the key must exist
    Node element(size_t index) const;        // the index must exist
    // Whether the member name occurs more than once in this object.
    bool repeated(std::string_view key) const;

   private:
    friend class StrictDocument;
    Node(const StrictDocument* doc, const Json* value, std::string path)
        : doc_(doc), value_(value), path_(std::move(path)) {}
    const StrictDocument* doc_ = nullptr;
    const Json* value_ = nullptr;
    std::string path_;
  };

  Node root() const { return Node(this, &root_, ""); }

 private:
  Json root_;
  std::set<std::string> repeats_;  // object path, '\0', member name
};

// The JSON pointer escape of one member name ("~" -> "~0", "/" -> "~1").
std::string pointer_token(std::string_view key);

}  // namespace quillora::graphql

#pragma once
// The secrets one exchange with an outside service carried (API keys, vault values, tokens), and
// the one place where outside text about that exchange is cleaned of them before it is logged,
// stored, shown or sent on: a peer that echoes a secret back (in an error body, a reflected
// header, a printed environment) never gets it past the program.
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

inline constexpr std::string_view kRedacted = "[redacted]";

class SecretSet {
 public:
  // Secrets shorter than this are too common as plain text to be told apart from it.
  static constexpr size_t kMinLength = 8;

  SecretSet() = default;
  SecretSet(std::initializer_list<std::string_view> secrets);

  // Adds the secret and its percent-encoded form; shorter ones are ignored.
  void add(std::string_view secret);
  void add_all(const SecretSet& other);
  bool empty() const { return forms_.empty(); }

  // `text` with every occurrence of every form replaced by "[redacted]" (longest forms first).
  std::string redact(std::string_view text) const;

 private:
  std::vector<std::string> forms_;  // longest first, no duplicates
};

}  // namespace quillora

#pragma once
// The one guard of outside text: the secrets an exchange with an outside service carried (API keys,
// tokens, passwords, credential headers and variables, the user info and query values of
// configured addresses), and the one place where text about that exchange is cleaned of them
// before it is cut, logged, stored, shown or sent on. A peer that echoes a secret back (in an
// error body, a reflected header, a printed environment, a tool's answer) never gets it past the
// program, however it spells it: raw, percent-encoded in either case, form-encoded ("+" for a
// space), JSON-escaped ("\/", "\uXXXX" with surrogate pairs, "\"" and the other short escapes) or
// any mix of them. A match is judged on the decoded text and the whole span the peer wrote is
// replaced by "[redacted]", so that the replacement does not depend on the spelling.
//
// Two nets serve each peer: what it answers as data (tool results, resource contents, prompts,
// listings, model text) loses its secrets only, so that configuration it was given (a folder, a
// name, a plain address) comes back exactly as written; what is said about a failure (error
// texts, statuses, failure events, a server's error output, log lines) may lose every value that
// was handed over in confidence besides. Every log line, finally, loses whatever secret a live
// owner holds (SecretHold), whoever writes the line.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

inline constexpr std::string_view kRedacted = "[redacted]";

namespace redaction_detail {
struct Matcher;
}

class SecretSet {
 public:
  // Secrets shorter than this are too common as plain text to be told apart from it.
  static constexpr size_t kMinLength = 8;
  // The longest spelling of one byte: "\u0041" for "A".
  static constexpr size_t kLongestSpelling = 6;

  SecretSet() = default;
  SecretSet(std::initializer_list<std::string_view> secrets);
  explicit SecretSet(const std::vector<std::string>& secrets);

  // Adds the secret (its raw bytes; every spelling of it is found); shorter ones are ignored.
  void add(std::string_view secret);
  void add_all(const SecretSet& other);
  bool empty() const { return secrets_.empty(); }
  const std::vector<std::string>& values() const { return secrets_; }

  // `text` with every spelling of every secret replaced by "[redacted]" (where matches overlap,
  // their union is replaced once).
  std::string redact(std::string_view text) const;
  // The same in place; true when anything was replaced. Text without a secret is not copied.
  bool redact_in_place(std::string& text) const;
  // The redacted text into `out` when anything was replaced (true); `out` untouched otherwise.
  bool redact_to(std::string_view text, std::string& out) const;
  // The first `max` bytes of `text` (cut on a character boundary), each secret that starts among
  // them replaced whole, also one that runs past the cut; a replaced secret is never cut short.
  // The caller passes at least `max + margin()` bytes where the text has them.
  std::string redact_prefix(std::string_view text, size_t max) const;
  // How far past a cut a secret that starts before it may reach.
  size_t margin() const;

 private:
  void rebuild();

  std::vector<std::string> secrets_;  // unique, in the order added
  std::shared_ptr<const redaction_detail::Matcher> matcher_;
};

// The two nets of one peer's outside text (see above): `diagnostics` holds `data` and more.
struct Redaction {
  SecretSet data;
  SecretSet diagnostics;
};

// --- what a secret is ---

// Whether a header or environment variable of this name carries a credential: its name contains
// KEY, TOKEN, SECRET, PASSWORD, PASSWD, PASS, PWD, AUTH, CREDENTIAL, COOKIE, SESSION or PRIVATE,
// in any case. The working-directory variables PWD and OLDPWD (a folder) and the word AUTHOR
// (GIT_AUTHOR_NAME: a name) are no credentials.
bool is_credential_name(std::string_view name);
// An Authorization or Proxy-Authorization value: its credential after the scheme word ("Bearer
// <token>", "Basic <base64>"), so that all of the value but that word goes; the whole value when it
// starts with no scheme word (a word of letters).
void add_authorization(SecretSet& set, std::string_view value);
// A header's or variable's value when its name marks a credential (Authorization and
// Proxy-Authorization as above); nothing otherwise.
void add_if_credential(SecretSet& set, std::string_view name, std::string_view value);
// The user info of an address (whole, and its user and password apart) and the value of each of
// its query parameters, decoded.
void add_url_secrets(SecretSet& set, std::string_view url);

// --- the log ---

// Holds a set of secrets for as long as it lives: no log line written meanwhile carries any of
// them in any spelling. Copies hold the set again.
class SecretHold {
 public:
  SecretHold() = default;
  explicit SecretHold(const SecretSet& set);
  SecretHold(const SecretHold& other);
  SecretHold(SecretHold&& other) noexcept;
  SecretHold& operator=(SecretHold other) noexcept;
  ~SecretHold();

 private:
  uint64_t id_ = 0;
};

// A log line with every secret a SecretHold holds replaced, into `out`, when it held one (true);
// `out` untouched otherwise. Cheap when nothing is held.
bool redact_held_secrets(std::string_view text, std::string& out);

}  // namespace quillora

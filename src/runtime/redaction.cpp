/*
 * Keeps the text forms of each secret and replaces them in a given text. add derives up to three
 * forms: raw, percent-encoded, and encoded with lowercase hex digits. redact walks the list in
 * order, so add and add_all must both keep it sorted longest first.
 */
#include "runtime/redaction.hpp"

#include <algorithm>
#include <cctype>

#include "runtime/http_client.hpp"

namespace quillora {

SecretSet::SecretSet(std::initializer_list<std::string_view> secrets) {
  for (auto s : secrets) add(s);
}

void SecretSet::add(std::string_view secret) {
  if (secret.size() < kMinLength) return;
  auto insert = [this](std::string form) {
    if (std::find(forms_.begin(), forms_.end(), form) != forms_.end()) return;
    // With abcdefgh and abcdefghij both stored, the longer must come first, or replacing the
    // shorter would leave "ij" behind.
    auto at = std::find_if(forms_.begin(), forms_.end(), [&](const std::string& f) { return f.size() < form.size(); });
    forms_.insert(at, std::move(form));
  };
  insert(std::string(secret));
  std::string encoded = http::percent_encode(secret);
  std::string lower = encoded;  // %2f as well as %2F
  for (size_t i = 0; i + 2 < lower.size(); ++i)
    if (lower[i] == '%') {
      lower[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i + 1])));
      lower[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i + 2])));
    }
  insert(std::move(encoded));
  insert(std::move(lower));
}

void SecretSet::add_all(const SecretSet& other) {
  for (const auto& f : other.forms_) {
    if (std::find(forms_.begin(), forms_.end(), f) != forms_.end()) continue;
    auto at = std::find_if(forms_.begin(), forms_.end(), [&](const std::string& g) { return g.size() < f.size(); });
    forms_.insert(at, f);
  }
}

std::string SecretSet::redact(std::string_view text) const {
  std::string out(text);
  for (const auto& f : forms_) {
    // The search resumes after the inserted marker, so a form that occurs within the marker itself
    // cannot loop forever.
    for (size_t at = out.find(f); at != std::string::npos; at = out.find(f, at + kRedacted.size()))
      out.replace(at, f.size(), kRedacted);
  }
  return out;
}

}  // namespace quillora

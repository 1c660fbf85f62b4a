#include "account/email.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "db/typed_columns.hpp"
#include "runtime/json.hpp"

namespace quillora::account {

namespace {
// White space and line terminators as ECMAScript's String.prototype.trim() knows them.
bool is_trimmed(UChar32 c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::string ascii_key(std::string_view email) {
  size_t b = 0, e = email.size();
  while (b < e && is_ascii_space(static_cast<unsigned char>(email[b]))) ++b;
  while (e > b && is_ascii_space(static_cast<unsigned char>(email[e - 1]))) --e;
  std::string out(email.substr(b, e - b));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

std::string email_key(std::string_view email) {
  if (!is_valid_utf8(email)) return ascii_key(email);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(email.data(), static_cast<int32_t>(email.size())));
  int32_t begin = 0, end = text.length();
  while (begin < end && is_trimmed(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t before = text.moveIndex32(end, -1);
    if (!is_trimmed(text.char32At(before))) break;
    end = before;
  }
  icu::UnicodeString kept(text, begin, end - begin);
  kept.toLower(icu::Locale::getRoot());
  std::string out;
  kept.toUTF8String(out);
  return out;
}

bool same_email(std::string_view a, std::string_view b) { return email_key(a) == email_key(b); }

Result<std::optional<int64_t>> find_user_by_email(db::Connection& conn, std::string_view email) {
  const std::string key = email_key(email);
  QT_TRY(auto st, conn.prepare("SELECT id, email FROM users ORDER BY id"));
  std::optional<int64_t> first;
  for (;;) {
    QT_TRY(bool row, st.step());
    if (!row) break;
    QT_TRY(int64_t id, db::int_column(st, 0, "id"));
    if (st.is_null(1)) continue;
    std::string stored = st.column_text(1);
    if (stored == email) return std::optional<int64_t>(id);
    if (!first && email_key(stored) == key) first = id;
  }
  return first;
}

}  // namespace quillora::account

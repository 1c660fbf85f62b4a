#include "logging/redaction.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "logging/url.hpp"
#include "logging/utf8.hpp"

namespace quillora {

namespace redaction_detail {

namespace {

struct Span {
  size_t begin, end;
};

}  // namespace

// How a text is read: its bytes as they stand, or decoded unit by unit as it is read.
enum Decode : unsigned { kRaw = 0, kPercent = 1, kJson = 2, kBoth = kPercent | kJson };

// An Aho-Corasick automaton over the secrets' bytes, fed the text's bytes as they stand (the raw
// spelling) or decoded unit by unit as they are read: "%XX" (either case), a JSON escape ("\/",
// "\"", "\\", "\b", "\f", "\n", "\r", "\t", "\uXXXX", a surrogate pair as one character);
// in every feed "+" counts as a space. Each decoded byte remembers where its unit starts in the
// text, so that a match is mapped back to the whole span the peer wrote. One pass whatever the
// number of secrets, each byte stepped through a bounded number of times, and a text whose bytes
// leave the root state rarely (most text) is skimmed by a table look-up per byte.
struct Matcher {
  std::array<uint16_t, 256> cls{};         // byte -> class; 0: a byte of no secret
  uint16_t classes = 1;
  std::vector<uint32_t> root;              // class -> state, dense
  std::vector<uint32_t> first_edge;        // state -> its first edge in `edges` (one more entry at the end)
  std::vector<std::pair<uint16_t, uint32_t>> edges;
  std::vector<uint32_t> fail;
  std::vector<uint32_t> longest;           // state -> the longest secret that ends there (0: none)
  std::array<bool, 256> starts_raw{};      // bytes that leave the root state as they stand
  std::array<bool, 256> starts_decoded{};  // the same, and the escapes' first bytes
  std::bitset<1 << 16> opens;              // (byte << 8 | next byte) -> whether a secret starts so
  size_t max_len = 0;
  size_t ring_mask = 0;
  // A secret that holds "%XX" itself, spelled JSON-escaped, is found by the JSON decoding alone;
  // one that holds a backslash, percent-encoded with the backslash left raw, by the other alone.
  bool has_percent_escape = false;
  bool has_backslash = false;

  explicit Matcher(const std::vector<std::string>& secrets);

  uint32_t step(uint32_t s, uint16_t c) const {
    for (;;) {
      if (s == 0) return root[c];
      for (uint32_t e = first_edge[s], end = first_edge[s + 1]; e < end; ++e)
        if (edges[e].first == c) return edges[e].second;
      s = fail[s];
    }
  }

  void find(std::string_view text, unsigned decode, std::vector<Span>& out) const;
};

Matcher::Matcher(const std::vector<std::string>& secrets) {
  auto key = [](unsigned char b) { return b == '+' ? static_cast<unsigned char>(' ') : b; };
  for (const auto& s : secrets)
    for (unsigned char b : s)
      if (cls[key(b)] == 0) cls[key(b)] = classes++;
  cls['+'] = cls[' '];

  // The trie, its children kept per node while it grows.
  std::vector<std::vector<std::pair<uint16_t, uint32_t>>> children(1);
  std::vector<uint32_t> ends(1, 0);
  for (const auto& s : secrets) {
    uint32_t at = 0;
    for (unsigned char b : s) {
      uint16_t c = cls[b];
      auto& kids = children[at];
      auto it = std::find_if(kids.begin(), kids.end(), [c](const auto& e) { return e.first == c; });
      if (it != kids.end()) {
        at = it->second;
        continue;
      }
      uint32_t next = static_cast<uint32_t>(children.size());
      children[at].emplace_back(c, next);
      children.emplace_back();
      ends.push_back(0);
      at = next;
    }
    ends[at] = std::max<uint32_t>(ends[at], static_cast<uint32_t>(s.size()));
    max_len = std::max(max_len, s.size());
    has_backslash = has_backslash || s.find('\\') != std::string::npos;
    for (size_t p = s.find('%'); p != std::string::npos && !has_percent_escape; p = s.find('%', p + 1))
      has_percent_escape = p + 2 < s.size() && hex_value(s[p + 1]) >= 0 && hex_value(s[p + 2]) >= 0;
  }

  const size_t states = children.size();
  root.assign(classes, 0);
  for (const auto& [c, child] : children[0]) root[c] = child;
  first_edge.assign(states + 1, 0);
  for (size_t s = 0; s < states; ++s) first_edge[s + 1] = first_edge[s] + static_cast<uint32_t>(s == 0 ? 0 : children[s].size());
  edges.reserve(first_edge[states]);
  for (size_t s = 1; s < states; ++s)
    for (const auto& e : children[s]) edges.push_back(e);

  fail.assign(states, 0);
  longest.assign(states, 0);
  std::deque<uint32_t> queue;
  for (const auto& [c, child] : children[0]) {
    longest[child] = ends[child];
    queue.push_back(child);
  }
  while (!queue.empty()) {
    uint32_t r = queue.front();
    queue.pop_front();
    for (const auto& [c, u] : children[r]) {
      fail[u] = step(fail[r], c);
      longest[u] = std::max(ends[u], longest[fail[u]]);
      queue.push_back(u);
    }
  }

  for (int b = 0; b < 256; ++b) starts_raw[b] = root[cls[b]] != 0;
  for (int a = 0; a < 256; ++a) {
    uint32_t first = root[cls[a]];
    if (first == 0) continue;
    for (uint32_t e = first_edge[first]; e < first_edge[first + 1]; ++e)
      for (int b = 0; b < 256; ++b)
        if (cls[b] == edges[e].first) opens.set(a << 8 | b);
  }
  starts_decoded = starts_raw;
  starts_decoded['%'] = starts_decoded['\\'] = true;
  size_t ring = 1;
  while (ring < max_len) ring <<= 1;
  ring_mask = ring - 1;
}

void Matcher::find(std::string_view text, unsigned decode, std::vector<Span>& out) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const auto& starts = decode == kRaw ? starts_raw : starts_decoded;
  std::vector<size_t> ring;  // where the unit of each of the last decoded bytes starts
  uint64_t fed = 0;
  uint32_t s = 0;
  size_t i = 0;
  while (i < n) {
    if (s == 0) {
      // Skims to where a secret may start: a byte that leaves the root state and, unless either
      // is an escape's first byte, a next byte that goes on from there (secrets are 8 bytes or more).
      for (;; ++i) {
        while (i < n && !starts[p[i]]) ++i;
        if (i + 1 >= n) return;
        if (decode != kRaw && (p[i] == '%' || p[i] == '\\' || p[i + 1] == '%' || p[i + 1] == '\\')) break;
        if (opens.test(p[i] << 8 | p[i + 1])) break;
      }
      if (ring.empty()) ring.resize(ring_mask + 1);
    }
    const size_t unit = i;
    unsigned char bytes[4] = {p[i], 0, 0, 0};
    size_t count = 1;
    ++i;
    if ((decode & kPercent) && bytes[0] == '%' && i + 1 < n) {
      int h = hex_value(text[i]), l = hex_value(text[i + 1]);
      if (h >= 0 && l >= 0) {
        bytes[0] = static_cast<unsigned char>(h * 16 + l);
        i += 2;
      }
    } else if ((decode & kJson) && bytes[0] == '\\' && i < n) {
      switch (text[i]) {
        case '"': case '\\': case '/': bytes[0] = p[i]; ++i; break;
        case 'b': bytes[0] = '\b'; ++i; break;
        case 'f': bytes[0] = '\f'; ++i; break;
        case 'n': bytes[0] = '\n'; ++i; break;
        case 'r': bytes[0] = '\r'; ++i; break;
        case 't': bytes[0] = '\t'; ++i; break;
        case 'u': {
          int32_t cp = hex4(text, i + 1);
          if (cp < 0) break;
          size_t after = i + 5;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            int32_t low = after + 1 < n && text[after] == '\\' && text[after + 1] == 'u' ? hex4(text, after + 2) : -1;
            if (low < 0xDC00 || low > 0xDFFF) break;  // a lone half is no character: the backslash stands
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            after += 6;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            break;
          }
          std::string utf8;
          append_utf8(utf8, static_cast<uint32_t>(cp));
          count = utf8.size();
          std::memcpy(bytes, utf8.data(), count);
          i = after;
          break;
        }
        default: break;  // a backslash of its own
      }
    }
    for (size_t k = 0; k < count; ++k) {
      ring[fed & ring_mask] = unit;
      ++fed;
      s = step(s, cls[bytes[k]]);
      if (uint32_t len = longest[s]) out.push_back({ring[(fed - len) & ring_mask], i});
    }
  }
}

}  // namespace redaction_detail

using redaction_detail::Matcher;
using redaction_detail::Span;

namespace {

// Every span of a secret in `text`, sorted and merged where they overlap (spans that only touch
// stay apart: two secrets written one after the other are two replacements).
std::vector<Span> spans_of(const Matcher& m, std::string_view text) {
  using redaction_detail::kBoth, redaction_detail::kJson, redaction_detail::kPercent, redaction_detail::kRaw;
  std::vector<Span> spans;
  m.find(text, kBoth, spans);
  // A feed that decodes what the text does not hold is the same as one that does not decode it.
  const bool percent = std::memchr(text.data(), '%', text.size()) != nullptr;
  const bool backslash = std::memchr(text.data(), '\\', text.size()) != nullptr;
  if (percent || backslash) m.find(text, kRaw, spans);
  if (percent && backslash && m.has_percent_escape) m.find(text, kJson, spans);
  if (percent && backslash && m.has_backslash) m.find(text, kPercent, spans);
  if (spans.empty()) return spans;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  merged.push_back(spans.front());
  for (size_t k = 1; k < spans.size(); ++k) {
    if (spans[k].begin < merged.back().end)
      merged.back().end = std::max(merged.back().end, spans[k].end);
    else
      merged.push_back(spans[k]);
  }
  return merged;
}

// `text` with the spans replaced, up to `cut` (spans that start before it are replaced whole).
std::string replaced(std::string_view text, const std::vector<Span>& spans, size_t cut) {
  std::string out;
  out.reserve(std::min(cut, text.size()) + spans.size() * kRedacted.size());
  size_t at = 0;
  for (const auto& s : spans) {
    if (s.begin >= cut) break;
    out.append(text.substr(at, s.begin - at));
    out.append(kRedacted);
    at = s.end;
  }
  if (at < cut) out.append(text.substr(at, std::min(cut, text.size()) - at));
  return out;
}

}  // namespace

SecretSet::SecretSet(std::initializer_list<std::string_view> secrets) {
  for (auto s : secrets)
    if (s.size() >= kMinLength && std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end())
      secrets_.emplace_back(s);
  rebuild();
}

SecretSet::SecretSet(const std::vector<std::string>& secrets) {
  for (const auto& s : secrets)
    if (s.size() >= kMinLength && std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end())
      secrets_.push_back(s);
  rebuild();
}

void SecretSet::add(std::string_view secret) {
  if (secret.size() < kMinLength) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  rebuild();
}

void SecretSet::add_all(const SecretSet& other) {
  bool added = false;
  for (const auto& s : other.secrets_)
    if (std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end()) {
      secrets_.push_back(s);
      added = true;
    }
  if (added) rebuild();
}

void SecretSet::rebuild() {
  matcher_ = secrets_.empty() ? nullptr : std::make_shared<const Matcher>(secrets_);
}

size_t SecretSet::margin() const { return matcher_ ? matcher_->max_len * kLongestSpelling : 0; }

std::string SecretSet::redact(std::string_view text) const {
  if (!matcher_) return std::string(text);
  auto spans = spans_of(*matcher_, text);
  if (spans.empty()) return std::string(text);
  return replaced(text, spans, text.size());
}

bool SecretSet::redact_in_place(std::string& text) const {
  if (!matcher_) return false;
  auto spans = spans_of(*matcher_, text);
  if (spans.empty()) return false;
  text = replaced(text, spans, text.size());
  return true;
}

bool SecretSet::redact_to(std::string_view text, std::string& out) const {
  if (!matcher_) return false;
  auto spans = spans_of(*matcher_, text);
  if (spans.empty()) return false;
  out = replaced(text, spans, text.size());
  return true;
}

std::string SecretSet::redact_prefix(std::string_view text, size_t max) const {
  size_t cut = std::min(max, text.size());
  // Back to the start of a character.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  if (!matcher_) return std::string(text.substr(0, cut));
  return replaced(text, spans_of(*matcher_, text), cut);
}

// --- what a secret is ---

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The name's words: runs of letters and digits, split also where a lower-case letter meets an
// upper-case one ("gitAuthorName").
std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(upper(word));
    word.clear();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    if (!std::isalnum(c)) {
      flush();
      continue;
    }
    if (std::isupper(c) && !word.empty() && std::islower(static_cast<unsigned char>(word.back()))) flush();
    word += static_cast<char>(c);
  }
  flush();
  return words;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string decoded(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

}  // namespace

bool is_credential_name(std::string_view name) {
  const std::string whole = upper(name);
  if (whole == "PWD" || whole == "OLDPWD") return false;
  static constexpr std::string_view kMarks[] = {"KEY",  "TOKEN", "SECRET",     "PASSWORD", "PASSWD",  "PASS",
                                                "PWD",  "AUTH",  "CREDENTIAL", "COOKIE",   "SESSION", "PRIVATE"};
  for (const auto& word : words_of(name)) {
    for (auto mark : kMarks) {
      if (word.find(mark) == std::string::npos) continue;
      if (mark == "AUTH" && (word == "AUTHOR" || word == "AUTHORS")) continue;
      return true;
    }
  }
  return false;
}

void add_authorization(SecretSet& set, std::string_view value) {
  value = trim(value);
  auto space = value.find_first_of(" \t");
  std::string_view scheme = value.substr(0, space);
  bool word = space != std::string_view::npos && scheme.size() <= 20 &&
              std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) { return std::isalpha(c); });
  // A scheme word ("Bearer", "Basic") is no secret: what follows it is, and goes with all the
  // value holds but that word. Anything else is one credential.
  if (word)
    set.add(trim(value.substr(space)));
  else
    set.add(value);
}

void add_if_credential(SecretSet& set, std::string_view name, std::string_view value) {
  const std::string n = upper(name);
  if (n == "AUTHORIZATION" || n == "PROXY-AUTHORIZATION")
    add_authorization(set, value);
  else if (is_credential_name(name))
    set.add(value);
}

void add_url_secrets(SecretSet& set, std::string_view url) {
  auto u = parse_url(url);
  if (!u) return;
  if (!u->user_info.empty()) {
    set.add(decoded(u->user_info, false));
    auto colon = u->user_info.find(':');
    if (colon != std::string::npos) {
      set.add(decoded(std::string_view(u->user_info).substr(0, colon), false));
      set.add(decoded(std::string_view(u->user_info).substr(colon + 1), false));
    }
  }
  if (u->query) {
    std::string_view q = *u->query;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view part = q.substr(0, amp);
      auto eq = part.find('=');
      set.add(decoded(eq == std::string_view::npos ? part : part.substr(eq + 1), true));
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
}

// --- the log ---

namespace {

struct Held {
  std::mutex mutex;
  uint64_t next = 1;
  std::map<uint64_t, SecretSet> sets;
  std::shared_ptr<const SecretSet> all;  // their union
  std::atomic<bool> any{false};

  // Under the mutex.
  void rebuild() {
    std::vector<std::string> values;
    for (const auto& [id, set] : sets) values.insert(values.end(), set.values().begin(), set.values().end());
    all = values.empty() ? nullptr : std::make_shared<const SecretSet>(values);
    any.store(all != nullptr, std::memory_order_release);
  }
  uint64_t hold(const SecretSet& set) {
    if (set.empty()) return 0;
    std::lock_guard l(mutex);
    uint64_t id = next++;
    sets.emplace(id, set);
    rebuild();
    return id;
  }
};

// Never destroyed: log lines may be written while the process ends.
Held& held() {
  static Held* h = new Held;
  return *h;
}

}  // namespace

SecretHold::SecretHold(const SecretSet& set) : id_(held().hold(set)) {}

SecretHold::SecretHold(const SecretHold& other) {
  if (!other.id_) return;
  SecretSet copy;
  {
    std::lock_guard l(held().mutex);
    auto it = held().sets.find(other.id_);
    if (it == held().sets.end()) return;
    copy = it->second;
  }
  id_ = held().hold(copy);
}

SecretHold::SecretHold(SecretHold&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

SecretHold& SecretHold::operator=(SecretHold other) noexcept {
  std::swap(id_, other.id_);
  return *this;
}

SecretHold::~SecretHold() {
  if (!id_) return;
  Held& h = held();
  std::lock_guard l(h.mutex);
  h.sets.erase(id_);
  h.rebuild();
}

bool redact_held_secrets(std::string_view text, std::string& out) {
  Held& h = held();
  if (!h.any.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const SecretSet> all;
  {
    std::lock_guard l(h.mutex);
    all = h.all;
  }
  return all && all->redact_to(text, out);
}

}  // namespace quillora

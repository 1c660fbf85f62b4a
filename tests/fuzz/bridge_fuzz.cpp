// A seeded mutation loop over the bridge's line reader, the JSON reader and the dispatcher's
// argument decoding. Every input must give exactly one well-formed answer line, and nothing may
// crash (run it under AddressSanitizer/UBSan). Bounded by time and by input count:
//   bridge_fuzz [--seconds N] [--inputs N] [--seed N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "logging/log.hpp"
#include "runtime/json.hpp"
#include "runtime/line_reader.hpp"
#include "support/test_app.hpp"

using namespace quillora;

namespace {

const char* const kCommands[] = {
    "track_analytics_event", "check_auth", "get_current_user", "logout", "check_onboarding_status",
    "create_onboarding_user", "update_user_display_name", "complete_onboarding", "get_desks", "create_desk",
    "update_desk", "update_desk_positions", "delete_desk", "get_desk_tool_calls_count", "get_desk_resources_count",
    "get_conversations_for_desk", "create_conversation_for_desk", "get_conversation", "update_conversation_title",
    "delete_conversation", "debug_database_contents", "save_chat_message_item", "load_chat_message_items",
    "read_file_content", "open_file_external", "get_environment", "create_help_desk_for_current_user",
    "get_help_desk_resource_ids", "list_output_styles", "get_output_style", "create_prompt", "get_prompts_for_desk",
    "delete_prompt", "update_prompt", "add_or_get_resource", "get_resource", "list_resources",
    "get_conversation_resources", "remove_resource", "verify_resources", "check_prerequisites",
    "vault_store_credential", "vault_get_credential", "vault_update_credential", "vault_delete_credential",
    "vault_list_credentials", "vault_store_mcp_env", "vault_resolve_ids", "vault_cleanup_orphaned",
    "vault_search_by_provider", "vault_get_credential_metadata", "no_such_command"};

const char* const kArgs[] = {
    R"({})",
    R"({"name":"Ada","email":"ada@example.com"})",
    R"({"displayName":"Ada"})",
    R"({"name":"Desk","category":"Work","description":null,"systemPrompt":"be brief"})",
    R"({"deskId":"desk-1","name":"n","category":"c"})",
    R"({"positions":[{"id":"desk-1","position":2},["desk-2",3]]})",
    R"({"deskId":"desk-1"})",
    R"({"conversationId":1,"title":"t"})",
    R"({"item":{"item_id":"i","conversation_id":1,"item_type":"user","sequence":1,"content":"x","created_at":"2001-01-01T00:00:00Z"}})",
    R"({"filePath":"/etc/hostname"})",
    R"({"filePath":"/nonexistent/\u0000"})",
    R"({"styleId":"concise"})",
    R"({"request":{"deskId":"desk-1","title":"p","content":"c","variables":[{"name":"v","description":"d"}]}})",
    R"({"promptId":1})",
    R"({"resourceId":"r"})",
    R"({"filter":{"type":"recent","limit":5}})",
    R"({"filter":{"type":"popular","limit":4294967296}})",
    R"({"value":"s3cret","provider":"openai","displayName":"Key","metadata":{"a":[1,2,{"b":null}]}})",
    R"({"vaultId":"v","value":"x"})",
    R"({"envVars":{"KEY":"value"},"serverName":"srv"})",
    R"({"vaultIds":{"KEY":"vault-id"}})",
    R"({"provider":"OpenAI"})",
    R"({"eventName":"e","properties":{"n":1.5e308}})",
    R"({"x":-9223372036854775809,"y":18446744073709551616,"z":1e400})",
};

const char* const kSpecials[] = {
    "\xff\xfe", "\xc3\x28", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\\u0000", "\\ud800", "\"", "\\", ",", ":",
    "null", "true", "-0", "1e-400", "[]", "{}", "\r", "\t", " ", "\n"};

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng_) : 0; }

  std::string seed_line() {
    std::string id = below(4) == 0 ? "\"id-" + std::to_string(below(1000)) + "\"" : std::to_string(below(100000));
    return "{\"id\":" + id + ",\"cmd\":\"" + kCommands[below(std::size(kCommands))] +
           "\",\"args\":" + kArgs[below(std::size(kArgs))] + "}";
  }

  std::string mutate(std::string s) {
    size_t rounds = 1 + below(4);
    for (size_t r = 0; r < rounds; ++r) {
      size_t at = below(s.size() + 1);
      switch (below(9)) {
        case 0:  // flip a byte
          if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:  // insert a random byte
          s.insert(at, 1, static_cast<char>(below(256)));
          break;
        case 2:  // delete a range
          if (!s.empty()) s.erase(at, 1 + below(16));
          break;
        case 3: {  // duplicate a range
          if (s.empty()) break;
          size_t from = below(s.size());
          s.insert(at, s.substr(from, 1 + below(64)));
          break;
        }
        case 4:  // a special token
          s.insert(at, kSpecials[below(std::size(kSpecials))]);
          break;
        case 5: {  // deep nesting, sometimes past the limit
          size_t depth = below(3) == 0 ? max_json_depth + below(2000) : below(max_json_depth);
          std::string open = below(2) ? "[" : "{\"k\":";
          std::string nest;
          for (size_t i = 0; i < depth; ++i) nest += open;
          s.insert(at, nest);
          break;
        }
        case 6:  // a long string
          s.insert(at, "\"" + std::string(1 + below(1 << 18), static_cast<char>('a' + below(26))) + "\"");
          break;
        case 7:  // splice with another seed
          s = s.substr(0, at) + seed_line().substr(below(40));
          break;
        default:  // replace a number-like position with an extreme number
          s.insert(at, below(2) ? "9223372036854775808" : "-1.7976931348623157e309");
          break;
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

[[noreturn]] void fault(const std::string& what, const std::string& input) {
  std::fprintf(stderr, "FAULT: %s\ninput (%zu bytes): %.300s\n", what.c_str(), input.size(), input.c_str());
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  uint64_t max_inputs = 1000000;
  uint64_t seed = 20261215;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (flag == "--inputs") max_inputs = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  // Nothing leaves the machine: the opener does nothing, analytics go to a closed loopback port.
  setenv("QUILLORA_OPENER", "/bin/true", 1);
  setenv("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:9", 1);
  log::set_sink_for_tests([](std::string_view, void*) {}, nullptr, false);  // the log lines are not the subject

  quillora::testing::TestApp t;
  std::ostringstream out;
  headless::Bridge bridge(out);
  Mutator m(seed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t inputs = 0, refused = 0, parsed = 0, lines_read = 0;
  std::vector<std::string> batch;
  while (inputs < max_inputs && std::chrono::steady_clock::now() < deadline) {
    batch.clear();
    for (int i = 0; i < 32; ++i) batch.push_back(m.below(5) == 0 ? m.seed_line() : m.mutate(m.seed_line()));

    // The line reader: a stream of the batch, cut into lines no longer than a small limit.
    std::string stream;
    for (auto& b : batch) stream += b + "\n";
    std::istringstream in(stream);
    std::string line;
    const size_t limit = 64 + m.below(4096);
    for (LineRead r; (r = read_bounded_line(in, line, limit)) != LineRead::End;) {
      ++lines_read;
      if (line.size() > limit) fault("line longer than its limit", line);
      if (r == LineRead::TooLong && !line.empty()) fault("dropped line kept content", line);
    }

    size_t expected = 0;
    for (auto& input : batch) {
      auto j = parse_json(input);
      if (j) {
        ++parsed;
        auto again = parse_json(dump_json(*j));
        if (!again) fault("own output does not parse: " + again.error(), input);
      } else if (j.error().find("nested too deeply") != std::string::npos) {
        ++refused;
      }
      // Only lines holding a newline are split by the real reader; the bridge gets whole lines.
      if (input.find('\n') != std::string::npos) input.erase(input.find('\n'));
      std::string_view trimmed = input;
      while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
      if (!trimmed.empty()) ++expected;
      bridge.handle_line(t.app, input);
      ++inputs;
    }
    bridge.wait_idle();
    (void)t.events->take();

    // Exactly one well-formed answer per non-empty line; events may come between them.
    std::istringstream answers(out.str());
    out.str("");
    size_t got = 0;
    while (std::getline(answers, line)) {
      auto a = parse_json(line);
      if (!a || !a->is_object()) fault("answer is not a JSON object", line);
      if (a->contains("event")) continue;
      if (!a->contains("id") || (a->contains("ok") == a->contains("error"))) fault("malformed answer", line);
      ++got;
    }
    if (got != expected) fault("answers " + std::to_string(got) + " for " + std::to_string(expected) + " lines", batch[0]);
  }
  std::printf("bridge_fuzz: seed %llu, %llu inputs (%llu parsed, %llu refused as too deep), %llu lines read, 0 crashes\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(inputs),
              static_cast<unsigned long long>(parsed), static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(lines_read));
  std::fflush(stdout);
  std::_Exit(0);  // background tasks of the commands are dropped, as when the bridge ends
}

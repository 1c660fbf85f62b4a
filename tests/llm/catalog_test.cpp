#include <gtest/gtest.h>

#include "llm/catalog.hpp"
#include "llm/model_json.hpp"
#include "settings_fixture.hpp"

using namespace quillora;
using namespace quillora::llm;

namespace {

Json model(std::string_view provider, std::string_view id) { return Json{{"provider", provider}, {"model", id}}; }

TEST(ModelCatalogue, EveryEntryAsWrittenForThePage) {
  struct Row {
    const char* provider;
    const char* id;
    const char* name;
    uint64_t window, output;
    const char* tier;
  };
  const Row rows[] = {
      {"anthropic", "claude-sonnet-4-5-20250929", "Claude Sonnet 4.5", 200000, 64000, "premium"},
      {"anthropic", "claude-opus-4-1-20250805", "Claude Opus 4.1", 200000, 32000, "premium"},
      {"anthropic", "claude-sonnet-4-20250514", "Claude Sonnet 4", 200000, 64000, "balanced"},
      {"gemini", "gemini-2.5-pro", "Gemini 2.5 Pro", 2097152, 65536, "premium"},
      {"gemini", "gemini-2.5-flash", "Gemini 2.5 Flash", 1048576, 65536, "balanced"},
      {"gemini", "gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite", 1048576, 65536, "fast"},
      {"openai", "gpt-4.1", "GPT-4.1", 1000000, 32000, "balanced"},
      {"openai", "gpt-4.1-mini", "GPT-4.1 Mini", 1000000, 32000, "fast"},
      {"openai", "o3", "O3", 200000, 100000, "premium"},
  };
  for (const Row& r : rows) {
    auto m = model_from_json(model(r.provider, r.id));
    ASSERT_TRUE(m) << r.id << ": " << m.error();
    Json expected = Json::object();
    expected["provider"] = r.provider;
    expected["modelId"] = r.id;
    expected["displayName"] = r.name;
    expected["contextWindow"] = r.window;
    expected["maxOutputTokens"] = r.output;
    expected["supportsTools"] = true;
    expected["supportsVision"] = true;
    expected["tier"] = r.tier;
    EXPECT_EQ(dump_json(get_model_info(*m).to_json()), dump_json(expected)) << r.id;  // key order too
    EXPECT_EQ(model_display_name(*m), r.name);
  }
}

TEST(ModelJson, ModelIsWrittenProviderThenModelWithoutWhiteSpace) {
  EXPECT_EQ(to_json_text(LLMModel{LLMProvider::OpenAI, 2}), R"({"provider":"openai","model":"o3"})");
  EXPECT_EQ(dump_json(to_json(LLMProvider::Gemini)), R"("gemini")");
}

TEST(ModelJson, ReadersAcceptAndRefuseWithTheDecodersWording) {
  const std::string anthropic_ids = "expected one of `claude-sonnet-4-5-20250929`, `claude-opus-4-1-20250805`, "
                                    "`claude-sonnet-4-20250514`";
  struct Case {
    Json value;
    std::string expected;  // the model id read, or the error text
  };
  const Case cases[] = {
      {model("openai", "o3"), "o3"},
      // "model" before "provider" and members of other names.
      {Json::parse(R"({"model":"gemini-2.5-pro","extra":[1,{"x":2}],"provider":"gemini"})"), "gemini-2.5-pro"},
      {Json::array({"anthropic", "claude-opus-4-1-20250805"}), "claude-opus-4-1-20250805"},
      {model("gemini", "gpt-4.1"),
       "unknown variant `gpt-4.1`, expected one of `gemini-2.5-pro`, `gemini-2.5-flash`, `gemini-2.5-flash-lite`"},
      {model("anthropic", "Claude-sonnet-4-20250514"), "unknown variant `Claude-sonnet-4-20250514`, " + anthropic_ids},
      {model("anthropic", "claude-sonnet-4"), "unknown variant `claude-sonnet-4`, " + anthropic_ids},
      {model("openai", "gpt-4.1-mini-2025"),
       "unknown variant `gpt-4.1-mini-2025`, expected one of `gpt-4.1`, `gpt-4.1-mini`, `o3`"},
      {model("Anthropic", "claude-sonnet-4-20250514"),
       "unknown variant `Anthropic`, expected one of `anthropic`, `gemini`, `openai`"},
      {Json{{"provider", "openai"}}, "missing field `model`"},
      {Json{{"model", "o3"}}, "missing field `provider`"},
      {Json::object(), "missing field `provider`"},
      {Json("o3"), "invalid type: string \"o3\", expected adjacently tagged enum LLMModel"},
      {Json(5), "invalid type: integer `5`, expected adjacently tagged enum LLMModel"},
      {Json::array(), "invalid length 0, expected adjacently tagged enum LLMModel"},
      {Json::array({"openai"}), "invalid length 1, expected adjacently tagged enum LLMModel"},
      {Json::array({"openai", "o3", "x"}), "invalid length 3, expected fewer elements in array"},
      {Json{{"provider", "openai"}, {"model", 3}}, "invalid type: integer `3`, expected string or map"},
  };
  for (const Case& c : cases) {
    auto m = model_from_json(c.value);
    EXPECT_EQ(m ? std::string(m->model_id()) : m.error(), c.expected) << c.value.dump();
  }
}

TEST(ModelJson, StoredTextRefusesDuplicatesAndTrailingCharacters) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"provider":"openai","model":"o3"})", "o3"},
      {" {\"model\":\"o3\",\"provider\":\"openai\"} \n", "o3"},
      {R"({"provider":"openai","model":"o3"}x)", "trailing characters at line 1 column 35"},
      {"{\"provider\":\"openai\",\n\"model\":\"o3\"} {}", "trailing characters at line 2 column 15"},
      {R"({"provider":"openai","model":"o3","provider":"openai"})", "duplicate field `provider`"},
      {R"({"model":"o3","model":"o3","provider":"openai"})", "duplicate field `model`"},
      // A member's own error comes before a later duplicate.
      {R"({"provider":"OpenAI","provider":"openai","model":"o3"})",
       "unknown variant `OpenAI`, expected one of `anthropic`, `gemini`, `openai`"},
      {R"({"provider":"gemini","model":"o3"})",
       "unknown variant `o3`, expected one of `gemini-2.5-pro`, `gemini-2.5-flash`, `gemini-2.5-flash-lite`"},
      {R"(["gemini","gemini-2.5-flash"])", "gemini-2.5-flash"},
  };
  for (const Case& c : cases) {
    auto m = model_from_json_text(c.text);
    EXPECT_EQ(m ? std::string(m->model_id()) : m.error(), c.expected) << c.text;
  }
  EXPECT_FALSE(model_from_json_text(""));
  EXPECT_FALSE(model_from_json_text(R"({"provider":"openai","model":"o3")"));
}

using CatalogueCommands = quillora::testing::SettingsTest;

TEST_F(CatalogueCommands, AnswerWithoutSignInAndRefuseArgumentsWithTheDispatchersWording) {
  Json o3 = ok("get_model_info", {{"model", model("openai", "o3")}});
  EXPECT_EQ(dump_json(o3), R"({"provider":"openai","modelId":"o3","displayName":"O3","contextWindow":200000,)"
                           R"("maxOutputTokens":100000,"supportsTools":true,"supportsVision":true,"tier":"premium"})");
  EXPECT_EQ(dump_json(ok("get_available_providers")), R"(["anthropic","gemini","openai"])");
  EXPECT_EQ(dump_json(ok("get_provider_models", {{"provider", "openai"}})),
            R"([{"provider":"openai","model":"gpt-4.1"},{"provider":"openai","model":"gpt-4.1-mini"},)"
            R"({"provider":"openai","model":"o3"}])");

  EXPECT_EQ(err("get_model_info", {{"model", model("gemini", "gpt-4.1")}}),
            "invalid args `model` for command `get_model_info`: unknown variant `gpt-4.1`, expected one of "
            "`gemini-2.5-pro`, `gemini-2.5-flash`, `gemini-2.5-flash-lite`");
  EXPECT_EQ(err("get_provider_models", {{"provider", "Anthropic"}}),
            "invalid args `provider` for command `get_provider_models`: unknown variant `Anthropic`, expected one "
            "of `anthropic`, `gemini`, `openai`");
  EXPECT_EQ(err("get_model_info"),
            "invalid args `model` for command `get_model_info`: command get_model_info missing required key model");
}

}  // namespace

/*
 * Checks the tables behind magic operations: which settings, tier, tool, model and prompt belong
 * to an operation kind. A kind gives a tier, the stored keys decide the provider, and the two
 * together select a model whose output cap limits the requested tokens. The tests follow that path
 * with literal expected values, so a deliberate change to a catalogue entry has to be repeated
 * here. Tool schemas and prompt texts are checked separately, as they are sent to a model and
 * their exact wording matters.
 */
#include <gtest/gtest.h>

#include <set>

#include "magic/catalogue.hpp"
#include "magic/model_access.hpp"
#include "magic/system_prompts.hpp"

using namespace quillora;
using namespace quillora::magic;
using llm::LLMModel;
using llm::LLMProvider;

namespace {

// Expected outcome for one operation name. The same rows serve again in the provider test, where
// their tiers are turned into models.
struct KindRow {
  const char* type;
  const char* tier;
  float temperature;
  uint32_t max_tokens;
  std::string_view prompt;
  const char* tool;  // "" for the text kinds
};

// Matching is exact: a different case, a trailing space or an empty name is not an error but falls
// back to the title settings. A misspelt kind would therefore run with 100 tokens and no tool
// instead of failing.
const KindRow kKinds[] = {
    {"ConversationTitle", "fast", 0.3f, 100, prompts::title, ""},
    {"DataExport", "premium", 0.2f, 8000, prompts::data_export, ""},
    {"PreviewAsDash", "premium", 0.5f, 6000, prompts::dashboard, ""},
    {"AnalyzeBugReport", "fast", 0.4f, 2000, prompts::bug_analysis, "create_bug_report"},
    {"ConversationToComponents", "balanced", 0.3f, 2000, prompts::components, "generate_workflow_components"},
    {"ConversationToPrompt", "balanced", 0.3f, 1500, prompts::workflow_prompt, "generate_workflow_prompt"},
    {"WorkspaceEnrich", "fast", 0.6f, 2000, prompts::enrichment, "enrich_workspace"},
    // Outside the catalogue: the title record, tier fast, no tool.
    {"conversationtitle", "fast", 0.3f, 100, prompts::title, ""},
    {"ConversationTitle ", "fast", 0.3f, 100, prompts::title, ""},
    {"dataexport", "fast", 0.3f, 100, prompts::title, ""},
    {"", "fast", 0.3f, 100, prompts::title, ""},
};

TEST(MagicCatalogue, RecordTierAndForcedToolOfEveryKind) {
  for (const auto& row : kKinds) {
    SCOPED_TRACE(row.type);
    auto config = get_magic_operation_config(row.type);
    ASSERT_TRUE(config.temperature.has_value());
    // Compared without tolerance, which works because the expected values are float literals too
    // and no arithmetic is involved.
    EXPECT_EQ(*config.temperature, row.temperature);
    EXPECT_EQ(config.max_tokens, row.max_tokens);
    EXPECT_EQ(config.system_prompt, row.prompt);
    EXPECT_EQ(magic_operation_tier(row.type), row.tier);
    auto tool = magic_tool_definition(row.type);
    // Wrapped in a string_view to test the text; comparing the bare pointer with "" would compare
    // addresses.
    if (std::string_view(row.tool).empty()) {
      EXPECT_FALSE(tool.has_value());
      continue;
    }
    ASSERT_TRUE(tool.has_value());
    EXPECT_EQ(tool->name, row.tool);
    // The choice names the one tool the model must call, so it has to agree with the name inside
    // the definition, checked next. The dump is compared as text, including key order.
    EXPECT_EQ(tool->choice.dump(), std::string(R"({"name":")") + row.tool + R"(","type":"tool"})");
    EXPECT_EQ(tool->definition["name"], row.tool);
    EXPECT_EQ(tool->definition["input_schema"]["type"], "object");
  }
}

TEST(MagicCatalogue, ModelForProviderAndTier) {
  struct Row {
    LLMProvider provider;
    const char* tier;
    const char* model;
    const char* rendering;
    uint32_t cap;
  };
  // Several tiers may share a model, as fast and balanced do for Gemini. Tier names are
  // case-sensitive, so "Premium" gets the fast model, not the premium one.
  const Row rows[] = {
      {LLMProvider::Anthropic, "fast", "claude-sonnet-4-5-20250929", "Anthropic(ClaudeSonnet45)", 64000},
      {LLMProvider::Anthropic, "balanced", "claude-sonnet-4-20250514", "Anthropic(ClaudeSonnet4)", 64000},
      {LLMProvider::Anthropic, "premium", "claude-opus-4-1-20250805", "Anthropic(ClaudeOpus41)", 32000},
      {LLMProvider::Gemini, "fast", "gemini-2.5-flash", "Gemini(Gemini25Flash)", 65536},
      {LLMProvider::Gemini, "balanced", "gemini-2.5-flash", "Gemini(Gemini25Flash)", 65536},
      {LLMProvider::Gemini, "premium", "gemini-2.5-pro", "Gemini(Gemini25Pro)", 65536},
      {LLMProvider::OpenAI, "fast", "gpt-4.1-mini", "OpenAI(GPT41Mini)", 32000},
      {LLMProvider::OpenAI, "balanced", "gpt-4.1", "OpenAI(GPT41)", 32000},
      {LLMProvider::OpenAI, "premium", "o3", "OpenAI(O3)", 100000},
      // Any other tier text is the fast column.
      {LLMProvider::Anthropic, "Premium", "claude-sonnet-4-5-20250929", "Anthropic(ClaudeSonnet45)", 64000},
      {LLMProvider::OpenAI, "", "gpt-4.1-mini", "OpenAI(GPT41Mini)", 32000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(llm::provider_text(r.provider)) + "/" + r.tier);
    auto model = model_for_tier(r.provider, r.tier);
    EXPECT_EQ(model.provider, r.provider);
    EXPECT_EQ(magic_model_id(model), r.model);
    EXPECT_EQ(model_rendering(model), r.rendering);
    EXPECT_EQ(magic_output_token_cap(model), r.cap);
  }
  // Index 2 of Gemini is a model that none of the tiers above lead to, so it is built by hand to
  // cover its name and cap.
  EXPECT_EQ(model_rendering({LLMProvider::Gemini, 2}), "Gemini(Gemini25FlashLite)");
  EXPECT_EQ(magic_output_token_cap({LLMProvider::Gemini, 2}), 65536u);

  // The result is the smaller of request and cap. 70000 is cut to 32000 for the Anthropic model at
  // index 1 and to 65536 for Gemini, but fits under the 100000 of the OpenAI model at index 2.
  EXPECT_EQ(capped_max_tokens(70000, {LLMProvider::Anthropic, 1}), 32000u);
  EXPECT_EQ(capped_max_tokens(70000, {LLMProvider::OpenAI, 2}), 70000u);
  EXPECT_EQ(capped_max_tokens(70000, {LLMProvider::Gemini, 0}), 65536u);
  // A request below the cap is returned unchanged, not raised to it.
  EXPECT_EQ(capped_max_tokens(8000, {LLMProvider::OpenAI, 2}), 8000u);
}

TEST(MagicCatalogue, ProviderChoiceForEveryCombinationOfStoredKeys) {
  // Each of the three low bits stands for one stored key, so 0 to 7 covers all combinations. Mask
  // 6, for example, stores Gemini and OpenAI keys but no Anthropic one.
  for (int mask = 0; mask < 8; ++mask) {
    std::set<LLMProvider> keys;
    if (mask & 1) keys.insert(LLMProvider::Anthropic);
    if (mask & 2) keys.insert(LLMProvider::Gemini);
    if (mask & 4) keys.insert(LLMProvider::OpenAI);
    SCOPED_TRACE(mask);
    std::vector<LLMProvider> asked;
    // Records the provider before answering, so failed lookups are counted as well and the order
    // of requests can be checked afterwards.
    KeyReader reader = [&](LLMProvider p) -> Result<std::string> {
      asked.push_back(p);
      if (!keys.count(p)) return fail("no key");
      return "k";
    };
    auto chosen = detect_magic_provider(reader);
    if (keys.empty()) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), "No LLM provider configured. Please add an API key in Settings to use magic operations.");
      // A failed lookup must not end the search: all three providers are tried before the error is
      // returned.
      EXPECT_EQ(asked.size(), 3u);
      continue;
    }
    // Fixed preference, independent of how many keys exist: Anthropic, then Gemini, then OpenAI.
    // For mask 6 this gives Gemini.
    LLMProvider expected = keys.count(LLMProvider::Anthropic) ? LLMProvider::Anthropic
                           : keys.count(LLMProvider::Gemini)  ? LLMProvider::Gemini
                                                              : LLMProvider::OpenAI;
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, expected);
    // The search stops at the first key found. With mask 6 the last request must be for Gemini,
    // even though an OpenAI key is stored as well.
    EXPECT_EQ(asked.back(), expected) << "later providers are not asked";
    // The model each kind then runs on.
    for (const auto& row : kKinds) {
      auto model = model_for_tier(expected, magic_operation_tier(row.type));
      // Guards the tier table from the other side: whatever the kind and the chosen provider, the
      // lite model is not selected.
      EXPECT_NE(magic_model_id(model), "gemini-2.5-flash-lite");
    }
  }
}

TEST(MagicCatalogue, ShortModelIds) {
  struct Row {
    const char* id;
    // Empty when the id must be refused.
    std::optional<const char*> model;
  };
  // Lookup is exact, so "O3" and " o3" fail. A full dated id is refused too, even though it is
  // what the short form resolves to, and flash-lite has no short id although the catalogue can
  // render it.
  const Row rows[] = {
      {"claude-sonnet-4-5", "claude-sonnet-4-5-20250929"}, {"claude-opus-4-1", "claude-opus-4-1-20250805"},
      {"claude-sonnet-4", "claude-sonnet-4-20250514"},     {"gemini-2.5-pro", "gemini-2.5-pro"},
      {"gemini-2.5-flash", "gemini-2.5-flash"},            {"gpt-4.1", "gpt-4.1"},
      {"gpt-4.1-mini", "gpt-4.1-mini"},                    {"o3", "o3"},
      {"claude-opus-4", std::nullopt},                     {"O3", std::nullopt},
      {" o3", std::nullopt},                               {"gemini-2.5-flash-lite", std::nullopt},
      {"claude-sonnet-4-20250514", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    auto m = model_from_short_id(r.id);
    // Stops the test on a mismatch, so the expected model below is known to be present when it is
    // dereferenced.
    ASSERT_EQ(m.has_value(), r.model.has_value());
    if (m) {
      EXPECT_EQ(magic_model_id(*m), *r.model);
    }
  }
}

TEST(MagicCatalogue, ToolSchemas) {
  // Plain auto copies the definition out of the temporary result. The references taken below point
  // into this copy, which must outlive them.
  auto enrich = magic_tool_definition("WorkspaceEnrich")->definition;
  EXPECT_EQ(enrich["description"],
            "Generate comprehensive workspace configuration with workflow starters and context management");
  const auto& props = enrich["input_schema"]["properties"];
  EXPECT_EQ(enrich["input_schema"]["required"].dump(),
            R"(["deskName","deskCategory","deskDescription","systemPrompt","workflowStarters","contextKeys"])");
  // Equal bounds demand exactly five starters, whereas contextKeys below has an upper limit of
  // ten.
  EXPECT_EQ(props["workflowStarters"]["minItems"], 5);
  EXPECT_EQ(props["workflowStarters"]["maxItems"], 5);
  EXPECT_EQ(props["workflowStarters"]["items"].dump(), R"({"type":"string"})");
  EXPECT_EQ(props["contextKeys"]["maxItems"], 10);
  EXPECT_EQ(props["contextKeys"]["items"]["required"].dump(), R"(["key","description"])");
  EXPECT_EQ(props["deskCategory"]["description"],
            "Category in UPPERCASE (e.g., DEVELOPMENT, RESEARCH, ANALYTICS, PERSONAL, WORK)");

  auto components = magic_tool_definition("ConversationToComponents")->definition["input_schema"];
  const auto& resource = components["properties"]["resources"]["items"];
  // Names start with a lowercase letter and continue with lowercase letters, digits or
  // underscores: "search_config" matches, "Search" and "2nd" do not.
  EXPECT_EQ(resource["properties"]["name"]["pattern"], "^[a-z][a-z0-9_]*$");
  EXPECT_EQ(resource["properties"]["type"]["enum"].dump(), R"(["tool_params","query","config","schema","filter"])");
  // Template content has no fixed set of keys, so the schema has to admit fields it doesn't list.
  EXPECT_EQ(resource["properties"]["contentTemplate"]["additionalProperties"], true);
  EXPECT_EQ(resource["properties"]["autoSave"]["default"], true);
  // autoSave is missing from the required list, which fits its default of true.
  EXPECT_EQ(resource["required"].dump(), R"(["name","type","description","source","contentTemplate"])");
  EXPECT_EQ(components["properties"]["workflow"]["properties"]["stages"]["items"]["description"],
            "Complete sentence describing a specific action or step");
  EXPECT_EQ(components["required"].dump(), R"(["name","content","workflow","resources"])");

  auto bug = magic_tool_definition("AnalyzeBugReport")->definition;
  EXPECT_EQ(bug["input_schema"]["properties"]["potentialSolution"]["maxLength"], 800);
  EXPECT_EQ(bug["input_schema"]["properties"]["problemSummary"]["minLength"], 50);

  // The advanced runner words two tools more briefly; types, bounds and required lists stay.
  auto brief_bug = magic_tool_definition("AnalyzeBugReport", true)->definition;
  EXPECT_EQ(brief_bug["description"], "Generate a structured bug report analysis");
  // The whole property is compared, which shows that the brief form drops the description but
  // keeps the 10 to 100 length range.
  EXPECT_EQ(brief_bug["input_schema"]["properties"]["ticketName"].dump(),
            R"({"maxLength":100,"minLength":10,"type":"string"})");
  auto brief_prompt = magic_tool_definition("ConversationToPrompt", true)->definition;
  EXPECT_EQ(brief_prompt["description"], "Generate a structured workflow prompt with metadata from conversation history");
  // Here the summary keeps its description while the stage items lose theirs, so brief wording is
  // decided per field and can't be derived by stripping all descriptions.
  EXPECT_EQ(brief_prompt["input_schema"]["properties"]["workflow"].dump(),
            R"({"properties":{"stages":{"items":{"type":"string"},"maxItems":10,"minItems":1,"type":"array"},)"
            R"("summary":{"description":"One-sentence explanation of workflow","maxLength":200,"type":"string"}},)"
            R"("required":["summary","stages"],"type":"object"})");
  // The flag makes no difference for these two tools; their full wording is used in both modes.
  EXPECT_EQ(magic_tool_definition("WorkspaceEnrich", true)->definition, enrich);
  EXPECT_EQ(magic_tool_definition("ConversationToComponents", true)->definition["input_schema"], components);
}

// Comparing both ends catches truncated or swapped texts without repeating whole prompts here. The
// inner pieces target spots where escaping easily goes wrong, such as quotation marks, doubled
// braces and blank lines.
TEST(MagicSystemPrompts, LiteralTextsWithRealQuotesAndBraces) {
  // Beginnings, ends and the marked quotations of each text.
  struct Row {
    std::string_view prompt;
    const char* starts;
    const char* ends;
    // May be empty, as for the bug analysis prompt; then just the two ends and the checks for
    // forbidden text apply.
    std::vector<const char*> contains;
  };
  // Both brace forms occur in the components prompt, {{searchTerm}} and {variableName}, and must
  // survive exactly as written; passing the text through a formatter that treats braces as syntax
  // would alter them.
  const Row rows[] = {
      {prompts::title, "You are a conversation title generator.", "- Make titles scannable and meaningful",
       {"- Avoid generic titles like \"Chat\" or \"Conversation\"\n"}},
      {prompts::data_export, "You are a data format conversion expert.",
       "Always ensure the output is valid and parseable in the target format.",
       {"precisely.\n\nFormat Guidelines:\n- **JSON**"}},
      {prompts::dashboard, "You are a data visualization specialist.",
       "NO custom protocols (tool://), NO HTML comments, NO JavaScript.",
       {"\"show me\", \"organize by\", \"filter by\", \"compare\"\n", "## 📊 Key Metrics\n\n",
        "| Data Value 1    | Data Value 2    | Data Value 3    |\n", "[View Documentation](https://"}},
      {prompts::bug_analysis, "You are an expert bug analysis assistant",
       "technical enough for developers but clear enough for project managers.", {}},
      {prompts::components, "You are a workflow extraction expert. Analyze conversations and transform them into "
                            "reusable components",
       "- filter_rules: Reusable filtering criteria from previous execution",
       {"\"Search for {{searchTerm}} using :search_config and filter with :filter_rules\"\n\n",
        "- Use {variableName} for user-provided parameters\n"}},
      {prompts::workflow_prompt, "You are a workflow extraction expert. Analyze conversations and transform them "
                                 "into reusable prompt templates.\n\n",
       "- Include tool usage context where relevant", {"{{fileName}}, {{searchPattern}}, {{apiEndpoint}}\n"}},
      {prompts::enrichment, "You are a workspace enrichment assistant.",
       "You MUST use the enrich_workspace tool to return your response with all required fields.",
       {"   - Minimal \"Tallisen\" personality as a helpful assistant\n",
        "(e.g., \"List my recent documents\", \"Show today's tasks\", \"Check server status\")\n"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.starts);
    EXPECT_TRUE(r.prompt.starts_with(r.starts));
    EXPECT_TRUE(r.prompt.ends_with(r.ends));
    for (auto piece : r.contains) EXPECT_NE(r.prompt.find(piece), std::string_view::npos) << piece;
    // A "(dq)" left in the text would reach the model in place of a real quotation mark.
    EXPECT_EQ(r.prompt.find("(dq)"), std::string_view::npos);
    // Carriage returns are excluded so that line breaks stay plain \n, which the multi-line pieces
    // above also depend on.
    EXPECT_EQ(r.prompt.find('\r'), std::string_view::npos);
  }
}

}  // namespace

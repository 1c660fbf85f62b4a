/*
 * Maps the text name of a magic operation to what a model request for it needs: temperature,
 * system prompt, token limit, tier and, for structured kinds, a tool whose JSON schema shapes the
 * answer. A tier and a provider then select a model, whose output cap can lower the token limit.
 * Models are pairs of provider and slot number, and the tables here are tied together by those
 * numbers, so they must change together. The schemas are put together from small helpers and built
 * anew on each call; no changeable state is shared.
 */
#include "magic/catalogue.hpp"

#include <array>

#include "magic/system_prompts.hpp"

namespace quillora::magic {

using nlohmann::json;
using llm::LLMModel;
using llm::LLMProvider;

// Names are compared exactly, case included, so a misspelt kind quietly gets the title record with
// its limit of 100 tokens. The record holds a view of the prompt, not a copy.
MagicOperationConfig get_magic_operation_config(std::string_view type) {
  if (type == "DataExport") return {0.2f, prompts::data_export, 8000};
  if (type == "PreviewAsDash") return {0.5f, prompts::dashboard, 6000};
  if (type == "AnalyzeBugReport") return {0.4f, prompts::bug_analysis, 2000};
  if (type == "ConversationToComponents") return {0.3f, prompts::components, 2000};
  if (type == "ConversationToPrompt") return {0.3f, prompts::workflow_prompt, 1500};
  if (type == "WorkspaceEnrich") return {0.6f, prompts::enrichment, 2000};
  return {0.3f, prompts::title, 100};  // ConversationTitle and every other text
}

// Independent of the record above: WorkspaceEnrich, AnalyzeBugReport and titles end up in "fast"
// by matching neither line, as would a new kind that is not added here.
std::string_view magic_operation_tier(std::string_view type) {
  if (type == "DataExport" || type == "PreviewAsDash") return "premium";
  if (type == "ConversationToPrompt" || type == "ConversationToComponents") return "balanced";
  return "fast";
}

LLMModel model_for_tier(LLMProvider provider, std::string_view tier) {
  // Model slot per provider for fast, balanced, premium.
  static constexpr std::array<std::array<uint8_t, 3>, 3> slots{{{0, 2, 1}, {1, 1, 0}, {1, 0, 2}}};
  size_t column = tier == "premium" ? 2 : tier == "balanced" ? 1 : 0;
  return LLMModel{provider, slots[static_cast<size_t>(provider)][column]};
}

std::string_view magic_model_id(LLMModel model) { return model.model_id(); }

uint32_t magic_output_token_cap(LLMModel model) {
  // Without a default case a compiler can warn when a provider is added to the enum and not
  // handled here; the return after the switch answers for such a value.
  switch (model.provider) {
    case LLMProvider::Anthropic: return model.index == 1 ? 32000 : 64000;
    case LLMProvider::Gemini: return 65536;
    case LLMProvider::OpenAI: return model.index == 2 ? 100000 : 32000;
  }
  return 32000;
}

// The largest limit in the catalogue is 8000 and the lowest cap 32000, so catalogue limits pass
// unchanged; a request for 70000 on Anthropic slot 1 comes back as 32000.
uint32_t capped_max_tokens(uint32_t requested, LLMModel model) {
  return std::min(requested, magic_output_token_cap(model));
}

std::string model_rendering(LLMModel model) {
  static constexpr std::array<std::array<std::string_view, 3>, 3> variants{{
      {"ClaudeSonnet45", "ClaudeOpus41", "ClaudeSonnet4"},
      {"Gemini25Pro", "Gemini25Flash", "Gemini25FlashLite"},
      {"GPT41", "GPT41Mini", "O3"},
  }};
  static constexpr std::array<std::string_view, 3> providers{"Anthropic", "Gemini", "OpenAI"};
  auto p = static_cast<size_t>(model.provider);
  // The remainder keeps the slot inside its row, so slot 3 would be shown under the name of slot
  // 0. The provider is not wrapped in this way and must be one of the three.
  return std::string(providers[p]) + "(" + std::string(variants[p][model.index % 3]) + ")";
}

std::optional<LLMModel> model_from_short_id(std::string_view id) {
  struct Entry {
    std::string_view short_id;
    LLMModel model;
  };
  // The slot numbers must agree with the variants in model_rendering: "o3" is OpenAI slot 2, which
  // is rendered as "OpenAI(O3)".
  static constexpr std::array<Entry, 8> table{{
      {"claude-sonnet-4-5", {LLMProvider::Anthropic, 0}},
      {"claude-opus-4-1", {LLMProvider::Anthropic, 1}},
      {"claude-sonnet-4", {LLMProvider::Anthropic, 2}},
      {"gemini-2.5-pro", {LLMProvider::Gemini, 0}},
      {"gemini-2.5-flash", {LLMProvider::Gemini, 1}},
      {"gpt-4.1", {LLMProvider::OpenAI, 0}},
      {"gpt-4.1-mini", {LLMProvider::OpenAI, 1}},
      {"o3", {LLMProvider::OpenAI, 2}},
  }};
  for (const auto& e : table)
    if (e.short_id == id) return e.model;
  return std::nullopt;
}

namespace {

// Builds the schema of a string. Without a description the key is left out altogether rather than
// set to null. The extra limits are merged last, so a key in them replaces one set before.
json str(std::optional<std::string_view> description, json extra = json::object()) {
  json s = {{"type", "string"}};
  if (description) s["description"] = *description;
  s.update(extra);
  return s;
}

// The JSON library reads a braced list as an object when each entry is a pair that starts with a
// string, and as an array otherwise. That is why callers can pass properties as pairs and the
// required names as a plain list.
json object_schema(json properties, json required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// Equal bounds of 5 fix the number of workflow starters. The context keys have only an upper bound
// of 10, so the list must be present but may be empty.
json enrich_workspace_schema() {
  json context_key = object_schema(
      {{"key", str("Variable name in camelCase (e.g., 'projectId', 'spreadsheetId')")},
       {"description", str("What this variable represents")}},
      {"key", "description"});
  return object_schema(
      {
          {"deskName", str("A concise desk name - EXACTLY 2 words (3 words maximum if absolutely necessary). "
                           "Examples: 'Web Search', 'Code Analysis'")},
          {"deskCategory", str("Category in UPPERCASE (e.g., DEVELOPMENT, RESEARCH, ANALYTICS, PERSONAL, WORK)")},
          {"deskDescription", str("One sentence describing what this desk is for")},
          {"systemPrompt",
           str("System instructions for the AI assistant (4-5 sentences): 1) Role and primary purpose, 2) How to "
               "use available tools effectively, 3) MUST include instruction to echo important IDs/values in "
               "responses when retrieved from tools, 4) Minimal personality as helpful 'Tallisen' assistant, 5) "
               "List the key context variables to track")},
          {"workflowStarters",
           {{"type", "array"},
            {"description",
             "Exactly 5 actionable prompts (8-12 words each). At least 3 must be zero-input (e.g., 'List my recent "
             "files', 'Show today's events'). Focus on listing, showing, checking, getting current state"},
            {"items", {{"type", "string"}}},
            {"minItems", 5},
            {"maxItems", 5}}},
          {"contextKeys",
           {{"type", "array"},
            {"description",
             "Important variable names that should be tracked across conversation (e.g., projectId, databaseId)"},
            {"items", context_key},
            {"maxItems", 10}}},
      },
      {"deskName", "deskCategory", "deskDescription", "systemPrompt", "workflowStarters", "contextKeys"});
}

// The workflow metadata object shared by both workflow tools; `brief` drops the descriptions the
// advanced runner leaves out.
json workflow_schema(bool brief) {
  json stages = {{"type", "array"},
                 {"items", {{"type", "string"}}},
                 {"minItems", 1},
                 {"maxItems", 10}};
  json summary = str(brief ? "One-sentence explanation of workflow"
                           : "One-sentence explanation of what this workflow accomplishes",
                     {{"maxLength", 200}});
  json schema = object_schema({{"summary", summary}, {"stages", stages}}, {"summary", "stages"});
  // The brief form keeps the bounds and the required names, so answers to both forms have the same
  // shape. These assignments add to the objects built above; a key that matches no property would
  // create a new entry instead of failing.
  if (!brief) {
    schema["properties"]["stages"]["description"] = "Ordered list of discrete workflow steps";
    schema["properties"]["stages"]["items"]["description"] = "Complete sentence describing a specific action or step";
    schema["description"] = "Metadata about the workflow for analysis and improvement";
  }
  return schema;
}

// Shared by the full prompt schema and the components schema, so that both tools ask for names in
// the same words.
constexpr std::string_view kPromptNameDescription =
    "Concise, action-oriented prompt name (3-6 words). Examples: 'Deploy React App', 'Analyze Sales Data'";

json workflow_prompt_schema(bool brief) {
  return object_schema(
      {{"name", str(brief ? "Concise, action-oriented prompt name (3-6 words)" : kPromptNameDescription,
                    {{"minLength", 10}, {"maxLength", 50}})},
       {"content", str(brief ? "The prompt text with {variableName} placeholders"
                             : "The prompt text with {variableName} placeholders. Should be clear, actionable "
                               "instructions.",
                       {{"minLength", 50}, {"maxLength", 2000}})},
       {"workflow", workflow_schema(brief)}},
      {"name", "content", "workflow"});
}

// A resource may leave out autoSave, since that name is not among its required ones and the schema
// states a default of true. Its contentTemplate accepts keys of any name. The resources list
// itself is required, but having no lower bound it may be empty.
json workflow_components_schema() {
  json resource = object_schema(
      {{"name", str("Resource identifier in snake_case (e.g., search_config, filter_rules)",
                    {{"pattern", "^[a-z][a-z0-9_]*$"}, {"maxLength", 50}})},
       {"type", str("The category of resource", {{"enum", {"tool_params", "query", "config", "schema", "filter"}}})},
       {"description",
        str("Clear explanation of what this resource contains and when to use it", {{"maxLength", 200}})},
       {"source", str("The tool or context this resource came from", {{"maxLength", 100}})},
       {"contentTemplate",
        {{"type", "object"},
         {"description", "Example structure or actual content of the resource"},
         {"additionalProperties", true}}},
       {"autoSave",
        {{"type", "boolean"},
         {"description", "Whether this should be automatically created when the workflow is saved"},
         {"default", true}}}},
      {"name", "type", "description", "source", "contentTemplate"});
  return object_schema(
      {{"name", str(kPromptNameDescription, {{"minLength", 10}, {"maxLength", 50}})},
       {"content", str("The prompt text with {variableName} placeholders and :resourceName references. Should be "
                       "clear, actionable instructions.",
                       {{"minLength", 50}, {"maxLength", 2000}})},
       {"workflow", workflow_schema(false)},
       {"resources",
        {{"type", "array"},
         {"description", "Reusable resources extracted from tool parameters"},
         {"items", resource},
         {"maxItems", 10}}}},
      {"name", "content", "workflow", "resources"});
}

json bug_report_schema(bool brief) {
  // Gives str no description in the brief form, so the key disappears while the length bounds stay
  // in force.
  auto described = [brief](std::string_view d) -> std::optional<std::string_view> {
    if (brief) return std::nullopt;
    return d;
  };
  return object_schema(
      {{"ticketName",
        str(described("A short, descriptive name for the Linear ticket (5-10 words). Should clearly indicate the "
                      "issue type and affected component."),
            {{"minLength", 10}, {"maxLength", 100}})},
       {"problemSummary",
        str(described("1-3 sentences describing the root cause of the problem based on the context. Go beyond "
                      "restating the user feedback - provide technical analysis."),
            {{"minLength", 50}, {"maxLength", 500}})},
       {"potentialSolution",
        str(described("At least 1 actionable solution for fixing the issue. If tool calls failed, suggest specific "
                      "MCP server updates or configuration changes. Be specific and technical."),
            {{"minLength", 50}, {"maxLength", 800}})}},
      {"ticketName", "problemSummary", "potentialSolution"});
}

// The same name goes into the definition and the choice; the choice can force the tool only while
// the two agree.
ForcedTool forced(std::string name, std::string_view description, json schema) {
  ForcedTool t;
  t.name = name;
  t.definition = {{"name", name}, {"description", description}, {"input_schema", std::move(schema)}};
  t.choice = {{"type", "tool"}, {"name", name}};
  return t;
}

}  // namespace

// The flag changes the texts for ConversationToPrompt and AnalyzeBugReport only; the other two
// tools ignore it. DataExport, PreviewAsDash and titles reach the end and get no tool, so a caller
// has to handle an empty result.
std::optional<ForcedTool> magic_tool_definition(std::string_view type, bool advanced) {
  if (type == "WorkspaceEnrich")
    return forced("enrich_workspace",
                  "Generate comprehensive workspace configuration with workflow starters and context management",
                  enrich_workspace_schema());
  if (type == "ConversationToPrompt")
    return forced("generate_workflow_prompt",
                  "Generate a structured workflow prompt with metadata from conversation history",
                  workflow_prompt_schema(advanced));
  if (type == "ConversationToComponents")
    return forced("generate_workflow_components",
                  "Generate a structured workflow prompt with resources and metadata from conversation history",
                  workflow_components_schema());
  if (type == "AnalyzeBugReport")
    return forced("create_bug_report",
                  advanced ? "Generate a structured bug report analysis"
                           : "Generate a structured bug report analysis with ticket name, problem summary, and "
                             "potential solution",
                  bug_report_schema(advanced));
  return std::nullopt;
}

}  // namespace quillora::magic

#pragma once
// Every command family adds its commands to the table here.
namespace quillora::commands {
class CommandTable;

void register_health_commands(CommandTable& t);     // get_environment
void register_analytics_commands(CommandTable& t);  // track_analytics_event
void register_splash_commands(CommandTable& t);     // close_splashscreen, check_prerequisites
void register_chat_commands(CommandTable& t);       // desks, conversations, message items
void register_prompt_commands(CommandTable& t);     // the prompt library
void register_auth_commands(CommandTable& t);       // sign-in, session, onboarding, catalogue, logout
void register_vault_commands(CommandTable& t);      // vault_* (credential vault)
void register_help_desk_commands(CommandTable& t);  // create_help_desk_for_current_user, get_help_desk_resource_ids
void register_resources_commands(CommandTable& t);  // add_or_get_resource, get_resource, list_resources, ...
void register_file_preview_commands(CommandTable& t);    // read_file_content, open_file_external
void register_output_styles_commands(CommandTable& t);   // list_output_styles, get_output_style
void register_magic_commands(CommandTable& t);           // execute_magic_operation(_advanced), get_magic_logs_directory
void register_feedback_commands(CommandTable& t);        // submit_feedback
void register_settings_commands(CommandTable& t);  // model catalogue, API keys, active model, key validation, MCP token reset
void register_mcp_commands(CommandTable& t);       // mcp_* server records, connections, queries, tool calls
void register_llm_interaction_commands(CommandTable& t);  // execute_llm_interaction, cancel_llm_interaction

inline void register_all_commands(CommandTable& t) {
  register_health_commands(t);
  register_analytics_commands(t);
  register_splash_commands(t);
  register_chat_commands(t);
  register_prompt_commands(t);
  register_auth_commands(t);
  register_vault_commands(t);
  register_help_desk_commands(t);
  register_resources_commands(t);
  register_file_preview_commands(t);
  register_output_styles_commands(t);
  register_magic_commands(t);
  register_feedback_commands(t);
  register_settings_commands(t);
  register_mcp_commands(t);
  register_llm_interaction_commands(t);
}

}  // namespace quillora::commands

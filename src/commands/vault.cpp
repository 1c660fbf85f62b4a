// The vault commands: single secrets, environment maps of MCP servers, the listing, search and
// metadata of entries, and the clean-up of orphaned entries. Every command runs as blocking work.
#include "analytics/analytics.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "vault/vault_service.hpp"

namespace quillora::commands {

namespace {
// Starts from an object, so an empty map gives {}. Map keys are unique, so no entry overwrites
// another.
Json text_map_json(const std::map<std::string, std::string>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}
}  // namespace

void register_vault_commands(CommandTable& t) {
  // Stores one secret and answers with its id. The metadata is the only argument read as optional;
  // a failure in any of the others ends the command before the vault is called.
  t.add_async("vault_store_credential", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto value, inv.text("value"));
    QT_TRY(auto provider, inv.text("provider"));
    QT_TRY(auto display_name, inv.text("displayName"));
    QT_TRY(auto metadata, inv.optional_json("metadata"));
    QT_TRY(auto id, vault::service::store_credential(value, provider, display_name, metadata));
    // Built only after the store has succeeded, so a failed attempt sends no event. The event
    // carries the provider and the method, and must not be given the secret value, the display
    // name or the metadata.
    Json props = Json::object();
    props["provider"] = provider;
    props["vault_method"] = "manual";
    analytics::send_analytics_event("credential_stored", std::move(props));
    return Json(id);
  });

  t.add_async("vault_get_credential", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto id, inv.text("vaultId"));
    QT_TRY(auto value, vault::service::get_credential(id));
    // The secret is moved into the answer, as the local text is not used again.
    return Json(std::move(value));
  });

  t.add_async("vault_update_credential", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto id, inv.text("vaultId"));
    QT_TRY(auto value, inv.text("value"));
    // Passes on only the id and the new value; provider, display name and metadata are not
    // arguments of this command.
    QT_TRY_VOID(vault::service::update_credential(id, value));
    return null_answer();
  });

  t.add_async("vault_delete_credential", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto id, inv.text("vaultId"));
    QT_TRY_VOID(vault::service::delete_credential(id));
    return null_answer();
  });

  t.add_async("vault_list_credentials", [](const Invocation&) -> Result<Json> {
    QT_TRY(auto list, vault::service::list_credentials());
    return vault::to_json(list);
  });

  t.add_async("vault_store_mcp_env", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto env, inv.text_map("envVars"));
    QT_TRY(auto desk_id, inv.text("deskId"));
    QT_TRY(auto server_name, inv.text("serverName"));
    QT_TRY(auto ids, vault::service::store_mcp_env(env, desk_id, server_name));
    // The answer is a map of texts, the same shape that vault_resolve_ids reads from "vaultIds".
    return text_map_json(ids);
  });

  t.add_async("vault_resolve_ids", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto ids, inv.text_map("vaultIds"));
    // One result covers the whole map: if the call fails, the answer is the error alone, with no
    // partial values.
    QT_TRY(auto values, vault::service::resolve_ids(ids));
    return text_map_json(values);
  });

  t.add_async("vault_cleanup_orphaned", [](const Invocation&) -> Result<Json> {
    QT_TRY(uint32_t deleted, vault::service::cleanup_orphaned());
    // The count is the answer itself, so 0 is a success and not an error.
    return Json(deleted);
  });

  t.add_async("vault_search_by_provider", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto provider, inv.text("provider"));
    QT_TRY(auto list, vault::service::search_by_provider(provider));
    return vault::to_json(list);
  });

  t.add_async("vault_get_credential_metadata", [](const Invocation& inv) -> Result<Json> {
    QT_TRY(auto id, inv.text("vaultId"));
    // Calls the metadata lookup rather than get_credential, and answers with the record's own JSON
    // form.
    QT_TRY(auto record, vault::service::get_credential_metadata(id));
    return record.to_json();
  });
}

}  // namespace quillora::commands

#pragma once
// What the vault commands do: single secrets and environment maps (each call opens the vault
// once), the listing, search and metadata of entries (plain columns only, nothing decrypted), and
// the clean-up of entries that nothing refers to.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "vault/credential_vault.hpp"

namespace quillora::vault {

// One credentials_vault entry as the vault screen sees it (never its value).
struct VaultCredential {
  std::string id;
  std::string provider;
  std::string display_name;
  Json metadata;                       // parsed metadata column; null when absent or not one JSON value
  std::string created_at;              // local time, YYYY-MM-DD HH:MM:SS
  std::optional<std::string> last_used;  // local time; null until first fetched by the page
  uint32_t use_count = 0;
  std::vector<std::string> used_in_desks;  // names of desks whose MCP servers' environment refers to it

  // {"id","provider","displayName","metadata","createdAt","lastUsed","useCount","usedInDesks"}
  Json to_json() const;
};

Json to_json(const std::vector<VaultCredential>& list);

namespace service {

// vault_store_credential: the new vault id.
Result<std::string> store_credential(std::string_view value, std::string_view provider,
                                     std::string_view display_name, const std::optional<Json>& metadata);
// vault_get_credential: counts the use (last_used, use_count), then decrypts.
Result<std::string> get_credential(std::string_view vault_id);
// vault_update_credential
Status update_credential(std::string_view vault_id, std::string_view value);
// vault_delete_credential
Status delete_credential(std::string_view vault_id);
// vault_store_mcp_env: variable name -> new vault id.
Result<std::map<std::string, std::string>> store_mcp_env(const std::map<std::string, std::string>& env,
                                                         std::string_view desk_id, std::string_view server_name);
// vault_resolve_ids: name -> plaintext; usage columns stay as they are.
Result<std::map<std::string, std::string>> resolve_ids(const std::map<std::string, std::string>& vault_ids);

// vault_list_credentials: most recently used first, never-used ones after, newest first.
Result<std::vector<VaultCredential>> list_credentials();
// vault_search_by_provider: the provider text is checked before the database is opened.
Result<std::vector<VaultCredential>> search_by_provider(std::string_view provider);
// vault_get_credential_metadata
Result<VaultCredential> get_credential_metadata(std::string_view vault_id);

// Every vault id that something refers to: the values of each server's environment map and header
// map, and each non-empty `*_vault_id` setting.
Result<std::vector<std::string>> referenced_vault_ids();
// vault_cleanup_orphaned: opens the vault, then runs the clean-up below.
Result<uint32_t> cleanup_orphaned();
// Holds the reference lock while it reads the references and deletes the rest.
Result<uint32_t> cleanup_orphaned(const CredentialVault& vault);

}  // namespace service
}  // namespace quillora::vault

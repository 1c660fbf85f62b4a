/*
 * Holds the database schema as one SQL text compiled into the program and hands it out unchanged;
 * nothing here opens or touches a database. The script creates tables first, then seeds settings
 * rows, then builds indexes, because an insert or an index needs its table to exist. It can run
 * again on a filled database: existing tables and indexes are skipped, and a seed row whose key is
 * present is ignored. If llm_provider already holds 'gemini', for example, a second run leaves it
 * so. The script has no BEGIN or COMMIT, so running it all-or-nothing takes a transaction around
 * the batch.
 */
#include "db/database.hpp"

namespace quillora::db {

namespace {
// A changed column here reaches new databases only, since IF NOT EXISTS skips a table that is
// already there, whatever its columns. Deleting a desk also deletes its conversations with their
// chat_message_items, its mcp_servers with their capabilities, its mcp_errors and its prompts, but
// only on a connection with foreign keys on. A user with user_sessions rows cannot be deleted
// under that setting, as that key has no cascade, and conversations.user_id is not checked against
// users at all. The index on conversation_id and sequence is not unique, so whoever writes items
// must keep sequence numbers distinct.
constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    display_name TEXT,
    avatar_url TEXT,
    onboarding_completed BOOLEAN DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_login DATETIME
);

CREATE TABLE IF NOT EXISTS desks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    category TEXT NOT NULL,
    integrations TEXT NOT NULL,
    theme TEXT,
    enriched_data TEXT,
    system_prompt TEXT,
    position INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS conversations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    desk_id TEXT NOT NULL,
    title TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    message_count INTEGER DEFAULT 0,
    FOREIGN KEY (desk_id) REFERENCES desks(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS chat_message_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id TEXT NOT NULL UNIQUE,
    conversation_id INTEGER NOT NULL,
    item_type TEXT NOT NULL CHECK (item_type IN ('user', 'assistant', 'tool_execution', 'system')),
    sequence INTEGER NOT NULL,
    round_number INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    content TEXT,
    thoughts TEXT,
    tool_name TEXT,
    tool_use_id TEXT,
    execution_id TEXT,
    parameters TEXT,
    result TEXT,
    error TEXT,
    execution_time_ms INTEGER,
    level TEXT,
    file_resource_ids TEXT,
    metadata TEXT,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS user_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL,
    session_token TEXT UNIQUE NOT NULL,
    is_active BOOLEAN DEFAULT true,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_accessed DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (user_id) REFERENCES users(id)
);

CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

INSERT OR IGNORE INTO app_settings (key, value) VALUES ('anthropic_api_key', '');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('anthropic_api_key_vault_id', '');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('gemini_api_key', '');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('gemini_api_key_vault_id', '');
INSERT OR IGNORE INTO app_settings (key, value) VALUES ('llm_provider', 'anthropic');

CREATE TABLE IF NOT EXISTS mcp_servers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    desk_id TEXT NOT NULL,
    name TEXT NOT NULL,
    transport_type TEXT NOT NULL CHECK (transport_type IN ('stdio', 'http-streamable')),
    command TEXT,
    args TEXT,
    env TEXT,
    credential_vault_ids TEXT,
    working_dir TEXT,
    url TEXT,
    headers TEXT,
    headers_vault_ids TEXT,
    is_active BOOLEAN DEFAULT true,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (desk_id) REFERENCES desks(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS mcp_server_capabilities (
    server_id INTEGER NOT NULL,
    capability_type TEXT CHECK (capability_type IN ('tool', 'resource', 'prompt')),
    name TEXT NOT NULL,
    namespaced_name TEXT NOT NULL,
    description TEXT,
    metadata TEXT,
    discovered_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (server_id, capability_type, name),
    FOREIGN KEY (server_id) REFERENCES mcp_servers(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS mcp_errors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    desk_id TEXT NOT NULL,
    server_id INTEGER,
    error_type TEXT,
    error_message TEXT,
    stack_trace TEXT,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (desk_id) REFERENCES desks(id) ON DELETE CASCADE,
    FOREIGN KEY (server_id) REFERENCES mcp_servers(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS prompts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    desk_id TEXT NOT NULL,
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    variables TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (desk_id) REFERENCES desks(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS credentials_vault (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    display_name TEXT NOT NULL,
    encrypted_value TEXT NOT NULL,
    metadata TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_used DATETIME,
    use_count INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS resources (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    file_type TEXT,
    mime_type TEXT,
    size_bytes INTEGER,
    checksum TEXT,
    last_verified DATETIME,
    last_accessed DATETIME,
    access_count INTEGER DEFAULT 0,
    is_available BOOLEAN DEFAULT 1,
    tags TEXT,
    description TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_conversations_user_id ON conversations(user_id);
CREATE INDEX IF NOT EXISTS idx_conversations_desk_id ON conversations(desk_id);
CREATE INDEX IF NOT EXISTS idx_conversations_updated_at ON conversations(user_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_conversations_desk_updated ON conversations(desk_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_chat_message_items_conversation ON chat_message_items(conversation_id, sequence);
CREATE INDEX IF NOT EXISTS idx_chat_message_items_item_id ON chat_message_items(item_id);
CREATE INDEX IF NOT EXISTS idx_mcp_servers_desk_id ON mcp_servers(desk_id);
CREATE INDEX IF NOT EXISTS idx_mcp_server_capabilities_server_id ON mcp_server_capabilities(server_id);
CREATE INDEX IF NOT EXISTS idx_mcp_server_capabilities_type ON mcp_server_capabilities(server_id, capability_type);
CREATE INDEX IF NOT EXISTS idx_mcp_errors_desk_id ON mcp_errors(desk_id);
CREATE INDEX IF NOT EXISTS idx_user_sessions_token ON user_sessions(session_token);
CREATE INDEX IF NOT EXISTS idx_user_sessions_user_active ON user_sessions(user_id, is_active);
CREATE INDEX IF NOT EXISTS idx_prompts_desk_id ON prompts(desk_id);
CREATE INDEX IF NOT EXISTS idx_prompts_created_at ON prompts(desk_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_resources_path ON resources(path);
CREATE INDEX IF NOT EXISTS idx_resources_type ON resources(resource_type);
CREATE INDEX IF NOT EXISTS idx_resources_accessed ON resources(last_accessed DESC);
CREATE INDEX IF NOT EXISTS idx_resources_created ON resources(created_at DESC);
)SQL";
}  // namespace

// The view points at a string literal, so it stays valid for the life of the process and callers
// need neither copy nor free it. Its length is counted up to the first zero byte, so one placed
// inside the script would silently cut off everything after it. The raw string ends only at a
// closing parenthesis followed by SQL and a double quote, which is why the quotes and parentheses
// of the statements need no escaping. CURRENT_TIMESTAMP defaults are stored as UTC text and
// BOOLEAN defaults as the integers 0 or 1, which matters to code that checks a column's storage
// class when reading.
std::string_view schema_script() { return kSchema; }

}  // namespace quillora::db

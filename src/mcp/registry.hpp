#pragma once
// The registry of live MCP connections. Its four maps start empty, each behind its own
// read-write lock.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "runtime/json.hpp"

namespace quillora::mcp {

class MCPRegistry {
 public:
  static std::shared_ptr<MCPRegistry> create() { return std::make_shared<MCPRegistry>(); }

  template <typename T>
  struct Guarded {
    std::shared_mutex lock;
    T map;
  };

  // desk id -> server id -> client handle (filled by the connection code).
  std::shared_ptr<Guarded<std::map<std::string, std::map<std::string, std::shared_ptr<void>>>>> clients =
      std::make_shared<Guarded<std::map<std::string, std::map<std::string, std::shared_ptr<void>>>>>();
  // desk id -> server id -> status record.
  std::shared_ptr<Guarded<std::map<std::string, std::map<std::string, Json>>>> statuses =
      std::make_shared<Guarded<std::map<std::string, std::map<std::string, Json>>>>();
  // desk id -> cached tool list.
  std::shared_ptr<Guarded<std::map<std::string, Json>>> tool_cache =
      std::make_shared<Guarded<std::map<std::string, Json>>>();
  // desk id -> tool name -> server id.
  std::shared_ptr<Guarded<std::map<std::string, std::map<std::string, std::string>>>> tool_index =
      std::make_shared<Guarded<std::map<std::string, std::map<std::string, std::string>>>>();
};

}  // namespace quillora::mcp

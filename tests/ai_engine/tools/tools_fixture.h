// The index fixture plus the executor's other inputs, and each result in the
// one-line form the driver prints.
#pragma once

#include <string>

#include "ai_engine/file_search/index_fixture.h"
#include "ai_engine/tools/tools.h"

namespace vk::test {

class ToolsTest : public IndexTest {
 protected:
  ToolResult call(const std::string& name, Json params = Json::object()) {
    return execute_tool(db, ToolCall{name, std::move(params)}, true, pending);
  }
  // The result as compact JSON with its keys in byte order.
  std::string line(const std::string& name, Json params = Json::object()) {
    return write_compact_value(to_value(call(name, std::move(params))));
  }
  void add_rule(const std::string& id, const std::string& source, bool enabled = true) {
    sql("INSERT INTO sync_rules (id, name, source_path, targets, enabled) VALUES ('" + id +
        "', 'r', '" + source + "', '[]', " + (enabled ? "1" : "0") + ")");
  }

  PendingActions pending;
};

}  // namespace vk::test

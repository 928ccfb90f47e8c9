/*
 * Turns the record commands into local store reads and writes. Every save and delete stamps the
 * current UTC time and leaves the row unsynced. The store lock is held only for the single store
 * call.
 */
#include "account/records.hpp"

#include "core/random.hpp"
#include "core/time.hpp"

namespace account {

std::string change_time() { return core::format_rfc3339(core::DateTime::now(), core::UtcSuffix::Numeric); }

std::string new_record_id() { return core::random_hex(16); }

core::Result<std::string> save_record(State& state, std::string_view tool_id, std::optional<std::string> record_id,
                                      std::string_view data_json) {
  if (tool_id == "markdown") return core::err("Markdown documents must be saved as files");
  // A caller-supplied id overwrites the record with that id through the upsert, including one that
  // was soft-deleted.
  std::string id = record_id ? std::move(*record_id) : new_record_id();
  RecordRow row{std::string(tool_id), id, std::string(data_json), change_time(), false, false};
  auto r = upsert_record(*state.local_store.lock(), row);
  if (!r) return core::err(r.error());
  return id;
}

core::Status delete_record(State& state, std::string_view tool_id, std::string_view record_id) {
  // Deleting an unknown id updates no row and still succeeds.
  std::string when = change_time();
  return soft_delete_record(*state.local_store.lock(), tool_id, record_id, when);
}

core::Result<std::string> list_records(State& state, std::string_view tool_id) {
  auto rows = records_of_tool(*state.local_store.lock(), tool_id);
  if (!rows) return core::err(rows.error());
  std::string out;
  core::json::Writer w(out);
  w.begin_array();
  for (const auto& row : *rows) {
    // Soft-deleted rows stay in the store for the push but are hidden here.
    if (row.deleted) continue;
    w.begin_object();
    w.key("record_id").string(row.record_id);
    w.key("data");
    auto data = core::json::parse(row.data_json);
    if (data) {
      w.value(*data);
    } else {
      w.null();
    }
    w.key("updated_at").string(row.updated_at);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace account

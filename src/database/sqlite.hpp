#pragma once
// SQLite database files named by path: opened for each command and closed after it, read-only
// except for a confirmed write, never created.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/registry.hpp"
#include "records/database.hpp"

namespace database {

// "SQLite {version} · {n} 张表"
core::Result<std::string> test_sqlite(const std::string& path);
core::Result<std::vector<std::string>> sqlite_tables(const std::string& path);
core::Result<std::vector<records::QueryColumn>> sqlite_columns(const std::string& path, const std::string& table);
core::Result<records::WriteEstimate> sqlite_write_count(const std::string& path, std::string_view sql);
// The blocking body of a query; `registration` may be null (not cancellable).
core::Result<records::QueryResult> run_sqlite_query(const std::string& path, std::string_view sql, bool confirmed,
                                                    QueryRegistration* registration);

}  // namespace database

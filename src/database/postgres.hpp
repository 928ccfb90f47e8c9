#pragma once
// PostgreSQL servers: one connection per command, opened under our own deadline with every
// parameter set explicitly, reads inside a rolled-back read-only transaction, binary results
// decoded by type, cancel through the server's cancel request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/registry.hpp"
#include "records/database.hpp"

namespace database {

// Removes the client library's PG* environment variables, which would otherwise fill in any
// connection parameter left empty (an empty password, a service). Call before threads start.
void scrub_postgres_environment();

core::Result<std::string> test_postgres(const records::PostgresConfig& config);
core::Result<std::vector<std::string>> postgres_tables(const records::PostgresConfig& config);
core::Result<std::vector<records::QueryColumn>> postgres_columns(const records::PostgresConfig& config,
                                                                 const std::string& table);
core::Result<records::QueryResult> run_postgres_query(const records::PostgresConfig& config, std::string_view sql,
                                                      bool confirmed, QueryRegistration* registration);
core::Result<records::WriteEstimate> estimate_postgres_write_count(const records::PostgresConfig& config,
                                                                   std::string_view sql);

// The text of one NUMERIC value in binary form, or none when it is not decoded (NaN, infinities,
// malformed values).
std::optional<std::string> decode_numeric(std::string_view raw);

}  // namespace database

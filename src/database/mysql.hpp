#pragma once
// MySQL and MariaDB servers: one connection per command, opened under our own deadline, reads in
// a read-only session, the text protocol with unbuffered rows, every remaining row and result
// read to the end, cancel through KILL QUERY on a second connection.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/registry.hpp"
#include "records/database.hpp"

namespace database {

// The wording of a failed connect: the time-out text for a time-out, else "无法连接 MySQL：…".
std::string mysql_timeout_duration(uint64_t timeout_ms);
// The host the client is given: an IPv4 or IPv6 address or a normalised name, or the trimmed
// text when the URL host parser refuses it.
std::string mysql_client_host(std::string_view host);

core::Result<std::string> test_mysql(const records::MysqlConfig& config);
core::Result<std::vector<std::string>> mysql_tables(const records::MysqlConfig& config);
core::Result<std::vector<records::QueryColumn>> mysql_columns(const records::MysqlConfig& config,
                                                              const std::string& table);
core::Result<records::QueryResult> run_mysql_query(const records::MysqlConfig& config, std::string_view sql,
                                                   bool confirmed, QueryRegistration* registration);
core::Result<records::WriteEstimate> count_mysql_write_rows(const records::MysqlConfig& config, std::string_view sql);

}  // namespace database

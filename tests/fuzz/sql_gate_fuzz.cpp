// The statement gate on arbitrary text: the masked copy keeps every byte offset, literal spans lie
// in order inside the text and are blank in the copy, and nothing with two statements passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "database/estimate.hpp"
#include "database/gate.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  auto r = database::check_single_statement(sql);
  if (r) {
    const std::string& m = r->masked;
    const std::string& s = r->statement;
    check(m.size() == s.size());
    for (size_t i = 0; i < m.size(); ++i) check(m[i] == s[i] || m[i] == ' ');
    size_t last = 0;
    for (auto [start, end] : r->literal_spans) {
      check(start >= last && start < end && end <= s.size());
      for (size_t i = start; i < end; ++i) check(m[i] == ' ');
      last = end;
    }
    size_t pieces = 0, from = 0;
    while (true) {
      size_t semi = m.find(';', from);
      auto piece = std::string_view(m).substr(from, semi == std::string::npos ? std::string::npos : semi - from);
      if (!database::trim_white_space(piece).empty()) ++pieces;
      if (semi == std::string::npos) break;
      from = semi + 1;
    }
    check(pieces == 1);
    (void)database::statement_head(*r);
  }
  for (auto engine : {database::DatabaseEngine::Mysql, database::DatabaseEngine::Postgres,
                      database::DatabaseEngine::Sqlite}) {
    auto c = database::classify_statement(engine, sql);
    check(c.ok() == r.ok());
    (void)database::build_write_count_query(engine, sql);
  }
  return 0;
}

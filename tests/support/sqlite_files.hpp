#pragma once
// SQLite database files for tests, made and read with the `sqlite3` command-line client.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_support {

// Runs the client on `db` with `sql` on its standard input and returns what it printed.
inline std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql,
                               const std::string& options = "-batch") {
  std::string script = db.string() + ".in";
  {
    FILE* f = std::fopen(script.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + script);
    std::fwrite(sql.data(), 1, sql.size(), f);
    std::fclose(f);
  }
  std::string cmd = "sqlite3 " + options + " '" + db.string() + "' < '" + script + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run sqlite3");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  std::filesystem::remove(script);
  if (rc != 0) throw std::runtime_error("sqlite3 failed: " + out);
  return out;
}

}  // namespace testing_support

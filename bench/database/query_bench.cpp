// The database commands against each engine's own command-line client on the same servers and
// file: a 500-row x 10-column query and a 1,000,000-row drain, wall time (median of runs) and peak
// memory, printed as ratios. A measurement, not a test.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "server_settings.hpp"
#include "support/fake_app.hpp"
#include "support/mariadb_server.hpp"
#include "support/postgres_server.hpp"
#include "support/processes.hpp"
#include "support/sqlite_files.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using core::json::Value;
constexpr int kRuns = 7;

// Runs the callable kRuns times on the steady clock and returns the middle time in milliseconds,
// so one slow run, such as the first one on a cold cache, does not move the result. With 7 runs,
// index 7 / 2 = 3 is the fourth of the seven sorted times.
double median_ms(const std::function<void()>& run) {
  std::vector<double> t;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    run();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Peak resident set of this process so far, which getrusage on Linux reports in KiB. The figure
// never falls, so a later reading shows only growth above the earlier peak.
long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs a reference client through the shell with its output discarded; its peak memory in KiB.
long run_client(const std::string& cmd) {
  // If execl fails, the child exits with 127 instead of going on as a copy of the benchmark.
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", (cmd + " >/dev/null").c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage u{};
  // wait4 fills the rusage of this child alone, so the client's peak is kept apart from this
  // process's own. The exit status is not checked, so a failing client still yields a time.
  wait4(pid, &status, 0, &u);
  return u.ru_maxrss;
}

// One engine: how to build the arguments for our command from the SQL, the command's name, and the
// reference client's shell line for the same SQL.
struct Engine {
  std::string name;
  std::function<std::string(const std::string& sql)> command_args;  // the query command's arguments
  std::string command;
  std::function<std::string(const std::string& sql)> client;  // the reference command line
};

void measure(testing_support::FakeApp& app, const Engine& e) {
  auto ours = [&](const std::string& sql) {
    auto r = app.call(e.command, e.command_args(sql));
    // A failed call is reported but still timed, so its time counts in the median.
    if (!r.ok) std::fprintf(stderr, "%s: %s\n", e.name.c_str(), r.json.c_str());
  };
  const std::string small = "SELECT * FROM b500", drain = "SELECT * FROM big";
  double ours_small = median_ms([&] { ours(small); });
  double ref_small = median_ms([&] { run_client(e.client(small)); });
  // Peak memory is read just before the drains, so growth is only what the seven drains push above
  // the earlier peak. For example, 40,000 KiB before and 95,000 after gives 55,000; a run that
  // stays under the old peak gives 0.
  long before = peak_kib();
  double ours_drain = median_ms([&] { ours(drain); });
  long growth = peak_kib() - before;
  long ref_peak = 0;
  // ref_peak keeps the value from the last of the seven runs.
  double ref_drain = median_ms([&] { ref_peak = run_client(e.client(drain)); });
  std::printf("%-10s 500x10: %8.2f ms vs %8.2f ms (%.2fx)   1e6 drain: %8.1f ms vs %8.1f ms (%.2fx), "
              "memory growth %ld KiB (client peak %ld KiB)\n",
              e.name.c_str(), ours_small, ref_small, ours_small / ref_small, ours_drain, ref_drain,
              ours_drain / ref_drain, growth, ref_peak);
}

// The ten mixed-type columns of the Postgres b500 table: integers, an md5 text, a string, a float,
// a boolean and a timestamp.
const char* kTen = "i AS c1, i + 1 AS c2, i * 2 AS c3, i % 7 AS c4, i % 100 AS c5, md5(i::text) AS c6, 'text ' || i AS c7,"
                   " i::float8 / 3 AS c8, i % 2 = 0 AS c9, now() AS c10";

}  // namespace

void run() {
  testing_support::FakeApp app;
  app.manage_state();
  auto& pg = testing_support::PostgresServer::shared();
  // The tables are handed to app, the role that both the command's config and psql connect as.
  pg.psql(std::string("CREATE TABLE b500 AS SELECT ") + kTen + " FROM generate_series(1, 500) i;"
          " CREATE TABLE big AS SELECT i FROM generate_series(1, 1000000) i; ALTER TABLE b500 OWNER TO app;"
          " ALTER TABLE big OWNER TO app");
  auto& my = testing_support::MariadbServer::shared();
  // The same ten columns, built from the MariaDB sequence table seq_1_to_500.
  my.client("CREATE TABLE b500 AS SELECT seq AS c1, seq + 1 AS c2, seq * 2 AS c3, seq % 7 AS c4, seq % 100 AS c5,"
            " md5(seq) AS c6, concat('text ', seq) AS c7, seq / 3 AS c8, seq % 2 = 0 AS c9, now() AS c10 FROM seq_1_to_500; CREATE TABLE big AS SELECT seq FROM seq_1_to_1000000");
  testing_support::TempDir dir;
  std::string file = (dir.path() / "bench.db").string();
  // A recursive CTE counts from 1 to N here, for the row numbers that Postgres and MariaDB take
  // from their generators.
  testing_support::sqlite3_cli(file,
                               "CREATE TABLE b500 AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < 500) SELECT i AS c1, i + 1 AS c2, i * 2 AS c3, i % 7 AS c4, i % 100 AS c5, hex(randomblob(16))"
                               " AS c6, 'text ' || i AS c7, i / 3.0 AS c8, i % 2 = 0 AS c9, datetime() AS c10 FROM n; CREATE TABLE big AS WITH RECURSIVE n(i) AS ("
                               "SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) SELECT i FROM n;");

  Value pg_config = testing_support::server_config(pg.port);
  Value my_config = testing_support::server_config(my.port);
  std::string pg_env = "PGPASSWORD=apppw psql -X -A -t -h 127.0.0.1 -p " + std::to_string(pg.port) + " -U app appdb -c ";
  std::string my_cli = "mariadb --no-defaults --quick -h127.0.0.1 -P" + std::to_string(my.port) + " -uapp -papppw appdb -e ";
  // Each engine passes its own connection config (or file path) and the same SQL, with confirmed
  // set to false.
  const Engine engines[] = {
      {"postgres", [&](const std::string& sql) { return Value{{"config", pg_config}, {"sql", sql}, {"confirmed", false}}.dump(); },
       "database_postgres_query", [&](const std::string& sql) { return pg_env + testing_support::shell_quote(sql); }},
      {"mariadb", [&](const std::string& sql) { return Value{{"config", my_config}, {"sql", sql}, {"confirmed", false}}.dump(); },
       "database_mysql_query", [&](const std::string& sql) { return my_cli + testing_support::shell_quote(sql); }},
      {"sqlite", [&](const std::string& sql) { return Value{{"path", file}, {"sql", sql}, {"confirmed", false}}.dump(); },
       "database_query", [&](const std::string& sql) { return "sqlite3 " + file + " " + testing_support::shell_quote(sql); }},
  };
  // All engines share one app process, whose peak never falls, so the growth of a later engine
  // counts only what goes above the peaks of the earlier ones.
  for (const auto& e : engines) measure(app, e);
}

// Failures end the run normally, so that the servers are stopped.
int main() {
  // An exception prints its message and returns 1; otherwise main falls off the end and returns 0.
  try {
    run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

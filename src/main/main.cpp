// The process entry.
#include "database/postgres.hpp"
#include "main/run.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: the environment must not change what a database connection does.
  database::scrub_postgres_environment();
  program::run(argc, argv);
}

// The process entry.
#include "app/run.hpp"
#include "database/postgres.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: the environment must not change what a database connection does.
  database::scrub_postgres_environment();
  app::run(argc, argv);
}

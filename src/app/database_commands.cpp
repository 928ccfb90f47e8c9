// Wrappers of the database tool's commands: statement classes, SQLite files, query cancel, the
// saved lists and the passwords. Engine work runs on the blocking pool.
#include <exception>

#include "app/app_handle.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "core/async/runtime.hpp"
#include "database/gate.hpp"
#include "database/lists.hpp"
#include "database/mysql.hpp"
#include "database/passwords.hpp"
#include "database/postgres.hpp"
#include "database/registry.hpp"
#include "database/sqlite.hpp"

namespace app::cmd {

namespace {

using core::async::Task;

// Success becomes the value's JSON text; failure becomes the error text unchanged.
template <class T>
Reply value_reply(const core::Result<T>& r) {
  return r ? Reply::success(core::json::to_text(*r)) : Reply::error_text(r.error());
}

// A successful status answers with null.
Reply status_reply(const core::Status& r) { return r ? Reply::null() : Reply::error_text(r.error()); }

// Runs `body` (which returns a Reply) on the blocking pool; a failure of that work is its own text.
// The body is the caller's named local: a lambda temporary inside a co_await is destroyed twice by
// this compiler.
template <class F>
Task<Reply> on_blocking_pool(F& body, std::string_view failure_prefix = {}) {
  // Holds the exception text so the error reply is built after the handlers, with failure_prefix
  // in front; a thrown text "timeout" with the default empty prefix gives the error text "timeout"
  // alone.
  std::string failure;
  try {
    // The work captures body by reference, which holds because body lives in the caller's
    // coroutine frame until this await completes.
    co_return co_await core::async::blocking(core::async::shared_runtime(), [&body] { return body(); });
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return Reply::error_text(std::string(failure_prefix) + failure);
}

// Reads one saved list from the application's local data folder; a folder that cannot be resolved
// is an error reply.
Reply load_list(Inputs& in, database::SavedList list) {
  auto dir = in.app().app_local_data_dir();
  if (!dir) return Reply::error_text(dir.error());
  auto r = database::load_saved_list(*dir, list);
  return r ? Reply::success_value(*r) : Reply::error_text(r.error());
}

Reply save_list(Inputs& in, database::SavedList list, std::string_view key) {
  // The value is taken as any JSON before the folder is resolved and is handed to the store whole.
  core::json::Value value = in.any(key);
  auto dir = in.app().app_local_data_dir();
  if (!dir) return Reply::error_text(dir.error());
  return status_reply(database::save_saved_list(*dir, list, std::move(value)));
}

// Registers the query when the page gave a request id; none otherwise.
core::Result<std::unique_ptr<database::QueryRegistration>> registration_for(Inputs& in,
                                                                           const std::optional<std::string>& id) {
  // No id gives an empty pointer, so the query runs with nothing registered; a failed registration
  // is returned as an error.
  if (!id) return std::unique_ptr<database::QueryRegistration>();
  return database::register_query(in.state().query_registry, *id);
}

}  // namespace

Reply database_classify_sql(Inputs& in) {
  std::string engine_name = in.text("engine");
  std::string sql = in.text("sql");
  auto engine = database::engine_from_name(engine_name);
  // An unknown name gives an error text that ends with the name as it came in.
  if (!engine) return Reply::error_text("未知的数据库引擎：" + engine_name);
  // Classification runs on the calling thread, not on the blocking pool.
  auto r = database::classify_statement(*engine, sql);
  return r ? Reply::success(records::serialize_statement_classification(*r)) : Reply::error_text(r.error());
}

Task<Reply> database_test_sqlite(Inputs& in) {
  std::string path = in.text("path");
  // The path is copied into the body, so the body owns everything it needs while it runs on the
  // pool.
  auto body = [path] { return value_reply(database::test_sqlite(path)); };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> database_tables(Inputs& in) {
  std::string path = in.text("path");
  auto body = [path] {
    auto r = database::sqlite_tables(path);
    return r ? Reply::success(records::json_string_list_to_vec(*r)) : Reply::error_text(r.error());
  };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> database_columns(Inputs& in) {
  std::string path = in.text("path");
  std::string table = in.text("table");
  auto body = [path, table] { return value_reply(database::sqlite_columns(path, table)); };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> database_write_count(Inputs& in) {
  std::string path = in.text("path");
  std::string sql = in.text("sql");
  auto body = [path, sql] { return value_reply(database::sqlite_write_count(path, sql)); };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> database_query(Inputs& in) {
  std::string path = in.text("path");
  std::string sql = in.text("sql");
  bool confirmed = in.flag("confirmed");
  auto request_id = in.optional_text("requestId");
  // The registration is made before the work starts, so cancel_database_query can find the query
  // by its id while it runs.
  auto registration = registration_for(in, request_id);
  if (!registration) co_return Reply::error_text(registration.error());
  // Shared ownership lets the body carry the registration by value for as long as the body lives;
  // reg.get() is null when no id was given.
  auto reg = std::shared_ptr<database::QueryRegistration>(std::move(*registration));
  auto body = [path, sql, confirmed, reg] {
    auto r = database::run_sqlite_query(path, sql, confirmed, reg.get());
    return r ? Reply::success(records::serialize_query_result(*r)) : Reply::error_text(r.error());
  };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> cancel_database_query(Inputs& in) {
  std::string request_id = in.text("requestId");
  auto entry = database::find_query(in.state().query_registry, request_id);
  // A failed lookup is an error reply.
  if (!entry) co_return Reply::error_text(entry.error());
  // No query under that id, such as one that has already finished, is answered with null rather
  // than an error.
  if (!*entry) co_return Reply::null();
  // The found entry is copied into the body, and the cancel itself runs on the blocking pool.
  auto body = [entry = *entry] { return status_reply(database::execute_query_cancel(*entry)); };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> database_test_postgres(Inputs& in) {
  auto config = in.record<records::PostgresConfig>("config");
  // Capturing the config by reference holds for the same reason as body: it lives in this frame
  // until the await ends.
  auto body = [&config] { return value_reply(database::test_postgres(config)); };
  // Connection tests put a fixed prefix before the failure text; the other commands pass none.
  co_return co_await on_blocking_pool(body, "连接测试没有完成：");
}

Task<Reply> database_postgres_tables(Inputs& in) {
  auto config = in.record<records::PostgresConfig>("config");
  auto body = [&config] {
    auto r = database::postgres_tables(config);
    return r ? Reply::success(records::json_string_list_to_vec(*r)) : Reply::error_text(r.error());
  };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> database_postgres_columns(Inputs& in) {
  auto config = in.record<records::PostgresConfig>("config");
  std::string table = in.text("table");
  auto body = [&config, &table] { return value_reply(database::postgres_columns(config, table)); };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> database_postgres_query(Inputs& in) {
  auto config = in.record<records::PostgresConfig>("config");
  std::string sql = in.text("sql");
  bool confirmed = in.flag("confirmed");
  auto registration = registration_for(in, in.optional_text("requestId"));
  if (!registration) co_return Reply::error_text(registration.error());
  auto body = [&] {
    // registration->get() is null when the page sent no request id, as in the SQLite query.
    auto r = database::run_postgres_query(config, sql, confirmed, registration->get());
    return r ? Reply::success(records::serialize_query_result(*r)) : Reply::error_text(r.error());
  };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> database_postgres_write_count(Inputs& in) {
  auto config = in.record<records::PostgresConfig>("config");
  std::string sql = in.text("sql");
  auto body = [&config, &sql] { return value_reply(database::estimate_postgres_write_count(config, sql)); };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> database_test_mysql(Inputs& in) {
  auto config = in.record<records::MysqlConfig>("config");
  auto body = [&config] { return value_reply(database::test_mysql(config)); };
  co_return co_await on_blocking_pool(body, "连接测试没有完成：");
}

Task<Reply> database_mysql_tables(Inputs& in) {
  auto config = in.record<records::MysqlConfig>("config");
  auto body = [&config] {
    auto r = database::mysql_tables(config);
    return r ? Reply::success(records::json_string_list_to_vec(*r)) : Reply::error_text(r.error());
  };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> database_mysql_columns(Inputs& in) {
  auto config = in.record<records::MysqlConfig>("config");
  std::string table = in.text("table");
  auto body = [&config, &table] { return value_reply(database::mysql_columns(config, table)); };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> database_mysql_query(Inputs& in) {
  auto config = in.record<records::MysqlConfig>("config");
  std::string sql = in.text("sql");
  bool confirmed = in.flag("confirmed");
  auto registration = registration_for(in, in.optional_text("requestId"));
  if (!registration) co_return Reply::error_text(registration.error());
  auto body = [&] {
    auto r = database::run_mysql_query(config, sql, confirmed, registration->get());
    return r ? Reply::success(records::serialize_query_result(*r)) : Reply::error_text(r.error());
  };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> database_mysql_write_count(Inputs& in) {
  auto config = in.record<records::MysqlConfig>("config");
  std::string sql = in.text("sql");
  auto body = [&config, &sql] { return value_reply(database::count_mysql_write_rows(config, sql)); };
  co_return co_await on_blocking_pool(body);
}

// Each load and save pair shares one SavedList. Each save reads its list from its own input key,
// such as "payload" for connections and "tabs" for tabs.
Reply load_database_connections(Inputs& in) { return load_list(in, database::SavedList::Connections); }
Reply save_database_connections(Inputs& in) { return save_list(in, database::SavedList::Connections, "payload"); }
Reply load_database_tabs(Inputs& in) { return load_list(in, database::SavedList::Tabs); }
Reply save_database_tabs(Inputs& in) { return save_list(in, database::SavedList::Tabs, "tabs"); }
Reply load_database_hidden(Inputs& in) { return load_list(in, database::SavedList::Hidden); }
Reply save_database_hidden(Inputs& in) { return save_list(in, database::SavedList::Hidden, "hidden"); }
Reply load_database_history(Inputs& in) { return load_list(in, database::SavedList::History); }
Reply save_database_history(Inputs& in) { return save_list(in, database::SavedList::History, "history"); }

Task<Reply> get_database_password(Inputs& in) {
  std::string id = in.text("connectionId");
  // The body keeps a pointer to the app's credential store, so that store must outlive the pool
  // work.
  auto* store = &in.app().credential_store();
  auto body = [id, store] {
    auto r = database::get_database_password(*store, id);
    if (!r) return Reply::error_text(r.error());
    // An absent password answers with null; a present one is sent as a JSON string of its view.
    return *r ? Reply::success(core::json::to_text((*r)->view())) : Reply::null();
  };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> set_database_password(Inputs& in) {
  std::string id = in.text("connectionId");
  // The secret is held through a shared pointer, so copying the body copies the pointer and not
  // the secret.
  auto password = std::make_shared<core::Secret>(in.secret("password"));
  auto* store = &in.app().credential_store();
  auto body = [id, password, store] { return status_reply(database::set_database_password(*store, id, password->view())); };
  co_return co_await on_blocking_pool(body);
}

Task<Reply> delete_database_password(Inputs& in) {
  std::string id = in.text("connectionId");
  auto* store = &in.app().credential_store();
  auto body = [id, store] { return status_reply(database::delete_database_password(*store, id)); };
  co_return co_await on_blocking_pool(body);
}

}  // namespace app::cmd

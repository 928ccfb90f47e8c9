/*
 * Declares the command wrappers the dispatcher table refers to, grouped by tool. Each wrapper
 * takes the Inputs of one call and gives one Reply. Those returning Reply finish within the call,
 * while those returning a Task are coroutines whose reply arrives only when awaited. Each
 * declaration must match its definition in the tool's command file in name and return kind, or the
 * table's reference to it fails to link.
 */
#pragma once
// Every command body the dispatcher's table names, as its wrapper: it takes the command's inputs
// in order, runs the body and gives the one reply.
#include "app/dispatcher.hpp"

namespace app::cmd {

// shell
Reply clear_crash_report(Inputs& in);
Reply pending_crash_report(Inputs& in);
Reply is_logged_in(Inputs& in);
Reply window_glass_mode(Inputs& in);
Reply open_store_page(Inputs& in);
// Inside app::cmd, this set_window_appearance hides app::set_window_appearance for unqualified
// calls, so calls to the app-level function must be qualified.
core::async::Task<Reply> open_tool_window(Inputs& in);
core::async::Task<Reply> set_window_appearance(Inputs& in);
core::async::Task<Reply> check_store_updates(Inputs& in);
core::async::Task<Reply> install_store_updates(Inputs& in);

// account, records and sync
Reply list_records(Inputs& in);
// lock finishes within the call, while unlock further down is a coroutine.
Reply lock(Inputs& in);
core::async::Task<Reply> account_snapshot(Inputs& in);
core::async::Task<Reply> delete_record(Inputs& in);
core::async::Task<Reply> logout(Inputs& in);
core::async::Task<Reply> messages_list(Inputs& in);
core::async::Task<Reply> messages_read(Inputs& in);
core::async::Task<Reply> review_login(Inputs& in);
core::async::Task<Reply> save_record(Inputs& in);
core::async::Task<Reply> send_code(Inputs& in);
core::async::Task<Reply> send_feedback(Inputs& in);
core::async::Task<Reply> set_preference(Inputs& in);
core::async::Task<Reply> signup(Inputs& in);
core::async::Task<Reply> sync_now(Inputs& in);
core::async::Task<Reply> unlock(Inputs& in);
core::async::Task<Reply> verify_code(Inputs& in);

// API request tool
Reply delete_api_secret(Inputs& in);
// Secret and workspace storage finish within the call; sending and cancelling are coroutines,
// because a send waits for either its reply or a cancel.
Reply get_api_secret(Inputs& in);
Reply load_api_workspace(Inputs& in);
Reply save_api_workspace(Inputs& in);
Reply set_api_secret(Inputs& in);
core::async::Task<Reply> cancel_api_request(Inputs& in);
core::async::Task<Reply> send_api_request(Inputs& in);

// Markdown: open files, documents, links, drafts, images
Reply delete_markdown_draft(Inputs& in);
// Every Markdown wrapper finishes within the call.
Reply forget_markdown_open_file(Inputs& in);
Reply list_markdown_drafts(Inputs& in);
Reply list_markdown_open_files(Inputs& in);
Reply markdown_list_folder(Inputs& in);
Reply markdown_move_file(Inputs& in);
Reply markdown_open_link(Inputs& in);
Reply markdown_prepare_images(Inputs& in);
Reply markdown_write_file(Inputs& in);
Reply remember_markdown_open_file(Inputs& in);
Reply reveal_markdown_open_file(Inputs& in);
Reply save_markdown_draft(Inputs& in);
Reply save_markdown_image(Inputs& in);

// SSH: saved connections, known hosts, host-key answers, secrets
Reply ssh_clear_credential(Inputs& in);
// The saved SSH data finishes within the call, except ssh_forget_host.
Reply ssh_credential_status(Inputs& in);
Reply ssh_decide_host_key(Inputs& in);
Reply ssh_delete_connection(Inputs& in);
Reply ssh_duplicate_connection(Inputs& in);
Reply ssh_list_connections(Inputs& in);
Reply ssh_read_credential(Inputs& in);
Reply ssh_save_connection(Inputs& in);
Reply ssh_save_credential(Inputs& in);
core::async::Task<Reply> ssh_forget_host(Inputs& in);

// database
Reply database_classify_sql(Inputs& in);
// Classifying SQL and loading or saving the database settings finish within the call; every other
// database command is a coroutine.
Reply load_database_connections(Inputs& in);
Reply save_database_connections(Inputs& in);
Reply load_database_tabs(Inputs& in);
Reply save_database_tabs(Inputs& in);
Reply load_database_hidden(Inputs& in);
Reply save_database_hidden(Inputs& in);
Reply load_database_history(Inputs& in);
Reply save_database_history(Inputs& in);
core::async::Task<Reply> cancel_database_query(Inputs& in);
core::async::Task<Reply> database_columns(Inputs& in);
core::async::Task<Reply> database_mysql_columns(Inputs& in);
core::async::Task<Reply> database_mysql_query(Inputs& in);
core::async::Task<Reply> database_mysql_tables(Inputs& in);
core::async::Task<Reply> database_mysql_write_count(Inputs& in);
core::async::Task<Reply> database_postgres_columns(Inputs& in);
core::async::Task<Reply> database_postgres_query(Inputs& in);
core::async::Task<Reply> database_postgres_tables(Inputs& in);
core::async::Task<Reply> database_postgres_write_count(Inputs& in);
core::async::Task<Reply> database_query(Inputs& in);
core::async::Task<Reply> database_test_mysql(Inputs& in);
core::async::Task<Reply> database_test_postgres(Inputs& in);
core::async::Task<Reply> database_tables(Inputs& in);
core::async::Task<Reply> database_test_sqlite(Inputs& in);
core::async::Task<Reply> database_write_count(Inputs& in);
core::async::Task<Reply> delete_database_password(Inputs& in);
core::async::Task<Reply> get_database_password(Inputs& in);
core::async::Task<Reply> set_database_password(Inputs& in);
// terminal sessions
core::async::Task<Reply> ssh_ack_output(Inputs& in);
// Every terminal-session command is a coroutine.
core::async::Task<Reply> ssh_connect(Inputs& in);
core::async::Task<Reply> ssh_disconnect(Inputs& in);
core::async::Task<Reply> ssh_resize(Inputs& in);
core::async::Task<Reply> ssh_session_status(Inputs& in);
core::async::Task<Reply> ssh_write(Inputs& in);

// network capture
core::async::Task<Reply> clear_network_capture(Inputs& in);
// Every capture command is a coroutine; the bodies are in the capture command file.
core::async::Task<Reply> export_network_capture_ca(Inputs& in);
core::async::Task<Reply> network_capture_status(Inputs& in);
core::async::Task<Reply> start_network_capture(Inputs& in);
core::async::Task<Reply> stop_network_capture(Inputs& in);

// SFTP file browser
core::async::Task<Reply> ssh_list_directory(Inputs& in);
// Every SFTP browser command is a coroutine.
core::async::Task<Reply> ssh_list_local_directory(Inputs& in);
core::async::Task<Reply> ssh_make_directory(Inputs& in);
core::async::Task<Reply> ssh_remove(Inputs& in);
core::async::Task<Reply> ssh_rename(Inputs& in);

// SSH window local selections and transfer start
core::async::Task<Reply> ssh_choose_download_directory(Inputs& in);
// The choose commands await a native dialog, whose answer arrives later on the main thread.
core::async::Task<Reply> ssh_choose_upload_files(Inputs& in);
core::async::Task<Reply> ssh_select_local_download_directory(Inputs& in);
core::async::Task<Reply> ssh_reveal_download(Inputs& in);
core::async::Task<Reply> ssh_select_local_upload(Inputs& in);
core::async::Task<Reply> ssh_start_transfer(Inputs& in);

// SFTP transfer queue
core::async::Task<Reply> ssh_cancel_transfer(Inputs& in);
// Every transfer-queue command is a coroutine.
core::async::Task<Reply> ssh_resolve_transfer_conflict(Inputs& in);
core::async::Task<Reply> ssh_retry_transfer(Inputs& in);
core::async::Task<Reply> ssh_skip_transfer_conflict(Inputs& in);
core::async::Task<Reply> ssh_transfer_snapshot(Inputs& in);

}  // namespace app::cmd

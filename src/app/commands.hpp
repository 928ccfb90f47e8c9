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
core::async::Task<Reply> open_tool_window(Inputs& in);
core::async::Task<Reply> set_window_appearance(Inputs& in);
core::async::Task<Reply> check_store_updates(Inputs& in);
core::async::Task<Reply> install_store_updates(Inputs& in);

// account, records and sync
Reply list_records(Inputs& in);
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

// SSH: saved connections, known hosts, host-key answers, secrets
Reply ssh_clear_credential(Inputs& in);
Reply ssh_credential_status(Inputs& in);
Reply ssh_decide_host_key(Inputs& in);
Reply ssh_delete_connection(Inputs& in);
Reply ssh_duplicate_connection(Inputs& in);
Reply ssh_list_connections(Inputs& in);
Reply ssh_read_credential(Inputs& in);
Reply ssh_save_connection(Inputs& in);
Reply ssh_save_credential(Inputs& in);
core::async::Task<Reply> ssh_forget_host(Inputs& in);

// terminal sessions
core::async::Task<Reply> ssh_ack_output(Inputs& in);
core::async::Task<Reply> ssh_connect(Inputs& in);
core::async::Task<Reply> ssh_disconnect(Inputs& in);
core::async::Task<Reply> ssh_resize(Inputs& in);
core::async::Task<Reply> ssh_session_status(Inputs& in);
core::async::Task<Reply> ssh_write(Inputs& in);

// SFTP file browser
core::async::Task<Reply> ssh_list_directory(Inputs& in);
core::async::Task<Reply> ssh_list_local_directory(Inputs& in);
core::async::Task<Reply> ssh_make_directory(Inputs& in);
core::async::Task<Reply> ssh_remove(Inputs& in);
core::async::Task<Reply> ssh_rename(Inputs& in);

}  // namespace app::cmd

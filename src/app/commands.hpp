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

}  // namespace app::cmd

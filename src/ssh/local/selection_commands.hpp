#pragma once
// The bodies of the selection commands, after the window check and the caller's owner. The two
// dialog commands check the session first, show their dialog (the caller's part, on the main
// thread), then register what was chosen.
#include <memory>
#include <string>
#include <vector>

#include "core/async/task.hpp"
#include "core/command_error.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "ssh/registry.hpp"
#include "ssh/transfer/selections.hpp"

namespace ssh::local {

struct SelectionContext {
  std::shared_ptr<SshSessionRegistry> sessions;
  std::shared_ptr<transfer::SelectionTable> selections;
  WindowOwner owner;
};

// The session id parsed, and the session the owner's and connected.
core::Result<core::Uuid, core::CommandError> require_connected_session(SshSessionRegistry& sessions,
                                                                       const WindowOwner& owner,
                                                                       std::string_view session_id);

core::async::Task<core::Result<core::Uuid, core::CommandError>> select_local_upload(SelectionContext ctx,
                                                                                    std::string session_id,
                                                                                    std::string directory,
                                                                                    std::vector<std::string> names);
core::async::Task<core::Result<core::Uuid, core::CommandError>> select_local_download_directory(
    SelectionContext ctx, std::string session_id, std::string directory);

// What a dialog chose, taken as given (files) or made canonical (folder). An entry that is not a
// local path fails the whole call.
core::async::Task<core::Result<core::Uuid, core::CommandError>> register_chosen_files(SelectionContext ctx,
                                                                                      core::Uuid session_id,
                                                                                      std::vector<std::string> paths);
core::async::Task<core::Result<core::Uuid, core::CommandError>> register_chosen_directory(
    SelectionContext ctx, core::Uuid session_id, std::vector<std::string> paths);

}  // namespace ssh::local

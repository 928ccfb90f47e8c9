#pragma once
// The bodies of the SSH tool's commands on its stored side. Each takes the calling window's
// label first and refuses any window but "tool-ssh" before it does anything else; every failure
// is the command's CommandError.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "ssh/connections.hpp"
#include "ssh/decisions.hpp"

namespace ssh {

template <class T>
using CommandResult = core::Result<T, core::CommandError>;
using AppFolder = core::Result<std::filesystem::path>;

CommandResult<ConnectionList> list_connections(std::string_view window, const AppFolder& app_folder);
CommandResult<SshConnection> save_connection(std::string_view window, const AppFolder& app_folder, SshConnection c);
CommandResult<void> delete_connection(std::string_view window, const AppFolder& app_folder, std::string_view id);
CommandResult<SshConnection> duplicate_connection(std::string_view window, const AppFolder& app_folder,
                                                  std::string_view id);

// The saved secret of the given kind; the one copy that leaves unwiped is the reply.
CommandResult<core::Secret> read_credential(std::string_view window, const AppFolder& app_folder, std::string_view id,
                                            records::SshAuth auth);
CommandResult<SshConnection> save_credential(std::string_view window, const AppFolder& app_folder,
                                             std::string_view id, core::Secret secret);
CommandResult<void> clear_credential(std::string_view window, const AppFolder& app_folder, std::string_view id);
CommandResult<bool> credential_status(std::string_view window, std::string_view id, records::SshAuth auth);

}  // namespace ssh

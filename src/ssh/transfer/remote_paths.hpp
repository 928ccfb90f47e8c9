#pragma once
// The remote checks that keep transfers off links and special files: a chain of real directories
// down to a file or folder, and the creation of a missing remote folder chain.
#include <optional>
#include <string>

#include "core/async/task.hpp"
#include "core/async/watch.hpp"
#include "core/result.hpp"
#include "ssh/sftp/client.hpp"
#include "ssh/sftp/session.hpp"
#include "ssh/transfer/errors.hpp"

namespace ssh::transfer {

// What one LSTAT/STAT said: the entry's attributes, that nothing is there, or a failure.
struct RemoteLook {
  enum class Kind { Found, Missing, Failed } kind = Kind::Failed;
  sftp::Attrs attrs;
};
RemoteLook classify_stat_reply(const sftp::Reply<sftp::Packet>& reply);

// The leaf (a regular file, or a directory with `leaf_is_directory`) and every folder above it up
// to "/" are what LSTAT says they are; walked bottom-up, one LSTAT a level.
core::async::Task<core::Result<void, TransferError>> check_remote_path_chain(sftp::SftpClient& client,
                                                                             std::string path,
                                                                             bool leaf_is_directory);

// Creates every missing level of `path` under the session's directory lock. Existing levels must be
// directories; the cancel signal is read before each level and at the end.
core::async::Task<core::Result<void, TransferError>> ensure_remote_directory(sftp::SftpClientState& state,
                                                                             std::string path,
                                                                             core::async::WatchReceiver<bool> cancel);

}  // namespace ssh::transfer

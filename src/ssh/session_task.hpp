#pragma once
// The task of one terminal session: connect and check the host key, authenticate, open the shell,
// then move output to the window one acknowledged message at a time while it writes the input
// and size changes of the input queue; and the steps that end a session.
#include <chrono>
#include <functional>
#include <memory>

#include "core/async/task.hpp"
#include "core/secret.hpp"
#include "records/ssh.hpp"
#include "ssh/events.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/registry.hpp"
#include "ssh/sftp/session.hpp"

namespace ssh {

struct SessionTaskInput {
  core::Uuid session_id;
  WindowOwner owner;
  records::SshConnection connection;
  core::Secret secret;  // password or passphrase; wiped as soon as authentication ends
  std::chrono::milliseconds connect_timeout{0};
  std::shared_ptr<SshSessionRegistry> sessions;
  std::shared_ptr<KnownHostsStore> known_hosts;
  std::shared_ptr<EventSink> events;
  EventCounter sequence;
  std::shared_ptr<SessionLink> link;
  uint32_t cols = 0, rows = 0;
  // Where the session's SFTP side is registered once it is ready (none: no SFTP side).
  std::shared_ptr<sftp::SftpSessions> sftp;
  // Awaited at the end, before the SFTP side is removed (none: nothing to wait for).
  std::function<core::async::Task<void>(core::Uuid)> before_sftp_teardown;
};

core::async::Task<void> run_ssh_session(SessionTaskInput in);

// set_session_state, then a `state` message (also when the state did not change).
core::Result<void, core::CommandError> publish_session_state(SshSessionRegistry& sessions, const WindowOwner& owner,
                                                             const core::Uuid& id, EventSink& events,
                                                             const EventCounter& sequence, SshSessionState next);
// Records `closed` and sends the `state` message; neither outcome is looked at.
void finish_session_closed(SshSessionRegistry& sessions, const WindowOwner& owner, EventSink& events,
                           const EventCounter& sequence, const core::Uuid& id);
// A session that could not be established: a `failure` message and `failed`, or only `closed` when
// it was being stopped.
void fail_session(SshSessionRegistry& sessions, const WindowOwner& owner, EventSink& events,
                  const EventCounter& sequence, const SshConnectError& error, const core::Uuid& id);

}  // namespace ssh

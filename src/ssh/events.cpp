/*
 * Numbers a session's outgoing messages and serializes them for the window's sink.
 */
#include "ssh/events.hpp"

#include "ssh/errors.hpp"

namespace ssh {

core::Result<uint64_t, core::CommandError> send_session_event(EventSink& sink, const EventCounter& counter,
                                                              const core::Uuid& session_id, EventPayload payload) {
  // fetch_add returns the old value, so a fresh counter gives 1 first and concurrent senders never
  // share a number.
  const uint64_t sequence = counter->fetch_add(1) + 1;
  records::SshSessionEvent event{session_id, sequence, std::move(payload)};
  auto text = records::serialize_session_event(event);
  if (!text || !sink.send(std::move(*text))) return core::Err{core::CommandError::make("config", std::string(kWindowClosedText))};
  return sequence;
}

}  // namespace ssh

#pragma once
// The channel of a session's messages toward its window, and the numbering of its messages.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/command_error.hpp"
#include "core/result.hpp"
#include "records/ssh.hpp"

namespace ssh {

// Where the messages of one session go: the page's per-call channel. False once it is gone.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool send(std::string json_text) = 0;
};

// The session's message counter: holds the last number given out.
using EventCounter = std::shared_ptr<std::atomic<uint64_t>>;
inline EventCounter new_event_counter() { return std::make_shared<std::atomic<uint64_t>>(0); }

using EventPayload = decltype(records::SshSessionEvent::payload);

// Numbers the message with the counter's next value and sends it; the number stays used when
// sending fails ("SSH 终端窗口已关闭").
core::Result<uint64_t, core::CommandError> send_session_event(EventSink& sink, const EventCounter& counter,
                                                              const core::Uuid& session_id, EventPayload payload);

}  // namespace ssh

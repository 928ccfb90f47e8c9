#pragma once
// The failures of a terminal session: why a session cannot be established (with the code and text
// its failure message carries), the registry's failure kinds, and the classes of I/O errors.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "ssh/known_hosts.hpp"

namespace ssh {

// The fixed classes of I/O errors, in their order; each has a short English text.
enum class IoErrorClass : uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable, NetworkUnreachable,
  ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable, NetworkDown, BrokenPipe, AlreadyExists,
  WouldBlock, NotADirectory, IsADirectory, DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop,
  StaleNetworkFileHandle, InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
  QuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
  InvalidFilename, ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof, OutOfMemory, InProgress,
  TooManyOpenFiles, Other, Uncategorized,
};
inline constexpr size_t kIoErrorClassCount = 43;

std::string_view io_error_class_text(IoErrorClass c);
// An operating-system error number in its class; numbers outside every class are Uncategorized.
IoErrorClass io_error_class_of_errno(int err);

struct SshConnectError {
  enum class Kind { HostKey, ConnectTimeout, Connect, Protocol, AuthenticationRejected, InvalidPrivateKey, PtyRejected };
  Kind kind = Kind::Protocol;
  KnownHostsError host_key{KnownHostsError::Storage};  // HostKey
  IoErrorClass io = IoErrorClass::Uncategorized;   // Connect
  std::string engine;                              // Protocol: the engine's own message, never shown

  static SshConnectError of(Kind k) { return SshConnectError{k}; }
  static SshConnectError host(KnownHostsError e) { return {Kind::HostKey, std::move(e)}; }
  static SshConnectError connect(IoErrorClass c) { return {Kind::Connect, {}, c}; }
  static SshConnectError protocol(std::string engine_message) { return {Kind::Protocol, {}, {}, std::move(engine_message)}; }
};

// The `code` and `context` of the failure message.
std::string connect_error_code(const SshConnectError& e);
std::string connect_error_text(const SshConnectError& e);
// Kind name, with the payload in parentheses for HostKey, Connect and Protocol.
std::string connect_error_debug(const SshConnectError& e);

// The failure pair of a session lost after it was connected.
inline constexpr std::string_view kDisconnectedCode = "disconnected";
inline constexpr std::string_view kDisconnectedText = "SSH 终端连接已断开";

enum class SshSessionError {
  LimitReached, NotFound, WrongOwner, InvalidState, InputTooLarge, Closed, OutputNotAcknowledged, AckStale,
};
std::string_view session_error_message(SshSessionError e);
// Code "config", the kind's text, no details.
core::CommandError session_command_error(SshSessionError e);

// Texts of the session commands' own refusals (code "config").
inline constexpr std::string_view kInvalidSizeText = "无效的终端尺寸";
inline constexpr std::string_view kWindowClosedText = "SSH 终端窗口已关闭";

}  // namespace ssh

/*
 * Turns session and connection failures into the codes and texts shown for them. Fixed tables
 * indexed by enum value give the I/O class texts and the session refusal texts, and a switch sorts
 * operating-system error numbers into I/O classes. Three switches give each connection failure
 * kind its code, its user-facing text and a debug form. Host-key failures take both code and text
 * from the known-hosts tables, and a network failure carries its I/O class text into its message.
 */
#include "ssh/errors.hpp"

#include <cerrno>

namespace ssh {

namespace {

// Indexed by the IoErrorClass value, so the order of these 43 texts must follow the enum exactly;
// inserting a class in one place without the other shifts every later text.
constexpr std::string_view kIoTexts[kIoErrorClassCount] = {
    "entity not found", "permission denied", "connection refused", "connection reset", "host unreachable",
    "network unreachable", "connection aborted", "not connected", "address in use", "address not available",
    "network down", "broken pipe", "entity already exists", "operation would block", "not a directory",
    "is a directory", "directory not empty", "read-only filesystem or storage medium",
    "filesystem loop or indirection limit (e.g. symlink loop)", "stale network file handle",
    "invalid input parameter", "invalid data", "timed out", "write zero", "no storage space",
    "seek on unseekable file", "quota exceeded", "file too large", "resource busy", "executable file busy",
    "deadlock", "cross-device link or rename", "too many links", "invalid filename", "argument list too long",
    "operation interrupted", "unsupported", "unexpected end of file", "out of memory", "in progress",
    "too many open files", "other error", "uncategorized error",
};

// Eight texts, one per SshSessionError in declaration order, indexed by the enum value; a new
// error kind needs its text at the same position here.
constexpr std::string_view kSessionTexts[] = {
    "活动 SSH 会话已达到 10 个上限", "SSH 会话不存在", "SSH 会话属于另一个窗口", "SSH 会话当前不能执行此操作",
    "终端输入超过 64 KiB", "SSH 会话已经关闭", "上一块终端输出尚未确认", "终端输出确认序号已过期",
};

}  // namespace

// There is no bounds check: the argument must be one of the declared classes.
std::string_view io_error_class_text(IoErrorClass c) { return kIoTexts[static_cast<size_t>(c)]; }

IoErrorClass io_error_class_of_errno(int err) {
  using C = IoErrorClass;
  // Several numbers can share one class, as EPERM and EACCES do, and InvalidData, WriteZero,
  // UnexpectedEof and Other are never returned here; any number not listed falls into
  // Uncategorized.
  switch (err) {
    case ENOENT: return C::NotFound;
    case EPERM:
    case EACCES: return C::PermissionDenied;
    case ECONNREFUSED: return C::ConnectionRefused;
    case ECONNRESET: return C::ConnectionReset;
    case EHOSTUNREACH: return C::HostUnreachable;
    case ENETUNREACH: return C::NetworkUnreachable;
    case ECONNABORTED: return C::ConnectionAborted;
    case ENOTCONN: return C::NotConnected;
    case EADDRINUSE: return C::AddrInUse;
    case EADDRNOTAVAIL: return C::AddrNotAvailable;
    case ENETDOWN: return C::NetworkDown;
    case EPIPE: return C::BrokenPipe;
    case EEXIST: return C::AlreadyExists;
    case EAGAIN: return C::WouldBlock;
    case ENOTDIR: return C::NotADirectory;
    case EISDIR: return C::IsADirectory;
    case ENOTEMPTY: return C::DirectoryNotEmpty;
    case EROFS: return C::ReadOnlyFilesystem;
    case ELOOP: return C::FilesystemLoop;
    case ESTALE: return C::StaleNetworkFileHandle;
    case EINVAL: return C::InvalidInput;
    case ETIMEDOUT: return C::TimedOut;
    case ENOSPC: return C::StorageFull;
    case ESPIPE: return C::NotSeekable;
    case EDQUOT: return C::QuotaExceeded;
    case EFBIG: return C::FileTooLarge;
    case EBUSY: return C::ResourceBusy;
    case ETXTBSY: return C::ExecutableFileBusy;
    case EDEADLK: return C::Deadlock;
    case EXDEV: return C::CrossesDevices;
    case EMLINK: return C::TooManyLinks;
    case ENAMETOOLONG: return C::InvalidFilename;
    case E2BIG: return C::ArgumentListTooLong;
    case EINTR: return C::Interrupted;
    case ENOSYS: return C::Unsupported;
    case ENOMEM: return C::OutOfMemory;
    case EINPROGRESS: return C::InProgress;
    case EMFILE: return C::TooManyOpenFiles;
    default: return C::Uncategorized;
  }
}

// Host-key failures reuse the known-hosts code of their kind, so several different host-key kinds
// can share one code here.
std::string connect_error_code(const SshConnectError& e) {
  using K = SshConnectError::Kind;
  switch (e.kind) {
    case K::HostKey: return std::string(known_hosts_error_code(e.host_key.kind));
    case K::ConnectTimeout: return "connect_timeout";
    case K::Connect: return "connect";
    case K::Protocol: return "protocol";
    case K::AuthenticationRejected: return "authentication";
    case K::InvalidPrivateKey: return "private_key";
    case K::PtyRejected: return "pty";
  }
  // Reached only for a kind value outside the declared ones, which is reported like a protocol
  // failure.
  return "protocol";
}

std::string connect_error_text(const SshConnectError& e) {
  using K = SshConnectError::Kind;
  switch (e.kind) {
    case K::HostKey:
      // A changed key gets its own text, stating that the connection was blocked, instead of the
      // table's text for that kind.
      if (e.host_key.kind == KnownHostsError::Changed) return "主机密钥已变化，连接已阻止";
      return std::string(known_hosts_error_text(e.host_key.kind));
    case K::ConnectTimeout: return "SSH 连接超时";
    // The English class text is appended, so a refused connection ends in "connection refused".
    case K::Connect: return "无法建立 SSH 网络连接：" + std::string(io_error_class_text(e.io));
    case K::Protocol: return "SSH 协议连接失败";
    case K::AuthenticationRejected: return "SSH 认证失败";
    case K::InvalidPrivateKey: return "私钥格式或口令无效";
    case K::PtyRejected: return "远程服务器拒绝终端请求";
  }
  return "SSH 协议连接失败";
}

std::string connect_error_debug(const SshConnectError& e) {
  using K = SshConnectError::Kind;
  switch (e.kind) {
    case K::HostKey: return "HostKey(" + std::string(known_hosts_error_text(e.host_key.kind)) + ")";
    case K::ConnectTimeout: return "ConnectTimeout";
    case K::Connect: return "Connect(" + std::string(io_error_class_text(e.io)) + ")";
    // The engine's own message appears only in this debug form; the user-facing text for Protocol
    // never includes it.
    case K::Protocol: return "Protocol(" + e.engine + ")";
    case K::AuthenticationRejected: return "AuthenticationRejected";
    case K::InvalidPrivateKey: return "InvalidPrivateKey";
    case K::PtyRejected: return "PtyRejected";
  }
  return "Protocol";
}

std::string_view session_error_message(SshSessionError e) { return kSessionTexts[static_cast<size_t>(e)]; }

// Every session error maps to code "config", with only the kind's text.
core::CommandError session_command_error(SshSessionError e) {
  return core::CommandError::make("config", std::string(session_error_message(e)));
}

}  // namespace ssh

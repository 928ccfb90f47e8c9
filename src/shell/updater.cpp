/*
 * Checks for, downloads, verifies and installs a newer build of the running executable. `check`
 * fetches the JSON manifest over HTTPS, parses it with `parse_manifest`, and keeps it only when
 * `compare` ranks its version above `settings.current_version`. `download` streams the package
 * into a temporary file beside the executable. That file is owned by a `Package`, so any failed
 * step removes it. `download` then reads the file back and runs `verify_minisign` with the
 * configured key and the manifest's signature. `install` renames a verified `Package` over the
 * executable and releases it, so the file survives the object.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace shell::update {

namespace fs = std::filesystem;

namespace {

// Both caps are checked in the write callbacks, chunk by chunk, so an oversized body stops the
// transfer instead of filling memory or disk.
constexpr size_t kMaxManifestBytes = size_t{1} << 20;
constexpr uint64_t kMaxPackageBytes = uint64_t{1} << 30;

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The 19-digit cap keeps the accumulation below overflow: the largest accepted value,
// 9999999999999999999, is under 2^64. A leading zero is refused, as in "01", but "0" itself
// passes.
std::optional<uint64_t> numeric_part(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Every separator splits, so empty pieces are kept: "a..b" gives "a", "", "b", and an empty input
// gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Reads errno at the time of the call, so it must run before anything else can change errno.
std::string sys_error(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// curl_global_init must run once per process before any handle is created; call_once also covers
// concurrent first calls from several threads.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The handle is null if curl_easy_init fails, and every caller checks for that. The error buffer
// sits beside the handle so it lives as long as libcurl may write into it.
struct Easy {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle{curl_easy_init(), curl_easy_cleanup};
  char errbuf[CURL_ERROR_SIZE] = {};
};

// HTTPS only, redirects included; the settings' stall and connect limits.
void configure(Easy& easy, const Settings& settings, const std::string& url) {
  CURL* h = easy.handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy.errbuf);
  // A stall is expressed as "below 1 byte per second for N seconds". The millisecond setting is
  // truncated to whole seconds with a floor of 1: 30000 ms gives 30 s, and 400 ms gives 1 s.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(settings.stall.count() / 1000)));
  curl_easy_setopt(h, CURLOPT_USERAGENT, ("pelda-trova/" + settings.current_version).c_str());
  if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
}

// Prefers libcurl's detailed message in the error buffer. The buffer is zero-initialised, so its
// first byte stays 0 unless the transfer wrote a message.
core::Status transfer_error(Easy& easy, CURLcode rc, std::string_view what) {
  std::string cause = easy.errbuf[0] ? easy.errbuf : curl_easy_strerror(rc);
  return core::err(std::string(what) + ": " + cause);
}

// Matches a whole space-separated token, such as "version:1.2.3" in "timestamp:... version:1.2.3".
// "version:1.2.30" does not match "1.2.3", and trailing tabs on a token are ignored.
bool has_version_token(std::string_view trusted_comment, std::string_view version) {
  const std::string want = "version:" + std::string(version);
  for (std::string_view token : split(trusted_comment, ' ')) {
    while (!token.empty() && token.back() == '\t') token.remove_suffix(1);
    if (token == want) return true;
  }
  return false;
}

// The base64 payload line of a minisign file: the line after its untrusted comment.
core::Result<std::string> payload_line(const std::vector<std::string_view>& lines, size_t at, size_t bytes,
                                       std::string_view what) {
  // The decoded length is fixed by the caller: 2 algorithm bytes, an 8-byte key id, then the key
  // (32) or the signature (64). That is 42 and 74 bytes, and any other length is refused.
  if (lines.size() <= at) return core::err(std::string(what) + " is incomplete");
  auto decoded = core::base64_decode(lines[at]);
  if (!decoded || decoded->size() != bytes) return core::err(std::string(what) + " is malformed");
  return *decoded;
}

}  // namespace

// Build metadata after the first '+' is validated and then dropped. The pre-release part starts at
// the first '-' of what remains, so "1.0.0-rc-1" has the single identifier "rc-1".
std::optional<SemVer> parse_semver(std::string_view text) {
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      // A purely numeric pre-release identifier must pass numeric_part, so "1.0.0-01" and a
      // 20-digit identifier are refused. Identifiers such as "rc1" keep their text.
      if (!is_identifier(id) || (is_digits(id) && !numeric_part(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  // Exactly three numeric parts without leading zeros: "1.2" and "1.02.3" are refused.
  if (parts.size() != 3) return std::nullopt;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = numeric_part(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto three = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // Identifiers are compared pairwise until one differs. If all shared ones are equal, the longer
  // list ranks higher: "1.0.0-alpha" < "1.0.0-alpha.1".
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool nx = is_digits(x), ny = is_digits(y);
    int c = 0;
    if (nx && ny) {
      // parse_semver refuses leading zeros, so a longer digit string is the larger number: "10"
      // against "9" compares lengths 2 and 1 and gives 1. Equal lengths fall back to character
      // order.
      c = x.size() != y.size() ? three(x.size(), y.size()) : x.compare(y);
    } else if (nx != ny) {
      c = nx ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = x.compare(y);
    }
    if (c) return c < 0 ? -1 : 1;
  }
  return three(a.pre.size(), b.pre.size());
}

core::Result<Manifest> parse_manifest(std::string_view body) {
  auto parsed = core::json::parse(body);
  if (!parsed) return core::err("the update manifest is not valid JSON: " + parsed.error());
  const core::json::Value& doc = *parsed;
  if (!doc.is_object()) return core::err("the update manifest is not a JSON object");
  // A missing key and a JSON null are treated alike: an error when the key is required, otherwise
  // an empty string. A present value of any other type than string is an error.
  auto text = [&](const core::json::Value& obj, const char* key, bool required) -> core::Result<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
      if (required) return core::err(std::string("the update manifest has no `") + key + "`");
      return std::string();
    }
    if (!it->is_string()) return core::err(std::string("the update manifest's `") + key + "` is not a string");
    return it->get<std::string>();
  };
  Manifest m;
  auto version = text(doc, "version", true);
  if (!version) return core::err(version.error());
  // The version is checked here, so `check` can later parse it without testing the result.
  if (!parse_semver(*version)) return core::err("the update manifest's version is not a semantic version: " + *version);
  m.version = *version;
  auto notes = text(doc, "notes", false);
  if (!notes) return core::err(notes.error());
  m.notes = *notes;
  auto date = text(doc, "pub_date", false);
  if (!date) return core::err(date.error());
  m.pub_date = *date;
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return core::err("the update manifest has no `platforms`");
  // Only the entry for this build's platform is read; other platforms' entries are not inspected.
  auto entry = platforms->find(std::string(kPlatform));
  if (entry == platforms->end() || !entry->is_object()) {
    return core::err("the update manifest has no entry for " + std::string(kPlatform));
  }
  auto url = text(*entry, "url", true);
  if (!url) return core::err(url.error());
  auto signature = text(*entry, "signature", true);
  if (!signature) return core::err(signature.error());
  m.url = *url;
  m.signature = *signature;
  return m;
}

// Drops line breaks and spaces first, so base64 wrapped over several lines decodes as one block.
core::Result<std::string> decode_base64_text(std::string_view base64, std::string_view what) {
  std::string compact;
  for (char c : base64) {
    if (c != '\n' && c != '\r' && c != ' ') compact += c;
  }
  auto decoded = core::base64_decode(compact);
  if (!decoded) return core::err(std::string(what) + " is not valid base64");
  return *decoded;
}

core::Status verify_minisign(std::string_view public_key_file, std::string_view signature_file, std::string_view data,
                             std::string_view version) {
  if (sodium_init() < 0) return core::err("the signature library could not be initialised");
  auto key_lines = lines_of(public_key_file);
  auto key = payload_line(key_lines, 1, 2 + 8 + crypto_sign_PUBLICKEYBYTES, "the update public key");
  if (!key) return core::err(key.error());
  if (key->compare(0, 2, "Ed") != 0) return core::err("the update public key is not an Ed25519 key");

  auto sig_lines = lines_of(signature_file);
  auto sig = payload_line(sig_lines, 1, 2 + 8 + crypto_sign_BYTES, "the package signature");
  if (!sig) return core::err(sig.error());
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return core::err("the package signature uses an unknown algorithm");
  // Bytes 2 to 9 of both payloads are the key id, and a mismatch is reported before any signature
  // is checked.
  if (sig->compare(2, 8, *key, 2, 8) != 0) return core::err("the package was signed with another key");
  const auto* public_key = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::string signed_bytes;
  // "ED" signs the 64-byte BLAKE2b hash of the data, and "Ed" signs the data itself. Both are then
  // verified with the same Ed25519 call.
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    signed_bytes.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  } else {
    signed_bytes.assign(data);
  }
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(), public_key) != 0) {
    return core::err("the package signature does not match");
  }

  constexpr std::string_view kTrusted = "trusted comment: ";
  if (sig_lines.size() < 4 || sig_lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return core::err("the package signature has no trusted comment");
  }
  const std::string_view comment = sig_lines[2].substr(kTrusted.size());
  auto global = core::base64_decode(sig_lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return core::err("the package signature is malformed");
  std::string covered(sig->substr(10));
  covered += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  public_key) != 0) {
    return core::err("the package signature's trusted comment does not match");
  }
  // The comment is checked only after its global signature verifies, so the version match rests on
  // signed text.
  if (!has_version_token(comment, version)) {
    return core::err("the package signature is not for version " + std::string(version));
  }
  return {};
}

core::Result<std::optional<Manifest>> check(const Settings& settings) {
  init_curl();
  // The running version is parsed before any network use, so a misconfigured version fails at
  // once.
  auto current = parse_semver(settings.current_version);
  if (!current) return core::err("the running version is not a semantic version: " + settings.current_version);
  Easy easy;
  if (!easy.handle) return core::err("the HTTP client could not be initialised");
  configure(easy, settings, settings.endpoint);
  std::string body;
  bool too_large = false;
  struct Sink {
    std::string* body;
    bool* too_large;
  } sink{&body, &too_large};
  curl_easy_setopt(easy.handle.get(), CURLOPT_WRITEFUNCTION,
                   +[](char* p, size_t size, size_t n, void* user) -> size_t {
                     auto* s = static_cast<Sink*>(user);
                     // Returning a count other than the one offered makes libcurl abort with a
                     // write error. The flag records that the cause was size.
                     if (s->body->size() + size * n > kMaxManifestBytes) {
                       *s->too_large = true;
                       return 0;
                     }
                     s->body->append(p, size * n);
                     return size * n;
                   });
  curl_easy_setopt(easy.handle.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(easy.handle.get());
  // Checked before the transfer code, because an oversized body also ends in a curl error and this
  // message is the more precise one.
  if (too_large) return core::err("the update manifest is larger than 1 MiB");
  if (rc != CURLE_OK) return core::err(transfer_error(easy, rc, "the update manifest could not be fetched").error());
  long status = 0;
  curl_easy_getinfo(easy.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  // 204 means the server has no manifest to offer, which is reported as no update.
  if (status == 204) return std::optional<Manifest>();
  if (status != 200) return core::err("the update server answered " + std::to_string(status));
  auto manifest = parse_manifest(body);
  if (!manifest) return core::err(manifest.error());
  // An equal or older manifest version gives no update, so only a strictly newer version is
  // returned.
  if (compare(*parse_semver(manifest->version), *current) <= 0) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(*manifest));
}

// The target's own file is removed before it takes the other path. The source is cleared so that
// exactly one object unlinks the new file.
Package& Package::operator=(Package&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

Package::~Package() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

core::Result<Package> download(const Settings& settings, const Manifest& manifest, const DownloadEvents& events) {
  init_curl();
  // Both base64 texts are decoded before any file or network work, so bad configuration or
  // manifest text fails without a download.
  auto pubkey = decode_base64_text(settings.pubkey, "the update public key");
  if (!pubkey) return core::err(pubkey.error());
  auto signature = decode_base64_text(manifest.signature, "the package signature");
  if (!signature) return core::err(signature.error());

  // Beside the executable, so that the final rename stays on one file system.
  const fs::path exe(settings.executable);
  // For an executable "/opt/app/tool" the template becomes "/opt/app/.tool.update-XXXXXX", and
  // mkostemp replaces the Xs and creates the file exclusively.
  std::string temp = (exe.parent_path() / ("." + exe.filename().string() + ".update-XXXXXX")).string();
  core::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return core::err(sys_error("cannot create the update file in", exe.parent_path().string()));
  // From here on, every early return destroys `package` and unlinks the temporary file.
  Package package(temp);

  Easy easy;
  if (!easy.handle) return core::err("the HTTP client could not be initialised");
  configure(easy, settings, manifest.url);
  struct Sink {
    int fd;
    const DownloadEvents* events;
    CURL* handle;
    bool started = false;
    uint64_t written = 0;
    int write_errno = 0;
    bool too_large = false;
  } sink{fd.get(), &events, easy.handle.get()};
  curl_easy_setopt(easy.handle.get(), CURLOPT_WRITEFUNCTION,
                   +[](char* p, size_t size, size_t n, void* user) -> size_t {
                     auto* s = static_cast<Sink*>(user);
                     const size_t len = size * n;
                     // started fires once, on the first chunk. libcurl reports -1 when the length
                     // is unknown, which is passed on as no value.
                     if (!s->started) {
                       s->started = true;
                       curl_off_t length = -1;
                       curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                       if (s->events->started) {
                         s->events->started(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
                       }
                     }
                     if (s->written + len > kMaxPackageBytes) {
                       s->too_large = true;
                       return 0;
                     }
                     // write may take only part of a chunk or be interrupted. The loop retries on
                     // EINTR and resumes after the bytes already written.
                     for (size_t done = 0; done < len;) {
                       ssize_t w = ::write(s->fd, p + done, len - done);
                       if (w < 0) {
                         if (errno == EINTR) continue;
                         s->write_errno = errno;
                         return 0;
                       }
                       done += static_cast<size_t>(w);
                     }
                     s->written += len;
                     if (s->events->progress) s->events->progress(len);
                     return len;
                   });
  curl_easy_setopt(easy.handle.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(easy.handle.get());
  // A failed disk write also aborts the transfer. It is reported first, with the saved errno
  // restored so sys_error shows that cause rather than a later one.
  if (sink.write_errno) {
    errno = sink.write_errno;
    return core::err(sys_error("cannot write the update file", temp));
  }
  if (sink.too_large) return core::err("the update package is larger than 1 GiB");
  if (rc != CURLE_OK) return core::err(transfer_error(easy, rc, "the update package could not be downloaded").error());
  long status = 0;
  curl_easy_getinfo(easy.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return core::err("the update server answered " + std::to_string(status) + " for the package");
  // An empty body never reached the callback. started is sent here with length 0 so listeners
  // always see started before finished.
  if (!sink.started && events.started) events.started(std::optional<uint64_t>(0));
  if (events.finished) events.finished();

  // mkostemp opens the file read-write, so the same descriptor is rewound and read back for
  // verification with the same 1 GiB cap.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return core::err(sys_error("cannot read", temp));
  auto bytes = core::read_open_file(fd.get(), kMaxPackageBytes, temp);
  if (!bytes) return core::err(bytes.error());
  // Passing the manifest's version means the signed trusted comment must name the version the
  // manifest announced.
  if (auto ok = verify_minisign(*pubkey, *signature, *bytes, manifest.version); !ok) return core::err(ok.error());
  return package;
}

core::Status install(const Settings& settings, Package& package) {
  if (package.path().empty()) return core::err("no downloaded update to install");
  struct stat st{};
  if (::stat(settings.executable.c_str(), &st) != 0) return core::err(sys_error("cannot read", settings.executable));
  core::UniqueFd fd(::open(package.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return core::err(sys_error("cannot open", package.path()));
  // Copies the executable's permission bits, including setuid, setgid and sticky, so the new file
  // runs like the old one.
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return core::err(sys_error("cannot set the mode of", package.path()));
  // Syncs the contents before the rename so the executable's name never points at data not yet on
  // disk.
  if (::fsync(fd.get()) != 0) return core::err(sys_error("cannot sync", package.path()));
  // The temporary file is in the same folder, so rename replaces the executable in one step.
  if (::rename(package.path().c_str(), settings.executable.c_str()) != 0) {
    return core::err(sys_error("cannot replace", settings.executable));
  }
  package.release();
  const std::string folder = fs::path(settings.executable).parent_path().string();
  // Syncing the folder makes the rename itself durable. Its result does not change the outcome.
  core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

}  // namespace shell::update

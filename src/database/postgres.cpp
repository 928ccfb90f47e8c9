#include "database/postgres.hpp"

#include <arpa/inet.h>
#include <libintl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include <libpq-fe.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/json.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "database/estimate.hpp"
#include "database/gate.hpp"
#include "database/values.hpp"

namespace database {

namespace fs = std::filesystem;
using records::PostgresConfig;

namespace {

constexpr uint64_t kDefaultTimeoutMs = 10'000;
constexpr const char* kApplicationName = "Pelda Trova";
// Where a file the client library would look for must not exist.
constexpr const char* kNoFile = "/nonexistent/pelda-trova/none";
constexpr const char* kTablesWhere =
    "FROM information_schema.tables WHERE table_schema = current_schema() AND table_type IN ('BASE TABLE', 'VIEW', "
    "'FOREIGN', 'FOREIGN TABLE', 'LOCAL TEMPORARY')";

// ---- client error categories ----

enum class PgError {
  Io,                   // "error communicating with the server"
  UnexpectedMessage,    // "unexpected message from server"
  Tls,                  // "error performing TLS handshake"
  ConnectionClosed,     // "connection closed"
  Db,                   // "db error"
  Parse,                // "error parsing response from server"
  Authentication,       // "authentication error"
  InvalidConfig,        // "invalid configuration"
  RowCount,             // "query returned an unexpected number of rows"
  Connect,              // "error connecting to server"
  Timeout,              // "timeout waiting for server"
};

std::string category_text(PgError e) {
  switch (e) {
    case PgError::Io: return "error communicating with the server";
    case PgError::UnexpectedMessage: return "unexpected message from server";
    case PgError::Tls: return "error performing TLS handshake";
    case PgError::ConnectionClosed: return "connection closed";
    case PgError::Db: return "db error";
    case PgError::Parse: return "error parsing response from server";
    case PgError::Authentication: return "authentication error";
    case PgError::InvalidConfig: return "invalid configuration";
    case PgError::RowCount: return "query returned an unexpected number of rows";
    case PgError::Connect: return "error connecting to server";
    case PgError::Timeout: return "timeout waiting for server";
  }
  return "error communicating with the server";
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A server's own report reads "<severity>:  <message>" after the client's "failed: ".
bool has_server_report(std::string_view text) {
  size_t at = 0;
  while ((at = text.find("failed: ", at)) != std::string_view::npos) {
    at += 8;
    size_t colon = text.find(":  ", at);
    size_t line = text.find('\n', at);
    if (colon != std::string_view::npos && colon < line && text.substr(at, colon - at).find(' ') == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The category of a failed connection attempt, from the client library's (English) text.
PgError connect_category(std::string_view text) {
  if (has_server_report(text)) return PgError::Db;
  if (contains(text, "SSL") || contains(text, "certificate") || contains(text, "TLS")) return PgError::Tls;
  if (contains(text, "no password supplied") || contains(text, "SCRAM") || contains(text, "authentication") ||
      contains(text, "password")) {
    return PgError::Authentication;
  }
  if (contains(text, "invalid ") && contains(text, "option")) return PgError::InvalidConfig;
  if (contains(text, "expected authentication request") || contains(text, "unexpected message")) {
    return PgError::UnexpectedMessage;
  }
  if (contains(text, "server closed the connection")) return PgError::ConnectionClosed;
  return PgError::Connect;
}

struct PgFailure {
  PgError category;
  std::string sqlstate;
};

std::string failure_message(const PgFailure& f) {
  if (f.category == PgError::Db && f.sqlstate == "57014") return std::string(kQueryCancelled);
  return category_text(f.category);
}

// ---- connections ----

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Res = std::unique_ptr<PGresult, ResultCloser>;

PgFailure failure_of(PGconn* conn, const PGresult* res) {
  if (res) {
    if (const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE)) return {PgError::Db, state};
  }
  if (PQstatus(conn) == CONNECTION_BAD) return {PgError::ConnectionClosed, {}};
  return {PgError::Io, {}};
}

// A private folder for the files handed to the client library; removed with this object.
class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pelda-pg-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

core::Result<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::err(core::text::os_error(errno));
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return core::err(core::text::os_error(errno));
  return bytes;
}

core::Status write_private(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return core::err(core::text::os_error(errno));
  ::chmod(path.c_str(), 0600);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return core::err(core::text::os_error(errno));
  return {};
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The extra CA as PEM text: PEM first, else DER.
core::Result<std::string> extra_ca_pem(const std::string& bytes) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    if (!cert) return core::err(openssl_error());
  }
  return to_pem(cert.get());
}

// The client certificate chain and PKCS#8 private key, checked to belong together.
core::Status check_identity(const std::string& cert_pem, const std::string& key_pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> cbio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  if (!cert) return core::err(openssl_error());
  if (key_pem.find("-----BEGIN PRIVATE KEY-----") == std::string::npos) {
    return core::err("the private key is not a PKCS#8 PEM key");
  }
  std::unique_ptr<BIO, BioFree> kbio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  if (!key) return core::err(openssl_error());
  if (X509_check_private_key(cert.get(), key.get()) != 1) return core::err(openssl_error());
  return {};
}

// The TLS files the client library reads, prepared and checked before any network traffic.
struct TlsFiles {
  std::unique_ptr<TempFolder> folder;
  std::string mode = "disable";
  std::string root = kNoFile, cert = kNoFile, key = kNoFile;
};

core::Result<TlsFiles> prepare_tls(const std::optional<records::MysqlSsl>& ssl) {
  TlsFiles files;
  if (!ssl || !ssl->enabled) return files;
  std::string ca_path(trim_white_space(ssl->ca_path));
  std::string cert_path(trim_white_space(ssl->cert_path));
  std::string key_path(trim_white_space(ssl->key_path));
  if (cert_path.empty() != key_path.empty()) return core::err("PostgreSQL 客户端证书和私钥必须同时提供");

  std::string roots;
  if (ssl->reject_unauthorized) {
    // The system's roots and the extra CA, as one explicit root file.
    if (auto system = read_whole(X509_get_default_cert_file())) roots = *system + "\n";
  }
  if (!ca_path.empty()) {
    auto bytes = read_whole(ca_path);
    if (!bytes) return core::err("无法读取 CA 证书：" + bytes.error());
    auto pem = extra_ca_pem(*bytes);
    if (!pem) return core::err("无法解析 CA 证书：" + pem.error());
    roots += *pem;
  }
  std::string cert_pem, key_pem;
  if (!cert_path.empty()) {
    auto cert = read_whole(cert_path);
    if (!cert) return core::err("无法读取客户端证书：" + cert.error());
    auto key = read_whole(key_path);
    if (!key) return core::err("无法读取客户端私钥：" + key.error());
    if (auto r = check_identity(*cert, *key); !r) return core::err("无法解析 PostgreSQL 客户端证书或私钥：" + r.error());
    cert_pem = std::move(*cert);
    key_pem = std::move(*key);
    core::wipe(*key);
  }

  files.folder = std::make_unique<TempFolder>();
  const fs::path& dir = files.folder->path();
  if (dir.empty()) return core::err("无法创建 PostgreSQL TLS 配置：" + core::text::os_error(errno));
  auto put = [&](const char* name, const std::string& bytes, std::string& out) -> core::Status {
    fs::path p = dir / name;
    if (auto r = write_private(p, bytes); !r) return core::err("无法创建 PostgreSQL TLS 配置：" + r.error());
    out = p.string();
    return {};
  };
  if (ssl->reject_unauthorized) {
    files.mode = "verify-full";
    if (auto r = put("root.crt", roots, files.root); !r) return core::err(r.error());
  } else {
    files.mode = "require";  // with no root file, nothing is verified
  }
  if (!cert_pem.empty()) {
    if (auto r = put("client.crt", cert_pem, files.cert); !r) return core::err(r.error());
    auto r = put("client.key", key_pem, files.key);
    core::wipe(key_pem);
    if (!r) return core::err(r.error());
  }
  return files;
}

// The numeric addresses of a host, in the resolver's order.
std::vector<std::string> resolve(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    const void* addr = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, addr, buf, sizeof buf)) {
      std::string s = buf;
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

std::string repeated(const std::string& value, size_t n) { return joined(std::vector<std::string>(n, value)); }

void keep_client_messages_in_english() {
  static std::once_flag once;
  // Categories are read from the client's own texts: keep them untranslated.
  std::call_once(once, [] { bindtextdomain("libpq5-15", "/nonexistent"); });
}

// Polls a started connection until it is made, fails or the deadline passes.
core::Result<Conn, std::string> finish_connect(Conn conn, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    PostgresPollingStatusType st = PQconnectPoll(conn.get());
    if (st == PGRES_POLLING_OK) return conn;
    if (st == PGRES_POLLING_FAILED) return core::err(category_text(connect_category(PQerrorMessage(conn.get()))));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return core::err(category_text(PgError::Timeout));
    pollfd pfd{PQsocket(conn.get()), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return core::err(category_text(PgError::Io));
  }
}

core::Result<Conn> connect_postgres(const PostgresConfig& config) {
  std::string host(trim_white_space(config.host));
  std::string user(trim_white_space(config.user));
  std::string dbname(trim_white_space(config.database));
  if (host.empty() || user.empty()) return core::err("PostgreSQL 主机和用户名不能为空");
  if (config.host.size() > 255 || config.user.size() > 128 || config.database.size() > 128) {
    return core::err("PostgreSQL 连接参数过长");
  }
  uint64_t timeout = config.connect_timeout_ms.value_or(kDefaultTimeoutMs);
  if (timeout < 1000 || timeout > 120000) return core::err("连接超时必须在 1 秒 到 120 秒 之间");
  auto tls = prepare_tls(config.ssl);
  if (!tls) return core::err(tls.error());
  keep_client_messages_in_english();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  std::vector<std::string> addresses = resolve(host);
  if (addresses.empty()) return core::err("无法连接 PostgreSQL：" + category_text(PgError::Connect));
  std::string port = std::to_string(config.port);
  std::string hosts = repeated(host, addresses.size());
  std::string ports = repeated(port, addresses.size());
  std::string hostaddrs = joined(addresses);
  std::string seconds = std::to_string(std::max<uint64_t>(2, (timeout + 999) / 1000));
  // The server's default database is the one named like the user; naming it keeps the
  // environment's choice out.
  std::string database = dbname.empty() ? user : dbname;

  // Every parameter is given, so that no environment variable or home-folder file fills one in.
  const std::vector<std::pair<const char*, std::string>> params{
      {"host", hosts},
      {"hostaddr", hostaddrs},
      {"port", ports},
      {"user", user},
      {"password", config.password},
      {"passfile", kNoFile},
      {"dbname", database},
      {"connect_timeout", seconds},
      {"client_encoding", "UTF8"},
      {"options", "-c client_encoding=UTF8"},
      {"application_name", kApplicationName},
      {"fallback_application_name", kApplicationName},
      {"sslmode", tls->mode},
      {"sslcompression", "0"},
      {"sslcert", tls->cert},
      {"sslkey", tls->key},
      {"sslrootcert", tls->root},
      {"sslcrl", kNoFile},
      {"sslcrldir", kNoFile},
      {"sslsni", "1"},
      {"ssl_min_protocol_version", "TLSv1.2"},
      {"ssl_max_protocol_version", "TLSv1.3"},
      {"gssencmode", "disable"},
      {"krbsrvname", "postgres"},
      {"channel_binding", "prefer"},
      {"target_session_attrs", "any"},
      {"requirepeer", "postgres"},
  };
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    // The client skips empty values; an empty password is then simply not sent.
    keys.push_back(k);
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  Conn conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) return core::err("无法连接 PostgreSQL：" + category_text(PgError::Io));
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    return core::err("无法连接 PostgreSQL：" + category_text(connect_category(PQerrorMessage(conn.get()))));
  }
  auto done = finish_connect(std::move(conn), deadline);
  if (!done) return core::err("无法连接 PostgreSQL：" + done.error());
  return std::move(*done);
}

// ---- statements ----

core::Result<Res, PgFailure> exec_simple(PGconn* conn, const char* sql) {
  Res r(PQexec(conn, sql));
  auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return core::Err{failure_of(conn, r.get())};
  return r;
}

// A query whose result is one row, with text values.
core::Result<std::vector<std::optional<std::string>>, PgFailure> one_row(PGconn* conn, const std::string& sql) {
  Res r(PQexecParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return core::Err{failure_of(conn, r.get())};
  if (PQntuples(r.get()) != 1) return core::Err{PgFailure{PgError::RowCount, {}}};
  std::vector<std::optional<std::string>> row;
  for (int i = 0; i < PQnfields(r.get()); ++i) {
    if (PQgetisnull(r.get(), 0, i)) {
      row.emplace_back();
    } else {
      row.emplace_back(std::string(PQgetvalue(r.get(), 0, i), static_cast<size_t>(PQgetlength(r.get(), 0, i))));
    }
  }
  return row;
}

std::optional<int64_t> parse_i64(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return v;
}

// ---- values ----

template <class T>
T big_endian(const char* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | static_cast<unsigned char>(p[i]));
  return v;
}

std::string pad(int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

// Days since 2000-01-01 as a proleptic Gregorian date (year 0 is 1 BC).
std::string date_text(int64_t days) {
  int64_t z = days + 10957 + 719468;  // days since 0000-03-01
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  std::string year = y >= 0 && y <= 9999 ? pad(y, 4) : (y < 0 ? "-" : "+") + pad(y < 0 ? -y : y, 4);
  return year + "-" + pad(m, 2) + "-" + pad(d, 2);
}

std::string time_text(int64_t micros) {
  int64_t secs = micros / 1'000'000, frac = micros % 1'000'000;
  std::string out = pad(secs / 3600, 2) + ":" + pad(secs / 60 % 60, 2) + ":" + pad(secs % 60, 2);
  if (frac != 0) out += "." + (frac % 1000 == 0 ? pad(frac / 1000, 3) : pad(frac, 6));
  return out;
}

std::optional<std::string> timestamp_text(int64_t micros) {
  if (micros == INT64_MAX || micros == INT64_MIN) return std::nullopt;  // infinity
  constexpr int64_t kDay = 86'400'000'000;
  int64_t days = micros / kDay, rest = micros % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  return date_text(days) + " " + time_text(rest);
}

std::optional<std::string> json_text(std::string_view raw) {
  auto v = core::json::parse(raw);
  if (!v) return std::nullopt;
  try {
    return v->dump(-1, ' ', false, core::json::Value::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string uuid_text(std::string_view raw) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto b = static_cast<unsigned char>(raw[i]);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

enum Oid : unsigned {
  kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26, kJson = 114,
  kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTime = 1083,
  kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700, kUuid = 2950, kJsonb = 3802,
};

// The cell of one binary value; a typed reading that fails falls back to the raw bytes.
records::CellValue cell_of(unsigned type, bool is_enum, std::string_view raw, records::ResultBudget& budget) {
  auto number = [&](const std::string& s) { return budget.number_cell(s); };
  auto sized = [&](size_t n) { return raw.size() == n; };
  switch (type) {
    case kBool:
      if (sized(1)) return budget.text_cell(raw[0] ? "true" : "false");
      break;
    case kInt2:
      if (sized(2)) return number(std::to_string(static_cast<int16_t>(big_endian<uint16_t>(raw.data()))));
      break;
    case kInt4:
      if (sized(4)) return number(std::to_string(static_cast<int32_t>(big_endian<uint32_t>(raw.data()))));
      break;
    case kInt8:
      if (sized(8)) return number(std::to_string(static_cast<int64_t>(big_endian<uint64_t>(raw.data()))));
      break;
    case kOid:
      if (sized(4)) return number(std::to_string(big_endian<uint32_t>(raw.data())));
      break;
    case kFloat4:
      if (sized(4)) {
        uint32_t bits = big_endian<uint32_t>(raw.data());
        float f;
        std::memcpy(&f, &bits, 4);
        return number(format_real(f));
      }
      break;
    case kFloat8:
      if (sized(8)) {
        uint64_t bits = big_endian<uint64_t>(raw.data());
        double d;
        std::memcpy(&d, &bits, 8);
        return number(format_real(d));
      }
      break;
    case kNumeric:
      if (auto s = decode_numeric(raw)) return number(*s);
      break;
    case kText: case kVarchar: case kBpchar: case kName: case kUnknown:
      return budget.text_cell(raw);
    case kJson:
      if (auto s = json_text(raw)) return budget.text_cell(*s);
      break;
    case kJsonb:
      if (!raw.empty() && raw[0] == 1) {
        if (auto s = json_text(raw.substr(1))) return budget.text_cell(*s);
      }
      break;
    case kDate:
      if (sized(4)) {
        auto days = static_cast<int32_t>(big_endian<uint32_t>(raw.data()));
        if (days != INT32_MAX && days != INT32_MIN) return budget.text_cell(date_text(days));
      }
      break;
    case kTime:
      if (sized(8)) {
        auto micros = static_cast<int64_t>(big_endian<uint64_t>(raw.data()));
        if (micros >= 0 && micros <= 86'400'000'000) return budget.text_cell(time_text(micros));
      }
      break;
    case kTimestamp:
    case kTimestamptz:
      if (sized(8)) {
        if (auto s = timestamp_text(static_cast<int64_t>(big_endian<uint64_t>(raw.data())))) {
          return budget.text_cell(type == kTimestamptz ? *s + " UTC" : *s);
        }
      }
      break;
    case kUuid:
      if (sized(16)) return budget.text_cell(uuid_text(raw));
      break;
    default:
      if (is_enum && core::text::is_valid_utf8(raw)) return budget.text_cell(raw);
      break;
  }
  return budget.blob_cell(raw);
}

bool builtin(unsigned type) {
  static constexpr std::array<unsigned, 21> known{kBool, kBytea, kName, kInt8, kInt2, kInt4, kText,
                                                  kOid, kJson, kFloat4, kFloat8, kUnknown, kBpchar, kVarchar,
                                                  kDate, kTime, kTimestamp, kTimestamptz, kNumeric, kUuid, kJsonb};
  return std::find(known.begin(), known.end(), type) != known.end();
}

// Which of the result's other types are enumerations.
core::Result<std::vector<unsigned>, PgFailure> enum_types(PGconn* conn, const std::vector<unsigned>& types) {
  std::string list;
  for (unsigned t : types) {
    if (!builtin(t)) list += (list.empty() ? "" : ",") + std::to_string(t);
  }
  std::vector<unsigned> enums;
  if (list.empty()) return enums;
  std::string param = "{" + list + "}";
  const char* values[] = {param.c_str()};
  Res r(PQexecParams(conn, "SELECT oid FROM pg_catalog.pg_type WHERE typtype = 'e' AND oid = ANY($1::oid[])", 1,
                     nullptr, values, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return core::Err{failure_of(conn, r.get())};
  for (int i = 0; i < PQntuples(r.get()); ++i) enums.push_back(static_cast<unsigned>(std::stoul(PQgetvalue(r.get(), i, 0))));
  return enums;
}

// Sends the server's cancel request for the session (a plain request: the client library of this
// platform sends it without TLS).
class PostgresCancel final : public CancelTarget {
 public:
  explicit PostgresCancel(PGcancel* cancel) : cancel_(cancel) {}
  ~PostgresCancel() override { PQfreeCancel(cancel_); }
  Mode mode() const override { return Mode::Remote; }
  core::Status cancel(QueryEntry&) override {
    char buf[256];
    if (!PQcancel(cancel_, buf, sizeof buf)) return core::err(category_text(PgError::Connect));
    return {};
  }

 private:
  PGcancel* cancel_;
};

}  // namespace

void scrub_postgres_environment() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("PG", 0) == 0) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
}

std::optional<std::string> decode_numeric(std::string_view raw) {
  if (raw.size() < 8 || raw.size() % 2 != 0) return std::nullopt;
  auto word = [&](size_t at) { return big_endian<uint16_t>(raw.data() + at); };
  int ndigits = std::max(0, static_cast<int>(static_cast<int16_t>(word(0))));
  if (raw.size() != 8 + 2 * static_cast<size_t>(ndigits)) return std::nullopt;
  int weight = static_cast<int16_t>(word(2));
  uint16_t sign = word(4);
  uint16_t dscale = word(6);
  if (sign == 0xC000 || sign == 0xD000 || sign == 0xF000) return std::nullopt;
  std::vector<uint16_t> digits;
  for (int i = 0; i < ndigits; ++i) {
    uint16_t d = word(8 + 2 * static_cast<size_t>(i));
    if (d > 9999) return std::nullopt;
    digits.push_back(d);
  }
  auto digit = [&](int i) -> int { return i >= 0 && i < ndigits ? digits[static_cast<size_t>(i)] : 0; };
  std::string out;
  if (weight < 0) {
    out = "0";
  } else {
    for (int k = 0; k <= weight; ++k) out += k == 0 ? std::to_string(digit(k)) : pad(digit(k), 4);
  }
  if (dscale > 0) {
    out += ".";
    size_t point = out.size();
    for (int j = 0; j < (dscale + 3) / 4; ++j) out += pad(digit(weight + 1 + j), 4);
    out.resize(point + dscale);
  }
  if (sign == 0x4000 && records::has_nonzero_digit(out)) out.insert(0, "-");
  return out;
}

core::Result<std::string> test_postgres(const PostgresConfig& config) {
  auto conn = connect_postgres(config);
  if (!conn) return core::err(conn.error());
  auto version = one_row(conn->get(), "SHOW server_version");
  if (!version || version->empty() || !(*version)[0]) {
    return core::err(version ? category_text(PgError::Parse) : failure_message(version.error()));
  }
  std::string text = "PostgreSQL " + *(*version)[0];
  if (trim_white_space(config.database).empty()) return text;
  auto count = one_row(conn->get(), std::string("SELECT COUNT(*) ") + kTablesWhere);
  if (!count) return core::err(failure_message(count.error()));
  auto n = parse_i64(count->empty() ? std::nullopt : (*count)[0]);
  if (!n) return core::err("error deserializing column 0");
  return text + " · " + std::to_string(*n) + " 张表";
}

core::Result<std::vector<std::string>> postgres_tables(const PostgresConfig& config) {
  if (trim_white_space(config.database).empty()) {
    return core::err("请先指定数据库名，PostgreSQL 需要它才能列出表和字段");
  }
  auto r = run_postgres_query(config, std::string("SELECT table_name ") + kTablesWhere + " ORDER BY table_name", false,
                              nullptr);
  if (!r) return core::err(r.error());
  return listed_names(*r);
}

core::Result<std::vector<records::QueryColumn>> postgres_columns(const PostgresConfig& config,
                                                                 const std::string& table) {
  if (table.empty() || table.size() > 128 || table.find('\0') != std::string::npos) return core::err("表名无效");
  if (trim_white_space(config.database).empty()) {
    return core::err("请先指定数据库名，PostgreSQL 需要它才能列出表和字段");
  }
  auto conn = connect_postgres(config);
  if (!conn) return core::err(conn.error());
  PGconn* c = conn->get();
  if (auto r = exec_simple(c, "BEGIN READ ONLY"); !r) return core::err(failure_message(r.error()));
  const char* values[] = {table.c_str()};
  Res r(PQexecParams(
      c,
      "SELECT c.column_name, c.data_type, c.is_nullable = 'YES', EXISTS (SELECT 1 FROM "
      "information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu ON tc.constraint_name = "
      "kcu.constraint_name AND tc.constraint_schema = kcu.constraint_schema WHERE tc.constraint_type = 'PRIMARY KEY' "
      "AND tc.table_schema = c.table_schema AND tc.table_name = c.table_name AND kcu.column_name = c.column_name) FROM "
      "information_schema.columns c WHERE c.table_schema = current_schema() AND c.table_name = $1 ORDER BY "
      "c.ordinal_position",
      1, nullptr, values, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return core::err(failure_message(failure_of(c, r.get())));
  std::vector<records::QueryColumn> columns;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    records::QueryColumn col;
    col.name = PQgetvalue(r.get(), i, 0);
    col.data_type = PQgetvalue(r.get(), i, 1);
    col.nullable = std::string_view(PQgetvalue(r.get(), i, 2)) == "t";
    col.primary_key = std::string_view(PQgetvalue(r.get(), i, 3)) == "t";
    columns.push_back(std::move(col));
  }
  if (auto rb = exec_simple(c, "ROLLBACK"); !rb) return core::err(failure_message(rb.error()));
  return columns;
}

core::Result<records::QueryResult> run_postgres_query(const PostgresConfig& config, std::string_view sql, bool confirmed,
                                                      QueryRegistration* registration) {
  auto c = require_confirmation(DatabaseEngine::Postgres, sql, confirmed);
  if (!c) return core::err(c.error());
  if (registration && registration->cancelled()) return core::err(std::string(kQueryCancelled));
  bool write = c->kind == records::StatementKind::Write;
  auto conn = connect_postgres(config);
  if (!conn) return core::err(conn.error());
  PGconn* pg = conn->get();
  if (!write) {
    if (auto r = exec_simple(pg, "BEGIN READ ONLY"); !r) return core::err(failure_message(r.error()));
  }
  ClearOnExit clear(registration);
  if (registration) {
    auto target = std::make_shared<PostgresCancel>(PQgetCancel(pg));
    if (auto r = attach_cancel_handle(*registration, std::move(target)); !r) return core::err(r.error());
  }

  std::string text(trim_white_space(sql));
  // Named, so that the type look-up below does not replace it.
  Res prepared(PQprepare(pg, "q", text.c_str(), 0, nullptr));
  if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) return core::err(failure_message(failure_of(pg, prepared.get())));
  Res described(PQdescribePrepared(pg, "q"));
  if (PQresultStatus(described.get()) != PGRES_COMMAND_OK) {
    return core::err(failure_message(failure_of(pg, described.get())));
  }
  if (int n = PQnparams(described.get()); n > 0) {
    return core::err("expected " + std::to_string(n) + " parameters but got 0");
  }
  records::QueryResult columns_only;
  std::vector<unsigned> types;
  for (int i = 0; i < PQnfields(described.get()); ++i) {
    columns_only.columns.emplace_back(core::text::utf8_lossy(PQfname(described.get(), i)));
    types.push_back(PQftype(described.get(), i));
  }
  auto enums = enum_types(pg, types);
  if (!enums) return core::err(failure_message(enums.error()));

  if (!PQsendQueryPrepared(pg, "q", 0, nullptr, nullptr, nullptr, 1) || !PQsetSingleRowMode(pg)) {
    return core::err(category_text(PgError::Io));
  }
  records::QueryResult result;
  records::ResultBudget budget;
  std::optional<PgFailure> failure;
  while (Res r = Res(PQgetResult(pg))) {
    auto st = PQresultStatus(r.get());
    if (failure) continue;  // the stream is always read to its end
    if (st == PGRES_SINGLE_TUPLE) {
      if (!budget.admit_row()) continue;
      std::vector<records::CellValue> row;
      for (int i = 0; i < PQnfields(r.get()); ++i) {
        if (PQgetisnull(r.get(), 0, i)) {
          row.push_back(records::ResultBudget::null_cell());
          continue;
        }
        std::string_view raw(PQgetvalue(r.get(), 0, i), static_cast<size_t>(PQgetlength(r.get(), 0, i)));
        unsigned type = types[static_cast<size_t>(i)];
        bool is_enum = std::find(enums->begin(), enums->end(), type) != enums->end();
        row.push_back(cell_of(type, is_enum, raw, budget));
      }
      result.rows.push_back(std::move(row));
    } else if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
      if (write) {
        const char* n = PQcmdTuples(r.get());
        result.affected_rows = n && *n ? std::stoull(n) : 0;
      }
    } else {
      failure = failure_of(pg, r.get());
    }
  }
  if (failure) return core::err(failure_message(*failure));
  if (!write) {
    if (auto r = exec_simple(pg, "ROLLBACK"); !r) return core::err(failure_message(r.error()));
  }
  result.columns = std::move(columns_only.columns);
  finish_result(result, budget);
  return result;
}

core::Result<records::WriteEstimate> estimate_postgres_write_count(const PostgresConfig& config, std::string_view sql) {
  auto plan = build_write_count_query(DatabaseEngine::Postgres, sql);
  if (plan.is_note) return records::WriteEstimate{std::nullopt, plan.text};
  auto conn = connect_postgres(config);
  if (!conn) return core::err(conn.error());
  PGconn* pg = conn->get();
  if (auto r = exec_simple(pg, "BEGIN READ ONLY"); !r) return core::err(failure_message(r.error()));
  auto row = one_row(pg, plan.text);
  if (!row) return core::err(failure_message(row.error()));
  auto n = parse_i64(row->empty() ? std::nullopt : (*row)[0]);
  if (!n) return core::err("error deserializing column 0");
  if (auto r = exec_simple(pg, "ROLLBACK"); !r) return core::err(failure_message(r.error()));
  return records::WriteEstimate::counted(static_cast<uint64_t>(std::max<int64_t>(0, *n)));
}

}  // namespace database

/*
 * Loads and saves the database tool's four saved lists. Each list's JSON file lives in a private
 * database folder, created on every call. A load hands the parsed value back unchanged, or null
 * when the file is missing. A save first checks the value against its list's rules and then
 * serialises it. It next enforces the byte limit and renames an unparseable existing file aside.
 * Only then does it write the new text atomically.
 */
#include "database/lists.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>

#include "core/atomic_write.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"

namespace database {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

struct ListFile {
  std::string_view name;
  std::string_view corrupt_prefix;
  std::string_view too_large;
};

// The array's order matches the enum's order (Connections, Tabs, Hidden, History), since the enum
// value is the index.
const ListFile& file_of(SavedList list) {
  static const std::array<ListFile, 4> files{{
      {"connections.json", "数据库连接文件已损坏：", "数据库连接文件超过 5 MiB，无法保存"},
      {"tabs.json", "数据库标签文件已损坏：", "数据库标签超过 5 MiB，无法保存"},
      {"hidden.json", "数据库隐藏表清单文件已损坏：", "数据库隐藏表清单超过 5 MiB，无法保存"},
      {"history.json", "数据库查询历史文件已损坏：", "数据库查询历史超过 5 MiB，无法保存"},
  }};
  return files[static_cast<size_t>(list)];
}

core::Result<fs::path> database_dir(const fs::path& app_dir) {
  if (auto r = platform::create_private_dir(app_dir); !r) return core::err(r.error());
  fs::path dir = app_dir / "database";
  if (auto r = platform::create_private_dir(dir); !r) return core::err(r.error());
  return dir;
}

// The file's text; none when it has no readable metadata (missing, among others).
core::Result<std::optional<std::string>> read_text(const fs::path& path) {
  // A failed stat is taken as no file, so the caller sees none rather than an error. A file that
  // opens but fails to read, or holds invalid UTF-8, is an error.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::err(core::text::os_error(errno));
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return core::err(core::text::os_error(errno));
  if (!core::text::is_valid_utf8(text)) return core::err("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

// Counts bytes that are not UTF-8 continuation bytes, which is the number of characters in valid
// UTF-8.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool is_plain_unsigned(const Value& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

// Shape: connection → database → array of table-name strings. Each name may be at most 256
// characters, and 1000 names are allowed in total across all connections and databases.
core::Status check_hidden(const Value& hidden) {
  const char* bad = "数据库隐藏表清单格式无效";
  if (!hidden.is_object()) return core::err(bad);
  size_t names = 0;
  for (const auto& [conn, dbs] : hidden.items()) {
    if (!dbs.is_object()) return core::err(bad);
    for (const auto& [db, tables] : dbs.items()) {
      if (!tables.is_array()) return core::err(bad);
      for (const auto& t : tables) {
        if (!t.is_string()) return core::err(bad);
        if (char_count(t.get_ref<const std::string&>()) > 256) {
          return core::err("数据库隐藏表清单里的表名超过 256 个字符，无法保存");
        }
        ++names;
      }
    }
  }
  if (names > 1000) return core::err("数据库隐藏表清单超过 1000 条，无法保存");
  return {};
}

core::Status check_ssl(const Value& ssl) {
  if (ssl.is_null()) return {};
  if (!ssl.is_object()) return core::err("数据库连接的 ssl 必须是对象");
  if (auto it = ssl.find("enabled"); it != ssl.end() && !it->is_boolean()) {
    return core::err("数据库连接的 ssl.enabled 必须是布尔值");
  }
  if (auto it = ssl.find("reject_unauthorized"); it != ssl.end() && !it->is_boolean()) {
    return core::err("数据库连接的 ssl.reject_unauthorized 必须是布尔值");
  }
  for (std::string_view key : {"ca_path", "cert_path", "key_path"}) {
    auto it = ssl.find(key);
    if (it == ssl.end()) continue;
    if (!it->is_string()) return core::err("数据库连接的 ssl." + std::string(key) + " 必须是字符串");
    if (char_count(it->get_ref<const std::string&>()) > 1024) {
      return core::err("数据库连接的 ssl." + std::string(key) + " 超过 1024 个字符");
    }
  }
  return {};
}

// Checks the entries and drops any password they carry: passwords live in the credential store.
core::Status check_connections(Value& payload) {
  if (!payload.is_object()) return core::err("数据库连接文件格式无效");
  auto list = payload.find("connections");
  if (list == payload.end() || !list->is_array()) return core::err("数据库连接文件格式无效");
  if (list->size() > 200) return core::err("数据库连接超过 200 个，无法保存");
  static constexpr std::array<std::string_view, 7> colors{"red", "blue", "pink", "green", "orange", "yellow", "purple"};
  for (auto& entry : *list) {
    // Entries that are not objects are passed over, not rejected.
    if (!entry.is_object()) continue;
    if (auto it = entry.find("connect_timeout_ms"); it != entry.end()) {
      // The range is inclusive: 1000 and 120000 pass, 999 fails.
      if (!is_plain_unsigned(*it) || it->get<uint64_t>() < 1000 || it->get<uint64_t>() > 120000) {
        return core::err("数据库连接的 connect_timeout_ms 必须是 1000–120000 之间的整数");
      }
    }
    if (auto it = entry.find("color"); it != entry.end()) {
      if (!it->is_string() ||
          std::find(colors.begin(), colors.end(), it->get_ref<const std::string&>()) == colors.end()) {
        return core::err("数据库连接的 color 不是已知的颜色标签");
      }
    }
    if (auto it = entry.find("ssl"); it != entry.end()) {
      if (auto r = check_ssl(*it); !r) return r;
    }
  }
  // Passwords are dropped only after every entry has passed, so a rejected payload returns before
  // any entry is changed.
  for (auto& entry : *list) {
    if (entry.is_object()) entry.erase("password");
  }
  return {};
}

// Tabs and History are checked only as arrays of bounded length; their elements are not inspected.
core::Status check(SavedList list, Value& value) {
  switch (list) {
    case SavedList::Tabs:
      if (!value.is_array()) return core::err("数据库标签格式无效");
      if (value.size() > 1000) return core::err("数据库标签超过 1000 条，无法保存");
      return {};
    case SavedList::History:
      if (!value.is_array()) return core::err("数据库查询历史格式无效");
      if (value.size() > 500) return core::err("数据库查询历史超过 500 条，无法保存");
      return {};
    case SavedList::Hidden: return check_hidden(value);
    case SavedList::Connections: return check_connections(value);
  }
  return {};
}

// A file that does not load as JSON is moved aside rather than replaced unseen.
core::Status keep_damaged_aside(const fs::path& path) {
  // The file is left alone when it is missing or parses as JSON. A read failure or a parse failure
  // moves it to the same name plus ".damaged-" and the current Unix time in milliseconds. A failed
  // rename stops the save.
  auto text = read_text(path);
  if (text && (!*text || core::json::parse(**text))) return {};
  auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path aside = path;
  aside += ".damaged-" + std::to_string(stamp);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return core::err(core::text::os_error(ec.value()));
  return {};
}

}  // namespace

core::Result<Value> load_saved_list(const fs::path& app_dir, SavedList list) {
  auto dir = database_dir(app_dir);
  if (!dir) return core::err(dir.error());
  const ListFile& file = file_of(list);
  auto text = read_text(*dir / file.name);
  if (!text) return core::err(text.error());
  if (!*text) return Value();
  auto value = core::json::parse(**text);
  if (!value) return core::err(std::string(file.corrupt_prefix) + value.error());
  return std::move(*value);
}

// The value is checked before any folder is created, and the size limit applies to the indented
// text. The damaged file is moved aside only after both pass, so a rejected save leaves the old
// file where it was.
core::Status save_saved_list(const fs::path& app_dir, SavedList list, Value value) {
  if (auto r = check(list, value); !r) return r;
  const ListFile& file = file_of(list);
  std::string text = core::json::to_indented(value);
  if (text.size() > kMaxDatabaseFileBytes) return core::err(std::string(file.too_large));
  auto dir = database_dir(app_dir);
  if (!dir) return core::err(dir.error());
  fs::path path = *dir / file.name;
  if (auto r = keep_damaged_aside(path); !r) return r;
  return core::write_file_atomic(path, text);
}

}  // namespace database

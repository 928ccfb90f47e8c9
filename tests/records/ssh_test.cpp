/*
 * Tests the SSH record readers and writers: a connection read from a parsed JSON value and written
 * in compact, indented or list form, and the connection and known-hosts files parsed and written
 * back. Expected output comes from the golden files through the records_test helpers, so each
 * written form is compared byte for byte. The reader tests start from one minimal connection and
 * change a single key per case, so each error text belongs to that key alone. Session events,
 * state and auth names, and the host and path character checks are covered too.
 */
#include <gtest/gtest.h>

#include "records/golden.hpp"
#include "records/ssh.hpp"

using namespace records;
using core::json::Value;
using records_test::golden;
using records_test::json_of;
using records_test::uuid_of;

namespace {

// A connection as the page sends it: optional keys left out, the id in another usual form.
const char* const kMinimal =
    R"({"id":"67E5504410B1426F9247BB680E5FE0C8","name":"n","host":"h","port":22,"username":"u",)"
    R"("auth":"password","credential_saved":false,"connect_timeout_ms":5000})";

// Each call parses kMinimal again, so every case edits its own copy and no change leaks into the
// next case.
Value minimal() { return json_of(kMinimal); }

// Writes one connection in compact form into an empty string; a failed write is flagged as a test
// failure but the string is still returned.
std::string compact(const SshConnection& c) {
  std::string out;
  auto ok = write_ssh_connection_compact(out, c);
  EXPECT_TRUE(ok.ok());
  return out;
}

// The connections file as the file layer lays it out: version, then each record at depth 2.
std::string connection_file_text(const std::vector<SshConnection>& list) {
  // Rebuilds the file layout by hand: the writer emits the outer object, and each record, already
  // written at depth 2, is spliced in unchanged with raw.
  std::string out;
  // The indented layout must match the golden file's whitespace exactly; the records' own depth of
  // 2 decides their indentation inside the array.
  core::json::Writer w(out, core::json::Layout::Indented);
  w.begin_object();
  w.key("version").number(uint64_t{1});
  w.key("connections").begin_array();
  for (const auto& c : list) {
    std::string record;
    EXPECT_TRUE(write_ssh_connection_indented(record, c, 2).ok());
    w.raw(record);
  }
  w.end_array();
  w.end_object();
  return out;
}

// Same layout as connection_file_text for the known-hosts file; the result of
// write_stored_host_indented is not checked here.
std::string known_hosts_text(const std::vector<StoredHost>& hosts) {
  std::string out;
  core::json::Writer w(out, core::json::Layout::Indented);
  w.begin_object();
  w.key("version").number(uint64_t{1});
  w.key("hosts").begin_array();
  for (const auto& h : hosts) {
    std::string record;
    write_stored_host_indented(record, h, 2);
    w.raw(record);
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace

TEST(SshRecords, ConnectionArgumentIsReadStrictly) {
  struct Change {
    std::string key;
    std::optional<std::string> json;  // none: the key is removed
    std::string error;                // empty: read
  };
  // Each case's error exactly as the reader reports it. Port 65535 reads but 65536 is outside u16,
  // and 22.0 is refused as a float although its value is whole. The id accepts the braced form,
  // and last_used_at accepts null but not a bare number.
  const Change cases[] = {
      {"port", "0", ""},
      {"port", "65535", ""},
      {"port", "65536", "invalid value: integer `65536`, expected u16"},
      {"port", "-1", "invalid value: integer `-1`, expected u16"},
      {"port", "22.0", "invalid type: floating point `22.0`, expected u16"},
      {"port", "null", "invalid type: null, expected u16"},
      {"connect_timeout_ms", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"connect_timeout_ms", std::nullopt, "missing field `connect_timeout_ms`"},
      {"credential_saved", std::nullopt, "missing field `credential_saved`"},
      {"name", "null", "invalid type: null, expected a string"},
      {"auth", R"("Password")", "unknown variant `Password`, expected `password` or `private_key`"},
      {"auth", R"({"private_key":null})", ""},
      {"id", "5", "invalid type: integer `5`, expected a formatted UUID string"},
      {"id", R"("abc")", "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {"id", R"("{67e55044-10b1-426f-9247-bb680e5fe0c8}")", ""},
      {"private_key_path", "null", ""},
      {"private_key_path", "7", "invalid type: integer `7`, expected a string"},
      {"initial_remote_path", R"("~/work")", ""},
      {"last_used_at", "null", ""},
      {"last_used_at", R"("yesterday")", "input contains invalid characters"},
      {"last_used_at", R"("2024-03-01T10:00:00")", "premature end of input"},
      {"last_used_at", "1700000000",
       "invalid type: integer `1700000000`, expected a formatted date and time string or a unix timestamp"},
      {"connectTimeoutMs", "5000",
       "unknown field `connectTimeoutMs`, expected one of `id`, `name`, `host`, `port`, `username`, `auth`, "
       "`private_key_path`, `credential_saved`, `initial_remote_path`, `connect_timeout_ms`, `last_used_at`"},
  };
  // Each case sets one key to its parsed JSON, or erases it when json is empty, on a fresh minimal
  // value.
  for (const auto& c : cases) {
    Value v = minimal();
    if (c.json) {
      v[c.key] = json_of(*c.json);
    } else {
      v.erase(c.key);
    }
    auto r = ssh_connection_from_json(v);
    // A success compares as "", so a case expecting an error fails when the read succeeds, and the
    // reverse.
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.key << " = " << c.json.value_or("<absent>");
  }

  // With both name and port missing, only one error is reported, and it names `name`.
  Value v = minimal();
  v.erase("name");
  v.erase("port");
  EXPECT_EQ(ssh_connection_from_json(v).error(), "missing field `name`");
  // A JSON value that is neither an object nor an array is refused as a whole, with the struct
  // named.
  EXPECT_EQ(ssh_connection_from_json(json_of(R"("x")")).error(), "invalid type: string \"x\", expected struct SshConnection");
}

// The array form takes the fields by position, in the key order the unknown-field error lists; 10
// values are too few and 12 too many.
TEST(SshRecords, ConnectionArrayFormNeedsAllElevenValues) {
  // head holds the first ten values; appending ",null]" supplies the eleventh, last_used_at, and
  // completes the array.
  const std::string head = R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","n","h",22,"u","private_key","/k",true,null,5000)";
  auto full = ssh_connection_from_json(json_of(head + ",null]"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->auth, SshAuth::PrivateKey);
  EXPECT_EQ(full->private_key_path, "/k");
  EXPECT_EQ(ssh_connection_from_json(json_of(head + "]")).error(),
            "invalid length 10, expected struct SshConnection with 11 elements");
  EXPECT_EQ(ssh_connection_from_json(json_of(head + ",null,1]")).error(),
            "invalid length 12, expected fewer elements in array");
}

TEST(SshRecords, ConnectionIsWrittenWithEveryKeyAndOneIdAndTimeForm) {
  auto lines = records_test::golden_lines("ssh_connections.jsonl");
  // The golden file holds three lines: the minimal connection, an empty list, and a list of two
  // connections.
  ASSERT_EQ(lines.size(), 3u);

  auto c = ssh_connection_from_json(minimal());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(compact(*c), lines[0]);  // optional keys come back as null, the id hyphenated in lower case

  std::string list;
  ASSERT_TRUE(write_ssh_connection_list(list, {}).ok());
  EXPECT_EQ(list, lines[1]);

  // key differs from c in every optional field, so the third line shows both null and filled
  // optional keys side by side.
  SshConnection key = *c;
  key.auth = SshAuth::PrivateKey;
  key.private_key_path = "/k";
  key.initial_remote_path = "/";
  key.last_used_at = core::DateTime{1709280000, 0};
  list.clear();
  ASSERT_TRUE(write_ssh_connection_list(list, {*c, key}).ok());
  EXPECT_EQ(list, lines[2]);

  // Times are held in UTC: an offset is applied, a zero fraction is dropped.
  const std::pair<const char*, const char*> times[] = {
      {"2024-03-01T16:00:00+08:00", "2024-03-01T08:00:00Z"},
      {"2024-03-01T08:00:00.000Z", "2024-03-01T08:00:00Z"},
      {"2024-03-01T08:00:00.5-00:30", "2024-03-01T08:30:00.500Z"},
  };
  // Each input replaces last_used_at. For example "+08:00" takes eight hours off, so 16:00 becomes
  // 08:00Z, while "-00:30" adds thirty minutes and the .5 fraction is written as .500.
  for (auto [in, out] : times) {
    Value v = minimal();
    v["last_used_at"] = in;
    auto t = ssh_connection_from_json(v);
    ASSERT_TRUE(t.ok()) << in << ": " << t.error();
    // Searching for the key followed by the closing brace also checks that last_used_at is the
    // last key written.
    EXPECT_NE(compact(*t).find(std::string(R"("last_used_at":")") + out + "\"}"), std::string::npos) << in;
  }
}

// The byte 0xff cannot occur in UTF-8, so each of the three writers refuses a record holding it in
// its key path.
TEST(SshRecords, AKeyPathThatIsNotUtf8IsNotWritten) {
  auto c = ssh_connection_from_json(minimal());
  ASSERT_TRUE(c.ok());
  c->auth = SshAuth::PrivateKey;
  c->private_key_path = std::string("/home/\xff.key");
  // out starts non-empty so the final check shows that none of the failing writers appended
  // anything.
  std::string out = "prefix";
  EXPECT_EQ(write_ssh_connection_compact(out, *c).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(write_ssh_connection_indented(out, *c, 2).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(write_ssh_connection_list(out, {*c}).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "prefix");
}

// Parsing a golden file and writing its records back must reproduce the same bytes.
TEST(SshRecords, FilesRoundTripThroughTheirIndentedForm) {
  auto file = parse_connection_file(golden("connections.json"));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->version, 1u);
  ASSERT_EQ(file->connections.size(), 2u);
  // The first record's time keeps a fraction of 250 ms, held as 250,000,000 nanoseconds.
  EXPECT_EQ(file->connections[0].last_used_at, (core::DateTime{1709280000, 250'000'000}));
  EXPECT_EQ(connection_file_text(file->connections), golden("connections.json"));
  // An empty list still writes the version and an empty array, matching its own golden file.
  EXPECT_EQ(connection_file_text({}), golden("empty-connections.json"));

  auto hosts = parse_known_hosts_file(golden("known-hosts.json"));
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  ASSERT_EQ(hosts->hosts.size(), 2u);
  // A bare IPv6 address is held as written, without brackets.
  EXPECT_EQ(hosts->hosts[1].host, "::1");
  EXPECT_EQ(known_hosts_text(hosts->hosts), golden("known-hosts.json"));
}

// File errors end with their text position; unknown, missing and duplicate keys are refused both
// in the top-level object and in each record.
TEST(SshRecords, FilesRefuseUnknownKeysAtEveryLevel) {
  const std::pair<const char*, const char*> connection_files[] = {
      {R"({"version":1,"connections":[],"extra":0})",
       "unknown field `extra`, expected `version` or `connections` at line 1 column 37"},
      {R"({"connections":[]})", "missing field `version` at line 1 column 18"},
      {R"({"version":1,"connections":[],"version":1})", "duplicate field `version` at line 1 column 39"},
      {R"({"version":-1,"connections":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1,"connections":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","Name":"x"}]})",
       "unknown field `Name`, expected one of `id`, `name`, `host`, `port`, `username`, `auth`, `private_key_path`, "
       "`credential_saved`, `initial_remote_path`, `connect_timeout_ms`, `last_used_at` at line 1 column 79"},
      {R"({"version":1,"connections":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0cZ"}]})",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `Z` at 36 at line 1 column 72"},
      {R"({"version":1,"connections":[]} x)", "trailing characters at line 1 column 32"},
  };
  for (auto [text, error] : connection_files) {
    auto r = parse_connection_file(text);
    // An empty expected error means the text must parse.
    EXPECT_EQ(r.ok() ? "" : r.error(), error) << text;
  }

  // Stored hosts also accept their array form, but only with all four values; the file object
  // refused as an array of one shows the same rule for the file.
  const std::pair<const char*, const char*> host_files[] = {
      {R"({"version":1,"hosts":[{"host":"h","port":22,"algorithm":"a","key_base64":"AA==","comment":""}]})",
       "unknown field `comment`, expected one of `host`, `port`, `algorithm`, `key_base64` at line 1 column 89"},
      {R"({"version":1,"hosts":[["h",22,"a"]]})",
       "invalid length 3, expected struct StoredHost with 4 elements at line 1 column 34"},
      {R"({"version":1,"hosts":[["h",22,"a","AA=="]]})", ""},
      {R"({"hosts":[],"version":1,"trusted":true})",
       "unknown field `trusted`, expected `version` or `hosts` at line 1 column 33"},
      {R"([1])", "invalid length 1, expected struct KnownHostsFile with 2 elements at line 1 column 3"},
  };
  for (auto [text, error] : host_files) {
    auto r = parse_known_hosts_file(text);
    EXPECT_EQ(r.ok() ? "" : r.error(), error) << text;
  }
}

// Names round-trip for both values; matching is case sensitive and an empty name is refused.
TEST(SshRecords, AuthNames) {
  for (SshAuth a : {SshAuth::Password, SshAuth::PrivateKey}) {
    auto back = ssh_auth_from_name(ssh_auth_name(a));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, a);
  }
  EXPECT_EQ(ssh_auth_name(SshAuth::PrivateKey), "private_key");
  EXPECT_EQ(ssh_auth_from_name("PRIVATE_KEY").error(),
            "unknown variant `PRIVATE_KEY`, expected `password` or `private_key`");
  EXPECT_FALSE(ssh_auth_from_name("").ok());
}

// host_has_invalid_char accepts letters, digits, hyphen, underscore and dot, and flags spaces,
// colons, brackets, non-ASCII bytes, tabs and slashes; the empty host is not flagged.
TEST(SshRecords, TextTests) {
  const std::pair<std::string, bool> hosts[] = {
      {"", false},           {"build-01.example_net", false}, {"a b", true},        {"host:22", true},
      {"[::1]", true},       {"h\xc3\xa9", true},             {"h\t", true},        {"h/x", true},
  };
  for (const auto& [text, invalid] : hosts) EXPECT_EQ(host_has_invalid_char(text), invalid) << text;

  // has_control_char flags ASCII and C1 controls, and also treats bytes that are not UTF-8 or a
  // sequence cut short as controls.
  const std::pair<std::string, bool> paths[] = {
      {"", false},
      {"~/src/数据", false},
      {"/a\tb", true},
      {"/a\x7f", true},
      {"/a\xc2\x85", true},   // U+0085, a C1 control
      {"/a\xc2\xa0", false},  // U+00A0 is not a control
      {"/a\x9f", true},       // not UTF-8
      {"/a\xe4\xb8", true},   // a character cut short
  };
  for (const auto& [text, control] : paths) EXPECT_EQ(has_control_char(text), control) << text;
}

// One event of each kind, numbered 1 to 6, is serialized and compared line by line with
// session_events.jsonl.
TEST(SshRecords, SessionMessages) {
  auto session = uuid_of("67e55044-10b1-426f-9247-bb680e5fe0c8");
  HostKeyChallenge challenge{uuid_of("00000000-0000-4000-8000-000000000002"), session,
                             "build.example.net",  22, "ssh-ed25519",
                             "SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU"};
  // The explicit length 8 keeps the leading NUL in the output, which also holds bytes that are not
  // valid UTF-8; an empty output is a case of its own.
  const SshSessionEvent events[] = {
      {session, 1, SshSessionEvent::State{SshSessionState::Connecting}},
      {session, 2, SshSessionEvent::HostChallenge{challenge}},
      {session, 3, SshSessionEvent::Output{std::string("\x00\xff\x1b[0m\xe4\xb8", 8)}},
      {session, 4, SshSessionEvent::Output{}},
      {session, 5, SshSessionEvent::Failure{"disconnected", "SSH 终端连接已断开"}},
      {session, 6, SshSessionEvent::State{SshSessionState::Failed}},
  };
  std::vector<std::string> written;
  for (const auto& e : events) {
    auto text = serialize_session_event(e);
    ASSERT_TRUE(text.ok()) << text.error();
    written.push_back(*text);
  }
  records_test::expect_lines("session_events.jsonl", written);

  std::string challenge_text;
  write_host_key_challenge(challenge_text, challenge);
  // The challenge written alone must appear unchanged as the value of "challenge", closing the
  // event object.
  EXPECT_NE(written[1].find(R"("challenge":)" + challenge_text + "}"), std::string::npos);

  std::string states;
  // Casting every value from 0 to Failed lists the state names in declaration order, each followed
  // by a space.
  for (int s = 0; s <= static_cast<int>(SshSessionState::Failed); ++s) {
    write_session_state(states, static_cast<SshSessionState>(s));
    states += ' ';
  }
  EXPECT_EQ(states,
            R"("connecting" "awaiting_host_confirmation" "authenticating" "connected" "disconnecting" "closed" "failed" )");

  // A text that is not UTF-8 still makes a valid JSON text for the channel.
  auto lossy = serialize_session_event({session, 7, SshSessionEvent::Failure{"protocol", "bad \xc3"}});
  ASSERT_TRUE(lossy.ok());
  EXPECT_TRUE(core::json::parse(*lossy).ok());
}

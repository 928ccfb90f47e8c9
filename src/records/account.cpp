/*
 * Reads and writes the account settings, the local cache and the cloud service's sign-in and sync
 * bodies as JSON. Each deserialize describes its record as a static table binding members to JSON
 * keys, each with a presence rule, and lets read_record fill the output from the parser. Each
 * serialize writes its members as one object in a fixed key order, calling the Config and
 * Preferences writers where a record holds them. Keys marked Defaulted need not appear, while
 * Optional marks a value that may be absent.
 */
#include "records/account.hpp"

#include "records/fields.hpp"

namespace records {

using json::field;
using json::Presence;

// Relies entirely on the member initialisers of Config and Preferences, so changing those
// initialisers changes this result too.
Config default_installed_tools() { return Config{}; }

void deserialize(json::De& de, Preferences& out) {
  // The array size in each table's type must equal the number of entries listed; the tables are
  // static constexpr, so they are built once rather than on each call.
  static constexpr std::array<json::Field<Preferences>, 2> fields{
      field<&Preferences::markdown_focus_mode>("markdown_focus_mode", Presence::Defaulted),
      field<&Preferences::markdown_typewriter_mode>("markdown_typewriter_mode", Presence::Defaulted),
  };
  read_record(de, {"Preferences", true}, fields, out);
}

void deserialize(json::De& de, Config& out) {
  static constexpr std::array<json::Field<Config>, 2> fields{
      field<&Config::installed_tools>("installed_tools", Presence::Defaulted),
      field<&Config::preferences>("preferences", Presence::Defaulted),
  };
  // Both keys are Defaulted, so an empty object reads as the initialised Config; a nested
  // preferences object is read by the Preferences overload above.
  read_record(de, {"Config", true}, fields, out);
}

void deserialize(json::De& de, Cache& out) {
  static constexpr std::array<json::Field<Cache>, 2> fields{
      field<&Cache::config>("config"),
      field<&Cache::pending>("pending"),
  };
  // Unlike Preferences and Config, neither key of Cache carries a presence mark.
  read_record(de, {"Cache"}, fields, out);
}

void deserialize(json::De& de, AuthResp& out) {
  static constexpr std::array<json::Field<AuthResp>, 2> fields{
      field<&AuthResp::token>("token"),
      field<&AuthResp::user_id>("user_id"),
  };
  read_record(de, {"AuthResp"}, fields, out);
}

void deserialize(json::De& de, SendCodeResp& out) {
  static constexpr std::array<json::Field<SendCodeResp>, 2> fields{
      field<&SendCodeResp::sent>("sent"),
      field<&SendCodeResp::retry_after>("retry_after"),
  };
  read_record(de, {"SendCodeResp"}, fields, out);
}

void deserialize(json::De& de, PushResultItem& out) {
  static constexpr std::array<json::Field<PushResultItem>, 3> fields{
      field<&PushResultItem::record_id>("record_id"),
      field<&PushResultItem::updated_at>("updated_at"),
      field<&PushResultItem::status>("status"),
  };
  read_record(de, {"PushResultItem"}, fields, out);
}

void deserialize(json::De& de, PushResp& out) {
  static constexpr std::array<json::Field<PushResp>, 2> fields{
      field<&PushResp::server_time>("server_time"),
      field<&PushResp::results>("results"),
  };
  read_record(de, {"PushResp"}, fields, out);
}

// deleted_at is the only one of the six keys marked Optional.
void deserialize(json::De& de, PullRecord& out) {
  static constexpr std::array<json::Field<PullRecord>, 6> fields{
      field<&PullRecord::tool_id>("tool_id"),
      field<&PullRecord::record_id>("record_id"),
      field<&PullRecord::ciphertext>("ciphertext"),
      field<&PullRecord::nonce>("nonce"),
      field<&PullRecord::updated_at>("updated_at"),
      field<&PullRecord::deleted_at>("deleted_at", Presence::Optional),
  };
  read_record(de, {"PullRecord"}, fields, out);
}

void deserialize(json::De& de, PullResp& out) {
  static constexpr std::array<json::Field<PullResp>, 2> fields{
      field<&PullResp::server_time>("server_time"),
      field<&PullResp::records>("records"),
  };
  read_record(de, {"PullResp"}, fields, out);
}

void serialize(json::Writer& w, const Preferences& v) {
  w.begin_object();
  w.key("markdown_focus_mode").boolean(v.markdown_focus_mode);
  w.key("markdown_typewriter_mode").boolean(v.markdown_typewriter_mode);
  w.end_object();
}

void serialize(json::Writer& w, const Config& v) {
  w.begin_object();
  w.key("installed_tools");
  // Containers and optionals go through the generic json::serialize, while nested records use the
  // overloads in this file.
  json::serialize(w, v.installed_tools);
  w.key("preferences");
  serialize(w, v.preferences);
  w.end_object();
}

void serialize(json::Writer& w, const Cache& v) {
  w.begin_object();
  w.key("config");
  serialize(w, v.config);
  w.key("pending");
  json::serialize(w, v.pending);
  w.end_object();
}

// status is written exactly as held, with no check against the listed states; user_id uses the
// generic writer because it is optional, unlike the plain booleans around it.
void serialize(json::Writer& w, const AccountSnapshot& v) {
  w.begin_object();
  w.key("status").string(v.status);
  w.key("config");
  serialize(w, v.config);
  w.key("pending").boolean(v.pending);
  w.key("user_id");
  json::serialize(w, v.user_id);
  w.key("packaged").boolean(v.packaged);
  w.end_object();
}

// retry_after is written as an unsigned number, matching the uint64_t it is read into.
void serialize(json::Writer& w, const SendCodeResp& v) {
  w.begin_object();
  w.key("sent").boolean(v.sent);
  w.key("retry_after").number(v.retry_after);
  w.end_object();
}

// A pushed record carries client_updated_at, while pulled records and push results are read with
// updated_at instead.
void serialize(json::Writer& w, const PushRecord& v) {
  w.begin_object();
  w.key("tool_id").string(v.tool_id);
  w.key("record_id").string(v.record_id);
  w.key("ciphertext").string(v.ciphertext);
  w.key("nonce").string(v.nonce);
  w.key("client_updated_at").string(v.client_updated_at);
  w.end_object();
}

void serialize(json::Writer& w, const PushReq& v) {
  w.begin_object();
  w.key("records");
  json::serialize(w, v.records);
  w.end_object();
}

// An empty since is left to the generic optional writer.
void serialize(json::Writer& w, const PullReq& v) {
  w.begin_object();
  w.key("since");
  json::serialize(w, v.since);
  w.end_object();
}

}  // namespace records

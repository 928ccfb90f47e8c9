// GNOME's proxy settings in the shape of the snapshot record:
//   ProxyEnable     the user value of `mode`: 1 for 'manual', else 0 (none: `mode` not set)
//   ProxyServer     http and https host and port: "host:port" when both agree, else
//                   "http=host:port;https=host:port" (none: none of the four set)
//   ProxyOverride   `ignore-hosts` joined by ';' (none: not set, so the default list applies)
//   AutoConfigURL   `autoconfig-url` (none: not set)
//   AutoDetect      1 for `mode` 'auto' without a configuration address, else 0 (none: `mode` not set)
//   DefaultConnectionSettings  the exact user values of the seven keys the takeover touches, as a
//                   serialised GVariant a{sv}; written back last, it makes the restore exact
//   SavedLegacySettings        GNOME has no second record: always none
// Writing a value that is none resets the keys, so the schema's default applies again.
#include <gio/gio.h>

#include <array>
#include <charconv>
#include <string_view>

#include "platform/system_proxy.hpp"

namespace platform::system_proxy {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// Ties a record name to one GSettings key. child indexes settings_, whose three slots hold the
// proxy schema and its http and https children.
struct KeyRef {
  const char* record_name;  // the name in the connection record
  int child;                // 0 the proxy settings, 1 http, 2 https
  const char* key;
};

// The keys the takeover can change; read_bytes saves and write_bytes restores these seven, in this
// order.
constexpr std::array<KeyRef, 7> kRecordKeys{{
    {"mode", 0, "mode"},
    {"ignore-hosts", 0, "ignore-hosts"},
    {"autoconfig-url", 0, "autoconfig-url"},
    {"http/host", 1, "host"},
    {"http/port", 1, "port"},
    {"https/host", 2, "host"},
    {"https/port", 2, "port"},
}};

// Owns one GVariant reference and drops it on destruction; copying is deleted so the reference is
// dropped exactly once.
struct VariantPtr {
  GVariant* v = nullptr;
  VariantPtr() = default;
  explicit VariantPtr(GVariant* p) : v(p) {}
  VariantPtr(const VariantPtr&) = delete;
  VariantPtr& operator=(const VariantPtr&) = delete;
  ~VariantPtr() {
    if (v) g_variant_unref(v);
  }
  explicit operator bool() const { return v != nullptr; }
};

class GnomeSettings final : public ProxySettings {
 public:
  ~GnomeSettings() override {
    for (GSettings* s : settings_) {
      if (s) g_object_unref(s);
    }
  }

  // The three objects are made once per instance, and later calls for either key return at once
  // because both keys use the same schemas.
  core::Status open(Key key) override {
    if (settings_[0]) return {};
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // Each schema is looked up first because g_settings_new aborts the process on a schema that is
    // not installed; the lookup turns that case into an error.
    for (const char* id : {kSchema, "org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
      GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
      if (!schema) return core::err(std::string("the settings schema ") + id + " is not installed");
      g_settings_schema_unref(schema);
    }
    (void)key;
    settings_[0] = g_settings_new(kSchema);
    settings_[1] = g_settings_get_child(settings_[0], "http");
    settings_[2] = g_settings_get_child(settings_[0], "https");
    return {};
  }

  core::Result<std::optional<uint32_t>> read_number(Value value) override {
    // Both numbers come from the user value of mode, so an unset mode reads as none for either
    // one. For example, mode 'auto' with an empty autoconfig-url reads as ProxyEnable 0 and
    // AutoDetect 1.
    auto mode = user_string(0, "mode");
    if (!mode) return std::optional<uint32_t>{};
    if (value == Value::ProxyEnable) return std::optional<uint32_t>(*mode == "manual" ? 1 : 0);
    if (value == Value::AutoDetect) {
      return std::optional<uint32_t>(*mode == "auto" && effective_string(0, "autoconfig-url").empty() ? 1 : 0);
    }
    return core::err("not a number setting");
  }

  core::Result<std::optional<std::string>> read_string(Value value) override {
    switch (value) {
      case Value::ProxyServer: {
        // The result is none only when all four http and https keys are unset; otherwise the
        // effective values, defaults included, make up the text.
        if (!has_user(1, "host") && !has_user(1, "port") && !has_user(2, "host") && !has_user(2, "port")) {
          return std::optional<std::string>{};
        }
        std::string http = host_port(1), https = host_port(2);
        // For example, http "a:3128" and https "a:3128" give "a:3128", while an https port of 8443
        // gives "http=a:3128;https=a:8443".
        return std::optional<std::string>(http == https ? http : "http=" + http + ";https=" + https);
      }
      case Value::ProxyOverride: {
        VariantPtr v(g_settings_get_user_value(settings_[0], "ignore-hosts"));
        if (!v) return std::optional<std::string>{};
        std::string joined;
        gsize n = 0;
        // g_variant_get_strv returns a new array whose strings still belong to v, so only the
        // array itself is freed.
        const gchar** items = g_variant_get_strv(v.v, &n);
        for (gsize i = 0; i < n; ++i) {
          if (i) joined += ';';
          joined += items[i];
        }
        g_free(items);
        return std::optional<std::string>(joined);
      }
      case Value::AutoConfigURL: return user_string(0, "autoconfig-url");
      default: return core::err("not a text setting");
    }
  }

  core::Result<std::optional<std::string>> read_bytes(Value value) override {
    if (value == Value::SavedLegacySettings) return std::optional<std::string>{};
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const KeyRef& k : kRecordKeys) {
      // Only keys with a user value enter the record; a key left out is reset when write_bytes
      // restores the record.
      if (GVariant* v = g_settings_get_user_value(settings_[k.child], k.key)) {
        g_variant_builder_add(&b, "{sv}", k.record_name, v);
        g_variant_unref(v);
      }
    }
    // ref_sink takes over the floating result of builder_end, and the normal form gives the byte
    // layout that write_bytes requires when reading it back.
    VariantPtr record(g_variant_ref_sink(g_variant_builder_end(&b)));
    VariantPtr normal(g_variant_get_normal_form(record.v));
    auto data = static_cast<const char*>(g_variant_get_data(normal.v));
    // A null data pointer is taken as an empty string.
    return std::optional<std::string>(std::string(data ? data : "", g_variant_get_size(normal.v)));
  }

  core::Status write_number(Value value, uint32_t number) override {
    if (value == Value::AutoDetect) {
      // AutoDetect is held until ProxyEnable is written, because GNOME keeps both in the single
      // mode key; this is why the callers write AutoDetect first.
      pending_auto_detect_ = number;
      return {};
    }
    if (value != Value::ProxyEnable) return core::err("not a number setting");
    const char* mode = "none";
    // For example, ProxyEnable 0 with a pending AutoDetect of 1, or with a nonempty effective
    // autoconfig-url, gives 'auto'; ProxyEnable 0 with neither gives 'none'.
    if (number == 1) {
      mode = "manual";
    } else if (pending_auto_detect_ == 1u || !effective_string(0, "autoconfig-url").empty()) {
      mode = "auto";
    }
    return set(0, "mode", g_variant_new_string(mode));
  }

  core::Status write_string(Value value, const std::string& text) override {
    switch (value) {
      case Value::ProxyServer: return write_server(text);
      case Value::ProxyOverride: {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        size_t start = 0;
        // Empty pieces are skipped, so "a;;b;" gives ["a", "b"] and an empty text gives an empty
        // list rather than an unset key, matching what read_string joins.
        while (start <= text.size()) {
          size_t end = text.find(';', start);
          if (end == std::string::npos) end = text.size();
          if (end > start) g_variant_builder_add(&b, "s", text.substr(start, end - start).c_str());
          start = end + 1;
        }
        return set(0, "ignore-hosts", g_variant_builder_end(&b));
      }
      case Value::AutoConfigURL: return set(0, "autoconfig-url", g_variant_new_string(text.c_str()));
      default: return core::err("not a text setting");
    }
  }

  core::Status write_bytes(Value value, const std::string& bytes) override {
    if (value == Value::SavedLegacySettings) return {};
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    // Passing FALSE makes GLib treat the bytes as possibly malformed, and a record that is not in
    // normal form is refused before any key is touched.
    VariantPtr record(g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("a{sv}"), data, FALSE)));
    g_bytes_unref(data);
    if (!g_variant_is_normal_form(record.v)) return core::err("the connection record is damaged");
    // Every value is checked before the first one is written.
    std::array<GVariant*, kRecordKeys.size()> values{};
    bool valid = true;
    for (size_t i = 0; i < kRecordKeys.size(); ++i) {
      const KeyRef& k = kRecordKeys[i];
      // Each lookup gives a new reference, or null for a missing name; a missing name later resets
      // its key.
      values[i] = g_variant_lookup_value(record.v, k.record_name, nullptr);
      if (values[i] && !in_range(k.child, k.key, values[i])) valid = false;
    }
    core::Status result;
    if (!valid) result = core::err("the connection record is damaged");
    // Writing stops at the first failure, and the keys written before it stay changed.
    for (size_t i = 0; i < kRecordKeys.size() && result; ++i) {
      const KeyRef& k = kRecordKeys[i];
      result = values[i] ? set(k.child, k.key, g_variant_ref(values[i])) : reset(k.child, k.key);
    }
    for (GVariant* v : values) {
      if (v) g_variant_unref(v);
    }
    return result;
  }

  core::Status remove(Value value) override {
    switch (value) {
      // Resetting mode also settles what AutoDetect means, since both live in that key.
      case Value::ProxyEnable: return reset(0, "mode");
      // Only the pending value is cleared, so mode is then decided by ProxyEnable and the
      // configuration address alone.
      case Value::AutoDetect: pending_auto_detect_.reset(); return {};
      case Value::ProxyServer: {
        for (int child : {1, 2}) {
          for (const char* key : {"host", "port"}) {
            // The first key that cannot be reset stops the loop, and the keys before it stay
            // reset.
            if (auto r = reset(child, key); !r) return r;
          }
        }
        return {};
      }
      case Value::ProxyOverride: return reset(0, "ignore-hosts");
      case Value::AutoConfigURL: return reset(0, "autoconfig-url");
      // The record always exists here; without one in the snapshot there is nothing to undo.
      case Value::DefaultConnectionSettings:
      case Value::SavedLegacySettings: return {};
    }
    return {};
  }

  // GNOME's settings take effect as they are written.
  core::Status apply_connection_options(const records::ProxySnapshot&) override { return {}; }

  core::Status refresh() override {
    // g_settings_sync blocks until queued writes have reached the backend, so other programs can
    // see them.
    g_settings_sync();
    return {};
  }

 private:
  bool has_user(int child, const char* key) {
    VariantPtr v(g_settings_get_user_value(settings_[child], key));
    return bool(v);
  }

  std::optional<std::string> user_string(int child, const char* key) {
    VariantPtr v(g_settings_get_user_value(settings_[child], key));
    // A user value of any other type reads as none.
    if (!v || !g_variant_is_of_type(v.v, G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(v.v, nullptr));
  }

  // Unlike user_string, this returns the schema default when no user value is set.
  std::string effective_string(int child, const char* key) {
    gchar* s = g_settings_get_string(settings_[child], key);
    std::string out(s ? s : "");
    g_free(s);
    return out;
  }

  std::string host_port(int child) {
    // For example, host "a" with port 3128 gives "a:3128"; unset keys contribute their defaults.
    return effective_string(child, "host") + ":" + std::to_string(g_settings_get_int(settings_[child], "port"));
  }

  // Checks both the type and the schema's range, so write_bytes can refuse a bad record as a whole
  // before anything is written.
  bool in_range(int child, const char* key, GVariant* value) {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings_[child], "settings-schema", &schema, nullptr);
    GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
    bool ok = g_variant_is_of_type(value, g_settings_schema_key_get_value_type(k)) &&
              g_settings_schema_key_range_check(k, value);
    g_settings_schema_key_unref(k);
    g_settings_schema_unref(schema);
    return ok;
  }

  core::Status not_writable(int child, const char* key) {
    const char* ids[] = {kSchema, "org.gnome.system.proxy.http", "org.gnome.system.proxy.https"};
    return core::err(std::string("the setting ") + ids[child] + " " + key + " is not writable");
  }

  // Takes the floating reference of `value`.
  core::Status set(int child, const char* key, GVariant* value) {
    // g_settings_set_value returns false when the key cannot be written.
    if (!g_settings_set_value(settings_[child], key, value)) return not_writable(child, key);
    return {};
  }

  core::Status reset(int child, const char* key) {
    // g_settings_reset reports nothing, so writability is checked first.
    if (!g_settings_is_writable(settings_[child], key)) return not_writable(child, key);
    g_settings_reset(settings_[child], key);
    return {};
  }

  core::Status write_server(const std::string& text) {
    std::string http = text, https = text;
    // Only the "http=...;https=..." form that read_string produces is split; any other text is
    // used for both children alike.
    if (text.rfind("http=", 0) == 0) {
      size_t sep = text.find(";https=");
      if (sep == std::string::npos) return core::err("not a proxy server: " + text);
      http = text.substr(5, sep - 5);
      https = text.substr(sep + 7);
    }
    for (auto [child, hp] : {std::pair{1, &http}, std::pair{2, &https}}) {
      // The last colon separates the port, so a host containing colons keeps them. "a:3128" gives
      // host "a" and port 3128, while "a" or "a:x" is refused.
      size_t colon = hp->rfind(':');
      int port = -1;
      if (colon != std::string::npos) {
        std::string_view digits(*hp);
        digits.remove_prefix(colon + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) port = -1;
      }
      if (port < 0) return core::err("not a host and port: " + *hp);
      // The http keys are written before the https part is checked, so a bad https part leaves the
      // http keys already changed.
      if (auto r = set(child, "host", g_variant_new_string(hp->substr(0, colon).c_str())); !r) return r;
      if (auto r = set(child, "port", g_variant_new_int32(port)); !r) return r;
    }
    return {};
  }

  std::array<GSettings*, 3> settings_{};
  // Set by write_number, cleared by remove and read when ProxyEnable is written. It lasts only as
  // long as this instance, which locked creates anew for each operation when no settings are
  // given.
  std::optional<uint32_t> pending_auto_detect_;
};

}  // namespace

std::shared_ptr<ProxySettings> gnome_settings() { return std::make_shared<GnomeSettings>(); }

}  // namespace platform::system_proxy

/*
 * Writes multipart/form-data bodies by hand: each part becomes a boundary line, a
 * Content-Disposition header with a quoted name and an optional quoted file name, a blank line and
 * the raw data, and a closing boundary ends the body. The caller must put the same boundary into
 * the request's content type.
 */
#include "api/multipart.hpp"

#include "core/random.hpp"

namespace api {

namespace {

void append_quoted(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string multipart_boundary() { return "----PeldaTrovaFormBoundary" + core::random_hex(16); }

std::string encode_multipart(const std::vector<FormPart>& parts, const std::string& boundary) {
  size_t size = 0;
  // The 128 bytes per part cover the fixed header text; this only sizes the reserve, so longer
  // names still fit.
  for (const auto& p : parts) size += p.data.size() + p.name.size() + 128 + boundary.size();
  std::string out;
  out.reserve(size + boundary.size() + 8);
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=";
    append_quoted(out, p.name);
    if (p.file_name) {
      out += "; filename=";
      append_quoted(out, *p.file_name);
    }
    out += "\r\n\r\n";
    out += p.data;
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace api

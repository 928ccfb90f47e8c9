#pragma once
// multipart/form-data bodies, written by us so that the bytes on the wire are known exactly.
#include <optional>
#include <string>
#include <vector>

namespace api {

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;  // a file part; no content type of its own
  std::string data;
};

// A fresh boundary: a fixed prefix and 32 random hex digits.
std::string multipart_boundary();
// Names and file names are quoted; '"', CR and LF in them become %22, %0D and %0A.
std::string encode_multipart(const std::vector<FormPart>& parts, const std::string& boundary);

}  // namespace api

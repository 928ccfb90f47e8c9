#pragma once
// What the Markdown commands need of the running application: its folder, the file-system scope
// of this run and the desktop's opener. The commands layer hands the application's own; tests
// hand a small one.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace markdown {

class Host {
 public:
  virtual ~Host() = default;
  // The application folder (not created here).
  virtual core::Result<std::filesystem::path> app_folder() = 0;
  virtual bool in_scope(const std::filesystem::path& path) = 0;
  virtual core::Status allow_file(const std::filesystem::path& path) = 0;
  // Web and mail addresses, with the desktop's handler for their scheme.
  virtual core::Status open_uri(std::string_view uri) = 0;
  // Shows the file selected in the file manager.
  virtual core::Status reveal(const std::filesystem::path& path) = 0;
};

}  // namespace markdown

/*
 * Stores image bytes under names that never collide, and maps image links into a document's asset
 * folder. save_markdown_image checks the request against the host's scope and picks the folder:
 * "<stem>.assets" beside the document, or "assets" in the drafts folder. It creates that folder
 * and hands the bytes to store_image. store_image tries image_file_name with n = 0, 1, … until
 * write_exclusive creates a new file. markdown_prepare_images checks the open-files list, then
 * copy_referenced_images copies each link into the drafts images or the source's asset folder into
 * the target's asset folder, answering old/new link pairs.
 */
#include "markdown/images.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "markdown/helpers.hpp"
#include "markdown/open_files.hpp"

namespace markdown {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidRequest = "图片资源请求无效";

// markdown_drafts_dir creates only the parent; save_markdown_image creates "assets" itself before
// writing, while copy_referenced_images only reads from it.
core::Result<fs::path> drafts_image_folder(Host& host) {
  auto dir = markdown_drafts_dir(host);
  if (!dir) return core::err(dir.error());
  return *dir / "assets";
}

// A new file with the umask's mode, never replacing or following what is at `path`. EEXIST is
// answered as such, so the caller can pick another name.
core::Result<void, int> write_exclusive(const fs::path& path, std::string_view bytes) {
  // O_CREAT with O_EXCL fails with EEXIST when anything at all is at the path, and O_NOFOLLOW
  // refuses a link as the last component; 0666 is narrowed by the umask.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return core::Err{errno};
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried without advancing `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write with bytes left would loop forever, so it becomes EIO. errno is saved
      // before the close and unlink can change it, and the partial file is removed so no truncated
      // image stays behind.
      int e = n < 0 ? errno : EIO;
      fd.reset();
      ::unlink(path.c_str());
      return core::Err{e};
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// The one file name after "<prefix>/", if the rest is exactly one path component.
std::optional<std::string> single_component_after(const std::string& href, const std::string& prefix) {
  // Example: prefix "/d/assets" with href "/d/assets/x.png" gives "x.png", while
  // "/d/assets/sub/x.png" and "/d/assets/.." give none, so the name can never step out of the
  // folder.
  if (!href.starts_with(prefix + "/")) return std::nullopt;
  std::string rest = href.substr(prefix.size() + 1);
  if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string::npos) return std::nullopt;
  return rest;
}

}  // namespace

// Example: "ab.png", millis 1234, n 0 gives "ab-1234.png"; with n 2 it gives "ab-1234-2.png". The
// extension keeps its case.
std::string image_file_name(const std::string& file_name, int64_t millis, unsigned n) {
  fs::path name = fs::path(file_name).filename();
  std::string stem = name.stem().string(), ext = name.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // A name that is only a dot name (".png") has neither stem nor extension.
  if (ext.empty() && stem.starts_with('.') && stem.find('.', 1) == std::string::npos) stem.clear();
  if (!core::text::is_valid_utf8(stem)) stem.clear();
  // No extension, or one with invalid UTF-8 or a NUL, falls back to "png", so "photo" becomes
  // "photo-1234.png".
  if (ext.empty() || !core::text::is_valid_utf8(ext) || ext.find('\0') != std::string::npos) ext = "png";
  std::string slug = slug_file_stem(stem);
  // An empty stem, as for ".png" or invalid UTF-8, gives "image-1234.png".
  if (slug.empty()) slug = "image";
  std::string out = slug + "-" + std::to_string(millis);
  if (n > 0) out += "-" + std::to_string(n);
  return out + "." + ext;
}

core::Result<std::string> store_image(const fs::path& folder, const std::string& file_name, std::string_view bytes,
                                      int64_t millis) {
  // Only EEXIST moves on to the next n; any other error ends the search at once. After 10000
  // collisions, EEXIST's text is answered.
  for (unsigned n = 0; n < 10000; ++n) {
    std::string name = image_file_name(file_name, millis, n);
    auto w = write_exclusive(folder / name, bytes);
    if (w) return name;
    if (w.error() != EEXIST) return core::err(io_error(w.error()));
  }
  return core::err(io_error(EEXIST));
}

core::Result<std::string> save_markdown_image(Host& host, const std::optional<std::string>& document_path,
                                              const std::string& file_name, const std::optional<std::string>& bytes,
                                              const std::optional<std::string>& source_path) {
  // Without a document path the image goes to the drafts folder. The source path is checked only
  // when no bytes were given, because given bytes take precedence below.
  if (document_path && (!is_markdown_path(*document_path) || !host.in_scope(*document_path))) {
    return core::err(kInvalidRequest);
  }
  if (!bytes && source_path && !host.in_scope(*source_path)) return core::err(kInvalidRequest);

  fs::path folder;
  std::string folder_name;
  if (!document_path) {
    auto images = drafts_image_folder(host);
    if (!images) return core::err(images.error());
    folder = *images;
  } else {
    fs::path doc(*document_path);
    // With no distinct parent folder there is nowhere to put the asset folder beside the document.
    if (doc.parent_path().empty() || doc.parent_path() == doc) return core::err("无法确定文档目录");
    std::string stem = doc.stem().string();
    // Unlike copy_referenced_images, which refuses a non-UTF-8 stem, this falls back to
    // "document.assets".
    if (stem.empty() || !core::text::is_valid_utf8(stem)) stem = "document";
    folder_name = stem + ".assets";
    folder = doc.parent_path() / folder_name;
  }
  if (auto s = create_folders(folder); !s) return core::err(s.error());

  std::string content;
  if (bytes) {
    content = *bytes;
  } else if (source_path) {
    auto read = core::read_regular_file(*source_path, kMaxImageFileBytes);
    if (!read) return core::err(read.error());
    content = std::move(*read);
  } else {
    return core::err("图片内容为空");
  }
  auto name = store_image(folder, file_name, content, core::DateTime::now().unix_millis());
  if (!name) return core::err(name.error());
  // A document gets a link relative to itself ("<stem>.assets/<name>"); a draft gets the whole
  // folder path with forward slashes.
  return document_path ? join_with_slash(folder_name, *name) : to_forward_slashes(folder, *name);
}

core::Result<std::vector<records::PathPair>> copy_referenced_images(const fs::path& drafts_images,
                                                                    const std::optional<fs::path>& source,
                                                                    const fs::path& target,
                                                                    const std::vector<std::string>& hrefs) {
  std::string target_stem = target.stem().string();
  if (!core::text::is_valid_utf8(target_stem)) return core::err("文档文件名无效");
  std::string target_name = target_stem + ".assets";
  fs::path target_assets = target.parent_path() / target_name;
  // The prefix is the folder as forward-slash text without a trailing slash, matching hrefs once
  // their backslashes become slashes.
  std::string drafts_prefix = to_forward_slashes(drafts_images, "");
  if (drafts_prefix.ends_with('/')) drafts_prefix.pop_back();
  std::optional<fs::path> source_assets;
  if (source) source_assets = asset_folder_of(*source);

  std::vector<records::PathPair> pairs;
  for (const auto& href : hrefs) {
    std::string normalised = href;
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    fs::path image;
    // Drafts images are matched by their full path, and the source's images by the relative
    // "<stem>.assets/<name>" form that save_markdown_image answers for documents.
    std::optional<std::string> name = single_component_after(normalised, drafts_prefix);
    if (name) {
      image = drafts_images / *name;
    } else if (source_assets && (name = single_component_after(normalised, source_assets->filename().string()))) {
      image = *source_assets / *name;
    } else {
      continue;  // not one of the tool's stored images
    }
    // A matched link whose file is gone fails the whole call; it is not skipped.
    if (!is_existing_file(image)) return core::err("图片不存在：" + href);
    fs::path destination = target_assets / *name;
    // When source and target share one asset folder, the destination is the image itself, so
    // nothing is copied but the pair is still answered.
    if (destination.lexically_normal() != image.lexically_normal()) {
      if (auto s = create_folders(target_assets); !s) return core::err(s.error());
      auto bytes = core::read_regular_file(image, kMaxImageFileBytes);
      if (!bytes) return core::err(bytes.error());
      auto w = write_exclusive(destination, *bytes);
      if (!w && w.error() != EEXIST) return core::err(io_error(w.error()));
      // A file already at the destination is accepted only with identical bytes, so saving twice
      // to one target succeeds and a different image is never replaced.
      if (!w) {
        auto existing = core::read_regular_file(destination, kMaxImageFileBytes);
        if (!existing) return core::err(existing.error());
        if (*existing != *bytes) return core::err("目标图片已存在且内容不同：" + destination.string());
      }
    }
    // Each pair maps the link as written to the target-relative link; links that matched neither
    // folder get no pair.
    pairs.push_back({href, join_with_slash(target_name, *name)});
  }
  return pairs;
}

core::Result<std::vector<records::PathPair>> markdown_prepare_images(Host& host,
                                                                     const std::optional<std::string>& source_path,
                                                                     const std::string& target_path,
                                                                     const std::vector<std::string>& hrefs) {
  if (!is_markdown_path(target_path) || !host.in_scope(target_path) || hrefs.size() > kMaxImageHrefs) {
    return core::err(kInvalidRequest);
  }
  // A source document must be in the open-files list before its asset folder is read from.
  if (source_path) {
    auto file = open_files_path(host);
    if (!file) return core::err(file.error());
    auto list = load_open_files(*file);
    if (!list) return core::err(list.error());
    if (!contains(*list, *source_path)) return core::err("请先打开源文件");
  }
  auto images = drafts_image_folder(host);
  if (!images) return core::err(images.error());
  std::optional<fs::path> source;
  if (source_path) source = fs::path(*source_path);
  return copy_referenced_images(*images, source, target_path, hrefs);
}

}  // namespace markdown

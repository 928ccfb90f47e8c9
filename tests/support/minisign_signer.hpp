#pragma once
// A throwaway minisign key pair (Debian's `minisign`, unencrypted secret key) in its own folder,
// for the updater's tests: signs files in the prehashed or the legacy form.
#include <filesystem>
#include <string>

#include "core/encoding.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

class MinisignSigner {
 public:
  MinisignSigner() {
    run_command("minisign -G -W -p " + shell_quote(pub_path()) + " -s " + shell_quote(sec_path()));
  }
  std::string pub_path() const { return (dir_.path() / "update.pub").string(); }
  std::string sec_path() const { return (dir_.path() / "update.key").string(); }
  // The public key file's text, and its base64 form as the build setting holds it.
  std::string public_key_file() const { return read_file(pub_path()); }
  std::string public_key_setting() const { return core::base64_encode(public_key_file()); }

  // The text of a signature file for `file` with the trusted comment `comment`.
  std::string sign(const std::string& file, const std::string& comment, bool legacy = false) const {
    const std::string sig = (dir_.path() / "last.minisig").string();
    run_command("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_quote(sec_path()) + " -x " +
                shell_quote(sig) + " -t " + shell_quote(comment) + " -m " + shell_quote(file));
    return read_file(sig);
  }
  std::string sign_bytes(const std::string& bytes, const std::string& comment, bool legacy = false) const {
    const std::string file = (dir_.path() / "data.bin").string();
    write_file(file, bytes);
    return sign(file, comment, legacy);
  }


 private:
  TempDir dir_;
};

}  // namespace testing_support

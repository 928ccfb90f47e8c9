/*
 * Supplies the provider for runs without a user: every open, save or message request calls its
 * callback at once, before returning, with the cancelled answer (no paths, or false).
 */
#include "shell/dialogs.hpp"

namespace shell {

namespace {

class UnattendedDialogs final : public DialogProvider {
 public:
  void open(const std::string&, const OpenDialog&, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    done(std::nullopt);
  }
  void save(const std::string&, const SaveDialog&, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void message(const std::string&, const MessageDialog&, std::function<void(bool)> done) override { done(false); }
};

}  // namespace

std::unique_ptr<DialogProvider> make_unattended_dialogs() { return std::make_unique<UnattendedDialogs>(); }

}  // namespace shell

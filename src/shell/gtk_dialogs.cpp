/*
 * Answers dialog requests with GTK file choosers and message dialogs. Each request looks up its
 * parent window through the label callback, builds and configures the dialog, stores `done` in a
 * heap `Pending`, connects the "response" signal and shows the dialog without waiting. The signal
 * handler turns the response into an answer, frees the `Pending` and the dialog, and only then
 * calls `done` inside `core::run_guarded`. File filters are built from case-insensitive glob
 * patterns, and the default path decides the starting folder, the proposed name or the preselected
 * file.
 */
#include "shell/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>

#include "core/panic.hpp"

namespace shell {

namespace {

namespace fs = std::filesystem;

// A pattern that matches the extension in any letter case ("*.[mM][dD]").
std::string any_case_pattern(const std::string& ext) {
  // "*" is passed through unchanged, so it also matches names without a dot.
  if (ext == "*") return "*";
  std::string out = "*.";
  // Letters become bracket pairs, and digits and other characters are copied as they are. For
  // example, "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]". The loop uses unsigned char so that
  // `isalpha` and `tolower` never see a negative value.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Each DialogFilter becomes one named GTK filter that holds all of its extensions' patterns, so a
// file matching any of them is listed under that filter.
void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Filesystem errors go into `ec` and count as "not a directory" or "does not exist" instead of
// throwing. For example, saving to "/home/u/notes.md" opens "/home/u" and proposes "notes.md".
// Opening the same path preselects it only if it exists.
void apply_default_path(GtkFileChooser* chooser, const std::string& default_path, bool save) {
  if (default_path.empty()) return;
  std::error_code ec;
  fs::path p(default_path);
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  }
  // The filename is empty for a path ending in a separator, such as "/tmp/new/". In that case
  // nothing is proposed, and the code falls through to preselecting the path if it exists.
  if (save && !p.filename().empty()) {
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else if (fs::exists(p, ec)) {
    gtk_file_chooser_select_filename(chooser, p.c_str());
  }
}

// Holds the callback on the heap from show until response, because the signal's user data can only
// carry a raw pointer. The handler deletes it.
template <class Done>
struct Pending {
  Done done;
};

// The answer runs inside a GTK signal, which a C++ failure must not cross: a task boundary.
template <class Done, class Value>
void answer(Done& done, Value&& value) {
  core::run_guarded([&] { done(std::forward<Value>(value)); });
}

class GtkDialogs final : public DialogProvider {
 public:
  explicit GtkDialogs(std::function<GtkWindow*(const std::string&)> window_of) : window_of_(std::move(window_of)) {}

  void open(const std::string& label, const OpenDialog& r,
            std::function<void(std::optional<std::vector<std::string>>)> done) override {
    GtkFileChooserAction action = r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // An empty title passes null, which leaves the title to GTK.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(r.title.empty() ? nullptr : r.title.c_str(),
                                                               window_of_(label), action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, r.multiple);
    // Restricted to local files because answers are filesystem paths.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, r.filters);
    apply_default_path(chooser, r.default_path, false);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    using D = std::function<void(std::optional<std::vector<std::string>>)>;
    auto* pending = new Pending<D>{std::move(done)};
    // The unary + turns the captureless lambda into the plain function pointer that G_CALLBACK
    // needs. `D` is usable inside it because it is a type alias, not a capture.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<Pending<D>*>(data);
                       std::optional<std::vector<std::string>> picked;
                       // Any other response, such as cancel or closing the window, leaves `picked`
                       // empty and is reported as cancelled.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         picked.emplace();
                         // The list and each string are newly allocated. Each string is copied and
                         // then freed, and the list is freed last.
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f; f = f->next) {
                           picked->emplace_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                       }
                       // `done` is moved out so that the `Pending` and the dialog are released
                       // before the callback runs, and neither is touched afterwards.
                       D done = std::move(p->done);
                       delete p;
                       // Drops the reference returned by `gtk_file_chooser_native_new`.
                       g_object_unref(d);
                       answer(done, std::move(picked));
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  void save(const std::string& label, const SaveDialog& r, std::function<void(std::optional<std::string>)> done) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(r.title.empty() ? nullptr : r.title.c_str(),
                                                               window_of_(label), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                               nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK asks before accepting an existing file, so an accept already includes the user's consent
    // to overwrite.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, r.filters);
    apply_default_path(chooser, r.default_path, true);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    using D = std::function<void(std::optional<std::string>)>;
    auto* pending = new Pending<D>{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<Pending<D>*>(data);
                       std::optional<std::string> picked;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // A null filename leaves `picked` empty, so it is reported as cancelled.
                         if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           picked = name;
                           g_free(name);
                         }
                       }
                       D done = std::move(p->done);
                       delete p;
                       g_object_unref(d);
                       answer(done, std::move(picked));
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  void message(const std::string& label, const MessageDialog& r, std::function<void(bool)> done) override {
    GtkMessageType type = r.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                          : r.kind == MessageDialog::Kind::Error ? GTK_MESSAGE_ERROR
                                                                 : GTK_MESSAGE_INFO;
    // Custom maps to no preset buttons, so only the buttons added below appear.
    GtkButtonsType preset = r.buttons == MessageDialog::Buttons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                            : r.buttons == MessageDialog::Buttons::YesNo  ? GTK_BUTTONS_YES_NO
                            : r.buttons == MessageDialog::Buttons::Ok     ? GTK_BUTTONS_OK
                                                                          : GTK_BUTTONS_NONE;
    GtkWindow* parent = window_of_(label);
    // The modal flag is set only when there is a parent window to be modal to.
    GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type, preset,
                                               "%s", r.message.c_str());
    if (!r.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
    if (r.buttons == MessageDialog::Buttons::Custom) {
      // An empty cancel label gives a single button, the ok button.
      if (!r.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), r.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), r.ok_label.c_str(), GTK_RESPONSE_OK);
    }
    using D = std::function<void(bool)>;
    auto* pending = new Pending<D>{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<Pending<D>*>(data);
                       D done = std::move(p->done);
                       delete p;
                       // The message dialog is a plain widget, so it is destroyed rather than
                       // unreferenced.
                       gtk_widget_destroy(GTK_WIDGET(d));
                       // Ok, Yes and the custom ok button all give true. No, Cancel and closing
                       // the dialog give false.
                       answer(done, response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     }),
                     pending);
    // Returns at once, and the answer arrives later through the response handler.
    gtk_widget_show(dialog);
  }

 private:
  std::function<GtkWindow*(const std::string&)> window_of_;
};

}  // namespace

std::unique_ptr<DialogProvider> make_gtk_dialogs(std::function<GtkWindow*(const std::string& label)> window_of) {
  return std::make_unique<GtkDialogs>(std::move(window_of));
}

}  // namespace shell

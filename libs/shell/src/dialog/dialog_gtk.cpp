#include <gtk/gtk.h>

#include "app/guard.hpp"
#include "shell/app/main_thread.hpp"
#include "shell/dialog/dialog.hpp"
#include "window/gtk_window_of.hpp"

namespace shell::dialog {
namespace fs = std::filesystem;
namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions)
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::vector<fs::path> chosen_paths(GtkFileChooser* chooser) {
  std::vector<fs::path> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n != nullptr; n = n->next) {
    out.emplace_back(static_cast<char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return out;
}

struct Pending {
  GtkFileChooserNative* native = nullptr;
  std::function<void(std::vector<fs::path>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::vector<fs::path> paths;
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  gtk_native_dialog_destroy(dialog);
  g_object_unref(pending->native);
  app::detail::run_guarded([&] { pending->done(std::move(paths)); });
}

class GtkFileDialogs final : public FileDialogs {
 public:
  explicit GtkFileDialogs(std::shared_ptr<window::Window> parent) : parent_(std::move(parent)) {}

  void pick_open(OpenOptions options, std::function<void(std::vector<fs::path>)> done) override {
    app::post_to_main([this, options = std::move(options), done = std::move(done)]() mutable {
      const auto action =
          options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      const std::string title = options.title.value_or(options.directory ? "Choose a folder" : "Open");
      GtkFileChooserNative* native =
          gtk_file_chooser_native_new(title.c_str(), parent(), action, nullptr, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(native);
      gtk_file_chooser_set_select_multiple(chooser, options.multiple);
      if (options.default_path) gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
      add_filters(chooser, options.filters);
      start(native, std::move(done));
    });
  }

  void pick_save(SaveOptions options, std::function<void(std::optional<fs::path>)> done) override {
    app::post_to_main([this, options = std::move(options), done = std::move(done)]() mutable {
      const std::string title = options.title.value_or("Save");
      GtkFileChooserNative* native = gtk_file_chooser_native_new(
          title.c_str(), parent(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(native);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (options.default_path) {
        const fs::path& p = *options.default_path;
        std::error_code ec;
        if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) {
          gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        }
        if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      }
      add_filters(chooser, options.filters);
      start(native, [done = std::move(done)](std::vector<fs::path> paths) {
        done(paths.empty() ? std::nullopt : std::optional<fs::path>(std::move(paths.front())));
      });
    });
  }

 private:
  GtkWindow* parent() { return parent_ ? window::detail::gtk_window_of(*parent_) : nullptr; }

  static void start(GtkFileChooserNative* native, std::function<void(std::vector<fs::path>)> done) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto* pending = new Pending{native, std::move(done)};
    g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  std::shared_ptr<window::Window> parent_;
};
}  // namespace

velto_base::Result<std::unique_ptr<FileDialogs>> open_file_dialogs(std::shared_ptr<window::Window> parent) {
  return std::unique_ptr<FileDialogs>(new GtkFileDialogs(std::move(parent)));
}

}  // namespace shell::dialog

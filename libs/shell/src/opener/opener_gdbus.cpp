#include <gio/gio.h>

#include "shell/opener/opener.hpp"
#include "velto_log/log.hpp"

namespace shell::opener {
namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "shell::opener";

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::string file_uri(const fs::path& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

class GioOpener final : public Opener {
 public:
  Status open_url(std::string_view url) override {
    const std::string text(url);
    if (!url_allowed(text)) return velto_base::fail(fmt::format("Not allowed to open url {}", text));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
      return velto_base::fail(fmt::format("open {}: {}", text, take_error(error)));
    }
    return {};
  }

  Status reveal(const fs::path& path) override {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status))
      return velto_base::fail(fmt::format("cannot reveal {}: it does not exist", path.string()));
    const fs::path absolute = fs::absolute(path, ec);
    const bool folder = fs::is_directory(status);
    auto shown = show_in_file_manager(absolute, folder);
    if (shown) return {};
    VLOG_DEBUG(kTarget, "reveal: no file manager service ({}); opening the folder", shown.error().message());
    // The folder itself, never the item: a file's own handler could run it.
    const fs::path target = folder ? absolute : absolute.parent_path();
    GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE);
    if (app == nullptr)
      return velto_base::fail(fmt::format("cannot reveal {}: no file manager is installed", path.string()));
    const std::string uri = file_uri(target);
    GList* uris = g_list_append(nullptr, const_cast<char*>(uri.c_str()));
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch_uris(app, uris, nullptr, &error);
    g_list_free(uris);
    g_object_unref(app);
    if (!ok) return velto_base::fail(fmt::format("cannot reveal {}: {}", path.string(), take_error(error)));
    return {};
  }

 private:
  static Status show_in_file_manager(const fs::path& path, bool folder) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return velto_base::fail(take_error(error));
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", file_uri(path).c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        folder ? "ShowFolders" : "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) return velto_base::fail(take_error(error));
    g_variant_unref(reply);
    return {};
  }
};
}  // namespace

Result<std::unique_ptr<Opener>> open_opener() {
  return std::unique_ptr<Opener>(new GioOpener());
}

}  // namespace shell::opener

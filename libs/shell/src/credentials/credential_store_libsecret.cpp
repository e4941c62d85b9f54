#include <libsecret/secret.h>

#include <fmt/format.h>

#include "shell/credentials/credential_store.hpp"

namespace shell::credentials {

namespace {

using velto_base::fail;
using velto_base::Result;
using velto_base::Status;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The items of one search, unreferenced together.
struct Items {
  GList* list = nullptr;
  Items() = default;
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { g_list_free_full(list, g_object_unref); }
  std::size_t size() const { return g_list_length(list); }
  SecretItem* first() const { return SECRET_ITEM(list->data); }
};

// The bus or the service is not there (or went away): the store cannot be reached at all.
bool unreachable(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED;
}

std::unexpected<velto_base::Error> no_access(const GError* e) {
  return fail(fmt::format("Couldn't access platform storage: {}", e->message));
}

std::unexpected<velto_base::Error> store_failure(const GError* e) {
  if (unreachable(e)) return no_access(e);
  return fail(fmt::format("Platform failure: {}", e->message));
}

class LibsecretStore final : public CredentialStore {
 public:
  explicit LibsecretStore(std::string service)
      : service_(std::move(service)),
        // The name is not stored with the items or matched: entries written by other tools
        // under the same two attributes are the same entries.
        schema_(secret_schema_new("velto.desktop", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                                  SECRET_SCHEMA_ATTRIBUTE_STRING, "username", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                  nullptr)) {}
  ~LibsecretStore() override { secret_schema_unref(schema_); }

  Result<std::optional<std::string>> get(std::string_view user) override {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    Items items;
    if (auto st = search(service->get(), user, items); !st) return std::unexpected(std::move(st.error()));
    if (items.size() == 0) return std::nullopt;
    if (items.size() > 1) return ambiguous(items);
    ValuePtr value(secret_item_get_secret(items.first()));
    if (!value) return fail("Platform failure: the item is locked");
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    if (!g_utf8_validate(data, static_cast<gssize>(length), nullptr))
      return fail("Password data is not valid UTF-8");
    return std::optional<std::string>(std::in_place, data, length);
  }

  Status set(std::string_view user, std::string_view text) override {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    Items items;
    if (auto st = search(service->get(), user, items); !st) return st;
    if (items.size() > 1) return ambiguous(items);
    ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    GError* raw = nullptr;
    if (items.size() == 1) {
      if (!secret_item_set_secret_sync(items.first(), value.get(), nullptr, &raw))
        return store_failure(ErrorPtr(raw).get());
      return {};
    }
    const std::string name(user);
    const std::string label = name + "." + service_;
    GHashTable* attributes = attributes_of(name);
    const gboolean stored =
        secret_service_store_sync(service->get(), schema_, attributes, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.get(), nullptr, &raw);
    g_hash_table_unref(attributes);
    if (!stored) return store_failure(ErrorPtr(raw).get());
    return {};
  }

  Status remove(std::string_view user) override {
    auto service = connect();
    if (!service) return std::unexpected(std::move(service.error()));
    Items items;
    if (auto st = search(service->get(), user, items, SECRET_SEARCH_NONE); !st) return st;
    if (items.size() == 0) return fail(std::string(kNoEntry));
    if (items.size() > 1) return ambiguous(items);
    GError* raw = nullptr;
    if (!secret_item_delete_sync(items.first(), nullptr, &raw)) return store_failure(ErrorPtr(raw).get());
    return {};
  }

 private:
  static Result<ServicePtr> connect() {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    if (service == nullptr) return no_access(ErrorPtr(raw).get());
    return ServicePtr(service);
  }

  // Values point into `user`, which outlives the table.
  GHashTable* attributes_of(const std::string& user) const {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
    g_hash_table_insert(t, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
    return t;
  }

  Status search(SecretService* service, std::string_view user, Items& out,
                SecretSearchFlags load = SECRET_SEARCH_LOAD_SECRETS) const {
    const std::string name(user);
    GHashTable* attributes = attributes_of(name);
    GError* raw = nullptr;
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | load);
    out.list = secret_service_search_sync(service, schema_, attributes, flags, nullptr, &raw);
    g_hash_table_unref(attributes);
    if (raw != nullptr) return store_failure(ErrorPtr(raw).get());
    return {};
  }

  static std::unexpected<velto_base::Error> ambiguous(const Items& items) {
    std::string list;
    for (GList* l = items.list; l != nullptr; l = l->next) {
      if (!list.empty()) list += ", ";
      list += g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
    }
    return fail(fmt::format("Entry is matched by {} credentials: [{}]", items.size(), list));
  }

  std::string service_;
  SecretSchema* schema_;
};

}  // namespace

Result<std::unique_ptr<CredentialStore>> open_credential_store(std::string service) {
  return std::make_unique<LibsecretStore>(std::move(service));
}

}  // namespace shell::credentials

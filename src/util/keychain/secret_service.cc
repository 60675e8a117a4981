// The keychain over the Secret Service, through libsecret.
#include <libsecret/secret.h>

#include "util/keychain/keychain.h"
#include "util/text.h"

namespace zub::keychain {

namespace {

// Items match by their two attributes whatever schema name they carry, so an
// item stored by `secret-tool store service S account A` is found too.
const SecretSchema* schema() {
  // The attribute list ends with an entry whose name is null, and the trailing zeros fill the
  // schema's remaining fields.
  static const SecretSchema s = {
      "com.velmora.zub.Password",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

Error from_gerror(GError* e, const char* what) {
  // The GError message is appended to `what`, and a null error reads "unknown error". The error is
  // freed here, so callers must not touch it afterwards.
  Error out = Error::other(std::string(what) + (e && e->message ? e->message : "unknown error"));
  if (e) g_error_free(e);
  return out;
}

template <class T>
struct Unref {
  // Holds one reference and drops it at scope end, so every early return through ZUB_TRY still
  // releases it.
  T* p = nullptr;
  ~Unref() {
    if (p) g_object_unref(p);
  }
};

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
};

struct Items {
  GList* list = nullptr;
  // Frees the list and drops the reference on each item in it.
  ~Items() { g_list_free_full(list, g_object_unref); }
};

// The default collection, unlocked; every other state is a failure.
Result<SecretCollection*> open_default(Unref<SecretService>& service) {
  GError* e = nullptr;
  // The service object lives in the caller's Unref, so it outlives the collection returned from
  // here.
  service.p = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (!service.p) return from_gerror(e, "the keychain is not available: ");
  SecretCollection* c =
      secret_collection_for_alias_sync(service.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e);
  // The error is checked before the collection, and any collection returned alongside an error is
  // released.
  if (e) {
    if (c) g_object_unref(c);
    return from_gerror(e, "the keychain is not available: ");
  }
  // No error and no collection means the service has no default alias, which is reported as its
  // own not_found failure.
  if (!c) return Error::not_found("the keychain has no default collection");
  // A locked collection is turned into PermissionDenied, so a search can never report it as an
  // empty result.
  if (secret_collection_get_locked(c)) {
    g_object_unref(c);
    return Error(ErrorKind::PermissionDenied, "the keychain is locked");
  }
  return c;
}

Result<void> search(SecretCollection* c, const std::string& service, const std::string& account, bool all,
                    Items& out) {
  Attributes attrs(service, account);
  GError* e = nullptr;
  // Without SECRET_SEARCH_ALL the search returns at most one item. LOAD_SECRETS fetches the
  // secrets in the same call, so secret_item_get_secret then has a value to return.
  const auto flags = static_cast<SecretSearchFlags>((all ? SECRET_SEARCH_ALL : SECRET_SEARCH_NONE) |
                                                    SECRET_SEARCH_LOAD_SECRETS);
  out.list = secret_collection_search_sync(c, schema(), attrs.table, flags, nullptr, &e);
  if (e) return from_gerror(e, "keychain error: ");
  return ok();
}

class SecretServiceKeychain final : public Keychain {
 public:
  Result<std::optional<Secret>> find(const std::string& service, const std::string& account) override {
    Unref<SecretService> svc;
    // svc is declared first, so the collection's reference is dropped before the service's.
    Unref<SecretCollection> c{ZUB_TRY(open_default(svc))};
    Items items;
    ZUB_TRY(search(c.p, service, account, false, items));
    // An empty list is the one result that means "not found".
    if (!items.list) return std::optional<Secret>();
    auto* item = static_cast<SecretItem*>(items.list->data);
    // An item can be locked even inside an unlocked collection, and that is still a failure.
    if (secret_item_get_locked(item)) return Error(ErrorKind::PermissionDenied, "the keychain is locked");
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return Error::other("the keychain did not hand over the secret");
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    const std::string_view text(bytes, size);
    std::optional<Secret> out;
    // A Secret is made only for valid UTF-8, and the value is released on both paths before
    // returning.
    if (is_utf8(text)) out.emplace(text);
    secret_value_unref(value);
    if (!out) return Error::invalid_data("the saved secret is not valid UTF-8");
    return out;
  }

  Result<void> store(const std::string& service, const std::string& account, std::string_view secret,
                     const std::string& label) override {
    Unref<SecretService> svc;
    Unref<SecretCollection> c{ZUB_TRY(open_default(svc))};
    Attributes attrs(service, account);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* e = nullptr;
    SecretItem* item =
        secret_item_create_sync(c.p, schema(), attrs.table, label.c_str(), value, SECRET_ITEM_CREATE_REPLACE, nullptr, &e);
    secret_value_unref(value);
    if (item) g_object_unref(item);
    // A null item with no GError still becomes an error, worded "unknown error".
    if (e || !item) return from_gerror(e, "keychain error: ");
    return ok();
  }

  Result<bool> remove(const std::string& service, const std::string& account) override {
    Unref<SecretService> svc;
    Unref<SecretCollection> c{ZUB_TRY(open_default(svc))};
    Items items;
    // Every match is fetched, so duplicate items, such as ones stored by other tools, are all
    // deleted.
    ZUB_TRY(search(c.p, service, account, true, items));
    bool any = false;
    for (GList* l = items.list; l; l = l->next) {
      GError* e = nullptr;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &e)) {
        // Stops at the first failed delete; items deleted before it stay deleted.
        return from_gerror(e, "keychain error: ");
      }
      any = true;
    }
    return any;
  }
};

}  // namespace

Keychain& secret_service() {
  // Built once on first use and shared by every caller afterwards.
  static SecretServiceKeychain k;
  return k;
}

}  // namespace zub::keychain

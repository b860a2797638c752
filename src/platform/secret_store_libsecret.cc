// The desktop secret store on the Secret Service (GNOME Keyring, KWallet) through libsecret.

#include <libsecret/secret.h>

#include "platform/secret_store.h"

namespace engram {
namespace {

// Service and account together identify an item, and the entry with a null name ends the list.
// With no flags set, libsecret matches the schema's name too, so another program's item with the
// same two attributes is not found. The schema is static and outlives every call that uses it.
const SecretSchema* Schema() {
  static const SecretSchema schema = {"app.engram.Secret",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// No session bus or no Secret Service on it means there is no store for this run.
SecretStatus StatusOf(GError* error) {
  SecretStatus status = SecretStatus::kOther;
  // Any D-Bus error counts as no store, and so does any I/O error but a cancelled one. Errors of
  // other domains, such as libsecret's own, stay kOther.
  if (error->domain == G_DBUS_ERROR) status = SecretStatus::kUnavailable;
  if (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED)
    status = SecretStatus::kUnavailable;
  // Takes over the error: callers pass a non-null one and must not use it afterwards.
  g_error_free(error);
  return status;
}

class LibsecretStore final : public SecretStore {
 public:
  // Blocks the calling thread until the service answers. The attribute names and values form a
  // variadic list that the last nullptr ends.
  SecretLookup Find(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        Schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      return {StatusOf(error), {}};
    }
    // Neither an error nor a value means that no item matched.
    if (!value) return {SecretStatus::kNotFound, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    SecretLookup result{SecretStatus::kSuccess, {}};
    // The length is passed because the data may hold zero bytes. The copy is made before the unref
    // below, since the bytes belong to value.
    if (bytes) result.data = std::string(bytes, length);
    secret_value_unref(value);
    return result;
  }

  SecretStatus Update(const std::string& service, const std::string& account,
                      const std::string& data) override {
    // A libsecret store creates the item when none matches, so the lookup is what keeps Update
    // from adding one.
    SecretLookup found = Find(service, account);
    if (found.status != SecretStatus::kSuccess) return found.status;
    return Store(service, account, data);
  }

  SecretStatus Add(const std::string& service, const std::string& account,
                   const std::string& data) override {
    // A libsecret store replaces an item with the same attributes, so an existing one has to be
    // found first. Any failure other than kNotFound is passed on and nothing is written.
    SecretLookup found = Find(service, account);
    if (found.status == SecretStatus::kSuccess) return SecretStatus::kDuplicate;
    if (found.status != SecretStatus::kNotFound) return found.status;
    return Store(service, account, data);
  }

  SecretStatus Remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(
        Schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error) return StatusOf(error);
    // libsecret returns false without an error when there was nothing to remove.
    return removed ? SecretStatus::kSuccess : SecretStatus::kNotFound;
  }

 private:
  // Writes the item whether or not one exists; Update and Add have made that choice before they
  // call.
  static SecretStatus Store(const std::string& service, const std::string& account,
                            const std::string& data) {
    SecretValue* value =
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
    GError* error = nullptr;
    // The label is what a keyring manager displays, such as "Engram: main" for the account main;
    // lookups go by the attributes alone.
    std::string label = "Engram: " + account;
    gboolean ok = secret_password_store_binary_sync(
        Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
        service.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (error) return StatusOf(error);
    return ok ? SecretStatus::kSuccess : SecretStatus::kOther;
  }
};

}  // namespace

std::shared_ptr<SecretStore> MakeLibsecretStore() { return std::make_shared<LibsecretStore>(); }

}  // namespace engram

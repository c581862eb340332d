/*
 * Stores, finds and removes entries through libsecret's blocking calls, addressed by the
 * attributes service and account. Store access goes through a name check and a short-lived
 * attribute table, and a reported GError becomes a failed result. Text and bytes share one path:
 * read_text is read_bytes plus a UTF-8 check, and both writes end in store, differing only in
 * content type.
 */
#include <libsecret/secret.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "secrets/backend.hpp"

namespace vf::secrets {
namespace {

// The generic schema that `secret-tool` also uses, without matching on the schema name, so entries
// written by either side are the same entries.
const SecretSchema* entry_schema() {
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      }};
  return &schema;
}

// The table holds bare pointers into the two strings and has no destroy functions, so this object
// must outlive the libsecret call that uses it and the strings must stay unchanged.
struct Attributes {
  std::string service;
  std::string account;
  GHashTable* table;

  Attributes(std::string_view s, std::string_view a)
      : service(s), account(a), table(g_hash_table_new(g_str_hash, g_str_equal)) {
    // The keys are literals and the values are the owned copies, whose data is NUL-terminated as
    // GLib expects; a string_view gives no such promise.
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  // A default copy would share the table pointer and release the same reference twice.
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// Takes ownership of the error and frees it, so the message is copied out first. A null error
// gives the fallback text, which store needs when a call reports failure without details.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown credential store error";
  if (error) g_error_free(error);
  return text;
}

class LibsecretBackend final : public CredentialBackend {
 public:
  Status open(std::string_view service, std::string_view account) override {
    return check_entry_name(service, account);
  }

  Result<std::optional<std::string>> read_text(std::string_view service, std::string_view account) override {
    VF_TRY(auto value, read_bytes(service, account));
    // The content type is not consulted: bytes saved by write_bytes read back as text if they are
    // valid UTF-8.
    if (value && !text::is_valid_utf8(*value)) return fail("the stored secret is not text");
    return value;
  }

  Result<std::optional<std::string>> read_bytes(std::string_view service, std::string_view account) override {
    VF_TRY_VOID(check_entry_name(service, account));
    Attributes attrs(service, account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookupv_binary_sync(entry_schema(), attrs.table, nullptr, &error);
    // A null value can mean failure or no match, so the error must be looked at first.
    if (error) return fail(take_error(error));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Copying by length keeps embedded NULs, and an entry with an empty value comes back as an
    // empty string, not as nullopt.
    std::optional<std::string> out(std::in_place, data ? data : "", data ? length : 0);
    secret_value_unref(value);
    return out;
  }

  Status write_text(std::string_view service, std::string_view account, std::string_view value) override {
    return store(service, account, value, "text/plain");
  }

  Status write_bytes(std::string_view service, std::string_view account, std::string_view bytes) override {
    return store(service, account, bytes, "application/octet-stream");
  }

  Result<bool> remove(std::string_view service, std::string_view account) override {
    VF_TRY_VOID(check_entry_name(service, account));
    Attributes attrs(service, account);
    GError* error = nullptr;
    const gboolean removed = secret_password_clearv_sync(entry_schema(), attrs.table, nullptr, &error);
    if (error) return fail(take_error(error));
    return removed != FALSE;
  }

 private:
  static Status store(std::string_view service, std::string_view account, std::string_view bytes,
                      const char* content_type) {
    VF_TRY_VOID(check_entry_name(service, account));
    Attributes attrs(service, account);
    const std::string label = fmt::format("{} ({})", attrs.account, attrs.service);
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type);
    GError* error = nullptr;
    const gboolean ok = secret_password_storev_binary_sync(entry_schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                           label.c_str(), value, nullptr, &error);
    // Drops this function's reference on success and failure alike, hence before the outcome is
    // examined.
    secret_value_unref(value);
    if (!ok || error) return fail(take_error(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialBackend> make_libsecret_backend() { return std::make_shared<LibsecretBackend>(); }

}  // namespace vf::secrets

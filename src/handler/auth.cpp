// Sign-in, sign-out and the signed session cookie.
//
// There is no session table: a cookie "<expiry>|<signature>" is valid while
// its HMAC-SHA256 signature verifies and its expiry lies ahead. The signing
// key is derived from the configured user name and password hash and a
// stored random secret, so changing either, or rotating the secret at
// sign-out, ends every session at once.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>

#include "handler/handler.h"
#include "handler/password.h"
#include "service/settings_service.h"
#include "util/log.h"

namespace framestash::handler {
namespace {

constexpr std::size_t kLoginBodyLimit = 4096;

// Two lowercase digits per byte, high half first: the byte 0xA7 becomes "a7", so 32 bytes give 64
// characters.
std::string toHex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

// Sizes are compared directly, and different lengths give false at once. Only the contents go
// through CRYPTO_memcmp, whose time does not depend on where the bytes first differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

util::Result<std::string> newSessionSecret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return util::Error("read random bytes: RAND_bytes failed");
  return toHex(bytes, sizeof bytes);
}

// An empty stored value means there is no secret yet, so a new one is made and stored. The same
// secret, and with it every cookie issued, then survives restarts. A failure to store it makes
// Handler::New fail.
util::Result<std::string> loadSessionSecret(service::SettingsService& settings) {
  auto stored = settings.GetSessionSecret();
  if (!stored.ok()) return stored.error();
  if (!stored->empty()) return *stored;
  auto secret = newSessionSecret();
  if (!secret.ok()) return secret.error();
  if (util::Status s = settings.SetSessionSecret(*secret); !s.ok()) return s.error();
  return *secret;
}

}  // namespace

// Fills in the clock and the password check only when the caller left them empty. Templates load
// before the secret, and the secret is assigned after construction because the constructor does
// not take it.
util::Result<std::unique_ptr<Handler>> Handler::New(const config::Config& cfg, Services services,
                                                    HandlerOptions options) {
  if (!options.now) {
    options.now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!options.verify_password) options.verify_password = VerifyPassword;
  auto templates = LoadTemplates(services.presets);
  if (!templates.ok()) return util::Error::Wrap("load templates", templates.error());
  auto secret = loadSessionSecret(*services.settings);
  if (!secret.ok()) return util::Error::Wrap("load session secret", secret.error());
  std::unique_ptr<Handler> h(new Handler(cfg, services, std::move(options), std::move(templates).value()));
  h->session_secret_ = std::move(secret).value();
  return h;
}

Handler::Handler(const config::Config& cfg, Services services, HandlerOptions options, TemplateSet templates)
    : cfg_(cfg), svc_(services), options_(std::move(options)), templates_(std::move(templates)) {}

// The two pages must match exactly, and "/static/" needs its trailing slash: "/static" alone or
// "/staticx" still needs a session.
bool Handler::PublicPath(std::string_view path) {
  return path == "/login" || path == "/healthz" || path.starts_with("/static/");
}

// The key is SHA-256 of "<user>:<password hash>:<secret>", and the result is HMAC-SHA256 of the
// expiry's decimal text, as 64 hex characters. The shared lock covers only the copy, so signing
// waits only while RotateSessionSecret swaps the secret. The key material is wiped after use.
std::string Handler::SignExpiry(std::int64_t expiry) const {
  std::string material;
  {
    std::shared_lock lock(session_mu_);
    material = cfg_.Username + ":" + cfg_.PasswordHash + ":" + session_secret_;
  }
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key);
  OPENSSL_cleanse(material.data(), material.size());

  const std::string text = std::to_string(expiry);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_len);
  OPENSSL_cleanse(key, sizeof key);
  return toHex(mac, mac_len);
}

bool Handler::HasSession(const Request& r) const {
  const std::optional<std::string> cookie = r.Cookie("session");
  if (!cookie) return false;
  const std::size_t bar = cookie->find('|');
  if (bar == std::string::npos) return false;
  // ParseInt64 accepts only an optional sign and digits, so a cookie with a bad expiry fails
  // before any signing.
  const std::optional<std::int64_t> expiry = ParseInt64(std::string_view(*cookie).substr(0, bar));
  if (!expiry) return false;
  // The signature is checked before the time. With expiry 5000, a well-signed cookie passes at now
  // 4999 and fails at 5000, because the comparison is strict.
  const bool signed_ok = constantTimeEqual(SignExpiry(*expiry), std::string_view(*cookie).substr(bar + 1));
  return signed_ok && now() < *expiry;
}

void Handler::issueSession(ResponseWriter& w) {
  // Expiry is 30 days from now, and max_age matches, so the browser drops the cookie when the
  // server would start rejecting it.
  const std::int64_t expiry = now() + kSessionSeconds;
  Cookie c;
  c.name = "session";
  c.value = std::to_string(expiry) + "|" + SignExpiry(expiry);
  c.max_age = kSessionSeconds;
  c.secure = cfg_.IsHTTPS();
  SetCookie(w, c);
}

void Handler::clearSession(ResponseWriter& w) {
  Cookie c;
  c.name = "session";
  c.max_age = 0;
  c.secure = cfg_.IsHTTPS();
  SetCookie(w, c);
}

util::Status Handler::RotateSessionSecret() {
  auto secret = newSessionSecret();
  if (!secret.ok()) return secret.error();
  // Stored first: a secret that only lived in memory would silently bring
  // the old sessions back at the next restart.
  if (util::Status s = svc_.settings->SetSessionSecret(*secret); !s.ok()) return s;
  // The exclusive lock waits for SignExpiry's readers to finish; after the swap, every older
  // cookie fails to verify.
  std::unique_lock lock(session_mu_);
  session_secret_ = std::move(secret).value();
  return {};
}

HandlerFunc Handler::RequireAuth(HandlerFunc next) {
  // Captures this, so the Handler must outlive the returned function.
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (PublicPath(r.Path()) || HasSession(r)) {
      next(w, r);
      return;
    }
    Redirect(w, "/login");
  };
}

void Handler::LoginForm(ResponseWriter& w, Request& r) {
  if (HasSession(r)) {
    Redirect(w, "/");
    return;
  }
  PageData page;
  page.Title = "Sign in";
  page.ActiveTab = "login";
  RenderWithRequest(w, r, "login", std::move(page));
}

void Handler::Login(ResponseWriter& w, Request& r) {
  if (!ParseForm(w, r, kLoginBodyLimit)) return;
  // At most two requests check a password at once. A third waits up to login_wait, then gets a
  // flash and a redirect without any check.
  if (!login_sem_.try_acquire_for(options_.login_wait)) {
    SetFlash(w, "error", "Too many sign-in attempts right now. Please try again.");
    Redirect(w, "/login");
    return;
  }
  // Gives the slot back on every path out of this function, including the early returns below.
  struct Release {
    std::counting_semaphore<2>& sem;
    ~Release() { sem.release(); }
  } release{login_sem_};

  const bool user_ok = constantTimeEqual(r.PostForm().Get("username"), cfg_.Username);
  // The password is checked whatever the name, so the answer takes as long
  // for a wrong name as for a wrong password.
  const bool password_ok = options_.verify_password(cfg_.PasswordHash, r.PostForm().Get("password"));
  if (user_ok && password_ok) {
    issueSession(w);
    Redirect(w, "/");
    return;
  }
  SetFlash(w, "error", "Wrong username or password.");
  Redirect(w, "/login");
}

void Handler::Logout(ResponseWriter& w, Request&) {
  // Rotating the secret ends every session in every browser, not only this one. If storing the new
  // secret fails, the old secret stays in use; the failure is only logged, and sign-out still
  // deletes this browser's cookie.
  clearSession(w);
  if (util::Status s = RotateSessionSecret(); !s.ok()) {
    log::Error("failed to rotate the session secret; cookies issued earlier stay valid", {{"err", s.error()}});
  }
  Redirect(w, "/login");
}

}  // namespace framestash::handler

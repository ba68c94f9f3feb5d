/*
 * Obtains OAuth access tokens for named test auth profiles and exports each as a pair of
 * environment variables. ensure_profile_token takes the token URL from an exported service
 * variable, else from the profile; only in the second case does it consult a JSON cache file,
 * reusing a live access token or refreshing with a live refresh token before falling back to a new
 * tolvex_test grant. Requests go through post_form on a reused libcurl handle with size, time and
 * cancel limits, and failures are reported with secrets masked and server text shortened.
 */
#include "core/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/cancel.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "common/record_reader.hpp"
#include "common/unicode.hpp"
#include "core/libcurl.hpp"
#include "core/workspace.hpp"

namespace tolvex::core {

namespace stdfs = std::filesystem;
using common::Dialect;
using common::Presence;
using common::Reader;
using common::Value;

namespace {

// Time limits of one token request; an identity service that does not answer must not hold
// up the run for good.
constexpr long kConnectTimeoutSecs = 30;
// CURLOPT_TIMEOUT covers the whole request, connection included, so 120 seconds is the most one
// call can take.
constexpr long kRequestTimeoutSecs = 120;

const common::Record<TokenResponse>& token_response_record() {
  static const common::Record<TokenResponse> rec{
      "TokenResponse",
      {
          common::field("access_token", Presence::Required, &TokenResponse::access_token,
                        common::read_string),
          common::field("refresh_token", Presence::Required, &TokenResponse::refresh_token,
                        common::read_string),
          common::field("expires_in", Presence::Required, &TokenResponse::expires_in,
                        common::read_u64),
      }};
  return rec;
}

// Its field names must match the keys cache_text writes, or a cache written here cannot be read
// back.
const common::Record<OAuthCache>& cache_record() {
  static const common::Record<OAuthCache> rec{
      "OAuthCache",
      {
          common::field("access_token", Presence::Required, &OAuthCache::access_token,
                        common::read_string),
          common::field("refresh_token", Presence::Required, &OAuthCache::refresh_token,
                        common::read_string),
          common::field("access_expires_at", Presence::Required, &OAuthCache::access_expires_at,
                        common::read_u64),
          common::field("refresh_expires_at", Presence::Required, &OAuthCache::refresh_expires_at,
                        common::read_u64),
      }};
  return rec;
}

// The reader's type errors quote a string found where another type was expected. In a token
// answer or a cache file such a string may be a token, so its text is left out.
common::Error without_quoted_strings(const common::Error& e) {
  // For example invalid type: string "abc", expected u64 becomes invalid type: string, expected
  // u64. rfind takes the last closing match, so a string that itself holds `", expected ` is
  // removed whole.
  std::vector<std::string> chain = e.chain();
  for (auto& line : chain) {
    for (std::string_view lead : {"invalid type: string \"", "invalid value: string \""}) {
      if (line.rfind(lead, 0) != 0) continue;
      size_t end = line.rfind("\", expected ");
      if (end == std::string::npos || end < lead.size() - 1) continue;
      line = std::string(lead.substr(0, lead.size() - 2)) + line.substr(end + 1);
    }
  }
  return common::Error(std::move(chain));
}

template <class T>
T read_json_record(std::string_view text, const common::Record<T>& rec) {
  try {
    return common::read_document(common::parse_json_text(text), Dialect::JsonText, rec);
  } catch (const common::Error& e) {
    throw without_quoted_strings(e);
  }
}

// `text` with every occurrence of `secret` (as written and form-encoded) masked.
std::string mask(std::string text, const std::string& secret) {
  // An empty secret would match at every position, so the text is returned as is. Both the raw and
  // the form-encoded form are masked, since the request sent the secret form-encoded; the search
  // resumes past the 10 characters of `[redacted]`.
  if (secret.empty()) return text;
  for (const std::string& form : {secret, form_encode(secret)}) {
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
      text.replace(at, form.size(), "[redacted]");
      at += 10;
    }
  }
  return text;
}

// Treats a token as expired 30 seconds early: an expiry of 1,000 gives 970, and any expiry up to
// 30 gives 0, which no time is below.
uint64_t minus_margin(uint64_t at) { return at > 30 ? at - 30 : 0; }

std::string env_name_part(const std::string& name) {
  // A profile `my-profile` becomes `MY_PROFILE`, so its token goes to
  // TOLVEX_TEST_AUTH_MY_PROFILE_ACCESS_TOKEN.
  std::string upper = common::to_upper_unicode(name);
  for (char& c : upper) {
    if (c == '-') c = '_';
  }
  return upper;
}

// Takes in the answer up to its limit; a larger one aborts the transfer (libcurl's write
// error), which `post_form` names.
struct Body {
  std::string text;
  bool too_large = false;
};

size_t append_body(char* data, size_t size, size_t count, void* sink) {
  auto* body = static_cast<Body*>(sink);
  // The check comes before appending, so the text never grows past the limit; returning 0, fewer
  // bytes than offered, makes libcurl stop with a write error, and too_large lets post_form report
  // the limit instead.
  if (body->text.size() + size * count > MAX_TOKEN_RESPONSE_BYTES) {
    body->too_large = true;
    return 0;
  }
  body->text.append(data, size * count);
  return size * count;
}

// Called by libcurl at least once a second while a request runs, also while it waits for an
// answer; a non-zero result aborts the request, so a cancel ends it within a second.
int abort_on_cancel(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return common::cancel::requested() ? 1 : 0;
}

// A file of `bytes` at `path`, created with mode 0600 under a temporary name beside it and
// renamed over `path`.
void write_private_file(const stdfs::path& path, std::string_view bytes) {
  // The process id and a counter make each temporary name differ between calls and processes;
  // O_EXCL and O_NOFOLLOW refuse any file or link already there.
  static std::atomic<unsigned> counter{0};
  stdfs::path tmp = path;
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw common::Error(common::os_error_text(errno));
  // The error number is taken as an argument, so close and unlink cannot change it before it is
  // reported; the temporary file is removed and the target is left untouched.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw common::Error(common::os_error_text(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // fsync comes before rename, so the file that replaces the cache already holds its bytes on
  // disk.
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw common::Error(common::os_error_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw common::Error(common::os_error_text(err));
  }
}

}  // namespace

// Encodes byte by byte as application/x-www-form-urlencoded: ASCII letters, digits and `*-._`
// stay, a space becomes `+`, and every other byte becomes %XX with upper-case hex, so `a b/ü`
// gives `a+b%2F%C3%BC`.
std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// The handle is owned by a shared_ptr whose deleter is the API's cleanup function, so it is freed
// when the last owner goes.
HttpClient make_http_client() {
  const libcurl::Api& c = libcurl::api();
  CURL* curl = c.easy_init();
  if (curl == nullptr) throw common::Error("libcurl could not create a handle");
  return HttpClient{
      std::shared_ptr<void>(curl, [cleanup = c.easy_cleanup](void* h) { cleanup(h); })};
}

HttpResponse post_form(HttpClient& client, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
  const libcurl::Api& c = libcurl::api();
  CURL* curl = static_cast<CURL*>(client.handle.get());
  // Keys and values are encoded separately and joined with `=` and `&`, so an `&` or `=` inside a
  // value cannot split a field.
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += form_encode(key);
    body += '=';
    body += form_encode(value);
  }
  Body answer;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = c.slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  // Resetting first clears options an earlier request on the same handle may have left; redirects
  // are not followed, since no option enables it after the reset, and the status and target are
  // reported instead.
  c.easy_reset(curl);
  c.easy_setopt(curl, CURLOPT_URL, url.c_str());
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // NOSIGNAL keeps libcurl from using signals for its timeouts, and NOPROGRESS 0 turns on the
  // progress callback that abort_on_cancel needs.
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
  c.easy_setopt(curl, CURLOPT_TIMEOUT, kRequestTimeoutSecs);
  c.easy_setopt(curl, CURLOPT_POST, 1L);
  c.easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  c.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_on_cancel);
  c.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = c.easy_perform(curl);
  long status = 0;
  c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  std::string location;
  if (char* to = nullptr; c.easy_getinfo(curl, CURLINFO_REDIRECT_URL, &to) == CURLE_OK && to) {
    location = to;
  }
  c.easy_reset(curl);  // drops the pointers to this call's buffers
  c.slist_free_all(headers);
  // The checks go from cancel to size to other failures: an oversized answer also ends with a
  // write error, so too_large is checked before rc to name the limit.
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw common::cancel::cancelled_error();
  if (answer.too_large) {
    throw common::error("token endpoint answer exceeds {} MiB", MAX_TOKEN_RESPONSE_BYTES >> 20);
  }
  if (rc != CURLE_OK) {
    // libcurl's detailed error buffer is preferred over the generic text for the code, and either
    // is cleaned by network_text.
    throw common::Error(network_text(error_text[0] != '\0' ? std::string(error_text)
                                                           : std::string(c.easy_strerror(rc))));
  }
  return HttpResponse{status, std::move(answer.text), std::move(location)};
}

std::string network_text(std::string_view text) {
  constexpr size_t kShownChars = 160;
  // Control sequences are stripped after utf8_lossy, so server text cannot reach the terminal with
  // escapes.
  std::string clean = common::strip_terminal_controls(common::fs::utf8_lossy(text));
  std::string_view line = common::trim_unicode(clean);
  bool cut = false;
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) {
    line = common::trim_unicode(line.substr(0, nl));
    cut = true;
  }
  // Counted in characters, so that no character is split.
  size_t chars = 0, at = 0;
  // Each step passes a lead byte and its 10xxxxxx continuation bytes; a 200-character line keeps
  // 160 characters and gets the ellipsis.
  for (; at < line.size() && chars < kShownChars; ++chars) {
    ++at;
    while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
  }
  if (at < line.size()) {
    line = line.substr(0, at);
    cut = true;
  }
  std::string out(line);
  for (char& ch : out) {
    if (ch == '\t') ch = ' ';
  }
  if (cut) out += "…";
  return out;
}

// The failure of an answer outside 2xx: its status, where a redirect points, and the first
// line of what it said, with every secret of the request masked.
std::string refusal(const HttpResponse& response, const std::string& secret) {
  std::string out = fmt::format("status {}", response.status);
  if (response.status >= 300 && response.status <= 399) {
    out += response.location.empty()
               ? " (a redirect, not followed)"
               : fmt::format(" (a redirect to {}, not followed)", network_text(response.location));
  }
  std::string said = network_text(mask(response.body, secret));
  if (!said.empty()) out += ": " + said;
  return out;
}

TokenResponse parse_token_response(std::string_view text) {
  return read_json_record(text, token_response_record());
}

uint64_t now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

std::string env_var_for_profile(const std::string& name) {
  return fmt::format("TOLVEX_TEST_AUTH_{}_ACCESS_TOKEN", env_name_part(name));
}

std::string token_type_var_for_profile(const std::string& name) {
  return fmt::format("TOLVEX_TEST_AUTH_{}_TOKEN_TYPE", env_name_part(name));
}

void export_token(const std::string& name, const std::string& access_token) {
  common::env::set(env_var_for_profile(name), access_token);
  common::env::set(token_type_var_for_profile(name), "Bearer");
}

std::string service_token_url(const AuthProfileConfig& profile) {
  // The variable name comes from service_env_base, with the project and service defaulting to vorn
  // and okta_api; both failures give a two-line error chain.
  std::string var = service_env_base(profile.okta_api_project.value_or("vorn"),
                                     profile.okta_api_service.value_or("okta_api")) +
                    "_URL";
  auto value = common::env::get(var);
  if (!value) {
    throw common::Error(
        std::vector<std::string>{"okta_api service URL not exported; boot docker scope first",
                                 "environment variable not found"});
  }
  if (!common::fs::is_valid_utf8(*value)) {
    throw common::Error(
        std::vector<std::string>{"okta_api service URL not exported; boot docker scope first",
                                 "environment variable was not valid unicode"});
  }
  std::string base = *value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/oauth2/default/v1/token";
}

OAuthCache build_cache(const AuthProfileConfig& profile, const TokenResponse& response) {
  uint64_t now = now_secs();
  OAuthCache cache;
  cache.access_token = response.access_token;
  cache.refresh_token = response.refresh_token;
  // Saturating, so that an absurd lifetime never wraps round into the past.
  auto later = [now](uint64_t secs) { return secs > UINT64_MAX - now ? UINT64_MAX : now + secs; };
  cache.access_expires_at = later(response.expires_in);
  cache.refresh_expires_at = later(profile.refresh_ttl_secs);
  return cache;
}

OAuthCache parse_oauth_cache(std::string_view text) {
  return common::with_context("parse oauth cache",
                              [&] { return read_json_record(text, cache_record()); });
}

std::optional<OAuthCache> read_cache(const stdfs::path& path) {
  struct stat st;
  // Only a failed stat counts as no cache; a file that exists but cannot be read or parsed throws.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A cache is a few hundred bytes; the limit keeps a mistaken path from being read whole.
  return parse_oauth_cache(common::fs::read_utf8(path, MAX_TOKEN_RESPONSE_BYTES));
}

std::string cache_text(const OAuthCache& cache) {
  // ordered_json keeps the keys in this order in the file; dump throws when a string is not valid
  // UTF-8, which is rethrown as Error.
  nlohmann::ordered_json doc;
  doc["access_token"] = cache.access_token;
  doc["refresh_token"] = cache.refresh_token;
  doc["access_expires_at"] = cache.access_expires_at;
  doc["refresh_expires_at"] = cache.refresh_expires_at;
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    throw common::Error(e.what());
  }
}

void write_cache(const stdfs::path& path, const OAuthCache& cache) {
  if (path.has_parent_path()) common::fs::create_dirs(path.parent_path());
  write_private_file(path, cache_text(cache));
}

OAuthCache refresh_token(HttpClient& client, const std::string& token_url,
                         const std::string& refresh, const AuthProfileConfig& profile) {
  HttpResponse response = common::with_context("refresh token request", [&] {
    return post_form(client, token_url,
                     {{"grant_type", "refresh_token"},
                      {"refresh_token", refresh},
                      {"client_id", profile.client_id},
                      {"client_secret", profile.client_secret}});
  });
  if (response.status < 200 || response.status > 299) {
    throw common::error("refresh token failed: {}", refusal(response, profile.client_secret));
  }
  TokenResponse answer = common::with_context("parse refresh response",
                                              [&] { return parse_token_response(response.body); });
  return build_cache(profile, answer);
}

OAuthCache tolvex_test_grant(HttpClient& client, const std::string& token_url,
                             const AuthProfileConfig& profile) {
  HttpResponse response = common::with_context("tolvex_test token request", [&] {
    return post_form(client, token_url,
                     {{"grant_type", "tolvex_test"},
                      {"email", profile.email},
                      {"client_id", profile.client_id},
                      {"client_secret", profile.client_secret}});
  });
  if (response.status < 200 || response.status > 299) {
    throw common::error("tolvex_test grant failed: {}", refusal(response, profile.client_secret));
  }
  TokenResponse answer = common::with_context("parse token response",
                                              [&] { return parse_token_response(response.body); });
  return build_cache(profile, answer);
}

void ensure_profile_token(HttpClient& client, const stdfs::path& root, const std::string& name,
                          const AuthProfileConfig& profile) {
  stdfs::path cache_path =
      profile.cache_path.is_absolute() ? profile.cache_path : root / profile.cache_path;

  std::string token_url;
  bool from_service = false;
  try {
    token_url = service_token_url(profile);
    from_service = true;
  } catch (const common::Error&) {
    if (!profile.token_url) {
      throw common::Error("token_url missing and okta_api service URL unavailable");
    }
    token_url = *profile.token_url;
  }

  // Only a configured token_url uses the cache; with a service URL a new grant is made every time,
  // though its result is still written to the cache.
  if (!from_service) {
    if (auto cache = read_cache(cache_path)) {
      if (now_secs() < minus_margin(cache->access_expires_at)) {
        export_token(name, cache->access_token);
        return;
      }
      if (now_secs() < minus_margin(cache->refresh_expires_at)) {
        std::optional<OAuthCache> renewed;
        try {
          renewed = refresh_token(client, token_url, cache->refresh_token, profile);
        } catch (const common::Error&) {
          // A refresh that fails in any way falls back to a new grant.
        }
        if (renewed) {
          write_cache(cache_path, *renewed);
          export_token(name, renewed->access_token);
          return;
        }
      }
    }
  }

  // Reached with no cache, expired tokens or a failed refresh; a failed grant propagates.
  OAuthCache granted = tolvex_test_grant(client, token_url, profile);
  write_cache(cache_path, granted);
  export_token(name, granted.access_token);
}

void ensure_profile_token_blocking(const stdfs::path& root, const std::string& name,
                                   const AuthProfileConfig& profile) {
  HttpClient client =
      common::with_context("create auth preflight HTTP client", [] { return make_http_client(); });
  ensure_profile_token(client, root, name, profile);
}

}  // namespace tolvex::core

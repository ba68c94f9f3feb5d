#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"

namespace tolvex::core {

// OAuth access tokens of the configured auth profiles: taken from the profile's cache file
// while fresh, renewed with the refresh grant while the refresh token is fresh, otherwise
// fetched with the tolvex_test grant, and exported to the process environment. No function
// here prints anything, and no token, refresh token or client secret ever enters an error
// message.

/// The token endpoint's JSON answer (further members are ignored).
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  uint64_t expires_in = 0;
};

/// The record of a profile's token cache file; times in seconds since the Unix epoch.
struct OAuthCache {
  std::string access_token;
  std::string refresh_token;
  uint64_t access_expires_at = 0;
  uint64_t refresh_expires_at = 0;

  bool operator==(const OAuthCache&) const = default;
};

/// An HTTP(S) client for the token endpoint: libcurl with certificate checking on, the
/// standard proxy variables honoured, only http and https allowed, and time limits.
struct HttpClient {
  std::shared_ptr<void> handle;  // the curl easy handle
};

/// A finished HTTP exchange.
struct HttpResponse {
  long status = 0;
  std::string body;
  /// Where a redirect points (redirects are never followed: the form carries the secret).
  std::string location;
};

/// The most of an answer that a token request takes in: a token response is a few KB.
inline constexpr size_t MAX_TOKEN_RESPONSE_BYTES = size_t{4} << 20;

/// An answer's text as a message shows it: invalid UTF-8 replaced, terminal controls removed,
/// its first line only, cut to about a line of the terminal with "…".
std::string network_text(std::string_view text);

/// A fresh client. Throws `common::Error` when libcurl cannot provide one.
HttpClient make_http_client();

/// POSTs `fields` form-encoded ("application/x-www-form-urlencoded", in the given order) to
/// `url` and returns the status and body. Throws `common::Error` with the client's own text
/// when the request cannot be sent or its answer cannot be read, and the cancel error within
/// a second of a cancel (`common::cancel`).
HttpResponse post_form(HttpClient& client, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& fields);

/// The form encoding of one value: letters, digits and "*-._" kept, blank as "+", every other
/// byte as "%XX".
std::string form_encode(std::string_view text);

/// Makes a valid access token of the profile available in the process environment, creating
/// the client it needs on the calling thread. A client that cannot be created fails under the
/// context "create auth preflight HTTP client".
void ensure_profile_token_blocking(const std::filesystem::path& root, const std::string& name,
                                   const AuthProfileConfig& profile);

/// The token flow with a given client: cache while the access token is fresh, refresh while
/// the refresh token is fresh, otherwise the tolvex_test grant (always the grant when the
/// identity service's URL is exported). The cache is rewritten after every refresh or grant,
/// before the token is exported.
void ensure_profile_token(HttpClient& client, const std::filesystem::path& root,
                          const std::string& name, const AuthProfileConfig& profile);

/// The token endpoint of the booted identity service: the exported "_URL" of
/// `okta_api_project` ("vorn") / `okta_api_service` ("okta_api") without trailing "/",
/// followed by "/oauth2/default/v1/token". Fails with "okta_api service URL not exported;
/// boot docker scope first" over the lookup error.
std::string service_token_url(const AuthProfileConfig& profile);

/// The cache file's record, or nothing when the file's metadata cannot be had. A read error
/// passes on unchanged; a parse error gets the context "parse oauth cache".
std::optional<OAuthCache> read_cache(const std::filesystem::path& path);
/// A token cache file's text as `read_cache` reads it; fails with "parse oauth cache" over
/// the reader's error.
OAuthCache parse_oauth_cache(std::string_view text);

/// The refresh grant with the cached refresh token. Fails with the contexts "refresh token
/// request" and "parse refresh response" and with "refresh token failed" for a status outside
/// 200 to 299.
OAuthCache refresh_token(HttpClient& client, const std::string& token_url,
                         const std::string& refresh, const AuthProfileConfig& profile);

/// The tolvex_test grant (email, client id and secret). Fails with the context "tolvex_test
/// token request", with "tolvex_test grant failed: {body}" for a status outside 200 to 299
/// (the profile's client secret masked in the body) and with the context "parse token
/// response".
OAuthCache tolvex_test_grant(HttpClient& client, const std::string& token_url,
                             const AuthProfileConfig& profile);

/// The cache record of an answer: expiry times counted from now, the refresh token's from
/// the profile's `refresh_ttl_secs`.
OAuthCache build_cache(const AuthProfileConfig& profile, const TokenResponse& response);

/// The cache file's text: pretty-printed JSON, members in declared order, no final newline.
std::string cache_text(const OAuthCache& cache);

/// Writes the cache file (parents created) through a new file created readable and writable
/// by its owner alone and renamed over the old one, so the tokens are never readable by
/// others, not even for a moment. Errors pass on without context.
void write_cache(const std::filesystem::path& path, const OAuthCache& cache);

/// Sets the profile's access-token variable and its token-type variable ("Bearer").
void export_token(const std::string& name, const std::string& access_token);

/// "TOLVEX_TEST_AUTH_{}_ACCESS_TOKEN" for the profile name upper-cased by full Unicode rules
/// with "-" turned into "_".
std::string env_var_for_profile(const std::string& name);
/// The matching "TOLVEX_TEST_AUTH_{}_TOKEN_TYPE".
std::string token_type_var_for_profile(const std::string& name);

/// The wall clock in whole seconds since the Unix epoch, 0 before it.
uint64_t now_secs();

/// Parses an answer of the token endpoint (for tests and the two grants).
TokenResponse parse_token_response(std::string_view text);

}  // namespace tolvex::core

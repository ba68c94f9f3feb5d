/*
 * Tests of the token flow against a small HTTP endpoint on loopback. Each case of the main table
 * queues answers, runs `ensure_profile_token_blocking` against a temporary root, and checks the
 * form bodies the endpoint received, the error chain, the exported variables and the cache file.
 * Further tests cover the cache file's mode and whole-file replacement, relative cache paths under
 * the root, the token URL taken from an exported service variable, unreachable and non-HTTP
 * endpoints, proxy variables, TLS certificate checking, `build_cache` arithmetic, variable names
 * and form encoding. The exported variables belong to the whole process, so tests clear them
 * before and after use.
 */
#include "core/auth.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::core {
namespace {

namespace stdfs = std::filesystem;

// One request as the token endpoint saw it.
struct Seen {
  // `path` is the request target exactly as sent, so it holds the absolute URL when the request
  // came through a proxy.
  std::string method, path, content_type, body;
};

// A token endpoint on 127.0.0.1 that gives the queued answers in order (500 once they run
// out), one connection per request, and remembers what it was sent. It stops with the value.
class TokenServer {
 public:
  // Binding to port 0 lets the kernel choose a free port, which `getsockname` reads back. The
  // thread starts only after `port_` is set, so `base()` is usable as soon as the constructor
  // returns.
  explicit TokenServer(std::vector<std::pair<int, std::string>> answers)
      : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // `serve` sees `stop_` within its 50 ms poll timeout, so the join finishes promptly. The socket
  // is closed only after the join, so the thread never polls a closed descriptor.
  ~TokenServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Has no trailing slash; `profile_for` appends "/token", and the service-URL case appends "//"
  // to check that slashes are stripped.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because the server thread appends to `seen_` while a test
  // runs.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }

 private:
  // Handles one connection at a time, so the requests are recorded and answered strictly in
  // arrival order.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }
  // Reads until the headers and `Content-Length` bytes of body have arrived. A peer that closes
  // the connection or stays silent for 5 s is dropped without being recorded or answered.
  void handle(int conn) {
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    size_t length = 0;
    while (true) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        std::string lower;
        // The header search runs on a lower-cased copy so any spelling of Content-Length matches.
        // 15 is the length of "content-length:", and `stoul` skips the blank after it, so
        // "Content-Length: 80" gives 80.
        for (char c : data.substr(0, header_end)) lower += static_cast<char>(std::tolower(c));
        size_t at = lower.find("content-length:");
        if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
      }
      // Without a `Content-Length` header the body length stays 0, and the request ends at the
      // blank line.
      if (data.size() >= header_end + 4 + length) break;
    }
    Seen s;
    std::string head = data.substr(0, header_end);
    // For the request line "POST /token HTTP/1.1", the method is "POST" and the path is "/token".
    s.method = head.substr(0, head.find(' '));
    size_t path_start = head.find(' ') + 1;
    s.path = head.substr(path_start, head.find(' ', path_start) - path_start);
    // Unlike Content-Length, this header is matched case-sensitively in its exact spelling, so the
    // test also checks that spelling.
    size_t ct = head.find("Content-Type: ");
    if (ct != std::string::npos) {
      s.content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
    }
    s.body = data.substr(header_end + 4, length);
    // The index into `answers_` is the number of requests already seen, so answer i goes to
    // request i; every request after the last queued answer gets 500 "exhausted".
    std::pair<int, std::string> answer{500, "exhausted"};
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (seen_.size() < answers_.size()) answer = answers_[seen_.size()];
      seen_.push_back(s);
    }
    // The reason phrase "X" is arbitrary. "Connection: close" plus an exact length lets the client
    // finish reading without waiting for more data.
    std::string reply = "HTTP/1.1 " + std::to_string(answer.first) +
                        " X\r\nContent-Type: application/json\r\nConnection: close\r\n"
                        "Content-Length: " +
                        std::to_string(answer.second.size()) + "\r\n\r\n" + answer.second;
    (void)!::write(conn, reply.data(), reply.size());
  }

  std::vector<std::pair<int, std::string>> answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The "&" and the blank make form encoding visible in the expected bodies: "&" becomes "%26" and
// the blank becomes "+".
constexpr const char* kSecret = "s&cret x";
// The field order is grant_type, email, client_id, client_secret; the "+" and "@" of the email
// become "%2B" and "%40".
constexpr const char* kGrantBody =
    "grant_type=tolvex_test&email=qa%2Badmin%40example.com&client_id=cid&client_secret=s%26cret+x";
constexpr const char* kRefreshBody =
    "grant_type=refresh_token&refresh_token=R0&client_id=cid&client_secret=s%26cret+x";
// The answer's token type is "mac", yet the tests expect "Bearer" to be exported, so the exported
// type does not come from the answer.
const std::string kAnswer =
    R"({"token_type":"mac","access_token":"A1","refresh_token":"R1","expires_in":600})";

const char* const kAccessVar = "TOLVEX_TEST_AUTH_QA_ADMIN_ACCESS_TOKEN";
const char* const kTypeVar = "TOLVEX_TEST_AUTH_QA_ADMIN_TOKEN_TYPE";

// The service URL variable is unset as well, because a leftover export from an earlier case would
// force the grant and change the request path.
void clear_exports() {
  for (const char* v : {kAccessVar, kTypeVar, "TOLVEX_TEST_VORN_OKTA_API_URL"}) {
    common::env::unset(v);
  }
}

// Returns "" on success and the joined context chain for a `common::Error`. Any other exception
// propagates and fails the test.
std::string error_chain(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "";
}

// `cache_path` is relative; a later test shows it is resolved under the given root, not the
// working directory.
AuthProfileConfig profile_for(const std::string& token_url) {
  AuthProfileConfig p;
  p.client_id = "cid";
  p.client_secret = kSecret;
  p.email = "qa+admin@example.com";
  p.refresh_ttl_secs = 5000;
  p.token_url = token_url + "/token";
  p.cache_path = "cache/qa.json";
  return p;
}

// The members are written out of declared order and with an unknown "extra" member, so the reader
// must ignore both order and unknown members. Note that `refresh_at` is formatted first.
std::string cache_json(uint64_t access_at, uint64_t refresh_at) {
  return fmt::format(
      R"({{"refresh_expires_at": {}, "access_token": "A0", "refresh_token": "R0", )"
      R"("access_expires_at": {}, "extra": 1}})",
      refresh_at, access_at);
}

// In this table, an access token expiring within 30 s counts as stale, and so does a refresh token
// 30 s from expiry. An access expiry of 5 still leads to a refresh. Status 201 counts as success,
// and a refused or unparsable refresh answer falls back to the grant.
TEST(Auth, TokenFlowTakesCacheRefreshOrGrant) {
  const uint64_t now = now_secs();
  struct Case {
    std::string name;
    std::optional<std::string> cache;  // file text; none: no file
    bool service_url = false;          // export the identity service's URL
    std::vector<std::pair<int, std::string>> answers;
    std::vector<std::string> bodies;  // what the endpoint receives, in order
    std::string error;                // expected chain prefix, empty for success
    std::string token;                // exported access token on success
  };
  std::vector<Case> cases = {
      {"no cache: grant", std::nullopt, false, {{200, kAnswer}}, {kGrantBody}, "", "A1"},
      {"fresh cache", cache_json(now + 1000, now + 2000), false, {}, {}, "", "A0"},
      {"access 30s ahead: refresh", cache_json(now + 30, now + 2000), false, {{200, kAnswer}},
       {kRefreshBody}, "", "A1"},
      {"access below 30: refresh", cache_json(5, now + 2000), false, {{201, kAnswer}},
       {kRefreshBody}, "", "A1"},
      {"refresh refused: grant", cache_json(0, now + 2000), false,
       {{400, R"({"error":"nope"})"}, {200, kAnswer}}, {kRefreshBody, kGrantBody}, "", "A1"},
      {"refresh answer invalid: grant", cache_json(0, now + 2000), false,
       {{200, "{}"}, {200, kAnswer}}, {kRefreshBody, kGrantBody}, "", "A1"},
      {"both stale: grant", cache_json(now, now + 30), false, {{200, kAnswer}}, {kGrantBody}, "",
       "A1"},
      {"service URL: grant despite a fresh cache", cache_json(now + 1000, now + 2000), true,
       {{200, kAnswer}}, {kGrantBody}, "", "A1"},
      {"cache not JSON", "{not json", false, {}, {}, "parse oauth cache: ", ""},
      {"cache missing a field", R"({"access_token":"A0"})", false, {}, {},
       "parse oauth cache: missing field `refresh_token`", ""},
      {"grant refused", std::nullopt, false, {{401, R"({"error":"bad","echo":"s&cret x"})"}},
       {kGrantBody}, R"(tolvex_test grant failed: status 401: {"error":"bad","echo":"[redacted]"})", ""},
      {"answer without refresh_token", std::nullopt, false,
       {{200, R"({"access_token":"A1","expires_in":600})"}}, {kGrantBody},
       "parse token response: missing field `refresh_token`", ""},
      {"answer not an object", std::nullopt, false, {{200, R"("A-secret-token")"}}, {kGrantBody},
       "parse token response: invalid type: string, expected struct TokenResponse", ""},
  };
  // Each case gets its own root and endpoint, so no cache file, queued answer or record carries
  // over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_exports();
    testing::TempDir root;
    TokenServer server(c.answers);
    if (c.cache) root.write("cache/qa.json", *c.cache);
    // The trailing "//" checks that trailing slashes are removed before "/oauth2/default/v1/token"
    // is appended.
    if (c.service_url) common::env::set("TOLVEX_TEST_VORN_OKTA_API_URL", server.base() + "//");
    AuthProfileConfig profile = profile_for(server.base());

    std::string chain = error_chain(
        [&] { ensure_profile_token_blocking(root.path(), "qa-admin", profile); });

    std::vector<std::string> bodies;
    for (const auto& s : server.seen()) {
      bodies.push_back(s.body);
      EXPECT_EQ(s.method, "POST");
      EXPECT_EQ(s.content_type, "application/x-www-form-urlencoded");
      EXPECT_EQ(s.path, c.service_url ? "/oauth2/default/v1/token" : "/token");
    }
    EXPECT_EQ(bodies, c.bodies);
    // No secret ever reaches a message.
    for (const char* secret : {kSecret, "R0", "R1", "A0", "A1", "A-secret-token"}) {
      EXPECT_EQ(chain.find(secret), std::string::npos) << chain;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(chain.substr(0, c.error.size()), c.error) << chain;
      // An error must leave the access variable unset; `clear_exports` ran before the case, so a
      // stale value cannot pass this check.
      EXPECT_FALSE(common::env::is_set(kAccessVar));
      continue;
    }
    ASSERT_EQ(chain, "");
    EXPECT_EQ(common::env::get(kAccessVar), c.token);
    EXPECT_EQ(common::env::get(kTypeVar), "Bearer");
    auto cached = read_cache(root.path() / "cache/qa.json");
    ASSERT_TRUE(cached);
    // 5000 − 600 = 4400 when both expiry times are counted from the same second; the upper bound
    // shows the two share the same starting time.
    if (c.token == "A1") {  // fetched anew: the cache was rewritten from the answer
      EXPECT_EQ(cached->refresh_token, "R1");
      EXPECT_GE(cached->access_expires_at, now + 600);
      EXPECT_GE(cached->refresh_expires_at, now + 5000);
      EXPECT_LE(cached->refresh_expires_at - cached->access_expires_at, 4400u);
    } else {
      // A byte-for-byte comparison, including the "extra" member, proves that a fresh cache is not
      // rewritten.
      EXPECT_EQ(common::fs::read_utf8(root.path() / "cache/qa.json"), *c.cache);  // untouched
    }
  }
  clear_exports();
}

// The old file is made readable by everybody, and the umask is set to 0, so a mode of 0600 can
// only come from the new file's explicit creation mode.
TEST(Auth, CacheFileIsPrivateFromTheStartAndReplacedWhole) {
  testing::TempDir dir;
  stdfs::path path = dir.path() / "deep" / "cache.json";
  // An older cache readable by everybody is replaced, not rewritten in place.
  common::fs::write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  // The quote in the token checks JSON escaping in the written text.
  OAuthCache cache{"tok\"en", "ref", 12, 34};
  ::umask(0);  // the mode must not depend on the umask
  write_cache(path, cache);
  ::umask(022);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(common::fs::read_utf8(path),
            "{\n  \"access_token\": \"tok\\\"en\",\n  \"refresh_token\": \"ref\",\n"
            "  \"access_expires_at\": 12,\n  \"refresh_expires_at\": 34\n}");
  EXPECT_EQ(read_cache(path), cache);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(path.parent_path()), {}), 1);
  // A missing file yields no record rather than an error, which is what sends the flow to the
  // grant in the no-cache case.
  EXPECT_EQ(read_cache(dir.path() / "missing.json"), std::nullopt);
  EXPECT_EQ(error_chain([&] {
              read_cache(path.parent_path());  // a directory: metadata yes, reading no
            }).empty(),
            false);
}

// A plain file named "cache" blocks creation of the cache directory, so the write fails after the
// grant succeeded. Nothing may be exported then, since the cache is written before the export.
TEST(Auth, FailedCacheWriteExportsNothingAndRelativePathsFollowTheRoot) {
  clear_exports();
  testing::TempDir root;
  TokenServer server({{200, kAnswer}, {200, kAnswer}});
  AuthProfileConfig profile = profile_for(server.base());
  root.write("cache", "a file where the cache directory should be");
  std::string chain =
      error_chain([&] { ensure_profile_token_blocking(root.path(), "qa-admin", profile); });
  EXPECT_NE(chain, "");
  EXPECT_EQ(chain.find("A1"), std::string::npos);
  EXPECT_FALSE(common::env::is_set(kAccessVar));
  EXPECT_FALSE(common::env::is_set(kTypeVar));

  // The second queued answer serves this run. The cache file must appear under the new root and
  // not under the working directory.
  testing::TempDir other;
  ensure_profile_token_blocking(other.path(), "qa-admin", profile);
  EXPECT_TRUE(common::fs::is_file(other.path() / "cache" / "qa.json"));
  EXPECT_FALSE(common::fs::exists(common::env::current_dir() / "cache" / "qa.json"));
  clear_exports();
}

// With `token_url` unset and no service variable, the flow stops before any request with its own
// message.
TEST(Auth, TokenUrlAndUnreachableEndpoint) {
  clear_exports();
  testing::TempDir root;
  AuthProfileConfig profile = profile_for("unused");
  profile.token_url.reset();
  EXPECT_EQ(error_chain([&] { ensure_profile_token_blocking(root.path(), "qa-admin", profile); }),
            "token_url missing and okta_api service URL unavailable");
  EXPECT_EQ(error_chain([&] { service_token_url(profile); }),
            "okta_api service URL not exported; boot docker scope first: environment variable "
            "not found");

  // The variable name keeps the project's "-" ("ID-P"); the "-" to "_" rule applies to profile
  // names only.
  profile.okta_api_project = "id-p";
  profile.okta_api_service = "okta";
  common::env::set("TOLVEX_TEST_ID-P_OKTA_URL", "http://h:1//");
  EXPECT_EQ(service_token_url(profile), "http://h:1/oauth2/default/v1/token");
  common::env::unset("TOLVEX_TEST_ID-P_OKTA_URL");

  // A port with nobody listening: the request cannot be sent.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  profile.token_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/token";
  std::string chain =
      error_chain([&] { ensure_profile_token_blocking(root.path(), "qa-admin", profile); });
  EXPECT_EQ(chain.rfind("tolvex_test token request: ", 0), 0u) << chain;

  // Only http and https are spoken.
  profile.token_url = "file://" + root.write("answer.json", kAnswer).string();
  chain = error_chain([&] { ensure_profile_token_blocking(root.path(), "qa-admin", profile); });
  EXPECT_EQ(chain.rfind("tolvex_test token request: ", 0), 0u) << chain;
  EXPECT_FALSE(common::env::is_set(kAccessVar));
}

// The host "token.invalid" is never resolved; the request must reach the proxy named by
// `http_proxy`.
TEST(Auth, StandardProxyVariablesAreHonoured) {
  clear_exports();
  testing::TempDir root;
  TokenServer proxy({{200, kAnswer}});
  auto saved = common::env::get("http_proxy");
  common::env::set("http_proxy", proxy.base());
  AuthProfileConfig profile = profile_for("http://token.invalid");
  std::string chain =
      error_chain([&] { ensure_profile_token_blocking(root.path(), "qa-admin", profile); });
  // The saved value is restored before the checks, so a failing `ASSERT` below cannot leave the
  // proxy set for other tests.
  if (saved) {
    common::env::set("http_proxy", *saved);
  } else {
    common::env::unset("http_proxy");
  }
  EXPECT_EQ(chain, "");
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "http://token.invalid/token");  // the proxy's absolute form
  EXPECT_EQ(common::env::get(kAccessVar), "A1");
  clear_exports();
}

// The endpoint's certificate is self-signed and trusted by nobody, so the request must fail with
// the client's certificate error, and nothing may be exported.
TEST(Auth, HttpsCertificatesAreChecked) {
  if (!testing::on_path("openssl") || !testing::on_path("python3")) {
    GTEST_SKIP() << "needs openssl and python3";
  }
  clear_exports();
  testing::TempDir dir;
  auto made = testing::run_program(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
       "-days", "1", "-keyout", (dir.path() / "key.pem").string(), "-out",
       (dir.path() / "cert.pem").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // A TLS endpoint with a self-signed certificate that answers one request and then ends,
  // after ten seconds at the latest.
  stdfs::path script = dir.write("serve.py", R"PY(
import http.server, os, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = b'{"access_token":"A1","refresh_token":"R1","expires_in":600}'
        self.send_response(200); self.send_header("Content-Length", str(len(body)))
        self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1] + "/cert.pem", sys.argv[1] + "/key.pem")
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.timeout = 10
# Written aside and renamed, so that the port file is never seen empty.
with open(sys.argv[1] + "/port.part", "w") as f:
    f.write(str(srv.server_address[1]))
os.replace(sys.argv[1] + "/port.part", sys.argv[1] + "/port")
try:
    srv.handle_request()
except Exception:
    pass
)PY");
  std::thread server(
      [&] { testing::run_program({"python3", script.string(), dir.path().string()}); });
  // Waits up to 400 × 25 ms = 10 s for the port file, matching the endpoint's own ten-second
  // limit.
  for (int i = 0; i < 400 && !common::fs::exists(dir.path() / "port"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!common::fs::exists(dir.path() / "port")) {
    server.join();
    FAIL() << "the TLS endpoint did not start";
  }
  std::string port = common::fs::read_utf8(dir.path() / "port");
  AuthProfileConfig profile = profile_for("https://127.0.0.1:" + port);
  std::string chain =
      error_chain([&] { ensure_profile_token_blocking(dir.path(), "qa-admin", profile); });
  server.join();
  EXPECT_EQ(chain.rfind("tolvex_test token request: ", 0), 0u) << chain;
  EXPECT_NE(chain.find("certificate"), std::string::npos) << chain;
  EXPECT_FALSE(common::env::is_set(kAccessVar));
}

// With a TTL of 100 and an `expires_in` of 20, the refresh expiry lies 80 s after the access
// expiry. An `expires_in` of `UINT64_MAX` saturates instead of wrapping.
TEST(Auth, BuildCacheCountsFromNow) {
  AuthProfileConfig profile;
  profile.refresh_ttl_secs = 100;
  uint64_t before = now_secs();
  OAuthCache cache = build_cache(profile, {"a", "r", 20});
  uint64_t after = now_secs();
  EXPECT_EQ(cache.access_token, "a");
  EXPECT_EQ(cache.refresh_token, "r");
  EXPECT_GE(cache.access_expires_at, before + 20);
  EXPECT_LE(cache.access_expires_at, after + 20);
  EXPECT_EQ(cache.refresh_expires_at - cache.access_expires_at, 80u);
  EXPECT_EQ(build_cache(profile, {"a", "r", UINT64_MAX}).access_expires_at, UINT64_MAX);
}

// "ß" upper-cases to "SS" under full Unicode rules, "." is kept, and only "-" becomes "_". In the
// form encoding, the blank becomes "+" and each byte of the two-byte "é" is written as "%XX".
TEST(Auth, VariableNamesAndFormEncoding) {
  EXPECT_EQ(env_var_for_profile("qa-admin"), "TOLVEX_TEST_AUTH_QA_ADMIN_ACCESS_TOKEN");
  EXPECT_EQ(token_type_var_for_profile("qa-admin"), "TOLVEX_TEST_AUTH_QA_ADMIN_TOKEN_TYPE");
  EXPECT_EQ(env_var_for_profile("stra\xC3\x9F"
                                "e-x.y"),
            "TOLVEX_TEST_AUTH_STRASSE_X.Y_ACCESS_TOKEN");
  export_token("qa-admin", "tok");
  EXPECT_EQ(common::env::get(kAccessVar), "tok");
  EXPECT_EQ(common::env::get(kTypeVar), "Bearer");
  clear_exports();
  EXPECT_EQ(form_encode("a-Z_0.9* +&=%/\xC3\xA9"), "a-Z_0.9*+%2B%26%3D%25%2F%C3%A9");
}

}  // namespace
}  // namespace tolvex::core

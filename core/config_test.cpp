/*
 * Checks how configuration text is parsed, rendered, written and loaded. run_cases feeds YAML or
 * TOML text through parse_raw_config and compares either the exact joined error text or fields of
 * the resulting RawConfig. The write tests build a full VemTarConfig, write it, load it back and
 * require equality and a byte-identical rewrite. They also pin the exact rendered YAML and check
 * that a failed write leaves the target untouched and that a replaced file keeps its permission
 * bits. The load tests cover which candidate file is chosen, error chains, how top-level packages
 * are placed into projects, and the deprecated report_dir warning.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::core {
namespace {

using testing::TempDir;

// A case of a table: the text, and either the exact error or a check of what was read.
struct ReadCase {
  const char* name;
  const char* text;
  // When empty, the text must parse without error; otherwise e.joined() must equal this text
  // exactly.
  std::string error = "";
  // Optional: a row that only needs to parse may leave this empty.
  std::function<void(const RawConfig&)> check = {};
};

// Each case runs under its own SCOPED_TRACE and catches its own common::Error, so one bad row is
// reported and the loop goes on to the next.
void run_cases(const std::vector<ReadCase>& cases, ConfigFormat format) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
      try {
        parse_raw_config(c.text, format);
        // Reached only when an error was expected but parsing returned normally.
        ADD_FAILURE() << "no error";
      } catch (const common::Error& e) {
        EXPECT_EQ(e.joined(), c.error);
      }
    } else {
      try {
        RawConfig raw = parse_raw_config(c.text, format);
        if (c.check) c.check(raw);
      } catch (const common::Error& e) {
        // A row expected to parse but throwing is reported with its message instead of ending the
        // test.
        ADD_FAILURE() << e.joined();
      }
    }
  }
}

// The YAML table fixes the reader's rules: empty values and null words, how strictly booleans and
// enumerations are read, integer ranges, the order in which errors are reported, and key ordering.
// Error positions are one-based line and column.
TEST(ConfigYaml, ValuesAndMessages) {
  const std::vector<ReadCase> cases = {
      {"empty text has no keys", "# nothing here\n", "",
       [](const RawConfig& raw) { EXPECT_EQ(raw, RawConfig{}); }},
      {"a document with no content has no keys", "---\n", "",
       [](const RawConfig& raw) { EXPECT_EQ(raw, RawConfig{}); }},
      {"empty project takes every default", "projects:\n  api:\n", "",
       [](const RawConfig& raw) {
         // A key with an empty value reads as a default-constructed ProjectConfig.
         ASSERT_EQ(raw.projects.size(), 1u);
         EXPECT_EQ(raw.projects.at("api"), ProjectConfig{});
       }},
      {"empty defaults", "defaults:\n", "",
       [](const RawConfig& raw) {
         // An empty value for defaults gives every default, while the next row shows that an
         // explicit ~ is refused for the same record.
         const Defaults& d = raw.defaults;
         EXPECT_EQ(d.execution, ExecutionMode::Local);
         EXPECT_FALSE(d.strict);
         EXPECT_TRUE(d.coverage && d.html_report && d.open_report);
         EXPECT_EQ(d.runs_base, "target/tolvex-test/runs");
         EXPECT_EQ(d.report_dir, "target/tolvex-test/reports");
         EXPECT_EQ(d.scope, "global");
         EXPECT_EQ(d.diff_base, "main");
         EXPECT_EQ(d.coverage_ignore, ".coverageignore");
       }},
      {"null defaults", "defaults: ~\n",
       "invalid type: null, expected struct Defaults at line 1 column 11"},
      {"keys are case-sensitive", "defaults:\n  Execution: container\n", "",
       [](const RawConfig& raw) { EXPECT_EQ(raw.defaults.execution, ExecutionMode::Local); }},
      {"texts as written", "defaults:\n  scope:\n  diff_base: 5\n  runs_base: 1.0\n", "",
       [](const RawConfig& raw) {
         // For text keys an empty value reads as "", and numbers keep their written form, so 1.0
         // stays "1.0".
         EXPECT_EQ(raw.defaults.scope, "");
         EXPECT_EQ(raw.defaults.diff_base, "5");
         EXPECT_EQ(raw.defaults.runs_base, "1.0");
       }},
      {"null words are texts for text keys",
       "defaults:\n  scope: ~\n  diff_base: true\n  coverage_ignore: 'null'\n", "",
       [](const RawConfig& raw) {
         // Null words are kept literally for text keys, unlike optional keys in the next row.
         EXPECT_EQ(raw.defaults.scope, "~");
         EXPECT_EQ(raw.defaults.diff_base, "true");
         EXPECT_EQ(raw.defaults.coverage_ignore, "null");
       }},
      {"null words and empty values make optional keys absent",
       "projects:\n  p:\n    path: ~\n    diff_base: null\n    compose:\n    services:\n"
       "      s: {service: web, port: 80, health: ~, kind: 'null'}\n"
       "      t:\n        service: db\n        port: 5432\n        health:\n",
       "",
       [](const RawConfig& raw) {
         const ProjectConfig& p = raw.projects.at("p");
         // For optional keys, ~, null and an empty value all mean absent.
         EXPECT_FALSE(p.path || p.diff_base || p.compose);
         EXPECT_EQ(p.services.at("s").health, std::nullopt);
         // A quoted 'null' stays text even in a record whose other null words mean absent.
         EXPECT_EQ(p.services.at("s").kind, "null");
         EXPECT_EQ(p.services.at("t").health, std::nullopt);
       }},
      {"empty values of lists and maps",
       "packages:\n  a:\n    kinds:\n    options:\n    unit:\n", "",
       [](const RawConfig& raw) {
         const PackageConfig& a = raw.packages.at("a");
         EXPECT_TRUE(a.kinds.empty() && a.options.empty());
         // An empty value for a runner is absent; the next row shows that {} gives a present,
         // empty runner.
         EXPECT_EQ(a.unit, std::nullopt);
       }},
      {"empty runner record", "packages:\n  a:\n    unit: {}\n", "",
       [](const RawConfig& raw) { EXPECT_EQ(raw.packages.at("a").unit, ExternalRunner{}); }},
      {"options are typed JSON values",
       "packages:\n  a:\n    options: {n: 8080, s: '8080', f: 1.5, b: true, z: ~, l: [x, {k: no}]}\n",
       "",
       [](const RawConfig& raw) {
         // Options keep their YAML types: the quoted '8080' stays a string, unquoted no stays a
         // string rather than a boolean, and ~ becomes JSON null.
         EXPECT_EQ(nlohmann::json(raw.packages.at("a").options),
                   nlohmann::json::parse(
                       R"({"b":true,"f":1.5,"l":["x",{"k":"no"}],"n":8080,"s":"8080","z":null})"));
       }},
      {"booleans are the six unquoted words", "defaults:\n  strict: TRUE\n  coverage: False\n",
       "",
       [](const RawConfig& raw) {
         // Case variants of true and false are accepted, while yes and a quoted 'true' are
         // rejected below.
         EXPECT_TRUE(raw.defaults.strict);
         EXPECT_FALSE(raw.defaults.coverage);
       }},
      {"yes is not a boolean", "defaults:\n  strict: yes\n",
       "invalid type: string \"yes\", expected a boolean at line 2 column 11"},
      {"a quoted true is not a boolean", "defaults:\n  strict: 'true'\n",
       "invalid type: string \"true\", expected a boolean at line 2 column 11"},
      {"an empty boolean is refused", "defaults:\n  strict:\n",
       "invalid type: null, expected a boolean at line 2 column 10"},
      {"enumerations", "defaults:\n  execution: 'container'\npackages:\n  a:\n    runtime: node\n"
                       "    execution: local\n",
       "",
       [](const RawConfig& raw) {
         // A quoted 'container' is accepted for an enumeration, unlike a quoted boolean.
         EXPECT_EQ(raw.defaults.execution, ExecutionMode::Container);
         EXPECT_EQ(raw.packages.at("a").runtime, PackageRuntime::Node);
         EXPECT_EQ(raw.packages.at("a").execution, ExecutionMode::Local);
       }},
      {"unknown runtime", "packages:\n  a:\n    runtime: Node\n",
       "unknown variant `Node`, expected `rust` or `node` at line 3 column 14"},
      {"unknown execution", "defaults:\n  execution: docker\n",
       "unknown variant `docker`, expected `local` or `container` at line 2 column 14"},
      {"runtime as a mapping", "packages:\n  a:\n    runtime: {x: 1}\n",
       "invalid type: map, expected variant identifier at line 3 column 14"},
      {"port out of range",
       "projects:\n  p:\n    services:\n      s: {service: web, port: 70000}\n",
       "invalid value: integer `70000`, expected u16 at line 4 column 31"},
      {"negative port", "projects:\n  p:\n    services:\n      s: {service: web, port: -1}\n",
       "invalid value: integer `-1`, expected u16 at line 4 column 31"},
      {"quoted port", "projects:\n  p:\n    services:\n      s: {service: web, port: '80'}\n",
       "invalid type: string \"80\", expected u16 at line 4 column 31"},
      {"missing port", "projects:\n  p:\n    services:\n      s:\n        service: web\n",
       "missing field `port` at line 5 column 9"},
      {"missing service reported first", "projects:\n  p:\n    services:\n      s: {}\n",
       "missing field `service` at line 4 column 10"},
      {"missing auth keys in declared order",
       "auth:\n  a:\n    client_id: c\n    client_secret: s\n    audience: x\n"
       "    cache_path: t.json\n",
       "missing field `issuer` at line 3 column 5"},
      {"auth defaults",
       "auth:\n  a: {issuer: i, client_id: c, client_secret: s, audience: x, email: e, "
       "cache_path: t.json}\n",
       "",
       [](const RawConfig& raw) {
         // Fields left out of an auth profile take these defaults: an empty profile, TTLs of 3600
         // and 28800 seconds, and absent optional URLs and names.
         const AuthProfileConfig& a = raw.auth.at("a");
         EXPECT_EQ(a.profile, "");
         EXPECT_EQ(a.access_ttl_secs, 3600u);
         EXPECT_EQ(a.refresh_ttl_secs, 28800u);
         // Each of the three optional profile fields is still unset when only the required keys
         // are given.
         EXPECT_FALSE(a.token_url || a.okta_api_project || a.okta_api_service);
       }},
      {"wrong value before missing key",
       "projects:\n  p:\n    services:\n      s: {port: x}\n",
       "invalid type: string \"x\", expected u16 at line 4 column 17"},
      {"a repeated map key keeps the later entry",
       "projects:\n  api:\n    path: one\n  api:\n    path: two\n", "",
       [](const RawConfig& raw) { EXPECT_EQ(raw.projects.at("api").path, "two"); }},
      {"a repeated record key is refused", "projects:\n  api:\n    path: one\n    path: two\n",
       "duplicate field `path` at line 4 column 5"},
      {"byte order of keys", "projects:\n  web:\n  api:\n  db:\n  alpha:\n  Zeta:\n", "",
       [](const RawConfig& raw) {
         // Keys come back in byte order, so the ASCII uppercase "Zeta" sorts before every
         // lowercase key.
         std::vector<std::string> keys;
         for (const auto& [k, v] : raw.projects) keys.push_back(k);
         EXPECT_EQ(keys, (std::vector<std::string>{"Zeta", "alpha", "api", "db", "web"}));
       }},
      {"aliases and the merge key",
       "projects:\n  api:\n    services:\n      web: &web {service: web, port: 80}\n"
       "      copy: *web\n    packages:\n      a:\n        <<: {adapter: cargo}\n"
       "  <<:\n    path: merged\n",
       "",
       [](const RawConfig& raw) {
         // The alias copies the whole service, but the merge key is not applied: the package gets
         // no adapter, and "<<" under projects becomes a project with that literal name.
         const ProjectConfig& api = raw.projects.at("api");
         EXPECT_EQ(api.services.at("copy"), api.services.at("web"));
         EXPECT_EQ(api.packages.at("a").adapter, std::nullopt);
         EXPECT_EQ(raw.projects.at("<<").path, "merged");
       }},
      {"two documents", "projects: {}\n---\nprojects: {}\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"a list for a text", "defaults:\n  scope: [a]\n",
       "invalid type: sequence, expected a string at line 2 column 10"},
      {"a text for a record", "projects:\n  api: 5\n",
       "invalid type: integer `5`, expected struct ProjectConfig at line 2 column 8"},
      {"scope record", "scopes:\n  s:\n    projects: [api]\n    services:\n      api: [web]\n",
       "",
       [](const RawConfig& raw) {
         // A scope maps project names to lists of service names.
         EXPECT_EQ(raw.scopes.at("s").projects, std::vector<std::string>{"api"});
         EXPECT_EQ(raw.scopes.at("s").services.at("api"), std::vector<std::string>{"web"});
       }},
      {"scope without projects", "scopes:\n  s: {}\n",
       "missing field `projects` at line 2 column 6"},
      {"adapter record", "adapters:\n  x:\n    command: run.sh\n", "",
       [](const RawConfig& raw) {
         // timeout_secs defaults to 1800 when the adapter does not set it.
         EXPECT_EQ(raw.adapters.at("x").command, "run.sh");
         EXPECT_EQ(raw.adapters.at("x").timeout_secs, 1800u);
       }},
      {"adapter without command", "adapters:\n  x: {args: [a]}\n",
       "missing field `command` at line 2 column 6"},
      {"top-level mapping required", "- a\n",
       "invalid type: sequence, expected struct RawConfig at line 1 column 1"},
  };
  // All YAML rows use the same runner, so errors are compared after joining.
  run_cases(cases, ConfigFormat::Yaml);
}

// The TOML table checks that tables, inline tables and dotted keys read the same, that records may
// be written as positional arrays, and the exact text of errors, including the source excerpt and
// caret.
TEST(ConfigToml, ValuesAndMessages) {
  // Builds the expected TOML error: a position line, a gutter, the numbered source line, a caret
  // after caret spaces, then the message. For example, header(2, 13, "diff_base = 5", 12, ...)
  // puts the caret under the 5 at column 13.
  auto header = [](int line, int column, const char* excerpt, int caret, const char* msg) {
    return fmt::format("TOML parse error at line {}, column {}\n  |\n{} | {}\n  | {}^\n{}\n", line,
                       column, line, excerpt, std::string(caret, ' '), msg);
  };
  const std::vector<ReadCase> cases = {
      {"tables, inline tables and dotted keys read alike",
       "[projects.a]\npath = 'x'\n[projects]\nb = { path = 'x' }\nc.path = 'x'\n", "",
       [](const RawConfig& raw) {
         // All three forms must give equal records.
         EXPECT_EQ(raw.projects.at("a"), raw.projects.at("b"));
         EXPECT_EQ(raw.projects.at("a"), raw.projects.at("c"));
       }},
      {"defaults as an array", "defaults = ['container', true]\n", "",
       [](const RawConfig& raw) {
         // A positional array fills fields in declaration order, so 'container' sets execution and
         // true sets strict, while the rest keep their defaults.
         Defaults expected;
         expected.execution = ExecutionMode::Container;
         expected.strict = true;
         EXPECT_EQ(raw.defaults, expected);
       }},
      {"defaults as an empty array", "defaults = []\n", "",
       [](const RawConfig& raw) { EXPECT_EQ(raw.defaults, Defaults{}); }},
      {"service array with an extra element",
       "[projects.p.services]\ns = ['web', 80, '/health', 'http', 5]\n", "",
       [](const RawConfig& raw) {
         // The fifth array element is ignored, and the first four fill service, port, health and
         // kind.
         EXPECT_EQ(raw.projects.at("p").services.at("s"),
                   (ServiceConfig{"web", 80, "/health", "http"}));
       }},
      {"service array too short", "[projects.p.services]\ns = ['web']\n",
       header(2, 5, "s = ['web']", 4,
              "invalid length 1, expected struct ServiceConfig with 4 elements")},
      {"text must be a string", "[defaults]\ndiff_base = 5\n",
       header(2, 13, "diff_base = 5", 12, "invalid type: integer `5`, expected a string")},
      {"duplicate key before any record", "[defaults]\nstrict = 1\nstrict = true\n",
       header(3, 1, "strict = true", 0, "duplicate key `strict` in table `defaults`")},
      {"duplicate key at the root", "packages = {}\npackages = {}\n",
       header(2, 1, "packages = {}", 0, "duplicate key `packages` in document root")},
      {"port out of range", "[projects.p.services.s]\nservice = 'w'\nport = 70000\n",
       header(3, 8, "port = 70000", 7, "invalid value: integer `70000`, expected u16")},
      {"unknown runtime", "[packages.a]\nruntime = 'Node'\n",
       header(2, 11, "runtime = 'Node'", 10,
              "unknown variant `Node`, expected `rust` or `node`")},
      {"scope array", "[scopes]\ns = []\n",
       header(2, 5, "s = []", 4, "invalid length 0, expected struct ScopeConfig with 2 elements")},
      {"adapter array", "[adapters]\nx = []\n",
       header(2, 5, "x = []", 4,
              "invalid length 0, expected struct AdapterConfig with 3 elements")},
      {"a boolean for a text", "[packages.a]\nadapter = true\n",
       header(2, 11, "adapter = true", 10, "invalid type: boolean `true`, expected a string")},
      // With auth profiles in the text the excerpt is left out: it could show a secret.
      {"auth array too short", "[auth]\na = []\n",
       "TOML parse error at line 2, column 5\n"
       "invalid length 1, expected struct AuthProfileConfig with 12 elements\n"},
      {"secret of the wrong type is not shown",
       "[auth.a]\nissuer = 'i'\nclient_id = 'c'\nclient_secret = 98765\n",
       "TOML parse error at line 4, column 17\ninvalid type: integer, expected a string\n"},
      {"syntax error near a secret",
       "[auth.a]\nclient_secret = \"hunter2\" x\n",
       "TOML parse error at line 2, column 27\nexpected a comment or whitespace, saw 'x'\n"},
  };
  // In the auth rows the expected text has no excerpt lines; only the position and the message are
  // kept.
  run_cases(cases, ConfigFormat::Toml);
}

// A configuration that uses every record and every form of value the writer knows.
VemTarConfig full_config(const stdfs::path& root) {
  // The values are chosen to test quoting and round trips: an empty scope, a numeric-looking
  // diff_base, a secret containing ": #", the text "null" in an optional field, the ports 0 and
  // 65535, nested JSON options, a multi-line string, and empty runners that must stay present.
  VemTarConfig c;
  c.root = root;
  c.config_path = root / "tolvex-test.yaml";
  c.adapters["ext"] = AdapterConfig{"./adapter.sh", {}, 60};
  c.adapters["ext2"] = AdapterConfig{"bin/x", {"--flag", "true"}, 1800};
  c.defaults.execution = ExecutionMode::Container;
  c.defaults.strict = true;
  c.defaults.open_report = false;
  c.defaults.report_dir = "./target/tolvex-test/reports";
  // An empty scope must be written so that it reads back as "" rather than being dropped.
  c.defaults.scope = "";
  // "1.0" must be quoted on output or it would read back as a number.
  c.defaults.diff_base = "1.0";
  AuthProfileConfig a;
  a.issuer = "https://issuer.example";
  a.client_id = "id";
  a.client_secret = "s3cret: #x";
  a.audience = "api";
  a.email = "me@example.com";
  a.access_ttl_secs = 0;
  a.token_url = "http://localhost/token";
  a.cache_path = "target/token.json";
  // The text "null" must come back as a set value, not as absent.
  a.okta_api_service = "null";
  c.auth["dev"] = a;
  ProjectConfig api;
  api.path = "services";
  api.diff_base = "origin/main";
  api.compose = "docker-compose.yml";
  api.services["web"] = ServiceConfig{"web", 65535, "/health", std::nullopt};
  // Port 0 and, above, 65535 are the two ends of the u16 range.
  api.services["db"] = ServiceConfig{"postgres", 0, std::nullopt, "tcp"};
  PackageConfig pkg;
  pkg.adapter = "cargo";
  pkg.execution = ExecutionMode::Local;
  pkg.options["nested"] = nlohmann::json::parse(R"({"z":[1,-2,2.5,null,"~"],"a":{"b":false}})");
  pkg.options["text"] = "multi\nline\n";
  pkg.integration = ExternalRunner{"cargo", "db", {{"k", 1}}, "", {}, std::nullopt};
  pkg.kinds = {"unit", "integration", "visual"};
  pkg.manifest = "services/api/Cargo.toml";
  // An empty runner is different from an absent one and must survive the round trip as present.
  pkg.unit = ExternalRunner{};
  pkg.ui = ExternalRunner{std::nullopt, std::nullopt, {}, "npx playwright test", {"--a", "8080"},
                          "web"};
  api.packages["api"] = pkg;
  api.packages["bare"] = PackageConfig{};
  PackageConfig node;
  node.runtime = PackageRuntime::Node;
  node.visual = ExternalRunner{};
  node.functional = ExternalRunner{"command", "all", {}, "echo", {}, std::nullopt};
  api.packages["web"] = node;
  api.functional = ExternalRunner{"command", std::nullopt, {}, "make test", {}, "."};
  api.ui = ExternalRunner{};
  c.projects["api"] = api;
  c.projects["empty"] = ProjectConfig{};
  c.projects["empty"].path = "empty";
  c.scopes["db"] = ScopeConfig{{"api"}, {{"api", {"db", "web"}}}};
  // An empty scope has no projects; the ExactDocument test shows it is written as projects: [].
  c.scopes["none"] = ScopeConfig{};
  return c;
}

TEST(ConfigWrite, RoundTripAndStableText) {
  TempDir dir;
  VemTarConfig config = full_config(dir.path());
  config.write();
  // The first written text is kept so that a second write can be compared with it byte for byte.
  std::string first = common::fs::read_utf8(config.config_path);
  ::testing::internal::CaptureStderr();
  VemTarConfig loaded = VemTarConfig::load(dir.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  // The report_dir differs from the default (leading "."), so it is written and warned of.
  EXPECT_NE(err.find("defaults.report_dir is deprecated"), std::string::npos);
  // The load must rebuild every field, including root and config_path, for this equality to hold.
  EXPECT_EQ(loaded, config);
  loaded.write();
  // Writing what was loaded must reproduce the same bytes, so the output is stable.
  EXPECT_EQ(common::fs::read_utf8(config.config_path), first);
}

TEST(ConfigWrite, ExactDocument) {
  VemTarConfig c;
  c.config_path = "tolvex-test.yaml";
  // This report_dir counts as the default (see DefaultReportDir), so it is left out of the
  // document below.
  c.defaults.report_dir = "target//tolvex-test/reports/";
  ProjectConfig p;
  // A digit-only path must be written quoted, as '8080', so it reads back as text.
  p.path = "8080";
  p.packages["bare"] = PackageConfig{};
  PackageConfig node;
  node.runtime = PackageRuntime::Node;
  node.kinds = {"unit"};
  node.unit = ExternalRunner{};
  p.packages["web"] = node;
  p.services["s"] = ServiceConfig{"web", 80, std::nullopt, std::nullopt};
  c.projects["api"] = p;
  c.projects["nothing"] = ProjectConfig{};
  c.scopes["s"] = ScopeConfig{};
  // The expected text shows that some unset package fields are written as null, while unset
  // runners such as unit and ui, the rust runtime and empty kinds are left out. An empty project
  // is written as {}.
  EXPECT_EQ(render_config_yaml(c),
            "adapters: {}\n"
            "defaults:\n"
            "  execution: local\n"
            "  strict: false\n"
            "  coverage: true\n"
            "  html_report: true\n"
            "  open_report: true\n"
            "  runs_base: target/tolvex-test/runs\n"
            "  scope: global\n"
            "  diff_base: main\n"
            "  coverage_ignore: .coverageignore\n"
            "projects:\n"
            "  api:\n"
            "    path: '8080'\n"
            "    services:\n"
            "      s:\n"
            "        service: web\n"
            "        port: 80\n"
            "    packages:\n"
            "      bare:\n"
            "        adapter: null\n"
            "        execution: null\n"
            "        options: {}\n"
            "        integration: null\n"
            "        visual: null\n"
            "      web:\n"
            "        adapter: null\n"
            "        execution: null\n"
            "        options: {}\n"
            "        integration: null\n"
            "        visual: null\n"
            "        runtime: node\n"
            "        kinds:\n"
            "        - unit\n"
            "        unit:\n"
            "          adapter: null\n"
            "          scope: null\n"
            "          options: {}\n"
            "          command: ''\n"
            "  nothing: {}\n"
            "packages: {}\n"
            "scopes:\n"
            "  s:\n"
            "    projects: []\n");
}

TEST(ConfigWrite, FailuresLeaveFilesAlone) {
  TempDir dir;
  VemTarConfig c;
  // The parent directory does not exist, so the write must fail.
  c.config_path = dir.path() / "missing" / "tolvex-test.yaml";
  try {
    c.write();
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    // The first entry of the chain names the action and the full path.
    EXPECT_EQ(e.chain().front(), "write " + c.config_path.string());
  }
  // A failed write must not create the missing directory.
  EXPECT_FALSE(common::fs::exists(dir.path() / "missing"));

  c.config_path = dir.write("tolvex-test.yaml", "old\n");
  // A byte that is not valid UTF-8 makes serialization fail before anything is written.
  c.defaults.runs_base = "bad\xff";
  try {
    c.write();
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    // This message names only the file name, unlike the write failure above.
    EXPECT_EQ(e.chain().front(), "serialize tolvex-test.yaml");
  }
  // The existing file keeps its old content when serialization fails.
  EXPECT_EQ(common::fs::read_utf8(c.config_path), "old\n");
  // Nothing else is left in the directory, no temporary file either.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir.path())) ++entries;
  // Exactly one entry, the original file, shows that no temporary file was left behind.
  EXPECT_EQ(entries, 1u);
}

TEST(ConfigWrite, ReplacedFileKeepsItsMode) {
  TempDir dir;
  VemTarConfig c;
  c.config_path = dir.write("tolvex-test.yaml", "old\n");
  // Permissions are narrowed first so the test can check that a replacing write keeps them.
  ASSERT_EQ(::chmod(c.config_path.c_str(), 0600), 0);
  c.write();
  struct stat st;
  ASSERT_EQ(::stat(c.config_path.c_str(), &st), 0);
  // Only the permission bits are compared, masking out the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Writing a default VemTarConfig and loading it back gives default Defaults.
  EXPECT_EQ(VemTarConfig::load(dir.path()).defaults, Defaults{});
}

TEST(ConfigWrite, DefaultReportDir) {
  // The cases show that a doubled slash, a trailing slash and a "." segment still match the
  // default, while a leading "./", an absolute path, a change of case, a shorter path or a longer
  // path do not.
  const std::pair<const char*, bool> cases[] = {
      {"target/tolvex-test/reports", true},   {"target//tolvex-test/reports", true},
      {"target/tolvex-test/reports/", true},  {"target/./tolvex-test/reports", true},
      {"./target/tolvex-test/reports", false}, {"/target/tolvex-test/reports", false},
      {"target/tolvex-test/Reports", false},  {"target/tolvex-test", false},
      {"target/tolvex-test/reports/x", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(is_default_report_dir(path), expected) << path;
  }
}

TEST(ConfigLoad, FileChoiceAndErrors) {
  {
    TempDir dir;
    ::testing::internal::CaptureStderr();
    // A missing directory is not an error: the result has default values, the root set to the
    // given path, config_path naming the .yaml file, and no warning.
    VemTarConfig c = VemTarConfig::load(dir.path() / "absent");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    VemTarConfig expected;
    expected.root = dir.path() / "absent";
    expected.config_path = dir.path() / "absent" / "tolvex-test.yaml";
    EXPECT_EQ(c, expected);
  }
  {
    TempDir dir;
    dir.write("tolvex-test.yaml", "# only comments\n");
    dir.write("tolvex-test.toml", "[projects.api]\n");
    // The .yaml file is chosen over the .toml one even though it holds only comments, so no
    // projects are read.
    VemTarConfig c = VemTarConfig::load(dir.path());
    EXPECT_TRUE(c.projects.empty());
    EXPECT_EQ(c.config_path, dir.path() / "tolvex-test.yaml");
  }
  {
    TempDir dir;
    // A dangling symlink named .yaml is passed over and the .yml file is used.
    stdfs::create_symlink(dir.path() / "nowhere", dir.path() / "tolvex-test.yaml");
    dir.write("tolvex-test.yml", "projects:\n  web:\n  api:\n    path: .\n");
    VemTarConfig c = VemTarConfig::load(dir.path());
    EXPECT_EQ(c.config_path, dir.path() / "tolvex-test.yml");
    // A project with no path gets its key as its path after loading.
    EXPECT_EQ(c.projects.at("web").path, "web");
    EXPECT_EQ(c.projects.at("api").path, ".");
  }
  {
    TempDir dir;
    // A directory with the .yaml name is not passed over; reading it fails with the operating
    // system's error text.
    stdfs::create_directory(dir.path() / "tolvex-test.yaml");
    dir.write("tolvex-test.yml", "projects: {}\n");
    try {
      VemTarConfig::load(dir.path());
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.chain(), (std::vector<std::string>{
                               "read " + (dir.path() / "tolvex-test.yaml").string(),
                               "Is a directory (os error 21)"}));
    }
  }
  {
    TempDir dir;
    dir.write("tolvex-test.toml", "report_dir = 1\n[defaults]\nstrict = 'yes'\n");
    ::testing::internal::CaptureStderr();
    try {
      VemTarConfig::load(dir.path());
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      ASSERT_EQ(e.chain().size(), 2u);
      EXPECT_EQ(e.chain()[0], "parse " + (dir.path() / "tolvex-test.toml").string());
      EXPECT_EQ(e.chain()[1].rfind("TOML parse error at line 3, column 10\n", 0), 0u);
    }
    // No report_dir warning is printed when parsing fails, even though the text has "report_dir
    // =".
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    TempDir dir;
    // Invalid UTF-8 fails while reading, before parsing.
    dir.write("tolvex-test.yaml", "a: \xff\n");
    try {
      VemTarConfig::load(dir.path());
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.chain().front(), "read " + (dir.path() / "tolvex-test.yaml").string());
    }
  }
}

TEST(ConfigLoad, TopLevelPackagesGoToTheFirstProjectHoldingThem) {
  // api has the path "services" and web uses its key as its path, and api comes first in key
  // order. "own" is listed both under web and at the top level, and "lost" has no manifest
  // anywhere.
  const char* config =
      "projects:\n  api:\n    path: services\n  web:\n    packages:\n      own: {adapter: x}\n"
      "packages:\n  billing: {adapter: cargo}\n  own: {adapter: y}\n  lost: {}\n";
  struct Case {
    const char* name;
    // Each file is created relative to the root; a trailing "/" creates a directory instead.
    std::vector<const char*> files;  // made under the root (a trailing "/" makes a directory)
    // An empty string means no project should receive billing.
    const char* billing_in;          // the project that receives billing, "" for none
  };
  const Case cases[] = {
      {"both hold it: key order wins",
       {"services/billing/Cargo.toml", "web/billing/package.json"},
       "api"},
      {"only the second holds it", {"web/billing/package.json"}, "web"},
      {"a directory named like the manifest counts", {"services/billing/Cargo.toml/"}, "api"},
      {"nobody holds it", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("tolvex-test.yaml", config);
    // services/own/Cargo.toml lies under api's path, so it checks that the top-level "own" is not
    // handed to api.
    dir.write("services/own/Cargo.toml", "");
    for (std::string f : c.files) {
      if (f.back() == '/') {
        stdfs::create_directories(dir.path() / f);
      } else {
        dir.write(f, "");
      }
    }
    VemTarConfig loaded = VemTarConfig::load(dir.path());
    for (const auto& [key, project] : loaded.projects) {
      // Exactly the expected project holds billing, and "lost", with no manifest anywhere, ends up
      // in no project.
      EXPECT_EQ(project.packages.count("billing") == 1, key == c.billing_in) << key;
      EXPECT_EQ(project.packages.count("lost"), 0u);
    }
    // A non-empty name means a project did receive billing, so its top-level adapter is checked.
    if (*c.billing_in) {
      EXPECT_EQ(loaded.projects.at(c.billing_in).packages.at("billing").adapter, "cargo");
    }
    // A package that a project lists stays as that project lists it and goes nowhere else.
    EXPECT_EQ(loaded.projects.at("web").packages.at("own").adapter, "x");
    // web's own listing keeps adapter x, and the top-level entry of the same name goes nowhere
    // else.
    EXPECT_EQ(loaded.projects.at("api").packages.count("own"), 0u);
  }
}

TEST(ConfigLoad, ReportDirWarningTriggers) {
  const std::string warning =
      "warning: defaults.report_dir is deprecated; use defaults.runs_base and per-run "
      "directories under {runs_base}/{run-id}/\n";
  // Pins the exact length of the warning text so that any edit to it shows up here.
  ASSERT_EQ(warning.size(), 119u);
  const struct {
    const char* file;
    const char* text;
    bool warns;
  } cases[] = {
      {"tolvex-test.yaml", "defaults:\n  report_dir: x\n", true},
      {"tolvex-test.yaml", "# report_dir: mentioned in a comment\n", true},
      {"tolvex-test.yaml", "defaults:\n  report_dir : x\n", false},
      {"tolvex-test.yaml", "defaults:\n  runs_base: x\n", false},
      {"tolvex-test.toml", "[defaults]\nreport_dir = 'x'\n", true},
      {"tolvex-test.toml", "[defaults]\nreport_dir= 'x'\n", false},
  };
  // The cases show that the warning follows the raw text: in YAML it fires on "report_dir:"
  // anywhere, even in a comment, but not on "report_dir :". In TOML it fires on "report_dir =" but
  // not on "report_dir=".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    dir.write(c.file, c.text);
    ::testing::internal::CaptureStderr();
    VemTarConfig::load(dir.path());
    // Each load is checked on its own, with stderr captured around that single call.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warns ? warning : "");
  }
}

}  // namespace
}  // namespace tolvex::core

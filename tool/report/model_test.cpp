#include "tool/report/model.hpp"

#include <gtest/gtest.h>

namespace tolvex::report {
namespace {

using nlohmann::json;

IntegrationRow read(const json& row) {
  auto out = integration_row_from_json(row);
  EXPECT_TRUE(out.has_value()) << row.dump();
  return out.value_or(IntegrationRow{});
}

json base() { return json{{"project", "shop"}, {"suite", "api"}, {"test", "checkout_adds_item"}}; }

TEST(ReportRows, StatusHttpAndReason) {
  struct Case {
    json extra;
    std::string status, http;
    std::optional<std::string> reason;
  } cases[] = {
      {{{"status", 204}}, "ok", "204", std::nullopt},
      {{{"status", 500}, {"passed", true}}, "ok", "500", std::nullopt},
      {{{"status", 200}, {"passed", false}}, "FAIL", "200", "HTTP 200"},
      {json::object(), "FAIL", "ERR", "HTTP ERR"},
      {{{"response_body", "  boom \n"}}, "FAIL", "ERR", "HTTP ERR: boom"},
      {{{"status", 404}, {"reason", "gone"}}, "FAIL", "404", "gone"},
      {{{"status", -1}, {"passed", true}}, "ok", "ERR", std::nullopt},
      {{{"status", "500"}}, "500", "500", std::nullopt},
      {{{"status", "ok"}, {"reason", ""}}, "ok", "ok", std::nullopt},
      {{{"status", "skipped"}, {"reason", "no docker"}}, "skipped", "no docker", "no docker"},
      {{{"status", "skipped"}, {"reason", ""}}, "skipped", "", std::nullopt},
  };
  for (const auto& c : cases) {
    json row = base();
    row.update(c.extra);
    IntegrationRow r = read(row);
    EXPECT_EQ(r.status, c.status) << row.dump();
    EXPECT_EQ(r.http, c.http) << row.dump();
    EXPECT_EQ(r.reason, c.reason) << row.dump();
  }
}

TEST(ReportRows, FieldsTargetAndTags) {
  json row = base();
  row["target_project"] = "shop";
  row["elapsed_ms"] = 12.5;
  IntegrationRow r = read(row);
  EXPECT_EQ(r.target, "shop.");
  EXPECT_EQ(r.elapsed_ms, 0u);
  EXPECT_EQ(r.full_name, "shop_project_api_suite_checkout_adds_item_test");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"", "adds", "api", "checkout", "item", "shop"}));
  row["target_service"] = "web";
  row["elapsed_ms"] = -3;
  row["full_name"] = "";
  r = read(row);
  EXPECT_EQ(r.target, "shop.web");
  EXPECT_EQ(r.elapsed_ms, 0u);
  EXPECT_EQ(r.full_name, "");
  row["target_project"] = "";
  EXPECT_EQ(read(row).target, "-");

  EXPECT_FALSE(integration_row_from_json(json{{"project", "a"}, {"suite", "b"}}));
  EXPECT_FALSE(integration_row_from_json(json{{"project", "a"}, {"suite", "b"}, {"test", 3}}));
  EXPECT_EQ(derive_tags("p", "s", "", "__a__p_b_"),
            (std::vector<std::string>{"", "a", "b", "p", "s"}));
}

TEST(ReportRows, FailureReasonCutsBodyTo500Characters) {
  std::string body;
  for (int i = 0; i < 600; ++i) body += "\u00e9";
  json row = base();
  row["response_body"] = " " + body;
  std::string reason = generated_failure_reason(row, 503);
  std::string expected = "HTTP 503: ";
  for (int i = 0; i < 500; ++i) expected += "\u00e9";
  EXPECT_EQ(reason, expected);
  row["response_body"] = " \n ";
  EXPECT_EQ(generated_failure_reason(row, 0), "HTTP ERR");
}

IntegrationRow row(std::string name, std::string status, uint64_t ms,
                   std::optional<std::string> reason = std::nullopt, std::string method = "") {
  IntegrationRow r;
  r.full_name = std::move(name);
  r.status = std::move(status);
  r.http = r.status;
  r.elapsed_ms = ms;
  r.reason = std::move(reason);
  r.method = std::move(method);
  return r;
}

TEST(ReportRows, MergeByFullName) {
  auto merged = merge_integration_rows({row("t", "ok", 120), row("t", "FAIL", 30, "bad")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].status, "FAIL");
  EXPECT_EQ(merged[0].reason, "bad");
  EXPECT_EQ(merged[0].elapsed_ms, 150u);
  EXPECT_EQ(merged[0].http, "ok");

  merged = merge_integration_rows(
      {row("t", "FAIL", 1, "first"), row("t", "skipped", UINT64_MAX, "later")});
  EXPECT_EQ(merged[0].status, "FAIL");
  EXPECT_EQ(merged[0].reason, "first");
  EXPECT_EQ(merged[0].elapsed_ms, UINT64_MAX);

  merged = merge_integration_rows({row("t", "skipped", 0, "why"), row("t", "ok", 0)});
  EXPECT_EQ(merged[0].status, "skipped");
  merged = merge_integration_rows({row("t", "FAIL", 0, "why"), row("t", "FAIL", 0)});
  EXPECT_EQ(merged[0].reason, std::nullopt);

  merged = merge_integration_rows({row("t", "ok", 0, {}, "GET"), row("t", "ok", 0, {}, "POST"),
                                   row("t", "ok", 0, {}, "GET"), row("t", "ok", 0, {}, "")});
  EXPECT_EQ(merged[0].method, "GET\nPOST");

  merged = merge_integration_rows({row("alpha", "ok", 0), row("Zeta", "ok", 0)});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].full_name, "Zeta");
  EXPECT_EQ(merged[1].full_name, "alpha");
}

TEST(ReportRows, StatusLineCut) {
  ReportSnapshot s;
  s.ok = true;
  s.run_id = "20260101-000000-abcdef";
  s.html_path = "/r/index.html";
  std::string line = format_status_line(s, 200);
  EXPECT_EQ(line.size(), 200u);
  EXPECT_EQ(format_status_line(s, 10), "tolvex-...");
  EXPECT_EQ(format_status_line(s, 2), "..");
}

}  // namespace
}  // namespace tolvex::report

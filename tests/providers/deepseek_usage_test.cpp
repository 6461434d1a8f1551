// The platform's monthly usage and cost reports: where the report sits in the reply, what counts
// towards which figure, today's entry at UTC+8, and the order of the rows before and after costs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/providers/deepseek.hpp"
#include "fakes/fake_deepseek.hpp"

namespace quibrelle::providers::deepseek {
namespace {

using fakes::FakeDeepseek;
using fakes::FakeUsageDay;
using fakes::FakeUsageEntry;

// 2026-01-04 23:30 UTC: 2026-01-05 at UTC+8.
const Clock kClock = [] { return std::int64_t{1767569400}; };

Json reply_with(Json biz_data) { return FakeDeepseek::platform_envelope(std::move(biz_data)); }

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros work only in functions returning
// void. Bad JSON thus records a failure with the parser's message and the test goes on with a
// default Json.
Json parse(const char* text) {
  auto j = parse_json(text);
  EXPECT_TRUE(j) << j.error();
  return j ? *j : Json();
}

// Keeps row order and repeated names, so one comparison checks the number of rows, their order and
// their duplicates.
std::vector<std::string> names(const std::vector<ModelUsageSummary>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.modelName);
  return out;
}

TEST(DeepseekUsageReport, FindsTheReportObjectOrGivesNoResult) {
  struct Case {
    const char* name;
    const char* json;
    bool found;
  };
  // Presence of the key decides, not its value: a null biz_data still hides a good bizData. In an
  // array only the first element is looked at, so a usable second element gives no result. The
  // report counts as found only when total is an array, even an empty one.
  const Case cases[] = {
      {"biz_data object", R"({"data":{"biz_data":{"total":[]}}})", true},
      {"bizData when biz_data is absent", R"({"data":{"bizData":{"total":[]}}})", true},
      {"biz_data null wins over bizData", R"({"data":{"biz_data":null,"bizData":{"total":[]}}})", false},
      {"array: first element", R"({"data":{"biz_data":[{"total":[]},{"x":1}]}})", true},
      {"array whose first element lacks total", R"({"data":{"biz_data":[{"x":1},{"total":[]}]}})", false},
      {"empty array", R"({"data":{"biz_data":[]}})", false},
      {"total missing", R"({"data":{"biz_data":{"days":[]}}})", false},
      {"total an object", R"({"data":{"biz_data":{"total":{}}}})", false},
      {"no data", R"({"code":40003,"msg":"Authorization Failed"})", false},
      {"data not an object", R"({"data":[1]})", false},
      {"reply not an object", R"([1,2])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json j = parse(c.json);
    // Both parsers run on each reply because they must agree on where the report sits; a change to
    // the lookup in just one of them fails here.
    EXPECT_EQ(parse_platform_usage_totals(j, kClock).has_value(), c.found);
    EXPECT_EQ(parse_platform_cost_totals(j, kClock).has_value(), c.found);
  }
}

TEST(DeepseekUsageReport, SumsMonthPerModelAndToday) {
  // One reply feeds both parsers, which treat the same items by different rules. Amounts are text:
  // " 50 " is read despite its spaces, while "abc", "1e999" (too large for a double) and "NaN"
  // each count as zero.
  const Json reply = reply_with(FakeDeepseek::usage_report(
      {
          {"deepseek-chat",
           {{"PROMPT_TOKEN", "100"},
            {"PROMPT_CACHE_HIT_TOKEN", "20"},
            {"PROMPT_CACHE_MISS_TOKEN", "30"},
            {"RESPONSE_TOKEN", " 50 "},
            {"REQUEST", "4"},
            {"prompt_token", "1000"},  // wrong case: no usage counter
            {"OTHER", "7"}}},
          {"", {{"RESPONSE_TOKEN", "5"}, {"REQUEST", "1"}}},  // no model: month only
          {"deepseek-reasoner", {{"PROMPT_TOKEN", "abc"}, {"RESPONSE_TOKEN", "1e999"}, {"REQUEST", "NaN"}}},
      },
      {
          {"2026-01-04", {{"deepseek-chat", {{"PROMPT_TOKEN", "999"}}}}},
          {"2026-01-05",
           {{"deepseek-chat", {{"PROMPT_TOKEN", "10"}, {"RESPONSE_TOKEN", "3"}, {"REQUEST", "2"}}},
            {"", {{"PROMPT_CACHE_HIT_TOKEN", "1"}, {"PROMPT_CACHE_MISS_TOKEN", "2"}}}}},
          {"2026-01-05", {{"deepseek-chat", {{"PROMPT_TOKEN", "5000"}}}}},  // a later duplicate is ignored
      }));
  auto report = parse_platform_usage_totals(reply, kClock);
  ASSERT_TRUE(report);
  EXPECT_DOUBLE_EQ(report->month.prompt_tokens, 100);
  EXPECT_DOUBLE_EQ(report->month.prompt_cache_hit_tokens, 20);
  EXPECT_DOUBLE_EQ(report->month.prompt_cache_miss_tokens, 30);
  // The entry without a model still counts towards the month: 50 + 5 response tokens, and 4 + 1
  // requests below.
  EXPECT_DOUBLE_EQ(report->month.response_tokens, 55);
  EXPECT_DOUBLE_EQ(report->month.requests, 5);
  // The first entry dated 2026-01-05 supplies today's figures: the 999 of the day before and the
  // 5000 of the repeated date stay out. The nameless entry adds its cache counts here too.
  EXPECT_DOUBLE_EQ(report->today.prompt_tokens, 10);
  EXPECT_DOUBLE_EQ(report->today.prompt_cache_hit_tokens, 1);
  EXPECT_DOUBLE_EQ(report->today.prompt_cache_miss_tokens, 2);
  EXPECT_DOUBLE_EQ(report->today.response_tokens, 3);
  EXPECT_DOUBLE_EQ(report->today.requests, 2);

  ASSERT_EQ(report->models.size(), 2u);
  // Tokens are the four counters together, 100 + 20 + 30 + 50 = 200, and 4 is the request count.
  // The second 200 is quota, which holds the token count until costs are merged. The lower-case
  // 1000 and the 7 of OTHER are in neither.
  const ModelUsageSummary chat{"deepseek-chat", 200, 4, 200, 0, 0, 0};
  const ModelUsageSummary reasoner{"deepseek-reasoner", 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(report->models[0], chat);
  // Unreadable amounts do not drop the model: it keeps a row of zeros.
  EXPECT_EQ(report->models[1], reasoner);

  auto costs = parse_platform_cost_totals(reply, kClock);
  ASSERT_TRUE(costs);
  // Every item but REQUEST is a cost, lower-case and unknown types included.
  EXPECT_DOUBLE_EQ(costs->model_costs.at("deepseek-chat"), 100 + 20 + 30 + 50 + 1000 + 7);
  EXPECT_DOUBLE_EQ(costs->model_costs.at("deepseek-reasoner"), 0);
  // The nameless entry gets no key in model_costs, yet its 5 is part of month_cost below. The
  // month can therefore exceed the sum of the per-model costs.
  EXPECT_EQ(costs->model_costs.size(), 2u);
  EXPECT_DOUBLE_EQ(costs->month_cost, 1207 + 5);
  // The day follows the same cost rule as the month: its REQUEST of 2 is left out, giving 16.
  EXPECT_DOUBLE_EQ(costs->today_cost, 10 + 3 + 1 + 2);
}

TEST(DeepseekUsageReport, OddItemShapesCountAsAbsent) {
  // Each odd item stands beside a readable one, so the test shows that a bad shape is skipped
  // alone and does not spoil its entry or the report.
  const Json reply = parse(R"({"data":{"biz_data":{"total":[
      {"model":"m","usage":[{"type":"PROMPT_TOKEN","amount":120},{"type":"PROMPT_TOKEN","amount":null},
                            {"type":"PROMPT_TOKEN"},{"amount":"9"},{"type":5,"amount":"3"},"junk",
                            {"type":"PROMPT_TOKEN","amount":"2"}]},
      {"model":7,"usage":[{"type":"REQUEST","amount":"1"}]},
      {"model":"n","usage":{"type":"PROMPT_TOKEN","amount":"1"}},
      "not an entry"],
    "days":[{"date":"2026-01-05","data":{"usage":[]}}]}}})");
  auto report = parse_platform_usage_totals(reply, kClock);
  ASSERT_TRUE(report);
  // Only the text amount "2" counts. The bare number 120 is not read, nor are the null and the
  // missing amount.
  EXPECT_DOUBLE_EQ(report->month.prompt_tokens, 2);
  EXPECT_DOUBLE_EQ(report->month.requests, 1);
  // The entry whose model is the number 7 gets no row, though its request counted towards the
  // month above. Model "n" keeps a row even though its usage is an object instead of a list.
  EXPECT_EQ(names(report->models), (std::vector<std::string>{"m", "n"}));
  // The date matches today, but the day's data is an object instead of a list, so the day adds
  // nothing.
  EXPECT_DOUBLE_EQ(report->today.prompt_tokens, 0);

  auto costs = parse_platform_cost_totals(reply, kClock);
  ASSERT_TRUE(costs);
  // Items without a text type count as costs: "9" and "3" join the readable "2".
  EXPECT_DOUBLE_EQ(costs->model_costs.at("m"), 2 + 9 + 3);
  EXPECT_DOUBLE_EQ(costs->month_cost, 14);
  EXPECT_DOUBLE_EQ(costs->today_cost, 0);
}

TEST(DeepseekUsageReport, TodayIsZeroWithoutAMatchingDay) {
  // At the clock's instant the UTC date is still 2026-01-04, the one day in this report. A parser
  // that used UTC would find it and give 5 instead of 0.
  const Json reply = reply_with(FakeDeepseek::usage_report(
      {{"m", {{"PROMPT_TOKEN", "5"}}}}, {{"2026-01-04", {{"m", {{"PROMPT_TOKEN", "5"}}}}}}));
  auto report = parse_platform_usage_totals(reply, kClock);
  ASSERT_TRUE(report);
  EXPECT_DOUBLE_EQ(report->month.prompt_tokens, 5);
  EXPECT_DOUBLE_EQ(report->today.prompt_tokens, 0);
}

TEST(DeepseekUsageReport, DuplicateModelsGiveTwoRowsAndTheLaterCost) {
  const Json amount = reply_with(FakeDeepseek::usage_report(
      {{"m", {{"PROMPT_TOKEN", "10"}}}, {"other", {{"PROMPT_TOKEN", "20"}}}, {"m", {{"PROMPT_TOKEN", "10"}}}}, {}));
  const Json cost = reply_with(FakeDeepseek::usage_report(
      {{"m", {{"PROMPT_TOKEN", "1"}}}, {"m", {{"PROMPT_TOKEN", "0.5"}}}}, {}));
  auto report = parse_platform_usage_totals(amount, kClock);
  ASSERT_TRUE(report);
  // Repeated models are not added up. Joined, the two "m" entries would make one row of 20 tokens;
  // apart, each has 10 and sorts after "other".
  EXPECT_EQ(names(report->models), (std::vector<std::string>{"other", "m", "m"}));
  auto costs = parse_platform_cost_totals(cost, kClock);
  ASSERT_TRUE(costs);
  // The later entry replaces the earlier cost in the map, while the month adds both: 1 + 0.5 =
  // 1.5.
  EXPECT_DOUBLE_EQ(costs->model_costs.at("m"), 0.5);
  EXPECT_DOUBLE_EQ(costs->month_cost, 1.5);
  merge_platform_costs(report->models, *costs);
  // The merge looks costs up by name, so both "m" rows receive 0.5 and move ahead of "other",
  // which has no cost.
  EXPECT_EQ(names(report->models), (std::vector<std::string>{"m", "m", "other"}));
  EXPECT_DOUBLE_EQ(report->models[0].quotaUsd, 0.5);
  EXPECT_DOUBLE_EQ(report->models[1].quotaUsd, 0.5);
}

TEST(DeepseekUsageReport, RowsOrderByTokensThenByCost) {
  const Json amount = reply_with(FakeDeepseek::usage_report(
      {{"A", {{"PROMPT_TOKEN", "300"}}}, {"B", {{"PROMPT_TOKEN", "500"}}}, {"C", {{"RESPONSE_TOKEN", "300"}}},
       {"D", {{"REQUEST", "3"}}}, {"E", {}}},
      {}));
  auto report = parse_platform_usage_totals(amount, kClock);
  ASSERT_TRUE(report);
  // A and C tie at 300 tokens and keep the report's order. D and E tie at zero, since requests are
  // not tokens.
  EXPECT_EQ(names(report->models), (std::vector<std::string>{"B", "A", "C", "D", "E"}));

  PlatformCostTotals costs;
  // "Z" has a cost but no row. It would come first at 9, so its absence below shows that the merge
  // adds no rows.
  costs.model_costs = {{"C", 2}, {"B", 1}, {"D", 1.5}, {"Z", 9}};
  merge_platform_costs(report->models, costs);
  // Costed rows first by cost; rows without a cost keep their order by tokens (A before E).
  EXPECT_EQ(names(report->models), (std::vector<std::string>{"C", "D", "B", "A", "E"}));
  const ModelUsageSummary d = report->models[1];
  // A cost replaces quota as well as quotaUsd, so quota changes its meaning from tokens to money
  // for costed rows.
  EXPECT_DOUBLE_EQ(d.quota, 1.5);
  EXPECT_DOUBLE_EQ(d.quotaUsd, 1.5);
  EXPECT_DOUBLE_EQ(d.ratio, 0);  // no tokens: no ratio
  // The ratio is cost per token, here 2 over C's 300 tokens.
  EXPECT_DOUBLE_EQ(report->models[0].ratio, 2.0 / 300);
  const ModelUsageSummary a = report->models[3];
  EXPECT_DOUBLE_EQ(a.quota, 300);  // no cost: quota stays the token count
  EXPECT_DOUBLE_EQ(a.quotaUsd, 0);
  EXPECT_DOUBLE_EQ(a.ratio, 0);
}

TEST(DeepseekUsageReport, MergeWithNothingChangesNothing) {
  // The rows stand in rising order of tokens, so a merge that sorted by tokens even without costs
  // would swap them and fail the comparison.
  std::vector<ModelUsageSummary> rows{{"a", 5, 0, 5, 0, 0, 0}, {"b", 9, 0, 9, 0, 0, 0}};
  const auto before = rows;
  merge_platform_costs(rows, PlatformCostTotals{});
  EXPECT_EQ(rows, before);
  std::vector<ModelUsageSummary> none;
  PlatformCostTotals costs;
  costs.model_costs["a"] = 1;
  merge_platform_costs(none, costs);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quibrelle::providers::deepseek

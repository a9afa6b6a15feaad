// A transaction kept within the error-reporting service's size limit: the
// largest span data shortened first, and nothing changed when it fits.
#include "cli/telemetry/sentry_size_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/telemetry/secret_filter.h"

namespace pelmisto::cli::telemetry::sentry {
namespace {

using Json = nlohmann::ordered_json;

SharedData shared(Json value) { return std::make_shared<const Json>(std::move(value)); }

// A child span with the given data items, in order.
SpanRecord span(std::string id, std::vector<std::pair<std::string, SharedData>> data) {
  SpanRecord s;
  s.trace_id = std::string(32, 'a');
  s.span_id = std::move(id);
  s.parent_span_id = std::string(16, 'b');
  s.op = "llm.tool";
  s.description = "Read";
  for (auto& [key, value] : data) s.data.Set(key, std::move(value));
  return s;
}

// Writes payloads as the client does, masking `secrets`.
struct writer {
  SecretFilter secrets;
  std::string operator()(const TransactionRecord& tx) const {
    Json payload = TransactionPayload(tx, {}, {"pelmisto-cli@1.0.0", "test"});
    secrets.ScrubJson(payload);
    return DumpJson(payload);
  }
  void scrub(Json& value) const { secrets.ScrubJson(value); }
};

std::optional<std::string> fit(const TransactionRecord& tx, std::size_t max_bytes, const writer& w) {
  return FitTransaction(
      tx, max_bytes, [&](const TransactionRecord& t) { return w(t); }, [&](Json& v) { w.scrub(v); });
}

// The data of child span `index` in a written payload.
Json dataOf(const std::string& payload, std::size_t index) { return Json::parse(payload)["spans"][index]["data"]; }

// A transaction whose one tool span holds an object input (shared by two
// keys), an array result (shared by two keys) and small items.
TransactionRecord toolTransaction(std::size_t input_bytes, std::size_t result_bytes) {
  TransactionRecord tx;
  tx.event_id = std::string(32, 'e');
  tx.name = "cli.eval";
  tx.root.trace_id = std::string(32, 'a');
  tx.root.span_id = std::string(16, 'b');
  tx.root.op = "command";
  SharedData input = shared({{"file_path", "big.txt"}, {"content", std::string(input_bytes, 'i')}});
  SharedData result = shared(Json::array({{{"type", "text"}, {"text", std::string(result_bytes, 'r')}}}));
  tx.spans.push_back(span(std::string(16, '1'), {{"tool_name", shared("Read")},
                                                 {"tool_input", input},
                                                 {"input", input},
                                                 {"tool_result", result},
                                                 {"output", result}}));
  return tx;
}

TEST(SentryTransactionFit, AFittingTransactionIsWrittenUnchangedUpToTheLastByte) {
  const writer w;
  const TransactionRecord tx = toolTransaction(3000, 2000);
  const std::string whole = w(tx);
  auto exact = fit(tx, whole.size(), w);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, whole);

  auto under = fit(tx, whole.size() - 1, w);  // one byte short: the largest values give way
  ASSERT_TRUE(under);
  EXPECT_LE(under->size(), whole.size() - 1);
  const Json data = dataOf(*under, 0);
  EXPECT_EQ(data["tool_result"], Json::parse(whole)["spans"][0]["data"]["tool_result"]);  // the smaller stays
}

TEST(SentryTransactionFit, TheLargestDataIsShortenedFirstAsLongTextsAre) {
  const writer w;
  const TransactionRecord tx = toolTransaction(3000, 2000);
  const std::size_t whole = w(tx).size();
  const Json original = Json::parse(w(tx))["spans"][0]["data"];
  const std::string input_text = original["tool_input"].dump();
  const std::string result_text = original["tool_result"].dump();
  const std::string input_cut = input_text.substr(0, 1024) + "...";
  const std::string result_cut = result_text.substr(0, 1024) + "...";
  // Room taken back by shortening one item of the input, both, then one of the result.
  const std::size_t input_saved = input_text.size() - Json(input_cut).dump().size();
  const std::size_t result_saved = result_text.size() - Json(result_cut).dump().size();

  struct Case {
    const char* name;
    std::size_t max_bytes;
    std::vector<std::string> cut;  // the items shortened; the others stay whole
  } cases[] = {
      {"one input item", whole - 1, {"tool_input"}},
      {"both input items", whole - input_saved - 1, {"tool_input", "input"}},
      {"and a result item", whole - 2 * input_saved - 1, {"tool_input", "input", "tool_result"}},
      {"everything large",
       whole - 2 * input_saved - result_saved - 1,
       {"tool_input", "input", "tool_result", "output"}},
  };
  for (const auto& c : cases) {
    auto got = fit(tx, c.max_bytes, w);
    ASSERT_TRUE(got) << c.name;
    EXPECT_LE(got->size(), c.max_bytes) << c.name;
    const Json data = dataOf(*got, 0);
    EXPECT_EQ(data["tool_name"], "Read") << c.name;
    for (const char* key : {"tool_input", "input", "tool_result", "output"}) {
      const bool cut = std::find(c.cut.begin(), c.cut.end(), key) != c.cut.end();
      const bool is_input = std::string(key).find("input") != std::string::npos;
      if (cut) {
        EXPECT_EQ(data[key], is_input ? input_cut : result_cut) << c.name << " " << key;
      } else {
        EXPECT_EQ(data[key], original[key]) << c.name << " " << key;
      }
    }
  }
}

TEST(SentryTransactionFit, SmallAndScalarValuesStayWhenNothingMoreCanBeShortened) {
  const writer w;
  TransactionRecord tx = toolTransaction(10, 10);
  tx.root.data.Set("count", shared(7));
  tx.spans.push_back(span(std::string(16, '2'), {{"text", shared(std::string(5000, 't'))}}));
  tx.spans.push_back(span(std::string(16, '3'), {{"flag", shared(true)}}));
  const std::string whole = w(tx);
  // Only the long text can give way; the rest already is as short as a summary.
  auto got = fit(tx, whole.size() - 100, w);
  ASSERT_TRUE(got);
  const Json payload = Json::parse(*got);
  EXPECT_EQ(payload["spans"][1]["data"]["text"], std::string(1024, 't') + "...");
  EXPECT_EQ(payload["spans"][0]["data"], Json::parse(whole)["spans"][0]["data"]);
  EXPECT_EQ(payload["spans"][2]["data"]["flag"], true);
  EXPECT_EQ(payload["contexts"]["trace"]["data"]["count"], 7);
}

TEST(SentryTransactionFit, TheTransactionsOwnDataCountsAsWell) {
  const writer w;
  TransactionRecord tx = toolTransaction(10, 10);
  tx.root.data.Set("args", shared(std::string(4000, 'a')));
  auto got = fit(tx, w(tx).size() - 1, w);
  ASSERT_TRUE(got);
  EXPECT_EQ(Json::parse(*got)["contexts"]["trace"]["data"]["args"], std::string(1024, 'a') + "...");
}

TEST(SentryTransactionFit, ASecretIsMaskedBeforeItsValueIsCut) {
  writer w;
  w.secrets.Add("tok-secret-0123456789");
  TransactionRecord tx;
  tx.event_id = std::string(32, 'e');
  tx.root.op = "command";
  // The secret straddles the cut: cut first, its beginning would be kept.
  tx.spans.push_back(
      span(std::string(16, '1'),
           {{"tool_result", shared(std::string(1015, 'x') + "tok-secret-0123456789" + std::string(3000, 'y'))}}));
  auto got = fit(tx, w(tx).size() - 1, w);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("tok-"), std::string::npos) << *got;
  EXPECT_EQ(dataOf(*got, 0)["tool_result"], std::string(1015, 'x') + "[Filtered...");
}

TEST(SentryTransactionFit, SpansThatStillDoNotFitAreLeftOutFromTheLast) {
  const writer w;
  TransactionRecord tx = toolTransaction(10, 10);
  for (int i = 0; i < 40; ++i) tx.spans.push_back(span(std::string(15, 'c') + std::to_string(i % 10), {}));
  TransactionRecord first_ten = tx;
  first_ten.spans.resize(10);
  TransactionRecord first_eleven = tx;
  first_eleven.spans.resize(11);
  const std::size_t max_bytes = (w(first_ten).size() + w(first_eleven).size()) / 2;
  auto got = fit(tx, max_bytes, w);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, w(first_ten));

  TransactionRecord bare = tx;
  bare.spans.clear();
  EXPECT_FALSE(fit(tx, w(bare).size() - 1, w));  // not even the transaction itself fits
  auto alone = fit(tx, w(bare).size(), w);
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, w(bare));
}

}  // namespace
}  // namespace pelmisto::cli::telemetry::sentry

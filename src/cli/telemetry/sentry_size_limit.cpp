#include "cli/telemetry/sentry_size_limit.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/tracing.h"

namespace pelmisto::cli::telemetry::sentry {
namespace {

using Json = nlohmann::ordered_json;

// Bytes of a JSON null, which stands in for every value while the rest of the
// payload is measured.
constexpr std::size_t kNullBytes = 4;

// One data value of one span and the bytes it takes in the payload.
struct dataItem {
  SpanRecord* span;
  std::size_t index;
  std::size_t bytes;
};

const SharedData& nullData() {
  static const SharedData null = std::make_shared<const Json>(nullptr);
  return null;
}

// The transaction's own span, then its children.
std::vector<SpanRecord*> spansOf(TransactionRecord& tx) {
  std::vector<SpanRecord*> out{&tx.root};
  for (auto& span : tx.spans) out.push_back(&span);
  return out;
}

// Measures and shortens the data values of one transaction, each shared
// value once. Keys hold the values, so an address is never reused meanwhile.
class sizer {
 public:
  explicit sizer(const ValueScrubber& scrub) : scrub_(scrub) {}

  // The bytes `value` takes in the payload.
  std::size_t Bytes(const SharedData& value) {
    if (!value) return kNullBytes;
    auto it = bytes_.find(value);
    if (it == bytes_.end()) it = bytes_.emplace(value, DumpJson(masked(*value)).size()).first;
    return it->second;
  }

  // The shortened form of `value` and the bytes it takes.
  std::pair<SharedData, std::size_t> Shortened(const SharedData& value) {
    auto it = shortened_.find(value);
    if (it == shortened_.end()) {
      // Masked before it is cut, so no piece of a secret survives the cut.
      auto summary = std::make_shared<const Json>(core::tracing::SummarizeData(masked(*value)));
      const std::size_t bytes = DumpJson(*summary).size();
      it = shortened_.emplace(value, std::make_pair(std::move(summary), bytes)).first;
    }
    return it->second;
  }

 private:
  Json masked(const Json& value) const {
    Json copy = value;
    scrub_(copy);
    return copy;
  }

  const ValueScrubber& scrub_;
  std::map<SharedData, std::size_t> bytes_;
  std::map<SharedData, std::pair<SharedData, std::size_t>> shortened_;
};

// The payload bytes of `tx` with every data value measured on its own:
// exact, since the compact text of a JSON value does not depend on what
// surrounds it.
std::size_t payloadBytes(TransactionRecord& tx, const PayloadWriter& write, sizer& sizes,
                         std::vector<dataItem>& items) {
  TransactionRecord bare = tx;
  for (SpanRecord* span : spansOf(bare)) {
    for (auto& item : span->data.Items()) item.second = nullData();
  }
  std::size_t total = write(bare).size();
  for (SpanRecord* span : spansOf(tx)) {
    const auto& data = span->data.Items();
    for (std::size_t i = 0; i < data.size(); ++i) {
      const std::size_t bytes = sizes.Bytes(data[i].second);
      total += bytes - kNullBytes;
      items.push_back({span, i, bytes});
    }
  }
  return total;
}

// Shortens the largest values first until `total` is at most `max_bytes`
// or nothing is left to shorten; returns the new total.
std::size_t shortenLargest(std::vector<dataItem>& items, std::size_t total, std::size_t max_bytes, sizer& sizes) {
  std::stable_sort(items.begin(), items.end(), [](const dataItem& a, const dataItem& b) { return a.bytes > b.bytes; });
  for (const dataItem& item : items) {
    if (total <= max_bytes) break;
    SharedData& value = item.span->data.Items()[item.index].second;
    if (!value) continue;
    auto [summary, bytes] = sizes.Shortened(value);
    if (bytes >= item.bytes) continue;  // already short
    value = std::move(summary);
    total -= item.bytes - bytes;
  }
  return total;
}

// The payload of `tx` with as many of its first spans as fit in
// `max_bytes` (all of them do not), or nothing when none fit.
std::optional<std::string> keepFirstSpans(TransactionRecord tx, std::size_t max_bytes, const PayloadWriter& write) {
  const std::vector<SpanRecord> spans = std::move(tx.spans);
  tx.spans.clear();
  std::optional<std::string> best = write(tx);
  if (best->size() > max_bytes) return std::nullopt;
  std::size_t fits = 0;
  std::size_t fails = spans.size();
  while (fails - fits > 1) {
    const std::size_t keep = fits + (fails - fits) / 2;
    tx.spans.assign(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(keep));
    std::string payload = write(tx);
    if (payload.size() <= max_bytes) {
      best = std::move(payload);
      fits = keep;
    } else {
      fails = keep;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string> FitTransaction(TransactionRecord tx, std::size_t max_bytes, const PayloadWriter& write,
                                          const ValueScrubber& scrub) {
  sizer sizes(scrub);
  std::vector<dataItem> items;
  std::size_t total = payloadBytes(tx, write, sizes, items);
  if (total > max_bytes) total = shortenLargest(items, total, max_bytes, sizes);
  if (total > max_bytes) return keepFirstSpans(std::move(tx), max_bytes, write);
  return write(tx);
}

}  // namespace pelmisto::cli::telemetry::sentry

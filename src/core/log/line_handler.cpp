/*
 * Implements the text and JSON handlers as one LineHandler that differs only in which encoder
 * Handle calls. Deriving with WithAttrs or WithGroup copies the handler but shares its Output, so
 * every derived handler writes through the same writer under the same mutex. Added attributes are
 * stored with the group depth at which they were added. Handle rebuilds the group tree around the
 * record's own attributes with nest, encodes the line, scrubs it with the process secret filter,
 * and writes it with one Write under the lock.
 */
#include "core/log/line_handler.h"

#include <mutex>
#include <utility>

#include "core/log/line_encoding.h"
#include "core/secret_filter.h"

namespace pelmisto::core::log {

namespace {

enum class Format { kText, kJSON };

// The writer and the lock shared by a handler and everything derived from it.
struct Output {
  std::shared_ptr<Writer> writer;
  std::mutex mu;
};

// An attribute added with WithAttrs and the number of groups open at the time.
struct PendingAttr {
  // The attribute is placed inside this many of the handler's groups when a record is nested.
  size_t depth;
  Attr attr;
};

class LineHandler final : public Handler {
 public:
  LineHandler(Format format, HandlerOptions options, std::shared_ptr<Output> out)
      : format_(format), options_(std::move(options)), out_(std::move(out)) {}

  bool Enabled(const core::Context&, Level level) const override { return AtLeast(level, options_.level); }

  core::Error Handle(const core::Context&, const Record& record) const override {
    std::vector<Attr> attrs = nest(record.attrs);
    std::string line = format_ == Format::kText ? detail::EncodeTextLine(record, attrs, options_.keep)
                                                : detail::EncodeJSONLine(record, attrs, options_.keep);
    // No secret reaches a log sink, whatever a message or attribute quotes.
    line = ProcessSecrets()->Scrub(std::move(line));
    // Encoding and scrubbing run outside the lock; only the writer call is serialised.
    std::lock_guard lock(out_->mu);
    return out_->writer->Write(line);
  }

  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    // An empty list changes nothing, so this handler is returned instead of a copy.
    if (attrs.empty()) return shared_from_this();
    // The copy shares out_ and copies groups_ and pending_, leaving this handler unchanged.
    auto derived = std::make_shared<LineHandler>(*this);
    for (auto& a : attrs) derived->pending_.push_back({groups_.size(), std::move(a)});
    return derived;
  }

  HandlerPtr WithGroup(std::string name) const override {
    if (name.empty()) return shared_from_this();
    auto derived = std::make_shared<LineHandler>(*this);
    derived->groups_.push_back(std::move(name));
    return derived;
  }

 private:
  // The record's attributes inside the open groups, preceded at each depth by
  // the attributes added there.
  std::vector<Attr> nest(const std::vector<Attr>& own) const {
    std::vector<Attr> inner = own;
    // Built from the innermost group outward. With groups_ {"a","b"}, x added before any group, y
    // added after "b" and a record attribute z, the result is x, a{b{y, z}}.
    for (size_t depth = groups_.size(); depth > 0; --depth) {
      std::vector<Attr> level = attrsAt(depth);
      level.insert(level.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
      inner = {Group(groups_[depth - 1], std::move(level))};
    }
    std::vector<Attr> top = attrsAt(0);
    top.insert(top.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    return top;
  }

  // A linear scan on every call, which keeps the attributes of one depth in the order they were
  // added.
  std::vector<Attr> attrsAt(size_t depth) const {
    std::vector<Attr> out;
    for (const auto& p : pending_) {
      if (p.depth == depth) out.push_back(p.attr);
    }
    return out;
  }

  Format format_;
  HandlerOptions options_;
  std::shared_ptr<Output> out_;
  std::vector<std::string> groups_;
  std::vector<PendingAttr> pending_;
};

HandlerPtr newLineHandler(Format format, std::shared_ptr<Writer> writer, HandlerOptions options) {
  auto out = std::make_shared<Output>();
  out->writer = std::move(writer);
  return std::make_shared<LineHandler>(format, std::move(options), std::move(out));
}

}  // namespace

HandlerPtr NewTextHandler(std::shared_ptr<Writer> writer, HandlerOptions options) {
  return newLineHandler(Format::kText, std::move(writer), std::move(options));
}

HandlerPtr NewJSONHandler(std::shared_ptr<Writer> writer, HandlerOptions options) {
  return newLineHandler(Format::kJSON, std::move(writer), std::move(options));
}

}  // namespace pelmisto::core::log

/*
 * Buffers written text in pending_ under mu_; at each line break it masks secrets in every
 * complete line and passes those lines to the target buffer, and sync and destruction pass on the
 * rest as well. Failures are reported through after_failure_ only after the lock is released.
 */
#include "core/masking_streambuf.h"

namespace pelmisto::core {

namespace {

// A line longer than this is passed on without waiting for its end.
constexpr std::size_t kMaxPending = 1 << 16;

}  // namespace

MaskingStreambuf::~MaskingStreambuf() {
  bool ok = true;
  {
    std::lock_guard lock(mu_);
    ok = passOn(true);
  }
  if (!ok) failed();
}

MaskingStreambuf::int_type MaskingStreambuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  // A single character goes the same way as bulk writes; a failure turns into eof.
  return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize MaskingStreambuf::xsputn(const char* s, std::streamsize n) {
  if (take(std::string_view(s, static_cast<std::size_t>(n)))) return n;
  failed();
  return 0;
}

int MaskingStreambuf::sync() {
  bool ok = true;
  {
    std::lock_guard lock(mu_);
    ok = passOn(true) && target_->pubsync() == 0;
  }
  if (ok) return 0;
  failed();
  return -1;
}

bool MaskingStreambuf::take(std::string_view added) {
  std::lock_guard lock(mu_);
  pending_.append(added);
  // A pass-on is tried only when this write itself brought a line break.
  if (added.find('\n') != std::string_view::npos && !passOn(false)) return false;
  // A long line goes on in pieces, cut where no secret can be split.
  if (pending_.size() >= kMaxPending) {
    // SafeCut picks a length that splits no secret, so what stays in pending_ can still be masked
    // whole later.
    const std::size_t cut = secrets_->SafeCut(pending_);
    const std::string out = secrets_->Scrub(pending_.substr(0, cut));
    pending_.erase(0, cut);
    const auto size = static_cast<std::streamsize>(out.size());
    if (target_->sputn(out.data(), size) != size) return false;
  }
  return true;
}

bool MaskingStreambuf::passOn(bool all) {
  // With no line break, rfind returns npos, and npos + 1 wraps to 0, which the next line treats as
  // nothing to pass on.
  const std::size_t end = all ? pending_.size() : pending_.rfind('\n') + 1;
  if (end == 0 || pending_.empty()) return true;
  const std::string out = secrets_->Scrub(pending_.substr(0, end));
  pending_.erase(0, end);
  const auto size = static_cast<std::streamsize>(out.size());
  return target_->sputn(out.data(), size) == size;
}

void MaskingStreambuf::failed() const {
  if (after_failure_) after_failure_();
}

}  // namespace pelmisto::core

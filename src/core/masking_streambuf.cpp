#include "core/masking_streambuf.h"

namespace pelmisto::core {

namespace {

// A line longer than this is passed on without waiting for its end.
constexpr std::size_t kMaxPending = 1 << 16;

}  // namespace

MaskingStreambuf::~MaskingStreambuf() {
  std::lock_guard lock(mu_);
  passOn(true);
}

MaskingStreambuf::int_type MaskingStreambuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize MaskingStreambuf::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lock(mu_);
  pending_.append(s, static_cast<std::size_t>(n));
  if (pending_.find('\n') == std::string::npos && pending_.size() < kMaxPending) return n;
  return passOn(pending_.size() >= kMaxPending) ? n : 0;
}

int MaskingStreambuf::sync() {
  std::lock_guard lock(mu_);
  if (!passOn(true)) return -1;
  return target_->pubsync();
}

bool MaskingStreambuf::passOn(bool all) {
  const std::size_t end = all ? pending_.size() : pending_.rfind('\n') + 1;
  if (end == 0 || pending_.empty()) return true;
  const std::string out = secrets_->Scrub(pending_.substr(0, end));
  pending_.erase(0, end);
  const auto size = static_cast<std::streamsize>(out.size());
  return target_->sputn(out.data(), size) == size;
}

}  // namespace pelmisto::core

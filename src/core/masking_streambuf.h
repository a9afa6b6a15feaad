// An output stream buffer that masks the process's secrets in everything
// written through it, line by line, before passing it on.
#pragma once

#include <functional>
#include <mutex>
#include <streambuf>
#include <string>

#include "core/secret_filter.h"

namespace pelmisto::core {

// Collects what is written and passes it to the wrapped buffer, with every
// secret of `secrets` masked, at each line break and on every flush (a
// secret never holds a line break); a very long line goes on in pieces cut
// where no secret can be split.
class MaskingStreambuf : public std::streambuf {
 public:
  // What a failed pass-on to the wrapped buffer sets going; it runs without
  // this buffer's lock, so it may wait or end the process.
  using FailureHook = std::function<void()>;

  MaskingStreambuf(std::streambuf* target, std::shared_ptr<const SecretFilter> secrets, FailureHook after_failure = {})
      : target_(target), secrets_(std::move(secrets)), after_failure_(std::move(after_failure)) {}
  ~MaskingStreambuf() override;
  MaskingStreambuf(const MaskingStreambuf&) = delete;
  MaskingStreambuf& operator=(const MaskingStreambuf&) = delete;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Takes `s` under the lock; false when passing text on failed.
  bool take(std::string_view s);
  // Masks and passes on every complete line held (all of it when `all`).
  bool passOn(bool all);
  // Tells of a failed pass-on; called without the lock.
  void failed() const;

  std::streambuf* target_;
  std::shared_ptr<const SecretFilter> secrets_;
  FailureHook after_failure_;
  std::mutex mu_;  // the standard streams may be written from several threads
  std::string pending_;
};

}  // namespace pelmisto::core

// An output stream buffer that masks the process's secrets in everything
// written through it, line by line, before passing it on.
#pragma once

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
  MaskingStreambuf(std::streambuf* target, std::shared_ptr<const SecretFilter> secrets)
      : target_(target), secrets_(std::move(secrets)) {}
  ~MaskingStreambuf() override;
  MaskingStreambuf(const MaskingStreambuf&) = delete;
  MaskingStreambuf& operator=(const MaskingStreambuf&) = delete;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Masks and passes on every complete line held (all of it when `all`).
  bool passOn(bool all);

  std::streambuf* target_;
  std::shared_ptr<const SecretFilter> secrets_;
  std::mutex mu_;  // the standard streams may be written from several threads
  std::string pending_;
};

}  // namespace pelmisto::core

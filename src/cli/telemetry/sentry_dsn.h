// The error reporter's DSN: where events go and the project's public key.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace pelmisto::cli::telemetry::sentry {

// A parsed DSN "SCHEME://KEY@HOST[:PORT][/PATH]/PROJECT".
class Dsn {
 public:
  // Parses `text`; errors never quote the DSN, since it holds the key.
  static core::Result<Dsn> Parse(std::string_view text);

  // The address envelopes are posted to: SCHEME://HOST/[PATH/]api/PROJECT/envelope/.
  std::string EnvelopeUrl() const;
  // The project's public key (secret: keep it out of events and errors).
  const std::string& PublicKey() const { return public_key_; }
  // The DSN as given, for the envelope header.
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string public_key_;
  std::string host_;  // with the port when one is given
  std::string path_;  // empty or "/sub/path"
  std::string project_;
};

}  // namespace pelmisto::cli::telemetry::sentry

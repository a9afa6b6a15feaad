/*
 * Splits a DSN into scheme, public key, host (with port), optional sub-path and project id. A DSN
 * that does not parse is rejected with a message naming only the part that failed. EnvelopeUrl
 * joins the stored parts back into the envelope endpoint.
 */
#include "cli/telemetry/sentry_dsn.h"

namespace pelmisto::cli::telemetry::sentry {
namespace {

core::Error invalid(std::string_view why) { return core::Error::New("invalid DSN: " + std::string(why)); }

}  // namespace

core::Result<Dsn> Dsn::Parse(std::string_view text) {
  Dsn dsn;
  dsn.text_ = std::string(text);
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return invalid("missing scheme");
  dsn.scheme_ = std::string(text.substr(0, scheme_end));
  if (dsn.scheme_ != "http" && dsn.scheme_ != "https") return invalid("scheme must be http or https");
  std::string_view rest = text.substr(scheme_end + 3);

  auto at = rest.find('@');
  auto slash = rest.find('/');
  // A '@' after the first '/' belongs to the path, so the user part has no key.
  if (at == std::string_view::npos || (slash != std::string_view::npos && at > slash)) {
    return invalid("missing public key");
  }
  std::string_view user = rest.substr(0, at);
  dsn.public_key_ = std::string(user.substr(0, user.find(':')));  // an old "key:secret" keeps the key only
  if (dsn.public_key_.empty()) return invalid("missing public key");
  rest = rest.substr(at + 1);

  slash = rest.find('/');
  dsn.host_ = std::string(rest.substr(0, slash));
  if (dsn.host_.empty() || dsn.host_.front() == ':') return invalid("missing host");
  if (slash == std::string_view::npos) return invalid("missing project id");
  std::string_view path = rest.substr(slash);  // "/[sub/]PROJECT[/]"
  path = path.substr(0, path.find_first_of("?#"));
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Example: a path "/sub/42/?x" is cut to "/sub/42/", trimmed to "/sub/42", then split at its
  // last '/' into path "/sub" and project "42"; a bare "/" leaves an empty project and fails.
  auto last = path.rfind('/');
  dsn.project_ = std::string(path.substr(last + 1));
  dsn.path_ = std::string(path.substr(0, last));
  if (dsn.project_.empty()) return invalid("missing project id");
  return dsn;
}

std::string Dsn::EnvelopeUrl() const { return scheme_ + "://" + host_ + path_ + "/api/" + project_ + "/envelope/"; }

}  // namespace pelmisto::cli::telemetry::sentry

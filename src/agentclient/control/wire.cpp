/*
 * Turns outgoing control requests and replies into single JSON lines. Each encoder writes the
 * envelope, then the body field by field with HTML escaping off, then appends a newline. Request
 * bodies go by variant type to an overload of writeBody, and a generic Value or a reply payload
 * goes through WriteValue, whose error drops the whole line.
 */
#include "agentclient/control/wire.h"

#include <cmath>

namespace pelmisto::agentclient::control {

namespace json = core::json;

namespace {

void writeHookMatcher(json::Writer& w, const HookMatcherConfig& m) {
  // hookCallbackIds is always written, as null when the list is absent; timeout is written only
  // when set.
  w.BeginObject().Key("matcher").String(m.Matcher).Key("hookCallbackIds");
  if (m.HookCallbackIDs) {
    w.Strings(*m.HookCallbackIDs);
  } else {
    w.Null();
  }
  if (m.Timeout) w.Key("timeout").Number(*m.Timeout);
  w.EndObject();
}

// The encoder's error for a time limit that is no JSON number (NaN, infinite).
core::Error checkTimeout(const std::optional<double>& timeout) {
  // Absent or finite limits pass; for NaN or infinity the value goes to a throwaway writer only to
  // obtain the encoder's own error.
  if (!timeout || std::isfinite(*timeout)) return {};
  json::Writer scratch;
  return WriteValue(scratch, Value(*timeout));
}

core::Error writeBody(json::Writer& w, const InitializeRequest& r) {
  w.BeginObject().Key("subtype").String(r.Subtype);
  if (r.Hooks && !r.Hooks->empty()) {
    w.Key("hooks").BeginObject();
    for (const auto& [event, matchers] : *r.Hooks) {
      for (const auto& m : matchers) {
        // All limits of one event are checked before its key is written; on failure the half-built
        // line is discarded along with the writer.
        if (core::Error err = checkTimeout(m.Timeout)) return err;
      }
      w.Key(event).BeginArray();
      for (const auto& m : matchers) writeHookMatcher(w, m);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  return {};
}

core::Error writeBody(json::Writer& w, const InterruptRequest& r) {
  w.BeginObject().Key("subtype").String(r.Subtype).EndObject();
  return {};
}

core::Error writeBody(json::Writer& w, const SetModelRequest& r) {
  w.BeginObject().Key("subtype").String(r.Subtype).Key("model");
  if (r.Model) {
    w.String(*r.Model);
  } else {
    w.Null();
  }
  w.EndObject();
  return {};
}

core::Error writeBody(json::Writer& w, const SetPermissionModeRequest& r) {
  w.BeginObject().Key("subtype").String(r.Subtype).Key("mode").String(r.Mode).EndObject();
  return {};
}

core::Error writeBody(json::Writer& w, const RewindFilesRequest& r) {
  w.BeginObject().Key("subtype").String(r.Subtype).Key("user_message_id").String(r.UserMessageID).EndObject();
  return {};
}

core::Error writeBody(json::Writer& w, const Value& v) { return WriteValue(w, v); }

}  // namespace

core::Result<std::string> EncodeControlRequest(const std::string& request_id, const RequestBody& body) {
  json::Writer w(json::HtmlEscape::kOff);
  w.BeginObject().Key("type").String("control_request").Key("request_id").String(request_id).Key("request");
  // std::visit picks the writeBody overload for the alternative held, so a Value alternative ends
  // up in WriteValue.
  if (core::Error err = std::visit([&](const auto& b) { return writeBody(w, b); }, body)) return err;
  w.EndObject();
  return w.Take() + "\n";
}

core::Result<std::string> EncodeControlResponse(const Response& response) {
  json::Writer w(json::HtmlEscape::kOff);
  w.BeginObject().Key("type").String("control_response").Key("response").BeginObject();
  // The inner response key appears only with a payload and error only with non-empty text, so a
  // success reply carries no error key.
  w.Key("subtype").String(response.Subtype).Key("request_id").String(response.RequestID);
  if (response.Response) {
    w.Key("response");
    if (core::Error err = WriteValue(w, *response.Response)) return err;
  }
  if (!response.Error.empty()) w.Key("error").String(response.Error);
  w.EndObject().EndObject();
  return w.Take() + "\n";
}

core::Result<std::string> EncodeSuccessReply(const std::string& request_id, const Value& payload) {
  return EncodeControlResponse(Response{"success", request_id, payload, ""});
}

}  // namespace pelmisto::agentclient::control

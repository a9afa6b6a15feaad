// The readers of the child's output and standard error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "agentclient/line_scanner.h"
#include "agentclient/subprocess_transport.h"

namespace pelmisto::agentclient::subprocess {

namespace {

// Removes trailing blanks, tabs and line ends.
std::string_view trimRight(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

}  // namespace

std::shared_ptr<control::Protocol> Transport::currentProtocol() const {
  std::lock_guard lock(protocolMu_);
  return protocol_;
}

bool Transport::routeMessages(std::vector<Message>& messages) {
  for (Message& message : messages) {
    if (auto* control = std::get_if<RawControlMessage>(&message)) {
      // Control lines go to the protocol only; without one they are dropped.
      // A reply to our own request is handed over here (it never waits); the
      // program's requests run the caller's callbacks, so they go to the
      // dispatcher and this reader goes on reading.
      auto protocol = currentProtocol();
      if (!protocol) continue;
      const std::string* type = TextMember(control->Data, "type");
      if (type != nullptr && *type == "control_request" && requestChan_) {
        if (requestChan_->Put(ctx_, std::move(control->Data))) return false;
        continue;
      }
      (void)protocol->HandleIncomingMessage(ctx_, control->Data);
      continue;
    }
    validator_->TrackMessage(message);
    if (msgChan_->Put(ctx_, std::move(message))) return false;
  }
  return true;
}

void Transport::handleStdout() {
  LineScanner scanner(cmd_->StdoutFd(), stopRead_.Get(), kStdoutLineLimit);
  // Why no reply can come any more, for the requests still waiting.
  core::Error why = core::Error::New("the agent connection was closed");
  for (;;) {
    std::string_view line;
    ScanStatus status = scanner.Next(line);
    if (status == ScanStatus::kEnd) {
      why = outputEnded();
      break;
    }
    if (status == ScanStatus::kTooLong || status == ScanStatus::kError) {
      core::Error cause = status == ScanStatus::kTooLong ? core::Error::New("line too long") : scanner.Err();
      why = status == ScanStatus::kTooLong
                ? core::Error::New(
                      fmt::format("the agent's output stopped at a line over the limit of {} bytes", kStdoutLineLimit))
                : core::Error::Wrap("the agent's output could not be read", cause);
      (void)errChan_->Put(ctx_, core::Error::Wrap("stdout scanner error", cause));
      break;
    }
    if (ctx_.Done()) break;
    if (line.empty()) continue;
    ParsedLines parsed = parser_->ProcessLine(line);
    if (parsed.error) {
      // The messages of a failed line are dropped; reading goes on.
      if (errChan_->Put(ctx_, parsed.error)) break;
      continue;
    }
    if (!routeMessages(parsed.messages)) break;
  }
  validator_->MarkStreamEnd();
  errChan_->Close();
  msgChan_->Close();
  // No reply can come any more.
  if (auto protocol = currentProtocol()) protocol->EndPending(why);
  readerDone();
}

void Transport::handleStderrCallback() {
  LineScanner scanner(cmd_->StderrFd(), stopRead_.Get(), kStderrLineLimit);
  std::string_view line;
  ScanStatus status;
  while ((status = scanner.Next(line)) == ScanStatus::kLine) {
    if (ctx_.Done()) break;
    std::string_view text = trimRight(line);
    if (text.empty()) continue;
    try {
      options_->StderrCallback(std::string(text));
    } catch (...) {
      // A failing callback must not end the reading; the next line still comes.
    }
  }
  readerDone();
  // After an over-long line nothing more is delivered, but the rest is read
  // and dropped so the child never blocks on a full standard-error pipe.
  if (status == ScanStatus::kTooLong) copyStderr(StderrSink::kDrop);
}

void Transport::copyStderr(StderrSink sink) {
  const int fd = cmd_->StderrFd();
  char buf[4096];
  bool stopped = false;
  while (!readersHalted_) {
    auto got = ReadOrStop(fd, stopRead_.Get(), buf, sizeof buf, stopped);
    if (!got || *got == 0) return;
    if (sink == StderrSink::kDebugWriter) options_->DebugWriter(std::string_view(buf, *got));
    if (sink == StderrSink::kFile) keepStderr(std::string_view(buf, *got));
  }
}

void Transport::keepStderr(std::string_view data) {
  // Past the limit the output is read and dropped.
  data = data.substr(0, kStderrFileLimit - std::min(stderrWritten_, kStderrFileLimit));
  while (!data.empty()) {
    ssize_t n = ::write(stderrFile_.Get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stderrWritten_ = kStderrFileLimit;  // a full disk: keep nothing more
      return;
    }
    stderrWritten_ += static_cast<size_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

core::Error Transport::outputEnded() {
  // An agent that has exited closed its output on the way; one that closed
  // only its output still runs. The reaper notes the exit moments after.
  std::unique_lock lock(wgMu_);
  const bool exited = wgCv_.wait_for(lock, kExitNoticeWait, [&] { return exited_.has_value() || threadsStopping_; }) &&
                      exited_.has_value();
  return exited ? ErrAgentEnded() : core::Error::New("the agent's output ended");
}

}  // namespace pelmisto::agentclient::subprocess

// The readers of the child's output and standard error.
#include <string>
#include <variant>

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
      if (auto protocol = currentProtocol()) (void)protocol->HandleIncomingMessage(ctx_, control->Data);
      continue;
    }
    validator_->TrackMessage(message);
    if (msgChan_->Put(ctx_, std::move(message))) return false;
  }
  return true;
}

void Transport::handleStdout() {
  LineScanner scanner(cmd_->StdoutFd(), stopRead_.Get(), kStdoutLineLimit);
  for (;;) {
    std::string_view line;
    ScanStatus status = scanner.Next(line);
    if (status == ScanStatus::kEnd) break;
    if (status == ScanStatus::kTooLong || status == ScanStatus::kError) {
      core::Error cause = status == ScanStatus::kTooLong ? core::Error::New("line too long") : scanner.Err();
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
  }
}

}  // namespace pelmisto::agentclient::subprocess

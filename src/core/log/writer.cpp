#include "core/log/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/pipe.h"

namespace pelmisto::core::log {

FdWriter::~FdWriter() {
  if (ownership_ == FdOwnership::kOwned && fd_ >= 0) ::close(fd_);
}

core::Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = broken_pipe_ == BrokenPipe::kFail ? WriteNoSigpipe(fd_, data.data(), data.size())
                                                        : ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeSystemError("write", "", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<Writer> StderrWriter() { return std::make_shared<FdWriter>(STDERR_FILENO, FdOwnership::kBorrowed); }

Result<std::shared_ptr<Writer>> OpenAppendWriter(const std::string& path, mode_t mode) {
  // On macOS SIGPIPE is switched off on the open file, which /dev/stderr may
  // share with standard error: a closed pipe there then fails the standard
  // streams' writes with EPIPE, which ends the run as the signal would.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return MakeSystemError("open", path, errno);
  return std::shared_ptr<Writer>(std::make_shared<FdWriter>(fd, FdOwnership::kOwned, BrokenPipe::kFail));
}

}  // namespace pelmisto::core::log

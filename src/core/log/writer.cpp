#include "core/log/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace pelmisto::core::log {

FdWriter::~FdWriter() {
  if (ownership_ == FdOwnership::kOwned && fd_ >= 0) ::close(fd_);
}

core::Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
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
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return MakeSystemError("open", path, errno);
  return std::shared_ptr<Writer>(std::make_shared<FdWriter>(fd, FdOwnership::kOwned));
}

}  // namespace pelmisto::core::log

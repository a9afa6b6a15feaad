/*
 * Hands out lines of a descriptor as views into one fixed buffer. Next searches the unread bytes
 * for a newline, moves an unfinished line to the front when needed, and otherwise calls fill,
 * which reads through ReadOrStop, a poll on the input and the optional stop descriptor. start_,
 * end_ and scanned_ mark what has been handed out, read and searched, so the next call may
 * overwrite a returned line.
 */
#include "agentclient/line_scanner.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"

namespace pelmisto::agentclient {

LineScanner::LineScanner(int fd, int stop_fd, std::size_t max_line) : fd_(fd), stop_fd_(stop_fd), buf_(max_line) {}

std::string_view LineScanner::takeLine(std::size_t end, std::size_t next) {
  std::string_view line(buf_.data() + start_, end - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  start_ = next;
  scanned_ = 0;
  return line;
}

ScanStatus LineScanner::Next(std::string_view& line) {
  for (;;) {
    const char* from = buf_.data() + start_ + scanned_;
    // Starting at scanned_ skips bytes that earlier passes already found free of newlines.
    const void* nl = std::memchr(from, '\n', end_ - start_ - scanned_);
    if (nl != nullptr) {
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
      line = takeLine(at, at + 1);
      return ScanStatus::kLine;
    }
    scanned_ = end_ - start_;
    // A stop drops any unfinished line still in the buffer.
    if (stopped_) return ScanStatus::kEnd;
    if (eof_) {
      // A read error is reported only after every buffered byte has gone out as lines.
      if (start_ == end_) return err_ ? ScanStatus::kError : ScanStatus::kEnd;
      line = takeLine(end_, end_);
      return ScanStatus::kLine;
    }
    if (start_ > 0) {  // move the unfinished line to the front
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // With max_line 8 and "abcdefgh" read without a newline the buffer is full, so kTooLong is
    // returned, and every later call returns it again.
    if (end_ == buf_.size()) return ScanStatus::kTooLong;
    if (!fill()) eof_ = true;
  }
}

core::Result<std::size_t> ReadOrStop(int fd, int stop_fd, char* buf, std::size_t n, bool& stopped) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int rc = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return core::MakeSystemError("poll", "", errno);
    // Bytes (or the end) already waiting are read first: a stop only ends
    // a wait for output that has not come.
    if (fds[0].revents == 0) {
      if (stop_fd >= 0 && fds[1].revents != 0) {
        stopped = true;
        return std::size_t{0};
      }
      continue;
    }
    ssize_t got = ::read(fd, buf, n);
    // EAGAIN goes back to poll, which waits until input arrives.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return core::MakeSystemError("read", "", errno);
    return static_cast<std::size_t>(got);
  }
}

bool LineScanner::fill() {
  auto got = ReadOrStop(fd_, stop_fd_, buf_.data() + end_, buf_.size() - end_, stopped_);
  if (!got) {
    err_ = got.error();
    return false;
  }
  end_ += *got;
  return *got > 0;
}

}  // namespace pelmisto::agentclient

#include "agentclient/line_scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pelmisto::agentclient {
namespace {

struct Scan {
  std::vector<std::string> lines;
  ScanStatus last = ScanStatus::kLine;
};

// Writes `input` into a pipe and scans it with a buffer of `max_line` bytes.
Scan scan(const std::string& input, size_t max_line) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    (void)!::write(fds[1], input.data(), input.size());
    ::close(fds[1]);
  });
  LineScanner scanner(fds[0], -1, max_line);
  Scan out;
  std::string_view line;
  while ((out.last = scanner.Next(line)) == ScanStatus::kLine) out.lines.emplace_back(line);
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(LineScanner, SplitsLines) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    ScanStatus last;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", {"a", "b"}, ScanStatus::kEnd},
      {"a\r\n\nlast", {"a", "", "last"}, ScanStatus::kEnd},  // "\r" dropped, empty line kept, no final "\n"
      {"1234567\nx\n", {"1234567", "x"}, ScanStatus::kEnd},  // 7 bytes and "\n" fill the 8-byte buffer
      {"12345678\nx\n", {}, ScanStatus::kTooLong},           // one byte more does not fit
      {"ab\n12345678", {"ab"}, ScanStatus::kTooLong},
      {"", {}, ScanStatus::kEnd},
  };
  for (const auto& c : cases) {
    Scan s = scan(c.input, 8);
    EXPECT_EQ(s.lines, c.lines) << c.input;
    EXPECT_EQ(s.last, c.last) << c.input;
  }
}

TEST(LineScanner, StopsWhenTheStopDescriptorBecomesReadable) {
  int data[2], stop[2];
  ASSERT_EQ(::pipe(data), 0);
  ASSERT_EQ(::pipe(stop), 0);
  std::thread stopper([&] { (void)!::write(stop[1], "x", 1); });
  LineScanner scanner(data[0], stop[0], 64);
  std::string_view line;
  EXPECT_EQ(scanner.Next(line), ScanStatus::kEnd);  // the writer end stays open: only the stop ends it
  stopper.join();
  for (int fd : {data[0], data[1], stop[0], stop[1]}) ::close(fd);
}

}  // namespace
}  // namespace pelmisto::agentclient

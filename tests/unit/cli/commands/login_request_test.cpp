/*
 * Tests requestReader, which is fed the raw bytes of an HTTP request split in any way. It reports
 * kMore until the header block ends, then kComplete, kTooLarge or kMalformed. The header-count
 * limit and the byte limit passed to the constructor are probed at their edges. feedByBytes sends
 * one byte per Feed call to show that parsing state carries across calls.
 */
#include "cli/commands/login_request.h"

#include <gtest/gtest.h>

namespace pelmisto::cli {
namespace {

// Feeds `bytes` one byte at a time, as the slowest client sends them.
readState feedByBytes(requestReader& r, std::string_view bytes) {
  // Starts at kMore, so empty input reports that more is needed. Only the state after the last
  // byte is returned.
  readState s = readState::kMore;
  for (char c : bytes) s = r.Feed(std::string_view(&c, 1));
  return s;
}

TEST(RequestReaderTest, ARequestArrivingInPiecesIsReadWhole) {
  requestReader r(100, 64 * 1024);
  EXPECT_EQ(feedByBytes(r, "GET /callback?code=a%2Bb+c&code=x HTTP/1.1\r\nHost:  127.0.0.1:5 \r\nX: y\r\n"),
            readState::kMore);
  // The blank line ends the headers. Bytes after it in the same feed are ignored, and the reader
  // still reports kComplete.
  EXPECT_EQ(r.Feed("\r\nbody that is never read"), readState::kComplete);
  EXPECT_EQ(r.Request().method, "GET");
  EXPECT_EQ(r.Request().path, "/callback");
  // Only the first code value is returned, with %2B decoded to + and + decoded to a space.
  EXPECT_EQ(r.Request().Param("code"), "a+b c");
  // Header names match without regard to case, and the value loses the spaces around it.
  EXPECT_EQ(r.Request().Headers("host"), std::vector<std::string>{"127.0.0.1:5"});
  // Once complete, it stays so.
  EXPECT_EQ(r.Feed("GET / HTTP/1.1\r\n\r\n"), readState::kComplete);
}

TEST(RequestReaderTest, LinesEndingInALineFeedAloneAreRead) {
  requestReader r(100, 64 * 1024);
  EXPECT_EQ(r.Feed("GET / HTTP/1.0\nHost: h\n\n"), readState::kComplete);
}

TEST(RequestReaderTest, CapsAndMalformedRequests) {
  struct Case {
    std::string name;
    std::string bytes;
    readState want;
  };
  std::string hundred;
  // Each line has the form H<i>: v, so hundred holds exactly 100 headers, which still completes.
  for (int i = 0; i < 100; ++i) hundred += "H" + std::to_string(i) + ": v\r\n";
  // The 64 kB cases show that the byte limit covers the whole request, not a single line. Two
  // headers of 40000 and 30000 bytes together pass 64 * 1024 = 65536, though neither does alone.
  const Case cases[] = {
      {"100 headers", "GET / HTTP/1.1\r\n" + hundred + "\r\n", readState::kComplete},
      {"101 headers", "GET / HTTP/1.1\r\n" + hundred + "X: 1\r\n\r\n", readState::kTooLarge},
      {"64 kB in one line", "GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a'), readState::kTooLarge},
      {"64 kB of lines",
       "GET / HTTP/1.1\r\nX: " + std::string(40000, 'a') + "\r\nY: " + std::string(30000, 'b') + "\r\n\r\n",
       readState::kTooLarge},
      {"no version", "GET /\r\n\r\n", readState::kMalformed},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", readState::kMalformed},
      {"absolute target", "GET http://x/callback HTTP/1.1\r\n\r\n", readState::kMalformed},
      {"header without colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", readState::kMalformed},
      {"folded header", "GET / HTTP/1.1\r\nX: a\r\n  b\r\n\r\n", readState::kMalformed},
  };
  for (const auto& c : cases) {
    // A fresh reader is used per case, since a reader keeps its state across feeds.
    requestReader r(100, 64 * 1024);
    EXPECT_EQ(r.Feed(c.bytes), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pelmisto::cli

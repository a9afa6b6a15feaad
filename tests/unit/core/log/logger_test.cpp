/*
 * Tests the Logger front end and the writers beneath it. A recording handler captures records, to
 * check the caller's source line and context. The process-wide default logger is swapped in and
 * restored. Eight threads append long records through one append writer, and the file is then
 * parsed line by line. Two further cases check that writes to a closed descriptor or to a FIFO
 * without a reader return errors, and that EPIPE raises no SIGPIPE.
 */
#include "core/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/log/line_handler.h"
#include "memory_writer.h"

namespace pelmisto::core::log {
namespace {

// Keeps the records it receives.
class RecordingHandler : public Handler {
 public:
  bool Enabled(const Context&, Level) const override { return true; }
  core::Error Handle(const Context&, const Record& r) const override {
    records_->push_back(r);
    return {};
  }
  // Deriving returns this same handler, so records logged through a derived logger land in the
  // same list.
  HandlerPtr WithAttrs(std::vector<Attr>) const override { return shared_from_this(); }
  HandlerPtr WithGroup(std::string) const override { return shared_from_this(); }
  // Held by pointer so that the const Handle can still append.
  std::shared_ptr<std::vector<Record>> records_ = std::make_shared<std::vector<Record>>();
};

// A context key type; its Value alias is the type that WithValue stores under it.
struct TraceKey {
  using Value = std::string;
};

TEST(LoggerTest, RecordsCarryTheCallersPlaceAndContext) {
  auto handler = std::make_shared<RecordingHandler>();
  Logger logger(handler);
  auto ctx = WithValue<TraceKey>(Context::Background(), "trace-1");
  // The record's source must name the line of the call below, not a line inside the logger.
  int line = __LINE__ + 1;
  logger.Error(ctx, "boom", {{"k", 1}});
  ASSERT_EQ(handler->records_->size(), 1u);
  const Record& r = handler->records_->front();
  EXPECT_EQ(r.level, Level::kError);
  EXPECT_EQ(r.message, "boom");
  EXPECT_EQ(r.source.line(), static_cast<uint_least32_t>(line));
  EXPECT_NE(std::string(r.source.file_name()).find("logger_test.cpp"), std::string::npos);
  ASSERT_NE(r.context.Value<TraceKey>(), nullptr);
  EXPECT_EQ(*r.context.Value<TraceKey>(), "trace-1");
}

TEST(LoggerTest, ProcessWideLoggerCanBeReplaced) {
  // Restored before the second Debug, which then goes to the saved logger and must not reach this
  // writer.
  auto saved = Default();
  auto writer = std::make_shared<MemoryWriter>();
  HandlerOptions options;
  options.level = Level::kDebug;
  // Dropping time through keep makes the expected line independent of the clock.
  options.keep = [](const std::vector<std::string>&, const Attr& a) { return a.key != "time"; };
  SetDefault(Logger(NewTextHandler(writer, options)));
  Debug(Context::Background(), "Detected binary path", {{"real_path", "/opt/bin/pelmisto"}});
  SetDefault(saved);
  Debug(Context::Background(), "not captured");
  EXPECT_EQ(writer->Text(), "level=DEBUG msg=\"Detected binary path\" real_path=/opt/bin/pelmisto\n");
}

// Many threads, each through its own derived logger, append long records to
// one file: every line must come out whole.
TEST(LoggerTest, ConcurrentWritersNeverInterleaveWithinALine) {
  // The pid keeps concurrent runs of the test binary out of each other's folders.
  auto dir = std::filesystem::temp_directory_path() / ("pelmisto-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "run.log").string();
  auto writer = OpenAppendWriter(path, 0644);
  ASSERT_TRUE(writer.ok()) << writer.error().Text();
  Logger base(NewTextHandler(*writer, {}));
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&base, t] {
      Logger mine = base.With({{"thread", t}});
      // 3000 bytes per message, a different letter for each thread, so the parser below can tell
      // whose line it is.
      std::string payload(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) mine.Info(Context::Background(), payload, {{"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // Both this reset and replacing base release references to the append writer, so the file is
  // closed before it is read back.
  writer->reset();
  base = Logger(NewTextHandler(std::make_shared<MemoryWriter>(), {}));

  auto text = ReadFile(path);
  ASSERT_TRUE(text.ok());
  std::map<int, std::set<int>> seen;
  size_t start = 0;
  int lines = 0;
  // Every line must end in '\n' and contain ' msg=', then 3000 copies of one letter, ' thread=t
  // i=' and a number; a torn or mixed line fails one of these checks.
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text->substr(start, end - start);
    start = end + 1;
    ++lines;
    size_t msg = line.find(" msg=");
    ASSERT_NE(msg, std::string::npos) << line.substr(0, 80);
    // 5 is the length of " msg=".
    char c = line[msg + 5];
    int t = c - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    std::string expected_tail = " msg=" + std::string(3000, c) + " thread=" + std::to_string(t) + " i=";
    ASSERT_EQ(line.compare(msg, expected_tail.size(), expected_tail), 0) << line.substr(0, 80);
    seen[t].insert(std::stoi(line.substr(msg + expected_tail.size())));
  }
  EXPECT_EQ(lines, kThreads * kRecords);
  // Sets also catch duplicates: each thread must show kRecords distinct values of i.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t].size(), static_cast<size_t>(kRecords)) << t;
  std::filesystem::remove_all(dir);
}

TEST(LoggerTest, WriterOnAClosedDescriptorFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  FdWriter w(fds[1], FdOwnership::kBorrowed);
  // A returned Error tests true when it holds a failure; fds[1] is already closed, so the write
  // fails.
  EXPECT_TRUE(w.Write("x\n"));
}

// A log file may be a pipe (a FIFO, /dev/stderr): once its reader has gone,
// a write fails with EPIPE and raises no SIGPIPE, now or later, whatever its
// action is.
TEST(LoggerTest, AnAppendWriterOnAPipeWhoseReaderHasGoneFailsWithoutASignal) {
  auto dir = std::filesystem::temp_directory_path() / ("pelmisto-fifo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto fifo = (dir / "log.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened non-blocking so that the open does not wait for a writer; with this reader present the
  // writer's open succeeds.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto writer = OpenAppendWriter(fifo, 0644);
  ASSERT_TRUE(writer.ok()) << writer.error().Text();
  // A false Error means success: the first write goes through while the reader is still open.
  EXPECT_FALSE((*writer)->Write("first\n"));
  ::close(reader);
  // At its default action, a SIGPIPE raised here would end the test binary.
  auto* const was = std::signal(SIGPIPE, SIG_DFL);
  for (int i = 0; i < 3; ++i) {
    const core::Error err = (*writer)->Write("next\n");
    ASSERT_NE(ErrorAs<SystemError>(err), nullptr) << err.Text();
    EXPECT_EQ(ErrorAs<SystemError>(err)->code, EPIPE);
  }
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  // An empty pending set shows that no SIGPIPE was raised, not even a blocked one waiting for
  // delivery.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  std::signal(SIGPIPE, was);
  writer->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelmisto::core::log

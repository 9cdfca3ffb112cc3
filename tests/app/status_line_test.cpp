/*
 * Checks the status line writers by the bytes that reach a pipe. StatusCapture redirects the
 * output and reads it on a thread of its own; finish() closes the write end and joins that thread,
 * so it comes before the comparisons. The last test uses a bare pipe instead, because it needs one
 * with no reader.
 */
#include "app/status_line.h"

#include <gtest/gtest.h>

#include <thread>

#include "status_capture.h"

namespace {

TEST(StatusLineTest, WritesKeywordTextAndOneLineFeed) {
  apptest::StatusCapture capture;
  app::emit("READY 127.0.0.1:5000");
  app::emitState("CONNECTING");
  app::emitLog("publishing as 'PA_x' name=''");
  app::emitLog("");
  EXPECT_EQ(capture.finish().size(), 4u);
  EXPECT_EQ(capture.bytes(),
            "READY 127.0.0.1:5000\n"
            "STATE CONNECTING\n"
            "LOG publishing as 'PA_x' name=''\n"
            "LOG \n");
}

TEST(StatusLineTest, LineBreaksInsideInsertedValuesBecomeSpaces) {
  apptest::StatusCapture capture;
  // CR and LF are replaced one by one, so "\r\n" gives two spaces and the trailing "\r" leaves one
  // before the LF.
  app::emitState("ERROR connect: first\r\nsecond\nthird\r");
  // Left unreplaced, the LF would make the rest of this value read as a separate STATE line.
  app::emitLog("name='a\nSTATE CONNECTED'");
  capture.finish();
  EXPECT_EQ(capture.bytes(),
            "STATE ERROR connect: first  second third \n"
            "LOG name='a STATE CONNECTED'\n");
}

TEST(StatusLineTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kLinesPerThread = 2000;
  const std::string lineA = "LOG " + std::string(300, 'a');
  const std::string lineB = "STATE " + std::string(500, 'b');
  apptest::StatusCapture capture;
  std::thread writerA([&] {
    for (int i = 0; i < kLinesPerThread; ++i) app::emit(lineA);
  });
  std::thread writerB([&] {
    for (int i = 0; i < kLinesPerThread; ++i) app::emit(lineB);
  });
  writerA.join();
  writerB.join();
  const std::vector<std::string> lines = capture.finish();
  ASSERT_EQ(lines.size(), 2u * kLinesPerThread);
  int countA = 0;
  for (const std::string& line : lines) {
    ASSERT_TRUE(line == lineA || line == lineB) << line.substr(0, 40);
    countA += line == lineA;
  }
  EXPECT_EQ(countA, kLinesPerThread);
}

TEST(StatusLineTest, ClosedReaderDoesNotStopTheProgram) {
  app::ignoreBrokenPipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const int previous = app::setStatusFd(fds[1]);
  app::emitState("CONNECTED");  // EPIPE, ignored; without SIG_IGN this would end the process
  // Restored before the close, so that later output does not go to a closed descriptor number.
  app::setStatusFd(previous);
  ::close(fds[1]);
}

}  // namespace

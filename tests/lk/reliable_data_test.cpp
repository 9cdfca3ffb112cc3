#include "lk/reliable_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lk {
namespace {

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Hands every waiting message to a channel that counts messages, as a transport does.
void handAll(ReliableData& data, uint64_t& count) {
  while (data.nextWaiting()) data.handed(++count);
}

std::vector<std::pair<uint32_t, std::string>> waiting(ReliableData data) {
  std::vector<std::pair<uint32_t, std::string>> out;
  uint64_t count = 0;
  while (const auto* message = data.nextWaiting()) {
    out.emplace_back(message->sequence, std::string(message->payload.begin(), message->payload.end()));
    data.handed(++count);
  }
  return out;
}

TEST(ReliableData, AcknowledgedMessagesAreGoneTheRestWaitAgainAfterAResume) {
  ReliableData data;
  uint64_t count = 0;
  for (const char* text : {"a", "b", "c", "d"}) ASSERT_FALSE(static_cast<bool>(data.accept(bytes(text))));
  handAll(data, count);
  data.acknowledged(1);
  EXPECT_EQ(data.inFlight(), 3u);
  // The server saw up to "b": "c" and "d" go again with their own numbers, ahead of "e".
  ASSERT_FALSE(static_cast<bool>(data.accept(bytes("e"))));
  EXPECT_EQ(data.afterResume(2), 2u);
  EXPECT_EQ(waiting(data), (std::vector<std::pair<uint32_t, std::string>>{{3, "c"}, {4, "d"}, {5, "e"}}));
}

TEST(ReliableData, ARejoinRenumbersEverythingNotAcknowledgedInOrder) {
  ReliableData data;
  uint64_t count = 0;
  for (const char* text : {"a", "b", "c"}) ASSERT_FALSE(static_cast<bool>(data.accept(bytes(text))));
  handAll(data, count);
  data.acknowledged(1);
  ASSERT_FALSE(static_cast<bool>(data.accept(bytes("d"))));
  EXPECT_EQ(data.afterRejoin(), 3u);
  EXPECT_EQ(waiting(data), (std::vector<std::pair<uint32_t, std::string>>{{1, "b"}, {2, "c"}, {3, "d"}}));
  EXPECT_EQ(data.nextSequence(), 4u);
}

TEST(ReliableData, RefusesBeyondItsLimitsAndTakesMoreOnceAcknowledged) {
  ReliableData data;
  ASSERT_FALSE(static_cast<bool>(data.accept(std::vector<uint8_t>(ReliableData::kMaxBytes - 1))));
  EXPECT_TRUE(static_cast<bool>(data.accept(bytes("xy"))));  // one byte too many
  ASSERT_FALSE(static_cast<bool>(data.accept(bytes("x"))));
  EXPECT_EQ(data.nextSequence(), 3u);  // a refused message takes no number
  uint64_t count = 0;
  handAll(data, count);
  data.acknowledged(count);
  EXPECT_TRUE(data.idle());
  ASSERT_FALSE(static_cast<bool>(data.accept(bytes("xy"))));
}

}  // namespace
}  // namespace lk

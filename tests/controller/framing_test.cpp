// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/controller/controller_test_support.h"
#include "tests/testkit/testkit.h"

using ctltest::PtyPort;
using ctltest::TestController;

namespace {

class FramingTest : public ::testing::Test {
 protected:
  FramingTest() { CController::skipEmptyReply = false; }
  testkit::LoopFixture fx;
};

TEST_F(FramingTest, NotNullIgnoresLineEndsAndLonePrompts) {
  struct Case {
    std::string reply;
    bool notNull;
  };
  const Case cases[] = {
      {">", false},     {"\r\n>", false},    {"", false},    {">>", true},
      {"\r\n>>", true}, {"OK\r\n>", true},   {"> >", true},  {">a>>", true},
      {">>>", true},    {"\n\r\r\n", false}, {"> >>", true},
  };
  CController record;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(record.CheckMessageNotNull(c.reply), c.notNull);
  }
}

TEST_F(FramingTest, FormatNeedsPromptAndNoCapitalErr) {
  struct Case {
    std::string reply;
    bool ok;
    int32_t prompt;
  };
  const Case cases[] = {
      {"OK\r\n>", true, 4},     {">", true, 0},  {"ERR 3\r\n>", false, 7}, {"value>ERR", false, 5},
      {"no prompt", false, -1}, {"", false, -1}, {"err 3>", true, 5},      {"a>b>", true, 1},
  };
  CController record;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    int32_t prompt = 99;
    EXPECT_EQ(record.CheckMessageFormat(c.reply, prompt), c.ok);
    EXPECT_EQ(prompt, c.prompt);
    EXPECT_EQ(fx.LogHas("Error in Controller Message - " + c.reply), !c.ok);
  }
}

// A listed serial controller on a pty, read whenever it has bytes.
class SerialFramingTest : public FramingTest {
 protected:
  SerialFramingTest() {
    EXPECT_TRUE(pty.ok);
    record.setSerialHandle(platform::OpenComPort("COM3"));
    EXPECT_NE(record.getSerialHandle(), kInvalidSerialHandle);
    record.setCommsPort("COM3");
    record.setControllerType(CMS_COMMSTYPE_SERIAL);
    record.setControllerState(4);
  }
  ~SerialFramingTest() override { record.DisconnectFromController(); }
  void Poll() { fx.loop().RunFor(50); }

  PtyPort pty;
  TestController record;
};

TEST_F(SerialFramingTest, ReplySplitAcrossPollsIsJoined) {
  int32_t state = -1;
  ASSERT_TRUE(record.RequestSendCommand(state, "ST", 2000, 2));
  EXPECT_EQ(pty.Read(), "ST\r\n");
  pty.Write("OK\r");
  Poll();
  EXPECT_EQ(record.getReceived(), "OK\r");
  EXPECT_TRUE(record.replies.empty());
  EXPECT_EQ(record.mainState, MSM_MAINSTATE_SEND_CMD_DATA);
  pty.Write("\n>");
  Poll();
  EXPECT_EQ(record.replies, std::vector<std::string>{"OK\r\n>"});
  EXPECT_EQ(record.mainState, MSM_MAINSTATE_IDLE);
  EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_RECEIVED);
  EXPECT_EQ(record.lastReply, "OK\r\n>");
  EXPECT_TRUE(fx.LogHas("Com Buffer of Com Port - COM3 = OK\r\n>"));
}

TEST_F(SerialFramingTest, RepliesAreCutAtEachPromptInOrder) {
  struct Case {
    std::vector<std::string> chunks;  // one per poll
    std::vector<std::string> replies;
    std::string left;
  };
  const Case cases[] = {
      {{"A>B>"}, {"A>", "B>"}, ""},
      {{"A>B"}, {"A>"}, "B"},
      {{"A", ">B>C"}, {"A>", "B>"}, "C"},
      // Zero bytes on the line are dropped, not the bytes behind them.
      {{std::string("O\0K>", 4)}, {"OK>"}, ""},
      // An empty reply is dropped once, the next one goes through; any real
      // reply clears the skip.
      {{"\r\n>"}, {}, ""},
      {{"\r\n>", "\r\n>"}, {"\r\n>"}, ""},
      {{"\r\n>\r\n>\r\n>"}, {"\r\n>"}, ""},
      {{"X>\r\n>"}, {"X>"}, ""},
      // Cut at the first prompt: an empty reply, then a lone prompt.
      {{">>"}, {">"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks.front());
    CController::skipEmptyReply = false;
    record.replies.clear();
    record.setReceived("");
    for (const auto& chunk : c.chunks) {
      pty.Write(chunk);
      Poll();
    }
    EXPECT_EQ(record.replies, c.replies);
    EXPECT_EQ(record.getReceived(), c.left);
  }
  // Replies in idle are only logged as unexpected.
  EXPECT_TRUE(fx.LogHas("Error in Controller Message - A>"));
  EXPECT_EQ(record.mainState, MSM_MAINSTATE_IDLE);
}

TEST_F(SerialFramingTest, LongReplyArrivesOverSeveralReads) {
  int32_t state = -1;
  ASSERT_TRUE(record.RequestSendCommand(state, "DUMP", 5000, 0));
  pty.Read();
  std::string reply(4094, 'x');
  reply += '>';
  pty.Write(reply);
  // At most 200 bytes a read, all joined into one reply. The pty may hand
  // them over in smaller pieces, so 21 reads is the least, not the count.
  Poll();
  EXPECT_EQ(record.mainState, MSM_MAINSTATE_IDLE);
  EXPECT_EQ(record.lastReply, reply);
  EXPECT_FALSE(record.replyInError);
  const std::string logged = "Com Buffer of Com Port - COM3 = ";
  size_t reads = 0, held = 0;
  for (const auto& text : fx.LogTexts()) {
    if (!text.starts_with(logged + "x")) continue;
    ++reads;
    const size_t now = text.size() - logged.size();
    EXPECT_LE(now - held, 200u) << "read " << reads;
    held = now;
  }
  EXPECT_GE(reads, 21u);
  EXPECT_EQ(held, reply.size());
}

TEST_F(SerialFramingTest, ReplyIsReadWhenItArrivesNotAtTheNextPoll) {
  // Nothing wakes the loop while the line is quiet.
  EXPECT_TRUE(record.isReadingSerial());
  EXPECT_EQ(record.getSerialPollTimerId(), 0u);
  int32_t state = -1;
  ASSERT_TRUE(record.RequestSendCommand(state, "ST", 2000, 2));
  EXPECT_EQ(pty.Read(), "ST\r\n");
  pty.Write("OK\r\n>");
  fx.loop().RunFor(1);
  EXPECT_EQ(record.replies, std::vector<std::string>{"OK\r\n>"});
  EXPECT_EQ(record.mainState, MSM_MAINSTATE_IDLE);
}

TEST_F(SerialFramingTest, LineWithoutPromptKeepsABoundedBuffer) {
  for (int i = 0; i < 12; ++i) {
    pty.Write(std::string(1000, 'n'));
    fx.loop().RunFor(5 * 50);
  }
  EXPECT_LE(record.getReceived().size(), 8192u);
  pty.Write("end>");
  fx.loop().RunFor(2 * 50);
  ASSERT_EQ(record.replies.size(), 1u);
  EXPECT_TRUE(record.replies[0].ends_with("nnnend>"));
  EXPECT_EQ(record.getReceived(), "");
}

// A reply longer than the buffer's cap loses its beginning, echo and all:
// it must end the command in error, never pass as a whole reply.
TEST_F(SerialFramingTest, ReplyOverTheCapEndsInError) {
  struct Case {
    size_t length;  // bytes before the prompt
    bool cut;
  };
  const auto overflows = [this] {
    const auto texts = fx.LogTexts();
    return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
      return t.starts_with("Com Buffer of Com Port - COM3 Overflowed");
    });
  };
  for (const Case& c : {Case{8000, false}, Case{9000, true}, Case{20000, true}, Case{6, false}}) {
    SCOPED_TRACE(c.length);
    const auto before = overflows();
    int32_t state = -1;
    ASSERT_TRUE(record.RequestSendCommand(state, "DUMP", 60000, 0));
    pty.Read();
    const std::string reply = "DUMP\r\n" + std::string(c.length - 6, 'x') + ">";
    // In pieces the pty can hold, each read over five polls.
    for (size_t at = 0; at < reply.size(); at += 1000) {
      pty.Write(reply.substr(at, 1000));
      fx.loop().RunFor(5 * 50);
    }
    EXPECT_EQ(record.mainState, MSM_MAINSTATE_IDLE);
    EXPECT_EQ(record.replyInError, c.cut);
    EXPECT_EQ(record.userCmdMsgState, CMD_MSGSTATE_RECEIVED);
    EXPECT_EQ(record.lastReply.starts_with("DUMP\r\n"), !c.cut);
    EXPECT_EQ(overflows() > before, c.cut);
    EXPECT_EQ(fx.LogHas("Error in Controller Message - " + record.lastReply), c.cut);
  }
}

TEST_F(SerialFramingTest, OtherEndClosingIsLoggedAndPollingGoesOnCalmly) {
  pty.Write("A");
  Poll();
  platform::ClosePty(pty.pair);
  fx.loop().RunFor(500);
  int errors = 0;
  for (const auto& text : fx.LogTexts())
    if (text.starts_with("ReadFile Error - ") && text.ends_with(" on COM3")) ++errors;
  // One line per poll: the poll neither stops nor spins.
  EXPECT_GE(errors, 9);
  EXPECT_LE(errors, 11);
  EXPECT_NE(record.getSerialPollTimerId(), 0u);
  EXPECT_EQ(record.getReceived(), "A");
}

TEST_F(SerialFramingTest, ControllerStateStartsAndStopsTheReading) {
  record.setControllerState(3);
  EXPECT_FALSE(record.isReadingSerial());
  pty.Write("A>");
  fx.loop().RunFor(500);
  EXPECT_TRUE(record.replies.empty());
  record.setControllerState(4);
  EXPECT_TRUE(record.isReadingSerial());
  fx.loop().RunFor(1);
  EXPECT_EQ(record.replies, std::vector<std::string>{"A>"});
}

}  // namespace

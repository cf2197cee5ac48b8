// The ICE library's warnings about STUN/TURN names that do not resolve: detail to the debug log,
// one summary per agent, bounded whatever names a page sends; its other messages as before.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdint>
#include <string>

#include "webrtc/ice_log.h"

namespace zvr::webrtc {
namespace {

void* agent_at(uintptr_t a) { return reinterpret_cast<void*>(a); }

void turn_failed(uintptr_t agent, const std::string& name) {
  g_log("libnice", G_LOG_LEVEL_WARNING, "Agent: %p: s:1/c:1: Can't resolve TURN server %s: %s", agent_at(agent),
        name.c_str(), "Error resolving \xe2\x80\x9cname\xe2\x80\x9d: Temporary failure in name resolution");
}

void stun_failed(uintptr_t agent) {
  g_log("libnice", G_LOG_LEVEL_WARNING, "Agent: %p: s:1: Can't resolve STUN server: %s", agent_at(agent),
        "Error resolving \xe2\x80\x9cstun.example.invalid\xe2\x80\x9d: Temporary failure in name resolution");
}

class IceLog : public ::testing::Test {
 protected:
  void SetUp() override { install_ice_log_handler(); }
};

TEST_F(IceLog, EachAgentNamesTheServersItCouldNotResolveOnceWithTheDetailInTheLog) {
  const uintptr_t a = 0x7f0000001000, b = 0x7f0000002000;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) turn_failed(a, "turn.example.invalid");  // one per address and transport
  turn_failed(a, "turn2.example.invalid");
  stun_failed(a);
  turn_failed(b, "other.example.invalid");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] [ICE] Agent: 0x7f0000001000: s:1/c:1: Can't resolve TURN server turn.example.invalid: Error "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("libnice-WARNING"), std::string::npos) << err;

  EXPECT_EQ(take_unresolved_summary(a, "stun.example.invalid"),
            std::string(kUnreachedServersLine) +
                "stun.example.invalid, turn.example.invalid, turn2.example.invalid; the connection goes on without them");
  EXPECT_EQ(take_unresolved_summary(a, "stun.example.invalid"), std::nullopt) << "said once";
  EXPECT_EQ(take_unresolved_summary(b, "stun.example.invalid"),
            std::string(kUnreachedServersLine) + "other.example.invalid; the connection goes on without them");
  // An agent whose names all resolved says nothing; a new agent at an old address starts afresh.
  EXPECT_EQ(take_unresolved_summary(0x7f0000003000, "stun.example.invalid"), std::nullopt);
  turn_failed(a, "stale.example.invalid");
  forget_unresolved(a);
  EXPECT_EQ(take_unresolved_summary(a, "stun.example.invalid"), std::nullopt);
}

TEST_F(IceLog, WhatAPageMaySendStaysBounded) {
  const uintptr_t a = 0x7f0000010000;
  ::testing::internal::CaptureStderr();
  // A name longer than any DNS name is not taken for one: the message goes on as the library's.
  turn_failed(a, std::string(300, 'x'));
  // Many names: the line names the first sixteen.
  for (int i = 0; i < 40; ++i) turn_failed(a, "n" + std::to_string(i) + ".invalid");
  // Many agents that never finish gathering: the oldest are forgotten.
  for (uintptr_t k = 1; k <= 200; ++k) turn_failed(0x7f1000000000 + k * 0x1000, "x.invalid");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("libnice-WARNING **"), std::string::npos) << "the over-long name, as the library said it";
  EXPECT_EQ(take_unresolved_summary(a, ""), std::nullopt) << "forgotten among 200 newer agents";

  turn_failed(a, std::string(300, 'x'));
  for (int i = 0; i < 40; ++i) turn_failed(a, "n" + std::to_string(i) + ".invalid");
  auto line = take_unresolved_summary(a, "");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("n15.invalid;"), std::string::npos) << *line;
  EXPECT_EQ(line->find("n16.invalid"), std::string::npos) << *line;
  EXPECT_EQ(line->find("xxx"), std::string::npos) << *line;
  EXPECT_NE(take_unresolved_summary(0x7f1000000000 + 200 * 0x1000, ""), std::nullopt) << "the newest is kept";
}

TEST_F(IceLog, TheLibrarysOtherMessagesGoOnAsBefore) {
  ::testing::internal::CaptureStderr();
  g_log("libnice", G_LOG_LEVEL_WARNING, "Agent: %p: s:1: something else entirely", agent_at(0x7f0000020000));
  g_log("libnice", G_LOG_LEVEL_WARNING, "Can't resolve TURN server without an agent: x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("libnice-WARNING **"), std::string::npos) << err;
  EXPECT_NE(err.find("something else entirely"), std::string::npos) << err;
  EXPECT_NE(err.find("without an agent"), std::string::npos) << err;
  EXPECT_EQ(err.find("[ICE]"), std::string::npos) << err;
  EXPECT_EQ(take_unresolved_summary(0x7f0000020000, "s"), std::nullopt);
}

}  // namespace
}  // namespace zvr::webrtc

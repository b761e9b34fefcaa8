/*
 * Runs two `ktv peer` processes at once, each on its own thread. Discovery is limited to a unicast
 * list of free loopback UDP addresses placed in KTV_PEER_DISCOVERY_UNICAST. From the printed
 * output, the tests check that the peers find one another, then invite and either accept or
 * refuse. The accepting pair also exchanges messages. The variable is set before either thread
 * starts and unset only after both have joined, so both processes see the same list.
 */
#include "support/FreePorts.hpp"
#include "support/RunTool.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

// Two `ktv peer` processes on a unicast discovery list on loopback: one invites, the other
// accepts; each sends one message and exits once it has received the other's.
TEST(KtvPeer, TwoProcessesFindEachOtherPairAndExchangeMessages) {
  if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  // Both processes read the same six addresses from the environment, so each can reach the other.
  const auto list = ktvtest::joinAddresses(ktvtest::freeLoopbackUdpAddresses(6));
  setenv("KTV_PEER_DISCOVERY_UNICAST", list.c_str(), 1);
  ktvtest::ToolResult alice;
  ktvtest::ToolResult bob;
  // runTool waits for its process to end, so each run needs its own thread for the two peers to be
  // alive together.
  std::thread first([&] {
    alice = ktvtest::runTool({"peer", "--service", "ktv-cli", "--name", "alice", "--invite", "--send",
                              "hello", "from alice", "--exit-after", "8", "--exit-after-messages", "1"});
  });
  std::thread second([&] {
    bob = ktvtest::runTool({"peer", "--service", "ktv-cli", "--name", "bob", "--accept", "--send", "hi",
                            "for alice", "--to", "alice", "--exit-after", "8", "--exit-after-messages", "1"});
  });
  first.join();
  // Both joins come before the results are read, so the thread writes to alice and bob are
  // complete.
  second.join();
  unsetenv("KTV_PEER_DISCOVERY_UNICAST");

  EXPECT_EQ(alice.exitCode, 0) << alice.output;
  EXPECT_EQ(bob.exitCode, 0) << bob.output;
  // bob addresses alice with --to and appears as "to alice"; alice sends with no --to and appears
  // as "to *".
  for (const auto& [output, line] : std::vector<std::pair<std::string, std::string>>{
           {alice.output, "ServiceBrowser found peer: bob"},
           {alice.output, "inviting bob"},
           {alice.output, "peer bob didChangeState: 2"},
           {alice.output, "message from bob to alice: hi: for alice"},
           {bob.output, "didReceiveInvitationFromPeer alice"},
           {bob.output, "accepting invitation from alice (fingerprint "},
           {bob.output, "message from alice to *: hello: from alice"},
       }) {
    EXPECT_NE(output.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << output;
  }
}

// Only --invite is given to eve. dan has neither --invite nor --accept, so he should turn the
// invitation down.
TEST(KtvPeer, RefusesInvitationsWithoutAccept) {
  if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  const auto list = ktvtest::joinAddresses(ktvtest::freeLoopbackUdpAddresses(6));
  setenv("KTV_PEER_DISCOVERY_UNICAST", list.c_str(), 1);
  ktvtest::ToolResult inviter;
  ktvtest::ToolResult refuser;
  std::thread first([&] {
    inviter =
        ktvtest::runTool({"peer", "--service", "ktv-no", "--name", "eve", "--invite", "--exit-after", "2"});
  });
  std::thread second([&] {
    refuser = ktvtest::runTool({"peer", "--service", "ktv-no", "--name", "dan", "--exit-after", "2"});
  });
  first.join();
  second.join();
  unsetenv("KTV_PEER_DISCOVERY_UNICAST");
  EXPECT_NE(refuser.output.find("refusing invitation from eve"), std::string::npos) << refuser.output;
  // The refused inviter sees dan's state 0 and never the state 2 that the accepting pair reaches
  // in the test above.
  EXPECT_NE(inviter.output.find("peer dan didChangeState: 0"), std::string::npos) << inviter.output;
  EXPECT_EQ(inviter.output.find("didChangeState: 2"), std::string::npos) << inviter.output;
}

}  // namespace

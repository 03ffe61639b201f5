// Dynamic split tunnelling on hand-written packets: the port reader, the DNS
// decoder, the domain rule and the routes learned from answers.
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "utils/dns_answer.h"
#include "utils/resolve_packet.h"
#include "vpn/dynamic_split.h"
#include "vpnc/host.h"
#include "vpnc/recording_runner.h"
#include "vpnc/vpnc.h"

namespace velmo::vpn {
namespace {

using Bytes = std::vector<uint8_t>;

// clang-format off
// IPv4 198.18.0.53 → 198.18.8.2, UDP 53 → 51000, DNS answer for
// host.corp.test: a CNAME to web.host.corp.test, then two A records.
const Bytes kAnswer = {
    // IPv4: version 4, IHL 5, total 110, DF, TTL 64, UDP
    0x45, 0x00, 0x00, 0x6E, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00,
    0xC6, 0x12, 0x00, 0x35, 0xC6, 0x12, 0x08, 0x02,
    // UDP: 53 → 51000, length 90
    0x00, 0x35, 0xC7, 0x38, 0x00, 0x5A, 0x00, 0x00,
    // DNS header: id, response, 1 question, 3 answers
    0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,
    // question host.corp.test A IN (offset 12)
    0x04, 'h', 'o', 's', 't', 0x04, 'c', 'o', 'r', 'p', 0x04, 't', 'e', 's', 't', 0x00, 0x00, 0x01, 0x00, 0x01,
    // CNAME → web.<offset 12> (rdata at offset 44)
    0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x06, 0x03, 'w', 'e', 'b', 0xC0, 0x0C,
    // web.host.corp.test A 198.18.1.10
    0xC0, 0x2C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0xC6, 0x12, 0x01, 0x0A,
    // web.host.corp.test A 198.18.1.11
    0xC0, 0x2C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0xC6, 0x12, 0x01, 0x0B,
};

// The same question answered with nothing (answer count 0).
const Bytes kNoAnswer = {
    0x45, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xC6, 0x12, 0x00, 0x35,
    0xC6, 0x12, 0x08, 0x02, 0x00, 0x35, 0xC7, 0x38, 0x00, 0x28, 0x00, 0x00, 0x12, 0x34, 0x81, 0x83,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 'h',  'o',  's',  't',  0x04, 'c',  'o',
    'r',  'p',  0x04, 't',  'e',  's',  't',  0x00, 0x00, 0x01, 0x00, 0x01,
};

// The same question answered with one AAAA record only.
const Bytes kAAAAOnly = {
    0x45, 0x00, 0x00, 0x58, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xC6, 0x12, 0x00, 0x35,
    0xC6, 0x12, 0x08, 0x02, 0x00, 0x35, 0xC7, 0x38, 0x00, 0x44, 0x00, 0x00, 0x12, 0x34, 0x81, 0x80,
    0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 'h',  'o',  's',  't',  0x04, 'c',  'o',
    'r',  'p',  0x04, 't',  'e',  's',  't',  0x00, 0x00, 0x1C, 0x00, 0x01, 0xC0, 0x0C, 0x00, 0x1C,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x10, 0x20, 0x01, 0x0D, 0xB8, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
};
// clang-format on

// kAnswer with its first A record's address changed to 198.18.1.99.
Bytes otherAddress() {
  Bytes b = kAnswer;
  b[b.size() - 17] = 99;
  return b;
}

TEST(ResolvePacket, FixedPlaces) {
  auto a = utils::ResolvePacket(kAnswer);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->source, "198.18.0.53");
  EXPECT_EQ(a->sourcePort, 53);
  EXPECT_EQ(a->destination, "198.18.8.2");
  EXPECT_EQ(a->destinationPort, 51000);

  // Header length 6 (24 bytes): the ports come from bytes 24..27.
  // clang-format off
  Bytes ihl6 = {0x46, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 198, 18, 0, 53, 198, 18, 8, 2,
                0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02, 0x03, 0x04};
  // clang-format on
  a = utils::ResolvePacket(ihl6);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sourcePort, 0x0102);
  EXPECT_EQ(a->destinationPort, 0x0304);

  EXPECT_FALSE(utils::ResolvePacket(Bytes(19, 0x45)));
  EXPECT_FALSE(utils::ResolvePacket(Bytes(ihl6.begin(), ihl6.begin() + 27)));
  EXPECT_EQ(utils::PacketSourcePort(kAnswer), 53);
}

TEST(DnsDecoder, AnswerFixture) {
  auto m = utils::DecodeDnsPacket(kAnswer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->answerCount, 3);
  EXPECT_EQ(m->questions, (std::vector<std::string>{"host.corp.test"}));
  ASSERT_EQ(m->answers.size(), 3u);
  EXPECT_EQ(m->answers[0].type, utils::kDnsTypeCNAME);
  EXPECT_EQ(m->answers[1].address, "198.18.1.10");
  EXPECT_EQ(m->answers[2].address, "198.18.1.11");

  auto none = utils::DecodeDnsPacket(kNoAnswer);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->answerCount, 0);
  auto aaaa = utils::DecodeDnsPacket(kAAAAOnly);
  ASSERT_TRUE(aaaa);
  ASSERT_EQ(aaaa->answers.size(), 1u);
  EXPECT_EQ(aaaa->answers[0].type, utils::kDnsTypeAAAA);
  EXPECT_EQ(aaaa->answers[0].address, "");

  // Not a DNS message: cut short, other protocol, neither port 53, a later fragment.
  Bytes cut(kAnswer.begin(), kAnswer.end() - 3);
  Bytes tcp = kAnswer;
  tcp[9] = 6;
  Bytes ports = kAnswer;
  ports[21] = 54;
  Bytes fragment = kAnswer;
  fragment[7] = 1;
  for (const Bytes* b : {&cut, &tcp, &ports, &fragment}) EXPECT_FALSE(utils::DecodeDnsPacket(*b));
}

TEST(DomainRule, SuffixBytewise) {
  const std::vector<std::string> domains = {"", "corp.test", " two.test"};
  struct Case {
    const char* name;
    bool match;
  } cases[] = {
      // clang-format off
      {"host.corp.test", true}, {"corp.test", true},    {"xcorp.test", true}, {"HOST.CORP.TEST", false},
      {"two.test", false},      {"a.two.test", false},  {"corp.test.", false}, {"", false},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(matchDomain(c.name, domains) != nullptr, c.match) << c.name;
}

// The rule against a plain model on random names over a small alphabet.
TEST(DomainRule, MatchesPlainModel) {
  std::mt19937 rng(7);
  auto word = [&](int max) {
    std::string s;
    int n = int(rng() % unsigned(max + 1));
    for (int i = 0; i < n; ++i) s += "aB. "[rng() % 4];
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::string> domains = {word(3), word(3), word(3)};
    std::string name = word(6);
    const std::string* want = nullptr;
    for (const std::string& d : domains) {
      if (!d.empty() && name.size() >= d.size() && name.substr(name.size() - d.size()) == d) {
        want = &d;
        break;
      }
    }
    EXPECT_EQ(matchDomain(name, domains), want) << name;
  }
}

class Learned : public ::testing::Test {
 protected:
  void SetUp() override {
    runner = std::make_shared<vpnc::RecordingRunner>();
    char tpl[] = "/tmp/velmo-dynsplit-XXXXXX";
    dir = ::mkdtemp(tpl);
    vpnc::SetHost(vpnc::HostConfig{runner, std::make_shared<vpnc::MacCommandSet>(), std::make_shared<vpnc::ScutilDns>(),
                                   std::make_shared<vpnc::Journal>(dir + "/journal")});
    vpnc::SetLocalInterface(base::Interface{"en0", "203.0.113.10", "", "203.0.113.1"});
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The tunnel with the gateway's domain lists, its interface configured.
  void open(std::vector<std::string> include, std::vector<std::string> exclude = {}) {
    cs = std::make_shared<session::ConnSession>(session::Grant{.ServerAddress = "198.51.100.7",
                                                               .VPNAddress = "198.18.8.2",
                                                               .SplitExclude = {"198.51.100.7/32"},
                                                               .DynamicSplitIncludeDomains = std::move(include),
                                                               .DynamicSplitExcludeDomains = std::move(exclude)});
    cs->SetTunName("utun3");
    ASSERT_TRUE(vpnc::ConfigInterface(*cs));
    runner->Clear();
  }

  std::shared_ptr<vpnc::RecordingRunner> runner;
  std::string dir;
  std::shared_ptr<session::ConnSession> cs;
};

TEST_F(Learned, IncludeRoutesInAnswerOrderOnce) {
  open({"corp.test"}, {"corp.test"});  // the exclude list is not consulted once an include matched
  dynamicSplitRoutes(kAnswer, *cs);
  EXPECT_EQ(runner->Lines(), (std::vector<std::string>{"/sbin/route add -net 198.18.1.10/32 198.18.8.2",
                                                       "/sbin/route add -net 198.18.1.11/32 198.18.8.2"}));
  EXPECT_TRUE(cs->DynamicSplitIncludeResolved.Contains("host.corp.test"));
  EXPECT_TRUE(cs->DynamicSplitExcludeResolved.Snapshot().empty());
  runner->Clear();
  dynamicSplitRoutes(otherAddress(), *cs);
  EXPECT_TRUE(runner->Lines().empty());
}

TEST_F(Learned, NothingToLearnLeavesTheNameOpen) {
  open({"corp.test"});
  for (const Bytes* b : {&kNoAnswer, &kAAAAOnly}) {
    dynamicSplitRoutes(*b, *cs);
    EXPECT_TRUE(runner->Lines().empty());
    EXPECT_FALSE(cs->DynamicSplitIncludeResolved.Contains("host.corp.test"));
  }
  dynamicSplitRoutes(kAnswer, *cs);  // so the next real answer is still learned
  EXPECT_EQ(runner->Lines().size(), 2u);
}

TEST_F(Learned, UnlistedAndCaseDifferentNamesAreIgnored) {
  open({"CORP.TEST", " corp.test"});
  dynamicSplitRoutes(kAnswer, *cs);
  EXPECT_TRUE(runner->Lines().empty());
}

TEST_F(Learned, ExcludeRoutesRemovedAtDisconnect) {
  open({}, {"corp.test"});
  dynamicSplitRoutes(kAnswer, *cs);
  EXPECT_EQ(runner->Lines(), (std::vector<std::string>{"/sbin/route add -net 198.18.1.10/32 203.0.113.1",
                                                       "/sbin/route add -net 198.18.1.11/32 203.0.113.1"}));
  runner->Clear();
  vpnc::ResetRoutes(*cs);  // the server route was never added here, so it is not deleted
  EXPECT_EQ(runner->Lines(), (std::vector<std::string>{"/sbin/route delete -net 198.18.1.10/32 203.0.113.1",
                                                       "/sbin/route delete -net 198.18.1.11/32 203.0.113.1"}));
}

// Answers inspected at the same moment, each on its own task: the map and
// the journal stay whole.
TEST_F(Learned, ConcurrentInspections) {
  open({}, {"corp.test"});
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) tasks.emplace_back([&] { dynamicSplitRoutes(kAnswer, *cs); });
  for (auto& t : tasks) t.join();
  EXPECT_TRUE(cs->DynamicSplitExcludeResolved.Contains("host.corp.test"));
  EXPECT_GE(runner->Lines().size(), 2u);
}

}  // namespace
}  // namespace velmo::vpn

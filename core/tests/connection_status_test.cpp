/*
 * Checks the JSON the connection layer gives the page: the status a ConnectionManager builds from
 * its metrics and quality settings, the network health flags derived from interface addresses, and
 * the cache that keeps a health result for a limited time. Status text is compared after
 * json::write_sorted, so keys in the expected strings are in alphabetical order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <limits>

#include "connection/connection_manager.h"
#include "connection/session_status.h"
#include "util/json.h"

namespace zvr {
namespace {

// A fresh manager reports its defaults before any update_metrics call: 12000 kbps, rtt 10 ms, a
// direct connection and no loss.
TEST(ConnectionStatus, RightAfterStart) {
  ConnectionManager m;
  EXPECT_EQ(json::write_sorted(connection_status_json(m)),
            R"({"bitrate_limit_kbps":12000,"color_format":"color_yuv420","connection_type":"P2PDirect",)"
            R"("file_transfer_enabled":false,"packet_loss_rate":0.0,"rtt_ms":10,"target_fps":30})");
}

// Each case gets its own manager. A relay at 200 ms cuts the limit to 8000 and names Relay; loss
// 0.2 gives 4000 and loss 0.05 gives 8000; a NaN loss becomes null and keeps 12000. Loss is a
// float, so 0.2f prints as its widened double 0.20000000298023224.
TEST(ConnectionStatus, FollowsMetricsAndSettings) {
  struct Case {
    NetworkMetrics metrics;
    const char* expected;
  };
  const Case cases[] = {
      {{200, 0.0f, true},
       R"({"bitrate_limit_kbps":8000,"color_format":"color_yuv420","connection_type":"Relay",)"
       R"("file_transfer_enabled":false,"packet_loss_rate":0.0,"rtt_ms":200,"target_fps":30})"},
      {{10, 0.2f, false},
       R"({"bitrate_limit_kbps":4000,"color_format":"color_yuv420","connection_type":"P2PDirect",)"
       R"("file_transfer_enabled":false,"packet_loss_rate":0.20000000298023224,"rtt_ms":10,"target_fps":30})"},
      {{10, 0.05f, false},
       R"({"bitrate_limit_kbps":8000,"color_format":"color_yuv420","connection_type":"P2PDirect",)"
       R"("file_transfer_enabled":false,"packet_loss_rate":0.05000000074505806,"rtt_ms":10,"target_fps":30})"},
      {{10, std::numeric_limits<float>::quiet_NaN(), false},
       R"({"bitrate_limit_kbps":12000,"color_format":"color_yuv420","connection_type":"P2PDirect",)"
       R"("file_transfer_enabled":false,"packet_loss_rate":null,"rtt_ms":10,"target_fps":30})"},
  };
  for (const auto& c : cases) {
    ConnectionManager m;
    m.update_metrics(c.metrics);
    EXPECT_EQ(json::write_sorted(connection_status_json(m)), c.expected);
  }
  // This overload takes a QualityConfig and metrics directly, with no manager; this config turns
  // the color format to color_yuv444.
  EXPECT_EQ(connection_status_json(QualityConfig{30, 1, 2, 3, false}, NetworkMetrics{})["color_format"],
            "color_yuv444");
  // An infinite loss is written as null, as NaN is.
  EXPECT_TRUE(connection_status_json(QualityConfig{}, NetworkMetrics{1, INFINITY, false})["packet_loss_rate"].is_null());
}

// Tries IPv4 text first and IPv6 second; text that parses as neither fails the test but is still
// marked V6. bytes must hold 16 bytes for the IPv6 write.
InterfaceAddress addr(const char* name, const char* text) {
  InterfaceAddress a;
  a.interface_name = name;
  if (inet_pton(AF_INET, text, a.bytes.data()) == 1) {
    a.family = InterfaceAddress::Family::V4;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes.data()), 1) << text;
    a.family = InterfaceAddress::Family::V6;
  }
  return a;
}

TEST(NetworkHealth, Ipv6AndTailscaleRules) {
  struct Case {
    std::vector<InterfaceAddress> list;
    bool ipv6, tailscale;
  };
  const Case cases[] = {
      {{}, false, false},
      {{addr("lo", "127.0.0.1"), addr("lo", "::1")}, false, false},
      {{addr("lo", "::1"), addr("eth0", "fe80::1")}, true, false},
      {{addr("TailscaleVPN", "10.0.0.1")}, false, true},
      {{addr("tailscale0", "fe80::2")}, true, true},
      {{addr("eth0", "100.64.0.0")}, false, true},
      {{addr("eth0", "100.127.255.255")}, false, true},
      {{addr("eth0", "100.128.0.1")}, false, false},
      {{addr("eth0", "100.63.255.255")}, false, false},
      {{addr("eth0", "fd7a:115c:a1e0:1::5")}, true, true},
      {{addr("eth0", "fd7a:115c:a1e1::1")}, true, false},
  };
  for (const auto& c : cases) {
    auto health = network_health_json(c.list);
    EXPECT_EQ(health, (nlohmann::json{{"has_ipv6", c.ipv6}, {"has_tailscale", c.tailscale}}))
        << (c.list.empty() ? "(none)" : c.list[0].interface_name);
  }
}

// A stored result is returned until 60 s have passed: 59999 ms still hits, 60 s misses, and a
// store after that replaces the value.
TEST(NetworkHealth, CacheKeepsAResultFor59WholeSeconds) {
  using namespace std::chrono;
  NetworkHealthCache cache;
  auto t0 = steady_clock::now();
  EXPECT_FALSE(cache.lookup(t0));
  nlohmann::json first = {{"has_ipv6", false}, {"has_tailscale", false}};
  cache.store(t0, first);
  EXPECT_EQ(cache.lookup(t0 + seconds(30)), first);
  EXPECT_EQ(cache.lookup(t0 + milliseconds(59999)), first);
  EXPECT_FALSE(cache.lookup(t0 + seconds(60)));
  nlohmann::json second = {{"has_ipv6", true}, {"has_tailscale", false}};
  cache.store(t0 + seconds(60), second);
  EXPECT_EQ(cache.lookup(t0 + seconds(61)), second);
}

}  // namespace
}  // namespace zvr

// The cluster's settings: the Redis address forms, and the defaults filled in at start.
#include "cluster/cluster_settings.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "config/config.hpp"
#include "platform/host_name.hpp"

namespace ostrel {
namespace {

// One address text and its expected outcome. Rows that must be refused leave the endpoint empty,
// as it is not looked at when read is false.
struct EndpointRow {
  const char* name;
  const char* text;
  bool read;
  RedisEndpoint endpoint;
};

void PrintTo(const EndpointRow& row, std::ostream* out) {
  *out << row.name;
}

class RedisEndpointTest : public ::testing::TestWithParam<EndpointRow> {};

TEST_P(RedisEndpointTest, Parses) {
  // Starts from recognisable values, so the test shows two things: a refused text leaves the
  // caller's endpoint untouched, and an accepted one overwrites all three members. For a socket
  // path that means the host is emptied and the port set to 0.
  RedisEndpoint endpoint{"unchanged", 1, ""};
  EXPECT_EQ(parseRedisEndpoint(GetParam().text, endpoint), GetParam().read);
  // The conditional yields a temporary, which this reference keeps alive to the end of the test.
  const RedisEndpoint& expected =
      GetParam().read ? GetParam().endpoint : RedisEndpoint{"unchanged", 1, ""};
  EXPECT_EQ(endpoint.host, expected.host);
  EXPECT_EQ(endpoint.port, expected.port);
  EXPECT_EQ(endpoint.socketPath, expected.socketPath);
}

// The port limits are tried just outside the range, with 0 and 65536. An IPv6 host needs its
// brackets to set it apart from the port, and they are stripped from the result.
INSTANTIATE_TEST_SUITE_P(
    Rows, RedisEndpointTest,
    ::testing::Values(
        EndpointRow{"HostAndPort", "redis.example:6379", true, {"redis.example", 6379, ""}},
        EndpointRow{"Address", "127.0.0.1:7000", true, {"127.0.0.1", 7000, ""}},
        EndpointRow{"Ipv6", "[::1]:6379", true, {"::1", 6379, ""}},
        EndpointRow{"Socket", "/run/redis/redis.sock", true, {"", 0, "/run/redis/redis.sock"}},
        EndpointRow{"RelativeSocket", "./redis.sock", true, {"", 0, "./redis.sock"}},
        EndpointRow{"NoPort", "redis.example", false, {}},
        EndpointRow{"EmptyPort", "redis.example:", false, {}},
        EndpointRow{"NoHost", ":6379", false, {}}, EndpointRow{"PortZero", "redis:0", false, {}},
        EndpointRow{"PortTooLarge", "redis:65536", false, {}},
        EndpointRow{"PortNotANumber", "redis:63x9", false, {}},
        EndpointRow{"HostWithBlank", "red is:6379", false, {}},
        EndpointRow{"UnclosedBracket", "[::1:6379", false, {}}),
    [](const ::testing::TestParamInfo<EndpointRow>& info) { return std::string(info.param.name); });

TEST(ClusterSettingsTest, DefaultsAfterTheConfigurationIsCompleted) {
  Config& store = config();
  // Values are set only after clearing and loading the defaults, so nothing set earlier in this
  // store can affect the result.
  store.clear();
  store.setDefaults();
  store.setString("port", "7001");
  store.setString("announce_interval", "900");
  const ClusterSettings settings = ClusterSettings::fromConfig(store);
  EXPECT_FALSE(settings.enabled());
  EXPECT_EQ(settings.name, "ostrel");
  // With no instance name configured, it is built from the host name and the listening port, here
  // 7001.
  EXPECT_EQ(settings.instance, platform::hostName() + ":7001");
  EXPECT_EQ(settings.backlog, 100000u);
  EXPECT_EQ(settings.windowSeconds, 1800);
  EXPECT_EQ(settings.streamKey(), "ostrel:announces");
  store.setString("cluster_name", "east");
  store.setString("cluster_instance", "tracker-1");
  store.setString("cluster_redis", "10.0.0.5:6379");
  // The settings are read anew after the changes; the cluster name now leads the keys, giving
  // "east:completed:ab".
  const ClusterSettings named = ClusterSettings::fromConfig(store);
  EXPECT_TRUE(named.enabled());
  EXPECT_EQ(named.instance, "tracker-1");
  EXPECT_EQ(named.completedKey("ab"), "east:completed:ab");
  // Empties the store again so that these values do not reach later users of it.
  store.clear();
}

}  // namespace
}  // namespace ostrel

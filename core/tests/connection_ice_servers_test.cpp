#include <gtest/gtest.h>

#include <gst/gst.h>

#include <cstdlib>

#include "connection/ice_servers.h"

// GLib drops its old quark table on purpose when it grows (webrtcbin registers enough quarks to
// make it grow); LeakSanitizer would report that table.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace zvr {
namespace {

using Servers = std::optional<std::vector<TurnServerConfig>>;

// Reads `turnServers` out of an argument object text. error: the reader's message on failure.
std::optional<Servers> read_args(const std::string& args_text, std::string* error) {
  auto doc = json::parse(args_text);
  EXPECT_TRUE(doc) << args_text;
  json::ObjectReader reader(*doc);
  auto out = read_turn_servers(*doc, reader);
  if (!out) {
    EXPECT_EQ(reader.error_key(), "turnServers");
    *error = reader.error();
  }
  return out;
}

TurnServerConfig cfg(std::vector<std::string> urls, std::optional<std::string> user = std::nullopt,
                     std::optional<std::string> cred = std::nullopt) {
  return TurnServerConfig{std::move(urls), std::move(user), std::move(cred)};
}

struct AcceptedCase {
  const char* args;
  Servers expected;
};

TEST(TurnServersReading, AcceptedShapes) {
  const AcceptedCase cases[] = {
      {R"({})", std::nullopt},
      {R"({"turnServers":null})", std::nullopt},
      {R"({"turnServers":[]})", Servers{std::vector<TurnServerConfig>{}}},
      {R"({"turnServers":[{"urls":"turn:t.example:3478","username":"u","credential":"p"}]})",
       Servers{{cfg({"turn:t.example:3478"}, "u", "p")}}},
      {R"({"turnServers":[{"urls":["turn:a:1","turns:b:2"]}]})", Servers{{cfg({"turn:a:1", "turns:b:2"})}}},
      {R"({"turnServers":[{"urls":"turn:a","username":null,"credential":null}]})", Servers{{cfg({"turn:a"})}}},
      {R"({"turnServers":[{"urls":"turn:a","extra":5,"other":{"x":[1]}}]})", Servers{{cfg({"turn:a"})}}},
      {R"({"turnServers":[["turn:a"]]})", Servers{{cfg({"turn:a"})}}},
      {R"({"turnServers":[["turn:a","u"]]})", Servers{{cfg({"turn:a"}, "u")}}},
      {R"({"turnServers":[[["turn:a","turn:b"],null,"p"]]})", Servers{{cfg({"turn:a", "turn:b"}, std::nullopt, "p")}}},
      {R"({"turnServers":[{"urls":"stun:s"},["turn:t","u","p"]]})",
       Servers{{cfg({"stun:s"}), cfg({"turn:t"}, "u", "p")}}},
  };
  for (const auto& c : cases) {
    std::string error;
    auto got = read_args(c.args, &error);
    ASSERT_TRUE(got) << c.args << ": " << error;
    EXPECT_EQ(*got, c.expected) << c.args;
  }
}

struct RejectedCase {
  const char* args;
  const char* message;
};

TEST(TurnServersReading, RejectedShapesCarryTheReadersMessage) {
  const char* untagged = "data did not match any variant of untagged enum TurnUrls";
  const RejectedCase cases[] = {
      {R"({"turnServers":[{"urls":5}]})", untagged},
      {R"({"turnServers":[{"urls":["turn:a",5]}]})", untagged},
      {R"({"turnServers":[{"urls":{"a":1}}]})", untagged},
      {R"({"turnServers":[{"urls":null}]})", untagged},
      {R"({"turnServers":[[7]]})", untagged},
      {R"({"turnServers":[{"username":"u"}]})", "missing field `urls`"},
      {R"({"turnServers":[{"urls":"turn:a","urls":"turn:b"}]})", "duplicate field `urls`"},
      {R"({"turnServers":[{"urls":"turn:a","username":"u","username":"v"}]})", "duplicate field `username`"},
      {R"({"turnServers":[{"urls":"turn:a","username":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"turnServers":[{"urls":"turn:a","credential":true}]})", "invalid type: boolean `true`, expected a string"},
      {R"({"turnServers":[["turn:a",1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"turnServers":[[]]})", "invalid length 0, expected struct TurnServerConfig with 3 elements"},
      {R"({"turnServers":[["turn:a","u","p","x"]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"turnServers":[5]})", "invalid type: integer `5`, expected struct TurnServerConfig"},
      {R"({"turnServers":["turn:a"]})", "invalid type: string \"turn:a\", expected struct TurnServerConfig"},
      {R"({"turnServers":"turn:a"})", "invalid type: string \"turn:a\", expected a sequence"},
      {R"({"turnServers":{"urls":"turn:a"}})", "invalid type: map, expected a sequence"},
      {R"({"turnServers":[],"turnServers":[]})", "duplicate field `turnServers`"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto got = read_args(c.args, &error);
    EXPECT_FALSE(got) << c.args;
    EXPECT_EQ(error, c.message) << c.args;
  }
}

// Keeps the process environment as it was around each test.
class IceServerList : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("ZVR_ICE_SERVERS_OVERRIDE")) saved_ = v;
    unsetenv("ZVR_ICE_SERVERS_OVERRIDE");
  }
  void TearDown() override {
    if (saved_) setenv("ZVR_ICE_SERVERS_OVERRIDE", saved_->c_str(), 1);
    else unsetenv("ZVR_ICE_SERVERS_OVERRIDE");
  }
  std::optional<std::string> saved_;
};

TEST_F(IceServerList, WithoutPageEntriesTheStunEntryAndTheDefaultTurnEntry) {
  for (Servers page : {Servers{}, Servers{std::vector<TurnServerConfig>{}}}) {
    auto list = host_ice_servers(page);
    ASSERT_EQ(list.size(), 2u);
    const IceServer& stun = list[0];
    ASSERT_EQ(stun.urls.size(), 3u);
    EXPECT_TRUE(stun.urls[0].starts_with("stun:") && stun.urls[0].ends_with(":19302"));
    EXPECT_TRUE(stun.urls[1].starts_with("stun:") && stun.urls[1].ends_with(":19302"));
    EXPECT_NE(stun.urls[0], stun.urls[1]);
    EXPECT_TRUE(stun.urls[2].starts_with("stun:") && stun.urls[2].ends_with(":3478"));
    EXPECT_EQ(stun.username, "");
    EXPECT_EQ(stun.credential, "");
    EXPECT_EQ(stun.credential_type, IceCredentialType::Unspecified);

    const IceServer& turn = list[1];
    // One relay over UDP, TCP 80, TCP 443 and TLS 443: a network that blocks UDP still has a path.
    ASSERT_EQ(turn.urls.size(), 4u);
    EXPECT_TRUE(turn.urls[0].starts_with("turn:") && turn.urls[0].ends_with(":80"));
    EXPECT_TRUE(turn.urls[1].starts_with("turn:") && turn.urls[1].ends_with(":80?transport=tcp"));
    EXPECT_TRUE(turn.urls[2].starts_with("turn:") && turn.urls[2].ends_with(":443?transport=tcp"));
    EXPECT_TRUE(turn.urls[3].starts_with("turns:") && turn.urls[3].ends_with(":443?transport=tcp"));
    for (const auto& url : turn.urls) {
      EXPECT_TRUE(turn_server_uri(url, turn.username, turn.credential)) << url;
    }
    EXPECT_EQ(turn.username, "quillbarnetsmoke");
    EXPECT_EQ(turn.credential, "quillbarnetsmoke");
    EXPECT_EQ(turn.credential_type, IceCredentialType::Password);
  }
}

TEST_F(IceServerList, PageEntriesReplaceTheDefaultTurnEntry) {
  auto list = host_ice_servers(Servers{{cfg({"turn:t.example:3478"}, "u", "p"), cfg({"turn:a:1", "turn:b:2"})}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], (IceServer{{"turn:t.example:3478"}, "u", "p", IceCredentialType::Password}));
  EXPECT_EQ(list[2], (IceServer{{"turn:a:1", "turn:b:2"}, "", "", IceCredentialType::Password}));
}

TEST_F(IceServerList, OverrideReplacesEveryBuiltInEntry) {
  setenv("ZVR_ICE_SERVERS_OVERRIDE", "", 1);
  EXPECT_TRUE(host_ice_servers(std::nullopt).empty());
  auto with_page = host_ice_servers(Servers{{cfg({"turn:127.0.0.1:3478"}, "u", "p")}});
  ASSERT_EQ(with_page.size(), 1u);
  EXPECT_EQ(with_page[0].urls[0], "turn:127.0.0.1:3478");

  setenv("ZVR_ICE_SERVERS_OVERRIDE", R"([{"urls":"stun:127.0.0.1:3478"}])", 1);
  auto list = host_ice_servers(std::nullopt);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});

  // Unreadable: nothing built in rather than a public server.
  setenv("ZVR_ICE_SERVERS_OVERRIDE", "stun:stun.example:3478", 1);
  EXPECT_TRUE(host_ice_servers(std::nullopt).empty());
}

struct UriCase {
  const char* url;
  const char* user;
  const char* pass;
  const char* expected;  // nullptr: refused
};

TEST(TurnServerUri, EncodesCredentialsAndRefusesControlCharacters) {
  const UriCase cases[] = {
      {"turn:relay.example:3478", "user", "pass", "turn://user:pass@relay.example:3478"},
      {"turn:relay.example", "u", "p", "turn://u:p@relay.example:3478"},
      {"turns:relay.example", "u", "p", "turns://u:p@relay.example:5349"},
      {"turn:relay.example:80?transport=tcp", "u", "p", "turn://u:p@relay.example:80?transport=tcp"},
      {"turns:relay.example:443?transport=tcp", "u", "p", "turns://u:p@relay.example:443?transport=tcp"},
      {"TURN:relay.example:80", "u", "p", "turn://u:p@relay.example:80"},
      {"turn:[::1]:3478", "u", "p", "turn://u:p@[::1]:3478"},
      {"turn:127.0.0.1:3478", "", "", "turn://:@127.0.0.1:3478"},
      {"turn:h:1", "a:b@c/d?e#f%g h", "p:w@", "turn://a%3Ab%40c%2Fd%3Fe%23f%25g%20h:p%3Aw%40@h:1"},
      {"turn:h:1", "us\xC3\xA9r", "~-._", "turn://us%C3%A9r:~-._@h:1"},
      {"turn:h:1", "bad\nuser", "Secr3t", nullptr},
      {"turn:h:1", "u", "Secr3t\x7F", nullptr},
      {"turn:h:1", "u", "Secr3t\xC2\x85", nullptr},  // U+0085, a C1 control
      {"turn:h\r:1", "u", "Secr3t", nullptr},
      {"turn:h:0", "u", "Secr3t", nullptr},
      {"turn:h:65536", "u", "Secr3t", nullptr},
      {"turn:h:x", "u", "Secr3t", nullptr},
      {"turn::3478", "u", "Secr3t", nullptr},
      {"turn:user@h:1", "u", "Secr3t", nullptr},
      {"stun:h:1", "u", "Secr3t", nullptr},
      {"relay.example:3478", "u", "Secr3t", nullptr},
  };
  for (const auto& c : cases) {
    auto got = turn_server_uri(c.url, c.user, c.pass);
    if (c.expected) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, c.expected) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url << " gave " << *got;
      EXPECT_EQ(got.error().message().find("Secr3t"), std::string::npos) << "error names the password";
    }
  }
}

TEST(TurnServerUri, StunUri) {
  EXPECT_EQ(*stun_server_uri("stun:stun.example:19302"), "stun://stun.example:19302");
  EXPECT_EQ(*stun_server_uri("stun:127.0.0.1"), "stun://127.0.0.1:3478");
  EXPECT_FALSE(stun_server_uri("turn:h:1"));
  EXPECT_FALSE(stun_server_uri("stun:"));
}

TEST(TurnServerUri, WebrtcbinTakesTheFirstStunServerAndEveryUsableTurnUrl) {
  std::vector<IceServer> list = {
      {{"stun:first.example:19302", "stun:second.example:19302"}, "", "", IceCredentialType::Unspecified},
      {{"turn:t1.example:3478", "turn:bad host", "turns:t2.example:443?transport=tcp", "stun:third.example"},
       "u", "p w",
       IceCredentialType::Password},
  };
  auto out = to_webrtcbin_ice_servers(list);
  EXPECT_EQ(out.stun_server, "stun://first.example:19302");
  EXPECT_EQ(out.turn_servers, (std::vector<std::string>{"turn://u:p%20w@t1.example:3478",
                                                        "turns://u:p%20w@t2.example:443?transport=tcp"}));
  EXPECT_FALSE(to_webrtcbin_ice_servers({}).stun_server);
}

}  // namespace
}  // namespace zvr

namespace zvr {
namespace {

// The URIs as webrtcbin itself takes them (nothing is contacted: no pipeline runs).
TEST(TurnServerUri, WebrtcbinAcceptsTheBuiltUris) {
  gst_init(nullptr, nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  ASSERT_NE(webrtc, nullptr);
  std::vector<IceServer> list = {
      {{"stun:127.0.0.1:3478"}, "", "", IceCredentialType::Unspecified},
      {{"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1", "turn:[::1]:3479"},
       "us:er@x",
       "p@ss:w/rd%",
       IceCredentialType::Password},
      {{"turn:127.0.0.2"}, "", "", IceCredentialType::Password},
  };
  auto uris = to_webrtcbin_ice_servers(list);
  ASSERT_TRUE(uris.stun_server);
  g_object_set(webrtc, "stun-server", uris.stun_server->c_str(), nullptr);
  gchar* stun = nullptr;
  g_object_get(webrtc, "stun-server", &stun, nullptr);
  ASSERT_NE(stun, nullptr);
  EXPECT_EQ(std::string(stun), "stun://127.0.0.1:3478");
  g_free(stun);
  ASSERT_EQ(uris.turn_servers.size(), 4u);
  for (const std::string& uri : uris.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
    EXPECT_TRUE(added) << uri;
  }
  gst_object_unref(webrtc);
}

}  // namespace
}  // namespace zvr

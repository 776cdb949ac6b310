/*
 * Covers reading a sandbox's port settings, planning a change to them and describing the result.
 * The plan functions compare the current PortState with the requested ports and say whether an
 * update is needed, and if so with which ports and access flag; otherwise they supply the text to
 * print.
 */
#include "cli/commands/sbx/shared/port_state.hpp"

#include <gtest/gtest.h>

namespace qm::cli::sbx {
namespace {

using nlohmann::json;
using Ports = std::vector<std::uint16_t>;

TEST(SbxPortState, ReadingRules) {
  auto s = read_port_state(json::parse(
      R"({"exposed_ports": [443, 80, 443, "22", -1, 70000, 1.5, 0, 9501],
          "allow_unauthenticated_access": "yes", "sandboxUrl": "https://u"})"));
  // Ports come out sorted and without repeats. The string, the fraction, -1 and 70000, which is
  // above 65535, are dropped, but 0 is kept. The flag must be a real boolean, so "yes" reads as
  // false.
  EXPECT_EQ(s.exposed_ports, (Ports{0, 80, 443, 9501}));
  EXPECT_FALSE(s.allow_unauthenticated_access);
  EXPECT_EQ(s.sandbox_url, "https://u");
  // A null exposed_ports still hides exposedPorts; only an absent key lets the other spelling
  // count.
  auto fallback = read_port_state(json::parse(
      R"({"exposed_ports": null, "exposedPorts": [1], "allow_unauthenticated_proxy_access": true})"));
  EXPECT_EQ(fallback.exposed_ports, Ports{});
  EXPECT_TRUE(fallback.allow_unauthenticated_access);
  EXPECT_EQ(read_port_state(json::parse(R"({"exposedPorts": [8, 3]})")).exposed_ports,
            (Ports{3, 8}));
  EXPECT_EQ(read_port_state(json::array()).exposed_ports, Ports{});
}

TEST(SbxPortState, BodyKeepsItsMemberOrder) {
  EXPECT_EQ(ports_update_body({80, 443}, true),
            R"({"allow_unauthenticated_access":true,"exposed_ports":[80,443]})");
  EXPECT_EQ(ports_update_body({}, false),
            R"({"allow_unauthenticated_access":false,"exposed_ports":[]})");
}

TEST(SbxPortState, ExposeAndRemovePlans) {
  PortState on{{80, 443}, true, std::nullopt};
  PortState off{{80}, false, std::nullopt};
  auto same = plan_expose("web", on, {443});
  EXPECT_FALSE(same.needed);
  EXPECT_EQ(same.unchanged_text, "Sandbox web already exposes 80, 443\n");
  // Exposing merges the new ports into the old ones and turns unauthenticated access on.
  auto add = plan_expose("web", off, {443, 443});
  EXPECT_TRUE(add.needed);
  EXPECT_EQ(add.ports, (Ports{80, 443}));
  EXPECT_TRUE(add.allow);
  EXPECT_EQ(plan_expose("web", off, {80}).ports, Ports{80});
  // Port 80 is already exposed, but the flag is off, and that alone calls for an update.
  EXPECT_TRUE(plan_expose("web", off, {80}).needed);

  auto untouched = plan_remove("web", on, {22});
  EXPECT_FALSE(untouched.needed);
  EXPECT_EQ(untouched.unchanged_text, "Sandbox web still exposes 80, 443\n");
  EXPECT_EQ(plan_remove("web", PortState{}, {22}).unchanged_text,
            "Sandbox web has no user-exposed ports.\n");
  // Port 22 was not exposed, yet an update is needed: while ports remain, the flag has to be on.
  auto flag_only = plan_remove("web", off, {22});
  EXPECT_TRUE(flag_only.needed);
  EXPECT_EQ(flag_only.ports, Ports{80});
  EXPECT_TRUE(flag_only.allow);
  // Removing the last port turns the flag off as well.
  auto last = plan_remove("web", off, {80, 80});
  EXPECT_EQ(last.ports, Ports{});
  EXPECT_FALSE(last.allow);
  EXPECT_EQ(removed_text("web", PortState{}),
            "Removed all user-exposed ports from sandbox web\nUnauthenticated access disabled\n");
  EXPECT_EQ(removed_text("web", on),
            "Sandbox web now exposes 80, 443\nUnauthenticated access enabled\n");
  EXPECT_EQ(exposed_text("web", on),
            "Exposed 80, 443 on sandbox web\nUnauthenticated access enabled\n");
}

TEST(SbxPortState, ListText) {
  EXPECT_EQ(port_ls_text("web", PortState{{}, false, "https://m"}),
            "Sandbox: web\nUnauthenticated access: disabled\nManagement URL: https://m\n"
            "No user-exposed ports.\n");
  auto text = port_ls_text("web", PortState{{80, 8080}, true, std::nullopt});
  EXPECT_TRUE(text.starts_with("Sandbox: web\nUnauthenticated access: enabled\n")) << text;
  EXPECT_NE(text.find("8080"), std::string::npos);
  // Without a URL the whole line is left out.
  EXPECT_EQ(text.find("Management URL"), std::string::npos);
}

}  // namespace
}  // namespace qm::cli::sbx

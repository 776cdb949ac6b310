/*
 * Reads the port settings out of a loosely typed sandbox record, works out what an expose or
 * remove would change, and words the results. `read_port_state` yields a sorted, repeat-free list,
 * and both planners depend on that when they compare old and new ports with `==`. A plan carries
 * the complete new list rather than a difference, in the form `ports_update_body` takes.
 */
#include "cli/commands/sbx/shared/port_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/table.hpp"
#include "support/text/text.hpp"

namespace qm::cli::sbx {

namespace {

// Looks a member up under two spellings; `a` wins whenever it exists, even if its value is null or
// of the wrong type. The pointer refers into `record` and is good only while that lives unchanged.
const nlohmann::json* first_present(const nlohmann::json& record, std::string_view a,
                                    std::string_view b) {
  auto it = record.find(a);
  if (it != record.end()) return &*it;
  it = record.find(b);
  return it == record.end() ? nullptr : &*it;
}

}  // namespace

std::vector<std::uint16_t> sorted_unique_ports(std::vector<std::uint16_t> ports) {
  // `std::unique` drops only adjacent repeats, so the sort must come first: 443, 80, 443 becomes
  // 80, 443, 443 and then 80, 443.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

PortState read_port_state(const nlohmann::json& record) {
  PortState state;
  // A reply that is not an object reads as no ports, access off and no URL.
  if (!record.is_object()) return state;
  if (const auto* ports = first_present(record, "exposed_ports", "exposedPorts");
      ports != nullptr && ports->is_array()) {
    // Entries that are not unsigned integers are skipped, not reported. The range test precedes
    // the narrowing cast, which would otherwise turn 65536 into 0.
    for (const auto& p : *ports)
      if (p.is_number_unsigned() && p.get<std::uint64_t>() < 65536)
        state.exposed_ports.push_back(static_cast<std::uint16_t>(p.get<std::uint64_t>()));
    state.exposed_ports = sorted_unique_ports(std::move(state.exposed_ports));
  }
  const auto* allow =
      first_present(record, "allow_unauthenticated_access", "allow_unauthenticated_proxy_access");
  // Only a boolean true turns this on; a missing member, null or the string "true" reads as off.
  state.allow_unauthenticated_access =
      allow != nullptr && allow->is_boolean() && allow->get<bool>();
  if (const auto* url = first_present(record, "sandbox_url", "sandboxUrl");
      url != nullptr && url->is_string())
    state.sandbox_url = url->get<std::string>();
  return state;
}

std::string format_port_list(const std::vector<std::uint16_t>& ports) {
  return fmt::format("{}", fmt::join(ports, ", "));
}

std::string ports_update_body(const std::vector<std::uint16_t>& ports, bool allow) {
  // The ordered type writes members as inserted; the plain `json` type would sort them by key.
  nlohmann::ordered_json body;
  body["allow_unauthenticated_access"] = allow;
  body["exposed_ports"] = ports;
  return body.dump();
}

std::string port_ls_text(std::string_view identifier, const PortState& state) {
  std::string out = fmt::format("Sandbox: {}\nUnauthenticated access: {}\n", identifier,
                                state.allow_unauthenticated_access ? "enabled" : "disabled");
  if (state.sandbox_url) {
    out += fmt::format("Management URL: {}\n", support::escape_field(*state.sandbox_url));
  }
  if (state.exposed_ports.empty()) return out + "No user-exposed ports.\n";
  auto table = new_table({"Port"});
  for (auto p : state.exposed_ports) table.add_row({std::to_string(p)});
  return out + table.render() + "\n";
}

// Merges the given ports into the current ones and always asks for access on. With 80 and 443
// exposed, giving 443 leaves the list equal, so no update is needed if access is already on; if it
// is off, the update is still needed.
PortChange plan_expose(std::string_view identifier, const PortState& current,
                       const std::vector<std::uint16_t>& given) {
  PortChange change;
  auto all = current.exposed_ports;
  all.insert(all.end(), given.begin(), given.end());
  change.ports = sorted_unique_ports(std::move(all));
  change.allow = true;
  if (change.ports == current.exposed_ports && current.allow_unauthenticated_access) {
    change.needed = false;
    change.unchanged_text =
        fmt::format("Sandbox {} already exposes {}\n", identifier, format_port_list(change.ports));
  }
  return change;
}

// Keeps the current ports that were not given, in their order, so the result stays sorted. Given
// ports that are not exposed have no effect.
PortChange plan_remove(std::string_view identifier, const PortState& current,
                       const std::vector<std::uint16_t>& given) {
  PortChange change;
  for (auto p : current.exposed_ports)
    if (std::find(given.begin(), given.end(), p) == given.end()) change.ports.push_back(p);
  // Access stays on only while a port remains: removing 80 from a list of just 80 gives no ports
  // and access off. An empty list with access still on therefore counts as a change.
  change.allow = !change.ports.empty();
  if (change.ports == current.exposed_ports &&
      current.allow_unauthenticated_access == change.allow) {
    change.needed = false;
    change.unchanged_text = change.ports.empty()
                                ? fmt::format("Sandbox {} has no user-exposed ports.\n", identifier)
                                : fmt::format("Sandbox {} still exposes {}\n", identifier,
                                              format_port_list(change.ports));
  }
  return change;
}

// Lists every port in the updated record, not just the ones newly asked for.
std::string exposed_text(std::string_view identifier, const PortState& updated) {
  return fmt::format("Exposed {} on sandbox {}\nUnauthenticated access enabled\n",
                     format_port_list(updated.exposed_ports), identifier);
}

std::string removed_text(std::string_view identifier, const PortState& updated) {
  if (updated.exposed_ports.empty())
    return fmt::format(
        "Removed all user-exposed ports from sandbox {}\nUnauthenticated access disabled\n",
        identifier);
  return fmt::format("Sandbox {} now exposes {}\nUnauthenticated access enabled\n", identifier,
                     format_port_list(updated.exposed_ports));
}

}  // namespace qm::cli::sbx

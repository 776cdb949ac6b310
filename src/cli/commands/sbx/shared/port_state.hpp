#pragma once

// The exposed ports and the unauthenticated-access flag of a sandbox record, as `qm sbx
// port` reads, changes and shows them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qm::cli::sbx {

struct PortState {
  std::vector<std::uint16_t> exposed_ports;  // ascending, no repeats
  bool allow_unauthenticated_access = false;
  std::optional<std::string> sandbox_url;
};

PortState read_port_state(const nlohmann::json& record);
std::vector<std::uint16_t> sorted_unique_ports(std::vector<std::uint16_t> ports);
std::string format_port_list(const std::vector<std::uint16_t>& ports);
// The compact update body, members in their fixed order.
std::string ports_update_body(const std::vector<std::uint16_t>& ports, bool allow);

// The lines of `port ls`.
std::string port_ls_text(std::string_view identifier, const PortState& state);

// What expose and rm decide before any update is sent.
struct PortChange {
  std::vector<std::uint16_t> ports;
  bool allow = false;
  bool needed = true;  // false: the record already says so; print `unchanged_text`
  std::string unchanged_text;
};
PortChange plan_expose(std::string_view identifier, const PortState& current,
                       const std::vector<std::uint16_t>& given);
PortChange plan_remove(std::string_view identifier, const PortState& current,
                       const std::vector<std::uint16_t>& given);
// The lines after an update, from the record of the reply.
std::string exposed_text(std::string_view identifier, const PortState& updated);
std::string removed_text(std::string_view identifier, const PortState& updated);

}  // namespace qm::cli::sbx

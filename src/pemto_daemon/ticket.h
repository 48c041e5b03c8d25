// The daemon's texts: content hashes, node ids and provider tickets.
//
// A ticket says where content can be had: "pemto1:<node id>:<hash>:<socket path>", naming the
// daemon that holds the content by its node id and the unix socket it answers on. Tickets only
// work between daemons on the same machine (the socket path means nothing elsewhere).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirvel::pemto_daemon {

// A content hash or node id in canonical form, 64 lowercase hex digits; either case is accepted.
std::optional<std::string> canonical_id(std::string_view text);

struct Ticket {
  std::string node_id;
  std::string hash;
  std::filesystem::path socket;
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

std::string format_ticket(const Ticket& ticket);
// Nothing for text that is not a ticket.
std::optional<Ticket> parse_ticket(std::string_view text);

}  // namespace mirvel::pemto_daemon

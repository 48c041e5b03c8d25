/*
 * Converts tickets to and from text and brings 64-digit hex ids to lowercase. parse_ticket cuts
 * the text by position because both ids have a fixed width, then canonicalises them, so tickets
 * written in either case parse alike.
 */
#include "pemto_daemon/ticket.h"

#include <fmt/format.h>

namespace mirvel::pemto_daemon {

namespace {

constexpr std::string_view kTicketPrefix = "pemto1:";
constexpr size_t kIdDigits = 64;

}  // namespace

std::optional<std::string> canonical_id(std::string_view text) {
  if (text.size() != kIdDigits) return std::nullopt;
  std::string out(text);
  for (char& c : out) {
    // Uppercase letters are lowered before the check, so mixed-case input yields one canonical
    // form.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

std::string format_ticket(const Ticket& t) {
  return fmt::format("{}{}:{}:{}", kTicketPrefix, t.node_id, t.hash, t.socket.native());
}

std::optional<Ticket> parse_ticket(std::string_view text) {
  if (!text.starts_with(kTicketPrefix)) return std::nullopt;
  text.remove_prefix(kTicketPrefix.size());
  // Node id and hash have a fixed length; the socket path is the rest, colons and all.
  if (text.size() < 2 * (kIdDigits + 1) + 1 || text[kIdDigits] != ':' ||
      text[2 * kIdDigits + 1] != ':')
    return std::nullopt;
  auto node = canonical_id(text.substr(0, kIdDigits));
  auto hash = canonical_id(text.substr(kIdDigits + 1, kIdDigits));
  std::string_view socket = text.substr(2 * (kIdDigits + 1));
  // The length check leaves the socket at least one character; it must start with a slash and
  // contain no NUL byte.
  if (!node || !hash || socket.front() != '/' || socket.find('\0') != std::string_view::npos)
    return std::nullopt;
  return Ticket{*node, *hash, std::filesystem::path(socket)};
}

}  // namespace mirvel::pemto_daemon

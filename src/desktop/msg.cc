/*
 * Turns a Msg into one line of text for logs. `debug` visits the variant with a local visitor
 * whose overloads print the alternative's name and, when it carries data, that data in
 * parentheses. A Net message nests the text of its client event, which `event_debug` builds the
 * same way. Digests are printed as hex and strings in fmt's quoted debug form. Paths and peer
 * lists are given only by their sizes, so a line stays short whatever the payload.
 */
#include "desktop/msg.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/hex.h"

namespace mirvel::app {

namespace {

// Has one overload per client::Event alternative; std::visit needs a matching overload for each
// alternative, so a new event type needs one here.
std::string event_debug(const client::Event& e) {
  using namespace client;
  struct V {
    std::string operator()(const Announce& a) const {
      // Doubled braces are literal braces in fmt; `{:?}` prints peer_id in its quoted debug form,
      // and the path is reduced to its number of points.
      return fmt::format("Announce {{ key: {}, path: {} points, from: {}, peer_id: {:?} }}", a.key,
                         a.path.size(), a.from, a.peer_id);
    }
    std::string operator()(const DiscoveredPeer& d) const {
      return fmt::format("DiscoveredPeer({})", d.addr);
    }
    // Only the count of peers is printed, not their addresses.
    std::string operator()(const Pong& p) const {
      return fmt::format("Pong {{ observed: {}, peers: {} }}", p.observed, p.peers.size());
    }
    std::string operator()(const BlobFetched& b) const {
      // The digest's bytes are written as hex text.
      return fmt::format("BlobFetched({})", hex::encode(b.digest));
    }
    std::string operator()(const NearbyIndexed& n) const {
      return fmt::format("NearbyIndexed({})", n.key);
    }
    std::string operator()(const MicLevel& m) const { return fmt::format("MicLevel({})", m.rms); }
    std::string operator()(const RecordCapReached&) const { return "RecordCapReached"; }
    std::string operator()(const PlayLevel& p) const { return fmt::format("PlayLevel({})", p.rms); }
    std::string operator()(const PlaybackDone&) const { return "PlaybackDone"; }
    std::string operator()(const MicOpened&) const { return "MicOpened"; }
  };
  return std::visit(V{}, e);
}

}  // namespace

std::string debug(const Msg& m) {
  struct V {
    std::string operator()(const msg::PlaneStatus& s) const {
      // An empty optional prints as None and a present one as Some(...), with its plane and pins
      // inside.
      if (!s.status) return "PlaneStatus(None)";
      return fmt::format("PlaneStatus(Some({} pins: {}))", s.status->plane, s.status->pins);
    }
    std::string operator()(const msg::InkBegin& i) const {
      return fmt::format("InkBegin({}, {})", i.x, i.y);
    }
    std::string operator()(const msg::InkMove& i) const {
      return fmt::format("InkMove({}, {})", i.x, i.y);
    }
    std::string operator()(const msg::InkEnd&) const { return "InkEnd"; }
    std::string operator()(const msg::StepLeft&) const { return "StepLeft"; }
    std::string operator()(const msg::StepRight&) const { return "StepRight"; }
    std::string operator()(const msg::ToggleFavourite&) const { return "ToggleFavourite"; }
    std::string operator()(const msg::OpenPlace& o) const {
      return fmt::format("OpenPlace({})", o.key);
    }
    std::string operator()(const msg::RecordToggle&) const { return "RecordToggle"; }
    // fmt prints the bool as true or false, so this gives Talk(true) or Talk(false).
    std::string operator()(const msg::Talk& t) const { return fmt::format("Talk({})", t.on); }
    std::string operator()(const msg::Play& p) const {
      // A 32-byte Digest becomes 64 hex characters.
      return fmt::format("Play({})", hex::encode(p.digest));
    }
    std::string operator()(const msg::Arm& a) const {
      return fmt::format("Arm({})", hex::encode(a.digest));
    }
    std::string operator()(const msg::Disarm& d) const {
      return fmt::format("Disarm({})", hex::encode(d.digest));
    }
    std::string operator()(const msg::Redact& r) const {
      return fmt::format("Redact({})", hex::encode(r.digest));
    }
    std::string operator()(const msg::Travel& t) const { return fmt::format("Travel({})", t.key); }
    std::string operator()(const msg::ReplyBind& r) const {
      return fmt::format("ReplyBind({})", r.index);
    }
    std::string operator()(const msg::ReplyCancel&) const { return "ReplyCancel"; }
    std::string operator()(const msg::TogglePanel&) const { return "TogglePanel"; }
    std::string operator()(const msg::BenchJoin&) const { return "BenchJoin"; }
    std::string operator()(const msg::BenchTick&) const { return "BenchTick"; }
    std::string operator()(const msg::BenchEvent& b) const {
      // `{:?}` quotes and escapes the name, so an empty name still shows as a visible pair of
      // quotes.
      return fmt::format("BenchEvent({:?})", b.name);
    }
    std::string operator()(const msg::BenchClose&) const { return "BenchClose"; }
    std::string operator()(const msg::Net& n) const {
      // The event's own text is nested inside the parentheses, e.g. Net(MicLevel(0.5)).
      return fmt::format("Net({})", event_debug(n.event));
    }
    std::string operator()(const msg::Tick&) const { return "Tick"; }
    std::string operator()(const msg::Frame&) const { return "Frame"; }
    std::string operator()(const msg::PumpLive&) const { return "PumpLive"; }
    std::string operator()(const msg::Saved&) const { return "Saved"; }
  };
  // The visit covers all 27 Msg alternatives, one overload each.
  return std::visit(V{}, m);
}

}  // namespace mirvel::app

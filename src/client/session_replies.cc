// Replies: a stroke drawn for a voice becomes a link from the voice to another place.
#include <algorithm>

#include <fmt/format.h>

#include "base/key.h"
#include "base/normalize.h"
#include "base/print.h"
#include "base/resample.h"
#include "client/session.h"
#include "client/session_detail.h"
#include "node/host.h"
#include "schema/assoc.h"

namespace mirvel::client {

using schema::blob::Summary;

// Gives nothing back unless the view is at a place, the stroke has at least kMinStrokePoints
// points, and the digest is among the current place's listed recordings. Otherwise it returns the
// current place's key, that voice's duration and the stroke resampled to kStrokePoints points and
// then normalised.
std::optional<std::tuple<GestureKey, uint32_t, std::vector<Point>>> Session::reply_stroke(
    const Digest& digest, std::span<const Point> points) {
  if (view_ != View::AtPlace || !current_) return std::nullopt;
  if (points.size() < kMinStrokePoints) {
    mirvel::print_to(stdout, "reply stroke too short — ignored\n");
    return std::nullopt;
  }
  const auto rows = list_recordings();
  auto row =
      std::find_if(rows.begin(), rows.end(), [&](const RowVM& r) { return r.digest == digest; });
  // A voice that is no longer listed at this place cannot be replied to.
  if (row == rows.end()) return std::nullopt;
  return std::tuple{current_->key, row->duration,
                    normalize::normalize(resample::resample(points, kStrokePoints))};
}

// The deck is what reply_bind indexes into. The drawn stroke comes first, marked drawn, unless its
// key is this same place. Then come the anchors matched to that key. A reply that leads back to
// the place it was drawn at is never offered.
void Session::deal_reply_deck(PendingReply& pending, const GestureKey& place_key) {
  std::vector<Candidate> deck;
  if (!same_place(pending.key, place_key))
    deck.push_back(Candidate{pending.stroke, std::nullopt, pending.key, 0, true});
  std::vector<Candidate> anchors = match_anchors(pending.key);
  // Anchors at this place are dropped before the fetch, so no sketch is fetched for a card that
  // will not be shown.
  std::erase_if(anchors, [&](const Candidate& c) { return same_place(c.key, place_key); });
  fetch_sketches(anchors);
  for (Candidate& c : anchors)
    deck.push_back(std::move(c));
  pending.deck = std::move(deck);
}

// Replaces any reply already pending. The link is published only when reply_bind picks a card, and
// reply_cancel drops it.
Outputs Session::reply_request(const Digest& digest, std::span<const Point> points) {
  touch();
  auto stroke = reply_stroke(digest, points);
  if (!stroke) return {};
  auto& [place, duration, normalised] = *stroke;
  PendingReply next;
  // The key is taken from the normalised stroke before the next line moves that stroke away;
  // swapping the two lines would key an empty path.
  next.key = key::gesture_key_from_path(normalised);
  next.stroke = std::move(normalised);
  next.target = digest;
  next.duration = duration;
  deal_reply_deck(next, place);
  // The deck is empty only when the drawn key and every matched anchor all resolve to this place.
  if (next.deck.empty()) {
    mirvel::print_to(stdout, "reply resolves to this place — ignored\n");
    return {};
  }
  climb(next.key);
  pending_ = std::move(next);
  return {Output::ChooserChanged};
}

// A null stroke means the chosen card is an existing anchor, so only the link is published and no
// new sketch.
void Session::publish_reply(const Digest& target, const GestureKey& target_key,
                            const GestureKey& reply_key, uint32_t duration,
                            const std::vector<Point>* stroke) {
  const schema::assoc::Edge edge{target, target_key, reply_key, duration};
  std::optional<wire::Bytes> sketch;
  if (stroke) sketch = session::encode_sketch(*stroke);
  // Told to the members of the place now, as a recording is.
  std::vector<SocketAddr> announce_to;
  {
    // The announce targets are copied under the node lock and the lock is released at once, so the
    // worker never holds it.
    auto node = net_.host.substrate->lock();
    announce_to = node->announce_targets();
  }
  // Stored off this thread (with the content daemon, a call that may take long), and reported
  // once stored: a reply that was not stored is not reported as published.
  const bool queued = post_store(
      saves_, saves_->publishes, &SaveLine::publishing,
      [host = net_.host, edge, sketch = std::move(sketch),
       announce_to = std::move(announce_to)]() mutable -> StoreDone {
        // The link is stored under the target's place, so it is listed with the voice it answers;
        // the sketch is keyed by the reply place.
        LinkDone done{edge.digest, edge.place, edge.reply_place,
                      host.publish(edge.place, schema::blob::Association{1},
                                   schema::assoc::encode(edge), announce_to),
                      std::nullopt};
        // The link stands without the new place's sketch; others then draw the place from its
        // key. No sketch for a link that is not there.
        if (done.link && sketch)
          done.sketch = host.publish(edge.reply_place, schema::blob::GesturePath{1},
                                     std::move(*sketch), std::move(announce_to));
        return done;
      },
      [edge](Error e) -> StoreDone {
        return LinkDone{edge.digest, edge.place, edge.reply_place, fail(std::move(e)),
                        std::nullopt};
      });
  // Here post_store has already taken back its count, so no LinkDone will arrive and take_saved
  // reports nothing for this reply.
  if (!queued) {
    mirvel::print_to(stderr, "reply not saved: {} sketches and reply links already waiting\n",
                     kMaxPublishesWaiting);
    return;
  }
  {
    // Interest in the reply place is noted only once the store is queued.
    auto node = net_.host.substrate->lock();
    node->note_interest(reply_key, now());
  }
}

// Called by take_saved for each LinkDone, on the session's thread.
Outputs Session::reply_stored(const LinkDone& done) {
  if (!done.link) {
    mirvel::print_to(stderr, "reply not saved: {:#}\n", done.link.error());
    return {};
  }
  const std::string link =
      fmt::format("{} -> {}", node::host::short_id(done.target), short_key(done.reply_key));
  // Held in memory only, the link is gone when the program ends: the user must hear that it was
  // not saved, as for a recording.
  if (!done.link->survives_restart()) {
    mirvel::print_to(stderr, "WARN: the reply link at {} is kept for this run only: {:#}\n",
                     done.target_key, session::run_only_reason(*done.link));
    mirvel::print_to(stdout, "reply kept in memory only on {}: it is lost when the program ends\n",
                     link);
  } else {
    mirvel::print_to(stdout, "reply on {}\n", link);
  }
  // report_sketch prints only when the sketch failed or is kept for this run only; a durable
  // sketch stays silent.
  if (done.sketch) session::report_sketch(done.reply_key, *done.sketch);
  return {Output::ReplyPublished, Output::VoicesChanged};
}

Outputs Session::reply_bind(size_t index) {
  touch();
  // The pending reply is taken out first, so every path below, failures included, clears the
  // chooser.
  std::optional<PendingReply> taken = std::exchange(pending_, std::nullopt);
  if (!taken) return {};
  if (!current_) return {Output::ChooserChanged};
  const auto rows = list_recordings();
  if (std::none_of(rows.begin(), rows.end(),
                   [&](const RowVM& r) { return r.digest == taken->target; })) {
    mirvel::print_to(stdout, "reply's voice is gone — request dropped\n");
    return {Output::ChooserChanged};
  }
  // An index past the deck drops the request without publishing.
  if (index >= taken->deck.size()) return {Output::ChooserChanged};
  const Candidate& chosen = taken->deck[index];
  publish_reply(taken->target, current_->key, chosen.key, taken->duration,
                chosen.drawn ? &taken->stroke : nullptr);
  return {Output::ChooserChanged};
}

Outputs Session::reply_cancel() {
  if (!pending_) return {};
  pending_.reset();
  return {Output::ChooserChanged};
}

// Lists association blobs written by others and not yet seen whose answered voice is our own, at
// most kMaxReplyInvites of them, youngest first.
std::vector<ReplyInvite> Session::pending_replies() {
  const uint64_t now_unix = clock_.unix_now();
  auto& content = *net_.host.content;
  struct Found {
    uint64_t age_secs;
    GestureKey target, reply;
  };
  std::vector<Found> found;
  // The cache is rebuilt on each call from the unseen associations only, so seen ones leave it. A
  // blob that fails to decode is cached as nullopt, so it is not decoded again.
  decltype(reply_edges_) edges;
  for (const Summary& s : content.all_summaries()) {
    if (!session::is_kind_association(s.kind)) continue;
    if (s.author == own_id() || lists_.is_reply_seen(s.digest)) continue;
    std::optional<schema::assoc::Edge> edge;
    if (auto known = reply_edges_.find(s.digest); known != reply_edges_.end()) {
      edge = std::move(known->second);
    } else if (auto blob = content.get(s.digest)) {
      if (auto decoded = schema::assoc::decode(blob->payload)) edge = std::move(*decoded);
    } else {
      // Not cached, so a later call reads the blob again.
      continue;  // not readable now: tried again next time
    }
    edges.emplace(s.digest, edge);
    // Here the edge's place must equal the summary's key exactly, not only under same_place.
    if (!edge || edge->place != s.gesture_key) continue;
    auto answered = content.summary(edge->digest);
    if (!answered || answered->author != own_id()) continue;
    found.push_back(
        Found{now_unix > s.published ? now_unix - s.published : 0, edge->place, edge->reply_place});
  }
  reply_edges_ = std::move(edges);
  const size_t n = std::min(found.size(), kMaxReplyInvites);
  // Only the first n are ordered. For example, with 12 found and a cap of 5, the 5 youngest come
  // out in order of age and the rest stay unsorted.
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), found.end(),
                    [](const Found& a, const Found& b) { return a.age_secs < b.age_secs; });
  std::vector<ReplyInvite> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(ReplyInvite{shape_for(found[i].target), found[i].age_secs, found[i].target,
                              found[i].reply});
  return out;
}

// Every association at a place matching key under same_place is marked, including ones by us; the
// result of the marking is discarded.
void Session::mark_replies_seen_at(const GestureKey& key) {
  std::vector<Digest> here;
  for (const Summary& s : net_.host.content->all_summaries())
    if (session::is_kind_association(s.kind) && same_place(s.gesture_key, key))
      here.push_back(s.digest);
  if (!here.empty()) (void)lists_.mark_replies_seen(here);
}

}  // namespace mirvel::client

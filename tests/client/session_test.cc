// The session's core and presence: strokes to decks, engaging places, the pool, the resets, and
// what peers announce.
#include "client/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "support/session_fixture.h"

namespace mirvel::client {
namespace {

using namespace session_test;
using namespace ::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SessionCore : public SessionFixture {};

size_t gesture_paths_at(RecordingPlane& plane, const GestureKey& key) {
  size_t n = 0;
  for (const auto& s : plane.all_summaries())
    if (std::holds_alternative<schema::blob::GesturePath>(s.kind) && same_place(s.gesture_key, key))
      ++n;
  return n;
}

TEST_F(SessionCore, StrokesOfFewerThanFourPointsAreNoSearch) {
  make();
  EXPECT_THAT(s().finish_stroke(arc(3)), IsEmpty());
  EXPECT_EQ(s().view(), View::Idle);

  EXPECT_EQ(s().finish_stroke(arc(4)), Outputs{Output::CandidatesReady});
  EXPECT_EQ(s().view(), View::Choosing);
  ASSERT_EQ(s().deck().size(), 1u);
  EXPECT_TRUE(s().deck()[0].drawn);
  EXPECT_EQ(s().deck()[0].key, key_of_stroke(arc(4)));
  EXPECT_EQ(s().deck()[0].sketch.size(), 64u);
  // The node now wants what is announced near the drawn place.
  EXPECT_TRUE(host().substrate->lock()->discovery.is_wanted(s().deck()[0].key));
}

TEST_F(SessionCore, StrokesOutsideIdleChangeNothing) {
  make();
  s().finish_stroke(arc(30));
  const auto deck = s().deck();
  EXPECT_THAT(s().finish_stroke(arc(30, 2.0)), IsEmpty());
  EXPECT_EQ(s().deck(), deck);
  s().pick(0);
  EXPECT_THAT(s().finish_stroke(arc(30, 2.0)), IsEmpty());
  EXPECT_EQ(s().view(), View::AtPlace);
}

TEST_F(SessionCore, TheDeckOffersTheNearestDistinctPlacesThatHoldVoicesOrReplies) {
  make(SessionConfig::default_for(std::nullopt));
  const auto stroke = arc(40);
  const GestureKey drawn = key_of_stroke(stroke);
  // Ten places with voices, from 3 to 12 away; the nearest also under another heading (one
  // place), a sketch nearer than all (not a place with voices), and the drawn place itself.
  for (uint32_t d = 3; d <= 12; ++d)
    announced(stranger.peer_id(), key_near(drawn, d), recording_kind(), uint8_t(d));
  announced(stranger.peer_id(), turned(key_near(drawn, 3), 77), recording_kind(), 50);
  announced(stranger.peer_id(), key_near(drawn, 1), schema::blob::GesturePath{1}, 51);
  announced(stranger.peer_id(), turned(drawn, 9), schema::blob::Association{1}, 52);

  s().finish_stroke(stroke);
  ASSERT_EQ(s().deck().size(), 3u);
  EXPECT_TRUE(s().deck()[0].drawn);
  EXPECT_TRUE(same_place(s().deck()[1].key, key_near(drawn, 3)));
  EXPECT_EQ(s().deck()[1].distance, 3u);
  EXPECT_EQ(s().deck()[2].key, key_near(drawn, 4));
  EXPECT_EQ(s().deck()[2].distance, 4u);
  EXPECT_FALSE(s().deck()[1].drawn);
  // Without a published sketch an anchor is drawn from its key.
  EXPECT_EQ(s().deck()[2].sketch, Session::decoded_path(key_near(drawn, 4)));
}

TEST_F(SessionCore, AnAnchorsPublishedSketchIsFetchedAndThenDrawn) {
  make();
  const auto stroke = arc(40);
  const GestureKey place = key_near(key_of_stroke(stroke), 5);
  announced(stranger.peer_id(), place, recording_kind(), 1);
  // The sketch is indexed but its blob is not held here (yet).
  const std::vector<schema::sketch::Point> pts{{0.5, 0.5}, {-0.5, 0.25}, {0.0, -1.0}};
  const Summary sketch =
      hold(stranger, place, schema::blob::GesturePath{1}, schema::sketch::encode(pts));
  ASSERT_TRUE(*plane->store->remove(sketch.digest));

  s().finish_stroke(stroke);
  host().workers->wait_idle();
  EXPECT_THAT(plane->fetched(), ElementsAre(sketch.digest));
  EXPECT_EQ(s().deck()[1].sketch, Session::decoded_path(place));

  // It arrives, and the deck redraws.
  hold(stranger, place, schema::blob::GesturePath{1}, schema::sketch::encode(pts));
  EXPECT_EQ(s().handle_event(BlobFetched{sketch.digest}), Outputs{Output::CandidatesReady});
  ASSERT_EQ(s().deck().size(), 2u);
  ASSERT_EQ(s().deck()[1].sketch.size(), 3u);
  EXPECT_DOUBLE_EQ(s().deck()[1].sketch[1].x, -64.0 / 127.0);
}

TEST_F(SessionCore, PickingTheDrawnStrokeOpensItAloneTellsRecentPeersAndPublishesItsSketchOnce) {
  make();
  PeerSocket stale, recent;
  s().handle_event(DiscoveredPeer{stale.addr});
  t += 1s;
  s().handle_event(DiscoveredPeer{recent.addr});
  t += 599s;  // stale was seen 600 s ago, recent 599 s ago

  const auto stroke = arc(40);
  s().finish_stroke(stroke);
  EXPECT_EQ(s().pick(0), (Outputs{Output::Arrived, Output::VoicesChanged}));
  EXPECT_EQ(s().view(), View::AtPlace);
  const GestureKey key = key_of_stroke(stroke);
  ASSERT_TRUE(s().current());
  EXPECT_EQ(s().current()->key, key);
  EXPECT_FALSE(s().current()->via);
  EXPECT_EQ(host().substrate->lock()->leaf->id(), key);

  auto here = recent.next();
  ASSERT_TRUE(here);
  const auto* a = as_announce(*here);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key, key);
  EXPECT_EQ(a->from, local);
  EXPECT_EQ(a->hop, 0);
  EXPECT_EQ(a->peer_id, identity->peer_id());
  EXPECT_EQ(a->path.size(), 64u);
  EXPECT_THAT(stale.drain(), IsEmpty());

  s().settle();
  EXPECT_EQ(gesture_paths_at(*plane, key), 1u);
  ASSERT_EQ(s().pool().size(), 1u);
  EXPECT_FALSE(s().pool()[0].via);

  // The same stroke again: its sketch is indexed now, so it is not published twice.
  s().start_over();
  s().finish_stroke(stroke);
  s().pick(0);
  s().settle();
  EXPECT_EQ(gesture_paths_at(*plane, key), 1u);
  EXPECT_EQ(s().pool().size(), 1u);
}

// The drawn place picked again while its sketch is still on its way to the store (the content
// daemon stalls): one sketch is on its way already, and no second one is made.
TEST_F(SessionCore, APlacePickedAgainWhileItsSketchIsBeingStoredGetsNoSecondSketch) {
  make();
  std::mutex mu;
  std::condition_variable cv;
  bool stored = false;
  size_t asked = 0;
  plane->before_publish = [&] {
    std::unique_lock lk(mu);
    ++asked;
    cv.wait(lk, [&] { return stored; });
  };
  const auto stroke = arc(40);
  for (int i = 0; i < 2; ++i) {
    s().start_over();
    s().finish_stroke(stroke);
    ASSERT_EQ(s().pick(0), (Outputs{Output::Arrived, Output::VoicesChanged}));
  }
  {
    std::lock_guard lk(mu);
    stored = true;
  }
  cv.notify_all();
  s().settle();
  s().take_saved();
  EXPECT_EQ(gesture_paths_at(*plane, key_of_stroke(stroke)), 1u);
  // A second one made within the same second is the same blob; the store is asked once.
  EXPECT_EQ(asked, 1u) << "a second sketch was stored";
}

TEST_F(SessionCore, APlaceAnnouncedByAPeerIsJoinedThroughThatPeerFromTheDeckAndFromACard) {
  make();
  PeerSocket peer;
  const PeerId peer_id = stranger.peer_id();
  const auto stroke = arc(40);
  const GestureKey place = key_near(key_of_stroke(stroke), 6);
  announced(peer_id, place, recording_kind(), 1);
  EXPECT_EQ(s().handle_event(Announce{place, {{127, 0}, {0, -127}}, peer.addr, peer_id}),
            Outputs{Output::PeersChanged});

  s().finish_stroke(stroke);
  ASSERT_EQ(s().deck().size(), 2u);
  ASSERT_TRUE(s().deck()[1].via);
  EXPECT_EQ(s().deck()[1].via->peer, peer_id);
  EXPECT_EQ(s().deck()[1].sketch, (std::vector<Point>{{1.0, 0.0}, {0.0, -1.0}}));

  auto joins_through_peer = [&] {
    for (auto& f : peer.drain())
      if (auto* l = std::get_if<schema::body::Leaf>(&f.body))
        if (auto* j = std::get_if<schema::leaf::Join>(&l->message)) return j->leaf == place;
    return false;
  };
  s().pick(1);
  EXPECT_TRUE(joins_through_peer());

  s().start_over();
  EXPECT_EQ(s().open_place(place), (Outputs{Output::Arrived, Output::VoicesChanged}));
  EXPECT_TRUE(joins_through_peer());
  EXPECT_TRUE(s().deck().empty());
  EXPECT_EQ(s().current()->via->peer, peer_id);
}

TEST_F(SessionCore, ThePoolKeepsTheNewest512Places) {
  make();
  PeerSocket peer;
  auto key = [](int i) {
    GestureKey k;
    k.bytes[0] = 0x20;
    k.bytes[1] = uint8_t(i);
    k.bytes[2] = uint8_t(i >> 8);
    return k;
  };
  for (int i = 0; i < 513; ++i)
    s().handle_event(Announce{key(i), {{1, 1}}, peer.addr, stranger.peer_id()});
  ASSERT_EQ(s().pool().size(), kMaxPool);
  EXPECT_EQ(s().pool().front().key, key(1));
  EXPECT_EQ(s().pool().back().key, key(512));
}

TEST_F(SessionCore, RecentsKeepTwentyFourPlacesNewestFirstOnePerPlace) {
  make();
  auto key = [](int i) {
    GestureKey k;
    k.bytes[0] = 0x20;
    k.bytes[1] = uint8_t(i);
    return k;
  };
  for (int i = 0; i < 25; ++i)
    s().open_place(key(i));
  ASSERT_EQ(s().recents().size(), kMaxRecents);
  EXPECT_EQ(s().recents().front(), key(24));
  EXPECT_EQ(s().recents().back(), key(1));

  const GestureKey again = turned(key(10), 200);
  s().open_place(again);
  ASSERT_EQ(s().recents().size(), kMaxRecents);
  EXPECT_EQ(s().recents().front(), again);
  EXPECT_EQ(std::count_if(s().recents().begin(), s().recents().end(),
                          [&](const GestureKey& k) { return same_place(k, again); }),
            1);
  // What the file holds comes back in a new run.
  s().saved_lists().flush();
  EXPECT_EQ(SavedLists(dir).recents(), s().recents());
}

TEST_F(SessionCore, TheKioskResetsAfterQuietAndAfterASavedVoice) {
  make(SessionConfig::default_for(std::nullopt));
  EXPECT_THAT(s().tick(t), IsEmpty());
  s().finish_stroke(arc(30));
  EXPECT_THAT(s().tick(t), IsEmpty());  // choosing
  s().pick(0);
  const Instant engaged = t;
  EXPECT_EQ(s().tick(engaged + 44s), Outputs{Output::VoicesChanged});
  EXPECT_EQ(s().tick(engaged + 45s), Outputs{Output::FlowReset});
  EXPECT_EQ(s().view(), View::Idle);
  EXPECT_FALSE(s().current());
  EXPECT_TRUE(s().deck().empty());
  EXPECT_FALSE(host().substrate->lock()->leaf);

  t = engaged + 100s;
  s().finish_stroke(arc(30));
  s().pick(0);
  EXPECT_THAT(save(std::vector<float>(24000, 0.1f)),
              ElementsAre(Output::VoicesChanged, Output::RecordingSaved, Output::VoicesChanged));
  ASSERT_TRUE(s().saved_at());
  EXPECT_EQ(s().tick(t + 2s), Outputs{Output::VoicesChanged});
  EXPECT_EQ(s().tick(t + 3s), Outputs{Output::FlowReset});
  EXPECT_FALSE(s().saved_at());
}

TEST_F(SessionCore, TheOwnModeNeverResetsByItself) {
  make(SessionConfig::own());
  s().finish_stroke(arc(30));
  s().pick(0);
  save(std::vector<float>(24000, 0.1f));
  EXPECT_EQ(s().tick(t + 86400s), Outputs{Output::VoicesChanged});
  EXPECT_EQ(s().view(), View::AtPlace);
}

TEST_F(SessionCore, WithoutAResetTheSavedMarkLastsThreeSecondsAndStaysAtItsPlace) {
  make(SessionConfig::own());
  s().finish_stroke(arc(30));
  s().pick(0);
  save(std::vector<float>(24000, 0.1f));
  const Instant saved = t;
  ASSERT_EQ(s().saved_at(), saved);
  EXPECT_EQ(s().tick(saved + 2s), Outputs{Output::VoicesChanged});
  EXPECT_TRUE(s().saved_at());
  EXPECT_EQ(s().tick(saved + 3s), Outputs{Output::VoicesChanged});
  EXPECT_FALSE(s().saved_at());
  EXPECT_EQ(s().view(), View::AtPlace);

  // Saved, then gone elsewhere at once: the mark does not come along.
  save(std::vector<float>(24000, 0.1f));
  ASSERT_TRUE(s().saved_at());
  GestureKey elsewhere = s().current()->key;
  elsewhere.bytes[3] ^= 0x40;
  s().open_place(elsewhere);
  EXPECT_FALSE(s().saved_at());

  // In the kiosk the reset after the save still comes, wherever the visitor went meanwhile.
  session.reset();
  make(SessionConfig::default_for(std::nullopt));
  s().finish_stroke(arc(30));
  s().pick(0);
  save(std::vector<float>(24000, 0.1f));
  s().open_place(elsewhere);
  EXPECT_TRUE(s().saved_at());
  EXPECT_EQ(s().tick(t + 3s), Outputs{Output::FlowReset});
}

TEST_F(SessionCore, TravelGoesOnlyFromAPlaceToAnotherPlace) {
  make();
  GestureKey a, b;
  a.bytes[0] = b.bytes[0] = 0x20;
  b.bytes[5] = 0x77;
  EXPECT_THAT(s().travel(b), IsEmpty());
  s().open_place(a);
  EXPECT_THAT(s().travel(turned(a, 40)), IsEmpty());
  EXPECT_EQ(s().travel(b), (Outputs{Output::Arrived, Output::VoicesChanged}));
  EXPECT_EQ(s().current()->key, b);
}

TEST_F(SessionCore, PickOutsideTheDeckChangesNothing) {
  make();
  s().finish_stroke(arc(30));
  EXPECT_THAT(s().pick(1), IsEmpty());
  EXPECT_EQ(s().view(), View::Choosing);
}

TEST_F(SessionCore, TheStrokeLogGetsOneLinePerStroke) {
  const auto log = dir / "strokes.log";
  ::setenv("MIRVEL_STROKE_LOG", log.c_str(), 1);
  make();
  s().finish_stroke(std::vector<Point>{{312.5, 208}, {320, 215.125}, {330, 230}, {1, 2}});
  ::unsetenv("MIRVEL_STROKE_LOG");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[[312.500,208.000],[320.000,215.125],[330.000,230.000],[1.000,2.000]]\n");
}

TEST(SessionText, AgesAndShortKeys) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "nå"},        {5, "nå"},     {6, "6 s"},      {59, "59 s"},   {60, "1 min"},
      {3599, "59 min"}, {3600, "1 t"}, {86399, "23 t"}, {86400, "1 d"}, {200000, "2 d"}};
  for (auto [secs, text] : cases)
    EXPECT_EQ(Session::age_str(secs), text) << secs;
  GestureKey k;
  k.bytes[0] = 0x20;
  k.bytes[1] = 0xab;
  k.bytes[3] = 0x0c;
  EXPECT_EQ(Session::short_key(k), "20ab000c");
}

TEST(SessionText, TheBenchVariableSwitchesTheKioskBench) {
  EXPECT_FALSE(SessionConfig::default_for(std::nullopt).bench);
  EXPECT_FALSE(SessionConfig::default_for("0").bench);
  EXPECT_TRUE(SessionConfig::default_for("00").bench);
  EXPECT_TRUE(SessionConfig::default_for("").bench);
  EXPECT_TRUE(SessionConfig::default_for("1").bench);
  const auto kiosk = SessionConfig::default_for(std::nullopt);
  EXPECT_EQ(kiosk.idle_reset, std::chrono::seconds(45));
  EXPECT_EQ(kiosk.reset_after_save, std::chrono::seconds(3));
  EXPECT_EQ(kiosk.candidate_limit, 2u);
  const auto own = SessionConfig::own();
  EXPECT_FALSE(own.idle_reset);
  EXPECT_FALSE(own.reset_after_save);
  EXPECT_EQ(own.candidate_limit, 7u);
  EXPECT_TRUE(own.bench);
}

// ---- Presence

class SessionPresence : public SessionFixture {};

TEST_F(SessionPresence, AnnouncementsFillThePoolOncePerPeerAndPlace) {
  make();
  PeerSocket p1, p2;
  const Identity other = Identity::generate();
  GestureKey place;
  place.bytes[0] = 0x20;
  place.bytes[4] = 0x31;

  EXPECT_THAT(s().handle_event(Announce{place, {{1, 2}}, p1.addr, identity->peer_id()}), IsEmpty());
  EXPECT_TRUE(s().pool().empty());
  EXPECT_TRUE(s().peers_seen().empty());

  EXPECT_EQ(s().handle_event(Announce{place, {{1, 2}}, p1.addr, stranger.peer_id()}),
            Outputs{Output::PeersChanged});
  EXPECT_THAT(s().handle_event(Announce{turned(place, 3), {{5, 5}}, p1.addr, stranger.peer_id()}),
              IsEmpty());
  ASSERT_EQ(s().pool().size(), 1u);
  EXPECT_EQ(s().pool()[0].sketch, (std::vector<Point>{{5 / 127.0, 5 / 127.0}}));

  EXPECT_EQ(s().handle_event(Announce{place, {}, p2.addr, other.peer_id()}),
            Outputs{Output::PeersChanged});
  ASSERT_EQ(s().pool().size(), 2u);
  EXPECT_EQ(s().pool()[1].sketch, Session::decoded_path(place));
  EXPECT_EQ(s().pool()[1].via, (Via{other.peer_id(), p2.addr}));
}

TEST_F(SessionPresence, APeerAnnouncingThePlaceTheUserIsAtIsWelcomed) {
  make();
  PeerSocket peer;
  GestureKey here, elsewhere;
  here.bytes[0] = elsewhere.bytes[0] = 0x20;
  elsewhere.bytes[3] = 0x40;
  s().open_place(here);

  s().handle_event(Announce{elsewhere, {}, peer.addr, stranger.peer_id()});
  EXPECT_THAT(peer.drain(), IsEmpty());

  // The announcement's source may be forged: it is asked to prove itself first, and only an
  // answer draws the Join.
  s().handle_event(Announce{turned(here, 8), {}, peer.addr, stranger.peer_id()});
  const auto probe = peer.drain();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<schema::body::Bootstrap>(probe[0].body));
  answers_probe(peer.addr);
  auto f = peer.next();
  ASSERT_TRUE(f);
  auto* l = std::get_if<schema::body::Leaf>(&f->body);
  ASSERT_TRUE(l);
  EXPECT_TRUE(std::holds_alternative<schema::leaf::Join>(l->message));
}

// Announcements forged in a stranger's name from a victim's address: the victim gets one small
// probe each, never a Join (nor its repeats), and a welcome whose address answers only after the
// user moved on joins nothing.
TEST_F(SessionPresence, AForgedAnnouncementDrawsNoJoinToItsSource) {
  make();
  PeerSocket victim, late;
  GestureKey here, elsewhere;
  here.bytes[0] = elsewhere.bytes[0] = 0x20;
  elsewhere.bytes[3] = 0x40;
  s().open_place(here);
  s().handle_event(Announce{turned(here, 8), {}, victim.addr, stranger.peer_id()});
  s().handle_event(Announce{turned(here, 8), {}, late.addr, Identity::generate().peer_id()});
  for (int i = 0; i < 6; ++i) {
    t += 1s;
    host().apply(host().substrate->lock()->tick(t));
  }
  const auto is_join = [](const schema::Frame& f) {
    const auto* l = std::get_if<schema::body::Leaf>(&f.body);
    return l && std::holds_alternative<schema::leaf::Join>(l->message);
  };
  const auto got = victim.drain();
  EXPECT_EQ(std::count_if(got.begin(), got.end(), is_join), 0);
  EXPECT_LE(got.size(), 1u);
  (void)late.drain();
  s().open_place(elsewhere);
  answers_probe(late.addr);
  const auto after = late.drain();
  EXPECT_EQ(std::count_if(after.begin(), after.end(), is_join), 0);
}

TEST_F(SessionPresence, NewPeersAreToldWhereTheUserIsFromTheAddressTheRelaySaw) {
  make();
  PeerSocket a, b;
  GestureKey here;
  here.bytes[0] = 0x20;

  EXPECT_EQ(s().handle_event(DiscoveredPeer{a.addr}), Outputs{Output::PeersChanged});
  EXPECT_THAT(a.drain(), IsEmpty());  // at no place: nothing to tell
  s().open_place(here);
  auto told = a.drain();  // coming to a place tells the peers seen lately
  ASSERT_EQ(told.size(), 1u);
  ASSERT_TRUE(as_announce(told[0]));
  EXPECT_EQ(as_announce(told[0])->from, local);
  EXPECT_THAT(s().handle_event(DiscoveredPeer{a.addr}), IsEmpty());
  EXPECT_THAT(a.drain(), IsEmpty());

  const SocketAddr seen_as = SocketAddr::v4({203, 0, 113, 7}, 4242);
  EXPECT_EQ(s().handle_event(Pong{seen_as, {a.addr, b.addr}}), Outputs{Output::PeersChanged});
  EXPECT_EQ(host().substrate->lock()->observed, seen_as);
  EXPECT_THAT(a.drain(), IsEmpty());  // known already
  // Introduced, and told once the path punched to it works.
  EXPECT_THAT(b.drain(), IsEmpty());

  PeerSocket c;
  s().handle_event(DiscoveredPeer{c.addr});
  auto frames = c.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(as_announce(frames[0])->from, seen_as);
}

// A peer the relay introduced is not told where the user is while nothing shows that its address
// is its own (the relay's pong may be forged), and the hole to it is shut anyway. Once the
// punched path works, it is told, however often it was seen.
TEST_F(SessionPresence, AnIntroducedPeerIsToldOnceThePathToItWorks) {
  make();
  PeerSocket a;
  GestureKey here;
  here.bytes[0] = 0x20;
  s().open_place(here);
  const SocketAddr seen_as = SocketAddr::v4({203, 0, 113, 7}, 4242);
  EXPECT_EQ(s().handle_event(Pong{seen_as, {a.addr}}), Outputs{Output::PeersChanged});
  EXPECT_THAT(a.drain(), IsEmpty()) << "told before the path to it works";

  EXPECT_EQ(s().handle_event(DiscoveredPeer{a.addr, DiscoveredPeer::Via::Punch}),
            Outputs{Output::PeersChanged});
  auto told = a.drain();
  ASSERT_EQ(told.size(), 1u);
  ASSERT_TRUE(as_announce(told[0]));
  EXPECT_EQ(as_announce(told[0])->key, here);
  EXPECT_EQ(as_announce(told[0])->from, seen_as);
}

// However the user comes to a place, the peers seen lately learn it from an address they can
// reach (the node's, not the unspecified one the socket is bound to), and so do the DHT contacts
// heard directly lately, which the session itself may not have seen for long.
TEST_F(SessionPresence, EveryWayToAPlaceTellsThePeersSeenLatelyWhereTheUserIs) {
  bound = SocketAddr::v4({0, 0, 0, 0}, local.port());
  make();
  const auto stroke = arc(40);
  const GestureKey drawn = key_of_stroke(stroke);
  const GestureKey held = key_near(drawn, 6);
  hold(stranger, held, recording_kind());
  GestureKey card = key_near(drawn, 40), link = key_near(drawn, 80);

  PeerSocket stale, seen, contact, relay;
  s().handle_event(DiscoveredPeer{stale.addr});
  t += 300s;
  s().handle_event(DiscoveredPeer{seen.addr});
  const Identity contact_id = Identity::generate(), relay_id = Identity::generate();
  {
    auto node = host().substrate->lock();
    node->dht_observe(contact_id.peer_id(), contact.addr, t);
    node->dht_observe(relay_id.peer_id(), relay.addr, t);
    node->relay_peer = relay_id.peer_id();
  }
  t += 300s;  // `stale` was seen 600 s ago, `seen` 300 s ago; the contact heard 300 s ago

  struct Way {
    const char* name;
    std::function<void()> go;
    GestureKey place;
  };
  const Way ways[] = {
      {"the drawn stroke",
       [&] {
         s().finish_stroke(stroke);
         s().pick(0);
       },
       drawn},
      {"the nearest place found",
       [&] {
         s().start_over();
         s().finish_stroke(stroke);
         s().pick(1);
       },
       held},
      {"a card", [&] { s().open_place(card); }, card},
      {"a reply link", [&] { s().travel(link); }, link},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    way.go();
    ASSERT_TRUE(s().current());
    EXPECT_EQ(s().current()->key, way.place);
    for (PeerSocket* told : {&seen, &contact}) {
      const auto frames = told->drain();
      const auto here = std::find_if(frames.begin(), frames.end(),
                                     [](const schema::Frame& f) { return as_announce(f); });
      ASSERT_NE(here, frames.end());
      EXPECT_EQ(as_announce(*here)->key, way.place);
      EXPECT_EQ(as_announce(*here)->from, local);
    }
    EXPECT_THAT(stale.drain(), IsEmpty());
    EXPECT_THAT(relay.drain(), IsEmpty());
  }
}

// Anyone can announce a place from any address, and the session remembers the source as a peer
// seen lately: when the user then comes to a place, what tells those peers where the user is goes
// to addresses nobody proved, and is paid from the rate that everything sent to such addresses
// shares. A peer whose address proved itself is always told.
TEST_F(SessionPresence, WhereTheUserIsGoesToUnprovenAddressesWithinTheRateForStrangers) {
  make();
  GestureKey place;
  place.bytes[0] = 0x20;
  place.bytes[5] = 0x44;
  const schema::dht::Path long_path(kMaxSketchPoints, {10, 20});
  std::vector<PeerSocket> forged(48);
  for (const PeerSocket& f : forged)
    s().handle_event(Announce{place, long_path, f.addr, Identity::generate().peer_id()});
  PeerSocket genuine;
  s().handle_event(DiscoveredPeer{genuine.addr, DiscoveredPeer::Via::Hello});
  answers_probe(genuine.addr);
  (void)genuine.drain();

  s().open_place(place);
  // Datagrams on loopback are there once sent: a short look at each socket finds them.
  uint64_t bytes = 0;
  for (PeerSocket& f : forged)
    for (auto got = f.next(20ms); got; got = f.next(20ms))
      bytes += wire::encode(*got).size();
  EXPECT_LE(bytes, node::AddressGuard::kUnprovenBurst);
  const auto told = genuine.drain();
  ASSERT_EQ(told.size(), 1u);
  ASSERT_TRUE(as_announce(told[0]));
  EXPECT_EQ(as_announce(told[0])->key, place);
}

TEST_F(SessionPresence, APeerIsSaidToBeFoundTheWayItWasFound) {
  make();
  PeerSocket a, b;
  testing::internal::CaptureStdout();
  s().handle_event(DiscoveredPeer{a.addr, DiscoveredPeer::Via::Mdns});
  s().handle_event(DiscoveredPeer{b.addr, DiscoveredPeer::Via::Hello});
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_THAT(said, HasSubstr(fmt::format("mdns: discovered peer {}\n", a.addr)));
  EXPECT_THAT(said, Not(HasSubstr(fmt::format("mdns: discovered peer {}", b.addr))));
  EXPECT_THAT(said, HasSubstr(fmt::format("hello from peer {}\n", b.addr)));
}

TEST_F(SessionPresence, ForgedAnnouncementsCannotGrowThePeerMapOrThePool) {
  make();
  for (uint32_t i = 0; i < kMaxPeersSeen + 100; ++i) {
    schema::dht::Path long_path(kMaxSketchPoints + 1, {10, 20});
    GestureKey k;
    k.bytes[0] = 0x20;
    k.bytes[1] = uint8_t(i);
    k.bytes[2] = uint8_t(i >> 8);
    s().handle_event(Announce{k, i == 0 ? long_path : schema::dht::Path{},
                              SocketAddr::v4({10, 9, uint8_t(i >> 8), uint8_t(i)}, 7000),
                              stranger.peer_id()});
    t += 1ms;
  }
  EXPECT_EQ(s().peers_seen().size(), kMaxPeersSeen);
  // The newest stays, the oldest went.
  EXPECT_TRUE(s().peers_seen().contains(SocketAddr::v4({10, 9, 4, 99}, 7000)));
  EXPECT_FALSE(s().peers_seen().contains(SocketAddr::v4({10, 9, 0, 0}, 7000)));
  EXPECT_EQ(s().pool().size(), kMaxPool);
}

TEST_F(SessionPresence, PeersUnheardForLongAreForgottenWhenANewOneComes) {
  make();
  PeerSocket a, b;
  s().handle_event(DiscoveredPeer{a.addr});
  t += 600s;
  s().handle_event(DiscoveredPeer{b.addr});
  EXPECT_EQ(s().peers_seen().size(), 1u);
  EXPECT_TRUE(s().peers_seen().contains(b.addr));
}

TEST_F(SessionPresence, OnlyMembersHeardDirectlyCountAsPresent) {
  make();
  GestureKey here;
  here.bytes[0] = 0x20;
  s().open_place(here);
  PeerSocket peer;
  member_joins(stranger.peer_id(), peer.addr, here);
  EXPECT_EQ(s().present_count(), 1u);
  EXPECT_EQ(s().member_talking(), std::vector<bool>{false});
  t += 31s;
  EXPECT_EQ(s().present_count(), 0u);
  EXPECT_THAT(s().member_talking(), IsEmpty());
}

TEST_F(SessionPresence, NewlyIndexedPlacesRefreshTheDeckWhileChoosing) {
  make();
  const auto stroke = arc(40);
  s().finish_stroke(stroke);
  ASSERT_EQ(s().deck().size(), 1u);
  const GestureKey place = key_near(key_of_stroke(stroke), 2);
  announced(stranger.peer_id(), place, recording_kind(), 1);
  EXPECT_EQ(s().handle_event(NearbyIndexed{place}), Outputs{Output::CandidatesReady});
  ASSERT_EQ(s().deck().size(), 2u);
  EXPECT_EQ(s().deck()[1].key, place);

  s().pick(1);
  EXPECT_THAT(s().handle_event(NearbyIndexed{place}), IsEmpty());
  EXPECT_EQ(s().handle_event(BlobFetched{Digest{}}), Outputs{Output::VoicesChanged});
}

TEST_F(SessionPresence, TheOwnBlobsNearAPlaceAreAnnouncedAgainToItsLeaf) {
  make();
  GestureKey here;
  here.bytes[0] = 0x20;
  const Summary mine = hold(*identity, here, recording_kind());
  const Summary sketch = hold(*identity, here, schema::blob::GesturePath{1});
  hold(stranger, here, recording_kind());
  PeerSocket peer;
  s().open_place(here);
  s().settle();
  member_joins(stranger.peer_id(), peer.addr, here);
  peer.drain();

  s().reannounce_mine(here, t);
  std::vector<Digest> got;
  for (auto& f : peer.drain())
    if (auto* b = std::get_if<schema::body::Blob>(&f.body))
      if (auto* a = std::get_if<schema::blob::Announce>(&b->message))
        got.push_back(a->summary.digest);
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(mine.digest, sketch.digest));
}

}  // namespace
}  // namespace mirvel::client

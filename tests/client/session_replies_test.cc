// Replies: the reply deck, publishing links, and invitations to unseen replies.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/session.h"
#include "node/host.h"
#include "schema/assoc.h"
#include "support/session_fixture.h"

namespace mirvel::client {
namespace {

using namespace session_test;
using namespace ::testing;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SessionReplies : public SessionFixture {
 protected:
  // The user is at `place`, where `author` left a voice of 1500 ms.
  Summary voice_at(const GestureKey& place, const Identity& author) {
    return hold(author, place, recording_kind(1500));
  }
  GestureKey place_p() {
    GestureKey k;
    k.bytes[0] = 0x20;
    k.bytes[6] = 0x3c;
    return k;
  }
  std::vector<Summary> held_of(auto kind_tag) {
    std::vector<Summary> out;
    for (const auto& s : plane->all_summaries())
      if (std::holds_alternative<decltype(kind_tag)>(s.kind)) out.push_back(s);
    return out;
  }
  std::vector<Point> stroke = arc(40);
  GestureKey reply_key = key_of_stroke(stroke);
  GestureKey other_place = key_near(reply_key, 3);
};

TEST_F(SessionReplies, AReplyToTheDrawnStrokePublishesTheLinkAndTheNewPlacesSketch) {
  make();
  const Summary v = voice_at(place_p(), *identity);
  announced(stranger.peer_id(), other_place, recording_kind(), 1);
  s().open_place(place_p());

  EXPECT_EQ(s().reply_request(v.digest, stroke), Outputs{Output::ChooserChanged});
  ASSERT_TRUE(s().pending());
  const auto& deck = s().pending()->deck;
  // The drawn stroke, then the nearest place; never the voice's own place, though it is indexed.
  ASSERT_EQ(deck.size(), 2u);
  EXPECT_TRUE(deck[0].drawn);
  EXPECT_EQ(deck[0].key, reply_key);
  EXPECT_EQ(deck[1].key, other_place);

  // Stored on a worker; published once the session takes the outcome.
  EXPECT_EQ(s().reply_bind(0), Outputs{Output::ChooserChanged});
  EXPECT_FALSE(s().pending());
  s().settle();
  EXPECT_EQ(s().take_saved(), (Outputs{Output::ReplyPublished, Output::VoicesChanged}));
  auto links = held_of(schema::blob::Association{});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].gesture_key, place_p());
  auto edge = schema::assoc::decode(plane->get(links[0].digest)->payload);
  ASSERT_TRUE(edge);
  EXPECT_EQ(*edge, (schema::assoc::Edge{v.digest, place_p(), reply_key, 1500}));
  auto sketches = held_of(schema::blob::GesturePath{});
  ASSERT_EQ(sketches.size(), 1u);
  EXPECT_EQ(sketches[0].gesture_key, reply_key);
  EXPECT_TRUE(host().substrate->lock()->discovery.is_wanted(reply_key));

  // The link now shows under the voice.
  auto rows = s().list_recordings();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].replies.size(), 1u);
  EXPECT_EQ(rows[0].replies[0].key, reply_key);
}

TEST_F(SessionReplies, AReplyToAnExistingPlacePublishesOnlyTheLink) {
  make();
  const Summary v = voice_at(place_p(), stranger);
  announced(stranger.peer_id(), other_place, recording_kind(), 1);
  s().open_place(place_p());
  s().reply_request(v.digest, stroke);
  s().reply_bind(1);
  s().settle();
  auto links = held_of(schema::blob::Association{});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(schema::assoc::decode(plane->get(links[0].digest)->payload)->reply_place, other_place);
  EXPECT_THAT(held_of(schema::blob::GesturePath{}), IsEmpty());
}

TEST_F(SessionReplies, AReplyThatCouldNotBeStoredIsNotReportedPublished) {
  make();
  const Summary v = voice_at(place_p(), stranger);
  announced(stranger.peer_id(), other_place, recording_kind(), 1);
  s().open_place(place_p());
  ASSERT_EQ(s().reply_request(v.digest, stroke), Outputs{Output::ChooserChanged});
  plane->refuse_publish = true;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Outputs out = s().reply_bind(0);
  s().settle();
  const Outputs done = s().take_saved();
  const std::string said = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, Outputs{Output::ChooserChanged});
  EXPECT_THAT(done, IsEmpty());
  EXPECT_THAT(said, Not(HasSubstr("reply on")));
  EXPECT_THAT(err, HasSubstr("reply not saved: the store is gone"));
  EXPECT_THAT(held_of(schema::blob::Association{}), IsEmpty());
  EXPECT_THAT(held_of(schema::blob::GesturePath{}), IsEmpty()) << "no sketch for a missing reply";
  EXPECT_FALSE(s().pending());
}

// Whether a reply link or a new place's sketch will be there after a restart is told as it is,
// as for recordings: one that the disk did not take is kept for this run only, and said to be.
TEST_F(SessionReplies, ALinkOrASketchTheDiskDidNotTakeIsSaidToBeKeptForThisRunOnly) {
  struct Case {
    const char* what;
    // A reply bound to the drawn stroke (its link, then the new place's sketch); otherwise a
    // stroke on the empty canvas that opens a new place (its sketch).
    bool reply;
    // The first publish the disk refuses, counting from 1; 0 when it takes every one.
    int refused_from;
    std::vector<std::string> out, err, not_out, not_err;
  };
  make();
  const Summary voice = voice_at(place_p(), stranger);
  const std::string replied =
      fmt::format("{} -> {}", node::host::short_id(voice.digest), Session::short_key(reply_key));
  const std::string link_warning =
      fmt::format("WARN: the reply link at {} is kept for this run only: ", place_p());
  const std::string reply_sketch_warning =
      fmt::format("WARN: the sketch of place {} is kept for this run only: ", reply_key);
  // Each new place is one of its own; its key is put in for this.
  const std::string new_sketch_warning = "WARN: the sketch of place {} is kept for this run only: ";
  const std::string run_only = "kept for this run only";
  const Case cases[] = {
      {"a reply on disk", true, 0, {"reply on " + replied + "\n"}, {}, {}, {run_only}},
      {"a reply whose link the disk refused",
       true,
       1,
       {"reply kept in memory only on " + replied + ": it is lost when the program ends\n"},
       {link_warning, reply_sketch_warning},
       {"reply on "},
       {}},
      {"a reply whose sketch the disk refused",
       true,
       2,
       {"reply on " + replied + "\n"},
       {reply_sketch_warning},
       {},
       {link_warning}},
      {"a new place on disk", false, 0, {"engaged "}, {}, {}, {run_only}},
      {"a new place whose sketch the disk refused",
       false,
       1,
       {"engaged "},
       {new_sketch_warning},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto i = &c - cases;
    const fs::path disk = dir / ("disk-" + std::to_string(i));
    // New places far from the reply's stroke (which turns 4 radians) and from each other.
    const std::vector<Point> drawn = arc(40, 1.0 + 1.2 * static_cast<double>(i));
    plane->store = *node::BlobStore::persistent(disk);
    // A disk that stops taking files: the store's directory is no longer one.
    plane->before_publish = [disk, n = 0, from = c.refused_from]() mutable {
      if (++n != from) return;
      fs::remove_all(disk);
      std::ofstream(disk) << "not a directory";
    };
    // The same voice, held on this disk too.
    if (c.reply) {
      ASSERT_EQ(voice_at(place_p(), stranger).digest, voice.digest);
    }
    s().reset_flow();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    if (c.reply) {
      s().open_place(place_p());
      s().reply_request(voice.digest, stroke);
      s().reply_bind(0);
    } else {
      s().finish_stroke(drawn);
      s().pick(0);
    }
    s().settle();
    s().take_saved();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const std::string& line : c.out)
      EXPECT_THAT(out, HasSubstr(line));
    for (const std::string& line : c.not_out)
      EXPECT_THAT(out, Not(HasSubstr(line)));
    for (const std::string& line : c.err)
      EXPECT_THAT(err, HasSubstr(fmt::format(fmt::runtime(line), key_of_stroke(drawn))));
    for (const std::string& line : c.not_err)
      EXPECT_THAT(err, Not(HasSubstr(line)));
  }
}

TEST_F(SessionReplies, AStrokeOfTheVoicesOwnPlaceOffersOnlyOtherPlaces) {
  make();
  const Summary v = voice_at(turned(reply_key, 33), stranger);
  s().open_place(turned(reply_key, 33));
  ::testing::internal::CaptureStdout();
  EXPECT_THAT(s().reply_request(v.digest, stroke), IsEmpty());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("reply resolves to this place — ignored\n"));
  EXPECT_FALSE(s().pending());

  announced(stranger.peer_id(), other_place, recording_kind(), 1);
  EXPECT_EQ(s().reply_request(v.digest, stroke), Outputs{Output::ChooserChanged});
  ASSERT_EQ(s().pending()->deck.size(), 1u);
  EXPECT_FALSE(s().pending()->deck[0].drawn);
  EXPECT_EQ(s().pending()->deck[0].key, other_place);
}

TEST_F(SessionReplies, ARequestNeedsAPlaceAListedVoiceAndFourPoints) {
  make();
  const Summary v = voice_at(place_p(), stranger);
  EXPECT_THAT(s().reply_request(v.digest, stroke), IsEmpty());  // at no place
  s().open_place(place_p());
  EXPECT_THAT(s().reply_request(v.digest, arc(3)), IsEmpty());
  Digest unknown;
  unknown.fill(9);
  EXPECT_THAT(s().reply_request(unknown, stroke), IsEmpty());
  EXPECT_FALSE(s().pending());
  EXPECT_THAT(s().reply_cancel(), IsEmpty());
  s().reply_request(v.digest, stroke);
  EXPECT_EQ(s().reply_cancel(), Outputs{Output::ChooserChanged});
  EXPECT_FALSE(s().pending());
}

TEST_F(SessionReplies, NewlyIndexedPlacesJoinThePendingReplysDeck) {
  make();
  const Summary v = voice_at(place_p(), stranger);
  s().open_place(place_p());
  s().reply_request(v.digest, stroke);
  ASSERT_EQ(s().pending()->deck.size(), 1u);
  announced(stranger.peer_id(), other_place, recording_kind(), 1);
  EXPECT_EQ(s().handle_event(NearbyIndexed{other_place}), Outputs{Output::ChooserChanged});
  ASSERT_EQ(s().pending()->deck.size(), 2u);
  EXPECT_EQ(s().pending()->deck[1].key, other_place);
}

TEST_F(SessionReplies, BindingAfterTheVoiceWasWithdrawnDropsTheReply) {
  make();
  s().open_place(place_p());
  save(std::vector<float>(24000, 0.1f));
  const Digest mine = s().list_recordings().at(0).digest;
  s().reply_request(mine, stroke);
  ASSERT_TRUE(s().pending());
  s().redact(mine);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(s().reply_bind(0), Outputs{Output::ChooserChanged});
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("reply's voice is gone — request dropped\n"));
  EXPECT_FALSE(s().pending());
  EXPECT_THAT(held_of(schema::blob::Association{}), IsEmpty());

  // An index past the deck also drops it.
  const Summary v = voice_at(place_p(), stranger);
  s().reply_request(v.digest, stroke);
  EXPECT_EQ(s().reply_bind(5), Outputs{Output::ChooserChanged});
  EXPECT_FALSE(s().pending());
  EXPECT_THAT(s().reply_bind(0), IsEmpty());
}

TEST_F(SessionReplies, OnlyUnseenRepliesOfOthersToOwnVoicesInviteUntilThePlaceIsVisited) {
  make();
  const Summary own_voice = voice_at(place_p(), *identity);
  const Summary their_voice = voice_at(place_p(), stranger);
  GestureKey to = place_p();
  to.bytes[9] = 0x71;
  // The duration tells the links apart: the key a blob is filed under is not part of it.
  auto link = [&](const Identity& who, const Digest& target, const GestureKey& filed_at,
                  uint32_t ms) {
    return hold(who, filed_at, schema::blob::Association{1},
                schema::assoc::encode({target, place_p(), to, ms}), unix_t - 90);
  };
  link(stranger, own_voice.digest, place_p(), 1);    // invites
  link(*identity, own_voice.digest, place_p(), 2);   // the user's own link
  link(stranger, their_voice.digest, place_p(), 3);  // answers someone else
  GestureKey elsewhere = place_p();
  elsewhere.bytes[1] = 0x11;
  link(stranger, own_voice.digest, elsewhere, 4);  // filed away from its voice

  auto invites = s().pending_replies();
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].target_key, place_p());
  EXPECT_EQ(invites[0].reply_key, to);
  EXPECT_EQ(invites[0].age_secs, 90u);
  EXPECT_EQ(invites[0].shape, s().shape_for(place_p()));

  s().open_place(place_p());
  EXPECT_THAT(s().pending_replies(), IsEmpty());
  s().saved_lists().flush();
  EXPECT_EQ(std::filesystem::file_size(dir / "replies.seen"), 3 * 32u);
  // Seen stays seen in the next run.
  EXPECT_EQ(SavedLists(dir).seen_reply_count(), 3u);
}

}  // namespace
// Many replies to one voice: only the youngest few are looked at closely, youngest first.
TEST_F(SessionReplies, InvitesAreTheYoungestRepliesAndAtMostAFew) {
  make();
  const Summary own_voice = voice_at(place_p(), *identity);
  GestureKey to = place_p();
  to.bytes[9] = 0x71;
  for (uint32_t i = 0; i < 3 * kMaxReplyInvites; ++i) {
    hold(stranger, place_p(), schema::blob::Association{1},
         schema::assoc::encode({own_voice.digest, place_p(), to, i}), unix_t - 1000 + 7 * i);
  }
  auto invites = s().pending_replies();
  ASSERT_EQ(invites.size(), kMaxReplyInvites);
  for (size_t i = 0; i < invites.size(); ++i)
    EXPECT_EQ(invites[i].age_secs, 1000 - 7 * (3 * kMaxReplyInvites - 1 - i)) << i;
  EXPECT_EQ(s().pending_replies(), invites) << "the same when asked again";
}

}  // namespace mirvel::client

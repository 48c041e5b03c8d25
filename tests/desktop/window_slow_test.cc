// The App's window under the private X server, used with the mouse: its controls stay where the
// hand expects them, what it shows follows what happens, it paints only what changes, and a
// screen reader can name every control. Each test runs the real App in this process (network on
// loopback, a paced fake sound card), so each runs in a process of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/support/alsa_config.h"
#include "audio/support/private_pipewire.h"
#include "desktop/draw.h"
#include "desktop/support/app_harness.h"
#include "desktop/support/gtk_fixture.h"

// GTK, fontconfig and pango keep process-wide caches that they never free; in a test that
// starts the toolkit they would drown anything of ours.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace mirvel::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t rgb(app::Rgb c) {
  return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
}

bool bright(uint32_t p) {
  return ((p >> 16) & 0xff) > 200 && ((p >> 8) & 0xff) > 200 && (p & 0xff) > 200;
}

bool shows_icon(GtkWidget* w, const char* name) {
  const char* shown = GTK_IS_IMAGE(w) ? gtk_image_get_icon_name(GTK_IMAGE(w)) : nullptr;
  return shown && std::strcmp(shown, name) == 0;
}

class Window : public OnDisplay {
 protected:
  void launch(std::vector<GestureKey> recents, AppOptions options = {}) {
    options.recents = std::move(recents);
    std::string why;
    app_ = AppHarness::start(server_->display(), std::move(options), &why);
    ASSERT_TRUE(app_) << why;
  }
  AppHarness& app() { return *app_; }

  GtkWidget* mapped_icon(const char* name) {
    return app().find(
        [&](GtkWidget* w) { return shows_icon(w, name) && gtk_widget_get_mapped(w); });
  }
  GtkWidget* record_button() { return app().button_with_icon("audio-input-microphone-symbolic"); }
  // The caption under the record button shows exactly while recording.
  GtkWidget* record_caption() {
    GtkWidget* column = gtk_widget_get_parent(gtk_widget_get_parent(record_button()));
    return gtk_widget_get_last_child(column);
  }
  bool recording() { return gtk_widget_get_mapped(record_caption()); }

  // Opens the place of the first card on the places page.
  void go_to_first_card() {
    GtkWidget* card = app().find([](GtkWidget* w) {
      return GTK_IS_BUTTON(w) && gtk_widget_has_css_class(w, "mini") && gtk_widget_get_mapped(w);
    });
    ASSERT_TRUE(card) << "no place card on the places page";
    ASSERT_TRUE(app().click(card));
    ASSERT_TRUE(app().spin_until([&] { return record_button() != nullptr; }))
        << "the place's voices never showed";
  }

  // Records for about `length` with two clicks on the record button; the voice's row shows.
  void record_a_voice(std::chrono::milliseconds length) {
    GtkWidget* rec = record_button();
    ASSERT_TRUE(rec);
    ASSERT_TRUE(app().click(rec));
    ASSERT_TRUE(app().spin_until([&] { return recording(); })) << "recording never started";
    app().spin_for(length);
    ASSERT_TRUE(app().click(record_button()));
    ASSERT_TRUE(app().spin_until([&] { return !recording(); })) << "recording never stopped";
    ASSERT_TRUE(app().spin_until([&] {
      return app().button_with_icon("media-playback-start-symbolic");
    })) << "the saved voice's row never showed";
  }

  // The play button of the (only) voice row, and the row's parts.
  GtkWidget* play_button() {
    GtkWidget* b = app().button_with_icon("media-playback-start-symbolic");
    return b ? b : app().button_with_icon("media-playback-pause-symbolic");
  }
  GtkWidget* ring() {
    return gtk_widget_get_first_child(gtk_button_get_child(GTK_BUTTON(play_button())));
  }
  GtkWidget* voice_dot() {
    return gtk_widget_get_first_child(gtk_widget_get_parent(play_button()));
  }

  // A stroke drawn on the canvas around its middle: a loop `turn` half-turns long.
  bool draw_stroke(double turn) {
    GtkWidget* canvas = app().find([](GtkWidget* w) {
      return GTK_IS_DRAWING_AREA(w) && gtk_widget_get_mapped(w) && gtk_widget_get_width(w) > 400;
    });
    if (!canvas) return false;
    const graphene_rect_t r = app().bounds(canvas);
    const double cx = r.origin.x + r.size.width / 2, cy = r.origin.y + r.size.height / 2;
    std::vector<std::pair<double, double>> points;
    for (int i = 0; i <= 24; ++i) {
      const double a = turn * M_PI * i / 24;
      points.emplace_back(cx + 140 * std::cos(a), cy + 110 * std::sin(a));
    }
    return app().drag(points);
  }
  // The voices listed at the place: the rows with a play button.
  size_t voice_rows() {
    return app()
        .find_all([](GtkWidget* w) {
          if (!GTK_IS_BUTTON(w) || !gtk_widget_get_mapped(w)) return false;
          GtkWidget* child = gtk_button_get_child(GTK_BUTTON(w));
          for (GtkWidget* c = child ? gtk_widget_get_first_child(child) : nullptr; c;
               c = gtk_widget_get_next_sibling(c))
            if (shows_icon(c, "media-playback-start-symbolic") ||
                shows_icon(c, "media-playback-pause-symbolic"))
              return true;
          return false;
        })
        .size();
  }

  std::unique_ptr<AppHarness> app_;
};

TEST_F(Window, TheRecordButtonStaysUnderThePointerWhenRecordingStartsWithSomeoneThere) {
  const GestureKey place = place_key(1);
  launch({place});
  go_to_first_card();
  LoopbackPeer peer;
  ASSERT_TRUE(peer.join(place, app().udp()));
  ASSERT_TRUE(app().spin_until([&] { return mapped_icon("audio-speakers-symbolic"); }))
      << "the talk control never showed for the member present";

  app().spin_for(250ms);  // laid out with the talk control beside it
  GtkWidget* rec = record_button();
  const graphene_rect_t before = app().bounds(rec);
  const double x = before.origin.x + before.size.width / 2,
               y = before.origin.y + before.size.height / 2;
  ASSERT_TRUE(app().click_at(x, y));
  ASSERT_TRUE(app().spin_until([&] { return recording(); }));
  app().spin_for(400ms);
  const graphene_rect_t during = app().bounds(record_button());
  EXPECT_NEAR(during.origin.x, before.origin.x, 0.5);
  EXPECT_NEAR(during.origin.y, before.origin.y, 0.5);

  // The second click, where the first one was, stops the recording.
  ASSERT_TRUE(app().click_at(x, y));
  EXPECT_TRUE(app().spin_until([&] { return !recording(); }, 5s))
      << "the click beside the moved button left the recording running";
}

// Talk held on its control while the last other member leaves: the control goes away under the
// pointer, and its release never comes. Talk ends with the control: the microphone closes, the
// record button works again, and when someone comes back the control works as before.
TEST_F(Window, TalkHeldWhileTheLastMemberLeavesEndsWithItsControl) {
  const GestureKey place = place_key(9);
  launch({place});
  go_to_first_card();
  LoopbackPeer peer;
  ASSERT_TRUE(peer.join(place, app().udp()));
  ASSERT_TRUE(app().spin_until([&] { return mapped_icon("audio-speakers-symbolic"); }))
      << "the talk control never showed for the member present";
  GtkWidget* speaker = mapped_icon("audio-speakers-symbolic");
  auto talking = [&] { return gtk_widget_get_opacity(speaker) == 1.0; };
  auto hold_to_talk = [&] {
    app().spin_for(250ms);  // laid out where it is pressed
    const graphene_rect_t r = app().bounds(speaker);
    return app().press_at(r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2);
  };

  ASSERT_TRUE(hold_to_talk());
  ASSERT_TRUE(app().spin_until(talking)) << "talk never started";
  ASSERT_TRUE(app().microphone_open());
  ASSERT_TRUE(peer.leave(place, app().udp()));
  ASSERT_TRUE(app().spin_until([&] { return !gtk_widget_get_mapped(speaker); }))
      << "the talk control stayed with nobody to talk to";
  EXPECT_TRUE(app().spin_until([&] { return !app().microphone_open(); }, 5s))
      << "the microphone stayed open after talk's control went away";
  ASSERT_TRUE(app().release());

  ASSERT_TRUE(app().click(record_button()));
  EXPECT_TRUE(app().spin_until([&] { return recording(); }, 5s))
      << "the record button did nothing after the talk";
  ASSERT_TRUE(app().click(record_button()));
  ASSERT_TRUE(app().spin_until([&] { return !recording(); }));

  ASSERT_TRUE(peer.join(place, app().udp()));
  ASSERT_TRUE(app().spin_until([&] { return gtk_widget_get_mapped(speaker); }))
      << "the talk control never came back with the member";
  ASSERT_TRUE(hold_to_talk());
  EXPECT_TRUE(app().spin_until(talking, 5s)) << "the talk control no longer answers";
  ASSERT_TRUE(app().release());
  EXPECT_TRUE(app().spin_until([&] { return !talking() && !app().microphone_open(); }, 5s))
      << "talk did not end when the control was let go";
}

// A kiosk visitor taps "<" while recording at the place the kiosk took them to: the recording
// ends with the step and the voice is filed where it was recorded, not at the place stepped to.
TEST_F(Window, AStepWhileRecordingLeavesTheVoiceWhereItWasRecorded) {
  launch({}, AppOptions{.mode = app::kModeKiosk});
  // A first visitor leaves a voice; the kiosk resets after it.
  ASSERT_TRUE(draw_stroke(1.5));
  ASSERT_TRUE(app().spin_until([&] { return record_button() != nullptr; }))
      << "the first stroke led to no place";
  record_a_voice(500ms);
  ASSERT_TRUE(app().spin_until([&] { return record_button() == nullptr; }))
      << "the kiosk did not reset after the saved voice";

  // The next visitor's stroke finds that place, and they record there.
  ASSERT_TRUE(draw_stroke(3.1));
  ASSERT_TRUE(app().spin_until([&] { return record_button() != nullptr && voice_rows() == 1; }))
      << "the second stroke did not lead to the first visitor's place";
  GtkWidget* back = app().button_with_icon("go-previous-symbolic");
  ASSERT_TRUE(back);
  ASSERT_TRUE(app().click(record_button()));
  ASSERT_TRUE(app().spin_until([&] { return recording(); })) << "recording never started";
  app().spin_for(600ms);

  ASSERT_TRUE(app().click(back));
  ASSERT_TRUE(app().spin_until([&] { return voice_rows() == 0; }))
      << "the step did not lead to the drawn place";
  EXPECT_TRUE(app().spin_until([&] { return !recording(); }, 3s))
      << "the recording went on at the place stepped to";
  // Where it still runs, the visitor stops it there.
  if (recording()) {
    ASSERT_TRUE(app().click(record_button()));
  }
  ASSERT_TRUE(app().spin_until([&] {
    GtkWidget* rec = record_button();
    return rec && !recording() && gtk_widget_get_sensitive(rec);
  })) << "the voice was never saved";
  app().spin_for(500ms);
  EXPECT_EQ(voice_rows(), 0u) << "the voice was filed at the place stepped to";

  GtkWidget* forward = app().button_with_icon("go-next-symbolic");
  ASSERT_TRUE(forward);
  ASSERT_TRUE(app().click(forward));
  EXPECT_TRUE(app().spin_until([&] { return voice_rows() == 2; }, 5s))
      << "the voice is not at the place it was recorded at";
}

TEST_F(Window, TheProgressRingIsClearedWhenPlaybackEnds) {
  launch({place_key(2)});
  go_to_first_card();
  record_a_voice(700ms);
  ASSERT_TRUE(app().click(play_button()));
  ASSERT_TRUE(app().spin_until([&] {
    return app().button_with_icon("media-playback-pause-symbolic");
  })) << "the voice never played";
  // The pointer leaves the button, so that nothing but the App redraws it.
  ASSERT_TRUE(app().move_to(40, 40));
  ASSERT_TRUE(app().spin_until(
      [&] { return app().button_with_icon("media-playback-start-symbolic"); }, 10s))
      << "the voice never ended";
  app().spin_for(800ms);

  const graphene_rect_t r = app().bounds(ring());
  const double cx = r.origin.x + r.size.width / 2, cy = r.origin.y + r.size.height / 2;
  int lit = 0;
  for (int i = 0; i < 16; ++i) {
    const double a = 2 * M_PI * i / 16;
    if (bright(app().pixel(cx + 13 * std::cos(a), cy + 13 * std::sin(a)))) ++lit;
  }
  EXPECT_EQ(lit, 0) << "the ring still shows progress of a voice that ended";
}

TEST_F(Window, TheSavedMarkClearsInTheOwnModeLeavesWithTheUserAndTheWindowGoesQuiet) {
  launch({place_key(3), place_key(4)});
  go_to_first_card();
  record_a_voice(500ms);
  ASSERT_TRUE(app().spin_until([&] { return mapped_icon("emblem-ok-symbolic"); }))
      << "no saved mark";
  EXPECT_TRUE(app().spin_until([&] { return !mapped_icon("emblem-ok-symbolic"); }, 8s))
      << "the saved mark stays for good";

  // Ages that no longer tick over each second; then nothing at the place moves.
  app().shift_clock(2h);
  app().spin_for(2500ms);
  const uint64_t painted = app().frames_painted();
  app().spin_for(2s);
  EXPECT_LT(app().frames_painted() - painted, 10u) << "the window keeps animating a quiet place";

  // A voice saved here, then the user goes on elsewhere with a stroke: the mark stays behind.
  record_a_voice(400ms);
  ASSERT_TRUE(app().spin_until([&] { return mapped_icon("emblem-ok-symbolic"); }));
  std::vector<std::pair<double, double>> loop;
  for (int i = 0; i <= 40; ++i) {
    const double a = 2 * M_PI * i / 40;
    loop.emplace_back(290 + 150 * std::cos(a), 330 + 110 * std::sin(2 * a));
  }
  ASSERT_TRUE(app().drag(loop));
  EXPECT_TRUE(app().spin_until([&] { return !mapped_icon("emblem-ok-symbolic"); }, 2s))
      << "the saved mark followed the user to another place";
}

TEST_F(Window, AQuietPlaceIsNotPaintedAgain) {
  launch({place_key(8)});
  go_to_first_card();
  // The arrival's animation over, nothing at the place moves or sounds.
  app().spin_for(2s);
  const uint64_t painted = app().frames_painted();
  app().spin_for(3s);
  EXPECT_EQ(app().frames_painted() - painted, 0u) << "frames painted where nothing changed";
}

TEST_F(Window, ANewVoiceLosesItsRedWhenItComesOfAge) {
  launch({place_key(5)});
  go_to_first_card();
  record_a_voice(400ms);
  auto dot_colour = [&] {
    const graphene_rect_t r = app().bounds(voice_dot());
    return app().pixel(r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2);
  };
  ASSERT_TRUE(app().spin_until([&] { return dot_colour() == rgb(app::kRec); }))
      << "a new own voice has a red dot";
  app().shift_clock(61s);
  EXPECT_TRUE(app().spin_until([&] { return dot_colour() == rgb(app::kInk); }, 5s))
      << "the dot of a voice over a minute old is still red";
}

TEST_F(Window, EveryControlWithoutTextHasANameForScreenReaders) {
  const GestureKey place = place_key(6);
  launch({place, place_key(7)});
  auto unnamed = [&] {
    std::vector<std::string> out;
    for (GtkWidget* w : app().find_all([](GtkWidget* w) {
           return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) == nullptr;
         })) {
      if (gtk_test_accessible_has_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL))
        continue;
      const char* icon = gtk_button_get_icon_name(GTK_BUTTON(w));
      std::string what = icon ? icon : G_OBJECT_TYPE_NAME(gtk_button_get_child(GTK_BUTTON(w)));
      for (const char* c : {"mini", "navbtn"})
        if (gtk_widget_has_css_class(w, c)) what += std::string(" .") + c;
      out.push_back(what);
    }
    return out;
  };
  // The start screen: place cards, panel and favourite buttons, the step buttons.
  EXPECT_EQ(unnamed(), std::vector<std::string>{}) << "on the start screen";

  // A place with an own voice, armed for deletion, and someone present to talk to.
  go_to_first_card();
  record_a_voice(400ms);
  GtkWidget* trash = app().button_with_icon("user-trash-symbolic");
  ASSERT_TRUE(trash);
  ASSERT_TRUE(app().click(trash));
  ASSERT_TRUE(app().spin_until([&] { return app().button_with_icon("edit-undo-symbolic"); }));
  LoopbackPeer peer;
  ASSERT_TRUE(peer.join(place, app().udp()));
  ASSERT_TRUE(app().spin_until([&] { return mapped_icon("audio-speakers-symbolic"); }));
  EXPECT_EQ(unnamed(), std::vector<std::string>{}) << "at a place";
  GtkWidget* talk = gtk_widget_get_parent(mapped_icon("audio-speakers-symbolic"));
  EXPECT_TRUE(gtk_test_accessible_has_property(GTK_ACCESSIBLE(talk), GTK_ACCESSIBLE_PROPERTY_LABEL))
      << "the talk control";
}

// The window on the real device layers, as on a desktop whose PipeWire has no session manager:
// nothing ever links a stream, and ALSA has only its null device. Pressing record must not
// freeze the window while the microphone waits for PipeWire: the button says the microphone is
// opening, and the recording starts on ALSA. The next press does not wait for PipeWire again.
// Speakers that play into nothing are shown as such.
TEST_F(Window, RecordOpensTheMicrophoneWithoutFreezingTheWindow) {
  PrivatePipeWire pipewire;
  if (!pipewire.ok()) GTEST_SKIP() << "the private pipewire daemon did not come up";
  const AlsaConfig alsa(kNullAlsa);
  AppOptions options;
  options.streams = client::system_streams();
  launch({place_key(9)}, options);
  go_to_first_card();
  auto labelled = [](GtkWidget* w, const char* label) {
    char* differs =
        gtk_test_accessible_check_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL, label);
    g_free(differs);
    return differs == nullptr;
  };

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(app().click(record_button()));
  EXPECT_TRUE(app().spin_until(
      [&] { return labelled(record_button(), "Opening the microphone") || recording(); }, 10s));
  EXPECT_TRUE(labelled(record_button(), "Opening the microphone"))
      << "the window never showed the microphone opening: it froze until it was open";
  ASSERT_TRUE(app().spin_until([&] { return recording(); })) << "recording never started";
  app().spin_for(400ms);
  ASSERT_TRUE(app().click(record_button()));
  ASSERT_TRUE(app().spin_until([&] { return !recording(); }));
  ASSERT_TRUE(app().click(record_button()));
  ASSERT_TRUE(app().spin_until([&] { return recording(); })) << "the second recording";
  ASSERT_TRUE(app().click(record_button()));
  ASSERT_TRUE(app().spin_until([&] { return !recording(); }));
  EXPECT_TRUE(app().spin_until([&] { return mapped_icon("audio-volume-muted-symbolic"); }, 10s))
      << "the window does not say that nothing is heard";
  const std::string err = ::testing::internal::GetCapturedStderr();
  size_t waits = 0;
  for (size_t at = 0;
       (at = err.find("pipewire Capture stream setup timed out", at)) != std::string::npos; ++at)
    ++waits;
  EXPECT_EQ(waits, 1u) << "each press waited for PipeWire:\n" << err;
}

}  // namespace
}  // namespace mirvel::test

// The App's network and threads run until the process ends, as in the program: end without
// running destructors under them.
int main(int argc, char** argv) {
  // The toolkit's own accessibility backend, which keeps what a screen reader would be told.
  ::setenv("GTK_A11Y", "test", 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

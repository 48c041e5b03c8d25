// The user's flow, from a drawn stroke to a place and everything done there: the deck of
// candidate places, engaging a place alone or through a peer who is there, the pool of places
// peers announced, recording, playing and withdrawing voices, live talk, replies, the bench,
// the saved lists and the level meter. The kiosk modes reset it for the next visitor.
//
// The Session has no thread of its own. The App owns it and calls it only on the UI thread:
// once per user action, once per client event, once a second (`tick`) and every 20 ms while
// talking (`pump_live_audio`). Every action returns the list of `Output`s that tell the App what
// to rebuild; the App reads the rest through the accessors.
//
// The node state is shared with the network threads behind the Host's mutex: each step locks it
// for one short group of calls and carries out the effects only after unlocking. The network
// threads report back only through client events, so nothing here waits on the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/gesture_key.h"
#include "base/identity.h"
#include "base/point.h"
#include "base/socket_addr.h"
#include "client/audio.h"
#include "client/event.h"
#include "client/net.h"
#include "client/saved_lists.h"
#include "schema/assoc.h"
#include "schema/blob.h"
#include "schema/frame.h"
#include "services/bench.h"
#include "services/sm.h"

namespace mirvel::client {

using schema::Digest;

// What an action tells the App to rebuild.
struct Output {
  enum Kind : uint32_t {
    CandidatesReady,
    Arrived,
    VoicesChanged,
    RecordingSaved,
    FlowReset,
    Level,  // carries the raw level of its event
    PeersChanged,
    ReplyPublished,
    ChooserChanged,
    BenchChanged,
  };
  Kind kind;
  float level = 0.0f;

  Output(Kind k, float v = 0.0f) : kind(k), level(v) {}  // NOLINT: a bare kind is an Output
  friend bool operator==(const Output&, const Output&) = default;
};
using Outputs = std::vector<Output>;

// Where the user is in the flow.
enum class View : uint8_t {
  Idle,      // nothing drawn; a stroke starts a search
  Choosing,  // a deck is offered
  AtPlace,   // engaged at the current place
  OnBench,   // the bench covers the place
};

struct SessionConfig {
  // Time since the last touch after which a quiet flow goes back to idle.
  std::optional<Duration> idle_reset;
  // Time after a saved recording after which the flow goes back to idle.
  std::optional<Duration> reset_after_save;
  // Most indexed places a deck offers after the drawn stroke.
  size_t candidate_limit = 2;
  // A sideways-step stroke at a place opens the bench.
  bool bench = false;

  // The kiosk and exhibit configuration: 45 s idle reset, 3 s reset after a save, two
  // candidates, the bench only when MIRVEL_BENCH is set to anything but "0".
  static SessionConfig default_config();
  // The same with the variable's value given (none when unset).
  static SessionConfig default_for(std::optional<std::string_view> mirvel_bench);
  // The user's own mode: never resets, seven candidates, the bench enabled.
  static SessionConfig own();
};

// A peer at a place to join it through.
struct Via {
  PeerId peer;
  SocketAddr addr;
  friend bool operator==(const Via&, const Via&) = default;
};

// A place on the deck; also the current place.
struct Candidate {
  // The place's shape, normalised.
  std::vector<Point> sketch;
  std::optional<Via> via;
  GestureKey key;
  // Key distance to the drawn key: 0 for the drawn entry and for places opened by key.
  uint32_t distance = 0;
  // Made from the user's own stroke.
  bool drawn = false;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// A place announced by a peer (with the peer to join through) or opened here (without).
struct PoolEntry {
  std::vector<Point> sketch;
  std::optional<Via> via;
  GestureKey key;
  friend bool operator==(const PoolEntry&, const PoolEntry&) = default;
};

// A reply link under a voice.
struct ReplyVM {
  // Whole seconds since the link was published.
  uint64_t age_secs = 0;
  // The place it points to.
  GestureKey key;
  friend bool operator==(const ReplyVM&, const ReplyVM&) = default;
};

// One voice at the current place.
struct RowVM {
  std::vector<ReplyVM> replies;
  Digest digest{};
  uint64_t age_secs = 0;
  // Milliseconds.
  uint32_t duration = 0;
  // Recorded here.
  bool own = false;
  // The content plane holds it (it plays at once).
  bool held = false;
  bool playing = false;
  friend bool operator==(const RowVM&, const RowVM&) = default;
};

// The open reply flow: a stroke drawn for a voice, and the places it may point to.
struct PendingReply {
  // Resampled to 64 points and normalised.
  std::vector<Point> stroke;
  std::vector<Candidate> deck;
  Digest target{};
  // The answered voice's length in milliseconds.
  uint32_t duration = 0;
  // The reply stroke's key.
  GestureKey key;
};

// An unseen reply to one of the user's own voices.
struct ReplyInvite {
  std::vector<Point> shape;
  uint64_t age_secs = 0;
  GestureKey target_key;
  GestureKey reply_key;
  friend bool operator==(const ReplyInvite&, const ReplyInvite&) = default;
};

// Reply invitations `pending_replies` gives at most, the youngest: it runs every second, and only
// the youngest is drawn, so a peer filing many replies must not buy a shape search for each.
inline constexpr size_t kMaxReplyInvites = 8;

// The log keeps this many lines, the newest.
inline constexpr size_t BENCH_LOG_LIMIT = 200;

// The open bench: the machine of the current place driven by hand, and what happened to it.
struct BenchState {
  node::Bench bench;
  // Oldest first.
  std::vector<std::string> log;
};

// Where the Session reads the time; tests drive both by hand.
struct SessionClock {
  std::function<Instant()> now;
  // Whole seconds since the UNIX epoch; 0 before it.
  std::function<uint64_t()> unix_now;
  static SessionClock system();
};

// Places announced by peers are kept this many, the oldest going first.
inline constexpr size_t kMaxPool = 512;
// A peer seen longer ago than this is no longer told where the user is.
inline constexpr uint64_t kPeerMemorySecs = 599;
// Recordings waiting to be encoded and stored. One is recorded at a time and each is encoded far
// faster than it was spoken: this never binds in use.
inline constexpr size_t kMaxSavesWaiting = 8;
// How long the end of the program waits for recordings still being saved. A store behind the
// content daemon may take up to its reply timeout (120 s) for one call; encoding is a fraction of
// that. Past this the program ends anyway and says which recordings were not saved.
inline constexpr Duration kFinishSavesWithin = std::chrono::seconds(150);
// A recording shorter than this many samples (0.25 s) is not published.
inline constexpr size_t kMinRecordingSamples = 12000;
// Where no reset follows a saved voice (the user's own mode), its saved mark is shown this long.
inline constexpr Duration kSavedMarkShown = std::chrono::seconds(3);
// Strokes are reduced to this many points before their key is taken.
inline constexpr size_t kStrokePoints = 64;
// Fewer points than this are no stroke.
inline constexpr size_t kMinStrokePoints = 4;
// Summaries looked at around a key for anchors, sketches, voices and replies.
inline constexpr size_t kNearSummaries = 64;
// Own summaries announced again around a place that is engaged.
inline constexpr size_t kReannounceNearest = 24;
// Addresses remembered as peers. Announcements name any address they like, and every one seen
// in the last 599 s is told where the user goes: beyond this many, the one seen longest ago is
// forgotten, so a flood of forged announcements can neither grow the map nor turn the session
// into a sender of datagrams to thousands of strangers.
inline constexpr size_t kMaxPeersSeen = 1024;
// A DHT contact heard directly within this long is still there: the node's refresh asks its
// nearest contacts every 600 s.
inline constexpr Duration kPresenceHeardWithin = std::chrono::seconds(900);
// A sketch takes 64 points when drawn here; a peer's announcement may carry tens of thousands.
// A longer one is resampled to 64 before it is kept, so the pool stays a few megabytes.
inline constexpr size_t kMaxSketchPoints = 1024;

struct SaveLine;
struct LinkDone;
std::shared_ptr<SaveLine> make_save_line();
struct AnnounceLine;
std::shared_ptr<AnnounceLine> make_announce_line();

class Session {
 public:
  // Loads the saved lists from the data directory; reads the system clocks.
  static Session with_config(Net net, std::unique_ptr<AudioEngine> audio, Receiver<Packet> live_rx,
                             SessionConfig config);
  // The same with the lists and clocks given.
  static Session with_parts(Net net, std::unique_ptr<AudioEngine> audio, Receiver<Packet> live_rx,
                            SessionConfig config, SavedLists lists, SessionClock clock);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // ---- Strokes to places, resets

  // A search stroke, in canvas pixels; only while idle.
  Outputs finish_stroke(std::span<const Point> points);
  // Engages deck entry `index`.
  Outputs pick(size_t index);
  // Moves straight to a place (a card, or a reply link).
  Outputs open_place(const GestureKey& key);
  // Follows a reply link from a place to another place.
  Outputs travel(const GestureKey& key);
  Outputs start_over();
  Outputs reset_flow();
  // Once a second.
  Outputs tick(Instant now);
  // The user did something.
  void touch();

  // The nearest indexed places holding voices or replies, at most the candidate limit, never
  // the key's own place.
  std::vector<Candidate> match_anchors(const GestureKey& key);
  // The first indexed sketch of the key's place among the nearest summaries.
  std::optional<schema::blob::Summary> sketch_summary(const GestureKey& key);
  // The points to draw for a place: its pool sketch, else its published sketch, else the path
  // decoded from its key.
  std::vector<Point> shape_for(const GestureKey& key);
  static std::vector<Point> decoded_path(const GestureKey& key);
  // "nå", "{} s", "{} min", "{} t" or "{} d".
  static std::string age_str(uint64_t secs);
  // The first 8 hex digits of the key.
  static std::string short_key(const GestureKey& key);

  // ---- Presence and network events

  Outputs handle_event(Event event);
  // Tells the peer at `addr` where the user is; nothing at no place.
  void announce_here_to(const SocketAddr& addr);
  // A peer announced the place the user is at: it is welcomed into the leaf.
  void welcome_if_here(const GestureKey& key, const PeerId& peer, const SocketAddr& addr);
  // Tells every peer seen lately that the user is at `place`: the addresses seen in the last 599 s
  // and the DHT contacts heard directly in the last 900 s. A peer at the same place welcomes the
  // user into its leaf, however either of them got there.
  void announce_presence(const Candidate& place);
  // Announces the own blobs near `key` to the leaf again.
  void reannounce_mine(const GestureKey& key, Instant now);
  // The same on a worker of the session's own; engaging a place asks for it.
  void reannounce_later(const GestureKey& key, Instant now);
  // Blocks until the session's background work (saves, announcements) is done (tests and
  // benchmarks; the UI never waits).
  void settle() const;
  // The same for the announcements alone, however long saves take.
  void settle_announcements() const;
  // Other members heard directly in the last 30 s.
  size_t present_count();
  // Their talking flags, in member order.
  std::vector<bool> member_talking();
  void prune_peers();

  // ---- Voices and live talk

  Outputs record_toggle();
  Outputs stop_and_publish();
  // Its second half, once the engine has handed over the samples: unless there is no current
  // place or they are too short, they are encoded and published at the current place on a
  // worker, and `saving` holds until `take_saved` hands over the outcome.
  Outputs publish_recording(std::vector<float> samples);
  // A recording is being encoded and stored.
  bool saving() const;
  // The outcomes of the saves (recordings, and reply links and sketches) finished since the last
  // call: the saved mark, messages, outputs.
  Outputs take_saved();
  // `wake` runs on the saving workers after each save (a recording, a reply link, a sketch)
  // finished; the UI then calls `take_saved`.
  void on_saved(std::function<void()> wake);
  // The program is about to end without running destructors: stops a recording under way and
  // saves it, waits (at most `limit`) for it and the recordings, reply links and sketches still
  // being saved and reports each as `take_saved` does, then writes the saved lists' latest
  // changes and the node's tables. Called once the main loop has ended, so that nothing on
  // screen waits.
  void finish_before_exit(Duration limit = kFinishSavesWithin);
  Outputs play(const Digest& digest);
  Outputs redact(const Digest& digest);
  // The voices of the current place, newest first, with their reply links.
  std::vector<RowVM> list_recordings();
  size_t held_voices();
  // Talk on opens the microphone; while it is being opened on its own thread, talk waits for it
  // (`talk_opening`) and begins once it is open, unless talk was let go meanwhile.
  Outputs set_talking(bool on);
  // Moves every waiting live packet into the leaf. A thread of the session's own does this as
  // each packet is made; this is for when that thread could not be started.
  void pump_live_audio();
  // Whether live packets wait for `pump_live_audio`: only when the sending thread did not start.
  bool live_needs_pump() const { return static_cast<bool>(live_rx_); }
  // The meter to draw, 0..1.
  float vu() const;
  // Live talk was heard in the last 250 ms.
  bool hearing_live() const;

  // ---- Replies

  Outputs reply_request(const Digest& digest, std::span<const Point> points);
  Outputs reply_bind(size_t index);
  Outputs reply_cancel();
  // The unseen replies to the user's own voices, youngest first, at most `kMaxReplyInvites`.
  std::vector<ReplyInvite> pending_replies();
  void mark_replies_seen_at(const GestureKey& key);

  // ---- Saved lists

  bool is_favourite(const GestureKey& key) const;
  Outputs toggle_favourite(const GestureKey& key);

  // ---- Strokes at a place and the bench

  Outputs phrase_stroke(std::span<const Point> points);
  // The state machine published at the place, if one is held and decodes.
  std::optional<node::sm::Manifest> manifest_at(const GestureKey& key);
  Outputs bench_join();
  Outputs bench_tick();
  Outputs bench_event(std::string_view spec, std::string_view payload);
  Outputs close_bench();
  // (label, spec) of each event button.
  std::vector<std::pair<std::string, std::string>> bench_events() const;
  // Bytes of the bench machine's compact encoding.
  std::optional<size_t> bench_wire_len() const;

  // ---- State the App reads

  View view() const { return view_; }
  const std::optional<Candidate>& current() const { return current_; }
  const std::vector<Candidate>& deck() const { return deck_; }
  const std::vector<PoolEntry>& pool() const { return pool_; }
  const std::optional<PendingReply>& pending() const { return pending_; }
  const std::optional<BenchState>& bench() const { return bench_; }
  const std::vector<GestureKey>& recents() const { return lists_.recents(); }
  const std::vector<GestureKey>& favourites() const { return lists_.favourites(); }
  const SavedLists& saved_lists() const { return lists_; }
  const SessionConfig& config() const { return config_; }
  bool has_audio() const { return has_audio_; }
  bool talking() const { return talking_; }
  bool recording() const { return recording_; }
  // The microphone is being opened for a recording, or for talk, which begins once it is open.
  bool record_opening() const { return record_opening_; }
  bool talk_opening() const { return talk_opening_; }
  // The microphone went away while it recorded or carried talk, and has not opened since.
  bool microphone_lost() const { return microphone_lost_; }
  // What the speakers are (no audio engine: none).
  OutputState output_state() const;
  const std::optional<Digest>& playing() const { return playing_; }
  const std::optional<Digest>& awaited() const { return awaited_; }
  std::optional<Instant> record_started() const { return record_started_; }
  std::optional<Instant> play_started() const { return play_started_; }
  std::optional<Instant> saved_at() const { return saved_at_; }
  // The last recording saved is kept for this run only: the store could not write it to disk.
  bool saved_for_this_run_only() const { return saved_for_run_only_; }
  std::optional<Instant> live_heard() const { return live_heard_; }
  Instant last_touch() const { return last_touch_; }
  float level() const { return level_; }
  float peak() const { return peak_; }
  const std::optional<SocketAddr>& observed() const { return observed_; }
  const std::map<SocketAddr, Instant>& peers_seen() const { return peers_seen_; }
  const Net& net() const { return net_; }
  // The content plane, shared: the App asks it for its status on a thread of its own.
  const std::shared_ptr<node::ContentPlane>& content() const { return net_.host.content; }

 private:
  Session(Net net, std::unique_ptr<AudioEngine> audio, Receiver<Packet> live_rx,
          SessionConfig config, SavedLists lists, SessionClock clock);

  Instant now() const { return clock_.now(); }
  // Hands the live packets to a thread that sends each into the leaf as it comes.
  void start_live_sender();
  const PeerId& own_id() const { return net_.host.own_id(); }
  std::optional<Via> pool_via(const GestureKey& key) const;
  void add_to_pool(PoolEntry entry);
  // Stops sound, recording and talk, and forgets the voices in flight.
  void quiet();
  // Leaving the place of a saved voice.
  void forget_saved_mark();
  // Fetches the published sketches of anchors not held yet.
  void fetch_sketches(const std::vector<Candidate>& anchors);
  void refresh_pick_shapes();
  void climb(const GestureKey& key);
  schema::Frame here_announcement(const Candidate& place) const;
  void note_recent(const GestureKey& key);
  void apply_meter(float v);
  // Records a peer address; true when it was not known.
  bool see_peer(const SocketAddr& addr, Instant t);
  Outputs on_announce(Announce a);
  // The end of the play numbered `ended`: ignored unless it is the voice playing now.
  Outputs on_playback_done(uint64_t ended);
  // Takes in the microphone's opening once it is over, and begins what waited for it.
  Outputs on_mic_opened();
  // A microphone that went away ends the recording (kept as a stop keeps it) or talk it carried,
  // and is closed, so that the next press opens it anew.
  Outputs on_microphone_lost(Instant now);
  // The recording under way has reached its cap.
  bool recording_at_cap() const { return recording_ && audio_ && audio_->recording_full(); }
  // The recording under way has run longer than its cap and the grace a microphone has to deliver,
  // whatever it holds.
  bool recording_overdue(Instant now) const {
    return recording_ && record_started_ &&
           saturating_since(now, *record_started_) >= kRecordCapTime + kStallGrace;
  }
  Outputs begin_recording();
  // Talk on or off with the microphone open: the engine's flag and the leaf's pings.
  void switch_talking(bool on);
  void deal_reply_deck(PendingReply& pending, const GestureKey& place_key);
  std::optional<std::tuple<GestureKey, uint32_t, std::vector<Point>>> reply_stroke(
      const Digest& digest, std::span<const Point> points);
  // Publishes the link (and the new place's sketch) on a worker; `take_saved` reports the
  // outcome. Said on standard error at once when no worker takes it.
  void publish_reply(const Digest& target, const GestureKey& target_key,
                     const GestureKey& reply_key, uint32_t duration,
                     const std::vector<Point>* stroke);
  // What a stored (or refused) reply link tells the user and the App.
  Outputs reply_stored(const LinkDone& done);
  // Publishes a newly drawn place's sketch on a worker; `take_saved` reports the outcome.
  void publish_sketch(const GestureKey& place, const std::vector<Point>& sketch);
  Outputs bench_log(std::vector<std::string> lines);

  std::unique_ptr<AudioEngine> audio_;
  Receiver<Packet> live_rx_;
  std::shared_ptr<SaveLine> saves_ = make_save_line();
  std::shared_ptr<AnnounceLine> announces_ = make_announce_line();
  std::vector<PoolEntry> pool_;
  std::vector<Candidate> deck_;
  std::optional<Candidate> current_;
  // The places whose sketch a worker is storing, until `take_saved` has its outcome: no more
  // than the worker takes (`kMaxPublishesWaiting` waiting, one being stored).
  std::vector<GestureKey> sketches_on_way_;
  std::optional<PendingReply> pending_;
  std::optional<BenchState> bench_;
  SavedLists lists_;
  // The link each held reply blob carries (none when it holds none), by digest: blobs never
  // change, so each is read once, not at every look for unseen replies. Holds only blobs still
  // held.
  std::unordered_map<Digest, std::optional<schema::assoc::Edge>, schema::DigestHash> reply_edges_;
  SessionConfig config_;
  SessionClock clock_;
  Instant last_touch_;
  std::optional<Instant> record_started_;
  std::optional<Instant> play_started_;
  std::optional<Instant> saved_at_;
  bool saved_for_run_only_ = false;
  std::optional<Instant> live_heard_;
  Net net_;
  std::optional<SocketAddr> observed_;
  std::map<SocketAddr, Instant> peers_seen_;
  float level_ = 0.0f;
  float peak_ = 0.005f;
  bool talking_ = false;
  // Another member was at the place during the talk: once they have all gone, it ends.
  bool talk_had_company_ = false;
  bool recording_ = false;
  bool record_opening_ = false;
  bool talk_opening_ = false;
  bool microphone_lost_ = false;
  bool has_audio_ = false;
  std::optional<Digest> playing_;
  // The number of the last play sent to the engine: that of `playing_` while it is set.
  uint64_t play_id_ = 0;
  std::optional<Digest> awaited_;
  View view_ = View::Idle;
};

// The log lines of one bench dispatch.
std::vector<std::string> render_dispatch(const node::Bench& bench, const node::Dispatch& dispatch);

}  // namespace mirvel::client

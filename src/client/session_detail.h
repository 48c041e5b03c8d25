// Small helpers shared by the session's source files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/gesture_key.h"
#include "base/overloaded.h"
#include "base/point.h"
#include "client/session.h"
#include "content/blob_store.h"
#include "node/workers.h"
#include "schema/blob.h"
#include "schema/sketch.h"
#include "schema/wire.h"

namespace mirvel::client::session {

// A sketch as it is kept: one longer than kMaxSketchPoints is resampled to kStrokePoints.
std::vector<Point> bounded_sketch(std::vector<Point> points);
std::vector<Point> from_sketch(const std::vector<schema::sketch::Point>& pairs);
wire::Bytes encode_sketch(std::span<const Point> points);
bool is_kind_recording(const schema::blob::Kind& k);
bool is_kind_association(const schema::blob::Kind& k);
// Appends the stroke to the file named by MIRVEL_STROKE_LOG, when it is set.
void log_stroke(std::span<const Point> points);
// Why a blob the store took is held for this run only.
Error run_only_reason(const node::Accepted& accepted);
// Says on standard error that a place's sketch was not stored, or is kept for this run only.
void report_sketch(const GestureKey& place, const Result<node::Accepted>& stored);

}  // namespace mirvel::client::session

namespace mirvel::client {

// One recording saved, or not, off the UI thread.
struct SaveDone {
  GestureKey place;
  uint32_t duration_ms = 0;
  Result<node::Accepted> accepted;
  // The encoder failed; `accepted` holds that error.
  bool encode_failed = false;
};

// A reply link stored, or not, off the UI thread; with it, when the reply points to the drawn
// stroke, the new place's sketch (none when the link was not stored).
struct LinkDone {
  Digest target{};
  GestureKey target_key, reply_key;
  Result<node::Accepted> link;
  std::optional<Result<node::Accepted>> sketch;
};

// A newly drawn place's sketch stored, or not, off the UI thread.
struct SketchDone {
  GestureKey place;
  Result<node::Accepted> accepted;
};

using StoreDone = std::variant<SaveDone, LinkDone, SketchDone>;

// Reply links and sketches waiting to be stored. One is made per stroke the user draws, and each
// is stored in a fraction of a second: this binds only while the content daemon stalls.
inline constexpr size_t kMaxPublishesWaiting = 32;

// Recordings, reply links and sketches on their way to the store. Encoding a minute of voice and
// storing it (a signature and a file synced to disk, or a call to the content daemon) take far
// longer than a frame: they run on workers, and the UI thread takes the results when woken.
// Recordings have a worker of their own, so that a stroke drawn meanwhile waits for no encoder.
struct SaveLine {
  node::Workers workers{"save", {1, kMaxSavesWaiting}};
  node::Workers publishes{"publish", {1, kMaxPublishesWaiting}};
  std::mutex mu;
  std::deque<StoreDone> done;
  // Recordings, and links and sketches, accepted for the line and not yet delivered.
  size_t in_flight = 0;
  size_t publishing = 0;
  // Told whenever either falls: the end of the program waits on it for the last saves.
  std::condition_variable idle;
  std::function<void()> wake;

  // Hands an outcome to the UI thread and wakes it. Everything accepted for the line ends here
  // exactly once, however it ended.
  void deliver(StoreDone d);
};

// Runs `store` on a worker of `workers` (one of `line`'s, whose `count` it is counted in until
// delivered) and hands its outcome to the UI thread. Whatever goes wrong in it (no memory, a
// store that throws), `failed` makes an outcome that is delivered instead, or what waits for it
// would wait for good. False, with nothing run, when the worker takes no more.
bool post_store(const std::shared_ptr<SaveLine>& line, node::Workers& workers,
                size_t SaveLine::*count, std::function<StoreDone()> store,
                std::function<StoreDone(Error)> failed);

// The place whose own blobs are to be announced again, and the one worker that does it: a scan
// of the whole index and the daemon's roots are no work for the UI thread. A place engaged
// before the worker came to the previous one replaces it; that one was left already.
struct AnnounceLine {
  std::mutex mu;
  std::condition_variable idle;
  std::optional<std::pair<GestureKey, Instant>> next;
  bool running = false;
};

}  // namespace mirvel::client

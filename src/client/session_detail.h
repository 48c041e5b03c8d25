// Small helpers shared by the session's source files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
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

// Recordings on their way to the store. Encoding a minute of voice and storing it (a signature
// and a file synced to disk) take far longer than a frame: they run on a worker, and the UI
// thread takes the results when woken.
struct SaveLine {
  node::Workers workers{"save", {1, kMaxSavesWaiting}};
  std::mutex mu;
  std::deque<SaveDone> done;
  size_t in_flight = 0;
  // Told whenever `in_flight` falls: the end of the program waits on it for the last saves.
  std::condition_variable idle;
  std::function<void()> wake;

  // Hands a save's outcome to the UI thread and wakes it. Every save accepted for the line ends
  // here exactly once, however it ended.
  void deliver(SaveDone d);
};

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

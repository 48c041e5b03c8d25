// Small helpers shared by the session's source files.
#pragma once

#include <span>
#include <vector>

#include "base/point.h"
#include "schema/blob.h"
#include "schema/sketch.h"
#include "schema/wire.h"
#include "base/overloaded.h"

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

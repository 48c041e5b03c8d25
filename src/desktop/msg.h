// The App's input: one message type for every control, thread and timer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/gesture_key.h"
#include "client/event.h"
#include "content/content.h"
#include "desktop/component.h"

namespace mirvel::app {

using Digest = std::array<uint8_t, 32>;

namespace msg {
struct PlaneStatus {
  std::optional<node::PlaneStatus> status;
};
struct InkBegin {
  double x, y;  // canvas pixels
};
struct InkMove {
  double x, y;
};
struct InkEnd {};
struct StepLeft {};
struct StepRight {};
struct ToggleFavourite {};
struct OpenPlace {
  GestureKey key;
};
struct RecordToggle {};
struct Talk {
  bool on;
};
struct Play {
  Digest digest;
};
struct Arm {
  Digest digest;
};
struct Disarm {
  Digest digest;
};
struct Redact {
  Digest digest;
};
struct Travel {
  GestureKey key;
};
struct ReplyBind {
  size_t index;
};
struct ReplyCancel {};
struct TogglePanel {};
struct BenchJoin {};
struct BenchTick {};
struct BenchEvent {
  std::string name;
};
struct BenchClose {};
struct Net {
  client::Event event;
};
struct Tick {};
struct Frame {};
struct PumpLive {};
// A recording finished saving, or failed to.
struct Saved {};
}  // namespace msg

// The variant index is the message's number.
using Msg = std::variant<msg::PlaneStatus, msg::InkBegin, msg::InkMove, msg::InkEnd, msg::StepLeft,
                         msg::StepRight, msg::ToggleFavourite, msg::OpenPlace, msg::RecordToggle,
                         msg::Talk, msg::Play, msg::Arm, msg::Disarm, msg::Redact, msg::Travel,
                         msg::ReplyBind, msg::ReplyCancel, msg::TogglePanel, msg::BenchJoin,
                         msg::BenchTick, msg::BenchEvent, msg::BenchClose, msg::Net, msg::Tick,
                         msg::Frame, msg::PumpLive, msg::Saved>;
static_assert(std::variant_size_v<Msg> == 27);

// The variant's name, then its payload in parentheses when it has one.
std::string debug(const Msg& m);

using AppSender = Poster<Msg>;

}  // namespace mirvel::app

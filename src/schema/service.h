// A versioned message for a service running in a leaf, and the walkie-talkie payload it carries.
#pragma once

#include "schema/common.h"

namespace mirvel::schema::service {

struct Envelope {
  // The service id: 20 bytes shaped like a gesture key.
  GestureKey service;
  // Version of the service's message format.
  uint16_t version = 0;
  // The service's own message, itself compactly encoded.
  Bytes payload;
  MIRVEL_RECORD(Envelope, service, version, payload);
};

}  // namespace mirvel::schema::service

namespace mirvel::schema::talkie {

// One relayed Opus packet of live talk.
struct AudioRelayBody {
  GestureKey leaf;
  // The speaker who captured the packet; relays keep it.
  PeerId src;
  // The speaker's packet number within the leaf, from 0; relays keep it.
  uint64_t seq = 0;
  Bytes opus;
  MIRVEL_RECORD(AudioRelayBody, leaf, src, seq, opus);
};

}  // namespace mirvel::schema::talkie

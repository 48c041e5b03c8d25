// A content plane that passes every call on to another: the base of the tests' planes that step
// in on one call or two of a real plane, so that each spells out only those.
#pragma once

#include <memory>
#include <utility>

#include "content/content.h"

namespace mirvel::node::test {

// Holds the plane it wraps and sends each call through unchanged, returning its result as is; a
// test plane derives from it and overrides just the calls it wants to alter, keeping the wrapped
// plane's behaviour for the rest.
class ForwardingPlane : public ContentPlane {
 public:
  // Shares ownership of the wrapped plane, so it stays alive as long as this wrapper does; it must
  // not be null, since every method dereferences it.
  explicit ForwardingPlane(std::shared_ptr<ContentPlane> inner) : inner_(std::move(inner)) {}

  std::optional<PlaneStatus> status() override { return inner_->status(); }
  Result<Accepted> publish(const Identity& identity, const GestureKey& gesture_key, Kind kind,
                           wire::Bytes payload, uint64_t published,
                           const SocketAddr& host) override {
    // Kind and payload arrive by value, so they are moved on rather than copied a second time.
    return inner_->publish(identity, gesture_key, std::move(kind), std::move(payload), published,
                           host);
  }
  std::optional<Blob> get(const Digest& digest) override { return inner_->get(digest); }
  std::optional<Summary> summary(const Digest& digest) override { return inner_->summary(digest); }
  std::vector<Summary> all_summaries() override { return inner_->all_summaries(); }
  size_t len() override { return inner_->len(); }
  bool is_empty() override { return inner_->is_empty(); }
  size_t recordings() override { return inner_->recordings(); }
  void pause() override { inner_->pause(); }
  void resume() override { inner_->resume(); }
  bool degraded() override { return inner_->degraded(); }
  Result<Blob> fetch(const FetchTarget& target) override { return inner_->fetch(target); }
  std::optional<Digest> root(const Digest& digest) override { return inner_->root(digest); }
  std::optional<wire::Bytes> export_provider(const Digest& root) override {
    return inner_->export_provider(root);
  }
  Result<void> import_provider(std::span<const uint8_t> ticket) override {
    return inner_->import_provider(ticket);
  }
  Result<void> allow_push_from(std::span<const uint8_t> peer, uint64_t ttl_secs) override {
    return inner_->allow_push_from(peer, ttl_secs);
  }
  Result<void> push_to(const Digest& root, std::span<const uint8_t> peer,
                       uint64_t ttl_secs) override {
    return inner_->push_to(root, peer, ttl_secs);
  }
  Result<Accepted> ingest(const Blob& blob, const Summary& summary) override {
    return inner_->ingest(blob, summary);
  }
  Result<bool> remove(const Digest& digest) override { return inner_->remove(digest); }
  std::shared_ptr<BlobStore> quic_store() override { return inner_->quic_store(); }
  uint64_t reconcile() override { return inner_->reconcile(); }

 private:
  // The only state: calls made through the wrapper and directly on this plane reach the same
  // object and see the same contents.
  std::shared_ptr<ContentPlane> inner_;
};

}  // namespace mirvel::node::test

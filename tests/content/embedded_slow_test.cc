#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "content/embedded.h"
#include "support/embedded_fixture.h"

namespace mirvel::node {
namespace {

using schema::blob::FetchResponse;
using schema::blob::Found;
using test::blob_files;
using test::Peer;
using test::place;
using test::ScriptedHost;
using ::testing::IsEmpty;

// A signed blob whose `Found` answer is exactly `size` bytes.
SignedBlob blob_answering_in(size_t size) {
  Identity author = Identity::generate();
  auto answer_size = [&](size_t payload) {
    Blob probe{author.peer_id(), 1, schema::blob::Recording{}, wire::Bytes(payload),
               wire::Bytes(64)};
    return wire::encode(FetchResponse(Found{std::move(probe)})).size();
  };
  const size_t guess = size - 200;
  const size_t payload = guess + (size - answer_size(guess));
  auto made = sign_blob(author, place(), schema::blob::Recording{},
                        transport::test::pattern(payload, 3), 1, SocketAddr());
  if (!made) throw std::runtime_error(made.error().full());
  return std::move(*made);
}

// The largest answer a fetcher reads, and one byte more: the same blob with a byte of trailing
// garbage, which a fetcher would ignore were it allowed to read it.
TEST(EmbeddedFetchSlow, AnswerOfSixteenMebibytesIsTakenOneByteMoreIsNot) {
  const SignedBlob made = blob_answering_in(kMaxFetchAnswerBytes);
  const wire::Bytes exact = wire::encode(FetchResponse(Found{made.blob}));
  ASSERT_EQ(exact.size(), size_t{16'777'216});
  const Digest digest = made.summary.digest;

  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Peer b(std::nullopt);
    wire::Bytes answer = exact;
    answer.resize(answer.size() + extra, 0);
    ScriptedHost host(std::move(answer));
    FetchTarget target{digest, host.node.addr(), host.node.id.peer_id(), place(), std::nullopt};
    auto fetched = b.plane->fetch(target);
    host.seen();
    if (extra == 0) {
      ASSERT_TRUE(fetched) << fetched.error().full();
      EXPECT_EQ(*fetched, made.blob);
      EXPECT_EQ(b.plane->get(digest), made.blob);
      EXPECT_EQ(blob_files(b.blobs()).size(), 1u);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().full(), "read FetchResponse: read_to_end: stream too long");
      EXPECT_TRUE(b.plane->is_empty());
      EXPECT_THAT(blob_files(b.blobs()), IsEmpty());
    }
  }
}

// The server end to end with the largest blob it holds: published, served and fetched whole.
TEST(EmbeddedFetchSlow, LargestBlobTravelsThroughTheServer) {
  Peer a, b(std::nullopt);
  const SignedBlob made = blob_answering_in(kMaxFetchAnswerBytes);
  ASSERT_TRUE(a.plane->ingest(made.blob, made.summary));
  FetchTarget target = a.target(made.summary.digest);
  auto fetched = b.plane->fetch(target);
  ASSERT_TRUE(fetched) << fetched.error().full();
  EXPECT_EQ(*fetched, made.blob);
}

}  // namespace
}  // namespace mirvel::node

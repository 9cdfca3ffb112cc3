// Stands in for the LiveKit client until src/lk is built: every join fails.
#include "lk/client.h"

namespace lk {
namespace {

class UnavailableClient final : public Client {
 public:
  util::Result<std::unique_ptr<Room>> join(const std::string&, const std::string&, RoomCallbacks,
                                           const JoinOptions&) override {
    return util::fail("LiveKit client not built");
  }
  util::Result<std::shared_ptr<LocalSampleTrack>> createSampleTrack(const TrackCodec&) override {
    return util::fail("LiveKit client not built");
  }
};

}  // namespace

std::unique_ptr<Client> makeClient() { return std::make_unique<UnavailableClient>(); }

}  // namespace lk

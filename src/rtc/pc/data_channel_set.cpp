/*
 * Puts a label-based interface over one SCTP association that knows its channels by stream id.
 * Calls go down through the set, which resolves the label where one is needed; events come back
 * through the nested Events adapter, which passes them to the set's listener. mClosed is the
 * shared gate: either a lost association or close() raises it, and after that no packet, timeout,
 * open or send reaches the association.
 */
#include "rtc/pc/data_channel_set.h"

#include "rtc/sctp/sctp_association.h"
#include "util/log.h"

namespace rtc {

// Adapts SCTP's listener (stream ids) to ours (labels).
class DataChannelSet::Events final : public SctpAssociation::Listener {
 public:
  explicit Events(DataChannelSet& set) : mSet(set) {}

  void sendPacket(std::span<const uint8_t> packet) override { mSet.mListener.sendSctpPacket(packet); }
  void onConnected() override { util::logDebug("sctp: association up"); }

  void onChannelOpen(uint16_t streamId, const std::string& label) override {
    util::logDebug("sctp: data channel " + label + " open on stream " + std::to_string(streamId));
    mSet.mListener.onChannelOpen(label);
  }

  void onMessage(uint16_t streamId, std::span<const uint8_t> data, bool binary) override {
    const std::string* label = mSet.mAssociation->openLabel(streamId);
    if (label == nullptr) return;  // closed since: SCTP counts what arrives on no channel
    mSet.mListener.onChannelMessage(*label, data, binary);
  }

  void onChannelClosed(uint16_t /*streamId*/, const std::string& label, bool wasOpen) override {
    // A channel that ended before it opened is not reported, so the listener gets no close for it.
    if (wasOpen) mSet.mListener.onChannelClosed(label);
  }

  void onClosed(const util::Error& reason, const std::vector<std::string>& openLabels) override {
    util::logWarn("sctp: association lost: " + reason.message());
    // Raised before the callbacks, so a send() or isOpen() made from one of them already finds the
    // set closed, and a later close() returns without calling the association.
    mSet.mClosed = true;
    for (const std::string& label : openLabels) mSet.mListener.onChannelClosed(label);
    mSet.mListener.onAssociationLost(reason);
  }

  void onAllAcknowledged(uint64_t messagesAccepted) override { mSet.mListener.onAllAcknowledged(messagesAccepted); }

 private:
  DataChannelSet& mSet;
};

DataChannelSet::DataChannelSet(Listener& listener)
    : mListener(listener), mEvents(std::make_unique<Events>(*this)) {}

DataChannelSet::~DataChannelSet() { close(); }

uint64_t DataChannelSet::messagesAccepted() const {
  return mAssociation ? mAssociation->messagesAccepted() : 0;
}

size_t DataChannelSet::bufferedAmount() const { return mAssociation ? mAssociation->bufferedAmount() : 0; }

uint64_t DataChannelSet::localMaxMessageSize() { return SctpConfig::kLocalMaxMessageSize; }

util::Result<std::unique_ptr<DataChannelSet>> DataChannelSet::create(const DataChannelParams& params,
                                                                       Listener& listener) {
  // The set comes first because the association is created with a reference to its Events. If
  // creation fails, the set is destroyed with mAssociation still null, which is why close() tests
  // the pointer.
  std::unique_ptr<DataChannelSet> set(new DataChannelSet(listener));
  SctpConfig config;
  config.remotePort = params.remotePort;
  config.dtlsRole = params.dtlsClient ? DtlsRole::kClient : DtlsRole::kServer;
  config.remoteMaxMessageSize = params.maxMessageSize;
  auto association = SctpAssociation::create(config, *set->mEvents);
  if (!association) return association.error().withContext("sctp");
  set->mAssociation = std::move(association.value());
  return set;
}

util::Error DataChannelSet::start(const std::vector<DataChannelSpec>& ours, util::TimePoint now) {
  if (mClosed) return util::fail("sctp: association closed");
  if (auto error = mAssociation->start(now)) return error.withContext("sctp");
  for (const DataChannelSpec& wanted : ours) {
    // The first failure ends the loop without undoing anything: channels requested before it stay,
    // and the association is not closed here.
    if (auto error = open(wanted)) return error;
  }
  return {};
}

util::Error DataChannelSet::open(const DataChannelSpec& wanted) {
  if (mClosed) return util::fail("sctp: association closed");
  auto streamId = mAssociation->openChannel(wanted.label, wanted.ordered, wanted.maxRetransmits);
  if (!streamId) return streamId.error().withContext("open data channel " + wanted.label);
  return {};
}

void DataChannelSet::handlePacket(std::span<const uint8_t> packet, util::TimePoint now) {
  if (!mClosed) mAssociation->handlePacket(packet, now);
}

void DataChannelSet::handleTimeout(util::TimePoint now) {
  if (!mClosed) mAssociation->handleTimeout(now);
}

std::optional<util::TimePoint> DataChannelSet::nextDeadline() const {
  // A closed set asks for no more wake-ups.
  if (mClosed) return std::nullopt;
  return mAssociation->nextDeadline();
}

util::Error DataChannelSet::send(const std::string& label, std::span<const uint8_t> data, bool binary,
                                 util::TimePoint now) {
  if (!mClosed) {
    // The label is looked up again on every send, so no stream id is kept here that could outlive
    // its channel.
    if (auto streamId = mAssociation->findOpenChannel(label)) return mAssociation->send(*streamId, data, binary, now);
  }
  return util::fail("data channel " + label + " is not open");
}

bool DataChannelSet::isOpen(const std::string& label) const {
  return !mClosed && mAssociation->findOpenChannel(label).has_value();
}

void DataChannelSet::close() {
  if (mClosed) return;
  // Raised before the association is told, so a call that re-enters the set meanwhile finds it
  // closed, and the destructor's own close() after an explicit one does nothing.
  mClosed = true;
  if (mAssociation) mAssociation->close();
}

}  // namespace rtc

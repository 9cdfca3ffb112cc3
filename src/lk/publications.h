// Track publications waiting to complete: announced to the server (add_track), waiting for its
// confirmation and for the track's media path. Each waiting publication completes exactly once:
//  - with success once the server confirmed the track and the track's sender is bound to the
//    negotiated stream with the secure media path up (so the first sample written afterwards is
//    sent);
//  - with "timed out publishing track" when kPublishTimeout passes first, or when the server
//    refuses the request;
//  - with the error given to failAll() when the room ends or the transport closes under it.
// A republication (after a full rejoin) has no completion and no deadline of its own: the recovery
// attempt that made it waits for it, bounded by the attempt's own time.
//
// Pure bookkeeping on the caller's clock. Completions are handed back, never run here, so the
// caller runs them after its own state is settled. Threads: the session's event loop only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace lk {

// add_track to the server's confirmation and the bound sender.
inline constexpr std::chrono::seconds kPublishTimeout{10};

class Publications {
 public:
  using Done = std::function<void(util::Error)>;
  struct Completion {
    Done done;
    util::Error result;
    void operator()() const {
      if (done) done(result);
    }
  };

  // A first publication, completed by done (kPublishTimeout from now).
  void add(const std::string& cid, Done done, util::TimePoint now);
  // A republication after a full rejoin.
  void addRepublication(const std::string& cid);

  // The server confirmed the track (track_published, or the participant update listing it).
  void confirmed(const std::string& cid);
  // The server refused the add_track request for this track.
  void refused(const std::string& cid);

  // Publications whose outcome is known now: confirmed and bound (isBound(cid) says whether the
  // track's sender is bound), refused, or past their deadline. They are removed.
  std::vector<Completion> settle(util::TimePoint now, const std::function<bool(const std::string&)>& isBound);
  // Every publication, first ones with this error, republications silently.
  std::vector<Completion> failAll(const util::Error& error);
  // Republications are dropped (their attempt failed); first publications stay.
  void dropRepublications();

  bool empty() const { return mEntries.empty(); }
  bool hasRepublications() const;
  std::vector<std::string> cids() const;
  std::optional<util::TimePoint> nextDeadline() const;

 private:
  struct Entry {
    std::string cid;
    Done done;                                // empty for a republication
    std::optional<util::TimePoint> deadline;  // none for a republication
    bool confirmed = false;
    bool refused = false;
  };
  std::vector<Entry> mEntries;
};

}  // namespace lk

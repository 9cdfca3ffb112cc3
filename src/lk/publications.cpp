/*
 * Keeps a list of waiting tracks and turns confirmations, refusals and deadlines into completions.
 * confirmed() and refused() only set flags; settle() decides and removes, so it has to run after
 * them and when nextDeadline() passes. An empty done marks a republication throughout.
 */
#include "lk/publications.h"

#include <algorithm>

namespace lk {
namespace {
const char* const kTimedOut = "timed out publishing track";
}

void Publications::add(const std::string& cid, Done done, util::TimePoint now) {
  mEntries.push_back(Entry{cid, std::move(done), now + kPublishTimeout, false, false});
}

// A cid already listed as a republication is not added again either.
void Publications::addRepublication(const std::string& cid) {
  for (const Entry& entry : mEntries) {
    if (entry.cid == cid) return;  // still waiting for its first publication: that one counts
  }
  mEntries.push_back(Entry{cid, nullptr, std::nullopt, false, false});
}

void Publications::confirmed(const std::string& cid) {
  for (Entry& entry : mEntries) {
    if (entry.cid == cid) entry.confirmed = true;
  }
}

void Publications::refused(const std::string& cid) {
  for (Entry& entry : mEntries) {
    // A refusal that arrives after the confirmation is ignored.
    if (entry.cid == cid && !entry.confirmed) entry.refused = true;
  }
}

std::vector<Publications::Completion> Publications::settle(util::TimePoint now,
                                                           const std::function<bool(const std::string&)>& isBound) {
  std::vector<Completion> done;
  std::erase_if(mEntries, [&](Entry& entry) {
    // Success is tested first, so a track confirmed and bound by the time its deadline passes
    // still succeeds.
    if (entry.confirmed && isBound(entry.cid)) {
      done.push_back({std::move(entry.done), util::Error{}});
      return true;
    }
    // A republication has no deadline, so only a refusal ends it here, with a completion that does
    // nothing when run.
    if (entry.refused || (entry.deadline && now >= *entry.deadline)) {
      done.push_back({std::move(entry.done), util::fail(kTimedOut)});
      return true;
    }
    return false;
  });
  return done;
}

std::vector<Publications::Completion> Publications::failAll(const util::Error& error) {
  std::vector<Completion> done;
  for (Entry& entry : mEntries) {
    if (entry.done) done.push_back({std::move(entry.done), error});
  }
  mEntries.clear();
  return done;
}

void Publications::dropRepublications() {
  std::erase_if(mEntries, [](const Entry& entry) { return !entry.done; });
}

bool Publications::hasRepublications() const {
  return std::any_of(mEntries.begin(), mEntries.end(), [](const Entry& entry) { return !entry.done; });
}

std::vector<std::string> Publications::cids() const {
  std::vector<std::string> out;
  for (const Entry& entry : mEntries) out.push_back(entry.cid);
  return out;
}

std::optional<util::TimePoint> Publications::nextDeadline() const {
  std::optional<util::TimePoint> next;
  for (const Entry& entry : mEntries) {
    // Entries without a deadline are passed over; with republications alone the result is empty.
    if (entry.deadline && (!next || *entry.deadline < *next)) next = entry.deadline;
  }
  return next;
}

}  // namespace lk

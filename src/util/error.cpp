/*
 * Builds error context from the inside out: the outermost step ends up first, as in "connect:
 * resolve: timeout".
 */
#include "util/error.h"

namespace util {

Error Error::withContext(std::string_view step) const {
  if (!mFailed) return *this;
  std::string text;
  text.reserve(step.size() + 2 + mMessage.size());
  text.append(step).append(": ").append(mMessage);
  return Error(std::move(text));
}

}  // namespace util

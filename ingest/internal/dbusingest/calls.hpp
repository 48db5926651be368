#pragma once
// How the methods of every object read their arguments and answer a failure.

#include <tuple>
#include <utility>

#include "ingest/internal/dbusingest/dbusingest.hpp"
#include "libs/base/error.hpp"
#include "libs/dbus/dbus.hpp"

namespace kelv::ingest::dbusingest {

inline void answer(const dbus::Call& call, const base::Error& e) {
  (void)call.replyFailed(e.text());
}

inline void unknownMethod(const dbus::Call& call) {
  (void)call.replyError(kUnknownMethod, kUnknownMethodText);
}

// Reads the arguments and runs `fn` on them; the layer has checked the signature already, so a
// read error is a fault of the message and answered as a failure.
template <class... T, class F>
void withArgs(const dbus::Call& call, F&& fn) {
  auto a = call.args<T...>();
  if (!a) return answer(call, a.error());
  std::apply(fn, std::move(*a));
}

}  // namespace kelv::ingest::dbusingest

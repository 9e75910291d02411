// Feeds bytes to the transport state machine the way the socket loop does.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "ssh/transport.h"

namespace sshtest {

// Feeds bytes and handles everything that follows; gives the first error. Messages for the
// layers above are appended to delivered when given, and handed to onDeliver (in place, as
// the transport gave them, before it reads on) when set.
inline wl::Status Drive(ssh::Transport& t, ssh::ByteView bytes, std::vector<ssh::Bytes>* delivered = nullptr,
                        const std::function<void(ssh::ByteView)>& onDeliver = {}) {
  while (!bytes.empty()) {
    auto space = t.InputSpace();
    size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    t.CommitInput(n);
    bytes = bytes.subspan(n);
    for (;;) {
      ssh::ByteView p;
      auto ev = t.Next(&p);
      if (!ev) return ev.error();
      if (*ev == ssh::Transport::Event::NeedInput) break;
      if (*ev == ssh::Transport::Event::IdentDone) {
        t.OnIdentDone();
        continue;
      }
      bool deliver = false;
      auto st = t.Handle(p, &deliver);
      if (!st) return st;
      if (deliver && delivered) delivered->emplace_back(p.begin(), p.end());
      if (deliver && onDeliver) onDeliver(p);
    }
  }
  return wl::Ok();
}

}  // namespace sshtest

// The byte types of the SSH layer are those of the common wire toolkit, so that what is
// read and written here passes to and from it as it is.
#pragma once

#include "common/wire.h"

namespace ssh {

using wl::AsBytes;
using wl::AsText;
using wl::Bytes;
using wl::ByteView;

}  // namespace ssh

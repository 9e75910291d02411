/*
 * Turns a message number into its protocol name with a single stateless switch over the shared
 * constants.
 */
#include "ssh/messages.h"

namespace ssh {

// The views refer to string literals, so callers may keep them for as long as they like. Because
// type is a plain uint8_t, the compiler does not warn about a missing case: a constant added to
// the enum needs a line here too, or it reads as "unknown".
std::string_view MessageName(uint8_t type) {
  switch (type) {
    case kMsgDisconnect: return "SSH_MSG_DISCONNECT";
    case kMsgIgnore: return "SSH_MSG_IGNORE";
    case kMsgUnimplemented: return "SSH_MSG_UNIMPLEMENTED";
    case kMsgDebug: return "SSH_MSG_DEBUG";
    case kMsgServiceRequest: return "SSH_MSG_SERVICE_REQUEST";
    case kMsgServiceAccept: return "SSH_MSG_SERVICE_ACCEPT";
    case kMsgKexInit: return "SSH_MSG_KEXINIT";
    case kMsgNewKeys: return "SSH_MSG_NEWKEYS";
    // Numbers 30 and 31 are shared by all methods, so a diffie-hellman-group14-sha1 exchange is
    // also shown under these ECDH names.
    case kMsgKexMethodInit: return "SSH_MSG_KEX_ECDH_INIT";
    case kMsgKexMethodReply: return "SSH_MSG_KEX_ECDH_REPLY";
    case kMsgUserauthRequest: return "SSH_MSG_USERAUTH_REQUEST";
    case kMsgUserauthFailure: return "SSH_MSG_USERAUTH_FAILURE";
    case kMsgUserauthSuccess: return "SSH_MSG_USERAUTH_SUCCESS";
    case kMsgUserauthBanner: return "SSH_MSG_USERAUTH_BANNER";
    case kMsgGlobalRequest: return "SSH_MSG_GLOBAL_REQUEST";
    case kMsgRequestSuccess: return "SSH_MSG_REQUEST_SUCCESS";
    case kMsgRequestFailure: return "SSH_MSG_REQUEST_FAILURE";
    case kMsgChannelOpen: return "SSH_MSG_CHANNEL_OPEN";
    case kMsgChannelOpenConfirmation: return "SSH_MSG_CHANNEL_OPEN_CONFIRMATION";
    case kMsgChannelOpenFailure: return "SSH_MSG_CHANNEL_OPEN_FAILURE";
    case kMsgChannelWindowAdjust: return "SSH_MSG_CHANNEL_WINDOW_ADJUST";
    case kMsgChannelData: return "SSH_MSG_CHANNEL_DATA";
    case kMsgChannelExtendedData: return "SSH_MSG_CHANNEL_EXTENDED_DATA";
    case kMsgChannelEof: return "SSH_MSG_CHANNEL_EOF";
    case kMsgChannelClose: return "SSH_MSG_CHANNEL_CLOSE";
    case kMsgChannelRequest: return "SSH_MSG_CHANNEL_REQUEST";
    case kMsgChannelSuccess: return "SSH_MSG_CHANNEL_SUCCESS";
    case kMsgChannelFailure: return "SSH_MSG_CHANNEL_FAILURE";
    // Catches the gaps, such as 22 to 29, and everything above 100.
    default: return "unknown";
  }
}

}  // namespace ssh

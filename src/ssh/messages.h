// SSH message numbers (RFC 4250 section 4.1) of the messages this server sends or handles,
// the ranges they fall in, and their names.
#pragma once

#include <cstdint>
#include <string_view>

namespace ssh {

enum : uint8_t {
  // Transport layer, generic (RFC 4253).
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  // Algorithm negotiation.
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  // Key exchange method specific: the same numbers for ECDH and Diffie-Hellman
  // (KEX_ECDH_INIT / KEXDH_INIT, KEX_ECDH_REPLY / KEXDH_REPLY).
  kMsgKexMethodInit = 30,
  kMsgKexMethodReply = 31,
  // User authentication (RFC 4252).
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  // Connection protocol (RFC 4254).
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// Ranges of message numbers by layer (RFC 4251 section 7).
enum : uint8_t {
  kMsgTransportLast = 49,   // 1 to 49: transport layer
  kMsgKexMethodFirst = 30,  // 30 to 49: key exchange method specific
  kMsgKexMethodLast = 49,
  kMsgUserauthFirst = 50,   // 50 to 79: user authentication
  kMsgUserauthLast = 79,
  kMsgConnectionFirst = 80, // 80 to 127: connection protocol
};

// The name of a message number as the protocol gives it ("SSH_MSG_KEXINIT"), "unknown" for
// numbers this server does not know by name.
std::string_view MessageName(uint8_t type);

}  // namespace ssh

/*
 * Builds the Sec-WebSocket-Accept value by hashing the key followed by the fixed GUID with SHA-1,
 * then base64-encoding the digest into a string reserved to its encoded size.
 */
#include "engine/ws/handshake.h"

#include "engine/proxy/base64.h"
#include "engine/ws/sha1.h"

namespace kestrun::ws {

std::string accept_key(std::string_view key) {
  std::string input;
  input.reserve(key.size() + kAcceptGuid.size());
  input.append(key).append(kAcceptGuid);
  const Sha1Digest digest = sha1(input);
  std::string out;
  out.reserve(proxy::base64_encoded_size(digest.size()));
  proxy::base64_encode({reinterpret_cast<const char*>(digest.data()), digest.size()}, out);
  return out;
}

}  // namespace kestrun::ws

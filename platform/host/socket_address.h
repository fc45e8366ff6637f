// The one conversion every user of real IPv4 sockets needs: an address and
// port held in host order (1.2.3.4 is 0x01020304), as the rest of the tree
// keeps them, to the socket API's network-order sockaddr_in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace velto::platform::host {

inline sockaddr_in socket_address(uint32_t ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ip);
  return address;
}

}  // namespace velto::platform::host

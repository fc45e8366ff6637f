// Encoding and decoding of the device link's header, and the meaning of the
// host's modem control commands.
#include "deviceserver/protocol.h"

#include "common/assert.h"

namespace velto::deviceserver {

// Packs length and sequence into one word, sent low byte first: length 0x123 with seq 5 gives
// 0x5123, so out[2] is 0x23 and out[3] is 0x51. The asserts matter because a length above 12 bits
// would spill into the sequence.
void encode_header(const Header& header, std::span<uint8_t, kHeaderBytes> out) {
  VELTO_ASSERT(header.length <= kLengthMax, "the length field has 12 bits");
  VELTO_ASSERT(header.seq <= 15, "the sequence field has 4 bits");
  const uint16_t word = static_cast<uint16_t>(header.length | (header.seq << 12));
  out[0] = static_cast<uint8_t>(header.type);
  out[1] = header.port;
  out[2] = static_cast<uint8_t>(word & 0xFF);
  out[3] = static_cast<uint8_t>(word >> 8);
}

std::optional<Header> decode_header(std::span<const uint8_t> datagram) {
  // Only the header's presence is checked. The length is not compared with the datagram's size,
  // since for some types it holds a command or status.
  if (datagram.size() < kHeaderBytes) return std::nullopt;
  const uint16_t word = static_cast<uint16_t>(datagram[2] | (datagram[3] << 8));
  return Header{.type = static_cast<MessageType>(datagram[0]),
                .port = datagram[1],
                .length = static_cast<uint16_t>(word & kLengthMax),
                .seq = static_cast<uint8_t>(word >> 12)};
}

std::optional<uint8_t> apply_modem_control(uint8_t outputs, uint16_t command) {
  switch (command) {
    case kRaiseDtr:
      return static_cast<uint8_t>(outputs | kModemDtr);
    case kLowerDtr:
      return static_cast<uint8_t>(outputs & ~kModemDtr);
    case kRaiseRts:
      return static_cast<uint8_t>(outputs | kModemRts);
    case kLowerRts:
      return static_cast<uint8_t>(outputs & ~kModemRts);
    default:
      break;
  }
  // Masking off the two line bits lets 0x40, 0x42, 0x44 and 0x46 match. The result replaces both
  // lines, whatever outputs held: 0x46 gives 0x06.
  if ((command & ~kModemOutputs) == kSetBoth) return static_cast<uint8_t>(command & kModemOutputs);
  return std::nullopt;
}

namespace {

uint32_t baud_of_code(uint8_t code) {
  switch (code) {
    case 3: return 110;
    case 7: return 300;
    case 8: return 600;
    case 9: return 1200;
    case 0xB: return 2400;
    case 0xC: return 4800;
    case 0xD: return 9600;
    case 0xE: return 19200;
    case 0xF: return 38400;
    case 2: return 57600;
    case 5: return 115200;
    // Zero marks an unknown code; decode_settings still keeps the raw code in baud_code.
    default: return 0;
  }
}

}  // namespace

LineSettings decode_settings(std::span<const uint8_t, kSettingsBytes> image) {
  const auto word = [&](size_t i) {
    return static_cast<uint16_t>(image[2 * i] | (image[2 * i + 1] << 8));
  };
  // Word 2 is bytes 4 and 5. For example, 0x013D decodes to 9600 baud, 8 data bits, 1 stop bit and
  // even parity.
  const uint16_t mode = word(2);
  LineSettings s;
  s.flow_word = word(0);
  s.mode_word = mode;
  s.baud_code = static_cast<uint8_t>(mode & 0x0F);
  s.baud = baud_of_code(s.baud_code);
  s.data_bits = static_cast<uint8_t>(5 + ((mode >> 4) & 0x03));
  s.stop_bits = (mode & 0x0040) ? 2 : 1;
  // Without bit 8, bit 9 is ignored and parity stays 'N'.
  if (mode & 0x0100) s.parity = (mode & 0x0200) ? 'O' : 'E';
  return s;
}

// The caller must set header.length itself; it is not derived from payload.
std::vector<uint8_t> encode_message(const Header& header, std::span<const uint8_t> payload) {
  std::vector<uint8_t> bytes(kHeaderBytes);
  encode_header(header, std::span(bytes).first<kHeaderBytes>());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

}  // namespace velto::deviceserver

/*
 * Checks the pure functions that build packets and take replies apart, along with the texts of the
 * error type, without a device or bridge. Requests and replies share one frame: an opcode, a
 * 16-bit little-endian length and the payload. The cases are tables of literal bytes, so a change
 * in the wire format shows here directly, apart from any transfer logic.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ch347/ch347.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ch347::Error;

TEST(Wire, CommandFramesOpcodeLengthAndPayload) {
  EXPECT_EQ(ch347::wire::command(0xCA, Bytes{0x01}), (Bytes{0xCA, 0x01, 0x00, 0x01}));
  EXPECT_EQ(ch347::wire::command(0xC2, Bytes{}), (Bytes{0xC2, 0x00, 0x00}));
  // 507 is 0x01FB, which needs both length bytes: 0xFB is sent first, then 0x01.
  const Bytes big(507, 0x5a);
  const Bytes packet = ch347::wire::command(0xC2, big);
  ASSERT_EQ(packet.size(), 510U);
  EXPECT_EQ(packet[1], 0xfb);
  EXPECT_EQ(packet[2], 0x01);
}

TEST(Wire, CheckReplyNeedsLengthThenOpcode) {
  struct Case {
    const char* name;
    Bytes reply;
    // Counts the whole reply including its 3-byte header, not the payload alone.
    std::size_t min_len;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"exactly min_len", {0xCC, 0x08, 0x00}, 3, nullptr},
      {"longer than min_len", {0xCC, 0x08, 0x00, 0x01}, 3, nullptr},
      {"other opcode, long enough", {0xCB, 0x01, 0x00, 0x00}, 4, "protocol: bad reply to 0xcc: [cb, 01, 00, 00]"},
      {"short, right opcode", {0xCC, 0x08}, 3, "protocol: bad reply to 0xcc: [cc, 08]"},
      {"empty", {}, 3, "protocol: bad reply to 0xcc: []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ch347::wire::check_reply(0xCC, c.reply, c.min_len);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is<Error::Protocol>());
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
}

// Reads a little-endian 16-bit field. The caller keeps at + 1 inside the block.
std::uint16_t word(const ch347::SpiBlock& block, std::size_t at) {
  return static_cast<std::uint16_t>(block[at] | (block[at + 1] << 8));
}

TEST(Wire, SpiBlockTakesTheConnectSettingsAndKeepsTheRest) {
  ch347::SpiBlock original{};
  for (std::size_t i = 0; i < original.size(); ++i) {
    // Gives each byte its own value, 0xA0 to 0xB9, so a byte that was moved or wrongly overwritten
    // can be told from one that was kept.
    original[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  const ch347::SpiSettings connect{.mode = 3, .clock_index = 2, .msb_first = true};
  const ch347::SpiBlock block = ch347::wire::merge_spi_settings(original, connect);

  EXPECT_EQ(word(block, 2), 0x0104);
  EXPECT_EQ(word(block, 4), 0);
  // Mode 3 is split over two words: its upper bit stays in place as 2 for polarity, and its lower
  // bit gives 1 for phase.
  EXPECT_EQ(word(block, 6), 2);
  EXPECT_EQ(word(block, 8), 1);
  EXPECT_EQ(word(block, 12), 0x0010);
  EXPECT_EQ(word(block, 14), 0);
  EXPECT_EQ(word(block, 18), 0);
  // Byte 21 is shared: bits 7 and 6 come from the settings, here both off, and the rest stays.
  // 0xB5 becomes 0x35.
  EXPECT_EQ(block[21], original[21] & 0x3f);
  // These 11 bytes, the seven words above and byte 21 add up to the 26 bytes of the block, so none
  // goes unchecked.
  for (const std::size_t kept : std::array<std::size_t, 11>{0, 1, 10, 11, 16, 17, 20, 22, 23, 24, 25}) {
    EXPECT_EQ(block[kept], original[kept]) << "byte " << kept;
  }
}

// The clock word is the index times 8, so index 7 gives 56. Sending the least significant bit
// first sets the order word to 0x0080.
TEST(Wire, SpiBlockFieldsFollowEachSetting) {
  struct Case {
    ch347::SpiSettings settings;
    std::uint16_t polarity, phase, clock, order, extra;
    std::uint8_t byte21;
  };
  const Case cases[] = {
      {{.mode = 0, .clock_index = 0, .msb_first = true}, 0, 0, 0, 0, 0, 0x15},
      {{.mode = 1, .clock_index = 1, .msb_first = false}, 0, 1, 8, 0x0080, 0, 0x15},
      {{.mode = 2, .clock_index = 7, .msb_first = true, .extra_word = 0x1234, .cfg_bit7 = true}, 2, 0, 56, 0,
       0x1234, 0x95},
      {{.mode = 3, .clock_index = 2, .msb_first = true, .cfg_bit6 = true}, 2, 1, 16, 0, 0, 0x55},
  };
  ch347::SpiBlock original{};
  // The low six bits of 0xd5 are 0x15. Adding bit 7 gives 0x95 and adding bit 6 gives 0x55, the
  // values expected in the table.
  original[21] = 0xd5;  // bits 7 and 6 set, which the settings replace
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.settings.mode));
    const ch347::SpiBlock block = ch347::wire::merge_spi_settings(original, c.settings);
    EXPECT_EQ(word(block, 6), c.polarity);
    EXPECT_EQ(word(block, 8), c.phase);
    EXPECT_EQ(word(block, 12), c.clock);
    EXPECT_EQ(word(block, 14), c.order);
    EXPECT_EQ(word(block, 18), c.extra);
    EXPECT_EQ(block[21], c.byte21);
  }
}

TEST(Wire, ChipSelectPacket) {
  // The argument means release, not select: false gives the 0x80 packet that opens a framed
  // transfer, and true the 0xC0 packet that closes it.
  EXPECT_EQ(ch347::wire::chip_select(false), (Bytes{0xC1, 0x0A, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ch347::wire::chip_select(true), (Bytes{0xC1, 0x0A, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Wire, SpiChunkReplyMustConfirmTheChunk) {
  // The trailing 0x99 lies beyond the stated two bytes and must not show up in the data.
  const Bytes good{0xC2, 0x02, 0x00, 0x11, 0x22, 0x99};
  const auto data = ch347::wire::spi_chunk_reply(good, 2);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(Bytes(data->begin(), data->end()), (Bytes{0x11, 0x22}));

  struct Case {
    Bytes reply;
    std::size_t n;
    const char* error;
  };
  // In turn: a stated length that differs from the chunk, a packet shorter than the 3 + 2 bytes
  // needed, and a packet too short to hold the length field, which is then reported as 0.
  const Case cases[] = {
      {{0xC2, 0x01, 0x00, 0x11, 0x22}, 2, "protocol: spi reply len 1 (pkt 5), want 2"},
      {{0xC2, 0x02, 0x00, 0x11}, 2, "protocol: spi reply len 2 (pkt 4), want 2"},
      {{0xC2, 0x02}, 2, "protocol: spi reply len 0 (pkt 2), want 2"},
  };
  for (const Case& c : cases) {
    const auto result = ch347::wire::spi_chunk_reply(c.reply, c.n);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.error);
  }
}

TEST(Wire, GpioStateReadsBits7And6OfEachPin) {
  // Bit 7 feeds the direction mask and bit 6 the level mask. Pins 0, 2 and 7 have bit 7 set,
  // giving 0x85, and pins 1, 2 and 6 have bit 6 set, giving 0x46. Pin 4 holds 0x3f to show that
  // the lower bits are ignored.
  const ch347::PinBytes reply{0x80, 0x40, 0xC0, 0x00, 0x3f, 0x00, 0x40, 0x80};
  EXPECT_EQ(ch347::wire::gpio_state(reply), (ch347::GpioState{0x85, 0x46}));
}

// An enabled output is 0xF8 when high and 0xF0 when low. A pin that is not enabled sends its
// present state back: in the first case pin 0 is a low output (0x20) and pin 3 a high one (0x28).
// The level of an enabled input comes from the present state, not from the value argument.
TEST(Wire, GpioSetRequestChangesOnlyEnabledPins) {
  struct Case {
    const char* name;
    ch347::GpioState present;
    std::uint8_t enable, output, value;
    ch347::PinBytes request;
  };
  const Case cases[] = {
      // Pin 6 becomes an input (0xC0 plus its level); every other pin keeps direction and level.
      {"input on pin 6", {0x09, 0x48}, 0x40, 0x00, 0x00, {0x20, 0x00, 0x00, 0x28, 0x00, 0x00, 0xC8, 0x00}},
      {"pin 3 output high", {0x00, 0x00}, 0x08, 0x08, 0x08, {0x00, 0x00, 0x00, 0xF8, 0x00, 0x00, 0x00, 0x00}},
      {"pin 3 output low", {0x08, 0x08}, 0x08, 0x08, 0x00, {0x00, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00}},
      {"all pins", {0x00, 0x00}, 0xff, 0x0f, 0x05, {0xF8, 0xF0, 0xF8, 0xF0, 0xC0, 0xC0, 0xC0, 0xC0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ch347::wire::gpio_set_request(c.present, c.enable, c.output, c.value), c.request);
  }
}

TEST(Wire, LineCodingIsBaudThen8N1) {
  // The baud rate fills four bytes, little-endian, so 9600 = 0x2580 starts with 0x80, 0x25. The
  // zeros after it mean one stop bit and no parity, and 8 is the number of data bits.
  EXPECT_EQ(ch347::wire::line_coding(115200), (std::array<std::uint8_t, 7>{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}));
  EXPECT_EQ(ch347::wire::line_coding(9600), (std::array<std::uint8_t, 7>{0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08}));
}

TEST(Error, DisplayDebugAndCause) {
  struct Case {
    Error error;
    const char* display;
    const char* debug;
    // Set only for the two kinds that carry a libusb code. The others have no underlying error to
    // report.
    std::optional<libusb_error> cause;
  };
  const Case cases[] = {
      {{Error::NotFound{}}, "no CH347T (1a86:55db) found", "NotFound", std::nullopt},
      {{Error::Usb{LIBUSB_ERROR_ACCESS}}, "usb: Access denied (insufficient permissions)", "Usb(LIBUSB_ERROR_ACCESS)",
       LIBUSB_ERROR_ACCESS},
      {{Error::Transfer{LIBUSB_ERROR_TIMEOUT}}, "transfer: Operation timed out", "Transfer(LIBUSB_ERROR_TIMEOUT)",
       LIBUSB_ERROR_TIMEOUT},
      {{Error::Protocol{"short write 3/4"}}, "protocol: short write 3/4", "Protocol(\"short write 3/4\")",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    // Formatting through fmt must give the same text as to_string, since callers may use either.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(c.error.cause(), c.cause);
  }
}

}  // namespace

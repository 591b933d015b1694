/*
 * Exercises the MCU line protocol against a scripted port in place of hardware. A test queues
 * reply chunks, calls transact or one of the calls layered on it, then compares the result or
 * error text and the exact bytes written. The port stays reachable as link.port, so a test can
 * inject failures between calls and read back what was recorded. Chunks are consumed in order
 * across exchanges, so a script must list its replies in the order the commands go out.
 */
#include "otdr_core/mcu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <thread>

namespace otdr_core::mcu {
namespace {

using namespace std::chrono_literals;

// A serial port that hands out scripted chunks, one per read, and waits out the timeout
// once the script is used up, as a silent controller would.
struct ScriptedPort {
  // A chunk is what one read returns, not a line: it may hold part of a line or several lines.
  std::deque<std::string> chunks;
  std::string written;
  // The timeout of each read in call order, recorded even when the read fails, so an empty list
  // proves that no read took place.
  std::vector<std::chrono::milliseconds> waits;
  std::optional<std::string> write_failure;
  // Takes precedence over the script: while it is set, reads fail and the queued chunks stay where
  // they are.
  std::optional<std::string> read_failure;

  std::expected<std::vector<std::uint8_t>, std::string> read(std::chrono::milliseconds timeout) {
    waits.push_back(timeout);
    if (read_failure) return std::unexpected(*read_failure);
    if (chunks.empty()) {
      // Really sleeping lets the caller's deadline pass in real time; returning at once would turn
      // its wait into a busy loop that fills waits.
      std::this_thread::sleep_for(timeout);
      // An empty vector is a successful read that brought nothing, which the caller must tell
      // apart from a transport error.
      return std::vector<std::uint8_t>{};
    }
    std::string chunk = std::move(chunks.front());
    chunks.pop_front();
    return std::vector<std::uint8_t>(chunk.begin(), chunk.end());
  }

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) {
    // A failed write records nothing, so written holds just the bytes that were accepted.
    if (write_failure) return std::unexpected(*write_failure);
    written.append(bytes.begin(), bytes.end());
    return {};
  }
};

// A port that stops fitting the concept is reported here, not deep inside the Mcu template.
static_assert(McuPort<ScriptedPort>);

// The four empty braces start the port with nothing written, no waits and neither failure set.
Mcu<ScriptedPort> link_with(std::deque<std::string> chunks) {
  return Mcu<ScriptedPort>(ScriptedPort{std::move(chunks), {}, {}, {}, {}});
}

TEST(McuTransact, AnswersAndErrors) {
  struct Case {
    const char* name;
    std::string command;
    std::deque<std::string> chunks;
    std::string expected;  // the answering line, or the error's display text
    bool ok;
  };
  // The keyword must match as a whole word: for "PM? 1310" both "PMX 1" and the echoed command are
  // passed over. A code that is no 32-bit number becomes 4294967295, the largest one. So
  // "ANS3\nANS0" is a single line, as LF alone does not end it, and its code "3\nANS0" is
  // unreadable, not 3.
  const Case cases[] = {
      {"plain answer", "DEVICEINFO?", {"DEVICEINFO A,B,C\r\n"}, "DEVICEINFO A,B,C", true},
      {"stray line first", "DEVICEINFO?", {"READY\r\n", "DEVICEINFO A\r\n"}, "DEVICEINFO A", true},
      {"split across reads", "DEVICEINFO?", {"DEVI", "CEINFO A", "\r", "\n"}, "DEVICEINFO A", true},
      {"keyword of a query with argument",
       "PM? 1310",
       {"PMX 1\r\nPM? 1310\r\nPM 1310,x\r\n"},
       "PM 1310,x",
       true},
      {"keyword line without fields", "PMREF", {"PMREF\r\n"}, "PMREF", true},
      {"ANS 0 ends any exchange", "DEVICEINFO?", {"ANS 0\r\n"}, "ANS 0", true},
      {"ANS0", "PMREF", {"ANS0\r\n"}, "ANS0", true},
      {"ANS with plus and blanks", "PMREF", {"ANS +0 \r\n"}, "ANS +0 ", true},
      {"invalid UTF-8 replaced", "DEVICEINFO?", {"DEVICEINFO \xff\r\n"}, "DEVICEINFO \uFFFD", true},
      {"bare LF is no line end", "PMREF", {"ANS3\nANS0\r\n"}, "PMREF rejected (ANS4294967295)", false},
      {"rejected", "PMREF", {"ANS3\r\n"}, "PMREF rejected (ANS3)", false},
      {"unreadable code", "PMREF", {"ANSWER\r\n"}, "PMREF rejected (ANS4294967295)", false},
      {"empty code", "PMREF", {"ANS\r\n"}, "PMREF rejected (ANS4294967295)", false},
      {"code beyond 32 bits", "PMREF", {"ANS4294967296\r\n"}, "PMREF rejected (ANS4294967295)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = link_with(c.chunks);
    auto line = link.transact(c.command);
    EXPECT_EQ(link.port.written, c.command + "\r\n");
    // Has to be fatal: the next line takes either the value or the error according to c.ok, and
    // the other side does not exist.
    ASSERT_EQ(line.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *line : line.error().to_string(), c.expected);
  }
}

TEST(McuTransact, TransportFailuresAreBusErrors) {
  auto link = link_with({});
  link.port.write_failure = "transfer: LIBUSB_ERROR_PIPE";
  EXPECT_EQ(link.transact("PMREF").error(), (McuError{McuError::Bus{"transfer: LIBUSB_ERROR_PIPE"}}));
  // A failed write ends the exchange before anything is read.
  EXPECT_TRUE(link.port.waits.empty());

  // The write has to succeed again, or the exchange would end before it reached the failing read.
  link.port.write_failure.reset();
  link.port.read_failure = "transfer: LIBUSB_ERROR_NO_DEVICE";
  EXPECT_EQ(link.transact("PMREF").error().to_string(), "bus: transfer: LIBUSB_ERROR_NO_DEVICE");
}

TEST(McuTransact, SilenceGivesNoReplyAfterTheDeadline) {
  // Stray lines keep the exchange going but do not renew the deadline.
  auto link = link_with({"READY\r\n", "BOOT\r\n"});
  const auto start = std::chrono::steady_clock::now();
  auto line = link.transact("GETDEVICECONTROL?");
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().to_string(), "no reply to GETDEVICECONTROL?");
  // Both stray lines arrive at once, so nearly all of this time is spent on reads that bring
  // nothing.
  EXPECT_GE(spent, 1500ms);
  EXPECT_LT(spent, 2500ms);  // generous: the machine may be loaded
  // Waits are cut into slices of at most 200 ms, and the last slice before the deadline is still
  // at least 1 ms, not zero.
  for (auto wait : link.port.waits) {
    EXPECT_GE(wait, 1ms);
    EXPECT_LE(wait, 200ms);
  }
}

TEST(McuTransact, LeftoverAnswerIsDroppedByTheNextExchange) {
  // The first chunk holds two answers and the first exchange takes one. The leftover "PM 1310,b"
  // also starts with PM, so if it were kept, the query for 1550 would accept it as its answer.
  auto link = link_with({"PM 1310,a\r\nPM 1310,b\r\n", "PM 1550,c\r\n"});
  EXPECT_EQ(link.transact("PM? 1310").value(), "PM 1310,a");
  EXPECT_EQ(link.transact("PM? 1550").value(), "PM 1550,c");
  EXPECT_EQ(link.port.written, "PM? 1310\r\nPM? 1550\r\n");
}

TEST(McuCommand, NeedsAnAnsLine) {
  EXPECT_TRUE(link_with({"ANS 0\r\n"}).command("PMREF").has_value());
  EXPECT_TRUE(link_with({"ANS0\r\n"}).command("PMREF").has_value());
  // transact accepts this line because it starts with the command's keyword; command then refuses
  // it, since a command is confirmed by an ANS line alone.
  EXPECT_EQ(link_with({"PMREF done\r\n"}).command("PMREF").error().to_string(),
            "unexpected reply to PMREF: PMREF done");
  EXPECT_EQ(link_with({"ANS3\r\n"}).command("PMREF").error(), (McuError{McuError::Rejected{"PMREF", 3}}));
}

TEST(McuQuery, FieldsOfTheAnswer) {
  // Fields begin after the first blank, so "ANS 0" yields the field "0", while "ANS0" and a bare
  // "DEVICEINFO" have no blank and are reported as unexpected with the whole line.
  EXPECT_THAT(link_with({"ANS 0\r\n"}).query("DEVICEINFO?").value(), testing::ElementsAre("0"));
  EXPECT_EQ(link_with({"ANS0\r\n"}).query("DEVICEINFO?").error(),
            (McuError{McuError::Unexpected{"DEVICEINFO?", "ANS0"}}));
  EXPECT_EQ(link_with({"DEVICEINFO\r\n"}).query("DEVICEINFO?").error().to_string(),
            "unexpected reply to DEVICEINFO?: DEVICEINFO");
}

TEST(SplitFields, CutsAtCommasAndTrims) {
  struct Case {
    const char* line;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"GETDEVICECONTROL OPM, LS", {"OPM", "LS"}},
      {"X a, b ,,", {"a", "b", "", ""}},
      {"X  a b , c", {"a b", "c"}},
      {"X", {""}},
      {"X \u00A0a\u3000,\tb\r", {"a", "b"}},
      {"X \u00B5W", {"\u00B5W"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_fields(c.line), c.fields);
  }
}

TEST(McuDeviceInfo, FieldsAndControls) {
  auto link = link_with({"DEVICEINFO A,B,C,D,E\r\n", "GETDEVICECONTROL OPM, LS\r\n"});
  const DeviceInfo info = link.device_info().value();
  EXPECT_EQ(link.port.written, "DEVICEINFO?\r\nGETDEVICECONTROL?\r\n");
  // The record takes the third, second and fifth fields of DEVICEINFO in that order, then the
  // control list from the second query; A and D are not used.
  EXPECT_EQ(info, (DeviceInfo{"C", "B", "E", {"OPM", "LS"}}));
  EXPECT_TRUE(info.has_control("OPM"));
  EXPECT_TRUE(info.has_control("LS"));
  EXPECT_FALSE(info.has_control("opm"));
  EXPECT_FALSE(info.has_control("VFL"));

  // Fields missing from a short DEVICEINFO answer become empty strings and do not fail the call.
  auto short_reply = link_with({"DEVICEINFO A,B\r\n", "GETDEVICECONTROL VFL\r\n"});
  EXPECT_EQ(short_reply.device_info().value(), (DeviceInfo{"", "B", "", {"VFL"}}));

  // Both queries have to succeed: a rejected control list discards the device fields already read.
  auto rejected = link_with({"DEVICEINFO A\r\n", "ANS7\r\n"});
  EXPECT_EQ(rejected.device_info().error().to_string(), "GETDEVICECONTROL? rejected (ANS7)");
}

TEST(McuPmWavelengths, EveryFieldANumber) {
  EXPECT_THAT(link_with({"PMWAVELENGTH 1310,1550,+1625\r\n"}).pm_wavelengths().value(),
              testing::ElementsAre(1310u, 1550u, 1625u));
  struct Case {
    const char* line;
    const char* bad;
  };
  // The error carries just the offending field, not the line. A trailing comma makes an empty last
  // field, which is no number and fails the list.
  for (const Case c : {Case{"PMWAVELENGTH 1310,x\r\n", "x"}, Case{"PMWAVELENGTH 1310,\r\n", ""},
                       Case{"PMWAVELENGTH -1\r\n", "-1"}, Case{"PMWAVELENGTH 1310.5\r\n", "1310.5"}}) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(link_with({c.line}).pm_wavelengths().error(),
              (McuError{McuError::Unexpected{"PMWAVELENGTH?", c.bad}}));
  }
}

TEST(McuPmRead, ReadingOrUnexpected) {
  auto link = link_with({"PM 1310,-12.5,OK,+0.30dB,56.2uW,-12.8\r\n"});
  const PmReading reading = link.pm_read(1310).value();
  EXPECT_EQ(link.port.written, "PM? 1310\r\n");
  EXPECT_EQ(reading, (PmReading{1310, -12.5, "OK", 0.30, "56.2\u00B5W", -12.8}));

  // With five fields in place of six the error carries the field text without the PM keyword.
  EXPECT_EQ(link_with({"PM 1310,-12.5,OK,+0.30dB,56.2uW\r\n"}).pm_read(1310).error(),
            (McuError{McuError::Unexpected{"PM? 1310", "1310,-12.5,OK,+0.30dB,56.2uW"}}));
}

TEST(ParsePmReply, FieldRules) {
  struct Case {
    std::vector<std::string> fields;
    std::optional<PmReading> reading;
  };
  // Every "dB" is removed from the fourth field and every "uW" in the fifth becomes a micro sign
  // with W, however often they occur. "0.30 dB" therefore leaves "0.30 " with a blank, which is no
  // number. One leading plus is accepted, but "+-1" is not.
  const Case cases[] = {
      {{"+1550", "-3", "LOW", "1.5dBdB", "uWuW", "0"}, PmReading{1550, -3, "LOW", 1.5, "\u00B5W\u00B5W", 0}},
      {{"1310", "-1e1", "", "-.5", "", "+2."}, PmReading{1310, -10, "", -0.5, "", 2}},
      {{"1310", "-12.5", "OK", "0.30 dB", "1uW", "-12.8"}, std::nullopt},   // blank inside
      {{"1310", "-12.5", "OK", "0.30", "1uW", "-12.8", ""}, std::nullopt},  // seven fields
      {{"-1310", "-12.5", "OK", "0.30", "1uW", "-12.8"}, std::nullopt},
      {{"1310", "x", "OK", "0.30", "1uW", "-12.8"}, std::nullopt},
      {{"1310", "+-1", "OK", "0.30", "1uW", "-12.8"}, std::nullopt},
      {{"1310", "-12.5", "OK", "dB", "1uW", "-12.8"}, std::nullopt},
      {{"1310", "-12.5", "OK", "0.30", "1uW", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.fields));
    EXPECT_EQ(parse_pm_reply(c.fields), c.reading);
  }
}

}  // namespace
}  // namespace otdr_core::mcu

/*
 * Checks that the filter string decides per target which messages pass, both for loggers made
 * before it was set and for those made after.
 */
#include "support/log.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

namespace {

TEST(Log, FilterAppliesPerTargetToPresentAndFutureLoggers) {
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  support::log::sink()->add_sink(ring);

  auto early = support::log::get("test::early");
  // The bare "warn" is the level for targets not listed, so the early logger loses its info line
  // and keeps its warning.
  support::log::set_filter("test::late=debug,warn");
  auto late = support::log::get("test::late");

  early->info("dropped");
  early->warn("kept");
  late->debug("kept too");
  EXPECT_EQ(support::log::get("test::late"), late);

  const auto lines = ring->last_formatted();
  support::log::sink()->remove_sink(ring);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find("warning test::early] kept"), std::string::npos);
  EXPECT_NE(lines[1].find("debug test::late] kept too"), std::string::npos);
  support::log::set_filter("info");
}

}  // namespace
